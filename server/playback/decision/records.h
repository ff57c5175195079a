// The vocabulary of one play: what a client can play (Profile), what it asks
// for (Request), and the server's answer (Decision) with its video and audio
// plans and the tracks it offers. These are the playback API's wire records;
// members left out of the descriptions are never read from or written to
// JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/media_token.h"
#include "base/json.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"
#include "playback/decision/effects.h"

namespace vc::playback {

enum class Mode { Direct, Remux, Audio, Transcode };
BOOST_DESCRIBE_ENUM(Mode, Direct, Remux, Audio, Transcode)
std::string_view mode_text(Mode m);

struct Profile {
  std::string name;
  std::vector<std::string> containers;
  std::vector<std::string> video_codecs;
  std::vector<std::string> audio_codecs;
  int64_t max_width = 0;
  int64_t max_height = 0;
  int64_t max_bitrate = 0;
  int64_t max_audio_channels = 0;
  int64_t max_pcm_channels = 0;
  bool hdr = false;
  // Absent and empty differ: a sent list (even empty) means HDR is copied
  // only when its kind is listed.
  std::optional<std::vector<std::string>> hdr_types;
  std::vector<std::string> subtitle_formats;
  bool separate_audio = false;
  bool selects_audio_track = false;

  // Whether the client's screen shows an HDR kind ("" is SDR).
  bool shows(std::string_view hdr_kind) const;

  // A client sends only what it knows: every list and flag may be left out.
  static constexpr json::FieldOption json_options[] = {
      {"name", json::kOmitEmpty},
      {"containers", json::kNotRequired},
      {"video_codecs", json::kNotRequired},
      {"audio_codecs", json::kNotRequired},
      {"max_width", json::kOmitEmpty},
      {"max_height", json::kOmitEmpty},
      {"max_bitrate", json::kOmitEmpty},
      {"max_audio_channels", json::kOmitEmpty},
      {"max_pcm_channels", json::kOmitEmpty},
      {"hdr", json::kNotRequired},
      {"hdr_types", json::kOmitEmpty},
      {"subtitle_formats", json::kNotRequired},
      {"separate_audio", json::kOmitEmpty},
      {"selects_audio_track", json::kOmitEmpty},
  };
  bool operator==(const Profile&) const = default;
};
BOOST_DESCRIBE_STRUCT(Profile, (),
                      (name, containers, video_codecs, audio_codecs, max_width, max_height,
                       max_bitrate, max_audio_channels, max_pcm_channels, hdr, hdr_types,
                       subtitle_formats, separate_audio, selects_audio_track))

struct Client {
  std::string device_id;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string model;

  static constexpr json::FieldOption json_options[] = {
      {"name", json::kOmitEmpty},    {"product", json::kOmitEmpty}, {"platform", json::kOmitEmpty},
      {"version", json::kOmitEmpty}, {"model", json::kOmitEmpty},
  };
  bool operator==(const Client&) const = default;
};
BOOST_DESCRIBE_STRUCT(Client, (), (device_id, name, product, platform, version, model))

struct Request {
  bool adaptive = false;
  Profile profile;
  std::optional<int64_t> audio_index;
  std::string subtitle_id;
  std::string subtitle_mode;
  bool burn_in = false;
  std::optional<int64_t> start_ms;
  std::string play_id;
  std::optional<Client> client;
  std::string quality;
  bool auto_recovery = false;
  uint64_t switch_generation = 0;
  std::string playlist;
  // Set by the server, never from JSON.
  bool download = false;  // the request prepares an offline download
  AudioEffects effects;   // from the person's audio preferences

  static constexpr json::FieldOption json_options[] = {
      {"adaptive", json::kOmitEmpty},          {"audio_index", json::kOmitEmpty},
      {"subtitle_id", json::kOmitEmpty},       {"subtitle_mode", json::kOmitEmpty},
      {"burn_in", json::kOmitEmpty},           {"start_ms", json::kOmitEmpty},
      {"play_id", json::kOmitEmpty},           {"client", json::kOmitEmpty},
      {"quality", json::kOmitEmpty},           {"auto_recovery", json::kOmitEmpty},
      {"switch_generation", json::kOmitEmpty}, {"playlist", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (adaptive, profile, audio_index, subtitle_id, subtitle_mode, burn_in,
                       start_ms, play_id, client, quality, auto_recovery, switch_generation,
                       playlist))

struct AutoChoice {
  std::string step;
  std::string reason;
  uint64_t generation = 0;

  static constexpr json::FieldOption json_options[] = {
      {"generation", json::kOmitEmpty},
  };
  bool operator==(const AutoChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(AutoChoice, (), (step, reason, generation))

struct VideoPlan {
  std::string codec;
  bool copy = false;
  int64_t width = 0;
  int64_t height = 0;
  std::string hdr;
  int64_t dv_profile = 0;
  int64_t bit_depth = 0;
  bool tone_map = false;
  std::string encoder;
  // Not in JSON.
  bool keep_dv = false;      // the copy keeps its Dolby Vision
  bool strip_dv = false;     // the copy over HLS sends only the base layer
  bool deinterlace = false;  // the source is interlaced

  static constexpr json::FieldOption json_options[] = {
      {"codec", json::kOmitEmpty},      {"width", json::kOmitEmpty},
      {"height", json::kOmitEmpty},     {"hdr", json::kOmitEmpty},
      {"dv_profile", json::kOmitEmpty}, {"bit_depth", json::kOmitEmpty},
      {"encoder", json::kOmitEmpty},
  };
  bool operator==(const VideoPlan&) const = default;
};
BOOST_DESCRIBE_STRUCT(VideoPlan, (),
                      (codec, copy, width, height, hdr, dv_profile, bit_depth, tone_map, encoder))

struct AudioPlan {
  int64_t index = 0;
  std::string codec;
  bool copy = false;
  int64_t channels = 0;
  std::optional<AudioEffects> effects;  // absent unless an effect applies
  // Not in JSON: what the FFmpeg arguments and the frame grid need.
  int64_t bitrate = 0;
  std::string source_layout;       // set only when effects apply
  int64_t source_channels = 0;     // set only when effects apply
  hwdevice::AudioFilters filters;  // set only when effects apply
  // The track's sample rate: a converted track's frame grid, and the ticks
  // FFmpeg hands a copied track's packets to its filters in.
  int64_t source_rate = 0;

  static constexpr json::FieldOption json_options[] = {
      {"codec", json::kOmitEmpty},
      {"channels", json::kOmitEmpty},
      {"effects", json::kOmitEmpty},
  };
  bool operator==(const AudioPlan&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioPlan, (), (index, codec, copy, channels, effects))

struct AudioTrack {
  int64_t index = 0;
  std::string codec;
  int64_t channels = 0;
  std::string language;
  std::string title;
  bool default_ = false;

  static constexpr json::FieldOption json_options[] = {
      {"language", json::kOmitEmpty},
      {"title", json::kOmitEmpty},
  };
  bool operator==(const AudioTrack&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioTrack, (), (index, codec, channels, language, title, default_))

struct SubtitleTrack {
  std::string id;  // "s<stream>", "x<sidecar>" or "d<download>"
  std::string language;
  std::string title;
  std::string codec;
  std::string format;  // "webvtt", "ass" or "image"
  std::string url;
  bool forced = false;
  bool default_ = false;
  bool burn_in_only = false;
  bool external = false;
  std::string source;  // "embedded", "sidecar" or "opensubtitles"
  std::string release;
  bool hearing_impaired = false;
  int64_t timing_ms = 0;
  bool timing_shared = false;
  bool timing_applied = false;

  static constexpr json::FieldOption json_options[] = {
      {"language", json::kOmitEmpty},
      {"title", json::kOmitEmpty},
      {"url", json::kOmitEmpty},
      {"release", json::kOmitEmpty},
      {"timing_ms", json::kOmitEmpty},
      {"timing_shared", json::kOmitEmpty},
      {"timing_applied", json::kOmitEmpty},
  };
  bool operator==(const SubtitleTrack&) const = default;
};
BOOST_DESCRIBE_STRUCT(SubtitleTrack, (),
                      (id, language, title, codec, format, url, forced, default_, burn_in_only,
                       external, source, release, hearing_impaired, timing_ms, timing_shared,
                       timing_applied))

// A subtitle file beside a video; never sent as JSON. Its place in the list
// sidecars_for gives fixes its "x" id.
struct Sidecar {
  std::string path;
  std::string language;
  std::string codec;
  bool forced = false;
  bool operator==(const Sidecar&) const = default;
};

// Records other parts of playback fill in a decision.
struct Segment {
  int64_t id = 0;
  std::string kind;  // "intro", "recap", "credits", "preview" or "commercial"
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool final = false;  // the last credits block
  std::string source;
  double confidence = 0;

  static constexpr json::FieldOption json_options[] = {{"end_ms", json::kOmitEmpty}};
  bool operator==(const Segment&) const = default;
};
BOOST_DESCRIBE_STRUCT(Segment, (), (id, kind, start_ms, end_ms, final, source, confidence))

struct Chapter {
  int64_t start_ms = 0;
  std::string name;

  static constexpr json::FieldOption json_options[] = {{"name", json::kOmitEmpty}};
  bool operator==(const Chapter&) const = default;
};
BOOST_DESCRIBE_STRUCT(Chapter, (), (start_ms, name))

// A recording still being written.
struct Growing {
  Time started_at;
  Time ends_at;
  bool operator==(const Growing&) const = default;
};
BOOST_DESCRIBE_STRUCT(Growing, (), (started_at, ends_at))

struct AdaptiveRendition {
  std::string session_id;  // empty for a live family
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;  // advertised peak bandwidth, audio included

  static constexpr json::FieldOption json_options[] = {{"session_id", json::kOmitEmpty}};
  bool operator==(const AdaptiveRendition&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdaptiveRendition, (), (session_id, width, height, bitrate))

struct AdaptiveStream {
  std::vector<AdaptiveRendition> renditions;
  bool operator==(const AdaptiveStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdaptiveStream, (), (renditions))

struct Trickplay {
  int64_t interval_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t count = 0;
  int64_t sheets = 0;
  std::string url;  // "{sheet}" stands for the sheet number
  bool operator==(const Trickplay&) const = default;
};
BOOST_DESCRIBE_STRUCT(Trickplay, (),
                      (interval_ms, width, height, columns, rows, count, sheets, url))

struct UpNext {
  int64_t file_id = 0;
  int64_t episode_id = 0;
  int64_t show_id = 0;
  std::string show_title;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  std::string still_path;
  int64_t runtime_min = 0;
  bool season_finale = false;

  static constexpr json::FieldOption json_options[] = {
      {"still_path", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty},
  };
  bool operator==(const UpNext&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpNext, (),
                      (file_id, episode_id, show_id, show_title, season_number, episode_number,
                       title, still_path, runtime_min, season_finale))

struct Decision {
  std::optional<AdaptiveStream> adaptive;
  // The capabilities the decision was made with, handed on to the session.
  std::shared_ptr<const hwdevice::Capabilities> caps;
  Mode mode = Mode::Direct;
  std::vector<std::string> reasons;
  std::string protocol;  // "file" or "hls"
  std::string playlist;
  std::string url;
  std::string mime_type;
  std::string play_id;
  std::string session_id;
  int64_t duration_ms = 0;
  std::optional<Growing> growing;
  int64_t start_ms = 0;
  int64_t resume_ms = 0;
  int64_t bitrate = 0;
  std::optional<AutoChoice> auto_choice;  // JSON "auto"
  VideoPlan video;
  AudioPlan audio;
  std::vector<AudioTrack> audio_tracks;
  std::vector<SubtitleTrack> subtitles;
  std::string subtitle_id;
  std::optional<SubtitleTrack> burn_in;
  std::vector<Segment> segments;
  std::vector<Chapter> chapters;
  int64_t credits_ms = 0;
  int64_t watched_at_ms = 0;
  int64_t up_next_ms = 0;
  std::optional<UpNext> next_episode;
  std::optional<Trickplay> trickplay;
  // The media token a player appends to this decision's URLs.
  std::optional<auth::MediaToken> media_token;

  static constexpr json::FieldOption json_options[] = {
      {"adaptive", json::kOmitEmpty},    {"playlist", json::kOmitEmpty},
      {"mime_type", json::kOmitEmpty},   {"session_id", json::kOmitEmpty},
      {"growing", json::kOmitEmpty},     {"auto_choice", json::kOmitEmpty, "auto"},
      {"subtitle_id", json::kOmitEmpty}, {"burn_in", json::kOmitEmpty},
      {"chapters", json::kOmitEmpty},    {"next_episode", json::kOmitEmpty},
      {"trickplay", json::kOmitEmpty},   {"media_token", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Decision, (),
                      (adaptive, mode, reasons, protocol, playlist, url, mime_type, play_id,
                       session_id, duration_ms, growing, start_ms, resume_ms, bitrate, auto_choice,
                       video, audio, audio_tracks, subtitles, subtitle_id, burn_in, segments,
                       chapters, credits_ms, watched_at_ms, up_next_ms, next_episode, trickplay,
                       media_token))

}  // namespace vc::playback
