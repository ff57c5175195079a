/*
 * Tests which paths are paced, how flows are named and that bytes pass the limiter unchanged and
 * fully counted. The UploadLink fixture stacks the guard, a test sign-in and the pacing link
 * around a handler, and gives the limiter a fake clock so that no test waits for real. Most tests
 * send requests through that stack and read limiter snapshots during or after them. One drives
 * PacedWriter directly, and the last uses a real loopback connection.
 */
#include "api/frame/upload_pacing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "api/frame/links_off.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "base/io.h"
#include "http/server.h"
#include "netguard/guard.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::run;
using testing::TestRequest;

// Both functions are checked on each row because they answer separately: media_flow_path names an
// item even for a path that is not paced, as with "/api/files/12".
TEST(UploadMediaRoute, TellsMediaPathsAndTheirItems) {
  struct Case {
    std::string path;
    bool media;
    std::string item;  // media_flow_path
  };
  // Many rows differ from a neighbour in one detail that turns the answer, such as "hls" against
  // "dash", ".vtt" against ".srt", or a missing file name after "/api/playback/abc/".
  const Case cases[] = {
      {"/api/offline/k3x9/stream", true, "/api/offline/k3x9"},
      {"/api/offline/k3x9/hls/seg1.ts", true, "/api/offline/k3x9"},
      {"/api/offline/k3x9/subtitles/en.vtt", true, "/api/offline/k3x9"},
      {"/api/offline/downloads/stream", false, "/api/offline/downloads"},
      {"/api/offline/k3x9/hls/a/b.ts", false, "/api/offline/k3x9"},
      {"/api/live-tv/sessions/s1/hls/seg.ts", true, "/api/live-tv/sessions/s1"},
      {"/api/live-tv/sessions/s1/dash/seg.ts", false, "/api/live-tv/sessions/s1"},
      {"/api/images/w342/poster.jpg", true, "/api/images/w342/poster.jpg"},
      {"/api/live-tv/art/channel.png", true, "/api/live-tv/art/channel.png"},
      {"/api/files/12/trickplay/320/0.jpg", true, "/api/files/12"},
      {"/api/files/12/stream", true, "/api/files/12"},
      {"/api/files/12", false, "/api/files/12"},
      {"/api/playback/abc/a.m4s", true, "/api/playback/abc"},
      {"/api/playback/abc", false, "/api/playback/abc"},
      {"/api/playback/abc/", false, "/api/playback/abc"},
      {"/api/episodes/3/subtitles/7.vtt", true, "/api/episodes/3/subtitles/7.vtt"},
      {"/api/episodes/3/subtitles/7.srt", false, "/api/episodes/3/subtitles/7.srt"},
      {"/api/movies/3", false, "/api/movies/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(upload_media_route(c.path), c.media);
    EXPECT_EQ(media_flow_path(c.path), c.item);
  }
}

class UploadLink : public ::testing::Test {
 protected:
  // The guard's facts, an optional sign-in (header "X-Test-Sign-In" names
  // its public id), the pacing link and a handler that writes 40000 bytes
  // and notes what it saw.
  Handler chain(Handler inner) {
    // The chain is built from the inside out, so a request meets the guard first, then the
    // sign-in, then the pacing link, which reads what the other two put in the context.
    Handler paced = pacing_->middleware(std::move(inner));
    Handler signed_in = [paced](Request& req, http::ResponseWriter& w) {
      std::string id(req.headers().get("X-Test-Sign-In"));
      if (!id.empty())
        req.set_context(
            auth::with_sign_in(req.context(), auth::User{.id = 1, .sign_in_id = id}, "t"));
      paced(req, w);
    };
    return guard_->middleware(signed_in);
  }

  // Declaration order matters: the limiter is built with the clock, and the pacing link with the
  // limiter. Each test gets a new fixture, so counts and settings do not carry over between tests.
  vc::testing::FakeClock clock_;
  std::shared_ptr<upload::Limiter> limiter_{upload::Limiter::New(10000000, true, clock_)};
  std::shared_ptr<LimiterPacing> pacing_ = std::make_shared<LimiterPacing>(limiter_);
  std::unique_ptr<netguard::Guard> guard_ = netguard::Guard::Default();
};

// Runs each row through the full chain and checks three things: whether the writer was wrapped,
// which flow the request joined and how many bytes were counted. The row with a forwarded home
// address must still be paced, and keyed by the address the connection came from.
TEST_F(UploadLink, PacesMediaForRemoteClientsByTheGuardsFacts) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;  // the flow; "" when not paced
    bool download = false;
  };
  const Case cases[] = {
      {"a POST", "POST", "/api/files/12/stream", "203.0.113.7", {}, ""},
      {"a home client", "GET", "/api/files/12/stream", "192.168.1.5", {}, ""},
      {"not a media path", "GET", "/api/files/12", "203.0.113.7", {}, ""},
      {"a tailnet client",
       "GET",
       "/api/files/12/stream",
       "100.100.1.2",
       {},
       "address:100.100.1.2:/api/files/12"},
      {"HEAD is paced too",
       "HEAD",
       "/api/files/12/stream",
       "100.100.1.2",
       {},
       "address:100.100.1.2:/api/files/12"},
      {"a remote client claiming a home address",
       "GET",
       "/api/files/12/stream",
       "203.0.113.7",
       {{"X-Forwarded-For", "192.168.1.5"}},
       "address:203.0.113.7:/api/files/12"},
      {"a signed-in client",
       "GET",
       "/api/playback/abc/a.m4s",
       "203.0.113.7",
       {{"X-Test-Sign-In", "00aa11bb22cc33dd"}},
       "sign-in:00aa11bb22cc33dd:/api/playback/abc"},
      {"a picture is a download",
       "GET",
       "/api/images/w342/p.jpg",
       "203.0.113.7",
       {},
       "address:203.0.113.7:/api/images/w342/p.jpg",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool paced = false;
    int64_t rate = 0;
    upload::Snapshot during;
    Handler h = chain([&](Request&, http::ResponseWriter& w) {
      // The writer's type shows directly whether the link wrapped it or passed the request
      // straight on.
      paced = dynamic_cast<PacedWriter*>(&w) != nullptr;
      during = limiter_->snapshot();
      // The rate has to be read while the handler runs, since the flow is gone once its last
      // request ends. A rate above zero also proves that the expected key is the one in use.
      if (!c.key.empty()) rate = limiter_->flow_rate(c.key);
      w.headers().set("Content-Type", "video/mp4");
      w.write_header(206);
      EXPECT_TRUE(w.write(std::string(40000, 'x')).has_value());
    });
    // The limiter is shared by all rows and its delivered count keeps growing, so each row
    // compares the difference.
    auto before = limiter_->snapshot();
    auto s =
        run(h, {.method = c.method, .target = c.path, .headers = c.headers, .remote = c.remote});
    // Status, headers and body pass the wrapper unchanged.
    EXPECT_EQ(s.status, 206);
    EXPECT_EQ(s.headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(s.body.size(), 40000u);
    EXPECT_EQ(paced, !c.key.empty());
    auto after = limiter_->snapshot();
    // An unpaced response never reaches the limiter, so its 40000 bytes must leave the count as it
    // was.
    if (c.key.empty()) {
      EXPECT_EQ(after.delivered_bytes, before.delivered_bytes);
      continue;
    }
    EXPECT_GT(rate, 0);
    // A flow appears under one kind only: the picture gives 1 download and 0 views, the other
    // paced rows the reverse.
    EXPECT_EQ(during.active_downloads, c.download ? 1 : 0);
    EXPECT_EQ(during.active_views, c.download ? 0 : 1);
    EXPECT_EQ(after.delivered_bytes - before.delivered_bytes, 40000);
    // The writer was destroyed when the middleware returned, and its ticket with it, so no flow
    // may remain.
    EXPECT_EQ(after.active_views + after.active_downloads, 0);
  }
}

// Sends a file through PacedWriter without the chain and checks how the range is split.
TEST_F(UploadLink, AFileRangePassesTheLimiterInForwardedPieces) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("movie");
  // Three full pieces and 100 bytes more, so the last piece has to be cut to what is left.
  const std::string body(3 * upload::kChunkBytes + 100, 'p');
  ASSERT_TRUE(io::write_file_atomic(path, body).has_value());
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  http::ResponseRecorder rec;
  const auto before = limiter_->snapshot();
  {
    // The inner block ends the writer, and so its place in the flow, before the results are read.
    PacedWriter w(rec, *limiter_, Context::background(),
                  limiter_->join("address:203.0.113.7:/api/files/1", upload::FlowKind::View));
    ASSERT_TRUE(w.send_file(fd.get(), 0, body.size()).has_value());
  }
  const uint64_t k = upload::kChunkBytes;
  // Each piece starts where the one before ended: 0, k, 2k, then 3k with the remaining 100 bytes.
  EXPECT_EQ(rec.files_sent(),
            (std::vector<http::FileRange>{{0, k}, {k, k}, {2 * k, k}, {3 * k, 100}}));
  EXPECT_EQ(rec.body(), body);
  EXPECT_EQ(limiter_->snapshot().delivered_bytes - before.delivered_bytes,
            static_cast<int64_t>(body.size()));
}

// Two requests for segments of the same play overlap here without threads, because the first
// handler runs the second from inside itself.
TEST_F(UploadLink, SegmentsOfOneSignInShareAFlowAndAThrowLeavesIt) {
  // Starts at -1, a value no count can have, so a second handler that never ran would fail the
  // check.
  int views_seen = -1;
  Handler second = chain([&](Request&, http::ResponseWriter& w) {
    views_seen = limiter_->snapshot().active_views;
    (void)w.write("b");
  });
  Handler first = chain([&](Request&, http::ResponseWriter& w) {
    (void)w.write("a");
    // The second segment while the first is still open.
    run(second, {.target = "/api/playback/abc/b.m4s",
                 .headers = {{"X-Test-Sign-In", "00aa11bb22cc33dd"}},
                 .remote = "203.0.113.7"});
    // The exception unwinds through the middleware and destroys the PacedWriter on its way, which
    // is what gives up the flow.
    throw std::runtime_error("the transcoder went away");
  });
  EXPECT_THROW(run(first, {.target = "/api/playback/abc/a.m4s",
                           .headers = {{"X-Test-Sign-In", "00aa11bb22cc33dd"}},
                           .remote = "203.0.113.7"}),
               std::runtime_error);
  // The files a.m4s and b.m4s both reduce to "/api/playback/abc" under one sign-in, so two open
  // requests make one view.
  EXPECT_EQ(views_seen, 1);
  // The flow went with its last request, thrown out or not.
  EXPECT_EQ(limiter_->snapshot().active_views, 0);
  EXPECT_EQ(limiter_->flow_rate("sign-in:00aa11bb22cc33dd:/api/playback/abc"), 0);
}

// Notes each mark in order, copying the key because a string_view does not own its text.
class RecordingPlays final : public PacedPlays {
 public:
  void mark_server_paced(std::string_view key, uint64_t generation) override {
    marks.emplace_back(std::string(key), generation);
  }
  std::vector<std::pair<std::string, uint64_t>> marks;
};

// The first row meets every condition and each later row breaks just one, so a failure points at
// the check concerned.
TEST_F(UploadLink, MarksRemotePlaysPacedOnlyUnderAnEnforcedCeiling) {
  struct Case {
    std::string name;
    std::string key;
    std::string remote;
    int64_t bps;
    bool enforce;
    bool marked;
  };
  const Case cases[] = {
      {"remote under an enforced ceiling", "play-1", "203.0.113.7", 8000000, true, true},
      {"no session key", "", "203.0.113.7", 8000000, true, false},
      {"a home client", "play-1", "192.168.1.5", 8000000, true, false},
      {"not enforcing", "play-1", "203.0.113.7", 8000000, false, false},
      {"no ceiling", "play-1", "203.0.113.7", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_->update(c.bps, c.enforce);
    auto plays = std::make_shared<RecordingPlays>();
    // Only the guard wraps this handler, as mark_server_paced needs the client's facts from the
    // context but not a paced writer.
    Handler h = guard_->middleware([&](Request& req, http::ResponseWriter& w) {
      mark_server_paced(req.context(), c.key, *pacing_, *plays);
      w.write_header(204);
    });
    run(h, {.target = "/api/playback/x/a.m4s", .remote = c.remote});
    // This must be an ASSERT: the checks below read marks[0], which does not exist when the list
    // is empty.
    ASSERT_EQ(plays->marks.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(plays->marks[0].first, c.key);
      // The settings change only at the top of each row, so the generation read now is still the
      // one the mark was made under.
      EXPECT_EQ(plays->marks[0].second, limiter_->snapshot().generation);
    }
  }
  // Without a limiter (its Off form) nothing is marked, and without a
  // tracker nothing is asked.
  Context ctx = netguard::new_context(Context::background(), netguard::Info{});
  UploadPacingOff no_limiter;
  RecordingPlays plays;
  mark_server_paced(ctx, "play-1", no_limiter, plays);
  EXPECT_TRUE(plays.marks.empty());
  PacedPlaysOff no_tracker;
  mark_server_paced(ctx, "play-1", *pacing_, no_tracker);
}

// Sends a response through a real server and socket, then compares the limiter's counts and the
// fake clock's sleeps with the body size.
TEST_F(UploadLink, EveryByteOfAPacedTransferOverLoopbackPassesTheBuckets) {
  // 8000000 bits a second is 1000000 bytes a second, or one byte each microsecond, so waits in
  // microseconds can be compared with byte counts.
  limiter_->update(8000000, true);
  const std::string body(100000, 'v');
  Handler h = chain([&](Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "video/mp4");
    w.headers().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  });
  auto server = http::Server::create({.host = "127.0.0.1"}, h);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // No port is given when the server is created, so the test asks it which one it listens on.
  addr.sin_port = htons((*server)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Through a proxy nobody trusts: an unknown, so remote, client.
  const std::string req =
      "GET /api/files/12/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: "
      "192.168.1.5\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[16384];
  // The request asks for "Connection: close", so read returns 0 once the response is complete and
  // the loop ends.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  (void)(*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  // Matching from the blank line after the headers to the end shows that nothing was added, lost
  // or reordered in the body.
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));
  upload::Snapshot s = limiter_->snapshot();
  // Exactly the body's size: the response headers are not part of the count.
  EXPECT_EQ(s.delivered_bytes, 100000);
  EXPECT_EQ(s.paced_bytes, 100000);
  // After the 32768-byte burst every byte waited its share: 1 µs a byte.
  Duration waited{0};
  for (Duration d : clock_.sleeps()) waited += d;
  // 100000 - 32768 leaves 67232 bytes to wait for, hence 67232 microseconds of recorded sleep.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(waited).count(), 100000 - 32768);
}

}  // namespace
}  // namespace vc::api
