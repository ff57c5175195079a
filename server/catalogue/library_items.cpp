/*
 * Builds one page of a library's grid, with the totals, facets, letter jumps and genre and rating
 * counts that go with it. grid_page chooses between two paths: indexed_items works on card
 * positions in a shared index and can reuse a kept list, while gathered_items copies the cards and
 * works on them directly. Both follow the same order of work: viewer limits, marks, totals and
 * facets, two filter stages, sort, then the cut to a page. Both must also give the same answer, so
 * a rule changed in the bit and position helpers has to change in the card helpers too.
 */
#include "catalogue/library_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "access/viewer.h"
#include "base/text.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/grid_list.h"
#include "catalogue/library_filters.h"
#include "catalogue/unmatched_items.h"
#include "db/queries.h"
#include "sorting/sorting.h"

namespace vc::catalogue {
namespace {

// Places leave gaps on purpose of order: film ratings take 1 to 5, TV ratings 11 to 16, a rating
// not in the table gets 100 and "unrated" 1000, so unknown ratings land after the TV ones and
// before "unrated". The match is exact, so "pg" counts as unknown.
int rating_place(std::string_view r) {
  static constexpr std::pair<std::string_view, int> kPlaces[] = {
      {"G", 1},      {"PG", 2},    {"PG-13", 3},  {"R", 4},      {"NC-17", 5},  {"TV-Y", 11},
      {"TV-Y7", 12}, {"TV-G", 13}, {"TV-PG", 14}, {"TV-14", 15}, {"TV-MA", 16}, {"unrated", 1000},
  };
  for (const auto& [name, place] : kPlaces)
    if (name == r) return place;
  return 100;
}

// Matches these two spellings exactly; an empty or different status makes a show count as
// continuing in totals_of.
bool is_ended(std::string_view status) {
  return status == "Ended" || status == "Canceled";
}

}  // namespace

// Reads the whole library in the order of the query's rows, without limits or watch marks. That
// order matters later, because the stable sorts keep it between cards that tie. A failed query or
// an unknown library type ends the call with an error instead of an empty list.
Result<std::vector<BrowseItem>> library_items(const Context& ctx, const db::Library& library,
                                              const db::BrowseQueries& q, Time now) {
  std::vector<BrowseItem> out;
  if (library.type == "movie") {
    for (const auto& row : TRY(q.list_movie_items(ctx, library.id)))
      out.push_back(movie_item(row, now));
  } else if (library.type == "tv") {
    for (const auto& row : TRY(q.list_show_items(ctx, library.id)))
      out.push_back(show_item(row, now));
  } else {
    return fail(Error::internal(fmt::format("unsupported library type {}", quote(library.type))));
  }
  return out;
}

// Expects marks to be on the matched cards already, since the watched, in progress and new counts
// read them. Unmatched cards add to their own count and to the size, and to nothing else. A null
// followed set leaves following at zero.
ItemTotals totals_of(std::span<const BrowseItem> matched, std::span<const BrowseItem> unmatched,
                     const std::unordered_set<int64_t>* followed, Time month_start) {
  ItemTotals t;
  for (const BrowseItem& i : matched) {
    const bool show = i.kind == "show";
    ++t.items;
    t.episodes += i.episode_count;
    if (show && !is_ended(i.status)) ++t.continuing;
    t.total_size += i.total_size;
    if (!i.watched) ++t.unwatched;
    // A show is in progress when part of it is seen: 10 episodes with 4 unwatched counts, 10 with
    // all 10 unwatched does not, and neither does a show without an unwatched count. Such a card
    // was also counted as unwatched just above.
    if (!i.watched && ((show && i.unwatched_count && *i.unwatched_count < i.episode_count) ||
                       (i.kind == "movie" && i.progress > 0)))
      ++t.in_progress;
    if (show && i.is_new) ++t.new_episodes;
    if (show && followed && followed->contains(i.tmdb_id)) ++t.following;
    // A card without an arrival time is left out here, though it still counts in the other totals.
    if (!i.added_at.is_zero() && i.added_at >= month_start) ++t.added_this_month;
  }
  t.unmatched = static_cast<int64_t>(unmatched.size());
  for (const BrowseItem& i : unmatched) t.total_size += i.total_size;
  return t;
}

// The sets drop duplicates and give the order: genres by name, decades newest first. Ratings need
// sort_ratings afterwards because the set holds them alphabetically.
ItemFacets facets_of(std::span<const BrowseItem> items) {
  std::set<std::string> genres, ratings;
  std::set<int64_t, std::greater<>> decades;
  for (const BrowseItem& i : items) {
    genres.insert(i.genres.begin(), i.genres.end());
    // Whole-number division drops the last digit, so 1994 gives 1990. A card without a year adds
    // no decade.
    if (i.year > 0) decades.insert(i.year / 10 * 10);
    // An empty rating on a matched card is listed as "unrated"; unmatched cards are skipped so
    // that they alone do not bring that choice up.
    if (i.kind != "unmatched")
      ratings.insert(i.content_rating.empty() ? "unrated" : i.content_rating);
  }
  ItemFacets f;
  f.genres.assign(genres.begin(), genres.end());
  f.decades.assign(decades.begin(), decades.end());
  f.content_ratings.assign(ratings.begin(), ratings.end());
  sort_ratings(f.content_ratings);
  return f;
}

void sort_ratings(std::vector<std::string>& ratings) {
  // Ratings outside the table all share place 100, so the name breaks the tie and their order does
  // not depend on how they came in.
  std::stable_sort(ratings.begin(), ratings.end(), [](const std::string& a, const std::string& b) {
    const int pa = rating_place(a), pb = rating_place(b);
    return pa != pb ? pa < pb : a < b;
  });
}

// Gives local midnight on the first of t's month. In a zone that moves its clocks on 31 March, a
// call that afternoon first builds 1 March with the summer offset, sees that the offset in force
// then was the winter one, and builds the time again with that.
Time month_start(Time t) {
  const Time local = t.local();
  Time start = Time::from_civil(local.year(), local.month(), 1, 0, 0, 0, 0, local.offset());
  // The zone's offset at midnight may differ from now's (a change of clocks
  // inside the month).
  if (const int at_start = start.local().offset(); at_start != local.offset())
    start = Time::from_civil(local.year(), local.month(), 1, 0, 0, 0, 0, at_start);
  return start;
}

// Reorders the positions in at and leaves the cards where they are. Positions must be valid
// indexes into items; they may cover just a part of it.
void sort_positions_order(std::span<const BrowseItem> items, std::vector<uint32_t>& at,
                          std::string_view sort, std::string_view order, const TitleOrder& titles) {
  // Title order is the fallback: a sort name not listed here, the empty one included, is sorted by
  // title keys.
  const bool by_title = sort != "added" && sort != "year" && sort != "rating" &&
                        sort != "released" && sort != "runtime" && sort != "aired";
  // The comparison below puts titles in rising order and all other sorts greatest first. So "asc"
  // turns a year sort round but leaves a title sort alone, and "desc" does the opposite.
  const bool reversed = (order == "asc" && sort != "title") || (order == "desc" && sort == "title");
  // Sort keys once per position; places index both.
  std::vector<std::string> keys;
  if (by_title) {
    keys.reserve(at.size());
    for (uint32_t p : at) {
      const BrowseItem& i = items[p];
      keys.push_back(sorting::key(titles.of(i.kind, i.id, i.title)));
    }
  }
  auto less = [&](size_t a, size_t b) {
    const BrowseItem& x = items[at[a]];
    const BrowseItem& y = items[at[b]];
    if (by_title) return keys[a] < keys[b];
    if (sort == "added") return x.added_at > y.added_at;
    if (sort == "year") return x.year > y.year;
    if (sort == "rating") return x.rating > y.rating;
    if (sort == "released") return x.release_date > y.release_date;
    if (sort == "runtime") return x.runtime_min > y.runtime_min;
    return x.last_air_date > y.last_air_date;
  };
  std::vector<size_t> place(at.size());
  std::iota(place.begin(), place.end(), size_t{0});
  // Reversing swaps the arguments instead of flipping the finished list, so ties keep their
  // incoming order both ways: two films of 1999 that arrive as A, B stay A, B under "asc" and
  // "desc".
  std::stable_sort(place.begin(), place.end(),
                   [&](size_t a, size_t b) { return reversed ? less(b, a) : less(a, b); });
  // The places refer to the old order of at, so the result is built beside it and moved in at the
  // end; writing into at directly would overwrite positions still to be read.
  std::vector<uint32_t> sorted;
  sorted.reserve(at.size());
  for (size_t i : place) sorted.push_back(at[i]);
  at = std::move(sorted);
}

// Sorts positions first and then moves each card once, which spares moving whole cards during the
// sort. This relies on at holding every index exactly once, as a repeated one would read a card
// already moved from.
void sort_items_order(std::vector<BrowseItem>& items, std::string_view sort, std::string_view order,
                      const TitleOrder& titles) {
  std::vector<uint32_t> at(items.size());
  std::iota(at.begin(), at.end(), uint32_t{0});
  sort_positions_order(items, at, sort, order, titles);
  std::vector<BrowseItem> sorted;
  sorted.reserve(items.size());
  for (uint32_t i : at) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Gives the offset of the first card under each letter, counted over the list passed in, so it
// needs the whole sorted list and not a page. Letters A, A, B give A at 0 and B at 2. The set
// keeps a letter that turns up again later from getting a second entry.
std::vector<LetterOffset> letter_offsets(std::span<const BrowseItem> items) {
  std::vector<LetterOffset> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string letter = sorting::letter(items[i].sort_title);
    if (seen.insert(letter).second) out.push_back({std::move(letter), static_cast<int64_t>(i)});
  }
  return out;
}

namespace {

// A movie library's grid has no show cards, and a TV library's no movie
// cards: only their marks are read.
MarkedKinds grid_kinds(const db::Library& library) {
  if (library.type == "movie") return MarkedKinds::Movies;
  if (library.type == "tv") return MarkedKinds::Shows;
  return MarkedKinds::All;
}

// The sets the grid's filters and totals read, loaded once per request.
struct GridSets {
  std::optional<std::unordered_set<int64_t>> followed;
  std::optional<std::unordered_set<int64_t>> collection;
  // Null means the set was not loaded, which differs from a loaded set that is empty. The pointer
  // looks into this object, so the GridSets must outlive its use.
  const std::unordered_set<int64_t>* followed_set() const {
    return followed ? &*followed : nullptr;
  }
  const std::unordered_set<int64_t>* collection_set() const {
    return collection ? &*collection : nullptr;
  }
};

Result<GridSets> load_grid_sets(const Context& ctx, const GridQuery& in, int64_t person,
                                const db::Library& library, GridReads q) {
  GridSets s;
  // A TV library gets a follow set even when there is no person (0); it is then empty and no query
  // runs. Other libraries keep it unset.
  if (library.type == "tv") {
    s.followed.emplace();
    if (person != 0)
      for (int64_t id : TRY(q.get<db::ShowFollowQueries>().list_followed_tmdb_ids(ctx, person)))
        s.followed->insert(id);
  }
  // A collection with no movies in this library still yields a set, an empty one, and the
  // collection filter then keeps no card.
  if (in.collection != 0) {
    const auto ids = TRY(q.get<db::RelatedQueries>().list_library_collection_movie_ids(
        ctx, in.collection, library.id));
    s.collection.emplace(ids.begin(), ids.end());
  }
  return s;
}

// Clamping start first keeps the range inside the list: of 60 cards, offset 50 with limit 20 gives
// the last 10, and offset 80 gives an empty page. The total stays at 60 in both cases, as it
// describes the list before the cut.
void cut_page(ItemList& out, std::vector<BrowseItem> sorted, const GridQuery& in) {
  const size_t size = sorted.size();
  const size_t start = std::min(static_cast<size_t>(in.offset), size);
  const size_t end = std::min(size, start + static_cast<size_t>(in.limit));
  out.items.assign(std::make_move_iterator(sorted.begin() + static_cast<ptrdiff_t>(start)),
                   std::make_move_iterator(sorted.begin() + static_cast<ptrdiff_t>(end)));
  out.total = static_cast<int64_t>(size);
  out.limit = in.limit;
  out.offset = in.offset;
}

// The whole list as cards: gathered, limited, marked, counted, filtered,
// sorted, then cut.
Result<ItemList> gathered_items(const Context& ctx, const GridQuery& in, const db::Library& library,
                                GridReads q, const GridSources& d, const Viewing& viewing,
                                std::vector<BrowseItem> gathered, Time now) {
  // Limits come before everything else, so a card the viewer may not see adds nothing to totals,
  // facets or counts.
  std::vector<BrowseItem> matched = cards_in_limits(viewing.viewer, std::move(gathered));
  std::vector<BrowseItem> unmatched =
      TRY(unmatched_items(ctx, EpisodeGroups::Left, library, q, viewing.viewer, now));
  const auto marks = TRY(load_watch_marks(ctx, q, viewing, now, grid_kinds(library), d.snapshots));
  apply_marks(marks, matched);
  apply_marks(marks, unmatched);
  const GridSets sets = TRY(load_grid_sets(ctx, in, viewing.person, library, q));

  ItemList out;
  // Totals have to be taken after the marks are applied and before matched is moved into the joint
  // list on the next line.
  out.totals = totals_of(matched, unmatched, sets.followed_set(), month_start(now));
  std::vector<BrowseItem> all = std::move(matched);
  // Unmatched cards go last, and the stable sort then leaves them behind matched cards they tie
  // with. work_out_list places its unmatched cards to agree with this.
  all.insert(all.end(), std::make_move_iterator(unmatched.begin()),
             std::make_move_iterator(unmatched.end()));
  // Facets are read before any filter runs, so the choices offered do not shrink as filters are
  // picked.
  out.facets = facets_of(all);

  all = TRY(filter_items_more(ctx, in, std::move(all), library, q));
  FilteredItems kept =
      filter_items_with(std::move(all), in, sets.followed_set(), sets.collection_set());
  out.genre_counts = std::move(kept.genre_counts);
  out.content_rating_counts = std::move(kept.content_rating_counts);

  const TitleOrder order = TRY(load_title_order(ctx, q, d.articles));
  sort_titles(kept.items, order);
  sort_items_order(kept.items, in.sort, in.order, order);
  // Offsets count over the whole filtered list, so the letters are worked out before cut_page
  // takes the cards away. Other sort names get no letters, even those that fall back to title
  // order.
  if (in.sort == "title" && !kept.items.empty()) out.letters = letter_offsets(kept.items);
  cut_page(out, std::move(kept.items), in);
  return out;
}

// What the marks say of each card, one bit each, as WatchMarks::apply
// would leave the card.
enum MarkBit : uint8_t { kWatched = 1, kInProgress = 2, kNewShow = 4 };

// Gives one byte per index position, zero where no mark applies, so a card without marks reads as
// unwatched. The rules must match those by which totals_of judges marked cards.
std::vector<uint8_t> mark_bits(const GridIndex& index, const std::optional<WatchMarks>& marks,
                               Time now) {
  const auto& cards = index.cards();
  std::vector<uint8_t> bits(cards.size(), 0);
  // Without marks nothing can be watched or in progress, and a show's arrival date alone decides
  // whether it is new.
  if (!marks) {
    for (size_t at = 0; at < cards.size(); ++at)
      if (cards[at].show && arrived_lately(cards[at].added_at, now)) bits[at] |= kNewShow;
    return bits;
  }
  for (const MovieStates::State& s : marks->movie_states().all()) {
    const int64_t at = index.position(s.id);
    // Marks may name titles the index does not hold, and an id that belongs to a card of the other
    // kind must not mark it.
    if (at < 0 || cards[at].show) continue;
    const bool watched = s.completed;
    // Stopping 30 minutes into a film of 120 gives 0.25, in progress. An unknown length of 0 is
    // kept out of the division and counts as no progress; a completed film is not in progress
    // wherever it was stopped.
    double progress = 0;
    if (!watched && s.duration_ms > 0)
      progress = static_cast<double>(s.position_ms) / static_cast<double>(s.duration_ms);
    if (watched) bits[at] |= kWatched;
    if (!watched && progress > 0) bits[at] |= kInProgress;
  }
  for (const auto& [id, finished] : marks->shows) {
    const int64_t at = index.position(id);
    if (at < 0 || !cards[at].show) continue;
    // With 10 episodes, 4 finished leaves 6, fewer than 10, so the show is in progress; 0 finished
    // leaves 10 and sets no bit; 12 finished counts as watched. A show with no episodes gets
    // neither bit.
    const int64_t episodes = cards[at].episode_count;
    const bool watched = episodes > 0 && finished >= episodes;
    if (watched) bits[at] |= kWatched;
    if (!watched && std::max<int64_t>(episodes - finished, 0) < episodes) bits[at] |= kInProgress;
  }
  for (const auto& [id, fresh] : marks->new_shows) {
    const int64_t at = index.position(id);
    if (at < 0 || !cards[at].show) continue;
    // With marks, a recent arrival is not enough: the show also needs a count above zero in
    // new_shows.
    if (fresh > 0 && arrived_lately(cards[at].added_at, now)) bits[at] |= kNewShow;
  }
  return bits;
}

// Which genre numbers a typed genre names (any ASCII case).
std::vector<bool> genres_named(const GridIndex& index, std::string_view genre) {
  std::vector<bool> out(index.genre_names().size());
  // Several numbers can match when the index holds a genre in more than one spelling of case. A
  // name that matches none leaves every flag false, and then no card has the genre.
  for (size_t g = 0; g < out.size(); ++g) out[g] = iequals_ascii(index.genre_names()[g], genre);
  return out;
}

// named must have one flag per genre number of this index, as genres_named makes it; the lookup is
// unchecked.
bool has_any(const GridIndex& index, const GridIndex::Card& c, const std::vector<bool>& named) {
  for (uint16_t g : index.genres_of(c))
    if (named[g]) return true;
  return false;
}

// filter_items_more's filter over an indexed card.
bool keeps_card(const GridIndex& index, const GridIndex::Card& c, uint8_t bits,
                const TitleFilter& f, const TitleFacts& facts,
                const std::vector<std::vector<bool>>& genres) {
  // Once either bound is set, a card of unknown length is dropped. A show is measured by its usual
  // episode length from the loaded facts, not by its own runtime field, and one missing there
  // counts as 0.
  if (f.runtime_min != 0 || f.runtime_max != 0) {
    int64_t length = c.runtime_min;
    if (c.show) {
      auto it = facts.runtimes.find(c.id);
      length = it == facts.runtimes.end() ? 0 : it->second;
    }
    if (length <= 0) return false;
    if (f.runtime_min != 0 && length < f.runtime_min) return false;
    if (f.runtime_max != 0 && length > f.runtime_max) return false;
  }
  if (f.year_from != 0 && c.year < f.year_from) return false;
  // Year 0 means unknown and has to be tested by name here, since 0 would pass any upper bound.
  // The lower bound above drops it without help.
  if (f.year_to != 0 && (c.year == 0 || c.year > f.year_to)) return false;
  // Each entry stands for one asked genre with all its spellings, and the card must carry every
  // asked genre.
  for (const std::vector<bool>& named : genres)
    if (!has_any(index, c, named)) return false;
  // All the people asked for must be in the cast, not just one. A person with no loaded set drops
  // the card.
  for (int64_t person : f.people) {
    const auto& cast = c.show ? facts.show_cast : facts.movie_cast;
    auto it = cast.find(person);
    if (it == cast.end() || !it->second.contains(c.id)) return false;
  }
  if (f.watched == "watched") return (bits & kWatched) != 0;
  if (f.watched == "unwatched") return (bits & kWatched) == 0;
  if (f.watched == "inProgress") return (bits & kInProgress) != 0;
  return true;
}

// passes() over an indexed (so matched) card.
bool passes_card(std::span<const std::string> filters, const std::unordered_set<int64_t>* followed,
                 const GridIndex::Card& c, uint8_t bits) {
  for (const std::string& f : filters) {
    // A name not handled below leaves ok true and so asks nothing. The names add up: "4k" with
    // "hdr" keeps cards that have both.
    bool ok = true;
    if (f == "continuing") {
      ok = !c.ended;
    } else if (f == "ended") {
      ok = c.ended;
    } else if (f == "4k") {
      ok = c.uhd;
    } else if (f == "hdr") {
      ok = c.hdr;
    } else if (f == "unwatched") {
      ok = (bits & kWatched) == 0;
    } else if (f == "inProgress") {
      ok = (bits & kInProgress) != 0;
    } else if (f == "following") {
      ok = c.show && followed && followed->contains(c.tmdb_id);
    }
    if (!ok) return false;
  }
  return true;
}

// Whether the first stage's filters ask for anything.
bool asks_title_facts(const GridQuery& in, const TitleFilter& filter) {
  // work_out_list skips the whole first stage when this is false, and indexed_items keeps a list
  // only then. A new first-stage filter must be added here or it would have no effect on indexed
  // lists.
  return in.runtime_min != 0 || in.runtime_max != 0 || !in.people.empty() || !in.genres.empty() ||
         in.year_from != 0 || in.year_to != 0 || !filter.watched.empty();
}

// Whether a kept list was made from these marks.
bool same_marks(const GridList& l, const std::optional<WatchMarks>& marks) {
  if (!marks) return !l.marked;
  // The kept list holds the movie states weakly and compares them by identity. Once they are
  // freed, lock() gives null, which does not equal a live pointer, so the list is worked out anew.
  return l.marked && l.movie_states.lock() == marks->movies && l.shows == marks->shows &&
         l.new_shows == marks->new_shows;
}

// The first time after now at which a show card that counts as newly
// arrived stops counting; far off when none does.
Time new_until(const GridIndex& index, Time now) {
  // The new-episode total goes stale when a show stops counting as new, so the earliest such time
  // limits the kept list. It looks at all cards, hidden ones included, which can end a list early
  // but not late.
  Time until = now.add(std::chrono::hours(24 * 365 * 100));
  for (const GridIndex::Card& c : index.cards())
    if (c.show && arrived_lately(c.added_at, now))
      until = std::min(until, c.added_at.add(std::chrono::seconds(kNewArrivalSeconds)));
  return until;
}

// Gives a copy the kept list can own and compare. A null set stays nullopt, so it does not compare
// equal to an empty one.
std::optional<std::vector<int64_t>> sorted_ids(const std::unordered_set<int64_t>* ids) {
  if (!ids) return std::nullopt;
  std::vector<int64_t> out(ids->begin(), ids->end());
  std::sort(out.begin(), out.end());
  return out;
}

// The whole list of a request over the index: the filters, the order with
// the unmatched cards placed among the matched, and the counts, facets and
// letters that describe it. Only the list's own fields are set.
Result<GridList> work_out_list(const Context& ctx, const GridQuery& in, const db::Library& library,
                               GridReads q, const GridIndex& index, const CardColumns& items,
                               const UnmatchedCards& held_unmatched,
                               const std::vector<bool>* visible, const std::vector<uint8_t>& bits,
                               const GridSets& sets, Time month, bool skip) {
  // Everything about matched cards here shares one numbering: cards, bits, keep, visible and the
  // columns are all read with the same position.
  const auto& cards = index.cards();
  const size_t n = cards.size();
  const std::vector<BrowseItem>& unmatched = held_unmatched.items;
  std::vector<uint32_t> unmatched_at(unmatched.size());
  std::iota(unmatched_at.begin(), unmatched_at.end(), uint32_t{0});
  const auto* followed = sets.followed_set();

  // keep[at]: the card is still on the list at this stage. Bytes, not bits:
  // every stage reads and writes it once per card.
  std::vector<uint8_t> keep(n, 1);
  // A null visible hides nothing. Otherwise it must have an entry for each card, as the copy sets
  // no limit of its own.
  if (visible) std::copy(visible->begin(), visible->end(), keep.begin());

  GridList out;
  {
    ItemTotals& t = out.totals;
    // Counts before any filter has touched keep, by the same rules as totals_of, so the totals
    // describe all the viewer may see and not the current selection.
    for (size_t at = 0; at < n; ++at) {
      if (!keep[at]) continue;
      const GridIndex::Card& c = cards[at];
      ++t.items;
      t.episodes += c.episode_count;
      if (c.show && !c.ended) ++t.continuing;
      t.total_size += c.total_size;
      if ((bits[at] & kWatched) == 0) ++t.unwatched;
      if ((bits[at] & kInProgress) != 0) ++t.in_progress;
      if (c.show && (bits[at] & kNewShow) != 0) ++t.new_episodes;
      if (c.show && followed && followed->contains(c.tmdb_id)) ++t.following;
      if (!c.added_at.is_zero() && c.added_at >= month) ++t.added_this_month;
    }
    // With no matched cards passed in, totals_of returns just the unmatched count and size, which
    // are added to the sums above.
    const ItemTotals rest = totals_of({}, unmatched, followed, month);
    t.unmatched = rest.unmatched;
    t.total_size += rest.total_size;
  }
  {
    // Flags by number keep the pass over the cards cheap: names are looked up once per genre,
    // decade or rating afterwards, not once per card.
    std::vector<bool> genres(index.genre_names().size()), ratings(index.rating_names().size()),
        decades(index.decades().size());
    for (size_t at = 0; at < n; ++at) {
      if (!keep[at]) continue;
      const GridIndex::Card& c = cards[at];
      for (uint16_t g : index.genres_of(c)) genres[g] = true;
      if (c.decade != GridIndex::kNoDecade) decades[c.decade] = true;
      ratings[c.rating] = true;
    }
    // The unmatched cards' own, then every number seen, as facets_of gives them.
    ItemFacets f = facets_of(unmatched);
    // Sets merge a name found on both matched and unmatched cards into one entry and restore the
    // order that facets_of gives.
    std::set<std::string> genre_set(f.genres.begin(), f.genres.end());
    std::set<int64_t, std::greater<>> decade_set(f.decades.begin(), f.decades.end());
    std::set<std::string> rating_set(f.content_ratings.begin(), f.content_ratings.end());
    for (size_t g = 0; g < genres.size(); ++g)
      if (genres[g]) genre_set.insert(index.genre_names()[g]);
    for (size_t k = 0; k < decades.size(); ++k)
      if (decades[k]) decade_set.insert(index.decades()[k]);
    for (size_t r = 0; r < ratings.size(); ++r)
      if (ratings[r]) rating_set.insert(index.rating_names()[r]);
    out.facets.genres.assign(genre_set.begin(), genre_set.end());
    out.facets.decades.assign(decade_set.begin(), decade_set.end());
    out.facets.content_ratings.assign(rating_set.begin(), rating_set.end());
    sort_ratings(out.facets.content_ratings);
  }

  // The first stage, reading nothing unless one of its filters is asked.
  {
    const TitleFilter filter = filter_of(in);
    if (asks_title_facts(in, filter)) {
      const TitleFacts facts = TRY(load_title_facts(ctx, std::span(&library, 1), filter, q));
      // Unmatched cards are not in the index, so they go through the card version of the filter;
      // the matched ones below go through keeps_card.
      std::erase_if(unmatched_at, [&](uint32_t at) { return !filter.keeps(facts, unmatched[at]); });
      if (!filter.asks_nothing()) {
        std::vector<std::vector<bool>> genres;
        // Typed genres are turned into number flags once, which leaves no text to compare in the
        // loop over the cards.
        for (const std::string& g : filter.genres) genres.push_back(genres_named(index, g));
        for (size_t at = 0; at < n; ++at)
          if (keep[at] && !keeps_card(index, cards[at], bits[at], filter, facts, genres))
            keep[at] = 0;
      }
    }
  }

  // The second stage, counting genres and ratings on the way.
  FilteredPositions rest =
      filter_positions_with(unmatched, unmatched_at, in, followed, sets.collection_set());
  // The unmatched cards still on the list, as positions in the shared list.
  const std::vector<uint32_t>& kept_unmatched = rest.kept;
  size_t kept = 0;
  {
    // The request can name filters in a list and in a single field; both are joined and all of
    // them must pass.
    std::vector<std::string> named = in.filters;
    if (!in.filter.empty()) named.push_back(in.filter);
    std::vector<bool> rating_wanted(index.rating_names().size());
    bool any_rating = false;
    for (const std::string& r : in.content_rating) {
      const std::string_view t = trim(r);
      if (t.empty()) continue;
      // Set even when no card has this rating. Asking for one the index does not know therefore
      // keeps no matched card, while a list of blanks asks nothing.
      any_rating = true;
      for (size_t k = 0; k < rating_wanted.size(); ++k)
        if (index.rating_names()[k] == t) rating_wanted[k] = true;
    }
    const std::string text = to_lower_ascii(trim(in.q));
    // The index is asked for its lowered titles only when there is text to find; a null pointer
    // skips the test below.
    const TextList* lowered = text.empty() ? nullptr : &index.lowered_titles();
    const std::vector<bool> genre = genres_named(index, in.genre);
    const auto* collection = sets.collection_set();
    // Seen flags are kept apart from the counts so that a genre whose cards all fail a filter is
    // still listed with 0. Three dramas that all fail "4k" give Drama a count of 0, not a missing
    // entry.
    std::vector<bool> genre_seen(genre.size()), rating_seen(rating_wanted.size());
    std::vector<int64_t> genre_count(genre.size()), rating_count(rating_wanted.size());
    for (size_t at = 0; at < n; ++at) {
      if (!keep[at]) continue;
      // Cleared up front so that each early continue below drops the card; only one that reaches
      // the end is set again.
      keep[at] = 0;
      const GridIndex::Card& c = cards[at];
      for (uint16_t g : index.genres_of(c)) genre_seen[g] = true;
      rating_seen[c.rating] = true;
      if (!passes_card(named, followed, c, bits[at])) continue;
      if (in.collection != 0 && !(collection && collection->contains(c.id))) continue;
      // The end is open: decade 1990 keeps 1990 to 1999 and drops 2000. A card without a year is
      // dropped too.
      if (in.decade > 0 && (c.year < in.decade || c.year >= in.decade + 10)) continue;
      if (lowered && (*lowered)[at].find(text) == std::string::npos) continue;
      const bool genre_ok = in.genre.empty() || has_any(index, c, genre);
      const bool rating_ok = !any_rating || rating_wanted[c.rating];
      // Each count leaves out its own filter, to show what another choice would give. With genre
      // Drama and rating PG asked, a PG comedy adds to Comedy and a drama rated R adds to R, yet
      // neither card is kept.
      if (rating_ok)
        for (uint16_t g : index.genres_of(c)) ++genre_count[g];
      if (genre_ok) ++rating_count[c.rating];
      if (genre_ok && rating_ok) {
        keep[at] = 1;
        ++kept;
      }
    }
    out.genre_counts = std::move(rest.genre_counts);
    out.content_rating_counts = std::move(rest.content_rating_counts);
    // Adds to the unmatched cards' counts moved in just above, so the order matters. Indexing the
    // map also creates the entry when the count is 0.
    for (size_t g = 0; g < genre.size(); ++g)
      if (genre_seen[g]) out.genre_counts[index.genre_names()[g]] += genre_count[g];
    for (size_t r = 0; r < rating_seen.size(); ++r)
      if (rating_seen[r]) out.content_rating_counts[index.rating_names()[r]] += rating_count[r];
  }

  // The order: the index's for the matched cards, the unmatched ones
  // sorted alike and placed after the matched cards they tie with (the
  // gathered order puts them last).
  const GridSort sort = grid_sort(in.sort);
  const bool reversed =
      (in.order == "asc" && in.sort != "title") || (in.order == "desc" && in.sort == "title");
  // Holds every position of the index, dropped cards included, so the merge below still has to
  // test keep.
  const std::vector<uint32_t>& order = index.order(sort, reversed, skip);
  // The shared cards' sort titles and keys, made once a build; k is a place
  // among the cards still on the list.
  const std::vector<std::string>& unmatched_titles = held_unmatched.sort_titles(skip);
  const std::vector<std::string>* unmatched_keys =
      sort == GridSort::Title ? &held_unmatched.sort_keys(skip) : nullptr;
  // Two steps lead to a card: with kept_unmatched holding 2 and 5, k = 1 reads entry 5 of the
  // shared list.
  auto unmatched_title = [&](size_t k) -> const std::string& {
    return unmatched_titles[kept_unmatched[k]];
  };
  auto unmatched_key = [&](size_t k) {
    return unmatched_keys ? std::string_view((*unmatched_keys)[kept_unmatched[k]])
                          : std::string_view();
  };
  std::vector<size_t> unmatched_order(kept_unmatched.size());
  std::iota(unmatched_order.begin(), unmatched_order.end(), size_t{0});
  // Swaps the arguments when reversed, as sort_positions_order does, so that tied cards keep their
  // order in both directions.
  std::stable_sort(unmatched_order.begin(), unmatched_order.end(), [&](size_t a, size_t b) {
    const SortFacts x = sort_facts(unmatched[kept_unmatched[a]]);
    const SortFacts y = sort_facts(unmatched[kept_unmatched[b]]);
    return reversed ? grid_before(sort, y, unmatched_key(b), x, unmatched_key(a))
                    : grid_before(sort, x, unmatched_key(a), y, unmatched_key(b));
  });
  // Where each unmatched card goes in the index's order: after every
  // matched card it does not sort before.
  const TextList* matched_keys =
      sort == GridSort::Title && !kept_unmatched.empty() ? &index.title_keys(skip) : nullptr;
  std::vector<size_t> places;
  for (size_t k : unmatched_order) {
    const SortFacts u = sort_facts(unmatched[kept_unmatched[k]]);
    const std::string_view u_key = unmatched_key(k);
    // The value handed to the search, 0, is a dummy the comparison ignores; u is what is compared.
    // It finds the first matched card that sorts after u: with years 2005, 2001, 2001, 1990 in
    // order, an unmatched card of 2001 gets place 3. The index's order must follow the same
    // grid_before rule for this to hold.
    auto it = std::upper_bound(order.begin(), order.end(), uint32_t{0}, [&](uint32_t, uint32_t at) {
      const SortFacts m = items.sort_facts(at);
      const std::string_view m_key = matched_keys ? (*matched_keys)[at] : "";
      return reversed ? grid_before(sort, m, m_key, u, u_key)
                      : grid_before(sort, u, u_key, m, m_key);
    });
    // places runs parallel to unmatched_order, not to kept_unmatched, and does not decrease, since
    // both were sorted by the same rule. The merge relies on that.
    places.push_back(static_cast<size_t>(it - order.begin()));
  }

  const size_t total = kept + kept_unmatched.size();
  const bool with_letters = in.sort == "title" && total > 0;
  const std::vector<char>* letters = with_letters ? &index.letters(skip) : nullptr;
  std::vector<LetterOffset> letter_list;
  bool letter_seen[256] = {};
  out.entries.reserve(total);
  // e: a matched card's position, or an unmatched card's place among those
  // still on the list.
  auto take = [&](bool is_unmatched, size_t e) {
    if (letters) {
      const char l = is_unmatched ? sorting::letter(unmatched_title(e))[0] : (*letters)[e];
      // A plain char may be negative, so it is cast before it indexes the 256 flags.
      if (!letter_seen[static_cast<unsigned char>(l)]) {
        letter_seen[static_cast<unsigned char>(l)] = true;
        // The size before the entry is added is this card's offset in the finished list, so the
        // letter must be recorded before the push below.
        letter_list.push_back({std::string(1, l), static_cast<int64_t>(out.entries.size())});
      }
    }
    // One number holds either kind: an unmatched card's place in the shared list carries the
    // kUnmatched flag, which readers mask off, and a matched card's position stands as it is.
    out.entries.push_back(is_unmatched ? kept_unmatched[e] | GridList::kUnmatched
                                       : static_cast<uint32_t>(e));
  };
  size_t u = 0;
  // Merges the two orders. A place counts dropped matched cards as well, so the unmatched cards
  // due before position i are taken whether or not that card is kept.
  for (size_t i = 0; i < order.size(); ++i) {
    for (; u < unmatched_order.size() && places[u] <= i; ++u) take(true, unmatched_order[u]);
    if (keep[order[i]]) take(false, order[i]);
  }
  // Cards whose place is the end of the order come after every matched card, and this also serves
  // an index with no cards.
  for (; u < unmatched_order.size(); ++u) take(true, unmatched_order[u]);
  if (with_letters) out.letters = std::move(letter_list);
  return out;
}

// The same answer as gathered_items, worked out over the index's positions:
// the whole list kept with the index for the same question, marks, view
// and unmatched cards, or worked out from the marks as bits in one pass
// per stage over the visible cards; only the page's cards are copied.
Result<ItemList> indexed_items(const Context& ctx, const GridQuery& in, const db::Library& library,
                               GridReads q, const GridSources& d, const Viewing& viewing,
                               const LibraryCards& library_cards, Time now) {
  // The index must be present and usable, which grid_page checks before calling. The references
  // stay valid as long as the caller holds library_cards.
  const GridIndex& index = *library_cards.index;
  const CardColumns& items = library_cards.columns;

  const auto visible = index.visible(viewing.viewer);
  // The unmatched cards stay shared: nothing the stages read of them
  // depends on the request (marks and is_new only show on the page's).
  const auto held_unmatched = TRY(d.snapshots->unmatched(ctx, library, viewing.viewer));
  const std::vector<BrowseItem>& unmatched = held_unmatched->items;
  const auto marks = TRY(load_watch_marks(ctx, q, viewing, now, grid_kinds(library), d.snapshots));
  const GridSets sets = TRY(load_grid_sets(ctx, in, viewing.person, library, q));
  const bool skip = sorting::skip(d.articles);
  const Time month = month_start(now);

  // A list whose first stage reads title facts, or a collection's ids, is
  // worked out each time: those come from tables the index does not follow.
  const bool keepable = in.collection == 0 && !asks_title_facts(in, filter_of(in)) &&
                        index.size() < GridList::kUnmatched &&
                        unmatched.size() < GridList::kUnmatched;
  std::shared_ptr<const GridList> list;
  std::optional<std::vector<int64_t>> followed;
  if (keepable) {
    // Sorted once here, then used both to compare with kept lists and, if none fits, to describe
    // the new one.
    followed = sorted_ids(sets.followed_set());
    // A kept list fits only if all it was made from is unchanged. The month and the until time are
    // checked because totals count cards added this month and new shows; made_at turns a list away
    // if the clock has gone back.
    list = index.kept_list([&](const GridList& l) {
      // Held weakly and compared by identity: a freed or replaced set of unmatched cards matches
      // no longer, which matters because entries are places in that very set.
      const auto seen = l.unmatched.lock();
      return seen == held_unmatched && l.month == month && l.skip == skip &&
             (l.visible == visible || (l.visible && visible && *l.visible == *visible)) &&
             now >= l.made_at && now < l.until && same_marks(l, marks) && l.followed == followed &&
             same_list(l.query, in);
    });
  }
  if (!list) {
    const std::vector<uint8_t> bits = mark_bits(index, marks, now);
    auto made = std::make_shared<GridList>(
        TRY(work_out_list(ctx, in, library, q, index, items, *held_unmatched, visible.get(), bits,
                          sets, month, skip)));
    if (keepable) {
      made->query = in;
      // The list covers all pages, so the page's offset and limit are blanked in the question
      // stored with it.
      made->query.offset = made->query.limit = 0;
      if (marks) {
        made->marked = true;
        made->movie_states = marks->movies;
        made->shows = marks->shows;
        made->new_shows = marks->new_shows;
      }
      made->made_at = now;
      made->until = new_until(index, now);
      made->visible = visible;
      made->unmatched = held_unmatched;
      made->followed = std::move(followed);
      made->month = month;
      made->skip = skip;
      // Comes after all the fields are filled, since from here on the list may be shared with
      // other requests and is only read.
      index.keep_list(made);
    }
    list = std::move(made);
  }

  ItemList out;
  // These are copied, not moved, because the list may be kept and shared.
  out.totals = list->totals;
  out.facets = list->facets;
  out.letters = list->letters;
  out.genre_counts = list->genre_counts;
  out.content_rating_counts = list->content_rating_counts;
  const size_t total = list->entries.size();
  // Cuts the same range as cut_page, but over entries, so cards outside the page are not copied.
  const size_t first = std::min(static_cast<size_t>(in.offset), total);
  const size_t last = std::min(total, first + static_cast<size_t>(in.limit));
  const std::vector<std::string>& unmatched_titles = held_unmatched->sort_titles(skip);
  // Only the page's cards are copied and marked.
  out.items.reserve(last - first);
  for (size_t k = first; k < last; ++k) {
    const uint32_t e = list->entries[k];
    BrowseItem card =
        (e & GridList::kUnmatched) ? unmatched[e & ~GridList::kUnmatched] : items.card(e);
    // The stored cards serve requests at different times, so is_new is worked out at this
    // request's time.
    card.is_new = arrived_lately(card.added_at, now);
    out.items.push_back(std::move(card));
  }
  apply_marks(marks, out.items);
  // Walks the entries a second time in step with the page: entry k belongs to card k - first, so
  // out.items must still be in the order it was filled.
  for (size_t k = first; k < last; ++k) {
    const uint32_t e = list->entries[k];
    BrowseItem& card = out.items[k - first];
    card.sort_title = (e & GridList::kUnmatched) ? unmatched_titles[e & ~GridList::kUnmatched]
                                                 : index.sort_title(card, skip);
  }
  out.total = static_cast<int64_t>(total);
  out.limit = in.limit;
  out.offset = in.offset;
  return out;
}

}  // namespace

// Without snapshots the rows are read afresh; with them, the cached cards are used, through the
// index when there is a usable one. Any failed read is returned as an error and no partial page is
// given.
Result<ItemList> grid_page(const Context& ctx, GridReads q, const GridSources& sources,
                           const Viewing& viewing, const db::Library& library,
                           const GridQuery& query, Time now) {
  if (!sources.snapshots)
    return gathered_items(ctx, query, library, q, sources, viewing,
                          TRY(library_items(ctx, library, q, now)), now);
  const auto cards = TRY(sources.snapshots->cards(ctx, library.id, library.type));
  if (cards->index && cards->index->usable())
    return indexed_items(ctx, query, library, q, sources, viewing, *cards, now);
  // The fallback works on its own vector of cards, whose is_new is set again below because time
  // has passed since the snapshot was made.
  std::vector<BrowseItem> gathered = cards->columns.all();
  for (BrowseItem& i : gathered) i.is_new = arrived_lately(i.added_at, now);
  return gathered_items(ctx, query, library, q, sources, viewing, std::move(gathered), now);
}

}  // namespace vc::catalogue
