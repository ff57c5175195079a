// A title's copies by TMDB id, for an app signed in to several servers:
// every library's copy with a present file that the person may see. An id
// the library lacks answers an empty list, never 404.
#include "api/browse/browse_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Both operations below use this one text, so the API document promises the same behaviour for
// movies and shows.
constexpr std::string_view kDescription =
    "For an app signed in to several servers, which shows a title on more than one as one card "
    "and offers each server's copy when it plays. Answers with an empty list, never an error, "
    "when the library doesn't have it. From API level 34.";

// The sign-in check comes first, so a request without a user fails before any query runs; the user
// itself isn't needed here. Copies the viewer may not see are dropped silently, so a hidden copy
// and an absent one give the same answer, an empty list included.
Result<MovieCopies> find_movies(const Context& ctx, const BrowseDeps& d, int64_t tmdb_id) {
  TRY(current_user(ctx));
  const access::Viewer v = viewer_param(ctx);
  MovieCopies out;
  for (const db::Movie& m :
       TRY(d.queries.get<db::TitlePageQueries>().list_movies_by_tmdb(ctx, tmdb_id)))
    if (v.movie(m.id)) out.items.push_back(movie_from_db(m));
  // Runs after the filter, so only copies the viewer may see are marked. The last argument is the
  // list of shows, empty here.
  TRY(mark_titles(ctx, d.queries, out.items, {}));
  return out;
}

Result<ShowCopies> find_shows(const Context& ctx, const BrowseDeps& d, int64_t tmdb_id) {
  TRY(current_user(ctx));
  const access::Viewer v = viewer_param(ctx);
  ShowCopies out;
  for (const db::Show& s :
       TRY(d.queries.get<db::TitlePageQueries>().list_shows_by_tmdb(ctx, tmdb_id)))
    if (v.show(s.id)) out.items.push_back(show_from_db(s));
  // The mirror of find_movies: the movie list is the empty one.
  TRY(mark_titles(ctx, d.queries, {}, out.items));
  return out;
}

}  // namespace

// Each handler captures its own copy of d, because it runs for later requests, when the reference
// passed in here may no longer be valid.
void register_titles_by_tmdb(Api& api, const BrowseDeps& d) {
  api.op<TmdbLookupInput, MovieCopies>(
      {.method = "GET",
       .path = "/api/movies",
       .id = "findMoviesByTMDB",
       .summary = "The library's copies of a movie, by its TMDB id",
       .description = std::string(kDescription),
       .tags = {"browse"},
       .errors = {401, 422}},
      [d](Call& call, const TmdbLookupInput& in) {
        return find_movies(call.ctx(), d, in.tmdb_id);
      });
  api.op<TmdbLookupInput, ShowCopies>(
      {.method = "GET",
       .path = "/api/shows",
       .id = "findShowsByTMDB",
       .summary = "The library's copies of a show, by its TMDB id",
       .description = std::string(kDescription),
       .tags = {"browse"},
       .errors = {401, 422}},
      [d](Call& call, const TmdbLookupInput& in) { return find_shows(call.ctx(), d, in.tmdb_id); });
}

}  // namespace vc::api
