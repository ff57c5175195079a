#include "catalogue/search_hits.h"

#include <algorithm>
#include <unordered_set>

#include "access/viewer.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/pool.h"
#include "db/queries.h"

namespace vc::catalogue {
namespace {

unsigned char fold_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_hit(int rank, std::string_view title, int64_t season, int64_t number, int64_t id,
                const SearchHit& o) {
  if (rank != o.rank) return three_way(rank, o.rank);
  if (int c = compare_hit_titles(title, o.title); c != 0) return c;
  if (season != o.season) return three_way(season, o.season);
  if (number != o.number) return three_way(number, o.number);
  return three_way(id, o.id);
}

// A hit ranked from the remembered titles, pointing at its title there: no
// copy until it is among the few kept. order is the entry's place in the
// order hits of one rank take, so rank and order alone compare two hits.
struct Ranked {
  int64_t id = 0;
  int rank = 0;
  uint32_t order = 0;
  std::string_view title;
  int64_t season = 0;
  int64_t number = 0;
};

bool ranked_before(const Ranked& a, const Ranked& b) {
  return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
}

// The best keep ranked hits seen so far, best first: a hit no better than
// the worst kept is dropped at once.
class BestRanked {
 public:
  explicit BestRanked(size_t keep) : keep_(keep) { kept_.reserve(keep + 1); }
  // Whether a hit of rank floor or worse at this place in the order could
  // still be kept: once full, only one that beats the worst kept can.
  bool could_take(int floor, uint32_t order) const {
    if (kept_.size() < keep_) return true;
    if (kept_.empty()) return false;
    const Ranked& worst = kept_.back();
    return floor < worst.rank || (floor == worst.rank && order < worst.order);
  }
  void add(const Ranked& r) {
    if (keep_ == 0 || (kept_.size() >= keep_ && !ranked_before(r, kept_.back()))) return;
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), r, ranked_before), r);
    if (kept_.size() > keep_) kept_.pop_back();
  }
  std::vector<SearchHit> hits() const {
    std::vector<SearchHit> out;
    out.reserve(kept_.size());
    for (const Ranked& r : kept_)
      out.push_back({.id = r.id,
                     .rank = r.rank,
                     .title = std::string(r.title),
                     .season = r.season,
                     .number = r.number});
    return out;
  }

 private:
  size_t keep_;
  std::vector<Ranked> kept_;
};

// A remembered name against the query: the legacy pattern is only looked
// for when the words leave the title unranked (it can only give rank 4).
template <class Legacy>
TitleRank remembered_rank(const SearchQuery& query, const QueryName& name,
                          const QueryName& original, int64_t year, const Legacy& legacy) {
  TitleRank r = query.rank(name, original, year, false);
  if (!r.hit && legacy()) r = TitleRank{.rank = 4, .hit = true};
  return r;
}

// What one query needs to tell a remembered name's exact match: the name's
// casefolded text is only made when its hash is the query's.
struct ExactMatch {
  std::string_view raw_casefolded;
  uint32_t hash = exact_hash(raw_casefolded);

  QueryName name(const SearchTitles& titles, const SearchTitles::Name& n, std::string_view text,
                 uint32_t text_hash) const {
    return {.forms = titles.forms(n),
            .empty = text.empty(),
            .exact = !text.empty() && text_hash == hash && search_casefold(text) == raw_casefolded};
  }
};

// One kind's remembered entries, with their keys entry for entry, and how
// the request reads them: whether the viewer sees an id, whether the
// scan's patterns find an entry, and an entry's rank as a hit (or none).
template <class Entry, class Sees, class Finds, class Rank>
struct RememberedKind {
  const std::vector<Entry>& entries;
  const std::vector<SearchTitles::Key>& keys;
  const SearchTitles::Places& places;
  const RankFloor& floor;
  bool limited;
  // The bytes every text the scan's terms are looked for in must hold
  // between them (0 when the scan looks for no terms).
  uint32_t needs;
  Sees sees;
  Finds finds;
  Rank rank;

  int floor_of(const SearchTitles::Key& k) const {
    return floor.of(k.starts, k.exact, k.exact_original);
  }

  // The index's row ids ranked: those without an entry (no present file)
  // are left out, as the statement would leave them, and so are those the
  // viewer may not see. An id is ranked only when its floor and place
  // could still beat the worst of the best keep.
  std::vector<SearchHit> of_ids(std::span<const int64_t> ids, size_t keep) const {
    BestRanked best(keep);
    each_place(ids, [&](uint32_t i) { offer(best, i); });
    return best.hits();
  }

  // The places in keys of the index's row ids, in the ids' order; those
  // without an entry are left out, as of_ids leaves them out.
  std::vector<uint32_t> places_of(std::span<const int64_t> ids) const {
    std::vector<uint32_t> out;
    out.reserve(ids.size());
    each_place(ids, [&](uint32_t i) { out.push_back(i); });
    return out;
  }

  // of_ids for ids already placed by places_of.
  std::vector<SearchHit> of_places(std::span<const uint32_t> at, size_t keep) const {
    BestRanked best(keep);
    for (const uint32_t i : at) offer(best, i);
    return best.hits();
  }

  // Calls each with the place in keys of every id that has an entry, in
  // the ids' order.
  template <class Each>
  void each_place(std::span<const int64_t> ids, const Each& each) const {
    SearchTitles::Walk<SearchTitles::Key> walk(keys);
    const bool table = !places.empty();
    for (int64_t id : ids)
      if (const SearchTitles::Key* k = table ? places.find(keys, id) : walk.find(id))
        each(static_cast<uint32_t>(k - keys.data()));
  }

  // Ranks the entry at place i into best, when its floor and place could
  // still beat the worst there and the viewer sees it.
  void offer(BestRanked& best, uint32_t i) const {
    const SearchTitles::Key& k = keys[i];
    if (!best.could_take(floor_of(k), k.order) || !sees(k.id)) return;
    if (const std::optional<Ranked> r = rank(entries[i], k)) best.add(*r);
  }

  // The scan: the entries the index has not found, that the viewer sees
  // and the scan's patterns find, ranked; only the best keep are kept, as
  // they are all that can reach the answer beside the index's hits.
  std::vector<SearchHit> scan(const std::unordered_set<int64_t>& found, size_t keep) const {
    BestRanked best(keep);
    for (size_t i = 0; i < keys.size(); ++i) {
      const SearchTitles::Key& k = keys[i];
      if (!best.could_take(floor_of(k), k.order)) continue;
      if ((k.bytes & needs) != needs) continue;
      if ((!found.empty() && found.contains(k.id)) || (limited && !sees(k.id))) continue;
      if (!finds(entries[i])) continue;
      if (const std::optional<Ranked> r = rank(entries[i], k)) best.add(*r);
    }
    return best.hits();
  }
};

// The places of the index's ids for a word-start match of a short search,
// read once for these titles and kept with them (read is asked only when
// they are not).
template <class Kind, class Read>
Result<SearchTitles::StartPlaces::Kept> start_places(const Context& ctx, const SearchTitles& titles,
                                                     std::string_view kind, std::string_view match,
                                                     const Kind& remembered, const Read& read) {
  std::string key = std::string(kind) + "\n" + std::string(match);
  if (auto kept = titles.start_places->find(key)) return kept;
  // A short word's start matches most of the index once: read as the
  // snapshot builds read, so the pages it passes over are not kept after.
  auto places = std::make_shared<const std::vector<uint32_t>>(
      remembered.places_of(TRY(read(db::one_pass_reads(ctx)))));
  // Twice as many places in all as there are titles: 8 bytes a title at
  // most, room for the common letters of every kind.
  titles.start_places->keep(
      std::move(key), places,
      2 * (titles.movies.size() + titles.shows.size() + titles.episodes.size()));
  return places;
}

template <class Entry, class Sees, class Finds, class Rank>
RememberedKind<Entry, Sees, Finds, Rank> remembered_kind(const std::vector<Entry>& entries,
                                                         const std::vector<SearchTitles::Key>& keys,
                                                         const SearchTitles::Places& places,
                                                         const RankFloor& floor, bool limited,
                                                         uint32_t needs, Sees sees, Finds finds,
                                                         Rank rank) {
  return {entries,          keys,           places, floor, limited, needs, std::move(sees),
          std::move(finds), std::move(rank)};
}

// What the scan's terms need of the texts they are looked for in, as
// scan_finds looks for them: the first three terms, each somewhere.
uint32_t scan_needs(const SearchQuery& query) {
  uint32_t needs = 0;
  for (size_t i = 0; i < std::min<size_t>(query.scan.size(), 3); ++i)
    needs |= text_bytes(query.scan[i]);
  return needs;
}

// Whether text holds part, ASCII letters folded.
bool holds_folded(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < part.size() && fold_ascii(static_cast<unsigned char>(text[at + i])) ==
                                  fold_ascii(static_cast<unsigned char>(part[i])))
      ++i;
    if (i == part.size()) return true;
  }
  return false;
}

// Titles of one kind through both sources, cut to what the viewer sees.
// With the remembered titles the index gives row ids only, and each source
// keeps only its best limit + 1: the answer's best limit are among them
// (a title ranks the same whichever source finds it), however many match.
template <class Search, class Ids, class Scan>
Result<std::vector<SearchHit>> title_kind_hits(
    const Context& ctx, const access::Viewer& viewer, const SearchQuery& query, size_t limit,
    std::string_view kind, const SearchTitles* all, const std::vector<SearchTitles::Title>* known,
    const std::vector<SearchTitles::Key>* keys, const SearchTitles::Places* places,
    const Search& search, const Ids& search_ids, const Scan& scan) {
  const int64_t arg = viewer.limited() ? viewer.user_id() : 0;
  auto seen = [&](std::vector<SearchHit> hits) {
    std::erase_if(hits, [&](const SearchHit& h) { return !viewer.sees(kind, h.id); });
    return hits;
  };
  if (!known)
    return query_hits(
        query, limit,
        [&](std::string_view match) -> Result<std::vector<SearchHit>> {
          return seen(title_hits(query, TRY(search(ctx, query.legacy, match, arg))));
        },
        [&](const std::unordered_set<int64_t>&) -> Result<std::vector<SearchHit>> {
          return seen(title_hits(query, TRY(scan(ctx, scan_patterns(query), arg))));
        });
  const std::string raw_casefolded = query.casefolded_raw();
  const RankFloor floor(query, raw_casefolded);
  const ExactMatch exact{.raw_casefolded = raw_casefolded};
  const SearchTitles& at = *all;
  const auto remembered = remembered_kind(
      *known, *keys, *places, floor, viewer.limited(), scan_needs(query),
      [&](int64_t id) { return viewer.sees(kind, id); },
      [&](const SearchTitles::Title& t) {
        const std::string_view title = at.text(t.title), original_title = at.text(t.original_title);
        const std::string_view words[] = {title, original_title, at.text(t.title_closed),
                                          at.text(t.original_closed)};
        const auto original =
            t.has_original ? std::optional<std::string_view>(original_title) : std::nullopt;
        return scan_finds(query, words, title, original);
      },
      [&](const SearchTitles::Title& t, const SearchTitles::Key& k) -> std::optional<Ranked> {
        const std::string_view title = at.text(t.title), original_title = at.text(t.original_title);
        const TitleRank r = remembered_rank(
            query, exact.name(at, t.name, title, k.exact),
            exact.name(at, t.original, original_title, k.exact_original), t.year, [&] {
              return query.legacy_in(title) || (t.has_original && query.legacy_in(original_title));
            });
        if (!r.hit) return std::nullopt;
        return Ranked{.id = k.id, .rank = r.rank, .order = k.order, .title = title};
      });
  return query_hits(
      query, limit,
      [&](std::string_view match) -> Result<std::vector<SearchHit>> {
        if (!query.index.empty()) return remembered.of_ids(TRY(search_ids(ctx, match)), limit + 1);
        return remembered.of_places(
            *TRY(start_places(ctx, at, kind, match, remembered,
                              [&](const Context& c) { return search_ids(c, match); })),
            limit + 1);
      },
      [&](const std::unordered_set<int64_t>& found) -> Result<std::vector<SearchHit>> {
        return remembered.scan(found, limit + 1);
      });
}

}  // namespace

bool scan_finds(const SearchQuery& query, std::span<const std::string_view> words,
                std::string_view title, std::optional<std::string_view> original_title) {
  if (query.scan.empty())
    return query.legacy_in(title) || (original_title && query.legacy_in(*original_title));
  // A term is letters, digits and marks only, so it never spans the gaps and
  // line breaks the index's words put between names: a term is in the
  // words exactly when one of the names holds it.
  for (size_t i = 0; i < std::min<size_t>(query.scan.size(), 3); ++i) {
    const std::string& term = query.scan[i];
    if (std::none_of(words.begin(), words.end(),
                     [&](std::string_view w) { return holds_folded(w, term); }))
      return false;
  }
  return true;
}

int SearchHit::compare(const SearchHit& o) const {
  return compare_hit(rank, title, season, number, id, o);
}

std::vector<int64_t> best_hits(std::span<const SearchHit> hits, size_t limit) {
  std::vector<const SearchHit*> best;
  best.reserve(limit + 1);
  for (const SearchHit& h : hits) {
    if (best.size() >= limit && (limit == 0 || h.compare(*best.back()) >= 0)) continue;
    auto at =
        std::upper_bound(best.begin(), best.end(), &h,
                         [](const SearchHit* a, const SearchHit* b) { return a->compare(*b) < 0; });
    best.insert(at, &h);
    if (best.size() > limit) best.pop_back();
  }
  std::vector<int64_t> ids;
  ids.reserve(best.size());
  for (const SearchHit* h : best) ids.push_back(h->id);
  return ids;
}

Result<std::vector<SearchHit>> query_hits(const SearchQuery& query, size_t limit,
                                          const IndexSource& index, const ScanSource& scan) {
  if (!query.index.empty()) return index(query.index_match());
  if (query.scan.empty()) return scan({});
  std::vector<SearchHit> hits = TRY(index(query.starts_match()));
  const auto good = static_cast<size_t>(
      std::count_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.rank <= 3; }));
  if (good >= limit) return hits;
  std::unordered_set<int64_t> found;
  for (const SearchHit& h : hits) found.insert(h.id);
  for (SearchHit& h : TRY(scan(found)))
    if (!found.contains(h.id)) hits.push_back(std::move(h));
  return hits;
}

std::vector<SearchHit> title_hits(const SearchQuery& query,
                                  std::span<const db::SearchMovieTitlesRow> rows) {
  std::vector<SearchHit> out;
  for (const auto& row : rows) {
    const TitleRank r = query.rank(row.title, row.original_title.value_or(""), row.year.value_or(0),
                                   row.legacy != 0);
    if (r.hit) out.push_back({.id = row.id, .rank = r.rank, .title = row.title});
  }
  return out;
}

db::TitleScan scan_patterns(const SearchQuery& query) {
  db::TitleScan s;
  s.like = query.legacy;
  if (query.scan.empty()) {
    s.title = query.legacy;  // word patterns stay empty: they match nothing
    return s;
  }
  std::string* words[] = {&s.word1, &s.word2, &s.word3};
  for (size_t i = 0; i < 3; ++i)
    *words[i] = i < query.scan.size() ? "%" + query.scan[i] + "%" : "%";
  return s;
}

Result<std::vector<SearchHit>> search_movie_hits(const Context& ctx, const db::SearchQueries& q,
                                                 const access::Viewer& viewer,
                                                 const SearchQuery& query, size_t limit,
                                                 const SearchTitles* titles) {
  return title_kind_hits(
      ctx, viewer, query, limit, "movie", titles, titles ? &titles->movies : nullptr,
      titles ? &titles->movie_keys : nullptr, titles ? &titles->movie_places : nullptr,
      [&](auto&&... a) { return q.search_movie_titles(a...); },
      [&](auto&&... a) { return q.search_movie_ids(a...); },
      [&](auto&&... a) { return q.scan_movie_titles(a...); });
}

Result<std::vector<SearchHit>> search_show_hits(const Context& ctx, const db::SearchQueries& q,
                                                const access::Viewer& viewer,
                                                const SearchQuery& query, size_t limit,
                                                const SearchTitles* titles) {
  return title_kind_hits(
      ctx, viewer, query, limit, "show", titles, titles ? &titles->shows : nullptr,
      titles ? &titles->show_keys : nullptr, titles ? &titles->show_places : nullptr,
      [&](auto&&... a) { return q.search_show_titles(a...); },
      [&](auto&&... a) { return q.search_show_ids(a...); },
      [&](auto&&... a) { return q.scan_show_titles(a...); });
}

Result<std::vector<SearchHit>> search_episode_hits(const Context& ctx, const db::SearchQueries& q,
                                                   const access::Viewer& viewer,
                                                   const SearchQuery& query, size_t limit,
                                                   const SearchTitles* titles) {
  const int64_t arg = viewer.limited() ? viewer.user_id() : 0;
  if (!titles) {
    auto rank = [&](std::vector<db::SearchEpisodeTitlesRow> rows) {
      std::vector<SearchHit> out;
      for (const auto& row : rows) {
        if (!viewer.episode(row.id)) continue;
        const TitleRank r = query.rank(row.title, "", 0, row.legacy != 0);
        if (r.hit)
          out.push_back({.id = row.id,
                         .rank = r.rank,
                         .title = row.show_title,
                         .season = row.season_number,
                         .number = row.number});
      }
      return out;
    };
    return query_hits(
        query, limit,
        [&](std::string_view match) -> Result<std::vector<SearchHit>> {
          return rank(TRY(q.search_episode_titles(ctx, query.legacy, match, arg)));
        },
        [&](const std::unordered_set<int64_t>&) -> Result<std::vector<SearchHit>> {
          return rank(TRY(q.scan_episode_titles(ctx, scan_patterns(query), arg)));
        });
  }
  const std::string raw_casefolded = query.casefolded_raw();
  const RankFloor floor(query, raw_casefolded);
  const ExactMatch exact{.raw_casefolded = raw_casefolded};
  const SearchTitles& at = *titles;
  const QueryName no_name;
  const auto remembered = remembered_kind(
      titles->episodes, titles->episode_keys, titles->episode_places, floor, viewer.limited(),
      scan_needs(query), [&](int64_t id) { return viewer.episode(id); },
      [&](const SearchTitles::Episode& e) {
        const std::string_view title = at.text(e.title);
        const std::string_view words[] = {title, at.text(e.title_closed)};
        return scan_finds(query, words, title, std::nullopt);
      },
      [&](const SearchTitles::Episode& e, const SearchTitles::Key& k) -> std::optional<Ranked> {
        const std::string_view title = at.text(e.title);
        const TitleRank r = remembered_rank(query, exact.name(at, e.name, title, k.exact), no_name,
                                            0, [&] { return query.legacy_in(title); });
        if (!r.hit) return std::nullopt;
        const SearchTitles::Numbers n = at.numbers(e);
        return Ranked{.id = k.id,
                      .rank = r.rank,
                      .order = k.order,
                      .title = at.text(e.show_title),
                      .season = n.season,
                      .number = n.number};
      });
  return query_hits(
      query, limit,
      [&](std::string_view match) -> Result<std::vector<SearchHit>> {
        if (!query.index.empty())
          return remembered.of_ids(TRY(q.search_episode_ids(ctx, match)), limit + 1);
        return remembered.of_places(
            *TRY(start_places(ctx, at, "episode", match, remembered,
                              [&](const Context& c) { return q.search_episode_ids(c, match); })),
            limit + 1);
      },
      [&](const std::unordered_set<int64_t>& found) -> Result<std::vector<SearchHit>> {
        return remembered.scan(found, limit + 1);
      });
}

}  // namespace vc::catalogue
