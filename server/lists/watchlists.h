// Watchlists: the movies and shows one person means to watch, kept as that
// person's media lists of kind "watchlist" (never fetched). Each operation
// is one write transaction, so the count and name checks and the write see
// one state of the database.
//
// A refusal is an Invalid error whose message is the sentence shown to the
// person as it is; a save to "the" watchlist of someone who has several is
// kSeveralWatchlists with the lists in its SeveralWatchlists detail.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "db/media_list_queries.h"
#include "db/statements.h"
#include "db/watchlist_queries.h"

namespace vc::db {
class Queries;
}
namespace vc::events {
class Bus;
}

namespace vc::lists {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

inline constexpr int64_t kMostWatchlists = 25;
inline constexpr int64_t kMostWatchlistTitles = 500;
inline constexpr int64_t kLongestWatchlistName = 60;
inline constexpr int64_t kLongestTitleWords = 300;
// The name of the watchlist a first save makes.
inline constexpr std::string_view kFirstWatchlistName = "Watchlist";

// What a caller says about a title it saves; title, year and poster path
// count only when the server has no record of the title.
struct Title {
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
};

inline const Sentinel kSeveralWatchlists{ErrorKind::Conflict, "several watchlists"};
// The detail of kSeveralWatchlists: the person's watchlists, by id.
struct SeveralWatchlists final : ErrorDetail {
  std::vector<db::MediaList> watchlists;
};

// The name as stored: trimmed of white space and in NFC; refused when it
// is empty, longer than 60 code points, or equal under Unicode case folding
// to the name of one of `others` other than the list `keep`.
Result<std::string> watchlist_name(std::string_view name, std::span<const db::MediaList> others,
                                   int64_t keep = 0);

// The payload of lists.changed.
struct ListsChanged {
  int64_t list_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListsChanged, (), (list_id))

// lists.changed for the list: to its owner alone and privately, to everyone
// for a household list. Nothing without a bus.
void publish_list_changed(events::Bus* bus, const db::MediaList& list);

class Watchlists {
 public:
  Watchlists(db::Statements<db::MediaListQueries> queries, Clock& clock)
      : q_(queries), clock_(clock) {}

  Result<db::MediaList> create(const Context& ctx, int64_t person, std::string_view name,
                               bool remove_watched) const;
  // Each of name and remove_watched only when given; the update time is
  // stamped either way. The caller has checked that the list is the
  // person's own.
  Result<db::MediaList> update(const Context& ctx, std::optional<std::string_view> name,
                               std::optional<bool> remove_watched, const db::MediaList& list) const;
  // Whether the title was added; a title already there keeps its place.
  Result<bool> save(const Context& ctx, const db::MediaList& list, const Title& title) const;

  struct OnlySave {
    db::MediaList list;
    bool made = false;   // the person had none: "Watchlist" was made for it
    bool added = false;  // false when the title was there already
  };
  // The one-button save: to the person's only watchlist, made first when
  // there is none; kSeveralWatchlists with two or more.
  Result<OnlySave> save_to_only(const Context& ctx, int64_t person, const Title& title) const;

  // Whether an entry went.
  Result<bool> remove(const Context& ctx, const db::MediaList& list, std::string_view media_type,
                      int64_t tmdb_id) const;
  // The watchlists the title left, by id, as they were before.
  Result<std::vector<db::MediaList>> remove_everywhere(const Context& ctx, int64_t person,
                                                       std::string_view media_type,
                                                       int64_t tmdb_id) const;

 private:
  Result<db::MediaList> make(const Context& ctx, const db::Queries& tx, int64_t person,
                             std::string_view name, bool remove_watched, std::string_view at) const;
  Result<bool> save_in(const Context& ctx, const db::Queries& tx, int64_t list_id,
                       const Title& title, std::string_view at) const;

  db::Statements<db::MediaListQueries> q_;
  Clock& clock_;
};

// For TMDB ids, when the person finished each of those titles (stored time
// text); the ids left out are not finished.
using FinishedTimes = std::function<Result<std::unordered_map<int64_t, std::string>>(
    std::span<const int64_t> tmdb_ids)>;

// Takes finished titles off the person's watchlists that drop watched
// titles: an entry goes when the title was finished after it was saved.
// The candidates are read and `finished` asked outside the transaction;
// the deletes and touches run in one. Gives the lists changed, as stored.
Result<std::vector<db::MediaList>> leave(const Context& ctx, db::Statements<db::WatchlistQueries> q,
                                         int64_t person, std::string_view media_type,
                                         std::span<const int64_t> tmdb_ids, Time now,
                                         const FinishedTimes& finished);

// leave after a person's watch state of movies or episodes changed
// (item_type "movie" or "episode"), with the finished times read from the
// watch state; lists.changed goes to the person for each list changed.
Status leave_finished(const Context& ctx, db::Statements<db::WatchlistQueries> q, events::Bus* bus,
                      Time now, int64_t person, std::string_view item_type,
                      std::span<const int64_t> item_ids);

}  // namespace vc::lists
