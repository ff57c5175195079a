// The on-demand (VOD) state of one playback session. The playlist lists
// every segment of the title from the start, on bounds fixed when the
// session is made. The state keeps the playlists and the request path; its
// sources make the segments (playback/vod/segment_source.h): FFmpeg runs
// (RunSource) for every play, the in-process packager (PackagerSource) for
// a play that copies the video while it can, and the rendition cache
// (SharedRenditions) in front of them for shared output.
//
// Times are µs on the title's timeline (signed 64-bit) unless named
// otherwise.
//
// Locks: the state itself keeps no lock; each source has its own, no source
// calls another while it holds its own, and the state calls them in turn.
// The picture runs' lock and the sound runs' lock each come before the
// manager's sessions lock (a run start admits through it); the two are
// never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "memo/memo.h"
#include "playback/commands/spec.h"
#include "playback/container/fmp4.h"
#include "playback/container/layout.h"
#include "playback/sessions/preparation.h"
#include "playback/sessions/session.h"
#include "playback/vod/segment_source.h"
#include "playback/vod/segment_work.h"
#include "playback/vod/vod_playlists.h"

namespace vc::ffexec {
class Cmd;
}

namespace vc::playback {

class Manager;
class PackagerSource;
class Packager;
class RunLaunch;
class RunSource;
class SharedRenditions;
class SoundRuns;
struct FragPart;
struct PkgFragment;
class Session;
class ProgressWriter;
struct PieceSound;

// Errors a segment or init request answers, recognised by identity; the
// message carries the segment.
inline const Sentinel kSegmentNotReady{ErrorKind::Timeout, "segment not ready"};
inline const Sentinel kSegmentNotMade{ErrorKind::Internal, "segment could not be made"};
inline const Sentinel kSegmentPiecesWent{ErrorKind::Unavailable,
                                         "segment pieces went while it was laid out"};
inline const Sentinel kNoInitYet{ErrorKind::Timeout, "no init segment yet"};
inline const Sentinel kNoSuchTrack{ErrorKind::NotFound, "no such track in the output"};
inline const Sentinel kUnusableInit{ErrorKind::Internal, "unusable init segment"};
inline const Sentinel kUnknownDuration{ErrorKind::Invalid, "vod: unknown duration"};
inline const Sentinel kNeedsKeyframes{ErrorKind::Invalid, "vod: copied video needs its keyframes"};

// The segment bounds of a title: 0 first, the duration last.
std::vector<int64_t> vod_bounds(const VodOptions& opts, bool copied);

// The id of the wanted track in an init: 0 for every track, kNoSuchTrack
// when there is no init yet or it lacks the track.
Result<uint32_t> track_in(const std::optional<SourceInit>& init, Tracks tracks);

// Times within this count as one place.
inline constexpr int64_t kSamePlaceUs = 25'000;

class VodState {
 public:
  struct Settings {
    Duration ahead{};                          // 0: 90 s
    Duration resume{};                         // 0: 45 s
    int64_t budget = 0;                        // bytes held by pieces; 0: none
    Duration wait = std::chrono::seconds(30);  // longest a request waits
    // The sound of a packaged segment: the longest its wait for sound runs
    // lasts, and how far (on the served clock) beyond the current sound
    // run's end a request replaces the run instead of waiting for it.
    Duration sound_wait = std::chrono::seconds(30);
    Duration sound_far = std::chrono::seconds(35);
  };

  // Fails for an unknown duration or copied video without its keyframes.
  // The session owns the state: every task and body of the state holds the
  // session, never the state alone, so nothing the state starts outlives
  // the session's facts it reads.
  static Result<std::shared_ptr<VodState>> create(Manager& m, const std::shared_ptr<Session>& s,
                                                  const Context& session_ctx, const Spec& spec,
                                                  Settings settings);
  VodState(const VodState&) = delete;
  VodState& operator=(const VodState&) = delete;
  ~VodState();

  const std::vector<int64_t>& bounds() const { return bounds_; }
  int64_t segments() const { return static_cast<int64_t>(bounds_.size()) - 1; }
  // The segment that holds t, clamped to the title.
  int64_t segment_at(int64_t t) const;
  const VodOptions& options() const { return opts_; }

  // Segment i as a body streaming from its pieces; the sound track alone
  // when `sound` and sound is a rendition of its own, else the video (with
  // the sound when it is not separate). kVodNotFound outside the title.
  Result<Body> segment(const Context& ctx, int64_t i, bool sound);
  // Makes segment i and lets it go at once.
  Status prepare(const Context& ctx, int64_t i);
  // The init segment of the session (every track), without edit lists.
  Result<std::string> init(const Context& ctx);
  // The bytes reduced to the wanted track when sound is separate.
  Result<std::string> track(std::string bytes, bool is_init, bool sound);

  std::string master() const;
  std::string media() const { return vod_media(bounds_); }
  std::string audio_media() const { return vod_audio_media(bounds_); }
  std::optional<std::string> subtitle_playlist(const std::string& id) const;
  Result<std::string> subtitle_segment(const Context& ctx, const std::string& id, int64_t i);

  // The viewer went: every file of the session answers "playback session
  // stopped" from now on.
  void stop_viewer() { viewer_.cancel(Error(kErrSessionStopped)); }
  bool viewer_stopped() const { return viewer_.context().done(); }
  // Whether an FFmpeg run of the session is running.
  bool has_live_run() const;
  // FFmpeg runs of the session whose process has not yet ended, a replaced
  // run among them until it has.
  int live_runs() const;
  // Lets the storage check see the pieces of a run that just paused.
  void catch_up();
  // Suspends when the lock is free, the session was idle longer than idle
  // and something is held; true when it did.
  bool suspend_idle(Time now, Duration idle);
  // Stops the runs and lets every piece go, under the lock.
  void suspend();
  // Returns once the current run has ended.
  void wait_stopped();

  // The prepared stretches, the viewer's head and whether a run works.
  Preparation preparation() const;

  // Whether the start-up and the segments come from the manager's rendition
  // cache: the session's spec carries a rendition key.
  bool shares_rendition() const { return !spec_.shared_key.empty(); }
  // Segment i with every track, as the player's segments are cut from it:
  // through the rendition cache for shared output, else made here.
  Result<std::string> whole_segment(const Context& ctx, int64_t i);
  // The init the player gets: the shared start-up's for shared output.
  Result<std::string> served_init(const Context& ctx);
  // Takes (or makes) the shared start-up: the init and the segment holding
  // the start, recording how long the cache's production took.
  Status shared_startup(const Context& ctx);
  // The segment holding the spec's start.
  int64_t startup_index() const { return startup_index_; }
  // The turn-taking of segment bodies; null unless the session is shared
  // output holding a reserved slot. Tests hold its token to see requests wait.
  OneAtATime* segment_work() const { return segment_work_.get(); }
  struct StartupFacts {
    Duration production{0};  // zero when the start-up did not come from the cache
    Time produced_at;
    Duration media{0};  // the start-up segment's length
  };
  StartupFacts startup_facts() const;
  // Ends when the viewer went (the session was stopped).
  const Context& viewer() const { return viewer_.context(); }
  const Spec& spec() const { return spec_; }

  // Whether the in-process packager serves the play's segments now.
  bool packaged() const;

  // The keyframe a run for segment a begins at and its output start; the
  // start snapped onto the plan. Public for their tables.
  std::pair<int64_t, int64_t> seek_target(int64_t a) const;
  // Marks a keyframe unusable as a run start.
  void refuse_start(int64_t keyframe);
  int64_t anchor(int64_t t) const;
  int64_t frame_tolerance() const;

 private:
  friend class RunLaunch;
  friend class RunSource;
  friend class PackagerSource;
  friend class SharedRenditions;
  friend class SoundRuns;

  // The source that makes the play's segments here: the packager while it
  // serves (it hands the play to the runs itself), else the runs.
  SegmentSource& made_here() const;
  // The source the player's segments come from: shared renditions for
  // shared output, else the one that makes them here.
  SegmentSource& source() const;
  // The tracks a request for the picture or the sound wants.
  Tracks wanted(bool sound) const;

  VodState(Manager& m, const std::shared_ptr<Session>& s, const Context& session_ctx,
           const Spec& spec, std::vector<int64_t> bounds);
  // The state, owned through its session: what a task or a body captures.
  std::shared_ptr<VodState> keep();
  // The viewer asked for segment i.
  void requested(int64_t i);
  Result<uint32_t> track_id(bool sound);

  Manager& m_;
  const std::weak_ptr<Session> owner_;
  Session& s_;
  const Context ctx_;
  CancelSource viewer_;
  const Spec spec_;
  const VodOptions opts_;
  const std::vector<int64_t> bounds_;
  const log::Logger& log_;
  const std::unique_ptr<OneAtATime> segment_work_;
  SubtitleCues cues_;
  const int64_t startup_index_;

  // The launch of every FFmpeg run of the state and their count, made
  // first and let go last.
  std::unique_ptr<RunLaunch> launch_;
  // The sources, made with the state and never changed: the runs always,
  // the packager (with its sound runs) for a play it can serve, shared
  // renditions for shared output. Each has its own lock.
  std::unique_ptr<RunSource> runs_source_;
  std::unique_ptr<PackagerSource> packaged_;
  std::unique_ptr<SharedRenditions> shared_;
};

}  // namespace vc::playback
