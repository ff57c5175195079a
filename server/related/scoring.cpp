/*
 * Builds what a title's page shows of related titles: the rest of a movie's collection, and the
 * titles most like the one asked about. movie_for and show_for read the title's own row, work out
 * whether its tags are stale, let signals gather the database rows into one Signals value, and
 * hand that to similar, which scores and ranks in memory with no further queries. A title whose
 * tags were never checked returns before signals runs. For movies the collection's ids go into
 * Signals::exclude, which has to be filled between those two calls.
 */
#include "related/scoring.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "db/id_slices.h"
#include "db/time_text.h"

namespace vc::related {

namespace {

// Caps on what one kind of signal may add.
constexpr double kKeywordCap = 6;
constexpr double kCastCap = 4;
constexpr double kGenreCap = 2;
// The least score a strong candidate needs to be kept.
constexpr double kMinScore = 3;
// Cast billed above this position on both sides counts more.
constexpr int64_t kLeadBilling = 5;

// Only ASCII letters change. The bytes of a UTF-8 letter such as É pass through, so titles that
// differ in accented capitals stay different in the tie-break.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The rows both kinds share, read through the statements of one kind.
struct Side {
  // Member pointers let signals run one body for both kinds. The show statements fit because they
  // return the Movie row types too.
  Result<int64_t> (db::RelatedQueries::*count)(const Context&) const;
  Result<std::vector<db::CountMovieTagTitlesRow>> (db::RelatedQueries::*tag_titles)(const Context&,
                                                                                    int64_t) const;
  Result<std::vector<db::ListMovieTagMatchesRow>> (db::RelatedQueries::*matches)(const Context&,
                                                                                 int64_t) const;
  Result<std::vector<db::ListMovieRecommendedRow>> (db::RelatedQueries::*recommended)(
      const Context&, int64_t) const;
  Result<std::vector<int64_t>> (db::RelatedQueries::*recommending)(const Context&,
                                                                   std::string_view) const;
  Result<std::vector<db::ListMovieRelatedRefsRow>> (db::RelatedQueries::*refs)(
      const Context&, std::span<const int64_t>) const;
  // Chooses the statement for genre and language tags, whose row types differ between the kinds
  // and so can't share one pointer type.
  bool movies;
};

// Filled by position, in the order Side declares. The pointer types within one list all differ, so
// swapped entries don't compile, but a movie statement in the matching slot of kShows would
// compile and read the wrong kind.
const Side kMovies{&db::RelatedQueries::count_related_movies,
                   &db::RelatedQueries::count_movie_tag_titles,
                   &db::RelatedQueries::list_movie_tag_matches,
                   &db::RelatedQueries::list_movie_recommended,
                   &db::RelatedQueries::list_movies_recommending,
                   &db::RelatedQueries::list_movie_related_refs,
                   true};
const Side kShows{&db::RelatedQueries::count_related_shows,
                  &db::RelatedQueries::count_show_tag_titles,
                  &db::RelatedQueries::list_show_tag_matches,
                  &db::RelatedQueries::list_show_recommended,
                  &db::RelatedQueries::list_shows_recommending,
                  &db::RelatedQueries::list_show_related_refs,
                  false};

// Appends, so tags from successive slices add up. The id is a member pointer because the column is
// movie_id in one row type and show_id in the other.
template <class Row>
void add_tags_of(std::map<int64_t, std::vector<TagKey>>& out, const std::vector<Row>& rows,
                 int64_t Row::*id) {
  for (const auto& r : rows) out[r.*id].push_back({r.kind, r.value});
}

// The order of reads matters: matches, recommended and recommending must be filled before
// candidates() is called, since tags and refs are fetched just for the ids it names. exclude is
// left empty for the caller.
Result<Signals> signals(const Context& ctx, const db::RelatedQueries& q, const Side& side,
                        int64_t id, int64_t tmdb_id, const Visible& visible) {
  Signals s;
  s.total = TRY((q.*side.count)(ctx));
  for (auto& r : TRY((q.*side.tag_titles)(ctx, id)))
    s.tag_titles[{std::move(r.kind), std::move(r.value)}] = r.titles;
  for (auto& r : TRY((q.*side.matches)(ctx, id)))
    s.matches.push_back({r.other_id, std::move(r.kind), std::move(r.value), r.rank_a, r.rank_b});
  for (const auto& r : TRY((q.*side.recommended)(ctx, id))) {
    auto [it, added] = s.recommended.try_emplace(r.id, r.rank);
    // An id that comes back with ranks 7 and 3 keeps 3, the better place.
    if (!added) it->second = std::min(it->second, r.rank);
  }
  s.recommending = TRY((q.*side.recommending)(ctx, std::to_string(tmdb_id)));
  const std::vector<int64_t> ids = s.candidates();
  if (ids.empty()) return s;
  // A common keyword can name more candidates than one statement may bind.
  TRY(db::in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
    if (side.movies)
      add_tags_of(s.tags_of, TRY(q.list_movie_tags_of(ctx, slice)),
                  &db::ListMovieTagsOfRow::movie_id);
    else
      add_tags_of(s.tags_of, TRY(q.list_show_tags_of(ctx, slice)), &db::ListShowTagsOfRow::show_id);
    return ok();
  }));
  TRY(db::in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
    for (auto& r : TRY((q.*side.refs)(ctx, slice))) {
      // A hidden title gets no ref, and similar drops ids without one. Its matches and
      // recommendations stay in the signals but lead nowhere.
      if (visible && !visible(r.id)) continue;
      s.refs[r.id] = Ref{r.id,
                         r.tmdb_id,
                         r.library_id,
                         std::move(r.title),
                         r.year.value_or(0),
                         r.rating.value_or(0)};
    }
    return ok();
  }));
  return s;
}

}  // namespace

std::vector<int64_t> Signals::candidates() const {
  std::vector<int64_t> ids;
  ids.reserve(matches.size() + recommended.size() + recommending.size());
  for (const auto& m : matches) ids.push_back(m.other_id);
  for (const auto& [id, rank] : recommended) ids.push_back(id);
  ids.insert(ids.end(), recommending.begin(), recommending.end());
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring repeats, so it relies on the sort before it: 9, 3, 9, 5 ends as
  // 3, 5, 9.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

double Signals::rarity(const TagKey& key) const {
  auto it = tag_titles.find(key);
  const int64_t c = it == tag_titles.end() ? 0 : it->second;
  // A tag on 10 of 100 titles weighs ln 10, about 2.3. A count above the total would give a
  // negative weight, and a missing tag would divide by zero, so both stop here.
  if (c <= 0 || total <= 0 || c >= total) return 0;
  return std::log(static_cast<double>(total) / static_cast<double>(c));
}

bool due(const std::optional<std::string>& checked_at, std::string_view release_date, Time now) {
  if (!checked_at) return true;
  Duration max_age = std::chrono::days(90);
  const Time year_ago = now.utc().add_date(-1, 0, 0);
  // Zero-padded dates sort as text in calendar order. With now at 2026-03-01 the cutoff is
  // 2025-03-01, and a release on that very day still counts as recent.
  const std::string cutoff =
      fmt::format("{:04}-{:02}-{:02}", year_ago.year(), year_ago.month(), year_ago.day());
  if (!release_date.empty() && !(release_date < std::string_view(cutoff)))
    max_age = std::chrono::days(30);
  return now.since(db::parse_time(*checked_at)) >= max_age;
}

std::vector<Ref> similar(const Ref& self, const Signals& s, size_t limit) {
  struct Scored {
    // Points into s.refs, which must outlive the scoring; the results are copied out at the end.
    const Ref* ref;
    double score = 0;
    // Keywords and cast are summed apart from the score so that their caps can be applied once all
    // matches are in.
    double keywords = 0;
    double cast = 0;
    bool strong = false;
  };
  // by_tmdb later points at these values. An unordered_map keeps its elements in place when it
  // grows, and nothing is erased here.
  std::unordered_map<int64_t, Scored> set;
  std::unordered_map<int64_t, bool> skipped;
  // The candidate's working record, or null when it may never enter.
  auto entry = [&](int64_t id) -> Scored* {
    if (auto it = set.find(id); it != set.end()) return &it->second;
    if (skipped.contains(id)) return nullptr;
    auto ref = s.refs.find(id);
    // Refuses ids with no ref, the same TMDB title in another library, and excluded ids.
    if (ref == s.refs.end() || ref->second.tmdb_id == self.tmdb_id || s.exclude.contains(id)) {
      skipped[id] = true;
      return nullptr;
    }
    return &set.emplace(id, Scored{&ref->second}).first->second;
  };

  for (const auto& [id, rank] : s.recommended) {
    if (Scored* c = entry(id)) {
      // Rank 0 adds 10, rank 10 adds 9, and rank 20 or later adds 8.
      c->score += 8 + 2 * std::max(0.0, 1 - static_cast<double>(rank) / 20);
      c->strong = true;
    }
  }
  for (int64_t id : s.recommending) {
    if (Scored* c = entry(id)) {
      c->score += 5;
      c->strong = true;
    }
  }
  for (const auto& m : s.matches) {
    Scored* c = entry(m.other_id);
    if (!c) continue;
    if (m.kind == "director" || m.kind == "creator") {
      // One shared director or creator equals kMinScore, so it is enough alone. Further ones add 3
      // each, with no cap.
      c->score += 3;
      c->strong = true;
    } else if (m.kind == "keyword") {
      const double w = s.rarity({m.kind, m.value});
      if (w > 0) {
        c->keywords += w;
        c->strong = true;
      }
    } else if (m.kind == "person") {
      // Two shared leads reach 3, while a single one falls short without other signals.
      c->cast += m.rank_a < kLeadBilling && m.rank_b < kLeadBilling ? 1.5 : 0.5;
      c->strong = true;
    }
  }
  for (auto& [id, c] : set) {
    c.score += std::min(c.keywords, kKeywordCap) + std::min(c.cast, kCastCap);
    double genres = 0;
    if (auto tags = s.tags_of.find(id); tags != s.tags_of.end()) {
      for (const auto& key : tags->second) {
        auto own = s.tag_titles.find(key);
        if (own == s.tag_titles.end()) continue;
        if (key.kind == "genre") {
          genres += 0.5 * s.rarity(key);
        } else if (key.kind == "language" && s.total > 0 && 2 * own->second < s.total) {
          // With 10 titles in total, a language on 4 of them earns the point and one on 5 does
          // not.
          c.score += 1;
        }
      }
    }
    c.score += std::min(genres, kGenreCap);
    // Year 0 means unknown and earns nothing. For a title of 1979, 1989 is still near enough and
    // 1990 is not.
    if (self.year > 0 && c.ref->year > 0 && std::abs(self.year - c.ref->year) <= 10) c.score += 0.5;
  }

  // Strong enough, then one per TMDB id: the asking title's library's
  // copy, else the lower id.
  std::map<int64_t, const Scored*> by_tmdb;
  for (const auto& [id, c] : set) {
    // Weak copies are dropped before the choice by TMDB id, so one can't displace a copy that
    // qualifies.
    if (!c.strong || c.score < kMinScore) continue;
    auto [it, added] = by_tmdb.try_emplace(c.ref->tmdb_id, &c);
    if (added) continue;
    const Ref& kept = *it->second->ref;
    const bool kept_own = kept.library_id == self.library_id;
    const bool new_own = c.ref->library_id == self.library_id;
    // Library first, then id, makes the choice independent of the unordered_map's iteration order.
    if (new_own != kept_own ? new_own : c.ref->id < kept.id) it->second = &c;
  }
  struct Ranked {
    const Scored* c;
    std::string title;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(by_tmdb.size());
  for (const auto& [tmdb, c] : by_tmdb) ranked.push_back({c, lower(c->ref->title)});
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.c->score != b.c->score) return a.c->score > b.c->score;
    if (a.c->ref->rating != b.c->ref->rating) return a.c->ref->rating > b.c->ref->rating;
    if (a.title != b.title) return a.title < b.title;
    // The id settles full ties, so equal titles come out in the same order on each run.
    return a.c->ref->id < b.c->ref->id;
  });
  std::vector<Ref> out;
  for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(*ranked[i].c->ref);
  return out;
}

Result<Lists> movie_for(const Context& ctx, const db::RelatedQueries& q, int64_t movie_id, Time now,
                        const Visible& visible) {
  const auto info = TRY(q.get_movie_related_info(ctx, movie_id));
  Lists out;
  out.due = due(info.related_checked_at, info.release_date.value_or(""), now);
  std::set<int64_t> exclude;
  if (info.collection_id) {
    const auto rows = TRY(q.list_collection_movies(ctx, info.collection_id, info.tmdb_id));
    // The kept row of each TMDB id, in release order.
    std::vector<db::ListCollectionMoviesRow> kept;
    std::map<int64_t, size_t> place;
    for (const auto& r : rows) {
      // Recorded before the visibility check, so a hidden collection film or a second copy is
      // still kept out of the similar list.
      exclude.insert(r.id);
      if (visible && !visible(r.id)) continue;
      auto [it, added] = place.try_emplace(r.tmdb_id, kept.size());
      if (added) {
        kept.push_back(r);
      } else if (r.library_id == info.library_id &&
                 kept[it->second].library_id != info.library_id) {
        // Overwriting in place keeps the film's position in release order.
        kept[it->second] = r;
      }
    }
    for (const auto& r : kept) out.collection.push_back(r.id);
    out.collection_name = info.collection_name.value_or("");
  }
  if (!info.related_checked_at) return out;
  Signals s = TRY(signals(ctx, q, kMovies, info.id, info.tmdb_id, visible));
  s.exclude = std::move(exclude);
  // similar reads just the TMDB id, library and year of self, so title and rating can stay blank.
  const Ref self{info.id, info.tmdb_id, info.library_id, "", info.year.value_or(0), 0};
  for (const auto& r : similar(self, s, kSimilarLimit)) out.similar.push_back(r.id);
  return out;
}

Result<Lists> show_for(const Context& ctx, const db::RelatedQueries& q, int64_t show_id, Time now,
                       const Visible& visible) {
  const auto info = TRY(q.get_show_related_info(ctx, show_id));
  Lists out;
  out.due = due(info.related_checked_at, info.first_air_date.value_or(""), now);
  if (!info.related_checked_at) return out;
  const Signals s = TRY(signals(ctx, q, kShows, info.id, info.tmdb_id, visible));
  const Ref self{info.id, info.tmdb_id, info.library_id, "", info.year.value_or(0), 0};
  for (const auto& r : similar(self, s, kSimilarLimit)) out.similar.push_back(r.id);
  return out;
}

}  // namespace vc::related
