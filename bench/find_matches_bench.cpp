// Find matches runs' own work beside the model and TMDB: cutting 10,000
// unmatched files in 500 folders into groups, and the model's input for a
// group of 60 files with 5 offers of a 30 × 20 show (its size is the
// "bytes" counter; the goals are 100 ms, 10 ms and 64 KB).
//
//   build/bench/vc_bench --benchmark_filter=BM_FindMatches
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "matching/service.h"
#include "parser/parser.h"

namespace {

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

void BM_FindMatchesInput(benchmark::State& state) {
  vc::matching::Evidence ev;
  vc::matching::Group group{.folder = "Show 001/Season 01/"};
  for (int n = 1; n <= 60; ++n) {
    group.files.push_back(episode_file(1, n));
    ev.files.push_back({.id = n,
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
