/*
 * Checks the options of a list that is read from the library and refuses to fetch one: fetch fails
 * with kErrNotFetched whatever it is given, so the work is in validate, which stops at the first
 * bad option.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "lists/source.h"

namespace vc::lists {

namespace {

constexpr std::array<std::string_view, 7> kSorts = {"title",    "added",   "year", "rating",
                                                    "released", "runtime", "aired"};
// Fewer than the library screen offers: a saved row keeps to what reads
// the same for everyone.
constexpr std::array<std::string_view, 5> kFilters = {"continuing", "ended", "4k", "hdr",
                                                      "unwatched"};

bool one_of(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

Result<FetchResult> LibrarySource::fetch(const Context&, const Request&) const {
  return fail(kErrNotFetched);
}

Status LibrarySource::validate(const Request& r) const {
  const Params& p = r.params;
  if (p.library_id <= 0) return fail(invalid("Choose a library"));
  // An empty sort or filter passes as not chosen. Words are compared exactly, so "Title" is
  // refused.
  if (!p.sort.empty() && !one_of(kSorts, p.sort))
    return fail(invalid("Sort by title, added, year, rating, released, runtime or aired"));
  if (!p.filter.empty() && !one_of(kFilters, p.filter))
    return fail(invalid("Filter by continuing, ended, 4k, hdr or unwatched"));
  // 0 means no decade was chosen. 1990 passes, 1995 fails on the remainder and 1860 on the range.
  if (p.decade != 0 && (p.decade % 10 != 0 || p.decade < 1870 || p.decade > 2100))
    return fail(invalid("A decade is a year ending in 0, such as 1990"));
  return ok();
}

}  // namespace vc::lists
