/*
 * Guards library changes in two ways: not_busy only looks and refuses, while Holds takes both
 * locks per library and gives them back on destruction.
 */
#include "api/library/library_holds.h"

#include "api/frame/problem.h"
#include "metadata/matcher.h"
#include "scanner/scanner.h"

namespace vc::api {

Status not_busy(const LibrariesDeps& d, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    if (d.scanner.progress(id).second) {
      return fail(
          problem(409, "a library involved is being scanned; try again when the scan ends"));
    }
    if (d.matcher.progress(id).second) {
      return fail(
          problem(409, "a library involved is being matched; try again when matching ends"));
    }
  }
  return ok();
}

Holds::~Holds() {
  for (int64_t id : scans_) d_.scanner.release(id);
  for (int64_t id : matches_) d_.matcher.release(id);
}

Status Holds::take(const Context& ctx, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    TRY(d_.scanner.hold(ctx, id));
    // Recorded at once, so if the matcher's hold fails next, the destructor still releases this
    // scan hold and those of earlier ids.
    scans_.push_back(id);
    TRY(d_.matcher.hold(ctx, id));
    matches_.push_back(id);
  }
  return ok();
}

}  // namespace vc::api
