// The rematch routes: moving a whole show or movie to another TMDB title
// starts with finding that title, a TMDB search by the library's type.
#include "api/auth_guards.h"
#include "api/file_records.h"
#include "api/group_files.h"
#include "api/library_routes.h"
#include "api/library_rows.h"
#include "api/registrars.h"
#include "metadata/matcher.h"

namespace vc::api {

void register_rematch(Api& api, const LibrariesDeps& d) {
  api.op<LibraryCandidatesInput, CandidateList>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/candidates",
                .id = "searchLibraryCandidates",
                .summary = "Search TMDB for shows or movies, by the library's type",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const LibraryCandidatesInput& in) -> Result<CandidateList> {
        const Context& ctx = call.ctx();
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        TRY(tmdb_ready(d.matcher));
        std::optional<int> year;
        if (in.year && *in.year >= 1) year = static_cast<int>(*in.year);
        return search_candidates(ctx, *d.matcher, lib.type, in.q, year);
      });
}

}  // namespace vc::api
