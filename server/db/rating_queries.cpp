/*
 * Reads and writes two tables: title_ratings has a row per title and source, and
 * title_ratings_fetches has one row per title with two independent schedules and a stored lead.
 * Each method runs a single statement through self(this), so refreshing a title takes several
 * calls: pick it from a work list, delete its old scores, insert the new ones, then record the
 * fetch and its next time. Result columns land in the row structs by position, so a SELECT and its
 * struct must change together. The counts and sweeps share one test for whether a library still
 * holds a title.
 */
#include "db/rating_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// One row per work in the catalogue, with the release text its schedule uses.
constexpr std::string_view kWorks =
    "WITH works (media_type, tmdb_id, released) AS ("
    " SELECT 'movie', tmdb_id, COALESCE(MAX(release_date), '') FROM movies GROUP BY tmdb_id"
    " UNION ALL"
    " SELECT 'show', tmdb_id, MAX(COALESCE(last_air_date, first_air_date, '')) FROM shows"
    " GROUP BY tmdb_id) ";

// next_column is pasted in as {1}, so one text serves both schedules. A title is due when it has
// no fetch row, when that column is NULL, or when the stored time is not after ?1; with a NULL ?1
// only the first two can hold. Times are compared as text, so they must share one fixed-width
// format. The empty string from COALESCE sorts before a real time, which puts unscheduled titles
// first.
std::string to_fetch(std::string_view next_column) {
  // kWorks folds library copies into one row: a film dated 2020 in one library and 2024 in another
  // gives 2024. For a show, the last air date is preferred to the first within each row, before
  // MAX compares the rows.
  return fmt::format(
      "{0}SELECT w.media_type, w.tmdb_id, w.released, COALESCE(r.{1}, '') FROM works w "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = w.media_type AND r.tmdb_id = w.tmdb_id "
      "WHERE r.tmdb_id IS NULL OR r.{1} IS NULL OR r.{1} <= ?1 "
      "ORDER BY COALESCE(r.{1}, ''), w.released DESC LIMIT ?2",
      kWorks, next_column);
}

// The title of a ratings row (alias r) is held by some library.
std::string in_catalogue(std::string_view r) {
  // The type is tested together with the id because a film and a show can carry the same number.
  // Another media_type makes both branches false, so such a row counts as outside the libraries.
  // The alias becomes part of the SQL text and must match the one in the enclosing statement.
  return fmt::format(
      "(({0}.media_type = 'movie' AND EXISTS (SELECT 1 FROM movies m WHERE m.tmdb_id = "
      "{0}.tmdb_id)) OR ({0}.media_type = 'show' AND EXISTS (SELECT 1 FROM shows s "
      "WHERE s.tmdb_id = {0}.tmdb_id)))",
      r);
}

}  // namespace

Result<std::vector<ListRatingsToFetchRow>> RatingQueries::list_ratings_to_fetch(
    const Context& ctx, std::optional<std::string_view> now, int64_t limit) const {
  // Built on the first call and reused afterwards, which works because the text depends on nothing
  // the caller passes.
  static const std::string sql = to_fetch("next_at");
  return self(this).query_all<ListRatingsToFetchRow>(ctx, sql, now, limit);
}

Result<std::vector<ListTMDBScoresToFetchRow>> RatingQueries::list_tmdb_scores_to_fetch(
    const Context& ctx, std::optional<std::string_view> now, int64_t limit) const {
  // A title whose review scores were postponed can still be due here, since only tmdb_next_at is
  // looked at.
  static const std::string sql = to_fetch("tmdb_next_at");
  return self(this).query_all<ListTMDBScoresToFetchRow>(ctx, sql, now, limit);
}

Result<int64_t> RatingQueries::count_ratings_due(const Context& ctx,
                                                 std::optional<std::string_view> moment) const {
  // The WHERE clause repeats the next_at case of to_fetch; change both together or the count will
  // disagree with the list. No limit applies here, so the count can exceed the length of one
  // fetched list.
  static const std::string sql = fmt::format(
      "{}SELECT count(*) FROM works w LEFT JOIN title_ratings_fetches r "
      "ON r.media_type = w.media_type AND r.tmdb_id = w.tmdb_id "
      "WHERE r.tmdb_id IS NULL OR r.next_at IS NULL OR r.next_at <= ?",
      kWorks);
  return self(this).query_one<int64_t>(ctx, sql, moment);
}

Status RatingQueries::postpone_ratings(const Context& ctx, std::string_view media_type,
                                       int64_t tmdb_id,
                                       std::optional<std::string_view> next_at) const {
  // Creates the fetch row if the title has none, and otherwise moves next_at alone, keeping the
  // lead and the earlier fetch times. A NULL next_at makes the title due at once.
  return self(this).exec(ctx,
                         "INSERT INTO title_ratings_fetches (media_type, tmdb_id, next_at) "
                         "VALUES (?, ?, ?) ON CONFLICT (media_type, tmdb_id) DO UPDATE SET "
                         "next_at = excluded.next_at",
                         media_type, tmdb_id, next_at);
}

Status RatingQueries::set_ratings_fetched(const Context& ctx, std::string_view media_type,
                                          int64_t tmdb_id,
                                          std::optional<std::string_view> fetched_at,
                                          std::optional<std::string_view> next_at, int64_t missing,
                                          std::optional<std::string_view> lead_source,
                                          std::optional<double> lead_value) const {
  // The lead is stored as passed, not derived from title_ratings. Absent lead arguments replace an
  // earlier lead with NULL.
  return self(this).exec(
      ctx,
      "INSERT INTO title_ratings_fetches (media_type, tmdb_id, fetched_at, next_at, missing, "
      "lead_source, lead_value) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (media_type, tmdb_id) DO UPDATE SET fetched_at = excluded.fetched_at, "
      "next_at = excluded.next_at, missing = excluded.missing, "
      "lead_source = excluded.lead_source, lead_value = excluded.lead_value",
      media_type, tmdb_id, fetched_at, next_at, missing, lead_source, lead_value);
}

Status RatingQueries::set_tmdb_score_fetched(const Context& ctx, std::string_view media_type,
                                             int64_t tmdb_id,
                                             std::optional<std::string_view> tmdb_fetched_at,
                                             std::optional<std::string_view> tmdb_next_at) const {
  // Only the two TMDB columns follow DO UPDATE SET; a review column added there would let one
  // schedule disturb the other.
  return self(this).exec(
      ctx,
      "INSERT INTO title_ratings_fetches (media_type, tmdb_id, tmdb_fetched_at, tmdb_next_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT (media_type, tmdb_id) DO UPDATE SET "
      "tmdb_fetched_at = excluded.tmdb_fetched_at, tmdb_next_at = excluded.tmdb_next_at",
      media_type, tmdb_id, tmdb_fetched_at, tmdb_next_at);
}

Status RatingQueries::delete_title_ratings(const Context& ctx, std::string_view media_type,
                                           int64_t tmdb_id) const {
  // Removes the scores of all sources but not the fetch row, so the schedule and the stored lead
  // survive.
  return self(this).exec(ctx, "DELETE FROM title_ratings WHERE media_type = ? AND tmdb_id = ?",
                         media_type, tmdb_id);
}

Status RatingQueries::insert_title_rating(const Context& ctx, std::string_view media_type,
                                          int64_t tmdb_id, std::string_view source, double value,
                                          int64_t score, int64_t votes,
                                          std::string_view url) const {
  // There is no conflict clause: a source already stored for the title makes the insert fail, so a
  // refresh has to delete the old scores first.
  return self(this).exec(ctx,
                         "INSERT INTO title_ratings (media_type, tmdb_id, source, value, score, "
                         "votes, url) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         media_type, tmdb_id, source, value, score, votes, url);
}

Result<std::vector<ListTitleRatingsRow>> RatingQueries::list_title_ratings(
    const Context& ctx, std::string_view media_type, int64_t tmdb_id) const {
  // Without an ORDER BY, the order of the sources is not guaranteed.
  return self(this).query_all<ListTitleRatingsRow>(
      ctx,
      "SELECT source, value, score, votes, url FROM title_ratings WHERE media_type = ? "
      "AND tmdb_id = ?",
      media_type, tmdb_id);
}

Result<std::vector<ListTitleScoresRow>> RatingQueries::list_title_scores(
    const Context& ctx, std::string_view media_type, int64_t tmdb_id) const {
  // Starts from the fetch row, so fetched_at is known even when no score was found. A title with
  // two sources gives two rows that repeat the same fetched_at.
  return self(this).query_all<ListTitleScoresRow>(
      ctx,
      "SELECT r.fetched_at, t.source, t.value, t.votes, t.url FROM title_ratings_fetches r "
      "LEFT JOIN title_ratings t ON t.media_type = r.media_type AND t.tmdb_id = r.tmdb_id "
      "WHERE r.media_type = ? AND r.tmdb_id = ?",
      media_type, tmdb_id);
}

Status RatingQueries::set_movie_tmdb_score(const Context& ctx, std::optional<double> rating,
                                           std::optional<int64_t> votes, int64_t tmdb_id) const {
  // Absent values are written as NULL and so erase an earlier score.
  return self(this).exec(ctx, "UPDATE movies SET rating = ?, rating_votes = ? WHERE tmdb_id = ?",
                         rating, votes, tmdb_id);
}

Status RatingQueries::set_show_tmdb_score(const Context& ctx, std::optional<double> rating,
                                          std::optional<int64_t> votes, int64_t tmdb_id) const {
  return self(this).exec(ctx, "UPDATE shows SET rating = ?, rating_votes = ? WHERE tmdb_id = ?",
                         rating, votes, tmdb_id);
}

// The position in sources is the rank: in ",imdb,tomatoes," the first is found at 1 and the second
// at 6, so imdb wins where a title has both. A title with no chosen source gets no row from the
// inner SELECT, which sets both columns to NULL. Without the outer commas the first and last
// source would never match.
Status RatingQueries::recompute_rating_leads(const Context& ctx, std::string_view sources) const {
  // Each source is looked up between commas, so "imdb" never matches "myimdb".
  return self(this).exec(
      ctx,
      "UPDATE title_ratings_fetches SET (lead_source, lead_value) = ("
      "SELECT t.source, t.value FROM title_ratings t "
      "WHERE t.media_type = title_ratings_fetches.media_type "
      "AND t.tmdb_id = title_ratings_fetches.tmdb_id AND instr(?1, ',' || t.source || ',') > 0 "
      "ORDER BY instr(?1, ',' || t.source || ',') LIMIT 1)",
      sources);
}

Status RatingQueries::clear_rating_leads(const Context& ctx) const {
  // The filter leaves rows without a lead unwritten. The scores themselves stay, so
  // recompute_rating_leads can derive the leads again.
  return self(this).exec(ctx,
                         "UPDATE title_ratings_fetches SET lead_source = NULL, lead_value = NULL "
                         "WHERE lead_source IS NOT NULL");
}

Result<GetRatingsOverviewRow> RatingQueries::get_ratings_overview(const Context& ctx) const {
  // The seven columns follow the field order of GetRatingsOverviewRow. Films and shows are counted
  // apart and then added, as their ids may coincide. The last column takes rows whose fetched_at
  // equals the newest one exactly, so titles count as one run only when stored with the same time;
  // before a first fetch MAX is NULL, nothing equals it and the count is 0.
  static const std::string sql = fmt::format(
      "SELECT (SELECT count(DISTINCT tmdb_id) FROM movies) + "
      "(SELECT count(DISTINCT tmdb_id) FROM shows), "
      "(SELECT count(*) FROM title_ratings_fetches r WHERE r.fetched_at IS NOT NULL AND {0}), "
      "(SELECT count(*) FROM title_ratings_fetches r WHERE EXISTS (SELECT 1 FROM title_ratings t "
      "WHERE t.media_type = r.media_type AND t.tmdb_id = r.tmdb_id) AND {0}), "
      "(SELECT COALESCE(MAX(fetched_at), '') FROM title_ratings_fetches), "
      "(SELECT COALESCE(MIN(next_at), '') FROM title_ratings_fetches), "
      "(SELECT count(*) FROM title_ratings_fetches r WHERE r.missing = 1 AND {0}), "
      "(SELECT count(*) FROM title_ratings_fetches r WHERE r.fetched_at = "
      "(SELECT MAX(fetched_at) FROM title_ratings_fetches) AND EXISTS (SELECT 1 FROM "
      "title_ratings t WHERE t.media_type = r.media_type AND t.tmdb_id = r.tmdb_id))",
      in_catalogue("r"));
  return self(this).query_one<GetRatingsOverviewRow>(ctx, sql);
}

Result<std::vector<CountRatingSourcesRow>> RatingQueries::count_rating_sources(
    const Context& ctx) const {
  // A title adds one to each of its sources, so the counts can add up to more than the number of
  // titles.
  static const std::string sql =
      fmt::format("SELECT r.source, count(*) FROM title_ratings r WHERE {} GROUP BY r.source",
                  in_catalogue("r"));
  return self(this).query_all<CountRatingSourcesRow>(ctx, sql);
}

Status RatingQueries::delete_ratings_outside_libraries(const Context& ctx) const {
  // AS r gives the target table the alias that in_catalogue is told to use. If no film or show is
  // stored at all, this deletes every score.
  static const std::string sql =
      fmt::format("DELETE FROM title_ratings AS r WHERE NOT {}", in_catalogue("r"));
  return self(this).exec(ctx, sql);
}

Status RatingQueries::delete_ratings_fetches_outside_libraries(const Context& ctx) const {
  // Drops both schedules and the lead with the row, so a title that later returns to a library has
  // no fetch row and is due at once.
  static const std::string sql =
      fmt::format("DELETE FROM title_ratings_fetches AS r WHERE NOT {}", in_catalogue("r"));
  return self(this).exec(ctx, sql);
}

}  // namespace vc::db
