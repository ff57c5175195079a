// The seek thumbnails as the routes reach them: the generator's progress
// and reset, a file's manifest and its sheets; an Off form on a server
// that makes none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "playback/decision/records.h"
#include "trickplay/status.h"

namespace vc::trickplay {

class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  // ok while the server makes seek thumbnails; the refusal to answer when
  // it makes none.
  virtual Status usable() const = 0;
  virtual Result<TrickplayStatus> status(const Context& ctx) = 0;
  // Stops the pass and deletes every file's thumbnails.
  virtual Status delete_all(const Context& ctx) = 0;
  // The manifest of the file's finished set; none while it is not finished
  // for the file as it is now.
  virtual std::optional<playback::Trickplay> manifest(const Context& ctx, int64_t file_id,
                                                      int64_t size, std::string_view mtime) = 0;
  // Where a sheet of the file's finished set lies, for a version and sheet
  // the set has.
  virtual std::optional<std::string> sheet_path(const Context& ctx, int64_t file_id,
                                                std::string_view version, int64_t sheet) = 0;
};

}  // namespace vc::trickplay
