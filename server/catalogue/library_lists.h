// Library lists: saved views of one library (a named filter, a genre and a
// decade, in a chosen order), read from the library each time they are
// shown. A library's cards are kept for a while by LibraryItemsCache, used
// only while the list service's refresh loop runs and keyed by its library
// generation, so a library, scan, match or review-score event makes the next
// read go to the database.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/media_list_queries.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class ChangeCounters;
class PosterQueries;
class ShowFollowQueries;
}  // namespace vc::db
namespace vc::lists {
class Service;
}
namespace vc::sorting {
class Articles;
}

namespace vc::catalogue {

struct TitleOrder;

// A library's cards as last read, per library, and each library list's
// cards in its order as last made from them.
class LibraryItemsCache {
 public:
  // All the library's cards, shared: from the cache while the service's
  // loop runs (same generation, under 10 minutes old), else read. `at` is
  // when they were read.
  struct Held {
    std::shared_ptr<const std::vector<BrowseItem>> items;
    Time at;
  };
  Result<Held> items(const Context& ctx, const db::BrowseQueries& q, const lists::Service* service,
                     const db::Library& library, Time now);

  // A list's cards in its order: positions in the library's cards.
  struct Ordered {
    std::shared_ptr<const std::vector<BrowseItem>> cards;
    std::shared_ptr<const std::vector<uint32_t>> at;
  };
  // A list's order as last kept for the same key and title order, while
  // the loop runs and the library cards it was made from would still be
  // served; none otherwise.
  std::optional<Ordered> ordered(const lists::Service* service, int64_t list_id,
                                 std::string_view key, const TitleOrder& order, Time now);
  // Keeps a list's order, made from library cards read at `at`.
  void keep_ordered(const lists::Service* service, int64_t list_id, std::string key,
                    const TitleOrder& order, Time at, Ordered ordered);

  // A list as last walked over the grid's shared cards for a viewer
  // without limits and a filter that asks nothing of the person: how many
  // cards it has and the positions of the first ones sent. Served while
  // the loop runs, for the same key, over the very cards it was walked on.
  struct Walked {
    int64_t total = 0;
    std::vector<uint32_t> sent;
  };
  std::optional<Walked> walked(const lists::Service* service, int64_t list_id, std::string_view key,
                               const void* cards);
  void keep_walked(const lists::Service* service, int64_t list_id, std::string key,
                   std::weak_ptr<const void> cards, Walked walked);

 private:
  struct Entry {
    uint64_t gen = 0;
    Time at;
    std::shared_ptr<const std::vector<BrowseItem>> items;
  };
  struct Kept {
    uint64_t gen = 0;
    Time at;  // of the library cards it was made from
    std::string key;
    std::shared_ptr<const TitleOrder> order;
    Ordered ordered;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> m_;  // guarded by mu_
  struct KeptWalk {
    std::string key;
    std::weak_ptr<const void> cards;
    Walked walked;
  };
  std::unordered_map<int64_t, Kept> ordered_;     // guarded by mu_, by list id
  std::unordered_map<int64_t, KeptWalk> walked_;  // guarded by mu_, by list id
};

// A map by id kept for one library generation: a hit only in the
// generation it was stored in and within 10 minutes, or, in a later
// generation, while the tables it was read from are as they were then
// (`tables`, a TablesVersion; 0 when unknown, which never matches). A store
// in another generation drops what can no longer hit; past 20,000 entries
// it starts afresh. The mutex is held for one look-up or one store, never
// while the database is read.
template <class V>
class GenCache {
 public:
  std::optional<V> get(uint64_t gen, int64_t id, Time now, uint64_t tables = 0) const {
    std::lock_guard lock(mu_);
    const auto it = m_.find(id);
    if (it == m_.end() || now.since(it->second.at) > std::chrono::minutes(10)) return std::nullopt;
    if (it->second.gen != gen && (tables == 0 || it->second.tables != tables)) return std::nullopt;
    return it->second.value;
  }
  void put(uint64_t gen, int64_t id, V v, Time now, uint64_t tables = 0) {
    std::lock_guard lock(mu_);
    if (m_.size() >= 20000) m_.clear();
    if (!started_ || gen != gen_) {
      std::erase_if(m_, [&](const auto& e) {
        return e.second.gen != gen && (tables == 0 || e.second.tables != tables);
      });
      gen_ = gen;
      started_ = true;
    }
    m_.insert_or_assign(id, Entry{.at = now, .gen = gen, .tables = tables, .value = std::move(v)});
  }

 private:
  struct Entry {
    Time at;
    uint64_t gen = 0;
    uint64_t tables = 0;
    V value;
  };
  mutable std::mutex mu_;
  bool started_ = false;                  // guarded by mu_
  uint64_t gen_ = 0;                      // guarded by mu_: of the latest store
  std::unordered_map<int64_t, Entry> m_;  // guarded by mu_
};

// One value that moves with every committed change, through the server's
// pool, to the tables list matches and cards are read from (the library
// tables and the list entries); 0 without counters. Equal values: nothing
// those tables hold changed in between.
uint64_t tables_version(const db::ChangeCounters* changes);

struct ListCaches;

// What reading list rows uses beside the database; every member may be
// absent (kind words for names, no caches, articles skipped). The caches
// serve only while the service's refresh loop runs.
struct ListSources {
  const lists::Service* service = nullptr;
  const sorting::Articles* articles = nullptr;
  LibraryItemsCache* library = nullptr;
  ListCaches* caches = nullptr;
  // The person's kept watch counts, for the marks of library lists.
  CatalogueSnapshots* snapshots = nullptr;
};

// A library list's cards in its order as the viewing sees them: how many
// there are, and the first `limit` of them (0: all) with the marks laid on;
// none (and no error) when its library is gone. With the catalogue
// snapshots the list is read over the grid's shared cards and their kept
// orders, whatever the generation; else the order before the viewer's
// limits and marks is kept with the library's cards. Either way a shown
// list copies only the cards it sends.
// The statements a library list's cards are read with: its library, the
// followed shows, the order by name and the library's cards.
using LibraryListReads =
    db::Statements<db::LibraryQueries, db::ShowFollowQueries, db::PosterQueries, db::BrowseQueries>;

struct LibraryListCards {
  int64_t total = 0;
  std::vector<BrowseItem> items;
};
Result<LibraryListCards> library_list_items(const Context& ctx, LibraryListReads q,
                                            const Viewing& viewing,
                                            const std::optional<WatchMarks>& marks,
                                            const db::MediaList& list, const ListSources& sources,
                                            Time now, size_t limit = 0);

}  // namespace vc::catalogue
