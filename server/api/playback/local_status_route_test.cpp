/*
 * Checks who may read the local status and what it says, by sending requests through a router and
 * comparing status, headers and JSON. Tests of access and of first setup use a full frame from the
 * signed-in fixture, with its own guard and tracker. Those that need live TV or recordings
 * register the route alone over stub activity and wrap it in the default guard themselves, since
 * without a guard each request is refused. The database, clock and tracker are shared through the
 * fixture within a test.
 */
#include <gtest/gtest.h>

#include "activity/tracker.h"
#include "api/frame/recordings_off.h"
#include "api/frame/tuners_off.h"
#include "api/playback/playback_routes.h"
#include "api/signed_in_frame.h"
#include "netguard/guard.h"
#include "netguard/ranges.h"
#include "playback/sessions/manager_off.h"
#include "playstart/local_status.h"
#include "scanner/scanner.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

// Live TV that is offered, with viewers a test fills in. Its offered() answer is what lets a
// finished live TV set-up count, unlike LiveTvOff.
class LiveTvStub final : public playstart::LiveTvActivity {
 public:
  bool offered() const override { return true; }
  std::vector<playstart::LiveViewer> sessions() override { return viewers; }
  std::vector<playstart::LiveViewer> viewers;
};

// Recorder whose captures a test sets directly, so no real recording has to run.
class DvrStub final : public playstart::DvrActivity {
 public:
  std::vector<playstart::Capture> recordings() override { return captures; }
  std::vector<playstart::Capture> captures;
};

class LocalStatusRoute : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    // The base fixture goes first; the tracker then runs on its clock, so tests can move time and
    // expect exact start times.
    SignedInFrame::SetUp();
    tracker_ = std::make_unique<activity::Tracker>(activity::TrackerOptions{.clock = &clock_});
  }

  // Builds the whole API with the given proxies trusted; by default none are. The deps get a bare
  // pointer to the tracker, which the fixture owns, so it outlasts a frame local to a test.
  Frame frame(std::vector<netguard::Prefix> trusted_proxies = {}) {
    Deps d = deps();
    d.activity = tracker_.get();
    d.net = std::make_shared<netguard::Guard>(std::move(trusted_proxies), netguard::local_ranges(),
                                              std::vector<netguard::Prefix>{});
    return New(std::move(d));
  }

  // Takes the request by value and sets its target, so callers fill in only what matters to them,
  // such as headers or remote.
  Sent get(const Frame& f, TestRequest r) {
    r.target = "/api/playback/local";
    return testing::run(f.router->handler(), r);
  }

  // The route alone, over a server without live TV and a recorder unless
  // a test gives their activity.
  PlaybackDeps alone(
      playstart::Services start,
      std::shared_ptr<playstart::LiveTvActivity> live = std::make_shared<playstart::LiveTvOff>(),
      std::shared_ptr<playstart::DvrActivity> dvr = std::make_shared<playstart::DvrOff>()) {
    return PlaybackDeps{.start = std::move(start),
                        .auth = auth_,
                        .sign_in = std::make_shared<ServiceSignIn>(auth_),
                        .version = "v",
                        .unreadable = {.shares = no_share_keeper(), .scanner = no_scanner_},
                        .live_tv = std::move(live),
                        .dvr = std::move(dvr),
                        .recorder = no_recorder_,
                        .tuners = no_tuners_};
  }

  std::unique_ptr<activity::Tracker> tracker_;
  RecordingsOff no_recorder_;
  scanner::ScannerOff no_scanner_;
  TunersOff no_tuners_;
  playback::TranscoderOff no_transcoder_;
};

TEST_F(LocalStatusRoute, AnswersOnlyClientsOnThisMachineThatNoProxyRelays) {
  auto loopback_proxy = netguard::Prefix::parse("127.0.0.1/32");
  ASSERT_TRUE(loopback_proxy.has_value());
  const Frame plain = frame();
  const Frame trusting = frame({*loopback_proxy});
  struct Case {
    const char* name;
    const Frame* frame;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::string token;
  // Must come before the cases, since one of them builds its Authorization header from the token.
  account("ada", true, token);
  // The first four reach the server directly from a loopback address, in IPv4, IPv6 and mapped
  // form. The others are refused: one comes from the home network despite a valid token, and four
  // carry a forwarding header.
  const std::vector<Case> cases = {
      {"127.0.0.1", &plain, "127.0.0.1:5000", {}, 200},
      {"another loopback address", &plain, "127.1.2.3:5000", {}, 200},
      {"::1", &plain, "[::1]:5000", {}, 200},
      {"IPv4-mapped loopback", &plain, "[::ffff:127.0.0.1]:5000", {}, 200},
      {"home network, signed in",
       &plain,
       "192.168.1.20:5000",
       {{"Authorization", "Bearer " + token}},
       403},
      {"untrusted proxy on this machine",
       &plain,
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "127.0.0.1"}},
       403},
      {"trusted proxy naming a client",
       &trusting,
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "192.168.1.20"}},
       403},
      {"trusted proxy naming loopback",
       &trusting,
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "127.0.0.1"}},
       403},
      {"Forwarded header", &plain, "127.0.0.1:5000", {{"Forwarded", "for=127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = get(*c.frame, {.headers = c.headers, .remote = c.remote});
    EXPECT_EQ(s.status, c.status);
    // A refusal is plain text rather than the JSON of a normal answer, so the body is compared
    // only here.
    if (c.status == 403) {
      EXPECT_EQ(s.body, "local clients only\n");
      EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
    }
  }
}

// A default test request passes as local in the tests that run a guard, so the 403 here comes from
// the absent facts alone.
TEST_F(LocalStatusRoute, WithoutRequestFactsNobodyIsLocal) {
  // The route alone, with no guard having looked at the request.
  Router router;
  register_local_status(router, alone({.manager = no_transcoder_}));
  const Sent s = testing::run(router.handler(), {.target = "/api/playback/local"});
  EXPECT_EQ(s.status, 403);
}

// Walks through three states on one server: no account gives true and true, an account gives false
// and true, and a library then gives false and false. The route works out the answer on each
// request, so one frame serves throughout.
TEST_F(LocalStatusRoute, AFreshServerNeedsSetupThenOnlyItsFirstLibrary) {
  const Frame f = frame();
  {
    const Sent s = get(f, {});
    ASSERT_EQ(s.status, 200);
    // Keys in order, empty lists present, nothing of a service.
    EXPECT_EQ(s.body,
              "{\"version\":\"2.0.0\",\"setupRequired\":true,\"setupIncomplete\":true,"
              "\"sessions\":[],\"plays\":[]}\n");
  }
  std::string token;
  account("ada", true, token);
  {
    const auto j = get(f, {}).json().as_object();
    EXPECT_FALSE(j.at("setupRequired").as_bool());
    EXPECT_TRUE(j.at("setupIncomplete").as_bool());
  }
  library("movie", "/m");
  {
    const auto j = get(f, {}).json().as_object();
    EXPECT_FALSE(j.at("setupRequired").as_bool());
    EXPECT_FALSE(j.at("setupIncomplete").as_bool());
  }
}

// No library is ever added here, so the live TV setting is the only thing that can complete the
// set-up.
TEST_F(LocalStatusRoute, LiveTvSetUpCountsAsSetUpOnlyWithLiveTv) {
  std::string token;
  account("ada", true, token);
  ASSERT_TRUE(q_->set_setting(ctx_, "livetv.setup_complete", "1").has_value());
  // Builds a new router for each live TV variant over the same database, and runs the guard so
  // that the request counts as local.
  auto incomplete = [&](std::shared_ptr<playstart::LiveTvActivity> live) {
    const PlaybackDeps p = alone({.queries = *q_, .manager = no_transcoder_}, live);
    Router router;
    register_local_status(router, p);
    TestRequest r{.target = "/api/playback/local"};
    auto guard = netguard::Guard::Default();
    const Sent s = testing::run(guard->middleware(router.handler()), r);
    return s.json().as_object().at("setupIncomplete").as_bool();
  };
  // The same stored "1" gives opposite answers, depending only on whether live TV is offered.
  EXPECT_TRUE(incomplete(std::make_shared<playstart::LiveTvOff>()));
  EXPECT_FALSE(incomplete(std::make_shared<LiveTvStub>()));
  // The setting's value matters, not just its presence: "yes" doesn't count as done.
  ASSERT_TRUE(q_->set_setting(ctx_, "livetv.setup_complete", "yes").has_value());
  EXPECT_TRUE(incomplete(std::make_shared<LiveTvStub>()));
}

// Gives each of the three sources entries of its own and checks the joined list by position, so
// both the order and the text of each play are covered.
TEST_F(LocalStatusRoute, PlaysListFilePlaysThenLiveTvThenRecordings) {
  std::string token;
  const int64_t ada = account("ada", true, token);
  library("tv", "/tv");
  auto episode_play = tracker_->begin(ctx_, {.user_id = ada,
                                             .user_name = "ada",
                                             .file_id = 7,
                                             .item = {.type = "episode",
                                                      .title = "Pilot",
                                                      .show_title = "Example",
                                                      .season_number = 1,
                                                      .episode_number = 3},
                                             .stream = {.mode = "transcode"}});
  ASSERT_TRUE(episode_play.has_value()) << episode_play.error().message();
  // One second apart, so the two plays start at 07:08:09 and 07:08:10 and their order is certain.
  clock_.advance(std::chrono::seconds(1));
  auto movie_play = tracker_->begin(ctx_, {.user_id = ada,
                                           .user_name = "ada",
                                           .file_id = 8,
                                           .item = {.type = "movie", .title = "Dune"},
                                           .stream = {.mode = "direct"}});
  ASSERT_TRUE(movie_play.has_value());

  auto live = std::make_shared<LiveTvStub>();
  const Time t0 = Time::from_civil(2026, 3, 5, 6, 0, 0);
  live->viewers = {{.id = "lv1",
                    .user = "bob",
                    .channel_number = "5.1",
                    .channel_name = "News",
                    .state = "playing",
                    .started = t0}};
  auto dvr = std::make_shared<DvrStub>();
  // r1 has no capture_start, so its scheduled 06:00:00 is shown. r2 began 1500 ms after that,
  // which reads 06:00:01.5Z.
  dvr->captures = {
      {.id = "r1", .user = "cy", .title = "Late Show", .scheduled_start = t0},
      {.id = "r2",
       .user = "cy",
       .title = "Match",
       .scheduled_start = t0,
       .capture_start = t0.add(std::chrono::milliseconds(1500))},
  };
  const PlaybackDeps p =
      alone({.queries = *q_, .manager = no_transcoder_, .tracker = *tracker_}, live, dvr);
  Router router;
  register_local_status(router, p);
  auto guard = netguard::Guard::Default();
  const Sent s =
      testing::run(guard->middleware(router.handler()), {.target = "/api/playback/local"});
  ASSERT_EQ(s.status, 200);
  const auto plays = s.json().as_object().at("plays").as_array();
  // Stops the test on a wrong count, because the loop below indexes plays by the five expected
  // rows.
  ASSERT_EQ(plays.size(), 5u);
  struct Want {
    std::string user, title, mode, state, started_at;
  };
  // The episode's title joins show, season 1, episode 3 and name into "Example · S01E03 Pilot"; a
  // movie shows its title alone. The live viewer sets no mode, yet is listed as transcode.
  const std::vector<Want> want = {
      // A play begins buffering until its player reports.
      {"ada", "Example · S01E03 Pilot", "transcode", "buffering", "2026-03-05T07:08:09Z"},
      {"ada", "Dune", "direct", "buffering", "2026-03-05T07:08:10Z"},
      {"bob", "5.1 · News", "transcode", "playing", "2026-03-05T06:00:00Z"},
      // Not capturing yet: its scheduled start; then the capture's own,
      // with the fraction trimmed.
      {"cy", "Late Show", "recording", "recording", "2026-03-05T06:00:00Z"},
      {"cy", "Match", "recording", "recording", "2026-03-05T06:00:01.5Z"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    const auto& o = plays[i].as_object();
    EXPECT_EQ(o.at("user").as_string(), want[i].user);
    EXPECT_EQ(o.at("title").as_string(), want[i].title);
    EXPECT_EQ(o.at("mode").as_string(), want[i].mode);
    EXPECT_EQ(o.at("state").as_string(), want[i].state);
    EXPECT_EQ(o.at("startedAt").as_string(), want[i].started_at);
  }
  // Ids pass through unchanged from the tracker and from live TV.
  EXPECT_EQ(plays[0].as_object().at("id").as_string(), *episode_play);
  EXPECT_EQ(plays[2].as_object().at("id").as_string(), "lv1");
}

}  // namespace
}  // namespace vc::api
