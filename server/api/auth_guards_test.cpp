/*
 * Tests admin operations end to end, then the guard functions on bare contexts. The fixture builds
 * a frame from a server set, registers one POST operation through admin_op, and signs in an admin
 * and an ordinary person whose tokens the table sends as bearer credentials. A case drives the
 * router's handler and compares the status, the reply body and whether the operation's handler
 * ran. Bodies that cannot pass validation show the order of the steps, since a refusal by the
 * guards has to come first.
 */
#include "api/frame/auth_guards.h"

#include <gtest/gtest.h>

#include <atomic>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/codec.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "db/catalogue_test_db.h"
#include "netguard/guard.h"

namespace vc::api {

// A body the admin operation under test must validate; an empty name is
// refused, so a refusal before validation shows as 403 rather than 422.
struct RenameBody {
  std::string name;
  static constexpr FieldRule api_fields[] = {{.member = "name", .min_length = 1}};
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (name))
struct RenameInput {
  RenameBody body;
};
BOOST_DESCRIBE_STRUCT(RenameInput, (), (body))

}  // namespace vc::api

// The records are named in full because these macros stand outside vc::api, which is closed before
// them and reopened after.
VC_API_INPUT(vc::api::RenameInput)
VC_API_OUTPUT(vc::api::RenameBody)

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// The table compares the whole problem reply, so these two texts must match the guards' wording
// character for character.
constexpr std::string_view kRemoteNeedsHttps =
    "admin settings away from your home network or tailnet need HTTPS";
constexpr std::string_view kRemoteAdminOff =
    "admin settings are off away from your home network or tailnet; an admin there can turn them "
    "on in Settings \u203a Security";

class AdminOperation : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    // The fixture keeps its own reference because the cases flip the remote-admin switch on this
    // guard after the frame has been built over it.
    guard_ = std::shared_ptr<netguard::Guard>(netguard::Guard::Default());
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    Deps d = server_set();
    d.auth_service = service_;
    // Wraps the same service that sign_in below creates its sessions in, so the frame recognises
    // those tokens.
    d.auth = std::make_shared<ServiceSignIn>(service_);
    d.net = guard_;
    // A bare pointer: the frame does not own the limits service, so limits_ has to outlive frame_.
    d.access = limits_.get();
    d.clock = &clock_;
    // d is moved from here, so any change to the set must come before this line, while operations
    // are added to the finished frame after it.
    frame_ = New(std::move(d));
    // Stands in for the viewer link, which marks an admin seeing the server
    // as someone else; it is the operation's own check, so admin_op's must
    // run after it.
    Check mark_seeing_as = [](Call& call) -> Status {
      std::string as(call.request().headers().get("X-Test-Seeing-As"));
      // No header leaves the context alone, while "0" still sets a mark of 0, which the table
      // expects to count as no mark. std::stoll throws on text that is not a number, so a case
      // must send digits.
      if (!as.empty()) call.request().set_context(with_seeing_as(call.ctx(), std::stoll(as)));
      return {};
    };
    frame_.api->op<RenameInput, RenameBody>(
        admin_op({.method = "POST",
                  .path = "/api/admin/rename",
                  .id = "renameThing",
                  .summary = "Renames the thing",
                  .tags = {"test"},
                  .checks = {mark_seeing_as}}),
        [this](Call&, const RenameInput& in) -> Result<RenameBody> {
          // Reached only once the checks and the validation have passed, so the count tells a
          // refused request from one that ran.
          ++ran_;
          return in.body;
        });
    admin_ = sign_in("owner", true);
    person_ = sign_in("viewer", false);
  }

  // Creates a person with one device session and returns its bearer token. A failure is recorded
  // and gives "", which the table would send as no credential at all, so the cases using it would
  // then answer 401 too.
  std::string sign_in(std::string_view name, bool admin) {
    auto u = service_->create_user(ctx_, name, "correct horse battery", admin);
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a result that holds a value.
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return "";
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g ? g->token : "";
  }

  // Members are destroyed in reverse order, so frame_ goes before limits_ and clock_, which it was
  // given as bare pointers. Keep it declared below them.
  vc::testing::FakeClock clock_;
  std::unique_ptr<access::Service> limits_;  // the viewer link reads the signed-in's limits
  std::shared_ptr<auth::Service> service_;
  std::shared_ptr<netguard::Guard> guard_;
  Frame frame_;
  std::atomic<int> ran_{0};
  std::string admin_;
  std::string person_;
};

TEST_F(AdminOperation, RefusesAllButAnAdminAllowedAdminWorkBeforeReadingTheBody) {
  struct Case {
    std::string name;
    std::string token;  // "" sends no credential
    std::string body;
    // By default a case comes from loopback, which counts as at home; a case away from home sets
    // its own address.
    std::string remote = "127.0.0.1";
    bool remote_admin = true;
    std::string seeing_as;
    int status;
    std::string detail;  // of a refusal; "" for a success or a validation error
  };
  const std::string good = R"({"name":"kitchen"})";
  // Valid JSON that breaks the record's min_length of 1. It answers 422 only when the guards let
  // the request through: an admin at home gets 422, the ordinary person 403.
  const std::string empty = R"({"name":""})";
  // Both requests from away are sent alike apart from their bodies. With remote admin on the
  // refusal asks for HTTPS, with it off the refusal says so, hence the switch is judged before the
  // connection.
  const Case cases[] = {
      {.name = "no credential",
       .token = "",
       .body = good,
       .status = 401,
       .detail = "sign in required"},
      {.name = "a junk credential",
       .token = "junk",
       .body = good,
       .status = 401,
       .detail = "sign in required"},
      {.name = "a signed-in person who is not an admin",
       .token = person_,
       .body = good,
       .status = 403,
       .detail = "admin only"},
      {.name = "not an admin, with a body that fails validation",
       .token = person_,
       .body = empty,
       .status = 403,
       .detail = "admin only"},
      {.name = "not an admin, with a body that is not JSON",
       .token = person_,
       .body = "{",
       .status = 403,
       .detail = "admin only"},
      {.name = "an admin away from home over plain HTTP",
       .token = admin_,
       .body = empty,
       .remote = "203.0.113.7",
       .status = 403,
       .detail = std::string(kRemoteNeedsHttps)},
      {.name = "an admin away from home with remote admin off",
       .token = admin_,
       .body = good,
       .remote = "203.0.113.7",
       .remote_admin = false,
       .status = 403,
       .detail = std::string(kRemoteAdminOff)},
      {.name = "an admin seeing the server as someone else",
       .token = admin_,
       .body = empty,
       .seeing_as = "2",
       .status = 403,
       .detail = "admin settings are off while seeing the server as someone else"},
      {.name = "an admin with the seeing-as mark cleared",
       .token = admin_,
       .body = good,
       .seeing_as = "0",
       .status = 200},
      {.name = "an admin at home", .token = admin_, .body = good, .status = 200},
      {.name = "an admin at home with remote admin off",
       .token = admin_,
       .body = good,
       .remote_admin = false,
       .status = 200},
      {.name = "an admin's body is still validated", .token = admin_, .body = empty, .status = 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one guard, so the switch is set for each; otherwise a case that turns it off
    // would change those after it.
    guard_->set_remote_admin(c.remote_admin);
    TestRequest req{
        .method = "POST", .target = "/api/admin/rename", .body = c.body, .remote = c.remote};
    req.headers.emplace_back("Content-Type", "application/json");
    if (!c.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.token);
    if (!c.seeing_as.empty()) req.headers.emplace_back("X-Test-Seeing-As", c.seeing_as);
    // ran_ keeps growing over the table, so each case compares the difference: 1 for a 200, 0 for
    // anything else.
    const int ran_before = ran_.load();
    Sent s = run(frame_.router->handler(), req);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(ran_.load() - ran_before, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(s.json(), json::value(json::object{{"name", "kitchen"}}));
    } else if (!c.detail.empty()) {
      EXPECT_EQ(s.headers.get("Content-Type"), "application/problem+json");
      // Only the 401 and 403 cases carry a detail, so two titles are enough; the 422 case has none
      // and skips this block.
      json::object want{{"status", c.status},
                        {"title", c.status == 401 ? "Unauthorized" : "Forbidden"},
                        {"detail", c.detail}};
      // Compares whole objects, so an extra or missing field in the problem fails as well.
      EXPECT_EQ(s.json(), json::value(want));
    }
  }
}

TEST_F(AdminOperation, IsMarkedAsAnAdminOperationInTheDocument) {
  json::value doc = frame_.api->openapi();
  const json::value* op = doc.at("paths").at("/api/admin/rename").as_object().if_contains("post");
  ASSERT_NE(op, nullptr);
  // A missing x-admin becomes a JSON null, which fails the comparison instead of making at()
  // throw.
  EXPECT_EQ(op->as_object().if_contains("x-admin") ? op->at("x-admin") : json::value(),
            json::value(true));
}

// The guards as plain functions, for callers outside an admin operation
// (an account route that lets an admin act on another's session).
TEST(AuthGuards, ReadThePersonAndTheNetworkFactsOfTheRequest) {
  const auth::User admin{.id = 1, .name = "owner", .is_admin = true};
  const auth::User person{.id = 2, .name = "viewer"};
  const netguard::Info home{.trusted = true, .admin = true};
  // The remote-admin switch is on but admin stays false, so the case of an admin away shows that
  // the switch alone does not satisfy the guards.
  const netguard::Info away{.remote_admin = true};
  struct Case {
    std::string name;
    std::optional<auth::User> user;
    netguard::Info info;
    int refusal;  // of require_admin; 0 when it gives the person
    // Compared only where there is a user; the value in the case of nobody is not read.
    bool effective;
  };
  const Case cases[] = {
      {"nobody", std::nullopt, home, 401, false},
      {"a person at home", person, home, 403, false},
      {"an admin at home", admin, home, 0, true},
      {"an admin away", admin, away, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = netguard::new_context(Context::background(), c.info);
    if (c.user) ctx = auth::with_sign_in(ctx, *c.user, "token");
    auto cur = current_user(ctx);
    // Fatal on a mismatch, because the branch below reads c.user->id whenever a person was found.
    ASSERT_EQ(cur.has_value(), c.user.has_value());
    if (cur) {
      EXPECT_EQ(cur->id, c.user->id);
    } else {
      // as_problem gives a pointer, so it is checked for null before its status and detail are
      // read.
      ASSERT_NE(as_problem(cur.error()), nullptr);
      EXPECT_EQ(as_problem(cur.error())->status, 401);
      EXPECT_EQ(as_problem(cur.error())->detail, "sign in required");
    }
    auto adm = require_admin(ctx);
    if (c.refusal == 0) {
      ASSERT_TRUE(adm.has_value()) << adm.error().message();
      EXPECT_EQ(adm->id, c.user->id);
    } else {
      ASSERT_FALSE(adm.has_value());
      ASSERT_NE(as_problem(adm.error()), nullptr);
      EXPECT_EQ(as_problem(adm.error())->status, c.refusal);
    }
    if (c.user) {
      // Gives a plain bool where require_admin gives a person or a refusal. In these cases the two
      // agree: true only for the admin at home.
      EXPECT_EQ(effective_admin(ctx, *c.user), c.effective);
    }
  }
}

}  // namespace
}  // namespace vc::api
