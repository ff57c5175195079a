/*
 * Serves one PUT route for movies and one for shows from a single handler that carries the title
 * kind. A request's text is cleaned, stored on the title, then announced as library.changed with
 * the library id the store step gave back. Each step ends the request when it fails, so a refused
 * text or a missing title announces nothing.
 */
#include "api/library/sort_title_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/sort_title_edits.h"
#include "events/events.h"

namespace vc::api {
namespace {

constexpr std::string_view kDescription =
    "What it is listed as when titles sort by name, for everyone; refreshes from TMDB keep it, "
    "and Fix match to another title starts without one. Sends library.changed for its library. "
    "Admins only.";

enum class TitleKind { Movie, Show };

// Stores the cleaned text on the title and gives the title's library.
Result<int64_t> set_sort_title(const Context& ctx, TitleKind kind, int64_t id,
                               const std::string& text,
                               db::Statements<db::TitleQueries, db::PosterQueries> q) {
  const db::TitleQueries& titles = q;
  const db::PosterQueries& posters = q;
  const bool movie = kind == TitleKind::Movie;
  const std::string missing = movie ? "movie not found" : "show not found";
  int64_t library = 0;
  // The update gives only a row count, so the title is read first to learn its library.
  if (movie) {
    auto m = titles.get_movie(ctx, id);
    if (!m) return fail(not_found(m.error(), missing));
    library = m->library_id;
  } else {
    auto s = titles.get_show(ctx, id);
    if (!s) return fail(not_found(s.error(), missing));
    library = s->library_id;
  }
  const int64_t changed = TRY(movie ? posters.set_movie_sort_title(ctx, text, id)
                                    : posters.set_show_sort_title(ctx, text, id));
  // The title went away between the read and the update.
  if (changed == 0) return fail(problem(404, missing));
  return library;
}

void register_kind(Api& api, const SortTitlesDeps& d, TitleKind kind) {
  const bool movie = kind == TitleKind::Movie;
  api.op<SortTitleInput, SortTitleResult>(
      admin_op({.method = "PUT",
                .path = movie ? "/api/movies/{id}/sort-title" : "/api/shows/{id}/sort-title",
                .id = movie ? "setMovieSortTitle" : "setShowSortTitle",
                .summary = movie ? "Set or clear a movie's sort title"
                                 : "Set or clear a show's sort title",
                .description = std::string(kDescription),
                .tags = {"browse"},
                .errors = {404, 422}}),
      [d, kind](Call& call, const SortTitleInput& in) -> Result<SortTitleResult> {
        // Cleaning comes before the title is looked up. Three spaces clean to "", which is stored
        // as the cleared state and left out of the answer.
        std::string text = TRY(clean_sort_title(in.body.sort_title));
        const int64_t library = TRY(set_sort_title(call.ctx(), kind, in.id, text, d.queries));
        // Published only after the update, so a client that reloads on the event finds the new
        // sort title.
        d.bus.publish(events::kLibraryChanged, json::object{{"libraryId", library}});
        return SortTitleResult{std::move(text)};
      });
}

}  // namespace

void register_sort_titles(Api& api, const SortTitlesDeps& d) {
  register_kind(api, d, TitleKind::Movie);
  register_kind(api, d, TitleKind::Show);
}

}  // namespace vc::api
