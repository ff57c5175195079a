#include "metadata/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "metadata/similarity.h"

namespace vc::metadata {
namespace {

double year_score(const reading& r, int year) {
  if (!r.year || year == 0) return 0.6;
  int diff = std::abs(*r.year - year);
  if (diff == 0) return 1;
  if (diff == 1) return 0.8;
  return 0;
}

}  // namespace

std::vector<Candidate> rank(std::span<const reading> readings, std::string_view country,
                            std::span<const scoreInput> inputs) {
  std::string mark(country);
  std::string bonus_country = mark == "UK" ? "GB" : mark;

  std::vector<Candidate> out;
  out.reserve(inputs.size());
  for (const scoreInput& in : inputs) {
    Candidate c = static_cast<const Candidate&>(in);
    c.Score = 0;
    c.titleSim = 0;
    c.yearSim = 0;
    c.yearKnown = false;

    double best = 0;
    for (const reading& r : readings) {
      double s =
          std::max(titleSimilarity(r.title, in.Title), titleSimilarity(r.title, in.OriginalTitle));
      if (!mark.empty()) s = std::max(s, titleSimilarity(r.title + " " + mark, in.Title));
      double y = year_score(r, in.Year);
      double score = 0.7 * s + 0.3 * y;
      // A later reading with an equal score leaves the earlier one.
      if (score > best) {
        best = score;
        c.titleSim = s;
        c.yearSim = y;
        c.yearKnown = r.year.has_value();
      }
    }
    if (!mark.empty() &&
        std::find(in.Countries.begin(), in.Countries.end(), bonus_country) != in.Countries.end())
      best += 0.05;
    // Popularity only breaks near ties: it adds less than a hundredth.
    // A missing or broken popularity (negative, NaN) adds nothing rather
    // than turning the score into NaN.
    if (in.Popularity > 0) best += std::min(std::log(1 + in.Popularity) / 1000, 0.009);
    best = std::min(best, 1.0);
    c.Score = std::round(best * 1000) / 1000;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  return out;
}

}  // namespace vc::metadata
