/*
 * Checks that a Statements set is a view of the query object it was built from: its areas are that
 * object's own, and a transaction opened through the set runs where that object runs. The fixture
 * gives each test a new database file with one empty settings table. Rows go in through a set or a
 * transaction and are read back by another route, so a set working on separate state would show up
 * as a missing row.
 */
#include "db/statements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/queries.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

using Settings = Statements<QueryCore, SettingsQueries>;
using Core = Statements<QueryCore>;

// A helper that takes only the one area it uses.
Result<std::string> read_setting(const Context& ctx, const SettingsQueries& s,
                                 std::string_view key) {
  return s.get_setting(ctx, key);
}

class StatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_busy(dir_.file("test.db"), 5s);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    q_.emplace(*pool_);
    ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT)"));
  }
  int64_t count() { return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM settings"); }

  // The order matters on destruction, which runs backwards: q_ goes before the pool it was built
  // on, and the pool before the directory holding its file.
  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<Pool> pool_;
  std::optional<Queries> q_;
};

TEST_F(StatementsTest, AreasAreTheQueryObjectsOwn) {
  const Settings s = *q_;
  ASSERT_TRUE(s.get<SettingsQueries>().set_setting(ctx_, "a", "1"));
  EXPECT_EQ(*q_->get_setting(ctx_, "a"), "1");
  EXPECT_EQ(*read_setting(ctx_, s, "a"), "1");
  // Narrowing from a set, not from q_, must still lead to the same object, so addresses are
  // compared, not contents.
  const Core narrowed = s;
  EXPECT_EQ(&narrowed.get<QueryCore>(), static_cast<const QueryCore*>(&*q_));
}

TEST_F(StatementsTest, TransactionsRunOnTheObjectTheSetWasBuiltFrom) {
  const Sentinel k_stop{ErrorKind::Conflict, "stop here"};
  struct Case {
    const char* name;
    bool fails;
    int64_t rows_after;
  };
  // The cases share one table, so rows_after is cumulative: the first commits k0, the second
  // writes k1 and loses it again, and the count stays at 1.
  const Case cases[] = {{"a body that succeeds commits", false, 1},
                        {"a body that fails rolls back", true, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a narrowed copy: the transaction still opens on the pool.
    const Core core = Settings(*q_);
    Status st = core.transaction(ctx_, [&](const Queries& tx) -> Status {
      TRY(tx.set_setting(ctx_, fmt::format("k{}", n++), "v"));
      if (c.fails) return fail(k_stop);
      return ok();
    });
    EXPECT_EQ(static_cast<bool>(st), !c.fails);
    if (c.fails) {
      EXPECT_TRUE(st.error().is(k_stop));
    }
    EXPECT_EQ(count(), c.rows_after);
  }

  // Built from a transaction's statements, a set runs on that transaction:
  // a second transaction refuses to nest, and a read snapshot is the same one.
  Status inner;
  Status read;
  Status outer = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const Settings in_tx = tx;
    TRY(in_tx.get<SettingsQueries>().set_setting(ctx_, "in", "tx"));
    // Kept in a variable instead of passed to TRY, because the expected refusal would otherwise
    // end the outer body and roll it back.
    inner = in_tx.transaction(ctx_, [](const Queries&) { return ok(); });
    // The row "in" is not committed yet, so finding it shows that the snapshot is the open
    // transaction itself.
    read = in_tx.read_transaction(ctx_, [&](const Queries& snap) -> Status {
      auto v = TRY(snap.get_setting(ctx_, "in"));
      EXPECT_EQ(v, "tx");
      return ok();
    });
    return ok();
  });
  EXPECT_TRUE(outer);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "queries do not own a transaction-capable connection");
  EXPECT_TRUE(read) << read.error().message();
}

}  // namespace
}  // namespace vc::db
