// Changes made at another time than they arrive: progress and marks an
// offline device made while it had no connection. Each is applied only
// where nothing stored is at least as recent, and leaves a local guard
// stamped with the device's time, so the next such change is compared with
// the device's clock rather than with when it arrived.
#include "db/queries.h"
#include "db/time_text.h"
#include "watchstate/rows.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

// A queued send waits this long, as a live mark's does.
constexpr Duration kSendDelay = std::chrono::seconds(120);

// Any type other than movie or episode counts as missing, which the caller reports as Unavailable.
Result<bool> item_exists(const Context& ctx, db::Statements<db::TitleQueries> q,
                         std::string_view type, int64_t id) {
  if (type == "movie")
    return TRY(row_if_any(q.get<db::TitleQueries>().get_movie(ctx, id))).has_value();
  if (type == "episode")
    return TRY(row_if_any(q.get<db::TitleQueries>().get_episode(ctx, id))).has_value();
  return false;
}

// Applied, newer or unavailable for one item of an offline change made at `at`.
Result<Outcome> offline_outcome(const Context& ctx,
                                db::Statements<db::TitleQueries, db::WatchStateQueries> q,
                                int64_t user_id, std::string_view type, int64_t id, Time at) {
  if (!TRY(item_exists(ctx, q, type, id))) return Outcome::Unavailable;
  const auto guard =
      TRY(row_if_any(q.get<db::WatchStateQueries>().get_watch_guard(ctx, user_id, type, id)));
  // The time the change has to beat. It stays empty when nothing is stored or when an import owns
  // the guard, and the change then applies whatever its time.
  std::optional<std::string> stored;
  if (guard) {
    // An import's mark never wins against a change made on a device.
    if (guard->owner == "local") stored = guard->updated_at;
  } else if (auto state = TRY(row_if_any(
                 q.get<db::WatchStateQueries>().get_watch_state(ctx, user_id, type, id)))) {
    // The state's own time counts only where there is no guard. With a local guard, the guard's
    // time decides even if a state exists too.
    stored = state->updated_at;
  }
  // An equal time counts as newer, so a change sent twice is applied once: the first arrival
  // stamps the guard with its time, and the second finds that same time stored.
  if (stored && db::parse_time(*stored) >= at) return Outcome::Newer;
  return Outcome::Applied;
}

// Sets the kind text of a queued send, and lets only a mark drop sends that are still waiting.
enum class Kind { Play, Mark };

// One change to be applied to several items. The type and the ids are views of the caller's data,
// which must outlive the call to apply_offline.
struct OfflineChange {
  Kind kind = Kind::Play;
  int64_t user_id = 0;
  std::string_view item_type;
  std::span<const int64_t> item_ids;
  // False for an unfinished play as well as for an unwatched mark; kind tells the two apart.
  bool watched = false;
  // The state an applied item gets; absent deletes it (an unwatched mark).
  std::optional<db::UpsertWatchStateParams> write;
};

}  // namespace

std::string_view outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Applied:
      return "applied";
    case Outcome::AlreadyWatched:
      return "already_watched";
    case Outcome::LocalKept:
      return "local_kept";
    case Outcome::Unavailable:
      return "unavailable";
    case Outcome::Newer:
      return "newer";
  }
  // Reached only by a value outside the enum, since each named outcome returns above.
  return "unavailable";
}

namespace {

// Decides and writes each item in turn within one transaction, so a failure on any item undoes
// them all. Outcomes come back in the order of the ids, and applied receives the ids that were
// written, for the caller to announce once this has succeeded.
Result<std::vector<Outcome>> apply_offline(const Context& ctx, db::Transactions q, Clock& clock,
                                           const OfflineChange& c, Time at,
                                           std::vector<int64_t>& applied) {
  std::vector<Outcome> outcomes;
  const std::string at_text = db::format_time(at);
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Starting from empty lists keeps the results right should the body be run more than once.
    outcomes.clear();
    applied.clear();
    // Shared by all items of the change, and taken even if none of them turns out to apply.
    const int64_t revision = TRY(tx.next_watch_revision(ctx));
    const Time now = clock.now();
    const std::string now_text = db::format_time(now);
    // Counted from arrival, not from when the change was made. A mark made at 09:00 that arrives
    // at 12:00:00 is due at 12:02:00, with 09:00 as its changed time.
    const std::string due_text = db::format_time(now.add(kSendDelay));
    for (int64_t id : c.item_ids) {
      // Reads through the same transaction, so an id listed twice meets the guard its first turn
      // left and comes out as Newer.
      const Outcome o = TRY(offline_outcome(ctx, tx, c.user_id, c.item_type, id, at));
      outcomes.push_back(o);
      if (o != Outcome::Applied) continue;
      // Has to be read before the write below, which would otherwise make an item look watched
      // already.
      const auto before = TRY(row_if_any(tx.get_watch_state(ctx, c.user_id, c.item_type, id)));
      const bool was_watched = before && before->completed == 1;
      const int64_t ids[] = {id};
      if (c.write) {
        // The template has no item id, so each item gets its own copy with the id filled in.
        db::UpsertWatchStateParams p = *c.write;
        p.item_id = id;
        TRY(tx.upsert_watch_state_at(ctx, p, at_text));
        if (c.item_type == "episode") TRY(tx.clear_hidden_shows_for_episodes(ctx, c.user_id, ids));
      } else {
        TRY(tx.delete_watch_state(ctx, c.user_id, c.item_type, id));
      }
      // Only a step from not watched to watched is queued; finishing an item again sends nothing.
      if (c.watched && !was_watched)
        TRY(tx.queue_plex_send(ctx, {.item_type = c.item_type,
                                     .item_id = id,
                                     .kind = c.kind == Kind::Play ? "play" : "mark",
                                     .revision = revision,
                                     .changed_at = at_text,
                                     .queued_at = now_text,
                                     .due_at = due_text,
                                     .user_id = c.user_id}));
      // An unwatched mark withdraws sends that have not gone out yet. An unfinished play leaves
      // them waiting.
      if (!c.watched && c.kind == Kind::Mark)
        TRY(tx.drop_waiting_plex_sends(ctx, c.user_id, c.item_type, ids));
      // Claimed after a delete too: with no state left, the guard is what holds the time of an
      // unwatched mark for later comparisons.
      TRY(tx.claim_watch_guard_at(ctx, c.user_id, c.item_type, id, revision, at_text));
      applied.push_back(id);
    }
    return ok();
  }));
  return outcomes;
}

}  // namespace

Result<std::vector<Outcome>> Service::report_at(const Context& ctx, Time at,
                                                const ProgressReport& r) const {
  // A play must name at least one item, so an empty list fails before anything is read or written.
  if (r.item_ids.empty()) return fail(Error(kNoItem));
  const OfflineChange c{.kind = Kind::Play,
                        .user_id = r.user_id,
                        .item_type = r.item_type,
                        .item_ids = r.item_ids,
                        .watched = r.completed,
                        .write = db::UpsertWatchStateParams{.user_id = r.user_id,
                                                            .item_type = r.item_type,
                                                            .media_file_id = r.file_id,
                                                            .position_ms = r.position_ms,
                                                            .duration_ms = r.duration_ms,
                                                            .completed = r.completed}};
  std::vector<int64_t> applied;
  // The time is cut to milliseconds before it is both compared and stored, so a resent report
  // matches the stored time exactly.
  auto outcomes = TRY(apply_offline(ctx, q_, clock_, c, at.truncate_to_millis(), applied));
  // Runs only after the transaction has succeeded, and names just the applied items. If every item
  // was newer or unavailable, nothing is announced.
  if (!applied.empty()) {
    publish(r.user_id, r.item_type, applied);
    // An unfinished play keeps the items on the watchlists.
    if (r.completed) leave_watchlists(ctx, r.user_id, r.item_type, applied);
  }
  return outcomes;
}

Result<std::vector<Outcome>> Service::mark_at(const Context& ctx, int64_t user_id,
                                              std::string_view item_type,
                                              std::span<const int64_t> item_ids, Mark mark,
                                              Time at) const {
  const bool watched = mark == Mark::Watched;
  // Built without a state to write, which is what an unwatched mark needs: apply_offline then
  // deletes the stored state.
  OfflineChange c{.kind = Kind::Mark,
                  .user_id = user_id,
                  .item_type = item_type,
                  .item_ids = item_ids,
                  .watched = watched};
  // A watched mark stores a completed state with no file and position 0, so it replaces any resume
  // point.
  if (watched)
    c.write = db::UpsertWatchStateParams{.user_id = user_id,
                                         .item_type = std::string(item_type),
                                         .media_file_id = std::nullopt,
                                         .position_ms = 0,
                                         .duration_ms = 0,
                                         .completed = true};
  std::vector<int64_t> applied;
  auto outcomes = TRY(apply_offline(ctx, q_, clock_, c, at.truncate_to_millis(), applied));
  if (!applied.empty()) {
    publish(user_id, item_type, applied);
    // An unwatched mark is announced but does not touch the watchlists.
    if (watched) leave_watchlists(ctx, user_id, item_type, applied);
  }
  return outcomes;
}

}  // namespace vc::watchstate
