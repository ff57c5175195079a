// A small multicast DNS responder (RFC 6762/6763, the part one service
// needs): it probes for its instance name (a conflict gives "Name (2)"),
// announces twice, answers PTR, SRV, TXT, A, AAAA and NSEC questions on the
// interface they arrived on, says goodbye (TTL 0) on rename and at stop,
// and re-lists the interfaces every 30 s. It speaks on 224.0.0.251 and on
// ff02::fb (when the system has IPv6). Only sources on the receiving
// interface's subnets, link-local ones or this host are answered, so it is
// no amplifier for anyone off the link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "discovery/dns.h"

namespace vc::discovery {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251
inline constexpr const char* kMdnsGroup6 = "ff02::fb";

using Ip6 = std::array<uint8_t, 16>;
struct Addr6 {
  Ip6 addr{};
  int prefix = 64;
};

// An interface that is up, multicast and not loopback (tests inject others).
struct Interface {
  std::string name;
  unsigned index = 0;
  uint32_t addr = 0;  // IPv4, host order; 0 when the interface has none
  int prefix = 0;
  std::vector<Addr6> addrs6;  // its IPv6 addresses, link-local ones included
};

// The interfaces the system lists: up, multicast, not loopback, with an
// IPv4 or IPv6 address.
std::vector<Interface> system_interfaces();

struct Service {
  std::string instance;  // "Living Room"
  std::string type = "_vellumcast._tcp";
  std::string host;  // "vellumcast-0123abcd"
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value"
};

// The records of the service as answered on one interface (ttl_cap caps
// every TTL: 10 s for unicast replies, 0 for goodbyes).
std::vector<dns::Record> service_records(const Service& s, const Interface& iface,
                                         std::optional<uint32_t> ttl_cap = std::nullopt);

// Whether a packet from src (host order) that arrived on iface may be
// answered: same subnet, link-local, or one of this host's addresses.
bool source_allowed(uint32_t src, const Interface& iface, const std::vector<Interface>& all);
// The same for an IPv6 source: on one of iface's prefixes, link-local
// (fe80::/10), or one of this host's addresses.
bool source_allowed(const Ip6& src, const Interface& iface, const std::vector<Interface>& all);

struct Reply {
  std::string packet;
  bool unicast = false;  // to the asker itself; else to the group on iface
};
// The reply to one query packet, if it asks about the service. A query
// with the QU bit or from a port other than 5353 (a one-shot resolver) is
// answered to the asker alone, its id echoed, TTLs at most 10 s.
std::optional<Reply> answer(const Service& s, const dns::Message& query, uint16_t src_port,
                            const Interface& iface);

class Responder {
 public:
  struct Options {
    uint16_t port = kMdnsPort;
    std::string bind_address = "0.0.0.0";
    bool join_multicast = true;
    // Absent: system_interfaces().
    std::function<std::vector<Interface>()> interfaces;
    // Where group messages go (tests: a socket of their own); absent: the
    // mDNS group on each interface.
    std::optional<std::pair<std::string, uint16_t>> group_to;
    // The IPv6 side, on the same port (port 0 gives each side a free one):
    // on unless turned off; a system without IPv6 leaves it off with a note
    // in the log.
    bool ipv6 = true;
    std::string bind_address6 = "::";
    std::optional<std::pair<std::string, uint16_t>> group6_to;
    Duration probe_gap = std::chrono::milliseconds(250);
    Duration announce_gap = std::chrono::seconds(1);
    Duration relist = std::chrono::seconds(30);
    log::Logger log = log::default_logger();
  };

  // Opens the socket (SO_REUSEADDR and SO_REUSEPORT, beside other
  // responders); an error when it cannot.
  static Result<std::unique_ptr<Responder>> create(Options o, Service s);
  ~Responder();

  // Probes, announces and answers until ctx ends, then says goodbye.
  Status run(const Context& ctx);
  // Moves the service to another instance name: goodbye under the old one,
  // then probing and announcing under the new one.
  void rename(std::string instance);
  std::string instance() const;
  uint16_t port() const;
  // The IPv6 socket's port; 0 when the responder speaks IPv4 only.
  uint16_t port6() const;

 private:
  struct Impl;
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vc::discovery
