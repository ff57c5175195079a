// The one toolkit every area calls before it hands a person a file, a
// recording, live TV or a list of titles. Each check reads the request's
// viewer: without one (admins, people without limits) it answers yes at
// once with no database read, and a list comes back as the very list given.
// Present files are judged by the viewer's playable set; only files that
// are not present are read, by id, in slices of 900. Yes-or-no checks never
// fail outwards (a read error is no); list checks return database errors.
// Something refused is answered exactly as something missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access/file_checks.h"
#include "access/viewer.h"
#include "api/frame/viewer_link.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/viewing.h"
#include "db/file_item_queries.h"
#include "db/id_slices.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_page_queries.h"
#include "db/title_queries.h"
#include "db/user_queries.h"

namespace vc::api {

// The reads of a check that looks a file up by id.
using FileReads = db::Statements<db::MediaFileQueries, db::TitleQueries>;

// Ids in slices of at most kIdSlice (db/id_slices.h).
using db::in_chunks;
using db::kIdSlice;

// Whether the request's viewer may see and play a library file
// (access::file_seen_by).
bool file_seen(const Context& ctx, const db::TitleQueries& q, const db::MediaFile& f);
// The same for a file known by id; a file that cannot be read is not seen.
bool file_seen_by_id(const Context& ctx, FileReads q, int64_t file_id);

// The profile, capped to the request's viewer's maximum quality for a
// source of the given height (access::cap_to_viewer).
template <class Profile>
Profile cap_to_viewer(const Context& ctx, int64_t source_height, Profile p) {
  return access::cap_to_viewer(viewer_param(ctx), source_height, std::move(p));
}

// A recording as the checks see it: its library file once it is filed.
struct RecordingRef {
  std::optional<int64_t> media_file_id;
};
// Whether the viewer may see a recording: by its library file when it has
// one that reads; else by its path (given only for playback) as a file of
// no title; else when unrated titles are shown.
bool recording_seen(const Context& ctx, FileReads q, const RecordingRef& r, std::string_view path);

// Whether live TV treats the request as an admin's: while seeing the server
// as someone, that person's admin flag (no for an unreadable account), else
// the signed-in person's.
bool live_admin(const Context& ctx, const db::UserQueries& q, const auth::User& signed_in);
// The household's live TV access ("everyone", "admins", anything else none)
// for a request, with the viewer's own live TV switch beside it.
bool live_tv_allowed(const Context& ctx, std::string_view access_setting, bool admin);

// Browse cards the viewer may see; kind "unmatched" always stays. Any item
// type with `kind` and `id` members.
template <class Item>
std::vector<Item> browse_items_in_limits(const Context& ctx, std::vector<Item> items) {
  return catalogue::cards_in_limits(viewer_param(ctx), std::move(items));
}

// Whether a file may be shown on a title page: an extra by its movie, else
// by its movie or the given episode (0: none).
bool media_file_seen(const access::Viewer& v, int64_t episode_id, const db::MediaFile& f);

// What one show holds for a limited viewer, from its present files (one
// statement).
struct ShowFilesSeen {
  std::unordered_map<int64_t, int64_t> season_of;   // episode → season
  std::unordered_map<int64_t, int64_t> per_season;  // season → episodes with a file
  std::unordered_map<int64_t, int64_t> best_file;   // episode → highest file id
  std::unordered_set<int64_t> files;
  int64_t max_height = 0;
  bool hdr = false;
  int64_t size = 0;  // each file once
  std::string added_at;
};
Result<ShowFilesSeen> show_files_for(const Context& ctx, const access::Viewer& v, int64_t show_id,
                                     const db::TitlePageQueries& q);

// A movie's trailer as the check sees it.
struct TrailerRef {
  std::string source;  // "file" for a trailer file in the library
  int64_t file_id = 0;
};
// The trailers the viewer may play: online ones stay; a trailer file by its
// folder and quality (dropped when its row is gone). One statement.
Result<std::vector<TrailerRef>> trailers_in_limits(const Context& ctx, const access::Viewer& v,
                                                   std::vector<TrailerRef> trailers,
                                                   const db::FileItemQueries& q);

// Per movie, how many of its present files a limited viewer may play (one
// statement); empty without a viewer, whose callers keep their own counts.
Result<std::unordered_map<int64_t, int64_t>> visible_versions(const Context& ctx,
                                                              const access::Viewer& v,
                                                              std::span<const int64_t> movie_ids,
                                                              const db::TitlePageQueries& q);

// One item of the library's file list.
struct FileKey {
  int64_t id = 0;
  std::string status;
};
// The ids the viewer may see, in input order: present ones by the playable
// set, the rest read by access::missing_files_seen.
Result<std::vector<int64_t>> files_seen(const Context& ctx, const access::Viewer& v,
                                        std::span<const FileKey> keys, const db::LibraryQueries& q);

// The show check of the follow, mark and track routes: the viewer must see
// the show and it must exist, else 404 "show not found".
Status writable_show(const Context& ctx, const db::TitleQueries& q, int64_t show_id);

}  // namespace vc::api
