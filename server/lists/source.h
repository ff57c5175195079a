// A list source: checks a list's options and fetches its titles from where
// they come from. The list service holds one per kind.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "lists/model.h"

namespace vc::lists {

class Source {
 public:
  virtual ~Source() = default;
  // The list's titles now; every source ends with finish.
  virtual Result<FetchResult> fetch(const Context& ctx, const Request& request) const = 0;
  virtual std::string kind() const = 0;
  // The words after "From" in a row's line.
  virtual std::string name(const Params& params) const = 0;
  // An InvalidError with words for people when the options make no list.
  virtual Status validate(const Request& request) const = 0;
};

// The "library" source: a saved view of one library, read each time it is
// shown and never fetched.
class LibrarySource final : public Source {
 public:
  Result<FetchResult> fetch(const Context& ctx, const Request& request) const override;
  std::string kind() const override { return "library"; }
  std::string name(const Params&) const override { return "your library"; }
  Status validate(const Request& request) const override;
};

}  // namespace vc::lists
