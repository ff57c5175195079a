// The statements of imported Plex history: the viewings, the ones a person
// deleted (never imported again), each person's cut-off, the read progress
// per person and section, what each run read, the connection's cursor,
// and the clean-up of old viewings and of finished runs' private details.
// Free functions over any query object (a transaction's too).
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

class QueryCore;

struct PlexHistoryEvent {
  int64_t id = 0;
  std::string machine_identifier;
  std::string source_epoch;
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string source_key;
  std::string fingerprint;
  std::string item_type;
  std::optional<int64_t> item_id;
  std::string title;
  std::string show_title;
  int64_t season = 0;
  int64_t episode = 0;
  std::string viewed_at;
  std::string imported_at;
  std::optional<int64_t> run_id;
};
BOOST_DESCRIBE_STRUCT(PlexHistoryEvent, (),
                      (id, machine_identifier, source_epoch, user_id, plex_user_id, source_key,
                       fingerprint, item_type, item_id, title, show_title, season, episode,
                       viewed_at, imported_at, run_id))

struct PlexHistoryCheckpoint {
  int64_t connection_id = 0;
  int64_t user_id = 0;
  int64_t section_id = 0;
  int64_t generation = 0;
  std::string since_time;
  std::string until_time;
  std::string last_full;
  int64_t offset = 0;
  int64_t total = -1;
  int64_t complete = 0;
  int64_t full_pass = 1;
};
BOOST_DESCRIBE_STRUCT(PlexHistoryCheckpoint, (),
                      (connection_id, user_id, section_id, generation, since_time, until_time,
                       last_full, offset, total, complete, full_pass))

struct PlexRunHistoryCoverage {
  int64_t run_id = 0;
  int64_t user_id = 0;
  int64_t section_id = 0;
  std::string from_time;
  std::string through_time;
  int64_t complete = 0;
};
BOOST_DESCRIBE_STRUCT(PlexRunHistoryCoverage, (),
                      (run_id, user_id, section_id, from_time, through_time, complete))

// A person's stored cut-off with the storage type SQLite reports for it.
struct PlexHistoryCutoff {
  std::string type;  // "text", "integer", "real", "blob"
  std::string value;
};
BOOST_DESCRIBE_STRUCT(PlexHistoryCutoff, (), (type, value))

// Stores the viewing unless the person suppressed it or has it already;
// 1 when stored.
Result<int64_t> insert_plex_history(const QueryCore& q, const Context& ctx,
                                    const PlexHistoryEvent& e);
Result<std::string> get_plex_history_fingerprint(const QueryCore& q, const Context& ctx,
                                                 int64_t user_id,
                                                 std::string_view machine_identifier,
                                                 std::string_view source_epoch,
                                                 std::string_view source_key);
Result<PlexHistoryEvent> get_plex_history(const QueryCore& q, const Context& ctx, int64_t id,
                                          int64_t user_id);
// The person's viewings with an id below `before` viewed after `after`,
// newest id first, only while they record history.
Result<std::vector<PlexHistoryEvent>> list_plex_history(const QueryCore& q, const Context& ctx,
                                                        int64_t user_id, int64_t before,
                                                        std::string_view after, int64_t limit);
Status suppress_plex_history(const QueryCore& q, const Context& ctx, int64_t id, int64_t user_id);
Status delete_plex_history(const QueryCore& q, const Context& ctx, int64_t id, int64_t user_id);
Status clear_plex_history(const QueryCore& q, const Context& ctx, int64_t user_id);
// Viewings (suppressions) viewed before the time; each call deletes at
// most `limit` rows and answers how many it did.
Result<int64_t> delete_plex_old_history(const QueryCore& q, const Context& ctx,
                                        std::string_view before, int64_t limit);
Result<int64_t> delete_plex_old_suppressions(const QueryCore& q, const Context& ctx,
                                             std::string_view before, int64_t limit);
// The person's cut-off; the epoch's text when they have none.
Result<PlexHistoryCutoff> get_plex_history_cutoff(const QueryCore& q, const Context& ctx,
                                                  int64_t user_id);
Status set_plex_history_cutoff(const QueryCore& q, const Context& ctx, int64_t user_id,
                               std::string_view cutoff);

Result<PlexHistoryCheckpoint> get_plex_history_checkpoint(const QueryCore& q, const Context& ctx,
                                                          int64_t connection_id, int64_t user_id,
                                                          int64_t section_id);
Status save_plex_history_checkpoint(const QueryCore& q, const Context& ctx,
                                    const PlexHistoryCheckpoint& c);
Status save_plex_run_history_coverage(const QueryCore& q, const Context& ctx,
                                      const PlexRunHistoryCoverage& c);
// The run's coverage of people who record history, by person and section.
Result<std::vector<PlexRunHistoryCoverage>> list_plex_history_coverage(const QueryCore& q,
                                                                       const Context& ctx,
                                                                       int64_t run_id);
// Adds to the run's history counters.
Status add_plex_history_count(const QueryCore& q, const Context& ctx, int64_t imported,
                              int64_t skipped, int64_t run_id);
// Moves the cursor while the connection is still at the generation; rows
// changed.
Result<int64_t> set_plex_history_cursor(const QueryCore& q, const Context& ctx, int64_t cursor_user,
                                        int64_t cursor_section, int64_t connection_id,
                                        int64_t generation);

// Finished runs whose scope was not wholly decided become unretryable when
// they finished before the horizon or hold a person no longer recording.
Status mark_plex_expired_scope(const QueryCore& q, const Context& ctx, std::string_view horizon);
Status delete_plex_private_scope(const QueryCore& q, const Context& ctx, std::string_view horizon);
Status delete_plex_private_coverage(const QueryCore& q, const Context& ctx,
                                    std::string_view horizon);

}  // namespace vc::db
