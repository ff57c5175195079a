// The programme guide at a large household's size: a feed of 100 channels
// over 15 days (about 72,000 programmes) read by the XMLTV parser, written
// by one save, and fetched end to end from the fake listings service; then
// a kept listing picture served again, and 32 first requests of one picture
// at once. The ingest (read and saved at once) also at a week of 500
// channels as a real feed lists them (about 100,000 programmes with
// descriptions, credits and episode numbers): its resident set grows ≤ 64 MB, the
// same at both sizes; bench/guide_ingest.sh puts its time beside Python's
// iterparse of the same document (goal ≤ 1.5×).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "enrich/enricher.h"
#include "guide/art.h"
#include "guide/fake_listings.h"
#include "guide/service.h"
#include "guide/store.h"
#include "livetv/service.h"
#include "must.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"
#include "xmltv/xmltv.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChannels = 100;
constexpr int kDays = 15;

struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// The fake feed's channel numbers: 2.1, 5.1, 7.1, then 10.1, 11.1, …
std::string lineup(int channels) {
  std::string out = "[";
  for (int i = 0; i < channels; ++i) {
    const int major = i == 0 ? 2 : i == 1 ? 5 : i == 2 ? 7 : 7 + i;
    out += fmt::format(
        R"({}{{"GuideNumber":"{}.1","GuideName":"Channel {}","URL":"http://192.168.77.2:5004/auto/v{}.1"}})",
        i ? "," : "", major, major, major);
  }
  return out + "]";
}

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
int64_t status_kb(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atoll(line.c_str() + name.size() + 1);
  return 0;
}

// The peak resident set from now on, less what is resident now.
class PeakGrowth {
 public:
  PeakGrowth() {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the peak resident set starts again from now
    }
    before_ = status_kb("VmRSS");
  }
  int64_t kb() const { return status_kb("VmHWM") - before_; }

 private:
  int64_t before_;
};

// Pushes doc into p in 64 KiB pieces, as it arrives from the network.
vc::Result<vc::xmltv::Feed> read_into(vc::xmltv::Parser& p, std::string_view doc) {
  for (size_t at = 0; at < doc.size(); at += 64 * 1024) TRY(p.feed(doc.substr(at, 64 * 1024)));
  return p.finish();
}

vc::Result<vc::xmltv::Feed> parse_all(std::string_view doc) {
  vc::xmltv::Parser p(nullptr, vc::Time{}, vc::Time{});
  return read_into(p, doc);
}

struct GuideFrame {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  vc::tuner::FakeTuner tuner;
  std::unique_ptr<vc::guide::FakeListings> listings;
  std::unique_ptr<vc::livetv::Service> live;
  std::unique_ptr<vc::guide::Service> guide;
  std::string doc;
  std::string error;

  explicit GuideFrame(int channels = kChannels, int days = kDays, bool household = false) {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    if (auto st = build(vc::Context{}, channels, days, household); !st)
      error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx, int channels, int days, bool household) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(tuner.connect_to())});
    live = std::make_unique<vc::livetv::Service>(*q, *store, [transport](std::string_view a) {
      return vc::tuner::Client::New(a, transport);
    });
    tuner.set_lineup_body(lineup(channels));
    TRY(live->add(ctx, "192.168.77.2", "Den"));
    listings = TRY(vc::guide::FakeListings::start(
        {.channels = channels, .days = days, .household = household}));
    doc = listings->feed();
    guide = TRY(vc::guide::Service::create(*q, *store, *live,
                                           {.log = vc::log::Logger(std::make_shared<Discard>()),
                                            .listings_base_url = listings->url(),
                                            .picture_base_url = listings->url(),
                                            .art_dir = dir.file("live-tv-art")}));
    TRY(guide->configure(ctx, true, false, ""));
    return vc::ok();
  }
};

GuideFrame& guide_frame() {
  static GuideFrame shared;
  return shared;
}

// A large household's week: 500 channels over 7 days as a real feed lists
// them (about 100,000 programmes with descriptions, credits and episode
// numbers, 117 MB), for the requests whose cost must follow the window
// asked for, not the listings' size, and for the ingest.
GuideFrame& week_frame() {
  static GuideFrame shared(500, 7, true);
  return shared;
}

// The frame's listings saved, once per frame; the error, if any.
std::string save_listings(GuideFrame& f) {
  if (!f.error.empty()) return f.error;
  auto feed = parse_all(f.doc);
  if (!feed) return feed.error().message();
  auto saved = vc::guide::save_feed(vc::Context{}, *f.q, vc::Time::now(), feed->channels,
                                    feed->programmes, {.picture_base = f.listings->url()});
  return saved ? std::string() : saved.error().message();
}

// The listings saved once, for the viewers' figures.
const std::string& saved_listings(GuideFrame& f) {
  static const std::string error = save_listings(f);
  return error;
}

const std::string& saved_week(GuideFrame& f) {
  static const std::string error = save_listings(f);
  return error;
}

// The whole feed read in 64 KiB pieces, as it arrives from the network; the
// growth of the resident set while it is read beside the counts.
void BM_GuideParse(benchmark::State& state) {
  auto& f = guide_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  int64_t programmes = 0;
  int64_t growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakGrowth peak;
    state.ResumeTiming();
    auto feed = parse_all(f.doc);
    if (!feed) return state.SkipWithError(feed.error().message().c_str());
    state.PauseTiming();
    programmes = static_cast<int64_t>(feed->programmes.size());
    growth_kb = std::max(growth_kb, peak.kb());
    state.ResumeTiming();
  }
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["xml_MB"] = static_cast<double>(f.doc.size()) / (1 << 20);
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024;
}
BENCHMARK(BM_GuideParse)->Unit(benchmark::kMillisecond);

// The frame of a benchmark's argument: 0 the 100 channels over 15 days, 1
// the week of 500 channels.
GuideFrame& frame_of(int64_t arg) {
  return arg == 0 ? guide_frame() : week_frame();
}

// The whole feed collected by the parser before any of it is saved, as a
// save of its Feed needs: memory that grows with the feed.
void BM_GuideParseCollected(benchmark::State& state) {
  auto& f = frame_of(state.range(0));
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  int64_t growth_kb = 0;
  for (auto _ : state) {
    PeakGrowth peak;
    auto feed = parse_all(f.doc);
    if (!feed) return state.SkipWithError(feed.error().message().c_str());
    growth_kb = std::max(growth_kb, peak.kb());
  }
  state.counters["xml_MB"] = static_cast<double>(f.doc.size()) / (1 << 20);
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024;
}
BENCHMARK(BM_GuideParseCollected)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

// The feed read and saved at once over the listings of the last, as a
// refresh does: the growth of the resident set must not follow the feed's
// size (the two arguments' feeds are 62 and 117 MB; goal ≤ 64 MB for the
// week of 500 channels, in ≤ 1.5× Python's iterparse of the same document).
void BM_GuideIngest(benchmark::State& state) {
  auto& f = frame_of(state.range(0));
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  int64_t growth_kb = 0, programmes = 0;
  for (auto _ : state) {
    PeakGrowth peak;
    auto saved =
        vc::guide::ingest_feed(vc::Context{}, *f.q, vc::Time::now(),
                               [&](vc::xmltv::Parser& p) { return read_into(p, f.doc); }, nullptr,
                               vc::Time{}, vc::Time{}, {.picture_base = f.listings->url()});
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
    growth_kb = std::max(growth_kb, peak.kb());
    programmes = saved->programmes;
  }
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["xml_MB"] = static_cast<double>(f.doc.size()) / (1 << 20);
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024;
}
BENCHMARK(BM_GuideIngest)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

// One save of the parsed feed over the listings of the last: its coming
// programmes replaced in one transaction.
void BM_GuideSave(benchmark::State& state) {
  auto& f = guide_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto feed = parse_all(f.doc);
  if (!feed) return state.SkipWithError(feed.error().message().c_str());
  int64_t programmes = 0;
  for (auto _ : state) {
    auto saved = vc::guide::save_feed(vc::Context{}, *f.q, vc::Time::now(), feed->channels,
                                      feed->programmes, {.picture_base = f.listings->url()});
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
    programmes = saved->programmes;
  }
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_GuideSave)->Unit(benchmark::kMillisecond);

// A fetch from its start to the status "ok": the lineup's DeviceAuth, the
// gzipped download, the parse and the save.
void BM_GuideRefresh(benchmark::State& state) {
  auto& f = guide_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    f.guide->fetch(vc::Context{});
    state.PauseTiming();
    auto st = f.guide->status(vc::Context{});
    if (!st || st->state != "ok")
      return state.SkipWithError(st ? st->message.c_str() : st.error().message().c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GuideRefresh)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

// The check a new user would run: a refresh of the week of 500 channels
// from the fake listings service (the gzipped download, the read and the
// save), with the growth of the resident set over the whole of it.
void BM_GuideRefreshWeekOf500(benchmark::State& state) {
  auto& f = week_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // A first refresh, untimed: the listings of the last are in the guide,
  // and the fake service holds its gzipped reply (copied at each request,
  // about 9 MB of the figure that is not the server's).
  f.guide->fetch(vc::Context{});
  int64_t growth_kb = 0;
  for (auto _ : state) {
    PeakGrowth peak;
    f.guide->fetch(vc::Context{});
    state.PauseTiming();
    growth_kb = std::max(growth_kb, peak.kb());
    auto st = f.guide->status(vc::Context{});
    if (!st || st->state != "ok")
      return state.SkipWithError(st ? st->message.c_str() : st.error().message().c_str());
    state.ResumeTiming();
  }
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024;
}
BENCHMARK(BM_GuideRefreshWeekOf500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

std::string register_picture(GuideFrame& f, std::string_view path) {
  const std::string url = f.listings->url() + std::string(path);
  const std::string key = vc::guide::art_key(url);
  (void)f.q->upsert_guide_art(vc::Context{}, key, url, vc::Time::now().unix() + 86400);
  return key;
}

// A picture already on disk asked for again.
void BM_GuidePictureCached(benchmark::State& state) {
  auto& f = guide_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string key = register_picture(f, "/pictures/logo-bench.png");
  if (auto first = f.guide->art().picture(vc::Context{}, key); !first)
    return state.SkipWithError(first.error().message().c_str());
  for (auto _ : state) {
    auto pic = f.guide->art().picture(vc::Context{}, key);
    if (!pic) return state.SkipWithError(pic.error().message().c_str());
    benchmark::DoNotOptimize(pic);
  }
}
BENCHMARK(BM_GuidePictureCached)->Unit(benchmark::kMicrosecond);

// 32 callers asking at once for a picture nobody fetched yet; the counter
// is the fake's GETs of it per round (one is the goal).
void BM_GuidePictureFirst32(benchmark::State& state) {
  auto& f = guide_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  int round = 0;
  double upstream = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fmt::format("/pictures/first-{}.png", round++);
    const std::string key = register_picture(f, path);
    state.ResumeTiming();
    std::vector<std::jthread> callers;
    for (int i = 0; i < 32; ++i)
      callers.emplace_back([&] { (void)f.guide->art().picture(vc::Context{}, key); });
    callers.clear();
    state.PauseTiming();
    int gets = 0;
    for (const auto& r : f.listings->server().requests()) gets += r.path == path;
    upstream = std::max(upstream, static_cast<double>(gets));
    state.ResumeTiming();
  }
  state.counters["upstream_gets"] = upstream;
}
BENCHMARK(BM_GuidePictureFirst32)->Unit(benchmark::kMillisecond);

std::vector<std::string> viewer_channel_ids(GuideFrame& f) {
  std::vector<std::string> ids;
  const auto channels = f.live->channels(vc::Context{}, false);
  if (channels)
    for (const auto& ch : *channels) ids.push_back(ch.id);
  return ids;
}

// The guide window's read: six hours over every channel.
void BM_GuideWindow6h(benchmark::State& state) {
  auto& f = guide_frame();
  if (const auto& e = saved_listings(f); !e.empty()) return state.SkipWithError(e.c_str());
  const std::vector<std::string> ids = viewer_channel_ids(f);
  const vc::Time from = vc::Time::now();
  size_t programmes = 0;
  for (auto _ : state) {
    auto w = f.guide->window(vc::Context{}, ids, from, from.add(std::chrono::hours(6)));
    if (!w) return state.SkipWithError(w.error().message().c_str());
    programmes = 0;
    for (const auto& [id, list] : *w) programmes += list.size();
  }
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_GuideWindow6h)->Unit(benchmark::kMillisecond);

// Now and next on the viewer's 100 channels.
void BM_GuideDecorate(benchmark::State& state) {
  auto& f = guide_frame();
  if (const auto& e = saved_listings(f); !e.empty()) return state.SkipWithError(e.c_str());
  const auto channels =
      vc::bench::must(f.live->channels(vc::Context{}, false), "list the channels");
  for (auto _ : state) {
    auto list = channels;
    if (auto st = f.guide->decorate(vc::Context{}, list); !st)
      return state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GuideDecorate)->Unit(benchmark::kMillisecond);

// What a guide request of six hours over the viewer's first 100 channels
// reads of the listings, at a week of 500 channels: the guide's state (its
// listed-through), the channels' facts and the window.
void BM_GuideRequest6hWeekOf500(benchmark::State& state) {
  auto& f = week_frame();
  if (const auto& e = saved_week(f); !e.empty()) return state.SkipWithError(e.c_str());
  std::vector<std::string> ids = viewer_channel_ids(f);
  ids.resize(std::min<size_t>(ids.size(), 100));
  const vc::Time from = vc::Time::now();
  size_t programmes = 0;
  for (auto _ : state) {
    auto st = f.guide->state(vc::Context{});
    if (!st) return state.SkipWithError(st.error().message().c_str());
    auto facts = f.guide->channels(vc::Context{});
    if (!facts) return state.SkipWithError(facts.error().message().c_str());
    auto w = f.guide->window(vc::Context{}, ids, from, from.add(std::chrono::hours(6)));
    if (!w) return state.SkipWithError(w.error().message().c_str());
    programmes = 0;
    for (const auto& [id, list] : *w) programmes += list.size();
  }
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_GuideRequest6hWeekOf500)->Unit(benchmark::kMillisecond);

// Now and next on 100 channels of the week of 500.
void BM_GuideDecorateWeekOf500(benchmark::State& state) {
  auto& f = week_frame();
  if (const auto& e = saved_week(f); !e.empty()) return state.SkipWithError(e.c_str());
  auto channels = vc::bench::must(f.live->channels(vc::Context{}, false), "list the channels");
  channels.resize(std::min<size_t>(channels.size(), 100));
  for (auto _ : state) {
    auto list = channels;
    if (auto st = f.guide->decorate(vc::Context{}, list); !st)
      return state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GuideDecorateWeekOf500)->Unit(benchmark::kMillisecond);

// A word of one programme a day ("aliens") and one in every other title
// (the fake's "Fake Show N").
void BM_GuideSearch(benchmark::State& state) {
  auto& f = guide_frame();
  if (const auto& e = saved_listings(f); !e.empty()) return state.SkipWithError(e.c_str());
  const std::vector<std::string> ids = viewer_channel_ids(f);
  const char* word = state.range(0) == 0 ? "aliens" : "show";
  size_t hits = 0;
  for (auto _ : state) {
    auto found = f.guide->search(vc::Context{}, ids, word, 50);
    if (!found) return state.SkipWithError(found.error().message().c_str());
    hits = found->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(word);
}
BENCHMARK(BM_GuideSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reminders' pass alone over the saved listings: 300 reminders of 20
// people, each on a programme that is still listed.
void BM_GuideReconcile300(benchmark::State& state) {
  auto& f = guide_frame();
  if (const auto& e = saved_listings(f); !e.empty()) return state.SkipWithError(e.c_str());
  const vc::Context ctx;
  const auto lineup = vc::bench::must(f.q->list_live_channels(ctx), "list the channels");
  const vc::Time now = vc::Time::now();
  // Made once: the benchmark's function runs again to find its count.
  static const std::string made = [&]() -> std::string {
    std::vector<int64_t> people;
    for (int i = 0; i < 20; ++i) {
      auto u = f.q->create_user(ctx, fmt::format("viewer{}", i), "x", false);
      if (!u) return u.error().message();
      people.push_back(u->id);
    }
    auto near = f.q->list_programmes_near(
        ctx, now.unix() + 3600, now.unix() + 7 * 86400,
        vc::db::channel_id_list(std::vector<std::string>{lineup.front().id, lineup.back().id}));
    if (!near || near->size() < 300) return "too few programmes";
    for (int i = 0; i < 300; ++i)
      if (auto r = f.guide->remind(ctx, people[i % 20], (*near)[i].id); !r)
        return r.error().message();
    return "";
  }();
  if (!made.empty()) return state.SkipWithError(made.c_str());
  for (auto _ : state) {
    auto st = f.q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      TRY(vc::guide::reconcile(ctx, tx, lineup, now.unix()));
      return vc::ok();
    });
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_GuideReconcile300)->Unit(benchmark::kMillisecond);

// TMDB enrichment over the saved listings against the fake TMDB: the first
// pass's calls (within the 200 of a pass), then a pass with nothing to
// change, which writes no row.
void BM_GuideEnrichUnchanged(benchmark::State& state) {
  auto& f = guide_frame();
  if (const auto& e = saved_listings(f); !e.empty()) return state.SkipWithError(e.c_str());
  const vc::Context ctx;
  static vc::tmdb::FakeTmdb fake;
  static const auto client =
      vc::tmdb::Client::new_with({.key = "k",
                                  .base_url = fake.base_url(),
                                  .limiter = std::make_shared<vc::httpx::TokenBucket>(1e6, 1000)});
  auto made = vc::enrich::Enricher::create(
      {.q = *f.q, .tmdb = client.get(), .log = vc::log::Logger(std::make_shared<Discard>())});
  if (!made) return state.SkipWithError(made.error().message().c_str());
  auto& enricher = **made;
  // The first pass, once: the benchmark's function runs again to find its count.
  static const std::optional<size_t> first_calls = [&]() -> std::optional<size_t> {
    if (!enricher.enrich(ctx)) return std::nullopt;
    return fake.request_count();
  }();
  if (!first_calls) return state.SkipWithError("the first pass failed");
  // Every programme row written is counted.
  static const bool counting =
      f.q->exec(ctx, "CREATE TABLE bench_programme_writes (id TEXT)").has_value() &&
      f.q->exec(ctx,
                "CREATE TRIGGER bench_count_programme_writes AFTER UPDATE ON live_tv_programmes "
                "BEGIN INSERT INTO bench_programme_writes VALUES (new.id); END")
          .has_value();
  if (!counting) return state.SkipWithError("no write counter");
  auto changes = [&] {
    return f.q->query_one<int64_t>(ctx, "SELECT COUNT(*) FROM bench_programme_writes").value_or(-1);
  };
  int64_t written = 0;
  for (auto _ : state) {
    const int64_t was = changes();
    if (auto st = enricher.enrich(ctx); !st)
      return state.SkipWithError(st.error().message().c_str());
    written = changes() - was;
  }
  state.counters["first_pass_calls"] = static_cast<double>(*first_calls);
  state.counters["rows_written"] = static_cast<double>(written);
  auto rows = f.q->list_enrich_programmes(ctx);
  state.counters["programmes"] = rows ? static_cast<double>(rows->size()) : 0;
}
// The pass runs on the enricher's own thread: wall time is its figure.
BENCHMARK(BM_GuideEnrichUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
