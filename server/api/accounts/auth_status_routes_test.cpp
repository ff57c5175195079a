// The sign-in status and the signed-in person over HTTP: the real sign-in
// service with its passkey part, the real limits service, a guard that
// trusts a proxy on this machine, and a fixed bot check.
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "auth/passkeys.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

class FixedCheck final : public Challenge {
 public:
  explicit FixedCheck(std::string provider) : provider_(std::move(provider)) {}
  std::vector<ChallengeProvider> providers() const override { return {}; }
  std::string active_provider() const override { return provider_; }
  std::string active_site_key() const override { return "public-site-key"; }

 private:
  std::string provider_;
};

// Where a request comes from: the client behind the trusted proxy, and
// whether the proxy saw HTTPS.
struct From {
  std::string client;
  bool https = false;
  std::string host = "media.example.org";
};
const From kHome{"192.168.1.7"};
const From kAwayHttp{"8.8.8.8"};
const From kAwayHttps{"8.8.8.8", true};

class AuthStatusRoute : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    // The order matters: passkeys_ is a plain pointer obtained from auth_, so it is read once
    // make_auth has run, and build() then hands both of them to the routes.
    make_auth({.passkeys = auth::PasskeyPart{}});
    passkeys_ = auth_->passkeys();
    build(true, "");
  }
  // Tests may call this again halfway through: it replaces the router and the guard but keeps
  // auth_ and its accounts. Because the guard is new, an earlier set_remote_admin does not carry
  // over. An empty check leaves the challenge as deps() supplied it.
  void build(bool with_service, std::string check) {
    Deps d = deps();
    guard_ = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    d.net = guard_;
    d.auth = std::make_shared<ServiceSignIn>(auth_, passkeys_);
    d.passkeys = passkeys_;
    if (!check.empty()) d.challenge = std::make_shared<FixedCheck>(check);
    // All three sign-in members are swapped together, after the assignments above, so that no part
    // of the real service stays reachable through the frame.
    if (!with_service) {
      d.auth_service = &no_sign_in();
      d.auth = &sign_in_off();
      d.passkeys = no_sign_in().passkeys();
    }
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  // The client's address and scheme travel only in the forwarded headers, which is how one process
  // can play a visitor from home or from away. An empty token sends no Authorization header at
  // all, so the request is signed out rather than badly signed in.
  Sent get(const std::string& target, const std::string& token, const From& from = kHome) {
    TestRequest r{.target = target};
    r.headers = {{"Host", from.host},
                 {"X-Forwarded-For", from.client},
                 {"X-Forwarded-Proto", from.https ? "https" : "http"}};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // The members of the status answer, by name.
  json::object status(const std::string& token, const From& from = kHome) {
    // A helper that returns a value cannot use ASSERT, so a bad status is recorded here and the
    // test goes on. An answer that is not an object becomes an empty one, and the caller's next
    // at() then fails.
    Sent s = get("/api/auth/status", token, from);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object();
  }
  // Comparing whole key sets also catches a member that should not be there, which looking up
  // single names would miss.
  static std::set<std::string> keys(const json::object& o) {
    std::set<std::string> out;
    for (const auto& kv : o) out.insert(std::string(kv.key()));
    return out;
  }
  // Needs a token with a live session; value() throws on anything else, which ends the test.
  auth::User user_of(const std::string& token) {
    return auth_->validate_session(ctx_, token).value();
  }

  auth::Passkeys* passkeys_ = nullptr;
  std::shared_ptr<netguard::Guard> guard_;
  std::unique_ptr<Frame> frame_;
};

TEST_F(AuthStatusRoute, BeforeTheFirstAccountSetUpWorksOnlyFromATrustedNetwork) {
  json::object home = status("");
  EXPECT_EQ(home.at("setupRequired"), true);
  EXPECT_EQ(home.at("adminAllowed"), true);
  EXPECT_EQ(keys(home),
            (std::set<std::string>{"setupRequired", "adminAllowed", "passkeysOn", "restoreKeys"}));
  // This request comes over HTTPS, so adminAllowed can be false only because of the address.
  json::object away = status("", kAwayHttps);
  EXPECT_EQ(away.at("adminAllowed"), false);
  EXPECT_EQ(away.at("setupRequired"), true);

  // With sign-in off there is no first account to create, so setupRequired is false even though no
  // account exists, and the two passkey-related members disappear.
  build(false, "");
  EXPECT_EQ(keys(status("")), (std::set<std::string>{"setupRequired", "adminAllowed"}));
  EXPECT_EQ(status("").at("setupRequired"), false);
}

TEST_F(AuthStatusRoute, APersonAndAnAdminAtHomeAndAway) {
  std::string member_token, admin_token;
  const int64_t member = account("Kid", false, member_token);
  const int64_t admin = account("Owner", true, admin_token);
  limit(member, admin, {});

  json::object m = status(member_token, kAwayHttp);
  EXPECT_EQ(m.at("setupRequired"), false);
  EXPECT_EQ(m.at("user").at("name"), "Kid");
  EXPECT_EQ(m.at("user").at("maxQuality"), "1080p");
  EXPECT_EQ(m.at("adminAllowed"), false);  // not on a trusted network
  // These two members are for admins. A member is told adminAllowed and nothing about the reason.
  EXPECT_FALSE(m.contains("onAdminNetwork"));
  EXPECT_FALSE(m.contains("adminLimit"));
  EXPECT_EQ(status(member_token).at("adminAllowed"), true);

  struct Case {
    const char* name;
    From from;
    bool remote_admin;
    bool allowed;
    bool on_admin_network;
    const char* limit;  // "" for none
  };
  // At home plain HTTP is enough. From away both remote admin and HTTPS are needed, and the
  // network reason comes first: HTTP with remote admin off reports "network", and only once remote
  // admin is on does the same request report "https".
  const Case cases[] = {
      {"at home", kHome, false, true, true, ""},
      {"away over HTTP, remote admin off", kAwayHttp, false, false, false, "network"},
      {"away over HTTP, remote admin on", kAwayHttp, true, false, false, "https"},
      {"away over HTTPS, remote admin off", kAwayHttps, false, false, false, "network"},
      {"away over HTTPS, remote admin on", kAwayHttps, true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame shares this guard, so the switch takes effect on the next request without another
    // build().
    guard_->set_remote_admin(c.remote_admin);
    json::object a = status(admin_token, c.from);
    EXPECT_EQ(a.at("user").at("isAdmin"), true);
    EXPECT_FALSE(a.at("user").as_object().contains("maxQuality"));
    EXPECT_EQ(a.at("adminAllowed"), c.allowed);
    EXPECT_EQ(a.at("onAdminNetwork"), c.on_admin_network);
    if (std::string(c.limit).empty()) {
      EXPECT_FALSE(a.contains("adminLimit"));
    } else {
      EXPECT_EQ(a.at("adminLimit"), c.limit);
    }
    EXPECT_FALSE(a.contains("confirmedUntil"));
  }
}

TEST_F(AuthStatusRoute, ConfirmationsByPasswordAndByPasskey) {
  std::string member_token, admin_token;
  account("Kid", false, member_token);
  account("Owner", true, admin_token);
  const auth::User admin = user_of(admin_token);
  const auth::User member = user_of(member_token);
  ASSERT_TRUE(auth_->confirm_password(ctx_, "correct horse battery", admin));
  {
    // record_passkey_confirmation_locked expects its caller to hold the grants lock. The inner
    // block lets go of it before the status requests below run. Recording the confirmation
    // directly also spares the test a real passkey exchange.
    auto lock = auth_->hold_grants();
    auth_->record_passkey_confirmation_locked(member);
  }
  json::object a = status(admin_token);
  EXPECT_EQ(a.at("confirmedWith"), "password");
  // The test clock stands still between the two confirmations, so password and passkey end at the
  // same moment, and after the ten minutes added below the admin's has lapsed.
  EXPECT_EQ(a.at("confirmedUntil"), "2026-03-05T07:18:09Z");
  EXPECT_EQ(a.at("adminConfirmedUntil"), a.at("confirmedUntil"));
  json::object m = status(member_token);
  EXPECT_EQ(m.at("confirmedWith"), "passkey");
  EXPECT_EQ(m.at("confirmedUntil"), "2026-03-05T07:18:09Z");
  EXPECT_FALSE(m.contains("adminConfirmedUntil"));
  clock_.advance(std::chrono::minutes(10));
  EXPECT_FALSE(status(admin_token).contains("confirmedUntil"));
}

TEST_F(AuthStatusRoute, PasskeysAreOfferedOnlyWhereTheyCanWork) {
  std::string token;
  const int64_t id = account("Ann", false, token);
  // The row goes straight into the database with made-up key bytes, which is enough because
  // nothing here signs in with it. What counts is rp_id, which equals the default host in From.
  ASSERT_TRUE(q_->create_passkey(ctx_, {.public_id = "0123456789abcdef",
                                        .user_id = id,
                                        .credential_id = {1, 2, 3},
                                        .public_key = {4, 5, 6},
                                        .rp_id = "media.example.org",
                                        .origin = "https://media.example.org",
                                        .attestation_type = "none",
                                        .name = "Laptop"}));
  // The row was written behind the passkey part's back, so its site cache is emptied; otherwise
  // the status could still rest on what was known before the row existed.
  passkeys_->clear_site_cache();
  json::object https = status(token, kAwayHttps);
  EXPECT_EQ(https.at("passkeys"), true);
  EXPECT_EQ(https.at("passkeysHere"), 1);
  json::object http = status("", kHome);
  EXPECT_FALSE(http.contains("passkeys"));
  // Only the host differs from the request that worked: same person, same HTTPS. A passkey made
  // for media.example.org is no use on other.example.org, so neither member appears.
  From other = kAwayHttps;
  other.host = "other.example.org";
  json::object elsewhere = status(token, other);
  EXPECT_FALSE(elsewhere.contains("passkeys"));
  EXPECT_FALSE(elsewhere.contains("passkeysHere"));

  auth_->set_restore_keys_off(true);
  EXPECT_FALSE(status("").contains("restoreKeys"));
}

TEST_F(AuthStatusRoute, TheBotCheckIsNamedWithItsSiteKey) {
  struct Case {
    const char* provider;
    bool turnstile_key;
  };
  for (const Case& c : {Case{"turnstile", true}, Case{"recaptcha", false}}) {
    SCOPED_TRACE(c.provider);
    build(true, c.provider);
    json::object s = status("");
    EXPECT_EQ(s.at("challenge").at("provider"), c.provider);
    EXPECT_EQ(s.at("challenge").at("siteKey"), "public-site-key");
    // turnstileSiteKey appears beside the challenge object for Turnstile alone, although
    // FixedCheck returns the same site key for reCAPTCHA.
    EXPECT_EQ(s.contains("turnstileSiteKey"), c.turnstile_key);
  }
}

TEST_F(AuthStatusRoute, MeShowsTheViewersHighestQuality) {
  std::string member_token, admin_token;
  const int64_t member = account("Kid", false, member_token);
  const int64_t admin = account("Owner", true, admin_token);
  limit(member, admin, {});
  // Unlike the status route, which answers 200 to a signed-out visitor, this one needs a session.
  EXPECT_EQ(get("/api/auth/me", "").status, 401);
  Sent kid = get("/api/auth/me", member_token);
  ASSERT_EQ(kid.status, 200) << kid.body;
  EXPECT_EQ(kid.json().at("name"), "Kid");
  EXPECT_EQ(kid.json().at("maxQuality"), "1080p");
  // An admin seeing the server as the person is still themself.
  TestRequest r{.target = "/api/auth/me",
                .headers = {{"Authorization", "Bearer " + admin_token},
                            {"X-View-As", std::to_string(member)},
                            {"X-Forwarded-For", "192.168.1.7"}}};
  // The request is built by hand because get() has no way to add X-View-As. The name stays the
  // admin's while maxQuality becomes 1080p, the member's: the quality follows the person being
  // viewed as.
  Sent as = run(frame_->router->handler(), r);
  ASSERT_EQ(as.status, 200) << as.body;
  EXPECT_EQ(as.json().at("name"), "Owner");
  EXPECT_EQ(as.json().at("maxQuality"), "1080p");
}

}  // namespace
}  // namespace vc::api
