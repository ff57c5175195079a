/*
 * Checks the status code in layers: the JSON text, the table parsing and port choice on made-up
 * data, then live sockets and processes under /proc, and last the HTTP reply from a fake server.
 * The made-up data fixes cases that are hard to produce for real, such as a process whose
 * descriptors cannot be read. The live test needs a system with /proc and a sleep program.
 */
#include "service/status.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "platform/process.h"

#include "httpx/fake_server.h"

namespace vc::service {
namespace {

TEST(ServiceStatus, JsonLeavesOutWhatIsUnset) {
  struct Case {
    std::string name;
    StatusReport st;
    std::string want;
  };
  // Both exit codes are set but pid is 0 and failed_at is empty, so the expected text has neither
  // "pid" nor "failedAt". render_group is set to false, which must still be printed, since only an
  // unset value is left out.
  StatusReport failed{.installed = true,
                      .state = "stopped",
                      .account = "vellumcast",
                      .port = 27587,
                      .data_dir = "/var/lib/vellumcast",
                      .render_group = false,
                      .failed = true,
                      .exit_code = 1066,
                      .specific = 1};
  StatusReport running{.installed = true,
                       .state = "running",
                       .pid = 42,
                       .port = 27590,
                       .listening = true,
                       .server = R"({"name":"home"})",
                       .server_err = ""};
  // Whole strings are compared, so the order of the keys and the indentation count too.
  const Case cases[] = {
      {"not installed", {}, "{\n  \"installed\": false\n}\n"},
      {"failed", failed,
       "{\n  \"installed\": true,\n  \"state\": \"stopped\",\n  \"account\": \"vellumcast\",\n"
       "  \"port\": 27587,\n  \"dataDir\": \"/var/lib/vellumcast\",\n  \"renderGroup\": false,\n"
       "  \"failed\": true,\n"
       "  \"exitCode\": 1066,\n  \"serviceExitCode\": 1\n}\n"},
      {"running", running,
       "{\n  \"installed\": true,\n  \"state\": \"running\",\n  \"pid\": 42,\n  \"port\": 27590,\n"
       "  \"listening\": true,\n  \"server\": {\n    \"name\": \"home\"\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_json(c.st), c.want);
  }
}

TEST(ServiceStatus, ListenersAreTheListenRowsWithOwnerAndInode) {
  // The middle row has state 01, an established connection, and must be skipped although its
  // remote address names port 6BC3. In the last row 0016 is hexadecimal for 22.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:6BC3 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:8B2E 0100007F:6BC3 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "777 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "99 1 0000000000000000 100 0 0 10 0\n";
  const auto got = parse_listeners(table);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].port, 27587);
  EXPECT_EQ(got[0].uid, 998u);
  EXPECT_EQ(got[0].inode, 4242u);
  EXPECT_EQ(got[1].port, 22);

  // Unreadable descriptors: the account's sockets are the service's.
  Listeners l;
  l.by_uid[998] = {27590};
  l.by_pid[7] = {27600};
  // Process 7 has sockets of its own, so the account is not consulted; process 8 has none and was
  // not read, so the account's port is taken.
  EXPECT_EQ(service_ports(l, 7, 998), std::vector<uint16_t>{27600});
  EXPECT_EQ(service_ports(l, 8, 998), std::vector<uint16_t>{27590});
  EXPECT_TRUE(service_ports(l, 8, std::nullopt).empty());
  // A service whose descriptors were read and hold no socket listens
  // nowhere, whatever else its account owns.
  l.readable = {7, 8};
  // Same question as for process 8 above, but now it counts as read, so the answer turns from
  // 27590 to nothing.
  EXPECT_TRUE(service_ports(l, 8, 998).empty());
}

// A socket listening on 127.0.0.1 at a port of the system's choice.
struct ListeningSocket {
  // SOCK_CLOEXEC matters to the test below: a spawned child that inherited this socket would seem
  // to listen on the port itself.
  io::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  ListeningSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so bind asks for port 0 and the system picks a free one, which
    // getsockname then reads back. If a step fails port stays 0, and the test asserts on that.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd.get(), 1) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
};

bool holds(const std::vector<uint16_t>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

TEST(ServiceStatus, OwnPortsAgreeWithTheWholeMachinesReading) {
  // Held in an optional so that reset() can close the socket midway through the test.
  std::optional<ListeningSocket> sock(std::in_place);
  ASSERT_NE(sock->port, 0);
  const pid_t self = ::getpid();
  // The process's own descriptors give what the reading of every process
  // gives for it.
  const auto own = own_ports(self);
  EXPECT_TRUE(holds(own, sock->port));
  // Equal in order as well, since both readings go through the same tables and the same grouping.
  EXPECT_EQ(own, service_ports(listeners(), self, std::nullopt));

  // A process that listens nowhere, one that is gone, and a closed socket.
  auto child = platform::Process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(own_ports(child->pid()).empty());
  EXPECT_TRUE(service_ports(listeners(), child->pid(), std::nullopt).empty());
  // The child is also waited for, because a killed process keeps its /proc entry until it is
  // reaped.
  child->kill_group();
  (void)child->wait();
  EXPECT_TRUE(own_ports(child->pid()).empty());
  const uint16_t closed = sock->port;
  sock.reset();
  // Asks about the one port rather than for an empty list, as the test process may hold other
  // listening sockets.
  EXPECT_FALSE(holds(own_ports(self), closed));
}

TEST(ServiceStatus, ServerInfoRefusesOtherAnswers) {
  httpx::FakeServer fake;
  struct Case {
    std::string name;
    httpx::FakeReply reply;
    std::string err;  // empty: the body comes back
  };
  const Case cases[] = {
      {"json", {.body = R"({"version":"1"})"}, ""},
      {"unavailable", {.status = 503, .body = "{}"}, "/api/server: HTTP 503"},
      {"not json", {.body = "<html>"}, "/api/server did not reply with JSON"},
      {"cut at 1 MiB",
       {.body = "[" + std::string(1100000, ' ') + "]"},
       "/api/server did not reply with JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the same route anew, so one fake server on one port serves them all.
    fake.route("GET", "/api/server", c.reply);
    auto got = server_info(fake.port());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.reply.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace vc::service
