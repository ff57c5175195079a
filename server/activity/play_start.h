// The record a play starts with, built from the signed-in person, the
// client's description of itself and the media file: what the file is (for
// history) and whether the play is kept in history at all.
#pragma once

#include <optional>
#include <string>

#include "activity/records.h"
#include "base/context.h"
#include "base/log.h"
#include "db/file_item_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"

namespace vc::db {
struct MediaFile;
}  // namespace vc::db

namespace vc::activity {

// What an app says about itself; browsers usually send none.
struct ClientInfo {
  std::string device_id;  // the app's own stable id
  std::string name, product, platform, version;
};

// The history snapshot of a file: its movie, its episode (with season and
// show) or the file itself; a trailer is "<movie> · Trailer". A failed
// look-up is logged and gives the file item.
Item history_item(const Context& ctx, db::Statements<db::FileItemQueries, db::TitleQueries> q,
                  const db::MediaFile& file, const log::Logger& log);

// The start record of a play of the file by the person, with the device
// from the client information and User-Agent and the client address the
// network guard put into ctx (none behind a proxy that named no client).
// Recorded unless the person's history recording is off or the file is an
// extra; a person who cannot be read is recorded. The caller completes the
// id, previous id, stream, watched point and position.
PlayStart play_start(const Context& ctx,
                     db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q,
                     const log::Logger& log, int64_t user_id, std::string user_name,
                     const std::optional<ClientInfo>& client, std::string_view user_agent,
                     const db::MediaFile& file);

}  // namespace vc::activity
