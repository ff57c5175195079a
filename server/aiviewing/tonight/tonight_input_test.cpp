// The pure half of Tonight: the shortlist (taste, exclusions, variety
// fill), the words of the request, the answer form and the picks read
// from an answer.
#include "aiviewing/tonight/tonight_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/time.h"

namespace vc::aiviewing {
namespace {

using catalogue::BrowseItem;

constexpr Duration kDay = std::chrono::hours(24);

// Runs each test in UTC so that local days and hours are predictable, and puts the process-wide TZ
// back afterwards so other tests aren't affected.
class TonightInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied because the setenv call below may invalidate the pointer getenv returned.
    if (tz) saved_tz_ = tz;
    // Kept apart from the text because an unset TZ and an empty one mean different things when
    // restored.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // The year 1990 and the 2020 date earn neither the recent-year nor the newness bonus, so a
  // card's score is its rating and taste alone unless a test changes these fields.
  static BrowseItem card(std::string kind, int64_t tmdb, std::string title,
                         std::vector<std::string> genres, double rating) {
    BrowseItem c;
    c.kind = std::move(kind);
    c.tmdb_id = tmdb;
    c.id = tmdb;
    c.title = std::move(title);
    c.genres = std::move(genres);
    c.rating = rating;
    c.year = 1990;
    c.added_at = Time::from_civil(2020, 1, 1);
    return c;
  }
  static std::vector<int64_t> ids(const std::vector<BrowseItem>& cards) {
    std::vector<int64_t> out;
    for (const BrowseItem& c : cards) out.push_back(c.tmdb_id);
    return out;
  }
  // The time of day matters for the age limits: dates in the tests are offsets from this moment.
  const Time now_ = Time::from_civil(2026, 12, 11, 18, 30);  // a Friday
  std::string saved_tz_;
  bool had_tz_ = false;
};

// The cases sit on both sides of each change of wording: 23 and 24 hours, 13 and 14 days, 69 and
// 70 days. The negative one stands for a finish time ahead of now.
TEST_F(TonightInputTest, AgoWordsByWholeDays) {
  static const struct {
    Duration d;
    std::string_view words;
  } kCases[] = {
      {-std::chrono::hours(5), "today"},
      {std::chrono::hours(23), "today"},
      {std::chrono::hours(24), "yesterday"},
      {std::chrono::hours(47), "yesterday"},
      {kDay * 2, "2 days ago"},
      {kDay * 13, "13 days ago"},
      {kDay * 14, "2 weeks ago"},
      {kDay * 69, "9 weeks ago"},
      {kDay * 70, "2 months ago"},
      {kDay * 400, "13 months ago"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.words));
    EXPECT_EQ(ago_words(c.d), c.words);
  }
}

TEST_F(TonightInputTest, LocalDayAndTheEveningFollowTheServersZone) {
  EXPECT_EQ(local_day(Time::from_civil(2026, 3, 5, 23, 59)), "2026-03-05");
  EXPECT_FALSE(evening_at(Time::from_civil(2026, 3, 5, 15, 59, 59)));
  EXPECT_TRUE(evening_at(Time::from_civil(2026, 3, 5, 16, 0)));
  // The same instants now fall elsewhere: 23:59 UTC is 08:59 the next day in Tokyo, and 07:00 UTC
  // is 16:00, the first evening minute. TearDown undoes the change.
  setenv("TZ", "Asia/Tokyo", 1);  // nine hours ahead
  tzset();
  EXPECT_EQ(local_day(Time::from_civil(2026, 3, 5, 23, 59)), "2026-03-06");
  EXPECT_TRUE(evening_at(Time::from_civil(2026, 3, 5, 7, 0)));
  EXPECT_FALSE(evening_at(Time::from_civil(2026, 3, 5, 6, 59)));
}

TEST_F(TonightInputTest, TheShortlistLeavesOutWatchedStartedAndFinishedTitles) {
  BrowseItem finished = card("movie", 1, "Alien", {"Horror"}, 8);
  BrowseItem copy = finished;  // the same film held in another library
  // Only the card's id differs, so the copy must be recognised by kind and TMDB id.
  copy.id = 101;
  BrowseItem watched = card("movie", 2, "Watched", {"Horror"}, 9);
  watched.watched = true;
  BrowseItem started_film = card("movie", 3, "Started", {}, 9);
  started_film.progress = 0.2;
  BrowseItem started_show = card("show", 4, "Begun", {}, 9);
  started_show.episode_count = 10;
  // One episode of ten seen is enough to count as started.
  started_show.unwatched_count = 9;
  BrowseItem untouched_show = card("show", 5, "Fresh", {}, 5);
  untouched_show.episode_count = 10;
  untouched_show.unwatched_count = 10;
  BrowseItem same_id_show = card("show", 1, "Show with the film's id", {}, 4);
  const std::vector<BrowseItem> cards{finished,     copy,           watched,     started_film,
                                      started_show, untouched_show, same_id_show};
  const std::vector<BrowseItem> done{finished};
  const std::vector<Time> at{now_.add(-kDay)};
  // Two cards remain: the untouched show scores 0.5 and the show sharing the finished film's id
  // 0.4. The latter proves that the kind is part of the key.
  EXPECT_EQ(ids(tonight_shortlist_of(cards, done, at, now_)), (std::vector<int64_t>{5, 1}));
}

TEST_F(TonightInputTest, OnlyTheNewestTitleShapesAnOldTaste) {
  // Both finished long ago: the newest counts alone, so westerns outrank
  // the better-rated horror even though horror was finished too.
  const std::vector<BrowseItem> done{card("movie", 90, "Old western", {"Western"}, 7),
                                     card("movie", 91, "Older horror", {"Horror"}, 7)};
  const std::vector<Time> at{now_.add(-kDay * 200), now_.add(-kDay * 300)};
  const std::vector<BrowseItem> cards{card("movie", 1, "Horror", {"horror"}, 9),
                                      card("movie", 2, "Western", {"WESTERN"}, 5),
                                      card("movie", 3, "Drama", {"Drama"}, 9)};
  // Only the western counts, so card 2 scores 0.5 + 2 = 2.5 against 0.9 for the other two, which
  // tie and keep their order. Had the older horror counted as well, card 1 would lead with 0.9 + 1
  // = 1.9 against 1.5.
  EXPECT_EQ(ids(tonight_shortlist_of(cards, done, at, now_)), (std::vector<int64_t>{2, 1, 3}));
  // Equal scores keep the library order; newness and recent years add.
  std::vector<BrowseItem> even{card("movie", 1, "A", {}, 6), card("movie", 2, "B", {}, 6),
                               card("movie", 3, "C", {}, 6), card("movie", 4, "D", {}, 6)};
  // A day inside the 30-day limit, so C scores 0.6 + 0.4 = 1.0.
  even[2].added_at = now_.add(-kDay * 29);
  // The oldest year that still earns the bonus in 2026, giving D 0.6 + 0.2 = 0.8.
  even[3].year = 2024;
  EXPECT_EQ(ids(tonight_shortlist_of(even, {}, {}, now_)), (std::vector<int64_t>{3, 4, 1, 2}));
}

TEST_F(TonightInputTest, FourHundredCandidatesFillTheLastFiftyGroupByGroup) {
  // 300 dramas like the finished one outscore everything; 50 comedies and
  // 50 horror films come after them. The first 100 are dramas, so the
  // groups absent from them go first, by name: comedy, horror, drama.
  std::vector<BrowseItem> cards;
  // All dramas are equal at 0.8 + 2 = 2.8, so library order must decide among them, both in the
  // first 100 and later in the fill.
  for (int i = 0; i < 300; ++i) cards.push_back(card("movie", 1000 + i, "D", {"Drama"}, 8));
  for (int i = 0; i < 50; ++i)
    cards.push_back(card("movie", 2000 + i, "H", {"Horror"}, 6 - i * 0.01));
  for (int i = 0; i < 50; ++i)
    cards.push_back(card("movie", 3000 + i, "C", {"Comedy"}, 5 - i * 0.01));
  cards.back().watchlisted = true;  // the lowest-rated comedy leads its group
  // Comedy 3048 is new in the library, so it comes second in its group, behind the watchlisted
  // 3049.
  cards[cards.size() - 2].added_at = now_.add(-kDay * 3);
  const std::vector<BrowseItem> done{card("movie", 1, "Finished", {"Drama"}, 7)};
  const std::vector<Time> at{now_.add(-kDay * 2)};
  const std::vector<BrowseItem> list = tonight_shortlist_of(cards, done, at, now_);
  ASSERT_EQ(list.size(), 150u);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(list[i].tmdb_id, 1000 + static_cast<int64_t>(i));
  std::vector<int64_t> want;
  // Next index for each group; the dramas start at 100 because the first 100 are already on the
  // list.
  int c = 0, h = 0, d = 100;
  const std::vector<int64_t> comedy_order = [] {
    std::vector<int64_t> o{3049, 3048};
    for (int i = 0; i < 48; ++i) o.push_back(3000 + i);
    return o;
  }();
  // Rebuilds the expected passes on its own: comedy, horror, drama, until 50 are placed, which
  // makes 17, 17 and 16.
  while (want.size() < 50) {
    want.push_back(comedy_order[static_cast<size_t>(c++)]);
    if (want.size() < 50) want.push_back(2000 + h++);
    if (want.size() < 50) want.push_back(1000 + d++);
  }
  EXPECT_EQ(ids(std::vector<BrowseItem>(list.begin() + 100, list.end())), want);
  // Without a taste the same library is simply its best 150.
  const auto plain = tonight_shortlist_of(cards, {}, {}, now_);
  ASSERT_EQ(plain.size(), 150u);
  // Its score is 0.452 + 0.4 = 0.852 against 0.8 for a drama. The watchlisted 3049 gets nothing
  // extra, as the watchlist counts only in the variety fill.
  EXPECT_EQ(plain.front().tmdb_id, 3048);  // new in the library outscores the dramas now
  // One place went to the comedy, leaving 149 for dramas 1000 to 1148.
  EXPECT_EQ(plain.back().tmdb_id, 1148);
}

TEST_F(TonightInputTest, TheInputWholeWithFinishedTitlesAndLastPicks) {
  BrowseItem alien = card("movie", 1, "Alien", {"Horror", "Science Fiction"}, 8.4);
  alien.year = 1979;
  // The tab must come out as a space, and the zero rating and year must leave no trace in the
  // line.
  BrowseItem show = card("show", 2, "The\tShow", {"Drama"}, 0);
  show.year = 0;
  BrowseItem full = card("movie", 3, "Heat", {"Crime"}, 7.86);
  full.year = 1995;
  full.runtime_min = 170;
  full.content_rating = "R";
  full.watchlisted = true;
  // The double space and the line break must each shrink to one space.
  full.overview = "A group of  professional bank robbers\nstarts to feel the heat.";
  BrowseItem bare = card("show", 4, "Bare", {}, 0);
  bare.year = 0;
  bare.season_count = 3;
  // One day inside the 14-day limit for the library note.
  bare.added_at = now_.add(-kDay * 13);
  const std::vector<TonightWatched> watched{
      {.card = alien, .finished_at = now_.add(-std::chrono::hours(30))},
      {.card = show, .finished_at = now_.add(-kDay * 3), .left = 2},
      {.card = show, .finished_at = Time(), .left = 0}};
  const std::vector<BrowseItem> shortlist{full, bare};
  const std::vector<int64_t> last{1, 2};
  // Compares the whole text, so any change in wording, separators or order shows up here. Alien's
  // rating is missing on purpose: the short line leaves it out.
  EXPECT_EQ(tonight_input(now_, true, watched, shortlist, last),
            "Today: Friday 11 December 2026, evening\n"
            "\n"
            "Watched lately, newest first:\n"
            "- Alien (1979) · movie · Horror, Science Fiction · yesterday\n"
            "- The Show · show · Drama · 3 days ago · still watching, 2 episodes left\n"
            "- The Show · show · Drama · finished all of it\n"
            "\n"
            "Shortlist:\n"
            "1. Heat (1995) · movie · Crime · 170 min · rated 7.9 · R · on their watchlist · A "
            "group of professional bank robbers starts to feel the heat.\n"
            "2. Bare · show · 3 seasons · new in the library\n"
            "\n"
            "Picked for them last time and not started since: 1, 2\n");
  // With nothing to list, the finished section says so, the shortlist keeps its bare heading and
  // the last picks disappear altogether.
  EXPECT_EQ(tonight_input(Time::from_civil(2026, 12, 11, 15, 59), false, {}, {}, {}),
            "Today: Friday 11 December 2026\n\nWatched lately, newest first:\n(nothing yet)\n"
            "\nShortlist:\n");
}

TEST_F(TonightInputTest, TheFormHasAsksOnlyForSomeoneWhoMayRequest) {
  for (bool asks : {false, true}) {
    SCOPED_TRACE(asks);
    const json::value v = *json::parse(tonight_schema(asks));
    const json::object& o = v.as_object();
    EXPECT_FALSE(o.at("additionalProperties").as_bool());
    std::vector<std::string> keys;
    // Collected in the object's own order, so the comparison also checks that taste comes before
    // picks.
    for (const auto& kv : o.at("properties").as_object()) keys.emplace_back(kv.key());
    std::vector<std::string> want{"taste", "picks"};
    if (asks) want.emplace_back("asks");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(o.at("required").as_array().size(), want.size());
    EXPECT_EQ(o.at("properties").at("picks").at("description").as_string(), "At most 12.");
  }
}

TEST_F(TonightInputTest, PicksKeepTheFirstTwelveValidNumbersInTheModelsOrder) {
  std::vector<BrowseItem> shortlist;
  for (int i = 1; i <= 20; ++i) shortlist.push_back(card("movie", i, "T", {}, 5));
  // Numbers just below and above the range of 20, then a repeat whose second reason must be
  // ignored.
  std::vector<TonightFormPick> form{{0, "zero"}, {21, "past the end"}, {3, "a b c"}, {3, "again"}};
  // Adds 5 to 18. With the 3 that makes 15 valid numbers, more than the limit.
  for (int n = 5; n < 5 + 14; ++n) form.push_back({n, "x"});
  // Entry 4 is number 5; its fifteen words are one more than is kept, so the cut and the ellipsis
  // show.
  form[4].reason =
      "one two three four five six seven eight nine ten eleven twelve thirteen "
      "fourteen fifteen";
  const auto picks = tonight_picks_of(form, shortlist);
  ASSERT_EQ(picks.size(), 12u);
  EXPECT_EQ(picks[0].first.tmdb_id, 3);
  EXPECT_EQ(picks[0].second, "a b c");
  EXPECT_EQ(picks[1].first.tmdb_id, 5);
  EXPECT_EQ(picks[1].second,
            "one two three four five six seven eight nine ten eleven twelve thirteen fourteen…");
  // The twelve are 3 and then 5 to 15, so the last three valid numbers are dropped.
  EXPECT_EQ(picks[11].first.tmdb_id, 15);

  EXPECT_FALSE(parse_tonight_form("[]"));
  EXPECT_FALSE(parse_tonight_form(R"({"taste":"x"})"));
  // A number given as a string and an entry that is no object are skipped without failing the
  // whole form.
  const auto read =
      parse_tonight_form(R"({"taste":"x","picks":[{"number":2,"reason":"r"},{"number":"3"},7]})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].number, 2);
  EXPECT_EQ(tonight_row_line(1, 0),
            "Picked by AI from 1 title you could watch and the last 0 you finished");
  EXPECT_EQ(tonight_row_line(0, 0),
            "Picked by AI from 0 titles you could watch and the last 0 you finished");
}

}  // namespace
}  // namespace vc::aiviewing
