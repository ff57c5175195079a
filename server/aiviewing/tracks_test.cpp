// The timed lines of WebVTT text and the best track for a person's
// languages.
#include "aiviewing/tracks.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "aiviewing/tracks_testing.h"

namespace vc::aiviewing {
namespace {

using testing::track_of;

// Times are hours, minutes, seconds with a point or a comma, hours optional: 02:03,456 is 2 *
// 60000 + 3456 = 123456. The cues stand out of order to test the sort. "Early" at 12 s repeats the
// cue before it and is dropped, while the one at 16 s follows "Middle" and stays. The cue holding
// only tags and the one without spaces around its arrow give nothing.
TEST(VttCues, ReadsTimingTextAndWindow) {
  const std::string vtt =
      "WEBVTT\r\n\r\nNOTE a comment\r\n\r\nintro\r\n01:02:03.456 --> 01:02:05.000 line:90%\r\n"
      "<i>Run!</i>\r\n\r\n02:03,456 --> 02:04,000\r\n{\\an8}Up here\r\n  and <b>here</b> \r\n\r\n"
      "00:00:10.000 --> 00:00:11.000\nEarly\n\n00:00:12.000 --> 00:00:13.000\nEarly\n\n"
      "00:00:14.000 --> 00:00:15.000\nMiddle\n\n00:00:16.000 --> 00:00:17.000\nEarly\n\n"
      "00:00:18.000 --> 00:00:19.000\n<i></i>\n\n00:00:20.000-->00:00:21.000\nNo spaces\n";
  // Both ends of the window count: 14000..123456 keeps the cues at exactly 14000 and 123456. A
  // window opening one millisecond after the last start, 3723457, is empty.
  const struct {
    int64_t from, to;
    std::vector<SceneCue> want;
  } cases[] = {
      {0,
       INT64_MAX,
       {{10000, "Early"},
        {14000, "Middle"},
        {16000, "Early"},
        {123456, "Up here and here"},
        {3723456, "Run!"}}},
      {14000, 123456, {{14000, "Middle"}, {16000, "Early"}, {123456, "Up here and here"}}},
      {3723457, INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.from, c.to));
    EXPECT_EQ(vtt_cues(vtt, c.from, c.to), c.want);
  }
  // A line of cue text is made plain and cut to 400 characters.
  const std::string long_cue = "00:01.000 --> 00:02.000\n" + std::string(900, 'w') + "\n";
  const auto cues = vtt_cues(long_cue, 0, INT64_MAX);
  ASSERT_EQ(cues.size(), 1u);
  // The bound is in bytes: 400 letters plus the bytes of an ellipsis, which takes more than one in
  // UTF-8.
  EXPECT_LE(cues[0].text.size(), 400u + std::string_view("…").size());
}

// Each case puts the expected winner second, except the tie, so picking index 0 blindly fails.
TEST(BestTrack, NotForcedFirstThenTheEarlierWantedLanguage) {
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, bool>> tracks;  // language, forced
    std::vector<std::string> wanted;
    size_t want;
  } cases[] = {
      {"a full French beats a forced English", {{"en", true}, {"fr", false}}, {"en"}, 1},
      {"the first wanted language wins", {{"fr", false}, {"en", false}}, {"en", "fr"}, 1},
      {"an earlier language beats a closer later one",
       {{"fr-FR", false}, {"en-GB", false}},
       {"en-US", "fr-FR"},
       1},
      {"the same tag beats the same base", {{"en-GB", false}, {"en-US", false}}, {"en-US"}, 1},
      {"ties go to the earlier track", {{"de", false}, {"it", false}}, {"en"}, 0},
      {"an empty wanted entry matches nothing", {{"", false}, {"fr", false}}, {"", "fr"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SceneTrack> tracks;
    // Only the language and the forced flag vary; the text is left empty.
    for (const auto& [lang, forced] : c.tracks) tracks.push_back(track_of(lang, forced, ""));
    EXPECT_EQ(best_track(tracks, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace vc::aiviewing
