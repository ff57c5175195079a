// What makes titles alike and TMDB collections: each movie's and show's
// tags with the time its related data was fetched, the similarity scoring's
// inputs (how rare a tag is, who shares it, who recommends whom), and the
// stored collections with the per-library list the movies form. Every
// cut-off and limit comes from the caller.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/value.h"

namespace vc::db {

struct ListMoviesForRelatedRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
};
// The member list has to follow the struct whenever a field is added, moved or dropped: code that
// walks a row through Boost.Describe sees just the members named here, and one left out is passed
// over without a compile error.
BOOST_DESCRIBE_STRUCT(ListMoviesForRelatedRow, (), (id, tmdb_id))
using ListShowsForRelatedRow = ListMoviesForRelatedRow;

struct GetMovieRelatedInfoRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t library_id = 0;
  std::optional<int64_t> year;
  std::optional<std::string> release_date;
  // The collection that set_movie_related last stored for this movie; both the id and the name may
  // be absent.
  std::optional<int64_t> collection_id;
  std::optional<std::string> collection_name;
  // The checked_at last given to set_movie_related, empty while none is stored.
  std::optional<std::string> related_checked_at;
};
BOOST_DESCRIBE_STRUCT(GetMovieRelatedInfoRow, (),
                      (id, tmdb_id, library_id, year, release_date, collection_id, collection_name,
                       related_checked_at))

struct GetShowRelatedInfoRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t library_id = 0;
  std::optional<int64_t> year;
  std::optional<std::string> first_air_date;
  // Shows carry no collection here, so this time is what set_show_related_checked writes for them.
  std::optional<std::string> related_checked_at;
};
BOOST_DESCRIBE_STRUCT(GetShowRelatedInfoRow, (),
                      (id, tmdb_id, library_id, year, first_air_date, related_checked_at))

struct CountMovieTagTitlesRow {
  std::string kind;
  std::string value;
  // How many titles carry the tag, the asking one included: two movies sharing the keyword "heist"
  // give 2 for either of them, not 1.
  int64_t titles = 0;
};
BOOST_DESCRIBE_STRUCT(CountMovieTagTitlesRow, (), (kind, value, titles))
using CountShowTagTitlesRow = CountMovieTagTitlesRow;

struct ListMovieTagMatchesRow {
  // A row stands for one shared tag, not for one title. Two movies with a keyword and a person in
  // common give two rows with the same other_id, so a score has to be gathered over the rows by
  // this id.
  int64_t other_id = 0;
  std::string kind;
  std::string value;
  // The tag's rank on the asking title; rank_b is its rank on other_id. A person stored with rank
  // 3 on the asking movie and 1 on the other comes back as 3 and 1, and asking from the other side
  // swaps them.
  int64_t rank_a = 0;
  int64_t rank_b = 0;
};
BOOST_DESCRIBE_STRUCT(ListMovieTagMatchesRow, (), (other_id, kind, value, rank_a, rank_b))
using ListShowTagMatchesRow = ListMovieTagMatchesRow;

struct ListMovieRecommendedRow {
  // A local id, not the TMDB id the recommendation was stored with. A title held in two libraries
  // therefore gives two rows, one for each copy.
  int64_t id = 0;
  int64_t rank = 0;
};
BOOST_DESCRIBE_STRUCT(ListMovieRecommendedRow, (), (id, rank))
using ListShowRecommendedRow = ListMovieRecommendedRow;

struct ListMovieTagsOfRow {
  // The query takes many movies at once, so this tells whose tag the row is.
  int64_t movie_id = 0;
  std::string kind;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ListMovieTagsOfRow, (), (movie_id, kind, value))

struct ListShowTagsOfRow {
  int64_t show_id = 0;
  std::string kind;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ListShowTagsOfRow, (), (show_id, kind, value))

struct ListMovieRelatedRefsRow {
  // Names one library's copy. Two rows may share tmdb_id and differ in library_id, so a caller
  // that wants a title once has to fold them by tmdb_id.
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t library_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<double> rating;
};
BOOST_DESCRIBE_STRUCT(ListMovieRelatedRefsRow, (), (id, tmdb_id, library_id, title, year, rating))
using ListShowRelatedRefsRow = ListMovieRelatedRefsRow;

// A whole tmdb_collections row, in column order.
struct TmdbCollection {
  // The same number that movies hold as collection_id; the caller supplies it, and it links the
  // two.
  int64_t id = 0;
  std::string name;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  // JSON text kept as given, such as [{"id":1}]; nothing at this level parses it.
  std::string parts;
  // Compared with the cutoff of list_collections_to_fetch, so both have to be written in the same
  // timestamp format.
  std::string fetched_at;
};
BOOST_DESCRIBE_STRUCT(TmdbCollection, (), (id, name, poster_path, backdrop_path, parts, fetched_at))

struct ListCollectionMoviesRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t library_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListCollectionMoviesRow, (), (id, tmdb_id, library_id))

struct ListLibraryCollectionsRow {
  std::optional<int64_t> collection_id;
  std::string collection_name;
  // Counts movies that are available and visible to the viewer. If three movies name the
  // collection and one has just a missing file, this is 2; a viewer who may see one of those two
  // gets no row, as a collection needs at least two.
  int64_t movies = 0;
  Value first_year;
  Value last_year;
  // Artwork of the movie that comes first in the collection's order, where a movie without a
  // release date precedes the dated ones, even one with a lower id.
  std::optional<std::string> first_poster_path;
  std::optional<std::string> first_backdrop_path;
  // From here on the fields come from the stored collection. They are optional, although
  // TmdbCollection requires a name and parts, because movies can name a collection before any row
  // is stored for it.
  std::optional<std::string> tmdb_name;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> parts;
};
BOOST_DESCRIBE_STRUCT(ListLibraryCollectionsRow, (),
                      (collection_id, collection_name, movies, first_year, last_year,
                       first_poster_path, first_backdrop_path, tmdb_name, poster_path,
                       backdrop_path, parts))

class RelatedQueries {
 public:
  // Movies not yet checked are among these, at most limit of them; the tmdb_id spares the caller a
  // second look-up before asking TMDB.
  Result<std::vector<ListMoviesForRelatedRow>> list_movies_for_related(const Context& ctx,
                                                                       int64_t limit) const;
  Result<std::vector<ListShowsForRelatedRow>> list_shows_for_related(const Context& ctx,
                                                                     int64_t limit) const;
  Result<GetMovieRelatedInfoRow> get_movie_related_info(const Context& ctx, int64_t movie_id) const;
  Result<GetShowRelatedInfoRow> get_show_related_info(const Context& ctx, int64_t show_id) const;
  // 0 when the title is gone.
  Result<int64_t> set_movie_related(const Context& ctx, std::optional<int64_t> collection_id,
                                    std::optional<std::string_view> collection_name,
                                    std::optional<std::string_view> checked_at,
                                    int64_t movie_id) const;
  // Gives the number of rows changed, like set_movie_related, so 0 tells that the show went away
  // while its data was being fetched.
  Result<int64_t> set_show_related_checked(const Context& ctx,
                                           std::optional<std::string_view> checked_at,
                                           int64_t show_id) const;
  Result<int64_t> count_related_movies(const Context& ctx) const;
  Result<int64_t> count_related_shows(const Context& ctx) const;

  // A refresh has to delete before it inserts: insert_movie_tag keeps the rank first stored, so
  // without this new ranks would be ignored and tags the title no longer has would linger.
  Status delete_movie_tags(const Context& ctx, int64_t movie_id) const;
  Status delete_show_tags(const Context& ctx, int64_t show_id) const;
  // A repeated (kind, value) keeps the rank first stored.
  Status insert_movie_tag(const Context& ctx, int64_t movie_id, std::string_view kind,
                          std::string_view value, int64_t rank) const;
  Status insert_show_tag(const Context& ctx, int64_t show_id, std::string_view kind,
                         std::string_view value, int64_t rank) const;

  // Genres and recommendations are not counted, and a movie without tags gives an empty list, not
  // an error.
  Result<std::vector<CountMovieTagTitlesRow>> count_movie_tag_titles(const Context& ctx,
                                                                     int64_t movie_id) const;
  Result<std::vector<CountShowTagTitlesRow>> count_show_tag_titles(const Context& ctx,
                                                                   int64_t show_id) const;
  // A shared genre alone makes no match; keywords and people do.
  Result<std::vector<ListMovieTagMatchesRow>> list_movie_tag_matches(const Context& ctx,
                                                                     int64_t movie_id) const;
  Result<std::vector<ListShowTagMatchesRow>> list_show_tag_matches(const Context& ctx,
                                                                   int64_t show_id) const;
  // Recommended TMDB ids that no library holds simply give no row.
  Result<std::vector<ListMovieRecommendedRow>> list_movie_recommended(const Context& ctx,
                                                                      int64_t movie_id) const;
  Result<std::vector<ListShowRecommendedRow>> list_show_recommended(const Context& ctx,
                                                                    int64_t show_id) const;
  // value is a TMDB id as stored: decimal text without leading zeros.
  Result<std::vector<int64_t>> list_movies_recommending(const Context& ctx,
                                                        std::string_view value) const;
  // The value is matched as text, not as a number: with the movie twin, "2" finds its recommender
  // and "02" finds none.
  Result<std::vector<int64_t>> list_shows_recommending(const Context& ctx,
                                                       std::string_view value) const;
  // Gives a selection of the tags, not the full set stored for each movie. An empty span is
  // allowed and gives an empty list.
  Result<std::vector<ListMovieTagsOfRow>> list_movie_tags_of(const Context& ctx,
                                                             std::span<const int64_t> ids) const;
  Result<std::vector<ListShowTagsOfRow>> list_show_tags_of(const Context& ctx,
                                                           std::span<const int64_t> ids) const;
  Result<std::vector<ListMovieRelatedRefsRow>> list_movie_related_refs(
      const Context& ctx, std::span<const int64_t> ids) const;
  Result<std::vector<ListShowRelatedRefsRow>> list_show_related_refs(
      const Context& ctx, std::span<const int64_t> ids) const;

  // Takes the collections that movies name, each once, when no row is stored or its fetched_at
  // lies before the cutoff. A row fetched exactly at the cutoff is not due.
  Result<std::vector<std::optional<int64_t>>> list_collections_to_fetch(const Context& ctx,
                                                                        std::string_view cutoff,
                                                                        int64_t limit) const;
  // The name comes from the movies, so it is known before the collection has been fetched. The
  // outer Result tells of a failed query, the inner optional of an absent name.
  Result<std::optional<std::string>> get_collection_name(const Context& ctx,
                                                         std::optional<int64_t> id) const;
  // Records a look-up without contents; an existing row only moves fetched_at.
  Status mark_tmdb_collection_fetched(const Context& ctx, int64_t id, std::string_view name,
                                      std::string_view fetched_at) const;
  Status upsert_tmdb_collection(const Context& ctx, int64_t id, std::string_view name,
                                std::optional<std::string_view> poster_path,
                                std::optional<std::string_view> backdrop_path,
                                std::string_view parts, std::string_view fetched_at) const;
  Result<TmdbCollection> get_tmdb_collection(const Context& ctx, int64_t id) const;
  // Every library's movies of the collection but those with tmdb_id.
  Result<std::vector<ListCollectionMoviesRow>> list_collection_movies(
      const Context& ctx, std::optional<int64_t> collection_id, int64_t tmdb_id) const;
  // Collections that at least two available, visible movies of the library name.
  Result<std::vector<ListLibraryCollectionsRow>> list_library_collections(const Context& ctx,
                                                                          int64_t viewer,
                                                                          int64_t library_id) const;
  // Takes no viewer and does not ask for a present file, so it can give more ids than the movies
  // count of list_library_collections: 3 against 2 when one movie's file is missing.
  Result<std::vector<int64_t>> list_library_collection_movie_ids(
      const Context& ctx, std::optional<int64_t> collection_id, int64_t library_id) const;
};

}  // namespace vc::db
