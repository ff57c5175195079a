// The picture cache behind GET /api/images/{size}/{file}: every picture a
// client shows is fetched once (a TMDB picture from TMDB's image service in
// exactly the size asked for, a custom poster scaled by the artwork store)
// and then served from a plain file under the data folder for ever.
//
//   images::Cache cache({.dir = data.images(), .base_url = cfg.tmdb.image_base_url});
//   cache.with_custom(&artwork);           // optional: custom posters
//   deps.images = cache.handler();         // mounted by the API frame
//
// On disk: <dir>/<size>/<file>. A picture is written under a temporary name
// in its size folder and renamed, so a reader never sees part of one; a
// failed load leaves nothing, so the next request tries again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/http.h"
#include "httpx/httpx.h"
#include "memo/memo.h"

namespace vc::images {

// A picture that does not exist: TMDB answered 404, or a custom picture the
// artwork store does not hold (or there is no store). Answered 404 without
// its text.
inline const Sentinel kNotFoundUpstream{ErrorKind::NotFound, "image not found upstream"};

// TMDB's public image service, used when the configuration names none.
inline constexpr std::string_view kPublicBaseUrl = "https://image.tmdb.org/t/p";
inline constexpr int64_t kMaxBytes = int64_t{32} << 20;
inline constexpr std::string_view kCacheControl = "public, max-age=31536000, immutable";
// Temporary names of TMDB downloads begin with this.
inline constexpr std::string_view kDownloadPrefix = ".download-";

// One of the nine sizes TMDB serves ("w92" … "w1280", "original").
bool allowed_size(std::string_view size);
// 1 to 64 letters, digits, "_" or "-", then .jpg, .jpeg, .png or .webp
// (lower case).
bool allowed_file(std::string_view file);
// "c-", 24 lower-case hex digits, ".jpg": a custom poster, never asked of TMDB.
bool custom_file(std::string_view file);

// The one operation of the artwork store the cache needs.
class CustomPictures {
 public:
  virtual ~CustomPictures() = default;
  // Writes the stored picture `file` to target: its bytes unchanged when
  // width is 0 or not below the picture's own width, otherwise a JPEG
  // scaled down to width. A picture it does not hold is a NotFound error.
  virtual Status scaled(std::string_view file, int width, const std::string& target) = 0;
};

struct CacheOptions {
  std::string dir;
  // The image service's base address; empty: kPublicBaseUrl. Trailing "/"
  // characters are dropped.
  std::string base_url;
  // Absent: one with a 30 s exchange time-out.
  std::shared_ptr<httpx::Client> http;
  int64_t max_bytes = kMaxBytes;
  Duration load_timeout = std::chrono::seconds(30);
};

class Cache {
 public:
  explicit Cache(CacheOptions options);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The source of custom posters (borrowed; it outlives the cache).
  // Without one, custom names are not found.
  void with_custom(CustomPictures* store) { custom_ = store; }

  const std::string& dir() const { return dir_; }
  const std::string& base_url() const { return base_url_; }

  // The handler of GET /api/images/{size}/{file}. It checks no rights
  // itself: the frame's sign-in runs before it. The cache outlives it.
  http::Handler handler();

  // The path of the cached picture, loading it first when it is not there:
  // concurrent callers of one picture share one load, which goes on after
  // a caller gives up and is bounded by the load time-out. size and file
  // must have passed allowed_size and allowed_file.
  Result<std::string> ensure(const Context& ctx, std::string_view size, std::string_view file);

 private:
  void serve(http::Request& req, http::ResponseWriter& w);
  Status load(const Context& ctx, const std::string& size, const std::string& file,
              const std::string& target);
  Status scale(const std::string& size, const std::string& file, const std::string& target);
  Status download(const Context& ctx, const std::string& url, const std::string& target);

  std::string dir_;
  std::string base_url_;
  std::shared_ptr<httpx::Client> http_;
  int64_t max_bytes_;
  CustomPictures* custom_ = nullptr;
  // Last: destroying it waits for loads that still use the members above.
  memo::Group flight_;
};

}  // namespace vc::images
