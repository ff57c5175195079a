// Offline downloads: the transfer registry's Add (one per 256 KiB sent by
// every download being fetched), the admin's list of everyone's downloads
// over 2,000 records of 20 people, and one device sync of 500 downloads
// with 500 progress entries.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/catalogue_test_db.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "offline/access.h"
#include "offline/transfers.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;

// Cycles through 50 prepared downloads, ten for each of five user ids, so the registry is measured
// with many entries and building them isn't timed. Nothing here moves the fake clock.
void BM_TransfersAdd(benchmark::State& state) {
  vc::testing::FakeClock clock;
  vc::offline::Transfers t(clock);
  std::vector<vc::offline::Info> infos;
  for (int i = 0; i < 50; ++i)
    infos.push_back(
        {.record = fmt::format("download{:08d}", i), .user_id = i % 5, .mode = "direct"});
  size_t i = 0;
  for (auto _ : state) {
    t.add(262144, 0.5, infos[i++ % infos.size()]);
  }
}
BENCHMARK(BM_TransfersAdd);

// A database with 20 people, each with a device session and 100 downloads
// of one movie's file, and the frame over it. The sync's 500 entries are
// progress of that movie, each applied through watch state.
struct Fixture {
  vc::testing::TempDir dir;
  vc::Context ctx;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  // Sign-in, watch state and the frame all share this clock, so they agree on the time.
  vc::testing::FakeClock clock;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::watchstate::Service> watch;
  // Holds plain pointers to the services above, and is declared after them so that it is destroyed
  // before they are.
  vc::api::Frame frame;
  std::vector<std::string> tokens;
  std::vector<std::string> first_person_ids;
  int64_t file_id = 0;
  std::string error;

  // Order matters: the file needs the library, the downloads need the file and a user, and the
  // frame comes last because it is handed every service built before it.
  Fixture() {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    auth = std::make_shared<vc::auth::Service>(
        *q, clock, vc::auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    store = std::make_unique<vc::settings::Store>(*q);
    (void)store->set(ctx, vc::offline::kAccessKey, "everyone");
    watch = std::make_unique<vc::watchstate::Service>(
        *q, vc::watchstate::ServiceOptions{.clock = &clock});
    auto lib = vc::bench::must(q->create_library(ctx, "movie", "/m", "/m"), "create the library");
    // Each download below repeats this size and modification time, so the records agree with the
    // file they were made from.
    vc::db::UpsertMediaFileParams fp{
        .library_id = lib.id, .path = "/m/a.mkv", .size = 100, .mtime = "2026-01-01T00:00:00.000Z"};
    fp.parsed = "{}";
    fp.last_seen_at = fp.mtime;
    fp.added_at = fp.mtime;
    file_id = vc::bench::must(q->upsert_media_file(ctx, fp), "write the file").id;
    // Matched, so every progress entry reaches watch state.
    vc::db::UpsertMovieParams mp{.library_id = lib.id, .tmdb_id = 1, .title = "A"};
    const int64_t movie = vc::bench::must(q->upsert_movie(ctx, mp), "write the movie").id;
    (void)q->exec(ctx, "UPDATE media_files SET movie_id = ? WHERE id = ?", movie, file_id);
    // Only the first person is created with the final flag set. The list of everyone's downloads
    // is asked for with that person's token, tokens[0].
    for (int u = 0; u < 20; ++u) {
      auto user = vc::bench::must(
          auth->create_user(ctx, fmt::format("person{}", u), "correct horse battery", u == 0),
          "create a person");
      auto s = vc::bench::must(
          auth->create_session(ctx, user.id, vc::auth::Client{.kind = "device"}), "sign in");
      tokens.push_back(s.token);
      for (int i = 0; i < 100; ++i) {
        auto r = q->create_offline_download(
            ctx, {.public_id = vc::bench::must(vc::offline::new_id(), "a download id"),
                  .user_id = user.id,
                  .device_key = "phone",
                  .media_file_id = file_id,
                  .file_size = 100,
                  .file_mtime = fp.mtime,
                  .mode = "direct",
                  .request = "{}"});
        // Only the first person's 100 ids are kept, because the sync is sent with that person's
        // token and must name downloads of their own.
        if (u == 0) first_person_ids.push_back(r->public_id);
      }
    }
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    // Wraps the same service that created the sessions above, so the frame recognises the tokens
    // the fixture collected.
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.clock = &clock;
    d.access = limits.get();
    d.settings = store.get();
    d.watch = watch.get();
    frame = vc::api::New(std::move(d));
  }
};

// Every request lists the 2,000 records, 100 for each of 20 people. It goes straight to the
// router's handler, and a status other than 200 ends the benchmark with the response body as its
// message.
void BM_ListEveryonesDownloads(benchmark::State& state) {
  Fixture f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  vc::api::testing::TestRequest r{.target = "/api/offline/downloads?all=true"};
  r.headers = {{"Authorization", "Bearer " + f.tokens[0]}};
  for (auto _ : state) {
    auto sent = vc::api::testing::run(f.frame.router->handler(), r);
    if (sent.status != 200) return state.SkipWithError(sent.body.c_str());
  }
}
BENCHMARK(BM_ListEveryonesDownloads)->Unit(benchmark::kMillisecond);

void BM_SyncFiveHundred(benchmark::State& state) {
  Fixture f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string downloads, progress;
  for (int i = 0; i < 500; ++i) {
    // There are 100 ids for 500 entries, so each download appears five times in one sync: entries
    // 0, 100, 200, 300 and 400 name the same one.
    const std::string& id = f.first_person_ids[i % f.first_person_ids.size()];
    downloads += fmt::format(R"({}{{"id":"{}","deviceState":"downloading"}})", i ? "," : "", id);
    // Positions rise by one second per entry, from 0 to 499,000 ms, all for the same file and with
    // the same time.
    progress += fmt::format(R"({}{{"fileId":{},"positionMs":{},"at":"2026-03-05T07:00:00Z"}})",
                            i ? "," : "", f.file_id, i * 1000);
  }
  // The deviceId has to equal the device_key the fixture gave its downloads, "phone". The body is
  // built once, so every iteration sends the same sync, and from the second one on the server has
  // already seen its entries.
  vc::api::testing::TestRequest r{
      .method = "POST",
      .target = "/api/offline/sync",
      .body = fmt::format(
          R"({{"client":{{"deviceId":"phone"}},"sentAt":"2026-03-05T07:08:09Z","downloads":[{}],"progress":[{}]}})",
          downloads, progress)};
  r.headers = {{"Authorization", "Bearer " + f.tokens[0]}, {"Content-Type", "application/json"}};
  for (auto _ : state) {
    auto sent = vc::api::testing::run(f.frame.router->handler(), r);
    if (sent.status != 200) return state.SkipWithError(sent.body.c_str());
  }
}
BENCHMARK(BM_SyncFiveHundred)->Unit(benchmark::kMillisecond);

}  // namespace
