// What the library grid works out once per set of a library's cards rather
// than per request: each card's facts in compact form (genres and ratings as
// small numbers), the position of each title id, and, made on first use and
// kept, each sort's order of positions and each card's index letter. A
// request then works over positions: its viewer's visible set (kept per view
// build), its marks laid onto a bit per card, and copies of the page's cards
// only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/card_columns.h"
#include "catalogue/dense_places.h"
#include "catalogue/text_block.h"

namespace vc::access {
class Viewer;
}

namespace vc::catalogue {

struct GridList;

// The grid's sort keys.
enum class GridSort { Title, Added, Year, Rating, Released, Runtime, Aired };
GridSort grid_sort(std::string_view sort);
// Whether x sorts before y by the key in its own direction (title keys are
// sorting::key of the sort titles, given by the caller).
bool grid_before(GridSort sort, const SortFacts& x, std::string_view x_key, const SortFacts& y,
                 std::string_view y_key);

class GridIndex {
 public:
  // The small numbers in 32 bits: a card whose numbers do not fit the
  // columns' 32 bits (CardColumns::wide) leaves the index unusable, and
  // callers take the general path.
  struct Card {
    int64_t id = 0;
    int64_t total_size = 0;
    Time added_at;
    int32_t tmdb_id = 0;
    int32_t year = 0;
    int32_t episode_count = 0;
    int32_t runtime_min = 0;
    uint32_t genres_at = 0;  // into genre_ids
    uint16_t genres_count = 0;
    uint16_t rating = 0;  // into rating_names: the content rating, "unrated" when none
    uint16_t decade = 0;  // into decades; kNoDecade without a year
    bool show = false;
    bool ended = false;
    bool uhd = false;
    bool hdr = false;
  };
  static constexpr uint16_t kNoDecade = 0xFFFF;

  // cards: the library's matched cards in gathered order, kept alive and
  // in place while the index is; stored: the sort
  // titles an admin typed, by title id, for the cards' kind. previous: the
  // index of the same library's cards before a change (its cards still
  // alive), or null: the title keys and orders it had made are made here at
  // once from its own, re-working only the cards whose sort values changed,
  // so the first request after a change does not sort the library again.
  GridIndex(const CardColumns& cards, std::unordered_map<int64_t, std::string> stored,
            const GridIndex* previous = nullptr);
  GridIndex(const GridIndex&) = delete;
  GridIndex& operator=(const GridIndex&) = delete;

  // False when the cards cannot be indexed by id (an id twice) or a
  // card's small numbers do not fit 32 bits: callers then take the general
  // path.
  bool usable() const { return usable_; }
  size_t size() const { return cards_.size(); }
  const std::vector<Card>& cards() const { return cards_; }
  std::span<const uint16_t> genres_of(const Card& c) const {
    return std::span(genre_ids_).subspan(c.genres_at, c.genres_count);
  }
  // Distinct genre names in byte order; a card's genre numbers index it.
  const std::vector<std::string>& genre_names() const { return genre_names_; }
  const std::vector<std::string>& rating_names() const { return rating_names_; }
  const std::vector<int64_t>& decades() const { return decades_; }
  // The position of a title id, or -1.
  int64_t position(int64_t id) const;

  // The sort title of a card under the article switch.
  std::string sort_title(const BrowseItem& item, bool skip) const;
  std::string sort_title(int64_t id, std::string_view title, bool skip) const;
  // Positions in the sort's order (stable: ties keep the gathered order),
  // reversed where the sort's own direction is turned.
  const std::vector<uint32_t>& order(GridSort sort, bool reversed, bool skip) const;
  // Each card's sorting::key of its sort title.
  const TextList& title_keys(bool skip) const;
  // Each card's index letter of its sort title.
  const std::vector<char>& letters(bool skip) const;
  // Each card's title in ASCII lower case.
  const TextList& lowered_titles() const;
  // Which positions the viewer may see; null for a viewer without limits.
  // Kept per build of a view, so a person's next request reuses it.
  std::shared_ptr<const std::vector<bool>> visible(const access::Viewer& viewer) const;
  // A whole grid list kept over these cards that `same` says answers the
  // request, or null; and the keeping of one (the latest few stay).
  std::shared_ptr<const GridList> kept_list(const std::function<bool(const GridList&)>& same) const;
  void keep_list(std::shared_ptr<const GridList> list) const;
  size_t kept_lists() const;

  size_t bytes() const;

 private:
  static constexpr size_t kSorts = 7;
  // Made on first use; ready says (to bytes()) that value is complete.
  template <class T>
  struct Lazy {
    std::once_flag once;
    std::atomic<bool> ready{false};
    T value;
  };

  // What carry_over needs of a previous index: each card's position there
  // (-1 when new), and whether the cards both hold keep their relative order.
  struct Before {
    const GridIndex& index;
    std::vector<int64_t> was;
    bool same_order = true;
  };
  void carry_over(const GridIndex& previous);
  // About the bytes a list of one text a card takes: room to reserve.
  size_t title_bytes() const;
  // Whether the card at `at` takes its sort title from what the previous
  // card did (the same typed sort title, or none and the same title).
  bool same_sort_source(const Before& before, size_t at) const;
  std::vector<uint32_t> carried_order(const Before& before, GridSort sort, bool reversed, bool skip,
                                      const std::vector<uint32_t>& old_order) const;

  const CardColumns& items_;
  std::unordered_map<int64_t, std::string> stored_;
  std::vector<Card> cards_;
  std::vector<uint16_t> genre_ids_;
  std::vector<std::string> genre_names_, rating_names_;
  std::vector<int64_t> decades_;
  // Places by id: a table when the ids are dense enough, else pairs sorted
  // by id (by_id_ is empty when there is a table).
  DensePlaces dense_;
  std::vector<std::pair<int64_t, uint32_t>> by_id_;
  bool usable_ = true;
  // [skip][sort][reversed]
  mutable std::array<std::array<std::array<Lazy<std::vector<uint32_t>>, 2>, kSorts>, 2> orders_;
  mutable std::array<Lazy<std::vector<char>>, 2> letters_;
  mutable std::array<Lazy<TextList>, 2> title_keys_;
  mutable Lazy<TextList> lowered_;
  mutable std::mutex mu_;
  // guarded by mu_: view generation → visible positions, the latest few
  mutable std::vector<std::pair<uint64_t, std::shared_ptr<const std::vector<bool>>>> visible_;
  mutable std::vector<std::shared_ptr<const GridList>> lists_;  // guarded by mu_: newest last
};

}  // namespace vc::catalogue
