// Folder scans of a generated library: 10,000 one-byte video files in 1,000
// folders with release-like names, an hour old. Goals: a rescan of the
// unchanged library within 1 s (no probe, no write); a first scan of 1,000
// new files within 2 s with a prober that answers at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "library/library.h"
#include "must.h"
#include "scanner/scanner.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace vc;

// Answers every probe at once, counting them.
class InstantProber final : public probe::Interface {
 public:
  std::atomic<int64_t> calls{0};
  Result<probe::MediaInfo> probe(const Context&, const std::string&) override {
    ++calls;
    probe::MediaInfo m;
    m.container = "matroska";
    m.duration_ms = 1000;
    m.video.push_back({});
    m.video.back().codec = "h264";
    return m;
  }
};

struct Library {
  testing::TempDir dir;
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<db::Queries> q;
  events::Bus bus;
  InstantProber prober;
  std::unique_ptr<scanner::Scanner> scanner;
  db::Library lib;

  Library(int folders, int per_folder) {
    const std::string root = dir.file("films");
    const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int f = 0; f < folders; ++f) {
      const std::string folder =
          root + "/Film Number " + std::to_string(f) + " (" + std::to_string(1950 + f % 70) + ")";
      std::filesystem::create_directories(folder);
      for (int i = 0; i < per_folder; ++i) {
        const std::string file = folder + "/Film.Number." + std::to_string(f) + ".Part" +
                                 std::to_string(i) + ".1080p.BluRay.x264-GRP.mkv";
        std::ofstream(file) << "x";
        std::filesystem::last_write_time(file, hour_ago);
      }
    }
    pool = vc::bench::must(db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5)),
                           "open the database");
    (void)db::migrate(Context{}, *pool);
    q = std::make_unique<db::Queries>(*pool);
    lib =
        vc::bench::must(q->create_library(Context{}, "movie", "Films", root), "create the library");
    scanner::Options o;
    o.stable_for = std::chrono::seconds(10);
    scanner = std::make_unique<scanner::Scanner>(*q, prober, bus, log::default_logger(), o);
  }
  Result<scanner::ScanFinished> scan() {
    auto folders = TRY(library::folders(Context{}, *q, lib));
    return scanner->scan_folder(Context{}, {}, scanner::Scope::whole(), lib, folders.front());
  }
};

void BM_RescanUnchanged10k(benchmark::State& state) {
  Library l(1000, 10);
  (void)l.scan();
  const int64_t probes = l.prober.calls;
  for (auto _ : state) {
    auto r = l.scan();
    if (!r || r->unchanged != 10000 || l.prober.calls != probes)
      state.SkipWithError("rescan probed or changed files");
  }
  state.counters["us_per_file"] = benchmark::Counter(
      10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RescanUnchanged10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3));

// The reference beside it: find(1) walking the same tree and reading each
// file's size and time, as the rescan must (goal: the rescan within 0.3 s).
void BM_RescanFindReference(benchmark::State& state) {
  Library l(1000, 10);
  const std::string command =
      "find '" + l.dir.file("films") + "' -type f -printf '%s %T@\\n' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_RescanFindReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3));

void BM_FirstScan1k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Library l(100, 10);
    state.ResumeTiming();
    auto r = l.scan();
    if (!r || r->added != 1000) state.SkipWithError("first scan did not add every file");
  }
}
BENCHMARK(BM_FirstScan1k)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(2));

}  // namespace
