// Route facts: every route declares who may call it and how the chain
// treats it. The path rules the server's routes must keep are written out
// here once, as the oracle: every registered route (each operation and raw
// route that exists, including ones added later) must declare exactly what
// the rules give for its path. The chain itself never looks at paths.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/frame.h"
#include "api/frame/middleware.h"
#include "api/testing_http.h"
#include "base/text.h"
#include "http/server.h"
#include "httpx/httpx.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::run;

bool starts(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}
bool ends(std::string_view s, std::string_view p) {
  return s.ends_with(p);
}

// ---- The rules, by path (the oracle) ----

// A live TV session's playlist or segment.
bool live_media_path(std::string_view p) {
  constexpr std::string_view kPrefix = "/api/live-tv/sessions/";
  if (!starts(p, kPrefix)) return false;
  auto parts = split(p.substr(kPrefix.size()), '/');
  return parts.size() == 3 && !parts[0].empty() && parts[1] == "hls" && !parts[2].empty();
}

bool trickplay_sheet(std::string_view p) {
  return starts(p, "/api/files/") && p.find("/trickplay/") != std::string_view::npos &&
         ends(p, ".jpg");
}

// The download record an offline media path serves.
bool offline_route(std::string_view p, std::string* id = nullptr) {
  constexpr std::string_view kPrefix = "/api/offline/";
  if (!starts(p, kPrefix)) return false;
  std::string_view rest = p.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dl = rest.substr(0, slash);
  if (dl.empty() || dl == "downloads") return false;
  std::string_view tail = rest.substr(slash + 1);
  auto one_segment = [](std::string_view s, std::string_view head) {
    if (!s.starts_with(head)) return false;
    s.remove_prefix(head.size());
    return !s.empty() && s.find('/') == std::string_view::npos;
  };
  bool ok = tail == "stream" || one_segment(tail, "hls/") || one_segment(tail, "subtitles/");
  if (ok && id) *id = std::string(dl);
  return ok;
}

// The tray's own poll under /api/playback/: a small JSON answer for this
// machine alone, none of a play's media.
bool local_status(std::string_view p) {
  return p == "/api/playback/local";
}

// The paths a media token may open.
bool media_path(std::string_view p) {
  if (starts(p, "/api/offline/") || local_status(p)) return false;
  if (live_media_path(p) || ends(p, "/stream") || starts(p, "/api/playback/")) return true;
  if (p.find("/subtitles/") != std::string_view::npos && (ends(p, ".vtt") || ends(p, ".ass")))
    return true;
  if (starts(p, "/api/images/") || starts(p, "/api/live-tv/art/") || trickplay_sheet(p))
    return true;
  return starts(p, "/api/files/") && p.find("/frames/") != std::string_view::npos &&
         ends(p, ".jpg");
}

// The paths that need no sign-in.
bool exempt_path(std::string_view p) {
  if (!starts(p, "/api/")) return true;
  static constexpr std::string_view kExact[] = {"/api/docs",
                                                "/api/setup",
                                                "/api/health",
                                                "/api/server",
                                                "/api/auth/pair",
                                                "/api/auth/login",
                                                "/api/auth/status",
                                                "/api/openapi.json",
                                                "/api/openapi.yaml",
                                                "/api/playback/local",
                                                "/api/auth/pair/claim",
                                                "/api/auth/passkey/login",
                                                "/api/auth/passkey/options",
                                                "/api/auth/restore-key/login",
                                                "/api/auth/restore-key/options"};
  for (auto e : kExact)
    if (p == e) return true;
  if (starts(p, "/api/integrations/") && ends(p, "/webhook")) return true;
  return starts(p, "/api/schemas");
}

// One non-empty path segment.
bool segment(std::string_view s) {
  return !s.empty() && s.find('/') == std::string_view::npos;
}

// Where a cast token may be used under /api/live-tv/.
bool cast_live_route(std::string_view m, std::string_view p) {
  constexpr std::string_view kLive = "/api/live-tv/";
  if (!starts(p, kLive)) return false;
  std::string_view rest = p.substr(kLive.size());
  const bool read = m == "GET" || m == "HEAD";
  if (rest == "sessions") return m == "POST";
  if (starts(rest, "sessions/")) {
    std::string_view after = rest.substr(9);
    auto hls = after.find("/hls/");
    if (hls != std::string_view::npos)
      return read && hls > 0 && segment(after.substr(0, hls)) && !after.substr(hls + 5).empty();
    return segment(after) && (m == "GET" || m == "PUT" || m == "DELETE");
  }
  if (rest == "channels" || rest == "capabilities" || rest == "guide") return m == "GET";
  if (starts(rest, "art/")) return read && segment(rest.substr(4));
  return false;
}

// Where a cast token may be used.
bool cast_route(std::string_view m, std::string_view p) {
  if (starts(p, "/api/live-tv/")) return cast_live_route(m, p);
  if (media_path(p))
    return m == "GET" || m == "HEAD" || (m == "DELETE" && starts(p, "/api/playback/"));
  if (p == "/api/server" || p == "/api/me/preferences") return m == "GET";
  if (p == "/api/auth/cast-token") return m == "POST";
  constexpr std::string_view kFiles = "/api/files/";
  if (!starts(p, kFiles)) return false;
  std::string_view rest = p.substr(kFiles.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !parse_int(rest.substr(0, slash))) return false;
  std::string_view tail = rest.substr(slash + 1);
  return (tail == "playback" && m == "POST") || (tail == "progress" && m == "PUT");
}

// The polled JSON listings that get weak ETags.
bool e_tagged(std::string_view m, std::string_view p) {
  if (m != "GET") return false;
  static constexpr std::string_view kExact[] = {
      "/api/home",           "/api/search",           "/api/libraries",
      "/api/watch/continue", "/api/live-tv/channels", "/api/live-tv/capabilities"};
  for (auto e : kExact)
    if (p == e) return true;
  return starts(p, "/api/libraries/") || starts(p, "/api/movies/") || starts(p, "/api/shows/");
}

// Answers written as they go: never compressed nor buffered. Offline media
// (segments, playlists, subtitles) go out as they are read, like a play's.
bool streamed(std::string_view m, std::string_view p) {
  return m == "GET" &&
         (p == "/api/events" || ends(p, "/stream") ||
          (starts(p, "/api/playback/") && !local_status(p)) || starts(p, "/api/images/") ||
          offline_route(p) || p == "/api/backups/download" || p == "/api/history.csv");
}

// The media routes whose refusals a player reads: plain text, never a
// problem document.
bool plain_refusals(std::string_view p) {
  return offline_route(p) || live_media_path(p);
}

// The state-changing routes a browser on another site may call (pairing a
// TV from a helper page).
bool cross_site(std::string_view m, std::string_view p) {
  return m == "POST" && (p == "/api/auth/pair" || p == "/api/auth/pair/claim");
}

// A subtitle file is media to read; removing one is a person's own act,
// which no media token may do.
bool changes_subtitle(std::string_view m, std::string_view p) {
  return m != "GET" && m != "HEAD" && p.find("/subtitles/") != std::string_view::npos;
}

// Answered at once from memory: the I/O thread that read the request runs
// it (the server's identity once an answer is kept).
bool on_io_thread(std::string_view m, std::string_view p) {
  return m == "GET" && (p == "/api/health" || p == "/api/server");
}

// The watch-state writes a player or a page sends as it is left: carried
// out although their client is gone.
bool outlives_client(std::string_view m, std::string_view p) {
  if (m == "GET" || m == "HEAD") return false;
  if (starts(p, "/api/watch/")) return true;
  if (starts(p, "/api/shows/") && ends(p, "/watched")) return true;
  return m == "PUT" && starts(p, "/api/files/") && ends(p, "/progress");
}

RouteFacts rules_for(std::string_view method, std::string_view path) {
  return {.access = exempt_path(path) ? Access::Public : Access::SignedIn,
          .media = media_path(path) && !changes_subtitle(method, path),
          .cast = cast_route(method, path),
          .offline = offline_route(path),
          .streamed = streamed(method, path),
          .etag = e_tagged(method, path),
          .cross_site = cross_site(method, path),
          .on_io_thread = on_io_thread(method, path),
          .plain_refusals = plain_refusals(path),
          .outlives_client = outlives_client(method, path)};
}

// A pattern's parameters stand for many paths; a fact holds for the route
// when the rules give it for any of these sample values (a subtitle route
// serves ".vtt" files, a sheet route ".jpg" ones).
constexpr std::string_view kSamples[] = {"7", "7.jpg", "7.vtt", "7.ass"};

void instantiate(std::string_view pattern, std::string prefix, std::vector<std::string>& out) {
  auto open = pattern.find('{');
  if (open == std::string_view::npos) {
    out.push_back(prefix + std::string(pattern));
    return;
  }
  auto close = pattern.find('}', open);
  ASSERT_NE(close, std::string_view::npos) << pattern;
  for (auto sample : kSamples)
    instantiate(pattern.substr(close + 1),
                prefix + std::string(pattern.substr(0, open)) + std::string(sample), out);
}

RouteFacts rules_for_pattern(std::string_view method, std::string_view pattern) {
  std::vector<std::string> paths;
  instantiate(pattern, "", paths);
  RouteFacts any{.access = Access::Public};
  for (const auto& p : paths) {
    RouteFacts f = rules_for(method, p);
    if (f.access != Access::Public) any.access = Access::SignedIn;
    any.media |= f.media;
    any.cast |= f.cast;
    any.offline |= f.offline;
    any.plain_refusals |= f.plain_refusals;
    any.streamed |= f.streamed;
    any.etag |= f.etag;
    any.cross_site |= f.cross_site;
    any.on_io_thread |= f.on_io_thread;
    any.outlives_client |= f.outlives_client;
  }
  return any;
}

std::string describe(const RouteFacts& f) {
  std::string s = f.access == Access::Public     ? "public"
                  : f.access == Access::SignedIn ? "signed-in"
                                                 : "admin";
  for (auto [on, name] : {std::pair{f.media, "media"},
                          {f.cast, "cast"},
                          {f.offline, "offline"},
                          {f.streamed, "streamed"},
                          {f.etag, "etag"},
                          {f.cross_site, "cross-site"},
                          {f.on_io_thread, "io-thread"},
                          {f.plain_refusals, "plain-refusals"},
                          {f.outlives_client, "outlives-client"}})
    if (on) s += std::string(" ") + name;
  return s;
}

// The frame with every route the server has, made from the set of the
// server's own phases; the image route answers at once.
Frame full_frame() {
  Deps d = whole_server();
  d.images = [](Request&, ResponseWriter& w) { w.write_header(200); };
  return New(std::move(d));
}

TEST(RouteFacts, RulesTable) {
  struct Case {
    const char* path;
    bool media;
    bool exempt;
    bool offline;
  };
  const Case cases[] = {
      {"/api/playback/s1/seg.m4s", true, false, false},
      {"/api/offline/abc/stream", false, false, true},
      {"/api/offline/downloads/stream", false, false, false},
      {"/api/offline/x/subtitles/1.vtt", false, false, true},  // offline comes first
      {"/api/live-tv/sessions/9/hls/a.ts", true, false, false},
      {"/api/live-tv/sessions/9/hls/", false, false, false},
      {"/api/live-tv/sessions/9/hls/a/b", false, false, false},
      {"/api/files/3/trickplay/1.jpg", true, false, false},
      {"/api/files/3/frames/1.jpg", true, false, false},
      {"/api/files/3/subtitles/2.vtt", true, false, false},
      {"/api/movies/3/stream", true, false, false},
      {"/api/server", false, true, false},
      {"/api/schemas/Health.json", false, true, false},
      {"/api/openapi", false, false, false},
      {"/api/integrations/4/webhook", false, true, false},
      {"/api/integrations/4", false, false, false},
      {"/movies/3", false, true, false},
      {"/api/settings", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_path(c.path), c.media);
    EXPECT_EQ(exempt_path(c.path), c.exempt);
    EXPECT_EQ(offline_route(c.path), c.offline);
  }
  std::string id;
  EXPECT_TRUE(offline_route("/api/offline/x7/hls/seg1.m4s", &id));
  EXPECT_EQ(id, "x7");
  struct CastCase {
    const char* method;
    const char* path;
    bool allowed;
  };
  const CastCase cast_cases[] = {
      {"POST", "/api/files/12/playback", true},
      {"POST", "/api/files/-12/playback", true},
      {"POST", "/api/files/12/x/playback", false},
      {"POST", "/api/files/abc/playback", false},
      {"POST", "/api/files/99999999999999999999/playback", false},
      {"PUT", "/api/files/12/progress", true},
      {"GET", "/api/files/12/progress", false},
      {"GET", "/api/files/12/stream", true},
      {"DELETE", "/api/files/12/stream", false},
      {"DELETE", "/api/playback/abc", true},
      {"GET", "/api/server", true},
      {"GET", "/api/me/preferences", true},
      {"PUT", "/api/me/preferences", false},
      {"POST", "/api/auth/cast-token", true},
      {"GET", "/api/movies", false},
      {"POST", "/api/settings", false},
      {"POST", "/api/live-tv/sessions", true},
      {"GET", "/api/live-tv/sessions/s1/hls/index.m3u8", true},
      {"HEAD", "/api/live-tv/sessions/s1/hls/seg.ts", true},
      {"GET", "/api/live-tv/sessions//hls/seg.ts", false},
      {"GET", "/api/live-tv/sessions/s1/hls/", false},
      {"PUT", "/api/live-tv/sessions/s1", true},
      {"DELETE", "/api/live-tv/sessions/s1", true},
      {"POST", "/api/live-tv/sessions/s1", false},
      {"GET", "/api/live-tv/channels", true},
      {"GET", "/api/live-tv/capabilities", true},
      {"GET", "/api/live-tv/guide", true},
      {"GET", "/api/live-tv/guide/search", false},
      {"HEAD", "/api/live-tv/art/7", true},
      {"GET", "/api/live-tv/art/7/x", false},
      {"GET", "/api/live-tv/recordings", false},
      {"POST", "/api/live-tv/reminders", false},
  };
  for (const CastCase& c : cast_cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(cast_route(c.method, c.path), c.allowed);
  }
  EXPECT_EQ(describe(rules_for_pattern("GET", "/api/files/{id}/trickplay/{sheet}")),
            "signed-in media cast");
  EXPECT_EQ(describe(rules_for_pattern("GET", "/api/offline/{id}/stream")),
            "signed-in offline streamed plain-refusals");
  EXPECT_EQ(describe(rules_for_pattern("GET", "/api/live-tv/sessions/{id}/hls/{name}")),
            "signed-in media cast plain-refusals");
}

// Every route that exists declares what the rules give for its path.
TEST(RouteFacts, EveryRouteDeclaresWhatTheRulesGive) {
  Frame f = full_frame();
  std::vector<RouteInfo> routes = f.router->routes();
  std::set<std::string> seen;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.pattern);
    seen.insert(r.method + " " + r.pattern);
    RouteFacts want = rules_for_pattern(r.method, r.pattern);
    RouteFacts got = r.facts;
    // Admin routes need a person as signed-in ones do; the rules cannot tell
    // them apart.
    if (got.access == Access::Admin) got.access = Access::SignedIn;
    EXPECT_EQ(describe(got), describe(want));
  }
  // Every operation is routed with its own facts.
  for (const auto& doc : f.api->operations()) {
    SCOPED_TRACE(doc.op().id);
    auto it = std::find_if(routes.begin(), routes.end(), [&](const RouteInfo& r) {
      return r.method == doc.op().method && r.pattern == doc.op().path;
    });
    ASSERT_NE(it, routes.end());
    ASSERT_NE(it->operation, nullptr);
    EXPECT_EQ(it->operation->id, doc.op().id);
    EXPECT_EQ(describe(it->facts), describe(doc.op().facts()));
  }
  // The walk saw the routes there are today (so it cannot pass empty).
  for (const char* r :
       {"GET /api/server", "GET /api/health", "GET /api/events", "GET /api/openapi.json",
        "GET /api/openapi", "GET /api/schemas/{schema}", "GET /api/images/{size}/{file}"})
    EXPECT_TRUE(seen.contains(r)) << r;
  EXPECT_GE(f.api->operations().size(), 3u);
  // So are the routes only a server with its apps' connections mounts.
  for (const char* r :
       {"POST /api/integrations/{id}/webhook", "PUT /api/integrations/{id}/webhook"})
    EXPECT_TRUE(seen.contains(r)) << r;
  // The catalogue's polled listings are walked too.
  for (const char* r : {"GET /api/libraries/{id}/movies", "GET /api/shows/{id}/seasons/{number}",
                        "GET /api/search"})
    EXPECT_TRUE(seen.contains(r)) << r;
}

TEST(RouteFacts, UnmatchedRequestsAreSignedInUnderTheApiOnly) {
  Frame f = full_frame();
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;
    const char* facts;
  };
  const Case cases[] = {
      {"GET", "/api/server", "/api/server", "public cast io-thread"},
      {"HEAD", "/api/server", "/api/server", "public cast io-thread"},
      {"GET", "/api/%73erver", "/api/server", "public cast io-thread"},
      {"POST", "/api/server", "", "signed-in"},
      {"GET", "/api/nothing", "", "signed-in"},
      {"GET", "/api%2fserver", "", "signed-in"},
      {"GET", "/movies/3", "", "public"},
      {"GET", "/api", "", "public"},
      {"GET", "/api/images/w300/a.jpg", "/api/images/{size}/{file}",
       "signed-in media cast streamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = testing::make_request({.method = c.method, .target = c.target});
    RouteMatch m = f.router->match(req);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.handler != nullptr, *c.pattern != '\0');
    EXPECT_EQ(describe(m.facts), c.facts);
  }
  // A preflight takes the facts of the route it asks about.
  auto preflight = testing::make_request({.method = "OPTIONS",
                                          .target = "/api/images/w300/a.jpg",
                                          .headers = {{"Access-Control-Request-Method", "GET"}}});
  RouteMatch m = f.router->match(preflight);
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_TRUE(m.facts.media);
}

// Stands in for sign-in: a request with "Bearer good" is signed in; any
// other request reaches only public routes and is otherwise answered 401.
struct GateSignIn : SignIn {
  Handler middleware(Handler next, CastTokens) override {
    return [next](Request& req, ResponseWriter& w) {
      if (req.header("Authorization") == "Bearer good" || facts_of(req).access == Access::Public) {
        next(req, w);
        return;
      }
      w.headers().set("Content-Type", "application/problem+json");
      w.write_header(401);
      (void)w.write(R"({"detail":"sign in required","status":401,"title":"Unauthorized"})");
    };
  }
  std::optional<SessionUser> user_from(const Context&) const override { return std::nullopt; }
  std::string token_from(const Context&) const override { return {}; }
  Result<SessionUser> validate_session(const Context&, const std::string&) override {
    return fail(kNotSignedIn);
  }
  Result<int64_t> count_users(const Context&) override { return 1; }
  bool site_has_passkeys(const Context&, const std::string&) override { return false; }
  bool restore_keys_off() const override { return false; }
  bool confirmed(const Context&) const override { return false; }
  // No sign-in service stands behind it.
  Status available() const override { return fail(unavailable("auth not configured")); }
};

TEST(RouteFacts, PathTricksReachTheRouteTheyMatchOrNone) {
  Deps d = version_only("1");
  d.auth = std::make_shared<GateSignIn>();
  d.settings = whole_server().settings.get();  // the server's id and name
  Frame f = New(std::move(d));
  f.router->set_fallback([](Request& req, ResponseWriter& w) {
    // The web client: its pages, and the plain 404 for API paths.
    if (req.path().starts_with("/api/")) {
      w.write_header(404);
      (void)w.write("404 page not found\n");
      return;
    }
    (void)w.write("web client");
  });
  struct Case {
    const char* method;
    const char* target;
    int anonymous;  // status without a credential
    int signed_in;  // status with one
  };
  const Case cases[] = {
      {"GET", "/api/server", 200, 200},
      {"GET", "/api/server?x=/api/auth/passkey/login", 200, 200},
      {"HEAD", "/api/server", 200, 200},
      {"GET", "/api/%73erver", 200, 200},  // decodes to the public route it is
      {"GET", "/api/server/", 401, 404},
      {"GET", "/api/serverx", 401, 404},
      {"GET", "/api/Server", 401, 404},
      {"GET", "/api/server.", 401, 404},
      {"GET", "/api//server", 401, 404},
      {"GET", "/api/server%2f", 401, 404},
      {"GET", "/api%2fserver", 401, 404},
      {"GET", "/api/server/..", 401, 404},
      {"POST", "/api/server", 401, 404},
      // The public passkey sign-in, reached: without the sign-in service
      // it answers 503 whoever asks.
      {"POST", "/api/auth/passkey/login", 503, 503},
      {"POST", "/api/auth/passkey/login/../x", 401, 404},
      {"POST", "/api/auth/passkey/login/..", 401, 404},
      {"POST", "/api/auth%2flogin", 401, 404},
      {"POST", "/api/auth/passkey/login.", 401, 404},
      {"GET", "/api/health", 200, 200},
      {"GET", "/api/health/", 401, 404},
      {"GET", "/api/openapi.json", 200, 200},
      {"GET", "/api/openapi", 401, 200},
      {"GET", "/api/openapi-3.0.json", 401, 200},
      {"GET", "/api/schemas/Health.json", 200, 200},
      {"GET", "/api/schemas/", 401, 404},
      {"GET", "/api/schemas", 401, 404},
      {"GET", "/movies/3", 200, 200},
      {"GET", "/API/server", 200, 200},  // outside the API: the web client
  };
  for (const auto& c : cases) {
    for (bool with_credential : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target +
                   (with_credential ? " signed in" : " anonymous"));
      testing::TestRequest treq{.method = c.method, .target = c.target};
      if (with_credential) treq.headers.emplace_back("Authorization", "Bearer good");
      auto r = run(f.router->handler(), treq);
      int want = with_credential ? c.signed_in : c.anonymous;
      EXPECT_EQ(r.status, want) << r.body;
      if (want == 401) {
        EXPECT_EQ(r.headers.get("Content-Type"), "application/problem+json");
      }
      if (want == 404) {
        EXPECT_EQ(r.body, "404 page not found\n");
      }
    }
  }
}

// Only a request that verifies nothing stays on the I/O thread: any
// credential, wherever it is carried, may need storage to check.
TEST(RouteFacts, IoThreadRoutesTakeOnlyRequestsWithoutCredentials) {
  Frame f = full_frame();
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool io_thread;
  };
  const Case cases[] = {
      {"GET", "/api/health", {}, true},
      {"GET", "/api/health", {{"Accept-Encoding", "gzip"}, {"Origin", "file://"}}, true},
      {"GET", "/api/health", {{"Authorization", "Bearer x"}}, false},
      {"GET", "/api/health", {{"Cookie", "vellumcast_session=x"}}, false},
      {"GET", "/api/health?access_token=x", {}, false},
      {"GET", "/api/%68ealth", {}, false},  // the same route, the usual way
      {"GET", "/api/health/", {}, false},
      {"HEAD", "/api/health", {}, false},
      {"POST", "/api/health", {}, false},
      {"GET", "/api/server", {}, false},  // until a first answer is kept
      {"GET", "/api/events", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req =
        testing::make_request({.method = c.method, .target = c.target, .headers = c.headers});
    EXPECT_EQ(f.router->on_io_thread(req), c.io_thread);
  }
}

// A request that may change state counts as begun while it runs and as
// ended once its handler returned, however it ended; reads count neither.
TEST(RouteFacts, RequestsThatMayChangeStateAreCountedWhileTheyRun) {
  Router r;
  Router::Writes seen;
  for (const char* m : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"})
    r.handle(m, "/x", {.access = Access::Public}, [&](Request& req, ResponseWriter& w) {
      seen = r.writes();
      if (req.method() == "DELETE") throw std::runtime_error("handler failed");
      w.write_header(204);
    });
  struct Case {
    const char* method;
    uint64_t begun_during, ended_during, begun_after, ended_after;
  };
  const Case cases[] = {
      {"GET", 0, 0, 0, 0}, {"HEAD", 0, 0, 0, 0},  {"OPTIONS", 0, 0, 0, 0}, {"POST", 1, 0, 1, 1},
      {"PUT", 2, 1, 2, 2}, {"PATCH", 3, 2, 3, 3}, {"DELETE", 4, 3, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::ResponseRecorder w;
    http::Request req = testing::make_request({.method = c.method, .target = "/x"});
    try {
      r.serve(req, w);
    } catch (const std::runtime_error&) {
      EXPECT_STREQ(c.method, "DELETE");
    }
    EXPECT_EQ(seen.begun, c.begun_during);
    EXPECT_EQ(seen.ended, c.ended_during);
    EXPECT_EQ(r.writes().begun, c.begun_after);
    EXPECT_EQ(r.writes().ended, c.ended_after);
  }
}

// A route the I/O thread answers passes the whole chain as a worker's
// would: sign-in, the request id and its line, the shared headers.
TEST(RouteFacts, AnIoThreadRouteOverHttpPassesTheWholeChain) {
  // Counts the requests that pass sign-in.
  struct CountingSignIn : GateSignIn {
    std::atomic<int> passed = 0;
    Handler middleware(Handler next, CastTokens cast) override {
      return [this, inner = GateSignIn::middleware(std::move(next), cast)](Request& req,
                                                                           ResponseWriter& w) {
        ++passed;
        inner(req, w);
      };
    }
  };
  auto [logger, recorder] = vc::testing::LogRecorder::make();
  auto sign_in = std::make_shared<CountingSignIn>();
  Deps d = version_only("1");
  d.auth = sign_in;
  d.log = logger;
  Frame f = New(std::move(d));
  std::mutex mu;
  int taken = 0;                      // guarded by mu
  std::thread::id io_thread, ran_on;  // guarded by mu
  http::ServerOptions opts{.host = "127.0.0.1"};
  opts.on_io_thread = [&](const Request& req) {
    const bool here = f.router->on_io_thread(req);
    std::lock_guard lock(mu);
    if (here) {
      ++taken;
      io_thread = std::this_thread::get_id();
    }
    return here;
  };
  auto handler = f.router->handler();
  auto server = http::Server::create(std::move(opts), [&](Request& req, ResponseWriter& w) {
    if (req.header("X-Request-Id") == "io-1") {
      std::lock_guard lock(mu);
      ran_on = std::this_thread::get_id();
    }
    handler(req, w);
  });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string url = fmt::format("http://127.0.0.1:{}/api/health", (*server)->port());
  httpx::Client client;
  Context ctx;
  struct Case {
    const char* id;
    std::vector<httpx::Header> headers;
    bool io_thread;
  };
  const Case cases[] = {
      {"io-1", {}, true},
      {"worker-1", {{"Authorization", "Bearer good"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<httpx::Header> headers = c.headers;
    headers.push_back({"X-Request-Id", c.id});
    int taken_before;
    {
      std::lock_guard lock(mu);
      taken_before = taken;
    }
    auto r = client.send(ctx, {.method = "GET", .url = url, .headers = headers});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(taken - taken_before, c.io_thread ? 1 : 0);
    }
    EXPECT_THAT(r->body, ::testing::HasSubstr(R"("version":"1")"));
    const auto header = [&](std::string_view name) {
      for (const auto& h : r->headers)
        if (iequals_ascii(h.name, name)) return h.value;
      return std::string();
    };
    EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header("Vary"), "Origin");
    EXPECT_EQ(header("Content-Type"), "application/json");
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran_on, io_thread);
  }
  EXPECT_EQ(sign_in->passed.load(), 2);
  (void)(*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Each request wrote its line with its own id.
  std::vector<std::string> ids;
  for (const auto& rec : recorder->records()) {
    if (rec.message != "http") continue;
    std::string id, path;
    int64_t status = 0;
    for (const auto& a : rec.attrs) {
      if (a.key == "req_id") id = std::get<std::string>(a.value);
      if (a.key == "path") path = std::get<std::string>(a.value);
      if (a.key == "status") status = std::get<int64_t>(a.value);
    }
    EXPECT_EQ(path, "/api/health");
    EXPECT_EQ(status, 200);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"io-1", "worker-1"}));
}

TEST(RouteFacts, DocumentMarksPublicOperationsAndNamesTheSchemes) {
  Frame f = full_frame();
  json::value doc = f.api->openapi();
  const auto& schemes = doc.at("components").at("securitySchemes");
  EXPECT_EQ(schemes.at("sessionCookie").at("type"), "apiKey");
  EXPECT_EQ(schemes.at("sessionCookie").at("in"), "cookie");
  EXPECT_EQ(schemes.at("sessionCookie").at("name"), "vellumcast_session");
  EXPECT_EQ(schemes.at("bearerAuth").at("type"), "http");
  EXPECT_EQ(schemes.at("bearerAuth").at("scheme"), "bearer");

  std::set<std::string> public_ids;
  size_t documented = 0;
  for (const auto& path : doc.at("paths").as_object())
    for (const auto& op : path.value().as_object()) {
      ++documented;
      std::string id(op.value().at("operationId").as_string());
      SCOPED_TRACE(id);
      const json::value& security = op.value().at("security");
      ASSERT_TRUE(security.is_array());
      if (security.as_array().empty()) {
        public_ids.insert(id);
      } else {
        EXPECT_EQ(json::serialize(security), R"([{"sessionCookie":[]},{"bearerAuth":[]}])");
      }
    }
  std::set<std::string> declared_public;
  for (const auto& d : f.api->operations())
    if (!d.op().hidden && d.op().access == Access::Public) declared_public.insert(d.op().id);
  EXPECT_EQ(public_ids, declared_public);
  EXPECT_EQ(public_ids,
            (std::set<std::string>{"claimPairing", "finishPasskeySignIn", "getAuthStatus",
                                   "getHealth", "getServer", "login", "restoreKeySignIn", "setup",
                                   "startPairing", "startPasskeySignIn", "startRestoreKeySignIn"}));
  EXPECT_GE(documented, 3u);
  // The 3.0 form keeps them.
  json::value doc30 = f.api->openapi30_form();
  EXPECT_TRUE(doc30.at("paths").at("/api/server").at("get").at("security").as_array().empty());
  EXPECT_TRUE(doc30.at("components").as_object().contains("securitySchemes"));
}

TEST(RouteFacts, AdminOperationsKeepTheirMark) {
  Router r;
  Api api(r, {.version = "1"});
  api.op<NoInput, NoBody>(
      {.method = "POST", .path = "/api/admin-thing", .id = "adminThing", .access = Access::Admin},
      [](Call&, const NoInput&) -> Result<NoBody> { return NoBody{}; });
  json::value op = api.openapi().at("paths").at("/api/admin-thing").at("post");
  EXPECT_EQ(op.at("x-admin"), true);
  EXPECT_FALSE(op.at("security").as_array().empty());
  auto req = testing::make_request({.method = "POST", .target = "/api/admin-thing"});
  EXPECT_EQ(r.match(req).facts.access, Access::Admin);
}

}  // namespace
}  // namespace vc::api
