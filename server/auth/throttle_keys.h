// The keys sign-in failures are counted under, from the client facts the
// network guard left in the request context.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "netguard/guard.h"

namespace vc::auth {

// "" for no address; dotted text for IPv4 (IPv4-mapped IPv6 included); the
// /64 network for other IPv6, so one subnet counts as one client.
std::string address_key(const netguard::MaybeAddress& a);

struct ThrottleKeys {
  std::string name_client;  // name "|" client, "" when the client key is ""
  std::string client;       // the client; behind a relay, the named client and the relay
  std::string shared;       // "via <relay>", or "unknown" for a client of no address
  std::string name;         // the name as typed, trimmed and lower-cased
};

// Behind a relay (a proxy that is not trusted, or a trusted one that named
// no client) everyone shares "via <relay>" and each counts apart only by
// what the proxy claims; without one the client counts by its address.
ThrottleKeys throttle_keys(const Context& ctx, std::string_view name);

}  // namespace vc::auth
