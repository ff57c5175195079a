/*
 * Works out which address a request's client has and how far it is trusted, from the connection
 * address and the forwarding headers. Guard::facts parses the connection, lets client_ip walk
 * X-Forwarded-For when the peer is a trusted proxy, and fills an Info; the middleware stores that
 * in the request context, where from and the readers built on it find it. Addresses are unmapped
 * before they meet the range tables, so IPv4-mapped forms match IPv4 ranges. What changes after
 * construction is the atomic remote-admin switch and the mutex-guarded set of warned proxies.
 */
#include "netguard/guard.h"
#include "netguard/relayed.h"

#include "base/text.h"

namespace vc::netguard {
namespace {

const ContextKey<Info> kInfoKey;

// The parse result is dereferenced without a check, so pass only literals that are known to parse.
std::vector<Prefix> table(std::initializer_list<std::string_view> ranges) {
  std::vector<Prefix> out;
  for (auto r : ranges) out.push_back(*Prefix::parse(r));
  return out;
}

const std::vector<Prefix>& tailnet_ranges() {
  static const auto t = table({"100.64.0.0/10", "fd7a:115c:a1e0::/48"});
  return t;
}
const std::vector<Prefix>& special_ranges() {
  static const auto t =
      table({"0.0.0.0/8", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24",
             "203.0.113.0/24", "240.0.0.0/4", "100::/64", "2001::/32", "2001:db8::/32"});
  return t;
}
const std::vector<Prefix>& not_global_unicast() {
  static const auto t = table({"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                               "0.0.0.0/32", "::1/128", "fe80::/10", "ff00::/8", "::/128"});
  return t;
}
const std::vector<Prefix>& private_ranges() {
  static const auto t = table({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
  return t;
}

bool in_any(const std::vector<Prefix>& ranges, const Address& a) {
  for (const auto& p : ranges)
    if (p.contains(a)) return true;
  return false;
}

Address v4_from(const uint8_t* b) {
  Address a;
  a.v4 = true;
  for (int i = 0; i < 4; ++i) a.bytes[i] = b[i];
  return a;
}

std::string_view strip_zone(std::string_view s) {
  auto pct = s.find('%');
  return pct == std::string_view::npos ? s : s.substr(0, pct);
}

MaybeAddress parse_bare(std::string_view s) {
  auto a = Address::parse(strip_zone(s));
  if (!a) return std::nullopt;
  return unmap(*a);
}

// "host:port" or "[v6]:port" → host; nothing when it does not split.
std::optional<std::string_view> split_host(std::string_view s) {
  if (s.starts_with('[')) {
    // For "[::1]:80" the bracket closes at index 4 and a colon follows, giving "::1"; "[::1]" has
    // no port and gives nothing.
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    return s.substr(1, close - 1);
  }
  auto colon = s.rfind(':');
  // More than one colon means a bare IPv6 address, which must not lose its last group as if it
  // were a port.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return s.substr(0, colon);
}

bool covers_all(const std::vector<Prefix>& admin, const std::vector<Prefix>& deny) {
  bool v4 = false, v6 = false;
  for (const auto& p : admin) {
    if (p.bits == 0 && p.addr.v4) v4 = true;
    if (p.bits == 0 && !p.addr.v4) v6 = true;
  }
  return v4 && v6 && deny.empty();
}

std::string first_value_cut(const http::Request& req, std::string_view name) {
  auto v = req.headers().find(name);
  if (!v) return {};
  std::string_view s = *v;
  auto comma = s.find(',');
  if (comma != std::string_view::npos) s = s.substr(0, comma);
  return std::string(trim(s));
}

bool forwarded_request(const http::Request& req) {
  for (std::string_view h : {"X-Forwarded-For", "Forwarded", "X-Real-Ip"})
    for (auto v : req.headers().get_all(h))
      if (!v.empty()) return true;
  return false;
}

// The client an untrusted proxy claims.
MaybeAddress forwarded_client(const http::Request& req) {
  // The first header present decides: an X-Forwarded-For with only blank entries names nobody, and
  // X-Real-Ip is not tried.
  auto xff = req.headers().get_all("X-Forwarded-For");
  if (!xff.empty()) {
    // Overwritten on each non-blank piece, so the last entry of the last line wins.
    std::string found;
    for (auto line : xff)
      for (const auto& piece : split(line, ','))
        if (!trim(piece).empty()) found = std::string(trim(piece));
    if (found.empty()) return std::nullopt;
    return parse_hop(found);
  }
  auto real = req.headers().get_all("X-Real-Ip");
  if (!real.empty()) return parse_hop(real.back());
  auto fwd = req.headers().get_all("Forwarded");
  if (!fwd.empty()) {
    // Only the last element of the last line counts, which is the one the nearest proxy appends.
    auto elements = split(fwd.back(), ',');
    if (elements.empty()) return std::nullopt;
    for (const auto& part : split(elements.back(), ';')) {
      std::string_view p = trim(part);
      auto eq = p.find('=');
      // Without "=" this is the whole part, so a lone "for" still matches and ends the search with
      // an empty value.
      std::string_view name = p.substr(0, eq);
      if (!iequals_ascii(name, "for")) continue;
      // The first "for" part decides, even when it names nothing usable.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return parse_hop(value);
    }
  }
  return std::nullopt;
}

}  // namespace

bool relayed(const http::Request& req) {
  return forwarded_request(req);
}

// Tries the text whole, then without a port, then without brackets: "[::1]:80" splits to "::1",
// while "[::1]" does not split and just loses its brackets.
MaybeAddress parse_hop(std::string_view text) {
  std::string_view s = trim(text);
  if (auto a = parse_bare(s)) return a;
  std::string_view host = s;
  if (auto h = split_host(s)) host = *h;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return parse_bare(host);
}

bool Info::loopback() const {
  // When proxied, ip belongs to the proxy, so a loopback address there says nothing about the
  // client.
  if (proxied || !ip) return false;
  static const auto loop = table({"127.0.0.0/8", "::1/128"});
  return in_any(loop, *ip);
}

MaybeAddress Info::relay() const {
  // An unnamed client's ip is a trusted proxy and counts wherever it is; an untrusted one counts
  // only if it is local or on the tailnet.
  if (proxied && (unnamed || classify(ip) != "remote")) return ip;
  return std::nullopt;
}

std::string classify(const MaybeAddress& a) {
  if (!a) return "remote";
  Address u = unmap(*a);
  // Tested before the local ranges, so an address in both is called tailnet.
  if (in_any(tailnet_ranges(), u)) return "tailnet";
  if (in_any(local_ranges(), u)) return "local";
  return "remote";
}

bool Public(const MaybeAddress& a) {
  if (!a) return false;
  Address u = unmap(*a);
  if (in_any(not_global_unicast(), u) || in_any(private_ranges(), u)) return false;
  if (classify(u) != "remote") return false;
  if (in_any(special_ranges(), u)) return false;
  static const auto nat64 = table({"64:ff9b::/96"});
  static const auto sixto4 = table({"2002::/16"});
  if (in_any(nat64, u)) return Public(v4_from(u.bytes.data() + 12));
  if (in_any(sixto4, u)) return Public(v4_from(u.bytes.data() + 2));
  return true;
}

bool public_address(std::string_view host_port) {
  auto host = split_host(host_port);
  if (!host) return false;
  auto a = Address::parse(*host);
  if (!a) return false;
  return Public(*a);
}

Context new_context(const Context& ctx, const Info& info) {
  return ctx.with_value(kInfoKey, std::make_shared<const Info>(info));
}

std::pair<Info, bool> from(const Context& ctx) {
  if (const Info* i = ctx.value(kInfoKey)) return {*i, true};
  // Missing facts read as an all-false Info, so trusted and admin_allowed refuse.
  return {Info{}, false};
}

bool trusted(const Context& ctx) {
  return from(ctx).first.trusted;
}
bool admin_allowed(const Context& ctx) {
  return from(ctx).first.admin;
}

std::string client_ip(const Context& ctx) {
  auto c = from(ctx).first.client();
  return c ? c->to_string() : std::string();
}

Guard::Guard(std::vector<Prefix> trusted, std::vector<Prefix> admin, std::vector<Prefix> admin_deny,
             std::optional<log::Logger> logger)
    : trusted_(std::move(trusted)),
      admin_(std::move(admin)),
      admin_deny_(std::move(admin_deny)),
      log_(std::move(logger)) {
  // Reads the members, because the parameters have been moved from by now.
  admin_all_ = covers_all(admin_, admin_deny_);
}

std::unique_ptr<Guard> Guard::New(std::vector<Prefix> trusted, std::vector<Prefix> admin,
                                  std::vector<Prefix> admin_deny) {
  return std::make_unique<Guard>(std::move(trusted), std::move(admin), std::move(admin_deny));
}

std::unique_ptr<Guard> Guard::Default() {
  return New({}, local_ranges(), {});
}

bool Guard::in_trusted(const MaybeAddress& a) const {
  return a && in_any(trusted_, *a);
}

bool Guard::on_trusted_network(const MaybeAddress& a) const {
  // An exclusion beats a matching admin network.
  return a && in_any(admin_, *a) && !in_any(admin_deny_, *a);
}

std::pair<MaybeAddress, bool> Guard::client_ip(const http::Request& req,
                                               const MaybeAddress& conn) const {
  if (!conn) return {std::nullopt, true};
  if (!in_trusted(conn)) return {conn, true};
  std::vector<std::string> hops;
  for (auto line : req.headers().get_all("X-Forwarded-For"))
    for (const auto& piece : split(line, ','))
      if (!trim(piece).empty()) hops.push_back(piece);
  // Starting at the connection makes a trusted proxy that sends no hops the client itself.
  MaybeAddress candidate = conn;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    MaybeAddress hop = parse_hop(*it);
    // Entries further left are not read, since nothing vouches for them once the chain breaks; the
    // last trusted address is returned.
    if (!hop) return {candidate, false};
    if (!in_trusted(hop)) return {hop, true};
    candidate = hop;
  }
  return {candidate, true};
}

bool Guard::untrusted_proxy(const http::Request& req, const MaybeAddress& conn) const {
  return conn && !in_trusted(conn) && forwarded_request(req);
}

// Covers only the scheme and host claims; an untrusted proxy's client address still goes into
// Info::forwarded alone.
bool Guard::believes_forwarding(const http::Request& req, const MaybeAddress& conn) const {
  if (in_trusted(conn)) return true;
  return untrusted_proxy(req, conn) && on_trusted_network(conn);
}

bool Guard::https(const http::Request& req) const {
  if (req.tls()) return true;
  MaybeAddress conn = parse_hop(req.remote_addr());
  if (!believes_forwarding(req, conn)) return false;
  return iequals_ascii(first_value_cut(req, "X-Forwarded-Proto"), "https");
}

std::string Guard::host(const http::Request& req) const {
  MaybeAddress conn = parse_hop(req.remote_addr());
  if (believes_forwarding(req, conn)) {
    std::string h = first_value_cut(req, "X-Forwarded-Host");
    if (!h.empty()) return h;
  }
  return std::string(req.host());
}

std::string host_of(const Guard* g, const http::Request& req) {
  return g ? g->host(req) : std::string(req.host());
}

void Guard::warn_proxy(const Address& a, std::string_view message) const {
  std::string key = a.to_string();
  {
    std::lock_guard lock(mu_);
    // Both warnings share this set, so an address is logged once whichever message came first.
    if (warned_.contains(key) || warned_.size() >= 8) return;
    warned_.insert(key);
  }
  // Logs after the lock is released, so a slow log handler does not hold up other requests.
  const log::Logger& l = log_ ? *log_ : log::default_logger();
  l.warn(message, {{"proxy", key}});
}

Info Guard::facts(const http::Request& req) const {
  MaybeAddress conn = parse_hop(req.remote_addr());
  auto [addr, usable] = client_ip(req, conn);
  Info info;
  info.ip = addr;
  info.trusted = on_trusted_network(addr);
  info.https = https(req);
  if (untrusted_proxy(req, conn)) {
    info.proxied = true;
    // Replaces the value computed from the proxy's own address, which would otherwise lend its
    // local trust to unknown clients.
    info.trusted = admin_all_;
    info.forwarded = forwarded_client(req);
    warn_proxy(*conn, kUntrustedProxyWarning);
  } else if (!usable) {
    info.proxied = true;
    info.unnamed = true;
    info.trusted = admin_all_;
    if (addr) warn_proxy(*addr, kUnnamedClientWarning);
  }
  // Loaded once, so remote_admin and admin in one Info agree even if the switch flips meanwhile.
  info.remote_admin = remote_admin_.load();
  info.home = info.trusted && !admin_all_;
  // A client off the admin networks needs the switch on, HTTPS and a chain that did not break.
  info.admin = info.trusted || (info.remote_admin && info.https && !info.unnamed);
  return info;
}

http::Handler Guard::middleware(http::Handler next) const {
  // Captures this, so the guard must outlive the handler.
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    req.set_context(new_context(req.context(), facts(req)));
    next(req, w);
  };
}

bool Guard::allowed(const Context& ctx) const {
  auto [info, found] = from(ctx);
  if (!found) return false;
  // Trust and HTTPS come from the stored facts; only the switch is read afresh.
  return info.trusted || (remote_admin_.load() && info.https && !info.unnamed);
}

}  // namespace vc::netguard
