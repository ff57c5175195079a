/*
 * Checks the admin guard and its audit log, first through a whole frame with a real sign-in
 * service on a test database, then through the middleware and helpers by themselves. The fixture
 * registers an operation whose handler calls require_confirmed, names a target and counts its run,
 * so a case can tell a refusal from a pass by the counter as well as by the status. Requests run
 * while a LogCapture is alive, and the captured lines are then compared with the expected message,
 * level and attributes.
 */
#include "api/frame/admin_audit.h"

#include <gtest/gtest.h>

#include <atomic>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/codec.h"
#include "api/frame/problem.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "db/catalogue_test_db.h"
#include "netguard/guard.h"

namespace vc::api {

// The body of the test operation when it succeeds. A refusal comes back as a problem instead, so
// the cases judge by status, counter and log and leave this body unread.
struct AuditedThing {
  std::string done;
};
BOOST_DESCRIBE_STRUCT(AuditedThing, (), (done))

}  // namespace vc::api

VC_API_OUTPUT(vc::api::AuditedThing)

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// The real sign-in link, with the re-confirmation answered by the test.
class ConfirmingSignIn final : public SignIn {
 public:
  explicit ConfirmingSignIn(std::shared_ptr<auth::Service> s) : real_(std::move(s)) {}
  Handler middleware(Handler next, CastTokens cast) override {
    return real_.middleware(std::move(next), cast);
  }
  std::optional<SessionUser> user_from(const Context& ctx) const override {
    return real_.user_from(ctx);
  }
  std::string token_from(const Context& ctx) const override { return real_.token_from(ctx); }
  Result<SessionUser> validate_session(const Context& ctx, const std::string& token) override {
    return real_.validate_session(ctx, token);
  }
  Result<int64_t> count_users(const Context& ctx) override { return real_.count_users(ctx); }
  bool site_has_passkeys(const Context& ctx, const std::string& host) override {
    return real_.site_has_passkeys(ctx, host);
  }
  bool restore_keys_off() const override { return real_.restore_keys_off(); }
  bool confirmed(const Context& ctx) const override {
    // Only a sign-in that holds the confirmation passes.
    auto u = real_.user_from(ctx);
    // The check for an empty id is needed because confirmed_sign_in is "" in the cases without a
    // confirmation: a user whose sign_in_id is empty would otherwise equal it and pass as
    // confirmed.
    return u && !u->sign_in_id.empty() && u->sign_in_id == confirmed_sign_in;
  }
  // The sign_in_id that counts as confirmed; empty confirms nobody. The test sets it before each
  // request.
  std::string confirmed_sign_in;

 private:
  ServiceSignIn real_;
};

// Holds one admin and one ordinary person, both signed in, and a frame with a single added
// operation behind the guard. Members that the frame points to are declared before it, so they are
// destroyed after it.
class RequireConfirmed : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    sign_in_ = std::make_shared<ConfirmingSignIn>(service_);
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    // The access service and the clock go in as raw pointers to fixture members, so limits_ and
    // clock_ have to outlive frame_.
    Deps d = server_set();
    d.auth_service = service_;
    d.auth = sign_in_;
    d.access = limits_.get();
    d.clock = &clock_;
    frame_ = New(std::move(d));
    SignIn* link = sign_in_.get();
    frame_.api->op<NoInput, AuditedThing>(
        {.method = "POST",
         .path = "/api/test/libraries/delete",
         .id = "deleteTestLibrary",
         .summary = "Deletes a library",
         .tags = {"test"}},
        [this, link](Call& call, const NoInput&) -> Result<AuditedThing> {
          // A refusal returns here, before the target is set and before ran_ goes up. That is why
          // the unconfirmed case expects an audit line with an empty target, while the confirmed
          // one expects "7".
          TRY(require_confirmed(call, "", *link));
          // The target becomes known only after the check, as in a real handler.
          set_admin_audit_target(call.ctx(), "7");
          ++ran_;
          return AuditedThing{"yes"};
        });
    // Just the admin's session id is kept, because the cases use it to play the confirmed sign-in;
    // the viewer is refused for not being an admin.
    admin_ = sign_in("owner", true, &admin_sign_in_);
    person_ = sign_in("viewer", false, nullptr);
  }

  // Creates the user and a session, and returns the session's token for the Authorization header.
  // The session id goes to public_id unless that is null. EXPECT lets the function run on after a
  // failure, so the early returns keep it from reading a result that holds no value; the caller
  // then gets "".
  std::string sign_in(std::string_view name, bool admin, std::string* public_id) {
    auto u = service_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return "";
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value()) << g.error().message();
    if (!g) return "";
    if (public_id) *public_id = g->session_id;
    return g->token;
  }

  vc::testing::FakeClock clock_;
  std::unique_ptr<access::Service> limits_;  // the viewer link reads the signed-in's limits
  std::shared_ptr<auth::Service> service_;
  std::shared_ptr<ConfirmingSignIn> sign_in_;
  Frame frame_;
  // How many times the handler got past the guard, summed over all cases of a test.
  std::atomic<int> ran_{0};
  std::string admin_;
  std::string admin_sign_in_;
  std::string person_;
};

// The same admin request goes out from home and from away, with and without a confirmation. At
// home the confirmation makes no difference and no audit line is expected; away it decides between
// 403 and 200, and both outcomes leave a line.
TEST_F(RequireConfirmed, AsksAdminsAwayFromHomeToConfirmAndAuditsWhatTheyDo) {
  // The two header sets differ just in X-Forwarded-Proto, so the last case shows that plain HTTP
  // alone turns a confirmed admin's 200 into a 403.
  const std::vector<std::pair<std::string, std::string>> away_https = {
      {"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "https"}};
  const std::vector<std::pair<std::string, std::string>> away_http = {
      {"X-Forwarded-For", "8.8.8.8"}};
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    bool confirmed;
    int status;
    std::string detail;       // of a refusal
    std::string type_suffix;  // of a typed refusal
    std::string line;         // the audit line; "" for none
    int level = 0;
    std::string target;
  };
  const Case cases[] = {
      {.name = "no person", .token = "", .status = 401, .detail = "sign in required"},
      {.name = "not an admin", .token = person_, .status = 403, .detail = "admin only"},
      {.name = "an admin at home", .token = admin_, .status = 200},
      {.name = "an admin at home is never asked, confirmed or not",
       .token = admin_,
       .confirmed = true,
       .status = 200},
      {.name = "away over HTTPS without a confirmation",
       .token = admin_,
       .headers = away_https,
       .status = 403,
       .detail = "enter your password to continue",
       .type_suffix = "/problems/confirm-password",
       .line = "admin action needs password confirmation",
       .level = static_cast<int>(log::Level::Debug)},
      {.name = "away over HTTPS, confirmed",
       .token = admin_,
       .headers = away_https,
       .confirmed = true,
       .status = 200,
       .line = "admin action away from home",
       .level = static_cast<int>(log::Level::Info),
       .target = "7"},
      {.name = "away over plain HTTP",
       .token = admin_,
       .headers = away_http,
       .confirmed = true,
       .status = 403,
       .detail = "admin settings away from your home network or tailnet need HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case because all cases share one sign-in link; a confirmation left over
    // from the case before would let the next one through.
    sign_in_->confirmed_sign_in = c.confirmed ? admin_sign_in_ : "";
    TestRequest req{.method = "POST", .target = "/api/test/libraries/delete", .headers = c.headers};
    // An empty token sends no Authorization header at all, rather than a Bearer with nothing after
    // it.
    if (!c.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.token);
    LogCapture logs;
    const int before = ran_.load();
    Sent s = run(frame_.router->handler(), req);
    EXPECT_EQ(s.status, c.status) << s.body;
    // Compared as a difference because ran_ keeps counting from case to case: a 200 must add
    // exactly 1 and a refusal 0.
    EXPECT_EQ(ran_.load() - before, c.status == 200 ? 1 : 0);
    if (!c.detail.empty()) {
      // Stops the test here if the body is no object, since at() below would throw on it.
      ASSERT_TRUE(s.json().is_object()) << s.body;
      EXPECT_EQ(s.json().at("detail"), json::value(c.detail.c_str()));
    }
    if (!c.type_suffix.empty()) {
      std::string type(s.json().at("type").as_string());
      EXPECT_TRUE(type.ends_with(c.type_suffix)) << type;
      EXPECT_EQ(s.json().at("title"), json::value("Forbidden"));
    }
    // The request may log other lines too, so those starting with "admin action" are picked out;
    // both messages in the table begin that way.
    auto audit = [&] {
      std::vector<LogCapture::Line> found;
      for (const auto& l : logs.lines())
        if (l.message.starts_with("admin action")) found.push_back(l);
      return found;
    }();
    if (c.line.empty()) {
      // The message after << is evaluated just when the check fails, so front() isn't called on an
      // empty list.
      EXPECT_TRUE(audit.empty()) << audit.front().message;
      continue;
    }
    ASSERT_EQ(audit.size(), 1u);
    const auto& l = audit.front();
    EXPECT_EQ(l.message, c.line);
    EXPECT_EQ(l.level, c.level);
    EXPECT_EQ(l.attr("user"), "owner");
    // The database hands out the id, so the test asks no more than that it isn't 0.
    EXPECT_NE(l.attr("user_id"), "0");
    EXPECT_EQ(l.attr("operation"), "deleteTestLibrary");
    EXPECT_EQ(l.attr("target"), c.target);
    // The line carries the status of the response: 403 for the refusal, 200 for the action done.
    EXPECT_EQ(l.attr("status"), std::to_string(c.status));
    // A client behind a proxy nobody trusts is unknown: no address.
    EXPECT_EQ(l.attr("ip"), "");
    EXPECT_FALSE(l.attr("network").empty());
  }
}

// Runs the middleware around a bare handler, with no router or sign-in. Two records in one request
// give one line, with the message and level of the second and the target that was set after it.
TEST(AdminAudit, TheLastRecordWinsAndATargetNeedsAMessage) {
  LogCapture logs;
  Handler h = admin_audit_logger(std::nullopt)([](Request& req, http::ResponseWriter& w) {
    const Context& ctx = req.context();
    // Nothing recorded yet: the target alone is not kept.
    set_admin_audit_target(ctx, "lost");
    // A context derived later still reaches the same record.
    Context derived = ctx.with_value(http::kRequestIdKey, std::make_shared<const std::string>("x"));
    const auth::User u{.id = 3, .name = "owner", .is_admin = true};
    // Both records leave the target "". The later call on the outer ctx fills it in, which works
    // just because ctx and derived lead to the same record.
    set_admin_audit(derived, "updateSettings", "", "first", log::Level::Info, u);
    set_admin_audit(derived, "updateSettings", "", "second", log::Level::Warn, u);
    set_admin_audit_target(ctx, "server.name");
    w.write_header(204);
  });
  Sent s = run(h, {.method = "PUT", .target = "/api/settings"});
  EXPECT_EQ(s.status, 204);
  auto lines = logs.lines();
  // The checks below index lines[0], so the count has to stop the test when it is wrong.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "second");
  EXPECT_EQ(lines[0].level, static_cast<int>(log::Level::Warn));
  EXPECT_EQ(lines[0].attr("target"), "server.name");
  EXPECT_EQ(lines[0].attr("user_id"), "3");
  EXPECT_EQ(lines[0].attr("status"), "204");
  // Outside the chain there is no record to fill, and nothing breaks.
  set_admin_audit(Context::background(), "x", "", "y", log::Level::Info, {});
  EXPECT_EQ(admin_audit(Context::background()), nullptr);
}

// A plain Error of kind Internal must answer 500 with its message as the detail, and a problem
// must keep its own status. Both go out as application/problem+json.
TEST(AdminAudit, WritesAnAdminErrorAsAProblem) {
  struct Case {
    std::string name;
    Error err;
    int status;
    json::value body;
  };
  const Case cases[] = {
      {"a plain error", Error(ErrorKind::Internal, "disk on fire"), 500,
       json::object{{"status", 500}, {"detail", "disk on fire"}}},
      {"a problem", problem(404, "backup not found"), 404,
       json::object{{"title", "Not Found"}, {"status", 404}, {"detail", "backup not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    write_admin_error(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/problem+json");
    // A body that isn't JSON becomes null here, which can't equal the expected object.
    json::value got = json::parse(w.body()).value_or(json::value());
    if (c.status == 404) {
      EXPECT_EQ(got.at("status"), json::value(404));
      EXPECT_EQ(got.at("detail"), json::value("backup not found"));
    } else {
      // Compares the whole body, so a member beyond status and detail would fail the case.
      EXPECT_EQ(got, c.body);
    }
  }
}

// Turns the switch off and then on, and expects one line for each in that order. The user comes
// from the context, and a default netguard::Info is logged as the network "remote".
TEST(AdminAudit, LogsTheRemoteAdminSwitchWhereverTheAdminIs) {
  LogCapture logs;
  Context ctx = netguard::new_context(Context::background(), netguard::Info{});
  ctx = auth::with_sign_in(ctx, auth::User{.id = 4, .name = "owner", .is_admin = true}, "t");
  log_remote_admin_switch(ctx, false, std::nullopt);
  log_remote_admin_switch(ctx, true, std::nullopt);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "remote admin turned off");
  EXPECT_EQ(lines[1].message, "remote admin turned on");
  EXPECT_EQ(lines[1].attr("user"), "owner");
  EXPECT_EQ(lines[1].attr("operation"), "updateSettings");
  EXPECT_EQ(lines[1].attr("network"), "remote");
}

}  // namespace
}  // namespace vc::api
