// What removing a library or shortening play history would remove (counts
// for the confirmation dialogs), and the guarded way in to deleting and
// replacing library media: the routes build the exact set of library files
// from the catalogue, split the server's own recordings off it and hand
// the rest to the integrations service. Nothing here removes a file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/deps.h"
#include "api/frame/schema.h"
#include "base/time.h"
#include "db/statements.h"
#include "integrations/deleter.h"

namespace vc::dvr {
class RecordingFiles;
}
namespace vc::db {
class FileItemQueries;
class LibraryQueries;
class LiveTvQueries;
class MediaFileQueries;
class RecordingQueries;
class TitleQueries;
struct MediaFile;
}  // namespace vc::db
namespace vc::activity {
class Upkeep;
}

namespace vc::api {

// ---- removal counts --------------------------------------------------------

struct RemovalDeps {
  // The library and the tuner asked about; the counts are read in one
  // snapshot of their own.
  db::Statements<db::LibraryQueries, db::LiveTvQueries, db::RecordingQueries> queries;
  Always<activity::Upkeep> activity;  // activity::Off: no plays are counted (0)
  Clock* clock = nullptr;             // absent: the system clock
};

struct LibraryRemovalInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"}};
};
BOOST_DESCRIBE_STRUCT(LibraryRemovalInput, (), (id))

struct LibraryRemoval {
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
  int64_t files = 0;  // video files, present or missing; never extras
  int64_t watched = 0;
  int64_t in_progress = 0;
  int64_t people = 0;
  int64_t plays_kept = 0;  // plays in Activity history, which removing keeps
};
BOOST_DESCRIBE_STRUCT(LibraryRemoval, (),
                      (movies, shows, episodes, files, watched, in_progress, people, plays_kept))

struct LiveTVSourceRemovalInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The tuner's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceRemovalInput, (), (id))

struct LiveTVSourceRemoval {
  int64_t scheduled_recordings = 0;  // still to come: scheduled, clashing or listing gone
  int64_t recording_now = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceRemoval, (), (scheduled_recordings, recording_now))

struct PlaysOlderThanInput {
  int64_t days = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "days",
       .in = In::Query,
       .required = true,
       .minimum = 1,
       .maximum = 36500,
       .doc = "A history limit in days, as the setting activity.retentionDays takes it"}};
};
BOOST_DESCRIBE_STRUCT(PlaysOlderThanInput, (), (days))

struct PlaysOlderThan {
  int64_t plays = 0;
};
BOOST_DESCRIBE_STRUCT(PlaysOlderThan, (), (plays))

// ---- deleting and replacing ------------------------------------------------

struct DeleteDeps {
  // The titles and files a deletion or replacement is worked out from.
  db::Statements<db::FileItemQueries, db::LibraryQueries, db::MediaFileQueries, db::TitleQueries>
      queries;
  log::Logger log;
  Clock& clock;                     // today's date decides whether a season airs
  const settings::Store& settings;  // who may delete ("delete.access")
  const SignIn* sign_in = nullptr;  // never null once built
  // A server without integrations gives integrations::Off: only the
  // server's own recordings can be deleted, and every other delete, the
  // replace and the settings answer 503 "integrations are off".
  integrations::Deleter& integrations;
  // The recorder's files; without a recorder (RecordingsOff) no library
  // file is a recording.
  dvr::RecordingFiles& recordings;
};

struct PreviewDeleteInput {
  std::string type;
  int64_t id = 0;
  int64_t season = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "type",
       .in = In::Query,
       .required = true,
       .one_of = "movie|show|season|episode",
       .doc = "What to delete"},
      {.member = "id",
       .in = In::Query,
       .required = true,
       .minimum = 1,
       .doc = "The movie, show or episode; for a season its show"},
      {.member = "season",
       .in = In::Query,
       .minimum = 0,
       .doc = "The season's number (0 for specials); seasons only"}};
};
BOOST_DESCRIBE_STRUCT(PreviewDeleteInput, (), (type, id, season))

struct DeleteOptions {
  bool record_again = false;
  bool keep = false;
  bool exclude = false;
  std::optional<bool> keep_monitored;
  std::vector<int64_t> connections;
  static constexpr json::FieldOption json_options[] = {{"record_again", json::kNotRequired},
                                                       {"keep", json::kNotRequired},
                                                       {"exclude", json::kNotRequired},
                                                       {"connections", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "record_again", .doc = "Deleted recordings may be recorded again"},
      {.member = "keep",
       .doc = "Movies and shows: keep the item in the app, unmonitored, and delete only its files"},
      {.member = "exclude",
       .doc = "Movies and shows removed from the app: don't add them again from import lists"},
      {.member = "keep_monitored",
       .doc = "Seasons: keep getting new episodes; when left out, on while the season airs"},
      {.member = "connections",
       .max_items = 32,
       .doc = "The connections to delete from; empty: every one that holds the item"}};
};
BOOST_DESCRIBE_STRUCT(DeleteOptions, (), (record_again, keep, exclude, keep_monitored, connections))

struct DeleteItemInput {
  int64_t id = 0;
  DeleteOptions body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path},
                                             {.member = "body", .optional = true}};
};
BOOST_DESCRIBE_STRUCT(DeleteItemInput, (), (id, body))

struct DeleteSeasonInput {
  int64_t id = 0;
  int64_t number = 0;
  DeleteOptions body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "The show"},
                                             {.member = "number", .in = In::Path, .minimum = 0},
                                             {.member = "body", .optional = true}};
};
BOOST_DESCRIBE_STRUCT(DeleteSeasonInput, (), (id, number, body))

struct ReplaceFileInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The media file"}};
};
BOOST_DESCRIBE_STRUCT(ReplaceFileInput, (), (id))

struct DeleteSettings {
  std::string access;
  static constexpr FieldRule api_fields[] = {
      {.member = "access",
       .one_of = "admins|everyone",
       .doc = "Who may delete episodes and movies; shows and seasons stay with admins"}};
};
BOOST_DESCRIBE_STRUCT(DeleteSettings, (), (access))

struct DeleteSettingsInput {
  DeleteSettings body;
};
BOOST_DESCRIBE_STRUCT(DeleteSettingsInput, (), (body))

// A movie's best version in one folder, as the delete dialog names it: the
// tallest present file inside folder (of equal heights the later one),
// "4K", "1080p", "720p" or "SD" by its height, then " HDR10",
// " Dolby Vision" or " HLG"; "" when no file with a height is there.
std::string folder_quality(const std::vector<db::MediaFile>& files, std::string_view folder);

}  // namespace vc::api
