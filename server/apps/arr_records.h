// What the server reads from Radarr and Sonarr. Only the answers it reads
// are records; objects it changes travel as the app's own JSON (arr_client).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/app_client.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::apps {

// A status without app_name is accepted, so it may be empty; one without a version is refused by
// the client.
struct SystemStatus {
  std::string app_name;
  std::string instance_name;
  std::string version;
};
// Boost.Describe reveals only the members listed here. A new field must go into both the struct
// and this list, or code that walks the members won't see it; the same holds for the records
// below.
BOOST_DESCRIBE_STRUCT(SystemStatus, (), (app_name, instance_name, version))

struct MovieFile {
  int64_t id = 0;
  std::string path;
  std::string relative_path;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(MovieFile, (), (id, path, relative_path, size))

struct Movie {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;
  int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string path;  // the movie's folder as the app sees it
  bool monitored = false;
  bool has_file = false;
  int64_t size_on_disk = 0;
  int64_t quality_profile_id = 0;
  // Empty for a movie without a file, so test it before reading the path.
  std::optional<MovieFile> movie_file;
};
BOOST_DESCRIBE_STRUCT(Movie, (),
                      (id, title, year, tmdb_id, imdb_id, path, monitored, has_file, size_on_disk,
                       quality_profile_id, movie_file))

struct Statistics {
  int64_t episode_file_count = 0;
  int64_t episode_count = 0;
  int64_t size_on_disk = 0;
};
BOOST_DESCRIBE_STRUCT(Statistics, (), (episode_file_count, episode_count, size_on_disk))

struct SeriesSeason {
  int64_t season_number = 0;
  bool monitored = false;
  // Optional, so that missing statistics can be told from counts that are really 0.
  std::optional<Statistics> statistics;
};
BOOST_DESCRIBE_STRUCT(SeriesSeason, (), (season_number, monitored, statistics))

struct Series {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;
  int64_t tvdb_id = 0;
  int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string path;
  bool monitored = false;
  int64_t quality_profile_id = 0;
  std::vector<SeriesSeason> seasons;
  std::optional<Statistics> statistics;
};
BOOST_DESCRIBE_STRUCT(Series, (),
                      (id, title, year, tvdb_id, tmdb_id, imdb_id, path, monitored,
                       quality_profile_id, seasons, statistics))

struct Episode {
  int64_t id = 0;
  int64_t series_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  // Empty when there is no air date, which a default time would hide.
  std::optional<Time> air_date_utc;
  bool has_file = false;
  bool monitored = false;
  // Points to EpisodeFile::id, and 0 is the default. The link runs only this way: an EpisodeFile
  // names its season but not its episodes, and a double episode shares one file.
  int64_t episode_file_id = 0;
};
BOOST_DESCRIBE_STRUCT(Episode, (),
                      (id, series_id, season_number, episode_number, title, air_date_utc, has_file,
                       monitored, episode_file_id))

struct EpisodeFile {
  int64_t id = 0;
  int64_t series_id = 0;
  int64_t season_number = 0;
  std::string path;
  std::string relative_path;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(EpisodeFile, (), (id, series_id, season_number, path, relative_path, size))

// A subtitle, metadata or other file the app keeps beside a title's video,
// relative to the title's folder.
struct ExtraFile {
  std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(ExtraFile, (), (relative_path))

struct HistoryRecord {
  int64_t id = 0;
  std::string event_type;
  // Ties an import to the grab it came from. If records 3 (grabbed) and 4 (imported) both have
  // "B", the search for the failed grab goes from 4 to 3. It may be empty, and then it links
  // nothing.
  std::string download_id;
  std::string source_name;
  std::optional<Time> date;
  // Details that vary by event type, under the app's own key names. An import may have
  // importedPath here, but code must cope when it is missing.
  std::map<std::string, std::string> data;
  // The app calls this value sourceTitle, so the member's own name wouldn't find it.
  static constexpr json::FieldOption json_options[] = {{"source_name", 0, "sourceTitle"}};
};
BOOST_DESCRIBE_STRUCT(HistoryRecord, (), (id, event_type, download_id, source_name, date, data))

struct QueueItem {
  // One record serves both apps, so the ids that belong to the other app stay at 0.
  int64_t id = 0;
  int64_t movie_id = 0;
  int64_t series_id = 0;
  int64_t episode_id = 0;
  int64_t season_number = 0;
  std::string title;
  double size = 0;  // bytes
  // What is still to be fetched, so size minus size_left is the amount done.
  double size_left = 0;
  // Kept as the app's text, such as "00:05:00", and not parsed into a duration.
  std::string time_left;
  std::optional<Time> estimated_completion_time;
  std::string status;
  std::string tracked_download_state;
  std::string error_message;
  // The two apps spell these two all in lower case.
  static constexpr json::FieldOption json_options[] = {{"size_left", 0, "sizeleft"},
                                                       {"time_left", 0, "timeleft"}};
};
BOOST_DESCRIBE_STRUCT(QueueItem, (),
                      (id, movie_id, series_id, episode_id, season_number, title, size, size_left,
                       time_left, estimated_completion_time, status, tracked_download_state,
                       error_message))

struct RootFolder {
  int64_t id = 0;
  std::string path;
  int64_t free_space = 0;
};
BOOST_DESCRIBE_STRUCT(RootFolder, (), (id, path, free_space))

struct QualityProfile {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(QualityProfile, (), (id, name))

struct MediaManagement {
  std::string recycle_bin;  // empty: deleted files are gone for good
  int64_t recycle_bin_cleanup_days = 0;
};
BOOST_DESCRIBE_STRUCT(MediaManagement, (), (recycle_bin, recycle_bin_cleanup_days))

}  // namespace vc::apps
