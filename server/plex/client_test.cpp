/*
 * Checks the Plex client, its secret types and the device sign-in against local fake servers.
 * Tables of cases pin the origin rules, the path gate, the kinds given to HTTP statuses and the
 * expiry of a PIN, while request counts show that a refused call sent nothing. The later tests
 * cover what secrets look like when printed, the device key with its signed claims, and a whole
 * sign-in from PIN to account against FakePlex. The helpers opts and client_at supply the client
 * identifier "dev-1", the product "VellumCast" and the token "tok" unless a test passes others.
 */
#include "plex/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "httpx/fake_server.h"
#include "plex/ed25519.h"
#include "plex/fake_plex.h"

namespace vc::plex {
namespace {

// The product is set here, so tests that need the default product build their Options by hand.
Options opts(std::string id = "dev-1") {
  return {.client_identifier = std::move(id), .product = "VellumCast"};
}

// A refused create is recorded as a test failure and gives nullptr. Callers use the result at
// once, so they pass only origins and options that create accepts.
std::unique_ptr<Client> client_at(const std::string& origin, std::string token = "tok",
                                  Options o = opts()) {
  auto c = Client::create(origin, std::move(token), std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Each row has one reason to be refused, apart from the row that proves the order of the checks.
// Ports 0 and 65536 lie just outside the accepted range, and the two rows around kMaxResponseCap
// show that the cap itself is still allowed.
TEST(PlexClient, OriginsAndChecksInOrder) {
  struct Case {
    std::string origin, token, client_id;
    int64_t limit;
    std::string want;  // "" accepted, else the kind
  } cases[] = {
      {"https://plex.example:32400", "", "c", 0, ""},
      {"http://192.168.1.5:32400/", "", "c", 0, ""},
      {"http://192.168.1.5:0", "", "c", 0, "invalid_origin"},
      {"http://192.168.1.5:65536", "", "c", 0, "invalid_origin"},
      {"http://h:32400/web", "", "c", 0, "invalid_origin"},
      {"http://h:32400?", "", "c", 0, "invalid_origin"},
      {"http://h:32400#f", "", "c", 0, "invalid_origin"},
      {"http://u:p@h:32400", "", "c", 0, "invalid_origin"},
      {"ftp://h", "", "c", 0, "invalid_origin"},
      {"http://:32400", "", "c", 0, "invalid_origin"},
      // The CR/LF check comes before the missing client identifier.
      {"https://h", "a\nb", "", 0, "invalid_credentials"},
      {"https://h", "", "", 0, "missing_client_identifier"},
      {"https://h", "", "c", kMaxResponseCap, ""},
      {"https://h", "", "c", kMaxResponseCap + 1, "invalid_response_limit"},
      {"https://h", "", "c", -1, "invalid_response_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.want);
    // The product is left empty and no HTTP client is given, so the accepted rows also go through
    // the branch in which create makes its own. Nothing is sent, which is why the hosts need not
    // exist.
    auto got = Client::create(c.origin, c.token,
                              {.client_identifier = c.client_id, .max_response_bytes = c.limit});
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), c.want);
    }
  }
  // A limit of 0 and an empty product stand for the defaults, and the getters must show the values
  // put in their place.
  auto d = Client::create("https://h", "", {.client_identifier = "c"});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->max_response_bytes(), kDefaultMaxResponse);
  EXPECT_EQ((*d)->product(), kDefaultProduct);
}

// The fake answers any path with 200, so a refusal can come only from the gate and not from a
// missing route.
TEST(PlexClient, GateMatchesWholePathsPerMethodBeforeAnyTraffic) {
  httpx::FakeServer srv;
  srv.fallback(
      [](const httpx::FakeRequest&) { return httpx::FakeReply{.status = 200, .body = "{}"}; });
  auto c = client_at(srv.url());
  struct Case {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"GET", "/library/sections/12/all", true},
      {"GET", "/library/sections/abc/all", false},
      {"GET", "/library/sections/12/all/extra", false},
      {"GET", "/library/sections//all", false},
      {"POST", "/api/v2/pins/7", false},
      {"POST", "/api/v2/pins", true},
      {"GET", "/api/users", true},
      {"GET", "/api/users/", true},
      {"GET", "/api/servers/abc-_9/shared_servers", true},
      {"GET", "/api/servers/a.b/shared_servers", false},
      {"POST", "/api/home/users/5/switch", true},
      {"PUT", "/:/scrobble", false},
      {"get", "/identity", false},
      {"DELETE", "/identity", false},
      {"GET", "/", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    // The count is taken anew for each row: an allowed call must raise it by exactly one, a
    // refused call must leave it alone.
    const size_t before = srv.request_count();
    auto got = c->Do(Context{}, k.method, k.path, {}, std::nullopt);
    if (k.allowed) {
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_EQ(srv.request_count(), before + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), "unsupported_operation");
      EXPECT_EQ(srv.request_count(), before);
    }
  }
}

// The row with 100000 seconds exceeds a day of 86400 seconds, so its wait is cut to 24 hours. The
// 401 row shows that a wait is kept for kinds other than "rate_limit", and 502 stands for the
// statuses without a kind of their own.
TEST(PlexClient, StatusesBecomeKinds) {
  httpx::FakeServer srv;
  struct Case {
    int status;
    std::string retry_after, kind;
    Duration wait;
  } cases[] = {
      {302, "", "redirect", Duration{0}},
      {401, "30", "authorization", std::chrono::seconds(30)},
      {403, "100000", "authorization", std::chrono::hours(24)},
      {498, "", "authorization", Duration{0}},
      {404, "", "unavailable", Duration{0}},
      {429, "5", "rate_limit", std::chrono::seconds(5)},
      {502, "", "http", Duration{0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    httpx::FakeReply reply{.status = k.status, .body = "{}"};
    if (!k.retry_after.empty()) reply.headers.push_back({"Retry-After", k.retry_after});
    // The target is on the same fake, so following the redirect would add a request and break the
    // total compared after the loop.
    if (k.status == 302) reply.headers.push_back({"Location", srv.url("/identity")});
    srv.route("GET", "/accounts", reply);
    auto got = client_at(srv.url())->Do(Context{}, "GET", "/accounts", {}, std::nullopt);
    ASSERT_FALSE(got);
    // The detail is read directly because error_kind gives only the kind, while status and wait
    // are checked here too.
    const auto* p = failure_of(got.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, k.kind);
    EXPECT_EQ(p->status_code, k.status);
    EXPECT_EQ(p->retry_after, k.wait);
    EXPECT_EQ(got.error().message(), fmt::format("plex: {} (HTTP {})", k.kind, k.status));
  }
  EXPECT_EQ(srv.requests().size(), std::size(cases));  // the redirect was not followed
  EXPECT_EQ(failure("transport").message(), "plex: transport");
}

// The body is 100 bytes that are not JSON. Do returns the raw text without parsing it, so only the
// size decides: a limit of 100 passes and 99 fails.
TEST(PlexClient, ReplyBodyLimitIsExact) {
  httpx::FakeServer srv;
  srv.route("GET", "/identity", {.status = 200, .body = std::string(100, 'x')});
  auto at = client_at(srv.url(), "", {.client_identifier = "c", .max_response_bytes = 100});
  EXPECT_TRUE(at->Do(Context{}, "GET", "/identity", {}, std::nullopt));
  auto under = client_at(srv.url(), "", {.client_identifier = "c", .max_response_bytes = 99});
  auto got = under->Do(Context{}, "GET", "/identity", {}, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(error_kind(got.error()), "response_too_large");
}

TEST(PlexClient, HeadersTokenOnlyWhenSetAndContextErrorsAsThemselves) {
  httpx::FakeServer srv;
  srv.route("GET", "/identity", {.status = 200, .body = "{}"});
  ASSERT_TRUE(client_at(srv.url(), "")->Do(Context{}, "GET", "/identity", {}, std::nullopt));
  ASSERT_TRUE(client_at(srv.url(), "secret")->Do(Context{}, "GET", "/identity", {}, std::nullopt));
  // The requests are in the order sent: index 0 came from the client without a token, index 1 from
  // the one with "secret".
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  bool has_token = false;
  // The header must be absent altogether, not just empty, so the names are searched instead of
  // reading a value.
  for (const auto& h : reqs[0].headers) has_token |= h.name == "X-Plex-Token";
  EXPECT_FALSE(has_token);
  EXPECT_EQ(reqs[1].header("X-Plex-Token"), "secret");
  EXPECT_EQ(reqs[1].header("X-Plex-Client-Identifier"), "dev-1");
  EXPECT_EQ(reqs[1].header("X-Plex-Product"), "VellumCast");
  EXPECT_EQ(reqs[1].header("Accept"), "application/json");

  CancelSource cancel{Context{}};
  // Cancelling before the call makes the outcome independent of how fast the fake replies. send
  // finds the context ended and passes its error on without a Plex detail.
  cancel.cancel();
  auto got = client_at(srv.url())->Do(cancel.context(), "GET", "/identity", {}, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(error_kind(got.error()), "canceled");
  // An error with neither a Plex detail nor a context kind ends as "unknown", whereas wrapping a
  // Plex failure must keep its detail within reach.
  EXPECT_EQ(error_kind(vc::Error::internal("disk")), "unknown");
  EXPECT_EQ(error_kind(failure("rate_limit").wrap("outer")), "rate_limit");

  srv.route("GET", "/accounts", {.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
  // create takes the 200 ms from this client's options. The reply is held back for 5 seconds, so
  // the HTTP client gives up while the context has no error, and the kind is "transport" and not
  // "timeout".
  auto http = std::make_shared<httpx::Client>(
      httpx::ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto slow = client_at(srv.url(), "", {.client_identifier = "c", .http_client = http});
  auto timed = slow->Do(Context{}, "GET", "/accounts", {}, std::nullopt);
  ASSERT_FALSE(timed);
  EXPECT_EQ(error_kind(timed.error()), "transport");  // the client's own time-out
}

// Formatting, logging, debug text and JSON are separate ways out for a secret, so each form is
// checked by itself.
TEST(PlexSecrets, EveryPrintedFormIsRedacted) {
  const Credential c("tok-123");
  EXPECT_EQ(fmt::format("{}", c), "[redacted]");
  EXPECT_EQ(c.log_value(), "[redacted]");
  EXPECT_EQ(c.debug(), "plex.Credential{[redacted]}");
  Resource r;
  r.credential = c;
  EXPECT_EQ(json::serialize(json::to_value(c)), "\"[redacted]\"");
  auto key = DeviceKey::from_seed(std::string(32, '\x07'));
  ASSERT_TRUE(key);
  EXPECT_EQ(fmt::format("{}", *key), "[redacted device key]");
  EXPECT_EQ(key->debug(), "plex.DeviceKey{[redacted]}");
  Pin pin(5, "SECRETCODE", Time::from_unix(100), "c", "p", key->key_id());
  EXPECT_EQ(fmt::format("{}", pin), "[redacted Plex PIN]");
  EXPECT_EQ(pin.debug(), "plex.PIN{[redacted]}");
  // A PIN in JSON keeps its id, which is not secret, but must drop the code. Both are checked,
  // since an empty object would pass the first test alone.
  const std::string pj = json::serialize(vc_to_json(pin));
  EXPECT_EQ(pj.find("SECRETCODE"), std::string::npos);
  EXPECT_NE(pj.find("\"id\":5"), std::string::npos);
}

TEST(PlexDeviceKey, FixedSeedGivesFixedKeyIdAndSignature) {
  // RFC 8032 test 1.
  const std::string seed =
      *crypto::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // A key made from a known seed gives the same public key on any run, so the results can be
  // compared with constants.
  auto key = DeviceKey::from_seed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_jwk().x, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // The key id is the thumbprint of the public key. The next check computes it again from the JSON
  // text, where member order and the lack of spaces matter because the hash covers the exact
  // bytes.
  EXPECT_EQ(key->key_id(), jwk_thumbprint("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"));
  // RFC 7638's canonical form over exactly crv, kty, x.
  EXPECT_EQ(
      key->key_id(),
      crypto::base64url_encode(
          crypto::sha256(
              R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"),
          crypto::Padding::Unpadded));
  auto sig = ed25519::sign(seed, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(crypto::hex_encode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(key->seed(), seed);
  auto again = DeviceKey::from_seed(seed);
  EXPECT_EQ(again->key_id(), key->key_id());
  // The seed must be exactly 32 bytes; one byte less and one more are both refused.
  for (size_t n : {31u, 33u}) {
    auto bad = DeviceKey::from_seed(std::string(n, 'a'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_kind(bad.error()), "invalid_device_key");
  }

  // Takes the text between the first and the last dot, which is the claims part of a JWT, and
  // decodes it without checking the signature. The object is returned by value because the parsed
  // document is a temporary.
  auto claims_of = [](const std::string& jwt) {
    auto a = jwt.find('.'), b = jwt.rfind('.');
    return json::parse(
               *crypto::base64url_decode(jwt.substr(a + 1, b - a - 1), crypto::Padding::Unpadded))
        ->get_object();
  };
  // The two tokens differ only in the nonce: an empty one leaves the claim out, a given one is
  // carried as it stands.
  auto poll = key->device_jwt("plex.tv", "iss-1", "", Time::from_unix(1000));
  auto refresh = key->device_jwt("plex.tv", "iss-1", "n-1", Time::from_unix(1000));
  ASSERT_TRUE(poll && refresh);
  auto pc = claims_of(*poll), rc = claims_of(*refresh);
  EXPECT_FALSE(pc.contains("nonce"));
  EXPECT_EQ(rc.at("nonce").as_string(), "n-1");
  // The token lives 300 seconds from the time passed in, so 1000 gives an expiry of 1300 whatever
  // the clock says.
  EXPECT_EQ(pc.at("exp").as_int64() - pc.at("iat").as_int64(), 300);
  // Comparing the whole text also pins the scope and the order of the claims, and would catch an
  // added one.
  EXPECT_EQ(
      json::serialize(rc),
      R"({"aud":"plex.tv","iss":"iss-1","iat":1000,"exp":1300,"nonce":"n-1","scope":"restricted"})");
}

TEST(PlexSignIn, AFailedPollNamesNeitherTheJwtNorThePin) {
  // A port nobody listens on: the poll fails as "transport" and its cause
  // keeps the address without the query that carries the device JWT.
  uint16_t port = 0;
  {
    // The fake lives only inside this block. Its port is noted and then given up, so the
    // connection below should be refused.
    httpx::FakeServer gone;
    port = gone.port();
  }
  auto key = DeviceKey::from_seed(std::string(32, '\x02'));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto c = client_at(origin, "", opts("vellumcast-x"));
  // Client identifier, product and key id agree with the client and key used, and the expiry lies
  // ahead. A PIN that failed the checks made before sending would never reach the network failure
  // wanted here.
  Pin pin(5, "CODE", Time::now().add(std::chrono::minutes(5)), "vellumcast-x", "VellumCast",
          key->key_id());
  auto got = c->poll_pin(Context{}, *key, pin, Time::now());
  ASSERT_FALSE(got);
  const auto* p = failure_of(got.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "transport");
  // The message stays bare; the address is found only in the detail's cause, and there without its
  // query.
  EXPECT_EQ(got.error().message(), "plex: transport");
  EXPECT_NE(p->cause.find("/api/v2/pins/5"), std::string::npos) << p->cause;
  EXPECT_EQ(p->cause.find("deviceJWT"), std::string::npos) << p->cause;
  EXPECT_EQ(p->cause.find("eyJ"), std::string::npos) << p->cause;
  // Switching to a home user takes a PIN of its own, which must stay out of the cause in the same
  // way.
  auto switched = client_at(origin, "tok")->switch_home_user(Context{}, 5, "1234");
  ASSERT_FALSE(switched);
  EXPECT_EQ(failure_of(switched.error())->cause.find("1234"), std::string::npos);
}

// The expiry is the soonest of the limits that apply: expiresIn 120 gives 120 seconds, 1800 is cut
// to the 600 of ten minutes, and an expiresAt five minutes ahead gives 300. A lifetime of 0 or a
// time already past is "pin_expired".
TEST(PlexPin, ExpiryIsTheEarliestOfTenMinutesLifetimeAndTime) {
  httpx::FakeServer srv;
  auto key = DeviceKey::from_seed(std::string(32, '\x01'));
  const Time now = Time::now();
  struct Case {
    std::string extra;
    std::optional<Duration> ahead;  // nothing: "pin_expired"
  } cases[] = {
      {R"(,"expiresIn":0)", std::nullopt},
      {R"(,"expiresIn":120)", std::chrono::seconds(120)},
      {R"(,"expiresIn":1800)", std::chrono::seconds(600)},
      {R"(,"expiresAt":")" + format_rfc3339(now.add(std::chrono::minutes(5))) + "\"",
       std::chrono::minutes(5)},
      {R"(,"expiresAt":")" + format_rfc3339(now.add(-std::chrono::minutes(5))) + "\"",
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.extra);
    // The route is set again for each row, since the reply has to carry that row's expiry field.
    srv.route("POST", "/api/v2/pins",
              {.status = 201, .body = R"({"id":9,"code":"ABCD")" + k.extra + "}"});
    auto pin = client_at(srv.url(), "")->create_pin(Context{}, *key, now);
    if (!k.ahead) {
      ASSERT_FALSE(pin);
      EXPECT_EQ(error_kind(pin.error()), "pin_expired");
      // There is no PIN to look at after a refusal, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(pin) << pin.error().message();
    // A second of leeway keeps the check independent of how precisely expiresAt is written as
    // text.
    EXPECT_LE(std::chrono::abs(pin->expires_at().since(now.add(*k.ahead))),
              std::chrono::seconds(1));
  }
  // A reply may leave out clientIdentifier, as the rows above do, but one that names another
  // client than "dev-1" is refused.
  srv.route("POST", "/api/v2/pins",
            {.status = 201, .body = R"({"id":9,"code":"ABCD","clientIdentifier":"other"})"});
  auto other = client_at(srv.url(), "")->create_pin(Context{}, *key, now);
  ASSERT_FALSE(other);
  EXPECT_EQ(error_kind(other.error()), "identity_mismatch");
  // Creating a PIN needs a client without a token. The unchanged count shows that the refusal
  // comes before anything is sent.
  const size_t sent = srv.request_count();
  auto with_token = client_at(srv.url(), "tok")->create_pin(Context{}, *key, now);
  ASSERT_FALSE(with_token);
  EXPECT_EQ(error_kind(with_token.error()), "credentialed_auth_client");
  EXPECT_EQ(srv.request_count(), sent);
}

TEST(PlexSignIn, TheFakeVerifiesEveryJwtOfASignIn) {
  FakePlex fake;
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  auto c = client_at(fake.account_url(), "", opts("vellumcast-abc"));
  // One time is used for the whole sign-in, so how long the test runs cannot move it past the
  // PIN's expiry.
  const Time now = Time::now();
  auto pin = c->create_pin(Context{}, *key, now);
  ASSERT_TRUE(pin) << pin.error().message();
  // The parameters stand behind the "#", and the brackets in the context name must be
  // percent-encoded.
  EXPECT_EQ(pin->auth_url("https://signin.example"),
            "https://signin.example/auth#?clientID=vellumcast-abc&code=" + pin->code() +
                "&context%5Bdevice%5D%5Bproduct%5D=VellumCast");
  // A PIN not yet approved is a normal answer with linked false, not an error, so a caller can go
  // on polling.
  auto waiting = c->poll_pin(Context{}, *key, *pin, now);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_FALSE(waiting->linked);
  ASSERT_TRUE(fake.approve(pin->code()));
  auto linked = c->poll_pin(Context{}, *key, *pin, now);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(linked->linked);

  // Another key cannot poll this PIN, and an expired one asks nothing.
  auto other = DeviceKey::generate();
  auto wrong = c->poll_pin(Context{}, *other, *pin, now);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_kind(wrong.error()), "invalid_link_attempt");
  const size_t polls = fake.count("/api/v2/pins/" + std::to_string(pin->id()));
  // Polling at exactly expires_at already counts as too late, so a PIN is usable only before that
  // moment. The request count for its path proves that the service was not asked.
  auto late = c->poll_pin(Context{}, *key, *pin, pin->expires_at());
  ASSERT_FALSE(late);
  EXPECT_EQ(error_kind(late.error()), "pin_expired");
  EXPECT_EQ(fake.count("/api/v2/pins/" + std::to_string(pin->id())), polls);

  // Linking the key is what makes this work: the refresh is signed with the key and gives a token,
  // which a second client then uses to read the account, because c was built without one.
  auto token = c->refresh_jwt(Context{}, *key, now);
  ASSERT_TRUE(token) << token.error().message();
  auto account =
      client_at(fake.account_url(), token->token(), opts("vellumcast-abc"))->account(Context{});
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->id, 1001);
  EXPECT_EQ(account->title, "Ada");

  // A key the service never linked is refused by the signature check.
  auto stranger = client_at(fake.account_url(), "", opts("vellumcast-abc"))
                      ->refresh_jwt(Context{}, *other, now);
  ASSERT_FALSE(stranger);
  // The refusal arrives as an HTTP status, and "authorization" is the kind that send gives to 401,
  // 403 and 498.
  EXPECT_EQ(error_kind(stranger.error()), "authorization");
}

}  // namespace
}  // namespace vc::plex
