#include "cmd/server/listen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/io.h"
#include "cmd/server/test_log.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

// A port some other listener holds.
struct Taken {
  // Port 0 lets the system pick a free port, so tests don't collide. It stays held for as long as
  // this object lives.
  http::Listener l = *http::Listener::open("127.0.0.1", 0);
  uint16_t port() const { return l.port(); }
};

TEST(Listen, ConsoleFailsAtOnceWhenThePortIsTaken) {
  testing::TestLogger t;
  vc::testing::TempDir dir;
  Taken taken;
  auto l = listen({}, "127.0.0.1", taken.port(), dir.path(), t.logger, {});
  ASSERT_FALSE(l);
  EXPECT_TRUE(in_use(l.error()));
  EXPECT_TRUE(l.error().message().starts_with("listen tcp 127.0.0.1:")) << l.error().message();
  EXPECT_TRUE(t.lines->lines().empty());
}

TEST(Listen, ServiceWaitsForTheHeldPortThenTakesIt) {
  testing::TestLogger t;
  vc::testing::TempDir dir;
  // Held by pointer so the port can be released partway through the test.
  auto taken = std::make_unique<Taken>();
  const uint16_t port = taken->port();
  PortSwitch sw;
  ListenOptions opts{true, &sw, [](uint16_t) { return false; }, 5ms};
  // listen() blocks while the port is held, so it needs its own thread. The lambda borrows locals
  // by reference, which holds because get() joins before they go.
  auto fut = std::async(std::launch::async,
                        [&] { return listen({}, "127.0.0.1", port, dir.path(), t.logger, opts); });
  // Free the port once the wait has begun.
  while (t.lines->messages_with("waiting for it").empty()) std::this_thread::yield();
  taken.reset();
  auto l = fut.get();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->port(), port);
  EXPECT_EQ(t.lines->messages_with("port in use by another app; waiting for it").size(), 1u);
  EXPECT_EQ(t.lines->messages_with("port free again").size(), 1u);
}

TEST(Listen, ServiceMovesToAFreePortOnRequestAndRecordsIt) {
  testing::TestLogger t;
  vc::testing::TempDir dir;
  Taken taken;
  PortSwitch sw;
  sw.offer();  // the tray's request is already waiting
  // With an hour here instead of milliseconds, the test finishes promptly only if the pending
  // request cuts the wait short.
  ListenOptions opts{true, &sw, [](uint16_t) { return false; }, 1h};
  auto l = listen({}, "127.0.0.1", taken.port(), dir.path(), t.logger, opts);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_NE(l->port(), taken.port());
  EXPECT_EQ(*io::read_file(dir.file("service-port")), std::to_string(l->port()) + "\n");
  EXPECT_EQ(saved_service_port(dir.path()), l->port());
  EXPECT_EQ(t.lines->messages_with("listening on another port").size(), 1u);
}

TEST(Listen, ServiceCountsAnotherProcessOnThePortAsTaken) {
  testing::TestLogger t;
  vc::testing::TempDir dir;
  // A free port that the system's table says someone else also listens on.
  uint16_t port = Taken().port();
  std::atomic<int> asked{0};
  CancelSource cancel(Context{});
  ListenOptions opts{true, nullptr,
                     [&](uint16_t p) {
                       EXPECT_EQ(p, port);
                       // The callback keeps answering true, so cancelling on the third call is
                       // what ends the wait.
                       if (++asked == 3) cancel.cancel();
                       return true;
                     },
                     1ms};
  auto l = listen(cancel.context(), "127.0.0.1", port, dir.path(), t.logger, opts);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ErrorKind::Canceled)) << l.error().message();
  EXPECT_GE(asked.load(), 3);
  auto warn = t.lines->messages_with("waiting for it");
  // At least three checks yield a single warning: it is logged per wait, not per try.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("another program listens on this port as well"), std::string::npos);
  // The port was given back each time: it can be taken now.
  EXPECT_TRUE(http::Listener::open("127.0.0.1", port));
}

TEST(Listen, ServiceReturnsErrorsThatAreNotInUse) {
  testing::TestLogger t;
  vc::testing::TempDir dir;
  ListenOptions opts{true, nullptr, [](uint16_t) { return false; }, 1ms};
  // The .invalid domain is reserved and never resolves, so this fails for a reason that waiting
  // could not cure.
  auto l = listen({}, "no-such-host.invalid", 1, dir.path(), t.logger, opts);
  ASSERT_FALSE(l);
  EXPECT_FALSE(in_use(l.error()));
  EXPECT_TRUE(t.lines->lines().empty());
}

TEST(Listen, SavedServicePort) {
  struct Case {
    const char* text;
    // Surrounding whitespace is accepted; zero and out-of-range values give nullopt rather than
    // wrapping: 70000 cut to 16 bits would pass as 4464, and -5 as 65531.
    std::optional<uint16_t> want;
  } cases[] = {{"28000\n", 28000},      {"  8096 \r\n", 8096}, {"0", std::nullopt},
               {"70000", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
               {"65535", 65535},        {"-5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vc::testing::TempDir dir;
    ASSERT_TRUE(io::write_file_atomic(dir.file("service-port"), c.text));
    EXPECT_EQ(saved_service_port(dir.path()), c.want);
  }
  // A missing file reads the same as an unusable one.
  vc::testing::TempDir empty;
  EXPECT_EQ(saved_service_port(empty.path()), std::nullopt);
}

}  // namespace
}  // namespace vc::cmd
