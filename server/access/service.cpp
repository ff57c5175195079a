/*
 * Turns limits between their stored and in-memory forms and keeps each limited person's viewer and
 * visible rows in step with them. A save commits the limits first, then rebuilds: the limits are
 * read back, the library snapshot is loaded, decide works out the titles, the visible rows are
 * brought up to date and the viewer is cached. The watcher runs the same last steps for every
 * limited person from one snapshot. Rebuilds, removals and cache drops take rebuild_mu_, so they
 * run one after another, while cache hits need just mu_.
 */
#include "access/service.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "db/errors.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::access {
namespace {

// An absent list becomes null and an empty one an empty string. The two mean different things and
// must still differ when split_ratings reads them back.
std::optional<std::string> join_ratings(const RatingList& l) {
  if (!l) return std::nullopt;
  std::string out;
  for (const auto& r : *l) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

RatingList split_ratings(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::vector<std::string> out;
  // Without this return the loop would push one empty rating, and an empty list would come back
  // with one entry.
  if (stored->empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = stored->find(',', start);
    // For "G,PG" the first pass takes one character from 0, the second starts at 2. There comma is
    // npos, and substr cuts the oversized count down to the rest, "PG".
    out.push_back(stored->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Fills just what the user_limits row holds. Folders and title rules live in tables of their own
// and are added by get.
Limits from_row(const db::UserLimit& r) {
  Limits l;
  l.all_folders = r.all_folders == 1;
  l.max_quality = r.max_quality;
  l.convert_above = r.convert_above == 1;
  l.rating_band = r.rating_band;
  l.movie_ratings = split_ratings(r.movie_ratings);
  l.show_ratings = split_ratings(r.show_ratings);
  l.hide_unrated = r.hide_unrated == 1;
  l.live_tv = r.live_tv == 1;
  l.version = r.version;
  l.saved_by = r.saved_by;
  l.saved_at = r.saved_at;
  return l;
}

// The version is not among the parameters, so callers learn the new one by reading the row back. A
// saved_by of 0 or less is stored as null.
db::UserLimitsParams stored_form(const Limits& l, int64_t saved_by) {
  return db::UserLimitsParams{
      .all_folders = l.all_folders,
      .max_quality = l.max_quality,
      .convert_above = l.convert_above,
      .rating_band = l.rating_band,
      .movie_ratings = join_ratings(l.movie_ratings),
      .show_ratings = join_ratings(l.show_ratings),
      .hide_unrated = l.hide_unrated,
      .live_tv = l.live_tv,
      .saved_by = saved_by > 0 ? std::optional<int64_t>(saved_by) : std::nullopt};
}

Status check_scale(const RatingList& l, bool (*on_scale)(std::string_view), std::string_view what) {
  if (!l) return ok();
  for (const auto& r : *l)
    if (!on_scale(r)) return fail(Error::invalid(fmt::format("unknown {} rating {}", what, r)));
  return ok();
}

}  // namespace

// Works in place and stops at the first failure, in the order quality, band, titles. After an
// error l may be partly rewritten, so it must not be stored.
Status normalize(Limits& l) {
  if (!l.max_quality.empty() &&
      std::find(kQualitySteps.begin(), kQualitySteps.end(), l.max_quality) == kQualitySteps.end())
    return fail(Error::invalid("unknown quality " + l.max_quality));
  if (l.rating_band == kCustomBand) {
    TRY(check_scale(l.movie_ratings, &on_movie_scale, "movie"));
    TRY(check_scale(l.show_ratings, &on_tv_scale, "show"));
  } else if (auto band = band_lists(l.rating_band)) {
    l.movie_ratings = std::move(band->movies);
    l.show_ratings = std::move(band->shows);
  } else {
    return fail(Error::invalid("unknown rating band " + l.rating_band));
  }
  std::vector<TitleRule> rules;
  std::set<std::pair<std::string, int64_t>> seen;
  for (auto& t : l.titles) {
    if (t.kind != "movie" && t.kind != "show")
      return fail(Error::invalid("a title by name is a movie or a show"));
    if (t.tmdb_id <= 0) continue;
    // The set is keyed by kind and id, since a movie and a show may share a TMDB number. With
    // allow and then hide for movie 550, the second emplace reports a duplicate and allow stays.
    if (!seen.emplace(t.kind, t.tmdb_id).second) continue;
    rules.push_back(std::move(t));
  }
  l.titles = std::move(rules);
  return ok();
}

Result<Library> load_library(const Context& ctx, LibraryReads q) {
  Library lib;
  for (auto& f : TRY(q.get<db::LibraryQueries>().list_folders(ctx)))
    lib.folders.push_back({.id = f.id, .library_id = f.library_id, .path = std::move(f.path)});
  auto files = TRY(q.get<db::ViewerLimitQueries>().list_limit_files(ctx));
  lib.files.reserve(files.size());
  // A null height or movie id becomes 0, the value the viewer checks also use for unknown or none.
  for (auto& f : files)
    lib.files.push_back({.id = f.id,
                         .path = std::move(f.path),
                         .height = f.height.value_or(0),
                         .movie_id = f.movie_id.value_or(0),
                         .episode_id = f.episode_id,
                         .show_id = f.show_id});
  // Serves movies and shows alike, as both queries hand back the same row type. It moves the title
  // out of the row, which is not used again.
  auto title = [](std::string kind, db::ListLimitMoviesRow& r) {
    return Title{.kind = std::move(kind),
                 .id = r.id,
                 .tmdb_id = r.tmdb_id,
                 .name = std::move(r.title),
                 .year = r.year.value_or(0),
                 .poster = r.poster_path.value_or(""),
                 .rating = rating(r.content_rating)};
  };
  auto movies = TRY(q.get<db::ViewerLimitQueries>().list_limit_movies(ctx));
  lib.movies.reserve(movies.size());
  for (auto& m : movies) lib.movies.emplace(m.id, title("movie", m));
  auto shows = TRY(q.get<db::ViewerLimitQueries>().list_limit_shows(ctx));
  lib.shows.reserve(shows.size());
  for (auto& s : shows) lib.shows.emplace(s.id, title("show", s));
  return lib;
}

bool rebuild_trigger(const events::Event& ev) {
  if (ev.to) return false;
  return ev.type == "scan.finished" || ev.type == "match.finished" ||
         ev.type == events::kLibraryChanged;
}

Service::Service(Statements q, log::Logger log, LibraryLoader loader)
    : q_(q), log_(std::move(log)), loader_(std::move(loader)) {}

// Hands out a copy made under the lock, so a rebuild that replaces the entry can't change a viewer
// already in use.
std::optional<Viewer> Service::cached(int64_t user_id) const {
  std::lock_guard lock(mu_);
  auto it = viewers_.find(user_id);
  if (it == viewers_.end()) return std::nullopt;
  return it->second;
}

void Service::cache(int64_t user_id, Viewer v) {
  std::lock_guard lock(mu_);
  viewers_[user_id] = std::move(v);
}

Result<Viewer> Service::viewer_for(const Context& ctx, int64_t user_id, bool is_admin) {
  if (is_admin) return Viewer{};
  // This first look takes mu_ alone, so a person already cached doesn't wait for a rebuild that is
  // reading the database.
  if (auto v = cached(user_id)) return *v;
  std::lock_guard rebuilding(rebuild_mu_);
  // Another request may have built it while this one waited.
  if (auto v = cached(user_id)) return *v;
  return rebuild_locked(ctx, user_id);
}

Result<std::optional<Limits>> Service::get(const Context& ctx, int64_t user_id) const {
  auto row = q_.get<db::ViewerLimitQueries>().get_user_limits(ctx, user_id);
  if (!row) {
    // Just the no-rows error may turn into an empty result. Callers read empty as "no limits", so
    // passing any other failure off as empty would open the whole library.
    if (row.error().is(db::kNoRows)) return std::optional<Limits>();
    return fail(std::move(row).error());
  }
  Limits l = from_row(*row);
  for (const auto& f : TRY(q_.get<db::ViewerLimitQueries>().list_user_limit_folders(ctx, user_id)))
    l.folders[f.folder_id] = f.allowed == 1;
  for (auto& t : TRY(q_.get<db::ViewerLimitQueries>().list_user_limit_titles(ctx, user_id)))
    l.titles.push_back({.kind = std::move(t.kind), .tmdb_id = t.tmdb_id, .allow = t.allow == 1});
  return std::optional<Limits>(std::move(l));
}

Result<std::map<int64_t, Limits>> Service::all(const Context& ctx) const {
  std::map<int64_t, Limits> out;
  // Each person costs three more queries through get. Someone whose limits are removed between the
  // list and that read is left out.
  for (const auto& row : TRY(q_.get<db::ViewerLimitQueries>().list_user_limits(ctx))) {
    auto l = TRY(get(ctx, row.user_id));
    if (l) out.emplace(row.user_id, std::move(*l));
  }
  return out;
}

Result<Limits> Service::save(const Context& ctx, int64_t user_id, int64_t saved_by, Limits limits,
                             int64_t expected_version) {
  const db::User account = TRY(q_.get<db::UserQueries>().get_user(ctx, user_id));
  if (account.is_admin == 1) return fail(kAdminLimited);
  // Runs before the transaction opens, so invalid limits are refused without a write.
  TRY(normalize(limits));
  const db::UserLimitsParams params = stored_form(limits, saved_by);
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    auto row = tx.get_user_limits(ctx, user_id);
    if (!row && !row.error().is(db::kNoRows)) return fail(std::move(row).error());
    if (!row) {
      // With no row, the one version that fits is 0. An editor that opened version 3 before the
      // limits were removed is refused here and can't bring them back.
      if (expected_version != 0) return fail(kLimitsChanged);
      TRY(tx.insert_user_limits(ctx, user_id, params));
    } else {
      if (row->version != expected_version) return fail(kLimitsChanged);
      // The update names the expected version again, so a row changed after the read above matches
      // nothing. The count of 0 then rolls the save back.
      if (TRY(tx.update_user_limits(ctx, params, user_id, expected_version)) == 0)
        return fail(kLimitsChanged);
    }
    TRY(tx.delete_user_limit_folders(ctx, user_id));
    // The old folder rows are gone by now. With all folders allowed none are written, so earlier
    // single choices are not kept.
    if (!limits.all_folders)
      for (const auto& [folder, allowed] : limits.folders)  // std::map: ascending ids
        TRY(tx.insert_user_limit_folder(ctx, user_id, folder, allowed));
    TRY(tx.delete_user_limit_titles(ctx, user_id));
    for (const auto& t : limits.titles)
      TRY(tx.upsert_user_limit_title(ctx, user_id, t.kind, t.tmdb_id, t.allow));
    return ok();
  }));
  {
    // Taken after the commit, and rebuild_locked reads the limits from the database instead of
    // using this call's copy. If two saves commit close together, whichever rebuilds last still
    // works from the newest limits.
    std::lock_guard rebuilding(rebuild_mu_);
    auto rebuilt = rebuild_locked(ctx, user_id);
    if (!rebuilt) {
      // The old entry may be wider than the limits now stored: drop it, so
      // the next request rebuilds or fails closed.
      std::lock_guard lock(mu_);
      viewers_.erase(user_id);
      return fail(std::move(rebuilt).error());
    }
  }
  auto stored = TRY(get(ctx, user_id));
  if (!stored) return fail(kLimitsChanged);  // removed right after the save
  return std::move(*stored);
}

Status Service::remove(const Context& ctx, int64_t user_id) {
  std::lock_guard rebuilding(rebuild_mu_);
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(tx.delete_user_limit_titles(ctx, user_id));
    TRY(tx.delete_user_limit_folders(ctx, user_id));
    TRY(tx.delete_user_visible_titles(ctx, user_id));
    TRY(tx.delete_user_limits(ctx, user_id));
    return ok();
  }));
  // Stored after the commit and still under rebuild_mu_. If the transaction fails, the limited
  // viewer stays in place.
  cache(user_id, Viewer{});
  return ok();
}

Result<Limits> Service::set_title(const Context& ctx, int64_t user_id, int64_t saved_by,
                                  std::string_view kind, int64_t tmdb_id, std::string_view action) {
  if (!action.empty() && action != "allow" && action != "hide")
    return fail(Error::invalid("a title is allowed, hidden or cleared"));
  auto current = TRY(get(ctx, user_id));
  Limits l = current ? std::move(*current) : Limits{};
  // Passing on the version just read makes save refuse the change if someone else saved in
  // between, so their edit is not lost.
  const int64_t expected = current ? l.version : 0;
  // The old rule must go before the new one is added. normalize keeps the first of two rules for a
  // title, so an old allow would win over a new hide.
  std::erase_if(l.titles,
                [&](const TitleRule& t) { return t.kind == kind && t.tmdb_id == tmdb_id; });
  if (!action.empty())
    l.titles.push_back({.kind = std::string(kind), .tmdb_id = tmdb_id, .allow = action == "allow"});
  return save(ctx, user_id, saved_by, std::move(l), expected);
}

// The caller must hold rebuild_mu_. Without limits the absent viewer is cached and the library is
// not loaded.
Result<Viewer> Service::rebuild_locked(const Context& ctx, int64_t user_id) {
  auto limits = TRY(get(ctx, user_id));
  if (!limits) {
    cache(user_id, Viewer{});
    return Viewer{};
  }
  Library lib = TRY(loader_(ctx, q_));
  return store_locked(ctx, user_id, *limits, lib);
}

// Needs rebuild_mu_ held. Writes just the difference: with movies 1 and 2 stored and 2 and 3
// decided, 1 is deleted, 2 is left alone and 3 is inserted.
Result<Viewer> Service::store_locked(const Context& ctx, int64_t user_id, const Limits& limits,
                                     Library& lib) {
  Decision d = decide(lib, limits);
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    auto set_of = [&](std::string_view kind) -> const std::unordered_set<int64_t>* {
      if (kind == "movie") return &d.movies;
      if (kind == "show") return &d.shows;
      if (kind == "episode") return &d.episodes;
      return nullptr;
    };
    std::unordered_set<int64_t> kept_movies, kept_shows, kept_episodes;
    auto kept_of = [&](std::string_view kind) -> std::unordered_set<int64_t>* {
      if (kind == "movie") return &kept_movies;
      if (kind == "show") return &kept_shows;
      return &kept_episodes;
    };
    for (const auto& row : TRY(tx.list_user_visible_titles(ctx, user_id))) {
      const auto* wanted = set_of(row.kind);
      // A row of an unknown kind has no set to be in, so it is deleted like one no longer wanted.
      if (wanted && wanted->contains(row.item_id)) {
        kept_of(row.kind)->insert(row.item_id);
        continue;
      }
      TRY(tx.delete_user_visible_title(ctx, user_id, row.kind, row.item_id));
    }
    for (std::string_view kind : {"movie", "show", "episode"}) {
      const auto& kept = *kept_of(kind);
      for (int64_t id : *set_of(kind))
        if (!kept.contains(id)) TRY(tx.insert_user_visible_title(ctx, user_id, kind, id));
    }
    return ok();
  }));
  // The transaction reads d through references, so d can be moved from here and not sooner.
  // Caching after the commit means a failed write leaves the earlier viewer together with the
  // earlier rows.
  Viewer v = Viewer::make(user_id, limits, lib, std::move(d));
  cache(user_id, v);
  return v;
}

Status Service::rebuild_all(const Context& ctx) {
  std::lock_guard rebuilding(rebuild_mu_);
  // Counts the run in its destructor, so early returns and failures count too.
  struct Counted {
    std::atomic<int64_t>& runs;
    ~Counted() { ++runs; }
  } counted{rebuild_runs_};
  auto limited = TRY(all(ctx));
  {
    // Covers people whose limits went away without remove, whose cached viewer would otherwise go
    // on limiting them.
    std::lock_guard lock(mu_);
    for (auto& [id, v] : viewers_)
      if (!limited.contains(id)) v = Viewer{};
  }
  if (limited.empty()) return ok();
  Library lib = TRY(loader_(ctx, q_));
  // People are taken in ascending id order. After a failure those already done have new results,
  // and the rest keep what they had.
  for (const auto& [id, limits] : limited) TRY(store_locked(ctx, id, limits, lib));
  return ok();
}

void Service::forget(int64_t user_id) {
  // A rebuild that read the person before the account went must not put
  // the entry back afterwards.
  std::lock_guard rebuilding(rebuild_mu_);
  std::lock_guard lock(mu_);
  viewers_.erase(user_id);
}

void Service::watch(const Context& ctx, events::Bus* bus, Duration delay) {
  if (!bus) return;
  events::Subscription sub = bus->subscribe();
  while (!ctx.done()) {
    auto ev = sub.next(ctx);
    // An empty result leads back to the ctx check, which ends the loop.
    if (!ev) continue;
    if (!rebuild_trigger(*ev)) continue;
    if (ctx.wait_for(delay)) return;
    // What came while the timer ran is covered by this rebuild; what comes
    // during it arms the next one.
    while (sub.try_next()) {
    }
    // A failure is logged and the watch goes on, so the next trigger tries again. Errors caused by
    // ctx ending are not logged.
    if (auto st = rebuild_all(ctx); !st && !ctx.done())
      log_.warn("limits: rebuilding what people can see failed", {{"err", st.error()}});
  }
}

}  // namespace vc::access
