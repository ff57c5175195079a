/*
 * Checks the TMDB list source at three levels: the refusals of validate, the pure helpers tmdb_ref
 * and discover_query, and whole fetches through a real client pointed at an in-process fake
 * server. The first three tests are tables that need no server. The fetch tests share a fixture
 * whose fake records the requests it gets, so a test can check how many pages were read as well as
 * which entries came back. Replies set on the fake stay for the rest of a test, and the counts
 * keep growing, so the order of steps inside a fetch test matters.
 */
#include "lists/tmdb_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

// A null client is enough here, which pins down that validate judges a request from its fields
// alone and never needs TMDB or a key.
TEST(TmdbSource, ValidateInOrderWithItsWords) {
  testing::FakeClock clock;
  const TmdbSource src(nullptr, clock);
  struct Case {
    const char* chart;
    const char* media_type;
    Params more;
    const char* words;  // "" passes
  };
  // Several rows sit at a boundary. Eleven genres is one past the limit of 10, a range with only
  // one end passes, and an uppercase "EN" is refused where "ko" passes. A collection accepts "all"
  // but not "tv", while now-playing refuses even "all". The last row shows that an unknown chart
  // word is quoted back in the refusal.
  const Case cases[] = {
      {"", "movie", {}, "Choose a TMDB chart, discover, a list or a collection"},
      {"list", "all", {.ref = "8"}, ""},
      {"list", "all", {}, "Enter the TMDB list's ID or link"},
      {"top-rated", "all", {}, "Choose movies or TV shows for TMDB's top rated chart"},
      {"popular", "all", {}, "Choose movies or TV shows for TMDB's popular chart"},
      {"top-rated", "tv", {}, ""},
      {"discover", "all", {}, "Choose movies or TV shows to discover"},
      {"discover",
       "movie",
       {.year_from = 2000, .year_to = 1990},
       "The first year comes after the last"},
      {"discover", "movie", {.year_from = 2000}, ""},
      {"discover", "movie", {.year_to = 1990}, ""},
      {"discover", "tv", {.sort_by = "name"}, "Sort by popularity, rating, votes or newest"},
      {"discover", "tv", {.language = "EN"}, "The language is a two-letter code, such as ko or fr"},
      {"discover", "tv", {.language = "ko"}, ""},
      {"discover",
       "movie",
       {.genres = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
       "Choose at most 10 genres"},
      {"upcoming", "tv", {}, "TMDB's upcoming chart is of movies"},
      {"now-playing", "all", {}, "TMDB's now playing chart is of movies"},
      {"collection", "tv", {.ref = "8091"}, "TMDB's collections are of movies"},
      {"collection", "all", {.ref = "8091"}, ""},
      {"on-the-air", "movie", {}, "TMDB's on the air chart is of TV shows"},
      {"airing-today", "tv", {}, ""},
      {"trending-week", "all", {}, ""},
      {"weekly", "movie", {}, "TMDB has no chart \"weekly\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.chart, c.media_type));
    // The row's params are copied because the table is const and the chart is kept in a column of
    // its own.
    Params p = c.more;
    p.chart = c.chart;
    auto st = src.validate(Request{.params = p, .media_type = c.media_type, .limit = 50});
    if (std::string_view(c.words).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      // This must be an ASSERT: the next line dereferences the reason, and an error without one
      // has nothing to dereference.
      ASSERT_TRUE(reason_of(st.error()));
      EXPECT_EQ(*reason_of(st.error()), c.words);
    }
  }
}

TEST(TmdbSource, ReferencesFromIdsAndLinks) {
  struct Case {
    const char* ref;
    const char* kind;
    int64_t id;         // 0: refused
    const char* words;  // when refused
  };
  // The accepted rows show what is tolerated around the number: white space, a missing scheme, a
  // host in capitals, a port, a language segment, a slug after the id and a query. In
  // "/list/name/list/9" the first "list" has no number after it, so the search goes on to the
  // second and gives 9. The refused rows tell apart an empty reference, one that is no id or TMDB
  // link, and a TMDB link to something of another kind.
  const Case cases[] = {
      {" 8 ", "list", 8, ""},
      {"https://www.themoviedb.org/list/8-best-films", "list", 8, ""},
      {"themoviedb.org/pt-BR/list/8-name?x=1", "list", 8, ""},
      {"http://THEMOVIEDB.org:443/en/list/12", "list", 12, ""},
      {"https://www.themoviedb.org/collection/8091-alien", "collection", 8091, ""},
      {"https://www.themoviedb.org/list/name/list/9", "list", 9, ""},
      {"", "list", 0, "Enter the TMDB list's ID or link"},
      {"0", "list", 0, "That isn't a TMDB list's ID or a link to one on themoviedb.org"},
      {"https://example.com/list/8", "list", 0,
       "That isn't a TMDB list's ID or a link to one on themoviedb.org"},
      {"https://www.themoviedb.org/movie/603", "list", 0, "That link isn't to a TMDB list"},
      {"https://www.themoviedb.org/list/", "collection", 0, "That link isn't to a TMDB collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto id = tmdb_ref(c.ref, c.kind);
    if (c.id > 0) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      // The "?" stands in for a missing reason, so such an error fails the comparison with a
      // readable message.
      EXPECT_EQ(reason_of(id.error()).value_or("?"), c.words);
    }
  }
}

TEST(TmdbSource, DiscoverQueryTable) {
  // Half an hour before midnight, so a date taken in a zone an hour ahead of UTC would come out as
  // 2026-03-06 and fail the row that caps at today.
  const Time today = Time::from_civil(2026, 3, 5, 23, 30, 0);
  struct Case {
    const char* name;
    const char* media_type;
    Params p;
    tmdb::Params want;
  };
  // Years widen to whole-year bounds, so 1979 to 1999 becomes 1979-01-01 to 1999-12-31. Movies
  // filter on primary_release_date and shows on first_air_date. Sorting by rating without a vote
  // minimum adds one of 200, and sorting by newest adds today as the upper date unless a last year
  // is given: with 2010 the bound is 2010-12-31.
  const Case cases[] = {
      {"plain", "movie", {}, {{"sort_by", {"popularity.desc"}}}},
      {"everything",
       "movie",
       {.genres = {27, 878},
        .year_from = 1979,
        .year_to = 1999,
        .min_rating = 7.25,
        .min_votes = 50,
        .language = "en",
        .sort_by = "votes"},
       {{"with_genres", {"27,878"}},
        {"primary_release_date.gte", {"1979-01-01"}},
        {"primary_release_date.lte", {"1999-12-31"}},
        {"vote_average.gte", {"7.25"}},
        {"vote_count.gte", {"50"}},
        {"with_original_language", {"en"}},
        {"sort_by", {"vote_count.desc"}}}},
      {"rating without votes",
       "tv",
       {.sort_by = "rating"},
       {{"vote_count.gte", {"200"}}, {"sort_by", {"vote_average.desc"}}}},
      {"newest caps at today",
       "tv",
       {.sort_by = "newest"},
       {{"first_air_date.lte", {"2026-03-05"}}, {"sort_by", {"first_air_date.desc"}}}},
      {"newest with a last year",
       "movie",
       {.year_to = 2010, .sort_by = "newest"},
       {{"primary_release_date.lte", {"2010-12-31"}}, {"sort_by", {"primary_release_date.desc"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover_query(c.media_type, c.p, today), c.want);
  }
}

class TmdbFetch : public ::testing::Test {
 protected:
  // Declaration order matters: the client takes its base URL from the fake, and the source keeps a
  // pointer to the client and a reference to the clock. Members are destroyed in reverse, so the
  // source goes first and the fake last.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_ =
      tmdb::Client::new_with({.key = "k", .base_url = fake_.base_url()});
  testing::FakeClock clock_;
  TmdbSource src_{client_.get(), clock_};
  Context ctx_;

  Result<FetchResult> fetch(Params p, std::string media_type, int64_t limit) {
    return src_.fetch(ctx_,
                      Request{.params = std::move(p), .media_type = media_type, .limit = limit});
  }
  // Counts the requests for a path since the test began, not since the last fetch; each comparison
  // adds 0 or 1.
  size_t pages_of(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(TmdbFetch, ListsAndCollectionsBecomeEntriesWithTheirLinks) {
  auto list = fetch({.chart = "list", .ref = "1"}, "all", 50);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->url, "https://www.themoviedb.org/list/1");
  ASSERT_GE(list->entries.size(), 2u);
  EXPECT_EQ(
      list->entries[0],
      (Entry{.rank = 1, .media_type = "movie", .tmdb_id = 348, .title = "Alien", .year = 1979}));
  EXPECT_EQ(list->entries.back().media_type, "tv");
  EXPECT_EQ(list->entries.back().title, "Dragon Throne");
  EXPECT_TRUE(list->format.empty());

  // The limit of 2 also applies to a collection, whose parts keep their order, so the second entry
  // is the second part.
  auto parts = fetch({.chart = "collection", .ref = "8091"}, "movie", 2);
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(parts->url, "https://www.themoviedb.org/collection/8091");
  ASSERT_EQ(parts->entries.size(), 2u);
  EXPECT_EQ(parts->entries[1].tmdb_id, 679);

  auto chart = fetch({.chart = "top-rated"}, "tv", 5);
  // The API path spells the chart with an underscore, while the chart word and the link expected
  // below use a hyphen.
  fake_.set("/tv/top_rated",
            R"({"page":1,"total_pages":1,"results":[{"id":1399,"name":"Dragon Throne"}]})");
  chart = fetch({.chart = "top-rated"}, "tv", 5);
  ASSERT_TRUE(chart.has_value()) << chart.error().message();
  EXPECT_EQ(chart->url, "https://www.themoviedb.org/tv/top-rated");

  // An id the fake does not know must give a sentence that names the kind asked for, so both kinds
  // are tried.
  for (const char* chart_word : {"list", "collection"}) {
    SCOPED_TRACE(chart_word);
    auto missing = fetch({.chart = chart_word, .ref = "77"}, "movie", 5);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(reason_of(missing.error()).value_or("?"),
              fmt::format("TMDB has no such {}; it may be private or deleted", chart_word));
  }
}

TEST_F(TmdbFetch, PagesStopAtTheLimitTheLastPageOrFourteen) {
  // Every page of this chart brings one title and claims 500 pages.
  auto capped = fetch({.chart = "popular"}, "movie", 500);
  ASSERT_TRUE(capped.has_value()) << capped.error().message();
  // The limit of 500 is never reached because repeats of the title are dropped, so only the page
  // cap ends the loop.
  EXPECT_EQ(pages_of("/movie/popular"), 14u);
  EXPECT_EQ(capped->entries.size(), 1u);  // the same title, repeated
  EXPECT_EQ(capped->url, "https://www.themoviedb.org/movie");

  // Even a limit of 0 reads one page and keeps its title.
  auto one = fetch({.chart = "trending-day"}, "all", 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(pages_of("/trending/all/day"), 1u);
  EXPECT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->url, "https://www.themoviedb.org/");

  // A chart of three pages of two: the page count stops it before the limit.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    // Returning nullopt leaves other paths to the fake's usual answers.
    if (r.path != "/tv/airing_today") return std::nullopt;
    const std::string p = r.param("page");
    const int page = p.empty() ? 1 : std::stoi(p);
    // The ids depend on the page, 10 and 11 on page 1 and 20 and 21 on page 2, so no title counts
    // as a repeat and three pages give six entries.
    return tmdb::FakeTmdb::ok(fmt::format(
        R"({{"page":{0},"total_pages":3,"results":[{{"id":{1},"name":"a"}},{{"id":{2},"name":"b"}}]}})",
        page, page * 10, page * 10 + 1));
  });
  auto paged = fetch({.chart = "airing-today"}, "tv", 100);
  ASSERT_TRUE(paged.has_value()) << paged.error().message();
  EXPECT_EQ(pages_of("/tv/airing_today"), 3u);
  EXPECT_EQ(paged->entries.size(), 6u);
  auto limited = fetch({.chart = "airing-today"}, "tv", 3);
  EXPECT_EQ(pages_of("/tv/airing_today"), 5u);  // two more: 2 then 4 titles
  EXPECT_EQ(limited->entries.size(), 3u);

  // A failed page fails the whole fetch.
  fake_.script("/discover/movie", {tmdb::FakeTmdb::problem(401)});
  auto failed = fetch({.chart = "discover"}, "movie", 50);
  ASSERT_FALSE(failed.has_value());
  // The client's own error comes through unchanged, so callers can still test for it.
  EXPECT_TRUE(failed.error().is(tmdb::kErrInvalidApiKey));
}

TEST_F(TmdbFetch, NoKeyIsTheClientsOwnError) {
  client_->set_api_key("");
  auto got = fetch({.chart = "popular"}, "movie", 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(tmdb::kErrNoApiKey));
  // A missing key is found before anything is sent, so the fake sees no request.
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace vc::lists
