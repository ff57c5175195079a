// The title search across libraries: ranked movies, shows and episodes
// whose titles match a person's text, limited to what the viewer may see
// and marked with the signed-in person's watch state. The AI ask feature
// calls search_library too.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "access/viewer.h"
#include "api/browse/browse_routes.h"
#include "api/browse/search_records.h"
#include "base/context.h"
#include "base/error.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class SearchQueries;
class WatchStateQueries;
}  // namespace vc::db

namespace vc::catalogue {
class CatalogueSnapshots;
}

namespace vc::api {

// The statements a search reads: the hits, their marks and the person's
// watched episodes.
using SearchReads = db::Statements<db::SearchQueries, db::BrowseQueries, db::WatchStateQueries>;

struct SearchDeps {
  SearchReads queries;
  // The remembered search titles; absent: every hit's names are read.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

// Up to limit movies, shows and episodes, each best first and marked; the
// same answer with or without the snapshots.
Result<SearchResults> search_library(const Context& ctx, SearchReads q, std::string_view text,
                                     size_t limit,
                                     catalogue::CatalogueSnapshots* snapshots = nullptr);

// Sets the signed-in person's watch fields in place; nothing without one.
// known and finished: the shows' counts and the person's finished episodes
// when the caller has them (see mark_titles).
Status mark_search(const Context& ctx, TitleMarkReads q, SearchResults& results,
                   const ShowCountsMap* known = nullptr,
                   const std::unordered_map<int64_t, int64_t>* finished = nullptr);

// Per episode, the highest-id present file the viewer may play; episodes
// without one are absent.
Result<std::unordered_map<int64_t, int64_t>> episode_files_seen(
    const Context& ctx, const access::Viewer& viewer, std::span<const int64_t> episode_ids,
    const db::SearchQueries& q);

}  // namespace vc::api
