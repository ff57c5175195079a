// What the two kinds of FFmpeg run of a VOD state share: the picture runs
// of the run source (run_source.h) and the sound runs of a packaged play
// (sound_runs.h). A run's launch starts its process and its waiter and
// keeps the state's count of live runs; the helpers read a run's playlist
// and delete its files. None of it calls into either source, so each
// source calls it under its own lock, and the two sources' locks are never
// held together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "playback/commands/spec.h"

namespace vc::playback {

class Manager;
class Session;
class VodState;
struct VodRun;

// The one-shot "something changed" event of a source's runs: waiters note
// its generation under the source's lock and wait, outside it, for it to
// move.
struct RunChanges {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t gen = 0;  // guarded by mu

  void fire();
  uint64_t seen();
};

// Waits for changes to move past seen, the deadline, or either context to
// end; the error says which context ended the wait, if one did. True when
// it moved, false at the deadline.
Result<bool> wait_run_change(const std::shared_ptr<RunChanges>& changes, const Context& ctx,
                             const Context& session, uint64_t seen,
                             std::chrono::steady_clock::time_point deadline);

// A line of a run's playlist: a piece and its length.
struct RunEntry {
  double dur = 0;
  std::string name;
};
// The entries of run's playlist in folder dir that were not yet taken,
// taking the run's playlist lock; a line not yet ended waits for its
// newline.
std::vector<RunEntry> new_run_entries(const std::string& dir, VodRun& run);

// The path of one of run's files in folder dir: its name and suffix.
std::string run_path(const std::string& dir, const VodRun& run, std::string_view suffix);

// Deletes a run's piece files numbered `listed` or more; names that are
// not piece names are left alone.
void delete_unlisted(const std::string& dir, const std::string& prefix, int64_t listed);

// Starts the runs of one VOD state and counts those whose process has not
// ended. Its only lock is the count's, taken last of all.
class RunLaunch {
 public:
  explicit RunLaunch(VodState& state);
  RunLaunch(const RunLaunch&) = delete;
  RunLaunch& operator=(const RunLaunch&) = delete;

  // Starts run's FFmpeg on spec (a sound run's when run has a sound
  // index) and the task that waits for its end; release frees its process
  // slot once the process ended, or at once when it could not start.
  Status start(const std::shared_ptr<VodRun>& run, std::function<void()> release, Spec spec);

  // Runs of the state whose process has not yet ended.
  int live() const { return live_.load(); }

  // Once every wait has ended, deletes files and each (prefix, listed)
  // run's unlisted pieces in the session's folder, on a task of the
  // manager's.
  void delete_later(std::vector<DoneSignal> waits, std::vector<std::string> files,
                    std::vector<std::pair<std::string, int64_t>> unlisted);

 private:
  void wait_process(std::shared_ptr<VodRun> run, std::function<void()> release);

  VodState& state_;
  Manager& m_;
  Session& s_;
  const Context& ctx_;
  std::atomic<int> live_{0};
  // Taken for each change of live_ together with the session's run flag: a
  // replaced run may end while the next one starts, and the flag must
  // follow the count (an end's "none left" never lands after a start).
  std::mutex live_mu_;
};

}  // namespace vc::playback
