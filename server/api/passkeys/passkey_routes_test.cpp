// The passkey and pairing routes over HTTP: the real sign-in service with
// its passkey part and pairing desk, the software authenticator, a
// migrated database and the fake clock.
#include "api/passkeys/passkey_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "auth/pairings.h"
#include "auth/passkeys.h"
#include "crypto/crypto.h"
#include "passkey/soft_authenticator.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using passkey::testing::SoftAuthenticator;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// The Host that call() sends. Without its port it is the id in kSite, and a passkey added through
// these requests comes back with site "localhost".
constexpr std::string_view kHost = "localhost:27587";
constexpr std::string_view kOrigin = "http://localhost:27587";
// The site the software authenticator signs for. Its origin is the one call() sends by default, so
// the replies agree with the requests that carry them; change one and the other has to follow.
const passkey::Site kSite{.id = "localhost", .origin = std::string(kOrigin)};

// Drives the routes in process through the frame's router. The service, the database and the
// context come from the base fixture; build() puts a frame on top of them and may be called again
// in the middle of a test.
class PasskeyRoutes : public testing::SignedInFrame {
 protected:
  // The base goes first because the settings store is made from its *q_, and build() comes last
  // because it hands the store to the frame.
  void SetUp() override {
    SignedInFrame::SetUp();
    settings_ = std::make_unique<settings::Store>(*q_);
    build(false);
  }
  // Makes the sign-in service anew and a frame over it. The passkey part and the pairing desk are
  // fetched again each time, since they belong to the service just made. Accounts, sign-ins and
  // passkeys outlast a second call: a token and a passkey id from before build(true) still work
  // after it.
  void build(bool off) {
    make_auth({.passkeys = auth::PasskeyPart{.off = off}, .pairings = true});
    passkeys_ = auth_->passkeys();
    desk_ = auth_->pairings();
    Deps d = deps();
    d.auth = std::make_shared<ServiceSignIn>(auth_, passkeys_);
    d.passkeys = passkeys_;
    d.pairings = desk_;
    d.settings = settings_.get();
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  // A browser sign-in of a new person, by its token.
  std::string browser(std::string_view name, bool admin = false) {
    // The password is the one confirm() sends. The session is made directly in the service and
    // starts unconfirmed, so adding a passkey with it answers 403 until confirm() has run.
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin).value();
    return auth_->create_session(ctx_, u.id, auth::Client{.kind = "browser"}).value().token;
  }
  // Sends one request and returns the answer. An empty token leaves out Authorization and an empty
  // origin leaves out Origin, which is how the pairing test speaks as a TV and not as a page.
  Sent call(std::string method, std::string target, std::string token, std::string body = "",
            std::string origin = std::string(kOrigin)) {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers = {{"Host", std::string(kHost)}, {"Content-Type", "application/json"}};
    if (!origin.empty()) r.headers.emplace_back("Origin", origin);
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // A failed ASSERT returns from this helper only: the test is marked failed, but its next lines
  // still run.
  void confirm(const std::string& token) {
    ASSERT_EQ(
        call("POST", "/api/auth/confirm", token, R"({"password":"correct horse battery"})").status,
        204);
  }
  // Takes from an options answer what the authenticator needs to sign: the challenge, sent as
  // unpadded base64url and decoded the same way. The other session fields keep their defaults.
  static passkey::SessionData session_of(const Sent& options) {
    return passkey::SessionData{
        .challenge =
            crypto::base64url_decode(options.json().at("publicKey").at("challenge").as_string(),
                                     crypto::Padding::Unpadded)
                .value()};
  }
  // Joins the ceremony of the options with the credential as the body to send back. The credential
  // goes in unquoted, so it must already be JSON text, and extra must start with a comma: ceremony
  // "ab" with credential {} gives {"ceremony":"ab","credential":{}}.
  static std::string reply(const Sent& options, const std::string& credential,
                           std::string extra = "") {
    return R"({"ceremony":")" + std::string(options.json().at("ceremony").as_string()) +
           R"(","credential":)" + credential + extra + "}";
  }
  // Both steps of adding a passkey: fetch options, then send a registration that answers their
  // challenge. If the options are refused, that refusal is returned, so the caller sees its status
  // and body instead of failing on a missing publicKey. The token must have been confirmed.
  Sent add(const std::string& token, const SoftAuthenticator& a) {
    Sent o = call("POST", "/api/auth/passkeys/options", token);
    if (o.status != 200) return o;
    return call("POST", "/api/auth/passkeys", token,
                reply(o, a.encode(a.registration(kSite, session_of(o)))));
  }
  // The stored user handle as the string an assertion carries. It takes for granted that the
  // person and the handle exist, so call it after add().
  std::string handle_of(std::string_view name) {
    int64_t id = q_->get_user_by_name(ctx_, name)->id;
    auto h = q_->get_passkey_handle(ctx_, id).value();
    return std::string(h.begin(), h.end());
  }
  // Gives "" when the answer is no object or has no string type, so that an ends_with check on it
  // fails plainly instead of throwing.
  static std::string problem_type(const Sent& s) {
    json::value v = s.json();
    const json::value* t = v.is_object() ? v.as_object().if_contains("type") : nullptr;
    return t && t->is_string() ? std::string(t->as_string()) : "";
  }

  auth::Passkeys* passkeys_ = nullptr;
  auth::PairingDesk* desk_ = nullptr;
  std::unique_ptr<settings::Store> settings_;  // the server's id and name
  // Declared after settings_ and so destroyed before it, as the frame was given a plain pointer to
  // that store.
  std::unique_ptr<Frame> frame_;
};

// One passkey from adding to removal. The order matters: the first request for options must come
// before confirm() to be refused, and the sign-in needs the passkey added above it.
TEST_F(PasskeyRoutes, AddListSignInRenameAndRemove) {
  std::string ann = browser("Ann");
  // The number is the key's COSE algorithm; -8 is EdDSA.
  SoftAuthenticator a(-8);
  Sent refused = call("POST", "/api/auth/passkeys/options", ann);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(problem_type(refused).ends_with("/problems/confirm-password"));
  confirm(ann);
  Sent added = add(ann, a);
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json().at("site"), "localhost");
  EXPECT_EQ(added.json().at("here"), true);
  EXPECT_EQ(added.json().at("name"), "Unknown device");  // no User-Agent to name it after
  const std::string id(added.json().at("id").as_string());

  Sent list = call("GET", "/api/auth/passkeys", ann);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().at("max"), 10);
  ASSERT_EQ(list.json().at("items").as_array().size(), 1u);
  EXPECT_EQ(list.json().at("items").as_array()[0].at("credentialId").as_string(),
            crypto::base64url_encode(a.credential_id(), crypto::Padding::Unpadded));
  EXPECT_TRUE(passkeys_->site_has_passkeys(ctx_, "localhost"));
  // The server information offers passkeys at this address now, and not
  // at an address no passkey was made at.
  EXPECT_EQ(call("GET", "/api/server", "").json().at("passkeys"), true);
  // The same server reached by another Host. The member is left out altogether there, not set to
  // false.
  TestRequest by_ip{.target = "/api/server", .headers = {{"Host", "127.0.0.1:27587"}}};
  EXPECT_FALSE(run(frame_->router->handler(), by_ip).json().as_object().contains("passkeys"));

  Sent opts = call("POST", "/api/auth/passkey/options", "");
  ASSERT_EQ(opts.status, 200) << opts.body;
  // Nobody has said who they are yet, so the options list no credentials. The assertion names the
  // person instead, through the handle passed to it.
  EXPECT_FALSE(opts.json().at("publicKey").as_object().contains("allowCredentials"));
  auto as = a.assertion(kSite, session_of(opts), handle_of("Ann"));
  as.count = 1;
  Sent in = call("POST", "/api/auth/passkey/login", "", reply(opts, a.encode(as)));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json().at("name"), "Ann");
  // A browser gets its session as a cookie and the body holds no token, unlike the TV's claim
  // further down.
  EXPECT_FALSE(in.json().as_object().contains("token"));
  EXPECT_NE(in.headers.get("Set-Cookie").find("vellumcast_session="), std::string::npos);
  // The ceremony works once.
  EXPECT_EQ(call("POST", "/api/auth/passkey/login", "", reply(opts, a.encode(as))).status, 409);

  Sent renamed = call("PATCH", "/api/auth/passkeys/" + id, ann, R"({"name":"Laptop"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().at("name"), "Laptop");
  EXPECT_TRUE(renamed.json().as_object().contains("lastUsedAt"));
  // The first removal works, the second finds nothing. The last id is 16 characters long, so its
  // 422 is about the characters and not the length.
  EXPECT_EQ(call("DELETE", "/api/auth/passkeys/" + id, ann).status, 204);
  EXPECT_EQ(call("DELETE", "/api/auth/passkeys/" + id, ann).status, 404);
  EXPECT_EQ(call("DELETE", "/api/auth/passkeys/NOTHEX0123456789", ann).status, 422);
}

// Each refusal's status, problem type and wording. Ann holds a passkey, Bo has only a device
// sign-in and no passkey, and the table builds on both.
TEST_F(PasskeyRoutes, RefusalsAsProblems) {
  std::string ann = browser("Ann");
  confirm(ann);
  SoftAuthenticator a;
  ASSERT_EQ(add(ann, a).status, 201);
  std::string device;
  account("Bo", false, device);

  // The two sign-in cases that must reach the check of the reply each get a ceremony of their own.
  // A ceremony works once, so sharing one would turn the second 401 into a 409.
  Sent opts = call("POST", "/api/auth/passkey/options", "");
  auto broken = a.assertion(kSite, session_of(opts), handle_of("Ann"));
  broken.break_signature = true;
  // This authenticator was never added, yet its assertion carries Ann's handle: a right handle
  // does not help a credential the server has not seen.
  SoftAuthenticator stranger;
  Sent opts2 = call("POST", "/api/auth/passkey/options", "");
  auto unknown = stranger.assertion(kSite, session_of(opts2), handle_of("Ann"));
  // Well formed but with a ceremony that was never handed out, so it passes the check of its shape
  // and ends in 409.
  const std::string gone = R"({"ceremony":"ab","credential":{}})";
  struct Case {
    const char* name;
    std::string method, target, token, body, origin;
    int status;
    const char* slug;  // "" for a plain problem
    const char* detail;
  };
  // The two 401 cases share one detail and differ only in the slug. The renaming case uses an id
  // that no add() returned and still gets 422, so the name is judged before a missing passkey is
  // reported.
  const Case cases[] = {
      // A bearer token passes the cross-origin check that Host would fail.
      {"plain http by name", "POST", "/api/auth/passkey/options", ann, "",
       "http://media.example.org", 422, "passkey-address",
       "passkeys need an https:// address by name"},
      {"used or unknown ceremony", "POST", "/api/auth/passkey/login", "", gone,
       std::string(kOrigin), 409, "passkey-ceremony-gone", "that took too long; try again"},
      {"a reply that does not check out", "POST", "/api/auth/passkey/login", "",
       reply(opts, a.encode(broken)), std::string(kOrigin), 401, "passkey-refused",
       "that passkey didn't work here"},
      {"a passkey this server does not know", "POST", "/api/auth/passkey/login", "",
       reply(opts2, stranger.encode(unknown)), std::string(kOrigin), 401, "passkey-unknown",
       "that passkey didn't work here"},
      {"adding from a device", "POST", "/api/auth/passkeys/options", device, "",
       std::string(kOrigin), 403, "passkey-browser-only",
       "passkeys are added and removed in a browser"},
      {"adding unconfirmed", "POST", "/api/auth/passkeys/options", browser("Cy"), "",
       std::string(kOrigin), 403, "confirm-password", "confirm it's you first"},
      {"confirming with none here", "POST", "/api/auth/confirm/passkey/options", device, "",
       std::string(kOrigin), 404, "", "passkey not found"},
      {"credential not an object", "POST", "/api/auth/confirm/passkey", device,
       R"({"ceremony":"ab","credential":"x"})", std::string(kOrigin), 422, "",
       "credential is not valid JSON"},
      {"renaming to nothing", "PATCH", "/api/auth/passkeys/0123456789abcdef", ann,
       R"({"name":"   "})", std::string(kOrigin), 422, "",
       "a passkey's name is 1 to 64 characters"},
      {"removing one's own as an admin", "DELETE", "/api/users/1/passkeys", device, "",
       std::string(kOrigin), 403, "", nullptr},
  };
  // An empty slug skips the check of the type, and a null detail skips the check of the wording.
  // The trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(c.method, c.target, c.token, c.body, c.origin);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (*c.slug) {
      EXPECT_TRUE(problem_type(s).ends_with(std::string("/problems/") + c.slug)) << s.body;
    }
    if (c.detail) {
      EXPECT_EQ(s.json().at("detail").as_string(), c.detail) << s.body;
    }
  }
}

// The owner is refused for their own account with 409 and for an unknown one with 404, and then
// removes Ann's. Hers was the only passkey at localhost, so the site no longer counts as having
// any.
TEST_F(PasskeyRoutes, AnAdminRemovesSomeonesPasskeys) {
  std::string owner = browser("Owner", true);
  std::string ann = browser("Ann");
  confirm(ann);
  ASSERT_EQ(add(ann, SoftAuthenticator()).status, 201);
  int64_t ann_id = q_->get_user_by_name(ctx_, "Ann")->id;
  int64_t owner_id = q_->get_user_by_name(ctx_, "Owner")->id;
  EXPECT_EQ(call("DELETE", "/api/users/" + std::to_string(owner_id) + "/passkeys", owner).status,
            409);
  EXPECT_EQ(call("DELETE", "/api/users/987654/passkeys", owner).status, 404);
  EXPECT_EQ(call("DELETE", "/api/users/" + std::to_string(ann_id) + "/passkeys", owner).status,
            204);
  EXPECT_EQ(q_->count_user_passkeys(ctx_, ann_id).value(), 0);
  EXPECT_FALSE(passkeys_->site_has_passkeys(ctx_, "localhost"));
}

// The passkey is added while the part is on, because adding is itself a ceremony. After the
// rebuild the ceremonies answer 404, while listing, renaming and removing still work on it.
TEST_F(PasskeyRoutes, WhileOffTheCeremoniesAnswerPasskeysOff) {
  std::string ann = browser("Ann");
  confirm(ann);
  Sent added = add(ann, SoftAuthenticator());
  ASSERT_EQ(added.status, 201);
  const std::string id(added.json().at("id").as_string());
  build(true);
  const std::pair<const char*, const char*> ceremonies[] = {
      {"/api/auth/passkey/options", ""},
      {"/api/auth/passkey/login", R"({"ceremony":"ab","credential":{}})"},
      {"/api/auth/passkeys/options", ""},
      {"/api/auth/passkeys", R"({"ceremony":"ab","credential":{}})"},
      {"/api/auth/confirm/passkey/options", ""},
      {"/api/auth/confirm/passkey", R"({"ceremony":"ab","credential":{}})"},
  };
  // The bodies have the right shape, so the answer comes from the switch and not from a 422 about
  // the input.
  for (auto [target, body] : ceremonies) {
    SCOPED_TRACE(target);
    Sent s = call("POST", target, ann, body);
    EXPECT_EQ(s.status, 404) << s.body;
    EXPECT_TRUE(problem_type(s).ends_with("/problems/passkeys-off")) << s.body;
  }
  EXPECT_EQ(call("GET", "/api/auth/passkeys", ann).json().at("items").as_array().size(), 1u);
  EXPECT_EQ(call("PATCH", "/api/auth/passkeys/" + id, ann, R"({"name":"Still"})").status, 200);
  EXPECT_EQ(call("DELETE", "/api/auth/passkeys/" + id, ann).status, 204);
}

// The TV holds the secret and the person gets the code: the code looks up and approves the
// request, the secret collects the sign-in.
TEST_F(PasskeyRoutes, ATvPairsThroughTheRoutes) {
  std::string ann = browser("Ann");
  Sent start = call("POST", "/api/auth/pair", "",
                    R"({"client":{"deviceId":"tv1","name":"Living room TV"}})", "");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string code(start.json().at("code").as_string());
  const std::string secret(start.json().at("secret").as_string());
  EXPECT_EQ(start.json().at("linkPath").as_string(), "/link?code=" + code);
  EXPECT_EQ(start.json().at("intervalMs"), 2000);
  // The same claim is sent three times: pending before approval, approved with a token after it,
  // and 404 once the token has been collected.
  const std::string claim = R"({"secret":")" + secret + R"("})";
  Sent pending = call("POST", "/api/auth/pair/claim", "", claim, "");
  // Compares the whole body, so any further member in a pending answer, such as a token, fails the
  // test.
  EXPECT_EQ(json::serialize(pending.json()), R"({"status":"pending"})");

  Sent info = call("GET", "/api/auth/pair/" + code, ann);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().at("name"), "Living room TV");
  EXPECT_EQ(info.json().at("approved"), false);
  EXPECT_EQ(call("GET", "/api/auth/pair/ZZZZZZ", ann).status, 404);
  Sent approved = call("POST", "/api/auth/pair/" + code + "/approve", ann);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(call("POST", "/api/auth/pair/" + code + "/approve", ann).status, 409);

  Sent got = call("POST", "/api/auth/pair/claim", "", claim, "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json().at("status"), "approved");
  EXPECT_EQ(got.json().at("user").at("name"), "Ann");
  const std::string device(got.json().at("token").as_string());
  EXPECT_EQ(call("GET", "/api/auth/passkeys", device).status, 200);  // the TV is signed in
  EXPECT_EQ(call("POST", "/api/auth/pair/claim", "", claim, "").status, 404);

  // A device asking to sign itself out once another device is in: 403.
  Sent next = call("POST", "/api/auth/pair", "", R"({"client":{"deviceId":"tv2"}})", "");
  const std::string code2(next.json().at("code").as_string());
  // Approves the second device with the first TV's token. That is a device's sign-in, so
  // endSession is refused.
  Sent own = call("POST", "/api/auth/pair/" + code2 + "/approve", device, R"({"endSession":true})");
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.json().at("detail"),
            "only a browser's sign-in can sign itself out when the device is signed in");
}

}  // namespace
}  // namespace vc::api
