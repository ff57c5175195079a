// A folder's share state and the share-aware folder check: on a Windows
// service the check signs in to a share first, flags drive letters the
// service lacks and explains in words why a share can't be read; and the
// local folders the service account cannot read, for the tray's local
// status. With a keeper that is not a service (one without an account),
// each gives what it would without shares.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "library/folder_paths.h"
#include "shares/keeper.h"

namespace vc::db {
class LibraryQueries;
}
namespace vc::scanner {
class ScanRequests;
}

namespace vc::shares {

// The state of a \\computer\share folder; none without an active keeper or
// for any other path.
std::optional<library::ShareState> share_state(std::string_view path, const Manager& keeper);

// The folder check: library::check_path, with the share and the service
// account filled in as a Windows service.
library::PathCheck check_folder(const Context& ctx, Manager& keeper, std::string_view path);

// Whether opening or listing the folder is refused for lack of permission;
// an empty folder is readable and a missing one is not refused.
bool permission_refused(const std::string& path);

// What the unreadable-folder report reads.
struct UnreadableDeps {
  const db::LibraryQueries* queries = nullptr;  // absent: no report
  Manager& shares;                              // not a service: no report
  // ScannerOff: a folder readable again is not scanned.
  scanner::ScanRequests& scanner;
  // The libraries the recorder writes into (TV and movies,
  // dvr::Household::recording_libraries, none without a recorder); absent:
  // none.
  std::function<std::vector<int64_t>(const Context&)> write_libraries;
  // The refusal test; absent: permission_refused.
  std::function<bool(const std::string&)> refused;
};

// The local folders of the libraries (and those the folder check noted)
// that refuse the service account, for the local status reply; none when
// the server is no Windows service or the folders can't be listed. A
// library folder readable again queues a full scan of its library.
std::optional<std::vector<LocalFolder>> unreadable_folders(const Context& ctx,
                                                           const UnreadableDeps& d);

}  // namespace vc::shares
