// Automatic live quality: one logical session per viewer that runs no
// encoder itself but a sequence of outputs (children on the shared
// capture), one playing and at most one prepared and offered to the
// player, which acknowledges it after its first frame. The player's
// heartbeats feed the quality policy; its proposals go to the session's
// own worker through a one-slot queue, so a heartbeat never waits for an
// encoder, a tuner or an inspection. No lock is held while an output
// starts, is waited for, inspected or stopped.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "livetv/errors.h"
#include "livetv/live_args.h"
#include "livetv/sessions.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "upload/limiter.h"

namespace vc::livetv {

namespace {

// How long an offered output waits for the player's acknowledgement before the tick withdraws it.
constexpr Duration kAcknowledge = std::chrono::seconds(30);
// The greatest age of the newest output at which the policy is still consulted. Beyond it the
// source is taken to be stalled, and measurements would say little about the player's network.
constexpr Duration kFresh = std::chrono::seconds(6);
// How long a step that was just refused or failed is kept from being proposed again.
constexpr Duration kBlocked = std::chrono::seconds(15);
constexpr Duration kTick = std::chrono::seconds(1);

// Modes whose stream is reckoned at the source's own bitrate instead of at the rate of a quality
// step.
bool pass_through(std::string_view mode) {
  return mode == "original" || mode == "remux" || mode == "audio";
}
// The steps an output can be started at. "original" is not among them, because prepare_auto_output
// turns it into "1080" before it checks.
bool live_step(std::string_view step) {
  return step == "1080" || step == "720" || step == "480" || step == "360";
}
int64_t step_rate(std::string_view step) {
  auto s = playback::find_step(step);
  return s ? s->max_bitrate : 0;
}
// Either error means that stopping another output may make room, which is what the step down in
// prepare_auto_output relies on.
bool capacity_error(const Error& err) {
  return failed_with(err, playback::kErrTooManySessions) || failed_with(err, upload::kNoCapacity);
}
// The rate of the untouched source as this player would get it, or 0 when the bitrate is unknown
// or the plan would encode. It asks for the plan at "1080" because that is the step under which
// "original" is requested.
int64_t original_bps(const std::optional<LiveProfile>& profile, const SourceInfo& source) {
  if (source.bitrate <= 0) return 0;
  return pass_through(choose_live_plan(profile, "1080", source).mode) ? source.bitrate : 0;
}
// The encoder's speed while its reports are recent, else 0 (unknown).
double encoder_speed(const LiveSession* s, Time now) {
  // A report counts for three seconds; a stamp of 0 means that none has arrived yet.
  if (!s) return 0;
  const int64_t at = s->encoder_progress_at.load();
  if (at == 0 || now.unix_nano() - at > std::chrono::nanoseconds(std::chrono::seconds(3)).count())
    return 0;
  return s->encoder_speed.load();
}
// Puts a steady clock reading in nanoseconds, the form in which output_at is compared with it in
// the heartbeat.
int64_t nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The bandwidth to reckon with for a stream: its rate plus 500,000, and a quarter on top of that
// sum. A source of 8,000,000 that passes through gives 8,500,000 + 2,125,000 = 10,625,000. When
// the source's bitrate is unknown, the step's rate is used even if the plan would pass it through.
int64_t live_demand(std::string_view quality, const std::optional<LiveProfile>& profile,
                    const SourceInfo& source) {
  int64_t r = step_rate(quality);
  if (source.bitrate > 0 && pass_through(choose_live_plan(profile, quality, source).mode))
    r = source.bitrate;
  return (r + 500'000) + (r + 500'000) / 4;
}

// A lower start needs both a measured network rate and a known source bitrate. Any other answer of
// start_step, including one above 1080, ends in "1080", so the result is always a step that
// live_step accepts.
std::string initial_live_quality(int64_t initial_bps, const SourceInfo& source) {
  if (initial_bps > 0 && source.bitrate > 0) {
    auto c = playback::start_step(playback::Network::Remote, initial_bps, 0, source.bitrate);
    if (c.step == "360" || c.step == "480" || c.step == "720") return c.step;
  }
  return "1080";
}

// The reason a session fails with when its first output could not start. start_auto_output_kind
// maps "server_busy" and "storage_limit" back to errors, so these two words have to stay the same
// in both places.
std::string auto_start_failure(const Error& err) {
  if (capacity_error(err)) return "server_busy";
  if (failed_with(err, playback::kErrStorageUnavailable)) return "storage_limit";
  return "switch_failed";
}

Status Sessions::available() const {
  return ok();
}

bool Sessions::supports_automatic() {
  std::lock_guard lock(mu_);
  return opts_.share_sources && join_source_ != nullptr;
}

// Asks for the quality "auto" and marks the session as automatic. The outputs themselves are
// started later by the session's worker, through the same start_shared but with a real step and a
// parent id.
Result<SessionView> Sessions::start_automatic(const Context& ctx, std::string_view channel_id,
                                              std::string_view request_id, const Owner& owner,
                                              std::string_view client_name,
                                              const std::optional<LiveProfile>& profile,
                                              int64_t initial_bps, bool remote) {
  if (!profile || !supports_automatic()) return fail(kErrDeviceProfile);
  return start_shared(ctx, channel_id, "auto", request_id,
                      SharedStart{.owner = owner,
                                  .client_name = std::string(client_name),
                                  .profile = profile,
                                  .automatic = true,
                                  .initial_bps = initial_bps,
                                  .remote = remote});
}

// Differs from start_automatic in that the profile is also validated and the session is marked
// adaptive, which is what lets start_auto_output try a ladder.
Result<SessionView> Sessions::start_adaptive(const Context& ctx, std::string_view channel_id,
                                             std::string_view request_id, const Owner& owner,
                                             std::string_view client_name,
                                             const std::optional<LiveProfile>& profile,
                                             int64_t initial_bps, bool remote) {
  if (!profile || !validate_live_profile(profile) || !supports_automatic())
    return fail(kErrDeviceProfile);
  return start_shared(ctx, channel_id, "auto", request_id,
                      SharedStart{.owner = owner,
                                  .client_name = std::string(client_name),
                                  .profile = profile,
                                  .output_kind = "adaptive",
                                  .automatic = true,
                                  .initial_bps = initial_bps,
                                  .remote = remote,
                                  .adaptive = true});
}

namespace {

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether an output at the step can be a ladder: the player takes fMP4
// H.264 with stereo AAC and the source has to be encoded anyway.
bool ladder_fits(const std::optional<LiveProfile>& profile, std::string_view step,
                 const SourceInfo& source) {
  // A limit of one channel rules the ladder out, since its sound is stereo. Requiring the mode
  // "video" at this step keeps a source that could pass through from being encoded just to offer
  // renditions.
  return profile && profile->max_audio_channels != 1 && has(profile->segment_formats, "fmp4") &&
         has(profile->video_codecs, "h264") && has(profile->audio_codecs, "aac") &&
         choose_live_plan(profile, step, source).mode == "video";
}

}  // namespace

// An empty id, an unknown session or one of another sign-in is passed over, so callers hand over
// ids without checking them. It blocks until the child has ended, so its encoder slot can be
// counted on as free afterwards; for the same reason it must not be called with mu_ held.
void Sessions::stop_output(const std::string& id, const Owner& owner) {
  if (id.empty()) return;
  auto c = by_id(id);
  if (!c || c->owner.sign_in_id != owner.sign_in_id) return;
  stop_session(*c, "stopped");
  c->done.context().wait();
}

// Needs mu_. An output may be served from the files of another session, its producer. The address
// is then the output's own, while the mode, buffer size and renditions have to come from the
// producer.
void Sessions::take_output_view_locked(LiveSession& s, const LiveSession& out) {
  const LiveSession& files = out.output && out.output->producer ? *out.output->producer : out;
  s.view.url = out.view.url;
  s.view.mode = files.view.mode;
  s.view.mode_reason = files.view.mode_reason;
  s.view.buffer_bytes = files.view.buffer_bytes;
  s.view.adaptive = files.view.adaptive;
  // A player given renditions picks among them itself.
  if (s.automatic) s.automatic->policy.player_abr = s.view.adaptive.has_value();
}

// Starts an output at the step and returns once it plays or has failed. With a ladder this can be
// two starts one after the other, so a caller may wait for up to two start deadlines.
Result<SessionView> Sessions::start_auto_output(const std::shared_ptr<LiveSession>& s,
                                                std::string_view step) {
  bool ladder = false;
  {
    std::lock_guard lock(mu_);
    const auto& a = *s->automatic;
    ladder = a.adaptive && !a.ladder_disabled && ladder_fits(s->profile, step, a.source);
  }
  auto out = start_auto_output_kind(s, step, ladder ? "ladder" : "");
  // A cancelled session also returns here, so that being stopped in the middle of a start is not
  // mistaken for a ladder that does not work.
  if (out || !ladder || s->ctx().done()) return out;
  // The ladder did not start: the same step once more as a single rendition.
  log::warn("live ladder did not start; going on without ladders",
            {{"session", s->id}, {"quality", step}, {"err", out.error()}});
  {
    std::lock_guard lock(mu_);
    // Nothing in this file sets the flag back, so later switches of this session go straight to a
    // single rendition.
    s->automatic->ladder_disabled = true;
  }
  return start_auto_output_kind(s, step, "");
}

Result<SessionView> Sessions::start_auto_output_kind(const std::shared_ptr<LiveSession>& s,
                                                     std::string_view step, std::string_view kind) {
  // A fresh request id for each start keeps it distinct from earlier starts, including the failed
  // ladder attempt at the same step.
  const std::string request = "auto-" + TRY(new_id());
  SharedStart o{.owner = s->owner,
                .profile = s->profile,
                .parent_id = s->id,
                .output_kind = std::string(kind)};
  std::string channel;
  {
    std::lock_guard lock(mu_);
    o.client_name = s->view.client_name;
    channel = s->view.channel.id;
  }
  auto v = TRY(start_shared(s->ctx(), channel, step, request, o));
  auto child = by_id(v.id);
  if (child) {
    // One wait for four endings: the child is ready, the child ends, the session is cancelled or
    // the deadline passes. The waiter does not tell which it was, so the child's state is read
    // under the lock afterwards. The two registrations refer to the waiter and are declared after
    // it, so they go first.
    CancelSource waiter(s->ctx(), opts_.automatic_start_deadline);
    auto on_ready = child->ready.context().on_done([&waiter] { waiter.cancel(); });
    auto on_end = child->ctx().on_done([&waiter] { waiter.cancel(); });
    waiter.context().wait();
  }
  std::string state, reason;
  SessionView out;
  {
    std::lock_guard lock(mu_);
    if (child) {
      state = child->view.state;
      reason = child->view.reason;
      out = view_locked(*child, clock_.now());
    }
  }
  // A child can reach the playing state and end before this line, so its context is checked as
  // well.
  if (state == kPlaying && child && !child->ctx().done()) return out;
  stop_output(v.id, s->owner);
  // Cancellation is reported ahead of the child's reason, because a child that was stopped along
  // with its session did not fail by itself. The known reasons become errors again so that
  // capacity_error and auto_start_failure can tell them apart.
  if (s->ctx().done()) return fail(s->ctx().err().value_or(Error(kCanceled)));
  if (reason == "server_busy") return fail(playback::kErrTooManySessions);
  if (reason == "storage_limit") return fail(playback::kErrStorageUnavailable);
  return fail(Error::internal(fmt::format("live output {}: {}", v.id, reason)));
}

// The body of the session's worker. It inspects the source, starts the first output and publishes
// it, then alternates between proposals and the one-second tick until the context ends. Every
// return after the cleanup object is made, early failures included, goes through that object.
void Sessions::run_automatic(const std::shared_ptr<LiveSession>& s) {
  const Context& ctx = s->ctx();
  CancelSource deadline_stop(ctx);
  // Fails the session if it is still starting at the deadline. The wait ends early when the first
  // output is up or the session is cancelled, as deadline_stop hangs on the session's context.
  std::thread deadline([&] {
    if (!deadline_stop.context().wait_for(opts_.automatic_start_deadline))
      fail_if_starting(*s, "stream_stalled");
  });
  // Null when there is no input or when it is of another kind. Inspection and closing are then
  // left out.
  auto* capture = dynamic_cast<LiveCapture*>(s->input.get());
  // The worker's waits end with the context (a wake-up missed here is
  // made up by the next tick).
  auto wake = ctx.on_done([this] { auto_cv_.notify_all(); });
  auto close_input = ctx.on_done([capture] {
    if (capture) capture->close();
  });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    // The order matters. The deadline thread is stopped and joined first, since destroying a
    // joinable thread terminates the program. The session is cancelled before its outputs are
    // stopped, and the capture they share is closed after both have ended. The ids are copied
    // under the lock and the stopping is done without it.
    deadline_stop.cancel();
    deadline.join();
    s->cancel.cancel();
    std::string current, pending;
    {
      std::lock_guard lock(mu_);
      current = s->automatic->current_id;
      pending = s->automatic->pending_id;
    }
    stop_output(current, s->owner);
    stop_output(pending, s->owner);
    close_input.reset();
    if (capture) capture->close();
    wait_released(*s);
  }};

  if (!s->input) return fail_session(*s, "tuner_unavailable");
  SourceInfo source;
  // A failed inspection does not end the start: the first output is tried anyway, and the figures
  // it found are used below if the bitrate is still missing.
  if (capture)
    if (auto got = capture->inspect(ctx, opts_.ffprobe)) source = *got;
  int64_t initial_bps = 0;
  {
    std::lock_guard lock(mu_);
    s->automatic->source = source;
    initial_bps = s->automatic->initial_bps;
  }
  const std::string step = initial_live_quality(initial_bps, source);
  auto first = start_auto_output(s, step);
  if (!first) {
    if (!ctx.done()) fail_session(*s, auto_start_failure(first.error()));
    return;
  }
  auto child = by_id(first->id);
  bool raised = false;
  {
    std::lock_guard lock(mu_);
    if (source.bitrate < 1 && child) source = child->source;
    // A stream that passes through counts as "original" only when its rate is known. With an
    // unknown bitrate it keeps the step's name, so that the policy gets the step's rate and not 0.
    const std::string actual = pass_through(first->mode) && source.bitrate > 0 ? "original" : step;
    auto& a = *s->automatic;
    a.source = source;
    a.current_id = first->id;
    a.current_ladder = child && child->output_kind == "ladder";
    // The first output is generation 1. Offers count up from there, so the first one made to the
    // player is generation 2.
    a.next_gen = 1;
    a.policy = playback::AutoState{};
    a.policy.step = actual;
    a.policy.stream_bps = actual == "original" ? source.bitrate : step_rate(step);
    a.policy.decided_at = clock_.now();
    a.policy.original_bps = original_bps(s->profile, source);
    if (child) take_output_view_locked(*s, *child);
    s->view.actual_quality = actual;
    s->view.output_generation = 1;
    // The session may have been stopped or have failed while the output was starting, and that
    // state must not be overwritten with playing.
    if (s->view.state == kStarting && !ctx.done()) {
      s->view.state = std::string(kPlaying);
      s->view.ready_at = clock_.now();
      raised = true;
    }
  }
  deadline_stop.cancel();
  // Cancelling this source is the signal that the session is ready. It is done without the lock,
  // since callbacks may be hanging on it.
  if (raised) s->ready.cancel();

  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (!ctx.done()) {
    std::optional<playback::StepChange> change;
    {
      std::unique_lock lock(mu_);
      auto_cv_.wait_until(lock, next_tick,
                          [&] { return ctx.done() || s->automatic->proposal.has_value(); });
      if (ctx.done()) break;
      // Taking the proposal empties the slot, but "preparing" stays set until the output is
      // offered or rejected, which keeps the policy from proposing another one meanwhile.
      change = std::exchange(s->automatic->proposal, std::nullopt);
    }
    if (change) prepare_auto_output(s, *change);
    // Checked after a proposal as well, so that switches cannot keep the tick from running. The
    // next one is counted from now: a preparation of 20 seconds is followed by one tick and not by
    // 20 in a row.
    if (std::chrono::steady_clock::now() >= next_tick) {
      tick_automatic(s, clock_.steady_now());
      next_tick = std::chrono::steady_clock::now() + kTick;
    }
  }
}

// Gives up a switch while the current output plays on. The policy is told of the failure, and the
// step is remembered so that the heartbeat holds it back for a while.
void Sessions::reject_auto_output(LiveSession& s, std::string_view step, std::string_view status) {
  std::lock_guard lock(mu_);
  auto& a = *s.automatic;
  const Time now = clock_.now();
  a.preparing = false;
  a.policy.switch_failed(step, now);
  a.blocked_to = std::string(step);
  a.blocked_at = now;
  s.view.switch_status = std::string(status);
}

// Runs on the worker and turns a proposed step into an output that is playing and offered to the
// player. The player's current output is left alone until the acknowledgement, except when room
// has to be made for a lower step.
void Sessions::prepare_auto_output(const std::shared_ptr<LiveSession>& s,
                                   const playback::StepChange& c) {
  auto* capture = dynamic_cast<LiveCapture*>(s->input.get());
  if (capture) {
    // A broadcast can change its format while it runs, so the source is inspected again before
    // each switch. The inspection may take a while and is therefore done before the lock is taken.
    auto got = capture->inspect(s->ctx(), opts_.ffprobe);
    std::lock_guard lock(mu_);
    s->automatic->source = got ? *got : SourceInfo{};
    s->automatic->policy.original_bps = original_bps(s->profile, s->automatic->source);
  }
  std::string current_id;
  int64_t stream_bps = 0;
  bool fallback = false;  // the proposal replaces a ladder that failed
  {
    std::lock_guard lock(mu_);
    current_id = s->automatic->current_id;
    stream_bps = s->automatic->policy.stream_bps;
    fallback = s->automatic->ladder_disabled && s->view.adaptive.has_value();
  }
  // "original" is requested as the 1080 step, whose plan passes the source through where the
  // player allows it. Whether it really did is checked once the output is up.
  const std::string target = c.to == "original" ? "1080" : c.to;
  if (!live_step(target)) return reject_auto_output(*s, c.to, "unsupported_step");
  auto out = start_auto_output(s, target);
  // Leaving a failed ladder counts as a step down whatever rendition the
  // player was on: room is made for it.
  const bool down = fallback || (step_rate(target) < stream_bps && c.to != "original");
  bool at_capacity = false;
  // Only a step down may give up the playing output. A step up that meets a full server is
  // rejected as "waiting_capacity", and the viewer keeps what is playing.
  if (!out && capacity_error(out.error()) && down && !current_id.empty()) {
    {
      std::lock_guard lock(mu_);
      // The id was copied before the start, which ran without the lock, so it is compared again.
      // Clearing it before the stop keeps a heartbeat from taking the stopped output for the
      // current one.
      if (s->automatic->current_id == current_id) {
        s->automatic->current_id.clear();
        s->view.state = std::string(kStarting);
        s->view.switch_status = "switching_at_capacity";
        at_capacity = true;
      }
    }
    if (at_capacity) {
      // Room for the lower step: the playing output goes first.
      stop_output(current_id, s->owner);
      out = start_auto_output(s, target);
    }
  }
  if (!out) {
    if (s->ctx().done()) return;
    // The old output has already been stopped to make room, so there is nothing to go back to and
    // the session has to fail.
    if (at_capacity) return fail_session(*s, "switch_failed");
    // Nothing the player can play is left.
    if (fallback) return fail_session(*s, "output_failed");
    return reject_auto_output(
        *s, c.to, capacity_error(out.error()) ? "waiting_capacity" : "preparation_failed");
  }
  bool out_ladder = false;
  if (auto child = by_id(out->id)) {
    std::lock_guard lock(mu_);
    out_ladder = child->output_kind == "ladder";
    // The output's own reading of the source is newer than the inspection above, so it replaces
    // that one when it has a bitrate.
    if (child->source.bitrate > 0) {
      s->automatic->source = child->source;
      s->automatic->policy.original_bps = original_bps(s->profile, child->source);
    }
  }
  // The source changed between proposal and start, so this output would be an encode under the
  // name "original". It is stopped, and the current one plays on.
  if (c.to == "original" && !pass_through(out->mode)) {
    stop_output(out->id, s->owner);
    return reject_auto_output(*s, c.to, "source_changed");
  }
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    // A stop may have arrived while the output was starting. It is then not recorded as pending,
    // and since the cleanup would not find it, it is stopped at the end of this function.
    if (!s->ctx().done() && s->view.state != kStopping) {
      auto& a = *s->automatic;
      ++a.next_gen;
      a.pending_id = out->id;
      a.pending_ladder = out_ladder;
      // A steady clock reading, because the tick compares it with another one to time the
      // acknowledgement. From here the pending id takes over from "preparing" in holding back
      // further proposals.
      a.pending_at = clock_.steady_now();
      a.pending_to = c.to;
      a.preparing = false;
      s->view.directive = LiveDirective{.adaptive = out->adaptive,
                                        .generation = a.next_gen,
                                        .from = c.from,
                                        .to = c.to,
                                        .reason = c.reason,
                                        .url = out->url,
                                        .mode = out->mode,
                                        .mode_reason = out->mode_reason};
      s->view.state = std::string(kPlaying);
      s->view.switch_status = "ready";
      keep = true;
    }
  }
  if (!keep) stop_output(out->id, s->owner);
}

// The worker's regular check: it refreshes the buffer size, withdraws an offer that was not
// acknowledged and notices when the playing output has ended. Decisions are made under the lock,
// while stopping, falling back and failing follow after it.
void Sessions::tick_automatic(const std::shared_ptr<LiveSession>& s,
                              std::chrono::steady_clock::time_point now) {
  std::string withdrawn;
  bool lost = false;
  std::optional<playback::StepChange> fallback;
  {
    std::lock_guard lock(mu_);
    auto& a = *s->automatic;
    std::shared_ptr<LiveSession> cur;
    if (auto it = items_.find(a.current_id); !a.current_id.empty() && it != items_.end())
      cur = it->second;
    if (cur) {
      const LiveSession& files =
          cur->output && cur->output->producer ? *cur->output->producer : *cur;
      s->view.buffer_bytes = files.view.buffer_bytes;
    }
    const bool cur_gone =
        !cur || cur->ended() || cur->view.state == kStopped || cur->view.state == kFailed;
    // While an offer is open, a current output that has ended is not yet a loss, because the
    // player may still move over to the new one.
    lost = cur_gone && a.pending_id.empty();
    // Both ends of this wait are monotonic readings: a step of the wall
    // clock neither fires it early nor holds it back.
    if (!a.pending_id.empty() && now - a.pending_at > kAcknowledge) {
      withdrawn = std::exchange(a.pending_id, "");
      a.pending_to.clear();
      const std::string to = s->view.directive ? s->view.directive->to : "";
      const Time wall = clock_.now();
      a.policy.switch_failed(to, wall);
      a.blocked_to = to;
      a.blocked_at = wall;
      s->view.directive.reset();
      s->view.switch_status = "acknowledgement_timeout";
      // The second case is a player that reported its ladder as unplayable and then did not take
      // the replacement either. The ladder may still be running, but it is of no use to this
      // player.
      lost = cur_gone || (a.ladder_disabled && a.current_ladder);
    }
    // A ladder that ended gets one fallback to a single 720 output.
    if (lost && a.current_ladder && !a.ladder_disabled) {
      a.ladder_disabled = true;
      a.preparing = true;
      fallback = playback::StepChange{
          .from = s->view.actual_quality, .to = "720", .reason = "adaptive output failed"};
    }
  }
  // The withdrawn output is stopped before the fallback starts, so the fallback can use its place.
  // The fallback is prepared directly and not through the slot, as this already runs on the
  // worker.
  stop_output(withdrawn, s->owner);
  if (fallback) return prepare_auto_output(s, *fallback);
  if (lost) fail_session(*s, "output_failed");
}

// Handles one report from the player in a fixed order: the rendition, a failed ladder, the answer
// to an offer, the bookkeeping and then the policy. The answer comes before the policy so that the
// policy sees the stream now playing. Ids of outputs to stop or keep alive are collected under the
// lock and dealt with at the end.
Result<SessionView> Sessions::heartbeat_automatic(const Context& ctx, std::string_view id,
                                                  const Owner& owner, bool paused, bool interacted,
                                                  const AutomaticHeartbeat& hb) {
  TRY(status(ctx, id, owner));
  std::string forward_current, forward_pending, stop_previous, stop_failed;
  SessionView out;
  {
    std::unique_lock lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return fail(kErrSessionNotFound);
    auto& s = *it->second;
    if (!s.automatic) {
      // The ordinary heartbeat is called without the lock held here. Generations belong to offers,
      // which only automatic sessions make, so a number given for another session is refused.
      lock.unlock();
      if (hb.switch_generation != 0 || hb.switch_failed_generation != 0)
        return fail(kErrStaleGeneration);
      return heartbeat(ctx, id, paused, interacted, owner, hb.rendition_bitrate);
    }
    auto& a = *s.automatic;
    auto& v = s.view;
    const Time now = clock_.now();
    // The rendition the player's own logic plays, when it is one of the
    // ladder's: the policy then reckons with its rate.
    if (v.adaptive && hb.rendition_height > 0)
      for (const auto& r : v.adaptive->renditions)
        if (r.height == hb.rendition_height && r.bitrate == hb.rendition_bitrate) {
          v.rendition_height = r.height;
          v.rendition_bitrate = r.bitrate;
          a.policy.stream_bps = r.bitrate;
          break;
        }
    a.remote = hb.remote;
    auto find_live = [&](const std::string& sid) -> std::shared_ptr<LiveSession> {
      if (sid.empty()) return nullptr;
      auto f = items_.find(sid);
      return f == items_.end() ? nullptr : f->second;
    };

    // The player could not play the ladder: one fallback to a single 720
    // output, and no more ladders for this session.
    if (hb.adaptive_failed && a.current_ladder && !a.ladder_disabled && !a.preparing &&
        a.pending_id.empty()) {
      if (!a.proposal) {
        a.ladder_disabled = true;
        a.preparing = true;
        v.switch_status = "preparing";
        a.proposal = playback::StepChange{
            .from = v.actual_quality, .to = "720", .reason = "adaptive playback failed"};
        auto_cv_.notify_all();
      }
    }
    // Acknowledgement of an offered output after its first frame.
    if (hb.switch_generation != 0) {
      // A report cannot both accept and refuse a switch.
      if (hb.switch_failed_generation != 0) return fail(kErrStaleGeneration);
      // A player may repeat its acknowledgement. With generation 2 offered, the first report of 2
      // makes the switch, and a later one equals the current generation and is passed over without
      // an error.
      if (hb.switch_generation != v.output_generation) {
        auto next = find_live(a.pending_id);
        if (!v.directive || hb.switch_generation != v.directive->generation || !next ||
            !playing_locked(*next))
          return fail(kErrStaleGeneration);
        stop_previous = std::exchange(a.current_id, a.pending_id);
        a.current_ladder = std::exchange(a.pending_ladder, false);
        a.pending_id.clear();
        a.pending_to.clear();
        const LiveSession& files =
            next->output && next->output->producer ? *next->output->producer : *next;
        // The mode comes from the session that produces the files, and the step name from the
        // output itself. With an unknown source bitrate the step's name is used, which gives the
        // policy a rate above 0.
        std::string actual = pass_through(files.view.mode) ? "original" : next->view.quality;
        if (actual == "original" && a.source.bitrate < 1) actual = next->view.quality;
        const int64_t rate = actual == "original" ? a.source.bitrate : step_rate(actual);
        // Kept aside because start_stream begins a new state: the floor is carried over to the new
        // stream, and the earlier switch time is put back when no step had been set before.
        const bool floor = a.policy.floor;
        const bool had_step = !a.policy.step.empty();
        const Time switched = a.policy.switched;
        a.policy.start_stream(actual, rate, now);
        a.policy.floor = floor;
        if (!had_step) a.policy.switched = switched;
        take_output_view_locked(s, *next);
        // The rendition belonged to the output that was just left, so it is forgotten until the
        // player reports one again.
        v.rendition_height = 0;
        v.rendition_bitrate = 0;
        v.actual_quality = actual;
        v.output_generation = hb.switch_generation;
        v.state = std::string(kPlaying);
        v.directive.reset();
        v.switch_status.clear();
        // Keeps the output that has just become current from being stopped as the previous one.
        if (stop_previous == a.current_id) stop_previous.clear();
      }
    }
    // The player could not play the offered output.
    if (hb.switch_failed_generation != 0) {
      if (!v.directive || hb.switch_failed_generation != v.directive->generation ||
          a.pending_id.empty())
        return fail(kErrStaleGeneration);
      stop_failed = std::exchange(a.pending_id, "");
      a.pending_to.clear();
      a.policy.switch_failed(v.directive->to, now);
      a.blocked_to = v.directive->to;
      a.blocked_at = now;
      v.directive.reset();
      v.switch_status = "playback_failed";
      // The current output is already gone when it was given up to make room for this one. With
      // the offer refused too, the session fails, and cancelling it makes the worker clean up.
      if (!find_live(a.current_id)) {
        v.state = std::string(kFailed);
        v.reason = "switch_failed";
        s.cancel.cancel();
      }
    }
    // The plain bookkeeping of a heartbeat.
    if (!s.ended() && v.state != kStopping && v.state != kFailed) {
      v.last_seen_at = now;
      v.paused = paused;
      // Holds the moment the pause began: later reports of the same pause leave it alone, and a
      // report that is not paused resets it.
      if (!paused)
        s.paused_at = Time();
      else if (s.paused_at.is_zero())
        s.paused_at = now;
      if (interacted) s.interacted_at = now;
    }
    // The policy, while the current output is fresh and nothing is under way.
    auto cur = find_live(a.current_id);
    const LiveSession* files =
        cur ? (cur->output && cur->output->producer ? cur->output->producer.get() : cur.get())
            : nullptr;
    // The stamp comes from the session that writes the files; 0 means that no output has appeared
    // yet and counts as not fresh. With a limit of 6 seconds, output from 4 seconds ago is fresh
    // and from 7 seconds ago is not.
    const int64_t at = files ? files->output_at.load() : 0;
    const bool fresh =
        at != 0 && nanos(clock_.steady_now()) + 1 - at <=
                       std::chrono::duration_cast<std::chrono::nanoseconds>(kFresh).count();
    // Holds the policy back while a switch is being prepared or waits for its answer, so that at
    // most one is under way.
    const bool steady =
        !paused && v.state == kPlaying && !a.preparing && a.pending_id.empty() && !v.directive;
    // "source_wait" is cleared only where it is the status shown, so a word such as
    // "playback_failed" is not wiped out by fresh output.
    if (steady && !fresh)
      v.switch_status = "source_wait";
    else if (fresh && v.switch_status == "source_wait")
      v.switch_status.clear();
    if (steady && fresh) {
      // The position is the time since the session started and not a place in a file: a report 90
      // seconds after the start gives 90,000. A state other than "buffering" counts as playing,
      // and a missing stall count is passed as -1 to tell it from 0.
      playback::AutoSample sample{
          .at = now,
          .state = hb.state == "buffering" ? "buffering" : "playing",
          .position_ms = (now.unix_nano() - v.started_at.unix_nano()) / 1'000'000,
          .buffered_ms = hb.buffered_ms,
          .throughput_bps = hb.throughput_bps,
          .throughput_age_ms = hb.throughput_age_ms,
          .server_paced = hb.server_paced,
          .stalls = hb.stalls.value_or(-1),
          .transcode_speed = encoder_speed(files, now)};
      const int64_t target =
          files && files->playlist ? live_target_duration_ms(*files->playlist) : 0;
      auto step = playback::next_live_step_with_recovery(target, a.policy, sample);
      // The new state is kept even when the change below is dropped, so the policy goes on from
      // what it has already taken into account.
      a.policy = std::move(step.state);
      // "2160" is not a step an output can be started at. A step that failed is held back for 15
      // seconds: after 720 was refused, a proposal for 720 five seconds later is dropped, while
      // one for 480 goes through.
      if (step.change && step.change->to != "2160" &&
          !(step.change->to == a.blocked_to && now.since(a.blocked_at) < kBlocked)) {
        if (!a.proposal) {
          // Set under the same lock as the proposal, so the next heartbeat does not count as
          // steady even if the worker has not woken yet.
          a.preparing = true;
          v.switch_status = "preparing";
          a.proposal = std::move(step.change);
          auto_cv_.notify_all();
        }
      }
    }
    forward_current = a.current_id;
    forward_pending = a.pending_id;
    // Taken after the policy has run, so the player's answer already shows a switch that this very
    // report set off.
    out = view_locked(s, now);
  }
  // Outside the lock: the outputs' own leases follow the player, and what
  // was left or refused goes.
  for (const auto& o : {forward_current, forward_pending})
    if (!o.empty()) auto ignored = heartbeat(ctx, o, paused, interacted, owner);
  // The stops come last because each one waits for its output to end. Both ids are empty in an
  // ordinary heartbeat, which makes the calls return at once.
  stop_output(stop_previous, owner);
  stop_output(stop_failed, owner);
  return out;
}

}  // namespace vc::livetv
