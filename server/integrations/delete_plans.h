// The folder walks a delete plan makes: the common folder of an item's
// files as the app names them, and the files an app does not list in an
// item's folder here (what a delete through the app would leave behind).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::integrations {

// The most entries one folder walk reads.
inline constexpr int64_t kWalkLimit = 10000;

// The deepest folder (app paths in slash form) holding every one of the
// folders; empty for none, and empty when they share no ancestor at all
// ("C:/a" and "/b"), where going up ends at a top that is not "/".
std::string common_dir(const std::vector<std::string>& folders);

// Names a walk passes over, with their subtrees: hidden names, the NAS
// system folders "@eaDir", "#recycle" and "#snapshot", and "Thumbs.db" and
// "desktop.ini" in any case.
bool skipped(std::string_view name);

// The regular files under the local folder that listed (paths relative to
// it, in slash form) does not name; only videos when videos_only. Depth
// first, links never followed, skipped names and their subtrees left out,
// at most kWalkLimit entries read (what was counted by then is the answer).
int64_t unlisted(const std::string& folder, const std::set<std::string>& listed, bool videos_only);

// Whether an app may delete a whole movie or show with its files: not when
// the item's local folder is one of the library's roots or holds one (the
// app would remove the root), unless the item is kept in the app and only
// its files go. The refusal names the app: "<App> keeps this title in the
// library's own folder; delete it with keep or in <App>".
Status whole_delete_allowed(std::string_view app, std::string_view local_folder,
                            const std::vector<std::string>& roots, bool keep);

}  // namespace vc::integrations
