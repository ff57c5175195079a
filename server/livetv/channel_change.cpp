// Channel change: one start request that names the session being left.
// When a tuner and a conversion are free the old session plays on until
// the player has read a segment of the new one (so the picture never goes
// black during the tune), else it ends before the new one starts. Changes
// of one sign-in run one at a time, in the order they arrived.
#include <chrono>

#include "livetv/errors.h"
#include "livetv/sessions.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "tuner/errors.h"
#include "upload/limiter.h"

namespace vc::livetv {

namespace {

constexpr std::string_view kReplaced = "replaced";
constexpr auto kOverlapDeadline = std::chrono::seconds(30);
constexpr int64_t kMaxRequestId = 64;

}  // namespace

bool crowded(const Error& err) {
  return failed_with(err, tuner::kStreamTunersBusy) ||
         failed_with(err, playback::kErrTooManySessions) ||
         failed_with(err, playback::kErrStorageUnavailable) ||
         failed_with(err, upload::kNoCapacity);
}

bool Sessions::playing_locked(const LiveSession& s) const {
  return !s.ended() && s.view.state == kPlaying && !s.ctx().done();
}

Result<std::function<void()>> Sessions::change_turn(const Context& ctx,
                                                    const std::string& sign_in_id) {
  // The context's end wakes the wait below (made before the lock: a
  // context already ended runs it at once).
  auto woken = ctx.on_done([this] {
    std::lock_guard l(mu_);
    turn_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const uint64_t mine = next_turn_++;
  turns_[sign_in_id].push_back(mine);
  auto leave = [this, sign_in_id, mine] {
    auto it = turns_.find(sign_in_id);
    if (it == turns_.end()) return;
    it->second.remove(mine);
    if (it->second.empty()) turns_.erase(it);
    turn_cv_.notify_all();
  };
  turn_cv_.wait(lock, [&] { return turns_[sign_in_id].front() == mine || ctx.done(); });
  if (turns_[sign_in_id].front() != mine) {
    leave();
    return fail(ctx.err().value_or(Error(kCanceled)));
  }
  return std::function<void()>([this, leave] {
    std::lock_guard l(mu_);
    leave();
  });
}

Sessions::Change Sessions::changing(std::string_view replaced_id, const Owner& owner) {
  std::lock_guard lock(mu_);
  Change out;
  auto it = items_.find(replaced_id);
  if (it == items_.end()) return out;
  std::shared_ptr<LiveSession> named = it->second;
  auto foreign = [&](const LiveSession& s) {
    return s.owner.sign_in_id != owner.sign_in_id || s.owner.user_id != owner.user_id ||
           !s.parent_id.empty();
  };
  if (foreign(*named)) return out;
  // A press that came before its player heard of the change before it
  // names the session that change left: it replaces the one that change
  // started, still tuning or playing, so its claim on a tuner and a
  // conversion goes to this start rather than competing with it.
  for (size_t hops = 0; named->ended() && !named->replaced_by.empty() && hops < items_.size();
       ++hops) {
    auto next = items_.find(named->replaced_by);
    if (next == items_.end() || foreign(*next->second)) break;
    named = next->second;
  }
  if (named->ended()) return out;
  // Still in a change whose new picture the player has not read: the
  // viewer still watches the session it replaces.
  std::shared_ptr<LiveSession> watched = named;
  if (named->replacing && playing_locked(*named->replacing) && !named->change_read)
    watched = named->replacing;
  const LiveSession* before = named->replacing.get();
  for (const auto& [id, s] : items_) {
    if (s == watched || s->ended() || s->owner.sign_in_id != owner.sign_in_id) continue;
    const bool related = s == named || s.get() == before ||
                         (s->replacing && (s->replacing == named ||
                                           (before != nullptr && s->replacing.get() == before)));
    if (related) out.end.push_back(s);
  }
  if (playing_locked(*watched))
    out.overlap = watched;
  else
    out.end.push_back(watched);
  out.left = out.end;
  if (out.overlap) out.left.push_back(out.overlap);
  return out;
}

void Sessions::took_place(const std::vector<std::shared_ptr<LiveSession>>& left,
                          const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& s : left)
    if (s->id != id) s->replaced_by = id;
}

bool Sessions::overlap_free(const std::shared_ptr<LiveSession>& s) {
  {
    std::lock_guard lock(mu_);
    if (!playing_locked(*s)) return false;
  }
  return !opts_.live_slot_free || opts_.live_slot_free();
}

SessionView Sessions::overlap(const std::shared_ptr<LiveSession>& old, SessionView view) {
  std::lock_guard lock(mu_);
  auto it = items_.find(view.id);
  if (it == items_.end() || it->second == old || closed_) return view;
  std::shared_ptr<LiveSession> next = it->second;
  next->replacing = old;
  next->read = std::make_shared<CancelSource>(Context::background());
  const Time deadline = next->view.started_at.add(kOverlapDeadline);
  tasks_.spawn([this, next, old, deadline] { await_change(next, old, deadline); });
  return view_locked(*next, clock_.now());
}

void Sessions::await_change(std::shared_ptr<LiveSession> next, std::shared_ptr<LiveSession> old,
                            Time deadline) {
  std::shared_ptr<CancelSource> read;
  {
    std::lock_guard lock(mu_);
    read = next->read;
  }
  if (!read) return;
  CancelSource wake(Context::background());
  auto on_old = old->done.context().on_done([&wake] { wake.cancel(); });
  auto on_next = next->done.context().on_done([&wake] { wake.cancel(); });
  auto on_read = read->context().on_done([&wake] { wake.cancel(); });
  // The deadline is on the registry's clock; the wait looks at it again
  // each second.
  while (!wake.context().done()) {
    const Time now = clock_.now();
    if (now >= deadline) break;
    wake.context().wait_for(std::min<Duration>(deadline.since(now), std::chrono::seconds(1)));
  }
  if (old->done.context().done() || next->done.context().done()) return;
  if (!read->context().done()) {
    std::lock_guard lock(mu_);
    if (!playing_locked(*next)) return;
  }
  stop_session(*old, kReplaced);
}

void Sessions::end_replaced(std::vector<std::shared_ptr<LiveSession>> list) {
  for (auto& s : list) stop_session(*s, kReplaced);
  // The tuner is back in the pool before the new start asks for one.
  for (auto& s : list) {
    s->done.context().wait();
    wait_released(*s);
  }
}

Result<SessionView> Sessions::start_replacing(const Context& ctx, std::string_view replaced_id,
                                              std::string_view request_id, const StartStep& start,
                                              const Owner& owner) {
  // Counted in characters, as the start's own bound is: a request id the
  // start takes is never skipped here.
  if (replaced_id.empty() || owner.sign_in_id.empty() || request_id.empty() ||
      text_length(request_id) > kMaxRequestId)
    return start();
  auto release = TRY(change_turn(ctx, owner.sign_in_id));
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } released{release};
  bool retry = false;
  {
    std::lock_guard lock(mu_);
    retry = requests_.contains(owner.sign_in_id + "/" + std::string(request_id));
  }
  // A retry of a start that already happened: the same session, nothing ended.
  if (retry) return start();
  Change c = changing(replaced_id, owner);
  end_replaced(std::move(c.end));
  auto started = [&](Result<SessionView> view) {
    if (view) took_place(c.left, view->id);
    return view;
  };
  if (!c.overlap) return started(start());
  if (!overlap_free(c.overlap)) {
    end_replaced({c.overlap});
    return started(start());
  }
  auto view = start();
  if (!view) {
    if (!crowded(view.error())) return view;
    end_replaced({c.overlap});
    return started(start());
  }
  took_place(c.left, view->id);
  return overlap(c.overlap, std::move(*view));
}

}  // namespace vc::livetv
