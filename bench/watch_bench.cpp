// Where a player resumes: watch_for_file reads a person's state of the first
// item a file plays as, once for every playback decision. Over the catalogue
// at home-server size (50,000 movies, 100,000 episodes, 150,000 files) with
// 200,000 watch-state rows spread over five people. Arg 0 asks about movie
// files, arg 1 about episode files. Target: p99 at most 1 ms (the counter
// p99_us; the mean is Google Benchmark's own figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/watch/watch_routes.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// A tenth in the smoke form, whose catalogue is smaller.
const int kWatchRows = vc::bench::sized(200000, 20000);
constexpr int kSampleFiles = 2000;

struct ResumeFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  std::vector<vc::db::MediaFile> files[2];  // movie files, episode files
  std::string error;

  ResumeFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    // Every person's rows over titles in a spread order, so each person's
    // rows cover both kinds and the key lookups land all over the table (in
    // place of the fixture's few, so the count is exact).
    TRY(q->exec(ctx, "DELETE FROM watch_state"));
    TRY(q->exec(ctx,
                "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, "
                "position_ms, duration_ms, completed, updated_at) "
                "SELECT u.id, t.kind, t.id, NULL, (t.id * 7919) % 3600000, 3600000, t.id % 3 = 0, "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (t.id % 900) || ' days') "
                "FROM users u CROSS JOIN (SELECT 'movie' AS kind, id FROM movies "
                "UNION ALL SELECT 'episode', id FROM episodes) t "
                "WHERE (t.id + u.id) % 3 <> 0 ORDER BY (t.id * 7 + u.id) % 11 LIMIT ?",
                kWatchRows));
    const auto n = TRY(q->query_one<int64_t>(ctx, "SELECT COUNT(*) FROM watch_state"));
    if (n != kWatchRows) return vc::fail(vc::Error::internal("not the watch-state rows wanted"));
    TRY(q->exec(ctx, "ANALYZE"));
    const char* kinds[2] = {"movie_id IS NOT NULL", "movie_id IS NULL AND extra_kind IS NULL"};
    for (int k = 0; k < 2; ++k) {
      const auto ids = TRY(q->query_all<int64_t>(
          ctx, std::string("SELECT id FROM media_files WHERE ") + kinds[k] +
                   " ORDER BY (id * 2654435761) % 1000003 LIMIT " + std::to_string(kSampleFiles)));
      for (int64_t id : ids) files[k].push_back(TRY(q->get_media_file(ctx, id)));
    }
    return vc::ok();
  }
};

ResumeFixture& resume_fixture() {
  static ResumeFixture f;
  return f;
}

void BM_WatchForFile(benchmark::State& state) {
  auto& f = resume_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto& files = f.files[state.range(0)];
  if (files.empty()) {
    state.SkipWithError("no files of that kind");
    return;
  }
  const vc::Context ctx;
  const vc::log::Logger quiet(nullptr);
  std::vector<double> took_us;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto& file = files[i++ % files.size()];
    const int64_t person = f.c.people[i % f.c.people.size()];
    const auto start = std::chrono::steady_clock::now();
    auto w = vc::api::watch_for_file(ctx, *f.q, person, file, quiet);
    took_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    found += w.has_value();
    benchmark::DoNotOptimize(w);
  }
  std::sort(took_us.begin(), took_us.end());
  state.counters["p99_us"] = took_us[took_us.size() * 99 / 100];
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(took_us.size());
}
BENCHMARK(BM_WatchForFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
