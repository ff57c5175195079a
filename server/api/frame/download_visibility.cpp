/*
 * Decides whether a viewer's limits hide an offline download, by its item kind first and by its
 * media file only when the kind is empty.
 */
#include "api/frame/download_visibility.h"

#include "access/file_checks.h"
#include "db/errors.h"
#include "db/media_file_queries.h"
#include "db/offline_download_queries.h"
#include "db/title_queries.h"

namespace vc::api {

Result<bool> download_hidden(const Context& ctx,
                             db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                             const access::Viewer& v, const db::OfflineDownload& d) {
  if (!v.limited()) return false;
  const std::string& kind = d.item_type;
  if (kind == "movie") return !v.movie(d.item_id);
  if (kind == "episode") return !v.episode(d.item_id);
  if (kind == "show" || kind == "tv") return !v.show(d.item_id);
  // A kind not listed above is hidden, since no check can answer for it.
  if (!kind.empty()) return true;
  if (!d.media_file_id) return false;
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, *d.media_file_id);
  if (!f) {
    // Only a missing row means visible; other query errors go to the caller.
    if (f.error().is(db::kNoRows)) return false;
    return fail(std::move(f).error());
  }
  return !access::file_seen_by(ctx, q, v, *f);
}

}  // namespace vc::api
