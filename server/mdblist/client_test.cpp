/*
 * Runs the MDBList client against a fake HTTP server and a fake clock. A typical case builds a
 * Rig, gives its fake one canned reply or a hook, calls the client, then checks the result, the
 * noted quota and the requests the fake recorded. The quota, the key and the refused flag live in
 * the client, so independent cases get a fresh Rig each, while the quota test keeps one Rig and
 * depends on the order of its steps. Value readers and redirect_target are also called directly,
 * without a server.
 */
#include "mdblist/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "mdblist/fake_mdblist.h"
#include "testing/testing.h"

namespace vc::mdblist {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr std::string_view kKey = "mdb-s3cr3t-key-0123";

// A client on the fake whose clock is a fake one (its limiter too).
struct Rig {
  // Member order matters: clock is built before the client and destroyed after it, so the pointer
  // given to the client stays valid. With the default options the fake isn't given this clock, and
  // its own X-RateLimit-Reset follows the system clock.
  explicit Rig(FakeMdblist::Options o = {.key = std::string(kKey)}) : fake(std::move(o)) {
    client = Client::create({.key = std::string(kKey),
                             .base_url = fake.base_url(),
                             .limiter = std::make_shared<httpx::TokenBucket>(2.0, 4, clock),
                             .clock = &clock});
  }
  // Every request answered with this reply.
  void answer(httpx::FakeReply reply) {
    // The fake sends a hook's reply as it is, without its own X-RateLimit headers, so the quota a
    // test sees comes from this reply alone.
    fake.answer_with([reply](const FakeMdblist::Seen&) { return reply; });
  }
  testing::FakeClock clock{Time::from_civil(2026, 3, 5, 7, 8, 9)};
  FakeMdblist fake;
  std::unique_ptr<Client> client;
  Context ctx;
};

httpx::FakeReply reply(int status, std::string body, std::vector<httpx::Header> headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// A key of spaces alone counts as no key, and the call fails before anything is sent. Slashes at
// the end of the base URL are dropped.
TEST(Client, KeyAndAddress) {
  Rig rig;
  auto spaces = Client::create({.key = "   ", .base_url = rig.fake.base_url() + "///"});
  EXPECT_FALSE(spaces->configured());
  auto none = spaces->scores(rig.ctx, "movie", {1});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrNoKey));
  EXPECT_TRUE(rig.fake.requests().empty());
  EXPECT_EQ(spaces->base_url(), rig.fake.base_url());

  ASSERT_TRUE(rig.client->scores(rig.ctx, "movie", {348}));
  auto seen = rig.fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/tmdb/movie/");
  EXPECT_EQ(seen[0].apikey, kKey);
  EXPECT_EQ(seen[0].ids, std::vector<int64_t>{348});
}

// The daily flag follows the words of the reply and not its status: the first case is a 200, the
// last a 429, and both are daily. Retry-After sets the wait if present; without it the daily
// refusal waits until midnight UTC and the plain 429 waits 60 seconds.
TEST(Client, Refusals) {
  struct Case {
    const char* name;
    httpx::FakeReply reply;
    bool daily;
    Duration wait;
  };
  // The fake clock stands at 07:08:09 UTC.
  const Duration to_midnight =
      Time::from_civil(2026, 3, 6).since(Time::from_civil(2026, 3, 5, 7, 8, 9));
  // From 07:08:09 to midnight is 16 h 51 min 51 s, or 60711 seconds. The three days are 259200
  // seconds, cut to 24 hours.
  const Case cases[] = {
      {"daily limit, no Retry-After, no quota: until midnight UTC",
       reply(200, R"({"response":false,"error":"API Limit Reached! Daily requests used up."})"),
       true, to_midnight},
      {"rate limit without Retry-After", reply(429, R"({"error":"rate limit exceeded"})"), false,
       seconds(60)},
      {"Retry-After 120", reply(429, R"({"error":"slow down"})", {{"Retry-After", "120"}}), false,
       seconds(120)},
      {"Retry-After of three days is capped", reply(429, "", {{"Retry-After", "259200"}}), false,
       hours(24)},
      {"daily 429 with its own wait",
       reply(429, R"({"error":"daily limit"})", {{"Retry-After", "600"}}), true, seconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answer(c.reply);
    auto res = rig.client->scores(rig.ctx, "movie", {1});
    ASSERT_FALSE(res);
    const LimitError* limit = limit_of(res.error());
    ASSERT_NE(limit, nullptr) << res.error().message();
    EXPECT_EQ(limit->daily, c.daily);
    EXPECT_EQ(limit->retry_after, c.wait);
    EXPECT_EQ(res.error().message(), c.daily ? "MDBList's daily request limit is used up"
                                             : "MDBList is turning requests away for a while");
    auto [q, current] = rig.client->quota();
    // A daily refusal is also noted as the quota: nothing left, and a reset when the wait ends. A
    // short-term refusal says nothing about the day, so quota() still has no current figure.
    if (c.daily) {
      EXPECT_TRUE(current);
      EXPECT_EQ(q.remaining, 0);
      EXPECT_EQ(q.reset, rig.clock.now().add(c.wait));
    } else {
      EXPECT_FALSE(current);
    }
  }
}

// Failures that are not limits. Spaces around the server's words are trimmed, "error" and "detail"
// are joined with one space, and a body without JSON leaves nothing after the colon.
TEST(Client, ErrorWords) {
  struct Case {
    const char* name;
    httpx::FakeReply reply;
    // Empty skips the check of the wording, as a null sentinel skips the check of the kind.
    std::string message;
    const Sentinel* sentinel;
  };
  // One bad element fails the whole reply: in the two-element case the first title is readable,
  // yet no titles come back.
  const Case cases[] = {
      {"a refusal that is no limit", reply(200, R"({"response":false,"error":"  Bad ids  "})"),
       "mdblist: /tmdb/movie/: Bad ids", nullptr},
      {"server error with both texts", reply(500, R"({"error":"boom","detail":"later"})"),
       "mdblist: /tmdb/movie/ returned 500: boom later", nullptr},
      {"server error without JSON", reply(502, "<html>"),
       "mdblist: /tmdb/movie/ returned 502: ", nullptr},
      {"not found", reply(404, "{}"), "mdblist: not found", &kErrNotFound},
      {"not a list", reply(200, R"({"ids":[]})"),
       "mdblist: a reply that couldn't be read: decode /tmdb/movie/: not a list", &kErrUnreadable},
      {"not JSON at all", reply(200, "<html>"), "", &kErrUnreadable},
      {"one element that cannot be read",
       reply(200, R"([{"tmdbid":1,"ratings":[]},{"tmdbid":2,"ratings":{}}])"),
       "mdblist: a reply that couldn't be read: decode scores: \"ratings\" is not a list",
       &kErrUnreadable},
      {"an element that is not an object", reply(200, R"([3])"), "", &kErrUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answer(c.reply);
    auto res = rig.client->scores(rig.ctx, "movie", {1});
    ASSERT_FALSE(res);
    if (!c.message.empty()) {
      EXPECT_EQ(res.error().message(), c.message);
    }
    if (c.sentinel) {
      EXPECT_TRUE(res.error().is(*c.sentinel)) << res.error().message();
    }
    EXPECT_EQ(limit_of(res.error()), nullptr);
  }
}

TEST(Client, QuotaHeaders) {
  Rig rig;
  const Time now = rig.clock.now();
  auto headers = [](std::string remaining, std::string reset) {
    std::vector<httpx::Header> h{{"X-RateLimit-Remaining", std::move(remaining)},
                                 {"X-RateLimit-Limit", "1000"}};
    if (!reset.empty()) h.push_back({"X-RateLimit-Reset", std::move(reset)});
    return h;
  };
  // Seconds from now, then a Unix time, then words that leave the reset alone.
  rig.answer(reply(200, "[]", headers("40", "3600")));
  ASSERT_TRUE(rig.client->scores(rig.ctx, "movie", {1}));
  // These names are bound to a copy of the pair, so the std::tie calls below must assign each new
  // quota() to them; otherwise the checks would still see the first figures.
  auto [q, current] = rig.client->quota();
  EXPECT_TRUE(current);
  EXPECT_EQ(q.remaining, 40);
  EXPECT_EQ(q.reset, now.add(hours(1)));
  EXPECT_EQ(rig.client->per_day(), 1000);

  // Within the day a larger figure never raises what is left; a later reset is taken.
  const Time later = now.add(hours(5));
  rig.answer(reply(200, "[]", headers("55", std::to_string(later.unix()))));
  ASSERT_TRUE(rig.client->scores(rig.ctx, "movie", {1}));
  std::tie(q, current) = rig.client->quota();
  EXPECT_EQ(q.remaining, 39);  // 40, one spent, and not 55
  EXPECT_EQ(q.reset, later);

  // Past the reset the same reply starts a new day until midnight UTC.
  rig.clock.advance(hours(6));
  // The clock now stands at 13:08:09, past the reset of 12:08:09, so the first pass starts a new
  // day with 55. The next two passes fall within that day and spend one each, 54 and then 53, as
  // the repeated 55 can't raise the count. The three reset values are ignored, which leaves
  // midnight in place.
  for (const char* bad : {"0", "-5", "soon"}) {
    SCOPED_TRACE(bad);
    rig.answer(reply(200, "[]", headers("55", bad)));
    ASSERT_TRUE(rig.client->scores(rig.ctx, "movie", {1}));
    std::tie(q, current) = rig.client->quota();
    EXPECT_EQ(q.reset, Time::from_civil(2026, 3, 6));
  }
  EXPECT_EQ(q.remaining, 53);

  // A missing or unreadable remaining figure notes nothing at all.
  rig.answer(reply(200, "[]", {{"X-RateLimit-Remaining", "many"}, {"X-RateLimit-Limit", "7"}}));
  ASSERT_TRUE(rig.client->scores(rig.ctx, "movie", {1}));
  EXPECT_EQ(rig.client->per_day(), 1000);
}

// usage() takes the requests used from the allowance: 1000 - 250 = 750, while 1000 - 1200 stops at
// 0. An allowance of 0 isn't noted, so per_day() stays 0.
TEST(Client, UsageAndKeys) {
  struct Case {
    const char* name;
    std::string body;
    int64_t remaining;
    int64_t per_day;
  };
  const Case cases[] = {
      {"more used than allowed", R"({"api_requests":1000,"api_requests_count":1200})", 0, 1000},
      {"figures as strings", R"({"api_requests":"1000","api_requests_count":"250"})", 750, 1000},
      {"no allowance notes nothing", R"({"api_requests":0,"api_requests_count":5})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answer(reply(200, c.body));
    auto q = rig.client->usage(rig.ctx);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->remaining, c.remaining);
    EXPECT_EQ(rig.client->per_day(), c.per_day);
  }

  Rig rig;
  ASSERT_TRUE(rig.client->usage(rig.ctx));
  ASSERT_EQ(rig.client->per_day(), 1000);
  // Trailing spaces are cut before the keys are compared, so this is no change. A different key
  // clears the figures, since they belonged to the old one.
  rig.client->set_key(std::string(kKey) + "  ");
  EXPECT_EQ(rig.client->per_day(), 1000) << "the same key keeps its quota";
  EXPECT_TRUE(rig.client->quota().second);
  rig.client->set_key("another-key");
  EXPECT_EQ(rig.client->per_day(), 0);
  EXPECT_FALSE(rig.client->quota().second);
  auto wrong = rig.client->verify(rig.ctx, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kErrRefused));
}

// A 403 on a look-up doesn't tell whether the key or only the thing asked for is refused, so the
// client asks /user next. If that is refused too, the error is kErrRefused and refused() turns
// true; otherwise it is kErrRefusedList.
TEST(Client, RefusedKeyOrRefusedList) {
  for (bool user_refused : {false, true}) {
    SCOPED_TRACE(user_refused ? "the key itself is refused" : "only the list is refused");
    Rig rig;
    rig.fake.answer_with(
        [user_refused](const FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
          // No reply here makes the fake give its own answer, which accepts the key.
          if (s.path == "/user" && !user_refused) return std::nullopt;
          return reply(403, R"({"error":"forbidden"})");
        });
    auto res = rig.client->scores(rig.ctx, "movie", {1});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(user_refused ? kErrRefused : kErrRefusedList))
        << res.error().message();
    EXPECT_EQ(rig.client->refused(), user_refused);
    ASSERT_EQ(rig.fake.requests().size(), 2u);
    EXPECT_EQ(rig.fake.requests()[1].path, "/user");

    // The look-up itself is sent again in both cases. Only the list case asks /user once more,
    // which makes 2 + 2 = 4 requests against 2 + 1 = 3.
    auto again = rig.client->scores(rig.ctx, "movie", {1});
    ASSERT_FALSE(again);
    // A key known to be refused is not checked again.
    EXPECT_EQ(rig.fake.requests().size(), user_refused ? 3u : 4u);
    if (user_refused) {
      rig.client->set_key(kKey);
      EXPECT_FALSE(rig.client->refused()) << "a key set again is tried afresh";
    }
  }
}

// The readers fall back instead of failing: 0 for an integer, no value for a number, empty for a
// text. Figures count both bare and quoted, an integer loses its fraction (7.9 gives 7), and a
// bare figure doesn't become text.
TEST(Client, LenientValues) {
  struct Case {
    const char* json;
    int64_t as_int;
    std::optional<double> as_number;
    std::string as_text;
  };
  const Case cases[] = {
      {"7", 7, 7, ""},
      {R"("7")", 7, 7, "7"},
      {"7.9", 7, 7.9, ""},
      {R"("7.9")", 7, 7.9, "7.9"},
      {R"("6.5")", 6, 6.5, "6.5"},
      {"null", 0, std::nullopt, ""},
      {R"("")", 0, std::nullopt, ""},
      {R"("null")", 0, std::nullopt, "null"},
      {R"("many")", 0, std::nullopt, "many"},
      {"true", 0, std::nullopt, ""},
      {"12", 12, 12, ""},
      {"[1]", 0, std::nullopt, ""},
      {R"({"a":1})", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(read_int(*v).v, c.as_int);
    EXPECT_EQ(read_number(*v).v, c.as_number);
    EXPECT_EQ(read_text(*v).v, c.as_text);
    // The same rules through the JSON mapping.
    auto n = json::decode<Number>(c.json);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->v, c.as_number);
  }
}

TEST(Client, ScoresReply) {
  Rig rig;
  // The kind must match exactly, case included. A wrong kind, more than 100 IDs or an empty list
  // is settled without a request, and the empty list is a success with no titles.
  for (const char* kind : {"tv", "Movie", ""}) {
    SCOPED_TRACE(kind);
    auto res = rig.client->scores(rig.ctx, kind, {1});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), fmt::format("mdblist: no lookup for \"{}\"", kind));
  }
  std::vector<int64_t> ids(101);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) + 1;
  auto over = rig.client->scores(rig.ctx, "show", ids);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "mdblist: 101 IDs in one lookup, past 100");
  EXPECT_TRUE(rig.client->scores(rig.ctx, "movie", {})->empty());
  EXPECT_TRUE(rig.fake.requests().empty());
  ids.pop_back();
  ASSERT_TRUE(rig.client->scores(rig.ctx, "show", ids));
  EXPECT_EQ(rig.fake.requests().size(), 1u);

  std::string many_sources;
  // Forty sources, to go past the limit of 32. The last comma is removed because JSON doesn't
  // allow it.
  for (int i = 0; i < 40; ++i) many_sources += fmt::format(R"({{"source":"s{}","value":1}},)", i);
  many_sources.pop_back();
  // A value of 0 needs votes to count, so imdb stays and metacritic goes; letterboxd, with only a
  // score of 0, goes despite its votes. Source names that are empty or hold characters like "<"
  // are dropped, TomatoesAudience becomes popcorn, and negative votes become 0. The ID may stand
  // in ids.tmdb, tmdbid or tmdb_id, as a number or a string. The element whose IDs are 0 is left
  // out, so four elements give three titles.
  rig.answer(reply(200, R"([
    {"ids":{"tmdb":"11"},"ratings":[
      {"source":"  TomatoesAudience ","value":"88","votes":"5214","url":" https://x/ "},
      {"source":"imdb","value":0,"votes":12},
      {"source":"metacritic","value":0},
      {"source":"trakt","score":71},
      {"source":"letterboxd","score":0,"votes":500},
      {"source":"","value":3},
      {"source":"Evil<script>","value":3},
      {"source":"rogerebert","value":3.5,"votes":-4}]},
    {"tmdbid":0,"tmdb_id":"0"},
    {"tmdbid":"12","ratings":null},
    {"tmdb_id":13,"ratings":[)" +
                            many_sources + "]}]"));
  auto titles = rig.client->scores(rig.ctx, "movie", {11, 12, 13});
  ASSERT_TRUE(titles) << titles.error().message();
  ASSERT_EQ(titles->size(), 3u);
  const Title& t = (*titles)[0];
  EXPECT_EQ(t.tmdb_id, 11);
  std::vector<std::string> sources;
  for (const Score& s : t.scores) sources.push_back(s.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"popcorn", "imdb", "trakt", "rogerebert"}));
  EXPECT_EQ(t.scores[0].value, 88);
  EXPECT_EQ(t.scores[0].votes, 5214);
  EXPECT_EQ(t.scores[0].url, "https://x/");
  EXPECT_EQ(t.scores[2].value, std::nullopt);
  EXPECT_EQ(t.scores[2].score, 71);
  EXPECT_EQ(t.scores[3].votes, 0);
  EXPECT_EQ((*titles)[1].tmdb_id, 12);
  EXPECT_TRUE((*titles)[1].scores.empty());
  EXPECT_EQ((*titles)[2].scores.size(), 32u) << "at most 32 sources a title";
}

// A Location is resolved against the address it came from and accepted only if scheme, host and
// port stay the same. Host case is ignored and a missing port means the scheme's default, so
// API.example:443 matches api.example over https. Names aren't looked up, so localhost differs
// from 127.0.0.1. The old query isn't carried over: the first result has no apikey.
TEST(Client, RedirectTargets) {
  struct Case {
    const char* from;
    const char* location;
    const char* to;  // "" refuses
  };
  static const Case kCases[] = {
      {"https://api.example/tmdb/movie/?apikey=k", "/v2/tmdb/movie/",
       "https://api.example/v2/tmdb/movie/"},
      {"https://api.example/user?apikey=k", "https://API.example:443/user?apikey=k",
       "https://API.example:443/user?apikey=k"},
      {"http://127.0.0.1:8080/user", "user2", "http://127.0.0.1:8080/user2"},
      {"https://api.example/user", "http://api.example/user", ""},
      {"https://api.example/user", "//api.example.evil/user", ""},
      {"https://api.example/user", "https://evil.example/user", ""},
      {"https://api.example/user", "https://api.example:8443/user", ""},
      {"http://127.0.0.1:8080/user", "http://localhost:8080/user", ""},
      {"https://api.example/user", "ftp://api.example/user", ""},
      {"https://api.example/user", "javascript:alert(1)", ""},
      {"https://api.example/user", "https://user:pw@other.example/", ""},
      {"https://api.example/user", "http://[::1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    auto to = redirect_target(c.from, c.location);
    if (*c.to) {
      ASSERT_TRUE(to) << to.error().message();
      EXPECT_EQ(*to, c.to);
    } else {
      ASSERT_FALSE(to) << *to;
      EXPECT_EQ(to.error().message().find("example"), std::string::npos) << "names no address";
    }
  }
}

// The key travels in the query of a request, so an error text that quoted the full address would
// show it.
TEST(Client, KeyNeverInErrorsOrRedirectsElsewhere) {
  // Nothing listens on a port that was just closed.
  uint16_t closed = 0;
  {
    httpx::FakeServer gone;
    closed = gone.port();
  }
  auto client = Client::create(
      {.key = std::string(kKey), .base_url = fmt::format("http://127.0.0.1:{}", closed)});
  Context ctx;
  auto res = client->scores(ctx, "movie", {1});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().find(kKey), std::string::npos) << res.error().message();
  auto st = client->verify(ctx, kKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(kKey), std::string::npos) << st.error().message();

  // A redirect is followed on the same host only. "{base}" and "{port}"
  // stand for the fake's own address and port.
  struct Case {
    const char* name;
    const char* location;
    bool followed;
  };
  const Case cases[] = {
      {"a path on the same host", "/moved/", true},
      {"the same host in full", "{base}/elsewhere/", true},
      {"another host name", "http://localhost:{port}/tmdb/movie/", false},
      {"another scheme", "ftp://127.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const std::string base = r.fake.base_url();
    // The last colon is the one before the port, so a base ending in ":5000" gives "5000". fmt
    // ignores an argument that the text doesn't use.
    const std::string loc = fmt::format(fmt::runtime(c.location), fmt::arg("base", base),
                                        fmt::arg("port", base.substr(base.rfind(':') + 1)));
    // A 307 keeps the method and body. Paths other than the look-up get an empty list, so a
    // redirect that is followed ends in success.
    r.fake.answer_with([loc](const FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
      if (s.path == "/tmdb/movie/") return reply(307, "", {{"Location", loc}});
      return reply(200, "[]");
    });
    auto got = r.client->scores(r.ctx, "movie", {1});
    EXPECT_EQ(got.has_value(), c.followed) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error().message().find(kKey), std::string::npos);
    }
    // The localhost case points at the fake's own port, so the count would show a second request
    // if the client followed it.
    EXPECT_EQ(r.fake.requests().size(), c.followed ? 2u : 1u);
  }
}

}  // namespace
}  // namespace vc::mdblist
