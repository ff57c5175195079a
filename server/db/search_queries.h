// Title search over the three trigram indexes (movies_search, shows_search,
// episodes_search): a full-text search, a LIKE scan for searches too short
// for the index, the statements that turn hit ids into records, and the
// person's marks on them. A hit needs a present file; the viewer parameter
// (0: no limits, else the limited person's user id) keeps only titles in
// user_visible_titles. The statements neither rank, order nor cut: the
// search API does.
//
// The full-text query is never the person's raw text: the search API builds
// it from quoted FTS5 strings (fts5_quote), bound as a parameter, so a typed
// quote, star, minus or NEAR is searched for and never read as syntax.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/title_queries.h"

namespace vc::db {

struct SearchMovieTitlesRow {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
  int64_t legacy = 0;  // 1 when a name contains the like pattern
};
BOOST_DESCRIBE_STRUCT(SearchMovieTitlesRow, (), (id, title, original_title, year, legacy))
using ScanMovieTitlesRow = SearchMovieTitlesRow;
using SearchShowTitlesRow = SearchMovieTitlesRow;
using ScanShowTitlesRow = SearchMovieTitlesRow;

struct SearchEpisodeTitlesRow {
  int64_t id = 0;
  std::string title;
  int64_t number = 0;
  int64_t season_number = 0;
  std::string show_title;
  int64_t legacy = 0;
};
BOOST_DESCRIBE_STRUCT(SearchEpisodeTitlesRow, (),
                      (id, title, number, season_number, show_title, legacy))
using ScanEpisodeTitlesRow = SearchEpisodeTitlesRow;

// A movie or show with a present file, as the in-memory search names hold it.
struct SearchNameRow {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
};
BOOST_DESCRIBE_STRUCT(SearchNameRow, (), (id, title, original_title, year))

struct SearchEpisodeNameRow {
  int64_t id = 0;
  std::string title;
  int64_t number = 0;
  int64_t season_number = 0;
  std::string show_title;
};
BOOST_DESCRIBE_STRUCT(SearchEpisodeNameRow, (), (id, title, number, season_number, show_title))

struct ListMoviesByIDsRow {
  Movie movie;
  std::optional<std::string> lead_source;
  std::optional<double> lead_value;
};
struct ListShowsByIDsRow {
  Show show;
  std::optional<std::string> lead_source;
  std::optional<double> lead_value;
};

struct ListSearchEpisodesByIDsRow {
  Episode episode;
  int64_t season_number = 0;
  std::string show_title;
  std::optional<std::string> show_poster_path;
  int64_t show_tmdb_id = 0;
  int64_t file_id = 0;  // greatest present file id, 0 when none
};

struct ListWatchStatesForItemsRow {
  int64_t item_id = 0;
  int64_t completed = 0;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ListWatchStatesForItemsRow, (),
                      (item_id, completed, position_ms, duration_ms))

struct ListShowWatchedCountsByIDsRow {
  int64_t show_id = 0;
  int64_t watched = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowWatchedCountsByIDsRow, (), (show_id, watched))

struct ListEpisodeFileRefsRow {
  int64_t episode_id = 0;
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> height;
};
BOOST_DESCRIBE_STRUCT(ListEpisodeFileRefsRow, (), (episode_id, id, path, height))

// The LIKE patterns of a scan: each word pattern is tested against the
// index words, the title pattern against the plain titles.
struct TitleScan {
  std::string like;  // for legacy
  std::string word1;
  std::string word2;
  std::string word3;
  std::optional<std::string> title;
};

class SearchQueries {
 public:
  // match is an FTS5 expression of quoted strings; like a LIKE pattern.
  Result<std::vector<SearchMovieTitlesRow>> search_movie_titles(const Context& ctx,
                                                                std::string_view like,
                                                                std::string_view match,
                                                                int64_t viewer) const;
  Result<std::vector<SearchShowTitlesRow>> search_show_titles(const Context& ctx,
                                                              std::string_view like,
                                                              std::string_view match,
                                                              int64_t viewer) const;
  Result<std::vector<SearchEpisodeTitlesRow>> search_episode_titles(const Context& ctx,
                                                                    std::string_view like,
                                                                    std::string_view match,
                                                                    int64_t viewer) const;

  Result<std::vector<ScanMovieTitlesRow>> scan_movie_titles(const Context& ctx, const TitleScan& s,
                                                            int64_t viewer) const;
  Result<std::vector<ScanShowTitlesRow>> scan_show_titles(const Context& ctx, const TitleScan& s,
                                                          int64_t viewer) const;
  Result<std::vector<ScanEpisodeTitlesRow>> scan_episode_titles(const Context& ctx,
                                                                const TitleScan& s,
                                                                int64_t viewer) const;

  // The full-text index's row ids alone (title ids), in no order: whether
  // each has a file or may be seen is the caller's to tell from memory.
  Result<std::vector<int64_t>> search_movie_ids(const Context& ctx, std::string_view match) const;
  Result<std::vector<int64_t>> search_show_ids(const Context& ctx, std::string_view match) const;
  Result<std::vector<int64_t>> search_episode_ids(const Context& ctx, std::string_view match) const;
  // Every title with a present file, with what ranking needs.
  Result<std::vector<SearchNameRow>> list_search_movie_names(const Context& ctx) const;
  Result<std::vector<SearchNameRow>> list_search_show_names(const Context& ctx) const;
  // By id, each handed to each as it is read: there are many more episodes
  // than titles, and the search keeps far less of each than its row.
  Status each_search_episode_name(
      const Context& ctx, const std::function<Status(const SearchEpisodeNameRow&)>& each) const;
  // Every episode, with a file or not: at least as many as
  // each_search_episode_name hands on, counted without reading them.
  Result<int64_t> count_episodes(const Context& ctx) const;

  Result<std::vector<ListMoviesByIDsRow>> list_movies_by_ids(const Context& ctx,
                                                             std::span<const int64_t> ids) const;
  Result<std::vector<ListShowsByIDsRow>> list_shows_by_ids(const Context& ctx,
                                                           std::span<const int64_t> ids) const;
  Result<std::vector<ListSearchEpisodesByIDsRow>> list_search_episodes_by_ids(
      const Context& ctx, std::span<const int64_t> ids) const;
  Result<std::vector<ListWatchStatesForItemsRow>> list_watch_states_for_items(
      const Context& ctx, int64_t user_id, std::string_view item_type,
      std::span<const int64_t> ids) const;
  Result<std::vector<ListShowWatchedCountsByIDsRow>> list_show_watched_counts_by_ids(
      const Context& ctx, int64_t user_id, std::span<const int64_t> show_ids) const;
  Result<std::vector<ListEpisodeFileRefsRow>> list_episode_file_refs(
      const Context& ctx, std::span<const int64_t> episode_ids) const;
};

// Text as one FTS5 string: in double quotes, inner quotes doubled.
std::string fts5_quote(std::string_view text);

}  // namespace vc::db
