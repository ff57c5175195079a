/*
 * Runs the read-only statements behind movie and show cards, library counts and the recently
 * added, released and aired rows. Card statements are put together from shared SELECT text plus a
 * filter and a tail, and kept in function-local statics, so later calls only bind new values.
 * Result columns land in the row structs by position, so a SELECT and its struct must change
 * together. The recent movie rows take two statements: a walk down an index collects candidate
 * ids, then a card query sorts them and the list is cut. CROSS JOIN fixes the loop order, and
 * SQLite refuses a statement whose INDEXED BY index is gone.
 */
#include "db/browse_queries.h"

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "db/aired_reads.h"
#include "db/queries.h"

namespace vc::db {

// kind and item go into the SQL text unescaped, so pass only literals and column names. The
// numbered parameter is used twice but bound once. The outer parentheses keep the OR whole when a
// caller joins the test with AND. For example, (2, "movie", "m.id") tests ?2 = 0, or a row with
// user ?2, kind 'movie' and item_id = m.id.
std::string viewer_visible(int param, std::string_view kind, std::string_view item) {
  return fmt::format(
      "(CAST(?{0} AS INTEGER) = 0 OR EXISTS (SELECT 1 FROM user_visible_titles v "
      "WHERE v.user_id = CAST(?{0} AS INTEGER) AND v.kind = '{1}' AND v.item_id = {2}))",
      param, kind, item);
}

namespace {

// The movie card's columns over movies and their present files, with the
// review score; a WHERE completes it. The movies are the outer loop (CROSS
// JOIN), whatever the statistics say.
constexpr std::string_view kMovieCardSelect =
    "SELECT m.id, m.library_id, m.tmdb_id, m.title, m.year, m.release_date, m.overview, "
    "m.runtime_min, m.genres, m.rating, m.poster_path, m.backdrop_path, m.content_rating, "
    "count(f.id), MAX(f.added_at), MAX(f.height), MAX(f.hdr <> ''), SUM(f.size), "
    "r.lead_source, r.lead_value "
    "FROM movies m CROSS JOIN media_files f ON f.movie_id = m.id AND f.status = 'present' "
    "LEFT JOIN title_ratings_fetches r ON r.media_type = 'movie' AND r.tmdb_id = m.tmdb_id ";

// The movie card over the library's movies; where and tail complete it.
std::string movie_card_sql(std::string_view where, std::string_view tail) {
  // where and tail are glued on directly, so each must be empty or start with a space, and where
  // must go on with AND. Parameter ?1 is taken by the library; a filter's own parameters start at
  // ?2. The inner join to present files drops a movie that has none, so a card's file count is at
  // least 1.
  return fmt::format("{}WHERE m.library_id = ?1{} GROUP BY m.id{}", kMovieCardSelect, where, tail);
}

// The order must match ListShowItemsRow, with the two rating columns added last by each statement.
// An episode with two files makes two joined rows, hence the DISTINCT counts. The CASE gives NULL
// for season 0, which count skips: present files in seasons 0, 1 and 2 give a season count of 2.
constexpr std::string_view kShowCardColumns =
    "s.id, s.library_id, s.tmdb_id, s.title, s.year, s.overview, s.status, s.genres, s.rating, "
    "s.poster_path, s.backdrop_path, s.last_air_date, s.next_air_date, s.content_rating, "
    "count(DISTINCT e.id), MAX(f.added_at), MAX(f.height), MAX(f.hdr <> ''), SUM(f.size), "
    "count(DISTINCT CASE WHEN se.number > 0 THEN se.id END)";
// CROSS JOIN keeps the library's titles as the outer loop: without
// statistics the planner would start from every present file of every
// library.
constexpr std::string_view kShowCardFrom =
    "FROM shows s CROSS JOIN episodes e ON e.show_id = s.id "
    "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
    "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
    "CROSS JOIN seasons se ON se.id = e.season_id";
// The same for listed shows: the ids drive the look-ups through the shows'
// episodes, so no planner's guess walks every show.
constexpr std::string_view kShowCardsByIdFrom =
    "FROM episodes e INDEXED BY episodes_show_air_date_idx "
    "CROSS JOIN shows s ON s.id = e.show_id "
    "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
    "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
    "CROSS JOIN seasons se ON se.id = e.season_id";

// A show's card with its lead rating, for the library's shows matching
// where, grouped by show, then tail.
std::string show_card_sql(std::string_view where, std::string_view tail) {
  // The rating is read by scalar look-ups rather than joined, so it stays out of the rows the
  // aggregates run over, and a show without a rating row still gets its card with NULLs there. As
  // with the movie card, where and tail bring their own leading space.
  return fmt::format(
      "SELECT {}, "
      "(SELECT r.lead_source FROM title_ratings_fetches r "
      "WHERE r.media_type = 'show' AND r.tmdb_id = s.tmdb_id), "
      "(SELECT r.lead_value FROM title_ratings_fetches r "
      "WHERE r.media_type = 'show' AND r.tmdb_id = s.tmdb_id) "
      "{} WHERE s.library_id = ?1{} GROUP BY s.id{}",
      kShowCardColumns, kShowCardFrom, where, tail);
}

}  // namespace

// The WHERE filters on the output alias files, which SQLite allows, so the count is written once
// and a movie with no present file falls out.
Result<std::vector<LibraryMovieEntryRow>> BrowseQueries::list_library_movie_entries(
    const Context& ctx, int64_t library_id) const {
  // The title index gives the order; each movie's files are counted from
  // the (movie, status) index alone.
  return self(this).query_all<LibraryMovieEntryRow>(
      ctx,
      "SELECT m.id, (SELECT count(*) FROM media_files f WHERE f.movie_id = m.id "
      "AND f.status = 'present') AS files FROM movies m WHERE m.library_id = ?1 AND files > 0 "
      "ORDER BY m.title COLLATE NOCASE, m.id",
      library_id);
}

Result<std::vector<LibraryShowEpisodeRow>> BrowseQueries::list_library_show_episodes(
    const Context& ctx, int64_t library_id) const {
  // EXISTS rather than a join to the files keeps this at one row per episode, however many present
  // files it has. The shows' ids break ties between equal titles, so the episodes of two shows
  // with the same title do not mix.
  return self(this).query_all<LibraryShowEpisodeRow>(
      ctx,
      "SELECT s.id, e.id FROM shows s CROSS JOIN episodes e ON e.show_id = s.id "
      "WHERE s.library_id = ?1 AND EXISTS (SELECT 1 FROM episode_files ef "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE ef.episode_id = e.id) ORDER BY s.title COLLATE NOCASE, s.id, e.id",
      library_id);
}

// The movie's own library decides, not the file's: a movie here whose only present file sits in
// another library is still counted.
Result<int64_t> BrowseQueries::count_movie_items(const Context& ctx, int64_t library_id) const {
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(*) FROM movies m WHERE m.library_id = ? AND EXISTS "
      "(SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present')",
      library_id);
}

// Starts from the files, and both the file and the show must belong to the library. DISTINCT
// undoes the join's repeats: one show with two files for episode 1 and one file for episode 2
// joins to three rows and counts as 1 show and 2 episodes.
Result<CountShowItemsRow> BrowseQueries::count_show_items(const Context& ctx,
                                                          int64_t library_id) const {
  return self(this).query_one<CountShowItemsRow>(
      ctx,
      "SELECT count(DISTINCT s.id), count(DISTINCT e.id) FROM media_files f "
      "JOIN episode_files ef ON ef.media_file_id = f.id JOIN episodes e ON e.id = ef.episode_id "
      "JOIN shows s ON s.id = e.show_id "
      "WHERE f.library_id = ?1 AND f.status = 'present' AND s.library_id = ?1",
      library_id);
}

// No join here, so a file that holds several episodes is added once. SUM over no rows is NULL;
// COALESCE turns that into 0 for an empty library.
Result<Value> BrowseQueries::sum_library_size(const Context& ctx, int64_t library_id) const {
  return self(this).query_one<Value>(
      ctx,
      "SELECT COALESCE(SUM(size), 0) FROM media_files WHERE library_id = ? "
      "AND status = 'present' AND extra_kind IS NULL",
      library_id);
}

// Counts episode rows whether or not they have files. A show without episodes forms no group, so
// its id is missing from the result rather than present with 0; rows come in no set order.
Result<std::vector<CountEpisodesByShowsRow>> BrowseQueries::count_episodes_by_shows(
    const Context& ctx, std::span<const int64_t> show_ids) const {
  return self(this).query_all<CountEpisodesByShowsRow>(
      ctx, "SELECT show_id, count(*) FROM episodes WHERE show_id IN (/*IDS*/) GROUP BY show_id",
      Ids(show_ids));
}

Result<std::vector<ListMovieItemsRow>> BrowseQueries::list_movie_items(const Context& ctx,
                                                                       int64_t library_id) const {
  // With no filter and no tail this is every movie of the library that has a present file, in no
  // set order.
  static const std::string sql = movie_card_sql("", "");
  return self(this).query_all<ListMovieItemsRow>(ctx, sql, library_id);
}

// Both ends are included, so neighbouring parts must not share an id: 1 to 100 is followed by 101
// to 200. Each movie's files are grouped under its id, so no card is split between two parts. Ids
// in the range that are missing, in another library or without a present file are skipped.
Status BrowseQueries::each_movie_item_between(
    const Context& ctx, int64_t library_id, int64_t first_id, int64_t last_id,
    const std::function<Status(const ListMovieItemsRow&)>& each) const {
  static const std::string sql = movie_card_sql(" AND m.id BETWEEN ?2 AND ?3", " ORDER BY m.id");
  return self(this).query_each<ListMovieItemsRow>(ctx, sql, each, library_id, first_id, last_id);
}

// An aggregate without GROUP BY returns one row even for an empty library, where min and max are
// NULL and become 0. Movies without files are included, so count can be above the number of cards.
// Ids 3, 7 and 12 give first 3, last 12 and count 3; the span may hold gaps.
Result<TitleIdSpanRow> BrowseQueries::movie_id_span(const Context& ctx, int64_t library_id) const {
  return self(this).query_one<TitleIdSpanRow>(
      ctx,
      "SELECT COALESCE(min(id), 0), COALESCE(max(id), 0), count(*) FROM movies "
      "WHERE library_id = ?",
      library_id);
}

// The same for shows, again counting those that have no episode file.
Result<TitleIdSpanRow> BrowseQueries::show_id_span(const Context& ctx, int64_t library_id) const {
  return self(this).query_one<TitleIdSpanRow>(
      ctx,
      "SELECT COALESCE(min(id), 0), COALESCE(max(id), 0), count(*) FROM shows "
      "WHERE library_id = ?",
      library_id);
}

namespace {

// One step of the added walk. The described members follow the walk's SELECT: movie id, then the
// file's time.
struct AddedMovieFile {
  int64_t movie_id = 0;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(AddedMovieFile, (), (movie_id, added_at))

struct ReleasedMovie {
  int64_t id = 0;
  // Needs no optional: the walk's release_date > '' drops both NULL and empty dates before a row
  // is read.
  std::string release_date;
};
BOOST_DESCRIBE_STRUCT(ReleasedMovie, (), (id, release_date))

}  // namespace

// The most titles tied with the last of a newest-first row that are read.
constexpr int64_t kMostTied = 500;

// The UNION in the shared statement removes repeats, so a file that is both linked to a recording
// and found by its path is listed once. The order is not set.
Result<std::vector<int64_t>> BrowseQueries::list_recording_file_ids(const Context& ctx) const {
  static const std::string sql(kRecordingFileIds);
  return self(this).query_all<int64_t>(ctx, sql);
}

// The walk only picks candidates; the card query sets the final order and the rows are then cut to
// the limit. Viewer limits have to be applied in the walk, because hidden movies removed later
// would leave the row short.
Result<std::vector<ListRecentlyAddedMovieItemsRow>> BrowseQueries::list_recently_added_movie_items(
    const Context& ctx, int64_t library_id, int64_t viewer, int64_t limit) const {
  // Every present movie file newest first, of any library: a movie's newest
  // file may sit in another library than the movie, and the card's time is
  // that of its newest file. A movie first met on the walk is met at its
  // newest file, so the first `limit` movies met, with those tied with the
  // last of them, hold the answer; the walk stops there.
  static const std::string walk =
      "SELECT f.movie_id, f.added_at FROM media_files f INDEXED BY media_files_movie_added_idx "
      "CROSS JOIN movies m ON m.id = f.movie_id "
      "WHERE f.status = 'present' AND f.movie_id IS NOT NULL AND m.library_id = ?1 AND " +
      viewer_visible(2, "movie", "m.id") + " ORDER BY f.added_at DESC";
  static const std::string cards =
      movie_card_sql(" AND m.id IN (/*IDS*/)", " ORDER BY MAX(f.added_at) DESC, m.id");
  // Zero or less has an empty answer without touching the database. From here on limit is
  // positive, which the cast to size_t at the end relies on.
  if (limit <= 0) return std::vector<ListRecentlyAddedMovieItemsRow>{};
  std::vector<int64_t> ids;
  {
    // The values follow ?1 and ?2 of the walk. The block closes the walk's rows before the card
    // query starts.
    const std::array<Arg, 2> bound{Arg(library_id), Arg(viewer)};
    auto rows = TRY(self(this).db().query_context(ctx, walk, bound));
    std::unordered_set<int64_t> met;
    std::string last;
    while (TRY(rows.next())) {
      const AddedMovieFile f = TRY(scan<AddedMovieFile>(rows.row()));
      // Once the limit is met, only files tied with the last new movie go on. With limit 2 and
      // files A at 9, B at 7, C at 7 and A at 5, the walk takes A, B and C and stops at 5. C has
      // to be read because ties go by movie id, and it may belong before B.
      if (std::cmp_greater_equal(met.size(), limit) && f.added_at != last) break;
      // A tie as large as a bulk import would bind more ids than SQLite
      // takes; past 500 extra the tie is cut.
      if (std::cmp_greater_equal(met.size(), limit + kMostTied)) break;
      // A further file of a movie already met adds no id and leaves last alone, so last is the
      // newest file time of the latest movie taken.
      if (met.insert(f.movie_id).second) {
        ids.push_back(f.movie_id);
        last = f.added_at;
      }
    }
  }
  if (ids.empty()) return std::vector<ListRecentlyAddedMovieItemsRow>{};
  auto out =
      TRY(self(this).query_all<ListRecentlyAddedMovieItemsRow>(ctx, cards, library_id, Ids(ids)));
  // Drops the tied movies that lost on id. The cards arrive sorted, so the cut takes them from the
  // end.
  if (std::cmp_greater(out.size(), limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Works like the recently added row, but the walk gives each movie once, so a plain list of ids is
// enough and its size is the count.
Result<std::vector<ListRecentlyReleasedMovieItemsRow>>
BrowseQueries::list_recently_released_movie_items(const Context& ctx, int64_t library_id,
                                                  int64_t viewer, int64_t limit) const {
  // The library's movies by release date, newest first, through the release
  // index: the first `limit` movies with a present file, with those sharing
  // the last one's date (the card order breaks those ties), hold the answer,
  // so the walk stops there instead of sorting the whole library.
  static const std::string walk =
      "SELECT m.id, m.release_date FROM movies m INDEXED BY movies_library_release_idx "
      "WHERE m.library_id = ?1 AND m.release_date > '' AND EXISTS (SELECT 1 FROM media_files f "
      "WHERE f.movie_id = m.id AND f.status = 'present') AND " +
      viewer_visible(2, "movie", "m.id") + " ORDER BY m.release_date DESC";
  static const std::string cards = movie_card_sql(
      " AND m.id IN (/*IDS*/)", " ORDER BY m.release_date DESC, MAX(f.added_at) DESC, m.id");
  if (limit <= 0) return std::vector<ListRecentlyReleasedMovieItemsRow>{};
  std::vector<int64_t> ids;
  {
    const std::array<Arg, 2> bound{Arg(library_id), Arg(viewer)};
    auto rows = TRY(self(this).db().query_context(ctx, walk, bound));
    std::string last;
    while (TRY(rows.next())) {
      const ReleasedMovie m = TRY(scan<ReleasedMovie>(rows.row()));
      // With limit 2 and release dates in May, April, April and March, where the two April dates
      // are equal, three ids are kept and March ends the walk. The card query then ranks the April
      // pair by newest file, which the walk does not read.
      if (std::cmp_greater_equal(ids.size(), limit) && m.release_date != last) break;
      // Caps the ids bound below: a limit of 20 reads at most 520. Past that, which of the tied
      // movies are considered depends on the order the index gives them.
      if (std::cmp_greater_equal(ids.size(), limit + kMostTied)) break;
      ids.push_back(m.id);
      last = m.release_date;
    }
  }
  if (ids.empty()) return std::vector<ListRecentlyReleasedMovieItemsRow>{};
  auto out = TRY(
      self(this).query_all<ListRecentlyReleasedMovieItemsRow>(ctx, cards, library_id, Ids(ids)));
  if (std::cmp_greater(out.size(), limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<std::vector<ListShowItemsRow>> BrowseQueries::list_show_items(const Context& ctx,
                                                                     int64_t library_id) const {
  static const std::string sql = show_card_sql("", "");
  return self(this).query_all<ListShowItemsRow>(ctx, sql, library_id);
}

// Same range rule as for movies. The range is on the show's id, so all episodes of a show fall in
// one part and its aggregates are complete.
Status BrowseQueries::each_show_item_between(
    const Context& ctx, int64_t library_id, int64_t first_id, int64_t last_id,
    const std::function<Status(const ListShowItemsRow&)>& each) const {
  static const std::string sql = show_card_sql(" AND s.id BETWEEN ?2 AND ?3", " ORDER BY s.id");
  return self(this).query_each<ListShowItemsRow>(ctx, sql, each, library_id, first_id, last_id);
}

// The library filter still applies: an id from another library gives no card. So does a show
// without a present file, and a repeated id gives one card, so the result can be shorter than
// show_ids and must be matched by id, not by position.
Result<std::vector<ListShowItemsByIDsRow>> BrowseQueries::list_show_items_by_ids(
    const Context& ctx, int64_t library_id, std::span<const int64_t> show_ids) const {
  // Driven from the ids through the shows' episodes, never from the
  // library's every show.
  static const std::string sql = fmt::format(
      "SELECT {}, r.lead_source, r.lead_value {} "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'show' AND r.tmdb_id = s.tmdb_id "
      "WHERE s.library_id = ?1 AND e.show_id IN (/*IDS*/) GROUP BY s.id",
      kShowCardColumns, kShowCardsByIdFrom);
  return self(this).query_all<ListShowItemsByIDsRow>(ctx, sql, library_id, Ids(show_ids));
}

Result<std::vector<ListMovieCardsByIDsRow>> BrowseQueries::list_movie_cards_by_ids(
    const Context& ctx, std::span<const int64_t> movie_ids) const {
  // The ids drive the look-ups: each movie by its key, then its files.
  static const std::string sql =
      fmt::format("{}WHERE m.id IN (/*IDS*/) GROUP BY m.id", kMovieCardSelect);
  // No ids means no cards, so the statement is not run.
  if (movie_ids.empty()) return std::vector<ListMovieCardsByIDsRow>{};
  return self(this).query_all<ListMovieCardsByIDsRow>(ctx, sql, Ids(movie_ids));
}

Result<std::vector<ListShowCardsByIDsRow>> BrowseQueries::list_show_cards_by_ids(
    const Context& ctx, std::span<const int64_t> show_ids) const {
  // As list_show_items_by_ids but without the library filter, so the listed shows may come from
  // different libraries.
  static const std::string sql = fmt::format(
      "SELECT {}, r.lead_source, r.lead_value {} "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'show' AND r.tmdb_id = s.tmdb_id "
      "WHERE e.show_id IN (/*IDS*/) GROUP BY s.id",
      kShowCardColumns, kShowCardsByIdFrom);
  if (show_ids.empty()) return std::vector<ListShowCardsByIDsRow>{};
  return self(this).query_all<ListShowCardsByIDsRow>(ctx, sql, Ids(show_ids));
}

// Grouped by the movie's own id, not the TMDB id, so copies stay apart: a title held in libraries
// 1 and 4 gives two cards, library 1 first.
Result<std::vector<ListMovieItemsByTMDBRow>> BrowseQueries::list_movie_items_by_tmdb(
    const Context& ctx, std::span<const int64_t> tmdb_ids) const {
  // The card's aggregate over the titles found by their TMDB id index.
  static const std::string sql = fmt::format(
      "{}WHERE m.tmdb_id IN (/*IDS*/) GROUP BY m.id ORDER BY m.library_id, m.id", kMovieCardSelect);
  if (tmdb_ids.empty()) return std::vector<ListMovieItemsByTMDBRow>{};
  return self(this).query_all<ListMovieItemsByTMDBRow>(ctx, sql, Ids(tmdb_ids));
}

// Here the filter is on the show itself, so the FROM that starts with shows is used, not the one
// driven by the episodes' show_id.
Result<std::vector<ListShowItemsByTMDBRow>> BrowseQueries::list_show_items_by_tmdb(
    const Context& ctx, std::span<const int64_t> tmdb_ids) const {
  // The shows by their TMDB id, then each one's episodes.
  static const std::string sql = fmt::format(
      "SELECT {}, r.lead_source, r.lead_value {} "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'show' AND r.tmdb_id = s.tmdb_id "
      "WHERE s.tmdb_id IN (/*IDS*/) GROUP BY s.id ORDER BY s.library_id, s.id",
      kShowCardColumns, kShowCardFrom);
  if (tmdb_ids.empty()) return std::vector<ListShowItemsByTMDBRow>{};
  return self(this).query_all<ListShowItemsByTMDBRow>(ctx, sql, Ids(tmdb_ids));
}

Result<std::vector<ListMoviesByIMDbRow>> BrowseQueries::list_movies_by_imdb(
    const Context& ctx, std::span<const std::string> imdb_ids) const {
  if (imdb_ids.empty()) return std::vector<ListMoviesByIMDbRow>{};
  json::array list;
  // The ids travel as one JSON text, such as ["a","b"], which json_each unpacks. The statement
  // thus has a single parameter however many ids there are, and the serializer does the quoting.
  for (const std::string& id : imdb_ids) list.emplace_back(id);
  return self(this).query_all<ListMoviesByIMDbRow>(
      ctx,
      "SELECT imdb_id, tmdb_id, title, year, poster_path FROM movies "
      "WHERE imdb_id IS NOT NULL AND imdb_id IN (SELECT value FROM json_each(?)) ORDER BY id",
      json::serialize(list));
}

// Episodes with a NULL or 0 runtime do not pull the average down, and a show with no usable
// runtime has no row. The cast cuts the fraction: 41 and 44 average 42.5 and give 42.
Result<std::vector<ListShowEpisodeRuntimesRow>> BrowseQueries::list_show_episode_runtimes(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_all<ListShowEpisodeRuntimesRow>(
      ctx,
      "SELECT e.show_id, CAST(AVG(e.runtime_min) AS INTEGER) FROM shows s "
      "CROSS JOIN episodes e ON e.show_id = s.id "
      "WHERE s.library_id = ? AND e.runtime_min > 0 GROUP BY e.show_id",
      library_id);
}

// The limit counts (file, episode) rows, not files: one file holding three episodes takes three
// places. Files added at the same time are ordered by show, then latest season and episode first.
Result<std::vector<ListRecentlyAddedEpisodeFilesRow>>
BrowseQueries::list_recently_added_episode_files(const Context& ctx, int64_t library_id,
                                                 int64_t viewer, int64_t limit) const {
  // Newest files first through the added index, so the walk stops at the limit.
  static const std::string sql = fmt::format(
      "SELECT e.id, e.show_id, e.number, e.title, e.air_date, e.still_path, se.id, se.number, "
      "se.episode_count, f.id, f.added_at, f.height "
      "FROM media_files f INDEXED BY media_files_added_idx "
      "CROSS JOIN episode_files ef ON ef.media_file_id = f.id "
      "CROSS JOIN episodes e ON e.id = ef.episode_id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "WHERE f.library_id = ?1 AND f.status = 'present' AND {} "
      "ORDER BY f.added_at DESC, e.show_id, se.number DESC, e.number DESC LIMIT ?3",
      viewer_visible(2, "episode", "e.id"));
  return self(this).query_all<ListRecentlyAddedEpisodeFilesRow>(ctx, sql, library_id, viewer,
                                                                limit);
}

// user_id picks whose watch state is read, while viewer picks whose limits apply; they are
// separate parameters. since bounds both the file's added time and the air date, so an old episode
// added lately is left out, as is one without an air date. seen is true once the episode is
// started or completed; follows is true when the user completed an episode of the show, this one
// included.
Result<std::vector<ListNewEpisodeFilesRow>> BrowseQueries::list_new_episode_files(
    const Context& ctx, int64_t user_id, int64_t library_id, std::string_view since,
    std::optional<std::string_view> until, int64_t viewer, int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT e.id, e.show_id, e.number, e.title, e.overview, e.air_date, e.runtime_min, "
      "se.number, s.title, s.poster_path, s.backdrop_path, f.id, f.added_at, f.height, "
      "EXISTS (SELECT 1 FROM watch_state w WHERE w.user_id = ?1 AND w.item_type = 'episode' "
      "AND w.item_id = e.id AND (w.completed = 1 OR w.position_ms > 0)), "
      "EXISTS (SELECT 1 FROM episodes e2 INDEXED BY episodes_show_air_date_idx "
      "JOIN watch_state w2 ON w2.user_id = ?1 AND w2.item_type = 'episode' "
      "AND w2.item_id = e2.id AND w2.completed = 1 WHERE e2.show_id = e.show_id) "
      "FROM media_files f INDEXED BY media_files_added_idx "
      "CROSS JOIN episode_files ef ON ef.media_file_id = f.id "
      "CROSS JOIN episodes e ON e.id = ef.episode_id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "CROSS JOIN shows s ON s.id = e.show_id "
      "WHERE f.library_id = ?2 AND f.status = 'present' AND f.added_at >= ?3 "
      "AND e.air_date >= ?3 AND e.air_date <= ?4 AND {} "
      "ORDER BY f.added_at DESC LIMIT ?6",
      viewer_visible(5, "episode", "e.id"));
  return self(this).query_all<ListNewEpisodeFilesRow>(ctx, sql, user_id, library_id, since, until,
                                                      viewer, limit);
}

namespace {

// The columns of a recently aired row: the episode's, then its show's and
// its best present file's, over the kept episodes `x`.
constexpr std::string_view kAiredColumns =
    "SELECT x.id, x.season_id, x.show_id, x.number, x.title, x.overview, x.air_date, "
    "x.still_path, x.runtime_min, x.rating, x.file_named, x.season_number, x.show_title, "
    "x.show_poster_path, x.show_backdrop_path, x.show_tmdb_id, "
    "COALESCE((SELECT f.id FROM episode_files ef JOIN media_files f ON f.id = ef.media_file_id "
    "WHERE ef.episode_id = x.id AND f.status = 'present' "
    "ORDER BY f.height IS NULL, f.height DESC LIMIT 1), 0), "
    "COALESCE((SELECT MAX(f.added_at) FROM episode_files ef "
    "JOIN media_files f ON f.id = ef.media_file_id "
    "WHERE ef.episode_id = x.id AND f.status = 'present'), '') "
    "FROM (SELECT e.id AS id, e.season_id AS season_id, e.show_id AS show_id, "
    "e.number AS number, e.title AS title, e.overview AS overview, e.air_date AS air_date, "
    "e.still_path AS still_path, e.runtime_min AS runtime_min, e.rating AS rating, "
    "e.file_named AS file_named, se.number AS season_number, s.title AS show_title, "
    "s.poster_path AS show_poster_path, s.backdrop_path AS show_backdrop_path, "
    "s.tmdb_id AS show_tmdb_id ";

// Reads a row of kAiredColumns by position, so the two must be kept in step.
Result<ListRecentlyAiredEpisodesRow> scan_aired(const Row& row) {
  ListRecentlyAiredEpisodesRow out;
  int col = 0;
  // Takes col by reference and moves it past the episode's columns, x.id to x.file_named (0 to
  // 10), so season_number is read at 11 and added_at at 17. A member added to Episode needs its
  // column at the matching place in kAiredColumns.
  TRY(detail::scan_members(row, col, out.episode));
  TRY(detail::scan_value(row, col++, out.season_number));
  TRY(detail::scan_value(row, col++, out.show_title));
  TRY(detail::scan_value(row, col++, out.show_poster_path));
  TRY(detail::scan_value(row, col++, out.show_backdrop_path));
  TRY(detail::scan_value(row, col++, out.show_tmdb_id));
  TRY(detail::scan_value(row, col++, out.file_id));
  TRY(detail::scan_value(row, col, out.added_at));
  return out;
}

}  // namespace

// Tests the viewer against the show, not the single episode. The inner ORDER BY decides which
// episodes survive the limit; the outer one repeats it because SQL does not promise that a
// subquery's order carries over. Among an episode's present files the tallest is chosen, unknown
// heights last: NULL, 720 and 1080 give the 1080 file.
Result<std::vector<ListRecentlyAiredEpisodesRow>> BrowseQueries::list_recently_aired_episodes(
    const Context& ctx, int64_t library_id, std::optional<std::string_view> from,
    std::optional<std::string_view> to, int64_t viewer, int64_t limit) const {
  // The limit is applied before the file look-ups, so only kept episodes pay.
  static const std::string sql = fmt::format(
      "{}FROM shows s CROSS JOIN episodes e ON e.show_id = s.id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "WHERE s.library_id = ?1 AND e.air_date >= ?2 AND e.air_date <= ?3 AND {} "
      "ORDER BY e.air_date DESC, s.title, se.number, e.number LIMIT ?5) x "
      "ORDER BY x.air_date DESC, x.show_title, x.season_number, x.number",
      kAiredColumns, viewer_visible(4, "show", "s.id"));
  return query_joined<ListRecentlyAiredEpisodesRow>(self(this).db(), ctx, sql, scan_aired,
                                                    library_id, from, to, viewer, limit);
}

// The edge is taken over every library and ignores the viewer; only the walk filters by both. With
// air dates 9, 8, 8 and 7 on the server and a reach of 2, the edge is 8: both episodes of 8 are
// looked at and 7 is not, even if the library's rows are then fewer than limit.
Result<NewestAired> list_newest_aired_episodes(const QueryCore& q, const Context& ctx,
                                               int64_t library_id, std::string_view to,
                                               int64_t viewer, int64_t limit, int64_t reach) {
  // The air date of the server's reach-th newest episode bounds the walk
  // below (ties on it all walked), so it ends however old the library's
  // own are; the walk itself goes down the air-date index newest first and
  // stops at the limit, sorting only within a date.
  static const std::string edge_sql =
      "SELECT air_date FROM episodes INDEXED BY episodes_air_date_idx "
      "WHERE air_date >= '' AND air_date <= ? ORDER BY air_date DESC LIMIT 1 OFFSET ?";
  static const std::string sql = fmt::format(
      "{}FROM episodes e INDEXED BY episodes_air_date_idx CROSS JOIN shows s ON s.id = e.show_id "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "WHERE e.air_date >= ?5 AND e.air_date <= ?2 AND s.library_id = ?1 AND {} "
      "ORDER BY e.air_date DESC, s.title, se.number, e.number LIMIT ?4) x "
      "ORDER BY x.air_date DESC, x.show_title, x.season_number, x.number",
      kAiredColumns, viewer_visible(3, "show", "s.id"));
  NewestAired out;
  // OFFSET counts from 0, so a reach of 100 skips 99 rows and reads the 100th. A reach of 0 or
  // less is raised to 1, which reads the newest.
  auto edge = q.query_one<std::string>(ctx, edge_sql, to, std::max<int64_t>(reach, 1) - 1);
  // No row only means that fewer than reach episodes have aired, so edge stays empty and the walk
  // is unbounded; other errors end the call.
  if (edge) {
    out.edge = std::move(*edge);
  } else if (!edge.error().is(kNoRows)) {
    return fail(std::move(edge).error());
  }
  // Without an edge the lower bound is the empty string, which each dated episode passes and a
  // NULL air date does not. The arguments follow the statement's numbering, with the edge last as
  // ?5.
  out.rows = TRY(query_joined<ListRecentlyAiredEpisodesRow>(
      q.db(), ctx, sql, scan_aired, library_id, to, viewer, limit, out.edge.value_or("")));
  return out;
}

}  // namespace vc::db
