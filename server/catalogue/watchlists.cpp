#include "catalogue/watchlists.h"

#include <fmt/format.h>

#include <unordered_map>

#include "catalogue/list_rows.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {

bool Watchlisted::has(std::string_view media_type, int64_t tmdb_id) const {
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

Result<std::vector<WatchlistView>> watchlist_views(const Context& ctx, const db::Queries& q,
                                                   const Viewing& viewing,
                                                   std::span<const db::MediaList> lists,
                                                   const std::optional<TitleKey>& title) {
  std::vector<WatchlistView> out;
  if (lists.empty()) return out;
  const ListData data = TRY(load_list_data(ctx, q, viewing, lists, {"movie", "tv"}));
  std::unordered_map<int64_t, std::vector<db::ListWatchlistEntriesRow>> by_list;
  for (auto& e : TRY(q.list_watchlist_entries(ctx, viewing.person)))
    by_list[e.list_id].push_back(std::move(e));
  const access::Limits* limits = viewing.viewer.limits();
  const bool rated = limits && (limits->movie_ratings || limits->show_ratings);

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
    std::unordered_map<int64_t, std::string> place;
    if (const auto m = data.matches.find(l.id); m != data.matches.end())
      for (const RankRef& r : data.pick(m->second.refs)) place[r.rank] = r.at;
    const auto hidden_it = data.hidden.find(l.id);
    std::vector<db::ListWatchlistEntriesRow> entries = std::move(by_list[l.id]);
    std::erase_if(entries, [&](const db::ListWatchlistEntriesRow& e) {
      if (hidden_it != data.hidden.end() && hidden_it->second.contains(e.rank)) return true;
      return rated && !place.contains(e.rank);
    });
    sort_saved(entries, [&](const db::ListWatchlistEntriesRow& e) {
      const auto p = place.find(e.rank);
      return std::pair<std::string_view, int64_t>(p != place.end() ? p->second : e.added_at,
                                                  e.rank);
    });
    for (const auto& e : entries) {
      if (v.posters.size() < 4 && e.poster_path && !e.poster_path->empty())
        v.posters.push_back(*e.poster_path);
      if (title && e.media_type == title->media_type && e.tmdb_id == title->tmdb_id)
        v.contains = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vc::catalogue
