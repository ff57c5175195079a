/*
 * Checks how hits are ordered and cut, which sources a query runs, the LIKE patterns, and a movie
 * search over a test catalogue. The first three tests need no database: query_hits is given
 * lambdas that log their calls and return made-up hits. The last one stores movies through the
 * fixture and follows typed text through parse_search, search_movie_hits and best_hits to an
 * ordered list of titles.
 */
#include "catalogue/search_hits.h"

#include <gtest/gtest.h>

#include "access/viewer.h"
#include "db/catalogue_test_db.h"

namespace vc::catalogue {
namespace {

TEST(SearchHit, OrderAndBestHits) {
  const std::vector<SearchHit> hits = {
      {.id = 1, .rank = 1, .title = "Upgrade"},
      {.id = 2, .rank = 1, .title = "up"},
      {.id = 3, .rank = 0, .title = "Zed"},
      {.id = 4, .rank = 1, .title = "Up"},
      {.id = 5, .rank = 2, .title = "Alpha"},
      {.id = 6, .rank = 1, .title = "Show", .season = 2},
      {.id = 7, .rank = 1, .title = "Show", .season = 1, .number = 9},
      {.id = 8, .rank = 1, .title = "Show", .season = 1, .number = 3},
  };
  // Rank decides first, so 3 leads and 5 comes last although "Alpha" sorts first by title. Within
  // rank 1 the three "Show" hits go by season and then number (8, 7, 6), and "up" and "Up" tie on
  // title and fall back to id.
  EXPECT_EQ(best_hits(hits, 100), (std::vector<int64_t>{3, 8, 7, 6, 2, 4, 1, 5}));
  EXPECT_EQ(best_hits(hits, 3), (std::vector<int64_t>{3, 8, 7}));
  EXPECT_TRUE(best_hits(hits, 0).empty());
  EXPECT_LT(hits[3].compare(hits[0]), 0);  // Up before Upgrade
  EXPECT_LT(hits[1].compare(hits[3]), 0);  // the same title: by id
}

TEST(SearchHit, WhichSourcesRun) {
  struct Case {
    const char* typed;
    size_t good_index_hits;  // of rank 3 or better
    std::string want;        // sources run, with the match they got
  };
  // With a limit of 5, five good hits stop the scan and four do not. "matrix" is long enough to be
  // an index term, "up" is not, and "?!" leaves no term at all.
  const Case cases[] = {
      {"matrix", 0, "index:\"matrix\""},
      {"up", 5, "index:starts"},
      {"up", 4, "index:starts scan"},
      {"?!", 0, "scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const SearchQuery q = parse_search(c.typed);
    std::string ran;
    auto index = [&](std::string_view match) -> Result<std::vector<SearchHit>> {
      ran += "index:" + (match == q.starts_match() ? std::string("starts") : std::string(match));
      std::vector<SearchHit> out;
      for (size_t i = 0; i < c.good_index_hits; ++i)
        out.push_back({.id = static_cast<int64_t>(i + 1), .rank = 3});
      // A rank 4 hit does not count towards the limit: in the third case the index returns five
      // hits, yet the scan still runs.
      out.push_back({.id = 99, .rank = 4});
      return out;
    };
    auto scan = [&](const std::unordered_set<int64_t>&) -> Result<std::vector<SearchHit>> {
      ran += ran.empty() ? "scan" : " scan";
      // Id 1 repeats an index hit and id 50 is new, which shows whether duplicates are dropped.
      return std::vector<SearchHit>{{.id = 1, .rank = 4}, {.id = 50, .rank = 4}};
    };
    auto hits = query_hits(q, 5, index, scan);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(ran, c.want);
    if (c.want == "index:starts scan") {
      // The scan adds only what the index did not find.
      EXPECT_EQ(hits->size(), c.good_index_hits + 2);
      EXPECT_EQ(hits->back().id, 50);
    }
  }
}

TEST(SearchHit, ScanPatterns) {
  const db::TitleScan terms = scan_patterns(parse_search("a b"));
  EXPECT_EQ(terms.word1, "%a%");
  EXPECT_EQ(terms.word2, "%b%");
  EXPECT_EQ(terms.word3, "%");
  EXPECT_FALSE(terms.title.has_value());
  const db::TitleScan none = scan_patterns(parse_search(" ?! "));
  EXPECT_EQ(none.word1, "");
  EXPECT_EQ(none.title, "%?!%");
}

class SearchHitsDb : public db::testing::CatalogueDb {};

TEST_F(SearchHitsDb, RanksAndCapsEachKindOverTheCatalogue) {
  const int64_t lib = library("movie", "/m");
  movie_with_file(lib, 1, "Upgrade");
  movie_with_file(lib, 2, "Up");
  movie_with_file(lib, 3, "Pop-Up Shop");
  movie_with_file(lib, 4, "Cupboard");              // "up" inside a word: only the scan finds it
  const db::Movie gone = movie(lib, 5, "Up Gone");  // no present file
  (void)gone;
  auto titles = [&](std::string_view typed, size_t limit) {
    auto hits = search_movie_hits(ctx_, *q_, access::Viewer(), parse_search(typed), limit);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::string> out;
    std::vector<SearchHit> all = hits.value_or(std::vector<SearchHit>{});
    // best_hits returns ids alone, so the titles are looked up again in its order.
    for (int64_t id : best_hits(all, limit))
      for (const auto& h : all)
        if (h.id == id) out.push_back(h.title);
    return out;
  };
  // Ranks 0, 1, 2 and 4 in turn: equal, begins with "up", "up" after the gap left by the hyphen,
  // and inside a word.
  EXPECT_EQ(titles("up", 10),
            (std::vector<std::string>{"Up", "Upgrade", "Pop-Up Shop", "Cupboard"}));
  EXPECT_EQ(titles("up", 2), (std::vector<std::string>{"Up", "Upgrade"}));
  EXPECT_EQ(titles("upgrade", 10), (std::vector<std::string>{"Upgrade"}));
  EXPECT_EQ(titles("\"up", 10),
            (std::vector<std::string>{"Up", "Upgrade", "Pop-Up Shop", "Cupboard"}));
}

}  // namespace
}  // namespace vc::catalogue
