// Folder access for the service account: POSIX ACL entries for its uid,
// read (and write for recordings) on the folder and everything in it, and
// the same as the default for what is made there later. The walk runs as
// root over folders users write, so it opens every entry without following
// links and stays on the folder's own file system.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vc::service {

// u:<uid>:rX (rwX with write) merged into the access and default ACLs of
// path and all below it, the mask recomputed; parents the account cannot
// pass get u:<uid>:--x. A missing folder is an error and is not made.
Status grant(const std::string& path, bool write, uid_t uid);
// Every entry naming uid taken off path and all below it.
Status revoke(const std::string& path, uid_t uid);
// grant of every path, then of every write folder with write; each failure
// "<folder>: <error>", one per line, the rest still granted.
// With noted, each folder granted is told (path, write).
Status grant_all(const std::vector<std::string>& paths, const std::vector<std::string>& writes,
                 uid_t uid, const std::function<void(const std::string&, bool)>& noted = {});

}  // namespace vc::service
