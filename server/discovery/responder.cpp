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
  n.insert(n.begin(), s.instance);
  return n;
}
dns::Name host_full(const Service& s) {
  return {s.host, "local"};
}

bool in_prefix(uint32_t a, uint32_t net, int prefix) {
  if (prefix <= 0) return true;
  const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  return (a & mask) == (net & mask);
}

}  // namespace

std::vector<Interface> system_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    const unsigned f = i->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    out.push_back({.name = i->ifa_name,
                   .index = ::if_nametoindex(i->ifa_name),
                   .addr = ntohl(a->sin_addr.s_addr),
                   .prefix = __builtin_popcount(m->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<dns::Record> service_records(const Service& s, const Interface& iface,
                                         std::optional<uint32_t> ttl_cap) {
  auto ttl = [&](uint32_t t) { return ttl_cap ? std::min(t, *ttl_cap) : t; };
  const uint16_t unique = dns::kClassIn | dns::kCacheFlushBit;
  const dns::Name svc = service_name(s), inst = instance_full(s), host = host_full(s);
  return {
      {svc, dns::kTypePtr, dns::kClassIn, ttl(kOtherTtl), dns::name_wire(inst)},
      {dns::name_of("_services._dns-sd._udp.local"), dns::kTypePtr, dns::kClassIn, ttl(kOtherTtl),
       dns::name_wire(svc)},
      {inst, dns::kTypeSrv, unique, ttl(kHostTtl), dns::srv_data(s.port, host)},
      {inst, dns::kTypeTxt, unique, ttl(kOtherTtl), dns::txt_data(s.txt)},
      {host, dns::kTypeA, unique, ttl(kHostTtl), dns::a_data(iface.addr)},
      {inst, dns::kTypeNsec, unique, ttl(kHostTtl),
       dns::nsec_data(inst, {dns::kTypeTxt, dns::kTypeSrv})},
      {host, dns::kTypeNsec, unique, ttl(kHostTtl), dns::nsec_data(host, {dns::kTypeA})},
  };
}

bool source_allowed(uint32_t src, const Interface& iface, const std::vector<Interface>& all) {
  if (in_prefix(src, iface.addr, iface.prefix)) return true;
  if ((src & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254/16
  for (const auto& i : all)
    if (i.addr == src) return true;
  return false;
}

std::optional<Reply> answer(const Service& s, const dns::Message& query, uint16_t src_port,
                            const Interface& iface) {
  if (query.response() || query.questions.empty()) return std::nullopt;
  const bool one_shot = src_port != kMdnsPort;
  bool unicast = one_shot;
  const std::optional<uint32_t> cap =
      one_shot ? std::optional<uint32_t>(kUnicastTtlCap) : std::nullopt;
  const std::vector<dns::Record> all = service_records(s, iface, cap);
  // The records by role, in service_records' order.
  const dns::Record &ptr = all[0], &services = all[1], &srv = all[2], &txt = all[3], &a = all[4],
                    &nsec_inst = all[5], &nsec_host = all[6];
  dns::Message out{.id = one_shot ? query.id : uint16_t{0}, .flags = 0x8400};
  auto add = [](std::vector<dns::Record>& list, const dns::Record& r) {
    for (const auto& x : list)
      if (x.type == r.type && dns::same_name(x.name, r.name)) return;
    list.push_back(r);
  };
  bool asked_any = false;
  for (const auto& q : query.questions) {
    if ((q.klass & 0x7FFF) != dns::kClassIn && (q.klass & 0x7FFF) != 255) continue;
    const bool any = q.type == dns::kTypeAny;
    std::vector<const dns::Record*> hits;
    for (const auto* r : {&ptr, &services, &srv, &txt, &a}) {
      if (dns::same_name(q.name, r->name) && (any || q.type == r->type)) hits.push_back(r);
    }
    // A question about our names for a type we have not: the NSEC says so.
    if (hits.empty()) {
      if (dns::same_name(q.name, a.name)) hits.push_back(&nsec_host);
      if (dns::same_name(q.name, srv.name)) hits.push_back(&nsec_inst);
    }
    if (hits.empty()) continue;
    asked_any = true;
    if (q.unicast()) unicast = true;
    for (const auto* r : hits) add(out.answers, *r);
  }
  if (!asked_any) return std::nullopt;
  for (const auto& r : std::vector<dns::Record>(out.answers)) {
    if (r.type == dns::kTypePtr && dns::same_name(r.name, ptr.name)) {
      add(out.additional, srv);
      add(out.additional, txt);
      add(out.additional, a);
      add(out.additional, nsec_host);
    } else if (r.type == dns::kTypeSrv) {
      add(out.additional, a);
      add(out.additional, nsec_host);
    }
  }
  // A one-shot resolver expects its question back.
  if (one_shot) out.questions = query.questions;
  return Reply{dns::write(out), unicast};
}

struct Responder::Impl {
  Options opts;
  asio::io_context io;
  udp::socket sock{io};
  asio::steady_timer timer{io};
  asio::steady_timer relist_timer{io};
  std::vector<Interface> ifaces;  // touched only on the io thread
  std::string base_name;          // the name asked for, before any " (n)"
  int conflicts = 0;
  enum class Phase { Probing, Announcing, Steady } phase = Phase::Probing;
  int step = 0;
  mutable std::mutex mu;
  Service service;  // guarded by mu (written on the io thread)

  Service current() const {
    std::lock_guard lock(mu);
    return service;
  }

  void send(const std::string& packet, const udp::endpoint& to, const Interface* via) {
    boost::system::error_code ec;
    if (via && opts.join_multicast) {
      in_addr a{htonl(via->addr)};
      ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    }
    sock.send_to(asio::buffer(packet), to, 0, ec);
    if (ec) opts.log.debug("mdns", {{"msg", "send failed: " + ec.message()}});
  }
  udp::endpoint group() const {
    if (opts.group_to) return {asio::ip::make_address(opts.group_to->first), opts.group_to->second};
    return {asio::ip::address_v4(kMdnsGroup), kMdnsPort};
  }

  // Every record of the service on every interface, to the group.
  void announce(std::optional<uint32_t> ttl_cap) {
    const Service s = current();
    for (const auto& i : ifaces) {
      dns::Message m{.flags = 0x8400, .answers = service_records(s, i, ttl_cap)};
      send(dns::write(m), group(), &i);
    }
  }
  void probe() {
    const Service s = current();
    for (const auto& i : ifaces) {
      auto recs = service_records(s, i);
      dns::Message m;
      m.questions = {{instance_full(s), dns::kTypeAny, dns::kClassIn | dns::kUnicastBit},
                     {host_full(s), dns::kTypeAny, dns::kClassIn | dns::kUnicastBit}};
      m.authority = {recs[2], recs[3], recs[4]};
      send(dns::write(m), group(), &i);
    }
  }

  void join(const Interface& i) {
    if (!opts.join_multicast) return;
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    mr.imr_interface.s_addr = htonl(i.addr);
    // Already a member after a re-list: nothing to do.
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  void relist() {
    ifaces = opts.interfaces ? opts.interfaces() : system_interfaces();
    for (const auto& i : ifaces) join(i);
    relist_timer.expires_after(opts.relist);
    relist_timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) relist();
    });
  }

  void start_probing() {
    phase = Phase::Probing;
    step = 0;
    next_step();
  }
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
      opts.log.info("mdns", {{"msg", "announcing " + dns::dotted(instance_full(s))}});
    }
    if (phase == Phase::Announcing) {
      announce(std::nullopt);
      if (++step < 2) return after(opts.announce_gap);
      phase = Phase::Steady;
    }
  }
  void after(Duration d) {
    timer.expires_after(d);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) next_step();
    });
  }

  // Another responder answers for our instance name with other data.
  bool conflicting(const dns::Message& m) const {
    if (!m.response() || phase != Phase::Probing) return false;
    const Service s = current();
    const dns::Name mine = instance_full(s);
    for (const auto& r : m.answers) {
      if (!dns::same_name(r.name, mine)) continue;
      if (r.type == dns::kTypeSrv && r.rdata == dns::srv_data(s.port, host_full(s))) continue;
      if (r.type == dns::kTypeTxt && r.rdata == dns::txt_data(s.txt)) continue;
      return true;
    }
    return false;
  }

  void on_conflict() {
    ++conflicts;
    const std::string next = fmt::format("{} ({})", base_name, conflicts + 1);
    opts.log.info("mdns", {{"msg", "name in use, probing for " + next}});
    {
      std::lock_guard lock(mu);
      service.instance = next;
    }
    timer.cancel();
    start_probing();
  }

  void receive() {
    sock.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
      read_one();
      receive();
    });
  }
  void read_one() {
    char buf[9000];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) return;
    unsigned index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    const Interface* iface = nullptr;
    for (const auto& i : ifaces)
      if (i.index == index) iface = &i;
    const uint32_t src = ntohl(from.sin_addr.s_addr);
    const uint16_t src_port = ntohs(from.sin_port);
    // Off the link, or on an interface we do not serve: not answered.
    if (!iface || !source_allowed(src, *iface, ifaces)) return;
    auto m = dns::parse(std::string_view(buf, static_cast<size_t>(n)));
    if (!m) return;
    if (conflicting(*m)) return on_conflict();
    auto reply = answer(current(), *m, src_port, *iface);
    if (!reply) return;
    if (reply->unicast) {
      send(reply->packet, {asio::ip::address_v4(src), src_port}, nullptr);
    } else {
      send(reply->packet, group(), iface);
    }
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::~Responder() = default;

Result<std::unique_ptr<Responder>> Responder::create(Options o, Service s) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(o);
  impl->base_name = s.instance;
  impl->service = std::move(s);
  boost::system::error_code ec;
  auto& sock = impl->sock;
  sock.open(udp::v4(), ec);
  if (ec) return fail(ErrorKind::Unavailable, "open mdns socket: " + ec.message());
  const int one = 1;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  const int ttl = 255;  // RFC 6762: link-local messages carry TTL 255
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  auto addr = asio::ip::make_address(impl->opts.bind_address, ec);
  if (ec) return fail(ErrorKind::Invalid, "mdns bind address: " + ec.message());
  sock.bind({addr, impl->opts.port}, ec);
  if (ec)
    return fail(ErrorKind::Unavailable,
                fmt::format("bind mdns port {}: {}", impl->opts.port, ec.message()));
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Status Responder::run(const Context& ctx) {
  Impl& m = *impl_;
  auto stop = ctx.on_done([&m] { asio::post(m.io, [&m] { m.io.stop(); }); });
  asio::post(m.io, [&m] {
    m.relist();
    m.receive();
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

void Responder::rename(std::string instance) {
  Impl& m = *impl_;
  asio::post(m.io, [&m, instance = std::move(instance)] {
    if (m.phase != Impl::Phase::Probing) m.announce(0);  // goodbye under the old name
    {
      std::lock_guard lock(m.mu);
      m.service.instance = instance;
    }
    m.base_name = instance;
    m.conflicts = 0;
    m.timer.cancel();
    m.start_probing();
  });
}

std::string Responder::instance() const {
  return impl_->current().instance;
}

uint16_t Responder::port() const {
  boost::system::error_code ec;
  auto ep = impl_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace vc::discovery
