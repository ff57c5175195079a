/*
 * Packs a list of cards into per-field rows plus shared tables, and builds whole cards back from
 * them on demand. The builder's add writes one row per card: texts go through put into the text
 * block, while repeated values go through code, genre_list and lead, which return small numbers
 * into their tables. A card the columns cannot represent is also copied into whole_ under its
 * position, and card returns that copy instead of rebuilding. The completeness flag, once cleared,
 * stays cleared for the rest of a build, so each later card is copied too.
 */
#include "catalogue/card_columns.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace vc::catalogue {
namespace {

// Overviews up to this many bytes are kept once however many cards hold
// them (a placeholder text); longer ones, like titles and paths, are nearly
// always a card's own, and hashing them would only slow the build.
constexpr size_t kSharedOverviewBytes = 16;

// Whether the card sets a fact no column holds: the marks, the typed sort
// title and the fields of other kinds of card are a request's to lay on.
bool needs_whole(const BrowseItem& i) {
  return !i.sort_title.empty() || i.watchlisted || !i.subtitle.empty() || i.episode_id != 0 ||
         i.season_number.has_value() || i.watched || i.progress != 0 ||
         i.unwatched_count.has_value() || i.new_episode_count != 0 || i.added.has_value() ||
         !i.file_name.empty() || !i.library_type.empty() || !i.reason.empty();
}

bool same_rating(const TitleRating& a, const TitleRating& b) {
  return a.score == b.score && a.votes == b.votes && a.source == b.source && a.label == b.label &&
         a.name == b.name && a.display == b.display && a.spoken == b.spoken &&
         a.votes_text == b.votes_text && a.url == b.url;
}

// Counts only what a string allocates outside its own object: in libstdc++ up to 15 characters sit
// inside it. A capacity of 30 gives 31, the extra byte being the terminator.
size_t heap_bytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

}  // namespace

// The two dates are views into the item's strings, so the item must outlive the result and stay
// unchanged while it is used.
SortFacts sort_facts(const BrowseItem& item) {
  return {.added_at = item.added_at,
          .year = item.year,
          .rating = item.rating,
          .release_date = item.release_date,
          .runtime_min = item.runtime_min,
          .last_air_date = item.last_air_date};
}

CardColumns::CardColumns(std::span<const BrowseItem> items, size_t text_limit) {
  size_t total = 0;
  for (const BrowseItem& i : items)
    total += i.title.size() + i.overview.size() + i.poster_path.size() + i.backdrop_path.size() +
             i.release_date.size() + i.last_air_date.size() + i.next_air_date.size();
  Builder b(text_limit);
  b.reserve(items.size(), total);
  for (const BrowseItem& i : items) b.add(i);
  *this = std::move(b).finish();
}

// Cards are rebuilt and added again because codes, list numbers and text references mean something
// only within the part that made them. Completeness is decided afresh against this call's
// text_limit.
CardColumns CardColumns::join(std::vector<CardColumns> parts, size_t text_limit) {
  size_t count = 0;
  size_t total = 0;
  for (const CardColumns& p : parts) {
    count += p.size();
    total += p.texts_.size();
  }
  Builder b(text_limit);
  b.reserve(count, total);
  for (CardColumns& p : parts) {
    for (size_t at = 0; at < p.size(); ++at) b.add(p.card(at));
    // Replacing the part with an empty one frees its columns before the next part is read, so the
    // sources do not all stay in memory while the result grows.
    p = CardColumns();
  }
  return std::move(b).finish();
}

CardColumns::Builder::Builder(size_t text_limit) {
  out_.texts_ = TextBlock(text_limit);
  // Entry 0 of both tables must be the empty value: code_of_ and list_of_ start out mapping empty
  // to 0, and new entries are numbered by table size, so without these two the first real value
  // would also get 0.
  out_.codes_.emplace_back();
  out_.genre_lists_.emplace_back();
}

void CardColumns::Builder::reserve(size_t cards, size_t text_bytes) {
  out_.texts_.reserve(text_bytes);
  out_.rows_.reserve(out_.rows_.size() + cards);
}

// From the first text the block cannot take, every card is kept whole (its
// texts in none of the columns).
CardColumns::Text CardColumns::Builder::put(const std::string& s, Share share) {
  // After one failure nothing more is tried, even a shorter text that would fit. Cards from there
  // on are read from their whole copies.
  if (!out_.complete_) return {};
  Result<Text> t = share == Share::Once ? out_.texts_.add(s) : out_.texts_.add_own(s);
  if (!t) {
    out_.complete_ = false;
    return {};
  }
  return *t;
}

uint32_t CardColumns::Builder::code(const std::string& s) {
  if (s.empty()) return 0;
  // The table's size is the position a new entry is about to take, and is ignored when the text is
  // already known: "movie" gets 1, "show" gets 2, and a second "movie" gets 1 again.
  auto [it, fresh] = code_of_.try_emplace(s, static_cast<uint32_t>(out_.codes_.size()));
  if (fresh) out_.codes_.push_back(s);
  return it->second;
}

uint32_t CardColumns::Builder::genre_list(const std::vector<std::string>& g) {
  if (g.empty()) return 0;
  // Lists match only with the same names in the same order, so Drama, War and War, Drama take two
  // entries and each card gets its own order back.
  auto [it, fresh] = list_of_.try_emplace(g, static_cast<uint32_t>(out_.genre_lists_.size()));
  if (fresh) out_.genre_lists_.push_back(g);
  return it->second;
}

uint32_t CardColumns::Builder::lead(const std::optional<TitleRating>& r) {
  if (!r) return 0;
  // The score only narrows the search; ratings of 91 from two sources share this bucket but keep
  // separate entries.
  std::vector<uint32_t>& alike = leads_by_score_[r->score];
  for (uint32_t k : alike)
    if (same_rating(out_.leads_[k], *r)) return k + 1;
  // The place is noted before the push, while the size still equals the new entry's index. The
  // first rating is noted as 0 and returned as 1, leaving 0 to mean no rating.
  alike.push_back(static_cast<uint32_t>(out_.leads_.size()));
  out_.leads_.push_back(*r);
  return static_cast<uint32_t>(out_.leads_.size());
}

void CardColumns::Builder::add(const BrowseItem& i) {
  const size_t at = out_.rows_.size();
  // Positions are 32 bits: past them every card is kept whole.
  if (at >= std::numeric_limits<uint32_t>::max() - 1) out_.complete_ = false;
  const auto narrow = [](int64_t v) { return static_cast<int32_t>(v); };
  // Narrowing may change a number outside the 32-bit range, such as 123456789012, so one such
  // value marks the card wide and its numbers are read from the copy.
  const bool wide = !std::ranges::all_of(std::array{i.tmdb_id, i.library_id, i.year, i.file_count,
                                                    i.runtime_min, i.episode_count, i.season_count},
                                         [](int64_t v) { return std::in_range<int32_t>(v); });
  // Braced initializers run in order, so the put calls happen before whole reads complete_. A card
  // whose own poster path is the first text refused is therefore already kept whole; moving whole
  // above the texts would lose that path.
  Row r{.id = i.id,
        .total_size = i.total_size,
        .rating = i.rating,
        .added_at = i.added_at,
        .tmdb_id = narrow(i.tmdb_id),
        .library_id = narrow(i.library_id),
        .year = narrow(i.year),
        .file_count = narrow(i.file_count),
        .runtime_min = narrow(i.runtime_min),
        .episode_count = narrow(i.episode_count),
        .season_count = narrow(i.season_count),
        .title = put(i.title, Share::Own),
        .overview =
            put(i.overview, i.overview.size() <= kSharedOverviewBytes ? Share::Once : Share::Own),
        .poster_path = put(i.poster_path, Share::Own),
        .backdrop_path = put(i.backdrop_path, Share::Own),
        .release_date = put(i.release_date, Share::Once),
        .last_air_date = put(i.last_air_date, Share::Once),
        .next_air_date = put(i.next_air_date, Share::Once),
        .genres = genre_list(i.genres),
        .lead = lead(i.lead_rating),
        .kind = code(i.kind),
        .content_rating = code(i.content_rating),
        .quality = code(i.quality),
        .status = code(i.status),
        .hdr = i.hdr,
        .is_new = i.is_new,
        .whole = !out_.complete_ || wide || needs_whole(i),
        .wide = wide};
  if (r.whole) out_.whole_.emplace(static_cast<uint32_t>(at), i);
  out_.rows_.push_back(r);
}

// Gives back the spare capacity left by growth, which bytes would otherwise count, then moves the
// columns out.
CardColumns CardColumns::Builder::finish() && {
  out_.texts_.shrink();
  out_.rows_.shrink_to_fit();
  out_.codes_.shrink_to_fit();
  out_.genre_lists_.shrink_to_fit();
  out_.leads_.shrink_to_fit();
  return std::move(out_);
}

BrowseItem CardColumns::card(size_t at) const {
  const Row& r = rows_[at];
  // This check must come first: such a row may hold narrowed numbers or empty text references.
  if (r.whole) return kept(at);
  BrowseItem b;
  b.kind = codes_[r.kind];
  b.id = r.id;
  b.tmdb_id = r.tmdb_id;
  b.library_id = r.library_id;
  b.title = text(r.title);
  b.year = r.year;
  b.overview = text(r.overview);
  b.genres = genre_lists_[r.genres];
  b.rating = r.rating;
  if (r.lead != 0) b.lead_rating = leads_[r.lead - 1];
  b.content_rating = codes_[r.content_rating];
  b.poster_path = text(r.poster_path);
  b.backdrop_path = text(r.backdrop_path);
  b.quality = codes_[r.quality];
  b.hdr = r.hdr;
  b.added_at = r.added_at;
  b.is_new = r.is_new;
  b.total_size = r.total_size;
  b.file_count = r.file_count;
  b.runtime_min = r.runtime_min;
  b.release_date = text(r.release_date);
  b.episode_count = r.episode_count;
  b.status = codes_[r.status];
  b.last_air_date = text(r.last_air_date);
  b.next_air_date = text(r.next_air_date);
  b.season_count = r.season_count;
  return b;
}

std::vector<BrowseItem> CardColumns::all() const {
  std::vector<BrowseItem> out;
  out.reserve(rows_.size());
  for (size_t at = 0; at < rows_.size(); ++at) out.push_back(card(at));
  return out;
}

// Table sizes use capacity rather than size, so reserved but unused room counts as held.
size_t CardColumns::bytes() const {
  size_t n = sizeof(*this) + rows_.capacity() * sizeof(Row) + texts_.bytes() +
             codes_.capacity() * sizeof(std::string) +
             genre_lists_.capacity() * sizeof(std::vector<std::string>) +
             leads_.capacity() * sizeof(TitleRating);
  for (const std::string& c : codes_) n += heap_bytes(c);
  for (const auto& list : genre_lists_) {
    n += list.capacity() * sizeof(std::string);
    for (const std::string& g : list) n += heap_bytes(g);
  }
  for (const TitleRating& r : leads_)
    n += heap_bytes(r.source) + heap_bytes(r.label) + heap_bytes(r.name) + heap_bytes(r.display) +
         heap_bytes(r.spoken) + heap_bytes(r.votes_text) + heap_bytes(r.url);
  // A kept whole card: its node and its own strings, roughly.
  n += whole_.bucket_count() * sizeof(void*) +
       whole_.size() * (sizeof(std::pair<const uint32_t, BrowseItem>) + 2 * sizeof(void*));
  return n;
}

}  // namespace vc::catalogue
