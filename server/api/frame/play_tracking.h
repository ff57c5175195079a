// The activity tracker as a player's progress reports reach it: the
// interface the watch routes take, and the server's tracker behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity/records.h"
#include "activity/tracker.h"  // WatchedPoint, Beat
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/media_file_queries.h"
#include "db/statements.h"

namespace vc::db {
class FileItemQueries;
class TitleQueries;
class UserQueries;
}  // namespace vc::db

namespace vc::api {

// A play begun again after the tracker forgot it (a time-out or a restart
// of the server), from what the report's request said. Nothing of the
// request itself is kept.
struct PlayRestart {
  int64_t user_id = 0;
  std::string user_name;
  std::string user_agent;  // the client's address travels in the context
  db::MediaFile file;
  std::string previous_id;  // the id the player reported
  int64_t position_ms = 0;
  int64_t watched_at_ms = 0;  // 0: unknown
};

// The activity tracker as the watch routes use it (activity::Tracker in
// the server; a recording stand-in in tests).
class PlayTracking {
 public:
  virtual ~PlayTracking() = default;
  virtual std::optional<activity::WatchedPoint> watched_at(const std::string& play_id,
                                                           int64_t user_id,
                                                           int64_t file_id) const = 0;
  // The directive for the player, or an error that is(activity::kNoSuchPlay).
  virtual Result<std::optional<activity::Directive>> heartbeat(const Context& ctx,
                                                               const std::string& play_id,
                                                               int64_t user_id, int64_t file_id,
                                                               const activity::Beat& beat) = 0;
  // Begins the play again; its new id.
  virtual Result<std::string> restart(const Context& ctx, const PlayRestart& play) = 0;
  virtual std::optional<std::string> stopped(std::string_view play_id) const = 0;
  virtual Status known(const std::string& play_id, int64_t user_id, int64_t file_id) const = 0;
  virtual Status terminate(const Context& ctx, const std::string& play_id, std::string message) = 0;
};

// The server's own tracker behind PlayTracking; a restart becomes a play
// start described from the file and the report's client.
std::shared_ptr<PlayTracking> tracker_plays(
    activity::Tracker& tracker,
    db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q, log::Logger log);

}  // namespace vc::api
