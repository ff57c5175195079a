/*
 * Runs the search statements against a small catalogue and checks which rows come back. The
 * fixture adds the movies and a limited person before each test; the first test covers viewer
 * limits and the legacy flag, the second covers scans, episodes and the by-id queries. Several
 * titles share a word on purpose, so that an exact row count shows the file condition at work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class SearchQueriesTest : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
    spider_ = movie_with_file(lib_, 1, "Spider-Man");
    amelie_ = movie_with_file(lib_, 2, "Amélie");
    hello_ = movie_with_file(lib_, 3, "Say \"Hello\"");
    up_ = movie_with_file(lib_, 4, "Up");
    const Movie gone = movie_with_file(lib_, 5, "Spider Gone");
    // The movie row remains but its only file is no longer present, so a search for spider must
    // find Spider-Man alone.
    set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
    limited_ = person("kid");
    visible(limited_, "movie", up_.id);
    visible(limited_, "movie", gone.id);
  }

  // The titles whose search row matches an FTS5 expression.
  Result<std::set<std::string>> search(std::string_view match, int64_t viewer = 0) {
    std::set<std::string> out;
    // The % pattern affects only the legacy column, which this helper ignores, so match and viewer
    // alone decide the set.
    const auto rows = TRY(q_->search_movie_titles(ctx_, "%", match, viewer));
    for (const auto& r : rows) out.insert(r.title);
    return out;
  }

  int64_t lib_ = 0, limited_ = 0;
  Movie spider_, amelie_, hello_, up_;
};

TEST_F(SearchQueriesTest, ViewerLimitsAndLegacy) {
  // The word up has two characters, too few for a trigram; with the two 0x1f characters in front
  // it has four. The escape ends at u because that is not a hex digit; a word starting with a to f
  // would be swallowed by it.
  EXPECT_EQ(*search("\"\x1f\x1fup\"", limited_), std::set<std::string>{"Up"});
  EXPECT_TRUE(search("\"spiderman\"", limited_)->empty());  // not visible to the person
  // A new person has a nonzero id and no visible titles, so the limit applies and nothing is left.
  EXPECT_TRUE(search("\"spider\"", person("nobody"))->empty());

  struct Case {
    const char* typed;
    const char* like;
    int64_t legacy;
  };
  // LIKE ignores ASCII case, so %spider% matches Spider-Man. The index also finds it for
  // spiderman, but the hyphen stops %spiderman% from matching the stored title, hence legacy 0.
  static const Case kCases[] = {{"spider", "%spider%", 1},
                                {"spiderman", "%spiderman%", 0},
                                {"Spider-Man", "%Spider-Man%", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    auto rows = *q_->search_movie_titles(ctx_, c.like, fts5_quote(c.typed), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].legacy, c.legacy);
  }
}

TEST_F(SearchQueriesTest, ScansAndEpisodes) {
  const int64_t tv = library("tv", "/tv");
  const Show s = show(tv, 9, "Spider Show");
  const Season s1 = season(s.id, 1);
  const Episode pilot = episode(s1, 1, "Pilot");
  const Episode bare = episode(s1, 2, "Pilot Two");
  const MediaFile f1 = file(tv, "/tv/1.mkv"), f2 = file(tv, "/tv/2.mkv");
  // Two files on one episode check that a search still returns it once, while the file list
  // returns both.
  link_episode(pilot.id, f1.id);
  link_episode(pilot.id, f2.id);

  auto shows = *q_->search_show_titles(ctx_, "%spider%", fts5_quote("spider"), 0);
  ASSERT_EQ(shows.size(), 1u);
  // The word occurs in the show's title only, and that must not make its episodes hits.
  EXPECT_TRUE(q_->search_episode_titles(ctx_, "%spider%", fts5_quote("spider"), 0)->empty());
  auto eps = *q_->search_episode_titles(ctx_, "%pilot%", fts5_quote("pilot"), 0);
  ASSERT_EQ(eps.size(), 1u);  // "Pilot Two" has no file
  EXPECT_EQ(eps[0].show_title, "Spider Show");

  // Empty word patterns match only empty text and the title pattern is NULL, so neither branch
  // accepts a row. The %x% pattern does not filter.
  TitleScan none{"%x%", "", "", "", std::nullopt};
  EXPECT_TRUE(q_->scan_movie_titles(ctx_, none, 0)->empty());
  // Here the word branch fails and the title pattern alone finds the one present movie with a
  // hyphen.
  TitleScan dash{"%-%", "", "", "", "%-%"};
  auto dashed = *q_->scan_movie_titles(ctx_, dash, 0);
  ASSERT_EQ(dashed.size(), 1u);
  EXPECT_EQ(dashed[0].id, spider_.id);
  // One real word and two % fillers: the word branch accepts Up without a title pattern.
  TitleScan words{"%up%", "%\x1f\x1fup%", "%", "%", std::nullopt};
  EXPECT_EQ(q_->scan_movie_titles(ctx_, words, 0)->size(), 1u);
  EXPECT_TRUE(q_->scan_movie_titles(ctx_, words, person("other"))->empty());
  EXPECT_EQ(q_->scan_show_titles(ctx_, TitleScan{"%", "%spider%", "%", "%", {}}, 0)->size(), 1u);
  EXPECT_EQ(q_->scan_episode_titles(ctx_, TitleScan{"%", "%pilot%", "%", "%", {}}, 0)->size(), 1u);

  const int64_t ep_ids[] = {pilot.id, bare.id};
  auto hydrated = *q_->list_search_episodes_by_ids(ctx_, ep_ids);
  ASSERT_EQ(hydrated.size(), 2u);
  for (const auto& h : hydrated) {
    SCOPED_TRACE(h.episode.title);
    const Episode& want = h.episode.id == pilot.id ? pilot : bare;
    EXPECT_EQ(h.episode.title, want.title);
    EXPECT_EQ(h.episode.file_named, want.file_named);  // the last column of the episode
    EXPECT_EQ(h.season_number, 1);
    EXPECT_EQ(h.show_title, "Spider Show");
    EXPECT_EQ(h.file_id, h.episode.id == pilot.id ? std::max(f1.id, f2.id) : 0);
  }
  EXPECT_EQ(q_->list_episode_file_refs(ctx_, ep_ids)->size(), 2u);

  const int64_t ann = person("ann");
  watch(ann, "episode", pilot.id, true);
  watch(ann, "episode", bare.id, true);  // completed, but no present file
  // Reuses the episode's id as a movie item, so the lookup below must return position 10 and not
  // the completed episode mark.
  watch(ann, "movie", pilot.id, false, 10);
  const int64_t show_ids[] = {s.id};
  auto counts = *q_->list_show_watched_counts_by_ids(ctx_, ann, show_ids);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].watched, 1);
  const int64_t one[] = {pilot.id};
  auto marks = *q_->list_watch_states_for_items(ctx_, ann, "movie", one);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].position_ms, 10);
  EXPECT_EQ(marks[0].completed, 0);

  // The second id belongs to no movie and should simply be missing from the result.
  const int64_t movie_ids[] = {spider_.id, 999999};
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO title_ratings_fetches (media_type, tmdb_id, lead_source, "
                       "lead_value) VALUES ('movie', 1, 'critics', 91.5)"));
  auto movies = *q_->list_movies_by_ids(ctx_, movie_ids);
  ASSERT_EQ(movies.size(), 1u);
  EXPECT_EQ(movies[0].movie.title, "Spider-Man");
  EXPECT_EQ(movies[0].lead_source, "critics");
  EXPECT_EQ(movies[0].lead_value, 91.5);
  // No ratings were stored for this show, yet it must still be returned.
  EXPECT_EQ(q_->list_shows_by_ids(ctx_, show_ids)->size(), 1u);
  // An empty id list must give an empty result, not an SQL error.
  EXPECT_TRUE(q_->list_shows_by_ids(ctx_, {})->empty());
  EXPECT_TRUE(q_->list_episode_file_refs(ctx_, {})->empty());
}

}  // namespace
}  // namespace vc::db
