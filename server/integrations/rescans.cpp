/*
 * Holds deleted paths until they vanish from disk or their deadline passes, then hands them to a
 * callback grouped by library. A new set of paths and each later tick go through the same check,
 * which owns its batch and puts whatever must still wait back on the shared list. The mutex covers
 * only the swap out and the merge back, so neither the disk look-ups nor the callback run under
 * it.
 */
#include "integrations/rescans.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "integrations/deleter.h"

namespace vc::integrations {

bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void RescanPoller::rescan_when_gone(int64_t library_id, const std::vector<std::string>& roots,
                                    const std::vector<std::string>& paths) {
  const auto deadline = clock_.steady_now() + kAtMost;
  std::vector<Waiting> batch;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    // Only the library's own files are ever rescanned.
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return inside(p, r); }))
      continue;
    if (std::any_of(batch.begin(), batch.end(), [&](const Waiting& w) { return w.path == p; }))
      continue;
    batch.push_back({.library_id = library_id, .path = p, .deadline = deadline});
  }
  check(std::move(batch));
}

void RescanPoller::tick() {
  std::vector<Waiting> batch;
  {
    std::lock_guard lock(mu_);
    // The swap empties the shared list in one step. A path added by another thread during the
    // check lands in waiting_ and survives, because check appends its leftovers and never
    // overwrites the list.
    batch.swap(waiting_);
  }
  check(std::move(batch));
}

void RescanPoller::check(std::vector<Waiting> batch) {
  const auto now = clock_.steady_now();
  std::map<int64_t, std::vector<std::string>> ready;
  std::vector<Waiting> left;
  for (auto& w : batch) {
    if (gone(w.path) || now >= w.deadline)
      ready[w.library_id].push_back(std::move(w.path));
    else
      left.push_back(std::move(w));
  }
  if (!left.empty()) {
    std::lock_guard lock(mu_);
    waiting_.insert(waiting_.end(), std::make_move_iterator(left.begin()),
                    std::make_move_iterator(left.end()));
  }
  // The scanner is called after release.
  for (auto& [library, paths] : ready)
    if (request_) request_(library, std::move(paths));
}

void RescanPoller::run(const Context& ctx) {
  while (clock_.sleep(ctx, kEvery)) tick();
  std::lock_guard lock(mu_);
  waiting_.clear();
}

size_t RescanPoller::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace vc::integrations
