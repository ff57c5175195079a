#include "catalogue/library_counts.h"

#include <fmt/format.h>

#include "access/decide.h"
#include "access/file_checks.h"
#include "access/viewer.h"
#include "base/path.h"
#include "db/pool.h"
#include "db/queries.h"
#include "library/library.h"

namespace vc::catalogue {
namespace {

enum class MatchCounts { No, Yes };

// Counts for a viewer: present files by the playable set, missing ones by
// what the file was, match states of the playable ones.
Result<CountTable> file_counts_seen(const Context& ctx, const db::LibraryQueries& q,
                                    const access::Viewer& v, MatchCounts match) {
  CountTable out;
  const auto keys = TRY(q.list_file_status_keys(ctx));
  std::vector<int64_t> missing;
  for (const auto& k : keys)
    if (k.status == "missing") missing.push_back(k.id);
  const auto seen = TRY(access::missing_files_seen(ctx, v, missing, q));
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
Result<CountTable> count_all(const Context& ctx,
                             db::Statements<db::MediaFileQueries, db::MatchQueries> q) {
  CountTable out;
  for (const auto& r : TRY(q.get<db::MediaFileQueries>().count_media_files_by_status(ctx))) {
    if (r.status == "present") out[r.library_id].present = r.count;
    if (r.status == "missing") out[r.library_id].missing = r.count;
  }
  for (const auto& r : TRY(q.get<db::MatchQueries>().count_media_files_by_match(ctx))) {
    if (r.match_status == "pending") {
      out[r.library_id].pending += r.count;
    } else if (r.match_status == "unmatched" || r.match_status == "failed") {
      out[r.library_id].unmatched += r.count;
    }
  }
  return out;
}

// Every count passes over the files' indexes once, and the result is kept:
// it is read with the lean page cache (db::one_pass_reads), so the pages it
// read (a few MB at 150,000 files) leave no connection's cache full behind it.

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
Result<std::shared_ptr<const T>> kept_for_viewer(const Context& ctx, const db::LibraryQueries& q,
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
  // The load goes on when the caller's context ends first (a request cut
  // off, the server stopping), so it owns everything it reads.
  auto made = TRY(memo::Do<std::shared_ptr<const T>>(
      cache.flights, ctx, fmt::format("{}/{}/{}/{}", what, user, generation, version),
      [make = std::move(make)](const Context& c) -> Result<std::shared_ptr<const T>> {
        return std::make_shared<const T>(TRY(make(db::one_pass_reads(c))));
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

}  // namespace

Result<std::shared_ptr<const PathsByLibrary>> viewer_paths(const Context& ctx,
                                                           const db::LibraryQueries& q,
                                                           CountsCache& cache,
                                                           const access::Viewer& v) {
  return kept_for_viewer(ctx, q, cache, v, &ViewerCounts::paths, "viewer-paths",
                         [qs = &q, v](const Context& c) -> Result<PathsByLibrary> {
                           PathsByLibrary out;
                           for (const auto& r : TRY(qs->list_present_file_folders(c)))
                             if (v.present_file(r.id)) out[r.library_id].push_back(r.path);
                           return out;
                         });
}

Result<std::shared_ptr<const CountTable>> file_counts(const Context& ctx, const access::Viewer& v,
                                                      CountReads q, CountsCache& cache) {
  if (v.limited()) {
    return kept_for_viewer(ctx, q, cache, v, &ViewerCounts::counts, "viewer-counts",
                           [q, v](const Context& c) -> Result<CountTable> {
                             return file_counts_seen(c, q.get<db::LibraryQueries>(), v,
                                                     MatchCounts::Yes);
                           });
  }
  // Read before counting: a change made meanwhile raises the version again,
  // so these counts are never kept past it.
  const int64_t version = TRY(q.get<db::LibraryQueries>().library_counts_version(ctx));
  {
    std::lock_guard lock(cache.mu);
    adopt_version(cache, version);
    if (cache.counts) return cache.counts;
  }
  auto table = TRY(memo::Do<std::shared_ptr<const CountTable>>(
      cache.flights, ctx, fmt::format("counts/{}", version),
      [q](const Context& c) -> Result<std::shared_ptr<const CountTable>> {
        return std::make_shared<const CountTable>(TRY(count_all(db::one_pass_reads(c), q)));
      }));
  std::lock_guard lock(cache.mu);
  adopt_version(cache, version);
  if (cache.version == version) cache.counts = table;
  return table;
}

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

namespace {

Result<FolderCounts> count_folders(const Context& ctx, const db::MediaFileQueries& q,
                                   const std::vector<std::string>& roots, int64_t library_id) {
  FolderCounts out;
  for (const auto& r : roots) out[r] = 0;
  if (roots.empty()) return out;
  for (const auto& p : TRY(q.list_library_present_paths(ctx, library_id))) {
    ++out[library::root_of(roots, p)];
  }
  return out;
}

}  // namespace

Result<FolderCounts> folder_file_counts(const Context& ctx, const db::MediaFileQueries& q,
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
      [qs = &q, roots,
       library_id](const Context& c) -> Result<std::shared_ptr<const FolderCounts>> {
        return std::make_shared<const FolderCounts>(
            TRY(count_folders(db::one_pass_reads(c), *qs, roots, library_id)));
      }));
  std::lock_guard lock(cache.mu);
  adopt_version(cache, version);
  if (cache.version == version) cache.folders[library_id] = counted;
  return *counted;
}

}  // namespace vc::catalogue
