/*
 * Builds the entries of one list's page by one of two paths. A library list is read as cards and
 * its entries are made from them; any other list starts from its stored entries, joined by rank
 * with the cards and places found for them. Entries are dropped and sorted before ranks are
 * renumbered, so the joins still use the stored ranks.
 */
#include "catalogue/list_page.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "catalogue/watchlists.h"
#include "lists/service.h"

namespace vc::catalogue {

Result<std::vector<MediaListEntry>> list_page_entries(const Context& ctx, ListReads q,
                                                      const Viewing& v, const db::MediaList& l,
                                                      const std::optional<WatchMarks>& marks,
                                                      Time now, const ListSources& sources) {
  std::vector<MediaListEntry> out;
  if (l.source_kind == "library") {
    // An entry limit of 0 or less keeps none.
    const auto limit = static_cast<size_t>(std::max<int64_t>(l.entry_limit, 0));
    // A limit of 0 must stop here, because library_list_items takes 0 as no limit and would return
    // the whole list.
    if (limit == 0) return out;
    LibraryListCards cards = TRY(library_list_items(ctx, q, v, marks, l, sources, now, limit));
    for (BrowseItem& it : cards.items) {
      MediaListEntry e{.rank = static_cast<int64_t>(out.size()) + 1,
                       .media_type = it.kind == "show" ? "tv" : "movie",
                       .tmdb_id = it.tmdb_id,
                       .title = it.title,
                       .year = it.year,
                       .poster_path = it.poster_path,
                       .found = true,
                       .watchlisted = it.watchlisted};
      // Moved last: the fields above are copied from the card, and its strings can't be relied on
      // after the move.
      e.item = std::move(it);
      out.push_back(std::move(e));
    }
    return out;
  }
  if (sources.service == nullptr)
    return fail(Error(ErrorKind::Internal, "list page: no list service"));
  const std::vector<lists::Entry> stored = TRY(sources.service->entries(ctx, l.id));
  const std::span<const db::MediaList> one(&l, 1);
  // Asks for both kinds and library 0, so neither kind is left out and no library's copy is
  // preferred.
  ListData data = TRY(load_list_data(ctx, q, v, one, {"movie", "tv"}, 0, sources));
  const std::vector<int64_t> ids{l.id};
  auto ranked = TRY(cards(ctx, q, data, ids, 0, marks, now, sources));
  std::unordered_map<int64_t, BrowseItem> by_rank;
  for (RankedItem& r : ranked[l.id]) by_rank.emplace(r.rank, std::move(r.item));
  // The saved-order place of each rank: when it reached the list or the
  // library, whichever was later.
  std::unordered_map<int64_t, std::string> place;
  for (const RankRef& r : data.refs[l.id]) place.emplace(r.rank, r.at);
  const std::unordered_set<int64_t>& hidden = data.hidden[l.id];
  const access::Limits* limits = data.viewer.limits();
  const bool rated = limits && (limits->movie_ratings || limits->show_ratings);
  struct Placed {
    MediaListEntry e;
    std::string place;
  };
  std::vector<Placed> kept;
  for (const lists::Entry& s : stored) {
    if (hidden.contains(s.rank)) continue;
    auto item = by_rank.find(s.rank);
    // With rating limits a title the library lacks can't be checked.
    if (rated && item == by_rank.end()) continue;
    Placed p{.e = api_entry(s)};
    if (item != by_rank.end()) p.e.item = std::move(item->second);
    if (marks) p.e.watchlisted = marks->watchlisted.has(s.media_type, s.tmdb_id);
    const auto at = place.find(s.rank);
    // An entry with no match the viewer may see has no place, so its own added_at stands in.
    p.place = at != place.end() ? at->second : s.added_at;
    kept.push_back(std::move(p));
  }
  if (l.source_kind == "watchlist")
    sort_saved(kept, [](const Placed& p) { return std::pair(p.place, p.e.rank); });
  for (Placed& p : kept) out.push_back(std::move(p.e));
  // Closes the gaps left by skipped entries: ranks 1, 3 and 4 become 1, 2 and 3. A watchlist keeps
  // its stored ranks, even for a limited viewer.
  if (l.source_kind != "watchlist" && data.viewer.limited())
    for (size_t i = 0; i < out.size(); ++i) out[i].rank = static_cast<int64_t>(i) + 1;
  return out;
}

}  // namespace vc::catalogue
