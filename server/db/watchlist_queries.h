// Statements over watchlists: a person's own media lists of kind
// "watchlist", whose entries carry the time each title was saved.
//
// A saved entry is one with added_at set; the unique partial index over
// (list, media type, TMDB id) of those rows holds a title on a watchlist at
// most once. Ranks run downwards (each new title one below the lowest), so
// ascending rank is newest first.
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
#include "db/media_list_queries.h"

namespace vc::db {

struct ListWatchlistEntriesRow {
  int64_t list_id = 0;
  int64_t rank = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  std::optional<std::string> poster_path;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ListWatchlistEntriesRow, (),
                      (list_id, rank, media_type, tmdb_id, poster_path, added_at))

struct WatchlistRoomRow {
  int64_t entries = 0;
  int64_t lowest = 1;  // 1 for an empty list, so the first title gets 0
};
BOOST_DESCRIBE_STRUCT(WatchlistRoomRow, (), (entries, lowest))

// What a saved title records about itself.
struct TitleDetailsRow {
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> imdb_id;
};
BOOST_DESCRIBE_STRUCT(TitleDetailsRow, (), (title, year, poster_path, imdb_id))

struct NewWatchlistEntry {
  int64_t list_id = 0;
  int64_t rank = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  std::optional<std::string> imdb_id;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::string added_at;
};

struct FinishedTitleRow {
  int64_t tmdb_id = 0;
  std::string finished_at;
};
BOOST_DESCRIBE_STRUCT(FinishedTitleRow, (), (tmdb_id, finished_at))

struct ListLeavingWatchlistEntriesRow {
  int64_t list_id = 0;
  int64_t rank = 0;
  int64_t tmdb_id = 0;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ListLeavingWatchlistEntriesRow, (), (list_id, rank, tmdb_id, added_at))

class WatchlistQueries {
 public:
  // A new watchlist of the person on Home; the time is its fetched_at,
  // created_at and updated_at.
  Result<MediaList> create_watchlist(const Context& ctx, int64_t person, std::string_view name,
                                     int64_t entry_limit, bool remove_watched,
                                     std::string_view at) const;
  // The changed row, or kNoRows for an unknown id.
  Result<MediaList> update_watchlist(const Context& ctx, std::string_view name, bool remove_watched,
                                     std::string_view at, int64_t id) const;
  // The person's watchlists in the order they were made.
  Result<std::vector<MediaList>> list_watchlists(const Context& ctx, int64_t person) const;
  // Every saved title of the person's watchlists, by list id, then rank.
  Result<std::vector<ListWatchlistEntriesRow>> list_watchlist_entries(const Context& ctx,
                                                                      int64_t person) const;
  // The ids of the person's watchlists that hold the title, ascending.
  Result<std::vector<int64_t>> list_watchlists_holding(const Context& ctx,
                                                       std::string_view media_type, int64_t tmdb_id,
                                                       int64_t person) const;

  // The saved title's rank on the list, or kNoRows.
  Result<int64_t> get_watchlist_entry(const Context& ctx, int64_t list_id,
                                      std::string_view media_type, int64_t tmdb_id) const;
  Result<WatchlistRoomRow> watchlist_room(const Context& ctx, int64_t list_id) const;
  Status insert_watchlist_entry(const Context& ctx, const NewWatchlistEntry& e) const;
  // Rows deleted (0 or 1); entries that were not saved are never touched.
  Result<int64_t> delete_watchlist_entry(const Context& ctx, int64_t list_id,
                                         std::string_view media_type, int64_t tmdb_id) const;
  Status delete_media_list_entry(const Context& ctx, int64_t list_id, int64_t rank) const;

  // The library's movie (show) of that TMDB id with the lowest library id,
  // then the lowest id; kNoRows when no library has it.
  Result<TitleDetailsRow> saved_movie_details(const Context& ctx, int64_t tmdb_id) const;
  Result<TitleDetailsRow> saved_show_details(const Context& ctx, int64_t tmdb_id) const;
  // The title as a list that is not a watchlist names it, or kNoRows.
  Result<TitleDetailsRow> listed_title_details(const Context& ctx, std::string_view media_type,
                                               int64_t tmdb_id) const;

  // The TMDB ids of those movies, and of the shows of those episodes.
  Result<std::vector<int64_t>> list_movie_tmdb_ids(const Context& ctx,
                                                   std::span<const int64_t> movie_ids) const;
  Result<std::vector<int64_t>> list_episode_show_tmdb_ids(
      const Context& ctx, std::span<const int64_t> episode_ids) const;
  // The person's completed movies among those, with the state's time; a
  // movie in two libraries gives two rows.
  Result<std::vector<FinishedTitleRow>> list_finished_movies(
      const Context& ctx, int64_t person, std::span<const int64_t> movie_ids) const;
  // The shows of those TMDB ids whose every episode with a present file the
  // person completed, with the latest completion; one row per library copy.
  Result<std::vector<FinishedTitleRow>> list_finished_shows(
      const Context& ctx, int64_t person, std::span<const int64_t> tmdb_ids) const;
  // The saved entries of those titles on the person's watchlists that drop
  // watched titles; no set order.
  Result<std::vector<ListLeavingWatchlistEntriesRow>> list_leaving_watchlist_entries(
      const Context& ctx, std::string_view media_type, int64_t person,
      std::span<const int64_t> tmdb_ids) const;
};

}  // namespace vc::db
