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

namespace vc::db {

class Queries;

struct CatalogueSize {
  int movies = 50000;
  int shows = 2000;
  int episodes_per_show = 50;  // spread over seasons of 10
  int people = 5;              // the last one is a limited person
  // Share of titles the limited person may see, in per cent.
  int visible_percent = 50;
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

}  // namespace vc::db
