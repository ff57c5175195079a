/*
 * Drives the webhook route through the whole frame's handler, with an integrations service
 * connected to a fake Radarr. The fixture creates the connection, opens its stored token and hands
 * the service to a new frame; the tests then post events as Radarr would. They check status, body
 * and headers, and also what the event left behind: the webhook state on the connection and the
 * paths asked to be scanned.
 */
#include "api/integrations/integrations_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "apps/fake_apps.h"
#include "crypto/crypto.h"
#include "integrations/service.h"
#include "integrations/testing.h"
#include "settings/secrets.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

class WebhookRoute : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    library("movie", "/srv/films");
    integrations::Service::Deps with = integrations::testing::deps(*q_, clock_);
    // Records the paths instead of scanning them, so a test can compare them with what the path
    // map should give.
    with.request_paths = [this](int64_t, std::vector<std::string> paths) {
      std::lock_guard lock(mu_);
      for (auto& p : paths) scanned_.push_back(std::move(p));
    };
    auto made = integrations::Service::create(std::move(with));
    ASSERT_TRUE(made);
    service_ = std::move(*made);
    auto c = service_->create_connection(ctx_, "radarr",
                                         {.name = "Radarr",
                                          .url = radarr_.base_url(),
                                          .api_key = "key",
                                          .path_map = apps::PathMap{{"/movies", "/srv/films"}}});
    ASSERT_TRUE(c) << c.error().message();
    id_ = c->id;
    auto row = q_->get_integration(ctx_, id_);
    // The row keeps the token sealed, while the route expects it in plain form as the Basic
    // password. If opening fails, token_ stays empty.
    token_ = settings::SecretBox::from_key(settings::SecretBox::Key{})
                 ->open("integrations.webhook_token", row->webhook_token)
                 .value_or("");
    Deps d = deps();
    d.integrations_service = service_.get();
    frame_ = New(std::move(d));
  }
  Sent post(std::string target, std::string auth, std::string body, std::string method = "POST") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (!auth.empty()) r.headers.push_back({"Authorization", std::move(auth)});
    return testing::run(frame_.router->handler(), r);
  }
  std::string basic(std::string_view password) {
    return "Basic " +
           crypto::base64_encode("radarr:" + std::string(password), crypto::Padding::Padded);
  }
  std::string hook() { return "/api/integrations/" + std::to_string(id_) + "/webhook"; }

  apps::FakeApps radarr_{{.app = "radarr"}};
  // Declared before frame_, whose Deps hold a raw pointer to it, so that it is destroyed after the
  // frame.
  std::unique_ptr<integrations::Service> service_;
  int64_t id_ = 0;
  std::string token_;
  Frame frame_;
  std::mutex mu_;
  std::vector<std::string> scanned_;  // guarded by mu_
};

TEST_F(WebhookRoute, AnswersInItsOrder) {
  const std::string event = R"({"eventType":"Grab","movie":{"id":1,"folderPath":"/movies/A"}})";
  struct Case {
    std::string name, target, auth, body;
    int status;
    std::string text;
  };
  // The token is checked before the body is judged, and an id that is not a number finds no route
  // answer but a 404. The limit is 1 MiB, 1048576 bytes: "[" with 1048575 spaces fills it exactly
  // and ends unfinished, a 400, while a value still open past it is a 413. Text after a complete
  // value does no harm, even 2 MiB of it.
  const Case cases[] = {
      {"wrong token", hook(), basic(token_ + "x"), event, 401, "unauthorized\n"},
      {"bearer", hook(), "Bearer " + token_, event, 401, "unauthorized\n"},
      {"unknown id", "/api/integrations/999/webhook", basic(token_), event, 401, "unauthorized\n"},
      {"text id", "/api/integrations/abc/webhook", basic(token_), event, 404,
       "404 page not found\n"},
      {"not JSON", hook(), basic(token_), "hello", 400, "unreadable event\n"},
      {"empty", hook(), basic(token_), "", 400, "unreadable event\n"},
      {"a value going on past 1 MiB", hook(), basic(token_), "[" + std::string(1 << 20, ' ') + "1]",
       413, "request body is too large\n"},
      {"cut off at 1 MiB", hook(), basic(token_), "[" + std::string((1 << 20) - 1, ' '), 400,
       "unreadable event\n"},
      {"JSON, then text", hook(), basic(token_), event + " and more", 204, ""},
      {"JSON, then 2 MiB of text", hook(), basic(token_), event + std::string(2 << 20, 'x'), 204,
       ""},
      {"a Test", hook(), basic(token_), R"({"eventType":"Test"})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = post(c.target, c.auth, c.body);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.text);
    if (c.status == 401) {
      EXPECT_EQ(s.headers.get("WWW-Authenticate"), "Basic realm=\"VellumCast\"");
    }
  }
  // The table's last case is a Test event, which must leave its time on the connection.
  EXPECT_TRUE(service_->get(id_)->status.webhook.last_test_at);
}

// The bucket holds 50 events: the PUT takes one and the 49 Grabs the rest, so the next event gets
// a 429. PUT and POST draw on the same bucket.
TEST_F(WebhookRoute, PutRescansAndTheBucketRunsDry) {
  const std::string download =
      R"j({"eventType":"Download","movie":{"id":1,"folderPath":"/movies/Alien (1979)"},)j"
      R"j("movieFile":{"path":"/movies/Alien (1979)/Alien (1979).mkv"}})j";
  Sent s = post(hook(), basic(token_), download, "PUT");
  EXPECT_EQ(s.status, 204);
  {
    // The block releases mu_ before the posts below, since the scan callback takes the same mutex.
    std::lock_guard lock(mu_);
    EXPECT_EQ(scanned_, (std::vector<std::string>{"/srv/films/Alien (1979)/Alien (1979).mkv"}));
  }
  for (int i = 0; i < 49; ++i)
    ASSERT_EQ(post(hook(), basic(token_), R"({"eventType":"Grab"})").status, 204) << i;
  Sent dry = post(hook(), basic(token_), R"({"eventType":"Grab"})");
  EXPECT_EQ(dry.status, 429);
  EXPECT_EQ(dry.body, "too many events\n");
  EXPECT_EQ(dry.headers.get("Retry-After"), "1");
}

}  // namespace
}  // namespace vc::api
