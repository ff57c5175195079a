#include "catalogue/library_lists.h"

#include "catalogue/library_filters.h"
#include "catalogue/library_items.h"
#include "catalogue/list_rows.h"
#include "catalogue/title_order.h"
#include "db/queries.h"
#include "lists/model.h"
#include "lists/service.h"

namespace vc::catalogue {

namespace {

constexpr auto kKeepFor = std::chrono::minutes(10);

}  // namespace

Result<std::vector<BrowseItem>> LibraryItemsCache::items(const Context& ctx, const db::Queries& q,
                                                         const lists::Service* service,
                                                         const db::Library& library, Time now) {
  const bool cached = service && service->running();
  const uint64_t gen = service ? service->library_generation() : 0;
  if (cached) {
    std::lock_guard lock(mu_);
    const auto it = m_.find(library.id);
    if (it != m_.end() && it->second.gen == gen && now.since(it->second.at) < kKeepFor)
      return it->second.items;
  }
  std::vector<BrowseItem> read = TRY(library_items(ctx, library, q, now));
  if (cached) {
    std::lock_guard lock(mu_);
    m_[library.id] = Entry{.gen = gen, .at = now, .items = read};
  }
  return read;
}

Result<std::vector<BrowseItem>> library_list_items(const Context& ctx, const db::Queries& q,
                                                   const Viewing& viewing,
                                                   const std::optional<WatchMarks>& marks,
                                                   const db::MediaList& list,
                                                   const ListSources& sources, Time now) {
  const lists::Params p = lists::decode_params(list.params);
  auto library = q.get_library(ctx, p.library_id);
  if (!library && library.error().is(db::kNoRows)) return std::vector<BrowseItem>{};
  if (!library) return std::unexpected(library.error());
  std::vector<BrowseItem> cards;
  LibraryItemsCache* cache = sources.caches ? &sources.caches->library : sources.library;
  if (cache)
    cards = TRY(cache->items(ctx, q, sources.service, *library, now));
  else
    cards = TRY(library_items(ctx, *library, q, now));
  cards = cards_in_limits(viewing.viewer, std::move(cards));
  apply_marks(marks, cards);
  GridQuery in;
  in.filter = p.filter;
  in.genre = p.genre;
  in.decade = p.decade;
  cards = filter_items_with(std::move(cards), in, nullptr, nullptr).items;
  const std::string sort = p.sort.empty() ? "added" : p.sort;
  const TitleOrder order = TRY(title_order_for(ctx, sort, q, sources.articles));
  sort_items_order(cards, sort, "", order);
  return cards;
}

}  // namespace vc::catalogue
