// Questions while watching through the whole frame, about a 2-hour
// ffmpeg-made file with an embedded subtitle track, the model answering at
// once on a key that reads pictures. Targets: a question at a second not
// asked before (the frame grab and the subtitle window included) at most
// 400 ms median; a second question at the same second (its frame cached)
// at most 60 ms. The frame grab and the subtitle window are also timed on
// their own.
#include <benchmark/benchmark.h>

#include <chrono>

#include "access/service.h"
#include "aiviewing/scene/scene.h"
#include "aiviewing/state.h"
#include "aiviewing/tracks.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "bench_server.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "ffexec/ffexec.h"
#include "playback/subtitles/converter.h"
#include "probe/probe.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Reports each level as off and drops whatever record still reaches it, so log output adds nothing
// to the timings.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Answers every question at once with two people on the frame.
class AtOnce final : public vc::ai::Gateway {
 public:
  // Gives the same key for any person and feature, so no stored key or setting has to exist before
  // a question can be asked.
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    return key();
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request&) override {
    // The raw string pieces join into one JSON object. The list order differs from the numbering:
    // Ripley comes first with number 2 and a box starting at x 0.6, Dallas second with number 1 at
    // x 0.1.
    return vc::ai::Reply{
        .form = R"({"context":"c","people":[)"
                R"({"appearance":"a","box":{"x":0.6,"y":0.1,"width":0.3,"height":0.8},)"
                R"("clues":"c","name":"Ripley","number":2,"story":"s"},)"
                R"({"appearance":"b","box":{"x":0.1,"y":0.1,"width":0.3,"height":0.8},)"
                R"("clues":"c","name":"Dallas","number":1,"story":"s"}],)"
                R"("text":"They argue.","unsure":false})",
        .stop = "end",
        .key = key()};
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }

 private:
  // Shared by ready and ask, so the key named in a reply is the one that was offered before the
  // question.
  static vc::ai::Key key() {
    return {.whose = "server", .provider = "openai", .pictures = true, .forms = true};
  }
};

// 7,200,000 ms. It has to agree with the "7200" seconds given to ffmpeg, and fresh_second must
// stay below it.
constexpr int64_t kHours2 = 2 * 3600 * 1000;

// Member order matters, because destruction runs backwards. The frame goes before limits, which it
// was given as a bare pointer, and before the server behind q; dir comes first so the video, the
// subtitle file and the cache directory outlast everything that may read them.
struct SceneBench {
  vc::testing::TempDir dir;
  vc::CancelSource root{vc::Context::background()};
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::shared_ptr<vc::playback::Subtitles> converter;
  std::shared_ptr<vc::aiviewing::ViewingState> viewing;
  vc::aiviewing::SceneDeps deps;
  vc::api::Frame frame;
  std::string token;
  int64_t file = 0;
  // Empty when build succeeded. Each benchmark checks it first, since after a failure the members
  // that build had not reached are still null or zero.
  std::string error;

  // A constructor cannot return a Status, so the first failure is kept as text for the benchmarks
  // to report. The quiet logger is set before build so that the setup is silent too.
  SceneBench() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }
  // Runs before any member is destroyed, so the converter is closed while its cache directory
  // still exists. It is null if build failed early. Cancelling root ends the context that the
  // viewing state was given.
  ~SceneBench() {
    if (converter) converter->close();
    root.cancel();
  }

  // TRY returns at the first failure, so the order is also the order of need: the video, the rows
  // that describe it, the services over those rows, the frame, and last the account that signs in.
  vc::Status build(const vc::Context& ctx) {
    // Two hours at one frame a second, a keyframe every 10 s, and a line
    // every 5 s in the embedded track.
    std::string srt;
    for (int64_t i = 0; i < kHours2 / 5000; ++i) {
      const int64_t s = i * 5;
      srt += fmt::format("{}\n{:02}:{:02}:{:02},000 --> {:02}:{:02}:{:02},900\n{} line {}\n\n",
                         i + 1, s / 3600, s / 60 % 60, s % 60, s / 3600, s / 60 % 60, s % 60,
                         i % 7 == 0 ? "Ripley, the" : "The", i);
    }
    TRY(vc::io::write_file_atomic(dir.file("lines.srt"), srt));
    const std::string video = dir.file("Long Film (1979).mkv");
    // The test picture has no end of its own, so -t is what stops the encode. The two -map options
    // take the picture from the first input and the subtitles from the second, which makes them
    // streams 0 and 1.
    auto make = vc::ffexec::command(
        ctx, "ffmpeg",
        vc::ffexec::ffmpeg_args({"-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 vc::bench::sized<std::string>("testsrc2=size=1280x720:rate=1",
                                                               "testsrc2=size=320x180:rate=1"),
                                 "-i",
                                 dir.file("lines.srt"),
                                 "-t",
                                 "7200",
                                 "-map",
                                 "0:v",
                                 "-map",
                                 "1",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 "10",
                                 "-c:s",
                                 "srt",
                                 "-metadata:s:s:0",
                                 "language=eng",
                                 video}));
    TRY(make->run());

    pool = &bench.server.pool();
    q = &bench.server.queries();
    const auto lib = TRY(q->create_library(ctx, "movie", dir.path(), dir.path()));
    vc::db::UpsertMovieParams mp;
    mp.library_id = lib.id;
    mp.tmdb_id = 348;
    mp.title = "Long Film";
    const auto movie = TRY(q->upsert_movie(ctx, mp));
    // The cast uses the character names that AtOnce answers with, and Ripley is also the name in
    // the subtitle lines.
    TRY(q->insert_movie_cast(ctx, movie.id, 0, 10205, "Sigourney Weaver", "Ripley", std::nullopt));
    TRY(q->insert_movie_cast(ctx, movie.id, 1, 4139, "Tom Skerritt", "Dallas", std::nullopt));
    vc::db::UpsertMediaFileParams fp;
    fp.library_id = lib.id;
    fp.path = video;
    fp.size = 1;
    fp.mtime = "2026-01-01T00:00:00.000Z";
    fp.last_seen_at = fp.mtime;
    fp.added_at = fp.mtime;
    fp.height = 720;
    const auto f = TRY(q->upsert_media_file(ctx, fp));
    file = f.id;
    // Written by hand instead of probing the file, so it must match the ffmpeg arguments above:
    // subtitle stream 1, "subrip" as the codec that the srt encoder writes, and language eng.
    vc::probe::MediaInfo info;
    info.duration_ms = kHours2;
    info.subtitles = {{.index = 1, .codec = "subrip", .language = "eng"}};
    TRY(q->exec(ctx, "UPDATE media_files SET movie_id = ?, duration_ms = ?, probe = ? WHERE id = ?",
                movie.id, kHours2, TRY(vc::probe::encode(info)), file));

    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    converter = std::make_shared<vc::playback::Subtitles>(
        vc::playback::SubtitlesOptions{.ffmpeg = "ffmpeg", .dir = dir.file("cache")});
    // Takes root's context and not ctx, so that the cancel in the destructor reaches it.
    viewing = std::make_shared<vc::aiviewing::ViewingState>(root.context(), "ffmpeg");
    // Kept as a member because two benchmarks call the scene functions directly. The frame below
    // gets the same gateway, viewing state and tracks, so both routes work on shared state.
    deps = {.gateway = std::make_shared<AtOnce>(),
            .viewing = viewing,
            .queries = *q,
            .scene_tracks = vc::aiviewing::scene_tracks_of(converter, nullptr)};
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.ai_gateway = deps.gateway;
    d.ai_viewing = viewing;
    d.scene_tracks = deps.scene_tracks;
    frame = vc::api::New(std::move(d));
    const auto user = TRY(auth->create_user(ctx, "Viewer", "correct horse battery", false));
    token = TRY(auth->create_session(ctx, user.id, vc::auth::Client{.kind = "device"})).token;
    return vc::ok();
  }

  // Runs the request through the router's handler in this process. Doubled braces are fmt's escape
  // for one: 3613321 gives {"positionMs":3613321,"question":"who"}.
  vc::api::testing::Sent ask(int64_t position_ms) {
    const vc::api::testing::TestRequest req{
        .method = "POST",
        .target = fmt::format("/api/files/{}/questions", file),
        .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        .body = fmt::format(R"({{"positionMs":{},"question":"who"}})", position_ms)};
    return vc::api::testing::run(frame.router->handler(), req);
  }
};

// Built on the first call, which each benchmark makes before its timed loop. Later benchmarks
// reuse the same object, along with whatever it has cached by then.
SceneBench& scene_bench() {
  static SceneBench shared;
  return shared;
}

// The next second never asked before, spread over the second hour.
int64_t fresh_second() {
  // One counter for all the benchmarks, so each goes on from where the last stopped: 3613, 3626,
  // 3639, 3652. With a keyframe every 10 s, a step of 13 lands 3, 6, 9 and then 2 s past one,
  // which varies how far a grab has to decode.
  static int64_t next = 3600;
  next += 13;
  if (next >= 7190) next = 3601 + next % 13;
  return next * 1000;
}

void BM_SceneQuestionNewSecond(benchmark::State& state) {
  auto& b = scene_bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    const auto sent = b.ask(fresh_second() + 321);
    // Status 200 alone is not enough: an answer without a frame would have skipped the work being
    // timed.
    if (sent.status != 200 || sent.body.find("\"frame\"") == std::string::npos)
      return state.SkipWithError(
          ("status " + std::to_string(sent.status) + ": " + sent.body).c_str());
    benchmark::DoNotOptimize(sent);
  }
}
// A set count instead of a timed run, because each pass uses up another second of the film.
BENCHMARK(BM_SceneQuestionNewSecond)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(40));

void BM_SceneQuestionCachedFrame(benchmark::State& state) {
  auto& b = scene_bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const int64_t at = fresh_second();
  // Untimed first question, which leaves the frame for this second in the cache; the loop then
  // repeats exactly the same position.
  benchmark::DoNotOptimize(b.ask(at));
  for (auto _ : state) {
    const auto sent = b.ask(at);
    if (sent.status != 200) return state.SkipWithError(sent.body.c_str());
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_SceneQuestionCachedFrame)->Unit(benchmark::kMillisecond);

void BM_SceneFrameGrab(benchmark::State& state) {
  auto& b = scene_bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const vc::Context ctx;
  // The row is read once outside the loop, so the timing covers the grab and not this lookup.
  const auto row = b.q->get_media_file(ctx, b.file);
  if (!row) return state.SkipWithError(row.error().message().c_str());
  for (auto _ : state) {
    auto jpeg = vc::aiviewing::scene_frame(ctx, b.deps, fresh_second(), *row);
    if (!jpeg) return state.SkipWithError(jpeg.error().message().c_str());
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_SceneFrameGrab)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(40));

void BM_SceneSubtitleWindow(benchmark::State& state) {
  auto& b = scene_bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const vc::Context ctx;
  const vc::aiviewing::AskAboutSceneBody body{.question = "who"};
  for (auto _ : state) {
    // Inside the loop because the position changes with each pass, so the figure includes finding
    // the scene as well as reading its subtitle window.
    auto scene =
        vc::aiviewing::scene_for(ctx, *b.q, vc::access::Viewer{}, b.file, 0, fresh_second());
    if (!scene) return state.SkipWithError(scene.error().message().c_str());
    benchmark::DoNotOptimize(
        vc::aiviewing::scene_subtitles_for(ctx, b.deps, *scene, 4 * 60 * 1000, body, 0));
  }
}
BENCHMARK(BM_SceneSubtitleWindow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(40));

}  // namespace
