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
#include "db/watch_state_queries.h"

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

struct PlexRunScope {
  int64_t run_id = 0;
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string kind;
  int64_t section_id = 0;
  std::string section_uuid;
  std::string remote_key;
  std::string fingerprint;
  std::string item_type;
  int64_t item_id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string category;
  int64_t source_known = 0;
  std::string outcome;
};
BOOST_DESCRIBE_STRUCT(PlexRunScope, (),
                      (run_id, user_id, plex_user_id, kind, section_id, section_uuid, remote_key,
                       fingerprint, item_type, item_id, library_id, tmdb_id, season, episode,
                       category, source_known, outcome))

struct PlexExclusion {
  int64_t connection_id = 0;
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
};
BOOST_DESCRIBE_STRUCT(PlexExclusion, (), (connection_id, user_id, item_type, item_id))

struct PlexSourceFingerprint {
  std::string remote_key;
  std::string fingerprint;
};
BOOST_DESCRIBE_STRUCT(PlexSourceFingerprint, (), (remote_key, fingerprint))

struct ListPlexExclusionDisplayRow {
  int64_t connection_id = 0;
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string user_name;
  std::string title;
  std::string show_title;
  int64_t season = 0;
  int64_t episode = 0;
};
BOOST_DESCRIBE_STRUCT(ListPlexExclusionDisplayRow, (),
                      (connection_id, user_id, item_type, item_id, user_name, title, show_title,
                       season, episode))

struct InsertPlexRunParams {
  std::optional<int64_t> connection_id;
  int64_t generation = 0;
  std::string machine_identifier;
  std::string source_epoch;
  std::optional<int64_t> actor_id;
  int64_t scheduled = 0;
  int64_t enable_sync = 0;
  std::string started_at;
};

class PlexRunQueries {
 public:
  // A queued run; a second active run of the connection fails on the
  // unique index ("UNIQUE constraint failed: plex_sync_runs.connection_id").
  Result<PlexSyncRun> insert_plex_run(const Context& ctx, const InsertPlexRunParams& p) const;
  // The lowest id among ready queued runs and running runs whose lease ended.
  Result<PlexSyncRun> next_plex_run(const Context& ctx, std::string_view now) const;
  // Claims the run if it is still ready: fence and attempt + 1, leased.
  Result<PlexSyncRun> claim_plex_run(const Context& ctx, std::string_view lease_end, int64_t id,
                                     std::string_view now) const;
  Result<int64_t> renew_plex_run(const Context& ctx, std::string_view lease_end, int64_t id,
                                 int64_t fence) const;
  Result<int64_t> backoff_plex_run(const Context& ctx, std::string_view reason,
                                   std::string_view retry_at, int64_t id, int64_t fence) const;
  Result<int64_t> finish_plex_run(const Context& ctx, std::string_view status,
                                  std::string_view reason, std::string_view history,
                                  std::string_view finished_at, int64_t id, int64_t fence) const;
  Result<int64_t> cancel_plex_run(const Context& ctx, std::optional<std::string> finished_at,
                                  int64_t id) const;
  Result<int64_t> retry_plex_run(const Context& ctx, std::string_view retry_at, int64_t id) const;
  Result<PlexSyncRun> get_plex_run(const Context& ctx, int64_t id) const;
  // Newest first.
  Result<std::vector<PlexSyncRun>> list_plex_runs_before(const Context& ctx,
                                                         std::optional<int64_t> connection_id,
                                                         int64_t before, int64_t limit) const;
  Result<int64_t> add_plex_run_counts(const Context& ctx, int64_t already_watched,
                                      int64_t local_kept, int64_t unmatched, int64_t ambiguous,
                                      int64_t unavailable, int64_t id, int64_t fence) const;
  Status add_plex_outcome_counts(const Context& ctx, std::string_view outcome, int64_t id) const;
  Result<int64_t> complete_plex_watch_scope(const Context& ctx, int64_t id, int64_t fence) const;
  // Still the claimed, leased, running run of an unchanged, granted
  // connection whose authorizing admin and actor are admins.
  Result<bool> valid_plex_run(const Context& ctx, int64_t id, int64_t fence,
                              std::string_view now) const;
  Result<bool> has_plex_user_binding(const Context& ctx, int64_t connection_id, int64_t user_id,
                                     int64_t plex_user_id, std::string_view kind) const;
  Result<bool> has_plex_library_binding(const Context& ctx, int64_t connection_id,
                                        int64_t section_id, std::string_view section_uuid,
                                        int64_t library_id) const;
  // At least one link whose marks go to Plex.
  Result<bool> has_plex_sending(const Context& ctx, int64_t connection_id) const;

  // Connection schedule, each only at that generation.
  Result<int64_t> set_plex_sync(const Context& ctx, bool enabled, std::string_view next_sync_at,
                                int64_t id, int64_t generation) const;
  Status schedule_plex_next(const Context& ctx, std::string_view next_sync_at, int64_t id,
                            int64_t generation) const;
  Result<int64_t> set_plex_schedule_actor(const Context& ctx, std::optional<int64_t> admin,
                                          int64_t id, int64_t generation) const;
  Status pause_plex_connection(const Context& ctx, std::string_view problem, int64_t id,
                               int64_t generation) const;

  // Scope, outcomes and the items first taken from Plex.
  Status insert_plex_scope(const Context& ctx, const PlexRunScope& row) const;
  // By user, section and remote key.
  Result<std::vector<PlexRunScope>> list_plex_scope(const Context& ctx, int64_t run_id) const;
  // Only while the row's outcome is still ''.
  Result<int64_t> set_plex_scope_outcome(const Context& ctx, std::string_view outcome,
                                         int64_t run_id, int64_t user_id, int64_t section_id,
                                         std::string_view remote_key) const;
  Result<std::string> get_plex_source_fingerprint(const Context& ctx,
                                                  std::string_view machine_identifier,
                                                  std::string_view source_epoch, int64_t user_id,
                                                  int64_t section_id,
                                                  std::string_view remote_key) const;
  // Keeps an existing row as it is.
  Status insert_plex_source_fingerprint(const Context& ctx, std::string_view machine_identifier,
                                        std::string_view source_epoch, int64_t user_id,
                                        int64_t section_id, std::string_view remote_key,
                                        std::string_view fingerprint) const;
  Result<std::vector<PlexSourceFingerprint>> list_plex_source_fingerprints(
      const Context& ctx, std::string_view machine_identifier, std::string_view source_epoch,
      int64_t user_id, int64_t section_id) const;
  Result<std::vector<PlexExclusion>> list_plex_exclusions(const Context& ctx,
                                                          int64_t connection_id) const;
  // With what a person recognises them by ('' and 0 once the item is gone).
  Result<std::vector<ListPlexExclusionDisplayRow>> list_plex_exclusion_display(
      const Context& ctx, int64_t connection_id) const;
  Status delete_plex_exclusions(const Context& ctx, int64_t connection_id) const;
  // A repeated exclusion is ignored.
  Status insert_plex_exclusion(const Context& ctx, int64_t connection_id, int64_t user_id,
                               std::string_view item_type, int64_t item_id) const;
  // The guards still owned by an import of this run, by user, item type
  // and item id.
  Result<std::vector<WatchGuard>> list_run_watch_guards(const Context& ctx, int64_t run_id) const;
  // A new source epoch and generation, sync off, problem and next sync
  // cleared; only at that generation.
  Result<int64_t> rebaseline_plex_connection(const Context& ctx, std::string_view source_epoch,
                                             int64_t id, int64_t generation) const;

  // The connection's queued or running runs (at most one by the schema).
  Result<std::vector<PlexSyncRun>> list_active_plex_runs(
      const Context& ctx, std::optional<int64_t> connection_id) const;
  Result<bool> has_plex_exclusion(const Context& ctx, int64_t connection_id, int64_t user_id,
                                  std::string_view item_type, int64_t item_id) const;
};

}  // namespace vc::db
