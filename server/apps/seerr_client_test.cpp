/*
 * Runs the client against a fake Seerr that answers over HTTP and records what it was sent. The
 * tests therefore check both sides: the results the client hands back, and the queries, bodies and
 * user headers that arrived. Scripted replies stand in for the fake's own answers where a test
 * needs a failure or a foreign page. Each test starts its own fake, but within a test the recorded
 * requests and created records add up, so the order of the steps matters.
 */
#include "apps/seerr_client.h"

#include <gtest/gtest.h>

#include "apps/fake_apps.h"

namespace vc::apps {
namespace {

const Context kCtx = Context::background();

TEST(SeerrClient, BaseAndQueryForm) {
  FakeApps seerr({.app = "seerr"});
  // Two slashes, so that dropping just one would show in the base below.
  SeerrClient c(seerr.base_url() + "//", "key", nullptr);
  EXPECT_EQ(c.api().base(), seerr.base_url() + "/api/v1");
  auto found = c.search(kCtx, "alien+ x");
  ASSERT_TRUE(found) << found.error().message();
  // The typed plus arrives as %2B and the space as %20, so the two stay apart.
  EXPECT_EQ(seerr.requests("GET", "/api/v1/search").at(0).query, "page=1&query=alien%2B%20x");
  auto alien = c.search(kCtx, "Alien");
  ASSERT_TRUE(alien);
  ASSERT_EQ(alien->size(), 1u) << "the person is dropped";
  EXPECT_EQ(alien->at(0).label(), "Alien");
  EXPECT_EQ(alien->at(0).date(), "1979-05-25");
}

TEST(SeerrClient, StatusChecksTheKey) {
  FakeApps seerr({.app = "seerr"});
  SeerrClient c(seerr.base_url(), "key", nullptr);
  auto fine = c.status(kCtx);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->version, "3.0.1");

  struct Case {
    std::string name;
    // Replies for the two calls `status` makes, in that order. An empty list leaves the fake's own
    // good answer in place.
    std::vector<httpx::FakeReply> status, me;
    std::string want;
    // 0 stands for an error that carries no HTTP status, as when the answer isn't Seerr's.
    int code;
  };
  const Case cases[] = {
      {"a refused key, whatever the body says",
       {},
       {{.status = 401, .body = R"({"message":"Unauthorized"})"}},
       "the API key was refused",
       401},
      {"forbidden", {}, {{.status = 403, .body = "{}"}}, "the API key was refused", 403},
      {"no version",
       {{.status = 200, .body = R"({"commitTag":"x"})"}},
       {},
       "that address doesn't answer as Seerr",
       0},
      {"an authenticating proxy's sign-in page",
       {{.status = 200, .body = "<!doctype html><title>Sign in</title>"}},
       {},
       "that address doesn't answer as Seerr",
       0},
      {"another failure as it came",
       {},
       {{.status = 500, .body = R"({"message":"db down"})"}},
       "db down",
       500},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    seerr.script("/api/v1/status", k.status);
    seerr.script("/api/v1/auth/me", k.me);
    // The fake keeps its record across the cases, so only the difference from this count belongs
    // to the current one.
    const size_t me_before = seerr.requests("GET", "/api/v1/auth/me").size();
    auto got = c.status(kCtx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), k.want);
    EXPECT_EQ(status_of(got.error()), k.code);
    // These cases fail at the first call, and the key must not be tried after that.
    if (k.me.empty()) {
      EXPECT_EQ(seerr.requests("GET", "/api/v1/auth/me").size(), me_before);
    }
  }
}

TEST(SeerrClient, RequestsAsTheUser) {
  FakeApps seerr({.app = "seerr"});
  SeerrClient c(seerr.base_url(), "key", nullptr);
  // The season is passed on purpose: the body checked below must not contain it.
  auto movie = c.request(kCtx, 2, "movie", 949, {1});
  ASSERT_TRUE(movie) << movie.error().message();
  EXPECT_GT(movie->id, 0);
  auto sent = seerr.requests("POST", "/api/v1/request");
  EXPECT_EQ(sent.at(0).api_user, "2");
  EXPECT_EQ(sent.at(0).body, R"({"mediaType":"movie","mediaId":949,"is4k":false})");

  auto tv = c.request(kCtx, 3, "tv", 1399, {1, 2});
  ASSERT_TRUE(tv) << tv.error().message();
  EXPECT_EQ(seerr.requests("POST", "/api/v1/request").at(1).body,
            R"({"mediaType":"tv","mediaId":1399,"is4k":false,"seasons":[1,2]})");
  // The numbers come from the request in the answer, not from the list passed in.
  EXPECT_EQ(tv->season_numbers(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(movie->season_numbers().empty());

  // The fake answers this id with a 202 that holds a message and no request.
  auto refused = c.request(kCtx, 2, "movie", FakeApps::kRefusedTmdb, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No seasons available to request");
  EXPECT_EQ(status_of(refused.error()), 202);
  // Only Seerr's own 202 says there was nothing left to request; any other
  // answer without a request is not Seerr's API.
  const struct {
    const char* name;
    httpx::FakeReply reply;
    std::string said;  // Seerr's words of a 202; empty: not its API
  } answers[] = {
      {"a 202 with Seerr's words",
       {.status = 202, .body = R"({"message":"No seasons available to request"})"},
       "No seasons available to request"},
      {"a bare 202", {.status = 202}, "Accepted"},
      {"a 202 echoing the key",
       {.status = 202, .body = R"({"message":"key seerr-key-1"})"},
       "key redacted"},
      {"a proxy's sign-in page", {.status = 200, .body = "<html>Sign in</html>"}, ""},
      {"JSON without a request", {.status = 201, .body = "{}"}, ""},
      {"a request without an id", {.status = 201, .body = R"({"id":0,"status":1})"}, ""},
  };
  // This client's key is the one echoed by a scripted body above, which lets the case show that
  // the key is cut out of the message.
  SeerrClient keyed(seerr.base_url(), "seerr-key-1", nullptr);
  for (const auto& k : answers) {
    SCOPED_TRACE(k.name);
    seerr.script("/api/v1/request", {k.reply});
    auto got = keyed.request(kCtx, 2, "movie", 949, {});
    ASSERT_FALSE(got);
    // A foreign answer names the app and has no status; a refusal is the other way round, with 202
    // and no app name. Callers can tell them apart by either.
    if (k.said.empty()) {
      EXPECT_EQ(foreign_app(got.error()), "Seerr") << got.error().message();
      EXPECT_EQ(status_of(got.error()), 0);
    } else {
      EXPECT_EQ(got.error().message(), k.said);
      EXPECT_EQ(status_of(got.error()), 202);
      EXPECT_EQ(foreign_app(got.error()), "");
    }
  }

  // Of all the calls above for user 2 just the first movie made a request; the refused and
  // scripted ones left nothing behind.
  auto mine = c.user_requests(kCtx, 2, 100);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(seerr.requests("GET", "/api/v1/request").at(0).query,
            "filter=all&requestedBy=2&skip=0&sort=added&take=100");
  // Both deletions use the same key and differ only in the user id, so the refusal shows that the
  // id was sent and applied. The refused try must come first, while the request still exists.
  EXPECT_FALSE(c.delete_request(kCtx, 2, tv->id)) << "Bob's request is not Alice's";
  EXPECT_TRUE(c.delete_request(kCtx, 3, tv->id));
  EXPECT_TRUE(c.delete_media(kCtx, 10));
  EXPECT_EQ(seerr.requests("DELETE", "/api/v1/media/10").at(0).api_user, "")
      << "the key's owner acts";
  EXPECT_TRUE(c.run_job(kCtx, "sonarr-scan"));
  // The call fails, but the next check finds it under the jobs path with its slash escaped: it
  // never reached the user endpoint.
  EXPECT_FALSE(c.run_job(kCtx, "../user"));
  EXPECT_EQ(seerr.requests("POST", "/api/v1/settings/jobs/..%2Fuser/run").size(), 1u);
  auto issue = c.create_issue(kCtx, 2, 10, 1, "no sound", 0, 0);
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_GT(*issue, 0);
}

// 230 users make pages of 100, 100 and 30. Exactly three calls show that the total ends the loop
// without an extra empty page.
TEST(SeerrClient, UsersComeInPages) {
  FakeApps seerr({.app = "seerr", .users = 230});
  auto users = SeerrClient(seerr.base_url(), "key", nullptr).users(kCtx);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(users->size(), 230u);
  auto pages = seerr.requests("GET", "/api/v1/user");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].query, "skip=200&sort=displayname&take=100");
  // The first page gives one user of 230, so the client asks again and meets the 502. The user
  // already read must not come back as a result. With an empty body the message is the status's
  // standard phrase.
  seerr.script("/api/v1/user",
               {{.status = 200, .body = R"({"pageInfo":{"results":230},"results":[{"id":1}]})"},
                {.status = 502, .body = ""}});
  auto failed = SeerrClient(seerr.base_url(), "key", nullptr).users(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Bad Gateway");
}

TEST(SeerrUser, Permissions) {
  struct Case {
    int64_t permissions;
    bool request_movie, request_tv, auto_movie, auto_tv;
  };
  // Rows with one bit show what it grants alone: 16 and 128 approve both types but allow no
  // request, since the two tests don't imply each other. 32 + 256 may request both types and has
  // only movies approved.
  const Case cases[] = {
      {2, true, true, true, true},  // administrators pass every test
      {262144, true, false, false, false}, {524288, false, true, false, false},
      {32, true, true, false, false},      {32 + 256, true, true, true, false},
      {512, false, false, false, true},    {16, false, false, true, true},
      {128, false, false, true, true},     {0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    SeerrUser u{.permissions = c.permissions};
    EXPECT_EQ(u.can_request("movie"), c.request_movie);
    EXPECT_EQ(u.can_request("tv"), c.request_tv);
    EXPECT_EQ(u.auto_approved("movie"), c.auto_movie);
    EXPECT_EQ(u.auto_approved("tv"), c.auto_tv);
  }
}

TEST(SeerrClient, TitlesCarryWhatSeerrKnows) {
  FakeApps seerr({.app = "seerr"});
  SeerrClient c(seerr.base_url(), "key", nullptr);
  // The TMDB id goes in, and the record's own id, 11, comes back in `media_info`; the two are
  // different numbers.
  auto got = c.lookup(kCtx, "tv", 1399);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->media_type, "tv");
  EXPECT_EQ(got->label(), "Game of Thrones");
  ASSERT_TRUE(got->media_info);
  EXPECT_EQ(got->media_info->id, 11);
  ASSERT_EQ(got->media_info->download_status.size(), 1u);
  EXPECT_EQ(got->media_info->download_status[0].size_left, 500000000.0);
  EXPECT_EQ(got->media_info->download_status[0].episode->season_number, 2);
  auto movie = c.lookup(kCtx, "movie", 949);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->media_type, "movie");
  // A title without a record in Seerr has no `media_info` at all, so callers must test it before
  // reading.
  EXPECT_FALSE(movie->media_info);
  EXPECT_TRUE(is_not_found(c.movie(kCtx, 1).error()));
  auto settings = c.public_settings(kCtx);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->application_url, "http://seerr.example");
  // This is the first request in this test's fake, which is why the count below is exactly 1.
  ASSERT_TRUE(c.request(kCtx, 2, "movie", 949, {}));
  auto counts = c.request_counts(kCtx);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->pending, 1);
}

}  // namespace
}  // namespace vc::apps
