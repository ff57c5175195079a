// The smoke form of the benchmarks (scripts/bench --smoke sets
// VC_BENCH_SMOKE): every benchmark runs once on a small fixture, to show
// that it still runs and gives its rows; no figure of it means anything.
// Benchmarks with fixed iteration or repetition counts take them from here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "db/catalogue_fixture.h"

namespace vc::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("VC_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

// A fixed iteration or repetition count, 1 in the smoke form.
inline int64_t iterations(int64_t n) {
  return smoke() ? 1 : n;
}
inline int repetitions(int n) {
  return smoke() ? 1 : n;
}

// A fixture's size: full in a measurement, small in the smoke form.
template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
}

// The benchmark catalogue: as asked in a measurement; in the smoke form at
// most 5,000 movies and 200 shows, which builds in a few seconds.
inline db::CatalogueSize catalogue_size(db::CatalogueSize full = {}) {
  if (!smoke()) return full;
  full.movies = std::min(full.movies, 5000);
  full.shows = std::min(full.shows, 200);
  return full;
}

}  // namespace vc::bench
