#include "catalogue/card_columns.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "catalogue/library_items_index.h"
#include "db/browse_queries.h"

namespace vc::catalogue {
namespace {

// A card as the library snapshot gathers one, every column filled.
BrowseItem full_card(int64_t id) {
  BrowseItem b;
  b.kind = id % 2 == 0 ? "movie" : "show";
  b.id = id;
  b.tmdb_id = 1000 + id;
  b.library_id = 3;
  b.title = "A title long enough to leave the string's own bytes " + std::to_string(id);
  b.year = 1990 + id;
  b.overview = "An overview.";
  b.genres = {"Drama", "War"};
  b.rating = 7.25;
  b.lead_rating = TitleRating{.source = "critics", .label = "Critics", .score = 91};
  b.content_rating = "PG-13";
  b.poster_path = "/p/" + std::to_string(id) + ".jpg";
  b.backdrop_path = "/b/" + std::to_string(id) + ".jpg";
  b.quality = "4K";
  b.hdr = true;
  b.added_at = Time::from_unix(1'700'000'000 + id, 250);
  b.total_size = 5'000'000'000LL + id;
  b.file_count = 2;
  b.runtime_min = 101;
  b.release_date = "2001-05-01";
  b.episode_count = 12;
  b.status = "Ended";
  b.last_air_date = "2020-01-01";
  b.next_air_date = "2026-02-03";
  b.season_count = 2;
  return b;
}

// A value unlike the default of each kind of member.
template <class T>
T other_value() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "set";
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return 123'456'789'012LL;
  } else if constexpr (std::is_same_v<T, double>) {
    return 0.5;
  } else if constexpr (std::is_same_v<T, Time>) {
    return Time::from_unix(42, 7);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return {"Comedy"};
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::optional<TitleRating>>) {
    return TitleRating{.source = "tmdb", .score = 70, .votes = 12, .url = "u"};
  } else if constexpr (std::is_same_v<T, std::optional<AddedShow>>) {
    return AddedShow{.episodes = 3, .season_number = 1};
  } else {
    static_assert(sizeof(T) == 0, "a card member of a kind this test cannot set");
  }
}

// Every card comes back exactly as it went in, whichever member it sets:
// each member of the card, one at a time, set on a full card and on an
// empty one. A member added to the card that the columns do not keep
// fails here.
TEST(CardColumns, GiveEveryCardBackWhicheverMemberItSets) {
  std::vector<std::pair<std::string, BrowseItem>> cases = {{"full", full_card(2)},
                                                           {"empty", BrowseItem{}}};
  using Members = boost::describe::describe_members<BrowseItem, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    for (const BrowseItem& base : {full_card(4), BrowseItem{}}) {
      BrowseItem b = base;
      b.*d.pointer = other_value<std::remove_cvref_t<decltype(b.*d.pointer)>>();
      cases.emplace_back(std::string(d.name) + (base.id == 0 ? " on an empty card" : ""), b);
    }
  });
  std::vector<BrowseItem> items;
  for (const auto& [name, b] : cases) items.push_back(b);
  const CardColumns columns(items);
  ASSERT_EQ(columns.size(), items.size());
  ASSERT_TRUE(columns.complete());
  const std::vector<BrowseItem> all = columns.all();
  for (size_t at = 0; at < items.size(); ++at) {
    SCOPED_TRACE(cases[at].first);
    EXPECT_EQ(json::encode(columns.card(at)), json::encode(items[at]));
    EXPECT_EQ(json::encode(all[at]), json::encode(items[at]));
    // What the grid reads per column agrees with the card.
    EXPECT_EQ(columns.id(at), items[at].id);
    EXPECT_EQ(columns.title(at), items[at].title);
    EXPECT_EQ(columns.kind(at), items[at].kind);
    EXPECT_EQ(std::vector<std::string>(columns.genres(at).begin(), columns.genres(at).end()),
              items[at].genres);
    EXPECT_EQ(columns.content_rating(at), items[at].content_rating);
    EXPECT_EQ(columns.status(at), items[at].status);
    EXPECT_EQ(columns.quality(at), items[at].quality);
    EXPECT_EQ(columns.episode_count(at), items[at].episode_count);
    EXPECT_EQ(columns.season_count(at), items[at].season_count);
    // The counts and small ids live in 32 bits; a card whose number is
    // larger reads it back whole.
    EXPECT_EQ(columns.tmdb_id(at), items[at].tmdb_id);
    EXPECT_EQ(columns.year(at), items[at].year);
    EXPECT_EQ(columns.runtime_min(at), items[at].runtime_min);
    EXPECT_EQ(columns.total_size(at), items[at].total_size);
    EXPECT_EQ(columns.added_at(at), items[at].added_at);
    const SortFacts f = columns.sort_facts(at), want = sort_facts(items[at]);
    EXPECT_EQ(f.added_at, want.added_at);
    EXPECT_EQ(f.year, want.year);
    EXPECT_EQ(f.rating, want.rating);
    EXPECT_EQ(f.release_date, want.release_date);
    EXPECT_EQ(f.runtime_min, want.runtime_min);
    EXPECT_EQ(f.last_air_date, want.last_air_date);
  }
}

// Texts many cards share are kept once, and shared codes and lists do not
// mix up the cards that hold them: cards alike but for one text each keep
// their own.
TEST(CardColumns, SharedTextsAndCodesKeepEachCardsOwn) {
  std::vector<BrowseItem> items;
  for (int64_t id = 1; id <= 200; ++id) {
    BrowseItem b = full_card(id);
    b.genres = id % 3 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Drama"};
    b.content_rating = id % 4 == 0 ? "" : "R";
    if (id % 5 == 0) b.lead_rating.reset();
    if (id % 7 == 0) b.lead_rating->score = 55;
    if (id % 11 == 0) b.lead_rating->source = "tmdb";  // the same score from elsewhere
    if (id % 13 == 0) b.release_date = "1999-01-01";
    if (id % 17 == 0) b.overview = "A placeholder";
    items.push_back(std::move(b));
  }
  const CardColumns columns(items);
  for (size_t at = 0; at < items.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(json::encode(columns.card(at)), json::encode(items[at]));
  }
  // 200 cards whose own texts are a long title and two paths: far less
  // than a card as a BrowseItem.
  EXPECT_LT(columns.bytes(), items.size() * sizeof(BrowseItem) / 2);
  const CardColumns none(std::vector<BrowseItem>{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.all().empty());
}

// Past the text block's reach the cards are kept whole from the first one
// whose texts do not fit: every card still comes back exactly as given,
// and the columns say they are incomplete, so no index is made over them.
TEST(CardColumns, KeepCardsPastTheTextBlocksReachWhole) {
  std::vector<BrowseItem> items;
  for (int64_t id = 1; id <= 20; ++id) items.push_back(full_card(id));
  struct Case {
    const char* name;
    size_t limit;
    bool complete;
  };
  const Case cases[] = {{"no room", 0, false},
                        {"room for a few cards", 400, false},
                        {"the block's reach", TextBlock::kMaxBytes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CardColumns columns(items, c.limit);
    ASSERT_EQ(columns.size(), items.size());
    EXPECT_EQ(columns.complete(), c.complete);
    for (size_t at = 0; at < items.size(); ++at) {
      SCOPED_TRACE(at);
      EXPECT_EQ(json::encode(columns.card(at)), json::encode(items[at]));
    }
    GridIndex index(columns, {}, nullptr);
    EXPECT_EQ(index.usable(), c.complete);
  }
}

// Cards read in parts, or taken into columns part by part and joined, come
// back as the one list the parts make, in order:
// positions run on across the parts' bounds (a card kept whole, or the
// first past the text block's reach, may lie in any part), empty parts add
// nothing.
TEST(CardColumns, PartsGiveTheCardsOfTheirJoinedList) {
  std::vector<BrowseItem> items;
  for (int64_t id = 1; id <= 12; ++id) items.push_back(full_card(id));
  items[4].watched = true;  // kept whole, in the second part of most splits
  items[9].sort_title = "Typed";
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the parts' sizes, in order
    size_t limit;
  };
  const Case cases[] = {
      {"one part", {12}, TextBlock::kMaxBytes},
      {"even parts", {4, 4, 4}, TextBlock::kMaxBytes},
      {"uneven parts with empty ones", {0, 3, 0, 8, 1, 0}, TextBlock::kMaxBytes},
      {"text block full in a later part", {3, 5, 4}, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<BrowseItem>> parts;
    size_t from = 0;
    for (size_t n : c.sizes) {
      parts.emplace_back(items.begin() + static_cast<ptrdiff_t>(from),
                         items.begin() + static_cast<ptrdiff_t>(from + n));
      from += n;
    }
    ASSERT_EQ(from, items.size());
    const CardColumns joined(items, c.limit);
    // One builder taking the parts' cards one after another.
    CardColumns::Builder whole(c.limit);
    for (const auto& part : parts)
      for (const BrowseItem& i : part) whole.add(i);
    const CardColumns columns = std::move(whole).finish();
    // Each part taken into its own columns card by card, then the columns joined.
    std::vector<CardColumns> part_columns;
    for (const auto& part : parts) {
      CardColumns::Builder b(c.limit);
      for (const BrowseItem& i : part) b.add(i);
      EXPECT_EQ(b.size(), part.size());
      part_columns.push_back(std::move(b).finish());
    }
    const CardColumns taken = CardColumns::join(std::move(part_columns), c.limit);
    for (const CardColumns* made : {&columns, &taken}) {
      SCOPED_TRACE(made == &columns ? "from the parts' cards" : "joined columns");
      ASSERT_EQ(made->size(), items.size());
      EXPECT_EQ(made->complete(), joined.complete());
      for (size_t at = 0; at < items.size(); ++at) {
        SCOPED_TRACE(at);
        EXPECT_EQ(json::encode(made->card(at)), json::encode(items[at]));
        EXPECT_EQ(made->id(at), items[at].id);
        EXPECT_EQ(made->title(at), joined.title(at));
      }
    }
  }
}

// Cards as the library snapshot gathers them, against the zero time (so a
// file's arrival reads as new), are held as columns: a fraction of what
// they take as cards, and each one given back as gathered.
TEST(CardColumns, HoldGatheredCardsCompactly) {
  std::vector<BrowseItem> items;
  for (int64_t id = 1; id <= 300; ++id) {
    db::ListMovieItemsRow m;
    m.id = id;
    m.library_id = 1;
    m.tmdb_id = 100 + id;
    m.title = "Movie number " + std::to_string(id) + " with a longer name";
    m.year = 2000 + id % 20;
    m.release_date = "2001-02-03";
    m.overview = "An overview.";
    m.genres = R"(["Drama"])";
    m.poster_path = "/p/m" + std::to_string(id) + ".jpg";
    m.file_count = 1;
    m.added_at = db::Value(std::string("2025-01-02T03:04:05Z"));
    m.max_height = db::Value(int64_t{2160});
    m.lead_source = "critics";
    m.lead_value = 80;
    items.push_back(movie_item(m, Time{}));
    db::ListShowItemsRow s;
    s.id = id;
    s.library_id = 2;
    s.title = "Show " + std::to_string(id);
    s.status = "Ended";
    s.added_at = m.added_at;
    s.episode_count = 10;
    items.push_back(show_item(s, Time{}));
  }
  ASSERT_TRUE(items.front().is_new);
  const CardColumns columns(items);
  for (size_t at = 0; at < items.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(json::encode(columns.card(at)), json::encode(items[at]));
  }
  EXPECT_LT(columns.bytes(), items.size() * sizeof(BrowseItem) / 4);
}

}  // namespace
}  // namespace vc::catalogue
