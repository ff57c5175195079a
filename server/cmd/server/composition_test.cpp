// The one composition: the services the real start-up builds (its own
// phases, in-process) make a whole service set for the API, and a set with
// any one of them left out is refused by the check serve runs before it
// builds the frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/assembly.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "cmd/server/api_records.h"
#include "cmd/server/phases.h"
#include "cmd/server/services.h"
#include "db/queries.h"
#include "lists/service.h"
#include "playback/sessions/manager_test_peer.h"
#include "segments/ad_breaks.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class Composition : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir_.file("data")}, {"VELLUMCAST_HOST", "127.0.0.1"}};
    ASSERT_TRUE(configure(s_, config::map_env(vars)));
    auto stored = open_storage(s_, root_.context(), cleanups_, "");
    ASSERT_TRUE(stored) << stored.error().message();
    auto built = build_services(s_, root_.context());
    ASSERT_TRUE(built) << built.error().message();
  }
  void TearDown() override { root_.cancel(); }

  vc::testing::TempDir dir_;
  CancelSource root_{Context{}};
  Services s_;
  // Declared after the services: the workers stop and the database closes
  // before the services go.
  Cleanups cleanups_;
};

// The services left out of a Services, one at a time, each put back after.
template <class Member>
std::vector<std::string_view> missing_without(Services& s, Member Services::*member) {
  Member kept = std::move(s.*member);
  auto missing = missing_services(s);
  s.*member = std::move(kept);
  return missing;
}

TEST_F(Composition, TheServerHandsEveryServiceItRunsToTheApiAndALeftOutOneIsRefused) {
  EXPECT_THAT(missing_services(s_), IsEmpty());

  // One service of each family the later work adds to, and the ones whose
  // absence the areas used to answer quietly, each left out alone.
  EXPECT_THAT(missing_without(s_, &Services::watchlists), ElementsAre("lists"));
  EXPECT_THAT(missing_without(s_, &Services::live_sessions), ElementsAre("live sessions"));
  EXPECT_THAT(missing_without(s_, &Services::dvr), ElementsAre("DVR"));
  EXPECT_THAT(missing_without(s_, &Services::guide), ElementsAre("programme guide"));
  EXPECT_THAT(missing_without(s_, &Services::ai_viewing), ElementsAre("AI"));
  // Without it a deleted account's plays and those a limit takes away run on.
  EXPECT_THAT(missing_without(s_, &Services::activity), ElementsAre("activity"));
  EXPECT_THAT(missing_without(s_, &Services::subtitles), ElementsAre("subtitle conversion"));
  EXPECT_THAT(missing_without(s_, &Services::access), ElementsAre("viewer limits"));
  EXPECT_THAT(missing_without(s_, &Services::settings), ElementsAre("settings"));
  EXPECT_THAT(missing_without(s_, &Services::auth), ElementsAre("sign-in"));
  EXPECT_THAT(missing_without(s_, &Services::gate), ElementsAre("sign-in protection"));
  EXPECT_THAT(missing_services(s_), IsEmpty());
}

TEST_F(Composition, TheAreasPhaseRefusesAServerThatLacksAService) {
  ASSERT_TRUE(build_areas(s_));
  ASSERT_TRUE(s_.frame.has_value());

  // The sign-in service is built whole: its passkey part and pairing desk
  // are the ones the areas get.
  ASSERT_NE(s_.auth, nullptr);
  EXPECT_EQ(s_.passkeys, s_.auth->passkeys());
  EXPECT_EQ(s_.pairings, s_.auth->pairings());
  EXPECT_NE(s_.passkeys, nullptr);
  EXPECT_NE(s_.pairings, nullptr);

  // A sign-in part the set would stand in for is refused by the phase.
  auth::PairingDesk* const desk = s_.pairings;
  s_.pairings = nullptr;
  s_.frame.reset();
  auto no_desk = build_areas(s_);
  ASSERT_FALSE(no_desk);
  EXPECT_EQ(no_desk.error().message(), "the API lacks services: pairing");
  s_.pairings = desk;

  // Web push left out of the record serve hands over (its worker stopped
  // first, as nothing may run on a service that is gone).
  s_.web_push_sender.request_stop();
  s_.web_push_sender.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  s_.web_push.reset();
  s_.frame.reset();
  auto refused = build_areas(s_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the API lacks services: web push");
  EXPECT_FALSE(s_.frame.has_value());

  // The network guard too: the set would stand in the default guard for
  // it, which the server never runs on.
  s_.guard.reset();
  refused = build_areas(s_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the API lacks services: web push, network guard");
  EXPECT_FALSE(s_.frame.has_value());
}

// The optional features the server always runs are in every set, as their
// Off forms when a Services lacks them; serve still refuses to start
// without any of them, naming it, and names none the configuration may
// switch off.
TEST(CompositionPartial, AServerWithoutAnOptionalFeatureIsRefusedNamingIt) {
  Services s;
  s.cfg = config::Default();
  const api::ServiceSet set = service_set(s);
  EXPECT_EQ(set.plex_sync.get(), &api::plex_off());
  EXPECT_EQ(set.guide.get(), &api::guide_off());
  EXPECT_EQ(set.live_tv_sessions.get(), &api::sessions_off());
  EXPECT_EQ(set.web_push.get(), &api::web_push_off());
  EXPECT_EQ(set.segment_detector.get(), &api::detection_off());
  EXPECT_EQ(set.gate.get(), &api::sign_in_check_off());
  EXPECT_EQ(set.you_tube_switch.get(), &api::you_tube_off());
  EXPECT_EQ(set.matching.get(), &api::matching_off());
  EXPECT_EQ(set.live_tv.get(), &api::tuners_off());
  EXPECT_EQ(set.dvr.get(), &api::recorder_off());
  EXPECT_EQ(set.recordings.get(), &api::recording_files_off());
  EXPECT_EQ(set.artwork.get(), &api::artwork_off());
  EXPECT_EQ(set.ratings.get(), &api::scores_off());
  EXPECT_EQ(set.integrations_service.get(), &api::integrations_off());
  EXPECT_EQ(set.integrations.get(), &api::deleter_off());
  EXPECT_EQ(set.related.get(), &api::no_refresher());
  // AI set up nowhere: every feature off, and the viewing features' state
  // the set's own, one for each set.
  EXPECT_EQ(set.ai_gateway.get(), &api::ai_off());
  EXPECT_EQ(set.ai_core.get(), &api::ai_setup_off());
  EXPECT_NE(set.ai_viewing.get(), service_set(s).ai_viewing.get());
  EXPECT_EQ(set.playback.get(), &api::transcoder_off());
  // The play start's extras.
  EXPECT_EQ(set.prober.get(), &api::prober_off());
  EXPECT_EQ(set.keyframes.get(), &api::keyframes_off());
  EXPECT_EQ(set.sidecars.get(), &api::no_sidecar_index());
  EXPECT_EQ(set.trickplay.get(), &api::thumbnails_off());
  EXPECT_EQ(set.online_subtitles.get(), &api::online_subtitles_off());
  EXPECT_EQ(set.subtitle_cache.get(), &api::subtitle_cache_off());
  EXPECT_EQ(set.scanner.get(), &api::scanner_off());
  EXPECT_EQ(set.shares.get(), &api::no_share_keeper());
  EXPECT_EQ(set.matcher.get(), &api::matcher_off());

  auto refused = build_areas(s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(s.frame.has_value());
  const std::string said = refused.error().message();
  for (std::string_view name :
       {"Plex sync", "programme guide", "live sessions", "web push", "sign-in protection",
        "trailers", "Find matches", "live TV", "DVR", "artwork", "integrations", "review scores",
        "related titles", "AI"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(said, HasSubstr(std::string(name)));
  }
  for (std::string_view name : {"prober", "keyframes", "sidecar index", "seek thumbnails",
                                "online subtitles", "subtitle conversion"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(said, HasSubstr(std::string(name)));
  }
  EXPECT_THAT(said, HasSubstr("scanner"));
  EXPECT_THAT(said, HasSubstr("metadata matcher"));
  EXPECT_THAT(said, HasSubstr("share sign-ins"));
  EXPECT_THAT(said, Not(HasSubstr("segment")));
}

// The list services of a Services that lacks them: stand-ins over no
// database (the list service and the watchlists), so nothing is stored and
// no outside list is ready, and the MDBList key's Off form; the list service keeps which lists are
// being fetched, so every set has its own.
TEST(CompositionPartial, AServerWithoutTheListServicesHasStandInsThatStoreNothing) {
  Services s;
  s.cfg = config::Default();
  const api::ServiceSet set = service_set(s);
  EXPECT_EQ(set.mdblist.get(), &api::mdblist_off());
  EXPECT_NE(set.lists.get(), service_set(s).lists.get());
  const Context ctx;
  const auto stored = set.lists->create(
      ctx, db::NewMediaList{.screen = "home", .name = "L", .source_kind = "import"}, {});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is(ErrorKind::Unavailable)) << stored.error().message();
  EXPECT_FALSE(set.lists->ready("mdblist").ready);
  EXPECT_EQ(set.watchlists.get(), &api::no_watchlists());
  const auto made = set.watchlists->create(ctx, 1, "Later", false);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(ErrorKind::Unavailable)) << made.error().message();
}

// A feature the configuration turns off is given its Off form by the real
// phases, and its routes answer that form's refusal; turned on, the same
// request reaches the service.
TEST(CompositionOff, SegmentDetectionLeftOffAnswersItsRefusal) {
  struct Case {
    const char* detect;
    int status;
    std::string_view detail;
  };
  const Case cases[] = {{"false", 503, "segment detection is off"}, {"true", 202, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detect);
    vc::testing::TempDir dir;
    CancelSource root{Context{}};
    Services s;
    Cleanups cleanups;
    // Stops the workers' context before the clean-ups wait for them.
    struct CancelFirst {
      CancelSource& root;
      ~CancelFirst() { root.cancel(); }
    } cancel_first{root};
    const std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir.file("data")},
        {"VELLUMCAST_HOST", "127.0.0.1"},
        {"VELLUMCAST_SCAN_DETECT_SEGMENTS", c.detect}};
    ASSERT_TRUE(configure(s, config::map_env(vars)));
    ASSERT_TRUE(open_storage(s, root.context(), cleanups, ""));
    ASSERT_TRUE(build_services(s, root.context()));
    ASSERT_TRUE(build_areas(s));
    EXPECT_EQ(s.segment_detector != nullptr, c.status == 202);

    const Context ctx;
    auto owner = s.auth->create_user(ctx, "owner", "correct horse battery", true);
    ASSERT_TRUE(owner.has_value());
    auto grant = s.auth->create_session(ctx, owner->id, auth::Client{.kind = "device"});
    ASSERT_TRUE(grant.has_value());
    auto lib = s.queries->create_library(ctx, "tv", "TV", dir.file("TV"));
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    auto show =
        s.queries->upsert_show(ctx, {.library_id = lib->id, .tmdb_id = 10, .title = "Show"});
    ASSERT_TRUE(show.has_value()) << show.error().message();
    auto season = s.queries->upsert_season(ctx, {.show_id = show->id, .number = 1});
    ASSERT_TRUE(season.has_value()) << season.error().message();

    api::testing::TestRequest r{
        .method = "POST",
        .target = fmt::format("/api/shows/{}/seasons/1/detect-segments", show->id)};
    r.headers.push_back({"Authorization", "Bearer " + grant->token});
    const api::testing::Sent sent = api::testing::run(s.frame->router->handler(), r);
    EXPECT_EQ(sent.status, c.status) << sent.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(sent.json().at("detail").as_string(), c.detail);
    }
    stop_workers(s, std::chrono::seconds(30));
  }
}

// Ad finding gives way to plays as seek thumbnails do: a VOD session the
// manager holds for hours after its viewer left does not hold it back, a
// session with work going or read a moment ago does.
TEST_F(Composition, AdFindingWaitsOnlyForSessionsWithWorkGoing) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  ASSERT_NE(s_.ad_detector, nullptr);
  ASSERT_NE(s_.playback, nullptr);
  EXPECT_FALSE(s_.ad_detector->busy());
  struct Case {
    const char* name;
    bool running;
    Duration since_use;
    bool busy;
  };
  const Case cases[] = {
      {"held idle, last read five hours ago", false, hours(5), false},
      {"idle two minutes", false, minutes(2), false},
      {"FFmpeg run going", true, hours(5), true},
      {"read ten seconds ago", false, seconds(10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = playback::ManagerTestPeer::add(
        *s_.playback, {.mode = playback::Mode::Remux, .running = c.running});
    held->dir = s_.playback->sessions_root() + "/" + held->id;
    std::filesystem::create_directories(held->dir);
    held->touch(system_clock().now().add(-c.since_use));
    EXPECT_EQ(s_.ad_detector->busy(), c.busy);
    s_.playback->stop(held->id);
    held->done.close();  // ended: it counts no more
  }
  EXPECT_FALSE(s_.ad_detector->busy());
}

}  // namespace
}  // namespace vc::cmd
