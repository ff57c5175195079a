// The worker end to end: the fake tuner's real clips through the real
// FFmpeg into the session's folder.
#include "livetv/live_worker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "db/catalogue_test_db.h"
#include "livetv/errors.h"
#include "livetv/live_family.h"
#include "livetv/live_output.h"
#include "livetv/live_testing.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"

namespace vc::livetv {
namespace {

using std::chrono::seconds;
namespace lt = livetv::testing;

// Runs the live worker against a fake tuner and checks what a viewer would meet: session states,
// failure reasons, served playlists and the session's folder on disk. The fixture chains the
// parts: the fake's lineup fills the Service, whose channel ids start sessions, and Sessions hands
// a started session to the worker through a callback. Tests then poll until a state arrives. They
// vary the run by setting the fixture's flags, or by replacing the worker with one built from a
// changed copy of its options, before the session starts.
std::string entry(std::string_view number, std::string_view stream) {
  // Doubled braces are fmt's escape for a literal brace. entry("6.1", "close") thus gives an
  // object with GuideNumber 6.1, GuideName "Fake 6.1", a URL ending in v6.1 and FakeStream close.
  // The arguments go in without JSON escaping, so they must hold no quotes or backslashes.
  return fmt::format(
      R"({{"GuideNumber":"{}","GuideName":"Fake {}","URL":"http://192.168.77.2:5004/auto/v{}","FakeStream":"{}"}})",
      number, number, number, stream);
}

// Member order matters here. Members are destroyed in reverse, so sessions_ goes first, then the
// worker its callback uses, then the service, the fake tuner and last the folders they work in.
class LiveWorkerTest : public db::testing::MigratedDb {
 protected:
  // How long a start may take and a session go quiet here: these tests
  // judge what a session plays, and on a busy machine a start can take
  // longer than a viewer's 20 s.
  Duration limit_ = std::chrono::minutes(3);

  // The base set-up runs first, as the store, service and sessions below are built on the
  // inherited q_.
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    // The channel number picks the behaviour a test gets: 5.1 plays, 6.1 ends in signal_lost, 7.1
    // goes quiet and 8.1 is the interlaced MPEG-2 channel.
    fake_->set_lineup_body("[" + entry("5.1", "h264-720p") + "," + entry("6.1", "close") + "," +
                           entry("7.1", "stall") + "," + entry("8.1", "mpeg2-joined") + "]");
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    // The service and the worker's open share this maker, so both reach the fake through the same
    // transport. It holds its own copy of transport and can outlive this method.
    auto maker = [transport](std::string_view a) { return tuner::Client::New(a, transport); };
    svc_ = std::make_unique<Service>(*q_, *store_, maker);
    auto src = svc_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    auto all = svc_->channels(ctx_, true);
    ASSERT_TRUE(all.has_value());
    for (auto& c : *all) channels_[c.number] = c.id;

    WorkerOptions w;
    w.dir = cache_.path();
    w.start_deadline = w.stall_limit = limit_;
    // Opens the stream straight from a client, without the Service's retries or its read watchdog.
    // A channel that goes quiet must therefore be caught by the worker's own limits.
    w.open = [maker](const Context& ctx,
                     const LiveSession& s) -> Result<std::unique_ptr<io::Reader>> {
      auto client = TRY(maker(s.address));
      return client.open(ctx, s.path);
    };
    // The lock lets the worker report a start from another thread while a test reads the list
    // through starts(), which returns a copy.
    w.record_start = [this](playback::StartRecord r) {
      std::lock_guard lock(starts_mu_);
      starts_.push_back(std::move(r));
    };
    // Copied before w is moved from, so that a test can build a second worker that differs from
    // this one in a single option.
    wopts_ = w;
    worker_ = std::make_unique<LiveWorker>(std::move(w));
    SessionOptions so;
    so.dir = cache_.path();
    so.validate = [this](const Context&, std::string_view) -> Result<Owner> { return owner_; };
    // The callback looks up worker_ when a session starts instead of holding the worker of this
    // moment, so a replacement takes effect from the next start. Assigning worker_ destroys the
    // old worker, so replace it only when no session is running on it.
    sessions_ = std::make_unique<Sessions>(
        *svc_, *q_, std::move(so), [this](Sessions& reg, const std::shared_ptr<LiveSession>& s) {
          // Stands in for the automatic session that asks for a ladder output.
          if (ladder_) s->output_kind = "ladder";
          // Stands in for an automatic session's output generation.
          if (generation_) s->parent_id = "logical";
          worker_->run(reg, s);
        });
  }
  // A fatal assertion in SetUp skips the test body, but gtest still calls TearDown, and sessions_
  // may then be null. Closing here ends the sessions while the worker and the tuner still exist.
  void TearDown() override {
    if (sessions_) sessions_->close();
  }

  // Starts without a profile, under a fresh request string on each call (r1, then r2). A refused
  // start is recorded as a failure and gives an empty view, so the test body goes on. A number
  // missing from the lineup is not caught here: the map lookup inserts an empty id and passes that
  // on.
  SessionView start(std::string_view number) {
    auto v = sessions_->start(ctx_, channels_[std::string(number)], "720", fmt::format("r{}", ++n_),
                              owner_, "Test", std::nullopt);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(SessionView{});
  }
  // Polls by heartbeat and returns the last view seen, even when the wanted state never came, so
  // callers must check the state themselves. The wait is 40 s longer than the worker's own limit
  // (3 min 40 s by default), which leaves the worker time to fail with its own reason before the
  // test gives up.
  SessionView await(const std::string& id, std::string_view state) {
    SessionView last;
    vc::testing::eventually(
        [&] {
          auto v = sessions_->heartbeat(ctx_, id, false, false, owner_);
          if (v) last = *v;
          return v && v->state == state;
        },
        limit_ + seconds(40));
    return last;
  }
  std::string folder(const std::string& id) { return cache_.path() + "/" + id; }

  std::vector<playback::StartRecord> starts() {
    std::lock_guard lock(starts_mu_);
    return starts_;
  }

  std::mutex starts_mu_;
  std::vector<playback::StartRecord> starts_;  // guarded by starts_mu_
  vc::testing::TempDir clips_, cache_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<Service> svc_;
  WorkerOptions wopts_;
  // Read by the callback as a session starts, so set it before the start it should affect; a later
  // change leaves that session as it is.
  bool ladder_ = false;
  std::atomic<bool> generation_{false};
  std::unique_ptr<LiveWorker> worker_;
  std::unique_ptr<Sessions> sessions_;
  std::map<std::string, std::string> channels_;
  Owner owner_{.user_id = 1, .sign_in_id = "s1", .name = "Alice", .admin = true};
  int n_ = 0;
};

// Follows one session from start to stop and checks both ends of it: the folder and the tuner
// stream must appear while it plays and be gone afterwards.
TEST_F(LiveWorkerTest, PlaysAWindowAndStopsClean) {
  auto v = start("5.1");
  auto playing = await(v.id, "playing");
  ASSERT_EQ(playing.state, "playing") << playing.reason;
  EXPECT_EQ(playing.mode, "video");  // no profile: the legacy conversion
  EXPECT_TRUE(playing.ready_at.has_value());
  auto s = sessions_->find(v.id, owner_);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::filesystem::exists(folder(v.id)));
  // Masking with perms::all leaves the nine read, write and execute bits, so a set-group-ID bit
  // inherited from the parent folder does not matter. What remains must be 0700: the owner has
  // full access and others have none.
  EXPECT_EQ(std::filesystem::status(folder(v.id)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 1; }));

  ASSERT_TRUE(sessions_->stop(v.id, owner_));
  // One start timing, logged when it first played.
  auto timed = starts();
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].kind, "live");
  EXPECT_EQ(timed[0].mode, "video");
  EXPECT_FALSE(timed[0].failed);
  std::vector<std::string> steps;
  for (const auto& st : timed[0].steps)
    if (st.name != "rest") steps.push_back(st.name);  // the moment after the last mark
  // A player without a profile has its source looked at too.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"reserve", "tuner", "inspect", "encoder", "first_segment"}));
  // The state and the folder are checked without polling, so stop must not return before the
  // session has ended and its folder is removed. Only the fake tuner's stream count is given time
  // to catch up.
  auto ended = sessions_->status(ctx_, v.id, owner_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, "stopped");
  EXPECT_EQ(ended->reason, "stopped");
  EXPECT_FALSE(std::filesystem::exists(folder(v.id)));
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
}

// An 8 Mbit/s interlaced MPEG-2 channel joined between its sequence
// headers (a second apart): a quarter second's look-ahead holds none, so
// the inspection must read on to know the picture at all.
TEST_F(LiveWorkerTest, AChannelJoinedBetweenItsSequenceHeadersIsKnownAsInterlaced) {
  // The profile lacks MPEG-2, so this channel needs conversion whether interlaced or not. The mode
  // alone would prove nothing about the inspection; the reason checked below does.
  const LiveProfile browser{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  auto v = sessions_->start(ctx_, channels_["8.1"], "720", "r-joined", owner_, "Test", browser);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  SessionView seen;
  // Waits for the mode, which is enough here, and not for playing. A failed session ends the wait
  // too, so that the checks below can print its state and reason instead of a bare timeout.
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        auto got = sessions_->heartbeat(ctx_, v->id, false, false, owner_);
        if (got) seen = *got;
        return got && (!got->mode.empty() || got->state == "failed");
      },
      seconds(40)));
  EXPECT_EQ(seen.mode, "video") << seen.state << " " << seen.reason;
  EXPECT_EQ(seen.mode_reason, "deinterlace_required");
  ASSERT_TRUE(sessions_->stop(v->id, owner_));
}

// A channel that goes quiet is the deadline's own case: the viewer's 20 s,
// which it meets however busy the machine, as it never plays.
class LiveWorkerStallTest : public LiveWorkerTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the shorter limit is in place when
  // SetUp copies limit_ into the worker's options. Setting it in a test body would be too late.
  LiveWorkerStallTest() { limit_ = kStallLimit; }
};

TEST_F(LiveWorkerTest, SourceFaultsFailWithTheirReasons) {
  struct Case {
    std::string number, want;
  };
  for (const auto& c : std::vector<Case>{{"6.1", "signal_lost"}}) {
    SCOPED_TRACE(c.number);
    auto v = start(c.number);
    auto failed = await(v.id, "failed");
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.reason, c.want);
    // Polled, unlike after a stop: the view may say failed a moment before the folder is removed.
    EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(v.id)); }));
  }
}

// A silent stream must be told apart from one that closes: this channel ends in stream_stalled,
// the closing one in signal_lost.
TEST_F(LiveWorkerStallTest, AChannelThatGoesQuietFailsStalled) {
  auto v = start("7.1");
  auto failed = await(v.id, "failed");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.reason, "stream_stalled");
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(v.id)); }));
}

// The id of this test's ffmpeg that writes into folder (0 when none).
pid_t ffmpeg_writing(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // In /proc the all-digit names are processes. Skipping names such as "self" also means that
    // std::stol below is given digits only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so find
    // searches past them. A process that has just exited gives an empty string and does not match.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("ffmpeg") != std::string::npos && cmdline.find(folder) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(LiveWorkerTest, EncoderDeathAndAFullFolderFailThePlayingSession) {
  // ffmpeg killed while the tuner still delivers.
  auto a = start("5.1");
  ASSERT_EQ(await(a.id, "playing").state, "playing");
  pid_t pid = ffmpeg_writing(folder(a.id));
  // This must stop the test when no process was found: kill with pid 0 would send SIGKILL to the
  // test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto failed = await(a.id, "failed");
  EXPECT_EQ(failed.reason, "encoder_failed");
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(a.id)); }));

  // One byte over the folder's cap (a sparse file: its size is what counts).
  auto b = start("5.1");
  // Waiting for playing ensures that the folder exists before the filler is written, and that the
  // failure comes from a session already under way.
  ASSERT_EQ(await(b.id, "playing").state, "playing");
  { std::ofstream big(folder(b.id) + "/filler", std::ios::binary); }
  std::filesystem::resize_file(folder(b.id) + "/filler", kMaxLiveFolderBytes + 1);
  failed = await(b.id, "failed");
  EXPECT_EQ(failed.reason, "storage_limit");
  // The filler alone is one byte over the cap, so the size reported with the failure must exceed
  // the cap whatever the encoder has written.
  EXPECT_GT(failed.buffer_bytes, kMaxLiveFolderBytes);
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(b.id)); }));
}

// Accepts fmp4 as well as mpegts. The ladder tests use this profile, and the ladder's files are
// init.mp4 and m4s names.
LiveProfile browser() {
  LiveProfile p;
  p.segment_formats = {"fmp4", "mpegts"};
  p.video_codecs = {"h264"};
  p.audio_codecs = {"aac"};
  return p;
}

// An error and a media that is not a playlist both come back as an empty string. A check that some
// text is absent therefore says little unless another check on the same string finds text present.
std::string text_of(Result<LiveMedia> m) {
  return m && m->playlist() ? *m->playlist() : std::string();
}

TEST_F(LiveWorkerTest, ALadderPublishesOnlyLinedUpRenditionsAndServesItsNames) {
  ladder_ = true;
  auto v = sessions_->start(ctx_, channels_["5.1"], "720", "ladder", owner_, "Test", browser());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto playing = await(v->id, "playing");
  ASSERT_EQ(playing.state, "playing") << playing.reason;
  EXPECT_EQ(playing.mode, "video");
  EXPECT_EQ(playing.mode_reason, "adaptive_family");
  // The view announces both rungs at twice their video rate and the sound's.
  ASSERT_TRUE(playing.adaptive.has_value());
  // In numbers, the low rung announces 2 × 624,000 + 256,000 = 1,504,000 and the high one 2 ×
  // 1,872,000 + 256,000 = 4,000,000.
  EXPECT_EQ(playing.adaptive->renditions,
            (std::vector<playback::AdaptiveRendition>{
                {.width = 640, .height = 360, .bitrate = 2 * 624'000 + 256'000},
                {.width = 1280, .height = 720, .bitrate = 2 * 1'872'000 + 256'000}}));

  // The session's playlist is the master of two renditions and one sound.
  const std::string master = text_of(sessions_->media(ctx_, v->id, "live.m3u8", owner_));
  EXPECT_NE(master.find("RESOLUTION=640x360"), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=1280x720"), std::string::npos) << master;
  EXPECT_NE(master.find("URI=\"audio-live.m3u8\""), std::string::npos) << master;
  EXPECT_EQ(master.find("LANGUAGE="), std::string::npos) << master;
  // The same family under its second name: master.m3u8 carries a LANGUAGE attribute that live.m3u8
  // has to leave out.
  const std::string apple = text_of(sessions_->media(ctx_, v->id, "master.m3u8", owner_));
  EXPECT_NE(apple.find("LANGUAGE="), std::string::npos) << apple;
  EXPECT_NE(apple.find("high-live.m3u8"), std::string::npos) << apple;

  // What is served lines up: same first segment, same count.
  auto low = family_window(text_of(sessions_->media(ctx_, v->id, "low-live.m3u8", owner_)), "low");
  auto high =
      family_window(text_of(sessions_->media(ctx_, v->id, "high-live.m3u8", owner_)), "high");
  ASSERT_TRUE(low.has_value()) << low.error().message();
  ASSERT_TRUE(high.has_value()) << high.error().message();
  EXPECT_EQ(low->first, high->first);
  EXPECT_EQ(low->names.size(), high->names.size());
  EXPECT_GE(low->names.size(), 3u);
  EXPECT_FALSE(text_of(sessions_->media(ctx_, v->id, "audio-live.m3u8", owner_)).empty());

  // The ladder's files open from the folder; single-rendition names do not.
  for (const std::string& name : {std::string("low-init.mp4"), std::string("high-init.mp4"),
                                  std::string("audio-init.mp4"), high->names.back()}) {
    SCOPED_TRACE(name);
    // The segment tried is the last in the high window, the one furthest from being dropped as the
    // window moves on.
    auto m = sessions_->media(ctx_, v->id, name, owner_);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_NE(m->file(), nullptr);
  }
  for (std::string_view name : {"init.mp4", "segment-000000000.m4s", "segment-000000000.ts"}) {
    SCOPED_TRACE(name);
    auto m = sessions_->media(ctx_, v->id, name, owner_);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(kErrSessionNotFound));
  }
  ASSERT_TRUE(sessions_->stop(v->id, owner_));
  EXPECT_FALSE(std::filesystem::exists(folder(v->id)));
}

TEST_F(LiveWorkerTest, AnAutomaticOutputReportsItsEncoderSpeed) {
  // An encoder that reports its speed on its standard output and then
  // consumes its input.
  const std::string script = clips_.path() + "/ffmpeg-progress";
  // write_script leaves the arguments of each run as a line in the file ending in .calls, which
  // the checks below read. N/A comes before 0.75x, so a value that is no number must not stop the
  // later one from being taken. The closing cat keeps reading, so the worker can go on writing; as
  // no playlist appears, the session stays unready until it is stopped.
  lt::write_script(script,
                   "echo 'frame=1'; echo 'speed=N/A'; echo 'speed=0.75x'\n"
                   "exec cat > /dev/null");
  auto w = wopts_;
  w.ffmpeg = script;
  worker_ = std::make_unique<LiveWorker>(std::move(w));
  struct Case {
    std::string name;
    bool generation;
    double speed;
  };
  for (const auto& c : std::vector<Case>{{"an output of an automatic session", true, 0.75},
                                         {"a session of its own", false, 0}}) {
    SCOPED_TRACE(c.name);
    // Without this, the second round's wait would be met at once by the line the first round left
    // behind.
    std::filesystem::remove(script + ".calls");
    generation_ = c.generation;
    auto v = start("5.1");
    auto s = sessions_->find(v.id, owner_);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(vc::testing::eventually([&] { return lt::count_lines(script + ".calls") >= 1; }));
    // Only the automatic output has a change to wait for. The other session must stay at 0, which
    // gives no event to poll.
    if (c.generation) {
      EXPECT_TRUE(vc::testing::eventually([&] { return (*s)->encoder_speed.load() == 0.75; }));
    }
    EXPECT_EQ((*s)->encoder_speed.load(), c.speed);
    EXPECT_EQ((*s)->encoder_progress_at.load() != 0, c.generation);
    // Progress goes just before the playlist, the last argument.
    const std::string calls = lt::read_file(script + ".calls");
    const std::string asked =
        " -progress pipe:1 -stats_period 0.5 -nostats " + folder(v.id) + "/live.m3u8\n";
    // Both checks are needed: the first fixes where the options stand, and the second shows that
    // an ordinary session has no progress option anywhere.
    EXPECT_EQ(calls.ends_with(asked), c.generation) << calls;
    EXPECT_EQ(calls.find("-progress") != std::string::npos, c.generation) << calls;
    ASSERT_TRUE(sessions_->stop(v.id, owner_));
  }
}

TEST_F(LiveWorkerTest, ALadderTakesTwoProcessSlots) {
  // One slot free: a second claim is refused.
  std::atomic<int> claims{0};
  auto w = wopts_;
  w.reserve = [&](const Context&) -> Result<std::unique_ptr<playback::LiveReservation>> {
    // The counter rises before the test, so the first claim sees 1 and passes, and the second sees
    // 2 and is refused. The count includes refused claims, hence the 2 expected below.
    if (++claims > 1) return fail(playback::kErrTooManySessions);
    // A null reservation is still a success: the worker must go on with nothing to hold.
    return std::unique_ptr<playback::LiveReservation>();
  };
  worker_ = std::make_unique<LiveWorker>(std::move(w));
  ladder_ = true;
  auto v = sessions_->start(ctx_, channels_["5.1"], "720", "two", owner_, "Test", browser());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto failed = await(v->id, "failed");
  EXPECT_EQ(failed.reason, "server_busy");
  EXPECT_EQ(claims.load(), 2);
  // A single rendition needs the one.
  ladder_ = false;
  // Back to zero so that the same worker again has one free slot; otherwise the plain session's
  // claim would count as the third and be refused.
  claims = 0;
  auto plain = start("5.1");
  EXPECT_EQ(await(plain.id, "playing").state, "playing");
  EXPECT_EQ(claims.load(), 1);
}

// The counterpart of the ladder's refused names: which names open depends on the session's kind of
// output, and not just on whether the name is well formed.
TEST_F(LiveWorkerTest, APlainSessionServesNoLadderNames) {
  auto v = start("5.1");
  ASSERT_EQ(await(v.id, "playing").state, "playing");
  for (std::string_view name : {"low-live.m3u8", "high-init.mp4", "audio-segment-000000000.m4s"}) {
    SCOPED_TRACE(name);
    auto m = sessions_->media(ctx_, v.id, name, owner_);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(kErrSessionNotFound));
  }
}

TEST_F(LiveWorkerTest, ALadderWhoseRenditionsDisagreeFailsWithoutPublishing) {
  // An encoder that writes three ready member playlists whose low and high
  // durations differ, then consumes its input.
  const std::string script = clips_.path() + "/ffmpeg-uneven";
  // The first loop finds the last argument, the playlist's path, and its folder is where the lists
  // go. Each list names four segments: low adds up to 4 × 2.0 = 8.0 s and high to 4 × 2.1 = 8.4 s.
  // The counts and first numbers agree, so only the durations can give the mismatch away.
  lt::write_script(script, R"(for a; do last=$a; done
dir=$(dirname "$last")
for n in low high audio; do
  d=2.000000; [ $n = high ] && d=2.100000
  printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n' > "$dir/$n-live.m3u8"
  for k in 0 1 2 3; do
    printf '#EXTINF:%s,\n%s-segment-00000000%s.m4s\n' $d $n $k >> "$dir/$n-live.m3u8"
  done
done
exec cat > /dev/null
)");
  auto w = wopts_;
  w.ffmpeg = script;
  worker_ = std::make_unique<LiveWorker>(std::move(w));
  ladder_ = true;
  auto v = sessions_->start(ctx_, channels_["5.1"], "720", "uneven", owner_, "Test", browser());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto failed = await(v->id, "failed");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.reason, "ladder_not_ready");
  EXPECT_FALSE(failed.ready_at.has_value());  // never played: nothing went out
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(v->id)); }));
}

TEST_F(LiveWorkerTest, TheTranscodersDeviceGoesToItsOwnEncoderOnly) {
  const std::string script = clips_.path() + "/ffmpeg-device";
  lt::write_script(script, "exec cat > /dev/null");
  struct Case {
    std::string name;
    std::string chosen;  // the encoder the choice gives
    bool device;         // whether the transcoder's GPU is named
  };
  for (const auto& c : std::vector<Case>{{"the transcoder's own encoder", "h264_nvenc", true},
                                         {"the software encoder", "libx264", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(script + ".calls");
    auto w = wopts_;
    w.ffmpeg = script;
    // The capabilities are made up, so the test needs no GPU: it reads the arguments the script
    // was given and encodes nothing.
    w.capabilities = [](const Context&) {
      hwdevice::Capabilities caps;
      caps.encoder = "h264_nvenc";
      caps.device = 1;
      return caps;
    };
    w.encoder = [chosen = c.chosen](const Context&, bool, const hwdevice::Capabilities& caps) {
      EXPECT_EQ(caps.device, 1);
      return chosen;
    };
    // Replacing the worker is sound here because each round stops its session before the next
    // begins.
    worker_ = std::make_unique<LiveWorker>(std::move(w));
    auto v = start("5.1");
    // A whole line: the stand-in's file exists a moment before its line is written.
    ASSERT_TRUE(vc::testing::eventually([&] { return lt::count_lines(script + ".calls") >= 1; }));
    const std::string calls = lt::read_file(script + ".calls");
    // The spaces on both sides make this match a whole argument and not the start of a longer
    // encoder name.
    EXPECT_NE(calls.find(" -c:v " + c.chosen + " "), std::string::npos) << calls;
    EXPECT_EQ(calls.find(" -gpu 1 ") != std::string::npos, c.device) << calls;
    ASSERT_TRUE(sessions_->stop(v.id, owner_));
  }
}

}  // namespace
}  // namespace vc::livetv
