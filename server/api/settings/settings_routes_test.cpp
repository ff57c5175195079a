/*
 * Drives the settings routes through the real router with a signed-in administrator, over a test
 * database and a fake TMDB server. The fixture's build() turns its members into a new frame, so a
 * test that changes one of them, such as cast_ or tracker_, has to call build() again before
 * sending requests. Optional services start as their absent forms, and a test passes in the real
 * one it needs. Checks compare three places: the answer, the running service, and the raw database
 * row read by stored().
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include "activity/tracker.h"
#include "api/frame.h"
#include "api/frame/links_off.h"
#include "api/frame/upload_pacing.h"
#include "api/settings/settings_routes.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "netguard/guard.h"
#include "playback/sessions/manager.h"
#include "settings/store.h"
#include "tmdb/fake_tmdb.h"
#include "trailers/you_tube_switch.h"

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::run;
using testing::Sent;

// Long enough to get a hint, and its last four characters stand out, so "…WXYZ" in an answer is
// easily told from a leak of the rest.
constexpr std::string_view kGoodKey = "0123456789abcdefWXYZ";

// Builds a settings server around one administrator. The accounts, the store and the guard live
// across calls to build(), so a rebuilt frame keeps the sign-in and the stored settings of the one
// before.
class SettingsRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    // Has to run first: the service and the store below are both made over the base class's q_.
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    settings::SecretBox::Key key{};
    key[0] = 7;
    store_ = std::make_unique<settings::Store>(*q_, settings::SecretBox::from_key(key));
    // The client points at the fake server, so key checks in these tests stay on this machine and
    // can be scripted and counted.
    tmdb_ = tmdb::Client::new_with({.base_url = fake_.base_url()});
    build();
    auto u = service_->create_user(ctx_, "owner", "correct horse battery", true);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    // This session's token is what call() sends as the Bearer header. It stays good after a
    // rebuild because service_ is shared by the frames.
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    ASSERT_TRUE(g.has_value());
    admin_ = g->token;
  }

  // Replaces frame_ with one made from the current members. The arguments cover what few tests
  // need: a remote-admin switch fixed by the configuration, a real upload limiter and a
  // transcoder; the defaults stand for a server with none of them.
  void build(std::optional<bool> remote_admin_config = std::nullopt,
             std::shared_ptr<upload::Limiter> limiter = nullptr,
             playback::Transcoder& playback = transcoder_off()) {
    Deps d = server_set();
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    // A server without the optional services the settings name (sign-in
    // protection, review scores, MDBList, online subtitles, seek
    // thumbnails): each is the stand-in of a set that has none.
    d.gate = sign_in_check_off();
    d.ratings = scores_off();
    d.mdblist = mdblist_off();
    d.online_subtitles = online_subtitles_off();
    d.trickplay = thumbnails_off();
    d.settings = store_.get();
    d.tmdb = tmdb_.get();
    d.bus = &bus_;
    d.clock = &clock_;
    d.net = guard_;
    d.you_tube_switch = you_tube_given_ != nullptr ? you_tube_given_ : &you_tube_off();
    d.remote_admin_config = remote_admin_config;
    // Without a limiter the upload member is left out and a change of it is refused with 503. The
    // cast gives both branches a common type, as the two pacing classes differ.
    d.upload =
        limiter ? std::shared_ptr<UploadPacing>(std::make_shared<LimiterPacing>(std::move(limiter)))
                : std::make_shared<UploadPacingOff>();
    d.default_hw_accel = "auto";
    d.cast = cast_;
    d.announcement = announcement_
                         ? announcement_
                         : std::shared_ptr<LanAnnouncement>(std::make_shared<AnnouncementOff>());
    d.playback = playback;
    // The tracker is handed over by reference, so a test that gives its own must rebuild without
    // it before the tracker goes out of scope.
    d.activity = tracker_ != nullptr ? *tracker_ : activity_off();
    frame_ = New(std::move(d));
  }

  // Sends a request as the administrator. The extra headers follow the standard two, and tests use
  // them to set Host or to make a request look as if it came from elsewhere.
  Sent call(std::string method, std::string path, std::string body = "",
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return run(frame_.router->handler(), {.method = std::move(method),
                                          .target = std::move(path),
                                          .headers = std::move(headers),
                                          .body = std::move(body)});
  }
  Sent put(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return call("PUT", "/api/settings", std::move(body), std::move(extra));
  }
  json::value get() { return call("GET", "/api/settings").json(); }
  std::string stored(std::string_view key) {
    auto v = q_->get_setting(ctx_, key);
    return v ? *v : "<none>";
  }
  // Gives an empty string when the body is no object or has no detail, so a wrong kind of answer
  // shows up as a failed comparison and not as an exception from at().
  static std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object() || !j.as_object().contains("detail")) return "";
    return std::string(j.at("detail").as_string());
  }

  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> service_;
  std::unique_ptr<settings::Store> store_;
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_;
  events::Bus bus_;
  // Starts with remote admin on; the remote-admin test relies on that when it checks that a
  // refused change left it on.
  std::shared_ptr<netguard::Guard> guard_{netguard::Guard::Default()};
  // Starts on, so that turning it off is a change the tests can see in the running switch as well
  // as in the store.
  trailers::YouTubeSwitch you_tube_{true};
  trailers::YouTubeSwitch* you_tube_given_ = &you_tube_;  // null: a server without it
  CastOptions cast_;
  std::shared_ptr<LanAnnouncement> announcement_;
  activity::Tracker* tracker_ = nullptr;  // absent unless a test gives one
  // Declared after the store, client, bus and clock it points to, so it is destroyed before them.
  Frame frame_;
  std::string admin_;
};

// Keeps the announced names in order, so a test can check how often a rename happened as well as
// the last name.
class RecordingAnnouncement final : public LanAnnouncement {
 public:
  void rename(const std::string& server_name) override { names.push_back(server_name); }
  std::vector<std::string> names;
};

// The configured address comes first, the LAN address second, and the request's own origin last,
// only where it adds something. The loopback names and the tailnet name are not added, and a Host
// equal to the LAN address does not appear twice.
TEST_F(SettingsRoutes, TheCastUrlsOfTheDocumentFollowTheRequestsHost) {
  cast_ = {.enabled = true, .url = "https://cast.example", .host = "192.168.1.9", .port = 27587};
  // Needed because the frame made in SetUp holds a copy of the cast options from before this
  // change.
  build();
  struct Case {
    const char* host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"192.168.1.9:27587", {"https://cast.example", "http://192.168.1.9:27587"}},
      {"localhost:27587", {"https://cast.example", "http://192.168.1.9:27587"}},
      {"den.tail1234.ts.net", {"https://cast.example", "http://192.168.1.9:27587"}},
      {"127.0.0.1:27587", {"https://cast.example", "http://192.168.1.9:27587"}},
      {"Media.Example:8080",
       {"https://cast.example", "http://192.168.1.9:27587", "http://Media.Example:8080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The Host header is the only thing that differs between the cases; the same frame answers
    // them all. The capitals of Media.Example are expected back unchanged.
    json::value doc = call("GET", "/api/settings", "", {{"Host", c.host}}).json();
    std::vector<std::string> urls;
    for (const auto& u : doc.at("cast").at("urls").as_array()) urls.emplace_back(u.as_string());
    EXPECT_EQ(urls, c.want);
  }
}

// With a playback manager the document carries its temporary storage as
// last measured, right after the upload member's place; over transcoder_off
// it shows no storage, no capabilities and no adapters.
TEST_F(SettingsRoutes, TheStorageMemberIsThePlaybackCachesLastMeasurement) {
  // Built with the default transcoder_off, for the half of the test that expects the three members
  // to be missing.
  build();
  const json::value off = get();
  for (const char* member : {"storage", "capabilities", "hardwareAdapters"}) {
    SCOPED_TRACE(member);
    EXPECT_FALSE(off.as_object().contains(member)) << json::serialize(off);
  }

  const std::string transcode = dir_.path() + "/transcode";
  playback::Manager manager("ffmpeg", transcode, std::chrono::minutes(1), 0, log::Logger(nullptr),
                            hwdevice::Capabilities{});
  // One file of 1000 bytes in a session directory under the manager's own storage root. The count
  // expected below is 1, so the directory itself is not counted.
  const std::string session = manager.storage().root() + "/s1";
  std::filesystem::create_directories(session);
  std::ofstream(session + "/segment.ts") << std::string(1000, 'x');
  // The null limiter keeps the upload member out of the document, which the check of neighbouring
  // members below depends on.
  build(std::nullopt, nullptr, manager);
  const json::value doc = get();
  EXPECT_TRUE(doc.as_object().contains("capabilities")) << json::serialize(doc);
  ASSERT_TRUE(doc.as_object().contains("storage")) << json::serialize(doc);
  // The JSON object is walked in the order its members were written, so this list shows the order
  // a client receives.
  std::vector<std::string> keys;
  for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
  const auto at = std::ranges::find(keys, "storage");
  // With upload left out, remoteAdmin is the member directly before storage. The assertion above
  // has already shown that storage is present, so stepping one back and one forward from it stays
  // inside the list.
  EXPECT_EQ(*(at - 1), "remoteAdmin");
  EXPECT_EQ(*(at + 1), "trailersYouTube");
  const auto& st = doc.at("storage").as_object();
  EXPECT_EQ(st.at("temporaryBytes").as_int64(), 1000);
  EXPECT_EQ(st.at("temporaryFiles").as_int64(), 1);
  // The limits in bytes: 4 GiB is 4294967296, 512 MiB is 536870912 and 1 GiB is 1073741824. The
  // shifts start from int64_t because 4 << 30 does not fit a 32-bit int.
  EXPECT_EQ(st.at("maxCacheBytes").as_int64(), int64_t{4} << 30);
  EXPECT_EQ(st.at("maxSessionBytes").as_int64(), int64_t{512} << 20);
  EXPECT_EQ(st.at("minFreeBytes").as_int64(), int64_t{1} << 30);
  EXPECT_EQ(st.at("eventAheadMs").as_int64(), 32000);
  EXPECT_TRUE(st.at("scanComplete").as_bool());
  // The free space depends on the machine running the test, so only its presence is checked.
  EXPECT_TRUE(st.contains("freeBytes"));
}

TEST_F(SettingsRoutes, ANewServerNameIsAnnouncedOnTheLocalNetwork) {
  auto lan = std::make_shared<RecordingAnnouncement>();
  announcement_ = lan;
  build();
  ASSERT_EQ(put(R"({"serverName":"  Den  "})").status, 200);
  ASSERT_EQ(put(R"({"serverName":"   "})").status, 200);  // empty: the default name
  // An update without a name must not announce anything, which is why two names are expected after
  // three updates.
  ASSERT_EQ(put(R"({"backupKeep":3})").status, 200);
  EXPECT_EQ(lan->names, (std::vector<std::string>{"Den", settings::Store::default_server_name()}));
  EXPECT_EQ(stored("server.name"), "<none>");  // an empty name is kept as none
}

TEST_F(SettingsRoutes, TheDocumentBeforeAnythingIsStored) {
  // Stored on purpose as text that is no number: with no row at all the document would show the
  // default of 7 and the fallback to 0 would go untested.
  ASSERT_TRUE(store_->set(ctx_, "backup.keep", "abc").has_value());
  json::value s = get();
  ASSERT_TRUE(s.is_object()) << json::serialize(s);
  const auto& o = s.as_object();
  // Compares the full list of names and not single members, so a member that is added, lost or
  // moved fails here. The absent upload, challenge, storage and capabilities members are covered
  // by the same comparison.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Members in the document's order; empty ones left out, lists never null.
  EXPECT_EQ(keys, (std::vector<std::string>{"tmdbConfigured",
                                            "tmdbKeyFromConfig",
                                            "hwaccel",
                                            "backupKeep",
                                            "scanIntervalMinutes",
                                            "dataDir",
                                            "backups",
                                            "activity",
                                            "serverName",
                                            "serverNameDefault",
                                            "turnstile",
                                            "cast",
                                            "subtitles",
                                            "remoteAdmin",
                                            "trailersYouTube",
                                            "restoreKeys",
                                            "sortSkipArticles",
                                            "ratingsEnabled",
                                            "ratingsSources",
                                            "listsMdblistConfigured"}));
  EXPECT_EQ(o.at("backupKeep").as_int64(), 0);  // not a number reads 0
  EXPECT_EQ(json::serialize(o.at("ratingsSources")),
            R"(["tomatoes","popcorn","imdb","metacritic"])");
  EXPECT_EQ(json::serialize(o.at("subtitles")),
            R"({"available":false,"languages":["en"],"downloads":"everyone"})");
  // These are the fallbacks of read_activity, seen through the route: no activity row has been
  // stored yet.
  EXPECT_EQ(
      json::serialize(o.at("activity")),
      R"({"minPlaySeconds":120,"groupPlays":true,"retentionDays":0,"trimStats":false,"household":false})");
  // The Turnstile member is present even on a server without a sign-in check, unlike the challenge
  // member, so clients that know only this form still find an answer.
  EXPECT_EQ(o.at("turnstile").at("enabled").as_bool(), false);
  EXPECT_EQ(o.at("trailersYouTube").as_bool(), true);
}

// The cases run in turn over one database, and each starts from what the ones before it left.
// Moving a case can therefore break later ones: the explicit device 1 is stored with nvenc only
// because the case before it chose that backend.
TEST_F(SettingsRoutes, UpdateStepsRunInOrderAndKeepWhatCameBefore) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;
    std::vector<std::pair<std::string, std::string>> after;  // stored keys
  };
  // A refusal does not undo earlier steps. The update that ends in 503 at the missing limiter
  // still keeps backupKeep 4 and the activity values, and the one refused at the sign-in check
  // keeps backupKeep 5.
  const Case cases[] = {
      {"a bad source list stops before any change",
       R"({"backupKeep":3,"ratingsSources":["imdb","imdb"]})",
       422,
       "\"imdb\" is chosen twice",
       {{"backup.keep", "<none>"}}},
      {"no limiter: step 11 fails after 8 to 10 are kept",
       R"({"backupKeep":4,"scanIntervalMinutes":30,"activity":{"minPlaySeconds":60,"groupPlays":false,"retentionDays":9,"trimStats":true,"household":true},"upload":{"enforce":true}})",
       503,
       "upload policy is unavailable",
       {{"backup.keep", "4"},
        {"scan.interval_minutes", "30"},
        {"activity.min_play_seconds", "60"},
        {"activity.group", "0"},
        {"activity.household", "1"}}},
      {"spaces only delete the name",
       R"({"serverName":"   "})",
       200,
       "",
       {{"server.name", "<none>"}}},
      {"a name is trimmed", R"({"serverName":"  Den  "})", 200, "", {{"server.name", "Den"}}},
      {"hwDevice -1 is the backend's default",
       R"({"hwaccel":"nvenc","hwDevice":-1})",
       200,
       "",
       {{"transcode.hwaccel", "nvenc"}, {"transcode.device", "-1"}}},
      {"an explicit device",
       R"({"hwDevice":1})",
       200,
       "",
       {{"transcode.hwaccel", "nvenc"}, {"transcode.device", "1"}}},
      {"another backend alone drops the device",
       R"({"hwaccel":"vaapi"})",
       200,
       "",
       {{"transcode.hwaccel", "vaapi"}, {"transcode.device", "-1"}}},
      {"a device the platform cannot pick",
       R"({"hwaccel":"amf","hwDevice":0})",
       422,
       "explicit amf adapter indices are supported on Windows only",
       {{"transcode.hwaccel", "vaapi"}}},
      {"a sign-in check change is kept nowhere",
       R"({"backupKeep":5,"challenge":{"siteKey":"x"}})",
       503,
       "sign-in protection is not available",
       {{"backup.keep", "5"}}},
      {"both forms at once",
       R"({"challenge":{"siteKey":"x"},"turnstile":{"siteKey":"x"}})",
       422,
       "send challenge or turnstile, not both",
       {}},
      {"subtitles",
       R"({"subtitles":{"downloads":"admins"}})",
       503,
       "online subtitles are not available on this server",
       {}},
      {"restore keys", R"({"restoreKeys":false})", 200, "", {{"auth.restore_keys", "0"}}},
      {"MDBList", R"({"listsMdblistKey":"abc"})", 503, "lists are not available", {}},
      {"review scores", R"({"ratingsEnabled":true})", 503, "review scores are not available", {}},
      {"seek thumbnails are kept for their generator",
       R"({"trickplayEnabled":true})",
       200,
       "",
       {{"trickplay.enabled", "1"}}},
      {"YouTube trailers", R"({"trailersYouTube":false})", 200, "", {{"trailers.youtube", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = put(c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status != 200) {
      EXPECT_EQ(detail(s), c.detail);
    }
    // Checked after refusals as well as successes, since which keys survive a refusal is what many
    // of these cases are about.
    for (const auto& [key, value] : c.after) EXPECT_EQ(stored(key), value) << key;
  }
  // The last case turned the switch off, so the running object must have followed the stored
  // value.
  EXPECT_FALSE(you_tube_.on());
  json::value s = get();
  EXPECT_EQ(s.at("hwaccel").as_string(), "vaapi");
  // Changing to vaapi alone stored the device as -1, which the document shows by leaving the
  // member out.
  EXPECT_FALSE(s.as_object().contains("hwDevice"));
  EXPECT_EQ(s.at("serverName").as_string(), "Den");
  // The 9 comes from the update that was answered 503, and later cases did not touch it.
  EXPECT_EQ(s.at("activity").at("retentionDays").as_int64(), 9);
}

// A server without an optional service shows it off (or leaves it out) and
// refuses a change of it before storing anything.
TEST_F(SettingsRoutes, WithoutAnOptionalServiceItShowsOffAndAChangeIsRefused) {
  you_tube_given_ = nullptr;
  build();
  const json::value shown = get();
  // The YouTube switch is shown as off, while the three members checked below are missing
  // altogether.
  EXPECT_FALSE(shown.at("trailersYouTube").as_bool());
  EXPECT_FALSE(shown.as_object().contains("upload"));
  EXPECT_FALSE(shown.as_object().contains("listsMdblistKeyHint"));
  EXPECT_FALSE(shown.as_object().contains("challenge"));
  struct Case {
    std::string name, body, detail, key;
  };
  // The last field names a row the change would have written. It must still be missing afterwards,
  // which shows that the service was asked before the store was touched.
  const Case cases[] = {
      {"YouTube trailers", R"({"trailersYouTube":true})", "settings are not available",
       "trailers.youtube"},
      {"the upload policy", R"({"upload":{"bps":1000000,"enforce":true}})",
       "upload policy is unavailable", "network.upload"},
      {"the MDBList key", R"({"listsMdblistKey":"abc"})", "lists are not available",
       "lists.mdblist.api_key"},
      {"the sign-in check", R"({"challenge":{"provider":"turnstile","siteKey":"x"}})",
       "sign-in protection is not available", "auth.turnstile.site_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = put(c.body);
    EXPECT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(detail(s), c.detail);
    EXPECT_EQ(stored(c.key), "<none>");
  }
}

// A set without a database holds stand-ins for the store, the pool and
// TMDB: the document still answers, every change is refused as the
// server's own fault and nothing is stored, and no key check leaves the
// machine.
TEST_F(SettingsRoutes, OverTheStandInsEveryChangeIsRefusedAndNothingStored) {
  // Set up by hand and not with build(), which would put the real store and the TMDB client back
  // in. The sign-in service is the fixture's own, so the token made in SetUp still works.
  Deps d = version_only("2.0.0");
  d.auth_service = service_;
  d.auth = std::make_shared<ServiceSignIn>(service_);
  d.queries = q_.get();
  d.clock = &clock_;
  d.net = guard_;
  frame_ = New(std::move(d));
  const Sent shown = call("GET", "/api/settings");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_FALSE(shown.json().at("tmdbConfigured").as_bool());
  struct Case {
    std::string name, method, path, body, detail, key;
  };
  const Case cases[] = {
      {"a name", "PUT", "/api/settings", R"({"serverName":"Den"})", "settings are not available",
       "server.name"},
      {"backups kept", "PUT", "/api/settings", R"({"backupKeep":3})", "settings are not available",
       "backup.keep"},
      {"activity, in one transaction", "PUT", "/api/settings",
       R"({"activity":{"minPlaySeconds":60,"groupPlays":false,"retentionDays":9,"trimStats":true,"household":true}})",
       "", "activity.min_play_seconds"},
      {"hardware, in one transaction", "PUT", "/api/settings", R"({"hwaccel":"vaapi"})", "",
       "transcode.hwaccel"},
      {"a TMDB key it cannot check", "PUT", "/api/settings", R"({"tmdbApiKey":"abcdefgh1234"})", "",
       "tmdb.api_key"},
      {"a backup", "POST", "/api/backups", "", "backups not available", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = call(c.method, c.path, c.body);
    EXPECT_EQ(s.status, 503) << s.body;
    // An empty detail means that only the status matters for that case, and an empty key below
    // that there is no row to look for.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    if (!c.key.empty()) {
      EXPECT_EQ(stored(c.key), "<none>");
    }
  }
  // The test route reports a check it could not make as ok false with status 200, unlike the
  // update above, which is refused with 503.
  const Sent tested = call("POST", "/api/settings/tmdb/test", R"({"apiKey":"abcdefgh1234"})");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_FALSE(tested.json().at("ok").as_bool());
  // Counts the requests since SetUp, so it covers the key sent in the update as well as the one
  // sent to the test route.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(no_tmdb().key().empty()) << "a key it could not check is not installed";
}

// Saved activity settings reach the running tracker without a restart.
TEST_F(SettingsRoutes, ActivitySettingsReachTheTrackerAtOnce) {
  // Uses the fixture's clock and lives only as long as this test, hence the rebuild at the end.
  activity::Tracker tracker(activity::TrackerOptions{.clock = &clock_});
  tracker_ = &tracker;
  build();
  // Taken after build(), so that the increase checked below comes from the update alone.
  const int64_t before = tracker.version();
  const Sent s = put(
      R"({"activity":{"minPlaySeconds":60,"groupPlays":false,"retentionDays":9,"trimStats":true,"household":true}})");
  ASSERT_EQ(s.status, 200) << s.body;
  const activity::Config want{.min_play = std::chrono::seconds(60),
                              .group = false,
                              .household = true,
                              .retention_days = 9,
                              .trim_stats = true};
  // The values sent differ from the defaults in every field, so a field that failed to arrive
  // would show up here.
  EXPECT_EQ(tracker.config(), want);
  EXPECT_GT(tracker.version(), before) << "the statistics are worked out again";
  // The frame still refers to the tracker, so a frame without it replaces the old one before the
  // local tracker is destroyed.
  tracker_ = nullptr;
  build();
}

TEST_F(SettingsRoutes, RemoteAdminIsGuardedAndLoggedOnlyOnChange) {
  // A forwarded public address makes a request count as coming from away. Requests in this test
  // without these headers count as coming from the home network.
  const std::vector<std::pair<std::string, std::string>> away = {{"X-Forwarded-For", "8.8.8.8"},
                                                                 {"X-Forwarded-Proto", "https"}};
  LogCapture logs;
  // Turning it on needs the home network, confirmed or not.
  Sent on_away = put(R"({"remoteAdmin":true,"backupKeep":2})", away);
  // Both refusals carry backupKeep 2 along, and the missing row checked below shows that they came
  // before anything was stored.
  EXPECT_EQ(on_away.status, 403);
  EXPECT_EQ(detail(on_away), "turn remote admin on from your home network or tailnet");
  // Turning it off away from home needs the password again; nothing changed.
  Sent off_away = put(R"({"remoteAdmin":false,"backupKeep":2})", away);
  EXPECT_EQ(off_away.status, 403);
  // The type tells a client to ask for the password, which sets this 403 apart from the one above,
  // where confirming would not help.
  EXPECT_NE(off_away.json().at("type").as_string().find("confirm-password"), std::string::npos);
  EXPECT_EQ(stored("backup.keep"), "<none>");
  EXPECT_TRUE(guard_->remote_admin());

  // Sent twice on purpose. The second update succeeds too but changes nothing, so a single log
  // line is expected. From home no confirmation is asked for.
  EXPECT_EQ(put(R"({"remoteAdmin":false})").status, 200);
  EXPECT_EQ(put(R"({"remoteAdmin":false})").status, 200);
  EXPECT_FALSE(guard_->remote_admin());
  EXPECT_EQ(stored("network.remote_admin"), "0");
  EXPECT_EQ(logs.with_message("remote admin turned off").size(), 1u);

  // Now the configuration sets the switch. The update below sends the configured value itself and
  // is still refused with 409.
  build(true);
  Sent fixed = put(R"({"remoteAdmin":true})");
  EXPECT_EQ(fixed.status, 409);
  EXPECT_TRUE(get().at("remoteAdmin").at("fromConfig").as_bool());
}

TEST_F(SettingsRoutes, UploadPolicyChecksTheRevisionItWasEditedAt) {
  // Starts with a ceiling of 8000000 and not enforcing, so the updates below can change one field
  // and show that the other stayed.
  std::shared_ptr<upload::Limiter> limiter = upload::Limiter::New(8000000, false, clock_);
  build(std::nullopt, limiter);
  // Read from the document as a browser would, and used twice: it is current for the first save
  // and out of date for the second.
  const uint64_t read_at = get().at("upload").at("policyRevision").to_number<uint64_t>();

  // Refused because a change of the upload policy from away needs a fresh confirmation; the
  // limiter must not have moved.
  Sent away = put(R"({"upload":{"enforce":true}})",
                  {{"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(away.status, 403) << away.body;
  EXPECT_FALSE(limiter->snapshot().enforcing);

  // The doubled braces are how fmt writes a single brace, so the body sent is plain JSON with the
  // revision filled in.
  Sent s =
      put(fmt::format(R"({{"upload":{{"enforce":true,"expectedPolicyRevision":{}}}}})", read_at));
  ASSERT_EQ(s.status, 200) << s.body;
  // The ceiling not sent stays; the policy's revision moves on.
  EXPECT_EQ(s.json().at("upload").at("configuredBps").as_int64(), 8000000);
  EXPECT_TRUE(s.json().at("upload").at("enforcing").as_bool());
  EXPECT_GT(s.json().at("upload").at("policyRevision").to_number<uint64_t>(), read_at);
  EXPECT_EQ(stored("network.upload"), R"({"bps":8000000,"enforce":true})");

  // The successful save above has moved the revision past read_at. The revision is compared before
  // the new ceiling is validated, so the answer is 409 whatever the ceiling.
  Sent stale = put(fmt::format(R"({{"upload":{{"bps":1,"expectedPolicyRevision":{}}}}})", read_at));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(detail(stale), "upload settings changed in another browser; reload before saving");
  EXPECT_EQ(limiter->snapshot().configured_bps, 8000000);
}

TEST_F(SettingsRoutes, SecretsAppearNowhere) {
  // Longer than the key fields accept, so the input check refuses it; the refusal must not quote
  // the value back.
  const std::string long_key(201, 'k');
  LogCapture logs;
  struct Case {
    std::string name;
    std::string body;
    std::string secret;
  };
  // Each body is refused for its shape or length. Such messages are the likeliest to echo their
  // input, so the secret is searched for in the whole reply.
  const Case cases[] = {
      {"MDBList key too long", R"({"listsMdblistKey":")" + long_key + R"("})", long_key},
      {"TMDB key mistyped", R"({"tmdbApiKey":["sekrit-tmdb-key"]})", "sekrit-tmdb-key"},
      {"secret key too long", R"({"turnstile":{"siteKey":"a","secretKey":")" + long_key + R"("}})",
       long_key},
      {"password mistyped", R"({"subtitles":{"password":{"p":"hunter2hunter2"}}})",
       "hunter2hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = put(c.body);
    // The exact status does not matter here, only that the update failed and its body is free of
    // the secret.
    EXPECT_GE(s.status, 400);
    EXPECT_EQ(s.body.find(c.secret), std::string::npos) << s.body;
  }
  // A kept key is sealed at rest and shown only as a hint.
  ASSERT_EQ(put(R"({"tmdbApiKey":")" + std::string(kGoodKey) + R"("})").status, 200);
  // The raw row is searched, not the store's answer, because the store would hand back the opened
  // value.
  EXPECT_EQ(stored("tmdb.api_key").find(kGoodKey), std::string::npos);
  Sent doc = call("GET", "/api/settings");
  EXPECT_EQ(doc.body.find(kGoodKey), std::string::npos);
  EXPECT_EQ(doc.json().at("tmdbKeyHint").as_string(), "\u2026WXYZ");
  // The search covers attributes as well as messages: errors are logged as attributes, and an
  // error's text could carry a request address.
  for (const auto& line : logs.lines()) {
    for (const auto& [k, v] : line.attrs) EXPECT_EQ(v.find(kGoodKey), std::string::npos) << k;
    EXPECT_EQ(line.message.find(long_key), std::string::npos);
  }

  EXPECT_EQ(secret_hint("abcd"), "");
  // Seven characters are one short of a hint and eight are the first length that gets one, so
  // these two lines fix the limit from both sides.
  EXPECT_EQ(secret_hint("abcdefg"), "");
  EXPECT_EQ(secret_hint("abcdefgh"), "\u2026efgh");
}

TEST_F(SettingsRoutes, TmdbKeyIsVerifiedBeforeItIsKept) {
  // The spaces around the key have to be gone before it is checked: the client holds the bare key,
  // and so does the last request the fake server saw.
  ASSERT_EQ(put(R"({"tmdbApiKey":"  )" + std::string(kGoodKey) + R"(  "})").status, 200);
  EXPECT_EQ(tmdb_->key(), kGoodKey);
  EXPECT_TRUE(get().at("tmdbConfigured").as_bool());
  EXPECT_EQ(fake_.requests().back().param("api_key"), kGoodKey);

  // From here the fake refuses the key, and the checks below show that the good key stays in the
  // client.
  fake_.script("/configuration", {tmdb::FakeTmdb::problem(401, "Invalid API key")});
  Sent refused = put(R"({"tmdbApiKey":"another-key-1234","backupKeep":9})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(detail(refused), "TMDB rejected the key: tmdb: invalid API key");
  EXPECT_EQ(tmdb_->key(), kGoodKey);

  // A redirect is never followed: the other host never sees the key.
  httpx::FakeServer elsewhere;
  // This server would accept anything. If the client followed the redirect, the key would pass the
  // check and the update would succeed, so the 503 below means the redirect stopped it.
  elsewhere.fallback([](const httpx::FakeRequest&) { return httpx::FakeReply{.body = "{}"}; });
  fake_.script("/configuration",
               {httpx::FakeReply{.status = 302,
                                 .headers = {{"Location", elsewhere.url("/3/configuration")}}}});
  Sent redirected = put(R"({"tmdbApiKey":"another-key-1234"})");
  // A redirect says nothing about the key, so it is reported as a failure to reach TMDB and not as
  // a refused key.
  EXPECT_EQ(redirected.status, 503);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(tmdb_->key(), kGoodKey);

  // The empty key deletes the stored one and leaves the client without a key.
  ASSERT_EQ(put(R"({"tmdbApiKey":" "})").status, 200);
  EXPECT_EQ(stored("tmdb.api_key"), "<none>");
  EXPECT_FALSE(get().at("tmdbConfigured").as_bool());

  // Nothing listens at the fake's address any more, so the next check fails at the connection.
  fake_.stop();
  Sent unreachable = put(R"({"tmdbApiKey":"another-key-1234"})");
  EXPECT_EQ(unreachable.status, 503);
  // The client's own text, its address without the query that held the key.
  EXPECT_EQ(detail(unreachable)
                .rfind("couldn't reach TMDB to check the key; try again: Get \"" +
                           fake_.base_url() + "/configuration\": ",
                       0),
            0u)
      << detail(unreachable);
  // The key travels in the query of the request, so an error text quoting the full address would
  // have shown it to the caller.
  EXPECT_EQ(unreachable.body.find("another-key-1234"), std::string::npos);
}

TEST_F(SettingsRoutes, TheTestRouteStoresNothing) {
  // Even an accepted key must not stay: the last two checks find neither a stored row nor a key in
  // the client.
  Sent accepted = call("POST", "/api/settings/tmdb/test", R"({"apiKey":"try-this-key-0000"})");
  EXPECT_EQ(json::serialize(accepted.json()), R"({"ok":true,"message":"TMDB accepted the key."})");
  fake_.script("/configuration", {tmdb::FakeTmdb::problem(401)});
  Sent refused = call("POST", "/api/settings/tmdb/test", R"({"apiKey":"try-this-key-0000"})");
  // The refusal is the result of the test and not a failure of the request, so the status stays
  // 200.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(json::serialize(refused.json()), R"({"ok":false,"message":"tmdb: invalid API key"})");
  // An empty key is refused as bad input here, while in an update it would delete the stored key.
  EXPECT_EQ(call("POST", "/api/settings/tmdb/test", R"({"apiKey":""})").status, 422);
  EXPECT_EQ(stored("tmdb.api_key"), "<none>");
  EXPECT_EQ(tmdb_->key(), "");
}

}  // namespace
}  // namespace vc::api
