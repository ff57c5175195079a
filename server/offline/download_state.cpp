/*
 * Works out what a stored download record means at this moment, writing nothing back. The viewer's
 * limits are asked first, then a revocation or lost access decides, then the record's own file,
 * and only after that a present file that could take its place.
 */
#include "offline/download_state.h"

#include <vector>

#include "access/file_checks.h"
#include "db/errors.h"

namespace vc::offline {

Result<bool> download_hidden(const Context& ctx,
                             db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                             const access::Viewer& v, const db::OfflineDownload& d) {
  if (!v.limited()) return false;
  const std::string& kind = d.item_type;
  if (kind == "movie") return !v.movie(d.item_id);
  if (kind == "episode") return !v.episode(d.item_id);
  if (kind == "show" || kind == "tv") return !v.show(d.item_id);
  // A limited viewer is refused a type not listed above; only an empty type goes on to be judged
  // by its file.
  if (!kind.empty()) return true;
  if (!d.media_file_id) return false;
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, *d.media_file_id);
  if (!f) {
    if (f.error().is(db::kNoRows)) return false;
    return fail(std::move(f).error());
  }
  return !access::file_seen_by(ctx, q, v, *f);
}

Result<DownloadState> download_state(const Context& ctx, StateReads q, bool may_download,
                                     const access::Viewer& viewer, const db::OfflineDownload& d) {
  DownloadState st;
  // Worked out before the first return, so hidden is filled in even for a record already revoked.
  st.hidden = TRY(download_hidden(ctx, q, viewer, d));
  if (d.state == "revoked") {
    st.state = "revoked";
    st.revoked_by = d.revoked_by;
    return st;
  }
  // This revocation is only computed, so the record means its old self again once access returns.
  if (!may_download || st.hidden) {
    st.state = "revoked";
    st.revoked_by = "access";
    return st;
  }
  if (d.media_file_id) {
    auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, *d.media_file_id);
    if (!f && !f.error().is(db::kNoRows)) return fail(std::move(f).error());
    // The file stands only as the scanner last wrote it: same size, and the
    // same time text byte for byte.
    if (f && f->status == "present" && f->size == d.file_size && f->mtime == d.file_mtime) {
      // A matched record was judged by its item above; the file itself has to pass the limits too.
      if (!access::file_seen_by(ctx, q, viewer, *f)) {
        st.state = "revoked";
        st.revoked_by = "access";
        return st;
      }
      st.state = d.state;
      st.file = std::move(*f);
      return st;
    }
  }
  std::vector<int64_t> candidates;
  if (d.item_type == "movie") {
    candidates =
        TRY(q.get<db::OfflineDownloadQueries>().list_present_movie_file_ids(ctx, d.item_id));
  } else if (d.item_type == "episode") {
    candidates =
        TRY(q.get<db::OfflineDownloadQueries>().list_present_episode_file_ids(ctx, d.item_id));
  }
  if (candidates.empty()) {
    st.state = "gone";
    return st;
  }
  // Without limits the first candidate in the query's order will do, and no file needs reading.
  if (!viewer.limited()) {
    st.state = "replaced";
    st.replaced_by = candidates.front();
    return st;
  }
  for (int64_t id : candidates) {
    auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, id);
    if (!f || !access::file_seen_by(ctx, q, viewer, *f)) continue;
    st.state = "replaced";
    st.replaced_by = id;
    return st;
  }
  // Replacements exist but this viewer can be shown none of them, which is lost access and not a
  // file gone.
  st.state = "revoked";
  st.revoked_by = "access";
  return st;
}

}  // namespace vc::offline
