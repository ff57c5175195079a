/*
 * Exercises the web client's handler in process, with no socket: get builds a request, runs the
 * handler against a recorder and returns what was written. The Client fixture fills a MemoryTree
 * with files picked to fall on either side of the handler's rules for caching, compression and
 * media types. Further tests call the helper functions directly with tables of inputs.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::webui {
namespace {

struct Answer {
  int status;
  http::Headers headers;
  std::string body;
};

Answer get(const http::Handler& h, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::string method = "GET") {
  http::Headers hs;
  for (auto& [k, v] : headers) hs.add(k, v);
  http::Request req(method, target, std::move(hs));
  http::ResponseRecorder w;
  h(req, w);
  // A recorder status of 0 means the handler wrote a body or nothing without setting a status,
  // which counts as 200.
  return {w.status() ? w.status() : 200, w.headers(), w.body()};
}

// tree is declared before h, so it is destroyed after the handler that refers to it.
struct Client : ::testing::Test {
  MemoryTree tree;
  std::string index = "<!doctype html><title>client</title>";
  // Comes to 3490 bytes of repetitive text, well over the 1024 at which compression starts and
  // sure to shrink.
  std::string script = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "console.log(" + std::to_string(i) + ");\n";
    return s;
  }();
  http::Handler h;
  void SetUp() override {
    tree.add("index.html", index);
    tree.add("assets/app-1a2b.js", script);
    // One byte under the compression threshold. The icon below is large enough but has a type that
    // is not compressed.
    tree.add("assets/small.css", std::string(1023, 'a'));
    tree.add("icon-192.png", "\x89PNG\r\n\x1a\n" + std::string(4000, 'p'));
    tree.add("site.webmanifest", R"({"name":"x"})");
    tree.add("reminders-sw.js", "self.x=1;");
    tree.add("LICENSE", "plain words");
    // Comes after the files are added because handler looks for index.html just once, when it is
    // made.
    h = handler(tree);
  }
};

TEST_F(Client, PathsMapToFilesOrTheIndexPage) {
  struct Case {
    const char* target;
    int status;
    std::string body;
    const char* cache;
    const char* type;
  };
  // "/assets" is a folder and "/api" lacks the final slash, so both get the index page.
  // "/../../etc/passwd" is cleaned to a name the tree does not hold. The path with "//./x/.."
  // cleans to the script and earns the long cache life. LICENSE has no extension, so its type
  // comes from its content. An empty cache value means no Cache-Control is expected.
  const Case cases[] = {
      {"/", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/index.html", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/movies/12", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/assets/missing.js", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/assets", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/api", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/../../etc/passwd", 200, index, "no-cache", "text/html; charset=utf-8"},
      {"/assets//./x/../app-1a2b.js", 200, script, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/site.webmanifest", 200, R"({"name":"x"})", "", "application/manifest+json"},
      {"/reminders-sw.js", 200, "self.x=1;", "", "text/javascript; charset=utf-8"},
      {"/LICENSE", 200, "plain words", "", "text/plain; charset=utf-8"},
      {"/api/nothing", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(h, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Cache-Control"), c.cache);
    EXPECT_EQ(a.headers.get("Content-Type"), c.type);
  }
}

// The script exists in two forms, so the test follows which one is sent and checks that tag,
// encoding and Vary agree with it.
TEST_F(Client, CompressedAssetsAndRanges) {
  auto gz = get(h, "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers.get("Vary"), "Accept-Encoding");
  std::string tag(gz.headers.get("ETag"));
  EXPECT_TRUE(tag.ends_with("-gzip\"")) << tag;
  auto plain = vc::testing::gunzip(gz.body);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, script);

  // Asks for gzip and a range together: the range wins, and the ten bytes 0 to 9 come from the
  // uncompressed script.
  auto ranged =
      get(h, "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, script.substr(0, 10));
  EXPECT_FALSE(ranged.headers.has("Content-Encoding"));
  EXPECT_EQ(ranged.headers.get("Vary"), "Accept-Encoding");
  std::string plain_tag(ranged.headers.get("ETag"));
  // The suffix and its closing quote are 6 characters; removing them and closing the quote again
  // must give the raw form's tag.
  EXPECT_EQ(plain_tag + "", tag.substr(0, tag.size() - 6) + "\"");

  // Each form's own tag matches; the other form's does not.
  EXPECT_EQ(
      get(h, "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}}).status,
      304);
  EXPECT_TRUE(get(h, "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}})
                  .body.empty());
  EXPECT_EQ(get(h, "/assets/app-1a2b.js", {{"If-None-Match", plain_tag}}).status, 304);
  EXPECT_EQ(get(h, "/assets/app-1a2b.js", {{"If-None-Match", tag}}).status, 200);
  EXPECT_EQ(
      get(h, "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain_tag}})
          .status,
      200);

  // Neither file has a gzip form, one for its size and one for its type, so the answer does not
  // vary and must not say so.
  for (const char* small : {"/assets/small.css", "/icon-192.png"}) {
    SCOPED_TRACE(small);
    auto a = get(h, small, {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(a.headers.has("Content-Encoding"));
    EXPECT_FALSE(a.headers.has("Vary"));
  }
  EXPECT_EQ(get(h, "/icon-192.png").headers.get("Content-Type"), "image/png");
  auto head = get(h, "/assets/app-1a2b.js", {}, "HEAD");
  EXPECT_TRUE(head.body.empty());
  // HEAD announces the length GET would send, here of the raw form since no encoding was accepted.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(script.size()));
}

// Paths that name no file leave nothing behind in the cache of prepared
// files: asking for them again looks at the tree again.
TEST_F(Client, NamesOfNoFileAreNotCached) {
  for (const char* target : {"/movies/12", "/assets/later.js"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(h, target).body, index);
  }
  // The handler refers to this same tree, so files added now are visible to it. A remembered miss
  // would keep answering with the index page.
  tree.add("movies/12", "a file now");
  tree.add("assets/later.js", "late();");
  EXPECT_EQ(get(h, "/movies/12").body, "a file now");
  EXPECT_EQ(get(h, "/assets/later.js").body, "late();");
  EXPECT_EQ(get(h, "/assets/later.js").headers.get("Cache-Control"),
            "public, max-age=31536000, immutable");
}

TEST(AcceptsGzip, Table) {
  // The second row is accepted through "*" although gzip itself is refused. In "gzip; q=0" the
  // space is trimmed, so the zero is seen and gzip is refused.
  const std::pair<const char*, bool> cases[] = {
      {"gzip;q=0", false},
      {"gzip;q=0, *", true},
      {"GZIP", true},
      {" gzip ;q=0.5", true},
      {"br", false},
      {"gzip;q=0.5;level=1", true},
      {"", false},
      {"deflate, gzip;q=0.001", true},
      {"*;q=0", false},
      {"gzip; q=0", false},
      {"gzip;level=1;q=0", true},  // not led by "q=": quality 1
  };
  for (auto [v, want] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(accepts_gzip(v), want);
  }
}

// assets/a.js exists and is still not served: without an index page the client counts as not
// built. API paths are turned away before that check, hence the 404.
TEST(Handler, WithoutIndexEveryClientPathIs503) {
  MemoryTree tree;
  tree.add("assets/a.js", "x");
  auto h = handler(tree);
  for (const char* path : {"/", "/assets/a.js", "/movies/1"}) {
    SCOPED_TRACE(path);
    auto a = get(h, path);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, kNotBuilt);
  }
  EXPECT_EQ(get(h, "/api/x").status, 404);
}

TEST(MediaTypes, ExtensionsAndSniffing) {
  // Upper case is matched through its lower-case form, and a dot in a folder's name is not an
  // extension.
  const std::pair<const char*, const char*> by_ext[] = {
      {"a.HTML", "text/html; charset=utf-8"},
      {"x/y.woff2", "font/woff2"},
      {"f.ico", "image/x-icon"},
      {"dir.v1/file", ""},
      {"a.wasm", "application/wasm"},
  };
  for (auto [n, want] : by_ext) {
    SCOPED_TRACE(n);
    EXPECT_EQ(media_type_by_extension(n), want);
  }
  EXPECT_EQ(sniff_media_type(""), "text/plain; charset=utf-8");
  // Leading spaces are skipped and case is ignored before the tag is compared.
  EXPECT_EQ(sniff_media_type("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniff_media_type(std::string("\x01\x02\x03", 3)), "application/octet-stream");
  EXPECT_EQ(clean_path("/a//b/./../c/"), "/a/c");
  // A ".." at the root has nothing to remove, so the result never climbs above "/".
  EXPECT_EQ(clean_path("/../.."), "/");
}

}  // namespace
}  // namespace vc::webui
