/*
 * Pins how instants and durations turn into text and back, using fixed inputs built from civil
 * fields, Unix seconds or chrono literals. The table loops name the current row with SCOPED_TRACE,
 * so a failure shows which text broke, and the parse loops check for success before they read the
 * parsed value.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace vc {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339_milli(zero), "0001-01-01T00:00:00.000Z");
  auto back = parse_rfc3339("0001-01-01T00:00:00.000Z");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_zero());
  // Year 1 begins 719162 days before 1970-01-01, and 719162 * 86400 is 62135596800.
  EXPECT_EQ(zero.unix(), -62135596800);
}

// The written forms at the edges of their fields: four-digit years at both
// ends and past them, the last second of a day, leap days, offsets either
// side of UTC (whole and half hours) and fractions with and without
// trailing zeros.
TEST(Time, WrittenFormsAtTheirEdges) {
  // plain drops the fraction, milli has three digits that are cut and not rounded (999'999'999 ns
  // gives .999), and nano drops trailing zeros: 40'000'000 ns is .040 in milli and .04 in nano.
  struct Case {
    Time t;
    const char* plain;
    const char* milli;
    const char* nano;
  };
  // Nanoseconds count forward from their second even before 1970, so from_unix(-1, 999'000'000)
  // lies one millisecond before the epoch.
  const Case cases[] = {
      {Time::from_civil(1, 1, 1), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
       "0001-01-01T00:00:00Z"},
      {Time::from_civil(999, 12, 31, 23, 59, 59, 1), "0999-12-31T23:59:59Z",
       "0999-12-31T23:59:59.000Z", "0999-12-31T23:59:59.000000001Z"},
      {Time::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999999999Z"},
      {Time::from_civil(10000, 1, 1, 0, 0, 0, 500'000'000), "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00.500Z", "10000-01-01T00:00:00.5Z"},
      {Time::from_civil(2024, 2, 29, 12, 0, 7, 40'000'000).in_offset(-(5 * 3600 + 30 * 60)),
       "2024-02-29T06:30:07-05:30", "2024-02-29T06:30:07.040-05:30",
       "2024-02-29T06:30:07.04-05:30"},
      {Time::from_civil(2026, 12, 31, 23, 30).in_offset(14 * 3600), "2027-01-01T13:30:00+14:00",
       "2027-01-01T13:30:00.000+14:00", "2027-01-01T13:30:00+14:00"},
      {Time::from_unix(-1, 999'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(format_rfc3339(c.t), c.plain);
    EXPECT_EQ(format_rfc3339_milli(c.t), c.milli);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
  }
}

TEST(Time, CivilFieldsAndOffsets) {
  Time t = Time::from_civil(2026, 3, 5, 7, 8, 9, 123'999'999);
  EXPECT_EQ(format_rfc3339_milli(t), "2026-03-05T07:08:09.123Z");
  EXPECT_EQ(format_rfc3339_nano(t), "2026-03-05T07:08:09.123999999Z");
  EXPECT_EQ(t.weekday(), 4);  // a Thursday
  Time plus2 = t.in_offset(2 * 3600);
  // Equality looks at the instant and not at the offset: 09:08:09+02:00 equals 07:08:09Z.
  EXPECT_EQ(plus2, t);
  EXPECT_EQ(format_rfc3339(plus2), "2026-03-05T09:08:09+02:00");
  EXPECT_EQ(format_rfc3339(plus2.utc()), "2026-03-05T07:08:09Z");
  // Month overflow folds into the next year.
  EXPECT_EQ(format_rfc3339(Time::from_civil(2025, 13, 1)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(Time::from_unix(0).year(), 1970);
  // Second -1 belongs to the day before the epoch; a split into days that rounded toward zero
  // would give 1970.
  EXPECT_EQ(Time::from_unix(-1).year(), 1969);
}

TEST(Time, ParseRfc3339Table) {
  // The expected text is in UTC, so the offset is subtracted: 07:08:09,5-01:30 becomes 08:38:09.5.
  // A comma may replace the point and digits past the ninth are dropped, but a point with no digit
  // after it is refused.
  struct Case {
    const char* text;
    bool ok;
    const char* utc_nano;
  } cases[] = {
      {"2026-03-05T07:08:09Z", true, "2026-03-05T07:08:09Z"},
      {"2026-03-05T07:08:09.1+02:00", true, "2026-03-05T05:08:09.1Z"},
      {"2026-03-05T07:08:09,5-01:30", true, "2026-03-05T08:38:09.5Z"},
      {"2026-03-05T07:08:09.1234567891Z", true, "2026-03-05T07:08:09.123456789Z"},
      {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z"},
      {"2025-02-29T00:00:00Z", false, ""},
      {"2026-03-05 07:08:09Z", false, ""},
      {"2026-03-05T07:08:09", false, ""},
      {"2026-03-05T07:08:09.Z", false, ""},
      {"word", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    // A mismatch ends the test here, so t is not dereferenced when a text that should parse did
    // not.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(format_rfc3339_nano(t->utc()), c.utc_nano);
    }
  }
  // The offset it was written in is kept.
  EXPECT_EQ(parse_rfc3339("2026-03-05T07:08:09+02:00")->offset(), 7200);
}

TEST(Time, HttpDates) {
  Time t = Time::from_civil(2015, 10, 21, 7, 28, 0);
  EXPECT_EQ(format_http_date(t), "Wed, 21 Oct 2015 07:28:00 GMT");
  // Three spellings of one instant: the two-digit year 15 is read as 2015, and the last form,
  // which names no zone, as UTC.
  for (const char* s : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                        "Wed Oct 21 07:28:00 2015"}) {
    SCOPED_TRACE(s);
    auto p = parse_http_date(s);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, t);
  }
  EXPECT_FALSE(parse_http_date("120"));
}

TEST(Duration, FormatLikeOperatorsWriteIt) {
  // Smaller units stay once a larger one is written, so 60s is 1m0s, and hours do not fold into
  // days. Below one second a single unit carries the fraction. Duration::min() has no positive
  // counterpart in its type, so its magnitude cannot come from plain signed negation.
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {2ns, "2ns"},
      {1500ns, "1.5µs"},
      {-5s, "-5s"},
      {26h + 3s, "26h0m3s"},
      {1234567ns, "1.234567ms"},
      {1002ms, "1.002s"},
      {61s + 5ns, "1m1.000000005s"},
      {-999ns, "-999ns"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(c.d), c.text);
    std::string line = "dur=";
    append_duration(line, c.d);
    EXPECT_EQ(line, std::string("dur=") + c.text);
  }
}

TEST(Duration, ParseTable) {
  // Zero is accepted without a unit, while 1 without one is refused.
  struct Case {
    const char* text;
    bool ok;
    Duration d;
  } cases[] = {
      {"1h30m", true, 90min}, {"300ms", true, 300ms}, {"1.5s", true, 1500ms},
      {"0", true, 0s},        {"-1m", true, -60s},    {"2h45m10s", true, 2h + 45min + 10s},
      {"10us", true, 10us},   {"10µs", true, 10us},   {"", false, 0s},
      {"1", false, 0s},       {"1x", false, 0s},      {"h", false, 0s},
      {"1.5.5s", false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_duration(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*d, c.d);
    }
  }
  EXPECT_EQ(parse_duration("abc").error().message(), "time: invalid duration \"abc\"");
}

}  // namespace
}  // namespace vc
