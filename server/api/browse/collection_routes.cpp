// A movie library's TMDB collections: the list, and one collection's page
// with the library's films (marked like every card) and the ones it lacks.
// A collection counts only with two films the person may see; neither
// answer waits on TMDB.
#include <algorithm>
#include <unordered_set>

#include "api/browse/browse_routes.h"
#include "api/frame/collection_records.h"
#include "api/frame/library_rows.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/request_states.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "catalogue/browse_cards.h"
#include "db/queries.h"
#include "parser/unicode.h"
#include "sorting/sorting.h"

namespace vc::api {
namespace {

// Shared by every refusal of the collection page, so a TV library, an unknown collection and one
// with too few visible films cannot be told apart.
constexpr std::string_view kTooFew = "the library has fewer than two films of this collection";

// Prefers what is stored from TMDB and falls back to what the library's own films say, so a
// collection whose record is not stored yet still has a name and pictures.
LibraryCollection collection_from_row(const db::ListLibraryCollectionsRow& row) {
  // Treats an empty string like an absent one. The dereference is reached only when the value is
  // present and not empty.
  auto either = [](const std::optional<std::string>& own, const std::optional<std::string>& film) {
    return own.value_or("").empty() ? film.value_or("") : *own;
  };
  LibraryCollection c;
  c.id = row.collection_id.value_or(0);
  c.name = row.tmdb_name.value_or("").empty() ? row.collection_name : *row.tmdb_name;
  c.count = row.movies;
  // Counts every stored part, even those without a usable id, so it can exceed owned plus missing
  // films. It is 0 while no parts are stored.
  c.total = row.parts ? static_cast<int64_t>(collection_parts(*row.parts).size()) : 0;
  c.poster_path = either(row.poster_path, row.first_poster_path);
  c.backdrop_path = either(row.backdrop_path, row.first_backdrop_path);
  c.first_year = catalogue::aggregate_int(row.first_year);
  c.last_year = catalogue::aggregate_int(row.last_year);
  return c;
}

// For sort keys only; the name shown keeps its case. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which bytes of non-ASCII text can be.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<LibraryCollections> list_collections(const Context& ctx, const BrowseDeps& d,
                                            int64_t library_id) {
  const db::Library lib = TRY(get_library(ctx, library_id, d.queries));
  LibraryCollections out;
  // A library of another type gives an empty list, not an error; an unknown library has already
  // failed above.
  if (lib.type != "movie") return out;
  for (const auto& row : TRY(d.queries.get<db::RelatedQueries>().list_library_collections(
           ctx, viewer_arg(ctx), lib.id)))
    out.items.push_back(collection_from_row(row));
  const bool skip = !d.articles || d.articles->skip();
  // Each key is worked out once and kept beside its collection, so the comparison does not rebuild
  // it. With articles skipped, "The Ant Collection" gets the key "ant collection".
  std::vector<std::pair<std::string, LibraryCollection>> keyed;
  for (auto& c : out.items) keyed.emplace_back(lower_ascii(sorting::title(c.name, skip)), c);
  // A stable sort keeps collections with equal keys in the order the query gave them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) out.items[i] = std::move(keyed[i].second);
  return out;
}

// The library's copy of a film the person may see: the lowest id of a copy
// with a present file, or for a limited person the first they may see by
// library then id; none turns the film back to requestable.
Status library_state_in_limits(const Context& ctx, const db::TitlePageQueries& q,
                               Requestable& item) {
  // On an error or with no copies the item is left as the caller set it, so the caller must have
  // set a state beforehand.
  const auto copies = TRY(q.list_movies_by_tmdb(ctx, item.tmdb_id));
  if (copies.empty()) return ok();
  int64_t lowest = copies.front().id;
  for (const auto& m : copies) lowest = std::min(lowest, m.id);
  item.state = "available";
  item.movie_id = lowest;
  const access::Viewer v = viewer_param(ctx);
  // The lowest id wins when the viewer may see it. Otherwise the copies are tried in query order:
  // with copies 9 and 12 and only 12 visible, the film is available as 12.
  if (v.movie(lowest)) return ok();
  // Clears the id before the search, so a copy the viewer may not see is never named in the
  // answer.
  item.movie_id = 0;
  item.state = "requestable";
  for (const auto& m : copies) {
    if (v.movie(m.id)) {
      item.movie_id = m.id;
      item.state = "available";
      break;
    }
  }
  return ok();
}

// Without a requests service nobody may request films, so what is not in
// some library stays requestable.
void collection_request_states(const Context& ctx, const db::TitlePageQueries& q,
                               std::vector<Requestable>& items) {
  for (Requestable& item : items) {
    // Set before the lookup, so a film whose copies cannot be read still has a valid state. The
    // failure is logged and the loop goes on with the next film.
    item.state = "requestable";
    if (auto st = library_state_in_limits(ctx, q, item); !st)
      log::warn("could not read the library's copies of a collection's film",
                {{"err", st.error()}});
  }
}

// Takes the year from the front of a date: "2003-05-01" gives 2003. Text shorter than four
// characters, or with a non-digit among the first four, gives 0, which means no year.
int64_t part_year(std::string_view date) {
  if (date.size() <= 3) return 0;
  int64_t year = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year;
}

Result<LibraryCollectionDetail> library_collection(const Context& ctx, const BrowseDeps& d,
                                                   const CollectionInput& in) {
  const BrowseReads& q = d.queries;
  const db::Library lib = TRY(get_library(ctx, in.id, q));
  if (lib.type != "movie") return fail(problem(404, std::string(kTooFew)));
  std::optional<LibraryCollection> found;
  // Searches the same viewer-filtered rows the list is made from, so a collection opens here
  // exactly when that person's list shows it.
  for (const auto& row :
       TRY(q.get<db::RelatedQueries>().list_library_collections(ctx, viewer_arg(ctx), lib.id))) {
    if (row.collection_id.value_or(0) == in.collection_id) {
      found = collection_from_row(row);
      break;
    }
  }
  if (!found) return fail(problem(404, std::string(kTooFew)));
  LibraryCollectionDetail page;
  // Fills only the inherited summary part of the page; movies and missing stay empty until the
  // steps below.
  static_cast<LibraryCollection&>(page) = *found;

  const Time now = d.clock.now();
  // TMDB ids of the films shown from this library. A film there that the viewer may not see is not
  // in the set, so it is handled below like any film the library lacks.
  std::unordered_set<int64_t> have;
  const auto ids = TRY(collection_movie_ids(ctx, q, lib.id, in.collection_id));
  if (!ids.empty()) {
    for (const auto& row : TRY(q.get<db::BrowseQueries>().list_movie_cards_by_ids(ctx, ids))) {
      page.movies.push_back(catalogue::movie_item(row, now));
      have.insert(row.tmdb_id);
    }
  }
  // Oldest first; the id settles equal dates so that the order stays the same between requests.
  std::stable_sort(page.movies.begin(), page.movies.end(), [](const auto& a, const auto& b) {
    if (a.release_date != b.release_date) return a.release_date < b.release_date;
    return a.id < b.id;
  });
  // The marks are a nicety: without them the page still shows.
  auto marks = catalogue::load_watch_marks(ctx, q, viewing(ctx), now);
  if (marks) {
    catalogue::apply_marks(*marks, page.movies);
  } else {
    log::warn("could not read the watch marks of a collection's films",
              {{"collection", in.collection_id}, {"err", marks.error()}});
  }

  auto stored = q.get<db::RelatedQueries>().get_tmdb_collection(ctx, in.collection_id);
  if (!stored) {
    // A collection with no stored record still has a page, just without missing films. Any other
    // read error fails the request, unlike the marks above.
    if (stored.error().is(db::kNoRows)) return page;
    return fail(stored.error());
  }
  for (const auto& part : collection_parts(stored->parts)) {
    // Skips parts without a usable id, which could be neither looked up nor requested, and films
    // already shown.
    if (part.id <= 0 || have.contains(part.id)) continue;
    page.missing.push_back({.media_type = "movie",
                            .tmdb_id = part.id,
                            .title = part.title,
                            .year = part_year(part.release_date),
                            .overview = part.overview,
                            .poster_path = part.poster_path});
  }
  // Must come before collection_requests: it resets the state of every item, and run second it
  // would overwrite any state set there.
  collection_request_states(ctx, q, page.missing);
  collection_requests(ctx, d.requests, page.missing);
  // Marks are looked up only for a signed-in user and only when there is a missing film to mark. A
  // failed read is logged and the films go out unmarked.
  if (const auth::User* user = auth::user_from(ctx); user && !page.missing.empty()) {
    Result<catalogue::Watchlisted> lists = catalogue::load_watchlisted(ctx, q, user->id);
    if (lists) {
      for (Requestable& r : page.missing) r.watchlisted = lists->has("movie", r.tmdb_id);
    } else {
      log::warn("could not read the watchlists for a collection's missing films",
                {{"collection", in.collection_id}, {"err", lists.error()}});
    }
  }
  return page;
}

}  // namespace

// The handlers capture d by value, but its members are mostly references and pointers, so the
// clock, snapshots and services behind them must outlive the registered routes.
void register_collections(Api& api, const BrowseDeps& d) {
  api.op<LibraryIdInput, LibraryCollections>(
      {.method = "GET",
       .path = "/api/libraries/{id}/collections",
       .id = "listLibraryCollections",
       .summary = "A movie library's TMDB collections",
       .description = "The collections the library has two films of or more. Empty for a TV "
                      "library. From API level 34.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const LibraryIdInput& in) { return list_collections(call.ctx(), d, in.id); });
  api.op<CollectionInput, LibraryCollectionDetail>(
      {.method = "GET",
       .path = "/api/libraries/{id}/collections/{collectionId}",
       .id = "getLibraryCollection",
       .summary = "A collection's films: the library's, and the ones it lacks to request",
       .description = "404 when the library has fewer than two of its films. The reply never "
                      "waits on TMDB. From API level 34.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const CollectionInput& in) { return library_collection(call.ctx(), d, in); });
}

}  // namespace vc::api
