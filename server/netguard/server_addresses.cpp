/*
 * Works out the addresses at which clients can reach this server and the host at which passkeys
 * can work. lan_addrs reduces the listen host or the interfaces to private IPv4 texts, a form that
 * cast_url_list turns into urls and merges with the configured url and the origin. own_origin and
 * passkey_host read the request instead, and answer with an empty string when its host is of no
 * use for their purpose.
 */
#include "netguard/server_addresses.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "base/text.h"
#include "http/http.h"
#include "netguard/guard.h"
#include "passkey/site.h"

namespace vc::netguard {
namespace {

bool private_v4(const Address& a) {
  if (!a.v4) return false;
  const uint8_t b0 = a.bytes[0], b1 = a.bytes[1];
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

bool loopback(const Address& a) {
  if (a.v4) return a.bytes[0] == 127;
  static const Address one = *Address::parse("::1");
  return a == one;
}

bool unspecified(const Address& a) {
  for (int i = 0; i < a.bit_len() / 8; ++i)
    if (a.bytes[static_cast<size_t>(i)] != 0) return false;
  return true;
}

}  // namespace

std::vector<std::string> cast_url_list(std::string_view configured, std::string_view origin,
                                       const std::vector<std::string>& lan, int port) {
  std::vector<std::string> urls;
  // Drops empty and repeated urls. The first place wins, so the order of the calls below is the
  // order of preference.
  auto add = [&](std::string url) {
    if (!url.empty() && std::ranges::find(urls, url) == urls.end()) urls.push_back(std::move(url));
  };
  add(std::string(configured));
  if (origin.starts_with("https://")) add(std::string(origin));
  if (port > 0) {
    for (const auto& a : lan)
      add(a.find(':') == std::string::npos ? fmt::format("http://{}:{}", a, port)
                                           : fmt::format("http://[{}]:{}", a, port));
  }
  // An HTTPS origin is already in the list by now and is dropped as a repeat, so this places only
  // other origins last.
  add(std::string(origin));
  return urls;
}

std::vector<std::string> lan_addrs(std::string_view listen_host,
                                   const std::function<std::vector<std::string>()>& interfaces) {
  if (!listen_host.empty()) {
    const auto host = Address::parse(listen_host);
    // A host name does not parse as an address and ends here; it is not looked up.
    if (!host || loopback(*host)) return {};
    if (!unspecified(*host)) {
      if (private_v4(*host)) return {host->to_string()};
      return {};
    }
  }
  std::vector<std::string> out;
  for (const auto& text : interfaces()) {
    auto a = Address::parse(text);
    if (!a) continue;
    const Address v4 = unmap(*a);
    if (!private_v4(v4) || classify(v4) != "local") continue;
    std::string kept = v4.to_string();
    if (std::ranges::find(out, kept) == out.end()) out.push_back(std::move(kept));
  }
  return out;
}

std::string own_origin(const http::Request& req, const Guard* guard) {
  const std::string_view sent = req.host();
  // The header goes into the answer as it came, so only a plain host with
  // an optional port makes an origin: no user information, no path, no
  // empty port, no percent-escapes.
  auto authority = boost::urls::parse_authority(sent);
  if (!authority || authority->has_userinfo() ||
      (authority->has_port() && authority->port().empty()) ||
      authority->host_type() == boost::urls::host_type::ipvfuture ||
      authority->encoded_host().contains('%'))
    return "";
  // host_address gives an IPv6 host without its brackets, as Address::parse needs it. The
  // lower-cased copy serves the checks only; the answer uses the header's own text.
  const std::string lower = to_lower_ascii(authority->host_address());
  if (lower.empty() || lower == "localhost" || lower.ends_with(".localhost") ||
      lower.ends_with(".ts.net"))
    return "";
  if (auto a = Address::parse(lower)) {
    const Address plain = unmap(*a);
    if (loopback(plain) || classify(plain) == "tailnet") return "";
  }
  const bool https = guard && guard->https(req);
  return fmt::format("{}://{}", https ? "https" : "http", sent);
}

std::string request_host(const Context&, const Guard* net, const http::Request& req) {
  return host_of(net, req);
}

std::string passkey_host(const Context& ctx, const Guard* net, const http::Request& req) {
  auto [info, found] = from(ctx);
  return passkey_host(found ? &info : nullptr, net, req);
}

// HTTPS settles the matter for any host. Over plain HTTP the facts must be known, show no proxy
// and show a loopback client before the name is examined. The name serves that check only, and the
// host is returned as host_of gave it.
std::string passkey_host(const Info* facts, const Guard* net, const http::Request& req) {
  std::string host = host_of(net, req);
  if (facts && facts->https) return host;
  if (!facts || facts->proxied || !facts->loopback()) return {};
  std::string name = passkey::host_name(host);
  if (name == "localhost" || name.ends_with(".localhost")) return host;
  return {};
}

}  // namespace vc::netguard
