/*
 * Finds movies, shows and episodes for a search query and gives each hit a rank, lower being
 * better. Each search function hands query_hits two sources, an index lookup and a slower scan,
 * and query_hits decides which of them run. Both sources work either on remembered titles held in
 * memory or, when the caller passes none, on database statements whose rows are ranked here. Hits
 * the viewer may not see are dropped inside the sources, before query_hits counts or merges
 * anything. The result is not sorted overall; best_hits cuts such a list to the ids of the best
 * few, in order.
 */
#include "api/search_hits.h"

#include <algorithm>
#include <unordered_set>

#include "api/catalogue_snapshot.h"
#include "api/viewer_link.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Bytes outside A to Z come back unchanged, so the bytes of a multi-byte UTF-8 letter are never
// altered, and accented capitals stay distinct from their small forms.
unsigned char fold_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Orders titles by folded bytes, and a title that is a prefix of the other comes first: "Alien"
// against "aliens" agrees on five bytes, then 5 < 6 gives -1. The bytes are compared as unsigned,
// since a signed char would put non-ASCII letters before the ASCII ones.
int compare_titles(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = fold_ascii(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold_ascii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The order of hits: rank, then title, season, number and id. The id comes last so that two
// different rows of one kind never tie and the order is repeatable. ranked_before must keep the
// same keys in the same order, or a list cut there could lose a hit that best_hits would have
// preferred.
int compare_hit(int rank, std::string_view title, int64_t season, int64_t number, int64_t id,
                const SearchHit& o) {
  if (rank != o.rank) return three_way(rank, o.rank);
  if (int c = compare_titles(title, o.title); c != 0) return c;
  if (season != o.season) return three_way(season, o.season);
  if (number != o.number) return three_way(number, o.number);
  return three_way(id, o.id);
}

// A hit ranked from the remembered titles, pointing at its title there: no
// copy until it is among the few kept.
struct Ranked {
  int64_t id = 0;
  int rank = 0;
  // Points into the remembered titles, which must outlive this entry. ranked_before reads through
  // it unchecked, so it has to be set before the entry is added to a bounded list.
  const std::string* title = nullptr;
  int64_t season = 0;
  int64_t number = 0;
};

bool ranked_before(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (int c = compare_titles(*a.title, *b.title); c != 0) return c < 0;
  if (a.season != b.season) return a.season < b.season;
  if (a.number != b.number) return a.number < b.number;
  return a.id < b.id;
}

// The best keep ranked hits seen so far (all when keep is 0), best first
// once bounded: a hit no better than the worst kept is dropped at once.
class BestRanked {
 public:
  // One slot more than keep is reserved because add inserts first and drops the worst afterwards.
  BestRanked(size_t keep, size_t expected) : keep_(keep) {
    kept_.reserve(keep == 0 ? expected : keep + 1);
  }
  void add(const Ranked& r) {
    if (keep_ == 0) {
      kept_.push_back(r);
      return;
    }
    // kept_ is sorted here, so back() is the worst one kept. With keep 2 and ranks 1 and 3 held,
    // rank 4 is turned away, while rank 2 goes in between and pushes rank 3 out. A hit equal to
    // the worst is dropped too.
    if (kept_.size() >= keep_ && !ranked_before(r, kept_.back())) return;
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), r, ranked_before), r);
    if (kept_.size() > keep_) kept_.pop_back();
  }
  // The titles are copied here, for the survivors only. The order is best first when the list is
  // bounded, and the order of adding when keep is 0.
  std::vector<SearchHit> hits() const {
    std::vector<SearchHit> out;
    out.reserve(kept_.size());
    for (const Ranked& r : kept_)
      out.push_back(
          {.id = r.id, .rank = r.rank, .title = *r.title, .season = r.season, .number = r.number});
    return out;
  }

 private:
  size_t keep_;
  std::vector<Ranked> kept_;
};

// A remembered name against the query: the legacy pattern is only looked
// for when the words leave the title unranked (it can only give rank 4).
template <class Legacy>
TitleRank remembered_rank(const SearchQuery& query, const RankName& name, const RankName& original,
                          int64_t year, std::string_view raw_casefolded, const Legacy& legacy) {
  // The false tells rank that no legacy match is known yet; the closure is asked only if that
  // leaves no hit. Rows from the database bring the answer along in their legacy column instead.
  TitleRank r = query.rank(name, original, year, false, raw_casefolded);
  if (!r.hit && legacy()) r = TitleRank{.rank = 4, .hit = true};
  return r;
}

// The index's row ids of one kind ranked from the remembered titles: those
// without a present file are absent there, as the statement would leave
// them, and those the viewer may not see are dropped before ranking. keep
// (0: all) bounds what is kept, best first.
std::vector<SearchHit> remembered_hits(const SearchQuery& query, std::span<const int64_t> ids,
                                       const std::vector<SearchTitles::Title>& known,
                                       std::string_view raw_casefolded,
                                       const access::Viewer& viewer, std::string_view kind,
                                       size_t keep) {
  BestRanked best(keep, ids.size());
  SearchTitles::Walk<SearchTitles::Title> walk(known);
  for (int64_t id : ids) {
    const SearchTitles::Title* found = walk.find(id);
    // An id missing from the remembered titles is skipped, not treated as an error.
    if (!found || !viewer.sees(kind, id)) continue;
    const SearchTitles::Title& t = *found;
    const TitleRank r = remembered_rank(query, t.name, t.original, t.year, raw_casefolded, [&] {
      return query.legacy_in(t.title) || (t.has_original && query.legacy_in(t.original_title));
    });
    if (r.hit) best.add({.id = id, .rank = r.rank, .title = &t.title});
  }
  return best.hits();
}

// The scan over the remembered titles of one kind: those the index has not
// found, that the viewer sees and the scan's patterns find, ranked; only the
// best limit + 1 are kept, as they are all that can reach the answer beside
// the index's hits.
std::vector<SearchHit> remembered_scan(const SearchQuery& query,
                                       const std::vector<SearchTitles::Title>& known,
                                       const std::unordered_set<int64_t>& found,
                                       std::string_view raw_casefolded,
                                       const access::Viewer& viewer, std::string_view kind,
                                       size_t limit) {
  BestRanked best(limit + 1, 0);
  const bool limited = viewer.limited();
  for (const SearchTitles::Title& t : known) {
    const int64_t id = t.id;
    // Ids the index already gave are left out before the bound applies, so they take none of the
    // limit + 1 places. The viewer is asked about single titles only when limited() says there is
    // something to hide.
    if ((!found.empty() && found.contains(id)) || (limited && !viewer.sees(kind, id))) continue;
    const std::string_view words[] = {t.title, t.original_title, t.title_closed, t.original_closed};
    const auto original =
        t.has_original ? std::optional<std::string_view>(t.original_title) : std::nullopt;
    if (!scan_finds(query, words, t.title, original)) continue;
    const TitleRank r = remembered_rank(query, t.name, t.original, t.year, raw_casefolded, [&] {
      return query.legacy_in(t.title) || (t.has_original && query.legacy_in(t.original_title));
    });
    if (r.hit) best.add({.id = id, .rank = r.rank, .title = &t.title});
  }
  return best.hits();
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

// Whether the index alone answers (so only the best few hits matter).
bool index_only(const SearchQuery& query) {
  return !query.index.empty();
}

// Titles of one kind through both sources, cut to what the viewer sees.
// With the remembered titles the index gives row ids only.
template <class Search, class Ids, class Scan>
Result<std::vector<SearchHit>> title_kind_hits(const Context& ctx, const SearchQuery& query,
                                               size_t limit, std::string_view kind,
                                               const std::vector<SearchTitles::Title>* known,
                                               const Search& search, const Ids& search_ids,
                                               const Scan& scan) {
  const access::Viewer viewer = viewer_param(ctx);
  const int64_t arg = viewer_arg(ctx);
  // Applied to database rows after ranking; the remembered paths ask the viewer themselves while
  // walking the titles.
  auto seen = [&](std::vector<SearchHit> hits) {
    std::erase_if(hits, [&](const SearchHit& h) { return !viewer.sees(kind, h.id); });
    return hits;
  };
  // Worked out once for the whole query, as the remembered paths pass it to rank for each title.
  // The database paths do not use it.
  const std::string raw_casefolded = known ? query.casefolded_raw() : std::string();
  // With a limit of 20 the index keeps 21 hits when it answers alone. When a scan may follow, 0
  // keeps them all, so that query_hits can count the good ones and pass on every id found.
  const size_t keep = index_only(query) ? limit + 1 : 0;
  // The two lambdas refer to locals of this function, which works because query_hits calls them
  // before it returns.
  return query_hits(
      query, limit,
      [&](std::string_view match) -> Result<std::vector<SearchHit>> {
        if (known)
          return remembered_hits(query, TRY(search_ids(ctx, match)), *known, raw_casefolded, viewer,
                                 kind, keep);
        return seen(title_hits(query, TRY(search(ctx, query.legacy, match, arg))));
      },
      [&](const std::unordered_set<int64_t>& found) -> Result<std::vector<SearchHit>> {
        if (known)
          return remembered_scan(query, *known, found, raw_casefolded, viewer, kind, limit);
        return seen(title_hits(query, TRY(scan(ctx, scan_patterns(query), arg))));
      });
}

}  // namespace

// Decides in memory what the scan statement decides through scan_patterns, so the two have to
// change together. Without scan terms the whole legacy pattern is looked for in the title and the
// original title, and words is not read.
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

// Returns at most limit ids, best first, without sorting the whole input. It works on pointers
// into hits, so no title is copied.
std::vector<int64_t> best_hits(std::span<const SearchHit> hits, size_t limit) {
  std::vector<const SearchHit*> best;
  best.reserve(limit + 1);
  for (const SearchHit& h : hits) {
    // The test for limit 0 comes before best.back(), which would otherwise be called on an empty
    // vector; a limit of 0 gives no ids.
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

// Three cases: index words are answered by the index alone, a query with neither index words nor
// scan terms goes straight to the scan, and one with scan terms only tries the index by
// starts_match first. The limit only decides whether that last case goes on to the scan; the list
// returned may be longer.
Result<std::vector<SearchHit>> query_hits(const SearchQuery& query, size_t limit,
                                          const IndexSource& index, const ScanSource& scan) {
  if (!query.index.empty()) return index(query.index_match());
  if (query.scan.empty()) return scan({});
  std::vector<SearchHit> hits = TRY(index(query.starts_match()));
  // Rank 4, the legacy match, does not count as good. With a limit of 10, ten hits of rank 3 or
  // better skip the scan, but nine of them plus any number at rank 4 do not.
  const auto good = static_cast<size_t>(
      std::count_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.rank <= 3; }));
  if (good >= limit) return hits;
  std::unordered_set<int64_t> found;
  for (const SearchHit& h : hits) found.insert(h.id);
  // The check is needed although found was passed in: the sources that scan the database ignore it
  // and can return the same ids again.
  for (SearchHit& h : TRY(scan(found)))
    if (!found.contains(h.id)) hits.push_back(std::move(h));
  return hits;
}

// A missing original title is ranked as an empty string and a missing year as 0. Rows that rank
// finds no match for are left out.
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

// The terms "star" and "wars" give "%star%", "%wars%" and "%", the last so that an unused slot
// excludes nothing. Terms hold only letters, digits and marks, so they bring no wildcards of their
// own.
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

// A null titles selects the database statements for both the index and the scan.
Result<std::vector<SearchHit>> search_movie_hits(const Context& ctx, const db::Queries& q,
                                                 const SearchQuery& query, size_t limit,
                                                 const SearchTitles* titles) {
  return title_kind_hits(
      ctx, query, limit, "movie", titles ? &titles->movies : nullptr,
      [&](auto&&... a) { return q.search_movie_titles(a...); },
      [&](auto&&... a) { return q.search_movie_ids(a...); },
      [&](auto&&... a) { return q.scan_movie_titles(a...); });
}

Result<std::vector<SearchHit>> search_show_hits(const Context& ctx, const db::Queries& q,
                                                const SearchQuery& query, size_t limit,
                                                const SearchTitles* titles) {
  return title_kind_hits(
      ctx, query, limit, "show", titles ? &titles->shows : nullptr,
      [&](auto&&... a) { return q.search_show_titles(a...); },
      [&](auto&&... a) { return q.search_show_ids(a...); },
      [&](auto&&... a) { return q.scan_show_titles(a...); });
}

// Follows the same two paths as movies and shows, but asks the viewer per episode. The match is
// made on the episode's own title, while the hit carries the show's title, so episodes of equal
// rank sort by show, then season, then number.
Result<std::vector<SearchHit>> search_episode_hits(const Context& ctx, const db::Queries& q,
                                                   const SearchQuery& query, size_t limit,
                                                   const SearchTitles* titles) {
  const access::Viewer viewer = viewer_param(ctx);
  const int64_t arg = viewer_arg(ctx);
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
  const std::string raw_casefolded = titles ? query.casefolded_raw() : std::string();
  const size_t keep = index_only(query) ? limit + 1 : 0;
  // Episodes are ranked without an original title or a year, so this empty name and 0 stand in for
  // them.
  const RankName no_name;
  // Ranks one remembered episode and keeps it when it is a hit.
  auto offer = [&](BestRanked& best, const SearchTitles::Episode& e) {
    const TitleRank r = remembered_rank(query, e.name, no_name, 0, raw_casefolded,
                                        [&] { return query.legacy_in(e.title); });
    if (r.hit)
      best.add({.id = e.id,
                .rank = r.rank,
                .title = &e.show_title,
                .season = e.season_number,
                .number = e.number});
  };
  // Reads titles unchecked, so it may be called only when titles is not null.
  auto remembered = [&](std::span<const int64_t> ids) {
    BestRanked best(keep, ids.size());
    SearchTitles::Walk<SearchTitles::Episode> walk(titles->episodes);
    for (int64_t id : ids) {
      const SearchTitles::Episode* found = walk.find(id);
      if (found && viewer.episode(id)) offer(best, *found);
    }
    return best.hits();
  };
  return query_hits(
      query, limit,
      [&](std::string_view match) -> Result<std::vector<SearchHit>> {
        if (titles) return remembered(TRY(q.search_episode_ids(ctx, match)));
        return rank(TRY(q.search_episode_titles(ctx, query.legacy, match, arg)));
      },
      [&](const std::unordered_set<int64_t>& found) -> Result<std::vector<SearchHit>> {
        if (!titles) return rank(TRY(q.scan_episode_titles(ctx, scan_patterns(query), arg)));
        BestRanked best(limit + 1, 0);
        const bool limited = viewer.limited();
        for (const SearchTitles::Episode& e : titles->episodes) {
          const int64_t id = e.id;
          if ((!found.empty() && found.contains(id)) || (limited && !viewer.episode(id))) continue;
          const std::string_view words[] = {e.title, e.title_closed};
          if (scan_finds(query, words, e.title, std::nullopt)) offer(best, e);
        }
        return best.hits();
      });
}

}  // namespace vc::api
