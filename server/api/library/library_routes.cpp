/*
 * Registers the routes that list and show libraries and those that start a scan or a matching pass
 * by hand. Reading is open to callers who aren't admins, while the two POST routes go through
 * admin_op. Both POST routes look the library up first, check that the work can be taken on, and
 * answer 202 once it is requested, without waiting for it to end.
 */
#include "api/library/library_routes.h"

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/group_files.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/library/library_views.h"
#include "db/library_queries.h"
#include "metadata/matcher.h"
#include "scanner/scanner.h"

namespace vc::api {
namespace {

// A whole scan asked for by hand; a server that runs no scanner answers 503.
Status asked_scan(scanner::ScanRequests& scanner, int64_t library_id) {
  auto st = scanner.scan_whole(library_id);
  // Only the not-running error becomes a 503; other failures go out as they came.
  if (!st && st.error().is(scanner::kErrNotRunning)) return fail(unavailable(st.error().message()));
  return st;
}

}  // namespace

void register_libraries(Api& api, const LibrariesDeps& d) {
  api.op<ListLibrariesInput, LibraryList>(
      {.method = "GET",
       .path = "/api/libraries",
       .id = "listLibraries",
       .summary = "List libraries",
       .description = "folders and folderCounts are available from API level 37; apps from "
                      "before that read the single path.",
       .tags = {"libraries"},
       .etag = true},
      [d](Call& call, const ListLibrariesInput& in) -> Result<LibraryList> {
        // Leaving the parameter out means no folder counts.
        return list_libraries(call.ctx(), d, in.folder_counts.value_or(false));
      });
  api.op<LibraryIdInput, Library>({.method = "GET",
                                   .path = "/api/libraries/{id}",
                                   .id = "getLibrary",
                                   .summary = "Get a library",
                                   .tags = {"libraries"},
                                   .etag = true,
                                   .errors = {404}},
                                  [d](Call& call, const LibraryIdInput& in) -> Result<Library> {
                                    const db::Library row = TRY(library_row(call.ctx(), d, in.id));
                                    // This route isn't limited to admins, so the reply passes
                                    // through library_in_limits before it goes out.
                                    return library_in_limits(
                                        call.ctx(), TRY(library_reply(call.ctx(), d, row)));
                                  });
  api.op<LibraryIdInput, ScanRequested>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/scan",
                .id = "scanLibrary",
                .summary = "Scan a library now",
                .tags = {"libraries"},
                .status = 202,
                .errors = {404, 503, 507}}),
      [d](Call& call, const LibraryIdInput& in) -> Result<ScanRequested> {
        // The row itself isn't needed; an unknown id ends here with an error, before anything is
        // written or queued.
        TRY(library_row(call.ctx(), d, in.id));
        // Queued on a full disk it would store nothing. While the disk is
        // known full, one small write that must commit asks whether it has
        // room again: a full one refuses it (507), one with room clears
        // the account of a full disk.
        if (d.disk_full())
          TRY_WRAP(d.queries.get<db::LibraryQueries>().touch_library(call.ctx(), in.id), "scan");
        // Reached only when the disk wasn't known to be full or the small write above went
        // through.
        TRY(asked_scan(d.scanner, in.id));
        return ScanRequested{};
      });
  api.op<MatchLibraryInput, ScanRequested>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/match",
                .id = "matchLibrary",
                .summary = "Match the library's files to TMDB now",
                .tags = {"libraries"},
                .status = 202,
                .errors = {404, 503}}),
      [d](Call& call, const MatchLibraryInput& in) -> Result<ScanRequested> {
        TRY(library_row(call.ctx(), d, in.id));
        // Checked before the request is made, because request() gives no result here and a missing
        // TMDB key would otherwise still be answered with 202.
        TRY(tmdb_ready(d.matcher));
        // Leaving rematch out counts as false, so a full rematch has to be asked for explicitly.
        d.matcher.request(
            in.id, in.rematch.value_or(false) ? metadata::Rematch::Yes : metadata::Rematch::No);
        return ScanRequested{};
      });
}

}  // namespace vc::api
