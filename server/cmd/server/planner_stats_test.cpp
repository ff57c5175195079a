#include "cmd/server/planner_stats.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

// A catalogue change refreshes the statistics without waiting for the
// interval; until then the database has none.
TEST(PlannerStats, LibraryChangeRunsAnOptimize) {
  testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  Context root;
  ASSERT_TRUE(db::migrate(root, **pool).has_value());
  db::Queries q(**pool);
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

  events::Bus bus;
  testing::FakeClock clock;
  CancelSource stop(root);
  const Context ctx = stop.context();
  std::jthread watcher([&] { keep_planner_stats(ctx, **pool, bus, clock, log::Logger{nullptr}); });
  while (bus.subscriber_count() == 0) std::this_thread::yield();
  bus.publish(events::kLibraryChanged, json::value(nullptr));
  for (int i = 0; i < 2000 && stats() == 0; ++i) ctx.wait_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stats(), 1);
  stop.cancel();
}

// The search indexes the writes before a start left in several segments are
// merged by the worker when it starts, with no change waiting.
TEST(PlannerStats, StartMergesTheSearchIndexes) {
  testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  Context root;
  ASSERT_TRUE(db::migrate(root, **pool).has_value());
  db::Queries q(**pool);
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

  events::Bus bus;
  testing::FakeClock clock;
  CancelSource stop(root);
  const Context ctx = stop.context();
  std::jthread watcher([&] { keep_planner_stats(ctx, **pool, bus, clock, log::Logger{nullptr}); });
  for (int i = 0; i < 2000 && segments() > 1; ++i) ctx.wait_for(std::chrono::milliseconds(5));
  EXPECT_EQ(segments(), 1);
  stop.cancel();
}

}  // namespace
}  // namespace vc::cmd
