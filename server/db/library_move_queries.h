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
  Result<int64_t> CountLibraryFiles(const Context& ctx, int64_t library_id) const;
  Result<int64_t> CountPeopleWithBothMovieMarks(const Context& ctx, int64_t target,
                                                int64_t source) const;
  Result<int64_t> CountPeopleWithBothEpisodeMarks(const Context& ctx, int64_t target,
                                                  int64_t source) const;
  // Source titles with a target title of the same TMDB id, by source id.
  Result<std::vector<ListMoviePairsRow>> ListMoviePairs(const Context& ctx, int64_t target,
                                                        int64_t source) const;
  Result<std::vector<ListShowPairsRow>> ListShowPairs(const Context& ctx, int64_t target,
                                                      int64_t source) const;
  Result<std::vector<ListSeasonNumbersRow>> ListSeasonNumbers(const Context& ctx,
                                                              int64_t show_id) const;
  Result<std::vector<ListEpisodeNumbersRow>> ListEpisodeNumbers(const Context& ctx,
                                                                int64_t season_id) const;

  // Files naming the from movie (as movie or trailer) name the to movie.
  Status FoldMovieFiles(const Context& ctx, int64_t from_movie, int64_t to_movie) const;
  // The to title takes the from title's sort title only while its own is empty.
  Status FoldMovieSortTitle(const Context& ctx, int64_t from_movie, int64_t to_movie) const;
  Status FoldShowSortTitle(const Context& ctx, int64_t from_show, int64_t to_show) const;
  Status MoveSeasonToShow(const Context& ctx, int64_t to_show, int64_t season_id) const;
  Status MoveSeasonEpisodesToShow(const Context& ctx, int64_t to_show, int64_t season_id) const;
  Status MoveEpisodeToSeason(const Context& ctx, int64_t to_season, int64_t to_show,
                             int64_t episode_id) const;
  Status FoldEpisodeFiles(const Context& ctx, int64_t to_episode, int64_t from_episode) const;
  Status FoldEpisodeArrivals(const Context& ctx, int64_t to_episode, int64_t from_episode) const;
  Status FoldShowHistory(const Context& ctx, int64_t to_show, int64_t from_show) const;
  // Copies hidden-from-Continue marks; a later time is never overwritten.
  Status FoldContinueHiddenShows(const Context& ctx, int64_t to_show, int64_t from_show) const;
  Result<int64_t> GetHistoryItemID(const Context& ctx, std::string_view item_type,
                                   int64_t item_id) const;
  Status MoveHistoryItem(const Context& ctx, int64_t to_item, int64_t history_id) const;
  Status FoldHistoryPlays(const Context& ctx, int64_t to_history, int64_t from_history) const;
  Status DeleteHistoryItem(const Context& ctx, int64_t history_id) const;
  Status AddMoveFold(const Context& ctx, std::string_view item_type, int64_t from_id,
                     int64_t to_id) const;

  // Following the recorded folds in tables that keep an item id unindexed.
  Status FoldProblems(const Context& ctx) const;
  Status FoldOfflineDownloads(const Context& ctx) const;
  Status FoldPlexHistory(const Context& ctx) const;
  Status FoldPlexRunScope(const Context& ctx) const;
  Status ClearMoveFolds(const Context& ctx) const;

  Status MoveLibraryMovies(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryShows(const Context& ctx, int64_t target, int64_t source) const;
  Status SyncLibraryPlayShows(const Context& ctx, int64_t library_id) const;
  Result<int64_t> MoveLibraryFiles(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryHistory(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryPlays(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryPlexScope(const Context& ctx, int64_t target, int64_t source) const;
  Status StaleLibraryPlexPreviews(const Context& ctx, int64_t library_id) const;
  Status MoveLibraryPlexLinks(const Context& ctx, int64_t target, int64_t source) const;
  Status CopyMatchOverrides(const Context& ctx, int64_t target, int64_t source) const;
  Status CopySeasonMaps(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryRecordings(const Context& ctx, int64_t target, int64_t source) const;
  Status MoveLibraryLists(const Context& ctx, int64_t target, int64_t source) const;

  // Ids of the library's files in [low, high) (vc::path::range_start/end).
  Result<std::vector<int64_t>> ListFolderFileIDs(const Context& ctx, int64_t library_id,
                                                 std::string_view low, std::string_view high) const;
  Result<int64_t> DeleteEpisodeFilesForFiles(const Context& ctx,
                                             std::span<const int64_t> ids) const;
  // Moves the files to the target and resets their match.
  Result<int64_t> UnlinkFilesForOtherType(const Context& ctx, int64_t target,
                                          std::span<const int64_t> ids) const;
  Result<int64_t> DeleteFilesByID(const Context& ctx, std::span<const int64_t> ids) const;

  Result<std::vector<int64_t>> ListMoviesWithoutFiles(const Context& ctx, int64_t library_id) const;
  Result<std::vector<int64_t>> ListShowsWithoutFiles(const Context& ctx, int64_t library_id) const;
  Result<std::vector<int64_t>> ListMovieWatchUsers(const Context& ctx, int64_t movie_id) const;
  // One user id per watch_state row of the show's episodes, repeats included.
  Result<std::vector<int64_t>> ListShowWatchUsers(const Context& ctx, int64_t show_id) const;
};

}  // namespace vc::db
