/*
 * Checks how watch state passes from a replaced item to its successor, through the service's move
 * and through the fold used by library merges. Each test stores states or marks on an old and a
 * new movie, runs the transfer, and reads back the successor's state and guard and the rows left
 * on the old item. Two tests watch the revision counter to show that empty input does not use up a
 * number.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

class WatchStateMove : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    bo_ = person("bo");
    lib_ = library("movie", "/films");
    old_ = movie(lib_, 1, "Old").id;
    new_ = movie(lib_, 2, "New").id;
    // Built without options, as these tests look at stored rows and not at events.
    service_.emplace(*q_);
  }

  // A failed read also comes back as none.
  std::optional<db::WatchState> state(int64_t user, int64_t id) {
    auto s = q_->get_watch_state(ctx_, user, "movie", id);
    if (!s) return std::nullopt;
    return *s;
  }
  std::optional<std::string> guard_owner(int64_t user, int64_t id) {
    auto g = q_->get_watch_guard(ctx_, user, "movie", id);
    if (!g) return std::nullopt;
    return g->owner;
  }
  // Adds states and guards over all people, so one person's watched mark counts as 2 and a zero
  // proves the item cleared for everyone.
  int64_t rows_on(int64_t id) {
    return *q_->query_one<int64_t>(
        ctx_,
        "SELECT (SELECT count(*) FROM watch_state WHERE item_type = 'movie' AND item_id = ?) + "
        "(SELECT count(*) FROM watch_guards WHERE item_type = 'movie' AND item_id = ?)",
        id, id);
  }
  Status move(int64_t from, int64_t to) {
    const ItemMove m{from, to};
    return service_->move(ctx_, "movie", std::span(&m, 1));
  }

  std::optional<Service> service_;
  int64_t ana_ = 0, bo_ = 0, lib_ = 0, old_ = 0, new_ = 0;
};

TEST_F(WatchStateMove, StateGoesToTheSuccessorWhoseOwnDecisionWins) {
  ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "movie", old_));
  watch(bo_, "movie", old_, false, 5000);
  // bo decided on the new movie here (unwatched): that stays.
  ASSERT_TRUE(service_->mark_watched(ctx_, bo_, "movie", new_));
  // Leaves bo with a local guard and no state on the new movie. That guard counts as a decision,
  // so the position of 5000 is not carried over.
  ASSERT_TRUE(service_->mark_unwatched(ctx_, bo_, "movie", new_));
  ASSERT_TRUE(move(old_, new_));

  ASSERT_TRUE(state(ana_, new_).has_value());
  EXPECT_EQ(state(ana_, new_)->completed, 1);
  EXPECT_EQ(guard_owner(ana_, new_), "local");
  EXPECT_FALSE(state(bo_, new_).has_value());
  // The old item's rows are deleted for both people, including bo, whose state did not move.
  EXPECT_EQ(rows_on(old_), 0);
}

TEST_F(WatchStateMove, OntoAWatchedTargetKeepsItAndStillClearsTheOld) {
  ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "movie", new_));
  watch(ana_, "movie", old_, false, 7000);
  ASSERT_TRUE(move(old_, new_));
  EXPECT_EQ(state(ana_, new_)->completed, 1);
  // The unfinished position of 7000 is dropped, not merged into the watched state.
  EXPECT_EQ(state(ana_, new_)->position_ms, 0);
  EXPECT_EQ(rows_on(old_), 0);
}

TEST_F(WatchStateMove, WithoutSuccessorOrToItselfTable) {
  struct Case {
    const char* name;
    bool to_itself;
    // A marked movie has a state and a guard, hence 2 when nothing is removed.
    int64_t rows_left;
  };
  const Case cases[] = {{"no successor: removed", false, 0}, {"onto itself: kept", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "movie", old_));
    // Target 0 skips the transfer but still deletes the old rows, while a move onto itself is
    // passed over before the delete. Without that skip the item would lose its own state.
    ASSERT_TRUE(move(old_, c.to_itself ? old_ : 0));
    EXPECT_EQ(rows_on(old_), c.rows_left);
  }
}

TEST_F(WatchStateMove, AnEmptyListTakesNoRevision) {
  const int64_t before = *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision");
  ASSERT_TRUE(service_->move(ctx_, "movie", {}));
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision"), before);
}

// A fold (a library merge's title held twice) keeps whichever state is
// further along, where a move keeps the successor's own decision.
TEST_F(WatchStateMove, AFoldKeepsTheStateFurtherAlongWhereAMoveKeepsTheSuccessors) {
  struct Case {
    const char* name;
    bool old_finished;
    int64_t old_position;
    bool new_finished;
    int64_t new_position;
    // Applies to the fold pass only; a plain move keeps the successor's state in all three cases.
    bool fold_takes_old;
  };
  const Case cases[] = {
      {"finished over unfinished", true, 0, false, 500, true},
      {"the successor finished stays", false, 10, true, 0, false},
      {"both unfinished: the later one", false, 900, false, 500, true},
  };
  for (const auto& c : cases) {
    for (const bool folding : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, folding ? "fold" : "move"));
      // The pointer difference is the case's index, so the second case uses 102 and 103.
      const int64_t from = movie(lib_, 100 + 2 * (&c - cases), "From").id;
      const int64_t to = movie(lib_, 101 + 2 * (&c - cases), "To").id;
      watch(ana_, "movie", to, c.new_finished, c.new_position);
      watch(ana_, "movie", from, c.old_finished, c.old_position);
      // The successor's state is the older one.
      ASSERT_TRUE(q_->exec(ctx_,
                           "UPDATE watch_state SET updated_at = '2020-01-01T00:00:00Z' "
                           "WHERE item_id = ?",
                           to));
      // The old item's state is now the later one. This decides the case where both are
      // unfinished, but not the one with a finished successor, because completion is compared
      // before time.
      ASSERT_TRUE(q_->exec(ctx_,
                           "UPDATE watch_state SET updated_at = '2021-01-01T00:00:00Z' "
                           "WHERE item_id = ?",
                           from));
      // Read after the set-up, so the fold's single revision must be exactly one higher.
      const int64_t before = *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision");
      const ItemMove m{from, to};
      if (folding) {
        // A fold opens no transaction itself and works in the caller's, whereas move starts its
        // own.
        ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) {
          return fold(ctx_, tx, "movie", std::span(&m, 1));
        }));
      } else {
        ASSERT_TRUE(service_->move(ctx_, "movie", std::span(&m, 1)));
      }
      const bool took_old = folding && c.fold_takes_old;
      const auto got = q_->get_watch_state(ctx_, ana_, "movie", to);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->completed, took_old ? c.old_finished : c.new_finished);
      EXPECT_EQ(got->position_ms, took_old ? c.old_position : c.new_position);
      const auto g = q_->get_watch_guard(ctx_, ana_, "movie", to);
      // The states were stored without guards, and a guard is claimed only when the old state is
      // taken. Its absence shows that the successor was left alone.
      EXPECT_EQ(g.has_value(), took_old);
      if (took_old) {
        EXPECT_EQ(g->owner, "local");
        EXPECT_EQ(g->revision, before + 1);
      }
      EXPECT_EQ(rows_on(from), 0);
    }
  }
}

// The transaction commits, so a number taken by the empty fold would show in the counter.
TEST_F(WatchStateMove, AnEmptyFoldTakesNoRevision) {
  const int64_t before = *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision");
  ASSERT_TRUE(
      q_->transaction(ctx_, [&](const db::Queries& tx) { return fold(ctx_, tx, "movie", {}); }));
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision"), before);
}

}  // namespace
}  // namespace vc::watchstate
