/*
 * Ties a folder's life to a flock on a file inside it, and clears out folders whose lock nobody
 * holds. create and remove_stale_folders share no state in memory: they agree through the lock
 * file's name and a non-blocking exclusive flock, so both sides must keep the same name and kind
 * of lock.
 */
#include "tray/own_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "service/remove.h"

namespace vc::tray {
namespace {

constexpr std::string_view kLockName = ".lock";

}  // namespace

Result<std::unique_ptr<OwnFolder>> OwnFolder::create(const std::string& tmp,
                                                     std::string_view prefix) {
  // mkdtemp writes the random letters over the six X's in place, so from there on dir holds the
  // real name.
  std::string dir = path::join(tmp, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr)
    return fail(Error::from_errno(errno, "make a folder in " + tmp));
  const std::string lock_file = path::join(dir, kLockName);
  io::Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Built before the cleanup, whose own calls may overwrite errno.
    Error err = Error::from_errno(errno, "lock " + lock_file);
    (void)service::force_remove_all(dir, "");
    return fail(std::move(err));
  }
  return std::unique_ptr<OwnFolder>(new OwnFolder(std::move(dir), std::move(lock)));
}

OwnFolder::~OwnFolder() {
  (void)service::force_remove_all(dir_, "");
}

int remove_stale_folders(const std::string& tmp, std::string_view prefix) {
  DIR* d = ::opendir(tmp.c_str());
  if (d == nullptr) return 0;
  // Removal waits until the walk is over, so the directory doesn't change under readdir.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string dir = path::join(tmp, name);
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // A live tray holds the lock: taking it fails at once.
    const std::string lock_file = path::join(dir, kLockName);
    io::Fd lock(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // Without a lock file there is nothing to test, and the folder counts as stale.
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    stale.push_back(dir);
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& dir : stale)
    if (service::force_remove_all(dir, "")) ++removed;
  return removed;
}

}  // namespace vc::tray
