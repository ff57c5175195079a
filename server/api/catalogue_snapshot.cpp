#include "api/catalogue_snapshot.h"

#include <fmt/format.h>

#include "db/change_counters.h"
#include "base/text.h"
#include "db/queries.h"

namespace vc::api {

size_t LibrarySnapshot::bytes() const {
  size_t n =
      sizeof(*this) + movies.capacity() * sizeof(MovieEntry) + shows.capacity() * sizeof(ShowEntry);
  for (const ShowEntry& s : shows) n += s.episodes.capacity() * sizeof(int64_t);
  return n;
}

CatalogueSnapshots::CatalogueSnapshots(const db::Queries& q, const db::ChangeCounters& changes)
    : q_(q), changes_(changes) {}

CatalogueSnapshots::Versions CatalogueSnapshots::versions() const {
  Versions v{};
  for (size_t i = 0; i < kTables.size(); ++i) v[i] = changes_.version(kTables[i]);
  return v;
}

template <class T, class Build>
Result<std::shared_ptr<const T>> CatalogueSnapshots::current(const Context& ctx,
                                                             std::string_view what,
                                                             int64_t library_id, HeldMap<T>& held,
                                                             const Build& build) {
  const Versions now = versions();
  {
    std::lock_guard lock(mu_);
    auto it = held.find(library_id);
    if (it != held.end() && it->second.versions == now) return it->second.value;
  }
  // The flight is keyed by the versions too: a request that comes after a
  // write never joins a build that may have read the rows before it.
  std::string key = fmt::format("{}:{}", what, library_id);
  for (uint64_t v : now) key += fmt::format(":{}", v);
  return memo::Do<std::shared_ptr<const T>>(
      group_, ctx, key,
      [this, &held, &build, library_id, now](const Context& c) -> Result<std::shared_ptr<const T>> {
        std::shared_ptr<const T> built = TRY(build(c));
        std::lock_guard lock(mu_);
        Held<T>& h = held[library_id];
        // A slower build of older versions never replaces a newer one.
        bool newer = true;
        for (size_t i = 0; i < now.size(); ++i) newer = newer && now[i] >= h.versions[i];
        if (!h.value || newer) h = {now, built};
        return built;
      });
}

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::library(const Context& ctx,
                                                                           int64_t library_id) {
  return current<LibrarySnapshot>(ctx, "titles", library_id, held_, [&](const Context& c) {
    return build(c, library_id);
  });
}

Result<LibrarySnapshot::Counts> CatalogueSnapshots::counts(const Context& ctx,
                                                          int64_t library_id) {
  return TRY(library(ctx, library_id))->counts;
}

Result<std::shared_ptr<const LibraryCards>> CatalogueSnapshots::cards(const Context& ctx,
                                                                      int64_t library_id,
                                                                      std::string_view type) {
  return current<LibraryCards>(ctx, fmt::format("cards:{}", type), library_id, cards_,
                               [&](const Context& c) { return build_cards(c, library_id, type); });
}

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::build(const Context& ctx,
                                                                         int64_t library_id) {
  auto s = std::make_shared<LibrarySnapshot>();
  for (const auto& r : TRY(q_.list_library_movie_entries(ctx, library_id)))
    s->movies.push_back({.id = r.id, .files = r.files});
  for (const auto& r : TRY(q_.list_library_show_episodes(ctx, library_id))) {
    if (s->shows.empty() || s->shows.back().id != r.show_id) s->shows.push_back({.id = r.show_id});
    s->shows.back().episodes.push_back(r.episode_id);
  }
  s->movies.shrink_to_fit();
  s->shows.shrink_to_fit();
  s->counts.movies = static_cast<int64_t>(s->movies.size());
  if (!s->shows.empty()) {
    const db::CountShowItemsRow shows = TRY(q_.count_show_items(ctx, library_id));
    s->counts.shows = shows.shows;
    s->counts.episodes = shows.episodes;
  }
  s->counts.size = TRY(q_.sum_library_size(ctx, library_id));
  return std::shared_ptr<const LibrarySnapshot>(std::move(s));
}

Result<std::shared_ptr<const LibraryCards>> CatalogueSnapshots::build_cards(
    const Context& ctx, int64_t library_id, std::string_view type) {
  auto cards = std::make_shared<LibraryCards>();
  // is_new is the request's to set, against its own clock.
  if (type == "movie") {
    for (const auto& row : TRY(q_.list_movie_items(ctx, library_id)))
      cards->items.push_back(movie_item(row, Time{}));
  } else if (type == "tv") {
    for (const auto& row : TRY(q_.list_show_items(ctx, library_id)))
      cards->items.push_back(show_item(row, Time{}));
  } else {
    return fail(Error::internal(fmt::format("unsupported library type {}", quote(type))));
  }
  cards->items.shrink_to_fit();
  return std::shared_ptr<const LibraryCards>(std::move(cards));
}

size_t LibraryCards::bytes() const {
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t n = sizeof(*this) + items.capacity() * sizeof(BrowseItem);
  for (const BrowseItem& i : items) {
    n += text(i.kind) + text(i.title) + text(i.overview) + text(i.content_rating) +
         text(i.poster_path) + text(i.backdrop_path) + text(i.quality) + text(i.release_date) +
         text(i.status) + text(i.last_air_date) + text(i.next_air_date);
    n += i.genres.capacity() * sizeof(std::string);
    for (const std::string& g : i.genres) n += text(g);
  }
  return n;
}

}  // namespace vc::api
