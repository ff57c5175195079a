#include "db/media_list_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {

namespace {

constexpr std::string_view kMediaListColumns =
    "id, owner_id, created_by, screen, name, source_kind, params, media_type, entry_limit, "
    "source_url, fetched_at, next_fetch_at, error, error_at, failures, wanted_at, created_at, "
    "updated_at, remove_watched";

}  // namespace

Result<MediaList> MediaListQueries::get_media_list(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_lists WHERE id = ?", kMediaListColumns);
  return self(this).query_one<MediaList>(ctx, sql, id);
}

Result<int64_t> MediaListQueries::delete_media_list(const Context& ctx, int64_t id) const {
  return self(this).exec_rows(ctx, "DELETE FROM media_lists WHERE id = ?", id);
}

Status MediaListQueries::touch_media_list(const Context& ctx, std::string_view at,
                                          int64_t id) const {
  return self(this).exec(
      ctx, "UPDATE media_lists SET updated_at = ?1, fetched_at = ?1 WHERE id = ?2", at, id);
}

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
// planner off the (media_type, tmdb_id) index), the titles by TMDB id.
Result<std::vector<ListMediaListRanksRow>> MediaListQueries::list_media_list_movie_ranks(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(
      ctx,
      "SELECT e.list_id, e.rank, m.id, m.library_id, e.added_at, "
      "(SELECT MIN(f.added_at) FROM media_files f WHERE f.movie_id = m.id AND "
      "f.status = 'present') "
      "FROM media_list_entries e CROSS JOIN movies m ON m.tmdb_id = e.tmdb_id "
      "WHERE +e.media_type = 'movie' AND EXISTS (SELECT 1 FROM media_files f "
      "WHERE f.movie_id = m.id AND f.status = 'present') AND e.list_id IN (/*IDS*/) "
      "ORDER BY e.list_id, e.rank, m.library_id, m.id",
      Ids(list_ids));
}

Result<std::vector<ListMediaListRanksRow>> MediaListQueries::list_media_list_show_ranks(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(
      ctx,
      "SELECT e.list_id, e.rank, s.id, s.library_id, e.added_at, "
      "(SELECT MIN(f.added_at) FROM episodes ep CROSS JOIN episode_files ef ON "
      "ef.episode_id = ep.id CROSS JOIN media_files f ON f.id = ef.media_file_id AND "
      "f.status = 'present' WHERE ep.show_id = s.id) "
      "FROM media_list_entries e CROSS JOIN shows s ON s.tmdb_id = e.tmdb_id "
      "WHERE +e.media_type = 'tv' AND EXISTS (SELECT 1 FROM episodes ep "
      "CROSS JOIN episode_files ef ON ef.episode_id = ep.id CROSS JOIN media_files f ON "
      "f.id = ef.media_file_id AND f.status = 'present' WHERE ep.show_id = s.id) "
      "AND e.list_id IN (/*IDS*/) "
      "ORDER BY e.list_id, e.rank, s.library_id, s.id",
      Ids(list_ids));
}

}  // namespace vc::db
