// The file counts of the libraries as a viewer may see them,
// kept while the catalogue's count version stays, for the library views and
// Home's totals.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/statements.h"
#include "memo/memo.h"

namespace vc::access {
class Viewer;
}
namespace vc::db {
class LibraryQueries;
class MatchQueries;
class MediaFileQueries;
}  // namespace vc::db

namespace vc::catalogue {

// Per-library file counts.
struct StatusCounts {
  int64_t present = 0;
  int64_t missing = 0;
  int64_t pending = 0;
  int64_t unmatched = 0;
};
using CountTable = std::unordered_map<int64_t, StatusCounts>;
// Files per cleaned folder path of one library.
using FolderCounts = std::unordered_map<std::string, int64_t>;

// The paths of the present files a limited person may play, by library.
using PathsByLibrary = std::unordered_map<int64_t, std::vector<std::string>>;

// A limited person's counts, good while both the count version and the
// person's view (its generation) stay.
struct ViewerCounts {
  int64_t version = -1;
  uint64_t generation = 0;
  std::shared_ptr<const CountTable> counts;
  std::shared_ptr<const PathsByLibrary> paths;  // made when folder counts are first asked for
};

// The counts, kept while the catalogue's count version stays: recounting on
// every listing is far too slow for a large catalogue. People without
// limits share one table; a limited person's is kept also by their view.
// Each is counted once however many ask at once.
struct CountsCache {
  std::mutex mu;
  int64_t version = -1;                                                      // guarded by mu
  std::shared_ptr<const CountTable> counts;                                  // guarded by mu
  std::unordered_map<int64_t, std::shared_ptr<const FolderCounts>> folders;  // guarded by mu
  std::unordered_map<int64_t, ViewerCounts> viewers;  // by person; guarded by mu
  memo::Group flights;
};

// The statements the counts are read with.
using CountReads = db::Statements<db::LibraryQueries, db::MediaFileQueries, db::MatchQueries>;

// Files per library by status, as the viewer may see them: kept per count
// version (and for a limited person per build of their view).
Result<std::shared_ptr<const CountTable>> file_counts(const Context& ctx, const access::Viewer& v,
                                                      CountReads q, CountsCache& cache);
// The files of each of a library's folders (present ones, each under its
// innermost folder), kept per count version; present is the library's own
// count, which a library of one folder needs nothing more than.
Result<FolderCounts> folder_file_counts(const Context& ctx, const db::MediaFileQueries& q,
                                        CountsCache& cache, int64_t version,
                                        const std::vector<db::LibraryFolder>& folders,
                                        int64_t present, int64_t library_id);

// The paths of the present files the limited viewer may play, by library,
// kept per count version and view.
Result<std::shared_ptr<const PathsByLibrary>> viewer_paths(const Context& ctx,
                                                           const db::LibraryQueries& q,
                                                           CountsCache& cache,
                                                           const access::Viewer& v);
// Each path goes to the innermost folder holding it, or to the first folder.
FolderCounts paths_by_folder(const std::vector<std::string>& roots,
                             const std::vector<std::string>& paths);
// The folders' paths, cleaned.
std::vector<std::string> cleaned_roots(const std::vector<db::LibraryFolder>& folders);

}  // namespace vc::catalogue
