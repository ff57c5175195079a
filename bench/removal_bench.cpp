// The removal dialogs' counts and the delete preview through the whole
// frame (a signed-in admin, the real tracker), over the catalogue at
// home-server size (50,000 movies, 2,000 shows, 100,000 episodes, 150,000
// files, ~50,000 watch states) with 100,000 plays. Targets: what removing
// the movie library would remove at most 30 ms, the TV library at most
// 60 ms; plays older than 30 days at most 5 ms; the preview of a
// 400-episode show at most 10 ms (one read per season, one recorder call
// per path); a writer committing beside a running count never waits over
// 5 ms (BM_RemovalWriterBeside's max_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "access/service.h"
#include "activity/tracker.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "dvr/recording_files.h"
#include "integrations/deleter.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// The apps hold nothing; the preview's cost is the route's own.
class IdleDeleter final : public vc::integrations::Deleter {
 public:
  vc::Status available() const override { return vc::ok(); }
  std::string delete_access(const vc::Context&) override { return "admins"; }
  vc::Status set_delete_access(const vc::Context&, std::string_view) override { return vc::ok(); }
  vc::integrations::DeletePreview preview_delete(const vc::Context&,
                                                 const vc::integrations::DeleteTarget& t) override {
    return {.kept = static_cast<int64_t>(t.paths.size())};
  }
  vc::integrations::MediaDeleted delete_media(const vc::Context&, const vc::integrations::Person&,
                                              const vc::integrations::DeleteTarget&,
                                              const vc::integrations::DeleteOptions&) override {
    return {};
  }
  vc::Result<vc::integrations::ReplaceResult> replace_file(
      const vc::Context&, const vc::integrations::Person&,
      const vc::integrations::ReplaceTarget&) override {
    return vc::integrations::ReplaceResult{};
  }
};

// Owns no file: every path is asked and none is split off.
class NoRecordings final : public vc::dvr::RecordingFiles {
 public:
  vc::Status usable() const override { return vc::ok(); }
  vc::Result<std::vector<vc::dvr::OwnedRecording>> owned_paths(
      const vc::Context&, std::span<const std::string>) override {
    return std::vector<vc::dvr::OwnedRecording>{};
  }
  vc::dvr::DeletedRecordings delete_paths(const vc::Context&, std::span<const std::string>,
                                          bool) override {
    return {};
  }
};

struct RemovalFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::activity::Tracker> tracker;
  IdleDeleter deleter;
  NoRecordings recordings;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  int64_t long_show = 0;
  std::string token;
  std::string error;

  RemovalFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    TRY(plays(ctx));
    TRY(show_of_400(ctx));
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    tracker = std::make_unique<vc::activity::Tracker>(vc::activity::TrackerOptions{.queries = *q});
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.activity = tracker.get();
    d.integrations = &deleter;
    d.recordings = &recordings;
    frame = vc::api::New(std::move(d));
    const vc::auth::User admin = TRY(auth->create_user(ctx, "admin", "correct horse", true));
    token = TRY(auth->create_session(ctx, admin.id, vc::auth::Client{.kind = "device"})).token;
    return vc::ok();
  }

  // 100,000 finished plays, half in each library, over the last 200 days.
  vc::Status plays(const vc::Context& ctx) {
    const int64_t item = TRY(q->query_one<int64_t>(
        ctx,
        "INSERT INTO history_items (item_type, item_id, title) VALUES ('movie', ?, 'A film') "
        "RETURNING id",
        c.movies.front()));
    return q->exec(
        ctx,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO plays (public_id, user_id, user_name, history_item_id, library_id, "
        "item_type, state, started_at, stopped_at, last_seen_at, mode, local_day, local_hour, "
        "local_weekday) "
        "SELECT printf('%016x', i), ?1, 'person', ?2, CASE i % 2 WHEN 0 THEN ?3 ELSE ?4 END, "
        "'movie', 'stopped', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d hours', i % 4800)), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d hours', i % 4800)), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d hours', i % 4800)), 'direct', "
        "date('now', printf('-%d hours', i % 4800)), 0, 0 FROM n",
        c.people.front(), item, c.movie_library, c.tv_library);
  }

  // A show of 40 seasons of 10 episodes, each with its own present file.
  vc::Status show_of_400(const vc::Context& ctx) {
    return q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      vc::db::UpsertShowParams sp;
      sp.library_id = c.tv_library;
      sp.tmdb_id = 990001;
      sp.title = "The Long Show";
      long_show = TRY(tx.upsert_show(ctx, sp)).id;
      for (int s = 1; s <= 40; ++s) {
        vc::db::UpsertSeasonParams ss;
        ss.show_id = long_show;
        ss.number = s;
        ss.name = "Season";
        const vc::db::Season season = TRY(tx.upsert_season(ctx, ss));
        for (int e = 1; e <= 10; ++e) {
          vc::db::UpsertEpisodeParams ep;
          ep.season_id = season.id;
          ep.show_id = long_show;
          ep.number = e;
          ep.title = "Episode";
          const vc::db::Episode episode = TRY(tx.upsert_episode(ctx, ep));
          vc::db::UpsertMediaFileParams f;
          f.library_id = c.tv_library;
          f.path = "/catalogue/tv/The Long Show/S" + std::to_string(s) + "E" + std::to_string(e) +
                   ".mkv";
          f.size = 1;
          f.mtime = "2026-01-01T00:00:00.000Z";
          f.last_seen_at = f.mtime;
          f.added_at = f.mtime;
          f.height = 1080;
          const vc::db::MediaFile file = TRY(tx.upsert_media_file(ctx, f));
          TRY(tx.insert_episode_file(ctx, episode.id, file.id));
        }
      }
      return vc::ok();
    });
  }
};

RemovalFrame& removal_frame() {
  static RemovalFrame shared;
  return shared;
}

void run_get(benchmark::State& state, const std::string& target) {
  auto& b = removal_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{.target = target,
                                          .headers = {{"Authorization", "Bearer " + b.token}}};
  const auto handler = b.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    if (sent.status != 200) {
      state.SkipWithError(("status " + std::to_string(sent.status) + ": " + sent.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent);
  }
}

void BM_RemovalMovieLibrary(benchmark::State& state) {
  run_get(state, "/api/libraries/" + std::to_string(removal_frame().c.movie_library) + "/removal");
}
BENCHMARK(BM_RemovalMovieLibrary)->Unit(benchmark::kMillisecond);

void BM_RemovalShowLibrary(benchmark::State& state) {
  run_get(state, "/api/libraries/" + std::to_string(removal_frame().c.tv_library) + "/removal");
}
BENCHMARK(BM_RemovalShowLibrary)->Unit(benchmark::kMillisecond);

void BM_RemovalPlaysOlderThan(benchmark::State& state) {
  run_get(state, "/api/settings/activity/older-than?days=30");
}
BENCHMARK(BM_RemovalPlaysOlderThan)->Unit(benchmark::kMillisecond);

void BM_RemovalPreviewLongShow(benchmark::State& state) {
  run_get(state, "/api/delete/preview?type=show&id=" + std::to_string(removal_frame().long_show));
}
BENCHMARK(BM_RemovalPreviewLongShow)->Unit(benchmark::kMillisecond);

// One small write transaction at a time, alone (arg 0) or while another
// thread counts the TV library over and over (arg 1): the count's snapshot
// must not hold the writer, so both give the same commit times (max_ms and
// p99_ms; a commit that checkpoints the log is the slow one either way).
void BM_RemovalWriterBeside(benchmark::State& state) {
  auto& b = removal_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread counter;
  if (state.range(0) == 1) {
    counter = std::thread([&] {
      const vc::api::testing::TestRequest req{
          .target = "/api/libraries/" + std::to_string(b.c.tv_library) + "/removal",
          .headers = {{"Authorization", "Bearer " + b.token}}};
      const auto handler = b.frame.router->handler();
      while (!stop.load()) benchmark::DoNotOptimize(vc::api::testing::run(handler, req));
    });
  }
  const vc::Context ctx;
  std::vector<double> times;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto st = b.q->transaction(ctx, [&](const vc::db::Queries& tx) {
      return tx.exec(ctx,
                     "INSERT INTO settings (key, value) VALUES ('bench.writer', ?) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     std::to_string(++i));
    });
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  stop.store(true);
  if (counter.joinable()) counter.join();
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["max_ms"] = times.back();
    state.counters["p99_ms"] = times[times.size() * 99 / 100];
  }
}
BENCHMARK(BM_RemovalWriterBeside)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The two statements of the library count on their own, for where its time
// goes (arg 0 the movie library, arg 1 the TV library).
void BM_RemovalStatements(benchmark::State& state) {
  auto& b = removal_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::Context ctx;
  const int64_t lib = state.range(0) == 0 ? b.c.movie_library : b.c.tv_library;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      benchmark::DoNotOptimize(b.q->count_library_removal(ctx, lib));
    } else {
      benchmark::DoNotOptimize(b.q->count_library_watch_state(ctx, lib));
    }
  }
}
BENCHMARK(BM_RemovalStatements)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
