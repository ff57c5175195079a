// Statements of Plex import runs (a leased job queue: at most one queued or
// running run per connection, every worker write fenced) and of what a run
// checks per item, such as the people's exclusions.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct PlexSyncRun {
  int64_t id = 0;
  std::optional<int64_t> connection_id;
  int64_t generation = 0;
  std::string machine_identifier;
  std::string source_epoch;
  std::optional<int64_t> actor_id;
  std::string status;
  std::string phase;
  std::string reason;
  int64_t attempt = 0;
  int64_t fence = 0;
  std::string lease_until;
  std::string retry_at;
  int64_t scheduled = 0;
  int64_t enable_sync = 0;
  int64_t scope_expired = 0;
  int64_t watch_complete = 0;
  std::string history;
  std::string started_at;
  std::optional<std::string> finished_at;
  int64_t marked = 0;
  int64_t already_watched = 0;
  int64_t local_kept = 0;
  int64_t unmatched = 0;
  int64_t ambiguous = 0;
  int64_t unavailable = 0;
  int64_t history_imported = 0;
  int64_t history_skipped = 0;
};
BOOST_DESCRIBE_STRUCT(PlexSyncRun, (),
                      (id, connection_id, generation, machine_identifier, source_epoch, actor_id,
                       status, phase, reason, attempt, fence, lease_until, retry_at, scheduled,
                       enable_sync, scope_expired, watch_complete, history, started_at, finished_at,
                       marked, already_watched, local_kept, unmatched, ambiguous, unavailable,
                       history_imported, history_skipped))

class PlexRunQueries {
 public:
  // The connection's queued or running runs (at most one by the schema).
  Result<std::vector<PlexSyncRun>> list_active_plex_runs(
      const Context& ctx, std::optional<int64_t> connection_id) const;
  Result<bool> has_plex_exclusion(const Context& ctx, int64_t connection_id, int64_t user_id,
                                  std::string_view item_type, int64_t item_id) const;
};

}  // namespace vc::db
