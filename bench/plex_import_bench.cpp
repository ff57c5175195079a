// The cost of importing watched marks from Plex at size: a fake Plex with
// 20,000 movies and 30,000 episodes (300 shows of 100) watched by three
// people, all of them in the local catalogue. A preview within 10 s, the
// run's apply within 20 s, resident growth within 200 MB, and a scheduled
// sync that finds nothing new (no scope row) within 5 s. Each phase's time
// and the Plex requests it made are counters of the one iteration.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "db/migrate.h"
#include "db/queries.h"
#include "plex/fake_plex.h"
#include "plexsync/service.h"
#include "smoke.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;
using vc::plexsync::Requester;

// A tenth of the catalogue in the smoke form.
const int kMovies = vc::bench::sized(20000, 2000);
// Each show has 10 * 10 = 100 episodes, so 300 shows make 30,000.
const int kShows = vc::bench::sized(300, 30);
// Seasons and episodes double as month and day in aired, so seasons must stay within 12 and
// episodes within 28 for the dates to exist.
constexpr int kSeasons = 10;
constexpr int kEpisodes = 10;
constexpr int64_t kPeople[] = {1001, 1002, 1005};

// The second number in statm is the count of resident pages, taken here as 4096 bytes each: 25,600
// pages are 100 MB. It gives 0 when the file can't be opened or read, as on a system without
// /proc.
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// The fake and the catalogue both take their dates from here, so an episode's date agrees on both
// sides. Show 31, season 4, episode 7 aired on 1991-04-07.
std::string aired(int show, int season, int episode) {
  return fmt::format("{:04}-{:02}-{:02}", 1990 + show % 30, season, episode);
}

// Every item is watched by exactly one of the three people.
std::string library_json() {
  std::string out =
      R"j({"people":[{"id":1001,"title":"Ada","username":"ada","home":true,"admin":true},)j"
      R"j({"id":1002,"title":"Ben","home":true},)j"
      R"j({"id":1005,"title":"Eve","home":true}],"items":[)j";
  bool first = true;
  // Writes the separating comma before each item but the first, keeping the array valid JSON.
  auto item = [&](std::string text) {
    if (!first) out += ",";
    first = false;
    out += text;
  };
  for (int i = 1; i <= kMovies; ++i)
    item(fmt::format(R"j({{"ratingKey":"{0}","type":"movie","section":"1","title":"Film {0}",)j"
                     R"j("guids":["tmdb://{0}"],"watched":{{"{1}":1600000000}}}})j",
                     i, kPeople[i % 3]));
  // Runs on across shows and seasons, so the episodes are dealt out evenly. It is raised before
  // use: the first episode goes to index 1, person 1002, the next to 1005, then 1001.
  int n = 0;
  for (int s = 1; s <= kShows; ++s) {
    // Shows lie 1000 apart and seasons 20 apart, which leaves room for 10 seasons of 10 episodes:
    // the last episode of show 1 is 101210 and show 2 starts at 102000. Films end at 20000, below
    // the first show.
    const int show_key = 100000 + s * 1000;
    item(fmt::format(R"j({{"ratingKey":"{0}","type":"show","section":"2","title":"Show {1}",)j"
                     R"j("guids":["tmdb://{2}"]}})j",
                     show_key, s, 500000 + s));
    for (int season = 1; season <= kSeasons; ++season)
      for (int e = 1; e <= kEpisodes; ++e)
        item(fmt::format(
            R"j({{"ratingKey":"{0}","type":"episode","section":"2","title":"Episode {1}",)j"
            R"j("parent":"{2}","grandparent":"{3}","season":{4},"episode":{1},)j"
            R"j("aired":"{5}","watched":{{"{6}":1600000500}}}})j",
            show_key + season * 20 + e, e, show_key + season * 20, show_key, season,
            aired(s, season, e), kPeople[++n % 3]));
  }
  return out + "]}";
}

// Everything one measurement needs, from the fake Plex to the sync service. The constructor stops
// at the first failure and leaves the reason in error, so the other members may be used only while
// that is empty. The service comes after the clock, the queries and the watch service it is given,
// and so is destroyed before them.
struct World {
  vc::testing::TempDir dir;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::plex::FakePlex> fake;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::watchstate::Service> watch;
  std::unique_ptr<vc::plexsync::Service> service;
  Requester who{0, std::string(64, 'a')};
  int64_t connection = 0;
  std::string error;

  // The false it returns lets a step record its error and leave in the same statement.
  bool failed(const vc::Error& e, std::string_view step) {
    error = fmt::format("{}: {}", step, e.message());
    return false;
  }

  // The local twin of library_json: the same loops, titles, numbers and TMDB ids. The marks can be
  // applied because the items are found here, so a change to one side needs the same change on the
  // other.
  bool catalogue(const vc::Context& ctx) {
    auto films = q->create_library(ctx, "movie", "Films", "/srv/films");
    auto tv = q->create_library(ctx, "tv", "Shows", "/srv/tv");
    if (!films) return failed(films.error(), "library");
    if (!tv) return failed(tv.error(), "library");
    // Over 50,000 rows go in under a single commit. An error inside undoes the lot, and the
    // library ids are kept for connect after it has succeeded.
    auto st = q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int i = 1; i <= kMovies; ++i) {
        vc::db::UpsertMovieParams p;
        p.library_id = films->id;
        p.tmdb_id = i;
        p.title = fmt::format("Film {}", i);
        TRY(tx.upsert_movie(ctx, p));
      }
      for (int s = 1; s <= kShows; ++s) {
        vc::db::UpsertShowParams sp;
        sp.library_id = tv->id;
        sp.tmdb_id = 500000 + s;
        sp.title = fmt::format("Show {}", s);
        auto show = TRY(tx.upsert_show(ctx, sp));
        for (int season = 1; season <= kSeasons; ++season) {
          vc::db::UpsertSeasonParams np;
          np.show_id = show.id;
          np.number = season;
          np.name = fmt::format("Season {}", season);
          auto se = TRY(tx.upsert_season(ctx, np));
          for (int e = 1; e <= kEpisodes; ++e) {
            vc::db::UpsertEpisodeParams ep;
            ep.season_id = se.id;
            ep.show_id = show.id;
            ep.number = e;
            ep.title = fmt::format("Episode {}", e);
            ep.air_date = aired(s, season, e);
            TRY(tx.upsert_episode(ctx, ep));
          }
        }
      }
      return vc::ok();
    });
    if (!st) return failed(st.error(), "catalogue");
    films_id = films->id;
    tv_id = tv->id;
    return true;
  }
  int64_t films_id = 0, tv_id = 0;

  // Goes through sign-in, approval, status and connection in that order, then links each person to
  // a new local user. Needs the admin's id in who and the library ids from catalogue.
  bool connect(const vc::Context& ctx) {
    auto started = service->start_sign_in(ctx, who);
    if (!started) return failed(started.error(), "sign-in");
    const auto& url = started->auth_url;
    // The approval code lies between "code=" and the next ampersand, or the end of the address
    // when no ampersand follows.
    const auto at = url.find("code=") + 5;
    fake->approve(url.substr(at, url.find('&', at) - at));
    if (auto ready = service->sign_in_status(ctx, who, started->id); !ready)
      return failed(ready.error(), "sign-in status");
    auto conn =
        service->connect(ctx, who, started->id, fake->machine_identifier(), fake->server_url());
    if (!conn) return failed(conn.error(), "connect");
    connection = conn->id;
    std::vector<vc::plexsync::PlexUserLink> users;
    for (int i = 0; i < 3; ++i) {
      auto u = q->create_user(ctx, fmt::format("person{}", i), "x", false);
      if (!u) return failed(u.error(), "user");
      // Pairs the Plex id with the local user by position, so the 3 in the loop has to match the
      // length of kPeople.
      users.push_back({kPeople[i], u->id});
    }
    // Links the fake's section 1 to the film library and section 2 to the shows, under the
    // generation connect returned.
    auto saved = service->save_links(ctx, connection,
                                     {conn->generation, users, {{1, films_id}, {2, tv_id}}});
    if (!saved) return failed(saved.error(), "links");
    return true;
  }

  World() {
    const vc::Context ctx;
    auto f = vc::plex::FakePlex::listen(0, 0, library_json());
    if (!f) {
      failed(f.error(), "fake");
      return;
    }
    fake = std::move(*f);
    auto p = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
    if (!p) {
      failed(p.error(), "open");
      return;
    }
    pool = std::move(*p);
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      failed(st.error(), "migrate");
      return;
    }
    q = std::make_unique<vc::db::Queries>(*pool);
    auto admin = q->create_user(ctx, "admin", "x", true);
    if (!admin) {
      failed(admin.error(), "admin");
      return;
    }
    // Has to be set before connect, which signs in as this person.
    who.user_id = admin->id;
    watch = std::make_unique<vc::watchstate::Service>(*q);
    // The fake's address stands in for all three Plex addresses, so the requests counted later all
    // reach the fake.
    auto s = vc::plexsync::Service::create({.queries = *q,
                                            .watch = watch.get(),
                                            .credentials_dir = dir.path() + "/plex-credentials",
                                            .clients_url = fake->account_url(),
                                            .account_url = fake->account_url(),
                                            .signin_url = fake->account_url(),
                                            .log = vc::log::Logger(nullptr),
                                            .clock = &clock});
    if (!s) {
      failed(s.error(), "service");
      return;
    }
    service = std::move(*s);
    if (!catalogue(ctx)) return;
    connect(ctx);
  }
  // After an early failure there is no service to close. Otherwise it is closed while the objects
  // it was given still exist.
  ~World() {
    if (service) service->close();
  }
};

// Measures real time, whatever the fake clock is set to.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlexImportBench(benchmark::State& state) {
  World w;
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    // Taken after the set-up, so the catalogue and the fake's data count as the starting level and
    // not as growth.
    const double rss_before = resident_mb();
    // The fake keeps a running list of requests. Each phase notes the length first and subtracts
    // it after: 120 before and 170 after make 50 for the phase.
    size_t requests = w.fake->requests().size();
    auto t = std::chrono::steady_clock::now();
    auto started = w.service->start_preview_for(ctx, w.connection, w.who);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    // If the preview can't be fetched this stays as constructed, and the check for "complete"
    // below then ends the benchmark.
    vc::plexsync::PlexPreview preview;
    while (true) {
      auto p = w.service->get_preview(ctx, w.connection, started->id);
      if (!p || p->status != "running") {
        if (p) preview = *p;
        break;
      }
      // The preview runs in the background, so its time can read up to about 5 ms too long.
      std::this_thread::sleep_for(5ms);
    }
    state.counters["preview_s"] = seconds_since(t);
    state.counters["preview_requests"] = static_cast<double>(w.fake->requests().size() - requests);
    if (preview.status != "complete") {
      state.SkipWithError(fmt::format("preview {} {}", preview.status, preview.reason).c_str());
      return;
    }
    // Summed over the three people, this is what the run has to reach: its count of marks is
    // compared with it below.
    int64_t will_mark = 0;
    for (const auto& u : preview.users) will_mark += u.counts.will_mark;
    state.counters["will_mark"] = static_cast<double>(will_mark);

    requests = w.fake->requests().size();
    t = std::chrono::steady_clock::now();
    auto run = w.service->start_run(ctx, w.connection, w.who, {started->id, true});
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    // The run is carried out inside this call, so the time and the requests noted next cover the
    // whole apply.
    if (auto st = w.service->tick(ctx); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.counters["apply_s"] = seconds_since(t);
    state.counters["apply_requests"] = static_cast<double>(w.fake->requests().size() - requests);
    auto done = w.service->get_run(ctx, w.connection, run->id);
    // A run whose marks are all applied is "partial" while the viewing
    // history behind them is still being read in page budgets; the marks
    // are what is measured here.
    if (!done || (done->status != "complete" && done->status != "partial") ||
        done->counts.marked != will_mark) {
      // Names the status and both counts, or the read error, so a failed measurement can be told
      // from a slow one.
      state.SkipWithError(fmt::format("the run did not apply the preview: {}, {} of {} marked",
                                      done ? done->status : done.error().message(),
                                      done ? done->counts.marked : 0, will_mark)
                              .c_str());
      return;
    }
    state.counters["marked"] = static_cast<double>(done->counts.marked);
    // The difference between two moments, not the peak in between. The fake shares the process, so
    // memory it takes on while answering is included.
    state.counters["rss_growth_mb"] = resident_mb() - rss_before;

    // Fifteen minutes on, the sync runs and finds every mark already here.
    w.clock.advance(16min);
    // Counted afresh, as the apply phase has added its own requests since the last reading.
    requests = w.fake->requests().size();
    t = std::chrono::steady_clock::now();
    if (auto st = w.service->tick(ctx); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.counters["scheduled_s"] = seconds_since(t);
    state.counters["scheduled_requests"] =
        static_cast<double>(w.fake->requests().size() - requests);
    // Asks for a single run and expects the latest. If that is still the run applied above, the
    // tick started no scheduled one and the time just taken measured nothing.
    auto page = w.service->run_page(ctx, w.connection, 1, 0);
    if (!page || page->items.empty() || page->items.front().id == run->id) {
      state.SkipWithError("no scheduled run");
      return;
    }
    // Zero rows means the sync found nothing new. A failed read shows as -1, so it can't pass for
    // that result.
    auto scope = w.q->list_plex_scope(ctx, page->items.front().id);
    state.counters["scheduled_scope_rows"] = scope ? static_cast<double>(scope->size()) : -1;
  }
}
// Iterations are fixed because the marks stay in the database: a second pass would preview a
// catalogue that is already marked.
BENCHMARK(BM_PlexImportBench)->Unit(benchmark::kSecond)->Iterations(vc::bench::iterations(1));

}  // namespace
