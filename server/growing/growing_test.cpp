/*
 * Plays the recorder with Appender, or with a file written in advance, and reads the same file
 * through Stream. The writer's finished signal is a CancelSource of its own, separate from the
 * caller's context, so the tests can end either one alone. Where a wait must be cut short or must
 * not happen, the poll is an hour, and a missed wake-up shows as a hang. The text from pattern
 * depends on its position in the file, so lost, repeated or shifted bytes change the comparison.
 */
#include "growing/growing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/testing.h"

namespace vc::growing {
namespace {

using namespace std::chrono_literals;

// The writer's side: appends to the file as a recorder would.
class Appender {
 public:
  // Creates the file if needed and writes at its end. Used as a temporary, as in most tests, it
  // closes its descriptor at the end of that statement, before the reader opens the file.
  explicit Appender(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~Appender() { ::close(fd_); }
  void append(std::string_view data) {
    // A failed ASSERT leaves just this method; the calling test carries on and is marked as
    // failed.
    ASSERT_EQ(::write(fd_, data.data(), data.size()), ssize_t(data.size()));
  }

 private:
  int fd_;
};

// from is the position in the whole file, so pieces join up: pattern(188) followed by pattern(312,
// 188) equals pattern(500).
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// With the signal already given, a read that finds nothing looks once more and then reports the
// end instead of waiting.
TEST(Growing, FinishedFileIsReadToTheEndWithoutWaiting) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender(path).append(pattern(1000));
  CancelSource finished(Context::background());
  finished.cancel();
  // A poll of an hour: any wait would hang the test.
  auto s = open(Context::background(), path, 0, finished.context(), 1h);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto all = io::read_all(**s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, pattern(1000));
}

TEST(Growing, OffsetsAndOpenErrors) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender(path).append(pattern(500));
  CancelSource finished(Context::background());
  finished.cancel();
  struct Case {
    int64_t offset;
    std::string want;
  };
  // A negative offset starts at 0, 188 leaves 312 of the 500 bytes, and an offset equal to the
  // size gives an empty stream, not an error.
  const Case k_cases[] = {
      {0, pattern(500)}, {-40, pattern(500)}, {188, pattern(312, 188)}, {500, ""}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.offset);
    auto s = open(Context::background(), path, c.offset, finished.context());
    ASSERT_TRUE(s.has_value());
    // The "?" keeps a failed read apart from the empty text expected at offset 500.
    EXPECT_EQ(io::read_all(**s).value_or("?"), c.want);
  }
  auto missing = open(Context::background(), dir.file("none.ts"), 0, finished.context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_NE(missing.error().message().find("open " + dir.file("none.ts")), std::string::npos);
}

TEST(Growing, FileAppendedByAnotherThreadIsReadToTheEnd) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender writer(path);
  writer.append(pattern(100));
  CancelSource finished(Context::background());
  // New bytes wake nobody; the reader finds them when its poll runs out, so a short poll keeps the
  // 20 rounds quick.
  auto s = open(Context::background(), path, 0, finished.context(), 5ms);
  ASSERT_TRUE(s.has_value());

  constexpr size_t kChunks = 20, kChunk = 377;
  // Written by the reader and watched by the recorder, which is why it is atomic.
  std::atomic<size_t> consumed{0};
  std::jthread recorder([&] {
    for (size_t i = 0; i < kChunks; ++i) {
      // Each chunk only after the reader has caught up: it is then waiting
      // at the live end.
      while (consumed.load() < 100 + i * kChunk) std::this_thread::yield();
      writer.append(pattern(kChunk, 100 + i * kChunk));
    }
    while (consumed.load() < 100 + kChunks * kChunk) std::this_thread::yield();
    // The order counts: bytes first, then the signal. A reader that sees the signal reads once
    // more, so these 50 bytes arrive even if its previous read found nothing. The total is 100 +
    // 20 * 377 + 50 = 7690.
    writer.append(pattern(50, 100 + kChunks * kChunk));  // written just before the end
    finished.cancel();
  });
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*s)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
    consumed = got.size();
  }
  EXPECT_EQ(got, pattern(100 + kChunks * kChunk + 50));
}

TEST(Growing, FinishWhileWaitingEndsTheStream) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender(path).append("x");
  CancelSource finished(Context::background());
  // Offset 1 is the end of the one-byte file, so the first read has nothing to return.
  auto s = open(Context::background(), path, 1, finished.context(), 1h);
  ASSERT_TRUE(s.has_value());
  std::jthread t([&] { finished.cancel(); });
  char buf[16];
  auto n = (*s)->read(buf);  // waits at the end until the signal
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(Growing, CloseAndContextEndWakeAWaitingRead) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender(path).append("x");
  CancelSource never(Context::background());
  {
    auto s = open(Context::background(), path, 1, never.context(), 1h);
    ASSERT_TRUE(s.has_value());
    Stream* stream = s->get();
    // close() ends the context before it closes the descriptor, so the read reports the cancel
    // rather than a bad descriptor, whichever thread gets there first.
    std::jthread closer([&] { EXPECT_TRUE(stream->close().has_value()); });
    char buf[16];
    auto n = stream->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(kCanceled));
    // Makes sure close() has returned before the next read is tried.
    closer.join();
    EXPECT_FALSE(stream->read(buf).has_value());  // after close: still the context's error
  }
  {
    CancelSource caller(Context::background());
    auto s = open(caller.context(), path, 1, never.context(), 1h);
    ASSERT_TRUE(s.has_value());
    // The caller's own reason must pass through the stream's context to the reader, not be
    // replaced by a plain cancel.
    std::jthread t([&] { caller.cancel(Error(ErrorKind::Unavailable, "client left")); });
    char buf[16];
    auto n = (*s)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "client left");
  }
}

// The file is empty and unfinished, so a read with room in its buffer would wait here. Zero for an
// empty buffer does not mean the end.
TEST(Growing, EmptyBufferReturnsAtOnce) {
  testing::TempDir dir;
  std::string path = dir.file("rec.ts");
  Appender(path).append("");
  CancelSource never(Context::background());
  auto s = open(Context::background(), path, 0, never.context(), 1h);
  ASSERT_TRUE(s.has_value());
  auto n = (*s)->read(std::span<char>());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(SeekOffset, Table) {
  struct Case {
    int64_t size, duration, position, want;
  };
  // 1000 bytes at 1 of 3 give 333, rounded down to one packet, 188. At 3 of 3 the result is 940,
  // five packets, not 1000. A file shorter than a packet gives 0.
  static const Case kCases[] = {
      {0, 100, 50, 0},
      {1000, 0, 1, 0},
      {-5, 100, 1, 0},
      {1000, -1, 1, 0},
      {1'880'000, 100'000, 50'000, 940'000},
      {1000, 3, 1, 188},
      {1000, 3, 0, 0},
      {1000, 3, 3, 940},
      {187, 1, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.duration << " " << c.position);
    EXPECT_EQ(seek_offset(c.size, c.duration, c.position), c.want);
  }
}

}  // namespace
}  // namespace vc::growing
