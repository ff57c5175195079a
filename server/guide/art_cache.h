// The listings picture cache: a picture is fetched from the provider the
// first time a client asks for it (one download per key at a time, failures
// remembered), kept on disk under its key within a size budget, and
// forgotten once no listing has used it for a week.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/live_tv_guide_queries.h"
#include "httpx/httpx.h"
#include "memo/memo.h"

namespace vc::guide {

// Refusals that answer 404; every other failure answers 502.
inline const Sentinel kErrArtNotListed{ErrorKind::NotFound, "picture no longer listed"};
inline const Sentinel kErrArtGone{ErrorKind::NotFound, "picture not found upstream"};
inline const Sentinel kErrArtRefused{ErrorKind::NotFound, "picture address not allowed"};
inline const Sentinel kErrNotPicture{ErrorKind::Invalid, "not a JPEG, PNG or WebP picture"};

inline constexpr int64_t kMaxArtBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxArtTotal = int64_t{256} << 20;

// A kept picture.
struct ArtFile {
  std::string path;
  std::string content_type;
};

// The WHATWG image signatures over a file's first bytes; unknown bytes give
// "application/octet-stream".
std::string sniff_image(std::string_view head);
// Width and height from a PNG or JPEG head.
Result<std::pair<int64_t, int64_t>> image_size(std::string_view bytes, std::string_view type);

class ArtCache {
 public:
  // An empty dir keeps nothing (every fetch fails "no picture folder").
  ArtCache(const db::LiveTvGuideQueries& q, std::string dir, std::string picture_base,
           log::Logger log, Clock& clock, std::unique_ptr<httpx::Client> client = nullptr);
  ArtCache(const ArtCache&) = delete;
  ArtCache& operator=(const ArtCache&) = delete;

  // The picture of a valid key: db::kNoRows without a row, the 404
  // refusals above, or another failure.
  Result<ArtFile> picture(const Context& ctx, std::string_view key);
  // Drops pictures unused for 7 days, keeps the budget, tidies the folder.
  Status sweep(const Context& ctx);
  // Every picture row, the folder and the failure memory.
  Status clear(const Context& ctx);

 private:
  std::string file_of(std::string_view key) const;
  Result<std::string> ensure(const Context& ctx, const db::LiveTvGuideArt& row);
  Result<std::string> download(const Context& ctx, const std::string& key, const std::string& url);
  Status keep(const Context& ctx, const std::string& key, const std::string& tmp, int64_t bytes,
              const std::string& type, int64_t width, int64_t height);
  Status evict(const Context& ctx, std::string_view spare);
  Status tidy(const Context& ctx);
  void touch(const Context& ctx, const db::LiveTvGuideArt& row);

  const db::LiveTvGuideQueries& q_;
  const std::string dir_;
  const std::string picture_base_;
  log::Logger log_;
  Clock& clock_;
  std::unique_ptr<httpx::Client> http_;
  memo::Group flight_{std::chrono::seconds(30)};
  memo::Map<std::string, Error> failed_;
  std::mutex mu_;  // serialises keeping, sweeping and clearing
};

}  // namespace vc::guide
