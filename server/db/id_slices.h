// Lists of ids bound one parameter per id: a long list goes to its
// statement in slices, so no call passes SQLite's limit on parameters.
//
//   TRY(db::in_chunks(ids, [&](std::span<const int64_t> slice) -> Status { ... }));
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace vc::db {

// The largest slice of ids one statement is given.
inline constexpr size_t kIdSlice = 900;

// Calls fn on consecutive slices of at most kIdSlice ids, in order, until
// the first error; no call for an empty list.
inline Status in_chunks(std::span<const int64_t> ids,
                        const std::function<Status(std::span<const int64_t>)>& fn) {
  for (size_t at = 0; at < ids.size(); at += kIdSlice)
    TRY(fn(ids.subspan(at, std::min(kIdSlice, ids.size() - at))));
  return ok();
}

}  // namespace vc::db
