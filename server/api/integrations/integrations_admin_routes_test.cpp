// The admin's operations on the app connections, over HTTP against the
// fake apps: who may call them, what they answer, and the two places a
// saved key could have gone to an address it was not saved for.
#include <gtest/gtest.h>

#include "api/frame/problem.h"
#include "api/integrations/integrations_routes.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "apps/fake_apps.h"
#include "crypto/crypto.h"
#include "httpx/fake_server.h"
#include "integrations/off.h"
#include "integrations/service.h"
#include "integrations/testing.h"
#include "netguard/guard.h"
#include "settings/secrets.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

// AdminAway is the same account as Admin, sending forwarding headers that make the request come
// from outside the home network.
enum class Caller { Nobody, Person, Admin, AdminAway };

// Puts the frame over a real integrations service and a fake app. Tests connect through the route
// and then compare three views of the same thing: the HTTP answer, what the service holds and what
// the fake app was asked.
class IntegrationAdmin : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    // The folder that connect_radarr maps the app's "/movies" to.
    library("movie", "/srv/films");
    owner_ = account("owner", true, owner_token_);
    account("grown-up", false, person_token_);
    auto made = integrations::Service::create(integrations::testing::deps(*q_, clock_));
    ASSERT_TRUE(made);
    service_ = std::move(*made);
    build(true);
  }

  void build(bool with_service) {
    Deps d = deps();
    d.integrations_service = with_service ? service_.get() : &integrations_off();
    d.seerr = with_service ? seerr_links(*service_) : seerr_links_off();
    d.cast.port = 27587;
    d.cast.host.clear();  // listening on every interface
    // A fixed list in place of the machine's own interfaces, so the offered addresses can be
    // compared word for word.
    d.interfaces = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.7"}; };
    frame_ = New(std::move(d));
  }

  // The body comes before the caller here, and the caller defaults to the admin, since most of
  // these routes are the admin's.
  Sent send(std::string method, std::string target, std::string body = "",
            Caller who = Caller::Admin) {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    // Admin and AdminAway both end up with the owner's token, so the headers added below are all
    // that separates the two.
    const std::string* token = who == Caller::Person   ? &person_token_
                               : who == Caller::Nobody ? nullptr
                                                       : &owner_token_;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    // A public address as the forwarded client makes the request count as one from away, and
    // changes then ask for the password first.
    if (who == Caller::AdminAway) {
      r.headers.push_back({"X-Forwarded-For", "8.8.8.8"});
      r.headers.push_back({"X-Forwarded-Proto", "https"});
    }
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }

  // Falls back to the whole body when there is no detail, so a failed comparison prints what was
  // really answered.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : s.body;
  }

  // Connects the fake Radarr through the route; its id.
  int64_t connect_radarr() {
    // The key has to be the one radarr_ was set up with, because the app is contacted before the
    // connection is stored. Its last four characters are what the list later shows as the hint.
    Sent s = send(
        "POST", "/api/integrations",
        R"({"kind":"radarr","name":"Radarr","url":")" + radarr_.base_url() +
            R"(","apiKey":"secret-api-key-7f3a","pathMap":[{"from":"/movies","to":"/srv/films"}]})");
    // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void. A
    // failure gives 0 at the end, which the callers rule out with ASSERT_GT.
    EXPECT_EQ(s.status, 201) << s.body;
    const json::value j = s.json();
    return j.is_object() ? j.at("id").to_number<int64_t>() : 0;
  }

  // Reads the webhook's token from the database, where it is stored sealed, and opens it. A
  // missing row or a token that does not open gives an empty string, so callers check for that. It
  // needs the row, so it has to be called before the connection is deleted.
  std::string token_of(int64_t id) {
    auto row = q_->get_integration(ctx_, id);
    if (!row) return "";
    return settings::SecretBox::from_key(settings::SecretBox::Key{})
        ->open("integrations.webhook_token", row->webhook_token)
        .value_or("");
  }

  // Declared ahead of the service and the frame, so it is destroyed after both and is still there
  // while they shut down.
  apps::FakeApps radarr_{{.app = "radarr", .key = "secret-api-key-7f3a"}};
  std::unique_ptr<integrations::Service> service_;
  int64_t owner_ = 0;
  std::string owner_token_, person_token_;
  Frame frame_;
};

// One table for the order of the checks: sign-in, then the admin role, then the password for a
// change from away, then whether the service is there, and last whether the thing asked for
// exists.
TEST_F(IntegrationAdmin, WhoMayCallAndWithoutTheService) {
  struct Case {
    std::string name;
    bool service;
    Caller who;
    std::string method, target, body;
    int status;
    std::string detail;  // "confirm-password" for that typed problem
  };
  // Well-formed input for an address where no app answers. A create that passes the permission
  // checks therefore ends in 502, and any earlier status shows that it was stopped before that.
  const std::string create =
      R"({"kind":"radarr","name":"R","url":"http://127.0.0.1:1","apiKey":"k"})";
  const std::string test = R"({"kind":"radarr","url":"http://127.0.0.1:1","apiKey":"k"})";
  const std::string off = "integrations are off";
  // Listing from away answers 200, so it is changes and tests that need the password, not reading.
  // A create without a key is 422 although its address is as dead as the one in the 502 case, so
  // the input is checked before the app is called.
  const Case cases[] = {
      {"nobody lists", true, Caller::Nobody, "GET", "/api/integrations", "", 401,
       "sign in required"},
      {"a person lists", true, Caller::Person, "GET", "/api/integrations", "", 403, "admin only"},
      {"a person's Seerr users", true, Caller::Person, "GET", "/api/integrations/seerr/users", "",
       403, "admin only"},
      {"a person creates", true, Caller::Person, "POST", "/api/integrations", create, 403,
       "admin only"},
      {"an admin away creates", true, Caller::AdminAway, "POST", "/api/integrations", create, 403,
       "confirm-password"},
      {"an admin away tests", true, Caller::AdminAway, "POST", "/api/integrations/test", test, 403,
       "confirm-password"},
      {"an admin away deletes", true, Caller::AdminAway, "DELETE", "/api/integrations/1", "", 403,
       "confirm-password"},
      {"an admin away lists", true, Caller::AdminAway, "GET", "/api/integrations", "", 200, ""},
      {"nobody, no service", false, Caller::Nobody, "GET", "/api/integrations", "", 401,
       "sign in required"},
      {"a person, no service", false, Caller::Person, "GET", "/api/integrations", "", 403,
       "admin only"},
      {"list, no service", false, Caller::Admin, "GET", "/api/integrations", "", 503, off},
      {"create, no service", false, Caller::Admin, "POST", "/api/integrations", create, 503, off},
      {"get, no service", false, Caller::Admin, "GET", "/api/integrations/1", "", 503, off},
      {"test, no service", false, Caller::Admin, "POST", "/api/integrations/test", test, 503, off},
      {"users, no service", false, Caller::Admin, "GET", "/api/integrations/seerr/users", "", 503,
       off},
      {"unknown get", true, Caller::Admin, "GET", "/api/integrations/99", "", 404,
       "integration not found"},
      {"unknown update", true, Caller::Admin, "PATCH", "/api/integrations/99", R"({"name":"x"})",
       404, "integration not found"},
      {"unknown delete", true, Caller::Admin, "DELETE", "/api/integrations/99", "", 404,
       "integration not found"},
      {"unknown webhook connect", true, Caller::Admin, "POST",
       "/api/integrations/99/webhook/connect", R"({"address":"http://127.0.0.1:27587"})", 404,
       "integration not found"},
      {"no Seerr", true, Caller::Admin, "GET", "/api/integrations/seerr/users", "", 422,
       "Seerr isn't connected"},
      {"create without a key", true, Caller::Admin, "POST", "/api/integrations",
       R"({"kind":"radarr","name":"R","url":"http://127.0.0.1:1"})", 422,
       "a name, address and API key are needed"},
      {"unreachable app", true, Caller::Admin, "POST", "/api/integrations", create, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is rebuilt for each case because its service flag decides which implementation the
    // routes are given.
    build(c.service);
    Sent s = send(c.method, c.target, c.body, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
    // This problem is recognised by its type, so the name is looked for in the whole body and not
    // in the detail text.
    if (c.detail == "confirm-password") {
      EXPECT_NE(s.body.find("confirm-password"), std::string::npos) << s.body;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    // Just the start of the text is compared, since what follows is the connection error and may
    // differ between systems.
    if (c.status == 502) {
      EXPECT_EQ(detail(s).rfind("could not reach the app: ", 0), 0u) << s.body;
    }
  }
  // No refusal stored anything.
  EXPECT_TRUE(service_->list().empty());
}

// A connection stored by a server that had integrations, seen by one
// without: no route shows or calls it, nobody is linked to a Seerr user, a
// change away from home still asks for the password first, and its webhook
// is not served at all: the API's sign-in refusal answers, not the route's
// Basic challenge.
TEST_F(IntegrationAdmin, WithoutTheServiceAStoredConnectionIsNeitherShownNorCalled) {
  // The connection is made while the service runs, so a real row and a real webhook token exist
  // before the service is taken away.
  const int64_t id = connect_radarr();
  ASSERT_GT(id, 0);
  const std::string token = token_of(id);
  ASSERT_FALSE(token.empty());
  // Connecting has already called the app, so the check further down compares with this count and
  // not with zero.
  const size_t calls = radarr_.requests().size();
  build(false);
  const std::string off = "integrations are off";
  const std::string one = "/api/integrations/" + std::to_string(id);
  struct Case {
    Caller who;
    std::string method, target, body;
    int status;
    std::string detail;  // "confirm-password" for that typed problem
  };
  // The same requests answer 503 at home and 403 from away: the password check comes before the
  // one for the service. The test request carries the connection's id and no key, so it would need
  // the stored key, and it must be refused without a call to the app.
  const Case cases[] = {
      {Caller::Admin, "GET", "/api/integrations", "", 503, off},
      {Caller::Admin, "GET", one, "", 503, off},
      {Caller::Admin, "PATCH", one, R"({"name":"x"})", 503, off},
      {Caller::Admin, "DELETE", one, "", 503, off},
      {Caller::Admin, "POST", "/api/integrations/test",
       R"({"id":)" + std::to_string(id) + R"(,"kind":"radarr","url":")" + radarr_.base_url() +
           R"("})",
       503, off},
      {Caller::Admin, "POST", one + "/webhook/connect", R"({"address":"http://127.0.0.1:27587"})",
       503, off},
      {Caller::AdminAway, "PATCH", one, R"({"name":"x"})", 403, "confirm-password"},
      {Caller::AdminAway, "DELETE", one, "", 403, "confirm-password"},
      {Caller::AdminAway, "POST", one + "/webhook/connect",
       R"({"address":"http://127.0.0.1:27587"})", 403, "confirm-password"},
      {Caller::Person, "PATCH", one, R"({"name":"x"})", 403, "admin only"},
      // The account's link to a Seerr user goes through the same refusal.
      {Caller::Admin, "PATCH", "/api/users/" + std::to_string(owner_), R"({"seerrUserId":7})", 503,
       off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Sent s = send(c.method, c.target, c.body, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.detail == "confirm-password") {
      EXPECT_NE(s.body.find("confirm-password"), std::string::npos) << s.body;
    } else {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // Sends the app's webhook with the correct user and token, so a refusal cannot be blamed on the
  // credentials. frame_ is captured by reference, which lets the same lambda run against the frame
  // built again at the end.
  const auto hook = [&](const char* method) {
    return run(frame_.router->handler(),
               TestRequest{.method = method,
                           .target = one + "/webhook",
                           .headers = {{"Authorization",
                                        "Basic " + crypto::base64_encode("radarr:" + token,
                                                                         crypto::Padding::Padded)}},
                           .body = R"({"eventType":"Test"})"});
  };
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    Sent s = hook(method);
    EXPECT_EQ(s.status, 401) << s.body;
    EXPECT_EQ(detail(s), "sign in required");
    EXPECT_EQ(s.headers.get("WWW-Authenticate"), "");
  }
  // No refused request may have reached the app, neither the test with the saved key nor the
  // webhook set-up.
  EXPECT_EQ(radarr_.requests().size(), calls);
  // Nothing was changed behind the refusals.
  build(true);
  Sent still = send("GET", one);
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(still.json().at("name").as_string(), "Radarr");
  // No webhook call was recorded while the service was away. This has to be checked before the
  // last call below, whose test event is accepted.
  EXPECT_FALSE(service_->get(id)->status.webhook.last_test_at);
  // The same credentials pass once the service runs.
  EXPECT_EQ(hook("POST").status, 204);
}

// Follows one connection from creation to deletion. The steps build on each other, and the rename
// and the refused move both act on the connection made at the top.
TEST_F(IntegrationAdmin, ConnectChangeAndDisconnect) {
  const int64_t id = connect_radarr();
  ASSERT_GT(id, 0);

  Sent list = send("GET", "/api/integrations");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value l = list.json();
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(l.at("items").as_array().size(), 1u);
  const json::value& item = l.at("items").as_array()[0];
  // The hint is the last four characters: "secret-api-key-7f3a" shows as "7f3a".
  EXPECT_EQ(item.at("apiKeyHint").as_string(), "7f3a");
  EXPECT_TRUE(item.at("status").at("ok").as_bool());
  // Searched in the raw text, so the key is caught in whatever field it might turn up. The hint
  // does not match, as the text searched for is the key's beginning.
  EXPECT_EQ(list.body.find("secret-api-key"), std::string::npos) << "the key is never answered";
  // LAN addresses first, then the request's own origin (none for loopback),
  // then the loopback address with the port.
  EXPECT_EQ(json::encode(l.at("serverAddresses")),
            R"(["http://192.168.1.20:27587","http://10.0.0.7:27587","http://127.0.0.1:27587"])");

  Sent got = send("GET", "/api/integrations/" + std::to_string(id));
  ASSERT_EQ(got.status, 200) << got.body;
  // The single connection's page asks the app for more than the list gives, such as its root
  // folders.
  ASSERT_TRUE(got.json().as_object().contains("details")) << got.body;
  EXPECT_FALSE(got.json().at("details").at("rootFolders").as_array().empty());

  // A rename calls nothing of the app.
  const size_t calls = radarr_.requests().size();
  Sent renamed = send("PATCH", "/api/integrations/" + std::to_string(id), R"({"name":"Films"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().at("name").as_string(), "Films");
  for (size_t i = calls; i < radarr_.requests().size(); ++i)
    EXPECT_NE(radarr_.requests()[i].path, "/api/v3/system/status")
        << "a rename checked the app again";

  // The saved key stays only with its own address.
  apps::FakeApps other({.app = "radarr"});
  // The change names a new address and no key. Taking it would pair the stored key with a server
  // it was not entered for, so it is turned down before any call.
  Sent moved = send("PATCH", "/api/integrations/" + std::to_string(id),
                    R"({"url":")" + other.base_url() + R"("})");
  EXPECT_EQ(moved.status, 422);
  EXPECT_EQ(detail(moved), "enter the API key again for the new address");
  EXPECT_TRUE(other.requests().empty()) << "the saved key went to another address";

  // Disconnected: its page is gone and its webhook refused.
  const std::string token = token_of(id);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(send("DELETE", "/api/integrations/" + std::to_string(id)).status, 204);
  EXPECT_EQ(send("GET", "/api/integrations/" + std::to_string(id)).status, 404);
  TestRequest hook{
      .method = "POST",
      .target = "/api/integrations/" + std::to_string(id) + "/webhook",
      .headers = {{"Authorization",
                   "Basic " + crypto::base64_encode("radarr:" + token, crypto::Padding::Padded)}},
      .body = R"({"eventType":"Test"})"};
  // The token was right a moment ago, yet the webhook of a deleted connection answers 401, the
  // same as for bad credentials, and not 404.
  EXPECT_EQ(run(frame_.router->handler(), hook).status, 401);
}

// The test route reports a failed check as 200 with ok false, and keeps error statuses for
// requests it will not carry out.
TEST_F(IntegrationAdmin, TestAnswersAndTheSavedKeyStaysHome) {
  const int64_t id = connect_radarr();
  ASSERT_GT(id, 0);
  apps::FakeApps other({.app = "radarr"});
  // For a 200 the message is the check's own text, and an empty one here means any text will do as
  // long as there is some. For the other statuses it is the problem's detail and ok is not looked
  // at.
  struct Case {
    std::string name, body;
    int status;
    bool ok;
    std::string message;  // or the problem's detail
  };
  const std::string radarr = radarr_.base_url();
  // An id without a key asks for the saved one. It is used when the address is the connection's
  // own, and a trailing slash does not make it a different one. For another address the key has to
  // be typed in, and an unknown id is 404.
  const Case cases[] = {
      {"the right key",
       R"({"kind":"radarr","url":")" + radarr + R"(","apiKey":"secret-api-key-7f3a"})", 200, true,
       "Radarr 5.14.0"},
      {"a wrong key", R"({"kind":"radarr","url":")" + radarr + R"(","apiKey":"nope"})", 200, false,
       ""},
      {"no key, no id", R"({"kind":"radarr","url":")" + radarr + R"("})", 200, false, ""},
      {"the other app",
       R"({"kind":"sonarr","url":")" + radarr + R"(","apiKey":"secret-api-key-7f3a"})", 200, false,
       ""},
      {"the saved key at its address",
       R"({"kind":"radarr","url":")" + radarr + R"(/","id":)" + std::to_string(id) + "}", 200, true,
       "Radarr 5.14.0"},
      {"the saved key elsewhere",
       R"({"kind":"radarr","url":")" + other.base_url() + R"(","id":)" + std::to_string(id) + "}",
       422, false, "enter the API key to test another address"},
      {"a deleted connection's key", R"({"kind":"radarr","url":")" + radarr + R"(","id":999})", 404,
       false, "integration not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send("POST", "/api/integrations/test", c.body);
    ASSERT_EQ(s.status, c.status) << s.body;
    if (c.status != 200) {
      EXPECT_EQ(detail(s), c.message);
      // A problem has no ok or message fields, so the checks below would fail on the missing keys.
      continue;
    }
    EXPECT_EQ(s.json().at("ok").as_bool(), c.ok) << s.body;
    const std::string message(s.json().at("message").as_string());
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_FALSE(message.empty());
    }
  }
  EXPECT_TRUE(other.requests().empty()) << "the saved key went to another address";
}

TEST_F(IntegrationAdmin, WebhookSetUpDetailsOfADownAppAndSeerrUsers) {
  const int64_t id = connect_radarr();
  ASSERT_GT(id, 0);
  // Nothing answers at this address, so the app's test event fails and the
  // app refuses the save with its own words.
  Sent refused = send("POST", "/api/integrations/" + std::to_string(id) + "/webhook/connect",
                      R"({"address":"http://127.0.0.1:1"})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(detail(refused).rfind("the app said: ", 0), 0u) << refused.body;
  // No test event reached this server, so none may be recorded, although the app was asked to send
  // one.
  EXPECT_FALSE(service_->get(id)->status.webhook.last_test_at);

  // This server as the app reaches it: its calls go to the frame.
  httpx::FakeServer relay;
  // Hands the app's calls to the same router the tests use. The headers have to be copied too,
  // because the webhook's credentials travel in Authorization. Status and body go back, which is
  // what the app needs to judge its test event.
  relay.fallback([this](const httpx::FakeRequest& r) {
    TestRequest t{.method = r.method, .target = r.target, .body = r.body};
    for (const auto& h : r.headers) t.headers.push_back({h.name, h.value});
    Sent s = run(frame_.router->handler(), t);
    return httpx::FakeReply{.status = s.status, .body = s.body};
  });
  Sent hooked = send("POST", "/api/integrations/" + std::to_string(id) + "/webhook/connect",
                     R"({"address":")" + relay.url() + R"("})");
  ASSERT_EQ(hooked.status, 200) << hooked.body;
  // The answer to the set-up already holds the time of the test event, so the app called back
  // through the relay before the set-up request was finished.
  EXPECT_TRUE(hooked.json().at("status").at("webhook").as_object().contains("lastTestAt"))
      << hooked.body;
  const std::string hook_path = "/api/integrations/" + std::to_string(id) + "/webhook";
  // The app must hold the address it was given with the webhook's path appended, as this is where
  // its later events go.
  EXPECT_NE(json::encode(radarr_.notifications()).find(relay.url(hook_path)), std::string::npos)
      << "the app keeps the webhook at this server's address";

  apps::FakeApps seerr({.app = "seerr"});
  Sent made =
      send("POST", "/api/integrations",
           R"({"kind":"seerr","name":"Seerr","url":")" + seerr.base_url() + R"(","apiKey":"key"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t seerr_id = made.json().at("id").to_number<int64_t>();
  // Same kind with a new name: there can be one such connection, and the name does not make it
  // another.
  Sent again =
      send("POST", "/api/integrations",
           R"({"kind":"seerr","name":"Two","url":")" + seerr.base_url() + R"(","apiKey":"key"})");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(detail(again), "Seerr is connected already; change that connection instead");

  // This kind of connection has no webhook, so the request is turned down as bad input before the
  // address matters.
  Sent no_hook = send("POST", "/api/integrations/" + std::to_string(seerr_id) + "/webhook/connect",
                      R"({"address":"http://127.0.0.1:27587"})");
  EXPECT_EQ(no_hook.status, 422);
  EXPECT_EQ(detail(no_hook), "Seerr doesn't need a webhook");

  Sent users = send("GET", "/api/integrations/seerr/users");
  ASSERT_EQ(users.status, 200) << users.body;
  const json::value listed = users.json();
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  for (const auto& u : items) {
    EXPECT_GT(u.at("id").to_number<int64_t>(), 0);
    EXPECT_TRUE(u.as_object().contains("canRequest"));
    EXPECT_TRUE(u.at("names").is_array());
  }

  // Left to the end, since the webhook steps above need the app running. The page of a connection
  // whose app is down still answers 200, with detailsError in place of details, so it can still be
  // opened and changed.
  radarr_.stop();
  Sent down = send("GET", "/api/integrations/" + std::to_string(id));
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_FALSE(down.json().as_object().contains("details"));
  EXPECT_FALSE(std::string(down.json().at("detailsError").as_string()).empty());
}

// Shows how what the apps report is joined to the library's own rows: a path map ties the folders
// together, and the title ids tie movies and shows to what the app holds.
TEST_F(IntegrationAdmin, TitlePagesShowTheAppsAndAdminsWorkSonarr) {
  apps::FakeApps radarr({.app = "radarr", .queue = 1});
  apps::FakeApps sonarr({.app = "sonarr", .queue = 1});
  // Connected through the service and not the route, because the routes for connecting have their
  // own tests. The map turns the app's folder into the library's.
  ASSERT_TRUE(service_->create_connection(ctx_, "radarr",
                                          {.name = "Films app",
                                           .url = radarr.base_url(),
                                           .api_key = "key",
                                           .path_map = apps::PathMap{{"/movies", "/srv/films"}}}));
  ASSERT_TRUE(service_->create_connection(ctx_, "sonarr",
                                          {.name = "Shows app",
                                           .url = sonarr.base_url(),
                                           .api_key = "key",
                                           .path_map = apps::PathMap{{"/tv", "/srv/tv"}}}));
  // Taken before the second library is added, while the one from SetUp is the only one and front()
  // cannot mean another.
  const int64_t films = q_->list_libraries(ctx_)->front().id;
  const int64_t tv = library("tv", "/srv/tv");
  // Blade Runner is in Radarr's queue; nothing of it is here yet.
  const int64_t blade = movie(films, 78, "Blade Runner").id;
  // 1399 is the same id the request further down gives as tmdb_id, which is how that request finds
  // its way to this show.
  const int64_t got = show(tv, 1399, "Game of Thrones").id;
  const auto s1 = season(got, 1);
  // Both have aired; only the first is here.
  const auto e1 = episode(s1, 1, "", "2011-04-17");
  episode(s1, 3, "", "2011-05-01");
  // The file makes episode 1 present. Episode 3 has a row and an air date but no file, and that
  // makes it the missing one in the checks below.
  link_episode(e1.id, file(tv, "/srv/tv/Game of Thrones/Season 01/e1.mkv").id);

  Sent m = send("GET", "/api/movies/" + std::to_string(blade));
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json().at("managedBy").as_string(), "Films app");
  EXPECT_EQ(m.json().at("download").at("state").as_string(), "downloading");
  // The queue's state and progress are given on the movie's page although the library has no file
  // for it.
  EXPECT_DOUBLE_EQ(m.json().at("download").at("progress").to_number<double>(), 0.75);

  Sent sh = send("GET", "/api/shows/" + std::to_string(got));
  ASSERT_EQ(sh.status, 200) << sh.body;
  EXPECT_EQ(sh.json().at("managedBy").as_string(), "Shows app");
  EXPECT_TRUE(sh.json().at("seasons").as_array()[0].at("monitored").as_bool());

  // Season 1 is asked for: the season carries the request, and so does
  // each of its episodes the library lacks.
  auto asked = q_->create_request(ctx_, {.user_id = owner_,
                                         .media_type = "tv",
                                         .tmdb_id = 1399,
                                         .title = "Game of Thrones",
                                         .seasons = "[1]"});
  ASSERT_TRUE(asked) << asked.error().message();
  Sent se = send("GET", "/api/shows/" + std::to_string(got) + "/seasons/1");
  ASSERT_EQ(se.status, 200) << se.body;
  const json::value page = se.json();
  EXPECT_TRUE(page.at("monitored").as_bool());
  EXPECT_EQ(page.at("request").at("id").to_number<int64_t>(), asked->id);
  // Both episodes are monitored, but the download and the request belong on number 3 alone: an
  // episode that is already here has nothing left to wait for.
  for (const auto& ep : page.at("episodes").as_array()) {
    SCOPED_TRACE(json::encode(ep));
    const bool missing = ep.at("number").to_number<int64_t>() == 3;
    EXPECT_TRUE(ep.at("monitored").as_bool());
    EXPECT_EQ(ep.as_object().contains("download"), missing);
    // Fatal, so that the id is not read from an episode that lacks the key.
    ASSERT_EQ(ep.as_object().contains("request"), missing);
    if (missing) {
      EXPECT_EQ(ep.at("request").at("id").to_number<int64_t>(), asked->id);
    }
  }

  const std::string base = "/api/shows/" + std::to_string(got);
  struct Case {
    std::string name, target, body;
    Caller who;
    int status;
    std::string detail;
  };
  // The show made inside the table exists in the library but not in the app, which gives 422,
  // while 999 is no show at all and gives 404. The two accepted changes answer 204 and 202.
  const Case cases[] = {
      {"monitor a season", base + "/monitor", R"({"season":1,"monitored":false})", Caller::Admin,
       204, ""},
      {"search two episodes", base + "/search", R"({"season":1,"episodes":[1,3]})", Caller::Admin,
       202, ""},
      {"episodes Sonarr lacks", base + "/search", R"({"season":1,"episodes":[9]})", Caller::Admin,
       422, "Sonarr doesn't list those episodes"},
      {"a person", base + "/monitor", R"({"season":1,"monitored":true})", Caller::Person, 403,
       "admin only"},
      {"no such show", "/api/shows/999/search", R"({"season":1})", Caller::Admin, 404,
       "show not found"},
      {"a show no Sonarr holds",
       "/api/shows/" + std::to_string(show(tv, 5, "Elsewhere").id) + "/search", R"({"season":1})",
       Caller::Admin, 422, "no Radarr or Sonarr manages this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send("POST", c.target, c.body, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // Six requests lead to one call of each kind. The refused ones sent the app nothing, and the
  // search for episodes 1 and 3 went out as a single command.
  EXPECT_EQ(sonarr.requests("PUT", "/api/v3/episode/monitor").size(), 1u);
  EXPECT_EQ(sonarr.requests("POST", "/api/v3/command").size(), 1u);
}

// integration_error takes an error from the service and decides the HTTP problem. The causes are
// wrapped here as callers would wrap them, to show that the cause is still recognised beneath the
// added context.
TEST(IntegrationError, AnswersInItsOrderThroughWraps) {
  struct Case {
    std::string name;
    Error err;
    int status;  // 0: passed on unchanged
    std::string detail;
    bool refusal = false;  // logged as a warning, not as the server's fault
  };
  // Whether the wrap's words are kept depends on the kind. A refusal wrapped with "request" still
  // reads "already requested", but invalid input becomes "targets: each target needs…". An app's
  // own 404 turns into 502, so it is not mistaken for a missing connection, and a reply without
  // words falls back to its status, "answered 500".
  const Case cases[] = {
      {"a wrapped refusal", integrations::refused(409, "already requested").wrap("request"), 409,
       "already requested"},
      {"invalid input",
       Error::invalid("each target needs a root folder and a quality profile").wrap("targets"), 422,
       "targets: each target needs a root folder and a quality profile"},
      {"not found", Error(integrations::kNotFound).wrap("update"), 404, "integration not found"},
      // What an app answers of its own is its doing: a warning, not a fault.
      {"Seerr's reply", apps::app_error("Seerr", 500, "boom").wrap("users"), 502,
       "Seerr said: boom", true},
      {"an app's reply without words", apps::app_error("Radarr", 500, "").wrap("movies"), 502,
       "the app said: answered 500", true},
      {"an app's 404", apps::app_error("Radarr", 404, "Not Found"), 502, "the app said: Not Found",
       true},
      {"an app's own refusal", integrations::refused(503, "Sonarr is updating"), 503,
       "Sonarr is updating", true},
      {"unreachable", Error(ErrorKind::Unavailable, "connection refused").wrap("status"), 502,
       "could not reach the app: status: connection refused", true},
      {"timed out", Error(ErrorKind::Timeout, "no answer in 10s").wrap("status"), 502,
       "could not reach the app: status: no answer in 10s", true},
      {"anything else", Error::internal("disk"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = integration_error(c.err);
    const Problem* p = as_problem(out);
    // An error that fits no kind is passed on with its message unchanged and no problem attached,
    // so this function does not pick a status for it.
    if (c.status == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(out.message(), c.err.message());
      continue;
    }
    ASSERT_NE(p, nullptr) << out.message();
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail, c.detail);
    // Set for failures that come from the app and unset for the caller's own mistakes: a refusal
    // with 503 has it, one with 409 does not.
    EXPECT_EQ(p->refusal, c.refusal);
  }
}

// Checks the list of addresses offered for the webhook: LAN addresses in the order given, then the
// request's own origin if it is new, and loopback at the end.
TEST(ServerAddresses, EachOnceLanFirstLoopbackLast) {
  integrations::Off off;
  const auto guard = netguard::Guard::Default();
  // The interface list holds a duplicate and has loopback in the middle, so the expected result
  // needs both the removal of repeats and the move to the end.
  IntegrationsDeps d{
      .service = off, .net = *guard, .port = 8096, .interfaces = [] {
        return std::vector<std::string>{"192.168.1.20", "192.168.1.20", "127.0.0.1", "10.0.0.7"};
      }};
  // The Host header names an address already on the list, so it adds nothing and three entries
  // remain.
  TestRequest lan{.target = "/api/integrations", .headers = {{"Host", "192.168.1.20:8096"}}};
  http::Request req = testing::make_request(lan);
  EXPECT_EQ(server_addresses(&req, d),
            (std::vector<std::string>{"http://192.168.1.20:8096", "http://10.0.0.7:8096",
                                      "http://127.0.0.1:8096"}));
  // A name that is not among the interfaces does add an entry. It lands at index 2, after the two
  // LAN addresses and before loopback.
  TestRequest named{.target = "/api/integrations", .headers = {{"Host", "media.example:8096"}}};
  http::Request req2 = testing::make_request(named);
  const auto with_name = server_addresses(&req2, d);
  // Fatal, because the next lines index up to 3.
  ASSERT_EQ(with_name.size(), 4u);
  EXPECT_EQ(with_name[2], "http://media.example:8096");
  EXPECT_EQ(with_name[3], "http://127.0.0.1:8096");
  // Port 0 leaves no address to offer, loopback included, so the list is empty. The request may be
  // null, in which case there is no origin to add.
  d.port = 0;
  EXPECT_TRUE(server_addresses(nullptr, d).empty());
}

}  // namespace
}  // namespace vc::api
