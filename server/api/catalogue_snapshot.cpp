/*
 * Builds and hands out in-memory values derived from catalogue rows: a library's titles and
 * counts, the names search ranks, and the grid's cards. The getters go through current(), which
 * returns the held value while its noted change counters still match and otherwise runs a build
 * that simultaneous requests share. The lock mu_ covers the held maps but not the builds, so
 * queries run without it. Values are shared as pointers to const, so a reader keeps its own alive
 * after a newer one takes its place.
 */
#include "api/catalogue_snapshot.h"

#include <fmt/format.h>

#include "base/text.h"
#include "db/change_counters.h"
#include "db/queries.h"

namespace vc::api {

size_t LibrarySnapshot::bytes() const {
  // Capacity rather than size, since the spare room is allocated too. The ShowEntry objects are
  // counted here and their episode arrays in the loop: a capacity of 10 episodes adds 80 bytes.
  size_t n =
      sizeof(*this) + movies.capacity() * sizeof(MovieEntry) + shows.capacity() * sizeof(ShowEntry);
  for (const ShowEntry& s : shows) n += s.episodes.capacity() * sizeof(int64_t);
  return n;
}

CatalogueSnapshots::CatalogueSnapshots(const db::Queries& q, const db::ChangeCounters& changes)
    : q_(q), changes_(changes) {}

// Slot i belongs to kTables[i], so two results can be compared slot by slot.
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
  // Noted before any row is read. A write during the build moves a counter past the noted one, so
  // the next request finds a mismatch and rebuilds; noting them afterwards could label old rows as
  // current.
  const Versions now = versions();
  {
    std::lock_guard lock(mu_);
    auto it = held.find(library_id);
    // All slots must match, so a write to one of the tables outdates the held values of every
    // library, not just the one it touched.
    if (it != held.end() && it->second.versions == now) return it->second.value;
  }
  // The flight is keyed by the versions too: a request that comes after a
  // write never joins a build that may have read the rows before it.
  std::string key = fmt::format("{}:{}", what, library_id);
  // Library 7 might give "titles:7:12:4:0:9:9:30", with one number per table. The leading name
  // keeps builds of different kinds for the same library apart.
  for (uint64_t v : now) key += fmt::format(":{}", v);
  return memo::Do<std::shared_ptr<const T>>(
      group_, ctx, key,
      [this, &held, &build, library_id, now](const Context& c) -> Result<std::shared_ptr<const T>> {
        // A failed build returns here, before anything is stored, so errors aren't held and a
        // later request tries again.
        std::shared_ptr<const T> built = TRY(build(c));
        std::lock_guard lock(mu_);
        // Creates an empty entry on the first build for this id; its null value is what lets the
        // first result in below.
        Held<T>& h = held[library_id];
        // A slower build of older versions never replaces a newer one.
        bool newer = true;
        // Each counter must be at least the held one. Over two tables, {5,4} replaces {5,3}, but
        // {4,4} doesn't, as its first counter is behind. The caller still gets its own build
        // either way.
        for (size_t i = 0; i < now.size(); ++i) newer = newer && now[i] >= h.versions[i];
        if (!h.value || newer) h = {now, built};
        return built;
      });
}

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::library(const Context& ctx,
                                                                           int64_t library_id) {
  return current<LibrarySnapshot>(ctx, "titles", library_id, held_,
                                  [&](const Context& c) { return build(c, library_id); });
}

// Copies the counts out, so the result doesn't depend on the snapshot staying alive.
Result<LibrarySnapshot::Counts> CatalogueSnapshots::counts(const Context& ctx, int64_t library_id) {
  return TRY(library(ctx, library_id))->counts;
}

// The names span all libraries, so there is one value, held under the id 0.
Result<std::shared_ptr<const SearchTitles>> CatalogueSnapshots::search_titles(const Context& ctx) {
  return current<SearchTitles>(ctx, "search", 0, search_,
                               [&](const Context& c) { return build_search(c); });
}

// The type is part of the flight's key but not of the held slot, which is found by library id
// alone. Callers must therefore pass the library's own type each time.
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
  // One row per episode, grouped by comparing with the last show added, so a show's rows must
  // arrive together. Rows (4,10), (4,11), (9,12) give show 4 with episodes 10 and 11, then show 9
  // with 12.
  for (const auto& r : TRY(q_.list_library_show_episodes(ctx, library_id))) {
    if (s->shows.empty() || s->shows.back().id != r.show_id) s->shows.push_back({.id = r.show_id});
    s->shows.back().episodes.push_back(r.episode_id);
  }
  // The snapshot is kept until a later build replaces it, so spare room left by push_back would
  // stay allocated all that time.
  s->movies.shrink_to_fit();
  s->shows.shrink_to_fit();
  s->counts.movies = static_cast<int64_t>(s->movies.size());
  // A library without playable shows skips this query and leaves both counts at their initial
  // values.
  if (!s->shows.empty()) {
    const db::CountShowItemsRow shows = TRY(q_.count_show_items(ctx, library_id));
    s->counts.shows = shows.shows;
    s->counts.episodes = shows.episodes;
  }
  s->counts.size = TRY(q_.sum_library_size(ctx, library_id));
  return std::shared_ptr<const LibrarySnapshot>(std::move(s));
}

Result<std::shared_ptr<const LibraryCards>> CatalogueSnapshots::build_cards(const Context& ctx,
                                                                            int64_t library_id,
                                                                            std::string_view type) {
  auto cards = std::make_shared<LibraryCards>();
  // is_new is the request's to set, against its own clock.
  std::vector<db::ListMovieSortTitlesRow> stored;
  if (type == "movie") {
    for (const auto& row : TRY(q_.list_movie_items(ctx, library_id)))
      cards->items.push_back(movie_item(row, Time{}));
    stored = TRY(q_.list_movie_sort_titles(ctx));
  } else if (type == "tv") {
    for (const auto& row : TRY(q_.list_show_items(ctx, library_id)))
      cards->items.push_back(show_item(row, Time{}));
    stored = TRY(q_.list_show_sort_titles(ctx));
  } else {
    // Fails instead of returning empty cards, which current() would hold as a valid result.
    return fail(Error::internal(fmt::format("unsupported library type {}", quote(type))));
  }
  // Done before the index is built over the items, which aren't touched again afterwards.
  cards->items.shrink_to_fit();
  std::unordered_map<int64_t, std::string> sort_titles;
  // The query takes no library id, so the map may hold titles with no card here. The first row
  // wins if an id repeats.
  for (db::ListMovieSortTitlesRow& r : stored) sort_titles.emplace(r.id, std::move(r.sort_title));
  cards->index = std::make_unique<const GridIndex>(cards->items, std::move(sort_titles));
  return std::shared_ptr<const LibraryCards>(std::move(cards));
}

Result<std::shared_ptr<const SearchTitles>> CatalogueSnapshots::build_search(const Context& ctx) {
  auto s = std::make_shared<SearchTitles>();
  // Takes the rows by value so that their strings can be moved into the map.
  auto titles = [](std::vector<db::SearchNameRow> rows,
                   std::unordered_map<int64_t, SearchTitles::Title>& out) {
    out.reserve(rows.size());
    for (db::SearchNameRow& r : rows) {
      // has_original keeps a missing original title apart from an empty one, and a missing year
      // becomes 0.
      SearchTitles::Title t{.title = std::move(r.title),
                            .original_title = r.original_title.value_or(""),
                            .has_original = r.original_title.has_value(),
                            .year = r.year.value_or(0)};
      // Computed once per build, so a search needn't prepare every name again. It reads t.title
      // because r.title has already been moved from.
      t.name = rank_name(t.title);
      t.original = rank_name(t.original_title);
      out.emplace(r.id, std::move(t));
    }
  };
  titles(TRY(q_.list_search_movie_names(ctx)), s->movies);
  titles(TRY(q_.list_search_show_names(ctx)), s->shows);
  auto episodes = TRY(q_.list_search_episode_names(ctx));
  s->episodes.reserve(episodes.size());
  for (db::SearchEpisodeNameRow& r : episodes) {
    SearchTitles::Episode e{.title = std::move(r.title),
                            .number = r.number,
                            .season_number = r.season_number,
                            .show_title = std::move(r.show_title)};
    e.name = rank_name(e.title);
    s->episodes.emplace(r.id, std::move(e));
  }
  return std::shared_ptr<const SearchTitles>(std::move(s));
}

namespace {

// Heap bytes of a string. Up to 15 characters sit inside the object, which sizeof already counts,
// so they add 0; a capacity of 30 adds 31 with the terminator.
size_t text_bytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}
size_t name_bytes(const RankName& n) {
  return text_bytes(n.casefolded) + text_bytes(n.folded.plain) + text_bytes(n.folded.joined) +
         text_bytes(n.folded.plain_bare) + text_bytes(n.folded.joined_bare);
}

}  // namespace

size_t SearchTitles::bytes() const {
  // A node of a hash map: the pair, the next pointer and the cached hash.
  size_t n = sizeof(*this);
  for (const auto* m : {&movies, &shows}) {
    // The bucket array, one pointer per bucket, is allocated apart from the nodes.
    n += m->bucket_count() * sizeof(void*);
    for (const auto& [id, t] : *m)
      n += sizeof(std::pair<const int64_t, Title>) + 2 * sizeof(void*) + text_bytes(t.title) +
           text_bytes(t.original_title) + name_bytes(t.name) + name_bytes(t.original);
  }
  n += episodes.bucket_count() * sizeof(void*);
  for (const auto& [id, e] : episodes)
    n += sizeof(std::pair<const int64_t, Episode>) + 2 * sizeof(void*) + text_bytes(e.title) +
         text_bytes(e.show_title) + name_bytes(e.name);
  return n;
}

size_t LibraryCards::bytes() const {
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  // Covers the strings' own objects inside each item; the loop adds only what they hold on the
  // heap.
  size_t n = sizeof(*this) + items.capacity() * sizeof(BrowseItem);
  for (const BrowseItem& i : items) {
    n += text(i.kind) + text(i.title) + text(i.overview) + text(i.content_rating) +
         text(i.poster_path) + text(i.backdrop_path) + text(i.quality) + text(i.release_date) +
         text(i.status) + text(i.last_air_date) + text(i.next_air_date);
    // The genre strings live in an array of their own, so their objects are counted here before
    // their texts.
    n += i.genres.capacity() * sizeof(std::string);
    for (const std::string& g : i.genres) n += text(g);
  }
  if (index) n += index->bytes();
  return n;
}

}  // namespace vc::api
