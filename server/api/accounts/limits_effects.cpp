/*
 * Carries a person's limits over to what is already under way, and works out beforehand what a set
 * of limits would do. Once limits are stored, limits_changed reads the person's viewer afresh and
 * ends the plays, downloads and live TV it no longer allows. check_limits is the dry run: it
 * decides over one loaded library and, for an existing person, has limit_stops compare the present
 * viewer with a preview of the next. limit_summaries condenses the stored limits of everyone who
 * has some. Nothing is kept between calls; all services come in through LimitsDeps.
 */
#include "api/accounts/limits_effects.h"

#include <algorithm>
#include <unordered_set>

#include "access/file_checks.h"
#include "api/frame/limits_checks.h"
#include "api/frame/viewer_link.h"
#include "catalogue/title_order.h"
#include "db/queries.h"
#include "events/events.h"
#include "offline/download_state.h"

namespace vc::api {
namespace {

LimitCounts counts(const access::Counts& c) {
  return LimitCounts{.movies = c.movies, .shows = c.shows, .episodes = c.episodes};
}

// Whether a viewer shows a running play's title; plays of other kinds
// (unmatched files) are never judged here.
bool shows_play(const access::Viewer& v, const RunningPlay& p) {
  if (p.item_type == "movie") return v.movie(p.item_id);
  if (p.item_type == "episode") return v.episode(p.item_id);
  return true;
}

// Continue watching: movies and episodes by their sets, shows by theirs;
// any other kind is shown only where there are no limits.
bool shows_entry(const access::Viewer& v, std::string_view kind, int64_t id) {
  if (kind == "movie") return v.movie(id);
  if (kind == "episode") return v.episode(id);
  if (kind == "show" || kind == "tv") return v.show(id);
  return !v.limited();
}

// A year of 0 and an empty poster or rating mean unknown, so those fields stay unset instead of
// being passed on as real values.
LimitTitleRef title_ref(const access::Title& t) {
  LimitTitleRef r{.type = t.kind, .id = t.id, .tmdb_id = t.tmdb_id, .title = t.name};
  if (t.year != 0) r.year = t.year;
  if (!t.poster.empty()) r.poster_path = t.poster;
  if (!t.rating.empty()) r.rating = t.rating;
  return r;
}

// Applies to each of the two lists separately, so an answer holds at most 60 titles hidden by
// rating and 60 unrated ones.
constexpr size_t kTitlesAtTheLine = 60;
// Also the ceiling of the continue_watching count, since no more entries than this are read.
constexpr int64_t kContinueWatchingWalk = 500;

}  // namespace

// Call it after the new limits are stored, because it judges by what the access service returns
// now. It reports nothing back: if the viewer cannot be read it logs and stops, and later steps
// each go on when one before them fails.
void limits_changed(const Context& ctx, const LimitsDeps& d, int64_t person) {
  auto viewer = d.access.viewer_for(ctx, person, false);
  if (!viewer) {
    d.log.warn("limits: applying a change failed", {{"user", person}, {"err", viewer.error()}});
    return;
  }
  const access::Viewer& v = *viewer;
  // A person without limits can lose nothing, so the three steps are skipped, but the event below
  // is still sent: lifting limits changes what the person sees as well.
  if (v.limited()) {
    for (const RunningPlay& p : d.plays->live(person)) {
      if (p.user_id != person || shows_play(v, p)) continue;
      // The play may have ended on its own meanwhile; nothing to tell.
      (void)d.plays->terminate(ctx, p.id, std::string(kTitleGoneMessage));
    }
    if (auto downloads =
            d.queries.get<db::OfflineDownloadQueries>().list_user_offline_downloads(ctx, person)) {
      for (const db::OfflineDownload& dl : *downloads) {
        // A download already revoked keeps the reason it was given. If judging one fails, it is
        // left as it is.
        if (dl.state == "revoked") continue;
        auto hidden = offline::download_hidden(ctx, d.queries, v, dl);
        if (!hidden || !*hidden) continue;
        // A failed revocation leaves the download to the next change; the
        // limits are stored either way.
        (void)d.queries.get<db::OfflineDownloadQueries>().revoke_offline_download(
            ctx, "access", std::nullopt, dl.id);
      }
    }
    if (!v.live_tv()) d.live_sessions->stop_user(person, "access_changed");
  }
  // The bus is optional. The event is addressed to this person alone, as nobody else's library has
  // changed.
  if (d.bus)
    d.bus->publish(events::kLibraryChanged, json::object{{"libraryId", 0}},
                   events::Audience{.user_id = person, .private_ = true});
}

// Counts only what is shown now and would be hidden next. A movie hidden under both adds nothing;
// one visible now and hidden by next adds one. Unlike limits_changed, a failed read ends the whole
// count and goes back to the caller, so a number returned is never a partial one.
Result<LimitStops> limit_stops(const Context& ctx, const LimitsDeps& d, int64_t person,
                               const access::Viewer& next) {
  const access::Viewer now = TRY(d.access.viewer_for(ctx, person, false));
  LimitStops out;
  for (const RunningPlay& p : d.plays->live(person)) {
    if (p.user_id != person || (p.item_type != "movie" && p.item_type != "episode")) continue;
    if (shows_play(now, p) && !shows_play(next, p)) ++out.plays;
  }
  for (const db::OfflineDownload& dl :
       TRY(d.queries.get<db::OfflineDownloadQueries>().list_user_offline_downloads(ctx, person))) {
    if (dl.state == "revoked") continue;
    const bool hidden_now = TRY(offline::download_hidden(ctx, d.queries, now, dl));
    const bool hidden_next = TRY(offline::download_hidden(ctx, d.queries, next, dl));
    if (!hidden_now && hidden_next) ++out.downloads;
  }
  for (const db::WatchState& w :
       TRY(d.queries.get<db::ContinueWatchingQueries>().list_continue_watching(
           ctx, person, kContinueWatchingWalk))) {
    if (shows_entry(now, w.item_type, w.item_id) && !shows_entry(next, w.item_type, w.item_id))
      ++out.continue_watching;
  }
  return out;
}

Result<LimitsCheck> check_limits(const Context& ctx, const LimitsDeps& d, int64_t person,
                                 const access::Limits& limits) {
  const LimitsReads& q = d.queries;
  access::Library lib = TRY(access::load_library(ctx, q));
  // One decision holds the counts after each stage, folders, then quality, then rating, so the
  // caller can show how many titles each step takes away.
  const access::Decision dec = access::decide(lib, limits);
  LimitsCheck out{.library = counts(dec.all),
                  .after_folders = counts(dec.after_folders),
                  .after_quality = counts(dec.after_quality),
                  .after_rating = counts(dec.after_rating),
                  .visible = counts(dec.final_counts),
                  .quality_only = counts(dec.quality_only),
                  .unrated = counts(dec.unrated)};
  out.titles = limit_titles(lib, limits);
  // Titles without a band come under an empty name, sent as "none". A band with a list for only
  // one of movies and shows gets an empty list for the other.
  for (auto& [band, c] : access::band_counts(lib, limits)) {
    LimitBand b{.band = band.empty() ? "none" : band, .counts = counts(c)};
    if (auto lists = access::band_lists(band)) {
      b.movie_ratings = lists->movies.value_or(std::vector<std::string>{});
      b.show_ratings = lists->shows.value_or(std::vector<std::string>{});
    }
    out.bands.push_back(std::move(b));
  }
  for (auto& [quality, c] : access::quality_counts(lib, limits))
    out.qualities.push_back({.quality = quality.empty() ? "any" : quality, .counts = counts(c)});
  out.folders = TRY(limit_folders(ctx, q, lib, &limits)).folders;

  const catalogue::TitleOrder order = TRY(catalogue::load_title_order(ctx, q, d.articles));
  access::HiddenTitles line =
      access::hidden(lib, limits, [&](std::string_view kind, int64_t id, std::string_view name) {
        return order.of(kind, id, name);
      });
  for (size_t i = 0; i < line.by_rating.size() && i < kTitlesAtTheLine; ++i)
    out.hidden_by_rating.push_back(title_ref(line.by_rating[i]));
  for (size_t i = 0; i < line.unrated.size() && i < kTitlesAtTheLine; ++i)
    out.unrated_shown.push_back(title_ref(line.unrated[i]));

  // With person 0 there is nobody whose plays or downloads could stop, so stops keeps its
  // defaults.
  if (person != 0) {
    access::Viewer next = access::preview(person, limits, lib);
    out.stops = TRY(limit_stops(ctx, d, person, next));
  }

  // Problems are part of a successful answer and do not fail the check. With folders 1 and 2 on
  // the server and 1 and 9 ticked, 9 yields one folderGone. If 9 alone is ticked there is still no
  // noFolders, because the tick is noted before the folder is looked up.
  if (!limits.all_folders) {
    std::unordered_set<int64_t> present;
    for (const auto& f : lib.folders) present.insert(f.id);
    bool any_ticked = false;
    for (const auto& [id, ticked] : limits.folders) {
      if (!ticked) continue;
      any_ticked = true;
      if (!present.contains(id))
        out.problems.push_back(
            {.code = "folderGone", .message = "a folder ticked here is no longer on the server"});
    }
    if (!any_ticked)
      out.problems.push_back(
          {.code = "noFolders", .message = "tick at least one folder, or choose every folder"});
  }
  // A title without an id was not found in the library. However many there are, they make one
  // problem, whereas each missing folder makes its own.
  if (std::ranges::any_of(out.titles, [](const LimitTitle& t) { return !t.id; }))
    out.problems.push_back(
        {.code = "titleGone", .message = "a title chosen by name is no longer in the library"});
  if (dec.final_counts.movies == 0 && dec.final_counts.shows == 0)
    out.problems.push_back(
        {.code = "nothingVisible", .message = "with these limits the person would see nothing"});
  return out;
}

Result<std::map<int64_t, LimitSummary>> limit_summaries(const Context& ctx, const LimitsDeps& d) {
  std::map<int64_t, LimitSummary> out;
  const std::map<int64_t, access::Limits> all = TRY(d.access.all(ctx));
  // Returns before the library is loaded, so a server where nobody has limits skips that work.
  // People without limits have no entry in the map.
  if (all.empty()) return out;
  access::Library lib = TRY(access::load_library(ctx, d.queries));
  for (const auto& [person, l] : all) {
    const access::Decision dec = access::decide(lib, l);
    LimitSummary s{.movies = dec.final_counts.movies,
                   .shows = dec.final_counts.shows,
                   .all_folders = l.all_folders,
                   .max_quality = l.max_quality,
                   .rating_band = l.rating_band,
                   .hide_unrated = l.hide_unrated,
                   .titles = static_cast<int64_t>(l.titles.size()),
                   .live_tv = l.live_tv};
    if (l.all_folders) {
      s.folders = static_cast<int64_t>(lib.folders.size());
    } else {
      // Ticks of folders no longer on the server are not counted.
      for (const auto& f : lib.folders) {
        // A folder missing from the ticks is undecided, which differs from one explicitly left
        // unticked. With folders 1, 2 and 3 on the server and ticks 1 yes, 2 no, 9 yes, the
        // summary has one folder and one undecided (3).
        auto tick = l.folders.find(f.id);
        if (tick == l.folders.end())
          ++s.undecided_folders;
        else if (tick->second)
          ++s.folders;
      }
    }
    out.emplace(person, std::move(s));
  }
  return out;
}

}  // namespace vc::api
