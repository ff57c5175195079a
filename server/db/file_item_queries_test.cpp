/*
 * Checks the file item queries on the catalogue test database. One test covers which title a file
 * resolves to when it has several episodes, a movie as well as an episode, or no match; the other
 * covers the ignore flag's library limit and empty id lists.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class FileItemQueriesTest : public testing::CatalogueDb {};

TEST_F(FileItemQueriesTest, FileItemNamesItsTitle) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 7, "Show");
  const Season s2 = season(s.id, 2), s3 = season(s.id, 3);
  const Episode e29 = episode(s2, 9, "Nine"), e31 = episode(s3, 1, "One");
  const MediaFile linked = file(lib, "/tv/a.mkv");
  link_episode(e31.id, linked.id);
  // Linked after the season 3 episode, so picking the first link made would give the wrong answer.
  link_episode(e29.id, linked.id);
  const Movie m = movie(lib, 8, "Film");
  const MediaFile both = file(lib, "/tv/b.mkv");
  link_movie(both.id, m.id);
  // This file has both kinds of match, to show that the episode side stays empty beside a movie.
  link_episode(e31.id, both.id);
  const MediaFile pending = file(lib, "/tv/c.mkv");

  auto ep = *q_->get_file_item(ctx_, linked.id);
  EXPECT_EQ(ep.episode_id, e29.id);  // season 2 episode 9 before season 3 episode 1
  EXPECT_EQ(ep.season_number, 2);
  EXPECT_EQ(ep.show_title, "Show");
  EXPECT_FALSE(ep.movie_id.has_value());
  auto mv = *q_->get_file_item(ctx_, both.id);
  EXPECT_EQ(mv.movie_title, "Film");
  EXPECT_FALSE(mv.episode_id || mv.show_id || mv.season_number);
  auto bare = *q_->get_file_item(ctx_, pending.id);
  EXPECT_EQ(bare.path, "/tv/c.mkv");
  EXPECT_FALSE(bare.movie_id || bare.episode_id || bare.show_id);
  EXPECT_TRUE(q_->get_file_item(ctx_, 9999).error().is(kNoRows));

  const int64_t ids[] = {linked.id};
  auto eps = *q_->list_files_episodes(ctx_, ids);
  // Unlike get_file_item, this returns both linked episodes, again with season 2 first.
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].episode_title, "Nine");
}

TEST_F(FileItemQueriesTest, IgnoreTouchesOnlyTheLibrary) {
  const int64_t four = library("movie", "/4"), five = library("movie", "/5");
  const int64_t a = file(four, "/4/a.mkv").id, b = file(four, "/4/b.mkv").id,
                c = file(five, "/5/c.mkv").id;
  const int64_t ids[] = {a, b, c};
  // Three ids are passed, but c belongs to the other library, so only a and b count.
  EXPECT_EQ(*q_->set_media_files_ignored(ctx_, 1, four, ids), 2);
  // An empty list must change nothing rather than fail or reach the whole library.
  EXPECT_EQ(*q_->set_media_files_ignored(ctx_, 1, four, {}), 0);
  auto files = *q_->list_media_files_by_ids(ctx_, ids);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // The flag is 1 for a and b and still 0 for c, while match_status stays "pending" for all
    // three.
    EXPECT_EQ(f.match_ignored, f.library_id == four ? 1 : 0);
    EXPECT_EQ(f.match_status, "pending");
  }
  EXPECT_EQ(q_->list_file_match_states(ctx_, ids)->size(), 3u);
  EXPECT_TRUE(q_->list_movie_titles_by_ids(ctx_, {})->empty());
}

}  // namespace
}  // namespace vc::db
