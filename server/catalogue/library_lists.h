// Library lists: saved views of one library (a named filter, a genre and a
// decade, in a chosen order), read from the library each time they are
// shown. A library's cards are kept for a while by LibraryItemsCache, used
// only while the list service's refresh loop runs and keyed by its library
// generation, so a library, scan, match or review-score event makes the next
// read go to the database.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/media_list_queries.h"

namespace vc::db {
class Queries;
}
namespace vc::lists {
class Service;
}
namespace vc::sorting {
class Articles;
}

namespace vc::catalogue {

// A library's cards as last read, per library.
class LibraryItemsCache {
 public:
  // A fresh copy of all the library's cards: from the cache while the
  // service's loop runs (same generation, under 10 minutes old), else read.
  Result<std::vector<BrowseItem>> items(const Context& ctx, const db::Queries& q,
                                        const lists::Service* service, const db::Library& library,
                                        Time now);

 private:
  struct Entry {
    uint64_t gen = 0;
    Time at;
    std::vector<BrowseItem> items;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> m_;  // guarded by mu_
};

// What reading list rows uses beside the database; every member may be
// absent (kind words for names, no caches, articles skipped).
struct ListSources {
  const lists::Service* service = nullptr;
  const sorting::Articles* articles = nullptr;
  LibraryItemsCache* library = nullptr;
};

// A library list's cards in its order, as the viewing sees them with the
// marks laid on; none (and no error) when its library is gone.
Result<std::vector<BrowseItem>> library_list_items(const Context& ctx, const db::Queries& q,
                                                   const Viewing& viewing,
                                                   const std::optional<WatchMarks>& marks,
                                                   const db::MediaList& list,
                                                   const ListSources& sources, Time now);

}  // namespace vc::catalogue
