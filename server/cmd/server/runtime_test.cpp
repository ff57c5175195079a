/*
 * Checks the waiting primitives with real threads, signals and short timeouts: the input watcher,
 * a worker's done signal, the port-switch slot and the stop signals. Contexts are cancelled by the
 * tests themselves, so the long waits end early.
 */
#include "cmd/server/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "cmd/server/test_log.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

TEST(EndOfInput, StopsOnceInputEndsAndLogsIt) {
  testing::TestLogger t;
  // Longer than the watcher's 4096-byte buffer, so it takes at least three reads to reach the end.
  io::StringReader in(std::string(10000, 'x'));
  int stops = 0;
  watch_end_of_input(in, t.logger, [&] { stops++; });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(t.lines->lines(), (std::vector<std::string>{"stdin closed; shutting down"}));
}

TEST(Workers, DoneSignalClosesWhenRunReturns) {
  CancelSource cancel(Context{});
  Worker worker = Worker::start(cancel.context(), [](const Context& c) { c.wait(); });
  DoneSignal done = worker.done();
  EXPECT_FALSE(done.wait_until(std::chrono::steady_clock::now() + 10ms));
  cancel.cancel();
  done.wait();
  EXPECT_TRUE(done.closed());
}

TEST(PortSwitch, ABurstBecomesOneSwitch) {
  PortSwitch sw;
  sw.offer();
  sw.offer();
  Context bg;
  EXPECT_EQ(sw.wait_for(bg, 1s), PortSwitch::Wake::Switch);
  // The first wait emptied the slot, so the second offer left nothing behind.
  EXPECT_EQ(sw.wait_for(bg, 1ms), PortSwitch::Wake::Timeout);
  CancelSource cancel(bg);
  cancel.cancel();
  EXPECT_EQ(sw.wait_for(cancel.context(), 1h), PortSwitch::Wake::Done);
}

TEST(StopSignals, TerminationEndsTheContextAndLaterSignalsAreAbsorbed) {
  CancelSource cancel(Context{});
  int stops = 0;
  {
    StopSignals signals([&] {
      stops++;
      cancel.cancel();
    });
    ::kill(::getpid(), SIGTERM);
    // Returns once the reader has handled SIGTERM, so SIGINT is sent as a later signal.
    cancel.context().wait();
    ::kill(::getpid(), SIGINT);
  }
  EXPECT_TRUE(cancel.context().done());
  // SIGINT may be read by the thread, making two stops, or drained by the destructor, leaving one.
  EXPECT_GE(stops, 1);
}

}  // namespace
}  // namespace vc::cmd
