// Review scores as titles show them. The review-score service is not built
// yet: until it is, these links answer that a title has no scores, so cards
// and pages leave their score keys out.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/json_keys.h"

namespace vc::catalogue {

// A review score ready to show (score 0 to 100).
struct TitleRating {
  std::string source;
  std::string label;
  std::string name;
  std::string display;
  std::string spoken;
  int64_t score = 0;
  int64_t votes = 0;
  std::string votes_text;
  std::string url;
  static constexpr json::FieldOption json_options[] = {
      {"votes", json::kOmitEmpty}, {"votes_text", json::kOmitEmpty}, {"url", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TitleRating, (),
                      (source, label, name, display, spoken, score, votes, votes_text, url))

// The lead score of a title from its stored lead source and value; none
// while either is absent (and, for now, always).
std::optional<TitleRating> lead_rating(const std::optional<std::string>& source,
                                       std::optional<double> value);
// TMDB's own score from the stored rating and vote count; none for now.
std::optional<TitleRating> tmdb_rating(std::optional<double> rating, std::optional<int64_t> votes);
// Every stored score of a title ("movie" or "show") in the admin's order;
// empty for now.
Result<std::vector<TitleRating>> title_ratings(const Context& ctx, std::string_view media_type,
                                               int64_t tmdb_id, std::string_view date);

}  // namespace vc::catalogue
