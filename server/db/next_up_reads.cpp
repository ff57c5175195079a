#include "db/next_up_reads.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// The episode (alias e) has a present file.
// Driven from the episode's file links, each file then by its key: left to
// the planner without statistics, the probe starts from every present file
// of the server (seconds for one person's counts on a large catalogue).
constexpr std::string_view kHasPresentFile =
    "EXISTS (SELECT 1 FROM episode_files ef CROSS JOIN media_files f ON f.id = ef.media_file_id "
    "WHERE ef.episode_id = e.id AND f.status = 'present')";

// recent: shows with a regular episode finished in the window, imports
// aside. premieres: shows whose new season's first episode arrived in it.
// candidates: each such show once, with its newest finish.
constexpr std::string_view kCandidates =
    "recent AS ("
    "SELECT e.show_id AS show_id, MAX(ws.updated_at) AS finished_at "
    "FROM watch_state ws INDEXED BY watch_state_finished_idx "
    "CROSS JOIN episodes e ON e.id = ws.item_id "
    "CROSS JOIN seasons se ON se.id = e.season_id "
    "WHERE ws.user_id = ?1 AND ws.updated_at >= ?2 AND ws.item_type = 'episode' "
    "AND ws.completed = 1 AND se.number > 0 "
    "AND NOT EXISTS (SELECT 1 FROM watch_guards g WHERE g.user_id = ?1 "
    "AND g.item_type = 'episode' AND g.item_id = ws.item_id AND g.owner = 'import') "
    "GROUP BY e.show_id), "
    "premieres AS ("
    "SELECT sh.id AS show_id, '' AS finished_at "
    "FROM episode_arrivals a INDEXED BY episode_arrivals_premiere_idx "
    "CROSS JOIN shows sh ON sh.tmdb_id = a.tmdb_id "
    "WHERE a.arrived_at >= ?2 AND a.quiet = 0 AND a.number = 1 AND a.season > 1), "
    "candidates AS ("
    "SELECT show_id, MAX(finished_at) AS finished_at FROM "
    "(SELECT show_id, finished_at FROM recent UNION ALL "
    "SELECT show_id, finished_at FROM premieres) GROUP BY show_id), ";

}  // namespace

namespace detail {

std::string next_episodes_sql(std::string_view candidates) {
  // places/furthest: the person's furthest finished regular episode of each
  // candidate (imports count here), walking the show's seasons and episodes
  // from the end and probing the person's state. next: the first later
  // visible episode with a present file, walking forward from the place, so
  // both stop at their first hit.
  return fmt::format(
      "WITH {}"
      "places AS ("
      "SELECT c.show_id AS show_id, c.finished_at AS finished_at, "
      "(SELECT e.id FROM seasons se CROSS JOIN episodes e ON e.season_id = se.id "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE se.show_id = c.show_id AND se.number > 0 "
      "AND ws.completed = 1 ORDER BY se.number DESC, e.number DESC LIMIT 1) AS place "
      "FROM candidates c), "
      "furthest AS ("
      "SELECT p.show_id AS show_id, p.finished_at AS finished_at, se.number AS season, "
      "e.number AS number FROM places p CROSS JOIN episodes e ON e.id = p.place "
      "CROSS JOIN seasons se ON se.id = e.season_id), "
      "next AS ("
      "SELECT p.show_id AS show_id, p.finished_at AS finished_at, "
      "(SELECT e.id FROM seasons se CROSS JOIN episodes e ON e.season_id = se.id "
      "WHERE se.show_id = p.show_id AND se.number >= p.season "
      "AND (se.number > p.season OR e.number > p.number) "
      "AND {} AND {} ORDER BY se.number, e.number LIMIT 1) AS episode_id "
      "FROM furthest p) "
      "SELECT n.show_id, n.finished_at, e.id, e.number, e.title, e.still_path, e.overview, "
      "e.runtime_min, se.number, sh.title, sh.poster_path, sh.backdrop_path, "
      "sh.content_rating, sh.tmdb_id, f.id, f.duration_ms, f.added_at, "
      "COALESCE(a.arrived_at, '') "
      "FROM next n CROSS JOIN episodes e ON e.id = n.episode_id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "CROSS JOIN shows sh ON sh.id = e.show_id "
      "CROSS JOIN media_files f ON f.id = (SELECT MAX(pf.id) FROM episode_files ef "
      "JOIN media_files pf ON pf.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND pf.status = 'present') "
      "LEFT JOIN episode_arrivals a ON a.tmdb_id = sh.tmdb_id AND a.season = se.number "
      "AND a.number = e.number AND a.quiet = 0 "
      "WHERE NOT EXISTS (SELECT 1 FROM continue_hidden_shows h WHERE h.user_id = ?1 "
      "AND h.show_id = n.show_id) "
      "AND NOT EXISTS (SELECT 1 FROM watch_state ws WHERE ws.user_id = ?1 "
      "AND ws.item_type = 'episode' AND ws.item_id = e.id AND ws.position_ms > 0) "
      "AND (n.finished_at >= ?2 OR (e.number = 1 AND a.arrived_at >= ?2))",
      candidates, kHasPresentFile, viewer_visible(3, "episode", "e.id"));
}

std::string all_next_episodes_sql() {
  return next_episodes_sql(kCandidates);
}

}  // namespace detail

Result<std::vector<NextCandidate>> list_next_candidates(const QueryCore& q, const Context& ctx,
                                                        int64_t user_id, std::string_view since) {
  // Only announced arrivals can put a card after its show's finish, and
  // only those in the window give one (a card's time is the later of the
  // two).
  static const std::string sql = fmt::format(
      "WITH {}"
      "shown AS (SELECT c.show_id AS show_id, c.finished_at AS finished_at, "
      "(SELECT MAX(a.arrived_at) FROM shows sh CROSS JOIN episode_arrivals a "
      "INDEXED BY episode_arrivals_announced_idx ON a.tmdb_id = sh.tmdb_id AND a.quiet = 0 "
      "WHERE sh.id = c.show_id AND a.arrived_at >= ?2) AS arrived FROM candidates c) "
      "SELECT show_id, finished_at, COALESCE(arrived, '') FROM shown ORDER BY show_id",
      kCandidates);
  return q.query_all<NextCandidate>(ctx, sql, user_id, since);
}

Result<std::vector<NextCandidate>> list_next_candidates_from(const QueryCore& q, const Context& ctx,
                                                             int64_t user_id,
                                                             std::string_view since,
                                                             std::string_view from) {
  // A candidate's bound is its newest finish or its newest announced
  // arrival, so it reaches `from` only through a finish or an arrival at or
  // after it: those few rows name the shows, read from the newest end of
  // the person's finishes and of the arrivals. A show named by a finish has
  // its newest finish among them; one named only by an arrival has its
  // finishes (all older) read through its own episodes, and is kept, as
  // every candidate is, only for a finish in the window or a premiere.
  static const std::string sql =
      "WITH late_finished AS ("
      "SELECT e.show_id AS show_id, MAX(ws.updated_at) AS finished_at "
      "FROM watch_state ws INDEXED BY watch_state_finished_idx "
      "CROSS JOIN episodes e ON e.id = ws.item_id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "WHERE ws.user_id = ?1 AND ws.updated_at >= max(?2, ?3) AND ws.item_type = 'episode' "
      "AND ws.completed = 1 AND se.number > 0 "
      "AND NOT EXISTS (SELECT 1 FROM watch_guards g WHERE g.user_id = ?1 "
      "AND g.item_type = 'episode' AND g.item_id = ws.item_id AND g.owner = 'import') "
      "GROUP BY e.show_id), "
      "late_arrived AS ("
      "SELECT DISTINCT sh.id AS show_id, sh.tmdb_id AS tmdb_id "
      "FROM episode_arrivals a INDEXED BY episode_arrivals_arrived_idx "
      "CROSS JOIN shows sh ON sh.tmdb_id = a.tmdb_id "
      "WHERE a.quiet = 0 AND a.arrived_at >= max(?2, ?3) "
      "AND sh.id NOT IN (SELECT show_id FROM late_finished)), "
      "arrived_only AS MATERIALIZED ("
      "SELECT l.show_id AS show_id, l.tmdb_id AS tmdb_id, "
      "(SELECT MAX(ws.updated_at) FROM seasons se CROSS JOIN episodes e ON e.season_id = se.id "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE se.show_id = l.show_id AND se.number > 0 "
      "AND ws.completed = 1 AND ws.updated_at >= ?2 "
      "AND NOT EXISTS (SELECT 1 FROM watch_guards g WHERE g.user_id = ?1 "
      "AND g.item_type = 'episode' AND g.item_id = ws.item_id AND g.owner = 'import')) "
      "AS finished_at FROM late_arrived l), "
      "late AS ("
      "SELECT show_id, finished_at FROM late_finished UNION ALL "
      "SELECT show_id, COALESCE(finished_at, '') FROM arrived_only o "
      "WHERE o.finished_at IS NOT NULL OR EXISTS (SELECT 1 FROM episode_arrivals a "
      "WHERE a.tmdb_id = o.tmdb_id "
      "AND a.arrived_at >= ?2 AND a.quiet = 0 AND a.number = 1 AND a.season > 1)) "
      "SELECT c.show_id, c.finished_at, COALESCE((SELECT MAX(a.arrived_at) FROM shows sh "
      "CROSS JOIN episode_arrivals a INDEXED BY episode_arrivals_announced_idx "
      "ON a.tmdb_id = sh.tmdb_id AND a.quiet = 0 WHERE sh.id = c.show_id "
      "AND a.arrived_at >= ?2), '') FROM late c ORDER BY c.show_id";
  return q.query_all<NextCandidate>(ctx, sql, user_id, since, from);
}

Result<bool> next_card_could_reach(const QueryCore& q, const Context& ctx, int64_t user_id,
                                   std::string_view at) {
  // A card's time is its show's newest finish or the show's newest
  // announced arrival, whichever is later: neither can be newer than the
  // person's newest finish or the newest arrival of all.
  return q.query_one<bool>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM watch_state INDEXED BY watch_state_finished_idx "
      "WHERE user_id = ?1 AND updated_at >= ?2 AND item_type = 'episode' AND completed = 1) "
      "OR EXISTS (SELECT 1 FROM episode_arrivals INDEXED BY episode_arrivals_arrived_idx "
      "WHERE quiet = 0 AND arrived_at >= ?2)",
      user_id, at);
}

Result<std::vector<ListNextEpisodesRow>> list_next_episodes_of(
    const QueryCore& q, const Context& ctx, int64_t user_id, std::string_view since, int64_t viewer,
    std::span<const NextCandidate> candidates) {
  static const std::string sql = detail::next_episodes_sql(
      "given AS (SELECT value AS pair FROM json_each(?4)), "
      "candidates AS (SELECT json_extract(pair, '$[0]') AS show_id, "
      "json_extract(pair, '$[1]') AS finished_at FROM given), ");
  if (candidates.empty()) return std::vector<ListNextEpisodesRow>{};
  boost::json::array pairs;
  pairs.reserve(candidates.size());
  for (const NextCandidate& c : candidates)
    pairs.push_back(boost::json::array{c.show_id, boost::json::string(c.finished_at)});
  return q.query_all<ListNextEpisodesRow>(ctx, sql, user_id, since, viewer,
                                          boost::json::serialize(pairs));
}

}  // namespace vc::db
