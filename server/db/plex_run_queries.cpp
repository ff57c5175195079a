#include "db/plex_run_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

constexpr std::string_view kRunColumns =
    "id, connection_id, generation, machine_identifier, source_epoch, actor_id, status, phase, "
    "reason, attempt, fence, lease_until, retry_at, scheduled, enable_sync, scope_expired, "
    "watch_complete, history, started_at, finished_at, marked, already_watched, local_kept, "
    "unmatched, ambiguous, unavailable, history_imported, history_skipped";

}  // namespace

Result<std::vector<PlexSyncRun>> PlexRunQueries::list_active_plex_runs(
    const Context& ctx, std::optional<int64_t> connection_id) const {
  return self(this).query_all<PlexSyncRun>(
      ctx,
      fmt::format("SELECT {} FROM plex_sync_runs WHERE connection_id IS ? AND status IN "
                  "('queued', 'running')",
                  kRunColumns),
      connection_id);
}

Result<bool> PlexRunQueries::has_plex_exclusion(const Context& ctx, int64_t connection_id,
                                                int64_t user_id, std::string_view item_type,
                                                int64_t item_id) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_exclusions WHERE connection_id = ? AND user_id = ? AND "
      "item_type = ? AND item_id = ?)",
      connection_id, user_id, item_type, item_id));
  return n != 0;
}

}  // namespace vc::db
