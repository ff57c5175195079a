// The costs of deleting through the apps: the preview of a 400-episode show
// held by a fake Sonarr (its calls, and the walk of a 1,000-entry show
// folder for files Sonarr does not list) within 150 ms; the walk for
// unlisted files over 10,000 entries within 50 ms, stopping there in a
// folder of 100,000; and one tick of the rescan poller with 1,000 paths
// still waiting within 5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apps/fake_apps.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "integrations/delete_plans.h"
#include "integrations/service.h"
#include "settings/secrets.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The show's 400 episode files (20 seasons of 20), each with a note beside
// it that Sonarr does not list, and 200 more notes in the show's folder.
struct ShowWorld {
  vc::testing::TempDir dir;
  std::string tv = (fs::path(dir.path()) / "tv").string();
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::apps::FakeApps> sonarr;
  std::unique_ptr<vc::integrations::Service> service;
  std::string files;  // Sonarr's episode file list
  vc::integrations::DeleteTarget target;
  std::string error;

  ShowWorld() {
    const vc::Context ctx;
    const std::string show = tv + "/Game of Thrones";
    files = "[";
    int64_t id = 1000;
    for (int s = 1; s <= 20; ++s)
      for (int e = 1; e <= 20; ++e) {
        const std::string rel =
            fmt::format("Season {:02}/Game of Thrones - S{:02}E{:02}.mkv", s, s, e);
        touch(show + "/" + rel);
        touch(show + "/" + fmt::format("Season {:02}/S{:02}E{:02}.nfo", s, s, e));
        if (id > 1000) files += ",";
        files +=
            fmt::format(R"j({{"seriesId":1,"seasonNumber":{},"relativePath":"{}","path":"{}/{}",)j"
                        R"j("size":1500000000,"id":{}}})j",
                        s, rel, show, rel, id++);
      }
    files += "]";
    for (int i = 0; i < 200; ++i) touch(show + fmt::format("/extras/note {}.txt", i));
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
    q = std::make_unique<vc::db::Queries>(*pool);
    sonarr = std::make_unique<vc::apps::FakeApps>(
        vc::apps::FakeAppsOptions{.app = "sonarr", .root = tv});
    auto made = vc::integrations::Service::create(
        {.queries = *q,
         .box = vc::settings::SecretBox::from_key(vc::settings::SecretBox::Key{}),
         .clock = vc::system_clock(),
         .log = vc::log::Logger(nullptr)});
    if (!made) {
      error = made.error().message();
      return;
    }
    service = std::move(*made);
    auto c = service->create_connection(
        ctx, "sonarr", {.name = "Sonarr", .url = sonarr->base_url(), .api_key = "key"});
    if (!c) {
      error = c.error().message();
      return;
    }
    target = {.kind = "show",
              .title = "Game of Thrones",
              .library_id = 1,
              .roots = {tv},
              .tmdb_id = 1399,
              .paths = {show + "/Season 01/Game of Thrones - S01E01.mkv"}};
  }
};

ShowWorld& show_world() {
  static ShowWorld w;
  return w;
}

void BM_DeletePreviewShow400(benchmark::State& state) {
  ShowWorld& w = show_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    w.sonarr->script("/api/v3/episodefile", {{.status = 200, .body = w.files}});
    state.ResumeTiming();
    const auto p = w.service->preview_delete(ctx, w.target);
    if (p.apps.size() != 1 || p.apps[0].files != 400 || p.apps[0].extra != 600)
      state.SkipWithError(fmt::format("not the show's plan: {} files, {} extra",
                                      p.apps.empty() ? 0 : p.apps[0].files,
                                      p.apps.empty() ? 0 : p.apps[0].extra)
                              .c_str());
  }
}
BENCHMARK(BM_DeletePreviewShow400)->Unit(benchmark::kMillisecond);

// A folder of n files in 100 sub-folders.
struct Folder {
  vc::testing::TempDir dir;
  explicit Folder(int n) {
    for (int i = 0; i < n; ++i)
      touch(fs::path(dir.path()) / fmt::format("d{}", i % 100) / fmt::format("f{}.mkv", i));
  }
};

void BM_DeleteUnlisted(benchmark::State& state) {
  static Folder ten(10000);
  static Folder hundred(100000);
  const Folder& f = state.range(0) == 10000 ? ten : hundred;
  const std::set<std::string> listed;
  int64_t n = 0;
  for (auto _ : state) n = vc::integrations::unlisted(f.dir.path(), listed, false);
  // The walk reads at most 10,000 entries, its folders among them.
  if (n > vc::integrations::kWalkLimit || n < vc::integrations::kWalkLimit - 100)
    state.SkipWithError(fmt::format("counted {}", n).c_str());
}
BENCHMARK(BM_DeleteUnlisted)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DeleteRescanTick(benchmark::State& state) {
  static Folder waiting(1000);
  vc::integrations::RescanPoller poller(vc::system_clock(),
                                        [](int64_t, std::vector<std::string>) {});
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(waiting.dir.path()))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  poller.rescan_when_gone(1, {waiting.dir.path()}, paths);
  for (auto _ : state) poller.tick();
  if (poller.waiting() != 1000) state.SkipWithError("not 1,000 waiting");
}
BENCHMARK(BM_DeleteRescanTick)->Unit(benchmark::kMillisecond);

}  // namespace
