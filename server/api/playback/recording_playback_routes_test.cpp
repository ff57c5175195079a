#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/frame/problem.h"
#include "api/playback/playback_routes.h"
#include "api/playback/recording_playback_routes.h"
#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "hwdevice/hwcaps.h"
#include "livetv/service.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "probe/probe.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// How long a play's first segment may take here: the recordings are
// captured in real time, and on a busy machine a viewer's 30 s is not
// enough for the capture to reach the asked place.
constexpr Duration kBusyStart = 3min;
// How long a converted play of a recording whose capture just ended may
// take to end here: its runs convert what the capture wrote in real time,
// and beside busy loops of six times the cores they convert at less than
// half that pace (a minute of capture took about 4 minutes to end).
constexpr Duration kBusyEnd = 6min;

TEST(RecordingOffset, IsTheShareOfTheFileRoundedDownToWholePackets) {
  const struct {
    int64_t size, start_ms, recorded_ms, want;
  } cases[] = {
      {3'000'000'000, 15 * 60'000, 30 * 60'000, 1'499'999'924},
      {3'000'000'000, 0, 30 * 60'000, 0},
      {3'000'000'000, 15 * 60'000, 0, 0},
      {0, 15 * 60'000, 30 * 60'000, 0},
      {188 * 10, 29, 100, 188 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} of {} ms", c.size, c.start_ms, c.recorded_ms));
    EXPECT_EQ(recording_offset(c.size, c.start_ms, c.recorded_ms), c.want);
  }
}

TEST(RecordingStartError, AFileThatMovedOnIsTheRecordingFinishing) {
  const struct {
    std::string_view what;
    Error err;
    int status;
    bool finishing;
  } cases[] = {
      {"the recording gave up its file", Error(dvr::kRecordingUnavailable), 409, true},
      {"the working file is gone", Error::from_errno(ENOENT, "open the recording"), 409, true},
      {"wrapped", Error::internal("start: recording is unavailable"), 409, true},
      {"anything else", Error::internal("ffmpeg exploded"), 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error got = recording_start_error(c.err);
    const Problem* p = as_problem(got);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail == "The recording is finishing; try again in a moment", c.finishing);
    EXPECT_EQ(got.retry_after().has_value(), c.finishing);
  }
}

// The recording playback routes over the real recorder fed by a fake tuner
// that streams real pictures, the real playback manager with FFmpeg and
// FFprobe, and people signed in: an admin, one who may watch live TV and
// one whose limits hide unrated titles.
class RecordingPlayback : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    o.tuners = 1;
    o.ffmpeg = "ffmpeg";
    o.clip_dir = media_.file("clips");
    fs::create_directories(o.clip_dir);
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    admin_ = account("owner", true, admin_token_);
    account("pat", false, pat_token_);
    const int64_t hidden = account("kid", false, hidden_token_);
    access::Limits l;
    l.hide_unrated = true;
    ASSERT_TRUE(limits_->save(ctx_, hidden, admin_, l, 0).has_value());
    // 5.1 sends MPEG-2 with AC-3, 7.1 H.264 with AAC, as broadcasters do.
    fake_->set_lineup_body(
        R"([{"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://192.168.77.2:5004/auto/v5.1"},)"
        R"({"GuideNumber":"7.1","GuideName":"Fake Seven","URL":"http://192.168.77.2:5004/auto/v7.1",)"
        R"("FakeStream":"h264-720p"}])");
    ASSERT_TRUE(tuners_->add(ctx_, "192.168.77.2", "Den").has_value());
    ASSERT_TRUE(tuners_->set_access(ctx_, "everyone").has_value());
    const auto lineup = tuners_->channels(ctx_, true);
    ASSERT_TRUE(lineup.has_value());
    for (const auto& c : *lineup) channels_[c.number] = c.id;
    tv_ = media_.file("TV");
    fs::create_directories(tv_);
    auto lib = q_->create_library(ctx_, "tv", "TV", tv_);
    ASSERT_TRUE(lib.has_value());
    tv_library_ = lib->id;
    auto svc = dvr::Service::create(*q_, *store_, *tuners_, {.clock = &clock_});
    ASSERT_TRUE(svc.has_value());
    dvr_ = std::move(*svc);
    dvr::Settings s;
    s.enabled = true;
    s.access = "everyone";
    s.tv_library_id = tv_library_;
    s.tv_path = tv_;
    s.pad_before = 0;
    s.pad_after = 0;
    s.min_free_bytes = 0;
    ASSERT_TRUE(dvr_->set_settings(ctx_, s).has_value());
    // FFprobe through a script that counts its runs.
    probes_ = media_.file("probes");
    const std::string script = media_.file("ffprobe");
    std::ofstream(script) << "#!/bin/sh\necho run >> '" << probes_ << "'\nexec ffprobe \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    prober_ = probe::Prober(script);
    manager_ = std::make_unique<playback::Manager>(
        "ffmpeg", media_.file("transcode"), 5min, 4, log::Logger(nullptr),
        hwdevice::default_caps("ffmpeg"),
        playback::ManagerOptions{.first_segment_wait = kBusyStart});
    build(true);
  }
  void TearDown() override {
    manager_->stop_all();
    dvr_->close();
  }

  void build(bool with_dvr) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.dvr = with_dvr ? dvr_.get() : &recorder_off();
    d.playback = manager_.get();
    d.prober = &prober_;
    frame_ = New(std::move(d));
  }

  enum class Caller { Nobody, Pat, Hidden, Admin };
  Sent send(std::string method, std::string target, Caller who = Caller::Pat,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    const std::string* token = who == Caller::Pat      ? &pat_token_
                               : who == Caller::Hidden ? &hidden_token_
                               : who == Caller::Nobody ? nullptr
                                                       : &admin_token_;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }
  Sent play(std::string_view id, Caller who = Caller::Pat, std::string_view body = "") {
    return send("POST", fmt::format("/api/live-tv/recordings/{}/playback", id), who,
                body.empty() ? fmt::format(R"({{"profile":{}}})", kProfile) : std::string(body));
  }
  // The answer to a play of a recording from want_ms that copies its video
  // in an event play; a failure otherwise.
  json::value copied_event_play(std::string_view id, int64_t want_ms) {
    const Sent s =
        play(id, Caller::Pat, fmt::format(R"({{"profile":{},"startMs":{}}})", kProfile, want_ms));
    EXPECT_EQ(s.status, 200) << s.body;
    if (s.status != 200) return nullptr;
    json::value d = s.json();
    EXPECT_EQ(d.at("mode").as_string(), "remux") << s.body;
    EXPECT_EQ(d.at("playlist").as_string(), "event") << s.body;
    return d;
  }
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : std::string();
  }

  // A recording of a channel from now, captured by the recorder's next
  // pass.
  std::string record(Duration length, const std::string& channel = "5.1") {
    auto r = dvr_->manual(ctx_, dvr::Owner{.user_id = admin_, .name = "owner", .admin = true},
                          {.channel_id = channels_.at(channel),
                           .start = clock_.now(),
                           .end = clock_.now().add(length),
                           .repeat = "once",
                           .zone = "UTC",
                           .name = "Evening news"});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->id : "";
  }
  // A finished recording, not yet in the library, whose sealed file holds
  // bytes, recorded over `length` until an hour ago.
  std::string finished(std::string id, std::string_view bytes, Duration length = 1h) {
    dvr::Record r;
    r.rec.id = id;
    r.rec.source_id = "src";
    r.rec.channel_id = channels_.at("5.1");
    r.rec.number = "5.1";
    r.rec.start = clock_.now().add(-1h).add(-length);
    r.rec.end = clock_.now().add(-1h);
    r.rec.started_at = r.rec.start;
    r.rec.state = "done";
    r.x.library_id = tv_library_;
    r.x.path = tv_ + "/" + id + ".ts";
    std::ofstream(r.x.path) << bytes;
    r.rec.bytes = static_cast<int64_t>(bytes.size());
    EXPECT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());
    return id;
  }

  static constexpr std::string_view kProfile =
      R"({"containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";

  vc::testing::TempDir media_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<dvr::Service> dvr_;
  std::unique_ptr<playback::Manager> manager_;
  probe::Prober prober_;
  std::string probes_;
  std::map<std::string, std::string> channels_;
  std::string tv_;
  int64_t tv_library_ = 0;
  Frame frame_;
  int64_t admin_ = 0;
  std::string admin_token_, pat_token_, hidden_token_;
};

TEST_F(RecordingPlayback, RefusalsComeBeforeAnyWork) {
  const std::string upcoming = record(1h);
  finished("empty", "");
  finished("garbled", std::string(188 * 20, 'x'));
  const struct {
    std::string_view what;
    Caller who;
    std::string id;
    int status;
    std::string_view detail;
    bool retry;
  } cases[] = {
      {"not signed in", Caller::Nobody, "empty", 401, "", false},
      {"unknown", Caller::Pat, "nope", 404, "recording not found", false},
      {"hidden by the viewer's limits", Caller::Hidden, "empty", 404, "recording not found", false},
      {"nothing recorded yet", Caller::Pat, upcoming, 409, "recording is unavailable", false},
      {"no packet in the file yet", Caller::Pat, "empty", 409,
       "The recording is just starting; try again in a moment", true},
      {"a file the prober cannot read", Caller::Pat, "garbled", 409,
       "The broadcast is not ready to play yet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = play(c.id, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    EXPECT_EQ(s.headers.get("Retry-After"), c.retry ? "2" : "") << s.body;
  }
  // Live TV closed to the person.
  ASSERT_TRUE(tuners_->set_access(ctx_, "admins").has_value());
  Sent closed = play("empty");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(detail(closed), "Live TV is unavailable to this account");
  EXPECT_EQ(
      send("PUT", "/api/live-tv/recordings/empty/progress", Caller::Pat, R"({"positionMs":1000})")
          .status,
      403);
  // No recorder at all: playing and keeping a place are both refused.
  build(false);
  Sent none = play("empty", Caller::Admin);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(detail(none), "Live TV recording is unavailable");
  Sent place = send("PUT", "/api/live-tv/recordings/empty/progress", Caller::Admin,
                    R"({"positionMs":1000})");
  EXPECT_EQ(place.status, 503);
  EXPECT_EQ(detail(place), "Live TV recording is unavailable");
}

TEST_F(RecordingPlayback, ProgressIsKeptAndAnsweredAsThePlace) {
  const std::string id = record(30min);
  dvr_->tick(ctx_, clock_.now());
  clock_.advance(5min);
  const struct {
    std::string_view what;
    std::string body;
    int status;
    int64_t position, duration;
  } cases[] = {
      {"past the captured edge", R"({"positionMs":600000,"durationMs":1800000})", 200, 300'000,
       300'000},
      {"without a duration", R"({"positionMs":120000})", 200, 120'000, 300'000},
      {"closing", R"({"positionMs":60000,"playId":"0123456789abcdef","state":"closed"})", 200,
       60'000, 300'000},
      {"a negative position", R"({"positionMs":-1})", 422, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s =
        send("PUT", fmt::format("/api/live-tv/recordings/{}/progress", id), Caller::Pat, c.body);
    ASSERT_EQ(s.status, c.status) << s.body;
    if (c.status != 200) continue;
    EXPECT_EQ(s.json().at("positionMs").as_int64(), c.position);
    EXPECT_EQ(s.json().at("durationMs").as_int64(), c.duration);
    EXPECT_FALSE(s.json().at("completed").as_bool());
    EXPECT_FALSE(s.json().as_object().contains("fileId"));
  }
}

TEST_F(RecordingPlayback, AGrowingRecordingPlaysWhileItIsCaptured) {
  const std::string id = record(2min);
  dvr_->tick(ctx_, clock_.now());
  clock_.advance(30s);
  Sent s;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        s = play(id, Caller::Pat, fmt::format(R"({{"profile":{},"startMs":600000}})", kProfile));
        if (s.status == 409) {
          EXPECT_EQ(s.headers.get("Retry-After"), "2") << s.body;
        }
        return s.status != 409;
      },
      120s))
      << s.body;
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value d = s.json();
  EXPECT_EQ(d.at("protocol").as_string(), "hls");
  EXPECT_EQ(d.at("playlist").as_string(), "event");
  EXPECT_EQ(d.at("durationMs").as_int64(), 30'000);
  // Converted, the play begins on the picture shown at or before the time
  // kept 8 s from the edge: within one picture of it (the fake tuner's
  // longest, 40 ms at 25 fps).
  const int64_t start_ms = d.at("startMs").as_int64();
  EXPECT_LE(start_ms, 22'000) << "no closer than 8 s to the edge";
  EXPECT_GT(start_ms, 22'000 - 40) << "the picture shown at the time kept";
  ASSERT_TRUE(d.as_object().contains("growing"));
  EXPECT_TRUE(d.at("subtitles").as_array().empty());
  EXPECT_TRUE(d.as_object().contains("mediaToken"));
  const std::string url(d.at("url").as_string());
  EXPECT_EQ(url, fmt::format("/api/playback/{}/index.m3u8", d.at("sessionId").as_string()));

  // Asked again: the probe that saw the picture is reused.
  auto runs = [&] {
    std::ifstream in(probes_);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const auto probed = runs();
  ASSERT_GT(probed, 0) << "the counting FFprobe ran";
  Sent again = play(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(runs(), probed);
  EXPECT_NE(again.json().at("sessionId"), d.at("sessionId"));
  // That player leaves, as a player stops what it no longer shows: its
  // conversion would otherwise go on beside the plays below.
  const std::string left(again.json().at("sessionId").as_string());
  EXPECT_EQ(send("DELETE", "/api/playback/" + left).status, 204);
  EXPECT_FALSE(manager_->get(left).has_value());

  Sent list;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        list = send("GET", url);
        return list.status == 200 && list.body.find("#EXTINF") != std::string::npos;
      },
      120s))
      << list.status << " " << list.body;
  EXPECT_EQ(list.body.find("#EXT-X-ENDLIST"), std::string::npos);

  // The player closes: the place is kept and the play's sessions end.
  const std::string play_id(d.at("playId").as_string());
  const std::string session(d.at("sessionId").as_string());
  ASSERT_TRUE(manager_->get(session).has_value());
  Sent closed =
      send("PUT", fmt::format("/api/live-tv/recordings/{}/progress", id), Caller::Pat,
           fmt::format(R"({{"positionMs":25000,"playId":"{}","state":"closed"}})", play_id));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json().at("positionMs").as_int64(), 25'000);
  EXPECT_FALSE(manager_->get(session).has_value());
  Sent resumed = play(id);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json().at("resumeMs").as_int64(), 25'000);
  const std::string second(resumed.json().at("url").as_string());

  // The capture ends: the playlist ends with it, for a player that fetches
  // what is listed (a run that filled its window waits for the player
  // before the next one starts; the capture is written in real time, so
  // on a slow machine it holds more than one window).
  clock_.advance(2min);
  dvr_->tick(ctx_, clock_.now());
  const std::string base = second.substr(0, second.rfind('/') + 1);
  std::set<std::string> fetched;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        list = send("GET", second);
        std::istringstream lines(list.body);
        for (std::string line; std::getline(lines, line);) {
          if (!line.ends_with(".m4s") || !fetched.insert(line).second) continue;
          Sent seg = send("GET", base + line);
          EXPECT_EQ(seg.status, 200) << line << ": " << seg.body;
        }
        return list.body.find("#EXT-X-ENDLIST") != std::string::npos;
      },
      kBusyEnd))
      << list.body;
}

// A file's packets of one stream as FFprobe lists them: presentation and
// decode times in seconds, and whether each is a keyframe.
struct Packet {
  double pts = 0, dts = 0;
  bool key = false;
};
std::vector<Packet> packets(const std::string& file, std::string_view stream) {
  std::vector<Packet> out;
  for (const auto& line :
       split(playback::ffprobe_out({"-v", "error", "-select_streams", std::string(stream),
                                    "-show_entries", "packet=pts_time,dts_time,flags", "-of",
                                    "csv=p=0", file}),
             '\n')) {
    const auto f = split(trim(line), ',');
    if (f.size() < 3 || f[0] == "N/A") continue;
    out.push_back({.pts = std::atof(f[0].c_str()),
                   .dts = f[1] == "N/A" ? std::atof(f[0].c_str()) : std::atof(f[1].c_str()),
                   .key = f[2].starts_with("K")});
  }
  return out;
}

// Where a recording's clock starts (s): its earliest packet; -1 when
// FFprobe does not tell.
double clock_start(const std::string& path) {
  double origin = -1;
  for (const auto& line :
       split(playback::ffprobe_out(
                 {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path}),
             '\n'))
    if (!trim(line).empty()) origin = std::atof(std::string(trim(line)).c_str());
  return origin;
}

// Each sound packet of a file by the MD5 of its bytes, ADTS headers taken
// off as an MP4 holds AAC, in reading order.
std::vector<std::string> sound_md5s(const std::string& file, bool adts) {
  std::vector<std::string> args{"-i", file, "-map", "0:a:0", "-c", "copy"};
  if (adts) args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
  args.insert(args.end(), {"-f", "framemd5", "-"});
  io::StringWriter text;
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args));
  cmd->Stdout = &text;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> out;
  for (const auto& line : split(text.str(), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() >= 6) out.emplace_back(trim(f[5]));
  }
  return out;
}

// A recording of an H.264 and AAC channel watched from its start while it
// is captured, its picture and sound copied, as a browser plays it: the
// playlist lists segments, and each segment's sound is the recording's own
// AAC packets, once and in order from the first served, the first one
// beside the first picture's decode time. The copied AAC, which reaches
// FFmpeg through a pipe, was rewritten for MP4 only when the file's name
// ended in ".ts" (a capture in progress is ".<name>.ts.partial"): every
// run failed and every playlist answered 500.
TEST_F(RecordingPlayback, AGrowingAacRecordingPlaysFromItsStart) {
  const std::string id = record(2min, "7.1");
  dvr_->tick(ctx_, clock_.now());
  clock_.advance(30s);
  Sent s;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        s = play(id, Caller::Pat, fmt::format(R"({{"profile":{},"startMs":0}})", kProfile));
        return s.status != 409;
      },
      120s))
      << s.body;
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value d = s.json();
  ASSERT_TRUE(d.as_object().contains("growing")) << s.body;
  EXPECT_EQ(d.at("mode").as_string(), "remux") << s.body;
  const std::string url(d.at("url").as_string());
  const std::string base = url.substr(0, url.rfind('/') + 1);
  Sent list;
  std::vector<std::string> segments;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        list = send("GET", base + "index.m3u8");
        segments.clear();
        for (const auto& raw : split(list.body, '\n'))
          if (trim(raw).ends_with(".m4s")) segments.emplace_back(trim(raw));
        return list.status != 200 || segments.size() >= 2;
      },
      120s))
      << list.status << " " << list.body;
  ASSERT_EQ(list.status, 200) << list.body;
  std::string init;
  for (const auto& raw : split(list.body, '\n')) {
    const std::string line(trim(raw));
    if (const auto at = line.find("URI=\""); line.starts_with("#EXT-X-MAP:") && at != line.npos)
      init = line.substr(at + 5, line.find('"', at + 5) - at - 5);
  }
  ASSERT_FALSE(init.empty()) << list.body;
  const Sent init_got = send("GET", base + init);
  ASSERT_EQ(init_got.status, 200);
  std::string whole = init_got.body;
  for (const auto& name : segments) {
    const Sent got = send("GET", base + name);
    ASSERT_EQ(got.status, 200) << name;
    whole += got.body;
  }
  const std::string piece = media_.file("served.mp4");
  ASSERT_TRUE(io::write_file_atomic(piece, whole));

  auto src = dvr_->source(ctx_, id);
  ASSERT_TRUE(src.has_value()) << src.error().message();
  const std::vector<std::string> served = sound_md5s(piece, false);
  const std::vector<std::string> recorded = sound_md5s(src->path, true);
  ASSERT_FALSE(served.empty()) << "the segments hold no sound";
  const auto at = std::find(recorded.begin(), recorded.end(), served.front());
  ASSERT_NE(at, recorded.end()) << "the first sound served is none of the recording's";
  ASSERT_LE(served.size(), static_cast<size_t>(recorded.end() - at));
  EXPECT_TRUE(std::equal(served.begin(), served.end(), at))
      << "the sound served is not the recording's, once and in order";
  // As much sound as picture: the segments' sound spans their pictures.
  const std::vector<Packet> pictures = packets(piece, "v:0");
  const std::vector<Packet> sound = packets(piece, "a:0");
  ASSERT_GE(pictures.size(), 2u);
  ASSERT_GE(sound.size(), 2u);
  auto span = [](const std::vector<Packet>& ps) {
    double lo = ps.front().pts, hi = ps.front().pts;
    for (const Packet& p : ps) {
      lo = std::min(lo, p.pts);
      hi = std::max(hi, p.pts);
    }
    return std::pair(lo, hi);
  };
  const double picture_to = span(pictures).second;
  const auto [sound_from, sound_to] = span(sound);
  const double sound_frame = sound[1].pts - sound[0].pts;
  EXPECT_NEAR(sound_from, pictures.front().dts, sound_frame) << "where the sound begins";
  EXPECT_NEAR(sound_to, picture_to, 0.1) << "where the sound ends";
}

// A recording read as it is written, played with its H.264 copied: the
// start answered is the presentation time, from the recording's start, of
// the first picture its first segment serves, the playlist's start line
// goes on from it to the time asked for, and that segment's sound is in
// step with its picture as the recording has them.
TEST_F(RecordingPlayback, ACopiedPlayStartsOnTheFirstPictureItServes) {
  const std::string made = media_.file("made.ts");
  playback::make_lavfi_film(
      made, 30,
      {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-keyint_min", "60", "-sc_threshold",
       "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"});
  auto bytes = io::read_file(made);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const std::string id = finished("copied", *bytes, 30s);
  const std::string path = tv_ + "/copied.ts";
  const double origin = clock_start(path);
  ASSERT_GE(origin, 0);
  const std::vector<Packet> video = packets(path, "v:0");
  const std::vector<Packet> sound = packets(path, "a:0");
  ASSERT_GE(sound.size(), 2u);
  const double sound_frame = sound[1].pts - sound[0].pts;

  constexpr int64_t kWantMs = 13'000;
  const json::value d = copied_event_play(id, kWantMs);
  ASSERT_FALSE(HasFailure());
  const int64_t start = d.at("startMs").as_int64();

  const std::string url(d.at("url").as_string());
  const std::string base = url.substr(0, url.rfind('/') + 1);
  Sent list;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        list = send("GET", base + "index.m3u8");
        return list.status == 200 && list.body.find("#EXTINF") != std::string::npos;
      },
      120s))
      << list.status << " " << list.body;
  EXPECT_NE(list.body.find(
                fmt::format("#EXT-X-START:TIME-OFFSET={:.3f},PRECISE=YES\n",
                            static_cast<double>(std::max(kWantMs - start, int64_t{0})) / 1000)),
            std::string::npos)
      << list.body;
  std::string init, first;
  bool after_extinf = false;
  for (const auto& raw : split(list.body, '\n')) {
    const std::string line(trim(raw));
    if (const auto at = line.find("URI=\""); line.starts_with("#EXT-X-MAP:") && at != line.npos)
      init = line.substr(at + 5, line.find('"', at + 5) - at - 5);
    if (line.starts_with("#EXTINF")) after_extinf = true;
    if (after_extinf && first.empty() && !line.empty() && line[0] != '#') first = line;
  }
  ASSERT_FALSE(init.empty()) << list.body;
  ASSERT_FALSE(first.empty()) << list.body;
  const Sent init_got = send("GET", base + init);
  const Sent first_got = send("GET", base + first);
  ASSERT_EQ(init_got.status, 200);
  ASSERT_EQ(first_got.status, 200);
  const std::string piece = media_.file("first.mp4");
  ASSERT_TRUE(io::write_file_atomic(piece, init_got.body + first_got.body));

  // The served picture, found among the recording's own by its bytes, is a
  // keyframe at the start answered.
  const auto served = playback::picture_md5s(piece, true);
  ASSERT_FALSE(served.empty());
  const auto source = playback::picture_md5s(path, true);
  auto same = std::find_if(source.begin(), source.end(),
                           [&](const auto& p) { return p.first == served.front().first; });
  ASSERT_NE(same, source.end()) << "the first picture served is none of the recording's";
  EXPECT_NEAR(static_cast<double>(start), (same->second - origin) * 1000, 1.0);
  auto kf = std::find_if(video.begin(), video.end(), [&](const Packet& p) {
    return p.key && std::abs(p.pts - same->second) < 1e-3;
  });
  ASSERT_NE(kf, video.end()) << "the first picture served is no keyframe";

  // Its first sound, placed against the picture as the segment has them,
  // is the recording's sound frame playing just before the keyframe shows:
  // a player lays the play out by its sound, so the keyframe shows at the
  // start answered.
  const std::vector<Packet> served_video = packets(piece, "v:0");
  const std::vector<Packet> served_sound = packets(piece, "a:0");
  ASSERT_FALSE(served_video.empty());
  ASSERT_FALSE(served_sound.empty());
  auto earliest = [](const std::vector<Packet>& ps) {
    double t = ps.front().pts;
    for (const Packet& p : ps) t = std::min(t, p.pts);
    return t;
  };
  const double first_sound = earliest(served_sound) + (kf->pts - earliest(served_video));
  EXPECT_LT(first_sound, kf->pts);
  EXPECT_GT(first_sound + sound_frame, kf->pts - 2e-3);
  double nearest = 1e9;
  for (const Packet& p : sound) nearest = std::min(nearest, std::abs(p.pts - first_sound));
  EXPECT_LE(nearest, 1e-3);
}

// A finished recording as the recorder writes it (a transport stream, its
// clock not starting at 0), seeked in as the web client seeks: a new play
// at the asked time, in runs of 4 s. It starts on the keyframe at or before
// that time and serves every picture of the recording once from there,
// across its joins, the first run's sound beginning just before its
// keyframe shows and each later run's where its keyframe decodes.
TEST_F(RecordingPlayback, ASeekInAFinishedRecordingServesEveryPictureOnceFromItsKeyframe) {
  manager_ = std::make_unique<playback::Manager>(
      "ffmpeg", media_.file("transcode"), 5min, 4, log::Logger(nullptr),
      hwdevice::default_caps("ffmpeg"),
      playback::ManagerOptions{.first_segment_wait = kBusyStart,
                               .resources = {.event_ahead = 4s, .event_keep_behind = 0s}});
  build(true);
  const std::string made = media_.file("seeked.ts");
  playback::make_lavfi_film(
      made, 16,
      {"-c:v", "libx264", "-preset", "veryfast", "-g", "24", "-keyint_min", "24", "-sc_threshold",
       "0", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"});
  auto bytes = io::read_file(made);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const std::string id = finished("seeked", *bytes, 16s);
  const std::string path = tv_ + "/seeked.ts";
  const double origin = clock_start(path);
  ASSERT_GE(origin, 0);
  const std::vector<Packet> video = packets(path, "v:0");
  const auto source = playback::picture_md5s(path, true);
  ASSERT_GT(source.size(), 300u);

  constexpr int64_t kWantMs = 5'500;
  const json::value d = copied_event_play(id, kWantMs);
  ASSERT_FALSE(HasFailure());
  const int64_t start = d.at("startMs").as_int64();
  EXPECT_LE(start, kWantMs);
  EXPECT_GT(start, kWantMs - 1'000) << "the keyframe at or before the time asked (1 s GOPs)";

  // Read as a player reads it until the playlist closes, each run (the
  // segments after a discontinuity) with its init as a file of its own.
  const std::string url(d.at("url").as_string());
  const std::string base = url.substr(0, url.rfind('/') + 1);
  std::vector<std::string> runs;
  std::set<std::string> fetched;
  Sent list;
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        list = send("GET", url);
        if (list.status != 200) return false;
        bool discontinuity = false;
        for (const auto& raw : split(list.body, '\n')) {
          const std::string line(trim(raw));
          if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
          if (!line.ends_with(".m4s")) continue;
          if (!fetched.insert(line).second) {
            discontinuity = false;
            continue;
          }
          if (runs.empty() || discontinuity) {
            const Sent init = send("GET", base + "init.mp4");
            EXPECT_EQ(init.status, 200);
            runs.push_back(init.body);
          }
          discontinuity = false;
          const Sent seg = send("GET", base + line);
          EXPECT_EQ(seg.status, 200) << line;
          runs.back() += seg.body;
        }
        return list.body.find("#EXT-X-ENDLIST") != std::string::npos;
      },
      120s))
      << list.body;
  ASSERT_GE(runs.size(), 2u) << "a join at least\n" << list.body;

  // The pictures served, run by run, are the recording's from the keyframe
  // the start answered on, each once and in order.
  std::vector<std::string> served;
  std::vector<std::string> files;
  for (size_t r = 0; r < runs.size(); ++r) {
    files.push_back(media_.file(fmt::format("seeked-run{}.mp4", r)));
    ASSERT_TRUE(io::write_file_atomic(files.back(), runs[r]));
    for (const auto& p : playback::picture_md5s(files.back(), false)) served.push_back(p.first);
  }
  ASSERT_FALSE(served.empty());
  const auto first = std::find_if(source.begin(), source.end(),
                                  [&](const auto& p) { return p.first == served.front(); });
  ASSERT_NE(first, source.end()) << "the first picture served is none of the recording's";
  EXPECT_NEAR(static_cast<double>(start), (first->second - origin) * 1000, 1.0);
  auto kf = std::find_if(video.begin(), video.end(), [&](const Packet& p) {
    return p.key && std::abs(p.pts - first->second) < 1e-3;
  });
  EXPECT_NE(kf, video.end()) << "the first picture served is no keyframe";
  const size_t from = first - source.begin();
  EXPECT_EQ(served.size(), source.size() - from);
  for (size_t i = 0; i < served.size() && from + i < source.size(); ++i)
    ASSERT_EQ(served[i], source[from + i].first)
        << "picture " << from + i << " at " << source[from + i].second << " s";

  // Each later run's sound begins where its first picture, a keyframe,
  // decodes; the first run's with the frame playing just before it shows.
  for (size_t r = 0; r < files.size(); ++r) {
    SCOPED_TRACE(fmt::format("run {}", r));
    const std::vector<Packet> run_video = packets(files[r], "v:0");
    const std::vector<Packet> run_sound = packets(files[r], "a:0");
    ASSERT_FALSE(run_video.empty());
    ASSERT_FALSE(run_sound.empty());
    const auto run_first = playback::picture_md5s(files[r], false);
    ASSERT_FALSE(run_first.empty());
    const auto same = std::find_if(source.begin(), source.end(), [&](const auto& p) {
      return p.first == run_first.front().first;
    });
    ASSERT_NE(same, source.end());
    auto key = std::find_if(video.begin(), video.end(), [&](const Packet& p) {
      return p.key && std::abs(p.pts - same->second) < 1e-3;
    });
    ASSERT_NE(key, video.end()) << "the run's first picture is no keyframe";
    double earliest_video = run_video.front().pts, earliest_sound = run_sound.front().pts;
    for (const Packet& p : run_video) earliest_video = std::min(earliest_video, p.pts);
    for (const Packet& p : run_sound) earliest_sound = std::min(earliest_sound, p.pts);
    const double first_sound = earliest_sound + (key->pts - earliest_video);
    if (r == 0) {
      EXPECT_LT(first_sound, key->pts);
      EXPECT_GT(first_sound + 1024.0 / 48000, key->pts - 2e-3);
    } else {
      EXPECT_GE(first_sound, key->dts - 1.5e-3);
      EXPECT_LT(first_sound, key->dts + 1024.0 / 48000);
    }
  }
}

TEST_F(RecordingPlayback, AFinishedRecordingInTheLibraryPlaysAsItsFile) {
  const std::string path = tv_ + "/linked.ts";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
      "sine=frequency=440 -t 3 -c:v libx264 -preset ultrafast -c:a aac -f mpegts '" +
      path + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto info = prober_.probe(ctx_, path);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  db::UpsertMediaFileParams p;
  p.library_id = tv_library_;
  p.path = path;
  p.size = static_cast<int64_t>(fs::file_size(path));
  p.mtime = "2026-01-01T00:00:00.000Z";
  p.last_seen_at = p.mtime;
  p.added_at = p.mtime;
  p.probe = *probe::encode(*info);
  p.height = 180;
  p.duration_ms = info->duration_ms;
  auto f = q_->upsert_media_file(ctx_, p);
  ASSERT_TRUE(f.has_value()) << f.error().message();

  dvr::Record r;
  r.rec.id = "linked";
  r.rec.source_id = "src";
  r.rec.channel_id = channels_.at("5.1");
  r.rec.number = "5.1";
  r.rec.start = clock_.now().add(-2h);
  r.rec.end = clock_.now().add(-1h);
  r.rec.started_at = r.rec.start;
  r.rec.state = "done";
  r.rec.media_file_id = f->id;
  r.rec.bytes = p.size;
  r.x.library_id = tv_library_;
  r.x.path = path;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());

  Sent s = play("linked");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value d = s.json();
  EXPECT_FALSE(d.as_object().contains("growing"));
  EXPECT_LT(d.at("durationMs").as_int64(), 10'000) << "the file's length, not the hour recorded";
  EXPECT_TRUE(d.as_object().contains("mediaToken"));
}

}  // namespace
}  // namespace vc::api
