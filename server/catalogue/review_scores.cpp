/*
 * Turns scores from the ratings code into the records the API sends: the public functions fetch
 * them there and pass them through title_rating, which moves the fields across unchanged.
 */
#include "catalogue/review_scores.h"

#include "ratings/format.h"
#include "ratings/service.h"

namespace vc::catalogue {
namespace {

TitleRating title_rating(ratings::Rating r) {
  return {.source = std::move(r.source),
          .label = std::move(r.label),
          .name = std::move(r.name),
          .display = std::move(r.display),
          .spoken = std::move(r.spoken),
          .score = r.score,
          .votes = r.votes,
          .votes_text = std::move(r.votes_text),
          .url = std::move(r.url)};
}

// An empty optional stays empty, so a title without a score gets no record rather than one full of
// zeros.
std::optional<TitleRating> title_rating(std::optional<ratings::Rating> r) {
  if (!r) return std::nullopt;
  return title_rating(std::move(*r));
}

}  // namespace

std::optional<TitleRating> lead_rating(const std::optional<std::string>& source,
                                       std::optional<double> value) {
  return title_rating(ratings::lead(source, value));
}

std::optional<TitleRating> tmdb_rating(std::optional<double> rating, std::optional<int64_t> votes) {
  // A missing rating goes in as 0, which gives no score; a missing vote count also becomes 0,
  // which the JSON omits.
  return title_rating(ratings::tmdb_score(rating.value_or(0), votes.value_or(0)));
}

Result<std::vector<TitleRating>> title_ratings(const Context& ctx, ratings::Scores& scores,
                                               std::string_view media_type, int64_t tmdb_id,
                                               std::string_view date) {
  std::vector<TitleRating> out;
  // A failed lookup returns its error from here, never a partial list; otherwise the scores keep
  // the order they came in.
  for (ratings::Rating& r : TRY(scores.for_title(ctx, media_type, tmdb_id, date)))
    out.push_back(title_rating(std::move(r)));
  return out;
}

}  // namespace vc::catalogue
