/*
 * Checks the list model on plain values, with no server or database behind it. Several tests are
 * tables run in a loop, where SCOPED_TRACE names the case that failed. Time never comes from a
 * real clock: next_fetch is given a fixed moment, and back_off is compared as a bare duration.
 */
#include "lists/model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mdblist/client.h"
#include "tmdb/client.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

Entry movie(int64_t id) {
  return Entry{.media_type = "movie", .tmdb_id = id, .title = "m"};
}
Entry tv(int64_t id) {
  return Entry{.media_type = "tv", .tmdb_id = id, .title = "t"};
}

TEST(ListModel, FinishCapsFiltersDropsRepeatsAndRanks) {
  std::vector<Entry> many;
  // The ids all differ, so the cap alone decides how many are kept and no repeat lowers the count.
  for (int i = 1; i <= 300; ++i) many.push_back(movie(i));
  struct Cap {
    int64_t limit;
    size_t kept;
  };
  for (const Cap c : {Cap{0, 250}, Cap{-3, 250}, Cap{300, 250}, Cap{10, 10}, Cap{250, 250}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(finish(many, "all", c.limit).size(), c.kept);
  }

  // 603 is here twice as a movie and once as a show: the second movie goes and the show stays.
  // Both entries with id 0 stay too.
  const std::vector<Entry> mixed = {movie(603), tv(1),    movie(603), tv(603),
                                    movie(0),   movie(0), movie(7)};
  struct Case {
    const char* media_type;
    std::vector<std::pair<std::string, int64_t>> kept;
  };
  const Case cases[] = {
      {"movie", {{"movie", 603}, {"movie", 0}, {"movie", 0}, {"movie", 7}}},
      {"tv", {{"tv", 1}, {"tv", 603}}},
      {"all", {{"movie", 603}, {"tv", 1}, {"tv", 603}, {"movie", 0}, {"movie", 0}, {"movie", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    const auto out = finish(mixed, c.media_type, 50);
    // A wrong size ends the test here, since the loop indexes c.kept by the length of out.
    ASSERT_EQ(out.size(), c.kept.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].rank, static_cast<int64_t>(i) + 1);
      EXPECT_EQ(out[i].media_type, c.kept[i].first);
      EXPECT_EQ(out[i].tmdb_id, c.kept[i].second);
    }
  }
}

TEST(ListModel, NextFetchByKind) {
  const Time now = Time::from_civil(2026, 3, 5, 7, 0, 0);
  struct Case {
    const char* kind;
    const char* chart;
    std::optional<Duration> after;
  };
  // "popular" and "list" stand for the charts without a rule of their own, which wait a day.
  const Case cases[] = {
      {"import", "", 24h * 90},      {"mdblist", "", 24h},
      {"tmdb", "discover", 24h * 7}, {"tmdb", "collection", 24h * 7},
      {"tmdb", "popular", 24h},      {"tmdb", "list", 24h},
      {"library", "", std::nullopt}, {"watchlist", "", std::nullopt},
      {"tonight", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind, c.chart));
    const auto next = next_fetch(c.kind, now, Params{.chart = c.chart});
    // Ends the test on a mismatch, so c.after is read below just when it has a value.
    ASSERT_EQ(next.has_value(), c.after.has_value());
    if (next) {
      EXPECT_EQ(*next, now.add(*c.after));
    }
  }
}

TEST(ListModel, DescribeGivesOnlyItsOwnWords) {
  struct Case {
    const char* name;
    Error err;
    const char* words;
  };
  // The wrapped errors show that a reason and a sentinel are both still found under added context.
  const Case cases[] = {
      {"invalid", invalid("Choose a library"), "Choose a library"},
      {"refused wrapped",
       refused("TMDB has no such list; it may be private or deleted").wrap("fetch"),
       "TMDB has no such list; it may be private or deleted"},
      {"disabled", Error(kErrDisabled),
       "lists from outside services are turned off on this server (lists.enabled)"},
      {"no key", Error(tmdb::kErrNoApiKey), "This server has no TMDB key"},
      {"refused key", Error(tmdb::kErrInvalidApiKey), "TMDB refused the server's key"},
      {"not found", Error(tmdb::kErrNotFound).wrap("tmdb list"), "TMDB has no such list"},
      {"deadline", Error(ErrorKind::DeadlineExceeded, "context deadline exceeded"),
       "The service took too long to answer"},
      // The error's own text may carry the request's address and its key.
      {"other", Error::internal("GET http://x/lists/1?apikey=secret: 500"),
       "Couldn't fetch the list; it is tried again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.err), c.words);
  }
}

TEST(ListModel, BackOffGrowsAndHonoursALimitsWait) {
  // Carries no limit, so the steps alone count. The seventh failure shows that they stop growing
  // at 24 hours.
  const Error plain = Error::internal("x");
  EXPECT_EQ(back_off(1, plain), 1h);
  EXPECT_EQ(back_off(2, plain), 6h);
  EXPECT_EQ(back_off(3, plain), 24h);
  EXPECT_EQ(back_off(7, plain), 24h);
  // Built by hand as the detail that limit_of looks for, so no client or answer is needed.
  auto limit = std::make_shared<mdblist::LimitError>();
  limit->retry_after = 3h;
  const Error limited = Error(ErrorKind::Throttled, "mdblist: limit").with_detail(limit);
  // The same 3 hours win over the first step and lose to the third.
  EXPECT_EQ(back_off(1, limited), 3h);
  EXPECT_EQ(back_off(3, limited), 24h);
}

TEST(ListModel, ParamsEncodeInOrderWithoutEmptyKeysOrTheImportText) {
  const Params p{.chart = "discover",
                 .genres = {27, 878},
                 .year_from = 1990,
                 .min_rating = 7.5,
                 .language = "ko",
                 .library_id = 3,
                 .decade = 1990,
                 .text = "tt0078748\nAlien (1979)"};
  // The exact text is compared, so the order of the keys is checked along with the missing ones,
  // such as yearTo and minVotes.
  const std::string text = encode(p);
  EXPECT_EQ(text, R"({"chart":"discover","genres":[27,878],"yearFrom":1990,"minRating":7.5,)"
                  R"("language":"ko","libraryId":3,"decade":1990})");
  Params back = decode_params(text);
  EXPECT_TRUE(back.text.empty());
  // The import text isn't stored, so it is put back by hand before the whole records are compared.
  back.text = p.text;
  EXPECT_EQ(back, p);
  EXPECT_EQ(encode(Params{}), "{}");
  EXPECT_EQ(decode_params("not json"), Params{});
  // chart holds a number and genres a string, so both come back empty while ref is still read.
  EXPECT_EQ(decode_params(R"({"chart":5,"ref":"x","genres":"no"})"), Params{.ref = "x"});
}

}  // namespace
}  // namespace vc::lists
