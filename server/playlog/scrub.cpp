/*
 * Log text is cut down from the outside in: clean_text handles quoted stretches, clean_words
 * splits at Unicode white space, clean_word peels punctuation and splits key=value, and
 * clean_value turns one value into a location word, a path's last element, an ellipsis or itself.
 * Addresses are tried first at both the word and the value level, as brackets and colons belong to
 * them. dropped decides by the key alone whether a value goes, and area_of sorts a message by the
 * words found in it. No state is kept between calls.
 */
#include "playlog/scrub.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>

#include "base/text.h"

namespace vc::playlog {
namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The code point at s[i] and its length in bytes; a broken sequence counts
// as one byte that is no space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: five, four or three for a sequence of two, three or
  // four bytes. A no-break space, C2 A0, gives 2 here and then 2 << 6 | 0x20 = 0xA0.
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

bool valid_port(std::string_view p) {
  // At most five digits keep v at 99999 or below, so the int cannot overflow before the range
  // check.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

struct Ip {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
};

// A bare IPv4 address, or an IPv6 one with an optional zone.
std::optional<Ip> parse_ip(std::string_view s) {
  if (s.empty() || s.size() > 100) return std::nullopt;
  // Most words are no address: only hex digits, dots and colons before a
  // zone can be, with at least one dot or colon.
  bool marks = false;
  for (char c : s.substr(0, s.find('%'))) {
    if (c == '.' || c == ':') {
      marks = true;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  if (!marks) return std::nullopt;
  Ip ip;
  std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (auto pct = text.find('%'); pct != std::string::npos) {
    if (pct + 1 == text.size()) return std::nullopt;  // an empty zone
    text.resize(pct);
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  // An IPv4 address carried in IPv6 counts as that IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    ip.v4 = true;
  }
  return ip;
}

std::string_view location(const Ip& ip) {
  const auto* b = ip.bytes.data();
  if (ip.v4) {
    // The mask takes in 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and so away.
    const bool home = b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                      (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return home ? kAtHome : kAway;
  }
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // After ::1 come fc00::/7 and fe80::/10; the masks drop the bits outside the prefix, so fd12::
  // and febf:: both match.
  const bool home = std::memcmp(b, kLoopback, 16) == 0 || (b[0] & 0xFE) == 0xFC ||
                    (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
  return home ? kAtHome : kAway;
}

}  // namespace

std::optional<std::string_view> where(std::string_view ip) {
  auto parsed = parse_ip(ip);
  if (!parsed) return std::nullopt;
  return location(*parsed);
}

std::optional<std::string_view> address(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return std::nullopt;
    auto ip = parse_ip(inner);
    // Brackets with a port hold IPv6 only.
    if (!ip || (!rest.empty() && ip->v4 && !contains(inner, ":"))) return std::nullopt;
    return location(*ip);
  }
  // The whole text comes first: in ::1 the last group would otherwise pass for a port.
  if (auto ip = parse_ip(s)) return location(*ip);
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || !valid_port(s.substr(colon + 1))) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (contains(host, ":")) return std::nullopt;  // IPv6 with a port needs brackets
  auto ip = parse_ip(host);
  if (!ip) return std::nullopt;
  return location(*ip);
}

bool looks_like_path(std::string_view s) {
  if (s.size() > 1 && s.front() == '/') return true;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') return true;
  return s.size() >= 3 && s[1] == ':' && is_sep(s[2]);
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = path;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && letter(p[0]) && p[1] == ':') {
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\host\share: both go.
    size_t i = 2;
    while (i < p.size() && !is_sep(p[i])) ++i;
    if (i < p.size()) ++i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    p.remove_prefix(i);
  }
  while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
  if (p.empty()) return "\\";
  size_t i = p.size();
  while (i > 0 && !is_sep(p[i - 1])) --i;
  return std::string(p.substr(i));
}

std::string clean_value(std::string_view value) {
  if (auto w = address(value)) return std::string(*w);
  std::string_view v = value;
  if (const size_t q = v.find('?'); q != std::string_view::npos) {
    // A question such as what? stays whole.
    if (contains(v.substr(0, q), "/") || contains(v.substr(q), "=")) v = v.substr(0, q);
  }
  if (const size_t scheme = v.find("://"); scheme != std::string_view::npos) {
    const std::string_view after = v.substr(scheme + 3);
    const size_t slash = after.find('/');
    if (slash == std::string_view::npos) return std::string(kRemoved);
    v = after.substr(slash);
  }
  if (looks_like_path(v)) return base(v);
  return std::string(v);
}

std::string clean_word(std::string_view w) {
  {
    std::string_view t = w;
    while (!t.empty() && (t.back() == ',' || t.back() == ';' || t.back() == '.'))
      t.remove_suffix(1);
    if (auto word = address(t)) return std::string(*word) + std::string(w.substr(t.size()));
  }
  // strchr also finds the terminating zero of its list, hence the extra test of the character
  // itself, here and in the trailing loop.
  size_t lead = 0;
  while (lead < w.size() && std::strchr("([{<,;", w[lead]) && w[lead]) ++lead;
  size_t trail = 0;
  while (trail < w.size() - lead && w[w.size() - 1 - trail] &&
         std::strchr(")]}>,;:.", w[w.size() - 1 - trail]))
    ++trail;
  // Punctuation alone stays as it is: (...) has lead 1 and trail 4, which is all five characters.
  if (lead + trail >= w.size()) return std::string(w);
  const std::string_view head = w.substr(0, lead);
  const std::string_view tail = w.substr(w.size() - trail);
  const std::string_view core = w.substr(lead, w.size() - lead - trail);
  std::string out(head);
  const size_t eq = core.find('=');
  // A slash before the = means that the = sits in a path or a URL's query, as in /seg.m4s?token=x,
  // and does not follow a key.
  if (eq == std::string_view::npos || contains(core.substr(0, eq), "/")) {
    out += clean_value(core);
  } else {
    const std::string_view key = core.substr(0, eq);
    out += key;
    out += '=';
    out += dropped(key) ? std::string(kRemoved) : clean_value(core.substr(eq + 1));
  }
  out += tail;
  return out;
}

std::string clean_words(std::string_view text) {
  std::string out;
  size_t i = 0, start = std::string_view::npos;
  const auto flush = [&](size_t end) {
    if (start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out += clean_word(text.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    auto [c, len] = decode_at(text, i);
    if (is_unicode_space(c)) {
      flush(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  flush(text.size());
  return out;
}

std::string clean_text(std::string_view text) {
  // '[^']*'|"[^"]*", leftmost first, not overlapping: a quote with no
  // partner is plain text.
  std::string quoted;
  quoted.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const size_t close = text.find(c, i + 1);
      if (close != std::string_view::npos) {
        // The inner text is cleaned without its quotes: with the quote left on, the key of
        // 'user=Anna would read 'user and miss the exact list in dropped.
        const std::string_view inner = text.substr(i + 1, close - i - 1);
        quoted += c;
        quoted += looks_like_path(inner) ? base(inner) : clean_words(inner);
        quoted += c;
        i = close + 1;
        continue;
      }
    }
    quoted += c;
    ++i;
  }
  // Treats the words outside quotes and joins everything with single spaces; the quoted parts go
  // through it a second time.
  return clean_words(quoted);
}

bool dropped(std::string_view key) {
  // The last part of a dotted key decides: req.user is looked up as user.
  if (const size_t dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
  // Keys are short: lower-cased on the stack, as capture runs on every
  // logging thread.
  char buf[64];
  std::string heap;
  std::string_view k;
  if (key.size() <= sizeof buf) {
    for (size_t i = 0; i < key.size(); ++i)
      buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    k = std::string_view(buf, key.size());
  } else {
    heap = to_lower_ascii(key);
    k = heap;
  }
  static constexpr std::string_view kExact[] = {
      "ip",   "key",   "uri",    "url",    "host",   "name",    "user",     "addr",
      "args", "email", "client", "header", "remote", "headers", "username", "user_name"};
  for (auto e : kExact)
    if (k == e) return true;
  // These match anywhere in the key. The underscore in _key lets keyframes through while api_key
  // is caught.
  static constexpr std::string_view kParts[] = {"token", "secret", "password", "cookie",
                                                "auth",  "_key",   "apikey"};
  for (auto p : kParts)
    if (contains(k, p)) return true;
  return false;
}

// The first group that matches wins, so the order of the tests shapes the result: "init segment
// written" is serve through segment, before init could make it convert. Parts also match inside
// words.
std::string_view area_of(std::string_view message) {
  const std::string m = to_lower_ascii(message);
  const auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (contains(m, p)) return true;
    return false;
  };
  if (any({"seek"})) return "seek";
  if (any({"ladder", "quality", "rung"})) return "quality";
  if (any({"segment", "playlist", "stalled", "connection"})) return "serve";
  if (any({"session started", "decision", "playback start"})) return "decide";
  if (any({"run", "ffmpeg", "transcod", "encoder", "init"})) return "convert";
  return "play";
}

}  // namespace vc::playlog
