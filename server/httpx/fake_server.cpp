/*
 * Serves fixed or computed HTTP replies on a loopback port and records the requests it gets. An
 * acceptor thread polls the listening socket and starts one worker per connection; the worker
 * reads one request, logs it, looks up its handler, replies and closes. mu_ guards the routes, the
 * log, the open sockets and the worker lists, while handlers and sends run without it. cv_ wakes
 * callers waiting for requests and workers holding back a delayed reply. stop() ends the acceptor
 * first, then the workers, so no connection is added while it joins them.
 */
#include "httpx/fake_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace vc::httpx {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take only part of the data, say 4 of 10 bytes, so the loop drops what went and sends
// the other 6. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE,
// which by default ends the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return {};
}

Result<int> FakeServer::open_listener(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, "fake server: socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // close may change errno, so the cause is kept first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        Error::from_errno(err, fmt::format("fake server: listen on 127.0.0.1:{}", port)));
  }
  return fd;
}

FakeServer::FakeServer()
    : FakeServer([] {
        auto fd = open_listener(0);
        if (!fd) {
          std::fprintf(stderr, "%s\n", fd.error().message().c_str());
          std::abort();
        }
        return *fd;
      }()) {}

FakeServer::FakeServer(int listen_fd) : listen_fd_(listen_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // For port 0 the kernel picks the port, so the real number is read back here for url().
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Result<std::unique_ptr<FakeServer>> FakeServer::listen(uint16_t port) {
  const int fd = TRY(open_listener(port));
  return std::unique_ptr<FakeServer>(new FakeServer(fd));
}

FakeServer::~FakeServer() {
  stop();
}

std::string FakeServer::url(std::string_view path_and_query) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
}

void FakeServer::route(std::string method, std::string path, FakeReply reply) {
  route(std::move(method), std::move(path), Handler([reply](const FakeRequest&) { return reply; }));
}

void FakeServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // serve() looks up the upper-case method and the path without its query, so a route for "get"
  // and "/a" answers GET /a?x=1. A second route with the same key replaces the first.
  routes_[{to_upper_ascii(method), std::move(path)}] = std::move(handler);
}

void FakeServer::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

bool FakeServer::wait_for_requests(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void FakeServer::stop() {
  // exchange lets one caller through, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // shutdown wakes workers blocked on a socket; each still closes its own. They are joined after
    // the lock is released, because a worker takes mu_ to finish and joining under it would
    // deadlock.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // stopping_ was set before mu_ was taken above, so a worker with a delayed reply has either seen
  // it or is already waiting and gets this wakeup.
  cv_.notify_all();
  for (auto& w : workers) w.join();
}

void FakeServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ again at least every 100 ms while no client
    // connects.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    // Runs only when a connection is ready, so ended workers stay unjoined until the next one or
    // stop().
    reap_finished();
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      done.push_back(std::move(*it));
      workers_.erase(it);
    }
    finished_.clear();
  }
  // Each has only its last lines left to run.
  for (auto& t : done) t.join();
}

FakeServer::Handler FakeServer::find(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find({method, path});
  if (it == routes_.end()) return fallback_;
  return it->second;
}

void FakeServer::serve(int fd) {
  std::string in;
  char buf[8192];
  size_t head_end = std::string::npos;
  auto read_more = [&]() {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) break;

  // A connection that ends before the blank line is neither logged nor answered.
  if (head_end != std::string::npos) {
    FakeRequest req;
    std::vector<std::string> lines = split(std::string_view(in).substr(0, head_end), '\n');
    if (!lines.empty()) {
      auto parts = split(trim(lines[0]), ' ');
      if (parts.size() >= 2) {
        req.method = parts[0];
        req.target = parts[1];
      }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view l = trim(lines[i]);
      auto c = l.find(':');
      if (c == std::string_view::npos) continue;
      req.headers.push_back(
          {std::string(trim(l.substr(0, c))), std::string(trim(l.substr(c + 1)))});
    }
    auto q = req.target.find('?');
    // "/a?b=1" gives path "/a" and query "b=1"; with no '?', q is npos and substr keeps the whole
    // target.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t want = 0;
    // Unless the header parses to a positive number, want stays 0 and the body is empty.
    if (auto cl = parse_int(req.header("Content-Length")); cl && *cl > 0)
      want = static_cast<size_t>(*cl);
    while (in.size() - (head_end + 4) < want)
      if (!read_more()) break;
    req.body = in.substr(head_end + 4, want);

    Handler h = find(to_upper_ascii(req.method), req.path);
    {
      // Logged before the handler runs, so wait_for_requests can return before the reply is sent.
      std::lock_guard lock(mu_);
      log_.push_back(req);
    }
    cv_.notify_all();
    FakeReply reply = h ? h(req) : FakeReply{.status = 404, .body = "not found"};
    if (reply.delay > Duration::zero()) {
      std::unique_lock lock(mu_);
      // New requests also notify cv_; the predicate keeps the delay going unless the server is
      // stopping.
      cv_.wait_for(lock, reply.delay, [&] { return stopping_.load(); });
    }
    if (!stopping_.load() && !reply.drop) {
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
      for (const auto& hd : reply.headers) out += fmt::format("{}: {}\r\n", hd.name, hd.value);
      // Without a length the client reads until the connection closes, which is how a streamed
      // reply ends.
      if (!reply.close_delimited && !reply.stream && req.method != "HEAD")
        out += fmt::format("Content-Length: {}\r\n", reply.body.size());
      out += "Connection: close\r\n\r\n";
      if (req.method != "HEAD") out += reply.body;
      bool sent = send_all(fd, out);
      if (sent && reply.stream && req.method != "HEAD")
        reply.stream(
            [&](std::string_view piece) { return !stopping_.load() && send_all(fd, piece); });
    }
  }
  ::shutdown(fd, SHUT_WR);
  {
    // Removing and closing the socket under one lock keeps stop() from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
    finished_.push_back(std::this_thread::get_id());
  }
}

}  // namespace vc::httpx
