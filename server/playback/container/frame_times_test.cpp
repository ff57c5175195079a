#include "playback/container/frame_times.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vc::playback {
namespace {

TEST(FrameTimes, ReadsPacketLines) {
  struct Case {
    std::string name;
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
    FrameTimes ft([&](int64_t t) { got.push_back(t); });
    for (const auto& w : c.writes) EXPECT_TRUE(ft.write(w));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vc::playback
