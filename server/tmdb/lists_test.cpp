/*
 * Exercises the TMDB client's list calls against a fake server: trending, charts, discover, lists,
 * collections, genres and summaries. Each test builds a Rig, may replace the fake's reply for a
 * path, makes a call, then checks both the decoded result and the request the fake recorded. Paths
 * that are not set are answered by whatever the fake holds itself. Table-driven tests build a new
 * Rig per case, so replies and request counts do not carry over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace vc::tmdb {
namespace {

// The clock and the fake are declared before the client, so they are destroyed after it; the
// client's options hold the clock's address and the fake's URL.
struct Rig {
  Rig() {
    // Built in the constructor body, when the members are already constructed and base_url() can
    // be asked.
    client = Client::new_with({.key = "k",
                               .base_url = fake.base_url(),
                               .limiter = std::make_shared<httpx::TokenBucket>(20.0, 10, clock),
                               .clock = &clock});
  }
  testing::FakeClock clock;
  FakeTmdb fake;
  std::unique_ptr<Client> client;
  Context ctx;
};

// Keeps order and duplicates, so comparing the result checks the sequence as well as the set.
std::vector<int64_t> ids(const std::vector<ListItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// A bad argument must fail with its exact message while the fake's request count stays at zero,
// which shows that the check comes before the network.
TEST(Lists, RejectedBeforeAnyRequest) {
  struct Case {
    const char* what;
    // The client methods return different result types; the common Status signature lets one table
    // hold them all.
    std::function<Status(Client&, const Context&)> call;
    const char* error;
  };
  // Drops the value of a result and keeps its error, which is the part these cases compare.
  auto st = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return ok();
  };
  // Validity depends on the pair: "now_playing" is a movie chart and fails for "tv", and "all"
  // suits trending but not chart or discover. "Movie" fails because names compare by exact case,
  // and a quote inside a name is escaped in the message. The table is not static, since its
  // lambdas refer to the local st.
  const Case cases[] = {
      {"trending window",
       [&](Client& c, const Context& x) { return st(c.trending(x, "all", "month", 1)); },
       R"(tmdb: unknown trending window "month")"},
      {"trending media",
       [&](Client& c, const Context& x) { return st(c.trending(x, "person", "day", 1)); },
       R"(tmdb: unknown media type "person")"},
      {"tv chart of movies",
       [&](Client& c, const Context& x) { return st(c.chart(x, "tv", "now_playing", 1)); },
       R"(tmdb: unknown tv chart "now_playing")"},
      {"movie chart of shows",
       [&](Client& c, const Context& x) { return st(c.chart(x, "movie", "airing_today", 1)); },
       R"(tmdb: unknown movie chart "airing_today")"},
      {"chart of all",
       [&](Client& c, const Context& x) { return st(c.chart(x, "all", "popular", 1)); },
       R"(tmdb: unknown media type "all")"},
      {"discover all", [&](Client& c, const Context& x) { return st(c.discover(x, "all", {}, 1)); },
       R"(tmdb: unknown media type "all")"},
      {"genres quoted", [&](Client& c, const Context& x) { return st(c.genres(x, "tv\"")); },
       R"(tmdb: unknown media type "tv\"")"},
      {"summary", [&](Client& c, const Context& x) { return st(c.summary(x, "Movie", 348)); },
       R"(tmdb: unknown media type "Movie")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto r = c.call(*rig.client, rig.ctx);
    // Stops the test here on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(rig.fake.request_count(), 0u);
  }
}

// The counterpart of the rejected charts: each listed name is accepted and goes into the path
// unchanged after the media type.
TEST(Lists, AcceptedChartsAndPaths) {
  struct Case {
    const char* media;
    const char* chart;
    const char* path;
  };
  static const Case kCases[] = {
      {"movie", "popular", "/movie/popular"},
      {"movie", "top_rated", "/movie/top_rated"},
      {"movie", "now_playing", "/movie/now_playing"},
      {"movie", "upcoming", "/movie/upcoming"},
      {"tv", "popular", "/tv/popular"},
      {"tv", "top_rated", "/tv/top_rated"},
      {"tv", "on_the_air", "/tv/on_the_air"},
      {"tv", "airing_today", "/tv/airing_today"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Rig rig;
    rig.fake.set(c.path, R"({"page":1,"total_pages":1,"results":[]})");
    auto r = rig.client->chart(rig.ctx, c.media, c.chart, 1);
    ASSERT_TRUE(r) << r.error().message();
    // Fatal on purpose: the next line indexes the first request, which must exist.
    ASSERT_EQ(rig.fake.request_count(), 1u);
    EXPECT_EQ(rig.fake.requests()[0].path, c.path);
  }
}

// A page of 1 or less is asked for without a parameter. The cases fit a result number that is the
// largest of 1, the page asked for and the page replied: asked 3 with reply 5 gives 5, asked 2
// with reply 1 gives 2.
TEST(Lists, PageNumbers) {
  struct Case {
    int64_t asked;
    const char* sent;  // null: no page parameter
    // The body always carries this number, so 0 is a literal zero in the reply and not an absent
    // member.
    int64_t reply_page;
    int64_t want_page;
  };
  static const Case kCases[] = {
      {1, nullptr, 0, 1}, {0, nullptr, 0, 1}, {-4, nullptr, 0, 1},
      {3, "3", 0, 3},     {3, "3", 5, 5},     {2, "2", 1, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    Rig rig;
    rig.fake.set(
        "/movie/popular",
        R"({"page":)" + std::to_string(c.reply_page) +
            R"(,"total_pages":500,"results":[{"id":679,"title":"Aliens","release_date":"1986-07-18"}]})");
    auto r = rig.client->chart(rig.ctx, "movie", "popular", c.asked);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->number, c.want_page);
    EXPECT_EQ(r->total_pages, 500);
    // Each name maps to a list of values, so comparing with a one-element list also shows that
    // page was sent just once.
    auto params = rig.fake.requests().at(0).params;
    if (c.sent == nullptr)
      EXPECT_FALSE(params.contains("page"));
    else
      EXPECT_EQ(params.at("page"), std::vector<std::string>{c.sent});
  }
}

TEST(Lists, TrendingKeepsMoviesAndShows) {
  Rig rig;
  auto r = rig.client->trending(rig.ctx, "all", "day", 1);
  ASSERT_TRUE(r) << r.error().message();
  // A show's name and first air date land in the same title and date fields that a movie uses.
  const std::vector<ListItem> want = {
      {"movie", 348, "Alien", "1979-05-25", "/alien.jpg", 61.5},
      {"tv", 1399, "Dragon Throne", "2011-04-17", "/dt.jpg", 300.5},
  };
  EXPECT_EQ(r->items, want);
  EXPECT_EQ(r->total_pages, 7);
  EXPECT_EQ(rig.fake.requests().at(0).path, "/trending/all/day");
  // The whole query is compared, so page 1 adds nothing beside the key given in Rig.
  EXPECT_EQ(rig.fake.requests().at(0).query, "api_key=k");
}

TEST(Lists, DefaultMediaTypeAndDroppedEntries) {
  Rig rig;
  // A chart's entries do not name their media type: the chart's kind fills in.
  rig.fake.set("/tv/popular", R"({"page":1,"results":[
      {"id":1,"name":"Show","title":"ignored","first_air_date":"2001-01-01","release_date":"1999-09-09"},
      {"id":0,"name":"no id"},
      {"id":-3,"name":"negative"},
      {"id":2,"media_type":"movie","title":"Film","release_date":"2002-02-02","name":"ignored"}]})");
  // Entry 1 becomes "tv", so its name and first_air_date are read and its title and release_date
  // are not. Ids 0 and -3 are dropped. Entry 2 names "movie" itself, which overrides the chart's
  // kind and makes title the member that counts.
  auto chart = rig.client->chart(rig.ctx, "tv", "popular", 1);
  ASSERT_TRUE(chart) << chart.error().message();
  const std::vector<ListItem> want = {{"tv", 1, "Show", "2001-01-01", "", 0},
                                      {"movie", 2, "Film", "2002-02-02", "", 0}};
  EXPECT_EQ(chart->items, want);

  // A list can mix movies and shows, so there is no kind to fall back on and an entry without one
  // is dropped.
  auto list = rig.client->list(rig.ctx, 1, 1);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(ids(list->items), (std::vector<int64_t>{348, 1399}));  // 679 names no media type
  // The chart call above was recorded first on this Rig, hence back().
  EXPECT_EQ(rig.fake.requests().back().path, "/list/1");
}

TEST(Lists, ResultsWinOverItems) {
  struct Case {
    const char* what;
    const char* body;
    std::vector<int64_t> want;
  };
  // An array under "results" decides the outcome even when it is empty; "items" is read only when
  // "results" is absent or null.
  const Case cases[] = {
      {"items only", R"({"items":[{"id":5,"media_type":"movie","title":"A"}]})", {5}},
      {"empty results hide items",
       R"({"results":[],"items":[{"id":5,"media_type":"movie","title":"A"}]})",
       {}},
      {"null results fall back to items",
       R"({"results":null,"items":[{"id":6,"media_type":"tv","name":"B"}]})",
       {6}},
      {"both",
       R"({"results":[{"id":7,"media_type":"tv","name":"C"}],"items":[{"id":5,"media_type":"movie"}]})",
       {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.set("/list/2", c.body);
    auto r = rig.client->list(rig.ctx, 2, 1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ids(r->items), c.want);
  }
}

TEST(Lists, DiscoverForcesSafeSearch) {
  Rig rig;
  // Asks for adult titles on purpose, and gives one filter two values to show how repeats are
  // sent.
  const Params filters = {{"include_adult", {"true"}},
                          {"with_genres", {"27", "878"}},
                          {"sort_by", {"popularity.desc"}}};
  auto r = rig.client->discover(rig.ctx, "movie", filters, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->number, 2);
  EXPECT_EQ(ids(r->items), std::vector<int64_t>{348});
  EXPECT_EQ(filters.at("include_adult"), std::vector<std::string>{"true"});  // caller's copy kept
  const auto seen = rig.fake.requests().at(0);
  EXPECT_EQ(seen.path, "/discover/movie");
  // One exact string covers several rules: include_adult is sent once, as false; names appear in
  // sorted order; with_genres is repeated for each value, 27 and then 878.
  EXPECT_EQ(
      seen.query,
      std::string("api_key=k&include_adult=false&page=2&sort_by=popularity.desc&with_genres=27&"
                  "with_genres=878"))
      << seen.query.size();
}

TEST(Lists, CollectionParts) {
  Rig rig;
  auto parts = rig.client->collection(rig.ctx, 8091);
  ASSERT_TRUE(parts) << parts.error().message();
  // Three items come back although the same collection has four raw parts below, so collection()
  // leaves one out while get_collection() returns them as decoded.
  EXPECT_EQ(ids(*parts), (std::vector<int64_t>{348, 679, 8077}));
  // CollectionPart has no media type of its own, so the client has to supply "movie".
  for (const auto& p : *parts) EXPECT_EQ(p.media_type, "movie");
  EXPECT_EQ((*parts)[2].title, "Alien 3");

  auto details = rig.client->get_collection(rig.ctx, 8091);
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->name, "Alien Collection");
  ASSERT_EQ(details->parts.size(), 4u);
  EXPECT_EQ(details->parts[1].poster_path, "");

  auto missing = rig.client->collection(rig.ctx, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kErrNotFound));
}

TEST(Lists, GenresAndSummary) {
  Rig rig;
  auto genres = rig.client->genres(rig.ctx, "movie");
  ASSERT_TRUE(genres) << genres.error().message();
  ASSERT_EQ(genres->size(), 2u);
  EXPECT_EQ((*genres)[1].name, "Horror");
  EXPECT_EQ(rig.fake.requests().back().path, "/genre/movie/list");

  auto movie = rig.client->summary(rig.ctx, "movie", 348);
  ASSERT_TRUE(movie) << movie.error().message();
  // The last field is 0 here, while the trending entry for the same movie carries 61.5.
  EXPECT_EQ(*movie, (ListItem{"movie", 348, "Alien", "1979-05-25", "/alien.jpg", 0}));

  auto show = rig.client->summary(rig.ctx, "tv", 1399);
  ASSERT_TRUE(show) << show.error().message();
  EXPECT_EQ(show->title, "Dragon Throne");
  EXPECT_EQ(show->date, "2011-04-17");

  struct Case {
    const char* what;
    const char* body;  // null: TMDB does not know the id
  };
  // Three different replies must look alike to the caller: no such id, a body without a usable id,
  // and a body that names a media type other than movie or tv.
  static const Case kMissing[] = {
      {"unknown id", nullptr},
      {"reply without id", R"({"title":"x"})"},
      {"reply of a person", R"({"id":9,"media_type":"person","name":"x"})"},
  };
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.what);
    // A separate Rig per case leaves /movie/9 unset for the null body.
    Rig r2;
    if (c.body) r2.fake.set("/movie/9", c.body);
    auto s = r2.client->summary(r2.ctx, "movie", 9);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(kErrNotFound));
    EXPECT_EQ(s.error().message(), "tmdb: not found");
  }
}

}  // namespace
}  // namespace vc::tmdb
