// The wire form of one person's limits: UserLimits is the body of the check
// and save operations and the limits member of their replies; the records
// around it describe the rules by name, the folders as the person sees them
// and the counts the editor shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/schema.h"

namespace vc::api {

// One rule by name; requests read only type, tmdb_id and allow.
struct LimitTitle {
  std::string type;  // "movie" or "show"
  int64_t tmdb_id = 0;
  bool allow = false;
  // Replies, filled from the library:
  std::optional<int64_t> id;  // absent when the library no longer has the title
  std::optional<std::string> title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> rating;
  bool no_files = false;  // allowed, but no file is within the folders and quality
  static constexpr json::FieldOption json_options[] = {{"no_files", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "type", .one_of = "movie|show", .doc = "Kind of title."},
      {.member = "tmdb_id", .minimum = 1, .doc = "The title's TMDB id."},
      {.member = "allow", .doc = "True allows the title whatever its rating; false hides it."},
      {.member = "no_files",
       .optional = true,
       .doc = "Allowed by name, but none of its files is within the folders and quality, so it "
              "stays absent."},
  };
};
BOOST_DESCRIBE_STRUCT(LimitTitle, (),
                      (type, tmdb_id, allow, id, title, year, poster_path, rating, no_files))

struct UserLimits {
  bool all_folders = true;
  std::vector<int64_t> folder_ids;
  std::vector<int64_t> undecided_folder_ids;
  std::string max_quality;
  bool convert_above = false;
  std::string rating_band;
  std::string highest_movie_rating;
  std::string highest_show_rating;
  std::optional<std::vector<std::string>> movie_ratings;  // replies only
  std::optional<std::vector<std::string>> show_ratings;   // replies only
  bool hide_unrated = false;
  std::optional<bool> live_tv;  // absent when saving keeps it on
  std::vector<LimitTitle> titles;
  int64_t version = 0;
  std::string saved_at;
  std::string saved_by;
  static constexpr json::FieldOption json_options[] = {
      {"folder_ids", json::kOmitEmpty},
      {"undecided_folder_ids", json::kOmitEmpty},
      {"max_quality", json::kOmitEmpty},
      {"convert_above", json::kOmitEmpty},
      {"rating_band", json::kOmitEmpty},
      {"highest_movie_rating", json::kOmitEmpty},
      {"highest_show_rating", json::kOmitEmpty},
      {"movie_ratings", json::kOmitEmpty},
      {"show_ratings", json::kOmitEmpty},
      {"hide_unrated", json::kOmitEmpty},
      {"version", json::kOmitEmpty},
      {"saved_at", json::kOmitEmpty},
      {"saved_by", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "all_folders",
       .doc = "Every folder, now and later. False: only the folders in folderIds, and a folder "
              "added later starts kept back."},
      {.member = "folder_ids", .doc = "The folders ticked, when allFolders is false."},
      {.member = "undecided_folder_ids",
       .doc = "When allFolders is false. Replies: the folders added since the person's folders "
              "were chosen, kept back until an admin decides. Saving: the folders to leave "
              "undecided; every other folder not in folderIds is saved as unticked."},
      {.member = "max_quality",
       .doc = "The highest quality the person can play: SD, 720p, 1080p or 4K. Absent: any."},
      {.member = "convert_above",
       .doc = "Offer files above maxQuality, converted down as they play."},
      {.member = "rating_band",
       .doc = "littleKids (G, TV-Y, TV-G), olderKids (adds PG, TV-Y7, TV-PG), teens (adds "
              "PG-13, TV-14) or custom. Absent: no rating limit."},
      {.member = "highest_movie_rating",
       .doc = "With custom only: the highest US movie rating allowed (G, PG, PG-13, R, NC-17)."},
      {.member = "highest_show_rating",
       .doc = "With custom only: the highest US TV rating allowed (TV-Y, TV-Y7, TV-G, TV-PG, "
              "TV-14, TV-MA)."},
      {.member = "movie_ratings", .doc = "Replies: the movie ratings allowed."},
      {.member = "show_ratings", .doc = "Replies: the TV ratings allowed."},
      {.member = "hide_unrated",
       .doc = "Hide titles with no US rating, unmatched files and recordings."},
      {.member = "live_tv",
       .doc = "Whether the person can watch live TV, beside the household's switch. Absent when "
              "saving keeps it on."},
      {.member = "titles",
       .doc = "Titles allowed or hidden by name; they win over the rating, never over the "
              "folders or the quality."},
      {.member = "version",
       .doc = "Replies: the limits' version. Saving: the version that was opened, 0 when the "
              "person had none."},
      {.member = "saved_at", .doc = "Replies: when they were last saved."},
      {.member = "saved_by", .doc = "Replies: the name of the admin who last saved them."},
  };
};
BOOST_DESCRIBE_STRUCT(UserLimits, (),
                      (all_folders, folder_ids, undecided_folder_ids, max_quality, convert_above,
                       rating_band, highest_movie_rating, highest_show_rating, movie_ratings,
                       show_ratings, hide_unrated, live_tv, titles, version, saved_at, saved_by))

// One library folder as the person sees it.
struct LimitFolder {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string library_name;
  std::string library_type;  // "movie" or "tv"
  std::string path;
  int64_t files = 0;
  int64_t movies = 0;
  int64_t shows = 0;
  bool allowed = true;
  bool undecided = false;  // added since the person's folders were chosen
  static constexpr json::FieldOption json_options[] = {{"undecided", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LimitFolder, (),
                      (id, library_id, library_name, library_type, path, files, movies, shows,
                       allowed, undecided))

struct LimitCounts {
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
};
BOOST_DESCRIBE_STRUCT(LimitCounts, (), (movies, shows, episodes))

// The reply of the operations that read or change one person's limits.
struct UserLimitsState {
  int64_t user_id = 0;
  std::optional<UserLimits> limits;  // absent: no limits
  std::vector<LimitFolder> folders;
  int64_t undecided_folders = 0;
  LimitCounts visible;
  LimitCounts library;
  static constexpr json::FieldOption json_options[] = {{"limits", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UserLimitsState, (),
                      (user_id, limits, folders, undecided_folders, visible, library))

}  // namespace vc::api
