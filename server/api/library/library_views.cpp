/*
 * Builds the library answers from database rows, the live state of the scanner and matcher, and
 * cached file counts. list_libraries loads the shared data up front, then passes each row through
 * folder_views, library_from_db and library_in_limits, so trimming works on a finished view.
 * library_reply builds a single view the same way but leaves out the folder counts and the
 * trimming, so a caller answering a limited viewer has to apply library_in_limits itself. The
 * count cache is shared between requests, and its version is read under its mutex. The clean-up
 * after a removal logs its failures instead of returning them.
 */
#include "api/library/library_views.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "access/decide.h"
#include "access/viewer.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "base/path.h"
#include "catalogue/library_counts.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "scanner/scanner.h"
#include "settings/store.h"
#include "shares/share_state.h"

namespace vc::api {
namespace {

// A null counts means folder counts were not asked for, and file_count then keeps the view's
// default. With a table, a folder it does not hold gets 0, so the two cases stay apart.
std::vector<LibraryFolder> folder_views(const std::vector<db::LibraryFolder>& rows,
                                        const catalogue::FolderCounts* counts,
                                        const scanner::ScanRequests& scanner,
                                        const shares::Manager& keeper) {
  std::vector<LibraryFolder> out;
  for (const auto& r : rows) {
    LibraryFolder f;
    f.id = r.id;
    f.path = r.path;
    f.last_scanned_at = db::parse_time_ptr(r.last_scanned_at);
    f.last_scan_error = r.last_scan_error;
    // The time goes out only beside an error text, so a time left in the row on its own is not
    // shown.
    if (r.last_scan_error) f.last_scan_error_at = db::parse_time_ptr(r.last_scan_error_at);
    f.watch = scanner.folder_watch_status(r.path);
    f.share = shares::share_state(r.path, keeper);
    if (counts) {
      // The lookup uses the cleaned path because the tables are built from cleaned roots, as
      // list_libraries does with cleaned_roots. A stored path that cleaning changes would
      // otherwise miss its entry and read as 0.
      auto it = counts->find(path::clean(r.path));
      f.file_count = it == counts->end() ? 0 : it->second;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Library library_from_db(const db::Library& row, std::vector<LibraryFolder> folders,
                        const catalogue::StatusCounts& c, const LibrariesDeps& d) {
  Library lib;
  lib.id = row.id;
  lib.type = row.type;
  lib.name = row.name;
  lib.path = row.path;
  lib.folders = std::move(folders);
  lib.file_count = c.present;
  lib.missing_count = c.missing;
  lib.pending_count = c.pending;
  lib.unmatched_count = c.unmatched;
  lib.created_at = db::parse_time(row.created_at);
  lib.updated_at = db::parse_time(row.updated_at);
  lib.last_scanned_at = db::parse_time_ptr(row.last_scanned_at);
  lib.last_scan_error = row.last_scan_error;
  if (row.last_scan_error) lib.last_scan_error_at = db::parse_time_ptr(row.last_scan_error_at);
  // A failure the database could not keep is still the last one.
  if (auto unsaved = d.scanner.unsaved_error(row.id)) {
    // Text and time are replaced together, so the time from the row never ends up beside the
    // unsaved text.
    lib.last_scan_error = std::move(unsaved->text);
    lib.last_scan_error_at = unsaved->at;
  }
  // Progress counts only while its second half says a run is going on; otherwise the field stays
  // unset. The match progress below follows the same rule.
  if (auto [progress, running] = d.scanner.progress(row.id); running) lib.scan = progress;
  lib.watch = d.scanner.watch_status(row.id);
  if (auto [progress, running] = d.matcher.progress(row.id); running) lib.match = progress;
  return lib;
}

catalogue::StatusCounts counts_of(const catalogue::CountTable& t, int64_t id) {
  auto it = t.find(id);
  return it == t.end() ? catalogue::StatusCounts{} : it->second;
}

}  // namespace

Result<LibraryList> list_libraries(const Context& ctx, const LibrariesDeps& d, bool with_counts) {
  const LibrariesReads& q = d.queries;
  const auto libs = TRY(q.get<db::LibraryQueries>().list_libraries(ctx));
  const access::Viewer v = viewer_param(ctx);
  const auto counts_ptr = TRY(catalogue::file_counts(ctx, v, q, *d.cache));
  // A reference into what counts_ptr holds, so counts_ptr has to stay in scope until the loop is
  // done.
  const catalogue::CountTable& counts = *counts_ptr;
  int64_t version = -1;
  {
    // Held just long enough to copy the version, so the queries further down do not run under the
    // cache's mutex.
    std::lock_guard lock(d.cache->mu);
    version = d.cache->version;
  }
  std::shared_ptr<const catalogue::PathsByLibrary> seen_paths;
  // Stays null for an unlimited viewer or without counts. The loop dereferences it under this same
  // condition, so the two tests must change together.
  if (v.limited() && with_counts) seen_paths = TRY(catalogue::viewer_paths(ctx, q, *d.cache, v));
  // One query fetches the folders of all libraries and they are grouped here, which saves a query
  // per library.
  std::unordered_map<int64_t, std::vector<db::LibraryFolder>> by_library;
  for (auto& f : TRY(q.get<db::LibraryQueries>().list_folders(ctx)))
    by_library[f.library_id].push_back(std::move(f));

  LibraryList out;
  for (const auto& row : libs) {
    const catalogue::StatusCounts c = counts_of(counts, row.id);
    const auto& rows = by_library[row.id];
    std::optional<catalogue::FolderCounts> fc;
    if (with_counts && v.limited()) {
      // A limited viewer with no paths in this library gets this empty list, so fc is still set
      // and the folders show a count instead of none.
      static const std::vector<std::string> kNone;
      auto it = seen_paths->find(row.id);
      fc = catalogue::paths_by_folder(catalogue::cleaned_roots(rows),
                                      it == seen_paths->end() ? kNone : it->second);
    } else if (with_counts) {
      fc = TRY(catalogue::folder_file_counts(ctx, q, *d.cache, version, rows, c.present, row.id));
    }
    out.items.push_back(library_in_limits(
        ctx,
        library_from_db(row, folder_views(rows, fc ? &*fc : nullptr, d.scanner, d.shares), c, d)));
  }
  return out;
}

Result<db::Library> library_row(const Context& ctx, const LibrariesDeps& d, int64_t id) {
  return get_library(ctx, id, d.queries);
}

// Only the id of row is used. The row is read again, so the reply shows what is stored now, and a
// library removed in the meantime ends in an error.
Result<Library> library_reply(const Context& ctx, const LibrariesDeps& d, const db::Library& row) {
  const db::Library fresh = TRY(library_row(ctx, d, row.id));
  const auto counts = TRY(catalogue::file_counts(ctx, viewer_param(ctx), d.queries, *d.cache));
  const auto rows = TRY(library::folders(ctx, d.queries, fresh));
  return library_from_db(fresh, folder_views(rows, nullptr, d.scanner, d.shares),
                         counts_of(*counts, fresh.id), d);
}

Library library_in_limits(const Context& ctx, Library lib) {
  const access::Viewer v = viewer_param(ctx);
  if (!v.limited()) return lib;
  std::vector<LibraryFolder> kept;
  for (auto& f : lib.folders) {
    // A share's sign-in and problem are admin matters, as scan errors are.
    f.share.reset();
    if (v.file_allowed(f.path, std::nullopt)) kept.push_back(std::move(f));
  }
  lib.folders = std::move(kept);
  // With folders /films and /kids and a viewer allowed only /kids, the path becomes /kids. With no
  // folder left it is empty, so the path never names a folder that was dropped.
  lib.path = lib.folders.empty() ? "" : lib.folders.front().path;
  lib.last_scan_error.reset();
  lib.last_scan_error_at.reset();
  return lib;
}

void forget_library_rows(const Context& ctx, const LibrariesDeps& d, int64_t library_id) {
  const std::string layout = fmt::format("rows.library.{}", library_id);
  const auto warn = [&](std::string_view msg, const Error& err) {
    d.log.warn(msg, {{"library", library_id}, {"err", err.message()}});
  };
  auto layouts = d.queries.get<db::SettingsQueries>().delete_user_preferences_by_key(ctx, layout);
  // Runs only when the first delete succeeded. layouts holds the result of the last call made, so
  // the one warning below covers a failure of either. For library 7 the keys are rows.library.7
  // and rows.library.7.styles.
  if (layouts)
    layouts = d.queries.get<db::SettingsQueries>().delete_user_preferences_by_key(
        ctx, layout + ".styles");
  if (!layouts) warn("could not forget a deleted library's layouts", layouts.error());
  const std::string def = fmt::format("rows.default.library.{}", library_id);
  auto st = d.settings.set_many(ctx, {{def, ""}, {def + ".styles", ""}});
  if (!st) warn("could not forget a deleted library's default layout", st.error());
  auto lists = d.queries.get<db::SettingsQueries>().move_media_lists_to_home(
      ctx, fmt::format("library-{}", library_id));
  if (!lists) warn("could not move a deleted library's lists to Home", lists.error());
}

void queue_full_scan(const LibrariesDeps& d, int64_t library_id) {
  // Without a scanner there is nothing to queue, and nobody asked.
  (void)d.scanner.scan_whole(library_id);
}

}  // namespace vc::api
