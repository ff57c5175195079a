// Keeping a library's scans and matching passes out of work that rewrites
// its files or titles: a refusal while one runs, and holds for the work.
#pragma once

#include <cstdint>
#include <vector>

#include "api/library/library_routes.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::api {

// 409 while a scan or matching pass of any of the libraries runs.
Status not_busy(const LibrariesDeps& d, const std::vector<int64_t>& ids);

// Keeps scans and matching of libraries from running while their folders
// or titles change: a running one is stopped and awaited, later requests
// wait for the release. A scan that went on would write rows under a
// folder that is gone; a pass that went on would re-match files a person
// is moving.
class Holds {
 public:
  explicit Holds(const LibrariesDeps& d) : d_(d) {}
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  ~Holds();
  Status take(const Context& ctx, const std::vector<int64_t>& ids);

 private:
  const LibrariesDeps& d_;
  std::vector<int64_t> scans_;
  std::vector<int64_t> matches_;
};

}  // namespace vc::api
