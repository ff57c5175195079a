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
#include "api/frame/always.h"
#include "api/frame/limits_checks.h"
#include "api/frame/play_tracking.h"
#include "api/frame/progress_records.h"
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
namespace vc::dvr {
class Household;
}
namespace vc::playback {
class Transcoder;
}

namespace vc::api {

// What the watch routes use. The watch service is always there (a set
// without a database gives one whose every change fails).
// The statements the watch routes read: the file and its titles, the
// person's marks, the segments a watched point is worked out from and the
// Continue watching row.
using WatchReads = db::Statements<db::MediaFileQueries, db::TitleQueries, db::WatchStateQueries,
                                  db::FileExtraQueries, db::ContinueWatchingQueries,
                                  db::OfflineDownloadQueries, db::QueryCore>;

struct WatchDeps {
  WatchReads queries;
  watchstate::Service* watch = nullptr;  // never null once built
  Always<PlayTracking> plays;            // PlaysOff: reports are not heartbeats
  // Told where each report places its viewer, so that an event session
  // keeps the segments just behind them (TranscoderOff holds none).
  playback::Transcoder& manager;
  // The recorder, which keeps the places in recordings' files that are no
  // title yet (recorder_off: no file is a recording's).
  dvr::Household& recordings;
  Clock* clock = nullptr;
  log::Logger log = log::default_logger();
  // How long a report's write may take once its request is gone (the
  // database's busy timeout).
  Duration write_budget = std::chrono::seconds(5);
};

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

using watchstate::watch_for_file;

// The position past which a report of a play of the file with length D
// (above 0) counts as watched: the tracker's point for the play when it
// was worked out for a length within 2 s of D, else from the file's final
// credits, else 92 % of D.
int64_t watched_point(const Context& ctx, const db::FileExtraQueries& q, int64_t file_id,
                      int64_t duration_ms, activity::WatchedPoint tracked, const log::Logger& log);

}  // namespace vc::api
