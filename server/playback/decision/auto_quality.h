// Automatic quality: the table of quality steps, the step an automatic play
// starts at, and the rules applied to each player report that lower the
// step when the link or the transcoder cannot keep up and, for players that
// opted into recovery, raise it again. Pure: the owner of a play keeps one
// AutoState, passes it in with each report and stores what comes back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "playback/decision/records.h"

namespace vc::playback {

// One quality step; a zero limit means none.
struct Step {
  std::string_view id;
  int64_t max_width = 0;
  int64_t max_height = 0;
  int64_t max_bitrate = 0;  // bit/s

  // The profile with its size and bitrate limits lowered to the step's.
  Profile cap(Profile profile) const;
};

// Highest first; a step further down is lower. The 480 step is 854 wide.
inline constexpr std::array<Step, 6> kQualitySteps = {{
    {"original", 0, 0, 0},
    {"2160", 3840, 2160, 20'000'000},
    {"1080", 1920, 1080, 8'000'000},
    {"720", 1280, 720, 4'000'000},
    {"480", 854, 480, 2'000'000},
    {"360", 640, 360, 1'000'000},
}};

// The step with this id; none when the table has no such step.
std::optional<Step> find_step(std::string_view id);

enum class Network { Remote, Local };

// The step an automatic play starts at, as the decision's `auto` object
// (generation left 0): from the link estimate and the rate the client's
// earlier plays proved (0 when none) against the source's bitrate.
AutoChoice start_step(Network network, int64_t estimate_bps, int64_t proven_bps,
                      int64_t source_bps);

// One player report as the play's owner hands it in.
struct AutoSample {
  Time at;            // when the report arrived
  std::string state;  // "playing", "buffering" and "paused" are acted on
  int64_t position_ms = 0;
  int64_t buffered_ms = 0;     // media buffered ahead of the position
  int64_t duration_ms = 0;     // 0 when unknown
  int64_t throughput_bps = 0;  // the player's own measurement; 0 when none
  std::optional<int64_t> throughput_age_ms;
  bool server_paced = false;   // a measured rate then says nothing of the link
  int64_t stalls = 0;          // the player's stall count; negative when it keeps none
  int64_t delivered_bps = 0;   // what the server sent over the last seconds
  double transcode_speed = 0;  // multiple of real time; 0 when unknown
};

// The state of one automatic play. The owner sets the first group when the
// play starts and calls start_stream and switch_failed as streams come and
// go; the rest is kept by the rules below.
struct AutoState {
  std::string step;  // the step the current stream was started at
  int64_t stream_bps = 0;
  Time decided_at;
  int64_t estimate = 0;  // smoothed link rate; 0 when none
  bool server = false;   // the last step down was for the transcoder's speed
  bool floor = false;    // a step down was wanted but no lower step exists
  int64_t proven = 0;    // highest stream rate that played 120 s without a stall
  int64_t original_bps = 0;
  bool player_abr = false;  // the player picks renditions itself: never step down

  Time first_frame;  // zero until the current stream first plays
  Time switched;     // zero when the step never changed
  int64_t stalls = 0;
  Time last_stall;
  Time open_stall;  // start of a buffering that began with a counted stall
  int64_t draining = 0;
  std::optional<AutoSample> prev;
  int64_t latest = 0;  // the last measurement that was not a lower bound
  Time recovery_since;
  std::array<Time, kQualitySteps.size()> failed_at{};  // by table index

  // A new stream of the same play (a switch, a seek, a track change): what
  // was learnt of the link carries over, the stream's own history does not.
  void start_stream(std::string_view new_step, int64_t new_stream_bps, Time at);
  // The player did not take up a proposed switch, or the new stream failed.
  void switch_failed(std::string_view target_step, Time at);
};

// A proposed switch.
struct StepChange {
  std::string from;
  std::string to;
  std::string reason;    // shown to people
  int64_t need_bps = 0;  // the rate the target needs; only when stepping up
  bool server = false;   // the step down is for the transcoder's speed

  bool operator==(const StepChange&) const = default;
};

struct AutoStep {
  AutoState state;
  std::optional<StepChange> change;
};

// One report: only ever steps down.
AutoStep next_step(AutoState state, const AutoSample& sample);

// Steps down as next_step does, and up once the link has held well above
// the next step's needs for a minute with `hold_ms` of media buffered.
AutoStep next_step_with_recovery(int64_t hold_ms, AutoState state, AutoSample sample);

// next_step_with_recovery for live TV, holding a buffer derived from the
// playlist's target segment duration.
AutoStep next_live_step_with_recovery(int64_t target_duration_ms, AutoState state,
                                      AutoSample sample);

// The step to climb to from the state's step and the rate it needs; none at
// the top or from a step the table lacks.
struct HigherStep {
  Step step;
  int64_t need_bps = 0;
};
std::optional<HigherStep> next_higher(const AutoState& state);

// The buffer to hold before stepping up a live play.
int64_t live_hold_ms(int64_t target_duration_ms);

}  // namespace vc::playback
