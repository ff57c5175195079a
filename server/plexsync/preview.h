// The records of an import preview: per linked person, what importing their
// current Plex watched marks would do, with a few examples per outcome, and
// the scope a durable run takes from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/plex_connection_queries.h"
#include "plexsync/json_keys.h"
#include "plexsync/matcher.h"
#include "plexsync/people.h"

namespace vc::plexsync {

// At most this many candidates per preview, and examples per category.
inline constexpr size_t kMaxScope = 50000;
inline constexpr int kExamplesPerCategory = 5;

struct PlexCounts {
  int64_t will_mark = 0;
  int64_t already_watched = 0;
  int64_t local_kept = 0;
  int64_t unmatched = 0;
  int64_t ambiguous = 0;
  int64_t unavailable = 0;
  int64_t not_watched = 0;
  int64_t unknown_state = 0;
};
BOOST_DESCRIBE_STRUCT(PlexCounts, (),
                      (will_mark, already_watched, local_kept, unmatched, ambiguous, unavailable,
                       not_watched, unknown_state))

struct PlexPreviewUser {
  int64_t plex_user_id = 0;
  std::string kind;
  std::string title;
  int64_t user_id = 0;
  std::string status;  // "complete", "incomplete", "failed"
  std::string reason;
  int64_t skipped_sections = 0;
  PlexCounts counts;
  std::vector<PlexExample> examples;
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"skipped_sections", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexPreviewUser, (),
                      (plex_user_id, kind, title, user_id, status, reason, skipped_sections, counts,
                       examples))

struct PlexPreview {
  std::string id;
  std::string status;  // "running", "complete", "failed", "stale"
  std::string reason;
  int64_t generation = 0;
  Time started_at;
  std::optional<Time> finished_at;
  std::optional<Time> expires_at;
  std::vector<PlexPreviewUser> users;
  std::vector<PlexPerson> unlinked;
  std::string history = "not_read";
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"finished_at", json::kOmitEmpty},
                                                       {"expires_at", json::kOmitEmpty},
                                                       {"users", json::kOmitEmpty},
                                                       {"unlinked", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexPreview, (),
                      (id, status, reason, generation, started_at, finished_at, expires_at, users,
                       unlinked, history))

// One watched Plex item a run may import.
struct ScopeCandidate {
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string kind;
  std::string section_id;
  std::string section_uuid;
  std::string remote_key;
  std::string fingerprint;  // the candidate fingerprint
  Found found;
  int64_t library_id = 0;
  bool source_known = false;
};

struct IndexCollector;

// How the reader runs: previews evaluate the marks; runs collect the scope
// and the owner's reads for the index instead.
struct PreviewOptions {
  db::PlexConnection conn;
  bool evaluate_marks = false;
  std::function<Status(ScopeCandidate)> collect;
  IndexCollector* index = nullptr;
};

struct PreviewRead {
  std::vector<PlexPreviewUser> users;
  std::vector<PlexPerson> unlinked;
};

}  // namespace vc::plexsync
