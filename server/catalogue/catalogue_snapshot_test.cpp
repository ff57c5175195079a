#include "catalogue/catalogue_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/json.h"
#include "db/catalogue_test_db.h"
#include "sorting/sorting.h"
#include "testing/testing.h"

namespace vc::catalogue {
namespace {

access::Viewer viewer_of(std::unordered_set<int64_t> movies, std::unordered_set<int64_t> episodes) {
  access::Library lib;
  access::Decision d;
  d.movies = std::move(movies);
  d.episodes = std::move(episodes);
  return access::Viewer::make(7, access::Limits{}, lib, std::move(d));
}

// What each view sees of one snapshot is kept per build of the view: a
// person's rebuilt view never gets what an earlier build saw.
TEST(LibrarySnapshotSeen, KeptPerBuildOfAView) {
  LibrarySnapshot snap;
  snap.movies = {{.id = 3, .files = 1}, {.id = 1, .files = 2}, {.id = 2, .files = 1}};
  snap.shows = {{.id = 9, .episodes = {90, 91, 92}}, {.id = 8, .episodes = {80}}};
  EXPECT_EQ(snap.seen(access::Viewer()), nullptr);
  const access::Viewer first = viewer_of({1, 3}, {91, 92});
  const access::Viewer rebuilt = viewer_of({2}, {80, 90});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto a = snap.seen(first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->movies, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(a->shows, (std::vector<std::pair<uint32_t, int64_t>>{{0, 2}}));
    const auto b = snap.seen(rebuilt);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->movies, (std::vector<uint32_t>{2}));
    EXPECT_EQ(b->shows, (std::vector<std::pair<uint32_t, int64_t>>{{0, 1}, {1, 1}}));
  }
  EXPECT_EQ(snap.seen(first).get(), snap.seen(first).get());
}

// The walk over entries by id finds what a binary search finds, whatever
// the order the ids are asked in.
TEST(SearchTitlesWalk, FindsEachIdAsTheBinarySearchDoes) {
  std::vector<SearchTitles::Key> by_id;
  for (int64_t id : {2, 3, 5, 8, 13, 21, 34, 55, 89, 144}) by_id.push_back({.id = id});
  const std::vector<std::vector<int64_t>> asks = {
      {2, 3, 5, 8, 13, 21, 34, 55, 89, 144},  // every id, rising
      {1, 4, 144, 145},                       // missing, then the last, then past it
      {144, 2, 89, 3, 55},                    // falling back again and again
      {13, 13, 12, 14, 0, 1000, 5},           // twice, neighbours, both ends
      {3, 89, 90, 144},                       // long jumps
  };
  for (const auto& ids : asks) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    SearchTitles::Walk<SearchTitles::Key> walk(by_id);
    for (int64_t id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(walk.find(id), SearchTitles::find(by_id, id));
    }
  }
  const std::vector<SearchTitles::Key> none;
  SearchTitles::Walk<SearchTitles::Key> empty(none);
  EXPECT_EQ(empty.find(1), nullptr);
}

// A build goes on for the others when the caller that started it stops
// waiting, so it must read its own copies: here the caller's library record
// is overwritten with another library's after the caller gave up and while
// the build still waits for a connection.
class SnapshotBuild : public db::testing::CatalogueDb {};

// Overwrites the stack below its caller's frame with zeros.
[[gnu::noinline]] void wipe_stack() {
  volatile char junk[1 << 16];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0;
}

std::vector<std::string> titles_of(const UnmatchedCards& cards) {
  std::vector<std::string> out;
  for (const BrowseItem& item : cards.items) out.push_back(item.title);
  return out;
}

// A value as held now: a value kept is the same object as before, one built
// again a new one.
template <class R>
std::shared_ptr<const void> held(const R& got) {
  EXPECT_TRUE(got.has_value());
  return got ? *got : nullptr;
}

// Both libraries' snapshots and cards, the movies' unmatched cards and the
// search titles, as held now.
std::vector<std::shared_ptr<const void>> library_values(CatalogueSnapshots& snapshots,
                                                        const Context& ctx, int64_t movies,
                                                        int64_t shows, const db::Library& lib) {
  return {held(snapshots.library(ctx, movies)),
          held(snapshots.library(ctx, shows)),
          held(snapshots.cards(ctx, movies, "movie")),
          held(snapshots.cards(ctx, shows, "tv")),
          held(snapshots.unmatched(ctx, lib, access::Viewer{})),
          held(snapshots.search_titles(ctx))};
}

TEST_F(SnapshotBuild, ReadsItsOwnCopiesAfterTheCallerLeaves) {
  const int64_t a = library("movie", "/la");
  const int64_t b = library("movie", "/lb");
  file(a, "/la/one.mkv");
  file(b, "/lb/two.mkv");
  file(b, "/lb/three.mkv");
  auto lib_a = q_->get_library(ctx_, a);
  auto lib_b = q_->get_library(ctx_, b);
  ASSERT_TRUE(lib_a.has_value() && lib_b.has_value());
  // What each library's unmatched cards are, built by a caller that waits.
  CatalogueSnapshots fresh(*q_, pool_->changes());
  auto want = fresh.unmatched(ctx_, *lib_a, access::Viewer{});
  auto other = fresh.unmatched(ctx_, *lib_b, access::Viewer{});
  ASSERT_TRUE(want.has_value() && other.has_value());
  ASSERT_NE(titles_of(**want), titles_of(**other));

  CatalogueSnapshots snapshots(*q_, pool_->changes());
  // Every connection lent out: the build waits until they come back.
  std::vector<db::Lease> lent;
  for (size_t i = 0; i < pool_->max_open(); ++i) {
    auto lease = pool_->checkout(ctx_);
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    lent.push_back(std::move(*lease));
  }
  // The caller runs on a thread of its own, gives up once its build has
  // started and, before its thread ends, wipes the stack its call used: a
  // build still holding references into that call finds nothing it can
  // read.
  std::optional<db::Library> callers = *lib_a;
  CancelSource gone(ctx_);
  std::thread caller([&] {
    EXPECT_FALSE(snapshots.unmatched(gone.context(), *callers, access::Viewer{}).has_value());
    wipe_stack();
  });
  EXPECT_TRUE(vc::testing::eventually([&] { return snapshots.building() == 1; }));
  gone.cancel();
  caller.join();
  callers = *lib_b;
  lent.clear();

  auto cards = snapshots.unmatched(ctx_, *lib_a, access::Viewer{});
  ASSERT_TRUE(cards.has_value()) << cards.error().message();
  EXPECT_EQ(titles_of(**cards), titles_of(**want));
}

// After a warm-up every library's snapshot and cards and the search titles
// are current: a request that can no longer read anything (its context is
// over) still gets them, where a server that did not warm up has nothing.
TEST_F(SnapshotBuild, AWarmUpLeavesNothingForTheFirstRequestsToBuild) {
  const int64_t movies = library("movie", "/lm");
  const int64_t shows = library("tv", "/ls");
  file(movies, "/lm/one.mkv");
  person("ann");
  person("bo");
  CancelSource over(ctx_);
  over.cancel();
  const Context late = over.context();

  CatalogueSnapshots cold(*q_, pool_->changes());
  EXPECT_FALSE(cold.library(late, movies).has_value());
  EXPECT_FALSE(cold.search_titles(late).has_value());
  // Nor did they start a build for nobody, which a fast one could finish
  // before the call looked at its context.
  EXPECT_EQ(cold.building(), 0u);

  CatalogueSnapshots warmed(*q_, pool_->changes());
  ASSERT_TRUE(warmed.warm(ctx_).has_value());
  EXPECT_TRUE(warmed.library(late, movies).has_value());
  EXPECT_TRUE(warmed.library(late, shows).has_value());
  EXPECT_TRUE(warmed.cards(late, movies, "movie").has_value());
  EXPECT_TRUE(warmed.cards(late, shows, "tv").has_value());
  EXPECT_TRUE(warmed.search_titles(late).has_value());
  auto lib = q_->get_library(ctx_, movies);
  ASSERT_TRUE(lib.has_value());
  EXPECT_TRUE(warmed.unmatched(late, *lib, access::Viewer{}).has_value());
  auto tv = q_->get_library(ctx_, shows);
  ASSERT_TRUE(tv.has_value());
  EXPECT_TRUE(warmed.added_shows(late, *tv).has_value());
  EXPECT_FALSE(cold.added_shows(late, *tv).has_value());
  const auto people = q_->list_users(ctx_);
  ASSERT_TRUE(people.has_value());
  ASSERT_EQ(people->size(), 2u);
  for (const auto& p : *people) {
    EXPECT_TRUE(warmed.movie_states(late, p.id).has_value());
    EXPECT_TRUE(warmed.show_watched(late, p.id).has_value());
    EXPECT_FALSE(cold.movie_states(late, p.id).has_value());
  }
  // A warm-up asked to stop stops without an error.
  CatalogueSnapshots stopped(*q_, pool_->changes());
  EXPECT_TRUE(stopped.warm(late).has_value());
  EXPECT_FALSE(stopped.library(late, movies).has_value());
}

// What nobody asked for in ten minutes is dropped, each value by its own
// latest request, and the next request builds it again: a value kept is
// the same object as before, one dropped a new one.
TEST_F(SnapshotBuild, DropsWhatNobodyAskedForLatelyAndBuildsItAgain) {
  const int64_t movies = library("movie", "/lm");
  const int64_t shows = library("tv", "/ls");
  file(movies, "/lm/one.mkv");
  movie_with_file(movies, 11, "Ant");
  const int64_t ann = person("ann");
  auto lib = q_->get_library(ctx_, movies);
  ASSERT_TRUE(lib.has_value());
  vc::testing::FakeClock clock;
  CatalogueSnapshots snapshots(*q_, pool_->changes(), {}, clock);
  ASSERT_TRUE(snapshots.warm(ctx_).has_value());
  auto tv = q_->get_library(ctx_, shows);
  ASSERT_TRUE(tv.has_value());
  const std::vector<std::string> names = {"movie snapshot", "tv snapshot",     "movie cards",
                                          "tv cards",       "unmatched cards", "search titles",
                                          "movie states",   "watched counts",  "added shows"};
  auto values = [&] {
    auto out = library_values(snapshots, ctx_, movies, shows, *lib);
    out.push_back(held(snapshots.movie_states(ctx_, ann)));
    out.push_back(held(snapshots.show_watched(ctx_, ann)));
    out.push_back(held(snapshots.added_shows(ctx_, *tv)));
    return out;
  };
  // Which of now's values are the same objects as before's.
  auto same = [&](const auto& before, const auto& now) {
    std::vector<bool> out;
    for (size_t k = 0; k < before.size(); ++k) out.push_back(before[k] == now[k]);
    return out;
  };
  const auto warmed = values();
  EXPECT_EQ(snapshots.drop_idle(), 0u);

  // Six minutes on, the movie cards and the search titles are asked for;
  // five more, and only they were asked for in the last ten. Dropped: both
  // libraries' snapshots, the tv cards, both libraries' unmatched cards,
  // the tv library's added shows and the person's two marks.
  clock.advance(std::chrono::minutes(6));
  ASSERT_TRUE(snapshots.cards(ctx_, movies, "movie").has_value());
  ASSERT_TRUE(snapshots.search_titles(ctx_).has_value());
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(snapshots.drop_idle(), 8u);
  const auto rebuilt = values();
  std::vector<bool> want(names.size(), false);
  want[2] = want[5] = true;
  EXPECT_EQ(same(warmed, rebuilt), want) << ::testing::PrintToString(names);
  EXPECT_EQ(snapshots.drop_idle(), 0u);

  // Ten minutes after every value was last asked for, all go (the tv
  // library's unmatched cards were not asked for again), and come back as a
  // fresh build makes them.
  clock.advance(CatalogueSnapshots::kIdle);
  EXPECT_EQ(snapshots.drop_idle(), 9u);
  const auto again = values();
  EXPECT_EQ(same(rebuilt, again), std::vector<bool>(names.size(), false))
      << ::testing::PrintToString(names);
  CatalogueSnapshots fresh(*q_, pool_->changes());
  auto cards = snapshots.cards(ctx_, movies, "movie");
  auto want_cards = fresh.cards(ctx_, movies, "movie");
  ASSERT_TRUE(cards.has_value() && want_cards.has_value());
  ASSERT_EQ((*cards)->columns.size(), 1u);
  ASSERT_EQ((*want_cards)->columns.size(), 1u);
  EXPECT_EQ(json::encode((*cards)->columns.card(0)), json::encode((*want_cards)->columns.card(0)));
  EXPECT_EQ((*cards)->columns.title(0), "Ant");
  auto snapshot = snapshots.library(ctx_, movies);
  auto want_snapshot = fresh.library(ctx_, movies);
  ASSERT_TRUE(snapshot.has_value() && want_snapshot.has_value());
  EXPECT_EQ((*snapshot)->counts.size, (*want_snapshot)->counts.size);
  auto unmatched = snapshots.unmatched(ctx_, *lib, access::Viewer{});
  auto want_unmatched = fresh.unmatched(ctx_, *lib, access::Viewer{});
  ASSERT_TRUE(unmatched.has_value() && want_unmatched.has_value());
  ASSERT_EQ((*unmatched)->items.size(), 1u);
  EXPECT_EQ(json::encode((*unmatched)->items), json::encode((*want_unmatched)->items));
}

// A scan writes its times and errors into the library tables at every run,
// whatever it found: what was built stays in use when nothing else changed,
// and a change to a library or a folder itself builds again.
TEST_F(SnapshotBuild, AScanThatFoundNothingKeepsWhatWasBuilt) {
  const int64_t movies = library("movie", "/lm");
  const int64_t shows = library("tv", "/ls");
  file(movies, "/lm/one.mkv");
  movie_with_file(movies, 11, "Ant");
  auto lib = q_->get_library(ctx_, movies);
  auto folders = q_->list_library_folders(ctx_, movies);
  ASSERT_TRUE(lib.has_value() && folders.has_value());
  ASSERT_EQ(folders->size(), 1u);
  const int64_t folder = folders->front().id;
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  ASSERT_TRUE(snapshots.warm(ctx_).has_value());
  auto values = [&] { return library_values(snapshots, ctx_, movies, shows, *lib); };
  const auto warmed = values();
  const std::string at = "2026-12-28T10:00:00.000Z";
  ASSERT_TRUE(q_->set_library_folder_scanned_at(ctx_, at, folder).has_value());
  ASSERT_TRUE(q_->set_library_scanned_at(ctx_, at, movies).has_value());
  EXPECT_EQ(values(), warmed);
  ASSERT_TRUE(q_->set_library_folder_scan_error(ctx_, "library root is not accessible", at, folder)
                  .has_value());
  ASSERT_TRUE(
      q_->set_library_scan_error(ctx_, "library root is not accessible", at, movies).has_value());
  ASSERT_TRUE(q_->set_library_folder_unscanned(ctx_, folder).has_value());
  EXPECT_EQ(values(), warmed);

  struct Change {
    std::string_view name;
    std::function<bool()> make;  // whether it was made
  };
  const std::vector<Change> changes = {
      {"the library renamed",
       [&] { return q_->update_library(ctx_, "Films", "/lm", movies).has_value(); }},
      {"a folder added",
       [&] { return q_->create_library_folder(ctx_, movies, "/lm2").has_value(); }},
      {"the folder moved to the other library",
       [&] { return q_->move_library_folder(ctx_, shows, folder).has_value(); }},
  };
  auto before = warmed;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ASSERT_TRUE(change.make());
    const auto now = values();
    for (size_t k = 0; k < now.size(); ++k) EXPECT_NE(now[k], before[k]) << k;
    EXPECT_EQ(values(), now);
    before = now;
  }
}

// The warm-up also sorts what the first grid a browser opens needs: asking
// for the title order afterwards makes nothing new, in either article mode.
TEST_F(SnapshotBuild, AWarmUpSortsTheFirstGridInTitleOrder) {
  const int64_t movies = library("movie", "/lm");
  movie_with_file(movies, 11, "The Ant");
  movie_with_file(movies, 12, "Bee");
  file(movies, "/lm/The Cat (2001).mkv");
  auto lib = q_->get_library(ctx_, movies);
  ASSERT_TRUE(lib.has_value());
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    CatalogueSnapshots snapshots(*q_, pool_->changes());
    ASSERT_TRUE(snapshots.warm(ctx_, skip).has_value());
    auto cards = snapshots.cards(ctx_, movies, "movie");
    ASSERT_TRUE(cards.has_value());
    const GridIndex& index = *(*cards)->index;
    const size_t warmed = index.bytes();
    EXPECT_EQ(index.order(GridSort::Title, false, skip).size(), 2u);
    EXPECT_EQ(index.letters(skip).size(), 2u);
    EXPECT_EQ(index.title_keys(skip).size(), 2u);
    EXPECT_EQ(index.bytes(), warmed);
    // The other mode was not made.
    index.order(GridSort::Title, false, !skip);
    EXPECT_GT(index.bytes(), warmed);

    // The unmatched cards' sort titles and keys, made alike.
    auto unmatched = snapshots.unmatched(ctx_, *lib, access::Viewer{});
    ASSERT_TRUE(unmatched.has_value());
    const UnmatchedCards& u = **unmatched;
    ASSERT_EQ(u.items.size(), 1u);
    const size_t unmatched_warmed = u.bytes();
    ASSERT_EQ(u.sort_titles(skip).size(), 1u);
    EXPECT_EQ(u.sort_titles(skip)[0], sorting::title(u.items[0].title, skip));
    EXPECT_EQ(u.sort_keys(skip)[0], sorting::key(u.sort_titles(skip)[0]));
    EXPECT_EQ(u.bytes(), unmatched_warmed);
    EXPECT_EQ(u.sort_titles(!skip)[0], sorting::title(u.items[0].title, !skip));
    EXPECT_GT(u.bytes(), unmatched_warmed) << "the other mode was not made";
  }
}

}  // namespace
}  // namespace vc::catalogue
