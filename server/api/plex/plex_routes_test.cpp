// The Plex routes over HTTP against the fake Plex: sign in, connect, map,
// and what every route answers without Plex sync or as a non-admin.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "plex/fake_plex.h"
#include "plexsync/service.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::run;
using testing::Sent;

// Drives the Plex routes through the real router while a fake Plex plays both the account service
// and the media server. SetUp makes an admin, a plain user and one sync service on the test's own
// clock; frame() then builds a router over that service or over the one that answers as off, and
// call() sends requests to it. The first test walks a table of routes to pin down which refusal
// comes first. The other two are long stories whose steps depend on each other: a sign-in gives a
// connection, the connection takes mappings, a preview reads Plex, and a run made from it is
// worked off by calling tick(). Because ids and generations are carried from one answer into the
// next request, steps can't be reordered freely.
class PlexRoutes : public testing::SignedInFrame {
 protected:
  // The base goes first, since the accounts and the service are built on what it sets up. All
  // three Plex URLs point at the fake, so no step reaches the real plex.tv. The assert before the
  // move matters: a failed create holds an error and has no service to take.
  void SetUp() override {
    SignedInFrame::SetUp();
    admin_id_ = account("root", true, admin_);
    account("kid", false, kid_);
    watch_ = std::make_unique<watchstate::Service>(*q_);
    auto s = plexsync::Service::create({.queries = *q_,
                                        .watch = watch_.get(),
                                        .credentials_dir = grants(),
                                        .clients_url = fake_.account_url(),
                                        .account_url = fake_.account_url(),
                                        .signin_url = fake_.account_url(),
                                        .log = log::Logger(nullptr),
                                        .clock = &clock_});
    ASSERT_TRUE(s) << s.error().message();
    plex_ = std::move(*s);
  }

  // The service is given this directory for its credentials and the sign-in test lists it
  // afterwards, so both must use the same path.
  std::string grants() const { return dir_.path() + "/plex-credentials"; }

  // The frame gets a plain pointer to the fixture's service, not ownership, so it must not outlive
  // the fixture. Frames made with true share the one service: state left through one is seen
  // through another, and by a direct plex_->tick().
  Frame frame(bool with_plex) {
    Deps d = deps();
    d.plex_sync = with_plex ? plex_.get() : &plex_off();
    return New(std::move(d));
  }

  // An empty token means the admin, not an anonymous caller, so a request without a sign-in has to
  // go through run() directly, as the 401 check does. Extra headers are added after the two
  // standard ones and don't replace them.
  Sent call(const Frame& f, std::string method, std::string target, std::string body = "",
            const std::string& token = "", Headers extra = {}) {
    Headers h = {{"Authorization", "Bearer " + (token.empty() ? admin_ : token)},
                 {"Content-Type", "application/json"}};
    for (auto& x : extra) h.push_back(std::move(x));
    return run(f.router->handler(), {.method = std::move(method),
                                     .target = std::move(target),
                                     .headers = std::move(h),
                                     .body = std::move(body)});
  }

  // Gives an empty string when the answer isn't a JSON object or has no detail, so a comparison
  // fails with a readable mismatch instead of throwing.
  static std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object() || !j.as_object().contains("detail")) return "";
    return std::string(j.at("detail").as_string());
  }

  // Members are destroyed in reverse order, so this order is needed: the service goes first, then
  // the watch service it points to, then the fake whose URLs it was given.
  plex::FakePlex fake_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<plexsync::Service> plex_;
  std::string admin_, kid_;
  int64_t admin_id_ = 0;
};

// One row of the gate test. confirmed marks a route that asks an admin who is away from home to
// confirm the password first.
struct Route {
  std::string method, target, body;
  bool confirmed;
};
// The ids here name nothing that exists. That is enough because the refusals under test come
// before any lookup: connection 1 is never made, yet the expected answer is that Plex is off, not
// that the connection is missing. Routes that take a body get a well-formed one, so a complaint
// about the body can't hide the answer being tested. A new admin route belongs in this table.
const Route kRoutes[] = {
    {"POST", "/api/integrations/plex/auth", "", true},
    {"GET", "/api/integrations/plex/auth/abc", "", false},
    {"DELETE", "/api/integrations/plex/auth/abc", "", false},
    {"GET", "/api/integrations/plex/connections", "", false},
    {"POST", "/api/integrations/plex/connections",
     R"({"signInId":"a","machineIdentifier":"m","origin":"http://127.0.0.1:1"})", true},
    {"DELETE", "/api/integrations/plex/connections/1", "", true},
    {"GET", "/api/integrations/plex/connections/1/users", "", false},
    {"GET", "/api/integrations/plex/connections/1/libraries", "", false},
    {"PUT", "/api/integrations/plex/connections/1/mappings",
     R"({"generation":1,"users":[],"libraries":[]})", false},
    {"POST", "/api/integrations/plex/connections/1/previews", "", false},
    {"GET", "/api/integrations/plex/connections/1/previews/abc", "", false},
    {"POST", "/api/integrations/plex/connections/1/runs", R"({"previewId":"abc"})", false},
    {"GET", "/api/integrations/plex/connections/1/runs", "", false},
    {"GET", "/api/integrations/plex/connections/1/runs/1", "", false},
    {"POST", "/api/integrations/plex/connections/1/runs/1/cancel", "", false},
    {"POST", "/api/integrations/plex/connections/1/runs/1/retry", "", false},
    {"PUT", "/api/integrations/plex/connections/1/sync", R"({"generation":1,"enabled":true})",
     false},
    {"GET", "/api/integrations/plex/connections/1/exclusions", "", false},
    {"PUT", "/api/integrations/plex/connections/1/exclusions", R"({"generation":1,"items":[]})",
     false},
    {"POST", "/api/integrations/plex/connections/1/rebaseline", R"({"generation":1})", false},
    {"POST", "/api/integrations/plex/connections/1/runs/1/undo-previews", "", false},
    {"POST", "/api/integrations/plex/connections/1/runs/1/undo", R"({"previewId":"abc"})", false},
};

// Sends each route three times to fix the order of the checks: the admin check, then the password
// confirmation, then whether Plex is on. With Plex off throughout, a 403 shows that an earlier
// check answered, and a 404 shows that the request passed them.
TEST_F(PlexRoutes, AdminOnlyAndConfirmationBeforePlexIsOff) {
  auto f = frame(false);
  // A public client address in the forwarding headers makes the request count as coming from
  // outside the home network. Without these headers the same admin request is treated as local and
  // needs no confirmation.
  const Headers away = {{"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "https"}};
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.method + " " + r.target);
    Sent kid = call(f, r.method, r.target, r.body, kid_);
    EXPECT_EQ(kid.status, 403);
    EXPECT_EQ(detail(kid), "admin only");
    Sent home = call(f, r.method, r.target, r.body);
    EXPECT_EQ(home.status, 404);
    EXPECT_EQ(detail(home), "Plex connections are off");
    Sent far = call(f, r.method, r.target, r.body, "", away);
    // For POST /auth the admin gets 404 from home but 403 from away, so confirmation is asked even
    // though Plex is off. The problem's type is checked as well as the status, because a
    // non-admin's refusal is also a 403. For GET /connections the answer is 404 from both places.
    if (r.confirmed) {
      EXPECT_EQ(far.status, 403);
      EXPECT_NE(far.json().at("type").as_string().find("confirm-password"), std::string::npos);
    } else {
      EXPECT_EQ(far.status, 404);
    }
  }
}

// One pass through the admin's whole path, from no connection back to none. Most answers are
// asserted with ASSERT, as a missing id would make the later steps meaningless.
TEST_F(PlexRoutes, SignInConnectAndMapOverHttp) {
  auto f = frame(true);
  const std::string base = "/api/integrations/plex";
  Sent none = call(f, "GET", base + "/connections");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"items":[]})");

  Sent started = call(f, "POST", base + "/auth");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id(started.json().at("id").as_string());
  const std::string auth_url(started.json().at("authUrl").as_string());
  // The parameters follow a '#', so they sit in the URL's fragment, which a browser keeps to
  // itself and doesn't send to the server.
  EXPECT_TRUE(auth_url.starts_with(fake_.account_url() + "/auth#?clientID=vellumcast-"));
  Sent pending = call(f, "GET", base + "/auth/" + id);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(pending.json().at("status").as_string(), "pending");

  // Another session of the same admin neither sees it nor cancels it.
  auto other = auth_->create_session(ctx_, admin_id_, auth::Client{.kind = "device"});
  ASSERT_TRUE(other);
  // A sign-in belongs to the session that began it, not to the account: the same admin with
  // another token is told it doesn't exist.
  EXPECT_EQ(detail(call(f, "GET", base + "/auth/" + id, "", other->token)), "sign_in_not_found");
  // Cancelling answers 204 whether the sign-in is another session's, unknown or one's own, so the
  // status alone doesn't show that anything was cancelled. The proof that this one survived comes
  // below, when the first session polls it and finds it ready.
  EXPECT_EQ(call(f, "DELETE", base + "/auth/" + id, "", other->token).status, 204);
  EXPECT_EQ(call(f, "DELETE", base + "/auth/unknown", "").status, 204);

  // The fake's control route approves it as its owner.
  const auto at = auth_url.find("code=") + 5;
  httpx::Client http;
  // The code is cut out of the sign-in URL. at is the position just past "code=", which is five
  // characters long, and the length runs to the next '&'. In "code=AB12&x", at is 5, the '&' is at
  // 9, and 9 - 5 takes the four characters "AB12". Were the code last, find would give npos and
  // substr would take the rest.
  auto linked = http.send(ctx_, {.method = "POST",
                                 .url = fake_.account_url() + "/fake/link?code=" +
                                        auth_url.substr(at, auth_url.find('&', at) - at)});
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->status, 204);
  Sent ready = call(f, "GET", base + "/auth/" + id);
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.json().at("status").as_string(), "ready");
  // The link to open is only useful while the sign-in is pending; once it is ready the answer
  // offers servers in its place.
  EXPECT_FALSE(ready.json().as_object().contains("authUrl"));
  const json::value ready_json = ready.json();
  // The address offered here is the one the connect request sends back as its origin.
  EXPECT_EQ(ready_json.at("servers").at(0).at("addresses").at(0).at("url").as_string(),
            fake_.server_url());

  // Connecting names the finished sign-in, the server by its machine identifier, and the address
  // to reach it on.
  Sent connected =
      call(f, "POST", base + "/connections",
           json::serialize(json::object{{"signInId", id},
                                        {"machineIdentifier", fake_.machine_identifier()},
                                        {"origin", fake_.server_url()}}));
  ASSERT_EQ(connected.status, 201) << connected.body;
  EXPECT_EQ(connected.json().at("status").as_string(), "connected");
  const int64_t conn = connected.json().at("id").as_int64();
  const std::string cbase = base + "/connections/" + std::to_string(conn);

  // Starts at zero so that a directory that can't be opened fails the count below instead of
  // skipping the mode checks unnoticed.
  int grants_found = 0;
  if (DIR* d = ::opendir(grants().c_str())) {
    while (auto* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ++grants_found;
      struct stat st {};
      ASSERT_EQ(::stat((grants() + "/" + name).c_str(), &st), 0);
      // The mask drops the file type bits from st_mode: a regular file's 0100600 becomes 0600,
      // meaning that its owner alone may read and write it.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ::closedir(d);
  }
  // One connection leaves exactly one credential file. A second one would mean that the sign-in
  // left something behind as well.
  EXPECT_EQ(grants_found, 1);

  Sent users = call(f, "GET", cbase + "/users");
  ASSERT_EQ(users.status, 200) << users.body;
  // The generation is read together with the people and must go back with the mapping, which is
  // how a save based on an outdated view is noticed.
  const int64_t generation = users.json().at("generation").as_int64();
  // The same person has two ids: 1001 as a Plex user and 1 in the server's own history. Mappings
  // take the first one.
  EXPECT_EQ(users.json().at("users").at(0).at("plexUserId").as_int64(), 1001);
  EXPECT_EQ(users.json().at("users").at(0).at("historyAccountId").as_int64(), 1);
  EXPECT_EQ(users.json().at("users").at(2).at("reason").as_string(), "pin_protected");
  Sent libs = call(f, "GET", cbase + "/libraries");
  ASSERT_EQ(libs.status, 200) << libs.body;
  EXPECT_EQ(libs.json().at("libraries").as_array().size(), 2u);

  const int64_t films = library("movie", "/films");
  // Saves that must be refused. If the generation read was 1, the first row sends 0 and gets 409.
  // The second links Plex users 1001 and 1004 to the same local account. The third has a Plex user
  // id of 0, and its empty detail means that only the status is checked.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {json::serialize(json::object{
           {"generation", generation - 1}, {"users", json::array{}}, {"libraries", json::array{}}}),
       409, "stale_generation"},
      {json::serialize(json::object{
           {"generation", generation},
           {"users", json::array{json::object{{"plexUserId", 1001}, {"userId", admin_id_}},
                                 json::object{{"plexUserId", 1004}, {"userId", admin_id_}}}},
           {"libraries", json::array{}}}),
       422, "duplicate_link"},
      {R"({"generation":1,"users":[{"plexUserId":0,"userId":1}],"libraries":[]})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Sent s = call(f, "PUT", cbase + "/mappings", c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // Uses the generation read before the refused saves. That it is still accepted, and comes back
  // just one higher, shows that a refused save leaves the generation alone.
  Sent saved =
      call(f, "PUT", cbase + "/mappings",
           json::serialize(json::object{
               {"generation", generation},
               {"users", json::array{json::object{{"plexUserId", 1001}, {"userId", admin_id_}}}},
               {"libraries", json::array{json::object{{"sectionId", 1}, {"libraryId", films}}}}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("linkedUsers").as_int64(), 1);
  EXPECT_EQ(saved.json().at("generation").as_int64(), generation + 1);

  // A preview runs in the background and is polled to its end.
  movie(films, 348, "Alien");
  // The film is added only now, after the mapping, and the preview still finds it: matching is
  // done against the library as it stands when the preview runs. The 202 comes back while the
  // preview is still running, before any history is read.
  Sent preview = call(f, "POST", cbase + "/previews");
  ASSERT_EQ(preview.status, 202) << preview.body;
  EXPECT_EQ(preview.json().at("status").as_string(), "running");
  EXPECT_EQ(preview.json().at("history").as_string(), "not_read");
  const std::string pid(preview.json().at("id").as_string());
  Sent done;
  // Polling stops on any status other than 200 too, so an error ends the wait at once and the
  // assert below prints its body. The order of the two tests matters, as a problem answer has no
  // preview status to read. done is declared outside so the last answer is kept for the checks.
  ASSERT_TRUE(vc::testing::eventually([&] {
    done = call(f, "GET", cbase + "/previews/" + pid);
    return done.status != 200 || done.json().at("status").as_string() != "running";
  }));
  ASSERT_EQ(done.status, 200) << done.body;
  const json::value pj = done.json();
  ASSERT_EQ(pj.at("status").as_string(), "complete") << done.body;
  EXPECT_EQ(pj.at("users").at(0).at("counts").at("willMark").as_int64(), 1);
  EXPECT_EQ(pj.at("users").at(0).at("examples").at(0).at("title").as_string(), "Alien");
  EXPECT_TRUE(pj.as_object().contains("expiresAt"));
  EXPECT_EQ(detail(call(f, "GET", cbase + "/previews/" + std::string(32, '0'))),
            "preview_not_found");

  // The preview becomes a run; the worker imports it.
  Sent run = call(f, "POST", cbase + "/runs", json::serialize(json::object{{"previewId", pid}}));
  ASSERT_EQ(run.status, 202) << run.body;
  // Starting a run only queues it. Nothing is imported until tick() is called below.
  EXPECT_EQ(run.json().at("status").as_string(), "queued");
  const int64_t run_id = run.json().at("id").as_int64();
  // A preview can start one run. Using it again is a conflict, so a repeated click can't import
  // twice from it.
  Sent again = call(f, "POST", cbase + "/runs", json::serialize(json::object{{"previewId", pid}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "preview_not_ready");
  // Works off the queued run before returning, which is why the list can be read straight away
  // without polling.
  ASSERT_TRUE(plex_->tick(ctx_));
  Sent runs = call(f, "GET", cbase + "/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  const json::value rj = runs.json();
  EXPECT_EQ(rj.at("items").at(0).at("id").as_int64(), run_id);
  EXPECT_EQ(rj.at("items").at(0).at("status").as_string(), "complete");
  EXPECT_EQ(rj.at("items").at(0).at("counts").at("marked").as_int64(), 1);
  // With the only run finished, the field for the active run is left out of the answer.
  EXPECT_FALSE(rj.as_object().contains("active"));
  EXPECT_EQ(call(f, "GET", cbase + "/runs/999").status, 404);
  // A run that completed has nothing to retry, so this is a conflict (409), while an id that was
  // never used is a 404.
  Sent retry = call(f, "POST", cbase + "/runs/" + std::to_string(run_id) + "/retry");
  EXPECT_EQ(retry.status, 409);
  EXPECT_EQ(detail(retry), "run_not_retryable");

  // A Plex refusal is a 502 with its kind, never with Retry-After; it is
  // Plex's doing, so its log line is a warning in words.
  fake_.fault("/api/v2/auth/token", {.status = 429, .retry_after = "30"});
  {
    // The capture lives only for this block, so the counts below see the lines of this one
    // request.
    testing::LogCapture logs;
    Sent limited = call(f, "GET", cbase + "/users");
    EXPECT_EQ(limited.status, 502);
    EXPECT_EQ(detail(limited), "rate_limit");
    // The fake asked for 30 seconds, but that wait is meant for this server in its dealings with
    // Plex, and so isn't handed on to the client.
    EXPECT_FALSE(limited.headers.find("Retry-After").has_value());
    EXPECT_TRUE(logs.with_message("request failed").empty());
    auto refused = logs.with_message("request refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].attr("err"), "Plex asked for fewer requests for a while");
    EXPECT_EQ(limited.json().at("title").as_string(), "Plex asked for fewer requests for a while");
  }
  // Faults stay in place until cleared, so this keeps the rate limit from reaching the next part.
  fake_.clear_faults();

  // plex.tv out of reach for a new sign-in: the code a client words, and
  // the answer's own words beside it.
  fake_.fault("/api/v2/pins", {.drop = true});
  {
    // A fresh capture: with the earlier one still in use, the count of refused requests would be
    // two instead of one.
    testing::LogCapture logs;
    Sent unreachable = call(f, "POST", base + "/auth");
    EXPECT_EQ(unreachable.status, 502) << unreachable.body;
    EXPECT_EQ(detail(unreachable), "transport");
    EXPECT_EQ(unreachable.json().at("title").as_string(), "Plex could not be reached");
    EXPECT_TRUE(logs.with_message("request failed").empty());
    EXPECT_EQ(logs.with_message("request refused").size(), 1u);
  }
  fake_.clear_faults();

  // Removing an unknown connection is a 404, unlike cancelling an unknown sign-in, which answers
  // 204.
  EXPECT_EQ(call(f, "DELETE", base + "/connections/999").status, 404);
  EXPECT_EQ(call(f, "DELETE", cbase).status, 204);
  EXPECT_EQ(call(f, "GET", base + "/connections").body, R"({"items":[]})");
}

// Ada is linked to Plex user 1001 and Ben to 1002, so each imports different plays and can be
// checked against the other. Neither is an admin; the admin only connects, maps and starts the
// runs.
TEST_F(PlexRoutes, EachPersonReadsDeletesAndClearsTheirOwnImportedHistory) {
  std::string ada, ben;
  const int64_t ada_id = account("ada", false, ada);
  const int64_t ben_id = account("ben", false, ben);
  const int64_t films = library("movie", "/films");
  const int64_t tv = library("tv", "/tv");
  const int64_t alien = movie(films, 348, "Alien").id;
  const auto s1 = season(show(tv, 1399, "Dragon Throne").id, 1);
  episode(s1, 1, "", std::string("2011-04-17"));
  episode(s1, 2, "", std::string("2011-04-24"));

  // Without Plex sync, and without a sign-in.
  auto off = frame(false);
  EXPECT_EQ(detail(call(off, "GET", "/api/plex-history", "", ada)), "Plex connections are off");
  auto f = frame(true);
  // Calls run() directly because call() would fill in the admin's token.
  EXPECT_EQ(run(f.router->handler(), {.method = "GET", .target = "/api/plex-history"}).status, 401);

  // Connected, mapped and imported over HTTP as the admin.
  const std::string base = "/api/integrations/plex";
  Sent started = call(f, "POST", base + "/auth");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id(started.json().at("id").as_string());
  const std::string auth_url(started.json().at("authUrl").as_string());
  const auto at = auth_url.find("code=") + 5;
  // Approves on the fake object itself; the control route is already covered by the sign-in test.
  ASSERT_TRUE(fake_.approve(auth_url.substr(at, auth_url.find('&', at) - at)));
  ASSERT_EQ(call(f, "GET", base + "/auth/" + id).status, 200);
  Sent connected =
      call(f, "POST", base + "/connections",
           json::serialize(json::object{{"signInId", id},
                                        {"machineIdentifier", fake_.machine_identifier()},
                                        {"origin", fake_.server_url()}}));
  ASSERT_EQ(connected.status, 201) << connected.body;
  const std::string cbase =
      base + "/connections/" + std::to_string(connected.json().at("id").as_int64());
  const int64_t generation = call(f, "GET", cbase + "/users").json().at("generation").as_int64();
  // Both libraries are mapped because the two people need different ones: Ada's play is a film and
  // Ben's is an episode.
  Sent saved =
      call(f, "PUT", cbase + "/mappings",
           json::serialize(json::object{
               {"generation", generation},
               {"users", json::array{json::object{{"plexUserId", 1001}, {"userId", ada_id}},
                                     json::object{{"plexUserId", 1002}, {"userId", ben_id}}}},
               {"libraries", json::array{json::object{{"sectionId", 1}, {"libraryId", films}},
                                         json::object{{"sectionId", 2}, {"libraryId", tv}}}}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // One whole import: preview, wait, start a run, work it off, and read that run back by its id.
  // It makes a new preview each time since a preview can't be used twice. The checks are EXPECT
  // because GoogleTest's ASSERT macros return without a value and so don't compile in a function
  // that returns one.
  auto import = [&]() -> json::value {
    Sent preview = call(f, "POST", cbase + "/previews");
    EXPECT_EQ(preview.status, 202) << preview.body;
    const std::string pid(preview.json().at("id").as_string());
    EXPECT_TRUE(vc::testing::eventually([&] {
      Sent p = call(f, "GET", cbase + "/previews/" + pid);
      return p.status != 200 || p.json().at("status").as_string() != "running";
    }));
    Sent started_run =
        call(f, "POST", cbase + "/runs", json::serialize(json::object{{"previewId", pid}}));
    EXPECT_EQ(started_run.status, 202) << started_run.body;
    EXPECT_TRUE(plex_->tick(ctx_));
    Sent got =
        call(f, "GET", cbase + "/runs/" + std::to_string(started_run.json().at("id").as_int64()));
    EXPECT_EQ(got.status, 200) << got.body;
    return got.json();
  };
  const json::value first = import();
  EXPECT_EQ(first.at("history").as_string(), "complete");
  EXPECT_EQ(first.at("historyCoverage").as_array().size(), 4u);
  EXPECT_TRUE(first.at("historyCoverage").at(0).at("complete").as_bool());

  Sent mine = call(f, "GET", "/api/plex-history", "", ada);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const json::value mj = mine.json();
  ASSERT_EQ(mj.at("items").as_array().size(), 1u);
  EXPECT_EQ(mj.at("items").at(0).at("title").as_string(), "Alien");
  EXPECT_EQ(mj.at("items").at(0).at("source").as_string(), "plex");
  EXPECT_EQ(mj.at("items").at(0).at("itemId").as_int64(), alien);
  // The field for the next page is left out when there are no more entries.
  EXPECT_FALSE(mj.as_object().contains("next"));
  // Kept for the deletes below, where Ben tries this id before Ada does.
  const int64_t viewing = mj.at("items").at(0).at("id").as_int64();
  Sent bens = call(f, "GET", "/api/plex-history", "", ben);
  ASSERT_EQ(bens.status, 200);
  EXPECT_EQ(bens.json().at("items").at(0).at("itemType").as_string(), "episode");
  EXPECT_EQ(bens.json().at("items").at(0).at("show").as_string(), "Dragon Throne");

  // Who may read whose.
  struct Case {
    // An empty token is the admin, who may read Ben's history, while Ada may not. A userId of 0 is
    // accepted from Ada, so it isn't treated as asking for somebody else.
    std::string token, target;
    int status;
  } cases[] = {
      {ada, "/api/plex-history?userId=" + std::to_string(ben_id), 403},
      {ada, "/api/plex-history?userId=" + std::to_string(ada_id), 200},
      {ada, "/api/plex-history?userId=0", 200},
      {"", "/api/plex-history?userId=" + std::to_string(ben_id), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(f, "GET", c.target, "", c.token).status, c.status);
  }
  // Clearing follows the same rule as reading. Ada's entry must still be there afterwards, as the
  // later delete of it expects.
  EXPECT_EQ(call(f, "DELETE", "/api/plex-history?userId=" + std::to_string(ada_id), "", ben).status,
            403);

  // Reading or clearing for someone who never existed or was removed
  // finds nobody.
  std::string cal;
  // An id that was once real is tried beside one that was never used, so that a removed person
  // isn't answered with an empty list.
  const int64_t cal_id = account("cal", false, cal);
  ASSERT_TRUE(q_->delete_user(ctx_, cal_id));
  for (const int64_t nobody : {int64_t{99999}, cal_id})
    for (const char* method : {"GET", "DELETE"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, nobody));
      // Sent as the admin, because a non-admin naming someone else is stopped with 403 before it
      // matters whether that person exists.
      Sent answer = call(f, method, "/api/plex-history?userId=" + std::to_string(nobody));
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(detail(answer), "user not found");
    }

  // Another person's viewing is not found; one's own goes and stays gone.
  Sent wrong = call(f, "DELETE", "/api/plex-history/" + std::to_string(viewing), "", ben);
  // Answers 404 and not 403, so Ben can't learn whether the id exists. Ada's delete of the same id
  // then succeeds, which shows that his attempt removed nothing.
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(detail(wrong), "history_not_found");
  EXPECT_EQ(call(f, "DELETE", "/api/plex-history/" + std::to_string(viewing), "", ada).status, 204);
  clock_.advance(std::chrono::hours(1));
  import();
  // The fake still has the play and the second import reads it again, so the list stays empty only
  // because the delete is remembered.
  EXPECT_EQ(call(f, "GET", "/api/plex-history", "", ada).body, R"({"items":[]})");

  // Ben clears; a play dated after the clear comes with the next run.
  const Time cleared = clock_.now();
  EXPECT_EQ(call(f, "DELETE", "/api/plex-history", "", ben).status, 204);
  EXPECT_EQ(call(f, "GET", "/api/plex-history", "", ben).body, R"({"items":[]})");
  // The play is dated five minutes after the clear. The clock then moves on an hour, 3600 seconds
  // against 300, so the play lies in the past by the time the import runs.
  fake_.add_viewing("202", 1002, cleared.unix() + 300);
  clock_.advance(std::chrono::hours(1));
  import();
  Sent after = call(f, "GET", "/api/plex-history", "", ben);
  // Exactly one entry: the new play arrives, while the one Ben cleared isn't brought back by the
  // same import.
  ASSERT_EQ(after.json().at("items").as_array().size(), 1u) << after.body;
  EXPECT_EQ(after.json().at("items").at(0).at("title").as_string(), "The Kingsroad");
}

}  // namespace
}  // namespace vc::api
