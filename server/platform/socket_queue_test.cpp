/*
 * Exercises the queue readings on a real loopback TCP connection whose two ends live in one
 * thread, then resets it, and checks that a descriptor that is no socket gives an error.
 */
#include "platform/socket_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"

namespace vc::platform {
namespace {

TEST(SocketQueue, CountsWhatWaitsAndWhatWasDelivered) {
  io::Fd lst(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lst.get(), 1), 0);
  // The bind left port 0, so the kernel chose one; this reads it back for the connect below.
  socklen_t len = sizeof addr;
  ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  io::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  // The kernel completes this from the listen backlog, so it returns before accept is called.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  io::Fd server(::accept(lst.get(), nullptr, nullptr));

  auto idle = socket_queue(server.get());
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_EQ(idle->queued, 0u);

  // A small write to a listening peer is delivered (acknowledged) quickly;
  // flooding a peer that does not read leaves bytes queued.
  ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
  std::string chunk(64 * 1024, 'q');
  // Ends when the non-blocking send returns -1 because the buffers are full; a blocking one would
  // hang here, as nobody reads.
  while (::send(server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  auto full = socket_queue(server.get());
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(full->queued, 0u);
  EXPECT_GT(full->delivered, 0u);  // what fits the peer's buffer was acknowledged

  ASSERT_TRUE(reset_connection(server.get()).has_value());
  char buf[1024];
  ssize_t r;
  // Received bytes may come first. A reset then gives -1, where an orderly close would give 0.
  do {
    r = ::recv(client.get(), buf, sizeof buf, 0);
  } while (r > 0);
  EXPECT_LT(r, 0);
}

TEST(SocketQueue, NotASocketFails) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  io::Fd a(p[0]), b(p[1]);
  EXPECT_FALSE(socket_queue(a.get()).has_value());
}

}  // namespace
}  // namespace vc::platform
