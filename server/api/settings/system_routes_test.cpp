/*
 * Sends requests for the server's facts and its health through a frame's router and checks the
 * JSON that comes back. The fixture holds a settings store over the test database, a fake sign-in
 * and a fake bot check; deps() hands all three to a frame, and server() builds a new frame for one
 * request. Tests play a change of state by setting the fakes' fields between requests. A frame
 * keeps its answers for a while, so a test that must see a change at once builds a new frame, and
 * the test of kept answers holds on to a single one.
 */
#include "api/settings/system_routes.h"

#include <gtest/gtest.h>

#include "api/frame.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

// A sign-in whose account count, passkeys and restore keys are plain fields for a test to set.
// Nobody is signed in with it: user_from gives no user and validate_session fails with
// kNotSignedIn.
struct FakeSignIn : SignIn {
  Result<int64_t> users = int64_t{0};
  bool passkeys = false;
  bool restore_off = false;
  std::string asked_host;  // the host of the last passkey question
  Handler middleware(Handler next, CastTokens) override { return next; }
  std::optional<SessionUser> user_from(const Context&) const override { return std::nullopt; }
  std::string token_from(const Context&) const override { return {}; }
  Result<SessionUser> validate_session(const Context&, const std::string&) override {
    return fail(kNotSignedIn);
  }
  Result<int64_t> count_users(const Context&) override { return users; }
  bool site_has_passkeys(const Context&, const std::string& host) override {
    // Recorded even when the answer is false, so a test can tell a question with an empty host
    // from no question at all.
    asked_host = host;
    return passkeys && !host.empty();
  }
  bool restore_keys_off() const override { return restore_off; }
  bool confirmed(const Context&) const override { return false; }
};

struct FakeGate : Challenge {
  std::string active;
  std::vector<ChallengeProvider> providers() const override { return {}; }
  std::string active_provider() const override { return active; }
};

class SystemRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
  }
  // The frame gets a bare pointer to the store, so the fixture must outlive the frame. The fakes
  // are shared with it, so a test can still change them after the frame is built.
  Deps deps() {
    Deps d = server_set();
    d.settings = store_.get();
    d.auth = auth_;
    d.challenge = gate_;
    return d;
  }
  json::value server(Deps d, int want_status = 200) {
    Frame f = New(std::move(d));
    auto s = testing::run(f.router->handler(),
                          {.target = "/api/server", .headers = {{"Host", "localhost:8096"}}});
    EXPECT_EQ(s.status, want_status) << s.body;
    return s.json();
  }

  std::unique_ptr<settings::Store> store_;
  std::shared_ptr<FakeSignIn> auth_ = std::make_shared<FakeSignIn>();
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
};

TEST_F(SystemRoutes, FreshServerNeedsSetupAndKeepsItsId) {
  json::value first = server(deps());
  EXPECT_EQ(first.at("setupRequired"), true);
  // Written out rather than taken from kApiLevel, so raising the constant fails here until the
  // test is changed too.
  EXPECT_EQ(first.at("apiLevel"), 46);
  std::string id(first.at("id").as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(first.at("restoreKeys"), true);
  // A false passkeys or restoreKeys is left out of the JSON (kOmitEmpty), so the test looks for
  // absence. setupRequired has no such option and is sent as false.
  EXPECT_FALSE(first.as_object().contains("passkeys"));
  // A new frame over the same database (a restart) gives the same id.
  EXPECT_EQ(server(deps()).at("id"), json::value(id));
  auth_->users = int64_t{3};
  auth_->passkeys = true;
  auth_->restore_off = true;
  json::value later = server(deps());
  EXPECT_EQ(later.at("setupRequired"), false);
  EXPECT_EQ(later.at("passkeys"), true);
  EXPECT_FALSE(later.as_object().contains("restoreKeys"));
}

// Passkeys work only where a browser allows them: over HTTPS, or on the
// loopback address under a localhost name; elsewhere the flag is absent.
TEST_F(SystemRoutes, PasskeysFlagUsesTheHostAPasskeyCeremonyMayUse) {
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* host;  // the host asked about; "" for none
  };
  const Case cases[] = {
      {"plain http from the home network", "192.168.1.4", {{"Host", "media.local:8096"}}, ""},
      {"loopback under localhost", "127.0.0.1", {{"Host", "localhost:8096"}}, "localhost:8096"},
      {"loopback under a .localhost name",
       "127.0.0.1",
       {{"Host", "Media.LocalHost"}},
       "Media.LocalHost"},
      {"loopback under another name", "127.0.0.1", {{"Host", "media.local"}}, ""},
      {"name that only ends in localhost", "127.0.0.1", {{"Host", "notlocalhost"}}, ""},
      {"unknown client behind an untrusted proxy",
       "127.0.0.1",
       {{"Host", "localhost"}, {"X-Forwarded-For", "8.8.8.8"}},
       ""},
      {"https vouched for by a proxy on this machine",
       "127.0.0.1",
       {{"Host", "localhost"},
        {"X-Forwarded-For", "8.8.8.8"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "media.example"}},
       "media.example"},
  };
  auth_->passkeys = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects this value. If the route stopped asking, it would stay and fail the
    // comparison even for the cases that expect an empty host.
    auth_->asked_host = "unasked";
    Frame f = New(deps());
    auto s = testing::run(f.router->handler(),
                          {.target = "/api/server", .headers = c.headers, .remote = c.remote});
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(auth_->asked_host, c.host);
    // The fake has passkeys on in each case, so the flag depends only on whether the host passed
    // to it is empty.
    EXPECT_EQ(s.json().as_object().contains("passkeys"), *c.host != '\0');
  }
}

TEST_F(SystemRoutes, ChallengeAndCastingFacts) {
  struct Case {
    const char* active;
    bool cast;
    const char* app;
    bool turnstile;
    const char* challenge;  // nullptr: absent
    const char* cast_app;   // nullptr: absent
  };
  // turnstile is true for recaptcha as well: it tells that some check is active, and challenge
  // tells which one. The third case has casting on with an empty app id, so casting is true while
  // castAppId is absent.
  const Case cases[] = {
      {"", false, "", false, nullptr, nullptr},
      {"recaptcha", false, "", true, "recaptcha", nullptr},
      {"turnstile", true, "", true, "turnstile", nullptr},
      {"", true, "APP9", false, nullptr, "APP9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    gate_->active = c.active;
    Deps d = deps();
    d.cast.enabled = c.cast;
    d.cast.app_id = c.app;
    json::value v = server(std::move(d));
    EXPECT_EQ(v.at("turnstile"), c.turnstile);
    EXPECT_EQ(v.as_object().contains("challenge"), c.challenge != nullptr);
    if (c.challenge) {
      EXPECT_EQ(v.at("challenge"), c.challenge);
    }
    EXPECT_EQ(v.at("casting"), c.cast);
    EXPECT_EQ(v.as_object().contains("castAppId"), c.cast_app != nullptr);
  }
}

// The answer is kept between requests that change nothing: a request that
// may change state, even one refused, makes the next one read afresh, and a
// change made outside the server's requests shows within a second.
TEST_F(SystemRoutes, KeptAnswersLastUntilAChangeMayHaveHappened) {
  // Declared before the frame, which is given its address, so that it is destroyed after it.
  vc::testing::FakeClock clock;
  Deps d = deps();
  d.clock = &clock;
  Frame f = New(std::move(d));
  const vc::api::testing::TestRequest get{.target = "/api/server",
                                          .headers = {{"Host", "localhost:8096"}}};
  auto setup_required = [&] {
    auto s = testing::run(f.router->handler(), get);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().at("setupRequired").as_bool();
  };
  // Tells whether the router would take this request on the I/O thread. The expectations below tie
  // that to a kept answer: false before the first one, after it has aged out and after a POST.
  auto io_thread = [&] { return f.router->on_io_thread(testing::make_request(get)); };
  EXPECT_FALSE(io_thread()) << "nothing kept yet";
  EXPECT_TRUE(setup_required());
  EXPECT_TRUE(io_thread());

  auth_->users = int64_t{1};  // as if another process made the first account
  EXPECT_TRUE(setup_required()) << "kept";
  // One millisecond past the second an answer is kept. The clock moves only here, so the later
  // fresh read can't be put down to age.
  clock.advance(std::chrono::milliseconds(1001));
  EXPECT_FALSE(io_thread());
  EXPECT_FALSE(setup_required());
  EXPECT_TRUE(io_thread());

  auth_->users = int64_t{0};
  // The refused POST alone drops the kept answer: the count went back to 0 with the clock standing
  // still, and setupRequired turns true on the next read.
  auto refused = testing::run(f.router->handler(), {.method = "POST", .target = "/api/setup"});
  EXPECT_NE(refused.status, 200);
  EXPECT_FALSE(io_thread());
  EXPECT_TRUE(setup_required());

  // Each passkey host has its own answer: one not asked before reads afresh.
  auth_->passkeys = true;
  auto other = testing::run(f.router->handler(),
                            {.target = "/api/server", .headers = {{"Host", "media.localhost"}}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.json().at("passkeys"), true);
  auto kept = testing::run(f.router->handler(), get);
  EXPECT_FALSE(kept.json().as_object().contains("passkeys")) << "kept from before the passkeys";
}

TEST_F(SystemRoutes, FailedAccountCountIsAServerError) {
  vc::api::testing::LogCapture logs;
  auth_->users = fail(ErrorKind::Busy, "database is locked");
  json::value v = server(deps(), 500);
  // The client gets only a general text. The cause goes to the log, with "count users: " put
  // before the error of the sign-in.
  EXPECT_EQ(v.at("detail"), "unexpected error occurred");
  EXPECT_FALSE(v.as_object().contains("errors"));
  ASSERT_EQ(logs.with_message("request failed").size(), 1u);
  EXPECT_EQ(logs.with_message("request failed")[0].attr("err"), "count users: database is locked");
}

TEST_F(SystemRoutes, HealthTellsWhetherTMDBIsConfigured) {
  for (bool configured : {false, true}) {
    Deps d = deps();
    d.tmdb_configured = [configured] { return configured; };
    Frame f = New(std::move(d));
    auto s = testing::run(f.router->handler(), {.target = "/api/health"});
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.json().at("tmdbConfigured"), configured);
    EXPECT_EQ(s.json().at("version"), "2.0.0");
  }
}

}  // namespace
}  // namespace vc::api
