// A library's matched cards kept as the columns they are: one record of
// numbers and small codes a card, every text in one TextBlock shared by the
// whole set (dates and placeholder overviews once), and the few kinds, content ratings,
// qualities, statuses, genre lists and lead scores interned as small
// numbers. A card costs a fixed record and its own texts instead of a
// BrowseItem with a dozen heap strings; a request makes whole cards back
// only for the page it answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/text_block.h"

namespace vc::catalogue {

// What the grid's sort keys read of a card.
struct SortFacts {
  Time added_at;
  int64_t year = 0;
  double rating = 0;
  std::string_view release_date;
  int64_t runtime_min = 0;
  std::string_view last_air_date;
};
SortFacts sort_facts(const BrowseItem& item);

class CardColumns {
 public:
  CardColumns() = default;
  // The cards in their order; card(at) gives each back exactly as given.
  // text_limit: the most bytes of text the columns hold (the block's reach,
  // less only to try what happens past it).
  explicit CardColumns(std::span<const BrowseItem> items, size_t text_limit = TextBlock::kMaxBytes);
  CardColumns(CardColumns&&) = default;
  CardColumns& operator=(CardColumns&&) = default;
  CardColumns(const CardColumns&) = delete;
  CardColumns& operator=(const CardColumns&) = delete;

  // Cards taken one at a time, in order, into columns: a large set is read
  // without a list of its whole cards (several times the columns' size).
  class Builder;
  // The cards of parts one after another, as if they were one list; each
  // part is let go once its cards are taken.
  static CardColumns join(std::vector<CardColumns> parts, size_t text_limit = TextBlock::kMaxBytes);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // False when the texts outgrew the block's reach (4 GiB): card() still
  // gives every card back, but the per-column reads do not, so an index
  // over them must not be used.
  bool complete() const { return complete_; }

  // The whole card at a position.
  BrowseItem card(size_t at) const;
  // Every card, in order.
  std::vector<BrowseItem> all() const;

  // Whether a count or small id of the card does not fit its 32-bit
  // column (its reads then come from the whole card kept).
  bool wide(size_t at) const { return rows_[at].wide; }
  int64_t id(size_t at) const { return rows_[at].id; }
  int64_t tmdb_id(size_t at) const { return wide(at) ? kept(at).tmdb_id : rows_[at].tmdb_id; }
  std::string_view kind(size_t at) const { return codes_[rows_[at].kind]; }
  std::string_view title(size_t at) const { return text(rows_[at].title); }
  int64_t year(size_t at) const { return wide(at) ? kept(at).year : rows_[at].year; }
  std::span<const std::string> genres(size_t at) const { return genre_lists_[rows_[at].genres]; }
  std::string_view content_rating(size_t at) const { return codes_[rows_[at].content_rating]; }
  std::string_view quality(size_t at) const { return codes_[rows_[at].quality]; }
  std::string_view status(size_t at) const { return codes_[rows_[at].status]; }
  bool hdr(size_t at) const { return rows_[at].hdr; }
  Time added_at(size_t at) const { return rows_[at].added_at; }
  int64_t total_size(size_t at) const { return rows_[at].total_size; }
  int64_t runtime_min(size_t at) const {
    return wide(at) ? kept(at).runtime_min : rows_[at].runtime_min;
  }
  int64_t episode_count(size_t at) const {
    return wide(at) ? kept(at).episode_count : rows_[at].episode_count;
  }
  int64_t season_count(size_t at) const {
    return wide(at) ? kept(at).season_count : rows_[at].season_count;
  }
  SortFacts sort_facts(size_t at) const {
    const Row& r = rows_[at];
    if (r.wide) [[unlikely]]
      return catalogue::sort_facts(kept(at));
    return {.added_at = r.added_at,
            .year = r.year,
            .rating = r.rating,
            .release_date = text(r.release_date),
            .runtime_min = r.runtime_min,
            .last_air_date = text(r.last_air_date)};
  }

  // Bytes held, for the operator's sizing.
  size_t bytes() const;

 private:
  using Text = TextBlock::Ref;
  // The counts and small ids in 32 bits: a card with one that does not
  // fit is kept whole and read from there (wide).
  struct Row {
    int64_t id = 0;
    int64_t total_size = 0;
    double rating = 0;
    Time added_at;
    int32_t tmdb_id = 0;
    int32_t library_id = 0;
    int32_t year = 0;
    int32_t file_count = 0;
    int32_t runtime_min = 0;
    int32_t episode_count = 0;
    int32_t season_count = 0;
    Text title, overview, poster_path, backdrop_path, release_date, last_air_date, next_air_date;
    uint32_t genres = 0;  // into genre_lists_
    uint32_t lead = 0;    // into leads_ plus one; 0 for none
    uint32_t kind = 0, content_rating = 0, quality = 0, status = 0;  // into codes_
    bool hdr = false;
    bool is_new = false;  // as gathered; a request sets its own
    bool whole = false;   // the card sets what no column holds: kept whole in whole_
    bool wide = false;    // whole, and a 32-bit column does not hold its number
  };
  std::string_view text(Text t) const { return texts_.view(t); }
  const BrowseItem& kept(size_t at) const { return whole_.at(static_cast<uint32_t>(at)); }

  std::vector<Row> rows_;
  TextBlock texts_;
  // Short texts taken by many cards (kinds, content ratings, qualities,
  // statuses); "" is code 0.
  std::vector<std::string> codes_;
  std::vector<std::vector<std::string>> genre_lists_;  // the empty list first
  std::vector<TitleRating> leads_;
  // Cards with a fact no column holds (marks, a typed sort title), by
  // position; library cards as the snapshot gathers them have none.
  std::unordered_map<uint32_t, BrowseItem> whole_;
  bool complete_ = true;
};

class CardColumns::Builder {
 public:
  explicit Builder(size_t text_limit = TextBlock::kMaxBytes);
  // Room for this many cards and about this many bytes of their texts.
  void reserve(size_t cards, size_t text_bytes);
  void add(const BrowseItem& item);
  size_t size() const { return out_.rows_.size(); }
  // The columns of every card added; the builder is spent.
  CardColumns finish() &&;

 private:
  // Dates (a few thousand days among many cards) and placeholder
  // overviews are kept once; titles, paths and long overviews are nearly
  // always a card's own.
  enum class Share { Own, Once };
  Text put(const std::string& s, Share share);
  uint32_t code(const std::string& s);
  uint32_t genre_list(const std::vector<std::string>& g);
  uint32_t lead(const std::optional<TitleRating>& r);

  CardColumns out_;
  std::unordered_map<std::string, uint32_t> code_of_{{"", 0}};
  std::map<std::vector<std::string>, uint32_t> list_of_{{{}, 0}};
  // Lead scores by score, each with the places of the distinct ones.
  std::unordered_map<int64_t, std::vector<uint32_t>> leads_by_score_;
};

}  // namespace vc::catalogue
