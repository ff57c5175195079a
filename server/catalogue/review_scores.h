// Review scores as titles show them: the lead score of cards and rows,
// TMDB's own score and a title page's chosen scores, as the API sends them.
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

namespace vc::ratings {
class Scores;
}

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

// The lead score of a title from its stored lead source and value (no votes,
// no link); none while either is absent or the source is unknown.
std::optional<TitleRating> lead_rating(const std::optional<std::string>& source,
                                       std::optional<double> value);
// TMDB's own score from the stored rating and vote count; none unless the
// rating is above 0.
std::optional<TitleRating> tmdb_rating(std::optional<double> rating, std::optional<int64_t> votes);
// The title's ("movie" or "show") chosen scores in the admin's order; empty
// while scores are off or on a server without them (ratings::Off). date:
// the release (or last air) date, for when the title is due again.
Result<std::vector<TitleRating>> title_ratings(const Context& ctx, ratings::Scores& scores,
                                               std::string_view media_type, int64_t tmdb_id,
                                               std::string_view date);

}  // namespace vc::catalogue
