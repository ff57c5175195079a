#include "metadata/normalize.h"

#include <gtest/gtest.h>

#include <string_view>

#include "metadata/similarity.h"

namespace vc::metadata {
namespace {

TEST(Normalize, GivesThePlainComparableForm) {
  static constexpr struct {
    std::string_view in, out;
  } kCases[] = {
      {"The Lord of the Rings: The Fellowship of the Ring",
       "lord of the rings the fellowship of the ring"},
      {"  the   THE  office ", "the office"},  // one article only
      {"The", "the"},
      {"The Office", "office"},
      {"Theory", "theory"},
      {"Ke$ha", "kesha"},
      {"$5 a Day", "5 a day"},  // no letter before the dollar sign
      {"Law & Order", "law and order"},
      {"Marvel\xe2\x80\x99s Agents of S.H.I.E.L.D.", "marvels agents of s h i e l d"},
      {"Don't `Stop` \xe2\x80\x98Now\xe2\x80\x99", "dont stop now"},
      {"Mr. Robot", "mr robot"},
      {"Am\xc3\xa9lie", "amelie"},
      {"Ame\xcc\x81lie", "amelie"},  // already decomposed
      {"Pok\xc3\xa9mon", "pokemon"},
      {"Stra\xc3\x9f"
       "e",
       "stra e"},
      {"WALL\xc2\xb7"
       "E",
       "wall e"},
      {"\xc3\x89"
       "COLE",
       "ecole"},                                                 // upper case with an accent
      {"\xe5\x8d\x83\xe3\x81\xa8\xe5\x8d\x83\xe5\xb0\x8b", ""},  // only a non-Latin script
      {"\xd0\x9c\xd0\xb8\xd1\x80 2", "2"},
      {"Caf\xff"
       "e",
       "caf e"},                                       // an invalid byte separates words
      {"Caf\xc3\xa9\xff Cr\xc3\xa8me", "cafe creme"},  // and leaves the accents to drop
      {"", ""},
      {"?!", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

// Plain ASCII takes a shorter way: the same text with a combining mark
// after it (which the general way strips) must give the same form.
TEST(Normalize, PlainAsciiGivesWhatTheGeneralWayGives) {
  static constexpr struct {
    std::string_view in, out;
  } kCases[] = {
      {"Ke$ha", "kesha"},
      {"KE$HA", "kesha"},
      {"a$$b", "as b"},  // the second dollar sign has none before it
      {"a'$b", "a b"},   // an apostrophe before a dollar sign
      {"$5 a Day", "5 a day"},
      {"Tom&Jerry", "tom and jerry"},
      {"x&$y", "x and y"},
      {"Don't `Stop`", "dont stop"},
      {"The The", "the"},
      {"The", "the"},
      {"the  END ", "end"},
      {"Mr. Robot: S01E02", "mr robot s01e02"},
      {"tab\tand\x01 control", "tab and control"},
      {"Zz-Top 2", "zz top 2"},
      {"", ""},
      {"?!", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
    EXPECT_EQ(normalize(std::string(c.in) + "\xcc\x81"), c.out);
  }
}

TEST(TitleSimilarity, ScoresTitlePairs) {
  static constexpr struct {
    std::string_view a, b;
    double want;
  } kCases[] = {
      {"Spider-Man", "Spiderman", 1},
      {"Alien", "Aliens", 1 - 1.0 / 6},
      {"Star Wars", "Star Wars: Episode IV", 0.5},
      {"Doctor Who", "Doctor Who Confidential", 2.0 / 3},
      {"The Office", "Office", 1},
      {"Alien", "Alien: Covenant", 0.5},
      {"a b c d e f g h i j", "a b c d e f g h i j k", 1 - 2.0 / 21},  // word score capped at 0.9
      {"", "", 0},
      {"...", "...", 0},
      {"\xe5\x8d\x83", "\xe5\x8d\x83", 0},
      {"Alien", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " | " << c.b);
    EXPECT_NEAR(title_similarity(c.a, c.b), c.want, 1e-9);
    EXPECT_NEAR(title_similarity(c.b, c.a), c.want, 1e-9);
  }
  // Ten shared words of eleven would be 0.909 by words alone: the cap holds it at 0.9.
  EXPECT_NEAR(title_similarity("a b c d e f g h i j", "j i h g f e d c b a k"), 0.9, 1e-9);
}

TEST(Levenshtein, CountsCodePoints) {
  static constexpr struct {
    std::string_view a, b;
    int want;
  } kCases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
      {"alien", "aliens", 1},
      {"flaw", "lawn", 2},
      {"caf\xc3\xa9", "cafe", 1},  // é is one character, not two bytes
      {"\xe6\x9d\xb1\xe4\xba\xac", "\xe4\xba\xac", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " | " << c.b);
    EXPECT_EQ(levenshtein(c.a, c.b), c.want);
  }
}

TEST(SplitCountry, TakesOffATrailingMark) {
  static constexpr struct {
    std::string_view in, title, mark;
  } kCases[] = {
      {"Shameless (US)", "Shameless", "US"},    {"Night Shift  (GBR)  ", "Night Shift", "GBR"},
      {"Shameless (us)", "Shameless (us)", ""}, {"Shameless (USAA)", "Shameless (USAA)", ""},
      {"(US) Shameless", "(US) Shameless", ""}, {"(UK)", "", "UK"},
      {"Shameless US", "Shameless US", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    CountrySplit s = split_country(c.in);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.mark, c.mark);
  }
}

}  // namespace
}  // namespace vc::metadata
