// The admin's levers over imports beside runs: the marks imports must never
// make (exclusions) and the rebaseline after a known restore of Plex. Both
// raise the connection's generation, so earlier previews are stale and the
// 15-minute sync stops.
#include <set>

#include "plexsync/service.h"

namespace vc::plexsync {

Result<watchstate::Target> target_for(const Context& ctx, const db::Queries& q,
                                      std::string_view item_type, int64_t item_id) {
  if (item_type == "movie") {
    auto m = TRY(q.get_movie(ctx, item_id));
    return watchstate::Target{"movie", item_id, {m.library_id, m.tmdb_id, 0, 0}};
  }
  if (item_type == "episode") {
    auto e = TRY(q.get_episode_identity(ctx, item_id));
    return watchstate::Target{
        "episode", item_id, {e.library_id, e.tmdb_id, e.season_number, e.episode_number}};
  }
  return fail(sync_error(Kind::Invalid, "invalid_item_type"));
}

Result<Generational<PlexExclusion>> Service::exclusions(const Context& ctx,
                                                        int64_t connection_id) {
  auto conn = TRY(connection(ctx, connection_id));
  Generational<PlexExclusion> out{.generation = conn.generation};
  for (const auto& r : TRY(q_.list_plex_exclusion_display(ctx, conn.id)))
    out.items.push_back({r.user_id, r.item_type, r.item_id, r.title, r.show_title, r.season,
                         r.episode, r.user_name});
  return out;
}

Result<Generational<PlexExclusion>> Service::save_exclusions(
    const Context& ctx, int64_t connection_id, int64_t generation,
    const std::vector<PlexExclusion>& items) {
  if (items.size() > kMaxExclusions) return fail(sync_error(Kind::Invalid, "too_many_exclusions"));
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    auto conn = tx.get_plex_connection(ctx, connection_id);
    if (!conn && conn.error().is(db::kNoRows))
      return fail(sync_error(Kind::NotFound, "connection_not_found"));
    if (!conn) return fail(conn.error());
    if (conn->generation != generation)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    std::set<int64_t> people, libraries;
    for (const auto& u : TRY(tx.list_plex_user_links(ctx, conn->id))) people.insert(u.user_id);
    for (const auto& l : TRY(tx.list_plex_library_links(ctx, conn->id)))
      libraries.insert(l.library_id);
    for (const auto& it : items) {
      if (!people.contains(it.user_id)) return fail(sync_error(Kind::Invalid, "unknown_user"));
      auto t = target_for(ctx, tx, it.item_type, it.item_id);
      if (!t || !libraries.contains(t->identity.library_id))
        return fail(sync_error(Kind::Invalid, "item_not_in_mapping"));
    }
    TRY(tx.delete_plex_exclusions(ctx, conn->id));
    for (const auto& it : items)
      TRY(tx.insert_plex_exclusion(ctx, conn->id, it.user_id, it.item_type, it.item_id));
    if (TRY(tx.advance_plex_generation(ctx, conn->id, generation)) == 0)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    return ok();
  }));
  // After the commit: a preview made on the old list is gone.
  drop_preview(connection_id);
  publish_admins(ctx, connection_id);
  return exclusions(ctx, connection_id);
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
  if (TRY(q_.rebaseline_plex_connection(ctx, epoch, connection_id, generation)) == 0)
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  TRY(q_.clear_plex_index(ctx, connection_id));
  TRY(q_.clear_plex_index_sections(ctx, connection_id));
  drop_preview(connection_id);
  publish_admins(ctx, connection_id);
  auto again = TRY(connection(ctx, connection_id));
  return view(ctx, again);
}

}  // namespace vc::plexsync
