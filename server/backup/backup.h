// Backup archives: everything needed to set the server up again, as one
// gzip-compressed tar file. The database goes in as a compacted copy from
// which sign-in secrets and device credentials have been removed.
//
//   auto path = TRY(backup::Save(ctx, pool, data_dir, cfg.File, /*keep=*/7));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"

namespace vc::db {
class Pool;
}

namespace vc::backup {

inline constexpr std::string_view kPrefix = "vellumcast-backup-";
inline constexpr std::string_view kSuffix = ".tar.gz";

// One archive of the backups folder.
struct Info {
  std::string name;
  int64_t size = 0;
  Time mod_time;
};

// Writes one archive to out. Works on a database that is in use.
Status write(const Context& ctx, db::Pool& pool, const std::string& data_dir,
             const std::string& config_file, io::Writer& out);
// The same, calling ready() once the scrubbed snapshot exists and before the
// first byte reaches out (its error ends the write), so a stream can still
// answer a failed snapshot as a failure rather than as an empty archive.
Status write(const Context& ctx, db::Pool& pool, const std::string& data_dir,
             const std::string& config_file, io::Writer& out, const std::function<Status()>& ready);

// Writes a new archive into <data dir>/backups through a temporary file moved
// into place, then keeps only the newest `keep` archives when keep > 0.
// Leftovers of backups that never finished are removed first. Returns the
// archive's full path.
Result<std::string> save(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                         const std::string& config_file, int64_t keep);
// The same with the time of writing given (names are made from it).
Result<std::string> save(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                         const std::string& config_file, int64_t keep, Time now);

// Writes an archive to file_path: into a unique temporary file beside it
// (mode 0600), renamed over file_path only when the whole archive was
// written, so a failed run leaves an earlier archive of that name intact.
// Leftovers of backups that never finished are removed first.
Status write_file(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                  const std::string& config_file, const std::string& file_path);

// The archives of the backups folder, newest first; empty when the folder is
// missing or unreadable.
std::vector<Info> list(const std::string& data_dir);

// "vellumcast-backup-20260305-070809-123.tar.gz" for that UTC time.
std::string archive_name(Time t);

// The configuration file's path when it is set and is not config.yaml in the
// data directory; otherwise empty.
std::string config_elsewhere(const std::string& data_dir, const std::string& config_file);

// How many archives to keep; an error means none this time.
using KeepFunc = std::function<Result<int64_t>()>;

struct NightlyTimes {
  Duration first = std::chrono::minutes(5);
  Duration every = std::chrono::hours(24);
};

// Removes what backups that never finished left in the data folder (the
// scrubbed copy's folder, an unfinished archive in backups); a backup still
// running elsewhere holds a lock on its files and is left alone. Returns how
// many were removed.
size_t remove_leftovers(const std::string& data_dir);

// Saves an archive `first` after start and then every `every`, keeping as
// many as keep() says (nothing is written while that is 0 or less), until
// ctx ends.
void run_nightly(const Context& ctx, db::Pool& pool, const std::string& data_dir,
                 const std::string& config_file, const KeepFunc& keep, const log::Logger& log,
                 NightlyTimes times = {}, Clock& clock = system_clock());

// run_nightly on a worker of its own; the pool must outlive the worker.
Worker start_nightly(const Context& ctx, db::Pool& pool, std::string data_dir,
                     std::string config_file, KeepFunc keep, log::Logger log);

}  // namespace vc::backup
