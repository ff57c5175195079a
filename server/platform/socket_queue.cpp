#include "platform/socket_queue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vc::platform {

bool socket_queue_supported() {
  return true;
}

Result<SocketQueue> socket_queue(int fd) {
  SocketQueue q;
  int outq = 0;
  if (::ioctl(fd, SIOCOUTQ, &outq) != 0) return fail(Error::from_errno(errno, "read send queue"));
  struct tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return fail(Error::from_errno(errno, "read tcp info"));
  // Kernels older than the bytes-acknowledged counter give a shorter record.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return fail(ErrorKind::Unsupported, "read tcp info: no acknowledged-bytes counter");
  q.queued = outq < 0 ? 0 : static_cast<uint64_t>(outq);
  q.delivered = info.tcpi_bytes_acked;
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) q.detail.emplace_back("unsent", unsent);
  q.detail.emplace_back("rtt_us", static_cast<int64_t>(info.tcpi_rtt));
  q.detail.emplace_back("retransmits", static_cast<int64_t>(info.tcpi_retransmits));
  q.detail.emplace_back("tcp_state", static_cast<int64_t>(info.tcpi_state));
  return q;
}

Status reset_connection(int fd) {
  // Zero linger makes the disconnect abortive; connecting to AF_UNSPEC
  // disconnects without closing, so the descriptor cannot be reused under
  // its owner's feet.
  struct linger lg {
    1, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  if (::connect(fd, &sa, sizeof sa) != 0) return fail(Error::from_errno(errno, "reset connection"));
  return ok();
}

}  // namespace vc::platform
