// Offline downloads over the real sign-in, limits, settings, watch state and
// playback manager (with FFmpeg), on a small clip made once with lavfi.
#include "api/offline/offline_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/links_off.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "offline/access.h"
#include "playback/keyframes/keyframes.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_off.h"
#include "playback/sessions/temp_storage.h"
#include "playback/subtitles/converter.h"
#include "playback/vod/vod_playlists.h"
#include "playstart/vod_options.h"
#include "probe/probe.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace vc::api {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Four seconds of H.264 and AAC in Matroska, a keyframe every second.
const std::string& clip() {
  // Built once per test run and shared, since encoding it for each test would be slow. The folder
  // is static too, so the file outlives the lambda.
  static const std::string path = [] {
    static vc::testing::TempDir dir;
    std::string p = dir.file("clip.mkv");
    // The keyframe distance of 24 at 24 frames a second puts a keyframe at each second, which
    // gives HLS known cut points. The test source and tone need no input files.
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i "
        "sine=frequency=440 -t 4 -c:v libx264 -preset ultrafast -g 24 -c:a aac '" +
        p + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return p;
  }();
  return path;
}

// Reads in binary mode, so the bytes can be compared with a response body exactly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Accepts the clip's container, video and audio as they are, so a download with it is the whole
// file and needs no transcoder.
constexpr std::string_view kDirect =
    R"({"containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
// A device that takes nothing the clip holds as it is: every quality transcodes.
constexpr std::string_view kTranscode =
    R"({"containers":["mp4"],"videoCodecs":["hevc"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";

// Puts the real services behind a full frame on a test database, with a fake clock. Tests send
// requests as a person through call(), or as a player with only a token through fetch(), and then
// check the row, the transfers or the manager's sessions.
class OfflineRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    // The base opens the database first; the services below are all built on its queries.
    ServerDb::SetUp();
    ASSERT_FALSE(clip().empty());
    auth_ = std::make_shared<auth::Service>(*q_, clock_,
                                            auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
    store_ = std::make_unique<settings::Store>(*q_);
    transfers_ = std::make_shared<offline::Transfers>(clock_);
    // A real manager with a folder of its own under the fixture's temporary folder, so HLS tests
    // run FFmpeg and their segments go away with the fixture.
    manager_ = std::make_unique<playback::Manager>(
        "ffmpeg", media_.file("transcode"), std::chrono::minutes(5), 4,
        vc::testing::LogRecorder::make().first, hwdevice::default_caps("ffmpeg"),
        playback::ManagerOptions{});
    // The frame is made after the services because deps() hands out pointers to them. Accounts
    // come later, since they need only the auth service.
    frame_ = New(deps(*manager_));
    // "ana" is an admin and "bo" isn't. With the default setting only ana may download, so tests
    // that need bo to download set access to "everyone" first.
    ana_ = account("ana", true);
    bo_ = account("bo", false);
    root_ = media_.file("movies");
    std::filesystem::create_directories(root_);
    lib_ = library("movie", root_);
  }
  // Stops FFmpeg sessions while the temporary folder still exists.
  void TearDown() override { manager_->stop_all(); }

  // The fixture's set over the transcoder given.
  Deps deps(playback::Transcoder& transcoder) {
    // Takes the transcoder as a parameter so a test can build a second frame over the same records
    // and accounts with another one.
    Deps d = server_set();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    d.watch = watch_.get();
    d.settings = store_.get();
    d.playback = transcoder;
    d.offline_transfers = transfers_;
    return d;
  }

  // Creates a person with a signed-in device session and keeps the token under the person's id,
  // which is how call() finds it.
  int64_t account(std::string_view name, bool admin) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value());
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    // Stamps the session with the fake clock's time. The row is found by the token's SHA-256, the
    // form in which the table holds it.
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         db::format_time(clock_.now()), crypto::sha256_hex(g->token))
                    .has_value());
    tokens_[u->id] = g->token;
    return u->id;
  }

  struct Title {
    int64_t movie = 0;
    int64_t file = 0;
    std::string path;
  };
  // A movie whose file is a copy of the clip, with its probe, size and
  // modification time as the scanner stores them.
  Title title() {
    // The running number keeps paths and titles apart and is handed to movie() as well; the hidden
    // title test relies on the first title having number 1.
    const int64_t n = next_++;
    const std::string path = fmt::format("{}/{}.mkv", root_, n);
    std::filesystem::copy_file(clip(), path);
    const int64_t m = movie(lib_, n, fmt::format("Movie {}", n)).id;
    const int64_t f = file(lib_, path, "", 180).id;
    link_movie(f, m);
    // The row must match the file on disk in size and time, or the media routes would answer that
    // the file changed.
    restamp(f, path);
    probe::Prober prober;
    // A real probe, because plan and create decide from the stored one and a made-up probe might
    // not fit what FFmpeg then reads.
    auto info = prober.probe(ctx_, path);
    EXPECT_TRUE(info.has_value());
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ?, duration_ms = ? WHERE id = ?",
                         *probe::encode(*info), info->duration_ms, f)
                    .has_value());
    // Run after the movie and file rows exist, so that the limits take the new title into account.
    EXPECT_TRUE(limits_->rebuild_all(ctx_).has_value());
    return {m, f, path};
  }
  // The row's size and time text as a scan of the file would write them.
  void restamp(int64_t file_id, const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the nanoseconds, so the text written is the one format_time gives for the file's exact
    // time.
    const Time mtime = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET size = ?, mtime = ? WHERE id = ?",
                         static_cast<int64_t>(st.st_size), db::format_time(mtime), file_id)
                    .has_value());
  }

  // Person 0 sends no Authorization header, which is how tests ask without signing in. Extra
  // headers are added after the fixed ones.
  Sent call(int64_t who, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (who != 0) r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("User-Agent", "Mozilla/5.0 (Macintosh) Firefox/120.0");
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }
  // The profile is put into the body as raw JSON, while quality and device go between quotes
  // unescaped, so tests must pass plain text for those two. Doubled braces are fmt's way to write
  // one.
  Sent create(int64_t who, int64_t file, std::string_view profile, std::string_view quality,
              std::string_view device = "phone-1") {
    return call(who, "POST", fmt::format("/api/files/{}/offline", file),
                fmt::format(R"({{"profile":{},"quality":"{}","client":{{"deviceId":"{}"}}}})",
                            profile, quality, device));
  }
  // Goes through the real token route, so it also checks that the download is in a state that
  // allows one.
  std::string token_for(int64_t who, const std::string& id) {
    Sent s = call(who, "POST", fmt::format("/api/offline/downloads/{}/token", id));
    EXPECT_EQ(s.status, 200) << s.body;
    return str(s.json(), "token");
  }
  // Sends the token in the address and no Authorization header, as a player does that can only
  // open a URL.
  Sent fetch(const std::string& id, const std::string& token, std::string_view tail,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.target = fmt::format("/api/offline/{}/{}?access_token={}", id, tail, token)};
    r.headers = std::move(headers);
    return run(frame_.router->handler(), r);
  }
  // Reads the row from the database for checks that no response shows, such as bytes_sent or
  // init_hash. A missing row fails the test and yields an empty one, so the test goes on to report
  // its other checks.
  db::OfflineDownload row(const std::string& id) {
    auto r = q_->get_offline_download(ctx_, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? *r : db::OfflineDownload{};
  }
  // A missing key or a value that isn't a string gives an empty text, so a wrong answer shows up
  // as a failed comparison and not as an exception.
  static std::string str(const json::value& v, std::string_view key) {
    if (!v.is_object()) return "";
    const auto* x = v.as_object().if_contains(key);
    return x != nullptr && x->is_string() ? std::string(x->as_string()) : "";
  }

  // Members are destroyed in reverse order, so the frame goes before the services it points to,
  // and the manager before the folder and the clock. Keep that order when adding one.
  vc::testing::FakeClock clock_;
  vc::testing::TempDir media_;
  std::shared_ptr<auth::Service> auth_;
  std::unique_ptr<access::Service> limits_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<settings::Store> store_;
  std::shared_ptr<offline::Transfers> transfers_;
  std::unique_ptr<playback::Manager> manager_;
  Frame frame_;
  std::map<int64_t, std::string> tokens_;
  std::string root_;
  int64_t ana_ = 0, bo_ = 0, lib_ = 0, next_ = 1;
};

// ---- records and status ----------------------------------------------------

TEST_F(OfflineRoutes, WhatARecordMeansNow) {
  const Title a = title();
  const Title b = title();
  // A file linked to no movie: when it changes or goes there is no title under which to look for a
  // replacement.
  const int64_t loose_file = file(lib_, root_ + "/loose.mkv", "", 180, 5).id;
  // Writes a record directly, without the create route, so a case can store any size, time or
  // missing file. The stored request names a file even when the record has none, as the view reads
  // the id from there.
  auto record = [&](std::optional<int64_t> file_id, std::string item_type, int64_t item_id,
                    int64_t size, std::string mtime) {
    auto r = q_->create_offline_download(
        ctx_, db::CreateOfflineDownloadParams{
                  .public_id = offline::new_id().value(),
                  .user_id = bo_,
                  .device_key = "phone",
                  .media_file_id = file_id,
                  .item_type = std::move(item_type),
                  .item_id = item_id,
                  .file_size = size,
                  .file_mtime = std::move(mtime),
                  .mode = "direct",
                  .request = fmt::format(R"({{"fileId":{}}})", file_id.value_or(loose_file))});
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  const db::MediaFile fa = q_->get_media_file(ctx_, a.file).value();
  const db::MediaFile loose = q_->get_media_file(ctx_, loose_file).value();
  // "by" is the expected revoked_by and "replaced_by" the file that now stands in; both stay empty
  // or 0 in cases that don't concern them.
  struct Case {
    const char* name;
    db::OfflineDownload rec;
    bool may = true;
    std::string want;
    std::string by;
    int64_t replaced_by = 0;
  };
  // The state is set in the table and in this copy, since the check below is given the copy.
  db::OfflineDownload restart = record(a.file, "movie", a.movie, fa.size, fa.mtime);
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE offline_downloads SET state = 'restart' WHERE id = ?", restart.id)
          .has_value());
  restart.state = "restart";
  db::OfflineDownload by_admin = record(a.file, "movie", a.movie, fa.size, fa.mtime);
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "admin", ana_, by_admin.id).has_value());
  // Read again after the revocation, because the copy from before it still says ready and names
  // nobody.
  by_admin = q_->get_offline_download(ctx_, by_admin.public_id).value();
  // A matched file rewritten in place counts as replaced by itself, so replaced_by is its own id;
  // when the file went, it is the movie's other file. Without an item both end as "gone". In the
  // last case access is withdrawn too, yet the admin's earlier revocation is the one reported.
  const Case cases[] = {
      {"the file as it was", record(a.file, "movie", a.movie, fa.size, fa.mtime), true, "ready"},
      {"restart stands while the file does", restart, true, "restart"},
      {"rewritten in place: a new size", record(a.file, "movie", a.movie, fa.size + 1, fa.mtime),
       true, "replaced", "", a.file},
      {"rewritten in place: the time text differs by a millisecond",
       record(a.file, "movie", a.movie, fa.size, "2026-01-01T00:00:00.001Z"), true, "replaced", "",
       a.file},
      {"an unmatched file rewritten is gone",
       record(loose_file, "", 0, loose.size + 1, loose.mtime), true, "gone"},
      {"a movie whose file went, with another file", record(std::nullopt, "movie", b.movie, 1, ""),
       true, "replaced", "", b.file},
      {"an unmatched file that went", record(std::nullopt, "", 0, 1, ""), true, "gone"},
      {"the person may no longer download", record(a.file, "movie", a.movie, fa.size, fa.mtime),
       false, "revoked", "access"},
      {"an admin's revocation stays the admin's", by_admin, false, "revoked", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default viewer has no limits, so no case is decided by a hidden title.
    auto st = offline::download_state(ctx_, *q_, c.may, access::Viewer{}, c.rec);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->state, c.want);
    EXPECT_EQ(st->revoked_by, c.by);
    EXPECT_EQ(st->replaced_by, c.replaced_by);
    const OfflineDownload v = offline_view(*st, c.rec);
    EXPECT_NE(v.file_id, 0) << "from the stored request once the row's file is gone";
    const auto refusal = offline_state_error(*st);
    // "restart" isn't a refusal: the device must still be able to get a token in order to fetch
    // everything again.
    if (c.want == "ready" || c.want == "restart") {
      EXPECT_FALSE(refusal.has_value());
    } else {
      ASSERT_TRUE(refusal.has_value());
      // The replaced and gone texts differ in the last word only, which is the state itself.
      EXPECT_EQ(refusal->message(), c.want == "revoked"
                                        ? "this download was revoked"
                                        : "the file of this download was " + c.want);
    }
  }
}

TEST_F(OfflineRoutes, AHiddenTitleRevokesItsDownloadAndLeavesTheOwnList) {
  const Title t = title();
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  Sent made = create(bo_, t.file, kDirect, "original");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(made.json(), "id");
  access::Limits l;
  // Hides the movie with number 1, which is the first and only title of this test.
  l.titles.push_back({.kind = "movie", .tmdb_id = 1});
  ASSERT_TRUE(limits_->save(ctx_, bo_, ana_, l, 0).has_value());

  Sent own = call(bo_, "GET", "/api/offline/downloads");
  ASSERT_EQ(own.status, 200);
  // The download isn't shown as revoked to its owner but left out, so the list gives no hint of
  // the hidden title.
  EXPECT_TRUE(own.json().as_object().at("items").as_array().empty());
  Sent all = call(ana_, "GET", "/api/offline/downloads?all=true");
  ASSERT_EQ(all.status, 200);
  // Kept in a named value, because the reference on the next line points into it and a temporary
  // would be gone by then.
  const json::value all_json = all.json();
  const auto& items = all_json.as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "state"), "revoked");
  EXPECT_EQ(str(items[0], "revokedBy"), "access");

  // The sync keeps only the item's type of a hidden download.
  Sent synced = call(bo_, "POST", "/api/offline/sync",
                     R"({"client":{"deviceId":"phone-1"},"sentAt":"2026-03-05T07:08:09Z"})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const json::value synced_json = synced.json();
  const auto& dl = synced_json.as_object().at("downloads").as_array();
  // The sync must still answer for a hidden download, or the device wouldn't learn that it has to
  // act. What is withheld is the title, not the record.
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(json::serialize(dl[0].as_object().at("item")), R"({"type":"movie","title":""})");
}

// ---- settings, plan, creation ----------------------------------------------

TEST_F(OfflineRoutes, TheHouseholdSwitch) {
  // Nothing has been stored yet, so this is the default: admins only.
  EXPECT_EQ(str(call(ana_, "GET", "/api/settings/offline").json(), "access"), "admins");
  EXPECT_EQ(call(bo_, "GET", "/api/settings/offline").status, 403);
  EXPECT_EQ(call(bo_, "PUT", "/api/settings/offline", R"({"access":"everyone"})").status, 403);
  // "all" isn't one of the three words, and a refused value must not be stored.
  EXPECT_EQ(call(ana_, "PUT", "/api/settings/offline", R"({"access":"all"})").status, 422);
  Sent put = call(ana_, "PUT", "/api/settings/offline", R"({"access":"everyone"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(str(put.json(), "access"), "everyone");
  // Asks the store itself, so the test shows that the change was saved and not only echoed.
  EXPECT_EQ(offline::access_setting(ctx_, store_.get()), "everyone");
}

TEST_F(OfflineRoutes, ThePlanSkipsQualitiesAboveThePersonsCap) {
  const Title t = title();
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  struct Case {
    const char* cap;  // "" for no limits
    std::vector<std::string> want;
  };
  // A 720p cap removes only 1080, because a step equal to the cap is kept. SD leaves 480 as the
  // one numeric step. "original" stays in each case.
  const Case cases[] = {
      {"", {"original", "1080", "720", "480"}},
      {"720p", {"original", "720", "480"}},
      {"SD", {"original", "480"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    access::Limits l;
    l.max_quality = c.cap;
    // Clears the previous case's limits first, so that the empty cap really means none.
    ASSERT_TRUE(limits_->remove(ctx_, bo_).has_value());
    if (*c.cap != 0) {
      ASSERT_TRUE(limits_->save(ctx_, bo_, ana_, l, 0).has_value());
    }
    Sent s = call(bo_, "POST", fmt::format("/api/files/{}/offline/plan", t.file),
                  fmt::format(R"({{"profile":{}}})", kDirect));
    ASSERT_EQ(s.status, 200) << s.body;
    // Gathered in the order of the answer, so the comparison at the end checks the order as well
    // as the set.
    std::vector<std::string> got;
    const json::value plan = s.json();
    for (const auto& q : plan.as_object().at("qualities").as_array()) {
      got.push_back(str(q, "quality"));
      // Small enough to go direct at every quality: the file's own size.
      EXPECT_EQ(str(q, "protocol"), "file");
      // Read from the copy on disk and not from the row, so a wrong size in the row would show.
      EXPECT_EQ(q.as_object().at("sizeBytes").to_number<int64_t>(),
                static_cast<int64_t>(std::filesystem::file_size(t.path)));
      EXPECT_FALSE(q.as_object().at("sizeEstimated").as_bool());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(OfflineRoutes, CreationRefusals) {
  const Title t = title();
  // Bo isn't an admin and the setting is still the default, so the permission check answers before
  // the file is looked up.
  EXPECT_EQ(create(bo_, t.file, kDirect, "original").status, 403) << "admins only by default";
  EXPECT_EQ(create(0, t.file, kDirect, "original").status, 401);
  // Two blanks are trimmed to nothing. Ana is used because she passes the permission check that
  // comes first.
  Sent blank = create(ana_, t.file, kDirect, "original", "  ");
  EXPECT_EQ(blank.status, 422);
  EXPECT_NE(blank.body.find("client.deviceId is required"), std::string::npos);
  // No file has this id, so the lookup's own answer comes through.
  EXPECT_EQ(create(ana_, 999, kDirect, "original").status, 404);
}

TEST_F(OfflineRoutes, RecreatingReplacesTheRecordAndEndsItsSession) {
  const Title t = title();
  // The profile takes HEVC and the clip holds H.264, so the download has to be converted and is
  // served as HLS.
  Sent first = create(ana_, t.file, kTranscode, "480");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string old_id = str(first.json(), "id");
  EXPECT_EQ(str(first.json(), "protocol"), "hls");
  EXPECT_EQ(str(first.json(), "url"), fmt::format("/api/offline/{}/hls/master.m3u8", old_id));
  const std::string token = token_for(ana_, old_id);
  // Creating the download opens no session; fetching the master playlist does, under the record's
  // id with "o-" in front. The test needs a live session here to see it end later.
  ASSERT_EQ(fetch(old_id, token, "hls/master.m3u8").status, 200);
  ASSERT_TRUE(manager_->get("o-" + old_id).has_value());

  Sent again = create(ana_, t.file, kTranscode, "480");
  ASSERT_EQ(again.status, 201) << again.body;
  const std::string new_id = str(again.json(), "id");
  EXPECT_NE(new_id, old_id);
  EXPECT_FALSE(manager_->get("o-" + old_id).has_value()) << "the old session ends at once";
  // The old record is gone, so its id is unknown to the token route.
  EXPECT_EQ(call(ana_, "POST", fmt::format("/api/offline/downloads/{}/token", old_id)).status, 404);
  // The token from before the replacement no longer opens anything, even though it hasn't run out
  // of time.
  EXPECT_EQ(fetch(old_id, token, "hls/master.m3u8").body, "404 page not found\n");
  // Another device keeps a record of its own.
  ASSERT_EQ(create(ana_, t.file, kTranscode, "480", "tablet").status, 201);
  // The phone's second record and the tablet's. A replacement across devices would leave one, and
  // a missed replacement three.
  EXPECT_EQ(q_->list_user_offline_downloads(ctx_, ana_).value().size(), 2u);
}

TEST_F(OfflineRoutes, TwoCreationsAtOnceLeaveOneRecord) {
  // Sized beforehand, so each thread writes to its own element and neither makes the vector grow.
  const Title t = title();
  std::vector<int> statuses(2);
  {
    // The threads join at the end of the inner block, so both answers are in before they are
    // compared.
    std::jthread a([&] { statuses[0] = create(ana_, t.file, kDirect, "original").status; });
    std::jthread b([&] { statuses[1] = create(ana_, t.file, kDirect, "original").status; });
  }
  EXPECT_EQ(statuses, (std::vector<int>{201, 201}));
  // Both callers are told 201, yet the second to commit has replaced the first one's record, so a
  // device must go by the latest id it gets.
  EXPECT_EQ(q_->list_user_offline_downloads(ctx_, ana_).value().size(), 1u);
}

// ---- list, removal, token --------------------------------------------------

TEST_F(OfflineRoutes, ListRemovalAndToken) {
  const Title t = title();
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  Sent empty = call(bo_, "GET", "/api/offline/downloads");
  ASSERT_EQ(empty.status, 200);
  // The whole body is compared, so empty lists must be written as [] and not left out.
  EXPECT_EQ(empty.body, R"({"items":[],"transfers":[]})");
  EXPECT_EQ(call(bo_, "GET", "/api/offline/downloads?all=true").status, 403);

  Sent made = create(bo_, t.file, kDirect, "original");
  ASSERT_EQ(made.status, 201);
  const std::string id = str(made.json(), "id");
  // Someone else's download is answered as a missing one.
  const int64_t cy = account("cy", false);
  EXPECT_EQ(call(cy, "DELETE", "/api/offline/downloads/" + id).status, 404);
  EXPECT_EQ(call(cy, "POST", fmt::format("/api/offline/downloads/{}/token", id)).status, 404);
  // A token is for a session sign-in only.
  const std::string token = token_for(bo_, id);
  // The download's token is put in the address, with no session beside it.
  TestRequest by_token{
      .method = "POST",
      .target = fmt::format("/api/offline/downloads/{}/token?access_token={}", id, token)};
  EXPECT_EQ(run(frame_.router->handler(), by_token).status, 401);
  // Sent as the session would be, a download's token and a media token are
  // told to use the device's session.
  Sent media = call(bo_, "POST", "/api/auth/media-token");
  ASSERT_EQ(media.status, 200) << media.body;
  // Each token goes into the Authorization header, where a session's token would be. Both have to
  // get through the sign-in layer to the route, because the expected sentence is the route's own
  // and not the frame's.
  for (const std::string& signed_token : {token, str(media.json(), "token")}) {
    SCOPED_TRACE(signed_token.substr(0, 6));
    TestRequest r{.method = "POST",
                  .target = fmt::format("/api/offline/downloads/{}/token", id),
                  .headers = {{"Authorization", "Bearer " + signed_token}}};
    const Sent s = run(frame_.router->handler(), r);
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(str(s.json(), "detail"), "sign in with the device's session to get an offline token")
        << s.body;
  }

  // An admin revokes it; it stays, revoked by the admin, and the first
  // revocation holds.
  EXPECT_EQ(call(ana_, "DELETE", "/api/offline/downloads/" + id).status, 204);
  // A second revocation is accepted and changes nothing: the state and the name of who did it are
  // checked after both.
  EXPECT_EQ(call(ana_, "DELETE", "/api/offline/downloads/" + id + "?revoke=true").status, 204);
  EXPECT_EQ(row(id).state, "revoked");
  EXPECT_EQ(row(id).revoked_by, "admin");
  // The owner is told of the revocation with 403, where a stranger got 404 for the same record.
  Sent refused = call(bo_, "POST", fmt::format("/api/offline/downloads/{}/token", id));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("this download was revoked"), std::string::npos);
  // The owner removes the record.
  EXPECT_EQ(call(bo_, "DELETE", "/api/offline/downloads/" + id).status, 204);
  EXPECT_FALSE(q_->get_offline_download(ctx_, id).has_value());
}

// Follows one record through the setting's changes: everyone, then admins, then everyone again.
// The record changes at the token request in the middle and not with the setting.
TEST_F(OfflineRoutes, WithdrawnAccessRevokesAtTheNextTokenRequest) {
  const Title t = title();
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  const std::string id = str(create(bo_, t.file, kDirect, "original").json(), "id");
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "admins").has_value());
  EXPECT_EQ(row(id).state, "ready") << "nothing is revoked by the switch itself";
  // This request both refuses and writes the revocation; the two checks below depend on it.
  EXPECT_EQ(call(bo_, "POST", fmt::format("/api/offline/downloads/{}/token", id)).status, 403);
  EXPECT_EQ(row(id).state, "revoked");
  EXPECT_EQ(row(id).revoked_by, "access");
  // Revoked is final: access back on does not bring it back.
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  // The person may download again, so this 403 can only come from the stored state.
  EXPECT_EQ(call(bo_, "POST", fmt::format("/api/offline/downloads/{}/token", id)).status, 403);
}

// ---- media routes ----------------------------------------------------------

// The frame's refusals on the media routes are plain text like the routes'
// own: no sign-in, and a token of another download.
TEST_F(OfflineRoutes, TheFramesRefusalsOnTheMediaRoutesArePlainText) {
  // Two titles are needed, because a second creation of the same file on the same device would
  // replace the first record and leave only one id.
  const Title t = title();
  const Title u = title();
  const std::string id = str(create(ana_, t.file, kDirect, "original").json(), "id");
  const std::string other = str(create(ana_, u.file, kDirect, "original").json(), "id");
  const std::string other_token = token_for(ana_, other);
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"no sign-in", fmt::format("/api/offline/{}/stream", id)},
      {"another download's token",
       fmt::format("/api/offline/{}/stream?access_token={}", id, other_token)},
      {"another download's token on a subtitle",
       fmt::format("/api/offline/{}/subtitles/x0.vtt?access_token={}", id, other_token)},
  };
  // The frame answers API routes in JSON, so the body and the content type are both checked here:
  // a media player gets plain text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = run(frame_.router->handler(), TestRequest{.target = c.target});
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(s.body, "sign in required\n");
    EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(OfflineRoutes, TheDirectStreamServesRangesAndCountsTheirBytes) {
  const Title t = title();
  Sent made = create(ana_, t.file, kDirect, "original");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(made.json(), "id");
  EXPECT_EQ(str(made.json(), "protocol"), "file");
  const std::string token = token_for(ana_, id);
  // The expected bytes come from the file on disk, so the checks hold whatever size FFmpeg gives
  // the clip.
  const std::string source = slurp(t.path);

  // Starts at byte 1000, so the body is the file without its first 1000 bytes, and bytes_sent must
  // be the file's size less 1000.
  Sent part = fetch(id, token, "stream", {{"Range", "bytes=1000-"}});
  ASSERT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body, source.substr(1000));
  EXPECT_EQ(part.headers.get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(row(id).device_state, "downloading");
  EXPECT_EQ(row(id).bytes_sent, static_cast<int64_t>(source.size() - 1000));
  // 0 lists every person's transfers.
  auto listed = transfers_->list(0);
  ASSERT_EQ(listed.size(), 1u);
  // The range ran to the end of the file, so progress is 1 although the first 1000 bytes were not
  // sent in this request.
  EXPECT_EQ(listed[0].progress, 1);
  EXPECT_EQ(listed[0].info.record, id);

  // HEAD passes the check but sends and counts nothing.
  TestRequest head{.method = "HEAD",
                   .target = fmt::format("/api/offline/{}/stream?access_token={}", id, token)};
  EXPECT_EQ(run(frame_.router->handler(), head).status, 200);
  // Still the count from the GET above.
  EXPECT_EQ(row(id).bytes_sent, static_cast<int64_t>(source.size() - 1000));

  // The master playlist of a direct download is no route of it.
  EXPECT_EQ(fetch(id, token, "hls/master.m3u8").body, "404 page not found\n");
  // The record's mode decides which routes exist for it, so a valid token doesn't open the HLS
  // names of a whole-file download.
  EXPECT_EQ(fetch(id, token, "hls/iframes.mp4").body, "404 page not found\n");

  // Touched: the same size, a new time.
  std::filesystem::last_write_time(
      t.path, std::filesystem::last_write_time(t.path) + std::chrono::hours(1));
  // The size is the same as before and only the time differs, so this shows that the time alone is
  // enough to refuse. Without that a device could join bytes of two different files.
  Sent changed = fetch(id, token, "stream");
  EXPECT_EQ(changed.status, 410);
  EXPECT_EQ(changed.body, "the file of this download changed\n");
}

TEST_F(OfflineRoutes, OnlyTheOwnerFetchesADownloadWithItsOwnToken) {
  const Title t = title();
  ASSERT_TRUE(store_->set(ctx_, offline::kAccessKey, "everyone").has_value());
  const std::string mine = str(create(bo_, t.file, kDirect, "original").json(), "id");
  // The other device matters: on the same one this creation would replace the first record.
  const std::string other = str(create(bo_, t.file, kDirect, "original", "tablet").json(), "id");
  const std::string token = token_for(bo_, mine);
  Sent crossed = fetch(other, token, "stream");
  // 401 and not 404: the frame turns the token away before the route looks at the record.
  EXPECT_EQ(crossed.status, 401);
  // Signed in with a session, an admin passes the frame but isn't the owner, so the route answers
  // as if there were no such download.
  Sent admin = call(ana_, "GET", fmt::format("/api/offline/{}/stream", mine));
  EXPECT_EQ(admin.status, 404);
  EXPECT_EQ(admin.body, "404 page not found\n");
  // The owner's session alone is enough; the token is for players that can't send the header.
  EXPECT_EQ(call(bo_, "GET", fmt::format("/api/offline/{}/stream", mine)).status, 200);
}

// A server without a transcoder (transcoder_off) refuses a download that
// must be converted before it stores one, and serves no download's
// segments; a whole file still downloads.
TEST_F(OfflineRoutes, WithoutATranscoderOnlyWholeFilesDownload) {
  const Title t = title();
  // Made while the fixture's transcoder is still there, so a converted download exists before the
  // frame is replaced.
  const std::string hls = str(create(ana_, t.file, kTranscode, "480").json(), "id");
  const std::string token = token_for(ana_, hls);
  // The new frame uses the same database and sign-ins, so the record and its token stay valid and
  // only the transcoder is gone.
  frame_ = New(deps(transcoder_off()));

  Sent refused = create(ana_, t.file, kTranscode, "480", "tablet");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(str(refused.json(), "detail"), "transcoder not available");
  for (const char* name : {"hls/master.m3u8", "hls/init.mp4"}) {
    SCOPED_TRACE(name);
    Sent none = fetch(hls, token, name);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "404 page not found\n");
  }
  // Asks the fixture's own manager: the fetches above must not have reached it.
  EXPECT_TRUE(manager_->sessions().empty());
  // The same device was refused a moment ago for a converted download; the whole file needs no
  // conversion and goes through.
  EXPECT_EQ(create(ana_, t.file, kDirect, "original", "tablet").status, 201);
}

// The device keeps the init segment it fetched first; a remade session
// whose init differs makes it start over, and only a fetch of init.mp4
// clears that.
TEST_F(OfflineRoutes, AChangedInitSegmentMakesTheDeviceStartOver) {
  const Title t = title();
  Sent made = create(ana_, t.file, kTranscode, "480");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(made.json(), "id");
  const std::string token = token_for(ana_, id);

  Sent master = fetch(id, token, "hls/master.m3u8");
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(master.headers.get("Cache-Control"), "no-cache");
  EXPECT_NE(master.body.find("access_token=" + token), std::string::npos)
      << "an offline token's playlists carry it";
  // Fetching the init segment stores its SHA-256 in the record. Later sessions are compared with
  // that hash.
  Sent init = fetch(id, token, "hls/init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string h2 = row(id).init_hash;
  EXPECT_EQ(h2, crypto::sha256_hex(init.body));
  EXPECT_EQ(row(id).state, "ready");

  // As if the device had fetched the init of an earlier session.
  ASSERT_TRUE(
      q_->set_offline_init_hash(ctx_, std::string(64, 'a'), "ready", row(id).id).has_value());
  struct Step {
    const char* name;
    int want;
    const char* state;
  };
  // The order is the test. Both segments are refused, the audio one as well, and the state stays
  // "restart" between them. Fetching init.mp4 sets it back to "ready", and the segment refused
  // first is then served.
  const Step steps[] = {
      {"v00000.m4s", 409, "restart"},
      {"a00000.m4s", 409, "restart"},
      {"init.mp4", 200, "ready"},
      {"v00000.m4s", 200, "ready"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // All steps use the same token, so a restart doesn't require a new one.
    Sent got = fetch(id, token, fmt::format("hls/{}", s.name));
    EXPECT_EQ(got.status, s.want) << got.body;
    if (s.want == 409) {
      EXPECT_EQ(got.body, "this download must start over\n");
    }
    EXPECT_EQ(row(id).state, s.state);
    // The new hash is stored from the first refusal on. From then on the hashes agree, so the
    // second segment is held back by the state "restart" alone, and that is why only the init
    // fetch may clear it.
    EXPECT_EQ(row(id).init_hash, h2);
  }
  // Segments that were served are counted on the record, as ranges of a whole file are.
  EXPECT_GT(row(id).bytes_sent, 0);

  // Removal ends the session and its folder.
  EXPECT_EQ(call(ana_, "DELETE", "/api/offline/downloads/" + id).status, 204);
  // Removal has to stop the session at once, or FFmpeg would go on working for a record that no
  // longer exists.
  EXPECT_FALSE(manager_->get("o-" + id).has_value());
  EXPECT_TRUE(transfers_->list(0).empty());
}

TEST_F(OfflineRoutes, ARemadeSessionGivesTheSameInitAndSegments) {
  const Title t = title();
  const std::string id = str(create(ana_, t.file, kTranscode, "480").json(), "id");
  const std::string token = token_for(ana_, id);
  ASSERT_EQ(fetch(id, token, "hls/master.m3u8").status, 200);
  // Both are kept from the first session for comparison with the second.
  Sent init = fetch(id, token, "hls/init.mp4");
  Sent seg = fetch(id, token, "hls/v00000.m4s");
  ASSERT_EQ(seg.status, 200) << seg.body;
  // As after a restart: the session is gone and made again on demand.
  manager_->stop("o-" + id);
  Sent again = fetch(id, token, "hls/v00000.m4s");
  ASSERT_EQ(again.status, 200) << again.body;
  // Compared byte for byte: a device may hold some segments of one session and fetch the rest from
  // another, and they must fit together.
  EXPECT_EQ(again.body, seg.body);
  EXPECT_EQ(fetch(id, token, "hls/init.mp4").body, init.body);
}

// ---- sync ------------------------------------------------------------------

TEST_F(OfflineRoutes, SyncCorrectsTheDevicesClockAndAppliesInTimeOrder) {
  const Title a = title();
  const Title b = title();
  const Time now = clock_.now();
  // The device's clock is ten minutes slow.
  const Time sent = now.add(-minutes(10));
  auto stamp = [](Time t) { return db::format_time(t); };
  // Four entries: one and two minutes before sending for file a, half an hour after sending for
  // file b, and a file that doesn't exist. On the server's clock the first becomes now minus one
  // minute and the second now minus two.
  const std::string body =
      fmt::format(R"({{"client":{{"deviceId":"phone-1"}},"sentAt":"{}","progress":[)"
                  R"({{"fileId":{},"positionMs":2000,"durationMs":4000,"at":"{}"}},)"
                  R"({{"fileId":{},"positionMs":1000,"durationMs":4000,"at":"{}"}},)"
                  R"({{"fileId":{},"watched":true,"at":"{}"}},)"
                  R"({{"fileId":999,"positionMs":1,"at":"{}"}}]}})",
                  stamp(sent), a.file, stamp(sent.add(-minutes(1))), a.file,
                  stamp(sent.add(-minutes(2))), b.file, stamp(sent.add(minutes(30))), stamp(sent));
  Sent s = call(ana_, "POST", "/api/offline/sync", body);
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value answer = s.json();
  const auto& results = answer.as_object().at("progress").as_array();
  ASSERT_EQ(results.size(), 4u);
  // One outcome for each entry, in the order sent and not in the order applied. The unknown file
  // is reported in its place and doesn't fail the others.
  const char* want[] = {"applied", "applied", "applied", "unavailable"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(str(results[i], "outcome"), want[i]) << i;
  // Newest first as sent, applied oldest first: the later position stands,
  // at one minute before the server's time.
  auto wa = q_->get_watch_state(ctx_, ana_, "movie", a.movie).value();
  // Applied as sent, the older entry would have come last and left 1000 here.
  EXPECT_EQ(wa.position_ms, 2000);
  EXPECT_EQ(wa.updated_at, stamp(now.add(-minutes(1))));
  // A stamp in the future is applied at the server's time.
  auto wb = q_->get_watch_state(ctx_, ana_, "movie", b.movie).value();
  EXPECT_EQ(wb.completed, 1);
  // Corrected, the stamp would be thirty minutes ahead. Kept like that, it would make every real
  // entry of the next half hour look old.
  EXPECT_EQ(wb.updated_at, stamp(now));

  // An entry older than what the server has since is dropped.
  const std::string stale =
      fmt::format(R"({{"client":{{"deviceId":"phone-1"}},"sentAt":"{}","progress":[)"
                  R"({{"fileId":{},"watched":false,"at":"{}"}}]}})",
                  stamp(now), b.file, stamp(now.add(-minutes(5))));
  // sentAt equals the server's time, so nothing is shifted and the entry stands at five minutes
  // ago. File b was marked watched at the present time, which is later, so the server's state
  // wins.
  Sent dropped = call(ana_, "POST", "/api/offline/sync", stale);
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(str(dropped.json().as_object().at("progress").as_array()[0], "outcome"), "newer");
  // The entry asked for unwatched; the title is still completed.
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "movie", b.movie).value().completed, 1);
}

TEST_F(OfflineRoutes, AnEntryWithoutPositionOrMarkRefusesTheWholeSync) {
  const Title a = title();
  // The first entry is valid and the second has a position and a mark at once, where exactly one
  // is expected. The index in the message counts from 0, so it names the second.
  const std::string body = fmt::format(
      R"({{"client":{{"deviceId":"phone-1"}},"sentAt":"2026-03-05T07:08:09Z","progress":[)"
      R"({{"fileId":{},"positionMs":1000,"at":"2026-03-05T07:00:00Z"}},)"
      R"({{"fileId":{},"positionMs":1000,"watched":true,"at":"2026-03-05T07:00:00Z"}}]}})",
      a.file, a.file);
  Sent s = call(ana_, "POST", "/api/offline/sync", body);
  EXPECT_EQ(s.status, 422);
  EXPECT_NE(s.body.find("progress[1] needs positionMs or watched"), std::string::npos) << s.body;
  // The valid first entry wasn't applied either, which shows that the whole list is checked before
  // any of it is stored.
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "movie", a.movie).has_value());
}

TEST_F(OfflineRoutes, SyncReportsDeviceStates) {
  const Title t = title();
  const Title u = title();
  // Two records on the phone and one on the tablet. The last two are for the same file and live
  // side by side because the devices differ.
  const std::string restart = str(create(ana_, t.file, kTranscode, "480").json(), "id");
  const std::string done = str(create(ana_, u.file, kTranscode, "480").json(), "id");
  const std::string elsewhere =
      str(create(ana_, u.file, kDirect, "original", "tablet").json(), "id");
  // Puts the record into "restart" directly, without a changed session, so the sync can be seen to
  // clear it.
  ASSERT_TRUE(q_->set_offline_init_hash(ctx_, "h", "restart", row(restart).id).has_value());
  // Sent as the phone, with four reports: its own two records, the tablet's, and an id that has no
  // record. The last two must neither fail the sync nor change anything.
  const std::string body = fmt::format(
      R"({{"client":{{"deviceId":"phone-1"}},"sentAt":"2026-03-05T07:08:09Z","downloads":[)"
      R"({{"id":"{}","deviceState":"queued"}},{{"id":"{}","deviceState":"downloaded","sizeBytes":777}},)"
      R"({{"id":"{}","deviceState":"removed"}},{{"id":"nosuchdownload00","deviceState":"removed"}}]}})",
      restart, done, elsewhere);
  Sent s = call(ana_, "POST", "/api/offline/sync", body);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.json().as_object().at("offline").as_bool());
  // Keyed by id, so the checks don't depend on the order of the answer.
  std::map<std::string, json::object> got;
  const json::value answer = s.json();
  for (const auto& v : answer.as_object().at("downloads").as_array())
    got[str(v, "id")] = v.as_object();
  ASSERT_EQ(got.size(), 2u) << "only this device's downloads";
  EXPECT_EQ(got[restart].at("state").as_string(), "ready") << "queued again clears restart";
  EXPECT_EQ(got[done].at("deviceState").as_string(), "downloaded");
  // The size the device measured replaces the estimate made at creation, so the size is no longer
  // marked as estimated.
  EXPECT_EQ(got[done].at("sizeBytes").to_number<int64_t>(), 777);
  EXPECT_FALSE(got[done].at("sizeEstimated").as_bool());
  EXPECT_TRUE(got[done].contains("completedAt"));
  // The phone reported this one as removed, but a device may only speak for its own records.
  EXPECT_TRUE(q_->get_offline_download(ctx_, elsewhere).has_value())
      << "another device's record is passed over";
}

// ---- pure pieces -----------------------------------------------------------

TEST(OfflinePieces, RangeStart) {
  // Blanks around the number are allowed, and of several ranges the first counts:
  // "bytes=7-9,20-30" gives 7. A suffix range such as "bytes=-500" gives 0, as do another unit, a
  // missing dash and text that isn't a number.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},           {"bytes=1048576-", 1048576}, {"bytes= 5 -10", 5}, {"bytes=-500", 0},
      {"bytes=abc-", 0}, {"bytes=7-9,20-30", 7},      {"items=4-", 0},     {"bytes=4", 0},
  };
  for (auto [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(range_start(header), want);
  }
}

TEST(OfflinePieces, TheHlsErrorTable) {
  struct Case {
    const char* name;
    Error err;
    MediaAnswer want;
    bool logged = false;
  };
  // Some errors are wrapped in further text and must still be recognised by their identity. In the
  // last case nothing matches, so the error's own message is put into the answer and it is the
  // only one logged.
  const Case cases[] = {
      {"keyframes",
       Error(playback::kKeyframeScanInProgress).wrap("vod"),
       {503, "preparing: the file's keyframes are being read", "10"}},
      {"transcoder full",
       Error(playback::kErrTooManySessions),
       {503, "the transcoder is busy", "30"}},
      {"temporary storage short",
       Error(playback::kErrStorageUnavailable).wrap("open download"),
       {503, "playback temporary storage is unavailable", "10"}},
      {"subtitle conversions",
       Error(playback::kErrTooManySubtitleConversions),
       {503, "the subtitle is being read", "2"}},
      {"session stopped",
       Error(playback::kErrSessionStopped),
       {503, "the download session restarted", "5"}},
      {"no VOD playlist",
       Error(playstart::kNoVodPlaylist),
       {410, "this file no longer downloads as HLS", ""}},
      {"no such file", Error(playback::kVodNotFound), {404, "404 page not found", ""}},
      {"a refusal with a status", problem(404, "file not found"), {404, "file not found", ""}},
      {"anything else",
       Error(ErrorKind::Internal, "read the download's request: json: bad"),
       {503, "download failed: read the download's request: json: bad", "5"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the function reports through this reference and an earlier true
    // would carry over.
    bool logged = false;
    EXPECT_EQ(offline_hls_answer(c.err, logged), c.want);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(OfflinePieces, TransferViews) {
  // Holds an address and an encoder although the mode is remux, so the test can see the view leave
  // them out.
  const offline::Transfer t{.info = {.record = "r",
                                     .user_id = 7,
                                     .user_name = "bo",
                                     .item = R"({"type":"movie","title":"Up","libraryId":3})",
                                     .mode = "remux",
                                     .network = "local",
                                     .ip = "192.168.1.4",
                                     .session_id = "o-r",
                                     .encoder = "copy"},
                            .bytes_sent = 5,
                            .bandwidth = 40,
                            .progress = 0.5};
  // The statements are never run: a view is made from the transfer alone.
  vc::testing::TempDir dir;
  // The dependencies need a query object to be built at all, so an empty database file serves.
  auto pool = db::open_busy(dir.file("vellumcast.db"), seconds(5));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  // The first star opens the Result, the second the pointer inside it.
  const db::Queries queries(**pool);
  const settings::Store store(queries);
  access::Service limits(queries, log::Logger(nullptr));
  UploadPacingOff no_pacing;
  PacedPlaysOff no_paced_plays;
  SubtitleConverterOff no_converter;
  playback::TranscoderOff no_transcoder;
  offline::Transfers transfers(system_clock());
  const OfflineDeps d{
      .queries = queries,
      .settings = store,
      .start = {.manager = no_transcoder},
      .media = {.playback = no_transcoder,
                .tracker = activity::off(),
                .upload = no_pacing,
                .paced = no_paced_plays,
                .subtitles = no_converter,
                .downloads = [](const Context&, int64_t,
                                int64_t) { return std::optional<DownloadedSubtitle>(); }},
      .access = limits,
      .transfers = transfers};
  const OfflineTransfer seen_by_admin = transfer_view(true, d, t);
  EXPECT_EQ(seen_by_admin.ip, "192.168.1.4");
  EXPECT_EQ(seen_by_admin.encoder, "") << "a remux shows no encoder";
  // The title comes from the JSON text stored with the transfer and not from the catalogue, which
  // is empty here.
  EXPECT_EQ(seen_by_admin.item.title, "Up");
  EXPECT_EQ(transfer_view(false, d, t).ip, "") << "only admins see the address";
  // A copy that differs in mode and encoder only, so the encoder's appearance must come from the
  // mode.
  offline::Transfer transcode = t;
  transcode.info.mode = "transcode";
  transcode.info.encoder = "libx264";
  // The encoder isn't kept for admins: it shows here with the admin flag off.
  EXPECT_EQ(transfer_view(false, d, transcode).encoder, "libx264");

  // A request through a trusted proxy is remote whatever address it names.
  const Context proxied = netguard::new_context(
      Context{}, netguard::Info{.ip = netguard::parse_hop("192.168.1.4"), .proxied = true});
  const db::OfflineDownload row{.public_id = "r", .mode = "direct"};
  // The address is a private one and would count as local by itself; the proxied flag overrides
  // that.
  EXPECT_EQ(transfer_info(proxied, row, 7, "bo", 1, nullptr).network, "remote");
  const Context home =
      netguard::new_context(Context{}, netguard::Info{.ip = netguard::parse_hop("192.168.1.4")});
  // The same address without the flag, so the pair shows that the flag alone makes the difference.
  const offline::Info at_home = transfer_info(home, row, 7, "bo", 1, nullptr);
  EXPECT_EQ(at_home.network, "local");
  EXPECT_EQ(at_home.ip, "192.168.1.4");
  // A direct download has the file's exact size, so nothing about it is estimated.
  EXPECT_FALSE(at_home.estimated);
  // A context without any network information counts as remote, the stricter of the two answers.
  EXPECT_EQ(transfer_info(Context{}, row, 7, "bo", 1, nullptr).network, "remote");
}

TEST(OfflinePieces, OfflineRoute) {
  // A null second value means the path isn't a media route. "downloads" is refused as an id
  // because the API's own paths start with it. An empty id and a second slash in the name are
  // refused, while an empty name after "hls/" is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/offline/abc/stream", "abc"},         {"/api/offline/abc/hls/master.m3u8", "abc"},
      {"/api/offline/abc/hls/", "abc"},           {"/api/offline/abc/subtitles/s2.vtt", "abc"},
      {"/api/offline/downloads/stream", nullptr}, {"/api/offline/abc/hls/a/b", nullptr},
      {"/api/offline//stream", nullptr},          {"/api/offline/abc", nullptr},
      {"/api/offline/abc/other", nullptr},        {"/api/files/abc/stream", nullptr},
  };
  for (auto [path, want] : cases) {
    SCOPED_TRACE(path);
    auto [id, ok] = offline_route(path);
    EXPECT_EQ(ok, want != nullptr);
    // A refused path must give an empty id too, so a caller that overlooks the flag gets no id
    // from it.
    EXPECT_EQ(id, want ? want : "");
  }
}

}  // namespace
}  // namespace vc::api
