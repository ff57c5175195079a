/*
 * Gives one uid access to a folder tree, or takes it away, by editing POSIX ACLs entry by entry.
 * Both grant and revoke hand walk_from a callback around set_user; the walk opens each folder or
 * regular file and passes the descriptor on, so the ACL change lands on the very object that was
 * checked. The first error ends a walk, and entries changed before it stay changed. After a
 * complete walk, grant also opens the way through the parent folders, while grant_all runs grant
 * per folder and gathers the errors.
 */
#include "service/grant.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"

namespace vc::service {
namespace {

struct AclFree {
  void operator()(acl_t a) const { acl_free(a); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Removes every entry for uid, repeating until none is left.
void drop_all(acl_t acl, uid_t uid) {
  // Each pass deletes at most one entry and then starts again from the first, so iteration never
  // continues past a deleted entry. The bound caps this at 64 passes.
  for (int guard = 0; guard < 64; ++guard) {
    bool found = false;
    acl_entry_t e;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      if (acl_get_tag_type(e, &tag) != 0 || tag != ACL_USER) continue;
      auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
      const bool match = q && *q == uid;
      // The qualifier is a separate allocation, so it is released after the comparison and before
      // the entry is deleted.
      acl_free(q);
      if (match) {
        acl_delete_entry(acl, e);
        found = true;
        break;
      }
    }
    if (!found) return;
  }
}

// Replaces the uid's entries instead of adding to them: a uid that had rw- and is granted read
// alone ends with r--. It takes a pointer to the handle because creating an entry or computing the
// mask may move the ACL; callers must go on with the updated handle.
Status add_user(acl_t* acl, uid_t uid, bool read, bool write, bool exec) {
  drop_all(*acl, uid);
  acl_entry_t e;
  acl_permset_t perms;
  if (acl_create_entry(acl, &e) != 0 || acl_set_tag_type(e, ACL_USER) != 0 ||
      acl_set_qualifier(e, &uid) != 0 || acl_get_permset(e, &perms) != 0)
    return fail(Error::from_errno(errno, "make the ACL entry"));
  acl_clear_perms(perms);
  if (read) acl_add_perm(perms, ACL_READ);
  if (write) acl_add_perm(perms, ACL_WRITE);
  if (exec) acl_add_perm(perms, ACL_EXECUTE);
  acl_set_permset(e, perms);
  // Else the group mask may hide the new entry.
  if (acl_calc_mask(acl) != 0) return fail(Error::from_errno(errno, "recompute the ACL mask"));
  return ok();
}

// What to do with one opened entry (a folder or a regular file).
using Change = std::function<Status(int fd, const struct stat& st, const std::string& shown)>;

// The default ACL calls take a path, not a descriptor. This name leads to the folder already open,
// even if it has been renamed since.
std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Pre-order: the entry itself is changed before its children are listed. dev is the root's device
// number, handed down unchanged to every level.
Status walk(int fd, const struct stat& st, dev_t dev, const std::string& shown,
            const Change& change) {
  TRY(change(fd, st, shown));
  if (!S_ISDIR(st.st_mode)) return ok();
  // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate keeps fd
  // usable for the fstatat and openat calls below.
  const int dup = ::dup(fd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return fail(Error::from_errno(errno, "list " + shown));
  }
  // All names are collected first, so the directory stream is closed before the recursion goes
  // deeper.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string child = shown + "/" + name;
    struct stat cst {};
    if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are never followed; other file systems and special files are
    // left as they are.
    if (!(S_ISDIR(cst.st_mode) || S_ISREG(cst.st_mode)) || cst.st_dev != dev) continue;
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the fstatat.
    io::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sub) return fail(Error::from_errno(errno, "open " + child));
    struct stat now {};
    // A different inode means the name was replaced between the two calls, so that entry is
    // skipped.
    if (::fstat(sub.get(), &now) != 0 || now.st_ino != cst.st_ino) continue;
    TRY(walk(sub.get(), now, dev, child, change));
  }
  return ok();
}

Status walk_from(const std::string& root, const Change& change) {
  io::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail on a link; the lstat only picks a clearer message for that
  // case.
  if (!fd) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(Error::invalid("is a symbolic link"));
    return fail(Error::from_errno(errno, "open"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "read"));
  return walk(fd.get(), st, st.st_dev, root, change);
}

Status set_user(int fd, const struct stat& st, uid_t uid, bool write, bool remove) {
  const bool dir = S_ISDIR(st.st_mode);
  // Folders get x so they can be entered, files only if some execute bit is set: a 0644 file gets
  // r--, a 0755 file r-x.
  const bool exec = dir || (st.st_mode & 0111) != 0;
  Acl access(acl_get_fd(fd));
  if (!access) return fail(Error::from_errno(errno, "read the ACL"));
  // Ownership leaves the smart pointer while the handle may change, and returns with reset once it
  // is final.
  acl_t a = access.release();
  if (remove) {
    drop_all(a, uid);
    acl_calc_mask(&a);
  } else if (auto st2 = add_user(&a, uid, true, write, exec); !st2) {
    acl_free(a);
    return st2;
  }
  access.reset(a);
  if (acl_set_fd(fd, access.get()) != 0) return fail(Error::from_errno(errno, "set the ACL"));
  // Only folders carry a default ACL, so files are done here.
  if (!dir) return ok();
  const std::string p = fd_path(fd);
  Acl def(acl_get_file(p.c_str(), ACL_TYPE_DEFAULT));
  if (!def) return fail(Error::from_errno(errno, "read the default ACL"));
  if (remove) {
    if (acl_entries(def.get()) <= 0) return ok();
    acl_t d = def.release();
    drop_all(d, uid);
    if (acl_entries(d) > 0) acl_calc_mask(&d);
    def.reset(d);
  } else {
    // A folder without a default ACL yields an empty one, which lacks the required owner, group
    // and other entries. They are built from its mode: 0750 gives rwx, r-x and ---.
    if (acl_entries(def.get()) <= 0) def.reset(acl_from_mode(st.st_mode));
    acl_t d = def.release();
    auto added = add_user(&d, uid, true, write, true);
    // Taken back before the result is checked, so a failed add still frees the ACL.
    def.reset(d);
    TRY(added);
  }
  if (acl_set_file(p.c_str(), ACL_TYPE_DEFAULT, def.get()) != 0)
    return fail(Error::from_errno(errno, "set the default ACL"));
  return ok();
}

// Parents the account cannot pass: u:<uid>:--x.
void open_parents(const std::string& path, uid_t uid) {
  // Climbs until the root or the first parent that is not a plain folder. This is best effort:
  // failures here are not reported, and grant still succeeds.
  std::string p = std::string(path::dir(path));
  while (!p.empty() && p != "/") {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A parent of mode 0755 is left alone, one of 0750 gets the entry unless the uid owns it.
    if ((st.st_mode & 0001) == 0 && st.st_uid != uid) {
      io::Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) {
        Acl acl(acl_get_fd(fd.get()));
        if (acl) {
          acl_t a = acl.release();
          if (add_user(&a, uid, false, false, true)) (void)acl_set_fd(fd.get(), a);
          acl_free(a);
        }
      }
    }
    p = std::string(path::dir(p));
  }
}

}  // namespace

Status grant(const std::string& path, bool write, uid_t uid) {
  if (path.empty()) return fail(Error::invalid("-service grant needs -path"));
  TRY(walk_from(path, [&](int fd, const struct stat& st, const std::string& shown) -> Status {
    auto r = set_user(fd, st, uid, write, false);
    // Errors on the root itself stay without its path, since grant_all puts the folder in front.
    if (!r && shown != path) return fail(std::move(r).error().wrap(shown));
    return r;
  }));
  open_parents(path, uid);
  return ok();
}

Status revoke(const std::string& path, uid_t uid) {
  return walk_from(path, [&](int fd, const struct stat& st, const std::string& shown) -> Status {
    auto r = set_user(fd, st, uid, false, true);
    if (!r && shown != path) return fail(std::move(r).error().wrap(shown));
    return r;
  });
}

Status grant_all(const std::vector<std::string>& paths, const std::vector<std::string>& writes,
                 uid_t uid, const std::function<void(const std::string&, bool)>& noted) {
  if (paths.empty() && writes.empty())
    return fail(Error::invalid("-service grant needs -path or -write"));
  std::vector<std::string> failures;
  auto one = [&](const std::string& p, bool write) {
    if (auto st = grant(p, write, uid); !st)
      failures.push_back(p + ": " + st.error().message());
    else if (noted)
      noted(p, write);
  };
  // Read folders go first: as a later grant replaces the entry, a folder in both lists ends up
  // with write.
  for (const auto& p : paths) one(p, false);
  for (const auto& w : writes) one(w, true);
  if (!failures.empty()) return fail(Error::internal(join(failures, "\n")));
  return ok();
}

}  // namespace vc::service
