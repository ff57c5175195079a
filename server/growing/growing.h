// Reading a file that another process is still writing (a recording being
// recorded): at the current end the stream waits for more bytes instead of
// ending, and ends only once the writer has said it finished and the file
// is drained, or the caller gives up.
//
//   CancelSource recorded(root);              // the recorder cancels it when done
//   auto s = TRY(growing::open(ctx, path, growing::seek_offset(size, dur_ms, pos_ms),
//                              recorded.context()));
//   TRY(copy(*s, response));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace vc::growing {

// How often a reader at the live end looks for new bytes.
inline constexpr Duration kPollInterval = std::chrono::milliseconds(100);

// One reader's stream over the file. read() may wait; close() may come from
// another thread and wakes a waiting read(), which then returns the
// context's error.
class Stream final : public io::Reader {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Some bytes; 0 at the end (finished and drained); the context's error
  // once the caller's context ended or close() was called.
  Result<size_t> read(std::span<char> buf) override;
  // Ends the stream's context and closes the file.
  Status close();

 private:
  friend Result<std::unique_ptr<Stream>> open(const Context&, const std::string&, int64_t,
                                              const Context&, Duration);
  Stream(const Context& ctx, io::Fd fd, Context finished, Duration poll);
  // Waits up to poll for the finished signal or the end of the context.
  void wait_for_more();

  CancelSource ctx_;
  Context finished_;
  Duration poll_;
  std::mutex mu_;  // held while the descriptor is used or closed
  io::Fd fd_;      // guarded by mu_
};

// Opens path for reading, sharing it with its writer, at offset (0 when
// negative). finished is the writer's signal: a context that ends when the
// file is complete. The file stays open until close() or destruction.
Result<std::unique_ptr<Stream>> open(const Context& ctx, const std::string& path, int64_t offset,
                                     const Context& finished, Duration poll = kPollInterval);

// Where position lies in a file of size bytes covering duration (same unit
// as position), rounded down to a whole 188-byte transport-stream packet;
// 0 when size or duration is 0 or less.
int64_t seek_offset(int64_t size, int64_t duration, int64_t position);

}  // namespace vc::growing
