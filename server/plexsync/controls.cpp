// The admin's levers over imports beside runs: the marks imports must never
// make (exclusions) and the rebaseline after a known restore of Plex. Both
// raise the connection's generation, so earlier previews are stale and the
// 15-minute sync stops.
#include <algorithm>
#include <set>

#include "plexsync/service.h"

#include "db/queries.h"

namespace vc::plexsync {

// Resolves an item to the library and numbers that identify it; a movie has 0 for season and
// episode. It asks for just two query groups, so it works on the service's own queries and inside
// a transaction alike. Lookup errors pass through unchanged, and preview_undo depends on seeing
// db::kNoRows.
Result<watchstate::Target> target_for(const Context& ctx,
                                      db::Statements<db::TitleQueries, db::WatchStateQueries> q,
                                      std::string_view item_type, int64_t item_id) {
  if (item_type == "movie") {
    auto m = TRY(q.get<db::TitleQueries>().get_movie(ctx, item_id));
    return watchstate::Target{"movie", item_id, {m.library_id, m.tmdb_id, 0, 0}};
  }
  if (item_type == "episode") {
    auto e = TRY(q.get<db::WatchStateQueries>().get_episode_identity(ctx, item_id));
    return watchstate::Target{
        "episode", item_id, {e.library_id, e.tmdb_id, e.season_number, e.episode_number}};
  }
  return fail(sync_error(Kind::Invalid, "invalid_item_type"));
}

Result<Generational<PlexExclusion>> Service::exclusions(const Context& ctx, int64_t connection_id) {
  auto conn = TRY(connection(ctx, connection_id));
  // The generation is read before the list. If a save lands between the two reads, the caller
  // holds the older generation, and saving with it fails as stale instead of overwriting the newer
  // list.
  Generational<PlexExclusion> out{.generation = conn.generation};
  for (const auto& r : TRY(q_.get<db::PlexRunQueries>().list_plex_exclusion_display(ctx, conn.id)))
    out.items.push_back({r.user_id, r.item_type, r.item_id, r.title, r.show_title, r.season,
                         r.episode, r.user_name});
  return out;
}

// Replaces the whole list, so an empty one removes every exclusion. The checks, the replacement
// and the new generation share one transaction: either all of it takes effect or none.
Result<Generational<PlexExclusion>> Service::save_exclusions(
    const Context& ctx, int64_t connection_id, int64_t generation,
    const std::vector<PlexExclusion>& items) {
  if (items.size() > kMaxExclusions) return fail(sync_error(Kind::Invalid, "too_many_exclusions"));
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    auto conn = tx.get_plex_connection(ctx, connection_id);
    if (!conn && conn.error().is(db::kNoRows))
      return fail(sync_error(Kind::NotFound, "connection_not_found"));
    if (!conn) return fail(conn.error());
    if (conn->generation != generation) return fail(sync_error(Kind::Conflict, "stale_generation"));
    std::set<int64_t> people, libraries;
    for (const auto& u : TRY(tx.list_plex_user_links(ctx, conn->id))) people.insert(u.user_id);
    for (const auto& l : TRY(tx.list_plex_library_links(ctx, conn->id)))
      libraries.insert(l.library_id);
    for (const auto& it : items) {
      // An entry needs a linked user and an item in a linked library. One entry that fails refuses
      // the whole save, before anything has been deleted.
      if (!people.contains(it.user_id)) return fail(sync_error(Kind::Invalid, "unknown_user"));
      auto t = target_for(ctx, tx, it.item_type, it.item_id);
      if (!t || !libraries.contains(t->identity.library_id))
        return fail(sync_error(Kind::Invalid, "item_not_in_mapping"));
    }
    TRY(tx.delete_plex_exclusions(ctx, conn->id));
    for (const auto& it : items)
      TRY(tx.insert_plex_exclusion(ctx, conn->id, it.user_id, it.item_type, it.item_id));
    // The generation is tested again as it is advanced. Zero rows means another change got in
    // first, and the error rolls back the delete and the inserts above.
    if (TRY(tx.advance_plex_generation(ctx, conn->id, generation)) == 0)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    return ok();
  }));
  // After the commit: a preview made on the old list is gone.
  drop_preview(connection_id);
  publish_admins(ctx, connection_id);
  // Read again so the caller gets the new generation, which its next save must present.
  return exclusions(ctx, connection_id);
}

// Works out what an undo of this run would cover and keeps it for 15 minutes under a random id.
// Nothing is changed in the database; undo() later takes the stored requests as they are, bound to
// this requester, connection, run and generation.
Result<PlexUndoPreview> Service::preview_undo(const Context& ctx, int64_t connection_id,
                                              int64_t run_id, const Requester& who) {
  auto run = TRY(run_row(ctx, connection_id, run_id));
  // An active run may still add marks, so the list would be incomplete.
  if (run.status == "queued" || run.status == "running")
    return fail(sync_error(Kind::Conflict, "run_active"));
  auto conn = TRY(connection(ctx, connection_id));
  auto guards = TRY(q_.get<db::PlexRunQueries>().list_run_watch_guards(ctx, run.id));
  const Time now = clock_.now();
  UndoPreview p{.view = {.id = TRY(random_hex(16)),
                         .run_id = run.id,
                         .expires_at = now.add(std::chrono::minutes(15))},
                .who = who,
                .connection_id = conn.id,
                .generation = conn.generation};
  // Maps a user id to that user's place in p.requests, so the guards may come in any order. Guards
  // for users 7, 9, 7 give 7 -> 0 and 9 -> 1: two requests, the first with two targets.
  std::map<int64_t, size_t> person;
  for (const auto& g : guards) {
    auto t = target_for(ctx, q_, g.item_type, g.item_id);
    if (!t) {
      if (t.error().is(db::kNoRows)) continue;  // gone here since: counted as kept
      return fail(t.error());
    }
    auto [it, added] = person.try_emplace(g.user_id, p.requests.size());
    if (added) p.requests.push_back({g.user_id, {}});
    p.requests[it->second].targets.push_back({*t, g.revision});
    // Counts only guards whose item still exists. With run.marked 10 and 7 counted here,
    // local_kept below becomes 3; the max keeps it from going under 0.
    ++p.view.will_undo;
  }
  // Marks the run made that are no longer the import's.
  p.view.local_kept = std::max<int64_t>(0, run.marked - p.view.will_undo);
  // Taken only now, so the database reads above do not hold up other users of the lock.
  std::lock_guard lock(mu_);
  // Expired previews go first so they do not count towards the limit. When it is still reached,
  // the new preview is refused and no live one is pushed out.
  std::erase_if(undo_previews_, [&](const auto& e) { return e.second.view.expires_at <= now; });
  if (undo_previews_.size() >= kMaxUndoPreviews)
    return fail(sync_error(Kind::Conflict, "undo_preview_limit"));
  // Copied before the move, since p is not to be read afterwards.
  const PlexUndoPreview view = p.view;
  undo_previews_[view.id] = std::move(p);
  return view;
}

Result<PlexUndoResult> Service::undo(const Context& ctx, int64_t connection_id, int64_t run_id,
                                     const Requester& who, const std::string& preview_id) {
  // Held over watch state's transaction: two undos never run at once and a
  // preview is used once.
  std::lock_guard lock(mu_);
  auto it = undo_previews_.find(preview_id);
  // Every mismatch gets the same answer, whether the preview is unknown, expired, or made for
  // another run, connection or requester. An empty session is refused even if the preview was made
  // with one.
  if (it == undo_previews_.end() || it->second.view.run_id != run_id ||
      it->second.connection_id != connection_id || !(it->second.who == who) ||
      who.session.empty() || it->second.view.expires_at <= clock_.now())
    return fail(sync_error(Kind::Conflict, "undo_preview_stale"));
  // A reference into the map, valid because mu_ stays held and the entry is erased only after its
  // last use.
  const UndoPreview& p = it->second;
  auto run = TRY(run_row(ctx, connection_id, run_id));
  const Time now = clock_.now();
  // Handed to undo_imports to run on its transaction. Time has passed since the preview, so the
  // generation, the connection's authorization and the requester's admin right are all read
  // afresh; an error here fails the undo.
  auto check = [&](const db::Queries& tx) -> Status {
    auto conn = TRY(tx.get_plex_connection(ctx, connection_id));
    if (conn.generation != p.generation || !conn.authorized_by)
      return fail(sync_error(Kind::Conflict, "undo_preview_stale"));
    auto user = tx.get_user(ctx, who.user_id);
    if (!user || !user->is_admin) return fail(sync_error(Kind::Conflict, "needs_authorization"));
    // The pause and the cancels go with the undo: a failed undo changes
    // nothing.
    if (TRY(tx.set_plex_sync(ctx, false, stamp(now.add(std::chrono::minutes(15))), connection_id,
                             p.generation)) == 0)
      return fail(sync_error(Kind::Conflict, "undo_preview_stale"));
    for (const auto& r : TRY(tx.list_active_plex_runs(ctx, connection_id)))
      TRY(tx.cancel_plex_run(ctx, stamp(now), r.id));
    return ok();
  };
  if (!watch_) return fail(ErrorKind::Internal, "plex sync: no watch state service");
  auto counts = TRY(watch_->undo_imports(ctx, run.id, p.requests, check));
  // Adds marks kept during the undo to those already given up at preview time. With 3 from the
  // preview, and 5 undone and 2 kept now, the result is 5 undone and 5 kept.
  PlexUndoResult out{.undone = counts.undone, .local_kept = counts.kept + p.view.local_kept};
  // Reached only on success, so after a failed undo the same preview can be tried again until it
  // expires or the generation moves.
  undo_previews_.erase(it);
  publish_admins(ctx, connection_id);
  return out;
}

Result<PlexConnection> Service::rebaseline(const Context& ctx, int64_t connection_id,
                                           int64_t generation) {
  auto conn = TRY(connection(ctx, connection_id));
  if (conn.generation != generation) return fail(sync_error(Kind::Conflict, "stale_generation"));
  auto epoch = TRY(random_hex(16));
  // Separate steps, each repeatable: a failure between them leaves the sync
  // paused and the rebaseline can be made again at the then current
  // generation.
  TRY(set_sync(ctx, connection_id, generation, false));
  // Bound to the caller's generation, so a change made since the check above matches no row and
  // ends here, before the index is touched.
  if (TRY(q_.get<db::PlexRunQueries>().rebaseline_plex_connection(ctx, epoch, connection_id,
                                                                  generation)) == 0)
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  // The index is cleared only once the new epoch is stored; a stale request therefore never costs
  // the connection its index.
  TRY(q_.get<db::PlexIndexQueries>().clear_plex_index(ctx, connection_id));
  TRY(q_.get<db::PlexIndexQueries>().clear_plex_index_sections(ctx, connection_id));
  drop_preview(connection_id);
  publish_admins(ctx, connection_id);
  // conn still holds the row from before these steps, so the view is built from a fresh read.
  auto again = TRY(connection(ctx, connection_id));
  return view(ctx, again);
}

}  // namespace vc::plexsync
