/*
 * Checks which map governs an episode, then replacing, listing and deleting maps, in one test over
 * a catalogue database. The steps build on each other: the two maps stored first serve every later
 * check.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class SeasonMapQueriesTest : public testing::CatalogueDb {};

TEST_F(SeasonMapQueriesTest, GoverningMapAndUpsert) {
  const int64_t lib = library("tv", "/tv");
  ASSERT_TRUE(q_->upsert_season_map(ctx_, lib, "Show", 1, 1, 100, 1, 1));
  ASSERT_TRUE(q_->upsert_season_map(ctx_, lib, "Show", 1, 7, 200, 1, 1));
  struct Case {
    int64_t season, episode;
    std::optional<int64_t> tmdb;
  };
  // Episode 5 falls between the starts 1 and 7, 7 sits on a start, and 12 lies past the last one.
  // Season 2 has no map, and season 1's must not spill into it.
  static const Case kCases[] = {{1, 5, 100}, {1, 7, 200}, {1, 12, 200}, {2, 1, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("S{}E{}", c.season, c.episode));
    auto m = q_->get_season_map(ctx_, lib, "Show", c.season, c.episode);
    if (c.tmdb) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->tmdb_id, *c.tmdb);
    } else {
      EXPECT_TRUE(m.error().is(kNoRows));
    }
  }
  EXPECT_TRUE(q_->get_season_map(ctx_, lib, "show", 1, 5).error().is(kNoRows));  // case matters

  // Both rows get an old date, so the upsert below shows up as a changed created_at on the row
  // starting at 7 alone.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE season_maps SET created_at = '2001-01-01T00:00:00.000Z'"));
  ASSERT_TRUE(q_->upsert_season_map(ctx_, lib, "Show", 1, 7, 300, 2, 4));
  auto maps = *q_->list_folder_season_maps(ctx_, lib, "Show");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1].tmdb_id, 300);
  EXPECT_EQ(maps[1].to_episode, 4);
  EXPECT_NE(maps[1].created_at, "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(maps[0].created_at, "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(q_->list_season_maps(ctx_, lib)->size(), 2u);
  EXPECT_EQ(*q_->delete_season_map(ctx_, lib, "Show", 1, 7), 1);
  EXPECT_EQ(*q_->delete_season_map(ctx_, lib, "Show", 1, 7), 0);
}

}  // namespace
}  // namespace vc::db
