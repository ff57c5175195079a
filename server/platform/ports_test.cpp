/*
 * Tests the table parser on fixed text, where each row stands for one reason to accept or refuse
 * it, and then the whole path from port to pid with a real loopback socket opened by the test
 * process itself.
 */
#include "platform/ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vc::platform {
namespace {

TEST(Ports, ListeningInodesReadsOnlyListenersOfThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:6B23 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 111 1\n"
      "   1: 00000000:6B23 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 222 1\n"
      "   2: 0100007F:6B23 0100007F:D431 01 00000000:00000000 00:00000000 00000000  0 0 333 1\n"
      "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 444 1\n"
      "   4: 0100007F:6B23 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 0 1\n"
      "   5: garbage\n";
  struct Case {
    uint16_t port;
    // 27427 is 6B23 in hexadecimal and matches rows 0 and 1, whatever their address; row 2 is not
    // in the listening state, row 4 has inode 0 and row 5 has too few fields. 8080 is 1F90, row 3
    // alone.
    std::vector<uint64_t> want;
  } cases[] = {{27427, {111, 222}}, {8080, {444}}, {80, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(listening_inodes(table, c.port), c.want);
  }
  // IPv6 rows carry a 32-digit address before the port.
  const std::string v6 =
      "  sl  local_address rem_address st tx rx tr retr uid timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 0 0 555 1\n";
  EXPECT_EQ(listening_inodes(v6, 8080), (std::vector<uint64_t>{555}));
}

TEST(Ports, OwnListenerIsFoundAndNotCountedAsAnother) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system picks a free port, and getsockname below tells which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  auto pids = listener_pids(AddressFamily::IPv4, port);
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  // An AF_INET socket appears in the IPv4 table alone.
  EXPECT_TRUE(listener_pids(AddressFamily::IPv6, port).empty());
  EXPECT_FALSE(port_held_by_other(port));
  ::close(fd);
  // Closing the only descriptor ends the listener, so its row is gone from the table.
  EXPECT_TRUE(listener_pids(AddressFamily::IPv4, port).empty());
}

}  // namespace
}  // namespace vc::platform
