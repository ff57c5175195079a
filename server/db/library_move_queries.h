// Statements with which folders move between libraries and a folder is
// removed. A source library of the same type is merged whole into the
// target: titles both hold (same TMDB id) are folded into the target's, and
// everything that pointed at the source follows. Folders moved into a
// library of the other type are read again: their files lose their matches.
// Each operation runs in one transaction; its preview runs the same steps
// and rolls back, so the counts returned here are the preview's numbers.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct ListMoviePairsRow {
  int64_t from_id = 0;
  int64_t to_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListMoviePairsRow, (), (from_id, to_id))
using ListShowPairsRow = ListMoviePairsRow;

struct ListSeasonNumbersRow {
  int64_t id = 0;
  int64_t number = 0;
};
BOOST_DESCRIBE_STRUCT(ListSeasonNumbersRow, (), (id, number))
using ListEpisodeNumbersRow = ListSeasonNumbersRow;

// Where a statement takes a target and a source library, the target comes first.
class LibraryMoveQueries {
 public:
  // Every file of the library: any status, extras included.
  Result<int64_t> count_library_files(const Context& ctx, int64_t library_id) const;
  Result<int64_t> count_people_with_both_movie_marks(const Context& ctx, int64_t target,
                                                     int64_t source) const;
  Result<int64_t> count_people_with_both_episode_marks(const Context& ctx, int64_t target,
                                                       int64_t source) const;
  // Source titles with a target title of the same TMDB id, by source id.
  Result<std::vector<ListMoviePairsRow>> list_movie_pairs(const Context& ctx, int64_t target,
                                                          int64_t source) const;
  Result<std::vector<ListShowPairsRow>> list_show_pairs(const Context& ctx, int64_t target,
                                                        int64_t source) const;
  Result<std::vector<ListSeasonNumbersRow>> list_season_numbers(const Context& ctx,
                                                                int64_t show_id) const;
  Result<std::vector<ListEpisodeNumbersRow>> list_episode_numbers(const Context& ctx,
                                                                  int64_t season_id) const;

  // Files naming the from movie (as movie or trailer) name the to movie.
  Status fold_movie_files(const Context& ctx, int64_t from_movie, int64_t to_movie) const;
  // The to title takes the from title's sort title only while its own is empty.
  Status fold_movie_sort_title(const Context& ctx, int64_t from_movie, int64_t to_movie) const;
  Status fold_show_sort_title(const Context& ctx, int64_t from_show, int64_t to_show) const;
  Status move_season_to_show(const Context& ctx, int64_t to_show, int64_t season_id) const;
  Status move_season_episodes_to_show(const Context& ctx, int64_t to_show, int64_t season_id) const;
  Status move_episode_to_season(const Context& ctx, int64_t to_season, int64_t to_show,
                                int64_t episode_id) const;
  Status fold_episode_files(const Context& ctx, int64_t to_episode, int64_t from_episode) const;
  Status fold_episode_arrivals(const Context& ctx, int64_t to_episode, int64_t from_episode) const;
  Status fold_show_history(const Context& ctx, int64_t to_show, int64_t from_show) const;
  // Copies hidden-from-Continue marks; a later time is never overwritten.
  Status fold_continue_hidden_shows(const Context& ctx, int64_t to_show, int64_t from_show) const;
  Result<int64_t> get_history_item_id(const Context& ctx, std::string_view item_type,
                                      int64_t item_id) const;
  Status move_history_item(const Context& ctx, int64_t to_item, int64_t history_id) const;
  Status fold_history_plays(const Context& ctx, int64_t to_history, int64_t from_history) const;
  Status delete_history_item(const Context& ctx, int64_t history_id) const;
  Status add_move_fold(const Context& ctx, std::string_view item_type, int64_t from_id,
                       int64_t to_id) const;

  // Following the recorded folds in tables that keep an item id unindexed.
  Status fold_problems(const Context& ctx) const;
  Status fold_offline_downloads(const Context& ctx) const;
  Status fold_plex_history(const Context& ctx) const;
  Status fold_plex_run_scope(const Context& ctx) const;
  Status clear_move_folds(const Context& ctx) const;
  // Copies the item's Plex exclusions to another item; existing ones stay.
  Status move_plex_exclusions(const Context& ctx, std::string_view item_type, int64_t from_id,
                              int64_t to_id) const;

  Status move_library_movies(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_shows(const Context& ctx, int64_t target, int64_t source) const;
  Status sync_library_play_shows(const Context& ctx, int64_t library_id) const;
  Result<int64_t> move_library_files(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_history(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_plays(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_plex_scope(const Context& ctx, int64_t target, int64_t source) const;
  Status stale_library_plex_previews(const Context& ctx, int64_t library_id) const;
  Status move_library_plex_links(const Context& ctx, int64_t target, int64_t source) const;
  Status copy_match_overrides(const Context& ctx, int64_t target, int64_t source) const;
  Status copy_season_maps(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_recordings(const Context& ctx, int64_t target, int64_t source) const;
  Status move_library_lists(const Context& ctx, int64_t target, int64_t source) const;

  // Ids of the library's files in [low, high) (vc::path::range_start/end).
  Result<std::vector<int64_t>> list_folder_file_ids(const Context& ctx, int64_t library_id,
                                                    std::string_view low,
                                                    std::string_view high) const;
  Result<int64_t> delete_episode_files_for_files(const Context& ctx,
                                                 std::span<const int64_t> ids) const;
  // Moves the files to the target and resets their match.
  Result<int64_t> unlink_files_for_other_type(const Context& ctx, int64_t target,
                                              std::span<const int64_t> ids) const;
  Result<int64_t> delete_files_by_id(const Context& ctx, std::span<const int64_t> ids) const;

  Result<std::vector<int64_t>> list_movies_without_files(const Context& ctx,
                                                         int64_t library_id) const;
  Result<std::vector<int64_t>> list_shows_without_files(const Context& ctx,
                                                        int64_t library_id) const;
  Result<std::vector<int64_t>> list_movie_watch_users(const Context& ctx, int64_t movie_id) const;

  // One user id per watch_state row of the show's episodes, repeats included.
  Result<std::vector<int64_t>> list_show_watch_users(const Context& ctx, int64_t show_id) const;
};

}  // namespace vc::db
