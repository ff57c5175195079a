// What every hand-matching route shares: whether TMDB can be used, the
// candidate search answered as the routes answer it, and the check and
// load of a posted set of a library's files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/frame/file_records.h"
#include "base/context.h"
#include "base/error.h"
#include "db/file_item_queries.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::metadata {
class MatchRequests;
}
namespace vc::events {
class Bus;
}

namespace vc::api {

// 503 "TMDB API key not configured" unless the matcher is ready (the
// server runs one and TMDB has a key).
Status tmdb_ready(const metadata::MatchRequests& matching);

// The matcher's candidates; a no-match reason answers 422 with its text,
// any other failure 502.
Result<CandidateList> search_candidates(const Context& ctx, metadata::MatchRequests& matcher,
                                        std::string_view library_type, std::string_view text,
                                        std::optional<int> year);

struct GroupFiles {
  db::Library library;               // as stored
  std::vector<db::MediaFile> files;  // in the posted order, each once
};
// The library (404), TMDB's readiness (503), then the posted files, read
// in slices of 900: one that is not the library's, or is a trailer, is a
// 422 naming its id.
Result<GroupFiles> load_group_files(const Context& ctx,
                                    db::Statements<db::LibraryQueries, db::FileItemQueries> q,
                                    const metadata::MatchRequests& matching, int64_t library_id,
                                    std::span<const int64_t> file_ids);

// "library.changed" for the library, when there is a bus.
void library_changed(events::Bus* bus, int64_t library_id);

}  // namespace vc::api
