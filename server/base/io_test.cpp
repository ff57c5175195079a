#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace vc::io {
namespace {

// Everything a pipe's read end gives until the write end is closed.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Pieces {
  std::vector<std::string> texts;
  std::string joined() const {
    std::string all;
    for (const auto& t : texts) all += t;
    return all;
  }
  std::vector<std::string_view> views() const { return {texts.begin(), texts.end()}; }
};

TEST(WriteFd, WritesEveryPieceInOrder) {
  Pieces many;  // more pieces than one call takes, empty ones among them
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i)
    many.texts.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + "\n");
  Pieces big{{std::string(200'000, 'x'), "", "tail\n"}};  // past a pipe's room
  const std::vector<Pieces> cases = {{}, {{"", ""}}, {{"one"}}, many, big};
  for (const Pieces& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    std::thread reader([&] { got = read_to_end(fds[0]); });
    const auto views = c.views();
    const Status st = write_fd(fds[1], views, "write");
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(st.has_value()) << c.texts.size() << " pieces";
    EXPECT_EQ(got, c.joined()) << c.texts.size() << " pieces";
  }
}

TEST(WriteFd, GoesOnAfterAShortWrite) {
  // A signal that lands while the pipe is full ends the call with part of
  // the pieces written; the rest must follow from where it stopped.
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no restart: the write returns what it wrote
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  Pieces p;
  for (int i = 0; i < 4000; ++i) p.texts.push_back(std::to_string(i * 7919) + (i % 3 ? "," : "\n"));
  const auto views = p.views();
  Status st = ok();
  std::thread writer([&] { st = write_fd(fds[1], views, "write"); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pipe fills
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string got;
  std::thread reader([&] { got = read_to_end(fds[0]); });
  writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(got, p.joined());
}

TEST(WriteFd, ReportsTheFailureByName) {
  const std::string_view piece = "x";
  const Status st = write_fd(-1, std::span(&piece, 1), "write the log");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("write the log"), std::string::npos) << st.error().message();
}

TEST(Writer, WritesPiecesJoinedInOneWriteByDefault) {
  class Counting final : public Writer {
   public:
    Status write(std::string_view data) override {
      writes.emplace_back(data);
      return ok();
    }
    std::vector<std::string> writes;
  } out;
  const std::vector<std::string_view> pieces = {"a=1 ", "", "b=2\n"};
  ASSERT_TRUE(out.write_pieces(pieces).has_value());
  EXPECT_EQ(out.writes, std::vector<std::string>{"a=1 b=2\n"});
}

}  // namespace
}  // namespace vc::io
