/*
 * Queries TMDB for movies and shows in two parallel tasks, then turns both answers into one list
 * of request titles. The list is sorted and cut before any state is looked up, and the popularity
 * used for sorting is dropped at the end. One failed search is passed over without a word to the
 * caller.
 */
#include "integrations/tmdb_search.h"

#include <algorithm>
#include <utility>

#include "base/worker.h"
#include "integrations/requests.h"
#include "tmdb/client.h"

namespace vc::integrations {

Result<std::vector<Requestable>> search_tmdb(const Context& ctx, const tmdb::Client& tmdb,
                                             const db::RequestQueries& q, TitleRequests& requests,
                                             const Person& person, std::string_view query,
                                             size_t limit) {
  // Both start as errors, so a search that never stored its answer counts as failed.
  Result<std::vector<tmdb::MovieResult>> movies = fail(Error(ErrorKind::Internal, "not run"));
  Result<std::vector<tmdb::TVResult>> shows = fail(Error(ErrorKind::Internal, "not run"));
  {
    TaskSet both;
    both.spawn([&] { movies = tmdb.search_movies(ctx, query, 0); });
    both.spawn([&] { shows = tmdb.search_tv(ctx, query, 0); });
    // The tasks write to the two locals by reference; neither may be read before this.
    both.join();
  }
  if (!movies && !shows) return fail(std::move(movies).error());
  struct Hit {
    Requestable title;
    double popularity = 0;
  };
  std::vector<Hit> hits;
  if (movies)
    for (const auto& m : *movies)
      hits.push_back({{.media_type = "movie",
                       .tmdb_id = m.id,
                       .title = m.title,
                       .year = year_of(m.release_date).value_or(0),
                       .overview = m.overview,
                       .poster_path = m.poster_path},
                      m.popularity});
  if (shows)
    for (const auto& t : *shows)
      hits.push_back({{.media_type = "tv",
                       .tmdb_id = t.id,
                       .title = t.name,
                       .year = year_of(t.first_air_date).value_or(0),
                       .overview = t.overview,
                       .poster_path = t.poster_path},
                      t.popularity});
  // Movies were pushed first, so stability puts a movie at 40 before a show at 40.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.popularity > b.popularity; });
  // Cutting here keeps requestable_state to at most limit calls.
  if (hits.size() > limit) hits.resize(limit);
  std::vector<Requestable> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    requestable_state(ctx, q, requests, person, h.title);
    out.push_back(std::move(h.title));
  }
  return out;
}

}  // namespace vc::integrations
