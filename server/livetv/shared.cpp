// Starts in shared mode and shared outputs. A shared session never opens a
// tuner: it reads the recorder's one capture of its channel, joined with no
// lock held (the recorder may reserve a tuner and stop viewers meanwhile).
// Viewers whose outputs would be identical use one producing session, which
// is not in the session list; the last viewer to leave ends it.
#include <fmt/format.h>

#include <utility>

#include "livetv/errors.h"
#include "livetv/sessions.h"
#include "playback/sessions/session.h"

namespace vc::livetv {

namespace {

// Compared with items_.size(), so the producers of shared outputs, which are not put in items_, do
// not use up this limit.
constexpr size_t kMaxRecords = 2048;
// Counts only sessions without a parent: the outputs an automatic session starts are not charged
// to the sign-in.
constexpr int64_t kMaxPerSignIn = 64;
constexpr int64_t kMaxRequestId = 64;
constexpr int64_t kMaxClientName = 128;

void close_input(io::Reader* in) {
  if (auto* c = dynamic_cast<LiveCapture*>(in)) c->close();
}

// Waits until one of the contexts has ended.
void wait_any(std::initializer_list<const Context*> ctxs) {
  CancelSource wake(Context::background());
  std::vector<Context::Callback> hooks;
  for (const Context* c : ctxs) hooks.push_back(c->on_done([&wake] { wake.cancel(); }));
  wake.context().wait();
}

// Whether a session views a shared output rather than running an encoder
// of its own: a ladder, or a viewer's plain output over a capture it can
// fork. An automatic session's single outputs keep their own runs, which its
// policy starts and stops step by step.
bool views_shared_output(const LiveSession& s) {
  if (!s.output_kind.empty()) return true;
  return s.parent_id.empty() && dynamic_cast<LiveCapture*>(s.input.get()) != nullptr;
}

}  // namespace

// Needs mu_ held. No value lets the caller go on with a new start, also when the request is known
// but its session has left items_. A known request must match in channel, quality, profile and
// kind: "r1" at 720 asked again at 720 gives the same session, at 480 it gives kErrRequestReused.
std::optional<Result<SessionView>> Sessions::reused_locked(
    std::string_view key, std::string_view channel_id, std::string_view quality,
    const std::optional<LiveProfile>& profile, std::string_view kind) {
  auto r = requests_.find(key);
  if (r == requests_.end()) return std::nullopt;
  auto it = items_.find(r->second);
  if (it == items_.end()) return std::nullopt;
  const auto& s = *it->second;
  if (s.view.channel.id == channel_id && s.view.quality == quality && s.profile == profile &&
      s.output_kind == kind)
    return Result<SessionView>(view_locked(s, clock_.now()));
  return Result<SessionView>(fail(kErrRequestReused));
}

// The task holds its own shared_ptr, so the session lives until finish returns. finish runs
// whichever branch was taken, also when there is no runner_.
void Sessions::spawn_locked(const std::shared_ptr<LiveSession>& s) {
  tasks_.spawn([this, s] {
    if (s->automatic)
      run_automatic(s);
    else if (views_shared_output(*s))
      run_shared_viewer(s);
    else if (runner_)
      runner_(*this, s);
    finish(s);
  });
}

// Undoes a start that has its input and perhaps a booking but was not put in items_. No task was
// spawned for it, so no finish will follow to clean up.
void Sessions::drop_unregistered(LiveSession& s) {
  close_input(s.input.get());
  s.cancel.cancel();
  if (opts_.on_end) opts_.on_end(s.id);
}

Result<SessionView> Sessions::start_shared(const Context& ctx, std::string_view channel_id,
                                           std::string_view quality_in, std::string_view request_id,
                                           const SharedStart& o) {
  TRY(validate_live_profile(o.profile));
  // Filled in before the reuse lookup, so an empty quality and "1080" count as the same request.
  std::string quality(quality_in.empty() ? "1080" : quality_in);
  if (quality != "1080" && quality != "720" && quality != "480" && quality != "360" &&
      !(quality == "auto" && o.automatic))
    return fail(kErrQuality);
  // Characters, as the API counts them (see start).
  const int64_t request_len = text_length(request_id);
  if (o.owner.sign_in_id.empty() || request_len < 1 || request_len > kMaxRequestId ||
      text_length(o.client_name) > kMaxClientName)
    return fail(kErrSessionNotFound);
  // The sign-in is part of the key, so two viewers may both use request "r1": "s-alice/r1" and
  // "s-bob/r1" are different starts.
  const std::string key = o.owner.sign_in_id + "/" + std::string(request_id);
  auto mine_locked = [&] {
    int64_t n = 0;
    for (const auto& [id, s] : items_)
      if (s->owner.sign_in_id == o.owner.sign_in_id && s->parent_id.empty()) ++n;
    return n;
  };

  std::shared_ptr<LiveSession> s;
  JoinSource join;
  {
    // The service's lock comes before mu_, here and again when registering. Taking the two in the
    // other order elsewhere could deadlock with this.
    auto service_lock = service_.hold();
    std::lock_guard lock(mu_);
    auto allowed = service_.allows(ctx, o.owner.admin, o.owner.viewer);
    if (!allowed || !*allowed) return fail(kErrAccessOff);
    if (closed_) return fail(playback::kErrSessionStopped);
    // Looked up before the limits and the booking, so a repeated request gets its session back
    // even when no new one would be admitted.
    if (auto seen = reused_locked(key, channel_id, quality, o.profile, o.output_kind))
      return std::move(*seen);
    if (items_.size() >= kMaxRecords) return fail(playback::kErrTooManySessions);
    auto channel = TRY(q_.get_live_channel(ctx, channel_id));
    if (!channel.enabled || !channel.available || channel.copy_protected)
      return fail(kErrAccessOff);
    auto source = TRY(q_.get_live_source(ctx, channel.source_id));
    if (!source.enabled || !join_source_) return fail(kErrAccessOff);
    if (mine_locked() >= kMaxPerSignIn) return fail(playback::kErrTooManySessions);
    if (opts_.admit_storage) TRY(opts_.admit_storage());
    // The booking is made under this id, after the other checks, so a refusal above has nothing to
    // give back.
    auto id = TRY(new_id());
    // An automatic session books nothing itself: its outputs book what
    // their step needs.
    if (!o.automatic) {
      // An output of an automatic session books what its quality, profile and source demand, not
      // by quality alone. Its parent must still be listed and automatic.
      if (!o.parent_id.empty() && opts_.on_admit_demand) {
        auto parent = items_.find(o.parent_id);
        if (parent == items_.end() || !parent->second->automatic) return fail(kErrSessionNotFound);
        const auto& a = *parent->second->automatic;
        TRY(opts_.on_admit_demand(ctx, id, live_demand(quality, o.profile, a.source), a.remote));
      } else if (opts_.on_admit) {
        TRY(opts_.on_admit(ctx, id, quality));
      }
    }

    const Time now = clock_.now();
    s = std::make_shared<LiveSession>(cancel_.context());
    s->id = id;
    s->shared = true;
    s->start_order = ++start_order_;
    s->owner = o.owner;
    s->request_id = std::string(request_id);
    s->source_id = source.id;
    s->address = source.address;
    s->device_id = source.device_id;
    s->path = channel.stream_path;
    s->profile = o.profile;
    s->parent_id = o.parent_id;
    s->output_kind = o.output_kind;
    s->interacted_at = now;
    auto& v = s->view;
    v.id = id;
    v.state = std::string(kStarting);
    v.channel.id = channel.id;
    v.channel.source_id = channel.source_id;
    v.channel.number = channel.number;
    v.channel.name = channel.name;
    v.channel.enabled = v.channel.available = true;  // as checked above
    v.quality = quality;
    v.user_id = o.owner.user_id;
    v.user_name = o.owner.name;
    v.client_name = o.client_name;
    v.started_at = now;
    v.last_seen_at = now;
    v.url = fmt::format("/api/live-tv/sessions/{}/hls/live.m3u8", id);
    if (o.automatic) {
      s->automatic =
          LiveAuto{.adaptive = o.adaptive, .initial_bps = o.initial_bps, .remote = o.remote};
      v.automatic = true;
    }
    // Copied under mu_, because the call below runs without that lock and the member may be
    // replaced meanwhile.
    join = join_source_;
  }

  // No lock here: the recorder may reserve a tuner, which takes the
  // service's lock, and stop viewers.
  auto in = join(s->ctx(), s->source_id, s->view.channel.id);
  if (!in) {
    s->cancel.cancel();
    if (opts_.on_end) opts_.on_end(s->id);
    return fail(in.error());
  }
  s->input = std::move(*in);

  Result<SessionView> refused = fail(playback::kErrSessionStopped);
  {
    // The locks were free during the join, so the earlier checks may no longer hold: the registry
    // may have closed, the same request may have registered, or a limit may have been reached.
    auto service_lock = service_.hold();
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (auto seen = reused_locked(key, s->view.channel.id, quality, o.profile, o.output_kind)) {
        refused = std::move(*seen);  // a start of the same request registered first
      } else if (mine_locked() >= kMaxPerSignIn || items_.size() >= kMaxRecords) {
        refused = fail(playback::kErrTooManySessions);
      } else {
        // Listing the session, recording its request and spawning its task share one hold of mu_,
        // so another start sees either all of it or none.
        items_.emplace(s->id, s);
        requests_[key] = s->id;
        warn_locked(clock_.now(), false);
        spawn_locked(s);
        return view_locked(*s, clock_.now());
      }
    }
  }
  drop_unregistered(*s);
  return refused;
}

// ---- Shared outputs ----

Result<std::shared_ptr<SharedLiveOutput>> Sessions::acquire_output(LiveSession& viewer) {
  auto* capture = dynamic_cast<LiveCapture*>(viewer.input.get());
  if (!capture) return fail(kErrSourceUnknown);
  // Each round returns or waits out one ending producer. The identity is read again every time,
  // since the capture may have moved to a new generation during the wait, which changes the key.
  for (;;) {
    const auto [capture_id, generation] = capture->capture_identity();
    if (capture_id.empty() || generation <= 0) return fail(kErrSourceUnknown);
    const std::string key = live_output_key({.capture_id = capture_id,
                                             .kind = viewer.output_kind,
                                             .quality = viewer.view.quality,
                                             .generation = generation,
                                             .profile = viewer.profile,
                                             .effects = viewer.owner.effects});
    std::shared_ptr<SharedLiveOutput> ending;
    {
      std::lock_guard lock(mu_);
      if (closed_ || viewer.ctx().done()) return fail(playback::kErrSessionStopped);
      auto it = outputs_.find(key);
      if (it == outputs_.end()) {
        // Lookup, fork and insertion share one hold of mu_, so two viewers with the same key
        // cannot both make a producer.
        auto id = TRY(new_id());
        auto p = std::make_shared<LiveSession>(cancel_.context());
        // The recorder's fork takes only its capture's own lock.
        auto forked = capture->fork_capture(p->ctx());
        if (!forked) {
          p->cancel.cancel();
          return fail(forked.error());
        }
        p->id = id;
        p->producer = true;
        p->shared = true;
        p->source_id = viewer.source_id;
        p->profile = viewer.profile;
        p->owner.effects = viewer.owner.effects;
        p->output_kind = viewer.output_kind;
        // Ties the fork to the generation in the key: once the capture moves to another one, reads
        // fail instead of carrying on under the old key.
        p->input = std::make_unique<GenerationInput>(std::move(*forked), capture_id, generation);
        p->view.id = id;
        p->view.channel = viewer.view.channel;
        p->view.quality = viewer.view.quality;
        p->view.state = std::string(kStarting);
        p->view.started_at = clock_.now();
        auto out = std::make_shared<SharedLiveOutput>(SharedLiveOutput{.producer = p, .refs = 1});
        outputs_.emplace(key, out);
        viewer.output = out;
        tasks_.spawn([this, p] {
          if (runner_) runner_(*this, p);
          finish(p);
        });
        return out;
      }
      // A cancelled producer can stay in outputs_ until it has ended, so finding the entry is not
      // enough to join it.
      if (!it->second->producer->ctx().done()) {
        ++it->second->refs;
        viewer.output = it->second;
        return it->second;
      }
      ending = it->second;  // never reused: wait for its end, then make a new one
    }
    wait_any({&ending->producer->done.context(), &viewer.ctx()});
    if (!ending->producer->done.context().done())
      return fail(viewer.ctx().err().value_or(Error(kCanceled)));
    std::lock_guard lock(mu_);
    // Compared by pointer: the last viewer or another waiter may have erased the entry already,
    // and a newer output may now sit under the same key.
    if (auto it = outputs_.find(key); it != outputs_.end() && it->second == ending)
      outputs_.erase(it);
  }
}

// Dropping the last reference and cancelling the producer are one step under mu_, so
// acquire_output cannot join an output whose count has reached zero. The last viewer then waits,
// unlocked, until the producer has ended; the others return at once.
void Sessions::release_output(const std::shared_ptr<SharedLiveOutput>& out) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --out->refs == 0;
    if (last) out->producer->cancel.cancel();
  }
  if (!last) return;
  out->producer->done.context().wait();
  std::lock_guard lock(mu_);
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it)
    if (it->second == out) {
      outputs_.erase(it);
      break;
    }
}

void Sessions::run_shared_viewer(const std::shared_ptr<LiveSession>& s) {
  if (!start_allowed(*s)) return;
  auto acquired = acquire_output(*s);
  if (!acquired) {
    fail_session(*s, "source_unsupported");
    return;
  }
  const std::shared_ptr<SharedLiveOutput> out = *acquired;
  const std::shared_ptr<LiveSession>& p = out->producer;
  // Passes the producer's reason on: "signal_lost" there becomes "signal_lost" here, and an empty
  // reason becomes "server_stopped". It is copied under mu_, and fail_session is called after the
  // lock is released.
  auto producer_failed = [&] {
    std::string reason;
    {
      std::lock_guard lock(mu_);
      reason = p->view.reason;
    }
    if (reason.empty()) reason = "server_stopped";
    fail_session(*s, reason);
  };
  wait_any({&p->ready.context(), &p->done.context(), &s->ctx()});
  if (p->done.context().done()) {
    producer_failed();
  } else if (!s->ctx().done()) {
    bool raised = false;
    {
      std::lock_guard lock(mu_);
      // Checked again under mu_: viewer or producer may have been cancelled since the wait, and a
      // session that has left the starting state must not be put back to playing.
      if (!s->ctx().done() && !p->ctx().done() && s->view.state == kStarting) {
        s->view.state = std::string(kPlaying);
        s->view.ready_at = clock_.now();
        raised = true;
      }
    }
    if (raised) s->ready.cancel();
    wait_any({&p->done.context(), &s->ctx()});
    if (p->done.context().done()) producer_failed();
  }
  // Both branches above, and a viewer that ended early, arrive here, so a reference that was
  // acquired is given back exactly once.
  release_output(out);
}

void Sessions::wait_released(LiveSession& s) {
  {
    std::lock_guard lock(mu_);
    if (s.service_stop) return;
  }
  if (auto* c = dynamic_cast<LiveCapture*>(s.input.get())) c->wait_released();
}

}  // namespace vc::livetv
