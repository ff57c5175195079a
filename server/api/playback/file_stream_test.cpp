#include "api/playback/file_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "activity/tracker.h"
#include "api/people_fixture.h"
#include "auth/media_token.h"
#include "base/io.h"
#include "http/server.h"
#include "httpx/httpx.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;

// 10 * 2^30 = 10737418240, the total expected in Content-Range below. It lies beyond 2^32, so an
// offset cut to 32 bits would show. The cast keeps the shift from overflowing int.
constexpr int64_t kBigSize = int64_t{10} << 30;  // 10 GiB, all holes

// The byte at offset i of the small films: 'a' + i % 26.
std::string pattern(size_t n) {
  // Neighbouring bytes differ, so a range that is off by one shows: bytes 10 to 19 read
  // "klmnopqrst".
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The people fixture's frame over a real library folder on disk, served on
// 127.0.0.1 by the real HTTP server, with the activity tracker in place.
class FileStreamTest : public testing::PeopleRoutes {
 protected:
  void SetUp() override {
    PeopleRoutes::SetUp();
    root_ = dir_.file("media");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    // 102400 bytes: enough for the range at 50000, and well short of the one that starts at
    // 999999.
    body_ = pattern(100 * 1024);
    lib_ = library("movie", root_);
    film_ = film("Film.mkv", "G", 301);
    ASSERT_TRUE(io::write_file_atomic(root_ + "/Film.mkv", body_).has_value());
    dark_ = film("Dark.mkv", "R", 302);
    ASSERT_TRUE(io::write_file_atomic(root_ + "/Dark.mkv", body_).has_value());
    big_ = film("Big.mkv", "G", 303);
    {
      io::Fd fd(::open((root_ + "/Big.mkv").c_str(), O_WRONLY | O_CREAT, 0600));
      // Sets the length without writing any data, so the test needs no 10 GiB of disk where sparse
      // files are supported. Holes read back as zero bytes.
      ASSERT_EQ(::ftruncate(fd.get(), kBigSize), 0);
    }
    gone_ = film("Gone.mkv", "G", 304);
    ASSERT_TRUE(io::write_file_atomic(root_ + "/Gone.mkv", body_).has_value());
    // The file stays on disk, so a 404 for it can come only from the row's status.
    set_missing(gone_);
    // A row whose path lies outside its library, and a link that leads out.
    const std::string elsewhere = dir_.file("elsewhere.mkv");
    ASSERT_TRUE(io::write_file_atomic(elsewhere, body_).has_value());
    outside_ = film_at(elsewhere, "G", 305);
    leak_ = film("Leak.mkv", "G", 306);
    // The row's own path looks fine here; that it leads outside shows only when the file is
    // opened.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ + "/Leak.mkv").c_str()), 0);
    // Comes after the last film and rating, so that what people may see is worked out from all of
    // them.
    ASSERT_TRUE(limits_->rebuild_all(ctx_).has_value());

    tracker_ = std::make_unique<activity::Tracker>(activity::TrackerOptions{.clock = &clock_});
    Deps d = server_set();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    d.bus = &bus_;
    d.activity = tracker_.get();
    frame_ = New(std::move(d));
    // No port is given; url() and the tests ask the running server for the one it uses.
    auto s = http::Server::create({.host = "127.0.0.1"}, frame_.router->handler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    http_ = std::move(*s);
  }
  void TearDown() override {
    // The server goes before the base class takes down what its handler works with.
    http_.reset();
    PeopleRoutes::TearDown();
  }

  int64_t film(std::string_view name, std::string_view rating, int64_t tmdb) {
    return film_at(root_ + "/" + std::string(name), rating, tmdb);
  }
  // Takes a full path, so it can also make a row in lib_ for a file that lies outside the library
  // folder.
  int64_t film_at(const std::string& path, std::string_view rating, int64_t tmdb) {
    const int64_t movie_id = movie(lib_, tmdb, path).id;
    rated(movie_id, "movies", rating);
    const int64_t file_id = file(lib_, path).id;
    link_movie(file_id, movie_id);
    return file_id;
  }

  std::string url(int64_t id, std::string_view query = "") const {
    return fmt::format("http://127.0.0.1:{}/api/files/{}/stream{}", http_->port(), id, query);
  }
  // who 0 sends no Authorization header, which the media token test needs. The body limit of 1 MiB
  // has room for all of Film.mkv but not for Big.mkv, which has to be read by range.
  Result<httpx::Response> fetch(int64_t who, std::string method, std::string target,
                                std::vector<httpx::Header> headers = {}) {
    if (who != 0) headers.push_back({"Authorization", "Bearer " + tokens_[who]});
    return client_.send(ctx_, {.method = std::move(method),
                               .url = std::move(target),
                               .headers = std::move(headers),
                               .max_body = int64_t{1} << 20});
  }
  // Whole seconds, as in the header the route sends. If-Range needs the exact date, so both have
  // to be cut the same way.
  std::string last_modified() {
    struct stat st {};
    EXPECT_EQ(::stat((root_ + "/Film.mkv").c_str(), &st), 0);
    return format_http_date(Time::from_unix(st.st_mtim.tv_sec));
  }

  std::string root_, body_;
  int64_t lib_ = 0, film_ = 0, dark_ = 0, big_ = 0, gone_ = 0, outside_ = 0, leak_ = 0;
  std::unique_ptr<activity::Tracker> tracker_;
  std::unique_ptr<http::Server> http_;
  httpx::Client client_;
};

TEST_F(FileStreamTest, RangesConditionalsAndHead) {
  struct Case {
    const char* name;
    std::string method;
    int64_t file;
    std::vector<httpx::Header> headers;
    int status;
    std::string content_range;  // "" when absent
    std::string body;
  };
  const std::string size = std::to_string(body_.size());
  // Differs from the date of the file just written, so an If-Range with it must not match.
  const std::string stale = format_http_date(Time::from_unix(1000000000));
  // The big range is 5000001023 - 5000000000 + 1 = 1024 bytes, all zero. The overlapping ranges
  // would add up to 3 * 102400 bytes from a file of 102400, and the plain 200 shows that they were
  // not followed.
  const Case cases[] = {
      {"the first 1024 bytes",
       "GET",
       film_,
       {{"Range", "bytes=0-1023"}},
       206,
       "bytes 0-1023/" + size,
       body_.substr(0, 1024)},
      {"past 4 GiB of a 10 GiB file",
       "GET",
       big_,
       {{"Range", "bytes=5000000000-5000001023"}},
       206,
       "bytes 5000000000-5000001023/10737418240",
       std::string(1024, '\0')},
      {"If-Range with the file's date",
       "GET",
       film_,
       {{"Range", "bytes=10-19"}, {"If-Range", last_modified()}},
       206,
       "bytes 10-19/" + size,
       body_.substr(10, 10)},
      {"a stale If-Range gets the whole file",
       "GET",
       film_,
       {{"Range", "bytes=10-19"}, {"If-Range", stale}},
       200,
       "",
       body_},
      {"beyond the end", "GET", film_, {{"Range", "bytes=999999-"}}, 416, "bytes */" + size, ""},
      {"overlapping ranges are ignored",
       "GET",
       film_,
       {{"Range", "bytes=0-,0-,0-"}},
       200,
       "",
       body_},
      {"HEAD", "HEAD", film_, {}, 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(grown_up_, c.method, url(c.file), c.headers);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Range"), c.content_range);
    EXPECT_EQ(r->body, c.body);
    // A 416 carries nothing of the file, so the file's headers are not checked on it.
    if (c.status == 416) continue;
    EXPECT_EQ(r->header("Content-Type"), "video/x-matroska");
    EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r->header("Cache-Control"), "private, max-age=3600");
    EXPECT_FALSE(r->header("Last-Modified").empty());
    if (c.method == "HEAD") {
      // The body is empty, yet the length is that of the whole file, as a GET would send it.
      EXPECT_EQ(r->header("Content-Length"), size);
    }
  }
  // Two ranges apart: one multipart answer whose parts come from the file.
  auto two = fetch(grown_up_, "GET", url(film_), {{"Range", "bytes=0-9,50000-50009"}});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->status, 206);
  EXPECT_TRUE(two->header("Content-Type").starts_with("multipart/byteranges; boundary="));
  // The length covers the boundaries and part headers too, not just the 20 bytes asked for.
  EXPECT_EQ(two->header("Content-Length"), std::to_string(two->body.size()));
  // Looks for the part's header and its bytes as one string, which ties the right bytes to the
  // right range. The first part starts with "a", the second with "c", since 50000 % 26 = 2.
  EXPECT_NE(two->body.find("Content-Range: bytes 0-9/" + size + "\r\n\r\n" + body_.substr(0, 10)),
            std::string::npos);
  EXPECT_NE(two->body.find("Content-Range: bytes 50000-50009/" + size + "\r\n\r\n" +
                           body_.substr(50000, 10)),
            std::string::npos);
}

TEST_F(FileStreamTest, RefusalsArePlainText) {
  struct Case {
    const char* name;
    int64_t who;
    std::string target;
    int status;
    std::string body;
  };
  const std::string port = std::to_string(http_->port());
  // Has to exist before the requests, or their log lines would be missed.
  testing::LogCapture logs;
  // "page not found" means that the row is unknown, missing or hidden, so a viewer cannot tell
  // these apart. "file not readable" means that the row passed and opening the file failed.
  const Case cases[] = {
      {"a row marked missing, though the file is back", grown_up_, url(gone_), 404,
       "404 page not found\n"},
      {"a file hidden from the viewer", kid_, url(dark_), 404, "404 page not found\n"},
      {"no such file", grown_up_, url(999999), 404, "404 page not found\n"},
      {"not an id", grown_up_, "http://127.0.0.1:" + port + "/api/files/x1/stream", 404,
       "404 page not found\n"},
      {"a row outside its library", grown_up_, url(outside_), 404, "file not readable\n"},
      {"a link inside the library leading out", grown_up_, url(leak_), 404, "file not readable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(c.who, "GET", c.target);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The two ways out of the library are logged for an admin to look at.
  EXPECT_EQ(logs.with_message("direct play: file not readable").size(), 2u);
  // The kid may play what the kid may see.
  auto seen = fetch(kid_, "GET", url(film_), {{"Range", "bytes=0-9"}});
  // Shows that the kid's 404 above was about Dark.mkv and not about the sign-in.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, 206);
}

TEST_F(FileStreamTest, MediaTokensOpenOnlyReadsOfMediaWhileTheirSignInLives) {
  auto token = auth_->media_token_for(ctx_, tokens_[kid_]);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  const std::string q = "?access_token=" + token->token;
  const std::string base = "http://127.0.0.1:" + std::to_string(http_->port());
  // Sends no header, so the token in the URL is the sole credential. A failed request gives 0,
  // which matches no expected status.
  auto status = [&](std::string method, std::string target) {
    auto r = fetch(0, std::move(method), std::move(target), {{"Range", "bytes=0-9"}});
    EXPECT_TRUE(r.has_value());
    return r ? r->status : 0;
  };
  EXPECT_EQ(status("GET", url(film_, q)), 206);
  EXPECT_EQ(status("HEAD", url(film_, q)), 206);
  // A file another person may see but the token's person may not.
  EXPECT_EQ(status("GET", url(dark_, q)), 404);
  // Not a media path, not a read.
  EXPECT_EQ(status("GET", base + "/api/libraries" + q), 401);
  EXPECT_EQ(status("POST", url(film_, q)), 401);
  // Expired: six hours on.
  clock_.advance(6h);
  EXPECT_EQ(status("GET", url(film_, q)), 401);
  // With the clock turned back the token works again, so the 401 after the logout cannot be blamed
  // on its age.
  clock_.advance(-6h);
  EXPECT_EQ(status("GET", url(film_, q)), 206);
  // Its sign-in ends, and the token with it.
  ASSERT_TRUE(auth_->logout(ctx_, tokens_[kid_]).has_value());
  EXPECT_EQ(status("GET", url(film_, q)), 401);
}

TEST_F(FileStreamTest, PlaysAreCheckedAndCounted) {
  auto play = tracker_->begin(ctx_, {.user_id = grown_up_, .file_id = film_});
  ASSERT_TRUE(play.has_value()) << play.error().message();
  const std::string q = "?play=" + *play;
  auto r = fetch(grown_up_, "GET", url(film_, q), {{"Range", "bytes=0-1023"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 206);
  // Counted once the body has gone out, which the client may see first.
  EXPECT_TRUE(vc::testing::eventually([&] {
    // bytes=0-1023 is 1024 bytes: the count covers the body and not the headers. The second
    // fetches below are refused before they could add to it.
    return tracker_->live(0, true).plays.at(0).bytes_sent == 1024;
  })) << tracker_->live(0, true).plays.at(0).bytes_sent;
  // Someone else's play, or the play for another file.
  EXPECT_EQ(fetch(kid_, "GET", url(film_, q))->status, 403);
  // The play was begun for Film.mkv. The refusal comes before the file is opened, so no range is
  // needed to keep the answer small.
  EXPECT_EQ(fetch(grown_up_, "GET", url(big_, q))->status, 403);
  // An admin stopped it.
  ASSERT_TRUE(tracker_->terminate(ctx_, *play, "Stopped by the owner.").has_value());
  auto stopped = fetch(grown_up_, "GET", url(film_, q), {{"Range", "bytes=0-1023"}});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 403);
  EXPECT_EQ(stopped->header("Content-Type"), "text/plain; charset=utf-8");
  // A play the tracker never saw passes.
  EXPECT_EQ(fetch(grown_up_, "GET", url(film_, "?play=00000000000000aa"))->status, 200);
}

// How many descriptors of this process name the path.
int open_count(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // -1 rather than 0, so that a failure to look cannot pass for "closed".
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the returned length marks the end. For "." and ".." it
    // fails and they are not counted.
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(FileStreamTest, AKilledDownloadClosesItsFileAtOnce) {
  const std::string big = root_ + "/Big.mkv";
  // A bare socket lets the test hang up in the middle of the body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(http_->port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = fmt::format(
      "GET /api/files/{}/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {}\r\n\r\n", big_,
      tokens_[grown_up_]);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The download is under way once a megabyte has come.
  size_t got = 0;
  char buf[65536];
  while (got < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    // Fails after ten seconds without data instead of hanging on a stalled server.
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // One megabyte of 10 GiB has been read, far less than what is left to send, so the server must
  // still hold the file open.
  EXPECT_EQ(open_count(big), 1);
  ::close(fd);
  // The server notices the hang-up when it next tries to send, so the descriptor may close a
  // moment after close() returns here.
  EXPECT_TRUE(vc::testing::eventually([&] { return open_count(big) == 0; }));
  EXPECT_EQ(open_count(big), 0);
}

}  // namespace
}  // namespace vc::api
