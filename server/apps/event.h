// The body of a Radarr or Sonarr webhook call, and which paths (as the app
// sees them) an event touched.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/app_client.h"
#include "base/json.h"

namespace vc::apps {

struct EventSeries {
  int64_t id = 0;
  std::string title;
  std::string path;
  int64_t tvdb_id = 0;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(EventSeries, (), (id, title, path, tvdb_id, tmdb_id))

struct EventEpisode {
  int64_t id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(EventEpisode, (), (id, season_number, episode_number))

struct EventFile {
  int64_t id = 0;
  std::string path;
  std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(EventFile, (), (id, path, relative_path))

struct RenamedFile {
  std::string path;
  std::string previous_path;
};
BOOST_DESCRIBE_STRUCT(RenamedFile, (), (path, previous_path))

struct EventMovie {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;
  std::string folder_path;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(EventMovie, (), (id, title, year, folder_path, tmdb_id))

struct Event {
  std::string event_type;  // "Test", "Grab", "Download", "Rename", "MovieDelete", …
  std::string instance_name;
  std::optional<EventSeries> series;
  std::vector<EventEpisode> episodes;
  std::optional<EventFile> episode_file;
  std::vector<EventFile> episode_files;
  std::vector<RenamedFile> renamed_episode_files;
  std::optional<EventMovie> movie;
  std::optional<EventFile> movie_file;
  std::vector<RenamedFile> renamed_movie_files;
  // As sent: a boolean in title deletes (whether the files went too), a list
  // of the replaced files in downloads.
  json::value deleted_files;
  bool is_upgrade = false;
  std::string delete_reason;

  // deletedFiles read as a boolean; any other form is false.
  bool files_deleted() const;
  // The series' folder, else the movie's, else empty.
  std::string item_path() const;
  // The paths the event touched, by its type; never an empty one.
  std::vector<std::string> paths() const;
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (event_type, instance_name, series, episodes, episode_file, episode_files,
                       renamed_episode_files, movie, movie_file, renamed_movie_files, deleted_files,
                       is_upgrade, delete_reason))

// Reads a webhook body leniently, as the other app answers are read.
Result<Event> decode_event(std::string_view body);

}  // namespace vc::apps
