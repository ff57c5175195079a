// The play start over the real sign-in, limits, watch state, activity
// tracker, upload limiter and playback manager (with FFmpeg), on small
// clips made once with lavfi.
#include "api/playback/playback_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "access/service.h"
#include "activity/tracker.h"
#include "api/frame.h"
#include "api/frame/play_tracking.h"
#include "api/frame/problem.h"
#include "api/frame/upload_pacing.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "dvr/service.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "http/server.h"
#include "httpx/httpx.h"
#include "livetv/service.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/file_kinds_testing.h"
#include "playback/container/fmp4.h"
#include "playback/container/iframes.h"
#include "playback/container/lavfi_testing.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/session_testing.h"
#include "playback/sessions/temp_storage.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"
#include "playstart/refusals.h"
#include "probe/probe.h"
#include "settings/store.h"
#include "tuner/client.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"
#include "upload/limiter.h"
#include "watchstate/service.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::Sent;
using testing::TestRequest;

TEST(StartError, ByIdentityThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string detail;
    std::optional<Duration> retry;
  };
  const Case cases[] = {
      {"storage short, wrapped",
       Error(playback::kErrStorageUnavailable).wrap("admit").wrap("start session"), 503,
       "could not start playback: temporary storage unavailable", 10s},
      {"sessions exhausted, wrapped", Error(playback::kErrTooManySessions).wrap("start"), 503,
       "could not start playback: start: too many playback sessions", 5s},
      {"the rendition cache busy, wrapped",
       Error(playback::kErrRenditionBusy).wrap("segment 0").wrap("start session"), 503,
       "could not start playback: start session: segment 0: rendition cache busy", 5s},
      {"a ladder over its budget, wrapped", Error(playback::kErrLadderBudget).wrap("rung 1"), 503,
       "could not start playback: rung 1: VOD ladder cannot meet its preparation budget", 5s},
      {"a segment not ready in time, wrapped",
       Error(playback::kSegmentNotReady)
           .with_message("segment 3 not ready after 30s")
           .wrap("start session"),
       503, "could not start playback: start session: segment 3 not ready after 30s", 5s},
      {"a time-out without the identity", Error(ErrorKind::Timeout, "segment 3 not ready"), 500,
       "could not start playback: segment 3 not ready", std::nullopt},
      {"busy without the identity", Error(ErrorKind::Busy, "rendition cache busy"), 500,
       "could not start playback: rendition cache busy", std::nullopt},
      {"a newer request of the play", Error(playback::kErrSessionStopped).wrap("wait"), 409,
       "a newer request for this play replaced this one", std::nullopt},
      {"the server stopping, wrapped", playback::manager_stopping().wrap("start"), 503,
       "could not start playback: the server is stopping", std::nullopt},
      {"a file FFmpeg cannot read", Error(playback::kErrUnreadableVideo).wrap("start"), 422,
       "this file can't be played: its video could not be read", std::nullopt},
      {"the same words without the identity", Error(ErrorKind::Busy, "too many playback sessions"),
       500, "could not start playback: too many playback sessions", std::nullopt},
      {"anything else", Error(ErrorKind::Internal, "ffmpeg: boom"), 500,
       "could not start playback: ffmpeg: boom", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = start_error(c.err);
    const Problem* p = as_problem(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail, c.detail);
    EXPECT_EQ(e.retry_after(), c.retry);
    // The busy machine's refusals are warnings; a 500 is a fault.
    EXPECT_EQ(p->refusal, c.status == 503);
  }
  // A start that ran out of time on a busy machine is a refusal, logged as
  // a warning, not a fault.
  const Error late =
      start_error(Error(playback::kSegmentNotReady).with_message("segment 3 not ready after 30s"));
  ASSERT_NE(as_problem(late), nullptr);
  EXPECT_TRUE(as_problem(late)->refusal);
  // A start its request's end cancelled is left to the frame, which answers
  // it as a request that ended.
  const Error ended = start_error(Error(kCanceled).wrap("segment 0"));
  EXPECT_EQ(as_problem(ended), nullptr);
  EXPECT_TRUE(ended.is(kCanceled));
}

TEST(StartAnswer, RefusalsKeepTheirStatusesAndSentences) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string detail;
    std::optional<Duration> retry;
  };
  const Case cases[] = {
      {"no database", Error(playstart::kNoDatabase), 503, "playback not available", std::nullopt},
      {"no such file", Error(playstart::kFileNotFound), 404, "file not found", std::nullopt},
      {"missing from disk", Error(playstart::kFileMissing), 409, "file is missing from disk",
       std::nullopt},
      {"outside its library", Error(playstart::kOutsideLibrary), 403, "file is outside its library",
       std::nullopt},
      {"never probed", Error(playstart::kNotProbed), 422, "file has not been probed yet",
       std::nullopt},
      {"a probe that failed",
       Error(playstart::kProbeFailed).with_message("file could not be read: moov atom not found"),
       422, "file could not be read: moov atom not found", std::nullopt},
      {"unreadable probe", Error(playstart::kProbeUnreadable), 422,
       "stored probe data is unreadable", std::nullopt},
      {"a playlist", Error(playstart::kPlaylistFile), 422, "file is a playlist, not a video",
       std::nullopt},
      {"a stale switch", Error(playstart::kStaleSwitch), 409,
       "quality switch generation is stale; keep the current stream", std::nullopt},
      {"the upload limit full", Error(playstart::kUploadFull), 429,
       "remote upload limit is full; stop another stream or choose a lower quality", std::nullopt},
      {"no transcoder", Error(playstart::kNoTranscoder), 503, "transcoder not available",
       std::nullopt},
      {"no accounting", Error(playstart::kNoAccounting), 503,
       "playback accounting is unavailable; try again", std::nullopt},
      {"a start past the end", Error(playstart::kStartPastEnd), 422,
       "the start is past the end of the file", std::nullopt},
      {"a session short of storage",
       playstart::session_not_started(Error(playback::kErrStorageUnavailable).wrap("admit")), 503,
       "could not start playback: temporary storage unavailable", 10s},
      {"a session that failed otherwise",
       playstart::session_not_started(Error(ErrorKind::Internal, "ffmpeg: boom")), 500,
       "could not start playback: ffmpeg: boom", std::nullopt},
  };
  static_assert(playstart::kRefusals.size() == 13, "a new refusal needs its row here");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = start_answer(c.err);
    const Problem* p = as_problem(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail, c.detail);
    EXPECT_EQ(e.retry_after(), c.retry);
  }
  // A limit that clears by itself is an expected refusal (a warning line),
  // and so is temporary space that ran short: the machine's state, which
  // the admin reads as a warning, not a fault of the server.
  const Error limit = start_answer(
      playstart::session_not_started(Error(playback::kErrTooManySessions).wrap("admit")));
  ASSERT_NE(as_problem(limit), nullptr);
  EXPECT_TRUE(as_problem(limit)->refusal);
  const Error storage = start_answer(
      playstart::session_not_started(Error(playback::kErrStorageUnavailable).wrap("admit")));
  ASSERT_NE(as_problem(storage), nullptr);
  EXPECT_TRUE(as_problem(storage)->refusal);
  // Errors of the services the start calls pass unchanged, the same words
  // without a refusal's identity too.
  const Error plain = start_answer(Error(ErrorKind::NotFound, "file not found"));
  EXPECT_EQ(as_problem(plain), nullptr);
  EXPECT_EQ(plain.kind(), ErrorKind::NotFound);
  EXPECT_EQ(plain.message(), "file not found");
}

// One small clip per run: H.264 and AAC in Matroska, two seconds.
const std::string& clip() {
  static const std::string path = [] {
    static vc::testing::TempDir dir;
    std::string p = dir.file("clip.mkv");
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i "
        "sine=frequency=440 -t 2 -c:v libx264 -preset ultrafast -g 24 -c:a aac '" +
        p + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return p;
  }();
  return path;
}

constexpr std::string_view kDirect =
    R"({"containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
constexpr std::string_view kHls =
    R"({"containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";

class PlaybackRoutes : public testing::ServerDb {
 protected:
  // The manager's storage limits; a case that watches the disk gives its own.
  virtual playback::ResourceLimits resources() { return {}; }
  // The manager's clock; the system's unless a case gives its own.
  virtual Clock* manager_clock() { return nullptr; }
  // Lists the video adapters for an encoder detection; none unless a case
  // gives its own.
  virtual hwdevice::Scanner adapter_scanner() { return {}; }
  // What the manager knows of FFmpeg's encoders: the software defaults, no
  // detection, unless a case gives its own.
  virtual hwdevice::Capabilities manager_caps() { return hwdevice::default_caps("ffmpeg"); }
  // Gives the set the services a case's routes need beyond the plays of
  // files (the recorder and its tuners); nothing more unless a case does.
  virtual void more_services(Deps&) {}
  // The whole set with this fixture's sign-in, clock and limits, whose
  // plays run without the play start's extras (keyframes unless the case
  // keeps the composition's index, sidecars, the
  // subtitle cache, online subtitles, seek thumbnails): each is the stand-in
  // of a set that has none.
  Deps signed_in_deps() {
    Deps d = server_set();
    if (!keyframe_index_) d.keyframes = keyframes_off();
    d.sidecars = no_sidecar_index();
    d.subtitle_cache = subtitle_cache_off();
    d.online_subtitles = online_subtitles_off();
    d.trickplay = thumbnails_off();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    return d;
  }
  void SetUp() override {
    ServerDb::SetUp();
    ASSERT_FALSE(clip().empty());
    auth_ = std::make_shared<auth::Service>(*q_, clock_,
                                            auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    watch_ = std::make_unique<watchstate::Service>(
        *q_, watchstate::ServiceOptions{.bus = &bus_, .clock = &clock_});
    limiter_ = upload::Limiter::New(0, false, clock_);
    tracker_ = std::make_unique<activity::Tracker>(activity::TrackerOptions{
        .queries = *q_, .clock = &clock_, .on_end = [l = limiter_](const std::string& id) {
          l->release(id);
        }});
    manager_ = std::make_unique<playback::Manager>(
        ffmpeg_, media_.file("transcode"), 5min, 4, manager_log_.first, manager_caps(),
        playback::ManagerOptions{.clock = manager_clock(),
                                 .resources = resources(),
                                 .adapter_scanner = adapter_scanner()});
    Deps d = signed_in_deps();
    d.bus = &bus_;
    d.watch = watch_.get();
    d.activity = tracker_.get();
    d.playback = manager_.get();
    d.prober = &prober_;
    d.upload = std::make_shared<LimiterPacing>(limiter_);
    d.plays = tracker_plays(*tracker_, *q_, log::Logger(nullptr));
    d.cast.enabled = true;
    d.adaptive_hls = adaptive_hls_;
    more_services(d);
    frame_ = New(std::move(d));
    ana_ = account("ana", true);
    bo_ = account("bo", false);
    kid_ = account("kid", false);
    root_ = media_.file("movies");
    std::filesystem::create_directories(root_);
    lib_ = library("movie", root_);
    access::Limits teens;
    teens.rating_band = "teens";
    ASSERT_TRUE(limits_->save(ctx_, kid_, ana_, teens, 0).has_value());
  }
  void TearDown() override { manager_->stop_all(); }

  // The routes served over loopback, as a player outside the process reads
  // them, and the query that gives ana's media token to every address.
  struct Loopback {
    std::unique_ptr<http::Server> server;
    std::string query;
    ~Loopback() {
      if (server) (void)server->shutdown(std::chrono::steady_clock::now() + 5s);
    }
  };
  void serve_on_loopback(Loopback& out) {
    auto server = http::Server::create({.host = "127.0.0.1"}, frame_.router->handler());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    out.server = std::move(*server);
    auto token = auth_->media_token_for(ctx_, tokens_[ana_]);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    out.query = "?access_token=" + token->token;
  }

  int64_t account(std::string_view name, bool admin) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value());
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         db::format_time(clock_.now()), crypto::sha256_hex(g->token))
                    .has_value());
    tokens_[u->id] = g->token;
    return u->id;
  }

  struct Title {
    int64_t movie = 0;
    int64_t file = 0;
  };
  // A movie whose file is a copy of the clip, its stored probe the clip's
  // own with the overall rate given (0 keeps the clip's).
  Title title(std::string_view rating = "PG", int64_t bit_rate = 0,
              const std::string& source = clip()) {
    const int64_t n = next_++;
    const std::string path =
        fmt::format("{}/{}{}", root_, n, std::filesystem::path(source).extension().string());
    std::filesystem::copy_file(source, path);
    const int64_t m = movie(lib_, n, fmt::format("Movie {}", n)).id;
    const int64_t f = file(lib_, path, "", 180).id;
    link_movie(f, m);
    probe::Prober prober;
    auto info = prober.probe(ctx_, path);
    if (!info) {
      ADD_FAILURE() << path << ": " << info.error().message();
      return {m, f};
    }
    if (bit_rate > 0) info->bit_rate = bit_rate;
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ?, duration_ms = ? WHERE id = ?; ",
                         *probe::encode(*info), info->duration_ms, f)
                    .has_value());
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE movies SET content_rating = ? WHERE id = ?", rating, m).has_value());
    EXPECT_TRUE(limits_->rebuild_all(ctx_).has_value());
    return {m, f};
  }

  TestRequest start_request(int64_t who, int64_t file, std::string body,
                            std::string remote = "127.0.0.1", std::string bearer = "") {
    TestRequest r{.method = "POST",
                  .target = fmt::format("/api/files/{}/playback", file),
                  .body = std::move(body),
                  .remote = std::move(remote)};
    if (bearer.empty() && who != 0) bearer = tokens_[who];
    if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("User-Agent", "Mozilla/5.0 (Macintosh) Firefox/120.0");
    return r;
  }
  Sent post(int64_t who, int64_t file, std::string body, std::string remote = "127.0.0.1",
            std::string bearer = "") {
    return run(frame_.router->handler(),
               start_request(who, file, std::move(body), std::move(remote), std::move(bearer)));
  }
  Sent play(int64_t who, int64_t file, std::string_view profile, std::string extra = "",
            std::string remote = "127.0.0.1") {
    return post(who, file, fmt::format(R"({{"profile":{}{}}})", profile, extra), std::move(remote));
  }
  Sent report(int64_t who, int64_t file, std::string body, std::string remote) {
    TestRequest r{.method = "PUT",
                  .target = fmt::format("/api/files/{}/progress", file),
                  .body = std::move(body),
                  .remote = std::move(remote)};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    r.headers.emplace_back("Content-Type", "application/json");
    return run(frame_.router->handler(), r);
  }
  // Asks, as who, for a file of the play whose playlist url is given, by
  // its name beside the playlist.
  auto play_files(int64_t who, const std::string& url) {
    return [this, who, base = url.substr(0, url.rfind('/') + 1)](const std::string& name) {
      TestRequest r{.target = base + name};
      r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
      return run(frame_.router->handler(), r);
    };
  }
  Sent stop(int64_t who, const std::string& session) {
    TestRequest r{.method = "DELETE", .target = "/api/playback/" + session};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    return run(frame_.router->handler(), r);
  }
  static std::string text(const Sent& s, std::string_view key) {
    const auto j = s.json();
    if (!j.is_object() || !j.as_object().contains(key) || !j.as_object().at(key).is_string())
      return "";
    return std::string(j.as_object().at(key).as_string());
  }
  static int64_t number(const Sent& s, std::string_view key) {
    const auto j = s.json();
    if (!j.is_object() || !j.as_object().contains(key)) return -1;
    return j.as_object().at(key).to_number<int64_t>();
  }

  vc::testing::FakeClock clock_;
  vc::testing::TempDir media_;
  std::string ffmpeg_ = "ffmpeg";
  bool adaptive_hls_ = false;    // transcode.adaptive_hls
  bool keyframe_index_ = false;  // the composition's keyframe index, not its Off form
  events::Bus bus_;
  std::shared_ptr<auth::Service> auth_;
  std::unique_ptr<access::Service> limits_;
  std::unique_ptr<watchstate::Service> watch_;
  std::shared_ptr<upload::Limiter> limiter_;
  std::unique_ptr<activity::Tracker> tracker_;
  // Outlives the manager, which a case may run on it.
  vc::testing::SteppingClock stepping_clock_{100ms};
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> manager_log_ =
      vc::testing::LogRecorder::make();
  std::unique_ptr<playback::Manager> manager_;
  // Finds the keyframes copied plays begin on, as the server's does.
  probe::Prober prober_;
  Frame frame_;
  std::map<int64_t, std::string> tokens_;
  std::string root_;
  int64_t ana_ = 0, bo_ = 0, kid_ = 0, lib_ = 0, next_ = 1;
};

TEST_F(PlaybackRoutes, DirectPlayAnswersTheStreamWithAMediaTokenForASessionOnly) {
  const Title t = title();
  const Sent s = play(ana_, t.file, kDirect);
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string play_id = text(s, "playId");
  EXPECT_EQ(play_id.size(), 16u);
  EXPECT_EQ(text(s, "protocol"), "file");
  EXPECT_EQ(text(s, "url"), fmt::format("/api/files/{}/stream?play={}", t.file, play_id));
  const auto j = s.json().as_object();
  ASSERT_TRUE(j.contains("segments"));
  EXPECT_TRUE(j.at("segments").is_array());
  ASSERT_TRUE(j.contains("mediaToken"));
  EXPECT_EQ(j.at("mediaToken").at("param").as_string(), "access_token");
  EXPECT_FALSE(j.at("mediaToken").at("token").as_string().empty());
  EXPECT_EQ(tracker_->playing(), 1);

  // Signed in by a cast token: the same answer, without a media token.
  auto cast = auth_->issue_cast_token(ctx_, tokens_[ana_]);
  ASSERT_TRUE(cast.has_value());
  const Sent by_cast =
      post(0, t.file, fmt::format(R"({{"profile":{}}})", kDirect), "127.0.0.1", cast->token);
  ASSERT_EQ(by_cast.status, 200) << by_cast.body;
  EXPECT_EQ(text(by_cast, "protocol"), "file");
  EXPECT_FALSE(by_cast.json().as_object().contains("mediaToken"));

  EXPECT_EQ(post(0, t.file, fmt::format(R"({{"profile":{}}})", kDirect)).status, 401);
  // Every start, failed ones too, joins the manager's recent starts.
  EXPECT_EQ(play(ana_, 9999, kDirect).status, 404);
  const auto starts = manager_->starts().records();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].mode, "direct");
  EXPECT_FALSE(starts[0].failed);
  EXPECT_TRUE(starts[2].failed);
  std::vector<std::string> steps;
  // "rest" may follow when the last step ended a millisecond or more early.
  for (const auto& st : starts[0].steps)
    if (st.name != "rest") steps.push_back(st.name);
  EXPECT_EQ(steps, (std::vector<std::string>{"file", "path", "sidecars", "encoders", "preferences",
                                             "decision", "upload", "watch", "extras", "activity"}));
}

// A client sends only what it knows of its profile; whether it sent
// hdrTypes at all, even an empty list, still decides how HDR plays.
TEST_F(PlaybackRoutes, AShortProfilePlaysAndAnEmptyHdrListIsNotAMissingOne) {
  const Title sdr = title();
  const Title hdr = title();
  probe::Prober prober;
  auto info = prober.probe(ctx_, clip());
  ASSERT_TRUE(info.has_value());
  ASSERT_FALSE(info->video.empty());
  info->video[0].hdr = "hdr10";
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", *probe::encode(*info),
                       hdr.file)
                  .has_value());
  const std::string lists = R"("containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"])";
  struct Case {
    const char* name;
    int64_t file;
    std::string profile;
    std::string protocol;
    bool tone_map;
  };
  const Case cases[] = {
      {"only the three lists", sdr.file, "{" + lists + "}", "file", false},
      {"an HDR screen without hdrTypes shows every kind", hdr.file, "{" + lists + R"(,"hdr":true})",
       "file", false},
      {"an empty hdrTypes shows none, whatever hdr says", hdr.file,
       "{" + lists + R"(,"hdr":true,"hdrTypes":[]})", "hls", true},
      {"a listed kind is shown without hdr", hdr.file, "{" + lists + R"(,"hdrTypes":["hdr10"]})",
       "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = play(ana_, c.file, c.profile);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(text(s, "protocol"), c.protocol);
    const auto j = s.json().as_object();
    ASSERT_TRUE(j.contains("video")) << s.body;
    EXPECT_EQ(j.at("video").at("toneMap").as_bool(), c.tone_map) << s.body;
  }
}

// The document says which profile members a client may leave out.
TEST_F(PlaybackRoutes, TheDocumentRequiresNoProfileMember) {
  const Sent doc = run(frame_.router->handler(), {.target = "/api/openapi.json"});
  ASSERT_EQ(doc.status, 200);
  const json::object* profile = nullptr;
  const json::value whole = doc.json();
  for (const auto& kv : whole.at("components").at("schemas").as_object()) {
    const json::value* props =
        kv.value().is_object() ? kv.value().as_object().if_contains("properties") : nullptr;
    if (props && props->is_object() && props->as_object().contains("hdrTypes") &&
        props->as_object().contains("subtitleFormats"))
      profile = &kv.value().as_object();
  }
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(profile->contains("required")) << json::serialize(json::value(*profile));
}

// FFmpeg's HLS muxer ends well on a full disk, having written nothing: the
// stand-in does the same, and the free-space reading falls below the
// reserve once it has run, when the case says the disk fills.
class PlaybackRoutesOnASmallDisk : public PlaybackRoutes {
 protected:
  void SetUp() override {
    ffmpeg_ = media_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(ffmpeg_, "#!/bin/sh\ntouch '" + ran_ + "'\nexit 0\n", 0755));
    PlaybackRoutes::SetUp();
  }
  playback::ResourceLimits resources() override {
    return {.min_free_bytes = int64_t{1} << 30,
            .free = [this](const std::string&) -> Result<uint64_t> {
              const bool full = fills_ && std::filesystem::exists(ran_);
              return full ? uint64_t{1} << 20 : uint64_t{1} << 40;
            }};
  }
  std::string ran_ = media_.file("ffmpeg-ran");
  std::atomic<bool> fills_ = false;
};

TEST_F(PlaybackRoutesOnASmallDisk, ARunThatFilledTheDiskIsTheStorageRefusalLoggedOnce) {
  struct Case {
    const char* name;
    bool fills;
    int status;
    std::string detail;
    std::string retry_after;
    std::string logged;  // the one request line at warning level or above
    log::Level level;
  };
  const Case cases[] = {
      {"the disk filled", true, 503, "could not start playback: temporary storage unavailable",
       "10", "request refused", log::Level::Warn},
      {"room to spare", false, 500, "could not start playback: ffmpeg produced no event segments",
       "", "request failed", log::Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ran_);
    fills_ = c.fills;
    const Title t = title();
    testing::LogCapture logs;
    const Sent s = play(ana_, t.file, kHls);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(text(s, "detail"), c.detail);
    EXPECT_EQ(s.headers.get("Retry-After"), c.retry_after);
    std::vector<std::string> said;
    for (const auto& line : logs.lines())
      if (line.level >= static_cast<int>(log::Level::Warn) && line.message.starts_with("request"))
        said.push_back(line.message);
    ASSERT_EQ(said, (std::vector<std::string>{c.logged}));
    const auto lines = logs.with_message(c.logged);
    EXPECT_EQ(lines[0].level, static_cast<int>(c.level));
    EXPECT_EQ(lines[0].attr("err"), c.detail);
  }
}

// An FFmpeg that writes nothing and runs until it is killed: a start waits
// for its first segment until something ends it.
class PlaybackRoutesOnAStuckFfmpeg : public PlaybackRoutes {
 protected:
  void SetUp() override {
    ffmpeg_ = media_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(ffmpeg_, "#!/bin/sh\nexec sleep 600\n", 0755));
    PlaybackRoutes::SetUp();
  }
  // An HLS start of the file on a request of the context, which `end`
  // ends once the start's session exists.
  Sent start_ended_by(const Context& ctx, int64_t file, const std::function<void()>& end) {
    auto answer = std::async(std::launch::async, [&] {
      http::Request req = testing::make_request(
          start_request(ana_, file, fmt::format(R"({{"profile":{}}})", kHls)));
      req.set_context(ctx);
      http::ResponseRecorder rec;
      frame_.router->handler()(req, rec);
      return Sent{.status = rec.status(), .headers = rec.headers(), .body = rec.body()};
    });
    EXPECT_TRUE(vc::testing::eventually([&] { return !manager_->sessions().empty(); }));
    end();
    return answer.get();
  }
};

// A start the server's stop cuts short, or one made while it stops, is
// refused for now (503 with Retry-After), as every request a stop ends
// is, never answered as a failed start or as a newer request's.
TEST_F(PlaybackRoutesOnAStuckFfmpeg, StartsTheServersStopEndsAreRefusedForNow) {
  const Title t = title();
  auto expect_refused = [&](const Sent& s, std::string_view detail) {
    EXPECT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(text(s, "detail"), detail) << s.body;
    EXPECT_FALSE(s.headers.get("Retry-After").empty());
  };
  {
    SCOPED_TRACE("the stop ends the request");
    CancelSource request(Context{});
    expect_refused(start_ended_by(request.context(), t.file, [&] { request.cancel(); }),
                   "the request ended before it was answered");
    EXPECT_TRUE(manager_->sessions().empty());
  }
  CancelSource server(Context{});
  std::thread runner([&] { manager_->run(server.context()); });
  {
    SCOPED_TRACE("the stop ends the playback manager");
    expect_refused(start_ended_by(Context{}, t.file, [&] { server.cancel(); }),
                   "could not start playback: the server is stopping");
  }
  runner.join();
  {
    SCOPED_TRACE("a start once the manager has stopped");
    expect_refused(play(ana_, t.file, kHls), "could not start playback: the server is stopping");
  }
}

// An encoder detection that lasts until the case lets it end, as the
// encoder trials of a fresh start can on a busy machine.
class PlaybackRoutesWhileDetecting : public PlaybackRoutes {
 protected:
  hwdevice::Scanner adapter_scanner() override {
    return [this](const Context& ctx) {
      while (!released_.load() && !ctx.wait_for(5ms)) {
      }
      return hwdevice::Inventory{.supported = true};
    };
  }
  void SetUp() override {
    PlaybackRoutes::SetUp();
    manager_->set_hardware_preference_in_background("software", std::nullopt);
  }
  void TearDown() override {
    released_ = true;
    PlaybackRoutes::TearDown();
  }
  std::atomic<bool> released_{false};
};

// A play that copies every stream needs nothing the detection finds, so it
// starts at once; a converted one waits for the detection's answer.
TEST_F(PlaybackRoutesWhileDetecting, CopiedPlaysStartWithoutWaitingForTheEncoderDetection) {
  const Title t = title();
  ASSERT_FALSE(manager_->answered_caps());
  constexpr std::string_view kConverted =
      R"({"containers":["mp4"],"videoCodecs":["hevc"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  auto converted = std::async(std::launch::async, [&] { return play(bo_, t.file, kConverted); });
  struct Case {
    const char* name;
    std::string_view profile, extra, protocol, mode;
  };
  const Case cases[] = {
      {"direct play", kDirect, "", "file", "direct"},
      {"an event remux", kHls, "", "hls", "remux"},
      {"a VOD remux", kHls, R"(,"playlist":"vod")", "hls", "remux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = play(ana_, t.file, c.profile, std::string(c.extra));
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(text(s, "protocol"), c.protocol);
    EXPECT_EQ(text(s, "mode"), c.mode);
    if (const std::string id = text(s, "sessionId"); !id.empty()) stop(ana_, id);
  }
  EXPECT_EQ(converted.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(manager_->answered_caps());
  released_ = true;
  const Sent s = converted.get();
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(text(s, "mode"), "transcode");
  EXPECT_TRUE(manager_->answered_caps());
  EXPECT_EQ(manager_log_.second->count(
                "encoder detection is taking long; using software defaults meanwhile"),
            0);
}

TEST_F(PlaybackRoutes, AHiddenFileIsAnsweredAsAMissingOne) {
  const Title adult = title("R");
  const Title shown = title("PG");
  for (int64_t id : {adult.file, int64_t{9999}}) {
    SCOPED_TRACE(id);
    const Sent s = play(kid_, id, kDirect);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(text(s, "detail"), "file not found");
  }
  EXPECT_EQ(play(kid_, shown.file, kDirect).status, 200);
}

TEST_F(PlaybackRoutes, PlayIdsContinueAreRenewedOrRefused) {
  const Title t = title();
  const std::string first = text(play(ana_, t.file, kDirect), "playId");
  ASSERT_EQ(first.size(), 16u);

  const Sent again = play(ana_, t.file, kDirect, fmt::format(R"(,"playId":"{}")", first));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(again, "playId"), first);

  const Sent unknown = play(ana_, t.file, kDirect, R"(,"playId":"00000000000000aa")");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_NE(text(unknown, "playId"), "00000000000000aa");
  EXPECT_EQ(text(unknown, "playId").size(), 16u);

  // Another person's play is no play of theirs either.
  EXPECT_NE(text(play(bo_, t.file, kDirect, fmt::format(R"(,"playId":"{}")", first)), "playId"),
            first);

  ASSERT_TRUE(tracker_->terminate(ctx_, first, "Bedtime.").has_value());
  const Sent stopped = play(ana_, t.file, kDirect, fmt::format(R"(,"playId":"{}")", first));
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(text(stopped, "detail"), "this play was stopped by the server's admin: Bedtime.");

  const Sent bad = play(ana_, t.file, kDirect, R"(,"playId":"ABC")");
  EXPECT_EQ(bad.status, 422);
}

// A server that tracks no plays: a start only makes its play's id (one the
// player gives is kept, never checked), the stream's address names no play
// to count, and no quality switch is accepted.
TEST_F(PlaybackRoutes, WithoutTheTrackerAPlayIsNotTracked) {
  const Title t = title();
  Deps d = signed_in_deps();
  d.bus = &bus_;
  d.watch = watch_.get();
  d.playback = manager_.get();
  d.prober = &prober_;
  d.activity = activity_off();
  frame_ = New(std::move(d));
  const Sent made = play(ana_, t.file, kDirect);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(text(made, "playId").size(), 16u);
  EXPECT_EQ(text(made, "url"), fmt::format("/api/files/{}/stream", t.file));
  const Sent given = play(ana_, t.file, kDirect, R"(,"playId":"00000000000000aa")");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(text(given, "playId"), "00000000000000aa");
  const Sent switched =
      play(ana_, t.file, kDirect, R"(,"quality":"auto","autoRecovery":true,"switchGeneration":3)");
  EXPECT_EQ(switched.status, 409);
  EXPECT_EQ(tracker_->playing(), 0);
}

TEST_F(PlaybackRoutes, ASwitchGenerationIsRefusedBeforeAnythingElse) {
  const Title t = title();
  const char* bodies[] = {
      R"(,"quality":"auto","autoRecovery":true,"switchGeneration":3)",  // no proposal
      R"(,"quality":"1080","autoRecovery":true,"switchGeneration":3)",
      R"(,"quality":"auto","switchGeneration":3)",
  };
  for (const char* extra : bodies) {
    SCOPED_TRACE(extra);
    const Sent s = play(ana_, t.file, kDirect, extra);
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(text(s, "detail"), "quality switch generation is stale; keep the current stream");
  }
  EXPECT_EQ(tracker_->playing(), 0);
  // The file check still comes first.
  EXPECT_EQ(play(ana_, 9999, kDirect, bodies[0]).status, 404);
}

TEST_F(PlaybackRoutes, ResumeFromTheSavedPosition) {
  struct Case {
    const char* name;
    int64_t saved;
    bool completed;
    int64_t resume;
  };
  const Case cases[] = {
      {"9 s saved", 9000, false, 4000},
      {"never below 0", 3000, false, 0},
      {"a minute in", 60'000, false, 55'000},
      {"completed", 60'000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Title t = title();
    watch(ana_, "movie", t.movie, c.completed, c.saved);
    const Sent s = play(ana_, t.file, kDirect);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(number(s, "resumeMs"), c.resume);
    EXPECT_EQ(number(s, "startMs"), 0);
  }
}

TEST_F(PlaybackRoutes, AnHlsPlayStartsAtZeroWhenTheResumePointIsNear) {
  const Title t = title();
  watch(ana_, "movie", t.movie, false, 9000);
  const Sent s = play(ana_, t.file, kHls);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(text(s, "protocol"), "hls");
  EXPECT_EQ(text(s, "playlist"), "event");
  EXPECT_EQ(text(s, "mimeType"), "application/vnd.apple.mpegurl");
  const std::string session = text(s, "sessionId");
  ASSERT_EQ(session.size(), 16u);
  EXPECT_EQ(text(s, "url"), fmt::format("/api/playback/{}/index.m3u8", session));
  EXPECT_EQ(number(s, "startMs"), 0);
  EXPECT_EQ(number(s, "resumeMs"), 4000);
  auto running = manager_->get(session);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ((*running)->start_ms, 0);

  // Moving the play to direct play ends its sessions.
  const Sent direct =
      play(ana_, t.file, kDirect, fmt::format(R"(,"playId":"{}")", text(s, "playId")));
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_FALSE(manager_->get(session).has_value());
}

TEST_F(PlaybackRoutes, SubtitleUrlsAndTheirShiftOnLaterEventStarts) {
  const Title t = title();
  std::ofstream(fmt::format("{}/{}.en.srt", root_, next_ - 1))
      << "1\n00:00:00,500 --> 00:00:01,500\nHello\n";
  const std::string track = fmt::format("/api/files/{}/subtitles/x0.vtt", t.file);
  auto url_of = [](const Sent& s) {
    const json::value body = s.json();
    for (const auto& sub : body.at("subtitles").as_array())
      if (sub.at("id").as_string() == "x0") return std::string(sub.at("url").as_string());
    return std::string("none");
  };
  const Sent direct = play(ana_, t.file, kDirect);
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(url_of(direct), track);

  const Sent later = play(ana_, t.file, kHls, R"(,"startMs":1000)");
  ASSERT_EQ(later.status, 200) << later.body;
  const int64_t start = number(later, "startMs");
  ASSERT_GT(start, 0);
  EXPECT_EQ(url_of(later), fmt::format("{}?shift={}", track, start));
}

TEST_F(PlaybackRoutes, OnlyTheStarterStopsASession) {
  const Title t = title();
  const Sent s = play(ana_, t.file, kHls);
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string session = text(s, "sessionId");
  const Sent other = stop(bo_, session);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(text(other, "detail"), "this playback session belongs to someone else");
  EXPECT_TRUE(manager_->get(session).has_value());
  EXPECT_EQ(stop(ana_, session).status, 204);
  EXPECT_FALSE(manager_->get(session).has_value());
  EXPECT_EQ(stop(ana_, "0000000000000000").status, 204);
}

TEST_F(PlaybackRoutes, CapabilitiesComeFromTheTranscoderAndWithoutOneAre503) {
  const auto capabilities = [&](const Frame& f) {
    TestRequest r{.target = "/api/playback/capabilities"};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
    return run(f.router->handler(), r);
  };
  const Sent with = capabilities(frame_);
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_FALSE(with.json().as_object().empty()) << with.body;

  Deps no_transcoder = signed_in_deps();
  no_transcoder.playback = transcoder_off();
  const Frame without = New(std::move(no_transcoder));
  const Sent off = capabilities(without);
  EXPECT_EQ(off.status, 503) << off.body;
  EXPECT_EQ(text(off, "detail"), "transcoder not available");
}

// A server without a transcoder (transcoder_off) still plays a file
// directly; it refuses every HLS play before anything else is checked, a
// start past the end too, and a stop finds nothing to stop.
TEST_F(PlaybackRoutes, WithoutATranscoderOnlyDirectPlaysStart) {
  const Title t = title();
  Deps d = signed_in_deps();
  d.watch = watch_.get();
  d.playback = transcoder_off();
  const Frame without = New(std::move(d));
  const auto start = [&](std::string_view profile, std::string_view extra) {
    return run(without.router->handler(),
               start_request(ana_, t.file, fmt::format(R"({{"profile":{}{}}})", profile, extra)));
  };
  const Sent direct = start(kDirect, "");
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(text(direct, "protocol"), "file");
  for (const std::string_view extra : {"", R"(,"playlist":"vod")", R"(,"startMs":90021)"}) {
    SCOPED_TRACE(extra);
    const Sent s = start(kHls, extra);
    EXPECT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(text(s, "detail"), "transcoder not available");
  }
  TestRequest stop{.method = "DELETE", .target = "/api/playback/0000000000000000"};
  stop.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
  EXPECT_EQ(run(without.router->handler(), stop).status, 204);
  EXPECT_TRUE(manager_->sessions().empty());
}

TEST_F(PlaybackRoutes, TheRemoteUploadLimitStepsDownOrRefuses) {
  // 8 Mbit/s copied needs 11.2 Mbit/s; the limit carries 9.
  limiter_->update(9'000'000, true);
  const Title t = title("PG", 8'000'000);
  constexpr std::string_view kRemote = "203.0.113.7";

  const Sent refused = play(ana_, t.file, kDirect, "", std::string(kRemote));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(text(refused, "detail"),
            "remote upload limit is full; stop another stream or choose a lower quality");
  EXPECT_EQ(limiter_->snapshot().reserved_bps, 0);

  // Automatic quality steps down until a rendition fits.
  const Sent lower = play(ana_, t.file, kDirect, R"(,"quality":"auto")", std::string(kRemote));
  ASSERT_EQ(lower.status, 200) << lower.body;
  const auto choice = lower.json().as_object().at("auto").as_object();
  EXPECT_EQ(choice.at("reason").as_string(), "remote upload capacity");
  EXPECT_NE(choice.at("step").as_string(), "original");
  EXPECT_EQ(text(lower, "protocol"), "hls");
  const int64_t booked = limiter_->snapshot().reserved_bps;
  EXPECT_GT(booked, 0);
  EXPECT_LE(booked, 9'000'000);

  // Locally nothing is booked at all.
  EXPECT_EQ(play(bo_, t.file, kDirect).status, 200);
  EXPECT_EQ(limiter_->snapshot().reserved_bps, booked);
}

TEST_F(PlaybackRoutes, AFailedStartReleasesItsBooking) {
  limiter_->update(20'000'000, true);
  const Title t = title("PG", 8'000'000);
  // FFmpeg cannot read what the stored probe promised.
  std::ofstream(fmt::format("{}/{}.mkv", root_, next_ - 1), std::ios::trunc) << "not a video";
  const Sent failed = play(ana_, t.file, kHls, "", "203.0.113.7");
  EXPECT_EQ(failed.status, 422) << failed.body;
  EXPECT_EQ(text(failed, "detail"), "this file can't be played: its video could not be read");
  EXPECT_EQ(limiter_->snapshot().reserved_bps, 0);
}

// A client that takes no MP4 file whole: an MP4's plays copy into HLS.
constexpr std::string_view kMatroskaOnly =
    R"({"containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
// A clip whose picture a client of 90 lines cannot show: its plays convert.
constexpr std::string_view kSmallHls =
    R"({"containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[],"maxHeight":90})";

// A four-second H.264 and AAC MP4, sound and picture, made in dir.
std::string four_second_mp4(const std::string& dir) {
  const std::string p = dir + "/four.mp4";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i "
      "sine=frequency=440 -t 4 -c:v libx264 -preset ultrafast -g 48 -c:a aac '" +
      p + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  return p;
}

// Overwrites the sample count of an MP4's first sample size table with
// 0xFFFFFFFF: FFmpeg refuses the file's header.
void damage_sample_count(const std::string& path) {
  auto bytes = io::read_file(path);
  ASSERT_TRUE(bytes.has_value());
  const size_t at = bytes->find("stsz");
  ASSERT_NE(at, std::string::npos);
  // After the type: version and flags, the common size, then the count.
  bytes->replace(at + 12, 4, "\xff\xff\xff\xff");
  ASSERT_TRUE(io::write_file_atomic(path, *bytes));
}

// A file FFmpeg cannot read is the file's fault, whichever playlist was
// asked and whether the play copies or converts; FFmpeg's own words
// (process addresses and all) stay in the log. The files changed after
// their probes were stored.
TEST_F(PlaybackRoutes, AnUnreadableFileIsRefusedAsTheFilesFault) {
  vc::testing::TempDir made;
  const std::string mp4 = four_second_mp4(made.path());
  struct Case {
    const char* name;
    bool matroska;  // else the damaged MP4
    std::string_view profile;
    std::string extra;
  };
  const Case cases[] = {
      {"junk after a Matroska head, event", true, kHls, R"(,"playlist":"event")"},
      {"junk after a Matroska head, VOD", true, kHls, R"(,"playlist":"vod")"},
      {"a damaged MP4 copied, event", false, kMatroskaOnly, R"(,"playlist":"event")"},
      {"a damaged MP4 copied, VOD", false, kMatroskaOnly, R"(,"playlist":"vod")"},
      {"a damaged MP4 converted, event", false, kSmallHls, R"(,"playlist":"event")"},
      {"a damaged MP4 converted, VOD", false, kSmallHls, R"(,"playlist":"vod")"},
      {"a damaged MP4 converted from a start", false, kSmallHls, R"(,"startMs":2000)"},
  };
  int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Title t = c.matroska ? title() : title("PG", 0, mp4);
    const std::string path = fmt::format("{}/{}{}", root_, next_ - 1, c.matroska ? ".mkv" : ".mp4");
    if (c.matroska) {
      std::ofstream(path, std::ios::trunc) << "\x1a\x45\xdf\xa3 not a video after all";
    } else {
      damage_sample_count(path);
    }
    const Sent s = play(ana_, t.file, c.profile, c.extra);
    EXPECT_EQ(s.status, 422) << s.body;
    EXPECT_EQ(text(s, "detail"), "this file can't be played: its video could not be read");
    EXPECT_EQ(s.body.find("ffmpeg"), std::string::npos) << s.body;
    EXPECT_EQ(s.body.find("0x"), std::string::npos) << s.body;
    EXPECT_TRUE(manager_->sessions().empty());
    ++refused;
    EXPECT_EQ(
        manager_log_.second->count("playback could not start: ffmpeg cannot read the file's video"),
        refused);
  }
}

// A start at or past the end is refused before any session is made: never
// a play that answers and then fails on its playlist. One inside the file
// still plays, a converted one too from within or after the last picture
// (the clip's sound lasts a little longer): it begins, as a copied one
// does, on the keyframe at or before its start.
TEST_F(PlaybackRoutes, AStartPastTheEndIsRefused) {
  const Title t = title();  // 2,023 ms; the last picture shows from 1,981 ms
  struct Case {
    const char* name;
    std::string_view profile;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"an event play just past it", kHls, R"(,"startMs":2500)", 422},
      {"an event play past it", kHls, R"(,"startMs":90021)", 422},
      {"a VOD play past it", kHls, R"(,"startMs":5000,"playlist":"vod")", 422},
      {"a converted play at the end", kSmallHls, R"(,"startMs":2023)", 422},
      {"a converted play after the last picture", kSmallHls, R"(,"startMs":2022)", 200},
      {"a converted play within the last picture", kSmallHls, R"(,"startMs":2000)", 200},
      {"an event play inside", kHls, R"(,"startMs":1000)", 200},
      {"a copied play within the last picture", kHls, R"(,"startMs":2022)", 200},
      {"a converted play inside", kSmallHls, R"(,"startMs":1000)", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = play(ana_, t.file, c.profile, c.extra);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status == 422) {
      EXPECT_EQ(text(s, "detail"), "the start is past the end of the file");
      EXPECT_TRUE(manager_->sessions().empty());
      continue;
    }
    // What started answers its playlist, with segments of some length.
    TestRequest r{.target = text(s, "url")};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
    const Sent playlist = run(frame_.router->handler(), r);
    EXPECT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_NE(playlist.body.find("#EXTINF:"), std::string::npos) << playlist.body;
    EXPECT_EQ(playlist.body.find("#EXTINF:0.000000,"), std::string::npos) << playlist.body;
    manager_->stop_all();
  }
}

// A 30 s B-frame H.264 and AAC Matroska film with a keyframe every gop
// seconds (24 pictures a second), made from an MP4 as a stream copy so that
// its picture starts a little after its sound.
std::string gop_film(const std::string& dir, int gop) {
  const std::string mp4 = fmt::format("{}/gop{}.mp4", dir, gop);
  const std::string mkv = fmt::format("{}/gop{}.mkv", dir, gop);
  const std::string make = fmt::format(
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=24 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 30 -c:v libx264 -preset veryfast -bf 3 -g {0} "
      "-keyint_min {0} -sc_threshold 0 -pix_fmt yuv420p -c:a aac '{1}' && ffmpeg -loglevel error "
      "-y -i '{1}' -c copy '{2}'",
      gop * 24, mp4, mkv);
  EXPECT_EQ(std::system(make.c_str()), 0);
  return mkv;
}

// What FFmpeg writes to its standard output for args.
std::string ffmpeg_out(std::string_view program, const std::vector<std::string>& args) {
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, std::string(program), args);
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return out.str();
}

// A copied play's start is the stream's own: the decision's startMs is the
// source's presentation time of the first picture its first segment holds
// (the keyframe at or before the time asked), and the playlist's start line
// adds up to the time asked, on short and long GOPs alike, and on a GOP
// longer than the keyframe look-up reaches back.
TEST_F(PlaybackRoutes, ACopiedStartIsThePresentationTimeOfItsFirstPicture) {
  vc::testing::TempDir made;
  struct Case {
    int gop;  // seconds
    int64_t want_ms;
  };
  const Case cases[] = {{2, 7'000}, {2, 14'010}, {10, 15'000}, {10, 25'500}, {20, 15'000}};
  std::map<int, std::string> films;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} s GOP, {} ms asked", c.gop, c.want_ms));
    if (!films.contains(c.gop)) films[c.gop] = gop_film(made.path(), c.gop);
    const std::string& film = films[c.gop];
    const Title t = title("PG", 0, film);
    const Sent s = play(ana_, t.file, kHls, fmt::format(R"(,"startMs":{})", c.want_ms));
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(text(s, "mode"), "remux") << s.body;
    ASSERT_EQ(text(s, "playlist"), "event") << s.body;
    const int64_t start = number(s, "startMs");
    EXPECT_LE(start, c.want_ms);
    EXPECT_GT(start, c.want_ms - c.gop * 1000 - 100);

    auto get = play_files(ana_, text(s, "url"));
    const Sent playlist = get("index.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_NE(playlist.body.find(fmt::format("#EXT-X-START:TIME-OFFSET={:.3f},PRECISE=YES\n",
                                             static_cast<double>(c.want_ms - start) / 1000)),
              std::string::npos)
        << playlist.body;
    const Sent init = get("init.mp4");
    const Sent first = get("seg00000.m4s");
    ASSERT_EQ(init.status, 200);
    ASSERT_EQ(first.status, 200);
    const std::string piece = made.file(fmt::format("first-{}-{}.mp4", c.gop, c.want_ms));
    ASSERT_TRUE(io::write_file_atomic(piece, init.body + first.body));

    // The served picture, found among the source's own by its bytes.
    const auto served = playback::picture_md5s(piece, false);
    ASSERT_FALSE(served.empty());
    const auto source = playback::picture_md5s(film, false);
    auto it = std::find_if(source.begin(), source.end(),
                           [&](const auto& p) { return p.first == served.front().first; });
    ASSERT_NE(it, source.end()) << "the first picture served is none of the source's";
    EXPECT_NEAR(static_cast<double>(start), it->second * 1000, 1.0);
    manager_->stop_all();
  }
}

// Where the decoded sound of a file or playlist ends, and how many pictures
// it shows, as FFmpeg decodes it. Decoded frames, not packets: packets read
// through a playlist carry no durations.
struct Decoded {
  double sound_end = 0;  // s
  size_t pictures = 0;
};
Decoded decoded(const std::string& file) {
  Decoded out;
  for (const auto& line : split(
           ffmpeg_out("ffprobe", {"-v", "error", "-show_entries",
                                  "frame=media_type,pts_time,nb_samples", "-of", "csv=p=0", file}),
           '\n')) {
    const auto f = split(line, ',');
    if (f.size() >= 2 && f[0] == "video") ++out.pictures;
    if (f.size() >= 3 && f[0] == "audio")
      out.sound_end =
          std::max(out.sound_end, std::atof(f[1].c_str()) + std::atof(f[2].c_str()) / 48000);
  }
  return out;
}

// A HEVC film converted to H.264 as a VOD play, from its start: the sound
// served, read whole through the playlist as a player does, lasts as long
// as the file's own, in Matroska and MP4 alike (the served times sit on a
// 10 s lead).
TEST_F(PlaybackRoutes, AConvertedVodPlaysSoundLastsAsTheFilesOwn) {
  vc::testing::TempDir made;
  const double aframe = 1024.0 / 48000;
  struct Case {
    const char* ext;
    const char* picture;  // seconds
    const char* sound;
  };
  const Case cases[] = {
      {"mkv", "6", "6"}, {"mp4", "6", "6"}, {"mkv", "14", "14.4"}, {"mp4", "14", "14.4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {} s of picture, {} s of sound", c.ext, c.picture, c.sound));
    const std::string film = made.file(fmt::format("hevc-{}-{}.{}", c.picture, c.sound, c.ext));
    const std::string make = fmt::format(
        "ffmpeg -loglevel error -y -f lavfi -t {} -i testsrc2=size=160x90:rate=24 -f lavfi -t {} "
        "-i sine=frequency=440:sample_rate=48000 -c:v libx265 -preset ultrafast -x265-params "
        "log-level=none -g 48 -c:a aac '{}'",
        c.picture, c.sound, film);
    ASSERT_EQ(std::system(make.c_str()), 0);
    const Title t = title("PG", 0, film);
    const Sent s = play(ana_, t.file, kSmallHls, R"(,"playlist":"vod")");
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(text(s, "playlist"), "vod") << s.body;
    ASSERT_NE(text(s, "mode"), "remux") << s.body;

    // Every file the playlists name, saved beside them under its own name.
    const std::string url = text(s, "url");
    const std::string base = url.substr(0, url.rfind('/') + 1);
    const std::string served = film + ".served";
    std::filesystem::create_directory(served);
    std::vector<std::string> names{url.substr(base.size())};
    std::set<std::string> saved;
    while (!names.empty()) {
      const std::string name = names.back();
      names.pop_back();
      if (!saved.insert(name).second) continue;
      TestRequest r{.target = base + name};
      r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
      const Sent got = run(frame_.router->handler(), r);
      ASSERT_EQ(got.status, 200) << name << ": " << got.body;
      ASSERT_TRUE(io::write_file_atomic(served + "/" + name, got.body));
      if (!name.ends_with(".m3u8")) continue;
      for (const auto& line : split(got.body, '\n')) {
        if (line.empty()) continue;
        if (line[0] != '#') {
          names.emplace_back(line);
          continue;
        }
        const size_t at = line.find("URI=\"");
        if (at == std::string::npos) continue;
        const size_t from = at + 5;
        names.emplace_back(line.substr(from, line.find('"', from) - from));
      }
    }
    const std::string top = served + "/" + url.substr(base.size());
    const Decoded source = decoded(film), got = decoded(top);
    EXPECT_NEAR(got.sound_end - 10.0, source.sound_end, aframe)
        << "the file's sound ends at " << source.sound_end;
    // Every picture once: none made up before the first or after the last.
    EXPECT_EQ(got.pictures, source.pictures);
    manager_->stop_all();
  }
}

TEST_F(PlaybackRoutes, APlaysUploadBookingGoesBackWhenThePlayEnds) {
  limiter_->update(50'000'000, true);
  const Title t = title("PG", 8'000'000);
  constexpr std::string_view kRemote = "203.0.113.7";
  const int64_t per_play = 8'000'000 + 8'000'000 * 2 / 5;

  const Sent first = play(ana_, t.file, kDirect, "", std::string(kRemote));
  ASSERT_EQ(first.status, 200) << first.body;
  const Sent second = play(bo_, t.file, kDirect, "", std::string(kRemote));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(limiter_->snapshot().reserved_bps, 2 * per_play);

  // The player's stop report ends the play and its booking with it.
  const Sent stopped = report(
      ana_, t.file,
      fmt::format(R"({{"positionMs":1000,"durationMs":2000,"playId":"{}","state":"stopped"}})",
                  text(first, "playId")),
      std::string(kRemote));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(tracker_->playing(), 1);
  EXPECT_EQ(limiter_->snapshot().reserved_bps, per_play);

  // A player that goes silent: the reaper's end gives its share back too.
  clock_.advance(121s);
  tracker_->reap_once();
  EXPECT_EQ(tracker_->playing(), 0);
  EXPECT_EQ(limiter_->snapshot().reserved_bps, 0);
}

TEST_F(PlaybackRoutes, ThePlaysWatchedPointIsTheStoredCreditsElse92Percent) {
  const Title plain = title();
  const Title credited = title();
  // The clip is 2 s long: 92 % is 1,840 ms; the admin's credits start at 1.5 s.
  ASSERT_TRUE(
      q_->insert_segment(ctx_, credited.file, "credits", 1500, std::nullopt, 1, "manual", 1.0)
          .has_value());
  struct Case {
    const char* name;
    int64_t file;
    int64_t want;
  };
  const Case cases[] = {{"no segments", plain.file, 0}, {"stored credits", credited.file, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = play(ana_, c.file, kDirect);
    ASSERT_EQ(s.status, 200) << s.body;
    auto point = tracker_->watched_at(text(s, "playId"), ana_, c.file);
    ASSERT_TRUE(point.has_value());
    ASSERT_GT(point->duration_ms, 0);
    const int64_t want = c.want > 0 ? c.want : point->duration_ms * 92 / 100;
    EXPECT_EQ(point->watched_at_ms, want);
  }
}

// A 320×180 film of 12 s with a keyframe every 2 s: two rungs (320×180 and
// 160×90) that a loaded machine still proves it makes in time.
const std::string& ladder_clip() {
  static const std::string path = [] {
    static vc::testing::TempDir dir;
    std::string p = dir.file("ladder.mkv");
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 -preset ultrafast -g 48 "
        "-pix_fmt yuv420p -c:a aac '" +
        p + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return p;
  }();
  return path;
}

class AdaptivePlaybackRoutes : public PlaybackRoutes {
 protected:
  // Why the manager refused a ladder, for a failure's message.
  std::string refusals() const {
    std::string out;
    for (const auto& r : manager_log_.second->records()) {
      if (r.message != "VOD ladder refused") continue;
      for (const auto& a : r.attrs)
        if (a.key == "err")
          if (const auto* text = std::get_if<std::string>(&a.value)) out += *text + "\n";
    }
    return out;
  }
  void SetUp() override {
    adaptive_hls_ = true;
    PlaybackRoutes::SetUp();
    // Two conversions, as a small server has: each rung must then be made
    // at least 2.5 times faster than it plays.
    manager_->set_limit(2);
  }
  // A start-up production reads as a few 100 ms steps, however loaded the
  // machine is: fast enough for two slots.
  Clock* manager_clock() override { return &stepping_clock_; }
};

TEST_F(AdaptivePlaybackRoutes, AnAutoQualityVodPlayAnswersTwoRenditionsUnderOneMaster) {
  const Title t = title("PG", 8'000'000, ladder_clip());
  constexpr std::string_view kCapped =
      R"({"containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[],"maxBitrate":3000000})";
  const Sent s = play(ana_, t.file, kCapped, R"(,"adaptive":true,"quality":"auto")");
  ASSERT_EQ(s.status, 200) << s.body;
  // Naming no playlist, an adaptive play on a server with ladders is VOD.
  EXPECT_EQ(text(s, "playlist"), "vod");
  const json::value body = s.json();
  ASSERT_TRUE(body.as_object().contains("adaptive")) << s.body << "\n" << refusals();
  const auto& renditions = body.at("adaptive").at("renditions").as_array();
  ASSERT_EQ(renditions.size(), 2u);
  EXPECT_EQ(renditions[0].at("height").to_number<int64_t>(), 90);
  EXPECT_EQ(renditions[1].at("height").to_number<int64_t>(), 180);
  const std::string first = text(s, "sessionId");
  EXPECT_EQ(renditions[0].at("sessionId").as_string(), first);
  EXPECT_EQ(text(s, "url"), fmt::format("/api/playback/{}/master.m3u8", first));
  auto session = manager_->get(first);
  ASSERT_TRUE(session);
  auto master = (*session)->vod_file(ctx_, "master.m3u8");
  ASSERT_TRUE(master) << master.error().message();
  size_t streams = 0;
  for (size_t at = master->first.find("#EXT-X-STREAM-INF"); at != std::string::npos;
       at = master->first.find("#EXT-X-STREAM-INF", at + 1))
    ++streams;
  EXPECT_EQ(streams, 2u) << master->first;
  const auto video = body.at("video");
  EXPECT_EQ(video.at("height").to_number<int64_t>(), 180);
  EXPECT_EQ(video.at("codec").as_string(), "h264");

  // Without the request's wish the play goes on as a single session, which
  // replaces both rungs.
  const Sent single = play(ana_, t.file, kCapped,
                           fmt::format(R"(,"playlist":"vod","playId":"{}")", text(s, "playId")));
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_FALSE(single.json().as_object().contains("adaptive")) << single.body;
  EXPECT_FALSE(manager_->get(first));
  EXPECT_FALSE(manager_->get(std::string(renditions[1].at("sessionId").as_string())));
}

// ---- event plays across their joins ----

// Runs of 4 s: a source of 10 s plays in three runs joined twice.
class EventJoinRoutes : public PlaybackRoutes {
 protected:
  playback::ResourceLimits resources() override {
    return {.event_ahead = 4s, .event_keep_behind = 0s};
  }
};

// The join matrix's sources split in this many parts, each a ctest test of
// its own run side by side: part p plays the sources p, p + kJoinParts, ...
// Serially they were the longest test of the suite by far.
constexpr size_t kJoinParts = 5;
class EventJoinMatrix : public EventJoinRoutes, public ::testing::WithParamInterface<size_t> {};

// One kind of source, made with lavfi: testsrc2 and a sine. A transport
// stream's keyframe look-ups land a GOP late now and then (its seek is
// no index): it lasts longer, for its third run.
struct JoinSource {
  const char* name;
  const char* ext;
  std::vector<std::string> args;  // the encoding, after the inputs
  int rate = 24;
  int seconds = 10;
  bool transcoded = false;  // played converted too, as a browser that cannot decode it
  // Also played from part way in (a resume, a seek): copied, and converted
  // too when `Resume::Both`.
  enum class Resume { No, Copied, Both } resume = Resume::No;
  // Cut from the clip made by a stream copy from this time on, as one
  // trims a film's start: an edit list hides what lies before it, from the
  // keyframe before on.
  double trimmed_from = 0;
  bool remuxed = true;  // played with its picture copied
};

// A join source's HEVC encoding: keyframes every 2 s at 24 fps, open GOPs
// (leading pictures before each keyframe after the first) or not, B-frames,
// tagged hvc1, with its sound in `sound`.
std::vector<std::string> hevc_encoding(bool open_gop, std::string sound = "aac") {
  return {"-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-x265-params",
          fmt::format("keyint=48:min-keyint=48:open-gop={}:scenecut=0:bframes=3:log-level=error",
                      open_gop ? 1 : 0),
          "-tag:v",
          "hvc1",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          std::move(sound)};
}

std::string make_join_source(const std::string& dir, const JoinSource& src) {
  const std::string path = fmt::format("{}/{}.{}", dir, src.name, src.ext);
  std::vector<std::string> args{"-y",
                                "-f",
                                "lavfi",
                                "-i",
                                fmt::format("testsrc2=size=320x180:rate={}", src.rate),
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:sample_rate=48000",
                                "-t",
                                std::to_string(src.seconds)};
  args.insert(args.end(), src.args.begin(), src.args.end());
  const std::string made = src.trimmed_from > 0 ? path + ".whole." + src.ext : path;
  args.push_back(made);
  Status st = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args))->run();
  EXPECT_TRUE(st) << st.error().message();
  if (src.trimmed_from > 0) {
    st = ffexec::command(Context{}, "ffmpeg",
                         ffexec::ffmpeg_args({"-y", "-ss", fmt::format("{}", src.trimmed_from),
                                              "-i", made, "-c", "copy", path}))
             ->run();
    EXPECT_TRUE(st) << st.error().message();
  }
  return path;
}

// Where a run's samples lie, read from its init and fragments as a player
// reads them (s, on the run's own clock).
struct RunClock {
  double picture_start = 0;  // the first picture's decode time
  double picture_shown = 0;  // when its first picture shows: the earliest composition time
                             // less the edit's media time, which browsers take off
  double picture_end = 0;    // the latest composition time plus duration, edit left aside
  double sound_start = 0;    // the first sound sample's decode time
  double sound_end = 0;      // where its last one ends
};
RunClock run_clock(const std::string& bytes) {
  RunClock out;
  auto init = playback::parse_init(bytes);
  EXPECT_TRUE(init) << init.error().message();
  if (!init) return out;
  auto top = playback::mp4_boxes(bytes, 0, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(top) << top.error().message();
  if (!top) return out;
  struct Span {
    bool seen = false;
    int64_t start = 0, shown = 0, end = 0, last = 0;
  };
  std::map<uint32_t, Span> spans;
  for (size_t i = 0; i < top->size(); ++i) {
    const auto& moof = (*top)[i];
    if (moof.typ != "moof" || i + 1 >= top->size() || (*top)[i + 1].typ != "mdat") continue;
    auto kids = playback::mp4_boxes(bytes, moof.body, moof.end);
    if (!kids) continue;
    for (const auto& traf : *kids) {
      if (traf.typ != "traf") continue;
      auto t = playback::parse_traf(bytes, traf, moof, (*top)[i + 1]);
      EXPECT_TRUE(t) << t.error().message();
      if (!t || t->samples.empty()) continue;
      Span& sp = spans[t->id];
      for (const auto& smp : t->samples) {
        const int64_t cto =
            t->signed_offsets ? static_cast<int32_t>(smp.cto) : static_cast<int64_t>(smp.cto);
        if (!sp.seen) sp = {true, smp.dts, smp.dts + cto, smp.dts + cto + smp.dur, 0};
        sp.shown = std::min(sp.shown, smp.dts + cto);
        sp.end = std::max(sp.end, smp.dts + cto + smp.dur);
        sp.last = smp.dts + smp.dur;
      }
    }
  }
  auto seconds = [&](uint32_t id, int64_t ticks) {
    return static_cast<double>(ticks) / init->tracks.at(id).timescale;
  };
  if (const auto v = spans.find(init->video); v != spans.end()) {
    out.picture_start = seconds(v->first, v->second.start);
    out.picture_shown = seconds(v->first, v->second.shown - init->tracks.at(v->first).media_time);
    out.picture_end = seconds(v->first, v->second.end);
  }
  if (const auto a = spans.find(init->audio); a != spans.end()) {
    out.sound_start = seconds(a->first, a->second.start);
    out.sound_end = seconds(a->first, a->second.last);
  } else {
    out.sound_start = out.sound_end = 1e9;
  }
  return out;
}

// How hls.js (its pass-through remuxer) lays runs after one another: each
// run by the track whose first sample decodes first (the sound when it
// begins before the picture), that sample at where the last run's same
// track ended (the playlist's start for the first run). `at` is the time
// the run's first sample gets, the run's offset is at − that sample's time.
struct Placement {
  double at = 0;      // where hls.js puts the run's first sample
  double offset = 0;  // what it adds to the run's times
  double end = 0;     // where it puts the next run
};
Placement place_after(const RunClock& c, double at) {
  const bool by_sound = c.sound_start < c.picture_start;
  const double start = by_sound ? c.sound_start : c.picture_start;
  const double end = by_sound ? c.sound_end : c.picture_end;
  return {at, at - start, at + (end - start)};
}

// Each run's start on the playlist's clock: the sum of the EXTINF of the
// segments before its discontinuity.
std::vector<double> playlist_run_starts(const std::string& playlist) {
  std::vector<double> out;
  double t = 0, pending = 0;
  bool discontinuity = true;
  for (const auto& line : split(playlist, '\n')) {
    if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
    if (line.starts_with("#EXTINF:")) pending = std::atof(line.c_str() + 8);
    if (!line.starts_with("seg")) continue;
    if (discontinuity) out.push_back(t);
    discontinuity = false;
    t += pending;
  }
  return out;
}

// One stream's packets as FFprobe reads them, in decode order.
struct Packet {
  double pts = 0;
  double dts = 0;
  double duration = 0;
  bool key = false;
  bool hidden = false;  // one the edit list hides whole
};
// With `shown`, only the packets of what the file shows from its time 0:
// none an edit list hides, nor a sound packet it shows only the end of.
std::vector<Packet> packets_of(const std::string& file, std::string_view stream,
                               bool shown = false) {
  std::vector<Packet> out;
  const std::string ext = std::filesystem::path(file).extension().string();
  const bool edited = ext == ".mp4" || ext == ".mov";
  for (const auto& line :
       split(ffmpeg_out("ffprobe",
                        {"-v", "error", "-select_streams", std::string(stream), "-show_entries",
                         "packet=pts_time,dts_time,duration_time,flags", "-of", "csv=p=0", file}),
             '\n')) {
    const auto f = split(line, ',');
    if (f.size() < 4 || (f[0] == "N/A" && f[1] == "N/A")) continue;
    // AVI tells decode times only, which a copy keeps as the shown times.
    const double pts = std::atof((f[0] == "N/A" ? f[1] : f[0]).c_str());
    // Only an MP4's edit list hides what lies before 0: a transport
    // stream whose clock wraps is read from below 0, all of it shown.
    if (shown && ((pts < 0 && edited) || (f[3].size() > 1 && f[3][1] == 'D'))) continue;
    out.push_back({pts, f[1] == "N/A" ? pts : std::atof(f[1].c_str()),
                   f[2] == "N/A" ? 0 : std::atof(f[2].c_str()), f[3].starts_with("K"),
                   f[3].size() > 1 && f[3][1] == 'D'});
  }
  return out;
}

// The pictures a file's decoder gives out, at the times it gives them.
std::vector<Packet> decoded_pictures(const std::string& file) {
  std::vector<Packet> out;
  for (const auto& line :
       split(ffmpeg_out("ffprobe",
                        {"-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=key_frame,best_effort_timestamp_time", "-of", "csv=p=0", file}),
             '\n')) {
    const auto f = split(line, ',');
    if (f.size() < 2) continue;
    // The last pictures, given out when the stream ends, have no time of
    // their own: each comes a frame after the one before.
    double t = 0;
    if (f[1] != "N/A")
      t = std::atof(f[1].c_str());
    else if (out.size() >= 2)
      t = 2 * out.back().pts - out[out.size() - 2].pts;
    else
      continue;
    out.push_back({t, t, 0, f[0] == "1"});
  }
  return out;
}

std::vector<double> sorted_times(const std::vector<Packet>& packets) {
  std::vector<double> out;
  for (const auto& p : packets) out.push_back(p.pts);
  std::sort(out.begin(), out.end());
  return out;
}

// Each sound packet by the MD5 of its bytes (ADTS headers taken off, as an
// MP4 holds AAC), in reading order; with `shown`, only those from the
// file's time 0 on.
std::vector<std::string> sound_md5s(const std::string& file, bool adts, bool shown = false) {
  // Only an MP4's edit list hides what lies before 0.
  const std::string ext = std::filesystem::path(file).extension().string();
  shown = shown && (ext == ".mp4" || ext == ".mov");
  std::vector<std::string> args{"-i", file, "-map", "0:a:0", "-c", "copy"};
  if (adts) args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
  args.insert(args.end(), {"-f", "framemd5", "-"});
  std::vector<std::string> out;
  for (const auto& line : split(ffmpeg_out("ffmpeg", ffexec::ffmpeg_args(args)), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() >= 6 && !(shown && std::atoll(f[2].c_str()) < 0)) out.emplace_back(trim(f[5]));
  }
  return out;
}

// The pictures of files whose copied video is one stream cut in pieces,
// decoded as one stream (so that an open GOP's leading pictures, which need
// the piece before, decode), by the MD5 of each picture.
std::vector<std::string> joined_picture_md5s(const std::vector<std::string>& files,
                                             std::string_view codec, const std::string& out) {
  std::string joined;
  // H.264's filter writes the parameter sets before an IDR picture only: a
  // piece that begins on an open GOP's keyframe gets them from dump_extra.
  const std::string filters =
      codec == "h264" ? "h264_mp4toannexb,dump_extra" : fmt::format("{}_mp4toannexb", codec);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string es = fmt::format("{}.{}.es", out, i);
    Status st =
        ffexec::command(Context{}, "ffmpeg",
                        ffexec::ffmpeg_args({"-y", "-i", files[i], "-map", "0:v:0", "-c", "copy",
                                             "-bsf:v", filters, "-f", std::string(codec), es}))
            ->run();
    EXPECT_TRUE(st) << st.error().message();
    joined += io::read_file(es).value_or("");
  }
  EXPECT_TRUE(io::write_file_atomic(out, joined));
  std::vector<std::string> md5s;
  for (const auto& line :
       split(ffmpeg_out("ffmpeg",
                        ffexec::ffmpeg_args({"-f", std::string(codec), "-i", out, "-map", "0:v:0",
                                             "-fps_mode", "passthrough", "-f", "framemd5", "-"})),
             '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() >= 6) md5s.emplace_back(trim(f[5]));
  }
  return md5s;
}

// The decoded sound of a file: where it starts and how long it lasts (s).
struct Sound {
  double start = 0;
  double seconds = 0;
};
Sound decoded_sound(const std::string& file) {
  Sound s{-1, 0};
  for (const auto& line :
       split(ffmpeg_out("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "frame=pts_time,pkt_duration_time", "-of", "csv=p=0", file}),
             '\n')) {
    const auto f = split(line, ',');
    if (f.size() < 2 || f[0] == "N/A") continue;
    if (s.start < 0) s.start = std::atof(f[0].c_str());
    s.seconds += std::atof(f[1].c_str());
  }
  return s;
}

// Each picture and sound packet of a file or URL as FFmpeg reads it on its
// own clock (no shift to 0): each picture decoded, by the MD5 of its bytes
// and its time; each sound packet copied (ADTS headers taken off with
// `adts`), by the MD5 of its bytes, its time and its length.
struct ReadFrame {
  std::string md5;
  double time = 0;
  double duration = 0;
};
struct ReadMedia {
  std::vector<ReadFrame> pictures, sound;
  std::string said;  // FFmpeg's warnings
};
ReadMedia read_media(const std::string& input, bool adts = false) {
  std::vector<std::string> args{"-v",     "warning",   "-copyts",    "-i",
                                input,    "-map",      "0:v:0",      "-map",
                                "0:a:0?", "-c:a",      "copy",       "-enc_time_base:v",
                                "-1",     "-fps_mode", "passthrough"};
  if (adts) args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
  args.insert(args.end(), {"-f", "framemd5", "-"});
  io::StringWriter text;
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args));
  cmd->Stdout = &text;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  ReadMedia out;
  out.said = cmd->tail().string();
  double tb[2] = {0, 0};
  for (const auto& line : split(text.str(), '\n')) {
    if (line.starts_with("#tb ")) {
      const int stream = std::atoi(line.c_str() + 4);
      const auto parts = split(trim(line.substr(line.find(':') + 1)), '/');
      if (stream >= 0 && stream < 2 && parts.size() == 2)
        tb[stream] = std::atof(parts[0].c_str()) / std::atof(parts[1].c_str());
    }
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() < 6) continue;
    const int stream = std::atoi(f[0].c_str());
    if (stream < 0 || stream > 1) continue;
    (stream == 0 ? out.pictures : out.sound)
        .push_back({std::string(trim(f[5])), std::atof(f[2].c_str()) * tb[stream],
                    std::atof(f[3].c_str()) * tb[stream]});
  }
  return out;
}

// Copied sound read whole: from the first packet read, every packet is the
// source's own, once, at its time (the read's moved by shift).
void expect_copied_sound(const ReadMedia& want, const ReadMedia& whole, double shift) {
  const auto sound_at = std::find_if(want.sound.begin(), want.sound.end(),
                                     [&](auto& p) { return p.md5 == whole.sound.front().md5; });
  ASSERT_NE(sound_at, want.sound.end()) << "the first sound read is none of the source's";
  const size_t first_sound = sound_at - want.sound.begin();
  EXPECT_EQ(whole.sound.size(), want.sound.size() - first_sound) << "sound read whole";
  std::vector<std::string> sound_off;
  for (size_t i = 0; i < whole.sound.size() && first_sound + i < want.sound.size(); ++i) {
    const ReadFrame& got = whole.sound[i];
    const ReadFrame& src_packet = want.sound[first_sound + i];
    if (got.md5 != src_packet.md5 || std::abs(got.time + shift - src_packet.time) > 0.002)
      sound_off.push_back(fmt::format("packet {} at {:.4f} s read at {:.4f} s{}", first_sound + i,
                                      src_packet.time, got.time + shift,
                                      got.md5 == src_packet.md5 ? "" : ", another packet"));
  }
  EXPECT_EQ(sound_off.size(), 0u) << "of " << whole.sound.size()
                                  << " sound packets read whole, first "
                                  << (sound_off.empty() ? "" : sound_off[0]);
}

// A finished event play read as a player reads it: every segment fetched
// from the routes as soon as it is listed, each run (the segments between
// two discontinuities) written with the init it was listed under as one
// file of its own.
struct ServedRuns {
  std::vector<std::string> files;
  std::string last_playlist;
  bool closed = false;
};

// An event play read through `get` as a player reads it, until its
// playlist closes or `limit` runs out: every segment fetched as soon as it
// is listed, each run (the segments from a discontinuity on) after the init
// its map names, each init fetched once under its name and kept for the
// whole play, as a player or a cache between keeps what it fetched.
struct ReadPlay {
  std::vector<std::string> runs;  // each run's init, then its segments
  std::set<std::string> inits;    // the names fetched
  size_t segments = 0;
  std::string last_playlist;
  bool closed = false;
};
ReadPlay read_event_play(const std::function<Sent(const std::string&)>& get,
                         std::chrono::seconds limit) {
  ReadPlay out;
  std::set<std::string> fetched;
  std::map<std::string, std::string> kept;  // each init by its name
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out.closed && std::chrono::steady_clock::now() < deadline) {
    const Sent list = get("index.m3u8");
    if (list.status != 200) {
      ADD_FAILURE() << "the playlist answered " << list.status << ": " << list.body;
      return out;
    }
    out.last_playlist = list.body;
    bool discontinuity = false;
    bool not_ready = false;  // an init or segment to ask again for after a while
    std::string map;
    for (const auto& line : split(list.body, '\n')) {
      if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
      if (line.starts_with("#EXT-X-MAP:URI=\"")) {
        map = line.substr(16, line.find('"', 16) - 16);
        continue;
      }
      if (!line.starts_with("seg")) continue;
      if (fetched.contains(line)) {
        discontinuity = false;
        continue;
      }
      if (out.runs.empty() || discontinuity) {
        if (!kept.contains(map)) {
          const Sent init = get(map);
          // Not ready yet, as a run's init is while the run starts: a
          // player asks again when the answer says.
          if (init.status == 503) {
            not_ready = true;
            break;
          }
          if (init.status != 200) {
            ADD_FAILURE() << "the init " << map << " answered " << init.status;
            return out;
          }
          kept[map] = init.body;
          out.inits.insert(map);
        }
      }
      const Sent seg = get(line);
      if (seg.status == 503) {
        not_ready = true;
        break;
      }
      if (seg.status != 200) {
        ADD_FAILURE() << line << " answered " << seg.status;
        return out;
      }
      if (out.runs.empty() || discontinuity) out.runs.push_back(kept[map]);
      discontinuity = false;
      out.runs.back() += seg.body;
      fetched.insert(line);
      ++out.segments;
    }
    out.closed = !not_ready && list.body.find("#EXT-X-ENDLIST") != std::string::npos;
    if (!out.closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

// Every kind of source an event play copies (MP4 with and without an edit
// list, Matroska with B-frames, transport streams of short GOPs with AAC
// and with AC-3 as recordings are, one whose broadcast clock wraps, AVI
// with MP3, open-GOP HEVC), read through the routes
// as a player reads it across two joins at least: the pictures decoded
// are the source's, each once and in order, each at its source time
// against its run's first; copied sound is the source's packets once,
// each run's beginning at its source time against the pictures; converted
// sound goes on where the last run's ended. Converted (an H.264 file with
// and without its sound ahead of the picture, a transport stream with
// AC-3), every picture is one of the source's, each once and
// at its time, and each run's sound begins with its first picture. Plays
// started part way in (2.5 s, between two keyframes: MP4, Matroska,
// transport streams with AAC and AC-3 and AVI copied, the AC-3 one
// converted too) serve the same from the keyframe at or before their
// start, which is the first picture served and the start answered; an
// AVI's packets tell only their decode times, by which its keyframes are
// found. An AVI whose pictures are stored out of order (H.264 and MPEG-4
// with B-frames), which only a converted play can time, shows each
// picture once at the time its decoder gives it, from its start and from
// part way in. A start-trimmed MP4 (cut by
// a stream copy, its edit list hiding the GOP's lead before its first
// picture; H.264, and HEVC copied) converted from its start shows what the edit list shows, each
// picture once; copied from its start, its first run converts the pictures
// from the first shown one (a copy would show the hidden lead, its first
// sound from the packet holding the file's time 0) and the runs after it
// copy on, every run where the playlist puts it. A converted play from the file's start keeps the
// sound the file shows before its first picture. And every run is where hls.js puts it (after the
// last run's sound, by its own sound when that begins first): its first picture at its time on the
// file's clock, its sound going on where the last run's ended on that clock, its place against the
// playlist's the same for every continuation, across three joins of
// converted AC-3. A transport stream's seek
// landing past its keyframe lost a GOP at every join; the converted runs of one whose clock wraps
// (read from below 0) held none of their copied sound; a run cut at its seek rather than on the
// file's clock repeated a sound frame; a converted run repeated a picture at every join and showed
// its pictures about 0.1 s after their sound; converted sound began each run with the encoder's
// priming, a frame the last run's sound covered, so hls.js placed each run a frame later than the
// last; the trimmed MP4's first converted run ended its hidden lead's length past the next run's
// start and served its hidden sound; a converted play's cut before its first picture left out
// the file's first sound packet. Each run is read under the init its map
// names, as a player or a cache that keeps what it fetched under a name
// reads it: every run was served under one name, so such a player showed a
// continuation under the first run's init (an open GOP's continuation
// with the first run's picture edit, the trimmed MP4's copied pictures with
// the converted run's parameter sets). And FFmpeg's HLS reader, reading
// each play whole over loopback as one stream under the first init (it
// skips every later one), gets every picture once, the source's of its
// time (MD5-equal where copied), and the sound at its time: it read a
// start-trimmed MP4's copied runs under the converted run's parameter sets
// (up to half their pictures lost, the rest broken), lost the open-GOP H.264
// one's first copied GOP (counted on from the converted run's picture order,
// 241 of 280 pictures) and every picture of an open
// GOP's continuations three frames after its sound.
TEST_P(EventJoinMatrix, EventPlaysServeEverySourceFrameOnceAcrossJoins) {
  vc::testing::TempDir made;
  // A client that takes none of the sources whole: they copy into HLS.
  constexpr std::string_view kCopied =
      R"({"containers":["webm"],"videoCodecs":["h264","hevc"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  const std::vector<std::string> x264{"-c:v",          "libx264", "-preset",  "veryfast",
                                      "-sc_threshold", "0",       "-pix_fmt", "yuv420p"};
  auto h264 = [&](int gop, std::vector<std::string> more) {
    std::vector<std::string> a = x264;
    a.insert(a.end(), {"-g", std::to_string(gop), "-keyint_min", std::to_string(gop)});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const JoinSource sources[] = {
      {"mp4 with an edit list", "mp4", h264(48, {"-bf", "2", "-c:a", "aac"}), 24, 10, true,
       JoinSource::Resume::Copied},
      {"mp4 without an edit list", "mp4",
       h264(48, {"-bf", "0", "-c:a", "aac", "-use_editlist", "0"})},
      {"matroska with three b-frames", "mkv", h264(48, {"-bf", "3", "-c:a", "aac"}), 24, 10, true,
       JoinSource::Resume::Copied},
      // Sound the client cannot take beside copied pictures, which an
      // edit list shows from the file's 0 with their sound.
      {"mp4 with ac-3", "mp4", h264(48, {"-bf", "2", "-c:a", "ac3"}), 24, 10, false,
       JoinSource::Resume::Copied},
      {"mpeg-ts, 0.5 s GOP, aac", "ts", h264(15, {"-bf", "2", "-c:a", "aac"}), 30, 14},
      {"mpeg-ts, 1 s GOP, aac", "ts", h264(30, {"-bf", "2", "-c:a", "aac"}), 30, 14, false,
       JoinSource::Resume::Copied},
      {"mpeg-ts, 1 s GOP, ac-3", "ts", h264(30, {"-bf", "2", "-c:a", "ac3"}), 30, 19, true,
       JoinSource::Resume::Both},
      // A broadcaster's 33-bit clock passing 2^33 ticks 4.6 s in, which
      // FFmpeg reads from below 0: converted, its AAC copied.
      {"mpeg-ts whose clock wraps, aac", "ts",
       h264(30, {"-bf", "2", "-c:a", "aac", "-output_ts_offset", "95437.7"}), 30, 14, true,
       JoinSource::Resume::Both},
      {"start-trimmed mp4", "mp4", h264(48, {"-bf", "2", "-level:v", "4.1", "-c:a", "aac"}), 24, 14,
       true, JoinSource::Resume::No, 2.3},
      {"start-trimmed hevc mp4", "mp4", hevc_encoding(false), 24, 14, false, JoinSource::Resume::No,
       2.3},
      {"start-trimmed mp4 with ac-3", "mp4", h264(48, {"-bf", "2", "-c:a", "ac3"}), 24, 14, false,
       JoinSource::Resume::No, 2.3},
      // Open GOPs: every keyframe the file shows leads pictures, which the
      // first run converts too and the next run's copy leaves out (the play
      // copied from the hidden keyframe, showing the hidden pictures).
      {"start-trimmed open-gop h264 mp4", "mp4",
       h264(48, {"-bf", "2", "-x264-params", "open-gop=1", "-c:a", "aac"}), 24, 14, false,
       JoinSource::Resume::No, 2.3},
      {"start-trimmed open-gop hevc mp4", "mp4", hevc_encoding(true), 24, 14, false,
       JoinSource::Resume::No, 2.3},
      {"avi with mp3", "avi", h264(48, {"-bf", "0", "-c:a", "libmp3lame"}), 24, 10, false,
       JoinSource::Resume::Copied},
      {"avi with B-frames and mp3", "avi", h264(48, {"-bf", "2", "-c:a", "libmp3lame"}), 24, 10,
       true, JoinSource::Resume::Both, 0, false},
      {"avi mpeg-4 with B-frames and mp3",
       "avi",
       {"-c:v", "mpeg4", "-q:v", "4", "-bf", "2", "-flags", "+cgop", "-sc_threshold", "1000000000",
        "-g", "24", "-c:a", "libmp3lame"},
       24,
       10,
       true,
       JoinSource::Resume::Both,
       0,
       false},
      {"open-GOP hevc", "mp4", hevc_encoding(true)},
  };
  struct Play {
    const char* name;
    bool transcode;
    int64_t start_ms = 0;  // asked between two keyframes
  };
  const Play plays[] = {{"event remux", false},
                        {"event transcode", true},
                        {"event remux from 2.5 s", false, 2500},
                        {"event transcode from 2.5 s", true, 2500}};
  // FFmpeg reads each play over loopback too.
  Loopback loopback;
  ASSERT_NO_FATAL_FAILURE(serve_on_loopback(loopback));
  const std::string& query = loopback.query;
  for (size_t part = GetParam(); part < std::size(sources); part += kJoinParts) {
    const JoinSource& src = sources[part];
    const std::string film = make_join_source(made.path(), src);
    const bool hevc = std::string_view(src.name).find("hevc") != std::string_view::npos;
    const bool ts = std::string_view(src.ext) == "ts";
    const bool sound_converted =
        std::string_view(src.name).find("ac-3") != std::string_view::npos ||
        std::string_view(src.name).find("mp3") != std::string_view::npos;
    // What the file shows: a start-trimmed file's hidden lead is none of it.
    // An AVI's pictures stored out of order show as its decoder gives them.
    const bool reordered = std::string_view(src.ext) == "avi" &&
                           std::string_view(src.name).find("B-frames") != std::string_view::npos;
    const std::vector<Packet> src_video =
        reordered ? decoded_pictures(film) : packets_of(film, "v:0", true);
    const std::vector<double> src_times = sorted_times(src_video);
    const Sound src_sound = decoded_sound(film);
    ASSERT_GT(src_times.size(), 200u) << src.name;
    for (const auto& play_kind : plays) {
      if (play_kind.transcode && !src.transcoded) continue;
      if (!play_kind.transcode && !src.remuxed) continue;
      if (play_kind.start_ms > 0 &&
          (src.resume == JoinSource::Resume::No ||
           (play_kind.transcode && src.resume != JoinSource::Resume::Both)))
        continue;
      SCOPED_TRACE(fmt::format("{}, {}", src.name, play_kind.name));
      // One case; a failed assertion ends only it.
      auto check = [&] {
        const Title t = title("PG", 0, film);
        const std::string from =
            play_kind.start_ms > 0 ? fmt::format(R"(,"startMs":{})", play_kind.start_ms) : "";
        const Sent s = play(ana_, t.file, play_kind.transcode ? kSmallHls : kCopied, from);
        ASSERT_EQ(s.status, 200) << s.body;
        ASSERT_EQ(text(s, "playlist"), "event") << s.body;
        ASSERT_EQ(text(s, "mode") == "transcode", play_kind.transcode) << s.body;
        const std::string url = text(s, "url");
        auto get = play_files(ana_, url);

        // Read as a player reads it, until the playlist closes, each run
        // under the init it was given under its name.
        ServedRuns served;
        ReadPlay read = read_event_play(get, 60s);
        served.closed = read.closed;
        served.last_playlist = read.last_playlist;
        const std::vector<std::string>& bodies = read.runs;  // each run's init and segments
        ASSERT_TRUE(served.closed) << served.last_playlist;
        EXPECT_EQ(read.inits.size(), bodies.size()) << "an init of each run's own\n"
                                                    << served.last_playlist;
        ASSERT_GE(bodies.size(), play_kind.start_ms > 0 ? 2u : 3u) << "joins\n"
                                                                   << served.last_playlist;
        for (size_t i = 0; i < bodies.size(); ++i) {
          served.files.push_back(
              made.file(fmt::format("{}-{}-run{}.mp4", t.file, play_kind.transcode, i)));
          ASSERT_TRUE(io::write_file_atomic(served.files.back(), bodies[i]));
        }

        // Every picture of the source once, in order, from the first one
        // served: the source's at the start answered, the keyframe at or
        // before the time asked.
        std::vector<size_t> index;  // the source picture each served one is
        size_t first = 0;           // the source picture served first
        // A start-trimmed file copied from its start: its first run's
        // pictures are converted, from the first one the file shows, and
        // the runs after it copied.
        const bool lead_converted =
            !play_kind.transcode && src.trimmed_from > 0 && play_kind.start_ms == 0;
        // An Apple player's master names a picture codec that covers every
        // run's: the converted first run's parameter sets and the file's own,
        // which the copied runs after it carry (the file's level is above
        // what x264 picks for the run). It named the first run's alone.
        if (lead_converted) {
          const std::string apple = R"({"name":"ios",)" + std::string(kCopied.substr(1));
          const Sent again = play(ana_, t.file, apple);
          ASSERT_EQ(again.status, 200) << again.body;
          const std::string apple_url = text(again, "url");
          ASSERT_TRUE(apple_url.ends_with("/master.m3u8")) << again.body;
          auto apple_get = play_files(ana_, apple_url);
          const Sent master = apple_get("master.m3u8");
          ASSERT_EQ(master.status, 200) << master.body;
          const size_t at = master.body.find(hevc ? "hvc1." : "avc1.");
          ASSERT_NE(at, std::string::npos) << master.body;
          const std::string declared =
              master.body.substr(at, master.body.find_first_of(",\"", at) - at);
          const ReadPlay apple_play = read_event_play(apple_get, 60s);
          ASSERT_TRUE(apple_play.closed) << apple_play.last_playlist;
          ASSERT_GE(apple_play.runs.size(), 2u) << apple_play.last_playlist;
          // An AVC string's profile and level are its first and third
          // bytes in hex; an HEVC one's are its second field and the
          // number after its tier letter.
          auto profile = [&](const std::string& codecs) {
            if (!hevc) return std::stoi(codecs.substr(5, 2), nullptr, 16);
            return std::stoi(codecs.substr(5));
          };
          auto level = [&](const std::string& codecs) {
            if (!hevc) return std::stoi(codecs.substr(9, 2), nullptr, 16);
            const size_t tier = codecs.find_first_of("LH", 5);
            return tier == std::string::npos ? -1 : std::stoi(codecs.substr(tier + 1));
          };
          for (size_t r = 0; r < apple_play.runs.size(); ++r) {
            const auto run_codecs = playback::video_config_codecs(apple_play.runs[r]);
            ASSERT_TRUE(run_codecs.has_value()) << "run " << r;
            EXPECT_GE(profile(declared), profile(*run_codecs))
                << "the profile of run " << r << ", " << *run_codecs << ", under " << declared;
            EXPECT_GE(level(declared), level(*run_codecs))
                << "the level of run " << r << ", " << *run_codecs << ", under " << declared;
          }
        }
        // Read whole as one stream by FFmpeg's HLS reader, as FFmpeg-based
        // players read it: it hands every run, each after the init its map
        // names, to one MP4 reader, which keeps the first init's tracks
        // (their parameter sets and edits) and skips every later one. Every
        // picture the file shows from the first one served comes once, at
        // its time on the file's clock (moved by kEventClockUs), and is the
        // source's picture of that time: MD5-equal where copied, the most
        // alike where converted. Copied sound is every source packet once
        // from the first served, each at its time; converted sound goes on
        // with no gap or overlap to the file's end.
        [&] {
          const double frame = 1.0 / src.rate;
          const ReadMedia whole =
              read_media(fmt::format("http://127.0.0.1:{}{}index.m3u8{}", loopback.server->port(),
                                     url.substr(0, url.rfind('/') + 1), query));
          const ReadMedia want = read_media(film, ts && !sound_converted);
          ASSERT_FALSE(whole.pictures.empty()) << whole.said;
          ASSERT_FALSE(want.pictures.empty());
          const double shift =
              std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=start_time",
                                               "-of", "csv=p=0", film})
                            .c_str()) -
              playback::kEventClockUs / 1e6;
          // The pictures converted: every one of a transcode, the first
          // run's of a copied play whose lead is converted.
          const size_t converted = play_kind.transcode ? whole.pictures.size()
                                   : lead_converted ? packets_of(served.files.front(), "v:0").size()
                                                    : 0;
          const double tolerance = converted > 0 ? frame / 2 : 0.002;
          const auto at = std::find_if(want.pictures.begin(), want.pictures.end(), [&](auto& p) {
            return std::abs(p.time - (whole.pictures.front().time + shift)) < tolerance;
          });
          ASSERT_NE(at, want.pictures.end())
              << "the first picture read, at " << whole.pictures.front().time + shift
              << " s on the file's clock, is at none of the source's times";
          const size_t first_read = at - want.pictures.begin();
          if (play_kind.start_ms == 0) {
            EXPECT_EQ(first_read, 0u) << "the first picture read";
          }
          EXPECT_EQ(whole.pictures.size(), want.pictures.size() - first_read)
              << "pictures read whole\n"
              << whole.said;
          std::vector<std::string> like_src, like_read;
          if (converted > 0) {
            like_src = playback::small_pictures(film, 100000);
            like_read = playback::small_pictures(
                fmt::format("http://127.0.0.1:{}{}index.m3u8{}", loopback.server->port(),
                            url.substr(0, url.rfind('/') + 1), query),
                static_cast<int>(converted));
            ASSERT_EQ(like_src.size(), want.pictures.size());
          }
          std::vector<std::string> off;  // pictures not the source's of their time
          for (size_t i = 0; i < whole.pictures.size() && first_read + i < want.pictures.size();
               ++i) {
            const ReadFrame& got = whole.pictures[i];
            const ReadFrame& src_picture = want.pictures[first_read + i];
            const bool same = i < converted
                                  ? i < like_read.size() &&
                                        playback::closest(like_src, like_read[i]) == first_read + i
                                  : got.md5 == src_picture.md5;
            if (!same || std::abs(got.time + shift - src_picture.time) > tolerance)
              off.push_back(fmt::format("picture {} at {:.4f} s read at {:.4f} s{}", first_read + i,
                                        src_picture.time, got.time + shift,
                                        same ? "" : ", another picture"));
          }
          EXPECT_EQ(off.size(), 0u)
              << "of " << whole.pictures.size() << " pictures read whole, first "
              << (off.empty() ? "" : off[0]) << (off.size() > 1 ? ", last " + off.back() : "");
          ASSERT_FALSE(whole.sound.empty()) << whole.said;
          if (!sound_converted) {
            ASSERT_NO_FATAL_FAILURE(expect_copied_sound(want, whole, shift));
          } else {
            size_t breaks = 0;
            for (size_t i = 1; i < whole.sound.size(); ++i)
              if (std::abs(whole.sound[i].time -
                           (whole.sound[i - 1].time + whole.sound[i - 1].duration)) > 0.001)
                ++breaks;
            EXPECT_EQ(breaks, 0u) << "gaps or overlaps in the sound read whole";
            const ReadFrame& last = whole.sound.back();
            EXPECT_NEAR(last.time + last.duration + shift, src_sound.start + src_sound.seconds,
                        0.05)
                << "where the sound read whole ends";
            if (play_kind.start_ms == 0) {
              EXPECT_NEAR(whole.sound.front().time + shift, src_sound.start, 0.022)
                  << "where the sound read whole begins";
            }
          }
        }();
        if (!play_kind.transcode) {
          const std::string codec = hevc ? "hevc" : "h264";
          auto want = joined_picture_md5s({film}, codec, made.file("source.es"));
          // Decoded whole, the hidden lead comes first: it is none of what
          // the file shows.
          if (src.trimmed_from > 0 && want.size() > src_times.size())
            want.erase(want.begin(), want.begin() + (want.size() - src_times.size()));
          ASSERT_EQ(want.size(), src_times.size());
          size_t converted = 0;  // the first run's converted pictures
          if (lead_converted) {
            const auto small = playback::small_pictures(film, 100000);
            ASSERT_EQ(small.size(), src_times.size());
            std::vector<size_t> run0;
            for (const auto& p : playback::small_pictures(served.files.front(), 100000))
              run0.push_back(playback::closest(small, p));
            std::vector<size_t> all(run0.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = i;
            ASSERT_EQ(run0, all) << "the first run's pictures";
            converted = run0.size();
          }
          const std::vector<std::string> copied(served.files.begin() + (lead_converted ? 1 : 0),
                                                served.files.end());
          const auto got = joined_picture_md5s(copied, codec, made.file("served.es"));
          ASSERT_FALSE(got.empty());
          first = std::find(want.begin(), want.end(), got.front()) - want.begin();
          ASSERT_LT(first, want.size()) << "the first picture served is none of the source's";
          if (lead_converted) {
            EXPECT_EQ(first, converted) << "the first copied picture";
            first = 0;
          }
          EXPECT_EQ(got.size() + converted, want.size() - first);
          for (size_t i = 0; i < got.size() && first + converted + i < want.size(); ++i)
            ASSERT_EQ(got[i], want[first + converted + i])
                << "picture " << first + converted + i << " at " << src_times[first + converted + i]
                << " s";
        } else {
          const auto want = playback::small_pictures(film, 100000);
          ASSERT_EQ(want.size(), src_times.size());
          for (const auto& f : served.files)
            for (const auto& p : playback::small_pictures(f, 100000))
              index.push_back(playback::closest(want, p));
          ASSERT_FALSE(index.empty());
          first = index.front();
          std::vector<size_t> all(want.size() - first);
          for (size_t i = 0; i < all.size(); ++i) all[i] = first + i;
          EXPECT_EQ(index, all);
        }
        // The first picture served is the one the start answered: the
        // file's first; copied, the keyframe at or before the time asked;
        // converted, a picture shown at or before it, within one picture
        // (an AVI's packets of pictures stored out of order tell their
        // times only as their decode times).
        if (play_kind.start_ms > 0) {
          const double file_start =
              std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=start_time",
                                               "-of", "csv=p=0", film})
                            .c_str());
          const int64_t start = number(s, "startMs");
          EXPECT_LE(start, play_kind.start_ms);
          EXPECT_NEAR(start / 1000.0, src_times[first] - file_start, 0.0015);
          const auto key = std::find_if(src_video.begin(), src_video.end(), [&](const Packet& p) {
            return std::abs(p.pts - src_times[first]) < 1e-4;
          });
          ASSERT_NE(key, src_video.end());
          if (play_kind.transcode) {
            const double asked = play_kind.start_ms / 1000.0 + file_start;
            EXPECT_LE(src_times[first], asked + 1e-4) << "the first picture served";
            EXPECT_LT(asked - src_times[first], 1.0 / src.rate + 1e-4)
                << "the first picture served, at " << src_times[first] << " s, asked " << asked;
          } else {
            EXPECT_TRUE(key->key) << "the first picture served, at " << src_times[first] << " s";
          }
          EXPECT_GT(first, 0u);
        } else {
          EXPECT_EQ(first, 0u);
        }

        // Run by run, each picture at its source time and the sound with it:
        // one offset per run, from its first picture, places every picture,
        // and the run's sound goes on where the last run's ended (copied
        // sound: its first packet is the source's next one at its time).
        // AAC is the client's: converted pictures keep it too.
        const bool sound_copied = !sound_converted;
        // A copied picture's run copies the sound from its keyframe on, the
        // priming an MP4's edit list hides too, and so does a converted
        // picture's from the file's start; a start-trimmed file's converted
        // run begins with the sound the file shows.
        const bool shown_sound = play_kind.transcode && src.trimmed_from > 0;
        const std::vector<Packet> src_sound_packets = packets_of(film, "a:0", shown_sound);
        const std::vector<std::string> src_sound_md5s =
            sound_copied ? sound_md5s(film, ts, shown_sound) : std::vector<std::string>{};
        size_t before = first;    // pictures before the run
        size_t sound_before = 0;  // copied sound packets before the run
        if (sound_copied) {
          const auto md5s = sound_md5s(served.files.front(), false);
          ASSERT_FALSE(md5s.empty());
          sound_before = std::find(src_sound_md5s.begin(), src_sound_md5s.end(), md5s.front()) -
                         src_sound_md5s.begin();
          ASSERT_LT(sound_before, src_sound_md5s.size());
        }
        const size_t first_sound = sound_before;
        // A play from the file's start keeps its first sound, before the
        // first picture: with its first pictures converted, the first
        // packet the edit list shows some of, the one holding its time 0.
        if (sound_copied && play_kind.start_ms == 0) {
          EXPECT_EQ(first_sound, lead_converted
                                     ? static_cast<size_t>(std::count_if(
                                           src_sound_packets.begin(), src_sound_packets.end(),
                                           [](const Packet& p) { return p.hidden; }))
                                     : 0u);
        }
        // Where hls.js shows each run against where the file has it: the
        // playlist's clock begins at the start answered.
        const double clock_origin =
            std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=start_time",
                                             "-of", "csv=p=0", film})
                          .c_str()) +
            number(s, "startMs") / 1000.0;
        const std::vector<double> listed = playlist_run_starts(served.last_playlist);
        ASSERT_EQ(listed.size(), served.files.size()) << served.last_playlist;
        double placed_at = 0;
        double last_sound_end = -1;  // on the file's clock
        std::string placements;
        double sound_from = src_sound.start;  // where the served sound begins on the source's clock
        double sound_seconds = 0;
        const double frame = 1.0 / src.rate;
        std::vector<std::string> served_sound;
        for (size_t r = 0; r < served.files.size(); ++r) {
          SCOPED_TRACE(fmt::format("run {}", r));
          const auto times = sorted_times(packets_of(served.files[r], "v:0"));
          ASSERT_FALSE(times.empty());
          ASSERT_LE(before + times.size(), src_times.size());
          const double offset = src_times[before] - times.front();
          for (size_t i = 0; i < times.size(); ++i)
            ASSERT_NEAR(times[i] + offset, src_times[before + i],
                        play_kind.transcode || (lead_converted && r == 0) ? frame / 2 : 0.002)
                << "picture " << before + i << " of the source";
          // hls.js's placement: the run's first picture shows at its time
          // on the file's clock, its sound goes on where the last run's
          // ended on that clock, and the run stays where the playlist puts
          // it, however many runs came before.
          const RunClock clock = run_clock(bodies[r]);
          const Placement placed = place_after(clock, placed_at);
          placed_at = placed.end;
          const double picture_file = src_times[before];  // the run's first picture
          const double picture_at = clock.picture_shown + placed.offset;
          const double to_file =
              picture_file - clock.picture_shown;  // the run's clock to the file's
          placements += fmt::format(
              "run {}: playlist {:.4f}, placed {:.4f} (offset {:.4f}), picture at {:.4f} "
              "(file {:.4f}), sound at {:.4f} (file {:.4f}), its end on the file's clock {:.4f}\n",
              r, listed[r], placed.at, placed.offset, picture_at, picture_file - clock_origin,
              clock.sound_start + placed.offset, clock.sound_start + to_file - clock_origin,
              clock.sound_end + to_file - clock_origin);
          const double error = picture_at - (picture_file - clock_origin);
          EXPECT_NEAR(error, 0, frame) << "where hls.js shows the run's first picture\n"
                                       << placements;
          if (last_sound_end >= 0) {
            EXPECT_NEAR(clock.sound_start + to_file, last_sound_end, 0.002)
                << "the run's sound against the last run's end\n"
                << placements;
          }
          last_sound_end = clock.sound_end + to_file;
          // Every run where the playlist lists it: each segment is listed
          // at its media's length, so hls.js, which lays each run after the
          // last by its first sample, puts that sample at the run's place
          // in the playlist, within a frame. FFmpeg's own lengths of a
          // copied Matroska picture ran short of its pictures' span, and
          // those of a picture timed in 1/600 s far short.
          const double against_playlist = placed.at - listed[r];
          EXPECT_NEAR(against_playlist, 0, frame) << "the run's place against the playlist's\n"
                                                  << placements;
          before += times.size();
          if (sound_copied) {
            const auto sound = packets_of(served.files[r], "a:0");
            ASSERT_FALSE(sound.empty());
            ASSERT_LT(sound_before, src_sound_packets.size());
            EXPECT_NEAR(sound.front().pts + offset, src_sound_packets[sound_before].pts, 0.002)
                << "the run's sound against its pictures";
            sound_before += sound.size();
            const auto md5s = sound_md5s(served.files[r], false);
            served_sound.insert(served_sound.end(), md5s.begin(), md5s.end());
          } else {
            // A copied run after the first one begins its sound where its
            // first picture, a keyframe, decodes; a converted run and the
            // first run of a play from part way in, with their first
            // picture.
            double from = src_sound.start;
            if ((play_kind.transcode || r == 0) && (r > 0 || play_kind.start_ms > 0)) {
              from = src_times[before - times.size()];
            } else if (r > 0 || play_kind.start_ms > 0) {
              const auto key =
                  std::find_if(src_video.begin(), src_video.end(), [&](const Packet& p) {
                    return std::abs(p.pts - src_times[before - times.size()]) < 1e-4;
                  });
              ASSERT_NE(key, src_video.end());
              from = key->dts;
            }
            const Sound sound = decoded_sound(served.files[r]);
            ASSERT_GE(sound.start, 0);
            EXPECT_NEAR(sound.start + offset, from, frame)
                << "the run's sound against its pictures";
            if (r == 0) sound_from = from;
            sound_seconds += sound.seconds;
          }
        }
        EXPECT_EQ(before, src_times.size());
        if (sound_copied) {
          const std::vector<std::string> want(src_sound_md5s.begin() + first_sound,
                                              src_sound_md5s.end());
          EXPECT_EQ(served_sound.size(), want.size());
          const auto [a, b] =
              std::mismatch(served_sound.begin(), served_sound.end(), want.begin(), want.end());
          EXPECT_TRUE(a == served_sound.end() && b == want.end())
              << "the sound differs from its packet " << (b - want.begin());
        } else {
          // Converted, the runs' sound lasts as the source's does, give or
          // take the frame each run's encoder fills out at its end.
          EXPECT_NEAR(sound_seconds, src_sound.seconds - (sound_from - src_sound.start),
                      0.035 * served.files.size());
        }
      };
      check();
      manager_->stop_all();
    }
  }
}

// Phones and cameras time their pictures in 1/600 s, with B-frames (an
// MP4 with AAC, a MOV with PCM that the client hears converted): an event
// play that copies such a picture, from the start and from part way in,
// plays to the file's end with every picture once, and lists each segment
// at its media's length, so that each run begins where the playlist puts
// it and the playlist lasts as long as what it serves. FFmpeg's muxer
// listed a run's last segment of 2 s as about 0.1 s, which the server read
// as the file's end: the play closed after its first run, with no error.
TEST_F(EventJoinRoutes, APictureTimedInSixHundredthsPlaysToItsEnd) {
  vc::testing::TempDir made;
  constexpr std::string_view kCopied =
      R"({"containers":["webm"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  auto camera = [](std::string sound) {
    return std::vector<std::string>{"-c:v",
                                    "libx264",
                                    "-preset",
                                    "veryfast",
                                    "-g",
                                    "60",
                                    "-bf",
                                    "2",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-c:a",
                                    sound,
                                    "-video_track_timescale",
                                    "600"};
  };
  const JoinSource sources[] = {{"phone clip", "mp4", camera("aac"), 30, 10},
                                {"camera clip with pcm", "mov", camera("pcm_s16le"), 30, 10}};
  for (const JoinSource& src : sources) {
    const std::string film = make_join_source(made.path(), src);
    const auto source = joined_picture_md5s({film}, "h264", made.file("source.es"));
    ASSERT_EQ(source.size(), 300u) << src.name;
    const double film_seconds =
        std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                         "csv=p=0", film})
                      .c_str());
    for (int64_t start_ms : {int64_t{0}, int64_t{2500}}) {
      SCOPED_TRACE(fmt::format("{} from {} ms", src.name, start_ms));
      const Title t = title("PG", 0, film);
      const Sent s = play(ana_, t.file, kCopied,
                          start_ms > 0 ? fmt::format(R"(,"startMs":{})", start_ms) : "");
      ASSERT_EQ(s.status, 200) << s.body;
      ASSERT_EQ(text(s, "playlist"), "event") << s.body;
      const ReadPlay read = read_event_play(play_files(ana_, text(s, "url")), 60s);
      ASSERT_TRUE(read.closed) << read.last_playlist;
      ASSERT_GE(read.runs.size(), 2u) << read.last_playlist;
      std::vector<std::string> files;
      for (size_t i = 0; i < read.runs.size(); ++i) {
        files.push_back(made.file(fmt::format("{}-{}-run{}.mp4", t.file, start_ms, i)));
        ASSERT_TRUE(io::write_file_atomic(files.back(), read.runs[i]));
      }
      // Every picture once, in order, from the first one served to the
      // file's last.
      const auto got = joined_picture_md5s(files, "h264", made.file("served.es"));
      ASSERT_FALSE(got.empty());
      const size_t first = std::find(source.begin(), source.end(), got.front()) - source.begin();
      ASSERT_LT(first, source.size()) << "the first picture served is none of the source's";
      EXPECT_EQ(first == 0, start_ms == 0) << "the first picture served is " << first;
      EXPECT_EQ(got.size(), source.size() - first) << "pictures served";
      EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin() + first))
          << "the pictures served are not the source's, once and in order";

      // Each run where the playlist puts it: its first sample on the runs'
      // common clock against the first run's, within a frame; and the
      // playlist as long as the runs.
      const std::vector<double> listed = playlist_run_starts(read.last_playlist);
      ASSERT_EQ(listed.size(), read.runs.size()) << read.last_playlist;
      const double frame = 1.0 / src.rate;
      double origin = 0, last_end = 0;
      std::string runs;
      for (size_t r = 0; r < read.runs.size(); ++r) {
        const RunClock c = run_clock(read.runs[r]);
        const double begins = std::min(c.picture_start, c.sound_start);
        if (r == 0) origin = begins;
        last_end = c.sound_end;
        runs += fmt::format("run {}: listed at {:.4f}, its media at {:.4f}\n", r, listed[r],
                            begins - origin);
        EXPECT_NEAR(listed[r], begins - origin, frame) << runs;
      }
      double listed_end = 0;
      for (const auto& line : split(read.last_playlist, '\n'))
        if (line.starts_with("#EXTINF:")) listed_end += std::atof(line.c_str() + 8);
      EXPECT_NEAR(listed_end, last_end - origin, frame) << read.last_playlist;
      EXPECT_NEAR(listed_end + number(s, "startMs") / 1000.0, film_seconds, 0.1)
          << read.last_playlist;
      manager_->stop_all();
    }
  }
}

// An FFmpeg without libx265, as its detection found it.
class EventRoutesWithoutX265 : public EventJoinRoutes {
 protected:
  void SetUp() override {
    ffmpeg_ = media_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(ffmpeg_, R"(#!/bin/sh
for a in "$@"; do
  [ "$a" = libx265 ] && { echo "Unknown encoder 'libx265'" >&2; exit 1; }
done
exec ffmpeg "$@"
)",
                                      0755));
    EventJoinRoutes::SetUp();
  }
  hwdevice::Capabilities manager_caps() override {
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    caps.detected = Time::now();
    return caps;
  }
};

// A start-trimmed HEVC file played copied from its start, where FFmpeg has
// no libx265 to convert its first pictures with: the play copies from the
// hidden keyframe, as before its first run converted, every picture the
// file holds once, and says why. The first run asked for libx265 and the
// play failed to start.
TEST_F(EventRoutesWithoutX265, AStartTrimmedHevcFileIsCopiedWhole) {
  vc::testing::TempDir made;
  const JoinSource src{"start-trimmed hevc mp4", "mp4", hevc_encoding(false), 24, 10, false,
                       JoinSource::Resume::No,   2.3};
  const std::string film = make_join_source(made.path(), src);
  const Title t = title("PG", 0, film);
  const Sent s = play(
      ana_, t.file,
      R"({"containers":["webm"],"videoCodecs":["hevc"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})");
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(text(s, "playlist"), "event") << s.body;
  const ReadPlay read = read_event_play(play_files(ana_, text(s, "url")), 60s);
  ASSERT_TRUE(read.closed) << read.last_playlist;
  ASSERT_GE(read.runs.size(), 2u) << read.last_playlist;
  std::vector<std::string> files;
  for (size_t i = 0; i < read.runs.size(); ++i) {
    files.push_back(made.file(fmt::format("run{}.mp4", i)));
    ASSERT_TRUE(io::write_file_atomic(files.back(), read.runs[i]));
  }
  EXPECT_EQ(joined_picture_md5s(files, "hevc", made.file("served.es")),
            joined_picture_md5s({film}, "hevc", made.file("source.es")));
  EXPECT_EQ(manager_log_.second->count(
                "event play: the start-trimmed file's hidden lead is copied, not converted"),
            1);
}

// An AVI with B-frames whose stored record was written before the
// pictures' order was probed: the play converts its picture, as it does
// for one known to have them, since a copy would have no times to give
// them. It was copied with no times, and its play did not start.
TEST_F(EventJoinRoutes, AnAviStoredBeforeItsPictureOrderWasProbedIsConverted) {
  vc::testing::TempDir made;
  const JoinSource src{"avi with B-frames",
                       "avi",
                       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "48",
                        "-bf", "2", "-c:a", "libmp3lame"},
                       24,
                       4};
  const Title t = title("PG", 0, make_join_source(made.path(), src));
  auto stored = q_->get_media_file(ctx_, t.file);
  ASSERT_TRUE(stored && stored->probe);
  std::string record = *stored->probe;
  const size_t at = record.find(R"(,"reorderDepth":)");
  ASSERT_NE(at, std::string::npos) << record;
  record.erase(at, record.find_first_of("}", at) - at);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", record, t.file));
  const Sent s = play(
      ana_, t.file,
      R"({"containers":["webm"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(text(s, "mode"), "transcode") << s.body;
  manager_->stop_all();
}

// Read as FFmpeg and a player that asks for the init again and again: an
// event transcode and an event remux over the real server on loopback,
// FFmpeg's HLS reader playing each live (it asks for the init at every
// reload of the playlist) while the first run's init is asked for every
// 50 ms with FFmpeg's own range (from byte 0). FFmpeg never fails to open
// an init and reads the play whole, every picture once and at its time on
// the file's clock; every answer for the init is the whole init (the first
// run's bytes) or a not-ready answer to try again with nothing cached;
// never an empty one, never 416. Each run's FFmpeg emptied the init as it
// started and wrote it again a while later: asks in between met 416 with
// an hour's cache, and FFmpeg, meeting one, ended early with part of the
// play. Each run's times began again at 0: FFmpeg's reader, which hands
// the runs to one MP4 reader, read the first run and nothing after it.
TEST_F(EventJoinRoutes, TheInitIsWholeOrNotReadyWhileRunsStart) {
  vc::testing::TempDir made;
  constexpr std::string_view kCopied =
      R"({"containers":["webm"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  const JoinSource src{"h264 and aac",
                       "mp4",
                       {"-c:v", "libx264", "-preset", "veryfast", "-g", "48", "-keyint_min", "48",
                        "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"}};
  const std::string film = make_join_source(made.path(), src);
  const std::vector<double> src_times = sorted_times(packets_of(film, "v:0"));
  const size_t pictures = src_times.size();
  ASSERT_GT(pictures, 200u);
  const std::vector<std::string> src_pictures = playback::small_pictures(film, 100000);
  ASSERT_EQ(src_pictures.size(), pictures);
  Loopback loopback;
  ASSERT_NO_FATAL_FAILURE(serve_on_loopback(loopback));
  const std::string& query = loopback.query;

  struct Play {
    const char* name;
    std::string_view client;
    const char* mode;
  };
  const Play plays[] = {{"event transcode", kSmallHls, "transcode"},
                        {"event remux", kCopied, "remux"}};
  for (const Play& p : plays) {
    SCOPED_TRACE(p.name);
    auto check = [&] {
      const Title t = title("PG", 0, film);
      const Sent s = play(ana_, t.file, p.client);
      ASSERT_EQ(s.status, 200) << s.body;
      ASSERT_EQ(text(s, "playlist"), "event") << s.body;
      ASSERT_EQ(text(s, "mode"), p.mode) << s.body;
      const std::string url = text(s, "url");
      const std::string base = fmt::format("http://127.0.0.1:{}{}", loopback.server->port(),
                                           url.substr(0, url.rfind('/') + 1));

      struct Answer {
        int status = 0;
        std::string body, cache, retry_after;
      };
      std::vector<Answer> answers;
      std::atomic<bool> done{false};
      std::thread asker([&] {
        httpx::Client client;
        while (!done.load()) {
          httpx::Request r{.method = "GET", .url = base + "init.mp4" + query};
          r.headers.push_back({"Range", "bytes=0-"});
          auto got = client.send(ctx_, r);
          if (got)
            answers.push_back(
                {got->status, got->body, got->header("Cache-Control"), got->header("Retry-After")});
          std::this_thread::sleep_for(50ms);
        }
      });
      // FFmpeg's HLS reader, as FFmpeg-based players read the play, asks
      // for the init again at every reload of the playlist while it plays;
      // the picture it reads is kept as it came for the checks below, with
      // the times the reader gives (FFmpeg's own program would mend times
      // that go back, a player does not).
      const std::string got = made.file(fmt::format("{}-read.nut", p.mode));
      auto reader = ffexec::command(
          Context{}, "ffmpeg",
          ffexec::ffmpeg_args({"-y", "-v", "warning", "-copyts", "-live_start_index", "0", "-i",
                               base + "index.m3u8" + query, "-map", "0:v:0", "-c", "copy", "-f",
                               "nut", got}));
      const Status read = reader->run();
      done.store(true);
      asker.join();
      EXPECT_TRUE(read) << read.error().message();
      const std::string said = reader->tail().string();
      EXPECT_EQ(said.find("initialization section"), std::string::npos) << said;
      const Sent closed = run(frame_.router->handler(), [&] {
        TestRequest r{.target = url};
        r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
        return r;
      }());
      ASSERT_EQ(closed.status, 200);
      ASSERT_GE(playlist_run_starts(closed.body).size(), 3u) << "joins\n" << closed.body;

      // Every picture of the file once, in order, each at its time
      // against the first.
      std::vector<size_t> index;
      for (const auto& picture : playback::small_pictures(got, 100000))
        index.push_back(playback::closest(src_pictures, picture));
      std::vector<size_t> all(pictures);
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      EXPECT_EQ(index, all) << "the pictures FFmpeg read of the play\n" << said;
      const std::vector<double> times = sorted_times(packets_of(got, "v:0"));
      ASSERT_EQ(times.size(), pictures) << said;
      std::vector<std::string> off;
      for (size_t i = 0; i < times.size(); ++i)
        if (std::abs(times[i] - times[0] - (src_times[i] - src_times[0])) > 0.5 / src.rate)
          off.push_back(fmt::format("{} at {:.4f} s, read at {:.4f} s", i,
                                    src_times[i] - src_times[0], times[i] - times[0]));
      EXPECT_EQ(off.size(), 0u) << "pictures read off their times, first "
                                << (off.empty() ? "" : off.front());

      ASSERT_FALSE(answers.empty());
      const Answer* whole = nullptr;
      size_t not_ready = 0, refused = 0, other = 0;
      for (const Answer& a : answers) {
        if (a.status == 503) {
          ++not_ready;
          EXPECT_FALSE(a.retry_after.empty());
          EXPECT_EQ(a.cache, "");
        } else if ((a.status != 200 && a.status != 206) || a.body.empty()) {
          ++refused;
        } else {
          if (!whole) whole = &a;
          if (a.body != whole->body) ++other;
          EXPECT_EQ(a.cache, "no-cache") << "a cache between asks again before it serves the init";
        }
      }
      EXPECT_EQ(refused, 0u) << "asks of " << answers.size()
                             << " answered empty or refused, such as " << [&] {
                                  for (const Answer& a : answers)
                                    if (a.status != 200 && a.status != 206 && a.status != 503)
                                      return fmt::format("{} ({})", a.status, a.cache);
                                  return std::string("an empty init");
                                }();
      EXPECT_EQ(other, 0u) << "inits of other bytes than the first";
      EXPECT_LT(not_ready, answers.size());
    };
    check();
    manager_->stop_all();
  }
}

// ---- plays generated over the kinds of file ----

// Runs of 2 s over the generated sources of 8 s, a keyframe a second: a
// play from the start joins three times or more.
class FileKindPlays : public PlaybackRoutes, public ::testing::WithParamInterface<size_t> {
 protected:
  playback::ResourceLimits resources() override {
    return {.event_ahead = 2s, .event_keep_behind = 0s};
  }
  // The recorder over a fake tuner, as serve builds them, for the growing
  // cases: the tuner's one channel sends whatever source a case names.
  void more_services(Deps& d) override {
    store_ = std::make_unique<settings::Store>(*q_);
    auto fake = tuner::FakeTuner::start({.tuners = 1});
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->set_lineup_body(lineup(""));
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    ASSERT_TRUE(tuners_->add(ctx_, "192.168.77.2", "Den").has_value());
    ASSERT_TRUE(tuners_->set_access(ctx_, "everyone").has_value());
    const auto channels = tuners_->channels(ctx_, true);
    ASSERT_TRUE(channels.has_value());
    ASSERT_EQ(channels->size(), 1u);
    channel_ = channels->front().id;
    tv_ = media_.file("TV");
    std::filesystem::create_directories(tv_);
    auto lib = q_->create_library(ctx_, "tv", "TV", tv_);
    ASSERT_TRUE(lib.has_value());
    auto svc = dvr::Service::create(*q_, *store_, *tuners_, {.clock = &clock_});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    dvr_ = std::move(*svc);
    dvr::Settings set;
    set.enabled = true;
    set.access = "everyone";
    set.tv_library_id = lib->id;
    set.tv_path = tv_;
    set.pad_before = 0;
    set.pad_after = 0;
    set.min_free_bytes = 0;
    ASSERT_TRUE(dvr_->set_settings(ctx_, set).has_value());
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.dvr = dvr_.get();
  }
  void TearDown() override {
    PlaybackRoutes::TearDown();
    if (dvr_) dvr_->close();
  }
  static std::string lineup(const std::string& film, double seconds = 1) {
    return fmt::format(
        R"([{{"GuideNumber":"3.1","GuideName":"Fake Three","URL":"http://192.168.77.2:5004/auto/v3.1",)"
        R"("FakeStream":"file","FakeFile":{},"FakeSeconds":{}}}])",
        json::serialize(json::value(film)), seconds);
  }

  // A recording in progress of a source: the tuner sends the source once,
  // at about its rate, into a capture that begins now; the fake clock (the
  // recorder's and the routes') follows the time that really passes, and
  // once the capture holds the whole source its programme ends and the
  // recorder finishes it, as a player goes on reading.
  struct Capture {
    FileKindPlays& t;
    std::string id;
    Time started;
    std::atomic<bool> leaving{false}, whole{false};
    std::thread keeper, finisher;

    Capture(FileKindPlays& test, const std::string& film, double seconds) : t(test) {
      t.fake_->set_lineup_body(lineup(film, seconds));
      started = t.clock_.now();
      const Time end = started.add(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))
                           .add(std::chrono::seconds(4));
      auto r = t.dvr_->manual(t.ctx_, dvr::Owner{.user_id = t.ana_, .name = "ana", .admin = true},
                              {.channel_id = t.channel_,
                               .start = started,
                               .end = end,
                               .repeat = "once",
                               .zone = "UTC",
                               .name = "Evening news"});
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r) return;
      id = r->id;
      t.dvr_->tick(t.ctx_, started);
      keeper = std::thread([this] {
        auto last = std::chrono::steady_clock::now();
        while (!leaving.load()) {
          std::this_thread::sleep_for(20ms);
          const auto now = std::chrono::steady_clock::now();
          t.clock_.advance(std::chrono::duration_cast<Duration>(now - last));
          last = now;
        }
      });
      const auto size = std::filesystem::file_size(film);
      finisher = std::thread([this, size, end] {
        const bool held = vc::testing::eventually(
            [&] {
              if (leaving.load()) return true;
              auto src = t.dvr_->source(t.ctx_, id);
              std::error_code e;
              return src && std::filesystem::file_size(src->path, e) >= size && !e;
            },
            180s);
        if (!held || leaving.load()) return;
        // The programme's end: the recorder's next pass finishes it.
        const Time now = t.clock_.now();
        if (now < end) t.clock_.advance(end.since(now));
        t.dvr_->tick(t.ctx_, t.clock_.now());
        whole.store(true);
      });
    }
    ~Capture() {
      leaving.store(true);
      if (keeper.joinable()) keeper.join();
      if (finisher.joinable()) finisher.join();
      // A case that ended before the capture did (a failure) stops it, so
      // that the tuner is free for the next case: with the clock no longer
      // kept, the programme's end would never come.
      if (id.empty() || whole.load()) return;
      const dvr::Owner ana{.user_id = t.ana_, .name = "ana", .admin = true};
      Status stopped = t.dvr_->cancel(t.ctx_, id, ana);
      EXPECT_TRUE(stopped) << stopped.error().message();
      EXPECT_TRUE(vc::testing::eventually(
          [&] {
            t.dvr_->tick(t.ctx_, t.clock_.now());
            auto r = t.dvr_->get(t.ctx_, id, ana);
            return r && r->state != dvr::kRecording;
          },
          60s))
          << "the capture still holds the tuner";
    }
    // Waits until the capture holds ms of the source, on the recorder's clock.
    bool holds(int64_t ms) const {
      return vc::testing::eventually(
          [&] { return t.clock_.now() >= started.add(std::chrono::milliseconds(ms)); }, 120s);
    }
  };
  Sent recording_request(std::string method, const std::string& id, std::string_view what,
                         std::string body) {
    TestRequest r{.method = std::move(method),
                  .target = fmt::format("/api/live-tv/recordings/{}/{}", id, what),
                  .body = std::move(body)};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
    r.headers.emplace_back("Content-Type", "application/json");
    return run(frame_.router->handler(), r);
  }
  Sent play_recording(const std::string& id, const std::string& client, std::string extra = "") {
    return recording_request("POST", id, "playback",
                             fmt::format(R"({{"profile":{}{}}})", client, extra));
  }
  // The first answer of a capture that can be played: until it holds a
  // picture the recorder asks the player to come back.
  Sent first_play_of(const std::string& id, const std::string& client, std::string extra = "") {
    Sent s;
    vc::testing::eventually(
        [&] {
          s = play_recording(id, client, extra);
          return s.status != 409;
        },
        120s);
    return s;
  }

  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<dvr::Service> dvr_;
  std::string channel_, tv_;

  // The cases split in this many parts, each a ctest test of its own, run
  // side by side; part p runs the cases p, p + kParts, ...
  static constexpr size_t kParts = 8;
  static constexpr int64_t kSeekMs = 2500;  // between two keyframes
  // The place a resume reports, far from the file's end as the length says,
  // and the start it gives (the watch state's place less the resume's 5 s).
  static constexpr int64_t kReportedMs = 10'700;
  static constexpr int64_t kResumedMs = 5'700;
  // How far from the time asked a play of a capture may begin: the byte its
  // rate puts the time at lies up to a GOP (1 s) either way of the picture
  // shown then, and a copied play begins on the next keyframe.
  static constexpr double kGrowingStartSlack = 2.0;

  // The profile that asks the play of the kind: a container the client
  // does not take (so nothing plays direct), every picture codec made and,
  // for a remux, every sound codec; for converted sound all but the file's.
  static std::string profile(const playback::kinds::Kind& k) {
    using playback::kinds::Play;
    if (k.play == Play::Transcode) return std::string(kSmallHls);
    std::vector<std::string> sound{"aac", "ac3", "eac3", "mp3", "opus", "pcm"};
    if (k.play == Play::ConvertedSound) {
      std::string own = playback::kinds::sound_codec(k);
      if (own.starts_with("pcm_")) own = "pcm";
      std::erase(sound, own);
    }
    std::vector<std::string> quoted;
    for (const auto& s : sound) quoted.push_back(fmt::format(R"("{}")", s));
    return fmt::format(
        R"({{"containers":["{}"],"videoCodecs":["h264","h264high10","hevc","hevc10","mpeg2video","vp9"],"audioCodecs":[{}],"hdr":false,"subtitleFormats":[]}})",
        k.container == playback::kinds::Container::WebM ? "mp4" : "webm", fmt::join(quoted, ","));
  }

  // The made file is the kind asked for: its picture codec, depth, clock
  // and B-frames, its sound tracks, and how it starts.
  static void check_source(const playback::kinds::Kind& k, const std::string& film) {
    using namespace playback::kinds;
    // The first line only: a transport stream lists its streams under its
    // program too.
    auto video = [&](std::string_view entry) {
      const auto lines =
          split(ffmpeg_out("ffprobe",
                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            fmt::format("stream={}", entry), "-of", "default=nw=1:nk=1", film}),
                '\n');
      return lines.empty() ? std::string() : std::string(trim(lines.front()));
    };
    EXPECT_EQ(video("codec_name"), picture_codec(k));
    EXPECT_EQ(video("pix_fmt").find("10le") != std::string::npos, ten_bit(k.picture));
    if (mp4_family(k.container) && k.time_base != TimeBase::Default) {
      static constexpr std::array kClocks{"1/600", "1/1000", "1/15360", "1/90000"};
      EXPECT_EQ(video("time_base"), kClocks[static_cast<size_t>(k.time_base)]);
    }
    if (!webm_picture(k)) {
      const auto types =
          split(ffmpeg_out("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=pict_type", "-of", "default=nw=1:nk=1", film}),
                '\n');
      EXPECT_EQ(std::count(types.begin(), types.end(), "B") > 0, k.b_frames != BFrames::None)
          << "B-frames";
    }
    // Each sound track once by its index (a transport stream lists its
    // streams under its program too).
    std::map<int, std::string> sound;
    for (const auto& line :
         split(ffmpeg_out("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                      "stream=index,codec_name", "-of", "csv=p=0", film}),
               '\n')) {
      const auto f = split(trim(line), ',');
      if (f.size() >= 2) sound[std::atoi(f[0].c_str())] = f[1];
    }
    const size_t tracks = k.sound == playback::kinds::Sound::None        ? 0
                          : k.sound == playback::kinds::Sound::TwoTracks ? 2
                                                                         : 1;
    ASSERT_EQ(sound.size(), tracks);
    if (tracks > 0) {
      EXPECT_EQ(sound.begin()->second, sound_codec(k));
    }
    const std::vector<Packet> pictures = packets_of(film, "v:0");
    ASSERT_FALSE(pictures.empty());
    const std::vector<double> times = sorted_times(pictures);
    double widest = 0, narrowest = 1e9;
    for (size_t i = 1; i < times.size(); ++i) {
      widest = std::max(widest, times[i] - times[i - 1]);
      narrowest = std::min(narrowest, times[i] - times[i - 1]);
    }
    if (k.start == Start::Gap) {
      EXPECT_GT(widest, kGapSeconds) << "the hole in the file's times";
    } else if (k.rate == Rate::Variable) {
      EXPECT_GT(widest, narrowest * 1.5) << "pictures of more than one length";
    }
    if (k.start == Start::Trimmed) {
      EXPECT_GT(std::count_if(pictures.begin(), pictures.end(), [](auto& p) { return p.hidden; }),
                0)
          << "pictures the edit list hides";
    }
    if (k.start == Start::Wrapping) {
      // The pictures' ticks as stored: from near 2^33 over to near 0.
      int64_t low = INT64_MAX, high = 0;
      for (const auto& line :
           split(ffmpeg_out("ffprobe",
                            {"-v", "error", "-correct_ts_overflow", "0", "-select_streams", "v:0",
                             "-show_entries", "packet=pts", "-of", "default=nw=1:nk=1", film}),
                 '\n')) {
        if (trim(line).empty() || trim(line) == "N/A") continue;
        low = std::min<int64_t>(low, std::atoll(line.c_str()));
        high = std::max<int64_t>(high, std::atoll(line.c_str()));
      }
      EXPECT_GT(high, (int64_t{1} << 33) - 90'000 * 10) << "the clock before its wrap";
      EXPECT_LT(low, 90'000 * 10) << "the clock after its wrap";
    }
  }

  static const ::testing::TestResult& result() {
    return *::testing::UnitTest::GetInstance()->current_test_info()->result();
  }
  static int result_parts() { return result().total_part_count(); }
  static bool fatal_since(int from) {
    for (int i = from; i < result().total_part_count(); ++i)
      if (result().GetTestPartResult(i).fatally_failed()) return true;
    return false;
  }

  // Plays the cases of the input this part holds: of the rows with that
  // input, the p-th, the (p + parts)-th, ...
  void play_cases(playback::kinds::Input input, size_t parts) {
    const std::vector<vc::testing::Row> rows = playback::kinds::cases();
    Loopback loopback;
    ASSERT_NO_FATAL_FAILURE(serve_on_loopback(loopback));
    vc::testing::TempDir made;
    size_t ran = 0, of_input = 0;
    // VC_FILE_KIND_CASE=n runs case n alone (in the part that holds it).
    const char* only = std::getenv("VC_FILE_KIND_CASE");
    for (size_t i = 0; i < rows.size(); ++i) {
      const playback::kinds::Kind k = playback::kinds::kind_of(rows[i]);
      if (k.input != input || of_input++ % parts != GetParam()) continue;
      if (only != nullptr && std::to_string(i) != only) continue;
      SCOPED_TRACE(
          fmt::format("case {} of {}: {}", i, rows.size(), playback::kinds::name_of(rows[i])));
      auto film = playback::kinds::source(made.path(), k);
      ASSERT_TRUE(film) << film.error().message();
      [&] {
        // A fatal failure of this case's source, not of an earlier case's
        // (which would leave every later case of the part unplayed).
        const int before = result_parts();
        check_source(k, *film);
        if (fatal_since(before)) return;
        play_kind(k, *film, loopback);
      }();
      manager_->stop_all();
      ++ran;
    }
    EXPECT_TRUE(ran > 0 || only != nullptr || of_input <= GetParam());
  }

  // Plays the kind through the routes as a player does and judges it by
  // what holds for every kind: read by FFmpeg over loopback as one stream,
  // every picture the file shows from the first one served comes once, at
  // its time on the file's clock, and is the source's (MD5-equal where
  // copied, the most alike where converted), to the file's last; copied
  // sound is every source packet once from the first served, at its time;
  // converted sound goes on with no gap or overlap to the sound's end. The
  // start answered is the first picture's: the keyframe at or before the
  // asked time where the picture is copied, within a picture of it where
  // converted. Read as hls.js lays runs one after another, every run lies
  // within a picture of where the playlist puts it, and its pictures show
  // where the file has them against the start: the first run's first
  // picture at its own time, every later run with the same offset.
  void play_kind(const playback::kinds::Kind& k, const std::string& film, const Loopback& lo) {
    using namespace playback::kinds;
    const bool growing = k.input == Input::Growing;
    const Title t = growing ? Title{} : title("PG", 0, film);
    const std::string client = profile(k);
    Sent s;
    int64_t asked_ms = 0;
    std::optional<Capture> capture;
    if (growing) {
      const double seconds =
          std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                           "csv=p=0", film})
                        .c_str());
      ASSERT_GT(seconds, 0);
      capture.emplace(*this, film, seconds);
      ASSERT_FALSE(capture->id.empty());
      const std::string& id = capture->id;
      if (k.from == From::Start) {
        s = first_play_of(id, client);
      } else if (k.from == From::Seek) {
        const Sent first = first_play_of(id, client);
        ASSERT_EQ(first.status, 200) << first.body;
        asked_ms = kSeekMs;
        // Asked once the capture holds the recorder's edge past it.
        ASSERT_TRUE(capture->holds(asked_ms + 8000));
        s = play_recording(
            id, client,
            fmt::format(R"(,"playId":"{}","startMs":{})", text(first, "playId"), asked_ms));
      } else {
        // The place kept once watched so far, then a new play from it, as
        // the Recordings page resumes.
        ASSERT_TRUE(capture->holds(kResumedMs + 8000));
        const Sent kept = recording_request("PUT", id, "progress",
                                            fmt::format(R"({{"positionMs":{}}})", kResumedMs));
        ASSERT_EQ(kept.status, 200) << kept.body;
        asked_ms = number(kept, "positionMs");
        EXPECT_EQ(asked_ms, kResumedMs) << kept.body;
        s = first_play_of(id, client, fmt::format(R"(,"startMs":{})", asked_ms));
        EXPECT_EQ(number(s, "resumeMs"), kResumedMs) << s.body;
      }
      ASSERT_EQ(s.status, 200) << s.body;
      EXPECT_TRUE(s.json().as_object().contains("growing")) << s.body;
    } else if (k.from == From::Start) {
      s = play(ana_, t.file, client);
    } else if (k.from == From::Seek) {
      const Sent first = play(ana_, t.file, client);
      ASSERT_EQ(first.status, 200) << first.body;
      asked_ms = kSeekMs;
      s = play(ana_, t.file, client,
               fmt::format(R"(,"playId":"{}","startMs":{})", text(first, "playId"), asked_ms));
    } else {
      const Sent reported = report(
          ana_, t.file, fmt::format(R"({{"positionMs":{},"durationMs":600000}})", kReportedMs),
          "127.0.0.1");
      ASSERT_EQ(reported.status, 200) << reported.body;
      asked_ms = kResumedMs;
      s = play(ana_, t.file, client);
      EXPECT_EQ(number(s, "resumeMs"), kResumedMs) << s.body;
    }
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(text(s, "playlist"), "event") << s.body;
    // An AVI with B-frames tells no picture times a copy could keep, so its
    // picture is converted; PCM sound is copied into some plays only.
    const bool avi_reordered = k.container == Container::Avi && k.b_frames != BFrames::None;
    const bool pcm = k.sound == playback::kinds::Sound::Pcm;
    const std::string mode = k.play == Play::Transcode || avi_reordered ? "transcode"
                             : k.play == Play::ConvertedSound           ? "audio"
                                                                        : "remux";
    if (pcm && mode == "remux") {
      ASSERT_TRUE(text(s, "mode") == "remux" || text(s, "mode") == "audio") << s.body;
    } else {
      ASSERT_EQ(text(s, "mode"), mode) << s.body;
    }
    const json::value answer = s.json();
    const bool has_sound = k.sound != playback::kinds::Sound::None;
    const bool sound_copied = has_sound && answer.at("audio").at("copy").as_bool();
    const bool picture_copied = text(s, "mode") != "transcode";
    const std::string url = text(s, "url");
    // A bound for a play that never ends, far above what a loaded machine
    // takes for its few seconds.
    const ReadPlay read = read_event_play(play_files(ana_, url), growing ? 60s : 180s);
    ASSERT_TRUE(read.closed) << read.last_playlist.substr(0, 2000);
    if (capture) {
      EXPECT_TRUE(capture->whole.load()) << "the play closed before the capture held the source";
    }
    // From the start and from the seek the play joins twice at least; the
    // resume's few seconds may fit one run.
    ASSERT_GE(read.runs.size(), k.from == From::Start  ? 3u
                                : k.from == From::Seek ? 2u
                                                       : 1u)
        << "joins\n"
        << read.last_playlist;

    // Read whole as one stream, as FFmpeg-based players read it.
    const ReadMedia whole =
        read_media(fmt::format("http://127.0.0.1:{}{}index.m3u8{}", lo.server->port(),
                               url.substr(0, url.rfind('/') + 1), lo.query));
    const bool adts = k.container == Container::MpegTs && sound_copied && sound_codec(k) == "aac";
    const ReadMedia want = read_media(film, adts);
    ASSERT_FALSE(whole.pictures.empty()) << whole.said;
    ASSERT_GT(want.pictures.size(), 100u);
    const double file_start =
        std::atof(ffmpeg_out("ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of",
                                         "csv=p=0", film})
                      .c_str());
    // The served clock against the file's: every run goes on from the
    // file's clock moved by kEventClockUs, a capture's too (the recording's
    // clock is the source's, from its first packet).
    double shift = file_start - playback::kEventClockUs / 1e6;
    const double frame = 1.0 / rate_of(k.rate);
    // The pictures converted: every one of a transcode; of a copied play
    // from a trimmed file's start, its first run's (a copy would show the
    // lead its edit list hides).
    size_t converted = 0;
    if (!picture_copied) {
      converted = SIZE_MAX;
    } else if (k.start == Start::Trimmed && k.from == From::Start) {
      const std::string run0 = media_.file(fmt::format("{}-run0.mp4", t.file));
      ASSERT_TRUE(io::write_file_atomic(run0, read.runs.front()));
      converted = packets_of(run0, "v:0").size();
    }
    auto tolerance = [&](size_t read_index) { return read_index < converted ? frame / 2 : 0.002; };

    // The picture the play should begin with, on the file's clock: the
    // file's first, the keyframe at or before the asked time (copied), or
    // the one showing at the asked time (converted).
    const double asked = file_start + asked_ms / 1000.0;
    const double start_s = number(s, "startMs") / 1000.0;
    size_t first_want = 0;
    if (asked_ms > 0 && growing) {
      // A capture is entered at the byte its rate puts the time asked at:
      // the play begins on the picture the start answered, a keyframe
      // where the picture is copied, near the time asked.
      while (first_want < want.pictures.size() &&
             want.pictures[first_want].time < file_start + start_s - 0.0015)
        ++first_want;
      ASSERT_LT(first_want, want.pictures.size()) << s.body;
      EXPECT_NEAR(want.pictures[first_want].time - file_start, start_s, 0.0015)
          << "the start answered is none of the source's pictures";
      if (picture_copied) {
        const double at = want.pictures[first_want].time;
        const std::vector<Packet> all = packets_of(film, "v:0");
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Packet& p) {
          return p.key && std::abs(p.pts - at) < 1e-4;
        })) << "the start answered is no keyframe";
      }
      EXPECT_NEAR(start_s, asked_ms / 1000.0, kGrowingStartSlack) << "the start answered";
    } else if (asked_ms > 0) {
      if (picture_copied) {
        std::optional<double> key;
        // Every keyframe the file shows (a wrapped clock's lie before 0).
        for (const Packet& p : packets_of(film, "v:0"))
          if (p.key && !p.hidden && p.pts <= asked + 1e-4)
            key = std::max(key.value_or(p.pts), p.pts);
        ASSERT_TRUE(key) << "no keyframe before the asked time";
        for (first_want = 0;
             first_want < want.pictures.size() && want.pictures[first_want].time < *key - 1e-4;
             ++first_want) {
        }
      } else {
        while (first_want + 1 < want.pictures.size() &&
               want.pictures[first_want + 1].time <= asked + 1e-4)
          ++first_want;
      }
    }
    ASSERT_LT(first_want, want.pictures.size());
    if (asked_ms > 0 && !growing) {
      EXPECT_NEAR(start_s, want.pictures[first_want].time - file_start, 0.0015)
          << "the start answered against the first picture due";
      if (!picture_copied) {
        EXPECT_NEAR(start_s, asked_ms / 1000.0, frame) << "the start answered";
      }
    }

    const auto at = std::find_if(want.pictures.begin(), want.pictures.end(), [&](auto& p) {
      return std::abs(p.time - (whole.pictures.front().time + shift)) < tolerance(0);
    });
    ASSERT_NE(at, want.pictures.end())
        << "the first picture read, at " << whole.pictures.front().time + shift
        << " s on the file's clock, is at none of the source's times";
    const size_t first_read = at - want.pictures.begin();
    EXPECT_EQ(first_read, first_want) << "the first picture read";
    EXPECT_EQ(whole.pictures.size(), want.pictures.size() - first_read) << "pictures read whole\n"
                                                                        << whole.said;
    std::vector<std::string> like_src, like_read;
    if (converted > 0) {
      like_src = playback::small_pictures(film, 100000);
      like_read = playback::small_pictures(
          fmt::format("http://127.0.0.1:{}{}index.m3u8{}", lo.server->port(),
                      url.substr(0, url.rfind('/') + 1), lo.query),
          static_cast<int>(std::min<size_t>(converted, 100000)));
      ASSERT_EQ(like_src.size(), want.pictures.size());
    }
    std::vector<std::string> off;  // pictures not the source's of their time
    for (size_t i = 0; i < whole.pictures.size() && first_read + i < want.pictures.size(); ++i) {
      const ReadFrame& got = whole.pictures[i];
      const ReadFrame& src_picture = want.pictures[first_read + i];
      const bool same =
          i >= converted
              ? got.md5 == src_picture.md5
              : i < like_read.size() && playback::closest(like_src, like_read[i]) == first_read + i;
      if (!same || std::abs(got.time + shift - src_picture.time) > tolerance(i))
        off.push_back(fmt::format("picture {} at {:.4f} s read at {:.4f} s{}", first_read + i,
                                  src_picture.time, got.time + shift,
                                  same ? "" : ", another picture"));
    }
    EXPECT_EQ(off.size(), 0u) << "of " << whole.pictures.size() << " pictures read whole, first "
                              << (off.empty() ? "" : off[0])
                              << (off.size() > 1 ? ", last " + off.back() : "");

    if (has_sound) {
      ASSERT_FALSE(whole.sound.empty()) << whole.said;
      if (sound_copied) {
        ASSERT_NO_FATAL_FAILURE(expect_copied_sound(want, whole, shift));
      } else {
        size_t breaks = 0;
        for (size_t i = 1; i < whole.sound.size(); ++i)
          if (std::abs(whole.sound[i].time -
                       (whole.sound[i - 1].time + whole.sound[i - 1].duration)) > 0.001)
            ++breaks;
        EXPECT_EQ(breaks, 0u) << "gaps or overlaps in the sound read whole";
        const ReadFrame& last = whole.sound.back();
        ASSERT_FALSE(want.sound.empty());
        EXPECT_NEAR(last.time + last.duration + shift,
                    want.sound.back().time + want.sound.back().duration, 0.05)
            << "where the sound read whole ends";
      }
    }

    // Run by run, where hls.js lays each one (after the last run's end, by
    // its track that decodes first) against the playlist's place for it
    // and against the file's clock from the start answered.
    const std::vector<double> listed = playlist_run_starts(read.last_playlist);
    ASSERT_EQ(listed.size(), read.runs.size()) << read.last_playlist;
    const double clock_origin = file_start + start_s;
    // One frame of the track hls.js lays a run by (a sound frame may be the
    // longer), the clocks' rounding (a millisecond's) aside.
    const double sound_frame = want.sound.empty() ? 0 : want.sound.front().duration;
    const double within_a_picture = std::max(frame, sound_frame) + 0.0015;
    double placed_at = 0, first_offset = 0;
    std::string placements;
    for (size_t r = 0; r < read.runs.size(); ++r) {
      SCOPED_TRACE(fmt::format("run {}", r));
      const RunClock clock = run_clock(read.runs[r]);
      const Placement placed = place_after(clock, placed_at);
      placed_at = placed.end;
      placements += fmt::format("run {}: listed at {:.4f}, placed at {:.4f}, offset {:.4f}\n", r,
                                listed[r], placed.at, placed.offset);
      EXPECT_NEAR(placed.at, listed[r], within_a_picture) << "the run against its playlist time\n"
                                                          << placements;
      if (r == 0) {
        first_offset = placed.offset;
        // Its first picture shows at its time on the file's clock.
        const double shown = clock.picture_shown + placed.offset;
        EXPECT_NEAR(shown, want.pictures[first_want].time - clock_origin, within_a_picture)
            << "where hls.js shows the first picture\n"
            << placements;
      } else {
        // hls.js closes a hole in the file's times, as the playlist lists
        // the runs: the run after it shows the hole's length earlier.
        if (k.start == Start::Gap && placed.offset < first_offset - kGapSeconds / 2.0)
          first_offset -= kGapSeconds;
        EXPECT_NEAR(placed.offset, first_offset, within_a_picture)
            << "the run's pictures against the first run's\n"
            << placements;
      }
    }
  }
};

TEST_P(FileKindPlays, EveryKindOfFilePlaysWhole) {
  play_cases(playback::kinds::Input::Finished, kParts);
}

INSTANTIATE_TEST_SUITE_P(Part0, EventJoinMatrix, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Part1, EventJoinMatrix, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Part2, EventJoinMatrix, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Part3, EventJoinMatrix, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Part4, EventJoinMatrix, ::testing::Values(4));
static_assert(kJoinParts == 5, "one instantiation a part");

INSTANTIATE_TEST_SUITE_P(Part0, FileKindPlays, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Part1, FileKindPlays, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Part2, FileKindPlays, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Part3, FileKindPlays, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Part4, FileKindPlays, ::testing::Values(4));
INSTANTIATE_TEST_SUITE_P(Part5, FileKindPlays, ::testing::Values(5));
INSTANTIATE_TEST_SUITE_P(Part6, FileKindPlays, ::testing::Values(6));
INSTANTIATE_TEST_SUITE_P(Part7, FileKindPlays, ::testing::Values(7));

// The kinds played while the recorder captures them, in runs as short as
// the server's settings allow (8 s): a copied run of a capture is cut by
// its length and ends on the keyframe that begins its last segment, so it
// must hold more than one segment (4 s) to go on. Each case records its
// source in real time, so these parts hold fewer cases.
class FileKindPlaysGrowing : public FileKindPlays {
 protected:
  playback::ResourceLimits resources() override {
    return {.event_ahead = 8s, .event_keep_behind = 0s};
  }
};

constexpr size_t kGrowingParts = 5;

TEST_P(FileKindPlaysGrowing, EveryKindOfRecordingPlaysWholeWhileItIsCaptured) {
  play_cases(playback::kinds::Input::Growing, kGrowingParts);
}

// One instantiation a part, so that ctest runs the parts side by side.
INSTANTIATE_TEST_SUITE_P(Part0, FileKindPlaysGrowing, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Part1, FileKindPlaysGrowing, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Part2, FileKindPlaysGrowing, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Part3, FileKindPlaysGrowing, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Part4, FileKindPlaysGrowing, ::testing::Values(4));
static_assert(kGrowingParts == 5, "one instantiation a part");

// ---- fragments inside a run ----

// Runs of 10 s: a run holds several fragments of 4 s.
class EventFragmentRoutes : public PlaybackRoutes {
 protected:
  playback::ResourceLimits resources() override {
    return {.event_ahead = 10s, .event_keep_behind = 0s};
  }
};

// Open-GOP HEVC copied in runs of several fragments, each fragment and run
// beginning on a CRA that decodes before the leading pictures shown ahead
// of it. Read as a player that keeps each init it fetched under its name
// reads it, each run under the init its map names, every picture's
// container times, decode and shown, and
// every sound packet's, are the source's against the run's first picture,
// at the fragment starts inside a run and on the continuations alike,
// every packet once. FFmpeg gave a fragment's first picture the time of a
// leading one (a time twice and a hole every 4 s), and every run was
// served under one init name, whose first bytes such a player kept for a
// continuation, with the first run's picture edit.
TEST_F(EventFragmentRoutes, OpenGopPicturesKeepTheirSourceTimesInEveryFragment) {
  vc::testing::TempDir made;
  constexpr std::string_view kCopied =
      R"({"containers":["webm"],"videoCodecs":["hevc"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  const JoinSource src{"open-GOP hevc", "mp4", hevc_encoding(true), 24, 24};
  const std::string film = make_join_source(made.path(), src);
  const std::vector<Packet> video = packets_of(film, "v:0");
  const std::vector<Packet> sound = packets_of(film, "a:0");
  ASSERT_EQ(video.size(), 576u);
  const Title t = title("PG", 0, film);
  const Sent s = play(ana_, t.file, kCopied);
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(text(s, "playlist"), "event") << s.body;
  ASSERT_EQ(text(s, "mode"), "remux") << s.body;
  const std::string url = text(s, "url");
  auto get = play_files(ana_, url);

  // Each run's init and segments, the init kept under its name.
  const ReadPlay read = read_event_play(get, 90s);
  const std::vector<std::string>& runs = read.runs;
  const std::string& playlist = read.last_playlist;
  ASSERT_TRUE(read.closed) << playlist;
  ASSERT_GE(runs.size(), 3u) << playlist;
  ASSERT_GT(read.segments, runs.size() + 1) << "no fragment begins inside a run\n" << playlist;

  size_t pictures = 0, sounds = 0;  // source packets before the run
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(fmt::format("run {}", r));
    const std::string file = made.file(fmt::format("run{}.mp4", r));
    ASSERT_TRUE(io::write_file_atomic(file, runs[r]));
    const std::vector<Packet> got = packets_of(file, "v:0");
    const std::vector<Packet> heard = packets_of(file, "a:0");
    ASSERT_FALSE(got.empty());
    ASSERT_FALSE(heard.empty());
    ASSERT_LE(pictures + got.size(), video.size());
    ASSERT_LE(sounds + heard.size(), sound.size());
    EXPECT_TRUE(video[pictures].key) << "the run begins on picture " << pictures;
    // The run's clock against the file's, from its first picture's decode.
    const double offset = video[pictures].dts - got.front().dts;
    std::vector<std::string> off;  // pictures not at their source times
    for (size_t i = 0; i < got.size(); ++i) {
      const Packet& want = video[pictures + i];
      if (std::abs(got[i].pts + offset - want.pts) > 0.0015 ||
          std::abs(got[i].dts + offset - want.dts) > 0.0015)
        off.push_back(fmt::format(
            "{} shown at {:.3f} s decoded at {:.3f} s, served at {:.3f} {:.3f}", pictures + i,
            want.pts, want.dts, got[i].pts + offset, got[i].dts + offset));
    }
    std::vector<double> shown = sorted_times(got);
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end(),
                                 [](double a, double b) { return b - a < 0.001; }),
              shown.end())
        << "a time shown twice";
    EXPECT_EQ(off.size(), 0u) << "pictures of " << got.size() << " off their times, first "
                              << (off.empty() ? "" : off.front());
    EXPECT_NEAR(heard.front().pts + offset, sound[sounds].pts, 0.0015)
        << "the run's sound against its pictures";
    pictures += got.size();
    sounds += heard.size();
  }
  EXPECT_EQ(pictures, video.size());
  EXPECT_EQ(sounds, sound.size());
}

// The play start over the composition's own keyframe index, kept in the
// server's data folder.
class PlaybackRoutesOverTheIndex : public PlaybackRoutes {
 protected:
  PlaybackRoutesOverTheIndex() { keyframe_index_ = true; }
};

// The very first ask to play a file the server never played: an MP4 (with
// or without an edit list, its index first or last) or a Matroska file,
// each with B-frames, lists its own keyframes, so it is a VOD play at once,
// cut on the keyframes a scan would have listed, its first segment the
// source's first pictures; a file whose own index is damaged or missing
// is an event play while the scan runs, as before.
TEST_F(PlaybackRoutesOverTheIndex, AFirstPlayIsAVodPlayWhenTheFileListsItsKeyframes) {
  vc::testing::TempDir made;
  // Neither container is the player's: both streams are copied into HLS.
  constexpr std::string_view kCopied =
      R"({"containers":["webm"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset",  "ultrafast", "-bf",  "3",
                                      "-g",   "24",      "-pix_fmt", "yuv420p",   "-c:a", "aac"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = h264;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The sync-sample table's count one above the entries its box holds.
  auto overrun_stss = [](const std::string& path) {
    std::string b = io::read_file(path).value();
    const size_t at = b.find("stss") + 8;
    const uint32_t n = (static_cast<uint8_t>(b[at]) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
                        static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3])) +
                       1;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(n >> (24 - 8 * i));
    ASSERT_TRUE(io::write_file_atomic(path, b));
  };
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    bool damaged;
    const char* playlist;
  };
  const Case cases[] = {
      {"MP4, an edit list", "edit.mp4", h264, false, "vod"},
      {"MP4, no edit list", "plain.mp4", with({"-use_editlist", "0"}), false, "vod"},
      {"MP4, its index first", "fast.mp4", with({"-movflags", "+faststart"}), false, "vod"},
      {"Matroska", "film.mkv", h264, false, "vod"},
      {"MP4, its sync-sample table damaged", "damaged.mp4", h264, true, "event"},
      {"MPEG-TS, no index of its own", "film.ts", h264, false, "event"},
  };
  const std::string index_dir = server_->data_dir() + "/keyframes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string film = made.file(c.file);
    ASSERT_TRUE(playback::lavfi::make_film(film, 6, c.args));
    if (c.damaged) overrun_stss(film);
    std::filesystem::remove_all(index_dir);
    const Title t = title("PG", 0, film);
    const Sent s = play(ana_, t.file, kCopied, R"(,"playlist":"vod")");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(text(s, "mode"), "remux");
    EXPECT_EQ(text(s, "playlist"), c.playlist) << s.body;
    if (std::string_view(c.playlist) != "vod") {
      stop(ana_, text(s, "sessionId"));
      continue;
    }
    // The list kept is FFprobe's.
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(index_dir))
      kept.push_back(io::read_file(e.path().string()).value());
    probe::Prober prober;
    auto listed = prober.keyframes(ctx_, film);
    ASSERT_TRUE(listed) << listed.error().message();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(kept, std::vector<std::string>{json::encode(*listed)});

    // Segment 0, through the master and media playlists.
    auto get = [&](const std::string& target) {
      TestRequest r{.target = target};
      r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
      return run(frame_.router->handler(), r);
    };
    auto beside = [](const std::string& base, const std::string& name) {
      return base.substr(0, base.rfind('/') + 1) + name;
    };
    // The URI of the first line of the tag, or with no tag the first URI line.
    auto first_uri = [](const std::string& playlist, std::string_view tag) {
      for (const auto& line : split(playlist, '\n')) {
        if (!tag.empty() && line.starts_with(tag)) {
          const auto q = line.find("URI=\"");
          return line.substr(q + 5, line.rfind('"') - q - 5);
        }
        if (tag.empty() && !line.empty() && line[0] != '#') return line;
      }
      return std::string();
    };
    const std::string master_url = text(s, "url");
    const Sent master = get(master_url);
    ASSERT_EQ(master.status, 200) << master.body;
    std::string media_url = master_url;
    std::string media = master.body;
    if (const std::string variant = first_uri(master.body, ""); variant.ends_with(".m3u8")) {
      media_url = beside(master_url, variant);
      const Sent m = get(media_url);
      ASSERT_EQ(m.status, 200) << m.body;
      media = m.body;
    }
    const Sent init = get(beside(media_url, first_uri(media, "#EXT-X-MAP:")));
    const Sent first = get(beside(media_url, first_uri(media, "")));
    ASSERT_EQ(init.status, 200) << init.body;
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string piece = made.file(std::string("first-") + c.file + ".mp4");
    ASSERT_TRUE(io::write_file_atomic(piece, init.body + first.body));
    // Its pictures are the source's first ones, in order.
    const auto served = playback::picture_md5s(piece, false);
    const auto source = playback::picture_md5s(film, false);
    ASSERT_FALSE(served.empty());
    ASSERT_LE(served.size(), source.size());
    for (size_t i = 0; i < served.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(served[i].first, source[i].first);
    }
    stop(ana_, text(s, "sessionId"));
  }
}

// A VOD play copied by FFmpeg's runs (the packager copies no MP3), its
// segments cut on every keyframe: an open-GOP HEVC source, whose keyframes
// decode before the leading pictures shown ahead of them, and an H.264 one
// with B-frames. Read as a player reads the media playlist, each segment
// under the init its playlist names, every picture's container times,
// decode and shown, are the source's against the first one's, every
// picture once. With a segment index FFmpeg gave each segment's first
// picture the time the last segment's pictures ended at: an open GOP's
// keyframe took a leading picture's time (a time twice and a hole at
// every segment start).
TEST_F(PlaybackRoutesOverTheIndex, CopiedVodSegmentsKeepEveryPicturesSourceTimes) {
  vc::testing::TempDir made;
  constexpr std::string_view kCopiedMp3 =
      R"({"containers":["webm"],"videoCodecs":["h264","hevc"],"audioCodecs":["aac","mp3"],"hdr":false,"subtitleFormats":[]})";
  const JoinSource sources[] = {
      {"open-GOP hevc", "mp4", hevc_encoding(true, "libmp3lame"), 24, 8},
      {"h264 with b-frames",
       "mp4",
       {"-c:v", "libx264", "-preset", "veryfast", "-g", "48", "-keyint_min", "48", "-sc_threshold",
        "0", "-bf", "3", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"},
       24,
       8},
  };
  for (const JoinSource& src : sources) {
    SCOPED_TRACE(src.name);
    const std::string film = make_join_source(made.path(), src);
    const std::vector<Packet> video = packets_of(film, "v:0");
    ASSERT_EQ(video.size(), 192u);
    const Title t = title("PG", 0, film);
    const Sent s = play(ana_, t.file, kCopiedMp3, R"(,"playlist":"vod")");
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(text(s, "playlist"), "vod") << s.body;
    ASSERT_EQ(text(s, "mode"), "remux") << s.body;
    const std::string url = text(s, "url");
    const std::string base = url.substr(0, url.rfind('/') + 1);
    auto get = play_files(ana_, url);
    // The media playlist with the picture: the master's first variant.
    std::string media = get(url.substr(base.size())).body;
    for (const auto& line : split(media, '\n'))
      if (!line.empty() && line[0] != '#' && line.ends_with(".m3u8")) {
        const Sent m = get(line);
        ASSERT_EQ(m.status, 200) << m.body;
        media = m.body;
        break;
      }
    std::string bytes;
    size_t segments = 0;
    for (const auto& line : split(media, '\n')) {
      std::string name;
      if (line.starts_with("#EXT-X-MAP:")) {
        const size_t from = line.find("URI=\"") + 5;
        name = line.substr(from, line.find('"', from) - from);
      } else if (!line.empty() && line[0] != '#') {
        name = line;
        ++segments;
      } else {
        continue;
      }
      const Sent got = get(name);
      ASSERT_EQ(got.status, 200) << name << ": " << got.body;
      bytes += got.body;
    }
    ASSERT_GE(segments, 2u) << media;
    const std::string file = made.file(fmt::format("{}-vod.mp4", t.file));
    ASSERT_TRUE(io::write_file_atomic(file, bytes));
    const std::vector<Packet> got = packets_of(file, "v:0");
    ASSERT_EQ(got.size(), video.size());
    const double offset = video.front().dts - got.front().dts;
    std::vector<std::string> off;  // pictures not at their source times
    for (size_t i = 0; i < got.size(); ++i)
      if (std::abs(got[i].pts + offset - video[i].pts) > 0.0015 ||
          std::abs(got[i].dts + offset - video[i].dts) > 0.0015)
        off.push_back(
            fmt::format("{} shown at {:.3f} s decoded at {:.3f} s, served at {:.3f} {:.3f}", i,
                        video[i].pts, video[i].dts, got[i].pts + offset, got[i].dts + offset));
    EXPECT_EQ(off.size(), 0u) << "pictures of " << got.size() << " off their times, first "
                              << (off.empty() ? "" : off.front());
    manager_->stop_all();
  }
}

}  // namespace
}  // namespace vc::api
