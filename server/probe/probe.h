// What a video file holds, learned by running FFprobe: the container, its
// duration and streams with the facts playback needs, the start time and the
// chapters. Also the stored probe record (the JSON text kept with each media
// file) and the text/image classification of subtitle codecs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::probe {

struct VideoStream {
  int64_t Index = 0;
  std::string Codec;
  std::string Profile;
  int64_t Width = 0;
  int64_t Height = 0;
  double FrameRate = 0;  // rounded to three decimals
  std::string PixelFormat;
  int64_t BitDepth = 0;
  std::string HDR;  // "", "hdr10", "hlg" or "dolbyvision"
  int64_t DVProfile = 0;
  int64_t BitRate = 0;
  std::string Language;
  std::string Title;
  bool Default = false;
  // Not in the stream's JSON form; kept in the stored record's "extra".
  int64_t DVCompat = 0;
  int64_t DVLevel = 0;
  std::string CodecTag;   // four ASCII letters or digits, lower-cased
  bool Detailed = false;  // DVCompat, DVLevel, CodecTag and FieldOrder are known
  std::string FieldOrder;

  static constexpr json::FieldOption json_options[] = {
      {"Index", 0, "index"},
      {"Codec", 0, "codec"},
      {"Profile", json::kOmitEmpty, "profile"},
      {"Width", 0, "width"},
      {"Height", 0, "height"},
      {"FrameRate", json::kOmitEmpty, "frameRate"},
      {"PixelFormat", json::kOmitEmpty, "pixelFormat"},
      {"BitDepth", json::kOmitEmpty, "bitDepth"},
      {"HDR", json::kOmitEmpty, "hdr"},
      {"DVProfile", json::kOmitEmpty, "dvProfile"},
      {"BitRate", json::kOmitEmpty, "bitRate"},
      {"Language", json::kOmitEmpty, "language"},
      {"Title", json::kOmitEmpty, "title"},
      {"Default", 0, "default"},
  };
  bool operator==(const VideoStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(VideoStream, (),
                      (Index, Codec, Profile, Width, Height, FrameRate, PixelFormat, BitDepth, HDR,
                       DVProfile, BitRate, Language, Title, Default))

struct AudioStream {
  int64_t Index = 0;
  std::string Codec;
  std::string Profile;
  int64_t Channels = 0;
  std::string ChannelLayout;
  int64_t SampleRate = 0;
  int64_t BitRate = 0;
  std::string Language;
  std::string Title;
  bool Default = false;
  // Not in the stream's JSON form; kept in the stored record's "extra".
  bool Commentary = false;
  bool Descriptive = false;  // audio description for the visually impaired

  static constexpr json::FieldOption json_options[] = {
      {"Index", 0, "index"},
      {"Codec", 0, "codec"},
      {"Profile", json::kOmitEmpty, "profile"},
      {"Channels", 0, "channels"},
      {"ChannelLayout", json::kOmitEmpty, "channelLayout"},
      {"SampleRate", json::kOmitEmpty, "sampleRate"},
      {"BitRate", json::kOmitEmpty, "bitRate"},
      {"Language", json::kOmitEmpty, "language"},
      {"Title", json::kOmitEmpty, "title"},
      {"Default", 0, "default"},
  };
  bool operator==(const AudioStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioStream, (),
                      (Index, Codec, Profile, Channels, ChannelLayout, SampleRate, BitRate,
                       Language, Title, Default))

struct SubtitleStream {
  int64_t Index = 0;
  std::string Codec;
  std::string Language;
  std::string Title;
  bool Default = false;
  bool Forced = false;
  bool Image = false;  // an image subtitle by SubtitleKind

  static constexpr json::FieldOption json_options[] = {
      {"Index", 0, "index"},
      {"Codec", 0, "codec"},
      {"Language", json::kOmitEmpty, "language"},
      {"Title", json::kOmitEmpty, "title"},
      {"Default", 0, "default"},
      {"Forced", 0, "forced"},
      {"Image", 0, "image"},
  };
  bool operator==(const SubtitleStream&) const = default;
};
BOOST_DESCRIBE_STRUCT(SubtitleStream, (), (Index, Codec, Language, Title, Default, Forced, Image))

struct Chapter {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Title;

  static constexpr json::FieldOption json_options[] = {
      {"StartMs", 0, "startMs"},
      {"EndMs", 0, "endMs"},
      {"Title", json::kOmitEmpty, "title"},
  };
  bool operator==(const Chapter&) const = default;
};
BOOST_DESCRIBE_STRUCT(Chapter, (), (StartMs, EndMs, Title))

// One video packet of VideoPackets; never stored.
struct Packet {
  int64_t PtsUs = 0;
  int64_t DtsUs = 0;
  bool Key = false;
  bool operator==(const Packet&) const = default;
};

struct MediaInfo {
  std::string Container;   // first name of FormatName ("matroska", "mov")
  std::string FormatName;  // FFprobe's list as reported
  int64_t DurationMs = 0;
  int64_t BitRate = 0;
  int64_t Size = 0;
  std::vector<VideoStream> Video;
  std::vector<AudioStream> Audio;
  std::vector<SubtitleStream> Subtitles;
  // Not in the JSON form; kept in the stored record's "extra".
  int64_t StartUs = 0;
  std::vector<Chapter> Chapters;
  bool Extended = false;  // StartUs, Chapters and the video details are known

  static constexpr json::FieldOption json_options[] = {
      {"Container", 0, "container"},
      {"FormatName", 0, "formatName"},
      {"DurationMs", 0, "durationMs"},
      {"BitRate", json::kOmitEmpty, "bitRate"},
      {"Size", json::kOmitEmpty, "size"},
      {"Video", 0, "video"},
      {"Audio", 0, "audio"},
      {"Subtitles", 0, "subtitles"},
  };
  bool operator==(const MediaInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(MediaInfo, (),
                      (Container, FormatName, DurationMs, BitRate, Size, Video, Audio, Subtitles))

// The stored probe record: the MediaInfo's JSON form plus "extra" when
// Extended holds. Compact, fields in declared order, so equal values give
// byte-identical text.
Result<std::string> Encode(const MediaInfo& info);
// Reads a stored record back; a record without "extra" gives Extended false.
Result<MediaInfo> Parse(std::string_view text);

// "text", "image" or "" for a subtitle codec name (exact names).
std::string_view SubtitleKind(std::string_view codec);

// The reduction of an FFprobe JSON report (format, streams, chapters) to a
// MediaInfo; unreadable numbers read as 0. Errors only for text that is not
// JSON ("parse ffprobe output: …").
Result<MediaInfo> reduce_report(std::string_view report);

// Something that can probe a file; the scanner holds one so a fake can stand in.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<MediaInfo> Probe(const Context& ctx, const std::string& path) = 0;
};

// Runs FFprobe. Holds only its two settings; safe to share between threads.
class Prober final : public Interface {
 public:
  std::string Path;     // the FFprobe executable; empty means "ffprobe" on PATH
  Duration Timeout{0};  // limit of Probe, Chapters and StartTime; 0 means 60 s

  Result<MediaInfo> Probe(const Context& ctx, const std::string& path) override;
  Result<std::vector<Chapter>> Chapters(const Context& ctx, const std::string& path);
  // Container start time in microseconds.
  Result<int64_t> StartTime(const Context& ctx, const std::string& path);
  // Presentation times of the first video stream's keyframes, microseconds
  // after the container start, in file order. Streamed, no time-out.
  Result<std::vector<int64_t>> Keyframes(const Context& ctx, const std::string& path);
  // The first video stream's packets between two absolute file times (µs),
  // handed to fn on the caller's thread; fn answers false to stop, which ends
  // FFprobe at once and is no error.
  Status VideoPackets(const Context& ctx, const std::string& path, int64_t start_us, int64_t end_us,
                      const std::function<bool(const Packet&)>& fn);

  std::string bin() const { return Path.empty() ? "ffprobe" : Path; }
  Duration timeout() const;

 private:
  Result<std::string> run(const Context& ctx, std::vector<std::string> args);
};

}  // namespace vc::probe
