// The seek thumbnails of a server that makes none, as the routes answer
// them.
#pragma once

#include "trickplay/thumbnails.h"

namespace vc::api {

// The seek thumbnails of a server that makes none: status and reset answer
// 503 "seek thumbnails are not available", manifests and sheets 404.
class ThumbnailsOff final : public trickplay::Thumbnails {
 public:
  Status usable() const override;
  Result<trickplay::TrickplayStatus> status(const Context& ctx) override;
  Status delete_all(const Context& ctx) override;
  std::optional<playback::Trickplay> manifest(const Context& ctx, int64_t file_id, int64_t size,
                                              std::string_view mtime) override;
  std::optional<std::string> sheet_path(const Context& ctx, int64_t file_id,
                                        std::string_view version, int64_t sheet) override;
};

}  // namespace vc::api
