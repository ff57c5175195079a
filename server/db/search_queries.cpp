/*
 * Builds the SQL behind title search from shared text fragments and runs it through the query
 * helpers. Index queries and LIKE scans start from a search table aliased x and join its rowid to
 * the title, then apply the file and viewer conditions. The by-id queries load full records,
 * ratings, watch marks and files for ids found earlier. Fragments name fixed aliases (m, s, e, se,
 * x) and numbered placeholders, so a statement using one must declare those aliases and bind its
 * values in the same order.
 */
#include "db/search_queries.h"

#include <fmt/format.h>

#include "base/text.h"
#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// Needs a movies row aliased m. As an EXISTS test it keeps or drops the row without multiplying
// it: a movie with two present files still gives one hit.
constexpr std::string_view kMovieHasFile =
    "EXISTS (SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present')";
// The probes run from the title to its files (CROSS JOIN), never from
// every present file, whatever the statistics say.
constexpr std::string_view kShowHasFile =
    "EXISTS (SELECT 1 FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
    "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
    "WHERE e.show_id = s.id)";
// Tests the episode aliased e. One file may be linked to several episodes and one episode to
// several files, so the path goes through episode_files.
constexpr std::string_view kEpisodeHasFile =
    "EXISTS (SELECT 1 FROM episode_files ef CROSS JOIN media_files f ON f.id = ef.media_file_id "
    "AND f.status = 'present' WHERE ef.episode_id = e.id)";

// The column order must match the members described for SearchMovieTitlesRow, since rows are read
// by position. A NULL original_title makes its LIKE NULL, and 0 OR NULL is NULL too; COALESCE
// turns that into 0, so the last column stays a plain 0 or 1.
constexpr std::string_view kMovieHit =
    "m.id, m.title, m.original_title, m.year, "
    "(m.title LIKE ?1 OR COALESCE(m.original_title LIKE ?1, 0))";
// Same columns in the same order as the movie fragment, because the show row type is an alias of
// the movie one.
constexpr std::string_view kShowHit =
    "s.id, s.title, s.original_title, s.year, "
    "(s.title LIKE ?1 OR COALESCE(s.original_title LIKE ?1, 0))";
// Only the episode's own title decides the last column. The show's title is returned for display
// or ranking but not tested against ?1.
constexpr std::string_view kEpisodeHit =
    "e.id, e.title, e.number, se.number, s.title, (e.title LIKE ?1)";
// Expects the index row as x. SQLite keeps the left-to-right order of a CROSS JOIN, so index hits
// drive the loop and each hit looks up its episode, season and show by id.
constexpr std::string_view kEpisodeJoins =
    "CROSS JOIN episodes e ON e.id = x.rowid CROSS JOIN seasons se ON se.id = e.season_id "
    "CROSS JOIN shows s ON s.id = e.show_id";

// All three patterns must match. A caller with fewer words passes % for the spare ones, which
// matches any text; an empty pattern would match only empty text and so fail the whole group.
constexpr std::string_view kScanWords = "x.words LIKE ?2 AND x.words LIKE ?3 AND x.words LIKE ?4";

}  // namespace

std::string fts5_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Writes the extra quote before the character itself is copied: a"b comes out as "a""b". Empty
    // input gives just the two outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// An FTS5 table called like a function takes its argument as the MATCH expression. The index rowid
// is the movie id, so the join reaches the title directly. The like pattern does not filter here:
// it only sets legacy, and a hit with legacy 0 is still returned.
Result<std::vector<SearchMovieTitlesRow>> SearchQueries::search_movie_titles(const Context& ctx,
                                                                             std::string_view like,
                                                                             std::string_view match,
                                                                             int64_t viewer) const {
  // Formatted once, on the first call, and reused. That works because only constants are spliced
  // in; whatever changes between calls, the viewer included, is bound as a parameter.
  static const std::string sql = fmt::format(
      "SELECT {} FROM movies_search(CAST(?2 AS TEXT)) x CROSS JOIN movies m ON m.id = x.rowid "
      "WHERE {} AND {}",
      kMovieHit, kMovieHasFile, viewer_visible(3, "movie", "m.id"));
  // Bound by position: like is ?1, match ?2 and viewer ?3. The 3 given to viewer_visible has to
  // follow any change to this list.
  return self(this).query_all<SearchMovieTitlesRow>(ctx, sql, like, match, viewer);
}

Result<std::vector<SearchShowTitlesRow>> SearchQueries::search_show_titles(const Context& ctx,
                                                                           std::string_view like,
                                                                           std::string_view match,
                                                                           int64_t viewer) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM shows_search(CAST(?2 AS TEXT)) x CROSS JOIN shows s ON s.id = x.rowid "
      "WHERE {} AND {}",
      kShowHit, kShowHasFile, viewer_visible(3, "show", "s.id"));
  return self(this).query_all<SearchShowTitlesRow>(ctx, sql, like, match, viewer);
}

Result<std::vector<SearchEpisodeTitlesRow>> SearchQueries::search_episode_titles(
    const Context& ctx, std::string_view like, std::string_view match, int64_t viewer) const {
  // The fragment joins season and show as well, so a hit carries its season number and show title
  // without a second query.
  static const std::string sql = fmt::format(
      "SELECT {} FROM episodes_search(CAST(?2 AS TEXT)) x {} WHERE {} AND {}", kEpisodeHit,
      kEpisodeJoins, kEpisodeHasFile, viewer_visible(3, "episode", "e.id"));
  return self(this).query_all<SearchEpisodeTitlesRow>(ctx, sql, like, match, viewer);
}

// Without a MATCH argument this reads the index table row by row and tests each with LIKE, which
// also works for one or two characters. A row passes if all three word patterns match or if a
// plain title matches ?5. With no title pattern ?5 is NULL, its comparisons are NULL, and only the
// words can let a row in.
Result<std::vector<ScanMovieTitlesRow>> SearchQueries::scan_movie_titles(const Context& ctx,
                                                                         const TitleScan& s,
                                                                         int64_t viewer) const {
  // The outer parentheses around the OR group matter: AND binds tighter, so without them a word
  // match would skip the file and viewer conditions. Five patterns come first, which makes the
  // viewer ?6.
  static const std::string sql = fmt::format(
      "SELECT {} FROM movies_search x CROSS JOIN movies m ON m.id = x.rowid "
      "WHERE (({}) OR m.title LIKE ?5 OR m.original_title LIKE ?5) AND {} AND {}",
      kMovieHit, kScanWords, kMovieHasFile, viewer_visible(6, "movie", "m.id"));
  return self(this).query_all<ScanMovieTitlesRow>(ctx, sql, s.like, s.word1, s.word2, s.word3,
                                                  s.title, viewer);
}

Result<std::vector<ScanShowTitlesRow>> SearchQueries::scan_show_titles(const Context& ctx,
                                                                       const TitleScan& s,
                                                                       int64_t viewer) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM shows_search x CROSS JOIN shows s ON s.id = x.rowid "
      "WHERE (({}) OR s.title LIKE ?5 OR s.original_title LIKE ?5) AND {} AND {}",
      kShowHit, kScanWords, kShowHasFile, viewer_visible(6, "show", "s.id"));
  return self(this).query_all<ScanShowTitlesRow>(ctx, sql, s.like, s.word1, s.word2, s.word3,
                                                 s.title, viewer);
}

Result<std::vector<ScanEpisodeTitlesRow>> SearchQueries::scan_episode_titles(const Context& ctx,
                                                                             const TitleScan& s,
                                                                             int64_t viewer) const {
  // Episodes have one title to compare with ?5, so there is no original_title branch as in the
  // other two scans.
  static const std::string sql = fmt::format(
      "SELECT {} FROM episodes_search x {} WHERE (({}) OR e.title LIKE ?5) AND {} AND {}",
      kEpisodeHit, kEpisodeJoins, kScanWords, kEpisodeHasFile,
      viewer_visible(6, "episode", "e.id"));
  return self(this).query_all<ScanEpisodeTitlesRow>(ctx, sql, s.like, s.word1, s.word2, s.word3,
                                                    s.title, viewer);
}

Result<std::vector<int64_t>> SearchQueries::search_movie_ids(const Context& ctx,
                                                             std::string_view match) const {
  // The match expression is the only value bound, so it is ?1 here and not ?2 as in the title
  // searches.
  return self(this).query_all<int64_t>(ctx, "SELECT rowid FROM movies_search(CAST(?1 AS TEXT))",
                                       match);
}

Result<std::vector<int64_t>> SearchQueries::search_show_ids(const Context& ctx,
                                                            std::string_view match) const {
  return self(this).query_all<int64_t>(ctx, "SELECT rowid FROM shows_search(CAST(?1 AS TEXT))",
                                       match);
}

Result<std::vector<int64_t>> SearchQueries::search_episode_ids(const Context& ctx,
                                                               std::string_view match) const {
  return self(this).query_all<int64_t>(ctx, "SELECT rowid FROM episodes_search(CAST(?1 AS TEXT))",
                                       match);
}

Result<std::vector<SearchNameRow>> SearchQueries::list_search_movie_names(
    const Context& ctx) const {
  static const std::string sql = fmt::format(
      "SELECT m.id, m.title, m.original_title, m.year FROM movies m WHERE {}", kMovieHasFile);
  return self(this).query_all<SearchNameRow>(ctx, sql);
}

Result<std::vector<SearchNameRow>> SearchQueries::list_search_show_names(const Context& ctx) const {
  static const std::string sql = fmt::format(
      "SELECT s.id, s.title, s.original_title, s.year FROM shows s WHERE {}", kShowHasFile);
  return self(this).query_all<SearchNameRow>(ctx, sql);
}

// The joins drop an episode that has no season or show row, so the number handed on can be lower
// than count_episodes even when every episode has a file.
Status SearchQueries::each_search_episode_name(
    const Context& ctx, const std::function<Status(const SearchEpisodeNameRow&)>& each) const {
  // The episodes are the outer loop, read in rowid order: the order costs no sort.
  static const std::string sql = fmt::format(
      "SELECT e.id, e.title, e.number, se.number, s.title FROM episodes e "
      "CROSS JOIN seasons se ON se.id = e.season_id CROSS JOIN shows s ON s.id = e.show_id "
      "WHERE {} ORDER BY e.id",
      kEpisodeHasFile);
  return self(this).query_each<SearchEpisodeNameRow>(ctx, sql, each);
}

Result<int64_t> SearchQueries::count_episodes(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM episodes");
}

// Returns one row per movie found: an unknown id gives none, a repeated id gives one, and the
// order of ids is not kept. The LEFT JOIN keeps movies without a ratings row, leaving both lead
// fields empty.
Result<std::vector<ListMoviesByIDsRow>> SearchQueries::list_movies_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = fmt::format(
      "SELECT {}, r.lead_source, r.lead_value FROM movies m "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'movie' AND r.tmdb_id = m.tmdb_id "
      "WHERE m.id IN (/*IDS*/)",
      movie_columns("m"));
  return query_joined<ListMoviesByIDsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListMoviesByIDsRow> {
        ListMoviesByIDsRow out;
        int col = 0;
        // Reads the movie's columns first and relies on col being moved past them, so that the
        // next read lands on lead_source. The reads must follow the SELECT list in order.
        TRY(detail::scan_members(row, col, out.movie));
        TRY(detail::scan_value(row, col++, out.lead_source));
        TRY(detail::scan_value(row, col, out.lead_value));
        return out;
      },
      Ids(ids));
}

Result<std::vector<ListShowsByIDsRow>> SearchQueries::list_shows_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  // The media_type test belongs in the ON clause: a movie and a show can share a tmdb_id number,
  // and moving the test to WHERE would drop shows without ratings.
  static const std::string sql = fmt::format(
      "SELECT {}, r.lead_source, r.lead_value FROM shows s "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'show' AND r.tmdb_id = s.tmdb_id "
      "WHERE s.id IN (/*IDS*/)",
      show_columns("s"));
  return query_joined<ListShowsByIDsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListShowsByIDsRow> {
        ListShowsByIDsRow out;
        int col = 0;
        TRY(detail::scan_members(row, col, out.show));
        TRY(detail::scan_value(row, col++, out.lead_source));
        TRY(detail::scan_value(row, col, out.lead_value));
        return out;
      },
      Ids(ids));
}

// Unlike the searches, this keeps episodes without a present file. MAX over no rows is NULL, which
// COALESCE makes 0. With present files 7 and 9 the result is 9; once 9 is no longer present it is
// 7.
Result<std::vector<ListSearchEpisodesByIDsRow>> SearchQueries::list_search_episodes_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = fmt::format(
      "SELECT {}, se.number, s.title, s.poster_path, s.tmdb_id, "
      "CAST(COALESCE((SELECT MAX(f.id) FROM episode_files ef JOIN media_files f "
      "ON f.id = ef.media_file_id AND f.status = 'present' WHERE ef.episode_id = e.id), 0) "
      "AS INTEGER) FROM episodes e JOIN seasons se ON se.id = e.season_id "
      "JOIN shows s ON s.id = e.show_id WHERE e.id IN (/*IDS*/)",
      episode_columns("e"));
  return query_joined<ListSearchEpisodesByIDsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListSearchEpisodesByIDsRow> {
        ListSearchEpisodesByIDsRow out;
        int col = 0;
        TRY(detail::scan_members(row, col, out.episode));
        TRY(detail::scan_value(row, col++, out.season_number));
        TRY(detail::scan_value(row, col++, out.show_title));
        TRY(detail::scan_value(row, col++, out.show_poster_path));
        TRY(detail::scan_value(row, col++, out.show_tmdb_id));
        TRY(detail::scan_value(row, col, out.file_id));
        return out;
      },
      Ids(ids));
}

// Ids are unique only within one item type, so movie 5 and episode 5 are told apart by item_type.
// An item without a stored state gives no row.
Result<std::vector<ListWatchStatesForItemsRow>> SearchQueries::list_watch_states_for_items(
    const Context& ctx, int64_t user_id, std::string_view item_type,
    std::span<const int64_t> ids) const {
  return self(this).query_all<ListWatchStatesForItemsRow>(
      ctx,
      "SELECT item_id, completed, position_ms, duration_ms FROM watch_state "
      "WHERE user_id = ?1 AND item_type = ?2 AND item_id IN (/*IDS*/)",
      user_id, item_type, Ids(ids));
}

// Counts completed episodes that still have a present file: three completed, one without its file,
// gives 2. A show with nothing to count forms no group and is missing from the result, so a caller
// must read absence as zero.
Result<std::vector<ListShowWatchedCountsByIDsRow>> SearchQueries::list_show_watched_counts_by_ids(
    const Context& ctx, int64_t user_id, std::span<const int64_t> show_ids) const {
  static const std::string sql = fmt::format(
      "SELECT e.show_id, count(DISTINCT e.id) FROM watch_state w "
      "JOIN episodes e ON e.id = w.item_id "
      "WHERE w.user_id = ?1 AND w.item_type = 'episode' AND w.completed = 1 AND {} "
      "AND e.show_id IN (/*IDS*/) GROUP BY e.show_id",
      kEpisodeHasFile);
  return self(this).query_all<ListShowWatchedCountsByIDsRow>(ctx, sql, user_id, Ids(show_ids));
}

// One row per linked present file, so an episode with two files appears twice and one with none
// not at all.
Result<std::vector<ListEpisodeFileRefsRow>> SearchQueries::list_episode_file_refs(
    const Context& ctx, std::span<const int64_t> episode_ids) const {
  return self(this).query_all<ListEpisodeFileRefsRow>(
      ctx,
      "SELECT ef.episode_id, f.id, f.path, f.height FROM episode_files ef "
      "JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE ef.episode_id IN (/*IDS*/)",
      Ids(episode_ids));
}

}  // namespace vc::db
