/*
 * Pins down the stored time text from both sides: what format_time writes, what parse_time
 * accepts, and that the two agree on a round trip. parse_time has a short path for the
 * 24-character stored form and a general parser for the rest, and one test holds the two to the
 * same answers. Since unreadable text gives the zero time instead of an error, the tests check for
 * zero explicitly.
 */
#include "db/time_text.h"

#include <gtest/gtest.h>

namespace vc::db {
namespace {

TEST(TimeText, FormatCutsToMillisecondsInUtc) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  };
  // Rounding would turn .123999999 into .124. The zone cases subtract the offset: 09:08:09 at +2 h
  // is 07:08:09 UTC, and 23:30 on the 5th at -5 h is 04:30 on the 6th.
  const Case cases[] = {
      {"fraction cut, not rounded", Time::from_civil(2026, 3, 5, 7, 8, 9, 123'999'999),
       "2026-03-05T07:08:09.123Z"},
      {"whole second", Time::from_civil(2026, 3, 5, 7, 8, 9), "2026-03-05T07:08:09.000Z"},
      {"other zone converted to UTC", Time::from_civil(2026, 3, 5, 9, 8, 9, 120'000'000, 2 * 3600),
       "2026-03-05T07:08:09.120Z"},
      {"zone that moves the date", Time::from_civil(2026, 3, 5, 23, 30, 0, 0, -5 * 3600),
       "2026-03-06T04:30:00.000Z"},
      {"zero time", Time(), "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_time(c.t), c.want);
  }
}

TEST(TimeText, ParseReadsRfc3339AndGivesZeroForAnythingElse) {
  struct Case {
    const char* text;
    bool zero;
    Time want;
    int offset;
  };
  const Case cases[] = {
      {"", true, {}, 0},
      {"yesterday", true, {}, 0},
      {"2026-13-45T99:00:00Z", true, {}, 0},
      {"2026-03-05 07:08:09Z", true, {}, 0},  // a space is not the letter T
      {"2026-03-05T07:08:09Z", false, Time::from_civil(2026, 3, 5, 7, 8, 9), 0},
      {"2026-03-05T09:08:09.1+02:00", false, Time::from_civil(2026, 3, 5, 7, 8, 9, 100'000'000),
       7200},
      {"2026-03-05T07:08:09,123456789Z", false, Time::from_civil(2026, 3, 5, 7, 8, 9, 123'456'789),
       0},
      {"0001-01-01T00:00:00.000Z", true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Time got = parse_time(c.text);
    EXPECT_EQ(got.is_zero(), c.zero);
    if (!c.zero) {
      EXPECT_EQ(got, c.want);
      // Equality looks at the instant alone: 09:08:09.1+02:00 equals 07:08:09.1 UTC above, so the
      // kept offset of 7200 seconds needs its own check.
      EXPECT_EQ(got.offset(), c.offset);
    }
  }
}

// The stored form is read by the position of its fields; every text of
// that shape, valid or not, reads as the general parser reads it.
TEST(TimeText, StoredFormReadsAsTheGeneralParserReadsIt) {
  // Texts with a bad field drop out of the short path and must end as the general parser ends
  // them. The last one has the right length, 24, but a digit where the Z belongs. For the 1969
  // text the day count is -1, so the sum is (-86400 + 86399) * 1000 + 999 = -1 ms.
  const char* const cases[] = {
      "2026-03-08T06:59:59.999Z",  // the last instant of winter time in New York
      "2026-03-08T07:00:00.000Z",  // and the first of summer time
      "2026-10-25T00:59:59.999Z",  // the change back in Berlin
      "2024-02-29T12:00:00.500Z",  // a leap day
      "1969-12-31T23:59:59.999Z",  // before 1970: the milliseconds floor
      "1900-03-01T00:00:00.001Z", "9999-12-31T23:59:59.999Z", "0001-01-01T00:00:00.001Z",
      "2023-02-29T12:00:00.000Z",  // no such day
      "2026-04-31T12:00:00.000Z", "2026-03-05T24:00:00.000Z", "2026-03-05T07:60:00.000Z",
      "2026-03-05T07:08:60.000Z", "2026-00-05T07:08:09.120Z", "2026-03-00T07:08:09.120Z",
      "0000-03-05T07:08:09.120Z", "2026-03-05T07:08:09.12xZ", "2026-03-05T07:08:09.1200",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto general = parse_rfc3339(text);
    const Time want = general ? *general : Time();
    const Time got = parse_time(text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.offset(), want.offset());
    EXPECT_EQ(format_rfc3339_nano(got), format_rfc3339_nano(want));
  }
}

TEST(TimeText, RoundTripKeepsTheMillisecondInstantAndSortsAsText) {
  // Listed in rising order of instant, which the text comparison below relies on. The last one is
  // at +1 h, so its text reads 06:08:09.120Z.
  const Time times[] = {
      Time::from_civil(1999, 12, 31, 23, 59, 59, 999'999'999),
      Time::from_civil(2000, 1, 1, 0, 0, 0, 1'000'000),
      Time::from_civil(2026, 3, 5, 7, 8, 9, 120'000'000, 3600),
  };
  // Starts empty, which sorts before any time text, so the first pass needs no special case.
  std::string previous;
  for (const Time& t : times) {
    SCOPED_TRACE(format_time(t));
    const std::string text = format_time(t);
    // The text holds three fraction digits, so the first time comes back as .999, not .999999999.
    EXPECT_EQ(parse_time(text), t.truncate_to_millis());
    EXPECT_EQ(format_time(parse_time(text)), text);
    EXPECT_LT(previous, text);
    previous = text;
  }
}

// The year 1 text is readable, yet it is the zero time and so counts as absent like the others.
TEST(TimeText, ParseTimePtrIsAbsentForAbsentEmptyAndUnreadable) {
  EXPECT_EQ(parse_time_ptr(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_time_ptr(std::string()), std::nullopt);
  EXPECT_EQ(parse_time_ptr(std::string("soon")), std::nullopt);
  EXPECT_EQ(parse_time_ptr(std::string("0001-01-01T00:00:00.000Z")), std::nullopt);
  EXPECT_EQ(parse_time_ptr(std::string("2026-03-05T07:08:09.120Z")),
            Time::from_civil(2026, 3, 5, 7, 8, 9, 120'000'000));
}

}  // namespace
}  // namespace vc::db
