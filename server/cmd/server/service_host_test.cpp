/*
 * Drives execute through a fake control source, and checks the environment setup and service
 * detection against real process variables. The execute tests need two threads, one inside execute
 * and one sending codes, and they keep in step by counting reports rather than sleeping. The
 * environment tests change variables of the whole process and clear or restore them at the end.
 */
#include "cmd/server/service_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "base/io.h"
#include "cmd/server/test_log.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;
using platform::ServiceState;
using platform::ServiceStatus;

// A control source the test drives: it records every report and lets the
// test send control codes.
class FakeControl final : public platform::ControlSource {
 public:
  void start(std::function<void(uint32_t)> deliver) override {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
    cv_.notify_all();
  }
  void report(const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    reports_.push_back(s);
    cv_.notify_all();
  }
  // Waits until execute has called start, so a test may send at once. The callback is copied and
  // run without the mutex, which report also takes on execute's thread.
  void send(uint32_t code) {
    std::function<void(uint32_t)> d;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return bool(deliver_); });
      d = deliver_;
    }
    d(code);
  }
  // Counts reports since the start, not since the last call, so each wait names a running total.
  void wait_reports(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
  }
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(uint32_t)> deliver_;
  std::vector<ServiceStatus> reports_;
};

const ServiceStatus kStartPending{ServiceState::StartPending, 0, 0, 30000};
// The 5 is kAcceptStop and kAcceptShutdown combined, as execute reports them.
const ServiceStatus kRunning{ServiceState::Running, 5, 0, 0};

TEST(ServiceHost, StopReportsRisingCheckpointsUntilServeReturns) {
  testing::TestLogger t;
  FakeControl control;
  PortSwitch sw;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // serve needs "a long time" after the stop: until the test has seen four
  // stop-pending reports.
  ServeFn serve = [&](const Context& ctx) -> Status {
    // Returns when the stop cancels the context; the second wait then holds serve open so that
    // pending reports pile up.
    ctx.wait();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return ok();
  };
  std::thread host([&] {
    auto [specific, code] = execute(control, serve, sw, t.logger, 1ms);
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
  });
  control.wait_reports(2);
  control.send(platform::kControlInterrogate);
  control.wait_reports(3);
  control.send(platform::kControlStop);
  // Three earlier reports (start pending, running, the interrogation's answer) plus four
  // stop-pending ones.
  control.wait_reports(3 + 4);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  host.join();
  auto r = control.reports();
  // More than seven are possible, as the 1 ms interval can pass again before serve returns.
  ASSERT_GE(r.size(), 7u);
  EXPECT_EQ(r[0], kStartPending);
  EXPECT_EQ(r[1], kRunning);
  EXPECT_EQ(r[2], kRunning);  // the interrogation repeats the current state
  for (size_t i = 3; i < r.size(); i++) {
    SCOPED_TRACE(i);
    // Checkpoints start at 1: report 3 carries 1, report 6 carries 4.
    EXPECT_EQ(r[i], (ServiceStatus{ServiceState::StopPending, 0, uint32_t(i - 2), 10000}));
  }
  EXPECT_EQ(t.lines->messages_with("service stop requested cmd=1").size(), 1u);
  EXPECT_EQ(t.lines->messages_with("service stopped").size(), 1u);
}

TEST(ServiceHost, PortSwitchCodeIsPassedOnAndServeFailureIsExitCodeOne) {
  testing::TestLogger t;
  FakeControl control;
  PortSwitch sw;
  ServeFn serve = [&](const Context& ctx) -> Status {
    // The listener's side: wait for the switch request, then fail.
    if (sw.wait_for(ctx, 1h) != PortSwitch::Wake::Switch) return ok();
    return fail(Error::internal("open sqlite: disk I/O error"));
  };
  std::thread sender([&] {
    // Both start-up reports are in before the first code goes out, which keeps the final count at
    // two.
    control.wait_reports(2);
    control.send(77);  // unknown codes are ignored
    control.send(platform::kControlPortSwitch);
  });
  // Runs on the test's own thread and returns without any stop, because serve ends by itself with
  // an error.
  auto [specific, code] = execute(control, serve, sw, t.logger, 1ms);
  sender.join();
  EXPECT_TRUE(specific);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(t.lines->messages_with("server stopped err=open sqlite: disk I/O error").size(), 1u);
  // Neither the unknown code, the port switch nor the failure adds a report; the failure shows
  // only in the returned pair.
  EXPECT_EQ(control.reports().size(), 2u);
}

TEST(ServiceHost, EnvironmentTakesProgramDataAndTheSavedPort) {
  vc::testing::TempDir dir;
  const std::string data = dir.file("VellumCast");
  std::filesystem::create_directories(data);
  // The space and newline around the number must be gone from the variable checked below.
  ASSERT_TRUE(io::write_file_atomic(data + "/service-port", " 28123\n"));
  ::unsetenv("VELLUMCAST_DATA_DIR");
  ::unsetenv("VELLUMCAST_PORT");
  ::setenv("ProgramData", dir.path().c_str(), 1);
  prepare_service_environment();
  EXPECT_STREQ(::getenv("VELLUMCAST_DATA_DIR"), data.c_str());
  EXPECT_STREQ(::getenv("VELLUMCAST_PORT"), "28123");
  ::unsetenv("VELLUMCAST_DATA_DIR");
  ::unsetenv("VELLUMCAST_PORT");
  ::unsetenv("ProgramData");
}

TEST(ServiceHost, OnlyAServiceManagerMakesAService) {
  ::unsetenv("VELLUMCAST_SYSTEM_ROOT");
  const char* notify = ::getenv("NOTIFY_SOCKET");
  // Copied into a string, since the pointer from getenv may not survive the unsetenv that follows.
  const std::string saved = notify ? notify : "";
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::running_as_service());
  bool ran = false;
  // Outside a service the dispatcher must fail without calling the handler, which the flag proves.
  EXPECT_FALSE(platform::run_service_dispatcher([&](platform::ControlSource&) {
    ran = true;
    return std::pair<bool, uint32_t>{false, 0};
  }));
  EXPECT_FALSE(ran);
  // A notify socket alone is not enough: the process must be in the unit.
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  EXPECT_FALSE(platform::running_as_service());
  ::unsetenv("NOTIFY_SOCKET");
  // The stand-in manager's root marks its services.
  ::setenv("VELLUMCAST_SYSTEM_ROOT", "/nowhere", 1);
  // The root variable is enough on its own: NOTIFY_SOCKET is unset again by now, and the path need
  // not exist.
  EXPECT_TRUE(platform::running_as_service());
  ::unsetenv("VELLUMCAST_SYSTEM_ROOT");
  if (!saved.empty()) ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
}

}  // namespace
}  // namespace vc::cmd
