// Statements over library folders, scan results, what removing a library
// would take away, the per-file keys that counting and viewer limits read,
// and the path-prefix rewrites used when a drive is replaced by its network
// path, and the library row itself (create, rename or move, delete).
//
// Folder ranges: statements that take a low and a high bound read the half-open
// text range [low, high); build it with vc::path::range_start/range_end of the
// folder so a sibling whose name merely extends the folder's stays outside.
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

namespace vc::db {

// A whole libraries row, in column order.
struct Library {
  int64_t id = 0;
  std::string type;  // "movie" or "tv"
  std::string name;
  std::string path;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> last_scan_error;
  std::optional<std::string> last_scan_error_at;
};
BOOST_DESCRIBE_STRUCT(Library, (),
                      (id, type, name, path, created_at, updated_at, last_scanned_at,
                       last_scan_error, last_scan_error_at))

// A whole library_folders row, in column order.
struct LibraryFolder {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  int64_t position = 0;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> last_scan_error;
  std::optional<std::string> last_scan_error_at;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(LibraryFolder, (),
                      (id, library_id, path, position, last_scanned_at, last_scan_error,
                       last_scan_error_at, created_at, updated_at))

struct CountLibraryRemovalRow {
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
  int64_t files = 0;
};
BOOST_DESCRIBE_STRUCT(CountLibraryRemovalRow, (), (movies, shows, episodes, files))

struct CountLibraryWatchStateRow {
  int64_t watched = 0;
  int64_t in_progress = 0;
  int64_t people = 0;
};
BOOST_DESCRIBE_STRUCT(CountLibraryWatchStateRow, (), (watched, in_progress, people))

struct ListFileRefsByIDsRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> height;
  std::optional<int64_t> movie_id;
  int64_t episode_id = 0;  // smallest linked episode, 0 when none
};
BOOST_DESCRIBE_STRUCT(ListFileRefsByIDsRow, (), (id, path, height, movie_id, episode_id))

struct ListFileStatusKeysRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ListFileStatusKeysRow, (), (id, library_id, status))

struct ListFilesToMatchKeysRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string match_status;
};
BOOST_DESCRIBE_STRUCT(ListFilesToMatchKeysRow, (), (id, library_id, match_status))

struct ListPresentFileFoldersRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ListPresentFileFoldersRow, (), (id, library_id, path))

struct ListLibraryFileKeysRow {
  int64_t id = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ListLibraryFileKeysRow, (), (id, status))
using ListUnreadableFileKeysRow = ListLibraryFileKeysRow;

// The optional filters of a library's file list: an absent value filters
// nothing. path_like is tested only when present, and then keeps a path that
// is LIKE either pattern (the caller passes the composed and decomposed
// forms of the same words).
struct FileFilter {
  std::optional<std::string_view> status;
  std::optional<std::string_view> match_status;
  std::optional<std::string_view> path_like;
  std::optional<std::string_view> path_like_alt;
};

class LibraryQueries {
 public:
  Result<bool> has_libraries(const Context& ctx) const;
  // Raised by every change of files, folders or libraries that the library
  // counts depend on.
  Result<int64_t> library_counts_version(const Context& ctx) const;
  Result<Library> get_library(const Context& ctx, int64_t id) const;
  // Ordered by type, then name.
  Result<std::vector<Library>> list_libraries(const Context& ctx) const;
  // Inserts a library (its first folder comes from a trigger) and returns the
  // stored row. A taken path is a unique violation; a bad type fails the CHECK.
  Result<Library> create_library(const Context& ctx, std::string_view type, std::string_view name,
                                 std::string_view path) const;
  // Renames or moves a library (its first folder follows the path); kNoRows
  // when there is no such library. The type never changes.
  Result<Library> update_library(const Context& ctx, std::string_view name, std::string_view path,
                                 int64_t id) const;
  // Deletes a library with everything that cascades from it.
  Status delete_library(const Context& ctx, int64_t id) const;

  Result<LibraryFolder> get_library_folder(const Context& ctx, int64_t id) const;
  // Ordered by position, then id: the first is the library's own path.
  Result<std::vector<LibraryFolder>> list_library_folders(const Context& ctx,
                                                          int64_t library_id) const;
  Result<std::vector<LibraryFolder>> list_folders(const Context& ctx) const;
  // Adds a folder after the library's last position (0 for the first). A path
  // any folder already has is a unique violation.
  Result<LibraryFolder> create_library_folder(const Context& ctx, int64_t library_id,
                                              std::string_view path) const;
  // Moves a folder to the end of the target library; its scan columns stay.
  Status move_library_folder(const Context& ctx, int64_t target_library_id,
                             int64_t folder_id) const;
  // Deletes the folder row only; its files are the caller's to remove first.
  Status delete_library_folder(const Context& ctx, int64_t folder_id) const;
  Status set_library_path(const Context& ctx, std::string_view path, int64_t library_id) const;

  // Sets the library's updated_at to now: a small write that commits only
  // where the disk has room for it.
  Status touch_library(const Context& ctx, int64_t library_id) const;
  // A clean scan: sets the scan time and clears the error.
  Status set_library_scanned_at(const Context& ctx, std::optional<std::string_view> at,
                                int64_t library_id) const;
  Status set_library_folder_scanned_at(const Context& ctx, std::optional<std::string_view> at,
                                       int64_t folder_id) const;
  // A failed scan: sets the error, keeps the last scan time.
  Status set_library_scan_error(const Context& ctx, std::optional<std::string_view> error,
                                std::optional<std::string_view> at, int64_t library_id) const;
  Status set_library_folder_scan_error(const Context& ctx, std::optional<std::string_view> error,
                                       std::optional<std::string_view> at, int64_t folder_id) const;
  // Clears every scan column, so the folder is scanned afresh.
  Status set_library_folder_unscanned(const Context& ctx, int64_t folder_id) const;
  // What named every present file of the folder at its last clean scan
  // (empty when nothing did); see the scanner.
  Result<std::optional<std::string>> get_library_folder_parsed_with(const Context& ctx,
                                                                    int64_t folder_id) const;
  Status set_library_folder_parsed_with(const Context& ctx, std::string_view with,
                                        int64_t folder_id) const;

  Result<CountLibraryRemovalRow> count_library_removal(const Context& ctx,
                                                       int64_t library_id) const;
  Result<CountLibraryWatchStateRow> count_library_watch_state(const Context& ctx,
                                                              int64_t library_id) const;

  // Keys of every library-content file; callers count and filter per person.
  Result<std::vector<ListFileStatusKeysRow>> list_file_status_keys(const Context& ctx) const;
  // The files still to match, by key; never the DVR's files, as
  // count_media_files_by_match counts them.
  Result<std::vector<ListFilesToMatchKeysRow>> list_files_to_match_keys(const Context& ctx) const;
  Result<std::vector<ListPresentFileFoldersRow>> list_present_file_folders(
      const Context& ctx) const;
  Result<std::vector<ListLibraryFileKeysRow>> list_library_file_keys(const Context& ctx,
                                                                     int64_t library_id,
                                                                     const FileFilter& f) const;
  Result<std::vector<ListUnreadableFileKeysRow>> list_unreadable_file_keys(
      const Context& ctx, int64_t library_id, const FileFilter& f) const;
  Result<std::vector<ListFileRefsByIDsRow>> list_file_refs_by_ids(
      const Context& ctx, std::span<const int64_t> ids) const;

  // Path-prefix rewrites: a path equal to old_prefix (folders and libraries
  // only) or inside it becomes new_prefix plus the rest, ASCII case ignored
  // in the test and kept in the rest. updated_at is left alone. Returns the
  // rows rewritten.
  Result<int64_t> replace_folder_path_prefix(const Context& ctx, std::string_view new_prefix,
                                             std::string_view old_prefix) const;
  Result<int64_t> replace_library_path_prefix(const Context& ctx, std::string_view new_prefix,
                                              std::string_view old_prefix) const;
  Result<int64_t> replace_file_path_prefix(const Context& ctx, std::string_view new_prefix,
                                           std::string_view old_prefix) const;
  Result<int64_t> replace_recording_path_prefix(const Context& ctx, std::string_view new_prefix,
                                                std::string_view old_prefix) const;
};

}  // namespace vc::db
