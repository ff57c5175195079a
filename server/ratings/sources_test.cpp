/*
 * Pins the exact spelling of the source names and which fault validate reports when a list has
 * several, one table row per list.
 */
#include "ratings/sources.h"

#include <gtest/gtest.h>

namespace vc::ratings {
namespace {

TEST(SourcesTest, KnownNamesAreExact) {
  EXPECT_EQ(all().size(), 10u);
  EXPECT_EQ(all().front(), "tomatoes");
  EXPECT_EQ(all().back(), "myanimelist");
  for (const auto& key : default_sources()) EXPECT_TRUE(known(key)) << key;
  EXPECT_FALSE(known("IMDB"));
  // Nothing is trimmed, so a trailing space makes a different name.
  EXPECT_FALSE(known("imdb "));
  EXPECT_FALSE(known(""));
}

TEST(SourcesTest, ValidateRefusesInOrderOfPrecedence) {
  // One entry past the limit, with a known name, so that only length or repetition could refuse
  // it.
  std::vector<std::string> too_many(21, "imdb");
  // Exactly at the limit, so the length check lets it through and the first entry is already
  // refused as unknown.
  std::vector<std::string> twenty_unknown(20, "nope");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string message;  // "" accepts
  };
  const Case cases[] = {
      {"empty", {}, "choose at least one source"},
      // Length first, although every entry repeats.
      {"21 entries", too_many, "choose at most 20 sources"},
      {"20 unknown entries", twenty_unknown, "\"nope\" isn't a source the server knows"},
      // The walk stops at the first bad entry, whichever fault it has.
      {"unknown before twice",
       {"imdb", "Rotten\"Tomatoes", "imdb"},
       "\"Rotten\\\"Tomatoes\" isn't a source the server knows"},
      {"twice before unknown", {"imdb", "trakt", "imdb", "nope"}, "\"imdb\" is chosen twice"},
      {"defaults", default_sources(), ""},
      {"every source once", all(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate(c.keys);
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    // Ends the test if the list was accepted, because error() may be read only on a failure.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
  }
}

}  // namespace
}  // namespace vc::ratings
