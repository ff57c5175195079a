// The picture runs of a VOD state as a segment source. The segments are
// prepared ahead of the viewer by short FFmpeg runs, each writing the title
// from some segment on as one piece per keyframe interval
// ("r<N>-<5 digits>.m4s" beside "r<N>.m3u8" and "r<N>-init.mp4"). A segment
// request waits for the current run to reach it, or starts a run where it
// is (a seek); the pieces that cover it are laid out as one fragmented-MP4
// segment and streamed from their files. Runs pause when they get too far
// ahead of the viewer or over the byte budget, resume when the viewer comes
// near, and everything is let go when the viewer has been idle.
//
// The sound runs of a packaged play are FFmpeg runs too, but of the
// packager's own (sound_runs.h); the two share only the launch
// (run_launch.h).
//
// Locks: mu_ comes before the manager's sessions lock (a run start admits
// through it), the process slots' lock, a run's playlist lock and the
// launch's count lock. It is never held together with the sound runs' lock
// or the packager source's: no source calls another while it holds its
// own, and the other sources of the state call in here without holding
// theirs. The process waiter of a run never takes mu_, so mu_'s holder may
// wait for a run's end. Files of stopped runs are deleted by a task after
// their process ended, never under mu_.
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
#include "playback/vod/run_launch.h"
#include "playback/vod/segment_source.h"
#include "playback/vod/vod.h"

namespace vc::playback {

class RunSource final : public SegmentSource {
 public:
  // Reads the state's facts (its manager, session, spec and bounds) for as
  // long as the state lives; the state owns it and the launch.
  RunSource(VodState& state, RunLaunch& launch, const VodState::Settings& settings);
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

  // What VodState answers for its runs (see vod.h).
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
  using Run = VodRun;

 private:
  Result<Body> segment_body(const Context& ctx, int64_t i, uint32_t track_id);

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
  using Changed = RunChanges;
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
  void watch(std::shared_ptr<Run> run);
  bool refresh_run(const std::shared_ptr<Run>& run, bool ended);
  void refresh_locked();
  void take_entry_locked(const std::shared_ptr<Run>& run_ptr, const RunEntry& e);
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

  VodState& state_;
  RunLaunch& launch_;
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
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();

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
};

}  // namespace vc::playback
