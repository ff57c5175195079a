// Small steps the watch state operations share: a row that may be missing.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "db/errors.h"

namespace vc::watchstate {

// The row, none when the statement found no row, or the read's error.
template <class T>
Result<std::optional<T>> row_if_any(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is(db::kNoRows)) return std::optional<T>();
  return fail(std::move(r.error()));
}

}  // namespace vc::watchstate
