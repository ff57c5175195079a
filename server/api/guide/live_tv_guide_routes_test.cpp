/*
 * Drives the settings and picture routes through the real router, with real tuner and guide
 * services talking to local fakes. SetUp builds the services from the bottom up, creates an admin
 * and an ordinary account, and builds the frame; build can then swap in the absent guide. Tests go
 * through send, which picks the caller's token, and read refusals with detail. Nothing fetches
 * listings by itself here, so a test calls the guide's fetch when it wants them.
 */
#include "api/guide/live_tv_guide_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "guide/fake_listings.h"
#include "guide/service.h"
#include "livetv/service.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Whose token send attaches: none, the ordinary account's or the admin's.
enum class Caller { Nobody, Person, Admin };

// The guide's settings routes over the real tuner and guide services, the
// fake tuner and the fake listings service.
class LiveTVGuideRoutesTest : public testing::SignedInFrame {
 protected:
  // The order matters: the tuner service needs the store, the guide needs the store, the tuners
  // and the fake's address, and the frame needs them all.
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    // Connections are steered to the fake tuner, so the address a test adds need not exist on the
    // network.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_.connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    listings_ = std::move(*guide::FakeListings::start({.channels = 3, .days = 1}));
    // Listings and pictures both come from the one fake, and pictures are stored under the test's
    // own directory.
    guide_ = std::move(*guide::Service::create(*q_, *store_, *tuners_,
                                               {.clock = &guide_clock_,
                                                .listings_base_url = listings_->url(),
                                                .picture_base_url = listings_->url(),
                                                .art_dir = dir_.file("live-tv-art")}));
    account("owner", true, admin_token_);
    account("pat", false, person_token_);
    build(true);
  }
  // Replaces the whole frame, so a test may call it again midway; the services and accounts stay
  // as they were.
  void build(bool with_guide) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.guide = with_guide ? guide_.get() : &guide_off();
    frame_ = New(std::move(d));
  }
  // Sends one request through the router's handler. The caller is the admin unless told otherwise,
  // and the JSON content type is added only when there is a body.
  Sent send(std::string method, std::string target, Caller who = Caller::Admin,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    // Null for Nobody, which leaves the Authorization header out altogether rather than sending an
    // empty one.
    const std::string* token = who == Caller::Person  ? &person_token_
                               : who == Caller::Admin ? &admin_token_
                                                      : nullptr;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }
  // The problem's detail text, or an empty string when the answer is not an object or has none, so
  // a comparison fails instead of throwing.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : std::string();
  }

  // The fake feed starts from the real time.
  vc::testing::FakeClock guide_clock_{Time::from_unix(Time::now().unix())};
  // Members are destroyed in reverse order, so the frame goes first, then the guide, the listings
  // fake, the tuners and the store they use. Keep a new member after whatever it points to.
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner fake_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<guide::FakeListings> listings_;
  std::unique_ptr<guide::Service> guide_;
  std::string admin_token_, person_token_;
  Frame frame_;
};

// One run through the admin's path, where each step relies on the state the last one left: off,
// turned on, refreshed to the limit, fetched, then one channel hidden.
TEST_F(LiveTVGuideRoutesTest, SettingsFlow) {
  ASSERT_TRUE(tuners_->add(ctx_, "192.168.77.2", "").has_value());
  Sent s = send("GET", "/api/settings/live-tv/guide");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("status").at("state"), "off");
  EXPECT_EQ(s.json().at("channels").as_array().size(), 3u);
  // The channels are known from the tuner, but nothing has been fetched to match them with.
  EXPECT_EQ(s.json().at("channels").at(0).at("match"), "pending");

  // Refused while listings are off, and the four refreshes below show that this one was not
  // counted.
  s = send("POST", "/api/settings/live-tv/guide/refresh");
  EXPECT_EQ(s.status, 409) << s.body;
  EXPECT_EQ(detail(s), "listings are turned off");

  // An address with a display name is refused; only the bare address will do. The request below
  // leaves the email out and is accepted.
  s = send("PUT", "/api/settings/live-tv/guide", Caller::Admin,
           R"({"enabled":true,"tmdb":false,"email":"Pat <pat@example.com>"})");
  EXPECT_EQ(s.status, 422) << s.body;
  EXPECT_EQ(detail(s), "enter an email address");
  s = send("PUT", "/api/settings/live-tv/guide", Caller::Admin, R"({"enabled":true,"tmdb":false})");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("enabled"), true);
  EXPECT_EQ(s.json().at("status").at("state"), "waiting");

  // Four refreshes pass, leaving 3, 2, 1 and 0; the fifth, after the loop, is refused.
  for (int left = 3; left >= 0; --left) {
    s = send("POST", "/api/settings/live-tv/guide/refresh");
    ASSERT_EQ(s.status, 202) << s.body;
    EXPECT_EQ(s.json().at("refreshesLeft"), left);
  }
  s = send("POST", "/api/settings/live-tv/guide/refresh");
  EXPECT_EQ(s.status, 429) << s.body;

  // The fetch the refresh asked for, as the loop runs it.
  ASSERT_TRUE(guide_->due(ctx_));
  // Run directly, so the result is there when the next request reads it.
  guide_->fetch(ctx_);
  s = send("GET", "/api/settings/live-tv/guide");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.json().at("status").at("state"), "ok");
  // At least one channel must be matched with a difference, and a channel with a logo must point
  // at this server's picture route, not the provider.
  bool differs = false, logo = false;
  const json::value settings = s.json();
  for (const auto& c : settings.at("channels").as_array()) {
    differs |= c.at("match") == "differs";
    if (c.as_object().contains("logoUrl"))
      logo = c.at("logoUrl").as_string().starts_with("/api/live-tv/art/");
  }
  EXPECT_TRUE(differs);
  ASSERT_TRUE(logo);
  // The logo through the picture route: signed in first, then the live TV
  // rule (a person is refused while only admins may watch).
  std::string logo_path;
  for (const auto& c : settings.at("channels").as_array())
    if (c.as_object().contains("logoUrl")) logo_path = std::string(c.at("logoUrl").as_string());
  Sent pic = send("GET", logo_path);
  ASSERT_EQ(pic.status, 200) << pic.body;
  EXPECT_EQ(pic.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(pic.headers.get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(pic.headers.get("X-Content-Type-Options"), "nosniff");
  // With no token the answer is 401, before the live TV rule; a signed-in person without access
  // gets 403 for the same picture.
  EXPECT_EQ(send("GET", logo_path, Caller::Nobody).status, 401);
  EXPECT_EQ(send("GET", logo_path, Caller::Person).status, 403);
  // Neither key names a listed picture, and upper or lower case makes no difference to the answer.
  EXPECT_EQ(send("GET", "/api/live-tv/art/0123456789ABCDEF01234567").status, 404);
  EXPECT_EQ(send("GET", "/api/live-tv/art/0123456789abcdef01234567").status, 404);

  const std::string id(settings.at("channels").at(0).at("id").as_string());
  s = send("PUT", "/api/settings/live-tv/guide/channels/" + id, Caller::Admin,
           R"({"listings":false})");
  EXPECT_EQ(s.status, 204) << s.body;
  s = send("PUT", "/api/settings/live-tv/guide/channels/nope", Caller::Admin,
           R"({"listings":false})");
  EXPECT_EQ(s.status, 404) << s.body;
  EXPECT_EQ(detail(s), "channel not found");
  // Read back to show that the switch was stored and that the failed request for an unknown
  // channel did not undo it.
  s = send("GET", "/api/settings/live-tv/guide");
  EXPECT_EQ(s.json().at("channels").at(0).at("listings"), false);
}

// Checks each settings route against a caller with no token and one without admin rights, then the
// answer when there is no guide.
TEST_F(LiveTVGuideRoutesTest, WhoMayCallAndWithoutTheGuide) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/settings/live-tv/guide"},
      {"PUT", "/api/settings/live-tv/guide"},
      {"POST", "/api/settings/live-tv/guide/refresh"},
      {"PUT", "/api/settings/live-tv/guide/channels/x"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // One body carries the fields of both PUT routes, so the loop can send it to either.
    const std::string body =
        method == "PUT" ? R"({"enabled":false,"tmdb":true,"listings":true})" : "";
    EXPECT_EQ(send(method, path, Caller::Nobody, body).status, 401);
    EXPECT_EQ(send(method, path, Caller::Person, body).status, 403);
  }
  // Same accounts and store, only the guide is replaced by the absent one; the admin now gets its
  // refusal as a 503.
  build(false);
  Sent s = send("GET", "/api/settings/live-tv/guide");
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(detail(s), "Live TV listings are unavailable");
}

}  // namespace
}  // namespace vc::api
