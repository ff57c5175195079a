#include "db/change_counters.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// The pool's counters after writes through the statements: raised once
// per committed change, after the commit, and never by a rollback.
class ChangeCountersTest : public testing::CatalogueDb {
 protected:
  uint64_t version(std::string_view table) const { return pool_->changes().version(table); }
};

TEST_F(ChangeCountersTest, CommittedWritesRaiseTheirTablesOnce) {
  const uint64_t movies = version("movies");
  const uint64_t commits = pool_->changes().commits();
  const uint64_t shows = version("shows");
  const int64_t lib = library("movie", "/m");
  EXPECT_EQ(version("movies"), movies);
  EXPECT_GT(version("libraries"), 0u);

  movie(lib, 1, "One");  // a lone statement commits at once
  EXPECT_EQ(version("movies"), movies + 1);
  EXPECT_EQ(version("shows"), shows);

  auto st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    for (int i = 0; i < 3; ++i) {
      TRY(tx.exec(ctx_, "INSERT INTO movies (library_id, tmdb_id, title) VALUES (?, ?, 'x')", lib,
                  10 + i));
    }
    // Inside the transaction nothing is raised yet.
    EXPECT_EQ(version("movies"), movies + 1);
    return ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(version("movies"), movies + 2);
  // The library, the movie, the transaction of three: a commit each.
  EXPECT_EQ(pool_->changes().commits(), commits + 3);

  // A statement that changes nothing raises nothing.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET title = 'y' WHERE id = -1").has_value());
  EXPECT_EQ(version("movies"), movies + 2);
  EXPECT_EQ(pool_->changes().commits(), commits + 3);
}

TEST_F(ChangeCountersTest, TriggersAndCascadesRaiseTheTablesTheyWrite) {
  ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE written (a INTEGER)").has_value());
  ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE copied (a INTEGER)").has_value());
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER written_copy AFTER INSERT ON written BEGIN "
                       "INSERT INTO copied VALUES (new.a); END")
                  .has_value());
  const uint64_t copied = version("copied");
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO written VALUES (1)").has_value());
  EXPECT_EQ(version("copied"), copied + 1);

  // Removing a library removes its movies by the foreign key's cascade.
  const int64_t lib = library("movie", "/m");
  movie(lib, 1, "One");
  const uint64_t movies = version("movies");
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM libraries WHERE id = ?", lib).has_value());
  EXPECT_EQ(version("movies"), movies + 1);
}

TEST_F(ChangeCountersTest, RollbacksRaiseNothing) {
  const int64_t lib = library("movie", "/m");
  const uint64_t before = version("movies");
  auto st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.exec(ctx_, "INSERT INTO movies (library_id, tmdb_id, title) VALUES (?, 5, 'x')", lib));
    return fail(Error(ErrorKind::Conflict, "changed my mind"));
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(version("movies"), before);
  // A failing lone statement neither.
  movie(lib, 6, "Six");
  const uint64_t after_six = version("movies");
  EXPECT_FALSE(
      q_->exec(ctx_,
               "INSERT INTO movies (id, library_id, tmdb_id, title) SELECT id, library_id, "
               "tmdb_id, title FROM movies")
          .has_value());
  EXPECT_EQ(version("movies"), after_six);
}

TEST_F(ChangeCountersTest, AWholeTableTruncatedRaisesEveryCounter) {
  // Without triggers or a WHERE, SQLite empties a table without telling
  // the hook which rows went.
  ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE scratch (a INTEGER)").has_value());
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO scratch VALUES (1), (2)").has_value());
  const uint64_t movies = version("movies");
  const uint64_t never = version("no_such_table");
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM scratch").has_value());
  EXPECT_EQ(version("movies"), movies + 1);
  EXPECT_EQ(version("no_such_table"), never + 1);
}

}  // namespace
}  // namespace vc::db
