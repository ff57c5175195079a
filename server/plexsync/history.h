// Imported Plex history: the order in which people and libraries are read,
// the window each read covers, the check that two reads of one page agree,
// and the records the API hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/plex_connection_queries.h"
#include "db/plex_history_reads.h"
#include "plex/client.h"
#include "plexsync/json_keys.h"

namespace vc::plexsync {

// Pages one run may read, over every person and library.
inline constexpr int64_t kHistoryPages = 250;
// Entries one page asks for.
inline constexpr int64_t kHistoryPageSize = 200;
// A full pass again once the last one is this old.
inline constexpr Duration kFullPassEvery = std::chrono::hours(24 * 7);
// A catch-up window starts this long before the previous one ended.
inline constexpr Duration kCatchUpOverlap = std::chrono::seconds(60);

// One person and the libraries to read for them, in section order.
struct HistoryWork {
  db::PlexUserLink link;
  std::vector<db::ListPlexLibraryLinksRow> libraries;
};

// Every (person, library) pair once, people by Plex user id and libraries
// by section id, starting just after the cursor (at the first pair when
// nothing lies after it).
std::vector<HistoryWork> history_work_order(std::vector<db::PlexUserLink> users,
                                            std::vector<db::ListPlexLibraryLinksRow> libraries,
                                            int64_t cursor_user, int64_t cursor_section);

// The window to read next from the stored checkpoint (absent: none): an
// unfinished window of the generation goes on; a finished one is followed
// by a catch-up window while the last full pass is under a week old; else
// a full pass from the cut-off to now cut to the second.
db::PlexHistoryCheckpoint next_history_window(
    const std::optional<db::PlexHistoryCheckpoint>& stored, int64_t generation, Time cutoff,
    Time now);

// 64 hex digits of SHA-256 over the item's fingerprint, the account and the
// viewing time: it moves when Plex changes what a viewing points at.
std::string event_fingerprint(const plex::HistoryEvent& e);

// Whether the person's read of a page says what the owner's read of it
// says: same total, next offset and size, and every key of the owner's
// read with the same event fingerprint in the person's.
bool same_history_page(const plex::HistoryPage& owner, const plex::HistoryPage& person);

// One imported viewing as its person lists it.
struct PlexHistoryItem {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string item_type;
  std::optional<int64_t> item_id;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
  std::string viewed_at;
  std::string imported_at;
  std::string source = "plex";
  static constexpr json::FieldOption json_options[] = {{"item_id", json::kOmitEmpty},
                                                       {"show", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"episode", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexHistoryItem, (),
                      (id, user_id, item_type, item_id, title, show, season, episode, viewed_at,
                       imported_at, source))

struct PlexHistoryList {
  std::vector<PlexHistoryItem> items;
  std::optional<int64_t> next;
  static constexpr json::FieldOption json_options[] = {{"next", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexHistoryList, (), (items, next))

// The window one run read for one person and section.
struct PlexHistoryCoverage {
  int64_t user_id = 0;
  int64_t section_id = 0;
  std::string from;
  std::string through;
  bool complete = false;
};
BOOST_DESCRIBE_STRUCT(PlexHistoryCoverage, (), (user_id, section_id, from, through, complete))

// How a history import ended: "unavailable", "disabled", "complete" or
// "partial" (every error comes with "partial").
struct HistoryOutcome {
  std::string status;
  Status error;
  // Why a "partial" import left some of it unread, as a reason code: the
  // first failure that cut a person's or a library's read short; empty
  // when only the page budget or a changing listing did.
  std::string reason;
};

}  // namespace vc::plexsync
