#include "api/frame.h"
#include "platform/os.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "api/frame/middleware.h"
#include "api/frame/registrars.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "netguard/guard.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::run;
using testing::TestRequest;

// A frame with a few extra routes that show the chain's behaviour; the
// stand-ins of a public sign-in route and of the pairing routes carry their
// facts under paths of their own.
struct FrameFixture : ::testing::Test {
  // The document-only frame, with the server's settings for its id and name.
  Frame frame = New([] {
    Deps d = version_only("9.9.9");
    d.settings = whole_server().settings.get();
    return d;
  }());
  // Used for the fixture's own frame and again for the frames some tests build. The home route
  // captures `this`, so a router filled here must not be called after the fixture is gone.
  void add_routes(Router& r) {
    // The pairing routes differ from the sign-in route below only in `cross_site`, so a different
    // outcome in the cross-origin test comes from that fact.
    const RouteFacts pairing{.access = Access::Public, .cross_site = true};
    r.handle("POST", "/api/test/public-sign-in", {.access = Access::Public},
             [](Request&, ResponseWriter& w) { w.write_header(200); });
    r.handle("POST", "/api/test/pair", pairing,
             [](Request&, ResponseWriter& w) { w.write_header(200); });
    r.handle("POST", "/api/test/pair/claim", pairing,
             [](Request&, ResponseWriter& w) { w.write_header(200); });
    // Status and body are read when the route is called, so a test can change them after mounting.
    // The body is parsed and written again, so home_body must already be in the writer's compact
    // form for the byte comparisons to hold.
    r.handle("GET", "/api/test/home", {.etag = true}, [this](Request&, ResponseWriter& w) {
      write_json(w, home_status, json::parse(home_body).value());
    });
    // Throws instead of answering; the text must turn up in the log and not in the response.
    r.handle("GET", "/api/panic",
             [](Request&, ResponseWriter&) -> void { throw std::runtime_error("secret cause"); });
    // The body is labelled as JSON and is 4000 equal bytes, which would compress very well. If it
    // arrives uncompressed, neither its type nor its size is the reason.
    r.handle("GET", "/api/playback/{session}/seg.m4s",
             {.media = true, .cast = true, .streamed = true}, [](Request&, ResponseWriter& w) {
               w.headers().set("Content-Type", "application/json");
               (void)w.write(std::string(4000, 'x'));
             });
  }
  int home_status = 200;
  // 400 numbers running from 0 to 6 over and over, then a 7 that closes the list without a
  // trailing comma: 812 bytes of valid JSON, repetitive enough for gzip to make it smaller.
  std::string home_body = [] {
    std::string b = R"({"rows":[)";
    for (int i = 0; i < 400; ++i) b += std::to_string(i % 7) + ",";
    return b + "7]}";
  }();
  void SetUp() override { add_routes(*frame.router); }
  testing::Sent get(TestRequest s) { return run(frame.router->handler(), s); }
};

TEST_F(FrameFixture, VersionOnlyBuildsTheWholeDocument) {
  json::value doc = frame.api->openapi();
  EXPECT_EQ(doc.at("info").at("title"), "VellumCast API");
  EXPECT_EQ(doc.at("info").at("version"), "9.9.9");
  const auto& paths = doc.at("paths").as_object();
  EXPECT_TRUE(paths.contains("/api/server"));
  EXPECT_TRUE(paths.contains("/api/health"));
  EXPECT_TRUE(paths.contains("/api/events"));
  EXPECT_FALSE(paths.contains("/api/images/{size}/{file}"));
  // Asked of the router as well as the document, because a path could be mounted without being
  // declared.
  EXPECT_FALSE(frame.router->matches("GET", "/api/images/w300/a.jpg"));
  EXPECT_EQ(doc.at("paths").at("/api/server").at("get").at("operationId"), "getServer");
  // An exact count: adding or removing a route group means changing it here, so a group cannot
  // drop out unnoticed.
  EXPECT_EQ(route_groups().size(), 55u);
}

// Where the 3.0 form still speaks 3.1: a const keyword, or nullable with
// no type beside it; names (of properties, schemas) are no keywords.
void faults_of_30(const json::value& v, const std::string& at, bool names,
                  std::vector<std::string>& out) {
  // Elements of an array are never names, so the walk goes back to looking for keywords, even
  // below a map of names.
  if (v.is_array()) {
    for (size_t i = 0; i < v.get_array().size(); ++i)
      faults_of_30(v.get_array()[i], at + "/" + std::to_string(i), false, out);
    return;
  }
  if (!v.is_object()) return;
  const json::object& o = v.get_object();
  // In a map of names the keys are chosen by the API, so a property that happens to be called
  // "const" is no fault.
  if (!names) {
    if (o.contains("const")) out.push_back(at + ": const");
    if (o.contains("nullable") && !o.contains("type"))
      out.push_back(at + ": nullable without type");
  }
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    // The key opens a map of names only where keys are keywords. In
    // {"properties":{"const":{"type":"string"}}} the value of "properties" is walked with `names`
    // true, so "const" passes, and the schema below it is walked as keywords again. Without
    // `!names`, a property called "properties" would have its schema's keywords taken for names
    // and its faults missed.
    bool map = !names && (k == "properties" || k == "schemas" || k == "patternProperties");
    faults_of_30(kv.value(), at + "/" + std::string(k), map, out);
  }
}

TEST(OpenApi30, KeywordsOf31AreWrittenIn30Terms) {
  // "const" appears in both roles, as a keyword on the parameter and as a property name in Thing,
  // so a conversion that replaces the word everywhere fails. "maybe" is a nullable reference and
  // "inline" a nullable plain type, which take different forms in 3.0.
  auto doc = json::parse(R"({"openapi":"3.1.0","paths":{"/x":{"get":{"parameters":[
      {"name":"kind","in":"query","schema":{"type":"string","const":"movie"}}]}}},
      "components":{"schemas":{
        "Other":{"type":"object"},
        "Thing":{"type":"object","properties":{
          "const":{"type":"string"},
          "maybe":{"anyOf":[{"$ref":"#/components/schemas/Other"},{"type":"null"}]},
          "inline":{"anyOf":[{"type":"integer","minimum":1},{"type":"null"}]}}}}}})");
  ASSERT_TRUE(doc.has_value());
  const json::value v = downgrade_to_30(*doc);
  const auto& schema = v.at("paths").at("/x").at("get").at("parameters").at(0).at("schema");
  // A const becomes an enum with that one value, since 3.0 has no const keyword.
  EXPECT_EQ(json::serialize(schema), R"({"type":"string","enum":["movie"]})");
  const auto& props = v.at("components").at("schemas").at("Thing").at("properties");
  EXPECT_EQ(json::serialize(props.at("const")), R"({"type":"string"})");
  // OpenAPI 3.0 ignores keywords beside a $ref, so the reference moves into allOf, where
  // `nullable` can stand next to it. The type is there because `nullable` needs one beside it, the
  // same rule faults_of_30 checks.
  EXPECT_EQ(json::serialize(props.at("maybe")),
            R"({"type":"object","allOf":[{"$ref":"#/components/schemas/Other"}],"nullable":true})");
  EXPECT_EQ(props.at("inline").at("type"), json::value("integer"));
  EXPECT_EQ(props.at("inline").at("nullable"), json::value(true));
}

TEST_F(FrameFixture, DocumentRoutesServeEveryForm) {
  struct Case {
    const char* target;
    const char* type;
  };
  const Case cases[] = {
      {"/api/openapi.json", "application/openapi+json"},
      {"/api/openapi", "application/openapi+json"},
      {"/api/openapi-3.0.json", "application/openapi+json"},
      {"/api/openapi.yaml", "application/openapi+yaml"},
      {"/api/openapi-3.0.yaml", "application/openapi+yaml"},
      {"/api/docs", "text/html; charset=utf-8"},
      {"/api/schemas/Health.json", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = get({.target = c.target});
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.headers.get("Content-Type"), c.type);
    // Picks out application/json and application/openapi+json; the YAML and HTML answers are not
    // parsed in this loop.
    if (std::string_view(c.type).ends_with("json")) {
      EXPECT_TRUE(json::parse(s.body).has_value());
    }
  }
  EXPECT_NE(get({.target = "/api/openapi-3.0.json"}).body.find("\"3.0.3\""), std::string::npos);
  {
    auto doc30 = json::parse(get({.target = "/api/openapi-3.0.json"}).body);
    ASSERT_TRUE(doc30.has_value());
    std::vector<std::string> faults;
    faults_of_30(*doc30, "", false, faults);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first " << faults.front();
  }
  auto docs = get({.target = "/api/docs"}).body;
  EXPECT_EQ(docs.find("http://"), std::string::npos);  // nothing from the internet
  EXPECT_EQ(docs.find("https://"), std::string::npos);
  EXPECT_EQ(get({.target = "/api/schemas/Nope"}).status, 404);
  auto yaml = get({.target = "/api/openapi.yaml"}).body;
  EXPECT_NE(yaml.find("operationId: \"getServer\""), std::string::npos);
  // Read back with a YAML library, because the text search above would also succeed in a document
  // that does not parse.
  YAML::Node parsed_yaml = YAML::Load(yaml);
  EXPECT_EQ(parsed_yaml["openapi"].as<std::string>(), "3.1.0");
  EXPECT_EQ(parsed_yaml["paths"]["/api/health"]["get"]["operationId"].as<std::string>(),
            "getHealth");
  // The printed form is searched for the bare word, which is stricter than faults_of_30: not even
  // a property named "const" may occur. The line break after the bracket shows that this form is
  // indented.
  auto printed = openapi30(*frame.api);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->find("\"const\""), std::string::npos);
  EXPECT_NE(printed->find("\"enum\": [\n"), std::string::npos);
  EXPECT_TRUE(json::parse(openapi31(*frame.api)).has_value());
}

TEST_F(FrameFixture, SystemRoutesWithoutServices) {
  auto s = get({.target = "/api/server"});
  ASSERT_EQ(s.status, 200);
  auto v = s.json();
  EXPECT_EQ(std::string_view(v.at("platform").as_string()), platform::kOSName);
  // Pinned: a change of the API level has to be made here too.
  EXPECT_EQ(v.at("apiLevel"), 46);
  EXPECT_EQ(v.at("version"), "9.9.9");
  EXPECT_EQ(v.at("turnstile"), false);
  // What is not set up is left out of the answer altogether, not sent as null or as an empty
  // string.
  EXPECT_FALSE(v.as_object().contains("challenge"));
  EXPECT_FALSE(v.as_object().contains("passkeys"));
  EXPECT_FALSE(v.as_object().contains("castAppId"));
  auto h = get({.target = "/api/health"}).json();
  EXPECT_EQ(h.at("status"), "ok");
  EXPECT_EQ(h.at("tmdbConfigured"), false);
  // The value differs on each run, so only its format is checked.
  EXPECT_TRUE(parse_rfc3339(std::string(h.at("time").as_string())).has_value());
}

TEST_F(FrameFixture, CorsCases) {
  struct Case {
    const char* name;
    bool casting;
    std::string method;
    std::string path;
    std::string origin;
    std::string request_method;
    int status;  // 0: passed on to the route
    std::string allow_origin;
    std::string methods;
    std::string headers;
    std::string timing;
    // The cases on API paths all expect this value, so it is the default; only the path outside
    // the API sets it to empty.
    std::string vary = "Origin";
  };
  const Case cases[] = {
      {"file preflight, api path", false, "OPTIONS", "/api/server", "file://", "POST", 204,
       "file://", "GET, POST, PUT, PATCH, DELETE", "Authorization, Content-Type", ""},
      {"file preflight, media path", false, "OPTIONS", "/api/playback/a/seg.m4s", "file://", "GET",
       204, "file://", "GET, HEAD", "Range", ""},
      {"options without request method", false, "OPTIONS", "/api/server", "file://", "", 0,
       "file://", "", "", ""},
      {"other origin, casting off, media", false, "GET", "/api/playback/a/seg.m4s",
       "https://x.example", "", 0, "", "", "", ""},
      {"casting on, media, any origin", true, "GET", "/api/playback/a/seg.m4s", "https://x.example",
       "", 0, "*", "", "", "*"},
      {"casting on, receiver origin preflight", true, "OPTIONS", "/api/server",
       "https://cast.example", "PUT", 204, "https://cast.example", "GET, HEAD, POST, PUT, DELETE",
       "Authorization, Content-Type, Range", ""},
      {"casting on, other origin, api path", true, "GET", "/api/server", "https://x.example", "", 0,
       "", "", "", ""},
      {"casting on, receiver origin wins on a media path", true, "OPTIONS",
       "/api/playback/a/seg.m4s", "https://cast.example", "GET", 204, "https://cast.example",
       "GET, HEAD, POST, PUT, DELETE", "Authorization, Content-Type, Range", "*"},
      {"casting on, media preflight without origin", true, "OPTIONS", "/api/playback/a/seg.m4s", "",
       "GET", 204, "*", "GET, HEAD", "Range", "*"},
      {"casting off, receiver origin is just another site", false, "OPTIONS", "/api/server",
       "https://cast.example", "PUT", 0, "", "", "", ""},
      {"file origin, plain request keeps the allow origin", false, "GET", "/api/server", "file://",
       "", 0, "file://", "", "", ""},
      {"receiver origin must match exactly", true, "OPTIONS", "/api/server",
       "https://cast.example/", "PUT", 0, "", "", "", ""},
      {"paths outside the API pass untouched", true, "OPTIONS", "/playback/a/seg.m4s", "file://",
       "GET", 0, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Casting and its origins go in through Deps, so each case builds a frame of its own and
    // mounts the routes again.
    Deps d = version_only("1");
    d.cast.enabled = c.casting;
    d.cast.app_id = "APP1";
    d.cast.receiver_origins = {"https://cast.example"};
    Frame f = New(std::move(d));
    add_routes(*f.router);
    // The Origin header is sent in every case; "without origin" means that its value is empty.
    TestRequest s{.method = c.method, .target = c.path, .headers = {{"Origin", c.origin}}};
    // This header is what makes an OPTIONS request a preflight. Without it the request goes on to
    // the route, as the third case shows.
    if (!c.request_method.empty())
      s.headers.emplace_back("Access-Control-Request-Method", c.request_method);
    auto r = run(f.router->handler(), s);
    if (c.status) {
      EXPECT_EQ(r.status, c.status);
    } else {
      // A request that is passed on ends with whatever the routes make of it, and not every target
      // has a route for its method. Only the preflight's own 204 is ruled out.
      EXPECT_NE(r.status, 204);
    }
    EXPECT_EQ(r.headers.get("Vary"), c.vary);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.allow_origin);
    // Sent exactly when an origin is allowed, so it is derived from that column instead of having
    // one of its own.
    EXPECT_EQ(r.headers.get("Access-Control-Expose-Headers"),
              c.allow_origin.empty() ? "" : "Content-Length, Content-Range, Accept-Ranges");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), c.methods);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), c.headers);
    EXPECT_EQ(r.headers.get("Timing-Allow-Origin"), c.timing);
    if (c.status == 204) {
      EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "600");
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(FrameFixture, CrossOriginProtectionCases) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  // Sec-Fetch-Site decides whenever it is not empty: "same-origin" and "none" pass, "cross-site"
  // and "same-site" are refused, whatever Origin says. Otherwise Origin is compared with Host,
  // port included, so media.local:9999 against media.local:8080 is refused. A request with neither
  // passes, as apps send none. Safe methods, the pairing routes and requests with a bearer token
  // skip the check: a browser does not attach such a token by itself, as it does a cookie. A token
  // of blanks does not count.
  const Case cases[] = {
      {"other site, no fetch metadata",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", "https://evil.example"}},
       true},
      {"same with a bearer token",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer abc"}},
       false},
      {"empty bearer token does not skip",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer   "}},
       true},
      {"pairing is exempt", "POST", "/api/test/pair", {{"Origin", "https://evil.example"}}, false},
      {"cross-site fetch metadata",
       "POST",
       "/api/test/public-sign-in",
       {{"Sec-Fetch-Site", "cross-site"}},
       true},
      {"same-origin fetch metadata",
       "POST",
       "/api/test/public-sign-in",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       false},
      {"user-initiated", "POST", "/api/test/public-sign-in", {{"Sec-Fetch-Site", "none"}}, false},
      {"origin matches host",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", "http://media.local:8080"}, {"Host", "media.local:8080"}},
       false},
      {"no origin at all (an app)", "POST", "/api/test/public-sign-in", {}, false},
      {"empty fetch metadata counts as none sent",
       "POST",
       "/api/test/public-sign-in",
       {{"Sec-Fetch-Site", ""},
        {"Origin", "http://media.local:8080"},
        {"Host", "media.local:8080"}},
       false},
      {"empty fetch metadata, other origin",
       "POST",
       "/api/test/public-sign-in",
       {{"Sec-Fetch-Site", ""}, {"Origin", "https://evil.example"}},
       true},
      {"empty origin counts as none sent",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", ""}, {"Host", "media.local:8080"}},
       false},
      {"origin of another port",
       "POST",
       "/api/test/public-sign-in",
       {{"Origin", "http://media.local:9999"}, {"Host", "media.local:8080"}},
       true},
      {"cross-site claim not exempt",
       "POST",
       "/api/test/public-sign-in",
       {{"Sec-Fetch-Site", "same-site"},
        {"Origin", "http://media.local:8080"},
        {"Host", "media.local:8080"}},
       true},
      {"pair claim is exempt",
       "POST",
       "/api/test/pair/claim",
       {{"Sec-Fetch-Site", "cross-site"}},
       false},
      {"safe method passes",
       "GET",
       "/api/server",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get({.method = c.method, .target = c.path, .headers = c.headers});
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.headers.get("Content-Type"), "application/problem+json");
      // Compared as text, so the order of the fields is pinned as well.
      EXPECT_EQ(r.body,
                R"({"title":"Forbidden","status":403,"detail":"cross-origin request refused"})");
    } else {
      EXPECT_EQ(r.status, 200);
    }
  }
}

TEST_F(FrameFixture, CastReceiverOriginsAreTrustedOnlyWithCastingAndWhenValid) {
  struct Case {
    bool casting;
    std::string origin;
    bool refused;
  };
  // The request's origin has to equal the listed text: ":443" is refused although it is the
  // default port of https. An entry with a path is dropped as a whole, so its origin gains
  // nothing, and with casting off even the valid entry does not count.
  const Case cases[] = {
      {true, "https://cast.example", false},
      {true, "https://cast.example:443", true},
      {true, "https://bad.example", true},  // listed with a path: ignored
      {false, "https://cast.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + (c.casting ? " casting" : " no casting"));
    // Made before the frame, because the ignored origins are logged while New runs, not when a
    // request arrives.
    testing::LogCapture logs;
    Deps d = version_only("1");
    d.cast.enabled = c.casting;
    d.cast.receiver_origins = {"https://cast.example", "https://bad.example/receiver",
                               "cast.example"};
    Frame f = New(std::move(d));
    add_routes(*f.router);
    auto ignored = logs.with_message("cast receiver origin ignored");
    // Two of the three entries are unusable, one for its path and one for its missing scheme. With
    // casting off the list gives no warnings at all.
    ASSERT_EQ(ignored.size(), c.casting ? 2u : 0u);
    if (c.casting) {
      EXPECT_EQ(ignored[0].attr("origin"), "https://bad.example/receiver");
      EXPECT_EQ(ignored[1].attr("origin"), "cast.example");
      EXPECT_FALSE(ignored[0].attr("err").empty());
    }
    // Sent as "cross-site" in each case, so a request that passes does so through the list of
    // receiver origins and not through the fetch metadata.
    auto r = run(f.router->handler(),
                 {.method = "POST",
                  .target = "/api/test/public-sign-in",
                  .headers = {{"Origin", c.origin}, {"Sec-Fetch-Site", "cross-site"}}});
    EXPECT_EQ(r.status, c.refused ? 403 : 200);
  }
}

TEST_F(FrameFixture, SecurityHeadersOnEveryResponse) {
  // An API route, a page and the event stream. The status is not looked at, since the headers have
  // to be there whatever the answer is.
  for (const char* path : {"/api/server", "/movies/12", "/api/events"}) {
    SCOPED_TRACE(path);
    auto r = get({.target = path});
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "same-origin");
    // Only answers outside /api/ carry the policy. Strict-Transport-Security is missing on all
    // three paths because this frame does not turn `hsts` on; the next test does.
    EXPECT_EQ(r.headers.has("Content-Security-Policy"),
              !std::string_view(path).starts_with("/api/"));
    EXPECT_FALSE(r.headers.has("Strict-Transport-Security"));
  }
  // The whole policy, pinned for a frame without casting, a challenge provider or YouTube. The
  // next test checks what each of those adds to it.
  EXPECT_EQ(
      get({.target = "/movies/12"}).headers.get("Content-Security-Policy"),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' data: blob:; "
      "worker-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
      "form-action 'self'; frame-ancestors 'none'");
  // Tells a proxy such as nginx not to hold the stream back, so that events reach the client as
  // they are sent.
  EXPECT_EQ(get({.target = "/api/events"}).headers.get("X-Accel-Buffering"), "no");
}

TEST(ContentSecurityPolicy, FollowsProviderCastingAndYouTube) {
  // Stands in for the challenge service. Each provider has three lists, for scripts, frames and
  // connections in that order. They differ within "recaptcha" so that a list put into the wrong
  // directive shows up.
  struct FakeGate : Challenge {
    std::string active;
    std::vector<ChallengeProvider> providers() const override {
      return {{"turnstile", {{"https://challenges.example"}, {"https://challenges.example"}, {}}},
              {"recaptcha",
               {{"https://www.rc.example/", "https://www.rc2.example/"},
                {"https://www.rc.example/", "https://www.rc3.example/"},
                {"https://www.rc.example/"}}}};
    }
    std::string active_provider() const override { return active; }
  };
  auto gate = std::make_shared<FakeGate>();
  bool youtube = false;
  Deps d = version_only("1");
  d.challenge = gate;
  // The frame is built once, while `youtube` and the gate's provider change between requests. The
  // cases pass only if the policy is worked out anew for each request.
  d.you_tube = [&youtube] { return youtube; };
  d.hsts = true;
  d.cast = {.enabled = true, .app_id = "A"};
  Frame f = New(std::move(d));
  auto csp = [&] {
    return std::string(
        run(f.router->handler(), {.target = "/"}).headers.get("Content-Security-Policy"));
  };
  struct Case {
    const char* active;
    bool youtube;
    const char* script;
    // Null means the policy must have no frame-src at all. An empty string means it is not looked
    // at here, because the script fragment already runs on into the frame-src part.
    const char* frame;
    const char* connect;
  };
  const Case cases[] = {
      {"", false, "script-src 'self' 'wasm-unsafe-eval' www.gstatic.com; style-src", nullptr,
       "connect-src 'self'; "},
      {"", true, "www.gstatic.com; frame-src https://www.youtube-nocookie.com; style-src", "",
       "connect-src 'self'; "},
      {"turnstile", false,
       "'wasm-unsafe-eval' https://challenges.example www.gstatic.com; frame-src "
       "https://challenges.example; ",
       "", "connect-src 'self'; "},
      {"recaptcha", false, "https://www.rc.example/ https://www.rc2.example/ www.gstatic.com;",
       "frame-src https://www.rc.example/ https://www.rc3.example/; ",
       "connect-src 'self' https://www.rc.example/; "},
      {"unknown", false, "'wasm-unsafe-eval' www.gstatic.com; style-src", nullptr,
       "connect-src 'self'; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    gate->active = c.active;
    youtube = c.youtube;
    std::string p = csp();
    EXPECT_NE(p.find(c.script), std::string::npos) << p;
    if (c.frame == nullptr) {
      EXPECT_EQ(p.find("frame-src"), std::string::npos) << p;
    } else if (*c.frame) {
      EXPECT_NE(p.find(c.frame), std::string::npos) << p;
    }
    EXPECT_NE(p.find(c.connect), std::string::npos) << p;
  }
  // 31536000 seconds are 365 days. The header is checked on an API path because it is not tied to
  // pages, as the content policy is.
  EXPECT_EQ(
      run(f.router->handler(), {.target = "/api/server"}).headers.get("Strict-Transport-Security"),
      "max-age=31536000");
}

TEST_F(FrameFixture, CompressionFollowsAcceptEncodingAndNeverTouchesStreamsOrRanges) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string encoding;
  };
  // Gzip wins whenever it is accepted with a quality above 0, even below deflate's: "deflate,
  // gzip;q=0.5" gives gzip. The wildcard stands for codings that are not named, so "deflate;q=0.9,
  // *;q=0.1" gives gzip too, while "gzip;q=0, *" rules gzip out and lets deflate in. A ranged
  // request stays plain, because its byte positions refer to the uncompressed body.
  const Case cases[] = {
      {"gzip", "/api/test/home", {{"Accept-Encoding", "gzip"}}, "gzip"},
      {"gzip preferred", "/api/test/home", {{"Accept-Encoding", "deflate, gzip"}}, "gzip"},
      {"gzip preferred over a higher deflate quality",
       "/api/test/home",
       {{"Accept-Encoding", "deflate, gzip;q=0.5"}},
       "gzip"},
      {"gzip through the wildcard",
       "/api/test/home",
       {{"Accept-Encoding", "deflate;q=0.9, *;q=0.1"}},
       "gzip"},
      {"deflate", "/api/test/home", {{"Accept-Encoding", "deflate"}}, "deflate"},
      {"deflate when gzip is refused",
       "/api/test/home",
       {{"Accept-Encoding", "gzip;q=0, *"}},
       "deflate"},
      {"refused gzip", "/api/test/home", {{"Accept-Encoding", "gzip;q=0"}}, ""},
      {"none asked", "/api/test/home", {}, ""},
      {"ranged request",
       "/api/test/home",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-10"}},
       ""},
      {"playback segment", "/api/playback/a/seg.m4s", {{"Accept-Encoding", "gzip"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get({.target = c.path, .headers = c.headers});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.encoding);
    if (c.encoding == "gzip") {
      // All Vary values are read, since the CORS part of the chain adds "Origin" to API answers as
      // well.
      auto vary = r.headers.get_all("Vary");
      EXPECT_NE(std::find(vary.begin(), vary.end(), "Accept-Encoding"), vary.end());
      auto plain = vc::testing::gunzip(r.body);
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      EXPECT_EQ(*plain, home_body);
      EXPECT_LT(r.body.size(), home_body.size());
    }
    // The playback case also expects no encoding but has another body, hence the check on the
    // path.
    if (c.encoding.empty() && c.path == "/api/test/home") {
      EXPECT_EQ(r.body, home_body);
    }
  }
}

TEST_F(FrameFixture, WeakETagsOnPolledListings) {
  auto first = get({.target = "/api/test/home"});
  std::string tag(first.headers.get("ETag"));
  // "W/" is 2 characters, then come a quote, 32 characters and the closing quote: 36 in all.
  ASSERT_EQ(tag.size(), 2 + 1 + 32 + 1);
  EXPECT_TRUE(tag.starts_with("W/\""));
  EXPECT_EQ(first.headers.get("Cache-Control"), "private, no-cache");
  // The same tag without "W/", that is, its strong form. If-None-Match compares weakly, so it has
  // to match as well.
  std::string bare = tag.substr(2);
  for (std::string inm : {tag, "\"zzz\", " + tag, bare, std::string("*")}) {
    SCOPED_TRACE(inm);
    auto r = get({.target = "/api/test/home", .headers = {{"If-None-Match", inm}}});
    EXPECT_EQ(r.status, 304);
    EXPECT_TRUE(r.body.empty());
    // The 304 repeats the tag and the cache rule, so the client can keep its copy and ask again
    // with the same tag. What describes a body is left out.
    EXPECT_EQ(r.headers.get("ETag"), tag);
    EXPECT_FALSE(r.headers.has("Content-Type"));
    EXPECT_FALSE(r.headers.has("Content-Length"));
    EXPECT_EQ(r.headers.get("Cache-Control"), "private, no-cache");
  }
  EXPECT_EQ(get({.target = "/api/test/home", .headers = {{"If-None-Match", "\"other\""}}}).status,
            200);
  // Only a successful GET on a route that asks for tags gets one: HEAD, the 500 and /api/server
  // below all go without.
  EXPECT_FALSE(get({.method = "HEAD", .target = "/api/test/home"}).headers.has("ETag"));
  home_status = 500;
  EXPECT_FALSE(get({.target = "/api/test/home"}).headers.has("ETag"));
  EXPECT_FALSE(get({.target = "/api/server"}).headers.has("ETag"));  // not a polled listing
}

TEST_F(FrameFixture, ETagsOnlyForJSONMediaTypes) {
  struct Case {
    const char* path;
    const char* type;
    bool tagged;
  };
  // Parameters after the semicolon do not count, and a "+json" suffix makes a type JSON.
  // "application/jsonp" begins with "application/json" without being it, so comparing only the
  // beginning would tag it wrongly.
  const Case cases[] = {
      {"/api/shows/2", "application/json; charset=utf-8", true},
      {"/api/movies/3", "application/vnd.example+json", true},
      {"/api/libraries/4", "text/plain; charset=utf-8", false},
      {"/api/movies/5", "application/jsonp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case mounts one more route on the shared frame, so the paths have to differ from each
    // other and from those already there.
    frame.router->handle("GET", c.path, {.etag = true},
                         [type = std::string(c.type)](Request&, ResponseWriter& w) {
                           w.headers().set("Content-Type", type);
                           (void)w.write("{\"a\":1}");
                         });
    auto r = get({.target = c.path});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.headers.has("ETag"), c.tagged);
    if (c.tagged) {
      auto again = get(
          {.target = c.path, .headers = {{"If-None-Match", std::string(r.headers.get("ETag"))}}});
      EXPECT_EQ(again.status, 304);
    }
  }
}

TEST(ETagMatches, Table) {
  // The weak mark is ignored on the header's side, blanks around list entries are dropped, and "*"
  // matches any tag. An empty header matches nothing, and "ab" against "a" shows that whole tags
  // are compared, not their beginnings.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"W/\"a\"", "W/\"a\"", true},
      {"\"a\"", "W/\"a\"", true},
      {" \"b\" , W/\"a\" ", "W/\"a\"", true},
      {"*", "W/\"a\"", true},
      {"", "W/\"a\"", false},
      {"\"ab\"", "W/\"a\"", false},
  };
  for (auto [inm, tag, want] : cases) {
    SCOPED_TRACE(inm);
    EXPECT_EQ(etag_matches(inm, tag), want);
  }
}

TEST_F(FrameFixture, FaultAnswersBodyless500AndHidesTheCause) {
  testing::LogCapture logs;
  auto r = get({.target = "/api/panic"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  auto lines = logs.with_message("request panicked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("err"), "secret cause");
  // The ordinary request line is written although the handler threw, with the 500 the client got.
  // Faults must therefore be turned into an answer before the request is logged. The shared req_id
  // lets a reader get from one line to the other.
  auto http_lines = logs.with_message("http");
  ASSERT_EQ(http_lines.size(), 1u);
  EXPECT_EQ(http_lines[0].attr("status"), "500");
  EXPECT_EQ(http_lines[0].attr("req_id"), lines[0].attr("req_id"));
  EXPECT_FALSE(lines[0].attr("req_id").empty());
}

TEST_F(FrameFixture, RequestLogLevelsAndRequestIds) {
  testing::LogCapture logs;
  get({.target = "/api/playback/a/seg.m4s", .headers = {{"X-Request-Id", "abc-1"}}});
  get({.target = "/api/playback/missing"});
  auto lines = logs.with_message("http");
  ASSERT_EQ(lines.size(), 2u);
  // A segment that was served is logged at Debug, while the unknown path beside it, a 404, is
  // logged at Info.
  EXPECT_EQ(lines[0].level, static_cast<int>(log::Level::Debug));
  // An id sent by the client is kept; the second request sends none and is given one.
  EXPECT_EQ(lines[0].attr("req_id"), "abc-1");
  EXPECT_EQ(lines[0].attr("bytes"), "4000");
  EXPECT_EQ(lines[0].attr("ip"), "127.0.0.1");
  EXPECT_EQ(lines[1].level, static_cast<int>(log::Level::Info));
  EXPECT_EQ(lines[1].attr("status"), "404");
  EXPECT_NE(lines[1].attr("req_id"), "");
}

TEST(ClientForLog, AddressAndNetworkClass) {
  auto g = netguard::Guard::Default();
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"192.168.1.9", "192.168.1.9", "local"},
      {"100.101.1.2", "100.101.1.2", "tailnet"},
      {"8.8.8.8", "8.8.8.8", "remote"},
  };
  for (auto [remote, ip, net] : cases) {
    SCOPED_TRACE(remote);
    auto req = testing::make_request({.remote = remote});
    // The guard works the facts out from the request and they travel in the context, which is all
    // client_for_log is given.
    auto [got_ip, got_net] =
        client_for_log(netguard::new_context(Context::background(), g->facts(req)));
    EXPECT_EQ(got_ip, ip);
    EXPECT_EQ(got_net, net);
  }
  // Without any facts the address is empty and the class is "remote", so an unknown client is not
  // taken for a local one.
  EXPECT_EQ(client_for_log(Context::background()),
            std::make_pair(std::string(), std::string("remote")));
  // A local proxy that is not trusted: its client is unknown, so remote.
  netguard::Info proxied;
  proxied.ip = netguard::parse_hop("192.168.1.9");
  proxied.proxied = true;
  EXPECT_EQ(client_for_log(netguard::new_context(Context::background(), proxied)),
            std::make_pair(std::string(), std::string("remote")));
}

TEST(Router, LiteralsWinAndParamsDecode) {
  Router r;
  std::string seen;
  // Registered before the literal "new" on purpose: the literal has to win by being more exact,
  // not by coming first.
  r.handle("GET", "/api/items/{id}",
           [&](Request& q, ResponseWriter&) { seen = "id=" + std::string(path_param(q, "id")); });
  r.handle("GET", "/api/items/new", [&](Request&, ResponseWriter&) { seen = "new"; });
  r.handle("GET", "/api/items/{id}/parts", [&](Request& q, ResponseWriter&) {
    seen = "parts of " + std::string(path_param(q, "id"));
  });
  // In the last case the literal "new" fits the third segment but has no "parts" route below it,
  // so matching has to fall back to {id}, which then holds "new". The second shows that a
  // parameter reaches the handler decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/items/new", "new"},
      {"/api/items/a%20b", "id=a b"},
      {"/api/items/new/parts", "parts of new"},
  };
  for (auto [target, want] : cases) {
    SCOPED_TRACE(target);
    // Cleared so that the previous case's value cannot pass for this one's when no handler runs.
    seen.clear();
    run(r.handler(), {.target = target});
    EXPECT_EQ(seen, want);
  }
  // A parameter needs at least one character: an empty last segment is not an id.
  EXPECT_EQ(run(r.handler(), {.target = "/api/items/"}).status, 404);
  // Middleware has to be in place before the first route, and breaking that order ends the
  // process. EXPECT_DEATH runs the call in a child process, so the test itself goes on.
  EXPECT_DEATH(r.use(pass_through()), "middleware added after the first route");
}

// Which services a frame is given never changes what it declares: a frame
// given none (the openapi command's) has every operation of one over a
// database with people signed in, byte for byte, the areas that read the
// catalogue among them.
class WholeDocument : public testing::SignedInFrame {};

TEST_F(WholeDocument, AFrameGivenNoServicesDeclaresEveryOperation) {
  const Frame bare = New(version_only("2.0.0"));
  const std::string printed = openapi31(*bare.api);
  // Over this fixture's people, and over every service the real server's
  // phases make.
  Deps server = whole_server();
  // The version is part of the document, so it has to equal the bare frame's before the bytes can
  // be compared.
  server.version = "2.0.0";
  const struct {
    const char* name;
    Deps deps;
  } wholes[] = {{"signed in", deps()}, {"the server's", std::move(server)}};
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.name);
    const Frame whole = New(w.deps);
    const std::string served = openapi31(*whole.api);
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and the first differing byte
    // instead of two whole documents. The form of std::mismatch with both ends stays within bounds
    // when one document is shorter.
    EXPECT_TRUE(printed == served)
        << "bare " << printed.size() << " bytes, whole " << served.size() << "; they part at byte "
        << std::mismatch(printed.begin(), printed.end(), served.begin(), served.end()).first -
               printed.begin();
  }
  // Equal documents could still lack the same operations, so some are looked up by id. The closing
  // quote keeps "getMovie" from matching a longer id, and the search relies on this form being
  // printed without blanks, unlike the indented 3.0 one.
  for (const std::string id : {"listLibraries", "getMovie", "search", "listContinueWatching",
                               "getPlayLog", "getShowRecap", "syncOffline", "listMediaLists"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(printed.find("\"operationId\":\"" + id + "\""), std::string::npos);
  }
  // Their routes are mounted too.
  EXPECT_TRUE(bare.router->matches("GET", "/api/libraries"));
  // Any text fits the parameter here: only the mounting of the route is asked about, and no
  // handler runs.
  EXPECT_TRUE(bare.router->matches("GET", "/api/history/plays/abc/log"));
}

}  // namespace
}  // namespace vc::api
