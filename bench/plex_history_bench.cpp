// The cost of imported Plex history at size: a fake Plex whose history
// holds 200,000 plays over three people and two sections, all of them of
// items in the local catalogue. The first import reads it whole over
// several runs of 250 pages (goal: 60 s of server time), the listing of a
// person with 100,000 viewings answers within 5 ms (median), and the
// hourly clean-up of 100,000 old viewings takes within 2 s, in bounded
// statements. The fake runs in this process: the import's time includes
// its replies.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/migrate.h"
#include "db/plex_history_reads.h"
#include "db/queries.h"
#include "plex/fake_plex.h"
#include "plexsync/errors.h"
#include "plexsync/service.h"
#include "smoke.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;
using vc::plexsync::Requester;

// 1000 films and 10 * 10 * 10 = 1000 episodes, which the plays go round again and again.
constexpr int kMovies = 1000;
constexpr int kShows = 10;
constexpr int kSeasons = 10;
constexpr int kEpisodes = 10;
// A tenth of the history, and of each stored person's viewings, in the
// smoke form.
const int kPlays = vc::bench::sized(200000, 20000);
const int kStoredViewings = vc::bench::sized(100000, 10000);
// The same ids stand in the fake's people below. Links and plays pick them by position, so the
// order counts too.
constexpr int64_t kPeople[] = {1001, 1002, 1005};

// Gives each episode a number of its own: show 3, season 2, episode 5 is 100000 + 3000 + 40 + 5 =
// 103045. A season spans 20 and a show 1000, so 10 episodes and 10 seasons never run into the next
// block. Films use 1 to 1000, far below. Raising the counts above needs these strides checked.
std::string episode_key(int show, int season, int episode) {
  return std::to_string(100000 + show * 1000 + season * 20 + episode);
}

std::string library_json() {
  std::string out =
      R"j({"people":[{"id":1001,"title":"Ada","username":"ada","home":true,"admin":true},)j"
      R"j({"id":1002,"title":"Ben","home":true},)j"
      R"j({"id":1005,"title":"Eve","home":true}],"items":[)j";
  bool first = true;
  // Puts a comma before each item but the first, as JSON allows none after the last.
  auto item = [&](std::string text) {
    if (!first) out += ",";
    first = false;
    out += text;
  };
  for (int i = 1; i <= kMovies; ++i)
    item(fmt::format(R"j({{"ratingKey":"{0}","type":"movie","section":"1","title":"Film {0}",)j"
                     R"j("guids":["tmdb://{0}"]}})j",
                     i));
  for (int s = 1; s <= kShows; ++s) {
    // A show's key is its episode number with season and episode 0, and a season's key the one
    // with episode 0. The parent keys below rely on this matching episode_key.
    const int show_key = 100000 + s * 1000;
    item(fmt::format(R"j({{"ratingKey":"{0}","type":"show","section":"2","title":"Show {1}",)j"
                     R"j("guids":["tmdb://{2}"]}})j",
                     show_key, s, 500000 + s));
    for (int season = 1; season <= kSeasons; ++season)
      for (int e = 1; e <= kEpisodes; ++e)
        item(fmt::format(
            R"j({{"ratingKey":"{0}","type":"episode","section":"2","title":"Episode {1}",)j"
            R"j("parent":"{2}","grandparent":"{3}","season":{4},"episode":{1}}})j",
            episode_key(s, season, e), e, show_key + season * 20, show_key, season));
  }
  return out + "]}";
}

// The fake Plex, the database and the services around them, set up for one measurement. An empty
// error means the set-up went through; otherwise it names the step that failed, and members after
// that step may be null. The clock, the queries and the watch service are declared before the sync
// service, which is given them, so they outlive it.
struct World {
  vc::testing::TempDir dir;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::plex::FakePlex> fake;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::watchstate::Service> watch;
  std::unique_ptr<vc::plexsync::Service> service;
  // The user id is 0 until the constructor has created the admin and fills it in, before the first
  // sign-in.
  Requester who{0, std::string(64, 'a')};
  int64_t connection = 0;
  int64_t films_id = 0, tv_id = 0;
  std::vector<int64_t> users;
  std::string error;

  // Returns false so that a bool step can record its error and give up in one statement.
  bool failed(const vc::Error& e, std::string_view step) {
    error = fmt::format("{}: {}", step, e.message());
    return false;
  }

  // Stores the same titles the fake serves. Films and shows share their TMDB ids with the fake's
  // guids, film 7 being tmdb 7 and show 3 tmdb 500003. Episodes have no id on either side and
  // agree by show, season and number. Change this together with library_json, or the two no longer
  // match.
  bool catalogue(const vc::Context& ctx) {
    auto films = q->create_library(ctx, "movie", "Films", "/srv/films");
    auto tv = q->create_library(ctx, "tv", "Shows", "/srv/tv");
    if (!films) return failed(films.error(), "library");
    if (!tv) return failed(tv.error(), "library");
    // One transaction for the whole catalogue spares a commit per row. A failed insert leaves the
    // lambda through TRY with its error.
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
            TRY(tx.upsert_episode(ctx, ep));
          }
        }
      }
      return vc::ok();
    });
    if (!st) return failed(st.error(), "catalogue");
    // Kept for connect, which maps the fake's sections to these libraries, so catalogue has to run
    // before it.
    films_id = films->id;
    tv_id = tv->id;
    return true;
  }

  // Walks the sign-in as a person would: start it, approve it at the fake, ask for its status,
  // then connect to the server. Each step uses what the one before returned.
  bool connect(const vc::Context& ctx) {
    auto started = service->start_sign_in(ctx, who);
    if (!started) return failed(started.error(), "sign-in");
    const auto& url = started->auth_url;
    // Skips the five characters of "code=" and reads up to the next ampersand. If there is none,
    // the length comes out huge and substr stops at the end of the string.
    const auto at = url.find("code=") + 5;
    fake->approve(url.substr(at, url.find('&', at) - at));
    if (auto ready = service->sign_in_status(ctx, who, started->id); !ready)
      return failed(ready.error(), "sign-in status");
    auto conn =
        service->connect(ctx, who, started->id, fake->machine_identifier(), fake->server_url());
    if (!conn) return failed(conn.error(), "connect");
    connection = conn->id;
    std::vector<vc::plexsync::PlexUserLink> links;
    for (int i = 0; i < 3; ++i) {
      auto u = q->create_user(ctx, fmt::format("person{}", i), "x", false);
      if (!u) return failed(u.error(), "user");
      users.push_back(u->id);
      links.push_back({kPeople[i], u->id});
    }
    // Passes back the generation that connect returned. Section 1 holds the fake's films and
    // section 2 its shows, as in library_json.
    auto saved = service->save_links(ctx, connection,
                                     {conn->generation, links, {{1, films_id}, {2, tv_id}}});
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
    // Plays in time order, so each lands at the history's end.
    for (int i = 0; i < kPlays; ++i) {
      // Three plays in a row share n, one for each person, while even and odd i alternate film and
      // episode. For i = 7, n is 2 and the play is an episode: show 3, season 1, episode 1, key
      // 103021, by person 1002.
      const int n = i / 3;
      const std::string key = i % 2 == 0 ? std::to_string(1 + n % kMovies)
                                         : episode_key(1 + n % kShows, 1 + (n / kShows) % kSeasons,
                                                       1 + (n / (kShows * kSeasons)) % kEpisodes);
      // The plays are a minute apart, so no two share a time: i = 7 lands at 1500000420.
      fake->add_viewing(key, kPeople[i % 3], 1500000000 + int64_t{i} * 60);
    }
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
    who.user_id = admin->id;
    watch = std::make_unique<vc::watchstate::Service>(*q);
    // All three addresses point at the fake, so the sign-in and the import stay within this
    // process. The service takes its time from the fake clock, which moves when the benchmark
    // advances it.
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
    // The result can be dropped, as a failure has already put its message in error.
    connect(ctx);
  }
  // The constructor may have given up before the service existed. Closing comes before the members
  // are destroyed, while the database and the fake are still there.
  ~World() {
    if (service) service->close();
  }

  // One run from a fresh preview; its history outcome.
  vc::Result<std::string> import(const vc::Context& ctx) {
    // A run needs a finished preview, so this waits for one first. The short sleep adds at most
    // about 2 ms to the time measured for each run.
    auto started = TRY(service->start_preview_for(ctx, connection, who));
    while (true) {
      auto p = TRY(service->get_preview(ctx, connection, started.id));
      if (p.status != "running") break;
      std::this_thread::sleep_for(2ms);
    }
    auto run = TRY(service->start_run(ctx, connection, who, {started.id}));
    // start_run sets the run up and this tick carries it out in the calling thread, so the outcome
    // can be read straight after.
    TRY(service->tick(ctx));
    auto done = TRY(service->get_run(ctx, connection, run.id));
    return done.history;
  }

  // Viewings of the person stored straight away, in one transaction.
  vc::Status store(const vc::Context& ctx, int64_t user, int count, vc::Time newest,
                   std::string_view prefix) {
    return q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int i = 0; i < count; ++i) {
        // Counts back from the newest time in seconds: with 100,000 viewings the first is 100,000
        // s before it and the last 1 s before it. The times rise with i and none repeats.
        const std::string at = vc::plexsync::stamp(newest.add(-std::chrono::seconds(count - i)));
        // The machine, epoch and fingerprint are the same in each row, so the source key is what
        // sets them apart. Calls need different prefixes to keep their keys from colliding.
        TRY(vc::db::insert_plex_history(tx, ctx,
                                        {.machine_identifier = "m",
                                         .source_epoch = "e",
                                         .user_id = user,
                                         .plex_user_id = 1,
                                         .source_key = fmt::format("{}{}", prefix, i),
                                         .fingerprint = "f",
                                         .item_type = "movie",
                                         .title = "Film",
                                         .viewed_at = at,
                                         .imported_at = at}));
      }
      return vc::ok();
    });
  }
};

// Real elapsed time. The fake clock moves by minutes and hours without adding anything here.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlexHistoryBench(benchmark::State& state) {
  // Built before the loop, so filling the fake and the catalogue stays out of the counters.
  World w;
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    // The first import, run after run until one reads everything.
    auto t = std::chrono::steady_clock::now();
    int runs = 0;
    std::string history = "partial";
    // Each run takes up where the last one left off and reports "partial" until the history is
    // read. The limit of 20 ends the loop if that never happens, and the check below then reports
    // the state reached.
    while (history == "partial" && runs < 20) {
      auto h = w.import(ctx);
      if (!h) {
        state.SkipWithError(h.error().message().c_str());
        return;
      }
      history = *h;
      ++runs;
      w.clock.advance(1min);
    }
    state.counters["import_s"] = seconds_since(t);
    state.counters["import_runs"] = runs;
    auto stored = w.q->query_one<int64_t>(ctx, "SELECT count(*) FROM plex_history_events");
    // A count that can't be read shows as -1, which can't be mistaken for an empty table.
    state.counters["imported"] = stored ? static_cast<double>(*stored) : -1;
    if (history != "complete") {
      state.SkipWithError(fmt::format("history {} after {} runs", history, runs).c_str());
      return;
    }

    // The listing of a person with 100,000 viewings.
    auto reader = w.q->create_user(ctx, "reader", "x", false);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    if (auto st = w.store(ctx, reader->id, kStoredViewings, w.clock.now(), "r"); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    std::vector<double> ms;
    // Starts at 0 for the first page, then follows the cursor each page returns. 200 pages of 50
    // are 10,000 viewings, just what the smoke form stores, so every page can be full. Asking for
    // more pages or larger ones would make that form fail.
    int64_t before = 0;
    for (int i = 0; i < 200; ++i) {
      const auto s = std::chrono::steady_clock::now();
      auto page = w.service->history(ctx, reader->id, 50, before);
      ms.push_back(seconds_since(s) * 1000);
      if (!page || page->items.size() != 50) {
        state.SkipWithError("a listing page came short");
        return;
      }
      before = page->next.value_or(0);
    }
    std::sort(ms.begin(), ms.end());
    // Of 200 sorted times this takes index 100, the upper of the two in the middle.
    state.counters["list_median_ms"] = ms[ms.size() / 2];

    // The hourly clean-up of 100,000 viewings past a 30-day retention.
    for (int64_t u : w.users)
      if (auto st = w.service->clear_history(ctx, u); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    // The linked people's imported plays were cleared just above, so these rows are what the
    // clean-up has to remove. The newest is 40 days old, well past the 30 days set below.
    if (auto st = w.store(ctx, w.users[0], kStoredViewings, w.clock.now().add(-24h * 40), "old");
        !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    if (auto st = w.q->set_setting(ctx, "activity.retention_days", "30"); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    w.clock.advance(2h);
    t = std::chrono::steady_clock::now();
    if (auto st = w.service->cleanup(ctx); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.counters["cleanup_s"] = seconds_since(t);
    // The reader's viewings go back 100,000 s, about 28 hours, and so lie within the retention.
    // The count left shows whether the clean-up kept to the old ones.
    auto left = w.q->query_one<int64_t>(ctx, "SELECT count(*) FROM plex_history_events");
    state.counters["left_after_cleanup"] = left ? static_cast<double>(*left) : -1;
  }
}
// The iteration count is fixed because the work can't be repeated: after one pass the history is
// no longer new to the database.
BENCHMARK(BM_PlexHistoryBench)->Unit(benchmark::kSecond)->Iterations(vc::bench::iterations(1));

}  // namespace
