/*
 * Decides what the person behind a request may see or play: files, recordings, live TV, trailers
 * and shows. The viewer comes from the request's context or is passed in by the caller, and most
 * decisions end in one of its own checks on path, height and title. The list checks read their
 * rows together, then filter them in memory.
 */
#include "api/frame/limits_checks.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "db/queries.h"

namespace vc::api {

bool file_seen(const Context& ctx, const db::TitleQueries& q, const db::MediaFile& f) {
  return access::file_seen_by(ctx, q, viewer_param(ctx), f);
}

bool file_seen_by_id(const Context& ctx, FileReads q, int64_t file_id) {
  const access::Viewer v = viewer_param(ctx);
  // Answers before any read, so an unlimited viewer gets yes even for an id that has no row.
  if (!v.limited()) return true;
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, file_id);
  if (!f) return false;
  return access::file_seen_by(ctx, q, v, *f);
}

bool recording_seen(const Context& ctx, FileReads q, const RecordingRef& r, std::string_view path) {
  const access::Viewer v = viewer_param(ctx);
  if (!v.limited()) return true;
  if (r.media_file_id) {
    // A row that can't be read is not a refusal here, unlike in file_seen_by_id: the check falls
    // through to the path, then to the unrated rule.
    if (auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, *r.media_file_id))
      return access::file_seen_by(ctx, q, v, *f);
  }
  if (!path.empty()) return v.file(path, std::nullopt, 0, 0);
  return !v.limits()->hide_unrated;
}

bool live_admin(const Context& ctx, const db::UserQueries& q, const auth::User& signed_in) {
  // 0 means nobody is being impersonated. Otherwise the signed-in person's flag is ignored, so an
  // admin seeing the server as a non-admin gets false.
  if (const int64_t as = seeing_as(ctx); as != 0) {
    auto u = q.get_user(ctx, as);
    return u && u->is_admin == 1;
  }
  return signed_in.is_admin;
}

bool live_tv_allowed(const Context& ctx, std::string_view access_setting, bool admin) {
  const bool household = access_setting == "everyone" || (access_setting == "admins" && admin);
  return household && viewer_param(ctx).live_tv();
}

bool media_file_seen(const access::Viewer& v, int64_t episode_id, const db::MediaFile& f) {
  // An extra is judged by its own folder and quality first, then by the movie it belongs to;
  // episode_id plays no part.
  if (f.extra_of) {
    if (!v.file_allowed(f.path, f.height)) return false;
    return v.movie(*f.extra_of);
  }
  return v.file(f.path, f.height, f.movie_id.value_or(0), episode_id);
}

Result<ShowFilesSeen> show_files_for(const Context& ctx, const access::Viewer& v, int64_t show_id,
                                     const db::TitlePageQueries& q) {
  ShowFilesSeen out;
  for (const auto& r : TRY(q.list_show_file_refs(ctx, show_id))) {
    if (!v.file(r.path, r.height, 0, r.episode_id)) continue;
    // emplace succeeds only the first time an episode turns up, so an episode with two files adds
    // 1 to its season, not 2.
    if (out.season_of.emplace(r.episode_id, r.season_id).second) ++out.per_season[r.season_id];
    int64_t& best = out.best_file[r.episode_id];
    best = std::max(best, r.id);
    // A file covering two episodes comes as two rows. Both must reach the episode maps above, but
    // a 4 GB file may add its size only once, so this test has to stay below them.
    if (!out.files.insert(r.id).second) continue;
    out.max_height = std::max(out.max_height, r.height.value_or(0));
    if (!r.hdr.empty()) out.hdr = true;
    out.size += r.size;
    // Compared as text, which finds the latest time only while stored times share one sortable
    // form.
    if (r.added_at > out.added_at) out.added_at = r.added_at;
  }
  return out;
}

Result<std::vector<TrailerRef>> trailers_in_limits(const Context& ctx, const access::Viewer& v,
                                                   std::vector<TrailerRef> trailers,
                                                   const db::FileItemQueries& q) {
  if (!v.limited() || trailers.empty()) return trailers;
  std::vector<int64_t> ids;
  for (const auto& t : trailers)
    if (t.source == "file") ids.push_back(t.file_id);
  std::unordered_set<int64_t> allowed;
  if (!ids.empty())
    for (const auto& f : TRY(q.list_media_files_by_ids(ctx, ids)))
      if (v.file_allowed(f.path, f.height)) allowed.insert(f.id);
  std::erase_if(trailers, [&](const TrailerRef& t) {
    return t.source == "file" && !allowed.contains(t.file_id);
  });
  return trailers;
}

Result<std::unordered_map<int64_t, int64_t>> visible_versions(const Context& ctx,
                                                              const access::Viewer& v,
                                                              std::span<const int64_t> movie_ids,
                                                              const db::TitlePageQueries& q) {
  std::unordered_map<int64_t, int64_t> out;
  if (!v.limited() || movie_ids.empty()) return out;
  for (const auto& r : TRY(q.list_movie_file_refs(ctx, movie_ids))) {
    const int64_t movie = r.movie_id.value_or(0);
    // A movie with no playable file gets no entry, so for a limited viewer a missing key means 0.
    if (v.file(r.path, r.height, movie, 0)) ++out[movie];
  }
  return out;
}

Result<std::vector<int64_t>> files_seen(const Context& ctx, const access::Viewer& v,
                                        std::span<const FileKey> keys,
                                        const db::LibraryQueries& q) {
  if (!v.limited()) {
    std::vector<int64_t> all;
    all.reserve(keys.size());
    for (const auto& k : keys) all.push_back(k.id);
    return all;
  }
  std::vector<int64_t> missing;
  // Any status other than "present" counts as missing here, and the loop below has to split the
  // keys the same way.
  for (const auto& k : keys)
    if (k.status != "present") missing.push_back(k.id);
  const auto marked = TRY(access::missing_files_seen(ctx, v, missing, q));
  std::vector<int64_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    const bool seen = k.status == "present" ? v.present_file(k.id) : marked.contains(k.id);
    if (seen) out.push_back(k.id);
  }
  return out;
}

Status writable_show(const Context& ctx, const db::TitleQueries& q, int64_t show_id) {
  if (!viewer_param(ctx).sees("show", show_id)) return fail(problem(404, "show not found"));
  // Catches a show that is gone; a database error of another kind is not reported as a 404.
  if (auto s = q.get_show(ctx, show_id); !s) return fail(not_found(s.error(), "show not found"));
  return ok();
}

}  // namespace vc::api
