// Backups at home-server size: the catalogue fixture of catalogue_bench.cpp
// (50,000 movies, 2,000 shows with 100,000 episodes, 150,000 files) with a
// viewing history, saved into the data folder as `POST /api/backups` does,
// and streamed as the download route streams it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include "backup/backup.h"
#include "base/io.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Times writing a backup archive to disk and streaming the same kind of archive into a writer that
// only counts bytes. Both benchmarks take their database from fixture(), which is called before
// the timed loop, so building it isn't measured. A constructor can't return a status, so a failed
// step leaves its message in error, and each benchmark must check that before it uses pool, which
// stays null when the open fails.
struct BackupFixture {
  // Declared before pool so that it is destroyed after it: the database closes while its folder
  // still exists.
  vc::testing::TempDir dir;  // the data folder, database inside
  std::unique_ptr<vc::db::Pool> pool;
  std::string error;

  // Each step needs the one before it: the schema, then the catalogue, then a history made from
  // the catalogue's ids.
  BackupFixture() {
    const vc::Context ctx;
    auto p = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
    if (!p) {
      error = p.error().message();
      return;
    }
    pool = std::move(*p);
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      error = st.error().message();
      return;
    }
    vc::db::Queries q(*pool);
    auto built = vc::db::build_catalogue(ctx, q, vc::bench::catalogue_size());
    if (!built) {
      error = built.error().message();
      return;
    }
    if (auto h = vc::db::build_history(ctx, q, *built, vc::Time::from_civil(2026, 6, 1)); !h)
      error = h.error().message();
  }
  // Measures the main database file alone, and gives 0 if it can't be read.
  int64_t db_bytes() const {
    struct stat st {};
    return ::stat(dir.file("vellumcast.db").c_str(), &st) == 0 ? st.st_size : 0;
  }
};

// Built once, on the first call; a failed build isn't retried, so both benchmarks skip with the
// same message.
BackupFixture& fixture() {
  static BackupFixture shared;
  return shared;
}

void BM_BackupSave(benchmark::State& state) {
  BackupFixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  int64_t archive = 0;
  for (auto _ : state) {
    auto saved = vc::backup::save(ctx, *f.pool, f.dir.path(), "", 1);
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
    struct stat st {};
    ::stat(saved->c_str(), &st);
    // Overwritten on each pass, so the counter shows the last archive's size.
    archive = st.st_size;
  }
  state.counters["database_mb"] = static_cast<double>(f.db_bytes()) / 1e6;
  state.counters["archive_mb"] = static_cast<double>(archive) / 1e6;
}
// Wall-clock time includes waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_BackupSave)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

// Counts what the download would send.
struct Counted : vc::io::Writer {
  int64_t bytes = 0;
  vc::Status write(std::string_view data) override {
    bytes += static_cast<int64_t>(data.size());
    return vc::ok();
  }
};

void BM_BackupDownloadStream(benchmark::State& state) {
  BackupFixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  int64_t sent = 0;
  for (auto _ : state) {
    Counted out;
    if (auto st = vc::backup::write(ctx, *f.pool, f.dir.path(), "", out); !st)
      return state.SkipWithError(st.error().message().c_str());
    // Summed over the passes because SetBytesProcessed takes the whole run's total: three passes
    // of 40 MB must report 120 MB.
    sent += out.bytes;
  }
  state.SetBytesProcessed(sent);
}
BENCHMARK(BM_BackupDownloadStream)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

}  // namespace
