// One playback session and the description it is started from. A session
// owns a folder under the sessions root where FFmpeg writes its playlist and
// segments; its context derives from the manager's, so it ends with the
// session and with the server, never with the request that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "base/worker.h"
#include "hwdevice/hwcaps.h"
#include "playback/commands/spec.h"
#include "playback/container/layout.h"
#include "playback/decision/records.h"
#include "playback/sessions/event.h"
#include "playback/sessions/playlist_files.h"
#include "playback/sessions/preparation.h"
#include "playback/sessions/start_timing.h"

namespace vc::playback {

// Recognised through wrapping: the manager or the session stopped.
inline const Sentinel kErrSessionStopped{ErrorKind::Unavailable, "playback session stopped"};
// Recognised through wrapping: a session failed to start and FFmpeg cannot
// read the first picture of the file: the file's fault, not the server's.
inline const Sentinel kErrUnreadableVideo{ErrorKind::Invalid,
                                          "this file can't be played: its video could not be read"};
// Recognised through wrapping: an event play's first run made nothing from
// its start on while the file reads from its beginning: the start lies at
// or past the end of the picture (within the last frame of a file whose
// sound lasts a little longer, say).
inline const Sentinel kErrStartPastPicture{ErrorKind::Invalid,
                                           "the start is past the end of the file"};
// Recognised through wrapping: a conversion or process limit is reached.
inline const Sentinel kErrTooManySessions{ErrorKind::Busy, "too many playback sessions"};

// The detail of a start that failed because the manager is stopping (the
// server shuts down): the error is a stop's, kErrSessionStopped, and not
// one of a newer request of the play.
struct ManagerStopping final : ErrorDetail {};
inline Error manager_stopping() {
  return Error(kErrSessionStopped).with_detail(std::make_shared<const ManagerStopping>());
}

// 16 lower-case hex digits from 8 bytes of the system's secure random source.
Result<std::string> new_id();

// Whether a mode converts (counts against the conversion limit).
inline bool converts(Mode m) {
  return m != Mode::Remux && m != Mode::Audio;
}

struct ManagerTestPeer;
class VodState;
class VodFamily;

// A named file of a VOD session: its body and content type.
struct VodFile {
  Body body;
  std::string content_type;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Marks the session as used at `now`.
  void touch(Time now) { last_.store(now.unix_nano()); }
  int64_t last_used_ns() const { return last_.load(); }
  bool is_vod() const { return vod_ != nullptr; }
  // The VOD state; null for other sessions.
  VodState* vod() const { return vod_.get(); }
  // Segments of a VOD session; 0 for others.
  int64_t segments() const;
  // SHA-256 of the VOD session's init segment as 64 lower-case hex digits.
  Result<std::string> init_hash(const Context& ctx);
  // A named file of a VOD session ("master.m3u8", "video.m3u8", "init.mp4",
  // "v00012.m4s", …). Unknown names and sessions without VOD state answer
  // not found; a stopped session answers kErrSessionStopped.
  Result<VodFile> vod_body(const Context& ctx, std::string_view name);
  // The same, read whole; the body is closed on every way out.
  Result<std::pair<std::string, std::string>> vod_file(const Context& ctx, std::string_view name);
  bool finished() const { return done.closed(); }
  // The final error once done; nothing while the session runs.
  std::optional<Error> err() const;
  std::string fallback() const;
  // The storage failure that stopped the session, if one did.
  std::optional<Error> resource_error() const;
  // The playlist FFmpeg keeps rewriting, read through a snapshot, or its
  // last good copy meanwhile.
  Result<std::string> read_playlist() { return playlist_.read(dir, event_.get()); }
  // The playlist to serve to the player: an event session's rewritten to the
  // segments still on disk (and maybe its next run started), else as read.
  Result<std::string> event_playlist();
  // After the playback API served a file of the session's folder: an event
  // session learns how far the viewer got and prunes behind it.
  void event_segment_requested(std::string_view name);
  // The event state; null for other sessions.
  EventState* event() const { return event_.get(); }
  // The I-frame track of a VOD session whose options offer one; the
  // not-exist error (ENOENT) for every other session.
  Result<std::shared_ptr<const IFrameTrack>> iframe_track(const Context& ctx) const;
  // The adaptive ladder the session belongs to; null for others.
  std::shared_ptr<VodFamily> family() const { return ladder_.load(); }
  // The ids of the ladder's members in rung order; none without a ladder.
  std::vector<std::string> adaptive_member_ids() const;
  // The one-variant master playlist of an event session; empty when none.
  std::string event_master() const;

  // How much of the file the session has prepared and how far ahead of
  // the player it is (the activity view's report).
  Preparation preparation();

  double speed() const { return speed_.load(); }
  int64_t out_ms() const { return out_ms_.load(); }
  bool progress_seen() const { return progress_seen_.load(); }

  // Set once before the session is published.
  std::string id;
  int64_t file_id = 0;
  std::string play_id;
  int64_t user_id = 0;
  Mode mode = Mode::Transcode;
  // Set before the session is published, except that a growing recording's
  // copied play moves it to its first picture while its first run starts,
  // when the session may already be read.
  std::atomic<int64_t> start_ms{0};
  std::string encoder;
  std::string dir;
  Time started;
  VideoPlan video;
  bool download = false;

  std::atomic<bool> starting{false};
  std::atomic<bool> yielding{false};
  std::atomic<bool> run_active{false};  // an FFmpeg run of the session is running
  std::atomic<int64_t> run_start{0};
  std::atomic<int> run_pid{-1};  // the current FFmpeg run's process, -1 when none
  std::atomic<std::shared_ptr<StartTiming>> timing;
  DoneSignal done;  // closed once the session has stopped and its runs ended

 private:
  friend class Manager;
  friend class ProgressWriter;
  friend class EventState;
  friend class VodState;
  friend class RunSource;
  friend class RunLaunch;
  friend struct ManagerTestPeer;

  std::shared_ptr<VodState> vod_;                   // set once before the session is published
  std::atomic<std::shared_ptr<VodFamily>> ladder_;  // stored once, under the manager's mu_
  int64_t producers_ = 0;                           // guarded by the manager's mu_; open leases
  std::optional<DoneSignal> producer_done_;  // guarded by the manager's mu_; closed at the last
  bool reserved_ = false;                    // guarded by the manager's mu_
  CancelSource cancel_{Context{}};
  // A VOD session's watch on its own end (after cancel_, so it goes first):
  // the wait for its runs starts only once the session has ended.
  Context::Callback ended_;
  mutable std::mutex mu_;
  std::string event_master_;               // guarded by mu_
  std::optional<Error> err_;               // guarded by mu_; written before done closes
  std::string fallback_;                   // guarded by mu_
  std::optional<Error> resource_failure_;  // guarded by mu_
  PlaylistCache playlist_;
  std::shared_ptr<EventState> event_;  // set once before the session is published
  std::atomic<int64_t> last_{0};
  std::atomic<double> speed_{0};
  std::atomic<int64_t> out_ms_{0};
  std::atomic<bool> progress_seen_{false};
};

// Receives FFmpeg's standard output ("-progress pipe:1") and keeps the
// session's speed and output time. One per FFmpeg process.
class ProgressWriter final : public io::Writer {
 public:
  explicit ProgressWriter(Session& s) : s_(s) {}
  Status write(std::string_view data) override;

 private:
  void line(std::string_view text);
  Session& s_;
  std::string partial_;
};

}  // namespace vc::playback
