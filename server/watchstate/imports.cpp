// Watched marks imported from another server, and their undo. An import
// only ever fills an item the person has no state and no guard on, and it
// checks first that the item still is the title it planned with; every
// decision made here wins over it.
#include <map>

#include "db/queries.h"
#include "watchstate/rows.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

// Whether the item still stands for the title the import saw.
Result<bool> identity_holds(const Context& ctx,
                            db::Statements<db::TitleQueries, db::WatchStateQueries> q,
                            const Target& t) {
  const Identity& want = t.identity;
  if (t.item_type == "movie") {
    auto m = TRY(row_if_any(q.get<db::TitleQueries>().get_movie(ctx, t.item_id)));
    return m && m->library_id == want.library_id && m->tmdb_id == want.tmdb_id &&
           want.season == 0 && want.episode == 0;
  }
  if (t.item_type == "episode") {
    auto e = TRY(row_if_any(q.get<db::WatchStateQueries>().get_episode_identity(ctx, t.item_id)));
    return e && e->library_id == want.library_id && e->tmdb_id == want.tmdb_id &&
           e->season_number == want.season && e->episode_number == want.episode;
  }
  return false;
}

Result<Outcome> import_outcome(const Context& ctx,
                               db::Statements<db::TitleQueries, db::WatchStateQueries> q,
                               int64_t user_id, const Target& t) {
  if (!TRY(identity_holds(ctx, q, t))) return Outcome::Unavailable;
  const auto state = TRY(row_if_any(
      q.get<db::WatchStateQueries>().get_watch_state(ctx, user_id, t.item_type, t.item_id)));
  if (state && state->completed == 1) return Outcome::AlreadyWatched;
  const auto guard = TRY(row_if_any(
      q.get<db::WatchStateQueries>().get_watch_guard(ctx, user_id, t.item_type, t.item_id)));
  if (guard || state) return Outcome::LocalKept;
  return Outcome::Applied;
}

Status user_exists(const Context& ctx, db::Statements<db::UserQueries> q, int64_t user_id) {
  if (!TRY(row_if_any(q.get<db::UserQueries>().get_user(ctx, user_id))))
    return fail(Error(kNoUser));
  return ok();
}

}  // namespace

Result<std::vector<Outcome>> Service::evaluate(const Context& ctx, int64_t user_id,
                                               std::span<const Target> targets) const {
  TRY(user_exists(ctx, q_, user_id));
  std::vector<Outcome> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back(TRY(import_outcome(ctx, q_, user_id, t)));
  return out;
}

Result<std::vector<Outcome>> Service::import_checked(const Context& ctx, int64_t user_id,
                                                     int64_t run_id,
                                                     std::span<const Target> targets,
                                                     const ImportCheck& check,
                                                     const ImportHook& hook) const {
  if (run_id <= 0) return fail(Error(kNoRun));
  std::vector<Outcome> out;
  std::vector<int64_t> movies, episodes;
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    out.clear();
    movies.clear();
    episodes.clear();
    if (check) TRY(check(tx));
    TRY(user_exists(ctx, tx, user_id));
    for (const auto& t : targets) {
      const Outcome o = TRY(import_outcome(ctx, tx, user_id, t));
      out.push_back(o);
      if (o != Outcome::Applied) continue;
      // Neither insert has a conflict clause: a row that appeared since the
      // outcome was read fails the import instead of being overwritten.
      TRY(tx.insert_imported_watch(ctx, user_id, t.item_type, t.item_id));
      TRY(tx.insert_import_watch_guard(ctx, user_id, t.item_type, t.item_id, revision, run_id));
      (t.item_type == "movie" ? movies : episodes).push_back(t.item_id);
    }
    if (hook) TRY(hook(tx, out));
    return ok();
  }));
  for (const auto& [type, ids] : {std::pair{"movie", &movies}, std::pair{"episode", &episodes}}) {
    if (ids->empty()) continue;
    publish(user_id, type, *ids);
    leave_watchlists(ctx, user_id, type, *ids);
  }
  return out;
}

Result<UndoCounts> Service::undo_imports(const Context& ctx, int64_t run_id,
                                         std::span<const UndoRequest> requests,
                                         const ImportCheck& check) const {
  UndoCounts counts;
  std::map<std::pair<int64_t, std::string>, std::vector<int64_t>> undone;
  TRY(change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    counts = {};
    undone.clear();
    if (check) TRY(check(tx));
    for (const auto& req : requests) {
      for (const auto& u : req.targets) {
        const Target& t = u.target;
        const bool holds = TRY(identity_holds(ctx, tx, t));
        const auto state =
            TRY(row_if_any(tx.get_watch_state(ctx, req.user_id, t.item_type, t.item_id)));
        const auto guard =
            TRY(row_if_any(tx.get_watch_guard(ctx, req.user_id, t.item_type, t.item_id)));
        // Only the run's own mark, exactly as it left it: a later local
        // change, another run's mark or a removed mark stays.
        const bool ours = holds && guard && guard->owner == "import" &&
                          guard->import_run == run_id && guard->revision == u.revision && state &&
                          state->completed == 1;
        if (!ours) {
          ++counts.kept;
          continue;
        }
        TRY(tx.delete_watch_state(ctx, req.user_id, t.item_type, t.item_id));
        // The item is now decided here, as unwatched: later imports leave it.
        TRY(tx.claim_watch_guard(ctx, req.user_id, t.item_type, t.item_id, revision));
        undone[{req.user_id, t.item_type}].push_back(t.item_id);
        ++counts.undone;
      }
    }
    return ok();
  }));
  for (const auto& [key, ids] : undone) publish(key.first, key.second, ids);
  return counts;
}

}  // namespace vc::watchstate
