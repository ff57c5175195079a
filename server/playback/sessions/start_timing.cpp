/*
 * Splits the time of one start into named steps. Each mark charges the time since the previous
 * mark to its name, finishing closes the timing and computes the totals, and logging turns the
 * result into a record and at most one log line. The context carries the timing as a shared
 * pointer, so code deep in a start can mark steps without an extra parameter. A separate bounded
 * list keeps recent records.
 */
#include "playback/sessions/start_timing.h"

#include <algorithm>

namespace vc::playback {

StartTiming::StartTiming(Clock& clock) : clock_(clock), last_(clock.steady_now()) {}

void StartTiming::mark(std::string_view name) {
  std::lock_guard lock(mu_);
  if (done_) return;
  auto now = clock_.steady_now();
  // Keeps a step from going negative if the clock reads earlier than the last mark.
  Duration took = std::max<Duration>(now - last_, Duration{0});
  last_ = now;
  auto it = std::find_if(steps_.begin(), steps_.end(),
                         [&](const StartTimingStep& s) { return s.name == name; });
  // Marks of 5 ms and later 2 ms under one name become a single 7 ms step, at the position of the
  // first.
  if (it != steps_.end())
    it->took += took;
  else
    steps_.push_back({.name = std::string(name), .took = took});
}

StartTiming::Finished StartTiming::finish() {
  std::lock_guard lock(mu_);
  if (!done_) {
    done_ = true;
    // A remainder under 1 ms is left out of the total as well, since the total is summed from the
    // steps.
    Duration rest = clock_.steady_now() - last_;
    // Shorter remainders are noise of the caller's own bookkeeping.
    if (rest >= std::chrono::milliseconds(1)) steps_.push_back({.name = "rest", .took = rest});
  }
  Finished out;
  for (const auto& s : steps_) {
    StartTimingStep c = s;
    // Each step is cut to whole milliseconds but the total adds the full durations, so two steps
    // of 1.9 ms show 1 each and total 3.8 ms.
    c.ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count();
    out.total += s.took;
    out.steps.push_back(std::move(c));
  }
  return out;
}

Context with_start_timing(const Context& ctx, std::shared_ptr<StartTiming> timing) {
  return ctx.with_value(kStartTimingKey,
                        std::make_shared<const std::shared_ptr<StartTiming>>(std::move(timing)));
}

std::shared_ptr<StartTiming> start_timing_of(const Context& ctx) {
  const auto* t = ctx.value(kStartTimingKey);
  // Null both when the context has no entry and when a null timing was stored, so callers need a
  // single check.
  return t ? *t : nullptr;
}

void mark_start(const Context& ctx, std::string_view name) {
  if (auto t = start_timing_of(ctx)) t->mark(name);
}

StartRecord log_start(StartTiming* timing, const log::Logger* logger, Clock& clock,
                      const StartLogLine& line) {
  StartTiming::Finished f;
  // Without a timing the record still gets its time, kind, mode and failed flag, with a total of
  // 0.
  if (timing) f = timing->finish();
  StartRecord rec{
      .at = clock.now(),
      .kind = line.kind,
      .mode = line.mode,
      .total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.total).count(),
      .steps = f.steps,
      .failed = line.failed};
  if (timing && logger) {
    std::vector<log::Attr> attrs{{"kind", line.kind},
                                 {"mode", line.mode},
                                 {"failed", line.failed},
                                 {"total_ms", rec.total_ms}};
    attrs.insert(attrs.end(), line.attrs.begin(), line.attrs.end());
    log::Group steps;
    for (const auto& s : rec.steps) steps.emplace_back(s.name, s.ms);
    attrs.emplace_back("steps_ms", std::move(steps));
    // Compares the full duration, not the truncated milliseconds; a total equal to the threshold
    // counts as slow.
    bool slow = f.total >= line.threshold;
    log::Logger with = logger->with(std::move(attrs));
    if (slow)
      with.warn("slow playback start");
    else
      with.debug("playback start timing");
  }
  return rec;
}

void StartLog::add(StartRecord rec) {
  std::lock_guard lock(mu_);
  // Dropping the oldest before appending keeps the list from ever exceeding its limit.
  if (recs_.size() >= kKeep) recs_.pop_front();
  recs_.push_back(std::move(rec));
}

std::vector<StartRecord> StartLog::records() const {
  std::lock_guard lock(mu_);
  return {recs_.begin(), recs_.end()};
}

}  // namespace vc::playback
