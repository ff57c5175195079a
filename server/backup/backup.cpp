#include "backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "base/path.h"
#include "config/data_layout.h"
#include "db/pool.h"

namespace vc::backup {
namespace fs = std::filesystem;
namespace {

// What the copy loses before it is archived: credentials of linked services,
// AI keys, push endpoints, every sign-in and device restore key, and the
// server's own signing keys.
struct ScrubStep {
  const char* table;
  const char* sql;
};
constexpr ScrubStep kScrub[] = {
    {"plex_connections",
     "UPDATE plex_connections SET credential_ref = NULL, sync_enabled = 0, "
     "problem = 'restored_from_backup'"},
    {"ai_keys", "DELETE FROM ai_keys"},
    {"push_subscriptions", "DELETE FROM push_subscriptions"},
    {"restore_key_sessions", "DELETE FROM restore_key_sessions"},
    {"restore_keys", "DELETE FROM restore_keys"},
    {"sessions", "DELETE FROM sessions"},
    {"settings", "DELETE FROM settings WHERE key IN ('auth.media_token_key', 'push.vapid_key')"},
};

std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  uint64_t r = (uint64_t(rd()) << 32) ^ rd() ^ (counter.fetch_add(1) << 48);
  return fmt::format("{:016x}", r);
}

// Takes an exclusive lock on fd without waiting. A backup holds one on its
// scratch folder and on its unfinished archive for as long as it writes them;
// the lock goes with the process, so whatever can be locked by someone else
// is a leftover of a backup that did not finish.
bool try_lock(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A folder removed with everything in it when it goes away, locked while it
// exists.
struct ScratchDir {
  std::string path;
  io::Fd lock;
  ScratchDir(std::string p, io::Fd l) : path(std::move(p)), lock(std::move(l)) {}
  ScratchDir(ScratchDir&& o) noexcept : path(std::exchange(o.path, {})), lock(std::move(o.lock)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// True while the open file or folder still has a name: a leftover sweep
// that locked it first may have removed it before its maker locked it.
bool still_linked(int fd) {
  struct stat stt {};
  return ::fstat(fd, &stt) == 0 && stt.st_nlink > 0;
}

Result<ScratchDir> make_scratch(const std::string& data_dir) {
  for (int i = 0; i < 16; i++) {
    std::string p = path::join(
        data_dir, std::string(config::DataLayout::kBackupScratchPrefix) + random_suffix());
    if (::mkdir(p.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error::from_errno(errno, "create " + p));
    }
    io::Fd lock(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Lost to a leftover sweep between mkdir and the lock: try another name.
    if (!lock || !try_lock(lock.get()) || !still_linked(lock.get())) continue;
    ScratchDir dir(p, std::move(lock));
    // Set again in case the umask took bits mkdir was given.
    if (::chmod(p.c_str(), 0700) != 0) return fail(Error::from_errno(errno, "chmod " + p));
    return dir;
  }
  return fail(Error::internal("create backup folder: no free name"));
}

// True when p could be locked, so nobody is writing it any more.
bool abandoned(const std::string& p, int flags) {
  io::Fd fd(::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  return fd && try_lock(fd.get());
}

Status run_all(const Context& ctx, db::DBTX& db, std::string_view sql) {
  auto rows = TRY(db.query_context(ctx, sql));
  while (TRY(rows.next())) {
  }
  return ok();
}

// The compacted copy, scrubbed. The copy is opened on its own, scrubbed with
// secure deletion on, then checkpointed and switched back to a rollback
// journal, so the one file that goes into the archive holds the scrubbed
// state and no deleted row is left behind in a write-ahead log.
Status snapshot(const Context& ctx, db::Pool& pool, const std::string& copy) {
  // Made first, owner-only, so the copy (and the journal files SQLite gives
  // the same mode) never holds password hashes readable by others; VACUUM
  // INTO accepts an empty file.
  {
    io::Fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::from_errno(errno, "create " + copy));
    if (::fchmod(fd.get(), 0600) != 0) return fail(Error::from_errno(errno, "chmod " + copy));
  }
  const db::Arg args[] = {db::Arg(std::string_view(copy))};
  TRY_WRAP(pool.exec_context(ctx, "VACUUM INTO ?", args), "copy the database to " + copy);
  auto snap = TRY(db::open_busy(copy, std::chrono::seconds(5)));
  Status st = [&]() -> Status {
    TRY(run_all(ctx, *snap, "PRAGMA secure_delete = ON"));
    for (const auto& step : kScrub) {
      // A database of an older version may not have the table yet; the
      // archive then holds the schema it has.
      const db::Arg name[] = {db::Arg(std::string_view(step.table))};
      auto found = TRY(snap->query_context(
          ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name));
      const bool exists = TRY(found.next());
      found.close();
      if (exists) TRY(snap->exec_context(ctx, step.sql));
    }
    TRY(run_all(ctx, *snap, "PRAGMA wal_checkpoint(TRUNCATE)"));
    TRY(run_all(ctx, *snap, "PRAGMA journal_mode = DELETE"));
    return ok();
  }();
  snap->close();
  if (!st) return st;
  std::error_code ec;
  if (fs::exists(copy + "-wal", ec) && fs::file_size(copy + "-wal", ec) > 0)
    return fail(Error::internal("the copy kept a write-ahead log"));
  return ok();
}

struct ArchiveOut {
  io::Writer* out;
  std::optional<Error> err;
};

la_ssize_t write_cb(struct archive*, void* client, const void* buf, size_t n) {
  auto* o = static_cast<ArchiveOut*>(client);
  auto st = o->out->write(std::string_view(static_cast<const char*>(buf), n));
  if (!st) {
    if (!o->err) o->err = st.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

class TarGz {
 public:
  explicit TarGz(io::Writer& out) : a_(archive_write_new()), sink_{&out, std::nullopt} {}
  ~TarGz() { archive_write_free(a_); }

  Status open() {
    if (archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK)
      return fail(error("start archive"));
    if (archive_write_open(a_, &sink_, nullptr, write_cb, nullptr) != ARCHIVE_OK)
      return fail(error("start archive"));
    return ok();
  }

  Status add_file(const Context& ctx, const std::string& file, const std::string& name) {
    TRY(ctx.check());
    io::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno, "open " + file));
    struct stat stt {};
    if (::fstat(fd.get(), &stt) != 0) return fail(Error::from_errno(errno, "stat " + file));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, stt.st_size);
    archive_entry_set_mtime(e, stt.st_mtime, 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return fail(error("write " + name));
    // Exactly the size the header promised: a file that grows while it is
    // copied is cut there, one that shrinks is padded by the archiver.
    int64_t left = stt.st_size;
    char buf[64 * 1024];
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buf, std::min<int64_t>(left, sizeof buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::from_errno(errno, "read " + file));
      if (n == 0) break;
      if (archive_write_data(a_, buf, n) < 0) return fail(error("write " + name));
      left -= n;
    }
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail(error("write " + name));
    return ok();
  }

  Status close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return fail(error("finish archive"));
    return ok();
  }

 private:
  Error error(std::string_view what) const {
    // The file being written is what a person can act on, not the entry.
    if (sink_.err) return *sink_.err;
    const char* msg = archive_error_string(a_);
    Error e = Error::internal(std::string(what) + ": " + (msg ? msg : "archive error"));
    int no = archive_errno(a_);
    return no ? std::move(e).with_errno(no) : e;
  }

  struct archive* a_;
  ArchiveOut sink_;
};

// Every file under data_dir/folder, depth first, names in lexical order. A
// folder that does not exist, or a file gone while walking, ends that
// folder's part quietly.
Status add_tree(const Context& ctx, TarGz& tar, const std::string& data_dir,
                const std::string& rel) {
  const std::string dir = path::join(data_dir, rel);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok();
    return fail(Error::from_errno(ec.value(), "read " + dir));
  }
  std::vector<std::pair<std::string, bool>> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    bool is_dir = it->is_directory(sec);
    names.emplace_back(it->path().filename().string(), is_dir);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error::from_errno(ec.value(), "read " + dir));
  std::sort(names.begin(), names.end());
  for (const auto& [name, is_dir] : names) {
    std::string child = rel + "/" + name;
    if (is_dir) {
      TRY(add_tree(ctx, tar, data_dir, child));
      continue;
    }
    auto st = tar.add_file(ctx, path::join(data_dir, child), child);
    if (!st && st.error().is(ErrorKind::NotFound)) return ok();
    if (!st) return st;
  }
  return ok();
}

std::string config_path(const std::string& data_dir, const std::string& config_file) {
  return config_file.empty() ? config::DataLayout(data_dir).config_file() : config_file;
}

Result<int> open_private(const std::string& p, int flags) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "create " + p));
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "chmod " + p));
  }
  return fd;
}

// Names the file in a failed write ("write /data/backups/x.tar.gz.tmp: No
// space left on device"); a bare "write" says nothing about where.
class NamedFileWriter final : public io::Writer {
 public:
  NamedFileWriter(io::FdWriter& w, const std::string& name) : w_(w), name_(name) {}
  Status write(std::string_view data) override {
    auto st = w_.write(data);
    if (!st && st.error().sys_errno() != 0)
      return fail(Error::from_errno(st.error().sys_errno(), "write " + name_));
    return st;
  }

 private:
  io::FdWriter& w_;
  const std::string& name_;
};

// Writes the archive into the open temporary file and renames it to
// final_path on success; the temporary file is removed on every failure.
Status write_then_rename(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                         const std::string& config_file, int raw, const std::string& tmp,
                         const std::string& final_path) {
  io::FdWriter w{io::Fd(raw)};
  // Held until the file is closed, so a later run knows it is not a leftover.
  if (!try_lock(w.fd().get())) {
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(errno, "lock " + tmp));
  }
  NamedFileWriter named(w, tmp);
  auto st = write(ctx, pool, data_dir, config_file, named);
  if (st && ::fsync(w.fd().get()) != 0) st = fail(Error::from_errno(errno, "sync " + tmp));
  int fd = w.fd().release();
  if (::close(fd) != 0 && st) st = fail(Error::from_errno(errno, "close " + tmp));
  if (st && ::rename(tmp.c_str(), final_path.c_str()) != 0)
    st = fail(Error::from_errno(errno, "rename " + tmp));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Status write(const Context& ctx, db::Pool& pool, const std::string& data_dir,
             const std::string& config_file, io::Writer& out) {
  return write(ctx, pool, data_dir, config_file, out, {});
}

Status write(const Context& ctx, db::Pool& pool, const std::string& data_dir,
             const std::string& config_file, io::Writer& out,
             const std::function<Status()>& ready) {
  const config::DataLayout data(data_dir);
  auto scratch = TRY(make_scratch(data_dir));
  const std::string copy = path::join(scratch.path, config::DataLayout::kDatabaseFile);
  TRY_WRAP(snapshot(ctx, pool, copy), "snapshot database");
  if (ready) TRY(ready());

  TarGz tar(out);
  TRY(tar.open());
  TRY(tar.add_file(ctx, copy, std::string(config::DataLayout::kDatabaseFile)));
  const std::string cfg = config_path(data_dir, config_file);
  struct stat stt {};
  if (::stat(cfg.c_str(), &stt) == 0) TRY(tar.add_file(ctx, cfg, "config.yaml"));
  TRY(add_tree(ctx, tar, data_dir, std::string(config::DataLayout::kDownloadedSubtitles)));
  TRY(add_tree(ctx, tar, data_dir, std::string(config::DataLayout::kArtwork)));
  return tar.close();
}

std::string archive_name(Time t) {
  Time u = t.utc();
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}{}", kPrefix, u.year(), u.month(),
                     u.day(), u.hour(), u.minute(), u.second(), u.nanosecond() / 1000000, kSuffix);
}

Result<std::string> save(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                         const std::string& config_file, int64_t keep) {
  return save(ctx, pool, data_dir, config_file, keep, Time::now());
}

Result<std::string> save(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                         const std::string& config_file, int64_t keep, Time now) {
  remove_leftovers(data_dir);
  const std::string dir = config::DataLayout(data_dir).backups();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::from_errno(errno, "chmod " + dir));

  // The temporary name is claimed with an exclusive create, so two saves in
  // the same millisecond (two requests, or a request and the nightly job)
  // take different names and never write into one file.
  std::string base = archive_name(now);
  base.resize(base.size() - kSuffix.size());
  std::string final_path;
  int fd = -1;
  for (int i = 0; fd < 0; i++) {
    final_path = path::join(
        dir, i == 0 ? base + std::string(kSuffix) : fmt::format("{}-{}{}", base, i, kSuffix));
    struct stat stt {};
    if (::lstat(final_path.c_str(), &stt) == 0) continue;
    auto opened =
        open_private(final_path + std::string(config::DataLayout::kPartialSuffix), O_EXCL);
    if (opened) {
      // Locked at once, so a leftover sweep never takes a file being written.
      if (!try_lock(*opened) || !still_linked(*opened)) {
        ::close(*opened);
        continue;
      }
      fd = *opened;
    } else if (opened.error().sys_errno() != EEXIST) {
      return fail(opened.error());
    }
  }
  TRY(write_then_rename(ctx, pool, data_dir, config_file, fd,
                        final_path + std::string(config::DataLayout::kPartialSuffix), final_path));
  if (keep > 0) {
    auto all = list(data_dir);
    for (size_t i = static_cast<size_t>(keep); i < all.size(); i++)
      ::unlink(path::join(dir, all[i].name).c_str());
  }
  return final_path;
}

Status write_file(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                  const std::string& config_file, const std::string& file_path) {
  remove_leftovers(data_dir);
  std::string tmp;
  int fd = -1;
  while (fd < 0) {
    tmp = fmt::format("{}.{}.tmp", file_path, random_suffix());
    auto opened = open_private(tmp, O_EXCL);
    if (opened)
      fd = *opened;
    else if (opened.error().sys_errno() != EEXIST)
      return fail(opened.error());
  }
  return write_then_rename(ctx, pool, data_dir, config_file, fd, tmp, file_path);
}

std::vector<Info> list(const std::string& data_dir) {
  std::vector<Info> out;
  const std::string dir = config::DataLayout(data_dir).backups();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    struct stat stt {};
    if (::stat(it->path().c_str(), &stt) != 0 || S_ISDIR(stt.st_mode)) continue;
    out.push_back({name, static_cast<int64_t>(stt.st_size),
                   Time::from_unix(stt.st_mtim.tv_sec, stt.st_mtim.tv_nsec)});
  }
  // Newest first; names carry the writing time, so they break ties the same way.
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.name > b.name;
  });
  return out;
}

std::string config_elsewhere(const std::string& data_dir, const std::string& config_file) {
  if (config_file.empty()) return "";
  if (path::clean(config_file) == path::clean(config::DataLayout(data_dir).config_file()))
    return "";
  return config_file;
}

size_t remove_leftovers(const std::string& data_dir) {
  const config::DataLayout data(data_dir);
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (!name.starts_with(config::DataLayout::kBackupScratchPrefix) || it->is_symlink(sec) ||
        !it->is_directory(sec))
      continue;
    if (!abandoned(it->path().string(), O_RDONLY | O_DIRECTORY)) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (!rec) removed++;
  }
  const std::string partial =
      std::string(kSuffix) + std::string(config::DataLayout::kPartialSuffix);
  for (fs::directory_iterator it(data.backups(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (!name.starts_with(kPrefix) || !name.ends_with(partial) || !it->is_regular_file(sec) ||
        it->is_symlink(sec))
      continue;
    if (!abandoned(it->path().string(), O_RDONLY)) continue;
    if (::unlink(it->path().c_str()) == 0) removed++;
  }
  return removed;
}

Worker start_nightly(const Context& ctx, db::Pool& pool, std::string data_dir,
                     std::string config_file, KeepFunc keep, log::Logger log) {
  return Worker::start(ctx,
                       [&pool, data_dir = std::move(data_dir), config_file = std::move(config_file),
                        keep = std::move(keep), log = std::move(log)](const Context& c) {
                         run_nightly(c, pool, data_dir, config_file, keep, log);
                       });
}

void run_nightly(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                 const std::string& config_file, const KeepFunc& keep, const log::Logger& log,
                 NightlyTimes times, Clock& clock) {
  const auto start = clock.steady_now();
  auto next = start + times.first;
  int64_t rounds = 0;  // ticks of the 24-hour ticker passed so far
  while (true) {
    auto now = clock.steady_now();
    if (next > now && !clock.sleep(ctx, next - now)) return;
    if (ctx.done()) return;
    // After the first run at `first`, the ticker's beats from the start.
    if (next == start + times.first && times.first < times.every) {
      next = start + times.every;
      rounds = 1;
    } else {
      rounds++;
      next = start + times.every * rounds;
    }
    auto n = keep();
    int64_t count = n ? *n : 0;
    if (count <= 0) continue;
    auto saved = save(ctx, pool, data_dir, config_file, count);
    if (!saved)
      log.error("nightly backup failed", {{"err", saved.error()}});
    else
      log.info("backup written", {{"path", *saved}});
  }
}

}  // namespace vc::backup
