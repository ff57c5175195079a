#include "playback/vod/segment_source.h"

#include <gtest/gtest.h>

#include <optional>

#include "playback/vod/vod.h"

namespace vc::playback {
namespace {

// A request's track comes from the init its source serves: every track
// needs no init (a prepare runs before one is made), a missing track is
// refused rather than answered with the whole segment.
TEST(SegmentSources, TheWantedTrackComesFromTheServedInit) {
  const SourceInit both{.bytes = "init", .video = 1, .audio = 2};
  const SourceInit picture{.bytes = "init", .video = 3, .audio = 0};
  struct Case {
    const char* name;
    std::optional<SourceInit> init;
    Tracks tracks;
    std::optional<uint32_t> id;  // none: kNoSuchTrack
  };
  const Case cases[] = {
      {"every track before an init", std::nullopt, Tracks::All, 0},
      {"every track of an init", both, Tracks::All, 0},
      {"the picture", both, Tracks::Picture, 1},
      {"the sound", both, Tracks::Sound, 2},
      {"the picture before an init", std::nullopt, Tracks::Picture, std::nullopt},
      {"the sound before an init", std::nullopt, Tracks::Sound, std::nullopt},
      {"the sound of a silent init", picture, Tracks::Sound, std::nullopt},
      {"the picture of a silent init", picture, Tracks::Picture, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint32_t> got = track_in(c.init, c.tracks);
    if (c.id) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kNoSuchTrack)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace vc::playback
