/*
 * Deletes or lists folder trees through directory descriptors rather than full paths, so each step
 * acts on an entry of a folder already held open. The public functions open the given folder, take
 * its device number with fstat and hand both down the recursion, which compares each subfolder's
 * device with it. Deleting goes through remove_at, which reports its first error, while the
 * callers decide whether to collect, join or drop what it returns. For a rollback, list_tree has
 * to run before the copy, and its result is what remove_new compares against afterwards.
 */
#include "service/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace vc::service {
namespace {

// Reads all names before returning, so callers can delete entries without changing a directory
// that is still being read. A folder that cannot be read gives an empty list, not an error.
std::vector<std::string> entries(int dirfd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor and closedir closes it, so a copy is handed over and the
  // caller's dirfd stays open. The copy shares its read position with dirfd, so a second call on
  // the same descriptor would start at the end; every caller here passes a freshly opened one.
  const int fd = ::dup(dirfd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes name under dirfd with everything below it, on device dev only.
Status remove_at(int dirfd, const std::string& name, dev_t dev, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at both unlinkat calls.
    if (errno == ENOENT) return ok();
    return fail(Error::from_errno(errno, shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    // Files, and links themselves: never what a link points to.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(Error::from_errno(errno, "remove " + shown));
    return ok();
  }
  if (st.st_dev != dev)
    return fail(Error::invalid(shown + " lies on another file system; it was left alone"));
  // O_NOFOLLOW covers the time since fstatat: if the folder was swapped for a link meanwhile, the
  // open fails instead of entering the target.
  io::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub && errno == EACCES) {
    // Take the folder over, then look again.
    (void)::fchmodat(dirfd, name.c_str(), 0700, 0);
    sub.reset(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!sub) return fail(Error::from_errno(errno, "open " + shown));
  (void)::fchmod(sub.get(), 0700);
  // A failing child doesn't stop its siblings, so as much as possible goes. Only the first error
  // is kept, and it is returned before the folder's own removal, which would merely fail as not
  // empty.
  Status first = ok();
  for (const auto& child : entries(sub.get())) {
    Status st = remove_at(sub.get(), child, dev, shown + "/" + child);
    if (!st && first) first = st;
  }
  if (!first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(Error::from_errno(errno, "remove " + shown));
  return ok();
}

void list_at(int dirfd, dev_t dev, const std::string& prefix, Tree& out) {
  for (const auto& name : entries(dirfd)) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Inserted before the checks below, so files, links and folders on another device are listed
    // even though they are not entered. With prefix "a" and name "b" the path is "a/b"; at the top
    // it is just "b".
    out.insert(rel);
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != dev)
      continue;
    io::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) list_at(sub.get(), dev, rel, out);
  }
}

void remove_new_at(int dirfd, dev_t dev, const std::string& prefix, const std::string& shown,
                   const Tree& before, std::string_view keep, std::vector<std::string>& failures) {
  for (const auto& name : entries(dirfd)) {
    // An empty prefix means the top level, so with keep "Logs" the entry "Logs" stays, but a new
    // "a/Logs" is still removed.
    if (prefix.empty() && !keep.empty() && name == keep) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    const std::string at = shown + "/" + name;
    // list_at records a folder before anything inside it, so a path not in before has no listed
    // entry beneath it and can go as a whole.
    if (!before.contains(rel)) {
      if (auto r = remove_at(dirfd, name, dev, at); !r) failures.push_back(r.error().message());
      continue;
    }
    // There before: only what was made inside it goes.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != dev)
      continue;
    io::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      failures.push_back(Error::from_errno(errno, "open " + at).message());
      continue;
    }
    remove_new_at(sub.get(), dev, rel, at, before, keep, failures);
  }
}

}  // namespace

Tree list_tree(const std::string& dir) {
  // A dir that is missing or is itself a link gives an empty tree, which remove_new reads as
  // nothing having been there before.
  Tree out;
  io::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!root || ::fstat(root.get(), &st) != 0) return out;
  list_at(root.get(), st.st_dev, "", out);
  return out;
}

Status remove_new(const std::string& dir, const Tree& before, std::string_view keep) {
  io::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return ok();
    return fail(Error::from_errno(errno, "open " + dir));
  }
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(Error::from_errno(errno, "read " + dir));
  std::vector<std::string> failures;
  remove_new_at(root.get(), st.st_dev, "", dir, before, keep, failures);
  if (!failures.empty()) return fail(Error::internal(join(failures, "\n")));
  return ok();
}

Status force_remove_all(const std::string& dir, std::string_view keep) {
  io::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return ok();
    struct stat st {};
    // With O_NOFOLLOW the open fails on a link, and this lstat tells that case apart to give a
    // clearer message.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(Error::invalid(dir + " is a symbolic link; it was not removed"));
    return fail(Error::from_errno(errno, "open " + dir));
  }
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(Error::from_errno(errno, "read " + dir));
  std::vector<std::string> failures;
  for (const auto& name : entries(root.get())) {
    if (!keep.empty() && iequals_ascii(name, keep)) continue;
    const std::string shown = dir + "/" + name;
    if (auto r = remove_at(root.get(), name, st.st_dev, shown); !r)
      failures.push_back(r.error().message());
  }
  // rmdir works on an empty folder only, so it is tried just when nothing was kept and nothing
  // failed.
  if (failures.empty() && keep.empty()) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
      failures.push_back(Error::from_errno(errno, "remove " + dir).message());
  }
  if (!failures.empty()) return fail(Error::internal(join(failures, "\n")));
  return ok();
}

Status remove_server_data(const std::string& dir) {
  io::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(Error::from_errno(errno, "open " + dir));
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(Error::from_errno(errno, "read " + dir));
  for (const auto& name : entries(root.get()))
    if (name != "Logs") (void)remove_at(root.get(), name, st.st_dev, dir + "/" + name);
  return ok();
}

Status cleanup(const std::string& dir) {
  // Without this check the test below would look for "/vellumcast.db" in the root folder.
  if (dir.empty()) return ok();
  struct stat st {};
  // lstat with S_ISREG means a link named vellumcast.db doesn't mark the folder as a server's.
  if (::lstat((dir + "/vellumcast.db").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();
  return remove_server_data(dir);
}

}  // namespace vc::service
