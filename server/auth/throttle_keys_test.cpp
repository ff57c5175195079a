/*
 * Feeds hand-made client facts through a request context into throttle_keys and compares all four
 * keys, one table row for each kind of connection.
 */
#include "auth/throttle_keys.h"

#include <gtest/gtest.h>

namespace vc::auth {
namespace {

TEST(ThrottleKeys, FromTheClientFacts) {
  struct Case {
    std::string name;
    std::string ip;
    bool proxied;
    std::string forwarded;
    bool unnamed;
    std::string client;
    std::string shared;
  };
  // The local and the internet proxy rows have the same flags and the same forwarded address; only
  // the proxy's own address differs, and it decides whether the claim is used.
  const Case cases[] = {
      {"IPv4", "203.0.113.7", false, "", false, "203.0.113.7", ""},
      {"IPv4-mapped IPv6", "::ffff:203.0.113.7", false, "", false, "203.0.113.7", ""},
      {"IPv6 counts by its /64", "2001:db8:1:2:aaaa::1", false, "", false, "2001:db8:1:2::/64", ""},
      {"another address of that /64", "2001:db8:1:2:bbbb::9", false, "", false, "2001:db8:1:2::/64",
       ""},
      {"unknown client", "", false, "", false, "", "unknown"},
      {"local proxy naming its client", "192.168.1.1", true, "198.51.100.4", false,
       "198.51.100.4 via 192.168.1.1", "via 192.168.1.1"},
      {"trusted proxy that named no one", "203.0.113.9", true, "", true, "", "via 203.0.113.9"},
      // An untrusted proxy on the internet is the client itself.
      {"internet proxy", "203.0.113.9", true, "198.51.100.4", false, "203.0.113.9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netguard::Info info;
    // An empty text leaves the address unset, which is what the unknown client row needs.
    if (!c.ip.empty()) info.ip = netguard::parse_hop(c.ip);
    info.proxied = c.proxied;
    if (!c.forwarded.empty()) info.forwarded = netguard::parse_hop(c.forwarded);
    info.unnamed = c.unnamed;
    ThrottleKeys k = throttle_keys(netguard::new_context(Context(), info), "  Ann ");
    EXPECT_EQ(k.client, c.client);
    EXPECT_EQ(k.shared, c.shared);
    EXPECT_EQ(k.name, "ann");
    // Without a client key there must be no combined key either, rather than a bare "ann|".
    EXPECT_EQ(k.name_client, c.client.empty() ? "" : "ann|" + c.client);
  }
}

}  // namespace
}  // namespace vc::auth
