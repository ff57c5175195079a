// How alike two titles are, over their normal forms.
#pragma once

#include <string>
#include <string_view>

namespace vc::metadata {

struct CountrySplit {
  std::string title;  // the title without its mark, trimmed
  std::string mark;   // "US" for "Night Shift (US)"; empty when there is none
};
// Takes a trailing two- or three-capital country mark in round brackets off
// a show name.
CountrySplit split_country(std::string_view title);

// Edit distance over code points (insertions, deletions and substitutions
// cost 1).
int levenshtein(std::string_view a, std::string_view b);

// 0 to 1: 1 for equal normal forms (also when equal without spaces), else
// the better of the edit score and the shared-word score (at most 0.9).
// Titles that normalise to nothing score 0 with everything.
double title_similarity(std::string_view a, std::string_view b);

}  // namespace vc::metadata
