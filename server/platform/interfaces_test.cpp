#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vc::platform {
namespace {

// The machine's own list: whatever it holds, loopback interfaces are left
// out and every entry is a plain address the system itself can read back.
TEST(InterfaceAddresses, UpInterfacesWithoutLoopback) {
  for (const std::string& a : interface_addresses()) {
    SCOPED_TRACE(a);
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_NE(a, "::1");
    in6_addr six{};
    in_addr four{};
    EXPECT_TRUE(::inet_pton(AF_INET, a.c_str(), &four) == 1 ||
                ::inet_pton(AF_INET6, a.c_str(), &six) == 1);
  }
}

}  // namespace
}  // namespace vc::platform
