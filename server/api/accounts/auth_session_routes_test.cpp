// The session routes over the whole chain: the signed-in devices list,
// ending a session, the own password change, password confirmation, and
// the answers to the bot check's refusals.
#include <gtest/gtest.h>

#include "access/service.h"
#include "api/accounts/auth_routes.h"
#include "api/frame.h"
#include "api/frame/sign_in_answers.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/challenge.h"
#include "auth/service.h"
#include "challenge/challenge.h"
#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;
using Header = std::pair<std::string, std::string>;

// The helper below sends this User-Agent with every request, so a browser sign-in and a device
// sign-in differ only in their JSON body and in the credential they get back.
constexpr std::string_view kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

// Each test drives real routes and a real auth service over the test database, with requests going
// in at the router's handler. A test gets a Cookie or Authorization header from one of the sign-in
// helpers and passes it to later calls, so one person can hold several sessions side by side.
class SessionRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    // The service and the routes are given the same fake clock, so one advance() moves activity
    // times, confirmations and lockouts together.
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    Deps d = server_set();
    d.net = std::shared_ptr<netguard::Guard>(netguard::Guard::Default());
    d.auth_service = service_;
    // The fixture keeps its own pointer to the link that the frame uses, because the probe route
    // below has to ask that same link whether a request is confirmed.
    link_ = std::make_shared<ServiceSignIn>(service_);
    d.auth = link_;
    // The clock, the bus and the limits go in as raw pointers to fixture members, so they must
    // stay alive for as long as the frame does.
    d.clock = &clock_;
    d.bus = &bus_;
    d.access = limits_.get();
    frame_ = New(std::move(d));
    // The order matters: the event checks expect the owner to be user 1 and the kid to be user 2.
    // The last argument makes the owner an admin and the kid an ordinary user.
    ASSERT_TRUE(service_->create_user(ctx_, "owner", "owner password", true).has_value());
    ASSERT_TRUE(service_->create_user(ctx_, "kid", "kid password", false).has_value());
    // A route that exists only for the tests. It turns the link's answer for the request's context
    // into "yes" or "no", since confirmation is otherwise seen only through its effects. It
    // captures the fixture and reads link_ when a request comes in.
    frame_.router->handle("GET", "/api/confirmed", {}, [this](Request& req, ResponseWriter& w) {
      (void)w.write(link_->confirmed(req.context()) ? "yes" : "no");
    });
  }
  Sent call(std::string method, std::string target, std::vector<Header> headers,
            std::string body = "") {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = std::move(headers);
    r.headers.emplace_back("User-Agent", std::string(kFirefox));
    // Requests without a body carry no Content-Type, as with the GET and DELETE calls here.
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return run(frame_.router->handler(), r);
  }
  // A browser sign-in's cookie header.
  Header browser(std::string_view name, std::string_view password) {
    // With no client object in the body the sign-in answers with a cookie. Name and password are
    // pasted into the JSON unescaped, so they must not contain quotes or backslashes.
    Sent s = call("POST", "/api/auth/login", {},
                  fmt::format(R"({{"name":"{}","password":"{}"}})", name, password));
    EXPECT_EQ(s.status, 200) << s.body;
    std::string cookie(s.headers.get("Set-Cookie"));
    // Only the pair before the first semicolon goes back to the server: "a=b; Path=/" becomes
    // "a=b". Without a semicolon, find gives npos and the whole text is kept.
    return {"Cookie", cookie.substr(0, cookie.find(';'))};
  }
  // A device sign-in's bearer header.
  Header device(std::string_view name, std::string_view password) {
    // The client object makes this a device sign-in: the token comes in the JSON body and no
    // cookie may be set. The device id is the same for whoever signs in, and the list test looks
    // for it.
    Sent s = call("POST", "/api/auth/login", {},
                  fmt::format(R"({{"name":"{}","password":"{}","client":{{"deviceId":"tv1"}}}})",
                              name, password));
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_FALSE(s.headers.has("Set-Cookie"));
    return {"Authorization", "Bearer " + std::string(s.json().at("token").as_string())};
  }
  // The public ids of the sessions a request lists, and which is current.
  std::vector<std::string> listed(const Header& who, std::string_view query = "",
                                  std::string* current = nullptr) {
    // The query is appended as it stands, so it must bring its own question mark. If no item is
    // marked current, *current keeps the value it had before the call.
    Sent s = call("GET", fmt::format("/api/auth/sessions{}", query), {who});
    EXPECT_EQ(s.status, 200) << s.body;
    std::vector<std::string> ids;
    // EXPECT_EQ does not stop the helper, and a refusal has no items to read, so it returns an
    // empty list here.
    if (s.status != 200) return ids;
    json::value body = s.json();
    for (const auto& item : body.at("items").as_array()) {
      ids.emplace_back(item.at("id").as_string());
      if (current && item.at("current").as_bool()) *current = ids.back();
    }
    return ids;
  }
  // The list doubles as a probe of whether a sign-in still works: 200 while its session lives, 401
  // once it has ended.
  int status_of(const Header& who) { return call("GET", "/api/auth/sessions", {who}).status; }
  // The people auth.sessions went to since sub was made.
  std::vector<int64_t> announced(events::Subscription& sub) {
    // try_next empties what is queued and then stops, so a second call returns only events
    // published after the first. An empty result means that nobody was told anything.
    std::vector<int64_t> to;
    while (auto ev = sub.try_next()) {
      EXPECT_EQ(ev->type, "auth.sessions");
      EXPECT_EQ(ev->payload(), json::object());
      EXPECT_TRUE(ev->to && ev->to->private_);
      // The check above records a missing recipient but goes on, so the pointer is tested again
      // before it is read.
      if (ev->to) to.push_back(ev->to->user_id);
    }
    return to;
  }

  vc::testing::FakeClock clock_;
  std::unique_ptr<access::Service> limits_;  // the viewer link reads the signed-in's limits
  std::shared_ptr<auth::Service> service_;
  std::shared_ptr<ServiceSignIn> link_;
  events::Bus bus_;
  // Declared last and so destroyed first, while the clock, bus and limits that the frame points to
  // still exist.
  Frame frame_;
};

TEST_F(SessionRoutes, TheListShowsOnesOwnSessionsAndMarksTheCurrentOne) {
  Header cookie = browser("owner", "owner password");
  std::string current;
  std::vector<std::string> one = listed(cookie, "", &current);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(current, one[0]);

  // The gap gives the two owner sessions different activity times, which makes the order checked
  // below certain.
  clock_.advance(std::chrono::minutes(5));
  Header bearer = device("owner", "owner password");
  Header kid = browser("kid", "kid password");
  std::vector<std::string> two = listed(bearer, "", &current);
  // The kid is signed in by now too, so two rather than three shows that the list is limited to
  // the caller.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], one[0]);  // newest activity first
  // The variable still held the cookie session's id, which is now two[1], so this passes only if
  // the mark moved to the device session.
  EXPECT_EQ(current, two[0]);

  Sent s = call("GET", "/api/auth/sessions", {bearer});
  json::value body = s.json();
  const json::value& tv = body.at("items").at(0);
  EXPECT_EQ(tv.at("kind"), "device");
  EXPECT_EQ(tv.at("deviceId"), "tv1");
  EXPECT_EQ(tv.at("userName"), "owner");
  EXPECT_EQ(tv.at("lastIp"), "127.0.0.1");
  EXPECT_FALSE(tv.as_object().contains("restoreKey"));
  EXPECT_FALSE(tv.as_object().contains("token"));
  // substr(7) drops "Bearer " and leaves the bare token, which must not turn up anywhere in the
  // answer, under whatever field name.
  EXPECT_EQ(s.body.find(bearer.second.substr(7)), std::string::npos);

  // Everyone's: for admins only.
  EXPECT_EQ(listed(cookie, "?all=true").size(), 3u);
  // The value of the parameter decides, not its presence: all=false from someone who is no admin
  // gives their own list, while all=true is refused.
  EXPECT_EQ(listed(kid, "?all=false").size(), 1u);
  Sent refused = call("GET", "/api/auth/sessions?all=true", {kid});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json().at("detail"), "admin only");
  Sent anonymous = call("GET", "/api/auth/sessions", {});
  EXPECT_EQ(anonymous.status, 401);
  // Compared as raw text, so the order of the keys and the closing newline are fixed as well.
  EXPECT_EQ(anonymous.body, R"({"detail":"sign in required","status":401,"title":"Unauthorized"})"
                            "\n");
}

TEST_F(SessionRoutes, RevocationEndsASessionOnTheNextRequest) {
  Header owner = browser("owner", "owner password");
  Header owner_tv = device("owner", "owner password");
  Header kid = browser("kid", "kid password");
  Header kid_tv = device("kid", "kid password");
  std::string kid_tv_id;
  // Each device session lists itself to learn its own public id, which is what the DELETE path
  // takes.
  listed(kid_tv, "", &kid_tv_id);
  std::string owner_tv_id;
  listed(owner_tv, "", &owner_tv_id);
  // Subscribed after the four sign-ins, so the queue holds only what the revocations below
  // publish.
  events::Subscription sub = bus_.subscribe();

  struct Case {
    std::string name;
    Header who;
    std::string id;
    int status;
  };
  const Case refused[] = {
      // Another person's session reads exactly like one that does not exist.
      {"another's session", kid, owner_tv_id, 404},
      {"an unknown id", kid, "0123456789abcdef", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Sent s = call("DELETE", "/api/auth/sessions/" + c.id, {c.who});
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.json().at("detail"), "session not found");
  }
  // The kid's attempt must have had no effect: the owner's device is still signed in and no event
  // went out.
  EXPECT_EQ(status_of(owner_tv), 200);
  EXPECT_TRUE(announced(sub).empty());

  // An admin may end anyone's; the owner of the session hears of it.
  EXPECT_EQ(call("DELETE", "/api/auth/sessions/" + kid_tv_id, {owner}).status, 204);
  EXPECT_EQ(status_of(kid_tv), 401);
  // Ending the device session leaves the same person's browser session alone.
  EXPECT_EQ(status_of(kid), 200);
  // The event goes to user 2, whose session ended, and not to user 1, the admin who ended it.
  EXPECT_EQ(announced(sub), std::vector<int64_t>{2});

  // One's own current session: signed out at once.
  EXPECT_EQ(call("DELETE", "/api/auth/sessions/" + owner_tv_id, {owner_tv}).status, 204);
  EXPECT_EQ(status_of(owner_tv), 401);
  EXPECT_EQ(status_of(owner), 200);
  EXPECT_EQ(announced(sub), std::vector<int64_t>{1});
}

TEST_F(SessionRoutes, APasswordChangeKeepsOnlyTheCallersSession) {
  Header laptop = browser("kid", "kid password");
  Header tv = device("kid", "kid password");
  Header owner = browser("owner", "owner password");
  events::Subscription sub = bus_.subscribe();
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The first two cases fail on the proof of identity. The third gives the right current password
  // and fails on the new one, as "short" has 5 characters and 8 are needed.
  const Case refused[] = {
      {R"({"current":"wrong password","new":"a new password"})", 401, "current password is wrong"},
      // No current password and no passkey confirmation.
      {R"({"new":"a new password"})", 401, "current password is wrong"},
      {R"({"current":"kid password","new":"short"})", 422,
       "password must be at least 8 characters"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Sent s = call("PUT", "/api/auth/password", {laptop}, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.json().at("detail"), json::value(c.detail));
    // Neither password may be echoed in a refusal, not even in a validation message.
    EXPECT_EQ(s.body.find("kid password"), std::string::npos);
    EXPECT_EQ(s.body.find("a new password"), std::string::npos);
  }
  // Refused changes must not sign out the other sessions or announce anything.
  EXPECT_EQ(status_of(tv), 200);
  EXPECT_TRUE(announced(sub).empty());

  Sent s = call("PUT", "/api/auth/password", {laptop},
                R"({"current":"kid password","new":"a new password"})");
  EXPECT_EQ(s.status, 204) << s.body;
  // The caller stays signed in with the same cookie, the kid's device session ends, and the
  // owner's session is untouched.
  EXPECT_EQ(status_of(laptop), 200);
  EXPECT_EQ(status_of(tv), 401);
  EXPECT_EQ(status_of(owner), 200);
  // Exactly one event, addressed to the person whose password changed.
  EXPECT_EQ(announced(sub), std::vector<int64_t>{2});
  EXPECT_EQ(listed(laptop).size(), 1u);
  Sent old_pw = call("POST", "/api/auth/login", {}, R"({"name":"kid","password":"kid password"})");
  EXPECT_EQ(old_pw.status, 401);
  // The helper itself expects a 200, so this line is the check that the new password works.
  browser("kid", "a new password");
}

TEST_F(SessionRoutes, ConfirmationHoldsForThatSignInAndCountsLikeASignIn) {
  Header laptop = browser("owner", "owner password");
  Header tv = device("owner", "owner password");
  // Having just signed in with the password does not count as a confirmation.
  EXPECT_EQ(call("GET", "/api/confirmed", {laptop}).body, "no");
  Sent wrong = call("POST", "/api/auth/confirm", {laptop}, R"({"password":"wrong password"})");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(wrong.json().at("detail"), "password is wrong");
  Sent right = call("POST", "/api/auth/confirm", {laptop}, R"({"password":"owner password"})");
  EXPECT_EQ(right.status, 204) << right.body;
  EXPECT_EQ(call("GET", "/api/confirmed", {laptop}).body, "yes");
  // The confirmation belongs to one session: the same person's device stays unconfirmed.
  EXPECT_EQ(call("GET", "/api/confirmed", {tv}).body, "no");
  clock_.advance(std::chrono::minutes(10));
  // Ten minutes after it was made, the confirmation no longer holds.
  EXPECT_EQ(call("GET", "/api/confirmed", {laptop}).body, "no");

  // Wrong confirmations lock out like wrong sign-ins: the right one made
  // above forgot the first, so six more lock.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(call("POST", "/api/auth/confirm", {tv}, R"({"password":"wrong password"})").status,
              401);
  // The six failures above were each still checked and answered 401. This seventh try is refused
  // although its password is right, so the lock comes before the password check.
  Sent locked = call("POST", "/api/auth/confirm", {tv}, R"({"password":"owner password"})");
  EXPECT_EQ(locked.status, 429) << locked.body;
  // The fake clock has not moved since the lock began, so the wait can be compared exactly.
  EXPECT_EQ(locked.headers.get("Retry-After"), "30");
  // Sign-in and confirmation share the count: failures made on one lock the other.
  EXPECT_EQ(
      call("POST", "/api/auth/login", {}, R"({"name":"owner","password":"owner password"})").status,
      429);
  // Without a session the answer is 401 even during the lock, so the sign-in is looked at first.
  EXPECT_EQ(call("POST", "/api/auth/confirm", {}, R"({"password":"owner password"})").status, 401);
}

// A bot check whose verdict is the token itself.
class TokenGate final : public auth::Challenge {
 public:
  bool required() const override { return true; }
  bool scarce() const override { return false; }
  // Tokens with a name here choose one outcome each. Any other, such as "nope" or an empty one,
  // falls through to the plain failed check.
  Status verify(const Context&, std::string_view token, std::string_view) override {
    if (token == "pass") return ok();
    if (token == "down") return fail(auth::kChallengeUnavailable);
    if (token == "cloudflare-down")
      return fail(challenge::failure(
          auth::kChallengeUnavailable,
          "could not reach Cloudflare to check that you are not a bot; try again in a minute",
          "connection refused"));
    if (token == "google-down")
      return fail(challenge::failure(
          auth::kChallengeUnavailable,
          "could not reach Google to check that you are not a bot; try again in a minute",
          "timed out"));
    // The message carries the provider's cause, so the test can show that it reaches the log while
    // the answer's detail keeps to its fixed sentence.
    if (token == "quota")
      return fail(Error(auth::kChallengeOverQuota)
                      .with_message("the free checks for this month are used up: billing "
                                    "account 12 is not linked"));
    return fail(auth::kChallengeFailed);
  }
};

TEST_F(SessionRoutes, BotCheckRefusalsAnswerTheirOwnProblemsAndLogTheirLines) {
  testing::LogCapture log;
  // The sign-in service with the bot check; the routes take the logger when
  // they are built.
  service_ = std::make_shared<auth::Service>(
      *q_, clock_,
      auth::ServiceOptions{.hash_params = {1024, 1, 1},
                           .challenge = std::make_shared<TokenGate>()});
  // The link from SetUp still holds the service without a bot check, so a new one is made around
  // the new service.
  link_ = std::make_shared<ServiceSignIn>(service_);
  Deps d = server_set();
  d.net = std::shared_ptr<netguard::Guard>(netguard::Guard::Default());
  d.auth_service = service_;
  d.auth = link_;
  d.clock = &clock_;
  // This replaces the frame from SetUp, and the probe route goes with it. The accounts stay, as
  // they live in the database.
  frame_ = New(std::move(d));
  struct Case {
    std::string token;
    int status;
    std::string type;  // "" for a plain problem
    std::string detail;
    std::string log;
  };
  // The quota row must stay at index 5, because a check after the loop reads cases[5].
  const Case cases[] = {
      {"pass", 200, "", "", ""},
      {"nope", 403, "sign-in-check-failed",
       "the check that you are not a bot did not pass; try it again", "sign-in check did not pass"},
      {"down", 503, "sign-in-check-unavailable",
       "could not check that you are not a bot; try again in a minute", "sign-in check failed"},
      // A provider that cannot be reached is named in its own sentence.
      {"cloudflare-down", 503, "sign-in-check-unavailable",
       "could not reach Cloudflare to check that you are not a bot; try again in a minute",
       "sign-in check failed"},
      {"google-down", 503, "sign-in-check-unavailable",
       "could not reach Google to check that you are not a bot; try again in a minute",
       "sign-in check failed"},
      // The provider's cause goes to the log, never to the person.
      {"quota", 503, "sign-in-check-over-quota", "the free checks for this month are used up",
       "sign-in check over its free monthly limit: password sign-in is refused until a check "
       "passes; link billing with the provider, or switch the check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // challengeToken wins over turnstileToken.
    Sent s = call("POST", "/api/auth/login", {},
                  fmt::format(R"({{"name":"owner","password":"owner password",)"
                              R"("challengeToken":"{}","turnstileToken":"pass"}})",
                              c.token));
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status == 200) continue;
    EXPECT_EQ(s.json().at("type"), json::value(problem_type(c.type)));
    EXPECT_EQ(s.json().at("detail"), json::value(c.detail));
    // Three rows log the same message, so the last match is the one that belongs to this request.
    auto lines = log.with_message(c.log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().attr("err"), "");
  }
  auto refused = log.with_message("sign-in check did not pass");
  // Only the "nope" row logs this message; an unavailable or exhausted check must not be recorded
  // as a failed one.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].attr("ip"), "127.0.0.1");
  EXPECT_EQ(refused[0].attr("network"), "local");
  EXPECT_NE(log.with_message(cases[5].log)[0].attr("err").find("billing account 12"),
            std::string::npos);
  // turnstileToken stands in when challengeToken is empty.
  Sent s = call("POST", "/api/auth/login", {},
                R"({"name":"owner","password":"owner password","turnstileToken":"pass"})");
  EXPECT_EQ(s.status, 200) << s.body;
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

TEST_F(SessionRoutes, AFailingAccountReadIs500LoggedOnceAndCountsNothing) {
  testing::LogCapture log;
  // Five is one short of the six failures that lock, so a single extra count would show in the
  // last sign-in.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(
        call("POST", "/api/auth/login", {}, R"({"name":"kid","password":"wrong password"})").status,
        401);
  // With the table gone under its name, the account read fails with a real database error instead
  // of finding no such user.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users RENAME TO users_away").has_value());
  Sent s = call("POST", "/api/auth/login", {}, R"({"name":"kid","password":"wrong password"})");
  EXPECT_EQ(s.status, 500) << s.body;
  // A database failure must not be passed off as a wrong password.
  EXPECT_EQ(s.body.find("invalid name or password"), std::string::npos);
  size_t failures = 0;
  // This runs over every captured line, so the five wrong passwords must also have logged below
  // Warn for the total to be one.
  for (const auto& line : log.lines())
    if (line.level >= static_cast<int>(log::Level::Warn)) ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(log.with_message("request failed").size(), 1u);
  // The table has to be back before the final sign-in, which reads the account again.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users_away RENAME TO users").has_value());
  // Had the failed read counted, this would be the seventh failure and be
  // refused before its check; as the sixth it is checked and signs in.
  Sent right = call("POST", "/api/auth/login", {}, R"({"name":"kid","password":"kid password"})");
  EXPECT_EQ(right.status, 200) << right.body;
}

}  // namespace
}  // namespace vc::api
