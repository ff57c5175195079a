// The rows above a library's grid, also merged into Home: what was added
// lately (with the library's unmatched files), what aired lately (TV) and
// what was released lately (movies). Each row costs a bounded number of
// statements whatever the library's size.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/json_keys.h"
#include "catalogue/screen_row.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::db {
class MatchQueries;
class TitleQueries;
class WatchStateQueries;
}  // namespace vc::db

namespace vc::catalogue {

class CatalogueSnapshots;

// Which optional rows a screen builds; the recently added rows are always
// built. A library's rows read only released and aired.
struct RowWants {
  bool continue_watching = false;
  bool released = false;  // recently released movies
  bool aired = false;     // recently aired episodes
  bool followed = false;  // new episodes of followed shows
  bool next_up = false;   // Continue watching also offers next episodes
};

struct LibraryRows {
  std::vector<BrowseItem> recently_added;     // titles and unmatched items
  std::vector<EpisodeCard> recently_aired;    // TV libraries only
  std::vector<BrowseItem> recently_released;  // movie libraries only
  // The screen's drawn rows in the person's order: only with arranged=true.
  std::vector<ScreenRow> rows;
  static constexpr json::FieldOption json_options[] = {{"rows", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LibraryRows, (), (recently_added, recently_aired, recently_released, rows))

// The rows of every screen hold at most this many cards.
inline constexpr int64_t kRowLimit = 20;
// How many of the server's newest aired episodes the recently aired row
// looks at before it reads the library's own by window.
inline constexpr int64_t kAiredReach = 2000;
// The newest episode files a library's recently added shows are made from.
inline constexpr int64_t kAddedEpisodeFiles = 500;
// Files of one show that came within this of its newest are one arrival.
inline constexpr int64_t kArrivalGroupSeconds = 24 * 3600;

// The statements the rows are read with: the library's recent cards, the
// person's watched episodes, the unmatched files and the newest aired
// episodes' read written in place.
using RecentReads = db::Statements<db::BrowseQueries, db::WatchStateQueries, db::LibraryQueries,
                                   db::MatchQueries, db::TitleQueries, db::QueryCore>;

// What one request reads its rows with.
struct RowsRequest {
  RecentReads q;
  const Viewing& viewing;
  Time now;
  // The person's marks laid on the title cards; none without a person.
  const std::optional<WatchMarks>& marks;
  // The kept unmatched cards; absent: read and grouped per request.
  CatalogueSnapshots* snapshots = nullptr;
};

// The library's rows, at most limit cards each; the first failing step
// fails, with no partial rows.
Result<LibraryRows> library_rows(const Context& ctx, const RowsRequest& r, int64_t limit,
                                 const RowWants& wants, const db::Library& library);

// A show's card in the recently added row before any request: what arrived
// and when (added_at), with is_new and the person's finished episodes left
// to the request.
struct AddedShowCard {
  BrowseItem card;
  std::vector<int64_t> episodes;  // of the arrival, ascending
};

// The cards of the shows of a TV library that received episode files
// lately, newest arrival first, at most limit, as the view of viewer (a
// limited person's id, else 0) holds them.
Result<std::vector<AddedShowCard>> added_show_cards(const Context& ctx, const db::BrowseQueries& q,
                                                    int64_t viewer, int64_t limit,
                                                    const db::Library& library);

// One card per show that received episode files lately, newest arrival
// first, its subtitle saying what arrived. A row of at most kRowLimit cards
// for a viewer without limits takes the cards the snapshots keep.
Result<std::vector<BrowseItem>> recently_added_shows(const Context& ctx, const RowsRequest& r,
                                                     int64_t limit, const db::Library& library);

// The episodes that aired lately, the window widened from 30 days to a year
// to all time until the row is full.
Result<std::vector<EpisodeCard>> recently_aired(const Context& ctx, const RowsRequest& r,
                                                int64_t limit, const db::Library& library);

// A time's UTC date, YYYY-MM-DD, as air dates are stored.
std::string utc_date(Time t);

}  // namespace vc::catalogue
