/*
 * Checks the placing, title and folder helpers on plain values, then the matcher against a test
 * catalogue database and a fake TMDB server. The matcher tests store files with a parsed name,
 * call the matcher, and read the outcome back from the database rows and from the requests the
 * fake has seen. The HandMatch fixture owns the client, clock, bus and watch service that a
 * Matcher is built on, and building another Matcher drops what the last one cached but keeps the
 * database. Much of the expected data hangs on three shows of the fake: 1399 "Dragon Throne", 5100
 * "Night Desk" and 5200 "Split Harbour".
 */
#include "metadata/hand_match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "parser/parser.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"
#include "watchstate/service.h"

namespace vc::metadata {
namespace {

using namespace std::chrono_literals;

// ---- pure helpers ----

TEST(Placement, RunsOnAcrossSeasonsAndStopsPastTheEndOrAtAGap) {
  // Season sizes as TMDB would give them. With 13 and 10 episodes a run from 1x1 has 23 places, so
  // the 14th is 2x1 and the 24th has none. In gap, season 2 is missing, and a run that leaves
  // season 1 must stop there and not jump to season 3.
  const SeasonSizes two{{1, 13}, {2, 10}};
  const SeasonSizes three{{1, 13}, {2, 10}, {3, 8}};
  const SeasonSizes gap{{1, 13}, {3, 10}};
  struct Case {
    const char* name;
    SeasonRule rule;
    const SeasonSizes* sizes;
    std::vector<int> episodes;
    std::optional<Placed> want;
  };
  // Starts at 1x14 on both sides, although season 1 holds 13 episodes: the target itself runs over
  // into 2x1. File episode 13 lies before the rule's start and gets no place.
  const SeasonRule from14{1, 14, 1, 1, 14};
  // Starts at 1x1 on both sides, so a place changes only by running over the end of a season: 13
  // stays 1x13 and 14 becomes 2x1, which is why the pair {13, 14} straddles.
  const SeasonRule identity{1, 1, 1, 1, 1};
  // place_all is given no file season; the numbers count as those of the rule's from_season. In
  // the 2x1 to 3x1 case, episode 5 is four past the start, so it lands four past 3x1, on 3x5.
  const Case cases[] = {
      {"1x14 is 2x1", from14, &two, {14}, Placed{2, {1}}},
      {"1x20 is 2x7", from14, &two, {20}, Placed{2, {7}}},
      {"1x24 is past the end", from14, &two, {24}, std::nullopt},
      {"below the start", from14, &two, {13}, std::nullopt},
      {"a double episode straddles", identity, &two, {13, 14}, std::nullopt},
      {"a double episode in one season", identity, &two, {14, 15}, Placed{2, {1, 2}}},
      {"2x1 to 3x1 sends 2x5 to 3x5", {2, 1, 1, 3, 1}, &three, {5}, Placed{3, {5}}},
      {"a gap in TMDB's seasons", identity, &gap, {14}, std::nullopt},
      {"no numbers", identity, &two, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = place_all(c.rule, *c.sizes, c.episodes);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the ASSERT above has shown, so there is no place to compare.
    if (!got) continue;
    EXPECT_EQ(got->season, c.want->season);
    EXPECT_EQ(got->episodes, c.want->episodes);
  }
}

// The part cases fix what counts as a part number: the marker may be "Part" or "pt" in either
// case, with a blank, dot or underscore before the number. "Departure 2" contains the letters but
// no marker before its number, and the three digits of "Part 123" are too many.
TEST(Titles, PartsPicksKeysAndFileTitles) {
  struct PartCase {
    const char* title;
    int want;
  };
  for (const auto& c : std::vector<PartCase>{{"Storm Watch Part 2", 2},
                                             {"storm watch pt.2", 2},
                                             {"Pt_12", 12},
                                             {"Departure 2", 0},
                                             {"Part 123", 0},
                                             {"", 0}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(part_number(c.title), c.want);
  }

  auto row = [](std::string title) {
    db::Episode e;
    e.title = std::move(title);
    return e;
  };
  // The two titles differ only in their part number, so a name without one can't choose between
  // them. A pick is the index into rows, so the second row is 1.
  const std::vector<db::Episode> rows{row("Storm Watch Part 1"), row("Storm Watch Part 2")};
  EXPECT_EQ(pick_by_title("Storm Watch Part 2", rows), 1u);
  EXPECT_EQ(pick_by_title("Storm Watch", rows), std::nullopt);  // equal scores
  EXPECT_EQ(pick_by_title("", rows), std::nullopt);
  EXPECT_EQ(pick_by_title("Something Else", rows), std::nullopt);

  EXPECT_EQ(name_key("Spider-Man"), name_key("Spider Man"));
  EXPECT_EQ(name_key("Spider Man"), name_key("spiderman"));
  EXPECT_NE(name_key("Spider Man"), name_key("Spider Woman"));

  EXPECT_EQ(file_title("/tv/Show/Season 1/Show.S01E07.mkv"), "Show.S01E07");
  EXPECT_EQ(file_title("/tv/Show/Season 1/NoExtension"), "NoExtension");
  // The bytes CC 81 are the combining accent U+0301; NFC joins it with the e before it into
  // U+00E9, the bytes C3 A9.
  EXPECT_EQ(file_title("/tv/Cafe\xCC\x81.mkv"), "Caf\xC3\xA9");         // composed
  EXPECT_EQ(file_title("/tv/Bad\xFFName.mkv"), "Bad\xEF\xBF\xBDName");  // repaired
}

TEST(Folders, SharedFolderAndRanges) {
  db::Library lib;
  lib.id = 1;
  lib.type = "tv";
  lib.path = "/tv";
  // The library has two roots. A title folder is taken below the root its file lies under, so
  // "Show A" in /tv and "Show A" in /more count as one folder.
  const std::vector<std::string> roots{"/tv", "/more"};
  auto f = [](std::string p) {
    db::MediaFile m;
    m.path = std::move(p);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<db::MediaFile> files;
    const char* want;
  };
  // A single file directly in a root is enough to leave the group without a shared folder, whether
  // it comes first or second. "Show A" and "Show A2" check that whole names are compared, not
  // prefixes.
  const Case cases[] = {
      {"one folder", {f("/tv/Show A/S01E01.mkv"), f("/tv/Show A/Season 1/S01E02.mkv")}, "Show A"},
      {"same folder under two roots",
       {f("/tv/Show A/a.S01E01.mkv"), f("/more/Show A/b.S01E02.mkv")},
       "Show A"},
      {"the second has none", {f("/tv/Show A/S01E01.mkv"), f("/tv/S01E02.mkv")}, ""},
      {"the first has none", {f("/tv/S01E02.mkv"), f("/tv/Show A/S01E01.mkv")}, ""},
      {"two folders", {f("/tv/Show A/S01E01.mkv"), f("/tv/Show A2/S01E01.mkv")}, ""},
      {"no files", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shared_folder(roots, c.files, lib), c.want);
  }
  // The range is half open and its upper bound swaps the closing slash for "0", the character
  // right after "/" in ASCII. Paths inside the folder sort between the two, while "/tv/Show A2"
  // sorts after the upper bound because "2" is greater than "0".
  auto [lo, hi] = folder_range("Show A", lib);
  auto inside = [&](std::string_view p) { return p >= lo && p < hi; };
  EXPECT_TRUE(inside("/tv/Show A/Season 1/x.mkv"));
  EXPECT_FALSE(inside("/tv/Show A2/x.mkv"));
  // A root of "/" already ends in a slash, so joining must not give "//tv/".
  lib.path = "/";
  auto [rlo, rhi] = folder_range("tv", lib);
  EXPECT_EQ(rlo, "/tv/");
  EXPECT_EQ(rhi, "/tv0");
}

// ---- the matcher ----

// Refuses the write of one file, to stop a group part-way.
class RefusingLog final : public ChangeLog {
 public:
  explicit RefusingLog(int64_t file_id) : refused_(file_id) {}
  Context batch(const Context& ctx) override { return ctx; }
  void done(const Context&, int64_t, bool) override {}
  // The error has to fail the whole write of that file; the group test checks that its row still
  // reads "pending" afterwards.
  Status record(const Context&, const db::Queries&, const FileChange& c) override {
    if (c.file_id == refused_) return fail(Error::internal("journal refused"));
    return ok();
  }

 private:
  int64_t refused_;
};

class HandMatch : public db::testing::CatalogueDb {
 protected:
  // The base class comes first, since watch_ is built on its q_. The time zone is fixed because
  // the matcher compares air dates with the local date; tzset makes the C library take up the new
  // TZ value.
  void SetUp() override {
    CatalogueDb::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    client_ = make_client("k", fake_.base_url());
    watch_.emplace(*q_);
  }

  // The roomy token bucket and the one millisecond backoff keep rate limiting and retries from
  // slowing the tests.
  static std::unique_ptr<tmdb::Client> make_client(std::string key, std::string base) {
    tmdb::Client::Options o;
    o.key = std::move(key);
    o.base_url = std::move(base);
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    return tmdb::Client::new_with(std::move(o));
  }

  // Replaces m_, so a reference from an earlier call is dead once this returns. The new matcher
  // starts with empty caches over the same database, which some tests rely on. The one hour
  // startup delay is far longer than a test takes.
  Matcher& matcher(Clock* clock = nullptr) {
    MatcherOptions o;
    o.startup_delay = 1h;
    o.clock = clock ? clock : &clock_;
    o.watch = &*watch_;
    m_ = std::make_unique<Matcher>(*q_, client_.get(), bus_, log::default_logger(), o);
    return *m_;
  }

  db::Library lib(std::string_view type, std::string_view root) {
    return *q_->get_library(ctx_, library(type, root));
  }

  // Parses the whole relative path, folders included, with the parser for the library's type. Use
  // the returned row and not the one from file(), as only the returned one holds the parsed name.
  db::MediaFile put(const db::Library& l, std::string_view rel) {
    db::MediaFile f = file(l.id, l.path + "/" + std::string(rel));
    parser::Guess g = l.type == "tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
    return with_guess(f, g);
  }
  // Stores a guess that need not agree with the path, so a test can pair a file with a date or a
  // season the parser would not read from it. The "pending" status is what later checks look for
  // to show that nothing was recorded.
  db::MediaFile with_guess(const db::MediaFile& f, const parser::Guess& g) {
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET parsed = ?, match_status = 'pending' "
                         "WHERE id = ?",
                         json::encode(g), f.id));
    return row(f.id);
  }
  db::MediaFile row(int64_t id) { return *q_->get_media_file(ctx_, id); }
  int64_t count(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }
  // Counts by path alone, so searches with and without a year add up under "/search/movie".
  size_t requests_to(std::string_view path) {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  }
  // "SxE title" of every episode the file is linked to, with "*" for a
  // file-named one.
  std::vector<std::string> linked(int64_t file_id) {
    return *q_->query_all<std::string>(
        ctx_,
        "SELECT s.number || 'x' || e.number || ' ' || e.title || "
        "CASE e.file_named WHEN 1 THEN '*' ELSE '' END FROM episode_files ef "
        "JOIN episodes e ON e.id = ef.episode_id JOIN seasons s ON s.id = e.season_id "
        "WHERE ef.media_file_id = ? ORDER BY s.number, e.number",
        file_id);
  }
  std::vector<std::string> titles(const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    for (int64_t id : ids) out.push_back(q_->get_episode(ctx_, id)->title);
    return out;
  }
  // A guess with a date and neither season nor episodes, so it can be linked only by air date. alt
  // is the second way to read the same date in a name.
  static parser::Guess dated(std::string date, std::string alt = "", std::string title = "") {
    parser::Guess g;
    g.kind = parser::Kind::Episode;
    g.title = "Night Desk";
    g.air_date = std::move(date);
    g.air_date_alt = std::move(alt);
    g.episode_title = std::move(title);
    return g;
  }

  // The matcher is given pointers to the clock, client and watch service, so they are declared
  // before m_: members are destroyed in reverse order, and the matcher has to go first.
  testing::FakeClock clock_{Time::from_civil(2026, 3, 7, 10, 0, 0)};
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::optional<watchstate::Service> watch_;
  std::unique_ptr<Matcher> m_;
};

TEST_F(HandMatch, SearchReadsReferencesRetriesWithoutTheYearAndNamesEmptyTexts) {
  Matcher& m = matcher();
  auto byref = m.search(ctx_, "movie", "https://www.themoviedb.org/movie/348-alien", std::nullopt);
  ASSERT_TRUE(byref) << byref.error().message();
  ASSERT_EQ(byref->size(), 1u);
  EXPECT_EQ(byref->front().tmdb_id, 348);
  // The reference led straight to the movie, with no title search.
  EXPECT_EQ(requests_to("/search/movie"), 0u);

  // Empties just the searches that carry a year; nullopt leaves other requests to the fake's usual
  // replies. The search for 2099 finds nothing, the one without a year finds 348, and that makes
  // the two requests counted below.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path == "/search/movie" && !r.param("year").empty())
      return tmdb::FakeTmdb::ok(R"({"page":1,"results":[]})");
    return std::nullopt;
  });
  auto retried = m.search(ctx_, "movie", "Alien", 2099);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->front().tmdb_id, 348);
  EXPECT_EQ(requests_to("/search/movie"), 2u);

  struct Case {
    const char* type;
    const char* query;
    const char* want;
  };
  // In the tv case the text is not blank, but splitting off the country mark "(US)" leaves no
  // name. These texts also hold no reference, so they get as far as the checks on type and title.
  for (const auto& c :
       {Case{"movie", "  ", "no title could be read from the file name"},
        Case{"tv", " (US)", "no show name could be read from the folder or file name"},
        Case{"music", "x", R"(unsupported library type "music")"}}) {
    SCOPED_TRACE(c.want);
    auto got = m.search(ctx_, c.type, c.query, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(HandMatch, ApplyTable) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  struct Case {
    const char* name;
    const char* rel;
    std::optional<int> season;
    std::vector<int> episodes;
    const char* err;  // empty: success
    std::vector<std::string> linked;
  };
  // The second case mixes both sources: season 1 comes from the name, and the given episode 1
  // replaces the name's 9. In the last case a single apply fails for an episode that TMDB lacks
  // and links nothing, unlike apply_group, which makes a file-named episode for it.
  const Case cases[] = {
      {"numbers from the name",
       "Dragon Throne/Season 1/Dragon.Throne.S01E02.mkv",
       std::nullopt,
       {},
       "",
       {"1x2 The Road"}},
      {"episodes given, season from the name",
       "Dragon Throne/Season 1/Dragon.Throne.S01E09.mkv",
       std::nullopt,
       {1},
       "",
       {"1x1 Winter"}},
      {"no numbers anywhere",
       "Dragon Throne/Dragon.Throne.Extras.mkv",
       std::nullopt,
       {},
       "season and episode numbers are required for this file",
       {}},
      {"an episode TMDB lacks",
       "Dragon Throne/Season 1/Dragon.Throne.S01E14.mkv",
       std::nullopt,
       {},
       R"(season 1 of "Dragon Throne" has no episode [14] on TMDB)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::MediaFile f = put(tv, c.rel);
    auto st = m.apply(ctx_, 1399, c.season, c.episodes, tv, f);
    db::MediaFile got = row(f.id);
    if (std::string_view(c.err).empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(got.match_status, "matched");
      EXPECT_EQ(got.match_locked, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      // A no_match error tells "this file has no place" apart from a failed request or write.
      EXPECT_NE(as_no_match(st.error()), nullptr);
      EXPECT_EQ(got.match_status, "pending");  // nothing stored
    }
    EXPECT_EQ(linked(f.id), c.linked);
  }

  db::Library films = lib("movie", "/films");
  db::MediaFile f = put(films, "Alien (1979)/Alien.1979.mkv");
  // The flag is set in the database, so the row is read again for apply. A choice by hand has to
  // clear it.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_ignored = 1 WHERE id = ?", f.id));
  // 679 is not the movie a search for "Alien" puts first, which is 348: the chosen id counts, not
  // the name.
  ASSERT_TRUE(m.apply(ctx_, 679, std::nullopt, {}, films, row(f.id)));
  EXPECT_EQ(row(f.id).match_ignored, 0);
  EXPECT_EQ(q_->get_movie(ctx_, *row(f.id).movie_id)->tmdb_id, 679);
}

TEST_F(HandMatch, DatedNamesTable) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  struct Case {
    const char* name;
    parser::Guess guess;
    std::vector<std::string> want;  // titles, or empty for the error below
    const char* err;
  };
  // On the fake, "Night Desk" has one episode on 2019-01-07, two regular ones on the 8th, and a
  // regular one beside a special on the 9th. An ambiguous date is linked only if exactly one
  // reading has an episode. Two regulars on one day need the episode title or its part number:
  // "pt.2" shares no word with "Storm Watch Part 2" but has the same part.
  const Case cases[] = {
      {"one episode", dated("2019-01-07"), {"Opening Night"}, ""},
      {"the second reading only", dated("2019-02-20", "2019-01-07"), {"Opening Night"}, ""},
      {"both readings",
       dated("2019-01-07", "2019-01-09"),
       {},
       R"(the date in the name could be 2019-01-07 or 2019-01-09, and "Night Desk" aired on both; pick the right one)"},
      {"neither reading",
       dated("2019-02-20", "2019-01-02"),
       {},
       R"(no episode of "Night Desk" aired on 2019-02-20 or 2019-01-02 on TMDB)"},
      {"a special beside a regular", dated("2019-01-09"), {"Late Call"}, ""},
      {"two regulars by title",
       dated("2019-01-08", "", "Storm Watch Part 1"),
       {"Storm Watch Part 1"},
       ""},
      {"two regulars by part", dated("2019-01-08", "", "pt.2"), {"Storm Watch Part 2"}, ""},
      {"two regulars, equal scores",
       dated("2019-01-08", "", "Storm Watch"),
       {},
       R"(2 episodes of "Night Desk" aired on 2019-01-08; pick the right one)"},
      {"far in the future",
       dated("2031-01-01"),
       {},
       R"(2031-01-01 is in the future, so no episode of "Night Desk" has aired on it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.link_guess(ctx_, 5100, c.guess, tv);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(titles(*got), c.want);
    }
  }

  parser::Guess year;
  year.kind = parser::Kind::Episode;
  // A season that is a year stands for the TMDB season that aired in it. Episode 3 of 2019 is thus
  // the third of that season: "Opening Night" comes first, then the two parts of "Storm Watch".
  year.season = 2019;
  year.episodes = {3};
  auto by_year = m.link_guess(ctx_, 5100, year, tv);
  ASSERT_TRUE(by_year) << by_year.error().message();
  EXPECT_EQ(titles(*by_year), std::vector<std::string>{"Storm Watch Part 2"});
  year.season = 2030;
  EXPECT_EQ(m.link_guess(ctx_, 5100, year, tv).error().message(),
            R"("Night Desk" has no season that aired in 2030 on TMDB)");
}

TEST_F(HandMatch, TheFutureLimitIsTheLocalDatePlusFourteenDays) {
  // 24 December in UTC, already the 25th on the server's local clock.
  testing::FakeClock clock(Time::from_civil(2018, 12, 24, 23, 30, 0));
  // Berlin is one hour ahead in winter, so 23:30 on the 24th is 00:30 on the 25th there. Fourteen
  // days on is 8 January 2019, the last date let through. Counted from the UTC date the limit
  // would be the 7th, and the first link below would fail.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Matcher& m = matcher(&clock);
  db::Library tv = lib("tv", "/tv");
  // Two episodes aired on this day, so the title is given to leave the date limit as the only
  // thing under test.
  auto in = m.link_guess(ctx_, 5100, dated("2019-01-08", "", "Storm Watch Part 1"), tv);
  ASSERT_TRUE(in) << in.error().message();
  auto out = m.link_guess(ctx_, 5100, dated("2019-01-09"), tv);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            R"(2019-01-09 is in the future, so no episode of "Night Desk" has aired on it)");
  // The variable belongs to the whole process and would outlast this test. If an ASSERT returns
  // early, the next SetUp puts UTC back.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(HandMatch, AMissingDateRefetchesItsSeasonOnceInSixHours) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  // No episode aired on the 10th, but the date is close to season 5's others, so the stored list
  // might be out of date and is fetched once more.
  auto first = m.link_guess(ctx_, 5100, dated("2019-01-10"), tv);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), R"(no episode of "Night Desk" aired on 2019-01-10 on TMDB)");
  const size_t fetched = requests_to("/tv/5100/season/5");
  EXPECT_EQ(fetched, 2u);  // the show's store, then the one refetch
  EXPECT_FALSE(m.link_guess(ctx_, 5100, dated("2019-01-10"), tv));
  // The fake clock has not moved, so the second try falls within the six hours and must do without
  // a request.
  EXPECT_EQ(requests_to("/tv/5100/season/5"), fetched);
}

TEST_F(HandMatch, FileNamedEpisodesAreMadeSharedAndHandedOn) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  db::MediaFile e7 = put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E07.mkv");
  db::MediaFile e7b = put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E07.720p.mkv");
  db::MediaFile e78 = put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E07E08.mkv");
  db::MediaFile s3 = put(tv, "Dragon Throne/Season 3/Dragon.Throne.S03E01.mkv");
  db::MediaFile dated_file =
      with_guess(file(tv.id, "/tv/Dragon Throne/Dragon.Throne.2012.05.01.mkv"), [] {
        // The stored guess has a 2031 date, not the one in the path, and the guess is what counts.
        // A dated name has no season and episode number to make a file-named episode from, so this
        // file ends up without links.
        parser::Guess g;
        g.kind = parser::Kind::Episode;
        g.title = "Dragon Throne";
        g.air_date = "2031-05-01";
        return g;
      }());
  const std::vector<db::MediaFile> files{e7, e7b, e78, s3, dated_file};
  // Season 1 of the show lacks episodes 7 and 8 on TMDB, and season 3 is missing altogether, so
  // none of the five files can match. The group still succeeds, and the four numbered files get
  // file-named episodes under the show.
  auto [res, st] = m.apply_group(ctx_, files, 1399, false, tv);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.matched, 0);
  EXPECT_EQ(res.need_episodes, 5);
  ASSERT_TRUE(res.show_id.has_value());

  EXPECT_EQ(linked(e7.id), std::vector<std::string>{"1x7 Dragon.Throne.S01E07*"});
  EXPECT_EQ(linked(e7b.id), linked(e7.id));  // one row for both
  // The double episode joins the 1x7 row that the first file made, and keeps that row's title;
  // only 1x8 is named after the double file itself.
  EXPECT_EQ(linked(e78.id), (std::vector<std::string>{"1x7 Dragon.Throne.S01E07*",
                                                      "1x8 Dragon.Throne.S01E07E08*"}));
  EXPECT_EQ(linked(s3.id), std::vector<std::string>{"3x1 Dragon.Throne.S03E01*"});
  EXPECT_TRUE(linked(dated_file.id).empty());
  EXPECT_EQ(*q_->query_one<std::string>(
                ctx_, "SELECT name FROM seasons WHERE number = 3 AND file_named = 1"),
            "Season 3");
  // The file is linked to a row but counts as unmatched and is not locked, so automatic matching
  // may still settle it later.
  db::MediaFile got = row(e7.id);
  EXPECT_EQ(got.match_status, "unmatched");
  EXPECT_EQ(got.match_locked, 0);
  EXPECT_EQ(got.match_error, R"(season 1 of "Dragon Throne" has no episode [7] on TMDB)");
  EXPECT_EQ(row(s3.id).match_error, R"("Dragon Throne" has no season 3 on TMDB)");

  // Someone watched the file-named S03E01; matching its file by hand to a
  // listed episode carries the state there and removes the row and season.
  const int64_t ana = person("ana");
  // Taken before the apply, because the row is gone afterwards and its id could no longer be
  // looked up.
  const int64_t named = *q_->query_one<int64_t>(
      ctx_, "SELECT episode_id FROM episode_files WHERE media_file_id = ?", s3.id);
  ASSERT_TRUE(watch_->mark_watched(ctx_, ana, "episode", named));
  ASSERT_TRUE(m.apply(ctx_, 1399, 1, {1}, tv, row(s3.id)));
  EXPECT_EQ(linked(s3.id), std::vector<std::string>{"1x1 Winter"});
  const int64_t winter = *q_->query_one<int64_t>(
      ctx_, "SELECT episode_id FROM episode_files WHERE media_file_id = ?", s3.id);
  ASSERT_TRUE(q_->get_watch_state(ctx_, ana, "episode", winter));
  EXPECT_EQ(q_->get_watch_state(ctx_, ana, "episode", winter)->completed, 1);
  // The season was file-named too and held just this one episode, so it goes along with it.
  EXPECT_EQ(count("SELECT count(*) FROM seasons WHERE number = 3"), 0);
  EXPECT_FALSE(q_->get_episode(ctx_, named));

  // TMDB lists S01E07 later: the same row becomes a TMDB episode, and the
  // file's link and the watch state stay.
  const int64_t e7_row = *q_->query_one<int64_t>(
      ctx_, "SELECT episode_id FROM episode_files WHERE media_file_id = ?", e7.id);
  ASSERT_TRUE(watch_->mark_watched(ctx_, ana, "episode", e7_row));
  // The new list has episode 7. The matcher in use has already fetched this season and may not ask
  // again so soon, so a new one is built below.
  fake_.set("/tv/1399/season/1",
            R"({"id":3624,"season_number":1,"name":"Season 1","air_date":"2011-04-17","episodes":[
{"id":63056,"episode_number":1,"season_number":1,"name":"Winter","air_date":"2011-04-17"},
{"id":63062,"episode_number":7,"season_number":1,"name":"The Wolf","air_date":"2011-05-29"}]})");
  Matcher& fresh = matcher();  // a new refetch guard
  ASSERT_TRUE(fresh.apply(ctx_, 1399, std::nullopt, {}, tv, row(e7.id)));
  EXPECT_EQ(linked(e7.id), std::vector<std::string>{"1x7 The Wolf"});
  // The id must be the same as before: links and watch state point at it, so a new row for the
  // listed episode would leave both behind.
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT episode_id FROM episode_files WHERE media_file_id = ?", e7.id),
            e7_row);
  EXPECT_TRUE(q_->get_watch_state(ctx_, ana, "episode", e7_row));
}

TEST_F(HandMatch, LineUpCountsWithoutWriting) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  // Stores a guess with nothing but a date. The file names "a.mkv" and "b.mkv" say nothing, so the
  // line-up can rest only on that date.
  auto dated_at = [&](std::string rel, std::string date) {
    parser::Guess g;
    g.kind = parser::Kind::Episode;
    g.air_date = std::move(date);
    return with_guess(file(tv.id, "/tv/" + rel), g);
  };
  const std::vector<db::MediaFile> files{
      put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv"),
      put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E02.mkv"),
      put(tv, "Dragon Throne/Season 1/Dragon.Throne.S01E14.mkv"),
      put(tv, "Dragon Throne/Dragon.Throne.Extras.mkv"),
      dated_at("Dragon Throne/a.mkv", "2012-01-01"),
      dated_at("Dragon Throne/b.mkv", "2020-01-01"),  // after the show ended
  };
  // Of the six files, two have season 1 episodes within its ten, and one date falls in the show's
  // run, which gives found 3. S01E14 is past the ten, "Extras" has no numbers, and the 2020 date
  // is too late.
  auto got = m.line_up(ctx_, files, 1399, tv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(
      json::encode(*got),
      R"({"total":6,"found":3,"unnumbered":1,"dated":2,"datedFound":1,"seasons":[{"season":1,"files":3,"found":2,"onTmdb":10}]})");
  EXPECT_EQ(count("SELECT count(*) FROM shows"), 0);

  parser::Guess year;
  year.kind = parser::Kind::Episode;
  year.season = 2019;
  year.episodes = {3};
  const std::vector<db::MediaFile> yearly{with_guess(file(tv.id, "/tv/Night Desk/x.mkv"), year)};
  auto by_year = m.line_up(ctx_, yearly, 5100, tv);
  ASSERT_TRUE(by_year);
  ASSERT_EQ(by_year->seasons.size(), 1u);
  // The line-up lists the season under the files' own number, 2019, but counts the four episodes
  // of the TMDB season that aired that year. Episode 3 is within the four, so the file is found.
  EXPECT_EQ(by_year->seasons[0].on_tmdb, 4);
  EXPECT_EQ(by_year->found, 1);

  db::Library films = lib("movie", "/films");
  const size_t before = fake_.request_count();
  const std::vector<db::MediaFile> movies{put(films, "Alien (1979)/Alien.mkv")};
  auto movie_line_up = m.line_up(ctx_, movies, 348, films);
  ASSERT_TRUE(movie_line_up);
  EXPECT_EQ(movie_line_up->found, 1);
  // For movies no numbers need checking, so the file counts as found without asking TMDB.
  EXPECT_EQ(fake_.request_count(), before);
}

TEST_F(HandMatch, ApplyGroupRemembersASharedFolderOnly) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  const std::vector<db::MediaFile> kestrel{
      put(tv, "Kestrel Bay/Season 1/Kestrel.Bay.S01E01.mkv"),
      put(tv, "Kestrel Bay/Season 1/Kestrel.Bay.S01E02.mkv"),
      put(tv, "Kestrel Bay/Season 1/Kestrel.Bay.S01E14.mkv"),
  };
  // The files are named after another show, yet they go to 1399, the show that was chosen.
  // Episodes 1 and 2 match; 14 is not on TMDB and needs an episode. The true asks for the folder
  // to be remembered.
  auto [res, st] = m.apply_group(ctx_, kestrel, 1399, true, tv);
  ASSERT_TRUE(st) << st.error().message();
  // The double braces are fmt's escapes for single ones. movieId is left out of the JSON because
  // it has no value.
  EXPECT_EQ(json::encode(res),
            fmt::format(R"({{"matched":2,"needEpisodes":1,"folder":"Kestrel Bay","showId":{}}})",
                        *res.show_id));
  EXPECT_EQ(*q_->get_match_override(ctx_, tv.id, "Kestrel Bay"), 1399);
  db::MediaFile e14 = row(kestrel[2].id);
  EXPECT_EQ(e14.match_status, "unmatched");
  EXPECT_EQ(e14.match_locked, 0);
  EXPECT_EQ(e14.match_error, R"(season 1 of "Dragon Throne" has no episode [14] on TMDB)");
  EXPECT_EQ(linked(e14.id), std::vector<std::string>{"1x14 Kestrel.Bay.S01E14*"});
  EXPECT_EQ(row(kestrel[0].id).match_locked, 1);

  const std::vector<db::MediaFile> two_folders{put(tv, "One/Season 1/One.S01E01.mkv"),
                                               put(tv, "Two/Season 1/Two.S01E02.mkv")};
  auto [spread, st2] = m.apply_group(ctx_, two_folders, 1399, true, tv);
  ASSERT_TRUE(st2);
  EXPECT_TRUE(spread.folder.empty());
  // The one override is still that of "Kestrel Bay": the second group spans two folders and so
  // adds none.
  EXPECT_EQ(count("SELECT count(*) FROM match_overrides"), 1);
}

TEST_F(HandMatch, AGroupOfMoviesStoppedPartWayKeepsWhatItWrote) {
  db::Library films = lib("movie", "/films");
  std::vector<db::MediaFile> files;
  for (int i = 1; i <= 5; ++i)
    files.push_back(put(films, fmt::format("Alien (1979)/cut{}.mkv", i)));
  Matcher& m = matcher();
  // files[3] is the fourth file, so three are written before the refusal. The fifth is not tried
  // at all, which is why it too must still read "pending" below.
  m.set_changes(std::make_shared<RefusingLog>(files[3].id));
  auto [res, st] = m.apply_group(ctx_, files, 348, true, films);
  ASSERT_FALSE(st);
  EXPECT_EQ(res.matched, 3);
  // The folder is remembered although the group failed, so the result and the database agree on
  // what was done before the stop.
  EXPECT_EQ(res.folder, "Alien (1979)");
  EXPECT_EQ(*q_->get_match_override(ctx_, films.id, "Alien (1979)"), 348);
  EXPECT_EQ(row(files[3].id).match_status, "pending");
  EXPECT_EQ(row(files[4].id).match_status, "pending");
}

TEST_F(HandMatch, PutTable) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  db::Library films = lib("movie", "/films");
  struct Case {
    const char* name;
    bool movie_library;
    Target target;
    const char* status;
    const char* reason;
    const char* err;  // empty: success
    const char* want_status;
    std::optional<std::string> want_reason;
  };
  // Targets are written as movie id, show id, episodes. A show without episodes counts as empty
  // and takes the last branch of put, where "pending" becomes "unmatched". The cases that fail
  // must leave the row "pending". For 1x2 and 1x3, TMDB lists only the first, so one id for two
  // numbers is refused.
  const Case cases[] = {
      {"empty, matched", false, {}, "matched", "not this one", "", "unmatched", "not this one"},
      {"empty, failed", false, {}, "failed", "", "", "failed", std::nullopt},
      {"a show without episodes is empty",
       false,
       {0, 1399, {}},
       "pending",
       "",
       "",
       "unmatched",
       std::nullopt},
      {"a movie in a tv library",
       false,
       {348, 0, {}},
       "",
       "",
       "a movie can't go in a tv library",
       "pending",
       std::nullopt},
      {"episodes in a movie library",
       true,
       {0, 1399, {{1, 1}}},
       "",
       "",
       "episodes can't go in a movie library",
       "pending",
       std::nullopt},
      {"TMDB lists only some",
       false,
       {0, 1399, {{1, 2}, {1, 3}}},
       "",
       "",
       "TMDB no longer lists every one of season 1's episodes [2 3]",
       "pending",
       std::nullopt},
      {"episodes", false, {0, 1399, {{1, 2}, {1, 1}}}, "", "", "", "matched", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Library& l = c.movie_library ? films : tv;
    // The counter gives each case a path and row of its own, so no case sees what another one
    // stored.
    db::MediaFile f = file(l.id, fmt::format("{}/f{}.mkv", l.path, ++n));
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'pending' WHERE id = ?", f.id));
    auto st = m.put(ctx_, l, row(f.id), c.target, c.status, c.reason);
    db::MediaFile got = row(f.id);
    if (std::string_view(c.err).empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // A decision by hand locks the file even when it ends up without a title.
      EXPECT_EQ(got.match_locked, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(got.match_locked, 0);
    }
    EXPECT_EQ(got.match_status, c.want_status);
    EXPECT_EQ(got.match_error, c.want_reason);
  }
}

TEST_F(HandMatch, AnAutomaticResultLeavesAFileLockedSinceTheRunReadIt) {
  Matcher& m = matcher();
  db::Library films = lib("movie", "/films");
  // This copy was read before the lock and still shows the file as unlocked. Passing it to
  // match_file below checks that the lock is taken from the database and not from the row the run
  // holds.
  const db::MediaFile as_read = put(films, "Alien (1979)/Alien.1979.mkv");
  // A person decides while the run is busy with the file it read before.
  ASSERT_TRUE(m.put(ctx_, films, as_read, {}, "unmatched", "not a film"));
  m.match_file(ctx_, films, as_read);
  db::MediaFile got = row(as_read.id);
  EXPECT_EQ(got.match_status, "unmatched");
  EXPECT_EQ(got.match_error, "not a film");
  // The name alone would lead to a movie, so a missing id shows that the automatic result was
  // dropped.
  EXPECT_FALSE(got.movie_id.has_value());
}

TEST_F(HandMatch, SeasonRulesCoverOnlyNumberedFilesOfAShowFolder) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  // Two rules for one folder: files from 1x1 on keep their numbers, and files from 1x13 on move up
  // by one, passing over TMDB's 1x13.
  ASSERT_TRUE(q_->upsert_season_map(ctx_, tv.id, "Harbour", 1, 1, 5200, 1, 1));
  ASSERT_TRUE(q_->upsert_season_map(ctx_, tv.id, "Harbour", 1, 13, 5200, 1, 14));
  struct Case {
    const char* name;
    const char* rel;
    std::optional<int64_t> from_episode;
  };
  // The rule that applies is the one with the highest start not above the file's episode: 12 still
  // falls to the rule from 1, and 13 to the one from 13. Specials, year seasons, dated names and
  // files directly in the root have no rule.
  const Case cases[] = {
      {"S01E05 follows the first", "Harbour/Season 1/Harbour.S01E05.mkv", 1},
      {"S01E12 follows the first", "Harbour/Season 1/Harbour.S01E12.mkv", 1},
      {"S01E13 follows the second", "Harbour/Season 1/Harbour.S01E13.mkv", 13},
      {"a special", "Harbour/Specials/Harbour.S00E01.mkv", std::nullopt},
      {"a year season", "Harbour/Harbour.S2019E01.mkv", std::nullopt},
      {"a dated file", "Harbour/Harbour.2019.01.07.mkv", std::nullopt},
      {"no show folder", "Harbour.S01E05.mkv", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::MediaFile f = put(tv, c.rel);
    auto rule = m.folder_line_up(ctx_, tv, f);
    ASSERT_EQ(rule.has_value(), c.from_episode.has_value());
    if (rule) {
      EXPECT_EQ(rule->from_episode, *c.from_episode);
    }
  }

  const SeasonRule from14{1, 14, 5200, 1, 14};
  parser::Guess g;
  g.kind = parser::Kind::Episode;
  g.season = 1;
  g.episodes = {14};
  auto placed = m.link_by_rule(ctx_, from14, tv, g);
  ASSERT_TRUE(placed) << placed.error().message();
  // Season 1 of 5200 has 13 episodes, so the lined-up start 1x14 is really 2x1, "Current 1".
  EXPECT_EQ(titles(*placed), std::vector<std::string>{"Current 1"});
  // Ten past the start would be 2x11, but the show's episodes end before that.
  g.episodes = {24};
  EXPECT_EQ(
      m.link_by_rule(ctx_, from14, tv, g).error().message(),
      R"(season 1, episode [24] is past the end of "Split Harbour" on TMDB, where this season was lined up to start at season 1, episode 14)");
  EXPECT_EQ(m.link_by_rule(ctx_, {1, 1, 777, 1, 1}, tv, g).error().message(),
            "the show this season was lined up with is no longer on TMDB");

  // The matcher follows a rule before any search.
  db::MediaFile f = put(tv, "Harbour/Season 1/Harbour.S01E20.mkv");
  EXPECT_EQ(m.match_file(ctx_, tv, f).status, "matched");
  // The file is seven past the rule's start at 1x13. That start lands on 1x14, which is 2x1, and
  // seven further on is 2x8.
  EXPECT_EQ(linked(f.id), std::vector<std::string>{"2x8 Current 8"});  // 1x13 is TMDB's 1x14
  EXPECT_EQ(requests_to("/search/tv"), 0u);
}

TEST_F(HandMatch, CachedSeasonListsAndEpisodeOrders) {
  Matcher& m = matcher();
  auto orders = m.episode_orders(ctx_, 5200);
  ASSERT_TRUE(orders) << orders.error().message();
  ASSERT_EQ((*orders)->size(), 1u);  // the withdrawn group is skipped
  const auto& eps = (*orders)->front().groups.front().episodes;
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].name, "Tide 1");  // by order
  auto none = m.episode_orders(ctx_, 1399);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  // Counted after both orders have been fetched once, so the two calls below may add no request.
  const size_t before = fake_.request_count();
  ASSERT_TRUE(m.episode_orders(ctx_, 5200));
  ASSERT_TRUE(m.episode_orders(ctx_, 1399));  // the empty list is kept too
  EXPECT_EQ(fake_.request_count(), before);

  // The client retries a 503, so a single one would not be enough to make the call fail. Once the
  // three are used up the fake answers as usual, and the second call succeeds.
  fake_.script("/tv/5100/season/3", {tmdb::FakeTmdb::problem(503), tmdb::FakeTmdb::problem(503),
                                     tmdb::FakeTmdb::problem(503)});
  auto failed = m.show_episodes(ctx_, 5100);
  EXPECT_FALSE(failed);
  auto all = m.show_episodes(ctx_, 5100);  // the error was not kept
  ASSERT_TRUE(all) << all.error().message();
  // Seasons 0 to 5 in ascending order, so here an index is also the season number.
  ASSERT_EQ(all->seasons.size(), 6u);
  EXPECT_EQ(all->seasons[0].season_number, 0);
  EXPECT_EQ(all->seasons[2].name, "Season 2");  // TMDB has no season 2: the summary
  EXPECT_TRUE(all->seasons[2].episodes.empty());
  EXPECT_EQ(all->seasons[5].episodes.size(), 4u);

  // The short reference counts 5 seasons where show_episodes gave 6, because specials are left
  // out.
  auto ref = show_ref(*all->show);
  EXPECT_EQ(
      json::encode(ref),
      R"({"tmdbId":5100,"title":"Night Desk","year":2015,"posterPath":"/nd.jpg","seasons":5})");
}

}  // namespace
}  // namespace vc::metadata
