/*
 * Holds the SQL for per-person viewing limits: a versioned settings row, the folder and title
 * decisions beside it, and the stored list of what the person can see. Each method runs one
 * statement through self(this), so replacing a set of decisions means a delete followed by
 * inserts, and the caller groups them in a transaction. Settings are guarded by a version number
 * that the update both checks and raises. The last three reads take in the whole library without a
 * user filter; the visible list is worked out from them elsewhere and written back through the
 * insert and delete methods here.
 */
#include "db/viewer_limit_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Kept in the order of UserLimit's members, because result columns fill a struct by position: the
// unaliased COALESCE columns in list_limit_files could not be matched by name. A new column has to
// go in the same place here and in the struct.
constexpr std::string_view kUserLimitColumns =
    "user_id, all_folders, max_quality, convert_above, rating_band, movie_ratings, show_ratings, "
    "hide_unrated, live_tv, version, saved_by, saved_at";

}  // namespace

Result<UserLimit> ViewerLimitQueries::get_user_limits(const Context& ctx, int64_t user_id) const {
  // Formatted once, on the first call; C++ makes this initialisation of a local static run once
  // even when threads race to it.
  static const std::string sql =
      fmt::format("SELECT {} FROM user_limits WHERE user_id = ?", kUserLimitColumns);
  return self(this).query_one<UserLimit>(ctx, sql, user_id);
}

Result<std::vector<UserLimit>> ViewerLimitQueries::list_user_limits(const Context& ctx) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM user_limits ORDER BY user_id", kUserLimitColumns);
  return self(this).query_all<UserLimit>(ctx, sql);
}

Status ViewerLimitQueries::insert_user_limits(const Context& ctx, int64_t user_id,
                                              const UserLimitsParams& p) const {
  // The version is the literal 1, so the first update must expect 1 and leaves 2. saved_at is not
  // in the list, so the table's own default supplies it.
  return self(this).exec(
      ctx,
      "INSERT INTO user_limits (user_id, all_folders, max_quality, convert_above, rating_band, "
      "movie_ratings, show_ratings, hide_unrated, live_tv, saved_by, version) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
      user_id, p.all_folders, p.max_quality, p.convert_above, p.rating_band, p.movie_ratings,
      p.show_ratings, p.hide_unrated, p.live_tv, p.saved_by);
}

Result<int64_t> ViewerLimitQueries::update_user_limits(const Context& ctx,
                                                       const UserLimitsParams& p, int64_t user_id,
                                                       int64_t expected_version) const {
  // Check and increment are one statement, so two saves from the same version cannot both match:
  // with 3 stored, the first call expecting 3 writes 4 and the second finds no row. No match is
  // still a successful result, so the caller has to test for 0. Every setting is overwritten, and
  // an unset movie_ratings becomes NULL instead of keeping the old list.
  return self(this).exec_rows(
      ctx,
      "UPDATE user_limits SET all_folders = ?, max_quality = ?, convert_above = ?, "
      "rating_band = ?, movie_ratings = ?, show_ratings = ?, hide_unrated = ?, live_tv = ?, "
      "saved_by = ?, version = version + 1, "
      "saved_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE user_id = ? AND version = ?",
      p.all_folders, p.max_quality, p.convert_above, p.rating_band, p.movie_ratings, p.show_ratings,
      p.hide_unrated, p.live_tv, p.saved_by, user_id, expected_version);
}

Status ViewerLimitQueries::delete_user_limits(const Context& ctx, int64_t user_id) const {
  // Names the settings row alone; folder, title and visible rows each have their own delete.
  return self(this).exec(ctx, "DELETE FROM user_limits WHERE user_id = ?", user_id);
}

Result<std::vector<ListUserLimitFoldersRow>> ViewerLimitQueries::list_user_limit_folders(
    const Context& ctx, int64_t user_id) const {
  return self(this).query_all<ListUserLimitFoldersRow>(
      ctx, "SELECT folder_id, allowed FROM user_limit_folders WHERE user_id = ? ORDER BY folder_id",
      user_id);
}

Status ViewerLimitQueries::insert_user_limit_folder(const Context& ctx, int64_t user_id,
                                                    int64_t folder_id, bool allowed) const {
  // A plain INSERT with no conflict clause, so a later save calls delete_user_limit_folders first;
  // otherwise the earlier decisions would still be in the table.
  return self(this).exec(
      ctx, "INSERT INTO user_limit_folders (user_id, folder_id, allowed) VALUES (?, ?, ?)", user_id,
      folder_id, allowed);
}

Status ViewerLimitQueries::delete_user_limit_folders(const Context& ctx, int64_t user_id) const {
  return self(this).exec(ctx, "DELETE FROM user_limit_folders WHERE user_id = ?", user_id);
}

Result<std::vector<ListUserLimitTitlesRow>> ViewerLimitQueries::list_user_limit_titles(
    const Context& ctx, int64_t user_id) const {
  return self(this).query_all<ListUserLimitTitlesRow>(
      ctx,
      "SELECT kind, tmdb_id, allow FROM user_limit_titles WHERE user_id = ? "
      "ORDER BY kind, tmdb_id",
      user_id);
}

Status ViewerLimitQueries::upsert_user_limit_title(const Context& ctx, int64_t user_id,
                                                   std::string_view kind, int64_t tmdb_id,
                                                   bool allow) const {
  // The conflict target needs a unique key on exactly these three columns. Saving ("movie", 5,
  // true) and then ("movie", 5, false) leaves one row with allow 0.
  return self(this).exec(
      ctx,
      "INSERT INTO user_limit_titles (user_id, kind, tmdb_id, allow) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (user_id, kind, tmdb_id) DO UPDATE SET allow = excluded.allow",
      user_id, kind, tmdb_id, allow);
}

Status ViewerLimitQueries::delete_user_limit_titles(const Context& ctx, int64_t user_id) const {
  return self(this).exec(ctx, "DELETE FROM user_limit_titles WHERE user_id = ?", user_id);
}

Result<std::vector<ListUserVisibleTitlesRow>> ViewerLimitQueries::list_user_visible_titles(
    const Context& ctx, int64_t user_id) const {
  // Unordered, so a caller that compares this set with another sorts it first; the row type's <=>
  // is there for that.
  return self(this).query_all<ListUserVisibleTitlesRow>(
      ctx, "SELECT kind, item_id FROM user_visible_titles WHERE user_id = ?", user_id);
}

Status ViewerLimitQueries::insert_user_visible_title(const Context& ctx, int64_t user_id,
                                                     std::string_view kind, int64_t item_id) const {
  return self(this).exec(
      ctx, "INSERT INTO user_visible_titles (user_id, kind, item_id) VALUES (?, ?, ?)", user_id,
      kind, item_id);
}

Status ViewerLimitQueries::delete_user_visible_title(const Context& ctx, int64_t user_id,
                                                     std::string_view kind, int64_t item_id) const {
  // Returns a Status and no row count, so deleting an entry that is not there also succeeds.
  return self(this).exec(
      ctx, "DELETE FROM user_visible_titles WHERE user_id = ? AND kind = ? AND item_id = ?",
      user_id, kind, item_id);
}

Status ViewerLimitQueries::delete_user_visible_titles(const Context& ctx, int64_t user_id) const {
  return self(this).exec(ctx, "DELETE FROM user_visible_titles WHERE user_id = ?", user_id);
}

Result<std::vector<ListLimitFilesRow>> ViewerLimitQueries::list_limit_files(
    const Context& ctx) const {
  // A file linked to two episodes comes back twice with the same id, so ids are not unique in the
  // result. COALESCE is needed because episode_id and show_id are plain integers in the row type;
  // height and movie_id stay NULL and land in optionals.
  return self(this).query_all<ListLimitFilesRow>(
      ctx,
      "SELECT f.id, f.path, f.height, f.movie_id, COALESCE(ef.episode_id, 0), "
      "COALESCE(e.show_id, 0) FROM media_files f "
      "LEFT JOIN episode_files ef ON ef.media_file_id = f.id "
      "LEFT JOIN episodes e ON e.id = ef.episode_id "
      "WHERE f.status = 'present' AND f.extra_kind IS NULL");
}

Result<std::vector<ListLimitMoviesRow>> ViewerLimitQueries::list_limit_movies(
    const Context& ctx) const {
  return self(this).query_all<ListLimitMoviesRow>(
      ctx, "SELECT id, tmdb_id, title, year, poster_path, content_rating FROM movies");
}

Result<std::vector<ListLimitShowsRow>> ViewerLimitQueries::list_limit_shows(
    const Context& ctx) const {
  // The row type is an alias of the movie one, so both column lists have to change together.
  return self(this).query_all<ListLimitShowsRow>(
      ctx, "SELECT id, tmdb_id, title, year, poster_path, content_rating FROM shows");
}

}  // namespace vc::db
