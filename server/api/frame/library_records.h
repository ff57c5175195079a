// The records of the library, folder-check and library-folder routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "library/folder_paths.h"
#include "metadata/matcher.h"
#include "scanner/scanner.h"

namespace vc::api {

// The API's rules of the folder-check records the library package owns.
template <>
struct ApiFieldsOf<library::ShareState> {
  // Each rule names its member by string, so renaming a member in the library package means
  // changing the string here too.
  static constexpr FieldRule api_fields[] = {
      {.member = "host", .doc = "The computer or NAS."},
      {.member = "share", .doc = "The share's name on it."},
      {.member = "user",
       .doc = "The user the server signs in to host as; absent when it keeps no sign-in for it."},
      {.member = "problem",
       .doc = "Why the share couldn't be read: sign-in (the computer didn't let the server's own "
              "account in: give it a sign-in), refused (it refused the sign-in's name or "
              "password), offline (it didn't answer), no-share (it has no share of that name) or "
              "conflict (Windows is signed in to it as another user). A plain string: ignore "
              "values you don't know. Absent when the last attempt worked."},
      {.member = "message", .doc = "The problem in words."}};
};
template <>
struct ApiFieldsOf<library::PathCheck> {
  static constexpr FieldRule api_fields[] = {
      {.member = "account",
       .doc = "The Windows account the server runs as when it is a Windows service (NT "
              "SERVICE\\VellumCast): a folder it can't read needs read access for that "
              "account. Absent otherwise."},
      {.member = "mapped_drive",
       .doc = "The path is on a drive letter the server doesn't have, as one mapped in "
              "someone's own Windows account is to a service: type the \\\\computer\\share "
              "path it stands for."},
      {.member = "share",
       .doc = "A \\\\computer\\share path on a Windows service: the sign-in the server uses "
              "for that computer, and why it couldn't be read."}};
};

// One folder a library reads.
struct LibraryFolder {
  int64_t id = 0;  // 0 for a library without folder rows
  std::string path;
  // Optional so that a folder that wasn't counted differs from one counted at 0 files.
  std::optional<int64_t> file_count;  // only when folder counts were asked for
  std::optional<Time> last_scanned_at;
  std::optional<std::string> last_scan_error;
  std::optional<Time> last_scan_error_at;
  scanner::WatchStatus watch;
  // A \\computer\share folder on a Windows service: its sign-in and problem.
  std::optional<library::ShareState> share;
  // Names the fields left out of the JSON when empty. id, path and watch are not listed, so they
  // are written even when id is 0.
  static constexpr json::FieldOption json_options[] = {{"file_count", json::kOmitEmpty},
                                                       {"last_scanned_at", json::kOmitEmpty},
                                                       {"last_scan_error", json::kOmitEmpty},
                                                       {"last_scan_error_at", json::kOmitEmpty},
                                                       {"share", json::kOmitEmpty}};
};
// Boost.Describe makes the members visible to generic code. A member added to the struct but not
// to this list is skipped by whatever walks the description.
BOOST_DESCRIBE_STRUCT(LibraryFolder, (),
                      (id, path, file_count, last_scanned_at, last_scan_error, last_scan_error_at,
                       watch, share))

// The library view.
struct Library {
  int64_t id = 0;
  std::string type;
  std::string name;
  std::string path;  // the first folder (for a limited person, the first they may see)
  // Dropped from the JSON when empty, so a client can't count on the field being there.
  std::vector<LibraryFolder> folders;
  int64_t file_count = 0;
  int64_t missing_count = 0;
  int64_t pending_count = 0;
  int64_t unmatched_count = 0;
  std::optional<Time> last_scanned_at;
  std::optional<std::string> last_scan_error;
  std::optional<Time> last_scan_error_at;
  // scan and match are unset when there is no progress to report, and then both are left out of
  // the JSON.
  std::optional<scanner::ScanProgress> scan;
  std::optional<metadata::MatchProgress> match;
  scanner::WatchStatus watch;
  Time created_at;
  Time updated_at;
  // The four counts are deliberately absent from this list: a library with no missing files
  // answers 0 instead of losing the field.
  static constexpr json::FieldOption json_options[] = {{"folders", json::kOmitEmpty},
                                                       {"last_scanned_at", json::kOmitEmpty},
                                                       {"last_scan_error", json::kOmitEmpty},
                                                       {"last_scan_error_at", json::kOmitEmpty},
                                                       {"scan", json::kOmitEmpty},
                                                       {"match", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Library, (),
                      (id, type, name, path, folders, file_count, missing_count, pending_count,
                       unmatched_count, last_scanned_at, last_scan_error, last_scan_error_at, scan,
                       match, watch, created_at, updated_at))

struct LibraryList {
  // Wrapped in a record so the answer is an object with an items field and not a bare array.
  std::vector<Library> items;
};
BOOST_DESCRIBE_STRUCT(LibraryList, (), (items))

struct ListLibrariesInput {
  // Three states: unset when the query doesn't carry it, else the true or false that was sent.
  // Readers have to choose what unset means.
  std::optional<bool> folder_counts;
  static constexpr FieldRule api_fields[] = {
      {.member = "folder_counts", .in = In::Query, .doc = "Also count each folder's files."}};
};
BOOST_DESCRIBE_STRUCT(ListLibrariesInput, (), (folder_counts))

struct LibraryIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"}};
};
BOOST_DESCRIBE_STRUCT(LibraryIdInput, (), (id))

struct MatchLibraryInput {
  int64_t id = 0;
  // Optional like folder_counts, so leaving it out can be told from sending false.
  std::optional<bool> rematch;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "rematch",
       .in = In::Query,
       .doc = "Also retry files that were unmatched or failed before."}};
};
BOOST_DESCRIBE_STRUCT(MatchLibraryInput, (), (id, rematch))

struct ScanRequested {
  // Starts true, so a default-built record already says the scan was queued.
  bool queued = true;
};
BOOST_DESCRIBE_STRUCT(ScanRequested, (), (queued))

struct CreateLibraryBody {
  std::string type;
  std::string name;
  std::string path;
  // one_of separates the allowed values with a bar, so type is "movie" or "tv". A name may have a
  // length of 1 to 64, and a path may not be empty.
  static constexpr FieldRule api_fields[] = {{.member = "type", .one_of = "movie|tv"},
                                             {.member = "name", .min_length = 1, .max_length = 64},
                                             {.member = "path", .min_length = 1}};
};
BOOST_DESCRIBE_STRUCT(CreateLibraryBody, (), (type, name, path))

struct CreateLibraryInput {
  // The member called body holds what the request's body carries; records with path or query
  // values keep those beside it, as UpdateLibraryInput does with id.
  CreateLibraryBody body;
};
BOOST_DESCRIBE_STRUCT(CreateLibraryInput, (), (body))

struct UpdateLibraryBody {
  std::string name;
  std::string path;
  // The limits match those of CreateLibraryBody and need to change together, or a name accepted on
  // creation could be refused on update. There is no type here, so an update can't turn a movie
  // library into a tv one.
  static constexpr FieldRule api_fields[] = {{.member = "name", .min_length = 1, .max_length = 64},
                                             {.member = "path", .min_length = 1}};
};
BOOST_DESCRIBE_STRUCT(UpdateLibraryBody, (), (name, path))

struct UpdateLibraryInput {
  int64_t id = 0;
  // Only id needs a rule at this level; the rules for name and path travel with UpdateLibraryBody.
  UpdateLibraryBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(UpdateLibraryInput, (), (id, body))

struct CheckPathBody {
  std::string path;
  static constexpr FieldRule api_fields[] = {{.member = "path", .min_length = 1}};
};
BOOST_DESCRIBE_STRUCT(CheckPathBody, (), (path))

struct CheckPathInput {
  CheckPathBody body;
};
BOOST_DESCRIBE_STRUCT(CheckPathInput, (), (body))

struct BrowseInput {
  std::string path;
  // Has no minimum length, unlike the path of CheckPathBody, because an empty path is a real
  // request here: it asks for the roots.
  static constexpr FieldRule api_fields[] = {
      {.member = "path",
       .in = In::Query,
       .doc = "Folder to list; empty for the filesystem roots."}};
};
BOOST_DESCRIBE_STRUCT(BrowseInput, (), (path))

struct AddFolderBody {
  std::string path;
  // Bounded at both ends: an empty path and one longer than 4096 are both outside the rule.
  static constexpr FieldRule api_fields[] = {
      {.member = "path", .min_length = 1, .max_length = 4096}};
};
BOOST_DESCRIBE_STRUCT(AddFolderBody, (), (path))

struct AddFolderInput {
  int64_t id = 0;
  AddFolderBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(AddFolderInput, (), (id, body))

struct FolderInput {
  int64_t id = 0;
  int64_t folder_id = 0;
  // Both ids come from the URL path, and the record has no body member.
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path},
                                             {.member = "folder_id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(FolderInput, (), (id, folder_id))

struct LibraryFolderRemoval {
  // Plain counts that start at 0 and have no omit option, so a removal that touches nothing still
  // answers every field.
  int64_t files = 0;
  int64_t titles = 0;
  int64_t episodes = 0;
  int64_t marks = 0;
  int64_t people = 0;
};
BOOST_DESCRIBE_STRUCT(LibraryFolderRemoval, (), (files, titles, episodes, marks, people))

struct PlanMoveInput {
  int64_t id = 0;
  // Arrives as a single text such as "3,8,12". The rules below bound only its length, so the split
  // into ids and the limit of 64 are left to the code that reads it.
  std::string folders;  // comma separated ids
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "folders",
       .in = In::Query,
       .required = true,
       .min_length = 1,
       .doc = "Folder ids, comma separated, 1 to 64 of them."}};
};
BOOST_DESCRIBE_STRUCT(PlanMoveInput, (), (id, folders))

struct MoveFoldersBody {
  std::vector<int64_t> folders;
  // The ids are a real list here, not text as in PlanMoveInput, so the limit of 64 can be a rule
  // on the field itself.
  static constexpr FieldRule api_fields[] = {{.member = "folders", .max_items = 64}};
};
BOOST_DESCRIBE_STRUCT(MoveFoldersBody, (), (folders))

struct MoveFoldersInput {
  int64_t id = 0;
  MoveFoldersBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(MoveFoldersInput, (), (id, body))

struct LibraryRef {
  // The short form of a library, without counts or folders, used for both library and removed in
  // LibraryFolderMove.
  int64_t id = 0;
  std::string name;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(LibraryRef, (), (id, name, type))

struct LibraryFolderMove {
  LibraryRef library;
  // Strings, whereas the request names its folders by numeric id.
  std::vector<std::string> folders;
  int64_t files = 0;
  int64_t in_both = 0;
  int64_t arrive = 0;
  int64_t people_with_both = 0;
  // A list, so one answer can name several libraries; it is empty when none is removed.
  std::vector<LibraryRef> removed;
  int64_t layouts = 0;
  bool reread = false;
  int64_t titles_gone = 0;
  int64_t episodes_gone = 0;
  int64_t marks_gone = 0;
  int64_t people_losing = 0;
};
// The order here differs from nothing in the struct; keep both in step, since a count missing from
// this list would not reach the answer.
BOOST_DESCRIBE_STRUCT(LibraryFolderMove, (),
                      (library, folders, files, in_both, arrive, people_with_both, removed, layouts,
                       reread, titles_gone, episodes_gone, marks_gone, people_losing))

}  // namespace vc::api
