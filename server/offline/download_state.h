// What an offline download record means now: its file replaced or gone, or
// its person's access or viewer limits changed since it was made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/offline_download_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::offline {

struct DownloadState {
  std::string state;  // ready, restart, revoked, replaced or gone
  std::string revoked_by;
  int64_t replaced_by = 0;
  std::optional<db::MediaFile> file;  // the download's own file, when it stands
  bool hidden = false;
};

// The reads of download_state: the record's file, the files that could
// replace it and the titles the viewer's limits name.
using StateReads =
    db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries, db::TitleQueries>;

// Whether the viewer hides a download: by its item, or for an unmatched
// file by the file (a file that is gone hides nothing).
Result<bool> download_hidden(const Context& ctx,
                             db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                             const access::Viewer& v, const db::OfflineDownload& d);

// What the record means now for a person who may (or may no longer)
// download and sees the library through the viewer.
Result<DownloadState> download_state(const Context& ctx, StateReads q, bool may_download,
                                     const access::Viewer& viewer, const db::OfflineDownload& d);

}  // namespace vc::offline
