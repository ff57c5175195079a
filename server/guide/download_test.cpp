/*
 * Runs the listings client against fake HTTP servers and checks what reaches a caller: a parsed
 * feed, or an error reduced to its state, wait and message. The local fetch helper flattens
 * fetch_feed's result, so that a table row can name the outcome it expects. Each test makes its
 * own servers and client, and changes an answer by routing the same path again between fetches.
 * Failures are also searched for the credentials sent in the query, which must not show up in a
 * message.
 */
#include "guide/download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guide/fake_listings.h"
#include "testing/testing.h"

namespace vc::guide {
namespace {

const std::string kDoc =
    "<tv><channel id=\"a\"><lcn>5.1</lcn></channel><programme channel=\"a\" "
    "start=\"202601010000\" stop=\"202601010100\"><title>T</title></programme></tv>";

struct Outcome {
  bool ok = false;
  std::string state;
  Duration wait{0};
  std::string message;
  size_t programmes = 0;
};

// The default query carries the marker secret-auth, which the tests look for in error texts. On
// success state and message stay empty; on failure ok stays false and programmes stays 0.
Outcome fetch(httpx::Client& client, std::string_view base, Clock& clock,
              std::map<std::string, std::string> query = {{"DeviceAuth", "secret-auth"}}) {
  auto r = fetch_feed(Context::background(), client, base, clock, query, {}, {}, {});
  if (r) return {.ok = true, .programmes = r->programmes.size()};
  auto f = fetch_state(r.error());
  return {.state = f.state, .wait = f.wait, .message = r.error().message()};
}

TEST(GuideDownload, AnswersOfAPlainServer) {
  testing::FakeClock clock;
  httpx::FakeServer srv;
  httpx::FakeServer other;
  auto client = feed_client();
  // The two tags take 4 + 5 = 9 bytes, so the padding brings the document to kMaxFeedBody exactly,
  // 33554432 bytes. One more space in a later row tips it over the limit.
  const std::string exact = "<tv>" + std::string(kMaxFeedBody - 9, ' ') + "</tv>";
  struct Case {
    std::string name;
    httpx::FakeReply reply;
    std::string state;  // empty: success
    std::string message_part;
    // Compared for each failing row, so a row that leaves it out asserts that no wait is reported.
    Duration wait{0};
  };
  // A Retry-After of 120 s comes through unchanged, while 200000 s is expected back as 24 hours
  // (86400 s), the longest wait passed on.
  const Case cases[] = {
      {"gzip by its magic, no header", {.status = 200, .body = gzip(kDoc)}, "", ""},
      {"gzip by header",
       {.status = 200, .headers = {{"Content-Encoding", "GZIP"}}, .body = gzip(kDoc)},
       "",
       ""},
      {"plain", {.status = 200, .body = kDoc}, "", ""},
      {"plain under a gzip header",
       {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = kDoc},
       "failed",
       "the feed isn't valid gzip"},
      {"exactly 32 MiB", {.status = 200, .body = exact}, "", ""},
      {"32 MiB and a byte",
       {.status = 200, .body = exact + " "},
       "failed",
       "the reply is larger than allowed"},
      {"not XMLTV",
       {.status = 200, .body = "<html></html>"},
       "failed",
       "failed: the feed couldn't be read: xmltv: <html> where <tv> should be"},
      {"503 after 120 s",
       {.status = 503, .headers = {{"Retry-After", "120"}}},
       "unavailable",
       "SiliconDust answered 503",
       std::chrono::seconds(120)},
      {"503 after 200000 s",
       {.status = 503, .headers = {{"Retry-After", "200000"}}},
       "unavailable",
       "SiliconDust answered 503",
       std::chrono::hours(24)},
      {"bare 429", {.status = 429}, "unavailable", "SiliconDust answered 429"},
      {"401", {.status = 401}, "refused", "refused: SiliconDust answered 401"},
      {"403", {.status = 403}, "refused", "SiliconDust answered 403"},
      {"404", {.status = 404}, "failed", "failed: SiliconDust answered 404"},
      {"redirect off the host",
       {.status = 302, .headers = {{"Location", other.url("/api/xmltv")}}},
       "unavailable",
       "redirected to another host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's reply, so the rows share one server and one client.
    srv.route("GET", "/api/xmltv", c.reply);
    auto got = fetch(*client, srv.url(), clock);
    if (c.state.empty()) {
      EXPECT_TRUE(got.ok) << got.message;
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.state, c.state);
      EXPECT_NE(got.message.find(c.message_part), std::string::npos) << got.message;
      EXPECT_EQ(got.wait, c.wait);
      EXPECT_EQ(got.message.find("secret-auth"), std::string::npos) << got.message;
    }
  }
  // The redirect must be turned down before a request goes out: the second server has seen none.
  EXPECT_EQ(other.request_count(), 0u);
  // The request's form.
  const auto req = srv.requests().front();
  EXPECT_EQ(req.path, "/api/xmltv");
  EXPECT_EQ(req.query, "DeviceAuth=secret-auth");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.header("User-Agent"), "VellumCast");
}

TEST(GuideDownload, SameHostRedirectsAreFollowedWithinNine) {
  testing::FakeClock clock;
  httpx::FakeServer srv;
  auto client = feed_client();
  // Hop i leads to hop i + 1. The feed's address leads to hop 1, so arriving at hop 9 takes 1 + 8
  // = 9 redirects, the most allowed.
  for (int i = 0; i < 12; ++i)
    srv.route(
        "GET", fmt::format("/hop/{}", i),
        httpx::FakeReply{.status = 302, .headers = {{"Location", fmt::format("/hop/{}", i + 1)}}});
  srv.route("GET", "/api/xmltv",
            httpx::FakeReply{.status = 302, .headers = {{"Location", "/hop/1"}}});
  // Takes the place of the loop's redirect and ends the chain at the last permitted hop.
  srv.route("GET", "/hop/9", httpx::FakeReply{.status = 200, .body = kDoc});
  auto got = fetch(*client, srv.url(), clock);
  EXPECT_TRUE(got.ok) << got.message;
  // With hop 9 redirecting again, a tenth redirect would be needed, and the fetch has to give up.
  srv.route("GET", "/hop/9", httpx::FakeReply{.status = 302, .headers = {{"Location", "/hop/10"}}});
  got = fetch(*client, srv.url(), clock);
  EXPECT_EQ(got.state, "unavailable");
  EXPECT_NE(got.message.find("stopped after 9 redirects"), std::string::npos) << got.message;
  // Going from https to http is refused even on the same host, and host names compare without
  // regard to case.
  EXPECT_FALSE(same_host("https://a.example/x", "http://a.example/y", 0).has_value());
  EXPECT_TRUE(same_host("https://a.example/x", "https://A.example/y", 0).has_value());
}

TEST(GuideDownload, RefusedConnectionHidesTheCredentials) {
  testing::FakeClock clock;
  auto client = feed_client();
  uint16_t port = 0;
  {
    // Destroyed at the end of this block, which leaves a port where nothing listens any more.
    httpx::FakeServer gone;
    port = gone.port();
  }
  const std::map<std::string, std::string> cases[] = {
      {{"DeviceAuth", "secret-auth"}},
      {{"Email", "secret-auth@example.com"}, {"DeviceIDs", "1234ABCD"}},
  };
  for (const auto& query : cases) {
    auto got = fetch(*client, fmt::format("http://127.0.0.1:{}", port), clock, query);
    EXPECT_EQ(got.state, "unavailable");
    EXPECT_EQ(got.message.find("secret-auth"), std::string::npos) << got.message;
    // Only the query is withheld; the path stays in the message to show which request failed.
    EXPECT_NE(got.message.find("/api/xmltv"), std::string::npos) << got.message;
  }
}

TEST(GuideDownload, TheFakeServesItsFeed) {
  testing::FakeClock clock;
  auto fake = FakeListings::start({.channels = 4, .days = 1});
  ASSERT_TRUE(fake.has_value());
  auto client = feed_client();
  auto r = fetch_feed(Context::background(), *client, (*fake)->url(), clock,
                      {{"Email", "a@example.com"}, {"DeviceIDs", "1234ABCD"}}, {}, {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Four channels are the three fixed ones and a first generated one, numbered 10.1.
  ASSERT_EQ(r->channels.size(), 4u);
  EXPECT_EQ(r->channels[1].lcn, "5.1");
  EXPECT_EQ(r->channels[3].lcn, "10.1");
  bool aliens = false;
  // Found by its title, as its place in the list depends on the time of the run.
  for (const auto& p : r->programmes)
    if (p.title == "Aliens")
      aliens = p.kind == "movie" && p.air_date == "1986" && !p.poster.empty();
  EXPECT_TRUE(aliens);
  // Checked before the next fetch, whose request would then be the last one.
  EXPECT_EQ((*fake)->server().requests().back().header("Accept-Encoding"), "gzip");
  // An email without device IDs gets a 401 from the fake, which the client reports as refused.
  auto refused = fetch(*client, (*fake)->url(), clock, {{"Email", "a@example.com"}});
  EXPECT_EQ(refused.state, "refused");
}

}  // namespace
}  // namespace vc::guide
