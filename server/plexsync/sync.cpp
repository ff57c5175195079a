// The 15-minute sync: the switch an admin turns (only after an approved
// import of the current generation) and the schedule the worker keeps,
// which queues a scheduled run for each due connection. The schedule never
// moves next_sync_at itself: the scheduled run's finish does, so a
// connection stays due, and gets no second run, while its run waits.
#include "plexsync/service.h"

#include "db/queries.h"

namespace vc::plexsync {
namespace {

constexpr Duration kNextSync = std::chrono::minutes(15);

}  // namespace

Result<PlexConnection> Service::set_sync_for(const Context& ctx, int64_t connection_id,
                                             const Requester& who, int64_t generation,
                                             bool enabled) {
  auto conn = TRY(connection(ctx, connection_id));
  if (conn.generation != generation) return fail(sync_error(Kind::Conflict, "stale_generation"));
  if (enabled) {
    if (!authorized(ctx, conn) || !conn.credential_ref)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    if (!TRY(q_.get<db::PlexConnectionQueries>().has_approved_plex_run(ctx, conn.id,
                                                                       conn.generation)))
      return fail(sync_error(Kind::Conflict, "import_first"));
  }
  const Time now = clock_.now();
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // A connection without its authorizing admin has nobody to act for:
    // refused, not a database error.
    if (who.user_id <= 0) return fail(sync_error(Kind::Conflict, "needs_authorization"));
    auto user = tx.get_user(ctx, who.user_id);
    if (!user && user.error().is(db::kNoRows))
      return fail(sync_error(Kind::Conflict, "needs_authorization"));
    if (!user) return fail(user.error());
    if (!user->is_admin) return fail(sync_error(Kind::Conflict, "needs_authorization"));
    if (enabled && TRY(tx.set_plex_schedule_actor(ctx, who.user_id, conn.id, generation)) == 0)
      return fail(sync_error(Kind::Conflict, "needs_authorization"));
    if (TRY(tx.set_plex_sync(ctx, enabled, stamp(now.add(kNextSync)), conn.id, generation)) == 0)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    if (!enabled)
      for (const auto& r : TRY(tx.list_active_plex_runs(ctx, conn.id)))
        TRY(tx.cancel_plex_run(ctx, stamp(now), r.id));
    return ok();
  }));
  auto again = TRY(connection(ctx, connection_id));
  publish_admins(ctx, connection_id);
  return view(ctx, again);
}

Result<PlexConnection> Service::set_sync(const Context& ctx, int64_t connection_id,
                                         int64_t generation, bool enabled) {
  auto conn = TRY(connection(ctx, connection_id));
  return set_sync_for(ctx, connection_id, {conn.authorized_by.value_or(0), ""}, generation,
                      enabled);
}

Status Service::schedule(const Context& ctx) {
  const std::string now = stamp(clock_.now());
  for (const auto& conn : TRY(q_.get<db::PlexConnectionQueries>().list_plex_connections(ctx))) {
    if (conn.sync_enabled != 1 || conn.next_sync_at > now) continue;
    if (!authorized(ctx, conn) || !conn.credential_ref) {
      TRY(q_.get<db::PlexRunQueries>().pause_plex_connection(ctx, "needs_authorization", conn.id,
                                                             conn.generation));
      continue;
    }
    std::lock_guard lock(mu_);
    if (auto it = previews_.find(conn.id);
        it != previews_.end() && it->second->result.status == "running")
      continue;
    TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      if (!TRY(tx.list_active_plex_runs(ctx, conn.id)).empty()) return ok();
      TRY(tx.insert_plex_run(ctx,
                             {.connection_id = conn.id,
                              .generation = conn.generation,
                              .machine_identifier = conn.machine_identifier,
                              .source_epoch = conn.source_epoch,
                              .actor_id = conn.enabled_by ? conn.enabled_by : conn.authorized_by,
                              .scheduled = 1,
                              .enable_sync = 0,
                              .started_at = now}));
      return ok();
    }));
  }
  return ok();
}

}  // namespace vc::plexsync
