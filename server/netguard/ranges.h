// IP addresses, network prefixes and the list readers that configuration
// and the guard use for proxy and admin network lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::netguard {

// An IPv4 or IPv6 address. IPv4 addresses keep their 4-byte form (an
// IPv4-mapped IPv6 literal stays IPv6, as written).
struct Address {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool v4 = false;

  // Dotted IPv4 or IPv6 text without zone, brackets or port.
  static std::optional<Address> parse(std::string_view text);
  int bit_len() const { return v4 ? 32 : 128; }
  std::string to_string() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// ::ffff:a.b.c.d → a.b.c.d; anything else unchanged.
Address unmap(const Address& a);

// A network: an address masked to its first `bits` bits.
struct Prefix {
  Address addr;
  int bits = 0;

  // "10.0.0.0/8", "fe80::/10"; the address is masked to the prefix.
  static std::optional<Prefix> parse(std::string_view text);
  // The full-length prefix of one address.
  static Prefix single(const Address& a) { return Prefix{a, a.bit_len()}; }
  // Same family and the first `bits` bits agree.
  bool contains(const Address& a) const;
  std::string to_string() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Loopback, private, link-local, carrier-grade and unique-local ranges: what
// the keyword "local" stands for in network lists.
const std::vector<Prefix>& local_ranges();

// Empty or white-space-only text gives no items; anything else is split at
// every comma, items kept as they are (empty ones included).
std::vector<std::string> split_list(std::string_view text);

// Reads a list of addresses, CIDR ranges, "any" and "local" (items trimmed,
// empty items skipped, keywords in any case). Exclusions ("!…") fail. A
// single address is unmapped (::ffff:a.b.c.d is the IPv4 /32, which is what
// a client connecting over IPv4 compares against) and an IPv6 zone is
// dropped (fe80::1%eth0 is fe80::1/128).
Result<std::vector<Prefix>> parse(std::span<const std::string> items);

struct Rules {
  std::vector<Prefix> inclusions;
  std::vector<Prefix> exclusions;
};
// As Parse, but items written with a leading "!" become exclusions.
Result<Rules> parse_rules(std::span<const std::string> items);

}  // namespace vc::netguard
