/*
 * Turns a library's card columns into numbered lookup tables and sorted lists of positions, all of
 * which refer to a card by its place in the gathered columns. The constructor fills the tables
 * once, and everything expensive waits in a slot that std::call_once fills on first use, title
 * orders and letters drawing on the title keys. When a previous index is given, its finished slots
 * are reworked into this one instead of being computed again. After construction only the lazy
 * slots and the two short lists under mu_ change, so const calls may come from several threads.
 * The columns are held by reference and have to outlive the index.
 */
#include "catalogue/library_items_index.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "access/viewer.h"
#include "base/text.h"
#include "catalogue/grid_list.h"
#include "sorting/sorting.h"

namespace vc::catalogue {
namespace {

// Views kept per set of cards: a household has a few limited people.
constexpr size_t kKeptViews = 8;
// Whole grid lists kept per set of cards: the sorts and filters a few
// people page through (about 4 bytes a card each).
constexpr size_t kKeptLists = 8;

size_t text_bytes(const std::string& s) {
  // A capacity up to 15 is taken to sit inside the string object, which the caller already counts
  // by sizeof. Beyond that the heap block is added with its terminator: capacity 30 counts 31
  // bytes.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

}  // namespace

// An unknown or empty name falls through to Title; no error is reported.
GridSort grid_sort(std::string_view sort) {
  if (sort == "added") return GridSort::Added;
  if (sort == "year") return GridSort::Year;
  if (sort == "rating") return GridSort::Rating;
  if (sort == "released") return GridSort::Released;
  if (sort == "runtime") return GridSort::Runtime;
  if (sort == "aired") return GridSort::Aired;
  return GridSort::Title;
}

// Titles ascend while the other keys descend, so newest, highest and longest come first. Each
// comparison is strict: cards with equal keys give false both ways round, which is how
// carried_order recognises a tie.
bool grid_before(GridSort sort, const SortFacts& x, std::string_view x_key, const SortFacts& y,
                 std::string_view y_key) {
  switch (sort) {
    case GridSort::Title:
      return x_key < y_key;
    case GridSort::Added:
      return x.added_at > y.added_at;
    case GridSort::Year:
      return x.year > y.year;
    case GridSort::Rating:
      return x.rating > y.rating;
    case GridSort::Released:
      return x.release_date > y.release_date;
    case GridSort::Runtime:
      return x.runtime_min > y.runtime_min;
    case GridSort::Aired:
      return x.last_air_date > y.last_air_date;
  }
  return false;
}

GridIndex::GridIndex(const CardColumns& items, std::unordered_map<int64_t, std::string> stored,
                     const GridIndex* previous)
    : items_(items), stored_(std::move(stored)) {
  // Leaving here keeps every table empty, so size() is 0 whatever the columns hold; check usable()
  // before reading anything else.
  if (!items.complete()) {
    usable_ = false;
    return;
  }
  // The first pass only collects distinct names, because a name's number is its rank in the
  // finished sorted set and cannot be known until every card has been seen.
  std::set<std::string_view> genres, ratings;
  std::set<int64_t> decades;
  for (size_t at = 0; at < items.size(); ++at) {
    for (const std::string& g : items.genres(at)) genres.insert(g);
    const std::string_view rating = items.content_rating(at);
    ratings.insert(rating.empty() ? std::string_view("unrated") : rating);
    if (items.year(at) > 0) decades.insert(items.year(at) / 10 * 10);
  }
  // Numbers that fit the card's fields; a library beyond them is indexed
  // by the general path instead.
  if (genres.size() >= 0xFFFF || ratings.size() >= 0xFFFF || decades.size() >= kNoDecade ||
      items.size() >= 0xFFFFFFFFu) {
    // Decade numbers have to stay below kNoDecade, which marks a card without a year, and
    // positions have to fit in uint32_t.
    usable_ = false;
    return;
  }
  genre_names_.assign(genres.begin(), genres.end());
  rating_names_.assign(ratings.begin(), ratings.end());
  decades_.assign(decades.begin(), decades.end());
  // The search finds an exact match because every name asked for was collected in the first pass.
  // With the names Action, Comedy and Drama, "Drama" gets 2. A name not in the list would silently
  // get its neighbour's number.
  auto number = [](const auto& names, std::string_view name) {
    return static_cast<uint16_t>(std::lower_bound(names.begin(), names.end(), name) -
                                 names.begin());
  };
  cards_.reserve(items.size());
  std::vector<uint16_t> own;
  for (size_t at = 0; at < items.size(); ++at) {
    own.clear();
    for (const std::string& g : items.genres(at)) own.push_back(number(genre_names_, g));
    // Sorting puts repeats side by side for unique, so a genre listed twice on a card counts once.
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    const std::string_view rating = items.content_rating(at);
    const std::string_view status = items.status(at);
    const int64_t year = items.year(at);
    // The index's numbers are some of the columns' 32-bit ones.
    if (items.wide(at)) usable_ = false;
    // genres_at is the length of genre_ids_ before this card's numbers are appended below, so the
    // append has to come after. If the first card has two genres, its slice starts at 0 and the
    // next card's at 2. For a wide card the casts may cut numbers, but usable_ is already false by
    // then.
    Card c{.id = items.id(at),
           .total_size = items.total_size(at),
           .added_at = items.added_at(at),
           .tmdb_id = static_cast<int32_t>(items.tmdb_id(at)),
           .year = static_cast<int32_t>(year),
           .episode_count = static_cast<int32_t>(items.episode_count(at)),
           .runtime_min = static_cast<int32_t>(items.runtime_min(at)),
           .genres_at = static_cast<uint32_t>(genre_ids_.size()),
           .genres_count = static_cast<uint16_t>(std::min<size_t>(own.size(), 0xFFFF)),
           .rating = number(rating_names_, rating.empty() ? "unrated" : rating),
           .decade = kNoDecade,
           .show = items.kind(at) == "show",
           .ended = status == "Ended" || status == "Canceled",
           .uhd = items.quality(at) == "4K",
           .hdr = items.hdr(at)};
    // 1994 / 10 * 10 is 1990; with decades 1980, 1990 and 2000 the card gets 1. A year of zero or
    // less keeps kNoDecade.
    if (year > 0)
      c.decade = static_cast<uint16_t>(
          std::lower_bound(decades_.begin(), decades_.end(), year / 10 * 10) - decades_.begin());
    genre_ids_.insert(genre_ids_.end(), own.begin(), own.end());
    cards_.push_back(c);
  }
  // An id listed twice makes the index stand aside: a place by id would
  // have to pick one of its cards.
  bool repeats = false;
  dense_ = DensePlaces::of(
      cards_.size(), [&](size_t at) { return cards_[at].id; }, &repeats);
  if (repeats) usable_ = false;
  if (dense_.empty()) {
    by_id_.reserve(cards_.size());
    for (size_t at = 0; at < cards_.size(); ++at)
      by_id_.emplace_back(cards_[at].id, static_cast<uint32_t>(at));
    // Pairs sort by id first, so equal ids become neighbours and the loop below needs to compare
    // only adjacent entries.
    std::sort(by_id_.begin(), by_id_.end());
    for (size_t k = 1; k < by_id_.size(); ++k)
      if (by_id_[k].first == by_id_[k - 1].first) usable_ = false;
  }
  genre_ids_.shrink_to_fit();
  // Only this library's stored sort titles are asked for.
  std::erase_if(stored_, [&](const auto& e) { return position(e.first) < 0; });
  // This comes last because it calls position() and reads stored_, which must be final. Both
  // indexes have to be usable, since matching old cards to new ones relies on each id having one
  // place. The previous index is needed only during this call.
  if (previous && usable_ && previous->usable_) carry_over(*previous);
}

// A false answer only costs computing the key again. When both cards have a typed sort title, a
// changed display title does not matter; when just one has, the answer is false even if the
// resulting keys would be equal.
bool GridIndex::same_sort_source(const Before& before, size_t at) const {
  const int64_t was = before.was[at];
  if (was < 0) return false;
  const CardColumns& old_items = before.index.items_;
  const auto w = static_cast<size_t>(was);
  const auto old_stored = before.index.stored_.find(old_items.id(w));
  const auto stored = stored_.find(items_.id(at));
  const bool had = old_stored != before.index.stored_.end();
  if (had != (stored != stored_.end())) return false;
  return had ? old_stored->second == stored->second : old_items.title(w) == items_.title(at);
}

void GridIndex::carry_over(const GridIndex& previous) {
  Before before{.index = previous, .was = std::vector<int64_t>(items_.size())};
  int64_t last = -1;
  for (size_t at = 0; at < items_.size(); ++at) {
    const int64_t was = previous.position(items_.id(at));
    before.was[at] = was;
    if (was < 0) continue;
    // Old positions must rise through the new list. Positions 0, -1, 2 (one card arrived, one
    // gone) keep the order; 1, 0 (two cards swapped) break it.
    if (was <= last) before.same_order = false;
    last = was;
  }
  for (size_t skip = 0; skip < 2; ++skip) {
    const auto& old_keys = previous.title_keys_[skip];
    // The acquire load pairs with the release store made once the value was complete, so an old
    // list still being filled by another thread is skipped, never read half done.
    if (!old_keys.ready.load(std::memory_order_acquire)) continue;
    auto& slot = title_keys_[skip];
    // Filling the slot through its own once flag marks it as done, so a later title_keys() call
    // returns this list and does not rebuild it.
    std::call_once(slot.once, [&] {
      slot.value.reserve(items_.size(), old_keys.value.bytes());
      for (size_t at = 0; at < items_.size(); ++at)
        if (same_sort_source(before, at))
          slot.value.push_back(old_keys.value[static_cast<size_t>(before.was[at])]);
        else
          slot.value.push_back(
              sorting::key(sort_title(items_.id(at), items_.title(at), skip != 0)));
      slot.value.shrink();
      slot.ready.store(true, std::memory_order_release);
    });
  }
  // Ties keep the gathered order: an order is carried over only while the
  // cards both hold are gathered in the same order as before.
  if (!before.same_order) return;
  for (size_t skip = 0; skip < 2; ++skip) {
    for (size_t sort = 0; sort < kSorts; ++sort) {
      const auto grid = static_cast<GridSort>(sort);
      if (skip == 1 && grid != GridSort::Title) continue;  // one slot serves both switches
      // carried_order reads title_keys_ directly without making them, so the key loop above has to
      // run before this one, and a title order without carried keys is left to first use.
      if (grid == GridSort::Title && !title_keys_[skip].ready.load(std::memory_order_acquire))
        continue;
      for (size_t reversed = 0; reversed < 2; ++reversed) {
        const auto& old_slot = previous.orders_[skip][sort][reversed];
        if (!old_slot.ready.load(std::memory_order_acquire)) continue;
        auto& slot = orders_[skip][sort][reversed];
        std::call_once(slot.once, [&] {
          slot.value = carried_order(before, grid, reversed != 0, skip != 0, old_slot.value);
          slot.ready.store(true, std::memory_order_release);
        });
      }
    }
  }
}

// Splits the cards into those that still sort as before, taken in their old order, and the rest,
// which are sorted alone and merged in. Say the years at positions 0, 1, 2 were 1990, 1980, 2001,
// giving the order 2, 0, 1. If card 0 becomes 1970, kept is 2, 1, moved is 0, and the result is 2,
// 1, 0.
std::vector<uint32_t> GridIndex::carried_order(const Before& before, GridSort sort, bool reversed,
                                               bool skip,
                                               const std::vector<uint32_t>& old_order) const {
  const GridIndex& previous = before.index;
  const bool by_title = sort == GridSort::Title;
  const TextList* keys = by_title ? &title_keys_[skip ? 1 : 0].value : nullptr;
  const TextList* old_keys = by_title ? &previous.title_keys_[skip ? 1 : 0].value : nullptr;
  auto key = [&](uint32_t at) { return keys ? (*keys)[at] : std::string_view(); };
  auto before_in_sort = [&](const SortFacts& x, std::string_view x_key, const SortFacts& y,
                            std::string_view y_key) {
    return reversed ? grid_before(sort, y, y_key, x, x_key) : grid_before(sort, x, x_key, y, y_key);
  };
  // The order stable_sort gives: the sort's, then the gathered position.
  auto earlier = [&](uint32_t a, uint32_t b) {
    // The position decides ties, so no two different cards compare equal and plain std::sort gives
    // the same result as a stable sort.
    const SortFacts fa = items_.sort_facts(a), fb = items_.sort_facts(b);
    if (before_in_sort(fa, key(a), fb, key(b))) return true;
    if (before_in_sort(fb, key(b), fa, key(a))) return false;
    return a < b;
  };
  // A card keeps its place when it sorts as its previous self did: neither
  // sorts before the other.
  const size_t n = items_.size();
  // Maps an old position to the new one. It stays -1 for a card that is gone or has to be placed
  // again, and the walk over old_order drops those.
  std::vector<int64_t> now_at(previous.items_.size(), -1);
  std::vector<uint32_t> moved;
  for (size_t at = 0; at < n; ++at) {
    const int64_t was = before.was[at];
    if (was >= 0) {
      const auto w = static_cast<size_t>(was);
      const SortFacts old_item = previous.items_.sort_facts(w);
      const SortFacts item = items_.sort_facts(at);
      const std::string_view old_key = old_keys ? (*old_keys)[w] : "";
      const auto a = static_cast<uint32_t>(at);
      if (!before_in_sort(old_item, old_key, item, key(a)) &&
          !before_in_sort(item, key(a), old_item, old_key)) {
        now_at[w] = static_cast<int64_t>(at);
        continue;
      }
    }
    moved.push_back(static_cast<uint32_t>(at));
  }
  std::vector<uint32_t> kept;
  kept.reserve(n - moved.size());
  for (uint32_t w : old_order)
    if (now_at[w] >= 0) kept.push_back(static_cast<uint32_t>(now_at[w]));
  std::sort(moved.begin(), moved.end(), earlier);
  std::vector<uint32_t> out(n);
  // std::merge needs both lists sorted by `earlier`. For kept this holds because each card ties
  // with its previous self and carry_over has checked that the shared cards keep their gathered
  // order. Every card is in exactly one list, so out is filled completely.
  std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), out.begin(), earlier);
  return out;
}

// The extra eighth is slack: 800 bytes of titles and length bytes reserve 900.
size_t GridIndex::title_bytes() const {
  // Each with its length byte; a key or a typed sort title may differ a little.
  size_t n = 0;
  for (size_t at = 0; at < items_.size(); ++at) n += items_.title(at).size() + 1;
  return n + n / 8;
}

int64_t GridIndex::position(int64_t id) const {
  if (!dense_.empty()) return dense_.place(id);
  // Position 0 is the smallest a pair can hold, so the search lands on the id's entry if there is
  // one, and otherwise on the next larger id or the end.
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, uint32_t>(id, 0));
  return it != by_id_.end() && it->first == id ? static_cast<int64_t>(it->second) : -1;
}

std::string GridIndex::sort_title(const BrowseItem& item, bool skip) const {
  return sort_title(item.id, item.title, skip);
}

// A typed sort title is returned as it stands and the article switch does not touch it: "The Zed"
// typed by an admin keeps its article even with skip on.
std::string GridIndex::sort_title(int64_t id, std::string_view title, bool skip) const {
  if (auto it = stored_.find(id); it != stored_.end()) return it->second;
  return sorting::title(title, skip);
}

const std::vector<uint32_t>& GridIndex::order(GridSort sort, bool reversed, bool skip) const {
  const bool by_title = sort == GridSort::Title;
  // Only title orders depend on the article switch; other sorts use the first slot whatever skip
  // says. The returned reference stays valid as long as the index, because a filled slot is not
  // written again.
  auto& slot = orders_[by_title && skip ? 1 : 0][static_cast<size_t>(sort)][reversed ? 1 : 0];
  std::call_once(slot.once, [&] {
    const TextList* title_keys = by_title ? &this->title_keys(skip) : nullptr;
    auto key = [&](uint32_t at) { return by_title ? (*title_keys)[at] : std::string_view(); };
    std::vector<uint32_t>& at = slot.value;
    at.resize(items_.size());
    std::iota(at.begin(), at.end(), uint32_t{0});
    // Reversing swaps the arguments instead of turning the finished list round, so ties keep their
    // gathered order both ways: two cards of the same year at positions 0 and 1 stay 0, 1 in
    // either direction.
    std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
      const SortFacts fa = items_.sort_facts(a), fb = items_.sort_facts(b);
      return reversed ? grid_before(sort, fb, key(b), fa, key(a))
                      : grid_before(sort, fa, key(a), fb, key(b));
    });
    slot.ready.store(true, std::memory_order_release);
  });
  return slot.value;
}

const TextList& GridIndex::title_keys(bool skip) const {
  auto& slot = title_keys_[skip ? 1 : 0];
  std::call_once(slot.once, [&] {
    slot.value.reserve(items_.size(), title_bytes());
    for (size_t at = 0; at < items_.size(); ++at)
      slot.value.push_back(sorting::key(sort_title(items_.id(at), items_.title(at), skip)));
    slot.value.shrink();
    slot.ready.store(true, std::memory_order_release);
  });
  return slot.value;
}

const std::vector<char>& GridIndex::letters(bool skip) const {
  auto& slot = letters_[skip ? 1 : 0];
  std::call_once(slot.once, [&] {
    // sorting::letter of the sort title, read off its key.
    const TextList& keys = title_keys(skip);
    slot.value.reserve(keys.size());
    for (size_t at = 0; at < keys.size(); ++at) {
      const std::string_view k = keys[at];
      // Only the first byte counts: a key starting with "b" gives 'B', while an empty key or one
      // starting with a digit gives '#'.
      slot.value.push_back(
          !k.empty() && k[0] >= 'a' && k[0] <= 'z' ? static_cast<char>(k[0] - 'a' + 'A') : '#');
    }
    slot.ready.store(true, std::memory_order_release);
  });
  return slot.value;
}

// Built from the display titles, not the sort titles, so neither typed sort titles nor the article
// switch affect it.
const TextList& GridIndex::lowered_titles() const {
  std::call_once(lowered_.once, [&] {
    lowered_.value.reserve(items_.size(), title_bytes());
    for (size_t at = 0; at < items_.size(); ++at)
      lowered_.value.push_back(to_lower_ascii(items_.title(at)));
    lowered_.value.shrink();
    lowered_.ready.store(true, std::memory_order_release);
  });
  return lowered_.value;
}

std::shared_ptr<const std::vector<bool>> GridIndex::visible(const access::Viewer& viewer) const {
  if (!viewer.limited()) return nullptr;
  const uint64_t generation = viewer.generation();
  {
    std::lock_guard lock(mu_);
    // The generation alone identifies a view here, so a rebuilt view with a new generation gets
    // its own entry and does not reuse the old one.
    for (const auto& [g, seen] : visible_)
      if (g == generation) return seen;
  }
  // Worked out outside the lock; two requests of a new view may both do it.
  auto seen = std::make_shared<std::vector<bool>>(items_.size());
  for (size_t at = 0; at < items_.size(); ++at)
    (*seen)[at] = viewer.sees(items_.kind(at), items_.id(at));
  std::lock_guard lock(mu_);
  // The entry added first goes, however recently it was used. Callers holding its shared_ptr can
  // go on reading it.
  if (visible_.size() >= kKeptViews) visible_.erase(visible_.begin());
  visible_.emplace_back(generation, seen);
  return seen;
}

std::shared_ptr<const GridList> GridIndex::kept_list(
    const std::function<bool(const GridList&)>& same) const {
  std::vector<std::shared_ptr<const GridList>> kept;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers lets `same` run without the lock, and a list dropped meanwhile stays
    // alive for the comparison. The search then starts from the newest.
    kept = lists_;
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (same(**it)) return *it;
  return nullptr;
}

void GridIndex::keep_list(std::shared_ptr<const GridList> list) const {
  std::lock_guard lock(mu_);
  if (lists_.size() >= kKeptLists) lists_.erase(lists_.begin());
  lists_.push_back(std::move(list));
}

size_t GridIndex::kept_lists() const {
  std::lock_guard lock(mu_);
  return lists_.size();
}

// An estimate that makes nothing: a lazy slot counts only once its ready flag is set, so calling
// this never triggers a sort and never reads a list another thread is filling.
size_t GridIndex::bytes() const {
  size_t n = sizeof(*this) + cards_.capacity() * sizeof(Card) +
             genre_ids_.capacity() * sizeof(uint16_t) +
             by_id_.capacity() * sizeof(std::pair<int64_t, uint32_t>) +
             dense_.slots.capacity() * sizeof(uint32_t) + decades_.capacity() * sizeof(int64_t);
  for (const auto* names : {&genre_names_, &rating_names_}) {
    n += names->capacity() * sizeof(std::string);
    for (const std::string& s : *names) n += text_bytes(s);
  }
  // The buckets and the two pointers per entry approximate the hash map's own overhead, which the
  // standard library does not report.
  n += stored_.bucket_count() * sizeof(void*);
  for (const auto& [id, s] : stored_)
    n += sizeof(std::pair<const int64_t, std::string>) + 2 * sizeof(void*) + text_bytes(s);
  for (const auto& by_skip : orders_)
    for (const auto& by_sort : by_skip)
      for (const auto& l : by_sort)
        if (l.ready.load(std::memory_order_acquire)) n += l.value.capacity() * sizeof(uint32_t);
  for (const auto& l : letters_)
    if (l.ready.load(std::memory_order_acquire)) n += l.value.capacity();
  for (const auto& l : title_keys_)
    if (l.ready.load(std::memory_order_acquire)) n += l.value.bytes();
  if (lowered_.ready.load(std::memory_order_acquire)) n += lowered_.value.bytes();
  std::lock_guard lock(mu_);
  // A vector<bool> is counted as one bit per card, so 1000 cards take about 125 bytes.
  for (const auto& [g, seen] : visible_) n += seen->capacity() / 8;
  // This runs with mu_ held, and std::mutex is not recursive, so a list's bytes() must not call
  // back into visible(), kept_list() or anything else here that locks.
  for (const auto& l : lists_) n += l->bytes();
  return n;
}

}  // namespace vc::catalogue
