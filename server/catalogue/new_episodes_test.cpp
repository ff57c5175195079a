/*
 * Checks the followed-episodes row against one show with four episodes, where each arrival differs
 * in age or watched state. Follow, arrivals and finished mark are written to the test database
 * first, then a single read at a fixed time is compared card by card.
 */
#include "catalogue/new_episodes.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// Passed to the read and used to date the rows, so the day counts don't depend on when the test
// runs.
const Time kNow = Time::from_civil(2026, 3, 7, 12, 0, 0);

class FollowedEpisodes : public db::testing::CatalogueDb {};

// Home's row: the newest arrivals of followed shows within 7 days, as
// episode cards on the tallest present file, newest first, without what the
// person finished.
TEST_F(FollowedEpisodes, NewestArrivalsOfFollowsAsCards) {
  const int64_t ana = person("ana");
  const int64_t tv = library("tv", "/tv");
  const auto show = this->show(tv, 40, "Followed");
  const auto s1 = season(show.id, 1);
  std::vector<int64_t> eps;
  for (int n = 1; n <= 4; ++n) {
    const int64_t e = episode(s1, n).id;
    link_episode(e, file(tv, fmt::format("/tv/e{}.mkv", n), "", 720).id);
    eps.push_back(e);
  }
  // Episode 2 now has a 720 and a 2160 file, so the card has to choose.
  const int64_t tall = file(tv, "/tv/e2-4k.mkv", "", 2160).id;
  link_episode(eps[1], tall);
  ASSERT_TRUE(
      q_->insert_show_follow(ctx_, ana, 40, "Followed", 0, "2026-01-01T00:00:00.000Z").has_value());
  // Arrivals name the episode by TMDB id 40, season and number, not by its row id.
  auto arrive = [&](int64_t number, int days_ago) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO episode_arrivals (tmdb_id, season, number, arrived_at) "
                         "VALUES (40, 1, ?, ?)",
                         number, db::format_time(kNow.add(-std::chrono::hours(24 * days_ago))))
                    .has_value());
  };
  arrive(1, 8);  // too old
  arrive(2, 3);
  arrive(3, 2);
  arrive(4, 1);
  // eps counts from zero, so eps[2] is episode 3, which arrived within the week but is finished.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO watch_state (user_id, item_type, item_id, position_ms, "
                       "duration_ms, completed, updated_at) VALUES (?, 'episode', ?, 0, 0, 1, ?)",
                       ana, eps[2], db::format_time(kNow))
                  .has_value());

  auto cards = followed_episodes(ctx_, *q_, {.person = ana}, kNow);
  ASSERT_TRUE(cards.has_value()) << cards.error().message();
  // Of four arrivals, episode 1 is too old and episode 3 is finished, leaving 4 and then 2.
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].episode_id, eps[3]);
  EXPECT_EQ((*cards)[1].episode_id, eps[1]);
  EXPECT_EQ((*cards)[1].file_id, tall) << "the tallest present file";
  EXPECT_TRUE((*cards)[1].has_file);
  EXPECT_TRUE((*cards)[1].is_new);
  EXPECT_FALSE((*cards)[1].watched);
  EXPECT_EQ((*cards)[1].show_tmdb_id, 40);
  EXPECT_EQ((*cards)[1].added_at, kNow.add(-std::chrono::hours(24 * 3)));
  // The same arrivals give bo an empty row, as bo follows no show.
  EXPECT_TRUE(followed_episodes(ctx_, *q_, {.person = person("bo")}, kNow)->empty());
}

}  // namespace
}  // namespace vc::catalogue
