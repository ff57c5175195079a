/*
 * Tests the event stream at three levels: event_visible alone as a table, serve_events on its own
 * thread with a fake writer, and the full route over a real socket. The fixture's start returns
 * once the ping is written, which means the subscription exists and published events will be seen.
 * Test and stream threads then meet through StreamWriter, whose condition variable lets a test
 * wait for a frame or hold a write. A test ends the stream by cancelling the client, changing the
 * fake session or overflowing the queue, and joins the thread before reading final results.
 */
#include "api/frame/event_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "api/frame.h"
#include "api/testing_http.h"
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

// The key under which the fixture and SigningInFake store the person in the request's context, and
// from which user_from reads it back.
const ContextKey<SessionUser> kFakeUser;

// Keeps two answers apart: user_from gives the person the request started with, while
// validate_session gives whatever current holds now. Changing current during a stream thus plays a
// sign-out or a change of rights. The mutex is needed because the stream's thread reads current
// while the test writes it.
struct FakeSignIn : SignIn {
  std::mutex mu;
  Result<SessionUser> current = SessionUser{7, "ann", false};  // guarded by mu
  Handler middleware(Handler next, CastTokens) override { return next; }
  std::optional<SessionUser> user_from(const Context& ctx) const override {
    const SessionUser* u = ctx.value(kFakeUser);
    return u ? std::optional(*u) : std::nullopt;
  }
  std::string token_from(const Context&) const override { return "tok"; }
  Result<SessionUser> validate_session(const Context&, const std::string&) override {
    std::lock_guard l(mu);
    return current;
  }
  Result<int64_t> count_users(const Context&) override { return 0; }
  bool site_has_passkeys(const Context&, const std::string&) override { return false; }
  bool restore_keys_off() const override { return false; }
  bool confirmed(const Context&) const override { return false; }
};

// Records frames; a write may be held until released.
class StreamWriter final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void write_header(int s) override {
    if (!status_) status_ = s;
  }
  // The write is counted before it may block, so wait_writes can tell that the stream is stuck
  // inside a write. The frame is stored only after the hold ends. As the stream sends each frame
  // with one write, one entry in frames_ is one whole frame.
  Status write(std::string_view data) override {
    std::unique_lock l(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_after_ || writes_ <= *hold_after_; });
    if (fail_) return fail(http::kConnectionClosed);
    frames_.emplace_back(data);
    cv_.notify_all();
    return ok();
  }
  Status flush() override { return ok(); }
  void abort() override {}
  void set_write_deadline(Duration d) override { deadline = d; }
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return 0; }

  // Lets the first n writes through, counted from the start of the stream, and blocks later ones
  // until release. With n = 1 after the ping, the next write raises writes_ to 2 and waits.
  void hold_after(int n) {
    std::lock_guard l(mu_);
    hold_after_ = n;
  }
  void release() {
    std::lock_guard l(mu_);
    hold_after_.reset();
    cv_.notify_all();
  }
  // Counts writes that have begun, including one still held, unlike wait_for, which needs a stored
  // frame.
  void wait_writes(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return writes_ >= n; });
  }
  // Waits until a frame containing text has been written.
  void wait_for(std::string_view text) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      for (auto& f : frames_)
        if (f.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  Duration deadline{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  int writes_ = 0;
  std::optional<int> hold_after_;
  bool fail_ = false;
  http::Headers headers_;
  int status_ = 0;
};

struct StreamFixture : ::testing::Test {
  events::Bus bus;
  std::shared_ptr<FakeSignIn> auth = std::make_shared<FakeSignIn>();
  EventsDeps deps{.bus = &bus,
                  .auth = auth,
                  .net = std::shared_ptr<const netguard::Guard>(netguard::Guard::Default()),
                  .clock = system_clock()};
  Operation op{.method = "GET", .path = "/api/events", .id = "events"};
  CancelSource client{Context::background()};
  http::Request req{"GET", "/api/events"};
  StreamWriter w;
  std::thread runner;
  bool finished = false;

  // Runs the stream on its own thread with a context derived from client, so cancelling client
  // looks like the browser leaving. The network facts and the person are put into the context
  // first, because serve_events reads both from there. The options are captured by copy, since
  // start returns while the thread is still running.
  void start(SessionUser u, EventStreamOptions opt = {}) {
    req.set_remote("192.168.1.4", 4000);
    Context ctx = netguard::new_context(client.context(), deps.net->facts(req));
    req.set_context(ctx.with_value(kFakeUser, std::make_shared<const SessionUser>(u)));
    runner = std::thread([this, opt] {
      Call call(op, req);
      (void)serve_events(call, w, deps, opt);
      finished = true;
    });
    w.wait_for("event: ping");
  }
  // The order matters: a held write does not notice the cancel, so it is released first, then the
  // loop is told to stop, then the thread is joined. The thread uses the fixture's members and
  // must end before they are destroyed.
  void TearDown() override {
    w.release();
    client.cancel();
    if (runner.joinable()) runner.join();
  }
  void join() { runner.join(); }
};

TEST_F(StreamFixture, StartsWithPingAndEndsWhenTheClientLeaves) {
  start({7, "ann", false});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.deadline, std::chrono::seconds(5));
  bus.publish("library.changed", json::parse(R"({"libraryId":3})").value());
  w.wait_for("library.changed");
  client.cancel();  // the client goes away
  join();
  EXPECT_TRUE(finished);
  auto frames = w.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("event: ping\ndata: {\"time\":\""));
  // The time is RFC 3339 to the second, with an offset.
  auto ping = json::parse(frames[0].substr(frames[0].find('{')));
  ASSERT_TRUE(ping.has_value()) << frames[0];
  std::string when(ping->at("time").as_string());
  EXPECT_TRUE(parse_rfc3339(when).has_value()) << when;
  EXPECT_EQ(when.find('.'), std::string::npos) << when;
  // To the second, a time ending in Z has 20 characters, such as 2024-01-02T03:04:05Z, and one
  // ending in an offset like +02:00 has 25.
  EXPECT_TRUE(when.size() == 20 || when.size() == 25) << when;
  EXPECT_TRUE(frames[0].ends_with("}\n\n"));
  EXPECT_EQ(frames[1], "event: library.changed\ndata: {\"libraryId\":3}\n\n");
  // The subscription is a local of serve_events, so it is gone once that returns.
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

TEST_F(StreamFixture, AudienceAndAdminOnlyTopicsAreFiltered) {
  start({7, "ann", false});
  // Dropped although it is addressed to this person, because the topic is for admins only. The
  // next event is dropped because it is addressed to person 8.
  bus.publish("scan.progress", json::object(), events::Audience{7, false, false});
  bus.publish("watch.changed", json::object(), events::Audience{8, true, false});
  bus.publish("watch.changed", json::parse(R"({"mine":true})").value(),
              events::Audience{7, true, false});
  // An event without an audience serves as the end mark: once it has arrived, the events published
  // before it have been sent or dropped, and the frame count below can be trusted to be final.
  bus.publish("tonight.changed");
  w.wait_for("tonight.changed");
  auto frames = w.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], "event: watch.changed\ndata: {\"mine\":true}\n\n");
  EXPECT_EQ(frames[2], "event: tonight.changed\ndata: {}\n\n");
}

TEST_F(StreamFixture, OverflowClosesTheStream) {
  start({7, "ann", false});
  w.hold_after(1);  // the client stops reading after the ping
  bus.publish("rows.changed");
  // Waiting here makes sure this event has left the queue and sits in the held write, so the
  // events of the loop below pile up behind it.
  w.wait_writes(2);  // the stream is stuck writing this one
  for (int i = 0; i < 80; ++i) bus.publish("rows.changed", json::object(), std::nullopt);
  w.release();
  join();  // ends on its own: the bus cut it off
  EXPECT_TRUE(finished);
  // The two are the ping and the held event; beyond them at most one full queue can still be
  // delivered.
  EXPECT_LE(w.frames().size(), 2u + events::kQueueSize);
}

TEST_F(StreamFixture, SignOutEndsTheStreamWithoutSendingTheEvent) {
  start({7, "ann", false});
  {
    std::lock_guard l(auth->mu);
    auth->current = fail(kNotSignedIn);
  }
  bus.publish("auth.sessions", json::object(), events::Audience{7, true, false});
  // Nothing cancels the client here, so the join returns only if the stream ends by itself. The
  // default keep-alive is 15 seconds, so it is the session event that prompts the check right
  // away.
  join();
  for (const auto& f : w.frames()) EXPECT_EQ(f.find("auth.sessions"), std::string::npos);
}

TEST_F(StreamFixture, SessionsEventKeepsAStreamWhoseSessionHolds) {
  start({7, "ann", false});
  bus.publish("auth.sessions", json::object(), events::Audience{7, true, false});
  // Proves that the loop went on after the session check, and that the session event itself left
  // no frame.
  bus.publish("tonight.changed");
  w.wait_for("tonight.changed");
  auto frames = w.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "event: tonight.changed\ndata: {}\n\n");  // still streaming
}

TEST_F(StreamFixture, KeepAliveCommentsWhileTheSessionHolds) {
  // A short keep-alive brings the session check round quickly, since this test publishes no event
  // to trigger it.
  start({7, "ann", false}, {.keepalive = std::chrono::milliseconds(5)});
  w.wait_for(": keep-alive\n\n");
  {
    std::lock_guard l(auth->mu);
    // Same person and still signed in, but the admin flag differs from the one at the start, which
    // is enough to end the stream.
    auth->current = SessionUser{7, "ann", true};  // became an admin: reconnect
  }
  join();
  EXPECT_TRUE(finished);
}

// The person the fake sign-in link puts on every request.
struct SigningInFake : FakeSignIn {
  Handler middleware(Handler next, CastTokens) override {
    // The handler captures next by copy because it is called long after middleware has returned.
    return [next](Request& req, ResponseWriter& w) {
      req.set_context(req.context().with_value(
          kFakeUser, std::make_shared<const SessionUser>(SessionUser{7, "ann", false})));
      next(req, w);
    };
  }
};

TEST(EventStreamOverSockets, ClientThatDisconnectsEndsItsHandler) {
  events::Bus bus;
  Deps d = version_only("1");
  d.bus = &bus;
  d.auth = std::make_shared<SigningInFake>();
  Frame f = New(std::move(d));
  std::mutex mu;
  std::condition_variable cv;
  int streams_ended = 0;
  // The count goes up only after serve has returned, so it tells that the stream's handler has
  // finished, not merely that the socket was closed.
  auto handler = [&](Request& req, ResponseWriter& w) {
    f.router->serve(req, w);
    if (req.path() == "/api/events") {
      std::lock_guard l(mu);
      ++streams_ended;
      cv.notify_all();
    }
  };
  auto server = http::Server::create({.host = "127.0.0.1"}, handler);
  ASSERT_TRUE(server.has_value()) << server.error().message();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*server)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // One read may return only part of the response, so the bytes are gathered until the ping shows
  // up. Having the ping also means the subscriber count below is settled.
  while (got.find("event: ping") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(bus.subscriber_count(), 1u);
  ::close(fd);  // the client goes away
  std::unique_lock l(mu);
  // The limit of 20 seconds is longer than the route's default keep-alive of 15, so at least one
  // tick fits into the wait.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return streams_ended == 1; }));
  EXPECT_EQ(bus.subscriber_count(), 0u);
  // The handler takes the same mutex, so it is released before the server is asked to shut down.
  l.unlock();
  (void)(*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

TEST(EventVisible, Table) {
  using events::Audience;
  // One row is one call of event_visible. The audience values are, in order, the person, private
  // and anywhere, so {7, false, true} is a public event to person 7 that also reaches admins on a
  // client that is not allowed.
  struct Case {
    const char* name;
    std::string topic;
    std::optional<Audience> to;
    SessionUser user;
    bool admin_allowed;
    bool want;
  };
  const SessionUser ann{7, "ann", false}, boss{1, "boss", true};
  const Case cases[] = {
      {"no audience reaches everyone", "library.changed", std::nullopt, ann, false, true},
      {"admin-only topic never to a non-admin", "scan.progress", std::nullopt, ann, false, false},
      {"admin-only topic even addressed to them", "match.run.changed", Audience{7}, ann, false,
       false},
      {"admin receives admin-only topics", "match.progress", std::nullopt, boss, false, true},
      {"private reaches only that person", "watch.changed", Audience{7, true}, ann, false, true},
      {"private never reaches an admin", "watch.changed", Audience{7, true}, boss, true, false},
      {"someone else's event to an admin at home", "activity.started", Audience{7}, boss, true,
       true},
      {"away from admin networks: not without Anywhere", "activity.started", Audience{7}, boss,
       false, false},
      {"away from admin networks: Anywhere passes", "activity.started", Audience{7, false, true},
       boss, false, true},
      {"someone else's event to a non-admin", "activity.started", Audience{8}, ann, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload may be null here because event_visible looks only at the type and the audience.
    events::Event ev{c.topic, nullptr, c.to};
    EXPECT_EQ(event_visible(ev, c.user, c.admin_allowed), c.want);
  }
}

}  // namespace
}  // namespace vc::api
