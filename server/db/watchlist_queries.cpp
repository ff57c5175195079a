/*
 * Runs the SQL behind personal watchlists: media_lists rows of kind 'watchlist', whose titles are
 * media_list_entries rows with added_at set. Lookups by TMDB id can supply a new entry's details,
 * and watchlist_room the list's size and lowest rank. For removal, item ids become TMDB ids, the
 * finished titles among them are picked, and the entries on lists that drop watched titles are
 * found. No method opens a transaction, so a caller that reads and then writes on the result needs
 * its own around both.
 */
#include "db/watchlist_queries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/queries.h"

namespace vc::db {

namespace {

// Shared by the statements that return a MediaList, so they all yield the same row. The order has
// to match that struct's fields; a column added here needs its field in the same place.
constexpr std::string_view kListColumns =
    "id, owner_id, created_by, screen, name, source_kind, params, media_type, entry_limit, "
    "source_url, fetched_at, next_fetch_at, error, error_at, failures, wanted_at, created_at, "
    "updated_at, remove_watched";

// Id lists of any length go to SQL as one JSON array read with json_each,
// so a large watch change never meets SQLite's variable limit.
std::string json_ids(std::span<const int64_t> ids) {
  // Ids 3 and 7 become "[3,7]". Integers need no quoting or escaping, so the text is valid JSON as
  // it stands.
  return fmt::format("[{}]", fmt::join(ids, ","));
}

}  // namespace

Result<MediaList> WatchlistQueries::create_watchlist(const Context& ctx, int64_t person,
                                                     std::string_view name, int64_t entry_limit,
                                                     bool remove_watched,
                                                     std::string_view at) const {
  // Built once, on the first call, and reused. The numbered parameters let one value fill several
  // columns: ?1 is both owner and creator, and ?5 sets all three times, so a new list counts as
  // fetched from the start.
  static const std::string sql = fmt::format(
      "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, media_type, "
      "entry_limit, remove_watched, fetched_at, created_at, updated_at) "
      "VALUES (?1, ?1, 'home', ?2, 'watchlist', 'all', ?3, ?4, ?5, ?5, ?5) RETURNING {}",
      kListColumns);
  return self(this).query_one<MediaList>(ctx, sql, person, name, entry_limit, remove_watched, at);
}

Result<MediaList> WatchlistQueries::update_watchlist(const Context& ctx, std::string_view name,
                                                     bool remove_watched, std::string_view at,
                                                     int64_t id) const {
  // The id alone picks the row, so the caller must already know that it is a watchlist and whose
  // it is. An id without a list updates nothing and returns no row.
  static const std::string sql = fmt::format(
      "UPDATE media_lists SET name = ?1, remove_watched = ?2, updated_at = ?3, fetched_at = ?3 "
      "WHERE id = ?4 RETURNING {}",
      kListColumns);
  return self(this).query_one<MediaList>(ctx, sql, name, remove_watched, at, id);
}

Result<std::vector<MediaList>> WatchlistQueries::list_watchlists(const Context& ctx,
                                                                 int64_t person) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_lists WHERE owner_id = ? AND source_kind = 'watchlist' ORDER BY id",
      kListColumns);
  return self(this).query_all<MediaList>(ctx, sql, person);
}

Result<std::vector<ListWatchlistEntriesRow>> WatchlistQueries::list_watchlist_entries(
    const Context& ctx, int64_t person) const {
  // SQLite keeps the written order of a CROSS JOIN, so the person's few lists are found first and
  // then the entries of each. Reordering the tables changes how the query runs, not just how it
  // reads.
  return self(this).query_all<ListWatchlistEntriesRow>(
      ctx,
      "SELECT e.list_id, e.rank, e.media_type, e.tmdb_id, e.poster_path, e.added_at "
      "FROM media_lists l CROSS JOIN media_list_entries e ON e.list_id = l.id "
      "WHERE l.owner_id = ? AND l.source_kind = 'watchlist' AND e.added_at IS NOT NULL "
      "ORDER BY e.list_id, e.rank",
      person);
}

Result<std::vector<int64_t>> WatchlistQueries::list_watchlists_holding(const Context& ctx,
                                                                       std::string_view media_type,
                                                                       int64_t tmdb_id,
                                                                       int64_t person) const {
  // The numbers tie each parameter to its argument, as the person comes first in the WHERE but
  // last in the call. The media type must be matched too, because TMDB numbers movies and shows
  // separately and one id can mean both.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT l.id FROM media_lists l CROSS JOIN media_list_entries e ON e.list_id = l.id "
      "WHERE l.owner_id = ?3 AND l.source_kind = 'watchlist' AND e.media_type = ?1 "
      "AND e.tmdb_id = ?2 AND e.added_at IS NOT NULL ORDER BY l.id",
      media_type, tmdb_id, person);
}

Result<int64_t> WatchlistQueries::get_watchlist_entry(const Context& ctx, int64_t list_id,
                                                      std::string_view media_type,
                                                      int64_t tmdb_id) const {
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT rank FROM media_list_entries WHERE list_id = ? AND media_type = ? AND tmdb_id = ? "
      "AND added_at IS NOT NULL",
      list_id, media_type, tmdb_id);
}

// An aggregate without GROUP BY gives one row even for an empty list, where MIN is null and
// becomes 1. Ranks 4, 5 and 9 give count 3 and lowest rank 4; no entries give 0 and 1. Rows
// without added_at are counted as well.
Result<WatchlistRoomRow> WatchlistQueries::watchlist_room(const Context& ctx,
                                                          int64_t list_id) const {
  return self(this).query_one<WatchlistRoomRow>(
      ctx, "SELECT count(*), COALESCE(MIN(rank), 1) FROM media_list_entries WHERE list_id = ?",
      list_id);
}

// The rank comes from the caller. added_at must be set, since the entry reads and
// delete_watchlist_entry pass over rows where it is null.
Status WatchlistQueries::insert_watchlist_entry(const Context& ctx,
                                                const NewWatchlistEntry& e) const {
  return self(this).exec(
      ctx,
      "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, imdb_id, title, year, "
      "poster_path, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      e.list_id, e.rank, e.media_type, e.tmdb_id, e.imdb_id, e.title, e.year, e.poster_path,
      e.added_at);
}

// Returns the number of rows removed, so 0 tells the caller that the title was not on the list.
Result<int64_t> WatchlistQueries::delete_watchlist_entry(const Context& ctx, int64_t list_id,
                                                         std::string_view media_type,
                                                         int64_t tmdb_id) const {
  return self(this).exec_rows(
      ctx,
      "DELETE FROM media_list_entries WHERE list_id = ? AND media_type = ? AND tmdb_id = ? "
      "AND added_at IS NOT NULL",
      list_id, media_type, tmdb_id);
}

// Takes the list and rank pair that list_leaving_watchlist_entries returns and does not look at
// added_at. The rank names the same entry only as long as the list's ranks have not changed since
// it was read.
Status WatchlistQueries::delete_media_list_entry(const Context& ctx, int64_t list_id,
                                                 int64_t rank) const {
  return self(this).exec(ctx, "DELETE FROM media_list_entries WHERE list_id = ? AND rank = ?",
                         list_id, rank);
}

Result<TitleDetailsRow> WatchlistQueries::saved_movie_details(const Context& ctx,
                                                              int64_t tmdb_id) const {
  // Several libraries can hold the same movie. The ordering makes the choice stable: the lowest
  // library id wins, then the lowest row id.
  return self(this).query_one<TitleDetailsRow>(
      ctx,
      "SELECT title, year, poster_path, imdb_id FROM movies WHERE tmdb_id = ? "
      "ORDER BY library_id, id LIMIT 1",
      tmdb_id);
}

Result<TitleDetailsRow> WatchlistQueries::saved_show_details(const Context& ctx,
                                                             int64_t tmdb_id) const {
  // The NULL fills the place of imdb_id, so that shows fit the same row type as movies.
  return self(this).query_one<TitleDetailsRow>(
      ctx,
      "SELECT title, year, poster_path, NULL FROM shows WHERE tmdb_id = ? "
      "ORDER BY library_id, id LIMIT 1",
      tmdb_id);
}

Result<TitleDetailsRow> WatchlistQueries::listed_title_details(const Context& ctx,
                                                               std::string_view media_type,
                                                               int64_t tmdb_id) const {
  // Takes details only from entries without added_at, so one watchlist entry is never the source
  // for another. INDEXED BY makes the statement fail if that index is dropped or renamed, instead
  // of falling back to a scan.
  return self(this).query_one<TitleDetailsRow>(
      ctx,
      "SELECT title, year, poster_path, imdb_id FROM media_list_entries "
      "INDEXED BY media_list_entries_tmdb_idx WHERE media_type = ? AND tmdb_id = ? "
      "AND added_at IS NULL AND title <> '' LIMIT 1",
      media_type, tmdb_id);
}

Result<std::vector<int64_t>> WatchlistQueries::list_movie_tmdb_ids(
    const Context& ctx, std::span<const int64_t> movie_ids) const {
  if (movie_ids.empty()) return std::vector<int64_t>{};
  // Copies of one movie in two libraries share a TMDB id and give it once. Rows without a positive
  // id are left out, as they cannot be matched to a list entry.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT DISTINCT tmdb_id FROM movies WHERE id IN (SELECT value FROM json_each(?)) "
      "AND tmdb_id > 0",
      json_ids(movie_ids));
}

Result<std::vector<int64_t>> WatchlistQueries::list_episode_show_tmdb_ids(
    const Context& ctx, std::span<const int64_t> episode_ids) const {
  if (episode_ids.empty()) return std::vector<int64_t>{};
  // Ten episodes of one show give a single id, the show's and not the episodes' own.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT DISTINCT s.tmdb_id FROM episodes e CROSS JOIN shows s ON s.id = e.show_id "
      "WHERE e.id IN (SELECT value FROM json_each(?)) AND s.tmdb_id > 0",
      json_ids(episode_ids));
}

Result<std::vector<FinishedTitleRow>> WatchlistQueries::list_finished_movies(
    const Context& ctx, int64_t person, std::span<const int64_t> movie_ids) const {
  if (movie_ids.empty()) return std::vector<FinishedTitleRow>{};
  // Gives one row per completed library copy, so a movie held twice can appear twice with
  // different times.
  return self(this).query_all<FinishedTitleRow>(
      ctx,
      "SELECT m.tmdb_id, w.updated_at FROM watch_state w CROSS JOIN movies m ON m.id = w.item_id "
      "WHERE w.user_id = ? AND w.item_type = 'movie' AND w.completed = 1 "
      "AND w.item_id IN (SELECT value FROM json_each(?))",
      person, json_ids(movie_ids));
}

// Grouping is by library copy, so one fully watched copy is enough, and two give two rows for the
// same TMDB id. The time returned is the latest among the completed episodes.
Result<std::vector<FinishedTitleRow>> WatchlistQueries::list_finished_shows(
    const Context& ctx, int64_t person, std::span<const int64_t> tmdb_ids) const {
  if (tmdb_ids.empty()) return std::vector<FinishedTitleRow>{};
  // Per library copy: its distinct episodes with a present file against
  // those of them the person completed.
  return self(this).query_all<FinishedTitleRow>(
      ctx,
      "SELECT s.tmdb_id, MAX(w.updated_at) FROM shows s "
      "CROSS JOIN episodes e ON e.show_id = s.id "
      "LEFT JOIN watch_state w ON w.user_id = ?1 AND w.item_type = 'episode' "
      "AND w.item_id = e.id AND w.completed = 1 "
      "WHERE s.tmdb_id IN (SELECT value FROM json_each(?2)) AND EXISTS (SELECT 1 FROM "
      "episode_files ef CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND f.status = 'present') "
      "GROUP BY s.id HAVING count(DISTINCT e.id) = count(DISTINCT w.item_id)",
      person, json_ids(tmdb_ids));
}

Result<std::vector<ListLeavingWatchlistEntriesRow>>
WatchlistQueries::list_leaving_watchlist_entries(const Context& ctx, std::string_view media_type,
                                                 int64_t person,
                                                 std::span<const int64_t> tmdb_ids) const {
  if (tmdb_ids.empty()) return std::vector<ListLeavingWatchlistEntriesRow>{};
  // Starts from the titles through the index and only then checks each entry's list for owner,
  // kind and remove_watched. Finishing times are not compared here; added_at is returned so that
  // the caller can do it.
  return self(this).query_all<ListLeavingWatchlistEntriesRow>(
      ctx,
      "SELECT e.list_id, e.rank, e.tmdb_id, e.added_at "
      "FROM media_list_entries e INDEXED BY media_list_entries_tmdb_idx "
      "CROSS JOIN media_lists l ON l.id = e.list_id "
      "WHERE e.media_type = ?1 AND e.tmdb_id IN (SELECT value FROM json_each(?3)) "
      "AND e.added_at IS NOT NULL AND l.owner_id = ?2 AND l.source_kind = 'watchlist' "
      "AND l.remove_watched = 1",
      media_type, person, json_ids(tmdb_ids));
}

}  // namespace vc::db
