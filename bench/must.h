// A fixture step's value, for the steps a benchmark cannot run without:
// vc::bench::must(q->create_library(ctx, ...), "create the library").id
//
// A failed step ends the program at once with the step's name and its
// error (scripts/bench prints a dead program's output and signal), instead
// of reading a value that is not there: an unchecked std::expected read is
// undefined, and .value() throws out of the program with no word of which
// step failed. Where a benchmark can go on without the value, check it and
// call state.SkipWithError instead.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vc::bench {

[[noreturn]] inline void fixture_failed(std::string_view what, std::string_view why) {
  fmt::print(stderr, "benchmark fixture: {} failed: {}\n", what, why);
  std::fflush(stderr);
  std::abort();
}

template <class T>
T must(std::expected<T, Error> r, std::string_view what) {
  if (!r) fixture_failed(what, r.error().message());
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

template <class T>
T must(std::optional<T> o, std::string_view what) {
  if (!o) fixture_failed(what, "there is none");
  return *std::move(o);
}

}  // namespace vc::bench
