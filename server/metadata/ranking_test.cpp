/*
 * Checks ranking by calling rank with hand-made readings and search results and comparing ids,
 * scores and the fields that explain a score. The expected numbers fit one sum: 0.7 times the
 * title similarity plus 0.3 times the year similarity, then 0.05 for a matching country and a few
 * thousandths for popularity. Most tests build results with input and check the order through
 * expect_ranking. The last test leaves ranking aside and pins down the JSON form of a Candidate.
 */
#include "metadata/ranking.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"

namespace vc::metadata {
namespace {

// The original title is set equal to the title, so a test about original titles has to overwrite
// it afterwards. The title is copied first and moved second; the other way round, the copy would
// come from a moved-from string.
ScoreInput input(int64_t id, std::string title, int year, double popularity,
                 std::vector<std::string> countries = {}) {
  ScoreInput in;
  in.tmdb_id = id;
  in.title = title;
  in.original_title = std::move(title);
  in.year = year;
  in.popularity = popularity;
  in.countries = std::move(countries);
  return in;
}

struct Want {
  int64_t id;
  double score;
};

// Scores are compared almost bit for bit, which works because they are rounded to three decimals.
// A size mismatch returns from here before got is indexed past its end, but the calling test goes
// on.
void expect_ranking(const std::vector<Candidate>& got, std::initializer_list<Want> want) {
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  for (const Want& w : want) {
    SCOPED_TRACE(testing::Message() << "rank " << i);
    EXPECT_EQ(got[i].tmdb_id, w.id);
    EXPECT_DOUBLE_EQ(got[i].score, w.score);
    ++i;
  }
}

TEST(Rank, ScoresTitleYearAndPopularity) {
  const std::vector<Reading> alien1979 = {{"Alien", 1979}};
  // Listed worst first, so the expected order can only come from sorting.
  const std::vector<ScoreInput> films = {input(3, "Alien: Covenant", 2017, 30),
                                         input(2, "Aliens", 1986, 40), input(1, "Alien", 1979, 50)};
  auto got = rank(alien1979, "", films);
  expect_ranking(got, {{1, 1.0}, {2, 0.587}, {3, 0.353}});
  EXPECT_DOUBLE_EQ(got[0].title_sim, 1);
  EXPECT_DOUBLE_EQ(got[0].year_sim, 1);
  EXPECT_TRUE(got[0].year_known);

  // With an equal title the year decides: no year read gives 0.7 + 0.3 * 0.6 = 0.88, and a
  // popularity of 50 lifts it to 0.884. One year off gives 0.7 + 0.3 * 0.8 = 0.94. year_known
  // speaks of the reading, so it stays true when the catalogue has no date.
  static const struct {
    const char* what;
    std::optional<int> reading_year;
    int year;
    double popularity;
    double score, year_sim;
    bool year_known;
  } kCases[] = {
      {"no year read", std::nullopt, 1979, 50, 0.884, 0.6, false},
      {"one year off", 1980, 1979, 0, 0.94, 0.8, true},
      {"catalogue without a date", 1979, 0, 0, 0.88, 0.6, true},
      {"years far apart", 1990, 1979, 0, 0.7, 0, true},
      {"huge popularity is capped", 1979, 1979, 1e9, 1.0, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<Reading> r = {{"Alien", c.reading_year}};
    const std::vector<ScoreInput> in = {input(1, "Alien", c.year, c.popularity)};
    auto one = rank(r, "", in);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0].score, c.score);
    EXPECT_DOUBLE_EQ(one[0].year_sim, c.year_sim);
    EXPECT_EQ(one[0].year_known, c.year_known);
  }
}

TEST(Rank, CountryMarkAddsOnceAndTurnsTheOrder) {
  const std::vector<Reading> shameless = {{"Shameless", std::nullopt}};
  const std::vector<ScoreInput> shows = {input(10, "Shameless", 2004, 10, {"GB"}),
                                         input(20, "Shameless", 2011, 100, {"US"})};
  // The mark "UK" has to match the origin code "GB": 0.88 + 0.05 + 0.002 = 0.932, against 0.88 +
  // 0.005 for the more popular show.
  expect_ranking(rank(shameless, "UK", shows), {{10, 0.932}, {20, 0.885}});
  expect_ranking(rank(shameless, "US", shows), {{20, 0.935}, {10, 0.882}});
  // Two readings that both fit still give one bonus.
  const std::vector<Reading> twice = {{"Shameless", std::nullopt}, {"Shameless", std::nullopt}};
  // A bonus per reading would put show 20 at 0.985.
  expect_ranking(rank(twice, "US", shows), {{20, 0.935}, {10, 0.882}});
}

TEST(Rank, ReadingWithTheMarkAndOriginalTitlesCount) {
  const std::vector<Reading> r = {{"Office", 2005}};
  const std::vector<ScoreInput> in = {input(1, "The Office US", 2005, 0)};
  auto got = rank(r, "US", in);  // "Office US" against "The Office US"
  EXPECT_DOUBLE_EQ(got[0].title_sim, 1);

  // The two titles share nothing, so a score of 1.0 can only come from the original title.
  ScoreInput foreign = input(2, "Spirited Away", 2001, 0);
  foreign.original_title = "Sen to Chihiro no Kamikakushi";
  const std::vector<Reading> original = {{"Sen to Chihiro no Kamikakushi", 2001}};
  const std::vector<ScoreInput> one = {foreign};
  EXPECT_DOUBLE_EQ(rank(original, "", one)[0].score, 1.0);
}

TEST(Rank, EarlierReadingWinsTiesAndEqualScoresKeepTheirOrder) {
  // Both readings score 0.88 for the undated title: the first (with a year) stays.
  const std::vector<Reading> r = {{"Alien", 1979}, {"Alien", std::nullopt}};
  const std::vector<ScoreInput> undated = {input(1, "Alien", 0, 0)};
  auto got = rank(r, "", undated);
  // The scores are equal, so year_known is what tells which reading was kept.
  EXPECT_TRUE(got[0].year_known);

  const std::vector<Reading> plain = {{"Heat", std::nullopt}};
  // No year was read, so the differing years weigh the same and the three tie. The ids must stay
  // in input order, which an unstable sort would not promise.
  const std::vector<ScoreInput> same = {input(7, "Heat", 1995, 0), input(8, "Heat", 1986, 0),
                                        input(9, "Heat", 2013, 0)};
  expect_ranking(rank(plain, "", same), {{7, 0.88}, {8, 0.88}, {9, 0.88}});
}

TEST(Rank, WithoutReadingsOnlyPopularityAndCountryCount) {
  const std::vector<ScoreInput> shows = {input(1, "A", 2000, 0, {"GB"}),
                                         input(2, "B", 2000, 8102, {"US"})};
  auto got = rank({}, "UK", shows);
  // Without readings both similarities stay 0, leaving 0.05 for the country and 0.009 for a
  // popularity of 8102.
  expect_ranking(got, {{1, 0.05}, {2, 0.009}});
  for (const auto& c : got) {
    EXPECT_DOUBLE_EQ(c.title_sim, 0);
    EXPECT_DOUBLE_EQ(c.year_sim, 0);
    EXPECT_FALSE(c.year_known);
  }
  // Broken popularity adds nothing instead of spoiling the score.
  const std::vector<ScoreInput> broken = {input(3, "C", 2000, -5),
                                          input(4, "D", 2000, std::nan(""))};
  // A NaN score would also upset the sort, since NaN compares false with everything and gives no
  // valid order.
  expect_ranking(rank({}, "", broken), {{3, 0}, {4, 0}});
}

TEST(Candidate, StoredFormLeavesOutEmptyFieldsAndTheScoreReasons) {
  Candidate c;
  c.tmdb_id = 603;
  c.title = "Matrix";
  c.score = 0.884;
  // Set to show that they stay out of the text: they are not in the described member list that the
  // encoder works from.
  c.title_sim = 1;
  c.year_known = true;
  EXPECT_EQ(json::encode(c), R"({"tmdbId":603,"title":"Matrix","score":0.884})");
  c.year = 1999;
  c.overview = "o";
  c.poster_path = "/p.jpg";
  c.country = "US";
  std::string text = json::encode(c);
  EXPECT_EQ(
      text,
      R"({"tmdbId":603,"title":"Matrix","year":1999,"overview":"o","posterPath":"/p.jpg","score":0.884,"country":"US"})");
  // Candidate has no equality operator, so the round trip is checked by encoding again.
  auto back = json::decode<Candidate>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::encode(*back), text);
}

}  // namespace
}  // namespace vc::metadata
