/*
 * Turns a TMDB movie or show record into a flat list of tags and writes that list over the title's
 * old one. A shared step gathers the kinds both titles have, then each title's own function adds
 * its people kind and the language. Storing goes update, delete, insert, so the update's row count
 * decides whether the tag tables are touched at all. The first statement to fail ends the store,
 * and undoing the earlier ones is left to the caller's transaction.
 */
#include "related/tags.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "db/time_text.h"

namespace vc::related {
namespace {

// The kinds both titles share, up to the cast; the caller adds its own
// people kind and the language after them.
void add_common(std::vector<Tag>& out, const tmdb::Recommendations& recs,
                const std::vector<tmdb::Keyword>& keywords, const std::vector<tmdb::Genre>& genres,
                const tmdb::Credits& credits) {
  // Counts kept recommendations, not positions: ids 0, 55, -1, 77 give 55 rank 0 and 77 rank 1.
  int64_t rank = 0;
  for (const auto& r : recs.results)
    if (r.id > 0) out.push_back({"rec", std::to_string(r.id), rank++});
  for (const auto& k : keywords) out.push_back({"keyword", std::to_string(k.id), 0});
  for (const auto& g : genres)
    if (!g.name.empty()) out.push_back({"genre", g.name, 0});
  // Here the rank is the cast position, so a skipped member leaves a gap (1, then 3) and nobody
  // past the limit moves up.
  const size_t n = std::min(credits.cast.size(), kTaggedCast);
  for (size_t i = 0; i < n; ++i)
    if (credits.cast[i].id > 0)
      out.push_back({"person", std::to_string(credits.cast[i].id), static_cast<int64_t>(i)});
}

void add_language(std::vector<Tag>& out, std::string_view original_language) {
  // Trimming and lower-casing come before the tests, so blank text counts as empty and "XX" as
  // "xx".
  std::string lang = to_lower_ascii(trim(original_language));
  // "xx" is TMDB's code for no spoken language.
  if (!lang.empty() && lang != "xx") out.push_back({"language", std::move(lang), 0});
}

template <class Insert>
Status insert_tags(const std::vector<Tag>& tags, Insert insert) {
  for (const auto& t : tags) TRY(insert(t));
  return ok();
}

}  // namespace

std::vector<Tag> movie_tags(const tmdb::Movie& movie) {
  std::vector<Tag> out;
  add_common(out, movie.recommendations, movie.keywords.keywords, movie.genres, movie.credits);
  for (const auto& c : movie.credits.crew)
    if (c.job == "Director" && c.id > 0) out.push_back({"director", std::to_string(c.id), 0});
  add_language(out, movie.original_language);
  return out;
}

std::vector<Tag> show_tags(const tmdb::TVShow& show) {
  std::vector<Tag> out;
  add_common(out, show.recommendations, show.keywords.results, show.genres, show.credits);
  for (const auto& p : show.created_by)
    if (p.id > 0) out.push_back({"creator", std::to_string(p.id), 0});
  add_language(out, show.original_language);
  return out;
}

Status store_movie(const Context& ctx, const db::RelatedQueries& q, int64_t movie_id,
                   const tmdb::Movie* details, Time now) {
  // Both are passed on even when unset, which is how a movie that left its collection loses the
  // old one.
  std::optional<int64_t> collection_id;
  std::optional<std::string_view> collection_name;
  if (details != nullptr && details->collection && details->collection->id > 0) {
    collection_id = details->collection->id;
    collection_name = details->collection->name;
  }
  const std::string checked_at = db::format_time(now);
  // No row changed: the movie was deleted meanwhile, which is not an error.
  if (TRY(q.set_movie_related(ctx, collection_id, collection_name, checked_at, movie_id)) == 0)
    return ok();
  TRY(q.delete_movie_tags(ctx, movie_id));
  if (details == nullptr) return ok();
  return insert_tags(movie_tags(*details), [&](const Tag& t) {
    return q.insert_movie_tag(ctx, movie_id, t.kind, t.value, t.rank);
  });
}

Status store_show(const Context& ctx, const db::RelatedQueries& q, int64_t show_id,
                  const tmdb::TVShow* details, Time now) {
  const std::string checked_at = db::format_time(now);
  // The stamp goes first because its row count tells whether the show still exists.
  if (TRY(q.set_show_related_checked(ctx, checked_at, show_id)) == 0) return ok();
  TRY(q.delete_show_tags(ctx, show_id));
  if (details == nullptr) return ok();
  return insert_tags(show_tags(*details), [&](const Tag& t) {
    return q.insert_show_tag(ctx, show_id, t.kind, t.value, t.rank);
  });
}

}  // namespace vc::related
