#include "cmd/server/shutdown.h"

#include <gtest/gtest.h>

#include "cmd/server/test_log.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

std::vector<std::string> overruns(const testing::LogLines& lines) {
  return lines.messages_with("did not stop in time");
}

TEST(Shutdown, StepsRunInOrderAndWorkersThatFinishAreNotReported) {
  testing::TestLogger t;
  std::vector<std::string> steps;
  ShutdownPlan plan;
  plan.cancel_requests = [&] { steps.push_back("cancel requests"); };
  plan.http_shutdown = [&](SteadyTime) {
    steps.push_back("http");
    return ok();
  };
  DoneSignal meter;
  meter.close();
  plan.meter = meter;
  plan.flush_meter = [&](SteadyTime) -> Status {
    steps.push_back("flush meter");
    return fail(Error::internal("disk"));
  };
  for (size_t i = 0; i < kWaitedCount; i++) {
    DoneSignal d;
    d.close();
    plan.workers[i] = d;
  }
  plan.stop_ai = [&](SteadyTime) { steps.push_back("ai"); };
  plan.close_caches = {[&] { steps.push_back("keyframes"); },
                       [&] { steps.push_back("subtitles"); }};
  EXPECT_TRUE(run_shutdown(plan, t.logger));
  EXPECT_EQ(steps, (std::vector<std::string>{"cancel requests", "http", "flush meter", "ai",
                                             "keyframes", "subtitles"}));
  EXPECT_TRUE(overruns(*t.lines).empty());
  auto lines = t.lines->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "shutting down");
  EXPECT_EQ(t.lines->messages_with("reCAPTCHA").size(), 1u);
}

TEST(Shutdown, OverrunsAreReportedInTableOrderAndTheHttpOverrunIsTheResult) {
  testing::TestLogger t;
  ShutdownPlan plan;
  plan.budget = 30ms;
  // The HTTP server overran: its shutdown used the whole budget.
  plan.http_shutdown = [](SteadyTime deadline) -> Status {
    std::this_thread::sleep_until(deadline);
    return fail(kDeadlineExceeded);
  };
  // Every other worker is stuck, except the playback manager, which ended.
  for (size_t i = 0; i < kWaitedCount; i++) plan.workers[i] = DoneSignal();
  plan.workers[static_cast<size_t>(Waited::Playback)]->close();
  SteadyTime ai_deadline{};
  plan.stop_ai = [&](SteadyTime d) { ai_deadline = d; };
  const auto start = std::chrono::steady_clock::now();
  auto st = run_shutdown(plan, t.logger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  EXPECT_EQ(
      overruns(*t.lines),
      (std::vector<std::string>{
          "Plex sync did not stop in time", "live TV listings did not stop in time",
          "live sessions did not stop in time", "seek thumbnails did not stop in time",
          "recordings did not stop in time", "ad detection did not stop in time",
          "the list refresh did not stop in time", "the review score fetch did not stop in time",
          "new-episode notifications did not stop in time"}));
  // One budget for everything: the AI waits get the same deadline.
  EXPECT_GE(ai_deadline, start + 30ms);
  EXPECT_LT(ai_deadline, start + 30ms + 1s);
}

TEST(Shutdown, AbsentWorkersAreSkipped) {
  testing::TestLogger t;
  ShutdownPlan plan;
  plan.budget = 1ms;
  plan.set(Waited::WebPush, DoneSignal());
  EXPECT_TRUE(run_shutdown(plan, t.logger));
  EXPECT_EQ(overruns(*t.lines),
            (std::vector<std::string>{"new-episode notifications did not stop in time"}));
}

}  // namespace
}  // namespace vc::cmd
