/*
 * Checks the candidate search at two levels: names() and confident() as pure functions over case
 * tables, and the CandidateSearch methods against a fake TMDB server. Rig wires a fake clock, the
 * fake server, a real client and a log capture together, so a test can count requests, read their
 * paths and let cache entries lapse without waiting. Many tests prove caching or early stopping
 * through the request count and not just through the returned value. Replies given to script() are
 * used up first, after which the fake falls back to what set() or its built-in data provides.
 */
#include "metadata/candidates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metadata/no_match.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::metadata {
namespace {

using parser::Guess;

// One exact hit, used where the reply is delayed and the test must recognise its result by id 348.
constexpr const char* kAlienOnlyBody =
    R"({"results":[{"id":348,"title":"Alien","release_date":"1979-05-25","popularity":61.5}]})";

// Prints readings as "{title,year}", leaving out the comma and year when there is none, so a whole
// list is compared as one string and a failure shows it in full.
std::string show(const std::vector<Reading>& rs) {
  std::string out;
  for (const auto& r : rs)
    out += "{" + r.title + (r.year ? "," + std::to_string(*r.year) : "") + "}";
  return out;
}
// Adds square brackets around each round, which makes the grouping visible:
// "[{A,2010}{B,2010}][{A}]" is one round of two queries followed by a round of one.
std::string show(const std::vector<std::vector<Query>>& rounds) {
  std::string out;
  for (const auto& round : rounds) {
    out += "[";
    for (const auto& q : round)
      out += "{" + q.text + (q.year ? "," + std::to_string(*q.year) : "") + "}";
    out += "]";
  }
  return out;
}

// Covers both what is read from a name and the order in which it is searched, since that order
// decides which hit find() sees first.
TEST(Names, ReadingsRoundsAndCountry) {
  struct Case {
    const char* what;
    const char* kind;
    Guess guess;
    const char* readings;
    const char* rounds;
    const char* country;
  };
  // Fields that a case leaves out stay empty. In the "Dune" case the two years give two readings
  // but no search for 2020, because queries use the folder year. In "file title of its own" both
  // titles share the first round and then get separate yearless rounds, and the file title borrows
  // 2010 from the folder.
  const Case cases[] = {
      {"and becomes an ampersand",
       "movie",
       {.title = "Harry Potter and the Goblet of Fire", .year = 2005},
       "{Harry Potter and the Goblet of Fire,2005}",
       "[{Harry Potter and the Goblet of Fire,2005}][{Harry Potter and the Goblet of Fire}]"
       "[{Harry Potter & the Goblet of Fire,2005}][{Harry Potter & the Goblet of Fire}]",
       ""},
      {"bracketed country mark",
       "tv",
       {.title = "Shameless (US)", .file_title = "Shameless"},
       "{Shameless}",
       "[{Shameless}]",
       "US"},
      {"country mark of the file title",
       "tv",
       {.title = "Shameless", .file_title = "Shameless (UK)"},
       "{Shameless}",
       "[{Shameless}]",
       "UK"},
      {"bare country pair",
       "tv",
       {.title = "The Office US", .year = 2005},
       "{The Office US,2005}{The Office,2005}",
       "[{The Office US,2005}][{The Office US}][{The Office,2005}][{The Office}]",
       "US"},
      {"bare pair is no mark for movies",
       "movie",
       {.title = "The Office US"},
       "{The Office US}",
       "[{The Office US}]",
       ""},
      {"lower-case group prefix",
       "movie",
       {.title = "grp-the matrix"},
       "{grp-the matrix}{the matrix}",
       "[{grp-the matrix}][{the matrix}]",
       ""},
      {"capitals keep the prefix",
       "movie",
       {.title = "Grp-The Matrix"},
       "{Grp-The Matrix}",
       "[{Grp-The Matrix}]",
       ""},
      {"group prefix is no rule for shows",
       "tv",
       {.title = "grp-the matrix"},
       "{grp-the matrix}",
       "[{grp-the matrix}]",
       ""},
      {"folder and file years",
       "movie",
       {.title = "Dune", .year = 2021, .file_year = 2020},
       "{Dune,2021}{Dune,2020}",
       "[{Dune,2021}][{Dune}]",
       ""},
      {"file title of its own",
       "tv",
       {.title = "Folder Show", .year = 2010, .file_title = "File Show"},
       "{Folder Show,2010}{File Show,2010}",
       "[{Folder Show,2010}{File Show,2010}][{Folder Show}][{File Show}]",
       ""},
      {"file year only",
       "movie",
       {.title = "Heat", .file_year = 1995},
       "{Heat,1995}",
       "[{Heat,1995}][{Heat}]",
       ""},
      {"blank title", "movie", {.title = "   "}, "", "", ""},
  };
  // The trace names the failing case, since all cases share the same expectation lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Names n = names(c.kind, c.guess);
    EXPECT_EQ(show(n.readings), c.readings);
    EXPECT_EQ(show(n.rounds), c.rounds);
    EXPECT_EQ(n.country, c.country);
  }
}

// Sets the similarities by hand, so the thresholds are tested apart from the ranking code that
// normally fills them in.
TEST(Confidence, Rule) {
  // The arguments are year, title similarity, year similarity, whether the name gave a year, and
  // total score.
  auto cand = [](int year, double title, double ysim, bool known, double score) {
    Candidate c;
    c.year = year;
    c.title_sim = title;
    c.year_sim = ysim;
    c.year_known = known;
    c.score = score;
    return c;
  };
  struct Case {
    const char* what;
    const char* kind;
    Candidate c;
    bool year_searched;
    bool want;
  };
  // The two movie cases with year similarity 0.8 differ just in year_searched, and that alone
  // turns the answer. The show with the same numbers passes without it. The case with year 0 is
  // refused despite an exact title and a score of 0.9, as the missing year is checked before the
  // score. Where the title similarity is 0.9, below 0.95, the score decides: 0.93 passes and 0.63
  // does not.
  const Case cases[] = {
      {"exact title, no year: by score", "movie", cand(1979, 1, 0.6, false, 0.88), false, true},
      {"movie one year off, found by a year search", "movie", cand(1979, 1, 0.8, true, 0.94), true,
       true},
      {"movie one year off, found only without year", "movie", cand(1979, 1, 0.8, true, 0.94),
       false, false},
      {"show one year off", "tv", cand(1979, 1, 0.8, true, 0.94), false, true},
      {"known year, candidate has none", "tv", cand(0, 1, 0, true, 0.9), true, false},
      {"near title, right year: by score", "movie", cand(2001, 0.9, 1, true, 0.93), true, true},
      {"near title, far year", "tv", cand(1990, 0.9, 0, true, 0.63), false, false},
      {"exact title, far year, low score", "tv", cand(1990, 1, 0.2, true, 0.76), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(confident(c.kind, c.c, c.year_searched), c.want);
  }
}

// The limiter runs on the test's clock, the same one that the client and the caches use.
std::shared_ptr<httpx::TokenBucket> fake_limiter(testing::FakeClock& clock) {
  return std::make_shared<httpx::TokenBucket>(20.0, 10, clock);
}

// Records log lines so tests can read the warnings.
class Capture final : public log::Handler {
 public:
  // Accepts every level, so a test that expects no records really shows that nothing was logged.
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    // Log calls made inside a shared load may come from another thread. Tests take the same mutex
    // before they read records.
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

// One complete setup per test or case. A new Rig starts with empty caches and an empty request
// list, so request counts can be compared as absolute numbers.
struct Rig {
  // Left empty, shows makes CandidateSearch read shows through the client, and so from the fake
  // server. The season tests pass their own lookup to count calls and inject errors.
  explicit Rig(ShowLookup shows = {}) {
    client = tmdb::Client::new_with(
        {.key = "k", .base_url = fake.base_url(), .limiter = fake_limiter(clock), .clock = &clock});
    search =
        std::make_unique<CandidateSearch>(*client, std::move(shows), log::Logger(capture), clock);
  }
  // Lists requests in the order the fake received them, with the query string, so a test can tell
  // a search with a year from one without.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.path + "?" + r.query);
    return out;
  }
  // Member order matters. The client keeps a pointer to the clock and the address of the fake, and
  // the search keeps a reference to the client. Members are destroyed in reverse order, so each
  // one goes before the things it uses.
  testing::FakeClock clock;
  tmdb::FakeTmdb fake;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::unique_ptr<tmdb::Client> client;
  std::unique_ptr<CandidateSearch> search;
  Context ctx;
};

// First checks how hits become ranking inputs, then which differences in the arguments lead to a
// new request.
TEST(Search, ConvertsAndCaches) {
  Rig rig;
  auto tv = rig.search->search(rig.ctx, "tv", "The Office", 2005);
  ASSERT_TRUE(tv) << tv.error().message();
  ASSERT_EQ(tv->size(), 2u);
  EXPECT_EQ((*tv)[0].tmdb_id, 2316);
  EXPECT_EQ((*tv)[0].year, 2005);
  // country holds the first origin country, while countries keeps the whole list for ranking.
  EXPECT_EQ((*tv)[0].country, "US");
  EXPECT_EQ((*tv)[1].countries, std::vector<std::string>{"GB"});
  EXPECT_EQ((*tv)[0].original_title, "The Office");

  auto movies = rig.search->search(rig.ctx, "movie", "Alien", std::nullopt);
  ASSERT_TRUE(movies) << movies.error().message();
  ASSERT_EQ(movies->size(), 3u);
  EXPECT_EQ((*movies)[1].year, 1986);
  EXPECT_EQ((*movies)[2].year, 0);  // empty release date
  // Movie hits carry no origin country here, so the field stays empty.
  EXPECT_EQ((*movies)[0].country, "");

  // Same kind, title (after composition) and year: answered from the cache.
  ASSERT_TRUE(rig.search->search(rig.ctx, "tv", "The Office", 2005));
  // The earlier call passed no year and this one passes 0. Both give the same cache key, so the
  // count stays at 2.
  ASSERT_TRUE(rig.search->search(rig.ctx, "movie", "Alien", 0));
  EXPECT_EQ(rig.fake.request_count(), 2u);
  // This spelling is a plain "e" followed by a combining accent, and the next one is the single
  // composed letter. Both become the same text before the key is built, so the pair costs one
  // request.
  ASSERT_TRUE(rig.search->search(rig.ctx, "movie", "Ame\xCC\x81lie", 0));
  ASSERT_TRUE(rig.search->search(rig.ctx, "movie", "Am\xC3\xA9lie", 0));
  // The same title with a year is a different search, and so is the same title and year for the
  // other kind.
  ASSERT_TRUE(rig.search->search(rig.ctx, "movie", "Alien", 1979));
  ASSERT_TRUE(rig.search->search(rig.ctx, "tv", "Alien", 1979));
  // Eight calls led to five requests. The list also shows that the year goes out as "year" for
  // movies and "first_air_date_year" for shows, and is left out when there is none.
  EXPECT_EQ(
      rig.paths(),
      (std::vector<std::string>{
          "/search/tv?api_key=k&first_air_date_year=2005&include_adult=false&query=The+Office",
          "/search/movie?api_key=k&include_adult=false&query=Alien",
          "/search/movie?api_key=k&include_adult=false&query=Am%C3%A9lie",
          "/search/movie?api_key=k&include_adult=false&query=Alien&year=1979",
          "/search/tv?api_key=k&first_air_date_year=1979&include_adult=false&query=Alien",
      }));

  // Lapsed entries are fetched again.
  rig.clock.advance(std::chrono::minutes(11));
  // Eleven minutes is past the ten-minute life, so this repeats a request that was cached above
  // and raises the count from 5 to 6.
  ASSERT_TRUE(rig.search->search(rig.ctx, "movie", "Alien", 1979));
  EXPECT_EQ(rig.fake.request_count(), 6u);
}

// Four threads ask for the same movie while the reply is held back, and all must get the result of
// a single request.
TEST(Search, ConcurrentSearchesShareOneRequest) {
  Rig rig;
  httpx::FakeReply slow = tmdb::FakeTmdb::ok(kAlienOnlyBody);
  // The delay gives the other threads time to arrive while the first request is still running. One
  // that came later would be answered from the cache, so the count holds either way.
  slow.delay = std::chrono::milliseconds(300);
  rig.fake.script("/search/movie", {slow});
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock.
  std::vector<Result<std::vector<ScoreInput>>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] { g = rig.search->search(rig.ctx, "movie", "Alien", 1979); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ((*g)[0].tmdb_id, 348);
  }
  EXPECT_EQ(rig.fake.request_count(), 1u);
}

// A caller that gives up stops waiting at once; the shared fetch goes on and
// its result is kept for the next caller.
TEST(Search, CancelledCallerLeavesTheFetchRunning) {
  Rig rig;
  httpx::FakeReply slow = tmdb::FakeTmdb::ok(kAlienOnlyBody);
  slow.delay = std::chrono::milliseconds(300);
  rig.fake.script("/search/movie", {slow});
  // The caller's deadline of 30 ms passes long before the reply at 300 ms.
  CancelSource impatient(Context::background(), std::chrono::milliseconds(30));
  auto gone = rig.search->search(impatient.context(), "movie", "Alien", 1979);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kDeadlineExceeded)) << gone.error().message();
  // This call either joins the fetch that is still running or finds its result in the cache. A
  // count of 1 at the end shows that the first caller's deadline did not stop the fetch.
  auto kept = rig.search->search(rig.ctx, "movie", "Alien", 1979);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].tmdb_id, 348);
  EXPECT_EQ(rig.fake.request_count(), 1u);
}

TEST(Search, ErrorsAreNotCached) {
  Rig rig;
  // One scripted failure; the second search gets the fake's normal answer. If the error had been
  // cached, the second call would fail too and the count would stay at 1.
  rig.fake.script("/search/movie", {tmdb::FakeTmdb::problem(401)});
  auto first = rig.search->search(rig.ctx, "movie", "Alien", 1979);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(tmdb::kErrInvalidApiKey));
  auto second = rig.search->search(rig.ctx, "movie", "Alien", 1979);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(rig.fake.request_count(), 2u);
}

// A valid reply without hits, which is a success and not an error: find() goes on to the next
// round.
constexpr const char* kNoHits = R"({"page":1,"results":[],"total_results":0})";
constexpr const char* kAlienOnly =
    R"({"results":[{"id":348,"title":"Alien","release_date":"1979-05-25","popularity":61.5}]})";

// With no fit test, the first confident candidate is taken at once. The single path shows that the
// yearless round, which was also planned, is not searched.
TEST(Find, MovieByTitleAndYear) {
  Rig rig;
  Found f = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Alien", .year = 1979});
  ASSERT_TRUE(f.status) << f.status.error().message();
  ASSERT_TRUE(f.chosen.has_value());
  EXPECT_EQ(f.chosen->tmdb_id, 348);
  EXPECT_FALSE(f.ranking.empty());
  EXPECT_EQ(rig.paths(), std::vector<std::string>{
                             "/search/movie?api_key=k&include_adult=false&query=Alien&year=1979"});
}

// The fake's built-in answers, which the program vellumcast-fake-tmdb serves
// for trying the server by hand: Alien matches, Iron Coast has only a poor hit.
TEST(Find, BuiltInSearchesOfTheFake) {
  Rig rig;
  Found alien = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Alien", .year = 1979});
  ASSERT_TRUE(alien.status) << alien.status.error().message();
  ASSERT_TRUE(alien.chosen.has_value());
  EXPECT_EQ(alien.chosen->tmdb_id, 348);

  Found coast = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Iron Coast", .year = 1999});
  ASSERT_TRUE(coast.status) << coast.status.error().message();
  // The hit is ranked but its title is far from the one asked for, so it is not confident. The
  // ranking is still returned, which leaves a person something to choose from.
  EXPECT_FALSE(coast.chosen.has_value());
  ASSERT_FALSE(coast.ranking.empty());
  EXPECT_EQ(coast.ranking[0].title, "Alien");
  EXPECT_EQ(coast.ranking[0].year, 1979);
}

// Both halves ask for 1980 and get the same movie from 1979. What differs is which search returned
// it.
TEST(Find, MovieYearOffTakenOnlyWhenTheYearSearchFoundIt) {
  {
    Rig rig;
    rig.fake.set("/search/movie", kAlienOnly);  // every search finds it
    Found f = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Alien", .year = 1980});
    ASSERT_TRUE(f.status);
    ASSERT_TRUE(f.chosen.has_value());
    EXPECT_EQ(f.chosen->tmdb_id, 348);
    // The first search carries the year 1980 and returns the movie, so the one-year gap is
    // accepted and no second request is made.
    EXPECT_EQ(rig.fake.request_count(), 1u);
  }
  {
    Rig rig;
    rig.fake.set("/search/movie", kAlienOnly);
    rig.fake.script("/search/movie",
                    {tmdb::FakeTmdb::ok(kNoHits)});  // the year search finds nothing
    Found f = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Alien", .year = 1980});
    ASSERT_TRUE(f.status);
    // Now the movie comes from the yearless round alone, so its id is not among those found with a
    // year, and confident() refuses it. It stays in the ranking for a person to pick.
    EXPECT_FALSE(f.chosen.has_value());
    ASSERT_EQ(f.ranking.size(), 1u);
    EXPECT_EQ(f.ranking[0].tmdb_id, 348);
    // One request for the round with the year, which added nothing to rank, and one for the round
    // without it.
    EXPECT_EQ(rig.fake.request_count(), 2u);
  }
}

TEST(Find, ErrorKeepsTheRankingSoFar) {
  Rig rig;
  rig.fake.set("/search/movie", kAlienOnly);
  // The first reply serves the round with the year and gives a ranking with no confident
  // candidate, so the search goes on. Three failures are queued for the next round so that a retry
  // by the client still meets a 503.
  rig.fake.script("/search/movie", {tmdb::FakeTmdb::ok(kAlienOnly), tmdb::FakeTmdb::problem(503),
                                    tmdb::FakeTmdb::problem(503), tmdb::FakeTmdb::problem(503)});
  Found f = rig.search->find(rig.ctx, "movie", nullptr, {.title = "Zebra Crossing", .year = 2001});
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.status.error().message(), "tmdb: /search/movie returned 503: ");
  EXPECT_FALSE(f.chosen.has_value());
  // The ranking comes from the round that succeeded; the error ends the search without discarding
  // it.
  ASSERT_EQ(f.ranking.size(), 1u);
  EXPECT_EQ(f.ranking[0].tmdb_id, 348);
}

// Two shows of one name; which one a file gets depends on the seasons each has.
TEST(Find, FitTestOrderAndFallback) {
  // The cases differ in how many episodes season 2 of the second show has, which decides whether
  // episode 8 is in range.
  struct Case {
    const char* what;
    int second_show_episodes;
    int64_t want;
  };
  static const Case kCases[] = {
      {"second passes the strict test", 10, 2996},
      {"none passes: first confident taken", 6, 2316},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // The first show has no season 2, so it is refused even by the loose test that the first
    // candidate gets.
    rig.fake.set("/tv/2316", R"({"id":2316,"seasons":[{"season_number":1,"episode_count":6}]})");
    rig.fake.set("/tv/2996", R"({"id":2996,"seasons":[{"season_number":1,"episode_count":6},)"
                             R"({"season_number":2,"episode_count":)" +
                                 std::to_string(c.second_show_episodes) + "}]}");
    // There is no year and no variant of the title, so names() plans a single round and each
    // candidate is asked about once.
    Guess g{.title = "The Office", .season = 2, .episodes = {8}};
    std::vector<std::pair<bool, int64_t>> asked;
    FitTest inner = rig.search->show_fit(rig.ctx, g);
    // Wraps the real fit test to record the order of the questions and the value of first, without
    // changing any answer.
    FitTest fit = [&](bool first, const Candidate& cand) {
      asked.emplace_back(first, cand.tmdb_id);
      return inner(first, cand);
    };
    Found f = rig.search->find(rig.ctx, "tv", fit, g);
    ASSERT_TRUE(f.status) << f.status.error().message();
    ASSERT_TRUE(f.chosen.has_value());
    // With 10 episodes the second show passes the strict test. With 6 it fails, since 8 is greater
    // than 6, and find() falls back to the first confident candidate, 2316.
    EXPECT_EQ(f.chosen->tmdb_id, c.want);
    // The flag is true for the first question and false after the refusal, which is what makes the
    // second test strict.
    EXPECT_EQ(asked, (std::vector<std::pair<bool, int64_t>>{{true, 2316}, {false, 2996}}));
  }
}

TEST(Find, FitTestErrorEndsTheSearch) {
  Rig rig;
  // Fails on the first question, so the error must come from the fit test and not from a search.
  FitTest fit = [](bool, const Candidate&) -> Result<bool> {
    return fail(ErrorKind::Unavailable, "lookup failed");
  };
  Found f = rig.search->find(rig.ctx, "tv", fit, {.title = "The Office", .season = 1});
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.status.error().message(), "lookup failed");
  EXPECT_FALSE(f.chosen.has_value());
  // Ranking was finished before the fit test ran, so both shows are still reported beside the
  // error.
  EXPECT_EQ(f.ranking.size(), 2u);
}

// Uses a lookup of its own instead of the fake server, so the tests can tell a guess that fits
// without a lookup from one that needs the show record.
TEST(FitsShow, Seasons) {
  tmdb::TVShow record;
  // Season 0 holds the specials and has no air date. The other two seasons begin in 2017 and 2019,
  // which leaves 2018 as a year that no season matches.
  record.seasons = {{.season_number = 0, .episode_count = 3},
                    {.season_number = 1, .air_date = "2017-01-01", .episode_count = 10},
                    {.season_number = 2, .air_date = "2019-03-01", .episode_count = 8}};
  std::atomic<int> lookups = 0;
  ShowLookup shows = [&](const Context&,
                         int64_t id) -> Result<std::shared_ptr<const tmdb::TVShow>> {
    ++lookups;
    // Two ids stand for the two kinds of failure: 404 for a show TMDB does not know, and 500 for
    // an error that must reach the caller.
    if (id == 404) return fail(tmdb::kErrNotFound);
    if (id == 500) return fail(ErrorKind::Unavailable, "tmdb: down");
    return std::make_shared<const tmdb::TVShow>(record);
  };
  struct Case {
    const char* what;
    int64_t id;
    bool strict;
    Guess guess;
    bool want;
    int lookups;
  };
  // Season 2019 with episode 8 finds season 2 through its air date, and 8 is within its 8
  // episodes. Season 2 with episode 20 fits because that case is not strict and episode numbers
  // are not read. Specials match by their number 0, with episode 3 of 3.
  const Case cases[] = {
      {"dated guess fits without a lookup",
       1,
       true,
       {.season = 9, .air_date = "2020-01-01"},
       true,
       0},
      {"no season fits without a lookup", 1, true, {.episodes = {99}}, true, 0},
      {"season present", 1, false, {.season = 2, .episodes = {20}}, true, 1},
      {"season missing", 1, false, {.season = 3}, false, 1},
      {"strict, episodes in range", 1, true, {.season = 2, .episodes = {1, 8}}, true, 1},
      {"strict, episode past the season", 1, true, {.season = 2, .episodes = {9}}, false, 1},
      {"strict, episode 0", 1, true, {.season = 1, .episodes = {0}}, false, 1},
      {"specials by number", 1, true, {.season = 0, .episodes = {3}}, true, 1},
      {"year as a season", 1, true, {.season = 2019, .episodes = {8}}, true, 1},
      {"year no season began in", 1, false, {.season = 2018}, false, 1},
      {"unknown show does not fit", 404, false, {.season = 1}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lookups = 0;
    // The lookup is copied into each Rig but refers to the counter outside, which is why the
    // counter is set back to 0 for each case.
    Rig rig(shows);
    auto r = rig.search->fits_show(rig.ctx, c.id, c.strict, c.guess);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(lookups.load(), c.lookups);
  }
  // An error other than "not found" must be returned. Turning it into "does not fit" would make
  // find() pass over the right show while TMDB is down.
  Rig rig(shows);
  auto err = rig.search->fits_show(rig.ctx, 500, false, {.season = 1});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "tmdb: down");
}

// Covers three outcomes that callers tell apart: candidates, an empty list for an unknown id, and
// an error with a reason when the id belongs to the other kind of library.
TEST(SearchByRef, Cases) {
  // A find reply with a show and no movies. It serves both as a hit in a TV library and as the
  // wrong kind in a movie library.
  const char* k_show_find =
      R"({"movie_results":[],"tv_results":[{"id":1396,"name":"Chemistry Teacher","first_air_date":"2008-01-20","origin_country":["US"],"poster_path":"/ct.jpg"}]})";
  struct Case {
    const char* what;
    const char* library;
    Ref r;
    std::vector<int64_t> ids;
    const char* error;  // a no-match reason, or null
    const char* path;   // the one request expected, or null for none
  };
  // References that name their kind, such as {"tmdb", "1399", "tv"}, are refused without a
  // request, so their path is null. Those with an empty kind must be looked up first, and TMDB ids
  // go straight to the movie or show page of the library's kind.
  const Case cases[] = {
      {"TMDB show link in a movie library",
       "movie",
       {"tmdb", "1399", "tv"},
       {},
       "that link is a TMDB TV show; this is a movie library",
       nullptr},
      {"TMDB movie link in a TV library",
       "tv",
       {"tmdb", "348", "movie"},
       {},
       "that link is a TMDB movie; this is a TV library",
       nullptr},
      {"TMDB id in a movie library", "movie", {"tmdb", "348", ""}, {348}, nullptr, "/movie/348"},
      {"TMDB id in a TV library", "tv", {"tmdb", "1399", ""}, {1399}, nullptr, "/tv/1399"},
      {"TMDB id TMDB does not know", "movie", {"tmdb", "77", ""}, {}, nullptr, "/movie/77"},
      {"IMDb movie id in a movie library",
       "movie",
       {"imdb", "tt0078748", ""},
       {348},
       nullptr,
       "/find/tt0078748"},
      {"IMDb movie id in a TV library",
       "tv",
       {"imdb", "tt0078748", ""},
       {},
       "that ID is a movie on TMDB; this is a TV library",
       "/find/tt0078748"},
      {"IMDb show id in a movie library",
       "movie",
       {"imdb", "tt0903747", ""},
       {},
       "that ID is a TV show on TMDB; this is a movie library",
       "/find/tt0903747"},
      {"IMDb show id in a TV library",
       "tv",
       {"imdb", "tt0903747", ""},
       {1396},
       nullptr,
       "/find/tt0903747"},
      {"IMDb id TMDB does not know",
       "movie",
       {"imdb", "tt9999999", ""},
       {},
       nullptr,
       "/find/tt9999999"},
      {"TheTVDB id", "tv", {"tvdb", "81189", ""}, {1396}, nullptr, "/find/81189"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.set("/find/tt0903747", k_show_find);
    rig.fake.set("/find/81189", k_show_find);
    auto r = rig.search->search_by_ref(rig.ctx, c.library, c.r);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The message alone is not enough: name_id() relies on as_no_match() to tell these errors
      // from real failures.
      EXPECT_NE(as_no_match(r.error()), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      std::vector<int64_t> got;
      for (const auto& cand : *r) {
        got.push_back(cand.tmdb_id);
        // Titles found by id are not ranked and carry the full score.
        EXPECT_EQ(cand.score, 1);
      }
      EXPECT_EQ(got, c.ids);
    }
    auto seen = rig.fake.requests();
    if (c.path == nullptr) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, c.path);
      // TMDB's own ids are read directly and have no source parameter. For the others it must be
      // the source name with "_id" added, such as "tvdb_id".
      if (c.r.source != "tmdb") {
        EXPECT_EQ(seen[0].params.at("external_source"),
                  std::vector<std::string>{c.r.source + "_id"});
      }
    }
  }
  // The table compares ids and scores, so the remaining fields are checked here once through the
  // find path and once through the direct path.
  Rig rig;
  rig.fake.set("/find/tt0903747", k_show_find);
  auto shown = rig.search->search_by_ref(rig.ctx, "tv", {"imdb", "tt0903747", ""}).value();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Chemistry Teacher");
  EXPECT_EQ(shown[0].year, 2008);
  EXPECT_EQ(shown[0].country, "US");
  EXPECT_EQ(shown[0].poster_path, "/ct.jpg");
  auto alien = rig.search->search_by_ref(rig.ctx, "movie", {"tmdb", "348", ""}).value();
  ASSERT_EQ(alien.size(), 1u);
  EXPECT_EQ(alien[0].title, "Alien");
  EXPECT_EQ(alien[0].year, 1979);
}

TEST(NameID, UnknownIdsAreCachedAndWarned) {
  Rig rig;
  // The TMDB id 77 is unknown and is tried first; the IMDb id then leads to 348. That makes two
  // requests and one warning.
  Guess g{.title = "Alien", .tmdb_id = 77, .imdb_id = "tt0078748"};
  auto id = rig.search->name_id(rig.ctx, "movie", "Films", g);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, std::optional<int64_t>(348));
  EXPECT_EQ(rig.fake.request_count(), 2u);
  {
    std::lock_guard lock(rig.capture->mu);
    ASSERT_EQ(rig.capture->records.size(), 1u);
    const auto& rec = rig.capture->records[0];
    EXPECT_EQ(rec.message, "ID in a name is not on TMDB for this library type");
    EXPECT_EQ(rec.level, static_cast<int>(log::Level::Warn));
    ASSERT_EQ(rec.attrs.size(), 2u);
    EXPECT_EQ(rec.attrs[0].key, "id");
    EXPECT_EQ(std::get<std::string>(rec.attrs[0].value), "tmdb-77");
    EXPECT_EQ(rec.attrs[1].key, "library");
    EXPECT_EQ(std::get<std::string>(rec.attrs[1].value), "Films");
  }
  // Both answers are remembered, the unknown id too.
  auto again = rig.search->name_id(rig.ctx, "movie", "Films", g);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::optional<int64_t>(348));
  // The count is still 2, so the answer "not known" for id 77 came from the cache as well.
  EXPECT_EQ(rig.fake.request_count(), 2u);
  std::lock_guard lock(rig.capture->mu);
  // The warning is written inside the load, so a cached answer does not write it again.
  EXPECT_EQ(rig.capture->records.size(), 1u);
}

// Checks which id wins and that an id which leads nowhere gives an absent value and not an error.
TEST(NameID, Outcomes) {
  struct Case {
    const char* what;
    const char* library;
    Guess guess;
    std::optional<int64_t> want;
  };
  // In the second case both ids could be resolved, and 1399 shows that the TMDB id is used without
  // trying the other. In the third, the id belongs to a movie, and the no-match error from
  // search_by_ref() ends as "no id".
  const Case cases[] = {
      {"no ids", "movie", {.title = "Alien"}, std::nullopt},
      {"TMDB id first", "tv", {.tmdb_id = 1399, .tvdb_id = 81189}, 1399},
      {"movie id in a TV library", "tv", {.imdb_id = "tt0078748"}, std::nullopt},
      {"TheTVDB id", "tv", {.tvdb_id = 81189}, 1396},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Replaces the fake's answer for this id; the cases that do not ask for it are unaffected.
    rig.fake.set("/find/81189", R"({"tv_results":[{"id":1396,"name":"x"}]})");
    auto r = rig.search->name_id(rig.ctx, c.library, "Lib", c.guess);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(NameID, FailuresAreNotCached) {
  Rig rig;
  // A rejected key says nothing about whether the id exists, so it must not be remembered as "not
  // known".
  rig.fake.script("/movie/348", {tmdb::FakeTmdb::problem(401)});
  Guess g{.tmdb_id = 348};
  auto r = rig.search->name_id(rig.ctx, "movie", "Films", g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(tmdb::kErrInvalidApiKey));
  // The scripted failure is used up, so this call makes a new request and succeeds, which it could
  // not do if the first outcome had been cached.
  auto ok = rig.search->name_id(rig.ctx, "movie", "Films", g);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, std::optional<int64_t>(348));
  EXPECT_EQ(rig.fake.request_count(), 2u);
  std::lock_guard lock(rig.capture->mu);
  // The warning is for ids that TMDB does not have. A failed request returns before it is written.
  EXPECT_TRUE(rig.capture->records.empty());
}

}  // namespace
}  // namespace vc::metadata
