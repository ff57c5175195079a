// Media files seen together with the titles they are matched to: the admin
// file pages, the unmatched-file tools, Find matches and history entries.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::db {

// A file and its title: the movie when it has one, otherwise its first
// linked episode (lowest season, then episode number) with that show.
struct GetFileItemRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  std::string status;
  std::optional<int64_t> movie_id;
  std::optional<int64_t> movie_tmdb_id;
  std::optional<std::string> movie_title;
  std::optional<int64_t> movie_year;
  std::optional<std::string> movie_poster_path;
  std::optional<std::string> movie_backdrop_path;
  std::optional<int64_t> episode_id;
  std::optional<std::string> episode_title;
  std::optional<int64_t> episode_number;
  std::optional<std::string> episode_still_path;
  std::optional<int64_t> season_number;
  std::optional<int64_t> show_id;
  std::optional<int64_t> show_tmdb_id;
  std::optional<std::string> show_title;
  std::optional<int64_t> show_year;
  std::optional<std::string> show_poster_path;
};
BOOST_DESCRIBE_STRUCT(GetFileItemRow, (),
                      (id, library_id, path, status, movie_id, movie_tmdb_id, movie_title,
                       movie_year, movie_poster_path, movie_backdrop_path, episode_id,
                       episode_title, episode_number, episode_still_path, season_number, show_id,
                       show_tmdb_id, show_title, show_year, show_poster_path))

struct ListFileMatchStatesRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string match_status;
};
BOOST_DESCRIBE_STRUCT(ListFileMatchStatesRow, (), (id, library_id, match_status))

struct ListFilesEpisodesRow {
  int64_t media_file_id = 0;
  std::string show_title;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string episode_title;
};
BOOST_DESCRIBE_STRUCT(ListFilesEpisodesRow, (),
                      (media_file_id, show_title, season_number, episode_number, episode_title))

struct ListMovieTitlesByIDsRow {
  int64_t id = 0;
  std::string title;
  std::optional<int64_t> year;
};
BOOST_DESCRIBE_STRUCT(ListMovieTitlesByIDsRow, (), (id, title, year))

class FileItemQueries {
 public:
  Result<GetFileItemRow> get_file_item(const Context& ctx, int64_t id) const;
  Result<std::vector<MediaFile>> list_media_files_by_ids(const Context& ctx,
                                                         std::span<const int64_t> ids) const;
  Result<std::vector<ListFileMatchStatesRow>> list_file_match_states(
      const Context& ctx, std::span<const int64_t> ids) const;
  // By file, then season and episode number.
  Result<std::vector<ListFilesEpisodesRow>> list_files_episodes(const Context& ctx,
                                                                std::span<const int64_t> ids) const;
  Result<std::vector<ListMovieTitlesByIDsRow>> list_movie_titles_by_ids(
      const Context& ctx, std::span<const int64_t> ids) const;
  // Only the listed files of library_id change; returns how many.
  Result<int64_t> set_media_files_ignored(const Context& ctx, int64_t ignored, int64_t library_id,
                                          std::span<const int64_t> ids) const;
};

}  // namespace vc::db
