/*
 * Keeps each secret in a file of its own named by a fresh random id, reads it back by that id and
 * deletes files that are no longer wanted. A put fills a private temporary file, flushes and
 * closes it, and only then renames it to its final name; reconcile later sweeps up what an
 * interrupted put left behind. Ids given to get and remove must pass valid_id before they become
 * part of a path. The methods share nothing but the folder's path.
 */
#include "ai/keystore/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/share_access.h"

namespace vc::ai {
namespace {

constexpr std::string_view kKeySuffix = ".json";
constexpr std::string_view kTempSuffix = ".tmp";

// The file's content: exactly {"v":1,"key":"…"}, no newline.
struct KeyFile {
  int64_t v = 0;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(KeyFile, (), (v, key))

vc::Status write_all(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data: if 60 of 100 bytes go out, the view shrinks to the
  // other 40 and the loop goes on.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(vc::Error::from_errno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Writes, flushes and closes; on any failure the file is closed and removed.
vc::Status write_synced(int fd, std::string_view data, const std::string& path) {
  vc::Status st = write_all(fd, data, path);
  if (st && ::fsync(fd) != 0) st = fail(vc::Error::from_errno(errno, "sync " + path));
  // The descriptor is closed in every case, but an earlier write or sync error stays the one
  // reported.
  if (::close(fd) != 0 && st) st = fail(vc::Error::from_errno(errno, "close " + path));
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace

// Admits no slash and no dot, so an id that passes cannot lead a path out of the folder.
bool KeyStore::valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::unique_ptr<KeyStore>> KeyStore::open(std::string folder) {
  TRY(platform::secure_folder(folder));
  return std::unique_ptr<KeyStore>(new KeyStore(std::move(folder)));
}

Result<std::string> KeyStore::put(const Secret& key) const {
  if (key.empty()) return fail(vc::Error::invalid("keystore: no key"));
  const std::string id = crypto::hex_encode(TRY(crypto::random_bytes(16)));
  const std::string body = json::encode(KeyFile{.v = 1, .key = key.value()});
  // The leading dot and the .tmp ending are what reconcile recognises as a left-over; get never
  // opens such a name.
  const std::string temp = dir_ + "/." + id + std::string(kTempSuffix);
  const int fd = TRY(platform::create_private_file(temp));
  TRY(write_synced(fd, body, temp));
  const std::string final_path = dir_ + "/" + id + std::string(kKeySuffix);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    // The error is built before unlink, which may overwrite errno.
    vc::Error e = vc::Error::from_errno(errno, "rename " + temp);
    ::unlink(temp.c_str());
    return fail(std::move(e));
  }
  // The rename survives a power cut once the folder is flushed; a failure
  // here leaves a whole key file all the same.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return id;
}

Result<Secret> KeyStore::get(std::string_view id) const {
  if (!valid_id(id)) return fail(kErrKeyUnavailable);
  const std::string path = dir_ + "/" + std::string(id) + std::string(kKeySuffix);
  // A symbolic link under this name is refused rather than followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(kErrKeyUnavailable);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return fail(kErrKeyUnavailable);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    // Exactly 1,048,576 bytes still pass. Checking after each chunk stops an oversized file from
    // being read whole into memory.
    if (text.size() > (int64_t{1} << 20)) {
      ::close(fd);
      return fail(kErrKeyUnavailable);
    }
  }
  auto file = json::decode<KeyFile>(text);
  if (!file || file->v != 1 || file->key.empty()) return fail(kErrKeyUnavailable);
  return Secret(file->key);
}

vc::Status KeyStore::remove(std::string_view id) const {
  if (!valid_id(id)) return ok();
  const std::string path = dir_ + "/" + std::string(id) + std::string(kKeySuffix);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(vc::Error::from_errno(errno, "remove " + path));
  return ok();
}

Result<int> KeyStore::reconcile(const std::set<std::string>& named, Duration min_age,
                                Time now) const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return fail(vc::Error::from_errno(errno, "list " + dir_));
  int deleted = 0;
  // With now at 2,000,000,000 s and a min_age of one hour the cutoff is 1,999,996,400 s: a file
  // changed at that instant goes, a later one stays. The margin spares a key just put whose id is
  // not recorded yet, and a put still under way.
  const int64_t cutoff_ns = now.unix_nano() - min_age.count();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    bool candidate = false;
    if (name.ends_with(kKeySuffix)) {
      const std::string_view stem = name.substr(0, name.size() - kKeySuffix.size());
      candidate = valid_id(stem) && !named.contains(std::string(stem));
    } else {
      candidate =
          name.starts_with('.') && name.ends_with(kTempSuffix) && name != "." && name != "..";
    }
    if (!candidate) continue;
    const std::string path = dir_ + "/" + std::string(name);
    struct stat st {};
    // lstat judges a link by its own type and time, not its target's. A file that vanished since
    // it was listed is skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime_ns > cutoff_ns) continue;
    if (::unlink(path.c_str()) == 0) ++deleted;
  }
  ::closedir(d);
  return deleted;
}

}  // namespace vc::ai
