#include "cmd/server/planner_stats.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

// A database in dir with every migration run; null (with a failure
// recorded) when it cannot be made.
std::unique_ptr<db::Pool> migrated_pool(const testing::TempDir& dir, const Context& ctx) {
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  if (!pool) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  if (auto st = db::migrate(ctx, **pool); !st) {
    ADD_FAILURE() << st.error().message();
    return nullptr;
  }
  return std::move(*pool);
}

// keep_planner_stats over pool on a thread of its own, with a bus and a
// fake clock; stopped and joined when this ends.
struct Watched {
  Watched(const Context& root, db::Pool& pool)
      : stop(root),
        ctx(stop.context()),
        thread([this, &pool] { keep_planner_stats(ctx, pool, bus, clock, log::Logger{nullptr}); }) {
  }
  ~Watched() { stop.cancel(); }

  events::Bus bus;
  testing::FakeClock clock;
  CancelSource stop;
  Context ctx;
  std::jthread thread;  // last: joined before the members it reads go
};

// A catalogue change refreshes the statistics without waiting for the
// interval; until then the database has none.
TEST(PlannerStats, LibraryChangeRunsAnOptimize) {
  testing::TempDir dir;
  Context root;
  auto pool = migrated_pool(dir, root);
  ASSERT_TRUE(pool);
  db::Queries q(*pool);
  // Enough rows for the optimize to find the table worth analysing.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(q.exec(root, "INSERT INTO libraries (name, type, path) VALUES (?, 'movie', ?)",
                       fmt::format("l{}", i), fmt::format("/l{}", i))
                    .has_value());
  auto stats = [&] {
    return *q.query_one<int64_t>(root,
                                 "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'");
  };
  ASSERT_EQ(stats(), 0);

  Watched w(root, *pool);
  while (w.bus.subscriber_count() == 0) std::this_thread::yield();
  w.bus.publish(events::kLibraryChanged, json::value(nullptr));
  for (int i = 0; i < 2000 && stats() == 0; ++i) w.ctx.wait_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stats(), 1);
}

// The search indexes the writes before a start left in several segments are
// merged by the worker when it starts, with no change waiting.
TEST(PlannerStats, StartMergesTheSearchIndexes) {
  testing::TempDir dir;
  Context root;
  auto pool = migrated_pool(dir, root);
  ASSERT_TRUE(pool);
  db::Queries q(*pool);
  ASSERT_TRUE(
      q.exec(root, "INSERT INTO libraries (id, name, type, path) VALUES (1, 'M', 'movie', '/m')")
          .has_value());
  // One statement each: every one leaves its own segment.
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(q.exec(root,
                       "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (?, 1, ?, ?)", i,
                       i, fmt::format("Film {}", i))
                    .has_value());
  auto segments = [&] {
    return *q.query_one<int64_t>(root, "SELECT count(DISTINCT segid) FROM movies_search_idx");
  };
  ASSERT_GT(segments(), 1);

  Watched w(root, *pool);
  for (int i = 0; i < 2000 && segments() > 1; ++i) w.ctx.wait_for(std::chrono::milliseconds(5));
  EXPECT_EQ(segments(), 1);
}

}  // namespace
}  // namespace vc::cmd
