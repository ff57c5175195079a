/*
 * Checks the table both ways: each id it was built from gives back its index and absent ids give
 * -1, while sparse, repeated or no ids leave it empty.
 */
#include "catalogue/dense_places.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vc::catalogue {
namespace {

DensePlaces of(const std::vector<int64_t>& ids, bool* repeats = nullptr) {
  return DensePlaces::of(
      ids.size(), [&](size_t i) { return ids[i]; }, repeats);
}

TEST(DensePlaces, PlacesIdsInAnyOrderAndNothingElse) {
  const std::vector<int64_t> ids = {7, -3, 12, 8, 0};
  const DensePlaces p = of(ids);
  ASSERT_FALSE(p.empty());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(p.place(ids[i]), static_cast<int64_t>(i));
  // The ids run from -3 to 12, so -4 and 13 fall just outside the slots, while -1 and 9 land on
  // slots holding 0.
  for (const int64_t absent :
       {int64_t{-4}, int64_t{-1}, int64_t{9}, int64_t{13}, INT64_MAX, INT64_MIN})
    EXPECT_EQ(p.place(absent), -1) << absent;
}

TEST(DensePlaces, NoTableForSparseOrRepeatedIdsOrNone) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    bool table;
    bool repeats;
  };
  std::vector<int64_t> edge;  // 10 ids over exactly 4 slots each plus the room
  for (int64_t i = 0; i < 10; ++i) edge.push_back(i * 4);
  // This eleventh id counts in the bound too: the distance 1067 is one below 4 * 11 + 1024 = 1068,
  // so a table is still built.
  edge.push_back(4 * 11 + 1024 - 1);
  const Case cases[] = {
      {"none", {}, false, false},
      {"one", {42}, true, false},
      {"at the sparseness bound", edge, true, false},
      {"past it", {1, 1 + 4 * 2 + 1024}, false, false},
      {"the widest ids", {INT64_MIN, INT64_MAX}, false, false},
      {"an id twice", {5, 6, 5}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false for each case, since of() only ever sets it to true.
    bool repeats = false;
    const DensePlaces p = of(c.ids, &repeats);
    EXPECT_EQ(!p.empty(), c.table);
    EXPECT_EQ(repeats, c.repeats);
    if (p.empty()) {
      for (const int64_t id : c.ids) EXPECT_EQ(p.place(id), -1);
    }
  }
}

}  // namespace
}  // namespace vc::catalogue
