#include "catalogue/library_items_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "access/viewer.h"
#include "sorting/sorting.h"

namespace vc::catalogue {
namespace {

constexpr GridSort kSorts[] = {GridSort::Title,  GridSort::Added,    GridSort::Year,
                               GridSort::Rating, GridSort::Released, GridSort::Runtime,
                               GridSort::Aired};

// Cards with many ties in every sort key: titles that differ only in case
// or by a leading article, a few years, ratings and dates.
std::vector<BrowseItem> cards(int64_t count) {
  static const std::string titles[] = {"bee", "Bee", "The Ant", "ant",  "Émile", "an Owl",
                                       "Zed", "42",  "",        "Ölig", "a",     "the"};
  std::vector<BrowseItem> out;
  for (int64_t id = 1; id <= count; ++id) {
    BrowseItem i;
    i.kind = "movie";
    i.id = id * 2;  // room for cards arriving between them
    i.tmdb_id = id;
    i.title = titles[static_cast<size_t>(id * 7 % 12)];
    i.year = 1990 + id % 4;
    i.rating = static_cast<double>(id % 3);
    i.added_at = Time::from_unix(1'700'000'000 + id % 5 * 86400);
    i.release_date = id % 4 == 0 ? "" : "2001-0" + std::to_string(id % 3 + 1) + "-01";
    i.runtime_min = id % 6 * 30;
    i.last_air_date = id % 2 ? "2020-01-01" : "";
    out.push_back(std::move(i));
  }
  return out;
}

std::unordered_map<int64_t, std::string> typed_sort_titles() {
  return {{6, "Aardvark"}, {20, "bee"}, {22, "The Zed"}};
}

// Every order, key and letter an index makes, so a later index has them
// all to carry over.
void make_everything(const GridIndex& index) {
  for (bool skip : {false, true}) {
    (void)index.title_keys(skip);
    (void)index.letters(skip);
    for (GridSort sort : kSorts)
      for (bool reversed : {false, true}) (void)index.order(sort, reversed, skip);
  }
}

// What an index says, made afresh, against the one carried over.
void expect_same(const GridIndex& carried, const GridIndex& fresh) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "articles skipped" : "articles kept");
    EXPECT_EQ(carried.title_keys(skip), fresh.title_keys(skip));
    EXPECT_EQ(carried.letters(skip), fresh.letters(skip));
    for (GridSort sort : kSorts) {
      for (bool reversed : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "sort " << static_cast<int>(sort) << (reversed ? " reversed" : ""));
        EXPECT_EQ(carried.order(sort, reversed, skip), fresh.order(sort, reversed, skip));
      }
    }
  }
}

// An index keeps a card's small numbers in 32 bits: a card with one past
// them (at either end), or an id listed twice, leaves it unusable so the
// grid takes its general path; numbers at the edges still index.
TEST(GridIndex, UsableOnlyWhenEveryCardFitsIt) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    void (*change)(BrowseItem&);
    bool usable;
  };
  const Case cases[] = {
      {"as made", [](BrowseItem&) {}, true},
      {"numbers at the edges",
       [](BrowseItem& i) {
         i.year = kMax;
         i.runtime_min = kMin;
       },
       true},
      {"a year past them", [](BrowseItem& i) { i.year = kMax + 1; }, false},
      {"a TMDB id past them", [](BrowseItem& i) { i.tmdb_id = kMax + 1; }, false},
      {"episodes past them", [](BrowseItem& i) { i.episode_count = kMin - 1; }, false},
      {"a runtime past them", [](BrowseItem& i) { i.runtime_min = kMax + 1; }, false},
      {"an id twice", [](BrowseItem& i) { i.id = 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BrowseItem> items = cards(6);
    c.change(items[3]);
    const CardColumns columns(items);
    const GridIndex index(columns, {});
    EXPECT_EQ(index.usable(), c.usable);
    if (c.usable) {
      EXPECT_EQ(index.cards()[3].year, items[3].year);
    }
  }
}

// Every card is found at its place by id, whether the ids are dense enough
// for a table or so sparse that they are searched, and an id no card has is
// found nowhere (just outside the ids, between them, far off).
TEST(GridIndex, PlacesEveryCardByIdDenseOrSparse) {
  for (const int64_t step : {int64_t{2}, int64_t{100'000}}) {
    SCOPED_TRACE(step);
    std::vector<BrowseItem> items = cards(40);
    // Gathered out of id order, as parts of a library arrive.
    std::reverse(items.begin(), items.begin() + 20);
    for (size_t at = 0; at < items.size(); ++at) items[at].id = (items[at].id / 2) * step;
    const CardColumns columns(items);
    const GridIndex index(columns, {});
    ASSERT_TRUE(index.usable());
    for (size_t at = 0; at < items.size(); ++at)
      EXPECT_EQ(index.position(items[at].id), static_cast<int64_t>(at)) << items[at].id;
    for (const int64_t absent : {int64_t{0}, step - 1, step + 1, 41 * step, int64_t{-5}})
      EXPECT_EQ(index.position(absent), -1) << absent;
  }
}

TEST(GridIndex, LettersAreTheSortTitlesIndexLetters) {
  const std::vector<BrowseItem> items = cards(24);
  const CardColumns columns(items);
  const GridIndex index(columns, typed_sort_titles());
  for (bool skip : {false, true})
    for (size_t at = 0; at < items.size(); ++at)
      EXPECT_EQ(std::string(1, index.letters(skip)[at]),
                sorting::letter(index.sort_title(items[at], skip)))
          << items[at].title;
}

// After a change the new index carries the previous one's keys and orders
// over for the unchanged cards and places the rest: it must say exactly
// what an index made from nothing says.
TEST(GridIndex, CarriesOrdersOverAsIfMadeAfresh) {
  const std::vector<BrowseItem> before = cards(300);
  struct Change {
    const char* name;
    std::function<void(std::vector<BrowseItem>&, std::unordered_map<int64_t, std::string>&)> apply;
  };
  const Change changes[] = {
      {"nothing", [](auto&, auto&) {}},
      {"titles renamed into ties",
       [](auto& items, auto&) {
         items[3].title = "BEE";
         items[150].title = "The Ant";
         items[299].title = "";
       }},
      {"every sort value of a few cards",
       [](auto& items, auto&) {
         for (size_t at : {0u, 7u, 100u, 201u}) {
           items[at].year += 1;
           items[at].rating = 2;
           items[at].added_at = Time::from_unix(1'600'000'000);
           items[at].release_date = "1999-12-31";
           items[at].runtime_min = 30;
           items[at].last_air_date = "2021-01-01";
         }
       }},
      {"cards gone and arrived between others",
       [](auto& items, auto&) {
         items.erase(items.begin() + 10, items.begin() + 40);
         BrowseItem arrived = items[5];
         arrived.id = items[5].id + 1;
         arrived.title = "Bee";
         arrived.year = 1991;
         items.insert(items.begin() + 6, arrived);
         arrived.id = 100'000;
         arrived.title = "aaa";
         items.push_back(arrived);
       }},
      {"typed sort titles changed",
       [](auto& items, auto& stored) {
         stored.erase(6);
         stored[22] = "Zzz";
         stored[items[50].id] = "an Ant";
       }},
      {"gathered in another order", [](auto& items, auto&) { std::swap(items[1], items[2]); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const CardColumns before_columns(before);
    const GridIndex previous(before_columns, typed_sort_titles());
    make_everything(previous);
    std::vector<BrowseItem> after = before;
    auto stored = typed_sort_titles();
    change.apply(after, stored);
    const CardColumns after_columns(after);
    const GridIndex carried(after_columns, stored, &previous);
    const GridIndex fresh(after_columns, stored);
    expect_same(carried, fresh);
  }
}

// Only what the previous index had made is carried; the rest is made on
// first use as usual.
TEST(GridIndex, CarriesOverOnlyWhatWasMade) {
  const std::vector<BrowseItem> before = cards(50);
  const CardColumns before_columns(before);
  const GridIndex previous(before_columns, typed_sort_titles());
  (void)previous.order(GridSort::Year, true, false);
  std::vector<BrowseItem> after = before;
  after[4].year = 1900;
  const CardColumns after_columns(after);
  const GridIndex carried(after_columns, typed_sort_titles(), &previous);
  EXPECT_EQ(carried.bytes(), GridIndex(after_columns, typed_sort_titles()).bytes() +
                                 after.size() * sizeof(uint32_t));
  const GridIndex fresh(after_columns, typed_sort_titles());
  expect_same(carried, fresh);
}

access::Viewer viewer_seeing(std::unordered_set<int64_t> movies) {
  access::Library lib;
  access::Decision d;
  d.movies = std::move(movies);
  return access::Viewer::make(7, access::Limits{}, lib, std::move(d));
}

// Which cards a view sees is kept per build of the view.
TEST(GridIndex, KeepsWhatEachBuildOfAViewSees) {
  const std::vector<BrowseItem> items = cards(4);  // ids 2, 4, 6, 8
  const CardColumns columns(items);
  const GridIndex index(columns, {});
  EXPECT_EQ(index.visible(access::Viewer()), nullptr);
  const access::Viewer first = viewer_seeing({2, 8});
  const access::Viewer rebuilt = viewer_seeing({4});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(index.visible(first), nullptr);
    EXPECT_EQ(*index.visible(first), (std::vector<bool>{true, false, false, true}));
    ASSERT_NE(index.visible(rebuilt), nullptr);
    EXPECT_EQ(*index.visible(rebuilt), (std::vector<bool>{false, true, false, false}));
  }
}

}  // namespace
}  // namespace vc::catalogue
