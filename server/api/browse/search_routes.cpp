// GET /api/search: each kind is ranked and cut on its own (a limit of 5 can
// answer 5 of each), and the full records are read for the chosen ids only,
// one statement per kind.
#include "api/browse/search_routes.h"

#include <unordered_set>

#include "api/browse/browse_routes.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/search_hits.h"
#include "db/queries.h"

namespace vc::api {
namespace {

double fraction(int64_t position_ms, int64_t duration_ms) {
  return static_cast<double>(position_ms) / static_cast<double>(duration_ms);
}

// Each kind's chosen ids, best first.
struct Hits {
  std::vector<int64_t> movies;
  std::vector<int64_t> shows;
  std::vector<int64_t> episodes;
};

Result<Hits> find_hits(const Context& ctx, SearchReads q, const catalogue::SearchQuery& query,
                       size_t limit, const catalogue::SearchTitles* titles) {
  const access::Viewer viewer = viewer_param(ctx);
  Hits out;
  out.movies = catalogue::best_hits(
      TRY(catalogue::search_movie_hits(ctx, q, viewer, query, limit, titles)), limit);
  out.shows = catalogue::best_hits(
      TRY(catalogue::search_show_hits(ctx, q, viewer, query, limit, titles)), limit);
  out.episodes = catalogue::best_hits(
      TRY(catalogue::search_episode_hits(ctx, q, viewer, query, limit, titles)), limit);
  return out;
}

Result<std::vector<SearchEpisode>> found_episodes(const Context& ctx, SearchReads q,
                                                  const std::vector<int64_t>& ids) {
  std::vector<SearchEpisode> out;
  if (ids.empty()) return out;
  std::unordered_map<int64_t, db::ListSearchEpisodesByIDsRow> rows;
  for (auto& r : TRY(q.get<db::SearchQueries>().list_search_episodes_by_ids(ctx, ids))) {
    const int64_t id = r.episode.id;
    rows.emplace(id, std::move(r));
  }
  const std::unordered_set<int64_t> watched =
      TRY(catalogue::watched_episodes(ctx, q, viewing(ctx).person, ids));
  const access::Viewer viewer = viewer_param(ctx);
  std::unordered_map<int64_t, int64_t> seen;
  if (viewer.limited()) seen = TRY(episode_files_seen(ctx, viewer, ids, q));
  for (int64_t id : ids) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    const db::ListSearchEpisodesByIDsRow& r = it->second;
    int64_t file = r.file_id;
    if (viewer.limited()) {
      auto f = seen.find(id);
      file = f == seen.end() ? 0 : f->second;
    }
    // Dropped after the cut: a person may get fewer than limit episodes.
    if (file == 0) continue;
    out.push_back({.id = id,
                   .show_id = r.episode.show_id,
                   .show_title = r.show_title,
                   .show_poster_path = r.show_poster_path.value_or(""),
                   .season_number = r.season_number,
                   .number = r.episode.number,
                   .title = r.episode.title,
                   .still_path = r.episode.still_path.value_or(""),
                   .air_date = r.episode.air_date.value_or(""),
                   .file_id = file,
                   .watched = watched.contains(id),
                   .runtime_min = r.episode.runtime_min.value_or(0),
                   .show_tmdb_id = r.show_tmdb_id});
  }
  return out;
}

// The records of the hits, in their order, unmarked.
Status read_hits(const Context& ctx, SearchReads q, const Hits& hits, SearchResults& out) {
  const std::vector<int64_t>& movie_ids = hits.movies;
  if (!movie_ids.empty()) {
    std::unordered_map<int64_t, db::ListMoviesByIDsRow> rows;
    for (auto& r : TRY(q.get<db::SearchQueries>().list_movies_by_ids(ctx, movie_ids))) {
      const int64_t id = r.movie.id;
      rows.emplace(id, std::move(r));
    }
    for (int64_t id : movie_ids) {
      auto it = rows.find(id);
      if (it == rows.end()) continue;
      Movie m = movie_from_db(it->second.movie);
      m.lead_rating = catalogue::lead_rating(it->second.lead_source, it->second.lead_value);
      out.movies.push_back(std::move(m));
    }
  }

  const std::vector<int64_t>& show_ids = hits.shows;
  if (!show_ids.empty()) {
    std::unordered_map<int64_t, db::ListShowsByIDsRow> rows;
    for (auto& r : TRY(q.get<db::SearchQueries>().list_shows_by_ids(ctx, show_ids))) {
      const int64_t id = r.show.id;
      rows.emplace(id, std::move(r));
    }
    for (int64_t id : show_ids) {
      auto it = rows.find(id);
      if (it == rows.end()) continue;
      Show s = show_from_db(it->second.show);
      s.lead_rating = catalogue::lead_rating(it->second.lead_source, it->second.lead_value);
      out.shows.push_back(std::move(s));
    }
  }

  out.episodes = TRY(found_episodes(ctx, q, hits.episodes));
  return ok();
}

// mark_search with its statements on one connection.
Status mark_read(const Context& ctx, SearchReads q, SearchResults& results,
                 const ShowCountsMap* known = nullptr,
                 const std::unordered_map<int64_t, int64_t>* finished = nullptr) {
  return q.one_connection(ctx, [&](const db::Queries& one) -> Status {
    return mark_search(ctx, SearchReads(one), results, known, finished);
  });
}

}  // namespace

Result<SearchResults> search_library(const Context& ctx, SearchReads q, std::string_view text,
                                     size_t limit, catalogue::CatalogueSnapshots* snapshots) {
  const catalogue::SearchQuery query = catalogue::parse_search(text);
  SearchResults out;
  std::shared_ptr<const catalogue::SearchTitles> held;
  if (snapshots) held = TRY(snapshots->search_titles(ctx));
  const catalogue::SearchTitles* titles = held.get();
  const auth::User* user = auth::user_from(ctx);
  // Marking the shows needs their libraries' cards and the person's kept
  // counts, which a stale snapshot reads through a connection of its own.
  const bool marks_later = snapshots && user;
  // The hits' records and marks are read on one connection, statement
  // after statement: side by side, searches that lease one for each of
  // them queue on the pool's lock for each. The hits are found before,
  // since ranking them takes longer than reading them, and a connection
  // held through it would have more connections open at once, each with
  // its schema, statements and pages.
  const Hits hits = TRY(find_hits(ctx, q, query, limit, titles));
  TRY(q.one_connection(ctx, [&](const db::Queries& one) -> Status {
    const SearchReads in(one);
    TRY(read_hits(ctx, in, hits, out));
    if (!marks_later || out.shows.empty()) TRY(mark_search(ctx, in, out));
    return ok();
  }));
  if (!marks_later || out.shows.empty()) return out;
  // The shows' counts from their libraries' cards, and the person's
  // finished episodes from the kept counts, which count them as the
  // statements would.
  const auto finished = TRY(snapshots->show_watched(ctx, user->id));
  ShowCountsMap known;
  for (const Show& s : out.shows) {
    const auto cards = TRY(snapshots->cards(ctx, s.library_id, "tv"));
    const int64_t at = cards->index && cards->index->usable() ? cards->index->position(s.id) : -1;
    if (at < 0) {
      TRY(mark_read(ctx, q, out));
      return out;
    }
    const auto card = static_cast<size_t>(at);
    known[s.id] = {.episodes = cards->columns.episode_count(card),
                   .seasons = cards->columns.season_count(card)};
  }
  TRY(mark_read(ctx, q, out, &known, &finished->shows));
  return out;
}

Status mark_search(const Context& ctx, TitleMarkReads q, SearchResults& results,
                   const ShowCountsMap* known,
                   const std::unordered_map<int64_t, int64_t>* finished) {
  const auth::User* user = auth::user_from(ctx);
  if (!user) return ok();
  TRY(mark_titles(ctx, q, results.movies, results.shows, known, finished));
  std::vector<int64_t> unfinished;
  for (const SearchEpisode& e : results.episodes)
    if (!e.watched) unfinished.push_back(e.id);
  if (unfinished.empty()) return ok();
  std::unordered_map<int64_t, db::ListWatchStatesForItemsRow> states;
  for (auto& s : TRY(q.get<db::SearchQueries>().list_watch_states_for_items(ctx, user->id,
                                                                            "episode", unfinished)))
    states[s.item_id] = s;
  for (SearchEpisode& e : results.episodes) {
    if (e.watched) continue;
    auto it = states.find(e.id);
    if (it == states.end()) continue;
    const auto& s = it->second;
    if (s.completed != 1 && s.duration_ms > 0 && s.position_ms > 0)
      e.progress = fraction(s.position_ms, s.duration_ms);
  }
  return ok();
}

Result<std::unordered_map<int64_t, int64_t>> episode_files_seen(
    const Context& ctx, const access::Viewer& viewer, std::span<const int64_t> episode_ids,
    const db::SearchQueries& q) {
  std::unordered_map<int64_t, int64_t> best;
  if (episode_ids.empty()) return best;
  for (const auto& f : TRY(q.list_episode_file_refs(ctx, episode_ids))) {
    if (!viewer.file(f.path, f.height, 0, f.episode_id)) continue;
    int64_t& kept = best[f.episode_id];
    kept = std::max(kept, f.id);
  }
  return best;
}

void register_search(Api& api, const SearchDeps& d) {
  api.op<SearchInput, SearchResults>({.method = "GET",
                                      .path = "/api/search",
                                      .id = "search",
                                      .summary = "Search titles across libraries",
                                      .tags = {"browse"},
                                      .etag = true,
                                      .errors = {401, 422}},
                                     [d](Call& call, const SearchInput& in) {
                                       return search_library(call.ctx(), d.queries, in.q,
                                                             static_cast<size_t>(in.limit),
                                                             d.snapshots);
                                     });
}

}  // namespace vc::api
