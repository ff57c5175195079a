/*
 * Runs the sign-in link inside a real frame: most tests send requests through the router's handler
 * and compare status, body and headers, while a few call ServiceSignIn or the bearer reader
 * directly. The fixture puts one auth service over a test database and a fake clock, and the tests
 * query that same database and move that same clock, so they can end or age a session without
 * telling the service and see the effect on the next request. Echo handlers turn what the link
 * left in the request context into text, which lets a case state exactly who was signed in and by
 * which credential. The last two tests need no fixture: one feeds headers to the reader, the other
 * builds a frame with no sign-in at all.
 */
#include "api/sign_in_link.h"

#include <gtest/gtest.h>

#include "api/frame.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "auth/signed_tokens.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "http/server.h"
#include "httpx/httpx.h"
#include "netguard/guard.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Compared byte for byte, so the order of the keys and the closing newline are part of the
// expectation. Routes with plain_refusals answer a different, plain text body instead.
constexpr std::string_view kSignInRequired =
    "{\"detail\":\"sign in required\",\"status\":401,\"title\":\"Unauthorized\"}\n";

// What a handler saw: "anonymous", or the person and the raw token kind.
void echo_person(Request& req, ResponseWriter& w) {
  // Null when the link let the request through without a person, which happens on a public route
  // or on a path outside /api/.
  const auth::User* u = auth::user_from(req.context());
  // The raw token goes into the body so that a case with two credentials shows which one won:
  // "owner#1 " followed by the browser token means the cookie was used.
  std::string token = auth::session_token_from(req.context());
  (void)w.write(u ? fmt::format("{}#{} {}", u->name, u->id, token.empty() ? "none" : token)
                  : std::string("anonymous"));
}

// What a token route saw: the person and every raw credential ("-" for none).
void echo_tokens(Request& req, ResponseWriter& w) {
  // Each kind of credential has its own slot in the context. A request opened by an offline token
  // for record abc reads "owner s=- m=- c=- o=abc:" and then the token, so a credential landing in
  // the wrong slot changes the body.
  const Context& ctx = req.context();
  const auth::User* u = auth::user_from(ctx);
  if (!u) {
    (void)w.write("anonymous");
    // Needed because the format call below reads u->name, and u is null here.
    return;
  }
  auto or_dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
  // A pointer, unlike the other three readers: null stands for no offline token, so it is tested
  // before record and token are read.
  const auth::Offline* off = auth::offline_from(ctx);
  (void)w.write(
      fmt::format("{} s={} m={} c={} o={}", u->name, or_dash(auth::session_token_from(ctx)),
                  or_dash(auth::media_token_from(ctx)), or_dash(auth::cast_token_from(ctx)),
                  off ? off->record + ":" + off->token : "-"));
}

// Fixture with one owner, one service and a frame with casting on. The context, the queries and
// the pool (ctx_, q_, pool_) are not declared here but inherited from the database fixture.
class SignInLink : public testing::ServerDb {
 protected:
  // The order matters: the base class provides q_, the service and the settings are built on it,
  // and make_frame hands both to the frame, so it must come after them.
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    settings_ = std::make_unique<settings::Store>(*q_);
    frame_ = make_frame(Casting::On);
    // The expected bodies spell this person "owner#1", so the owner has to be the first user
    // created in the test's database.
    auto owner = service_->create_user(ctx_, "owner", "correct horse battery", true);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
    // owner_ still 0.
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    owner_ = owner->id;
  }

  enum class Casting { Off, On };
  // Can be called more than once in a test. Every frame it makes shares the same service, settings
  // and clock, so a token issued once can be tried against a frame with casting on and another
  // with casting off.
  Frame make_frame(Casting casting) {
    Deps d = server_set();
    d.auth_service = service_;
    // Built without the passkey part, so this link reports no passkeys for any site.
    d.auth = std::make_shared<ServiceSignIn>(service_);
    // The frame gets plain pointers to the clock and the settings; the fixture keeps owning both
    // and must outlive the frame's use of them.
    d.clock = &clock_;
    d.settings = settings_.get();
    d.cast.enabled = casting == Casting::On;
    Frame f = New(std::move(d));
    Router& r = *f.router;
    // No facts at all means a route that needs a person: without one the link answers 401 and the
    // handler is never reached.
    r.handle("GET", "/api/who", {}, echo_person);
    r.handle("GET", "/api/open", {.access = Access::Public}, echo_person);
    // Routes that signed tokens may open, by their facts.
    r.handle("GET", "/api/items/{id}/stream", {.media = true}, echo_tokens);
    // The same media route under POST, so that a media token sent with POST is refused because of
    // its method and not because no such route exists.
    r.handle("POST", "/api/items/{id}/stream", {.media = true}, echo_tokens);
    r.handle("GET", "/api/cast/{id}", {.cast = true}, echo_tokens);
    // Both media and cast, unlike the route above it. That pair of facts is what lets a cast token
    // in the query open this route, and the handler then sees the token in the media slot as well
    // as the cast slot.
    r.handle("GET", "/api/art/{id}", {.media = true, .cast = true}, echo_tokens);
    // As the offline media routes declare them: refused in plain text.
    r.handle("GET", "/api/offline/{id}/echo", {.offline = true, .plain_refusals = true},
             echo_tokens);
    // Offline like the echo route, but with a method that changes something: an offline token must
    // not open it even for its own record.
    r.handle("DELETE", "/api/offline/{id}", {.offline = true, .plain_refusals = true}, echo_tokens);
    r.handle("GET", "/api/plain", {}, echo_tokens);
    // Takes the paths no route matches. Under /api/ a request without a person is refused by the
    // link before it gets here, so /api/nothing gives 401 when anonymous and 404 when signed in;
    // other paths stand for pages of the web client and need no person.
    r.set_fallback([](Request& req, ResponseWriter& w) {
      // The match is case-sensitive, so /API/who counts as a web client page and is echoed with
      // 200.
      if (req.path().starts_with("/api/")) {
        w.write_header(404);
        (void)w.write("404 page not found\n");
        // Without this return echo_person would add its text to the 404 body.
        return;
      }
      echo_person(req, w);
    });
    return f;
  }

  // A new session of the owner, made from address ip.
  std::string sign_in(std::string_view kind = "browser", std::string_view ip = "127.0.0.1") {
    // The address reaches create_session through the context, not as an argument. The renewal test
    // later compares it with the address a request comes from.
    Context from = netguard::new_context(ctx_, netguard::Info{.ip = netguard::parse_hop(ip)});
    // The kind also settles how long the session lives once renewed: session_ttl() for "browser",
    // device_ttl() for "device".
    auto g = service_->create_session(from, owner_, auth::Client{.kind = std::string(kind)});
    EXPECT_TRUE(g.has_value()) << g.error().message();
    // EXPECT_TRUE only records a failure and carries on, so this return keeps the lines below from
    // reading a failed result.
    if (!g) return "";
    // The table stamps last_seen_at with the wall clock; renewal reads it
    // against the service's clock, so put it on the fake one.
    auto st = q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                       db::format_time(clock_.now()), crypto::sha256_hex(g->token));
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // The raw token exists only in this return value as far as the tests are concerned: the table
    // is searched by its SHA-256 hash, so each query for the session hashes it first.
    return g->token;
  }
  // The default remote equals the default address of sign_in, so a plain call never looks like a
  // session that has moved.
  Sent get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
           std::string remote = "127.0.0.1") {
    return run(frame_.router->handler(), TestRequest{.target = std::move(target),
                                                     .headers = std::move(headers),
                                                     .remote = std::move(remote)});
  }
  static std::pair<std::string, std::string> cookie(std::string_view token) {
    return {"Cookie", fmt::format("vellumcast_session={}", token)};
  }
  static std::pair<std::string, std::string> bearer(std::string_view token) {
    return {"Authorization", fmt::format("Bearer {}", token)};
  }
  // Reads the session as stored, at the fake clock's time. A failed lookup is recorded and gives
  // an empty row, so callers compare fields without checking first.
  db::GetSessionRow row(std::string_view token) {
    auto r = q_->get_session(ctx_, crypto::sha256_hex(token), db::format_time(clock_.now()));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(db::GetSessionRow{});
  }

  // Declared before the frame because the frame holds a pointer to it: members are destroyed in
  // reverse order, so the frame goes first and the clock and settings last.
  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> service_;
  std::unique_ptr<settings::Store> settings_;  // the server's id and name
  Frame frame_;
  int64_t owner_ = 0;
};

TEST_F(SignInLink, TheBearerHeaderAloneJudgesARequestThatHasIt) {
  const std::string browser = sign_in();
  const std::string device = sign_in("device");
  // A token that no session was created with, so it reaches the lookup and finds nothing.
  const std::string stale(64, 'a');
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" for the 401 answer
  };
  // Once the header has the bearer form the cookie no longer counts, even if the bearer is junk:
  // /api/who then answers 401, and the public /api/open answers "anonymous" instead of naming the
  // cookie's owner. The scheme is matched by exact case, so "bearer junk" is no bearer and the
  // cookie beside it signs in with 200.
  const Case cases[] = {
      {"nothing", "/api/who", {}, 401, ""},
      {"cookie", "/api/who", {cookie(browser)}, 200, "owner#1 " + browser},
      {"cookie among others",
       "/api/who",
       {{"Cookie", "theme=dark; vellumcast_session=" + browser + "; lang=en"}},
       200,
       "owner#1 " + browser},
      {"bearer", "/api/who", {bearer(device)}, 200, "owner#1 " + device},
      {"empty bearer with a good cookie",
       "/api/who",
       {{"Authorization", "Bearer "}, cookie(browser)},
       401,
       ""},
      {"junk bearer with a good cookie", "/api/who", {bearer("junk"), cookie(browser)}, 401, ""},
      {"lower-case bearer is no bearer: the cookie counts",
       "/api/who",
       {{"Authorization", "bearer junk"}, cookie(browser)},
       200,
       "owner#1 " + browser},
      {"lower-case bearer without a cookie",
       "/api/who",
       {{"Authorization", "bearer " + device}},
       401,
       ""},
      {"the first of two Authorization headers",
       "/api/who",
       {bearer("junk"), bearer(device)},
       401,
       ""},
      {"a session token in the URL", "/api/who?access_token=" + device, {}, 401, ""},
      {"a stale cookie on a protected route", "/api/who", {cookie(stale)}, 401, ""},
      {"a stale cookie on a public route", "/api/open", {cookie(stale)}, 200, "anonymous"},
      {"a junk bearer on a public route",
       "/api/open",
       {bearer("junk"), cookie(browser)},
       200,
       "anonymous"},
      {"a stale cookie on a web client page", "/movies/3", {cookie(stale)}, 200, "anonymous"},
      {"a public route still gets the person",
       "/api/open",
       {cookie(browser)},
       200,
       "owner#1 " + browser},
      {"an unknown API path without a sign-in", "/api/nothing", {}, 401, ""},
      {"an unknown API path signed in",
       "/api/nothing",
       {bearer(device)},
       404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew inside the loop, so the captured lines belong to this case alone.
    testing::LogCapture logs;
    Sent s = get(c.target, c.headers);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status == 401) {
      // For a 401 the case's own body is not used; the whole problem document is checked instead.
      EXPECT_EQ(s.body, kSignInRequired);
      EXPECT_EQ(s.headers.get("Content-Type"), "application/problem+json");
    } else {
      EXPECT_EQ(s.body, c.body);
    }
    // Neither a refusal nor a fresh session clears or re-sends the cookie.
    EXPECT_FALSE(s.headers.has("Set-Cookie"));
    // Neither raw token may turn up in a log message, whether the request was accepted or refused.
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.message.find(browser), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(device), std::string::npos) << line.message;
    }
  }
}

// Over a socket the parser takes the white space off the end of a header, so
// an empty bearer token arrives as the bare scheme; it must still keep the
// cookie from signing the request in.
TEST_F(SignInLink, AnEmptyBearerTokenOverHttpIsRefusedDespiteAGoodCookie) {
  auto server = http::Server::create({.host = "127.0.0.1"}, frame_.router->handler());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string browser = sign_in();
  // The port is asked of the running server, since the test does not choose one.
  const std::string url = fmt::format("http://127.0.0.1:{}/api/who", (*server)->port());
  struct Case {
    const char* name;
    std::vector<httpx::Header> headers;
    int status;
  };
  // The first case is the control: it proves the cookie is good, so the 401 of the other two can
  // only come from the Authorization header sent next to it.
  const Case cases[] = {
      {"the cookie alone", {{"Cookie", "vellumcast_session=" + browser}}, 200},
      {"an empty bearer token",
       {{"Authorization", "Bearer "}, {"Cookie", "vellumcast_session=" + browser}},
       401},
      {"a bearer token of spaces",
       {{"Authorization", "Bearer    "}, {"Cookie", "vellumcast_session=" + browser}},
       401},
  };
  httpx::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(ctx_, {.method = "GET", .url = url, .headers = c.headers});
    // Fatal, because the lines below read the response through r.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 401) {
      EXPECT_EQ(r->body, kSignInRequired);
    }
  }
  (void)(*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

TEST_F(SignInLink, RenewalWritesOnceAnHourOrOnAMoveAndResendsOnlyTheCookie) {
  struct Case {
    std::string name;
    Duration age;
    std::string remote;
    bool renewed;
  };
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The ages sit on both sides of two limits. At the same address 59 minutes writes nothing and 61
  // does; from a new address 30 seconds writes nothing and 2 minutes does. The shorter limit keeps
  // a client that flips between addresses from causing a write on every request.
  const Case cases[] = {
      {"59 min, same address", minutes(59), "127.0.0.1", false},
      {"61 min, same address", minutes(61), "127.0.0.1", true},
      {"2 min, new address", minutes(2), "127.0.0.2", true},
      {"30 s, new address", seconds(30), "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_cookie : {true, false}) {
      SCOPED_TRACE(by_cookie ? "cookie" : "bearer");
      // A new session per round, stamped with the clock's current time, so the time added by
      // earlier rounds does not count towards this one's age.
      const std::string token = sign_in(by_cookie ? "browser" : "device");
      // Read before the clock moves, as the state an unrenewed session must still have afterwards.
      const db::GetSessionRow before = row(token);
      clock_.advance(c.age);
      Sent s = get("/api/who", {by_cookie ? cookie(token) : bearer(token)}, c.remote);
      EXPECT_EQ(s.status, 200) << s.body;
      const db::GetSessionRow after = row(token);
      if (!c.renewed) {
        // Without renewal all three columns stay as they were, even when the request came from a
        // new address: after 30 seconds last_ip is still the old one.
        EXPECT_EQ(after.last_seen_at, before.last_seen_at);
        EXPECT_EQ(after.expires_at, before.expires_at);
        EXPECT_EQ(after.last_ip, before.last_ip);
        EXPECT_FALSE(s.headers.has("Set-Cookie"));
        continue;
      }
      // An exact match is possible because the fake clock stands still while the request runs.
      EXPECT_EQ(after.last_seen_at, db::format_time(clock_.now()));
      // The new expiry counts from the moment of the request, not from the old expiry, with the
      // lifetime of the session's kind.
      Duration life = by_cookie ? service_->session_ttl() : service_->device_ttl();
      EXPECT_EQ(after.expires_at, db::format_time(clock_.now().add(life)));
      EXPECT_EQ(after.last_ip, c.remote);
      if (by_cookie) {
        // The clock has not moved since the request, so the service can be asked for the same
        // cookie again and the whole header compared.
        EXPECT_EQ(s.headers.get("Set-Cookie"), service_->session_cookie(ctx_, token));
      } else {
        EXPECT_FALSE(s.headers.has("Set-Cookie"));
      }
    }
  }
}

TEST_F(SignInLink, AnEndedOrLapsedSessionFailsOnTheNextRequest) {
  const std::string browser = sign_in();
  const std::string device = sign_in("device");
  // Both credentials must work first; otherwise the 401 after the deletion would prove nothing.
  ASSERT_EQ(get("/api/who", {cookie(browser)}).status, 200);
  ASSERT_EQ(get("/api/who", {bearer(device)}).status, 200);
  // The rows are deleted through the queries, behind the service's back. The next request can only
  // fail if the link looks the session up each time and does not rely on an earlier answer.
  ASSERT_TRUE(q_->delete_session(ctx_, crypto::sha256_hex(browser)).has_value());
  ASSERT_TRUE(q_->delete_session(ctx_, crypto::sha256_hex(device)).has_value());
  EXPECT_EQ(get("/api/who", {cookie(browser)}).status, 401);
  EXPECT_EQ(get("/api/who", {bearer(device)}).status, 401);

  // A session whose expiry has come is dead before the reaper removes it.
  const std::string lapsing = sign_in();
  // Moves to the very end of the lifetime and not past it, so the moment of expiry itself already
  // counts as expired.
  clock_.advance(service_->session_ttl());
  EXPECT_EQ(get("/api/who", {cookie(lapsing)}).status, 401);
}

// A stop closes the database while requests still arrive: a credential
// that cannot be looked up is not a wrong one. Answered 401, the client
// would sign its person out; it is told to come back instead. What can be
// judged without the database still is: no credential, or a signed token
// whose signature is wrong, answers 401 as ever.
TEST_F(SignInLink, ACredentialThatCannotBeLookedUpIsNotRefusedAsSignedOut) {
  // All credentials are made while the database is still open, since issuing them goes through the
  // service; after the close below nothing can be stored or looked up.
  const std::string session = sign_in("device");
  const std::string browser = sign_in();
  const std::string m = service_->issue_media_token(ctx_, session)->token;
  const std::string c = service_->issue_cast_token(ctx_, session)->token;
  const std::string o = service_->issue_offline_token(ctx_, session, "abc")->token;
  std::string forged = m;
  // Changes the last character to one that surely differs, keeping the length: an 'A' becomes 'B',
  // anything else becomes 'A'. The token still looks right but its signature no longer matches.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  pool_->close();

  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string type;  // the answer's Content-Type
  };
  const std::string problem = "application/problem+json";
  const std::string plain = "text/plain; charset=utf-8";
  // The first six carry a credential that only the database can confirm, and get 503. The last
  // three are settled without it and get 401. In both groups the route's facts pick the format, so
  // the offline route answers in plain text.
  const Case cases[] = {
      {"a session token", "/api/who", {bearer(session)}, 503, problem},
      {"a session cookie", "/api/who", {cookie(browser)}, 503, problem},
      {"a media token", "/api/items/1/stream?access_token=" + m, {}, 503, problem},
      {"a cast token", "/api/cast/1", {bearer(c)}, 503, problem},
      {"an offline token on a plain route", "/api/offline/abc/echo", {bearer(o)}, 503, plain},
      {"a session on a plain route", "/api/offline/abc/echo", {bearer(session)}, 503, plain},
      {"no credential", "/api/who", {}, 401, problem},
      {"a forged media token", "/api/items/1/stream?access_token=" + forged, {}, 401, problem},
      {"no credential on a plain route", "/api/offline/abc/echo", {}, 401, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = get(c.target, c.headers);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.headers.get("Content-Type"), c.type);
    if (c.status == 503) {
      // Tells the client to try again after one second and keep its credential.
      EXPECT_EQ(s.headers.get("Retry-After"), "1");
      // A client or person reading the body must not be told to sign in again, as the credential
      // may still be good.
      EXPECT_EQ(s.body.find("sign in"), std::string::npos) << s.body;
    } else {
      // A header that is absent reads as an empty string here.
      EXPECT_EQ(s.headers.get("Retry-After"), "");
    }
  }
  // A public route still answers, as to anyone.
  Sent open = get("/api/open", {bearer(session)});
  // The session token is a good one but cannot be confirmed, so a public route serves the request
  // without a person instead of failing with 503.
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "anonymous");
}

TEST_F(SignInLink, ValidateSessionNamesThePersonOrSaysNotSignedIn) {
  // Called directly, with no router or middleware between, to test the call on its own.
  ServiceSignIn link(service_);
  const std::string token = sign_in("device");
  auto u = link.validate_session(ctx_, token);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, owner_);
  EXPECT_EQ(u->name, "owner");
  EXPECT_TRUE(u->admin);
  // The service's own answer carries more than the link's checks above: the kind, and a sign_in_id
  // equal to the row's public_id, which names the session without revealing its token.
  auto full = service_->validate_session(ctx_, token);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, "device");
  EXPECT_EQ(full->sign_in_id, row(token).public_id);

  // Nothing at all, a token no session has, and a real token with one character added. All three
  // must give the same kNotSignedIn error, so callers can tell it from a failed lookup.
  for (const std::string& bad : {std::string(), std::string(64, 'b'), token + "x"}) {
    SCOPED_TRACE(bad);
    auto r = link.validate_session(ctx_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(kNotSignedIn)) << r.error().message();
  }
  // Validation never renews.
  clock_.advance(std::chrono::hours(2));
  // The clock is now two hours on, well past the hour after which a request would renew the
  // session, so an unchanged last_seen_at shows that this call does not write.
  const std::string seen = row(token).last_seen_at;
  ASSERT_TRUE(link.validate_session(ctx_, token).has_value());
  EXPECT_EQ(row(token).last_seen_at, seen);
}

TEST_F(SignInLink, PathTricksWithARealSignIn) {
  const std::string device = sign_in("device");
  struct Case {
    const char* method;
    const char* target;
    int anonymous;
    int signed_in;
  };
  // The second number separates a real route from an unknown path: signed in, an unknown one is
  // 404, while anonymous requests get 401 for it. Encoded letters are decoded, so /api/%77ho is
  // /api/who, but an encoded slash, a doubled or trailing slash, other letter case and ".." are
  // not tidied into a known route. A known path with the wrong method, such as POST /api/server,
  // counts as unknown. Text after the question mark plays no part, so naming /api/open there opens
  // nothing.
  const Case cases[] = {
      {"GET", "/api/server", 200, 200},          {"GET", "/api/%73erver", 200, 200},
      {"GET", "/api/server/", 401, 404},         {"GET", "/api/Server", 401, 404},
      {"GET", "/api//server", 401, 404},         {"GET", "/api%2fserver", 401, 404},
      {"GET", "/api/server/..", 401, 404},       {"POST", "/api/server", 401, 404},
      {"GET", "/api/open/..", 401, 404},         {"GET", "/api/who", 401, 200},
      {"GET", "/api/%77ho", 401, 200},           {"GET", "/api/openapi.json", 200, 200},
      {"GET", "/api/openapi", 401, 200},         {"GET", "/api/schemas/Health.json", 200, 200},
      {"GET", "/api/schemas", 401, 404},         {"GET", "/API/who", 200, 200},
      {"GET", "/api/who?x=/api/open", 401, 200},
  };
  for (const auto& c : cases) {
    for (bool with_credential : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (with_credential ? " signed in" : ""));
      TestRequest treq{.method = c.method, .target = c.target};
      if (with_credential) treq.headers.push_back(bearer(device));
      Sent s = run(frame_.router->handler(), treq);
      EXPECT_EQ(s.status, with_credential ? c.signed_in : c.anonymous) << s.body;
      if (s.status == 401) {
        // Known and unknown paths share one refusal, so an anonymous caller cannot tell them
        // apart.
        EXPECT_EQ(s.body, kSignInRequired);
      }
    }
  }
}

TEST_F(SignInLink, SignedTokensOpenOnlyTheRoutesOfTheirKind) {
  const std::string session = sign_in("device");
  const std::string m = service_->issue_media_token(ctx_, session)->token;
  const std::string c = service_->issue_cast_token(ctx_, session)->token;
  const std::string o = service_->issue_offline_token(ctx_, session, "abc")->token;
  // Issued from the same session as o, for record abd instead of abc, so the record is the only
  // reason for the refusal it meets.
  const std::string o_other = service_->issue_offline_token(ctx_, session, "abd")->token;
  const std::string stale(64, 'a');
  // Runs on the same service as frame_, so the very same cast token opens a route on one frame and
  // is refused on the other.
  Frame no_cast = make_frame(Casting::Off);
  // The answer of a token route: "owner s=… m=… c=… o=record:token".
  auto seen = [](std::string_view s, std::string_view m, std::string_view c, std::string off) {
    // Empty becomes "-", the same rule as in echo_tokens; the two must change together or every
    // expected body is wrong.
    auto d = [](std::string_view v) { return v.empty() ? std::string("-") : std::string(v); };
    return fmt::format("owner s={} m={} c={} o={}", d(s), d(m), d(c), off.empty() ? "-" : off);
  };
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // "" for the 401 answer
    Casting casting = Casting::On;
  };
  // The query is read only if neither header nor cookie yields a token: a stale cookie therefore
  // blocks a good media token in the URL. An empty bearer yields no token but still shuts out the
  // cookie, so the query then decides and the same media token gives 200.
  const Case cases[] = {
      // Media tokens: the query, GET or HEAD, a media route.
      {"media token, GET", "GET", "/api/items/1/stream?access_token=" + m, {}, seen("", m, "", "")},
      {"media token, HEAD",
       "HEAD",
       "/api/items/1/stream?access_token=" + m,
       {},
       seen("", m, "", "")},
      {"media token, POST", "POST", "/api/items/1/stream?access_token=" + m, {}, ""},
      {"media token off media routes", "GET", "/api/plain?access_token=" + m, {}, ""},
      {"media token on a public route is ignored",
       "GET",
       "/api/open?access_token=" + m,
       {},
       "anonymous"},
      {"media token as a bearer", "GET", "/api/items/1/stream", {bearer(m)}, ""},
      {"media token with casting off",
       "GET",
       "/api/items/1/stream?access_token=" + m,
       {},
       seen("", m, "", ""),
       Casting::Off},
      {"a stale cookie is not rescued by a media token",
       "GET",
       "/api/items/1/stream?access_token=" + m,
       {cookie(stale)},
       ""},
      {"an empty bearer leaves the query to decide",
       "GET",
       "/api/items/1/stream?access_token=" + m,
       {{"Authorization", "Bearer "}, cookie(stale)},
       seen("", m, "", "")},
      {"the first access_token counts",
       "GET",
       "/api/items/1/stream?access_token=junk&access_token=" + m,
       {},
       ""},
      {"a session token in the URL of a media route",
       "GET",
       "/api/items/1/stream?access_token=" + session,
       {},
       ""},
      {"a session still opens a media route",
       "GET",
       "/api/items/1/stream",
       {bearer(session)},
       seen(session, "", "", "")},
      // Cast tokens: only on cast routes while casting is on.
      {"cast token on a cast route", "GET", "/api/cast/1", {bearer(c)}, seen("", "", c, "")},
      {"cast token in the cookie on a cast route",
       "GET",
       "/api/cast/1",
       {cookie(c)},
       seen("", "", c, "")},
      {"cast token on a cast media route is both",
       "GET",
       "/api/art/1",
       {bearer(c)},
       seen("", c, c, "")},
      {"cast token in the query of a cast media route",
       "GET",
       "/api/art/1?access_token=" + c,
       {},
       seen("", c, c, "")},
      {"cast token in the query of a media route",
       "GET",
       "/api/items/1/stream?access_token=" + c,
       {},
       ""},
      {"cast token in the query of a cast route", "GET", "/api/cast/1?access_token=" + c, {}, ""},
      {"cast token off its routes", "GET", "/api/items/1/stream", {bearer(c)}, ""},
      {"cast token on a plain route", "GET", "/api/plain", {bearer(c)}, ""},
      {"cast token with casting off", "GET", "/api/cast/1", {bearer(c)}, "", Casting::Off},
      {"cast token on a cast media route with casting off",
       "GET",
       "/api/art/1",
       {bearer(c)},
       "",
       Casting::Off},
      {"a media token on a cast route", "GET", "/api/cast/1?access_token=" + m, {}, ""},
      // Offline tokens: GET or HEAD on the routes of their own record.
      {"offline token in the query",
       "GET",
       "/api/offline/abc/echo?access_token=" + o,
       {},
       seen("", "", "", "abc:" + o)},
      {"offline token as a bearer",
       "HEAD",
       "/api/offline/abc/echo",
       {bearer(o)},
       seen("", "", "", "abc:" + o)},
      {"offline token of another record",
       "GET",
       "/api/offline/abc/echo?access_token=" + o_other,
       {},
       ""},
      {"offline token with DELETE", "DELETE", "/api/offline/abc?access_token=" + o, {}, ""},
      {"offline token on a media route", "GET", "/api/items/1/stream?access_token=" + o, {}, ""},
      {"offline token on a plain route", "GET", "/api/plain", {bearer(o)}, ""},
      {"media token on an offline route", "GET", "/api/offline/abc/echo?access_token=" + m, {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture logs;
    // Both frames exist for the whole test; the case only chooses which one answers.
    Frame& f = k.casting == Casting::On ? frame_ : no_cast;
    Sent s = run(f.router->handler(),
                 TestRequest{.method = k.method, .target = k.target, .headers = k.headers});
    if (k.body.empty()) {
      EXPECT_EQ(s.status, 401) << s.body;
      // The offline media routes answer every error as plain text.
      EXPECT_EQ(s.body, k.target.starts_with("/api/offline/") ? std::string("sign in required\n")
                                                              : std::string(kSignInRequired));
    } else {
      EXPECT_EQ(s.status, 200) << s.body;
      // An answer to HEAD has no body to compare, so its status is the whole check.
      if (k.method != "HEAD") {
        EXPECT_EQ(s.body, k.body);
      }
    }
    // Holds for the cast token sent in the cookie too: signing in by it must not hand out or
    // replace a session cookie.
    EXPECT_FALSE(s.headers.has("Set-Cookie"));
    for (const auto& line : logs.lines()) {
      // Message and attributes are joined into one text, so a token is found in whichever of them
      // it was logged.
      std::string all = line.message;
      for (const auto& [key, val] : line.attrs) all += " " + key + "=" + val;
      for (const std::string* t : {&m, &c, &o, &session}) {
        EXPECT_EQ(all.find(*t), std::string::npos) << all;
      }
    }
  }
}

TEST_F(SignInLink, ARevokedSessionsTokensFailAtOnce) {
  const std::string session = sign_in("device");
  const std::string kept = sign_in("device");
  const std::string m = service_->issue_media_token(ctx_, session)->token;
  const std::string c = service_->issue_cast_token(ctx_, session)->token;
  const std::string o = service_->issue_offline_token(ctx_, session, "abc")->token;
  const std::string kept_m = service_->issue_media_token(ctx_, kept)->token;
  // Sends all four requests anew on each call, always in the order media, cast, offline, then the
  // media token of the other session.
  auto statuses = [&] {
    return std::vector<int>{
        get("/api/items/1/stream?access_token=" + m).status,
        get("/api/cast/1", {bearer(c)}).status,
        get("/api/offline/abc/echo?access_token=" + o).status,
        get("/api/items/1/stream?access_token=" + kept_m).status,
    };
  };
  EXPECT_EQ(statuses(), (std::vector<int>{200, 200, 200, 200}));
  // Only the first session ends. Its three tokens still have valid signatures and turn to 401
  // because that session is gone, while the media token of the kept session goes on answering 200.
  ASSERT_TRUE(q_->delete_session(ctx_, crypto::sha256_hex(session)).has_value());
  EXPECT_EQ(statuses(), (std::vector<int>{401, 401, 401, 200}));
}

TEST_F(SignInLink, ASignedTokenIsNeverTheSignInItself) {
  // No request and no signature check is involved in this test: with_sign_in puts a person and
  // credentials into a context, and the link reads them back.
  ServiceSignIn link(service_);
  const std::string session = sign_in("device");
  const auth::User user = *service_->validate_session(ctx_, session);
  // If this were already empty, finding an empty sign_in_id further down would prove nothing.
  ASSERT_FALSE(user.sign_in_id.empty());
  // The frame's view of a token request names the person but no sign-in,
  // so nothing recorded about that sign-in counts for it.
  auto by_token =
      link.user_from(auth::with_sign_in(ctx_, user, auth::Credentials{.media_token = "m1.x"}));
  ASSERT_TRUE(by_token.has_value());
  EXPECT_EQ(by_token->id, owner_);
  // The context was given a user whose sign_in_id is set; user_from drops it because the
  // credential is a media token, yet keeps the person's id.
  EXPECT_EQ(by_token->sign_in_id, "");
  EXPECT_EQ(
      link.token_from(auth::with_sign_in(ctx_, user, auth::Credentials{.cast_token = "c1.x"})), "");
  // The same user with the session token itself as the credential: now the sign-in is kept.
  auto by_session = link.user_from(auth::with_sign_in(ctx_, user, session));
  ASSERT_TRUE(by_session.has_value());
  EXPECT_EQ(by_session->sign_in_id, user.sign_in_id);
}

TEST(BearerToken, ReadsTheHeaderOneWay) {
  struct Case {
    std::vector<std::string> headers;
    std::string token;
    bool bearer;
  };
  // In the bearer form the white space around the token is dropped. In any other form the whole
  // header value comes back as the token with bearer false, so a caller must look at the flag
  // before it trusts the token. With two headers the first one decides.
  const Case cases[] = {
      {{}, "", false},
      {{"Bearer abc"}, "abc", true},
      {{"Bearer   abc  "}, "abc", true},
      {{"Bearer "}, "", true},
      // What "Bearer " becomes once a parser has trimmed the field value.
      {{"Bearer"}, "", true},
      {{"bearer abc"}, "bearer abc", false},
      {{"Basic dXNlcjpwdw=="}, "Basic dXNlcjpwdw==", false},
      {{"Bearer one", "Bearer two"}, "one", true},
  };
  for (const auto& c : cases) {
    // The case without headers has no first element to name, so it gets a label of its own.
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
    TestRequest treq;
    // Each value is added as a separate header, so two of them stay two and are not joined into
    // one.
    for (const auto& h : c.headers) treq.headers.emplace_back("Authorization", h);
    http::Request req = testing::make_request(treq);
    auth::BearerHeader b = auth::bearer_token(req);
    EXPECT_EQ(b.token, c.token);
    EXPECT_EQ(b.bearer, c.bearer);
  }
}

// A frame without sign-in (the set's Off link and the sign-in service over
// statements that refuse) answers as a server that has none: nobody is
// signed in by any credential, the sign-in routes refuse with 503 "auth
// not configured" and the facts of sign-in read as absent.
TEST(WithoutSignIn, EveryRouteAnswersAsAServerThatHasNone) {
  // The server's id and name come from the real server's settings.
  const Deps whole = whole_server();
  Deps d = version_only("2.0.0");
  // Only a pointer is lent to the frame. The set it belongs to is declared before the frame and so
  // outlives it.
  d.settings = whole.settings.get();
  Frame f = New(std::move(d));
  // Routes that would sign somebody in answer 503, and those that need a person answer 401. Logout
  // succeeds with 204, as there is nobody to sign out. The cast token route gives 404 for casting
  // being off before the missing person is considered.
  const struct {
    std::string method, target, body;
    int status;
    std::string detail;  // "": not read
  } cases[] = {
      {"POST", "/api/setup", R"({"name":"owner","password":"correct horse battery"})", 503,
       "auth not configured"},
      {"POST", "/api/auth/login", R"({"name":"owner","password":"correct horse battery"})", 503,
       "auth not configured"},
      {"POST", "/api/auth/passkey/login", "", 503, "auth not configured"},
      {"POST", "/api/auth/passkey/options", "", 503, "auth not configured"},
      {"POST", "/api/auth/restore-key/options", "", 503, "auth not configured"},
      {"POST", "/api/auth/restore-key/login", "", 503, "auth not configured"},
      {"POST", "/api/auth/pair", R"({"client":{"deviceId":"tv1","name":"TV"}})", 503,
       "auth not configured"},
      {"POST", "/api/auth/pair/claim", R"({"secret":"x"})", 503, "auth not configured"},
      {"POST", "/api/auth/logout", "", 204, ""},
      {"GET", "/api/auth/sessions", "", 401, ""},
      {"POST", "/api/auth/media-token", "", 401, ""},
      {"GET", "/api/auth/me", "", 401, ""},
      {"POST", "/api/auth/cast-token", "", 404, "casting is turned off on this server"},
      {"GET", "/api/events", "", 401, "sign in required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestRequest r{.method = c.method, .target = c.target, .body = c.body};
    // The routes tried without a body get no Content-Type either.
    if (!c.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    // A credential changes nothing: there is nobody to sign in as.
    for (bool bearer : {false, true}) {
      // The header is added to the same request in the second round, so the round without it has
      // to come first.
      if (bearer) r.headers.emplace_back("Authorization", "Bearer some-session-token");
      const Sent s = run(f.router->handler(), r);
      EXPECT_EQ(s.status, c.status) << s.body;
      if (!c.detail.empty()) {
        EXPECT_EQ(s.json().at("detail"), c.detail.c_str()) << s.body;
      }
    }
  }
  const Sent status = run(f.router->handler(), {.target = "/api/auth/status"});
  ASSERT_EQ(status.status, 200) << status.body;
  // The off link counts no users, which could look like a new server, but says that no set-up is
  // required. A client is thus not sent to the set-up route, which would only answer 503.
  EXPECT_EQ(status.body, R"({"setupRequired":false,"adminAllowed":true})");
  const Sent server = run(f.router->handler(), {.target = "/api/server"});
  ASSERT_EQ(server.status, 200) << server.body;
  EXPECT_EQ(server.json().at("setupRequired"), false);
  // The keys must be missing altogether; a key present with the value false would fail here.
  for (const char* absent : {"passkeys", "restoreKeys"})
    EXPECT_FALSE(server.json().as_object().contains(absent)) << absent << ": " << server.body;
}

}  // namespace
}  // namespace vc::api
