/*
 * Takes the movie cast queries through one sequence on a single database: list what is due, store
 * credits and cast, read a person's roles, then mark and delete. Later counts rest on earlier
 * steps, so the blocks cannot be reordered. A shorter pass does the same for a show.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class CastQueriesTest : public testing::CatalogueDb {};

TEST_F(CastQueriesTest, StoreListAndFillIn) {
  const int64_t lib = library("movie", "/m");
  std::vector<int64_t> ids;
  for (int t = 1; t <= 3; ++t) ids.push_back(movie(lib, t, fmt::format("M{}", t)).id);

  // Three movies are due, and the limit keeps the two lowest ids.
  auto due = *q_->list_movies_for_cast(ctx_, 2);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, ids[0]);
  EXPECT_EQ(due[1].id, ids[1]);

  EXPECT_EQ(*q_->set_movie_credits(ctx_, "[1]", "[2]", "t1", ids[0]), 1);
  EXPECT_EQ(*q_->set_movie_credits(ctx_, "[1]", "[2]", "t1", 9999), 0);
  ASSERT_TRUE(q_->insert_movie_cast(ctx_, ids[0], 0, 500, "Lead", "Hero", std::nullopt));
  ASSERT_TRUE(q_->insert_movie_cast(ctx_, ids[0], 1, 500, "Lead", "Twin", "/p.jpg"));
  // The billing is taken within this movie, so a different person does not help.
  auto taken = q_->insert_movie_cast(ctx_, ids[0], 1, 600, "Other", "", std::nullopt);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(is_unique_violation(taken.error()));
  ASSERT_TRUE(q_->insert_movie_cast(ctx_, ids[1], 0, 500, "Lead", "Cameo", std::nullopt));

  auto roles = *q_->list_person_movie_cast(ctx_, 500);
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].billing, 0);
  EXPECT_EQ(roles[1].character, "Twin");
  EXPECT_EQ(roles[0].checked_at, "t1");
  EXPECT_EQ(roles[2].checked_at, "");  // that movie's cast was never stored
  EXPECT_TRUE(q_->list_person_movie_cast(ctx_, 1)->empty());

  ASSERT_TRUE(q_->mark_movie_cast_checked(ctx_, "t2", ids[1]));
  // Storing credits stamped the first movie and the mark stamped the second, which leaves the
  // third.
  EXPECT_EQ(q_->list_movies_for_cast(ctx_, 10)->size(), 1u);
  ASSERT_TRUE(q_->delete_movie(ctx_, ids[1]));
  EXPECT_EQ(q_->list_person_movie_cast(ctx_, 500)->size(), 2u);  // cascade
  ASSERT_TRUE(q_->delete_movie_cast(ctx_, ids[0]));
  EXPECT_TRUE(q_->list_person_movie_cast(ctx_, 500)->empty());

  const Show s = show(library("tv", "/tv"), 1, "S");
  EXPECT_EQ(*q_->set_show_credits(ctx_, "[]", "[]", "t", s.id), 1);
  ASSERT_TRUE(q_->insert_show_cast(ctx_, s.id, 0, 700, "Host", "", std::nullopt));
  EXPECT_EQ(q_->list_person_show_cast(ctx_, 700)->size(), 1u);
  // set_show_credits already stamped the only show.
  EXPECT_TRUE(q_->list_shows_for_cast(ctx_, 10)->empty());
}

}  // namespace
}  // namespace vc::db
