#include "api/livetv/live_tv_session_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "api/signed_in_frame.h"
#include "auth/media_token.h"
#include "base/text.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "livetv/live_capture.h"
#include "livetv/live_worker.h"
#include "livetv/service.h"
#include "netguard/guard.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::api {
namespace {

using std::chrono::seconds;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Counts matches of what in text, overlapping ones included, because each search resumes one
// character after the last hit: "aa" in "aaa" gives 2. An empty what would match at every
// position, so callers pass a real tag such as "#EXTINF:".
int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr std::string_view kPlaylist =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment-000000001.ts\n";

// A reader of the recorder's one capture of a channel, as shared sources
// hand out: it yields nothing until it is closed.
class IdleCapture final : public livetv::LiveCapture {
 public:
  // The reader gets a cancel source of its own, built on the caller's context, so close() can end
  // a blocked read without touching other readers.
  explicit IdleCapture(const Context& ctx) : cancel_(ctx) {}
  // Blocks until the reader's context ends and then fails with kCanceled. It never returns a byte
  // count, so a caller sees neither data nor an end of stream, just a source that stays open and
  // quiet.
  Result<size_t> read(std::span<char>) override {
    cancel_.context().wait();
    return fail(Error(kCanceled));
  }
  // The identity is the same constant for each instance, so a fork reports the same capture as the
  // reader it came from.
  std::pair<std::string, int64_t> capture_identity() const override { return {"live:idle", 1}; }
  // A fork is a fresh reader with its own cancel source on the given context. Closing one
  // therefore leaves a read on the other still waiting.
  Result<std::unique_ptr<livetv::LiveCapture>> fork_capture(const Context& ctx) override {
    return std::unique_ptr<livetv::LiveCapture>(std::make_unique<IdleCapture>(ctx));
  }
  // Answers fixed codecs at once instead of probing, since read() would never deliver bytes to
  // probe.
  Result<livetv::SourceInfo> inspect(const Context&, const std::string&) override {
    return livetv::SourceInfo{.video_codec = "mpeg2video", .audio_codec = "ac3"};
  }
  Result<livetv::SourceInfo> inspect_fresh(const Context& ctx, const std::string& p) override {
    return inspect(ctx, p);
  }
  // Cancels the context that read() waits on, which is what lets a blocked reader return.
  void close() override { cancel_.cancel(); }
  void wait_released() override {}

 private:
  CancelSource cancel_;
};

// The session routes over the real registry and tuner service, the fake
// tuner and people signed in: an admin, a person with two sign-ins (a phone
// and a TV) and a person whose limits leave live TV out. The registry's
// sign-in check is the real one. With real_worker_ the sessions run the
// real worker and FFmpeg over the fake tuner's clips; otherwise a stand-in
// writes one segment, publishes a playlist and plays until stopped.
class LiveTVSessionRoutesTest : public testing::SignedInFrame {
 protected:
  // The order matters: the settings store and the fake tuner exist before the tuner service that
  // uses them, channels are looked up once the tuner is added, and the registry is made before
  // build() hands it to the frame. A failed ASSERT leaves SetUp early with the later members still
  // empty.
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    if (real_worker_) {
      o.ffmpeg = "ffmpeg";
      o.clip_dir = clips_.path();
    }
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    // The real worker needs a channel that carries an actual clip, so the lineup is cut down to
    // 5.1 with a 720p H.264 stream. Tests on this path have no 7.1 to change to.
    if (real_worker_)
      fake_->set_lineup_body(
          R"([{"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://192.168.77.2:5004/auto/v5.1","FakeStream":"h264-720p"}])");
    // The transport is built from the fake tuner's own connect_to, which is how the device address
    // passed to add() below reaches the fake rather than the network.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    maker_ = [transport](std::string_view a) { return tuner::Client::New(a, transport); };
    tuners_ = std::make_unique<livetv::Service>(*q_, *store_, maker_);
    admin_ = account("owner", true, admin_token_);
    person_ = account("pat", false, phone_token_);
    // A second sign-in for the same person. Sessions belong to a sign-in rather than to a person,
    // and this token is how the tests tell the two apart.
    auto tv = auth_->create_session(ctx_, person_, auth::Client{.kind = "device"});
    ASSERT_TRUE(tv.has_value());
    tv_token_ = tv->token;
    const int64_t kid = account("kid", false, kid_token_);
    // Only this person's own limits leave live TV out. The server-wide rule is set to "everyone"
    // below, so a refusal for the kid comes from the limits and not from that rule.
    access::Limits l;
    l.live_tv = false;
    ASSERT_TRUE(limits_->save(ctx_, kid, admin_, l, 0).has_value());
    auto src = tuners_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    ASSERT_TRUE(tuners_->set_access(ctx_, "everyone"));
    // Maps guide numbers to channel ids, as requests name a channel by id. If the listing fails
    // the map stays empty, and channels_["5.1"] then yields an empty id instead of an error here.
    for (const auto& c : tuners_->channels(ctx_, true).value_or(std::vector<livetv::Channel>{}))
      channels_[c.number] = c.id;
    make_registry();
    build(true);
  }

  void TearDown() override {
    // The runners capture this fixture and use its worker, cache folder and tuner service, so
    // sessions are closed while those members still exist. The pointer is null when SetUp stopped
    // before make_registry().
    if (sessions_) sessions_->close();
  }

  // Builds the registry with one of two runners. A runner is handed the registry and one session,
  // reports progress back through the registry, and keeps going until that session's context ends.
  // It reads real_worker_ and shared_, so both must be set beforehand.
  void make_registry() {
    livetv::SessionOptions so;
    so.validate = live_sign_in(*auth_, *limits_);
    so.dir = cache_.path();
    // Whether viewers may share one tuner stream. With it off, an automatic start is refused with
    // the quality message, which the refusals test relies on.
    so.share_sources = shared_;
    livetv::SessionRunner runner;
    if (real_worker_) {
      livetv::WorkerOptions w;
      w.dir = cache_.path();
      // Holds a plain pointer to the tuner service. tuners_ is declared before worker_ and so is
      // destroyed after it, which keeps the pointer valid for as long as the worker lives.
      w.open = [t = tuners_.get()](const Context& ctx, const livetv::LiveSession& s) {
        return t->open_tuner_at(ctx, s.address, s.device_id, s.path);
      };
      worker_ = std::make_unique<livetv::LiveWorker>(std::move(w));
      runner = [this](livetv::Sessions& reg, const std::shared_ptr<livetv::LiveSession>& s) {
        worker_->run(reg, s);
      };
    } else {
      runner = [this](livetv::Sessions& reg, const std::shared_ptr<livetv::LiveSession>& s) {
        const std::string folder = cache_.path() + "/" + s->id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/segment-000000001.ts") << std::string(1000, 'G');
        // A ladder announces its two rungs.
        if (s->output_kind == "ladder")
          reg.set_renditions(*s, {{{.width = 640, .height = 360, .bitrate = 2'256'000},
                                   {.width = 1280, .height = 720, .bitrate = 6'256'000}}});
        reg.set_playing(*s, std::make_shared<const std::string>(kPlaylist));
        s->ctx().wait();
        std::filesystem::remove_all(folder);
      };
    }
    sessions_ = std::make_unique<livetv::Sessions>(*tuners_, *q_, std::move(so), std::move(runner));
    if (shared_)
      sessions_->set_shared_source_input(
          [](const Context& ctx, std::string_view,
             std::string_view) -> Result<std::unique_ptr<io::Reader>> {
            return std::unique_ptr<io::Reader>(std::make_unique<IdleCapture>(ctx));
          });
  }

  // Replaces only the frame. The registry is left alone, so a session started through one frame is
  // still there after build(false) and build(true). Deps are filled in at this moment: a recorder
  // or an in-progress list set later has no effect until build() runs again.
  void build(bool with_registry) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.live_tv_sessions = with_registry ? sessions_.get() : &sessions_off();
    d.adaptive_hls = adaptive_hls_;
    d.dvr = dvr_ ? dvr_.get() : &recorder_off();
    if (in_progress_) d.recordings_in_progress = in_progress_;
    frame_ = New(std::move(d));
  }

  // Sends one request straight through the router's handler. An empty token leaves out the
  // Authorization header, which is how a caller without a sign-in, or one with a media token in
  // the query, is played. A body brings the JSON content type with it, and extra headers go last.
  Sent send(std::string method, std::string target, const std::string& token, std::string body = "",
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }

  // The extra text is pasted in right after requestId, so it must start with a comma. For example,
  // a request of r2 with ,"quality":"720" gives an object with channelId, requestId and quality.
  // Nothing is escaped.
  std::string start_body(std::string_view request, std::string_view extra = "") {
    return fmt::format(R"({{"channelId":"{}","requestId":"{}"{}}})", channels_["5.1"], request,
                       extra);
  }

  // Gives a top-level key as text: a string without its quotes, anything else as serialized JSON,
  // so true reads "true" and 720 reads "720". A missing key, or a reply that is not an object,
  // gives "", which looks the same as an empty string value.
  static std::string field(const Sent& s, std::string_view key) {
    const json::value j = s.json();
    if (!j.is_object() || !j.as_object().contains(key)) return "";
    const auto& v = j.at(key);
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }

  // This flag and the two after it choose how SetUp builds the fixture. Changing one later does
  // nothing until make_registry() or build() runs again.
  bool real_worker_ = false;
  bool shared_ = false;        // live_tv.share_sources
  bool adaptive_hls_ = false;  // transcode.adaptive_hls
  vc::testing::TempDir clips_, cache_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::function<Result<tuner::Client>(std::string_view)> maker_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<livetv::LiveWorker> worker_;
  std::unique_ptr<livetv::Sessions> sessions_;
  std::unique_ptr<dvr::Service> dvr_;
  // Left empty unless a test fakes captures; build() then keeps the default that deps() supplies.
  std::function<std::vector<dvr::Recording>(const Context&)> in_progress_;
  std::map<std::string, std::string> channels_;
  Frame frame_;
  int64_t admin_ = 0, person_ = 0;
  std::string admin_token_, phone_token_, tv_token_, kid_token_, other_token_;
};

TEST_F(LiveTVSessionRoutesTest, RefusalsAndWhatEachCallerSees) {
  Sent first = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = field(first, "id");
  // Nothing pending and not played yet: both times are left out.
  EXPECT_EQ(first.body.find("takeoverAt"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("readyAt"), std::string::npos) << first.body;
  // Forty characters of three bytes each make 120 bytes: over 64 when counted in bytes, under it
  // when counted in characters.
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xE6\x97\xA5";  // 日
    return s;
  }();
  struct Case {
    std::string name;
    std::string method, target;
    const std::string* token;
    std::string body;
    int status;
    std::string detail;  // "" : not checked
  };
  const std::string quality = "choose 1080, 720, 480 or 360 for Live TV";
  const std::string none;
  // The cases run against the live session r1 and must leave it running, so they hold only
  // refusals and stops of unknown ids. The two generation cases show an order: on one's own
  // session an unknown switch generation is a 409, while on someone else's the 404 comes first and
  // gives nothing away about the session. The r1 case conflicts because the first start under that
  // id asked for no quality.
  const std::vector<Case> cases = {
      {"nobody starts", "POST", "/api/live-tv/sessions", &none, start_body("r2"), 401, ""},
      {"auto without recovery", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"quality":"auto")"), 422, quality},
      {"recovery with a fixed quality", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"quality":"720","autoRecovery":true)"), 422, quality},
      {"automatic without a profile", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"quality":"auto","autoRecovery":true)"), 422,
       "invalid Live TV device profile"},
      {"automatic without shared tuner streams", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2",
                  R"(,"quality":"auto","autoRecovery":true,"profile":)"
                  R"({"segmentFormats":["fmp4"],"videoCodecs":["h264"],"audioCodecs":["aac"]})"),
       422, quality},
      {"an unknown quality", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"quality":"4k")"), 422, ""},
      {"65 characters", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body(std::string(65, 'a')), 422, ""},
      {"a bad profile", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"profile":{"segmentFormats":["avi"]})"), 422,
       "invalid Live TV device profile"},
      {"a reused request id", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r1", R"(,"quality":"720")"), 409,
       "request ID was already used for a different channel, quality or live profile"},
      {"limits without live TV", "POST", "/api/live-tv/sessions", &kid_token_, start_body("k1"),
       403, "live TV access is turned off"},
      {"an unknown session", "GET", "/api/live-tv/sessions/nope", &phone_token_, "", 404,
       "live session not found"},
      {"another sign-in of the same person", "GET", "/api/live-tv/sessions/" + id, &tv_token_, "",
       404, "live session not found"},
      {"a negative wait", "GET", "/api/live-tv/sessions/" + id + "?waitMs=-1", &phone_token_, "",
       422, ""},
      {"a heartbeat without paused", "PUT", "/api/live-tv/sessions/" + id, &phone_token_, "{}", 422,
       ""},
      {"a heartbeat naming a generation", "PUT", "/api/live-tv/sessions/" + id, &phone_token_,
       R"({"paused":false,"switchGeneration":3})", 409, "live quality switch generation is stale"},
      {"a generation on someone else's session", "PUT", "/api/live-tv/sessions/" + id,
       &admin_token_, R"({"paused":false,"switchGeneration":3})", 404, "live session not found"},
      {"stopping an unknown session", "DELETE", "/api/live-tv/sessions/nope", &phone_token_, "",
       204, ""},
      {"a person's admin stop", "DELETE", "/api/live-tv/activity/" + id, &phone_token_, "", 403,
       ""},
      {"an admin stops an unknown viewer", "DELETE", "/api/live-tv/activity/nope", &admin_token_,
       "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send(c.method, c.target, *c.token, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(field(s, "detail"), c.detail);
    }
  }

  // Counted in characters: 40 CJK characters (120 bytes) are a valid id.
  Sent wide = send("POST", "/api/live-tv/sessions", tv_token_, start_body(cjk40));
  // This session on the TV sign-in also stays open. It is the second of the two viewers the
  // admin's list must show below, and it must be missing from the phone's list.
  EXPECT_EQ(wide.status, 200) << wide.body;

  // The same start again answers the same session; the own app on tvOS is
  // pointed at the master playlist, another app of ours is not.
  struct Agent {
    std::string ua, ending;
  };
  for (const auto& a : std::vector<Agent>{{"VellumCast/3.2 (tvos; 17.1)", "/hls/master.m3u8"},
                                          {"VellumCast/3.2 (ios; 17.1)", "/hls/master.m3u8"},
                                          {"VellumCast/3.2 (android; 14)", "/hls/live.m3u8"},
                                          {"Mozilla/5.0 (tvos; 17.1)", "/hls/live.m3u8"}}) {
    SCOPED_TRACE(a.ua);
    Sent again = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"),
                      {{"User-Agent", a.ua}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(field(again, "id"), id);
    EXPECT_EQ(field(again, "url"), "/api/live-tv/sessions/" + id + a.ending);
  }

  // Activity: an admin sees every viewer, a person their sign-in's, and
  // under the admins rule a person sees none.
  auto listed = [&](const std::string& token) {
    // An expectation that fails inside the lambda is recorded but does not end the test, so the
    // reply is checked to be an object before its items are read.
    Sent s = send("GET", "/api/live-tv/activity", token);
    EXPECT_EQ(s.status, 200) << s.body;
    std::vector<std::string> ids;
    const json::value j = s.json();
    if (j.is_object())
      for (const auto& v : j.at("items").as_array())
        ids.push_back(std::string(v.at("id").as_string()));
    return ids;
  };
  EXPECT_EQ(listed(admin_token_).size(), 2u);
  EXPECT_EQ(listed(phone_token_), std::vector<std::string>{id});
  // The rule is changed just for one listing and then put back. The session has to survive this,
  // because the admin's stop below must be what ends it for the reason to read "stopped_by_admin".
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "admins"));
  EXPECT_TRUE(listed(phone_token_).empty());
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "everyone"));

  // An admin stops the viewer: the owner then reads it stopped.
  EXPECT_EQ(send("DELETE", "/api/live-tv/activity/" + id, admin_token_).status, 204);
  Sent after = send("GET", "/api/live-tv/sessions/" + id, phone_token_);
  EXPECT_EQ(field(after, "state"), "stopped");
  EXPECT_EQ(field(after, "reason"), "stopped_by_admin");

  // Without the registry.
  build(false);
  Sent off = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r9"));
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(field(off, "detail"), "Live TV playback is unavailable");
  // The media route speaks to players and not to the JSON client, so here it gives a plain 401
  // where the start above gave a 503 with a detail. The caller has a valid sign-in, so the answer
  // comes from the missing registry.
  Sent raw = send("GET", "/api/live-tv/sessions/" + id + "/hls/live.m3u8", phone_token_);
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(raw.body, "sign in required");
  EXPECT_EQ(field(send("GET", "/api/live-tv/capabilities", phone_token_), "playback"), "false");
  build(true);
  EXPECT_EQ(field(send("GET", "/api/live-tv/capabilities", phone_token_), "playback"), "true");
}

// A server without live playback: every session route refuses before it
// looks at its input or the session, the media route asks for a sign-in,
// and a session that was running is left as it was.
// A session's channel is the one it plays: enabled and watchable, as the
// start checked, in the start's answer and in every read after.
TEST_F(LiveTVSessionRoutesTest, ASessionsChannelSaysItCanBeWatched) {
  Sent started = send("POST", "/api/live-tv/sessions", phone_token_, start_body("c1"));
  ASSERT_EQ(started.status, 200) << started.body;
  Sent read = send("GET", "/api/live-tv/sessions/" + field(started, "id"), phone_token_);
  ASSERT_EQ(read.status, 200) << read.body;
  // The start's answer and the later read are held to the same check, so a channel filled in on
  // only one of the two paths would fail here.
  for (const Sent* s : {&started, &read}) {
    const json::value channel = s->json().at("channel");
    EXPECT_TRUE(channel.at("enabled").as_bool()) << s->body;
    EXPECT_TRUE(channel.at("available").as_bool()) << s->body;
  }
}

// A session is started first through a frame that has the registry, so the refusals below concern
// an id that really exists. The registry object stays alive throughout, which lets the end of the
// test look at that session again.
TEST_F(LiveTVSessionRoutesTest, WithoutTheRegistryEverySessionRouteRefuses) {
  Sent first = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = field(first, "id");
  build(false);
  const std::string off = "Live TV playback is unavailable";
  const std::string none;
  struct Case {
    std::string name;
    std::string method, target;
    const std::string* token;
    std::string body;
    int status;
    std::string detail;  // "" : not checked
  };
  // Requests that would fail for other reasons show which check comes first. A start without a
  // profile would be a 422, the kid's start a 403 and the heartbeat's generation a 409, yet all
  // three are 503 here. Sign-in and the admin check still come earlier: nobody gets 401, and a
  // person's admin stop gets 403.
  const std::vector<Case> cases = {
      {"a start", "POST", "/api/live-tv/sessions", &phone_token_, start_body("r2"), 503, off},
      {"an automatic start without a profile", "POST", "/api/live-tv/sessions", &phone_token_,
       start_body("r2", R"(,"quality":"auto","autoRecovery":true)"), 503, off},
      {"limits without live TV", "POST", "/api/live-tv/sessions", &kid_token_, start_body("k1"),
       503, off},
      {"a read", "GET", "/api/live-tv/sessions/" + id, &phone_token_, "", 503, off},
      {"a heartbeat", "PUT", "/api/live-tv/sessions/" + id, &phone_token_,
       R"({"paused":false,"switchGeneration":3})", 503, off},
      {"a stop", "DELETE", "/api/live-tv/sessions/" + id, &phone_token_, "", 503, off},
      {"a person's activity", "GET", "/api/live-tv/activity", &phone_token_, "", 503, off},
      {"an admin's activity", "GET", "/api/live-tv/activity", &admin_token_, "", 503, off},
      {"an admin stop", "DELETE", "/api/live-tv/activity/" + id, &admin_token_, "", 503, off},
      {"a person's admin stop", "DELETE", "/api/live-tv/activity/" + id, &phone_token_, "", 403,
       ""},
      {"nobody starts", "POST", "/api/live-tv/sessions", &none, start_body("r3"), 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send(c.method, c.target, *c.token, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(field(s, "detail"), c.detail);
    }
  }
  Sent raw = send("GET", "/api/live-tv/sessions/" + id + "/hls/live.m3u8", phone_token_);
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(raw.body, "sign in required");
  Sent caps = send("GET", "/api/live-tv/capabilities", admin_token_);
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_EQ(field(caps, "playback"), "false");
  EXPECT_EQ(field(caps, "cast"), "false");
  // The key "automatic" is left out altogether, unlike "playback" and "cast", which are present
  // and false.
  EXPECT_EQ(caps.body.find("automatic"), std::string::npos) << caps.body;

  build(true);
  Sent kept = send("GET", "/api/live-tv/sessions/" + id, phone_token_);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(field(kept, "state"), "stopped");
  // Asks the registry itself instead of a route, to show that exactly the one session survived the
  // refused stop and admin stop.
  EXPECT_EQ(sessions_->activity(true, {}).size(), 1u);
}

// The recorder's side of the activity: recordings in progress beside the
// viewers, cancellable by an admin and by the person who scheduled one,
// and an admin's stop of one cancels it rather than looking for a viewer.
TEST_F(LiveTVSessionRoutesTest, RecordingsInProgressInTheActivity) {
  // Asked before any recorder exists: the "recordings" key must be absent, not an empty list, so
  // that a client can tell the two situations apart.
  Sent plain = send("GET", "/api/live-tv/activity", admin_token_);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body.find("recordings"), std::string::npos) << plain.body;
  // Without a recorder an admin's stop looks for a viewer only.
  EXPECT_EQ(send("DELETE", "/api/live-tv/activity/nobody", admin_token_).status, 204);

  const std::string tv = (std::filesystem::path(cache_.path()) / "TV").string();
  std::filesystem::create_directories(tv);
  auto lib = q_->create_library(ctx_, "tv", "TV", tv);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  // The disk figures are stubbed at 2^62 bytes, so the outcome does not depend on how much room
  // the test machine has.
  auto svc = dvr::Service::create(
      *q_, *store_, *tuners_,
      {.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 62; },
       .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 62; }});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  dvr_ = std::move(*svc);
  dvr::Settings set;
  set.enabled = true;
  set.access = "everyone";
  set.tv_library_id = lib->id;
  set.tv_path = tv;
  ASSERT_TRUE(dvr_->set_settings(ctx_, set).has_value());
  db::LiveTvProgramme p;
  p.id = "p1";
  p.channel_id = channels_["5.1"];
  // The programme starts an hour from now and runs for 30 minutes, so the recording is merely
  // scheduled and nothing is captured during the test. That it is in progress is claimed by
  // in_progress_ below.
  p.start_at = Time::now().unix() + 3600;
  p.end_at = p.start_at + 1800;
  p.title = "Evening News";
  p.categories = "[]";
  ASSERT_TRUE(q_->insert_programme(ctx_, p).has_value());
  const livetv::Owner pat{.user_id = person_, .name = "pat"};
  auto rec = dvr_->create_recording(ctx_, pat, {.programme_id = "p1", .scope = "once"});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  const std::string rid = rec->id;
  // Looks the recording up afresh on each call, with an admin owner so that the lookup is not
  // narrowed to one person. If it cannot be read the list is empty. The id is captured by copy
  // because the function outlives this statement in the fixture.
  in_progress_ = [this, rid](const Context& ctx) {
    std::vector<dvr::Recording> out;
    if (auto r = dvr_->get(ctx, rid, livetv::Owner{.admin = true})) out.push_back(*r);
    return out;
  };
  const int64_t other = account("sam", false, other_token_);
  ASSERT_GT(other, 0);
  // The frame built in SetUp has neither the recorder nor the in-progress list, so it has to be
  // built again before the activity can show them.
  build(true);

  struct Case {
    std::string who;
    const std::string* token;
    int recordings;  // -1: the key is left out
    bool can_cancel;
  };
  const std::vector<Case> cases = {{"an admin", &admin_token_, 1, true},
                                   {"who scheduled it", &phone_token_, 1, true},
                                   {"another person", &other_token_, 1, false},
                                   {"a person kept from live TV", &kid_token_, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    Sent got = send("GET", "/api/live-tv/activity", *c.token);
    ASSERT_EQ(got.status, 200) << got.body;
    const json::value j = got.json();
    if (c.recordings < 0) {
      EXPECT_FALSE(j.as_object().contains("recordings")) << got.body;
      continue;
    }
    const json::value& list = j.at("recordings");
    ASSERT_EQ(list.as_array().size(), static_cast<size_t>(c.recordings)) << got.body;
    EXPECT_EQ(list.at(0).at("id").as_string(), rid);
    // canCancel may be left out when it would be false, so an absent key and a false value count
    // the same here.
    EXPECT_EQ(list.at(0).as_object().contains("canCancel") && list.at(0).at("canCancel").as_bool(),
              c.can_cancel)
        << got.body;
  }

  // The person who scheduled the recording is shown as able to cancel it, but not through this
  // route, which is for admins. The refused call must also leave the recording alone for the
  // admin's stop that follows.
  EXPECT_EQ(send("DELETE", "/api/live-tv/activity/" + rid, phone_token_).status, 403);
  EXPECT_EQ(send("DELETE", "/api/live-tv/activity/" + rid, admin_token_).status, 204);
  auto after = dvr_->get(ctx_, rid, livetv::Owner{.admin = true});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state, dvr::kCancelled);
  // Not a recording: a viewer's id, unknown here, still answers 204.
  EXPECT_EQ(send("DELETE", "/api/live-tv/activity/nobody", admin_token_).status, 204);
}

// The tray's local status lists every sign-in's running live sessions,
// oldest first, as plays of "<number> · <name>"; a stopped one goes.
TEST_F(LiveTVSessionRoutesTest, TheTrayListsLiveViewers) {
  // The server's own local status route, asked as the tray on this machine.
  auto guard = netguard::Guard::Default();
  // The request goes through the guard's middleware as well as the router, and carries no token.
  // The array is returned by value, so it outlives the parsed reply it was taken from.
  auto plays = [&] {
    const Sent s = testing::run(guard->middleware(frame_.router->handler()),
                                {.target = "/api/playback/local"});
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().as_object().at("plays").as_array();
  };
  EXPECT_TRUE(plays().empty());

  Sent pat = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"));
  ASSERT_EQ(pat.status, 200) << pat.body;
  // The same request id "r1" with a different channel is no conflict here, because it comes from
  // another sign-in. Within one sign-in this would be a 409.
  Sent owner = send("POST", "/api/live-tv/sessions", admin_token_,
                    fmt::format(R"({{"channelId":"{}","requestId":"r1"}})", channels_["7.1"]));
  ASSERT_EQ(owner.status, 200) << owner.body;
  // Both sessions are waited for until they play, since the list is compared with the state
  // "playing" and a start may still answer "starting".
  ASSERT_EQ(field(send("GET", "/api/live-tv/sessions/" + field(pat, "id") + "?waitMs=10000",
                       phone_token_),
                  "state"),
            "playing");
  ASSERT_EQ(field(send("GET", "/api/live-tv/sessions/" + field(owner, "id") + "?waitMs=10000",
                       admin_token_),
                  "state"),
            "playing");

  const auto listed = plays();
  ASSERT_EQ(listed.size(), 2u);
  struct Want {
    std::string id, user, title;
  };
  // The expected order is the order of the starts, pat before the owner, which is how oldest first
  // is checked.
  const std::vector<Want> want = {{field(pat, "id"), "pat", "5.1 \u00b7 Fake One"},
                                  {field(owner, "id"), "owner", "7.1 \u00b7 Fake Seven"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].user);
    const auto& o = listed[i].as_object();
    EXPECT_EQ(o.at("id").as_string(), want[i].id);
    EXPECT_EQ(o.at("user").as_string(), want[i].user);
    EXPECT_EQ(o.at("title").as_string(), want[i].title);
    EXPECT_EQ(o.at("mode").as_string(), "transcode");
    EXPECT_EQ(o.at("state").as_string(), "playing");
    EXPECT_EQ(o.at("startedAt").as_string(), field(i == 0 ? pat : owner, "startedAt"));
  }

  EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + field(pat, "id"), phone_token_).status, 204);
  const auto after = plays();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].as_object().at("user").as_string(), "owner");
}

// Live TV counts as set up for the tray only on a server that can play it:
// over the sessions' Off form it is not offered, so a server with no
// library is not set up however the setting reads.
TEST_F(LiveTVSessionRoutesTest, TheTrayCountsLiveTvSetUpOnlyWithTheSessions) {
  // The setting says live TV is set up in both rounds, so the only thing that changes the answer
  // is whether the frame has the registry.
  ASSERT_TRUE(q_->set_setting(ctx_, "livetv.setup_complete", "1").has_value());
  auto guard = netguard::Guard::Default();
  for (const bool with_registry : {true, false}) {
    SCOPED_TRACE(with_registry ? "with the sessions" : "over their Off form");
    build(with_registry);
    const Sent s = testing::run(guard->middleware(frame_.router->handler()),
                                {.target = "/api/playback/local"});
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json().as_object().at("setupIncomplete").as_bool(), !with_registry);
  }
}

// A start that names the session being left answers the new one with
// "replacing" while the old one plays on; a segment read of the new one
// ends the old one.
TEST_F(LiveTVSessionRoutesTest, AChannelChangeOverlaps) {
  Sent first = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string old = field(first, "id");
  // The old session must be playing before the change, or there would be no overlap to look at.
  ASSERT_EQ(
      field(send("GET", "/api/live-tv/sessions/" + old + "?waitMs=10000", phone_token_), "state"),
      "playing");
  Sent next = send("POST", "/api/live-tv/sessions", phone_token_,
                   fmt::format(R"({{"channelId":"{}","requestId":"r2","replaces":"{}"}})",
                               channels_["7.1"], old));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(field(next, "replacing"), old);
  const std::string id = field(next, "id");
  ASSERT_EQ(
      field(send("GET", "/api/live-tv/sessions/" + id + "?waitMs=10000", phone_token_), "state"),
      "playing");
  EXPECT_EQ(
      send("GET", "/api/live-tv/sessions/" + id + "/hls/segment-000000001.ts", phone_token_).status,
      200);
  // Polled because the old session may end a little after the segment's answer has gone out. The
  // reason is checked rather than the state, to tell a replacement from another kind of stop.
  EXPECT_TRUE(vc::testing::eventually([&] {
    return field(send("GET", "/api/live-tv/sessions/" + old, phone_token_), "reason") == "replaced";
  }));
}

TEST_F(LiveTVSessionRoutesTest, MediaRouteAnswers) {
  Sent started = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1"));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = field(started, "id");
  Sent playing = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=60000", phone_token_);
  ASSERT_EQ(field(playing, "state"), "playing") << playing.body;
  const std::string base = "/api/live-tv/sessions/" + id + "/hls/";

  Sent list = send("GET", base + "live.m3u8", phone_token_);
  ASSERT_EQ(list.status, 200) << list.body;
  // Fetched with a bearer header, the playlist is served exactly as published; its URIs are
  // rewritten only when the token came in the query.
  EXPECT_EQ(list.body, kPlaylist);
  EXPECT_EQ(list.headers.get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.headers.get("Cache-Control"), "private, no-store");
  EXPECT_EQ(list.headers.get("X-Content-Type-Options"), "nosniff");

  // With a media token the playlist's URIs carry it.
  auto token = auth_->media_token_for(ctx_, phone_token_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // The bearer token is left empty on purpose, so the media token in the query is all that signs
  // this request in.
  Sent tokened = send("GET", base + "live.m3u8?access_token=" + token->token, "");
  ASSERT_EQ(tokened.status, 200) << tokened.body;
  EXPECT_NE(tokened.body.find("segment-000000001.ts?access_token=" + token->token),
            std::string::npos)
      << tokened.body;

  Sent ranged =
      send("GET", base + "segment-000000001.ts", phone_token_, "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, std::string(10, 'G'));
  EXPECT_EQ(ranged.headers.get("Content-Type"), "video/mp2t");
  EXPECT_EQ(ranged.headers.get("Content-Range"), "bytes 10-19/1000");

  struct Case {
    std::string name, target;
    const std::string* token;
    int status;
    std::string body;
  };
  const std::string none;
  // Bodies are compared exactly. Without a sign-in the text ends in a newline, while the route's
  // own refusals have none. Another sign-in, a name of the wrong form, a vanished segment and an
  // unknown session share one 404 text, so the caller cannot tell which of them it was.
  const std::vector<Case> cases = {
      // The sign-in link answers as the route itself would: plain text.
      {"nobody", base + "live.m3u8", &none, 401, "sign in required\n"},
      {"a media token that does not verify", base + "live.m3u8?access_token=m1.forged", &none, 401,
       "sign in required\n"},
      {"another sign-in", base + "live.m3u8", &tv_token_, 404, "live media unavailable"},
      {"a name not served", base + "segment-1.ts", &phone_token_, 404, "live media unavailable"},
      {"a segment gone", base + "segment-000000002.ts", &phone_token_, 404,
       "live media unavailable"},
      {"an unknown session", "/api/live-tv/sessions/nope/hls/live.m3u8", &phone_token_, 404,
       "live media unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send("GET", c.target, *c.token);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Access turned off for the person: 403, and the session ends.
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "admins"));
  // No stop is sent here: the refused fetch is what brings the session down, and since that may
  // happen after the answer, the registry is polled until it is empty.
  Sent refused = send("GET", base + "live.m3u8", phone_token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "live media unavailable");
  EXPECT_TRUE(vc::testing::eventually([&] { return sessions_->activity(true, {}).empty(); }));
}

// Runs the same fixture with the real worker. The flag is set before the base SetUp because that
// is where the tuner, the lineup and the runner are chosen.
class LiveTVSessionsOverFfmpeg : public LiveTVSessionRoutesTest {
 protected:
  void SetUp() override {
    real_worker_ = true;
    LiveTVSessionRoutesTest::SetUp();
  }
};

TEST_F(LiveTVSessionsOverFfmpeg, StartPlayHeartbeatAndStop) {
  const std::string profile =
      R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]})";
  Sent started = send("POST", "/api/live-tv/sessions", phone_token_, start_body("r1", profile));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(field(started, "state"), "starting");
  const std::string id = field(started, "id");
  const std::string base = "/api/live-tv/sessions/" + id + "/hls/";

  // The read waits at most 10 s at a time.
  std::string state;
  // Up to four reads of at most 10 s each give FFmpeg about 40 s to produce its first output. A
  // state other than starting or playing fails at once instead of using up the remaining reads.
  for (int i = 0; i < 4 && state != "playing"; ++i) {
    Sent s = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=60000", phone_token_);
    ASSERT_EQ(s.status, 200) << s.body;
    state = field(s, "state");
    ASSERT_TRUE(state == "starting" || state == "playing") << s.body;
  }
  ASSERT_EQ(state, "playing");

  // The window grows to three segments.
  std::string playlist;
  // The lambda keeps the last reply in playlist, both for the failure message and because the
  // segment name is taken from it afterwards.
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        Sent s = send("GET", base + "live.m3u8", phone_token_);
        playlist = s.body;
        return s.status == 200 && count(playlist, "#EXTINF:") >= 3;
      },
      seconds(40)))
      << playlist;
  std::string segment;
  // Lines starting with # are tags, so what remains are URIs, and the last one wins. That is the
  // newest segment, the one that will stay in the sliding window longest while the requests below
  // fetch it.
  for (const auto& line : split(playlist, '\n'))
    if (!line.empty() && line[0] != '#') segment = line;
  ASSERT_TRUE(segment.starts_with("segment-") && segment.ends_with(".ts")) << playlist;

  Sent whole = send("GET", base + segment, phone_token_);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Type"), "video/mp2t");
  // An MPEG-TS packet is 188 bytes, so this asks for more than ten packets and rules out a file
  // that was barely begun.
  ASSERT_GT(whole.body.size(), 188u * 10);
  EXPECT_EQ(whole.body[0], 'G');  // an MPEG-TS sync byte
  // Bytes 188 to 375 are 375 - 188 + 1 = 188 bytes, which is exactly the second packet, compared
  // with the same slice of the whole segment.
  Sent part = send("GET", base + segment, phone_token_, "", {{"Range", "bytes=188-375"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(188, 188));
  Sent head = send("HEAD", base + segment, phone_token_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  Sent master = send("GET", base + "master.m3u8", phone_token_);
  ASSERT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("BANDWIDTH=20000000"), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("live.m3u8"), std::string::npos) << master.body;

  // The master playlist is fetched before and after this heartbeat. The bandwidth it states goes
  // from 20000000 to the 2500000 reported here, so the playlist is made from the session's current
  // state and not fixed at the start.
  Sent beat = send("PUT", "/api/live-tv/sessions/" + id, phone_token_,
                   R"({"paused":true,"interacted":true,"renditionBitrate":2500000})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(field(beat, "paused"), "true");
  master = send("GET", base + "master.m3u8", phone_token_);
  EXPECT_NE(master.body.find("BANDWIDTH=2500000"), std::string::npos) << master.body;
  EXPECT_EQ(send("GET", "/api/live-tv/sessions/" + id, tv_token_).status, 404);
  EXPECT_EQ(send("GET", base + segment, tv_token_).status, 404);

  EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + id, phone_token_).status, 204);
  // Checked directly and not polled: by the time the stop has answered, the session's folder must
  // be gone. The session itself can still be read as stopped, and stopping it again is again a
  // 204.
  EXPECT_FALSE(std::filesystem::exists(cache_.path() + "/" + id));
  EXPECT_EQ(field(send("GET", "/api/live-tv/sessions/" + id, phone_token_), "state"), "stopped");
  EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + id, phone_token_).status, 204);
  // The tuner's connection may close slightly after the stop returns, so this one is polled. A
  // stream left open would keep a tuner busy.
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
}

// Shared tuner streams: automatic quality, and adaptive ladders where the
// server allows them.
class LiveTVAutomaticRoutes : public LiveTVSessionRoutesTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, as make_registry() reads the sharing flag and build() the ladder
    // flag. Sharing is what automatic quality needs; ladders need the second flag too.
    shared_ = true;
    adaptive_hls_ = true;
    LiveTVSessionRoutesTest::SetUp();
  }
  // The session once it plays (or has stopped trying).
  Sent settled(const std::string& id) {
    // Up to three reads of 10 s each, ending as soon as the state is no longer "starting". The
    // last reply is returned whatever it says, so the caller checks the state itself.
    Sent s;
    for (int i = 0; i < 3; ++i) {
      s = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=10000", phone_token_);
      if (field(s, "state") != "starting") break;
    }
    return s;
  }
};

TEST_F(LiveTVAutomaticRoutes, AutomaticStartsFollowTheirOutputAndLaddersShowTheirRenditions) {
  const std::string fmp4 =
      R"("profile":{"segmentFormats":["fmp4"],"videoCodecs":["h264"],"audioCodecs":["aac"]})";
  const std::string renditions = R"({"renditions":[{"width":640,"height":360,"bitrate":2256000},)"
                                 R"({"width":1280,"height":720,"bitrate":6256000}]})";
  struct Case {
    std::string name, extra;
    std::string adaptive;  // the answer's "adaptive", "" when left out
  };
  int n = 0;
  // Both cases run on a server that allows ladders. Only the second asks for one, so the first
  // shows that the server's permission alone does not produce a ladder.
  for (const auto& c : std::vector<Case>{
           {"automatic", ",\"quality\":\"auto\",\"autoRecovery\":true," + fmp4, ""},
           {"adaptive", ",\"quality\":\"auto\",\"autoRecovery\":true,\"adaptive\":true," + fmp4,
            renditions},
       }) {
    SCOPED_TRACE(c.name);
    // Each round needs its own id, auto1 and then auto2, because repeating an id with another
    // profile or output would be refused or would answer the earlier session.
    const std::string request = fmt::format("auto{}", ++n);
    Sent started =
        send("POST", "/api/live-tv/sessions", phone_token_, start_body(request, c.extra));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(field(started, "automatic"), "true");
    EXPECT_EQ(field(started, "quality"), "auto");
    const std::string id = field(started, "id");
    Sent s = settled(id);
    ASSERT_EQ(field(s, "state"), "playing") << s.body;
    EXPECT_EQ(field(s, "outputGeneration"), "1");
    EXPECT_EQ(field(s, "actualQuality"), "1080");
    EXPECT_EQ(field(s, "adaptive"), c.adaptive);
    // The player follows the output it is on, whose playlist is served.
    const std::string url = field(s, "url");
    // The URL leads to the output and not to the logical session, so the session's id must not
    // appear in it. A client has to take the URL from the reply instead of composing it from the
    // id.
    EXPECT_EQ(url.find(id), std::string::npos) << url;
    EXPECT_EQ(send("GET", url, phone_token_).body, kPlaylist);
    // A repeated start answers the same logical session.
    EXPECT_EQ(
        field(send("POST", "/api/live-tv/sessions", phone_token_, start_body(request, c.extra)),
              "id"),
        id);

    // The heartbeat takes the rendition the player reports only from the ladder.
    Sent beat = send("PUT", "/api/live-tv/sessions/" + id, phone_token_,
                     R"({"paused":false,"state":"playing","renditionHeight":720,)"
                     R"("renditionBitrate":6256000,"bufferedMs":4000})");
    ASSERT_EQ(beat.status, 200) << beat.body;
    // Without a ladder the reported height is dropped, so the key is missing and field() gives "".
    // With one, 720 matches the second rung and is kept.
    EXPECT_EQ(field(beat, "renditionHeight"), c.adaptive.empty() ? "" : "720");
    // Generation 7 is not one this session has issued, so the heartbeat is refused as stale, just
    // as it is for a session of fixed quality.
    Sent stale = send("PUT", "/api/live-tv/sessions/" + id, phone_token_,
                      R"({"paused":false,"switchGeneration":7})");
    EXPECT_EQ(stale.status, 409) << stale.body;
    EXPECT_EQ(field(stale, "detail"), "live quality switch generation is stale");

    EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + id, phone_token_).status, 204);
    EXPECT_EQ(field(send("GET", "/api/live-tv/sessions/" + id, phone_token_), "state"), "stopped");
    // Stopping the logical session also ends its output: the URL that served the playlist a moment
    // ago is now a 404.
    EXPECT_EQ(send("GET", url, phone_token_).status, 404);
  }
  EXPECT_TRUE(vc::testing::eventually([&] { return sessions_->activity(true, {}).empty(); }));
}

}  // namespace
}  // namespace vc::api
