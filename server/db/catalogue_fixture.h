// A generated catalogue for tests and benchmarks, written through the
// catalogue's own statements (libraries, files, titles, episode links), so it
// holds exactly what the server would store. Titles are made of words from a
// fixed vocabulary by a seeded generator: the same size gives the same data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::db {

class Queries;

struct CatalogueSize {
  int movies = 50000;
  int shows = 2000;
  int episodes_per_show = 50;  // spread over seasons of 10
  int people = 5;              // the last one is a limited person
  // Share of titles the limited person may see, in per cent.
  int visible_percent = 50;
  // Episode files matched to their episodes, as a finished scan leaves
  // them; false leaves them waiting for a match (still linked).
  bool episode_files_matched = true;
};

struct Catalogue {
  int64_t movie_library = 0;
  int64_t tv_library = 0;
  std::vector<int64_t> movies;
  std::vector<int64_t> shows;
  std::vector<int64_t> episodes;
  std::vector<int64_t> people;  // people.back() is limited
  int64_t files = 0;
};

// The word found in about one title in twenty, and one found in very few.
inline constexpr std::string_view kCommonWord = "night";
inline constexpr std::string_view kRareWord = "zephyrine";

// Builds the catalogue under the root folder /catalogue in an empty database.
Result<Catalogue> build_catalogue(const Context& ctx, const Queries& q, const CatalogueSize& size);

// One more person's viewing history over a built catalogue, written through
// the watch-state, follow and arrival statements; the person may see what
// the catalogue's limited person sees. Times count back from `now`.
struct HistorySize {
  int watch_states = 2000;
  int in_progress = 300;  // half movies, half episodes, all with a present file
  int shows = 150;        // shows with finished episodes
  int follows = 200;
};

struct History {
  int64_t person = 0;
  std::vector<int64_t> shows;  // the shows with finished episodes
  int64_t next_file = 0;       // a file of a finished episode, for the "up next" offer
  int64_t latest_arrival = 0;
};

Result<History> build_history(const Context& ctx, const Queries& q, const Catalogue& c, Time now,
                              const HistorySize& size = {});

}  // namespace vc::db
