// What a viewer may do with a library file: see and play it, and at what
// picture size a converted play of it is capped. The absent viewer answers
// yes at once, with no database read.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::db {
class LibraryQueries;
class TitleQueries;
}  // namespace vc::db

namespace vc::access {

// Whether the viewer may see and play a library file: an extra by its movie
// (as a file of no title once the movie is gone), a movie's file by its
// movie, else by any of its episodes. A read error is no.
bool file_seen_by(const Context& ctx, const db::TitleQueries& q, const Viewer& v,
                  const db::MediaFile& f);

// Whether a height is within the person's maximum quality (convert-down is
// not read here: this is what caps a converted play).
bool within_quality(const Viewer& v, int64_t height);
// The width of a play capped to a nominal height: 16:9, rounded up to even
// (2160 → 3840, 1080 → 1920, 720 → 1280, 480 → 854).
int64_t capped_width(int64_t height);
// The profile, capped to the viewer's maximum quality for a source of the
// given height; a lower limit the client sent stays. Any record with
// max_width and max_height members (playback::Profile).
template <class Profile>
Profile cap_to_viewer(const Viewer& v, int64_t source_height, Profile p) {
  if (within_quality(v, source_height)) return p;
  const int64_t cap = v.max_height();
  const int64_t width = capped_width(cap);
  if (p.max_height <= 0 || p.max_height > cap) p.max_height = cap;
  if (p.max_width <= 0 || p.max_width > width) p.max_width = width;
  return p;
}

// Files judged by their rows (id → true for each seen), read in slices of
// 900; the first read error ends it.
Result<std::unordered_map<int64_t, bool>> missing_files_seen(const Context& ctx, const Viewer& v,
                                                             std::span<const int64_t> ids,
                                                             const db::LibraryQueries& q);

}  // namespace vc::access
