/*
 * Lets an admin see, choose, upload and reset the poster of a movie, show or season through one
 * service shared by the three kinds. A request first resolves its row into a Target; a read then
 * lists TMDB's posters, while each change hands apply a step that yields the new path. Under one
 * lock apply runs the step, stores the row, updates history's copy, sweeps unused pictures and
 * announces the change. The step has to come before the row, and the row before the sweep, since
 * the sweep keeps just the pictures that rows name.
 */
#include "api/browse/poster_routes.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "artwork/store.h"
#include "base/text.h"
#include "db/queries.h"
#include "events/events.h"
#include "images/cache.h"
#include "tmdb/client.h"

namespace vc::api {
namespace {

// Counted per list, so a season's answer can hold 60 posters of its own and 60 of its show.
constexpr size_t kMaxChoices = 60;
// 20 * 1024 * 1024 bytes, the 20 MB that the too-large message speaks of; the upload operation
// takes it as its body limit.
constexpr int64_t kMaxUploadBytes = 20'971'520;
constexpr std::string_view kNotListed = "not one of TMDB's posters for this";
constexpr std::string_view kNoStore = "this server keeps no pictures of its own";

enum class Kind { Movie, Show, Season };

// What differs between the kinds in routes and texts, so that one set of handlers serves them.
struct KindFacts {
  Kind kind;
  std::string_view name;   // "movie": logs and the not-found sentence
  std::string_view title;  // "Movie": operation ids
  std::string_view base;   // "/movies/{id}"
  std::string_view words;  // "a movie's"
};
// The registered handlers keep references into this table, so its rows must live as long as the
// routes do; static storage sees to that.
constexpr KindFacts kKinds[] = {
    {Kind::Movie, "movie", "Movie", "/movies/{id}", "a movie's"},
    {Kind::Show, "show", "Show", "/shows/{id}", "a show's"},
    {Kind::Season, "season", "Season", "/seasons/{id}", "a season's"},
};

// What a poster request works on.
struct Target {
  const KindFacts* kind = nullptr;
  int64_t id = 0;
  int64_t library_id = 0;  // a season's: its show's
  std::string poster_path;
  std::string own;  // the match's own poster
  // Empty while the match's own poster is shown; otherwise how the choice was made: "tmdb", "url"
  // or "upload".
  std::string source;
  int64_t tmdb_id = 0;  // the movie's or show's (a season's show's)
  int64_t season_number = 0;
};

std::string not_found_text(const KindFacts& k) {
  return fmt::format("{} not found", k.name);
}

template <class Row>
void fill_poster(Target& t, const Row& row) {
  // The row keeps the shown poster in poster_path and, once someone has chosen another, the
  // match's in poster_tmdb. With source "upload", poster_path "/a.jpg" and poster_tmdb "/b.jpg",
  // own is "/b.jpg"; with an empty source both are poster_path.
  t.poster_path = row.poster_path.value_or("");
  t.source = row.poster_source;
  t.own = t.source.empty() ? t.poster_path : row.poster_tmdb.value_or("");
}

// Reads the rows afresh for each request; a failed read goes through not_found with the kind's own
// sentence.
Result<Target> find_target(const Context& ctx, const db::TitleQueries& q, const KindFacts& k,
                           int64_t id) {
  Target t{.kind = &k, .id = id};
  switch (k.kind) {
    case Kind::Movie: {
      auto m = q.get_movie(ctx, id);
      if (!m) return fail(not_found(m.error(), not_found_text(k)));
      fill_poster(t, *m);
      t.library_id = m->library_id;
      t.tmdb_id = m->tmdb_id;
      break;
    }
    case Kind::Show: {
      auto s = q.get_show(ctx, id);
      if (!s) return fail(not_found(s.error(), not_found_text(k)));
      fill_poster(t, *s);
      t.library_id = s->library_id;
      t.tmdb_id = s->tmdb_id;
      break;
    }
    case Kind::Season: {
      auto season = q.get_season(ctx, id);
      if (!season) return fail(not_found(season.error(), not_found_text(k)));
      // A season's row leads to its show, which supplies the library and the TMDB id. TMDB
      // addresses a season by show id and season number, so both are needed later.
      auto show = q.get_show(ctx, season->show_id);
      if (!show) return fail(not_found(show.error(), "show not found"));
      fill_poster(t, *season);
      t.library_id = show->library_id;
      t.tmdb_id = show->tmdb_id;
      t.season_number = season->number;
      break;
    }
  }
  return t;
}

// TMDB's posters for a target: a season's own and its show's. error is
// set when a list the answer lacks failed (the client's text, with its
// key and query hidden).
struct Listed {
  std::vector<tmdb::Poster> posters;
  std::vector<tmdb::Poster> show_posters;
  std::optional<Error> error;
};

// Never fails as a whole: callers get whatever lists arrived and judge error beside them.
Listed list_posters(const Context& ctx, const tmdb::Client& tmdb, const Target& t) {
  Listed out;
  if (t.kind->kind != Kind::Season) {
    auto got = t.kind->kind == Kind::Movie ? tmdb.get_movie_posters(ctx, t.tmdb_id)
                                           : tmdb.get_tv_posters(ctx, t.tmdb_id);
    if (got)
      out.posters = std::move(*got);
    else
      out.error = got.error();
    return out;
  }
  // Both lists are requested before either result is looked at, because the show's can stand in
  // for a season's that failed.
  auto season = tmdb.get_season_posters(ctx, t.tmdb_id, t.season_number);
  auto show = tmdb.get_tv_posters(ctx, t.tmdb_id);
  if (season) out.posters = std::move(*season);
  if (show) {
    // With the show's list there is something to choose from: a failure of
    // the season's own list is dropped.
    out.show_posters = std::move(*show);
    return out;
  }
  // The show's list failed here. If the season's arrived, its posters go out together with the
  // show's error; if both failed, the messages are joined as "season; show" under the show's error
  // kind.
  out.error = season ? show.error()
                     : Error(show.error().kind(), fmt::format("{}; {}", season.error().message(),
                                                              show.error().message()));
  return out;
}

// The path must begin with a slash, and the rest must pass the image cache's file check. An empty
// path fails at the first test.
bool tmdb_picture_path(std::string_view p) {
  return p.starts_with('/') && images::allowed_file(p.substr(1));
}

// English and wordless posters first, each group in TMDB's order; only
// paths a client may load; at most 60.
std::vector<PosterChoice> choices(const std::vector<tmdb::Poster>& posters) {
  std::vector<PosterChoice> out;
  // Two passes over the same list keep TMDB's order inside each group: languages fr, en, none come
  // out as en, none, fr.
  for (bool first_group : {true, false}) {
    for (const tmdb::Poster& p : posters) {
      // The limit spans both passes, so 60 usable English or wordless posters leave no room for
      // other languages.
      if (out.size() == kMaxChoices) return out;
      const bool english = p.language == "en" || p.language.empty();
      if (english != first_group || !tmdb_picture_path(p.file_path)) continue;
      out.push_back({p.file_path, p.width, p.height, p.language});
    }
  }
  return out;
}

// A client without a key counts as no client, so callers may use the pointer once this returns
// true.
bool has_key(const tmdb::Client* tmdb) {
  return tmdb != nullptr && !tmdb->key().empty();
}

// The artwork store's failures as the answers people see.
Error picture_error(const Context& ctx, const Error& err, std::string_view location) {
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
    note_failure(ctx, err.message());
    return problem(502, "We couldn't get a picture from that link.",
                   {{err.message(), std::string(location), std::nullopt}});
  }
  // Whatever matches none of the cases above is passed on unchanged.
  return err;
}

// Gives the new poster path (empty: back to the match's own), or an error
// that leaves everything as it was.
using PictureStep = std::function<Result<std::string>(const Target&)>;

// Holds the dependencies and the lock that changes share. The three changing methods differ in the
// step they give apply; options only reads and takes no lock.
class PosterService {
 public:
  explicit PosterService(PostersDeps d) : d_(std::move(d)) {}

  Result<PosterOptions> options(Call& call, const KindFacts& k, int64_t id) const {
    TRY(require_admin(call.ctx()));
    const Target t = TRY(find_target(call.ctx(), d_.queries, k, id));
    PosterOptions out{.poster_path = t.poster_path, .poster_source = t.source, .tmdb_path = t.own};
    // With no usable key the stored facts are still answered; the lists and tmdb_available keep
    // their defaults.
    if (!has_key(d_.tmdb)) return out;
    Listed listed = list_posters(call.ctx(), *d_.tmdb, t);
    // A TMDB failure is logged and does not fail the request, so the admin still sees the current
    // poster.
    if (listed.error)
      d_.log.warn("could not list TMDB's posters",
                  {{"kind", k.name}, {"id", id}, {"err", listed.error->message()}});
    // Tells a TMDB that failed outright from one with nothing to offer: an empty list without an
    // error still counts as available, and so does one list out of two. It looks at the lists
    // before choices filters them.
    out.tmdb_available = !listed.error || !listed.posters.empty() || !listed.show_posters.empty();
    out.posters = choices(listed.posters);
    out.show_posters = choices(listed.show_posters);
    return out;
  }

  Result<PosterResult> set(Call& call, const KindFacts& k, const SetPosterInput& in) {
    const std::string tmdb_path(trim(in.body.tmdb_path.value_or("")));
    const std::string url(trim(in.body.url.value_or("")));
    // Equal emptiness means both or neither were given. Values are trimmed first, so a url of
    // blanks beside a tmdbPath counts as absent.
    if (tmdb_path.empty() == url.empty())
      return fail(problem(422, "give tmdbPath or url, one of them"));
    if (!url.empty()) {
      // The step captures call by reference, which holds because apply runs it before set returns.
      return apply(call, k, in.id, "url", [this, &call, url](const Target&) -> Result<std::string> {
        TRY(needed(d_.artwork, kNoStore));
        auto name = d_.artwork->fetch(call.ctx(), url);
        if (!name) return fail(picture_error(call.ctx(), name.error(), "body.url"));
        // The store gives a bare file name; the slash puts it in the same form as TMDB's paths, so
        // poster_path has one shape whatever the source.
        return "/" + *name;
      });
    }
    return apply(call, k, in.id, "tmdb",
                 [this, &call, tmdb_path](const Target& t) -> Result<std::string> {
                   return tmdb_choice(call.ctx(), t, tmdb_path);
                 });
  }

  // The body is the picture itself, captured by reference rather than copied, and saved only once
  // apply has checked the admin and found the target.
  Result<PosterResult> upload(Call& call, const KindFacts& k, const UploadPosterInput& in) {
    return apply(call, k, in.id, "upload",
                 [this, &call, &in](const Target&) -> Result<std::string> {
                   TRY(needed(d_.artwork, kNoStore));
                   auto name = d_.artwork->save(in.body);
                   if (!name) return fail(picture_error(call.ctx(), name.error(), "body"));
                   return "/" + *name;
                 });
  }

  // Without a step the path stays empty and the source is "", which is how apply stores a return
  // to the match's own poster.
  Result<PosterResult> reset(Call& call, const KindFacts& k, int64_t id) {
    return apply(call, k, id, "", nullptr);
  }

 private:
  Result<std::string> tmdb_choice(const Context& ctx, const Target& t,
                                  const std::string& path) const {
    // The match's own poster: a reset, whatever TMDB lists today.
    if (path == t.own) return std::string();
    // Paths that name a custom picture are refused too: this route takes TMDB's posters only, and
    // a bad path is turned away before TMDB is asked.
    if (!tmdb_picture_path(path) || images::custom_file(std::string_view(path).substr(1)))
      return fail(problem(422, std::string(kNotListed)));
    if (!has_key(d_.tmdb)) return fail(problem(503, "TMDB API key not configured"));
    Listed listed = list_posters(ctx, *d_.tmdb, t);
    // The lists are searched before the error is considered, so a path found in the list that did
    // arrive is accepted even when the other failed.
    for (const auto* list : {&listed.posters, &listed.show_posters})
      for (const tmdb::Poster& p : *list)
        if (p.file_path == path) return path;
    // Not found while a list is missing proves nothing about the path, so this is a 502; the 422
    // below needs an answer without an error.
    if (listed.error) {
      note_failure(ctx, listed.error->message());
      return fail(problem(502, listed.error->message()));
    }
    return fail(problem(422, std::string(kNotListed)));
  }

  // The common course of each change. Errors up to and including the row's update fail the
  // request; the history copy and the sweep after it only log theirs, because the poster is
  // already stored.
  Result<PosterResult> apply(Call& call, const KindFacts& k, int64_t id, std::string_view source,
                             const PictureStep& step) {
    const Context& ctx = call.ctx();
    const auth::User user = TRY(require_admin(ctx));
    const db::PosterQueries& q = d_.queries;
    const Target t = TRY(find_target(ctx, d_.queries, k, id));
    // Held to the answer, so no sweep runs between saving a picture and
    // storing the row that names it.
    std::lock_guard lock(*mu_);
    std::string path;
    // A failing step returns here, before any row is written.
    if (step) {
      path = TRY(step(t));
      // A step may turn into a reset by giving an empty path; clearing source keeps the row from
      // saying "tmdb" over the match's own poster.
      if (path.empty()) source = "";
    }
    // A reset is passed to the query as no value, not as an empty string.
    std::optional<std::string_view> new_path;
    if (!path.empty()) new_path = path;
    PosterResult out;
    // The answer is built from the row each query returns, since path is empty after a reset and
    // cannot say which poster is now shown. A title deleted since find_target ends as not found.
    switch (k.kind) {
      case Kind::Movie: {
        auto row = q.set_movie_poster(ctx, source, new_path, id);
        if (!row) return fail(not_found(row.error(), not_found_text(k)));
        out = {row->poster_path.value_or(""), row->poster_source};
        break;
      }
      case Kind::Show: {
        auto row = q.set_show_poster(ctx, source, new_path, id);
        if (!row) return fail(not_found(row.error(), not_found_text(k)));
        out = {row->poster_path.value_or(""), row->poster_source};
        break;
      }
      case Kind::Season: {
        auto row = q.set_season_poster(ctx, source, new_path, id);
        if (!row) return fail(not_found(row.error(), not_found_text(k)));
        out = {row->poster_path.value_or(""), row->poster_source};
        break;
      }
    }
    // History's copy is kept for movies and shows; a season's change leaves it alone. It takes
    // out.poster_path, the stored result, so a reset is copied as well.
    if (k.kind != Kind::Season) {
      auto copied = k.kind == Kind::Movie ? q.set_movie_history_poster(ctx, out.poster_path, id)
                                          : q.set_show_history_poster(ctx, out.poster_path, id);
      if (!copied)
        d_.log.warn("could not update history's copy of a poster",
                    {{"kind", k.name}, {"id", id}, {"err", copied.error()}});
    }
    // Runs after the update so that the replaced picture is no longer named by this row and the
    // new one already is.
    if (auto st = sweep_artwork(ctx, q, d_.artwork, d_.images_dir); !st)
      d_.log.warn("could not clear unused posters", {{"err", st.error()}});
    d_.log.info("poster changed",
                {{"user", user.name}, {"kind", k.name}, {"id", id}, {"source", source}});
    // The bus is optional, and nothing is published when the library can't be read.
    if (d_.bus && d_.queries.get<db::LibraryQueries>().get_library(ctx, t.library_id))
      d_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", t.library_id}});
    return out;
  }

  PostersDeps d_;
  // A mutex can't be copied or moved; behind a shared pointer, a copied service would still take
  // the same lock.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

// Adds the four operations of one kind. Each handler holds a share of the service, which keeps it
// alive after registration, and a reference to its row of kKinds.
void register_kind(Api& api, const std::shared_ptr<PosterService>& service, const KindFacts& k) {
  const std::string base = "/api" + std::string(k.base);
  // Cuts two characters without looking at them, so words must end in 's in each row of kKinds: "a
  // season's" gives "a season".
  const std::string bare(k.words.substr(0, k.words.size() - 2));  // "a movie"
  api.op<PosterInput, PosterOptions>(
      admin_op({.method = "GET",
                .path = base + "/posters",
                .id = fmt::format("get{}Posters", k.title),
                .summary = "The posters an admin can choose for " + bare,
                .description = "The poster shown now, the match's own, and TMDB's other posters. "
                               "Admins only.",
                .tags = {"posters"},
                // As every read of a movie's or show's pages.
                .etag = k.kind != Kind::Season,
                .errors = {404}}),
      [service, &k](Call& call, const PosterInput& in) -> Result<PosterOptions> {
        return service->options(call, k, in.id);
      });
  api.op<SetPosterInput, PosterResult>(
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
      [service, &k](Call& call, const SetPosterInput& in) -> Result<PosterResult> {
        return service->set(call, k, in);
      });
  api.op<UploadPosterInput, PosterResult>(
      admin_op({.method = "POST",
                .path = base + "/poster/upload",
                .id = fmt::format("upload{}Poster", k.title),
                .summary = fmt::format("Upload a picture as {} poster", k.words),
                .description = "The request body is the picture itself. It is kept as a JPEG of "
                               "at most 2000 by 3000. Admins only.",
                .tags = {"posters"},
                .errors = {404, 413, 415, 422, 503},
                .max_body = kMaxUploadBytes}),
      [service, &k](Call& call, const UploadPosterInput& in) -> Result<PosterResult> {
        return service->upload(call, k, in);
      });
  api.op<PosterInput, PosterResult>(
      admin_op({.method = "DELETE",
                .path = base + "/poster",
                .id = fmt::format("reset{}Poster", k.title),
                .summary = "Go back to the match's own poster for " + bare,
                .tags = {"posters"},
                .errors = {404}}),
      [service, &k](Call& call, const PosterInput& in) -> Result<PosterResult> {
        return service->reset(call, k, in.id);
      });
}

}  // namespace

// Without a store there is nothing to clear, and that counts as success. If the list of posters
// can't be read, it returns before the sweep, so no picture is judged unused from a missing list.
Status sweep_artwork(const Context& ctx, const db::PosterQueries& queries,
                     const artwork::Store* store, const std::string& images_dir) {
  if (store == nullptr) return ok();
  auto paths = TRY(queries.list_custom_posters(ctx));
  std::vector<std::string> in_use;
  in_use.reserve(paths.size());
  // A null poster becomes an empty string, which names no picture.
  for (auto& p : paths) in_use.push_back(p.value_or(""));
  TRY(store->sweep(in_use, images_dir));
  return ok();
}

void register_posters(Api& api, const PostersDeps& d) {
  // One service for the three kinds means one lock: with a lock per kind, the sweep after a
  // movie's change could remove a picture just saved for a show whose row does not name it yet.
  auto service = std::make_shared<PosterService>(d);
  for (const KindFacts& k : kKinds) register_kind(api, service, k);
}

}  // namespace vc::api
