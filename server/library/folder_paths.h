// The rules for library folders that the library and folder routes share:
// is a path a usable folder, does it collide with a folder a library already
// reads, what is in it, and the folders an admin may pick from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::db {
class LibraryQueries;
}

namespace vc::library {

// The sign-in state of one \\computer\share folder.
struct ShareState {
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  std::string host;
  std::string share;
  std::string user;
  std::string problem;
  std::string message;
  static constexpr json::FieldOption json_options[] = {
      {"user", json::kOmitEmpty}, {"problem", json::kOmitEmpty}, {"message", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ShareState, (), (host, share, user, problem, message))

// The answer of the folder check.
struct PathCheck {
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  std::string path;  // cleaned
  bool exists = false;
  bool readable = false;
  int64_t video_files = 0;  // down to three levels (Show/Season 1/episode)
  std::vector<std::string> sample;
  bool truncated = false;  // the walk stopped after the first thousand folders
  // Filled only as a Windows service (shares/share_state.h).
  std::string account;
  bool mapped_drive = false;
  std::optional<ShareState> share;
  static constexpr json::FieldOption json_options[] = {{"truncated", json::kOmitEmpty},
                                                       {"account", json::kOmitEmpty},
                                                       {"mapped_drive", json::kOmitEmpty},
                                                       {"share", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PathCheck, (),
                      (path, exists, readable, video_files, sample, truncated, account,
                       mapped_drive, share))

struct BrowseEntry {
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(BrowseEntry, (), (name, path))

struct BrowseResult {
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  std::string path;    // "" for the list of roots
  std::string parent;  // left out at the top
  std::vector<BrowseEntry> entries;
  static constexpr json::FieldOption json_options[] = {{"parent", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(BrowseResult, (), (path, parent, entries))

// The cleaned path of a folder that can become a library folder, else an
// error (Invalid) whose text is shown to the admin.
Result<std::string> library_path(std::string_view raw);

// Whether target is base or lies inside it, comparing the cleaned paths in
// Unicode NFC with letter case folded: folders on case-insensitive volumes
// (exFAT, NTFS, SMB) are one folder however they are spelt.
bool below_folded(std::string_view base, std::string_view target);

// No error when candidate collides with no folder of any library (current,
// when given, is the folder being replaced and is skipped); else a conflict
// naming the library in the way. Run it in the transaction that
// then writes the folder, so two racing requests cannot both pass.
Status overlapping(const Context& ctx, const db::LibraryQueries& q,
                   std::optional<std::string> current, std::string_view candidate);

// What is in a folder; never fails. A relative path is never resolved
// against the working directory: it does not exist.
PathCheck check_path(std::string_view raw);

// Where the roots of the folder browser come from.
struct RootSources {
  std::string mounts;  // the text of the mount table (/proc/self/mounts)
  std::string home;    // the account's home folder; "" when unknown
};
RootSources system_root_sources();
// "/", the mount points that hold disks, network or FUSE file systems (not
// under /proc, /sys, /dev or /run) and are folders, then home and its
// "Videos"; no path twice.
std::vector<BrowseEntry> folder_roots(const RootSources& src);
// The sub-folders of a folder (empty path: the roots), without dot names,
// names the scanner ignores or links; by name without case.
BrowseResult browse_folders(std::string_view raw, const RootSources& src);

}  // namespace vc::library
