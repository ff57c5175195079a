#include "metadata/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "metadata/similarity.h"

namespace vc::metadata {
namespace {

double year_score(const Reading& r, int year) {
  if (!r.year || year == 0) return 0.6;
  int diff = std::abs(*r.year - year);
  if (diff == 0) return 1;
  if (diff == 1) return 0.8;
  return 0;
}

}  // namespace

std::vector<Candidate> rank(std::span<const Reading> readings, std::string_view country,
                            std::span<const ScoreInput> inputs) {
  std::string mark(country);
  std::string bonus_country = mark == "UK" ? "GB" : mark;

  std::vector<Candidate> out;
  out.reserve(inputs.size());
  for (const ScoreInput& in : inputs) {
    Candidate c = static_cast<const Candidate&>(in);
    c.score = 0;
    c.title_sim = 0;
    c.year_sim = 0;
    c.year_known = false;

    double best = 0;
    for (const Reading& r : readings) {
      double s = std::max(title_similarity(r.title, in.title),
                          title_similarity(r.title, in.original_title));
      if (!mark.empty()) s = std::max(s, title_similarity(r.title + " " + mark, in.title));
      double y = year_score(r, in.year);
      double score = 0.7 * s + 0.3 * y;
      // A later reading with an equal score leaves the earlier one.
      if (score > best) {
        best = score;
        c.title_sim = s;
        c.year_sim = y;
        c.year_known = r.year.has_value();
      }
    }
    if (!mark.empty() &&
        std::find(in.countries.begin(), in.countries.end(), bonus_country) != in.countries.end())
      best += 0.05;
    // Popularity only breaks near ties: it adds less than a hundredth.
    // A missing or broken popularity (negative, NaN) adds nothing rather
    // than turning the score into NaN.
    if (in.popularity > 0) best += std::min(std::log(1 + in.popularity) / 1000, 0.009);
    best = std::min(best, 1.0);
    c.score = std::round(best * 1000) / 1000;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  return out;
}

}  // namespace vc::metadata
