// The recorder against the fake tuner's synthetic stream: the fake clock
// decides when recordings start and end, real time carries the bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/queries.h"
#include "dvr/capture.h"
#include "dvr/dvr_testing.h"
#include "dvr/naming.h"
#include "livetv/live_capture.h"

namespace vc::dvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens in binary so the string's size equals the file's size. A path that can't be opened yields
// an empty string rather than a failure, which is why tests check for a size above 0 before
// comparing contents.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, because an ofstream doesn't create them. An existing file is
// truncated and replaced. The stream is a temporary, closed at the end of the statement, so a stat
// or read on the next line sees the bytes.
void spit(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folds the two stat fields into nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005.
// That is the unit of a record's file_mtime_nano. When stat fails, the test is marked failed and
// the zeroed struct makes the result 0.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Fixture in which a test is the recorder's scheduler: it moves clock_, then calls pass() to have
// the recorder act on the new time. The hooks handed to the service read this object's members
// when called, so changing free_ takes effect without rebuilding anything.
class DvrRecorder : public testing::DvrTest {
 protected:
  void SetUp() override {
    // The base must run first: remake() dereferences q_, store_ and live_. The service built there
    // is then replaced by one wired to this fixture's hooks.
    DvrTest::SetUp();
    remake();
  }
  // A recorder over the same database, clock and tuner, with a free-space
  // hook the test turns.
  void remake() {
    // The old recorder goes before the new one is created, so two of them don't work on the same
    // rows and working files. Tests also use this as a server restart, since the database and the
    // folders stay as they were.
    svc_.reset();
    // sessions_ is read at this moment. It is null for plain DvrRecorder tests, and a fixture that
    // wants live sessions must fill it before calling remake().
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.clock = &clock_,
         .free_bytes = [this](const std::string&) -> Result<uint64_t> { return free_.load(); },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{4} << 40; },
         .bus = &bus_,
         .sessions = sessions_.get(),
         .scan =
             [this](int64_t, std::vector<std::string> paths) {
               // Paths are appended in the order in which scans are asked for, and the library id
               // is ignored. The list lasts through remake(), so a test sees the scans of the
               // whole run.
               for (auto& p : paths) scanned_.push_back(p);
             }});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }

  // The window opens at the fake clock's present time, so the next pass() can start it, and it
  // closes once the clock is moved beyond length. With the default minute, tests advance 2 min and
  // pass again.
  Recording manual(std::string name, Duration length = 1min, std::string_view number = "5.1") {
    auto r = svc_->manual(ctx_, alice_,
                          {.channel_id = channel_ids_.at(std::string(number)),
                           .start = clock_.now(),
                           .end = clock_.now().add(length),
                           .repeat = "once",
                           .zone = "UTC",
                           .name = std::move(name)});
    // The message after << is evaluated only when the expectation fails, so error() isn't touched
    // on a good result. A failure doesn't stop the test here; the caller gets an empty Recording
    // with no usable id.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Recording{});
  }
  // Answers -1 for a recording that isn't active, which keeps "not running" apart from "running
  // with 0 bytes so far".
  int64_t captured(std::string_view id) {
    for (const auto& r : svc_->activity())
      if (r.id == id) return r.bytes;
    return -1;
  }
  // Waits until the capture has written more than bytes.
  void grows(std::string_view id, int64_t bytes = 0) {
    // Waits in real time while the fake clock stands still. With the default of 0, both -1 (not
    // active) and 0 (nothing written) keep it waiting, so success means the capture is running and
    // has data.
    ASSERT_TRUE(vc::testing::eventually([&] { return captured(id) > bytes; }))
        << id << " holds " << captured(id);
  }
  // One step of the recorder at the fake time. Moving the clock doesn't by itself start or finish
  // anything, so tests advance first and pass afterwards.
  void pass() { svc_->tick(ctx_, clock_.now()); }

  // Atomic because a test changes it while a capture may be asking for it. The starting value of
  // 2^50 bytes is far above any reserve these tests deal with.
  std::atomic<uint64_t> free_{uint64_t{1} << 50};
  std::vector<std::string> scanned_;
  std::unique_ptr<livetv::Sessions> sessions_;  // absent: no live sessions
};

// Reads a live reader on a thread of its own until it ends, counting bytes.
struct Viewer {
  // The thread starts in the constructor's body, after the members below have been initialised. It
  // uses bytes and ended, which are declared later than reader, so starting it in the initialiser
  // list ahead of them would touch unready members.
  explicit Viewer(std::unique_ptr<io::Reader> r) : reader(std::move(r)) {
    thread = std::thread([this] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = reader->read(std::span<char>(buf));
        // An error and a read of 0 bytes both count as the end. ended therefore tells that the
        // stream stopped for this viewer, not why it did.
        if (!n || *n == 0) break;
        bytes += static_cast<int64_t>(*n);
      }
      ended = true;
    });
  }
  ~Viewer() {
    // Closing comes before the join because the thread may be waiting inside read(); without it
    // the join could last as long as the channel keeps sending. The cast is needed to reach
    // LiveReader's close().
    if (auto* r = dynamic_cast<LiveReader*>(reader.get())) r->close();
    thread.join();
  }
  std::unique_ptr<io::Reader> reader;
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> ended{false};
  std::thread thread;
};

// Live sessions in the recorder's shared-sources mode.
class DvrShared : public DvrRecorder {
 protected:
  void SetUp() override {
    // Calls the grandparent directly and skips DvrRecorder::SetUp, whose remake() would build a
    // recorder while sessions_ is still null. Here the sessions are made first and remake() runs
    // once, afterwards.
    testing::DvrTest::SetUp();
    // The function given to run a session just waits for the session's context to end, so no live
    // output is produced and what is left to observe is the sharing of captures.
    sessions_ = std::make_unique<livetv::Sessions>(
        *live_, *q_, livetv::SessionOptions{},
        [](livetv::Sessions&, const std::shared_ptr<livetv::LiveSession>& s) { s->ctx().wait(); },
        clock_);
    remake();
  }
  void TearDown() override {
    // The order matters: the recorder holds a raw pointer to the sessions, so it is destroyed
    // first. Then the sessions are closed, and last they are freed.
    svc_.reset();
    sessions_->close();
    sessions_.reset();
  }
  // Returns the plain io::Reader interface. Tests that need fork, inspect or close cast the held
  // pointer to LiveReader, and ownership stays with the returned unique_ptr.
  Result<std::unique_ptr<io::Reader>> join(std::string_view number) {
    return svc_->join_live(ctx_, source_id_, channel_ids_.at(std::string(number)));
  }
};

TEST_F(DvrRecorder, TwoRecordingsOfAChannelShareOneStreamIntoTheirFiles) {
  // The windows are nested. The first runs from 0:00 to 5:00 and the second, made at 0:10, ends at
  // 1:10. The clock then goes to 2:10, where the second alone is over, and to 7:10, where both
  // are.
  const auto first = manual("Late News", 5min);
  pass();
  EXPECT_EQ(state(first.id), "recording");
  grows(first.id);
  // Taken while the recording runs, to keep the working file's path for the checks on permissions
  // and playback.
  const Record early = stored(first.id);
  EXPECT_TRUE(fs::exists(early.x.partial_path));
  struct stat st {};
  ASSERT_EQ(::stat(early.x.partial_path.c_str(), &st), 0);
  // The working file is readable and writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Playback reads the growing working file until the capture ends.
  auto growing = svc_->source(ctx_, first.id);
  ASSERT_TRUE(growing.has_value()) << growing.error().message();
  EXPECT_EQ(growing->path, early.x.partial_path);
  EXPECT_FALSE(growing->done.closed());
  // The listing by owner must show alice's own recording and offer to cancel it. For bob the same
  // condition has to be false.
  const auto seen_by = [&](const Owner& o) {
    auto list = svc_->activity(o);
    return list.size() == 1 && list[0].id == first.id && list[0].can_cancel;
  };
  EXPECT_TRUE(seen_by(alice_));
  EXPECT_FALSE(seen_by(bob_));

  clock_.advance(10s);
  // How much of the first file existed before the second recording attached. It is the earliest
  // offset at which the second file's bytes may turn up in the first one.
  const int64_t before = captured(first.id);
  const auto second = manual("Late Sport");
  pass();
  // Waits for a sizeable stretch, over 200,000 bytes, so that finding the second file inside the
  // first is a telling match and not a chance one.
  grows(second.id, 200'000);
  EXPECT_EQ(fake_->streams_open(), 1);
  EXPECT_EQ(svc_->activity().size(), 2u);

  clock_.advance(2min);
  pass();  // the second ends; the first goes on
  EXPECT_EQ(state(second.id), "done");
  // The argument is the count at this moment, so the wait succeeds only if the first capture
  // writes more after the second has left the shared stream.
  grows(first.id, captured(first.id));
  EXPECT_EQ(fake_->streams_open(), 1);
  clock_.advance(5min);
  pass();
  EXPECT_TRUE(svc_->activity().empty());
  const Record a = stored(first.id), b = stored(second.id);
  for (const Record* r : {&a, &b}) {
    SCOPED_TRACE(r->rec.title);
    EXPECT_EQ(r->rec.state, "done");
    EXPECT_EQ(r->rec.reason, "");
    EXPECT_TRUE(r->rec.gaps.empty());
    EXPECT_FALSE(fs::exists(r->x.partial_path));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(r->x.path)), r->rec.bytes);
    // The modification time stored in the row must be the published file's own, to the nanosecond.
    // It ties the row to that file, as the replacement check at the end of this test shows.
    EXPECT_EQ(mtime_of(r->x.path), r->x.file_mtime_nano);
  }
  EXPECT_EQ(a.x.path, tv_dir_ + "/Late News/Late News - 2026-03-05 18.00.ts");
  // The source handed out during the recording is told of the end through done. It isn't updated
  // in place: a new call to source() is what gives the published path.
  EXPECT_TRUE(growing->done.closed());
  auto finished = svc_->source(ctx_, first.id);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(finished->path, a.x.path);
  EXPECT_TRUE(finished->done.closed());
  const std::string whole = slurp(a.x.path), joined = slurp(b.x.path);
  ASSERT_GT(joined.size(), 0u);
  EXPECT_LT(joined.size(), whole.size()) << before;
  EXPECT_NE(whole.find(joined, static_cast<size_t>(before)), std::string::npos)
      << "the later file is a stretch of the earlier one after its attach point";
  // Scans follow the order of finishing, so the second recording's file comes before the first
  // one's.
  EXPECT_EQ(scanned_, (std::vector<std::string>{b.x.path, a.x.path}));
  // A file changed after the seal is no longer the recording's to serve.
  spit(a.x.path, "replaced");
  auto changed = svc_->source(ctx_, first.id);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().is(kRecordingUnavailable));
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
}

TEST_F(DvrRecorder, EndingARunningRecordingEarly) {
  enum Act { kStop, kFull, kOff };
  const struct {
    std::string_view what;
    Act act;
    std::string reason;  // empty: the pass or the capture loop may get there first
  } cases[] = {
      {"a stop request", kStop, "stopped"},
      {"too little free space", kFull, "below_reserve"},
      {"recording turned off", kOff, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Free space and the enabled flag are put back at the top of the loop because the cases before
    // may have left them turned against recording.
    free_ = uint64_t{1} << 50;
    auto s = svc_->settings(ctx_);
    ASSERT_TRUE(s.has_value());
    s->enabled = true;
    ASSERT_TRUE(svc_->set_settings(ctx_, *s).has_value());
    const auto r = manual(std::string(c.what), 10min);
    pass();
    grows(r.id);
    // One minute of a ten-minute window goes by before the end is forced, so the missing stretch
    // should run from minute 1 to minute 10.
    clock_.advance(1min);
    switch (c.act) {
      case kStop:
        ASSERT_TRUE(svc_->cancel(ctx_, r.id, alice_).has_value());
        break;
      case kFull:
        free_ = 1000;
        break;
      case kOff:
        s->enabled = false;
        ASSERT_TRUE(svc_->set_settings(ctx_, *s).has_value());
        break;
    }
    // Passes are repeated because the capture winds down on its own time. The fake clock isn't
    // moved meanwhile, which is why the gap's start can be compared exactly with clock_.now()
    // below.
    ASSERT_TRUE(vc::testing::eventually([&] {
      pass();
      return svc_->activity().empty();
    }));
    const Record got = stored(r.id);
    // Bytes had arrived before the end, so the outcome is "partial" and the file is kept. The tail
    // that wasn't recorded is listed as a gap bearing the recording's own reason.
    EXPECT_EQ(got.rec.state, "partial");
    if (!c.reason.empty()) {
      EXPECT_EQ(got.rec.reason, c.reason);
    }
    ASSERT_FALSE(got.rec.gaps.empty());
    EXPECT_EQ(got.rec.gaps.back().start, clock_.now());
    EXPECT_EQ(got.rec.gaps.back().end, r.end);
    EXPECT_EQ(got.rec.gaps.back().reason, got.rec.reason);
    EXPECT_TRUE(fs::exists(got.x.path));
    // The tuner's stream is given back once nothing reads it.
    ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
    // Goes past the end of this case's window, 12 minutes after its start, so the next case
    // doesn't run into it.
    clock_.advance(11min);
  }
}

TEST_F(DvrRecorder, ARecordingThatNeverGotAByteLeavesNoFileButNeverRemovesAnother) {
  // The tuner refuses the channel: the capture never writes a byte.
  fake_->set_lineup_body(R"([{"GuideNumber":"7.1","GuideName":"Fake Seven"}])");
  const struct {
    std::string_view what;
    bool replaced;  // someone put another file at the working file's name
  } cases[] = {{"its own file", false}, {"another file in its place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = manual(std::string(c.what));
    pass();
    const Record running = stored(r.id);
    ASSERT_EQ(running.rec.state, "recording");
    ASSERT_TRUE(fs::exists(running.x.partial_path));
    // The original is moved aside and an empty file takes its name. Both are empty, so neither
    // name nor size tells them apart: the recorder has to recognise the file it created itself.
    if (c.replaced) {
      fs::rename(running.x.partial_path, running.x.partial_path + ".moved");
      spit(running.x.partial_path, "");
    }
    clock_.advance(2min);
    pass();
    const Record got = stored(r.id);
    EXPECT_EQ(got.rec.state, "failed");
    EXPECT_EQ(got.rec.reason, "");
    // The two outcomes in one check: the recorder's own empty file is removed, while a stranger's
    // file under the same name is left alone.
    EXPECT_EQ(fs::exists(running.x.partial_path), c.replaced);
    EXPECT_FALSE(fs::exists(running.x.path));
  }
}

TEST_F(DvrRecorder, AFreshStartThatCannotBegin) {
  const struct {
    std::string_view what;
    uint64_t free;
    bool unplug;  // the library folder renamed away
    std::string reason;
  } cases[] = {
      {"below the reserve", 1000, false, "below_reserve"},
      // 53 GB free less the 50 GB reserve cannot hold an hour at 1 MB/s.
      {"too little for the window", 53'000'000'000, false, "below_reserve"},
      {"library folder gone", uint64_t{1} << 50, true, "folder_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the recording is made, because the check on space happens at the pass that would
    // start it.
    free_ = c.free;
    // This has to stay the last case. The folder isn't renamed back, so a case added after it
    // would find no library folder.
    if (c.unplug) fs::rename(tv_dir_, tv_dir_ + ".unplugged");
    // The length of an hour decides the second case: 3,600 s at 1 MB/s need 3.6 GB, and only 3 GB
    // lie above the reserve.
    const auto r = manual(std::string(c.what), 1h);
    pass();
    const Record got = stored(r.id);
    EXPECT_EQ(got.rec.state, "failed");
    EXPECT_EQ(got.rec.reason, c.reason);
    // A recording that couldn't begin still gets an end time and isn't left active, so later
    // passes have nothing to retry.
    EXPECT_TRUE(got.rec.ended_at.has_value());
    EXPECT_TRUE(svc_->activity().empty());
    clock_.advance(2h);
  }
}

// A capture asked for after its padded start begins at once unless less
// than a minute of the programme itself is left and less than it has
// already missed of it. Padding is no part of either: a short programme
// begun inside its padding before misses nothing, and padding after is no
// programme left to keep.
TEST_F(DvrRecorder, TheShortestCaptureCountsTheProgrammesOwnTime) {
  // Worked for the one-minute cases: 10 s in, 50 s are left, which is under a minute but more than
  // the 10 s missed, so it records. At 30 s the two are equal, and equal still records. At 40 s
  // only 20 s are left against 40 missed, so it is "missed". Twenty minutes into half an hour
  // leaves 600 s, over a minute, so what was missed doesn't matter.
  const struct {
    std::string_view what;
    int64_t length_seconds;
    int64_t pad_before, pad_after;  // minutes
    int64_t into_seconds;           // from the programme's own start to the first pass
    bool records;                   // else failed as "missed"
  } cases[] = {
      {"one minute padded before, 10 s into it", 60, 5, 0, 10, true},
      {"one minute at its own start", 60, 5, 0, 0, true},
      {"one minute begun in its padding before", 60, 1, 2, -30, true},
      {"one minute, half of it gone", 60, 1, 0, 30, true},
      {"one minute with 20 s of it left and padding after", 60, 0, 2, 40, false},
      {"half an hour, twenty minutes in, padded before", 1800, 5, 0, 1200, true},
      {"half an hour's last second", 1800, 0, 0, 1799, false},
      {"half an hour's last second with ten minutes' padding after", 1800, 0, 10, 1799, false},
      {"half an hour over, inside its padding after", 1800, 2, 10, 1830, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh id per case keeps the programmes and the recordings made from them apart in the
    // shared database.
    const std::string id = fmt::format("short{}", ++n);
    db::LiveTvProgramme p = listing(id, "5.1", 90);
    // The end is set from the start, so the programme lasts exactly as long as the case says,
    // whatever length listing() gave it.
    p.end_at = p.start_at + c.length_seconds;
    save(p);
    auto made = svc_->create_recording(ctx_, alice_,
                                       {.programme_id = id,
                                        .scope = "once",
                                        .pad_before = c.pad_before,
                                        .pad_after = c.pad_after});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // The recorder's first pass since then comes this far into the airing.
    clock_.advance(std::chrono::seconds(p.start_at + c.into_seconds - clock_.now().unix()));
    // No pass runs between making the recording and this one, so the recorder first learns of it
    // at this offset, even when the padded start is already behind.
    pass();
    const Record got = stored(made->id);
    if (c.records) {
      EXPECT_EQ(got.rec.state, "recording");
      bool late = false;
      for (const auto& g : got.rec.gaps) late = late || g.reason == "started_late";
      // The recording cases have offsets of -30, 0, 10, 30 and 1200 s, so the 5 here merely
      // separates the first two, which have lost nothing, from the others. Beginning after the
      // padded start but before the programme isn't late.
      EXPECT_EQ(late, c.into_seconds > 5);
      // The recording is cancelled and waited for, so the next case begins with no capture
      // running.
      ASSERT_TRUE(svc_->cancel(ctx_, made->id, alice_).has_value());
      ASSERT_TRUE(vc::testing::eventually([&] {
        pass();
        return svc_->activity().empty();
      }));
    } else {
      EXPECT_EQ(got.rec.state, "failed");
      EXPECT_EQ(got.rec.reason, "missed");
      EXPECT_TRUE(svc_->activity().empty());
      // A missed recording never began, so it has no start time, unlike one that ran and was cut
      // short.
      EXPECT_FALSE(got.rec.started_at.has_value());
    }
    clock_.advance(2h);
    pass();
  }
}

TEST_F(DvrRecorder, AStopBetweenRestartsResumesTheSameFile) {
  const auto r = manual("Late News", 10min);
  pass();
  grows(r.id);
  clock_.advance(20s);
  pass();  // a checkpoint at 20 s
  const Time stopped = clock_.now();
  // An orderly stop. The row stays in the state "recording" so a later server can take it up, but
  // the stop time and the exact byte count are written, which is why the file's size can be
  // compared with the row below.
  svc_->close();
  const Record left = stored(r.id);
  EXPECT_EQ(left.rec.state, "recording");
  EXPECT_TRUE(left.rec.ended_at.has_value());
  EXPECT_GT(left.rec.bytes, 0);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(left.x.partial_path)), left.rec.bytes);

  remake();
  clock_.advance(5s);
  const Time restarted = clock_.now();
  pass();
  // The count carries on from what the earlier server had written. Going beyond left.rec.bytes
  // therefore means that new data was added to the same file.
  grows(r.id, left.rec.bytes);
  clock_.advance(10min);
  pass();
  const Record got = stored(r.id);
  // The window was seen through to its end, yet five seconds are missing in the middle, so the
  // state is "partial". The cause is in the gap, from 20 s to 25 s, and the recording's own reason
  // stays empty.
  EXPECT_EQ(got.rec.state, "partial");
  EXPECT_EQ(got.rec.reason, "");
  ASSERT_EQ(got.rec.gaps.size(), 1u);
  EXPECT_EQ(got.rec.gaps[0].reason, "server_restarted");
  EXPECT_EQ(got.rec.gaps[0].start, stopped);
  EXPECT_EQ(got.rec.gaps[0].end, restarted);
  EXPECT_EQ(got.x.path, left.x.path);
  const std::string file = slurp(got.x.path);
  EXPECT_GT(static_cast<int64_t>(file.size()), left.rec.bytes);
  EXPECT_EQ(static_cast<int64_t>(file.size()), got.rec.bytes);
}

TEST_F(DvrRecorder, PublishingOntoANameThatAppearedMeanwhile) {
  const auto r = manual("Late News");
  pass();
  grows(r.id);
  // The final name is already chosen while the recording runs, which leaves time for another file
  // to appear under it before the move.
  const std::string planned = stored(r.id).x.path;
  spit(planned, "someone else's file");
  clock_.advance(2min);
  pass();
  const Record got = stored(r.id);
  EXPECT_EQ(got.rec.state, "done");
  // The taken name isn't overwritten. The recording goes to the same name with " (2)" before the
  // extension, and the row follows it there.
  EXPECT_EQ(got.x.path, tv_dir_ + "/Late News/Late News - 2026-03-05 18.00 (2).ts");
  EXPECT_EQ(slurp(planned), "someone else's file");
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(got.x.path)), got.rec.bytes);
}

// Rows a stopped server left "recording", settled once their window has
// passed, over files prepared for each case.
TEST_F(DvrRecorder, RecoveryAfterTheWindow) {
  const std::string folder = tv_dir_ + "/Show";
  fs::create_directories(folder);
  const struct {
    std::string_view what;
    std::string partial;  // bytes of the working file; "<dir>" a folder; "-" none
    std::string final;    // bytes of the final file; "-" none
    int64_t bytes;        // recorded
    bool mtime;           // FileMtimeNano recorded (from the file that exists)
    bool pending;         // reason "finish_pending"
    std::string state, reason;
    bool published;  // the final file holds the working file's bytes
  } cases[] = {
      {"nothing on disk", "-", "-", 10, false, false, "failed", "output_missing", false},
      {"already published", "-", "12345", 5, true, false, "partial", "server_restarted", false},
      {"published file of another size", "-", "1234", 5, true, false, "failed", "output_missing",
       false},
      {"a folder in its place", "<dir>", "-", 5, false, false, "failed", "output_changed", false},
      {"empty", "", "-", 0, false, false, "failed", "server_restarted", false},
      {"with bytes", "abcdef", "-", 3, false, false, "partial", "server_restarted", true},
      {"pending, sealed", "abcdef", "-", 6, true, true, "partial", "server_restarted", true},
      {"pending, no time", "abcdef", "-", 6, false, true, "failed", "output_changed", false},
      {"pending, other size", "abcdef", "-", 5, true, true, "failed", "output_changed", false},
  };
  int n = 0;
  // Two rules meet in the table. A row without "finish_pending" may have a longer file than was
  // recorded, since bytes can follow the last checkpoint: 3 recorded and 6 on disk are published
  // as 6. A pending row was sealed, so size and time must both agree: 5 against 6, or no recorded
  // time, gives "output_changed" and the file stays put.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The running number gives a case its own file name and record id, so files left by one case
    // can't be taken for another's.
    const std::string name = fmt::format("Show - {}", ++n);
    const std::string final_path = fmt::format("{}/{}.ts", folder, name);
    const std::string partial = partial_path_of(final_path);
    if (c.partial == "<dir>")
      fs::create_directories(partial);
    else if (c.partial != "-")
      spit(partial, c.partial);
    if (c.final != "-") spit(final_path, c.final);
    Record r;
    r.rec.id = fmt::format("rec{}", n);
    r.rec.source_id = source_id_;
    r.rec.channel_id = channel_ids_.at("5.1");
    r.rec.title = "Show";
    // The window lies wholly in the past, one to two hours ago, so the pass has to settle the row
    // and not resume it.
    r.rec.start = clock_.now().add(-2h);
    r.rec.end = clock_.now().add(-1h);
    r.rec.state = "recording";
    r.rec.reason = c.pending ? "finish_pending" : "";
    r.rec.bytes = c.bytes;
    r.x.path = final_path;
    r.x.partial_path = partial;
    r.x.library_id = tv_library_;
    // The time is read from the final file if the case has one, otherwise from the working file. A
    // rename keeps the modification time, so the same value identifies the file before and after
    // publishing.
    if (c.mtime) r.x.file_mtime_nano = mtime_of(c.final != "-" ? final_path : partial);
    // The second argument is the moment up to which the recording is known to have run. Ten
    // minutes before the end makes the last ten minutes the gap that is checked below.
    ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, r.rec.end.add(-10min).unix())).has_value());
    pass();
    const Record got = stored(r.rec.id);
    EXPECT_EQ(got.rec.state, c.state);
    EXPECT_EQ(got.rec.reason, c.reason);
    ASSERT_FALSE(got.rec.gaps.empty());
    EXPECT_EQ(got.rec.gaps.back().reason, "server_restarted");
    EXPECT_EQ(got.rec.gaps.back().start, r.rec.end.add(-10min));
    EXPECT_EQ(got.rec.gaps.back().end, r.rec.end);
    if (c.published) {
      EXPECT_EQ(slurp(final_path), c.partial);
      EXPECT_FALSE(fs::exists(partial));
      // The row takes the file's real size, so the case recorded with 3 bytes ends with 6.
      EXPECT_EQ(got.rec.bytes, static_cast<int64_t>(c.partial.size()));
    } else if (c.partial != "-") {
      EXPECT_TRUE(fs::exists(partial)) << "nothing is removed or moved";
    }
  }
}

TEST_F(DvrRecorder, APendingPublishWhoseMoveHadCompletedIsFinished) {
  const std::string final_path = tv_dir_ + "/Show/Show - 1.ts";
  // The final file exists and no working file does: the state left when the move succeeded but the
  // row wasn't updated afterwards.
  spit(final_path, "moved bytes");
  Record r;
  r.rec.id = "pending";
  r.rec.source_id = source_id_;
  r.rec.channel_id = channel_ids_.at("5.1");
  r.rec.title = "Show";
  r.rec.start = clock_.now().add(-2h);
  r.rec.end = clock_.now().add(-1h);
  r.rec.state = "partial";
  r.rec.reason = "finish_pending";
  // The length of "moved bytes". Together with the modification time set below it identifies the
  // file as the sealed one.
  r.rec.bytes = 11;
  // The outcome decided before publishing. While the publish is pending the row shows "partial",
  // and finishing it brings this value into the state.
  r.x.final_state = "done";
  r.x.path = final_path;
  r.x.partial_path = partial_path_of(final_path);
  r.x.library_id = tv_library_;
  r.x.file_mtime_nano = mtime_of(final_path);
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, r.rec.end.unix())).has_value());
  pass();
  const Record got = stored("pending");
  EXPECT_EQ(got.rec.state, "done");
  EXPECT_EQ(got.rec.reason, "");
  EXPECT_EQ(slurp(final_path), "moved bytes");
  // The library scan is still asked for, once, although the move itself was already done.
  EXPECT_EQ(scanned_, std::vector<std::string>{final_path});
}

// The stored id comes back as the first of the pair, and a pair of zeros means there is no hint.
// Path and library must both match: the test changes one and then the other and expects zeros.
TEST_F(DvrRecorder, HintNamesTheRecordedTitleOnlyInItsLibrary) {
  Record r;
  r.rec.id = "hinted";
  r.rec.source_id = source_id_;
  r.rec.channel_id = channel_ids_.at("5.1");
  r.rec.start = clock_.now().add(-2h);
  r.rec.end = clock_.now().add(-1h);
  r.rec.state = "done";
  r.x.path = tv_dir_ + "/Show/Show - 1.ts";
  r.x.library_id = tv_library_;
  r.x.tmdb_id = 4321;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, 1)).has_value());
  db::Library lib;
  lib.id = tv_library_;
  EXPECT_EQ(svc_->hint(lib, r.x.path), std::make_pair(int64_t{4321}, int64_t{0}));
  EXPECT_EQ(svc_->hint(lib, tv_dir_ + "/Show/Show - 2.ts"), std::make_pair(int64_t{0}, int64_t{0}));
  lib.id = tv_library_ + 1;
  EXPECT_EQ(svc_->hint(lib, r.x.path), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(DvrShared, ViewersAndRecordingsOfAChannelShareOneTuner) {
  auto first = join("5.1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = join("5.1");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Held by unique_ptr so that the viewers can leave one at a time further down, by reset, while
  // the test goes on.
  auto a = std::make_unique<Viewer>(std::move(*first));
  auto b = std::make_unique<Viewer>(std::move(*second));
  ASSERT_TRUE(vc::testing::eventually([&] { return a->bytes > 0 && b->bytes > 0; }));
  EXPECT_TRUE(svc_->sharing(channel_ids_.at("5.1")));
  EXPECT_FALSE(svc_->sharing(channel_ids_.at("7.1")));
  EXPECT_EQ(fake_->streams_open(), 1);

  // A recording on the watched channel joins the viewers' capture while
  // another one, on the other tuner, finishes in the same pass.
  const auto other = manual("Other", 1min, "7.1");
  pass();
  grows(other.id);
  EXPECT_EQ(fake_->streams_open(), 2);
  // Moves beyond the other recording's one minute without a pass. The new recording is made at
  // this later time, so a single pass has to finish one and start the other.
  clock_.advance(2min);
  const auto rec = manual("Late News", 1min, "5.1");
  // Run on another thread so that a pass that blocks on itself, between ending one capture and
  // joining another, shows up as a failed wait after 10 s.
  auto both = std::async(std::launch::async, [&] { pass(); });
  ASSERT_EQ(both.wait_for(10s), std::future_status::ready) << "the pass never returned";
  EXPECT_EQ(state(other.id), "done");
  EXPECT_EQ(state(rec.id), "recording");
  grows(rec.id);
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 1; }));

  // Once the recording ends the viewers go on reading.
  clock_.advance(2min);
  pass();
  EXPECT_EQ(state(rec.id), "done");
  // A snapshot to compare with: the viewer must receive over 100,000 further bytes after the
  // recording has ended, not merely hold what it had.
  const int64_t seen = a->bytes;
  ASSERT_TRUE(vc::testing::eventually([&] { return a->bytes > seen + 100'000; }));
  EXPECT_FALSE(a->ended);

  // The last viewer to leave ends the capture and frees the tuner.
  a.reset();
  b.reset();
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
  EXPECT_FALSE(svc_->sharing(channel_ids_.at("5.1")));
  // With the last reader gone there is no capture to take an input from, so the call reports "not
  // found".
  auto none = svc_->live_input(ctx_, channel_ids_.at("5.1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kRecordingNotFound));
}

TEST_F(DvrShared, AReaderThatStopsReadingIsDroppedAlone) {
  auto slow = join("5.1");
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  auto other = join("5.1");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  Viewer fast(std::move(*other));
  // A very small buffer, so that the slow reader takes almost nothing from its queue.
  std::vector<char> buf(16);
  ASSERT_TRUE((*slow)->read(std::span<char>(buf)).has_value());  // offered bytes from here on
  // Once 64 reads wait in its queue the capture drops it; what was queued
  // may still come first.
  ASSERT_TRUE(vc::testing::eventually([&] { return fast.bytes > 1'500'000; }, 60s));
  // Starts as a success so that the loop is entered. It runs until the first error, with a limit
  // of 10,000 reads of 16 bytes, 160,000 bytes in all, so a reader that isn't dropped ends in a
  // failed assertion and not an endless loop.
  Result<size_t> got = size_t{0};
  for (int i = 0; i < 10'000 && got; ++i) got = (*slow)->read(std::span<char>(buf));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "live capture reader exceeded its bounded queue");
  // The other reader is checked after the drop has been seen: it must keep receiving, since the
  // penalty belongs to the slow reader alone.
  const int64_t seen = fast.bytes;
  ASSERT_TRUE(vc::testing::eventually([&] { return fast.bytes > seen + 100'000; }));
  EXPECT_FALSE(fast.ended);
}

// The recorder on the wall clock, its loop running, against streams that
// fall silent for a while.
class DvrStalls : public testing::DvrTest {
 protected:
  // Has the fake tuner keep a copy of what it sends, in files named after the channel and the
  // number of the opening: "7.1-2.ts" is the second time 7.1 was opened.
  void tuner_options(tuner::FakeTunerOptions& o) const override { o.copy_dir = copies_.path(); }
  void SetUp() override {
    DvrTest::SetUp();
    // The service made by the base is dropped and replaced by one without a .clock option. These
    // tests therefore take real time to run.
    svc_.reset();
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .bus = &bus_});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }
  vc::testing::TempDir copies_;
};

TEST_F(DvrStalls, AShortStallLeavesNoGapAndALongOneReopensAfterThirtySeconds) {
  // 5.1 goes quiet 3 s in for 15 s, 7.1 for 25 s: past the 20 s read limit.
  fake_->set_lineup_body(R"([
    {"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://192.168.77.2:5004/auto/v5.1",
     "FakeStream":"pause-3-15"},
    {"GuideNumber":"7.1","GuideName":"Fake Seven","URL":"http://192.168.77.2:5004/auto/v7.1",
     "FakeStream":"pause-3-25"}])");
  // The 75 s window leaves room for the long case: 3 s of signal, 20 s until the read fails and 30
  // s until the channel is opened again come to about 53 s, so some 20 s remain to be recorded
  // after it.
  const Time start = Time::now();
  std::vector<std::string> ids;
  for (std::string_view number : {"5.1", "7.1"}) {
    auto r = svc_->manual(ctx_, alice_,
                          {.channel_id = channel_ids_.at(std::string(number)),
                           .start = start,
                           .end = start.add(75s),
                           .repeat = "once",
                           .zone = "UTC",
                           .name = fmt::format("Stall {}", number)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ids.push_back(r->id);
  }
  // The loop uses the service through a plain pointer, so it must be stopped and joined before the
  // fixture lets go of the service.
  Worker loop = Worker::start(ctx_, [s = svc_.get()](const Context& c) { s->run(c); });
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        // Waits for both to leave the two unfinished states and not for "done", so a recording
        // that fails ends the wait at once and is reported by the checks below.
        return state(ids[0]) != "scheduled" && state(ids[0]) != "recording" &&
               state(ids[1]) != "scheduled" && state(ids[1]) != "recording";
      },
      150s));
  loop.request_stop();
  ASSERT_TRUE(loop.join_until(std::chrono::steady_clock::now() + 30s));

  const Record brief = stored(ids[0]);
  EXPECT_EQ(brief.rec.state, "done");
  EXPECT_TRUE(brief.rec.gaps.empty());
  // The recording has to be a prefix of the first opening's copy, not equal to it, because the
  // tuner may have sent more than the recorder kept when the window closed.
  const std::string kept = slurp(brief.x.path), sent = slurp(copies_.file("5.1-1.ts"));
  ASSERT_GT(kept.size(), 0u);
  EXPECT_TRUE(sent.starts_with(kept)) << "the recording holds the tuner's bytes unchanged";

  const Record lost = stored(ids[1]);
  EXPECT_EQ(lost.rec.state, "partial");
  EXPECT_EQ(lost.rec.reason, "");
  ASSERT_EQ(lost.rec.gaps.size(), 1u);
  EXPECT_EQ(lost.rec.gaps[0].reason, "signal_lost");
  // Limits around the expected 20 + 30 = 50 s, with 5 s of slack below and 6 s above for timing on
  // the wall clock.
  const auto gap = lost.rec.gaps[0].end.since(lost.rec.gaps[0].start);
  EXPECT_GE(gap, 45s) << "20 s to fail, 30 s to reopen";
  EXPECT_LE(gap, 56s);
  EXPECT_TRUE(fs::exists(copies_.file("7.1-2.ts"))) << "the stream was opened again";
}

// Readers of a capture of the fake tuner's real MPEG-2 clip.
class DvrInspect : public DvrShared {
 protected:
  // A real clip is needed because ffprobe has to recognise the stream. Both ffmpeg and ffprobe are
  // called by bare name, so they must be on the PATH.
  void tuner_options(tuner::FakeTunerOptions& o) const override {
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
  }
  // Channel 5.1 sends the MPEG-2 clip for 6 s, then an H.264 one.
  void send_h264_after_6s() {
    fake_->set_lineup_body(R"([
    {"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://192.168.77.2:5004/auto/v5.1",
     "FakeStream":"switch-6"}])");
  }
  vc::testing::TempDir clips_;
};

TEST_F(DvrInspect, ReadersShareOneInspectionOfTheCapture) {
  auto joined = join("5.1");
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  // A borrowed pointer: joined still owns the reader and has to outlive its use.
  auto* reader = dynamic_cast<LiveReader*>(joined->get());
  ASSERT_NE(reader, nullptr);
  // The capture's name together with its generation. The generation starts at 1 and goes up when
  // the picture format changes, so the pair tells whether an earlier inspection still describes
  // the stream.
  const auto [capture, generation] = reader->capture_identity();
  EXPECT_TRUE(capture.starts_with("live:"));
  EXPECT_EQ(generation, 1);

  auto info = reader->inspect(ctx_, "ffprobe");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->video_codec, "mpeg2video");
  EXPECT_EQ(info->height, 1080);
  EXPECT_EQ(info->generation, 1);
  EXPECT_GT(info->bitrate, 0);

  // A fork reads whole 64 KiB chunks and sees the same properties.
  auto forked = reader->fork(ctx_);
  ASSERT_TRUE(forked.has_value()) << forked.error().message();
  // Twice the size of a chunk, so a result of exactly 64 KiB shows that a read stops at the
  // chunk's end and not because the buffer is full.
  std::vector<char> buf(128 * 1024);
  auto n = (*forked)->read(std::span<char>(buf));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, size_t{64 * 1024});
  auto cached = (*forked)->inspect(ctx_, "ffprobe");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->video_codec, info->video_codec);
  // Looks at the stream again without relying on the stored answer. As the format is the same, the
  // generation must not move.
  auto fresh = reader->inspect_fresh(ctx_, "ffprobe");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->height, 1080);
  EXPECT_EQ(reader->capture_identity().second, 1) << "the same stream keeps its generation";

  // The last reader out ends the capture.
  (*forked)->close();
  (*forked)->wait_released();
  reader->close();
  // close() and the release are separate steps: both readers are waited for, so that by the time
  // of the fork below the capture has no reader left.
  reader->wait_released();
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
  auto after = reader->fork(ctx_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(kRecordingNotFound));
}

}  // namespace
}  // namespace vc::dvr

namespace vc::dvr {
namespace {

// A capture of the real clip whose ffprobe counts its runs, and a copy of
// what the tuner sent.
class DvrInspectOnce : public DvrInspect {
 protected:
  void tuner_options(tuner::FakeTunerOptions& o) const override {
    // The base's options are kept, since the clip must still be made. This override adds the copy
    // on top of them.
    DvrInspect::tuner_options(o);
    o.copy_dir = copies_.path();
  }
  void SetUp() override {
    DvrInspect::SetUp();
    probe_ = probes_.file("ffprobe");
    // A shell script standing in for ffprobe: it adds one line to the "runs" file, then replaces
    // itself with the real program, passing the arguments on unchanged. Tests hand over its full
    // path, and the inner call finds the real one through the PATH.
    std::ofstream(probe_) << "#!/bin/sh\necho run >> '" << probes_.file("runs")
                          << "'\nexec ffprobe \"$@\"\n";
    // A newly written file isn't executable, and the script couldn't be started without this.
    fs::permissions(probe_, fs::perms::owner_all);
  }
  // One line in the file is one run. Before the first run the file doesn't exist, and the loop
  // then counts 0.
  int runs() {
    std::ifstream in(probes_.file("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  vc::testing::TempDir copies_, probes_;
  std::string probe_;
};

TEST_F(DvrInspectOnce, LaterReadersUseTheFirstReadersInspection) {
  auto first = join("5.1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto* a = dynamic_cast<LiveReader*>(first->get());
  ASSERT_NE(a, nullptr);
  auto info = a->inspect(ctx_, probe_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  ASSERT_EQ(info->video_codec, "mpeg2video");
  // One inspection may run ffprobe more than once, so the count is remembered as it stands instead
  // of being expected to be 1. Later readers must leave it unchanged.
  const int looked = runs();
  ASSERT_GE(looked, 1);

  // The sample is still read, whole and as the tuner sent it.
  std::string head(2 * 1024 * 1024, '\0');
  auto n = a->read(std::span<char>(head));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_GE(*n, livetv::kLookAhead) << "one read hands back the whole sample";
  head.resize(*n);
  // The viewer takes over the reader, and the pointer a stays valid because the object itself
  // doesn't move. The direct read above had to come first, as from here on the viewer's thread
  // does the reading.
  Viewer viewer(std::move(*first));
  // The tuner's copy is a separate file that fills while the channel plays, so the test waits
  // until it is at least 1 MiB longer than the sample before searching it.
  ASSERT_TRUE(vc::testing::eventually(
      [&] { return slurp(copies_.file("5.1-1.ts")).size() > head.size() + 1024 * 1024; }));
  EXPECT_NE(slurp(copies_.file("5.1-1.ts")).find(head), std::string::npos);

  // A viewer joining the capture, and a shared output's input over its
  // fork, start on that inspection without looking again.
  auto second = join("5.1");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto* b = dynamic_cast<LiveReader*>(second->get());
  ASSERT_NE(b, nullptr);
  const auto identity = b->capture_identity();
  EXPECT_EQ(identity, a->capture_identity());
  auto joined = b->inspect(ctx_, probe_);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(*joined, *info);
  auto fork = b->fork(ctx_);
  ASSERT_TRUE(fork.has_value()) << fork.error().message();
  // The input is bound to the capture and generation that b reported, so it can use the inspection
  // stored for that pair.
  livetv::GenerationInput producer(std::move(*fork), identity.first, identity.second);
  auto produced = producer.inspect(ctx_, probe_);
  ASSERT_TRUE(produced.has_value()) << produced.error().message();
  EXPECT_EQ(*produced, *info);
  EXPECT_EQ(runs(), looked) << "the later readers ran ffprobe again";
  EXPECT_EQ(fake_->streams_open(), 1);
  producer.close();
  b->close();
}

// The cached look is kept for its generation, yet a change of format is
// still found: a reader served an old result has the capture looked at
// again behind it.
TEST_F(DvrInspectOnce, AFormatChangeIsFoundBehindAKeptInspection) {
  send_h264_after_6s();
  auto joined = join("5.1");
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  auto* reader = dynamic_cast<LiveReader*>(joined->get());
  ASSERT_NE(reader, nullptr);
  auto inspect = [&]() -> Result<livetv::SourceInfo> {
    // The inspection runs on a fork, as the main reader is taken over by a viewer. If forking
    // fails, TRY returns its error from the lambda, and the fork is closed before the result is
    // handed back.
    auto fork = TRY(reader->fork(ctx_));
    auto info = fork->inspect(ctx_, probe_);
    fork->close();
    return info;
  };
  auto before = inspect();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(before->video_codec, "mpeg2video");
  // Keeps reading for the rest of the test, so the capture stays alive between the short-lived
  // forks. reader still points at the object the viewer now owns.
  Viewer viewer(std::move(*joined));

  // Past the switch and the age of a look that is checked again: the
  // reader is served the kept answer, and the look behind it finds H.264.
  std::this_thread::sleep_for(LiveReader::kRecheckAfter + 2s);
  // Counted after the sleep, so the comparison below covers just the runs caused by the
  // inspections that follow.
  const int looked = runs();
  auto kept = inspect();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->video_codec, "mpeg2video");
  EXPECT_EQ(kept->generation, 1);
  // The second look runs behind the answer already given, so its effect has to be waited for: the
  // generation goes from 1 to 2 once H.264 has been found.
  ASSERT_TRUE(vc::testing::eventually([&] { return reader->capture_identity().second == 2; }, 60s));
  EXPECT_GT(runs(), looked);
  auto after = inspect();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->video_codec, "h264");
  EXPECT_EQ(after->generation, 2);
  EXPECT_EQ(fake_->streams_open(), 1);
  EXPECT_FALSE(viewer.ended);
}

TEST_F(DvrInspect, AChangedPictureFormatStartsANewGeneration) {
  send_h264_after_6s();
  auto joined = join("5.1");
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  auto* reader = dynamic_cast<LiveReader*>(joined->get());
  ASSERT_NE(reader, nullptr);
  // Each inspection reads a fork of its own while a viewer keeps reading.
  auto inspect = [&](bool fresh) -> Result<livetv::SourceInfo> {
    auto fork = TRY(reader->fork(ctx_));
    // A plain inspection may be answered from the stored result, while the fresh one reads the
    // stream again. The test uses the fresh kind to find the change and the plain kind to see what
    // was stored.
    auto info = fresh ? fork->inspect_fresh(ctx_, "ffprobe") : fork->inspect(ctx_, "ffprobe");
    fork->close();
    return info;
  };
  auto before = inspect(false);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(before->video_codec, "mpeg2video");
  EXPECT_EQ(before->generation, 1);
  Viewer viewer(std::move(*joined));

  // Once the channel sends H.264 a fresh inspection notices it.
  Result<livetv::SourceInfo> after = fail(Error::internal("not inspected"));
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        after = inspect(true);
        // An inspection that fails around the switch counts as "not yet" and is tried again;
        // checking after first also avoids reading a value that isn't there.
        return after && after->video_codec == "h264";
      },
      60s))
      << (after ? after->video_codec : after.error().message());
  EXPECT_EQ(after->height, 720);
  EXPECT_EQ(after->generation, 2);
  EXPECT_EQ(reader->capture_identity().second, 2);
  // The stream itself was never reopened, and the cached answer names the
  // new generation.
  int streams = 0;
  // Counts the requests for the stream's address. streams_open() would also show 1 after a close
  // and a reopen, so the request log is what proves that there was a single opening.
  for (const auto& r : fake_->requests()) streams += r.path == "/auto/v5.1" ? 1 : 0;
  EXPECT_EQ(streams, 1);
  auto cached = inspect(false);
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  EXPECT_EQ(cached->video_codec, "h264");
  EXPECT_EQ(cached->generation, 2);
  EXPECT_EQ(fake_->streams_open(), 1);
  EXPECT_FALSE(viewer.ended);
}

}  // namespace
}  // namespace vc::dvr

namespace vc::dvr {
namespace {

// A recorder killed outright, in a child process of its own over the same
// database and library: no close, no last write.
class DvrKilled : public DvrRecorder {
 protected:
  // Records r for 20 s of the clock, checkpoints, waits for more bytes and
  // dies by SIGKILL; any other way out is an error.
  [[noreturn]] void record_then_die(const std::string& id, Time now) {
    auto run = [&]() -> Status {
      // The child opens its own connection to the database file and builds its own store,
      // transport and recorder, so it doesn't lean on the parent's objects. The tuner it connects
      // to is the parent's.
      auto pool = TRY(db::open_busy(dir_.file("vellumcast.db"), 5s));
      db::Queries q(*pool);
      settings::Store store(q);
      auto transport =
          tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
      // A separate clock that starts at the parent's time. Moving it here leaves the parent's
      // clock where it was, and the test relies on that when it works out the gap.
      vc::testing::FakeClock clock(now);
      livetv::Service live(
          q, store, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
          clock);
      auto svc = TRY(Service::create(
          q, store, live,
          {.clock = &clock,
           .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
           .total_bytes = [](const std::string&) -> Result<uint64_t> {
             return uint64_t{4} << 40;
           }}));
      auto bytes = [&] {
        for (const auto& r : svc->activity())
          if (r.id == id) return r.bytes;
        return int64_t{-1};
      };
      svc->tick(ctx_, clock.now());
      if (!vc::testing::eventually([&] { return bytes() > 0; }))
        return fail(Error::internal("no bytes"));
      clock.advance(20s);
      svc->tick(ctx_, clock.now());  // the last checkpoint
      const int64_t checkpointed = bytes();
      // Data must arrive after the checkpoint so that the file on disk is longer than the row
      // says. That difference is what the resumed recording has to cope with.
      if (!vc::testing::eventually([&] { return bytes() > checkpointed; }))
        return fail(Error::internal("no bytes after the checkpoint"));
      ::raise(SIGKILL);
      // Reached only if the signal didn't end the process. The function then leaves with code 3,
      // which the test doesn't accept as a death by SIGKILL.
      return ok();
    };
    (void)run();
    ::_exit(3);
  }
};

TEST_F(DvrKilled, AKilledRecorderResumesTheSameFileAfterARestart) {
  const auto r = manual("Late News", 10min);
  const Time started = clock_.now();
  // The parent's recorder is gone before the child starts, so just one process works on this
  // recording.
  svc_.reset();
  EXPECT_EXIT(record_then_die(r.id, started), ::testing::KilledBySignal(SIGKILL), "");
  const Record left = stored(r.id);
  ASSERT_EQ(left.rec.state, "recording");
  // No stop time was written, unlike after an orderly close. The restart has to take the last
  // checkpoint as the end of what is known.
  EXPECT_FALSE(left.rec.ended_at.has_value());
  ASSERT_GT(left.rec.bytes, 0);
  const std::string at_kill = slurp(left.x.partial_path);
  EXPECT_GT(static_cast<int64_t>(at_kill.size()), left.rec.bytes)
      << "bytes written after the last checkpoint are kept";

  // The server starts again 5 s later.
  clock_.advance(25s);
  // The parent's clock hadn't moved while the child ran, so this is 25 s after the start. The
  // checkpoint was at 20 s, which gives a gap of 5 s.
  const Time restarted = clock_.now();
  remake();
  pass();
  // The wait is for more than the file held at the kill, not more than the row said, so it ends
  // once new data has gone in behind the unrecorded tail.
  grows(r.id, static_cast<int64_t>(at_kill.size()));
  clock_.advance(10min);
  pass();
  const Record got = stored(r.id);
  EXPECT_EQ(got.rec.state, "partial");
  EXPECT_EQ(got.rec.reason, "");
  ASSERT_EQ(got.rec.gaps.size(), 1u);
  EXPECT_EQ(got.rec.gaps[0].reason, "server_restarted");
  EXPECT_EQ(got.rec.gaps[0].start, started.add(20s)) << "from the last checkpoint";
  EXPECT_EQ(got.rec.gaps[0].end, restarted);
  EXPECT_EQ(got.x.path, left.x.path);
  EXPECT_FALSE(fs::exists(left.x.partial_path));
  const std::string file = slurp(got.x.path);
  EXPECT_TRUE(file.starts_with(at_kill)) << "the same file grew";
  EXPECT_GT(file.size(), at_kill.size());
  EXPECT_EQ(static_cast<int64_t>(file.size()), got.rec.bytes);
}

}  // namespace
}  // namespace vc::dvr

namespace vc::dvr {
namespace {

// When the loop's next pass is due, as tick answers it.
TEST_F(DvrRecorder, PassesComeOnceAMinuteWhenIdleAndOftenWhileRecording) {
  // Idle over five minutes: every answer is at least a minute away.
  const Time idle_from = clock_.now();
  // Follows the recorder's own timetable: tick's answer becomes the next t, and the clock is moved
  // there before the next tick. Passes at minutes 0, 1, 2, 3 and 4 make five, so a sixth would
  // mean that some answer came sooner than a minute.
  int passes = 0;
  for (Time t = idle_from; t < idle_from.add(5min); t = svc_->tick(ctx_, t)) {
    SCOPED_TRACE(t.since(idle_from).count());
    ASSERT_LE(++passes, 5);
    // On the first round t is the present, so the clock moves by zero. The max keeps it from being
    // turned back if an answer lies in the past.
    clock_.advance(std::max<Duration>(Duration::zero(), t.since(clock_.now())));
  }
  EXPECT_GE(passes, 1);

  // A recording due in 90 s is started on time; once it runs, passes come
  // at most 10 s apart.
  const Time at = clock_.now().add(90s);
  auto r = svc_->manual(ctx_, alice_,
                        {.channel_id = channel_ids_.at("5.1"),
                         .start = at,
                         .end = at.add(5min),
                         .repeat = "once",
                         .zone = "UTC",
                         .name = "Later"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Time next = svc_->tick(ctx_, clock_.now());
  // The next pass may come earlier than the recording is due, but not later, or the start would be
  // late.
  EXPECT_LE(next, at);
  clock_.advance(at.since(clock_.now()));
  next = svc_->tick(ctx_, clock_.now());
  EXPECT_EQ(state(r->id), "recording");
  EXPECT_LE(next.since(clock_.now()), 10s);
  // It must also lie in the future: an answer equal to the present would make the loop spin.
  EXPECT_GT(next, clock_.now());
}

}  // namespace
}  // namespace vc::dvr
