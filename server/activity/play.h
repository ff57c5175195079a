// The live record of one play and the snapshot of its row, shared by the
// tracker and its store. Internal to the activity package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "activity/tracker.h"
#include "netguard/ranges.h"

namespace vc::activity {

// Bytes sent are counted per second in this many slots (one per second of
// the Unix time modulo the count).
inline constexpr int64_t kRateSlotCount = 32;

struct Tracker::Play {
  std::string id;
  int64_t row = 0;
  int64_t user_id = 0;
  std::string user_name;
  Device device;
  std::optional<netguard::Address> ip;
  std::string network;
  int64_t file_id = 0;
  Item item;
  Stream stream;
  std::string state = "buffering";
  Time started_at, last_seen, state_at;
  int64_t played_ms = 0, paused_ms = 0, buffering_ms = 0;
  int64_t start_pos = 0, pos = 0, max_pos = 0;
  int64_t buffered_ms = 0;
  int64_t duration_ms = 0, watched_at_ms = 0;
  bool reported = false;
  bool completed = false;
  int64_t bytes = 0;
  Time paced_until;
  uint64_t pace_generation = 0;
  std::array<int64_t, kRateSlotCount> rate_sec{};
  std::array<int64_t, kRateSlotCount> rate_n{};
  int64_t throughput = 0;
  int stalls = 0;
  int64_t stall_ms = 0, startup_ms = 0;
  Time last_write, last_publish;

  bool same(int64_t user, int64_t file) const { return user_id == user && file_id == file; }
};

// The changing columns of a play's row, copied under mu_.
struct Tracker::RowValues {
  int64_t row = 0;
  std::string state;
  Time last_seen;
  int64_t played_ms = 0, paused_ms = 0, buffering_ms = 0;
  int64_t start_pos = 0, pos = 0, max_pos = 0, duration_ms = 0;
  bool completed = false;
  Stream stream;
  int64_t bytes = 0;
};

}  // namespace vc::activity
