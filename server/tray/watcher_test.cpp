/*
 * Checks the watcher against fake operations, with no real service behind it. The first test calls
 * refresh directly, once for each kind of report. The second drives run on a thread of its own and
 * holds one action open with a promise, to see what becomes of the requests made meanwhile.
 */
#include "tray/watcher.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::tray {
namespace {

using service::StatusReport;

TEST(Watcher, RefreshTurnsTheServiceIntoASnapshot) {
  struct Case {
    std::string name;
    Result<StatusReport> query;
    bool answers;  // the local status fetch succeeds
    State state;
    std::string error;
    int port;
  };
  const Time failed_time = Time::from_unix(1741190820);
  // In the "failed" row the state is also "stopped", which shows that the failure is looked at
  // first. The first two rows expect port 0: a failed query leaves the snapshot's port alone, and
  // the empty report carries none.
  const Case cases[] = {
      {"query failed", fail(Error::internal("systemctl: no bus")), true, State::Failed,
       "systemctl: no bus", 0},
      {"not installed", StatusReport{}, true, State::Failed, std::string(kServiceNotInstalled), 0},
      {"failed",
       StatusReport{.installed = true,
                    .state = "stopped",
                    .port = 27587,
                    .failed = true,
                    .failed_at = failed_time},
       true, State::Failed, "", 27587},
      {"stopped", StatusReport{.installed = true, .state = "stopped", .port = 27587}, true,
       State::Stopped, "", 27587},
      {"conflict",
       StatusReport{.installed = true, .state = "running", .port = 27587, .conflict = true}, true,
       State::Conflict, "", 27587},
      {"running on its moved port",
       StatusReport{.installed = true, .state = "running", .port = 27590, .listening = true}, true,
       State::Running, "", 27590},
      {"listening, not yet answering",
       StatusReport{.installed = true, .state = "running", .port = 27590, .listening = true}, false,
       State::Starting, "", 27590},
      {"starting", StatusReport{.installed = true, .state = "starting", .port = 27587}, true,
       State::Starting, "", 27587},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the fake fetch, to show that the port asked is the one in the report.
    int fetched_port = 0;
    Watcher w({.query = [&] { return c.query; },
               .fetch = [&](int port) -> Result<LocalStatus> {
                 fetched_port = port;
                 if (!c.answers) return fail(Error::internal("local status: HTTP 503"));
                 return LocalStatus{.version = "1.0"};
               }});
    EXPECT_EQ(w.snapshot().state, State::Starting);
    w.refresh();
    const Snapshot s = w.snapshot();
    EXPECT_TRUE(s.service);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.port, c.port);
    // A local status comes with Running only: the row whose fetch fails stays at Starting without
    // one.
    EXPECT_EQ(s.status.has_value(), c.state == State::Running);
    if (c.name == "failed") {
      EXPECT_EQ(s.failed_at, failed_time);
    }
    if (c.state == State::Running) {
      EXPECT_EQ(fetched_port, 27590);
    }
  }
}

TEST(Watcher, OneActionWaitsAndMoreAreDropped) {
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<int> starts{0}, stops{0}, other_ports{0};
  // With a poll of an hour no tick falls within the test, so after its first pass the loop moves
  // on only for an action or the cancel.
  Watcher w(
      {.query =
           [] { return Result<StatusReport>(StatusReport{.installed = true, .state = "stopped"}); },
       .start =
           [&] {
             // A promise can be set just once; the check keeps a second start from throwing here
             // and leaves it to the count at the end.
             if (starts++ == 0) started.set_value();
             release_f.wait();
             return Status(fail(Error::internal("An instance of the service is already running.")));
           },
       .stop =
           [&] {
             ++stops;
             return ok();
           },
       .restart = [] { return ok(); },
       .use_other_port =
           [&] {
             ++other_ports;
             return ok();
           },
       .fetch = [](int) -> Result<LocalStatus> { return LocalStatus{}; },
       .poll = std::chrono::hours(1)});
  CancelSource cancel(Context{});
  std::thread runner([&] { w.run(cancel.context()); });
  w.start();
  // The watcher publishes Starting before it calls the action, so the state is settled once
  // started fires.
  started.get_future().wait();
  // While the start runs, the snapshot says starting; the first stop waits
  // in the queue, the second is dropped.
  EXPECT_EQ(w.snapshot().state, State::Starting);
  w.stop();
  w.stop();
  w.restart(true);
  release.set_value();
  ASSERT_TRUE(testing::eventually([&] { return stops.load() == 1; }));
  // stops rises while the snapshot still says Starting, so a Stopped seen here comes from the
  // refresh after the stop.
  ASSERT_TRUE(testing::eventually([&] { return w.snapshot().state == State::Stopped; }));
  // Ends the hour-long wait through the hook that run placed on the context.
  cancel.cancel();
  runner.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(other_ports.load(), 0);
}

}  // namespace
}  // namespace vc::tray
