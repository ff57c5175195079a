// The costs of the Radarr and Sonarr service: a refresh of a Radarr with
// 20,000 movies (read, index and swap) within 2 s; the matcher's hint for
// one file at that size within 5 µs (it is asked per file of a scan); and a
// webhook call of one connection (its token check, its rate bucket and the
// event handled, the scanner left out) within 5 ms, the first 50 of a burst
// admitted and the rest refused.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "apps/fake_apps.h"
#include "crypto/crypto.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "integrations/service.h"
#include "settings/secrets.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMovies = 20000;

std::string movie_list(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(
        R"j({{"title":"Film {0}","sortTitle":"film {0}","sizeOnDisk":8000000000,)j"
        R"j("status":"released","overview":"{1}","year":1999,"path":"/movies/Film {0} (1999)",)j"
        R"j("qualityProfileId":1,"hasFile":true,"monitored":true,"tmdbId":{0},)j"
        R"j("imdbId":"tt{0:07}","added":"2024-01-01T00:00:00Z","id":{0}}})j",
        i, std::string(400, 'o'));
  }
  return out + "]";
}

// A migrated database, the fake Radarr and the service with one
// connection to it whose library index holds 20,000 movies.
struct World {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::apps::FakeApps radarr{{.app = "radarr"}};
  std::shared_ptr<const vc::settings::SecretBox> box =
      vc::settings::SecretBox::from_key(vc::settings::SecretBox::Key{});
  std::unique_ptr<vc::integrations::Service> service;
  const std::string movies = movie_list(kMovies);
  int64_t id = 0;
  std::string token;
  std::string error;

  World() {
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
    q = std::make_unique<vc::db::Queries>(*pool);
    if (auto lib = q->create_library(ctx, "movie", "Films", "/srv/films"); !lib) {
      error = lib.error().message();
      return;
    }
    auto made = vc::integrations::Service::create(
        {.queries = *q, .box = box, .clock = vc::system_clock(), .log = vc::log::Logger(nullptr)});
    if (!made) {
      error = made.error().message();
      return;
    }
    service = std::move(*made);
    script();
    auto c = service->create_connection(ctx, "radarr",
                                        {.name = "Radarr",
                                         .url = radarr.base_url(),
                                         .api_key = "key",
                                         .path_map = vc::apps::PathMap{{"/movies", "/srv/films"}}});
    if (!c) {
      error = c.error().message();
      return;
    }
    id = c->id;
    auto row = q->get_integration(ctx, id);
    if (row) token = box->open("integrations.webhook_token", row->webhook_token).value_or("");
  }

  // The next movie list the fake answers.
  void script() { radarr.script("/api/v3/movie", {{.status = 200, .body = movies}}); }
};

World& world() {
  static World w;
  return w;
}

void BM_IntegrationsRefresh(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    w.script();
    state.ResumeTiming();
    w.service->refresh(ctx, w.id);
  }
  if (const auto got = w.service->get(w.id); !got || got->status.items != kMovies)
    state.SkipWithError("the index is not whole");
}
BENCHMARK(BM_IntegrationsRefresh)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5));

void BM_IntegrationsHint(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::db::Library lib{.type = "movie", .path = "/srv/films"};
  std::vector<std::string> files;
  for (int i = 1; i <= 1000; ++i)
    files.push_back(fmt::format("/srv/films/Film {0} (1999)/Film {0} (1999).mkv", i * 17));
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    found += w.service->hint(lib, files[i++ % files.size()]).first > 0 ? 1 : 0;
  }
  if (found == 0) state.SkipWithError("no file was found");
}
BENCHMARK(BM_IntegrationsHint)->Unit(benchmark::kMicrosecond);

// One call as the route takes it: the credentials, a token of the bucket,
// then the event (a Grab, which touches no path). The bucket refills at 5 a
// second, so a run of calls soon meets the refusal, which is counted.
void BM_IntegrationsWebhook(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  const std::string auth =
      "Basic " + vc::crypto::base64_encode("radarr:" + w.token, vc::crypto::Padding::Padded);
  vc::apps::Event grab;
  grab.event_type = "Grab";
  int64_t admitted = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    if (w.service->admit_webhook(w.id, auth) == vc::integrations::Admission::Admitted) {
      ++admitted;
      w.service->handle_event(ctx, w.id, grab);
    } else {
      ++refused;
    }
  }
  state.counters["admitted"] = static_cast<double>(admitted);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_IntegrationsWebhook)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(vc::bench::iterations(100));

}  // namespace
