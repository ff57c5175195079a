/*
 * Narrows catalogue titles by what a grid query asks, in two separate passes. One turns the query
 * into a TitleFilter, loads the runtimes and casts it needs from the database, and erases the
 * titles that fail. The other works in memory on positions into a list, applying named filters,
 * collection, decade, search text, genre and rating, and counts the genres and ratings on offer.
 * Those counts cover only the items handed in, so they reflect the first pass only if it ran
 * before. The name "watched" is decided in the first pass alone; the second lets it through for
 * matched titles.
 */
#include "catalogue/library_filters.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "base/text.h"
#include "db/queries.h"

namespace vc::catalogue {
namespace {

bool ended(const BrowseItem& item) {
  return item.status == "Ended" || item.status == "Canceled";
}

// A show counts once some but not all episodes are seen: 3 unwatched of 10 qualifies, 10 of 10
// does not, and neither does a show without an unwatched count.
bool in_progress(const BrowseItem& item) {
  if (item.watched) return false;
  if (item.kind == "show")
    return item.unwatched_count && *item.unwatched_count < item.episode_count;
  return item.kind == "movie" && item.progress > 0;
}

bool has_genre(const BrowseItem& item, std::string_view genre) {
  return std::any_of(item.genres.begin(), item.genres.end(),
                     [&](const std::string& g) { return iequals_ascii(g, genre); });
}

// Titles without a rating share the key "unrated", so they can be counted and picked like any
// other rating.
std::string rating_key(const BrowseItem& item) {
  return item.content_rating.empty() ? "unrated" : item.content_rating;
}

// A null set holds nothing, so a filter that relies on it drops every item.
bool contains(const std::unordered_set<int64_t>* set, int64_t id) {
  return set && set->contains(id);
}

}  // namespace

bool TitleFilter::asks_nothing() const {
  return runtime_min == 0 && runtime_max == 0 && year_from == 0 && year_to == 0 && people.empty() &&
         genres.empty() && watched.empty();
}

// All conditions must hold, including every listed genre and every listed person. The facts must
// have been loaded for this same filter: a show with no runtime row, or a person with no cast
// entry, fails.
bool TitleFilter::keeps(const TitleFacts& facts, const BrowseItem& item) const {
  if (asks_nothing()) return true;
  if (item.kind == "unmatched") return false;
  if (runtime_min != 0 || runtime_max != 0) {
    int64_t length = item.runtime_min;
    if (item.kind == "show") {
      auto it = facts.runtimes.find(item.id);
      length = it == facts.runtimes.end() ? 0 : it->second;
    }
    // An unknown length fails either bound. Both bounds are inclusive: 90 to 120 keeps 90 and 120.
    if (length <= 0) return false;
    if (runtime_min != 0 && length < runtime_min) return false;
    if (runtime_max != 0 && length > runtime_max) return false;
  }
  if (year_from != 0 && item.year < year_from) return false;
  // Year 0 is tested here because it would otherwise pass as earlier than any upper bound; the
  // lower bound rejects it by itself.
  if (year_to != 0 && (item.year == 0 || item.year > year_to)) return false;
  for (const std::string& g : genres)
    if (!has_genre(item, g)) return false;
  for (int64_t person : people) {
    const auto& cast = item.kind == "show" ? facts.show_cast : facts.movie_cast;
    auto it = cast.find(person);
    if (it == cast.end() || !it->second.contains(item.id)) return false;
  }
  if (watched == "watched") return item.watched;
  if (watched == "unwatched") return !item.watched;
  if (watched == "inProgress") return in_progress(item);
  return true;
}

TitleFilter filter_of(const GridQuery& in) {
  TitleFilter f;
  f.runtime_min = in.runtime_min;
  f.runtime_max = in.runtime_max;
  f.people = in.people;
  f.year_from = in.year_from;
  f.year_to = in.year_to;
  // Blank names are skipped, since each genre kept here is one a title must have.
  for (const std::string& g : in.genres)
    if (auto t = trim(g); !t.empty()) f.genres.emplace_back(t);
  const bool watched = in.filter == "watched" || std::find(in.filters.begin(), in.filters.end(),
                                                           "watched") != in.filters.end();
  if (watched) f.watched = "watched";
  return f;
}

Result<TitleFacts> load_title_facts(const Context& ctx, std::span<const db::Library> libraries,
                                    const TitleFilter& filter,
                                    db::Statements<db::BrowseQueries, db::CastQueries> q) {
  TitleFacts facts;
  // Only shows need this load, as a movie carries its own length. need_runtimes asks for it even
  // when no bound is set.
  if (filter.runtime_min != 0 || filter.runtime_max != 0 || filter.need_runtimes) {
    for (const db::Library& lib : libraries) {
      if (lib.type != "tv") continue;
      for (const auto& row :
           TRY(q.get<db::BrowseQueries>().list_show_episode_runtimes(ctx, lib.id)))
        facts.runtimes[row.show_id] = row.runtime_min;
    }
  }
  std::set<int64_t> seen;
  for (int64_t person : filter.people) {
    // A person listed twice is queried once.
    if (!seen.insert(person).second) continue;
    auto& movies = facts.movie_cast[person];
    for (const auto& row : TRY(q.get<db::CastQueries>().list_person_movie_cast(ctx, person)))
      movies.insert(row.movie_id);
    auto& shows = facts.show_cast[person];
    for (const auto& row : TRY(q.get<db::CastQueries>().list_person_show_cast(ctx, person)))
      shows.insert(row.show_id);
  }
  return facts;
}

Result<std::vector<BrowseItem>> filter_items_more(
    const Context& ctx, const GridQuery& in, std::vector<BrowseItem> items,
    const db::Library& library, db::Statements<db::BrowseQueries, db::CastQueries> q) {
  const TitleFilter filter = filter_of(in);
  const bool wanted = in.runtime_min != 0 || in.runtime_max != 0 || !in.people.empty() ||
                      !in.genres.empty() || in.year_from != 0 || in.year_to != 0 ||
                      !filter.watched.empty();
  // Returns before any statement is run when the query asks for none of this.
  if (!wanted) return items;
  const TitleFacts facts = TRY(load_title_facts(ctx, std::span(&library, 1), filter, q));
  std::erase_if(items, [&](const BrowseItem& item) { return !filter.keeps(facts, item); });
  return items;
}

// Every name must hold, so an empty list passes everything. A name not listed here, "watched"
// included, only rules out unmatched items.
bool passes(std::span<const std::string> filters, const std::unordered_set<int64_t>* followed,
            const BrowseItem& item) {
  const bool unmatched = item.kind == "unmatched";
  for (const std::string& f : filters) {
    bool ok = true;
    if (f == "continuing") {
      ok = !unmatched && !ended(item);
    } else if (f == "ended") {
      ok = ended(item);
    } else if (f == "4k") {
      ok = item.quality == "4K";
    } else if (f == "hdr") {
      ok = item.hdr;
    } else if (f == "unwatched") {
      ok = !unmatched && !item.watched;
    } else if (f == "inProgress") {
      ok = in_progress(item);
    } else if (f == "following") {
      ok = item.kind == "show" && contains(followed, item.tmdb_id);
    } else {
      ok = !unmatched;
    }
    if (!ok) return false;
  }
  return true;
}

FilteredPositions filter_positions_with(std::span<const BrowseItem> items,
                                        std::span<const uint32_t> positions, const GridQuery& in,
                                        const std::unordered_set<int64_t>* followed,
                                        const std::unordered_set<int64_t>* collection) {
  std::vector<std::string> named = in.filters;
  if (!in.filter.empty()) named.push_back(in.filter);
  std::vector<std::string> ratings;
  for (const std::string& r : in.content_rating)
    if (auto t = trim(r); !t.empty()) ratings.emplace_back(t);
  const std::string text = to_lower_ascii(trim(in.q));

  FilteredPositions out;
  for (uint32_t at : positions) {
    const BrowseItem& item = items[at];
    const bool unmatched = item.kind == "unmatched";
    // Entered at zero before any filter, so a genre or rating present in the input stays on offer
    // even when nothing left has it.
    for (const std::string& g : item.genres) out.genre_counts.try_emplace(g, 0);
    if (!unmatched) out.content_rating_counts.try_emplace(rating_key(item), 0);

    if (!passes(named, followed, item)) continue;
    if (in.collection != 0 && !contains(collection, item.id)) continue;
    // Decade 1990 keeps 1990 to 1999; an unknown year of 0 falls below it.
    if (in.decade > 0 && (item.year < in.decade || item.year >= in.decade + 10)) continue;
    if (!text.empty() && to_lower_ascii(item.title).find(text) == std::string::npos) continue;

    const bool genre_ok = in.genre.empty() || has_genre(item, in.genre);
    const bool rating_ok =
        ratings.empty() || (!unmatched && std::find(ratings.begin(), ratings.end(),
                                                    rating_key(item)) != ratings.end());
    // Each count ignores its own choice but respects the other. With genre Drama and rating PG
    // picked, a Drama rated R adds one to R, nothing to Drama, and is not kept.
    if (rating_ok) {
      // The set makes a genre repeated within one item count once.
      const std::set<std::string> distinct(item.genres.begin(), item.genres.end());
      for (const std::string& g : distinct) ++out.genre_counts[g];
    }
    if (genre_ok && !unmatched) ++out.content_rating_counts[rating_key(item)];
    if (genre_ok && rating_ok) out.kept.push_back(at);
  }
  return out;
}

FilteredItems filter_items_with(std::vector<BrowseItem> items, const GridQuery& in,
                                const std::unordered_set<int64_t>* followed,
                                const std::unordered_set<int64_t>* collection) {
  std::vector<uint32_t> all(items.size());
  std::iota(all.begin(), all.end(), uint32_t{0});
  FilteredPositions kept = filter_positions_with(items, all, in, followed, collection);
  FilteredItems out{.genre_counts = std::move(kept.genre_counts),
                    .content_rating_counts = std::move(kept.content_rating_counts)};
  out.items.reserve(kept.kept.size());
  // Moving is left until filtering has finished reading the items, and each position occurs once,
  // so nothing is moved twice. The input order is kept.
  for (uint32_t at : kept.kept) out.items.push_back(std::move(items[at]));
  return out;
}

}  // namespace vc::catalogue
