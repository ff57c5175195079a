/*
 * Decides which quality step a play starts at and when it should move. Each report first goes
 * through observe, which updates the link estimate, and next_step then looks for a slow start,
 * stalls or a draining buffer and asks step_down for a target. next_step_with_recovery wraps this
 * and looks for a way up only when no step down was proposed. A proposal leaves the current step
 * unchanged: the owner applies it through start_stream or reports its failure through
 * switch_failed. Zero times in the state mean that the event has not happened.
 */
#include "playback/decision/auto_quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vc::playback {
namespace {

constexpr std::string_view kOriginal = "original";
constexpr int64_t kNearEndMs = 5000;
// Time constant of the average: a measurement taken 5 s after the last report moves the estimate
// about 22% of the way, one taken 20 s after it about 63%.
constexpr Duration kSmoothing = 20s;

std::optional<size_t> step_index(std::string_view id) {
  for (size_t i = 0; i < kQualitySteps.size(); ++i) {
    if (kQualitySteps[i].id == id) return i;
  }
  return std::nullopt;
}

// Whether `rate` reaches `factor_num / factor_den` times `need`, in whole
// numbers so that a rate exactly at the threshold passes.
bool reaches(int64_t rate, int64_t need, int64_t factor_num, int64_t factor_den) {
  // The products are formed in 128 bits because a 64-bit rate times a factor could overflow. At
  // 5/4, a rate of 5,000,000 just reaches a need of 4,000,000.
  return static_cast<__int128>(rate) * factor_den >= static_cast<__int128>(need) * factor_num;
}

std::string mbps(int64_t bps) {
  return fmt::format("{:.1f} Mbps", static_cast<double>(bps) / 1'000'000.0);
}

bool near_end(const AutoSample& s) {
  // Counts what is buffered, not only what has played: position 15,000 plus 1,000 buffered is near
  // the end of 20,000. An unknown duration is never near its end.
  return s.duration_ms > 0 && s.position_ms + s.buffered_ms >= s.duration_ms - kNearEndMs;
}

bool transcoder_slow(const AutoSample& s) {
  // Zero means the speed is unknown and must not be taken for a slow encoder.
  return s.transcode_speed > 0 && s.transcode_speed < 1;
}

// At least `d` has passed since `t`; a zero `t` never counts as recent.
bool passed(const AutoSample& s, Time t, Duration d) {
  return s.at.since(t) >= d;
}

struct Observation {
  bool gap = false;
  double ratio = -1;  // media gained per unit of real time; negative when unknown
};

// Measures the link from one report and smooths it into the estimate.
Observation observe(AutoState& st, const AutoSample& s) {
  Observation o;
  Duration elapsed{};
  if (st.prev) {
    const AutoSample& p = *st.prev;
    elapsed = s.at.since(p.at);
    const int64_t advance = s.position_ms - p.position_ms;
    // A seek or a jump: the position went back, or on much faster than time.
    if (advance < 0 || std::chrono::milliseconds(advance) > 2 * elapsed + 5s) {
      o.gap = true;
    } else if (elapsed >= 2s && s.state != "paused" && p.state != "paused") {
      // Media gained is what was played plus the change in the buffer: 5,000 ms played while the
      // buffer fell from 19,000 to 18,000 gives 4,000, a ratio of 0.8. It is clamped at zero
      // because a negative ratio means unknown.
      const int64_t gained = std::max<int64_t>(0, s.buffered_ms + advance - p.buffered_ms);
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
      o.ratio = static_cast<double>(gained) / static_cast<double>(elapsed_ms.count());
    }
  }

  // Sources are tried from the most to the least direct: the player's own rate, what the server
  // delivered, then the stream rate scaled by the ratio. For an 8 Mbps stream at 0.8 that last one
  // gives 6.4 Mbps. Without a direct rate, ratios from 0.9 to 1.1 normally yield no measurement,
  // since the buffer is merely keeping pace.
  std::optional<int64_t> m;
  bool lower_bound = false;
  if (s.throughput_bps > 0) {
    m = s.throughput_bps;
  } else if (o.ratio < 0 || s.buffered_ms >= 20000 || near_end(s)) {
    // A full buffer or the end of the stream says nothing of the link.
  } else if (o.ratio < 1 && s.buffered_ms < 10000 && s.delivered_bps > 0 &&
             !st.first_frame.is_zero()) {
    m = s.delivered_bps;
  } else if (o.ratio < 0.9) {
    m = static_cast<int64_t>(static_cast<double>(st.stream_bps) * o.ratio);
  } else if (o.ratio > 1.1) {
    // Media arrived faster than it played: the link was at least this fast.
    m = static_cast<int64_t>(static_cast<double>(st.stream_bps) * o.ratio);
    lower_bound = true;
  }
  if (!m || *m < 1) return o;
  // The encoder, not the link, limited what arrived.
  if (s.throughput_bps == 0 && transcoder_slow(s)) return o;
  // A lower bound may raise the estimate but never pull it down, and it leaves the latest
  // measurement alone.
  if (!lower_bound) {
    st.latest = *m;
  } else if (*m <= st.estimate) {
    return o;
  }

  // The weight depends on the time since the previous report, so uneven reporting does not skew
  // the average. Without a previous report there is no elapsed time, and the measurement replaces
  // the estimate outright.
  if (st.estimate > 0 && st.prev) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    const double frac = 1 - std::exp(-secs / std::chrono::duration<double>(kSmoothing).count());
    st.estimate = static_cast<int64_t>(static_cast<double>(st.estimate) +
                                       frac * static_cast<double>(*m - st.estimate));
  } else {
    st.estimate = *m;
  }
  return o;
}

std::optional<StepChange> step_down(AutoState& st, const AutoSample& s, std::string_view why) {
  // The player changes renditions itself, so nothing is recorded against the step and no switch is
  // proposed.
  if (st.player_abr) {
    st.recovery_since = Time();
    return std::nullopt;
  }
  st.open_stall = Time();
  st.recovery_since = Time();
  st.draining = 0;
  const std::optional<size_t> idx = step_index(st.step);
  // Marks the step being left, which keeps recovery from climbing back to it for 600 s.
  if (idx) st.failed_at[*idx] = s.at;
  // The stream has just failed at this rate, so an earlier proof of it no longer holds. A lower
  // proven rate stays.
  if (st.proven >= st.stream_bps) st.proven = 0;
  const bool slow = transcoder_slow(s);
  const Step& current = kQualitySteps[idx.value_or(0)];

  const Step* first = nullptr;
  const Step* last = nullptr;
  const Step* reached = nullptr;
  // The smoothed estimate lags behind a sudden drop, so the slower of the two is used: latest 2.6
  // Mbps beats an estimate of 3.0.
  const int64_t rate = st.latest > 0 && st.latest < st.estimate ? st.latest : st.estimate;
  // Starts past the original, whose zero cap means no limit. As caps fall along the table, the
  // first match is the highest candidate. Steps not below the stream's real bitrate are skipped
  // because they would not relieve the link.
  for (size_t i = 1; i < kQualitySteps.size(); ++i) {
    const Step& c = kQualitySteps[i];
    if (st.stream_bps > 0 && c.max_bitrate >= st.stream_bps) continue;
    if (current.max_bitrate > 0 && c.max_bitrate >= current.max_bitrate) continue;
    if (!first) first = &c;
    last = &c;
    if (!reached && rate > 0 && reaches(rate, c.max_bitrate, 5, 4)) reached = &c;
  }
  if (!first) {
    st.floor = true;
    return std::nullopt;
  }
  const Step* target = first;
  // A slow transcoder gets the next lower step whatever the link rate, because the link is not
  // what holds it back.
  if (rate > 0 && !slow) target = reached ? reached : last;

  std::string reason(why);
  if (slow) {
    reason += fmt::format(", the server transcodes at {:.1f}x", s.transcode_speed);
  } else if (rate > 0) {
    reason += ", measured " + mbps(rate);
  }
  st.server = slow;
  return StepChange{.from = st.step,
                    .to = std::string(target->id),
                    .reason = std::move(reason),
                    .need_bps = 0,
                    .server = slow};
}

}  // namespace

Profile Step::cap(Profile profile) const {
  // Zero means no limit on either side, so a plain minimum would turn an absent limit into the
  // tightest one.
  auto lower = [](int64_t& limit, int64_t step_limit) {
    if (limit == 0) {
      limit = step_limit;
    } else if (step_limit != 0) {
      limit = std::min(limit, step_limit);
    }
  };
  lower(profile.max_width, max_width);
  lower(profile.max_height, max_height);
  lower(profile.max_bitrate, max_bitrate);
  return profile;
}

std::optional<Step> find_step(std::string_view id) {
  if (auto i = step_index(id)) return kQualitySteps[*i];
  return std::nullopt;
}

AutoChoice start_step(Network network, int64_t estimate_bps, int64_t proven_bps,
                      int64_t source_bps) {
  if (network == Network::Local)
    return {.step = std::string(kOriginal), .reason = "on the local network"};
  if (estimate_bps <= 0 && proven_bps <= 0) {
    return {.step = std::string(kOriginal), .reason = "no measurement yet"};
  }
  std::string reason = "measured " + mbps(std::max(estimate_bps, proven_bps));
  // A proven rate needs no margin because a stream has already played at it. An estimate must
  // reach 1.4 times the source or 1.25 times a step's cap.
  auto proves = [&](int64_t need) { return proven_bps > 0 && proven_bps >= need; };
  if (source_bps <= 0 || proves(source_bps) || reaches(estimate_bps, source_bps, 7, 5)) {
    return {.step = std::string(kOriginal), .reason = std::move(reason)};
  }
  for (size_t i = 1; i < kQualitySteps.size(); ++i) {
    const Step& s = kQualitySteps[i];
    if (s.max_bitrate >= source_bps) continue;
    if (proves(s.max_bitrate) || reaches(estimate_bps, s.max_bitrate, 5, 4)) {
      return {.step = std::string(s.id), .reason = std::move(reason)};
    }
  }
  return {.step = std::string(kQualitySteps.back().id), .reason = std::move(reason)};
}

void AutoState::start_stream(std::string_view new_step, int64_t new_stream_bps, Time at) {
  // Must run before the step is overwritten. A seek at the same step keeps the old switch time, so
  // it does not restart the waits that count from a switch.
  if (new_step != step) {
    switched = at;
    floor = false;
  }
  step = std::string(new_step);
  stream_bps = new_stream_bps;
  decided_at = at;
  // Sends next_step back to waiting for playback, with its 8 s counted from the new decision time.
  first_frame = Time();
  open_stall = Time();
  prev.reset();
  stalls = 0;
  draining = 0;
  recovery_since = Time();
}

void AutoState::switch_failed(std::string_view target_step, Time at) {
  if (auto i = step_index(target_step)) failed_at[*i] = at;
  recovery_since = Time();
}

AutoStep next_step(AutoState st, const AutoSample& s) {
  // Runs before the previous report is replaced, since it measures the difference between the two.
  const Observation o = observe(st, s);
  const std::string prev_state = st.prev ? st.prev->state : std::string();
  st.prev = s;
  auto down = [&](std::string_view why) {
    // step_down edits the state, so it has to finish before the state is moved into the result.
    std::optional<StepChange> c = step_down(st, s, why);
    return AutoStep{std::move(st), std::move(c)};
  };
  auto none = [&] { return AutoStep{std::move(st), std::nullopt}; };

  if (o.gap) {
    st.open_stall = Time();
    st.draining = 0;
  }
  if (s.state == "paused") {
    st.open_stall = Time();
    st.draining = 0;
    return none();
  }
  if (st.first_frame.is_zero()) {
    if (s.state == "playing") {
      st.first_frame = s.at;
      return none();
    }
    if (passed(s, st.decided_at, 8s)) return down("slow to start");
    return none();
  }

  bool new_stall = false;
  if (s.stalls >= 0) {
    new_stall = !o.gap && s.stalls > st.stalls;
    // The count is taken over even across a seek or early in playback, so a stall ignored now is
    // not discovered by a later report.
    st.stalls = s.stalls;
  } else {
    new_stall = !o.gap && s.state == "buffering" && prev_state == "playing";
  }
  if (near_end(s)) {
    st.open_stall = Time();
    new_stall = false;
  }

  if (new_stall && passed(s, st.first_frame, 10s)) {
    const bool repeats = !st.last_stall.is_zero() && s.at.since(st.last_stall) < 120s;
    st.last_stall = s.at;
    // A repeat within 120 s, or a link known to be slower than the stream, steps down at once.
    // Otherwise a first stall gets 4 s to clear.
    if (repeats || (st.estimate > 0 && st.estimate < st.stream_bps)) return down("stalled");
    if (s.state == "buffering") st.open_stall = s.at;
    return none();
  }
  if (!st.open_stall.is_zero() && s.state == "buffering") {
    if (passed(s, st.open_stall, 4s)) return down("stalled");
    return none();
  }
  st.open_stall = Time();

  if (!st.player_abr && s.state == "playing" && !new_stall &&
      passed(s, std::max(st.first_frame, st.last_stall), 120s)) {
    st.proven = std::max(st.proven, st.stream_bps);
  }
  // A recent rate of at least 1.6 times the stream with 10 s buffered shows that the link is not
  // the cause, so the report does not count as draining.
  const bool fast = s.throughput_age_ms && *s.throughput_age_ms <= 10000 && !s.server_paced &&
                    st.stream_bps > 0 && s.buffered_ms >= 10000 &&
                    reaches(s.throughput_bps, st.stream_bps, 8, 5) &&
                    (s.transcode_speed == 0 || s.transcode_speed >= 1);
  if (near_end(s)) {
    st.draining = 0;
  } else if (s.state == "playing" && o.ratio >= 0 && o.ratio < 0.9 && s.buffered_ms < 20000 &&
             !fast) {
    ++st.draining;
  } else if (o.ratio >= 0) {
    // A known ratio that is not draining breaks the run. An unknown one leaves the count as it is.
    st.draining = 0;
  }
  if (st.draining >= 3 && passed(s, st.first_frame, 10s) &&
      (st.switched.is_zero() || passed(s, st.switched, 30s))) {
    return down("buffer draining");
  }
  return none();
}

std::optional<HigherStep> next_higher(const AutoState& st) {
  const Step& original = kQualitySteps.front();
  if (st.player_abr) {
    if (st.original_bps <= 0 || st.step == kOriginal) return std::nullopt;
    return HigherStep{original, st.original_bps};
  }
  const std::optional<size_t> idx = step_index(st.step);
  if (!idx || *idx == 0) return std::nullopt;
  const Step& above = kQualitySteps[*idx - 1];
  // When the step above would not cap below the source's own bitrate, the climb goes straight to
  // the original: from 1080 with a 6 Mbps source, 2160 is passed over.
  if (st.original_bps <= 0 || (above.id != kOriginal && above.max_bitrate < st.original_bps)) {
    return HigherStep{above, above.max_bitrate + 256'000};
  }
  return HigherStep{original, st.original_bps};
}

AutoStep next_step_with_recovery(int64_t hold_ms, AutoState state, AutoSample s) {
  // A rate measured while the server paced its sends, or long ago, says
  // nothing of what the link could carry now.
  if (s.server_paced || !s.throughput_age_ms || *s.throughput_age_ms > 20000) {
    // Zeroing the rate keeps it out of the estimate and also fails the recovery test below, which
    // needs a positive rate.
    s.throughput_bps = 0;
  }
  AutoStep r = next_step(std::move(state), s);
  if (r.change) return r;
  AutoState& st = r.state;

  const std::optional<HigherStep> up = next_higher(st);
  const Time since_switch = st.switched.is_zero() ? st.decided_at : st.switched;
  // The check that a higher step exists comes before the uses of it, and the failure lookup runs
  // last because it needs that step.
  const bool ready = s.state == "playing" && !near_end(s) && s.buffered_ms >= hold_ms &&
                     s.throughput_bps > 0 && !transcoder_slow(s) && st.open_stall.is_zero() &&
                     (st.last_stall.is_zero() || passed(s, st.last_stall, 180s)) &&
                     passed(s, since_switch, 180s) && up && up->need_bps > 0 &&
                     reaches(s.throughput_bps, up->need_bps, 8, 5) && [&] {
                       const Time failed = st.failed_at[step_index(up->step.id).value_or(0)];
                       return failed.is_zero() || passed(s, failed, 600s);
                     }();
  if (!ready) {
    // One report that misses any condition restarts the whole minute.
    st.recovery_since = Time();
    return r;
  }
  if (st.recovery_since.is_zero()) {
    st.recovery_since = s.at;
    return r;
  }
  if (!passed(s, st.recovery_since, 60s)) return r;
  r.change = StepChange{.from = st.step,
                        .to = std::string(up->step.id),
                        .reason = "connection recovered, measured " + mbps(s.throughput_bps),
                        .need_bps = up->need_bps,
                        .server = false};
  return r;
}

int64_t live_hold_ms(int64_t target_duration_ms) {
  if (target_duration_ms < 1 || target_duration_ms > 60000) return 20000;
  // Two segments, but at least 4 s: a target of 6,000 gives 12,000 and one of 1,000 gives 4,000.
  return std::max<int64_t>(2 * target_duration_ms, 4000);
}

AutoStep next_live_step_with_recovery(int64_t target_duration_ms, AutoState state,
                                      AutoSample sample) {
  return next_step_with_recovery(live_hold_ms(target_duration_ms), std::move(state),
                                 std::move(sample));
}

}  // namespace vc::playback
