/*
 * Puts managers into chosen states and checks whom the limits let in. Most tests use Fixture,
 * whose add places a session in the manager without an admission decision, so even a state beyond
 * the limits can be set up. They then ask the peer's admit, reserve_run or reserve_live and
 * compare the answer with the counts the manager reports. ProcessSlots is tested on its own, with
 * helper threads that act only once a caller is seen waiting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "playback/sessions/manager.h"
#include "playback/sessions/manager_test_peer.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;
using Shape = ManagerTestPeer::Shape;

using Messages = testing::LogRecorder;

// A manager over a temporary folder whose peer-made sessions are let go at
// the end, so no removal task waits for ever.
struct Fixture {
  // The short slot_wait keeps a wait for a process slot from holding up a test. The download limit
  // is 1 unless a test asks for more, which several cases below depend on.
  explicit Fixture(int64_t limit, hwdevice::Capabilities caps = {}, int64_t download_limit = 1)
      : lines(std::make_shared<Messages>()),
        m(std::make_unique<Manager>(
            "ffmpeg", dir.path(), 1min, limit, log::Logger(lines), caps,
            ManagerOptions{
                .clock = &clock, .slot_wait = 200ms, .download_limit = download_limit})) {}
  ~Fixture() {
    for (auto& s : added) s->done.close();
    m.reset();
  }
  std::shared_ptr<Session> add(Shape shape) {
    // Each session added without a time starts a second after the one before. yield_locked
    // compares start times to find the newest, so equal times would leave the choice to the map's
    // order.
    if (shape.started == Time{}) {
      clock.advance(1s);
      shape.started = clock.now();
    }
    auto s = ManagerTestPeer::add(*m, shape);
    added.push_back(s);
    return s;
  }
  // dir, clock and lines stand before m because the manager is built from them and keeps a pointer
  // to the clock; members are destroyed in reverse, so they also outlast it.
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<Messages> lines;
  std::unique_ptr<Manager> m;
  std::vector<std::shared_ptr<Session>> added;
};

TEST(Admission, LimitsAndSlotsTable) {
  struct Case {
    const char* name;
    int64_t configured;
    hwdevice::Capabilities caps;
    int64_t limit;
    int64_t slots;
  };
  // A configured limit of 0 means automatic: the measured speed decides, or 8 without one. The
  // slots in every row are three per conversion but at least 24, so a limit of 10 gives 30 while 2
  // still gives 24.
  const Case cases[] = {
      {"automatic without measurement", 0, {}, 8, 24},
      {"fixed 2 keeps 24 slots", 2, {}, 2, 24},
      {"fixed 10", 10, {}, 10, 30},
      {"4K speed 100", 0, {.speed4k = 100}, 12, 36},
      {"4K floor", 0, {.speed4k = 10}, 2, 24},
      {"4K ceiling", 0, {.speed4k = 400}, 32, 96},
      {"software 1080p 100", 0, {.hwaccel = "software", .speed1080 = 100}, 2, 24},
      {"hardware 1080p 100", 0, {.hwaccel = "nvenc", .speed1080 = 100}, 3, 24},
      {"hardware 1080p 500", 0, {.hwaccel = "nvenc", .speed1080 = 500}, 8, 24},
      {"fixed limit ignores speed", 4, {.speed4k = 400}, 4, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.configured, c.caps);
    EXPECT_EQ(f.m->limit(), c.limit);
    EXPECT_EQ(f.m->slots(), c.slots);
  }
}

TEST(Admission, SameLimitLogsOnceAndDownloadsFollowDown) {
  Fixture f(4, {}, 3);
  f.m->set_limit(2);
  f.m->set_limit(2);
  // The second call finds the limit already at 2 and returns before logging. The count is read
  // here because the rise to 6 logs a line of its own.
  EXPECT_EQ(f.lines->count("conversion limit"), 1);
  // Three downloads were allowed; the lowered limit allows two, and a later
  // rise does not give the third back.
  f.m->set_limit(6);
  // Two converting downloads against a limit of 6 leave conversions free, and the third only
  // remuxes. That leaves the download limit, min(3, 2) = 2 and then min(2, 6) = 2, as the reason
  // for the refusal.
  for (int i = 0; i < 2; ++i) f.add({.mode = Mode::Transcode, .download = true});
  auto third = f.add({.mode = Mode::Remux, .running = false, .download = true});
  EXPECT_FALSE(f.m->reserve_run(*third));
}

TEST(Admission, SessionStartTable) {
  struct Existing {
    Mode mode;
    bool running;
    bool download;
    bool reserved;
  };
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<Existing> existing;
    Spec spec;
    std::string error;  // empty: admitted
  };
  // Two running transcodes claim 2, which fills a limit of 2, so the cases differ in what the
  // newcomer or an existing session counts for. Where a converting download gives way, the claims
  // are 3 of 3 and marking it brings them to 2. The remuxing download claims nothing, so stopping
  // it would not help and the play is refused.
  const Case cases[] = {
      {"conversion limit reached",
       2,
       {{Mode::Transcode, true, false, false}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Transcode},
       "too many playback sessions (2)"},
      {"remux is not counted",
       2,
       {{Mode::Transcode, true, false, false}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Remux},
       ""},
      {"audio is not counted",
       2,
       {{Mode::Transcode, true, false, false}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Audio},
       ""},
      {"remux with a reserved slot is counted",
       2,
       {{Mode::Transcode, true, false, false}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Remux, .reserve_slot = true},
       "too many playback sessions (2)"},
      {"an idle reserved remux holds its claim",
       2,
       {{Mode::Remux, false, false, true}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Transcode},
       "too many playback sessions (2)"},
      {"idle conversions hold nothing",
       2,
       {{Mode::Transcode, false, false, false}, {Mode::Transcode, false, false, false}},
       {.mode = Mode::Transcode},
       ""},
      {"a shared output is checked by its runs",
       2,
       {{Mode::Transcode, true, false, false}, {Mode::Transcode, true, false, false}},
       {.mode = Mode::Transcode, .shared_key = "k"},
       ""},
      {"a converting download gives way",
       3,
       {{Mode::Transcode, true, false, false},
        {Mode::Transcode, true, false, false},
        {Mode::Transcode, true, true, false}},
       {.mode = Mode::Transcode},
       ""},
      {"a remuxing download does not give way",
       2,
       {{Mode::Transcode, true, false, false},
        {Mode::Transcode, true, false, false},
        {Mode::Remux, true, true, false}},
       {.mode = Mode::Transcode},
       "too many playback sessions (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limit);
    for (const auto& e : c.existing)
      f.add({.mode = e.mode, .running = e.running, .download = e.download, .reserved = e.reserved});
    auto made = ManagerTestPeer::admit(*f.m, c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // An admitted session already has its folder when the caller gets it.
      EXPECT_TRUE(std::filesystem::is_directory((*made)->dir));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
      // The conversion limit and the process limit share this error code; only the message tells
      // them apart, so both are checked.
      EXPECT_TRUE(made.error().is(kErrTooManySessions));
    }
  }
}

// Two plays and two downloads claim 4 of 4, so one more play needs one of the downloads to go.
TEST(Admission, TheNewestRunningConvertingDownloadGivesWay) {
  Fixture f(4);
  f.add({.mode = Mode::Transcode});
  f.add({.mode = Mode::Transcode});
  auto older = f.add({.mode = Mode::Transcode, .download = true});
  auto newer = f.add({.mode = Mode::Transcode, .download = true});
  ASSERT_TRUE(ManagerTestPeer::admit(*f.m, {.mode = Mode::Transcode}));
  EXPECT_FALSE(older->yielding.load());
  EXPECT_TRUE(newer->yielding.load());
  EXPECT_EQ(f.lines->count("download session gives way to a play"), 1);
  // The two plays and the older download are left. The session just admitted has no run yet and so
  // claims nothing.
  EXPECT_EQ(f.m->claimed(), 3);
  // Its next run is admitted again once a conversion is free, clearing the mark.
  f.m->stop(older->id);
  older->done.close();
  EXPECT_TRUE(f.m->reserve_run(*newer));
  EXPECT_FALSE(newer->yielding.load());
}

TEST(Admission, ProcessSlotsCountEveryRunningSession) {
  Fixture f(2);  // 24 slots
  // Remuxes claim no conversion, so the limit of 2 plays no part and the full 24 slots alone cause
  // the refusal. The message names processes for that reason.
  for (int i = 0; i < 24; ++i) f.add({.mode = Mode::Remux});
  auto made = ManagerTestPeer::admit(*f.m, {.mode = Mode::Remux});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "too many playback sessions (24 processes)");
  EXPECT_TRUE(made.error().is(kErrTooManySessions));
}

TEST(Admission, DownloadRunsTable) {
  struct Case {
    const char* name;
    Mode play_mode;  // the two plays that fill the conversion limit of 2
    bool other_download_running;
    Mode download_mode;
    bool admitted;
  };
  // Remuxing plays claim nothing, so in the first two cases only the running download stands in
  // the way, at 1 of 1. Transcoding plays claim 2 of 2, which stops a converting download but not
  // a remuxing one.
  const Case cases[] = {
      {"second converting download waits for the first", Mode::Remux, true, Mode::Transcode, false},
      {"a remuxing download counts against the download limit", Mode::Remux, true, Mode::Remux,
       false},
      {"a remuxing download ignores the conversion limit", Mode::Transcode, false, Mode::Remux,
       true},
      {"a converting download never makes room for itself", Mode::Transcode, false, Mode::Transcode,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    f.add({.mode = c.play_mode});
    f.add({.mode = c.play_mode});
    if (c.other_download_running) f.add({.mode = Mode::Remux, .download = true});
    auto d = f.add({.mode = c.download_mode, .running = false, .download = true});
    EXPECT_EQ(f.m->reserve_run(*d), c.admitted);
    // A refused run must not leave starting set, or the session would count as running without
    // ever having a process.
    EXPECT_EQ(d->starting.load(), c.admitted);
  }
}

TEST(Admission, ReleasePlayClearsTheClaimOnly) {
  Fixture f(1);
  // The session is idle, yet its reservation holds the only conversion, so the transcode below is
  // refused until the claim is released.
  auto reserved = f.add(
      {.mode = Mode::Remux, .running = false, .reserved = true, .play_id = "p", .user_id = 3});
  EXPECT_EQ(f.m->claimed(), 1);
  EXPECT_FALSE(ManagerTestPeer::admit(*f.m, {.mode = Mode::Transcode}));
  // The play id alone is not enough: the user id has to match as well.
  f.m->release_play("p", 4);  // another person's play
  EXPECT_TRUE(ManagerTestPeer::reserved(*f.m, *reserved));
  f.m->release_play("p", 3);
  EXPECT_EQ(f.m->claimed(), 0);
  // The session itself stays and can be used on; only its claim is gone.
  EXPECT_TRUE(f.m->get(reserved->id).has_value());
  EXPECT_TRUE(ManagerTestPeer::admit(*f.m, {.mode = Mode::Transcode}));
}

// A live reservation holds a process slot from the start and counts as a
// conversion only once its plan converts: starts that copy are never
// refused for the conversion limit, however many run.
TEST(Admission, LiveReservationsCountOnceTheyConvert) {
  Fixture f(2);
  auto a = f.m->reserve_live(Context{});
  ASSERT_TRUE(a);
  auto b = f.m->reserve_live(Context{});
  ASSERT_TRUE(b);
  auto c = f.m->reserve_live(Context{});
  ASSERT_TRUE(c) << "a start that may copy is not refused for the conversion limit";
  EXPECT_EQ(f.m->claimed(), 0);
  // Three starts run against a limit of 2, as each holds a process slot and none has claimed a
  // conversion.
  EXPECT_EQ(f.m->running(), 3);
  EXPECT_TRUE(f.m->live_slot_free());

  ASSERT_TRUE((*a)->converts());
  ASSERT_TRUE((*a)->converts());  // once only
  EXPECT_EQ(f.m->claimed(), 1);
  ASSERT_TRUE((*b)->converts());
  EXPECT_EQ(f.m->claimed(), 2);
  EXPECT_FALSE(f.m->live_slot_free());
  // Two of two conversions are claimed and there is no download to give way. The refused
  // reservation keeps its slot, so running stays at 3.
  auto refused = (*c)->converts();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many playback sessions (2)");
  EXPECT_EQ(f.m->claimed(), 2);
  EXPECT_EQ(f.m->running(), 3);

  (*a)->release();
  (*a)->release();
  // The two releases above count once: claimed goes from 2 to 1 and running from 3 to 2.
  EXPECT_EQ(f.m->claimed(), 1);
  EXPECT_EQ(f.m->running(), 2);
  EXPECT_FALSE((*a)->converts()) << "given back: it claims nothing again";
  EXPECT_EQ(f.m->claimed(), 1);
  ASSERT_TRUE((*c)->converts()) << "the freed conversion goes to the next that converts";
  EXPECT_EQ(f.m->claimed(), 2);
  // b is dropped without an explicit release, and c while it still holds its claim; both counts
  // must come back to 0.
  b->reset();  // dropping a reservation gives it back
  c->reset();
  EXPECT_EQ(f.m->claimed(), 0);
  EXPECT_EQ(f.m->running(), 0);
}

TEST(ProcessSlots, AcquireTimesOutIsReleasedOrEndsWithItsContext) {
  // With a single slot held, the next caller waits the full 300 ms and then gets the same error as
  // a refused session.
  ProcessSlots slots(1, 300ms);
  auto held = slots.acquire(Context{});
  ASSERT_TRUE(held);

  auto timed_out = slots.acquire(Context{});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(kErrTooManySessions));

  (*held)();
  EXPECT_EQ(slots.used(), 0);

  // From here on a wait ends only by what the test does.
  ProcessSlots patient(1, 30s);
  auto first = patient.acquire(Context{});
  ASSERT_TRUE(first);
  // Released while a caller waits: the caller gets the slot.
  std::thread releaser([&] {
    // Waiting for waiting() == 1 makes sure that the release comes while acquire is blocked, not
    // before it has begun.
    EXPECT_TRUE(testing::eventually([&] { return patient.waiting() == 1; }));
    (*first)();
    (*first)();  // a second call gives back nothing more
  });
  auto next = patient.acquire(Context{});
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(next) << next.error().message();
  // The slot was given back twice but must be freed once; had the second call counted, used would
  // be 0 here although next holds the slot.
  EXPECT_EQ(patient.used(), 1);
  EXPECT_EQ(patient.waiting(), 0);

  CancelSource cancel(Context{});
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return patient.waiting() == 1; }));
    cancel.cancel();
  });
  // next still holds the only slot, so this wait can end early only through the cancel.
  auto cancelled = patient.acquire(cancel.context());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(kCanceled));

  // A context that had already ended gets no slot, and keeps none.
  (*next)();
  // The slot is free now, so a refusal can come only from the ended context, and used shows that
  // no slot was kept.
  auto late = patient.acquire(cancel.context());
  ASSERT_FALSE(late);
  EXPECT_EQ(patient.used(), 0);
}

TEST(ProcessSlots, RaisedMaximumWakesWaiters) {
  ProcessSlots slots(1, 30s);
  auto held = slots.acquire(Context{});
  ASSERT_TRUE(held);
  std::thread raiser([&] {
    EXPECT_TRUE(testing::eventually([&] { return slots.waiting() == 1; }));
    // Nothing is released here: the higher maximum alone has to wake the waiter, which would
    // otherwise time out after 30 s.
    slots.set_max(2);
  });
  auto second = slots.acquire(Context{});
  raiser.join();
  ASSERT_TRUE(second);
  // held was never given back, so both slots are in use.
  EXPECT_EQ(slots.used(), 2);
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// A default Shape is a running conversion. With a limit of 3, one claim leaves 2 and fits, two
// leave 1 and do not, and with one of the two a download the sum is 3 - 2 + 1 = 2, which fits
// again.
TEST(Admission, LadderFitsCountsRunningDownloadsAsFree) {
  struct Case {
    const char* name;
    std::vector<Shape> sessions;
    bool fits;
  } cases[] = {
      {"one claimed of three", {{}}, true},
      {"two claimed", {{}, {}}, false},
      {"two claimed, one a running download", {{}, {.download = true, .reserved = true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(3);
    for (const Shape& s : c.sessions) f.add(s);
    EXPECT_EQ(f.m->ladder_fits(), c.fits);
  }
}

}  // namespace
}  // namespace vc::playback
