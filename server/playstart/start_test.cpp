/*
 * Checks upload_booking against a table of decided and probed rates, with the video copied or
 * converted.
 */
#include "playstart/start.h"

#include <gtest/gtest.h>

namespace vc::playstart {
namespace {

TEST(UploadBooking, RateAndHeadroom) {
  struct Case {
    const char* name;
    int64_t decided, probed;
    bool copied;
    int64_t want;
  };
  // The limit of 10^12 applies to the rate before the headroom is added, so 5 * 10^12 is cut to
  // 10^12 and then grows by a quarter to 1.25 * 10^12.
  const Case cases[] = {
      {"no rate known, transcoded: a quarter more", 0, 0, false, 10'000'000},
      {"no rate known, video copied: two fifths more", 0, 0, true, 11'200'000},
      {"the probe's rate", 0, 5'000'000, true, 7'000'000},
      {"the decision's rate first", 4'000'000, 9'000'000, false, 5'000'000},
      {"at most 10^12", 5'000'000'000'000, 0, false, 1'250'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Decision d;
    d.bitrate = c.decided;
    d.video.copy = c.copied;
    EXPECT_EQ(upload_booking(d, c.probed), c.want);
  }
}

}  // namespace
}  // namespace vc::playstart
