/*
 * Runs the poster and sort title statements against the catalogue test database, through the q_
 * and ctx_ of the fixture's base class. One test walks a single movie through a chain of choices
 * and refreshes; the other checks which rows the list methods pick up.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class PosterQueriesTest : public testing::CatalogueDb {};

// A choice, a refresh from TMDB and going back, in the order an admin does
// them: each step's poster_path, poster_tmdb and poster_source.
TEST_F(PosterQueriesTest, ChoicesSurviveRefreshesAndGoBackToTmdb) {
  const int64_t lib = library("movie", "/m");
  UpsertMovieParams p;
  p.library_id = lib;
  p.tmdb_id = 1;
  p.title = "Film";
  p.poster_path = "/A.jpg";
  const int64_t id = q_->upsert_movie(ctx_, p)->id;

  struct Step {
    const char* name;
    const char* source;  // nullptr: a refresh bringing tmdb_poster
    const char* path;
    const char* want_path;
    std::optional<std::string> want_tmdb;
  };
  // Each step starts from the row the one before left, so the order matters. The refresh to /B.jpg
  // lands in poster_tmdb under the upload, and choosing /T.jpg must not overwrite it: going back
  // then finds /B.jpg, not /U.jpg or /T.jpg.
  const Step k_steps[] = {
      {"going back without a choice copies the path", "", "/ignored.jpg", "/A.jpg", "/A.jpg"},
      {"upload", "upload", "/U.jpg", "/U.jpg", "/A.jpg"},
      {"refresh keeps the upload", nullptr, "/B.jpg", "/U.jpg", "/B.jpg"},
      {"another TMDB poster over the upload", "tmdb", "/T.jpg", "/T.jpg", "/B.jpg"},
      {"back to TMDB's own", "", nullptr, "/B.jpg", "/B.jpg"},
      {"refresh without a choice", nullptr, "/C.jpg", "/C.jpg", "/C.jpg"},
  };
  for (const auto& s : k_steps) {
    SCOPED_TRACE(s.name);
    Movie m;
    if (s.source == nullptr) {
      // p keeps its library and TMDB id, so the upsert meets the same movie again with a new
      // poster.
      p.poster_path = s.path;
      m = *q_->upsert_movie(ctx_, p);
    } else {
      std::optional<std::string_view> path;
      // A null path stays an empty optional, since a string_view can't be built from a null
      // pointer.
      if (s.path) path = s.path;
      m = *q_->set_movie_poster(ctx_, s.source, path, id);
      EXPECT_EQ(m.poster_source, s.source);
    }
    EXPECT_EQ(m.poster_path, s.want_path);
    EXPECT_EQ(m.poster_tmdb, s.want_tmdb);
  }
  EXPECT_TRUE(q_->set_movie_poster(ctx_, "upload", "/x.jpg", 9999).error().is(kNoRows));
}

TEST_F(PosterQueriesTest, CustomPostersAndSortTitles) {
  const int64_t mlib = library("movie", "/m"), tlib = library("tv", "/tv");
  const Movie a = movie(mlib, 1, "A"), b = movie(mlib, 2, "B"), c = movie(mlib, 3, "C");
  const Show s = show(tlib, 1, "S");
  const Season se = season(s.id, 1);
  ASSERT_TRUE(q_->set_movie_poster(ctx_, "upload", "/shared.jpg", a.id));
  ASSERT_TRUE(q_->set_show_poster(ctx_, "url", "/shared.jpg", s.id));
  ASSERT_TRUE(q_->set_season_poster(ctx_, "upload", "/season.jpg", se.id));
  ASSERT_TRUE(q_->set_movie_poster(ctx_, "tmdb", "/tmdb.jpg", b.id));
  auto posters = *q_->list_custom_posters(ctx_);
  // The query gives no order, so sort before comparing. Four posters were set: b's 'tmdb' one is
  // left out and the two /shared.jpg merge, which leaves two.
  std::sort(posters.begin(), posters.end());
  EXPECT_EQ(posters, (std::vector<std::optional<std::string>>{"/season.jpg", "/shared.jpg"}));

  EXPECT_EQ(*q_->set_movie_sort_title(ctx_, "Alpha", c.id), 1);
  EXPECT_EQ(*q_->set_show_sort_title(ctx_, "Zed", s.id), 1);
  EXPECT_EQ(*q_->set_show_sort_title(ctx_, "Zed", 9999), 0);
  auto movies = *q_->list_movie_sort_titles(ctx_);
  // Only c was given a sort title; a and b must not be listed.
  ASSERT_EQ(movies.size(), 1u);
  EXPECT_EQ(movies[0].id, c.id);
  EXPECT_EQ(q_->list_show_sort_titles(ctx_)->size(), 1u);
  // Clearing still matches the row, so the count is 1, and the show then drops out of the list.
  EXPECT_EQ(*q_->set_show_sort_title(ctx_, "", s.id), 1);
  EXPECT_TRUE(q_->list_show_sort_titles(ctx_)->empty());
}

}  // namespace
}  // namespace vc::db
