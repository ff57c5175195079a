// Places in a list by id, for lists whose ids are as dense as a table of
// them is small: a look is one read instead of a search, at 4 bytes a slot.
#pragma once

#include <cstdint>
#include <vector>

namespace vc::catalogue {

struct DensePlaces {
  // Ids that span more than this many slots a place (plus a little room
  // for a small list) get no table.
  static constexpr uint64_t kSlotsAPlace = 4;

  int64_t first = 0;
  // Slot id - first holds the place plus one, 0 where there is none.
  std::vector<uint32_t> slots;

  bool empty() const { return slots.empty(); }
  // The place of id, or -1 (also when there is no table).
  int64_t place(int64_t id) const {
    const int64_t at = id - first;
    if (at < 0 || at >= static_cast<int64_t>(slots.size())) return -1;
    return static_cast<int64_t>(slots[static_cast<size_t>(at)]) - 1;
  }
  // A table of the n places whose ids id_of(i) gives, in any order; empty
  // when the ids are too sparse, or when one is given twice (repeats is
  // then set, where given), since a place by id would have to pick one.
  template <class IdOf>
  static DensePlaces of(size_t n, const IdOf& id_of, bool* repeats = nullptr) {
    DensePlaces p;
    if (n == 0 || n >= UINT32_MAX) return p;
    int64_t lo = id_of(0), hi = lo;
    for (size_t i = 1; i < n; ++i) {
      const int64_t id = id_of(i);
      lo = id < lo ? id : lo;
      hi = id > hi ? id : hi;
    }
    // The distance, not the span, so the widest ids cannot wrap around.
    const uint64_t last = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (last >= kSlotsAPlace * n + 1024) return p;
    p.first = lo;
    p.slots.assign(static_cast<size_t>(last + 1), 0);
    for (size_t i = 0; i < n; ++i) {
      uint32_t& slot = p.slots[static_cast<size_t>(id_of(i) - lo)];
      if (slot != 0) {
        if (repeats) *repeats = true;
        return DensePlaces();
      }
      slot = static_cast<uint32_t>(i + 1);
    }
    return p;
  }
};

}  // namespace vc::catalogue
