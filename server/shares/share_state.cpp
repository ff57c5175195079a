#include "shares/share_state.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "db/queries.h"
#include "library/library.h"
#include "scanner/scanner.h"

namespace vc::shares {
namespace {

// Why listing the folder fails; none when it can be listed.
std::optional<Error> list_failure(const std::string& path) {
  // Never resolved against the working directory (check_path's rule).
  if (!path.starts_with('/')) return std::nullopt;
  DIR* d = ::opendir(path.c_str());
  if (!d) return Error::from_errno(errno, "open " + path);
  ::closedir(d);
  return std::nullopt;
}

}  // namespace

std::optional<library::ShareState> share_state(std::string_view path, const Manager& keeper) {
  if (!keeper.service()) return std::nullopt;
  auto name = split(path);
  if (!name) return std::nullopt;
  library::ShareState s{.host = name->host, .share = name->share};
  if (auto kept = keeper.For(name->host)) {
    s.host = kept->host;
    s.user = kept->user;
  }
  if (auto p = keeper.problem(path)) {
    s.problem = p->kind;
    s.message = p->text();
  }
  return s;
}

library::PathCheck check_folder(const Context& ctx, Manager& keeper, std::string_view path) {
  if (!keeper.service()) return library::check_path(path);
  if (keeper.mapped_drive(path)) {
    // Not looked at: the drive is someone's own session's, not the service's.
    return library::PathCheck{
        .path = std::string(path), .account = keeper.account(), .mapped_drive = true};
  }
  // Signs in (or records why not); the check below shows the outcome.
  (void)keeper.reach(ctx, path);
  library::PathCheck c = library::check_path(path);
  c.account = keeper.account();
  if (split(path)) {
    c.share = share_state(path, keeper);
    if (c.share && !c.readable && c.share->problem.empty()) {
      if (auto failure = list_failure(c.path)) {
        if (auto why = keeper.classify(path, *failure)) {
          c.share->problem = why->kind;
          c.share->message = why->text();
        }
      }
    }
    // The share is there; only the service account is not let in.
    if (c.share && c.share->problem == kSignIn) c.exists = true;
    return c;
  }
  if (c.exists && !c.readable) keeper.note_closed(c.path);
  if (c.readable) keeper.opened(c.path);
  return c;
}

bool permission_refused(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return errno == EACCES || errno == EPERM;
  errno = 0;
  // End of the folder at once (an empty folder) is success.
  const bool refused = ::readdir(d) == nullptr && (errno == EACCES || errno == EPERM);
  ::closedir(d);
  return refused;
}

std::optional<std::vector<LocalFolder>> unreadable_folders(const Context& ctx,
                                                           const UnreadableDeps& d) {
  if (!d.shares.service() || !d.queries) return std::nullopt;
  auto folders = library::each_folder(ctx, *d.queries);
  if (!folders) return std::nullopt;
  const std::vector<int64_t> writes =
      d.write_libraries ? d.write_libraries(ctx) : std::vector<int64_t>{};
  std::vector<LocalFolder> candidates;
  for (const auto& f : *folders) {
    if (f.path.empty() || split(f.path)) continue;
    const bool write = std::find(writes.begin(), writes.end(), f.id) != writes.end();
    candidates.push_back({.path = f.path, .library_id = f.id, .write = write});
  }
  candidates = d.shares.with_closed(std::move(candidates));
  auto [closed, again] =
      d.shares.unreadable(candidates, d.refused ? d.refused : permission_refused);
  for (const auto& f : again) {
    if (f.library_id != 0) {
      (void)d.scanner.scan_whole(f.library_id);
    } else {
      d.shares.opened(f.path);
    }
  }
  return closed;
}

}  // namespace vc::shares
