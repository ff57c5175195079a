// The records of a player's progress report and its answer, for files (the
// watch routes) and recordings (the recording playback routes) alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "activity/records.h"
#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::api {

// The optionals keep "not sent" apart from a sent 0. Only position_ms is not marked optional in
// the rules below.
struct ProgressInputBody {
  int64_t position_ms = 0;
  // Unknown comes in two forms, absent and 0, and a reader has to treat them alike.
  std::optional<int64_t> duration_ms;
  std::optional<std::string> play_id;
  // The default is not filled in here: an absent state stays nullopt, and the code that reads it
  // has to take that as playing.
  std::optional<std::string> state;
  std::optional<int64_t> rendition_height;
  std::optional<int64_t> rendition_bitrate;
  std::optional<int64_t> buffered_ms;
  std::optional<int64_t> throughput_bps;
  std::optional<int64_t> throughput_age_ms;
  std::optional<int64_t> switch_generation;
  std::optional<int64_t> switch_failed_generation;
  std::optional<int64_t> stalls;
  std::optional<int64_t> stall_ms;
  std::optional<int64_t> startup_ms;
  // Each rule finds its member through a string, so a renamed member needs its rule renamed too.
  // Within a rule the initializers must follow the order in which FieldRule declares them. Equal
  // minimum and maximum lengths make play_id exactly 16 characters; rendition_height is the one
  // number with an upper bound.
  static constexpr FieldRule api_fields[] = {
      {.member = "position_ms", .minimum = 0, .doc = "The player's position"},
      {.member = "duration_ms",
       .optional = true,
       .minimum = 0,
       .doc = "The title's length as the player knows it; 0 or absent: unknown"},
      {.member = "play_id",
       .optional = true,
       .min_length = 16,
       .max_length = 16,
       .doc = "The playId the playback decision returned."},
      {.member = "state",
       .optional = true,
       .one_of = "playing|paused|buffering|stopped|closed",
       .doc = "Defaults to playing."},
      {.member = "rendition_height", .optional = true, .minimum = 0, .maximum = 4320},
      {.member = "rendition_bitrate", .optional = true, .minimum = 0},
      {.member = "buffered_ms",
       .optional = true,
       .minimum = 0,
       .doc = "How far ahead of the position the player has buffered."},
      {.member = "throughput_bps", .optional = true, .minimum = 0},
      {.member = "throughput_age_ms", .optional = true, .minimum = 0},
      {.member = "switch_generation", .optional = true, .minimum = 0},
      {.member = "switch_failed_generation", .optional = true, .minimum = 0},
      {.member = "stalls", .optional = true, .minimum = 0},
      {.member = "stall_ms", .optional = true, .minimum = 0},
      {.member = "startup_ms", .optional = true, .minimum = 0},
  };
};
// Describes the members for compile-time reflection; the empty parentheses mean no base classes. A
// new member must be added here as well, or code that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(ProgressInputBody, (),
                      (position_ms, duration_ms, play_id, state, rendition_height,
                       rendition_bitrate, buffered_ms, throughput_bps, throughput_age_ms,
                       switch_generation, switch_failed_generation, stalls, stall_ms, startup_ms))

// The stored state of the report's last item, the tracker's directive and
// the id of a play begun again.
struct Progress {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  std::optional<int64_t> file_id;
  Time updated_at;
  std::optional<activity::Directive> directive;
  // A plain string, not an optional: empty means that no new play was begun, and the option below
  // then leaves it out of the answer.
  std::string play_id;
  // Only these three may be missing from the answer. A position or duration of 0 and a false
  // completed are not marked, so they are not dropped as empty.
  static constexpr json::FieldOption json_options[] = {
      {"file_id", json::kOmitEmpty},
      {"directive", json::kOmitEmpty},
      {"play_id", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "file_id", .doc = "Version the position refers to."},
      {.member = "play_id",
       .doc = "Set when the play had ended (it timed out or the server restarted) and a new one "
              "carries on; send this one from now on."},
  };
};
// Keep this list in step with the members above; file_id and play_id are also named as strings in
// the two tables.
BOOST_DESCRIBE_STRUCT(Progress, (),
                      (position_ms, duration_ms, completed, file_id, updated_at, directive,
                       play_id))

}  // namespace vc::api
