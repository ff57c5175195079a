/*
 * Runs the real controller against a scripted child program, whose behaviour each test picks by a
 * mode in its environment. Running drives the loop on its own thread; the tests act through
 * restart() and hold() and observe the snapshot, Logs/server.log and the child's count of starts.
 * As the loop runs alongside, states are awaited and not read once, and what must be final is read
 * after end() has joined the thread. Tests about pauses pass a fake clock, which records the
 * back-off sleeps and not the poll ticks.
 */
#include "tray/controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "testing/testing.h"
#include "tray/ports.h"

namespace vc::tray {
namespace {

using namespace std::chrono_literals;

// A controller over the scripted child, run on a thread of its own until
// the test ends it.
class Running {
 public:
  explicit Running(Config cfg) : controller_(std::move(cfg)) {
    // Started in the constructor's body, when the members it uses are all built, among them
    // cancel_ and done_, declared after the controller.
    thread_ = std::thread([this] {
      controller_.run(cancel_.context());
      done_.set_value();
    });
  }
  ~Running() { end(); }
  Controller& operator*() { return controller_; }
  Controller* operator->() { return &controller_; }
  // May be called again: the destructor repeats it after a test has ended the run itself, and
  // joinable() then skips the join.
  void end() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool returned_within(Duration d) {
    return done_.get_future().wait_for(d) == std::future_status::ready;
  }

 private:
  Controller controller_;
  CancelSource cancel_{Context::background()};
  std::promise<void> done_;
  std::thread thread_;
};

class TrayController : public ::testing::Test {
 protected:
  // Takes a port that is free at this moment and polls every 20 ms instead of every 3 seconds, so
  // state changes show quickly. Without a clock the back-off pauses take real time.
  Config config(std::string mode, Clock* clock = nullptr) {
    auto port = free_port();
    EXPECT_TRUE(port.has_value());
    return {.executable = VC_TRAY_TEST_CHILD,
            .data_dir = dir_.path(),
            .env = std::vector<std::string>{"VC_TRAY_CHILD_MODE=" + mode},
            .port = port.value_or(0),
            .poll_interval = 20ms,
            .stop_timeout = 5s,
            .clock = clock};
  }
  // A log that does not exist yet reads as empty, so tests can poll it from the start.
  std::string log() const { return io::read_file(dir_.file("Logs/server.log")).value_or(""); }
  bool in_state(Running& r, State s) {
    return vc::testing::eventually([&] { return r->snapshot().state == s; });
  }

  vc::testing::TempDir dir_;
};

TEST_F(TrayController, RunsTheChildAndStopsItByItsInput) {
  Config cfg = config("plays");
  const int port = cfg.port;
  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Running));
  const Snapshot s = r->snapshot();
  EXPECT_EQ(s.port, port);
  ASSERT_TRUE(s.status.has_value());
  EXPECT_EQ(s.status->version, "t1");
  ASSERT_EQ(s.status->plays.size(), 1u);
  EXPECT_EQ(s.status->plays[0].title, "Dune");
  ASSERT_EQ(s.status->sessions.size(), 1u);
  EXPECT_EQ(s.status->sessions[0].encoder, "libx264");
  // Returns after run() has, so the Stopped state and the child's last output are there to read.
  r.end();
  EXPECT_EQ(r->snapshot().state, State::Stopped);
  // The child saw its input end and left by itself; its output is logged.
  EXPECT_NE(log().find("port " + std::to_string(port)), std::string::npos) << log();
  EXPECT_NE(log().find("input ended"), std::string::npos) << log();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("Logs/server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TrayController, ABadStatusKeepsStartingWhileTheChildRuns) {
  for (const char* mode : {"503", "noversion"}) {
    SCOPED_TRACE(mode);
    // The previous mode's log would otherwise add its own answers to the count below.
    std::filesystem::remove_all(dir_.file("Logs"));
    Running r(config(mode));
    // Polls go on, each answered, and none counts.
    ASSERT_TRUE(vc::testing::eventually([&] {
      size_t n = 0;
      // Counts the matches by searching on from one past the last hit; without the ++at the same
      // one would be found forever.
      for (size_t at = 0; (at = log().find("answered", at)) != std::string::npos; ++at) ++n;
      return n >= 5;
    }));
    const Snapshot s = r->snapshot();
    // An unusable answer sets Starting again and leaves the error empty, as only the child's end
    // is a failure.
    EXPECT_EQ(s.state, State::Starting);
    EXPECT_FALSE(s.status.has_value());
    EXPECT_TRUE(s.error.empty());
  }
}

TEST_F(TrayController, PausesDoubleToAMinuteAndAGoodPollResetsThem) {
  {
    vc::testing::FakeClock clock;
    Config cfg = config("exit", &clock);
    Running r(std::move(cfg));
    auto pauses = [&] { return clock.sleeps(); };
    // Eight pauses are needed to see the limit hold: the seventh is the first of 60 seconds, the
    // eighth shows that it does not grow further.
    ASSERT_TRUE(vc::testing::eventually([&] { return pauses().size() >= 8; }));
    r.end();
    const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    std::vector<Duration> got = pauses();
    // The loop may have slept more often before it was ended; only the first eight are compared.
    got.resize(want.size());
    EXPECT_EQ(got, want);
    EXPECT_NE(log().find("tray supervisor: server exited: exit status 3\n"), std::string::npos)
        << log();
  }
  {
    // Drops the count of starts left by the block above, as both use the same data folder.
    std::filesystem::remove(dir_.file("child-starts"));
    vc::testing::FakeClock clock;
    // Three exits pause 1, 2 and 4 seconds. The fourth child answers a poll before it ends, which
    // resets the back-off, so its end pauses 1 second and the next exit 2.
    Config cfg = config("exit,exit,exit,okonce,exit", &clock);
    Running r(std::move(cfg));
    auto pauses = [&] { return clock.sleeps(); };
    ASSERT_TRUE(vc::testing::eventually([&] { return pauses().size() >= 5; }));
    r.end();
    const std::vector<Duration> want = {1s, 2s, 4s, 1s, 2s};
    std::vector<Duration> got = pauses();
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(TrayController, APortHeldElsewhereIsAConflictUntilAnotherPortIsAsked) {
  Config cfg = config("ok");
  const int held = cfg.port;
  // Another program listens on the port.
  io::Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(held));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound and listening before the controller starts, so its very first port test fails.
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);

  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Conflict));
  EXPECT_EQ(label(r->snapshot()), "Port " + std::to_string(held) + " is in use by another app");
  EXPECT_FALSE(r->snapshot().error.empty());
  // In a conflict this makes attempt() return at once; the loop then saves a free port and starts
  // there without a pause.
  r->restart(true);
  ASSERT_TRUE(in_state(r, State::Running));
  const int moved = r->snapshot().port;
  EXPECT_NE(moved, held);
  // The move has to be on disk too, since the loop reloads the saved port after a hold.
  EXPECT_EQ(load_port(dir_.path()), moved);
}

TEST_F(TrayController, ADeafChildIsKilledWhenItsStopRunsOut) {
  Config cfg = config("deaf");
  // Time the child is given after its input closes before its group is killed; kept short because
  // this child uses all of it.
  cfg.stop_timeout = 300ms;
  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Running));
  r.end();
  EXPECT_EQ(r->snapshot().state, State::Stopped);
  // A child that had left by itself would have logged this line.
  EXPECT_EQ(log().find("input ended"), std::string::npos) << log();
}

TEST_F(TrayController, ARestartStopsTheHealthyChildAndStartsAnother) {
  Config cfg = config("ok");
  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Running));
  r->restart(false);
  // Running alone could still be the first child's state; the start count of 2 shows that another
  // one answers. The restart takes the 1-second first pause in real time.
  ASSERT_TRUE(vc::testing::eventually([&] {
    return r->snapshot().state == State::Running &&
           io::read_file(dir_.file("child-starts")).value_or("") == "2";
  }));
  EXPECT_NE(log().find("input ended"), std::string::npos);
}

TEST_F(TrayController, HoldingStopsTheChildAndReleasingStartsItOnTheSavedPort) {
  Config cfg = config("ok");
  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Running));
  r->hold(true);
  // Stopped is published only after attempt() has returned and the child is gone, so its last line
  // is already in the log.
  ASSERT_TRUE(in_state(r, State::Stopped));
  EXPECT_NE(log().find("input ended"), std::string::npos);
  auto other = free_port();
  ASSERT_TRUE(other.has_value());
  // Saved while held, as another program might; the release must pick up this port and not go back
  // to the one the run began with.
  ASSERT_TRUE(save_port(dir_.path(), *other));
  r->hold(false);
  ASSERT_TRUE(vc::testing::eventually([&] {
    const Snapshot s = r->snapshot();
    return s.state == State::Running && s.port == *other;
  }));
}

TEST_F(TrayController, TheSetupPageOpensOnceAcrossTrays) {
  std::atomic<int> opened{0};
  std::string url;
  std::mutex mu;
  // Two controllers one after the other over the same data folder: the second finds the marker and
  // must not open the page, so the count is 1 after both.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Config cfg = config("setup");
    const int port = cfg.port;
    cfg.open_setup = [&](const std::string& u) {
      // Called on the controller's thread, while the test reads url from its own.
      std::lock_guard lock(mu);
      url = u;
      ++opened;
    };
    Running r(std::move(cfg));
    ASSERT_TRUE(in_state(r, State::Running));
    // A few more polls, each of which could open it again.
    const std::string starts = io::read_file(dir_.file("child-starts")).value_or("");
    ASSERT_TRUE(vc::testing::eventually([&] { return r->snapshot().status.has_value(); }));
    // Running is published just before open_setup is called, so the count is final only once the
    // thread is joined.
    r.end();
    EXPECT_EQ(opened.load(), 1);
    if (run == 0) {
      std::lock_guard lock(mu);
      EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/setup");
    }
  }
  EXPECT_EQ(io::read_file(dir_.file("setup-opened")).value_or(""), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("setup-opened").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TrayController, ALogFolderThatCannotBeMadeWaitsForTheUser) {
  vc::testing::FakeClock clock;
  // A plain file with the folder's name makes create_directories fail.
  ASSERT_TRUE(io::write_file_atomic(dir_.file("Logs"), "a file in the way"));
  Config cfg = config("ok", &clock);
  Running r(std::move(cfg));
  ASSERT_TRUE(in_state(r, State::Failed));
  EXPECT_NE(r->snapshot().error.find("Logs"), std::string::npos) << r->snapshot().error;
  EXPECT_EQ(label(r->snapshot()), "Server failed — open logs for details");
  // No pause was taken: nothing is tried again by itself.
  EXPECT_TRUE(clock.sleeps().empty());
  // With the obstacle gone, a restart is the event the loop waits for; it tries again on the same
  // port.
  std::filesystem::remove(dir_.file("Logs"));
  r->restart(false);
  ASSERT_TRUE(in_state(r, State::Running));
}

}  // namespace
}  // namespace vc::tray
