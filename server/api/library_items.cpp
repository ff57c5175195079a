/*
 * Builds the library grid's reply and the helpers that count, sort and index its cards. The
 * handler gathers matched cards from the shared snapshot or the database, trims them to the
 * viewer's limits, adds the unmatched ones and applies the watch marks. Totals and facets are
 * taken next, while the list is still unfiltered; then come the filters, the sort, the letters and
 * the page. That order matters: counting before the marks or the limits would give wrong numbers,
 * and the letters need the final order.
 */
#include "api/library_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "api/auth_guards.h"
#include "api/catalogue_snapshot.h"
#include "api/library_filters.h"
#include "api/limits_checks.h"
#include "api/operation.h"
#include "api/problem.h"
#include "api/unmatched_items.h"
#include "auth/request_credentials.h"
#include "base/text.h"
#include "db/queries.h"
#include "sorting/sorting.h"

namespace vc::api {
namespace {

// Movie ratings take places 1 to 5 and TV ratings 11 to 16, so the two scales never mix. A rating
// not in the table gets 100, after both, and "unrated" gets 1000, after everything. The match is
// exact, so "pg" counts as unknown.
int rating_place(std::string_view r) {
  static constexpr std::pair<std::string_view, int> kPlaces[] = {
      {"G", 1},      {"PG", 2},    {"PG-13", 3},  {"R", 4},      {"NC-17", 5},  {"TV-Y", 11},
      {"TV-Y7", 12}, {"TV-G", 13}, {"TV-PG", 14}, {"TV-14", 15}, {"TV-MA", 16}, {"unrated", 1000},
  };
  for (const auto& [name, place] : kPlaces)
    if (name == r) return place;
  return 100;
}

// Any other status, an empty one included, makes a show count as continuing in totals_of.
bool is_ended(std::string_view status) {
  return status == "Ended" || status == "Canceled";
}

}  // namespace

// Keeps the order of the query. A type other than "movie" or "tv" is an internal error, not an
// empty list.
Result<std::vector<BrowseItem>> library_items(const Context& ctx, const db::Library& library,
                                              const db::Queries& q, Time now) {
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

// A null followed means that following is not counted at all. The cards must already carry the
// viewer's watch marks, since watched, unwatched_count and progress are read here.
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
    // A show is in progress once some but not all of its episodes are watched: with 10 episodes, 4
    // unwatched counts, while 10 unwatched means not started. A show whose unwatched_count is not
    // set is left out. A movie needs progress above 0.
    if (!i.watched && ((show && i.unwatched_count && *i.unwatched_count < i.episode_count) ||
                       (i.kind == "movie" && i.progress > 0)))
      ++t.in_progress;
    if (show && i.is_new) ++t.new_episodes;
    if (show && followed && followed->contains(i.tmdb_id)) ++t.following;
    // A card with no added time is skipped.
    if (!i.added_at.is_zero() && i.added_at >= month_start) ++t.added_this_month;
  }
  t.unmatched = static_cast<int64_t>(unmatched.size());
  for (const BrowseItem& i : unmatched) t.total_size += i.total_size;
  return t;
}

// The sets drop duplicates and give the order: genres by byte order, decades from the newest down.
ItemFacets facets_of(std::span<const BrowseItem> items) {
  std::set<std::string> genres, ratings;
  std::set<int64_t, std::greater<>> decades;
  for (const BrowseItem& i : items) {
    genres.insert(i.genres.begin(), i.genres.end());
    // Integer division cuts the last digit: 1994 / 10 * 10 is 1990. A year of 0 means none is
    // known and adds no decade.
    if (i.year > 0) decades.insert(i.year / 10 * 10);
    // Unmatched cards are skipped, or they would add "unrated" to the menu of a library whose
    // titles all have a rating.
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

// Example: unrated, TV-14, 12A, R becomes R, TV-14, 12A, unrated. Places in the table are unique,
// so byte order decides only between ratings that are not in it.
void sort_ratings(std::vector<std::string>& ratings) {
  std::stable_sort(ratings.begin(), ratings.end(), [](const std::string& a, const std::string& b) {
    const int pa = rating_place(a), pb = rating_place(b);
    return pa != pb ? pa < pb : a < b;
  });
}

Time month_start(Time t) {
  const Time local = t.local();
  // The first try uses today's offset. On 20 March in New York that is -4 hours, but 1 March still
  // had -5, so the result would be 23:00 on the last day of February. The second try, with the
  // offset found there, gives the true midnight.
  Time start = Time::from_civil(local.year(), local.month(), 1, 0, 0, 0, 0, local.offset());
  // The zone's offset at midnight may differ from now's (a change of clocks
  // inside the month).
  if (const int at_start = start.local().offset(); at_start != local.offset())
    start = Time::from_civil(local.year(), local.month(), 1, 0, 0, 0, 0, at_start);
  return start;
}

void sort_items_order(std::vector<BrowseItem>& items, std::string_view sort, std::string_view order,
                      const TitleOrder& titles) {
  // Any other key is sorted by title, so less can end with aired as the one key left.
  const bool by_title = sort != "added" && sort != "year" && sort != "rating" &&
                        sort != "released" && sort != "runtime" && sort != "aired";
  // Titles run upwards by nature and the other keys downwards, so only "desc" on title or "asc" on
  // another key turns the order round.
  const bool reversed = (order == "asc" && sort != "title") || (order == "desc" && sort == "title");
  // Sort keys once per item; positions index both.
  std::vector<std::string> keys;
  if (by_title) {
    keys.reserve(items.size());
    for (const BrowseItem& i : items)
      keys.push_back(sorting::key(titles.of(i.kind, i.id, i.title)));
  }
  auto less = [&](size_t a, size_t b) {
    const BrowseItem& x = items[a];
    const BrowseItem& y = items[b];
    if (by_title) return keys[a] < keys[b];
    if (sort == "added") return x.added_at > y.added_at;
    if (sort == "year") return x.year > y.year;
    if (sort == "rating") return x.rating > y.rating;
    if (sort == "released") return x.release_date > y.release_date;
    if (sort == "runtime") return x.runtime_min > y.runtime_min;
    return x.last_air_date > y.last_air_date;
  };
  // Positions are sorted instead of the cards, because keys and items must keep matching while
  // less reads both.
  std::vector<size_t> at(items.size());
  std::iota(at.begin(), at.end(), size_t{0});
  // Reversing swaps the arguments rather than turning the finished list round, so cards with equal
  // keys keep their incoming order in both directions: two films of 1999 stay as they came.
  std::stable_sort(at.begin(), at.end(),
                   [&](size_t a, size_t b) { return reversed ? less(b, a) : less(a, b); });
  std::vector<BrowseItem> sorted;
  sorted.reserve(items.size());
  // Each position occurs once in at, so no card is moved from twice.
  for (size_t i : at) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// For cards under A, A, B this gives A at 0 and B at 2. A letter that turns up again further down
// keeps its first index. It works for a reversed list too, where the letters come out in the
// reversed order.
std::vector<LetterOffset> letter_offsets(std::span<const BrowseItem> items) {
  std::vector<LetterOffset> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string letter = sorting::letter(items[i].sort_title);
    if (seen.insert(letter).second) out.push_back({std::move(letter), static_cast<int64_t>(i)});
  }
  return out;
}

// The handler copies d, but what its pointers and its clock reference point to must outlive the
// api.
void register_rows(Api& api, const RowsDeps& d) {
  api.op<ItemsInput, ItemList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/items",
       .id = "listLibraryItems",
       .summary = "Browse a library's movies or shows with sorting and filters",
       .description = "Counts, facets, totals and letters describe the whole library or the whole "
                      "filtered list, never only the page.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const ItemsInput& in) -> Result<ItemList> {
        if (!d.queries) return fail(problem(503, "the catalogue is not available"));
        const Context& ctx = call.ctx();
        const db::Queries& q = *d.queries;
        // The frame checks the single filter; list entries are checked here.
        static const std::vector<std::string_view> named = detail::split_one_of(kNamedFilters);
        // Checked before the library is read, so a wrong name is answered without a query.
        for (const std::string& f : in.filters)
          if (std::find(named.begin(), named.end(), f) == named.end())
            return fail(problem(422, fmt::format("filters: {} is not a named filter", quote(f))));
        const db::Library library = TRY(get_library(ctx, in.id, q));
        // Read once, so that new marks and the start of the month rest on the same moment.
        const Time now = d.clock.now();

        std::vector<BrowseItem> gathered;
        if (d.snapshots) {
          const auto cards = TRY(d.snapshots->cards(ctx, library.id, library.type));
          // Copied, because the snapshot is shared between requests while the cards are marked and
          // moved from below.
          gathered = cards->items;
          // Being new depends on the time of the request, so it is worked out again for the shared
          // cards.
          for (BrowseItem& i : gathered) i.is_new = arrived_lately(i.added_at, now);
        } else {
          gathered = TRY(library_items(ctx, library, q, now));
        }
        // Trimmed before anything is counted, so that totals, facets and letters give no hint of a
        // hidden title.
        std::vector<BrowseItem> matched = browse_items_in_limits(ctx, std::move(gathered));
        std::vector<BrowseItem> unmatched =
            TRY(unmatched_items(ctx, EpisodeGroups::Left, library, q, now));
        const auto marks = TRY(load_watch_marks(ctx, q, now));
        apply_marks(marks, matched);
        apply_marks(marks, unmatched);

        // Unset outside TV libraries, which gives a null followed_set below. In a TV library the
        // set exists even if it is empty, as for a request without a user.
        std::optional<std::unordered_set<int64_t>> followed;
        if (library.type == "tv") {
          followed.emplace();
          if (const auth::User* user = auth::user_from(ctx))
            for (int64_t id : TRY(q.list_followed_tmdb_ids(ctx, user->id))) followed->insert(id);
        }
        // Likewise unset when no collection was asked for, but empty when the library has none of
        // its movies; the filter gets a null pointer only in the first case.
        std::optional<std::unordered_set<int64_t>> collection;
        if (in.collection != 0) {
          const auto ids =
              TRY(q.list_library_collection_movie_i_ds(ctx, in.collection, library.id));
          collection.emplace(ids.begin(), ids.end());
        }
        const auto* followed_set = followed ? &*followed : nullptr;

        ItemList out;
        // Has to come before the two lists are moved into one, as totals_of counts them
        // differently.
        out.totals = totals_of(matched, unmatched, followed_set, month_start(now));
        std::vector<BrowseItem> all = std::move(matched);
        all.insert(all.end(), std::make_move_iterator(unmatched.begin()),
                   std::make_move_iterator(unmatched.end()));
        out.facets = facets_of(all);

        all = TRY(filter_items_more(ctx, in, std::move(all), library, q));
        FilteredItems kept = filter_items_with(std::move(all), in, followed_set,
                                               collection ? &*collection : nullptr);
        out.genre_counts = std::move(kept.genre_counts);
        out.content_rating_counts = std::move(kept.content_rating_counts);

        const TitleOrder order = TRY(load_title_order(ctx, q, d.articles));
        // Both sorts come before letter_offsets, which reads sort_title and the final positions.
        // sort_items_order is stable, so ties keep the order this call leaves.
        sort_titles(kept.items, order);
        sort_items_order(kept.items, in.sort, in.order, order);
        if (in.sort == "title" && !kept.items.empty()) out.letters = letter_offsets(kept.items);

        const size_t size = kept.items.size();
        // Both ends are held to the size of the list. With 250 items, offset 200 and limit 100
        // give items 200 to 249, and offset 300 gives an empty page rather than an error.
        const size_t start = std::min(static_cast<size_t>(in.offset), size);
        const size_t end = std::min(size, start + static_cast<size_t>(in.limit));
        out.items.assign(
            std::make_move_iterator(kept.items.begin() + static_cast<ptrdiff_t>(start)),
            std::make_move_iterator(kept.items.begin() + static_cast<ptrdiff_t>(end)));
        out.total = static_cast<int64_t>(size);
        out.limit = in.limit;
        out.offset = in.offset;
        return out;
      });
}

}  // namespace vc::api
