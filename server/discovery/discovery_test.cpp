/*
 * Checks the mDNS announcement from the inside out: first the pure functions (names, answers,
 * source filter, packet parser), then a running Advertiser. The pure tests build a query, pass it
 * to answer with a made-up interface and parse the reply again, so no socket is needed. The
 * loopback tests run the Advertiser on its own thread and redirect its group traffic to a Peer
 * socket, where they read the messages in the order they were sent. The last test uses the real
 * port and multicast groups, and runs only when an environment variable says it is in its own
 * network namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "discovery/advertiser.h"
#include "discovery/dns.h"
#include "discovery/responder.h"
#include "testing/testing.h"

namespace vc::discovery {
namespace {

using dns::Message;
using dns::Question;

TEST(InstanceName, FromServerNames) {
  // 62 + 2 + 6 = 70 bytes: the 63-byte limit falls between the two bytes of the accented letter,
  // so the whole letter has to go and 62 bytes remain.
  const std::string seventy = std::string(62, 'a') + "\u00e9" + std::string(6, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"Living.Room", "Living Room"}, {"", "VellumCast"}, {"   ", "VellumCast"},
      {"...", "VellumCast"},          {" .Den. ", "Den"}, {seventy, std::string(62, 'a')},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(instance_name(in), want);
  }
}

// Addresses are plain integers with the first octet on top: 0xC0, 0xA8, 0x01, 0x05. The interface
// has no IPv6 address, which the AAAA cases below rely on.
const Interface kLan{
    .name = "eth0", .index = 2, .addr = 0xC0A80105, .prefix = 24};  // 192.168.1.5/24

// The host name comes from the id's first eight characters, so the tests expect
// vellumcast-0123abcd.local.
Service service() {
  return service_for({.id = "0123abcd0123abcd0123abcd0123abcd",
                      .name = "Den",
                      .version = "1.2.3",
                      .api_level = 46,
                      .port = 27587});
}

// The QU wish travels as an extra bit in the question's class, not as a field of its own. The id
// stays 0 unless a test wants to see whether it is echoed.
Message query(std::string name, uint16_t type, bool qu = false, uint16_t id = 0) {
  Message m{.id = id};
  // The cast is needed because | yields an int, which braces would refuse to narrow to 16 bits.
  m.questions.push_back(
      Question{dns::name_of(name), type,
               static_cast<uint16_t>(dns::kClassIn | (qu ? dns::kUnicastBit : 0))});
  return m;
}

// Gives the first match, or nullptr when the type is absent. The pointer leads into rs, so the
// parsed message must outlive it.
const dns::Record* find(const std::vector<dns::Record>& rs, uint16_t type) {
  for (const auto& r : rs)
    if (r.type == type) return &r;
  return nullptr;
}

TEST(Answer, BrowseGetsTheServiceWithExactlyFourTxtKeys) {
  auto reply = answer(service(), query("_vellumcast._tcp.local", dns::kTypePtr), 5353, kLan);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->unicast);
  auto m = dns::parse(reply->packet);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0);
  // Only the PTR is an answer; SRV, TXT, A and NSEC ride along as additional records, which spares
  // the asker further queries.
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].rdata, dns::name_wire(dns::name_of("Den._vellumcast._tcp.local")));
  const dns::Record* txt = find(m->additional, dns::kTypeTxt);
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(dns::txt_strings(txt->rdata),
            (std::vector<std::string>{"path=/", "id=0123abcd0123abcd0123abcd0123abcd",
                                      "version=1.2.3", "api=46"}));
  const dns::Record* srv = find(m->additional, dns::kTypeSrv);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->rdata, dns::srv_data(27587, dns::name_of("vellumcast-0123abcd.local")));
  const dns::Record* a = find(m->additional, dns::kTypeA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rdata, dns::a_data(kLan.addr));  // the receiving interface's address
  EXPECT_NE(find(m->additional, dns::kTypeNsec), nullptr);
}

TEST(Answer, OneShotAndQuQueriesAreAnsweredToTheAsker) {
  struct Case {
    const char* name;
    uint16_t port;
    bool qu;
    bool unicast;
    uint16_t id;
    bool capped;
  };
  // The source port decides first: a query from a port other than 5353 comes from a plain DNS
  // resolver, which needs its id and question back to match the reply. The QU query comes from
  // 5353, so it is answered directly too, but in mDNS form with id 0 and no question. All three
  // queries carry id 77, so an id of 0 shows that it was dropped.
  const Case cases[] = {
      {"one-shot resolver", 41000, false, true, 77, true},
      {"QU question", 5353, true, true, 0, false},
      {"plain mDNS query", 5353, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = answer(service(), query("Den._vellumcast._tcp.local", dns::kTypeAny, c.qu, 77),
                        c.port, kLan);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->unicast, c.unicast);
    auto m = dns::parse(reply->packet);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->questions.size(), c.port != 5353 ? 1u : 0u);
    ASSERT_FALSE(m->answers.empty());
    // A one-shot resolver does not follow the group and would miss a goodbye, so what it caches
    // must expire soon.
    for (const auto& r : m->answers)
      if (c.capped) {
        EXPECT_LE(r.ttl, 10u);
      }
  }
  // Other names, and AAAA for our host (NSEC: there is none).
  EXPECT_FALSE(answer(service(), query("_other._tcp.local", dns::kTypePtr), 5353, kLan));
  auto aaaa = answer(service(), query("vellumcast-0123abcd.local", dns::kTypeAaaa), 5353, kLan);
  // A reply is expected even though there is no AAAA: the NSEC in it is a definite no, where
  // silence would leave the asker waiting.
  ASSERT_TRUE(aaaa.has_value());
  EXPECT_EQ(dns::parse(aaaa->packet)->answers.at(0).type, dns::kTypeNsec);
  // Responses are never answered.
  Message resp = query("_vellumcast._tcp.local", dns::kTypePtr);
  // The top bit, 0x8000, marks a DNS message as a response. The question is one that was answered
  // above, so the flags alone must cause the refusal.
  resp.flags = 0x8400;
  EXPECT_FALSE(answer(service(), resp, 5353, kLan));
}

TEST(SourceAllowed, OnlyTheLinkAndThisHost) {
  const std::vector<Interface> all{kLan,
                                   {.name = "wg0", .index = 3, .addr = 0x0A000001, .prefix = 24}};
  EXPECT_TRUE(source_allowed(0xC0A80163, kLan, all));   // 192.168.1.99
  EXPECT_TRUE(source_allowed(0xA9FE0102, kLan, all));   // 169.254.1.2
  EXPECT_TRUE(source_allowed(0x0A000001, kLan, all));   // this host
  EXPECT_FALSE(source_allowed(0xC0A80201, kLan, all));  // 192.168.2.1: another subnet
  EXPECT_FALSE(source_allowed(0x08080808, kLan, all));  // off the link
}

// Uses EXPECT because ASSERT needs a function returning void. A text that does not parse fails the
// test and leaves the address all zero.
Ip6 ip6(const char* text) {
  Ip6 a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Keeps the order of the records, so comparing the result with a list checks count, order and
// content at once; an empty list demands that the type is absent.
std::vector<std::string> rdata_of(const std::vector<dns::Record>& rs, uint16_t type) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    if (r.type == type) out.push_back(r.rdata);
  return out;
}

// Each family's address records come from the receiving interface, and the
// host's NSEC names exactly the kinds it has, so a resolver neither waits
// for an AAAA that never comes nor is told there is none when there is.
TEST(Answer, AddressesOfEachFamilyAndTheNsecThatNamesThem) {
  const Interface dual{.name = "eth0",
                       .index = 2,
                       .addr = 0xC0A80105,
                       .prefix = 24,
                       .addrs6 = {{ip6("fe80::1"), 64}, {ip6("fd00:1::5"), 64}}};
  // No addr is given, and the cases below expect that to mean no IPv4: a query for A gets the NSEC
  // instead.
  const Interface only6{.name = "wlan0", .index = 4, .addrs6 = {{ip6("fe80::9"), 64}}};
  const std::string host = "vellumcast-0123abcd.local";
  struct Case {
    const char* name;
    const Interface* iface;
    uint16_t type;
    // The rdata expected in the answer section. Both lists are checked in each case, so an address
    // of the family not asked for would fail it.
    std::vector<std::string> a, aaaa;
    bool nsec;  // the answer is the NSEC alone
    std::vector<uint16_t> nsec_types;
  };
  const Case cases[] = {
      {"AAAA on both families",
       &dual,
       dns::kTypeAaaa,
       {},
       {dns::aaaa_data(ip6("fe80::1")), dns::aaaa_data(ip6("fd00:1::5"))},
       false,
       {}},
      {"A on both families", &dual, dns::kTypeA, {dns::a_data(0xC0A80105)}, {}, false, {}},
      {"A on IPv6 only", &only6, dns::kTypeA, {}, {}, true, {dns::kTypeAaaa}},
      {"AAAA on IPv4 only", &kLan, dns::kTypeAaaa, {}, {}, true, {dns::kTypeA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = answer(service(), query(host, c.type), 5353, *c.iface);
    ASSERT_TRUE(reply.has_value());
    auto m = dns::parse(reply->packet);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(rdata_of(m->answers, dns::kTypeA), c.a);
    EXPECT_EQ(rdata_of(m->answers, dns::kTypeAaaa), c.aaaa);
    if (c.nsec) {
      ASSERT_EQ(m->answers.size(), 1u);
      // The NSEC lists the types the host does have, not the one asked for: A asked on wlan0 gives
      // an NSEC naming AAAA alone.
      EXPECT_EQ(m->answers[0].rdata, dns::nsec_data(dns::name_of(host), c.nsec_types));
    }
  }
  // A browse on a dual interface carries every address beside SRV and TXT.
  auto browse = answer(service(), query("_vellumcast._tcp.local", dns::kTypePtr), 5353, dual);
  ASSERT_TRUE(browse.has_value());
  auto m = dns::parse(browse->packet);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(rdata_of(m->additional, dns::kTypeA).size(), 1u);
  EXPECT_EQ(rdata_of(m->additional, dns::kTypeAaaa).size(), 2u);
  // With both families present the NSEC names both types, and there is one NSEC for the host, not
  // one per family.
  EXPECT_EQ(rdata_of(m->additional, dns::kTypeNsec),
            (std::vector<std::string>{
                dns::nsec_data(dns::name_of(host), {dns::kTypeA, dns::kTypeAaaa})}));
}

TEST(SourceAllowed, IPv6OnlyTheLinkAndThisHost) {
  const Interface lan{.name = "eth0", .index = 2, .addrs6 = {{ip6("fd00:1::5"), 64}}};
  // The /120 leaves the last eight bits free, so fd99::2 is a neighbour on wg0. It must still be
  // refused here, because the packet is taken to have arrived on eth0.
  const std::vector<Interface> all{lan,
                                   {.name = "wg0", .index = 3, .addrs6 = {{ip6("fd99::1"), 120}}}};
  // Link-local is decided by the first ten bits: 0xfebf & 0xffc0 is 0xfe80, so febf::1 still
  // belongs, although it looks unlike fe80.
  const std::pair<const char*, bool> cases[] = {
      {"fd00:1::99", true},          // the interface's own prefix
      {"fe80::1234", true},          // link-local
      {"febf::1", true},             // still fe80::/10
      {"fd99::1", true},             // this host, on another interface
      {"fd00:2::1", false},          // another prefix
      {"fd99::2", false},            // the other interface's prefix, not this one's
      {"2001:db8::1", false},        // off the link
      {"::ffff:192.168.1.5", false}  // a mapped IPv4 address is no IPv6 neighbour
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(source_allowed(ip6(text), lan, all), want);
  }
}

// ::1 as sixteen bytes in network order, the form Interface and aaaa_data take; the system's
// in6addr_loopback is of another type.
Ip6 in6addr_loopback_bytes() {
  Ip6 a{};
  a[15] = 1;
  return a;
}

// The twelve bytes of a DNS header: id 1, flags 0, then four 16-bit counts. Just the low byte of
// qd and an is written, so a count can go up to 255. What follows the header starts at offset 12.
std::string header(uint16_t qd, uint16_t an = 0) {
  std::string h = {0, 1, 0, 0, 0, static_cast<char>(qd), 0, static_cast<char>(an), 0, 0, 0, 0};
  return h;
}

TEST(Parse, BadPacketsAreDropped) {
  // Type 12 (PTR) and class 1 (IN), the four bytes after a question's name. The explicit length is
  // needed because the literal starts with a zero byte and would otherwise end there.
  const std::string tail = std::string("\x00\x0c\x00\x01", 4);
  // Offsets count from the packet's start. 0xc020 points to 32, past the end of this 18-byte
  // packet, and 0xc00c points to 12, where the pointer itself stands, so following it would never
  // end. A length byte has to be below 64 because its top two bits select the kind of label: 11 is
  // a pointer, and 10, as in 0x80, is reserved.
  const std::pair<const char*, std::string> cases[] = {
      {"short header", std::string(5, '\0')},
      {"pointer forwards", header(1) + std::string("\xc0\x20", 2) + tail},
      {"pointer to itself", header(1) + std::string("\xc0\x0c", 2) + tail},
      {"label over 63", header(1) + std::string(1, 64) + std::string(64, 'a') + '\0' + tail},
      {"name over 255", header(1) +
                            [] {
                              std::string n;
                              // Five labels of 1 + 60 bytes and the closing zero make 306 bytes.
                              // Each label is legal by itself, so only the limit on the whole name
                              // can reject this one.
                              for (int i = 0; i < 5; ++i)
                                n += std::string(1, 60) + std::string(60, 'a');
                              return n + '\0';
                            }() +
                            tail},
      {"reserved label kind", header(1) + std::string("\x80\x01", 2) + tail},
      {"cut short", header(1) + std::string(1, 3) + "ab"},
      {"counts larger than the packet", header(200)},
      {"trailing bytes", header(1) + std::string(1, '\0') + tail + "x"},
  };
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dns::parse(packet).has_value());
  }
  // A backwards pointer is fine.
  std::string ok = header(2) + std::string(1, 3) + "abc" + std::string("\x05local\x00", 7) + tail +
                   std::string("\xc0\x0c", 2) + tail;
  // The second question's name is just 0xc00c, a pointer back to offset 12, where the first
  // question wrote abc.local. The length byte 3 is a string of its own because "\x03abc" would be
  // read as one long hex escape.
  auto m = dns::parse(ok);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(dns::dotted(m->questions[1].name), "abc.local");
}

TEST(Parse, MutatedQueriesNeverBreakTheResponder) {
  const std::string good = dns::write(query("_vellumcast._tcp.local", dns::kTypePtr)) +
                           std::string();  // a valid query to start from
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(41);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p = good;
    // One to four edits: few enough that some packets still parse and reach answer, where a
    // heavily damaged one would stop at the parser.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          p[rng() % p.size()] = static_cast<char>(rng());
          break;
        case 1:
          p.erase(rng() % p.size(), 1);
          break;
        default:
          p.insert(p.begin() + static_cast<long>(rng() % p.size()), static_cast<char>(rng()));
      }
      // An empty string would make p.size() zero and the % in the next edit undefined.
      if (p.empty()) p = good;
    }
    auto m = dns::parse(p);
    // Being dropped is a fine outcome for a damaged packet. What is tested is that parsing returns
    // at all, and that a reply to a packet that did parse can be parsed itself.
    if (!m) continue;
    ++parsed;
    auto reply = answer(service(), *m, 5353, kLan);
    if (reply) {
      EXPECT_TRUE(dns::parse(reply->packet).has_value());
    }
  }
  // Without this the test would pass even if the parser rejected every packet and answer was never
  // called.
  EXPECT_GT(parsed, 0);
}

// A UDP socket on 127.0.0.1 (or ::1) standing in for the group and for
// other hosts.
class Peer {
 public:
  // Binding to port 0 lets the system choose a free port, so tests can run side by side;
  // getsockname then tells which one it was. The receive time-out makes a missing message fail the
  // test rather than hang it.
  explicit Peer(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a = loopback(0);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    timeval tv{.tv_sec = 5, .tv_usec = 0};  // a bound on a wait, not a pause
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Gives nullopt after five seconds of silence, and also for a datagram that does not parse, so
  // until gives up at a malformed message instead of skipping it.
  std::optional<Message> next() {
    char buf[9000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto m = dns::parse(std::string_view(buf, static_cast<size_t>(n)));
    return m ? std::optional<Message>(*m) : std::nullopt;
  }
  void send(const Message& m, uint16_t to) {
    const std::string p = dns::write(m);
    sockaddr_storage a = loopback(to);
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a),
             v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  // Reads until a message that pred accepts (at most 50 messages).
  std::optional<Message> until(const std::function<bool(const Message&)>& pred) {
    // Messages that pred turns down are consumed, so calls to until must follow the order in which
    // the responder sends. pred sees each message once and may count as it goes.
    for (int i = 0; i < 50; ++i) {
      auto m = next();
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }

 private:
  // sockaddr_storage is large enough for either family; callers pass the length of the one v6_
  // selects.
  sockaddr_storage loopback(uint16_t port) const {
    sockaddr_storage a{};
    if (v6_) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      a6->sin6_addr = in6addr_loopback;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
  }
  bool v6_ = false;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The last argument chooses the kind: non-zero looks for a live announcement (SRV with a TTL above
// 0), zero for a goodbye (TTL 0). The first SRV record under the instance's name decides.
bool announces(const Message& m, const std::string& instance, uint32_t ttl_nonzero_or_zero) {
  if (!m.response()) return false;
  for (const auto& r : m.answers)
    if (r.type == dns::kTypeSrv && dns::dotted(r.name) == instance + "._vellumcast._tcp.local")
      return ttl_nonzero_or_zero ? r.ttl > 0 : r.ttl == 0;
  return false;
}
// Looks at the first question only. Nothing here tells a probe from an ordinary query for the same
// name, so it suits sockets that receive just the responder's traffic.
bool probes(const Message& m, const std::string& instance) {
  return !m.response() && !m.questions.empty() &&
         dns::dotted(m.questions[0].name) == instance + "._vellumcast._tcp.local";
}

// The responder on loopback: group messages go to the peer's socket, the
// interface list is injected, nothing is sent to the machine's networks.
TEST(ResponderLoopback, ProbesAnnouncesAnswersRenamesAndSaysGoodbye) {
  Peer group;
  Peer asker;
  const Interface lo{
      .name = "lo", .index = ::if_nametoindex("lo"), .addr = 0x7F000001, .prefix = 8};
  auto [logger, logs] = vc::testing::LogRecorder::make();
  // Port 0 avoids the machine's real mDNS port, and a.port() tells the tests where to send.
  // group_to replaces the multicast group with the group peer's socket.
  auto adv = Advertiser::New(
      {.id = "0123abcd0123abcd", .name = "Den", .version = "1.2.3", .api_level = 46, .port = 27587},
      logger,
      {.port = 0,
       .bind_address = "127.0.0.1",
       .join_multicast = false,
       .interfaces = [lo] { return std::vector<Interface>{lo}; },
       .group_to = std::pair<std::string, uint16_t>{"127.0.0.1", group.port()},
       .ipv6 = false,
       // Long enough for the conflicting answer to land while probing.
       .probe_gap = std::chrono::milliseconds(100),
       .announce_gap = std::chrono::milliseconds(5)});
  ASSERT_TRUE(adv.has_value()) << adv.error().message();
  Advertiser& a = **adv;
  CancelSource stop(Context::background());
  // run blocks until its context ends, so it needs a thread of its own; the test talks to it
  // through sockets and rename.
  std::thread runner([&] { a.run(stop.context()); });

  // Three probes, then two announcements.
  int seen_probes = 0;
  // Counts the probes while waiting, so the number is complete when the first announcement
  // arrives.
  auto first = group.until([&](const Message& m) {
    if (probes(m, "Den")) ++seen_probes;
    return announces(m, "Den", 1);
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(seen_probes, 3);
  ASSERT_TRUE(group.until([](const Message& m) { return announces(m, "Den", 1); }));

  // A one-shot query from another port gets its own answer, id echoed.
  asker.send(query("_vellumcast._tcp.local", dns::kTypePtr, false, 4242), a.port());
  auto got = asker.next();
  ASSERT_TRUE(got.has_value());
  // The asker's port is one the system chose, not 5353, so this takes the one-shot path: id kept
  // and TTLs capped.
  EXPECT_EQ(got->id, 4242);
  const dns::Record* txt = find(got->additional, dns::kTypeTxt);
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(dns::txt_strings(txt->rdata).size(), 4u);
  for (const auto& r : got->additional) EXPECT_LE(r.ttl, 10u);

  // A rename says goodbye under the old name, then probes the new one.
  a.rename("Living.Room");
  // The goodbye makes listeners drop the old name at once instead of keeping it until its TTL runs
  // out.
  ASSERT_TRUE(group.until([](const Message& m) { return announces(m, "Den", 0); }));
  ASSERT_TRUE(group.until([](const Message& m) { return probes(m, "Living Room"); }));
  // Someone else answers for the new name while we probe: we take "(2)".
  Message theirs{.flags = 0x8400};
  // A conflict needs the same name and type with different data: here an SRV that points to port
  // 80 on another host. It must arrive before the probing of "Living Room" ends, since a name is
  // only claimed after that.
  theirs.answers.push_back({dns::name_of("Living Room._vellumcast._tcp.local"), dns::kTypeSrv,
                            dns::kClassIn, 120,
                            dns::srv_data(80, dns::name_of("someone-else.local"))});
  asker.send(theirs, a.port());
  ASSERT_TRUE(group.until([](const Message& m) { return announces(m, "Living Room (2)", 1); }));
  // instance() reports the name really in use, which can differ from the one given to rename.
  EXPECT_EQ(a.instance(), "Living Room (2)");
  // The responder's own lines (announcing, the name taken) are debug only.
  int mdns = 0;
  for (const log::Record& r : logs->records()) {
    if (r.message != "mdns") continue;
    ++mdns;
    EXPECT_EQ(r.level, static_cast<int>(log::Level::Debug));
  }
  // Guards the loop above, which would also pass if no such line had been logged.
  EXPECT_GT(mdns, 0);

  // Once run has returned, the goodbye is already waiting in the group socket, so it can be read
  // after the join.
  stop.cancel();
  runner.join();
  // The last word is a goodbye.
  EXPECT_TRUE(group.until([](const Message& m) {
    // Live announcements still in the queue have a non-zero TTL and are passed over until the
    // goodbye turns up.
    for (const auto& r : m.answers)
      if (r.type == dns::kTypeSrv) return r.ttl == 0;
    return false;
  }));
}

// The IPv6 side on ::1: probes and announcements reach the IPv6 group as
// they reach the IPv4 one, and a one-shot query over IPv6 is answered with
// the interface's IPv6 address.
TEST(ResponderLoopback, SpeaksOverIPv6Too) {
  Peer group(false);
  Peer group6(true);
  Peer asker6(true);
  // The /128 covers ::1 and nothing else, so the IPv6 asker counts as this host.
  const Interface lo{.name = "lo",
                     .index = ::if_nametoindex("lo"),
                     .addr = 0x7F000001,
                     .prefix = 8,
                     .addrs6 = {{in6addr_loopback_bytes(), 128}}};
  auto adv = Advertiser::New(
      {.id = "0123abcd0123abcd", .name = "Den", .version = "1.2.3", .api_level = 46, .port = 27587},
      vc::testing::LogRecorder::make().first,
      {.port = 0,
       .bind_address = "127.0.0.1",
       .join_multicast = false,
       .interfaces = [lo] { return std::vector<Interface>{lo}; },
       .group_to = std::pair<std::string, uint16_t>{"127.0.0.1", group.port()},
       .bind_address6 = "::1",
       .group6_to = std::pair<std::string, uint16_t>{"::1", group6.port()},
       .probe_gap = std::chrono::milliseconds(5),
       .announce_gap = std::chrono::milliseconds(5)});
  ASSERT_TRUE(adv.has_value()) << adv.error().message();
  Advertiser& a = **adv;
  // A port of 0 means the responder has no IPv6 socket, so the rest of the test would only run
  // into time-outs.
  ASSERT_NE(a.port6(), 0) << "this machine has no IPv6 loopback";
  CancelSource stop(Context::background());
  std::thread runner([&] { a.run(stop.context()); });

  int probes6 = 0;
  ASSERT_TRUE(group6.until([&](const Message& m) {
    if (probes(m, "Den")) ++probes6;
    return announces(m, "Den", 1);
  }));
  // Counted on the IPv6 socket alone: each family gets the full three probes, not a share of them.
  EXPECT_EQ(probes6, 3);
  // The IPv4 probes have queued up in this socket meanwhile; until reads past them to the
  // announcement.
  ASSERT_TRUE(group.until([](const Message& m) { return announces(m, "Den", 1); }));

  asker6.send(query("vellumcast-0123abcd.local", dns::kTypeAaaa, false, 606), a.port6());
  auto got = asker6.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, 606);
  // The whole answer is this one address, so the responder took it from the injected interface and
  // not from the machine's own list.
  EXPECT_EQ(rdata_of(got->answers, dns::kTypeAaaa),
            (std::vector<std::string>{dns::aaaa_data(in6addr_loopback_bytes())}));

  stop.cancel();
  runner.join();
  EXPECT_TRUE(group6.until([](const Message& m) { return announces(m, "Den", 0); }));
}

}  // namespace
}  // namespace vc::discovery

namespace vc::discovery {
namespace {

// End to end over a veth pair in a network namespace of its own (run by
// discovery_netns.sh under `unshare -n`, as root): the real responder on
// port 5353 with the system's interfaces, asked over multicast from the
// pair's other end. Skipped anywhere else, so it never touches the
// machine's own networks.
// Asks the group from the pair's other end (v1) until an answer with the
// query's id comes back: the responder may still be probing, so a bounded
// number of tries, each wait bounded by the socket's time-out.
std::optional<Message> ask_from_v1(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage me{}, group{};
  socklen_t len = 0;
  if (v6) {
    auto* m6 = reinterpret_cast<sockaddr_in6*>(&me);
    m6->sin6_family = AF_INET6;
    // Any port but 5353 makes this a one-shot query, so the reply comes straight back to this
    // socket with the id kept, and the socket need not join the group.
    m6->sin6_port = htons(41000);
    ::inet_pton(AF_INET6, "fd77::2", &m6->sin6_addr);
    const int index = static_cast<int>(::if_nametoindex("v1"));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    // The IPv6 option takes an int, while the IPv4 one further down takes a single byte.
    const int no_loop = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &no_loop, sizeof no_loop);
    auto* g6 = reinterpret_cast<sockaddr_in6*>(&group);
    g6->sin6_family = AF_INET6;
    g6->sin6_port = htons(5353);
    // ff02::fb exists on each link separately, so the address is complete only with the interface
    // it is meant on.
    g6->sin6_scope_id = static_cast<uint32_t>(index);
    ::inet_pton(AF_INET6, "ff02::fb", &g6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* m4 = reinterpret_cast<sockaddr_in*>(&me);
    m4->sin_family = AF_INET;
    m4->sin_port = htons(41000);
    ::inet_pton(AF_INET, "10.77.0.2", &m4->sin_addr);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m4->sin_addr, sizeof m4->sin_addr);
    // Out of v1 and in at v0 only: not looped back to this host's own v1.
    const unsigned char no_loop = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &no_loop, sizeof no_loop);
    auto* g4 = reinterpret_cast<sockaddr_in*>(&group);
    g4->sin_family = AF_INET;
    g4->sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &g4->sin_addr);
    len = sizeof(sockaddr_in);
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), len), 0) << std::strerror(errno);
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<Message> got;
  // Twenty tries with waits of at most one second bound the search to about twenty seconds. The
  // query is sent anew each time because one that arrives before the responder is ready gets no
  // answer.
  for (int i = 0; i < 20 && !got; ++i) {
    const std::string q = dns::write(query("_vellumcast._tcp.local", dns::kTypePtr, false, 99));
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), len);
    char buf[9000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto m = dns::parse(std::string_view(buf, static_cast<size_t>(n)));
      if (m && m->response() && m->id == 99) got = *m;
    }
  }
  ::close(fd);
  return got;
}

TEST(Namespace, AnswersAQueryFromTheLink) {
  if (!std::getenv("VC_DISCOVERY_NETNS")) GTEST_SKIP() << "runs only in its network namespace";
  // No options are given, so the responder runs with its defaults instead of the loopback setup
  // used above.
  auto adv = Advertiser::New(
      {.id = "0123abcd0123abcd", .name = "Den", .version = "1.2.3", .api_level = 46, .port = 27587},
      vc::testing::LogRecorder::make().first);
  ASSERT_TRUE(adv.has_value()) << adv.error().message();
  CancelSource stop(Context::background());
  std::thread runner([&] { (*adv)->run(stop.context()); });

  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "over IPv6" : "over IPv4");
    auto got = ask_from_v1(v6);
    ASSERT_TRUE(got.has_value());
    const dns::Record* txt = find(got->additional, dns::kTypeTxt);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(dns::txt_strings(txt->rdata).size(), 4u);
    // The receiving end's addresses of both families, whichever one asked.
    EXPECT_EQ(rdata_of(got->additional, dns::kTypeA),
              (std::vector<std::string>{dns::a_data(0x0A4D0001)}));  // 10.77.0.1
    const auto aaaa = rdata_of(got->additional, dns::kTypeAaaa);
    // Searches instead of comparing the whole list, because the interface usually has a link-local
    // address as well, which the system assigns by itself.
    EXPECT_NE(std::ranges::find(aaaa, dns::aaaa_data(ip6("fd77::1"))), aaaa.end());
  }
  stop.cancel();
  runner.join();
}

}  // namespace
}  // namespace vc::discovery
