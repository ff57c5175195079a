// Test support of the session tests: the clip they play, a bounded wait, and
// the standard MP4 parser's reading of a play.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4.h"
#include "playback/container/lavfi_testing.h"
#include "testing/testing.h"

namespace vc::playback {

// FFprobe's standard output for args; a failed run fails the test.
inline std::string ffprobe_out(const std::vector<std::string>& args) {
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffprobe", args);
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return out.str();
}

// One sample of a track as the standard MP4 parser the web players build
// on reads it (tools/hls-check/samples.mjs): times in the track's ticks and
// in µs, the index of the media segment that holds it. The parser's keys
// are the members' names as they are.
struct ParsedSample {
  static constexpr json::FieldOption json_options[] = {{"dts_us", 0, "dts_us"},
                                                       {"cts_us", 0, "cts_us"}};
  int64_t segment = 0;
  int64_t dts = 0, cts = 0, duration = 0, size = 0;
  bool sync = false;
  int64_t dts_us = 0, cts_us = 0;
};
BOOST_DESCRIBE_STRUCT(ParsedSample, (), (segment, dts, cts, duration, size, sync, dts_us, cts_us))
struct ParsedTrack {
  static constexpr json::FieldOption json_options[] = {{"media_time", 0, "media_time"},
                                                       {"empty_us", 0, "empty_us"}};
  int64_t id = 0, timescale = 0;
  std::string codec;
  int64_t media_time = 0, empty_us = 0;  // the init's edit list
  std::vector<ParsedSample> samples;
};
BOOST_DESCRIBE_STRUCT(ParsedTrack, (), (id, timescale, codec, media_time, empty_us, samples))
struct ParsedPlay {
  std::vector<ParsedTrack> tracks;
};
BOOST_DESCRIBE_STRUCT(ParsedPlay, (), (tracks))

// The files (an init, then media segments) read in play order by the
// standard parser. A missing node or parser, or one that refuses a file,
// fails the test.
inline ParsedPlay parse_files(const std::vector<std::string>& files) {
  std::vector<std::string> args{testing::source_dir() + "/tools/hls-check/samples.mjs"};
  args.insert(args.end(), files.begin(), files.end());
  auto run = ffexec::command(Context(), "node", args)->output();
  EXPECT_TRUE(run.status) << "node " << args[0] << ": " << run.status.error().message();
  auto parsed = json::decode<ParsedPlay>(run.out);
  EXPECT_TRUE(parsed) << parsed.error().message() << ": " << run.out.substr(0, 200);
  return parsed ? *parsed : ParsedPlay{};
}

// A test film from lavfi (lavfi::make_film, 24 fps); a failed run fails
// the test.
inline void make_lavfi_film(const std::string& path, int seconds,
                            const std::vector<std::string>& codec_args) {
  Status st = lavfi::make_film(path, seconds, codec_args);
  EXPECT_TRUE(st) << st.error().message();
}

// A file's keyframe times in µs, sorted, and its duration, as FFprobe reads
// them.
struct FilmFacts {
  std::vector<int64_t> keyframes;
  int64_t duration_ms = 0;
};
inline FilmFacts film_facts(const std::string& path) {
  FilmFacts out;
  std::istringstream in(ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time,flags:format=duration", "-of", "csv", path}));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f[0] == "packet" && f.size() >= 3 && f[2].starts_with("K"))
      out.keyframes.push_back(std::llround(std::atof(f[1].c_str()) * 1e6));
    if (f[0] == "format" && f.size() >= 2)
      out.duration_ms = std::llround(std::atof(f[1].c_str()) * 1000);
  }
  std::sort(out.keyframes.begin(), out.keyframes.end());
  return out;
}

// A two-minute 640×360 H.264 + AAC clip with a 2 s GOP, made once per test
// program with the real FFmpeg. The sound starts one AAC priming frame
// (1024 samples) late, so the muxer need not shift the whole file and the
// keyframes lie exactly on every second second.
inline const std::string& clip() {
  static testing::TempDir dir;
  static std::string path = [] {
    std::string p = dir.file("clip.mkv");
    Status st = lavfi::make_with_ffmpeg(p, {"-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=size=640x360:rate=24",
                                            "-itsoffset",
                                            "0.021333",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440:sample_rate=48000",
                                            "-t",
                                            "120",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-g",
                                            "48",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-c:a",
                                            "aac"});
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }();
  return path;
}

// The clip under a name the in-process packager doesn't read, for tests of
// FFmpeg's runs serving a copied play.
inline const std::string& clip_for_runs() {
  static std::string path = [] {
    std::string p = clip() + ".runs";
    std::error_code ec;
    std::filesystem::create_hard_link(clip(), p, ec);
    if (ec) std::filesystem::copy_file(clip(), p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p;
  }();
  return path;
}

using testing::eventually;
// A 100 s 320×180 H.264 + AAC MP4 with a 4 s GOP (24 fps, a keyframe every
// 96 frames), made once per test program: a seek between two keyframes
// lands up to 4 s before the time asked for.
inline const std::string& gop_clip() {
  static testing::TempDir dir;
  static std::string path = [] {
    std::string p = dir.file("gop.mp4");
    Status st = lavfi::make_with_ffmpeg(p, {"-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=size=320x180:rate=24",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440:sample_rate=48000",
                                            "-t",
                                            "100",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-g",
                                            "96",
                                            "-keyint_min",
                                            "96",
                                            "-sc_threshold",
                                            "0",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "64k"});
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }();
  return path;
}

// Each picture a file shows, by the MD5 of its decoded bytes, with its
// presentation time in seconds: on the file's own clock where own_clock,
// else from where FFmpeg starts the file.
inline std::vector<std::pair<std::string, double>> picture_md5s(const std::string& file,
                                                                bool own_clock) {
  std::vector<std::string> args{"-i", file,        "-map",        "0:v:0", "-enc_time_base",
                                "-1", "-fps_mode", "passthrough", "-f",    "framemd5",
                                "-"};
  if (own_clock) args.insert(args.begin(), "-copyts");
  io::StringWriter text;
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args));
  cmd->Stdout = &text;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  // "#tb 0: 1/1000" for Matroska, then "0, dts, pts, duration, size, md5".
  std::vector<std::pair<std::string, double>> out;
  double tb = 0;
  for (const auto& line : split(text.str(), '\n')) {
    if (line.starts_with("#tb 0:")) {
      const auto parts = split(trim(line.substr(6)), '/');
      if (parts.size() == 2) tb = std::atof(parts[0].c_str()) / std::atof(parts[1].c_str());
    }
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() < 6) continue;
    out.emplace_back(std::string(trim(f[5])), std::atof(f[2].c_str()) * tb);
  }
  return out;
}

// Every picture of a file from its start, `frames` of them, decoded small
// and grey: testsrc2's moving pattern and counter tell neighbours apart.
inline std::vector<std::string> small_pictures(const std::string& file, int frames) {
  constexpr size_t kBytes = 64 * 36;
  io::StringWriter out;
  auto cmd = ffexec::command(
      Context{}, "ffmpeg",
      ffexec::ffmpeg_args({"-i", file, "-map", "0:v:0", "-frames:v", std::to_string(frames), "-vf",
                           "scale=64:36:flags=area,format=gray", "-fps_mode", "passthrough", "-f",
                           "rawvideo", "-"}));
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> pictures;
  for (size_t at = 0; at + kBytes <= out.str().size(); at += kBytes)
    pictures.push_back(out.str().substr(at, kBytes));
  return pictures;
}

// Which of `pictures` is most like `one`, by mean absolute difference.
inline size_t closest(const std::vector<std::string>& pictures, const std::string& one) {
  size_t best = 0;
  int64_t best_sum = INT64_MAX;
  for (size_t i = 0; i < pictures.size(); ++i) {
    int64_t sum = 0;
    for (size_t j = 0; j < one.size() && j < pictures[i].size(); ++j)
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(one[j])) -
                      static_cast<int>(static_cast<unsigned char>(pictures[i][j])));
    if (sum < best_sum) {
      best_sum = sum;
      best = i;
    }
  }
  return best;
}

}  // namespace vc::playback
