// What a video file holds, learned by running FFprobe: the container, its
// duration and streams with the facts playback needs, the start time and the
// chapters. Also the stored probe record (the JSON text kept with each media
// file) and the text/image classification of subtitle codecs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::probe {

// Stored media records have lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// A video stream's reorder_depth when the stored record does not tell it.
constexpr int64_t kReorderUnknown = -1;

struct VideoStream {
  int64_t index = 0;
  std::string codec;
  std::string profile;
  int64_t width = 0;
  int64_t height = 0;
  double frame_rate = 0;  // rounded to three decimals
  std::string pixel_format;
  int64_t bit_depth = 0;
  std::string hdr;  // "", "hdr10", "hlg" or "dolbyvision"
  int64_t dv_profile = 0;
  int64_t bit_rate = 0;
  std::string language;
  std::string title;
  bool default_ = false;
  // Not in the stream's JSON form; kept in the stored record's "extra".
  int64_t dv_compat = 0;
  int64_t dv_level = 0;
  std::string codec_tag;  // four ASCII letters or digits, lower-cased
  bool detailed = false;  // dv_compat, dv_level, codec_tag, field_order and reorder_depth are known
  std::string field_order;
  // How many pictures the decoder holds back to show them in order
  // (FFprobe's has_b_frames): above 0, pictures are stored out of the
  // order they show in. kReorderUnknown: the stored record does not tell
  // (one stored before it was probed).
  int64_t reorder_depth = 0;

  static constexpr json::FieldOption json_options[] = {
      {"profile", json::kOmitEmpty},      {"frame_rate", json::kOmitEmpty},
      {"pixel_format", json::kOmitEmpty}, {"bit_depth", json::kOmitEmpty},
      {"hdr", json::kOmitEmpty},          {"dv_profile", json::kOmitEmpty},
      {"bit_rate", json::kOmitEmpty},     {"language", json::kOmitEmpty},
      {"title", json::kOmitEmpty},
  };
  bool operator==(const VideoStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(VideoStream, (),
                      (index, codec, profile, width, height, frame_rate, pixel_format, bit_depth,
                       hdr, dv_profile, bit_rate, language, title, default_))

struct AudioStream {
  int64_t index = 0;
  std::string codec;
  std::string profile;
  int64_t channels = 0;
  std::string channel_layout;
  int64_t sample_rate = 0;
  int64_t bit_rate = 0;
  std::string language;
  std::string title;
  bool default_ = false;
  // Not in the stream's JSON form; kept in the stored record's "extra".
  bool commentary = false;
  bool descriptive = false;  // audio description for the visually impaired

  static constexpr json::FieldOption json_options[] = {
      {"profile", json::kOmitEmpty},     {"channel_layout", json::kOmitEmpty},
      {"sample_rate", json::kOmitEmpty}, {"bit_rate", json::kOmitEmpty},
      {"language", json::kOmitEmpty},    {"title", json::kOmitEmpty},
  };
  bool operator==(const AudioStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioStream, (),
                      (index, codec, profile, channels, channel_layout, sample_rate, bit_rate,
                       language, title, default_))

struct SubtitleStream {
  int64_t index = 0;
  std::string codec;
  std::string language;
  std::string title;
  bool default_ = false;
  bool forced = false;
  bool image = false;  // an image subtitle by SubtitleKind

  static constexpr json::FieldOption json_options[] = {
      {"language", json::kOmitEmpty},
      {"title", json::kOmitEmpty},
  };
  bool operator==(const SubtitleStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(SubtitleStream, (), (index, codec, language, title, default_, forced, image))

struct Chapter {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string title;

  static constexpr json::FieldOption json_options[] = {
      {"title", json::kOmitEmpty},
  };
  bool operator==(const Chapter&) const = default;
};
BOOST_DESCRIBE_STRUCT(Chapter, (), (start_ms, end_ms, title))

// One video packet of video_packets; never stored.
struct Packet {
  // The decode time where FFprobe tells no presentation time (AVI).
  int64_t pts_us = 0;
  // None where FFprobe tells none: Matroska keeps presentation times only,
  // and the first packets read after a seek have no decode time.
  std::optional<int64_t> dts_us;
  bool key = false;
  bool operator==(const Packet&) const = default;
};

struct MediaInfo {
  std::string container;    // first name of format_name ("matroska", "mov")
  std::string format_name;  // FFprobe's list as reported
  int64_t duration_ms = 0;
  int64_t bit_rate = 0;
  int64_t size = 0;
  std::vector<VideoStream> video;
  std::vector<AudioStream> audio;
  std::vector<SubtitleStream> subtitles;
  // Not in the JSON form; kept in the stored record's "extra".
  int64_t start_us = 0;
  std::vector<Chapter> chapters;
  bool extended = false;  // start_us, chapters and the video details are known

  static constexpr json::FieldOption json_options[] = {
      {"bit_rate", json::kOmitEmpty},
      {"size", json::kOmitEmpty},
  };
  bool operator==(const MediaInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(MediaInfo, (),
                      (container, format_name, duration_ms, bit_rate, size, video, audio,
                       subtitles))

// The stored probe record: the MediaInfo's JSON form plus "extra" when
// Extended holds. Compact, fields in declared order, so equal values give
// byte-identical text.
Result<std::string> encode(const MediaInfo& info);
// Reads a stored record back; a record without "extra" gives Extended false.
Result<MediaInfo> parse(std::string_view text);

// Whether FFmpeg reads the file as a playlist (the HLS or concat reader),
// following it to the files it names: such a "video" is never opened.
bool is_playlist(const MediaInfo& info);

// "text", "image" or "" for a subtitle codec name (exact names).
std::string_view subtitle_kind(std::string_view codec);

// The reduction of an FFprobe JSON report (format, streams, chapters) to a
// MediaInfo; unreadable numbers read as 0. Errors only for text that is not
// JSON ("parse ffprobe output: …").
Result<MediaInfo> reduce_report(std::string_view report);

// Something that can probe a file; the scanner holds one so a fake can stand in.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<MediaInfo> probe(const Context& ctx, const std::string& path) = 0;
};

// What a play start asks FFprobe: a file's probe, its chapters, its start
// time and its video packets near a time; an Off form on a server that
// probes nothing.
class Probes : public Interface {
 public:
  // Whether the server probes files at all; false only for the Off form, so
  // a step that works before its first call may skip.
  virtual bool available() const = 0;
  virtual Result<std::vector<Chapter>> chapters(const Context& ctx, const std::string& path) = 0;
  // Container start time in microseconds.
  virtual Result<int64_t> start_time(const Context& ctx, const std::string& path) = 0;
  // The first video stream's packets between two absolute file times (µs),
  // handed to fn on the caller's thread; fn answers false to stop, which ends
  // FFprobe at once and is no error.
  virtual Status video_packets(const Context& ctx, const std::string& path, int64_t start_us,
                               int64_t end_us, const std::function<bool(const Packet&)>& fn) = 0;
};

// The prober of a server that runs no FFprobe: not available, and every
// probe fails as unavailable, so chapters come only from extended probes
// and no keyframe is looked up near a time.
class ProberOff final : public Probes {
 public:
  bool available() const override { return false; }
  Result<MediaInfo> probe(const Context&, const std::string&) override { return fail(refused()); }
  Result<std::vector<Chapter>> chapters(const Context&, const std::string&) override {
    return fail(refused());
  }
  Result<int64_t> start_time(const Context&, const std::string&) override {
    return fail(refused());
  }
  Status video_packets(const Context&, const std::string&, int64_t, int64_t,
                       const std::function<bool(const Packet&)>&) override {
    return fail(refused());
  }

 private:
  static Error refused() { return {ErrorKind::Unavailable, "no FFprobe on this server"}; }
};

// One Off form for every record made without a prober.
Probes& prober_off();

// Runs FFprobe. Holds only its two settings; safe to share between threads.
class Prober final : public Probes {
 public:
  // path: the FFprobe executable, empty for "ffprobe" on PATH; timeout: the
  // limit of probe, chapters and start_time, 0 for 60 s.
  Prober() = default;
  explicit Prober(std::string path, Duration timeout = {})
      : path_(std::move(path)), timeout_(timeout) {}

  bool available() const override { return true; }
  Result<MediaInfo> probe(const Context& ctx, const std::string& path) override;
  Result<std::vector<Chapter>> chapters(const Context& ctx, const std::string& path) override;
  // Container start time in microseconds.
  Result<int64_t> start_time(const Context& ctx, const std::string& path) override;
  // Presentation times of the first video stream's keyframes, microseconds
  // after the container start, in file order. Streamed, no time-out.
  Result<std::vector<int64_t>> keyframes(const Context& ctx, const std::string& path);
  // The first video stream's packets between two absolute file times (µs),
  // handed to fn on the caller's thread; fn answers false to stop, which ends
  // FFprobe at once and is no error.
  Status video_packets(const Context& ctx, const std::string& path, int64_t start_us,
                       int64_t end_us, const std::function<bool(const Packet&)>& fn) override;

  // How much later than its decode time the decoder gives out a picture
  // of the first video stream (its reorder delay in frames, at the
  // stream's frame rate); 0 when its pictures are stored in order.
  Result<int64_t> reorder_delay_us(const Context& ctx, const std::string& path);

  std::string bin() const { return path_.empty() ? "ffprobe" : path_; }
  Duration effective_timeout() const;

 private:
  Result<std::string> run(const Context& ctx, std::vector<std::string> args);

  std::string path_;
  Duration timeout_{0};
};

}  // namespace vc::probe
