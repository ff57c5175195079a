/*
 * Turns an outside id into one TMDB title by way of a cached lookup. find caches the whole
 * FindResults under source and id and applies the hint only to what comes back, so callers with
 * different hints share one entry. Errors other than TMDB's not-found go back to the caller.
 */
#include "lists/resolver.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vc::lists {

int64_t FoundTitle::year() const {
  // "2005-01-01" gives 2005 and "2010" gives 2010; four leading characters that don't parse as a
  // number give 0.
  if (date.size() < 4) return 0;
  return parse_int(std::string_view(date).substr(0, 4)).value_or(0);
}

Resolver::Resolver(const tmdb::Client* tmdb, Clock& clock, Options o)
    : tmdb_(tmdb), cache_(o.ttl, o.most, clock), group_(o.timeout) {}

Result<std::optional<FoundTitle>> Resolver::find(const Context& ctx, std::string_view source,
                                                 std::string_view id, std::string_view hint) const {
  // These cases answer before the cache is touched, as an empty optional and not as an error.
  if (id.empty() || !tmdb_ || tmdb_->key().empty()) return std::optional<FoundTitle>{};
  const std::string key = fmt::format("{}:{}", source, id);
  const tmdb::Client* client = tmdb_;
  // The loader holds its own copies of id and source, so it doesn't lean on the caller's views.
  auto got = memo::load(cache_, ctx, group_, key,
                        [client, id = std::string(id), source = std::string(source)](
                            const Context& c) -> Result<std::shared_ptr<const tmdb::FindResults>> {
                          auto r = client->find(c, id, source);
                          // TMDB's not-found is remembered as knowing nothing.
                          if (!r && r.error().is(tmdb::kErrNotFound))
                            return std::make_shared<const tmdb::FindResults>();
                          if (!r) return fail(std::move(r).error());
                          return std::make_shared<const tmdb::FindResults>(std::move(*r));
                        });
  if (!got) return fail(std::move(got).error());
  const tmdb::FindResults& found = **got;
  // "tv" clears movies and "movie" clears shows; "all" or "" leaves both set, and then a movie
  // wins over a show.
  const bool movies = hint != "tv", shows = hint != "movie";
  if (movies && !found.movie_results.empty()) {
    const auto& m = found.movie_results.front();
    return std::optional<FoundTitle>(FoundTitle{.media_type = "movie",
                                                .tmdb_id = m.id,
                                                .title = m.title,
                                                .date = m.release_date,
                                                .poster_path = m.poster_path});
  }
  if (shows && !found.tv_results.empty()) {
    const auto& t = found.tv_results.front();
    return std::optional<FoundTitle>(FoundTitle{.media_type = "tv",
                                                .tmdb_id = t.id,
                                                .title = t.name,
                                                .date = t.first_air_date,
                                                .poster_path = t.poster_path});
  }
  return std::optional<FoundTitle>{};
}

}  // namespace vc::lists
