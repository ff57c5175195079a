// What the kernel says about one TCP connection's sending side: how many
// bytes wait in its send queue and how many the peer has acknowledged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vc::platform {

struct SocketQueue {
  uint64_t queued = 0;     // written by us, not yet acknowledged by the peer
  uint64_t delivered = 0;  // acknowledged by the peer so far (only grows)
  // Further facts for a log line (unsent bytes, round trip, retransmissions).
  std::vector<std::pair<std::string, int64_t>> detail;
};

// Whether this platform gives the reading at all.
bool socket_queue_supported();

// The reading for a connected TCP socket; an error for anything else.
Result<SocketQueue> socket_queue(int fd);

// Drops the connection at once with a reset, discarding what is queued, and
// leaves the descriptor open (its owner still closes it): writes blocked on
// it fail instead of waiting for the peer.
Status reset_connection(int fd);

}  // namespace vc::platform
