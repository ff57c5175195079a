/*
 * Registers the operation that lists a library's items, and does the checks that must come before
 * the catalogue is asked. A request passes from the availability check to the filter list, then to
 * the library lookup, and the first failure ends it. What remains is handed to the catalogue as a
 * grid query, together with the viewer and the current time.
 */
#include "api/rows_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/library_item_records.h"
#include "api/library_rows.h"
#include "api/operation.h"
#include "api/problem.h"
#include "api/viewer_link.h"
#include "base/text.h"
#include "catalogue/library_items.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// A field missing from this list would silently keep its default, so a new input must be added
// here to have any effect. Designated initialisers must also follow the member order of GridQuery.
catalogue::GridQuery grid_query(const ItemsInput& in) {
  return {.sort = in.sort,
          .order = in.order,
          .filter = in.filter,
          .filters = in.filters,
          .content_rating = in.content_rating,
          .collection = in.collection,
          .genre = in.genre,
          .decade = in.decade,
          .q = in.q,
          .runtime_min = in.runtime_min,
          .runtime_max = in.runtime_max,
          .people = in.people,
          .genres = in.genres,
          .year_from = in.year_from,
          .year_to = in.year_to,
          .limit = in.limit,
          .offset = in.offset};
}

}  // namespace

void register_rows(Api& api, const RowsDeps& d) {
  api.op<ItemsInput, catalogue::ItemList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/items",
       .id = "listLibraryItems",
       .summary = "Browse a library's movies or shows with sorting and filters",
       .description = "Counts, facets, totals and letters describe the whole library or the whole "
                      "filtered list, never only the page.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const ItemsInput& in) -> Result<catalogue::ItemList> {
        // This has to come before the dereference below, since queries may be null.
        TRY(needed(d.queries, "the catalogue is not available"));
        const Context& ctx = call.ctx();
        const db::Queries& q = *d.queries;
        // The frame checks the single filter; list entries are checked here.
        static const std::vector<std::string_view> named = detail::split_one_of(kNamedFilters);
        // The first unknown name ends the request with a 422 that quotes it, before the library is
        // looked up; an empty list passes.
        for (const std::string& f : in.filters)
          if (std::find(named.begin(), named.end(), f) == named.end())
            return fail(problem(422, fmt::format("filters: {} is not a named filter", quote(f))));
        const db::Library library = TRY(get_library(ctx, in.id, q));
        return catalogue::grid_page(ctx, q, {.articles = d.articles, .snapshots = d.snapshots},
                                    viewing(ctx), library, grid_query(in), d.clock.now());
      });
}

}  // namespace vc::api
