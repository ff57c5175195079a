/*
 * Stores media lists and their ranked entries in SQLite, and finds the library titles that entries
 * stand for by TMDB id. Fetching runs through three columns: wanted_at and next_fetch_at decide
 * whether list_due_media_lists returns a list, and storing the outcome as fetched or failed writes
 * next_fetch_at anew, which settles when the list is due again. Times given as Time are stored as
 * text and compared as text. Methods that take a set of ids or kinds answer an empty set without
 * running a statement.
 */
#include "db/media_list_queries.h"

#include <fmt/format.h>

#include "base/json.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::db {

namespace {

// Shared by the SELECT and RETURNING statements, so a list handed back by a create or an update
// has the same columns as one that is read.
constexpr std::string_view kMediaListColumns =
    "id, owner_id, created_by, screen, name, source_kind, params, media_type, entry_limit, "
    "source_url, fetched_at, next_fetch_at, error, error_at, failures, wanted_at, created_at, "
    "updated_at, remove_watched";

}  // namespace

Result<MediaList> MediaListQueries::get_media_list(const Context& ctx, int64_t id) const {
  // Built on the first call and kept, since only the bound id changes between calls.
  static const std::string sql =
      fmt::format("SELECT {} FROM media_lists WHERE id = ?", kMediaListColumns);
  return self(this).query_one<MediaList>(ctx, sql, id);
}

// Returns the number of rows deleted, so 0 tells the caller that no list had this id.
Result<int64_t> MediaListQueries::delete_media_list(const Context& ctx, int64_t id) const {
  return self(this).exec_rows(ctx, "DELETE FROM media_lists WHERE id = ?", id);
}

// ?1 puts the same text in both columns. next_fetch_at, error and failures stay as they were, so
// this does not change when the list is due.
Status MediaListQueries::touch_media_list(const Context& ctx, std::string_view at,
                                          int64_t id) const {
  return self(this).exec(
      ctx, "UPDATE media_lists SET updated_at = ?1, fetched_at = ?1 WHERE id = ?2", at, id);
}

// A list without an owner belongs to the household and is visible to everyone: person 3 gets the
// lists of owner 3 and those with NULL, but not those of owner 4. The NULL needs its own test
// because = never matches it.
Result<std::vector<MediaList>> MediaListQueries::list_visible_media_lists(const Context& ctx,
                                                                          int64_t person) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_lists WHERE owner_id = ? OR owner_id IS NULL ORDER BY id DESC",
      kMediaListColumns);
  return self(this).query_all<MediaList>(ctx, sql, person);
}

Result<std::vector<MediaList>> MediaListQueries::list_household_media_lists(
    const Context& ctx) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_lists WHERE owner_id IS NULL ORDER BY id DESC", kMediaListColumns);
  return self(this).query_all<MediaList>(ctx, sql);
}

namespace {

// An unset time becomes NULL, which the due query tests for, rather than some text that would take
// part in its comparisons.
std::optional<std::string> time_text(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return format_time(*t);
}

// Keeps these two kinds out of both counts below. The listings above do not apply it, so they can
// return more lists than are counted.
constexpr std::string_view kNotWatchlists = "source_kind NOT IN ('watchlist', 'tonight')";

}  // namespace

// Columns not named here, such as failures and created_at, take the table's defaults; RETURNING
// brings them back together with the new id.
Result<MediaList> MediaListQueries::create_media_list(const Context& ctx,
                                                      const NewMediaList& l) const {
  static const std::string sql = fmt::format(
      "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, params, "
      "media_type, entry_limit, source_url, fetched_at, next_fetch_at, wanted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING {}",
      kMediaListColumns);
  return self(this).query_one<MediaList>(ctx, sql, l.owner_id, l.created_by, l.screen, l.name,
                                         l.source_kind, l.params, l.media_type, l.entry_limit,
                                         l.source_url, time_text(l.fetched_at),
                                         time_text(l.next_fetch_at), time_text(l.wanted_at));
}

// Overwrites every column it names, so an unset next_fetch_at in the change stores NULL and the
// list stops being due. media_type, fetched_at and the error columns are left alone.
Result<MediaList> MediaListQueries::update_media_list(const Context& ctx, int64_t id,
                                                      const MediaListChange& c) const {
  static const std::string sql = fmt::format(
      "UPDATE media_lists SET name = ?, source_kind = ?, params = ?, entry_limit = ?, "
      "owner_id = ?, source_url = ?, next_fetch_at = ?, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ? RETURNING {}",
      kMediaListColumns);
  return self(this).query_one<MediaList>(ctx, sql, c.name, c.source_kind, c.params, c.entry_limit,
                                         c.owner_id, c.source_url, time_text(c.next_fetch_at), id);
}

Result<int64_t> MediaListQueries::count_media_lists(const Context& ctx) const {
  static const std::string sql =
      fmt::format("SELECT count(*) FROM media_lists WHERE {}", kNotWatchlists);
  return self(this).query_one<int64_t>(ctx, sql);
}

Result<int64_t> MediaListQueries::count_owned_media_lists(const Context& ctx,
                                                          int64_t person) const {
  static const std::string sql =
      fmt::format("SELECT count(*) FROM media_lists WHERE owner_id = ? AND {}", kNotWatchlists);
  return self(this).query_one<int64_t>(ctx, sql, person);
}

Result<std::vector<MediaListEntry>> MediaListQueries::list_media_list_entries(
    const Context& ctx, int64_t list_id) const {
  return self(this).query_all<MediaListEntry>(
      ctx,
      "SELECT list_id, rank, media_type, tmdb_id, imdb_id, title, year, poster_path, added_at "
      "FROM media_list_entries WHERE list_id = ? ORDER BY rank",
      list_id);
}

// added_at is not given, so the column's default applies; the rank statements below cope with a
// NULL there.
Status MediaListQueries::insert_media_list_entry(const Context& ctx, int64_t list_id,
                                                 const NewMediaListEntry& e) const {
  return self(this).exec(
      ctx,
      "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, imdb_id, title, year, "
      "poster_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      list_id, e.rank, e.media_type, e.tmdb_id, e.imdb_id, e.title, e.year, e.poster_path);
}

Status MediaListQueries::delete_media_list_entries(const Context& ctx, int64_t list_id) const {
  return self(this).exec(ctx, "DELETE FROM media_list_entries WHERE list_id = ?", list_id);
}

// Both bounds are inclusive: with now 10:00 and wanted_since 08:00, a list due at 10:00 and wanted
// at 08:00 is returned, one wanted at 07:59 is not. INDEXED BY makes the statement fail if that
// index is dropped or can't serve it. At most 100 lists come back, longest due first; the others
// get their turn once these have a later next_fetch_at.
Result<std::vector<MediaList>> MediaListQueries::list_due_media_lists(
    const Context& ctx, Time now, Time wanted_since, std::span<const std::string> kinds) const {
  // The kinds travel as one JSON array; the walk goes up next_fetch_at's
  // index and stops at the limit.
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_lists INDEXED BY media_lists_due_idx "
      "WHERE next_fetch_at IS NOT NULL AND next_fetch_at <= ?1 "
      "AND wanted_at IS NOT NULL AND wanted_at >= ?2 "
      "AND source_kind IN (SELECT value FROM json_each(?3)) "
      "ORDER BY next_fetch_at, id LIMIT 100",
      kMediaListColumns);
  if (kinds.empty()) return std::vector<MediaList>{};
  json::array list;
  for (const std::string& k : kinds) list.emplace_back(k);
  return self(this).query_all<MediaList>(ctx, sql, format_time(now), format_time(wanted_since),
                                         json::serialize(list));
}

// Renewing wanted_at keeps the lists inside the wanted_since window of list_due_media_lists. It
// does not make them due by itself, as next_fetch_at is untouched.
Status MediaListQueries::set_media_lists_wanted(const Context& ctx, Time at,
                                                std::span<const int64_t> ids) const {
  if (ids.empty()) return ok();
  return self(this).exec(ctx, "UPDATE media_lists SET wanted_at = ? WHERE id IN (/*IDS*/)",
                         format_time(at), Ids(ids));
}

// Wipes the traces of earlier failures, so a later failure starts from zero. Without a
// next_fetch_at the list is no longer picked up as due.
Status MediaListQueries::set_media_list_fetched(const Context& ctx, int64_t id,
                                                std::optional<Time> fetched_at,
                                                std::optional<Time> next_fetch_at,
                                                std::string_view source_url) const {
  return self(this).exec(
      ctx,
      "UPDATE media_lists SET fetched_at = ?, next_fetch_at = ?, source_url = ?, error = NULL, "
      "error_at = NULL, failures = 0 WHERE id = ?",
      time_text(fetched_at), time_text(next_fetch_at), source_url, id);
}

// fetched_at is not written, so the time of the last good fetch survives. failures is stored as
// given, not added to, so the caller has to work out the new count.
Status MediaListQueries::set_media_list_failed(const Context& ctx, int64_t id,
                                               std::optional<std::string> error,
                                               std::optional<Time> error_at, int64_t failures,
                                               std::optional<Time> next_fetch_at) const {
  return self(this).exec(
      ctx,
      "UPDATE media_lists SET error = ?, error_at = ?, failures = ?, next_fetch_at = ? "
      "WHERE id = ?",
      error, time_text(error_at), failures, time_text(next_fetch_at), id);
}

// Gives one row per list and media type, with the number of entries and how many of them lack a
// usable TMDB id: movie entries with ids 5, NULL and 0 give 3 and 2. A list without entries has no
// row at all.
Result<std::vector<CountMediaListEntriesRow>> MediaListQueries::count_media_list_entries(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  if (list_ids.empty()) return std::vector<CountMediaListEntriesRow>{};
  return self(this).query_all<CountMediaListEntriesRow>(
      ctx,
      "SELECT list_id, media_type, count(*), "
      "SUM(CASE WHEN tmdb_id IS NULL OR tmdb_id <= 0 THEN 1 ELSE 0 END) "
      "FROM media_list_entries WHERE list_id IN (/*IDS*/) GROUP BY list_id, media_type",
      Ids(list_ids));
}

// The entries are found by list through the key (the unary plus keeps the
// planner off the (media_type, tmdb_id) index), the titles by TMDB id. A
// saved entry whose title had a present file by the time it was saved needs
// no earliest file: the first such file found settles it, so a title long
// in the library costs one look-up instead of a walk over every file (for a
// show, every episode). A title without a present file drops out. So a
// row's arrived_at is then the saved time, not the earliest file's: the
// later of the two is all a reader takes.
namespace {

// present is used twice, once with another AND added, so it must end inside a WHERE clause, call
// the file f and refer to the title as t. For an entry saved on 10 June, files added on 1 and 20
// June give 10 June; files added on 20 and 25 June give 20 June. An unsaved entry takes the
// earliest file. With no file MIN is NULL, which the last WHERE drops. A title in two libraries
// gives two rows of equal rank.
std::string ranks_sql(std::string_view titles, std::string_view media_type,
                      std::string_view present) {
  return fmt::format(
      "WITH r AS MATERIALIZED (SELECT e.list_id, e.rank, t.id, t.library_id, e.added_at, "
      "CASE WHEN e.added_at IS NOT NULL AND EXISTS (SELECT 1 FROM {2} AND "
      "f.added_at <= e.added_at) THEN e.added_at ELSE (SELECT MIN(f.added_at) FROM {2}) END "
      "AS arrived_at "
      "FROM media_list_entries e CROSS JOIN {0} t ON t.tmdb_id = e.tmdb_id "
      "WHERE +e.media_type = '{1}' AND e.list_id IN (/*IDS*/)) "
      "SELECT * FROM r WHERE arrived_at IS NOT NULL ORDER BY list_id, rank, library_id, id",
      titles, media_type, present);
}

}  // namespace

Result<std::vector<ListMediaListRanksRow>> MediaListQueries::list_media_list_movie_ranks(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  // The movie's files are reached directly through movie_id, and the named index is required, not
  // just preferred.
  static const std::string sql =
      ranks_sql("movies", "movie",
                "media_files f INDEXED BY media_files_movie_status_idx WHERE f.movie_id = t.id AND "
                "f.status = 'present'");
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(ctx, sql, Ids(list_ids));
}

Result<std::vector<ListMediaListRanksRow>> MediaListQueries::list_media_list_show_ranks(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  // A show's files are reached through its episodes, and one present file is enough. The CROSS
  // JOINs hold SQLite to that order, and the WHERE stands last so that ranks_sql can add its
  // condition.
  static const std::string sql = ranks_sql(
      "shows", "tv",
      "episodes ep CROSS JOIN episode_files ef ON ef.episode_id = ep.id CROSS JOIN media_files f "
      "ON f.id = ef.media_file_id AND f.status = 'present' WHERE ep.show_id = t.id");
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(ctx, sql, Ids(list_ids));
}

}  // namespace vc::db
