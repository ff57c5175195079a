// The matcher: which local movie or episode a Plex item stands for, by the
// TMDB, IMDb and show ids Plex reports and, for episodes, the season and
// episode numbers under the show's episode ordering; never by title. One
// matcher serves one preview, run, history import, check or send batch and
// is used by one task at a time: its caches are its own and unlocked.
//
//   plexsync::Matcher m(q, *owner.pms);
//   auto found = TRY(m.match(ctx, library_id, item));
//   if (found.category == "matched") ... found.target ...
//
// Verdicts are data ("ambiguous"/"unmatched" with a reason code); the
// errors are database failures, a done context and Plex reads that fail
// in a way worth reporting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/plex_connection_queries.h"
#include "db/statements.h"
#include "plex/client.h"
#include "plexsync/json_keys.h"
#include "watchstate/service.h"

namespace vc::plexsync {

// The most shows one matcher keeps; the next one's episodes are not trusted.
inline constexpr size_t kMaxShows = 10000;
// Every section read of the index and of previews.
inline constexpr plex::PageLimits kLibraryReadLimits{
    .page_size = 200, .max_pages = 250, .max_items = 50000};

// One example of an outcome, as previews and checks show it.
struct PlexExample {
  std::string category;
  std::string item_type;
  int64_t item_id = 0;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
  std::string reason;
  static constexpr json::FieldOption json_options[] = {{"item_id", json::kOmitEmpty},
                                                       {"show", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"episode", json::kOmitEmpty},
                                                       {"reason", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexExample, (),
                      (category, item_type, item_id, title, show, season, episode, reason))

// What the matcher learnt of one Plex show.
struct ShowIds {
  int64_t tmdb = 0;
  std::string title;
  std::string
      reason;  // "", "conflicting_ids", "no_show_tmdb_id", "show_unreadable", "too_many_shows"
  std::string order;
};

// The verdict on one Plex item.
struct Found {
  std::string category;       // "matched", "ambiguous", "unmatched"
  watchstate::Target target;  // only when matched
  PlexExample example;
  // For episodes with numbers: "<show tmdb>:<order>:<reason>".
  std::string source_identity;
};

// One row of the item index to store.
struct IndexEntry {
  int64_t rating_key = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string match;  // "exact", "edition", "doubt"
  std::string fingerprint;
};

class Matcher {
 public:
  Matcher(const db::PlexConnectionQueries& q, const plex::Client& owner) : q_(q), owner_(owner) {}

  Result<Found> match(const Context& ctx, int64_t library_id, const plex::Item& item);
  Result<Found> movie(const Context& ctx, int64_t library_id, const plex::Item& item);
  Result<Found> episode(const Context& ctx, int64_t library_id, const plex::Item& item);
  Result<ShowIds> show(const Context& ctx, const std::string& rating_key);
  Result<std::string> library_order(const Context& ctx, const std::string& section_id);
  // Every local item the Plex item could stand for, trusted or not, and
  // their type.
  Result<std::pair<std::vector<int64_t>, std::string>> candidates(const Context& ctx,
                                                                  int64_t library_id,
                                                                  const plex::Item& item);
  // The index rows of the items, in their order.
  Result<std::vector<IndexEntry>> index_items(const Context& ctx, int64_t library_id,
                                              const std::vector<plex::Item>& items);

 private:
  const db::PlexConnectionQueries& q_;
  const plex::Client& owner_;
  std::map<std::string, ShowIds> shows_;
  std::map<std::string, std::string> orders_;
};

// 64 hex digits of SHA-256 over what identifies a Plex item (type, outside
// ids, GUID, show, numbers, edition, ordering): it moves when Plex changes
// what the item is, not when it is played.
std::string item_fingerprint(const plex::Item& item);
// The item fingerprint bound to the verdict's source identity.
std::string candidate_fingerprint(const plex::Item& item, const Found& found);

}  // namespace vc::plexsync
