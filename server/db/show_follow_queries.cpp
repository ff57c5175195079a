/*
 * Records which shows a user follows and when episodes arrive, and joins the two into feeds of new
 * episodes. Follows and arrivals meet on the TMDB id, not on a library's own show row, so a follow
 * holds across libraries and copies. Each follow stores since_arrival, an arrival id, and the
 * feeds take just the arrivals with a higher one. Both feeds are built by one SQL template, which
 * also picks the episode copy to show and hides what the user has finished.
 */
#include "db/show_follow_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// The episode rows of arrival a (any library): shows xs, seasons xse, episodes x.
constexpr std::string_view kArrivalEpisodes =
    "shows xs CROSS JOIN seasons xse ON xse.show_id = xs.id AND xse.number = a.season "
    "CROSS JOIN episodes x ON x.season_id = xse.id AND x.number = a.number "
    "WHERE xs.tmdb_id = a.tmdb_id";

// The feeds over the person's follows (?{person}), each follow's arrivals
// through the (tmdb_id, id) index, then the one chosen episode row: the
// arrival's own when it qualifies, else the qualifying copy with the lowest
// id. An arrival the person finished in any library drops out.
std::string feed_sql(std::string_view columns, std::string_view cursor, int viewer, int person,
                     int since, std::string_view order) {
  // SQLite keeps CROSS JOIN tables in the written order, so the follows drive the search, and
  // INDEXED BY makes the statement fail if that index can't be used. The {2} text ends inside a
  // WHERE, so whatever follows it must start with AND; the cursor must too, unless it is empty. A
  // copy qualifies when it has a present file and the viewer may see it. If none does, both
  // subqueries give NULL, the join on e.id matches nothing and the arrival drops out. The finished
  // check skips these conditions, so a copy without files still counts as watched.
  return fmt::format(
      "SELECT {0} FROM show_follows sf "
      "CROSS JOIN episode_arrivals a INDEXED BY episode_arrivals_follow_idx "
      "ON a.tmdb_id = sf.tmdb_id AND a.id > sf.since_arrival{1} "
      "CROSS JOIN episodes e ON e.id = COALESCE("
      "(SELECT x.id FROM {2} AND x.id = a.episode_id AND {3}), "
      "(SELECT MIN(x.id) FROM {2} AND {3})) "
      "CROSS JOIN shows sh ON sh.id = e.show_id "
      "WHERE sf.user_id = ?{4} AND a.quiet = 0 AND a.arrived_at >= ?{5} "
      "AND NOT EXISTS (SELECT 1 FROM {2} AND EXISTS (SELECT 1 FROM watch_state ws "
      "WHERE ws.user_id = ?{4} AND ws.item_type = 'episode' AND ws.item_id = x.id "
      "AND ws.completed = 1)) {6}",
      columns, cursor, kArrivalEpisodes,
      fmt::format("EXISTS (SELECT 1 FROM episode_files ef JOIN media_files f "
                  "ON f.id = ef.media_file_id WHERE ef.episode_id = x.id "
                  "AND f.status = 'present') AND {}",
                  viewer_visible(viewer, "episode", "x.id")),
      person, since, order);
}

}  // namespace

Result<int64_t> ShowFollowQueries::insert_show_follow(const Context& ctx, int64_t user_id,
                                                      int64_t tmdb_id, std::string_view title,
                                                      int64_t since_arrival,
                                                      std::string_view created_at) const {
  // Returns 1 for a new follow and 0 when the user already follows the show. The old row then
  // keeps its title, since_arrival and created_at, so following again doesn't move the point where
  // the feeds start.
  return self(this).exec_rows(
      ctx,
      "INSERT INTO show_follows (user_id, tmdb_id, title, since_arrival, created_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, tmdb_id) DO NOTHING",
      user_id, tmdb_id, title, since_arrival, created_at);
}

Result<int64_t> ShowFollowQueries::delete_show_follow(const Context& ctx, int64_t user_id,
                                                      int64_t tmdb_id) const {
  return self(this).exec_rows(ctx, "DELETE FROM show_follows WHERE user_id = ? AND tmdb_id = ?",
                              user_id, tmdb_id);
}

Result<bool> ShowFollowQueries::is_following_show(const Context& ctx, int64_t user_id,
                                                  int64_t tmdb_id) const {
  // EXISTS yields a row either way, so not following comes back as false and not as kNoRows.
  return self(this).query_one<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM show_follows WHERE user_id = ? AND tmdb_id = ?)", user_id,
      tmdb_id);
}

Result<int64_t> ShowFollowQueries::count_show_follows(const Context& ctx, int64_t user_id) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM show_follows WHERE user_id = ?",
                                       user_id);
}

Result<std::vector<int64_t>> ShowFollowQueries::list_followed_tmdb_ids(const Context& ctx,
                                                                       int64_t user_id) const {
  return self(this).query_all<int64_t>(ctx, "SELECT tmdb_id FROM show_follows WHERE user_id = ?",
                                       user_id);
}

Result<std::vector<ListShowFollowsRow>> ShowFollowQueries::list_show_follows(
    const Context& ctx, int64_t viewer, int64_t user_id) const {
  // The LEFT JOINs keep a follow in the list even when the viewer can see no copy of the show or
  // nothing has arrived. sh is the visible copy with the lowest id, while the EXISTS column
  // ignores visibility and tells whether any library has the show. la is the newest arrival by id,
  // quiet ones included, unlike in the feeds. The viewer is bound as ?1 and the owner of the
  // follows as ?2, so the two may differ.
  static const std::string sql = fmt::format(
      "SELECT sf.tmdb_id, sf.title, sf.created_at, sh.id, sh.title, sh.poster_path, "
      "la.arrived_at, la.season, la.number, le.title, "
      "EXISTS (SELECT 1 FROM shows x WHERE x.tmdb_id = sf.tmdb_id) "
      "FROM show_follows sf "
      "LEFT JOIN shows sh ON sh.id = (SELECT MIN(s.id) FROM shows s "
      "WHERE s.tmdb_id = sf.tmdb_id AND {}) "
      "LEFT JOIN episode_arrivals la ON la.id = (SELECT MAX(id) FROM episode_arrivals "
      "WHERE tmdb_id = sf.tmdb_id) "
      "LEFT JOIN episodes le ON le.id = la.episode_id "
      "WHERE sf.user_id = ?2 "
      "ORDER BY sf.created_at DESC, sf.since_arrival DESC, sf.tmdb_id DESC",
      viewer_visible(1, "show", "s.id"));
  return self(this).query_all<ListShowFollowsRow>(ctx, sql, viewer, user_id);
}

Result<int64_t> ShowFollowQueries::latest_arrival_id(const Context& ctx) const {
  // MAX over an empty table is NULL, which COALESCE turns into 0. A follow stored with this result
  // as since_arrival starts after everything recorded so far: with 42, the first arrival it can
  // show is 43.
  return self(this).query_one<int64_t>(ctx, "SELECT COALESCE(MAX(id), 0) FROM episode_arrivals");
}

Status ShowFollowQueries::record_episode_arrival(const Context& ctx, std::string_view arrived_at,
                                                 bool quiet, int64_t episode_id) const {
  // The unique (tmdb_id, season, number) keeps one arrival per TMDB episode
  // even under concurrent writers.
  return self(this).exec(
      ctx,
      "INSERT INTO episode_arrivals (tmdb_id, season, number, episode_id, arrived_at, quiet) "
      "SELECT sh.tmdb_id, se.number, e.number, e.id, ?1, ?2 FROM episodes e "
      "JOIN seasons se ON se.id = e.season_id JOIN shows sh ON sh.id = e.show_id "
      "WHERE e.id = ?3 AND e.file_named = 0 "
      "ON CONFLICT (tmdb_id, season, number) DO NOTHING",
      arrived_at, quiet, episode_id);
}

Status ShowFollowQueries::adopt_episode_arrival(const Context& ctx, int64_t episode_id) const {
  // Links an arrival that has no episode row to this one, matched by TMDB id, season and number.
  // Its id, date and quiet flag stay, so it keeps its place in the feeds. An arrival that already
  // has an episode is left alone. When the subquery finds no row the comparison is NULL, and
  // nothing is updated.
  return self(this).exec(
      ctx,
      "UPDATE episode_arrivals SET episode_id = ?1 WHERE episode_id IS NULL "
      "AND (tmdb_id, season, number) = (SELECT sh.tmdb_id, se.number, e.number FROM episodes e "
      "JOIN seasons se ON se.id = e.season_id JOIN shows sh ON sh.id = e.show_id "
      "WHERE e.id = ?1 AND e.file_named = 0)",
      episode_id);
}

Result<std::string> ShowFollowQueries::get_media_file_added_at(const Context& ctx,
                                                               int64_t media_file_id) const {
  return self(this).query_one<std::string>(ctx, "SELECT added_at FROM media_files WHERE id = ?",
                                           media_file_id);
}

Result<std::vector<ListFollowedArrivalsRow>> ShowFollowQueries::list_followed_arrivals(
    const Context& ctx, int64_t after, int64_t up_to, int64_t viewer, int64_t user_id,
    std::string_view since, int64_t limit) const {
  // The range leaves out after and includes up_to: 10 and 20 give arrivals 11 to 20. Rising ids
  // let a caller cut off by the limit go on from the last id it received. The numbers 3, 4 and 5
  // must match the positions of viewer, user_id and since in the call below, since the cursor
  // takes ?1 and ?2 and the limit ?6.
  static const std::string sql = feed_sql(
      "a.id, a.tmdb_id, a.arrived_at, a.season, a.number, e.id, e.show_id, e.title, "
      "e.still_path, sh.title, sh.poster_path",
      " AND a.id > ?1 AND a.id <= ?2", 3, 4, 5, "ORDER BY a.id LIMIT ?6");
  return self(this).query_all<ListFollowedArrivalsRow>(ctx, sql, after, up_to, viewer, user_id,
                                                       since, limit);
}

Result<std::vector<ListNewestFollowedArrivalsRow>> ShowFollowQueries::list_newest_followed_arrivals(
    const Context& ctx, int64_t viewer, int64_t user_id, std::string_view since,
    int64_t limit) const {
  // With no cursor the parameters start at ?1 for the viewer. The last column picks the present
  // file with the greatest height: "height IS NULL" is 0 for known heights, so they sort first,
  // and files of NULL, 720 and 1080 give the 1080 one. COALESCE keeps the column a number if no
  // file is found.
  static const std::string sql = feed_sql(
      "a.id, a.tmdb_id, a.arrived_at, a.season, a.number, e.id, e.show_id, e.title, e.overview, "
      "e.air_date, e.still_path, e.runtime_min, sh.title, sh.poster_path, sh.backdrop_path, "
      "COALESCE((SELECT f.id FROM episode_files ef JOIN media_files f "
      "ON f.id = ef.media_file_id WHERE ef.episode_id = e.id AND f.status = 'present' "
      "ORDER BY f.height IS NULL, f.height DESC LIMIT 1), 0)",
      "", 1, 2, 3, "ORDER BY a.id DESC LIMIT ?4");
  return self(this).query_all<ListNewestFollowedArrivalsRow>(ctx, sql, viewer, user_id, since,
                                                             limit);
}

}  // namespace vc::db
