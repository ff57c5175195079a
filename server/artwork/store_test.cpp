#include "artwork/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "artwork/picture.h"
#include "artwork/test_pictures.h"
#include "base/io.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "httpx/fake_server.h"
#include "testing/testing.h"

namespace vc::artwork {
namespace {

namespace fs = std::filesystem;
using testing::jpeg;
using testing::painted;
using testing::plain;

// Tests admit their own loopback hosts; every other peer is judged as in
// production.
bool loopback_or_public(std::string_view peer) {
  return peer.starts_with("127.0.0.1:") || public_address(peer);
}

Picture decoded(const std::string& store_dir, const std::string& name) {
  auto bytes = io::read_file(store_dir + "/" + name);
  EXPECT_TRUE(bytes.has_value());
  auto p = decode(*bytes);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return *p;
}

const uint8_t* pixel(const Picture& p, int x, int y) {
  return p.pixels.data() + p.stride() * static_cast<size_t>(y) +
         static_cast<size_t>(x) * static_cast<size_t>(p.channels);
}

bool near(const uint8_t* px, int r, int g, int b, int slack = 40) {
  return std::abs(px[0] - r) <= slack && std::abs(px[1] - g) <= slack &&
         std::abs(px[2] - b) <= slack;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FitSize, IntegerArithmeticWithinTheBox) {
  struct Case {
    int w, h, mw, mh;
    Size want;
  } cases[] = {
      {4000, 6000, 2000, 3000, {2000, 3000}}, {6000, 4000, 2000, 3000, {2000, 1333}},
      {6000, 4000, 3000, 2000, {3000, 2000}}, {100, 100, 2000, 3000, {100, 100}},  // never enlarged
      {1000, 9000, 2000, 3000, {333, 3000}},  {5000, 1, 2000, 3000, {2000, 1}},    // at least 1
      {1, 9000, 2000, 3000, {1, 3000}},       {2000, 1500, 92, 0, {92, 69}},  // no height bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh);
    EXPECT_EQ(fit_size(c.w, c.h, c.mw, c.mh), c.want);
  }
}

TEST(Upright, EveryOrientationMovesPixelsToTheirPlace) {
  // A 3 × 2 picture whose pixel (x, y) holds the value 10·y + x.
  const Picture src = painted(3, 2, 3, [](int x, int y, uint8_t* px) {
    px[0] = px[1] = px[2] = static_cast<uint8_t>(10 * y + x);
  });
  struct Case {
    int orientation;
    int w, h;
    std::vector<int> rows;  // the values, row after row
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 10, 11, 12}}, {2, 3, 2, {2, 1, 0, 12, 11, 10}},
      {3, 3, 2, {12, 11, 10, 2, 1, 0}}, {4, 3, 2, {10, 11, 12, 0, 1, 2}},
      {5, 2, 3, {0, 10, 1, 11, 2, 12}}, {6, 2, 3, {10, 0, 11, 1, 12, 2}},
      {7, 2, 3, {12, 2, 11, 1, 10, 0}}, {8, 2, 3, {2, 12, 1, 11, 0, 10}},
      {9, 3, 2, {0, 1, 2, 10, 11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation);
    Picture out = upright(src, c.orientation);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    std::vector<int> got;
    for (size_t i = 0; i < out.pixels.size(); i += 3) got.push_back(out.pixels[i]);
    EXPECT_EQ(got, c.rows);
  }
}

TEST(Orientation, OnlyTheFirstExifSegmentCounts) {
  const std::string base = jpeg(plain(8, 8, 1, 2, 3));
  struct Case {
    std::string name;
    std::string file;
    int want;
  } cases[] = {
      {"none", base, 1},
      {"little-endian 6", testing::with_exif(base, 6, true), 6},
      {"big-endian 8", testing::with_exif(base, 8, false), 8},
      {"9 is out of range", testing::with_exif(base, 9), 1},
      {"0 is out of range", testing::with_exif(base, 0), 1},
      {"the second segment is ignored", testing::with_exif(testing::with_exif(base, 3), 6), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_orientation(c.file), c.want);
  }
  // Broken TIFF blocks fall back to 1 instead of reading past the data.
  EXPECT_EQ(tiff_orientation("II*"), 1);
  EXPECT_EQ(tiff_orientation(std::string("XX*\0\x08\0\0\0\x01\0", 10)), 1);
  EXPECT_EQ(tiff_orientation(std::string("II*\0\x04\0\0\0\x01\0", 10)), 1);          // offset < 8
  EXPECT_EQ(tiff_orientation(std::string("II*\0\x08\0\0\0\x05\0\x12\x01", 12)), 1);  // cut entry
}

class StoreTest : public ::testing::Test {
 protected:
  vc::testing::TempDir tmp_;
  std::string dir_ = tmp_.path() + "/artwork";
  std::string images_ = tmp_.path() + "/images";
  Store store_{{.dir = dir_, .allow_address = loopback_or_public}};
};

TEST_F(StoreTest, SavedPicturesAreBoundedAndUpright) {
  // A red block in the top-left corner of the pixels as stored.
  auto marked = [](int w, int h) {
    return painted(w, h, 3, [w, h](int x, int y, uint8_t* px) {
      const bool red = x < w / 4 && y < h / 4;
      px[0] = red ? 255 : 0;
      px[1] = 0;
      px[2] = red ? 0 : 255;
    });
  };
  struct Case {
    std::string name;
    std::string file;
    int w, h;
    // Where the red corner is after the orientation is undone.
    int red_x, red_y;
  } cases[] = {
      {"4000x6000, orientation 1", jpeg(marked(4000, 6000)), 2000, 3000, 10, 10},
      {"6000x4000, orientation 6", testing::with_exif(jpeg(marked(6000, 4000)), 6), 2000, 3000,
       1990, 10},
      {"6000x4000, orientation 8", testing::with_exif(jpeg(marked(6000, 4000)), 8), 2000, 3000, 10,
       2990},
      {"300x200, orientation 9", testing::with_exif(jpeg(marked(300, 200)), 9), 300, 200, 5, 5},
      {"100x100 PNG", testing::png(marked(100, 100)), 100, 100, 5, 5},
      {"WebP", testing::webp(marked(120, 80)), 120, 80, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = store_.save(c.file);
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_TRUE(images::custom_file(*name)) << *name;
    Picture p = decoded(dir_, *name);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_TRUE(near(pixel(p, c.red_x, c.red_y), 255, 0, 0)) << "the corner is not red";
    EXPECT_TRUE(near(pixel(p, c.w / 2, c.h / 2), 0, 0, 255)) << "the middle is not blue";
  }
}

TEST_F(StoreTest, TransparencyTurnsBlack) {
  // Fully transparent white left half, opaque green right half.
  Picture rgba = painted(64, 32, 4, [](int x, int, uint8_t* px) {
    const bool clear = x < 32;
    px[0] = clear ? 255 : 0;
    px[1] = 255;
    px[2] = clear ? 255 : 0;
    px[3] = clear ? 0 : 255;
  });
  for (const auto& [kind, file] :
       {std::pair{"PNG", testing::png(rgba)}, std::pair{"WebP", testing::webp(rgba)}}) {
    SCOPED_TRACE(kind);
    auto name = store_.save(file);
    ASSERT_TRUE(name.has_value()) << name.error().message();
    Picture p = decoded(dir_, *name);
    EXPECT_EQ(p.channels, 3);
    EXPECT_TRUE(near(pixel(p, 4, 16), 0, 0, 0, 8)) << "transparent parts are not black";
    EXPECT_TRUE(near(pixel(p, 60, 16), 0, 255, 0, 8));
  }
}

TEST_F(StoreTest, RefusesWhatIsNoPictureOrTooLarge) {
  const std::string good_png = testing::png(plain(16, 16, 9, 9, 9));
  const std::string good_jpeg = jpeg(plain(64, 64, 200, 10, 10));
  const std::string good_webp = testing::webp(plain(64, 64, 10, 200, 10));
  // A PNG header claiming 10,000 × 5,001 pixels: refused before decoding,
  // so the broken checksum and the missing pixel data are never seen.
  std::string huge = good_png;
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, 10000);
  put32(20, 5001);
  std::string zero = good_png;
  for (int i = 16; i < 20; ++i) zero[i] = 0;
  std::string over(static_cast<size_t>(kMaxBytes) + 1, '\0');
  over.replace(0, good_png.size(), good_png);
  struct Case {
    std::string name;
    std::string bytes;
    const Sentinel* want;
  } cases[] = {
      {"20,971,521 bytes", over, &kTooLarge},
      {"10,000 x 5,001 header", huge, &kTooLarge},
      {"zero width", zero, &kTooLarge},
      {"empty", "", &kNotAPicture},
      {"GIF", testing::gif(), &kNotAPicture},
      {"HTML", "<!doctype html><title>x</title>", &kNotAPicture},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", &kNotAPicture},
      {"truncated JPEG", good_jpeg.substr(0, good_jpeg.size() / 2), &kNotAPicture},
      {"truncated PNG", good_png.substr(0, good_png.size() - 20), &kNotAPicture},
      {"truncated WebP", good_webp.substr(0, good_webp.size() / 2), &kNotAPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = store_.save(c.bytes);
    ASSERT_FALSE(name.has_value());
    EXPECT_TRUE(name.error().is(*c.want)) << name.error().message();
  }
  EXPECT_TRUE(files_in(dir_).empty()) << "a failed save left something behind";
}

TEST_F(StoreTest, EqualPicturesAreOneFileOfPinnedBytes) {
  const std::string upload = testing::png(painted(300, 200, 3, [](int x, int y, uint8_t* px) {
    px[0] = static_cast<uint8_t>(x);
    px[1] = static_cast<uint8_t>(y);
    px[2] = static_cast<uint8_t>(x ^ y);
  }));
  auto first = store_.save(upload);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat before {};
  ASSERT_EQ(::stat((dir_ + "/" + *first).c_str(), &before), 0);
  auto second = store_.save(upload);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat((dir_ + "/" + *first).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the second save wrote the file again";
  EXPECT_EQ(files_in(dir_), std::vector<std::string>{*first});

  // The stored file: named by its own hash, a baseline JPEG with no
  // metadata segment and the quality-90 tables.
  auto bytes = io::read_file(dir_ + "/" + *first);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(first->substr(2, 24), crypto::sha256_hex(*bytes).substr(0, 24));
  bool baseline = false;
  int luma_dc_q = -1;
  const auto* d = reinterpret_cast<const uint8_t*>(bytes->data());
  for (size_t pos = 2; pos + 4 <= bytes->size();) {
    ASSERT_EQ(d[pos], 0xFF);
    const uint8_t marker = d[pos + 1];
    const size_t len = size_t{d[pos + 2]} << 8 | d[pos + 3];
    EXPECT_FALSE(marker >= 0xE0 && marker <= 0xEF) << "an APP segment " << int(marker);
    EXPECT_NE(marker, 0xC2) << "progressive";
    if (marker == 0xC0) baseline = true;
    if (marker == 0xDB && luma_dc_q < 0) luma_dc_q = d[pos + 5];
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  EXPECT_TRUE(baseline);
  // The standard luminance table's first value 16 at quality 90: 16·20% → 3.
  EXPECT_EQ(luma_dc_q, 3);
}

TEST_F(StoreTest, ScaledCopies) {
  auto name = store_.save(jpeg(plain(2000, 1500, 40, 80, 120)));
  ASSERT_TRUE(name.has_value()) << name.error().message();
  auto stored = io::read_file(dir_ + "/" + *name);
  ASSERT_TRUE(stored.has_value());
  struct Case {
    int width;
    int want_w, want_h;
    bool same_bytes;
  } cases[] = {{92, 92, 69, false},
               {0, 2000, 1500, true},
               {2000, 2000, 1500, true},
               {2500, 2000, 1500, true},
               {1999, 1999, 1499, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width);
    const std::string target = images_ + "/w" + std::to_string(c.width) + "/" + *name;
    ASSERT_TRUE(store_.scaled(*name, c.width, target).has_value());
    auto out = io::read_file(target);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out == *stored, c.same_bytes);
    auto p = decode(*out);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->width, c.want_w);
    EXPECT_EQ(p->height, c.want_h);
  }
  for (std::string_view missing : {"c-000000000000000000000000.jpg", "abc.jpg", "../artwork.jpg"}) {
    SCOPED_TRACE(missing);
    auto st = store_.scaled(missing, 92, images_ + "/w92/x.jpg");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << st.error().message();
  }
}

TEST_F(StoreTest, SweepTouchesOnlyUnusedCustomNames) {
  EXPECT_EQ(store_.sweep({}, images_).value_or(-1), 0) << "a store folder not made yet";
  auto a = store_.save(jpeg(plain(50, 50, 1, 1, 1)));
  auto b = store_.save(jpeg(plain(50, 50, 250, 250, 250)));
  ASSERT_TRUE(a && b);
  for (const char* size : {"w92", "original"})
    ASSERT_TRUE(store_.scaled(*a, 0, images_ + "/" + size + "/" + *a).has_value());
  ASSERT_TRUE(store_.scaled(*b, 0, images_ + "/w92/" + *b).has_value());
  for (const char* other : {"/notes.txt", "/.write-abc", "/c-0.jpg"})
    ASSERT_TRUE(io::write_file_atomic(dir_ + other, "x").has_value());
  ASSERT_TRUE(io::write_file_atomic(images_ + "/w92/tmdb.jpg", "x").has_value());

  auto kept = store_.sweep({"/" + *b}, images_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 1);
  EXPECT_FALSE(fs::exists(dir_ + "/" + *a));
  EXPECT_FALSE(fs::exists(images_ + "/w92/" + *a));
  EXPECT_FALSE(fs::exists(images_ + "/original/" + *a));
  EXPECT_TRUE(fs::exists(dir_ + "/" + *b));
  EXPECT_TRUE(fs::exists(images_ + "/w92/" + *b));

  auto all = store_.sweep({}, images_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(files_in(dir_), (std::vector<std::string>{".write-abc", "c-0.jpg", "notes.txt"}));
  EXPECT_EQ(files_in(images_ + "/w92"), std::vector<std::string>{"tmdb.jpg"});
}

TEST(StrayTemporaries, OnlyOldOnesGo) {
  vc::testing::TempDir tmp;
  const std::string art = tmp.path() + "/artwork";
  const std::string images = tmp.path() + "/images";
  fs::create_directories(art);
  fs::create_directories(images + "/w92");
  const Time now = Time::now();
  const auto put = [&](const std::string& p, Duration age) {
    ASSERT_TRUE(io::write_file_atomic(p, "x").has_value());
    const int64_t t = now.add(-age).unix();
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  };
  put(art + "/.write-old", std::chrono::hours(2));
  put(art + "/c-aaaaaaaaaaaaaaaaaaaaaaaa.jpg.tmp-1-0", std::chrono::hours(2));
  put(art + "/.write-new", std::chrono::minutes(5));
  put(art + "/c-bbbbbbbbbbbbbbbbbbbbbbbb.jpg", std::chrono::hours(5));
  put(images + "/w92/.download-old", std::chrono::hours(3));
  put(images + "/w92/.download-new", std::chrono::minutes(1));
  put(images + "/w92/poster.jpg", std::chrono::hours(9));
  EXPECT_EQ(remove_stray_temporaries(art, images, now), 3);
  EXPECT_EQ(files_in(art),
            (std::vector<std::string>{".write-new", "c-bbbbbbbbbbbbbbbbbbbbbbbb.jpg"}));
  EXPECT_EQ(files_in(images + "/w92"), (std::vector<std::string>{".download-new", "poster.jpg"}));
}

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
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

TEST_F(StoreTest, FetchCopiesALinkedPicture) {
  httpx::FakeServer host;
  const std::string png = testing::png(plain(40, 60, 10, 20, 30));
  host.route("GET", "/p.png", httpx::FakeReply{.body = png});
  // A proxy in the environment is never used: the dial check must judge
  // the host itself.
  httpx::FakeServer proxy;
  proxy.fallback([](const httpx::FakeRequest&) { return httpx::FakeReply{.body = "proxied"}; });
  EnvVar http_proxy("http_proxy", proxy.url());
  auto name = store_.fetch(Context::background(), host.url("/p.png?size=large"));
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_EQ(*name, store_.save(png).value());
  ASSERT_EQ(host.request_count(), 1u);
  EXPECT_EQ(host.requests()[0].header("Accept"), "image/jpeg, image/png, image/webp");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(StoreTest, FetchFailures) {
  httpx::FakeServer host;
  host.route("GET", "/page", httpx::FakeReply{.body = "<!doctype html><p>hello</p>"});
  host.route(
      "GET", "/into-private",
      httpx::FakeReply{.status = 302, .headers = {{"Location", "http://192.168.1.10/p.jpg"}}});
  host.route("GET", "/to-ftp",
             httpx::FakeReply{.status = 301, .headers = {{"Location", "ftp://example.com/p.jpg"}}});
  // /hop/N redirects to /hop/N-1; /hop/0 is the picture.
  const std::string png = testing::png(plain(8, 8, 1, 2, 3));
  host.fallback([&](const httpx::FakeRequest& r) {
    if (r.path.starts_with("/hop/")) {
      const int n = static_cast<int>(parse_int(r.path.substr(5)).value_or(0));
      if (n == 0) return httpx::FakeReply{.body = png};
      return httpx::FakeReply{.status = 302,
                              .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
    }
    return httpx::FakeReply{.status = 404};
  });
  EXPECT_TRUE(store_.fetch(Context::background(), host.url("/hop/3")).has_value())
      << "three redirects are followed";

  Store strict({.dir = dir_});  // production's dial check: loopback refused too
  struct Case {
    std::string name;
    const Store* store;
    std::string link;
    std::string want_text;  // exact, or the end when it starts with "…"
    bool blocked;
    const Sentinel* sentinel;
  } cases[] = {
      {"ftp", &store_, "ftp://example.com/p.jpg",
       "could not get the picture: the link must start with http:// or https://", false, nullptr},
      {"a bare path", &store_, "/p.jpg",
       "could not get the picture: the link must start with http:// or https://", false, nullptr},
      {"loopback by name", &strict, host.url("/hop/0").replace(7, 9, "localhost"),
       "the link points to this network", true, nullptr},
      {"loopback", &strict, host.url("/hop/0"), "the link points to this network", true, nullptr},
      {"private", &store_, "http://192.168.1.10/p.jpg", "the link points to this network", true,
       nullptr},
      {"IPv6 link-local", &store_, "http://[fe80::1]/p.jpg", "the link points to this network",
       true, nullptr},
      {"redirect into private", &store_, host.url("/into-private"),
       "the link points to this network", true, nullptr},
      {"a fourth redirect", &store_, host.url("/hop/4"), "…too many redirects", false, nullptr},
      {"redirect to ftp", &store_, host.url("/to-ftp"),
       "could not get the picture: redirect to another scheme", false, nullptr},
      {"404", &store_, host.url("/missing"),
       "could not get the picture: the host answered 404 Not Found", false, nullptr},
      {"HTML", &store_, host.url("/page"), "not a JPEG, PNG or WebP picture", false, &kNotAPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = c.store->fetch(Context::background(), c.link);
    ASSERT_FALSE(name.has_value());
    const std::string& text = name.error().message();
    if (c.want_text.starts_with("…"))
      EXPECT_TRUE(text.ends_with(c.want_text.substr(std::string_view("…").size()))) << text;
    else
      EXPECT_EQ(text, c.want_text);
    if (c.sentinel) {
      EXPECT_TRUE(name.error().is(*c.sentinel));
      EXPECT_EQ(fetch_error(name.error()), nullptr);
      continue;
    }
    const FetchError* fe = fetch_error(name.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->blocked, c.blocked);
  }
}

TEST_F(StoreTest, FetchErrorsHideTheLinksSecrets) {
  // Nothing listens on port 9 of loopback: the transport error names the
  // link, without its user information or query.
  auto name =
      store_.fetch(Context::background(), "http://user:k-secret@127.0.0.1:9/p.jpg?key=k-secret");
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().message().starts_with("could not get the picture: "))
      << name.error().message();
  EXPECT_EQ(name.error().message().find("k-secret"), std::string::npos) << name.error().message();
}

}  // namespace
}  // namespace vc::artwork
