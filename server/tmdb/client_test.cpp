/*
 * Runs the TMDB client against FakeTmdb, which serves HTTP replies and records the requests it
 * got, so a test can check both the result and what was sent. A Rig joins that service to a client
 * whose retry and limiter waits go to a FakeClock, which records them instead of letting time
 * pass. A test first scripts replies for a path, then calls the client, then reads requests() and
 * sleeps(). Scripted replies are used up in order, after which the path's standing answer returns.
 * The last two tests call the certification functions directly, with no client.
 */
#include "tmdb/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::tmdb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Does not begin with "eyJ", so it travels in the address as api_key. That is why the error tests
// search messages for it: a message quoting the full address would contain it.
constexpr std::string_view kKey = "k3y-s3cr3t-0123";

// A client on the fake service whose waits all go to a fake clock and whose
// jitter is always the middle of its range (backoff_for(n) = 2^n seconds).
struct Rig {
  // The time-out is handed to the HTTP client, which is given no fake clock, so it runs in real
  // time. The 20 s default keeps it out of the way; the time-out test passes 200 ms.
  explicit Rig(std::string key = std::string(kKey), Duration http_timeout = seconds(20)) {
    httpx::ClientOptions ho;
    ho.timeout = http_timeout;
    // The limiter must be built on the same fake clock, or its waits would not show in sleeps().
    // Its burst of 10 covers the at most four attempts of a retry case, so the sleeps recorded
    // there are retry waits alone.
    client = Client::new_with({.key = std::move(key),
                               .base_url = fake.base_url(),
                               .limiter = std::make_shared<httpx::TokenBucket>(20.0, 10, clock),
                               .http = std::make_shared<httpx::Client>(ho),
                               .clock = &clock,
                               .random = [] { return 0.5; }});
  }
  // Declared before the client because members are destroyed in reverse order: the client, which
  // holds a pointer to this clock, goes before the fake service and the clock do.
  testing::FakeClock clock;
  FakeTmdb fake;
  std::unique_ptr<Client> client;
  Context ctx;
};

// A key that begins with "eyJ" after trimming goes out as a Bearer header, any other as the
// api_key parameter, and never as both. The collection call is used because it adds no parameters
// of its own, which leaves the key's effect on the address bare.
TEST(Client, KeyPlacement) {
  struct Case {
    const char* key;
    bool bearer;
  };
  // The last three rows sit close to the "eyJ" prefix: wrong case, no prefix, and a key shorter
  // than the prefix, which must not be read past its end.
  static const Case kCases[] = {
      {"eyJhbGciOiJIUzI1NiJ9.payload.sig", true},
      {"  eyJtoken  ", true},  // trimmed first
      {"EYJtoken", false},     // the test is case-sensitive
      {"eyj123", false},
      {"abcdef0123", false},
      {"ey", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    Rig rig(c.key);
    ASSERT_TRUE(rig.client->get_collection(rig.ctx, 8091).has_value());
    auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The same trimmed text is expected in either place, so padding around a configured key must
    // not reach the service.
    std::string trimmed(trim(c.key));
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    if (c.bearer) {
      EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + trimmed);
      EXPECT_FALSE(seen[0].params.contains("api_key"));
      // No parameters at all: the address still ends in "?".
      EXPECT_EQ(seen[0].target, "/3/collection/8091?");
    } else {
      EXPECT_EQ(seen[0].header("Authorization"), "");
      EXPECT_EQ(seen[0].params.at("api_key"), std::vector<std::string>{trimmed});
    }
  }
}

// A key of blanks counts as no key, since keys are trimmed before the check. The refusal comes
// before any request, so it costs neither a token nor a round trip.
TEST(Client, EmptyKeySendsNothing) {
  for (const char* key : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(std::string("key \"") + key + "\"");
    Rig rig(key);
    auto r = rig.client->search_movies(rig.ctx, "Alien", 1979);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrNoApiKey));
    EXPECT_EQ(r.error().message(), "tmdb: no API key configured");
    EXPECT_EQ(rig.fake.request_count(), 0u);
  }
}

TEST(Client, SearchQueries) {
  struct Case {
    const char* what;
    bool tv;
    const char* query;
    int year;
    const char* path;
    const char* sent;
  };
  // The sent strings are compared whole, so they fix the order as well as the escapes: keys ascend
  // by byte, which puts first_air_date_year before include_adult for shows but year after query
  // for movies. A year of 0 or -1 leaves the year out. A space becomes "+", and "é" its two UTF-8
  // bytes, %C3%A9.
  static const Case kCases[] = {
      {"movie with year", false, "Alien", 1979, "/search/movie",
       "api_key=k3y-s3cr3t-0123&include_adult=false&query=Alien&year=1979"},
      {"movie without year", false, "Alien", 0, "/search/movie",
       "api_key=k3y-s3cr3t-0123&include_adult=false&query=Alien"},
      {"form escapes", false, "Harry Potter & the Goblet/Fire?", -1, "/search/movie",
       "api_key=k3y-s3cr3t-0123&include_adult=false&query=Harry+Potter+%26+the+Goblet%2FFire%3F"},
      {"show with year", true, "The Office", 2005, "/search/tv",
       "api_key=k3y-s3cr3t-0123&first_air_date_year=2005&include_adult=false&query=The+Office"},
      {"show, accents", true, "Amélie", 0, "/search/tv",
       "api_key=k3y-s3cr3t-0123&include_adult=false&query=Am%C3%A9lie"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // The fake gives the same list for any query on a path, so the record checks hold for each row
    // and only the sent query differs.
    if (c.tv) {
      auto r = rig.client->search_tv(rig.ctx, c.query, c.year);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].id, 2316);
      EXPECT_EQ((*r)[0].origin_country, std::vector<std::string>{"US"});
      EXPECT_EQ((*r)[1].poster_path, "");  // null in the reply
    } else {
      auto r = rig.client->search_movies(rig.ctx, c.query, c.year);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 3u);
      EXPECT_EQ((*r)[0].title, "Alien");
      EXPECT_EQ((*r)[0].release_date, "1979-05-25");
      EXPECT_DOUBLE_EQ((*r)[2].popularity, 120.25);
    }
    auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.sent);
  }
}

// Sends no request; it only checks how the address is normalised. All trailing slashes go, not
// just one, because the request paths begin with "/" themselves.
TEST(Client, BaseAddress) {
  auto dflt = Client::new_with({.key = "k"});
  EXPECT_EQ(dflt->base_url(), kDefaultBaseURL);
  auto slashes = Client::new_with({.key = "k", .base_url = "http://127.0.0.1:9/3///"});
  EXPECT_EQ(slashes->base_url(), "http://127.0.0.1:9/3");
}

// Every cause of a retry shares one attempt counter; waits go to the clock.
TEST(Client, RetryTable) {
  using R = httpx::FakeReply;
  // The sleeps are the exact list of waits. A wait of zero still counts as an entry, as the row
  // with a past date shows.
  struct Case {
    const char* what;
    std::vector<R> replies;
    size_t requests;
    std::vector<Duration> sleeps;
    const char* error;  // null: success
  };
  // The dates come from a separate FakeClock, which works because a new one starts at the same
  // instant as the Rig's. HTTP dates carry whole seconds, so 7 s ahead comes back as exactly 7 s.
  const std::string past = format_http_date(testing::FakeClock().now().add(-seconds(60)));
  const std::string soon = format_http_date(testing::FakeClock().now().add(seconds(7)));
  // A 429 is tried up to four times in all, a 5xx up to three. Retry-After "120" is cut to
  // kMaxRetryAfter, 30 s. A 429 without a readable Retry-After waits 2 s, whether it comes first
  // ("soon") or second, while 5xx replies wait 1 s and then 2 s. In the mixed row the 502 uses up
  // one attempt, so only three 429s fit before the client gives up. Just 200 is a success; 201 is
  // an error.
  const std::vector<Case> cases = {
      {"retry-after capped, then doubled backoff",
       {FakeTmdb::too_many("120"), FakeTmdb::too_many(std::nullopt)},
       3,
       {seconds(30), seconds(2)},
       nullptr},
      {"retry-after as a date", {FakeTmdb::too_many(soon)}, 2, {seconds(7)}, nullptr},
      {"retry-after date in the past", {FakeTmdb::too_many(past)}, 2, {seconds(0)}, nullptr},
      {"retry-after unreadable", {FakeTmdb::too_many("soon")}, 2, {seconds(2)}, nullptr},
      {"four 429s",
       {FakeTmdb::too_many("1"), FakeTmdb::too_many("1"), FakeTmdb::too_many("1"),
        FakeTmdb::too_many("1")},
       4,
       {seconds(1), seconds(1), seconds(1)},
       "tmdb: /movie/348 returned 429: Your request count is over the allowed limit."},
      {"three 503s",
       {FakeTmdb::problem(503, "down"), FakeTmdb::problem(503, "down"),
        FakeTmdb::problem(503, "down")},
       3,
       {seconds(1), seconds(2)},
       "tmdb: /movie/348 returned 503: down"},
      {"502 then 429s share the counter",
       {FakeTmdb::problem(502), FakeTmdb::too_many("5"), FakeTmdb::too_many("5"),
        FakeTmdb::too_many("5")},
       4,
       {seconds(1), seconds(5), seconds(5)},
       "tmdb: /movie/348 returned 429: Your request count is over the allowed limit."},
      {"500 then success", {FakeTmdb::problem(500)}, 2, {seconds(1)}, nullptr},
      {"401", {FakeTmdb::problem(401, "Invalid API key")}, 1, {}, "tmdb: invalid API key"},
      {"404", {FakeTmdb::problem(404)}, 1, {}, "tmdb: not found"},
      {"other status, no message",
       {R{.status = 418, .body = "teapot"}},
       1,
       {},
       "tmdb: /movie/348 returned 418: "},
      {"201 is no success",
       {R{.status = 201, .body = "{}"}},
       1,
       {},
       "tmdb: /movie/348 returned 201: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Once the scripted replies run out, the fake answers with its standing record of the film. A
    // row that ends in success therefore shows one request more than it has replies.
    rig.fake.script("/movie/348", c.replies);
    auto r = rig.client->get_movie(rig.ctx, 348);
    EXPECT_EQ(rig.fake.request_count(), c.requests);
    EXPECT_EQ(rig.clock.sleeps(), c.sleeps);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->title, "Alien");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The message names the path and status only, so it can be logged or shown without giving
      // away the key.
      EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
    }
  }
}

// A batch of requests stops on an error of TMDB as a whole and goes on past
// one title's own failure.
TEST(Client, OutageOrOneTitle) {
  using R = httpx::FakeReply;
  struct Case {
    const char* what;
    std::vector<R> replies;
    bool outage;
  };
  // The replies are repeated as often as the client will try: four 429s and three 500s. One fewer
  // and the last attempt would reach the standing record and succeed.
  const R throttled = FakeTmdb::too_many("1");
  const R broken = FakeTmdb::problem(500, "broken");
  // The split is by what the error says about the service. A 500 that outlasts its retries or a
  // reply that does not decode may concern this title alone, so a batch goes on; throttling and a
  // refused key would meet the next title too.
  const std::vector<Case> cases = {
      {"throttled past the retries", {throttled, throttled, throttled, throttled}, true},
      {"a refused key", {FakeTmdb::problem(401)}, true},
      {"a 500 for this title after the retries", {broken, broken, broken}, false},
      {"not found", {FakeTmdb::problem(404)}, false},
      {"a reply that does not decode", {FakeTmdb::ok("{\"id\":")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.script("/movie/348", c.replies);
    auto r = rig.client->get_movie(rig.ctx, 348);
    ASSERT_FALSE(r);
    EXPECT_EQ(outage(r.error()), c.outage);
    // Callers add context with wrap before a batch loop looks at the error, so the verdict must be
    // the same through the wrapping.
    EXPECT_EQ(outage(r.error().wrap("movie 1")), c.outage);
  }
  // No answer at all, and no key.
  Rig gone;
  // With the service stopped there is no status to judge by; outage recognises the transport's own
  // UrlError in the chain instead.
  gone.fake.stop();
  auto r = gone.client->get_movie(gone.ctx, 348);
  ASSERT_FALSE(r);
  EXPECT_TRUE(outage(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
  Rig keyless("");
  auto none = keyless.client->get_movie(keyless.ctx, 348);
  ASSERT_FALSE(none);
  EXPECT_TRUE(outage(none.error()));
}

// Scripts match the full path, so the 404 for the season and the 401 for its show do not mix. The
// wrapped error must still match its own sentinel and no other.
TEST(Client, SentinelsSurviveWrapping) {
  Rig rig;
  rig.fake.script("/tv/5/season/9", {FakeTmdb::problem(404)});
  rig.fake.script("/tv/5", {FakeTmdb::problem(401)});
  auto season = rig.client->get_season(rig.ctx, 5, 9);
  ASSERT_FALSE(season);
  Error wrapped = season.error().wrap("season 9 of show 5");
  EXPECT_TRUE(wrapped.is(kErrNotFound));
  EXPECT_FALSE(wrapped.is(kErrInvalidApiKey));
  auto show = rig.client->get_tv(rig.ctx, 5);
  ASSERT_FALSE(show);
  EXPECT_TRUE(show.error().wrap("x").is(kErrInvalidApiKey));
}

TEST(Client, ReplyFaults) {
  struct Case {
    const char* what;
    httpx::FakeReply reply;
    const char* prefix;
  };
  // The connection closes after a tenth of the body its length promised.
  httpx::FakeReply cut = FakeTmdb::ok(R"({"id":348,"title":"Ali)");
  // The body is far shorter than 230 bytes, so the early close has to be noticed from the length.
  // Otherwise the cut text would surface as a decode error rather than a read error.
  cut.headers.push_back({"Content-Length", "230"});
  cut.close_delimited = true;
  // The prefix tells the stage that failed: "read" while taking in the body, "decode" once it was
  // complete. The first body is 5 MiB, 5242880 bytes, against the limit of 4194304.
  const Case cases[] = {
      {"over 4 MiB", FakeTmdb::ok(std::string(5 << 20, ' ')),
       "tmdb: read /movie/348: the reply is larger than allowed (over 4194304 bytes)"},
      {"body cut short", cut, "tmdb: read /movie/348: "},
      {"not JSON", FakeTmdb::ok("<html>oops</html>"), "tmdb: decode /movie/348: "},
      {"wrong shape", FakeTmdb::ok(R"({"id":"three hundred"})"), "tmdb: decode /movie/348: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.script("/movie/348", {c.reply});
    auto r = rig.client->get_movie(rig.ctx, 348);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
    // A 200 settles the retry question: a body that then fails to arrive or decode ends the call
    // at the first attempt.
    EXPECT_EQ(rig.fake.request_count(), 1u);  // never retried
    EXPECT_TRUE(rig.clock.sleeps().empty());
  }
}

TEST(Client, TimeoutRetriedOnce) {
  // The 3 s delay is well past the 200 ms time-out, so the exchange gives up before this reply
  // comes. Its empty object is never meant to be decoded.
  const httpx::FakeReply slow{.status = 200, .body = "{}", .delay = seconds(3)};
  {
    // One time-out is followed by the usual first backoff of 1 s and a second attempt, which gets
    // the standing record, hence id 348.
    Rig rig(std::string(kKey), milliseconds(200));
    rig.fake.script("/movie/348", {slow});
    auto r = rig.client->get_movie(rig.ctx, 348);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, 348);
    EXPECT_EQ(rig.fake.request_count(), 2u);
    EXPECT_EQ(rig.clock.sleeps(), std::vector<Duration>{seconds(1)});
  }
  {
    // A second time-out ends the call after two requests, one fewer than a 5xx is allowed. The
    // error keeps its Timeout kind, so callers can still tell it from a refusal.
    Rig rig(std::string(kKey), milliseconds(200));
    rig.fake.script("/movie/348", {slow, slow});
    auto r = rig.client->get_movie(rig.ctx, 348);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
    EXPECT_TRUE(r.error().message().starts_with("tmdb: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
    EXPECT_EQ(rig.fake.request_count(), 2u);
  }
}

// Unlike a time-out, a refused connection is reported at once, with no wait and no second try.
TEST(Client, RefusedConnectionNotRetried) {
  Rig rig;
  rig.fake.stop();
  auto r = rig.client->search_movies(rig.ctx, "Alien", 1979);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tmdb: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
  // Even the parameter's name must be absent, which shows that the query is left out of the
  // message and not just the key's value masked.
  EXPECT_EQ(r.error().message().find("api_key"), std::string::npos) << r.error().message();
  EXPECT_TRUE(rig.clock.sleeps().empty());
}

// A clock that cancels the caller as soon as it is asked to wait.
class CancellingClock final : public Clock {
 public:
  // Only a reference to the source is kept, so the source must outlive the clock; the test below
  // declares it first.
  explicit CancellingClock(const CancelSource& src) : src_(src) {}
  Time now() override { return inner_.now(); }
  std::chrono::steady_clock::time_point steady_now() override { return inner_.steady_now(); }
  // Cancels before passing the wait on, so the inner sleep starts on an already cancelled context,
  // just as if the caller had left during the wait.
  bool sleep(const Context& ctx, Duration d) override {
    ++waits;
    src_.cancel();
    return inner_.sleep(ctx, d);
  }
  // Counts all waits on this clock, the limiter's included if it shares the clock.
  int waits = 0;

 private:
  const CancelSource& src_;
  testing::FakeClock inner_;
};

TEST(Client, CancelDuringRetryWait) {
  FakeTmdb fake;
  CancelSource src(Context::background());
  CancellingClock clock(src);
  auto client = Client::new_with({.key = std::string(kKey),
                                  .base_url = fake.base_url(),
                                  .limiter = std::make_shared<httpx::TokenBucket>(20.0, 10, clock),
                                  .clock = &clock});
  // The second 429 would be used only if the client went on after the cancelled wait. No random
  // source is needed, since Retry-After sets the wait.
  fake.script("/movie/1", {FakeTmdb::too_many("10"), FakeTmdb::too_many("10")});
  auto r = client->get_movie(src.context(), 1);
  ASSERT_FALSE(r);
  // The caller gets the cancellation, not the 429 that led to the wait.
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  EXPECT_EQ(clock.waits, 1);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The limiter is the one budget of the server: every retry draws a token
// again, and so does the short-lived copy Verify makes.
TEST(Client, EveryAttemptDrawsFromTheSharedBucket) {
  testing::FakeClock clock;
  FakeTmdb fake;
  // Half a token per second with room for one: a token two seconds after
  // the last costs nothing, one a second after it costs another second.
  auto client = Client::new_with({.key = std::string(kKey),
                                  .base_url = fake.base_url(),
                                  .limiter = std::make_shared<httpx::TokenBucket>(0.5, 1, clock),
                                  .clock = &clock,
                                  .random = [] { return 0.5; }});
  // The first request takes the only token at once. After the 503 the backoff brings the time to 1
  // s and the bucket to half a token, so the retry waits until 2 s and empties it again.
  fake.script("/movie/348", {FakeTmdb::problem(503)});
  Context ctx;
  auto movie = client->get_movie(ctx, 348);
  ASSERT_TRUE(movie) << movie.error().message();
  // The 1 s backoff refilled half a token; the retry waits for the rest.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{seconds(1), seconds(1)}));
  // Verify's copy finds the bucket the retry emptied.
  ASSERT_TRUE(client->verify(ctx, "candidate"));
  // Nothing was refilled since the retry, and one token at 0.5 per second takes 2 s. A private
  // bucket in verify would have been full and added no sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{seconds(1), seconds(1), seconds(2)}));
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST(Client, VerifyAndSetKey) {
  Rig rig("installed");
  // Only the first verify meets this 401; the second gets the fake's standing configuration and
  // succeeds.
  rig.fake.script("/configuration", {FakeTmdb::problem(401, "Invalid API key")});
  auto refused = rig.client->verify(rig.ctx, " candidate ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrInvalidApiKey));
  EXPECT_TRUE(rig.client->verify(rig.ctx, "eyJgood").has_value());
  auto empty = rig.client->verify(rig.ctx, "  ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kErrNoApiKey));
  auto seen = rig.fake.requests();
  // Three verify calls but two requests: the blank key is refused before anything is sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "api_key=candidate");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer eyJgood");
  EXPECT_EQ(rig.client->key(), "installed");  // Verify installs nothing

  // Trimmed like a key given at construction. The next request already uses it, so a key can be
  // changed on a running client.
  rig.client->set_api_key("  replaced\n");
  EXPECT_EQ(rig.client->key(), "replaced");
  ASSERT_TRUE(rig.client->get_collection(rig.ctx, 8091));
  EXPECT_EQ(rig.fake.requests().back().query, "api_key=replaced");
}

// A key counts as accepted only when the reply is TMDB's configuration,
// whose "images" must be an object.
TEST(Client, VerifyDecodesTheConfiguration) {
  struct Case {
    const char* what;
    const char* body;
    bool accepted;
  };
  // Absent and null images are accepted alike because null members are dropped before decoding. A
  // 200 alone is not enough: a web page or a bare array fails to decode, so the key is not
  // reported as accepted.
  static const Case kCases[] = {
      {"images object", R"({"images":{"base_url":"x"},"change_keys":[]})", true},
      {"no images", R"({"change_keys":[]})", true},
      {"null images", R"({"images":null})", true},
      {"an array", "[]", false},
      {"images not an object", R"({"images":[1,2]})", false},
      {"not JSON", "<html></html>", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.script("/configuration", {FakeTmdb::ok(c.body)});
    auto st = rig.client->verify(rig.ctx, "candidate");
    // As with the title calls, a reply that does not decode is not asked for again.
    EXPECT_EQ(rig.fake.request_count(), 1u);
    if (c.accepted) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("tmdb: decode /configuration: "))
          << st.error().message();
    }
  }
}

TEST(Client, DecodesTitleRecords) {
  Rig rig;
  auto movie = rig.client->get_movie(rig.ctx, 348);
  ASSERT_TRUE(movie) << movie.error().message();
  EXPECT_EQ(movie->imdb_id, "tt0078748");
  EXPECT_EQ(movie->runtime, 117);
  EXPECT_EQ(movie->backdrop_path, "");
  ASSERT_TRUE(movie->collection.has_value());
  EXPECT_EQ(movie->collection->id, 8091);
  ASSERT_EQ(movie->credits.cast.size(), 1u);
  EXPECT_EQ(movie->credits.cast[0].character, "Ripley");
  EXPECT_EQ(movie->credits.crew.at(0).job, "Director");
  ASSERT_EQ(movie->keywords.keywords.size(), 1u);
  EXPECT_EQ(movie->recommendations.results.size(), 5u);
  ASSERT_EQ(movie->videos.results.size(), 1u);
  EXPECT_TRUE(movie->videos.results[0].official);
  // Country codes match whatever their case, as the lower-case "de" relies on.
  EXPECT_EQ(certification(movie->release_dates, "US"), "R");
  EXPECT_EQ(certification(movie->release_dates, "de"), "16");
  auto sent = rig.fake.requests().back().params;
  // Credits, release dates, videos and the rest come inside the one movie reply, so reading a film
  // costs one request and one token. A name dropped from this list would leave its part of the
  // record without data.
  EXPECT_EQ(sent.at("append_to_response"),
            std::vector<std::string>{"credits,release_dates,videos,keywords,recommendations"});
  EXPECT_EQ(sent.at("include_video_language"), std::vector<std::string>{"en,null"});

  auto show = rig.client->get_tv(rig.ctx, 1399);
  ASSERT_TRUE(show) << show.error().message();
  ASSERT_EQ(show->seasons.size(), 3u);
  EXPECT_EQ(show->seasons[0].season_number, 0);
  EXPECT_EQ(show->seasons[0].air_date, "");
  EXPECT_EQ(show->seasons[2].episode_count, 10);
  EXPECT_FALSE(show->next_episode.has_value());
  EXPECT_EQ(show->keywords.results.at(0).name, "based on novel");
  EXPECT_EQ(show->created_by.at(0).id, 9813);
  EXPECT_EQ(certification(show->content_ratings, "US"), "TV-MA");
  // A country without a rating gives an empty string, not an error.
  EXPECT_EQ(certification(show->content_ratings, "FR"), "");
  EXPECT_EQ(rig.fake.requests().back().params.at("append_to_response"),
            std::vector<std::string>{"credits,content_ratings,keywords,recommendations"});

  auto season = rig.client->get_season(rig.ctx, 1399, 1);
  ASSERT_TRUE(season) << season.error().message();
  ASSERT_EQ(season->episodes.size(), 2u);
  EXPECT_EQ(season->episodes[1].name, "The Road");
  EXPECT_EQ(season->episodes[0].still_path, "");

  auto found = rig.client->find(rig.ctx, "tt0078748", "imdb_id");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->movie_results.size(), 1u);
  EXPECT_TRUE(found->tv_results.empty());
  EXPECT_EQ(rig.fake.requests().back().path, "/find/tt0078748");
  EXPECT_EQ(rig.fake.requests().back().params.at("external_source"),
            std::vector<std::string>{"imdb_id"});
}

TEST(Client, EndpointPaths) {
  struct Case {
    const char* path;
    std::function<Status(Client&, const Context&)> call;
  };
  // The calls return Results of different types; this reduces each to a Status so that one table
  // can hold them all.
  auto st = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return ok();
  };
  // The identifiers with "/", a space and "?" show why a path segment is escaped: left as they
  // are, the slash would add a segment and the question mark would start the query. A space is %20
  // here, not the "+" used in queries. Scores take the kind "show", where the list calls say "tv".
  const Case cases[] = {
      {"/tv/7/season/2", [&](Client& c, const Context& x) { return st(c.get_season(x, 7, 2)); }},
      {"/tv/7", [&](Client& c, const Context& x) { return st(c.get_score(x, "show", 7)); }},
      {"/movie/7", [&](Client& c, const Context& x) { return st(c.get_score(x, "movie", 7)); }},
      {"/movie/7/videos",
       [&](Client& c, const Context& x) { return st(c.get_movie_videos(x, 7)); }},
      {"/movie/7/release_dates",
       [&](Client& c, const Context& x) { return st(c.get_movie_release_dates(x, 7)); }},
      {"/tv/7/content_ratings",
       [&](Client& c, const Context& x) { return st(c.get_tv_content_ratings(x, 7)); }},
      {"/tv/7/external_ids", [&](Client& c, const Context& x) { return st(c.tvdb_id(x, 7)); }},
      {"/find/a%2Fb%20c",
       [&](Client& c, const Context& x) { return st(c.find(x, "a/b c", "tvdb_id")); }},
      {"/tv/7/episode_groups",
       [&](Client& c, const Context& x) { return st(c.get_episode_groups(x, 7)); }},
      {"/tv/episode_group/5af0%3F",
       [&](Client& c, const Context& x) { return st(c.get_episode_group(x, "5af0?")); }},
      {"/movie/7/images",
       [&](Client& c, const Context& x) { return st(c.get_movie_posters(x, 7)); }},
      {"/tv/7/images", [&](Client& c, const Context& x) { return st(c.get_tv_posters(x, 7)); }},
      {"/tv/7/season/3/images",
       [&](Client& c, const Context& x) { return st(c.get_season_posters(x, 7, 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Rig rig;
    auto r = c.call(*rig.client, rig.ctx);  // no fixture: TMDB's not-found answer
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrNotFound));
    ASSERT_EQ(rig.fake.request_count(), 1u);
    // The recorded path is still escaped and leaves out the base address's "/3", so it compares
    // directly with the table.
    EXPECT_EQ(rig.fake.requests()[0].path, c.path);
  }
}

TEST(Client, SmallRecords) {
  Rig rig;
  // set gives a path a standing answer, where script queues replies that are used up.
  rig.fake.set("/tv/7/external_ids", R"({"id":7,"tvdb_id":81189,"imdb_id":"tt1"})");
  rig.fake.set("/tv/8/external_ids", R"({"id":8,"tvdb_id":null})");
  rig.fake.set(
      "/movie/7/images",
      R"({"posters":[{"file_path":"/p.jpg","width":500,"height":750,"iso_639_1":null,"vote_average":5.5}],"backdrops":[]})");
  rig.fake.set(
      "/tv/7/episode_groups",
      R"({"results":[{"id":"5af0","name":"DVD order","episode_count":20,"group_count":2}]})");
  rig.fake.set("/movie/7", R"({"id":7,"vote_average":7.25,"vote_count":1200})");
  EXPECT_EQ(rig.client->tvdb_id(rig.ctx, 7).value(), 81189);
  // A null id is dropped like a missing one, so both read as 0, the value that means TMDB has
  // none.
  EXPECT_EQ(rig.client->tvdb_id(rig.ctx, 8).value(), 0);
  auto posters = rig.client->get_movie_posters(rig.ctx, 7).value();
  ASSERT_EQ(posters.size(), 1u);
  EXPECT_EQ(posters[0].height, 750);
  // The language comes from iso_639_1; null, for a poster without text in a language, becomes an
  // empty string.
  EXPECT_EQ(posters[0].language, "");
  auto groups = rig.client->get_episode_groups(rig.ctx, 7).value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "5af0");
  EXPECT_EQ(groups[0].group_count, 2);
  auto score = rig.client->get_score(rig.ctx, "movie", 7).value();
  EXPECT_DOUBLE_EQ(score.vote_average, 7.25);
  EXPECT_EQ(score.vote_count, 1200);
}

TEST(Certification, MovieReleases) {
  auto rel = [](std::vector<std::pair<const char*, int64_t>> list) {
    CountryReleases cr{.country = "US"};
    for (auto [c, t] : list) cr.releases.push_back({.certification = c, .type = t});
    return cr;
  };
  struct Case {
    const char* what;
    ReleaseDates dates;
    const char* want;
  };
  // Type 3 is looked for first, over the whole list: "PG-13" beats the earlier "PG" of type 4, and
  // the blank type 3 entry is passed over for the later "PG", not for the "G" of type 1 between
  // them. With no usable type 3, the first entry not blank after trimming counts, so " R " gives
  // "R". A second result for the same country is never read.
  const Case cases[] = {
      {"theatrical wins", {{rel({{"PG", 4}, {"PG-13", 3}})}}, "PG-13"},
      {"first non-empty of any type", {{rel({{"", 4}, {" R ", 5}})}}, "R"},
      {"empty theatrical skipped", {{rel({{" ", 3}, {"G", 1}, {"PG", 3}})}}, "PG"},
      {"no US result", {{CountryReleases{.country = "GB", .releases = {{"15", 3}}}}}, ""},
      {"only the first US result counts", {{rel({{"", 3}}), rel({{"R", 3}})}}, ""},
      {"country ignores case",
       {{CountryReleases{.country = "us", .releases = {{"NC-17", 3}}}}},
       "NC-17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certification(c.dates, "US"), c.want);
  }
}

TEST(Certification, ShowRatings) {
  struct Case {
    const char* what;
    ContentRatings ratings;
    const char* want;
  };
  // The search stops at the first result for the country. In the row with two US entries the first
  // is blank and trims to nothing, so the answer is empty although "TV-MA" follows.
  const Case cases[] = {
      {"trimmed",
       {{{.country = "GB", .rating = "15"}, {.country = "US", .rating = " TV-14\t"}}},
       "TV-14"},
      {"country ignores case", {{{.country = "us", .rating = "TV-PG"}}}, "TV-PG"},
      {"the first US result decides, even when empty",
       {{{.country = "US", .rating = " "}, {.country = "US", .rating = "TV-MA"}}},
       ""},
      {"no US result", {{{.country = "DE", .rating = "16"}}}, ""},
      {"no results", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certification(c.ratings, "US"), c.want);
  }
}

}  // namespace
}  // namespace vc::tmdb
