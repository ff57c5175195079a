// The library views both library route files answer with: each library
// with its folders and file counts, counted for the request's viewer and
// trimmed to their limits, and the clean-up after a library is removed.
#pragma once

#include "api/library/library_routes.h"

namespace vc::api {

// Every library, trimmed to the request's viewer; with_counts adds the
// file counts of each folder.
Result<LibraryList> list_libraries(const Context& ctx, const LibrariesDeps& d, bool with_counts);
// The library's row; the 404 problem "library not found" when there is none.
Result<db::Library> library_row(const Context& ctx, const LibrariesDeps& d, int64_t id);
// The view of one library with its folders (no folder counts), counted for
// the request's viewer but not trimmed to it.
Result<Library> library_reply(const Context& ctx, const LibrariesDeps& d, const db::Library& row);
// The view trimmed to the request's viewer: folders they may not see go,
// the path becomes the first one left, scan errors are hidden. The library
// itself is never hidden.
Library library_in_limits(const Context& ctx, Library lib);
// After a library is removed: people's row layouts of its page, the
// household's default layout and the lists shown on it. Each clean-up is
// logged on failure and the others still run.
void forget_library_rows(const Context& ctx, const LibrariesDeps& d, int64_t library_id);
// Queues a scan of the whole library; nothing when no scanner runs.
void queue_full_scan(const LibrariesDeps& d, int64_t library_id);

}  // namespace vc::api
