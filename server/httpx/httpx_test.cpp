#include "httpx/httpx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "httpx/fake_server.h"

namespace vc::httpx {
namespace {

using namespace std::chrono_literals;

// A reader that hands out its data in small pieces, then optionally fails.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string data, size_t chunk, std::optional<Error> fail_at_end = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_at_end)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return vc::fail(*fail_);
      return size_t{0};
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    requested_ += buf.size();
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
  size_t requested_ = 0;
};

TEST(ReadLimited, BoundsTheBody) {
  struct Case {
    const char* name;
    size_t size;
    int64_t limit;
    bool too_large;
  };
  static const Case kCases[] = {
      {"empty", 0, 10, false},
      {"exactly the limit", 10, 10, false},
      {"one over", 11, 10, true},
      {"far over", 100000, 10, true},
      {"limit zero, empty", 0, 0, false},
      {"limit zero, one byte", 1, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, 'x');
    ChunkReader r(data, 3);
    auto got = read_limited(r, c.limit);
    if (c.too_large) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(kErrTooLarge));
      EXPECT_TRUE(got.error().is(ErrorKind::TooLarge));
      EXPECT_EQ(got.error().message(),
                "the reply is larger than allowed (over " + std::to_string(c.limit) + " bytes)");
      // It stops one byte past the limit instead of draining the peer.
      EXPECT_LE(r.consumed(), static_cast<size_t>(c.limit) + 1 + 3);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, data);
    }
  }
}

TEST(ReadLimited, ReadFailureComesBackUnchanged) {
  ChunkReader r("abc", 2, Error(ErrorKind::Unavailable, "connection reset"));
  auto got = read_limited(r, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "connection reset");
  EXPECT_TRUE(got.error().is(ErrorKind::Unavailable));
}

class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(size_t accept) : accept_(accept) {}
  Status write(std::string_view data) override {
    if (got.size() + data.size() > accept_) return fail(ErrorKind::DiskFull, "no space left");
    got.append(data);
    return ok();
  }
  std::string got;

 private:
  size_t accept_;
};

TEST(CopyLimited, CountsAndBounds) {
  struct Case {
    const char* name;
    size_t size;
    int64_t limit;
    int64_t want_written;
    bool too_large;
  };
  static const Case kCases[] = {
      {"under", 5, 10, 5, false},
      {"exactly", 10, 10, 10, false},
      {"one over", 11, 10, 11, true},
      {"far over", 5000, 10, 11, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(std::string(c.size, 'y'), 4);
    io::StringWriter w;
    CopyResult res = copy_limited(w, r, c.limit);
    EXPECT_EQ(res.written, c.want_written);
    EXPECT_EQ(static_cast<int64_t>(w.str().size()), c.want_written);
    if (c.too_large) {
      ASSERT_FALSE(res.status.has_value());
      EXPECT_TRUE(res.status.error().is(kErrTooLarge));
    } else {
      EXPECT_TRUE(res.status.has_value());
    }
  }
}

TEST(CopyLimited, WriteFailureKeepsCountSoFar) {
  ChunkReader r(std::string(20, 'z'), 4);
  FailingWriter w(8);
  CopyResult res = copy_limited(w, r, 100);
  EXPECT_EQ(res.written, 8);
  ASSERT_FALSE(res.status.has_value());
  EXPECT_TRUE(res.status.error().is(ErrorKind::DiskFull));
}

TEST(RetryAfter, Values) {
  const Time now = Time::from_civil(2026, 3, 5, 7, 8, 9);
  struct Case {
    std::string value;
    Duration cap;
    std::optional<Duration> want;
  };
  const Case k_cases[] = {
      {" 7 ", 30s, 7s},
      {"0", 30s, 0s},
      {"120", 30s, 30s},
      {"30", 30s, 30s},
      {"+5", 30s, 5s},
      {"-1", 30s, std::nullopt},
      {"1.5", 30s, std::nullopt},
      {"", 30s, std::nullopt},
      {"   ", 30s, std::nullopt},
      {"soon", 30s, std::nullopt},
      {"99999999999999999999999", 30s, std::nullopt},
      {format_http_date(now.add(90s)), 1h, 90s},
      {format_http_date(now.add(90s)), 30s, 30s},
      {format_http_date(now.add(-90s)), 1h, 0s},
      {"Thursday, 05-Mar-26 07:09:39 GMT", 1h, 90s},  // the RFC 850 form
      {"Thu Mar  5 07:09:39 2026", 1h, 90s},          // the asctime form
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE("value " + quote(c.value));
    auto got = retry_after(c.value, now, c.cap);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Redact, StripsSecretsAndKeepsTheCause) {
  struct Case {
    const char* url;
    const char* want;
  };
  static const Case kCases[] = {
      {"https://api.example.org/3/movie/5?api_key=SECRET", "https://api.example.org/3/movie/5"},
      {"https://user:SECRET@host:8443/p/q?x=1#frag", "https://host:8443/p/q"},
      {"http://host/p?", "http://host/p"},
      {"http://host/p#SECRET", "http://host/p"},
      {"http://[::1]:90/x", "http://[::1]:90/x"},
      {"http://host/%zzSECRET", "(address hidden)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    Error cause(ErrorKind::Timeout, "operation timed out");
    Error err = url_error("Get", c.url, cause).wrap("tmdb");
    Error red = redact(err);
    EXPECT_EQ(red.message(), std::string("Get \"") + c.want + "\": operation timed out");
    EXPECT_EQ(red.message().find("SECRET"), std::string::npos);
    EXPECT_TRUE(red.is(ErrorKind::Timeout));
    ASSERT_NE(red.as<UrlError>(), nullptr);
    EXPECT_EQ(red.as<UrlError>()->url, c.want);
    EXPECT_EQ(red.as<UrlError>()->op, "Get");
  }
}

TEST(Redact, LeavesOtherErrorsAlone) {
  Error plain(ErrorKind::NotFound, "open x: no such file");
  Error red = redact(plain);
  EXPECT_EQ(red.message(), plain.message());
  EXPECT_TRUE(red.is(ErrorKind::NotFound));
  EXPECT_EQ(red.as<UrlError>(), nullptr);
}

class ClientTest : public ::testing::Test {
 protected:
  FakeServer srv_;
  Client client_;
};

TEST_F(ClientTest, SendsRequestAndReadsReply) {
  srv_.route("POST", "/items", [](const FakeRequest& r) {
    return FakeReply{.status = 201,
                     .headers = {{"Set-Cookie", "a=1"}, {"X-Echo", r.body}, {"Set-Cookie", "b=2"}},
                     .body = "made " + r.query};
  });
  auto res = client_.send(
      Context::background(),
      {.method = "POST",
       .url = srv_.url("/items?k=v"),
       .headers = {{"Content-Type", "application/json"}, {"X-First", "1"}, {"X-Second", "2"}},
       .body = R"({"a":1})"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made k=v");
  EXPECT_EQ(res->header("x-echo"), R"({"a":1})");
  EXPECT_EQ(res->header_values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto seen = srv_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Caller's headers keep their order.
  size_t first = 0, second = 0;
  for (size_t i = 0; i < seen[0].headers.size(); ++i) {
    if (seen[0].headers[i].name == "X-First") first = i;
    if (seen[0].headers[i].name == "X-Second") second = i;
  }
  EXPECT_LT(first, second);
}

TEST_F(ClientTest, StatusCodesAreResponsesNotErrors) {
  srv_.route("GET", "/busy",
             FakeReply{.status = 503, .headers = {{"Retry-After", "12"}}, .body = "later"});
  auto res = client_.send(Context::background(), {.url = srv_.url("/busy")});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(retry_after(res->header("Retry-After"), Time::now(), 30s),
            std::optional<Duration>(12s));
  auto missing = client_.send(Context::background(), {.url = srv_.url("/nothing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ClientTest, BodyCap) {
  srv_.route("GET", "/big", FakeReply{.body = std::string(5000, 'b')});
  srv_.route("GET", "/big-stream",
             FakeReply{.body = std::string(5000, 'b'), .close_delimited = true});
  struct Case {
    const char* path;
    int64_t cap;
    bool ok;
  };
  static const Case kCases[] = {
      {"/big", 5000, true},
      {"/big", 4999, false},
      {"/big-stream", 5000, true},
      {"/big-stream", 100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    auto res = client_.send(Context::background(), {.url = srv_.url(c.path), .max_body = c.cap});
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body.size(), 5000u);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().is(kErrTooLarge)) << res.error().message();
      EXPECT_NE(res.error().message().find("over " + std::to_string(c.cap) + " bytes"),
                std::string::npos);
    }
    // Streaming to a writer obeys the same cap and never passes it.
    io::StringWriter w;
    auto streamed =
        client_.send_to(Context::background(), {.url = srv_.url(c.path), .max_body = c.cap}, w);
    EXPECT_EQ(streamed.has_value(), c.ok);
    EXPECT_LE(static_cast<int64_t>(w.str().size()), c.cap);
    if (c.ok) {
      EXPECT_EQ(w.str(), std::string(5000, 'b'));
      EXPECT_TRUE(streamed->body.empty());
    }
  }
}

TEST_F(ClientTest, Redirects) {
  srv_.route("GET", "/old", FakeReply{.status = 302, .headers = {{"Location", "/new"}}});
  srv_.route("GET", "/new", FakeReply{.body = "here"});
  auto followed = client_.send(Context::background(), {.url = srv_.url("/old")});
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->url, srv_.url("/new"));

  auto not_followed =
      client_.send(Context::background(), {.url = srv_.url("/old"), .max_redirects = 0});
  ASSERT_TRUE(not_followed.has_value());
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->header("Location"), "/new");

  srv_.route("GET", "/loop", FakeReply{.status = 302, .headers = {{"Location", "/loop"}}});
  auto loop = client_.send(Context::background(), {.url = srv_.url("/loop"), .max_redirects = 3});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(srv_.request_count(),
            2u + 1u + 4u);  // old+new, old, then the first try and 3 redirects
}

// With a redirect check the client follows each hop itself: the check sees
// the first address, the next one and the hops so far, and its refusal is
// the request's error; a 303 after a POST goes on as a GET without body.
TEST(ClientRedirectCheck, AsksBeforeEveryHop) {
  FakeServer srv;
  srv.route("POST", "/form", FakeReply{.status = 303, .headers = {{"Location", "/a"}}});
  srv.route("GET", "/a", FakeReply{.status = 307, .headers = {{"Location", "/b?x=1"}}});
  srv.route("GET", "/b", FakeReply{.body = "done"});
  std::vector<std::string> seen;
  ClientOptions o;
  o.redirect_check = [&](std::string_view first, std::string_view next, int made) -> Status {
    seen.push_back(fmt::format("{} {} {}", first.substr(first.rfind('/')),
                               next.substr(next.rfind('/')), made));
    if (next.ends_with("/refused")) return fail(Error::invalid("not there"));
    return ok();
  };
  Client client(std::move(o));
  auto res = client.send(Context::background(),
                         {.method = "POST", .url = srv.url("/form"), .body = "a=1"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->url, srv.url("/b?x=1"));
  EXPECT_EQ(seen, (std::vector<std::string>{"/form /a 0", "/form /b?x=1 1"}));
  auto hops = srv.requests();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[1].method, "GET");
  EXPECT_EQ(hops[1].body, "");

  srv.route("GET", "/c", FakeReply{.status = 302, .headers = {{"Location", "/refused"}}});
  auto refused = client.send(Context::background(), {.url = srv.url("/c?key=secret")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"" + srv.url("/c") + "\": not there");
  EXPECT_EQ(srv.request_count(), 4u) << "the refused hop was never made";
}

// The hook sees every request's own context before it goes, on each way
// of sending; its refusal is the request's error and nothing reaches the
// peer.
TEST(ClientRequestHook, AsksBeforeEveryRequestWithItsContext) {
  FakeServer srv;
  srv.route("GET", "/a", FakeReply{.body = "a"});
  static const ContextKey<std::string> kWho;
  std::vector<std::string> seen;
  ClientOptions o;
  o.before_request = [&](const Context& ctx) -> Status {
    const std::string* who = ctx.value(kWho);
    seen.push_back(who ? *who : "-");
    if (who && *who == "refused") return fail(Error(ErrorKind::Unavailable, "not now"));
    return ok();
  };
  Client client(std::move(o));
  auto as = [](std::string who) {
    return Context::background().with_value(kWho, std::make_shared<const std::string>(who));
  };
  ASSERT_TRUE(client.send(Context::background(), {.url = srv.url("/a")}));
  ASSERT_TRUE(client.send(as("worker"), {.url = srv.url("/a")}));
  auto refused = client.send(as("refused"), {.url = srv.url("/a")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not now");
  std::string sink;
  struct Sink final : io::Writer {
    std::string* out;
    explicit Sink(std::string* o) : out(o) {}
    Status write(std::string_view b) override {
      out->append(b);
      return ok();
    }
  } writer(&sink);
  EXPECT_FALSE(client.send_to(as("refused"), {.url = srv.url("/a")}, writer));
  EXPECT_FALSE(client.open(as("refused"), {.url = srv.url("/a")}));
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "worker", "refused", "refused", "refused"}));
  EXPECT_EQ(srv.request_count(), 2u) << "refused requests were never sent";
  EXPECT_EQ(sink, "");
}

TEST_F(ClientTest, CancelledSlowRequestReturnsPromptlyWithContextError) {
  srv_.route("GET", "/slow", FakeReply{.body = "late", .delay = 60s});
  CancelSource cs(Context::background());
  std::jthread canceller([&] {
    // Cancel once the server holds the request, so the transfer is in flight.
    srv_.wait_for_requests(1, 10s);
    cs.cancel();
  });
  auto res = client_.send(cs.context(), {.url = srv_.url("/slow?token=SECRET"), .timeout = 120s});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(kCanceled)) << res.error().message();
  EXPECT_TRUE(res.error().is(ErrorKind::Canceled));
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos);
  EXPECT_NE(res.error().message().find(srv_.url("/slow")), std::string::npos);
}

TEST_F(ClientTest, CancelCauseAndDeadline) {
  srv_.route("GET", "/slow", FakeReply{.delay = 60s});
  {
    CancelSource cs(Context::background());
    cs.cancel(Error(ErrorKind::Unavailable, "shutting down"));
    auto res = client_.send(cs.context(), {.url = srv_.url("/slow")});
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().message().find("shutting down"), std::string::npos);
    EXPECT_EQ(srv_.request_count(), 0u);  // an ended context sends nothing
  }
  {
    CancelSource cs(Context::background(), 200ms);
    auto res = client_.send(cs.context(), {.url = srv_.url("/slow"), .timeout = 120s});
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(ErrorKind::DeadlineExceeded) || res.error().is(ErrorKind::Timeout))
        << res.error().message();
    // Callers tell their own time running out by the deadline having
    // passed: the transfer never gives up before it.
    EXPECT_GE(std::chrono::steady_clock::now(), *cs.context().deadline());
  }
}

TEST_F(ClientTest, TimeoutMapsToTimeoutKind) {
  srv_.route("GET", "/slow", FakeReply{.delay = 60s});
  auto res =
      client_.send(Context::background(), {.url = srv_.url("/slow?key=SECRET"), .timeout = 200ms});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::Timeout)) << res.error().message();
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos);
  ASSERT_NE(res.error().as<UrlError>(), nullptr);
  EXPECT_EQ(res.error().as<UrlError>()->url, srv_.url("/slow"));
}

TEST(ClientErrors, RefusedConnectionIsUnavailable) {
  uint16_t port;
  {
    FakeServer gone;
    port = gone.port();
  }  // nothing listens there now
  Client client;
  auto res = client.send(Context::background(),
                         {.url = "http://127.0.0.1:" + std::to_string(port) + "/x?api_key=SECRET"});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::Unavailable)) << res.error().message();
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos);
}

TEST(ClientErrors, OnlyHttpSchemes) {
  Client client;
  auto res = client.send(Context::background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::Invalid)) << res.error().message();
}

TEST(ClientConnectHook, RefusesPeerAddresses) {
  FakeServer srv;
  srv.route("GET", "/x", FakeReply{.body = "reached"});
  std::vector<std::string> asked;
  std::mutex mu;
  Client refusing({.connect_hook = [&](const std::string& addr, uint16_t port) -> Status {
    std::lock_guard lock(mu);
    asked.push_back(addr + ":" + std::to_string(port));
    return fail(ErrorKind::PermissionDenied, "address " + addr + " is not public");
  }});
  auto res = refusing.send(Context::background(), {.url = srv.url("/x")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::PermissionDenied)) << res.error().message();
  EXPECT_NE(res.error().message().find("is not public"), std::string::npos);
  EXPECT_EQ(srv.request_count(), 0u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "127.0.0.1:" + std::to_string(srv.port()));

  // A redirect to a refused peer is refused too: the hook sees every connection.
  FakeServer other;
  other.route("GET", "/inside", FakeReply{.body = "secret"});
  srv.route("GET", "/hop",
            FakeReply{.status = 302, .headers = {{"Location", other.url("/inside")}}});
  Client guarded({.connect_hook = [&](const std::string&, uint16_t port) -> Status {
    if (port == other.port()) return fail(ErrorKind::PermissionDenied, "refused");
    return ok();
  }});
  auto hop = guarded.send(Context::background(), {.url = srv.url("/hop")});
  ASSERT_FALSE(hop.has_value());
  EXPECT_TRUE(hop.error().is(ErrorKind::PermissionDenied));
  EXPECT_EQ(other.request_count(), 0u);
}

// The caller's resolver decides where a name leads, and the connect hook
// judges that address; a proxy the environment names is passed by.
TEST(ClientResolver, NamesLeadWhereTheResolverSays) {
  FakeServer srv;
  srv.route("GET", "/x", FakeReply{.body = "reached"});
  std::vector<std::string> hooked;
  std::mutex mu;
  ClientOptions o{.connect_hook = [&](const std::string& addr, uint16_t) -> Status {
    std::lock_guard lock(mu);
    hooked.push_back(addr);
    if (addr == "10.0.0.1") return fail(ErrorKind::PermissionDenied, "not public");
    return ok();
  }};
  o.no_proxy = true;
  o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "push.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "inside.test") return std::vector<std::string>{"10.0.0.1"};
    if (host == "empty.test") return std::vector<std::string>{};
    return fail(ErrorKind::Unavailable, "no such host");
  };
  Client client(o);
  // A proxy named by the environment that nothing answers at.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto res = client.send(Context::background(),
                         {.url = "http://push.test:" + std::to_string(srv.port()) + "/x"});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "reached");

  auto inside = client.send(Context::background(),
                            {.url = "http://inside.test:" + std::to_string(srv.port()) + "/x"});
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().is(ErrorKind::PermissionDenied)) << inside.error().message();

  for (const char* host : {"empty.test", "unknown.test"}) {
    SCOPED_TRACE(host);
    auto r = client.send(Context::background(),
                         {.url = std::string("http://") + host + ":" + std::to_string(srv.port())});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::Unavailable)) << r.error().message();
  }
  EXPECT_EQ(srv.request_count(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(hooked, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
}

TEST(ClientHeaderTimeout, AnAnswerSlowToStartIsATimeout) {
  FakeServer srv;
  srv.route("GET", "/slow", FakeReply{.delay = 60s});
  srv.route("GET", "/quick", FakeReply{.body = "ok"});
  ClientOptions o;
  o.header_timeout = 150ms;
  Client client(o);
  auto quick = client.send(Context::background(), {.url = srv.url("/quick")});
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  auto res = client.send(Context::background(), {.url = srv.url("/slow")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::Timeout)) << res.error().message();
  EXPECT_NE(res.error().message().find("headers"), std::string::npos);
}

// A peer that keeps its connection open: it answers every request on each
// connection it accepts, and counts the connections.
class KeepAlivePeer {
 public:
  KeepAlivePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~KeepAlivePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/k"; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    std::vector<std::jthread> conns;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_.fetch_add(1);
      conns.emplace_back([c] {
        std::string in;
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          while (in.find("\r\n\r\n") != std::string::npos) {
            in.erase(0, in.find("\r\n\r\n") + 4);
            std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (::write(c, reply.data(), reply.size()) < 0) break;
          }
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

TEST(ClientConnectHook, FreshConnectionsDialEveryRequest) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh connections" : "kept connections");
    KeepAlivePeer peer;
    std::atomic<int> dials{0};
    Client client({.connect_hook = [&](const std::string&, uint16_t) -> Status {
                     dials.fetch_add(1);
                     return ok();
                   },
                   .fresh_connections = fresh});
    for (int i = 0; i < 3; ++i) {
      auto res = client.send(Context::background(), {.url = peer.url()});
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "ok");
    }
    // A kept connection is reused without asking the hook again.
    EXPECT_EQ(dials.load(), fresh ? 3 : 1);
    EXPECT_EQ(peer.connections(), fresh ? 3 : 1);
  }
}

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientConnectHook, NoProxyDialsThePeerItself) {
  FakeServer target;
  target.route("GET", "/p", FakeReply{.body = "direct"});
  FakeServer proxy;
  proxy.fallback([](const FakeRequest&) { return FakeReply{.body = "proxied"}; });
  EnvVar http_proxy("http_proxy", proxy.url().c_str());
  EnvVar no_proxy_env("no_proxy", nullptr);
  EnvVar no_proxy_upper("NO_PROXY", nullptr);
  for (bool no_proxy : {false, true}) {
    SCOPED_TRACE(no_proxy ? "no proxy" : "proxy from the environment");
    std::vector<uint16_t> dialled;
    std::mutex mu;
    Client client({.connect_hook = [&](const std::string&, uint16_t port) -> Status {
                     std::lock_guard lock(mu);
                     dialled.push_back(port);
                     return ok();
                   },
                   .no_proxy = no_proxy});
    auto res = client.send(Context::background(), {.url = target.url("/p")});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, no_proxy ? "direct" : "proxied");
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0], no_proxy ? target.port() : proxy.port());
  }
}

TEST(ClientConcurrency, ManyThreadsShareOneClient) {
  FakeServer srv;
  srv.route("GET", "/n", [](const FakeRequest& r) { return FakeReply{.body = r.query}; });
  Client client;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string q = std::to_string(i * 100 + j);
        auto res = client.send(Context::background(), {.url = srv.url("/n?" + q)});
        if (res && res->body == q) good.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

TEST(FakeServerRoutes, FallbackAnswersWhatNoRouteTakes) {
  FakeServer srv;
  Client client;
  auto get = [&](std::string_view path) {
    auto res = client.send(Context::background(), {.url = srv.url(path)});
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? std::to_string(res->status) + " " + res->body : std::string();
  };
  srv.route("GET", "/fixed", FakeReply{.body = "fixed"});
  EXPECT_EQ(get("/other"), "404 not found");
  srv.fallback([](const FakeRequest& r) { return FakeReply{.status = 200, .body = r.path}; });
  EXPECT_EQ(get("/fixed"), "200 fixed");
  EXPECT_EQ(get("/other?x=1"), "200 /other");
  // Answered connections are reaped while the server runs; later ones still work.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/again"), "200 /again");
  EXPECT_EQ(srv.request_count(), 23u);
}

TEST(FakeServerRoutes, ListenOnAChosenPort) {
  auto first = FakeServer::listen(0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE((*first)->port(), 0);
  auto taken = FakeServer::listen((*first)->port());
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().message().find("127.0.0.1:" + std::to_string((*first)->port())),
            std::string::npos)
      << taken.error().message();
}

// A reply's head over the bound fails the request; one within it does not.
TEST(ClientHeaderBytes, AHeadOverTheBoundFails) {
  FakeServer srv;
  srv.route("GET", "/big", FakeReply{.headers = {{"X-Pad", std::string(20000, 'a')}}, .body = "x"});
  srv.route("GET", "/small",
            FakeReply{.headers = {{"X-Pad", std::string(1000, 'a')}}, .body = "x"});
  Client client(ClientOptions{.max_header_bytes = 16384});
  auto big = client.send(Context::background(), {.url = srv.url("/big")});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(ErrorKind::TooLarge)) << big.error().message();
  auto small = client.send(Context::background(), {.url = srv.url("/small")});
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->body, "x");
}

// A connection the hook allowed for one address is made to another, and
// the hook still sees the address asked for.
TEST(ClientConnectTo, TheFinalConnectGoesElsewhere) {
  FakeServer srv;
  srv.route("GET", "/x", FakeReply{.body = "redirected"});
  std::vector<std::string> hooked;
  ClientOptions o{.connect_hook = [&](const std::string& addr, uint16_t port) -> Status {
    hooked.push_back(fmt::format("{}:{}", addr, port));
    return ok();
  }};
  o.connect_to = [&](const std::string& addr, uint16_t port) -> std::optional<Peer> {
    if (addr == "192.168.9.9" && port == 80) return Peer{"127.0.0.1", srv.port()};
    return std::nullopt;
  };
  Client client(o);
  auto res = client.send(Context::background(), {.url = "http://192.168.9.9/x"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "redirected");
  EXPECT_EQ(hooked, std::vector<std::string>{"192.168.9.9:80"});
}

// A pulled reply: the head first, then the body piece by piece while the
// peer is still writing; the end of the context ends the stream.
TEST(ClientOpen, BodiesArePulledAsTheyArrive) {
  FakeServer srv;
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // pieces the server may send
  srv.route("GET", "/live", [&](const FakeRequest&) {
    FakeReply r{.headers = {{"X-Kind", "live"}}};
    r.stream = [&](const std::function<bool(std::string_view)>& write) {
      for (int i = 0; i < 3; ++i) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 10s, [&] { return released > i; })) return;
        lock.unlock();
        if (!write(fmt::format("piece{}", i))) return;
      }
    };
    return r;
  });
  srv.route("GET", "/gone", FakeReply{.status = 503, .body = "busy"});
  Client client;
  CancelSource cancel(Context::background());
  auto s = client.open(cancel.context(), {.url = srv.url("/live")});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ((*s)->header("x-kind"), "live");
  char buf[64];
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard lock(mu);
      released = i + 1;
    }
    cv.notify_all();
    auto n = (*s)->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), fmt::format("piece{}", i));
  }
  // The third piece never comes: the context's end ends the read.
  cancel.cancel();
  auto n = (*s)->read(std::span<char>(buf, sizeof buf));
  EXPECT_FALSE(n.has_value());

  auto busy = client.open(Context::background(), {.url = srv.url("/gone")});
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ((*busy)->status(), 503);
  std::string body;
  while (true) {
    auto m = (*busy)->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (*m == 0) break;
    body.append(buf, *m);
  }
  EXPECT_EQ(body, "busy");
  {
    std::lock_guard lock(mu);
    released = 3;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace vc::httpx
