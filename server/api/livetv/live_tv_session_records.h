// The records of the live session routes: a start, a read, a heartbeat, a
// stop, and the activity list. A session's answer is the registry's own
// view (livetv::SessionView), sent as it is.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/live_tv_programme_records.h"
#include "api/frame/live_tv_recording_records.h"
#include "api/frame/schema.h"
#include "livetv/live_plan.h"
#include "livetv/sessions.h"

namespace vc::api {

// The livetv types know nothing of the API, so their rules are attached from outside by
// specialisation; the request records below carry api_fields inside themselves. Every member is
// optional here, so a profile may arrive with gaps, and start() puts it through
// validate_live_profile before an automatic start.
template <>
struct ApiFieldsOf<livetv::LiveProfile> {
  // Members are named as strings in their C++ spelling, so renaming one in livetv::LiveProfile
  // means changing it here too.
  static constexpr FieldRule api_fields[] = {
      {.member = "segment_formats",
       .optional = true,
       .doc = "HLS segment formats the player accepts: mpegts or fmp4."},
      {.member = "video_codecs", .optional = true},
      {.member = "audio_codecs", .optional = true},
      {.member = "hdr_types",
       .optional = true,
       .doc = "HDR formats the current display can show, such as hdr10 or hlg."},
      {.member = "ten_bit_video_codecs",
       .optional = true,
       .doc = "Of videoCodecs, those the player also decodes at 10 bits a sample, such as hevc "
              "for HEVC Main 10; a deeper SDR picture of another codec is converted to 8-bit "
              "H.264."},
      {.member = "max_height", .optional = true},
      {.member = "max_bitrate",
       .optional = true,
       .doc = "Sustained total bits per second; zero means the client has not measured it."},
      {.member = "max_audio_channels", .optional = true},
      {.member = "interlaced",
       .optional = true,
       .doc = "The live player can present interlaced source without server deinterlacing."}};
};

// Only descriptions are added, with no lengths or ranges, because this view is sent and not
// received.
template <>
struct ApiFieldsOf<livetv::SessionView> {
  static constexpr FieldRule api_fields[] = {
      {.member = "state",
       .doc = "starting, playing, stopping, stopped or failed; treat any other value as not "
              "playable."},
      {.member = "url",
       .doc = "The playlist on this server; fetch it with the same sign-in or a media token."},
      {.member = "last_seen_at", .doc = "The last heartbeat or media read (the lease)."},
      {.member = "pause_remaining_seconds",
       .doc = "Seconds left of the 300-second pause allowance."},
      {.member = "buffer_bytes", .doc = "Bytes in the session's cache folder."}};
};

// auto_recovery, not quality, picks the path in start(): when true it leads to an automatic or
// adaptive start, otherwise to the ordinary one, which takes no notice of adaptive and
// initial_throughput_bps.
struct LiveTVStartBody {
  std::string channel_id;
  std::string request_id;
  // Stays an empty string when the client leaves it out. Empty is not "auto", so a body with
  // autoRecovery but no quality is refused with kErrQuality.
  std::string quality;
  std::string client_name;
  std::optional<livetv::LiveProfile> profile;
  // Absent counts as false. True has an effect only together with auto_recovery and the server's
  // own adaptive_hls setting; failing the latter, the client gets a plain automatic start and no
  // error.
  std::optional<bool> adaptive;
  std::optional<bool> auto_recovery;
  // The rule below sets only the lower bound. The upper one, 1,000,000,000,000, is checked in
  // start(), and only for automatic starts.
  std::optional<int64_t> initial_throughput_bps;
  // Empty means no session is being left; start() passes it to start_replacing either way.
  std::string replaces;
  static constexpr FieldRule api_fields[] = {
      {.member = "channel_id", .min_length = 1, .max_length = 64},
      {.member = "request_id",
       .min_length = 1,
       .max_length = 64,
       .doc = "Retry with the same ID to retrieve the same session for two minutes after it "
              "ends; use a new ID for a deliberate retry or channel change."},
      {.member = "quality",
       .optional = true,
       .one_of = "auto|1080|720|480|360",
       .doc = "Fixed output cap; defaults to 1080p. API-level-26 clients may opt into auto with "
              "a live profile and autoRecovery."},
      {.member = "client_name", .optional = true, .max_length = 128},
      {.member = "profile",
       .optional = true,
       .doc = "Optional negotiated live HLS capabilities from API level 25; older clients omit "
              "it and retain H.264/AAC conversion."},
      {.member = "adaptive",
       .optional = true,
       .doc = "API level 27: accept experimental adaptive live HLS with Automatic; server opt-in "
              "required."},
      {.member = "auto_recovery",
       .optional = true,
       .doc = "API level 26: explicitly opt into live Automatic recovery; requires quality auto, "
              "a profile and shared sources."},
      {.member = "initial_throughput_bps",
       .optional = true,
       .minimum = 0,
       .doc = "A fresh measured link estimate for the first live output; zero starts at the "
              "usual 1080p cap."},
      {.member = "replaces",
       .optional = true,
       .max_length = 64,
       .doc = "API level 42: the ID of this sign-in's session being left, to change channel in "
              "one request instead of stopping it first. When a tuner and a conversion are free "
              "the old session plays on until the player reads the new one (the reply's "
              "replacing names it); otherwise it ends before the new one starts. Someone else's "
              "session, or one that has ended, is ignored. Older servers ignore the field: below "
              "API level 42, stop the old session before starting."}};
};
// Boost.Describe shows reflection only the members listed here, so a new field has to be added to
// this list as well as to the struct and, if it needs limits or text, to api_fields.
BOOST_DESCRIBE_STRUCT(LiveTVStartBody, (),
                      (channel_id, request_id, quality, client_name, profile, adaptive,
                       auto_recovery, initial_throughput_bps, replaces))

struct LiveTVStartInput {
  LiveTVStartBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVStartInput, (), (body))

struct LiveTVSessionStatusInput {
  std::string id;
  // No maximum is set as a rule, because a longer wait is shortened and not refused: read() turns
  // 25000 into 10000.
  std::optional<int64_t> wait_ms;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64},
      {.member = "wait_ms",
       .in = In::Query,
       .name = "waitMs",
       .minimum = 0,
       .doc = "API level 28: while the session is starting, wait up to this many milliseconds "
              "(at most 10000; more counts as 10000) for it to play, fail or stop, and reply "
              "then. Absent or 0 replies at once, as older servers do, which ignore it."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSessionStatusInput, (), (id, wait_ms))

struct LiveTVHeartbeatBody {
  // The measures a client leaves out reach the registry as 0, except throughput_age_ms and stalls,
  // which are handed on still optional.
  std::optional<int64_t> rendition_height;
  std::optional<int64_t> rendition_bitrate;
  std::optional<bool> adaptive_failed;
  // The one field of the heartbeat not marked optional: each beat has to say whether the viewer is
  // paused.
  bool paused = false;
  std::optional<bool> interacted;
  std::string state;
  std::optional<int64_t> buffered_ms;
  std::optional<int64_t> throughput_bps;
  // Kept apart from 0 when absent: an age of 0 is a measurement just made, while no age means none
  // was reported.
  std::optional<int64_t> throughput_age_ms;
  std::optional<int64_t> stalls;
  // Both generations are signed here, with 0 or absence meaning that nothing is acknowledged or
  // rejected; heartbeat() makes them unsigned for the registry.
  std::optional<int64_t> switch_generation;
  std::optional<int64_t> switch_failed_generation;
  static constexpr FieldRule api_fields[] = {
      {.member = "rendition_height", .optional = true, .minimum = 0, .maximum = 4320},
      {.member = "rendition_bitrate", .optional = true, .minimum = 0},
      {.member = "adaptive_failed", .optional = true},
      {.member = "paused"},
      {.member = "interacted",
       .optional = true,
       .doc = "True only after viewer input, not playback progress; releases unattended viewing "
              "after four hours and one minute."},
      {.member = "state",
       .optional = true,
       .one_of = "playing|paused|buffering",
       .doc = "API level 26: current live player state for Automatic."},
      {.member = "buffered_ms", .optional = true, .minimum = 0},
      {.member = "throughput_bps", .optional = true, .minimum = 0},
      {.member = "throughput_age_ms", .optional = true, .minimum = 0},
      {.member = "stalls", .optional = true, .minimum = 0},
      {.member = "switch_generation",
       .optional = true,
       .minimum = 0,
       .doc = "Acknowledge a prepared live output after its first frame."},
      {.member = "switch_failed_generation",
       .optional = true,
       .minimum = 0,
       .doc = "Reject a prepared live output that failed to play."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVHeartbeatBody, (),
                      (rendition_height, rendition_bitrate, adaptive_failed, paused, interacted,
                       state, buffered_ms, throughput_bps, throughput_age_ms, stalls,
                       switch_generation, switch_failed_generation))

struct LiveTVHeartbeatInput {
  std::string id;
  LiveTVHeartbeatBody body;
  // Only the id comes from the path; the body has its rules in its own type.
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(LiveTVHeartbeatInput, (), (id, body))

struct LiveTVSessionIdInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSessionIdInput, (), (id))

// The live viewers and the recordings in progress (left out when none).
struct LiveTVActivity {
  // Has no omit option, unlike recordings, so a client should expect an empty list here and a
  // missing one there.
  std::vector<livetv::SessionView> items;
  // Each entry's can_cancel is worked out for the person asking, so the same recording can differ
  // between two callers.
  std::vector<dvr::Recording> recordings;
  static constexpr json::FieldOption json_options[] = {{"recordings", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LiveTVActivity, (), (items, recordings))

}  // namespace vc::api
