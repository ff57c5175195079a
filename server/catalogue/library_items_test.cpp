/*
 * Checks how library cards are sorted, counted, filtered and explained, on cards built by hand
 * with no database or server. Most tests build a few cards with item(), setting only the facts
 * under test, call one or two catalogue functions and compare ids, totals or text with exact
 * expected values. Where many variants share the same input, a local Case table drives a loop, and
 * SCOPED_TRACE names the failing row. The expected values record tie order, the handling of blank
 * facts and the exact wording shown for unmatched groups, so a change to any of those shows up
 * here.
 */
#include "catalogue/library_items.h"

#include <gtest/gtest.h>

#include "catalogue/library_filters.h"
#include "catalogue/unmatched_groups.h"
#include "db/match_change_queries.h"

namespace vc::catalogue {
namespace {

// Fills just the three fields a card is told apart by; whatever a test does not set afterwards
// keeps BrowseItem's default.
BrowseItem item(std::string kind, int64_t id, std::string title) {
  BrowseItem i;
  i.kind = std::move(kind);
  i.id = id;
  i.title = std::move(title);
  return i;
}

// Reduces cards to their ids in order, so one comparison checks both which cards came back and how
// they are sorted.
std::vector<int64_t> ids(const std::vector<BrowseItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Ids 1 and 3 share title and year, so their relative order shows whether the sort is stable. Base
// is in id order, which is also what a sort with nothing to compare must leave behind.
TEST(SortItemsOrder, KeysDirectionsAndStableTies) {
  std::vector<BrowseItem> base;
  for (auto [id, title, year] : {std::tuple{1, "beta", 2000},
                                 {2, "Alpha", 1990},
                                 {3, "beta", 2000},
                                 {4, "The Zoo", 1990},
                                 {5, "9 Songs", 2010}}) {
    BrowseItem i = item("movie", id, title);
    i.year = year;
    base.push_back(i);
  }
  struct Case {
    const char* sort;
    const char* order;
    std::vector<int64_t> want;
  };
  // An empty order means each key's own default: title runs A to Z, while year runs newest first,
  // so "year" gives 2010, 2000, 2000, 1990, 1990 and needs "asc" to turn round.
  const Case cases[] = {
      {"title", "", {5, 2, 1, 3, 4}},     {"title", "asc", {5, 2, 1, 3, 4}},
      {"title", "desc", {4, 1, 3, 2, 5}},  // ties keep the gathered order reversed or not
      {"year", "", {5, 1, 3, 2, 4}},      {"year", "asc", {2, 4, 1, 3, 5}},
      {"released", "", {1, 2, 3, 4, 5}},  // no dates: the gathered order
      {"unknown", "", {5, 2, 1, 3, 4}},   // any other text sorts by title
  };
  // With skip set, the leading article is passed over: "The Zoo" sorts under Z, after "beta", not
  // under T.
  const TitleOrder order{.skip = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " " + c.order);
    auto items = base;
    sort_items_order(items, c.sort, c.order, order);
    EXPECT_EQ(ids(items), c.want);
  }
  // The letter index must follow the order shown, here descending. The cards stand as 4, 1, 3, 2,
  // 5, so Z starts at 0, B at 1 with two cards, A at 3, and "#", which takes the title starting
  // with a digit, at 4.
  auto items = base;
  sort_items_order(items, "title", "desc", order);
  sort_titles(items, order);
  const std::vector<LetterOffset> want = {{"Z", 0}, {"B", 1}, {"A", 3}, {"#", 4}};
  EXPECT_EQ(letter_offsets(items), want);
}

TEST(Facets, GenresDecadesAndRatingsInTheirOrders) {
  std::vector<BrowseItem> items;
  // The last card has neither rating nor year: the blank rating is listed as "unrated", after the
  // others, while year 0 adds no decade.
  for (auto [rating, year] : {std::pair{"NR", 1999}, {"PG-13", 2004}, {"TV-MA", 2010}, {"", 0}}) {
    BrowseItem i = item("movie", 1, "x");
    i.content_rating = rating;
    i.year = year;
    i.genres = {"b", "A"};
    items.push_back(i);
  }
  // Only this card is from 1850, so that decade appearing proves unmatched files count towards the
  // facets.
  BrowseItem loose = item("unmatched", 9, "file.mkv");
  loose.year = 1850;
  items.push_back(loose);
  const ItemFacets f = facets_of(items);
  EXPECT_EQ(f.content_ratings, (std::vector<std::string>{"PG-13", "TV-MA", "NR", "unrated"}));
  EXPECT_EQ(f.decades, (std::vector<int64_t>{2010, 2000, 1990, 1850}));
  EXPECT_EQ(f.genres, (std::vector<std::string>{"A", "b"}));
}

// Unwatched is 3: the film, the show with 4 episodes left and the ended show with 2. In progress
// is 2: the film at a quarter and the show with 6 of 10 seen. The size of 15 is 10 from the film
// plus 5 from the unmatched file, which is left out of the item count.
TEST(Totals, CountTheMatchedAndAddTheUnmatched) {
  const Time start = Time::from_civil(2026, 3, 1);
  BrowseItem film = item("movie", 1, "a");
  film.progress = 0.25;
  film.total_size = 10;
  film.added_at = start;  // not before the month's start
  BrowseItem done = item("movie", 2, "b");
  done.watched = true;
  done.added_at = start.add(-std::chrono::seconds(1));
  BrowseItem show = item("show", 3, "c");
  show.episode_count = 10;
  show.unwatched_count = 4;
  show.status = "Returning Series";
  show.is_new = true;
  show.tmdb_id = 77;
  BrowseItem ended = item("show", 4, "d");
  ended.status = "Canceled";
  ended.episode_count = 2;
  ended.unwatched_count = 2;  // not started: not in progress
  BrowseItem loose = item("unmatched", 5, "x.mkv");
  loose.total_size = 5;
  // Follows are held by TMDB id, not by card id: 77 is the show whose card id is 3.
  const std::unordered_set<int64_t> followed = {77};
  const std::vector<BrowseItem> matched = {film, done, show, ended};
  const ItemTotals t = totals_of(matched, std::span(&loose, 1), &followed, start);
  EXPECT_EQ(t.items, 4);
  EXPECT_EQ(t.episodes, 12);
  EXPECT_EQ(t.continuing, 1);
  EXPECT_EQ(t.unmatched, 1);
  EXPECT_EQ(t.total_size, 15);
  EXPECT_EQ(t.unwatched, 3);
  EXPECT_EQ(t.in_progress, 2);
  EXPECT_EQ(t.new_episodes, 1);
  EXPECT_EQ(t.following, 1);
  EXPECT_EQ(t.added_this_month, 1);
}

// The 17th is far enough from both ends of the month that no time zone offset can move it into
// another one.
TEST(MonthStart, LocalMidnightOfTheFirst) {
  const Time t = month_start(Time::from_civil(2026, 3, 17, 15, 4, 5));
  const Time local = t.local();
  EXPECT_EQ(local.day(), 1);
  EXPECT_EQ(local.hour(), 0);
  EXPECT_EQ(local.minute(), 0);
  EXPECT_LE(t, Time::from_civil(2026, 3, 17, 15, 4, 5));
}

TEST(FilterItemsWith, CountsIgnoreTheirOwnFilter) {
  BrowseItem a = item("movie", 1, "Apple");
  a.genres = {"Drama", "Comedy", "Drama"};
  a.content_rating = "PG";
  BrowseItem b = item("movie", 2, "Apricot");
  b.genres = {"Drama"};
  BrowseItem c = item("movie", 3, "Cherry");
  c.genres = {"Horror"};
  c.content_rating = "R";
  GridQuery in;
  // Search text is trimmed and matched without regard to case, so this finds Apple and Apricot but
  // not Cherry.
  in.q = " AP ";
  // Drama counts 2, one each for a and b, although a lists it twice. Horror and R stay in the maps
  // at 0, because values come from the whole input and not just from the cards kept.
  auto got = filter_items_with({a, b, c}, in, nullptr, nullptr);
  EXPECT_EQ(ids(got.items), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(got.genre_counts,
            (std::map<std::string, int64_t>{{"Comedy", 1}, {"Drama", 2}, {"Horror", 0}}));
  EXPECT_EQ(got.content_rating_counts,
            (std::map<std::string, int64_t>{{"PG", 1}, {"R", 0}, {"unrated", 1}}));

  // Genre now narrows the rating counts and rating narrows the genre counts, but neither narrows
  // its own. That is why b still counts under "unrated" although the PG filter drops it from the
  // items.
  in.genre = "drama";
  in.content_rating = {" PG "};
  got = filter_items_with({a, b, c}, in, nullptr, nullptr);
  EXPECT_EQ(ids(got.items), (std::vector<int64_t>{1}));
  EXPECT_EQ(got.genre_counts["Comedy"], 1);  // counted without the genre filter
  EXPECT_EQ(got.genre_counts["Drama"], 1);   // b fails the rating
  EXPECT_EQ(got.content_rating_counts,
            (std::map<std::string, int64_t>{{"PG", 1}, {"R", 0}, {"unrated", 1}}));
  in.genre = " drama";  // not trimmed
  EXPECT_TRUE(filter_items_with({a, b, c}, in, nullptr, nullptr).items.empty());
}

TEST(NamedFilters, WhatEachKindPasses) {
  // A movie with no status passes "continuing", which asks only that a title has not ended.
  BrowseItem movie = item("movie", 1, "m");
  BrowseItem show = item("show", 2, "s");
  show.status = "Ended";
  show.tmdb_id = 9;
  show.episode_count = 3;
  show.unwatched_count = 1;
  BrowseItem loose = item("unmatched", 3, "f");
  loose.quality = "4K";
  const std::unordered_set<int64_t> followed = {9};
  struct Case {
    const char* filter;
    bool movie, show, loose;
  };
  // "watched" lets the movie and the show through although neither is watched, so passes() does
  // not judge it for them; filter_of turns that name into TitleFilter's watched field instead.
  const Case cases[] = {
      {"continuing", true, false, false}, {"ended", false, true, false},
      {"4k", false, false, true},         {"hdr", false, false, false},
      {"unwatched", true, true, false},   {"inProgress", false, true, false},
      {"following", false, true, false},  {"watched", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string f[] = {c.filter};
    EXPECT_EQ(passes(f, &followed, movie), c.movie);
    EXPECT_EQ(passes(f, &followed, show), c.show);
    EXPECT_EQ(passes(f, &followed, loose), c.loose);
  }
  const std::string following[] = {"following"};
  EXPECT_FALSE(passes(following, nullptr, show));  // a movie library has no follows
}

TEST(TitleFilter, LengthsYearsGenresPeopleAndWatchState) {
  TitleFacts facts;
  // A show's length is looked up here by its id, while the film carries its own in runtime_min.
  facts.runtimes = {{2, 22}};
  // Cast is keyed by person, giving the movie ids they appear in: person 7 is in movie 1.
  facts.movie_cast[7] = {1};
  BrowseItem long_film = item("movie", 1, "a");
  long_film.runtime_min = 120;
  long_film.year = 1995;
  long_film.genres = {"Drama"};
  BrowseItem no_length = item("movie", 4, "b");
  BrowseItem show = item("show", 2, "c");
  show.year = 2001;
  BrowseItem loose = item("unmatched", 3, "d");
  struct Case {
    const char* name;
    TitleFilter filter;
    std::vector<int64_t> keeps;
  };
  // An unknown fact fails a filter that asks about it: no_length is missing from "runtime up to
  // 30" and from "year to 2000", rather than passing as zero. The unmatched file is kept only when
  // nothing is asked.
  const Case cases[] = {
      {"nothing asked", {}, {1, 4, 2, 3}},
      {"runtime 90+", {.runtime_min = 90}, {1}},
      {"runtime up to 30", {.runtime_max = 30}, {2}},
      {"year to 2000", {.year_to = 2000}, {1}},
      {"year from 1990", {.year_from = 1990}, {1, 2}},
      {"genre drama", {.genres = {"drama"}}, {1}},
      {"person 7", {.people = {7}}, {1}},
      {"person in no cast", {.people = {8}}, {}},
      {"watched", {.watched = "watched"}, {}},
      {"unwatched", {.watched = "unwatched"}, {1, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> kept;
    for (const BrowseItem* i : {&long_film, &no_length, &show, &loose})
      if (c.filter.keeps(facts, *i)) kept.push_back(i->id);
    EXPECT_EQ(kept, c.keeps);
  }
  // Blank genres are dropped and the others trimmed, so one usable genre is left of the two.
  GridQuery in;
  in.genres = {" ", " drama "};
  in.filters = {"watched"};
  const TitleFilter f = filter_of(in);
  EXPECT_EQ(f.genres, std::vector<std::string>{"drama"});
  EXPECT_EQ(f.watched, "watched");
}

TEST(GroupReason, FirstRuleThatFits) {
  // Each group starts with one file numbered season 1, episode 2, so a case changes only what its
  // rule looks at.
  auto group = [](std::string kind, std::string title) {
    UnmatchedGroup g;
    g.kind = std::move(kind);
    g.title = std::move(title);
    g.files.push_back(UnmatchedFile{.id = 1, .season = 1, .episodes = {2}});
    return g;
  };
  // The names differ only in case and the scores by 0.04, which counts as a tie. The copy below,
  // with a gap of 0.05, does not, and gets the "nearest was" text instead.
  UnmatchedGroup twins = group("show", "Heat");
  twins.candidates = {{.tmdb_id = 1, .title = "Heat", .year = 1995, .score = 0.80},
                      {.tmdb_id = 2, .title = "HEAT", .year = 1986, .score = 0.76}};
  UnmatchedGroup apart = twins;
  apart.candidates[1].score = 0.75;
  // TMDB's two top answers share a name the folder does not have.
  UnmatchedGroup others = group("show", "Heat Wave");
  others.year = 1995;
  others.candidates = twins.candidates;
  // Names are compared without punctuation, so the folder's name equals both results. Its year
  // fits only the first, yet the reason is still ambiguity, without the advice to add a year.
  UnmatchedGroup punctuated = group("show", "Marvels Agents of SHIELD");
  punctuated.year = 2013;
  punctuated.candidates = {
      {.tmdb_id = 1, .title = "Marvel's Agents of S.H.I.E.L.D.", .year = 2013, .score = 0.80},
      {.tmdb_id = 2, .title = "Marvel's Agents of S.H.I.E.L.D.", .year = 2014, .score = 0.79}};
  UnmatchedGroup dated = group("show", "Heat");
  dated.year = 1995;
  dated.candidates = twins.candidates;
  UnmatchedGroup failed = group("lookup", "x");
  failed.files[0].match_status = "failed";
  failed.files[0].match_error = "timeout";
  UnmatchedGroup episodes = group("episodes", "x");
  episodes.show = GroupShowRef{.title = "Lost"};
  UnmatchedGroup unnumbered = group("episodes", "x");
  unnumbered.files[0].episodes.clear();
  // Files an undo put back are held by it, whatever their folder's show.
  UnmatchedGroup undone = episodes;
  // The stored text is itself the reason and comes back word for word, ahead of the rule that
  // would otherwise say Lost has no such episodes.
  undone.files[0].match_error = std::string(db::kHeldByUndo);
  UnmatchedGroup undone_film = group("show", "Heat");
  undone_film.files[0].match_error = std::string(db::kHeldByUndo);
  struct Case {
    const char* type;
    UnmatchedGroup g;
    std::string want;
  };
  // The same group can read differently by library type: a show group with no title says "movie"
  // or "show" to suit.
  const Case cases[] = {
      {"movie", group("ignored", "x"), "Ignored: left out of matching and of the unmatched count."},
      {"movie", group("show", ""),
       "Neither the folder nor the file names say which movie this is."},
      {"tv", group("show", ""), "Neither the folder nor the file names say which show this is."},
      {"movie", group("show", "Heat"), "TMDB has no results for \u201cHeat\u201d."},
      {"movie", twins,
       "More than one movie has this name and the folder has no year. Pick one, or add the year "
       "to the folder name."},
      {"movie", dated, "More than one movie has this name."},
      {"movie", punctuated, "More than one movie has this name."},
      {"movie", others,
       "No result was close enough to match on its own. The nearest was Heat (1995)."},
      {"movie", apart,
       "No result was close enough to match on its own. The nearest was Heat (1995)."},
      {"movie", failed, "TMDB did not answer: timeout"},
      {"movie", group("lookup", "x"), "Not looked up on TMDB yet."},
      {"tv", episodes, "Lost has no episodes with these numbers on TMDB."},
      {"tv", unnumbered, "Some file names have no season and episode numbers."},
      {"tv", undone, std::string(db::kHeldByUndo)},
      {"movie", undone_film, std::string(db::kHeldByUndo)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(group_reason(c.type, c.g), c.want);
  }
}

}  // namespace
}  // namespace vc::catalogue
