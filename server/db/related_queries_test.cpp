/*
 * Runs the related-title and collection statements against a test catalogue and checks the rows
 * they give back. The first test tags a few movies, reads the similarity inputs, then stamps one
 * movie and deletes the tags of another. The second links movies to collections, stores and
 * re-stamps one collection, and lists the library's collections for two viewers. Both build on
 * their earlier steps, so moving a call changes the counts expected further down.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class RelatedQueriesTest : public testing::CatalogueDb {};

TEST_F(RelatedQueriesTest, TagsAndSimilarityInputs) {
  const int64_t a = library("movie", "/a"), b = library("movie", "/b");
  // Two and its copy in the other library share TMDB id 2 but have separate local ids; the
  // recommendation check below relies on that.
  const Movie m1 = movie(a, 1, "One"), m2 = movie(a, 2, "Two"), m2b = movie(b, 2, "Two");
  const Movie bare = movie(a, 3, "Bare");
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "keyword", "heist", 0));
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "person", "77", 3));
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "person", "77", 9));  // first rank stays
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "genre", "18", 0));
  // A "rec" value is a TMDB id, so this points at both copies of Two.
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "rec", "2", 1));
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m1.id, "rec", "999", 2));  // not in the catalogue
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m2.id, "keyword", "heist", 0));
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m2.id, "person", "77", 1));
  ASSERT_TRUE(q_->insert_movie_tag(ctx_, m2.id, "genre", "18", 0));
  EXPECT_FALSE(q_->insert_movie_tag(ctx_, m2.id, "creator", "x", 0));  // not a movie kind

  auto matches = *q_->list_movie_tag_matches(ctx_, m1.id);
  ASSERT_EQ(matches.size(), 2u);  // keyword and person; never the genre
  for (const auto& r : matches) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(r.other_id, m2.id);
    if (r.kind == "person") {
      EXPECT_EQ(r.rank_a, 3);
      EXPECT_EQ(r.rank_b, 1);
    }
  }
  // Sorted before comparing, as the order of the rows is not under test.
  auto recs = *q_->list_movie_recommended(ctx_, m1.id);
  std::vector<int64_t> rec_ids;
  for (const auto& r : recs) rec_ids.push_back(r.id);
  std::sort(rec_ids.begin(), rec_ids.end());
  EXPECT_EQ(rec_ids, (std::vector<int64_t>{m2.id, m2b.id}));  // one per library copy
  EXPECT_EQ(*q_->list_movies_recommending(ctx_, "2"), std::vector<int64_t>{m1.id});
  // The value is compared as text, so a leading zero finds nothing.
  EXPECT_TRUE(q_->list_movies_recommending(ctx_, "02")->empty());
  auto counts = *q_->count_movie_tag_titles(ctx_, m1.id);
  // Of One's five stored tags just the keyword and the person are counted; each is on One and Two,
  // hence 2.
  ASSERT_EQ(counts.size(), 2u);
  for (const auto& c : counts) EXPECT_EQ(c.titles, 2);
  const int64_t ids[] = {m1.id, m2.id};
  // One holds five tags and Two three, yet two rows come back: the query gives a selection.
  EXPECT_EQ(q_->list_movie_tags_of(ctx_, ids)->size(), 2u);
  EXPECT_EQ(q_->list_movie_related_refs(ctx_, ids)->size(), 2u);
  EXPECT_TRUE(q_->list_movie_tags_of(ctx_, {})->empty());
  EXPECT_TRUE(q_->list_movie_tag_matches(ctx_, bare.id)->empty());

  // All four movies are still unchecked here; the stamp on the next line has to come after this
  // count.
  EXPECT_EQ(q_->list_movies_for_related(ctx_, 10)->size(), 4u);
  EXPECT_EQ(*q_->set_movie_related(ctx_, 5, "Saga", "2026-01-01T00:00:00.000Z", bare.id), 1);
  EXPECT_EQ(*q_->set_movie_related(ctx_, 5, "Saga", "2026-01-01T00:00:00.000Z", 9999), 0);
  EXPECT_EQ(*q_->count_related_movies(ctx_), 1);
  EXPECT_EQ(q_->get_movie_related_info(ctx_, bare.id)->collection_name, "Saga");
  ASSERT_TRUE(q_->delete_movie_tags(ctx_, m1.id));
  EXPECT_TRUE(q_->count_movie_tag_titles(ctx_, m1.id)->empty());
}

TEST_F(RelatedQueriesTest, Collections) {
  const int64_t lib = library("movie", "/m");
  const Movie dated = movie_with_file(lib, 1, "Dated");
  const Movie undated = movie_with_file(lib, 2, "Undated");
  const Movie gone = movie_with_file(lib, 3, "Gone");
  // Marks the file missing but keeps the movie, so Gone still names the collection without being
  // available.
  set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
  // Dated has the lower id and the only release date, so the poster check below can tell date
  // order from id order.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET release_date = '2001-01-01', "
                       "poster_path = '/dated.jpg' WHERE id = ?",
                       dated.id));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE movies SET poster_path = '/undated.jpg' WHERE id = ?", undated.id));
  for (const Movie* m : {&dated, &undated, &gone})
    ASSERT_TRUE(q_->set_movie_related(ctx_, 10, "Saga", "t", m->id));
  const Movie lone = movie_with_file(lib, 4, "Lone");
  ASSERT_TRUE(q_->set_movie_related(ctx_, 20, "Solo", "t", lone.id));

  auto fetch = *q_->list_collections_to_fetch(ctx_, "2026-01-01T00:00:00.000Z", 10);
  EXPECT_EQ(fetch.size(), 2u);  // missing rows; Saga once
  ASSERT_TRUE(q_->upsert_tmdb_collection(ctx_, 10, "Saga", "/p.jpg", std::nullopt, "[{\"id\":1}]",
                                         "2026-01-01T00:00:00.000Z"));
  // The empty name must not overwrite "Saga"; only the time may move.
  ASSERT_TRUE(q_->mark_tmdb_collection_fetched(ctx_, 10, "", "2026-02-01T00:00:00.000Z"));
  auto saga = *q_->get_tmdb_collection(ctx_, 10);
  EXPECT_EQ(saga.name, "Saga");
  EXPECT_EQ(saga.parts, "[{\"id\":1}]");
  EXPECT_EQ(saga.fetched_at, "2026-02-01T00:00:00.000Z");
  // Saga was fetched exactly at this cutoff and is not due; the one left is collection 20, which
  // has no row.
  EXPECT_EQ(q_->list_collections_to_fetch(ctx_, "2026-02-01T00:00:00.000Z", 10)->size(), 1u);
  // Collection 20 was never stored, so this name comes from the movie.
  EXPECT_EQ(**q_->get_collection_name(ctx_, 20), "Solo");

  // Leaves out TMDB id 1, which is Dated; Undated and Gone remain, missing file or not.
  auto others = *q_->list_collection_movies(ctx_, 10, 1);
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].id, undated.id);  // the same rule orders gone after undated by id
  const int64_t kid = person("kid");
  // The child may see Dated alone, one short of the two movies a collection needs.
  visible(kid, "movie", dated.id);
  struct Case {
    const char* name;
    int64_t viewer;
    size_t collections;
  };
  const Case k_cases[] = {{"no limits", 0, 1}, {"sees one of two", kid, 0}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto rows = *q_->list_library_collections(ctx_, c.viewer, lib);
    ASSERT_EQ(rows.size(), c.collections);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].movies, 2);  // the movie with only a missing file does not count
      EXPECT_EQ(rows[0].first_poster_path, "/undated.jpg");
      EXPECT_EQ(rows[0].tmdb_name, "Saga");
    }
  }
  // Gone is included here, unlike in the count of 2 above.
  EXPECT_EQ(q_->list_library_collection_movie_ids(ctx_, 10, lib)->size(), 3u);
}

}  // namespace
}  // namespace vc::db
