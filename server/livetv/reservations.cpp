// The tuners live viewers share with recordings: reservations, the taking
// of a viewer's tuner by a recording, and the warnings that tell viewers
// ahead of time. Recordings always win over viewers; viewers never
// displace anyone; recordings never displace recordings.
#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "db/queries.h"
#include "livetv/errors.h"
#include "livetv/sessions.h"
#include "tuner/errors.h"

namespace vc::livetv {

namespace {

// Whether x started after y (absent y: yes); the later start order breaks
// a tie.
bool newer_than(const LiveSession& x, const LiveSession* y) {
  if (!y) return true;
  if (x.view.started_at != y->view.started_at) return y->view.started_at < x.view.started_at;
  return y->start_order < x.start_order;
}

// Undoes the four fields that mark_locked sets; a field added there must be reset here too, or an
// outdated warning would linger.
void clear_takeover(SessionView& v) {
  v.takeover_at.reset();
  v.takeover_title.clear();
  v.takeover_recording_id.clear();
  v.takeover_can_cancel = false;
}

}  // namespace

// Each key in recorders_ stands for one tuner from the moment it is reserved, whether or not its
// stream is open yet. The callers hold the service lock, under which the map is changed.
int64_t Sessions::recorders_on(std::string_view source_id) const {
  int64_t n = 0;
  for (const auto& [key, source] : recorders_)
    if (source == source_id) ++n;
  return n;
}

// Finds the recording whose tuner a shared session watches: same channel, same source, and a
// takeover callback still registered. An empty result means that the session is not shared or that
// its recording may not be taken over.
std::string Sessions::group_key_locked(const LiveSession& s) const {
  if (!s.shared) return "";
  for (const auto& [key, channel] : recorder_channels_) {
    if (channel != s.view.channel.id) continue;
    auto r = recorders_.find(key);
    if (r != recorders_.end() && r->second == s.source_id && recorder_takeovers_.contains(key))
      return key;
  }
  return "";
}

// A key need not be in all four containers: the takeover and channel entries exist only after
// borrowed_recording, and the taken mark only after a takeover.
void Sessions::forget_key(std::string_view key) {
  if (auto it = recorders_.find(key); it != recorders_.end()) recorders_.erase(it);
  if (auto it = recorder_takeovers_.find(key); it != recorder_takeovers_.end())
    recorder_takeovers_.erase(it);
  if (auto it = recorder_channels_.find(key); it != recorder_channels_.end())
    recorder_channels_.erase(it);
  if (auto it = recorder_taken_.find(key); it != recorder_taken_.end()) recorder_taken_.erase(it);
}

// claim separates a real taking from a mere warning. A claimed session is passed over when later
// recordings look for a tuner. Without a user id on the warning, only an admin is shown as able to
// cancel.
void Sessions::mark_locked(LiveSession& s, const RecordingWarning& w, bool claim) {
  if (claim) s.recording_claimed = true;
  auto& v = s.view;
  v.takeover_at = w.at;
  v.takeover_title = w.title;
  v.takeover_recording_id = w.id;
  v.takeover_can_cancel = s.owner.admin || (w.user_id && *w.user_id == s.owner.user_id);
}

namespace {

// A release that runs once, whoever calls it how often.
Sessions::Release once(std::function<void()> fn) {
  // Shared between copies of the release, so calling two copies still runs fn once. exchange
  // decides the winner when two threads call together.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

Result<Sessions::Release> Sessions::reserve_viewer_source(const Context& ctx, std::string_view key,
                                                          std::string_view source_id) {
  // Held from the count to the insertion, so two callers cannot both take the last tuner. With two
  // tuners, one recording and one unshared viewer give users = 2, and the request is refused.
  auto service_lock = service_.hold();
  auto source = q_.get_live_source(ctx, source_id);
  if (!source || !source->enabled) return fail(kErrAccessOff);
  int64_t users = recorders_on(source_id);
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_)
      if (s->source_id == source_id && !s->ended() && !s->shared) ++users;
  }
  if (users >= source->tuner_count) return fail(tuner::kStreamTunersBusy);
  recorders_[std::string(key)] = std::string(source_id);
  return once([this, k = std::string(key)] {
    auto l = service_.hold();
    forget_key(k);
  });
}

// Works in two phases. Under the locks it counts, picks a victim and records the reservation; with
// the locks released it makes the victim let go, since that can take time and needs the locks
// itself.
Result<Sessions::Release> Sessions::reserve_recording(
    const Context& ctx, std::string_view key, std::string_view source_id,
    const std::optional<RecordingWarning>& warning) {
  std::shared_ptr<LiveSession> victim;
  std::string group;
  std::function<void()> takeover;
  bool full = false;
  {
    auto service_lock = service_.hold();
    auto source = q_.get_live_source(ctx, source_id);
    if (!source || !source->enabled) return fail(kErrAccessOff);
    int64_t n = recorders_on(source_id);
    {
      std::lock_guard lock(mu_);
      auto warned = [&](const LiveSession& s) {
        return warning && !warning->id.empty() && s.view.takeover_recording_id == warning->id;
      };
      for (const auto& [id, s] : items_) {
        // An output with a parent is skipped, so that an automatic session is neither counted
        // twice nor picked through one of its outputs.
        if (s->source_id != source_id || s->ended() || !s->parent_id.empty()) continue;
        // A shared session adds nothing to the count, because the recording it watches is already
        // in recorders_on. It can be a victim only if that recording may be taken over.
        if (!s->shared)
          ++n;
        else if (group_key_locked(*s).empty())
          continue;
        if (s->recording_claimed) continue;
        // A session already warned of this very recording goes before others, however old it is;
        // among equals the newest start loses. The viewer who was told is thus the one who is
        // stopped.
        if (victim && warned(*s) != warned(*victim)) {
          if (warned(*s)) victim = s;
          continue;
        }
        if (newer_than(*s, victim.get())) victim = s;
      }
      full = n >= source->tuner_count;
      if (full && victim) {
        RecordingWarning none;
        const RecordingWarning& w = warning ? *warning : none;
        auto mark = [&](LiveSession& s) {
          if (warning)
            mark_locked(s, w, true);
          else
            s.recording_claimed = true;
        };
        // Viewers sharing a channel depend on one tuner and lose it together, so all of them are
        // marked.
        if (victim->shared) {
          group = group_key_locked(*victim);
          for (const auto& [id, s] : items_)
            if (s->shared && !s->ended() && s->source_id == victim->source_id &&
                s->view.channel.id == victim->view.channel.id)
              mark(*s);
        } else {
          mark(*victim);
        }
      }
    }
    if (full && !victim) return fail(tuner::kStreamTunersBusy);
    if (full && !group.empty()) {
      // Only copied here and called after the locks are released. The entry in recorder_taken_
      // makes a later protect_recording fail for this key.
      if (auto t = recorder_takeovers_.find(group); t != recorder_takeovers_.end())
        takeover = t->second;
      recorder_taken_.insert(group);
    }
    // The reservation counts from here, before the viewer has let go.
    recorders_[std::string(key)] = std::string(source_id);
  }
  Release release = once([this, k = std::string(key)] {
    auto l = service_.hold();
    forget_key(k);
  });
  if (!full) return release;
  if (!group.empty()) {
    if (takeover) takeover();
    return release;
  }
  stop_session(*victim, "recording");
  {
    // Wakes on whichever comes first: the caller's context ending or the victim finishing.
    CancelSource waiter(ctx);
    auto on_done = victim->done.context().on_done([&waiter] { waiter.cancel(); });
    waiter.context().wait();
  }
  // Asks the victim and not ctx, so a viewer who finished just as the caller gave up still leaves
  // a valid reservation. Otherwise the reservation is returned, though the viewer has been told to
  // stop all the same.
  if (!victim->done.context().done()) {
    release();
    return fail(ctx.err().value_or(Error(kCanceled)));
  }
  return release;
}

void Sessions::borrowed_recording(std::string_view key, std::string_view channel_id,
                                  std::function<void()> takeover) {
  auto service_lock = service_.hold();
  recorder_takeovers_[std::string(key)] = std::move(takeover);
  recorder_channels_[std::string(key)] = std::string(channel_id);
}

// Settles the race with reserve_recording under the service lock: either the tuner was already
// taken and this returns false, or the callback goes and the recording can no longer be chosen.
bool Sessions::protect_recording(std::string_view key) {
  auto service_lock = service_.hold();
  if (recorder_taken_.contains(key)) return false;
  if (auto it = recorder_takeovers_.find(key); it != recorder_takeovers_.end())
    recorder_takeovers_.erase(it);
  if (auto it = recorder_channels_.find(key); it != recorder_channels_.end())
    recorder_channels_.erase(it);
  return true;
}

void Sessions::stop_shared_channel(std::string_view channel_id, std::string_view reason) {
  std::vector<std::shared_ptr<LiveSession>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_)
      if (s->shared && !s->ended() && s->view.channel.id == channel_id) list.push_back(s);
  }
  // Called after the lock is released; the shared pointers in list keep the sessions alive until
  // then.
  stop_all(std::move(list), reason);
}

void Sessions::recording_warnings(std::vector<RecordingWarning> warnings) {
  auto service_lock = service_.hold();
  std::lock_guard lock(mu_);
  warnings_ = std::move(warnings);
  // Forced, so that an empty list still clears the warnings viewers were shown before.
  warn_locked(clock_.now(), true);
}

void Sessions::rewarn() {
  {
    std::lock_guard lock(mu_);
    if (warnings_.empty()) return;
  }
  // mu_ was released above because the order elsewhere is service lock first, then mu_. Taking
  // them the other way round could deadlock.
  auto service_lock = service_.hold();
  std::lock_guard lock(mu_);
  warn_locked(clock_.now(), false);
}

void Sessions::set_recording_input(Sharing sharing, OpenRecording open) {
  std::lock_guard lock(mu_);
  sharing_ = std::move(sharing);
  open_recording_ = std::move(open);
}

Result<io::Reader*> Sessions::open_recording(LiveSession& s) {
  OpenRecording open;
  {
    std::lock_guard lock(mu_);
    open = open_recording_;
  }
  if (!open) return fail(tuner::kStreamTunerUnavailable);
  // Opened with no lock held: the recorder takes its own locks.
  s.input = TRY(open(s.ctx(), s.view.channel.id));
  // The session keeps ownership; the pointer is good only while s.input holds this reader.
  return s.input.get();
}

void Sessions::set_shared_source_input(JoinSource join) {
  std::lock_guard lock(mu_);
  join_source_ = std::move(join);
}

// Works the warnings out afresh each time and needs both locks. Those whose time has come are
// dropped, and the marks are cleared before any are set.
void Sessions::warn_locked(Time now, bool force) {
  if (!force && warnings_.empty()) return;
  std::erase_if(warnings_, [&](const RecordingWarning& w) { return !(now < w.at); });
  // A stopping session keeps its marks, so its view still says which recording took the tuner.
  for (auto& [id, s] : items_)
    if (!s->ended() && s->view.state != kStopping) clear_takeover(s->view);
  std::set<std::string> taken;
  std::map<std::string, int64_t, std::less<>> counted;
  std::set<std::pair<std::string, std::string>> handled;
  for (const auto& w : warnings_) {
    // Warnings for the same channel on the same source count once, and a channel that sharing_
    // accepts needs no further tuner.
    if (handled.contains({w.source_id, w.channel_id}) || (sharing_ && sharing_(w.channel_id)))
      continue;
    handled.insert({w.source_id, w.channel_id});
    auto source = q_.get_live_source(Context::background(), w.source_id);
    // An unknown source counts as having no tuners, so a candidate found on it is warned.
    const int64_t capacity = source ? source->tuner_count : 0;
    // Earlier warnings on this source each use up a tuner. With two tuners, no recording and one
    // viewer, the first warning gives d = 0 + 0 + 1 = 1 and disturbs nobody; the second gives 1 +
    // 0 + 1 = 2, and the viewer is warned.
    int64_t d = counted[w.source_id]++;
    d += recorders_on(w.source_id);
    LiveSession* candidate = nullptr;
    std::string candidate_key;
    for (const auto& [id, s] : items_) {
      if (!s->parent_id.empty() || s->source_id != w.source_id || s->ended()) continue;
      // Sharing viewers have their recording's key in common and so form one candidate; an
      // unshared viewer stands under its own id.
      std::string key = s->shared ? group_key_locked(*s) : s->id;
      if (key.empty()) continue;
      if (!s->shared) ++d;
      if (taken.contains(key) || s->recording_claimed) continue;
      if (newer_than(*s, candidate)) {
        candidate = s.get();
        candidate_key = std::move(key);
      }
    }
    if (d < capacity || !candidate) continue;
    taken.insert(candidate_key);
    for (const auto& [id, s] : items_) {
      if (s->ended()) continue;
      const std::string key = s->shared ? group_key_locked(*s) : s->id;
      if (key == candidate_key) mark_locked(*s, w, false);
    }
  }
}

}  // namespace vc::livetv
