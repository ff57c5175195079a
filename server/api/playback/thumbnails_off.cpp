/*
 * Stands in for the thumbnail generator on a server without one. Asking whether it is usable, for
 * its status or for a reset fails with one and the same error.
 */
#include "api/playback/thumbnails_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoGenerator = "seek thumbnails are not available";

}  // namespace

Status ThumbnailsOff::usable() const {
  return fail(unavailable(kNoGenerator));
}

Result<trickplay::TrickplayStatus> ThumbnailsOff::status(const Context&) {
  return fail(unavailable(kNoGenerator));
}

Status ThumbnailsOff::delete_all(const Context&) {
  return fail(unavailable(kNoGenerator));
}

std::optional<playback::Trickplay> ThumbnailsOff::manifest(const Context&, int64_t, int64_t,
                                                           std::string_view) {
  // The manifest route turns this into the 404 it also gives for a file whose thumbnails are not
  // made yet.
  return std::nullopt;
}

std::optional<std::string> ThumbnailsOff::sheet_path(const Context&, int64_t, std::string_view,
                                                     int64_t) {
  return std::nullopt;
}

}  // namespace vc::api
