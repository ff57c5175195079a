/*
 * Matches stored list entries with the libraries' titles and turns the result into counts, cards
 * and screen rows. load_list_data comes first: it reads library lists as cards and the others
 * through matches_of, then picks the matches the viewer may see. cards and list_screen_rows work
 * from that ListData, whose refs point into matches it may share with the cache. What is cached
 * here is free of viewer limits and watch marks, which are applied afterwards.
 */
#include "catalogue/list_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalogue/cards_by_id.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/queries.h"
#include "lists/service.h"

namespace vc::catalogue {

// Gives a rank's matches one common time, the earliest of theirs, then sorts newest first with
// ties by rank. The shared time keeps them neighbours, which ListData::pick needs to fold them
// into one. Example: rank 2 matched on day 9 and day 3 takes day 3 for both, and so comes after
// rank 5 from day 6.
void saved_order(std::vector<RankRef>& refs) {
  std::unordered_map<int64_t, std::string> key;
  for (const RankRef& r : refs) {
    auto [it, fresh] = key.try_emplace(r.rank, r.at);
    if (!fresh && r.at < it->second) it->second = r.at;
  }
  for (RankRef& r : refs) r.at = key[r.rank];
  std::stable_sort(refs.begin(), refs.end(), [](const RankRef& a, const RankRef& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.rank < b.rank;
  });
}

namespace {

// The caches to use: only while the service's refresh loop runs.
ListCaches* caches_of(const ListSources& s) {
  return s.caches && s.service && s.service->running() ? s.caches : nullptr;
}
uint64_t generation_of(const ListSources& s) {
  return s.service ? s.service->library_generation() : 0;
}
uint64_t tables_of(const ListSources& s) {
  // Without snapshots this is 0, which GenCache takes as unknown: a copy from another generation
  // then misses.
  return tables_version(s.snapshots ? &s.snapshots->changes() : nullptr);
}
Time now_of(const ListSources& s) {
  return s.service ? s.service->clock().now() : Time::now();
}

}  // namespace

// Serves the lists that have a good cached copy at once and reads the rest together, with three
// statements for the lot. Library lists are left out of the result, as library_list_items reads
// their cards. A list without matches still gets a ListMatches, with empty refs.
Result<std::unordered_map<int64_t, SharedMatches>> matches_of(const Context& ctx,
                                                              const db::MediaListQueries& q,
                                                              std::span<const db::MediaList> rows,
                                                              const ListSources& sources) {
  ListCaches* cache = caches_of(sources);
  const uint64_t gen = generation_of(sources);
  // Read before the statements: a change committed meanwhile moves it past
  // what the values are kept under.
  const uint64_t tables = tables_of(sources);
  const Time now = now_of(sources);
  std::unordered_map<int64_t, SharedMatches> out;
  std::unordered_map<int64_t, ListMatches> read;  // the lists matched now
  std::unordered_set<int64_t> watchlists;
  std::vector<int64_t> ids;
  for (const db::MediaList& l : rows) {
    if (l.source_kind == "library") continue;
    std::string version = l.fetched_at.value_or("") + "|" + l.updated_at;
    if (cache) {
      // A copy stays good while the row says the same: a fetch or an edit
      // moves fetched_at or updated_at.
      auto hit = cache->matches.get(gen, l.id, now, tables);
      if (hit && (*hit)->version == version) {
        out[l.id] = std::move(*hit);
        continue;
      }
    }
    if (l.source_kind == "watchlist") watchlists.insert(l.id);
    read[l.id].version = std::move(version);
    ids.push_back(l.id);
  }
  if (ids.empty()) return out;

  // Totals are kept per media type, so one cached copy serves callers that show different kinds.
  // in_library depends on the viewer and is worked out in load_list_data.
  for (const auto& c : TRY(q.count_media_list_entries(ctx, ids)))
    read[c.list_id].totals[c.media_type] =
        ListCounts{.entries = c.entries, .in_library = 0, .not_found = c.not_found};
  auto add = [&](std::vector<db::ListMediaListRanksRow> ranks, bool show) {
    for (auto& r : ranks) {
      // The later of the two times counts: a title saved on day 3 that arrived on day 8 gets day
      // 8. A null saved_at becomes empty text, which sorts first, so arrived_at is taken.
      std::string at = r.saved_at.value_or("");
      if (at < r.arrived_at) at = std::move(r.arrived_at);
      read[r.list_id].refs.push_back(RankRef{.rank = r.rank,
                                             .show = show,
                                             .id = r.id,
                                             .library_id = r.library_id,
                                             .at = std::move(at)});
    }
  };
  add(TRY(q.list_media_list_movie_ranks(ctx, ids)), false);
  add(TRY(q.list_media_list_show_ranks(ctx, ids)), true);
  for (int64_t id : ids) {
    ListMatches& m = read[id];
    // Movies came before shows: by rank again, each rank's matches in the
    // order the statements gave them.
    std::stable_sort(m.refs.begin(), m.refs.end(),
                     [](const RankRef& a, const RankRef& b) { return a.rank < b.rank; });
    if (watchlists.contains(id)) saved_order(m.refs);
    auto shared = std::make_shared<const ListMatches>(std::move(m));
    if (cache) cache->matches.put(gen, id, shared, now, tables);
    out[id] = std::move(shared);
  }
  return out;
}

bool ListData::shows_kind(bool show) const {
  const std::string_view kind = show ? "tv" : "movie";
  return std::find(media_types.begin(), media_types.end(), kind) != media_types.end();
}

// Keeps at most one match per rank, without copying: the result refers to the elements of refs,
// which must stay alive. A match is compared with the last one kept, so a rank's matches must be
// neighbours. The first one the viewer may see wins, unless a later one is in the asked library:
// with library_id 5, a rank matched in libraries 1, 5 and 5 ends with the second match.
PickedRefs ListData::pick(std::span<const RankRef> refs,
                          const std::function<bool(const RankRef&)>& drop) const {
  // A drop takes the whole rank, else another library's copy of the same title would take its
  // place.
  std::unordered_set<int64_t> dropped;
  if (drop)
    for (const RankRef& r : refs)
      if (drop(r)) dropped.insert(r.rank);
  PickedRefs out;
  out.reserve(refs.size());
  for (const RankRef& r : refs) {
    if (dropped.contains(r.rank) || !shows_kind(r.show)) continue;
    if (!(r.show ? viewer.show(r.id) : viewer.movie(r.id))) continue;
    if (!out.empty() && out.back().get().rank == r.rank) {
      if (library_id != 0 && r.library_id == library_id &&
          out.back().get().library_id != library_id)
        out.back() = std::cref(r);
      continue;
    }
    out.push_back(std::cref(r));
  }
  return out;
}

// A rank is hidden when it has matches of the shown kinds and the viewer may see none of them. One
// visible copy is enough to keep it. A rank without a match is not in the result, as there is
// nothing here to check.
std::unordered_set<int64_t> ListData::hidden_ranks(std::span<const RankRef> refs) const {
  std::unordered_set<int64_t> seen, all;
  for (const RankRef& r : refs) {
    if (!shows_kind(r.show)) continue;
    all.insert(r.rank);
    if (r.show ? viewer.show(r.id) : viewer.movie(r.id)) seen.insert(r.rank);
  }
  std::unordered_set<int64_t> out;
  for (int64_t rank : all)
    if (!seen.contains(rank)) out.insert(rank);
  return out;
}

Result<ListData> load_list_data(const Context& ctx, ListReads q, const Viewing& viewing,
                                std::span<const db::MediaList> rows,
                                std::vector<std::string> media_types, int64_t library_id,
                                const ListSources& sources) {
  ListData d{
      .media_types = std::move(media_types), .library_id = library_id, .viewer = viewing.viewer};
  std::optional<WatchMarks> marks;
  bool marks_loaded = false;
  for (const db::MediaList& l : rows) {
    if (l.source_kind != "library") continue;
    const Time now = sources.service ? sources.service->clock().now() : Time::now();
    // The watch marks are read once, at the first library list, and not at all when there is none.
    if (!marks_loaded) {
      marks = TRY(load_watch_marks(ctx, q, viewing, now, MarkedKinds::All, sources.snapshots));
      marks_loaded = true;
    }
    LibraryListCards got =
        TRY(library_list_items(ctx, q, viewing, marks, l, sources, now, kListRowCards));
    d.counts[l.id] = ListCounts{.entries = got.total, .in_library = got.total};
    d.items[l.id] = std::move(got.items);
  }
  d.matches = TRY(matches_of(ctx, q, rows, sources));
  const access::Limits* limits = d.viewer.limits();
  const bool rated = limits && (limits->movie_ratings || limits->show_ratings);
  for (const auto& [id, shared] : d.matches) {
    const ListMatches& m = *shared;
    ListCounts c;
    for (const std::string& t : d.media_types) {
      const auto it = m.totals.find(t);
      if (it == m.totals.end()) continue;
      c.entries += it->second.entries;
      c.not_found += it->second.not_found;
    }
    PickedRefs picked = d.pick(m.refs);
    if (d.viewer.limited()) {
      auto hidden = d.hidden_ranks(m.refs);
      // With 10 entries and 2 hidden ranks the count is 8. Entries without a match still count,
      // unless rating limits apply.
      c.entries -= static_cast<int64_t>(hidden.size());
      d.hidden[id] = std::move(hidden);
      if (rated) {
        // The row then counts only what the library has for them.
        c.entries = static_cast<int64_t>(picked.size());
        c.not_found = 0;
      }
    }
    c.in_library = static_cast<int64_t>(picked.size());
    d.counts[id] = c;
    // The refs point into the shared matches, which d.matches keeps alive, so they stay valid when
    // d is moved or copied.
    d.refs[id] = std::move(picked);
  }
  return d;
}

// Takes what the person is already watching out of the watchlists; other lists keep their refs. A
// watchlist is picked again from its full matches, so the drop works on whole ranks. The counts
// stay as they were, so the row's line doesn't change with it.
ListData ListData::without(std::span<const db::MediaList> rows,
                           std::span<const ContinueItem> continuing) const {
  std::unordered_set<int64_t> movies, shows;
  for (const ContinueItem& c : continuing) {
    if (c.movie_id) movies.insert(*c.movie_id);
    if (c.show_id) shows.insert(*c.show_id);
  }
  ListData out = *this;
  if (movies.empty() && shows.empty()) return out;
  const auto drop = [&](const RankRef& r) {
    return r.show ? shows.contains(r.id) : movies.contains(r.id);
  };
  for (const db::MediaList& l : rows) {
    if (l.source_kind != "watchlist") continue;
    const auto m = matches.find(l.id);
    if (m == matches.end()) continue;
    out.refs[l.id] = pick(m->second->refs, drop);
  }
  return out;
}

// Gathers the movie and show ids of the lists, fetches them in one go per kind, then rebuilds each
// list in the order of its refs. A list without refs in data has no entry in the result.
Result<std::unordered_map<int64_t, std::vector<RankedItem>>> cards(
    const Context& ctx, const db::BrowseQueries& q, const ListData& data,
    std::span<const int64_t> list_ids, size_t limit, const std::optional<WatchMarks>& marks,
    Time now, const ListSources& sources) {
  std::unordered_map<int64_t, std::span<const std::reference_wrapper<const RankRef>>> firsts;
  std::vector<int64_t> movie_ids, show_ids;
  for (int64_t id : list_ids) {
    const auto it = data.refs.find(id);
    if (it == data.refs.end()) continue;
    std::span<const std::reference_wrapper<const RankRef>> refs = it->second;
    if (limit != 0 && limit < refs.size()) refs = refs.first(limit);
    firsts[id] = refs;
    for (const RankRef& r : refs) (r.show ? show_ids : movie_ids).push_back(r.id);
  }
  ListCaches* cache = caches_of(sources);
  const uint64_t gen = generation_of(sources);
  const uint64_t tables = tables_of(sources);
  // Cached cards carry no marks: they are laid on below, on copies.
  using Found = std::unordered_map<int64_t, std::shared_ptr<const BrowseItem>>;
  using Kept = GenCache<std::shared_ptr<const BrowseItem>>;
  const auto read = [&](std::vector<int64_t> ids, Kept* kept, auto by_id) -> Result<Found> {
    Found found;
    found.reserve(ids.size());
    if (kept) {
      // Cached ids leave the list, so by_id reads just the misses; with none left the database is
      // not asked.
      std::erase_if(ids, [&](int64_t id) {
        auto hit = kept->get(gen, id, now, tables);
        if (hit) found.emplace(id, std::move(*hit));
        return hit.has_value();
      });
    }
    if (ids.empty()) return found;
    CardsById got = TRY(by_id(ctx, q, ids, now));
    for (auto& [id, card] : got) {
      auto shared = std::make_shared<const BrowseItem>(std::move(card));
      if (kept) kept->put(gen, id, shared, now, tables);
      found.insert_or_assign(id, std::move(shared));
    }
    return found;
  };
  const Found movies =
      TRY(read(std::move(movie_ids), cache ? &cache->movie_cards : nullptr, movie_cards_by_id));
  const Found shows =
      TRY(read(std::move(show_ids), cache ? &cache->show_cards : nullptr, show_cards_by_id));

  std::unordered_map<int64_t, std::vector<RankedItem>> out;
  out.reserve(firsts.size());
  std::vector<BrowseItem> items;
  for (const auto& [id, refs] : firsts) {
    std::vector<RankedItem> ranked;
    ranked.reserve(refs.size());
    items.clear();
    items.reserve(refs.size());
    for (const RankRef& r : refs) {
      const Found& from = r.show ? shows : movies;
      const auto card = from.find(r.id);
      // An id that brought no card is skipped before either push, so ranked and items keep the
      // same length.
      if (card == from.end()) continue;
      ranked.push_back({.rank = r.rank});
      items.push_back(*card->second);
    }
    apply_marks(marks, items);
    // Paired by position: ranked[i] holds the rank of items[i], so apply_marks has to leave the
    // order and number of items as they are.
    for (size_t i = 0; i < items.size(); ++i) ranked[i].item = std::move(items[i]);
    out.emplace(id, std::move(ranked));
  }
  return out;
}

// Leaves items and subtitle for list_screen_rows to fill. A watchlist returns before a source is
// set, and list_row_line chooses its wording by whether there is one.
ScreenRow list_row(const db::MediaList& list, const lists::Service* service) {
  ScreenRow row{.id = fmt::format("list:{}", list.id),
                .style = "poster",
                .title = list.name,
                .see_all = ScreenRowLink{.kind = "list", .list_id = list.id},
                .list_id = list.id};
  if (list.source_kind == "watchlist") return row;
  if (list.source_kind == "tonight") {
    row.style = "wide";
    row.see_all.reset();
    row.source = ScreenRowSource{.kind = "tonight", .name = "AI"};
    return row;
  }
  // Without a list service the kind word stands for the name.
  row.source = ScreenRowSource{.kind = list.source_kind,
                               .name = service ? service->source_name(list) : list.source_kind,
                               .url = list.source_url};
  return row;
}

// With a source the line is shown even when the library has everything, as 12 of 12. Without one,
// 3 of 12 gives "3 of 12 in your library" and 12 of 12 gives an empty line.
std::string list_row_line(const ListCounts& counts, const ScreenRow& row) {
  if (row.source)
    return fmt::format("{} of {} \u00b7 From {}", counts.in_library, counts.entries,
                       row.source->name);
  if (counts.in_library >= counts.entries) return "";
  return fmt::format("{} of {} in your library", counts.in_library, counts.entries);
}

// A list with no card to show gets no row, so callers must expect missing ids. Library lists
// already have their marked cards in data.items; the others go through cards together, before the
// loop, so their titles are fetched in one go.
Result<std::unordered_map<int64_t, ScreenRow>> list_screen_rows(
    const Context& ctx, const db::BrowseQueries& q, std::span<const db::MediaList> rows,
    const ListData& data, const std::optional<WatchMarks>& marks, Time now,
    const ListSources& sources) {
  const lists::Service* service = sources.service;
  constexpr size_t kRowCards = kListRowCards;
  std::vector<int64_t> matched;
  for (const db::MediaList& l : rows)
    if (l.source_kind != "library") matched.push_back(l.id);
  auto by_list = TRY(cards(ctx, q, data, matched, kRowCards, marks, now, sources));
  std::unordered_map<int64_t, ScreenRow> out;
  for (const db::MediaList& l : rows) {
    if (l.source_kind == "library") {
      const auto it = data.items.find(l.id);
      if (it == data.items.end() || it->second.empty()) continue;
      ScreenRow row = list_row(l, service);
      const auto c = data.counts.find(l.id);
      // Counts the whole list, not the cards in the row, so the subtitle may say 40 titles above
      // fewer cards.
      const int64_t n = c == data.counts.end() ? 0 : c->second.entries;
      const size_t shown = std::min(it->second.size(), kRowCards);
      row.items.assign(it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(shown));
      // row.source can be read without a check, as list_row leaves it unset for watchlists alone.
      row.subtitle =
          fmt::format("{} · From {}", n == 1 ? std::string("1 title") : fmt::format("{} titles", n),
                      row.source->name);
      out.emplace(l.id, std::move(row));
      continue;
    }
    const auto it = by_list.find(l.id);
    if (it == by_list.end() || it->second.empty()) continue;
    ScreenRow row = list_row(l, service);
    row.items.reserve(it->second.size());
    for (RankedItem& r : it->second) row.items.push_back(std::move(r.item));
    const auto c = data.counts.find(l.id);
    row.subtitle = list_row_line(c == data.counts.end() ? ListCounts{} : c->second, row);
    out.emplace(l.id, std::move(row));
  }
  return out;
}

}  // namespace vc::catalogue
