/*
 * Scores how alike two titles are and takes country marks off show names. title_similarity
 * normalises both titles, settles equal ones early, then takes the better of an edit score built
 * on levenshtein and a score for shared words. The functions are independent of any stored data.
 */
#include "metadata/similarity.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/text.h"
#include "metadata/normalize.h"

namespace vc::metadata {
namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid sequence becomes one U+FFFD and the loop moves on a single byte, so bad input
    // still advances.
    if (n <= 0) {
      out.push_back(0xFFFD);
      i += 1;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

// The views point into s, which must outlive the set. Repeated spaces add no empty word.
std::set<std::string_view> words(std::string_view s) {
  std::set<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > start) out.insert(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

}  // namespace

CountrySplit split_country(std::string_view title) {
  static const RE2 mark(R"(\s*\(([A-Z]{2,3})\)\s*$)");
  re2::StringPiece sub[2];
  if (!mark.Match(re2::StringPiece(title.data(), title.size()), 0, title.size(), RE2::UNANCHORED,
                  sub, 2))
    return {std::string(title), {}};
  // The match includes the spaces before the bracket, so "Night Shift (US)" is cut at 11.
  size_t start = static_cast<size_t>(sub[0].data() - title.data());
  return {std::string(trim(title.substr(0, start))), std::string(sub[1].data(), sub[1].size())};
}

int levenshtein(std::string_view a, std::string_view b) {
  std::u32string x = code_points(a), y = code_points(b);
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int substitute = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    // The finished row moves to prev, which is why the result is read from there, even when x is
    // empty.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

double title_similarity(std::string_view a, std::string_view b) {
  std::string na = normalize(a), nb = normalize(b);
  if (na.empty() || nb.empty()) return 0;
  if (na == nb) return 1;
  if (without_spaces(na) == without_spaces(nb)) return 1;

  // Normal forms are ASCII, so bytes are characters here.
  double longest = static_cast<double>(std::max(na.size(), nb.size()));
  // "cat" against "cart" is one edit over four characters, giving 0.75.
  double edit = 1.0 - static_cast<double>(levenshtein(na, nb)) / longest;

  auto wa = words(na), wb = words(nb);
  size_t shared = 0;
  for (auto w : wa) shared += wb.count(w);
  size_t all = wa.size() + wb.size() - shared;
  // "night shift" and "shift night" share every word, yet the cap keeps them at 0.9, below a true
  // match.
  double word = std::min(static_cast<double>(shared) / static_cast<double>(all), 0.9);
  return std::max(edit, word);
}

}  // namespace vc::metadata
