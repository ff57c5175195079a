/*
 * Turns configuration text into addresses and prefixes and matches addresses against them. Each
 * list item is trimmed and lower-cased, then becomes a keyword's ranges, a CIDR prefix or the
 * full-length prefix of one address; parse_rules first sorts items by a leading "!" and runs the
 * same reader over both halves. Prefixes are masked when they are read, and contains relies on
 * that, because it masks only the candidate and then compares whole values. Bytes stay in network
 * order, and the 12 bytes an IPv4 address does not use stay zero.
 */
#include "netguard/ranges.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace vc::netguard {
namespace {

// Clears the bits after the first `bits`, a byte at a time. With 12 bits, byte 0 is kept whole,
// byte 1 has keep 4 and is ANDed with 0xF0, so 172.31 becomes 172.16, and the later bytes have
// keep <= 0 and become zero.
void mask_to(Address& a, int bits) {
  int len = a.bit_len() / 8;
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    a.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(a.bytes[i] & (0xFF << (8 - keep)));
  }
}

// "fe80::1%eth0" → "fe80::1"; nothing for an empty zone or a zone on an
// IPv4 address, which no address text has.
std::optional<std::string_view> without_zone(std::string_view s) {
  auto pct = s.find('%');
  if (pct == std::string_view::npos) return s;
  std::string_view addr = s.substr(0, pct);
  if (pct + 1 == s.size() || addr.find(':') == std::string_view::npos) return std::nullopt;
  return addr;
}

Prefix must_prefix(std::string_view text) {
  // Only called with the literals of the local table below.
  return *Prefix::parse(text);
}

}  // namespace

std::optional<Address> Address::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Address a;
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

Address unmap(const Address& a) {
  if (a.v4) return a;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (int i = 0; i < 12; ++i)
    if (a.bytes[i] != prefix[i]) return a;
  Address v4;
  v4.v4 = true;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

std::string Address::to_string() const {
  if (v4) {
    // Every request line names its client: dotted quads by hand, as
    // inet_ntop writes them, without its formatted printing.
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      const unsigned b = bytes[i];
      if (b >= 100) out += static_cast<char>('0' + b / 100);
      // The test is on b, not on the digit, so 205 keeps its middle zero: 2, then 205 / 10 % 10 =
      // 0, then 5.
      if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
    }
    return out;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Address::parse(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // Bare decimal digits only: no sign, no leading zero.
  if (!addr || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  // At most three digits get here, so bits cannot pass 999 and the sum cannot overflow.
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->bit_len()) return std::nullopt;
  Prefix p{*addr, bits};
  mask_to(p.addr, bits);
  return p;
}

bool Prefix::contains(const Address& a) const {
  if (a.v4 != addr.v4) return false;
  Address masked = a;
  mask_to(masked, bits);
  // Equality covers all 16 bytes and the family, which works because addr was masked to the same
  // length.
  return masked == addr;
}

std::string Prefix::to_string() const {
  return addr.to_string() + "/" + std::to_string(bits);
}

const std::vector<Prefix>& local_ranges() {
  static const std::vector<Prefix> ranges = {
      must_prefix("127.0.0.0/8"),    must_prefix("10.0.0.0/8"),     must_prefix("172.16.0.0/12"),
      must_prefix("192.168.0.0/16"), must_prefix("169.254.0.0/16"), must_prefix("100.64.0.0/10"),
      must_prefix("::1/128"),        must_prefix("fc00::/7"),       must_prefix("fe80::/10"),
  };
  return ranges;
}

std::vector<std::string> split_list(std::string_view text) {
  if (trim(text).empty()) return {};
  return split(text, ',');
}

Result<std::vector<Prefix>> parse(std::span<const std::string> items) {
  std::vector<Prefix> out;
  for (const auto& raw : items) {
    std::string_view item = trim(raw);
    if (item.empty()) continue;
    if (item.front() == '!')
      return fail(Error::invalid(quote(item) + ": exclusions are not allowed here"));
    std::string lower = to_lower_ascii(item);
    // Two prefixes are needed, since contains refuses an address of the other family even at
    // length 0.
    if (lower == "any") {
      out.push_back(must_prefix("0.0.0.0/0"));
      out.push_back(must_prefix("::/0"));
      continue;
    }
    if (lower == "local") {
      const auto& local = local_ranges();
      out.insert(out.end(), local.begin(), local.end());
      continue;
    }
    std::optional<Prefix> p;
    // The slash is looked for before the zone, so "fe80::/10%eth0" goes to Prefix::parse and fails
    // on its length text. A range also stays in the family it was written in; only a single
    // address is unmapped.
    if (lower.find('/') != std::string::npos) {
      p = Prefix::parse(lower);
    } else if (auto bare = without_zone(lower)) {
      if (auto a = Address::parse(*bare)) p = Prefix::single(unmap(*a));
    }
    // One bad item fails the whole list, and the prefixes read so far are dropped.
    if (!p) return fail(Error::invalid(quote(item) + " is not an address or CIDR range"));
    out.push_back(*p);
  }
  return out;
}

Result<Rules> parse_rules(std::span<const std::string> items) {
  std::vector<std::string> inc, exc;
  for (const auto& raw : items) {
    std::string_view item = trim(raw);
    if (!item.empty() && item.front() == '!')
      exc.emplace_back(item.substr(1));
    else
      inc.emplace_back(item);
  }
  Rules r;
  r.inclusions = TRY(parse(inc));
  r.exclusions = TRY(parse(exc));
  return r;
}

}  // namespace vc::netguard
