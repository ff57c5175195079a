// Where the time of one playback start goes, step by step: the playback API
// makes one timing per start and puts it in the request's context, the
// manager and its runs mark their steps on it, and the caller finally logs
// it (a warning when the start was slow) and hands the record to the
// manager's log of recent starts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "playback/decision/effects.h"  // the package's JSON key case

namespace vc::playback {

struct StartTimingStep {
  std::string name;
  int64_t ms = 0;   // whole milliseconds, filled in when the timing finishes
  Duration took{};  // summed over every mark of the name; not in JSON
  bool operator==(const StartTimingStep&) const = default;
};
BOOST_DESCRIBE_STRUCT(StartTimingStep, (), (name, ms))

// One finished start, as the log of recent starts keeps it.
struct StartRecord {
  Time at;
  std::string kind;  // "file" or "live"
  std::string mode;
  int64_t total_ms = 0;
  std::vector<StartTimingStep> steps;
  bool failed = false;
  static constexpr json::FieldOption json_options[] = {{"mode", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(StartRecord, (), (at, kind, mode, total_ms, steps, failed))

// One start's steps. Shared by the request and the runs of its session, so
// every operation locks; a missing timing (null pointer) is accepted by the
// free functions below.
class StartTiming {
 public:
  explicit StartTiming(Clock& clock);

  // Records the time since the previous mark under the name; a name marked
  // again sums into its first place. Nothing once finished.
  void mark(std::string_view name);
  struct Finished {
    Duration total{};
    std::vector<StartTimingStep> steps;
  };
  // Ends the timing once (a "rest" step for at least 1 ms after the last
  // mark); later calls answer the same.
  Finished finish();

 private:
  Clock& clock_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
  std::vector<StartTimingStep> steps_;          // guarded by mu_
  bool done_ = false;                           // guarded by mu_
};

// The timing a context carries, if any.
inline const ContextKey<std::shared_ptr<StartTiming>> kStartTimingKey;
Context with_start_timing(const Context& ctx, std::shared_ptr<StartTiming> timing);
std::shared_ptr<StartTiming> start_timing_of(const Context& ctx);
// mark() on the context's timing; nothing when it carries none.
void mark_start(const Context& ctx, std::string_view name);

struct StartLogLine {
  Duration threshold{};  // at or above: "slow playback start" as a warning
  std::string kind;
  std::string mode;
  bool failed = false;
  std::vector<log::Attr> attrs;  // written after the standard ones, in order
};
// Finishes the timing and writes one line (none without a timing or a
// logger); answers the record, without steps for a missing timing.
StartRecord log_start(StartTiming* timing, const log::Logger* logger, Clock& clock,
                      const StartLogLine& line);

// The 32 most recent starts, newest last.
class StartLog {
 public:
  static constexpr size_t kKeep = 32;
  void add(StartRecord rec);
  std::vector<StartRecord> records() const;

 private:
  mutable std::mutex mu_;
  std::deque<StartRecord> recs_;  // guarded by mu_
};

}  // namespace vc::playback
