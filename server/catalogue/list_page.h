// The See all page of one list: its entries as the viewing sees them,
// before the page's media type and sort.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/list_entries.h"
#include "catalogue/list_rows.h"
#include "catalogue/viewing.h"

namespace vc::catalogue {

// A library list's first entry_limit cards (none for a limit of 0 or
// less); any other list's stored entries with the library's cards, less
// the ranks the viewer may not see (and, with rating limits, the titles
// the library lacks), a watchlist's in its saved order; ranks are made
// consecutive again for a limited viewer. The service of sources reads the
// stored entries.
Result<std::vector<MediaListEntry>> list_page_entries(const Context& ctx, ListReads q,
                                                      const Viewing& v, const db::MediaList& l,
                                                      const std::optional<WatchMarks>& marks,
                                                      Time now, const ListSources& sources);

}  // namespace vc::catalogue
