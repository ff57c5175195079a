// The two choices an admin makes on a title that no refresh may undo: the
// poster of a movie, show or season, and the sort title of a movie or show.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/title_queries.h"

namespace vc::db {

struct ListMovieSortTitlesRow {
  int64_t id = 0;
  std::string sort_title;
};
BOOST_DESCRIBE_STRUCT(ListMovieSortTitlesRow, (), (id, sort_title))
using ListShowSortTitlesRow = ListMovieSortTitlesRow;

class PosterQueries {
 public:
  // source "" goes back to TMDB's own poster (path ignored); any other
  // source shows path and keeps TMDB's poster in poster_tmdb.
  Result<Movie> set_movie_poster(const Context& ctx, std::string_view source,
                                 std::optional<std::string_view> path, int64_t movie_id) const;
  Result<Show> set_show_poster(const Context& ctx, std::string_view source,
                               std::optional<std::string_view> path, int64_t show_id) const;
  Result<Season> set_season_poster(const Context& ctx, std::string_view source,
                                   std::optional<std::string_view> path, int64_t season_id) const;
  // The play history's copy of a title's poster; returns the rows changed.
  Result<int64_t> set_movie_history_poster(const Context& ctx, std::string_view poster_path,
                                           int64_t movie_id) const;
  Result<int64_t> set_show_history_poster(const Context& ctx, std::string_view poster_path,
                                          int64_t show_id) const;
  // Pictures the artwork folder must keep: uploaded or fetched posters.
  Result<std::vector<std::optional<std::string>>> list_custom_posters(const Context& ctx) const;

  // "" clears; returns 0 for an unknown id.
  Result<int64_t> set_movie_sort_title(const Context& ctx, std::string_view sort_title,
                                       int64_t movie_id) const;
  Result<int64_t> set_show_sort_title(const Context& ctx, std::string_view sort_title,
                                      int64_t show_id) const;
  Result<std::vector<ListMovieSortTitlesRow>> list_movie_sort_titles(const Context& ctx) const;
  Result<std::vector<ListShowSortTitlesRow>> list_show_sort_titles(const Context& ctx) const;
};

}  // namespace vc::db
