/*
 * Turns the comma-separated redirect list into checked entries, and those entries into the hook
 * that swaps an asked-for address and port for a loopback peer. parse_connect_to peels two address
 * and port pairs off the front of each entry, checks both, then rewrites the addresses in the form
 * inet_ntop prints. The hook compares plain strings, so it relies on that rewriting having
 * happened first.
 */
#include "tuner/connect_to.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/text.h"
#include "tuner/client.h"

namespace vc::tuner {

namespace {

// "host:port" from the front of text; an IPv6 host in brackets.
bool take_host_port(std::string_view& text, std::string& host, uint16_t& port) {
  size_t end = 0;
  if (text.starts_with("[")) {
    end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':')
      return false;
    host = std::string(text.substr(1, end - 1));
    // Steps from the bracket to the colon after it, so both branches leave end on the separator.
    end += 1;
  } else {
    end = text.find(':');
    if (end == std::string_view::npos) return false;
    host = std::string(text.substr(0, end));
  }
  text.remove_prefix(end + 1);
  size_t colon = text.find(':');
  std::string_view digits = text.substr(0, colon);
  auto n = parse_int(digits);
  if (!n || *n < 1 || *n > 65535) return false;
  port = static_cast<uint16_t>(*n);
  text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
  return true;
}

bool loopback(const std::string& ip) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// The numeric form the connect hook reports an address in.
std::string canonical(const std::string& ip) {
  in_addr a4{};
  in6_addr a6{};
  char text[INET6_ADDRSTRLEN] = {0};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, text, sizeof text);
    return text;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    return text;
  }
  return ip;
}

}  // namespace

Result<std::vector<ConnectToEntry>> parse_connect_to(std::string_view text) {
  std::vector<ConnectToEntry> out;
  if (trim(text).empty()) return out;
  for (const auto& raw : split(text, ',')) {
    std::string_view rest = trim(raw);
    ConnectToEntry e;
    e.text = std::string(rest);
    auto bad = [&](std::string_view why) {
      return fail(ErrorKind::Invalid,
                  fmt::format("live_tv.connect_to entry {}: {}", quote(e.text), why));
    };
    // The order of the calls matters: the second reads what the first left in rest, and anything
    // still there after both is an error.
    if (!take_host_port(rest, e.host, e.port) || !take_host_port(rest, e.target, e.target_port) ||
        !rest.empty())
      return bad("want host:port:127.0.0.1:port");
    if (!device_address(e.host)) return bad("the host must be a private IP address");
    if (e.port != 80 && e.port != 5004) return bad("the port must be 80 or 5004");
    if (!loopback(e.target)) return bad("the target must be a loopback address");
    // Two spellings of one IPv6 address, such as FD00:0::2 and fd00::2, become the same text here.
    e.host = canonical(e.host);
    e.target = canonical(e.target);
    out.push_back(std::move(e));
  }
  return out;
}

httpx::ConnectTo connect_to(std::vector<ConnectToEntry> entries) {
  if (entries.empty()) return nullptr;
  return [entries = std::move(entries)](const std::string& address,
                                        uint16_t port) -> std::optional<httpx::Peer> {
    // The first match wins, so a later duplicate has no effect; without a match the hook names no
    // other peer.
    for (const auto& e : entries)
      if (e.host == address && e.port == port) return httpx::Peer{e.target, e.target_port};
    return std::nullopt;
  };
}

}  // namespace vc::tuner
