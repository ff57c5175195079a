/*
 * Works out how long a held row waits: a doubling back-off plus a random extra, or Plex's own wait
 * when that is longer.
 */
#include "plexsync/send_gap.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace vc::plexsync {

Duration send_gap(int64_t attempts, Duration extra) {
  if (attempts < 1 || attempts > 9) return Duration(std::chrono::hours(6)) + extra;
  return Duration(std::chrono::seconds(60) * (int64_t{1} << (attempts - 1))) + extra;
}

Duration send_jitter() {
  auto bytes = crypto::random_bytes(2);
  if (!bytes || bytes->size() != 2) return Duration{0};
  const auto n = (static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[0])) << 8) |
                 static_cast<unsigned char>((*bytes)[1]);
  // Bytes 0x80 0x00 make n 32768 and the result 15 s; the product stays below 2^63.
  return std::chrono::nanoseconds(int64_t{n} * 30'000'000'000 / 65536);
}

Duration hold_wait(int64_t attempts, Duration plex_wait, Duration extra) {
  return std::max(send_gap(attempts, extra), plex_wait);
}

}  // namespace vc::plexsync
