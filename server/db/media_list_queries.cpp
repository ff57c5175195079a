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
  static const std::string sql =
      ranks_sql("movies", "movie",
                "media_files f INDEXED BY media_files_movie_status_idx WHERE f.movie_id = t.id AND "
                "f.status = 'present'");
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(ctx, sql, Ids(list_ids));
}

Result<std::vector<ListMediaListRanksRow>> MediaListQueries::list_media_list_show_ranks(
    const Context& ctx, std::span<const int64_t> list_ids) const {
  static const std::string sql = ranks_sql(
      "shows", "tv",
      "episodes ep CROSS JOIN episode_files ef ON ef.episode_id = ep.id CROSS JOIN media_files f "
      "ON f.id = ef.media_file_id AND f.status = 'present' WHERE ep.show_id = t.id");
  if (list_ids.empty()) return std::vector<ListMediaListRanksRow>{};
  return self(this).query_all<ListMediaListRanksRow>(ctx, sql, Ids(list_ids));
}

}  // namespace vc::db
