// The FFmpeg runs of a VOD state as a segment source. The segments are
// prepared ahead of the viewer by short FFmpeg runs, each writing the title
// from some segment on as one piece per keyframe interval
// ("r<N>-<5 digits>.m4s" beside "r<N>.m3u8" and "r<N>-init.mp4"). A segment
// request waits for the current run to reach it, or starts a run where it
// is (a seek); the pieces that cover it are laid out as one fragmented-MP4
// segment and streamed from their files. Runs pause when they get too far
// ahead of the viewer or over the byte budget, resume when the viewer comes
// near, and everything is let go when the viewer has been idle.
//
// The sound runs of a packaged play are runs too (vod_sound.cpp): FFmpeg
// runs that write only sound ("s<N>-init.mp4", "s<N>.m3u8",
// "s<N>-<5 digits>.m4s"), each indexed sample by sample by its watcher and
// cut at the packager's fragment bounds. A sound run paused ahead of the
// player or replaced is never resumed: a new one goes on where its sound
// ends. Served times are ticks of the sound track on the 10 s lead; source
// times are µs.
//
// Locks: mu_ comes before the manager's sessions lock (a run start admits
// through it), the process slots' lock and a run's playlist lock. The
// process waiter of a run never takes mu_, so mu_'s holder may wait for a
// run's end. Files of stopped runs are deleted by a task after their
// process ended, never under mu_. The other sources of the state call in
// here without holding their own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "memo/memo.h"
#include "playback/commands/spec.h"
#include "playback/container/fmp4.h"
#include "playback/container/layout.h"
#include "playback/sessions/preparation.h"
#include "playback/vod/segment_source.h"
#include "playback/vod/vod.h"

namespace vc::playback {

class RunSource final : public SegmentSource {
 public:
  // Reads the state's facts (its manager, session, spec and bounds) for as
  // long as the state lives; the state owns it.
  RunSource(VodState& state, const VodState::Settings& settings);
  RunSource(const RunSource&) = delete;
  RunSource& operator=(const RunSource&) = delete;

  Result<std::string> init(const Context& ctx) override;
  Result<Body> body(const Context& ctx, int64_t i, Tracks tracks) override;
  Result<std::string> whole(const Context& ctx, int64_t i) override;
  std::optional<SourceInit> made_init() const override;

  // Segment i with the track track_id alone (every track for 0).
  Result<Body> body_of(const Context& ctx, int64_t i, uint32_t track_id);
  // Takes the init another source served the play, when the runs have
  // none yet: the player keeps it, so the runs answer it too and their
  // pieces are checked against it.
  void adopt(const SourceInit& init);
  // The viewer asked for segment i: runs follow the viewer's head.
  void requested(int64_t i);

  // The converted sound of packaged segment k, cut at the fragment bounds
  // from the sound runs.
  struct SoundCut {
    std::vector<FragPart> parts;  // one per fragment
    std::vector<io::Fd> files;    // span sources 1, 2, … in order
  };
  Result<SoundCut> sound_parts(const Context& ctx, int64_t k, const Packager& pkg,
                               const std::vector<PkgFragment>& frags);
  // Stops every sound run and deletes their files once they ended.
  void stop_sound();

  // What VodState answers for its runs (see vod.h).
  bool has_live_run() const { return live_.load() > 0; }
  int live_runs() const { return live_.load(); }
  void catch_up();
  bool suspend_idle(Time now, Duration idle);
  void suspend();
  void wait_stopped();
  Preparation preparation() const;
  std::pair<int64_t, int64_t> seek_target(int64_t a) const;
  void refuse_start(int64_t keyframe);
  int64_t anchor(int64_t t) const;
  int64_t frame_tolerance() const;

  struct Piece;
  struct Run;

 private:
  Result<Body> segment_body(const Context& ctx, int64_t i, uint32_t track_id);

  // Sound runs (vod_sound.cpp).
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

  // The runs, owned through the state's session: what a task or a body
  // captures.
  std::shared_ptr<RunSource> keep();
  int64_t segments() const { return static_cast<int64_t>(bounds_.size()) - 1; }
  int64_t segment_at(int64_t t) const;

  // Requests.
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
  std::pair<int64_t, int64_t> seek_target_locked(int64_t a) const;
  bool start_earlier_locked(Run& run);
  Result<SegLayout> layout_pieces(const Chain& chain) const;
  std::string run_path(const Run& run, std::string_view suffix) const;
  void delete_later(std::vector<DoneSignal> waits, std::vector<std::string> files,
                    std::vector<std::pair<std::string, int64_t>> unlisted);


  VodState& state_;
  Manager& m_;
  Session& s_;
  const Context& ctx_;
  const Spec& spec_;
  const VodOptions& opts_;
  const std::vector<int64_t>& bounds_;
  const log::Logger& log_;
  OneAtATime* const segment_work_;
  const Duration ahead_;
  const Duration resume_;
  const int64_t budget_;
  const Duration wait_;
  const Duration sound_wait_;
  const int64_t sound_far_us_;
  std::atomic<int> live_{0};
  // Taken for each change of live_ together with the session's run flag: a
  // replaced run may end while the next one starts, and the flag must
  // follow the count (an end's "none left" never lands after a start).
  std::mutex live_mu_;
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();

  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;                      // guarded by mu_
  int64_t runs_ = 0;                              // guarded by mu_
  std::vector<std::shared_ptr<Piece>> pieces_;    // guarded by mu_; sorted by start
  std::optional<std::string> init_;               // guarded by mu_; stripped
  uint32_t video_ = 0;                            // guarded by mu_
  uint32_t audio_ = 0;                            // guarded by mu_
  bool warn_init_ = false;                        // guarded by mu_
  std::set<int64_t> no_start_;                    // guarded by mu_
  int64_t video_start_ = 0;                       // guarded by mu_
  int64_t video_end_ = 0;                         // guarded by mu_
  std::deque<std::shared_ptr<Joined>> joined_;    // guarded by mu_; newest first
  int64_t head_ = 0;                              // guarded by mu_
  int64_t bytes_ = 0;                             // guarded by mu_
  std::vector<DoneSignal> stopping_;              // guarded by mu_; runs let go, not yet ended
  std::vector<std::shared_ptr<Run>> sound_runs_;  // guarded by mu_; oldest first
  std::shared_ptr<Run> sound_run_;                // guarded by mu_; the current one
  memo::Group flight_;                            // one layout per segment at a time
};

}  // namespace vc::playback
