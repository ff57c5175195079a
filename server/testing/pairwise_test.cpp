#include "testing/pairwise.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <tuple>

namespace vc::testing {
namespace {

using Pair = std::tuple<size_t, size_t, size_t, size_t>;

std::set<Pair> pairs_of(const std::vector<Row>& rows) {
  std::set<Pair> out;
  for (const Row& r : rows)
    for (size_t a = 0; a < r.size(); ++a)
      for (size_t b = a + 1; b < r.size(); ++b) out.insert({a, r[a], b, r[b]});
  return out;
}

// Against the whole product, read row by row: the cut meets every pair some
// allowed row meets, holds no row the rule forbids, keeps each value in its
// axis, comes out the same when made again, and stays near the fewest rows
// such a cut can have (the product of the two largest axes).
TEST(Pairwise, MeetsEveryPairTheRuleAllowsInFewRows) {
  const PairAllowed any = [](size_t, size_t, size_t, size_t) { return true; };
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    PairAllowed allowed;
    size_t at_most;  // rows
  };
  const Case cases[] = {
      {"four axes of three", {3, 3, 3, 3}, any, 11},
      {"eight axes of three", std::vector<size_t>(8, 3), any, 18},
      {"axes of unequal sizes", {7, 5, 7, 3, 2, 5, 8, 4, 2}, any, 70},
      {"two axes: the product", {4, 3}, any, 12},
      {"an axis of one value", {1, 4, 3}, any, 12},
      // Axis 0's value 0 stands only beside axis 1's value 0, and axis 2's
      // value 2 never beside axis 3's value 1.
      {"pairs ruled out",
       {3, 4, 3, 2, 3},
       [](size_t a, size_t x, size_t b, size_t y) {
         if (a == 0 && b == 1 && x == 0) return y == 0;
         if (a == 2 && b == 3 && x == 2) return y != 1;
         return true;
       },
       16},
      // Axis 0's value 1 needs axis 1's value 0, which axis 2's value 0
      // rules out: (0=1, 2=0) is allowed as a pair, yet no row holds it.
      {"a pair no whole row can hold",
       {2, 2, 2},
       [](size_t a, size_t x, size_t b, size_t y) {
         if (a == 0 && b == 1 && x == 1) return y == 0;
         if (a == 1 && b == 2 && x == 0) return y != 0;
         return true;
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> cut = pairwise(c.sizes, c.allowed);
    const std::vector<Row> whole = all_rows(c.sizes, c.allowed);
    ASSERT_FALSE(whole.empty());
    for (const Row& r : cut) {
      ASSERT_EQ(r.size(), c.sizes.size());
      for (size_t k = 0; k < r.size(); ++k) ASSERT_LT(r[k], c.sizes[k]);
      EXPECT_NE(std::find(whole.begin(), whole.end(), r), whole.end())
          << "a row the rule forbids: " << fmt::format("{}", fmt::join(r, " "));
    }
    EXPECT_EQ(pairs_of(cut), pairs_of(whole));
    EXPECT_LE(cut.size(), c.at_most);
    EXPECT_EQ(pairwise(c.sizes, c.allowed), cut);
  }
}

// The whole product lists each allowed row once, the last axis fastest.
TEST(Pairwise, TheWholeProductIsEveryAllowedRowInOrder) {
  const std::vector<Row> rows =
      all_rows({2, 3}, [](size_t, size_t x, size_t, size_t y) { return x != 1 || y != 2; });
  EXPECT_EQ(rows, (std::vector<Row>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_TRUE(all_rows({2, 0}, [](size_t, size_t, size_t, size_t) { return true; }).empty());
}

}  // namespace
}  // namespace vc::testing
