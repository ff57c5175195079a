/*
 * Checks the import source from raw text to ranked entries. The first tests call the parsing
 * functions and best_year on literal input and need no database or network. The ImporterTest cases
 * run an Importer against a test catalogue and a fake TMDB, whose recorded requests show what was
 * asked and what the library spared. Replies scripted on the fake have to be in place before the
 * call that uses them. Most expectations compare whole values, so a field a case leaves out is
 * expected at its default.
 */
#include "lists/importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "db/catalogue_test_db.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// The reason an error carries, or its message behind a "(no words) " mark, so that an error
// without a reason can't pass for an expected sentence.
std::string words(const Error& err) {
  return reason_of(err).value_or("(no words) " + err.message());
}

const std::string kNoTitles =
    "The import names no titles: paste tt IDs, TMDB links or Title (Year) lines, or an IMDb or "
    "Letterboxd export";

// Lines are compared with the defaulted ==, so a field missing from want must come back empty or
// 0. The IMDb link followed by "Alien (1979)" therefore has to give the ID alone, without the
// title or the year.
TEST(ImportLines, WhatOneLineNames) {
  struct Case {
    std::string line;
    std::optional<Line> want;
  };
  // A leading number is dropped only with a dot or bracket after it: "1999. Alien" becomes
  // "Alien", while "2024 Alien" stays whole. A tt ID counts only as a word of its own with enough
  // digits, so "xtt0078748" and "tt1234" are read as parts of a title. A TMDB link with ID 0 names
  // nothing.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# my favourites (2020)", std::nullopt},
      {"12. Alien (1979)", Line{.title = "Alien", .year = 1979}},
      {"3) Heat   (1995) ", Line{.title = "Heat", .year = 1995}},
      {"2024 Alien", Line{.title = "2024 Alien"}},
      {"1999. Alien", Line{.title = "Alien"}},
      {"see https://www.themoviedb.org/pt-BR/tv/1399-dragon",
       Line{.tmdb_id = 1399, .media_type = "tv"}},
      {"themoviedb.org/de/movie/348", Line{.tmdb_id = 348, .media_type = "movie"}},
      {"https://www.themoviedb.org/movie/0", std::nullopt},
      {"https://www.imdb.com/title/tt0078748/ Alien (1979)", Line{.imdb_id = "tt0078748"}},
      {"xtt0078748 not a word", Line{.title = "xtt0078748 not a word"}},
      {"tt1234 too short", Line{.title = "tt1234 too short"}},
      {std::string(200, 'a'), Line{.title = std::string(200, 'a')}},
      {std::string(201, 'a'), std::nullopt},
      // 200 code points of two bytes each are still a title.
      {[] {
         // 400 bytes in all, so a limit counted in bytes would turn this line away just as it does
         // the 201 letters above.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }(),
       Line{.title =
                [] {
                  std::string s;
                  for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
                  return s;
                }()}},
  };
  for (const Case& c : cases) {
    // Keeps the 200-letter cases from filling the trace. In the two-byte case 60 bytes are 30
    // whole letters, so the cut splits none.
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(parse_line(c.line), c.want);
  }
}

TEST(ImportParse, LimitsEncodingAndLineEnds) {
  // Exactly 1 MiB is read; one byte more is refused, before and while parsing.
  std::string big = "Alien (1979)\n";
  // The padding is one long comment line: it adds 1,048,563 bytes to the 13 of the first line, but
  // no title, so the text still gives exactly one.
  big += std::string(kMostImportBytes - big.size(), '#');
  ASSERT_EQ(big.size(), kMostImportBytes);
  auto fits = parse_import(big);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->lines.size(), 1u);
  // Validation has to work from the request alone, so it gets no library, client or resolver.
  Importer importer(nullptr, nullptr, nullptr);
  EXPECT_TRUE(importer.validate(Request{.params = {.text = big}}));
  big += "#";
  for (auto err :
       {parse_import(big).error(), importer.validate(Request{.params = {.text = big}}).error()})
    EXPECT_EQ(words(err), "The import is larger than 1 MB");
  // Blank text gets a sentence of its own, apart from the one for text that holds only comments.
  EXPECT_EQ(words(importer.validate(Request{.params = {.text = " \n\t"}}).error()),
            "Paste the list, or choose an IMDb or Letterboxd export");

  struct Case {
    std::string name, text, refusal;
  };
  // Bad bytes refuse the whole text, even after a good title on the first line. In the third case
  // the header already makes the text an export, so its refusal speaks of the export. Neither row
  // counts: nm1 is no title ID, and the row titled y has no ID at all.
  const std::vector<Case> refusals = {
      {"not UTF-8", "Alien (1979)\n\xff\xfe", "The import isn't text (UTF-8)"},
      {"only comments", "# a\n\n  # b\n", kNoTitles},
      {"an export without usable rows", "Const,Title,Title Type\nnm1,x,movie\n,y,\n",
       "The export names no titles"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = parse_import(c.text);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().as<InvalidError>());
    EXPECT_EQ(words(got.error()), c.refusal);
  }

  // A byte-order mark and CRLF or CR line ends read as the plain text; a
  // combining accent reads as the precomposed letter.
  auto plain = parse_import("Am\xC3\xA9lie (2001)\nHeat (1995)\nAlien\n");
  // The literal is split after the byte-order mark because a hex escape takes every hex digit that
  // follows, and the A of the name would be read as part of it.
  auto marked = parse_import(
      "\xEF\xBB\xBF"
      "Ame\xCC\x81lie (2001)\r\nHeat (1995)\rAlien\r\n");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(marked);
  EXPECT_EQ(plain->lines, marked->lines);
  EXPECT_EQ(plain->format, "lines");
  EXPECT_EQ(marked->lines.size(), 3u);

  // 300 titles with comments and blank lines between: the first 250 titles.
  std::string many;
  // Each round adds three lines and one title. A limit that counted lines would stop after 83
  // titles, not 250.
  for (int i = 1; i <= 300; ++i) many += fmt::format("# note\n\nTitle {}\n", i);
  auto cut = parse_import(many);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->lines.size(), 250u);
  EXPECT_EQ(cut->lines.back().title, "Title 250");
  EXPECT_TRUE(cut->unread) << "the titles past the 250th are said to be unread";
  // Exactly 250 titles, then only notes and blank lines: nothing was left.
  std::string exact;
  for (int i = 1; i <= 250; ++i) exact += fmt::format("Title {}\n", i);
  // The flag is about titles left over, not text left over.
  auto whole = parse_import(exact + "\n# the end\n\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->lines.size(), 250u);
  EXPECT_FALSE(whole->unread);
}

TEST(ImportParse, ExportsAreKnownByTheirHeader) {
  // The argument is the number of lines above the header, so header_at(20) puts it on the 21st
  // line, the last place where it is still recognised.
  auto header_at = [](int line) {
    std::string s;
    for (int i = 0; i < line; ++i) s += fmt::format("Intro {}\n", i);
    return s + "Const,Title,Title Type,Year\ntt0078748,Alien,movie,1979\n";
  };
  auto at20 = parse_import(header_at(20));
  ASSERT_TRUE(at20);
  EXPECT_EQ(at20->format, "imdb");
  // The 20 intro lines are dropped once the header is found; read as pasted text, they would each
  // have been a title.
  ASSERT_EQ(at20->lines.size(), 1u);
  EXPECT_EQ(at20->lines[0],
            (Line{.imdb_id = "tt0078748", .media_type = "movie", .title = "Alien", .year = 1979}));
  auto at21 = parse_import(header_at(21));
  ASSERT_TRUE(at21);
  EXPECT_EQ(at21->format, "lines");

  // Letterboxd, its columns in other cases and spaced; an empty name is
  // passed over; a year that isn't a number is 0; quoted fields with commas.
  auto lb = parse_import(
      " date , NAME ,  year , url \n"
      "2024-01-01,\"Crouching Tiger, Hidden Dragon\",2000,https://boxd.it/1\n"
      "2024-01-02,,1999,https://boxd.it/2\n"
      "2024-01-03,Heat,soon,https://boxd.it/3\n"
      "2024-01-04,\"Say \"\"Hi\"\"\",1990,x\n");
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_EQ(lb->format, "letterboxd");
  ASSERT_EQ(lb->lines.size(), 3u);
  // The type is movie although no column says so.
  EXPECT_EQ(lb->lines[0],
            (Line{.media_type = "movie", .title = "Crouching Tiger, Hidden Dragon", .year = 2000}));
  // Heat is the third row but the second line, as the row without a name leaves no gap.
  EXPECT_EQ(lb->lines[1].year, 0);
  EXPECT_EQ(lb->lines[2].title, "Say \"Hi\"");

  // IMDb title types.
  struct Case {
    std::string type;
    // An empty string and none differ: the first keeps the row with its kind unknown, the second
    // drops it.
    std::optional<std::string> media_type;  // none: passed over
  };
  const std::vector<Case> types = {
      {"", ""},
      {"movie", "movie"},
      {"Short", "movie"},
      {"TV Movie", "movie"},
      {"tvSeries", "tv"},
      {"TV Mini Series", "tv"},
      {"tvMiniSeries", "tv"},
      {"TV Episode", std::nullopt},
      {"tvEpisode", std::nullopt},
      {"Video Game", std::nullopt},
      {"podcastEpisode", std::nullopt},
      {"PODCASTSERIES", std::nullopt},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.type);
    // The second row is always usable. Without it, a dropped first row would leave an export with
    // no titles, which is refused rather than returned empty.
    auto got = parse_import("Position,Const,Title,Title Type\n1,tt0078748,Alien," + c.type +
                            "\n2,tt0090605,Aliens,movie\n");
    ASSERT_TRUE(got) << got.error().message();
    if (c.media_type) {
      ASSERT_EQ(got->lines.size(), 2u);
      EXPECT_EQ(got->lines[0].media_type, *c.media_type);
    } else {
      ASSERT_EQ(got->lines.size(), 1u);
      EXPECT_EQ(got->lines[0].imdb_id, "tt0090605");
    }
  }

  std::string rows = "Const,Title\n";
  for (int i = 0; i < 400; ++i) rows += fmt::format("tt{:07d},T{}\n", i + 1, i);
  auto capped = parse_import(rows);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->lines.size(), 250u);
  EXPECT_TRUE(capped->unread);
  std::string few = "Const,Title\n";
  for (int i = 0; i < 250; ++i) few += fmt::format("tt{:07d},T{}\n", i + 1, i);
  auto all = parse_import(few + "\n");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->lines.size(), 250u);
  EXPECT_FALSE(all->unread);
}

TEST(ImportMatching, BestYearPrefersTheYearThenOneOff) {
  // Builds a TMDB answer from an ID and a date, the only fields these cases set.
  auto t = [](int64_t id, std::string date) {
    return FoundTitle{.tmdb_id = id, .date = std::move(date)};
  };
  struct Case {
    std::string name;
    std::vector<FoundTitle> titles;
    int64_t year, want;  // want 0: none
  };
  // For 1999 the third case offers 2001, 2000 and 1998. 2001 is two years off; 2000 and 1998 are
  // both one off, and 2000 comes first, so ID 2 is chosen. With a year asked for, an empty or
  // cut-off date never matches.
  const std::vector<Case> cases = {
      {"none", {}, 1999, 0},
      {"no year: the first", {t(1, "2001-01-01"), t(2, "1999-01-01")}, 0, 1},
      {"one year off, in TMDB's order",
       {t(1, "2001-05-05"), t(2, "2000-01-01"), t(3, "1998-01-01")},
       1999,
       2},
      {"the exact year wins over an earlier near one",
       {t(1, "2000-01-01"), t(2, "1999-12-31")},
       1999,
       2},
      {"too far", {t(1, "2005-01-01"), t(2, "1990-01-01")}, 1999, 0},
      {"undated", {t(1, ""), t(2, "19")}, 1999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = best_year(c.titles, c.year);
    EXPECT_EQ(got ? got->tmdb_id : 0, c.want);
  }
}

// The members are built in the order they are declared, and each uses earlier ones: the client
// needs the fake's address, the resolver needs the client and clock, and the importer needs the
// client and resolver. Moving one up would hand out something not yet built.
class ImporterTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
    tv_ = library("tv", "/t");
  }
  // The queries of the requests made to exactly this path, one for each request, so the size
  // counts the requests and an empty result means none was made.
  std::vector<std::string> asked(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      if (r.path == path) out.push_back(r.query);
    return out;
  }
  Result<std::vector<Entry>> run(const std::vector<Line>& lines, std::string media_type = "all") {
    return importer_.resolve(ctx_, lines, media_type);
  }

  tmdb::FakeTmdb fake_;
  // The short backoff keeps the tests that script several failures in a row quick.
  std::unique_ptr<tmdb::Client> tmdb_ =
      tmdb::Client::new_with({.key = "k", .base_url = fake_.base_url(), .backoff = 1ms});
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 7, 0, 0)};
  Resolver resolver_{tmdb_.get(), clock_};
  Importer importer_{q_.get(), tmdb_.get(), &resolver_};
  int64_t lib_ = 0, tv_ = 0;
};

TEST_F(ImporterTest, LibraryTitlesFirstThenTmdb) {
  Importer importer(q_.get(), tmdb_.get(), &resolver_);
  // The "(library)" in the stored titles shows where an answer came from: TMDB's own title for 348
  // is plain "Alien".
  const db::Movie owned = movie_with_file(lib_, 348, "Alien (library)");
  const db::Movie fileless = movie(lib_, 679, "Aliens (library)");
  // Gives the film without a file an IMDb ID, so that a line can reach it by that ID as well as by
  // its TMDB ID.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET imdb_id = 'tt0090605', year = 1986 WHERE id = ?",
                       fileless.id));
  (void)owned;
  fake_.script("/tv/5555", {tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500),
                            tmdb::FakeTmdb::problem(500)});
  const std::vector<Line> lines = {
      {.tmdb_id = 348, .media_type = "movie"},                // in a library with a file
      {.tmdb_id = 679, .media_type = "movie"},                // only without a file
      {.tmdb_id = 424242, .media_type = "movie"},             // TMDB has none
      {.tmdb_id = 5555, .media_type = "tv"},                  // TMDB fails
      {.imdb_id = "tt0090605", .title = "Aliens (export)"},   // the library's, fileless too
      {.imdb_id = "tt0078748"},                               // the resolver's
      {.imdb_id = "tt0000001", .title = "Unknown (export)"},  // nobody's
      {.imdb_id = "tt0000002"},                               // nobody's, pasted
  };
  auto got = importer.resolve(ctx_, lines, "all");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), lines.size());
  struct Want {
    int64_t tmdb_id;
    std::string media_type, title;
  };
  // Entries stand in the order of the lines, found or not. A title TMDB doesn't have loses its ID
  // (0), but one TMDB failed to answer for keeps 5555, since a failure doesn't show that the title
  // is missing. Without a title to show, the entry is named by its TMDB or IMDb ID.
  const std::vector<Want> want = {
      {348, "movie", "Alien (library)"},  {679, "movie", "Aliens"},
      {0, "movie", "TMDB movie 424242"},  {5555, "tv", "TMDB show 5555"},
      {679, "movie", "Aliens (library)"}, {348, "movie", "Alien"},
      {0, "movie", "Unknown (export)"},   {0, "movie", "tt0000002"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].tmdb_id, want[i].tmdb_id);
    EXPECT_EQ((*got)[i].media_type, want[i].media_type);
    EXPECT_EQ((*got)[i].title, want[i].title);
  }
  EXPECT_EQ((*got)[1].year, 1986);
  EXPECT_EQ((*got)[4].year, 1986);
  EXPECT_TRUE(asked("/movie/348").empty());  // the library had it
  // Two lines lead to this film but only the TMDB link asks; the IMDb ID is answered from the
  // library.
  EXPECT_EQ(asked("/movie/679").size(), 1u);
}

TEST_F(ImporterTest, SearchesWithTheYearOnlyForMovies) {
  // Movie search: nothing with the year, then a title one year off without it.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    const std::string q = r.param("query");
    if (r.path == "/search/movie") {
      // Empty only while a year is sent, so Drift takes a second search without one. For 2011 that
      // search offers 2013, two years off, and 2010, one off, so ID 72 is chosen.
      if (q == "Drift" && !r.param("year").empty()) return tmdb::FakeTmdb::ok(R"({"results":[]})");
      if (q == "Drift")
        return tmdb::FakeTmdb::ok(
            R"({"results":[{"id":71,"title":"Drift","release_date":"2013-01-01"},{"id":72,"title":"Drift","release_date":"2010-06-01"}]})");
      if (q == "Fargo")
        return tmdb::FakeTmdb::ok(
            R"({"results":[{"id":81,"title":"Fargo","release_date":"2005-01-01"}]})");
      return tmdb::FakeTmdb::ok(R"({"results":[]})");
    }
    if (r.path == "/search/tv") {
      // The Fargo line for 1999 doesn't say its kind. The film of 2005 is six years off, so shows
      // are searched too, and ID 92 fits exactly though it is listed second. The line marked tv,
      // for 2014, takes ID 91.
      if (q == "Fargo")
        return tmdb::FakeTmdb::ok(
            R"({"results":[{"id":91,"name":"Fargo","first_air_date":"2014-04-15","poster_path":"/f.jpg"},{"id":92,"name":"Fargo","first_air_date":"1999-01-01"}]})");
      return tmdb::FakeTmdb::ok(R"({"results":[]})");
    }
    return std::nullopt;
  });
  auto got = run({{.title = "Drift", .year = 2011},
                  {.title = "Fargo", .year = 1999},
                  {.media_type = "tv", .title = "Fargo", .year = 2014},
                  {.title = "Nowhere", .year = 2000}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].tmdb_id, 72);
  EXPECT_EQ((*got)[0].year, 2010);
  EXPECT_EQ((*got)[1].tmdb_id, 92);  // the movie was too far off; the show's year fits
  EXPECT_EQ((*got)[1].media_type, "tv");
  EXPECT_EQ((*got)[2].tmdb_id, 91);
  EXPECT_EQ((*got)[2].poster_path, "/f.jpg");
  EXPECT_EQ((*got)[3].tmdb_id, 0);
  EXPECT_EQ((*got)[3].title, "Nowhere");
  EXPECT_EQ((*got)[3].year, 2000);
  // A show's year is never sent to TMDB; it only serves to choose among the answers.
  for (const auto& r : fake_.requests())
    if (r.path == "/search/tv") {
      EXPECT_EQ(r.param("first_air_date_year"), "") << r.query;
    }
}

TEST_F(ImporterTest, TheMediaTypeDropsOtherLinesAndAnEndedContextGivesNoEntries) {
  // A line of the other type is left out altogether, not kept as an entry that wasn't found, so
  // the result is shorter than the input.
  auto movies = run({{.tmdb_id = 1399, .media_type = "tv"}, {.imdb_id = "tt0078748"}}, "movie");
  ASSERT_TRUE(movies);
  ASSERT_EQ(movies->size(), 1u);
  EXPECT_EQ((*movies)[0].tmdb_id, 348);

  CancelSource cancel(ctx_);
  cancel.cancel();
  auto ended = importer_.resolve(cancel.context(), {{.imdb_id = "tt0078748"}}, "all");
  // An ended context has to be an error; entries marked as not found would look like TMDB's
  // answer.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(kCanceled)) << ended.error().message();
}

TEST_F(ImporterTest, FetchRanksWhatItFoundAndNamesTheFormat) {
  auto got = importer_.fetch(
      ctx_, Request{.params = {.text = "Const,Title\ntt0078748,Alien\ntt0000001,Lost\n"},
                    .media_type = "all",
                    .limit = 50});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->format, "imdb");
  ASSERT_EQ(got->entries.size(), 2u);
  // Ranks start at 1 and count titles that weren't found, so Lost still holds the second place.
  EXPECT_EQ(got->entries[1].rank, 2);
  EXPECT_FALSE(got->entries[1].found());
  EXPECT_EQ(importer_.name({.format = "imdb"}), "an IMDb export");
  EXPECT_EQ(importer_.name({.format = "letterboxd"}), "a Letterboxd export");
  EXPECT_EQ(importer_.name({.format = "x"}), "your list");
}

TEST_F(ImporterTest, RefreshKeepsWhatFailsAndStopsForARefusedKey) {
  fake_.script("/tv/1399", {tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500),
                            tmdb::FakeTmdb::problem(500)});
  // The title "old" and year 1 are wrong on purpose, so a fresh reading shows. The third entry has
  // no TMDB ID, so there is nothing to ask about and it must come back unchanged.
  const std::vector<Entry> stored = {
      {.rank = 1, .media_type = "movie", .tmdb_id = 348, .title = "old", .year = 1},
      {.rank = 2, .media_type = "tv", .tmdb_id = 1399, .title = "kept", .year = 2},
      {.rank = 3, .media_type = "movie", .title = "not found", .year = 3},
  };
  auto got = importer_.refresh(ctx_, stored);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].title, "Alien");
  EXPECT_EQ((*got)[0].year, 1979);
  EXPECT_EQ((*got)[1], stored[1]);
  EXPECT_EQ((*got)[2], stored[2]);

  // A refused key ends the whole refresh, unlike the 500s above, which cost only their own entry
  // its update.
  fake_.script("/movie/348", {tmdb::FakeTmdb::problem(401)});
  auto refused = importer_.refresh(ctx_, stored);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(tmdb::kErrInvalidApiKey)) << refused.error().message();

  // A null client counts as having no key, and the refresh fails rather than hand back the stored
  // entries as if they had been read again.
  Importer keyless(q_.get(), nullptr, &resolver_);
  auto none = keyless.refresh(ctx_, stored);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(tmdb::kErrNoApiKey));
}

}  // namespace
}  // namespace vc::lists
