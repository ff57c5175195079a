/*
 * Checks the catalogue's card, count and recent-list queries against rows that each test builds
 * for itself. Titles, files and links go in first through the CatalogueDb helpers, with a direct
 * UPDATE where a test needs one more column, and are then read back through q_ with ctx_. The data
 * mixes present, missing, extra and shared files with viewers who have limits, because those
 * decide what a query may count. Viewer 0 means no limits, while a person without visible rows
 * gets empty lists.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class BrowseQueriesTest : public testing::CatalogueDb {};

TEST_F(BrowseQueriesTest, MovieCardsAndCounts) {
  const int64_t lib = library("movie", "/m");
  const Movie two = movie_with_file(lib, 1, "Two files", "2026-01-01T00:00:00.000Z");
  // Newer, taller and larger than the first file, so a card that read just one of the two would
  // fail on date, height or size.
  const MediaFile newer = file(lib, "/m/1/newer.mkv", "2026-02-01T00:00:00.000Z", 2160, 300);
  link_movie(newer.id, two.id);
  // Only one of the two files is HDR, and the card must still report has_hdr as 1.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET hdr = 'hdr10' WHERE id = ?", newer.id));
  const Movie gone = movie_with_file(lib, 2, "Gone");
  // The movie row stays and its one file is marked missing, which is why count_movie_items gives 1
  // and not 2.
  set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
  // The large size makes a leak plain: if the extra were counted, the sum would be 5400 instead of
  // 400.
  const MediaFile trailer = file(lib, "/m/trailer.mkv", "", 720, 5000);
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", trailer.id));

  EXPECT_EQ(*q_->count_movie_items(ctx_, lib), 1);
  // 100 + 300: the missing file and the trailer are left out.
  EXPECT_EQ(q_->sum_library_size(ctx_, lib)->to_int64(), 400);
  // A library without files still has to yield a sum that reads as 0.
  EXPECT_EQ(q_->sum_library_size(ctx_, library("movie", "/empty"))->to_int64(), 0);

  auto cards = *q_->list_movie_items(ctx_, lib);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].file_count, 2);
  EXPECT_EQ(cards[0].added_at.to_text(), "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(cards[0].max_height.to_int64(), 2160);
  EXPECT_EQ(cards[0].has_hdr.to_int64(), 1);
  EXPECT_EQ(cards[0].total_size, 400.0);
  EXPECT_FALSE(cards[0].lead_source.has_value());
}

TEST_F(BrowseQueriesTest, LimitedRowsFollowTheViewer) {
  const int64_t lib = library("movie", "/m");
  const Movie a = movie_with_file(lib, 1, "A", "2026-01-03T00:00:00.000Z");
  const Movie b = movie_with_file(lib, 2, "B", "2026-01-02T00:00:00.000Z");
  const Movie c = movie_with_file(lib, 3, "C", "2026-01-01T00:00:00.000Z");
  struct Release {
    int64_t id;
    std::optional<std::string> date;
  };
  // The release order runs against the added order, so sorting by the wrong column fails. A has an
  // empty date, not a null one: it must drop out of the released list and stay in the added list.
  const Release releases[] = {{a.id, ""}, {b.id, "2020-01-01"}, {c.id, "2024-01-01"}};
  for (const auto& r : releases)
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET release_date = ? WHERE id = ?", r.date, r.id));
  const int64_t kid = person("kid");
  visible(kid, "movie", b.id);

  struct Case {
    const char* name;
    int64_t viewer;
    std::vector<int64_t> added;
    std::vector<int64_t> released;
  };
  // Each viewer runs through both lists. Without limits, added is newest first (A, B, C) and
  // released is C of 2024 before B of 2020.
  const Case k_cases[] = {
      {"no limits", 0, {a.id, b.id, c.id}, {c.id, b.id}},
      {"limited", kid, {b.id}, {b.id}},
      {"limited, nothing visible", person("none"), {}, {}},
  };
  for (const auto& k : k_cases) {
    SCOPED_TRACE(k.name);
    std::vector<int64_t> added, released;
    // The rows are held in a named local because a range-for over the dereferenced temporary
    // could, before C++23, outlive the result it reads from.
    const auto ra = *q_->list_recently_added_movie_items(ctx_, lib, k.viewer, 20);
    for (const auto& r : ra) added.push_back(r.id);
    const auto rr = *q_->list_recently_released_movie_items(ctx_, lib, k.viewer, 20);
    for (const auto& r : rr) released.push_back(r.id);
    EXPECT_EQ(added, k.added);
    EXPECT_EQ(released, k.released);
  }
  // Three movies match, so two rows show that the last argument caps the list.
  EXPECT_EQ(q_->list_recently_added_movie_items(ctx_, lib, 0, 2)->size(), 2u);
}

TEST_F(BrowseQueriesTest, ShowCardsAndEpisodeRows) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 1, "Show");
  const Season s1 = season(s.id, 1);
  // The first two episodes share an air date and a file, which leaves the episode number to settle
  // their order in the recently added list.
  const Episode e1 = episode(s1, 1, "One", "2026-01-10");
  const Episode e2 = episode(s1, 2, "Two", "2026-01-10");
  const Episode e3 = episode(s1, 3, "Three", "2026-01-12");  // aired, no file
  episode(s1, 4, "Four");                                    // no air date
  const MediaFile dbl = file(lib, "/tv/double.mkv", "2026-01-11T00:00:00.000Z", 1080, 1000);
  link_episode(e1.id, dbl.id);
  link_episode(e2.id, dbl.id);
  // With nothing but season 0, this show must still get a card: one episode, but a season_count of
  // 0.
  const Show special = show(lib, 2, "Specials only");
  const Episode sp = episode(season(special.id, 0), 1, "Special", "2026-01-05");
  link_episode(sp.id, file(lib, "/tv/special.mkv", "2026-01-06T00:00:00.000Z").id);

  auto cards = *q_->list_show_items(ctx_, lib);
  ASSERT_EQ(cards.size(), 2u);
  for (const auto& c : cards) {
    SCOPED_TRACE(c.title);
    // The order of the cards is not part of the check, so they are told apart by id. Four episodes
    // are stored here, but only the two with a file count.
    if (c.id == s.id) {
      EXPECT_EQ(c.episode_count, 2);
      EXPECT_EQ(c.total_size, 2000.0);  // one file holding two episodes counts twice
      EXPECT_EQ(c.season_count, 1);
    } else {
      EXPECT_EQ(c.episode_count, 1);
      EXPECT_EQ(c.season_count, 0);
    }
  }
  // 999 matches no show and is skipped without an error.
  const int64_t ids[] = {special.id, 999};
  auto by_ids = *q_->list_show_items_by_ids(ctx_, lib, ids);
  ASSERT_EQ(by_ids.size(), 1u);
  EXPECT_EQ(by_ids[0].episode_count, 1);
  // An empty id list gives an empty answer, not the whole library.
  EXPECT_TRUE(q_->list_show_items_by_ids(ctx_, lib, {})->empty());
  // The three episodes are the two in the double file and the special; the two without a file are
  // left out.
  auto count = *q_->count_show_items(ctx_, lib);
  EXPECT_EQ(count.shows, 2);
  EXPECT_EQ(count.episodes, 3);
  const int64_t show_ids[] = {s.id};
  auto per_show = *q_->count_episodes_by_shows(ctx_, show_ids);
  ASSERT_EQ(per_show.size(), 1u);
  // This query counts stored episodes with or without a file, hence 4 where the card says 2.
  EXPECT_EQ(per_show[0].episodes, 4);

  const int64_t kid = person("kid");
  // The kid gets the show and its second episode, but no row for the first, so the two lists below
  // can be seen to use different rows.
  visible(kid, "episode", e2.id);
  visible(kid, "show", s.id);
  struct Case {
    const char* name;
    int64_t viewer;
    size_t added;  // (file, episode) pairs
    size_t aired;
  };
  // Without limits, the pairs are two for the double file and one for the special, and the aired
  // rows are all but the undated episode. For the kid, added follows the episode rows (the second
  // one alone), while aired follows the show row and so gives all three dated episodes of that
  // show.
  const Case k_cases[] = {
      {"no limits", 0, 3, 4}, {"limited", kid, 1, 3}, {"none", person("n"), 0, 0}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q_->list_recently_added_episode_files(ctx_, lib, c.viewer, 500)->size(), c.added);
    EXPECT_EQ(q_->list_recently_aired_episodes(ctx_, lib, "2026-01-01", "2026-01-31", c.viewer, 50)
                  ->size(),
              c.aired);
  }
  auto added = *q_->list_recently_added_episode_files(ctx_, lib, 0, 500);
  EXPECT_EQ(added[0].episode_id, e2.id);  // newest file, then episode number descending
  EXPECT_EQ(added[2].episode_id, sp.id);

  auto aired = *q_->list_recently_aired_episodes(ctx_, lib, "2026-01-01", "2026-01-31", 0, 50);
  ASSERT_EQ(aired.size(), 4u);
  // The latest air date comes first even though this episode has no file; its file columns then
  // read as 0 and empty text.
  EXPECT_EQ(aired[0].episode.id, e3.id);
  EXPECT_EQ(aired[0].episode.title, e3.title);
  EXPECT_EQ(aired[0].episode.file_named, e3.file_named);  // the last column of the episode
  EXPECT_EQ(aired[0].show_title, s.title);
  EXPECT_EQ(aired[0].file_id.to_int64(), 0);
  EXPECT_EQ(aired[0].added_at.to_text(), "");
  EXPECT_EQ(aired[1].file_id.to_int64(), dbl.id);
  // A missing first date gives no rows; it does not open the range.
  EXPECT_TRUE(
      q_->list_recently_aired_episodes(ctx_, lib, std::nullopt, "2026-01-31", 0, 50)->empty());

  const int64_t ann = person("ann");
  // One watched episode is all the test sets up for ann, and it is enough for follows to hold on
  // both rows, while seen stays tied to the single episode.
  watch(ann, "episode", e1.id, true);
  struct NewCase {
    const char* name;
    const char* since;
    std::optional<std::string> until;
    size_t rows;
  };
  // Both episodes aired on 2026-01-10 and their file was added a day later. A since of 2026-01-11
  // therefore drops them on the air date alone, and a null until gives nothing even with an early
  // since.
  const NewCase k_new[] = {
      {"window holds both", "2026-01-09", "2026-01-20", 2},
      {"aired before since", "2026-01-11", "2026-01-20", 0},
      {"no until", "2026-01-01", std::nullopt, 0},
  };
  for (const auto& c : k_new) {
    SCOPED_TRACE(c.name);
    auto rows = *q_->list_new_episode_files(ctx_, ann, lib, c.since, c.until, 0, 500);
    EXPECT_EQ(rows.size(), c.rows);
    for (const auto& r : rows) {
      EXPECT_EQ(r.seen, r.episode_id == e1.id);
      EXPECT_TRUE(r.follows);
    }
  }
}

}  // namespace
}  // namespace vc::db

namespace vc::db {
namespace {

// Lookups by id span libraries, unlike list_movie_items, which is given one.
class CardsByIds : public testing::CatalogueDb {};

TEST_F(CardsByIds, GiveCardsOfListedTitlesWithPresentFilesInAnyLibrary) {
  const int64_t a = library("movie", "/a");
  const int64_t b = library("movie", "/b");
  const Movie one = movie_with_file(a, 1, "One", "2026-01-02T00:00:00.000Z");
  const Movie two = movie_with_file(b, 2, "Two");
  const Movie gone = movie(a, 3, "Gone");
  const MediaFile missing = file(a, "/a/gone.mkv");
  link_movie(missing.id, gone.id);
  set_missing(missing.id);
  const MediaFile second = file(a, "/a/one-4k.mkv", "2026-01-05T00:00:00.000Z", 2160, 300);
  link_movie(second.id, one.id);

  // Four ids give two cards: the third title has only a missing file and 999 does not exist.
  const int64_t ids[] = {one.id, two.id, gone.id, 999};
  auto rows = *q_->list_movie_cards_by_ids(ctx_, ids);
  ASSERT_EQ(rows.size(), 2u);
  // The test sorts for itself, so it does not depend on the order in which the query returns
  // cards.
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(rows[0].library_id, a);
  EXPECT_EQ(rows[0].file_count, 2);
  EXPECT_EQ(rows[0].max_height, Value(int64_t{2160}));
  EXPECT_EQ(rows[0].added_at, Value(std::string("2026-01-05T00:00:00.000Z")));
  EXPECT_EQ(rows[0].total_size, 400.0);
  EXPECT_EQ(rows[1].library_id, b);
  EXPECT_TRUE(q_->list_movie_cards_by_ids(ctx_, {})->empty());

  const int64_t tv = library("tv", "/tv");
  const Show s = show(tv, 10, "Show");
  // Season 1 is asked for twice, and season_count below must still be 1.
  const Episode e1 = episode(season(s.id, 1), 1);
  const Episode e2 = episode(season(s.id, 1), 2);
  const Episode sp = episode(season(s.id, 0), 1);
  const MediaFile dbl = file(tv, "/tv/double.mkv", "", 720, 1000);
  link_episode(e1.id, dbl.id);
  link_episode(e2.id, dbl.id);
  link_episode(sp.id, file(tv, "/tv/special.mkv", "", 480, 10).id);
  // This show has an episode but no file, so it must get no card.
  const Show bare = show(tv, 11, "No files");
  episode(season(bare.id, 1), 1);
  const int64_t show_ids[] = {s.id, bare.id};
  auto shows = *q_->list_show_cards_by_ids(ctx_, show_ids);
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].episode_count, 3);
  EXPECT_EQ(shows[0].season_count, 1);     // the specials do not count
  EXPECT_EQ(shows[0].total_size, 2010.0);  // a file of two episodes counts twice
}

TEST_F(CardsByIds, EpisodeRuntimesAverageAndCutToMinutes) {
  const int64_t tv = library("tv", "/tv");
  const int64_t other = library("tv", "/other");
  // Makes a show whose first season has one episode for each entry, with nullopt standing for an
  // unset runtime, and returns the show's id.
  auto with_runtimes = [&](int64_t lib, int64_t tmdb, std::vector<std::optional<int64_t>> mins) {
    const Show s = show(lib, tmdb, "Show " + std::to_string(tmdb));
    const Season se = season(s.id, 1);
    for (size_t i = 0; i < mins.size(); ++i) {
      const Episode e = episode(se, static_cast<int64_t>(i) + 1);
      // EXPECT is used because ASSERT expands to a bare return, which does not compile in a lambda
      // that returns a value.
      EXPECT_TRUE(q_->exec(ctx_, "UPDATE episodes SET runtime_min = ? WHERE id = ?", mins[i], e.id)
                      .has_value());
    }
    return s.id;
  };
  // The average of 44 and 45 is 44.5, cut to 44. Zero and null are left out of it: counting the
  // zero would give 89 / 3, or 29.
  const int64_t avg = with_runtimes(tv, 1, {44, 45, 0, std::nullopt});
  // With no usable runtime at all, a show gets no row instead of a row with 0.
  with_runtimes(tv, 2, {0, std::nullopt});
  with_runtimes(other, 3, {30});
  auto rows = *q_->list_show_episode_runtimes(ctx_, tv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].show_id, avg);
  EXPECT_EQ(rows[0].runtime_min, 44);
}

}  // namespace
}  // namespace vc::db
