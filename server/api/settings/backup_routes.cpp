/*
 * Registers the three admin routes for backups: one saves an archive in the data folder, one
 * checks the password confirmation ahead of a download, and one streams a new archive. Both routes
 * that make an archive check the confirmation first, then that the database is open, and only then
 * start the backup. Their failures go through backup_error, which picks out the causes that get a
 * problem of their own.
 */
#include "api/settings/backup_routes.h"

#include <sys/stat.h>

#include <cerrno>

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/router.h"
#include "api/frame/settings_records.h"
#include "backup/backup.h"
#include "base/path.h"
#include "db/errors.h"
#include "db/pool.h"
#include "settings/store.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoBackups = "backups not available";

// An unset value counts as 7. A setting that can't be read or isn't a number gives 0 rather than
// an error, so the backup still goes ahead.
int64_t keep_count(const Context& ctx, const settings::Store& s) {
  auto keep = s.get(ctx, "backup.keep", "7");
  if (!keep) return 0;
  auto n = parse_int(*keep);
  return n ? *n : 0;
}

}  // namespace

// Looks at the system error number as well as the database's own report of a full disk, since a
// backup can fail in either. Returns nothing for other causes, and the caller chooses the answer:
// createBackup passes the original error on, the download answers a plain 500.
std::optional<Error> backup_error(const Error& err) {
  const int e = err.sys_errno();
  if (db::is_disk_full(err) || e == ENOSPC || e == EDQUOT)
    return problem(507, "not enough space in the data folder for a backup");
  if (e == EACCES || e == EPERM || e == EROFS || err.kind() == ErrorKind::PermissionDenied)
    return problem(500, "the server can't write to the data folder");
  return std::nullopt;
}

// Each handler captures its own copy of d, so the caller's object need not outlive this call.
void register_backups(Api& api, Router& router, const SettingsDeps& d) {
  api.op<NoInput, BackupArchive>(
      admin_op({.method = "POST",
                .path = "/api/backups",
                .id = "createBackup",
                .summary = "Write a backup archive into the data directory now (admin)",
                .tags = {"settings"},
                .status = 201,
                .errors = {403, 503, 507}}),
      [d](Call& call, const NoInput&) -> Result<BackupArchive> {
        const Context& ctx = call.ctx();
        TRY(require_confirmed(call, "", *d.sign_in));
        // A backup writes into the data folder before it reads the
        // database: a closed one (none, or the server stopping) is asked
        // first.
        if (d.conn.closed()) return fail(unavailable(kNoBackups));
        auto saved =
            backup::save(ctx, d.conn, d.data_dir, d.config_file, keep_count(ctx, d.settings));
        if (!saved) {
          auto mapped = backup_error(saved.error());
          // An unmapped error goes back unchanged and is not logged here; only the mapped ones
          // are, because their answer no longer holds the underlying cause.
          if (!mapped) return fail(std::move(saved).error());
          auto logger = d.log ? *d.log : log::default_logger();
          logger.warn("backup failed", {{"err", saved.error()}});
          return fail(std::move(*mapped));
        }
        // Size and time are read from the saved file itself. The answer's name is only the last
        // part of its path.
        struct stat st {};
        if (::stat(saved->c_str(), &st) != 0)
          return fail(Error::from_errno(errno, "stat " + *saved));
        return BackupArchive{.name = std::string(path::base(*saved)),
                             .size = static_cast<int64_t>(st.st_size),
                             .mod_time = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
      });
  api.op<NoInput, NoBody>(
      admin_op({.method = "POST",
                .path = "/api/backups/download",
                .id = "prepareBackupDownload",
                .summary = "Check password confirmation before navigating to the backup download",
                .tags = {"settings"},
                .errors = {403}}),
      [d](Call& call, const NoInput&) -> Result<NoBody> {
        // No archive is made here; the download route checks the confirmation again for itself.
        TRY(require_confirmed(call, "", *d.sign_in));
        return NoBody{};
      });
  router.handle(
      "GET", "/api/backups/download", {.access = Access::Admin, .streamed = true},
      [d](Request& req, ResponseWriter& w) {
        const Context& ctx = req.context();
        // This is a raw route, so each failure has to be written to the response by hand before
        // returning.
        if (auto st = require_confirmed(ctx, "downloadBackup", "", *d.sign_in); !st)
          return write_admin_error(w, st.error());
        if (d.conn.closed()) return write_admin_error(w, problem(503, std::string(kNoBackups)));
        http::BodyWriter body(w);
        // Set by the callback below once the response is committed to being an archive. After that
        // a problem can no longer be sent in its place.
        bool started = false;
        // The snapshot and its scrub come first: until they have worked the
        // answer can still be a problem instead of an empty archive.
        Status st = backup::write(ctx, d.conn, d.data_dir, d.config_file, body, [&]() -> Status {
          w.headers().set("Content-Type", "application/gzip");
          w.headers().set("Content-Disposition",
                          "attachment; filename=\"vellumcast-backup.tar.gz\"");
          started = true;
          return ok();
        });
        if (st) return;
        auto logger = d.log ? *d.log : log::default_logger();
        logger.error("backup download failed", {{"err", st.error()}});
        if (!started) {
          auto mapped = backup_error(st.error());
          return write_admin_error(w, mapped ? *mapped : problem(500, "the backup failed"));
        }
        // Half an archive must never look like a whole one: drop the
        // connection without the last chunk.
        w.abort();
      });
}

}  // namespace vc::api
