// Deleting and replacing library media through the Radarr and Sonarr
// connections: the records the delete routes hand over and get back, and
// the narrow face of the service that talks to the apps. The routes build
// the target from the catalogue alone; the service decides which apps hold
// it and deletes through them (to their recycling bin when one is set).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::integrations {

// These records travel as the API's answers, so they speak its key case.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// What a server without integrations answers to whatever needs them.
inline const Sentinel kOff{ErrorKind::Unavailable, "integrations are off"};

// The item to delete. Paths and trailers come only from the catalogue and
// lie inside the library's roots.
struct DeleteTarget {
  std::string kind;   // "movie", "show", "season" or "episode"
  std::string title;  // for log lines: "Alien (1979)", "Show · Season 2", "Show · S02E05"
  int64_t library_id = 0;
  std::vector<std::string> roots;
  int64_t tmdb_id = 0;
  std::vector<std::string> paths;     // the library files concerned, in path order
  std::vector<std::string> trailers;  // movies: their present trailer files
  int64_t season = 0;                 // seasons and episodes; 0 is specials
  int64_t episode = 0;                // episodes
  bool airing = false;                // seasons: still airing
};

// One file to replace: its release is blocklisted, the file deleted and
// another copy searched for.
struct ReplaceTarget {
  std::string kind;   // "movie" or "episode"
  std::string title;  // the movie's or the show's title, no year
  int64_t library_id = 0;
  std::vector<std::string> roots;
  int64_t tmdb_id = 0;
  std::string path;
};

// Who asks. admin is true only for an admin whose admin work is allowed
// from the client the request came from.
struct Person {
  int64_t id = 0;
  std::string name;
  bool admin = false;
};

// How a delete goes, as the person chose it.
struct DeleteOptions {
  bool record_again = false;           // deleted recordings may be recorded again
  bool keep = false;                   // keep the item in the app, unmonitored
  bool exclude = false;                // don't add it again from import lists
  std::optional<bool> keep_monitored;  // seasons; absent: on while the season airs
  std::vector<int64_t> connections;    // empty: every app that holds the item
};

struct DeleteApp {
  int64_t connection_id = 0;
  std::string connection;
  std::string kind;  // "radarr" or "sonarr"
  std::string folder;
  std::string local_folder;
  int64_t files = 0;
  int64_t size = 0;
  std::string quality;
  int64_t extra = 0;
  std::vector<std::string> other_episodes;
  std::string recycle_bin;
  int64_t recycle_days = 0;
  // Why this app will not delete the whole movie or show with its folder
  // (the folder is or holds a library's root); only keeping it goes ahead.
  std::string refused;
  std::string error;
  static constexpr json::FieldOption json_options[] = {
      {"quality", json::kOmitEmpty},     {"other_episodes", json::kOmitEmpty},
      {"recycle_bin", json::kOmitEmpty}, {"recycle_days", json::kOmitEmpty},
      {"refused", json::kOmitEmpty},     {"error", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DeleteApp, (),
                      (connection_id, connection, kind, folder, local_folder, files, size, quality,
                       extra, other_episodes, recycle_bin, recycle_days, refused, error))

struct DeleteChoices {
  bool keep = false;
  bool exclude = false;
  bool keep_monitored = false;
  bool airing = false;
};
BOOST_DESCRIBE_STRUCT(DeleteChoices, (), (keep, exclude, keep_monitored, airing))

// What a delete would do.
struct DeletePreview {
  bool recording = false;  // the selection holds the server's own recordings
  bool managed = false;    // some app manages the item (or recordings are owned)
  int64_t files = 0;
  int64_t size = 0;
  std::vector<DeleteApp> apps;
  int64_t kept = 0;  // the item's library files that nothing deletes
  int64_t trailers = 0;
  DeleteChoices choices;
  std::string seerr;  // the Seerr connection told after the delete
  static constexpr json::FieldOption json_options[] = {
      {"recording", json::kOmitEmpty}, {"trailers", json::kOmitEmpty}, {"seerr", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DeletePreview, (),
                      (recording, managed, files, size, apps, kept, trailers, choices, seerr))

struct DeleteDone {
  int64_t connection_id = 0;
  std::string connection;
  int64_t files = 0;
  int64_t size = 0;
  std::string error;  // this app's delete failed; the others went ahead
  static constexpr json::FieldOption json_options[] = {{"error", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DeleteDone, (), (connection_id, connection, files, size, error))

struct SeerrDone {
  std::string connection;
  std::string error;
  static constexpr json::FieldOption json_options[] = {{"error", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SeerrDone, (), (connection, error))

struct DeleteResult {
  std::vector<DeleteDone> apps;
  int64_t requests = 0;  // open requests for the item that were closed
  int64_t trailers = 0;
  std::optional<SeerrDone> seerr;
  static constexpr json::FieldOption json_options[] = {{"trailers", json::kOmitEmpty},
                                                       {"seerr", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DeleteResult, (), (apps, requests, trailers, seerr))

struct ReplaceResult {
  std::string connection;
  bool blocklisted = false;
  std::string note;  // why the release could not be blocklisted
  static constexpr json::FieldOption json_options[] = {{"note", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ReplaceResult, (), (connection, blocklisted, note))

// Who may delete movies and episodes: "admins" (the default) or "everyone".
inline constexpr std::string_view kAdmins = "admins";
inline constexpr std::string_view kEveryone = "everyone";
// The settings key that holds it.
inline constexpr std::string_view kDeleteAccessKey = "delete.access";

// The stored value as it reads: "everyone" only when stored exactly so.
std::string_view read_access(std::string_view stored);

// No app holds the item the person asked to delete or replace.
inline const Sentinel kNotManaged{ErrorKind::Invalid, "no Radarr or Sonarr manages this"};

// Where a failure of the service came from, for the answer it becomes.
struct AppFailure : ErrorDetail {
  enum class Source {
    App,           // a Radarr or Sonarr answered with an error
    Seerr,         // Seerr answered with an error
    SeerrRefusal,  // Seerr refused the person's request: its status and text stand
    Unreachable,   // the app could not be reached
  };
  Source source = Source::App;
  int status = 0;    // the peer's HTTP status (0 when it sent none)
  std::string said;  // what the peer said, when it said something
};
// The service's errors carry one of these (found with Error::as<AppFailure>).
Error app_failure(AppFailure::Source source, int status, std::string said);

// What a delete through the apps did. error is set when it failed: for a
// failure of every app, result still lists each app with its own error.
struct MediaDeleted {
  DeleteResult result;
  std::optional<Error> error;
};

// The deleting and replacing side of the integrations service.
class Deleter {
 public:
  virtual ~Deleter() = default;
  // ok while the apps can be asked; kOff on a server without them.
  virtual Status available() const = 0;
  // "admins" or "everyone" (read_access of the stored setting; a read
  // failure reads "admins").
  virtual std::string delete_access(const Context& ctx) = 0;
  // Stores "admins" or "everyone"; anything else is invalid input
  // "access is admins or everyone".
  virtual Status set_delete_access(const Context& ctx, std::string_view access) = 0;
  // Asks every app that holds the target; never fails (an app that cannot be
  // asked is listed with its error).
  virtual DeletePreview preview_delete(const Context& ctx, const DeleteTarget& target) = 0;
  virtual MediaDeleted delete_media(const Context& ctx, const Person& person,
                                    const DeleteTarget& target, const DeleteOptions& options) = 0;
  virtual Result<ReplaceResult> replace_file(const Context& ctx, const Person& person,
                                             const ReplaceTarget& target) = 0;
};

// Whether path lies in folder, both local paths compared as apps::inside
// does (trimmed, NFC, cleaned; a backslash is part of a name here): the
// folder itself, a path inside it, or any path when the folder is "/". An
// empty folder holds nothing.
bool inside(std::string_view path, std::string_view folder);

}  // namespace vc::integrations
