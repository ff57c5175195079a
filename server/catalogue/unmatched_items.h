// A library's unmatched files as browse cards of kind "unmatched", one per
// group of files that one decision fixes, so new arrivals show up where
// people look and an admin can fix them.
#pragma once

#include <vector>

#include "api/browse_cards.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/library_queries.h"

namespace vc::db {
class Queries;
}

namespace vc::api {

enum class EpisodeGroups { Left, Listed };

// The cards in group order (empty, with no further query, when the library
// has no file to show); now decides isNew.
Result<std::vector<BrowseItem>> unmatched_items(const Context& ctx, EpisodeGroups episodes,
                                                const db::Library& library, const db::Queries& q,
                                                Time now);

}  // namespace vc::api
