// Statements over media_files: what a scan already knows, storing a probed
// file, marking files missing or seen again, trailer links, the admin file
// list and single reads. "Library content" is a row whose extra_kind is
// NULL; every listing and count of library files leaves extras out.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"

namespace vc::db {

// A whole media_files row, in column order.
struct MediaFile {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::string status;
  std::string parsed;
  std::optional<std::string> probe;
  std::optional<std::string> probe_error;
  std::optional<std::string> container;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::string first_seen_at;
  std::string last_seen_at;
  int64_t seen_in_scan = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<int64_t> movie_id;
  std::string match_status;
  int64_t match_locked = 0;
  std::optional<std::string> match_candidates;
  std::optional<std::string> match_error;
  std::optional<std::string> matched_at;
  std::string hdr;
  std::string added_at;
  int64_t match_ignored = 0;
  std::optional<int64_t> dv_profile;
  std::optional<std::string> extra_kind;
  std::optional<int64_t> extra_of;
};
BOOST_DESCRIBE_STRUCT(MediaFile, (),
                      (id, library_id, path, size, mtime, status, parsed, probe, probe_error,
                       container, video_codec, audio_codec, width, height, duration_ms,
                       first_seen_at, last_seen_at, seen_in_scan, created_at, updated_at, movie_id,
                       match_status, match_locked, match_candidates, match_error, matched_at, hdr,
                       added_at, match_ignored, dv_profile, extra_kind, extra_of))

struct UpsertMediaFileParams {
  int64_t library_id = 0;
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::string parsed = "{}";
  std::optional<std::string> probe;
  std::optional<std::string> probe_error;
  std::optional<std::string> container;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::string last_seen_at;
  int64_t seen_in_scan = 0;
  std::string hdr;
  std::string added_at;
  std::optional<int64_t> dv_profile;
  std::optional<std::string> extra_kind;
};

struct ListScanFilesRow {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::string status;
  std::string parsed;
  std::string hdr;
  std::optional<int64_t> dv_profile;
  std::optional<std::string> extra_kind;
  int64_t dv_outdated = 0;  // a Dolby Vision file whose probe lacks the extra video facts
  // The row's last write when it has no probe record (a failed probe), else "".
  std::string unprobed_since;
};
BOOST_DESCRIBE_STRUCT(ListScanFilesRow, (),
                      (id, path, size, mtime, status, parsed, hdr, dv_profile, extra_kind,
                       dv_outdated, unprobed_since))
using ListScanFilesUnderRow = ListScanFilesRow;

struct ListRecentlyMissingFilesRow {
  int64_t size = 0;
  std::string mtime;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ListRecentlyMissingFilesRow, (), (size, mtime, added_at))

struct ListLibraryTrailersRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> extra_of;
};
BOOST_DESCRIBE_STRUCT(ListLibraryTrailersRow, (), (id, path, extra_of))

struct ListLinkTargetsRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> movie_id;
};
BOOST_DESCRIBE_STRUCT(ListLinkTargetsRow, (), (id, path, movie_id))

struct ListMovieTrailerFilesRow {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::optional<int64_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(ListMovieTrailerFilesRow, (), (id, path, size, duration_ms))

struct ListPathsUnderRow {
  int64_t id = 0;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ListPathsUnderRow, (), (id, path))

struct CountMediaFilesByStatusRow {
  int64_t library_id = 0;
  std::string status;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountMediaFilesByStatusRow, (), (library_id, status, count))

struct GetFileEpisodeRow {
  int64_t episode_id = 0;
  int64_t show_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(GetFileEpisodeRow, (), (episode_id, show_id, season_number, episode_number))

class MediaFileQueries {
 public:
  // Every row of the library, any status, extras included.
  Result<std::vector<ListScanFilesRow>> list_scan_files(const Context& ctx,
                                                        int64_t library_id) const;
  // Rows equal to exact or inside [low, high).
  Result<std::vector<ListScanFilesUnderRow>> list_scan_files_under(const Context& ctx,
                                                                   int64_t library_id,
                                                                   std::string_view exact,
                                                                   std::string_view low,
                                                                   std::string_view high) const;
  // Inserts as present, or updates the row with the same path keeping its
  // match, ignore flag, trailer link and added date.
  Result<MediaFile> upsert_media_file(const Context& ctx, const UpsertMediaFileParams& p) const;
  // Present rows among ids become missing; returns how many changed.
  Result<int64_t> mark_media_files_missing(const Context& ctx, std::span<const int64_t> ids) const;
  // Rows among ids that are not present become present; returns how many.
  Result<int64_t> mark_media_files_seen(const Context& ctx, std::string_view seen_at,
                                        int64_t scan_token, std::span<const int64_t> ids) const;
  // Missing rows changed at or after since, newest first.
  Result<std::vector<ListRecentlyMissingFilesRow>> list_recently_missing_files(
      const Context& ctx, int64_t library_id, std::string_view since) const;
  Status set_media_file_added_at(const Context& ctx, std::string_view added_at, int64_t id) const;
  // Replaces parsed; an unlocked unmatched or failed file goes back to pending.
  Status update_media_file_parsed(const Context& ctx, std::string_view parsed, int64_t id) const;
  // Makes the file an extra (or library content again) and resets its match.
  Status set_media_file_extra(const Context& ctx, std::optional<std::string_view> extra_kind,
                              int64_t id) const;

  Result<std::vector<ListLibraryTrailersRow>> list_library_trailers(const Context& ctx,
                                                                    int64_t library_id) const;
  Result<std::vector<ListPathsUnderRow>> list_paths_under(const Context& ctx, std::string_view low,
                                                          std::string_view high) const;
  Result<std::vector<ListLinkTargetsRow>> list_link_targets(const Context& ctx,
                                                            std::span<const int64_t> ids) const;
  Status set_media_file_extra_of(const Context& ctx, std::optional<int64_t> movie_id,
                                 int64_t id) const;
  Result<std::vector<ListMovieTrailerFilesRow>> list_movie_trailer_files(const Context& ctx,
                                                                         int64_t movie_id) const;

  Result<int64_t> count_media_files(const Context& ctx, int64_t library_id,
                                    const FileFilter& f) const;
  Result<std::vector<MediaFile>> list_media_files(const Context& ctx, int64_t library_id,
                                                  const FileFilter& f, int64_t offset,
                                                  int64_t limit) const;
  Result<int64_t> count_unreadable_media_files(const Context& ctx, int64_t library_id,
                                               const FileFilter& f) const;
  Result<std::vector<MediaFile>> list_unreadable_media_files(const Context& ctx, int64_t library_id,
                                                             const FileFilter& f, int64_t offset,
                                                             int64_t limit) const;
  Result<std::vector<CountMediaFilesByStatusRow>> count_media_files_by_status(
      const Context& ctx) const;
  Result<std::vector<std::string>> list_library_present_paths(const Context& ctx,
                                                              int64_t library_id) const;

  Result<MediaFile> get_media_file(const Context& ctx, int64_t id) const;
  // The first linked episode by season and episode number; kNoRows when none.
  Result<GetFileEpisodeRow> get_file_episode(const Context& ctx, int64_t id) const;
};

// The 32 columns of MediaFile, for statements of other areas that return
// whole rows ("f." prefixed where the statement joins).
extern const std::string_view kMediaFileColumns;
std::string media_file_columns(std::string_view alias);

}  // namespace vc::db
