/*
 * Exercises the gate that holds background work back, along with the sleep and volume helpers. The
 * gate tests pass lambdas for its questions and often a fake clock for its sleeps, then compare
 * pause reports, recorded sleeps and the number of starts. Tests of wait come first, then those of
 * run, which calls wait before each start. run executes work on another thread, so flags that both
 * sides use at once are atomic. Its rechecks pass in real time, so tests that depend on one set
 * run_check to 5ms.
 */
#include "bgwork/bgwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "testing/testing.h"

namespace vc::bgwork {
namespace {

using namespace std::chrono_literals;

// Keeps pause reports in the order they came. The lambda from fn holds this, so the log must stay
// in place and outlive the gate using it. The reason arrives as a view and is copied into a
// string.
struct PauseLog {
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> calls;
  auto fn() {
    return [this](std::string_view r, uint64_t f) {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(r), f);
    };
  }
};

TEST(Gate, NothingSetLetsWorkThroughAfterOnePause) {
  PauseLog log;
  Gate g{.pause = log.fn()};
  EXPECT_TRUE(g.wait(Context::background()).has_value());
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, "");
}

// The comparison is strict: 100 free against a minimum of 100 passes, 99 does not. Without a
// folder or a minimum the measuring function must not be called at all, which asked records.
TEST(Gate, FreeSpaceRules) {
  struct Case {
    const char* name;
    std::string dir;
    uint64_t min_free;
    uint64_t free;
    std::string_view want_reason;
    bool free_asked;
  };
  static const Case kCases[] = {
      {"MinFree 0 never measures", "/data", 0, 10, "", false},
      {"empty Dir never measures", "", 100, 10, "", false},
      {"exactly MinFree is not low", "/data", 100, 100, "", true},
      {"below MinFree is low", "/data", 100, 99, kLowDisk, true},
      {"above MinFree", "/data", 100, 1000, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    Gate g{.dir = c.dir,
           .min_free = c.min_free,
           .free = [&](const std::string& d) -> Result<uint64_t> {
             asked = true;
             EXPECT_EQ(d, c.dir);
             return c.free;
           }};
    auto v = g.blocked();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->reason, c.want_reason);
    if (!c.want_reason.empty()) {
      EXPECT_EQ(v->free_bytes, c.free);
    }
    EXPECT_EQ(asked, c.free_asked);
  }
}

// The check runs before busy, so its error wins although busy would answer yes, and wait returns
// it without sleeping.
TEST(Gate, CheckErrorsComeFirstAndStopWaiting) {
  PauseLog log;
  Gate g{.busy = [] { return true; },
         .pause = log.fn(),
         .check = [] { return Status(fail(ErrorKind::Unavailable, "database closed")); }};
  auto st = g.wait(Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "database closed");
  EXPECT_TRUE(log.calls.empty());  // Pause is not told about failures
}

TEST(Gate, WaitPollsUntilTheWayIsClear) {
  testing::FakeClock clock;
  PauseLog log;
  int busy_calls = 0;
  // Grows by 20 per measurement, and a busy pass never measures. The first measurement, on the
  // third pass, therefore gives 30, and the fourth pass reaches 50, which is not below the
  // minimum.
  uint64_t free = 10;
  Gate g{.busy = [&] { return ++busy_calls <= 2; },
         .dir = "/d",
         .min_free = 50,
         .free = [&](const std::string&) -> Result<uint64_t> { return free += 20; },
         .poll = 3s,
         .pause = log.fn(),
         .clock = &clock};
  ASSERT_TRUE(g.wait(Context::background()).has_value());
  // Two polls while playing, one while 30 bytes are free, then 50 is enough.
  std::vector<std::pair<std::string, uint64_t>> want = {
      {"playing", 0}, {"playing", 0}, {"lowDisk", 30}, {"", 0}};
  EXPECT_EQ(log.calls, want);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{3s, 3s, 3s}));
}

TEST(Gate, DefaultPollIsOneSecondAndContextEndsWaiting) {
  testing::FakeClock clock;
  CancelSource cs(Context::background());
  int polls = 0;
  Gate g{.busy =
             [&] {
               // Cancelling inside the third call still lets that pass end as blocked. The sleep
               // after it fails at once, so two sleeps are recorded, not three.
               if (++polls == 3) cs.cancel();
               return true;
             },
         .clock = &clock};
  auto st = g.wait(cs.context());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 1s}));
}

TEST(Gate, RunRestartsWorkAfterForegroundWorkEnds) {
  testing::FakeClock clock;
  PauseLog log;
  std::atomic<bool> playing{false};
  std::atomic<bool> interrupted{false};
  int held = 0;
  int starts = 0;
  std::optional<Error> first_cause;
  Gate g{.busy =
             [&] {
               // Playback starts inside the first run and lasts two polls of Wait
               // after the interruption.
               if (!playing) return false;
               // Counts only after work has noticed its interruption, so earlier rechecks by run
               // use up no polls. The following wait sees 1 and 2 as playing, and 3 clears the
               // flag.
               if (interrupted && ++held > 2) playing = false;
               return playing.load();
             },
         .pause = log.fn(),
         .clock = &clock,
         .run_check = 5ms};
  auto st = g.run(Context::background(), [&](const Context& c) -> Status {
    if (++starts == 1) {
      playing = true;
      c.wait();
      first_cause = c.err();
      interrupted = true;
      return fail(*c.err());
    }
    return ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(starts, 2);
  ASSERT_TRUE(first_cause.has_value());
  EXPECT_TRUE(first_cause->is(kErrForegroundWork)) << first_cause->message();
  // The interruption itself leaves no entry: run asks blocked directly, and only wait calls pause.
  std::vector<std::pair<std::string, uint64_t>> want = {
      {"", 0}, {"playing", 0}, {"playing", 0}, {"", 0}};
  EXPECT_EQ(log.calls, want);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 1s}));
}

// Wrapping keeps the identity of the foreground error, so work returning it is started again. The
// at call throws if run starts work more often than the case lists results.
TEST(Gate, WorkResults) {
  struct Case {
    const char* name;
    std::vector<Status> results;  // what each start returns
    int want_starts;
    std::string want_error;  // empty: success
  };
  const Case k_cases[] = {
      {"success", {ok()}, 1, ""},
      {"own foreground error restarts",
       {fail(Error(kErrForegroundWork).wrap("speed test")), ok()},
       2,
       ""},
      {"other error ends", {fail(ErrorKind::Internal, "ffmpeg exited")}, 1, "ffmpeg exited"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    int starts = 0;
    Gate g{.clock = &clock, .run_check = 5ms};
    auto st = g.run(Context::background(), [&](const Context&) { return c.results.at(starts++); });
    EXPECT_EQ(starts, c.want_starts);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST(Gate, EndedContextNeverStartsWork) {
  CancelSource cs(Context::background());
  cs.cancel();
  bool started = false;
  Gate g;
  auto st = g.run(cs.context(), [&](const Context&) {
    started = true;
    return ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_FALSE(started);
}

TEST(Gate, CallerContextEndingStopsRunningWork) {
  CancelSource cs(Context::background());
  std::atomic<bool> work_saw_end{false};
  Gate g{.run_check = 1h};  // only the context can end this run
  std::latch running(1);
  // Cancels only after the latch shows that work has begun; any earlier and wait could return the
  // error with work never started. The thread joins before the latch and the cancel source it uses
  // are destroyed.
  std::jthread stopper([&] {
    running.wait();
    cs.cancel(Error(ErrorKind::Unavailable, "shutting down"));
  });
  auto st = g.run(cs.context(), [&](const Context& c) -> Status {
    running.count_down();
    c.wait();
    work_saw_end = true;
    return ok();  // dropped: the caller's context error is the outcome
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "shutting down");
  EXPECT_TRUE(work_saw_end.load());
}

TEST(Gate, FailingCheckDuringRunEndsRun) {
  testing::FakeClock clock;
  std::atomic<bool> broken{false};
  int starts = 0;
  Gate gate;
  gate.clock = &clock;
  gate.run_check = 5ms;
  gate.check = [&]() -> Status {
    if (broken) return fail(ErrorKind::Unavailable, "cannot read the disk");
    return ok();
  };
  // The check passes for the first wait, then work breaks it. The next recheck cancels work with
  // the foreground error, run loops, and the second wait returns the check's own error before
  // another start.
  auto st = gate.run(Context::background(), [&](const Context& c) -> Status {
    ++starts;
    broken = true;
    c.wait();
    return fail(*c.err());
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot read the disk");
  EXPECT_EQ(starts, 1);
}

// Measures a real volume, so only the relation of the two figures is fixed. A path that does not
// exist must give an error, not zero.
TEST(Free, RealVolume) {
  testing::TempDir dir;
  auto free = free_bytes(dir.path());
  auto total = total_bytes(dir.path());
  ASSERT_TRUE(free.has_value() && total.has_value());
  EXPECT_LE(*free, *total);
  EXPECT_FALSE(free_bytes(dir.file("nope")).has_value());
}

TEST(Sleep, EndsEarlyWithTheContext) {
  EXPECT_TRUE(sleep(Context::background(), 1ms).has_value());
  CancelSource cs(Context::background());
  cs.cancel();
  auto st = sleep(cs.context(), 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kCanceled));
}

}  // namespace
}  // namespace vc::bgwork
