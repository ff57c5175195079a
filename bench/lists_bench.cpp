// Media lists: the refresh pass's due query over 10,000 lists (2,000 due,
// 5,000 never shown), on a database never analysed; and the title cards by
// TMDB id (250 ids) and the movies by IMDb id at the catalogue fixture.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "must.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Each call of the benchmark builds and fills its own database ahead of the timed loop. Members
// are destroyed in reverse order, so the pool goes before the directory that holds its file.
struct ListsDb {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  // A fixed instant that both the rows and the query count from, so which lists are due does not
  // depend on the day of the run.
  const vc::Time now = vc::Time::from_civil(2026, 3, 5, 7, 0, 0);
  ListsDb() {
    const vc::Context ctx;
    pool = vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    (void)vc::db::migrate(ctx, *pool);
    vc::db::Queries q(*pool);
    (void)q.transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int i = 0; i < 10000; ++i) {
        // 0-1999 due and shown; 2000-6999 never shown; the rest due later.
        const bool due = i < 2000 || (i >= 2000 && i < 7000);
        // A due list's fetch time lies 0 to 499 minutes back, repeating every 500 rows: list 1234
        // was due 234 minutes before now, list 500 exactly at now.
        std::optional<vc::Time> next = due ? now.add(-std::chrono::minutes(i % 500)) : now.add(24h);
        std::optional<vc::Time> wanted;
        // A list never shown keeps wanted_at empty. The others were wanted a day ago, well inside
        // the 14 days the benchmark passes to the query.
        if (i < 2000 || i >= 7000) wanted = now.add(-24h);
        TRY(tx.create_media_list(ctx, {.screen = "home",
                                       .name = fmt::format("L{}", i),
                                       .source_kind = i % 2 ? "tmdb" : "mdblist",
                                       .media_type = "movie",
                                       .next_fetch_at = next,
                                       .wanted_at = wanted}));
      }
      return vc::ok();
    });
  }
};

void BM_ListStoreDueLists(benchmark::State& state) {
  ListsDb db;
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  const std::vector<std::string> kinds{"tmdb", "mdblist", "import"};
  for (auto _ : state) {
    auto due = q.list_due_media_lists(ctx, db.now, db.now.add(-24h * 14), kinds);
    // 7,000 rows have a fetch time at or before now, yet exactly 100 must come back. Any other
    // count, as after a failed fill, marks the run as an error.
    if (!due || due->size() != 100) state.SkipWithError("not 100 due lists");
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_ListStoreDueLists)->Unit(benchmark::kMicrosecond);

// One catalogue and three lists of ids read from it, so the benchmarks ask for ids that exist in
// its tables.
struct CardsDb {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::vector<int64_t> movie_tmdb, show_tmdb;
  std::vector<std::string> imdb;
  CardsDb() {
    const vc::Context ctx;
    pool = vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    (void)vc::db::migrate(ctx, *pool);
    vc::db::Queries q(*pool);
    (void)vc::db::build_catalogue(ctx, q, vc::bench::catalogue_size());
    // Passes over the first 1,000 matching movies and takes up to 250 more in id order, so the
    // same catalogue gives the same ids.
    movie_tmdb = vc::bench::must(
        q.query_all<int64_t>(
            ctx, "SELECT tmdb_id FROM movies WHERE tmdb_id > 0 ORDER BY id LIMIT 250 OFFSET 1000"),
        "list the movies");
    show_tmdb = vc::bench::must(
        q.query_all<int64_t>(
            ctx, "SELECT tmdb_id FROM shows WHERE tmdb_id > 0 ORDER BY id LIMIT 250 OFFSET 100"),
        "list the shows");
    (void)q.exec(ctx, "UPDATE movies SET imdb_id = 'tt' || (1000000 + id) WHERE id % 2 = 0");
    // Read after the UPDATE, which gives each movie with an even id an IMDb id made from it: movie
    // 42 gets tt1000042.
    imdb = vc::bench::must(
        q.query_all<std::string>(
            ctx, "SELECT imdb_id FROM movies WHERE imdb_id IS NOT NULL ORDER BY id LIMIT 250"),
        "list the IMDb ids");
  }
};

// Built at the first call and kept until the program ends. The callers ask for it ahead of their
// timed loops, so the build is not measured.
CardsDb& cards_db() {
  static CardsDb shared;
  return shared;
}

void BM_ListStoreMovieItemsByTmdb(benchmark::State& state) {
  CardsDb& db = cards_db();
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  for (auto _ : state) {
    auto rows = q.list_movie_items_by_tmdb(ctx, db.movie_tmdb);
    if (!rows || rows->empty()) state.SkipWithError("no movies");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["ids"] = static_cast<double>(db.movie_tmdb.size());
}
BENCHMARK(BM_ListStoreMovieItemsByTmdb)->Unit(benchmark::kMillisecond);

void BM_ListStoreShowItemsByTmdb(benchmark::State& state) {
  CardsDb& db = cards_db();
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  for (auto _ : state) {
    auto rows = q.list_show_items_by_tmdb(ctx, db.show_tmdb);
    if (!rows || rows->empty()) state.SkipWithError("no shows");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["ids"] = static_cast<double>(db.show_tmdb.size());
}
BENCHMARK(BM_ListStoreShowItemsByTmdb)->Unit(benchmark::kMillisecond);

void BM_ListStoreMoviesByImdb(benchmark::State& state) {
  CardsDb& db = cards_db();
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  for (auto _ : state) {
    auto rows = q.list_movies_by_imdb(ctx, db.imdb);
    if (!rows || rows->empty()) state.SkipWithError("no movies");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["ids"] = static_cast<double>(db.imdb.size());
}
BENCHMARK(BM_ListStoreMoviesByImdb)->Unit(benchmark::kMillisecond);

}  // namespace
