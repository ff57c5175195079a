/*
 * Tests the guard by building requests with a chosen remote address and headers, then comparing
 * the resulting facts with expected values. Two small helpers turn text into prefix lists and
 * requests, and the larger tests are tables whose rows are named in failure output through
 * SCOPED_TRACE. Most guards here log to a handler defined in the test, which either drops the
 * proxy warnings or collects them for counting. The middleware test goes through a handler and a
 * context, while the tables call the functions directly.
 */
#include "netguard/guard.h"

#include <gtest/gtest.h>

namespace vc::netguard {
namespace {

// Items may be prefixes, single addresses, or the words "local" and "any". A list that does not
// parse fails the test but yields an empty list, so the remaining checks still run.
std::vector<Prefix> ranges(std::vector<std::string> items) {
  auto r = parse(items);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<Prefix>{};
}

// Goes through parse_hop, so zones are dropped and mapped addresses unmapped before classify sees
// them.
MaybeAddress addr(std::string_view s) {
  return parse_hop(s);
}

http::Request request(std::string remote,
                      std::vector<std::pair<std::string, std::string>> headers) {
  http::Headers h;
  // Adds one header per pair in order, so a repeated name stays as separate lines; the case with
  // hops spread across lines depends on that.
  for (auto& [k, v] : headers) h.add(k, v);
  http::Request req("GET", "/api/server", std::move(h));
  // The port is arbitrary for these tests, because the guard drops it when it parses the remote
  // address.
  req.set_remote(std::move(remote), 5000);
  return req;
}

TEST(Classify, Table) {
  // The tailnet's fd7a:115c:a1e0::1 and the local fd00::1 both lie in fc00::/7, so the pair shows
  // that the narrower tailnet range wins.
  const std::pair<const char*, const char*> cases[] = {
      {"100.100.1.1", "tailnet"}, {"fd7a:115c:a1e0::1", "tailnet"},
      {"192.168.1.5", "local"},   {"::ffff:10.0.0.1", "local"},
      {"fd00::1", "local"},       {"8.8.8.8", "remote"},
      {"fe80::1%eth0", "local"},  {"127.0.0.1", "local"},
  };
  for (auto [a, want] : cases) {
    SCOPED_TRACE(a);
    EXPECT_EQ(classify(addr(a)), want);
  }
  // No address must fall to the least trusted class and not count as local.
  EXPECT_EQ(classify(std::nullopt), "remote");
}

// One row of the trust table: the guard's three lists and the request first, then the expected
// facts. Rows use designated initialisers, which must follow the declaration order; lists left out
// are empty, so a row without trusted has no trusted proxies.
struct TrustCase {
  const char* name;
  std::vector<std::string> trusted;
  std::vector<std::string> admin;
  std::vector<std::string> deny;
  std::string remote;
  std::vector<std::pair<std::string, std::string>> headers;
  // want
  std::string ip;  // "" for none
  // True both for an untrusted proxy and for a trusted one whose header chain breaks; ip then
  // holds a proxy's address.
  bool proxied;
  std::string forwarded;
  // Compared with Info::trusted; the name trusted is taken by the proxy list above.
  bool trusted_net;
  bool home;
  // Expected with the remote-admin switch on, its initial state, so HTTPS alone can make this true
  // for a client off the admin networks.
  bool admin_ok;
  bool https;
  // Empty whenever proxied is true, even though ip is set, because the readers must not pass off a
  // proxy as the client.
  std::string client_ip;
};

// Keeps the expected proxy warnings of the table rows out of the test output.
struct Quiet : log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const log::Record&) override {}
};

TEST(Guard, TrustTable) {
  const std::vector<std::string> local{"local"};
  const TrustCase cases[] = {
      {.name = "direct local client",
       .admin = local,
       .remote = "192.168.1.20",
       .ip = "192.168.1.20",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "192.168.1.20"},
      {.name = "direct internet client, remote admin needs https",
       .admin = local,
       .remote = "8.8.8.8",
       .ip = "8.8.8.8",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "8.8.8.8"},
      {.name = "v4-mapped connection is unmapped",
       .admin = local,
       .remote = "::ffff:192.168.1.9",
       .ip = "192.168.1.9",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "192.168.1.9"},
      {.name = "untrusted proxy on this machine",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"X-Forwarded-For", "203.0.113.9"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "203.0.113.9",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "untrusted proxy's claim from X-Real-Ip",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"X-Real-Ip", "198.51.100.4"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "198.51.100.4",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "untrusted proxy's claim from Forwarded",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"Forwarded", "for=1.1.1.1, for=\"[2001:db8::7]:443\";proto=https"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "2001:db8::7",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "Forwarded: the first for part decides, case ignored",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"Forwarded", "proto=http;FOR=\"198.51.100.5\";for=8.8.8.8"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "198.51.100.5",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "Forwarded: a for part without a value names no client",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"Forwarded", "for;for=198.51.100.5"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "Forwarded: spaces round the name do not make a for part",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"Forwarded", "for =198.51.100.6"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "Forwarded: an unbalanced quote is stripped",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"Forwarded", "for=\"198.51.100.7"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "198.51.100.7",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
      {.name = "untrusted local proxy is believed about https",
       .admin = local,
       .remote = "127.0.0.1",
       .headers = {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}},
       .ip = "127.0.0.1",
       .proxied = true,
       .forwarded = "203.0.113.9",
       .trusted_net = false,
       .home = false,
       .admin_ok = true,
       .https = true,
       .client_ip = ""},
      {.name = "trusted proxy names its client",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .headers = {{"X-Forwarded-For", "198.51.100.7, 10.0.0.3"}},
       .ip = "198.51.100.7",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "198.51.100.7"},
      {.name = "trusted proxy written IPv4-mapped, connecting over IPv4",
       .trusted = {"::ffff:127.0.0.1"},
       .admin = {},
       .remote = "127.0.0.1",
       .headers = {{"X-Forwarded-For", "198.51.100.7"}},
       .ip = "198.51.100.7",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "198.51.100.7"},
      {.name = "trusted proxy written with a zone",
       .trusted = {"fe80::1%eth0"},
       .admin = {},
       .remote = "fe80::1",
       .headers = {{"X-Forwarded-For", "198.51.100.7"}},
       .ip = "198.51.100.7",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "198.51.100.7"},
      {.name = "hops walked from the right across lines",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .headers = {{"X-Forwarded-For", "8.8.4.4"}, {"X-Forwarded-For", "10.0.0.4, 10.0.0.3"}},
       .ip = "8.8.4.4",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "8.8.4.4"},
      {.name = "all hops trusted: the first is the client",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .headers = {{"X-Forwarded-For", "10.0.0.4, 10.0.0.3"}},
       .ip = "10.0.0.4",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "10.0.0.4"},
      {.name = "garbage hop: unnamed, admin refused even over https",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .headers = {{"X-Forwarded-For", "garbage, 10.0.0.3"}, {"X-Forwarded-Proto", "https"}},
       .ip = "10.0.0.3",
       .proxied = true,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = true,
       .client_ip = ""},
      {.name = "trusted proxy without X-Forwarded-For is the client",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .ip = "10.0.0.2",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "10.0.0.2"},
      {.name = "trusted proxy vouches for https",
       .trusted = {"10.0.0.0/8"},
       .admin = local,
       .remote = "10.0.0.2",
       .headers = {{"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "HTTPS, http"}},
       .ip = "8.8.8.8",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = true,
       .https = true,
       .client_ip = "8.8.8.8"},
      {.name = "direct client's X-Forwarded-Proto is ignored",
       .admin = local,
       .remote = "192.168.1.20",
       .headers = {{"X-Forwarded-Proto", "https"}},
       .ip = "192.168.1.20",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "192.168.1.20"},
      {.name = "admin networks any: trusted, never home",
       .admin = {"any"},
       .remote = "8.8.8.8",
       .ip = "8.8.8.8",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = false,
       .admin_ok = true,
       .https = false,
       .client_ip = "8.8.8.8"},
      {.name = "any with an exclusion: others home",
       .admin = {"any"},
       .deny = {"192.168.1.9"},
       .remote = "8.8.8.8",
       .ip = "8.8.8.8",
       .proxied = false,
       .forwarded = "",
       .trusted_net = true,
       .home = true,
       .admin_ok = true,
       .https = false,
       .client_ip = "8.8.8.8"},
      {.name = "the excluded address",
       .admin = {"any"},
       .deny = {"192.168.1.9"},
       .remote = "192.168.1.9",
       .ip = "192.168.1.9",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = "192.168.1.9"},
      {.name = "unreadable connection address",
       .admin = local,
       .remote = "not-an-address",
       .ip = "",
       .proxied = false,
       .forwarded = "",
       .trusted_net = false,
       .home = false,
       .admin_ok = false,
       .https = false,
       .client_ip = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard per row, so neither the networks nor the set of already warned proxies carries
    // over.
    Guard g(ranges(c.trusted), ranges(c.admin), ranges(c.deny),
            log::Logger(std::make_shared<Quiet>()));
    auto req = request(c.remote, c.headers);
    Info info = g.facts(req);
    // An absent address becomes "", which lets the table write "none" as an empty string.
    EXPECT_EQ(info.ip ? info.ip->to_string() : "", c.ip);
    EXPECT_EQ(info.proxied, c.proxied);
    EXPECT_EQ(info.forwarded ? info.forwarded->to_string() : "", c.forwarded);
    EXPECT_EQ(info.trusted, c.trusted_net);
    EXPECT_EQ(info.home, c.home);
    EXPECT_EQ(info.admin, c.admin_ok);
    EXPECT_EQ(info.https, c.https);
    // Sends the facts through a context and back, so this checks storing and reading as well as
    // the rule that hides a proxied address.
    EXPECT_EQ(client_ip(new_context(Context::background(), info)), c.client_ip);
  }
}

TEST(Info, LoopbackAndRelay) {
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool loopback;
    std::string relay;  // "" for none
  };
  const Case cases[] = {
      {"direct loopback client", "127.0.0.1", {}, true, ""},
      {"direct IPv6 loopback client", "::1", {}, true, ""},
      {"direct home client", "192.168.1.20", {}, false, ""},
      {"untrusted proxy on this machine relays",
       "127.0.0.1",
       {{"X-Forwarded-For", "8.8.8.8"}},
       false,
       "127.0.0.1"},
      {"untrusted proxy on the home network relays",
       "192.168.1.2",
       {{"X-Real-Ip", "8.8.8.8"}},
       false,
       "192.168.1.2"},
      {"untrusted internet peer with forwarding headers is no relay",
       "8.8.8.8",
       {{"X-Forwarded-For", "1.1.1.1"}},
       false,
       ""},
      {"trusted proxy naming no client relays",
       "10.0.0.2",
       {{"X-Forwarded-For", "8.8.8.8, junk"}},
       false,
       "10.0.0.2"},
  };
  // One guard serves all rows, because facts depend on the request and the fixed lists, and no row
  // changes the switch.
  Guard g(ranges({"10.0.0.0/8"}), ranges({"local"}), {}, log::Logger(std::make_shared<Quiet>()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = g.facts(request(c.remote, c.headers));
    EXPECT_EQ(info.loopback(), c.loopback);
    auto relay = info.relay();
    EXPECT_EQ(relay ? relay->to_string() : "", c.relay);
  }
}

TEST(Guard, MiddlewareStoresFactsAndAllowedFollowsTheSwitch) {
  // New takes no logger, so the warning this request causes goes to the default one.
  auto g = Guard::New({}, ranges({"local"}), {});
  Info seen;
  bool found = false;
  Context ctx_seen;
  // Captures the locals by reference, so they must outlive the handler; they are declared before
  // it for that reason.
  auto h = g->middleware([&](http::Request& req, http::ResponseWriter&) {
    std::tie(seen, found) = from(req.context());
    // Kept past the end of the request, as a long-lived stream would keep it, to ask the guard
    // again after the switch changes.
    ctx_seen = req.context();
  });
  // An internet client over a trusted https proxy... here: untrusted local
  // proxy that sits on an admin network, so its https is believed.
  auto req = request("127.0.0.1", {{"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Proto", "https"}});
  http::ResponseRecorder w;
  h(req, w);
  // Stops here if nothing was stored, since the checks below would then be reading default values.
  ASSERT_TRUE(found);
  EXPECT_TRUE(seen.admin);
  EXPECT_TRUE(g->allowed(ctx_seen));
  g->set_remote_admin(false);
  EXPECT_FALSE(g->allowed(ctx_seen));    // long-lived streams see the change at once
  EXPECT_TRUE(admin_allowed(ctx_seen));  // the request's own facts do not change
  // The client behind an untrusted proxy stays untrusted, which is why turning the switch off was
  // enough to refuse it.
  EXPECT_FALSE(trusted(ctx_seen));
  // A context that never passed through the middleware is refused.
  EXPECT_FALSE(g->allowed(Context::background()));
  EXPECT_EQ(from(Context::background()).second, false);
}

TEST(Guard, ProxyWarningsOncePerAddressAtMostEight) {
  // Records the proxy attribute of each log entry in order. std::get throws if the attribute is
  // not a string, so a changed type shows up as a test failure.
  struct Sink : log::Handler {
    std::vector<std::string> proxies;
    // Must be true, or the logger could skip the records being counted.
    bool enabled(int) const override { return true; }
    void handle(const log::Record& r) override {
      for (auto& a : r.attrs)
        if (a.key == "proxy") proxies.push_back(std::get<std::string>(a.value));
    }
  };
  // Shared with the logger, so the test can still read the list after the guard has written to it.
  auto sink = std::make_shared<Sink>();
  Guard g({}, ranges({"local"}), {}, log::Logger(sink));
  // In the first round addresses 1 to 8 fill the set, and 9 and 10 meet the limit. In the second,
  // 1 to 8 are already known and 9 and 10 are still refused, so the total stays at eight.
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 10; ++i) {
      auto req = request("127.0.0." + std::to_string(i), {{"X-Forwarded-For", "203.0.113.9"}});
      (void)g.facts(req);
    }
  // An assertion, because front and back below are undefined on an empty vector.
  ASSERT_EQ(sink->proxies.size(), 8u);
  EXPECT_EQ(sink->proxies.front(), "127.0.0.1");
  EXPECT_EQ(sink->proxies.back(), "127.0.0.8");
}

TEST(Guard, HostBelievesForwardedHostOnlyFromBelievedProxies) {
  Guard g(ranges({"10.0.0.0/8"}), ranges({"local"}), {});
  auto via_proxy =
      request("10.0.0.2", {{"Host", "inner:8080"}, {"X-Forwarded-Host", "media.example, x"}});
  // The connection is a trusted proxy, so its header is believed, and only the value before the
  // comma is taken.
  EXPECT_EQ(g.host(via_proxy), "media.example");
  auto direct = request("8.8.8.8", {{"Host", "inner:8080"}, {"X-Forwarded-Host", "evil.example"}});
  EXPECT_EQ(g.host(direct), "inner:8080");
  // With no guard nobody is believed, so even the trusted proxy's request falls back to Host.
  EXPECT_EQ(host_of(nullptr, via_proxy), "inner:8080");
}

TEST(PublicAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4:443", true},
      {"192.168.1.1:80", false},
      {"[::1]:80", false},
      {"100.64.1.1:80", false},
      {"198.18.0.1:80", false},
      {"[64:ff9b::c0a8:101]:80", false},
      {"[2002:c0a8:101::1]:80", false},
      {"[64:ff9b::808:808]:80", true},
      {"example.com:80", false},
      {"1.2.3.4", false},
      {"[2606:4700::1111]:443", true},
      {"224.0.0.1:80", false},
      {"[::ffff:8.8.8.8]:53", true},
  };
  for (auto [hp, want] : cases) {
    SCOPED_TRACE(hp);
    EXPECT_EQ(public_address(hp), want);
  }
}

}  // namespace
}  // namespace vc::netguard
