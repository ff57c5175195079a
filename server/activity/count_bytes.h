// Counts the bytes of a play's media responses for the tracker (its bytes
// sent and bandwidth) and cuts off the transfer of a play the server
// stopped: the tracker hears of every 256 KiB gathered, not of every write,
// and a long write goes out in chunks of at most 4 MiB so a stop is noticed
// between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/http.h"

namespace vc::activity {

class Streams;

// What a counting writer answers once its play is stopped.
inline const Sentinel kPlayStopped{ErrorKind::PermissionDenied, "play stopped"};

inline constexpr int64_t kCountEvery = 262144;  // 256 KiB
inline constexpr size_t kCountChunk = 4194304;  // 4 MiB

class CountingWriter final : public http::WrappedWriter {
 public:
  // Takes each batch of counted bytes; false stops the transfer.
  using Add = std::function<bool(int64_t n)>;
  // While the tracker counts no bytes (Off) or with an empty play id it
  // only passes writes on.
  CountingWriter(http::ResponseWriter& inner, Streams& tracker, std::string play_id);
  // Hands every batch to add; without one it only passes writes on.
  CountingWriter(http::ResponseWriter& inner, Add add)
      : WrappedWriter(inner), add_(std::move(add)) {}
  Status write(std::string_view data) override;
  // Forwards the range in parts of at most kCountChunk, each counted.
  Status send_file(int fd, uint64_t offset, uint64_t length) override;
  // Reports what is still pending; called when the response is done.
  void finish();
  bool stopped() const { return stopped_; }

 private:
  void count(int64_t n);
  void report();

  Add add_;
  int64_t pending_ = 0;
  bool stopped_ = false;
};

}  // namespace vc::activity
