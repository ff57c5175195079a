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
#include "api/frame/share_state.h"
#include "api/frame/viewer_link.h"
#include "base/path.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "scanner/scanner.h"
#include "settings/store.h"

namespace vc::api {
namespace {

enum class MatchCounts { No, Yes };

// Counts for a viewer: present files by the playable set, missing ones by
// what the file was, match states of the playable ones.
Result<CountTable> file_counts_seen(const Context& ctx, const db::Queries& q,
                                    const access::Viewer& v, MatchCounts match) {
  CountTable out;
  const auto keys = TRY(q.list_file_status_keys(ctx));
  std::vector<int64_t> missing;
  for (const auto& k : keys)
    if (k.status == "missing") missing.push_back(k.id);
  const auto seen = TRY(missing_files_seen(ctx, v, missing, q));
  for (const auto& k : keys) {
    if (k.status == "present" && v.present_file(k.id)) ++out[k.library_id].present;
    if (k.status == "missing" && seen.contains(k.id) && seen.at(k.id)) ++out[k.library_id].missing;
  }
  if (match == MatchCounts::No) return out;
  for (const auto& k : TRY(q.list_files_to_match_keys(ctx))) {
    if (!v.present_file(k.id)) continue;
    if (k.match_status == "pending") {
      ++out[k.library_id].pending;
    } else {
      ++out[k.library_id].unmatched;
    }
  }
  return out;
}

// Extras never count; ignored files count only as present; failed ones as
// unmatched.
Result<CountTable> count_all(const Context& ctx, const db::Queries& q) {
  CountTable out;
  for (const auto& r : TRY(q.count_media_files_by_status(ctx))) {
    if (r.status == "present") out[r.library_id].present = r.count;
    if (r.status == "missing") out[r.library_id].missing = r.count;
  }
  for (const auto& r : TRY(q.count_media_files_by_match(ctx))) {
    if (r.match_status == "pending") {
      out[r.library_id].pending += r.count;
    } else if (r.match_status == "unmatched" || r.match_status == "failed") {
      out[r.library_id].unmatched += r.count;
    }
  }
  return out;
}

// The version the cache holds is dropped with everything counted under it
// once a newer one is seen.
void adopt_version(CountsCache& c, int64_t version) {
  if (version <= c.version) return;
  c.version = version;
  c.counts.reset();
  c.folders.clear();
  c.viewers.clear();
}

// What a limited person's slot holds for this version and view, worked out
// once per (person, view, version) however many ask at once.
template <class T, class Make>
Result<std::shared_ptr<const T>> kept_for_viewer(const Context& ctx, const db::Queries& q,
                                                 CountsCache& cache, const access::Viewer& v,
                                                 std::shared_ptr<const T> ViewerCounts::*slot,
                                                 std::string_view what, Make make) {
  const int64_t user = v.user_id();
  const uint64_t generation = v.generation();
  const int64_t version = TRY(q.library_counts_version(ctx));
  {
    std::lock_guard lock(cache.mu);
    adopt_version(cache, version);
    if (auto it = cache.viewers.find(user); it != cache.viewers.end()) {
      const ViewerCounts& e = it->second;
      if (e.version == version && e.generation == generation && e.*slot) return e.*slot;
    }
  }
  auto made = TRY(memo::Do<std::shared_ptr<const T>>(
      cache.flights, ctx, fmt::format("{}/{}/{}/{}", what, user, generation, version),
      [&](const Context& c) -> Result<std::shared_ptr<const T>> {
        return std::make_shared<const T>(TRY(make(c)));
      }));
  std::lock_guard lock(cache.mu);
  adopt_version(cache, version);
  if (cache.version == version) {
    ViewerCounts& e = cache.viewers[user];
    if (e.version != version || e.generation != generation)
      e = ViewerCounts{.version = version, .generation = generation};
    e.*slot = made;
  }
  return made;
}

Result<std::shared_ptr<const PathsByLibrary>> viewer_paths(const Context& ctx, const db::Queries& q,
                                                           CountsCache& cache,
                                                           const access::Viewer& v) {
  return kept_for_viewer(ctx, q, cache, v, &ViewerCounts::paths, "viewer-paths",
                         [&](const Context& c) -> Result<PathsByLibrary> {
                           PathsByLibrary out;
                           for (const auto& r : TRY(q.list_present_file_folders(c)))
                             if (v.present_file(r.id)) out[r.library_id].push_back(r.path);
                           return out;
                         });
}

}  // namespace

Result<std::shared_ptr<const CountTable>> file_counts(const Context& ctx, const db::Queries& q,
                                                      CountsCache& cache) {
  const access::Viewer v = viewer_param(ctx);
  if (v.limited()) {
    return kept_for_viewer(ctx, q, cache, v, &ViewerCounts::counts, "viewer-counts",
                           [&](const Context& c) -> Result<CountTable> {
                             return file_counts_seen(c, q, v, MatchCounts::Yes);
                           });
  }
  // Read before counting: a change made meanwhile raises the version again,
  // so these counts are never kept past it.
  const int64_t version = TRY(q.library_counts_version(ctx));
  {
    std::lock_guard lock(cache.mu);
    adopt_version(cache, version);
    if (cache.counts) return cache.counts;
  }
  auto table = TRY(memo::Do<std::shared_ptr<const CountTable>>(
      cache.flights, ctx, fmt::format("counts/{}", version),
      [&q](const Context& c) -> Result<std::shared_ptr<const CountTable>> {
        return std::make_shared<const CountTable>(TRY(count_all(c, q)));
      }));
  std::lock_guard lock(cache.mu);
  adopt_version(cache, version);
  if (cache.version == version) cache.counts = table;
  return table;
}

namespace {

// Each path goes to the innermost folder holding it, or to the first folder.
FolderCounts paths_by_folder(const std::vector<std::string>& roots,
                             const std::vector<std::string>& paths) {
  FolderCounts out;
  for (const auto& r : roots) out[r] = 0;
  if (roots.empty()) return out;
  for (const auto& p : paths) {
    const std::string* best = nullptr;
    for (const auto& r : roots) {
      if (!access::under(r, p)) continue;
      if (!best || r.size() > best->size()) best = &r;
    }
    ++out[best ? *best : roots.front()];
  }
  return out;
}

std::vector<std::string> cleaned_roots(const std::vector<db::LibraryFolder>& folders) {
  std::vector<std::string> roots;
  for (const auto& f : folders) roots.push_back(path::clean(f.path));
  return roots;
}

Result<FolderCounts> count_folders(const Context& ctx, const db::Queries& q,
                                   const std::vector<std::string>& roots, int64_t library_id) {
  FolderCounts out;
  for (const auto& r : roots) out[r] = 0;
  if (roots.empty()) return out;
  for (const auto& p : TRY(q.list_library_present_paths(ctx, library_id))) {
    ++out[library::root_of(roots, p)];
  }
  return out;
}

Result<FolderCounts> folder_file_counts(const Context& ctx, const db::Queries& q,
                                        CountsCache& cache, int64_t version,
                                        const std::vector<db::LibraryFolder>& folders,
                                        int64_t present, int64_t library_id) {
  const auto roots = cleaned_roots(folders);
  // One folder holds every file of its library: no statement needed.
  if (roots.size() == 1) return FolderCounts{{roots.front(), present}};
  {
    std::lock_guard lock(cache.mu);
    adopt_version(cache, version);
    if (auto it = cache.folders.find(library_id); it != cache.folders.end()) return *it->second;
  }
  auto counted = TRY(memo::Do<std::shared_ptr<const FolderCounts>>(
      cache.flights, ctx, fmt::format("folders/{}/{}", version, library_id),
      [&q, roots, library_id](const Context& c) -> Result<std::shared_ptr<const FolderCounts>> {
        return std::make_shared<const FolderCounts>(TRY(count_folders(c, q, roots, library_id)));
      }));
  std::lock_guard lock(cache.mu);
  adopt_version(cache, version);
  if (cache.version == version) cache.folders[library_id] = counted;
  return *counted;
}

std::vector<LibraryFolder> folder_views(const std::vector<db::LibraryFolder>& rows,
                                        const FolderCounts* counts, scanner::Scanner* scanner,
                                        const shares::Manager* keeper) {
  std::vector<LibraryFolder> out;
  for (const auto& r : rows) {
    LibraryFolder f;
    f.id = r.id;
    f.path = r.path;
    f.last_scanned_at = db::parse_time_ptr(r.last_scanned_at);
    f.last_scan_error = r.last_scan_error;
    if (r.last_scan_error) f.last_scan_error_at = db::parse_time_ptr(r.last_scan_error_at);
    if (scanner) f.watch = scanner->folder_watch_status(r.path);
    f.share = share_state(r.path, keeper);
    if (counts) {
      auto it = counts->find(path::clean(r.path));
      f.file_count = it == counts->end() ? 0 : it->second;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Library library_from_db(const db::Library& row, std::vector<LibraryFolder> folders,
                        const StatusCounts& c, const LibrariesDeps& d) {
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
  if (d.scanner) {
    auto [progress, running] = d.scanner->progress(row.id);
    if (running) lib.scan = progress;
    lib.watch = d.scanner->watch_status(row.id);
  }
  if (d.matcher) {
    auto [progress, running] = d.matcher->progress(row.id);
    if (running) lib.match = progress;
  }
  return lib;
}

StatusCounts counts_of(const CountTable& t, int64_t id) {
  auto it = t.find(id);
  return it == t.end() ? StatusCounts{} : it->second;
}

}  // namespace

Result<LibraryList> list_libraries(const Context& ctx, const LibrariesDeps& d, bool with_counts) {
  const db::Queries& q = d.queries;
  const auto libs = TRY(q.list_libraries(ctx));
  const auto counts_ptr = TRY(file_counts(ctx, q, *d.cache));
  const CountTable& counts = *counts_ptr;
  int64_t version = -1;
  {
    std::lock_guard lock(d.cache->mu);
    version = d.cache->version;
  }
  const access::Viewer v = viewer_param(ctx);
  std::shared_ptr<const PathsByLibrary> seen_paths;
  if (v.limited() && with_counts) seen_paths = TRY(viewer_paths(ctx, q, *d.cache, v));
  std::unordered_map<int64_t, std::vector<db::LibraryFolder>> by_library;
  for (auto& f : TRY(q.list_folders(ctx))) by_library[f.library_id].push_back(std::move(f));

  LibraryList out;
  for (const auto& row : libs) {
    const StatusCounts c = counts_of(counts, row.id);
    const auto& rows = by_library[row.id];
    std::optional<FolderCounts> fc;
    if (with_counts && v.limited()) {
      static const std::vector<std::string> kNone;
      auto it = seen_paths->find(row.id);
      fc = paths_by_folder(cleaned_roots(rows), it == seen_paths->end() ? kNone : it->second);
    } else if (with_counts) {
      fc = TRY(folder_file_counts(ctx, q, *d.cache, version, rows, c.present, row.id));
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

Result<Library> library_reply(const Context& ctx, const LibrariesDeps& d, const db::Library& row) {
  const db::Library fresh = TRY(library_row(ctx, d, row.id));
  const auto counts = TRY(file_counts(ctx, d.queries, *d.cache));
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
  auto layouts = d.queries.delete_user_preferences_by_key(ctx, layout);
  if (layouts) layouts = d.queries.delete_user_preferences_by_key(ctx, layout + ".styles");
  if (!layouts) warn("could not forget a deleted library's layouts", layouts.error());
  if (d.settings) {
    const std::string def = fmt::format("rows.default.library.{}", library_id);
    auto st = d.settings->set_many(ctx, {{def, ""}, {def + ".styles", ""}});
    if (!st) warn("could not forget a deleted library's default layout", st.error());
  }
  auto lists = d.queries.move_media_lists_to_home(ctx, fmt::format("library-{}", library_id));
  if (!lists) warn("could not move a deleted library's lists to Home", lists.error());
}

void queue_full_scan(const LibrariesDeps& d, int64_t library_id) {
  if (d.scanner) d.scanner->enqueue(library_id, scanner::Scope::whole());
}

}  // namespace vc::api
