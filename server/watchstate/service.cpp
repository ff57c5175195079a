/*
 * Stores progress reports, watched and unwatched marks and guards, for single items and for whole
 * seasons or shows, and hides or unhides items on Continue watching. Apart from hide and unhide,
 * the writes go through change, which opens a transaction, takes a revision and passes both to a
 * callback. Whether an item was watched before is settled before its new state is written, since
 * only a fresh finish is queued for Plex. An item's guard is then claimed by its queued send or by
 * a separate claim. Events and watchlist removal follow once change has returned without error, so
 * a failed change is not announced.
 */
#include "watchstate/service.h"

#include <vector>

#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"

namespace vc::watchstate {
namespace {

// A queued send waits this long, so a mark taken back at once never leaves.
constexpr Duration kSendDelay = std::chrono::seconds(120);

// The item's state, or none when it has no row.
Result<std::optional<db::WatchState>> state_of(const Context& ctx, const db::Queries& q,
                                               int64_t user_id, std::string_view type, int64_t id) {
  auto s = q.get_watch_state(ctx, user_id, type, id);
  if (s) return std::optional<db::WatchState>(std::move(*s));
  // Only a missing row turns into an empty optional. Other read errors are passed on, so a failed
  // read is not mistaken for an unwatched item.
  if (s.error().is(db::kNoRows)) return std::optional<db::WatchState>();
  return fail(std::move(s.error()));
}

// An item without a row counts as not watched, the same as one with unfinished progress.
Result<bool> was_watched(const Context& ctx, const db::Queries& q, int64_t user_id,
                         std::string_view type, int64_t id) {
  auto s = TRY(state_of(ctx, q, user_id, type, id));
  return s && s->completed == 1;
}

// Stops at the first failing claim and relies on the caller's transaction to undo the earlier
// ones. An empty list does nothing, which happens in report when the queued sends claimed every
// item.
Status claim_all(const Context& ctx, const db::Queries& q, int64_t revision, int64_t user_id,
                 std::string_view type, std::span<const int64_t> ids) {
  for (int64_t id : ids) TRY(q.claim_watch_guard(ctx, user_id, type, id, revision));
  return ok();
}

}  // namespace

// The bus and the clock are borrowed, not owned, so whoever passes them must keep them alive as
// long as the service.
Service::Service(Statements q, ServiceOptions options)
    : q_(q),
      bus_(options.bus),
      clock_(options.clock ? *options.clock : system_clock()),
      log_(options.log.value_or(log::default_logger())),
      leave_(std::move(options.leave_watchlists)) {}

// The callback must write through the tx it is given, because a write through q_ would not belong
// to this transaction. A revision is used up even if the callback then writes nothing, so callers
// with nothing to do should return before calling this.
Status Service::change(const Context& ctx,
                       const std::function<Status(const db::Queries&, int64_t)>& fn) const {
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    const int64_t revision = TRY(tx.next_watch_revision(ctx));
    return fn(tx, revision);
  });
}

// Both texts come from one clock reading, so they are exactly the delay apart: at 12:00:00 a send
// is due at 12:02:00.
std::pair<std::string, std::string> Service::send_times() const {
  const Time now = clock_.now();
  return {db::format_time(now), db::format_time(now.add(kSendDelay))};
}

void Service::publish(int64_t user_id, std::string_view item_type,
                      std::span<const int64_t> item_ids) const {
  if (!bus_) return;
  // The ids are copied into the payload, so the event does not depend on the caller's span. The
  // audience is the one person whose state changed.
  bus_->publish(events::kWatchChanged,
                WatchChanged{std::string(item_type), {item_ids.begin(), item_ids.end()}},
                events::Audience{.user_id = user_id, .private_ = true});
}

// Without a hook or without items there is nothing to do. A failure is logged and not returned,
// since the callers have already stored the change.
void Service::leave_watchlists(const Context& ctx, int64_t user_id, std::string_view item_type,
                               std::span<const int64_t> item_ids) const {
  if (!leave_ || item_ids.empty()) return;
  auto st = leave_(ctx, user_id, item_type, item_ids);
  // The change is committed either way; a request that ended is not news.
  if (!st && !ctx.done())
    log_.warn("could not take finished titles off watchlists",
              {{"user_id", user_id}, {"item_type", item_type}, {"err", st.error()}});
}

// Applies one report to each of its items in a single transaction, so a file holding several
// episodes is stored completely or not at all.
Result<db::WatchState> Service::report(const Context& ctx, const ProgressReport& r) const {
  if (r.item_ids.empty()) return fail(Error(kNoItem));
  bool changed = !r.ongoing;
  db::WatchState last;
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    auto first = TRY(state_of(ctx, tx, r.user_id, r.item_type, r.item_ids.front()));
    // The first item decides for the whole list, and it is read before the loop below creates or
    // changes its row. A heartbeat with completed false on an unfinished row stays silent; the
    // same heartbeat with completed true flips the mark and is announced.
    if (!first || (first->completed == 1) != r.completed) changed = true;
    const auto [now, due] = send_times();
    std::vector<int64_t> unclaimed;  // those a queued send did not claim
    for (int64_t id : r.item_ids) {
      // This has to be read before the upsert, which overwrites the answer. For an unfinished
      // report the read is skipped, as nothing would be queued anyway.
      const bool before = r.completed && TRY(was_watched(ctx, tx, r.user_id, r.item_type, id));
      last = TRY(tx.upsert_watch_state(ctx, {.user_id = r.user_id,
                                             .item_type = r.item_type,
                                             .item_id = id,
                                             .media_file_id = r.file_id,
                                             .position_ms = r.position_ms,
                                             .duration_ms = r.duration_ms,
                                             .completed = r.completed}));
      // Queued only when the item goes from unwatched to watched. For a file with two episodes of
      // which the first was already watched, only the second is offered to the queue; the first
      // goes to unclaimed, and so does the second if the queue does not claim it.
      const bool claimed = r.completed && !before &&
                           TRY(tx.queue_plex_send(ctx, {.item_type = r.item_type,
                                                        .item_id = id,
                                                        .kind = "play",
                                                        .revision = revision,
                                                        .changed_at = now,
                                                        .queued_at = now,
                                                        .due_at = due,
                                                        .user_id = r.user_id}));
      if (!claimed) unclaimed.push_back(id);
    }
    if (r.item_type == "episode")
      TRY(tx.clear_hidden_shows_for_episodes(ctx, r.user_id, r.item_ids));
    // Claims what the queue left over, so each item ends up guarded at this revision one way or
    // the other.
    return claim_all(ctx, tx, revision, r.user_id, r.item_type, unclaimed);
  }));
  if (changed) publish(r.user_id, r.item_type, r.item_ids);
  if (r.completed) leave_watchlists(ctx, r.user_id, r.item_type, r.item_ids);
  return last;
}

Status Service::claim(const Context& ctx, int64_t user_id, std::string_view item_type,
                      std::span<const int64_t> item_ids) const {
  // Returning here keeps an empty list from using up a revision.
  if (item_ids.empty()) return ok();
  return change(ctx, [&](const db::Queries& tx, int64_t revision) {
    return claim_all(ctx, tx, revision, user_id, item_type, item_ids);
  });
}

// Works like a finished report for a single item, but with no file and no position, and it is
// announced even if the item was already watched.
Status Service::mark_watched(const Context& ctx, int64_t user_id, std::string_view item_type,
                             int64_t item_id) const {
  const int64_t ids[] = {item_id};
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    const bool before = TRY(was_watched(ctx, tx, user_id, item_type, item_id));
    TRY(tx.upsert_watch_state(ctx, {.user_id = user_id,
                                    .item_type = std::string(item_type),
                                    .item_id = item_id,
                                    .media_file_id = std::nullopt,
                                    .position_ms = 0,
                                    .duration_ms = 0,
                                    .completed = true}));
    bool claimed = false;  // a queued send claims the guard itself
    // Marking an item that is already watched queues nothing, so it is not sent a second time. Its
    // guard is then claimed below instead.
    if (!before) {
      const auto [now, due] = send_times();
      claimed = TRY(tx.queue_plex_send(ctx, {.item_type = item_type,
                                             .item_id = item_id,
                                             .kind = "mark",
                                             .revision = revision,
                                             .changed_at = now,
                                             .queued_at = now,
                                             .due_at = due,
                                             .user_id = user_id}));
    }
    if (item_type == "episode") TRY(tx.clear_hidden_shows_for_episodes(ctx, user_id, ids));
    return claimed ? ok() : claim_all(ctx, tx, revision, user_id, item_type, ids);
  }));
  publish(user_id, item_type, ids);
  leave_watchlists(ctx, user_id, item_type, ids);
  return ok();
}

Status Service::mark_unwatched(const Context& ctx, int64_t user_id, std::string_view item_type,
                               int64_t item_id) const {
  const int64_t ids[] = {item_id};
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    TRY(tx.delete_watch_state(ctx, user_id, item_type, item_id));
    // Part of the same transaction, so a send still waiting cannot go out for a mark that is gone.
    // A movie marked at 12:00:00 is due at 12:02:00; unmarking it at 12:01:00 removes the row in
    // time.
    TRY(tx.drop_waiting_plex_sends(ctx, user_id, item_type, ids));
    return claim_all(ctx, tx, revision, user_id, item_type, ids);
  }));
  publish(user_id, item_type, ids);
  return ok();
}

Status Service::hide(const Context& ctx, int64_t user_id, std::string_view item_type,
                     int64_t item_id) const {
  // Read once, so the episode and its show are hidden with the same time.
  const std::string at = db::format_time(clock_.now());
  int64_t n = TRY(q_.get<db::ContinueWatchingQueries>().hide_from_continue_watching(
      ctx, at, user_id, item_type, item_id));
  if (item_type == "episode")
    n += TRY(q_.get<db::ContinueWatchingQueries>().hide_show_from_continue_watching(ctx, user_id,
                                                                                    at, item_id));
  const int64_t ids[] = {item_id};
  // The count covers both the item and, for an episode, its show. If neither statement changed
  // anything, no event is sent.
  if (n > 0) publish(user_id, item_type, ids);
  return ok();
}

// The reverse of hide, with the same rule that an event needs at least one change.
Status Service::unhide(const Context& ctx, int64_t user_id, std::string_view item_type,
                       int64_t item_id) const {
  int64_t n = TRY(q_.get<db::ContinueWatchingQueries>().unhide_from_continue_watching(
      ctx, user_id, item_type, item_id));
  if (item_type == "episode")
    n += TRY(q_.get<db::ContinueWatchingQueries>().unhide_show_from_continue_watching(ctx, user_id,
                                                                                      item_id));
  const int64_t ids[] = {item_id};
  if (n > 0) publish(user_id, item_type, ids);
  return ok();
}

Status Service::mark_season(const Context& ctx, int64_t user_id, int64_t season_id,
                            Mark mark) const {
  return mark_scope(ctx, user_id, Scope::Season, season_id, mark);
}

Status Service::mark_show(const Context& ctx, int64_t user_id, int64_t show_id, Mark mark) const {
  return mark_scope(ctx, user_id, Scope::Show, show_id, mark);
}

// Marks or unmarks a whole season or show with set-based statements in one transaction. The
// episode ids are collected inside it, because the event and the watchlist step need them after
// the commit.
Status Service::mark_scope(const Context& ctx, int64_t user_id, Scope scope, int64_t id,
                           Mark mark) const {
  const bool season = scope == Scope::Season;
  const bool watched = mark == Mark::Watched;
  std::vector<int64_t> episodes;
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    // The date is the first ten characters of the time text, so 2026-03-07T12:00:00.000Z gives
    // 2026-03-07. Queueing, marking and claiming all receive this one value, so they pick episodes
    // by the same day even if midnight passes in between.
    const Time now_time = clock_.now();
    // The UTC date: an episode that airs later today counts as aired.
    const std::string today = db::format_time(now_time).substr(0, 10);
    if (watched) {
      const auto [now, due] = send_times();
      // The pending marks go first, so the rows this writes replace theirs.
      TRY(tx.spread_plex_send_marks(ctx));
      // First, while it still sees which episodes were unwatched.
      TRY(season ? tx.queue_plex_sends_for_season(ctx, revision, now, due, user_id, id, today)
                 : tx.queue_plex_sends_for_show(ctx, revision, now, due, user_id, id, today));
      // Comes after queueing, which needs the old state, and before the claim, which is meant for
      // the episodes marked here.
      TRY(season ? tx.mark_season_watched(ctx, user_id, id, today)
                 : tx.mark_show_watched(ctx, user_id, id, today));
      TRY(season ? tx.claim_marked_season_watch_guards(ctx, user_id, revision, id, today)
                 : tx.claim_marked_show_watch_guards(ctx, user_id, revision, id, today));
    } else {
      // Unmarking passes no date, so it is not limited by when an episode aired. Waiting sends are
      // dropped in the same transaction, so none outlives the mark it was queued for.
      TRY(season ? tx.unmark_season_watched(ctx, user_id, id)
                 : tx.unmark_show_watched(ctx, user_id, id));
      TRY(season ? tx.drop_waiting_plex_sends_for_season(ctx, user_id, id)
                 : tx.drop_waiting_plex_sends_for_show(ctx, user_id, id));
      TRY(season ? tx.claim_season_watch_guards(ctx, user_id, revision, id)
                 : tx.claim_show_watch_guards(ctx, user_id, revision, id));
    }
    // Lists every episode of the season or show, not just those the statements above changed, so
    // the event can also name episodes that were left alone.
    if (season) {
      auto rows = TRY(tx.list_season_episodes(ctx, id));
      // Starting from an empty list keeps the ids from doubling should the callback run more than
      // once.
      episodes.clear();
      for (const auto& e : rows) episodes.push_back(e.id);
    } else {
      episodes = TRY(tx.list_show_episode_ids(ctx, id));
    }
    // A season or show without episodes has nothing to bring back, so the query is skipped.
    if (watched && !episodes.empty())
      TRY(tx.clear_hidden_shows_for_episodes(ctx, user_id, episodes));
    return ok();
  }));
  publish(user_id, "episode", episodes);
  // Only a watched mark can finish a title, so unmarking leaves the watchlists as they are.
  if (watched) leave_watchlists(ctx, user_id, "episode", episodes);
  return ok();
}

}  // namespace vc::watchstate
