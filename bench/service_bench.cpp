// The data copy of a move into the service against `cp -a` over the same
// folder (goal: at least 80 % of its bytes per second, progress rewritten
// at most 4 times a second whatever the file count), and the progress
// record's encoding that each such write pays for.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/io.h"
#include "platform/process.h"
#include "service/handover.h"
#include "service/remove.h"
#include "testing/testing.h"

namespace {

using namespace vc;
namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr int kFileBytes = 32 * 1024;

// A server folder of kFiles small files in 20 folders, made once.
const std::string& source() {
  static testing::TempDir dir;
  static const std::string from = [] {
    const std::string root = dir.path() + "/user";
    const std::string body(kFileBytes, 'x');
    for (int d = 0; d < 20; ++d) fs::create_directories(root + "/metadata/" + std::to_string(d));
    for (int i = 0; i < kFiles; ++i)
      (void)io::write_file_atomic(
          root + "/metadata/" + std::to_string(i % 20) + "/" + std::to_string(i) + ".jpg", body);
    (void)io::write_file_atomic(root + "/vellumcast.db", body);
    return root;
  }();
  return from;
}

void BM_ServiceMigrate(benchmark::State& state) {
  const std::string& from = source();
  testing::TempDir dir;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string to = dir.path() + "/service";
    int64_t copied = 0;
    auto st = service::migrate(from, to, &service::skip_into(), [&](int64_t n) { copied += n; });
    if (!st) state.SkipWithError(st.error().message().c_str());
    bytes += copied;
    state.PauseTiming();
    (void)service::force_remove_all(to, "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServiceMigrate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyWithCpA(benchmark::State& state) {
  const std::string& from = source();
  testing::TempDir dir;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string to = dir.path() + "/service";
    auto proc = platform::Process::spawn({.program = "cp", .args = {"-a", from, to}});
    if (!proc || !proc->wait().success()) state.SkipWithError("cp -a failed");
    bytes += int64_t(kFiles + 1) * kFileBytes;
    state.PauseTiming();
    (void)service::force_remove_all(to, "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CopyWithCpA)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeProgress(benchmark::State& state) {
  const service::Progress p{.stage = "move",
                            .done = {"stop", "make"},
                            .bytes = 1'234'567'890,
                            .total = 2'147'483'648,
                            .port = 27587};
  for (auto _ : state) benchmark::DoNotOptimize(service::encode_progress(p));
}
BENCHMARK(BM_EncodeProgress);

}  // namespace
