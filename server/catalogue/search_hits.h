// The ranked hits of a title search, one kind at a time: the full-text
// index finds candidates, each is ranked against the query, the viewer's
// limits drop what the person may not see, and only the best few are kept
// (at most limit + 1 at a time, however many rows match).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/search_match.h"
#include "db/search_queries.h"

namespace vc::access {
class Viewer;
}

namespace vc::catalogue {

struct SearchTitles;

struct SearchHit {
  int64_t id = 0;
  int rank = 0;       // 0 to 4
  std::string title;  // an episode's show title
  int64_t season = 0;
  int64_t number = 0;

  // Rank, then title with ASCII letters folded (a title before a longer one
  // that begins with it), season, number, id.
  int compare(const SearchHit& other) const;
};

// The ids of the best limit hits, best first.
std::vector<int64_t> best_hits(std::span<const SearchHit> hits, size_t limit);

// A source of ranked hits of one kind; the index source takes a match
// expression.
using IndexSource = std::function<Result<std::vector<SearchHit>>(std::string_view match)>;
// found: the ids the index already gave, which a scan may leave out.
using ScanSource =
    std::function<Result<std::vector<SearchHit>>(const std::unordered_set<int64_t>& found)>;

// Index terms: the index alone. Short terms: the word-start index, and the
// scan after it unless it found limit hits of rank 3 or better (scan hits
// already found are not added twice). No terms: the scan alone.
Result<std::vector<SearchHit>> query_hits(const SearchQuery& query, size_t limit,
                                          const IndexSource& index, const ScanSource& scan);

// The rows that rank below 5, as hits.
std::vector<SearchHit> title_hits(const SearchQuery& query,
                                  std::span<const db::SearchMovieTitlesRow> rows);

// The scan's LIKE patterns for the query.
db::TitleScan scan_patterns(const SearchQuery& query);

// Whether the scan's patterns find a title: its names (with their joiners
// closed up where they have any) hold every scan term, or with no terms a
// name holds the LIKE text; ASCII letters in either case, as the database
// compares them.
bool scan_finds(const SearchQuery& query, std::span<const std::string_view> words,
                std::string_view title, std::optional<std::string_view> original_title);

// Per kind, over the viewer (what it may not see is dropped). With the
// remembered titles the index is asked for row ids only and they are
// ranked from memory, and the scan runs over the remembered names (the same
// hits); without, the statements read each hit's names.
Result<std::vector<SearchHit>> search_movie_hits(const Context& ctx, const db::SearchQueries& q,
                                                 const access::Viewer& viewer,
                                                 const SearchQuery& query, size_t limit,
                                                 const SearchTitles* titles = nullptr);
Result<std::vector<SearchHit>> search_show_hits(const Context& ctx, const db::SearchQueries& q,
                                                const access::Viewer& viewer,
                                                const SearchQuery& query, size_t limit,
                                                const SearchTitles* titles = nullptr);
Result<std::vector<SearchHit>> search_episode_hits(const Context& ctx, const db::SearchQueries& q,
                                                   const access::Viewer& viewer,
                                                   const SearchQuery& query, size_t limit,
                                                   const SearchTitles* titles = nullptr);

}  // namespace vc::catalogue
