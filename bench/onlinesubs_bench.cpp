// Online subtitles on the request path: the movie hash of a large sparse
// file (goal: at most 5 ms; it reads 128 KiB whatever the size) and a
// search answered from the service's day-long cache (goal: at most 2 ms
// through the route; this measures the service's part).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "base/io.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "opensubtitles/fake_opensubtitles.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace {

void BM_MovieHashSparse(benchmark::State& state) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("big.mkv");
  { std::ofstream(path, std::ios::binary).put('x'); }
  if (::truncate(path.c_str(), state.range(0)) != 0) {
    state.SkipWithError("cannot make the sparse file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vc::opensubtitles::hash(path));
}
BENCHMARK(BM_MovieHashSparse)
    ->Arg(8'900'000'000)
    ->Arg(20'000'000'000)
    ->Unit(benchmark::kMicrosecond);

void BM_CachedSubtitleSearch(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx = vc::Context::background();
  auto pool = vc::db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  if (!pool || !vc::db::migrate(ctx, **pool)) {
    state.SkipWithError("no database");
    return;
  }
  vc::db::Queries q(**pool);
  auto lib =
      vc::bench::must(q.create_library(ctx, "movie", dir.path(), dir.path()), "create the library");
  vc::db::UpsertMediaFileParams p;
  p.library_id = lib.id;
  p.path = dir.file("film.mkv");
  p.size = 100;
  p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
  const int64_t file = vc::bench::must(q.upsert_media_file(ctx, p), "write the file").id;
  vc::opensubtitles::FakeOpenSubtitles fake;
  for (int i = 0; i < 30; ++i) fake.add({.file_id = 100 + i, .downloads = i});
  auto client = vc::opensubtitles::Client::create({.api_key = "k", .base_url = fake.base_url()});
  vc::settings::Store store(q);
  vc::onlinesubs::Service service(vc::onlinesubs::Service::Options{
      .queries = q, .settings = store, .client = *client, .dir = dir.file("subs")});
  if (service.search(ctx, file, {"en"}).results.size() != 30) {
    state.SkipWithError("the first search failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service.search(ctx, file, {"en"}));
}
BENCHMARK(BM_CachedSubtitleSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
