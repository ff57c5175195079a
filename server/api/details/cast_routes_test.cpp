// The cast token route over HTTP (the real sign-in service, a fake clock,
// a fake interface list) and the address rules it offers receivers.
#include "api/details/cast_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "netguard/guard.h"
#include "netguard/server_addresses.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::Sent;
using testing::TestRequest;

TEST(OwnOrigin, OnlyAPlainHostAReceiverCouldReach) {
  // The guard's one prefix is the single loopback address, whose X-Forwarded-Proto is then
  // believed.
  auto proxy = std::shared_ptr<netguard::Guard>(
      netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")}, {}, {}));
  struct Case {
    const char* host;
    bool https;  // the trusted proxy saw HTTPS
    const char* want;
  };
  // The first four rows give an origin with the host's case and port kept as sent; "" in the rest
  // means no origin. Names ending in .ts.net are refused in either case, even over HTTPS. The last
  // rows are malformed: a user part, a path, an empty or non-numeric port, a space, an escape, a
  // query, and brackets without an IPv6 address.
  const Case cases[] = {
      {"192.168.1.9:27587", false, "http://192.168.1.9:27587"},
      {"Media.Example:8080", false, "http://Media.Example:8080"},
      {"media.example", true, "https://media.example"},
      {"[fd00::5]:27587", false, "http://[fd00::5]:27587"},
      {"localhost:27587", false, ""},
      {"box.localhost", false, ""},
      {"den.tail1234.ts.net", true, ""},
      {"DEN.TAIL1234.TS.NET", true, ""},
      {"100.101.102.103:27587", false, ""},
      {"127.0.0.1:27587", false, ""},
      {"[::1]:27587", false, ""},
      {"", false, ""},
      {"user@media.example", false, ""},
      {"media.example/path", false, ""},
      {"media.example:", false, ""},
      {"media.example:port", false, ""},
      {"media example", false, ""},
      {"me%64ia.example", false, ""},
      {"media.example?x=1", false, ""},
      {"[v1.x]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The header is sent in both cases, so "http" is also stated outright and not merely assumed.
    TestRequest r{.headers = {{"Host", c.host}, {"X-Forwarded-Proto", c.https ? "https" : "http"}}};
    http::Request req = testing::make_request(r);
    EXPECT_EQ(netguard::own_origin(req, proxy.get()), c.want);
  }
}

TEST(CastPathAllowed, FileRoutesNeedADecimalId) {
  struct Case {
    const char* path;
    bool want;
  };
  // "-3" passes because the id is signed. The twenty nines exceed the 64-bit maximum of
  // 9223372036854775807, so they fail although every character is a digit. "abc/stream" passes
  // because only playback and progress have their id checked.
  const Case cases[] = {
      {"/api/files/12/playback", true},  {"/api/files/-3/progress", true},
      {"/api/files/x1/playback", false}, {"/api/files/1x/progress", false},
      {"/api/files//progress", false},   {"/api/files/99999999999999999999/playback", false},
      {"/api/files/abc/stream", true},   {"/api/server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cast_path_allowed(c.path), c.want);
  }
}

// Accounts and sessions live in the base fixture, not in the frame, so a test can call build again
// with other options and go on using a session it already has.
class CastRoute : public testing::SignedInFrame {
 protected:
  // The base must run first, since the store is made from its q_, and the store must exist before
  // build takes its address.
  void SetUp() override {
    SignedInFrame::SetUp();
    settings_ = std::make_unique<settings::Store>(*q_);
    build(true);
  }
  void build(bool enabled) {
    Deps d = deps();
    d.cast = {.enabled = enabled, .url = "https://cast.example", .host = "", .port = 27587};
    d.settings = settings_.get();
    d.interfaces = [this] {
      ++interface_reads_;
      return std::vector<std::string>{"192.168.1.9", "8.8.8.8", "10.0.0.4"};
    };
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  // An empty token sends no Authorization header at all. The default host equals the first fake
  // interface address, so the request's origin and a LAN entry coincide.
  Sent call(std::string method, std::string target, const std::string& token,
            std::string host = "192.168.1.9:27587") {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Host", std::move(host)}};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // Gives "" when the body is no object or has no string under "detail".
  static std::string detail(const Sent& s) {
    json::value v = s.json();
    const json::value* t = v.is_object() ? v.as_object().if_contains("detail") : nullptr;
    return t && t->is_string() ? std::string(t->as_string()) : "";
  }

  int interface_reads_ = 0;
  std::unique_ptr<settings::Store> settings_;  // the server's id and name
  // Declared after settings_, so it is destroyed first and never outlives the store it was given a
  // raw pointer to.
  std::unique_ptr<Frame> frame_;
};

TEST_F(CastRoute, ASessionGetsATokenThatOpensOnlyCastRoutes) {
  std::string session;
  account("Ann", false, session);
  Sent s = call("POST", "/api/auth/cast-token", session);
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string token(s.json().at("token").as_string());
  EXPECT_TRUE(token.starts_with("c1.")) << token;
  EXPECT_EQ(token.size(), 80u);
  EXPECT_EQ(s.json().at("param"), "access_token");
  // Twelve hours after the call: the fake clock stands at 07:08:09.
  EXPECT_EQ(s.json().at("expiresAt"), "2026-03-05T19:08:09Z");
  EXPECT_EQ(json::serialize(s.json().at("urls")),
            R"(["https://cast.example","http://192.168.1.9:27587","http://10.0.0.4:27587"])");
  EXPECT_EQ(call("POST", "/api/auth/cast-token", session).status, 200);
  EXPECT_EQ(interface_reads_, 2);  // read afresh for every call

  // The cast fact belongs to method and path together: GET on the preferences opens, PUT on the
  // same path below does not. The status route still answers, but names no user.
  EXPECT_EQ(call("GET", "/api/me/preferences", token).status, 200);
  EXPECT_EQ(call("GET", "/api/server", token).status, 200);
  EXPECT_EQ(call("GET", "/api/auth/sessions", token).status, 401);
  EXPECT_EQ(call("PUT", "/api/me/preferences", token).status, 401);
  EXPECT_EQ(call("GET", "/api/auth/status", token).json().as_object().contains("user"), false);

  // Nobody at localhost gets an own origin; the list never is null.
  build(true);
  Sent local = call("POST", "/api/auth/cast-token", session, "localhost:27587");
  ASSERT_EQ(local.status, 200);
  // The configured address and the two LAN addresses remain; the missing origin leaves no empty
  // entry.
  EXPECT_EQ(local.json().at("urls").as_array().size(), 3u);
}

TEST_F(CastRoute, RenewalWithTheCastTokenAndItsEnd) {
  std::string session;
  account("Ann", false, session);
  const std::string first(
      call("POST", "/api/auth/cast-token", session).json().at("token").as_string());
  // Moving the clock makes the renewed expiry differ from the first, 20:08:09 instead of 19:08:09.
  clock_.advance(1h);
  Sent renewed = call("POST", "/api/auth/cast-token", first);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json().at("expiresAt"), "2026-03-05T20:08:09Z");  // 12 hours after the call
  const std::string second(renewed.json().at("token").as_string());
  EXPECT_NE(second, first);

  // One second past the renewed token's end, so the clock reads 20:08:10. The session outlasts
  // this and can issue again below.
  clock_.advance(12h + 1s);
  Sent late = call("POST", "/api/auth/cast-token", second);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(detail(late), "sign in required");

  // A renewed token dies with the sender's session too.
  const std::string third(
      call("POST", "/api/auth/cast-token", session).json().at("token").as_string());
  const std::string fourth(
      call("POST", "/api/auth/cast-token", third).json().at("token").as_string());
  // The fourth token came from the third, not from the session directly, yet the logout has to
  // reach it through that chain.
  ASSERT_TRUE(auth_->logout(ctx_, session));
  EXPECT_EQ(call("GET", "/api/me/preferences", fourth).status, 401);
  EXPECT_EQ(call("POST", "/api/auth/cast-token", fourth).status, 401);
  EXPECT_EQ(call("POST", "/api/auth/cast-token", "").status, 401);
}

TEST_F(CastRoute, CastingOffRefusesTheRouteAndEveryCastToken) {
  std::string session;
  account("Ann", false, session);
  const std::string token(
      call("POST", "/api/auth/cast-token", session).json().at("token").as_string());
  // The token was made while casting was on, so it is refused for the setting, not for its age.
  build(false);
  Sent off = call("POST", "/api/auth/cast-token", session);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(detail(off), "casting is turned off on this server");
  EXPECT_EQ(call("GET", "/api/me/preferences", token).status, 401);
  // The handler would answer 404 here, as it did for the session, so a 401 shows the token was
  // turned away before reaching it.
  EXPECT_EQ(call("POST", "/api/auth/cast-token", token).status, 401);
}

}  // namespace
}  // namespace vc::api
