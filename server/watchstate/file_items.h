// What a library file plays as, for the watch state its plays read and
// write: the items whose rows a resume point, a guard or a report names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/watch_state_queries.h"

namespace vc::db {
class TitleQueries;
}

namespace vc::watchstate {

// What a file plays as: an extra as nothing (empty type), a movie's file as
// that movie, any other file as every episode linked to it (maybe none).
struct FileItems {
  std::string item_type;
  std::vector<int64_t> item_ids;
};
Result<FileItems> items_for_file(const Context& ctx, const db::TitleQueries& q,
                                 const db::MediaFile& f);

// The person's stored state of the first item the file plays as, where a
// player resumes. None when the file plays as nothing, its items cannot be
// read or the item has no row; another read failure is logged and also
// gives none, so a resume point never fails a playback.
std::optional<db::WatchState> watch_for_file(
    const Context& ctx, db::Statements<db::TitleQueries, db::WatchStateQueries> q, int64_t user_id,
    const db::MediaFile& f, const log::Logger& log);

}  // namespace vc::watchstate
