// Pairwise cuts of a product of axes: a few rows, each one value of every
// axis, in which every pair of values of two axes that may be met together
// is met at least once. For tests generated over the kinds of an input,
// where the whole product is too many cases to run on every change.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace vc::testing {

// One case: the index of its value on each axis.
using Row = std::vector<size_t>;

// Whether two values may be met in one case: axis a's value x beside axis
// b's value y (a < b). A row is allowed when each of its pairs is.
using PairAllowed = std::function<bool(size_t a, size_t x, size_t b, size_t y)>;

// Rows covering every allowed pair of the axes of these sizes that some
// allowed row holds, each row allowed. The same axes and rule give the same
// rows, in the same order, on every machine.
std::vector<Row> pairwise(const std::vector<size_t>& sizes, const PairAllowed& allowed);

// Every allowed row of the product, in order (the last axis varying
// fastest).
std::vector<Row> all_rows(const std::vector<size_t>& sizes, const PairAllowed& allowed);

}  // namespace vc::testing
