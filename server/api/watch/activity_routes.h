// The activity routes: what is playing now and stopping a play, the play
// history (pages, one group, deletion, the CSV export), the statistics and
// per-person activity. Who may read what is worked out once per request
// (`activity_viewer`): an admin flag counts only where admin work is
// allowed, and while an admin sees the server as someone the history and
// statistics belong to nobody.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/history.h"
#include "activity/records.h"
#include "activity/stats.h"
#include "api/frame/schema.h"
#include "api/frame/settings_records.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "upload/limiter.h"

namespace vc::playback {
class Transcoder;
}

namespace vc::activity {
class Records;
}

namespace vc::api {

// The references can't be null or rebound, so each object has to exist before this struct and
// outlive it. A server without a tracker, transcoder or limiter passes the matching off object,
// which spares the routes a null check.
struct ActivityDeps {
  // Which files of a play the viewer may see.
  db::Statements<db::MediaFileQueries, db::TitleQueries> queries;
  Clock& clock;
  std::optional<log::Logger> log;
  // The tracker, or ActivityOff on a server that tracks no plays.
  activity::Records& tracker;
  playback::Transcoder& playback;  // TranscoderOff: the transcoder load is zero
  // The remote upload limiter, or UploadPolicyOff: no upload snapshot for
  // admins.
  upload::Policy& upload;
};

// The most ids one history deletion names.
inline constexpr int64_t kMostDeletedIds = 10'000;

// Rules name their fields by string, so renaming a member means changing it here, in api_fields
// and in the describe list below. The one_of lists that start with a bar take the empty string as
// a choice, which is what those members hold when the query leaves them out.
struct HistoryInput {
  std::string q;
  // Another person's id from someone who isn't reading as an admin is replaced, not refused: the
  // answer is a 200 with the reader's own rows. At 0 an admin gets everyone's.
  int64_t user = 0;
  int64_t device = 0;
  std::string type;
  int64_t library = 0;
  std::string mode, network;
  // The rules bound only the length, and ten characters is exactly YYYY-MM-DD; they don't check
  // that the text is a date.
  std::string from, to;
  // Text and not a bool because there are three states: true, false, and the empty default that
  // asks for neither.
  std::string completed;
  int64_t movie = 0, show = 0, episode = 0;
  bool grouped = true;
  std::string cursor;
  int64_t limit = 50;
  static constexpr FieldRule api_fields[] = {
      {.member = "q",
       .in = In::Query,
       .max_length = 200,
       .doc = "Titles (any part of three or more letters, or SxxEyy), user and device names, or "
              "the start of an IP address."},
      {.member = "user", .in = In::Query, .doc = "Admins only; others always see their own."},
      {.member = "device", .in = In::Query},
      {.member = "type", .in = In::Query, .one_of = "|movie|episode|file"},
      {.member = "library", .in = In::Query},
      {.member = "mode", .in = In::Query, .one_of = "|direct|remux|audio|transcode"},
      {.member = "network", .in = In::Query, .one_of = "|local|tailnet|remote"},
      {.member = "from",
       .in = In::Query,
       .max_length = 10,
       .doc = "First day, YYYY-MM-DD in the server's time zone."},
      {.member = "to", .in = In::Query, .max_length = 10, .doc = "Last day, inclusive."},
      {.member = "completed", .in = In::Query, .one_of = "|true|false"},
      {.member = "movie", .in = In::Query},
      {.member = "show", .in = In::Query},
      {.member = "episode", .in = In::Query},
      {.member = "grouped", .in = In::Query, .doc = "One row per group of resumed plays."},
      {.member = "cursor", .in = In::Query, .max_length = 200},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 500},
  };
};
// Boost.Describe sees only the members listed here, so a new filter left out of the list stays
// invisible to code that walks the struct by reflection, even with a rule in api_fields. The empty
// parentheses are the base classes.
BOOST_DESCRIBE_STRUCT(HistoryInput, (),
                      (q, user, device, type, library, mode, network, from, to, completed, movie,
                       show, episode, grouped, cursor, limit))

struct StopPlayBody {
  std::string message;
  static constexpr FieldRule api_fields[] = {
      {.member = "message", .optional = true, .max_length = 200, .doc = "Shown to the viewer."}};
};
BOOST_DESCRIBE_STRUCT(StopPlayBody, (), (message))

struct StopPlayInput {
  // Minimum and maximum are both 16, so the length is exact, as for eight bytes written in hex.
  // Nothing in the rule checks that the characters are hex digits.
  std::string play_id;
  StopPlayBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "play_id", .in = In::Path, .min_length = 16, .max_length = 16},
      {.member = "body", .optional = true},
  };
};
BOOST_DESCRIBE_STRUCT(StopPlayInput, (), (play_id, body))

struct GroupInput {
  int64_t group_id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "group_id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(GroupInput, (), (group_id))

struct DeleteHistoryBody {
  // Each list has its own bound, so one request may name up to 10,000 plays and 10,000 groups
  // besides. One entry over in either is a 422 for the whole request.
  std::vector<int64_t> ids;
  std::vector<int64_t> groups;
  static constexpr FieldRule api_fields[] = {
      {.member = "ids", .optional = true, .max_items = kMostDeletedIds, .doc = "Single plays."},
      {.member = "groups",
       .optional = true,
       .max_items = kMostDeletedIds,
       .doc = "Whole groups, by groupId."},
  };
};
BOOST_DESCRIBE_STRUCT(DeleteHistoryBody, (), (ids, groups))

struct DeleteHistoryInput {
  DeleteHistoryBody body;
  static constexpr FieldRule api_fields[] = {{.member = "body"}};
};
BOOST_DESCRIBE_STRUCT(DeleteHistoryInput, (), (body))

struct HistoryGroup {
  std::vector<activity::HistoryRow> items;
};
BOOST_DESCRIBE_STRUCT(HistoryGroup, (), (items))

struct HistoryDeleted {
  // Counts plays that were really removed, not ids that were sent: 10,000 ids of which one exists
  // gives 1.
  int64_t deleted = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryDeleted, (), (deleted))

struct TranscoderLoad {
  int64_t sessions = 0;
  int64_t max = 0;
  std::string encoder;
  // A part of sessions, not an addition to it: with sessions at 3 and downloads at 1, two
  // conversions belong to plays or Live TV.
  int64_t downloads = 0;
  std::optional<PlaybackCacheLoad> cache;  // admins only
  // An unset cache leaves the key out of the JSON altogether instead of writing null, so clients
  // must test for the key.
  static constexpr json::FieldOption json_options[] = {{"cache", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "sessions",
       .doc = "Video conversions running or reserved, for plays, downloads and Live TV: what max "
              "limits. Remuxes and audio-only conversions don't count."},
      {.member = "max",
       .doc = "How many video conversions may run at once: the admin's transcode.max_sessions, "
              "or one set from this machine's measured encoder speed."},
      {.member = "downloads",
       .doc = "Of the sessions, how many are offline downloads' transcodes (they give way to "
              "plays)."},
      {.member = "cache",
       .doc = "Owned temporary playback output and volume headroom; shown to admins only. A "
              "missing freeBytes means measurement failed."},
  };
};
BOOST_DESCRIBE_STRUCT(TranscoderLoad, (), (sessions, max, encoder, downloads, cache))

struct LiveActivity {
  std::vector<activity::LivePlay> plays;
  activity::Summary summary;
  TranscoderLoad transcoder;
  // Unset for people who aren't reading as admins and when the limiter is off; the option below
  // then drops the key from the answer.
  std::optional<upload::Snapshot> upload;
  static constexpr json::FieldOption json_options[] = {{"upload", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "upload",
       .doc = "Admin-only remote media ceiling, reservations and recent delivered rate; a "
              "configured ceiling is not a measured internet speed."},
  };
};
BOOST_DESCRIBE_STRUCT(LiveActivity, (), (plays, summary, transcoder, upload))

struct StatsCardsInput {
  int64_t days = 30;
  // No bar leads this one_of list, so the empty string isn't a choice and the default must be one
  // of the listed words. The same holds for the choices of the series and the heatmap.
  std::string by = "plays";
  int64_t user = 0;
  int64_t library = 0;
  bool conversions = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "days", .in = In::Query, .minimum = 0, .maximum = 36500, .doc = "0 is all time."},
      {.member = "by", .in = In::Query, .one_of = "plays|time"},
      {.member = "user", .in = In::Query, .doc = "Admins only; others always see their own."},
      {.member = "library", .in = In::Query},
      {.member = "conversions",
       .in = In::Query,
       .doc = "Also count why the period's plays were converted (conversions)."},
  };
};
BOOST_DESCRIBE_STRUCT(StatsCardsInput, (), (days, by, user, library, conversions))

struct SeriesInput {
  int64_t days = 30;
  std::string by = "plays";
  std::string split = "type";
  std::string bucket = "day";
  int64_t user = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "days", .in = In::Query, .minimum = 0, .maximum = 36500, .doc = "0 is all time."},
      {.member = "by", .in = In::Query, .one_of = "plays|time"},
      {.member = "split", .in = In::Query, .one_of = "type|mode|user|network"},
      {.member = "bucket", .in = In::Query, .one_of = "day|month"},
      {.member = "user", .in = In::Query, .doc = "Admins only; others always see their own."},
  };
};
BOOST_DESCRIBE_STRUCT(SeriesInput, (), (days, by, split, bucket, user))

struct HeatmapInput {
  // Three times the default window of the cards and the series, so set days explicitly to compare
  // them over the same period.
  int64_t days = 90;
  std::string by = "plays";
  int64_t user = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "days", .in = In::Query, .minimum = 0, .maximum = 36500, .doc = "0 is all time."},
      {.member = "by", .in = In::Query, .one_of = "plays|time"},
      {.member = "user", .in = In::Query, .doc = "Admins only; others always see their own."},
  };
};
BOOST_DESCRIBE_STRUCT(HeatmapInput, (), (days, by, user))

struct UserIdInput {
  // For an admin an id that doesn't exist is a 404; someone else's page is a 403 for a person who
  // isn't reading as an admin.
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(UserIdInput, (), (id))

struct ActivityUsers {
  std::vector<activity::UserSummary> items;
};
BOOST_DESCRIBE_STRUCT(ActivityUsers, (), (items))

// The 22 columns of the history export.
inline constexpr std::string_view kHistoryCsvHeader =
    "started,stopped,user,device,platform,ip,network,type,title,show,season,episode,year,mode,"
    "played_seconds,paused_seconds,position_seconds,duration_seconds,percent,completed,end_reason,"
    "plays\n";

// One line of the export, cells guarded by csv_cells and quoted where
// needed, ending in LF.
std::string history_csv_line(const activity::HistoryRow& row);

}  // namespace vc::api
