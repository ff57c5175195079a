// The conversion limit, the download limit and the counts every admission
// decision is taken on; live TV's reservations count like sessions.
#include <fmt/format.h>

#include "playback/sessions/manager.h"

namespace vc::playback {

// The caller holds mu_. A yielding session counts as stopped at once, even while its run is still
// winding down, so the play it makes room for need not wait. starting covers the time between
// reserve_run and the run being active.
bool Manager::running_locked(const Session& s) const {
  if (s.yielding.load()) return false;
  return s.starting.load() || s.run_active.load();
}

// skip is the session being decided on, which must not count against itself; nullptr counts them
// all.
int64_t Manager::active_locked(const Session* skip) const {
  int64_t n = live_reservations_;
  for (const auto& [id, s] : sessions_)
    if (s.get() != skip && running_locked(*s)) ++n;
  return n;
}

int64_t Manager::claimed_locked(const Session* skip) const {
  int64_t n = live_conversions_;
  for (const auto& [id, s] : sessions_) {
    if (s.get() == skip) continue;
    // A reserved session counts whatever it does right now.
    if (s->reserved_ || (converts(s->mode) && !s->yielding.load() && running_locked(*s))) ++n;
  }
  return n;
}

int64_t Manager::downloads_active_locked(const Session* skip) const {
  int64_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (s.get() != skip && s->download && running_locked(*s)) ++n;
  return n;
}

// Running downloads are added back because they can give way: with a limit of 3, one play and one
// converting download leave 3 - 2 + 1 = 2, which is enough.
bool Manager::ladder_fits() const {
  std::lock_guard lock(mu_);
  int64_t free = limit() - claimed_locked(nullptr);
  for (const auto& [id, s] : sessions_)
    if (s->download && !s->yielding.load() && running_locked(*s)) ++free;
  return free >= 2;
}

int64_t Manager::running() const {
  std::lock_guard lock(mu_);
  return active_locked(nullptr);
}

int64_t Manager::claimed() const {
  std::lock_guard lock(mu_);
  return claimed_locked(nullptr);
}

int64_t Manager::downloads_running() const {
  std::lock_guard lock(mu_);
  return downloads_active_locked(nullptr);
}

// Needs mu_ held. The result true means a download has been marked, so call it last, when nothing
// else can refuse the play.
bool Manager::yield_locked() {
  SessionPtr newest;
  for (const auto& [id, s] : sessions_) {
    if (!s->download || s->yielding.load() || !running_locked(*s)) continue;
    // A download that holds no conversion would free none by stopping.
    if (!s->reserved_ && !converts(s->mode)) continue;
    if (!newest || s->started > newest->started) newest = s;
  }
  if (!newest) return false;
  newest->yielding.store(true);
  log_.info("download session gives way to a play",
            {{"session", newest->id}, {"file", newest->file_id}});
  // Suspending the download's runs and pieces takes its VOD state's lock,
  // which comes before mu_: a task of its own does it, holding the session
  // the state reads.
  if (newest->vod_) spawn([newest] { newest->vod_->suspend(); });
  return true;
}

// Checking and setting starting happen under one lock, so two callers cannot both take the last
// place. A play at the conversion limit may push a download aside; a download never does.
bool Manager::reserve_run(Session& s) {
  std::lock_guard lock(mu_);
  if (active_locked(&s) >= slots()) return false;
  bool counts = s.reserved_ || converts(s.mode);
  if (s.download) {
    if (counts && claimed_locked(&s) >= limit()) return false;
    if (downloads_active_locked(&s) >= downloads_) return false;
    // Cleared only after both checks, so a refused download keeps its mark.
    s.yielding.store(false);
  } else if (counts && claimed_locked(&s) >= limit() && !yield_locked()) {
    return false;
  }
  s.starting.store(true);
  return true;
}

Error Manager::too_many() const {
  return Error(kErrTooManySessions)
      .with_message(fmt::format("{} ({})", kErrTooManySessions.message, limit()));
}

Error Manager::too_many_processes() const {
  return Error(kErrTooManySessions)
      .with_message(fmt::format("{} ({} processes)", kErrTooManySessions.message, slots()));
}

void Manager::set_limit(int64_t n) {
  if (n < 1) n = 1;
  // exchange returns the old value; an unchanged limit ends here without a log line.
  if (limit_.exchange(n) == n) return;
  processes_.set_max(slot_count(n));
  {
    std::lock_guard lock(mu_);
    // The download limit only ever falls here: 3 becomes 2 under a limit of 2 and stays 2 when the
    // limit rises to 6.
    downloads_ = std::min(downloads_, n);
  }
  log_.info("conversion limit", {{"conversions", n}, {"processes", slot_count(n)}});
}

// Takes nothing, so the answer may be out of date by the time a reservation is made.
bool Manager::live_slot_free() {
  if (!admit_storage()) return false;
  {
    std::lock_guard lock(mu_);
    if (root_.context().done() || claimed_locked(nullptr) >= limit()) return false;
  }
  return processes_.free();
}

Result<std::unique_ptr<LiveReservation>> Manager::reserve_live(const Context& ctx) {
  TRY(admit_storage());
  {
    std::lock_guard lock(mu_);
    if (root_.context().done()) return fail(kErrSessionStopped);
    // Counted before the wait for a slot, so other decisions see this start already; a failed wait
    // takes it back. The wait itself runs without mu_, or it would hold up every other admission.
    ++live_reservations_;
  }
  auto slot = processes_.acquire(ctx);
  if (!slot) {
    std::lock_guard lock(mu_);
    --live_reservations_;
    return fail(std::move(slot).error());
  }
  return std::unique_ptr<LiveReservation>(new LiveReservation(*this, std::move(*slot)));
}

// May be called again without claiming twice. A refusal leaves the reservation and its process
// slot in place.
Status LiveReservation::converts() {
  std::lock_guard lock(m_.mu_);
  if (released_) return fail(kErrSessionStopped);
  if (converts_) return ok();
  if (m_.claimed_locked(nullptr) >= m_.limit() && !m_.yield_locked()) return fail(m_.too_many());
  converts_ = true;
  ++m_.live_conversions_;
  return ok();
}

void LiveReservation::release() {
  // A second release must not lower the counts again. converts_ is read under mu_, so a claim made
  // just before is given back too.
  std::call_once(once_, [this] {
    slot_();
    std::lock_guard lock(m_.mu_);
    released_ = true;
    --m_.live_reservations_;
    if (converts_) --m_.live_conversions_;
  });
}

}  // namespace vc::playback
