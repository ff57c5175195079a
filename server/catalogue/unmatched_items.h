// A library's unmatched files as browse cards of kind "unmatched", one per
// group of files that one decision fixes, so new arrivals show up where
// people look and an admin can fix them.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "db/browse_queries.h"
#include "db/library_queries.h"
#include "db/match_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::access {
class Viewer;
}

namespace vc::catalogue {

enum class EpisodeGroups { Left, Listed };

// The files the recorder wrote are left out: they are recordings, listed
// under Recordings with their names, channels and dates, not files nothing
// matched (nor shows of a TV library).

// The cards of both listings at once: `others` without the episode groups,
// and those groups' cards, which the listed order has between the first
// episodes_at of the others and the rest.
struct UnmatchedSplit {
  std::vector<BrowseItem> others;
  std::vector<BrowseItem> episodes;
  size_t episodes_at = 0;
};
Result<UnmatchedSplit> unmatched_split(
    const Context& ctx, const db::Library& library,
    db::Statements<db::BrowseQueries, db::LibraryQueries, db::MatchQueries, db::TitleQueries> q,
    const access::Viewer& viewer, Time now);

// The cards in group order, as the viewer may see them (empty, with no
// further query, when the library has no file to show); now decides isNew.
Result<std::vector<BrowseItem>> unmatched_items(
    const Context& ctx, EpisodeGroups episodes, const db::Library& library,
    db::Statements<db::BrowseQueries, db::LibraryQueries, db::MatchQueries, db::TitleQueries> q,
    const access::Viewer& viewer, Time now);

}  // namespace vc::catalogue
