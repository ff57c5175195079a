// The records of the activity package: what a play is of (Item), how it is
// delivered (Stream, MediaInfo), what it starts with (PlayStart), the
// settings (Config), one player report (Beat) and the answers and events of
// the live side. The same JSON keys serve the now-playing view, history and
// the stored play rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/device.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "netguard/ranges.h"

namespace vc::activity {

// What was played: a movie, an episode or a plain file. `item_id` (never
// sent) is the movie, episode or media file id.
struct Item {
  std::string type;  // "movie", "episode" or "file"
  int64_t item_id = 0;
  std::optional<int64_t> movie_id, show_id, episode_id, library_id;
  std::string title;
  std::string show_title;
  std::optional<int64_t> season_number, episode_number, year;
  std::string poster_path, art_path;
  static constexpr json::FieldOption json_options[] = {
      {"movie_id", json::kOmitEmpty},       {"show_id", json::kOmitEmpty},
      {"episode_id", json::kOmitEmpty},     {"library_id", json::kOmitEmpty},
      {"show_title", json::kOmitEmpty},     {"season_number", json::kOmitEmpty},
      {"episode_number", json::kOmitEmpty}, {"year", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty},    {"art_path", json::kOmitEmpty},
  };
  friend bool operator==(const Item&, const Item&) = default;
};
BOOST_DESCRIBE_STRUCT(Item, (),
                      (type, movie_id, show_id, episode_id, library_id, title, show_title,
                       season_number, episode_number, year, poster_path, art_path))

// A media summary of the file or of what the client receives; every key is
// left out when empty or zero.
struct MediaInfo {
  std::string container, video_codec;
  int64_t width = 0, height = 0;
  std::string hdr;
  int64_t bitrate = 0;  // bits per second
  std::string audio_codec;
  int64_t audio_channels = 0;
  std::string audio_language, subtitle;
  std::string video_decision, audio_decision;  // "copy" or "transcode"
  std::string subtitle_mode;                   // "text" or "burn"
  static constexpr json::FieldOption json_options[] = {
      {"container", json::kOmitEmpty},
      {"video_codec", json::kOmitEmpty},
      {"width", json::kOmitEmpty},
      {"height", json::kOmitEmpty},
      {"hdr", json::kOmitEmpty},
      {"bitrate", json::kOmitEmpty},
      {"audio_codec", json::kOmitEmpty},
      {"audio_channels", json::kOmitEmpty},
      {"audio_language", json::kOmitEmpty},
      {"subtitle", json::kOmitEmpty},
      {"video_decision", json::kOmitEmpty},
      {"audio_decision", json::kOmitEmpty},
      {"subtitle_mode", json::kOmitEmpty},
  };
  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(MediaInfo, (),
                      (container, video_codec, width, height, hdr, bitrate, audio_codec,
                       audio_channels, audio_language, subtitle, video_decision, audio_decision,
                       subtitle_mode))

// How a play is delivered now. The members after `step` are never sent.
struct Stream {
  std::string mode;  // "direct", "remux", "audio" or "transcode"; "" unknown
  std::vector<std::string> reasons;
  MediaInfo source;
  MediaInfo stream;
  std::string encoder;
  std::string quality;  // "original", "2160", …, "auto"
  std::string step;
  std::string step_reason;
  std::string session_id;  // empty for a direct file stream
  std::string adaptive;    // the adaptive family the player chooses within, as JSON; "" none
  bool auto_recovery = false;
  int64_t original_bps = 0;
  static constexpr json::FieldOption json_options[] = {
      {"encoder", json::kOmitEmpty},
      {"quality", json::kOmitEmpty},
      {"step", json::kOmitEmpty},
  };
  friend bool operator==(const Stream&, const Stream&) = default;
};
BOOST_DESCRIBE_STRUCT(Stream, (), (mode, reasons, source, stream, encoder, quality, step))

// What Begin starts a play with.
struct PlayStart {
  std::string id;  // empty: Begin makes one
  int64_t user_id = 0;
  std::string user_name;
  bool record = true;  // false: not kept in history (recording off, an extra)
  Device device;
  std::optional<netguard::Address> ip;
  int64_t file_id = 0;
  Item item;
  int64_t duration_ms = 0;
  int64_t watched_at_ms = 0;  // 0: unknown
  int64_t position_ms = 0;
  Stream stream;            // may be empty
  std::string previous_id;  // a play id the tracker no longer knew
};

// The activity settings.
struct Config {
  Duration min_play = std::chrono::seconds(120);
  bool group = true;
  bool household = false;
  int retention_days = 0;  // 0 keeps all
  bool trim_stats = false;
  friend bool operator==(const Config&, const Config&) = default;
};

// One player report.
struct Beat {
  int rendition_height = 0;
  int64_t rendition_bitrate = 0;
  int64_t position_ms = -1;  // below 0: no position
  std::string state;         // playing, paused, buffering, stopped, closed
  int64_t buffered_ms = 0;
  int64_t throughput_bps = 0;
  int stalls = -1;
  int64_t stall_ms = 0;
  int64_t startup_ms = 0;
  std::optional<int64_t> throughput_age_ms;
  uint64_t switch_generation = 0;
  uint64_t switch_failed_generation = 0;
};

// The instruction a report may get back.
struct Directive {
  std::string action;  // "stop" or "quality"
  std::string message;
  std::string quality;
  uint64_t generation = 0;
  static constexpr json::FieldOption json_options[] = {
      {"message", json::kOmitEmpty},
      {"quality", json::kOmitEmpty},
      {"generation", json::kOmitEmpty},
  };
  friend bool operator==(const Directive&, const Directive&) = default;
};
BOOST_DESCRIBE_STRUCT(Directive, (), (action, message, quality, generation))

// The payload of activity.started, activity.updated and activity.stopped.
struct PlayEvent {
  std::string play_id;
  int64_t user_id = 0;
  std::string state;
  int64_t position_ms = 0;
  std::string reason;  // stopped, ended, closed, timeout or terminated
  std::string message;
  static constexpr json::FieldOption json_options[] = {
      {"reason", json::kOmitEmpty},
      {"message", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(PlayEvent, (), (play_id, user_id, state, position_ms, reason, message))

struct UserRef {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(UserRef, (), (id, name))

// A stretch of the file a converting session has prepared (file time).
struct PreparedRange {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};
BOOST_DESCRIBE_STRUCT(PreparedRange, (), (start_ms, end_ms))

// How much of the file a converting session has prepared and how far
// ahead of the player it is.
struct Preparation {
  std::string playlist;  // "event", "vod", or "" for neither
  std::vector<PreparedRange> ranges;
  std::optional<int64_t> requested_end_ms;  // how far the player asked
  std::optional<int64_t> lead_ms;           // prepared beyond that
  bool paused = false;                      // no FFmpeg run works for the session
  bool progress_seen = false;               // FFmpeg reported progress in its current run
  static constexpr json::FieldOption json_options[] = {
      {"requested_end_ms", json::kOmitEmpty},
      {"lead_ms", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Preparation, (),
                      (playlist, ranges, requested_end_ms, lead_ms, paused, progress_seen))

// What the playback manager says of a converting session.
struct Transcode {
  double speed = 0;  // a multiple of real time; 0 before the encoder reports
  int64_t position_ms = 0;
  Preparation preparation;
};
BOOST_DESCRIBE_STRUCT(Transcode, (), (speed, position_ms, preparation))

// One quality switch of a play, oldest first in its list.
struct AutoSwitch {
  Time at;
  std::string from, to;
  std::string reason;
  bool server = false;  // the transcoder, not the network, could not keep up
  uint64_t generation = 0;
  std::string outcome;  // proposed, applied, failed, canceled; "" none
  static constexpr json::FieldOption json_options[] = {
      {"generation", json::kOmitEmpty},
      {"outcome", json::kOmitEmpty},
  };
  friend bool operator==(const AutoSwitch&, const AutoSwitch&) = default;
};
BOOST_DESCRIBE_STRUCT(AutoSwitch, (), (at, from, to, reason, server, generation, outcome))

// A running play's automatic quality: what history keeps of it, and the
// link speed Automatic works from (bits per second; 0 before it knows).
struct LiveAuto {
  bool on = false;
  std::string step;
  bool floor = false;  // at the lowest step and still stalling
  std::vector<AutoSwitch> switches;
  int64_t estimate = 0;
};
BOOST_DESCRIBE_STRUCT(LiveAuto, (), (on, step, floor, switches, estimate))

// One play of the now-playing view.
struct LivePlay {
  std::string id;
  UserRef user;
  Device device;
  std::string ip;  // empty when unknown or not to be shown
  std::string network;
  std::string state;
  Time started_at, last_seen_at;
  int64_t position_ms = 0, buffered_ms = 0, duration_ms = 0, played_ms = 0, paused_ms = 0;
  int64_t file_id = 0;
  Item item;
  Stream stream;
  int64_t bytes_sent = 0;
  int64_t bandwidth = 0;  // bits per second over the last 30 seconds
  bool server_paced = false;
  uint64_t upload_generation = 0;
  std::optional<Transcode> transcode;
  int64_t throughput = 0;
  int stalls = 0;
  int64_t stall_ms = 0, startup_ms = 0;
  LiveAuto auto_quality;
  static constexpr json::FieldOption json_options[] = {
      {"ip", json::kOmitEmpty},
      {"transcode", json::kOmitEmpty},
      {"auto_quality", 0, "auto"},
  };
};
BOOST_DESCRIBE_STRUCT(LivePlay, (),
                      (id, user, device, ip, network, state, started_at, last_seen_at, position_ms,
                       buffered_ms, duration_ms, played_ms, paused_ms, file_id, item, stream,
                       bytes_sent, bandwidth, server_paced, upload_generation, transcode,
                       throughput, stalls, stall_ms, startup_ms, auto_quality))

struct Bandwidths {
  int64_t local = 0, tailnet = 0, remote = 0;
};
BOOST_DESCRIBE_STRUCT(Bandwidths, (), (local, tailnet, remote))

// Counts of the listed plays by their stream's mode, and bandwidth by network.
struct Summary {
  int64_t streams = 0, direct = 0, remux = 0, audio = 0, transcode = 0;
  Bandwidths bandwidth;
};
BOOST_DESCRIBE_STRUCT(Summary, (), (streams, direct, remux, audio, transcode, bandwidth))

// The summary of the plays a person is shown.
Summary summarize(const std::vector<LivePlay>& plays);

// A play the tracker does not know (or that is another person's or file's).
inline const Sentinel kNoSuchPlay{ErrorKind::NotFound, "no such play"};
// A begin under the id of another person's live play, which goes on.
inline const Sentinel kPlayIdInUse{ErrorKind::Conflict, "play id in use"};
// A quality switch that is not the one the tracker proposed.
inline const Sentinel kStaleSwitch{ErrorKind::Conflict, "quality switch generation is stale"};

// The detail of the error of a play the server stopped.
struct TerminatedError final : ErrorDetail {
  std::string message;  // may be empty
};
// "this play was stopped by the server's admin[: message]", kind
// PermissionDenied, carrying a TerminatedError.
Error terminated_error(std::string message);
// The stop's detail when err is (or wraps) a stopped play, else null.
const TerminatedError* as_terminated(const Error& err);

}  // namespace vc::activity
