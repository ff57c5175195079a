#include "api/ai/ai_viewing.h"

#include <vector>

#include "aiviewing/readiness.h"
#include "api/frame/auth_guards.h"
#include "api/frame/request_states.h"
#include "api/frame/viewer_link.h"
#include "catalogue/search_match.h"
#include "db/queries.h"
#include "integrations/requests.h"
#include "integrations/service.h"
#include "tmdb/client.h"

namespace vc::api {

Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature) {
  auto ready = aiviewing::ready(ctx, gateway, {.id = who.user_id, .admin = who.admin}, feature);
  if (ready) return ok();
  return fail(ai_outcome(ready.error()).error());
}

TitleRequester requests_for(const Context& ctx, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb) {
  auto user = current_user(ctx);
  if (!user || !service.available()) return {};
  const access::Viewer viewer = viewer_param(ctx);
  if (const access::Limits* l = viewer.limits();
      l != nullptr && (l->movie_ratings.has_value() || l->show_ratings.has_value()))
    return {};
  if (tmdb == nullptr || tmdb->key().empty()) return {};
  TitleRequester out{
      .service = &service,
      .tmdb = tmdb,
      .person = {.id = user->id, .name = user->name, .admin = effective_admin(ctx, *user)}};
  if (service.seerr()) {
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
  Requestable r;
  bool exact = false;
  double pop = 0;
};

bool same_title(const std::string& folded, std::string_view a, std::string_view b) {
  using catalogue::Joiners;
  return catalogue::search_fold(a, Joiners::Gap) == folded ||
         catalogue::search_fold(b, Joiners::Gap) == folded;
}

constexpr size_t kLookUpRanks = 5;

}  // namespace

Result<std::optional<Requestable>> look_up_title(const Context& ctx, const db::RequestQueries& q,
                                                 const TitleRequester& r, std::string_view title,
                                                 int64_t year, std::string_view kind) {
  const std::string clean = aiviewing::plain_text(title, 200);
  if (clean.empty() || !r.any() || r.tmdb == nullptr) return std::nullopt;
  const std::string folded = catalogue::search_fold(clean, catalogue::Joiners::Gap);
  const int y = year > 0 ? static_cast<int>(year) : 0;
  std::vector<Hit> hits;
  if (r.movies && (kind.empty() || kind == "movie")) {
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
    if ((h.exact && !held.exact) || (h.exact == held.exact && h.pop > held.pop)) best = i;
  }
  Requestable one = std::move(hits[best].r);
  requestable_state(ctx, q, *r.service, r.person, one);
  std::vector<Requestable> kept;
  kept.push_back(std::move(one));
  kept = TRY(requestables_for_viewer(ctx, q, std::move(kept)));
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

}  // namespace vc::api
