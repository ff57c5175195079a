// The metadata matcher's work: which files still wait for a match, the
// result written onto a file, a person's TMDB choice for a whole folder,
// seasons and episodes made from file names while TMDB does not list them,
// what a rematch needs of the watch state, and the content-rating and
// trailer fill-ins. Work lists take present library content only.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::db {

// A whole match_overrides row, in column order.
struct MatchOverride {
  int64_t library_id = 0;
  std::string folder;
  int64_t tmdb_id = 0;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(MatchOverride, (), (library_id, folder, tmdb_id, created_at))

struct CountMediaFilesByMatchRow {
  int64_t library_id = 0;
  std::string match_status;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountMediaFilesByMatchRow, (), (library_id, match_status, count))

struct ListFilesNeedingMatchRow {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::string parsed;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::string added_at;
  std::string match_status;
  std::optional<std::string> match_error;
  std::optional<std::string> match_candidates;
  int64_t match_ignored = 0;
  bool file_named = false;  // linked to an episode made from a file name
};
BOOST_DESCRIBE_STRUCT(ListFilesNeedingMatchRow, (),
                      (id, path, size, parsed, height, duration_ms, added_at, match_status,
                       match_error, match_candidates, match_ignored, file_named))

struct ListFilelessFileNamedEpisodesRow {
  int64_t id = 0;
  int64_t season_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListFilelessFileNamedEpisodesRow, (), (id, season_id))

struct ListShowFileEpisodesRow {
  int64_t media_file_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowFileEpisodesRow, (), (media_file_id, season_number, episode_number))

struct ListShowWatchedEpisodesRow {
  int64_t id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowWatchedEpisodesRow, (), (id, season_number, episode_number))
using ListShowGuardedEpisodesRow = ListShowWatchedEpisodesRow;

struct ListMoviesWithoutContentRatingRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListMoviesWithoutContentRatingRow, (), (id, tmdb_id))
using ListShowsWithoutContentRatingRow = ListMoviesWithoutContentRatingRow;
using ListMoviesForTrailersRow = ListMoviesWithoutContentRatingRow;

// The six match columns of one file, written together.
struct MediaFileMatch {
  std::string match_status;
  std::optional<int64_t> movie_id;
  std::optional<std::string> match_candidates;
  std::optional<std::string> match_error;
  std::optional<std::string> matched_at;
  int64_t match_locked = 0;
};

class MatchQueries {
 public:
  // Present, counted files by library and match state; the files the DVR
  // wrote never count, whatever their state, as the grid and Home leave them
  // out of the unmatched cards (a recording waits for a lookup for ever on a
  // server without a TMDB key).
  Result<std::vector<CountMediaFilesByMatchRow>> count_media_files_by_match(
      const Context& ctx) const;
  // Unresolved files of the library, ignored ones included, by path; never
  // the recorder's files, as the counts hold them.
  Result<std::vector<ListFilesNeedingMatchRow>> list_files_needing_match(const Context& ctx,
                                                                         int64_t library_id) const;
  Result<std::vector<MediaFile>> list_pending_matches(const Context& ctx, int64_t library_id) const;
  Result<std::vector<MediaFile>> list_files_to_rematch(const Context& ctx,
                                                       int64_t library_id) const;
  Status set_media_file_match(const Context& ctx, const MediaFileMatch& m, int64_t id) const;
  // Notes an error only while the file is still pending.
  Status note_pending_match(const Context& ctx, std::optional<std::string_view> error,
                            int64_t id) const;
  Status set_media_file_ignored(const Context& ctx, int64_t ignored, int64_t id) const;

  Result<int64_t> get_match_override(const Context& ctx, int64_t library_id,
                                     std::string_view folder) const;
  Result<std::vector<MatchOverride>> list_match_overrides(const Context& ctx,
                                                          int64_t library_id) const;
  Status upsert_match_override(const Context& ctx, int64_t library_id, std::string_view folder,
                               int64_t tmdb_id) const;

  // Both do nothing when the number exists already.
  Status insert_file_named_season(const Context& ctx, int64_t show_id, int64_t number,
                                  std::string_view name) const;
  Status insert_file_named_episode(const Context& ctx, int64_t season_id, int64_t show_id,
                                   int64_t number, std::string_view title) const;
  Result<std::vector<int64_t>> list_file_named_episodes_for_file(const Context& ctx,
                                                                 int64_t media_file_id) const;
  Result<std::vector<ListFilelessFileNamedEpisodesRow>> list_fileless_file_named_episodes(
      const Context& ctx, std::span<const int64_t> episode_ids) const;
  Status delete_fileless_file_named_episodes(const Context& ctx,
                                             std::span<const int64_t> episode_ids) const;
  Status delete_empty_file_named_seasons(const Context& ctx,
                                         std::span<const int64_t> season_ids) const;
  Result<int64_t> sweep_file_named_episodes(const Context& ctx, int64_t library_id) const;
  Result<int64_t> sweep_file_named_seasons(const Context& ctx, int64_t library_id) const;

  Result<int64_t> count_movie_watch_states(const Context& ctx, int64_t movie_id) const;
  Result<int64_t> count_movie_watch_guards(const Context& ctx, int64_t movie_id) const;
  Result<std::vector<ListShowFileEpisodesRow>> list_show_file_episodes(const Context& ctx,
                                                                       int64_t show_id) const;
  Result<std::vector<ListShowWatchedEpisodesRow>> list_show_watched_episodes(const Context& ctx,
                                                                             int64_t show_id) const;
  Result<std::vector<ListShowGuardedEpisodesRow>> list_show_guarded_episodes(const Context& ctx,
                                                                             int64_t show_id) const;

  Result<std::vector<ListMoviesWithoutContentRatingRow>> list_movies_without_content_rating(
      const Context& ctx, int64_t library_id) const;
  Result<std::vector<ListShowsWithoutContentRatingRow>> list_shows_without_content_rating(
      const Context& ctx, int64_t library_id) const;
  Status set_movie_content_rating(const Context& ctx, std::optional<std::string_view> rating,
                                  int64_t movie_id) const;
  Status set_show_content_rating(const Context& ctx, std::optional<std::string_view> rating,
                                 int64_t show_id) const;
  // Movies with a present file checked before checked_before, or released
  // since released_since and checked before recent_before; never-checked first.
  Result<std::vector<ListMoviesForTrailersRow>> list_movies_for_trailers(
      const Context& ctx, std::string_view checked_before, std::string_view released_since,
      std::string_view recent_before, int64_t limit) const;
  Status set_movie_trailers(const Context& ctx, std::string_view trailers,
                            std::optional<std::string_view> checked_at, int64_t movie_id) const;
};

}  // namespace vc::db
