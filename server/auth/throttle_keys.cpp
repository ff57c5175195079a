/*
 * Turns the client facts of a request and the typed name into the keys for counting failures.
 * throttle_keys asks for a relay first: with one, shared is set and client only when a client was
 * named; without one, exactly one of the two is filled.
 */
#include "auth/throttle_keys.h"

#include <fmt/format.h>

#include "auth/account_input.h"
#include "base/text.h"

namespace vc::auth {

std::string address_key(const netguard::MaybeAddress& a) {
  if (!a) return {};
  netguard::Address u = netguard::unmap(*a);
  if (u.v4) return u.to_string();
  // Parsing as a /64 drops the host part: 2001:db8:1:2:aaaa::1 becomes 2001:db8:1:2::/64.
  auto net = netguard::Prefix::parse(u.to_string() + "/64");
  return net ? net->to_string() : u.to_string();
}

ThrottleKeys throttle_keys(const Context& ctx, std::string_view name) {
  ThrottleKeys k;
  k.name = to_lower_ascii(trim_unicode_space(name));
  netguard::Info info = netguard::from(ctx).first;
  if (netguard::MaybeAddress relay = info.relay()) {
    k.shared = "via " + relay->to_string();
    std::string named = address_key(info.forwarded);
    // The relay is part of the client key, so the same claimed address counts separately behind
    // different relays.
    if (!named.empty()) k.client = named + " " + k.shared;
  } else {
    k.client = address_key(info.ip);
    if (k.client.empty()) k.shared = "unknown";
  }
  if (!k.client.empty()) k.name_client = k.name + "|" + k.client;
  return k;
}

}  // namespace vc::auth
