/*
 * Settles what a person may ask the request service for, then finds one matching title on TMDB.
 * requests_for gathers the service, the TMDB client and the person into a TitleRequester, and
 * look_up_title takes that same value, so it must outlive neither pointer in it. The look-up ranks
 * film and show results together, fills in the winner's request state and passes it through the
 * viewer's limits last.
 */
#include "aiviewing/requesting.h"

#include <vector>

#include "aiviewing/text.h"
#include "catalogue/search_match.h"
#include "db/request_queries.h"
#include "integrations/service.h"
#include "tmdb/client.h"

namespace vc::aiviewing {

TitleRequester requests_for(const Context& ctx, const std::optional<integrations::Person>& person,
                            const access::Viewer& viewer, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb) {
  if (!person || !service.available()) return {};
  if (integrations::rating_bands(viewer)) return {};
  if (tmdb == nullptr || tmdb->key().empty()) return {};
  TitleRequester out{.service = &service, .tmdb = tmdb, .person = *person};
  if (service.seerr()) {
    // Seerr answers for this person, while the other services answer with one pair of flags for
    // everybody.
    const integrations::SeerrAccess a = service.seerr_access(ctx, out.person);
    out.movies = a.movies;
    out.shows = a.shows;
  } else {
    std::tie(out.movies, out.shows) = service.takes_requests();
  }
  if (!out.movies && !out.shows) return {};
  return out;
}

namespace {

struct Hit {
  integrations::Requestable r;
  bool exact = false;
  double pop = 0;
};

// Expects folded to have gone through search_fold with the same joiner rule, or equal titles would
// not compare equal.
bool same_title(const std::string& folded, std::string_view a, std::string_view b) {
  using catalogue::Joiners;
  return catalogue::search_fold(a, Joiners::Gap) == folded ||
         catalogue::search_fold(b, Joiners::Gap) == folded;
}

constexpr size_t kLookUpRanks = 5;

}  // namespace

Result<std::optional<integrations::Requestable>> look_up_title(
    const Context& ctx, const db::RequestQueries& q, const TitleRequester& r,
    const access::Viewer& viewer, std::string_view title, int64_t year, std::string_view kind) {
  const std::string clean = plain_text(title, 200);
  // any() also covers a null service, which is dereferenced further down.
  if (clean.empty() || !r.any() || r.tmdb == nullptr) return std::nullopt;
  const std::string folded = catalogue::search_fold(clean, catalogue::Joiners::Gap);
  const int y = year > 0 ? static_cast<int>(year) : 0;
  std::vector<Hit> hits;
  if (r.movies && (kind.empty() || kind == "movie")) {
    // A failed film search ends the whole look-up, even when shows were still to be searched.
    const auto found = TRY(r.tmdb->search_movies(ctx, clean, y));
    for (size_t i = 0; i < found.size() && i < kLookUpRanks; ++i) {
      const tmdb::MovieResult& m = found[i];
      hits.push_back({.r = {.media_type = "movie",
                            .tmdb_id = m.id,
                            .title = m.title,
                            .year = integrations::year_of(m.release_date).value_or(0),
                            .overview = m.overview,
                            .poster_path = m.poster_path},
                      .exact = same_title(folded, m.title, m.original_title),
                      .pop = static_cast<double>(kLookUpRanks - i) + m.popularity});
    }
  }
  if (r.shows && (kind.empty() || kind == "show")) {
    const auto found = TRY(r.tmdb->search_tv(ctx, clean, y));
    for (size_t i = 0; i < found.size() && i < kLookUpRanks; ++i) {
      const tmdb::TVResult& t = found[i];
      hits.push_back({.r = {.media_type = "tv",
                            .tmdb_id = t.id,
                            .title = t.name,
                            .year = integrations::year_of(t.first_air_date).value_or(0),
                            .overview = t.overview,
                            .poster_path = t.poster_path},
                      .exact = same_title(folded, t.name, t.original_name),
                      .pop = static_cast<double>(kLookUpRanks - i) + t.popularity});
    }
  }
  if (hits.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < hits.size(); ++i) {
    const Hit &h = hits[i], &held = hits[best];
    // On equal scores the earlier hit stays, so a film wins over a show.
    if ((h.exact && !held.exact) || (h.exact == held.exact && h.pop > held.pop)) best = i;
  }
  std::vector<integrations::Requestable> kept;
  kept.push_back(std::move(hits[best].r));
  // Just the winner gets its state and the viewer's check. When that check drops it, the answer is
  // none and the runner-up is not tried.
  integrations::requestable_state(ctx, q, *r.service, r.person, kept.front());
  kept = TRY(integrations::titles_for_viewer(ctx, q, viewer, std::move(kept)));
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

}  // namespace vc::aiviewing
