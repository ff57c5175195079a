// The watch routes: a player's progress report (also its heartbeat to the
// activity tracker), watched and unwatched marks of a movie, an episode, a
// season or a show, and taking an item off Continue watching and back; and
// the helpers other routes use to read a file's watch state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/records.h"
#include "activity/tracker.h"  // WatchedPoint
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/continue_watching.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/watch_state_queries.h"
#include "watchstate/file_items.h"

namespace vc::db {
class FileExtraQueries;
class FileItemQueries;
class OfflineDownloadQueries;
class UserQueries;
}  // namespace vc::db
namespace vc::watchstate {
class Service;
}
namespace vc::playback {
class Manager;
}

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

// What the watch routes use. The watch service is absent only in a frame
// built without services, and then the routes answer 503.
// The statements the watch routes read: the file and its titles, the
// person's marks, the segments a watched point is worked out from and the
// Continue watching row.
using WatchReads = db::Statements<db::MediaFileQueries, db::TitleQueries, db::WatchStateQueries,
                                  db::FileExtraQueries, db::ContinueWatchingQueries,
                                  db::OfflineDownloadQueries, db::QueryCore>;

struct WatchDeps {
  WatchReads queries;
  watchstate::Service* watch = nullptr;
  std::shared_ptr<PlayTracking> plays;  // absent: reports are not heartbeats
  // Told where each report places its viewer, so that an event session
  // keeps the segments just behind them; absent: nothing is told.
  playback::Manager* manager = nullptr;
  Clock* clock = nullptr;
  log::Logger log = log::default_logger();
  // How long a report's write may take once its request is gone (the
  // database's busy timeout).
  Duration write_budget = std::chrono::seconds(5);
};

struct ProgressInputBody {
  int64_t position_ms = 0;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> play_id;
  std::optional<std::string> state;
  std::optional<int64_t> rendition_height;
  std::optional<int64_t> rendition_bitrate;
  std::optional<int64_t> buffered_ms;
  std::optional<int64_t> throughput_bps;
  std::optional<int64_t> throughput_age_ms;
  std::optional<int64_t> switch_generation;
  std::optional<int64_t> switch_failed_generation;
  std::optional<int64_t> stalls;
  std::optional<int64_t> stall_ms;
  std::optional<int64_t> startup_ms;
  static constexpr FieldRule api_fields[] = {
      {.member = "position_ms", .minimum = 0, .doc = "The player's position"},
      {.member = "duration_ms",
       .optional = true,
       .minimum = 0,
       .doc = "The title's length as the player knows it; 0 or absent: unknown"},
      {.member = "play_id",
       .optional = true,
       .min_length = 16,
       .max_length = 16,
       .doc = "The playId the playback decision returned."},
      {.member = "state",
       .optional = true,
       .one_of = "playing|paused|buffering|stopped|closed",
       .doc = "Defaults to playing."},
      {.member = "rendition_height", .optional = true, .minimum = 0, .maximum = 4320},
      {.member = "rendition_bitrate", .optional = true, .minimum = 0},
      {.member = "buffered_ms",
       .optional = true,
       .minimum = 0,
       .doc = "How far ahead of the position the player has buffered."},
      {.member = "throughput_bps", .optional = true, .minimum = 0},
      {.member = "throughput_age_ms", .optional = true, .minimum = 0},
      {.member = "switch_generation", .optional = true, .minimum = 0},
      {.member = "switch_failed_generation", .optional = true, .minimum = 0},
      {.member = "stalls", .optional = true, .minimum = 0},
      {.member = "stall_ms", .optional = true, .minimum = 0},
      {.member = "startup_ms", .optional = true, .minimum = 0},
  };
};
BOOST_DESCRIBE_STRUCT(ProgressInputBody, (),
                      (position_ms, duration_ms, play_id, state, rendition_height,
                       rendition_bitrate, buffered_ms, throughput_bps, throughput_age_ms,
                       switch_generation, switch_failed_generation, stalls, stall_ms, startup_ms))

struct ProgressInput {
  int64_t id = 0;
  std::string user_agent;
  ProgressInputBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(ProgressInput, (), (id, user_agent, body))

// The stored state of the report's last item, the tracker's directive and
// the id of a play begun again.
struct Progress {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  std::optional<int64_t> file_id;
  Time updated_at;
  std::optional<activity::Directive> directive;
  std::string play_id;
  static constexpr json::FieldOption json_options[] = {
      {"file_id", json::kOmitEmpty},
      {"directive", json::kOmitEmpty},
      {"play_id", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "file_id", .doc = "Version the position refers to."},
      {.member = "play_id",
       .doc = "Set when the play had ended (it timed out or the server restarted) and a new one "
              "carries on; send this one from now on."},
  };
};
BOOST_DESCRIBE_STRUCT(Progress, (),
                      (position_ms, duration_ms, completed, file_id, updated_at, directive,
                       play_id))

struct WatchItemInput {
  std::string type;
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "type", .in = In::Path, .one_of = "movie|episode"},
      {.member = "id", .in = In::Path},
  };
};
BOOST_DESCRIBE_STRUCT(WatchItemInput, (), (type, id))

struct WatchSeasonInput {
  int64_t id = 0;
  int64_t number = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Show ID."},
      {.member = "number", .in = In::Path},
  };
};
BOOST_DESCRIBE_STRUCT(WatchSeasonInput, (), (id, number))

struct WatchShowInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(WatchShowInput, (), (id))

struct ContinueInput {
  std::optional<bool> next_up;
  static constexpr FieldRule api_fields[] = {
      {.member = "next_up",
       .in = In::Query,
       .optional = true,
       .doc = "Also offer the next episode of each show the person is watching, one item a show "
              "(API level 40). Off, the list is only what they are partway through, as before."},
  };
};
BOOST_DESCRIBE_STRUCT(ContinueInput, (), (next_up))

struct ContinueList {
  std::vector<catalogue::ContinueItem> items;
};
BOOST_DESCRIBE_STRUCT(ContinueList, (), (items))

// What a file plays as (watchstate/file_items.h).
using watchstate::FileItems;
using watchstate::items_for_file;

// The person's stored state of the first item the file plays as, where a
// player resumes. None when the file plays as nothing, its items cannot be
// read or the item has no row; another read failure is logged and also
// gives none, so a resume point never fails a playback.
std::optional<db::WatchState> watch_for_file(
    const Context& ctx, db::Statements<db::TitleQueries, db::WatchStateQueries> q, int64_t user_id,
    const db::MediaFile& f, const log::Logger& log);

// The position past which a report of a play of the file with length D
// (above 0) counts as watched: the tracker's point for the play when it
// was worked out for a length within 2 s of D, else from the file's final
// credits, else 92 % of D.
int64_t watched_point(const Context& ctx, const db::FileExtraQueries& q, int64_t file_id,
                      int64_t duration_ms, activity::WatchedPoint tracked, const log::Logger& log);

// The show check of the follow and mark routes: the viewer must see the
// show and it must exist, else 404 "show not found".
Status writable_show(const Context& ctx, const db::TitleQueries& q, int64_t show_id);

}  // namespace vc::api
