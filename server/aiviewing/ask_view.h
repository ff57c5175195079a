// The library as one person sees it, read once for a question or a day's
// picks: the shared cards of the movie and TV libraries that the viewer
// may see (one card a TMDB title), their genres and content ratings, and
// the person's marks. Ask the library and Tonight read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/card_columns.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class CastQueries;
class ContinueWatchingQueries;
class PosterQueries;
class QueryCore;
class RequestQueries;
class SearchQueries;
class WatchlistQueries;
class WatchStateQueries;
}  // namespace vc::db
namespace vc::catalogue {
class CatalogueSnapshots;
struct LibraryCards;
}  // namespace vc::catalogue

namespace vc::aiviewing {

// One card of a person's view: where the shared card is, what the filter
// reads of it, and the person's marks, so only the cards an answer sends
// are made whole.
struct AskCard {
  const catalogue::CardColumns* columns = nullptr;
  size_t at = 0;
  bool show = false;
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t year = 0;
  int64_t runtime_min = 0;
  int64_t episode_count = 0;
  std::string_view content_rating;  // in the columns' texts
  bool is_new = false;
  bool watchlisted = false;
  bool watched = false;
  double progress = 0;
  std::optional<int64_t> unwatched_count;
  int64_t new_episode_count = 0;
  std::string_view kind() const { return show ? "show" : "movie"; }
};

// One person's view of the library for one request.
struct AskView {
  access::Viewer viewer;  // whose view it is, for the titles looked up
  std::vector<AskCard> cards;
  std::vector<db::Library> libraries;  // the movie and TV libraries
  std::vector<std::string> genres;
  std::vector<std::string> ratings;  // "unrated" for cards without one
  // The shared cards the view points into.
  std::vector<std::shared_ptr<const catalogue::LibraryCards>> held;
  // The whole card at a position, with the person's marks.
  catalogue::BrowseItem card(size_t at) const;
};

// What the view and the answers read: the libraries and their cards, the
// person's marks and watchlists, the cast and the title order of a filter,
// the people a form names (statements written in place), the plain title
// search, and the library's copies of a title looked up for request.
using AskReads =
    db::Statements<db::LibraryQueries, db::BrowseQueries, db::CastQueries, db::PosterQueries,
                   db::SearchQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                   db::WatchlistQueries, db::RequestQueries, db::QueryCore>;

// The view of who is viewing; without snapshots each library's cards are
// read from the statements.
Result<AskView> ask_view_of(const Context& ctx, const AskReads& q,
                            catalogue::CatalogueSnapshots* snapshots,
                            const catalogue::Viewing& viewing, Time now);

// The card as the grid's filter and marks read it: only the facts they use.
void fill_probe(catalogue::BrowseItem& probe, const AskCard& c);

}  // namespace vc::aiviewing
