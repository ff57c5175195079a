// Pipes that file ranges are spliced through on their way to a socket.
// Private to the server's own files.
//
// Putting a range of a file into a pipe moves page references and costs no
// TCP work; the socket then takes everything the pipe holds in one call. A
// segment laid out from hundreds of small spans of its source (one per
// frame or per interleaved chunk) otherwise cost one sendfile, and one pass
// through the TCP stack, a span.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/io.h"

namespace vc::http {

struct SplicePipe {
  io::Fd read;
  io::Fd write;
  uint64_t held = 0;  // bytes put in and not yet taken out
};

class SplicePipes {
 public:
  // The pipes made count against the user's pipe pages (the kernel gives
  // pipes beyond its soft limit two pages), so only this many live at once.
  static constexpr int kMaxLive = 48;
  static constexpr int kBytes = 1 << 20;  // the usual unprivileged maximum
  // Below this a pipe takes too few spans between two sends to be worth it.
  static constexpr int kMinBytes = 64 * 1024;

  SplicePipes() = default;
  SplicePipes(const SplicePipes&) = delete;
  SplicePipes& operator=(const SplicePipes&) = delete;

  // An empty pipe, or none: all are in use, or the system gave none or one
  // too small (the caller then sends without one).
  std::optional<SplicePipe> take();
  // An empty pipe goes back for the next response; one still holding bytes
  // (a send that failed) is closed, and its bytes with it.
  void give_back(SplicePipe p);

 private:
  std::mutex mu_;
  std::vector<SplicePipe> idle_;  // guarded by mu_
  int live_ = 0;                  // guarded by mu_
};

}  // namespace vc::http
