/*
 * Checks the helpers around a live session's output: the size of the segment folder, the reading
 * of ffmpeg's progress text, the captions flag and the one-variant master playlist. The folder
 * test uses real files in a temporary directory. The progress test feeds one writer under a fake
 * clock, so each write builds on the state left by those before it and their order matters.
 */
#include "livetv/live_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/testing.h"

namespace vc::livetv {
namespace {

TEST(LiveOutput, FolderBytes) {
  vc::testing::TempDir dir;
  EXPECT_EQ(directory_bytes(dir.path()).value(), 0);
  std::ofstream(dir.file("segment-000000001.ts")) << std::string(1000, 'x');
  std::ofstream(dir.file("live.m3u8")) << "#EXTM3U\n";
  std::filesystem::create_directory(dir.file("sub"));
  std::ofstream(dir.file("sub/deep.ts")) << std::string(5000, 'x');  // not counted
  // 1000 bytes of segment plus 8 of playlist: the seven characters of #EXTM3U and a line ending.
  EXPECT_EQ(directory_bytes(dir.path()).value(), 1008);
  auto missing = directory_bytes(dir.file("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(LiveOutput, ProgressLines) {
  vc::testing::FakeClock clock;
  LiveProgressWriter w(clock);
  EXPECT_EQ(w.speed(), 0);
  // N/A is not a number, so neither the speed nor its time is set.
  ASSERT_TRUE(w.write("frame=10\nspeed=N/A\nprogress=continue\n"));
  EXPECT_EQ(w.speed(), 0);
  EXPECT_EQ(w.progress_at_ns(), 0);
  // A line split across writes is read once whole.
  ASSERT_TRUE(w.write("frame=20\nspe"));
  ASSERT_TRUE(w.write("ed=1.25x \n"));
  EXPECT_EQ(w.speed(), 1.25);
  EXPECT_EQ(w.progress_at_ns(), clock.now().unix_nano());
  clock.advance(std::chrono::seconds(1));
  // Zero, infinite and negative speeds are ignored, and the last good value stays.
  ASSERT_TRUE(w.write("speed=0x\nspeed=inf\nspeed=-2\n"));
  EXPECT_EQ(w.speed(), 1.25);
  ASSERT_TRUE(w.write("speed=" + std::string(300, '1')));  // no line ending: dropped
  // The leading line ending closes the overlong line, so speed=3 starts a line of its own and is
  // read.
  ASSERT_TRUE(w.write("\nspeed=3\n"));
  EXPECT_EQ(w.speed(), 3);
  EXPECT_EQ(w.progress_at_ns(), clock.now().unix_nano());
}

TEST(LiveOutput, CaptionsFlag) {
  SourceInfo with;
  with.captions = true;
  with.captions_known = true;
  SourceInfo without;
  without.captions_known = true;
  SourceInfo unknown;
  struct Row {
    const char* mode;
    const char* encoder;
    // A reference: the sources above must outlive the rows.
    const SourceInfo& source;
    int flag;
  };
  const Row rows[] = {
      {"video", "h264_amf", with, 1},    {"video", "h264_qsv", unknown, 1},
      {"video", "libx264", with, 2},     {"video", "h264_nvenc", without, 1},
      {"original", "h264_amf", with, 2}, {"remux", "libx264", unknown, 0},
      {"audio", "libx264", without, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.encoder);
    EXPECT_EQ(live_captions_flag(r.mode, r.encoder, r.source), r.flag);
  }
}

TEST(LiveOutput, OneVariantMaster) {
  SourceInfo src;
  src.audio_language = "fre";
  // A rate of 0 is written as 20000000. The first argument decides the captions entry: 0 leaves it
  // out, 1 writes NONE, 2 names CC1.
  std::string unknown = live_master(0, 0, src);
  EXPECT_NE(unknown.find("BANDWIDTH=20000000"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("live.m3u8"), std::string::npos);
  EXPECT_NE(unknown.find("LANGUAGE=\"fr\""), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("CLOSED-CAPTIONS"), std::string::npos);

  std::string none = live_master(1, 3'500'000, src);
  EXPECT_NE(none.find("BANDWIDTH=3500000"), std::string::npos) << none;
  EXPECT_NE(none.find("CLOSED-CAPTIONS=NONE"), std::string::npos) << none;

  std::string cc = live_master(2, 0, src);
  EXPECT_NE(cc.find("INSTREAM-ID=\"CC1\""), std::string::npos) << cc;
  // Text that is no language code becomes "und", where "fre" was shortened to "fr".
  src.audio_language = "not a code";
  EXPECT_NE(live_master(0, 0, src).find("\"und\""), std::string::npos);
}

}  // namespace
}  // namespace vc::livetv
