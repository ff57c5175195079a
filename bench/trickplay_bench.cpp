// Seek thumbnails: one sheet of a two-hour 1080p H.264 file (key frames
// only, two threads), the whole set of a one-hour film side by side with one
// FFmpeg pass making the same sheets, the manifest and I-frame offer a play
// start asks for, a cached sheet through the route, and the status over a
// library of 150,000 files (its counts kept until a table changes, and read
// again after a change).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>

#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "bench_server.h"
#include "crypto/crypto.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "ffexec/ffexec.h"
#include "must.h"
#include "smoke.h"
#include "testing/testing.h"
#include "trickplay/generator.h"

namespace {

using namespace std::chrono_literals;

// The films' picture size; smaller in the smoke form, where making them
// would take most of the run.
std::string film_size() {
  return vc::bench::sized<std::string>("1920x1080", "320x180");
}

// Two hours of 1080p at one frame a second with a key frame every 10 s,
// made once.
const std::string& two_hour_film() {
  static vc::testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("film.mp4");
    auto cmd = vc::ffexec::command(
        vc::Context{}, "ffmpeg",
        vc::ffexec::ffmpeg_args({"-y", "-f", "lavfi", "-i",
                                 fmt::format("testsrc2=size={}:rate=1:duration=7200", film_size()),
                                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt",
                                 "yuv420p", p}));
    return cmd->run() ? p : std::string();
  }();
  return path;
}

void BM_TrickplaySheetOfTwoHour1080p(benchmark::State& state) {
  const std::string& film = two_hour_film();
  if (film.empty()) return state.SkipWithError("could not make the film");
  vc::testing::TempDir out;
  const int64_t sheet = state.range(0);
  for (auto _ : state) {
    auto st = vc::trickplay::ffmpeg_sheet(
        vc::Context{}, "ffmpeg", vc::trickplay::kDefaultLayout,
        {.path = film, .sheet = sheet, .tiles = 100, .out = out.file("sheet.jpg")});
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_TrickplaySheetOfTwoHour1080p)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One hour of 1080p at two frames a second with a key frame every 5 s,
// made once: four sheets with the default layout (the last one partly
// filled).
const std::string& one_hour_film() {
  static vc::testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("film.mp4");
    auto cmd = vc::ffexec::command(
        vc::Context{}, "ffmpeg",
        vc::ffexec::ffmpeg_args({"-y", "-f", "lavfi", "-i",
                                 fmt::format("testsrc2=size={}:rate=2:duration=3600", film_size()),
                                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt",
                                 "yuv420p", p}));
    return cmd->run() ? p : std::string();
  }();
  return path;
}

// The set as the generator makes it (arg 1): one FFmpeg run writing every
// sheet, which a play stops between pictures; arg 0: one run a sheet, as
// it was made before (each run's start and seek again; loading FFmpeg's
// libraries alone takes ~70 ms). Compare with the pass below.
void BM_TrickplaySetOfOneHour1080p(benchmark::State& state) {
  const std::string& film = one_hour_film();
  if (film.empty()) return state.SkipWithError("could not make the film");
  vc::testing::TempDir out;
  const auto& layout = vc::trickplay::kDefaultLayout;
  const int64_t tiles = layout.tiles(3600 * 1000);
  const int64_t sheets = layout.sheets(tiles);
  const bool one_run = state.range(0) == 1;
  for (auto _ : state) {
    for (int64_t i = 0; i < sheets; i += one_run ? sheets : 1) {
      auto st = vc::trickplay::ffmpeg_sheet(vc::Context{}, "ffmpeg", layout,
                                            {.path = film,
                                             .sheet = i,
                                             .tiles = one_run ? tiles : layout.tiles_in(tiles, i),
                                             .out = out.file(vc::trickplay::sheet_name(i)),
                                             .sheets = one_run ? sheets : 1,
                                             .go_on = [](int64_t) { return true; }});
      if (!st) return state.SkipWithError(st.error().message().c_str());
    }
  }
}
BENCHMARK(BM_TrickplaySetOfOneHour1080p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: one FFmpeg pass over the whole file with the same decoder
// settings and filters, writing every sheet (its pictures are the same).
void BM_TrickplayOneFfmpegPassOfOneHour1080p(benchmark::State& state) {
  const std::string& film = one_hour_film();
  if (film.empty()) return state.SkipWithError("could not make the film");
  vc::testing::TempDir out;
  const auto& l = vc::trickplay::kDefaultLayout;
  const std::string filters = fmt::format(
      "fps=fps=1000/{}:start_time=0:round=up,scale={}:trunc(ow/dar/2)*2,setsar=1,"
      "tile={}x{}",
      l.interval_ms, l.width, l.columns, l.rows);
  for (auto _ : state) {
    auto cmd = vc::ffexec::command(
        vc::Context{}, "ffmpeg",
        vc::ffexec::ffmpeg_args({"-threads", "2",      "-skip_frame",
                                 "nokey",    "-i",     film,
                                 "-map",     "0:v:0",  "-an",
                                 "-sn",      "-dn",    "-vf",
                                 filters,    "-q:v",   std::to_string(l.quality),
                                 "-f",       "image2", "-start_number",
                                 "0",        "-y",     out.file("%03d.jpg")}));
    cmd->low_priority = true;
    if (auto st = cmd->run(); !st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_TrickplayOneFfmpegPassOfOneHour1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library of 150,000 eligible files, one of them with a finished set.
struct Library {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::trickplay::Generator> gen;
  int64_t file = 0;
  std::string version;
  std::shared_ptr<vc::auth::Service> auth;
  vc::api::Frame frame;
  std::string token;

  Library() {
    const vc::Context ctx;
    pool = &bench.server.pool();
    q = &bench.server.queries();
    const int64_t lib =
        vc::bench::must(q->create_library(ctx, "movie", "Films", "/m"), "create the library").id;
    (void)q->exec(
        ctx,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO media_files (library_id, path, size, mtime, duration_ms, video_codec, "
        "container, first_seen_at) SELECT ?1, printf('/m/%06d.mkv', i), 1000 + i, "
        "'2026-01-01T00:00:00.000Z', 5700000, 'h264', 'matroska', "
        "strftime('%Y-%m-%dT%H:%M:%fZ', '2020-01-01', printf('+%d minutes', i)) FROM n",
        lib);
    // The newest file is the one to make; every other counts as made.
    file = 150001;
    (void)q->exec(ctx,
                  "INSERT INTO media_files (id, library_id, path, size, mtime, duration_ms, "
                  "video_codec, first_seen_at) VALUES (?, ?, '/m/new.mkv', 5, "
                  "'2026-01-01T00:00:00.000Z', 5700000, 'h264', '2030-01-01T00:00:00.000Z')",
                  file, lib);
    (void)q->exec(ctx,
                  "INSERT INTO trickplay (media_file_id, version, algo_version, file_size, "
                  "file_mtime, tone_map, status, bytes) SELECT id, '00000000', 1, size, mtime, '', "
                  "'done', 1000 FROM media_files WHERE id != ?",
                  file);
    gen = std::make_unique<vc::trickplay::Generator>(
        *q, nullptr,
        vc::trickplay::GeneratorOptions{
            .dir = dir.file("trickplay"),
            .changes = &pool->changes(),
            .make_sheet = [](const vc::Context&, const vc::trickplay::SheetJob& job) {
              std::string jpeg = "\xFF\xD8\xFF\xC0\x00\x11\x08\x07\x08\x0C\x80";
              jpeg.resize(30000, '\x01');
              return vc::io::write_file_atomic(job.out, jpeg);
            }});
    (void)gen->run_once(ctx);
    version = vc::bench::must(q->get_trickplay(ctx, file), "read the thumbnails").version;
    // Then every tenth file done, every hundredth failed, the rest to do.
    (void)q->exec(ctx, "DELETE FROM trickplay WHERE media_file_id != ? AND media_file_id % 10 != 0",
                  file);
    (void)q->exec(ctx, "UPDATE trickplay SET status = 'failed' WHERE media_file_id % 100 = 0");

    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    auto u = vc::bench::must(auth->create_user(ctx, "owner", "correct horse battery", true),
                             "create the owner");
    token = vc::bench::must(auth->create_session(ctx, u.id, vc::auth::Client{.kind = "device"}),
                            "sign in")
                .token;
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.trickplay = gen.get();
    frame = vc::api::testing::New(std::move(d));
  }
};

Library& library() {
  static Library l;
  return l;
}

void BM_TrickplayStatusAt150000Files(benchmark::State& state) {
  auto& l = library();
  for (auto _ : state) {
    auto s = l.gen->status(vc::Context{});
    if (!s || s->files != 150001) return state.SkipWithError("wrong status");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TrickplayStatusAt150000Files)->Unit(benchmark::kMillisecond);

// The same after a write each time, so the counts are read again.
void BM_TrickplayStatusAt150000FilesAfterAChange(benchmark::State& state) {
  auto& l = library();
  const vc::Context ctx;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)l.q->exec(ctx, "UPDATE trickplay SET bytes = ? WHERE media_file_id = 10", ++n);
    state.ResumeTiming();
    auto s = l.gen->status(ctx);
    if (!s || s->files != 150001) return state.SkipWithError("wrong status");
  }
}
BENCHMARK(BM_TrickplayStatusAt150000FilesAfterAChange)->Unit(benchmark::kMillisecond);

void BM_TrickplayManifestAndIFrameOffer(benchmark::State& state) {
  auto& l = library();
  const vc::Context ctx;
  for (auto _ : state) {
    auto m = vc::trickplay::file_manifest(ctx, *l.gen, l.file, 5, "2026-01-01T00:00:00.000Z");
    if (!m) return state.SkipWithError("no manifest");
    auto [row, done] = l.gen->done(ctx, l.file, 5, "2026-01-01T00:00:00.000Z");
    benchmark::DoNotOptimize(l.gen->iframe_stream(5700000, row));
  }
}
BENCHMARK(BM_TrickplayManifestAndIFrameOffer)->Unit(benchmark::kMicrosecond);

void BM_TrickplaySheetThroughTheRoute(benchmark::State& state) {
  auto& l = library();
  auto h = l.frame.router->handler();
  const std::string target = fmt::format("/api/files/{}/trickplay/{}/3.jpg", l.file, l.version);
  for (auto _ : state) {
    vc::api::testing::TestRequest r{.target = target,
                                    .headers = {{"Authorization", "Bearer " + l.token}}};
    auto sent = vc::api::testing::run(h, r);
    if (sent.status != 200)
      return state.SkipWithError(fmt::format("status {}", sent.status).c_str());
  }
}
BENCHMARK(BM_TrickplaySheetThroughTheRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
