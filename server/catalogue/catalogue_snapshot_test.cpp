#include "catalogue/catalogue_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/viewer.h"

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
  std::vector<SearchTitles::Episode> by_id;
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
    SearchTitles::Walk<SearchTitles::Episode> walk(by_id);
    for (int64_t id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(walk.find(id), SearchTitles::find(by_id, id));
    }
  }
  const std::vector<SearchTitles::Episode> none;
  SearchTitles::Walk<SearchTitles::Episode> empty(none);
  EXPECT_EQ(empty.find(1), nullptr);
}

}  // namespace
}  // namespace vc::catalogue
