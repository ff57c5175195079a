/*
 * Checks the stall rules on made-up samples and times, then whole watches on real loopback TCP
 * connections. The socket tests connect a TcpPair, put the server end's descriptor in a context,
 * start a watch and look at what both ends see afterwards. Reports come in from the watching task,
 * so they are kept behind a mutex; tests read them without it only once finish() has waited for
 * that task. What a watch uses is declared before it and so outlives it, even when a failed
 * assertion leaves the test early.
 */
#include "stallreset/stallreset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::stallreset {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

TEST(Tracker, Rules) {
  struct Obs {
    Duration at;  // since the start
    uint64_t queued;
    uint64_t delivered;
    bool valid;
    bool want_stall;
  };
  struct Case {
    const char* name;
    std::vector<Obs> obs;
  };
  // With the limit of 10 s, 9999 ms is no stall yet and exactly 10 s is one. 4096 bytes delivered
  // at 5 s restart the count there, so the stall comes at 15 s; a queue going from 9000 to 4904
  // has moved the same 4096 although delivered stays 0. After an empty or invalid sample at 8 s
  // the count runs from the next waiting data at 9 s: counted from 8 s, 17999 ms would already be
  // a stall.
  const Case k_cases[] = {
      {"no progress for the whole time stalls",
       {{0s, 100, 0, true, false},
        {5s, 100, 0, true, false},
        {9999ms, 100, 0, true, false},
        {10s, 100, 0, true, true}}},
      {"a little progress is still a stall",
       {{0s, 9000, 0, true, false}, {5s, 9000, 1000, true, false}, {10s, 9000, 2000, true, true}}},
      {"4096 bytes moved start the count again",
       {{0s, 9000, 0, true, false},
        {5s, 9000, 4096, true, false},
        {14s, 9000, 4096, true, false},
        {15s, 9000, 4096, true, true}}},
      {"a shrinking queue counts as progress",
       {{0s, 9000, 0, true, false}, {5s, 4904, 0, true, false}, {14s, 4904, 0, true, false}}},
      {"an empty queue starts the count again",
       {{0s, 100, 0, true, false},
        {8s, 0, 0, true, false},
        {9s, 100, 0, true, false},
        {17999ms, 100, 0, true, false},
        {18s, 100, 0, true, true}}},
      {"an invalid sample starts the count again",
       {{0s, 100, 0, true, false},
        {8s, 0, 0, false, false},
        {9s, 100, 0, true, false},
        {17999ms, 100, 0, true, false},
        {18s, 100, 0, true, true}}},
      {"a single first sample never stalls", {{0s, 100, 0, true, false}}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Tracker t(10s);
    SteadyTime base{};
    for (size_t i = 0; i < c.obs.size(); ++i) {
      SCOPED_TRACE(i);
      const Obs& o = c.obs[i];
      EXPECT_EQ(t.observe(base + o.at, Sample{o.queued, o.delivered, o.valid}), o.want_stall);
    }
  }
}

TEST(Watch, CheckPeriod) {
  struct Case {
    Duration after, want;
  };
  // 10 s / 20 is 500 ms and 20 ms / 20 just reaches the 1 ms floor; 19 ms would give 0.95 ms and 0
  // s nothing, so both are raised to it.
  static const Case kCases[] = {{10s, 500ms}, {20ms, 1ms}, {19ms, 1ms}, {0s, 1ms}, {40ms, 2ms}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(check_period(c.after), c.want);
  }
}

TEST(Watch, NothingToWatch) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  io::Fd a(fds[0]), b(fds[1]);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  io::Fd u(udp);
  struct Case {
    const char* name;
    Context ctx;
  };
  // The last two hold open, valid descriptors, so it is the kind of socket that must be refused,
  // not a bad number.
  const Case k_cases[] = {
      {"no connection in the context", Context::background()},
      {"no descriptor", with_conn(Context::background(), -1)},
      {"a local socket", with_conn(Context::background(), a.get())},
      {"a datagram socket", with_conn(Context::background(), u.get())},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Watch w = start(c.ctx, 10ms, [](const Stall&) { ADD_FAILURE() << "reported"; });
    EXPECT_FALSE(w);
    w.finish();  // harmless on no watch
  }
}

// A connected loopback pair: server end (the one we write) and client end.
struct TcpPair {
  io::Fd server, client;
  TcpPair() {
    io::Fd lst(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for the
    // connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lst.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    client = io::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    // Small buffers let a client that doesn't read fill the path quickly. The receive buffer is
    // set before connect because the handshake settles the window scaling.
    int small = 16 * 1024;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // One thread can connect and then accept: the kernel completes the handshake from the listen
    // backlog.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = io::Fd(::accept(lst.get(), nullptr, nullptr));
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
};

struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Stall> got;
  // The returned function holds a bare pointer to this object, which must therefore outlive every
  // watch given it.
  auto fn() {
    return [this](const Stall& s) {
      std::lock_guard lock(mu);
      got.push_back(s);
      cv.notify_all();
    };
  }
  bool wait_one(Duration d) {
    std::unique_lock lock(mu);
    // The predicate also catches a report that came before the wait began; false means none came
    // within d.
    return cv.wait_for(lock, d, [&] { return !got.empty(); });
  }
};

TEST(Watch, ResetsAClientThatStoppedReading) {
  ASSERT_TRUE(supported());
  TcpPair p;
  ASSERT_TRUE(p.server && p.client);
  // Fill everything between us and the silent client.
  ::fcntl(p.server.get(), F_SETFL, O_NONBLOCK);
  std::string chunk(64 * 1024, 'v');
  size_t sent = 0;
  for (;;) {
    // On the non-blocking socket a full send queue gives -1 and ends the loop. MSG_NOSIGNAL turns
    // a write to a broken connection into an error instead of a SIGPIPE that would kill the test
    // program.
    ssize_t n = ::send(p.server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 0u);

  Reports reports;
  Context ctx = with_conn(Context::background(), p.server.get());
  Watch w = start(ctx, 100ms, reports.fn());
  ASSERT_TRUE(w);
  ASSERT_TRUE(reports.wait_one(30s));
  // Waits for the task, so that got can be read below without the lock and no second report can
  // still arrive.
  w.finish();
  ASSERT_EQ(reports.got.size(), 1u);
  EXPECT_GT(reports.got[0].queued, 0u);
  EXPECT_GE(reports.got[0].idle, 100ms);
  bool has_rtt = false;
  for (const auto& a : reports.got[0].detail) has_rtt |= a.key == "rtt_us";
  EXPECT_TRUE(has_rtt);
  // The handler's next write fails instead of blocking.
  ssize_t n = ::send(p.server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  EXPECT_LT(n, 0);
  // The peer sees the reset.
  char buf[4096];
  ssize_t r;
  // Bytes that arrived before the reset may still be read first. After them, 0 would mean an
  // orderly close and -1 the reset.
  do {
    r = ::recv(p.client.get(), buf, sizeof buf, 0);
  } while (r > 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(errno, ECONNRESET);
}

// Fills the send path of a client that reads nothing.
void fill(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk(64 * 1024, 'v');
  while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
}

int threads_of_this_process() {
  int n = 0;
  // Linux lists one entry here for each thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A media response must not cost a thread: the watches of many at once are
// sampled by one, and each connection is still judged on its own.
TEST(Watch, ManyWatchesShareOneThreadAndEachIsJudgedAlone) {
  ASSERT_TRUE(supported());
  constexpr int kPairs = 16;
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<TcpPair>());
  {
    TcpPair warm;  // the one watching thread exists from the first watch on
    Watch w = start(with_conn(Context::background(), warm.server.get()), 1h, nullptr);
  }
  // Taken after the warm watch has ended, so the equality below also needs the watching thread to
  // stay when it has nothing to watch.
  const int before = threads_of_this_process();
  Reports reports;
  std::vector<Watch> watches;
  for (int i = 0; i < kPairs; ++i) {
    // Filled before its watch starts, so data is already waiting at the first sample.
    if (i % 2 == 0) fill(pairs[i]->server.get());  // the even clients stopped reading
    watches.push_back(
        start(with_conn(Context::background(), pairs[i]->server.get()), 100ms, reports.fn()));
    ASSERT_TRUE(watches.back());
  }
  EXPECT_EQ(threads_of_this_process(), before);
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        std::lock_guard lock(reports.mu);
        return reports.got.size() >= kPairs / 2;
      },
      30s));
  std::this_thread::sleep_for(300ms);  // time enough for a wrong reset of the others
  for (auto& w : watches) w.finish();
  // Of 16 connections the 8 even ones stall, each reported once; a ninth report would be a repeat
  // or a healthy connection judged by another's state.
  EXPECT_EQ(reports.got.size(), static_cast<size_t>(kPairs / 2));
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    char c;
    ::fcntl(pairs[i]->client.get(), F_SETFL, O_NONBLOCK);
    ssize_t r;
    do {
      r = ::recv(pairs[i]->client.get(), &c, 1, 0);
    } while (r > 0);
    // The stalled ones were reset; the others are open with nothing to read.
    EXPECT_EQ(errno, i % 2 == 0 ? ECONNRESET : EAGAIN);
  }
}

TEST(Watch, ClientThatKeepsUpIsNeverReset) {
  TcpPair p;
  Reports reports;
  std::atomic<bool> done{false};
  // Reads until recv gives 0, which the shutdown at the end of the test brings; the thread is then
  // joined before p closes its sockets.
  std::jthread reader([&] {
    char buf[65536];
    while (::recv(p.client.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  Watch w = start(with_conn(Context::background(), p.server.get()), 20ms, reports.fn());
  ASSERT_TRUE(w);
  std::string chunk(64 * 1024, 'k');
  // Fifteen times the 20 ms limit, so a watch that missed the progress would have had time to
  // report.
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until)
    ASSERT_GT(::send(p.server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL), 0);
  w.finish();
  ::shutdown(p.server.get(), SHUT_WR);
  EXPECT_TRUE(reports.got.empty());
}

TEST(Watch, EndsWithTheRequestContext) {
  TcpPair p;
  CancelSource cs(with_conn(Context::background(), p.server.get()));
  // The report function lives in the watching task; it is dropped only when
  // that task ends, which the token's deleter tells.
  std::promise<void> task_ended;
  std::future<void> ended = task_ended.get_future();
  // A shared_ptr holding null still runs its deleter when the last owner goes.
  std::shared_ptr<void> token(nullptr, [&task_ended](void*) { task_ended.set_value(); });
  Watch w = start(cs.context(), 1h, [token](const Stall&) { ADD_FAILURE() << "reported"; });
  // Leaves the copies inside the report function as the only owners; with this one kept, the
  // future would never become ready.
  token.reset();
  ASSERT_TRUE(w);
  // With a check period of minutes only the request's end can stop the task.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  cs.cancel();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);  // ended before Finish
  w.finish();
  // finish() empties the watch even when its task had already ended by itself.
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vc::stallreset
