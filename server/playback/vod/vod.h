// The on-demand (VOD) state of one playback session. The playlist lists
// every segment of the title from the start, on bounds fixed when the
// session is made; the segments are prepared ahead of the viewer by short
// FFmpeg runs, each writing the title from some segment on as one piece per
// keyframe interval ("r<N>-<5 digits>.m4s" beside "r<N>.m3u8" and
// "r<N>-init.mp4"). A segment request waits for the current run to reach
// it, or starts a run where it is (a seek); the pieces that cover it are
// laid out as one fragmented-MP4 segment and streamed from their files.
// Runs pause when they get too far ahead of the viewer or over the byte
// budget, resume when the viewer comes near, and everything is let go when
// the viewer has been idle.
//
// Times are µs on the title's timeline (signed 64-bit) unless named
// otherwise.
//
// Locks: mu_ comes before the manager's sessions lock (a run start admits
// through it), the process slots' lock and a run's playlist lock. The
// process waiter of a run never takes mu_, so mu_'s holder may wait for a
// run's end. Files of stopped runs are deleted by a task after their
// process ended, never under mu_.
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
#include "playback/vod/segment_work.h"
#include "playback/vod/vod_playlists.h"

namespace vc::ffexec {
class Cmd;
}

namespace vc::playback {

class Manager;
class Packager;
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
  bool has_live_run() const { return live_.load() > 0; }
  // FFmpeg runs of the session whose process has not yet ended, a replaced
  // run among them until it has.
  int live_runs() const { return live_.load(); }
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

  struct Piece;
  struct Run;

 private:
  // The in-process packager (vod_packaged.cpp): made with the state for a
  // play that copies the video, its init made once by a short FFmpeg run,
  // dropped for good when the file can't be packaged from some segment on
  // (the runs then serve that request and every later one).
  struct PackagedInit {
    std::string init;
    bool packaged = false;
  };
  void try_packager();
  std::shared_ptr<Packager> packaging() const;
  Result<PackagedInit> packaged_init(const Context& ctx);
  Result<Body> packaged_body(const Context& ctx, int64_t i, uint32_t track_id);
  void drop_packager(const Error& reason);
  // A segment from the packager while it serves, else from the runs.
  Result<Body> body(const Context& ctx, int64_t i, uint32_t track_id);

  // Sound runs (vod_sound.cpp): the converted sound of a packaged play
  // comes from FFmpeg runs that write only sound ("s<N>-init.mp4",
  // "s<N>.m3u8", "s<N>-<5 digits>.m4s"), each indexed sample by sample by
  // its watcher and cut at the packager's fragment bounds. A run paused
  // ahead of the player or replaced is never resumed: a new one goes on
  // where its sound ends. Served times are ticks of the sound track on the
  // 10 s lead; source times are µs.
  struct SoundCut {
    std::vector<FragPart> parts;  // one per fragment
    std::vector<io::Fd> files;    // span sources 1, 2, … in order
  };
  Status start_sound_locked(int64_t k, int64_t a);
  void watch_sound(std::shared_ptr<Run> run);
  void index_sound_locked(Run& run);
  bool sound_failed_locked(const Run& run) const;
  bool sound_stopped_locked(Run& run);
  void go_on_sound_locked(Run& run, int64_t a);
  std::shared_ptr<Run> sound_serving_locked(int64_t a, int64_t b) const;
  // On success l is locked again and the run serves [a, b).
  Result<std::shared_ptr<Run>> wait_sound(const Context& ctx, std::unique_lock<std::mutex>& l,
                                          int64_t k, int64_t a, int64_t b);
  Result<SoundCut> sound_parts(const Context& ctx, int64_t k, const Packager& pkg,
                               const std::vector<PkgFragment>& frags);
  void trim_sound_locked(int64_t a);
  void remove_run_files_locked(Run& run);
  // What deleting a session's stopped runs waits for and deletes.
  struct SoundStop {
    std::vector<DoneSignal> waits;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, int64_t>> unlisted;  // prefix, pieces listed
  };
  // Stops every sound run and lets them go, adding them to stop.
  void stop_sound_locked(SoundStop& stop);

  // Sound joins across runs: decided under mu_ when a piece is placed
  // (against the piece before it, and whether the current run should make
  // the piece after it again), fed by the tail of a run's discarded
  // duplicate, and carried out when a piece is laid out, before re-timing.
  // Piece files are read under mu_ here, only fragment headers and at most
  // a few sound frames' bytes.
  void join_locked(size_t i);
  void keep_tail_locked(Run& run, const std::string& duplicate, size_t held);
  const PieceSound* sound_locked(Piece& p);
  bool follows_locked(Piece& a, Piece& b);
  void join_after_locked(Piece& a, Piece& b);
  // Without mu_: the join is set when the piece is placed and never changed.
  static Status apply_join(const Piece& piece, SegLayout& l);

  struct Joined {
    int64_t k = 0;
    std::vector<std::shared_ptr<Piece>> chain;
    SegLayout l;
  };
  // The one-shot "something changed" event: waiters note its generation
  // under mu_ and wait, outside mu_, for it to move.
  struct Changed {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;  // guarded by mu
  };
  using Chain = std::vector<std::shared_ptr<Piece>>;
  // One attempt: a pinned chain, a generation to wait past, or an error.
  using Attempt = std::variant<Chain, uint64_t, Error>;

  VodState(Manager& m, const std::shared_ptr<Session>& s, const Context& session_ctx,
           const Spec& spec, Settings settings, std::vector<int64_t> bounds);
  // The state, owned through its session: what a task or a body captures.
  std::shared_ptr<VodState> keep();

  // Shared output.
  Result<std::string> segment_uncached(const Context& ctx, int64_t i);
  Status shared_source_unchanged() const;
  Status shared_generated_init_matches() const;
  struct Startup {
    std::string init;
    std::string segment;
  };
  Result<Startup> take_startup(const Context& ctx);
  Result<Startup> make_startup_here(const Context& ctx);
  std::string startup_name() const;

  // Requests.
  void requested(int64_t i);
  Result<Body> segment_body(const Context& ctx, int64_t i, uint32_t track_id);
  Result<std::shared_ptr<Joined>> lay_out(const Context& ctx, int64_t i);
  Result<Chain> wait_chain(const Context& ctx, int64_t i);
  Attempt try_chain_locked(int64_t i, bool& restarted);
  std::optional<Chain> chain_locked(int64_t i) const;
  std::optional<std::shared_ptr<Joined>> joined_segment_locked(int64_t i);
  void remember_locked(int64_t k, const Chain& chain, const SegLayout& l);
  void forget_joined_locked(const Piece* piece);
  void pin_locked(const Chain& chain);
  void unpin_locked(const Chain& chain);
  void unpin(const Chain& chain);
  void warn_not_ready(int64_t i);
  std::variant<std::string, uint64_t, Error> try_init_locked();
  Result<uint32_t> track_id(bool sound);
  // Waits for the generation to move past seen, the deadline, or either
  // context to end; the error says which ended the wait, if any did.
  // True when it moved, false at the deadline.
  Result<bool> wait_changed(const Context& ctx, uint64_t seen,
                            std::chrono::steady_clock::time_point deadline);
  void fire_locked();

  // Runs.
  Status start_run_locked(int64_t i);
  // Cancels the current run and lets it end on its own.
  void retire_locked();
  Status launch_locked(const std::shared_ptr<Run>& run, std::function<void()> release, Spec spec);
  void wait_process(std::shared_ptr<Run> run, std::function<void()> release);
  void watch(std::shared_ptr<Run> run);
  bool refresh_run(const std::shared_ptr<Run>& run, bool ended);
  void refresh_locked();
  struct Entry {
    double dur = 0;
    std::string name;
  };
  std::vector<Entry> new_entries_locked(Run& run);
  void take_entry_locked(const std::shared_ptr<Run>& run_ptr, const Entry& e);
  void drop_unlisted_locked(const Run& run);
  void trim_locked(int64_t i);
  void shed_behind_locked(int64_t limit);
  void fit_budget_locked(Run& run);
  void drop_locked(const std::shared_ptr<Piece>& p);
  void suspend_locked();
  bool run_failed_locked(const Run& run, Error* err) const;
  bool partial(const Piece& p) const;
  // A partial piece of an earlier run that the live current run will soon
  // make again whole.
  bool replaceable_locked(const Piece& p) const;

  // Placement.
  Status ensure_locked(int64_t i);
  void drop_ahead_locked(int64_t i);
  int64_t run_from_locked(int64_t i) const;
  void drop_partial_ahead_locked(int64_t a);

 public:
  // The keyframe a run for segment a begins at and its output start; the
  // start snapped onto the plan. Public for their tables.
  std::pair<int64_t, int64_t> seek_target(int64_t a) const;
  // Marks a keyframe unusable as a run start.
  void refuse_start(int64_t keyframe);
  int64_t anchor(int64_t t) const;
  int64_t frame_tolerance() const;

 private:
  std::pair<int64_t, int64_t> seek_target_locked(int64_t a) const;
  bool start_earlier_locked(Run& run);
  Result<SegLayout> layout_pieces(const Chain& chain) const;
  std::string run_path(const Run& run, std::string_view suffix) const;
  void delete_later(std::vector<DoneSignal> waits, std::vector<std::string> files,
                    std::vector<std::pair<std::string, int64_t>> unlisted);

  Manager& m_;
  const std::weak_ptr<Session> owner_;
  Session& s_;
  const Context ctx_;
  CancelSource viewer_;
  const Spec spec_;
  const VodOptions opts_;
  const std::vector<int64_t> bounds_;
  const Duration ahead_;
  const Duration resume_;
  const int64_t budget_;
  const Duration wait_;
  const Duration sound_wait_;
  const int64_t sound_far_us_;
  const log::Logger& log_;
  const std::unique_ptr<OneAtATime> segment_work_;
  std::atomic<int> live_{0};
  // Taken for each change of live_ together with the session's run flag: a
  // replaced run may end while the next one starts, and the flag must
  // follow the count (an end's "none left" never lands after a start).
  std::mutex live_mu_;
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();
  SubtitleCues cues_;

  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;                    // guarded by mu_
  int64_t runs_ = 0;                            // guarded by mu_
  std::vector<std::shared_ptr<Piece>> pieces_;  // guarded by mu_; sorted by start
  std::optional<std::string> init_;             // guarded by mu_; stripped
  uint32_t video_ = 0;                          // guarded by mu_
  uint32_t audio_ = 0;                          // guarded by mu_
  bool warn_init_ = false;                      // guarded by mu_
  std::set<int64_t> no_start_;                  // guarded by mu_
  int64_t video_start_ = 0;                     // guarded by mu_
  int64_t video_end_ = 0;                       // guarded by mu_
  std::deque<std::shared_ptr<Joined>> joined_;  // guarded by mu_; newest first
  int64_t head_ = 0;                            // guarded by mu_
  int64_t bytes_ = 0;                           // guarded by mu_
  std::vector<DoneSignal> stopping_;            // guarded by mu_; runs let go, not yet ended
  memo::Group flight_;                          // one layout per segment at a time
  const int64_t startup_index_;
  std::optional<std::string> startup_init_;       // guarded by mu_; the shared start-up's
  std::string startup_hash_;                      // guarded by mu_; SHA-256 of startup_init_
  uint32_t startup_video_ = 0;                    // guarded by mu_
  uint32_t startup_audio_ = 0;                    // guarded by mu_
  std::shared_ptr<Packager> pkg_;                 // guarded by mu_; none once dropped
  std::vector<std::shared_ptr<Run>> sound_runs_;  // guarded by mu_; oldest first
  std::shared_ptr<Run> sound_run_;                // guarded by mu_; the current one
  std::optional<Fmp4Init> pkg_init_;              // guarded by mu_; the packaged init, parsed
  Duration startup_production_{0};                // guarded by mu_
  Time startup_produced_at_;                      // guarded by mu_
};

}  // namespace vc::playback
