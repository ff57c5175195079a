// Cost of reading one file name: the scanner parses every file of a library
// on every full scan, so a name must cost well under 20 µs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "parser/parser.h"

namespace {

// A few thousand names in the shapes libraries hold: folder and file names,
// years, release tags, groups, id tags, season folders, dates.
std::vector<std::string> movie_names() {
  // The eight titles include one with a letter outside ASCII and one of a single word. The empty
  // entry in tags makes names without release tags, such as "Harbour.2013..mkv" at i = 9.
  const char* titles[] = {"Iron Coast", "Harbour",     "The Long Night", "Blade of Ash",
                          "Amélie",     "Night Shift", "Star Field",     "A Quiet Place to Stay"};
  const char* tags[] = {"1080p.BluRay.x264-SPARKS",
                        "2160p.WEB-DL.DDP5.1.Atmos.HEVC-GRP",
                        "720p.HDTV",
                        "",
                        "Directors.Cut.1080p.REMUX.AVC.DTS-HD.MA",
                        "4K.HDR10"};
  std::vector<std::string> out;
  // The indexes are plain remainders, so every run gets the same 2,000 names in the same order.
  // Since 4 divides 8, each title keeps to one of the four shapes: "Iron Coast" and "Amélie" only
  // take the first.
  for (int i = 0; i < 2000; ++i) {
    std::string title = titles[i % 8];
    // 7 and 75 share no factor, so the year steps through all of 1950 to 2024 before it repeats,
    // and stays below the 2026 handed to the parser.
    int year = 1950 + (i * 7) % 75;
    std::string dotted = title;
    for (char& c : dotted)
      if (c == ' ') c = '.';
    const char* tag = tags[i % 6];
    switch (i % 4) {
      case 0:
        out.push_back(title + " (" + std::to_string(year) + ")/" + dotted + "." +
                      std::to_string(year) + "." + tag + ".mkv");
        break;
      case 1:
        out.push_back(dotted + "." + std::to_string(year) + "." + tag + ".mkv");
        break;
      case 2:
        // The id is 1000 + i, so each name of this shape is unique: i = 2 gives "Films/The Long
        // Night (1964) [tmdbid-1002].mp4".
        out.push_back("Films/" + title + " (" + std::to_string(year) + ") [tmdbid-" +
                      std::to_string(1000 + i) + "].mp4");
        break;
      default:
        out.push_back(title + "/" + title + " " + tag + ".avi");
        break;
    }
  }
  return out;
}

std::vector<std::string> episode_names() {
  const char* shows[] = {"Harbour Lights (2005)", "Night Shift (US)", "Daily Show",
                         "Show Name Complete", "Show [tvdbid-12345]"};
  std::vector<std::string> out;
  // Show and shape both follow i % 5, so each show comes in one shape only. Seasons run from 1 to
  // 9 and episodes from 1 to 24.
  for (int i = 0; i < 2000; ++i) {
    std::string show = shows[i % 5];
    int s = 1 + i % 9, e = 1 + i % 24;
    char se[32];
    std::snprintf(se, sizeof se, "S%02dE%02d", s, e);
    switch (i % 5) {
      case 0:
        out.push_back(show + "/Season " + std::to_string(s) + "/Harbour.Lights." + se +
                      ".Rose.720p.HDTV.x264-FOV.mkv");
        break;
      case 1:
        out.push_back(show + "/Season " + std::to_string(s) + "/" + std::to_string(s) + "x" +
                      (e < 10 ? "0" : "") + std::to_string(e) + " Halloween.mkv");
        break;
      case 2:
        // The episode number serves as the day of March, and its limit of 24 keeps the date real.
        out.push_back(show + "/The.Daily.Show.2020.03." + (e < 10 ? "0" : "") + std::to_string(e) +
                      ".Guest.720p.WEB.h264.mkv");
        break;
      case 3:
        // Only the folder holds the season here: i = 3 gives "Show Name Complete/Season 4/04 -
        // Pilot.mkv".
        out.push_back(show + "/Season " + std::to_string(s) + "/" + (e < 10 ? "0" : "") +
                      std::to_string(e) + " - Pilot.mkv");
        break;
      default:
        // A file of two episodes, the second without a leading zero: i = 4 gives "S05E05E6.mkv".
        out.push_back(show + "/" + se + "E" + std::to_string(e + 1) + ".mkv");
        break;
    }
  }
  return out;
}

void BM_ParseMovieName(benchmark::State& state) {
  // The list is built before the loop, so its cost stays out of the measure.
  auto names = movie_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vc::parser::parse_movie(names[i], 2026));
    i = (i + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMovieName)->Unit(benchmark::kMicrosecond);

void BM_ParseEpisodeName(benchmark::State& state) {
  auto names = episode_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vc::parser::parse_episode(names[i], 2026));
    // Wrapping round gives the five shapes equal shares over a long run, so the time is an average
    // over them.
    i = (i + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEpisodeName)->Unit(benchmark::kMicrosecond);

}  // namespace
