// Whether a person's viewer limits hide one of their offline downloads,
// which both the limits' effects and the downloads' states ask.
#pragma once

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "db/statements.h"

namespace vc::db {
class MediaFileQueries;
struct OfflineDownload;
class TitleQueries;
}  // namespace vc::db

namespace vc::api {

// Whether the viewer hides an offline download: by its item, or for an
// unmatched file by the file (a file that is gone hides nothing).
Result<bool> download_hidden(const Context& ctx,
                             db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                             const access::Viewer& v, const db::OfflineDownload& d);

}  // namespace vc::api
