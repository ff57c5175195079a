/*
 * Runs the client against a local fake of the service and checks both what the caller gets and
 * which requests were sent. Request counts show when a sign-in is reused, repeated or skipped, and
 * a fake clock moves the token's age without waiting. Replies scripted for a path are used up
 * first, in order, before the fake gives its ordinary answer. The query text is tested without a
 * server, and the hash on temporary files.
 */
#include "opensubtitles/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/context.h"
#include "opensubtitles/fake_opensubtitles.h"
#include "testing/testing.h"

namespace vc::opensubtitles {
namespace {

using Fake = FakeOpenSubtitles;

// The member order matters: make() reads fake and clock, so both must be built before client, and
// they are destroyed after it because the client keeps a pointer to the clock.
struct ClientOnFake : ::testing::Test {
  Fake fake;
  testing::FakeClock clock;
  std::unique_ptr<Client> client = make();

  // The slash added to the base checks that trailing slashes are removed, as the requests would
  // otherwise miss the fake's paths. The limiter's burst of 1000 keeps it from slowing these
  // tests.
  std::unique_ptr<Client> make(std::string key = "test-key") {
    return Client::create({.api_key = key,
                           .user_agent = "VellumCast v1.2.3",
                           .base_url = fake.base_url() + "/",
                           .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 1000),
                           .clock = &clock});
  }
  Context ctx = Context::background();
};

TEST(SearchQuery, ParametersByNameAndOneGroup) {
  struct Case {
    const char* name;
    Query q;
    const char* want;
  };
  // In "tt00x" the prefix and zeros go, "x" is no number, and the result is an empty query. The
  // languages are sorted and lower-cased, so {"pt-BR","en"} becomes "en,pt-br" with its comma
  // unescaped.
  const Case cases[] = {
      {"episode, every parameter in name order",
       {.parent_tmdb_id = 77,
        .season = 1,
        .episode = 2,
        .movie_hash = "ABCDEF",
        .languages = {"pt-BR", "en"}},
       "episode_number=2&languages=en,pt-br&moviehash=abcdef&parent_tmdb_id=77&season_number=1&"
       "type=episode"},
      {"episode 0 sends no episode number",
       {.parent_tmdb_id = 77, .season = 1},
       "parent_tmdb_id=77&season_number=1&type=episode"},
      {"a movie's TMDB id beats its IMDb id",
       {.tmdb_id = 603, .imdb_id = "tt0133093"},
       "tmdb_id=603&type=movie"},
      {"IMDb id without tt and zeros", {.imdb_id = "tt0000077"}, "imdb_id=77"},
      {"an IMDb id that is no number sends nothing", {.imdb_id = "tt00x"}, ""},
      {"text lower-cased, space as plus",
       {.text = "Some.Show S01E02", .year = 1999},
       "query=some.show+s01e02&year=1999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_query(c.q), c.want);
  }
}

TEST_F(ClientOnFake, SearchSendsExactHeadersAndKeepsUsableEntriesInOrder) {
  // Entry 3 leads by its hash match in spite of 1 download. Of the trusted entries 2 and 4, the AI
  // translation comes second although it has 800 downloads against 5. Entries 1 and 7 tie at 900
  // and stay in the order added; 5 has two files and 6 is machine-translated, so both are dropped.
  fake.add({.file_id = 1, .downloads = 900});
  fake.add({.file_id = 2, .trusted = true, .downloads = 5});
  fake.add({.file_id = 3, .hash_match = true, .downloads = 1});
  fake.add({.file_id = 4, .trusted = true, .ai_translated = true, .downloads = 800});
  fake.add({.file_id = 5, .files = 2});
  fake.add({.file_id = 6, .machine_translated = true});
  fake.add({.file_id = 7, .release = "", .file_name = "named.srt", .downloads = 900});
  auto hits = client->search(ctx, {.tmdb_id = 603, .languages = {"en"}});
  ASSERT_TRUE(hits) << hits.error().message();
  std::vector<int64_t> ids;
  for (const auto& h : *hits) ids.push_back(h.file_id);
  // Hash match, trusted, not AI, then downloads; ties keep the service's order.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 4, 1, 7}));
  // Entry 7 has an empty release, so the name of its file stands in.
  EXPECT_EQ(hits->back().release, "named.srt");

  auto seen = fake.requests("/subtitles");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "languages=en&tmdb_id=603&type=movie");
  EXPECT_EQ(seen[0].header("Api-Key"), "test-key");
  EXPECT_EQ(seen[0].header("User-Agent"), "VellumCast v1.2.3");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "");  // no account: anonymous
  // A GET has no body, and the content type is sent only along with one.
  EXPECT_EQ(seen[0].header("Content-Type"), "");
}

TEST_F(ClientOnFake, ErrorTextComesFromMessageErrorsOrTheBody) {
  // Longer than the 200-byte limit. The case below puts two spaces in front, which are trimmed
  // before the cut, so the expected text starts at "<html>" and still has 200 bytes.
  const std::string html = "<html>" + std::string(500, 'x') + "</html>";
  struct Case {
    const char* name;
    httpx::FakeReply reply;
    std::string want;
  };
  const Case cases[] = {
      {"message",
       {.status = 503, .body = R"({"message":"down for a bit"})"},
       "opensubtitles: HTTP 503: down for a bit"},
      {"errors joined",
       {.status = 400, .body = R"({"message":"","errors":["one","two"]})"},
       "opensubtitles: HTTP 400: one; two"},
      {"html body cut to 200 bytes",
       {.status = 500, .body = "  " + html},
       "opensubtitles: HTTP 500: " + html.substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers the next request to this path, so each case sees its own reply.
    fake.script("/subtitles", c.reply);
    auto hits = client->search(ctx, {.tmdb_id = 1});
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().message(), c.want);
  }
}

TEST_F(ClientOnFake, WithoutAKeyNothingIsSent) {
  // The key is trimmed, so blanks alone count as no key. Credentials are set as well, to show that
  // the key is checked before any sign-in is attempted.
  auto none = make("  ");
  EXPECT_FALSE(none->configured());
  none->set_credentials("vellum", "secret");
  auto s = none->search(ctx, {.tmdb_id = 1});
  auto d = none->download(ctx, 1);
  auto a = none->status(ctx);
  auto v = none->verify(ctx, "vellum", "secret");
  // Takes the address of each error, which is why the four results are kept in named variables
  // above.
  for (const Error* e : {&s.error(), &d.error(), &a.error(), &v.error()}) {
    EXPECT_TRUE(e->is(kErrNoApiKey));
    EXPECT_EQ(e->message(), "opensubtitles: no API key in this build");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClientOnFake, SignInTokenIsReusedUnder23HoursAndRenewedAfter) {
  client->set_credentials("vellum", "secret");
  fake.add({.file_id = 1});
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  // 22 hours is below the 23-hour lifetime, so the second search reuses the token and the login
  // count stays at 1.
  clock.advance(std::chrono::hours(22));
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  EXPECT_EQ(fake.requests("/login").size(), 1u);
  auto seen = fake.requests("/subtitles");
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer fake-token");
  // The login's base_url is a public host, but a private base is never moved.
  EXPECT_EQ(seen.size(), 2u);
  // Brings the age to exactly 23 hours. The comparison is strict, so the token no longer counts as
  // fresh and a second sign-in follows.
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  EXPECT_EQ(fake.requests("/login").size(), 2u);
  // The same credentials again keep the token; a new password drops it.
  client->set_credentials("vellum", "secret");
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  EXPECT_EQ(fake.requests("/login").size(), 2u);
  auto acc = client->cached();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->allowed_downloads, 20);
  // The sign-in reply fills in level, vip and allowed downloads but not the remaining count, which
  // keeps its -1 until a download or status reports it.
  EXPECT_EQ(acc->remaining_downloads, -1);
  client->set_credentials("vellum", "other");
  EXPECT_FALSE(client->cached());
}

TEST_F(ClientOnFake, RefusedSignInIsRememberedUntilTheCredentialsChange) {
  client->set_credentials("vellum", "wrong");
  fake.add({.file_id = 1});
  auto d = client->download(ctx, 1);
  ASSERT_FALSE(d);
  // The error is both recognisable by its sentinel and readable: the service's own sentence
  // follows the fixed text.
  EXPECT_TRUE(d.error().is(kErrSignInFailed));
  EXPECT_EQ(d.error().message(), "opensubtitles: sign-in failed: Invalid username/password");
  // The next download fails at once; a search goes on anonymously.
  EXPECT_FALSE(client->download(ctx, 1));
  auto s = client->search(ctx, {.tmdb_id = 1});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 1u);
  // Two downloads and a search have run by now, yet only the first download sent a sign-in; the
  // other two were answered by the remembered refusal.
  EXPECT_EQ(fake.requests("/login").size(), 1u);
  EXPECT_EQ(fake.requests("/subtitles").back().header("Authorization"), "");
  // New credentials clear the refusal, so the next download signs in again and brings the count to
  // 2.
  client->set_credentials("vellum", "secret");
  EXPECT_TRUE(client->download(ctx, 1));
  EXPECT_EQ(fake.requests("/login").size(), 2u);
}

TEST_F(ClientOnFake, SignInFailuresThatAreNotRefusalsAreTriedAgain) {
  client->set_credentials("vellum", "secret");
  // A reply with status 200 but an empty token is reported as a failed sign-in, yet unlike a 400
  // or 401 it is not remembered.
  fake.script("/login", {.status = 200, .body = R"({"token":""})"});
  auto d = client->download(ctx, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "opensubtitles: sign-in failed: no token");
  fake.script("/login", {.status = 500, .body = "<html>oops</html>"});
  EXPECT_FALSE(client->download(ctx, 1));
  fake.add({.file_id = 1});
  EXPECT_TRUE(client->download(ctx, 1));
  // One sign-in for each of the three downloads: empty token, HTTP 500, then success. A count of 1
  // would mean that a passing failure had been stored as a refusal.
  EXPECT_EQ(fake.requests("/login").size(), 3u);
}

TEST_F(ClientOnFake, ARejectedTokenCostsOneSignInAndOneRepeat) {
  client->set_credentials("vellum", "secret");
  fake.add({.file_id = 1});
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  // The second search gets this 401, drops its token, signs in again and repeats. That makes two
  // sign-ins and three subtitle requests: one from the first search and two from this one.
  fake.script("/subtitles", {.status = 401, .body = R"({"message":"token expired"})"});
  ASSERT_TRUE(client->search(ctx, {.tmdb_id = 1}));
  EXPECT_EQ(fake.requests("/login").size(), 2u);
  EXPECT_EQ(fake.requests("/subtitles").size(), 3u);
  // A second 401 in a row is the answer.
  fake.script("/subtitles", {.status = 401, .body = R"({"message":"no"})"});
  fake.script("/subtitles", {.status = 401, .body = R"({"message":"still no"})"});
  auto s = client->search(ctx, {.tmdb_id = 1});
  ASSERT_FALSE(s);
  // The text comes from the second reply, which shows that the request was repeated once and that
  // its second failure was passed on.
  EXPECT_EQ(s.error().message(), "opensubtitles: HTTP 401: still no");
}

TEST_F(ClientOnFake, DownloadOutcomes) {
  fake.add({.file_id = 42, .body = "1\n00:00:01,000 --> 00:00:02,000\nHi\n"});
  client->set_credentials("vellum", "secret");
  auto d = client->download(ctx, 42);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bytes, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  EXPECT_EQ(d->remaining, 19);
  // The sign-in created the cached account and the download wrote its count into it, so cached()
  // agrees with the result without a status request.
  EXPECT_EQ(client->cached()->remaining_downloads, 19);
  EXPECT_EQ(fake.requests("/download").at(0).body, R"({"file_id":42})");
  // The link gets the User-Agent alone.
  auto link = fake.requests("/files/42.srt");
  ASSERT_EQ(link.size(), 1u);
  // The link may point to another host, so neither the key nor the token may go along.
  EXPECT_EQ(link[0].header("Api-Key"), "");
  EXPECT_EQ(link[0].header("Authorization"), "");
  EXPECT_EQ(link[0].header("User-Agent"), "VellumCast v1.2.3");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, httpx::FakeReply>> script;
    std::string want;
    bool quota;
    Time reset;
  };
  // The first two cases reach the quota error by different ways: a 406 reply, and a success reply
  // without a link. In the last one the empty want means that the text is not compared; its body
  // is one byte over the limit, and only the TooLarge kind is checked.
  const Case cases[] = {
      {"406 with a reset time",
       {{"/download",
         {.status = 406,
          .body = R"({"message":"used up","reset_time_utc":"2026-03-06T03:07:00Z"})"}}},
       "opensubtitles: used up",
       true,
       Time::from_civil(2026, 3, 6, 3, 7)},
      {"no link",
       {{"/download", {.status = 200, .body = R"({"message":"come back later"})"}}},
       "opensubtitles: come back later",
       true,
       Time{}},
      {"link 404",
       {{"/files/42.srt", {.status = 404, .body = "gone"}}},
       "opensubtitles: download link: HTTP 404",
       false,
       Time{}},
      {"link over 8 MiB",
       {{"/files/42.srt", {.status = 200, .body = std::string(kMaxFileBytes + 1, 'a')}}},
       "",
       false,
       Time{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, reply] : c.script) fake.script(path, reply);
    auto r = client->download(ctx, 42);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(r.error().is(kErrQuotaUsed), c.quota);
    if (c.quota) {
      // The quota error must carry its detail even when the service gave no time; reset_at is then
      // the zero Time.
      ASSERT_NE(r.error().as<QuotaDetail>(), nullptr);
      EXPECT_EQ(r.error().as<QuotaDetail>()->reset_at, c.reset);
    } else if (c.want.empty()) {
      EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
    }
  }
}

TEST_F(ClientOnFake, DownloadLinksMustBeHttpsToPublicPeersOrTheLoopbackBaseItself) {
  fake.add({.file_id = 42});
  httpx::FakeServer other;  // another loopback port: not the configured base
  other.route("GET", "/x.srt", httpx::FakeReply{.body = "stolen"});
  struct Case {
    const char* name;
    std::string link;
    bool ok;
  };
  // The links fail at two different points. check_link refuses plain http to another port or host,
  // and the file scheme. The two https links to numeric private and loopback addresses pass it,
  // and the connect hook refuses them by address.
  const Case cases[] = {
      {"the base's own host and port", fake.url("/files/42.srt"), true},
      {"another loopback port", other.url("/x.srt"), false},
      {"plain http elsewhere", "http://203.0.113.9/x.srt", false},
      {"https to a private address", "https://10.0.0.5/x.srt", false},
      {"https to loopback", "https://127.0.0.1:" + std::to_string(other.port()) + "/x.srt", false},
      {"not an address", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_link(c.link);
    auto r = client->download(ctx, 42);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  }
  // Looking at the results alone would not show whether a request had gone out; the zero does, for
  // both links that name this server.
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(ClientOnFake, StatusAndVerify) {
  auto none = client->status(ctx);
  // Having no account is a success with an empty optional, not an error, and it costs no request.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(client->verify(ctx, "vellum", "secret"));
  // Each verify uses a new temporary client, so the earlier success leaves no token behind that
  // could hide the wrong password.
  auto bad = client->verify(ctx, "vellum", "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kErrSignInFailed));
  // The client's own state is untouched.
  EXPECT_EQ(client->username(), "");
  EXPECT_FALSE(client->cached());

  // The blanks around the name are trimmed before it is stored, so the sign-in sends "vellum".
  client->set_credentials(" vellum ", "secret");
  EXPECT_EQ(client->username(), "vellum");
  fake.set_remaining(7, "2026-03-06T03:07:00Z");
  auto acc = client->status(ctx);
  ASSERT_TRUE(acc) << acc.error().message();
  ASSERT_TRUE(*acc);
  EXPECT_EQ((*acc)->remaining_downloads, 7);
  EXPECT_EQ((*acc)->reset_at, Time::from_civil(2026, 3, 6, 3, 7));
  EXPECT_EQ(fake.requests("/infos/user").back().header("Authorization"), "Bearer fake-token");
}

TEST_F(ClientOnFake, OversizedRepliesAndTimeoutsAreErrors) {
  // One byte over the 4 MiB limit. The size error must come up before the body is decoded as JSON.
  fake.script("/subtitles", {.status = 200, .body = std::string(kMaxReplyBytes + 1, ' ')});
  auto big = client->search(ctx, {.tmdb_id = 1});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrorKind::TooLarge));

  // A separate client, because the timeout is fixed when its connections are built. 200
  // milliseconds against a reply delayed by 5 seconds makes the request fail quickly.
  auto quick = Client::create(
      {.api_key = "k", .base_url = fake.base_url(), .timeout = std::chrono::milliseconds(200)});
  fake.script("/subtitles", {.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
  auto slow = quick->search(ctx, {.tmdb_id = 1});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message().find("test-key"), std::string::npos);
}

TEST(Bucket, FourAtOnceThenFourASecond) {
  Fake fake;
  testing::FakeClock clock;
  // The bucket gets the fake clock, which records the waits, so the pace can be checked exactly.
  // At 4 tokens a second one token takes 250 milliseconds.
  auto limiter = std::make_shared<httpx::TokenBucket>(4.0, 4, clock);
  auto c = Client::create({.api_key = "k", .base_url = fake.base_url(), .limiter = limiter});
  const Context ctx = Context::background();
  // No account is set, so each search is a single request and takes a single token: six searches,
  // four from the burst and two that wait.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c->search(ctx, {.tmdb_id = 1}));
  // The first four passed at once, the next two waited a quarter second each.
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(250));
}

// Creates a test file and removes it when it goes out of scope. With fill, byte i is (i * 7 + 3) &
// 0xff, a pattern in which neighbouring bytes differ, so a wrong byte order or offset changes the
// sum. Without fill it reads as zeros.
struct HashFile {
  std::string path;
  explicit HashFile(const std::string& p, int64_t size, bool fill) : path(p) {
    std::ofstream out(path, std::ios::binary);
    if (fill) {
      for (int64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + 3) & 0xff));
    }
    out.close();
    // Extends the empty file to its size without writing the data, which makes files of several
    // gigabytes practical. The stream is closed first so that nothing is left to be written.
    if (!fill) ::truncate(path.c_str(), size);
  }
  ~HashFile() { std::remove(path.c_str()); }
};

TEST(Hash, SizeBoundsAndThePublishedSum) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    int64_t size;
    bool fill;
    std::string want;
  };
  // The sum of a file of zeros is its size; the filled one is worked out
  // by hand from the same two 64 KiB windows.
  const Case cases[] = {
      {"131,072 bytes: no hash", 131072, true, ""},
      {"131,073 zero bytes: its size", 131073, false, "0000000000020001"},
      {"20 GB sparse: out of range", 20'000'000'000, false, ""},
      {"8.9 GB sparse: its size", 8'900'000'000, false, fmt::format("{:016x}", 8'900'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HashFile f(dir.path() + "/f.bin", c.size, c.fill);
    auto h = hash(f.path);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, c.want);
  }
  // Filled bytes: every window word adds up with the size.
  HashFile f(dir.path() + "/g.bin", 131073, true);
  // The expected sum starts with the size, as hash does, and then adds the words of both windows.
  uint64_t sum = 131073;
  // Must stay the same formula as in HashFile, because the bytes are computed here instead of
  // being read back.
  auto byte = [](int64_t i) { return static_cast<uint64_t>((i * 7 + 3) & 0xff); };
  // 8192 words of 8 bytes fill one window. The second starts at 65,537, so byte 65,536 lies in
  // neither and does not affect the result.
  for (int64_t start : {int64_t{0}, int64_t{131073 - 65536}})
    for (int64_t w = 0; w < 8192; ++w) {
      uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = (word << 8) | byte(start + w * 8 + b);
      sum += word;
    }
  EXPECT_EQ(*hash(f.path), fmt::format("{:016x}", sum));
  // A file that cannot be opened is an error, unlike one of unsuitable size, which gives an empty
  // hash.
  EXPECT_FALSE(hash(dir.path() + "/missing"));
}

}  // namespace
}  // namespace vc::opensubtitles
