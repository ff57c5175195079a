// Database layer: a one-row select through the query object (the statement
// comes from the connection's cache after the first run) and an insert inside
// a transaction (BEGIN IMMEDIATE, insert, COMMIT on a WAL file).
#include <benchmark/benchmark.h>

#include "db/queries.h"
#include "must.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct BenchRow {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> size;
};
BOOST_DESCRIBE_STRUCT(BenchRow, (), (id, name, size))

struct BenchDb {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  BenchDb() {
    pool = vc::bench::must(vc::db::open_busy(dir.file("bench.db"), 5s), "open the database");
    vc::db::Queries q(*pool);
    (void)q.exec(vc::Context(),
                 "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER)");
    for (int i = 0; i < 1000; ++i)
      (void)q.exec(vc::Context(), "INSERT INTO items (name, size) VALUES (?, ?)", "item", i);
  }
};

void BM_DbSelectOneRow(benchmark::State& state) {
  BenchDb db;
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  int64_t id = 1;
  for (auto _ : state) {
    auto row = q.query_one<BenchRow>(ctx, "SELECT id, name, size FROM items WHERE id = ?", id);
    if (!row) state.SkipWithError(row.error().message().c_str());
    benchmark::DoNotOptimize(row);
    id = id % 1000 + 1;
  }
}
BENCHMARK(BM_DbSelectOneRow);

void BM_DbInsertInTransaction(benchmark::State& state) {
  BenchDb db;
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  for (auto _ : state) {
    auto st = q.transaction(ctx, [&](const vc::db::Queries& tx) {
      return tx.exec(ctx, "INSERT INTO items (name, size) VALUES (?, ?)", "new", 1);
    });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_DbInsertInTransaction);

}  // namespace
