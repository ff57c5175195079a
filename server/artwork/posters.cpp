/*
 * Lists the posters that can be chosen for a movie, show or season, and stores the choice. options
 * only reads: it loads the title and asks TMDB for its lists. The four ways to change a poster all
 * go through apply, each passing a step that yields the new path, or none for a reset. apply holds
 * mu_ while it runs the step, writes the row, updates the history's copy, sweeps unused pictures
 * and announces the change. An empty path stands throughout for going back to the match's own
 * poster.
 */
#include "artwork/posters.h"

#include <fmt/format.h>

#include <optional>

#include "artwork/store.h"
#include "db/errors.h"
#include "events/events.h"
#include "images/cache.h"
#include "tmdb/client.h"

namespace vc::artwork {
namespace {

constexpr size_t kMaxChoices = 60;
constexpr std::string_view kNotListed = "not one of TMDB's posters for this";

std::string_view kind_name(PosterKind k) {
  switch (k) {
    case PosterKind::Movie:
      return "movie";
    case PosterKind::Show:
      return "show";
    case PosterKind::Season:
      return "season";
  }
  return "";
}

// The database's "no rows" as the title's NotFound; any other error as it is.
Error not_found(const Error& err, std::string_view name) {
  if (err.is(db::kNoRows)) return Error(ErrorKind::NotFound, fmt::format("{} not found", name));
  return err;
}

// TMDB's posters for a target: a season's own and its show's. error is
// set when a list the answer lacks failed (the client's text, with its
// key and query hidden).
struct Listed {
  std::vector<tmdb::Poster> posters;
  std::vector<tmdb::Poster> show_posters;
  std::optional<Error> error;
};

bool tmdb_picture_path(std::string_view p) {
  // Poster paths begin with a slash, while the checks in images take the bare name. The prefix
  // test must come first, as substr(1) throws on an empty view.
  return p.starts_with('/') && images::allowed_file(p.substr(1));
}

// English and wordless posters first, each group in TMDB's order; only
// paths a client may load; at most 60.
std::vector<PosterChoice> choices(const std::vector<tmdb::Poster>& posters) {
  std::vector<PosterChoice> out;
  // Two passes over the list keep TMDB's order within each group without a sort: de, en, wordless,
  // fr comes out as en, wordless, de, fr. If the first group fills the limit, the others do not
  // appear.
  for (bool first_group : {true, false}) {
    for (const tmdb::Poster& p : posters) {
      if (out.size() == kMaxChoices) return out;
      const bool english = p.language == "en" || p.language.empty();
      if (english != first_group || !tmdb_picture_path(p.file_path)) continue;
      out.push_back({p.file_path, p.width, p.height, p.language});
    }
  }
  return out;
}

// A missing client and an empty key count the same. Test this before dereferencing the client.
bool has_key(const tmdb::Client* tmdb) {
  return tmdb != nullptr && !tmdb->key().empty();
}

}  // namespace

// What a poster request works on.
struct Posters::Target {
  PosterKind kind = PosterKind::Movie;
  int64_t id = 0;
  int64_t library_id = 0;  // a season's: its show's
  std::string poster_path;
  std::string own;  // the match's own poster
  std::string source;
  int64_t tmdb_id = 0;  // the movie's or show's (a season's show's)
  int64_t season_number = 0;
};

namespace {

// The movie, show and season rows are distinct types with the same poster columns; a null column
// becomes an empty string.
template <class Row>
void fill_poster(Posters::Target& t, const Row& row) {
  t.poster_path = row.poster_path.value_or("");
  t.source = row.poster_source;
  // With no source set, the current poster is the match's own; otherwise that one is read from
  // poster_tmdb.
  t.own = t.source.empty() ? t.poster_path : row.poster_tmdb.value_or("");
}

Result<Posters::Target> find_target(const Context& ctx, const db::TitleQueries& q, PosterKind k,
                                    int64_t id) {
  Posters::Target t{.kind = k, .id = id};
  switch (k) {
    case PosterKind::Movie: {
      auto m = q.get_movie(ctx, id);
      if (!m) return fail(not_found(m.error(), kind_name(k)));
      fill_poster(t, *m);
      t.library_id = m->library_id;
      t.tmdb_id = m->tmdb_id;
      break;
    }
    case PosterKind::Show: {
      auto s = q.get_show(ctx, id);
      if (!s) return fail(not_found(s.error(), kind_name(k)));
      fill_poster(t, *s);
      t.library_id = s->library_id;
      t.tmdb_id = s->tmdb_id;
      break;
    }
    case PosterKind::Season: {
      auto season = q.get_season(ctx, id);
      if (!season) return fail(not_found(season.error(), kind_name(k)));
      // A season takes its library and TMDB id from its show, so a missing show fails the lookup
      // as well, under the show's name.
      auto show = q.get_show(ctx, season->show_id);
      if (!show) return fail(not_found(show.error(), "show"));
      fill_poster(t, *season);
      t.library_id = show->library_id;
      t.tmdb_id = show->tmdb_id;
      t.season_number = season->number;
      break;
    }
  }
  return t;
}

Listed list_posters(const Context& ctx, const tmdb::Client& tmdb, const Posters::Target& t) {
  Listed out;
  if (t.kind != PosterKind::Season) {
    auto got = t.kind == PosterKind::Movie ? tmdb.get_movie_posters(ctx, t.tmdb_id)
                                           : tmdb.get_tv_posters(ctx, t.tmdb_id);
    if (got)
      out.posters = std::move(*got);
    else
      out.error = got.error();
    return out;
  }
  // Both lists are requested even if the first fails, since either can offer posters for a season.
  auto season = tmdb.get_season_posters(ctx, t.tmdb_id, t.season_number);
  auto show = tmdb.get_tv_posters(ctx, t.tmdb_id);
  if (season) out.posters = std::move(*season);
  if (show) {
    // With the show's list there is something to choose from: a failure of
    // the season's own list is dropped.
    out.show_posters = std::move(*show);
    return out;
  }
  // Reached when the show's list failed. The season's posters may still be in out.posters, so
  // error being set does not mean that nothing was found. If both failed, the messages are joined
  // and the show's error gives the kind.
  out.error = season ? show.error()
                     : Error(show.error().kind(), fmt::format("{}; {}", season.error().message(),
                                                              show.error().message()));
  return out;
}

}  // namespace

Status sweep(const Context& ctx, const db::PosterQueries& queries, const Pictures* store,
             const std::string& images_dir) {
  if (store == nullptr) return ok();
  // A failed query returns here, before the store is asked to sweep, so it never works from an
  // incomplete list of pictures in use.
  auto paths = TRY(queries.list_custom_posters(ctx));
  std::vector<std::string> in_use;
  in_use.reserve(paths.size());
  for (auto& p : paths) in_use.push_back(p.value_or(""));
  TRY(store->sweep(in_use, images_dir));
  return ok();
}

Posters::Posters(PostersOptions options) : o_(std::move(options)) {}

Result<PosterOptions> Posters::options(const Context& ctx, PosterKind kind, int64_t id) const {
  const Target t = TRY(find_target(ctx, o_.queries, kind, id));
  PosterOptions out{.poster_path = t.poster_path, .poster_source = t.source, .tmdb_path = t.own};
  // Without a usable client the answer still tells the current poster and the match's own.
  if (!has_key(o_.tmdb)) return out;
  Listed listed = list_posters(ctx, *o_.tmdb, t);
  // A TMDB failure is logged and does not fail the request.
  if (listed.error)
    o_.log.warn("could not list TMDB's posters",
                {{"kind", kind_name(kind)}, {"id", id}, {"err", listed.error->message()}});
  // An empty list that arrived without error still counts as available, and so does a partial
  // answer, such as a season's own posters when the show's list failed.
  out.tmdb_available = !listed.error || !listed.posters.empty() || !listed.show_posters.empty();
  out.posters = choices(listed.posters);
  out.show_posters = choices(listed.show_posters);
  return out;
}

Result<PosterResult> Posters::choose_tmdb(const Context& ctx, std::string_view admin,
                                          PosterKind kind, int64_t id,
                                          const std::string& tmdb_path) {
  // Capturing references is fine here, because apply runs the step before it returns.
  return apply(ctx, admin, kind, id, "tmdb",
               [this, &ctx, &tmdb_path](const Target& t) -> Result<std::string> {
                 return tmdb_choice(ctx, t, tmdb_path);
               });
}

Result<PosterResult> Posters::choose_link(const Context& ctx, std::string_view admin,
                                          PosterKind kind, int64_t id, const std::string& url) {
  return apply(ctx, admin, kind, id, "url",
               [this, &ctx, &url](const Target&) -> Result<std::string> {
                 // The store's names have no leading slash, while poster paths are kept with one.
                 // The download takes place under apply's lock, so other poster changes wait for
                 // it.
                 return "/" + TRY(o_.store.fetch(ctx, url));
               });
}

Result<PosterResult> Posters::upload(const Context& ctx, std::string_view admin, PosterKind kind,
                                     int64_t id, std::string_view bytes) {
  // The view is captured, not the data, so the caller's bytes must stay alive until this returns.
  return apply(ctx, admin, kind, id, "upload", [this, bytes](const Target&) -> Result<std::string> {
    return "/" + TRY(o_.store.save(bytes));
  });
}

Result<PosterResult> Posters::reset(const Context& ctx, std::string_view admin, PosterKind kind,
                                    int64_t id) {
  return apply(ctx, admin, kind, id, "", nullptr);
}

// Returns the path to store, or an empty string for a reset, in which case apply clears the source
// too.
Result<std::string> Posters::tmdb_choice(const Context& ctx, const Target& t,
                                         const std::string& path) const {
  // The match's own poster: a reset, whatever TMDB lists today.
  if (path == t.own) return std::string();
  // Checked before TMDB is asked, so a malformed path, or one naming a custom file, costs no
  // request.
  if (!tmdb_picture_path(path) || images::custom_file(std::string_view(path).substr(1)))
    return fail(ErrorKind::Invalid, std::string(kNotListed));
  if (!has_key(o_.tmdb)) return fail(kNoTmdbKey);
  Listed listed = list_posters(ctx, *o_.tmdb, t);
  // A season may also take one of its show's posters. A match is accepted even if the other list
  // failed.
  for (const auto* list : {&listed.posters, &listed.show_posters})
    for (const tmdb::Poster& p : *list)
      if (p.file_path == path) return path;
  // With a list missing, the path might have been on it, so the answer is that TMDB could not be
  // reached and not that the poster is unlisted.
  if (listed.error) return fail(Error(kTmdbUnreachable).with_message(listed.error->message()));
  return fail(ErrorKind::Invalid, std::string(kNotListed));
}

Result<PosterResult> Posters::apply(const Context& ctx, std::string_view admin, PosterKind kind,
                                    int64_t id, std::string_view source, const PictureStep& step) {
  const db::PosterQueries& q = o_.queries;
  const Target t = TRY(find_target(ctx, o_.queries, kind, id));
  // Held to the answer, so no sweep runs between saving a picture and
  // storing the row that names it.
  std::lock_guard lock(mu_);
  std::string path;
  if (step) {
    // A step that fails returns here, with the row still unchanged.
    path = TRY(step(t));
    if (path.empty()) source = "";
  }
  // Stays empty for a reset, so the query gets no path at all and not an empty one. The view
  // points into path, which must outlive the queries below.
  std::optional<std::string_view> new_path;
  if (!path.empty()) new_path = path;
  // Filled from the row that the update returns and not from path, which is empty after a reset.
  PosterResult out;
  switch (kind) {
    case PosterKind::Movie: {
      auto row = q.set_movie_poster(ctx, source, new_path, id);
      if (!row) return fail(not_found(row.error(), kind_name(kind)));
      out = {row->poster_path.value_or(""), row->poster_source};
      break;
    }
    case PosterKind::Show: {
      auto row = q.set_show_poster(ctx, source, new_path, id);
      if (!row) return fail(not_found(row.error(), kind_name(kind)));
      out = {row->poster_path.value_or(""), row->poster_source};
      break;
    }
    case PosterKind::Season: {
      auto row = q.set_season_poster(ctx, source, new_path, id);
      if (!row) return fail(not_found(row.error(), kind_name(kind)));
      out = {row->poster_path.value_or(""), row->poster_source};
      break;
    }
  }
  // History copies are updated for movies and shows only. The new poster is already stored by now,
  // so a failure here or in the sweep is logged and the request still succeeds.
  if (kind != PosterKind::Season) {
    auto copied = kind == PosterKind::Movie ? q.set_movie_history_poster(ctx, out.poster_path, id)
                                            : q.set_show_history_poster(ctx, out.poster_path, id);
    if (!copied)
      o_.log.warn("could not update history's copy of a poster",
                  {{"kind", kind_name(kind)}, {"id", id}, {"err", copied.error()}});
  }
  // Has to follow the row's update: the list of pictures in use then includes the new one and no
  // longer counts this title's previous one.
  if (auto st = sweep(ctx, q, &o_.store, o_.images_dir); !st)
    o_.log.warn("could not clear unused posters", {{"err", st.error()}});
  o_.log.info("poster changed",
              {{"user", admin}, {"kind", kind_name(kind)}, {"id", id}, {"source", source}});
  // The bus is optional, and the event is sent only if the title's library can still be found.
  if (o_.bus && o_.queries.get<db::LibraryQueries>().get_library(ctx, t.library_id))
    o_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", t.library_id}});
  return out;
}

}  // namespace vc::artwork
