/*
 * Tests the update checker in three layers: order() on single versions, compare() on release lists
 * built in memory, and check() against a fake HTTP server on the loopback address. The table tests
 * name each case through SCOPED_TRACE, so a failure says which row broke. In the fetch test one
 * Checker lives through the whole sequence, because what it keeps from one check to the next is
 * the thing under test; its steps therefore depend on their order.
 */
#include "updates/checker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "httpx/fake_server.h"
#include "testing/testing.h"

namespace vc::updates {
namespace {

TEST(Order, ValuesAndVersionsThatDoNotRead) {
  // The accepted rows can be worked out by hand: 209.99.999-rc.29 is 2090000000 + 9900000 + 99900
  // + 89 = 2099999989, the highest value with a stage. The zero rows each break one rule, such as
  // an upper-case stage, a missing patch, a field over its limit or a trailing space.
  const std::pair<const char*, int64_t> cases[] = {
      {"1.2.3", 10200399},
      {"1.2.3-rc.2", 10200362},
      {"1.2.3-beta", 10200330},
      {"1.2.3-alpha.1", 10200301},
      {"v1.02.3", 10200399},
      {"1.2.3-rc2", 10200362},
      {"209.99.999-rc.29", 2099999989},
      {"1.2.3-RC1", 0},
      {"1.2", 0},
      {"1.2.3-beta.30", 0},
      {"210.0.0", 0},
      {"1.100.0", 0},
      {"dev", 0},
      {"1.2.3 ", 0},
      {"1.2.3-gamma", 0},
      {"99999999999999999999.0.0", 0},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(order(v), want);
  }
}

// Builds a release with no date and fixed notes; by default it has no assets and is not yanked.
Release rel(std::string version, std::vector<std::pair<std::string, Asset>> assets = {},
            bool yanked = false) {
  return {.version = std::move(version),
          .notes = "- fixes",
          .yanked = yanked,
          .assets = std::move(assets)};
}

TEST(Compare, PicksTheNewestCandidate) {
  const std::string list = "https://releases.example/list.json";
  const Asset deb{"https://releases.example/a.deb", 10};
  const Asset other_host{"https://mirror.example/a.deb", 10};
  const Asset other_scheme{"http://releases.example/a.deb", 10};
  // The upper-case scheme is deliberate: same_site() ignores its case, so this address still
  // counts as the list's own site.
  const Asset bin{"HTTPS://releases.example/vellumcast", 99};
  struct Case {
    const char* name;
    std::string version;
    std::string install;
    std::vector<Release> releases;
    std::string latest;
    bool available;
    std::string download;
  };
  // In the deb case three newer releases fall out in turn, for no asset, another host and another
  // scheme, which leaves 1.1.0. Its download is still empty because packaged installs get no link.
  // In the tie case both versions have order 10100099 and only the first carries an asset, so the
  // expected download shows which one was kept.
  const std::vector<Case> cases{
      {"a stable server skips pre-releases",
       "3.2.1",
       "docker",
       {rel("3.3.0-beta.1"), rel("3.2.2")},
       "3.2.2",
       true,
       ""},
      {"a pre-release server is offered one",
       "3.3.0-alpha.2",
       "docker",
       {rel("3.3.0-beta.1"), rel("3.2.2")},
       "3.3.0-beta.1",
       true,
       ""},
      {"yanked is skipped",
       "1.0.0",
       "docker",
       {rel("1.2.0", {}, true), rel("v1.1.0")},
       "1.1.0",
       true,
       ""},
      {"deb needs its asset on the list's site",
       "1.0.0",
       "deb",
       {rel("1.3.0"), rel("1.2.0", {{"deb-amd64", other_host}}),
        rel("1.1.5", {{"deb-amd64", other_scheme}}), rel("1.1.0", {{"deb-amd64", deb}})},
       "1.1.0",
       true,
       ""},
      {"binary without its asset: no download",
       "1.0.0",
       "binary",
       {rel("1.1.0")},
       "1.1.0",
       true,
       ""},
      {"binary gets the platform's download",
       "1.0.0",
       "binary",
       {rel("1.1.0", {{"windows-amd64", bin}, {"linux-amd64", bin}})},
       "1.1.0",
       true,
       bin.url},
      {"a windows app on this platform is a binary",
       "1.0.0",
       "windows-app",
       {rel("1.1.0", {{"windows-app-amd64", bin}})},
       "1.1.0",
       true,
       ""},
      {"ties keep the earlier",
       "1.0.0",
       "binary",
       {rel("1.1.0", {{"linux-amd64", bin}}), rel("v1.1.0")},
       "1.1.0",
       true,
       bin.url},
      {"the same version is no update", "1.1.0", "docker", {rel("1.1.0")}, "1.1.0", false, ""},
      {"a development build is never offered one",
       "dev",
       "docker",
       {rel("9.0.0")},
       "9.0.0",
       false,
       ""},
      {"nothing that reads", "1.0.0", "docker", {rel("x"), rel("1.2")}, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No client or clock is given, so the constructor makes its own; compare() sends no request,
    // and the list address serves only for the site test and the source.
    Checker ch({.url = list, .version = c.version, .install = c.install});
    Status s = ch.compare(c.releases, Time::from_civil(2026, 3, 5));
    EXPECT_EQ(s.latest, c.latest);
    EXPECT_EQ(s.update_available, c.available);
    // A missing download is compared as an empty string, so one column covers both outcomes.
    EXPECT_EQ(s.download ? s.download->url : "", c.download);
    EXPECT_EQ(s.source, "releases.example");
    EXPECT_TRUE(s.checked.has_value());
  }
}

class CheckTest : public ::testing::Test {
 protected:
  // Checker holds a mutex and cannot be copied or moved; returning it straight from the
  // constructor call works because the object is built in the caller's place.
  Checker checker(std::string path) {
    return Checker(
        {.url = srv_.url(path), .version = "1.0.0", .install = "docker", .clock = &clock_});
  }
  httpx::FakeServer srv_;
  // The Checker keeps a reference to this clock, so it belongs to the fixture and outlives the
  // checkers made inside a test.
  testing::FakeClock clock_;
  Context ctx_;
};

TEST_F(CheckTest, FetchSaysWhyNotAndKeepsTheLastAnswer) {
  // The port is part of the expected text because the error messages name host and port together.
  const std::string host = fmt::format("127.0.0.1:{}", srv_.port());
  srv_.route("GET", "/list", {.body = R"({"releases":[{"version":"1.1.0","date":"2026-03-01"}]})"});
  Checker ch = checker("/list");
  EXPECT_EQ(ch.status().latest, "");  // nothing fetched before asked
  EXPECT_EQ(srv_.request_count(), 0u);
  Status good = ch.check(ctx_);
  EXPECT_EQ(good.latest, "1.1.0");
  EXPECT_EQ(good.date, "2026-03-01");
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(srv_.requests().at(0).header("User-Agent"), "VellumCast/1.0.0");
  EXPECT_EQ(srv_.requests().at(0).header("Accept"), "application/json");

  struct Case {
    const char* name;
    httpx::FakeReply reply;
    std::string error;
  };
  // The rows cover both failure texts: an answer that is no usable list address gives "could not
  // reach" with its status, and a body that is too long or of the wrong shape gives "could not be
  // read".
  const std::vector<Case> cases{
      {"404", {.status = 404}, "could not reach the release list at " + host + " (HTTP 404)"},
      // Redirects the checker does not follow are failed checks, never "no update".
      {"302 without a Location",
       {.status = 302},
       "could not reach the release list at " + host + " (HTTP 302)"},
      {"302 to another scheme",
       {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/list"}}},
       "could not reach the release list at " + host + " (HTTP 302)"},
      {"304 unasked",
       {.status = 304},
       "could not reach the release list at " + host + " (HTTP 304)"},
      {"one byte too many",
       {.body = std::string(kMaxListBytes + 1, ' ')},
       "the release list at " + host + " could not be read"},
      {"not a list",
       {.body = R"({"releases":{}})"},
       "the release list at " + host + " could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new reply takes the place of the old one at the same path, so the same Checker meets
    // each failure after its one good answer.
    srv_.route("GET", "/list", c.reply);
    Status s = ch.check(ctx_);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.latest, "1.1.0");  // the last answer that worked stays
    EXPECT_EQ(ch.status().error, c.error);
  }
  // A whole MiB of valid JSON is read; a check that works clears the error.
  std::string body = R"({"releases":[{"version":"1.2.0"}],"pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the body to exactly 1048576
  // bytes and shows that the limit itself is still allowed.
  body += std::string(kMaxListBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), static_cast<size_t>(kMaxListBytes));
  srv_.route("GET", "/list", {.body = body});
  Status s = ch.check(ctx_);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.latest, "1.2.0");
}

TEST_F(CheckTest, RedirectsAreFollowedTenTimesAtMost) {
  // Paths /r0 to /r10 each redirect to the next number, and /r11 holds the list. Starting at /r1
  // takes ten redirects, starting at /r0 takes eleven. The Location is a bare path, so relative
  // targets are tested as well.
  for (int i = 0; i < 11; ++i)
    srv_.route(
        "GET", fmt::format("/r{}", i),
        httpx::FakeReply{.status = 302, .headers = {{"Location", fmt::format("/r{}", i + 1)}}});
  srv_.route("GET", "/r11", {.body = R"({"releases":[{"version":"1.1.0"}]})"});
  Status ten = checker("/r1").check(ctx_);
  EXPECT_EQ(ten.error, "");
  EXPECT_EQ(ten.latest, "1.1.0");
  Status eleven = checker("/r0").check(ctx_);
  // The text ends without an HTTP status, which tells running out of redirects apart from a
  // redirect that cannot be followed.
  EXPECT_EQ(eleven.error,
            fmt::format("could not reach the release list at 127.0.0.1:{}", srv_.port()));
}

TEST(PlatformKey, IsThisPlatforms) {
  // Holds only for a Linux build, since the first half comes from platform::kOSName.
  EXPECT_EQ(platform_key(), "linux-amd64");
}

}  // namespace
}  // namespace vc::updates
