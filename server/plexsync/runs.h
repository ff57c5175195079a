// The records of Plex import runs as the API hands them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "plexsync/history.h"
#include "plexsync/json_keys.h"

namespace vc::plexsync {

struct PlexRunCounts {
  int64_t marked = 0;
  int64_t already_watched = 0;
  int64_t local_kept = 0;
  int64_t unmatched = 0;
  int64_t ambiguous = 0;
  int64_t unavailable = 0;
  int64_t history_imported = 0;
  int64_t history_skipped = 0;
};
BOOST_DESCRIBE_STRUCT(PlexRunCounts, (),
                      (marked, already_watched, local_kept, unmatched, ambiguous, unavailable,
                       history_imported, history_skipped))

struct PlexRun {
  int64_t id = 0;
  int64_t connection_id = 0;  // 0 once the connection is gone
  int64_t generation = 0;
  std::string status;
  std::string phase;
  std::string reason;
  std::string started_at;
  std::string finished_at;
  PlexRunCounts counts;
  std::string history;
  std::vector<PlexHistoryCoverage> history_coverage;
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"finished_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexRun, (),
                      (id, connection_id, generation, status, phase, reason, started_at,
                       finished_at, counts, history, history_coverage))

struct PlexRunPage {
  std::vector<PlexRun> items;
  std::optional<int64_t> next;
  std::optional<PlexRun> active;
  static constexpr json::FieldOption json_options[] = {{"next", json::kOmitEmpty},
                                                       {"active", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexRunPage, (), (items, next, active))

struct PlexRunStart {
  std::string preview_id;
  bool enable_sync = false;
};

// Whether n items changed among m compared say that Plex's keys name other
// items now (a restored server) rather than that a few items were edited:
// at least ten changed, and at least half of those compared.
bool source_identity_changed(int64_t changed, int64_t compared);

// What executing a run came to: the history half's outcome, whether it
// ends partial, and the error that stopped it.
struct RunResult {
  std::string history = "not_read";
  bool partial = false;
  // Why a partial run left something undone, as a reason code; may be empty.
  std::string reason;
  Status status;
};

}  // namespace vc::plexsync
