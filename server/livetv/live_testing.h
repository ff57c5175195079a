// Broadcast-like MPEG-TS fixtures made by FFmpeg, and a stand-in ffprobe
// that prints a given answer, for the tests of the live output.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffexec/ffexec.h"

namespace vc::livetv::testing {

inline Status make_ts(const std::string& path, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& codec_args) {
  std::vector<std::string> a{"-y"};
  a.insert(a.end(), inputs.begin(), inputs.end());
  a.insert(a.end(), codec_args.begin(), codec_args.end());
  a.insert(a.end(), {"-f", "mpegts", path});
  return ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(a))->run();
}

inline std::vector<std::string> lavfi(const std::string& video, int seconds) {
  return {"-f", "lavfi",
          "-i", video,
          "-f", "lavfi",
          "-i", "sine=frequency=440:sample_rate=48000",
          "-t", std::to_string(seconds)};
}

// 1080i29.97 MPEG-2 at 8 Mbit/s with AC-3 5.1, a key frame each second: the
// fake tuner's channel.
inline Status make_mpeg2_1080i(const std::string& path, int seconds = 4) {
  return make_ts(path, lavfi("testsrc2=size=1920x1080:rate=30000/1001", seconds),
                 {"-c:v", "mpeg2video", "-b:v",        "8M",   "-maxrate", "8M",  "-bufsize",
                  "4M",   "-flags",     "+ilme+ildct", "-top", "1",        "-g",  "30",
                  "-c:a", "ac3",        "-ac",         "6",    "-b:a",     "384k"});
}

// 720p59.94 H.264 at 2 Mbit/s with stereo AAC.
inline Status make_h264_720p(const std::string& path, int seconds = 4) {
  return make_ts(path, lavfi("testsrc2=size=1280x720:rate=60000/1001", seconds),
                 {"-c:v", "libx264",  "-preset", "veryfast", "-b:v", "2M",       "-maxrate",
                  "2M",   "-bufsize", "2M",      "-g",       "60",   "-pix_fmt", "yuv420p",
                  "-c:a", "aac",      "-ac",     "2",        "-b:a", "128k"});
}

// HEVC 10-bit marked as PQ (HDR10). NOTE: ffprobe 5.1 reports no field
// order for it; its pictures are frames.
inline Status make_hevc_hdr10(const std::string& path) {
  return make_ts(path, lavfi("testsrc2=size=640x360:rate=25", 2),
                 {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                  "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                  "smpte2084", "-colorspace", "bt2020nc", "-c:a", "aac"});
}

// 480i HEVC coded as field pictures, top field first (8-bit, SDR).
inline Status make_hevc_fields(const std::string& path) {
  return make_ts(path, lavfi("testsrc2=size=720x480:rate=30000/1001", 2),
                 {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                  "log-level=error:interlace=tff", "-b:v", "2M", "-c:a", "aac"});
}

// H.264 with two sound streams: MP2 in English, then AAC in French.
inline Status make_two_languages(const std::string& path) {
  std::vector<std::string> in{"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                              "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000",
                              "-t", "2"};
  return make_ts(path, in,
                 {"-map",
                  "0:v",
                  "-map",
                  "1:a",
                  "-map",
                  "2:a",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-flags",
                  "+ildct+ilme",
                  "-c:a:0",
                  "mp2",
                  "-c:a:1",
                  "aac",
                  "-metadata:s:a:0",
                  "language=ENG",
                  "-metadata:s:a:1",
                  "language=fre"});
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A script at path that appends its arguments to path + ".calls", then
// runs body (sh).
inline void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << path << ".calls'\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

inline int count_lines(const std::string& path) {
  std::string s = read_file(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace vc::livetv::testing
