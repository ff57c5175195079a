/*
 * Table-driven tests of the pure score functions, with no setup or shared state. Each case names
 * its inputs and the exact text or number expected, and SCOPED_TRACE labels a failure with the
 * case it came from. The tests cover the wording, the link filter, digit grouping, and the
 * conversion of incoming scores. Because the expected texts are literal, a change to a label,
 * scale or vote word in the source table shows up here.
 */
#include "ratings/format.h"

#include <gtest/gtest.h>

#include "ratings/sources.h"

namespace vc::ratings {
namespace {

// Display, speech and comparison score are checked together because they round separately. Roger
// Ebert 3.25 is shown as 3.3, yet its score is 325 / 4 = 81.25, so 81: it comes from the value
// before rounding.
TEST(Format, ScoresInWords) {
  struct Case {
    const char* key;
    double value;
    int64_t votes;
    const char* display;
    const char* spoken;
    int64_t score;
    const char* votes_text;
  };
  static const Case kCases[] = {
      {"tomatoes", 92, 312, "92%", "Rotten Tomatoes, 92 percent", 92, "312 reviews"},
      {"tomatoes", 92, 1, "92%", "Rotten Tomatoes, 92 percent", 92, "1 review"},
      {"popcorn", 88, 5214, "88%", "Rotten Tomatoes audience, 88 percent", 88, "5,214 ratings"},
      {"imdb", 7.8, 184210, "7.8", "IMDb, 7.8 out of 10", 78, "184,210 votes"},
      {"imdb", 8, 0, "8.0", "IMDb, 8.0 out of 10", 80, ""},
      // Rounded before it is written: "%.1f" of 7.85 gives 7.8.
      {"imdb", 7.85, 0, "7.9", "IMDb, 7.9 out of 10", 79, ""},
      {"metacritic", 73, 52, "73", "Metacritic, 73 out of 100", 73, "52 reviews"},
      {"letterboxd", 4.1, 0, "4.1", "Letterboxd, 4.1 out of 5", 82, ""},
      {"rogerebert", 3.5, 10, "3.5/4", "Roger Ebert, 3.5 out of 4", 88, ""},
      {"rogerebert", 3, 0, "3/4", "Roger Ebert, 3 out of 4", 75, ""},
      {"rogerebert", 3.25, 0, "3.3/4", "Roger Ebert, 3.3 out of 4", 81, ""},
      {"tmdb", 7.8, 1834, "7.8", "The Movie Database, 7.8 out of 10", 78, "1,834 votes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    auto r = format_score(c.key, c.votes, "", c.value);
    // An ASSERT, since the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, c.key);
    EXPECT_EQ(r->display, c.display);
    EXPECT_EQ(r->spoken, c.spoken);
    EXPECT_EQ(r->score, c.score);
    EXPECT_EQ(r->votes_text, c.votes_text);
    // An empty votes_text means the count must be 0 as well. Roger Ebert with 10 votes is the case
    // that needs this, as that source has no word for votes.
    EXPECT_EQ(r->votes, *c.votes_text ? c.votes : 0);
    EXPECT_EQ(r->url, "");
  }
  // Keys match exactly, so the label "IMDb" is not accepted in place of the key "imdb".
  EXPECT_FALSE(format_score("IMDb", 1, "", 7));
  EXPECT_FALSE(lead(std::nullopt, 7.0));
  EXPECT_FALSE(lead("imdb", std::nullopt));
  EXPECT_EQ(lead("imdb", 7.1)->display, "7.1");
  EXPECT_FALSE(tmdb_score(0, 100));
  EXPECT_EQ(tmdb_score(6.5, 3)->votes_text, "3 votes");
  // Ties the list of selectable keys to the table: each one must have an example that can be
  // shown.
  for (const auto& key : all()) {
    SCOPED_TRACE(key);
    auto e = example(key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->source, key);
    EXPECT_FALSE(e->display.empty());
  }
  EXPECT_EQ(example("letterboxd")->votes_text, "90,512 ratings");
  EXPECT_EQ(find_source("letterboxd")->note, "films only");
}

// The cases fall into four groups: links kept in normalized form, links with the wrong scheme or
// with user information, hosts outside the source's site, and text that is no absolute URL. An
// empty user part before "@" is refused too.
TEST(Format, Links) {
  struct Case {
    const char* key;
    const char* url;
    const char* kept;
  };
  static const Case kCases[] = {
      {"imdb", "https://www.imdb.com/title/tt0133093/", "https://www.imdb.com/title/tt0133093/"},
      {"imdb", "  https://imdb.com/x  ", "https://imdb.com/x"},
      {"imdb", "HTTPS://WWW.IMDB.COM/title/tt1/", "https://www.imdb.com/title/tt1/"},
      {"imdb", "https://www.imdb.com:443/a/%7euser", "https://www.imdb.com:443/a/~user"},
      {"imdb", "http://www.imdb.com/title/tt1/", ""},
      {"imdb", "https://user:pw@www.imdb.com/title/tt1/", ""},
      {"imdb", "https://@www.imdb.com/", ""},
      {"imdb", "https://evilimdb.com/", ""},
      {"imdb", "https://imdb.com.evil.example/", ""},
      {"imdb", "javascript:alert(1)", ""},
      {"imdb", "//www.imdb.com/x", ""},
      {"imdb", "not a url", ""},
      {"tomatoes", "https://www.rottentomatoes.com/m/the_matrix",
       "https://www.rottentomatoes.com/m/the_matrix"},
      {"popcorn", "https://www.rottentomatoes.com/m/x", "https://www.rottentomatoes.com/m/x"},
      {"metacritic", "https://www.imdb.com/x", ""},
      {"trakt", "https://trakt.tv/movies/x", "https://trakt.tv/movies/x"},
      {"letterboxd", "https://letterboxd.com/film/x/", "https://letterboxd.com/film/x/"},
      {"tmdb", "https://www.themoviedb.org/movie/603", "https://www.themoviedb.org/movie/603"},
      {"rogerebert", "https://www.rogerebert.com/reviews/x",
       "https://www.rogerebert.com/reviews/x"},
      {"myanimelist", "https://myanimelist.net/anime/1", "https://myanimelist.net/anime/1"},
      {"metacriticuser", "https://www.metacritic.com/movie/x",
       "https://www.metacritic.com/movie/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.url);
    EXPECT_EQ(find_source(c.key)->link(c.url), c.kept);
    // The same link must come out through format_score(). The value 5 is arbitrary, as only url is
    // compared.
    EXPECT_EQ(format_score(c.key, 0, c.url, 5)->url, c.kept);
  }
}

// Covers both sides of the first comma, 999 and 1000, and leading groups of one, two and three
// digits.
TEST(Format, Thousands) {
  static const std::pair<int64_t, const char*> kCases[] = {
      {1, "1"},          {999, "999"},           {1000, "1,000"},
      {12345, "12,345"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [n, text] : kCases) EXPECT_EQ(thousands(n), text) << n;
}

// An empty kept means that the score must be dropped. The Kinopoisk cases stand for a key outside
// the table, where value and score are not weighed against each other: 8.3 stays although the
// score says 40.
TEST(Format, Normalize) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<double> value;
    std::optional<double> score;
    std::optional<double> kept;
  };
  static const Case kCases[] = {
      {"the score wins when they differ by more than 2", "imdb", 7.1, 78, 7.8},
      {"the value stands when they agree", "imdb", 7.1, 72, 7.1},
      {"a score alone", "tomatoes", std::nullopt, 91, 91},
      {"a score of 0 is not a score", "imdb", 7.1, 0, 7.1},
      {"a score over 100 is not a score", "imdb", 7.1, 101, 7.1},
      {"Letterboxd sent on a 10 scale", "letterboxd", 8.2, std::nullopt, 4.1},
      {"Roger Ebert sent on a 100 scale", "rogerebert", 75, std::nullopt, 3},
      {"no scale fits", "imdb", 120, std::nullopt, std::nullopt},
      {"negative", "imdb", -1, std::nullopt, std::nullopt},
      {"nothing at all", "imdb", std::nullopt, std::nullopt, std::nullopt},
      {"at the top of its scale", "imdb", 10, std::nullopt, 10},
      {"unknown keeps the value", "kinopoisk", 8.3, 40, 8.3},
      {"unknown without a value keeps the score", "kinopoisk", std::nullopt, 40, 40},
      {"unknown with nothing", "kinopoisk", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = normalize(c.key, c.value, c.score);
    // Stops this test on a mismatch, so kept is not dereferenced below when it is empty.
    ASSERT_EQ(got.has_value(), c.kept.has_value());
    if (got) {
      // Compared with a tolerance because rescaling is done in floating point and need not give
      // exactly 4.1.
      EXPECT_NEAR(*got, *c.kept, 1e-9);
    }
  }
  // 3.5 of 4 is 87.5, which rounds up to 88.
  EXPECT_EQ(comparison_score("rogerebert", std::nullopt, 3.5), 88);
  // The value decides for a known source: 12 on a scale of 10 gives 120, clamped to 100, and the
  // score of 20 is ignored.
  EXPECT_EQ(comparison_score("imdb", 20, 12), 100) << "clamped";
  // For an unknown key the score decides instead: 40.5 rounds to 41, 140 is clamped to 100, and no
  // score gives 0 whatever the value is.
  EXPECT_EQ(comparison_score("kinopoisk", 40.5, 8.3), 41);
  EXPECT_EQ(comparison_score("kinopoisk", 140, 8.3), 100);
  EXPECT_EQ(comparison_score("kinopoisk", std::nullopt, 8.3), 0);
}

}  // namespace
}  // namespace vc::ratings
