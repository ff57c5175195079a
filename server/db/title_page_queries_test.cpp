/*
 * Runs the title page queries on a small catalogue built to separate their counting rules: one
 * file shared by two episodes, one missing file, and titles without a present file. The expected
 * numbers differ on purpose between queries that count pairs and those that count files.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class TitlePageQueriesTest : public testing::CatalogueDb {};

TEST_F(TitlePageQueriesTest, ShowPageFacts) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 1, "Show");
  const Season s0 = season(s.id, 0), s1 = season(s.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2);
  // Season 0 has an episode but no file, so it must be listed with an availability of 0.
  episode(s0, 1);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET file_named = 1 WHERE id = ?", e2.id));
  const Show empty = show(lib, 2, "Empty");
  auto none = *q_->get_show_file_stats(ctx_, empty.id);
  EXPECT_TRUE(none.added_at.is_null() && none.max_height.is_null() && !none.total_size);
  EXPECT_EQ(*q_->list_show_files(ctx_, empty.id), 0);

  // One 700-byte file linked to both episodes: 1 distinct file, 2 refs, and a total of 2 * 700 =
  // 1400.
  const MediaFile dbl = file(lib, "/tv/b-double.mkv", "", 1080, 700);
  link_episode(e1.id, dbl.id);
  link_episode(e2.id, dbl.id);
  const MediaFile gone = file(lib, "/tv/a-gone.mkv");
  link_episode(e1.id, gone.id);
  set_missing(gone.id);

  EXPECT_EQ(*q_->list_show_files(ctx_, s.id), 1);
  EXPECT_EQ(q_->list_show_file_refs(ctx_, s.id)->size(), 2u);
  EXPECT_EQ(q_->get_show_file_stats(ctx_, s.id)->total_size, 1400.0);
  auto seasons = *q_->list_show_seasons(ctx_, s.id);
  ASSERT_EQ(seasons.size(), 2u);
  EXPECT_EQ(seasons[0].season.id, s0.id);
  EXPECT_EQ(seasons[0].available_count, 0);
  EXPECT_EQ(seasons[1].available_count, 2);
  EXPECT_EQ(seasons[1].file_named_count, 1);
  auto files = *q_->list_season_files(ctx_, s1.id);
  // Two rows for the shared file and one for the missing one.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].media_file.status, "missing");  // by path: the missing file first
  EXPECT_EQ(q_->list_shows_by_tmdb(ctx_, 1)->size(), 1u);
  EXPECT_TRUE(q_->list_shows_by_tmdb(ctx_, 2)->empty());
}

TEST_F(TitlePageQueriesTest, MoviesByTmdbAndVersions) {
  const int64_t b = library("movie", "/b"), a = library("movie", "/a");
  const Movie mb = movie_with_file(b, 9, "Nine");
  const Movie ma = movie_with_file(a, 9, "Nine");
  const Movie gone = movie_with_file(a, 10, "Ten");
  // The movie's single file goes missing, which must hide the movie from the TMDB lookup and from
  // the refs below.
  set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
  auto rows = *q_->list_movies_by_tmdb(ctx_, 9);
  ASSERT_EQ(rows.size(), 2u);
  // The libraries are created b first, so the expected order is worked out from their ids, not
  // from their paths.
  EXPECT_EQ(rows[0].id, b < a ? mb.id : ma.id);  // lower library id first
  EXPECT_TRUE(q_->list_movies_by_tmdb(ctx_, 10)->empty());
  const int64_t ids[] = {mb.id, gone.id};
  EXPECT_EQ(q_->list_movie_file_refs(ctx_, ids)->size(), 1u);
  EXPECT_TRUE(q_->list_movie_file_refs(ctx_, {})->empty());
}

}  // namespace
}  // namespace vc::db
