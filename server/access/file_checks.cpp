/*
 * Answers whether a viewer may see a file and whether a height fits the viewer's quality cap. Both
 * file checks end in Viewer::file, which takes a movie id and an episode id with 0 for none; they
 * differ in whether the titles come from a MediaFile or from rows looked up by id.
 */
#include "access/file_checks.h"

#include <algorithm>

#include "db/id_slices.h"
#include "db/library_queries.h"
#include "db/title_queries.h"

namespace vc::access {

bool file_seen_by(const Context& ctx, const db::TitleQueries& q, const Viewer& v,
                  const db::MediaFile& f) {
  if (!v.limited()) return true;
  if (f.extra_kind) return v.file(f.path, f.height, f.extra_of.value_or(0), 0);
  if (f.movie_id) return v.file(f.path, f.height, *f.movie_id, 0);
  auto episodes = q.list_episode_ids_for_file(ctx, f.id);
  if (!episodes) return false;
  if (episodes->empty()) return v.file(f.path, f.height, 0, 0);
  return std::any_of(episodes->begin(), episodes->end(),
                     [&](int64_t e) { return v.file(f.path, f.height, 0, e); });
}

bool within_quality(const Viewer& v, int64_t height) {
  const int64_t cap = v.max_height();
  // A cap of 0 sets no limit, and a height of 0 or less is unknown and passes.
  if (cap == 0 || height <= 0) return true;
  return nominal_height(quality_step(height)) <= cap;
}

int64_t capped_width(int64_t height) {
  // For 480 the division truncates 7680 / 9 to 853, which is odd, so 854 is returned.
  const int64_t w = height * 16 / 9;
  return w % 2 == 0 ? w : w + 1;
}

Result<std::unordered_map<int64_t, bool>> missing_files_seen(const Context& ctx,
                                                             const access::Viewer& v,
                                                             std::span<const int64_t> ids,
                                                             const db::LibraryQueries& q) {
  std::unordered_map<int64_t, bool> out;
  if (!v.limited()) {
    for (int64_t id : ids) out[id] = true;
    return out;
  }
  TRY(db::in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
    // Files that fail are left out, so a missing id means no. If a file comes back in several
    // rows, one that passes is enough.
    for (const auto& r : TRY(q.list_file_refs_by_ids(ctx, slice)))
      if (v.file(r.path, r.height, r.movie_id.value_or(0), r.episode_id)) out[r.id] = true;
    return ok();
  }));
  return out;
}

}  // namespace vc::access
