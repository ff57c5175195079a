/*
 * Feeds hand-written packet listings to FrameTimes and compares what reaches the callback. One
 * table collects a single time per packet and can cut the text anywhere between writes; the other
 * keeps the stream, both times and the key flag.
 */
#include "playback/container/frame_times.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vc::playback {
namespace {

TEST(FrameTimes, ReadsPacketLines) {
  struct Case {
    std::string name;
    // Each string is one call of write, so a case can break a line in the middle of a number.
    std::vector<std::string> writes;
    std::vector<int64_t> want;
  } cases[] = {
      {"time base then packets",
       {"#tb 0: 1/1000\n0, 0, 40, 33, 100, 0x1\n0, 40, 80, 33, 1, 0x2\n"},
       {40'000, 80'000}},
      {"lines split across writes",
       {"#tb 1: 1/90", "000\n1,  9000", "0, 180000, 1, 2, 0x0\n"},
       {2'000'000}},
      {"third field unreadable takes the second", {"#tb 0: 1/10\n0, 7, N/A, 1\n"}, {700'000}},
      {"unknown stream and short lines ignored", {"#tb 0: 1/10\n1, 5, 5, 1\n0, 5\n# other\n"}, {}},
      {"bad time bases ignored", {"#tb 0: 0/10\n#tb 1: 1/x\n0, 1, 1, 1\n1, 1, 1, 1\n"}, {}},
      {"large ticks in integer µs", {"#tb 0: 1/48000\n0, 0, 345600000, 1\n"}, {7'200'000'000}},
      {"an over-long rest is dropped",
       {"#tb 0: 1/1\n0, 1, " + std::string(5000, '1'), "\n0, 1, 2, 3\n"},
       {2'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got;
    // The int64_t parameter picks the constructor that hands on time_us(): the presentation time
    // when there is one, else the decode time.
    FrameTimes ft([&](int64_t t) { got.push_back(t); });
    for (const auto& w : c.writes) EXPECT_TRUE(ft.write(w));
    EXPECT_EQ(got, c.want);
  }
}

// The whole packet: which stream, and each time FFmpeg wrote, so a
// listing of several streams tells a picture's decode time from its
// presentation time.
TEST(FrameTimes, ReadsWholePackets) {
  struct Want {
    // A copy of the label, because FramePacket::stream is a view into the reader's buffer and does
    // not outlast the callback.
    std::string stream;
    std::optional<int64_t> dts_us, pts_us;
    // True by default, as in FramePacket, so cases without an F= field need not name it.
    bool key = true;
    bool operator==(const Want&) const = default;
  };
  struct Case {
    std::string name;
    std::string text;
    // Ticks are scaled by the base of their own stream: 960 at 1/48000 are 20'000 µs, 43740 at
    // 1/90000 are 486'000 µs.
    std::vector<Want> want;
  } cases[] = {
      {"two streams, a picture decoded before it shows",
       "#tb 0: 1/90000\n#tb 1: 1/48000\n1, 960, 960, 1024\n0, 43740, 51240, 3750\n",
       {{"1", 20'000, 20'000}, {"0", 486'000, 569'333}}},
      {"flags: only the key bit makes a keyframe",
       "#tb 0: 1/10\n0, 1, 1, 1, 9, 0x1, F=0x0, S=1, 8\n0, 2, 2, 1, 9, 0x2, F=0x3\n"
       "0, 3, 3, 1, 9, 0x3, S=1, 8\n0, 4, 4, 1, 9, 0x4, F=0x4\n",
       {{"0", 100'000, 100'000, false},
        {"0", 200'000, 200'000, true},
        {"0", 300'000, 300'000, true},
        {"0", 400'000, 400'000, false}}},
      {"a time FFmpeg leaves out",
       "#tb 0: 1/10\n0, N/A, 7, 1\n0, 3, N/A, 1\n",
       {{"0", std::nullopt, 700'000}, {"0", 300'000, std::nullopt}}},
      {"neither time: no packet", "#tb 0: 1/10\n0, N/A, N/A, 1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Want> got;
    FrameTimes ft([&](const FramePacket& p) {
      got.push_back({std::string(p.stream), p.dts_us, p.pts_us, p.key});
    });
    EXPECT_TRUE(ft.write(c.text));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vc::playback
