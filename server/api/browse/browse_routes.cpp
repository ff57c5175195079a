// The five browse operations: a library's movies and shows, and one movie,
// show or season page. Each page costs a fixed number of queries whatever
// its size; per-file and per-episode work runs over maps keyed by id.
#include "api/browse/browse_routes.h"

#include "api/frame/request_states.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "api/frame/auth_guards.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "catalogue/browse_cards.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/watchlists.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "integrations/title_state.h"
#include "library/library.h"

namespace vc::api {
namespace {

// The database keeps completed as a number and only 1 counts as finished. The time is stored as
// text and parsed here.
WatchState watch_from_db(const db::WatchState& s) {
  return {.position_ms = s.position_ms,
          .duration_ms = s.duration_ms,
          .completed = s.completed == 1,
          .file_id = s.media_file_id,
          .updated_at = db::parse_time(s.updated_at)};
}

// The page's movies with their present files, as the snapshot orders them
// and the viewer may see them; total counts every one.
struct ChosenPage {
  // Only this page's titles, in display order; the callers walk this list to restore that order
  // after reading rows by id.
  std::vector<int64_t> ids;
  // Holds an entry for every id in ids, which is why the callers can use at() without a check.
  std::unordered_map<int64_t, int64_t> counts;  // files or episodes per title
  // Counts the whole list the viewer can page through, not just ids.
  int64_t total = 0;
};

// Whose lists a page shows: the person an admin is seeing the server as,
// else the one signed in.
int64_t viewing_person(const Context& ctx, const auth::User& user) {
  // Zero means that nobody is being seen as, so the signed-in user's own id is used.
  const int64_t as = seeing_as(ctx);
  return as != 0 ? as : user.id;
}

// When seen is set, its movies are positions in snap.movies, so k goes through it; otherwise k is
// the position itself. Offset and limit apply to the list after hidden movies are dropped, so a
// limited viewer's pages have no gaps and total gives away nothing hidden.
ChosenPage choose_movies(const catalogue::LibrarySnapshot& snap, const access::Viewer& viewer,
                         const PageInput& in) {
  ChosenPage page;
  auto take = [&](const catalogue::LibrarySnapshot::MovieEntry& m) {
    page.ids.push_back(m.id);
    page.counts[m.id] = m.files;
  };
  const auto seen = snap.seen(viewer);
  const size_t total = seen ? seen->movies.size() : snap.movies.size();
  // Both ends are held within total. With 45 movies, offset 40 and limit 20 give 40 to 45, five
  // movies; offset 60 gives 45 to 45, an empty page that still reports total 45.
  const size_t first = std::min(static_cast<size_t>(in.offset), total);
  const size_t last = std::min(total, first + static_cast<size_t>(in.limit));
  for (size_t k = first; k < last; ++k) take(snap.movies[seen ? seen->movies[k] : k]);
  page.total = static_cast<int64_t>(total);
  return page;
}

// A show is listed when the viewer may see one of its episodes with a file.
ChosenPage choose_shows(const catalogue::LibrarySnapshot& snap, const access::Viewer& viewer,
                        const PageInput& in) {
  ChosenPage page;
  const auto seen = snap.seen(viewer);
  const size_t total = seen ? seen->shows.size() : snap.shows.size();
  const size_t first = std::min(static_cast<size_t>(in.offset), total);
  const size_t last = std::min(total, first + static_cast<size_t>(in.limit));
  for (size_t k = first; k < last; ++k) {
    // A seen entry pairs a position in snap.shows with the episode count for this viewer. Without
    // one, the same pair is built from k and the show's full episode count, and the const
    // reference keeps that temporary alive through the loop body.
    const auto& [at, episodes] =
        seen ? seen->shows[k]
             : std::pair<uint32_t, int64_t>(static_cast<uint32_t>(k),
                                            static_cast<int64_t>(snap.shows[k].episodes.size()));
    page.ids.push_back(snap.shows[at].id);
    page.counts[snap.shows[at].id] = episodes;
  }
  page.total = static_cast<int64_t>(total);
  return page;
}

// Without snapshots the database counts and pages, with the viewer passed as v. With them the
// snapshot picks ids and counts, and the database is read only for the chosen rows. Either way
// total is set before the rows are read, so an empty page still carries it.
Result<std::vector<db::ListMoviesRow>> movie_page(const Context& ctx, const BrowseDeps& d,
                                                  const db::Library& lib, const PageInput& in,
                                                  int64_t& total) {
  const BrowseReads& q = d.queries;
  const int64_t v = viewer_arg(ctx);
  if (!d.snapshots) {
    total = TRY(q.get<db::TitleQueries>().count_movies(ctx, lib.id, v));
    return q.get<db::TitleQueries>().list_movies(ctx, lib.id, v, in.offset, in.limit);
  }
  const auto snap = TRY(d.snapshots->library(ctx, lib.id));
  const ChosenPage page = choose_movies(*snap, viewer_param(ctx), in);
  total = page.total;
  std::vector<db::ListMoviesRow> rows;
  if (page.ids.empty()) return rows;
  std::unordered_map<int64_t, db::Movie> read;
  // The rows are gathered by id first because their order must come from page.ids and not from the
  // query.
  for (auto& r : TRY(q.get<db::SearchQueries>().list_movies_by_ids(ctx, page.ids))) {
    const int64_t id = r.movie.id;
    read.emplace(id, std::move(r.movie));
  }
  // A movie that is in the snapshot but no longer in the database is skipped, so a page can be
  // shorter than total suggests. Each row is moved out of the map, which relies on an id standing
  // only once in page.ids.
  for (int64_t id : page.ids) {
    auto it = read.find(id);
    if (it != read.end())
      rows.push_back({.movie = std::move(it->second), .file_count = page.counts.at(id)});
  }
  return rows;
}

// Works as movie_page does, with episode counts in place of file counts: the database pages when
// there are no snapshots, otherwise choose_shows picks and the rows are read by id.
Result<std::vector<db::ListShowsRow>> show_page(const Context& ctx, const BrowseDeps& d,
                                                const db::Library& lib, const PageInput& in,
                                                int64_t& total) {
  const BrowseReads& q = d.queries;
  const int64_t v = viewer_arg(ctx);
  if (!d.snapshots) {
    total = TRY(q.get<db::TitleQueries>().count_shows(ctx, lib.id, v));
    return q.get<db::TitleQueries>().list_shows(ctx, lib.id, v, in.offset, in.limit);
  }
  const auto snap = TRY(d.snapshots->library(ctx, lib.id));
  const ChosenPage page = choose_shows(*snap, viewer_param(ctx), in);
  total = page.total;
  std::vector<db::ListShowsRow> rows;
  if (page.ids.empty()) return rows;
  std::unordered_map<int64_t, db::Show> read;
  for (auto& r : TRY(q.get<db::SearchQueries>().list_shows_by_ids(ctx, page.ids))) {
    const int64_t id = r.show.id;
    read.emplace(id, std::move(r.show));
  }
  // Restores the snapshot's order; a show whose row has gone since is left out.
  for (int64_t id : page.ids) {
    auto it = read.find(id);
    if (it != read.end())
      rows.push_back({.show = std::move(it->second), .episode_count = page.counts.at(id)});
  }
  return rows;
}

// Looks up the library first, so an unknown id fails before any page is read. The limit and offset
// are echoed back as asked, even when fewer movies come out.
Result<MovieList> list_movies(const Context& ctx, const BrowseDeps& d, const PageInput& in) {
  const BrowseReads& q = d.queries;
  const db::Library lib = TRY(get_library(ctx, in.id, q));
  MovieList out{.limit = in.limit, .offset = in.offset};
  auto rows = TRY(movie_page(ctx, d, lib, in, out.total));
  const access::Viewer viewer = viewer_param(ctx);
  std::unordered_map<int64_t, int64_t> versions;
  // For a limited viewer the row's own file count is set aside for the one from visible_versions,
  // asked once for the whole page. The ids are collected before the loop below for that reason. An
  // empty page skips the query.
  if (viewer.limited() && !rows.empty()) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.movie.id);
    versions = TRY(visible_versions(ctx, viewer, ids, q));
  }
  for (const auto& r : rows) {
    Movie m = movie_from_db(r.movie);
    if (viewer.limited()) {
      auto it = versions.find(r.movie.id);
      // No entry means no version this viewer may see, so the count is 0 and not the row's figure.
      m.file_count = it == versions.end() ? 0 : it->second;
    } else {
      m.file_count = r.file_count;
    }
    out.items.push_back(std::move(m));
  }
  return out;
}

Result<ShowList> list_shows(const Context& ctx, const BrowseDeps& d, const PageInput& in) {
  const BrowseReads& q = d.queries;
  const db::Library lib = TRY(get_library(ctx, in.id, q));
  ShowList out{.limit = in.limit, .offset = in.offset};
  // The call fills out.total before the first row is handled. Episode counts are used as show_page
  // gives them, without the second lookup that list_movies makes for limited viewers.
  for (const auto& r : TRY(show_page(ctx, d, lib, in, out.total))) {
    Show s = show_from_db(r.show);
    s.episode_count = r.episode_count;
    out.items.push_back(std::move(s));
  }
  return out;
}

Download download_view(const integrations::Download& d) {
  return {
      .state = d.state, .progress = d.progress, .finishes_at = d.finishes_at, .message = d.message};
}

// Builds the page in layers: the stored row, ratings, the files with totals drawn from them,
// trailers, collection, the user's own state, and last what the title app and the recordings add.
// Most database errors fail the whole page through TRY.
Result<MovieDetail> get_movie(const Context& ctx, const BrowseDeps& d, int64_t id) {
  const BrowseReads& q = d.queries;
  auto row = q.get<db::TitleQueries>().get_movie(ctx, id);
  if (!row) return fail(not_found(row.error(), "movie not found"));
  const access::Viewer viewer = viewer_param(ctx);
  // A movie the viewer may not see gets the same 404 and words as one that does not exist, so the
  // answer does not reveal it.
  if (!viewer.movie(id)) return fail(problem(404, "movie not found"));
  const db::Movie& m = *row;
  const db::Library lib = TRY(q.get<db::LibraryQueries>().get_library(ctx, m.library_id));
  const auto files = TRY(q.get<db::TitleQueries>().list_movie_files(ctx, m.id));
  const auto roots = TRY(library::roots(ctx, q, lib));

  MovieDetail page;
  static_cast<Movie&>(page) = movie_from_db(m);
  page.crew = crew(m.crew);
  page.tmdb_rating = catalogue::tmdb_rating(m.rating, m.rating_votes);
  page.ratings = TRY(
      catalogue::title_ratings(ctx, d.ratings, "movie", m.tmdb_id, m.release_date.value_or("")));

  int64_t best_height = 0;
  Time latest;
  for (const db::MediaFile& f : files) {
    // Filtering comes before the totals, so size, HDR, quality and date describe only present
    // files this viewer may see. The 0 stands where get_season passes an episode id.
    if (f.status != "present" || !media_file_seen(viewer, 0, f)) continue;
    MediaFileDetail detail;
    static_cast<MediaFile&>(detail) = media_file_from_db(library::root_of(roots, f.path), f);
    // A probe that does not parse leaves detail.probe unset; the file is still listed.
    if (f.probe) {
      if (auto info = probe::parse(*f.probe)) detail.probe = std::move(*info);
    }
    page.total_size += f.size;
    if (!f.hdr.empty()) page.hdr = true;
    latest = std::max(latest, detail.added_at);
    // An unknown height counts as 0 and so never wins. Files of 1080 and 2160 give a label for
    // 2160.
    best_height = std::max(best_height, f.height.value_or(0));
    page.files.push_back(std::move(detail));
  }
  page.file_count = static_cast<int64_t>(page.files.size());
  page.quality = catalogue::quality_label(best_height);
  // With no files latest is still its starting value, so added_at stays unset instead of showing a
  // meaningless date.
  if (!page.files.empty()) page.added_at = latest;

  // Trailers that are files go through the viewer's limits by file id. The allowed ids become a
  // set, and from_files is walked again so that its order and full entries are kept. Trailers from
  // the movie's row follow them.
  std::vector<TrailerRef> refs;
  auto from_files = TRY(file_trailers(ctx, q, m.id));
  for (const auto& t : from_files) refs.push_back({.source = "file", .file_id = t.file_id});
  const auto allowed = TRY(trailers_in_limits(ctx, viewer, refs, q));
  std::unordered_map<int64_t, bool> kept;
  for (const auto& r : allowed) kept[r.file_id] = true;
  for (auto& t : from_files)
    if (kept.contains(t.file_id)) page.trailers.push_back(std::move(t));
  for (auto& t : movie_trailers(m.trailers, d)) page.trailers.push_back(std::move(t));

  page.collection = TRY(movie_collection(ctx, q, m));

  // Without a signed-in user the watch state and watchlists stay unset. Watch state belongs to the
  // signed-in user, while watchlists follow viewing_person and may be someone else's.
  if (const auth::User* user = auth::user_from(ctx)) {
    auto state = q.get<db::WatchStateQueries>().get_watch_state(ctx, user->id, "movie", m.id);
    if (state) {
      // No row only means that the user has no state for this movie; any other error fails the
      // page.
      page.watch = watch_from_db(*state);
    } else if (!state.error().is(db::kNoRows)) {
      return fail(state.error());
    }
    page.watchlists =
        TRY(catalogue::watchlists_holding(ctx, q, viewing_person(ctx, *user), "movie", m.tmdb_id));
  }
  if (d.titles.available()) {
    // Every file of the movie, whatever its status or who may see it: the
    // app's folder is found by any of them.
    integrations::LocalTitle title{.roots = roots, .tmdb_id = m.tmdb_id};
    for (const db::MediaFile& f : files) title.paths.push_back(f.path);
    // No answer here is not an error: the page goes out without managed_by and download.
    if (auto state = d.titles.movie(ctx, title)) {
      page.managed_by = state->connection;
      if (state->download) page.download = download_view(*state->download);
    }
  }
  // The files the page lists carry what the DVR says of them.
  std::vector<MediaFile> views(page.files.begin(), page.files.end());
  // The decorator takes plain MediaFile values, so the details are copied down to that base and
  // only the recording is copied back. The copy back goes by index and needs views to keep the
  // order and length of page.files.
  TRY(decorate_recording_files(ctx, d.recordings, views));
  for (size_t i = 0; i < views.size(); ++i) page.files[i].recording = views[i].recording;
  return page;
}

// The gate for both the show page and the season page. A hidden show and an unknown one give the
// same 404.
Result<db::Show> visible_show(const Context& ctx, const db::TitleQueries& q, int64_t id) {
  auto row = q.get_show(ctx, id);
  if (!row) return fail(not_found(row.error(), "show not found"));
  if (!viewer_param(ctx).show(id)) return fail(problem(404, "show not found"));
  return std::move(*row);
}

// Leaves the counts alone: episode, available and watched counts depend on the viewer or on other
// rows, so the callers fill them in.
Season season_from_db(const db::Season& s) {
  return {.id = s.id,
          .show_id = s.show_id,
          .number = s.number,
          .name = s.name,
          .overview = s.overview,
          .air_date = s.air_date.value_or(""),
          .poster_path = s.poster_path.value_or(""),
          .poster_source = s.poster_source};
}

// Figures come from one of two sources. For a limited viewer they are worked out from seen, the
// files that viewer may see; for others the database's ready totals are used. A new figure that
// depends on files needs both branches.
Result<ShowDetail> get_show(const Context& ctx, const BrowseDeps& d, int64_t id) {
  const BrowseReads& q = d.queries;
  const db::Show s = TRY(visible_show(ctx, q, id));
  const access::Viewer viewer = viewer_param(ctx);
  // Set exactly when the viewer is limited; the rest of the function tests seen for this and does
  // not ask the viewer again.
  std::optional<ShowFilesSeen> seen;
  if (viewer.limited()) seen = TRY(show_files_for(ctx, viewer, s.id, q));
  const auto seasons = TRY(q.get<db::TitlePageQueries>().list_show_seasons(ctx, s.id));

  ShowDetail page;
  static_cast<Show&>(page) = show_from_db(s);
  page.crew = crew(s.crew);
  page.tmdb_rating = catalogue::tmdb_rating(s.rating, s.rating_votes);
  // The last air date is preferred, and an empty text counts as missing just like null. With no
  // last date and a first date of 2019-04-14, the ratings are asked for with 2019-04-14.
  const std::string date =
      s.last_air_date.value_or("").empty() ? s.first_air_date.value_or("") : *s.last_air_date;
  page.ratings = TRY(catalogue::title_ratings(ctx, d.ratings, "show", s.tmdb_id, date));

  for (const auto& row : seasons) {
    Season season = season_from_db(row.season);
    // Episodes known from file names are added to the stored count: 8 stored and 2 file-named give
    // 10.
    season.episode_count = row.season.episode_count + row.file_named_count;
    if (seen) {
      auto it = seen->per_season.find(row.season.id);
      season.available_count = it == seen->per_season.end() ? 0 : it->second;
    } else {
      season.available_count = row.available_count;
    }
    // The names differ between the levels: the show's episode_count sums what is available, and
    // total_episodes sums every episode. A season with 6 of 10 available adds 6 to the first and
    // 10 to the second.
    page.episode_count += season.available_count;
    page.total_episodes += season.episode_count;
    page.seasons.push_back(std::move(season));
  }

  if (seen) {
    // Both branches fill the same five fields. A zero time in either means that no date is known,
    // and added_at then stays unset.
    page.quality = catalogue::quality_label(seen->max_height);
    page.hdr = seen->hdr;
    page.total_size = seen->size;
    if (Time t = db::parse_time(seen->added_at); !t.is_zero()) page.added_at = t;
    page.file_count = static_cast<int64_t>(seen->files.size());
  } else {
    const auto stats = TRY(q.get<db::TitlePageQueries>().get_show_file_stats(ctx, s.id));
    page.quality = catalogue::quality_label(catalogue::aggregate_int(stats.max_height));
    page.hdr = catalogue::aggregate_int(stats.has_hdr) == 1;
    page.total_size = static_cast<int64_t>(stats.total_size.value_or(0));
    if (Time t = catalogue::aggregate_time(stats.added_at); !t.is_zero()) page.added_at = t;
    page.file_count = TRY(q.get<db::TitlePageQueries>().list_show_files(ctx, s.id));
  }

  if (const auth::User* user = auth::user_from(ctx)) {
    std::unordered_map<int64_t, int64_t> watched;  // by season id
    if (seen) {
      for (const auto& st :
           TRY(q.get<db::WatchStateQueries>().list_show_watch_states(ctx, user->id, s.id))) {
        // A finished episode counts only if the viewer may see a file of it, so that watched_count
        // does not pass available_count because of hidden episodes.
        if (st.completed != 1 || !seen->best_file.contains(st.item_id)) continue;
        auto season = seen->season_of.find(st.item_id);
        if (season != seen->season_of.end()) ++watched[season->second];
      }
    } else {
      for (const auto& row : TRY(q.get<db::ContinueWatchingQueries>().list_season_watched_counts(
               ctx, user->id, s.id)))
        watched[row.season_id] = row.watched;
    }
    // Seasons without a finished episode have no entry in watched and get 0.
    for (Season& season : page.seasons)
      season.watched_count = watched.contains(season.id) ? watched[season.id] : 0;
    page.following =
        TRY(q.get<db::ShowFollowQueries>().is_following_show(ctx, user->id, s.tmdb_id));
    page.watchlists =
        TRY(catalogue::watchlists_holding(ctx, q, viewing_person(ctx, *user), "tv", s.tmdb_id));
    page.tracks = TRY(show_tracks(ctx, q, user->id, s.tmdb_id));
    // The query may name an episode with a file this viewer should not get, so the file is chosen
    // again below when seen is set. kNoRows means there is no next episode, and the field stays
    // unset.
    auto next = q.get<db::ContinueWatchingQueries>().next_unwatched_episode(ctx, user->id, s.id,
                                                                            viewer_arg(ctx));
    if (next) {
      int64_t file = catalogue::aggregate_int(next->file_id);
      // The file from the query is replaced by the best one the viewer may see. If the query gives
      // file 12 but best_file holds 15 for that episode, 15 goes out; with no entry the file is 0
      // and no next episode is offered.
      if (seen) {
        auto it = seen->best_file.find(next->episode_id);
        file = it == seen->best_file.end() ? 0 : it->second;
      }
      if (!seen || file != 0)
        page.next_episode = NextEpisode{.episode_id = next->episode_id,
                                        .season_number = next->season_number,
                                        .episode_number = next->episode_number,
                                        .title = next->title,
                                        .file_id = file};
    } else if (!next.error().is(db::kNoRows)) {
      return fail(next.error());
    }
  }
  if (d.titles.available()) {
    // The index alone: a show page never waits for an app.
    const db::Library lib = TRY(q.get<db::LibraryQueries>().get_library(ctx, s.library_id));
    const auto roots = TRY(library::roots(ctx, q, lib));
    integrations::LocalTitle title{.roots = roots, .tmdb_id = s.tmdb_id};
    // A failed read counts as no paths, so the page still loads and the lookup goes on with the
    // roots and the tmdb id.
    title.paths = q.get<db::IntegrationQueries>().list_show_file_paths(ctx, s.id).value_or(
        std::vector<std::string>{});
    const integrations::SeasonFlags flags = d.titles.series_seasons(title);
    page.managed_by = flags.connection;
    for (Season& season : page.seasons)
      if (auto it = flags.seasons.find(season.number); it != flags.seasons.end())
        season.monitored = it->second;
  }
  // Requests are matched by season number, not by season id; seasons nobody asked for keep their
  // request unset.
  const auto asked = season_requests(ctx, d.requests, s.tmdb_id);
  for (Season& season : page.seasons)
    if (auto it = asked.find(season.number); it != asked.end()) season.request = it->second;
  return page;
}

// Today in UTC, in the form of stored air dates.
std::string utc_date(Time now) {
  const Time t = now.utc();
  // The zero padding makes text order equal date order, which get_season relies on when it
  // compares air dates as strings.
  return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
}

// Reads the season's episodes and files in one query each, groups the files by episode, then walks
// the episodes once to fill their fields and the season's counts. App state and requests come last
// because they are matched against the finished episodes.
Result<SeasonDetail> get_season(const Context& ctx, const BrowseDeps& d, const SeasonInput& in) {
  const BrowseReads& q = d.queries;
  const db::Show s = TRY(visible_show(ctx, q, in.id));
  const db::Library lib = TRY(q.get<db::LibraryQueries>().get_library(ctx, s.library_id));
  auto season_row = q.get<db::TitleQueries>().get_season_by_number(ctx, s.id, in.number);
  if (!season_row) return fail(not_found(season_row.error(), "season not found"));
  const auto episodes = TRY(q.get<db::TitleQueries>().list_season_episodes(ctx, season_row->id));
  const auto files = TRY(q.get<db::TitlePageQueries>().list_season_files(ctx, season_row->id));
  const auto roots = TRY(library::roots(ctx, q, lib));
  const access::Viewer viewer = viewer_param(ctx);

  std::vector<MediaFile> views;
  // Grows in step with views, so views[i] belongs to episode owner[i]. A file skipped for the
  // viewer must be left out of both.
  std::vector<int64_t> owner;  // the episode of each view
  for (const auto& row : files) {
    if (!media_file_seen(viewer, row.episode_id, row.media_file)) continue;
    views.push_back(
        media_file_from_db(library::root_of(roots, row.media_file.path), row.media_file));
    owner.push_back(row.episode_id);
  }
  // Must run while views is still one flat list, since the loop below moves its files into
  // by_episode.
  TRY(decorate_recording_files(ctx, d.recordings, views));
  std::unordered_map<int64_t, std::vector<MediaFile>> by_episode;
  for (size_t i = 0; i < views.size(); ++i) by_episode[owner[i]].push_back(std::move(views[i]));

  SeasonDetail page;
  static_cast<Season&>(page) = season_from_db(*season_row);
  page.show = show_from_db(s);
  // One reading of the clock serves both the aired and the new checks, so a request around
  // midnight does not mix two days.
  const Time now = d.clock.now();
  const std::string today = utc_date(now);

  // Holds the states for the whole show, keyed by episode id; the loop looks up only this season's
  // episodes. It stays empty when nobody is signed in, and nothing then counts as watched.
  std::unordered_map<int64_t, db::WatchState> states;
  if (const auth::User* user = auth::user_from(ctx)) {
    for (auto& st :
         TRY(q.get<db::WatchStateQueries>().list_show_watch_states(ctx, user->id, s.id))) {
      const int64_t item = st.item_id;
      states.emplace(item, std::move(st));
    }
  }

  int64_t file_named = 0;
  for (const db::Episode& e : episodes) {
    Episode ep{.id = e.id,
               .season_id = e.season_id,
               .number = e.number,
               .title = e.title,
               .overview = e.overview,
               .air_date = e.air_date.value_or(""),
               .still_path = e.still_path.value_or(""),
               .runtime_min = e.runtime_min.value_or(0),
               .rating = e.rating.value_or(0)};
    if (auto it = by_episode.find(e.id); it != by_episode.end()) {
      // Files that are not present are dropped here, so an episode with only such files has
      // has_file false and no added_at.
      for (MediaFile& f : it->second)
        if (f.status == "present") ep.files.push_back(std::move(f));
    }
    ep.has_file = !ep.files.empty();
    if (e.file_named == 1) {
      // A file-named episode counts as aired whatever its air date says. It is tallied because the
      // season's stored count does not include it.
      ep.aired = true;
      ++file_named;
    } else {
      // A text comparison of dates: with today 2024-03-07, 2024-03-07 has aired and 2024-03-10 has
      // not. An empty date would sort before any day, so it is ruled out first.
      ep.aired = !ep.air_date.empty() && ep.air_date <= today;
    }
    // The newest file decides: files added on the 3rd and the 9th give the 9th.
    for (const MediaFile& f : ep.files)
      if (!ep.added_at || f.added_at > *ep.added_at) ep.added_at = f.added_at;
    auto state = states.find(e.id);
    const bool finished = state != states.end() && state->second.completed == 1;
    // Needs added_at from the loop above. An episode stops being new once it is finished, however
    // lately its file arrived.
    ep.is_new = ep.added_at && catalogue::arrived_lately(*ep.added_at, now) && !finished;
    if (state != states.end()) ep.watch = watch_from_db(state->second);
    // Counted with or without a file, unlike available_count, so watched episodes whose files are
    // gone still count.
    if (finished) ++page.watched_count;
    if (ep.has_file) ++page.available_count;
    page.episodes.push_back(std::move(ep));
  }
  // Replaces any count with the stored one plus the file-named ones: 8 and 2 give 10, as on the
  // show page.
  page.episode_count = season_row->episode_count + file_named;
  if (d.titles.available()) {
    integrations::LocalTitle title{.roots = roots, .tmdb_id = s.tmdb_id};
    // Up to three present files of this season serve to find the series. They are taken from files
    // and not from views, so a limited viewer's page finds the same series.
    for (const auto& row : files) {
      if (row.media_file.status != "present") continue;
      if (title.paths.size() == 3) break;
      title.paths.push_back(row.media_file.path);
    }
    // A season without present files falls back on the paths of the whole show, and a failed read
    // again counts as none.
    if (title.paths.empty())
      title.paths = q.get<db::IntegrationQueries>().list_show_file_paths(ctx, s.id).value_or(
          std::vector<std::string>{});
    if (auto state = d.titles.series(ctx, title)) {
      if (auto it = state->seasons.find(page.number); it != state->seasons.end())
        page.monitored = it->second;
      // The app's episodes are keyed by season and episode number. One it does not know keeps
      // monitored and download unset.
      for (Episode& ep : page.episodes) {
        auto e = state->episodes.find({page.number, ep.number});
        if (e == state->episodes.end()) continue;
        ep.monitored = e->second.monitored;
        if (e->second.download) ep.download = download_view(*e->second.download);
      }
    }
  }
  // Runs after the episode loop because passing the request on to episodes needs has_file.
  const auto asked = season_requests(ctx, d.requests, s.tmdb_id);
  if (auto it = asked.find(page.number); it != asked.end()) page.request = it->second;
  // An episode the library lacks is what the season's request waits for.
  if (page.request)
    for (Episode& ep : page.episodes)
      if (!ep.has_file) ep.request = page.request;
  return page;
}

}  // namespace

// Each handler keeps its own copy of the dependencies and only hands the parsed input on; access
// checks on titles and the 404 answers lie in the functions above.
void register_browse(Api& api, const BrowseDeps& d) {
  api.op<PageInput, MovieList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/movies",
       .id = "listMovies",
       .summary = "List matched movies in a library",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const PageInput& in) { return list_movies(call.ctx(), d, in); });
  api.op<TitleIdInput, MovieDetail>(
      {.method = "GET",
       .path = "/api/movies/{id}",
       .id = "getMovie",
       .summary = "Get a movie with its files",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const TitleIdInput& in) { return get_movie(call.ctx(), d, in.id); });
  api.op<PageInput, ShowList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/shows",
       .id = "listShows",
       .summary = "List matched shows in a library",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const PageInput& in) { return list_shows(call.ctx(), d, in); });
  api.op<TitleIdInput, ShowDetail>(
      {.method = "GET",
       .path = "/api/shows/{id}",
       .id = "getShow",
       .summary = "Get a show with its seasons",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const TitleIdInput& in) { return get_show(call.ctx(), d, in.id); });
  api.op<SeasonInput, SeasonDetail>(
      {.method = "GET",
       .path = "/api/shows/{id}/seasons/{number}",
       .id = "getSeason",
       .summary = "Get a season with its episodes and files",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const SeasonInput& in) { return get_season(call.ctx(), d, in); });
}

}  // namespace vc::api
