// The live record of one play and the snapshot of its row, shared by the
// tracker and its store. Internal to the activity package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/tracker.h"
#include "netguard/ranges.h"
#include "playback/decision/auto_quality.h"

namespace vc::activity {

// Bytes sent are counted per second in this many slots (one per second of
// the Unix time modulo the count).
inline constexpr int64_t kRateSlotCount = 32;

// A play's automatic quality: the rules' state, the switches it made and
// the directive the player has not followed yet.
struct AutoPlay {
  bool on = false;        // the viewer picked Automatic
  bool recovery = false;  // negotiated switches with generations, steps up proposed
  playback::AutoState state;
  std::string reason;
  std::vector<AutoSwitch> switches;
  bool would = false;  // a fixed quality's would-be step down is recorded
  std::optional<Directive> pending;
  Time pending_at, pending_since;
  bool pending_up = false;
  uint64_t generation = 0;
  uint64_t active_generation = 0;  // the switch in flight; 0 none
  std::optional<Stream> previous;  // the stream before the switch in flight
  int64_t throughput = 0;
  int stalls = 0, stalls_before = 0;
  int64_t stall_ms = 0, stall_ms_before = 0;
  int64_t startup_ms = 0;
};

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
  AutoPlay quality;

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
  std::string auto_json;  // the PlayAuto record; "" for none
};

// The key of a device's link measurements: its key, "|", the client
// address (IPv4-mapped addresses in their IPv4 form).
std::string link_key(std::string_view device_key, const std::optional<netguard::Address>& ip);
// A new play's automatic quality, from its stream and the device's link.
void start_auto(Tracker::Play& p, Time t, int64_t estimate, int64_t proven);
// The step a stream plays at: Automatic's step, else its fixed quality,
// else the top of the steps table.
std::string step_of(const Stream& s);
// The sentence a viewer sees with a quality directive.
std::string directive_message(const playback::StepChange& c);
// What history keeps of the play's automatic quality; "" when nothing.
std::string auto_json_of(const AutoPlay& a);

}  // namespace vc::activity
