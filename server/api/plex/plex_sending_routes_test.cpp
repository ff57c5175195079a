// Sending watched marks to Plex over HTTP against the fake Plex: an admin
// turns a person on, the person's mark made through the watch routes
// reaches their own server, and both status routes tell what came of it.
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "plex/fake_plex.h"
#include "plexsync/service.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;

// Fixture that joins three parts: a watch service, a Plex sync service and the fake Plex server.
// Both services work on the same queries and the same clock_, so a mark made through the watch
// routes is there for plex_ to send, and advancing clock_ moves both. The tests call the routes
// through a Frame, and go straight to plex_ or q_ for steps that need no route.
class PlexSendingRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    // One admin and one plain person, each with a token filled in by account(). The refusal that
    // posts the literal userId 1 expects user_not_linked, so Ada, whom connect() links, must not
    // get id 1.
    admin_id_ = account("root", true, admin_);
    ada_id_ = account("ada", false, ada_);
    // Has to exist before plex_ is created, which is handed the raw pointer from watch_.get().
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
    // Clients, account and sign-in addresses all lead to the fake.
    auto s = plexsync::Service::create({.queries = *q_,
                                        .watch = watch_.get(),
                                        .credentials_dir = dir_.path() + "/plex-credentials",
                                        .clients_url = fake_.account_url(),
                                        .account_url = fake_.account_url(),
                                        .signin_url = fake_.account_url(),
                                        .log = log::Logger(nullptr),
                                        .clock = &clock_});
    ASSERT_TRUE(s) << s.error().message();
    plex_ = std::move(*s);
    films_ = library("movie", "/films");
    aliens_ = movie(films_, 679, "Aliens").id;
  }
  // GoogleTest runs this even when the assertion in SetUp stopped it early, and plex_ is still
  // null then, hence the check.
  void TearDown() override {
    if (plex_) plex_->close();
  }

  // The frame holds bare pointers to the fixture's services. With false, the service made in SetUp
  // still exists, but the routes are given plex_off() instead.
  Frame frame(bool with_plex) {
    Deps d = deps();
    d.watch = watch_.get();
    d.plex_sync = with_plex ? plex_.get() : &plex_off();
    return New(std::move(d));
  }
  // Sends the token and the JSON content type on every request, GET included. Tests pass a made-up
  // token to be refused with 401.
  Sent call(const Frame& f, std::string method, std::string target, const std::string& token,
            std::string body = "") {
    return run(f.router->handler(), {.method = std::move(method),
                                     .target = std::move(target),
                                     .headers = {{"Authorization", "Bearer " + token},
                                                 {"Content-Type", "application/json"}},
                                     .body = std::move(body)});
  }
  // Gives an empty string when the answer is not an object or has no detail, so a missing detail
  // shows up as an ordinary mismatch in the comparison.
  static std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object() || !j.as_object().contains("detail")) return "";
    return std::string(j.at("detail").as_string());
  }
  // Connects the fake's server and links its owner Ada to the local Ada.
  int64_t connect() {
    // The same requester is used from the start of the sign-in to the connection. A result of 0
    // means that starting or connecting failed, which the test checks before it builds any path
    // from the id.
    const plexsync::Requester who{admin_id_, std::string(64, 'a')};
    auto started = plex_->start_sign_in(ctx_, who);
    if (!started) return 0;
    // Cuts the code out of the sign-in address: in "?code=abcd&x=1" the search finds 1, adding 5
    // skips "code=", and the 4 characters up to the "&" are taken. Without a "&" the length
    // becomes huge and substr stops at the end of the string.
    const auto at = started->auth_url.find("code=") + 5;
    EXPECT_TRUE(fake_.approve(started->auth_url.substr(at, started->auth_url.find('&', at) - at)));
    EXPECT_TRUE(plex_->sign_in_status(ctx_, who, started->id));
    auto conn =
        plex_->connect(ctx_, who, started->id, fake_.machine_identifier(), fake_.server_url());
    if (!conn) return 0;
    // Account 1001 on the fake becomes the local Ada, and its library 1 becomes films_. The
    // scrobble checked later must carry that same 1001.
    auto saved =
        plex_->save_links(ctx_, conn->id, {conn->generation, {{1001, ada_id_}}, {{1, films_}}});
    EXPECT_TRUE(saved);
    return conn->id;
  }

  // Members are destroyed in reverse order, so plex_ goes before the watch_ it points to, and the
  // fake goes after both.
  plex::FakePlex fake_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<plexsync::Service> plex_;
  std::string admin_, ada_;
  int64_t admin_id_ = 0, ada_id_ = 0, films_ = 0, aliens_ = 0;
};

// A person can still read their own state when Plex sync is off: the answer is 200 with available
// false and every count at zero. Changing it gives 404, as do the admin routes for an admin.
TEST_F(PlexSendingRoutes, WithoutPlexSyncTheOwnRouteSaysNothingIsAvailable) {
  auto f = frame(false);
  Sent mine = call(f, "GET", "/api/me/plex-sending", ada_);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body,
            R"({"available":false,"on":true,"sending":false,"server":"","turnedOnBy":"",)"
            R"("status":"","waiting":0,"lastWeek":{"sent":0,"alreadyWatched":0,"notOnPlex":0,)"
            R"("needsCloserMatch":0,"noAccess":0,"couldntSend":0,"dropped":0},"recent":[]})");
  Sent change = call(f, "PUT", "/api/me/plex-sending", ada_, R"({"on":false})");
  EXPECT_EQ(change.status, 404);
  EXPECT_EQ(detail(change), "Plex connections are off");
  // An unknown token is still answered with 401, not with the message that Plex is off.
  EXPECT_EQ(call(f, "GET", "/api/me/plex-sending", "nobody").status, 401);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } admin_only[] = {
      {"GET", "/api/integrations/plex/connections/1/sending", ""},
      {"PUT", "/api/integrations/plex/connections/1/sending",
       R"({"generation":1,"people":[{"userId":2,"enabled":true}]})"},
      // Without Plex sync even a body it would refuse is answered as off.
      {"PUT", "/api/integrations/plex/connections/1/sending", R"({"generation":1,"people":[]})"},
      {"POST", "/api/integrations/plex/connections/1/sending/retry", R"({"userIds":[]})"},
      {"POST", "/api/integrations/plex/connections/1/send-checks", R"({"userIds":[]})"},
      {"GET", "/api/integrations/plex/connections/1/send-checks/abc", ""},
      {"POST", "/api/integrations/plex/connections/1/send-checks/abc/send", ""},
  };
  // Ada gets 403 where the admin gets 404, so the role is judged before Plex sync is found to be
  // off. Neither connection 1 nor check abc has to exist for these answers.
  for (const auto& c : admin_only) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(call(f, c.method, c.target, ada_, c.body).status, 403);
    Sent off = call(f, c.method, c.target, admin_, c.body);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(detail(off), "Plex connections are off");
  }
}

// Follows one mark through its life: switched on by the admin, queued, sent, then refused by Plex,
// and last dropped when Ada turns sending off. Each stage relies on the state left by the one
// before.
TEST_F(PlexSendingRoutes, AdaIsTurnedOnAndHerMarkReachesPlex) {
  auto f = frame(true);
  const int64_t conn = connect();
  ASSERT_GT(conn, 0);
  const std::string base = "/api/integrations/plex/connections/" + std::to_string(conn);
  // Linking alone does not start sending: the person is listed but not enabled, and Ada's own view
  // says it is not available. The generation read here goes into the bodies below.
  Sent before = call(f, "GET", base + "/sending", admin_);
  ASSERT_EQ(before.status, 200) << before.body;
  const int64_t generation = before.json().at("generation").as_int64();
  EXPECT_FALSE(before.json().at("people").at(0).at("enabled").as_bool());
  EXPECT_FALSE(call(f, "GET", "/api/me/plex-sending", ada_).json().at("available").as_bool());

  struct Refusal {
    const char* body;
    int status;
    const char* detail;
  } refusals[] = {
      {R"({"generation":0,"people":[{"userId":2,"enabled":true}]})", 409, "stale_generation"},
      {R"({"generation":%G,"people":[]})", 422, "people: at least one switch"},
      {R"({"generation":%G,"people":[{"userId":1,"enabled":true}]})", 422, "user_not_linked"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    // Puts the current generation in place of %G, so that with generation 3 the body starts
    // {"generation":3. The first case has no %G and keeps its 0, which must be refused as stale.
    std::string body = r.body;
    if (auto at = body.find("%G"); at != std::string::npos)
      body.replace(at, 2, std::to_string(generation));
    Sent refused = call(f, "PUT", base + "/sending", admin_, body);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    if (*r.detail) {
      EXPECT_EQ(detail(refused), r.detail);
    }
  }

  // Uses the generation read before the three refusals, so it also shows that a refused change
  // does not move it. The doubled braces are how fmt writes a single one.
  Sent on = call(f, "PUT", base + "/sending", admin_,
                 fmt::format(R"({{"generation":{},"people":[{{"userId":{},"enabled":true}}]}})",
                             generation, ada_id_));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(on.json().at("people").at(0).at("sending").as_bool());
  Sent mine = call(f, "GET", "/api/me/plex-sending", ada_);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_TRUE(mine.json().at("sending").as_bool());
  Sent check = call(f, "POST", base + "/send-checks", admin_, R"({"userIds":[]})");
  ASSERT_EQ(check.status, 202) << check.body;
  const std::string check_id(check.json().at("id").as_string());
  // The check goes on after the 202, so its status is polled. Any status other than running ends
  // the wait, and the next check tells a complete one from a failed one.
  EXPECT_TRUE(vc::testing::eventually([&] {
    return call(f, "GET", base + "/send-checks/" + check_id, admin_)
               .json()
               .at("status")
               .as_string() != "running";
  }));
  Sent checked = call(f, "GET", base + "/send-checks/" + check_id, admin_);
  EXPECT_EQ(checked.json().at("status").as_string(), "complete") << checked.body;
  // Ada has watched nothing yet, so the send queues 0. It also uses the check up: sending it a
  // second time gives 409.
  Sent nothing = call(f, "POST", base + "/send-checks/" + check_id + "/send", admin_);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.body, R"({"queued":0})");
  Sent again = call(f, "POST", base + "/send-checks/" + check_id + "/send", admin_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "check_not_ready");
  EXPECT_EQ(detail(call(f, "GET", base + "/send-checks/nope", admin_)), "check_not_found");
  EXPECT_EQ(mine.json().at("turnedOnBy").as_string(), "root");

  ASSERT_EQ(call(f, "POST", fmt::format("/api/watch/movie/{}/watched", aliens_), ada_).status, 204);
  EXPECT_EQ(call(f, "GET", base + "/sending", admin_).json().at("waiting").as_int64(), 1);
  // The mark stays queued until a pass runs. Moving the fixture's clock and calling send_due
  // directly runs that pass without any real waiting.
  clock_.advance(std::chrono::minutes(2));
  ASSERT_TRUE(plex_->send_due(ctx_));
  ASSERT_EQ(fake_.scrobbles().size(), 1u);
  EXPECT_EQ(fake_.scrobbles()[0].key, "102");
  EXPECT_EQ(fake_.scrobbles()[0].account, 1001);
  Sent after = call(f, "GET", base + "/sending", admin_);
  const json::value person = after.json().at("people").at(0);
  EXPECT_EQ(person.at("total").at("sent").as_int64(), 1);
  EXPECT_EQ(person.at("examples").at(0).at("title").as_string(), "Aliens");
  EXPECT_EQ(call(f, "GET", "/api/me/plex-sending", ada_)
                .json()
                .at("recent")
                .at(0)
                .at("outcome")
                .as_string(),
            "sent");

  // Plex refuses her now: both views say so.
  fake_.fault("/:/scrobble", {.status = 401});
  ASSERT_EQ(call(f, "DELETE", fmt::format("/api/watch/movie/{}/watched", aliens_), ada_).status,
            204);
  // Clears whatever is queued after the unmarking, so that the pass below works only on what the
  // new mark brings.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue"));
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_id_, "movie", aliens_));
  // The pending mark becomes its waiting row, as a pass begins with.
  ASSERT_TRUE(q_->transaction(
      ctx_, [&](const db::Queries& tx) { return tx.spread_plex_send_marks(ctx_); }));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_send_queue SET kind = 'play'"));
  clock_.advance(std::chrono::minutes(2));
  // The pass itself succeeds although Plex answers 401: the refusal is kept as the person's
  // status, not returned as an error.
  ASSERT_TRUE(plex_->send_due(ctx_));
  EXPECT_EQ(
      call(f, "GET", base + "/sending", admin_).json().at("people").at(0).at("status").as_string(),
      "access_refused");
  EXPECT_EQ(call(f, "GET", "/api/me/plex-sending", ada_).json().at("status").as_string(),
            "access_refused");

  // Her own switch off drops what waits, and the admin sees it.
  Sent off = call(f, "PUT", "/api/me/plex-sending", ada_, R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(off.json().at("sending").as_bool());
  const json::value seen = call(f, "GET", base + "/sending", admin_).json();
  EXPECT_TRUE(seen.at("people").at(0).at("turnedOff").as_bool());
  EXPECT_EQ(seen.at("waiting").as_int64(), 0);
  // With her switch off and nothing waiting, a retry is accepted but has nothing to queue.
  Sent retry = call(f, "POST", base + "/sending/retry", admin_, R"({"userIds":[]})");
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(retry.body, R"({"queued":0})");
}

}  // namespace
}  // namespace vc::api
