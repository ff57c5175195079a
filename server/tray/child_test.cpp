#include "tray/child.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/testing.h"

namespace vc::tray {
namespace {

using namespace std::chrono_literals;

// Collects a child's output.
class Collected final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return ok();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A child that writes to both streams, then waits for its input to end.
ChildSpec reader(Collected& out, const char* name) {
  return {.executable = "/bin/sh",
          .args = {"-c", std::string("echo ") + name + " out; echo " + name +
                             " err >&2; cat >/dev/null; echo " + name + " saw the end"},
          .env = {"PATH=/usr/bin:/bin"},
          .output = &out};
}

TEST(TrayServerChild, EachChildSeesItsOwnInputEndWhileAnotherRuns) {
  Collected a_out, b_out;
  auto a = ServerChild::start(reader(a_out, "a"));
  ASSERT_TRUE(a) << a.error().message();
  // Started after a: had a's input writer leaked into it, a would never
  // see its input end.
  auto b = ServerChild::start(reader(b_out, "b"));
  ASSERT_TRUE(b) << b.error().message();
  const platform::ExitStatus st = (*a)->stop(10s);
  EXPECT_TRUE(st.success()) << st.text();
  (*a)->close();  // the output copy is done once closed
  EXPECT_EQ(a_out.text().find("a saw the end"), a_out.text().size() - 14) << a_out.text();
  EXPECT_NE(a_out.text().find("a out\n"), std::string::npos);
  EXPECT_NE(a_out.text().find("a err\n"), std::string::npos);
  EXPECT_FALSE((*b)->ended().has_value());
  (*b)->close();  // killed: it never saw its end
  ASSERT_TRUE((*b)->ended().has_value());
  EXPECT_EQ((*b)->ended()->text(), "signal: killed");
  EXPECT_EQ(b_out.text().find("saw the end"), std::string::npos);
}

TEST(TrayServerChild, AStopThatRunsOutKillsAndAnEndIsTold) {
  Collected out;
  std::atomic<int> ends{0};
  ChildSpec spec{.executable = "/bin/sh",
                 .args = {"-c", "trap '' TERM; while :; do sleep 1; done"},
                 .env = {"PATH=/usr/bin:/bin"},
                 .output = &out,
                 .on_end = [&] { ++ends; }};
  auto c = ServerChild::start(std::move(spec));
  ASSERT_TRUE(c) << c.error().message();
  const platform::ExitStatus st = (*c)->stop(200ms);
  EXPECT_EQ(st.text(), "signal: killed");
  (*c)->close();
  EXPECT_EQ(ends.load(), 1);
  auto missing = ServerChild::start({.executable = "/no/such/server", .output = &out});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("fork/exec /no/such/server"));
}

}  // namespace
}  // namespace vc::tray
