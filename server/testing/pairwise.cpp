#include "testing/pairwise.h"

#include <algorithm>
#include <optional>

namespace vc::testing {
namespace {

constexpr size_t kUnset = static_cast<size_t>(-1);

class Cover {
 public:
  Cover(const std::vector<size_t>& sizes, const PairAllowed& allowed)
      : sizes_(sizes), allowed_(allowed), base_(sizes.size(), std::vector<size_t>(sizes.size())) {
    size_t n = 0;
    for (size_t a = 0; a < sizes_.size(); ++a)
      for (size_t b = a + 1; b < sizes_.size(); ++b) {
        base_[a][b] = n;
        n += sizes_[a] * sizes_[b];
      }
    state_.assign(n, State::Impossible);
    // A pair is owed only when some allowed row holds it: a rule that
    // leaves a pair no third value beside it rules the pair out too.
    for (size_t a = 0; a < sizes_.size(); ++a)
      for (size_t b = a + 1; b < sizes_.size(); ++b)
        for (size_t x = 0; x < sizes_[a]; ++x)
          for (size_t y = 0; y < sizes_[b]; ++y) {
            Row row(sizes_.size(), kUnset);
            row[a] = x;
            row[b] = y;
            if (fits(row, a, x) && completes(row)) {
              state_[index(a, x, b, y)] = State::Owed;
              ++owed_;
            }
          }
  }

  bool done() const { return owed_ == 0; }

  // The next row: begun from an owed pair, each other axis then given the
  // value that meets the most owed pairs beside the values already chosen
  // (the lowest such value on a tie) while the row can still be completed.
  // The first owed pair of every two axes is tried as the beginning; the
  // row meeting the most owed pairs is kept. The axes are filled in the
  // order of the owed pairs they still have, the most first.
  Row next() {
    std::optional<Row> best;
    size_t best_met = 0;
    const std::vector<size_t> order = fill_order();
    for (size_t a = 0; a < sizes_.size(); ++a)
      for (size_t b = a + 1; b < sizes_.size(); ++b) {
        const std::optional<std::pair<size_t, size_t>> first = first_owed(a, b);
        if (!first) continue;
        Row row(sizes_.size(), kUnset);
        row[a] = first->first;
        row[b] = first->second;
        fill(row, order);
        const size_t met = owed_in(row);
        if (!best || met > best_met) {
          best = row;
          best_met = met;
        }
      }
    mark(*best);
    return *best;
  }

 private:
  enum class State : char { Impossible, Owed, Met };

  size_t index(size_t a, size_t x, size_t b, size_t y) const {
    if (a > b) {
      std::swap(a, b);
      std::swap(x, y);
    }
    return base_[a][b] + x * sizes_[b] + y;
  }

  // Whether axis k's value v may stand beside every value set in row.
  bool fits(const Row& row, size_t k, size_t v) const {
    for (size_t j = 0; j < row.size(); ++j) {
      if (j == k || row[j] == kUnset) continue;
      if (j < k ? !allowed_(j, row[j], k, v) : !allowed_(k, v, j, row[j])) return false;
    }
    return true;
  }

  // Whether the unset axes of row can be given values that make it allowed.
  bool completes(Row& row) const {
    const auto open = std::find(row.begin(), row.end(), kUnset);
    if (open == row.end()) return true;
    const size_t k = open - row.begin();
    for (size_t v = 0; v < sizes_[k]; ++v) {
      if (!fits(row, k, v)) continue;
      row[k] = v;
      const bool ok = completes(row);
      row[k] = kUnset;
      if (ok) return true;
    }
    return false;
  }

  std::optional<std::pair<size_t, size_t>> first_owed(size_t a, size_t b) const {
    for (size_t x = 0; x < sizes_[a]; ++x)
      for (size_t y = 0; y < sizes_[b]; ++y)
        if (state_[index(a, x, b, y)] == State::Owed) return std::pair{x, y};
    return std::nullopt;
  }

  std::vector<size_t> fill_order() const {
    std::vector<size_t> owed(sizes_.size(), 0);
    for (size_t a = 0; a < sizes_.size(); ++a)
      for (size_t b = a + 1; b < sizes_.size(); ++b)
        for (size_t x = 0; x < sizes_[a]; ++x)
          for (size_t y = 0; y < sizes_[b]; ++y)
            if (state_[index(a, x, b, y)] == State::Owed) {
              ++owed[a];
              ++owed[b];
            }
    std::vector<size_t> order(sizes_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return owed[x] > owed[y]; });
    return order;
  }

  void fill(Row& row, const std::vector<size_t>& order) const {
    for (const size_t k : order) {
      if (row[k] != kUnset) continue;
      size_t chosen = kUnset, chosen_met = 0;
      for (size_t v = 0; v < sizes_[k]; ++v) {
        if (!fits(row, k, v)) continue;
        row[k] = v;
        const bool ok = completes(row);
        row[k] = kUnset;
        if (!ok) continue;
        size_t met = 0;
        for (size_t j = 0; j < row.size(); ++j)
          if (j != k && row[j] != kUnset && state_[index(j, row[j], k, v)] == State::Owed) ++met;
        if (chosen == kUnset || met > chosen_met) {
          chosen = v;
          chosen_met = met;
        }
      }
      // The beginning pair is one some allowed row holds, and each value
      // chosen keeps the row completable: a value is always left.
      row[k] = chosen;
    }
  }

  size_t owed_in(const Row& row) const {
    size_t n = 0;
    for (size_t a = 0; a < row.size(); ++a)
      for (size_t b = a + 1; b < row.size(); ++b)
        if (state_[index(a, row[a], b, row[b])] == State::Owed) ++n;
    return n;
  }

  void mark(const Row& row) {
    for (size_t a = 0; a < row.size(); ++a)
      for (size_t b = a + 1; b < row.size(); ++b) {
        State& s = state_[index(a, row[a], b, row[b])];
        if (s == State::Owed) {
          s = State::Met;
          --owed_;
        }
      }
  }

  const std::vector<size_t>& sizes_;
  const PairAllowed& allowed_;
  std::vector<std::vector<size_t>> base_;  // each axis pair's first index in state_
  std::vector<State> state_;               // every pair of values of two axes
  size_t owed_ = 0;                        // pairs in state_ still Owed
};

bool allowed_row(const Row& row, const PairAllowed& allowed) {
  for (size_t a = 0; a < row.size(); ++a)
    for (size_t b = a + 1; b < row.size(); ++b)
      if (!allowed(a, row[a], b, row[b])) return false;
  return true;
}

}  // namespace

std::vector<Row> pairwise(const std::vector<size_t>& sizes, const PairAllowed& allowed) {
  std::vector<Row> out;
  if (std::find(sizes.begin(), sizes.end(), 0u) != sizes.end()) return out;
  if (sizes.size() < 2) {
    // No pairs to meet: one row of each value of the only axis.
    for (size_t v = 0; !sizes.empty() && v < sizes[0]; ++v) out.push_back({v});
    return out;
  }
  Cover cover(sizes, allowed);
  while (!cover.done()) out.push_back(cover.next());
  return out;
}

std::vector<Row> all_rows(const std::vector<size_t>& sizes, const PairAllowed& allowed) {
  std::vector<Row> out;
  if (sizes.empty() || std::find(sizes.begin(), sizes.end(), 0u) != sizes.end()) return out;
  Row row(sizes.size(), 0);
  while (true) {
    if (allowed_row(row, allowed)) out.push_back(row);
    size_t k = sizes.size();
    while (k > 0 && ++row[k - 1] == sizes[k - 1]) row[--k] = 0;
    if (k == 0) return out;
  }
}

}  // namespace vc::testing
