/*
 * Registers the admin routes that list, choose, upload and reset posters, the same four for each
 * kind of title. register_posters builds one artwork::Posters service and passes it with each row
 * of kKinds to register_kind, whose handlers check for an admin, call the service with the row's
 * kind and return the result through answered. That helper hands successes on and sends failures
 * to poster_error, which turns the service's errors into statuses and wording for people. The
 * service and the table must outlive the handlers, since each handler holds on to both.
 */
#include "api/details/poster_routes.h"

#include <fmt/format.h>

#include <memory>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "artwork/store.h"
#include "base/text.h"

namespace vc::api {
namespace {

// 20 × 1,024 × 1,024 bytes, the body limit of the upload operation alone; a body one byte longer
// is answered 413.
constexpr int64_t kMaxUploadBytes = 20'971'520;

using artwork::PosterKind;

struct KindFacts {
  PosterKind kind;
  std::string_view title;  // "Movie": operation ids
  std::string_view base;   // "/movies/{id}"
  std::string_view words;  // "a movie's"
};
// The handlers keep a reference to their row, so the rows need static storage: one built inside a
// function would be gone by the time a request arrives. Each words must end in "'s", which
// register_kind cuts off.
constexpr KindFacts kKinds[] = {
    {PosterKind::Movie, "Movie", "/movies/{id}", "a movie's"},
    {PosterKind::Show, "Show", "/shows/{id}", "a show's"},
    {PosterKind::Season, "Season", "/seasons/{id}", "a season's"},
};

// The poster service's and the store's failures as the answers people see;
// location is where in the request the picture came from.
Error poster_error(const Context& ctx, const Error& err, std::string_view location) {
  if (err.is(artwork::kNoStore)) return unavailable(err.message());
  if (err.is(artwork::kNoTmdbKey)) return problem(503, err.message());
  if (err.is(artwork::kTmdbUnreachable)) {
    note_failure(ctx, err.message());
    return problem(502, err.message());
  }
  // A link that leads to a web page ends here too, like an upload in another format: the bytes did
  // arrive, so the answer is 422 and not 502.
  if (err.is(artwork::kNotAPicture))
    return problem(422, "That file isn't a picture we can use (JPEG, PNG or WebP).");
  if (err.is(artwork::kTooLarge)) return problem(422, "That picture is too large (20 MB at most).");
  if (const artwork::FetchError* fe = artwork::fetch_error(err)) {
    if (fe->blocked)
      return problem(422,
                     "That link points to this network, which isn't allowed. Upload the picture "
                     "instead.");
    // A link that is not http(s) is the caller's input, not a failed fetch.
    if (err.is(ErrorKind::Invalid))
      return problem(422, "That link must start with http:// or https://.",
                     {{err.message(), std::string(location), std::nullopt}});
    // What is left is a failure on the far side, say a host answering 404 for the picture. It
    // becomes a 502 with the fetch's own reason as the one errors entry, placed at location, which
    // is "body.url" for the PUT route.
    note_failure(ctx, err.message());
    return problem(502, "We couldn't get a picture from that link.",
                   {{err.message(), std::string(location), std::nullopt}});
  }
  // An error matched by none of the above keeps its own status and text, such as the 404 "movie
  // not found" for an unknown id.
  return err;
}

template <class T>
Result<T> answered(const Context& ctx, Result<T> got, std::string_view location = "") {
  if (got) return got;
  return fail(poster_error(ctx, got.error(), location));
}

void register_kind(Api& api, const std::shared_ptr<artwork::Posters>& service, const KindFacts& k) {
  const std::string base = "/api" + std::string(k.base);
  const std::string bare(k.words.substr(0, k.words.size() - 2));  // "a movie"
  api.op<PosterInput, artwork::PosterOptions>(
      admin_op({.method = "GET",
                .path = base + "/posters",
                .id = fmt::format("get{}Posters", k.title),
                .summary = "The posters an admin can choose for " + bare,
                .description = "The poster shown now, the match's own, and TMDB's other posters. "
                               "Admins only.",
                .tags = {"posters"},
                // As every read of a movie's or show's pages.
                .etag = k.kind != PosterKind::Season,
                .errors = {404}}),
      [service, &k](Call& call, const PosterInput& in) -> Result<artwork::PosterOptions> {
        TRY(require_admin(call.ctx()));
        return answered(call.ctx(), service->options(call.ctx(), k.kind, in.id));
      });
  api.op<SetPosterInput, artwork::PosterResult>(
      admin_op({.method = "PUT",
                .path = base + "/poster",
                .id = fmt::format("set{}Poster", k.title),
                .summary =
                    fmt::format("Choose {} poster: one of TMDB's, or a picture at a link", k.words),
                .description = "A link is fetched once and the picture kept on the server; links "
                               "into the server's own network are refused. The choice stays "
                               "through refreshes from TMDB. Admins only.",
                .tags = {"posters"},
                .errors = {404, 422, 502, 503}}),
      [service, &k](Call& call, const SetPosterInput& in) -> Result<artwork::PosterResult> {
        // Trimmed first so that a field of blanks counts as absent. The equality below holds when
        // both are given and when neither is, so exactly one source gets past it: {"tmdbPath":"
        // "} leaves two empty strings and is refused.
        const std::string tmdb_path(trim(in.body.tmdb_path.value_or("")));
        const std::string url(trim(in.body.url.value_or("")));
        if (tmdb_path.empty() == url.empty())
          return fail(problem(422, "give tmdbPath or url, one of them"));
        const Context& ctx = call.ctx();
        const auth::User admin = TRY(require_admin(ctx));
        if (!url.empty())
          return answered(ctx, service->choose_link(ctx, admin.name, k.kind, in.id, url),
                          "body.url");
        return answered(ctx, service->choose_tmdb(ctx, admin.name, k.kind, in.id, tmdb_path));
      });
  api.op<UploadPosterInput, artwork::PosterResult>(
      admin_op({.method = "POST",
                .path = base + "/poster/upload",
                .id = fmt::format("upload{}Poster", k.title),
                .summary = fmt::format("Upload a picture as {} poster", k.words),
                .description = "The request body is the picture itself. It is kept as a JPEG of "
                               "at most 2000 by 3000. Admins only.",
                .tags = {"posters"},
                .errors = {404, 413, 415, 422, 503},
                .max_body = kMaxUploadBytes}),
      [service, &k](Call& call, const UploadPosterInput& in) -> Result<artwork::PosterResult> {
        const auth::User admin = TRY(require_admin(call.ctx()));
        return answered(call.ctx(), service->upload(call.ctx(), admin.name, k.kind, in.id, in.body),
                        "body");
      });
  api.op<PosterInput, artwork::PosterResult>(
      admin_op({.method = "DELETE",
                .path = base + "/poster",
                .id = fmt::format("reset{}Poster", k.title),
                .summary = "Go back to the match's own poster for " + bare,
                .tags = {"posters"},
                .errors = {404}}),
      [service, &k](Call& call, const PosterInput& in) -> Result<artwork::PosterResult> {
        const auth::User admin = TRY(require_admin(call.ctx()));
        return answered(call.ctx(), service->reset(call.ctx(), admin.name, k.kind, in.id));
      });
}

}  // namespace

void register_posters(Api& api, const PostersDeps& d) {
  // One service is shared by all twelve handlers (three kinds, four routes), each holding its own
  // shared_ptr, so it lives until the last of them is gone. The TMDB client goes in as a bare
  // pointer and has to outlive them.
  auto service =
      std::make_shared<artwork::Posters>(artwork::PostersOptions{.queries = d.queries,
                                                                 .bus = d.bus,
                                                                 .store = d.artwork,
                                                                 .images_dir = d.images_dir,
                                                                 .tmdb = &d.tmdb,
                                                                 .log = d.log});
  for (const KindFacts& k : kKinds) register_kind(api, service, k);
}

}  // namespace vc::api
