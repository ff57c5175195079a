/*
 * Sends requests to the account routes as different people and checks the replies along with their
 * side effects: sessions ended, events published, viewers and AI keys forgotten, log lines
 * written. The fixture's call takes the id of the account whose session sends the request. Fakes
 * such as plays_ and ai_keys_ record what the handlers told them, and the tests read those records
 * afterwards. One test swaps frame_ for a server without integrations halfway through, so its
 * later requests meet different parts over the same accounts.
 */
#include <gtest/gtest.h>

#include "api/people_fixture.h"

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::PeopleRoutes;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Headers that make a request look as if it came over HTTPS from outside the home network. With
// them, admin work that passes at home is refused until the password has been confirmed.
const std::vector<std::pair<std::string, std::string>> kAwayOverHttps = {
    {"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "https"}};

class UserRoutes : public PeopleRoutes {
 protected:
  // Empties the subscription and counts the private session events addressed to this person. Other
  // events are thrown away, so a second call counts only what arrived since the first.
  int auth_events(events::Subscription& sub, int64_t person) {
    int n = 0;
    while (auto ev = sub.try_next())
      if (ev->type == events::kAuthSessions && ev->to && ev->to->user_id == person &&
          ev->to->private_)
        ++n;
    return n;
  }
  // Asks the database and not the API, so a test can tell whether a refused request left an
  // account behind.
  bool exists(std::string_view name) { return q_->get_user_by_name(ctx_, name).has_value(); }
};

TEST_F(UserRoutes, ALimitedAccountFromCreationToDeletion) {
  Sent made = call(owner_, "POST", "/api/users",
                   R"({"name":"little","password":"a long enough password","limits":)"
                   R"({"allFolders":true,"ratingBand":"littleKids","titles":[]}})");
  // An ASSERT, because every later step needs the id from this reply.
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = made.json().at("id").to_number<int64_t>();
  EXPECT_EQ(made.json(),
            json::value(json::object{{"id", id}, {"name", "little"}, {"isAdmin", false}}));
  // Gives the new account a session under its id, so that call(id, ...) can send requests as that
  // person.
  tokens_[id] = session_for(id);

  // Says how the owner sees the new account's access to the film rough_, as canWatch and reason in
  // one string such as "false rating", or "absent" when the account is not in the list.
  auto reason = [&] {
    Sent v = call(owner_, "GET", fmt::format("/api/movies/{}/viewers", rough_));
    const json::value doc = v.json();
    for (const auto& i : doc.at("items").as_array())
      if (i.at("userId").to_number<int64_t>() == id)
        return fmt::format("{} {}", i.at("canWatch").as_bool(), i.at("reason").as_string());
    return std::string("absent");
  };
  EXPECT_EQ(reason(), "false rating");
  // The allow rule for this one title outweighs the rating band: the answer for the same film goes
  // from "false rating" to "true allowedByName".
  ASSERT_EQ(call(owner_, "PUT", fmt::format("/api/users/{}/limits/titles", id),
                 R"({"type":"movie","tmdbId":110,"rule":"allow"})")
                .status,
            200);
  EXPECT_EQ(reason(), "true allowedByName");
  // The person's own next request sees through the new viewer at once.
  EXPECT_TRUE(limits_->viewer_for(ctx_, id, false)->movie(rough_));

  // Subscribed only now, so events from the creation and the limit change cannot be counted as the
  // deletion's.
  events::Subscription sub = bus_.subscribe();
  Sent gone = call(owner_, "DELETE", fmt::format("/api/users/{}", id));
  EXPECT_EQ(gone.status, 204) << gone.body;
  // The test still holds the session made above, but it ended with the account.
  EXPECT_EQ(call(id, "GET", "/api/auth/sessions").status, 401);
  EXPECT_EQ(auth_events(sub, id), 1);
  EXPECT_EQ(plays_->forgotten, std::vector<int64_t>{id});
  // The AI key went only once the account row was gone.
  EXPECT_EQ(ai_keys_->forgotten, (std::vector<std::pair<int64_t, bool>>{{id, false}}));
  // The account had limits, so a viewer that is now unlimited shows the cached one was dropped and
  // built anew for an id with no limits stored.
  auto after = limits_->viewer_for(ctx_, id, false);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->limited());
}

TEST_F(UserRoutes, AnAccountWhoseLimitsFailToSaveIsRemovedAgain) {
  // Stays on for both requests, so the second one also shows that creating an account without
  // limits does not depend on what this breaks.
  fail_library_ = true;
  Sent made = call(owner_, "POST", "/api/users",
                   R"({"name":"little","password":"a long enough password","limits":)"
                   R"({"allFolders":true,"ratingBand":"littleKids","titles":[]}})");
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_FALSE(exists("little"));
  // Without limits nothing can fail after the account is made.
  Sent plain = call(owner_, "POST", "/api/users",
                    R"({"name":"little","password":"a long enough password"})");
  // The same name is accepted again, which a leftover account would prevent, since a taken name
  // answers 422.
  EXPECT_EQ(plain.status, 201) << plain.body;
}

// Each row is one request that must be refused, and all rows run in order against the same server.
// The checks after the loop confirm that they left nothing behind. The taken name shows that names
// are compared without regard to case: "KID" clashes with the fixture's "kid".
TEST_F(UserRoutes, TheFailureTable) {
  // 257 characters, enough to break the upper length rule.
  const std::string long_password(257, 'p');
  const std::string limits = R"({"allFolders":true,"titles":[]})";
  struct Case {
    std::string name;
    int64_t who;
    std::string method;
    std::string path;
    std::string body;
    int status;
    // Left empty when only the status matters; the loop then skips the comparison of the text.
    std::string detail;
    // The default lets rows sent from home leave the headers out.
    std::vector<std::pair<std::string, std::string>> headers = {};
  } cases[] = {
      {"change nobody", owner_, "PATCH", "/api/users/9999", "{}", 404, "user not found"},
      {"reset nobody", owner_, "PUT", "/api/users/9999/password",
       R"({"password":"a long enough password"})", 404, "user not found"},
      {"delete nobody", owner_, "DELETE", "/api/users/9999", "", 404, "user not found"},
      {"reset your own", owner_, "PUT", fmt::format("/api/users/{}/password", owner_),
       R"({"password":"a long enough password"})", 409,
       "change your own password under Account & devices"},
      {"delete your own", owner_, "DELETE", fmt::format("/api/users/{}", owner_), "", 409,
       "you cannot delete your own account"},
      {"an admin with limits", owner_, "POST", "/api/users",
       R"({"name":"boss","password":"a long enough password","isAdmin":true,"limits":)" + limits +
           "}",
       422, "admins can't be limited: an admin manages everything"},
      {"a ticked folder that is gone", owner_, "POST", "/api/users",
       R"({"name":"new","password":"a long enough password","limits":)"
       R"({"allFolders":false,"folderIds":[999],"titles":[]}})",
       422, "a folder ticked here is no longer on the server: open the folders again"},
      {"a taken name", owner_, "POST", "/api/users",
       R"({"name":"KID","password":"a long enough password"})", 422,
       R"(a user named "KID" already exists)"},
      {"a short reset", owner_, "PUT", fmt::format("/api/users/{}/password", grown_up_),
       R"({"password":"short"})", 422, ""},
      {"Seerr is not there to link", owner_, "PATCH", fmt::format("/api/users/{}", grown_up_),
       R"({"seerrUserId":7})", 422, "Seerr has no user 7"},
      {"not an admin", kid_, "GET", "/api/users", "", 403, "admin only"},
      {"seeing as someone",
       owner_,
       "GET",
       "/api/users",
       "",
       403,
       "admin settings are off while seeing the server as someone else",
       {{"X-View-As", std::to_string(kid_)}}},
      {"an admin away without confirming", owner_, "POST", "/api/users",
       R"({"name":"boss","password":"a long enough password","isAdmin":true})", 403,
       "enter your password to continue", kAwayOverHttps},
      {"a reset away without confirming", owner_, "PUT",
       fmt::format("/api/users/{}/password", grown_up_), R"({"password":"a long enough password"})",
       403, "enter your password to continue", kAwayOverHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(c.who, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail) << s.body;
    }
  }
  // Covers the refused resets and deletions above: none of them may cost a person their AI key.
  EXPECT_TRUE(ai_keys_->forgotten.empty());
  EXPECT_FALSE(exists("boss"));
  EXPECT_FALSE(exists("new"));
  EXPECT_EQ(call(kid_, "GET", "/api/auth/sessions").status, 200);

  // A password that breaks the length rule is never echoed.
  const std::pair<std::string, std::string> too_long[] = {
      {"POST /api/users", fmt::format(R"({{"name":"long","password":"{}"}})", long_password)},
      {fmt::format("PUT /api/users/{}/password", grown_up_),
       fmt::format(R"({{"password":"{}"}})", long_password)},
  };
  for (const auto& [route, body] : too_long) {
    SCOPED_TRACE(route);
    const size_t space = route.find(' ');
    Sent s = call(owner_, route.substr(0, space), route.substr(space + 1), body);
    EXPECT_EQ(s.status, 422) << s.body;
    // Looks for the first 40 characters and not all 257, so an echo that was cut short is caught
    // too.
    EXPECT_EQ(s.body.find(long_password.substr(0, 40)), std::string::npos) << s.body;
  }
}

TEST_F(UserRoutes, ChangesAndTheList) {
  // The history switch is kept when the Seerr link fails after it.
  Sent s = call(owner_, "PATCH", fmt::format("/api/users/{}", grown_up_),
                R"({"recordHistory":false,"seerrUserId":7})");
  // Seerr knows no user 7, so the link fails after the history switch has been written.
  EXPECT_EQ(s.status, 422) << s.body;
  s = call(owner_, "PATCH", fmt::format("/api/users/{}", grown_up_), R"({"seerrUserId":42})");
  ASSERT_EQ(s.status, 200) << s.body;
  // recordHistory is false although this request did not send it: it was saved by the refused
  // request before. The exact comparison also shows that the reply of a change carries neither
  // limits nor passkeys.
  EXPECT_EQ(s.json(), json::value(json::object{{"id", grown_up_},
                                               {"name", "grown-up"},
                                               {"isAdmin", false},
                                               {"recordHistory", false},
                                               {"seerrUserId", 42}}));

  s = call(owner_, "GET", "/api/users");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value doc = s.json();
  std::vector<std::string> names;
  for (const auto& a : doc.at("items").as_array()) {
    names.emplace_back(a.at("name").as_string());
    // The kid is the one limited account here. For the others the key must be missing altogether,
    // not present with a null.
    const bool limited = a.at("id").to_number<int64_t>() == kid_;
    EXPECT_EQ(a.as_object().contains("limits"), limited) << a;
  }
  // The list comes in name order, and the index 2 used for the kid below relies on it.
  EXPECT_EQ(names, (std::vector<std::string>{"deputy", "grown-up", "kid", "owner"}));
  const json::value kid = doc.at("items").as_array()[2];
  EXPECT_EQ(kid.at("limits"), json::value(json::object{{"movies", 1},
                                                       {"shows", 1},
                                                       {"allFolders", true},
                                                       {"folders", 2},
                                                       {"ratingBand", "littleKids"},
                                                       {"liveTv", true}}));

  // Without Seerr the link cannot be made at all.
  Deps d = server_set();
  d.auth_service = auth_;
  d.auth = std::make_shared<ServiceSignIn>(auth_);
  d.clock = &clock_;
  d.seerr = version_only("2.0.0").seerr;  // the link of a server without integrations
  frame_ = New(std::move(d));
  // The same link to user 42 succeeded above, so the 503 can only come from the absent
  // integration, not from the input.
  s = call(owner_, "PATCH", fmt::format("/api/users/{}", grown_up_), R"({"seerrUserId":42})");
  EXPECT_EQ(s.status, 503) << s.body;
  EXPECT_EQ(detail(s), "integrations are off");
}

TEST_F(UserRoutes, AResetSignsTheAccountOutAndForgetsItsKeyOnlyWhenItSucceeds) {
  events::Subscription sub = bus_.subscribe();
  LogCapture logs;
  build_frame();
  Sent s = call(owner_, "PUT", fmt::format("/api/users/{}/password", grown_up_),
                R"({"password":"a brand new password","removePasskeys":true})");
  ASSERT_EQ(s.status, 204) << s.body;
  // The old session of the account is refused: a reset by an admin signs the person out.
  EXPECT_EQ(call(grown_up_, "GET", "/api/auth/sessions").status, 401);
  EXPECT_EQ(auth_events(sub, grown_up_), 1);
  // The flag is true here and false after a deletion, because a reset drops the key while the
  // account still exists.
  EXPECT_EQ(ai_keys_->forgotten, (std::vector<std::pair<int64_t, bool>>{{grown_up_, true}}));
  auto lines = logs.with_message("passkeys removed by an admin's password reset");
  ASSERT_EQ(lines.size(), 1u);
  // The account had no passkeys. The line is written all the same, because it depends on the
  // admin's request and not on how many were removed.
  EXPECT_EQ(lines[0].attr("removed"), "0");
  EXPECT_EQ(lines[0].attr("target"), "grown-up");
  // The user of the line is the admin who acted; the account whose password changed is its target.
  EXPECT_EQ(lines[0].attr("user"), "owner");
  EXPECT_TRUE(auth_->check_password(ctx_, "grown-up", "a brand new password").has_value());
}

TEST_F(UserRoutes, ConfirmingAwayFromHomeIsAuditedAndOpensAdminWork) {
  // Keeps only the lines that name an operation and writes each as operation, message, target in
  // brackets, status. A line without a target shows empty brackets.
  auto audit = [](const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.attr("operation") != "")
        out.push_back(fmt::format("{} {} [{}] {}", l.attr("operation"), l.message, l.attr("target"),
                                  l.attr("status")));
    return out;
  };
  {
    // This capture lives in its own block, so the one below starts empty and holds only what
    // creating the admin logs.
    LogCapture logs;
    EXPECT_EQ(
        call(owner_, "POST", "/api/auth/confirm", R"({"password":"wrong one"})", kAwayOverHttps)
            .status,
        401);
    EXPECT_EQ(call(owner_, "POST", "/api/auth/confirm",
                   fmt::format(R"({{"password":"{}"}})", kPassword), kAwayOverHttps)
                  .status,
              204);
    // At home a confirmation is nobody's business.
    EXPECT_EQ(
        call(owner_, "POST", "/api/auth/confirm", fmt::format(R"({{"password":"{}"}})", kPassword))
            .status,
        204);
    // Three confirmations were sent but two lines are expected: the failed one counts as much as
    // the successful one, and the one from home leaves none.
    EXPECT_EQ(audit(logs), (std::vector<std::string>{
                               "confirmPassword password confirmation failed away from home [] 401",
                               "confirmPassword password confirmed away from home [] 204"}));
  }
  LogCapture logs;
  // TheFailureTable sends this same request without confirming and gets 403. Here the confirmation
  // made earlier from away lets it through, so it holds for later requests of that session.
  Sent made =
      call(owner_, "POST", "/api/users",
           R"({"name":"boss","password":"a long enough password","isAdmin":true})", kAwayOverHttps);
  ASSERT_EQ(made.status, 201) << made.body;
  // The target is the id of the new account, which the handler can set only after the account has
  // been made.
  EXPECT_EQ(audit(logs),
            std::vector<std::string>{fmt::format("createUser admin action away from home [{}] 201",
                                                 made.json().at("id").to_number<int64_t>())});
}

TEST_F(UserRoutes, AMediaTokenComesOnlyFromASession) {
  Sent s = call(kid_, "POST", "/api/auth/media-token");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value doc = s.json();
  EXPECT_TRUE(std::string(doc.at("token").as_string()).starts_with("m1.")) << s.body;
  // Names the query parameter that carries the token, the one used in the request below.
  EXPECT_EQ(doc.at("param"), json::value("access_token"));
  EXPECT_TRUE(doc.as_object().contains("expiresAt"));
  // The token itself opens media routes only, so it cannot mint another.
  TestRequest r{
      .method = "POST",
      .target = "/api/auth/media-token?access_token=" + std::string(doc.at("token").as_string())};
  // Sent straight to the router and not through call, so no session goes with it and the media
  // token is the only credential.
  EXPECT_EQ(run(frame_.router->handler(), r).status, 401);
}

}  // namespace
}  // namespace vc::api
