/*
 * Drives a Manager through the life of its sessions: start, restart, stop, idle reaping, storage
 * limits, the retry in software, failed starts and the death of the server process. Most tests
 * build a Fixture, which joins a temporary folder, a fake clock, a log recorder and a manager, and
 * then look at the folders, processes and log lines that remain. Folders may go after a stop has
 * returned, so tests wait for pending removals before they look at the disk. ProgressWriter and
 * new_id are tested without a manager.
 */
#include "playback/sessions/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_test_peer.h"
#include "playback/sessions/session_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Messages = testing::LogRecorder;

// Dead or a zombie nobody reaped yet: either way it runs no more.
bool process_gone(int pid) {
  auto stat = io::read_file(fmt::format("/proc/{}/stat", pid));
  // A stat file that cannot be read is taken to mean that the process has left /proc.
  if (!stat) return true;
  // The command name stands in parentheses and may hold spaces or parentheses itself, so the
  // search runs from the end. The state letter comes two characters after the last ')'.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

Spec transcode_spec_of(std::string path, std::string play_id = "play", int64_t file_id = 1,
                       int64_t user_id = 1) {
  return {.file_id = file_id,
          .play_id = std::move(play_id),
          .user_id = user_id,
          .path = std::move(path),
          .mode = Mode::Transcode,
          .video = {.codec = "h264", .width = 640, .height = 360},
          .audio = {
              .index = 0, .codec = "aac", .channels = 2, .bitrate = 128000, .source_rate = 48000}};
}

Spec transcode_spec(std::string play_id = "play", int64_t file_id = 1, int64_t user_id = 1) {
  return transcode_spec_of(clip(), std::move(play_id), file_id, user_id);
}

// Takes the transcode spec and replaces both plans by copies, so the ids and the clip stay the
// same. Mode::Remux does not count as converting, so several such sessions can be held without
// using up the conversion limit.
Spec remux_spec(std::string play_id = "play", int64_t file_id = 1, int64_t user_id = 1) {
  Spec s = transcode_spec(std::move(play_id), file_id, user_id);
  s.mode = Mode::Remux;
  s.video = {.codec = "h264", .copy = true};
  s.audio = {.index = 0, .copy = true};
  return s;
}

// Member order matters: m comes last and so is destroyed first, while the folder, the clock and
// the log recorder it was given still exist.
struct Fixture {
  explicit Fixture(std::string ffmpeg = "ffmpeg", ManagerOptions options = {})
      : lines(std::make_shared<Messages>()) {
    // The options carry a pointer to the fixture's own clock, so a test moves the manager's time
    // with advance() instead of sleeping.
    options.clock = &clock;
    hwdevice::Capabilities caps = hwdevice::default_caps(ffmpeg);
    // Replaces the encoder list by a single software one, so the encoder chosen does not depend on
    // the hardware of the machine running the tests.
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(ffmpeg, dir.path(), 60s, 4, log::Logger(lines), caps, options);
  }
  void wait_removed() {
    // Stopping takes a session off the manager's list before its folder is gone, so a check that a
    // folder is missing belongs after this wait.
    EXPECT_TRUE(eventually([&] { return m->removals_pending() == 0; }));
  }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<Messages> lines;
  std::unique_ptr<Manager> m;
};

TEST(Session, StopKillsFfmpegAndRemovesTheFolder) {
  Fixture f;
  auto s = f.m->start(Context{}, transcode_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  EXPECT_EQ(session.id.size(), 16u);
  EXPECT_EQ(session.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(session.dir, f.dir.path() + "/vellumcast-sessions/" + session.id);
  struct stat st {};
  ASSERT_EQ(::stat(session.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto playlist = (*s)->read_playlist();
  ASSERT_TRUE(playlist);
  EXPECT_NE(playlist->find("#EXTINF"), std::string::npos);
  EXPECT_TRUE(fs::exists(session.dir + "/init.mp4"));
  EXPECT_EQ(session.encoder, "libx264");
  // Kept in a local, because run_pid is -1 when no run is left and the process is looked up again
  // after the stop.
  int pid = session.run_pid.load();
  ASSERT_GT(pid, 0);
  // Without this check, a transcode that had ended by itself would make the later check of the
  // stop pass for nothing.
  ASSERT_FALSE(process_gone(pid)) << "the two-minute transcode ended before the test stopped it";
  EXPECT_EQ(f.m->running(), 1);
  EXPECT_EQ(f.m->claimed(), 1);

  f.m->stop(session.id);
  EXPECT_FALSE(f.m->get(session.id).has_value());
  // done closes once the session's runs have ended, so after this wait the process check cannot
  // race with the kill.
  EXPECT_TRUE(session.done.wait_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(session.err().has_value()) << "a stop is no failure";
  f.wait_removed();
  EXPECT_FALSE(fs::exists(session.dir));
  EXPECT_EQ(f.m->running(), 0);
}

TEST(Session, StartMarksItsStepsAndOutlivesItsRequest) {
  Fixture f;
  auto timing = std::make_shared<StartTiming>(f.clock);
  CancelSource request(Context{});
  // The timing travels inside the request's context, the same context that is cancelled below to
  // show that the session does not end with it.
  Context ctx = with_start_timing(request.context(), timing);
  auto s = f.m->start(ctx, transcode_spec());
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> names;
  for (const auto& step : timing->finish().steps) names.push_back(step.name);
  // Comparing whole lists checks the order of the steps as well as their names, and a step marked
  // twice would fail too.
  EXPECT_EQ(names, (std::vector<std::string>{"storage", "session", "process_slot", "ffmpeg",
                                             "first_segment"}));
  EXPECT_EQ((*s)->timing.load(), nullptr) << "only the start itself is timed";
  // The request that started it ends; the session plays on.
  request.cancel();
  // Read after the cancel: were the session tied to the request, its run could be over and the
  // checks below would fail.
  int pid = (*s)->run_pid.load();
  EXPECT_FALSE((*s)->finished());
  EXPECT_FALSE(process_gone(pid));
  f.m->stop((*s)->id);
  f.wait_removed();
}

// The first session is file 1 of person 1 under the id "play". It is replaced only when the second
// start matches all three and does not ask to preserve it; each other row changes one of these and
// keeps both sessions.
TEST(Session, StartsOfTheSamePlayTable) {
  struct Case {
    const char* name;
    Spec second;
    bool first_kept;
  };
  Spec preserved = remux_spec();
  preserved.preserve_previous = true;
  const Case cases[] = {
      {"the same play restarted stops the earlier session", remux_spec(), false},
      {"keeping the previous one", preserved, true},
      {"another file under the same play id", remux_spec("play", 2), true},
      {"another person's play of the same id", remux_spec("play", 1, 2), true},
      {"a second client of the same title", remux_spec("other"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that the final count of one or two sessions is not disturbed
    // by earlier rows.
    Fixture f;
    auto first = f.m->start(Context{}, remux_spec());
    ASSERT_TRUE(first) << first.error().message();
    auto second = f.m->start(Context{}, c.second);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE((*first)->id, (*second)->id);
    EXPECT_NE((*first)->dir, (*second)->dir);
    EXPECT_EQ(f.m->get((*first)->id).has_value(), c.first_kept);
    EXPECT_TRUE(f.m->get((*second)->id).has_value());
    // A replaced session leaves the list first and its folder later; without this wait the folder
    // check could still find it.
    f.wait_removed();
    EXPECT_EQ(fs::exists((*first)->dir), c.first_kept);
    EXPECT_EQ(f.m->sessions().size(), c.first_kept ? 2u : 1u);
  }
}

TEST(Session, StopPlayStopsThatPersonsSessionsOnly) {
  Fixture f;
  Spec kept_spec = remux_spec("play", 1, 2);
  Spec second_spec = remux_spec("play", 2, 1);
  auto a = f.m->start(Context{}, remux_spec("play", 1, 1));
  auto b = f.m->start(Context{}, second_spec);
  auto kept = f.m->start(Context{}, kept_spec);
  ASSERT_TRUE(a && b && kept);
  // Ends a and b, which share play id and person but differ in file. The third session has the
  // same play id and stays because it belongs to person 2.
  f.m->stop_play("play", 1);
  auto left = f.m->sessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->id, (*kept)->id);
  f.wait_removed();
  EXPECT_FALSE(fs::exists((*a)->dir));
  EXPECT_FALSE(fs::exists((*b)->dir));
  f.m->stop("no-such-session");  // does nothing
  EXPECT_EQ(f.m->sessions().size(), 1u);
}

TEST(Session, IdleSessionIsReapedAfterTheTimeout) {
  Fixture f;
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s);
  // The touch comes at 59 s and the first reap at 118 s, so the session has been idle for 59 s and
  // stays. Two more seconds make it 61 s, past the 60 s limit given to the manager, and the second
  // reap stops it.
  f.clock.advance(59s);
  f.m->touch(**s);  // a served file keeps it
  f.clock.advance(59s);
  f.m->reap_once(f.clock.now());
  EXPECT_TRUE(f.m->get((*s)->id).has_value());
  f.clock.advance(2s);
  f.m->reap_once(f.clock.now());
  EXPECT_FALSE(f.m->get((*s)->id).has_value());
  EXPECT_EQ(f.lines->count("playback session idle; stopping"), 1);
  f.wait_removed();
  EXPECT_FALSE(fs::exists((*s)->dir));
}

TEST(Session, StopAllGivesUpOnASessionThatNeverEnds) {
  Fixture f("ffmpeg", {.stop_all_wait = 300ms});
  // Nothing closes this session's done signal until the last line of the test, so stop_all cannot
  // see it end and gives up after the 300 ms set above.
  auto stuck = ManagerTestPeer::add(*f.m, {.mode = Mode::Remux});
  auto ended = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(ended);
  f.m->stop_all();
  EXPECT_EQ(f.lines->count("playback sessions still stopping"), 1);
  EXPECT_TRUE(f.m->sessions().empty());
  // The stuck session must not keep the other one from being stopped in full.
  EXPECT_TRUE((*ended)->finished());
  stuck->done.close();  // lets its removal task end
}

TEST(Session, RunEndStopsEverythingAndRefusesLaterStarts) {
  Fixture f;
  auto s = f.m->start(Context{}, transcode_spec());
  ASSERT_TRUE(s);
  int pid = (*s)->run_pid.load();
  CancelSource server(Context{});
  std::thread runner([&] { f.m->run(server.context()); });
  // The cancel may come before or after run() begins in its thread; both orders must end with the
  // sessions stopped.
  server.cancel();
  // The checks below hold only once run() has returned, so the thread is joined first.
  runner.join();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(fs::is_empty(f.m->sessions_root()));
  auto late = f.m->start(Context{}, remux_spec());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrSessionStopped));
}

TEST(Session, CleanClearsLeftovers) {
  Fixture f;
  // Named like a session id and holding a segment, as a folder from an earlier server process
  // would be.
  std::string stale = f.m->sessions_root() + "/0123456789abcdef";
  fs::create_directories(stale);
  std::ofstream(stale + "/seg00000.m4s") << "x";
  // The link leads to the temporary folder that holds the sessions root itself, so a removal that
  // followed it would reach outside the root.
  fs::create_symlink(f.dir.path(), f.m->sessions_root() + "/link");
  ASSERT_TRUE(f.m->clean());
  EXPECT_TRUE(fs::is_directory(f.m->sessions_root()));
  EXPECT_TRUE(fs::is_empty(f.m->sessions_root()));
  EXPECT_TRUE(fs::exists(f.dir.path())) << "a link is removed, not followed";
}

TEST(Session, StorageLimitsRefuseStartsAndStopSessionsAboveThem) {
  // The callback below captures this by reference, so changing it later in the test changes the
  // free space the manager sees.
  uint64_t free_bytes = uint64_t{1} << 40;
  Fixture f(
      "ffmpeg",
      {.resources = {.max_cache_bytes = int64_t{1} << 30,
                     .max_session_bytes = 4096,
                     .min_free_bytes = 1 << 20,
                     .free = [&](const std::string&) -> Result<uint64_t> { return free_bytes; }}});
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  // Its segments are far above 4 KiB: the periodic check stops it.
  f.m->storage().check();
  EXPECT_FALSE(f.m->get((*s)->id).has_value());
  // The failure is read from the session the test still holds, since the manager no longer finds
  // it by id.
  auto failure = (*s)->resource_error();
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is(kErrStorageUnavailable));
  f.wait_removed();
  EXPECT_FALSE(fs::exists((*s)->dir));

  // A volume below the reserve refuses the next start before anything is made.
  free_bytes = 1000;
  // With 1000 bytes free against a reserve of 1 << 20, the refusal comes from the reserve and not
  // from the size limits.
  auto refused = f.m->start(Context{}, remux_spec());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "playback temporary storage unavailable: free-space reserve");
  EXPECT_TRUE(fs::is_empty(f.m->sessions_root()));
  // The shortage still lasts, so the question whether a live slot is free is answered no as well.
  EXPECT_FALSE(f.m->live_slot_free());
}

// A stand-in FFmpeg for failures only; everything else runs the real one.
std::string fake_ffmpeg(const testing::TempDir& dir, std::string_view body) {
  std::string path = dir.file("ffmpeg");
  // The unnamed stream closes at the end of this statement, so the script is complete before it is
  // run. A body that does not exit falls through to exec, which hands the same arguments to the
  // ffmpeg found on PATH.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\nexec ffmpeg \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(Session, HardwareFailureRetriesInSoftware) {
  struct Case {
    const char* name;
    const char* script;
    std::string encoder;
    bool started;
    int warnings;
    const char* message_part;
  };
  // The first script matches h264_nvenc anywhere in the arguments, so only the hardware run fails
  // and the software one reaches the real FFmpeg. The other two scripts fail on each call. A
  // warning marks the second attempt, which is why "both fail" expects one and a start that was in
  // software already expects none.
  const Case cases[] = {
      {"hardware fails, software plays",
       "case \"$*\" in *h264_nvenc*) echo 'cannot load libcuda.so.1' >&2; exit 1;; esac",
       "h264_nvenc", true, 1, ""},
      {"both fail", "echo 'broken build' >&2; exit 1", "h264_nvenc", false, 1,
       "; in software: ffmpeg exited: exit status 1: broken build"},
      {"software is not retried", "echo 'broken build' >&2; exit 1", "libx264", false, 0,
       "ffmpeg exited: exit status 1: broken build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture, so the script outlives the manager that runs it.
    testing::TempDir bin;
    Fixture f(fake_ffmpeg(bin, c.script));
    Spec spec = transcode_spec();
    spec.video.encoder = c.encoder;
    auto s = f.m->start(Context{}, spec);
    EXPECT_EQ(f.lines->count("hardware transcode failed; starting again in software"), c.warnings);
    if (c.started) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->encoder, "libx264");
      EXPECT_EQ((*s)->fallback(), "h264_nvenc failed, so the transcode runs in software");
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.message_part), std::string::npos) << s.error().message();
      // The exit error must still be found inside the wrapped error, not just in its text.
      EXPECT_NE(s.error().as<ffexec::ExitError>(), nullptr);
      EXPECT_TRUE(f.m->sessions().empty());
    }
    f.wait_removed();
    // A started session is still running here and keeps its folder, while a failed start has to
    // leave the root empty.
    EXPECT_EQ(fs::is_empty(f.m->sessions_root()), !c.started);
  }
}

TEST(Session, SoftwareSpecTable) {
  struct Case {
    const char* name;
    VideoPlan video;
    std::vector<std::string> encoders;
    bool possible;
    int64_t width, height;
    bool tone_map;
  };
  // Heights above 1080 are brought down to 1080 with the shape kept: 3840 x 2160 halves exactly,
  // and 1998 x 1500 gives 1998 * 1080 / 1500 = 1438.56, expected as 1438.
  const Case cases[] = {
      {"2160 lines become 1080",
       {.codec = "hevc", .width = 3840, .height = 2160, .encoder = "hevc_nvenc"},
       {"libx264"},
       true,
       1920,
       1080,
       false},
      {"odd width rounds down to even",
       {.width = 1998, .height = 1500},
       {"libx264"},
       true,
       1438,
       1080,
       false},
      {"HDR is tone-mapped",
       {.width = 1920, .height = 1080, .hdr = "hdr10"},
       {"libx264"},
       true,
       1920,
       1080,
       true},
      {"no software encoder", {.width = 1920, .height = 1080}, {"h264_nvenc"}, false, 0, 0, false},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec{.video = c.video};
    hwdevice::Capabilities caps;
    // The capabilities come from the row through the spec, so the last row can offer h264_nvenc
    // alone and expect no software spec.
    caps.encoders = c.encoders;
    spec.caps = std::make_shared<const hwdevice::Capabilities>(caps);
    auto soft = ManagerTestPeer::software_spec(*f.m, spec);
    ASSERT_EQ(soft.has_value(), c.possible);
    // A row without a possible spec has nothing more to compare, and reading soft would be
    // undefined.
    if (!soft) continue;
    EXPECT_EQ(soft->video.encoder, "libx264");
    EXPECT_EQ(soft->video.codec, "h264");
    EXPECT_EQ(soft->video.width, c.width);
    EXPECT_EQ(soft->video.height, c.height);
    EXPECT_EQ(soft->video.tone_map, c.tone_map);
  }
}

TEST(Session, RunThatListsNoSegmentFailsAfterTheWait) {
  // Arguments that end in "-f null -" pass through to the real FFmpeg; other calls become a sleep
  // of 30 s, far beyond the 500 ms wait. Because of exec, sleep takes over the script's process
  // id, so ending that process leaves no child behind.
  testing::TempDir bin;
  // The run lists nothing; the look at the file's first picture that
  // follows its failure is the real FFmpeg's, as quick as on a real file.
  Fixture f(fake_ffmpeg(bin, "case \"$*\" in *'-f null -') ;; *) exec sleep 30;; esac"),
            {.first_segment_wait = 500ms});
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ffmpeg produced no segments within 500ms");
  EXPECT_TRUE(f.m->sessions().empty());
  f.wait_removed();
  EXPECT_TRUE(fs::is_empty(f.m->sessions_root()));
}

TEST(Session, VodWithoutDurationAndUnopenedRecordingLeaveNothing) {
  Fixture f;
  Spec growing = remux_spec();
  // The opener fails at once, so the start has to end with this error, prefixed by what it was
  // doing.
  growing.growing = [](const Context&, int64_t) -> Result<GrowingInput> {
    return fail(ErrorKind::Internal, "recording gone");
  };
  auto g = f.m->start(Context{}, growing);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "open recording: recording gone");
  Spec vod = remux_spec();
  // Default options give no duration, which a VOD session cannot be started without.
  vod.vod = std::make_shared<const VodOptions>();
  auto v = f.m->start(Context{}, vod);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(kUnknownDuration)) << v.error().message();
  EXPECT_TRUE(f.m->sessions().empty());
  f.wait_removed();
  // The root may not have been made at all. That is tested first, because fs::is_empty throws for
  // a missing path.
  EXPECT_TRUE(!fs::exists(f.m->sessions_root()) || fs::is_empty(f.m->sessions_root()));
}

// A two-second copied VOD play of a tiny film, which the in-process
// packager serves: no FFmpeg runs.
Spec tiny_vod_spec(int play, int64_t user_id) {
  // Both statics are set up on the first call, so the film is encoded once for hundreds of plays.
  // The folder is declared first because the film's initialiser writes into it.
  static testing::TempDir dir;
  static const std::string film = [] {
    std::string p = dir.file("tiny.mp4");
    make_lavfi_film(p, 2, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-c:a", "aac"});
    return p;
  }();
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = 2000;
  // Keyframe times are in microseconds: a group of 24 frames at 24 frames per second lasts one
  // second, so the two-second film has them at 0 and 1'000'000.
  vod->keyframes = {0, 1'000'000};
  vod->frame_rate = 24;
  // The play number becomes the play id, so plays with different numbers do not replace one
  // another.
  return {.file_id = 1,
          .play_id = fmt::format("{:016x}", play),
          .user_id = user_id,
          .path = film,
          .mode = Mode::Remux,
          .video = {.codec = "h264", .copy = true},
          .audio = {.index = 1, .codec = "aac", .copy = true},
          .vod = vod};
}

int threads_of_this_process() {
  int n = 0;
  // Linux lists one entry per thread in this folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t folders_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Plays a client starts and leaves (no stop, no further request) are held
// without a thread each; once idle, only the most recently used are kept.
TEST(Session, AbandonedVodPlaysCostNoThreadAndOnlyTheNewestIdleOnesAreHeld) {
  Fixture f;
  {
    // What a first play leaves running for later ones (the packager's
    // readers), and its own stop's tasks, come before the count.
    auto warm = f.m->start(Context{}, tiny_vod_spec(0, 1));
    ASSERT_TRUE(warm) << warm.error().message();
    f.m->stop((*warm)->id);
    f.wait_removed();
  }
  // Taken after the warm-up play is gone, so threads that stay for the whole process are part of
  // the baseline.
  const int before = threads_of_this_process();
  constexpr int kPlays = 500;
  constexpr int64_t kPeople = 10;
  std::vector<std::string> ids;
  for (int i = 1; i <= kPlays; ++i) {
    // i % kPeople + 1 deals the plays out in turn to persons 1 to 10, 50 for each.
    auto s = f.m->start(Context{}, tiny_vod_spec(i, i % kPeople + 1));
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    ids.push_back((*s)->id);
    // Gives each play its own last-used time, so "newest" is well defined. The 500 steps add up to
    // 5 s, well short of the idle limit.
    f.clock.advance(10ms);
  }
  // Threads of a start may take a moment to end, hence the retry, and baseline threads may end
  // meanwhile, hence <= and not ==.
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= before; }))
      << threads_of_this_process() << " threads, " << before << " before the plays";
  EXPECT_EQ(f.m->sessions().size(), static_cast<size_t>(kPlays));
  EXPECT_EQ(folders_in(f.m->sessions_root()), static_cast<size_t>(kPlays));

  // Idle: at most kIdlePlays are held (within kIdlePlaysPerPerson each),
  // the last ones used.
  static_assert(kIdlePlays < kPlays && kIdlePlays <= kPeople * kIdlePlaysPerPerson);
  f.clock.advance(61s);
  f.m->reap_once(f.clock.now());
  std::set<std::string> held;
  for (const auto& s : f.m->sessions()) held.insert(s->id);
  // ids is in order of use, so its tail holds the newest plays. As people take turns, that tail is
  // spread evenly and the limit per person removes none of it.
  const std::set<std::string> newest(ids.end() - kIdlePlays, ids.end());
  EXPECT_EQ(held, newest);
  EXPECT_EQ(f.lines->count("too many idle plays held; stopping the one idle longest"),
            kPlays - kIdlePlays);
  f.wait_removed();
  EXPECT_EQ(folders_in(f.m->sessions_root()), static_cast<size_t>(kIdlePlays));
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= before; }));
}

// The held idle plays are counted per person and in all; a play used
// lately and a download are not counted.
TEST(Session, IdlePlaysPastEitherCountStopLongestIdleFirst) {
  Fixture f("ffmpeg", {.idle_plays_per_person = 2, .idle_plays = 5});
  // Opened first and so idle longest of all: if downloads were counted, this one would be the
  // first to go.
  auto download = tiny_vod_spec(99, 5);
  download.session_id = "o-download";
  auto kept_download = f.m->open_download(download);
  ASSERT_TRUE(kept_download) << kept_download.error().message();
  // Longest idle first: whose play it is.
  const std::vector<std::pair<std::string, int64_t>> plays = {
      {"w", 5}, {"z", 4}, {"a", 1}, {"x", 2}, {"b", 1}, {"c", 1}, {"y", 3}};
  std::map<std::string, std::string> id_of;
  int n = 1;
  for (const auto& [name, user] : plays) {
    auto s = f.m->start(Context{}, tiny_vod_spec(n++, user));
    ASSERT_TRUE(s) << name << ": " << s.error().message();
    id_of[name] = (*s)->id;
    // One second apart, so the order of the list above is the order of idleness.
    f.clock.advance(1s);
  }
  f.clock.advance(61s);
  // Belongs to person 1 and is not idle. If it were counted, it would take one of that person's
  // two places and b would be stopped.
  auto recent = f.m->start(Context{}, tiny_vod_spec(n++, 1));
  ASSERT_TRUE(recent) << recent.error().message();
  f.m->reap_once(f.clock.now());
  std::set<std::string> held;
  for (const auto& s : f.m->sessions()) held.insert(s->id);
  // Newest first, y c b x are kept; a is the third of person 1's; z fills
  // the five; w is past them.
  const std::set<std::string> want{id_of["y"], id_of["c"],    id_of["b"],  id_of["x"],
                                   id_of["z"], (*recent)->id, "o-download"};
  EXPECT_EQ(held, want);
  EXPECT_FALSE(f.m->get(id_of["a"]));
  EXPECT_FALSE(f.m->get(id_of["w"]));
  f.wait_removed();
}

TEST(ProgressWriter, ReadsSpeedAndOutputTime) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    double speed;
    int64_t out_ms;
    bool seen;
  };
  // In the first row the pieces join to out_time_us=1500000 and speed=1.5x, giving 1500 ms. In the
  // last, 999 µs truncates to 0 ms yet still marks progress as seen, so the flag tells a real zero
  // from no report.
  const Case cases[] = {
      {"a line split across writes counts once complete",
       {"out_time_us=15", "00000\nspe", "ed=1.5x\n"},
       1.5,
       1500,
       true},
      {"negative output time and a word for speed store nothing",
       {"out_time_us=-5\nspeed=N/A\n"},
       0,
       0,
       false},
      {"a line still open is not read", {"speed=2.0x"}, 0, 0, false},
      {"spaces around and other keys",
       {"  speed=0.75x \r\nframe=12\nout_time_us=999\n"},
       0.75,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare session is enough, since the writer touches nothing but its atomics.
    Session s;
    ProgressWriter w(s);
    for (const auto& part : c.writes) ASSERT_TRUE(w.write(part));
    EXPECT_DOUBLE_EQ(s.speed(), c.speed);
    EXPECT_EQ(s.out_ms(), c.out_ms);
    EXPECT_EQ(s.progress_seen(), c.seen);
  }
}

// ---- no FFmpeg outlives a killed server ----

std::string flag_value(std::string_view name) {
  // GoogleTest keeps the command line it was started with, so custom flags can be read inside a
  // test without a main of its own. A missing flag gives an empty string.
  for (const auto& a : ::testing::internal::GetArgvs())
    if (a.starts_with(name)) return a.substr(name.size());
  return "";
}

// Run only as the child of the kill test: holds a session and names its
// FFmpeg's process id in a file, then waits to be killed.
TEST(DISABLED_SessionHolder, HoldsASessionUntilKilled) {
  std::string dir = flag_value("--holder_dir=");
  ASSERT_FALSE(dir.empty());
  // A long window keeps the first run going until the test kills this process.
  Manager m("ffmpeg", dir + "/transcode", 60s, 4, log::Logger(std::make_shared<Messages>()),
            hwdevice::default_caps("ffmpeg"),
            {.resources = {.event_ahead = std::chrono::minutes(4)}});
  Spec spec = transcode_spec_of(flag_value("--holder_clip="));
  auto s = m.start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  // Written in one atomic step, because the parent reads the file as soon as it exists and must
  // not find half a number.
  ASSERT_TRUE(io::write_file_atomic(dir + "/pid", std::to_string((*s)->run_pid.load())));
  // The sleep has an end, so a holder that nobody kills still finishes.
  std::this_thread::sleep_for(60s);
}

TEST(Session, FfmpegDiesWithAKilledServer) {
  testing::TempDir dir;
  // The child is this same test binary, started with a filter that picks only the holder; its
  // suite is disabled and so stays out of ordinary runs.
  auto exe = fs::read_symlink("/proc/self/exe").string();
  auto holder =
      ffexec::command(Context{}, exe,
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_SessionHolder.*",
                       "--holder_dir=" + dir.path(), "--holder_clip=" + clip()});
  ASSERT_TRUE(holder->start());
  std::string pid_file = dir.file("pid");
  // The file appears only after the child has started its session, so the wait is long; if it runs
  // out, the child's output tail is shown.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 60s)) << holder->tail().string();
  int ffmpeg_pid = std::stoi(*io::read_file(pid_file));
  ASSERT_GT(ffmpeg_pid, 0);
  // FFmpeg must be alive just before the kill, or its absence afterwards would prove nothing.
  ASSERT_FALSE(process_gone(ffmpeg_pid));
  // SIGKILL cannot be caught, so the holder runs no destructor or stop; the end of its FFmpeg
  // cannot depend on cleanup code.
  ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
  (void)holder->wait();  // killed on purpose
  // FFmpeg's death may lag behind the holder's, so it is polled for.
  EXPECT_TRUE(eventually([&] { return process_gone(ffmpeg_pid); }));
}

TEST(NewId, SixteenLowerCaseHexDigitsAndFresh) {
  auto a = new_id();
  auto b = new_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 64 random bits are equal by chance once in 2^64 pairs, so a match means that the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vc::playback
