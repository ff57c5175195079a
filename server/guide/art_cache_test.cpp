/*
 * Runs the picture cache against a migrated test database, a fake listings server and a fake
 * clock, then checks the address, key and signature helpers on their own. The cache tests enter
 * rows through add(), ask picture() for them and count the requests that reached the server, which
 * tells a kept picture from a fetched one. Server and cache are made anew for each test, so
 * failures remembered in one don't affect the next.
 */
#include "guide/art_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/catalogue_test_db.h"
#include "guide/art.h"
#include "guide/fake_listings.h"
#include "testing/testing.h"

namespace vc::guide {
namespace {

namespace fs = std::filesystem;

// The fake server's address is given as the picture base, so art_allowed() accepts pictures on it
// instead of demanding https on the default host.
class ArtCacheTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    fake_ = std::move(*FakeListings::start());
    folder_ = dir_.file("live-tv-art");
    cache_ = std::make_unique<ArtCache>(*q_, folder_, fake_->url(), log::Logger(nullptr), clock_);
  }
  // Lists a picture without fetching it and returns its key. A used_until of 0 stands for the
  // clock's present time; the sweep test passes earlier times to make rows look old.
  std::string add(std::string path, int64_t used_until = 0) {
    const std::string url = fake_->url() + path;
    const std::string key = art_key(url);
    EXPECT_TRUE(
        q_->upsert_guide_art(ctx_, key, url, used_until ? used_until : clock_.now().unix()));
    return key;
  }
  size_t upstream(std::string_view path) {
    size_t n = 0;
    for (const auto& r : fake_->server().requests()) n += r.path == path;
    return n;
  }

  // Members are destroyed in reverse order, so the cache goes before the clock it refers to.
  testing::FakeClock clock_;
  std::unique_ptr<FakeListings> fake_;
  std::string folder_;
  std::unique_ptr<ArtCache> cache_;
};

TEST_F(ArtCacheTest, FetchesKeepsAndRemembers) {
  struct Case {
    std::string path;
    std::string type;        // empty: a failure
    std::string error_part;  // of the failure
  };
  const Case cases[] = {
      {"/pictures/a.png", "image/png", ""},
      {"/posters/p.jpg", "image/jpeg", ""},
      {"/pictures/labelled.jpg", "image/jpeg", ""},
      {"/pictures/anim.gif", "", "not a JPEG, PNG or WebP picture (image/gif)"},
      {"/posters/big.jpg", "", "the reply is larger than allowed"},
      {"/pictures/gone.png", "", "picture not found upstream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string key = add(c.path);
    auto got = cache_->picture(ctx_, key);
    if (c.type.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << got.error().message();
      // Remembered: asked again, the host is not asked.
      EXPECT_FALSE(cache_->picture(ctx_, key).has_value());
      EXPECT_EQ(upstream(c.path), 1u);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->content_type, c.type);
      EXPECT_TRUE(fs::exists(got->path));
      auto row = q_->get_guide_art(ctx_, key);
      EXPECT_GT(row->bytes, 0);
      EXPECT_GT(row->width, 0);
      EXPECT_TRUE(cache_->picture(ctx_, key).has_value());
      // Two successful calls but one request: the second was served from the folder.
      EXPECT_EQ(upstream(c.path), 1u);
    }
  }
  // A PNG labelled JPEG is kept as what it is.
  fake_->server().route(
      "GET", "/pictures/mislabelled.png",
      httpx::FakeReply{
          .status = 200,
          .headers = {{"Content-Type", "image/jpeg"}},
          .body = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x02\0\0\0\x03", 24)});
  // The body is the shortest PNG head image_size() accepts, 24 bytes: signature, chunk length,
  // IHDR, then width 2 and height 3.
  auto png = cache_->picture(ctx_, add("/pictures/mislabelled.png"));
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_EQ(png->content_type, "image/png");
  // An address off the picture host is never fetched.
  const std::string off = "https://elsewhere.example/x.png";
  ASSERT_TRUE(q_->upsert_guide_art(ctx_, art_key(off), off, 1));
  auto refused = cache_->picture(ctx_, art_key(off));
  ASSERT_FALSE(refused.has_value());
  // Checks for this very refusal, because an attempted fetch that failed would return an error
  // too.
  EXPECT_TRUE(refused.error().is(kErrArtRefused));
  // The key is well formed but has no row, so the lookup itself fails.
  EXPECT_FALSE(cache_->picture(ctx_, "0123456789abcdef01234567").has_value());
}

TEST_F(ArtCacheTest, OneDownloadForManyCallers) {
  // The delay of 200 ms holds the first download open while the other callers arrive and join it.
  fake_->server().route(
      "GET", "/pictures/slow.png",
      httpx::FakeReply{
          .status = 200,
          .body = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x02\0\0\0\x03", 24),
          .delay = std::chrono::milliseconds(200)});
  const std::string key = add("/pictures/slow.png");
  std::vector<std::jthread> callers;
  std::atomic<int> ok_count{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (cache_->picture(Context::background(), key)) ++ok_count;
    });
  // Destroying the threads joins them, so the count is final when it is read.
  callers.clear();
  EXPECT_EQ(ok_count.load(), 8);
  EXPECT_EQ(upstream("/pictures/slow.png"), 1u);
}

TEST_F(ArtCacheTest, SweepDropsOldRowsFilelessOnesAndStrays) {
  // Rows are swept after 7 days without use, so those of 8 days ago must go and the one of 6 days
  // ago must stay.
  const int64_t now = clock_.now().unix();
  const std::string old_cached = add("/pictures/old.png", now - 8 * 86400);
  // Gives the old row a file to lose. A first fetch doesn't pass through touch(), which would
  // renew the last use.
  ASSERT_TRUE(cache_->picture(ctx_, old_cached).has_value());
  const std::string old_never = add("/pictures/never.png", now - 8 * 86400);  // no file
  const std::string recent = add("/pictures/recent.png", now - 6 * 86400);
  fs::create_directories(folder_);
  // Has the form of a key, 24 lower-case hex digits, but no row, so tidy() must take it for a
  // leftover.
  const std::string stray = "abcdefabcdefabcdefabcdef";
  std::ofstream(fs::path(folder_) / stray) << "x";
  std::ofstream(fs::path(folder_) / "notes.txt") << "x";
  std::ofstream(fs::path(folder_) / ".download-old") << "x";
  // tidy() compares with the file system's clock and not clock_, so the file's own time is set
  // back. Two hours is past the one-hour limit, while .download-new may still belong to a running
  // download.
  fs::last_write_time(fs::path(folder_) / ".download-old",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(fs::path(folder_) / ".download-new") << "x";
  ASSERT_TRUE(cache_->sweep(ctx_).has_value());
  EXPECT_FALSE(q_->get_guide_art(ctx_, old_cached).has_value());
  EXPECT_FALSE(q_->get_guide_art(ctx_, old_never).has_value()) << "a row without a file goes too";
  EXPECT_TRUE(q_->get_guide_art(ctx_, recent).has_value());
  EXPECT_FALSE(fs::exists(fs::path(folder_) / old_cached));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / stray));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / ".download-old"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / ".download-new"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "notes.txt"));
  // Unlike the sweep, clear() removes the whole folder, notes.txt included.
  ASSERT_TRUE(cache_->clear(ctx_).has_value());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(q_->get_guide_art(ctx_, recent).has_value());
}

TEST(ArtAddresses, AllowedKeysAndSniffing) {
  // Each later address changes one thing in the first. The long one has 26 characters before its
  // 500 letters, 526 in all and over the limit of 512.
  const std::pair<std::string, bool> cases[] = {
      {"https://img.hdhomerun.com/a.png", true},
      {"https://IMG.hdhomerun.com/a.png", true},
      {"http://img.hdhomerun.com/a.png", false},
      {"https://img.hdhomerun.com:443/a.png", false},
      {"https://u@img.hdhomerun.com/a.png", false},
      {"https://img.hdhomerun.com/a.png#f", false},
      {"https://img.hdhomerun.com/" + std::string(500, 'a'), false},
      {"https://elsewhere.example/a.png", false},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(art_allowed(url, ""), want);
  }
  // With a base, plain http and a port pass when they match it; port 5001 against 5000 doesn't.
  EXPECT_TRUE(art_allowed("http://127.0.0.1:5000/p.png", "http://127.0.0.1:5000"));
  EXPECT_FALSE(art_allowed("http://127.0.0.1:5001/p.png", "http://127.0.0.1:5000"));
  EXPECT_TRUE(valid_art_key("0123456789abcdef01234567"));
  // Upper-case digits are refused, and the next key is one digit short at 23.
  EXPECT_FALSE(valid_art_key("0123456789ABCDEF01234567"));
  EXPECT_FALSE(valid_art_key("0123456789abcdef0123456"));
  EXPECT_EQ(sniff_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff_image("<html>"), "application/octet-stream");
}

}  // namespace
}  // namespace vc::guide
