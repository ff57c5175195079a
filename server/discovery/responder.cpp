/*
 * Announces one service over multicast DNS and answers queries for it. Responder::run posts the
 * start-up work and then drives the io_context; the socket waits, both timers and posted renames
 * run there, so ifaces, phase and step need no lock, while the service is also read from outside
 * and sits behind a mutex. A datagram is matched to its interface, checked for an on-link source
 * and parsed; it then either forces a new name through on_conflict or goes to answer. A name is
 * probed before it is announced, and stopping sends the records once more with TTL 0.
 */
#include "discovery/responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>

namespace vc::discovery {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The shorter TTL goes on records that depend on the host's name or addresses (SRV, A, AAAA) and
// on the NSECs; PTR and TXT get the longer one.
constexpr uint32_t kHostTtl = 120;
constexpr uint32_t kOtherTtl = 4500;
constexpr uint32_t kUnicastTtlCap = 10;

dns::Name service_name(const Service& s) {
  dns::Name n = dns::name_of(s.type);
  n.push_back("local");
  return n;
}
dns::Name instance_full(const Service& s) {
  dns::Name n = service_name(s);
  // The instance goes in as one label and not through name_of, so a name such as "Dr. Box" keeps
  // its dot instead of being split.
  n.insert(n.begin(), s.instance);
  return n;
}
dns::Name host_full(const Service& s) {
  return {s.host, "local"};
}

bool in_prefix(uint32_t a, uint32_t net, int prefix) {
  // A prefix of 0 matches every address. It is handled apart because shifting a 32-bit value by 32
  // is undefined.
  if (prefix <= 0) return true;
  // For prefix 24, (1 << 8) - 1 is 0xFF, and its complement 0xFFFFFF00 keeps the network part.
  // Both addresses must be in host byte order.
  const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  return (a & mask) == (net & mask);
}

}  // namespace

// getifaddrs gives one entry per address, so entries with the same name are merged into one
// Interface. If the call fails the result is empty.
std::vector<Interface> system_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The returned reference holds only until the next push_back on out, so callers use it at once
  // and do not keep it.
  auto entry = [&out](const char* name) -> Interface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back({.name = name, .index = ::if_nametoindex(name)});
    return out.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may have no address, and without a netmask there is no prefix to work out.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    const unsigned f = i->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      Interface& e = entry(i->ifa_name);
      if (e.addr != 0) continue;  // the first IPv4 address answers for the interface
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      e.addr = ntohl(a->sin_addr.s_addr);
      e.prefix = __builtin_popcount(m->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      Addr6 a6;
      std::memcpy(a6.addr.data(), &a->sin6_addr, 16);
      a6.prefix = 0;
      for (int b = 0; b < 16; ++b) a6.prefix += __builtin_popcount(m->sin6_addr.s6_addr[b]);
      entry(i->ifa_name).addrs6.push_back(a6);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Builds the full record set as seen on one interface: the address records carry only that
// interface's addresses, so each link learns addresses that belong to it. ttl_cap lowers TTLs and
// never raises them: a cap of 10 turns 4500 into 10, and a cap of 0 makes every record a goodbye.
std::vector<dns::Record> service_records(const Service& s, const Interface& iface,
                                         std::optional<uint32_t> ttl_cap) {
  auto ttl = [&](uint32_t t) { return ttl_cap ? std::min(t, *ttl_cap) : t; };
  // The cache-flush bit tells caches to replace what they hold for that name and type. The PTR
  // records go without it, because other responders publish PTRs under the same names and theirs
  // must survive.
  const uint16_t unique = dns::kClassIn | dns::kCacheFlushBit;
  const dns::Name svc = service_name(s), inst = instance_full(s), host = host_full(s);
  std::vector<dns::Record> out{
      {svc, dns::kTypePtr, dns::kClassIn, ttl(kOtherTtl), dns::name_wire(inst)},
      {dns::name_of("_services._dns-sd._udp.local"), dns::kTypePtr, dns::kClassIn, ttl(kOtherTtl),
       dns::name_wire(svc)},
      {inst, dns::kTypeSrv, unique, ttl(kHostTtl), dns::srv_data(s.port, host)},
      {inst, dns::kTypeTxt, unique, ttl(kOtherTtl), dns::txt_data(s.txt)},
      {inst, dns::kTypeNsec, unique, ttl(kHostTtl),
       dns::nsec_data(inst, {dns::kTypeTxt, dns::kTypeSrv})},
  };
  // Collects the address types that exist here, so the host's NSEC matches the A and AAAA records
  // added beside it.
  std::vector<uint16_t> host_types;
  if (iface.addr != 0) {
    out.push_back({host, dns::kTypeA, unique, ttl(kHostTtl), dns::a_data(iface.addr)});
    host_types.push_back(dns::kTypeA);
  }
  for (const auto& a : iface.addrs6)
    out.push_back({host, dns::kTypeAaaa, unique, ttl(kHostTtl), dns::aaaa_data(a.addr)});
  if (!iface.addrs6.empty()) host_types.push_back(dns::kTypeAaaa);
  out.push_back({host, dns::kTypeNsec, unique, ttl(kHostTtl), dns::nsec_data(host, host_types)});
  return out;
}

// Accepts a sender in the interface's own subnet, one with a link-local address, or one of this
// machine's own addresses, which may belong to a different interface than the one the packet came
// in on.
bool source_allowed(uint32_t src, const Interface& iface, const std::vector<Interface>& all) {
  if (in_prefix(src, iface.addr, iface.prefix)) return true;
  if ((src & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254/16
  for (const auto& i : all)
    if (i.addr == src) return true;
  return false;
}

namespace {

// Compares a byte at a time, with a partial mask for the last one. For /60 seven bytes must match
// whole; then left is 4 and the mask 0xF0 tests the upper half of the eighth. Prefix 0 skips the
// loop and matches everything.
bool in_prefix6(const Ip6& a, const Ip6& net, int prefix) {
  for (int bit = 0; bit < std::min(prefix, 128); bit += 8) {
    const int left = std::min(8, prefix - bit);
    const auto mask = static_cast<uint8_t>(0xFF << (8 - left));
    if ((a[bit / 8] & mask) != (net[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool source_allowed(const Ip6& src, const Interface& iface, const std::vector<Interface>& all) {
  if (src[0] == 0xFE && (src[1] & 0xC0) == 0x80) return true;  // fe80::/10
  // An interface can have several IPv6 prefixes, and a match with one of them is enough.
  for (const auto& a : iface.addrs6)
    if (in_prefix6(src, a.addr, a.prefix)) return true;
  for (const auto& i : all)
    for (const auto& a : i.addrs6)
      if (a.addr == src) return true;
  return false;
}

// Works only from its arguments and sends nothing. Returns nullopt for a response, for a query
// without questions, and when no question concerns our names, so the caller stays silent in those
// cases.
std::optional<Reply> answer(const Service& s, const dns::Message& query, uint16_t src_port,
                            const Interface& iface) {
  if (query.response() || query.questions.empty()) return std::nullopt;
  // A query from a port other than kMdnsPort comes from a plain DNS resolver. It gets a unicast
  // reply with its own id, its questions repeated and TTLs capped at kUnicastTtlCap.
  const bool one_shot = src_port != kMdnsPort;
  bool unicast = one_shot;
  const std::optional<uint32_t> cap =
      one_shot ? std::optional<uint32_t>(kUnicastTtlCap) : std::nullopt;
  const std::vector<dns::Record> all = service_records(s, iface, cap);
  const dns::Name inst = instance_full(s), host = host_full(s);
  // Returns a pointer into all, as hits does below; all is const and outlives both, so the
  // pointers stay valid.
  auto nsec_of = [&](const dns::Name& n) -> const dns::Record* {
    for (const auto& r : all)
      if (r.type == dns::kTypeNsec && dns::same_name(r.name, n)) return &r;
    return nullptr;
  };
  // The 0x8000 bit in flags is the one Message::response() tests, so a copy of this message that
  // comes back to us is not answered as a query.
  dns::Message out{.id = one_shot ? query.id : uint16_t{0}, .flags = 0x8400};
  // Two questions can hit the same record, for example SRV and ANY for the instance; it is then
  // listed once. TTL and class play no part in the comparison, and each list is checked on its
  // own.
  auto add = [](std::vector<dns::Record>& list, const dns::Record& r) {
    for (const auto& x : list)
      if (x.type == r.type && dns::same_name(x.name, r.name) && x.rdata == r.rdata) return;
    list.push_back(r);
  };
  // The host's addresses and the NSEC naming which kinds it has.
  auto add_host = [&] {
    for (const auto& r : all)
      if (dns::same_name(r.name, host)) add(out.additional, r);
  };
  bool asked_any = false;
  for (const auto& q : query.questions) {
    // The top bit of the class is the unicast request, so it is masked off first: 0x8001 compares
    // as class 1. Class 255 stands for any class.
    if ((q.klass & 0x7FFF) != dns::kClassIn && (q.klass & 0x7FFF) != 255) continue;
    const bool any = q.type == dns::kTypeAny;
    std::vector<const dns::Record*> hits;
    for (const auto& r : all) {
      // NSEC records are held back from the normal match, even for ANY. A direct question for NSEC
      // finds no hits and so gets the record from the fallback below.
      if (r.type == dns::kTypeNsec) continue;
      if (dns::same_name(q.name, r.name) && (any || q.type == r.type)) hits.push_back(&r);
    }
    // A question about our names for a type we have not: the NSEC says so.
    if (hits.empty()) {
      if (dns::same_name(q.name, host)) hits.push_back(nsec_of(host));
      if (dns::same_name(q.name, inst)) hits.push_back(nsec_of(inst));
    }
    if (hits.empty()) continue;
    asked_any = true;
    // One answered question with the unicast bit sends the whole reply by unicast; questions that
    // hit nothing have no say.
    if (q.unicast()) unicast = true;
    for (const auto* r : hits) add(out.answers, *r);
  }
  if (!asked_any) return std::nullopt;
  const dns::Name svc = service_name(s);
  for (const auto& r : std::vector<dns::Record>(out.answers)) {
    // Someone browsing for the service type will next need the SRV, TXT and addresses, so they
    // travel along and save further queries. The PTR under _services._dns-sd._udp has another name
    // and brings nothing extra.
    if (r.type == dns::kTypePtr && dns::same_name(r.name, svc)) {
      for (const auto& x : all)
        if ((x.type == dns::kTypeSrv || x.type == dns::kTypeTxt) && dns::same_name(x.name, inst))
          add(out.additional, x);
      add_host();
    } else if (r.type == dns::kTypeSrv) {
      add_host();
    }
  }
  // A one-shot resolver expects its question back.
  if (one_shot) out.questions = query.questions;
  return Reply{dns::write(out), unicast};
}

// io is declared before the sockets and timers because members are destroyed in reverse order, and
// those must go while their io_context still exists. Handlers capture this or references to
// members, so an Impl must stay in place while io runs.
struct Responder::Impl {
  Options opts;
  asio::io_context io;
  udp::socket sock{io};
  udp::socket sock6{io};  // closed when the system has no IPv6
  asio::steady_timer timer{io};
  asio::steady_timer relist_timer{io};
  std::vector<Interface> ifaces;  // touched only on the io thread
  std::string base_name;          // the name asked for, before any " (n)"
  int conflicts = 0;
  // Moves from Probing to Announcing to Steady; a conflict or a rename returns it to Probing.
  enum class Phase { Probing, Announcing, Steady } phase = Phase::Probing;
  // Messages sent so far in the current phase: probes or announcements.
  int step = 0;
  mutable std::mutex mu;
  Service service;  // guarded by mu (written on the io thread)

  // Hands out a copy, so the mutex is not held while packets are built and sent.
  Service current() const {
    std::lock_guard lock(mu);
    return service;
  }

  // A failed send is logged and otherwise dropped, so trouble on one interface does not keep the
  // others from being served.
  void send(udp::socket& on, const std::string& packet, const udp::endpoint& to) {
    boost::system::error_code ec;
    on.send_to(asio::buffer(packet), to, 0, ec);
    if (ec) opts.log.debug("mdns", {{"msg", "send failed: " + ec.message()}});
  }
  // One message to the group on one interface, over each family it has.
  void to_group(const std::string& packet, const Interface& i) {
    if (i.addr != 0) {
      if (opts.join_multicast) {
        // The outgoing interface is an option of the socket, and one socket serves all interfaces,
        // so it has to be set again before each send. IPv4 picks the interface by address, IPv6 by
        // index.
        in_addr a{htonl(i.addr)};
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
      }
      send(sock, packet, group());
    }
    if (!i.addrs6.empty() && sock6.is_open()) {
      if (opts.join_multicast) {
        const int index = static_cast<int>(i.index);
        ::setsockopt(sock6.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      }
      send(sock6, packet, group6(i));
    }
  }
  udp::endpoint group() const {
    if (opts.group_to) return {asio::ip::make_address(opts.group_to->first), opts.group_to->second};
    return {asio::ip::address_v4(kMdnsGroup), kMdnsPort};
  }
  udp::endpoint group6(const Interface& i) const {
    if (opts.group6_to)
      return {asio::ip::make_address(opts.group6_to->first), opts.group6_to->second};
    auto a = asio::ip::make_address_v6(kMdnsGroup6);
    // The same link-local group exists on every link; the scope id says which interface is meant.
    a.scope_id(i.index);
    return {a, kMdnsPort};
  }

  // Every record of the service on every interface, to the group.
  void announce(std::optional<uint32_t> ttl_cap) {
    // One message per interface, because the address records differ between them. Passing 0 as
    // ttl_cap withdraws the records, nullopt announces them with their normal TTLs.
    const Service s = current();
    for (const auto& i : ifaces) {
      dns::Message m{.flags = 0x8400, .answers = service_records(s, i, ttl_cap)};
      to_group(dns::write(m), i);
    }
  }
  void probe() {
    const Service s = current();
    for (const auto& i : ifaces) {
      dns::Message m;
      // Type ANY finds a holder of either name whatever records it has, and the unicast bit lets
      // it answer us directly.
      m.questions = {{instance_full(s), dns::kTypeAny, dns::kClassIn | dns::kUnicastBit},
                     {host_full(s), dns::kTypeAny, dns::kClassIn | dns::kUnicastBit}};
      // The records we mean to own, so a simultaneous prober can compare.
      for (auto& r : service_records(s, i))
        if (r.type == dns::kTypeSrv || r.type == dns::kTypeTxt || r.type == dns::kTypeA ||
            r.type == dns::kTypeAaaa)
          m.authority.push_back(std::move(r));
      to_group(dns::write(m), i);
    }
  }

  void join(const Interface& i) {
    if (!opts.join_multicast) return;
    // Already a member after a re-list: the calls fail harmlessly.
    if (i.addr != 0) {
      ip_mreq mr{};
      mr.imr_multiaddr.s_addr = htonl(kMdnsGroup);
      mr.imr_interface.s_addr = htonl(i.addr);
      ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
    }
    if (!i.addrs6.empty() && sock6.is_open()) {
      ipv6_mreq mr{};
      const auto g = asio::ip::make_address_v6(kMdnsGroup6).to_bytes();
      std::memcpy(&mr.ipv6mr_multiaddr, g.data(), g.size());
      mr.ipv6mr_interface = i.index;
      ::setsockopt(sock6.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr);
    }
  }
  // Runs at start and then re-arms itself, so interfaces and addresses that appear later are
  // joined and served without a restart. It replaces ifaces, so a pointer into that list must not
  // be kept beyond the handler that took it.
  void relist() {
    ifaces = opts.interfaces ? opts.interfaces() : system_interfaces();
    for (const auto& i : ifaces) join(i);
    relist_timer.expires_after(opts.relist);
    relist_timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) relist();
    });
  }

  // The first probe goes out at once, inside this call. Callers that may have a step pending
  // cancel the timer first.
  void start_probing() {
    phase = Phase::Probing;
    step = 0;
    next_step();
  }
  // Three probes go out probe_gap apart. One more gap after the third leaves time for an
  // objection; then step is 3 and the code falls through to the first announcement. The second
  // follows after announce_gap, and in Steady the timer is not armed again.
  void next_step() {
    if (phase == Phase::Probing) {
      if (step < 3) {
        probe();
        ++step;
        return after(opts.probe_gap);
      }
      phase = Phase::Announcing;
      step = 0;
      const Service s = current();
      opts.log.debug("mdns", {{"msg", "announcing " + dns::dotted(instance_full(s))}});
    }
    if (phase == Phase::Announcing) {
      announce(std::nullopt);
      if (++step < 2) return after(opts.announce_gap);
      phase = Phase::Steady;
    }
  }
  void after(Duration d) {
    // Setting a new expiry cancels an earlier wait, whose handler then gets an error and does not
    // step, so steps do not pile up.
    timer.expires_after(d);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) next_step();
    });
  }

  // Another responder answers for our instance name with other data.
  bool conflicting(const dns::Message& m) const {
    // Responses count against the name only while it is being probed; once it is announced they no
    // longer cause a rename.
    if (!m.response() || phase != Phase::Probing) return false;
    const Service s = current();
    const dns::Name mine = instance_full(s);
    for (const auto& r : m.answers) {
      if (!dns::same_name(r.name, mine)) continue;
      // Data byte for byte equal to what we would publish is no conflict: it may be our own record
      // heard back.
      if (r.type == dns::kTypeSrv && r.rdata == dns::srv_data(s.port, host_full(s))) continue;
      if (r.type == dns::kTypeTxt && r.rdata == dns::txt_data(s.txt)) continue;
      return true;
    }
    return false;
  }

  void on_conflict() {
    ++conflicts;
    // Always built from base_name so that suffixes do not stack: "Box" becomes "Box (2)" on the
    // first conflict and "Box (3)" on the second.
    const std::string next = fmt::format("{} ({})", base_name, conflicts + 1);
    opts.log.debug("mdns", {{"msg", "name in use, probing for " + next}});
    {
      // instance() may read the service from another thread at this moment.
      std::lock_guard lock(mu);
      service.instance = next;
    }
    timer.cancel();
    start_probing();
  }

  void receive(udp::socket& on) {
    // Waits only for readiness and leaves the datagram in the socket, because read_one needs the
    // control data that recvmsg delivers. Each wait handles one datagram and is then renewed; an
    // error ends the loop for that socket.
    on.async_wait(udp::socket::wait_read, [this, &on](boost::system::error_code ec) {
      if (ec) return;
      read_one(on);
      receive(on);
    });
  }
  void read_one(udp::socket& on) {
    char buf[9000];
    // CMSG_FIRSTHDR treats this buffer as a cmsghdr, so it needs that type's alignment.
    alignas(cmsghdr) char control[256];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a false wake-up from blocking the io thread.
    const ssize_t n = ::recvmsg(on.native_handle(), &msg, MSG_DONTWAIT);
    // A datagram larger than buf arrives cut short and flagged MSG_TRUNC; it is dropped rather
    // than parsed in part.
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) return;
    // Stays 0, an index no real interface has, if the kernel attached no packet info. The socket
    // options that request this info are set when the sockets are opened.
    unsigned index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because CMSG_DATA need not be aligned for the struct.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi6_ifindex;
      }
    }
    const Interface* iface = nullptr;
    for (const auto& i : ifaces)
      if (i.index == index) iface = &i;
    if (!iface) return;  // an interface we do not serve
    udp::endpoint asker;
    bool allowed = false;
    if (from.ss_family == AF_INET) {
      const auto* f = reinterpret_cast<const sockaddr_in*>(&from);
      // Host byte order, to match Interface::addr and the masks in source_allowed.
      const uint32_t src = ntohl(f->sin_addr.s_addr);
      allowed = source_allowed(src, *iface, ifaces);
      asker = {asio::ip::address_v4(src), ntohs(f->sin_port)};
    } else if (from.ss_family == AF_INET6) {
      const auto* f = reinterpret_cast<const sockaddr_in6*>(&from);
      Ip6 src{};
      std::memcpy(src.data(), &f->sin6_addr, 16);
      allowed = source_allowed(src, *iface, ifaces);
      // The scope id is kept because a reply to an fe80:: address cannot be routed without knowing
      // the interface.
      asker = {asio::ip::address_v6(src, f->sin6_scope_id), ntohs(f->sin6_port)};
    }
    // Off the link: not answered.
    if (!allowed) return;
    auto m = dns::parse(std::string_view(buf, static_cast<size_t>(n)));
    if (!m) return;
    // The new name is already being probed when this returns, and the message itself gets no
    // answer.
    if (conflicting(*m)) return on_conflict();
    auto reply = answer(current(), *m, asker.port(), *iface);
    if (!reply) return;
    if (reply->unicast) {
      // Goes out through the socket the query came in on, so the address family fits the asker.
      send(on, reply->packet, asker);
    } else {
      to_group(reply->packet, *iface);
    }
  }
};

namespace {

// Lets other mDNS programs on the machine share the port. It takes effect only if set before bind.
void reuse(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

// The IPv6 socket, or why there is none.
Status open6(udp::socket& sock, const Responder::Options& o) {
  boost::system::error_code ec;
  sock.open(udp::v6(), ec);
  if (ec) return fail(ErrorKind::Unavailable, "open: " + ec.message());
  const int fd = sock.native_handle();
  reuse(fd);
  // V6ONLY must be set before bind, or this socket would also claim the IPv4 side of the port that
  // the other socket uses. RECVPKTINFO supplies the interface index read_one looks for.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  const int hops = 255;  // RFC 6762: link-local messages carry hop limit 255
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  auto addr = asio::ip::make_address(o.bind_address6, ec);
  if (ec) return fail(ErrorKind::Invalid, "bind address: " + ec.message());
  sock.bind({addr, o.port}, ec);
  if (ec)
    return fail(ErrorKind::Unavailable, fmt::format("bind port {}: {}", o.port, ec.message()));
  return ok();
}

}  // namespace

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Responder::~Responder() = default;

// Opens and binds the sockets, so a port that cannot be had is reported here and not from run. An
// IPv4 failure is fatal; an IPv6 failure only leaves the responder with IPv4. Nothing is sent yet.
Result<std::unique_ptr<Responder>> Responder::create(Options o, Service s) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(o);
  // Has to be copied before the next line moves s away.
  impl->base_name = s.instance;
  impl->service = std::move(s);
  boost::system::error_code ec;
  auto& sock = impl->sock;
  sock.open(udp::v4(), ec);
  if (ec) return fail(ErrorKind::Unavailable, "open mdns socket: " + ec.message());
  const int one = 1;
  reuse(sock.native_handle());
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  const int ttl = 255;  // RFC 6762: link-local messages carry TTL 255
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  auto addr = asio::ip::make_address(impl->opts.bind_address, ec);
  if (ec) return fail(ErrorKind::Invalid, "mdns bind address: " + ec.message());
  sock.bind({addr, impl->opts.port}, ec);
  if (ec)
    return fail(ErrorKind::Unavailable,
                fmt::format("bind mdns port {}: {}", impl->opts.port, ec.message()));
  if (impl->opts.ipv6) {
    if (auto st = open6(impl->sock6, impl->opts); !st) {
      boost::system::error_code ignored;
      // open6 can fail after the socket was opened, at bind for instance. Closing it makes
      // is_open() false, which is what the sending, joining and receiving code checks.
      impl->sock6.close(ignored);
      impl->opts.log.debug("mdns", {{"msg", "IPv4 only: " + st.error().message()}});
    }
  }
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

// Blocks until ctx is done or a handler throws. An exception returns an error at once, without the
// goodbye below.
Status Responder::run(const Context& ctx) {
  Impl& m = *impl_;
  // stop is posted, so it runs as a handler of its own and does not cut into one that is halfway
  // through.
  auto stop = ctx.on_done([&m] { asio::post(m.io, [&m] { m.io.stop(); }); });
  asio::post(m.io, [&m] {
    m.relist();
    m.receive(m.sock);
    if (m.sock6.is_open()) m.receive(m.sock6);
    m.start_probing();
  });
  try {
    m.io.run();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, std::string("mdns: ") + e.what());
  }
  // Caches drop the records at once instead of keeping them for their TTL.
  if (m.phase != Impl::Phase::Probing || m.step > 0) m.announce(0);
  return ok();
}

// Can be called from any thread, since the work is posted to the io thread; until it runs there,
// instance() still gives the old name. The goodbye must come before the change because announce
// reads the current service.
void Responder::rename(std::string instance) {
  Impl& m = *impl_;
  asio::post(m.io, [&m, instance = std::move(instance)] {
    if (m.phase != Impl::Phase::Probing) m.announce(0);  // goodbye under the old name
    {
      std::lock_guard lock(m.mu);
      m.service.instance = instance;
    }
    // A later conflict then counts from the new name, starting again at "(2)".
    m.base_name = instance;
    m.conflicts = 0;
    m.timer.cancel();
    m.start_probing();
  });
}

// The name in use now, which may carry a " (n)" suffix the caller never asked for.
std::string Responder::instance() const {
  return impl_->current().instance;
}

// Asks the socket rather than the options, so if port 0 was requested this gives the one the
// system chose. IPv6 binds separately and may then differ, hence port6.
uint16_t Responder::port() const {
  boost::system::error_code ec;
  auto ep = impl_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

uint16_t Responder::port6() const {
  if (!impl_->sock6.is_open()) return 0;
  boost::system::error_code ec;
  auto ep = impl_->sock6.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace vc::discovery
