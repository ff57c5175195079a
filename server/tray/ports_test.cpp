/*
 * Tests the saved port file, the probing of ports with real sockets, and the order in which
 * choose_port consults its sources. The socket test takes its port from free_port instead of
 * fixing a number, so it doesn't depend on what else the machine has open. File tests work in
 * temporary folders.
 */
#include "tray/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"
#include "tray/entry.h"

namespace vc::tray {
namespace {

TEST(TrayPorts, TheSavedPortOrTheDefault) {
  vc::testing::TempDir dir;
  EXPECT_EQ(load_port(dir.path()), kDefaultPort);  // no file
  struct Case {
    const char* text;
    int port;
  };
  // The rows cover both ends of the range and one step beyond each: 1 and 65535 are kept, 0 and
  // 65536 fall back. "80x" shows that a number with a tail is refused whole, not cut to 80.
  const Case cases[] = {{"8096\n", 8096},          {"  1 \n", 1},
                        {"65535", 65535},          {"0\n", kDefaultPort},
                        {"65536\n", kDefaultPort}, {"port\n", kDefaultPort},
                        {"80x\n", kDefaultPort},   {"", kDefaultPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(io::write_file_atomic(dir.file("tray-port"), c.text));
    EXPECT_EQ(load_port(dir.path()), c.port);
  }
  // Neither "a" nor "a/b" exists yet, so save_port has to make both levels.
  const std::string nested = dir.file("a/b");
  ASSERT_TRUE(save_port(nested, 4242));
  EXPECT_EQ(io::read_file(nested + "/tray-port").value_or(""), "4242\n");
  struct stat st {};
  ASSERT_EQ(::stat((nested + "/tray-port").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrayPorts, APortTestSeesAListenerAndAFreePortIsFree) {
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  // This passes only if free_port has closed its own listener.
  EXPECT_TRUE(port_test(*port));
  // Held by a listener of our own: refused.
  auto [fd, bound] = [&] {
    io::Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(f.get(), 1) == 0;
    // The descriptor leaves the lambda along with the result, because the listener must stay open
    // until port_test has run below.
    return std::pair{std::move(f), ok};
  }();
  ASSERT_TRUE(bound);
  auto held = port_test(*port);
  ASSERT_FALSE(held);
  // The message has to name the address, so a user can tell which port is held.
  EXPECT_NE(held.error().message().find("127.0.0.1:" + std::to_string(*port)), std::string::npos);
}

TEST(TrayPorts, PortSources) {
  vc::testing::TempDir dir;
  ASSERT_TRUE(io::write_file_atomic(dir.file("tray-port"), "9000\n"));
  vc::testing::TempDir empty;
  struct Case {
    const char* name;
    int flag;
    const char* env;
    const std::string* dir;
    int want;  // 0: refused
  };
  // Each row takes away the source above it: flag, environment, saved file, default. An
  // environment value that is no number is passed over, whereas a number out of range is refused
  // and doesn't fall through to the saved 9000.
  const Case cases[] = {
      {"flag first", 8100, "8200", &dir.path(), 8100},
      {"then the environment", 0, "8200", &dir.path(), 8200},
      {"a non-number is ignored", 0, "82x", &dir.path(), 9000},
      {"then the saved port", 0, nullptr, &dir.path(), 9000},
      {"then the default", 0, nullptr, &empty.path(), 27587},
      {"flag out of range", 70000, nullptr, &dir.path(), 0},
      {"environment out of range", 0, "-5", &dir.path(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = choose_port(c.flag, c.env, *c.dir);
    if (c.want == 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "port must be between 1 and 65535");
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(*p, c.want);
    }
  }
}

}  // namespace
}  // namespace vc::tray
