#include "catalogue/list_rows.h"

#include <algorithm>

#include "db/queries.h"

namespace vc::catalogue {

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

Result<std::unordered_map<int64_t, ListMatches>> matches_of(const Context& ctx,
                                                            const db::Queries& q,
                                                            std::span<const db::MediaList> rows) {
  std::unordered_map<int64_t, ListMatches> out;
  std::unordered_set<int64_t> watchlists;
  std::vector<int64_t> ids;
  for (const db::MediaList& l : rows) {
    if (l.source_kind == "library") continue;
    if (l.source_kind == "watchlist") watchlists.insert(l.id);
    out[l.id].version = l.fetched_at.value_or("") + "|" + l.updated_at;
    ids.push_back(l.id);
  }
  if (ids.empty()) return out;

  for (const auto& c : TRY(q.count_media_list_entries(ctx, ids)))
    out[c.list_id].totals[c.media_type] =
        ListCounts{.entries = c.entries, .in_library = 0, .not_found = c.not_found};
  auto add = [&](std::vector<db::ListMediaListRanksRow> ranks, bool show) {
    for (auto& r : ranks) {
      std::string at = r.saved_at.value_or("");
      if (at < r.arrived_at) at = std::move(r.arrived_at);
      out[r.list_id].refs.push_back(RankRef{.rank = r.rank,
                                            .show = show,
                                            .id = r.id,
                                            .library_id = r.library_id,
                                            .at = std::move(at)});
    }
  };
  add(TRY(q.list_media_list_movie_ranks(ctx, ids)), false);
  add(TRY(q.list_media_list_show_ranks(ctx, ids)), true);
  for (auto& [id, m] : out) {
    // Movies came before shows: by rank again, each rank's matches in the
    // order the statements gave them.
    std::stable_sort(m.refs.begin(), m.refs.end(),
                     [](const RankRef& a, const RankRef& b) { return a.rank < b.rank; });
    if (watchlists.contains(id)) saved_order(m.refs);
  }
  return out;
}

bool ListData::shows_kind(bool show) const {
  const std::string_view kind = show ? "tv" : "movie";
  return std::find(media_types.begin(), media_types.end(), kind) != media_types.end();
}

std::vector<RankRef> ListData::pick(std::span<const RankRef> refs,
                                    const std::function<bool(const RankRef&)>& drop) const {
  std::unordered_set<int64_t> dropped;
  if (drop)
    for (const RankRef& r : refs)
      if (drop(r)) dropped.insert(r.rank);
  std::vector<RankRef> out;
  for (const RankRef& r : refs) {
    if (dropped.contains(r.rank) || !shows_kind(r.show)) continue;
    if (!(r.show ? viewer.show(r.id) : viewer.movie(r.id))) continue;
    if (!out.empty() && out.back().rank == r.rank) {
      if (library_id != 0 && r.library_id == library_id && out.back().library_id != library_id)
        out.back() = r;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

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

Result<ListData> load_list_data(const Context& ctx, const db::Queries& q, const Viewing& viewing,
                                std::span<const db::MediaList> rows,
                                std::vector<std::string> media_types, int64_t library_id) {
  ListData d{
      .media_types = std::move(media_types), .library_id = library_id, .viewer = viewing.viewer};
  d.matches = TRY(matches_of(ctx, q, rows));
  const access::Limits* limits = d.viewer.limits();
  const bool rated = limits && (limits->movie_ratings || limits->show_ratings);
  for (const auto& [id, m] : d.matches) {
    ListCounts c;
    for (const std::string& t : d.media_types) {
      const auto it = m.totals.find(t);
      if (it == m.totals.end()) continue;
      c.entries += it->second.entries;
      c.not_found += it->second.not_found;
    }
    std::vector<RankRef> picked = d.pick(m.refs);
    if (d.viewer.limited()) {
      auto hidden = d.hidden_ranks(m.refs);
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
    d.refs[id] = std::move(picked);
  }
  return d;
}

}  // namespace vc::catalogue
