// The automatic quality of running plays: each report is handed to the
// rules of playback/decision/auto_quality.h, a decision becomes a quality
// directive (with a generation when the player negotiates switches), and
// the player's new stream, acknowledgement or failure closes it. Everything
// here runs under the tracker's mu_.
#include <fmt/format.h>

#include <algorithm>

#include "activity/play.h"
#include "activity/tracker.h"
#include "netguard/guard.h"

namespace vc::activity {

namespace {

constexpr Duration kLinkKept = std::chrono::hours(6);
// Measured on next_upgrade_at_, which belongs to the tracker, so one granted upgrade delays those
// of other plays too.
constexpr Duration kUpgradeSpacing = std::chrono::seconds(15);
constexpr Duration kHandAgain = std::chrono::seconds(15);
constexpr Duration kStepUpFailsAfter = std::chrono::seconds(45);
constexpr int64_t kRecoveryHoldMs = 20'000;
constexpr std::string_view kNoAddress = "-";

// A smaller index is a higher quality, which is what higher relies on; an id outside the table
// gives nothing.
std::optional<size_t> step_index(std::string_view id) {
  for (size_t i = 0; i < playback::kQualitySteps.size(); ++i)
    if (playback::kQualitySteps[i].id == id) return i;
  return std::nullopt;
}

// False when either id is not in the table, so such a pair is higher in neither direction.
bool higher(std::string_view a, std::string_view b) {
  auto ia = step_index(a);
  auto ib = step_index(b);
  return ia && ib && *ia < *ib;
}

std::string label_of(std::string_view step) {
  if (step == "2160") return "4K";
  return std::string(step) + "p";
}

}  // namespace

// The sentence a viewer sees with a directive.
std::string directive_message(const playback::StepChange& c) {
  if (c.to == "original") return "Connection recovered; playing the original file.";
  // Tested before the direction, so a server-caused change gets the server wording and not the
  // connection one.
  if (c.server) return "Lowered to " + label_of(c.to) + " so the server can keep up.";
  if (higher(c.to, c.from)) return "Raised to " + label_of(c.to) + " for your connection.";
  return "Lowered to " + label_of(c.to) + " for your connection.";
}

namespace {

// Searches from the newest record back. The pointer goes into a.switches, so it must not be kept
// across a push_back.
AutoSwitch* last_with(AutoPlay& a, uint64_t generation) {
  for (auto it = a.switches.rbegin(); it != a.switches.rend(); ++it)
    if (it->generation == generation) return &*it;
  return nullptr;
}

void mark(AutoPlay& a, uint64_t generation, std::string_view outcome) {
  // Records made without negotiation all carry generation 0, so a search for 0 would hit an
  // unrelated one.
  if (generation == 0) return;
  if (AutoSwitch* s = last_with(a, generation)) s->outcome = std::string(outcome);
}

// The stream becomes the state's current one (a new stream, or the way
// back after a failed switch).
void restart_state(AutoPlay& a, const Stream& s, Time t) {
  // Both values are read before start_stream, which is given the new step and time. A state that
  // had no step yet keeps its old switched time, so its first stream does not count as a switch.
  const bool had_step = !a.state.step.empty();
  const Time switched = a.state.switched;
  a.state.start_stream(step_of(s), s.stream.bitrate, t);
  if (!had_step) a.state.switched = switched;
}

}  // namespace

// An automatic stream reports its chosen step and a fixed quality its own id. Anything else, such
// as an automatic stream with no step yet, counts as the first step of the table.
std::string step_of(const Stream& s) {
  if (s.quality == "auto" && !s.step.empty()) return s.step;
  if (step_index(s.quality)) return s.quality;
  return std::string(playback::kQualitySteps.front().id);
}

// Unmapping gives an IPv4 address and its IPv6-mapped form the same key, so a device keeps its
// link whichever way it connects.
std::string link_key(std::string_view device_key, const std::optional<netguard::Address>& ip) {
  return fmt::format("{}|{}", device_key,
                     ip ? netguard::unmap(*ip).to_string() : std::string(kNoAddress));
}

// Resets everything kept for the play, then seeds it; estimate and proven let the rules start from
// earlier knowledge of the link instead of from nothing.
void start_auto(Tracker::Play& p, Time t, int64_t estimate, int64_t proven) {
  AutoPlay& a = p.quality;
  a = AutoPlay{};
  a.on = p.stream.quality == "auto";
  a.recovery = p.stream.auto_recovery;
  a.reason = p.stream.step_reason;
  a.state.step = step_of(p.stream);
  a.state.stream_bps = p.stream.stream.bitrate;
  a.state.decided_at = t;
  a.state.estimate = estimate;
  a.state.proven = proven;
  a.state.original_bps = p.stream.original_bps;
  a.state.player_abr = !p.stream.adaptive.empty();
}

std::string auto_json_of(const AutoPlay& a) {
  // A play with automatic quality off still gets JSON once it holds a switch record.
  if (!a.on && a.switches.empty()) return "";
  return json::encode(
      PlayAuto{.on = a.on, .step = a.state.step, .floor = a.state.floor, .switches = a.switches});
}

Tracker::DeviceLink Tracker::link_locked(const std::string& key, Time t) const {
  auto it = links_.find(key);
  // An expired link reads like an unknown one, with default values; the entry itself stays in the
  // map.
  if (it == links_.end() || t.since(it->second.at) >= kLinkKept) return {};
  return it->second;
}

// Expects p.stream to hold the new stream already, with the replaced one passed as old. A nonzero
// g means the stream answers a negotiated switch; 0 means it was opened for another reason, which
// cancels any negotiation under way.
void Tracker::continue_auto_locked(Play& p, Time t, uint64_t g, const Stream& old) {
  AutoPlay& a = p.quality;
  if (g == 0) {
    if (a.pending && a.pending->generation != 0) mark(a, a.pending->generation, "canceled");
    if (a.active_generation != 0) mark(a, a.active_generation, "canceled");
  }
  a.on = p.stream.quality == "auto";
  a.recovery = p.stream.auto_recovery;
  a.state.original_bps = p.stream.original_bps;
  a.state.player_abr = !p.stream.adaptive.empty();
  restart_state(a, p.stream, t);
  if (!p.stream.step_reason.empty()) a.reason = p.stream.step_reason;
  // The player's counters restart with each stream, so the finished stream's totals are folded in
  // first: 3 stalls before and 2 in this stream become 5 before and 0 now.
  a.stalls_before += a.stalls;
  a.stall_ms_before += a.stall_ms;
  a.stalls = 0;
  a.stall_ms = 0;
  a.pending.reset();
  a.would = false;
  if (g != 0) {
    a.active_generation = g;
    // Kept until the player confirms or rejects the new stream, so that a failure has something to
    // return to.
    a.previous = old;
  } else {
    a.active_generation = 0;
    a.previous.reset();
  }
}

// True when the beat closed a switch. Sessions no longer needed are only appended to stop; ending
// them is left to the caller.
bool Tracker::switch_report_locked(Play& p, const Beat& b, Time t, std::vector<std::string>& stop) {
  AutoPlay& a = p.quality;
  const uint64_t failed = b.switch_failed_generation;
  if (failed != 0 && a.pending && a.pending->generation == failed) {
    // The player could not prepare the proposed stream.
    a.state.switch_failed(a.pending->quality, t);
    mark(a, failed, "failed");
    a.pending.reset();
    return true;
  }
  if (failed != 0 && failed == a.active_generation && a.previous) {
    // The new stream failed to play: back to the previous one while its
    // session lives.
    a.state.switch_failed(a.state.step, t);
    mark(a, failed, "failed");
    // A reference into a.previous, so the reset must wait until the stream has been copied back.
    const Stream& prev = *a.previous;
    // A stream without a session has nothing that can expire, and without a session store the
    // previous stream is assumed usable.
    if (prev.session_id.empty() || !sessions_ || sessions_->get(prev.session_id)) {
      if (!p.stream.session_id.empty()) stop.push_back(p.stream.session_id);
      p.stream = prev;
      restart_state(a, p.stream, t);
      a.reason = p.stream.step_reason;
    } else {
      a.reason = "previous stream expired during quality switch";
    }
    a.previous.reset();
    a.active_generation = 0;
    return true;
  }
  // The old session ends only once the player reports playing on the new generation; until then it
  // remains the fallback.
  if (failed == 0 && b.switch_generation != 0 && b.switch_generation == a.active_generation &&
      b.state == "playing" && a.previous) {
    if (!a.previous->session_id.empty()) stop.push_back(a.previous->session_id);
    mark(a, a.active_generation, "applied");
    a.previous.reset();
    a.active_generation = 0;
    return true;
  }
  return false;
}

std::optional<Directive> Tracker::auto_beat_locked(Play& p, Time t, double speed, const Beat& b,
                                                   bool& changed) {
  AutoPlay& a = p.quality;
  // The rendition an adaptive player chose within its family.
  if (!p.stream.adaptive.empty() && b.rendition_height > 0) {
    if (auto family = json::decode<playback::AdaptiveStream>(p.stream.adaptive)) {
      const playback::AdaptiveRendition* match = nullptr;
      const playback::AdaptiveRendition* width = nullptr;
      for (const auto& r : family->renditions) {
        // Height alone is not enough, since renditions of one height may differ in bitrate.
        if (r.height == b.rendition_height && r.bitrate == b.rendition_bitrate) match = &r;
        if (r.height == b.rendition_height) width = &r;
      }
      if (match) {
        // Flagged only on a real difference, so beats repeating the same rendition do not count as
        // changes.
        if (p.stream.stream.height != match->height || p.stream.stream.bitrate != match->bitrate)
          changed = true;
        p.stream.stream.height = match->height;
        p.stream.stream.bitrate = match->bitrate;
        p.stream.stream.width = width->width;
        a.state.stream_bps = match->bitrate;
      }
    }
  }
  if (b.throughput_bps > 0) a.throughput = b.throughput_bps;
  // A negative count means the beat carries no stall data, so the last totals stay.
  if (b.stalls >= 0) {
    a.stalls = b.stalls;
    a.stall_ms = b.stall_ms;
  }
  if (b.startup_ms > 0 && a.startup_ms == 0) a.startup_ms = b.startup_ms;

  // No new decision while a negotiated stream waits to be confirmed or rejected.
  if (a.active_generation != 0) return std::nullopt;
  if (a.pending) {
    // Only upward proposals time out. pending_since is not moved by repeats: a proposal made at 0
    // s may be handed out again at 15 s and 30 s, and a beat at 45 s marks it failed.
    if (a.recovery && a.pending_up && t.since(a.pending_since) >= kStepUpFailsAfter) {
      a.state.switch_failed(a.pending->quality, t);
      mark(a, a.pending->generation, "failed");
      a.pending.reset();
      changed = true;
      return std::nullopt;
    }
    // The repeat is the same directive with the same generation, so the player can recognise one
    // it already has.
    if (t.since(a.pending_at) >= kHandAgain) {
      a.pending_at = t;
      return a.pending;
    }
    return std::nullopt;
  }

  // The rate the server delivered over the last seconds of the play.
  const int64_t now_sec = t.unix();
  // Between 1 and 10 seconds: a play 4 s old is averaged over 4, one 40 s old over 10. The lower
  // bound also prevents a division by zero.
  const int64_t window = std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.since(p.started_at)).count(), 1, 10);
  int64_t bytes = 0;
  for (size_t i = 0; i < p.rate_sec.size(); ++i) {
    // Slots can hold old seconds, so each is checked by its stamp. With a window of 10 at second
    // 100, seconds 91 to 100 count; 5,000,000 bytes there give 4,000,000 bits per second.
    const int64_t age = now_sec - p.rate_sec[i];
    if (age >= 0 && age < window) bytes += p.rate_n[i];
  }
  const bool paced = t < p.paced_until;
  const playback::AutoSample sample{.at = t,
                                    .state = p.state,
                                    .position_ms = p.pos,
                                    .buffered_ms = b.buffered_ms,
                                    .duration_ms = p.duration_ms,
                                    .throughput_bps = b.throughput_bps,
                                    .throughput_age_ms = b.throughput_age_ms,
                                    .server_paced = paced,
                                    .stalls = b.stalls,
                                    .delivered_bps = bytes * 8 / window,
                                    .transcode_speed = speed};
  // Copied now because the state is replaced below and the old values are needed for comparison.
  const int64_t estimate = a.state.estimate;
  const int64_t proven = a.state.proven;
  const bool floor = a.state.floor;
  playback::AutoStep step =
      a.on && a.recovery ? playback::next_step_with_recovery(kRecoveryHoldMs, a.state, sample)
                         : playback::next_step(a.state, sample);
  // Kept even if the change is then held back by the upgrade checks, so the rules continue from
  // what this sample taught them.
  a.state = std::move(step.state);

  // Remembered for the device's next play from this address, but not while the server is the limit
  // or is pacing delivery, when the numbers say little about the link.
  if ((a.state.estimate != estimate || a.state.proven != proven) && !a.state.server && !paced &&
      (a.state.estimate > 0 || a.state.proven > 0))
    links_[link_key(p.device.key, p.ip)] =
        DeviceLink{.estimate = a.state.estimate, .proven = a.state.proven, .at = t};

  // Reaching or leaving the floor is reported as a change even when the step stays.
  if (!step.change) {
    if (a.state.floor != floor) changed = true;
    return std::nullopt;
  }
  const playback::StepChange& c = *step.change;
  // A change that needs bandwidth must pass both the spacing and the readiness check; others go
  // straight through. A refusal leaves no record and does not move next_upgrade_at_.
  if (c.need_bps > 0) {
    if (t < next_upgrade_at_) return std::nullopt;
    if (upgrade_ready_ && !upgrade_ready_(p.id, p.network != "local", c.need_bps))
      return std::nullopt;
    next_upgrade_at_ = t.add(kUpgradeSpacing);
  }
  AutoSwitch record{.at = t, .from = c.from, .to = c.to, .reason = c.reason, .server = c.server};
  changed = true;
  if (a.on) {
    // With recovery the reason waits for the new stream, whose step_reason is taken over in
    // continue_auto_locked.
    if (!a.recovery) a.reason = c.reason;
    Directive d{.action = "quality", .message = directive_message(c), .quality = c.to};
    if (a.recovery) {
      // Counts from 1, since 0 stands for no negotiation.
      d.generation = ++a.generation;
      record.generation = d.generation;
      record.outcome = "proposed";
    }
    a.pending = d;
    a.pending_at = a.pending_since = t;
    a.pending_up = higher(c.to, c.from);
    a.switches.push_back(std::move(record));
    return d;
  }
  // Automatic quality is off, so nothing is sent; the first change the rules would have made is
  // recorded, once per stream, because would is cleared when a new stream starts.
  if (!a.would) {
    a.would = true;
    a.switches.push_back(std::move(record));
  }
  return std::nullopt;
}

// Tells whether a request for a new stream may claim this generation: it must be the pending one,
// on a play of the same user and file. Takes mu_ itself, unlike the _locked methods.
bool Tracker::validate_switch(const std::string& play_id, int64_t user_id, int64_t file_id,
                              uint64_t generation) const {
  if (generation == 0) return true;
  std::lock_guard lk(mu_);
  auto it = plays_.find(play_id);
  if (it == plays_.end() || !it->second->same(user_id, file_id)) return false;
  const AutoPlay& a = it->second->quality;
  return a.recovery && a.pending && a.pending->generation == generation;
}

AutoHint Tracker::auto_hint(const std::string& play_id, int64_t user_id, int64_t file_id,
                            std::string_view device_key, uint64_t generation,
                            std::string_view address) const {
  std::lock_guard lk(mu_);
  auto it = plays_.find(play_id);
  if (!play_id.empty() && it != plays_.end() && it->second->same(user_id, file_id)) {
    const AutoPlay& a = it->second->quality;
    AutoHint h{.estimate = a.state.estimate, .proven = a.state.proven};
    if (a.on) {
      h.step = a.state.step;
      h.reason = a.reason;
      // With recovery, the proposed step goes only to a request naming its generation; any other
      // request gets the current step. Without recovery there is no generation to match, so the
      // pending step applies at once.
      if (a.pending && (!a.recovery || generation == a.pending->generation)) {
        h.step = a.pending->quality;
        h.reason = a.pending->message;
      }
    }
    return h;
  }
  // No matching play, so the hint falls back to what the device's link last showed. The key must
  // be built by link_key, as when it was stored.
  const DeviceLink l = link_locked(link_key(device_key, netguard::Address::parse(address)), now());
  return AutoHint{.estimate = l.estimate, .proven = l.proven};
}

}  // namespace vc::activity
