// Find matches runs' own work beside the model and TMDB: cutting 10,000
// unmatched files in 500 folders into groups, the whole estimate over them
// from the database (100 ms), and the model's input for a group of 60
// files with 5 offers of a 30 × 20 show (its size is the "bytes" counter;
// the goals are 10 ms and 64 KB), and the view of a run with 500
// proposals (20 ms).
//
//   build/bench/vc_bench --benchmark_filter=BM_FindMatches
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "matching/service.h"
#include "parser/parser.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

vc::db::MediaFile episode_file(int folder, int n) {
  const std::string rel =
      fmt::format("Show {:03}/Season 01/Show {:03} S01E{:02}.mkv", folder, folder, n);
  vc::db::MediaFile f;
  f.id = folder * 100 + n;
  f.path = "/tv/" + rel;
  f.parsed = vc::json::encode(vc::parser::parse_episode(rel));
  f.added_at = "2026-01-01T00:00:00.000Z";
  return f;
}

void BM_FindMatchesGroups(benchmark::State& state) {
  std::vector<vc::db::MediaFile> files;
  for (int folder = 0; folder < 500; ++folder)
    for (int n = 1; n <= 20; ++n) files.push_back(episode_file(folder, n));
  const std::vector<std::string> roots = {"/tv"};
  for (auto _ : state) {
    auto groups = vc::matching::group_files(roots, files, "tv");
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_FindMatchesGroups)->Unit(benchmark::kMillisecond);

// Ready on a priced key; asks nothing.
class ReadyGateway final : public vc::ai::Gateway {
 public:
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    return vc::ai::Key{.whose = "server",
                       .provider = "anthropic",
                       .price = vc::ai::Price{.input_per_million = 3, .output_per_million = 15}};
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request&) override {
    return vc::fail(vc::ai::failure(vc::ai::kReasonOff));
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }
};

void BM_FindMatchesEstimate(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx;
  auto pool = vc::db::open_busy(dir.file("bench.db"), 5s);
  if (!pool || !vc::db::migrate(ctx, **pool)) return state.SkipWithError("no database");
  vc::db::Queries q(**pool);
  auto lib = q.create_library(ctx, "tv", "/tv", "/tv");
  if (!lib) return state.SkipWithError("no library");
  auto st = q.transaction(ctx, [&](const vc::db::Queries& t) -> vc::Status {
    for (int folder = 0; folder < 500; ++folder)
      for (int n = 1; n <= 20; ++n) {
        const vc::db::MediaFile f = episode_file(folder, n);
        vc::db::UpsertMediaFileParams p;
        p.library_id = lib->id;
        p.path = f.path;
        p.size = 100;
        p.mtime = "2026-01-01T00:00:00.000Z";
        p.last_seen_at = p.mtime;
        p.added_at = p.mtime;
        p.parsed = f.parsed;
        const auto row = TRY(t.upsert_media_file(ctx, p));
        TRY(t.exec(ctx, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", row.id));
      }
    return vc::ok();
  });
  if (!st) return state.SkipWithError(st.error().message().c_str());
  vc::CancelSource root{vc::Context::background()};
  auto svc = vc::matching::Service::New(
      root.context(),
      {.pool = pool->get(), .queries = &q, .gateway = std::make_shared<ReadyGateway>()});
  int64_t groups = 0;
  for (auto _ : state) {
    auto e = svc->estimate_run(ctx, lib->id, "unmatched", {}, {.id = 1, .admin = true});
    if (!e) return state.SkipWithError(e.error().message().c_str());
    groups = e->groups;
  }
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_FindMatchesEstimate)->Unit(benchmark::kMillisecond);

void BM_FindMatchesRunView(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx;
  auto pool = vc::db::open_busy(dir.file("bench.db"), 5s);
  if (!pool || !vc::db::migrate(ctx, **pool)) return state.SkipWithError("no database");
  vc::db::Queries q(**pool);
  auto lib = q.create_library(ctx, "tv", "/tv", "/tv");
  if (!lib) return state.SkipWithError("no library");
  auto run = q.insert_match_run(ctx, {.library_id = lib->id,
                                      .scope = "unmatched",
                                      .started_at = "2026-01-01T00:00:00.000Z",
                                      .user_name = "admin",
                                      .files = 30000,
                                      .group_count = 500});
  if (!run) return state.SkipWithError("no run");
  auto st = q.transaction(ctx, [&](const vc::db::Queries& t) -> vc::Status {
    for (int i = 0; i < 500; ++i) {
      vc::matching::ProposalBody body{
          .kind = "season",
          .headline = fmt::format("Line up Season {} with TMDB's season {}", i, i),
          .folder = fmt::format("Show {:03}/Season 01/", i),
          .from = {.kind = "unmatched", .words = "Unmatched"},
          .from_note = "60 files, E01 to E60, added 14 November",
          .to = vc::matching::Target{.kind = "season", .words = "Show, Season 1", .tmdb_id = 9000},
          .reason = std::string(300, 'r'),
          .verdict = i % 3 == 0   ? "ready"
                     : i % 3 == 1 ? "look"
                                  : "unsure",
          .tmdb_id = 9000};
      for (int f = 0; f < 60; ++f) {
        body.file_ids.push_back(i * 60 + f);
        body.was[std::to_string(i * 60 + f)] = "unmatched|";
      }
      for (const char* c : {"candidate", "free", "title", "date", "length", "count"})
        body.checks.push_back({.check = c, .result = "pass", .words = "Titles agree · 60 of 60"});
      TRY(t.insert_match_proposal(ctx, run->id, i, body.verdict, vc::json::encode(body)));
    }
    return vc::ok();
  });
  if (!st) return state.SkipWithError(st.error().message().c_str());
  vc::CancelSource root{vc::Context::background()};
  auto svc = vc::matching::Service::New(root.context(), {.pool = pool->get(), .queries = &q});
  for (auto _ : state) {
    auto v = svc->run_by_id(ctx, run->id);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindMatchesRunView)->Unit(benchmark::kMillisecond);

void BM_FindMatchesInput(benchmark::State& state) {
  vc::matching::Evidence ev;
  vc::matching::Group group{.folder = "Show 001/Season 01/"};
  for (int n = 1; n <= 60; ++n) {
    group.files.push_back(episode_file(1, n));
    ev.files.push_back(
        {.id = n,
         .relative_path = fmt::format("Show 001/Season 01/Show 001 S01E{:02}.mkv", n),
         .duration_ms = 44 * 60000,
         .parsed = {.title = "Show 001", .season = 1, .episodes = {n}}});
  }
  std::vector<vc::matching::Offer> offers;
  for (int o = 0; o < 5; ++o) {
    vc::matching::Offer offer{.tmdb_id = 9000 + o, .title = fmt::format("Long Show {}", o)};
    for (int s = 1; s <= 30; ++s) {
      vc::tmdb::Season season{.season_number = s, .name = fmt::format("Season {}", s)};
      for (int e = 1; e <= 20; ++e)
        season.episodes.push_back({.episode_number = e,
                                   .season_number = s,
                                   .name = fmt::format("Episode {} of season {}", e, s),
                                   .air_date = "2001-01-01",
                                   .runtime = 44});
      offer.seasons.push_back(std::move(season));
    }
    offers.push_back(std::move(offer));
  }
  const vc::db::Library lib{.type = "tv"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = vc::matching::proposal_input({}, offers, lib, group, ev);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FindMatchesInput)->Unit(benchmark::kMillisecond);

}  // namespace
