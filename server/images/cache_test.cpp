/*
 * Tests the picture cache through a real router against a fake image service and a fake artwork
 * store. The fixture gives each test its own empty data folder, service, cache and route. Tests
 * send requests, then compare the answer, the files left in the size folder and the number of
 * requests the service saw. That count is the main evidence of whether a picture came from disk,
 * from a shared load or from a new download.
 */
#include "images/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/frame/router.h"
#include "api/testing_http.h"
#include "base/io.h"
#include "httpx/fake_server.h"
#include "testing/testing.h"

namespace vc::images {
namespace {

using api::testing::Sent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The space after the last escape matters: a hex escape takes in every hex digit that follows it,
// and "a" is one.
constexpr std::string_view kPicture = "\xFF\xD8\xFF\xE0 a small picture";
constexpr std::string_view kNotFoundBody = "404 page not found\n";

// The image service: every path answers the picture unless a test routes it.
struct Upstream {
  httpx::FakeServer srv;
  // The fallback lets a test ask for any unrouted path and get a valid picture, so routes are
  // needed just for special replies.
  Upstream() {
    srv.fallback([](const httpx::FakeRequest&) {
      return httpx::FakeReply{.status = 200,
                              .headers = {{"Content-Type", "image/jpeg"}},
                              .body = std::string(kPicture)};
    });
  }
};

// Stored custom posters by name; what scaled was asked for, in order.
class FakeArtwork final : public CustomPictures {
 public:
  // The transparent comparator lets find take the string_view that scaled receives without
  // building a string.
  std::map<std::string, std::string, std::less<>> stored;
  std::optional<Error> failure;  // answered for every picture when set

  // Writes the stored text plus "@" and the width, for example "stored@92", so a test can read the
  // requested width from the served body. The call is recorded before failure is looked at, so
  // refused calls count too.
  Status scaled(std::string_view file, int width, const std::string& target) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(file), width});
    if (failure) return fail(*failure);
    auto it = stored.find(file);
    if (it == stored.end()) return fail(Error::not_found("no such custom picture"));
    return io::write_file_atomic(target, it->second + "@" + std::to_string(width));
  }
  // Returns a copy made under the lock, since scaled may be running on a load's thread.
  std::vector<std::pair<std::string, int>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int>> calls_;
};

class CacheTest : public ::testing::Test {
 protected:
  // Derived fixtures pass just the option they change; the folder is always replaced, and an empty
  // base address becomes the fake service. That address ends in "/" on purpose, so the path checks
  // also cover the trimming. The images folder is not created here: the cache has to make it.
  explicit CacheTest(CacheOptions extra = {}) {
    extra.dir = tmp_.file("images");
    if (extra.base_url.empty()) extra.base_url = up_.srv.url("/t/p/");
    cache_ = std::make_unique<Cache>(std::move(extra));
    router_.handle("GET", "/api/images/{size}/{file}", cache_->handler());
  }

  // Goes through the router, so size and file reach the handler as path parameters of the mounted
  // pattern, as they would in the server.
  Sent get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api::testing::run(
        [this](http::Request& r, http::ResponseWriter& w) { router_.serve(r, w); },
        {.target = std::string(target), .headers = std::move(headers)});
  }
  std::string cached(std::string_view size, std::string_view file) const {
    return tmp_.file("images") + "/" + std::string(size) + "/" + std::string(file);
  }
  // Every name in a size folder, temporary files included.
  std::vector<std::string> folder(std::string_view size) const {
    // With an error code the iterator does not throw for a missing folder, so an empty result
    // means the folder is empty or was never made.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.file("images") + "/" + std::string(size), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order: the router with its handler goes first, then the
  // cache, which waits for running loads, and after that the service and folder those loads use.
  testing::TempDir tmp_;
  Upstream up_;
  std::unique_ptr<Cache> cache_;
  api::Router router_;
};

TEST(ImageNames, SizesAndFileNames) {
  EXPECT_TRUE(allowed_size("w92"));
  EXPECT_TRUE(allowed_size("original"));
  EXPECT_FALSE(allowed_size("w1000"));
  EXPECT_FALSE(allowed_size("W92"));
  EXPECT_FALSE(allowed_size(""));

  // The longest allowed stem: its dot is at position 64. One more letter puts the dot at 65, which
  // is refused.
  const std::string s64(64, 'a');
  struct Case {
    std::string file;
    bool allowed;
    bool custom;
  } cases[] = {
      {"abc.jpg", true, false},
      {"a_B-9.jpeg", true, false},
      {"x.png", true, false},
      {"x.webp", true, false},
      {s64 + ".jpg", true, false},
      {s64 + "a.jpg", false, false},
      {".jpg", false, false},
      {"abc.JPG", false, false},
      {"abc.gif", false, false},
      {"abc", false, false},
      {"a.b.jpg", false, false},
      {"a b.jpg", false, false},
      {"../x.jpg", false, false},
      {"abc.jpg.png", false, false},
      {"c-0123456789abcdef01234567.jpg", true, true},
      {"c-0123456789ABCDEF01234567.jpg", true, false},
      {"c-0123456789abcdef0123456.jpg", true, false},
      {"c-0123456789abcdef01234567.png", true, false},
  };
  // Names close to the custom form, such as one with upper-case digits or with 23 of them, are
  // still allowed as ordinary names and so would be asked of the image service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(allowed_file(c.file), c.allowed);
    EXPECT_EQ(custom_file(c.file), c.custom);
  }
}

// Constructing a cache touches no folder, so "/x" need not exist.
TEST(ImageCacheOptions, BaseAddress) {
  EXPECT_EQ(Cache({.dir = "/x"}).base_url(), kPublicBaseUrl);
  EXPECT_EQ(Cache({.dir = "/x", .base_url = "http://img.test/t/p//"}).base_url(),
            "http://img.test/t/p");
}

TEST_F(CacheTest, RefusedNamesAnswerNotFoundWithoutAskingUpstream) {
  // One letter over the stem limit.
  const std::string s65(65, 'a');
  for (const std::string& target : std::vector<std::string>{
           "/api/images/w1000/abc.jpg", "/api/images/w342/abc.gif", "/api/images/w342/abc.JPG",
           "/api/images/original/a.b.jpg", "/api/images/w342/" + s65 + ".jpg",
           "/api/images/w342/%2E%2E.jpg"}) {
    SCOPED_TRACE(target);
    Sent r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFoundBody);
    EXPECT_EQ(r.headers.get("Cache-Control"), "");
  }
  EXPECT_EQ(up_.srv.request_count(), 0u);
  // The missing folder shows that the names were refused before the load step that makes folders.
  EXPECT_FALSE(fs::exists(tmp_.file("images")));
}

TEST_F(CacheTest, DownloadsOnceInTheAskedSizeThenServesFromDisk) {
  const std::string s64(64, 'b');
  Sent first = get("/api/images/w342/" + s64 + ".jpg");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kPicture);
  EXPECT_EQ(first.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.headers.get("Cache-Control"), kCacheControl);
  ASSERT_EQ(up_.srv.request_count(), 1u);
  // The trailing "/" of the base address is not doubled.
  EXPECT_EQ(up_.srv.requests().at(0).path, "/t/p/w342/" + s64 + ".jpg");
  EXPECT_EQ(*io::read_file(cached("w342", s64 + ".jpg")), kPicture);
  // The picture alone is left, so the temporary file was renamed and not copied.
  EXPECT_EQ(folder("w342"), std::vector<std::string>{s64 + ".jpg"});

  struct stat st {};
  ASSERT_EQ(::stat(tmp_.file("images/w342").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put straight back. mkdir
  // applies it to 0755: a mask of 077 would give 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // TMDB's picture changed; the cached one is served without asking.
  up_.srv.route("GET", "/t/p/w342/" + s64 + ".jpg", {.status = 200, .body = "changed"});
  // The changed reply is now in place upstream, so the old body and a count still at 1 both show
  // that the disk answered.
  Sent again = get("/api/images/w342/" + s64 + ".jpg");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, kPicture);
  EXPECT_EQ(up_.srv.request_count(), 1u);

  // Another size is its own download, never scaled here.
  Sent png = get("/api/images/original/" + s64 + ".png");
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
  ASSERT_EQ(up_.srv.request_count(), 2u);
  EXPECT_EQ(up_.srv.requests().at(1).path, "/t/p/original/" + s64 + ".png");
}

TEST_F(CacheTest, CachedPictureAnswersRangesAndConditionalRequests) {
  // The first request fills the cache; the later ones, partial and conditional, must all be
  // answered from the file.
  ASSERT_EQ(get("/api/images/w500/abc.jpg").status, 200);
  Sent whole = get("/api/images/w500/abc.jpg");
  const std::string modified(whole.headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");

  // Both ends of a byte range are included, so 4-8 is five bytes, matching substr(4, 5).
  Sent part = get("/api/images/w500/abc.jpg", {{"Range", "bytes=4-8"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPicture.substr(4, 5));
  EXPECT_EQ(part.headers.get("Content-Range"), fmt::format("bytes 4-8/{}", kPicture.size()));
  EXPECT_EQ(part.headers.get("Cache-Control"), kCacheControl);

  // Sends back the time the cache gave. It is cut to whole seconds before comparison, so a file's
  // fraction of a second cannot make it look newer.
  Sent unchanged = get("/api/images/w500/abc.jpg", {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(up_.srv.request_count(), 1u);
}

TEST_F(CacheTest, SimultaneousRequestsShareOneDownload) {
  up_.srv.route("GET", "/t/p/w185/same.jpg",
                {.status = 200, .body = std::string(kPicture), .delay = 300ms});
  // Sized before the threads start, so each thread writes its own element and nothing moves
  // underneath them.
  std::vector<Sent> got(10);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = get("/api/images/w185/same.jpg"); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body, kPicture);
  }
  // The delay keeps the download open while the others arrive. A thread that comes later finds the
  // file, so the count is 1 either way.
  EXPECT_EQ(up_.srv.request_count(), 1u);
}

TEST_F(CacheTest, UpstreamFailuresAreAnsweredAndNothingIsCached) {
  struct Case {
    int upstream;
    int status;
    std::string body;
  } cases[] = {
      {500, 502, "image unavailable: upstream returned 500\n"},
      {503, 502, "image unavailable: upstream returned 503\n"},
      // Redirects are not followed.
      {302, 502, "image unavailable: upstream returned 302\n"},
      {404, 404, std::string(kNotFoundBody)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    // A name per case, such as "e500.jpg", keeps the routes of one case from answering another.
    const std::string file = fmt::format("e{}.jpg", c.upstream);
    up_.srv.route("GET", "/t/p/w92/" + file,
                  {.status = c.upstream,
                   .headers = {{"Location", up_.srv.url("/elsewhere.jpg")}},
                   .body = "no picture"});
    // The count runs on across cases, so each one is measured from here: the failure and the retry
    // add two.
    const size_t before = up_.srv.request_count();
    Sent r = get("/api/images/w92/" + file);
    // For 302, following the Location would reach the fallback picture and give 200, so the 502
    // proves the redirect was not followed.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("Cache-Control"), "");
    // Checks that the refused body, which had been received, left neither a picture nor a
    // temporary file.
    EXPECT_TRUE(folder("w92").empty());
    // The next request asks again, and a recovered service fills the cache.
    up_.srv.route("GET", "/t/p/w92/" + file, {.status = 200, .body = "fine"});
    Sent retry = get("/api/images/w92/" + file);
    EXPECT_EQ(retry.status, 200);
    EXPECT_EQ(retry.body, "fine");
    EXPECT_EQ(up_.srv.request_count(), before + 2);
    // Empties the folder again, since the next case expects to find nothing in it after its
    // failure.
    fs::remove(cached("w92", file));
  }
}

TEST_F(CacheTest, UnreachableServiceIsAnsweredWithTheTransportError) {
  // Taken while the service still runs; the stopped service then leaves an address that refuses
  // the connection.
  const std::string url = up_.srv.url("/t/p");
  up_.srv.stop();
  // A separate cache and folder, with the base address given without its trailing "/" so it can be
  // matched in the error text as it stands.
  Cache cache({.dir = tmp_.file("other"), .base_url = url});
  api::Router router;
  router.handle("GET", "/api/images/{size}/{file}", cache.handler());
  Sent r = api::testing::run([&](http::Request& q, http::ResponseWriter& w) { router.serve(q, w); },
                             {.target = "/api/images/w92/abc.jpg"});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("image unavailable: Get \"" + url + "/w92/abc.jpg\": ")) << r.body;
  // is_empty throws for a missing path, so this also shows that the size folder was made before
  // the download failed.
  EXPECT_TRUE(fs::is_empty(tmp_.file("other/w92")));
}

class SmallLimitTest : public CacheTest {
 protected:
  // The pair of bodies below sits on either side of this limit: 1001 bytes is refused and exactly
  // 1000 passes.
  SmallLimitTest() : CacheTest({.max_bytes = 1000}) {}
};

TEST_F(SmallLimitTest, PictureOverTheLimitIsRefusedAndLeavesNoFile) {
  up_.srv.route("GET", "/t/p/w780/big.jpg", {.status = 200, .body = std::string(1001, 'x')});
  up_.srv.route("GET", "/t/p/w780/fits.jpg", {.status = 200, .body = std::string(1000, 'y')});
  Sent big = get("/api/images/w780/big.jpg");
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(big.body, "image unavailable: the reply is larger than allowed (over 1000 bytes)\n");
  EXPECT_TRUE(folder("w780").empty());

  Sent fits = get("/api/images/w780/fits.jpg");
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), 1000u);
  EXPECT_EQ(folder("w780"), std::vector<std::string>{"fits.jpg"});
}

TEST_F(CacheTest, ClientThatLeavesGetsNothingWhileTheLoadFillsTheCache) {
  std::promise<void> release;
  // A shared future can be copied into the route's handler, and the wait there is bounded so that
  // a failing test does not hang.
  std::shared_future<void> released = release.get_future().share();
  up_.srv.route("GET", "/t/p/w300/slow.jpg", [released](const httpx::FakeRequest&) {
    released.wait_for(10s);
    return httpx::FakeReply{.status = 200, .body = "slow picture"};
  });

  CancelSource client(Context::background());
  http::Request req = api::testing::make_request({.target = "/api/images/w300/slow.jpg"});
  req.set_context(client.context());
  http::ResponseRecorder rec;
  // Serving blocks until the load ends or the client leaves, so it needs its own thread while the
  // test cancels.
  std::thread asking([&] { router_.serve(req, rec); });
  // Cancelling before the service has the request could end the call before a load exists, and the
  // test would prove nothing about the load going on.
  ASSERT_TRUE(up_.srv.wait_for_requests(1, 10s));
  client.cancel();
  asking.join();
  // Status 0 means that no header was written: serve returned without an answer because the
  // request's context was done.
  EXPECT_EQ(rec.status(), 0);
  EXPECT_EQ(rec.body(), "");

  // The load goes on: a later caller joins it and gets the picture.
  release.set_value();
  // Uses a context that is never cancelled. If the load has already finished, the file is found
  // instead of joined, and the request count stays at 1 in both cases.
  auto path = cache_->ensure(Context::background(), "w300", "slow.jpg");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*io::read_file(*path), "slow picture");
  EXPECT_EQ(up_.srv.request_count(), 1u);
}

class LoadTimeoutTest : public CacheTest {
 protected:
  // Far below the 5 s delay of the reply, so the load must be cut off before the picture arrives.
  LoadTimeoutTest() : CacheTest({.load_timeout = 200ms}) {}
};

TEST_F(LoadTimeoutTest, LoadOverItsTimeIsAnsweredUnavailable) {
  up_.srv.route("GET", "/t/p/w154/late.jpg", {.status = 200, .body = "late", .delay = 5s});
  Sent r = get("/api/images/w154/late.jpg");
  // The client is still waiting here, unlike in the test where it leaves, so the ended load has to
  // be answered.
  EXPECT_EQ(r.status, 502);
  // Ended by the load's deadline or the client's matching clock, whichever
  // notices first; either way the exchange is named.
  EXPECT_TRUE(r.body.starts_with("image unavailable: Get \"" + up_.srv.url("/t/p/w154/late.jpg")))
      << r.body;
  EXPECT_TRUE(folder("w154").empty());
}

// The name passes allowed_file, so the request reaches the load step; the 404 comes from there
// being no store, and the zero count shows no fallback to the image service.
TEST_F(CacheTest, CustomNamesWithoutArtworkStoreAreNotFound) {
  Sent r = get("/api/images/w342/c-0123456789abcdef01234567.jpg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFoundBody);
  EXPECT_EQ(up_.srv.request_count(), 0u);
}

TEST_F(CacheTest, CustomNamesComeFromTheArtworkStoreAtTheAskedWidth) {
  const std::string name = "c-0123456789abcdef01234567.jpg";
  FakeArtwork art;
  art.stored[name] = "stored";
  cache_->with_custom(&art);

  // The width the store should be asked for: none for "original", otherwise the number after "w".
  struct Case {
    std::string size;
    int width;
  } cases[] = {{"original", 0}, {"w92", 92}, {"w1280", 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Sent r = get("/api/images/" + c.size + "/" + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "stored@" + std::to_string(c.width));
    EXPECT_EQ(r.headers.get("Cache-Control"), kCacheControl);
    // The body equals the file, so the store's output was served as written.
    EXPECT_EQ(*io::read_file(cached(c.size, name)), r.body);
  }
  // Served from disk the second time.
  EXPECT_EQ(get("/api/images/w92/" + name).status, 200);
  // One call per size above; the repeated w92 request did not add a fourth.
  EXPECT_EQ(art.calls().size(), 3u);

  // A swept picture is not found, and TMDB is never asked for a custom name.
  Sent gone = get("/api/images/w92/c-ffffffffffffffffffffffff.jpg");
  // The store answers NotFound for a name it lacks, and the cache turns that into the plain 404
  // without the store's text.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kNotFoundBody);
  // From here each call to the store fails. The request below uses w500, a size not cached yet,
  // because a cached one would be served from disk and never reach the store.
  art.failure = Error::internal("decode picture: bad data");
  Sent broken = get("/api/images/w500/" + name);
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "image unavailable: decode picture: bad data\n");
  EXPECT_EQ(up_.srv.request_count(), 0u);
}

}  // namespace
}  // namespace vc::images
