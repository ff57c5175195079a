// Viewer limits: the viewer link resolving a cached viewer per request (15
// threads at once: the cache lock must not serialise requests), rebuilds at
// catalogue size (50,000 movies, 100,000 episodes, 150,000 files), and the
// in-memory checks: Filter of a 100-card page and files_seen over 2,000
// present files, neither of which reads the database; and the dry run of
// limits at catalogue size.
#include <benchmark/benchmark.h>

#include "access/service.h"
#include "api/accounts/limits_effects.h"
#include "api/frame/limits_checks.h"
#include "api/frame/links_off.h"
#include "api/frame/viewer_link.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Db {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::string error;

  Db() {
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
  }
};

class NullWriter final : public vc::http::ResponseWriter {
 public:
  vc::http::Headers& headers() override { return headers_; }
  void write_header(int status) override { status_ = status; }
  vc::Status write(std::string_view) override { return vc::ok(); }
  vc::Status flush() override { return vc::ok(); }
  void abort() override {}
  void set_write_deadline(vc::Duration) override {}
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return 0; }

 private:
  vc::http::Headers headers_;
  int status_ = 0;
};

// A limited person over a small library, the link built once.
struct LinkFixture {
  Db db;
  std::unique_ptr<vc::access::Service> limits;
  vc::http::Handler handler;
  vc::auth::User kid;

  LinkFixture() {
    const vc::Context ctx;
    if (!db.error.empty()) return;
    auto u = vc::bench::must(db.q->create_user(ctx, "kid", "x", false), "create a person");
    kid = {.id = u.id, .name = "kid"};
    limits = std::make_unique<vc::access::Service>(*db.q, vc::log::Logger(nullptr));
    vc::access::Limits l;
    l.rating_band = "teens";
    if (auto st = limits->save(ctx, kid.id, 0, l, 0); !st) db.error = st.error().message();
    handler = vc::api::viewer_link(*db.q, *limits, vc::log::Logger(nullptr))(
        [](vc::http::Request& req, vc::http::ResponseWriter&) {
          benchmark::DoNotOptimize(vc::api::viewer_arg(req.context()));
        });
  }
};

void BM_ViewerLinkCached(benchmark::State& state) {
  static LinkFixture f;
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  vc::http::Request req = vc::api::testing::make_request({.target = "/api/movies"});
  const vc::Context signed_in = vc::auth::with_sign_in(req.context(), f.kid, "token");
  NullWriter w;
  for (auto _ : state) {
    req.set_context(signed_in);
    f.handler(req, w);
  }
}
BENCHMARK(BM_ViewerLinkCached)->Threads(1)->Threads(15)->UseRealTime();

// The catalogue, with one person limited to the teens band.
struct CatalogueFixture {
  Db db;
  vc::db::Catalogue c;
  std::unique_ptr<vc::access::Service> limits;
  int64_t person = 0;

  CatalogueFixture() {
    const vc::Context ctx;
    if (!db.error.empty()) return;
    auto built = vc::db::build_catalogue(ctx, *db.q, vc::bench::catalogue_size());
    if (!built) {
      db.error = built.error().message();
      return;
    }
    c = std::move(*built);
    person = vc::bench::must(db.q->create_user(ctx, "teen", "x", false), "create a person").id;
    limits = std::make_unique<vc::access::Service>(*db.q, vc::log::Logger(nullptr));
    vc::access::Limits l;
    l.rating_band = "teens";
    l.max_quality = "1080p";
    if (auto st = limits->save(ctx, person, 0, l, 0); !st) db.error = st.error().message();
  }
};

CatalogueFixture& catalogue() {
  static CatalogueFixture f;
  return f;
}

// A rebuild that changes nothing writes no row.
void BM_RebuildUnchanged(benchmark::State& state) {
  auto& f = catalogue();
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    if (auto st = f.limits->rebuild_all(ctx); !st) state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_RebuildUnchanged)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(5));

// A person's first rebuild: every visible movie, show and episode inserted.
void BM_RebuildFirst(benchmark::State& state) {
  auto& f = catalogue();
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.db.q->delete_user_visible_titles(ctx, f.person)) state.SkipWithError("reset failed");
    f.limits->forget(f.person);
    state.ResumeTiming();
    if (auto v = f.limits->viewer_for(ctx, f.person, false); !v)
      state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_RebuildFirst)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

struct Card {
  std::string kind;
  int64_t id;
};

// A limited viewer over a library of 100 movies, every other one visible,
// with 2,000 present files of which half are playable.
vc::access::Viewer page_viewer() {
  vc::access::Library lib;
  lib.folders = {{1, 1, "/movies"}};
  for (int64_t i = 1; i <= 2000; ++i) {
    const int64_t movie = (i - 1) % 100 + 1;
    lib.files.push_back({.id = i, .path = "/movies/f.mkv", .height = 1080, .movie_id = movie});
  }
  for (int64_t m = 1; m <= 100; ++m)
    lib.movies[m] = {"movie", m, m, "Movie", 2000, "", m % 2 ? "G" : "R"};
  vc::access::Limits l;
  l.rating_band = "teens";
  l.movie_ratings = vc::bench::must(vc::access::band_lists("teens"), "the band").movies;
  return vc::access::preview(9, l, lib);
}

void BM_FilterCardPage(benchmark::State& state) {
  const vc::access::Viewer v = page_viewer();
  std::vector<Card> page;
  for (int64_t i = 1; i <= 100; ++i) page.push_back({i % 10 ? "movie" : "show", i});
  for (auto _ : state) {
    auto kept = vc::access::filter(
        v, page, [](const Card& c) { return std::pair<std::string_view, int64_t>(c.kind, c.id); });
    benchmark::DoNotOptimize(kept.data());
  }
}
BENCHMARK(BM_FilterCardPage)->Unit(benchmark::kMicrosecond);

void BM_FilesSeenPresent(benchmark::State& state) {
  static Db db;  // never read: every file is present
  const vc::access::Viewer v = page_viewer();
  std::vector<vc::api::FileKey> keys;
  for (int64_t i = 1; i <= 2000; ++i) keys.push_back({i, "present"});
  const vc::Context ctx;
  for (auto _ : state) {
    auto seen = vc::api::files_seen(ctx, v, keys, *db.q);
    benchmark::DoNotOptimize(seen->data());
  }
}
BENCHMARK(BM_FilesSeenPresent)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The two halves of a rebuild apart: reading the snapshot, and deciding.
void BM_LoadLibrary(benchmark::State& state) {
  auto& f = catalogue();
  const vc::Context ctx;
  for (auto _ : state) {
    auto lib = vc::access::load_library(ctx, *f.db.q);
    benchmark::DoNotOptimize(lib->files.size());
  }
}
BENCHMARK(BM_LoadLibrary)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

void BM_Decide(benchmark::State& state) {
  auto& f = catalogue();
  const vc::Context ctx;
  auto lib = vc::access::load_library(ctx, *f.db.q);
  vc::access::Limits l;
  l.rating_band = "teens";
  l.movie_ratings = vc::bench::must(vc::access::band_lists("teens"), "the band").movies;
  l.show_ratings = vc::bench::must(vc::access::band_lists("teens"), "the band").shows;
  for (auto _ : state) {
    vc::access::Library copy = *lib;
    auto d = vc::access::decide(copy, l);
    benchmark::DoNotOptimize(d.movies.size());
  }
}
BENCHMARK(BM_Decide)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

// The dry run an admin asks for before saving: the library read once and
// decided for every band and quality, the titles at the line and, for a
// real person, what saving would stop.
void BM_CheckUserLimits(benchmark::State& state) {
  auto& f = catalogue();
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  const vc::Context ctx;
  vc::access::Limits l;
  l.rating_band = "olderKids";
  l.movie_ratings = vc::bench::must(vc::access::band_lists("olderKids"), "the band").movies;
  l.show_ratings = vc::bench::must(vc::access::band_lists("olderKids"), "the band").shows;
  l.max_quality = "720p";
  vc::api::RunningPlaysOff no_plays;
  vc::api::LiveSessionsOff no_live_tv;
  const vc::api::LimitsDeps d{
      .queries = *f.db.q, .access = *f.limits, .plays = no_plays, .live_sessions = no_live_tv};
  for (auto _ : state) {
    auto check = vc::api::check_limits(ctx, d, f.person, l);
    if (!check) state.SkipWithError(check.error().message().c_str());
    benchmark::DoNotOptimize(check->visible.movies);
  }
}
BENCHMARK(BM_CheckUserLimits)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

}  // namespace
