/*
 * Keeps each grant as one small JSON file named by a random reference. Writing goes through a
 * hidden temporary file that is flushed and then renamed to its final name; reading parses the
 * file and rebuilds the key from its seed. References handed in by callers pass valid_ref before
 * they become part of a path. Files go either one at a time by reference or in a sweep over the
 * old ones that nobody names any more. The folder path is the only member state, so the methods
 * meet in the file system alone, and open comes first because it prepares that folder.
 */
#include "plexsync/cred_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "crypto/crypto.h"
#include "platform/share_access.h"
#include "plexsync/errors.h"

namespace vc::plexsync {
namespace {

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the grant is in place already; a failed flush changes nothing
  ::close(fd);
}

// write may take fewer bytes than offered, so the view shrinks by what went and the loop runs
// until it is empty. The descriptor stays open on every path: closing it and unlinking the file
// are left to put.
Status write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(vc::Error::from_errno(errno, "write " + path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The flush has to come before the rename in put, or a crash could leave the final name on data
  // that never reached the disk.
  if (::fsync(fd) != 0) return fail(vc::Error::from_errno(errno, "sync " + path));
  return ok();
}

}  // namespace

// The fixed length and alphabet leave no room for a slash or a dot, so a reference cannot lead out
// of the folder. 32 digits is what put gets from random_hex(16).
bool valid_ref(std::string_view ref) {
  if (ref.size() != 32) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<CredStore> CredStore::open(std::string dir) {
  TRY_WRAP(platform::secure_folder(dir), "plex credentials");
  return CredStore(std::move(dir));
}

Result<std::string> CredStore::put(std::string_view client_identifier,
                                   const plex::DeviceKey& key) const {
  auto seed = key.seed();
  if (client_identifier.empty() || !key.valid() || !seed)
    return fail(ErrorKind::Invalid, "plexsync: incomplete grant");
  const std::string ref = TRY(random_hex(16));
  json::object grant;
  grant["v"] = 1;
  grant["clientIdentifier"] = client_identifier;
  grant["deviceKeySeed"] = crypto::base64_encode(*seed, crypto::Padding::Padded);
  const std::string bytes = json::serialize(grant);
  const std::string tmp = dir_ + "/." + ref + ".tmp";
  const std::string final_path = dir_ + "/" + ref + ".json";
  const int fd = TRY(platform::create_private_file(tmp));
  Status written = write_all(fd, bytes, tmp);
  // close can report a late write error, so it counts as a failed write, but an earlier error is
  // kept because it is nearer the cause.
  if (::close(fd) != 0 && written) written = fail(vc::Error::from_errno(errno, "close " + tmp));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    auto err = vc::Error::from_errno(errno, "rename " + tmp);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  sync_dir(dir_);
  return ref;
}

Result<Grant> CredStore::get(std::string_view ref) const {
  if (!valid_ref(ref)) return fail(kErrCredentialUnavailable);
  const std::string path = dir_ + "/" + std::string(ref) + ".json";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(kErrCredentialUnavailable);
  std::string text;
  char buf[1024];
  // The bound is tested before each read of at most 1024 bytes, so a file of any size puts at most
  // 4096 + 1024 = 5120 bytes in memory.
  while (text.size() <= 4096) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(kErrCredentialUnavailable);
  const auto& o = v->get_object();
  const auto* ver = o.if_contains("v");
  const auto* cid = o.if_contains("clientIdentifier");
  const auto* seed = o.if_contains("deviceKeySeed");
  if (!ver || !ver->is_int64() || ver->get_int64() != 1 || !cid || !cid->is_string() ||
      cid->get_string().empty() || !seed || !seed->is_string())
    return fail(kErrCredentialUnavailable);
  auto bytes = crypto::base64_decode(std::string_view(seed->get_string()), crypto::Padding::Padded);
  if (!bytes) return fail(kErrCredentialUnavailable);
  auto key = plex::DeviceKey::from_seed(*bytes);
  if (!key) return fail(kErrCredentialUnavailable);
  return Grant{std::string(cid->get_string()), std::move(*key)};
}

Status CredStore::remove(std::string_view ref) const {
  if (!valid_ref(ref)) return ok();
  const std::string path = dir_ + "/" + std::string(ref) + ".json";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(vc::Error::from_errno(errno, "remove " + path));
  return ok();
}

Result<int64_t> CredStore::reconcile(const std::set<std::string>& keep, Duration min_age,
                                     Time now) const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return fail(vc::Error::from_errno(errno, "list " + dir_));
  // The names are gathered and the folder closed first, so the deletions below do not disturb a
  // listing in progress.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  int64_t removed = 0;
  for (const auto& name : names) {
    bool removable = false;
    // The stem must be a reference put could have made: "notes.json" fails valid_ref and stays,
    // whatever keep holds.
    if (name.size() >= 5 && name.ends_with(".json")) {
      const std::string ref = name.substr(0, name.size() - 5);
      removable = valid_ref(ref) && !keep.contains(ref);
    } else {
      removable = name.size() > 5 && name.starts_with(".") && name.ends_with(".tmp");
    }
    if (!removable) continue;
    const std::string path = dir_ + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Time changed = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A young file may belong to a put that has not renamed it yet, or whose reference was not
    // known when keep was gathered.
    if (now.since(changed) < min_age) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vc::plexsync
