// The device sync's apply step: the progress and marks a device made
// offline, each stamped by its own clock, written into watch state in the
// order they happened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/file_extra_queries.h"
#include "db/media_file_queries.h"
#include "db/offline_download_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/watch_state_queries.h"

namespace vc::watchstate {
class Service;
}

namespace vc::offline {

// One change the device made offline: a position report or a mark.
struct ProgressEntry {
  std::optional<std::string> download_id;
  int64_t file_id = 0;
  std::optional<int64_t> position_ms;  // a position report
  std::optional<int64_t> duration_ms;  // the file's own length when absent or 0
  std::optional<bool> watched;         // a mark: watched or unwatched
  Time at;                             // by the device's clock
};

// What became of one entry: "applied", "unavailable" or the watch state's
// word for why nothing was written ("newer", ...), and the item's state now.
struct ProgressResult {
  std::string outcome;
  std::optional<db::WatchState> state;
};

// The apply step's reads: the file and its items, the download record and
// what it means now, where the file counts as watched and the state after.
using ProgressReads = db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries,
                                     db::TitleQueries, db::WatchStateQueries, db::FileExtraQueries>;

struct ProgressInput {
  int64_t user_id = 0;
  access::Viewer viewer;
  std::span<const ProgressEntry> entries;
  Time sent_at;      // by the device's clock; zero: its clock is taken as right
  Time server_time;  // now, by the server's
};

// Applies every entry at its time corrected by the device's clock (never
// later than now), in the order they happened; the results keep the order
// sent. An entry whose file the viewer no longer sees, whose download's
// file is gone or that plays as nothing is "unavailable"; so is every
// entry without watch state (watch absent).
Result<std::vector<ProgressResult>> apply_progress(const Context& ctx, ProgressReads q,
                                                   const watchstate::Service* watch,
                                                   const ProgressInput& in, const log::Logger& log);

}  // namespace vc::offline
