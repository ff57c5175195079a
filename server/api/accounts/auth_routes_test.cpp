/*
 * Tests first-run setup, sign-in and sign-out by sending requests through the whole router to a
 * real auth service over a test database. A fake clock drives expiry and throttling, so no test
 * waits. SetupRoute starts without accounts; LoginRoute builds on it with one admin, an event bus
 * and a route that tells who is signed in. Tests check the reply and then the stored rows, so a
 * refusal also has to leave nothing behind.
 */
#include "api/accounts/auth_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "netguard/guard.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Sent with every setup and login; the stored session gets its name, "Firefox on Linux", from it.
constexpr std::string_view kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
// Fits both routes, as setup and login read the same two fields.
constexpr std::string_view kOwner = R"({"name":"owner","password":"correct horse battery"})";

// The fixture for a server with no accounts yet. Tests that need another network guard replace
// frame_ and keep the same service and database.
class SetupRoute : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    // The service and the settings come before the frame, because deps hands both on to it.
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    settings_ = std::make_unique<settings::Store>(*q_);
    frame_ = New(deps(netguard::Guard::Default()));
  }
  // Builds the server's dependencies around a guard it takes over. The sign-in check wraps the
  // same service as the routes, so a session made by one is known to the other at once. The clock
  // and the settings are passed as plain pointers and stay owned by the fixture.
  Deps deps(std::unique_ptr<netguard::Guard> guard) {
    Deps d = server_set();
    d.net = std::shared_ptr<netguard::Guard>(std::move(guard));
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    d.clock = &clock_;
    d.settings = settings_.get();
    return d;
  }
  // Adds to the given request: its remote address and own headers stay, while method, target and
  // body are overwritten.
  Sent post(std::string_view body, TestRequest r = {}) {
    r.method = "POST";
    r.target = "/api/setup";
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("User-Agent", std::string(kFirefox));
    r.body = std::string(body);
    return run(frame_.router->handler(), r);
  }
  // Asks over HTTP instead of calling the service, so it sees what a client would see.
  bool setup_required() {
    Sent s = run(frame_.router->handler(), {.target = "/api/server"});
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().at("setupRequired").as_bool();
  }
  int64_t count(std::string_view table) {
    // A failed query gives -1, which matches no expected count, not even 0. The table name goes
    // into the SQL as it is, so pass only literals.
    return q_->query_one<int64_t>(ctx_, fmt::format("SELECT count(*) FROM {}", table)).value_or(-1);
  }
  // The session stored for the token a reply handed out.
  Result<db::GetSessionRow> session_of(std::string_view token) {
    // Sessions are stored under the SHA-256 of their token, so the token has to be hashed to find
    // its row.
    return q_->get_session(ctx_, crypto::sha256_hex(token), db::format_time(clock_.now()));
  }

  // Members are destroyed in reverse order, so the frame goes before the settings, the service and
  // the clock it uses. Keep frame_ below them.
  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> service_;
  std::unique_ptr<settings::Store> settings_;  // the server's id and name
  Frame frame_;
};

TEST_F(SetupRoute, ABrowserGetsTheCookieAndNoToken) {
  EXPECT_TRUE(setup_required());
  Sent s = post(kOwner);
  ASSERT_EQ(s.status, 201) << s.body;
  std::string cookie(s.headers.get("Set-Cookie"));
  ASSERT_TRUE(cookie.starts_with("vellumcast_session=")) << cookie;
  // The prefix "vellumcast_session=" is 19 characters long and the token after it 64.
  std::string token = cookie.substr(19, 64);
  // The whole cookie is compared, so an added or missing attribute fails. 2592000 seconds are 30
  // days. Secure is absent because this request came over plain HTTP.
  EXPECT_EQ(cookie,
            "vellumcast_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

  json::value body = s.json();
  EXPECT_EQ(body.at("id"), 1);
  EXPECT_EQ(body.at("name"), "owner");
  EXPECT_EQ(body.at("isAdmin"), true);
  EXPECT_FALSE(body.as_object().contains("token"));
  EXPECT_FALSE(body.as_object().contains("expiresAt"));
  // Searches the raw text, so the token is found under any key, not only "token".
  EXPECT_EQ(s.body.find(token), std::string::npos);

  auto row = session_of(token);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // The reply names the session by its public id, which is not the token.
  EXPECT_EQ(row->public_id, std::string_view(body.at("sessionId").as_string()));
  EXPECT_EQ(row->kind, "browser");
  EXPECT_EQ(row->last_ip, "127.0.0.1");
  auto listed = q_->list_sessions(ctx_, db::format_time(clock_.now()));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Firefox on Linux");
  EXPECT_EQ((*listed)[0].user_agent, kFirefox);
  EXPECT_EQ((*listed)[0].device_key, "");

  EXPECT_FALSE(setup_required());
  // Uses another name, so the 409 cannot come from the name being taken.
  Sent again = post(R"({"name":"second","password":"correct horse battery"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().at("detail"), "setup already completed");
  EXPECT_EQ(count("users"), 1);
}

TEST_F(SetupRoute, AnAppGetsItsTokenAndExpiryInTheReply) {
  // The client object with a device id is what makes this an app. The spaces around the id and the
  // model are there to be trimmed: " tv-1 " is stored as "tv-1".
  Sent s = post(
      R"({"name":"owner","password":"correct horse battery",)"
      R"("client":{"deviceId":" tv-1 ","name":"Living room","platform":"tvOS","model":" AppleTV14,1 "}})");
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_FALSE(s.headers.has("Set-Cookie"));
  json::value body = s.json();
  std::string token(body.at("token").as_string());
  EXPECT_EQ(token.size(), 64u);
  // UTC, whole seconds: the device lifetime from now.
  Time want = Time::from_unix(clock_.now().add(std::chrono::hours(8760)).unix());
  EXPECT_EQ(body.at("expiresAt"), json::value(format_rfc3339(want)));

  auto listed = q_->list_sessions(ctx_, db::format_time(clock_.now()));
  ASSERT_EQ(listed->size(), 1u);
  const auto& r = (*listed)[0];
  EXPECT_EQ(r.token_hash, crypto::sha256_hex(token));
  EXPECT_EQ(r.kind, "device");
  EXPECT_EQ(r.device_key, "tv-1");
  EXPECT_EQ(r.name, "Living room");
  EXPECT_EQ(r.product, "Firefox");  // not given: read from the User-Agent
  EXPECT_EQ(r.platform, "tvOS");
  EXPECT_EQ(r.model, "AppleTV14,1");
}

TEST_F(SetupRoute, OnlyFromATrustedNetwork) {
  struct Case {
    std::string name;
    TestRequest req;
  };
  // The first case has an outside address. The second comes from this machine, which would do on
  // its own, but its forwarded header makes the real client unknown.
  const Case cases[] = {
      {"internet", {.remote = "203.0.113.9"}},
      // A proxy on this machine that is not trusted: its client is unknown.
      {"untrusted local proxy", {.headers = {{"X-Forwarded-For", "192.168.1.5"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = post(kOwner, c.req);
    EXPECT_EQ(s.status, 403) << s.body;
    EXPECT_EQ(s.json().at("detail"), "finish setup from your home network or tailnet");
  }
  EXPECT_EQ(count("users"), 0);

  // Once an account exists, the answer is 409 from anywhere.
  ASSERT_EQ(post(kOwner).status, 201);
  EXPECT_EQ(post(kOwner, {.remote = "203.0.113.9"}).status, 409);
}

TEST_F(SetupRoute, HttpsThroughATrustedProxyMakesTheCookieSecure) {
  auto guard = netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                                    {*netguard::Prefix::parse("192.168.0.0/16")}, {});
  frame_ = New(deps(std::move(guard)));
  Sent s = post(kOwner,
                {.headers = {{"X-Forwarded-For", "192.168.1.7"}, {"X-Forwarded-Proto", "https"}}});
  ASSERT_EQ(s.status, 201) << s.body;
  std::string cookie(s.headers.get("Set-Cookie"));
  EXPECT_TRUE(cookie.ends_with("; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax")) << cookie;
  auto listed = q_->list_sessions(ctx_, db::format_time(clock_.now()));
  ASSERT_EQ(listed->size(), 1u);
  // The session records the client's address, not the proxy's.
  EXPECT_EQ((*listed)[0].last_ip, "192.168.1.7");
}

TEST_F(SetupRoute, RefusedInputStoresNothingAndNeverEchoesThePassword) {
  // One character more than the 256 that the account routes' password fields allow.
  const std::string long_pw(257, 'p');
  struct Case {
    std::string body;
    std::string password;  // must appear nowhere in the answer
    std::string detail;    // the sentence of the service, when it answered
  };
  // In order: JSON without its closing brace, a blank name, a password of 7 characters, one that
  // is too long, none at all, and a number in place of text. An empty detail means the sentence is
  // not checked.
  const Case cases[] = {
      {R"({"name":"owner","password":"hunter2-secret")", "hunter2-secret", ""},
      {R"({"name":"   ","password":"correct horse battery"})", "correct horse battery",
       "name must be 1-64 characters"},
      {R"({"name":"owner","password":"sesame7"})", "sesame7",
       "password must be at least 8 characters"},
      {R"({"name":"owner","password":")" + long_pw + R"("})", long_pw, ""},
      {R"({"name":"owner"})", "", ""},
      {R"({"name":"owner","password":12345678901})", "12345678901", ""},
  };
  for (const auto& c : cases) {
    // Cut short so the trace of the long password stays readable.
    SCOPED_TRACE(c.body.substr(0, 60));
    // Made anew for each case, so a line found belongs to that case.
    testing::LogCapture logs;
    Sent s = post(c.body);
    EXPECT_EQ(s.status, 422) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(s.json().at("detail"), json::value(c.detail)) << s.body;
    }
    if (!c.password.empty()) {
      EXPECT_EQ(s.body.find(c.password), std::string::npos) << s.body;
      for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(c.password), std::string::npos);
        // The password could also slip into a log line's attributes, so these are searched as well
        // as the message.
        for (const auto& [k, v] : line.attrs) EXPECT_EQ(v.find(c.password), std::string::npos);
      }
    }
  }
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("sessions"), 0);
  // Refused attempts must not use up the first-run setup.
  EXPECT_TRUE(setup_required());
}

TEST_F(SetupRoute, BusyPasswordChecksAnswer429WithRetryAfter) {
  // These two admissions take up the room for password checks and are held until the test ends, so
  // the setup below finds none. Letting either go before the post would let it through.
  auto a = service_->passwords().admit(ctx_, "");
  auto b = service_->passwords().admit(ctx_, "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  Sent s = post(kOwner);
  EXPECT_EQ(s.status, 429) << s.body;
  EXPECT_EQ(s.headers.get("Retry-After"), "1");
  json::value body = s.json();
  EXPECT_EQ(body.at("detail"), "too many concurrent password checks; try again in 1s");
  EXPECT_FALSE(body.as_object().contains("type"));
  EXPECT_EQ(count("users"), 0);
}

TEST_F(SetupRoute, TwoSetupsAtOnceGiveOne201AndOne409) {
  Sent results[2];
  {
    // Both threads are joined at the closing brace, so the results are read only after both
    // requests are done.
    std::jthread a([&] { results[0] = post(kOwner); });
    // The names differ, so the loser is refused because setup is done and not because of a name
    // clash.
    std::jthread b([&] { results[1] = post(R"({"name":"other","password":"correct horse"})"); });
  }
  // Either request may win; a multiset compares the two statuses without regard to order.
  std::multiset<int> statuses{results[0].status, results[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("sessions"), 1);
}

// Adds an existing admin, made directly through the service, so tests start past setup with no
// session stored.
class LoginRoute : public SetupRoute {
 protected:
  void SetUp() override {
    SetupRoute::SetUp();
    Deps d = deps(netguard::Guard::Default());
    d.bus = &bus_;
    // The new frame has to be in place before the extra route is added below, as a route added to
    // the old one would be lost.
    frame_ = New(std::move(d));
    ASSERT_TRUE(service_->create_user(ctx_, "owner", "correct horse battery", true).has_value());
    // Reports whom the sign-in check recognised. A request with a bad credential is answered 401
    // and does not get this far.
    frame_.router->handle("GET", "/api/who", {}, [](Request& req, ResponseWriter& w) {
      const auth::User* u = auth::user_from(req.context());
      (void)w.write(u ? u->name : "nobody");
    });
  }
  Sent login(std::string_view body, TestRequest r = {}) {
    r.method = "POST";
    r.target = "/api/auth/login";
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("User-Agent", std::string(kFirefox));
    r.body = std::string(body);
    return run(frame_.router->handler(), r);
  }
  Sent who(std::pair<std::string, std::string> credential) {
    return run(frame_.router->handler(), {.target = "/api/who", .headers = {credential}});
  }
  Sent logout(std::vector<std::pair<std::string, std::string>> headers) {
    return run(frame_.router->handler(),
               {.method = "POST", .target = "/api/auth/logout", .headers = std::move(headers)});
  }

  events::Bus bus_;
};

TEST_F(LoginRoute, ABrowserGetsACookieAndAnAppABearerToken) {
  Sent browser = login(kOwner);
  ASSERT_EQ(browser.status, 200) << browser.body;
  std::string cookie(browser.headers.get("Set-Cookie"));
  ASSERT_TRUE(cookie.starts_with("vellumcast_session=")) << cookie;
  EXPECT_FALSE(browser.json().as_object().contains("token"));
  EXPECT_EQ(browser.json().at("isAdmin"), true);
  // Sends back only the name=value part, as a browser does; the attributes start at the first
  // semicolon.
  Sent by_cookie = who({"Cookie", cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(by_cookie.status, 200);
  EXPECT_EQ(by_cookie.body, "owner");

  // The account is "owner": names are matched without regard to case.
  Sent app = login(R"({"name":"OWNER","password":"correct horse battery",)"
                   R"("client":{"deviceId":"tv1"}})");
  ASSERT_EQ(app.status, 200) << app.body;
  EXPECT_FALSE(app.headers.has("Set-Cookie"));
  std::string token(app.json().at("token").as_string());
  EXPECT_TRUE(app.json().as_object().contains("expiresAt"));
  EXPECT_EQ(who({"Authorization", "Bearer " + token}).body, "owner");
  // A changed token is refused outright, not treated as a visitor without sign-in.
  EXPECT_EQ(who({"Authorization", "Bearer x" + token}).status, 401);
  EXPECT_EQ(count("sessions"), 2);
}

TEST_F(LoginRoute, WrongPasswordsAnswer401ThenThrottle) {
  struct Case {
    std::string body;
  };
  // The first has a wrong password, the second an unknown name; the answers must be the same so
  // they do not tell which names exist.
  const Case wrong[] = {
      {R"({"name":"owner","password":"wrong password"})"},
      {R"({"name":"nobody","password":"correct horse battery"})"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.body);
    Sent s = login(c.body);
    EXPECT_EQ(s.status, 401) << s.body;
    EXPECT_EQ(s.json().at("detail"), "invalid name or password");
    EXPECT_FALSE(s.json().as_object().contains("type"));
  }
  // The loop above already failed once for owner, so five more make six. The attempt for "nobody"
  // was under another name.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(login(R"({"name":"owner","password":"wrong password"})").status, 401);
  // Six failures of one name from one client: the next waits, right or not.
  Sent s = login(kOwner);
  EXPECT_EQ(s.status, 429) << s.body;
  EXPECT_EQ(s.headers.get("Retry-After"), "30");
  EXPECT_EQ(s.json().at("detail"), "too many failed sign-ins; try again in 30s");
  EXPECT_EQ(s.body.find("correct horse"), std::string::npos);
  EXPECT_EQ(count("sessions"), 0);
  // Exactly the time Retry-After gave is enough; the right password then works again.
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(login(kOwner).status, 200);
}

TEST_F(LoginRoute, ADatabaseFailureIsNoWrongPassword) {
  // Renaming the table makes the service's queries on it fail. That must read as a server error,
  // since a 401 would tell people their password is wrong.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users RENAME TO users_away").has_value());
  Sent s = login(kOwner);
  EXPECT_EQ(s.status, 500) << s.body;
  EXPECT_EQ(s.body.find("invalid name or password"), std::string::npos);
}

TEST_F(LoginRoute, SignOutEndsOnlyTheSessionItCameWith) {
  Sent browser = login(kOwner);
  std::string cookie(browser.headers.get("Set-Cookie"));
  const std::pair<std::string, std::string> by_cookie{"Cookie", cookie.substr(0, cookie.find(';'))};
  Sent app = login(R"({"name":"owner","password":"correct horse battery",)"
                   R"("client":{"deviceId":"tv1"}})");
  const std::pair<std::string, std::string> by_bearer{
      "Authorization", "Bearer " + std::string(app.json().at("token").as_string())};
  ASSERT_EQ(who(by_cookie).status, 200);
  ASSERT_EQ(who(by_bearer).status, 200);

  // Subscribed after both sign-ins and before the sign-out, so the first event read is the one the
  // sign-out caused.
  events::Subscription sub = bus_.subscribe();
  Sent out = logout({by_cookie});
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(out.headers.get("Set-Cookie"),
            "vellumcast_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Does not wait: the route publishes before it answers, so the event is already there.
  auto ev = sub.try_next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "auth.sessions");
  EXPECT_EQ(ev->payload(), json::object());
  ASSERT_TRUE(ev->to.has_value());
  // The owner is the only account, so its id is 1, and the event must be addressed to that person
  // alone.
  EXPECT_EQ(*ev->to, (events::Audience{.user_id = 1, .private_ = true}));

  // The very next request with that cookie is refused; the app stays in.
  EXPECT_EQ(who(by_cookie).status, 401);
  EXPECT_EQ(who(by_bearer).status, 200);
  EXPECT_EQ(count("sessions"), 1);
  // The same route ends a bearer session, and no row is left after it.
  EXPECT_EQ(logout({by_bearer}).status, 204);
  EXPECT_EQ(who(by_bearer).status, 401);
  EXPECT_EQ(count("sessions"), 0);

  // Without a sign-in the chain answers before the route.
  Sent anonymous = logout({by_cookie});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json().at("detail"), "sign in required");
  EXPECT_FALSE(anonymous.headers.has("Set-Cookie"));
}

// Tests the service directly, because the route ignores this result. The first logout ends the
// session, and the second finds none and says so.
TEST_F(LoginRoute, LogoutOfAnEndedSessionIsRefused) {
  auto grant = service_->create_session(ctx_, 1, {});
  ASSERT_TRUE(grant.has_value());
  ASSERT_TRUE(service_->logout(ctx_, grant->token).has_value());
  auto again = service_->logout(ctx_, grant->token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(auth::kNotSignedIn));
}

TEST(SetupRouteWithoutService, AnswersAuthNotConfigured) {
  // A frame built without an auth service still has the setup route, and it answers 503 rather
  // than 404.
  Frame f = New(version_only("2.0.0"));
  Sent s = run(f.router->handler(), {.method = "POST",
                                     .target = "/api/setup",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = std::string(kOwner)});
  EXPECT_EQ(s.status, 503) << s.body;
  EXPECT_EQ(s.json().at("detail"), "auth not configured");
}

}  // namespace
}  // namespace vc::api
