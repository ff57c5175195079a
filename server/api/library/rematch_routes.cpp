// The rematch routes: moving a whole show or movie to another TMDB title,
// starting with finding that title (a TMDB search by the library's type),
// each move with a preview that writes nothing.
#include "api/frame/auth_guards.h"
#include "api/frame/file_records.h"
#include "api/frame/group_files.h"
#include "api/frame/library_rows.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/repair_records.h"
#include "api/library/library_holds.h"
#include "api/library/library_routes.h"
#include "db/queries.h"
#include "metadata/matcher.h"
#include "tmdb/client.h"

namespace vc::api {
namespace {

// A rematch that failed for want of TMDB's word (TMDB does not know the
// title, or did not answer) is TMDB's doing: a 502 in its words, logged as
// a warning, not as a fault of this server.
Error rematch_failed(const Error& err) {
  // Both branches answer 502 with the same words and differ in how the failure is recorded. The
  // route test expects a title TMDB does not know to log "request refused" once and "request
  // failed" not at all. Errors of other kinds take the second branch.
  if (err.is(tmdb::kErrNotFound) || err.is(ErrorKind::Unavailable) || err.is(ErrorKind::Timeout))
    return refusal(502, err.message());
  return problem(502, err.message());
}

// Whether a rematch that stopped part-way wrote something browse must hear of.
bool wrote(const metadata::RematchResult& r) {
  // One sign is enough. A run that moved 0 files but left 2 needing an episode still counts, since
  // those files changed too.
  return r.moved > 0 || r.need_episodes > 0 || !r.folder.empty() || r.watched_kept > 0 ||
         r.watched_cleared > 0;
}

// The rematch itself, with the title's library held from scans and passes.
Result<metadata::RematchResult> held_rematch(
    const Context& ctx, const LibrariesDeps& d, int64_t library_id,
    const std::function<std::pair<metadata::RematchResult, Status>(const db::Library&)>& work) {
  // The library is read here and this row is handed to work, so the caller supplies only the id
  // that the title's own row carries.
  const db::Library lib = TRY(d.queries.get<db::LibraryQueries>().get_library(ctx, library_id));
  // Checked before a hold is taken. A refusal here or from take below ends the request before work
  // has run, so nothing is written or announced.
  TRY(not_busy(d, {lib.id}));
  // work gives back a result and a status side by side, where a plain Result would hold one or the
  // other. That is how a run that failed part-way can still tell what it wrote.
  std::pair<metadata::RematchResult, Status> done;
  {
    // Lives only inside this block, so the hold has ended before the change is announced and the
    // answer goes out. Work done after the block is no longer covered by it.
    Holds holds(d);
    TRY(holds.take(ctx, {lib.id}));
    done = work(lib);
  }
  auto& [res, st] = done;
  // Success is always announced, a failure only if something was written. A run that moved 3 files
  // and then failed announces the change and still answers with the error; one that failed before
  // its first write stays silent.
  if (st || wrote(res)) library_changed(d.bus, lib.id);
  if (!st) return fail(rematch_failed(st.error()));
  return res;
}

}  // namespace

// The previews call the matcher directly and take no hold, while both POST routes go through
// held_rematch. Each handler keeps its own copy of d because it runs long after this function has
// returned; whatever d merely refers to has to outlive the routes.
void register_rematch(Api& api, const LibrariesDeps& d) {
  api.op<LibraryCandidatesInput, CandidateList>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/candidates",
                .id = "searchLibraryCandidates",
                .summary = "Search TMDB for shows or movies, by the library's type",
                .tags = {"files"},
                .etag = true,
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const LibraryCandidatesInput& in) -> Result<CandidateList> {
        const Context& ctx = call.ctx();
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        // Asked after the library lookup, so an unknown library answers 404 even when TMDB is not
        // set up.
        TRY(tmdb_ready(d.matcher));
        std::optional<int> year;
        // A year below 1 is treated as no year: 1979 is passed to the search, while 0 leaves year
        // empty.
        if (in.year && *in.year >= 1) year = static_cast<int>(*in.year);
        return search_candidates(ctx, d.matcher, lib.type, in.q, year);
      });
  api.op<RematchPreviewInput, metadata::RematchPlan>(
      admin_op({.method = "GET",
                .path = "/api/shows/{id}/rematch",
                .id = "previewShowRematch",
                .summary = "Preview moving a show's files to another TMDB show",
                .description = "Saves nothing. Counts the files that keep their season and "
                               "episode in the other show, and the watched episodes that carry "
                               "over.",
                .tags = {"files"},
                .etag = true,
                .errors = {404, 502, 503}}),
      [d](Call& call, const RematchPreviewInput& in) -> Result<metadata::RematchPlan> {
        const Context& ctx = call.ctx();
        auto show = d.queries.get<db::TitleQueries>().get_show(ctx, in.id);
        if (!show) return fail(not_found(show.error(), "show not found"));
        TRY(tmdb_ready(d.matcher));
        auto plan = d.matcher.preview_show_rematch(ctx, in.tmdb_id, *show);
        // Once the show is known and TMDB is ready, a failure of the preview is answered as 502,
        // in the same way as a failed rematch.
        if (!plan) return fail(rematch_failed(plan.error()));
        return *plan;
      });
  api.op<RematchInput, metadata::RematchResult>(
      admin_op({.method = "POST",
                .path = "/api/shows/{id}/rematch",
                .id = "rematchShow",
                .summary = "Move a show's files to another TMDB show",
                .description = "Each file keeps its season and episode numbers and is locked; "
                               "files whose episode the other show lacks are left unmatched. "
                               "Watch state moves to the episode with the same numbers. The old "
                               "show is removed.",
                .tags = {"files"},
                .errors = {404, 409, 422, 502, 503}}),
      [d](Call& call, const RematchInput& in) -> Result<metadata::RematchResult> {
        const Context& ctx = call.ctx();
        auto show = d.queries.get<db::TitleQueries>().get_show(ctx, in.id);
        if (!show) return fail(not_found(show.error(), "show not found"));
        // Compared before tmdb_ready, so naming the show's present title gives 422 even without a
        // TMDB key. Past this check the rematch always has a different title as its target.
        if (show->tmdb_id == in.body.tmdb_id)
          return fail(problem(422, "the show is already matched to that TMDB show"));
        TRY(tmdb_ready(d.matcher));
        // Capturing by reference is fine here because held_rematch calls the function before it
        // returns, while in and show are still alive. A remember left out of the body counts as
        // false.
        return held_rematch(ctx, d, show->library_id, [&](const db::Library& lib) {
          return d.matcher.rematch_show(ctx, in.body.tmdb_id, in.body.remember.value_or(false), lib,
                                        *show);
        });
      });
  api.op<RematchPreviewInput, metadata::RematchPlan>(
      admin_op({.method = "GET",
                .path = "/api/movies/{id}/rematch",
                .id = "previewMovieRematch",
                .summary = "Preview moving a movie's files to another TMDB movie",
                .description = "Saves nothing. Every file moves, and every person's watch state "
                               "with it, whichever movie it goes to.",
                .tags = {"files"},
                .etag = true,
                .errors = {404, 503}}),
      [d](Call& call, const RematchPreviewInput& in) -> Result<metadata::RematchPlan> {
        const Context& ctx = call.ctx();
        auto movie = d.queries.get<db::TitleQueries>().get_movie(ctx, in.id);
        if (!movie) return fail(not_found(movie.error(), "movie not found"));
        TRY(tmdb_ready(d.matcher));
        // in.tmdb_id is not passed on, since every file of a movie moves whatever the target is.
        // An id TMDB does not know therefore still gets a preview, and the route lists no 502
        // among its errors.
        return d.matcher.preview_movie_rematch(ctx, *movie);
      });
  api.op<RematchInput, metadata::RematchResult>(
      admin_op({.method = "POST",
                .path = "/api/movies/{id}/rematch",
                .id = "rematchMovie",
                .summary = "Move a movie's files to another TMDB movie",
                .description = "The files are locked to the other movie and watch state moves "
                               "with them. The old movie is removed.",
                .tags = {"files"},
                .errors = {404, 409, 422, 502, 503}}),
      [d](Call& call, const RematchInput& in) -> Result<metadata::RematchResult> {
        const Context& ctx = call.ctx();
        auto movie = d.queries.get<db::TitleQueries>().get_movie(ctx, in.id);
        if (!movie) return fail(not_found(movie.error(), "movie not found"));
        // The same order as for shows: a missing movie gives 404 first, then its own title 422,
        // and only then is TMDB asked for.
        if (movie->tmdb_id == in.body.tmdb_id)
          return fail(problem(422, "the movie is already matched to that TMDB movie"));
        TRY(tmdb_ready(d.matcher));
        // The movie's library is held, and a part-way failure announced, just as for a show; only
        // the matcher call differs.
        return held_rematch(ctx, d, movie->library_id, [&](const db::Library& lib) {
          return d.matcher.rematch_movie(ctx, in.body.tmdb_id, in.body.remember.value_or(false),
                                         lib, *movie);
        });
      });
}

}  // namespace vc::api
