// Gathers the change notices of each library into bursts: a burst ends a
// quiet period after its last notice, and at the latest max_wait after its
// first, so a long copy still reaches the scanner once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"

namespace vc::scanner {

class Debouncer {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit Debouncer(Duration wait) : wait_(wait), max_wait_(std::max<Duration>(wait, kMaxWait)) {}

  void add(int64_t library_id, std::string path, SteadyTime now);
  // When the next burst ends, if any is open.
  std::optional<SteadyTime> next_due() const;
  // The bursts that ended by now: library and its paths in byte order.
  std::vector<std::pair<int64_t, std::vector<std::string>>> take_due(SteadyTime now);

  static constexpr Duration kMaxWait = std::chrono::seconds(60);

 private:
  struct Burst {
    std::set<std::string> paths;
    SteadyTime first;
    SteadyTime due;
  };
  Duration wait_;
  Duration max_wait_;
  std::map<int64_t, Burst> pending_;
};

}  // namespace vc::scanner
