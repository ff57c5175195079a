// Client trust: how far the server trusts each request's client (home
// network, tailnet or internet; through trusted reverse proxies or not;
// admin networks), worked out once per request by the guard's middleware
// and read afterwards through the small functions below.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "http/http.h"
#include "netguard/ranges.h"

namespace vc::netguard {

using MaybeAddress = std::optional<Address>;

// One address as a forwarding header or a connection gives it: bare, with
// a port, bracketed, with an IPv6 zone (dropped). Unmapped.
MaybeAddress parse_hop(std::string_view text);

// The facts about one request's client.
struct Info {
  MaybeAddress ip;         // the client as far as it is known
  bool proxied = false;    // the real client is unknown
  MaybeAddress forwarded;  // what an untrusted proxy claims (throttling keys only)
  bool unnamed = false;    // a trusted proxy's X-Forwarded-For named no client
  bool remote_admin = false;
  bool trusted = false;  // on an admin network
  bool home = false;     // Trusted, and the admin networks do not cover everything
  bool admin = false;    // admin operations are allowed from this client
  bool https = false;

  MaybeAddress client() const { return proxied ? std::nullopt : ip; }
  bool loopback() const;
  MaybeAddress relay() const;
};

// "tailnet", "local" or "remote".
std::string classify(const MaybeAddress& a);
// Whether an address the server is asked to fetch from is on the public
// internet.
bool Public(const MaybeAddress& a);
// Public of the host of "host:port"; false when it does not split or the
// host is not an IP literal.
bool public_address(std::string_view host_port);

Context new_context(const Context& ctx, const Info& info);
// The stored facts; an all-false Info and false when none are stored.
std::pair<Info, bool> from(const Context& ctx);
bool trusted(const Context& ctx);
bool admin_allowed(const Context& ctx);
// The known client's address text; "" for unknown clients or no facts.
std::string client_ip(const Context& ctx);

class Guard {
 public:
  Guard(std::vector<Prefix> trusted, std::vector<Prefix> admin, std::vector<Prefix> admin_deny,
        std::optional<log::Logger> logger = std::nullopt);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Remote admin starts on.
  static std::unique_ptr<Guard> New(std::vector<Prefix> trusted, std::vector<Prefix> admin,
                                    std::vector<Prefix> admin_deny);
  // No trusted proxies, the local ranges as admin networks, no exclusions.
  static std::unique_ptr<Guard> Default();

  // Stores the request's Info in its context, then calls next.
  http::Handler middleware(http::Handler next) const;
  // The facts of a request (what the middleware stores).
  Info facts(const http::Request& req) const;

  // Admin work allowed now (the remote-admin switch read at call time).
  bool allowed(const Context& ctx) const;
  bool https(const http::Request& req) const;
  // The host the client asked for (a believed X-Forwarded-Host, else Host).
  std::string host(const http::Request& req) const;
  bool remote_admin() const { return remote_admin_.load(); }
  void set_remote_admin(bool on) { remote_admin_.store(on); }
  // Sets the switch and gives its previous value, so a change is told once.
  bool exchange_remote_admin(bool on) { return remote_admin_.exchange(on); }

 private:
  bool in_trusted(const MaybeAddress& a) const;
  bool on_trusted_network(const MaybeAddress& a) const;
  std::pair<MaybeAddress, bool> client_ip(const http::Request& req, const MaybeAddress& conn) const;
  bool untrusted_proxy(const http::Request& req, const MaybeAddress& conn) const;
  bool believes_forwarding(const http::Request& req, const MaybeAddress& conn) const;
  void warn_proxy(const Address& a, std::string_view message) const;

  std::vector<Prefix> trusted_;
  std::vector<Prefix> admin_;
  std::vector<Prefix> admin_deny_;
  std::atomic<bool> remote_admin_{true};
  bool admin_all_ = false;
  std::optional<log::Logger> log_;
  mutable std::mutex mu_;
  mutable std::set<std::string> warned_;  // guarded by mu_; at most 8
};

// The host of a request for an absent guard too.
std::string host_of(const Guard* g, const http::Request& req);

inline constexpr std::string_view kUntrustedProxyWarning =
    "a proxy on this machine forwarded a request but is not trusted, so its clients count as "
    "unknown internet clients: no first-run setup, admin as away from home (HTTPS, remote admin "
    "on, the password asked again), and no client address in history; if it is your reverse "
    "proxy, add it to network.trusted_proxies (VELLUMCAST_TRUSTED_PROXIES)";
inline constexpr std::string_view kUnnamedClientWarning =
    "a trusted proxy sent an X-Forwarded-For that does not end in a client address, so the "
    "client counts as an unknown internet client: no first-run setup, no admin settings, and no "
    "client address in history; check the proxy's X-Forwarded-For setting";

}  // namespace vc::netguard
