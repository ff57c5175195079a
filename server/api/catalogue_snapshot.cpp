#include "api/catalogue_snapshot.h"

#include <fmt/format.h>

#include "db/change_counters.h"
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

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::library(const Context& ctx,
                                                                           int64_t library_id) {
  const Versions now = versions();
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(library_id);
    if (it != held_.end() && it->second.versions == now) return it->second.snapshot;
  }
  // The flight is keyed by the versions too: a request that comes after a
  // write never joins a build that may have read the rows before it.
  std::string key = fmt::format("{}", library_id);
  for (uint64_t v : now) key += fmt::format(":{}", v);
  return memo::Do<std::shared_ptr<const LibrarySnapshot>>(
      group_, ctx, key,
      [this, library_id, now](const Context& c) -> Result<std::shared_ptr<const LibrarySnapshot>> {
        auto built = TRY(build(c, library_id));
        std::lock_guard lock(mu_);
        Held& h = held_[library_id];
        // A slower build of older versions never replaces a newer one.
        bool newer = true;
        for (size_t i = 0; i < now.size(); ++i) newer = newer && now[i] >= h.versions[i];
        if (!h.snapshot || newer) h = {now, built};
        return built;
      });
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
  return std::shared_ptr<const LibrarySnapshot>(std::move(s));
}

}  // namespace vc::api
