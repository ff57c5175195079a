// The library grid's filters, in two stages over marked cards: first the
// filters that may need facts a card does not carry (a show's usual episode
// length, who is in a cast) with the genre list, the year range and
// "watched"; then the named filters, collection, decade, title text, single
// genre and content ratings, counting on the way how many items each genre
// and rating would have.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/browse_cards.h"
#include "catalogue/grid_records.h"
#include "db/browse_queries.h"
#include "db/cast_queries.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::catalogue {

// What the first stage needs beyond the cards.
struct TitleFacts {
  std::unordered_map<int64_t, int64_t> runtimes;  // show id → usual episode minutes
  std::unordered_map<int64_t, std::unordered_set<int64_t>> movie_cast;  // person → movies
  std::unordered_map<int64_t, std::unordered_set<int64_t>> show_cast;   // person → shows
};

// One filter of the first stage; a field at its zero value asks nothing.
struct TitleFilter {
  int64_t runtime_min = 0;
  int64_t runtime_max = 0;
  std::vector<int64_t> people;
  std::vector<std::string> genres;  // all needed, any case
  int64_t year_from = 0;
  int64_t year_to = 0;
  std::string watched;         // "", "watched", "unwatched" or "inProgress"
  bool need_runtimes = false;  // load show lengths without a length bound

  bool asks_nothing() const;
  bool keeps(const TitleFacts& facts, const BrowseItem& item) const;
};

TitleFilter filter_of(const GridQuery& in);
// Show lengths only with a length bound (or need_runtimes), cast sets only
// for the people asked, each person once.
Result<TitleFacts> load_title_facts(const Context& ctx, std::span<const db::Library> libraries,
                                    const TitleFilter& filter,
                                    db::Statements<db::BrowseQueries, db::CastQueries> q);
// The first stage; reads nothing and keeps everything unless one of its
// filters is asked.
Result<std::vector<BrowseItem>> filter_items_more(
    const Context& ctx, const GridQuery& in, std::vector<BrowseItem> items,
    const db::Library& library, db::Statements<db::BrowseQueries, db::CastQueries> q);

// Whether an item passes every named filter ("watched" and unknown names
// pass, except for unmatched items). followed may be null (no follows).
bool passes(std::span<const std::string> filters, const std::unordered_set<int64_t>* followed,
            const BrowseItem& item);

struct FilteredItems {
  std::vector<BrowseItem> items;                         // in incoming order
  std::map<std::string, int64_t> genre_counts;           // after every filter but genre
  std::map<std::string, int64_t> content_rating_counts;  // after every filter but contentRating
};
// The second stage; either set may be null (every lookup false).
FilteredItems filter_items_with(std::vector<BrowseItem> items, const GridQuery& in,
                                const std::unordered_set<int64_t>* followed,
                                const std::unordered_set<int64_t>* collection);
// The same over the items at the given positions, which stay where they
// are: the positions kept, in the order given.
struct FilteredPositions {
  std::vector<uint32_t> kept;
  std::map<std::string, int64_t> genre_counts;
  std::map<std::string, int64_t> content_rating_counts;
};
FilteredPositions filter_positions_with(std::span<const BrowseItem> items,
                                        std::span<const uint32_t> positions, const GridQuery& in,
                                        const std::unordered_set<int64_t>* followed,
                                        const std::unordered_set<int64_t>* collection);

}  // namespace vc::catalogue
