/*
 * Screens server addresses twice: clean_origin judges the text of an origin, and allowed_dial
 * judges the numeric address of a connection through the clients' connect hook. Both rest on
 * allowed_addr, and home_addr is asked as well for plain http. for_origin picks the client by
 * scheme, and with it the dial check that applies.
 */
#include "plexsync/addresses.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace vc::plexsync {
namespace {

// A prefix that does not parse matches nothing and raises no error, so a typing slip in the lists
// below would go unnoticed.
bool in(const netguard::Address& a, std::string_view prefix) {
  auto p = netguard::Prefix::parse(prefix);
  return p && p->contains(a);
}

}  // namespace

bool allowed_addr(const netguard::Address& raw) {
  const netguard::Address a = netguard::unmap(raw);
  if (a.v4) {
    if (in(a, "0.0.0.0/32") || in(a, "169.254.0.0/16") || in(a, "224.0.0.0/4") ||
        in(a, "255.255.255.255/32") || in(a, "100.100.100.200/32"))
      return false;
    return true;
  }
  if (in(a, "::/128") || in(a, "fe80::/10") || in(a, "ff00::/8") || in(a, "fd00:ec2::254/128"))
    return false;
  return true;
}

bool home_addr(const netguard::Address& raw) {
  const netguard::Address a = netguard::unmap(raw);
  for (auto p : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                 "::1/128", "fc00::/7"})
    if (in(a, p)) return true;
  return false;
}

Result<std::string> clean_origin(std::string_view text) {
  const std::string_view t = trim(text);
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u) return fail(kErrAddressNotAllowed);
  const std::string scheme(u->scheme());
  std::string host(u->encoded_host());
  // Only lower-case schemes pass, which for_origin's "http:" test relies on. A lone "/" path is
  // accepted but dropped from the result.
  if ((scheme != "http" && scheme != "https") || host.empty() || u->has_userinfo() ||
      u->has_query() || u->has_fragment() ||
      (!u->encoded_path().empty() && u->encoded_path() != "/"))
    return fail(kErrAddressNotAllowed);
  if (u->has_port()) {
    const std::string_view port = u->port();
    auto n = parse_int(port);
    // "host:" with no digits, port 0 and port 65536 are all refused.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos || !n ||
        *n < 1 || *n > 65535)
      return fail(kErrAddressNotAllowed);
  }
  // Brackets come off before parsing, "[::1]" to "::1". A host name does not parse as an address
  // and passes here; it is judged when dialled.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (auto a = netguard::Address::parse(bare); a && !allowed_addr(*a))
    return fail(kErrAddressNotAllowed);
  return scheme + "://" + std::string(u->encoded_authority());
}

Status allowed_dial(const std::string& address, bool plain_http) {
  auto a = netguard::Address::parse(address);
  if (!a || !allowed_addr(*a) || (plain_http && !home_addr(*a))) return fail(kErrAddressNotAllowed);
  return ok();
}

const std::shared_ptr<httpx::Client>& ServerClients::for_origin(std::string_view origin) const {
  return origin.starts_with("http:") ? http : https;
}

ServerClients server_http_clients() {
  auto make = [](bool plain) {
    httpx::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.connect_timeout = std::chrono::seconds(10);
    // No redirects, so a reply cannot send the request on to another origin.
    o.max_redirects = 0;
    o.connect_hook = [plain](const std::string& address, uint16_t) {
      return allowed_dial(address, plain);
    };
    // Through a proxy the hook would see the proxy's address instead of the server's.
    o.no_proxy = true;
    o.http2 = true;
    o.idle_per_host = 2;
    o.idle_lifetime = std::chrono::seconds(60);
    o.header_timeout = std::chrono::seconds(30);
    return std::make_shared<httpx::Client>(std::move(o));
  };
  // The order follows the fields of ServerClients: https first, then http.
  return {make(false), make(true)};
}

}  // namespace vc::plexsync
