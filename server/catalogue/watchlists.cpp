/*
 * Answers what a person has saved on watchlists: a set for marking cards, the lists that hold one
 * title, and a summary of each list as the viewer may see it. The summaries join two reads, the
 * lists' data (counts, matches, hidden ranks) and the saved entries, by list id and then by rank
 * within the list. Saved entries may come from a cache handed in with the sources, guarded by a
 * version text. Person 0, nobody signed in, gets an empty answer from the two lookups without a
 * statement.
 */
#include "catalogue/watchlists.h"

#include <fmt/format.h>

#include <unordered_map>

#include "catalogue/catalogue_snapshot.h"
#include "catalogue/list_rows.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "lists/service.h"

namespace vc::catalogue {

bool Watchlisted::has(std::string_view media_type, int64_t tmdb_id) const {
  // An id of 0 or less is refused before the lookup, since load_watchlisted stores keys without
  // checking ids and a saved row with id 0 would otherwise match.
  if (tmdb_id <= 0 || keys.empty()) return false;
  return keys.contains(fmt::format("{}/{}", media_type, tmdb_id));
}

Result<Watchlisted> load_watchlisted(const Context& ctx, const db::WatchlistQueries& q,
                                     int64_t person) {
  Watchlisted out;
  if (person == 0) return out;
  for (const auto& e : TRY(q.list_watchlist_entries(ctx, person)))
    out.keys.insert(fmt::format("{}/{}", e.media_type, e.tmdb_id));
  return out;
}

Result<std::vector<int64_t>> watchlists_holding(const Context& ctx, const db::WatchlistQueries& q,
                                                int64_t person, std::string_view media_type,
                                                int64_t tmdb_id) {
  if (person == 0) return std::vector<int64_t>{};
  return q.list_watchlists_holding(ctx, media_type, tmdb_id, person);
}

namespace {

// The saved entries of each of the lists, by list id: from the caches
// while the service's loop runs and nothing was written since (the list
// row and the tables' change counters say the same), else in one
// statement for all the person's watchlists.
Result<std::unordered_map<int64_t, SavedEntries>> saved_entries(
    const Context& ctx, const db::WatchlistQueries& q, int64_t person,
    std::span<const db::MediaList> lists, const ListSources& sources) {
  ListCaches* cache =
      sources.caches && sources.service && sources.service->running() ? sources.caches : nullptr;
  const uint64_t gen = sources.service ? sources.service->library_generation() : 0;
  // Read before the statement: a save committed meanwhile moves it on.
  const uint64_t tables =
      tables_version(sources.snapshots ? &sources.snapshots->changes() : nullptr);
  const Time now = sources.service ? sources.service->clock().now() : Time::now();
  // A change to the list row or to the tables' counter gives another text, so a stored copy no
  // longer matches. With no fetch time, an update time U and counter 7 it is |U|7.
  const auto version = [&](const db::MediaList& l) {
    return fmt::format("{}|{}|{}", l.fetched_at.value_or(""), l.updated_at, tables);
  };
  std::unordered_map<int64_t, SavedEntries> out;
  if (cache) {
    for (const db::MediaList& l : lists) {
      auto hit = cache->saved_entries.get(gen, l.id, now);
      // One miss or stale copy ends the search: the statement below reads the person's lists
      // together, so further hits would save nothing.
      if (!hit || hit->version != version(l)) break;
      out.emplace(l.id, std::move(*hit));
    }
    if (out.size() == lists.size()) return out;
    // Needed because emplace below keeps an entry that is already there, so a leftover hit would
    // win over the rows just read.
    out.clear();
  }
  std::unordered_map<int64_t, std::vector<db::ListWatchlistEntriesRow>> read;
  for (auto& e : TRY(q.list_watchlist_entries(ctx, person)))
    read[e.list_id].push_back(std::move(e));
  for (const db::MediaList& l : lists) {
    // A list with no saved rows gets an empty vector through read[], so rows is set for each list
    // and watchlist_views can dereference it.
    SavedEntries s{.version = version(l),
                   .rows = std::make_shared<const std::vector<db::ListWatchlistEntriesRow>>(
                       std::move(read[l.id]))};
    if (cache) cache->saved_entries.put(gen, l.id, s, now);
    out.emplace(l.id, std::move(s));
  }
  return out;
}

}  // namespace

Result<std::vector<WatchlistView>> watchlist_views(const Context& ctx, WatchlistViewReads q,
                                                   const Viewing& viewing,
                                                   std::span<const db::MediaList> lists,
                                                   const std::optional<TitleKey>& title) {
  return watchlist_views(ctx, q, viewing, lists, title, ListSources{});
}

Result<std::vector<WatchlistView>> watchlist_views(const Context& ctx, WatchlistViewReads q,
                                                   const Viewing& viewing,
                                                   std::span<const db::MediaList> lists,
                                                   const std::optional<TitleKey>& title,
                                                   const ListSources& sources) {
  std::vector<WatchlistView> out;
  if (lists.empty()) return out;
  const ListData data = TRY(load_list_data(ctx, q, viewing, lists, {"movie", "tv"}, 0, sources));
  const std::unordered_map<int64_t, SavedEntries> by_list =
      TRY(saved_entries(ctx, q, viewing.person, lists, sources));
  const access::Limits* limits = viewing.viewer.limits();
  // Under a rating limit a saved title needs a visible library match to be shown, and is dropped
  // below without one. With no such limit, titles outside the library stay.
  const bool rated = limits && (limits->movie_ratings || limits->show_ratings);

  using Row = db::ListWatchlistEntriesRow;
  for (const db::MediaList& l : lists) {
    WatchlistView v{.id = l.id,
                    .name = l.name,
                    .remove_watched = l.remove_watched == 1,
                    .created_at = db::parse_time(l.created_at),
                    .updated_at = db::parse_time(l.updated_at)};
    if (const auto c = data.counts.find(l.id); c != data.counts.end()) {
      v.titles = c->second.entries;
      v.in_library = c->second.in_library;
    }
    // Where each saved title stands: its library match the viewer may see.
    PickedRefs picked;
    if (const auto m = data.matches.find(l.id); m != data.matches.end())
      picked = data.pick(m->second->refs);
    std::unordered_map<int64_t, std::string_view> place;
    place.reserve(picked.size());
    for (const RankRef& r : picked) place[r.rank] = r.at;
    const auto hidden_it = data.hidden.find(l.id);
    std::vector<const Row*> entries;
    if (const auto saved = by_list.find(l.id); saved != by_list.end()) {
      entries.reserve(saved->second.rows->size());
      for (const Row& e : *saved->second.rows) {
        if (hidden_it != data.hidden.end() && hidden_it->second.contains(e.rank)) continue;
        if (rated && !place.contains(e.rank)) continue;
        entries.push_back(&e);
      }
    }
    // A title with a visible match sorts by the place of that match, others by when they were
    // saved. Places B (rank 5), A (rank 1) and B (rank 2), with B later than A, come out as ranks
    // 2, 5, 1.
    sort_saved(entries, [&](const Row* e) {
      const auto p = place.find(e->rank);
      return std::pair<std::string_view, int64_t>(p != place.end() ? p->second : e->added_at,
                                                  e->rank);
    });
    // Runs after the sort, since the posters are the first four in saved order. The loop goes on
    // past the fourth because the title asked about may stand anywhere. A title filtered out above
    // leaves contains false even when the list holds it.
    for (const Row* e : entries) {
      if (v.posters.size() < 4 && e->poster_path && !e->poster_path->empty())
        v.posters.push_back(*e->poster_path);
      if (title && e->media_type == title->media_type && e->tmdb_id == title->tmdb_id)
        v.contains = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vc::catalogue
