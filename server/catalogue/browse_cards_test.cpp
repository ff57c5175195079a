/*
 * Checks the cards in two stages: first the pure conversions, JSON shape and laying on of marks
 * with hand-made rows, then the loading of marks from a test database. Everything is judged
 * against one fixed time, so the 7-day limit falls at a known moment. Expected values sit in
 * tables beside their inputs, many of them right at a limit, where a changed comparison would
 * show.
 */
#include "catalogue/browse_cards.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "catalogue/viewing.h"

namespace vc::catalogue {
namespace {

// Noon on 10 March 2026, which puts the limit for new arrivals at noon on 3 March. The dates
// written out in the tests below depend on it.
const Time kNow = Time::from_civil(2026, 3, 10, 12);

// Each limit is tried on both sides: 2000 is 4K and 1999 is 1080p, 1 is SD and 0 has no label.
TEST(BrowseCards, QualityLabelsByHeight) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {2160, "4K"},  {2000, "4K"}, {1999, "1080p"}, {1000, "1080p"}, {999, "720p"},
      {700, "720p"}, {699, "SD"},  {1, "SD"},       {0, ""},         {-5, ""}};
  for (const auto& [height, label] : cases) {
    SCOPED_TRACE(height);
    EXPECT_EQ(quality_label(height), label);
  }
}

TEST(BrowseCards, GenresAreAlwaysAList) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {R"(["Drama","Sci-Fi"])", {"Drama", "Sci-Fi"}},
      {"[]", {}},
      {"null", {}},
      {"", {}},
      {"{}", {}},
      {R"(["Drama",3])", {}},
      {"not json", {}},
  };
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(genres(stored), want);
  }
}

// A movie with one file and the optional columns left unset. Its TMDB id is 600 plus the id, so
// movie 2 is "movie/602" on a watchlist.
db::ListMovieItemsRow movie_row(int64_t id, std::string_view added_at) {
  db::ListMovieItemsRow r;
  r.id = id;
  r.library_id = 1;
  r.tmdb_id = 600 + id;
  r.title = "Movie";
  r.genres = "null";
  r.file_count = 1;
  r.added_at = db::Value(std::string(added_at));
  r.max_height = db::Value(int64_t{1080});
  r.has_hdr = db::Value(int64_t{0});
  return r;
}

// The stored type decides, not how the value looks. The real 1999.9 is cut to 1999 and stays
// 1080p, and 1.7 becomes 1 and means HDR. The text "2160" is not read as a number and gives no
// label, and a numeric time gives the zero time.
TEST(BrowseCards, AggregatesAreReadBySqliteType) {
  struct Case {
    std::string name;
    db::Value height, hdr, added;
    std::string quality;
    bool want_hdr;
    bool zero_added;
  };
  const Case cases[] = {
      {"integers", db::Value(int64_t{2160}), db::Value(int64_t{1}),
       db::Value(std::string("2026-03-09T00:00:00.000Z")), "4K", true, false},
      {"reals cut toward zero", db::Value(1999.9), db::Value(1.7),
       db::Value(std::string("2026-03-09T00:00:00.000Z")), "1080p", true, false},
      {"nulls", db::Value(), db::Value(), db::Value(), "", false, true},
      {"text height and numeric time", db::Value(std::string("2160")), db::Value(int64_t{2}),
       db::Value(int64_t{5}), "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = movie_row(1, "");
    row.max_height = c.height;
    row.has_hdr = c.hdr;
    row.added_at = c.added;
    BrowseItem item = movie_item(row, kNow);
    EXPECT_EQ(item.quality, c.quality);
    EXPECT_EQ(item.hdr, c.want_hdr);
    EXPECT_EQ(item.added_at.is_zero(), c.zero_added);
    if (c.zero_added) {
      EXPECT_FALSE(item.is_new);
    }
  }
}

TEST(BrowseCards, JsonKeepsAlwaysPresentKeysAndLeavesEmptyOnesOut) {
  auto row = movie_row(1, "");
  row.added_at = db::Value();
  row.max_height = db::Value();
  row.total_size = std::nullopt;
  BrowseItem movie = movie_item(row, kNow);
  EXPECT_EQ(json::encode(movie),
            R"({"kind":"movie","id":1,"tmdbId":601,"libraryId":1,"title":"Movie","overview":"",)"
            R"("genres":[],"hdr":false,"addedAt":"0001-01-01T00:00:00Z","isNew":false,)"
            R"("totalSize":0,"watched":false,"fileCount":1})");

  // No TMDB id is set, so that key is left out of the JSON, as is the episode count of 0.
  // unwatchedCount appears although it is 0, because it is an optional that apply has filled: only
  // an unset one counts as empty.
  db::ListShowItemsRow s;
  s.id = 9;
  s.library_id = 2;
  s.title = "Show";
  s.genres = "";
  s.episode_count = 0;
  BrowseItem show = show_item(s, kNow);
  std::vector<BrowseItem> items{show};
  WatchMarks{}.apply(items);
  // A marked show says 0 unwatched; without a TMDB id it is never on a list.
  EXPECT_EQ(json::encode(items[0]),
            R"({"kind":"show","id":9,"libraryId":2,"title":"Show","overview":"","genres":[],)"
            R"("hdr":false,"addedAt":"0001-01-01T00:00:00Z","isNew":false,"totalSize":0,)"
            R"("watched":false,"unwatchedCount":0})");
}

// Lays one set of marks over eight cards, each standing for a different case; items and want are
// matched by position, so a card added to one needs its entry in the other. The rows come unsorted
// and name movie 2 twice: its first row, 30 of 120 minutes, must win and give 0.25, not the later
// completed one.
TEST(BrowseCards, ApplyLaysThePersonsMarksOn) {
  const std::string two_days_ago = "2026-03-08T12:00:00.000Z";
  const std::string week_ago = "2026-03-03T12:00:00.000Z";  // exactly 7 days
  WatchMarks marks;
  // Rows in any order.
  const std::vector<db::WatchState> rows = {
      {.item_id = 3, .position_ms = 500, .duration_ms = 0},
      {.item_id = 1, .completed = 1},
      {.item_id = 2, .position_ms = 30 * 60000, .duration_ms = 120 * 60000},
      {.item_id = 2, .completed = 1},  // a second row of one id: the first counts
  };
  marks.movies = std::make_shared<MovieStates>(rows);
  marks.shows[10] = 12;
  marks.shows[11] = 3;
  marks.new_shows[11] = 2;
  // "movie/0" is listed on purpose: the unmatched card has TMDB id 0 and is looked up as a movie,
  // yet must not come out as watchlisted.
  marks.watchlisted.keys = {"movie/602", "tv/1011", "movie/0"};

  // The TMDB id is 1000 plus the id, so show 11 matches "tv/1011".
  auto show = [&](int64_t id, int64_t episodes, const std::string& added) {
    db::ListShowItemsRow r;
    r.id = id;
    r.tmdb_id = 1000 + id;
    r.episode_count = episodes;
    r.added_at = db::Value(added);
    return show_item(r, kNow);
  };
  BrowseItem unmatched;
  unmatched.kind = "unmatched";
  unmatched.tmdb_id = 0;
  std::vector<BrowseItem> items = {
      movie_item(movie_row(1, two_days_ago), kNow),  // finished: not new
      movie_item(movie_row(2, two_days_ago), kNow),  // a quarter in
      movie_item(movie_row(3, two_days_ago), kNow),  // no length: no progress
      movie_item(movie_row(4, week_ago), kNow),      // no state; exactly 7 days
      show(10, 10, two_days_ago),                    // 12 of 10 finished
      show(11, 5, two_days_ago),                     // 2 new unfinished
      show(12, 0, two_days_ago),                     // nothing available
      unmatched,
  };
  marks.apply(items);

  struct Want {
    bool watched, is_new;
    double progress;
    std::optional<int64_t> unwatched;
    int64_t new_episodes;
    bool watchlisted;
  };
  // Show 10 has 12 finished of 10, so it is watched with 0 left rather than -2. Show 11 has 3 of 5
  // finished, leaving 2, both new. Show 12 has no episodes: it is not watched, and without recent
  // unfinished episodes it loses its new flag despite arriving two days ago.
  const Want want[] = {
      {true, false, 0, std::nullopt, 0, false},
      {false, true, 0.25, std::nullopt, 0, true},
      {false, true, 0, std::nullopt, 0, false},
      {false, false, 0, std::nullopt, 0, false},
      {true, false, 0, 0, 0, false},
      {false, true, 0, 2, 2, true},
      {false, false, 0, 0, 0, false},
      {false, false, 0, std::nullopt, 0, false},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].watched, want[i].watched);
    EXPECT_EQ(items[i].is_new, want[i].is_new);
    EXPECT_DOUBLE_EQ(items[i].progress, want[i].progress);
    EXPECT_EQ(items[i].unwatched_count, want[i].unwatched);
    EXPECT_EQ(items[i].new_episode_count, want[i].new_episodes);
    EXPECT_EQ(items[i].watchlisted, want[i].watchlisted);
  }

  // No person: the cards stay as built.
  std::vector<BrowseItem> plain = {show(11, 5, two_days_ago)};
  // Same show as number 11 above, but without marks the arrival time alone decides is_new, and the
  // unwatched count stays unset instead of becoming 0.
  apply_marks(std::nullopt, plain);
  EXPECT_TRUE(plain[0].is_new);
  EXPECT_FALSE(plain[0].unwatched_count.has_value());
}

// Exactly 7 days is already too old, one second less is still new. A time an hour ahead counts as
// new, the zero time does not.
TEST(BrowseCards, ArrivalsAreNewForLessThanSevenDays) {
  const std::pair<Time, bool> cases[] = {
      {kNow.add(-std::chrono::seconds(kNewArrivalSeconds)), false},
      {kNow.add(-std::chrono::seconds(kNewArrivalSeconds - 1)), true},
      {kNow.add(std::chrono::hours(1)), true},
      {Time{}, false},
  };
  for (const auto& [added, want] : cases) {
    SCOPED_TRACE(format_rfc3339(added));
    EXPECT_EQ(arrived_lately(added, kNow), want);
  }
}

}  // namespace
}  // namespace vc::catalogue

#include "db/catalogue_test_db.h"

namespace vc::catalogue {
namespace {

class WatchMarksDb : public db::testing::CatalogueDb {};

// The three episodes separate the two show counts. The January one is finished and old, the 8
// March one is new and unfinished, and the 9 March one is new but finished. That makes 2 finished
// episodes and 1 new one still to watch.
TEST_F(WatchMarksDb, LoadOncePerPersonAndNothingWithoutOne) {
  const int64_t lib = library("tv", "/tv");
  const int64_t movies = library("movie", "/movies");
  const db::Movie m = movie_with_file(movies, 603, "Movie");
  const db::Show s = show(lib, 1399, "Show");
  const db::Season one = season(s.id, 1);
  const db::Episode old_ep = episode(one, 1);
  const db::Episode new_ep = episode(one, 2);
  const db::Episode finished_new = episode(one, 3);
  link_episode(old_ep.id, file(lib, "/tv/e1.mkv", "2026-01-01T00:00:00.000Z").id);
  link_episode(new_ep.id, file(lib, "/tv/e2.mkv", "2026-03-08T00:00:00.000Z").id);
  link_episode(finished_new.id, file(lib, "/tv/e3.mkv", "2026-03-09T00:00:00.000Z").id);
  // The this-> is needed: the variable being declared already hides the fixture's method of the
  // same name.
  const int64_t person = this->person("someone");
  watch(person, "movie", m.id, false, 1000);
  watch(person, "episode", old_ep.id, true);
  watch(person, "episode", finished_new.id, true);

  // With no person the call succeeds but holds no marks, which is different from an error; hence
  // the check on the inner optional.
  EXPECT_FALSE(load_watch_marks(ctx_, *q_, Viewing{}, kNow)->has_value());
  EXPECT_TRUE(watched_episodes(ctx_, *q_, 0, std::vector<int64_t>{old_ep.id})->empty());

  const Viewing signed_in{.person = person};
  // No snapshots are passed, so the movie states and show counts come straight from the queries.
  auto marks = load_watch_marks(ctx_, *q_, signed_in, kNow);
  ASSERT_TRUE(marks.has_value()) << marks.error().message();
  ASSERT_TRUE(marks->has_value());
  ASSERT_NE((*marks)->movies, nullptr);
  const MovieStates::State* started = (*marks)->movies->find(m.id);
  ASSERT_NE(started, nullptr);
  EXPECT_FALSE(started->completed);
  EXPECT_EQ(started->position_ms, 1000);
  EXPECT_EQ((*marks)->shows.at(s.id), 2);
  EXPECT_EQ((*marks)->new_shows.at(s.id), 1);  // the finished arrival does not count
  // All three episodes are asked for, and the unfinished one must be missing from the answer.
  const std::vector<int64_t> asked = {old_ep.id, new_ep.id, finished_new.id};
  EXPECT_EQ(*watched_episodes(ctx_, *q_, person, asked),
            (std::unordered_set<int64_t>{old_ep.id, finished_new.id}));
}

}  // namespace
}  // namespace vc::catalogue
