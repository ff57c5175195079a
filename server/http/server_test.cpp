#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/server_wait.h"
#include "testing/testing.h"

#include <fcntl.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vc::http {
namespace {

namespace bhttp = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough never to fire on a working server, short enough that a broken
// one fails the test instead of hanging it.
constexpr int kIoTimeoutMs = 10000;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool keep_alive = true;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// A blocking client on a raw socket: tests see exactly the bytes the server
// sends, and every read gives up after kIoTimeoutMs.
class Client {
 public:
  // receive_buffer: when set, the socket's receive buffer (chosen before
  // connecting, so the window the server sees is small from the start).
  explicit Client(uint16_t port, const char* addr = "127.0.0.1", int receive_buffer = 0) {
    bool v6 = std::string_view(addr).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, addr, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Close that the server sees as a reset rather than an orderly EOF.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer; 0 at EOF, -1 on error or time-out.
  ssize_t fill(int timeout_ms = kIoTimeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    return n;
  }

  // Everything until the server closes (or the time-out).
  std::string read_to_eof() {
    while (fill() > 0) {
    }
    return std::exchange(buf_, {});
  }

  // True when the server closed the connection (EOF or reset) in time.
  bool closed_by_server(int timeout_ms = kIoTimeoutMs) {
    for (;;) {
      ssize_t n = fill(timeout_ms);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Reads one response. head: the request was HEAD (no body follows).
  std::optional<Reply> read_reply(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(1ull << 30);
    if (head) p.skip(true);
    for (;;) {
      if (!buf_.empty()) {
        boost::beast::error_code ec;
        size_t n = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (p.is_done()) break;
        if (n > 0 && !ec) continue;
      }
      ssize_t got = fill();
      if (got < 0) return std::nullopt;
      if (got == 0) {
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (ec || !p.is_done()) return std::nullopt;
        break;
      }
    }
    Reply r;
    auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    for (auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    r.chunked = m.chunked();
    r.keep_alive = m.keep_alive();
    return r;
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", path, extra);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    auto s = Server::create(std::move(opts), std::move(h));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_->port(); }
  // Sends n requests for path, each on a connection of its own.
  void send_each_alone(std::vector<std::unique_ptr<Client>>& clients, int n,
                       const std::string& path) {
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>(port()));
      ASSERT_TRUE(clients.back()->send(get(path)));
    }
  }
  // Whether all n requests arrived and the pool looked at its held threads
  // many times, each a chance to add one past core (or added one).
  bool all_in_and_looked_at(int n, int core) const {
    return vc::testing::eventually([&] {
      const auto st = server_->stats();
      return st.requests_active == static_cast<uint64_t>(n) &&
             (st.stuck_looks >= 10 || st.workers > static_cast<uint64_t>(core));
    });
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::mutex mu;
  std::set<uint16_t> peers;
  start([&](Request& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.insert(req.remote_port());
    }
    w.headers().set("Content-Type", "text/plain");
    (void)w.write("hello " + req.path());
  });
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(get("/n" + std::to_string(i))));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello /n" + std::to_string(i));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(r->keep_alive);
  }
  // Two requests in one packet are answered in order on the same connection.
  ASSERT_TRUE(c.send(get("/p1") + get("/p2")));
  auto r1 = c.read_reply();
  auto r2 = c.read_reply();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "hello /p1");
  EXPECT_EQ(r2->body, "hello /p2");
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

struct FramingCase {
  const char* name;
  std::string request;
  bool head;
  int status;
  const char* body;
  bool chunked;
  const char* content_length;  // nullptr: the header must be absent
  bool keep_alive;
};

TEST_F(ServerTest, ResponseFraming) {
  start([](Request& req, ResponseWriter& w) {
    const auto& p = req.path();
    if (p == "/small") {
      (void)w.write("abc");
      (void)w.write("def");
    } else if (p == "/stream") {
      (void)w.write("part1-");
      (void)w.flush();
      (void)w.write("part2");
    } else if (p == "/declared") {
      w.headers().set("Content-Length", "10");
      (void)w.write("01234");
      (void)w.flush();
      (void)w.write("56789");
    } else if (p == "/nocontent") {
      w.write_header(204);
      (void)w.write("ignored");
    } else if (p == "/status") {
      w.write_header(404);
      w.write_header(500);  // the first status wins
      (void)w.write("missing");
    } else if (p == "/empty") {
    } else if (p == "/big") {
      (void)w.write(std::string(200000, 'x'));
    } else if (p == "/overrun") {
      w.headers().set("Content-Length", "3");
      // Writing past the declared length fails instead of corrupting the
      // next response on the connection.
      if (w.write("abcde").has_value()) (void)w.write("WRONG");
      (void)w.write("abc");
    } else if (p == "/short") {
      w.headers().set("Content-Length", "10");
      (void)w.write("abc");  // fewer bytes than declared: the connection must close
    }
  });
  const FramingCase cases[] = {
      {"buffered body gets a length", get("/small"), false, 200, "abcdef", false, "6", true},
      {"flushed body is chunked", get("/stream"), false, 200, "part1-part2", true, nullptr, true},
      {"declared length is kept", get("/declared"), false, 200, "0123456789", false, "10", true},
      {"204 has no body", get("/nocontent"), false, 204, "", false, nullptr, true},
      {"first status wins", get("/status"), false, 404, "missing", false, "7", true},
      {"empty handler is 200", get("/empty"), false, 200, "", false, "0", true},
      {"large body streams chunked", get("/big"), false, 200, nullptr, true, nullptr, true},
      {"HEAD keeps the length, drops the body", "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", true,
       200, "", false, "6", true},
      {"HTTP/1.0 stream is close-delimited", "GET /stream HTTP/1.0\r\n\r\n", false, 200,
       "part1-part2", false, nullptr, false},
      {"HTTP/1.0 keep-alive", "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200,
       "abcdef", false, "6", true},
      {"client asks to close", get("/small", "Connection: close\r\n"), false, 200, "abcdef", false,
       "6", false},
      {"write past the declared length fails", get("/overrun"), false, 200, "abc", false, "3",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body ? std::string(tc.body) : std::string(200000, 'x'));
    EXPECT_EQ(r->chunked, tc.chunked);
    if (tc.content_length) {
      EXPECT_EQ(r->header("Content-Length"), tc.content_length);
    } else {
      EXPECT_FALSE(r->has("Content-Length"));
    }
    EXPECT_TRUE(r->has("Date"));
    EXPECT_EQ(r->keep_alive, tc.keep_alive);
    if (!tc.keep_alive) {
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

TEST_F(ServerTest, ShortBodyClosesTheConnection) {
  start([](Request&, ResponseWriter& w) {
    w.headers().set("Content-Length", "10");
    (void)w.write("abc");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/short")));
  ASSERT_TRUE(c.closed_by_server());
  const std::string& raw = c.buffer();
  EXPECT_THAT(raw, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabc")) << raw;
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  std::promise<void> seen;
  std::string path, raw_path, raw_query, host, addr, target;
  std::vector<std::string> xs, tags;
  std::string accept;
  bool tls = true;
  start([&](Request& req, ResponseWriter& w) {
    target = req.target();
    path = req.path();
    raw_path = req.raw_path();
    raw_query = req.raw_query();
    for (auto v : req.query().get_all("x")) xs.emplace_back(v);
    for (auto v : req.headers().get_all("x-tag")) tags.emplace_back(v);
    accept = req.header("ACCEPT");
    host = req.host();
    addr = req.remote_addr();
    tls = req.tls();
    w.write_header(204);
  });
  Client c(port());
  ASSERT_TRUE(
      c.send("GET /a%20b/c%2Fd?x=1&y=2&x=3+4 HTTP/1.1\r\nHost: example.test:8096\r\nX-Tag: one\r\n"
             "Accept: text/html\r\nx-tag: two\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(target, "/a%20b/c%2Fd?x=1&y=2&x=3+4");
  EXPECT_EQ(raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(path, "/a b/c/d");
  EXPECT_EQ(raw_query, "x=1&y=2&x=3+4");
  EXPECT_EQ(xs, (std::vector<std::string>{"1", "3 4"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(accept, "text/html");
  EXPECT_EQ(host, "example.test:8096");
  EXPECT_EQ(addr, "127.0.0.1");
  EXPECT_FALSE(tls);
}

TEST_F(ServerTest, ClientThatLeavesCancelsTheRequestContext) {
  std::mutex mu;
  std::promise<std::string>* ended = nullptr;
  start([&](Request& req, ResponseWriter& w) {
    auto body = req.body();  // a body read to its end hands the socket to the watch
    (void)w.write(body ? "got " + std::string(*body) : "no body");
    (void)w.flush();
    // Idle between writes: nothing but the watch on the socket can notice.
    bool done = req.context().wait_for(std::chrono::seconds(30));
    // Told outside the lock: once told, the test may end and take the lock
    // with it, which an unlock still to come would touch.
    std::promise<std::string>* to = nullptr;
    {
      std::lock_guard lock(mu);
      to = ended;
    }
    to->set_value(done ? req.context().err()->message() : "still running");
  });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"no body", get("/events")},
      {"fixed body", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"},
      {"chunked body",
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::string> p;
    {
      std::lock_guard lock(mu);
      ended = &p;
    }
    auto fut = p.get_future();
    {
      Client c(port());
      ASSERT_TRUE(c.send(tc.request));
      ASSERT_GT(c.fill(), 0);  // the first chunk arrived
    }                          // the client goes away
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "http: connection closed");
  }
}

// A write its client sent whole and left at once (a page's last report as
// it closes) is carried out to its end when the options say so; beside it,
// any other request still ends as its client leaves. Both connections are
// on the one I/O thread, the kept one closed first: once the other's end
// is seen, the kept one's has been too.
TEST_F(ServerTest, ARequestSentWholeThatOutlivesItsClientRunsToItsEnd) {
  std::promise<void> kept_in, other_in, go;
  std::promise<std::string> kept_end, other_end;
  std::shared_future<void> released = go.get_future().share();
  ServerOptions opts;
  opts.io_threads = 1;
  opts.outlives_client = [](const Request& req) { return req.path() == "/keep"; };
  start(
      [&](Request& req, ResponseWriter& w) {
        auto body = req.body();
        const bool kept = req.path() == "/keep";
        if (kept) {
          kept_in.set_value();
          released.wait();
          kept_end.set_value(req.context().done() ? req.context().err()->message()
                                                  : "still running " + std::string(*body));
        } else {
          other_in.set_value();
          const bool done = req.context().wait_for(std::chrono::seconds(30));
          other_end.set_value(done ? req.context().err()->message() : "still running");
        }
        (void)w.write("ok");
      },
      std::move(opts));
  auto put = [](std::string_view path) {
    return fmt::format("PUT {} HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", path);
  };
  auto kept = std::make_unique<Client>(port());
  ASSERT_TRUE(kept->send(put("/keep")));
  ASSERT_EQ(kept_in.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto other = std::make_unique<Client>(port());
  ASSERT_TRUE(other->send(put("/other")));
  auto other_in_f = other_in.get_future();
  if (other_in_f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    go.set_value();
    FAIL() << "the second request never ran";
  }
  kept.reset();
  other.reset();
  auto other_f = other_end.get_future();
  const bool other_ended = other_f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  go.set_value();
  ASSERT_TRUE(other_ended);
  EXPECT_EQ(other_f.get(), "http: connection closed");
  auto kept_f = kept_end.get_future();
  ASSERT_EQ(kept_f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(kept_f.get(), "still running abc");
}

TEST_F(ServerTest, AbortDropsTheConnectionWithoutTheLastChunk) {
  start([](Request&, ResponseWriter& w) {
    (void)w.write("chunk-one");
    (void)w.flush();
    w.abort();
    EXPECT_FALSE(w.write("after").has_value());
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/media")));
  ASSERT_TRUE(c.closed_by_server());
  const std::string& raw = c.buffer();
  EXPECT_THAT(raw, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(raw, HasSubstr("chunk-one"));
  EXPECT_THAT(raw, Not(HasSubstr("0\r\n\r\n")));
  EXPECT_THAT(raw, Not(HasSubstr("after")));
}

TEST_F(ServerTest, ConnectionResetFailsTheHandlersWrites) {
  std::promise<std::pair<int, bool>> result;
  start([&](Request& req, ResponseWriter& w) {
    Connection* conn = req.connection();
    int fd = conn ? conn->native_handle() : -1;
    (void)w.write("start");
    (void)w.flush();
    conn->reset();
    // The reset lands on the I/O thread; the context ends with it.
    req.context().wait_for(std::chrono::seconds(20));
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !w.write(std::string(65536, 'x'));
    result.set_value({fd, failed && req.context().done()});
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/media")));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [fd, failed] = fut.get();
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, HandlerExceptionIsABodyless500) {
  start([](Request& req, ResponseWriter& w) {
    if (req.path() == "/boom") {
      w.headers().set("Content-Type", "application/json");
      (void)w.write("{\"half\":");
      throw std::runtime_error("broken");
    }
    (void)w.write("fine");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/boom")));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->has("Content-Type"));
  ASSERT_TRUE(c.send(get("/ok")));
  auto r2 = c.read_reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "fine");
}

struct BodyCase {
  const char* name;
  std::string request;
  std::string want_body;  // what the handler echoes
  int want_status;
};

TEST_F(ServerTest, BodyLimit) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  start(
      [](Request& req, ResponseWriter& w) {
        if (req.path() == "/stream") {
          std::string all;
          char buf[3];
          for (;;) {
            auto n = req.body_reader().read(buf);
            if (!n) {
              w.write_header(n.error().is(kBodyTooLarge) ? 413 : 400);
              return;
            }
            if (*n == 0) break;
            all.append(buf, *n);
          }
          (void)w.write(all);
          return;
        }
        auto body = req.body();
        if (!body) {
          w.write_header(body.error().is(kBodyTooLarge) ? 413 : 400);
          (void)w.write(body.error().message());
          return;
        }
        (void)w.write(*body);
      },
      opts);
  auto post = [](std::string_view path, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path,
                       body.size(), body);
  };
  auto chunked = [](std::string_view path, std::vector<std::string> parts) {
    std::string s =
        fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", path);
    for (auto& p : parts) s += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
    return s + "0\r\n\r\n";
  };
  const BodyCase cases[] = {
      {"under the limit", post("/", "hello"), "hello", 200},
      {"exactly the limit", post("/", "0123456789"), "0123456789", 200},
      {"declared over the limit", post("/", "0123456789x"), "http: request body too large", 413},
      {"chunked under the limit", chunked("/", {"ab", "cd"}), "abcd", 200},
      {"chunked over the limit", chunked("/", {"01234", "56789", "x"}),
       "http: request body too large", 413},
      {"streamed exactly the limit", chunked("/stream", {"0123", "456789"}), "0123456789", 200},
      {"streamed over the limit", chunked("/stream", {"0123", "456789", "!"}), "", 413},
      {"no body", get("/"), "", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.want_status);
    EXPECT_EQ(r->body, tc.want_body);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start([](Request& req, ResponseWriter& w) {
    auto body = req.body();
    (void)w.write(body ? *body : "error");
  });
  Client c(port());
  ASSERT_TRUE(
      c.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("data"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST_F(ServerTest, BadRequestsAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  start([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ServerTest, HostFieldIsRequiredFromHttp11) {
  std::atomic<int> handled{0};
  start([&](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.write("ok");
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"1.1 with two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  int answered = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, "ok");
      ++answered;
    }
    EXPECT_TRUE(c.closed_by_server());
  }
  // A refused request never reaches the handler.
  EXPECT_EQ(handled.load(), answered);
}

TEST_F(ServerTest, SlowHeaderAndIdleConnectionsAreClosed) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 300ms;
  start([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, opts);
  {
    SCOPED_TRACE("half a header");
    Client c(port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    SCOPED_TRACE("idle after a response");
    Client c(port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read_reply());
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ServerTest, WriteDeadlineFailsAWriteToAClientThatDoesNotRead) {
  std::promise<Status> result;
  struct Counts {
    bool timed_out_before = false;
    bool timed_out = false;
    uint64_t written = 0, sent = 0;
  } counts;
  start([&](Request&, ResponseWriter& w) {
    w.set_write_deadline(200ms);
    std::string block(1 << 20, 'x');
    // The socket buffers take a few megabytes at most; a client that never
    // reads must make some write fail.
    for (int i = 0; i < 512; ++i) {
      auto st = w.write(block);
      if (!st) {
        counts.timed_out = w.write_timed_out();
        counts.written = w.bytes_written();
        counts.sent = w.bytes_sent();
        result.set_value(st);
        return;
      }
      if (w.write_timed_out() || w.bytes_sent() != w.bytes_written())
        counts.timed_out_before = true;
    }
    result.set_value(ok());
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/")));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kWriteTimeout)) << st.error().message();
  // Until then every byte counted as sent; the block that timed out did not.
  EXPECT_FALSE(counts.timed_out_before);
  EXPECT_TRUE(counts.timed_out);
  EXPECT_EQ(counts.written - counts.sent, uint64_t{1} << 20);
}

// Requests the I/O thread answers itself keep their place among the others
// on a connection (pipelined or not), and only those run on that thread.
TEST_F(ServerTest, RequestsAnsweredOnTheIoThreadKeepTheirOrderAndConnection) {
  std::mutex mu;
  std::map<std::string, std::thread::id> asked_on, run_on;  // guarded by mu
  ServerOptions opts;
  opts.on_io_thread = [&](const Request& req) {
    std::lock_guard lock(mu);
    asked_on[req.path()] = std::this_thread::get_id();
    return req.path().starts_with("/io");
  };
  start(
      [&](Request& req, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          run_on[req.path()] = std::this_thread::get_id();
        }
        auto body = req.body();
        (void)w.write("hello " + req.path() + " " + std::string(body ? *body : "?"));
      },
      std::move(opts));
  Client c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/io1")));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello /io1 ");
  EXPECT_TRUE(first->keep_alive);
  // A body still to come is never read on the I/O thread: that request
  // goes to a worker whatever the test says.
  ASSERT_TRUE(c.send(get("/io2") + get("/w1") +
                     "POST /io3 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody" +
                     get("/io4")));
  for (const char* want : {"hello /io2 ", "hello /w1 ", "hello /io3 body", "hello /io4 "}) {
    SCOPED_TRACE(want);
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_TRUE(r->keep_alive);
  }
  std::lock_guard lock(mu);
  for (const char* path : {"/io1", "/io2", "/io4"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(asked_on.contains(path) && run_on.contains(path));
    EXPECT_EQ(run_on[path], asked_on[path]);
  }
  ASSERT_TRUE(asked_on.contains("/w1") && run_on.contains("/w1"));
  EXPECT_NE(run_on["/w1"], asked_on["/w1"]);
  EXPECT_FALSE(asked_on.contains("/io3"));
  EXPECT_NE(run_on["/io3"], asked_on["/io2"]);
}

// A handler on the I/O thread that writes more than the socket takes fails
// that write instead of waiting for the thread it runs on; the connection
// ends and the thread goes on serving others.
TEST_F(ServerTest, AnIoThreadHandlerThatWouldWaitToWriteFailsInstead) {
  std::promise<Status> result;
  ServerOptions opts;
  opts.io_threads = 1;
  opts.on_io_thread = [](const Request& req) { return req.path() == "/big"; };
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() != "/big") {
          (void)w.write("small");
          return;
        }
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 512; ++i)
          if (auto st = w.write(block); !st) {
            result.set_value(st);
            return;
          }
        result.set_value(ok());
      },
      std::move(opts));
  Client reader(port(), "127.0.0.1", 4096);
  ASSERT_TRUE(reader.send(get("/big")));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(reader.closed_by_server());
  Client other(port());
  ASSERT_TRUE(other.send(get("/small")));
  auto r = other.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "small");
}

TEST_F(ServerTest, TheWriteDeadlineFreesTheWorkerOfAClientThatStopsReading) {
  ServerOptions opts;
  opts.write_timeout = 200ms;
  std::promise<Status> written;
  // A large answer written whole, as the API writes its JSON: far more than
  // the socket buffers on both sides take.
  start(
      [&](Request&, ResponseWriter& w) {
        w.headers().set("Content-Type", "application/json");
        written.set_value(w.write(std::string(size_t{64} << 20, ' ')));
      },
      opts);
  Client c(port());  // reads nothing until the server gave up
  ASSERT_TRUE(c.send(get("/")));
  auto fut = written.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kWriteTimeout)) << st.error().message();
  // The connection went with the worker: nothing is left to drain.
  EXPECT_TRUE(
      server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20)).has_value());
  EXPECT_FALSE(c.read_reply()) << "the answer was cut short";
}

TEST_F(ServerTest, TheWriteDeadlineClosesAConnectionWhoseLastBytesAreNotTaken) {
  ServerOptions opts;
  opts.write_timeout = 200ms;
  std::promise<void> answered;
  // The last bytes of an answer are handed to the I/O thread and no worker
  // waits for them; with small socket buffers most of them stay queued.
  start(
      [&](Request& req, ResponseWriter& w) {
        int small = 4096;
        ::setsockopt(req.connection()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small,
                     sizeof small);
        (void)w.write(std::string(60 * 1024, 'x'));
        answered.set_value();
      },
      opts);
  Client c(port(), "127.0.0.1", 4096);  // reads nothing until the server gave up
  ASSERT_TRUE(c.send(get("/")));
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Shutdown waits for every response still going out: it finds none once
  // the deadline closed the connection.
  EXPECT_TRUE(
      server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20)).has_value());
  EXPECT_FALSE(c.read_reply()) << "the answer was cut short";
}

TEST_F(ServerTest, ManySlowHandlersDoNotBlockAFastOne) {
  constexpr int kSlow = 40;
  std::latch started(kSlow);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions opts;
  opts.min_workers = 2;
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/slow") {
          started.count_down();
          released.wait();
        }
        (void)w.write(req.path());
      },
      opts);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  started.wait();  // every slow handler holds a worker now
  Client fast(port());
  ASSERT_TRUE(fast.send(get("/fast")));
  auto r = fast.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  EXPECT_GE(server_->stats().workers, static_cast<uint64_t>(kSlow + 1));
  release.set_value();
  for (auto& c : slow) {
    auto sr = c->read_reply();
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->body, "/slow");
  }
}

// Media answers to clients that stopped reading hold their workers until
// the write deadline. They hold only the media budget's: every small request
// is still answered at once, no media write having ended, and neither budget
// grows past its maximum (the media requests past it wait for one).
TEST_F(ServerTest, StalledMediaWritesHoldOnlyTheMediaWorkers) {
  constexpr int kMediaMax = 3;
  constexpr int kStalled = 2 * kMediaMax;
  constexpr int kSmallMax = 2;
  std::atomic<int> writing{0};
  std::atomic<int> written{0};
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = 1;
  opts.max_workers = kSmallMax;
  opts.max_media_workers = kMediaMax;
  // Far past the test: a stalled write ends only when its client goes.
  opts.write_timeout = std::chrono::hours(1);
  opts.media = [](const Request& req) { return req.path().starts_with("/film"); };
  const std::string film(size_t{16} << 20, 'f');
  start(
      [&](Request& req, ResponseWriter& w) {
        if (!req.path().starts_with("/film")) {
          (void)w.write(req.path());
          return;
        }
        ++writing;
        (void)w.write(film);  // fails once the client has gone
        ++written;
      },
      opts);
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kStalled; ++i) {
    readers.push_back(std::make_unique<Client>(port(), "127.0.0.1", 4096));
    ASSERT_TRUE(readers.back()->send(get("/film")));
  }
  // Every media worker the budget allows is held in a write; the rest wait.
  ASSERT_TRUE(vc::testing::eventually([&] {
    const auto st = server_->stats();
    return writing.load() == kMediaMax && st.media_workers == kMediaMax &&
           st.media_waiting == kStalled - kMediaMax;
  })) << "media writing "
      << writing.load() << ", workers " << server_->stats().media_workers;

  // Small requests, several at once and one after another, each answered.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Client>> small;
    for (int i = 0; i < 2 * kSmallMax; ++i) {
      small.push_back(std::make_unique<Client>(port()));
      ASSERT_TRUE(small.back()->send(get("/home")));
    }
    for (auto& c : small) {
      auto r = c->read_reply();
      ASSERT_TRUE(r) << "a small request waited behind the stalled media writes";
      EXPECT_EQ(r->body, "/home");
    }
  }
  EXPECT_EQ(written.load(), 0);
  const auto st = server_->stats();
  EXPECT_EQ(st.media_workers, static_cast<uint64_t>(kMediaMax));
  EXPECT_LE(st.workers, static_cast<uint64_t>(kSmallMax));

  // The readers go: their writes fail, and those that waited run and end.
  readers.clear();
  ASSERT_TRUE(vc::testing::eventually([&] { return written.load() == writing.load(); }));
  ASSERT_TRUE(vc::testing::eventually([&] { return server_->stats().requests_active == 0; }));
}

TEST_F(ServerTest, WorkersStayWithinTheirMaximumAndEndWhenIdle) {
  constexpr int kMax = 3;
  std::latch started(kMax);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = 1;
  opts.max_workers = kMax;
  opts.worker_idle_timeout = 50ms;
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/slow") {
          started.count_down();
          released.wait();
        }
        (void)w.write(req.path());
      },
      opts);
  // Past the one core worker, the stuck pool adds threads up to its maximum.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kMax; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->send(get("/slow")));
  }
  started.wait();
  // Beyond it the request waits in the queue.
  clients.push_back(std::make_unique<Client>(port()));
  ASSERT_TRUE(clients.back()->send(get("/fast")));
  while (server_->stats().requests_active < kMax + 1) std::this_thread::yield();
  EXPECT_EQ(server_->stats().workers, static_cast<uint64_t>(kMax));
  release.set_value();
  for (size_t i = 0; i < clients.size(); ++i) {
    auto r = clients[i]->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, i < kMax ? "/slow" : "/fast");
  }
  EXPECT_LE(server_->stats().workers, static_cast<uint64_t>(kMax));
  // Idle workers end.
  ASSERT_TRUE(vc::testing::eventually([&] { return server_->stats().workers == 0; }));
  EXPECT_EQ(server_->stats().workers_idle, 0u);
}

// A handler that keeps a core busy is not stuck: a burst of long, CPU-bound
// requests queues for the core workers instead of growing the pool towards
// its maximum one thread a tick, however long the machine takes to run them.
TEST_F(ServerTest, HandlersBusyOnTheCpuAddNoThreads) {
  constexpr int kCore = 2;
  constexpr int kRequests = 12;
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = kCore;
  opts.max_workers = 64;
  std::atomic<int> running{0}, most{0};
  start(
      [&](Request& req, ResponseWriter& w) {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // 150 ms of this thread's own CPU time, many ticks of the pool's.
        auto cpu = [] {
          timespec ts{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
          return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        };
        const auto until = cpu() + 150ms;
        while (cpu() < until) {
        }
        --running;
        (void)w.write(req.path());
      },
      opts);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->send(get("/spin")));
  }
  for (auto& c : clients) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/spin");
  }
  EXPECT_LE(most.load(), kCore);
  EXPECT_LE(server_->stats().workers, static_cast<uint64_t>(kCore));
}

// A handler waiting for one of the server's own resources (a database
// connection, a load another request began) is not stuck: a burst of them
// queues for the core workers, however many looks the pool takes at them,
// since one more thread would only wait beside them.
TEST_F(ServerTest, MarkedWaitsForTheServerAddNoThreads) {
  constexpr int kCore = 2;
  constexpr int kRequests = 8;
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = kCore;
  opts.max_workers = 64;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start(
      [&](Request& req, ResponseWriter& w) {
        {
          vc::ServerWait marked;
          released.wait();
        }
        (void)w.write(req.path());
      },
      opts);
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_NO_FATAL_FAILURE(send_each_alone(clients, kRequests, "/wait"));
  ASSERT_TRUE(all_in_and_looked_at(kRequests, kCore));
  EXPECT_EQ(server_->stats().workers, static_cast<uint64_t>(kCore));
  release.set_value();
  for (auto& c : clients) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/wait");
  }
}

// A handler blocked on something else (here a promise outside the server's
// resources) is stuck even beside one in a marked wait: the pool still adds
// a thread for the request queued behind them.
TEST_F(ServerTest, ABlockedHandlerBesideMarkedWaitsStillGetsAThread) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = 2;
  opts.max_workers = 64;
  std::latch started(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/wait") {
          vc::ServerWait marked;
          started.count_down();
          released.wait();
        } else if (req.path() == "/block") {
          started.count_down();
          released.wait();
        }
        (void)w.write(req.path());
      },
      opts);
  Client waiting(port()), blocked(port()), fast(port());
  ASSERT_TRUE(waiting.send(get("/wait")));
  ASSERT_TRUE(blocked.send(get("/block")));
  started.wait();  // both core workers are held
  ASSERT_TRUE(fast.send(get("/fast")));
  auto r = fast.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  release.set_value();
  for (Client* c : {&waiting, &blocked}) {
    auto held = c->read_reply();
    ASSERT_TRUE(held);
  }
}

// A handler queued for a mutex whose holder runs is not stuck: on a busy
// machine a holder put off its core holds up every request that takes the
// lock, and one more thread would only queue for it beside them.
TEST_F(ServerTest, HandlersQueuedForAMutexWhoseHolderRunsAddNoThreads) {
  constexpr int kCore = 2;
  constexpr int kRequests = 8;
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = kCore;
  opts.max_workers = 64;
  std::mutex mu;
  std::atomic<bool> held{false}, release{false};
  start(
      [&](Request& req, ResponseWriter& w) {
        std::lock_guard lock(mu);
        if (req.path() == "/hold") {
          held = true;
          while (!release.load()) {
          }
        }
        (void)w.write(req.path());
      },
      opts);
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(port()));
  ASSERT_TRUE(clients.back()->send(get("/hold")));
  ASSERT_TRUE(vc::testing::eventually([&] { return held.load(); }));
  ASSERT_NO_FATAL_FAILURE(send_each_alone(clients, kRequests - 1, "/queued"));
  ASSERT_TRUE(all_in_and_looked_at(kRequests, kCore));
  EXPECT_EQ(server_->stats().workers, static_cast<uint64_t>(kCore));
  release = true;
  for (auto& c : clients) ASSERT_TRUE(c->read_reply());
}

// A handler queued for a mutex whose holder is blocked (here on a promise
// outside the server's resources) is as stuck as its holder: the pool still
// adds a thread for the request queued behind them.
TEST_F(ServerTest, HandlersQueuedForAMutexWhoseHolderIsBlockedStillGetAThread) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 0;
  opts.core_workers = 2;
  opts.max_workers = 64;
  std::mutex mu;
  std::atomic<bool> held{false};
  std::atomic<int> queued{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/hold") {
          std::lock_guard lock(mu);
          held = true;
          released.wait();
        } else if (req.path() == "/queued") {
          ++queued;
          std::lock_guard lock(mu);
        }
        (void)w.write(req.path());
      },
      opts);
  Client holder(port()), first(port()), second(port()), fast(port());
  ASSERT_TRUE(holder.send(get("/hold")));
  ASSERT_TRUE(vc::testing::eventually([&] { return held.load(); }));
  // As many threads queued for the lock as the pool has core workers: they
  // would be enough to stop it growing if they counted as making progress.
  ASSERT_TRUE(first.send(get("/queued")));
  ASSERT_TRUE(second.send(get("/queued")));
  ASSERT_TRUE(vc::testing::eventually([&] { return queued.load() == 2; }));
  ASSERT_TRUE(fast.send(get("/fast")));
  auto r = fast.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  release.set_value();
  for (Client* c : {&holder, &first, &second}) ASSERT_TRUE(c->read_reply());
}

// Work goes to the worker that went idle last: one request at a time keeps
// running on one thread, however many the pool has idle, so the others'
// stacks and allocator arenas stay cold.
TEST_F(ServerTest, OneRequestAtATimeRunsOnTheWorkerIdleTheShortest) {
  constexpr int kWorkers = 3;
  std::latch started(kWorkers);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::thread::id> ran;  // guarded by mu
  ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = kWorkers;
  opts.core_workers = kWorkers;
  opts.max_workers = kWorkers;
  start(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/slow") {
          started.count_down();
          released.wait();
        } else {
          std::lock_guard lock(mu);
          ran.push_back(std::this_thread::get_id());
        }
        (void)w.write(req.path());
      },
      opts);
  // Every worker started and idle.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kWorkers; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  started.wait();
  release.set_value();
  for (auto& c : slow) ASSERT_TRUE(c->read_reply());

  // Each request sent once the last one's worker is idle again.
  auto all_idle = [&] { return server_->stats().workers_idle == static_cast<uint64_t>(kWorkers); };
  Client c(port());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(vc::testing::eventually(all_idle));
    ASSERT_TRUE(c.send(get("/one")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/one");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 12u);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u);
  EXPECT_EQ(server_->stats().workers, static_cast<uint64_t>(kWorkers));
}

TEST_F(ServerTest, ShutdownEndsLongStreamsAndReportsOverruns) {
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<int> streams_ended{0};
  start([&](Request& req, ResponseWriter& w) {
    (void)w.write("data: ping\n\n");
    (void)w.flush();
    if (req.path() == "/stuck") {
      unblocked.wait();  // ignores its context
      return;
    }
    req.context().wait();
    streams_ended.fetch_add(1);
  });
  {
    SCOPED_TRACE("streams end at once");
    Client a(port()), b(port()), idle(port());
    ASSERT_TRUE(a.send(get("/events")));
    ASSERT_TRUE(b.send(get("/events")));
    ASSERT_GT(a.fill(), 0);
    ASSERT_GT(b.fill(), 0);
    auto st = server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(streams_ended.load(), 2);
    // The streams were finished properly, then closed; the idle client too.
    EXPECT_THAT(a.read_to_eof() + a.buffer(), HasSubstr("0\r\n\r\n"));
    EXPECT_TRUE(idle.closed_by_server());
    // No new connections after shutdown.
    Client late(port());
    EXPECT_TRUE(!late.connected() || late.closed_by_server());
  }
  {
    SCOPED_TRACE("a handler past the deadline");
    start([&](Request& req, ResponseWriter& w) {
      (void)w.write("x");
      (void)w.flush();
      if (req.path() == "/stuck") unblocked.wait();
    });
    Client s(port());
    ASSERT_TRUE(s.send(get("/stuck")));
    ASSERT_GT(s.fill(), 0);
    auto st = server_->shutdown(std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(kDeadlineExceeded));
    EXPECT_TRUE(s.closed_by_server());  // closed at the deadline
    unblock.set_value();
    server_.reset();
  }
}

// A file of known bytes for the send_file tests: byte i is 'a' + i % 26.
struct PatternFile {
  explicit PatternFile(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    path = dir.file("pattern.bin");
    io::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_EQ(::write(out.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    bytes = std::move(data);
  }
  io::Fd open() const { return io::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  vc::testing::TempDir dir;
  std::string path;
  std::string bytes;
};

TEST_F(ServerTest, SendFileSendsTheRangeUnderEveryFraming) {
  PatternFile file(300 * 1024);
  struct Case {
    const char* name;
    const char* method;
    bool declare_length;  // the zero-copy way needs a declared length
    std::string prefix;   // bytes written before the file range
  };
  const Case cases[] = {
      {"declared length", "GET", true, ""},
      {"declared length after other bytes", "GET", true, "head:"},
      {"chunked, read through write()", "GET", false, ""},
      {"HEAD only counts", "HEAD", true, ""},
  };
  const uint64_t offset = 1000, length = 200 * 1024 + 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Status> result;
    start([&](Request&, ResponseWriter& w) {
      io::Fd fd = file.open();
      if (c.declare_length)
        w.headers().set("Content-Length", std::to_string(c.prefix.size() + length));
      Status st = c.prefix.empty() ? ok() : w.write(c.prefix);
      if (st) st = w.send_file(fd.get(), offset, length);
      if (st && w.bytes_written() != c.prefix.size() + length)
        st = fail(ErrorKind::Internal, "bytes_written does not count the range");
      result.set_value(st);
    });
    Client cl(port());
    bool head = std::string_view(c.method) == "HEAD";
    ASSERT_TRUE(cl.send(fmt::format("{} /f HTTP/1.1\r\nHost: t\r\n\r\n", c.method)));
    auto r = cl.read_reply(head);
    ASSERT_TRUE(r.has_value());
    auto st = result.get_future().get();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->chunked, !c.declare_length);
    if (head) {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(length));
      EXPECT_TRUE(r->body.empty());
    } else {
      EXPECT_EQ(r->body, c.prefix + file.bytes.substr(offset, length));
    }
    EXPECT_TRUE(r->keep_alive);
  }
}

// A segment as the packager lays it out: hundreds of small ranges of its
// source with written bytes between some of them (more than a pipe holds in
// all), twice on one connection. Every byte must arrive in the order given.
TEST_F(ServerTest, ManySmallFileRangesAndWrittenBytesArriveInOrder) {
  PatternFile file(4 * 1024 * 1024);
  struct Piece {
    std::string bytes;  // written, when not empty
    uint64_t offset = 0, length = 0;
  };
  std::vector<Piece> pieces;
  std::string expected;
  uint64_t at = 7;
  for (int i = 0; i < 600; ++i) {
    if (i % 50 == 0) {
      // Now and then a head, once one longer than the writer keeps.
      std::string head(i == 300 ? 70 * 1024 : 16 + i % 9, static_cast<char>('A' + i % 26));
      expected += head;
      pieces.push_back({std::move(head), 0, 0});
    }
    const uint64_t length = 1 + (static_cast<uint64_t>(i) * 7919) % 9000;
    expected += file.bytes.substr(at, length);
    pieces.push_back({"", at, length});
    at = (at + length + 1 + i % 300) % (file.bytes.size() - 10000);
  }
  start([&](Request&, ResponseWriter& w) {
    io::Fd fd = file.open();
    w.headers().set("Content-Length", std::to_string(expected.size()));
    for (const auto& p : pieces) {
      Status st = p.bytes.empty() ? w.send_file(fd.get(), p.offset, p.length) : w.write(p.bytes);
      if (!st) return;
    }
  });
  Client cl(port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(cl.send(get("/segment")));
    auto r = cl.read_reply(false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), expected.size());
    EXPECT_TRUE(r->body == expected) << "the bytes arrived out of order";
    EXPECT_TRUE(r->keep_alive);
  }
}

// A flush puts what was sent so far on the wire, file ranges included,
// while the handler goes on to wait for something else.
TEST_F(ServerTest, AFlushSendsTheFileRangesSoFar) {
  PatternFile file(64 * 1024);
  std::promise<void> got_first;
  auto first = got_first.get_future();
  start([&](Request&, ResponseWriter& w) {
    io::Fd fd = file.open();
    w.headers().set("Content-Length", std::to_string(2 * 1000));
    if (!w.send_file(fd.get(), 0, 1000) || !w.flush()) return;
    // The client must see the first range before the second is sent.
    if (first.wait_for(10s) != std::future_status::ready) return;
    (void)w.send_file(fd.get(), 1000, 1000);
  });
  Client cl(port());
  ASSERT_TRUE(cl.send(get("/")));
  while (cl.buffer().find("\r\n\r\n") == std::string::npos ||
         cl.buffer().size() - cl.buffer().find("\r\n\r\n") - 4 < 1000)
    ASSERT_GT(cl.fill(5000), 0) << "the flushed range did not arrive";
  got_first.set_value();
  auto r = cl.read_reply(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, file.bytes.substr(0, 2000));
}

TEST_F(ServerTest, SendFileOfAFileShorterThanAskedBreaksTheResponse) {
  PatternFile file(4096);
  std::promise<Status> result;
  start([&](Request&, ResponseWriter& w) {
    io::Fd fd = file.open();
    w.headers().set("Content-Length", "10000");
    result.set_value(w.send_file(fd.get(), 0, 10000));
  });
  Client cl(port());
  ASSERT_TRUE(cl.send(get("/")));
  auto st = result.get_future().get();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("ended early"));
  // The client gets the bytes there were, then the connection ends short
  // of the announced length.
  std::string raw = cl.read_to_eof();
  EXPECT_THAT(raw, HasSubstr("Content-Length: 10000"));
  EXPECT_LT(raw.size(), 10000u);
}

// A huge sparse file the socket cannot take at once: the send must wait for
// room, and end as soon as the client stops reading for good.
class SendFileWaits : public ServerTest {
 protected:
  void SetUp() override {
    path_ = dir_.file("sparse.bin");
    io::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
  }
  static constexpr off_t kSize = off_t{1} << 32;  // 4 GiB of holes
  vc::testing::TempDir dir_;
  std::string path_;
};

TEST_F(SendFileWaits, AClientThatLeavesEndsTheSend) {
  std::promise<Status> result;
  start([&](Request&, ResponseWriter& w) {
    io::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    w.headers().set("Content-Length", std::to_string(kSize));
    result.set_value(w.send_file(fd.get(), 0, kSize));
  });
  auto cl = std::make_unique<Client>(port());
  ASSERT_TRUE(cl->send(get("/")));
  // Some of the body arrives, so the send is under way.
  size_t got = 0;
  while (got < (1u << 20)) {
    ssize_t n = cl->fill();
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
    cl->buffer().clear();
  }
  cl.reset();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kConnectionClosed)) << st.error().message();
}

// What a video element does while it seeks: it asks for the file, reads a
// little and drops the connection, many times over. Every abandoned send
// must end, and the server must go on answering.
TEST_F(SendFileWaits, ClientsThatLeaveMidRangeOneAfterAnotherEndEverySend) {
  // Shared with the handler: the last viewer's send may still be ending
  // when the test body has returned.
  struct Counts {
    std::atomic<int> running{0}, closed{0}, other{0};
  };
  auto n = std::make_shared<Counts>();
  std::string path = path_;
  start([n, path](Request&, ResponseWriter& w) {
    n->running++;
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    w.headers().set("Content-Length", std::to_string(kSize));
    Status st = w.send_file(fd.get(), 0, kSize);
    (st.has_value() ? n->other : (st.error().is(kConnectionClosed) ? n->closed : n->other))++;
    n->running--;
  });
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    Client cl(port());
    ASSERT_TRUE(cl.send(get("/")));
    size_t got = 0;
    while (got < (64u << 10)) {
      ssize_t r = cl.fill();
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
      cl.buffer().clear();
    }
  }
  EXPECT_TRUE(vc::testing::eventually([&] { return n->closed + n->other >= kClients; }, 30s));
  EXPECT_EQ(n->closed.load(), kClients);
  EXPECT_EQ(n->other.load(), 0);
  EXPECT_EQ(n->running.load(), 0);
  // And the next viewer still gets its bytes.
  Client last(port());
  ASSERT_TRUE(last.send(get("/")));
  ASSERT_GT(last.fill(), 0);
  EXPECT_THAT(last.buffer(), HasSubstr("200"));
}

TEST_F(SendFileWaits, AClientThatDoesNotReadMissesTheWriteDeadline) {
  std::promise<Status> result;
  start([&](Request&, ResponseWriter& w) {
    io::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    w.set_write_deadline(200ms);
    w.headers().set("Content-Length", std::to_string(kSize));
    result.set_value(w.send_file(fd.get(), 0, kSize));
  });
  Client cl(port());
  ASSERT_TRUE(cl.send(get("/")));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kWriteTimeout)) << st.error().message();
}

TEST(ListenerTest, TakenPortFailsWithTheSystemsReason) {
  auto first = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = Server::create({.host = "127.0.0.1", .port = first->port()},
                               [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: {}", first->port(), std::strerror(EADDRINUSE)));
  EXPECT_EQ(second.error().sys_errno(), EADDRINUSE);
}

TEST(ListenerTest, AddressesAndFamilies) {
  struct Case {
    const char* host;
    const char* connect;
    const char* want_peer;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"", "127.0.0.1", "127.0.0.1"},  // all interfaces, IPv4 peer shown as IPv4
      {"::1", "::1", "::1"},
      {"localhost", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    std::mutex mu;
    std::string peer;
    auto s = Server::create({.host = tc.host, .port = 0}, [&](Request& req, ResponseWriter& w) {
      std::lock_guard lock(mu);
      peer = req.remote_addr();
      w.write_header(204);
    });
    if (!s && std::string_view(tc.host).find(':') != std::string_view::npos) {
      GTEST_LOG_(INFO) << "no IPv6 here: " << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_NE((*s)->port(), 0);
    EXPECT_EQ((*s)->address(), join_host_port(tc.host, (*s)->port()));
    if (!tc.connect) continue;
    Client c((*s)->port(), tc.connect);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    std::lock_guard lock(mu);
    EXPECT_EQ(peer, tc.want_peer);
  }
  EXPECT_EQ(join_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(join_host_port("", 80), ":80");
}

}  // namespace
}  // namespace vc::http
