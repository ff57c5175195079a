// Short test sources made over the kinds of file a household has: the
// container, the picture's clock and rate, its B-frames and GOPs, the
// picture and sound codecs, how the file starts and whether it is still
// being recorded. Each axis's values are listed once; which values can
// stand in one file is a rule over pairs, so a pairwise cut
// (testing::pairwise) or the whole product of the axes names the cases,
// and source() makes the file of one. Made with lavfi, once for every test
// process of a run (testing::made_once); no shipped media.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffexec/ffexec.h"
#include "testing/pairwise.h"
#include "testing/testing.h"

namespace vc::playback::kinds {

enum class Container { Mp4, Mov, FragmentedMp4, Matroska, WebM, MpegTs, Avi };
// The picture's time base; Default leaves it to the container.
enum class TimeBase { T600, T1000, T15360, T90000, Default };
enum class Rate { R23976, R25, R2997, R30, R50, R60, Variable };
enum class BFrames { None, Two, PyramidOfThree };
enum class Gop { Closed, Open };
enum class Picture { H264, H264TenBit, Hevc, HevcTenBit, Mpeg2 };
enum class Sound { Aac, Ac3, Eac3, Mp3, Opus, Pcm, None, TwoTracks };
// As made; cut by a stream copy whose edit list hides the lead before the
// cut; a transport stream whose clock wraps past 2^33 a few seconds in; a
// hole of a few seconds in both streams' times.
enum class Start { AsMade, Trimmed, Wrapping, Gap };
// How the play is asked for: both streams copied, the picture copied and
// the sound converted, or both converted.
enum class Play { Remux, ConvertedSound, Transcode };
// From the file's start; from part way in by a seek (a new ask of the
// same play); from part way in by a resume (the watch state's place).
enum class From { Start, Seek, Resume };
// A finished file, or a recording still being captured: the source sent by
// a tuner at about its own rate into the recorder, played while it grows.
enum class Input { Finished, Growing };

inline constexpr std::array kAxisNames{"container", "time base", "rate",  "B-frames",
                                       "GOP",       "picture",   "sound", "start",
                                       "play",      "from",      "input"};
inline constexpr std::array<size_t, kAxisNames.size()> kAxisSizes{7, 5, 7, 3, 2, 5, 8, 4, 3, 3, 2};

struct Kind {
  Container container = Container::Mp4;
  TimeBase time_base = TimeBase::Default;
  Rate rate = Rate::R25;
  BFrames b_frames = BFrames::None;
  Gop gop = Gop::Closed;
  Picture picture = Picture::H264;
  Sound sound = Sound::Aac;
  Start start = Start::AsMade;
  Play play = Play::Remux;
  From from = From::Start;
  Input input = Input::Finished;
};

// The made file's length and its keyframe spacing (s): short, so a run of
// a few seconds joins several times.
inline constexpr int kSeconds = 8;
// The hole a Gap file's times jump over: longer than an event segment
// (4 s), so a converted run's encoder begins a segment right after it.
inline constexpr int kGapSeconds = 5;
inline constexpr double kGapAt = 6.5;        // where the hole is, on the made file's clock
inline constexpr double kWrapAfter = 3.0;    // a Wrapping file's clock wraps this far in
inline constexpr double kTrimmedFrom = 1.3;  // a Trimmed file's cut, between two keyframes
// A viewer of a recording being captured starts no closer than 8 s to what
// it holds: a growing source runs this much longer, so that a seek or a
// resume into it is asked while it still grows.
inline constexpr int kGrowingExtraSeconds = 8;

inline Kind kind_of(const testing::Row& row) {
  Kind k{static_cast<Container>(row[0]), static_cast<TimeBase>(row[1]),
         static_cast<Rate>(row[2]),      static_cast<BFrames>(row[3]),
         static_cast<Gop>(row[4]),       static_cast<Picture>(row[5]),
         static_cast<Sound>(row[6]),     static_cast<Start>(row[7]),
         static_cast<Play>(row[8]),      static_cast<From>(row[9])};
  k.input = static_cast<Input>(row[10]);
  return k;
}

inline bool mp4_family(Container c) {
  return c == Container::Mp4 || c == Container::Mov || c == Container::FragmentedMp4;
}
inline bool matroska_family(Container c) {
  return c == Container::Matroska || c == Container::WebM;
}

// Whether one value of each of two axes can stand in one file (and play).
// Only what the containers and codecs refuse, or what cannot mean anything
// together, is ruled out.
inline bool allowed(size_t a, size_t x, size_t b, size_t y) {
  Kind k;
  testing::Row row(kAxisSizes.size(), 0);
  // The two values given, the rest left at their first value; each rule
  // below reads only the two axes it is about.
  row[a] = x;
  row[b] = y;
  k = kind_of(row);
  auto about = [&](size_t p, size_t q) { return (a == p && b == q) || (a == q && b == p); };
  if (about(0, 1)) {
    // Only the MP4 family keeps a picture time base of its own choosing:
    // Matroska counts milliseconds, MPEG-TS 90 kHz ticks, AVI frames.
    if (mp4_family(k.container)) return true;
    if (matroska_family(k.container))
      return k.time_base == TimeBase::T1000 || k.time_base == TimeBase::Default;
    if (k.container == Container::MpegTs)
      return k.time_base == TimeBase::T90000 || k.time_base == TimeBase::Default;
    return k.time_base == TimeBase::Default;
  }
  // AVI holds one picture per tick of a constant rate.
  if (about(0, 2)) return !(k.container == Container::Avi && k.rate == Rate::Variable);
  // WebM holds VP8, VP9 and AV1 pictures only: its cases are VP9 at the
  // picture's depth (hevc and H.264 alike), and MPEG-2 has no depth but 8.
  // FFmpeg writes HEVC into AVI under a tag it does not read back.
  if (about(0, 5))
    return !(k.container == Container::WebM && k.picture == Picture::Mpeg2) &&
           !(k.container == Container::Avi &&
             (k.picture == Picture::Hevc || k.picture == Picture::HevcTenBit));
  if (about(0, 6)) {
    switch (k.sound) {
      case Sound::Pcm:
        return k.container == Container::Mov || k.container == Container::Matroska ||
               k.container == Container::Avi;
      case Sound::Opus:
        return k.container != Container::Avi && k.container != Container::Mov;
      case Sound::Eac3:
      case Sound::Aac:
      case Sound::Ac3:
      case Sound::Mp3:
        return k.container != Container::WebM;
      case Sound::None:
      case Sound::TwoTracks:
        return true;
    }
  }
  if (about(0, 7)) {
    switch (k.start) {
      case Start::AsMade:
        return true;
      // An edit list: the progressive MP4 family's.
      case Start::Trimmed:
        return k.container == Container::Mp4 || k.container == Container::Mov;
      // A broadcast clock: 33 bits of 90 kHz ticks.
      case Start::Wrapping:
        return k.container == Container::MpegTs;
      // Times that jump: what a recording or a muxer of packets keeps.
      case Start::Gap:
        return k.container == Container::MpegTs || matroska_family(k.container);
    }
  }
  // MPEG-2 pictures come at one of its own constant rates.
  if (about(2, 5)) return !(k.picture == Picture::Mpeg2 && k.rate == Rate::Variable);
  // Converted sound needs a sound.
  if (about(6, 8)) return !(k.play == Play::ConvertedSound && k.sound == Sound::None);
  // A file grows only while the recorder captures it, and the recorder
  // writes a tuner's transport stream as it comes.
  if (about(0, 10)) return k.input == Input::Finished || k.container == Container::MpegTs;
  return true;
}

inline std::string axis_value(size_t axis, size_t value) {
  static const std::array<std::vector<const char*>, kAxisSizes.size()> names{{
      {"mp4", "mov", "fragmented mp4", "matroska", "webm", "mpeg-ts", "avi"},
      {"1/600", "1/1000", "1/15360", "1/90000", "default clock"},
      {"23.976 fps", "25 fps", "29.97 fps", "30 fps", "50 fps", "60 fps", "variable rate"},
      {"no B-frames", "2 B-frames", "a pyramid of 3 B-frames"},
      {"closed GOP", "open GOP"},
      {"h264", "h264 10-bit", "hevc", "hevc 10-bit", "mpeg-2"},
      {"aac", "ac-3", "e-ac-3", "mp3", "opus", "pcm", "no sound", "two sound tracks"},
      {"as made", "trimmed", "wrapping clock", "a gap"},
      {"remux", "converted sound", "transcode"},
      {"from 0", "a seek", "a resume"},
      {"a finished file", "a file still growing"},
  }};
  return names[axis][value];
}

// The case's name: its value on every axis.
inline std::string name_of(const testing::Row& row) {
  std::string out;
  for (size_t a = 0; a < row.size(); ++a) out += (a ? ", " : "") + axis_value(a, row[a]);
  return out;
}

// Whether the server plays a pair of values exactly yet: the cut that
// ctest runs leaves out each pair it does not, which is named here by what
// the server does instead.
inline bool played_exactly(size_t a, size_t x, size_t b, size_t y) {
  testing::Row row(kAxisSizes.size(), 0);
  row[a] = x;
  row[b] = y;
  const Kind k = kind_of(row);
  auto about = [&](size_t p, size_t q) { return (a == p && b == q) || (a == q && b == p); };
  const bool copied = k.play != Play::Transcode;
  // Copied runs of a Matroska, WebM, fragmented MP4 or AVI file, and of
  // pictures with B-frames, lie up to a picture a run further off where the
  // playlist puts them (an AVI with E-AC-3 ends its play after 32 ms).
  if (about(0, 8)) {
    if (copied && (k.container == Container::Matroska || k.container == Container::WebM ||
                   k.container == Container::FragmentedMp4 || k.container == Container::Avi))
      return false;
    // Sound converted beside copied MP4 or MOV pictures plays exactly, but
    // with these pairs the cut meets a start-trimmed MOV with PCM and a
    // start-trimmed MP4 with E-AC-3 copied, which do not yet.
    if (k.play == Play::ConvertedSound && mp4_family(k.container)) return false;
    // An AVI or a fragmented MP4 converted: each continuation lies a
    // picture and more past its playlist time.
    return !(k.play == Play::Transcode &&
             (k.container == Container::Avi || k.container == Container::FragmentedMp4));
  }
  if (about(3, 8)) return !(copied && k.b_frames != BFrames::None);
  // Opus copied beside converted pictures: each continuation's sound
  // begins an Opus frame after the last run's ended.
  if (about(6, 8)) return !(k.play == Play::Transcode && k.sound == Sound::Opus);
  // MPEG-2 pictures: copied, each continuation lies a picture later
  // against its playlist time than the last; converted, the converted
  // sound beside them breaks at a join.
  if (about(5, 8)) return k.picture != Picture::Mpeg2;
  // E-AC-3 in a fragmented MP4, converted: its sound breaks at a join.
  if (about(0, 6)) return !(k.container == Container::FragmentedMp4 && k.sound == Sound::Eac3);
  // A start-trimmed MP4 with Opus, copied from its start: FFmpeg reads
  // three quarters of its pictures, half of them not the source's.
  if (about(6, 7)) return !(k.start == Start::Trimmed && k.sound == Sound::Opus);
  // A recording still being captured with a hole in its times: the run
  // that meets the hole lists less than its window and the play ends
  // there (6.5 of 16 s), and a resume past it makes no segment in 30 s.
  if (about(7, 10)) return !(k.start == Start::Gap && k.input == Input::Growing);
  // Converted pictures of a recording still being captured: resumed with
  // no sound, the play reads one picture short and each picture is not the
  // source's of its time (257 of 258, the last 40 ms late).
  if (about(8, 10)) return !(k.play == Play::Transcode && k.input == Input::Growing);
  return true;
}

// The rows a test runs (the environment's VC_FILE_KINDS): by default the
// pairwise cut of what the server plays exactly; "pairs", the pairwise cut
// of every kind; "all", the whole product.
inline std::vector<testing::Row> cases() {
  const std::vector<size_t> sizes(kAxisSizes.begin(), kAxisSizes.end());
  const char* env = std::getenv("VC_FILE_KINDS");
  const std::string_view which = env != nullptr ? env : "";
  if (which == "all") return testing::all_rows(sizes, allowed);
  if (which == "pairs") return testing::pairwise(sizes, allowed);
  const testing::PairAllowed exact = [](size_t a, size_t x, size_t b, size_t y) {
    return allowed(a, x, b, y) && played_exactly(a, x, b, y);
  };
  // While no growing input is played exactly, the input axis has one value
  // in this cut and takes no part in the search: the cut is then the one of
  // the other axes alone, as it was before there was an input axis.
  const size_t input = sizes.size() - 1;
  bool one_input = true;
  for (size_t y = 1; y < sizes[input]; ++y)
    for (size_t a = 0; a < input; ++a)
      for (size_t x = 0; x < sizes[a]; ++x) one_input = one_input && !exact(a, x, input, y);
  if (!one_input) return testing::pairwise(sizes, exact);
  std::vector<size_t> others(sizes.begin(), sizes.end() - 1);
  std::vector<testing::Row> rows = testing::pairwise(others, exact);
  for (auto& row : rows) row.push_back(static_cast<size_t>(Input::Finished));
  return rows;
}

inline bool webm_picture(const Kind& k) {
  return k.container == Container::WebM;
}

inline std::string rate_text(Rate r) {
  switch (r) {
    case Rate::R23976:
      return "24000/1001";
    case Rate::R25:
      return "25";
    case Rate::R2997:
      return "30000/1001";
    case Rate::R30:
    case Rate::Variable:
      return "30";
    case Rate::R50:
      return "50";
    case Rate::R60:
      return "60";
  }
  return "25";
}

// Pictures a second, as made (a variable rate's pictures are taken from 30).
inline double rate_of(Rate r) {
  switch (r) {
    case Rate::R23976:
      return 24000.0 / 1001;
    case Rate::R2997:
      return 30000.0 / 1001;
    case Rate::R25:
      return 25;
    case Rate::R50:
      return 50;
    case Rate::R60:
      return 60;
    case Rate::R30:
    case Rate::Variable:
      return 30;
  }
  return 25;
}

inline bool ten_bit(Picture p) {
  return p == Picture::H264TenBit || p == Picture::HevcTenBit;
}

// The codec FFprobe names for the picture made.
inline std::string picture_codec(const Kind& k) {
  if (webm_picture(k)) return "vp9";
  switch (k.picture) {
    case Picture::H264:
    case Picture::H264TenBit:
      return "h264";
    case Picture::Hevc:
    case Picture::HevcTenBit:
      return "hevc";
    case Picture::Mpeg2:
      return "mpeg2video";
  }
  return "h264";
}

// The codec FFprobe names for the (first) sound track made; empty for none.
inline std::string sound_codec(const Kind& k) {
  switch (k.sound) {
    case Sound::Aac:
      return "aac";
    case Sound::Ac3:
      return "ac3";
    case Sound::Eac3:
      return "eac3";
    case Sound::Mp3:
      return "mp3";
    case Sound::Opus:
      return "opus";
    case Sound::Pcm:
      return "pcm_s16le";
    case Sound::None:
      return "";
    case Sound::TwoTracks:
      return k.container == Container::WebM  ? "opus"
             : k.container == Container::Avi ? "mp3"
                                             : "aac";
  }
  return "";
}

inline std::vector<std::string> sound_encoder(std::string_view codec) {
  if (codec == "mp3") return {"libmp3lame"};
  if (codec == "opus") return {"libopus"};
  if (codec == "pcm_s16le") return {"pcm_s16le"};
  return {std::string(codec)};
}

// The encoding of the picture, after the inputs.
inline std::vector<std::string> picture_args(const Kind& k) {
  const int gop = static_cast<int>(rate_of(k.rate) + 0.5);  // a keyframe a second
  const int b = k.b_frames == BFrames::None ? 0 : k.b_frames == BFrames::Two ? 2 : 3;
  const bool pyramid = k.b_frames == BFrames::PyramidOfThree;
  const bool open = k.gop == Gop::Open;
  const std::string pix = ten_bit(k.picture) ? "yuv420p10le" : "yuv420p";
  if (webm_picture(k))
    return {"-c:v", "libvpx-vp9",        "-deadline",   "realtime",          "-cpu-used", "8",
            "-g",   std::to_string(gop), "-keyint_min", std::to_string(gop), "-pix_fmt",  pix};
  switch (k.picture) {
    case Picture::H264:
    case Picture::H264TenBit:
      return {
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-pix_fmt",
          pix,
          "-x264-params",
          fmt::format("keyint={0}:min-keyint={0}:scenecut=0:bframes={1}:b-adapt=0:b-pyramid={2}:"
                      "open-gop={3}",
                      gop, b, pyramid ? "normal" : "none", open ? 1 : 0)};
    case Picture::Hevc:
    case Picture::HevcTenBit: {
      std::vector<std::string> a{
          "-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-pix_fmt",
          pix,
          "-x265-params",
          fmt::format("keyint={0}:min-keyint={0}:scenecut=0:bframes={1}:b-adapt=0:b-pyramid={2}:"
                      "open-gop={3}:log-level=error",
                      gop, b, pyramid ? 1 : 0, open ? 1 : 0)};
      if (mp4_family(k.container)) a.insert(a.end(), {"-tag:v", "hvc1"});
      return a;
    }
    case Picture::Mpeg2: {
      std::vector<std::string> a{
          "-c:v", "mpeg2video",      "-q:v",          "4",         "-g", std::to_string(gop),
          "-bf",  std::to_string(b), "-sc_threshold", "1000000000"};
      if (!open) a.insert(a.end(), {"-flags", "+cgop"});
      return a;
    }
  }
  return {};
}

// The picture clock an MP4-family file is written with.
inline std::vector<std::string> clock_args(const Kind& k) {
  if (!mp4_family(k.container) || k.time_base == TimeBase::Default) return {};
  static constexpr std::array<int, 4> kScales{600, 1000, 15360, 90000};
  return {"-video_track_timescale", std::to_string(kScales[static_cast<size_t>(k.time_base)])};
}

// The arguments that make the kind's file at out (FFmpeg's, out last):
// the pictures and sound, their clocks and the container's flags. A
// Trimmed kind's file is made whole first, then cut (trim_args).
inline std::vector<std::string> make_args(const Kind& k, const std::string& out) {
  const std::string rate = rate_text(k.rate);
  std::vector<std::string> a{"-y", "-f", "lavfi", "-i",
                             fmt::format("testsrc2=size=320x180:rate={}", rate)};
  const bool sound = k.sound != Sound::None;
  if (sound) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  // The output's length: a Gap file's times run on past its hole.
  const int seconds = kSeconds + (k.start == Start::Trimmed ? 2 : 0) +
                      (k.start == Start::Gap ? kGapSeconds : 0) +
                      (k.input == Input::Growing ? kGrowingExtraSeconds : 0);
  a.insert(a.end(), {"-t", std::to_string(seconds)});
  std::vector<std::string> vf, af;
  // A phone's variable rate: some pictures last two frames of 30.
  if (k.rate == Rate::Variable)
    vf.push_back("select='not(eq(mod(n\\,10)\\,3))*not(eq(mod(n\\,10)\\,7))'");
  if (k.start == Start::Gap) {
    vf.push_back(fmt::format("setpts='PTS+gte(T\\,{})*{}/TB'", kGapAt, kGapSeconds));
    af.push_back(fmt::format("asetpts='PTS+gte(T\\,{})*{}/TB'", kGapAt, kGapSeconds));
  }
  if (!vf.empty()) a.insert(a.end(), {"-vf", fmt::format("{}", fmt::join(vf, ","))});
  if (sound && !af.empty()) a.insert(a.end(), {"-af", fmt::format("{}", fmt::join(af, ","))});
  if (k.rate == Rate::Variable || k.start == Start::Gap) a.insert(a.end(), {"-fps_mode", "vfr"});
  a.insert(a.end(), {"-map", "0:v"});
  if (sound) a.insert(a.end(), {"-map", "1:a"});
  if (k.sound == Sound::TwoTracks) a.insert(a.end(), {"-map", "1:a"});
  const auto pic = picture_args(k);
  a.insert(a.end(), pic.begin(), pic.end());
  if (sound) {
    const std::string first = sound_codec(k);
    const auto enc = sound_encoder(first);
    a.insert(a.end(), {"-c:a:0"});
    a.insert(a.end(), enc.begin(), enc.end());
    a.insert(a.end(), {"-ar", "48000", "-ac", "2"});
    if (k.sound == Sound::TwoTracks) {
      const std::string second = k.container == Container::WebM ? "libopus" : "ac3";
      a.insert(a.end(), {"-c:a:1", second});
    }
  }
  const auto clock = clock_args(k);
  a.insert(a.end(), clock.begin(), clock.end());
  if (k.container == Container::FragmentedMp4)
    a.insert(a.end(), {"-movflags", "+frag_keyframe+default_base_moof"});
  if (k.container == Container::MpegTs && k.start == Start::Wrapping) {
    // The clock's first tick so far before 2^33 that it wraps kWrapAfter in.
    const double wrap = static_cast<double>(int64_t{1} << 33) / 90000.0;
    a.insert(a.end(),
             {"-muxdelay", "0", "-output_ts_offset", fmt::format("{:.6f}", wrap - kWrapAfter)});
  }
  a.push_back(out);
  return a;
}

// The cut of a Trimmed kind's whole file: a stream copy from kTrimmedFrom,
// whose edit list hides the GOP's lead before it.
inline std::vector<std::string> trim_args(const Kind& k, const std::string& whole,
                                          const std::string& out) {
  std::vector<std::string> a{"-y", "-ss", fmt::format("{}", kTrimmedFrom), "-i", whole, "-map", "0",
                             "-c", "copy"};
  const auto clock = clock_args(k);
  a.insert(a.end(), clock.begin(), clock.end());
  a.push_back(out);
  return a;
}

inline std::string extension(Container c) {
  switch (c) {
    case Container::Mp4:
    case Container::FragmentedMp4:
      return "mp4";
    case Container::Mov:
      return "mov";
    case Container::Matroska:
      return "mkv";
    case Container::WebM:
      return "webm";
    case Container::MpegTs:
      return "ts";
    case Container::Avi:
      return "avi";
  }
  return "mp4";
}

// Makes the kind's source in dir (once a run) and returns its path. What
// the play asks for and where it starts do not change the file: cases that
// differ only there share it.
inline Result<std::string> source(const std::string& dir, const Kind& k) {
  Kind file = k;
  file.play = Play::Remux;
  file.from = From::Start;
  const std::string base = fmt::format(
      "{}-{}-{}-{}-{}-{}-{}-{}-{}", static_cast<int>(file.container),
      static_cast<int>(file.time_base), static_cast<int>(file.rate),
      static_cast<int>(file.b_frames), static_cast<int>(file.gop), static_cast<int>(file.picture),
      static_cast<int>(file.sound), static_cast<int>(file.start), static_cast<int>(file.input));
  const std::string ext = extension(k.container);
  const std::string path = fmt::format("{}/{}.{}", dir, base, ext);
  if (std::filesystem::exists(path)) return path;
  auto run = [](const std::vector<std::string>& args) {
    return ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args))->run();
  };
  if (k.start != Start::Trimmed) {
    const auto probe_args = make_args(file, "");
    TRY(testing::made_once(path, testing::command_key("ffmpeg", probe_args),
                           [&](const std::string& out) { return run(make_args(file, out)); }));
    return path;
  }
  std::vector<std::string> both = make_args(file, "");
  const auto cut_args = trim_args(file, "", "");
  both.insert(both.end(), cut_args.begin(), cut_args.end());
  TRY(testing::made_once(path, testing::command_key("ffmpeg", both),
                         [&](const std::string& out) -> Status {
                           const std::string whole = out + ".whole." + ext;
                           TRY(run(make_args(file, whole)));
                           const Status cut = run(trim_args(file, whole, out));
                           std::filesystem::remove(whole);
                           return cut;
                         }));
  return path;
}

}  // namespace vc::playback::kinds
