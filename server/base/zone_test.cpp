/*
 * Checks which zone names load and which offsets come back on either side of clock changes. Apart
 * from "" and "UTC", the zones are read from the system's zone folder, so it must be installed.
 */
#include "base/zone.h"

#include <gtest/gtest.h>

namespace vc {
namespace {

// The first six names fail the spelling check; "Nowhere/Atlantis" passes it but has no file, and
// "America" is a folder.
TEST(Zone, RefusesNamesOutsideTheZoneFolder) {
  for (const char* name :
       {"../../etc/passwd", "/etc/passwd", "America/../../etc/passwd", "America//New_York",
        "America/New York", "./UTC", "Nowhere/Atlantis", "America"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Zone::load(name).has_value());
  }
  EXPECT_TRUE(Zone::load("").has_value());
  EXPECT_TRUE(Zone::load("UTC").has_value());
}

TEST(Zone, OffsetsFromTransitionsAndTheClosingRule) {
  auto ny = Zone::load("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().message();
  auto london = Zone::load("Europe/London");
  ASSERT_TRUE(london.has_value());
  struct Case {
    const char* name;
    const Zone* zone;
    Time at;
    int offset;
  };
  // New York's spring change is 02:00 at -05:00, which is 07:00 UTC, so two rows sit one second
  // apart around it.
  const Case cases[] = {
      {"New York winter", &*ny, Time::from_civil(2026, 1, 15, 12, 0), -5 * 3600},
      {"New York summer", &*ny, Time::from_civil(2026, 7, 15, 12, 0), -4 * 3600},
      {"a second before the spring change", &*ny, Time::from_civil(2026, 3, 8, 6, 59, 59),
       -5 * 3600},
      {"at the spring change", &*ny, Time::from_civil(2026, 3, 8, 7, 0), -4 * 3600},
      {"past the file's transitions, by its rule", &*ny, Time::from_civil(2045, 7, 1, 12, 0),
       -4 * 3600},
      {"past the file's transitions in winter", &*ny, Time::from_civil(2045, 12, 1, 12, 0),
       -5 * 3600},
      {"London summer", &*london, Time::from_civil(2026, 6, 1, 12, 0), 3600},
      {"London winter", &*london, Time::from_civil(2026, 12, 1, 12, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.zone->offset_at(c.at.unix()), c.offset);
  }
  // A wall time the clocks skip comes out at another wall time.
  const Time skipped = ny->at_local(2026, 3, 8, 2, 30);
  // 02:30 does not exist that day; at_local lands on 01:30 at -05:00.
  EXPECT_NE(skipped.hour(), 2);
  // 01:30 occurs at 05:30 UTC and again at 06:30 UTC.
  const Time twice = ny->at_local(2026, 11, 1, 1, 30);
  EXPECT_EQ(twice.hour(), 1);
  EXPECT_EQ(twice.offset(), -4 * 3600);  // the first of the two
}

}  // namespace
}  // namespace vc
