// Test support for seek thumbnails: the clip the tests make sheets of, and
// the head of a JPEG picture of a given size.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::trickplay::fixtures {

// 1010 s of 640×360 at one frame a second with a key frame every 10 s:
// 101 tiles on 2 sheets.
struct Clip {
  vc::testing::TempDir dir;
  std::string path = dir.file("clip.mp4");
  Clip() {
    auto cmd = ffexec::command(
        Context{}, "ffmpeg",
        ffexec::ffmpeg_args({"-y", "-f", "lavfi", "-i",
                             "testsrc2=size=640x360:rate=1:duration=1010", "-c:v", "libx264",
                             "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", path}));
    Status st = cmd->run();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
};

// A baseline frame header after an APP0 segment and a fill byte.
inline std::string jpeg_head(int w, int h) {
  std::string s = "\xFF\xD8";
  s += std::string("\xFF\xE0\x00\x10JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += "\xFF\xFF";
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  s += std::string(12, '\x01');
  return s;
}

}  // namespace vc::trickplay::fixtures
