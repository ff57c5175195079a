/*
 * Reads and writes the data used to relate movies and shows to each other: tags with ranks, a
 * checked stamp per title, and movie collections. The builders in the unnamed namespace turn a
 * Side into SQL text, and the movie and show methods run the same text over their own tables.
 * Unstamped titles are listed first; replacing a title's tags takes a delete followed by inserts,
 * and setting its stamp takes it off that list. Matching then works from the stored tags alone.
 * Collections follow a similar cycle in tmdb_collections, where fetched_at decides when one is due
 * again.
 */
#include "db/related_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// The movie and show statements are twins over their own tables.
struct Side {
  std::string_view titles;  // movies, shows
  std::string_view tags;    // movie_tags, show_tags
  std::string_view id;      // movie_id, show_id
  // A tag kind stored as data, not a column name: tag_matches puts it between quotes.
  std::string_view person;  // director, creator
  std::string_view counts;  // movie_tag_counts, show_tag_counts
  // Compared with the kind column of related_checked_titles, so it must equal the stored word,
  // which is singular unlike the table name.
  std::string_view kind;    // movie, show
};
// The values are positional and all of one type, so two swapped entries still compile and only
// show up as wrong SQL. Keep the order of the fields above.
constexpr Side kMovie{"movies", "movie_tags", "movie_id", "director", "movie_tag_counts", "movie"};
constexpr Side kShow{"shows", "show_tags", "show_id", "creator", "show_tag_counts", "show"};

// A NULL stamp means the title is still to be checked. There is no cursor: the same lowest ids
// come back on each call until their stamp is set, so a title left unstamped keeps its place at
// the front.
std::string for_related(const Side& s) {
  return fmt::format(
      "SELECT id, tmdb_id FROM {} WHERE related_checked_at IS NULL ORDER BY id LIMIT ?", s.titles);
}
// Reads one kept counter instead of scanning the titles. The kind can be formatted into the text
// because it comes from the constants above, not from a caller.
std::string count_related(const Side& s) {
  // Kept by the title tables' triggers.
  return fmt::format("SELECT titles FROM related_checked_titles WHERE kind = '{}'", s.kind);
}
// Clears the tags of every kind for one title, its 'rec' rows included.
std::string delete_tags(const Side& s) {
  return fmt::format("DELETE FROM {} WHERE {} = ?", s.tags, s.id);
}
// A repeated tag keeps its first rank: adding keyword 'space' with rank 0 and again with rank 5
// leaves 0. New ranks therefore take effect only if the title's old tags were deleted first.
std::string insert_tag(const Side& s) {
  // ON CONFLICT on the key only: OR IGNORE would also swallow a bad kind.
  return fmt::format(
      "INSERT INTO {0} ({1}, kind, value, rank) VALUES (?, ?, ?, ?) "
      "ON CONFLICT ({1}, kind, value) DO NOTHING",
      s.tags, s.id);
}
// The inner join drops a tag that has no row in the counts table, so a caller can't expect one
// result per tag. Person, director or creator, and 'rec' tags are not counted here.
std::string count_tag_titles(const Side& s) {
  // The counts are kept beside the tags (the tag tables' triggers), since
  // counting a language every other title speaks costs milliseconds.
  return fmt::format(
      "SELECT t.kind, t.value, c.titles FROM {0} t "
      "JOIN {2} c ON c.kind = t.kind AND c.value = t.value WHERE t.{1} = ? "
      "AND t.kind IN ('keyword', 'genre', 'language')",
      s.tags, s.id, s.counts);
}
// Here t is the given title's tag and o the same tag on another title. In SQLite CROSS JOIN fixes
// the loop order, so the search starts from this title's few tags and not from the whole table.
// There is one row per shared tag: if movies 7 and 9 share keyword 'heist' at ranks 0 and 3,
// asking for 7 gives (9, keyword, heist, 0, 3), with the asked title's rank first. Genres and
// languages are left out; tags_of reads those for chosen ids.
std::string tag_matches(const Side& s) {
  return fmt::format(
      "SELECT o.{1}, t.kind, t.value, t.rank, o.rank FROM {0} t "
      "CROSS JOIN {0} o ON o.kind = t.kind AND o.value = t.value AND o.{1} <> t.{1} "
      "WHERE t.{1} = ? AND t.kind IN ('keyword', 'person', '{2}')",
      s.tags, s.id, s.person);
}
// A 'rec' tag holds a TMDB id as text, so it is cast to meet the integer tmdb_id. Casting the tag
// side leaves x.tmdb_id bare, which an index on it needs. Recommendations that match no stored
// title drop out, and if several rows share a tmdb_id each is returned with the same rank.
std::string recommended(const Side& s) {
  return fmt::format(
      "SELECT x.id, t.rank FROM {0} t CROSS JOIN {1} x ON x.tmdb_id = CAST(t.value AS INTEGER) "
      "WHERE t.{2} = ? AND t.kind = 'rec'",
      s.tags, s.titles, s.id);
}
// The reverse of recommended: which titles point at this one. The value is compared as stored
// text, so it must be the plain decimal form, such as 42 and not 042.
std::string recommending(const Side& s) {
  return fmt::format("SELECT {} FROM {} WHERE kind = 'rec' AND value = ?", s.id, s.tags);
}
// The statement has no question mark: the list passed as Ids goes where the marker stands, so the
// marker must come through formatting unchanged.
std::string tags_of(const Side& s) {
  return fmt::format(
      "SELECT {1}, kind, value FROM {0} WHERE kind IN ('genre', 'language') "
      "AND {1} IN (/*IDS*/)",
      s.tags, s.id);
}
// Rows come back in no set order and unknown ids are simply absent, so match results to the
// request by id, not by position.
std::string related_refs(const Side& s) {
  return fmt::format(
      "SELECT id, tmdb_id, library_id, title, year, rating FROM {} WHERE id IN (/*IDS*/)",
      s.titles);
}

}  // namespace

Result<std::vector<ListMoviesForRelatedRow>> RelatedQueries::list_movies_for_related(
    const Context& ctx, int64_t limit) const {
  // The text is built once, on the first call, and reused. Initialising a local static is
  // thread-safe in C++, so the const methods need no lock for it; the same pattern recurs below.
  static const std::string sql = for_related(kMovie);
  return self(this).query_all<ListMoviesForRelatedRow>(ctx, sql, limit);
}

Result<std::vector<ListShowsForRelatedRow>> RelatedQueries::list_shows_for_related(
    const Context& ctx, int64_t limit) const {
  static const std::string sql = for_related(kShow);
  return self(this).query_all<ListShowsForRelatedRow>(ctx, sql, limit);
}

Result<GetMovieRelatedInfoRow> RelatedQueries::get_movie_related_info(const Context& ctx,
                                                                      int64_t movie_id) const {
  return self(this).query_one<GetMovieRelatedInfoRow>(
      ctx,
      "SELECT id, tmdb_id, library_id, year, release_date, collection_id, collection_name, "
      "related_checked_at FROM movies WHERE id = ?",
      movie_id);
}

Result<GetShowRelatedInfoRow> RelatedQueries::get_show_related_info(const Context& ctx,
                                                                    int64_t show_id) const {
  return self(this).query_one<GetShowRelatedInfoRow>(
      ctx,
      "SELECT id, tmdb_id, library_id, year, first_air_date, related_checked_at FROM shows "
      "WHERE id = ?",
      show_id);
}

// The collection and the stamp change in one statement, so no reader sees a movie marked as
// checked with its old collection. An absent collection clears both columns, and an absent
// checked_at puts the movie back on the list of list_movies_for_related.
Result<int64_t> RelatedQueries::set_movie_related(const Context& ctx,
                                                  std::optional<int64_t> collection_id,
                                                  std::optional<std::string_view> collection_name,
                                                  std::optional<std::string_view> checked_at,
                                                  int64_t movie_id) const {
  return self(this).exec_rows(ctx,
                              "UPDATE movies SET collection_id = ?, collection_name = ?, "
                              "related_checked_at = ? WHERE id = ?",
                              collection_id, collection_name, checked_at, movie_id);
}

// Shows carry no collection here, so the stamp is all there is to write. An absent checked_at
// makes the show due again.
Result<int64_t> RelatedQueries::set_show_related_checked(const Context& ctx,
                                                         std::optional<std::string_view> checked_at,
                                                         int64_t show_id) const {
  return self(this).exec_rows(ctx, "UPDATE shows SET related_checked_at = ? WHERE id = ?",
                              checked_at, show_id);
}

Result<int64_t> RelatedQueries::count_related_movies(const Context& ctx) const {
  static const std::string sql = count_related(kMovie);
  return self(this).query_one<int64_t>(ctx, sql);
}

Result<int64_t> RelatedQueries::count_related_shows(const Context& ctx) const {
  static const std::string sql = count_related(kShow);
  return self(this).query_one<int64_t>(ctx, sql);
}

// Run this before inserting a fresh set of tags; otherwise dropped tags stay and kept ones hold
// their old ranks.
Status RelatedQueries::delete_movie_tags(const Context& ctx, int64_t movie_id) const {
  static const std::string sql = delete_tags(kMovie);
  return self(this).exec(ctx, sql, movie_id);
}

Status RelatedQueries::delete_show_tags(const Context& ctx, int64_t show_id) const {
  static const std::string sql = delete_tags(kShow);
  return self(this).exec(ctx, sql, show_id);
}

Status RelatedQueries::insert_movie_tag(const Context& ctx, int64_t movie_id, std::string_view kind,
                                        std::string_view value, int64_t rank) const {
  static const std::string sql = insert_tag(kMovie);
  return self(this).exec(ctx, sql, movie_id, kind, value, rank);
}

Status RelatedQueries::insert_show_tag(const Context& ctx, int64_t show_id, std::string_view kind,
                                       std::string_view value, int64_t rank) const {
  static const std::string sql = insert_tag(kShow);
  return self(this).exec(ctx, sql, show_id, kind, value, rank);
}

Result<std::vector<CountMovieTagTitlesRow>> RelatedQueries::count_movie_tag_titles(
    const Context& ctx, int64_t movie_id) const {
  static const std::string sql = count_tag_titles(kMovie);
  return self(this).query_all<CountMovieTagTitlesRow>(ctx, sql, movie_id);
}

Result<std::vector<CountShowTagTitlesRow>> RelatedQueries::count_show_tag_titles(
    const Context& ctx, int64_t show_id) const {
  static const std::string sql = count_tag_titles(kShow);
  return self(this).query_all<CountShowTagTitlesRow>(ctx, sql, show_id);
}

Result<std::vector<ListMovieTagMatchesRow>> RelatedQueries::list_movie_tag_matches(
    const Context& ctx, int64_t movie_id) const {
  static const std::string sql = tag_matches(kMovie);
  return self(this).query_all<ListMovieTagMatchesRow>(ctx, sql, movie_id);
}

Result<std::vector<ListShowTagMatchesRow>> RelatedQueries::list_show_tag_matches(
    const Context& ctx, int64_t show_id) const {
  static const std::string sql = tag_matches(kShow);
  return self(this).query_all<ListShowTagMatchesRow>(ctx, sql, show_id);
}

Result<std::vector<ListMovieRecommendedRow>> RelatedQueries::list_movie_recommended(
    const Context& ctx, int64_t movie_id) const {
  static const std::string sql = recommended(kMovie);
  return self(this).query_all<ListMovieRecommendedRow>(ctx, sql, movie_id);
}

Result<std::vector<ListShowRecommendedRow>> RelatedQueries::list_show_recommended(
    const Context& ctx, int64_t show_id) const {
  static const std::string sql = recommended(kShow);
  return self(this).query_all<ListShowRecommendedRow>(ctx, sql, show_id);
}

// Takes the TMDB id as text, not the movie's row id, but returns row ids.
Result<std::vector<int64_t>> RelatedQueries::list_movies_recommending(
    const Context& ctx, std::string_view value) const {
  static const std::string sql = recommending(kMovie);
  return self(this).query_all<int64_t>(ctx, sql, value);
}

Result<std::vector<int64_t>> RelatedQueries::list_shows_recommending(const Context& ctx,
                                                                     std::string_view value) const {
  static const std::string sql = recommending(kShow);
  return self(this).query_all<int64_t>(ctx, sql, value);
}

Result<std::vector<ListMovieTagsOfRow>> RelatedQueries::list_movie_tags_of(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = tags_of(kMovie);
  return self(this).query_all<ListMovieTagsOfRow>(ctx, sql, Ids(ids));
}

Result<std::vector<ListShowTagsOfRow>> RelatedQueries::list_show_tags_of(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = tags_of(kShow);
  return self(this).query_all<ListShowTagsOfRow>(ctx, sql, Ids(ids));
}

Result<std::vector<ListMovieRelatedRefsRow>> RelatedQueries::list_movie_related_refs(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = related_refs(kMovie);
  return self(this).query_all<ListMovieRelatedRefsRow>(ctx, sql, Ids(ids));
}

Result<std::vector<ListShowRelatedRefsRow>> RelatedQueries::list_show_related_refs(
    const Context& ctx, std::span<const int64_t> ids) const {
  static const std::string sql = related_refs(kShow);
  return self(this).query_all<ListShowRelatedRefsRow>(ctx, sql, Ids(ids));
}

// DISTINCT folds a collection's movies into one result: three movies in collection 10 with no
// tmdb_collections row give 10 once. A collection is due when it has no row or its stamp is before
// the cutoff; an equal stamp is not due. Stamps are bound as text, so the cutoff must use the
// stored format for the comparison to follow time. INDEXED BY makes SQLite reject the statement if
// the named index is gone, so renaming that index means changing each statement that names it.
Result<std::vector<std::optional<int64_t>>> RelatedQueries::list_collections_to_fetch(
    const Context& ctx, std::string_view cutoff, int64_t limit) const {
  return self(this).query_all<std::optional<int64_t>>(
      ctx,
      "SELECT DISTINCT m.collection_id FROM movies m INDEXED BY movies_collection_idx "
      "LEFT JOIN tmdb_collections c ON c.id = m.collection_id "
      "WHERE m.collection_id IS NOT NULL AND (c.id IS NULL OR c.fetched_at < ?1) LIMIT ?2",
      cutoff, limit);
}

// Movies of one collection may carry different names, so the lowest id decides and the answer
// stays stable. The inner optional covers a movie whose name is NULL, which is not the same as
// finding no movie. An absent id matches nothing, since = NULL is never true.
Result<std::optional<std::string>> RelatedQueries::get_collection_name(
    const Context& ctx, std::optional<int64_t> id) const {
  return self(this).query_one<std::optional<std::string>>(
      ctx,
      "SELECT collection_name FROM movies INDEXED BY movies_collection_idx "
      "WHERE collection_id = ? ORDER BY id LIMIT 1",
      id);
}

// Moves the stamp without new details, which keeps the collection off list_collections_to_fetch
// until the cutoff passes it. A new row gets the given name and an empty parts list; an existing
// row keeps its name, images and parts, and the name passed in is ignored.
Status RelatedQueries::mark_tmdb_collection_fetched(const Context& ctx, int64_t id,
                                                    std::string_view name,
                                                    std::string_view fetched_at) const {
  return self(this).exec(ctx,
                         "INSERT INTO tmdb_collections (id, name, parts, fetched_at) "
                         "VALUES (?, ?, '[]', ?) ON CONFLICT (id) DO UPDATE SET "
                         "fetched_at = excluded.fetched_at",
                         id, name, fetched_at);
}

// Unlike mark_tmdb_collection_fetched, a conflict replaces every column but the id, so an absent
// poster or backdrop erases the one stored before.
Status RelatedQueries::upsert_tmdb_collection(const Context& ctx, int64_t id, std::string_view name,
                                              std::optional<std::string_view> poster_path,
                                              std::optional<std::string_view> backdrop_path,
                                              std::string_view parts,
                                              std::string_view fetched_at) const {
  return self(this).exec(
      ctx,
      "INSERT INTO tmdb_collections (id, name, poster_path, backdrop_path, parts, fetched_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
      "poster_path = excluded.poster_path, backdrop_path = excluded.backdrop_path, "
      "parts = excluded.parts, fetched_at = excluded.fetched_at",
      id, name, poster_path, backdrop_path, parts, fetched_at);
}

Result<TmdbCollection> RelatedQueries::get_tmdb_collection(const Context& ctx, int64_t id) const {
  return self(this).query_one<TmdbCollection>(
      ctx,
      "SELECT id, name, poster_path, backdrop_path, parts, fetched_at FROM tmdb_collections "
      "WHERE id = ?",
      id);
}

// Leaves out every copy of the given title, whichever library holds it, and also rows whose
// tmdb_id is NULL, because NULL <> x is not true. The first sort key is 0 for dated movies and 1
// for undated ones, so dates of 1999, NULL and 2003 come out as 1999, 2003, NULL.
Result<std::vector<ListCollectionMoviesRow>> RelatedQueries::list_collection_movies(
    const Context& ctx, std::optional<int64_t> collection_id, int64_t tmdb_id) const {
  return self(this).query_all<ListCollectionMoviesRow>(
      ctx,
      "SELECT id, tmdb_id, library_id FROM movies INDEXED BY movies_collection_idx "
      "WHERE collection_id = ? AND tmdb_id <> ? "
      "ORDER BY release_date IS NULL, release_date, id",
      collection_id, tmdb_id);
}

// Lists collections with at least two movies that are in the library, have a present file and are
// visible to the viewer. HAVING counts after those conditions: a collection of three with one
// visible movie is left out. EXISTS, not a join, keeps a movie with two files from counting twice.
// The left join keeps collections not yet fetched, with NULL in the c columns. MAX settles on one
// name where the movies disagree.
Result<std::vector<ListLibraryCollectionsRow>> RelatedQueries::list_library_collections(
    const Context& ctx, int64_t viewer, int64_t library_id) const {
  // The viewer is bound as ?1 inside the visibility conditions rather than written into the text,
  // so one static statement serves all viewers. The condition is built twice because the outer
  // query calls the movie m and the image subqueries call it p.
  static const std::string sql = fmt::format(
      "SELECT m.collection_id, CAST(MAX(m.collection_name) AS TEXT), count(*), MIN(m.year), "
      "MAX(m.year), "
      "(SELECT p.poster_path FROM movies p INDEXED BY movies_collection_idx "
      " WHERE p.collection_id = m.collection_id AND p.library_id = ?2 AND {1} "
      " ORDER BY p.release_date IS NOT NULL, p.release_date, p.id LIMIT 1), "
      "(SELECT p.backdrop_path FROM movies p INDEXED BY movies_collection_idx "
      " WHERE p.collection_id = m.collection_id AND p.library_id = ?2 AND {1} "
      " ORDER BY p.release_date IS NOT NULL, p.release_date, p.id LIMIT 1), "
      "c.name, c.poster_path, c.backdrop_path, c.parts "
      "FROM movies m INDEXED BY movies_collection_idx "
      "LEFT JOIN tmdb_collections c ON c.id = m.collection_id "
      "WHERE m.collection_id IS NOT NULL AND m.library_id = ?2 AND EXISTS (SELECT 1 FROM "
      "media_files f WHERE f.movie_id = m.id AND f.status = 'present') AND {0} "
      "GROUP BY m.collection_id HAVING count(*) >= 2",
      viewer_visible(1, "movie", "m.id"), viewer_visible(1, "movie", "p.id"));
  // Argument order matters: viewer fills ?1 and library_id fills each ?2.
  return self(this).query_all<ListLibraryCollectionsRow>(ctx, sql, viewer, library_id);
}

// Applies no viewer or file condition, so it can return more ids than list_library_collections
// counted for the same collection. An absent collection_id gives an empty list.
Result<std::vector<int64_t>> RelatedQueries::list_library_collection_movie_ids(
    const Context& ctx, std::optional<int64_t> collection_id, int64_t library_id) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT id FROM movies INDEXED BY movies_collection_idx WHERE collection_id = ? "
      "AND library_id = ?",
      collection_id, library_id);
}

}  // namespace vc::db
