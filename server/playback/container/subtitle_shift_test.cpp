/*
 * Pins down the exact text that shifting gives for WebVTT and ASS, and the reading and writing of
 * ASS times on their own. Each table runs one input through several shifts and compares whole
 * strings, so a lost line end or cue setting fails too.
 */
#include "playback/container/subtitle_shift.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

TEST(ShiftSubtitle, WebVttCuesMoveAndThoseEndingByTheShiftGo) {
  const std::string vtt =
      "WEBVTT\n\nNOTE dropped\n\n00:00:00.500 --> 00:00:01.900\ngone\n\n"
      "00:00:01.000 --> 00:00:03.000 align:start\nkept\n\n";
  struct Case {
    std::string_view name;
    int64_t shift_ms;
    std::string_view want;
  };
  // At 2000 ms the first cue, ending at 1.9 s, goes, and the second would start at -1 s and is
  // held at 0. The note is gone from every shifted result but survives the zero shift.
  const Case cases[] = {
      {"earlier by 2 s", 2000, "WEBVTT\n\n00:00:00.000 --> 00:00:01.000 align:start\nkept\n\n"},
      {"later by 1.5 s", -1500,
       "WEBVTT\n\n00:00:02.000 --> 00:00:03.400\ngone\n\n"
       "00:00:02.500 --> 00:00:04.500 align:start\nkept\n\n"},
      {"a cue ending exactly at the shift goes", 3000, "WEBVTT\n\n"},
      {"zero leaves the bytes as they are", 0, vtt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(shift_subtitle(vtt, "webvtt", c.shift_ms), c.want);
  }
  EXPECT_EQ(shift_subtitle("not a subtitle", "webvtt", 1000), "WEBVTT\n\n");
}

TEST(ShiftSubtitle, AssDialogueMovesInCentisecondsAndEverythingElseStays) {
  const std::string head = "[Events]\r\nFormat: Layer, Start, End, Style, Text\r\n";
  // The comma in the text and the CRLF ending check that only the two times are rewritten.
  const std::string line = "Dialogue: 0,0:00:05.00,0:00:07.50,Default,,0,0,0,,Hi, there\r\n";
  struct Case {
    std::string_view name;
    int64_t shift_ms;
    std::string want;
  };
  // 1234 ms counts as 123 cs, so 5.00 becomes 3.77 and 7.50 becomes 6.27.
  const Case cases[] = {
      {"to the start", 5000,
       head + "Dialogue: 0,0:00:00.00,0:00:02.50,Default,,0,0,0,,Hi, there\r\n"},
      {"ending at the shift goes", 7500, head},
      {"milliseconds truncate to centiseconds", 1234,
       head + "Dialogue: 0,0:00:03.77,0:00:06.27,Default,,0,0,0,,Hi, there\r\n"},
      {"later across a minute", -60000,
       head + "Dialogue: 0,0:01:05.00,0:01:07.50,Default,,0,0,0,,Hi, there\r\n"},
      {"zero", 0, head + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(shift_subtitle(head + line, "ass", c.shift_ms), c.want);
  }
  // A dialogue line whose times do not read stays as it was.
  const std::string odd = "Dialogue: 0,soon,0:00:07.50,Default,,0,0,0,,Hi\n";
  EXPECT_EQ(shift_subtitle(odd, "ass", 1000), odd);
}

TEST(AssTime, ReadsThreePartsAndWritesThemBack) {
  // 1 * 360000 + 2 * 6000 + 345 = 372345; the spaces around the text are trimmed first.
  EXPECT_EQ(parse_ass_time(" 1:02:03.45 "), 372345);
  EXPECT_EQ(parse_ass_time("0:00:00.005"), 1);  // half a centisecond rounds up
  EXPECT_EQ(parse_ass_time("02:03.45"), std::nullopt);
  EXPECT_EQ(parse_ass_time("a:00:00.00"), std::nullopt);
  EXPECT_EQ(format_ass_time(372345), "1:02:03.45");
  EXPECT_EQ(format_ass_time(0), "0:00:00.00");
}

}  // namespace
}  // namespace vc::playback
