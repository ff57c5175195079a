// The rows at the end of a movie's or show's page: the other films of a
// movie's TMDB collection in the library and More like this. The scoring
// reads only the database; a title whose tags are stale is handed to the
// refresher, and the answer never waits for it.
#include <unordered_map>

#include "api/details/related_routes.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/related_records.h"
#include "api/frame/viewer_link.h"
#include "catalogue/browse_cards.h"
#include "db/errors.h"
#include "db/queries.h"
#include "related/refresher.h"
#include "related/scoring.h"

namespace vc::api {
namespace {

// The most cards a row holds.
constexpr size_t kRowCards = 20;
// The fewest cards a More like this row is shown with.
constexpr size_t kSimilarAtLeast = 3;

// Builds the answer in three steps: get the ordered id lists, load the cards for all the ids
// together, then lay the cards out in list order. The flag picks the movie or the show variant of
// each query.
Result<RelatedRows> related_rows(const Context& ctx, const RelatedDeps& d, bool movie, int64_t id) {
  const std::string_view missing = movie ? "movie not found" : "show not found";
  const access::Viewer viewer = viewer_param(ctx);
  const auto sees = [&](int64_t title) { return movie ? viewer.movie(title) : viewer.show(title); };
  // A title the viewer may not see gets the same 404 as one that does not exist, so the answer
  // does not reveal it.
  if (!sees(id)) return fail(problem(404, std::string(missing)));
  const Time now = d.clock.now();
  related::Visible visible;
  // Stays empty for a viewer without limits. The copied lambda still refers to the locals viewer
  // and movie, so it must not be kept beyond this call.
  if (viewer.limited()) visible = sees;
  auto lists = movie ? related::movie_for(ctx, d.queries, id, now, visible)
                     : related::show_for(ctx, d.queries, id, now, visible);
  // The title can be missing from the database even though the viewer check passed; other errors
  // are passed on as they are.
  if (!lists && lists.error().is(db::kNoRows)) return fail(problem(404, std::string(missing)));
  if (!lists) return fail(std::move(lists).error());
  // Only queues the refresh. The rows below are built from the lists already read, so fresher data
  // show on a later request.
  if (lists->due) d.refresher.want(movie ? "movie" : "show", id);

  RelatedRows out;
  // An id in both lists is requested twice, which is harmless: emplace keeps the first card.
  std::vector<int64_t> ids = lists->collection;
  ids.insert(ids.end(), lists->similar.begin(), lists->similar.end());
  if (ids.empty()) return out;
  // Keyed by id because the order of the rows comes from the lists, not from the order in which
  // the queries return cards.
  std::unordered_map<int64_t, catalogue::BrowseItem> cards;
  TRY(in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
    if (movie) {
      for (const auto& row :
           TRY(d.queries.get<db::BrowseQueries>().list_movie_cards_by_ids(ctx, slice)))
        cards.emplace(row.id, catalogue::movie_item(row, now));
    } else {
      for (const auto& row :
           TRY(d.queries.get<db::BrowseQueries>().list_show_cards_by_ids(ctx, slice)))
        cards.emplace(row.id, catalogue::show_item(row, now));
    }
    // The TRYs above return from this lambda, not from related_rows; in_chunks hands a failure to
    // the outer TRY.
    return ok();
  }));
  // Loaded once for the viewer and used for both rows.
  const auto marks = TRY(catalogue::load_watch_marks(
      ctx, d.queries, viewing(ctx), now,
      movie ? catalogue::MarkedKinds::Movies : catalogue::MarkedKinds::Shows, d.snapshots));
  auto row = [&](std::string row_id, std::string title, const std::vector<int64_t>& list,
                 size_t at_least) {
    RelatedRow r{std::move(row_id), "poster", std::move(title), {}};
    for (int64_t title_id : list) {
      // Counts accepted cards, not ids: of 25 ids with 3 skipped, the first 20 of the other 22 are
      // shown.
      if (r.items.size() == kRowCards) break;
      auto it = cards.find(title_id);
      // Skips an id for which no card was loaded and checks the viewer's access once more for each
      // title.
      if (it == cards.end() || !sees(title_id)) continue;
      // Copied, not moved, because the other row may need the same card.
      r.items.push_back(it->second);
    }
    catalogue::apply_marks(marks, r.items);
    // Two similar titles are below the minimum of 3, so that row is dropped; a collection row
    // needs one card.
    if (r.items.size() >= at_least) out.rows.push_back(std::move(r));
  };
  // Called first so that the collection comes before More like this in the answer.
  if (movie) row("collection", lists->collection_name, lists->collection, 1);
  row("similar", "More like this", lists->similar, kSimilarAtLeast);
  return out;
}

}  // namespace

// Both handlers hold a copy of d, whose clock and refresher are references and must outlive the
// Api.
void register_related(Api& api, const RelatedDeps& d) {
  api.op<RelatedInput, RelatedRows>(
      {.method = "GET",
       .path = "/api/movies/{id}/related",
       .id = "getMovieRelated",
       .summary = "The rows at the end of a movie's page: its collection and More like this",
       .description = "The collection row (the other films of its TMDB collection in the "
                      "library, in release order) when it has a card, then More like this when "
                      "it has three; at most 20 cards each. Never waits on TMDB. From API "
                      "level 30.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404}},
      [d](Call& call, const RelatedInput& in) { return related_rows(call.ctx(), d, true, in.id); });
  api.op<RelatedInput, RelatedRows>(
      {.method = "GET",
       .path = "/api/shows/{id}/related",
       .id = "getShowRelated",
       .summary = "The row at the end of a show's page: More like this",
       .description = "More like this when it has three cards, at most 20. Never waits on "
                      "TMDB. From API level 30.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404}},
      [d](Call& call, const RelatedInput& in) {
        return related_rows(call.ctx(), d, false, in.id);
      });
}

}  // namespace vc::api
