// The sound runs of a packaged play whose sound is converted, owned by its
// packager source (packager_source.h): FFmpeg runs that write only the
// sound ("s<N>-init.mp4", "s<N>.m3u8", "s<N>-<5 digits>.m4s") from a start
// point on, each indexed sample by sample by its watcher and cut at the
// packager's fragment bounds. A sound run paused ahead of the player or
// replaced is never resumed: a new one goes on where its sound ends.
// Served times are ticks of the sound track on the 10 s lead; source times
// are µs.
//
// Locks: mu_ guards the sound runs alone. It is never held together with
// the picture runs' lock (run_source.h) or the packager source's: neither
// source calls the other, and the state calls each in turn. Under mu_ the
// sound runs take the manager's sessions lock (a start admits through it),
// the process slots' lock, a run's playlist lock and the launch's count
// lock, in that order and never the other way round. A run's process
// waiter never takes mu_, so mu_'s holder may wait for a run's end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "playback/container/fmp4.h"
#include "playback/vod/vod.h"

namespace vc::playback {

class Packager;
class RunLaunch;
struct PkgFragment;
struct RunChanges;
struct VodRun;

class SoundRuns {
 public:
  // Reads the state's facts (its manager, session, spec and bounds) for as
  // long as the state lives; the state's packager source owns it.
  SoundRuns(VodState& state, RunLaunch& launch, const VodState::Settings& settings);
  SoundRuns(const SoundRuns&) = delete;
  SoundRuns& operator=(const SoundRuns&) = delete;
  ~SoundRuns();

  // The converted sound of packaged segment k, cut at the fragment bounds
  // from the sound runs.
  struct SoundCut {
    std::vector<FragPart> parts;  // one per fragment
    std::vector<io::Fd> files;    // span sources 1, 2, … in order
  };
  Result<SoundCut> parts(const Context& ctx, int64_t k, const Packager& pkg,
                         const std::vector<PkgFragment>& frags);
  // The viewer asked for segment i: runs pause well ahead of it.
  void requested(int64_t i);
  // Stops every sound run and deletes their files once they ended: the
  // packager was dropped.
  void stop();
  // Stops them as stop does, for a suspension: a request waiting for sound
  // starts a run again.
  void suspend();
  // Stops them when the lock is free, the session was idle longer than
  // idle and a run is held; true when it did.
  bool suspend_idle(Time now, Duration idle);
  // Returns once every sound run let go has ended.
  void wait_stopped();

 private:
  using Run = VodRun;
  std::shared_ptr<SoundRuns> keep();
  int64_t segment_at(int64_t t) const;

  Status start_locked(int64_t k, int64_t a);
  void watch(std::shared_ptr<Run> run);
  void index_locked(Run& run);
  bool failed_locked(const Run& run) const;
  bool stopped_locked(Run& run);
  void go_on_locked(Run& run, int64_t a);
  std::shared_ptr<Run> serving_locked(int64_t a, int64_t b) const;
  // On success l is locked again and the run serves [a, b).
  Result<std::shared_ptr<Run>> wait(const Context& ctx, std::unique_lock<std::mutex>& l, int64_t k,
                                    int64_t a, int64_t b);
  void trim_locked(int64_t a);
  void remove_files_locked(Run& run);
  void stop_locked(bool wake);

  VodState& state_;
  RunLaunch& launch_;
  Manager& m_;
  Session& s_;
  const Context& ctx_;
  const Spec& spec_;
  const std::vector<int64_t>& bounds_;
  const log::Logger& log_;
  const Duration ahead_;
  const Duration resume_;
  const Duration wait_;
  const int64_t far_us_;
  const std::shared_ptr<RunChanges> changed_;

  mutable std::mutex mu_;
  int64_t runs_ = 0;                        // guarded by mu_
  int64_t head_ = 0;                        // guarded by mu_
  std::vector<std::shared_ptr<Run>> all_;  // guarded by mu_; oldest first
  std::shared_ptr<Run> run_;               // guarded by mu_; the current one
  std::vector<DoneSignal> stopping_;       // guarded by mu_; runs let go, not yet ended
};

}  // namespace vc::playback
