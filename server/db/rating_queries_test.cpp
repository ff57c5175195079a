/*
 * Runs the rating queries against a test catalogue and checks what they store and return. The
 * first test covers the order of the work list and the independence of the two schedules; the
 * second follows scores through lead selection, the overview counts and the removal of titles no
 * library holds. Within each test the steps build on the rows left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class RatingQueriesTest : public testing::CatalogueDb {};

TEST_F(RatingQueriesTest, WorkListOrderAndSchedules) {
  const int64_t a = library("movie", "/a"), b = library("movie", "/b"), tv = library("tv", "/tv");
  movie(a, 1, "Never");
  movie(a, 2, "Overdue old");
  movie(a, 3, "Overdue new");
  movie(b, 3, "Overdue new");  // a second copy: listed once, with the later date
  movie(a, 4, "Not yet");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET release_date = '2000-01-01' WHERE tmdb_id = 2"));
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET release_date = '2020-01-01' WHERE tmdb_id = 3 "
                       "AND library_id = ?",
                       a));
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET release_date = '2024-01-01' WHERE tmdb_id = 3 "
                       "AND library_id = ?",
                       b));
  UpsertShowParams sp;
  sp.library_id = tv;
  sp.tmdb_id = 9;
  sp.title = "Show";
  sp.first_air_date = "2010-01-01";
  sp.last_air_date = "2023-05-05";
  ASSERT_TRUE(q_->upsert_show(ctx_, sp));

  // Movie 1 gets no fetch row, movies 2 and 3 and the show fall due exactly at this time, and
  // movie 4 one millisecond later, which tests both sides of the <= comparison.
  const char* now = "2026-03-01T00:00:00.000Z";
  ASSERT_TRUE(q_->postpone_ratings(ctx_, "movie", 2, now));  // due exactly now
  ASSERT_TRUE(q_->postpone_ratings(ctx_, "movie", 3, now));
  ASSERT_TRUE(q_->postpone_ratings(ctx_, "movie", 4, "2026-03-01T00:00:00.001Z"));
  ASSERT_TRUE(q_->postpone_ratings(ctx_, "show", 9, now));

  auto due = *q_->list_ratings_to_fetch(ctx_, now, 10);
  std::vector<std::string> order;
  for (const auto& r : due)
    order.push_back(fmt::format("{}:{}:{}", r.media_type, r.tmdb_id, r.released));
  // Movie 1 leads because it was never scheduled. The other three share one due time, so the
  // release date decides, newest first: 2024, 2023, 2000.
  EXPECT_EQ(order, (std::vector<std::string>{"movie:1:", "movie:3:2024-01-01", "show:9:2023-05-05",
                                             "movie:2:2000-01-01"}));
  EXPECT_EQ(*q_->count_ratings_due(ctx_, now), 4);

  // The two schedules never overwrite each other.
  ASSERT_TRUE(q_->set_tmdb_score_fetched(ctx_, "movie", 1, "t1", "t2"));
  ASSERT_TRUE(q_->set_ratings_fetched(ctx_, "movie", 1, "f1", "n1", 0, "imdb", 7.5));
  // Writing the TMDB times a second time, after the review fetch, shows that the update path also
  // leaves the review columns alone.
  ASSERT_TRUE(q_->set_tmdb_score_fetched(ctx_, "movie", 1, "t3", "t4"));
  auto row = *q_->query_one<std::string>(
      ctx_,
      "SELECT fetched_at || next_at || lead_source || tmdb_fetched_at || tmdb_next_at "
      "FROM title_ratings_fetches WHERE tmdb_id = 1");
  EXPECT_EQ(row, "f1n1imdbt3t4");
  // Movie 1 now has tmdb_next_at "t4", which sorts after "t3", so it must be absent.
  auto tmdb_due = *q_->list_tmdb_scores_to_fetch(ctx_, "t3", 10);
  EXPECT_FALSE(
      std::any_of(tmdb_due.begin(), tmdb_due.end(), [](const auto& r) { return r.tmdb_id == 1; }));
}

TEST_F(RatingQueriesTest, LeadsOverviewAndSweep) {
  const int64_t lib = library("movie", "/m");
  movie(lib, 1, "Both");
  movie(lib, 2, "Meta only");
  movie(lib, 3, "None");
  struct Score {
    int64_t tmdb;
    const char* source;
    double value;
  };
  // Title 1 has its lower-ranked source inserted first, so insertion order cannot explain the
  // lead. Title 2 has only sources outside the chosen list, one of them ending in a chosen name.
  // Title 7 has scores but no movie row.
  const Score k_scores[] = {{1, "tomatoes", 90},
                            {1, "imdb", 7.9},
                            {2, "metacritic", 60},
                            {2, "myimdb", 1},
                            {7, "imdb", 5}};
  for (const auto& s : k_scores)
    ASSERT_TRUE(q_->insert_title_rating(ctx_, "movie", s.tmdb, s.source, s.value, 50, 0, ""));
  EXPECT_FALSE(q_->insert_title_rating(ctx_, "movie", 1, "imdb", 1, 1, 0, ""));  // repeated source
  // All four rows get the same fetched_at, so the overview treats them as one run.
  for (int64_t t : {1, 2, 3, 7})
    ASSERT_TRUE(q_->set_ratings_fetched(ctx_, "movie", t, "2026-01-01T00:00:00.000Z", "n", 0,
                                        std::nullopt, std::nullopt));

  ASSERT_TRUE(q_->recompute_rating_leads(ctx_, ",imdb,tomatoes,"));
  struct Lead {
    int64_t tmdb;
    std::optional<std::string> source;
  };
  const Lead k_leads[] = {{1, "imdb"}, {2, std::nullopt}, {3, std::nullopt}};
  for (const auto& l : k_leads) {
    SCOPED_TRACE(l.tmdb);
    EXPECT_EQ(*q_->query_one<std::optional<std::string>>(
                  ctx_, "SELECT lead_source FROM title_ratings_fetches WHERE tmdb_id = ?", l.tmdb),
              l.source);
  }
  auto overview = *q_->get_ratings_overview(ctx_);
  EXPECT_EQ(overview.titles, 3);
  EXPECT_EQ(overview.fetched, 3);  // tmdb 7 is in no library
  // Titles 1 and 2 count; title 3 has no scores and title 7 is not in the catalogue.
  EXPECT_EQ(overview.with_scores, 2);
  // Titles 1, 2 and 7 make up the three, as title 3 was fetched without a score.
  EXPECT_EQ(overview.last_fetch_titles, 3);  // not limited to the catalogue
  EXPECT_EQ(q_->list_title_scores(ctx_, "movie", 3)->size(), 1u);
  EXPECT_EQ(q_->list_title_scores(ctx_, "movie", 1)->size(), 2u);
  // The media type is part of the key, so the rows of movie 1 are not found for a show with the
  // same id.
  EXPECT_TRUE(q_->list_title_scores(ctx_, "show", 1)->empty());

  ASSERT_TRUE(q_->clear_rating_leads(ctx_));
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // TRY leaves the lambda with the error if the first delete fails, so the second then never
    // runs.
    TRY(tx.delete_ratings_outside_libraries(ctx_));
    return tx.delete_ratings_fetches_outside_libraries(ctx_);
  }));
  EXPECT_TRUE(q_->list_title_ratings(ctx_, "movie", 7)->empty());
  EXPECT_EQ(q_->list_title_ratings(ctx_, "movie", 1)->size(), 2u);
  EXPECT_TRUE(q_->list_title_scores(ctx_, "movie", 7)->empty());
  // The imdb score of title 7 is gone, but title 1 still has one, so all four source names remain.
  EXPECT_EQ(q_->count_rating_sources(ctx_)->size(), 4u);

  ASSERT_TRUE(q_->set_movie_tmdb_score(ctx_, 8.1, 1000, 1));
  EXPECT_EQ(q_->list_movies_by_tmdb(ctx_, 1)->size(), 0u);  // no present file: not a version
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT rating_votes FROM movies WHERE tmdb_id = 1"),
            1000);
}

}  // namespace
}  // namespace vc::db
