/*
 * Stores and looks up season_maps rows, each tying a starting episode in a library folder to a
 * TMDB id, season and episode. The methods send their SQL through self(this), with arguments bound
 * in placeholder order. The reads share one column list and append their own filter and sort, so a
 * row has the same shape whichever way it is fetched.
 */
#include "db/season_map_queries.h"

#include "db/queries.h"

namespace vc::db {
namespace {

// Keep these columns in step with SeasonMap's fields. The trailing space lets a caller append its
// WHERE directly.
constexpr std::string_view kSelect =
    "SELECT library_id, folder, from_season, from_episode, tmdb_id, to_season, to_episode, "
    "created_at FROM season_maps ";

}  // namespace

Status SeasonMapQueries::upsert_season_map(const Context& ctx, int64_t library_id,
                                           std::string_view folder, int64_t from_season,
                                           int64_t from_episode, int64_t tmdb_id, int64_t to_season,
                                           int64_t to_episode) const {
  // The conflict target is the starting point, so a second write for it changes the row in place.
  // created_at is set here in the update branch alone; a fresh insert leaves it to the table.
  return self(this).exec(
      ctx,
      "INSERT INTO season_maps (library_id, folder, from_season, from_episode, tmdb_id, "
      "to_season, to_episode) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (library_id, folder, from_season, from_episode) DO UPDATE SET "
      "tmdb_id = excluded.tmdb_id, to_season = excluded.to_season, "
      "to_episode = excluded.to_episode, created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
      library_id, folder, from_season, from_episode, tmdb_id, to_season, to_episode);
}

Result<SeasonMap> SeasonMapQueries::get_season_map(const Context& ctx, int64_t library_id,
                                                   std::string_view folder, int64_t season,
                                                   int64_t episode) const {
  // A map has no stored end: it holds until the next start in the same season. With starts at 1
  // and 7, episode 6 takes the map from 1 and episode 12 the one from 7.
  static const std::string sql = std::string(kSelect) +
                                 "WHERE library_id = ? AND folder = ? AND from_season = ? "
                                 "AND from_episode <= ? ORDER BY from_episode DESC LIMIT 1";
  return self(this).query_one<SeasonMap>(ctx, sql, library_id, folder, season, episode);
}

Result<std::vector<SeasonMap>> SeasonMapQueries::list_folder_season_maps(
    const Context& ctx, int64_t library_id, std::string_view folder) const {
  static const std::string sql = std::string(kSelect) +
                                 "WHERE library_id = ? AND folder = ? "
                                 "ORDER BY from_season, from_episode";
  return self(this).query_all<SeasonMap>(ctx, sql, library_id, folder);
}

Result<std::vector<SeasonMap>> SeasonMapQueries::list_season_maps(const Context& ctx,
                                                                  int64_t library_id) const {
  static const std::string sql =
      std::string(kSelect) + "WHERE library_id = ? ORDER BY folder, from_season, from_episode";
  return self(this).query_all<SeasonMap>(ctx, sql, library_id);
}

Result<int64_t> SeasonMapQueries::delete_season_map(const Context& ctx, int64_t library_id,
                                                    std::string_view folder, int64_t from_season,
                                                    int64_t from_episode) const {
  // The starting point must match exactly, unlike in get_season_map: asking for episode 12 leaves
  // a map that starts at 7 alone. The result is the number of rows removed, 0 when there was none.
  return self(this).exec_rows(ctx,
                              "DELETE FROM season_maps WHERE library_id = ? AND folder = ? "
                              "AND from_season = ? AND from_episode = ?",
                              library_id, folder, from_season, from_episode);
}

}  // namespace vc::db
