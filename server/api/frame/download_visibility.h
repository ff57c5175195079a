// Whether a person's viewer limits hide one of their offline downloads,
// which both the limits' effects and the downloads' states ask.
#pragma once

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::db {
class Queries;
struct OfflineDownload;
}  // namespace vc::db

namespace vc::api {

// Whether the viewer hides an offline download: by its item, or for an
// unmatched file by the file (a file that is gone hides nothing).
Result<bool> download_hidden(const Context& ctx, const db::Queries& q, const access::Viewer& v,
                             const db::OfflineDownload& d);

}  // namespace vc::api
