// Where a recording's file goes and what it is called, the guard that
// keeps the folder chain inside a library root, the ownership check that
// proves a file is still the recorder's own, and the move that never
// replaces another file.
//
// Files of a recording, all in one folder: the final "<name>.ts" and the
// hidden working file ".<name>.ts.partial" the capture writes (the scanner
// skips names with a leading dot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/recording_queries.h"
#include "dvr/recording_files.h"
#include "dvr/records.h"

namespace vc::dvr {

// Byte limits (UTF-8) of a cleaned title, a file name without its
// extension, the name before " (Recording)" and before a clash number.
inline constexpr size_t kTitleBytes = 150;
inline constexpr size_t kNameBytes = 230;
inline constexpr size_t kRecordingSuffixBytes = 218;
inline constexpr size_t kClashBytes = 222;
// Clash numbers run " (2)" to " (1000)".
inline constexpr int kMaxClash = 1000;

// A title made safe as one file or folder name; never empty.
std::string clean_name(std::string_view text);
// The longest prefix of at most limit bytes that ends on a character
// boundary, with trailing spaces and dots removed; a text within the limit
// is returned unchanged.
std::string cap_bytes(std::string_view text, size_t limit);
// A folder name the scanner does not skip.
std::string readable_folder(std::string_view name, int64_t tmdb_id);
// The spelling of an existing sub-folder of parent that equals name but
// for case and Unicode normalisation; else name.
std::string on_disk(const std::string& parent, const std::string& name);
// The working file of a final path: ".<base>.partial" beside it.
std::string partial_path_of(const std::string& final_path);

// Whether file lies strictly inside root through real folders only: no
// component that climbs out, no symbolic link, nothing that is not a
// folder. With create, the missing folders are made (mode 0755).
// kInvalidRecordingRequest for a refusal; file-system errors as they are.
Status safe_parent(const std::string& root, const std::string& file, bool create);

// Moves from to to, failing with EEXIST when to exists: never replaces a
// file and never copies across file systems.
Status publish_file(const std::string& from, const std::string& to);

// Whether err is the file system's "does not exist".
bool missing(const Error& err);

// The root of the recording's library that holds path.
Result<std::string> library_root_at(const Context& ctx, const db::LibraryQueries& q,
                                    int64_t library_id, std::string_view path);

// The file at path is the recording's own: inside its library's root
// through real folders, a regular file, and, with seal, of the recorded
// size and (when recorded) modification time. A missing file fails with
// the file system's ENOENT error (see missing()).
Status validate_owned(const Context& ctx, const db::LibraryQueries& q, const std::string& path,
                      bool seal, const Record& r);

// Final path in folder for name, and whether it is free: neither the final
// nor the working file exists and no recording row holds the final path.
struct NameCheck {
  std::string path;
  bool free = false;
};
Result<NameCheck> unused(const Context& ctx, const db::RecordingQueries& q,
                         const std::string& folder, std::string_view name);
// The first free clash-numbered final path beside a taken one.
Result<std::string> free_name(const Context& ctx, const db::RecordingQueries& q,
                              const std::string& taken);
// The final path of a new recording under a library root.
Result<std::string> recording_path(const Context& ctx, const db::RecordingQueries& q,
                                   const std::string& root, const Record& r);

}  // namespace vc::dvr
