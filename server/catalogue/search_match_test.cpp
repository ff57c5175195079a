/*
 * Pins down how typed search text is folded, parsed and ranked against titles, first as pure
 * string work and at the end against a real database. Most tests run a table of cases through
 * parse_search, search_fold or rank and compare with the value wanted, with SCOPED_TRACE naming
 * the row that fails. One test runs names and queries in combination, to hold RankFloor's cheap
 * estimate against the rank it stands in for. The closing fixture stores four movies and sends the
 * built match expressions to the title search, so quoting is tried by the engine that has to read
 * it.
 */
#include "catalogue/search_match.h"

#include <gtest/gtest.h>

#include <set>

#include "db/catalogue_test_db.h"

namespace vc::catalogue {
namespace {

TEST(SearchFold, FoldsCaseAccentsAndPunctuation) {
  struct Case {
    const char* text;
    Joiners joiners;
    const char* want;
  };
  // Gap and Remove differ only at the joiners: "--a..b" gives "a b" or "ab", while a space stays a
  // gap under both. Runs collapse and the ends are trimmed, so "Ocean’s  Eleven!" leaves one space
  // inside and none at the end. Folding keeps ß as a letter; it does not become "ss".
  const Case cases[] = {
      {"Amélie", Joiners::Gap, "amelie"},
      {"AMELIE", Joiners::Gap, "amelie"},
      {"Ame\xcc\x81lie", Joiners::Gap, "amelie"},  // typed already decomposed
      {"Spider-Man", Joiners::Gap, "spider man"},
      {"Spider-Man", Joiners::Remove, "spiderman"},
      {"WALL·E", Joiners::Remove, "walle"},
      {"Ocean’s  Eleven!", Joiners::Remove, "oceans eleven"},
      {"ΟΔΌΣ", Joiners::Gap, "οδοσ"},
      {"οδός", Joiners::Gap, "οδοσ"},  // final sigma folds like the capital
      {"  --a..b  ", Joiners::Gap, "a b"},
      {"  --a..b  ", Joiners::Remove, "ab"},
      {"?!", Joiners::Gap, ""},
      {"Straße 2", Joiners::Gap, "straße 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(search_fold(c.text, c.joiners), c.want);
  }
}

TEST(SearchFold, NameForms) {
  const SearchName office = fold_name("The Office");
  EXPECT_EQ(office.plain, "the office");
  EXPECT_EQ(office.plain_bare, "office");
  // With no joiner in the name the joined form would repeat the plain one, so it stays empty and
  // ranking skips it.
  EXPECT_EQ(office.joined, "");
  const SearchName the = fold_name("The");
  EXPECT_EQ(the.plain, "the");
  EXPECT_EQ(the.plain_bare, "");  // "the " needs a word after it
  const SearchName spider = fold_name("A Spider-Man");
  EXPECT_EQ(spider.joined, "a spiderman");
  EXPECT_EQ(spider.joined_bare, "spiderman");
}

TEST(SearchQuery, RanksTitles) {
  struct Case {
    const char* typed;
    const char* title;
    int64_t year;
    int want;  // 5: not a hit
  };
  // The best form decides. "Oceans" misses the start of "ocean s eleven" but begins the joined
  // "oceans eleven", so it ranks 1; "office" equals the bare form, so 0. "wars star" has both
  // words at word starts but not as a phrase, 3; "tar ars" only occurs inside words, 4. A typed
  // year may match the release year, with "alien" then ranked alone, or belong to the title, as in
  // "Blade Runner 2049" of 2017.
  const Case cases[] = {
      {"spiderman", "Spider-Man", 2002, 0},
      {"Oceans", "Ocean's Eleven", 2001, 1},
      {"walle", "WALL·E", 2008, 0},
      {"office", "The Office", 0, 0},
      {"the office", "The Office", 0, 0},
      {"THE OFFICE", "The Office", 0, 0},
      {"wars", "Star Wars", 1977, 2},
      {"wars star", "Star Wars", 1977, 3},
      {"tar ars", "Star Wars", 1977, 4},
      {"star trek", "Star Wars", 1977, 5},
      {"alien 1979", "Alien", 1979, 0},
      {"alien 1979", "Alien", 1986, 5},
      {"blade runner 2049", "Blade Runner 2049", 2017, 0},
      {"up", "Up", 2009, 0},
      {"up", "Upgrade", 2018, 1},
      {"?!", "Star Wars", 1977, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " / " + c.title);
    // The legacy flag is false and the original title empty, so the rank comes from the title's
    // folded forms and year alone.
    const TitleRank r = parse_search(c.typed).rank(c.title, "", c.year, false);
    EXPECT_EQ(r.rank, c.want);
    EXPECT_EQ(r.hit, c.want != 5);
  }
}

TEST(SearchQuery, OriginalTitleAndLegacyMatch) {
  const SearchQuery q = parse_search("amelie");
  // The hit comes from the original title's plain form, "le fabuleux destin d amelie poulain",
  // where the phrase begins a later word. The joined form has "damelie", which only contains it.
  EXPECT_EQ(q.rank("The Fabulous Destiny", "Le Fabuleux Destin d'Amélie Poulain", 2001, false).rank,
            2);
  EXPECT_EQ(q.rank("Other", "", 0, true).rank, 4);  // only the database's LIKE found it
  // Folding leaves this query no words, so the database's flag alone decides between rank 4 and no
  // hit.
  const SearchQuery punct = parse_search("?!");
  EXPECT_TRUE(punct.words.empty());
  EXPECT_EQ(punct.rank("What?!", "", 0, true).rank, 4);
  EXPECT_FALSE(punct.rank("What?!", "", 0, false).hit);
}

// The floor never passes a title's rank, whatever the names and query,
// and it does rule titles out: each floor above 0 is met.
TEST(RankFloor, NeverAboveTheRankAndOftenAboveZero) {
  const char* names[] = {
      "",       "The Office", "Office Space", "Up",  "Upgrade", "Spider-Man", "WALL·E",
      "Amélie", "Straße",     "?!",           "The", "A Up",    "Star Wars",  "Blade Runner 2049",
      "Alien",  "l'eau e",    "Pop-Up Shop",  "e"};
  // The queries cover the ways a floor could come out too high. search_fold keeps ß, so "strasse"
  // shares no folded word with "Straße" and could meet it only through the casefolded text. "?!"
  // has no words yet equals one of the names exactly. The blank query tries the rule that of()
  // makes no exact comparison while its hash is 0, the hash of an empty name.
  const char* typed[] = {"up",
                         "UP",
                         "upg",
                         "office",
                         "the office",
                         "spiderman",
                         "spider",
                         "walle",
                         "e",
                         "amelie",
                         "strasse",
                         "STRASSE",
                         "?!",
                         " ",
                         "wars star",
                         "tar ars",
                         "alien 1979",
                         "runner 2049",
                         "blade runner 2049",
                         "l'e",
                         "shop up",
                         "a"};
  std::set<int> floors;
  for (const char* text : typed) {
    const SearchQuery q = parse_search(text);
    const std::string raw = q.casefolded_raw();
    const RankFloor floor(q, raw);
    for (const char* title : names) {
      for (const char* original : names) {
        // of() is not told the release year, so one floor has to hold whether or not a typed 1979
        // or 2049 matches it.
        for (int64_t year : {0, 1979, 2049}) {
          SCOPED_TRACE(std::string(text) + " / " + title + " / " + original);
          const RankName t = rank_name(title), o = rank_name(original);
          // Joining the word starts of both names can only set more bits, which lowers the floor
          // or leaves it. The exact hashes stay apart because either name alone may be the exact
          // match.
          const int least = floor.of(word_starts(t) | word_starts(o), exact_hash(t.casefolded),
                                     exact_hash(o.casefolded));
          const TitleRank r = q.rank(t, o, year, false, raw);
          EXPECT_LE(least, r.rank);
          // A legacy match is rank 4 at best, so it never goes below a floor.
          EXPECT_LE(least, q.rank(t, o, year, true, raw).rank);
          floors.insert(least);
        }
      }
    }
  }
  // Without this a floor that always answered 0 would pass the checks above. "up" against
  // "Upgrade" shows floor 1: the first word's start fits, but no form is 2 bytes long.
  EXPECT_EQ(floors, (std::set<int>{0, 1, 2, 4}));
  // A query shaped otherwise than parse_search shapes it has no floor.
  SearchQuery odd = parse_search("up");
  // The phrase no longer equals the words joined. Empty word starts would otherwise give 4, so the
  // 0 shows that the floor has been given up.
  odd.phrase = "down";
  EXPECT_EQ(RankFloor(odd, "up").of({}, 0, 0), 0);
}

// A text that holds a term (ASCII letters in either case, any other byte
// as it is) has every bit the term has; the bits tell apart what the texts
// of a catalogue commonly lack.
TEST(TextBytes, AHeldTermHasNoBitTheTextLacks) {
  struct Case {
    std::string_view text, term;
    bool held;
  };
  // Bytes are compared without accent folding, so the É of "ÉCLAIR" does not supply an "e", while
  // "Émile" passes by its last letter. An empty term has no bits and passes everywhere.
  const Case cases[] = {
      {"Quiet Place", "q", true}, {"quiet place", "Q", true}, {"Up", "q", false},
      {"Amélie", "é", true},      {"Amelie", "é", false},     {"R2-D2", "2", true},
      {"R2-D2", "7", false},      {"R2-D2", "-", true},       {"Ember", "mbe", true},
      {"Ember", "emz", false},    {"", "a", false},           {"ß", "ss", false},
      {"Émile", "e", true},       {"ÉCLAIR", "e", false},     {"Echo", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.term));
    const uint32_t term = text_bytes(c.term);
    // A subset test: a missing bit rules the term out, but having them all proves nothing about
    // order, so "Ember" would also pass for "bme".
    EXPECT_EQ((text_bytes(c.text) & term) == term, c.held);
  }
  EXPECT_EQ(text_bytes(""), 0u);
  EXPECT_EQ(text_bytes("Aa"), text_bytes("a"));
  EXPECT_NE(text_bytes("a"), text_bytes("b"));
}

TEST(SearchQuery, ParsesTermsAndYears) {
  struct Case {
    const char* typed;
    int64_t year;
    std::vector<std::string> index;
    std::vector<std::string> scan;
  };
  // A recognised year leaves the terms, so "up 1999" keeps only "up", too short for the index, and
  // falls to scan. Scan fills only when index is empty: "Spider-Man 2" drops its "2" altogether,
  // while "ab c" scans both tokens.
  const Case cases[] = {
      {"1999", 0, {"1999"}, {}},  // a lone word is never a year
      {"up 1999", 1999, {}, {"up"}},
      {"the matrix 1999", 1999, {"the", "matrix"}, {}},
      {"x", 0, {}, {"x"}},
      {"Spider-Man 2", 0, {"Spider", "Man"}, {}},
      {"up-1999", 1999, {}, {"up"}},
      // a lone accent is a token but no word: the counts differ, no year
      {"up \xcc\x81 1999", 0, {"1999"}, {}},
      {"ab c", 0, {}, {"ab", "c"}},
      {"   ", 0, {}, {}},
      {"?!", 0, {}, {}},
      {"x 1750", 0, {"1750"}, {}},  // 1750 is no year: an index term
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const SearchQuery q = parse_search(c.typed);
    EXPECT_EQ(q.year, c.year);
    EXPECT_EQ(q.index, c.index);
    EXPECT_EQ(q.scan, c.scan);
  }
  const SearchQuery blanks = parse_search(" \t ");
  EXPECT_EQ(blanks.raw, "");
  EXPECT_EQ(blanks.legacy, "%%");
  const SearchQuery cut = parse_search("  50% _off_ ");
  // Typed % and _ are taken out so they cannot act as LIKE wildcards.
  EXPECT_EQ(cut.legacy, "%50 off%");
  EXPECT_EQ(parse_search("up 1999").yearless, "up");
}

TEST(SearchQuery, MatchExpressions) {
  EXPECT_EQ(parse_search("spider man").index_match(), "\"spider\" AND \"man\"");
  EXPECT_EQ(parse_search("say \"hey\"").index_match(), "\"say\" AND \"hey\"");

  // A one-letter term gets the word-start alternative only.
  EXPECT_EQ(parse_search("x").starts_match(), "(\"\x1f\x1fx\")");
  const std::string two = parse_search("ab").starts_match();
  size_t alternatives = 1;
  for (size_t at = two.find(" OR "); at != std::string::npos; at = two.find(" OR ", at + 1))
    ++alternatives;
  // One word-start alternative and 44 follow marks, each mark making three characters with the two
  // letters.
  EXPECT_EQ(alternatives, 45u);
  // The literals are split because \x takes every hex digit after it and would swallow "ab". The
  // quote mark appears doubled, as FTS5 escapes it inside a string.
  EXPECT_TRUE(
      two.starts_with("(\"\x1f\x1f"
                      "ab\" OR \"!ab\" OR \"\"\"ab\" OR \"#ab\""));
  EXPECT_TRUE(
      two.ends_with("OR \"\u00ab"
                    "ab\" OR \"\u00bb"
                    "ab\")"));
  // The parentheses matter: AND binds tighter than OR in FTS5, so without them "c" would be tied
  // to the last alternative of "ab" only.
  const std::string both = parse_search("ab c").starts_match();
  EXPECT_TRUE(
      both.ends_with(") AND (\"\x1f\x1f"
                     "c\")"));
}

TEST(SearchWords, LettersAndYears) {
  EXPECT_EQ(search_letters("a\xcc\x81"
                           "b1"),
            3u);  // the mark is not counted
  // A mark counts as part of a word though not as a letter, so a decomposed accent does not split
  // the word it sits in.
  EXPECT_TRUE(search_word_rune(U'\u0301'));
  EXPECT_FALSE(search_word_rune(U'-'));
  struct Case {
    const char* word;
    int64_t want;
  };
  const Case cases[] = {{"1999", 1999}, {"1850", 1850}, {"2099", 2099}, {"1750", 0},
                        {"199", 0},     {"19a9", 0},    {"20999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(search_year(c.word), c.want);
  }
}

// Whatever a person types reaches MATCH as quoted strings: it finds titles
// or nothing, and never fails as query syntax.
class SearchMatchDbTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
    movie_with_file(lib_, 1, "Spider-Man");
    movie_with_file(lib_, 2, "Amélie");
    movie_with_file(lib_, 3, "Say \"Hello\"");
    movie_with_file(lib_, 4, "Up");
  }
  // The index side of a search: the index terms, else the scan terms at
  // word starts; nothing for a text without letters or digits.
  Result<std::set<std::string>> search(std::string_view typed) {
    const SearchQuery q = parse_search(typed);
    std::set<std::string> out;
    std::string match = !q.index.empty() ? q.index_match() : q.starts_match();
    // Neither kind of term exists, so no query is run and the answer is the empty set.
    if (match.empty()) return out;
    // TRY hands a database error to the caller, which keeps a failed query apart from one that
    // finds nothing.
    const auto rows = TRY(q_->search_movie_titles(ctx_, q.legacy, match, 0));
    for (const auto& r : rows) out.insert(r.title);
    return out;
  }
  int64_t lib_ = 0;
};

TEST_F(SearchMatchDbTest, TypedTextNeverBreaksTheQuery) {
  struct Case {
    const char* typed;
    std::set<std::string> want;
  };
  // Operators typed by a person count as plain words. "NEAR(spider man)" needs a title holding
  // "near" as well, so it finds nothing, where the real operator would find "Spider-Man". In
  // "\"spider\" OR \"hello\"" the two-letter "OR" is dropped and the other two are joined by AND,
  // which no title satisfies.
  const Case cases[] = {
      {"spiderman", {"Spider-Man"}},
      {"spider man", {"Spider-Man"}},
      {"SPIDER-MAN", {"Spider-Man"}},
      {"man", {"Spider-Man"}},
      {"amelie", {"Amélie"}},
      {"up", {"Up"}},
      {"u", {"Up"}},
      {"ma", {"Spider-Man"}},  // two letters right after a hyphen
      {"\"", {}},              // no word: the scan answers it
      {"\"hello\"", {"Say \"Hello\""}},
      {"\"spider\" OR \"hello\"", {}},
      {"*", {}},
      {"spider*", {"Spider-Man"}},
      {"-", {}},
      {"-man", {"Spider-Man"}},
      {"NEAR", {}},
      {"NEAR(spider man)", {}},
      {"spider NOT man", {}},
      {"a\"b", {}},
      {"(", {}},
      {"))", {}},
      {"^spider", {"Spider-Man"}},
      {"spider:man", {"Spider-Man"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = search(c.typed);
    // ASSERT rather than EXPECT, because the next line reads the value and a failed result has
    // none.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace vc::catalogue
