/*
 * Keeps a table of plays under one mutex and lets a play's slow attempt run once. remember() adds
 * or updates entries, cancel() clears their eligibility, and run() carries out the attempt or
 * waits for the caller already doing so. The mutex is released during the attempt, so the play's
 * state is read again before an outcome is given out.
 */
#include "api/playback/automatic_subtitles.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"

namespace vc::api {

bool AutomaticSubtitlePlays::same(const Play& p, int64_t file_id, const auth::User& user) const {
  return p.user.id == user.id && p.user.sign_in_id == user.sign_in_id && p.file_id == file_id;
}

void AutomaticSubtitlePlays::remember(const Context& ctx,
                                      const playstart::AutomaticSubtitleWish& wish) {
  auto user = current_user(ctx);
  if (!user || user->sign_in_id.empty() || user->id != wish.user_id) return;
  std::lock_guard lock(mu_);
  auto it = plays_.find(wish.play_id);
  if (it != plays_.end()) {
    Play& p = *it->second;
    if (!same(p, wish.file_id, *user)) return;
    p.eligible = wish.wanted;
    // A begun attempt has already copied its request, so a later one is not stored.
    if (!p.begun) p.request = wish.asked;
    return;
  }
  if (!wish.wanted) return;
  const Time now = clock_.now();
  // Expired plays go, except one whose attempt is still running. At exactly 12 hours a play counts
  // as expired.
  for (auto i = plays_.begin(); i != plays_.end();) {
    const Play& p = *i->second;
    if (!live(p, now) && (!p.begun || p.done))
      i = plays_.erase(i);
    else
      ++i;
  }
  // With the table full the new play is dropped, and run() later answers it with 409.
  if (plays_.size() >= kMaxPlays) return;
  auto p = std::make_shared<Play>();
  p->user = *user;
  p->file_id = wish.file_id;
  p->at = now;
  p->request = wish.asked;
  p->eligible = true;
  plays_[wish.play_id] = std::move(p);
}

Status AutomaticSubtitlePlays::cancel(int64_t file_id, const std::string& play_id,
                                      const auth::User& user) {
  std::lock_guard lock(mu_);
  auto it = plays_.find(play_id);
  if (it == plays_.end() || !same(*it->second, file_id, user) || !live(*it->second, clock_.now()))
    return fail(problem(409, "this play cannot cancel an automatic subtitle"));
  // The entry stays, so a later start can make it eligible again without a second attempt.
  it->second->eligible = false;
  return ok();
}

bool AutomaticSubtitlePlays::still_eligible(int64_t file_id, const std::string& play_id,
                                            const auth::User& user) const {
  std::lock_guard lock(mu_);
  auto it = plays_.find(play_id);
  return it != plays_.end() && it->second->eligible && same(*it->second, file_id, user);
}

Result<AutomaticSubtitleResult> AutomaticSubtitlePlays::run(const Context& ctx, int64_t file_id,
                                                            const std::string& play_id,
                                                            const auth::User& user,
                                                            const Attempt& attempt) {
  std::shared_ptr<Play> play;
  std::unique_lock lock(mu_);
  auto it = plays_.find(play_id);
  if (it == plays_.end() || !it->second->eligible || !same(*it->second, file_id, user) ||
      !live(*it->second, clock_.now()))
    return fail(problem(409, "this play cannot request an automatic subtitle"));
  play = it->second;
  if (play->begun) {
    // The callback takes mu_ so that its wake-up cannot fall between the waiter's check and its
    // sleep.
    auto wake = ctx.on_done([this] {
      std::lock_guard l(mu_);
      ended_.notify_all();
    });
    ended_.wait(lock, [&] { return play->done || ctx.done(); });
    if (!play->done) return fail(ctx.err().value_or(Error(kCanceled)));
  } else {
    if (running_ >= kMaxRunning) return fail(unavailable("automatic subtitle downloads are busy"));
    // Set after the busy check, so a play turned away there can ask again.
    play->begun = true;
    ++running_;
    const playback::Request request = play->request;
    lock.unlock();
    AutomaticSubtitleResult outcome;
    {
      // The client going away does not stop an attempt that may already be
      // spending the allowance.
      CancelSource limit(ctx.detach(), kAttemptLimit);
      outcome = attempt(limit.context(), request);
    }
    lock.lock();
    play->result = std::move(outcome);
    play->done = true;
    --running_;
    ended_.notify_all();
  }
  // A cancel or a sweep may have come while mu_ was free. The pointer is compared too, as the id
  // may now name a newer entry.
  auto now = plays_.find(play_id);
  if (now == plays_.end() || now->second != play || !play->eligible)
    return AutomaticSubtitleResult{};
  return play->result;
}

}  // namespace vc::api
