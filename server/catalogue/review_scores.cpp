#include "catalogue/review_scores.h"

namespace vc::catalogue {

std::optional<TitleRating> lead_rating(const std::optional<std::string>&, std::optional<double>) {
  return std::nullopt;
}

std::optional<TitleRating> tmdb_rating(std::optional<double>, std::optional<int64_t>) {
  return std::nullopt;
}

Result<std::vector<TitleRating>> title_ratings(const Context&, std::string_view, int64_t,
                                               std::string_view) {
  return std::vector<TitleRating>{};
}

}  // namespace vc::catalogue
