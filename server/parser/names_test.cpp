/*
 * Pins the exact results of the string functions in names.h and unicode.h, mostly by running a
 * table of inputs through one function. Each row stands alone, and the trace in the loop names the
 * row that failed. The rows serve as the specification of edge cases: what counts as a title, a
 * year, a tag or a date, and what is left when nothing does. Tests that depend on the present year
 * pass 2026, so results don't shift with the calendar.
 */
#include "parser/names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "parser/unicode.h"

namespace vc::parser {
namespace {

// The order of steps shows in the results. In "Night.Shift.[UK]" the bracket becomes " (UK)"
// first, so the name already holds a space when the dot rule is tried, and the dots stay.
// "Iron.Coast." has no space, so its dots turn into spaces.
TEST(CleanTitle, FollowsItsStepsInOrder) {
  static constexpr struct {
    std::string_view in, out;
  } kCases[] = {
      {"Iron.Coast.", "Iron Coast"},
      {"Night Shift (US)", "Night Shift (US)"},
      {"Night.Shift.[UK]", "Night.Shift. (UK)"},  // the bracket brings a space: dots stay
      {"Film.Name.(Extended).", "Film.Name. ."},
      {"Some_Show__Name", "Some Show Name"},
      {"  - Harbour (", "Harbour"},
      {"[Group] Harbour", "Harbour"},
      {"(us) Harbour", "Harbour"},                              // lower case is no country code
      {"Harbour (ABCD)", "Harbour"},                            // four letters neither
      {"Harbour\xc2\xa0\xe3\x80\x80Lights", "Harbour Lights"},  // Unicode spaces
      {"", ""},
      {"...", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_title(c.in), c.out);
  }
}

// Titles are compared in this form, so punctuation, spacing and case must not matter, while digits
// must: "Spider-Man 2" may not equal "Spider-Man".
TEST(Squash, KeepsLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(squash("The Daily-Show!"), "thedailyshow");
  // The expected literal is split because a hex escape takes in every hex digit after it; "\xa92"
  // would be one oversized escape.
  EXPECT_EQ(squash("\xc3\x89t\xc3\xa9 2"),
            "\xc3\xa9t\xc3\xa9"
            "2");                                                             // Été 2
  EXPECT_EQ(squash("\xe6\x9d\xb1\xe4\xba\xac"), "\xe6\x9d\xb1\xe4\xba\xac");  // 東京
  EXPECT_EQ(squash("Spider-Man"), squash("spider man"));
  EXPECT_NE(squash("Spider-Man 2"), squash("Spider-Man"));
}

// The kinds are independent, and an invalid id doesn't use up its kind: [tmdb-0] and [tmdb-abc]
// are passed over for 5, and a twenty-digit number, too large for int64_t, gives way to the next
// name's 3.
TEST(ReadIDs, FirstValidIdOfEachKindWins) {
  static constexpr struct {
    std::string_view a, b;
    int64_t tmdb, tvdb;
    std::string_view imdb;
  } kCases[] = {
      {"[tmdbid-42]", "{tmdb-7}", 42, 0, ""},
      {"x", "(TMDB = 7) [TVDBID=8] {IMDb-TT0123456}", 7, 8, "tt0123456"},
      {"[tmdb-0] [tmdb-abc] [tmdb-5]", "", 5, 0, ""},
      {"[tmdb-99999999999999999999]", "[tmdb-3]", 3, 0, ""},
      {"[imdb-tt12345]", "[imdbid-tt12345678901]", 0, 0, ""},  // 5 and 11 digits
      {"[imdb-tt1234567] [imdb-tt7654321]", "", 0, 0, "tt1234567"},
      {"[tmdb 42]", "tmdb-42", 0, 0, ""},  // a separator and brackets are needed
      {"( tvdb - 12 }", "", 0, 12, ""},    // mixed brackets and spaces are fine
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " | " << c.b);
    // A fresh Guess per row, so an id found in one row can't count as the first one in the next.
    Guess g;
    const std::string_view names[] = {c.a, c.b};
    read_ids(g, names);
    EXPECT_EQ(g.tmdb_id, c.tmdb);
    EXPECT_EQ(g.tvdb_id, c.tvdb);
    EXPECT_EQ(g.imdb_id, c.imdb);
  }
  // The bracketed year is no id tag and stays; the spaces the removed tags leave at the end are
  // trimmed.
  EXPECT_EQ(strip_ids("Harbour (2010) [imdbid-tt0012345] {tmdb-4242}"), "Harbour (2010)");
}

// Codec and audio tags are compared in upper case without dots: "h.265" gives H265 and "DD5.1"
// gives DD51, while the hyphen in DTS-HDMA stays. A group keeps its own case behind "group:".
// Several spellings share one value, as 4k and UHD both give 2160p.
TEST(ReleaseTags, ReadsResolutionSourceTagsAndGroup) {
  static constexpr struct {
    std::string_view in, resolution, source, tags;  // tags joined by ","
  } kCases[] = {
      {".1080p.BluRay.x264-SPARKS", "1080p", "BluRay", "X264,group:SPARKS"},
      {"UHD.Blu-ray.h.265.DTS-HD.MA.Atmos", "2160p", "BluRay", "H265,DTS-HDMA,ATMOS"},
      {"4k WEBRip Dolby Vision", "2160p", "WEBRip", "DOLBY VISION"},
      {"720p.HDTV.x264-2020", "720p", "HDTV", "X264"},              // a year is no group
      {"1080i.web-dl.DD5.1-x265", "1080i", "WEB-DL", "DD51,X265"},  // a tag is no group
      {"dvdrip.xvid-Grp", "", "DVD", "XVID,group:Grp"},
      {"TELESYNC", "", "CAM", ""},
      {"BDRemux HDR10+ proper", "", "Remux", "HDR10,PROPER"},  // "+" then a space: no boundary
      {"", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    ReleaseTags t = release_tags(c.in);
    EXPECT_EQ(t.resolution, c.resolution);
    EXPECT_EQ(t.source, c.source);
    EXPECT_EQ(join(t.tags, ","), c.tags);
  }
  // The lookup ignores case, and an unknown word comes back unchanged.
  EXPECT_EQ(normalize_source("Web-DL"), "WEB-DL");
  EXPECT_EQ(normalize_source("LaserDisc"), "LaserDisc");
}

// The index is that of the tag itself, not of the separator before it: in "Film.Name.[1080p]" the
// dot is at 9, the bracket at 10 and the tag at 11. "Cats" ends in the letters of a tag, but
// inside a word.
TEST(FirstTagIndex, OnlyTagsThatBeginAWord) {
  static constexpr struct {
    std::string_view in;
    int at;  // -1: none
  } kCases[] = {
      {"Film.4K.HDR", 5},
      {"Film.Name.[1080p]", 11},
      {"Show Name Complete", 10},
      {"Cats", -1},
      {"720p", 0},
      {"Film+x264", -1},
      {"Film-TS", 5},
      {"Film(HDR)", 5},
      {"Film_web", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = first_tag_index(c.in);
    // None is mapped to -1 because 0 is a real position, as for "720p".
    EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.at);
  }
}

// In "Blade Runner 2049 (2017)" 2049 is beyond next year and stays in the title. "1917" alone
// stays a title, since taking it as the year would leave none. The rest begins right after the
// year's digits, hence the lone ")".
TEST(SplitTitleYear, TakesTheLastPlausibleYear) {
  static constexpr struct {
    std::string_view in;
    std::string_view title;
    int year;  // 0: none
    std::string_view rest;
  } kCases[] = {
      {"Iron.Coast.2010.1080p", "Iron Coast", 2010, ".1080p"},
      {"Blade Runner 2049 (2017)", "Blade Runner 2049", 2017, ")"},
      {"1917", "1917", 0, ""},
      {"1917 (2019)", "1917", 2019, ")"},
      {"Film 1850 1080p", "Film 1850", 0, "1080p"},
      {"Film 2027", "Film", 2027, ""},  // next year still counts
      {"Film 2028", "Film 2028", 0, ""},
      {"Film_2010", "Film 2010", 0, ""},  // an underscore blocks the word boundary
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // With 2026 as the current year, 2027 is the last year accepted.
    TitleYear t = split_title_year(c.in, 2026);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.year.value_or(0), c.year);
    EXPECT_EQ(t.rest, c.rest);
  }
}

// Cutting repeats where needed: "Director's Cut Remastered" loses both edition words, and "Harbour
// 2019 (2019)" loses the second year too. Edition words go even when there is no year.
TEST(SplitMovieTitle, CutsEditionWords) {
  static constexpr struct {
    std::string_view in, title;
  } kCases[] = {
      {"Harbour.Directors.Cut.1979", "Harbour"},
      {"Harbour The Final Cut (1982)", "Harbour"},
      {"Harbour Director's Cut Remastered 1990", "Harbour"},
      {"Harbour Uncut", "Harbour"},
      {"Extended Edition", "Extended Edition"},  // nothing would be left
      {"Harbour 2019 (2019)", "Harbour"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_movie_title(c.in, 2026).title, c.title);
  }
}

TEST(FindDate, ReadsTheThreeDateForms) {
  static constexpr struct {
    std::string_view in, date, alt;
  } kCases[] = {
      {"News 2020.03.05", "2020-03-05", ""},
      {"News 2020-13-05", "2020-05-13", ""},
      {"News 2020-1-5 x", "2020-01-05", ""},
      {"News 20200305", "2020-03-05", ""},
      {"News 05.06.2020", "2020-06-05", "2020-05-06"},
      {"News 06.06.2020", "2020-06-06", ""},
      {"News 13.01.2020", "2020-01-13", ""},
      {"News 01.13.2020", "2020-01-13", ""},
      {"News 02.30.2020", "", ""},
      {"News 2021-02-29", "", ""},
      {"News 2024-02-29", "2024-02-29", ""},
      {"News 2020-00-00 20200102", "2020-01-02", ""},  // an invalid match passes on
      {"News 1899-01-01", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    FoundDate d = find_date(c.in);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.alt, c.alt);
  }
  // "The.Show." is nine characters and the date ten, so end is one past the date. parse_episode
  // cuts the text at these two offsets.
  FoundDate d = find_date("The.Show.2020.03.05.Guest");
  EXPECT_EQ(d.start, 9u);
  EXPECT_EQ(d.end, 19u);
  EXPECT_EQ(valid_date("2020", "2", "29"), "2020-02-29");
  // 1900 is divisible by 100 but not by 400, so it has no 29 February.
  EXPECT_EQ(valid_date("1900", "2", "29"), "");
  // Only digits count as a number; a sign makes the date invalid.
  EXPECT_EQ(valid_date("2020", "+2", "1"), "");
}

// A range that runs backwards (5 to 3) or is too wide (1 to 52, 51 apart) is dropped and leaves
// the first episode alone. A tail that repeats the first number, as 2 with "E02E03", lists it
// once.
TEST(ExpandEpisodes, ListsAndRanges) {
  static constexpr struct {
    int first;
    std::string_view tail;
    std::string_view episodes;
  } kCases[] = {
      {1, "E02E03", "1,2,3"}, {1, " E05", "1,5"},
      {1, "-E04", "1,2,3,4"}, {5, "-E03", "5"},
      {1, "-E99", "1"},       {1, "-E52", "1"},
      {1, "-E50", ""},        {2, "E02E03", "2,3"},
      {1, "", "1"},           {3, "E04-E06E08", "3,4,5,6,7,8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.first << c.tail);
    std::vector<int> got = expand_episodes(c.first, c.tail);
    std::vector<std::string> words;
    for (int n : got) words.push_back(std::to_string(n));
    // An empty expected list marks the row checked by its size and ends instead.
    if (c.episodes.empty()) {
      // 1 to 50 in full: the widest range allowed.
      ASSERT_EQ(got.size(), 50u);
      // The size assertion leaves the test on failure, so front and back are not called on an
      // empty vector.
      EXPECT_EQ(got.front(), 1);
      EXPECT_EQ(got.back(), 50);
    } else {
      EXPECT_EQ(join(words, ","), c.episodes);
    }
  }
}

// The input is what follows an episode marker, so it starts with separators, which must not reach
// the title. Without a tag the whole text is the title.
TEST(SplitEpisodeTitle, WordsUpToTheFirstTag) {
  EpisodeTitle e = split_episode_title(".Rose.720p.HDTV.x264-FOV");
  EXPECT_EQ(e.title, "Rose");
  EXPECT_EQ(e.tags.resolution, "720p");
  EXPECT_EQ(e.tags.source, "HDTV");
  EXPECT_EQ(join(e.tags.tags, ","), "X264,group:FOV");
  EXPECT_EQ(split_episode_title(" - The Long Night").title, "The Long Night");
}

TEST(NameHelpers, ReleaseNamesAndPlainNames) {
  EXPECT_TRUE(is_release_name("Show.Name.S01E01.720p"));
  EXPECT_TRUE(is_release_name("Show_1x02"));
  EXPECT_TRUE(is_release_name("News_2020_03_05"));
  // A year alone is no date, so a show folder with a year is still a show's name.
  EXPECT_FALSE(is_release_name("Show Name (2005)"));
  // "Complete" is a tag to first_tag_index, but too weak to stop a name from being plain; 1080p is
  // strong enough.
  EXPECT_TRUE(plain_name("Show Name Complete"));
  EXPECT_FALSE(plain_name("Show.Name"));
  EXPECT_FALSE(plain_name("Show Name 1080p"));
  OtherName o = other_name("Daily Show", std::nullopt, "The Daily Show", 2020);
  EXPECT_EQ(o.title, "The Daily Show");
  EXPECT_EQ(o.year, 2020);
  // The titles differ only in case and punctuation and the years agree, so nothing of the file's
  // own is kept.
  o = other_name("Harbour", 1995, "harbour!", 1995);
  EXPECT_EQ(o.title, "");
  EXPECT_FALSE(o.year.has_value());
}

TEST(PathHelpers, ExtensionsStemsAndComponents) {
  EXPECT_EQ(extension("a/b.c.mkv"), ".mkv");
  EXPECT_EQ(extension("a.b/c"), "");
  EXPECT_EQ(extension("a.b\\c"), ".b\\c");  // only "/" ends the search
  EXPECT_EQ(stem("Film.2010.mkv"), "Film.2010");
  auto parts = components("/a//b/");
  // Slashes at the ends are trimmed, but a doubled one inside leaves an empty part.
  EXPECT_EQ(join(std::vector<std::string>(parts.begin(), parts.end()), "|"), "a||b");
  // Even an empty path has one part, which lets callers use back() and size() - 1 without a check.
  EXPECT_EQ(components("").size(), 1u);
  EXPECT_EQ(components("///").size(), 1u);
}

// An "e" followed by a combining accent becomes the single letter, and a byte that is not valid
// UTF-8 becomes U+FFFD.
TEST(Unicode, NormalFormCAndRepair) {
  EXPECT_EQ(unicode::nfc("Ame\xcc\x81lie"), "Am\xc3\xa9lie");
  // Both literals are split before "b", which is itself a hex digit and would join the escape.
  EXPECT_EQ(unicode::nfc("a\xff"
                         "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(unicode::nfc("plain"), "plain");
  EXPECT_EQ(unicode::lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(unicode::upper("dts-hd"), "DTS-HD");
  EXPECT_EQ(unicode::trim_space("\xc2\xa0 x \xe3\x80\x80"), "x");
}

}  // namespace
}  // namespace vc::parser
