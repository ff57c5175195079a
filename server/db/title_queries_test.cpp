/*
 * Runs the catalogue statements against a test database and checks the rows they leave or return.
 * The upsert tests write a title, change its row with plain SQL as an admin or other work would,
 * upsert again and compare. The listing tests build titles with present, missing and no files,
 * then read them as different viewers and check that lists and counts agree. Rows made early in a
 * test are relied on further down, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// Names the suite; q_, ctx_ and helpers such as library(), link_episode() and visible() come from
// the base.
class TitleQueriesTest : public testing::CatalogueDb {};

// A refresh overwrites what TMDB gives and keeps what an admin or other work
// chose; the poster an admin picked stays while TMDB's latest is kept beside it.
TEST_F(TitleQueriesTest, MovieUpsertKeepsChoices) {
  struct Case {
    const char* name;
    // Also decides whether the update below replaces the poster: empty leaves poster_path alone.
    const char* poster_source;  // set between the two upserts
    const char* want_poster;
  };
  static const Case kCases[] = {
      {"no choice: the new TMDB poster", "", "/new.jpg"},
      {"uploaded: the chosen poster stays", "upload", "/chosen.jpg"},
  };
  const int64_t lib = library("movie", "/m");
  // Raised before use, so the two cases get ids 2 and 3. The check after the loop relies on 2
  // being taken.
  int64_t tmdb = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpsertMovieParams p;
    p.library_id = lib;
    p.tmdb_id = ++tmdb;
    p.title = "Old";
    p.poster_path = "/old.jpg";
    p.content_rating = "PG";
    const Movie first = *q_->upsert_movie(ctx_, p);
    // The first insert fills poster_path only; poster_tmdb waits for a later upsert.
    EXPECT_FALSE(first.poster_tmdb.has_value());
    EXPECT_EQ(first.poster_source, "");
    // Plays the admin and the other jobs between two refreshes. The source is passed twice because
    // each plain ? takes its own argument. The times are set far back so that a fresh updated_at
    // differs without any waiting.
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET poster_source = ?, poster_path = CASE WHEN ? = '' "
                         "THEN poster_path ELSE '/chosen.jpg' END, sort_title = 'sort', "
                         "crew = '[1]', collection_id = 7, collection_name = 'C', "
                         "related_checked_at = 'r', cast_checked_at = 'c', rating_votes = 99, "
                         "created_at = '2001-01-01T00:00:00.000Z', "
                         "updated_at = '2001-01-01T00:00:00.000Z' WHERE id = ?",
                         c.poster_source, c.poster_source, first.id));
    p.title = "New";
    p.poster_path = "/new.jpg";
    p.content_rating = std::nullopt;  // TMDB no longer gives it
    p.trailers = "[\"t\"]";
    const Movie again = *q_->upsert_movie(ctx_, p);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.title, "New");
    EXPECT_EQ(again.poster_path, c.want_poster);
    // The same in both cases: TMDB's latest is recorded even when the chosen poster stays.
    EXPECT_EQ(again.poster_tmdb, "/new.jpg");
    EXPECT_EQ(again.poster_source, c.poster_source);
    // The update must write the empty value through instead of falling back to the stored "PG".
    EXPECT_FALSE(again.content_rating.has_value());
    EXPECT_EQ(again.trailers, "[\"t\"]");
    EXPECT_EQ(again.sort_title, "sort");
    EXPECT_EQ(again.crew, "[1]");
    EXPECT_EQ(again.collection_id, 7);
    EXPECT_EQ(again.collection_name, "C");
    EXPECT_EQ(again.related_checked_at, "r");
    EXPECT_EQ(again.cast_checked_at, "c");
    EXPECT_EQ(again.rating_votes, 99);
    EXPECT_EQ(again.created_at, "2001-01-01T00:00:00.000Z");
    // Only updated_at moves; created_at, checked just above, keeps the old time.
    EXPECT_NE(again.updated_at, "2001-01-01T00:00:00.000Z");
  }
  // The same TMDB id in another library is another row.
  UpsertMovieParams other;
  other.library_id = library("movie", "/m2");
  other.tmdb_id = 2;
  other.title = "Twin";
  EXPECT_NE(q_->upsert_movie(ctx_, other)->id, 0);
  // One row from the first case of the loop and one from the second library.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM movies WHERE tmdb_id = 2"), 2);
}

TEST_F(TitleQueriesTest, ShowSeasonEpisodeUpsertsKeepIdsAndChoices) {
  const int64_t lib = library("tv", "/tv");
  UpsertShowParams sp;
  sp.library_id = lib;
  sp.tmdb_id = 5;
  sp.title = "Show";
  sp.content_rating = "TV-14";
  sp.poster_path = "/a.jpg";
  const Show s = *q_->upsert_show(ctx_, sp);
  // The source "tmdb" shows that a poster picked from TMDB's own set counts as a choice just like
  // an uploaded one.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE shows SET poster_source = 'tmdb', poster_path = '/pick.jpg', "
                       "sort_title = 'Sorted', crew = '[2]' WHERE id = ?",
                       s.id));
  sp.content_rating = std::nullopt;
  sp.poster_path = "/b.jpg";
  const Show s2 = *q_->upsert_show(ctx_, sp);
  EXPECT_EQ(s2.id, s.id);
  EXPECT_FALSE(s2.content_rating.has_value());
  EXPECT_EQ(s2.poster_path, "/pick.jpg");
  EXPECT_EQ(s2.poster_tmdb, "/b.jpg");
  EXPECT_EQ(s2.sort_title, "Sorted");
  EXPECT_EQ(s2.crew, "[2]");
  EXPECT_EQ(q_->get_show_by_tmdb(ctx_, lib, 5)->id, s.id);

  // A season and episode made from a file name become TMDB's on the next upsert.
  const Season named = season(s.id, 2);
  const Episode named_ep = episode(named, 1, "From file");
  const MediaFile f = file(lib, "/tv/Show/S02E01.mkv");
  // Linked before the upserts, so the end of the test can tell whether the link survived them.
  link_episode(named_ep.id, f.id);
  // Sets the mark by hand, here and on the episode, so that the upserts have something to clear.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE seasons SET file_named = 1 WHERE id = ?", named.id));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET file_named = 1 WHERE id = ?", named_ep.id));
  UpsertSeasonParams se;
  se.show_id = s.id;
  se.number = 2;
  se.name = "Season Two";
  se.overview = "From TMDB";
  const Season tmdb_season = *q_->upsert_season(ctx_, se);
  // Updated in place; a new row would leave the episode under the old season.
  EXPECT_EQ(tmdb_season.id, named.id);
  EXPECT_EQ(tmdb_season.file_named, 0);
  EXPECT_EQ(tmdb_season.name, "Season Two");

  // An upsert never moves an episode to another show.
  const Show other = show(lib, 6, "Other");
  // Season and number match the episode made above, but the show is a different one. The upsert
  // has to take the title and ignore the show.
  UpsertEpisodeParams ep;
  ep.season_id = named.id;
  ep.show_id = other.id;
  ep.number = 1;
  ep.title = "Pilot";
  const Episode e2 = *q_->upsert_episode(ctx_, ep);
  EXPECT_EQ(e2.id, named_ep.id);
  EXPECT_EQ(e2.show_id, s.id);
  EXPECT_EQ(e2.file_named, 0);
  EXPECT_EQ(*q_->list_episode_ids_for_file(ctx_, f.id), std::vector<int64_t>{named_ep.id});

  // The folder look-up finds the show through a file inside the range only.
  EXPECT_EQ(q_->get_show_for_folder(ctx_, "/tv/Show/", "/tv/Show0", lib)->id, s.id);
  // The range ends at '0' because that is the character after '/' in ASCII, so it covers exactly
  // the paths starting with the folder and its slash. "/tv/Sho/" to "/tv/Sho0" therefore leaves
  // out "/tv/Show/S02E01.mkv", which a bare prefix "/tv/Sho" would have matched.
  EXPECT_TRUE(q_->get_show_for_folder(ctx_, "/tv/Sho/", "/tv/Sho0", lib).error().is(kNoRows));
}

TEST_F(TitleQueriesTest, MovieListingViewerAndPresentFiles) {
  const int64_t lib = library("movie", "/m");
  const Movie a = movie_with_file(lib, 1, "alpha");
  const Movie b = movie_with_file(lib, 2, "Beta");
  const Movie gone = movie_with_file(lib, 3, "Gone");
  const MediaFile second = file(lib, "/m/2/again.mkv");
  link_movie(second.id, b.id);
  // The movie's only file goes missing while its row stays, so the listing has to drop it.
  set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
  movie(lib, 4, "No files");
  const int64_t limited = person("kid");
  visible(limited, "movie", b.id);
  // Visible but without a present file: the viewer's limits come on top of the file condition and
  // do not replace it.
  visible(limited, "movie", gone.id);

  struct Case {
    const char* name;
    int64_t viewer;
    std::vector<std::string> titles;
  };
  // Plain byte order would put "Beta" first, as 'B' is 66 and 'a' is 97. The last case makes sure
  // that a person with no visible titles gets nothing, not the unlimited list that viewer 0 gets.
  const Case k_cases[] = {
      {"no limits", 0, {"alpha", "Beta"}},  // NOCASE: "alpha" before "Beta"
      {"limited", limited, {"Beta"}},
      {"limited without rows", person("nobody"), {}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const auto rows = *q_->list_movies(ctx_, lib, c.viewer, 0, 100);
    std::vector<std::string> titles;
    for (const auto& r : rows) titles.push_back(r.movie.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(*q_->count_movies(ctx_, lib, c.viewer), static_cast<int64_t>(c.titles.size()));
    // "Beta" has two files and must still be one row, with a count of 2.
    for (const auto& r : rows) EXPECT_EQ(r.file_count, r.movie.id == b.id ? 2 : 1);
  }
  // Offset 1 and limit 1 skip "alpha" and stop after "Beta".
  const auto page = *q_->list_movies(ctx_, lib, 0, 1, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].movie.id, b.id);
  EXPECT_EQ(q_->list_movie_files(ctx_, a.id)->size(), 1u);
  EXPECT_TRUE(q_->list_movie_files(ctx_, std::nullopt)->empty());
}

TEST_F(TitleQueriesTest, ShowListingCountsEpisodesOnce) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 1, "Show");
  const Season s1 = season(s.id, 1);
  const Season s2 = season(s.id, 2);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2);
  const MediaFile f1 = file(lib, "/tv/a.mkv"), f2 = file(lib, "/tv/b.mkv");
  link_episode(e1.id, f1.id);
  link_episode(e1.id, f2.id);  // two present files: one episode
  link_episode(e1.id, f1.id);  // a second link of the same pair is skipped
  const MediaFile f3 = file(lib, "/tv/c.mkv");
  link_episode(e2.id, f3.id);
  // The second episode now has no present file, so it must not be counted.
  set_missing(f3.id);
  show(lib, 2, "Without files");

  auto shows = *q_->list_shows(ctx_, lib, 0, 0, 10);
  ASSERT_EQ(shows.size(), 1u);
  // Counting links to present files would give 2, and counting all episodes would give 2 as well.
  EXPECT_EQ(shows[0].episode_count, 1);
  EXPECT_EQ(*q_->count_shows(ctx_, lib, 0), 1);
  const int64_t kid = person("kid");
  // The show stays hidden until the next line makes one of its episodes visible.
  EXPECT_EQ(*q_->count_shows(ctx_, lib, kid), 0);
  visible(kid, "episode", e1.id);
  EXPECT_EQ(*q_->count_shows(ctx_, lib, kid), 1);

  auto seasons = *q_->list_seasons(ctx_, s.id);
  ASSERT_EQ(seasons.size(), 2u);
  EXPECT_EQ(seasons[0].season.id, s1.id);
  EXPECT_EQ(seasons[0].season.number, 1);
  // If a season column were left out or read twice, this value and the count behind it would
  // shift.
  EXPECT_EQ(seasons[0].season.file_named, s1.file_named);  // the last column of the season
  EXPECT_EQ(seasons[0].available_count, 1);
  EXPECT_EQ(seasons[1].season.id, s2.id);
  EXPECT_EQ(seasons[1].available_count, 0);
  // Three links: two for the first episode and the missing file of the second. The repeated link
  // added no row.
  EXPECT_EQ(q_->list_season_episode_files(ctx_, s1.id)->size(), 3u);

  // Comes last, since it removes the episodes the checks above read.
  ASSERT_TRUE(q_->delete_show(ctx_, s.id));
  EXPECT_TRUE(q_->get_episode(ctx_, e1.id).error().is(kNoRows));
  EXPECT_TRUE(q_->get_media_file(ctx_, f1.id).has_value());  // files stay, unlinked
  EXPECT_TRUE(q_->list_episode_ids_for_file(ctx_, f1.id)->empty());
}

TEST_F(TitleQueriesTest, EpisodesByAirDate) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 1, "Daily");
  const Season s1 = season(s.id, 1);
  // Added with number 2 before 1, so finding 1 in front shows the sorting and not the order of
  // insertion.
  episode(s1, 2, "b", "2026-02-01");
  episode(s1, 1, "a", "2026-02-01");
  episode(s1, 3, "c", std::nullopt);
  auto day = *q_->list_show_episodes_by_air_date(ctx_, s.id, "2026-02-01");
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].number, 1);
  // The third episode has no air date, yet asking without a date must not find it.
  EXPECT_TRUE(q_->list_show_episodes_by_air_date(ctx_, s.id, std::nullopt)->empty());
  EXPECT_EQ(q_->get_episode_by_number(ctx_, s1.id, 3)->title, "c");
  EXPECT_EQ(q_->get_season_by_number(ctx_, s.id, 1)->id, s1.id);
}

}  // namespace
}  // namespace vc::db
