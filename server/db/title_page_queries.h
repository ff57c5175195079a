// What a title's page and its versions read: a show's seasons with their
// availability, its file facts and files, a season's files, the present
// files of listed movies, and the titles that carry one TMDB id. None
// applies viewer limits: callers filter with the viewer's visible sets.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/title_queries.h"
#include "db/value.h"

namespace vc::db {

struct ListShowSeasonsRow {
  Season season;
  int64_t available_count = 0;
  int64_t file_named_count = 0;
};

struct GetShowFileStatsRow {
  Value added_at;
  Value max_height;
  Value has_hdr;
  std::optional<double> total_size;  // per (episode, file) pair
};
BOOST_DESCRIBE_STRUCT(GetShowFileStatsRow, (), (added_at, max_height, has_hdr, total_size))

struct ListShowFileRefsRow {
  int64_t episode_id = 0;
  int64_t season_id = 0;
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> height;
  int64_t size = 0;
  std::string hdr;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ListShowFileRefsRow, (),
                      (episode_id, season_id, id, path, height, size, hdr, added_at))

struct ListSeasonFilesRow {
  int64_t episode_id = 0;
  MediaFile media_file;
};

struct ListMovieFileRefsRow {
  std::optional<int64_t> movie_id;
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> height;
};
BOOST_DESCRIBE_STRUCT(ListMovieFileRefsRow, (), (movie_id, id, path, height))

class TitlePageQueries {
 public:
  Result<std::vector<ListShowSeasonsRow>> list_show_seasons(const Context& ctx,
                                                            int64_t show_id) const;
  // Always one row; every field absent for a show without present files.
  Result<GetShowFileStatsRow> get_show_file_stats(const Context& ctx, int64_t show_id) const;
  // The number of distinct present files of the show.
  Result<int64_t> list_show_files(const Context& ctx, int64_t show_id) const;
  Result<std::vector<ListShowFileRefsRow>> list_show_file_refs(const Context& ctx,
                                                               int64_t show_id) const;
  // Every linked file, missing ones too, by path.
  Result<std::vector<ListSeasonFilesRow>> list_season_files(const Context& ctx,
                                                            int64_t season_id) const;
  Result<std::vector<ListMovieFileRefsRow>> list_movie_file_refs(
      const Context& ctx, std::span<const int64_t> movie_ids) const;
  // Titles with the TMDB id and a present file, by library then id.
  Result<std::vector<Movie>> list_movies_by_tmdb(const Context& ctx, int64_t tmdb_id) const;
  Result<std::vector<Show>> list_shows_by_tmdb(const Context& ctx, int64_t tmdb_id) const;
};

}  // namespace vc::db
