/*
 * Checks the order and the uniqueness of the cast urls, and the choice of LAN addresses for each
 * kind of listen host. The second test passes in a fake interface list that counts its calls, so
 * it also checks when the machine's interfaces are read at all.
 */
#include "netguard/server_addresses.h"

#include <gtest/gtest.h>

namespace vc::netguard {
namespace {

TEST(CastUrls, TheConfiguredUrlHttpsOriginLanAddressesThenAPlainOrigin) {
  struct Case {
    const char* name;
    std::string configured, origin;
    std::vector<std::string> lan;
    int port;
    std::vector<std::string> want;
  };
  const std::vector<std::string> lan = {"192.168.1.9", "10.0.0.4"};
  // Where the plain origin equals a LAN url, it keeps the LAN url's earlier place. With port 0 the
  // LAN list is ignored although it is filled.
  const Case cases[] = {
      {"all of them, best first",
       "https://cast.example",
       "https://media.example",
       lan,
       27587,
       {"https://cast.example", "https://media.example", "http://192.168.1.9:27587",
        "http://10.0.0.4:27587"}},
      {"the configured url is the origin: once, first",
       "https://media.example",
       "https://media.example",
       {},
       27587,
       {"https://media.example"}},
      {"a plain origin after the LAN addresses, once",
       "",
       "http://192.168.1.9:27587",
       lan,
       27587,
       {"http://192.168.1.9:27587", "http://10.0.0.4:27587"}},
      {"no port: no LAN address", "", "http://media.example", lan, 0, {"http://media.example"}},
      {"an IPv6 address in brackets", "", "", {"fd00::5"}, 80, {"http://[fd00::5]:80"}},
      {"nothing at all", "", "", {}, 27587, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cast_url_list(c.configured, c.origin, c.lan, c.port), c.want);
  }
}

TEST(CastUrls, LanAddressesFromTheListenHostOrTheHomeInterfaces) {
  int asked = 0;
  const auto interfaces = [&asked] {
    ++asked;
    return std::vector<std::string>{"192.168.1.9", "fe80::1",         "::ffff:10.0.0.4",
                                    "8.8.8.8",     "100.101.102.103", "172.16.0.2",
                                    "172.32.0.2",  "192.168.1.9",     "not an address"};
  };
  const std::vector<std::string> home = {"192.168.1.9", "10.0.0.4", "172.16.0.2"};
  struct Case {
    const char* host;
    std::vector<std::string> want;
    bool lists;  // whether the interfaces are read
  };
  const Case cases[] = {
      {"", home, true},           {"0.0.0.0", home, true},
      {"::", home, true},         {"192.168.7.7", {"192.168.7.7"}, false},
      {"127.0.0.1", {}, false},   {"::1", {}, false},
      {"203.0.113.5", {}, false}, {"media.example", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The counter is shared by all cases, so it starts again at zero for each one.
    asked = 0;
    EXPECT_EQ(lan_addrs(c.host, interfaces), c.want);
    // A concrete address or a host name must be answered without calling interfaces.
    EXPECT_EQ(asked, c.lists ? 1 : 0);
  }
}

}  // namespace
}  // namespace vc::netguard
