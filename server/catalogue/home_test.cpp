#include "catalogue/home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "access/viewer.h"
#include "base/json.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_test_db.h"
#include "db/statement_trace.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

const Time kNow = Time::from_civil(2026, 3, 7, 12, 0, 0);
constexpr Duration kMinute = std::chrono::minutes(1);

std::string ago(Duration d) {
  return db::format_time(kNow.add(-d));
}

class Home : public db::testing::CatalogueDb {
 protected:
  Result<HomeData> home(const Viewing& v, const RowWants& wants, bool seeing_as = false,
                        CatalogueSnapshots* snapshots = nullptr,
                        const std::unordered_map<int64_t, int64_t>& files = {}) {
    const std::optional<WatchMarks> marks =
        v.person ? *load_watch_marks(ctx_, *q_, v, kNow) : std::optional<WatchMarks>{};
    return home_data(
        ctx_, *q_, {.snapshots = snapshots},
        {.viewing = v, .seeing_as = seeing_as, .now = kNow, .marks = marks, .present_files = files},
        wants);
  }
  // Files linked to titles count as matched, so they make no unmatched cards.
  void matched() {
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET match_status = 'matched' WHERE movie_id IS NOT "
                         "NULL OR id IN (SELECT media_file_id FROM episode_files)")
                    .has_value());
  }
  const RowWants fixed_{.continue_watching = true, .released = true, .aired = true};
};

// Nothing to show is still a whole answer: every array present and empty,
// zero totals, the optional keys left out.
TEST_F(Home, AServerWithoutLibraries) {
  auto h = home({}, fixed_);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(json::encode(*h),
            R"({"continueWatching":[],"recentlyAddedShows":[],"recentlyAired":[],)"
            R"("recentlyAddedMovies":[],"recentlyReleased":[],)"
            R"("totals":{"movies":0,"shows":0,"episodes":0,"files":0,"totalSize":0}})");
}

// Libraries are walked in listing order (type, then name): the first movie
// library by name gives the id, both libraries' rows merge newest first,
// equal times keep library order, and the merge is cut to 20.
TEST_F(Home, MergesLibrariesNewestFirstInLibraryOrder) {
  const int64_t b = library("movie", "/b");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE libraries SET name = 'B films' WHERE id = ?", b).has_value());
  const int64_t a = library("movie", "/a");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE libraries SET name = 'A films' WHERE id = ?", a).has_value());
  std::vector<int64_t> a_ids, b_ids;
  for (int i = 0; i < 12; ++i) {
    // Library b's movie i is a minute newer than a's, except the tie at 0.
    a_ids.push_back(
        movie_with_file(a, 100 + i, fmt::format("A{}", i), ago((2 * i + 2) * kMinute)).id);
    b_ids.push_back(
        movie_with_file(b, 200 + i, fmt::format("B{}", i), ago((2 * i + (i ? 1 : 2)) * kMinute))
            .id);
  }
  matched();
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE libraries SET last_scanned_at = ? WHERE id = ?", ago(kMinute), b)
          .has_value());
  auto h = home({}, fixed_);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->movie_library_id, a);
  EXPECT_FALSE(h->tv_library_id.has_value());
  EXPECT_EQ(h->last_scanned_at, kNow.add(-kMinute));
  ASSERT_EQ(h->recently_added_movies.size(), 20u);
  EXPECT_EQ(h->recently_added_movies[0].id, a_ids[0]) << "the tie keeps library order";
  EXPECT_EQ(h->recently_added_movies[1].id, b_ids[0]);
  EXPECT_EQ(h->recently_added_movies[2].id, b_ids[1]);
  EXPECT_EQ(h->recently_added_movies[3].id, a_ids[1]);
  EXPECT_EQ(h->totals.movies, 24);
  EXPECT_EQ(h->totals.total_size, 2400);
  ASSERT_TRUE(h->hero.has_value());
  EXPECT_EQ(h->hero->movie_id, a_ids[0]);
}

// A limited person's totals are their view's sizes and the files they may
// see; the size is the whole server's. Continue watching needs a person,
// its switch and no seeing as someone else.
TEST_F(Home, TotalsAndContinueWatchingFollowWhoIsViewing) {
  const int64_t ana = person("ana");
  const int64_t movies = library("movie", "/m");
  const auto one = movie_with_file(movies, 1, "One");
  movie_with_file(movies, 2, "Two");
  const int64_t tv = library("tv", "/tv");
  const auto s = show(tv, 3, "Show");
  const auto s1 = season(s.id, 1);
  for (int n = 1; n <= 3; ++n)
    link_episode(episode(s1, n).id, file(tv, fmt::format("/tv/{}.mkv", n)).id);
  const int64_t one_file =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", one.id);
  ASSERT_TRUE(q_->upsert_watch_state(ctx_, {ana, "movie", one.id, one_file, 60'000, 600'000, false})
                  .has_value());
  matched();

  auto whole = home({.person = ana}, fixed_, false, nullptr, {{movies, 2}, {tv, 3}});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->tv_library_id, tv);
  EXPECT_EQ(whole->totals.movies, 2);
  EXPECT_EQ(whole->totals.shows, 1);
  EXPECT_EQ(whole->totals.episodes, 3);
  EXPECT_EQ(whole->totals.files, 5);
  EXPECT_EQ(whole->totals.total_size, 500);
  ASSERT_EQ(whole->continue_watching.size(), 1u);
  EXPECT_EQ(whole->continue_watching[0].movie_id, one.id);

  access::Library lib;
  access::Decision d;
  d.movies = {one.id};
  d.shows = {s.id};
  d.episodes = {1, 2};
  const Viewing limited{.person = ana,
                        .viewer = access::Viewer::make(ana, access::Limits{}, lib, std::move(d))};
  auto seen = home(limited, fixed_, false, nullptr, {{movies, 1}, {tv, 2}});
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(seen->totals.movies, 1);
  EXPECT_EQ(seen->totals.shows, 1);
  EXPECT_EQ(seen->totals.episodes, 2);
  EXPECT_EQ(seen->totals.files, 3);
  EXPECT_EQ(seen->totals.total_size, 500) << "always the whole server's";

  EXPECT_TRUE(home({.person = ana}, fixed_, true)->continue_watching.empty()) << "seeing as";
  EXPECT_TRUE(home({.person = ana}, RowWants{})->continue_watching.empty()) << "switched off";
  EXPECT_TRUE(home({}, fixed_)->continue_watching.empty()) << "nobody signed in";
}

// The kept counts give the same figures as counting per request.
TEST_F(Home, SnapshotCountsAgreeWithCounting) {
  const int64_t movies = library("movie", "/m");
  movie_with_file(movies, 1, "One");
  const int64_t tv = library("tv", "/tv");
  const auto s = show(tv, 3, "Show");
  link_episode(episode(season(s.id, 1), 1).id, file(tv, "/tv/1.mkv").id);
  matched();
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  auto counted = home({}, fixed_);
  auto kept = home({}, fixed_, false, &snapshots);
  ASSERT_TRUE(counted.has_value() && kept.has_value());
  EXPECT_EQ(json::encode(counted->totals), json::encode(kept->totals));
  EXPECT_EQ(kept->totals.total_size, 200);
}

// A show whose next episode Continue watching offers gives no hero
// candidate; the candidates passed in are left as they were.
TEST(WithoutNextShows, DropsEveryRowOfANextShow) {
  std::vector<HeroCandidate> rows(3);
  rows[0].show_id = 1;
  rows[1].show_id = 2;
  rows[2].show_id = 1;
  ContinueItem next{.kind = "episode", .show_id = 1, .episode_id = 5, .next = true};
  ContinueItem partway{.kind = "episode", .show_id = 2, .episode_id = 6};
  const ContinueItem items[] = {next, partway};
  const auto kept = without_next_shows(rows, items);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].show_id, 2);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(without_next_shows(rows, {}).size(), 3u);
}

// Home runs the same statements however large the catalogue grows.
class HomeStatements : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    one_connection();
  }

  // Adds n movies and n shows of two episodes each, all added lately and
  // aired in the last days, and watch states for ana.
  void grow(int64_t movies, int64_t tv, int64_t ana, int n, int& next) {
    for (int i = 0; i < n; ++i, ++next) {
      const auto m = movie_with_file(movies, next, fmt::format("M{}", next), ago(next * kMinute));
      watch(ana, "movie", m.id, next % 2 == 0, 1000);
      const auto s = show(tv, next, fmt::format("S{}", next));
      const auto se = season(s.id, 1);
      for (int e = 1; e <= 2; ++e) {
        const auto ep = episode(se, e, "", utc_date(kNow.add(-std::chrono::hours(24 * e))));
        link_episode(ep.id,
                     file(tv, fmt::format("/tv/{}/{}.mkv", next, e), ago(next * kMinute)).id);
        watch(ana, "episode", ep.id, e == 1);
      }
    }
    // Marks written within one millisecond tie, and Continue watching's
    // order among ties (so how many shows it looks up before its row is
    // full) is the database's: later marks are newer here.
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE watch_state SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                         "'now', printf('-%d seconds', 100000 - rowid))")
                    .has_value());
  }
};

TEST_F(HomeStatements, AFixedNumberWhateverTheSize) {
  const int64_t ana = person("ana");
  const int64_t movies = library("movie", "/m");
  const int64_t tv = library("tv", "/tv");
  int next = 1;
  const RowWants wants{.continue_watching = true, .released = true, .aired = true, .next_up = true};
  std::vector<size_t> counts;
  for (int n : {25, 75}) {
    grow(movies, tv, ana, n, next);
    matched();
    const auto statements = db::testing::statements_of(*pool_, ctx_, [&] {
      auto h = home({.person = ana}, wants);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(h->recently_added_movies.size(), 20u);
      EXPECT_EQ(h->recently_added_shows.size(), 20u);
    });
    counts.push_back(statements.size());
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_GT(counts[0], 0u);
}

}  // namespace
}  // namespace vc::catalogue
