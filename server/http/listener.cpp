// Listening sockets, bound before a server is made.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/server.h"

namespace vc::http {

// A host with a colon is taken as an IPv6 address and bracketed, so its colons stay apart from the
// port's: "::1" and 80 give "[::1]:80". An empty host gives ":80".
std::string join_host_port(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Collects candidate addresses, then returns a listener on the first that can be bound and
// listened on. Port 0 lets the kernel choose one.
Result<Listener> Listener::open(std::string_view host, uint16_t port) {
  std::string addr = join_host_port(host, port);
  std::string what = "listen tcp " + addr;
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  // An empty host means every interface: the IPv6 wildcard, which also takes
  // IPv4 unless the system forbids it; the IPv4 wildcard otherwise.
  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  if (h.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    sockaddr_storage s6{}, s4{};
    // sockaddr_storage has room for either family; the length kept beside it is that of the real
    // address, which bind needs.
    std::memcpy(&s6, &a6, sizeof a6);
    std::memcpy(&s4, &a4, sizeof a4);
    candidates.push_back({s6, sizeof a6});
    candidates.push_back({s4, sizeof a4});
  } else {
    std::string lookup = h;
    // Resolver lookups want the bare address, so "[::1]" becomes "::1".
    if (lookup.size() > 2 && lookup.front() == '[' && lookup.back() == ']')
      lookup = lookup.substr(1, lookup.size() - 2);
    int rc = ::getaddrinfo(lookup.c_str(), port_text.c_str(), &hints, &res);
    // getaddrinfo returns its own codes, not errno values, so they need gai_strerror.
    if (rc != 0) return fail(ErrorKind::Invalid, what + ": " + ::gai_strerror(rc));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage s{};
      // Copied because freeaddrinfo below releases the list.
      std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
      candidates.push_back({s, static_cast<socklen_t>(ai->ai_addrlen)});
    }
    ::freeaddrinfo(res);
  }
  // Reported if there is no candidate to try.
  int last_err = EADDRNOTAVAIL;
  for (auto& [sa, len] : candidates) {
    io::Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_err = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the wildcard socket is asked to take IPv4 too; a named IPv6 address keeps the system's
    // setting.
    if (sa.ss_family == AF_INET6 && h.empty())
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      // Saved at once, before a later call can overwrite errno.
      last_err = errno;
      // A taken port stays taken on the next address: report it now.
      if (last_err == EADDRINUSE || last_err == EACCES) break;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
    // Read back from the socket, so a requested port 0 shows up as the real port in port_ and
    // address_.
    uint16_t p = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    Listener l;
    l.fd_ = std::move(fd);
    l.port_ = p;
    l.address_ = join_host_port(host, p);
    return l;
  }
  return fail(Error::from_errno(last_err, what));
}

}  // namespace vc::http
