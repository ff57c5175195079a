#include "catalogue/library_lists.h"

#include <fmt/format.h>

#include <numeric>

#include "base/text.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/library_filters.h"
#include "catalogue/library_items.h"
#include "catalogue/library_items_index.h"
#include "catalogue/list_rows.h"
#include "catalogue/title_order.h"
#include "db/change_counters.h"
#include "db/queries.h"
#include "lists/model.h"
#include "lists/service.h"
#include "sorting/sorting.h"

namespace vc::catalogue {

namespace {

constexpr auto kKeepFor = std::chrono::minutes(10);

}  // namespace

namespace {

bool same_order(const TitleOrder& a, const TitleOrder& b) {
  return a.skip == b.skip && a.movies == b.movies && a.shows == b.shows;
}

// The key a list is sorted by: "added" when it names none, and a key no
// sort knows reads as "title" does, typed sort titles and all.
std::string sort_key(std::string_view sort) {
  if (sort.empty()) return "added";
  if (grid_sort(sort) != GridSort::Title) return std::string(sort);
  return "title";
}

// What a list's filter asks of the person, judged per card after the
// library's own facts: their watch marks or the shows they follow. None
// of these can be kept with the library's cards, which carry no one's.
struct PersonFilter {
  bool unwatched = false;
  bool in_progress = false;
  std::optional<std::unordered_set<int64_t>> followed;  // set for "following"

  bool any() const { return unwatched || in_progress || followed; }
  // kind "movie", "show" or "unmatched"; card the library's, without marks.
  bool keeps(const std::optional<WatchMarks>& marks, const BrowseItem& card) const {
    if (card.kind == "unmatched") return false;
    if (unwatched) return !(marks ? marks->watched_of(card) : card.watched);
    if (in_progress) {
      static const std::vector<std::string> kInProgress{"inProgress"};
      if (!marks) return passes(kInProgress, nullptr, card);
      BrowseItem probe;
      probe.kind = card.kind;
      probe.id = card.id;
      probe.episode_count = card.episode_count;
      probe.watched = card.watched;
      probe.progress = card.progress;
      probe.unwatched_count = card.unwatched_count;
      marks->apply(std::span(&probe, 1));
      return passes(kInProgress, nullptr, probe);
    }
    if (followed) return card.kind == "show" && followed->contains(card.tmdb_id);
    return true;
  }
};

Result<PersonFilter> person_filter(const Context& ctx, const db::ShowFollowQueries& q,
                                   const Viewing& viewing, std::string_view filter) {
  PersonFilter f{.unwatched = filter == "unwatched", .in_progress = filter == "inProgress"};
  if (filter == "following") {
    f.followed.emplace();
    if (viewing.person != 0)
      for (int64_t id : TRY(q.list_followed_tmdb_ids(ctx, viewing.person))) f.followed->insert(id);
  }
  return f;
}

// What the list's named filter keeps of an indexed card by the library's
// own facts; the filters of the person are left to PersonFilter.
bool keeps_named(std::string_view filter, const GridIndex::Card& c) {
  if (filter == "continuing") return !c.ended;
  if (filter == "ended") return c.ended;
  if (filter == "4k") return c.uhd;
  if (filter == "hdr") return c.hdr;
  return true;
}

// The list read over the grid's shared cards: their kept order of the
// list's sort, the filters checked on each card's indexed facts, and only
// the cards sent copied. None when the cards cannot be indexed.
Result<std::optional<LibraryListCards>> indexed_list_items(
    const Context& ctx, const Viewing& viewing, const std::optional<WatchMarks>& marks,
    const db::Library& library, const db::MediaList& list, const lists::Params& p,
    const PersonFilter& person, const ListSources& sources, Time now, size_t limit) {
  const std::string sort = sort_key(p.sort);
  const auto held = TRY(sources.snapshots->cards(ctx, library.id, library.type));
  if (!held->index || !held->index->usable()) return std::nullopt;
  const GridIndex& index = *held->index;
  const CardColumns& columns = held->columns;
  const auto& cards = index.cards();
  const auto send = [&](int64_t total, std::span<const uint32_t> sent) {
    LibraryListCards out{.total = total};
    out.items.reserve(sent.size());
    for (uint32_t at : sent) {
      BrowseItem card = columns.card(at);
      card.is_new = arrived_lately(card.added_at, now);
      out.items.push_back(std::move(card));
    }
    apply_marks(marks, out.items);
    return out;
  };
  // What the walk finds is the same for everyone it asks nothing of.
  LibraryItemsCache* cache = sources.caches ? &sources.caches->library : sources.library;
  const bool shared_walk = cache && !viewing.viewer.limited() && !person.any();
  const std::string key = shared_walk ? fmt::format("{}|{}|{}|{}", library.id, list.params,
                                                    sorting::skip(sources.articles), limit)
                                      : std::string();
  if (shared_walk)
    if (auto w = cache->walked(sources.service, list.id, key, held.get()))
      return send(w->total, w->sent);
  std::vector<bool> genre;
  if (!p.genre.empty()) {
    genre.resize(index.genre_names().size());
    for (size_t g = 0; g < genre.size(); ++g)
      genre[g] = iequals_ascii(index.genre_names()[g], p.genre);
  }
  const access::Viewer& viewer = viewing.viewer;
  // One card stands for each title the person's filter is asked of: it
  // reads only the kind, ids and episodes, as the library's card has them.
  BrowseItem probe;
  int64_t total = 0;
  std::vector<uint32_t> sent;
  for (uint32_t at : index.order(grid_sort(sort), false, sorting::skip(sources.articles))) {
    const GridIndex::Card& c = cards[at];
    if (!keeps_named(p.filter, c)) continue;
    if (p.decade > 0 && (c.year < p.decade || c.year >= p.decade + 10)) continue;
    if (!genre.empty()) {
      bool any = false;
      for (uint16_t g : index.genres_of(c)) any = any || genre[g];
      if (!any) continue;
    }
    if (viewer.limited() && !viewer.sees(columns.kind(at), c.id)) continue;
    if (person.any()) {
      probe.kind = columns.kind(at);
      probe.id = c.id;
      probe.tmdb_id = c.tmdb_id;
      probe.episode_count = c.episode_count;
      if (!person.keeps(marks, probe)) continue;
    }
    ++total;
    if (limit == 0 || sent.size() < limit) sent.push_back(at);
  }
  LibraryListCards out = send(total, sent);
  if (shared_walk)
    cache->keep_walked(sources.service, list.id, key, held,
                       LibraryItemsCache::Walked{.total = total, .sent = std::move(sent)});
  return out;
}

}  // namespace

uint64_t tables_version(const db::ChangeCounters* changes) {
  if (!changes) return 0;
  // Every counter only grows, so the sum stays put only while each does.
  uint64_t sum = 1 + changes->version("media_list_entries");
  for (std::string_view t : CatalogueSnapshots::kTables) sum += changes->version(t);
  return sum;
}

Result<LibraryItemsCache::Held> LibraryItemsCache::items(const Context& ctx,
                                                         const db::BrowseQueries& q,
                                                         const lists::Service* service,
                                                         const db::Library& library, Time now) {
  const bool cached = service && service->running();
  const uint64_t gen = service ? service->library_generation() : 0;
  if (cached) {
    std::lock_guard lock(mu_);
    const auto it = m_.find(library.id);
    if (it != m_.end() && it->second.gen == gen && now.since(it->second.at) < kKeepFor)
      return Held{.items = it->second.items, .at = it->second.at};
  }
  auto read =
      std::make_shared<const std::vector<BrowseItem>>(TRY(library_items(ctx, library, q, now)));
  if (cached) {
    std::lock_guard lock(mu_);
    m_[library.id] = Entry{.gen = gen, .at = now, .items = read};
  }
  return Held{.items = std::move(read), .at = now};
}

std::optional<LibraryItemsCache::Ordered> LibraryItemsCache::ordered(const lists::Service* service,
                                                                     int64_t list_id,
                                                                     std::string_view key,
                                                                     const TitleOrder& order,
                                                                     Time now) {
  if (!service || !service->running()) return std::nullopt;
  const uint64_t gen = service->library_generation();
  std::lock_guard lock(mu_);
  const auto it = ordered_.find(list_id);
  if (it == ordered_.end()) return std::nullopt;
  const Kept& o = it->second;
  if (o.gen != gen || now.since(o.at) >= kKeepFor || o.key != key || !same_order(*o.order, order))
    return std::nullopt;
  return o.ordered;
}

void LibraryItemsCache::keep_ordered(const lists::Service* service, int64_t list_id,
                                     std::string key, const TitleOrder& order, Time at,
                                     Ordered ordered) {
  if (!service || !service->running()) return;
  const uint64_t gen = service->library_generation();
  auto kept = std::make_shared<const TitleOrder>(order);
  std::lock_guard lock(mu_);
  // Lists of an older generation go with the first store of a newer one.
  std::erase_if(ordered_, [&](const auto& e) { return e.second.gen != gen; });
  ordered_[list_id] = Kept{.gen = gen,
                           .at = at,
                           .key = std::move(key),
                           .order = std::move(kept),
                           .ordered = std::move(ordered)};
}

std::optional<LibraryItemsCache::Walked> LibraryItemsCache::walked(const lists::Service* service,
                                                                   int64_t list_id,
                                                                   std::string_view key,
                                                                   const void* cards) {
  if (!service || !service->running()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = walked_.find(list_id);
  if (it == walked_.end() || it->second.key != key || it->second.cards.lock().get() != cards)
    return std::nullopt;
  return it->second.walked;
}

void LibraryItemsCache::keep_walked(const lists::Service* service, int64_t list_id, std::string key,
                                    std::weak_ptr<const void> cards, Walked walked) {
  if (!service || !service->running()) return;
  std::lock_guard lock(mu_);
  walked_[list_id] =
      KeptWalk{.key = std::move(key), .cards = std::move(cards), .walked = std::move(walked)};
}

Result<LibraryListCards> library_list_items(const Context& ctx, LibraryListReads q,
                                            const Viewing& viewing,
                                            const std::optional<WatchMarks>& marks,
                                            const db::MediaList& list, const ListSources& sources,
                                            Time now, size_t limit) {
  const lists::Params p = lists::decode_params(list.params);
  auto library = q.get<db::LibraryQueries>().get_library(ctx, p.library_id);
  if (!library && library.error().is(db::kNoRows)) return LibraryListCards{};
  if (!library) return std::unexpected(library.error());
  const PersonFilter person = TRY(person_filter(ctx, q, viewing, p.filter));
  if (sources.snapshots && (library->type == "movie" || library->type == "tv")) {
    auto indexed = TRY(
        indexed_list_items(ctx, viewing, marks, *library, list, p, person, sources, now, limit));
    if (indexed) return std::move(*indexed);
  }
  const std::string sort = sort_key(p.sort);
  const TitleOrder order = TRY(title_order_for(ctx, sort, q, sources.articles));
  LibraryItemsCache* cache = sources.caches ? &sources.caches->library : sources.library;
  const std::string key = fmt::format("{}|{}", library->id, list.params);
  std::optional<LibraryItemsCache::Ordered> ordered;
  if (cache) ordered = cache->ordered(sources.service, list.id, key, order, now);
  if (!ordered) {
    LibraryItemsCache::Held held;
    if (cache) {
      held = TRY(cache->items(ctx, q, sources.service, *library, now));
    } else {
      held.items = std::make_shared<const std::vector<BrowseItem>>(
          TRY(library_items(ctx, *library, q, now)));
      held.at = now;
    }
    // Every step below keeps or drops a card by itself and the sort is
    // stable, so sorting before the viewer's limits, marks and the
    // person's filter gives the order sorting after them would.
    GridQuery in;
    if (!person.any()) in.filter = p.filter;
    in.genre = p.genre;
    in.decade = p.decade;
    std::vector<uint32_t> all(held.items->size());
    std::iota(all.begin(), all.end(), uint32_t{0});
    FilteredPositions kept = filter_positions_with(*held.items, all, in, nullptr, nullptr);
    sort_positions_order(*held.items, kept.kept, sort, "", order);
    ordered = LibraryItemsCache::Ordered{
        .cards = held.items,
        .at = std::make_shared<const std::vector<uint32_t>>(std::move(kept.kept))};
    if (cache) cache->keep_ordered(sources.service, list.id, key, order, held.at, *ordered);
  }
  const access::Viewer& viewer = viewing.viewer;
  LibraryListCards out;
  for (uint32_t at : *ordered->at) {
    const BrowseItem& c = (*ordered->cards)[at];
    if (viewer.limited() && !viewer.sees(c.kind == "unmatched" ? "" : c.kind, c.id)) continue;
    if (person.any() && !person.keeps(marks, c)) continue;
    ++out.total;
    if (limit == 0 || out.items.size() < limit) out.items.push_back(c);
  }
  apply_marks(marks, out.items);
  return out;
}

}  // namespace vc::catalogue
