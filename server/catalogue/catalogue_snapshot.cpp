#include "catalogue/catalogue_snapshot.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "access/viewer.h"
#include "base/text.h"
#include "base/worker.h"
#include "catalogue/unmatched_items.h"
#include "db/change_counters.h"
#include "db/queries.h"
#include "sorting/sorting.h"

namespace vc::catalogue {
namespace {

// Views whose unmatched cards are kept per library.
constexpr size_t kKeptViews = 16;

// Frees what a retired value held and hands the memory back to the system:
// a library's cards are tens of megabytes of small blocks, spread over the
// allocator's per-thread arenas of the threads that read them, which would
// otherwise stay resident as free space after every rebuild or drop.
template <class T>
void free_now(T& gone) {
  gone.clear();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// A library's cards read in parts by title id at once: one part per
// per_part titles, at most max_parts, each read on its own thread (and so
// its own connection), kept in id order. Each part is its own read: a
// write that lands between them is seen by some parts only, but such a
// build is kept under the counters noted before it began, so the next
// request rebuilds; only requests already waiting on it see the mix.
template <class ReadRows, class ToItem>
Result<CardColumns> read_in_parts(const Context& ctx, const db::TitleIdSpanRow& span,
                                  size_t per_part, size_t max_parts, const ReadRows& read_rows,
                                  const ToItem& to_item) {
  const auto titles = static_cast<size_t>(std::max<int64_t>(span.count, 0));
  const size_t parts =
      std::clamp<size_t>(titles / std::max<size_t>(per_part, 1), 1, std::max<size_t>(max_parts, 1));
  // One part: each row made into a card and the card into the part's
  // columns as it is read, on the part's own thread, so neither a list of
  // the rows nor one of whole cards (each several times the columns) is held.
  auto read = [&](const Context& c, int64_t first_id, int64_t last_id) -> Result<CardColumns> {
    CardColumns::Builder cards;
    cards.reserve(titles / parts + 1, 0);
    TRY(read_rows(c, first_id, last_id, [&](const auto& row) {
      cards.add(to_item(row));
      return ok();
    }));
    return std::move(cards).finish();
  };
  // Ids split evenly by value: a library's ids are close to dense, and a
  // part that gets fewer titles only finishes sooner.
  const uint64_t first = static_cast<uint64_t>(span.first_id);
  const uint64_t width = static_cast<uint64_t>(span.last_id) - first;
  std::vector<std::pair<int64_t, int64_t>> bounds;
  for (size_t k = 0; k < parts; ++k) {
    const auto from = static_cast<int64_t>(first + width / parts * k);
    const int64_t to =
        k + 1 == parts ? span.last_id : static_cast<int64_t>(first + width / parts * (k + 1) - 1);
    if (k > 0 && from <= bounds.back().second) continue;  // fewer ids than parts
    bounds.emplace_back(from, to);
  }
  if (bounds.size() == 1) return read(ctx, bounds[0].first, bounds[0].second);
  std::vector<Result<CardColumns>> got(bounds.size());
  {
    TaskSet tasks;
    for (size_t k = 1; k < bounds.size(); ++k)
      tasks.spawn([&, k] { got[k] = read(ctx, bounds[k].first, bounds[k].second); });
    got[0] = read(ctx, bounds[0].first, bounds[0].second);
  }
  // The parts' columns are joined in id order, each let go once taken.
  std::vector<CardColumns> read_parts;
  read_parts.reserve(got.size());
  for (auto& part : got) {
    if (!part) return fail(part.error());
    read_parts.push_back(std::move(*part));
  }
  return CardColumns::join(std::move(read_parts));
}

}  // namespace

size_t LibrarySnapshot::bytes() const {
  size_t n =
      sizeof(*this) + movies.capacity() * sizeof(MovieEntry) + shows.capacity() * sizeof(ShowEntry);
  for (const ShowEntry& s : shows) n += s.episodes.capacity() * sizeof(int64_t);
  std::lock_guard lock(mu_);
  for (const auto& [g, seen] : seen_)
    n += seen->movies.capacity() * sizeof(uint32_t) +
         seen->shows.capacity() * sizeof(std::pair<uint32_t, int64_t>);
  return n;
}

std::shared_ptr<const LibrarySnapshot::Seen> LibrarySnapshot::seen(
    const access::Viewer& viewer) const {
  if (!viewer.limited()) return nullptr;
  const uint64_t generation = viewer.generation();
  {
    std::lock_guard lock(mu_);
    for (const auto& [g, seen] : seen_)
      if (g == generation) return seen;
  }
  // Worked out outside the lock; two requests of a new view may both do it.
  auto seen = std::make_shared<Seen>();
  for (size_t at = 0; at < movies.size(); ++at)
    if (viewer.movie(movies[at].id)) seen->movies.push_back(static_cast<uint32_t>(at));
  for (size_t at = 0; at < shows.size(); ++at) {
    int64_t episodes = 0;
    for (int64_t e : shows[at].episodes) episodes += viewer.episode(e) ? 1 : 0;
    if (episodes > 0) seen->shows.emplace_back(static_cast<uint32_t>(at), episodes);
  }
  std::lock_guard lock(mu_);
  if (seen_.size() >= kKeptViews) seen_.erase(seen_.begin());
  seen_.emplace_back(generation, seen);
  return seen;
}

namespace {

// A scan writes these at every run, whatever it found; nothing kept is
// built from them.
bool scan_bookkeeping(std::string_view column) {
  return column == "last_scanned_at" || column == "last_scan_error" ||
         column == "last_scan_error_at" || column == "updated_at";
}

// Appends row's columns but the scan's bookkeeping, each value with its
// length, so that no two different rows read alike.
template <class Row>
void append_definition(std::string& out, const Row& row) {
  auto put = [&out](std::string_view text) {
    fmt::format_to(std::back_inserter(out), "{}:{};", text.size(), text);
  };
  boost::mp11::mp_for_each<boost::describe::describe_members<Row, boost::describe::mod_public>>(
      [&](auto d) {
        if (scan_bookkeeping(d.name)) return;
        const auto& v = row.*d.pointer;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          put(v);
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          if (v)
            put(*v);
          else
            out += "-;";
        } else {
          static_assert(std::is_integral_v<V>, "a library column of a kind not compared");
          fmt::format_to(std::back_inserter(out), "{};", v);
        }
      });
  out += '\n';
}

// Where table is among the tables values are built from.
constexpr size_t table_at(std::string_view table) {
  const auto& tables = CatalogueSnapshots::kTables;
  return static_cast<size_t>(std::find(tables.begin(), tables.end(), table) - tables.begin());
}

}  // namespace

CatalogueSnapshots::CatalogueSnapshots(Statements q, const db::ChangeCounters& changes,
                                       CardReading reading, Clock& clock)
    : q_(q), changes_(changes), reading_(reading), clock_(clock) {}

CatalogueSnapshots::Versions CatalogueSnapshots::versions(Reads reads) const {
  Versions v{};
  if (reads != Reads::Watch)
    for (size_t i = 0; i < kTables.size(); ++i) v[i] = changes_.version(kTables[i]);
  if (reads != Reads::Catalogue) v[kTables.size()] = changes_.version(kWatchTable);
  return v;
}

template <class T, class Build>
Result<std::shared_ptr<const T>> CatalogueSnapshots::current(const Context& ctx,
                                                             std::string_view what, Key key,
                                                             HeldMap<T>& held, Build build,
                                                             Reads reads) {
  const Versions now = versions(reads);
  const auto asked = clock_.steady_now();
  {
    std::lock_guard lock(mu_);
    auto it = held.find(key);
    if (it != held.end() && it->second.versions == now) {
      it->second.asked = asked;
      return it->second.value;
    }
  }
  if (reads != Reads::Watch)
    if (auto kept = still_current(ctx, held, key, now, asked)) return kept;
  // A request already over has nobody to answer: it starts no build (the
  // group would run it to the end for nobody, and a stop would wait for it)
  // and gets its context's error, not a value a fast build happened to
  // finish before the wait looked.
  TRY(ctx.check());
  // The flight is keyed by the versions too: a request that comes after a
  // write never joins a build that may have read the rows before it.
  std::string flight = fmt::format("{}:{}:{}", what, key.first, key.second);
  for (uint64_t v : now) flight += fmt::format(":{}", v);
  return memo::Do<std::shared_ptr<const T>>(
      group_, ctx, flight,
      [this, &held, build = std::move(build), key, now, asked,
       reads](const Context& c) -> Result<std::shared_ptr<const T>> {
        // Read before the build, so that a change to them while it runs
        // makes the next request build again.
        std::shared_ptr<const std::string> defs;
        if (reads != Reads::Watch)
          if (auto read = definitions(c)) defs = *read;
        std::shared_ptr<const T> built = TRY(build(c));
        // What this replaces is freed off the caller's path: a library's
        // cards take tens of milliseconds to free.
        std::vector<std::shared_ptr<const T>> replaced;
        {
          std::lock_guard lock(mu_);
          // Values of views other than this one go when out of date, and all
          // of them past a few views (a view's builds change with its limits).
          size_t views = 0;
          for (const auto& e : held) views += e.first.first == key.first ? 1 : 0;
          std::erase_if(held, [&](auto& e) {
            const bool gone = e.first.first == key.first && e.first != key &&
                              (e.second.versions != now || views > kKeptViews);
            if (gone) replaced.push_back(std::move(e.second.value));
            return gone;
          });
          Held<T>& h = held[key];
          // A slower build of older versions never replaces a newer one.
          bool newer = true;
          for (size_t i = 0; i < now.size(); ++i) newer = newer && now[i] >= h.versions[i];
          if (!h.value || newer) {
            replaced.push_back(std::move(h.value));
            h = {now, built, asked, std::move(defs)};
          }
        }
        std::erase(replaced, nullptr);
        if (!replaced.empty())
          retiring_.spawn([gone = std::move(replaced)]() mutable { free_now(gone); });
        return built;
      });
}

Result<std::shared_ptr<const std::string>> CatalogueSnapshots::definitions(const Context& ctx) {
  // Noted before reading: a write between the two makes the next call read
  // again rather than trust a text newer than its counters.
  const std::array<uint64_t, 2> at = {changes_.version("libraries"),
                                      changes_.version("library_folders")};
  {
    std::lock_guard lock(mu_);
    if (definitions_.second && definitions_.first == at) return definitions_.second;
  }
  std::string text;
  for (const db::Library& lib : TRY(q_.get<db::LibraryQueries>().list_libraries(ctx)))
    append_definition(text, lib);
  for (const db::LibraryFolder& f : TRY(q_.get<db::LibraryQueries>().list_folders(ctx)))
    append_definition(text, f);
  auto read = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mu_);
  definitions_ = {at, read};
  return read;
}

template <class T>
std::shared_ptr<const T> CatalogueSnapshots::still_current(
    const Context& ctx, HeldMap<T>& held, Key key, const Versions& now,
    std::chrono::steady_clock::time_point asked) {
  static constexpr size_t kLibraries = table_at("libraries");
  static constexpr size_t kFolders = table_at("library_folders");
  static_assert(kLibraries < kTables.size() && kFolders < kTables.size());
  Versions was{};
  std::shared_ptr<const std::string> had;
  {
    std::lock_guard lock(mu_);
    auto it = held.find(key);
    if (it == held.end() || !it->second.value) return nullptr;
    was = it->second.versions;
    had = it->second.definitions;
  }
  if (!had) return nullptr;
  for (size_t i = 0; i < now.size(); ++i)
    if (i != kLibraries && i != kFolders && was[i] != now[i]) return nullptr;
  auto defs = definitions(ctx);
  if (!defs || **defs != *had) return nullptr;
  std::lock_guard lock(mu_);
  auto it = held.find(key);
  // Replaced meanwhile: the caller goes on as if it had found nothing.
  if (it == held.end() || it->second.versions != was) return nullptr;
  it->second.versions = now;
  it->second.definitions = *defs;
  it->second.asked = asked;
  return it->second.value;
}

size_t CatalogueSnapshots::drop_idle(std::chrono::steady_clock::duration idle) {
  const auto now = clock_.steady_now();
  // Freed off the caller's path, as replaced values are; a request still
  // holding one keeps it until it is done.
  std::vector<std::shared_ptr<const void>> gone;
  {
    std::lock_guard lock(mu_);
    auto sweep = [&](auto& held) {
      std::erase_if(held, [&](auto& e) {
        if (now - e.second.asked < idle) return false;
        gone.push_back(std::move(e.second.value));
        return true;
      });
    };
    sweep(held_);
    sweep(cards_);
    sweep(search_);
    sweep(unmatched_);
    sweep(added_shows_);
    sweep(watched_);
    sweep(movie_states_);
  }
  const size_t dropped = gone.size();
  if (!gone.empty()) retiring_.spawn([gone = std::move(gone)]() mutable { free_now(gone); });
  return dropped;
}

void CatalogueSnapshots::drop_idle_until(const Context& ctx) {
  while (clock_.sleep(ctx, std::chrono::minutes(1))) drop_idle();
}

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::library(const Context& ctx,
                                                                           int64_t library_id) {
  return current<LibrarySnapshot>(
      ctx, "titles", {library_id, 0}, held_,
      [this, library_id](const Context& c) { return build(db::one_pass_reads(c), library_id); });
}

Status CatalogueSnapshots::warm(const Context& ctx, bool skip_articles) {
  // A stop while warming is no failure: the requests build what is missing.
  auto stopped_or = [&ctx](Status st) { return ctx.done() ? ok() : st; };
  if (ctx.done()) return ok();
  auto libraries = q_.get<db::LibraryQueries>().list_libraries(ctx);
  if (!libraries) return stopped_or(fail(libraries.error()));
  for (const auto& lib : *libraries) {
    if (ctx.done()) return ok();
    if (auto built = library(ctx, lib.id); !built) return stopped_or(fail(built.error()));
    if (lib.type != "movie" && lib.type != "tv") continue;
    auto built_cards = cards(ctx, lib.id, lib.type);
    if (!built_cards) return stopped_or(fail(built_cards.error()));
    // What a grid in title order, the first a browser opens, sorts by.
    if (const GridIndex* index = (*built_cards)->index.get(); index && index->usable()) {
      index->order(GridSort::Title, false, skip_articles);
      index->letters(skip_articles);
      index->title_keys(skip_articles);
    }
    // The unmatched cards every viewer without limits shares, sorted alike.
    auto built_unmatched = unmatched(ctx, lib, access::Viewer{});
    if (!built_unmatched) return stopped_or(fail(built_unmatched.error()));
    (*built_unmatched)->sort_titles(skip_articles);
    if (lib.type == "tv")
      if (auto built = added_shows(ctx, lib); !built) return stopped_or(fail(built.error()));
  }
  if (ctx.done()) return ok();
  if (auto built = search_titles(ctx); !built) return stopped_or(fail(built.error()));
  // Each person's marks, which their first grid reads.
  auto people = q_.get<db::UserQueries>().list_users(ctx);
  if (!people) return stopped_or(fail(people.error()));
  for (const auto& person : *people) {
    if (ctx.done()) return ok();
    if (auto read = movie_states(ctx, person.id); !read) return stopped_or(fail(read.error()));
    if (auto read = show_watched(ctx, person.id); !read) return stopped_or(fail(read.error()));
  }
  return ok();
}

Result<LibrarySnapshot::Counts> CatalogueSnapshots::counts(const Context& ctx, int64_t library_id) {
  return TRY(library(ctx, library_id))->counts;
}

SearchTitles::StartPlaces::Kept SearchTitles::StartPlaces::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

void SearchTitles::StartPlaces::keep(std::string key, Kept places, size_t budget) {
  std::lock_guard lock(mu_);
  if (by_key_.size() >= kMax || places_ + places->size() > budget) return;
  const size_t n = places->size();
  if (by_key_.emplace(std::move(key), std::move(places)).second) places_ += n;
}

Result<std::shared_ptr<const SearchTitles>> CatalogueSnapshots::search_titles(const Context& ctx) {
  return current<SearchTitles>(ctx, "search", {0, 0}, search_, [this](const Context& c) {
    return build_search(db::one_pass_reads(c));
  });
}

Result<std::shared_ptr<const LibraryCards>> CatalogueSnapshots::cards(const Context& ctx,
                                                                      int64_t library_id,
                                                                      std::string_view type) {
  return current<LibraryCards>(ctx, fmt::format("cards:{}", type), {library_id, 0}, cards_,
                               [this, library_id, type = std::string(type)](const Context& c) {
                                 return build_cards(db::one_pass_reads(c), library_id, type);
                               });
}

Result<std::shared_ptr<const UnmatchedCards>> CatalogueSnapshots::unmatched(
    const Context& ctx, const db::Library& library, const access::Viewer& viewer) {
  // Every viewer without limits sees the same cards (generation 0).
  const uint64_t view = viewer.generation();
  return current<UnmatchedCards>(
      ctx, "unmatched", {library.id, view}, unmatched_,
      [this, library, viewer](const Context& c) -> Result<std::shared_ptr<const UnmatchedCards>> {
        auto cards = std::make_shared<UnmatchedCards>();
        // is_new is the request's to set, against its own clock.
        UnmatchedSplit split = TRY(unmatched_split(c, library, q_, viewer, Time{}));
        cards->items = std::move(split.others);
        cards->items.shrink_to_fit();
        cards->episode_items = std::move(split.episodes);
        cards->episode_items.shrink_to_fit();
        cards->episodes_at = split.episodes_at;
        cards->newest.resize(cards->items.size() + cards->episode_items.size());
        std::iota(cards->newest.begin(), cards->newest.end(), uint32_t{0});
        std::stable_sort(cards->newest.begin(), cards->newest.end(), [&](uint32_t a, uint32_t b) {
          return cards->listed(a).added_at > cards->listed(b).added_at;
        });
        return std::shared_ptr<const UnmatchedCards>(std::move(cards));
      });
}

Result<std::shared_ptr<const AddedShows>> CatalogueSnapshots::added_shows(
    const Context& ctx, const db::Library& library) {
  return current<AddedShows>(
      ctx, "added shows", {library.id, 0}, added_shows_,
      [this, library](const Context& c) -> Result<std::shared_ptr<const AddedShows>> {
        auto kept = std::make_shared<AddedShows>();
        kept->shows = TRY(added_show_cards(c, q_.get<db::BrowseQueries>(), 0, kRowLimit, library));
        return std::shared_ptr<const AddedShows>(std::move(kept));
      });
}

Result<std::shared_ptr<const ShowWatchedCounts>> CatalogueSnapshots::show_watched(
    const Context& ctx, int64_t user_id) {
  return current<ShowWatchedCounts>(
      ctx, "watched", {user_id, 0}, watched_,
      [this, user_id](const Context& c) -> Result<std::shared_ptr<const ShowWatchedCounts>> {
        auto counts = std::make_shared<ShowWatchedCounts>();
        // Each finished episode's pages once, as the other builds read.
        for (const auto& row : TRY(q_.get<db::ContinueWatchingQueries>().list_show_watched_counts(
                 db::one_pass_reads(c), user_id)))
          counts->shows[row.show_id] = row.watched;
        return std::shared_ptr<const ShowWatchedCounts>(std::move(counts));
      },
      Reads::CatalogueAndWatch);
}

Result<std::shared_ptr<const MovieStates>> CatalogueSnapshots::movie_states(const Context& ctx,
                                                                            int64_t user_id) {
  return current<MovieStates>(
      ctx, "movie-states", {user_id, 0}, movie_states_,
      [this, user_id](const Context& c) -> Result<std::shared_ptr<const MovieStates>> {
        return std::make_shared<const MovieStates>(
            TRY(q_.get<db::WatchStateQueries>().list_watch_states_by_type(c, user_id, "movie")));
      },
      Reads::Watch);
}

Result<std::shared_ptr<const LibrarySnapshot>> CatalogueSnapshots::build(const Context& ctx,
                                                                         int64_t library_id) {
  auto s = std::make_shared<LibrarySnapshot>();
  for (const auto& r : TRY(q_.get<db::BrowseQueries>().list_library_movie_entries(ctx, library_id)))
    s->movies.push_back({.id = r.id, .files = r.files});
  for (const auto& r :
       TRY(q_.get<db::BrowseQueries>().list_library_show_episodes(ctx, library_id))) {
    if (s->shows.empty() || s->shows.back().id != r.show_id) s->shows.push_back({.id = r.show_id});
    s->shows.back().episodes.push_back(r.episode_id);
  }
  s->movies.shrink_to_fit();
  s->shows.shrink_to_fit();
  // Each show's list grew by doubling as its episodes came; it is kept as
  // long as the snapshot.
  for (LibrarySnapshot::ShowEntry& show : s->shows) show.episodes.shrink_to_fit();
  s->counts.movies = static_cast<int64_t>(s->movies.size());
  if (!s->shows.empty()) {
    const db::CountShowItemsRow shows =
        TRY(q_.get<db::BrowseQueries>().count_show_items(ctx, library_id));
    s->counts.shows = shows.shows;
    s->counts.episodes = shows.episodes;
  }
  s->counts.size = TRY(q_.get<db::BrowseQueries>().sum_library_size(ctx, library_id));
  return std::shared_ptr<const LibrarySnapshot>(std::move(s));
}

Result<std::shared_ptr<const LibraryCards>> CatalogueSnapshots::build_cards(const Context& ctx,
                                                                            int64_t library_id,
                                                                            std::string_view type) {
  // The cards before the change, whose orders the new index carries over.
  std::shared_ptr<const LibraryCards> previous;
  {
    std::lock_guard lock(mu_);
    if (auto it = cards_.find({library_id, 0}); it != cards_.end()) previous = it->second.value;
  }
  auto cards = std::make_shared<LibraryCards>();
  // is_new is the request's to set, against its own clock.
  std::vector<db::ListMovieSortTitlesRow> stored;
  if (type == "movie") {
    cards->columns = TRY(read_in_parts(
        ctx, TRY(q_.get<db::BrowseQueries>().movie_id_span(ctx, library_id)),
        reading_.movies_per_part, reading_.max_parts,
        [&](const Context& c, int64_t first, int64_t last, const auto& each) {
          return q_.get<db::BrowseQueries>().each_movie_item_between(c, library_id, first, last,
                                                                     each);
        },
        [](const db::ListMovieItemsRow& row) { return movie_item(row, Time{}); }));
    stored = TRY(q_.get<db::PosterQueries>().list_movie_sort_titles(ctx));
  } else if (type == "tv") {
    cards->columns = TRY(read_in_parts(
        ctx, TRY(q_.get<db::BrowseQueries>().show_id_span(ctx, library_id)),
        reading_.shows_per_part, reading_.max_parts,
        [&](const Context& c, int64_t first, int64_t last, const auto& each) {
          return q_.get<db::BrowseQueries>().each_show_item_between(c, library_id, first, last,
                                                                    each);
        },
        [](const db::ListShowItemsRow& row) { return show_item(row, Time{}); }));
    stored = TRY(q_.get<db::PosterQueries>().list_show_sort_titles(ctx));
  } else {
    return fail(Error::internal(fmt::format("unsupported library type {}", quote(type))));
  }
  std::unordered_map<int64_t, std::string> sort_titles;
  for (db::ListMovieSortTitlesRow& r : stored) sort_titles.emplace(r.id, std::move(r.sort_title));
  cards->index = std::make_unique<const GridIndex>(cards->columns, std::move(sort_titles),
                                                   previous ? previous->index.get() : nullptr);
  return std::shared_ptr<const LibraryCards>(std::move(cards));
}

namespace {

// The name without the joiners the search index's words also hold it
// without (- ' ’ . · * /); empty when it has none.
std::string closed_up(std::string_view name) {
  static constexpr std::string_view kJoiners[] = {"-", "'", "\u2019", ".", "\u00b7", "*", "/"};
  std::string out(name);
  bool any = false;
  for (std::string_view j : kJoiners) {
    for (size_t at = out.find(j); at != std::string::npos; at = out.find(j, at)) {
      out.erase(at, j.size());
      any = true;
    }
  }
  return any ? out : std::string();
}

// Sets each key's place in the order before(a, b) gives entries a and b;
// the keys are the entries', entry for entry, already holding their id and
// what bounds the entry's rank (RankFloor), worked out from its names as
// they were read.
template <class Before>
void place_keys(std::vector<SearchTitles::Key>& keys, const Before& before) {
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), before);
  for (size_t place = 0; place < order.size(); ++place)
    keys[order[place]].order = static_cast<uint32_t>(place);
}

// A year as an entry keeps it: one past int32 as 0, which no typed year
// (1800 to 2099) equals, as it would not equal the year either.
int32_t stored_year(int64_t year) {
  return year >= std::numeric_limits<int32_t>::min() && year <= std::numeric_limits<int32_t>::max()
             ? static_cast<int32_t>(year)
             : 0;
}

// Rows sorted by id; of an id listed twice the first row counts.
template <class Row>
void by_id(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.id < b.id; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.id == b.id; }),
             rows.end());
}

SearchTitles::Places places(const std::vector<SearchTitles::Key>& keys) {
  return {DensePlaces::of(keys.size(), [&](size_t i) { return keys[i].id; })};
}

}  // namespace

Result<std::shared_ptr<const SearchTitles>> CatalogueSnapshots::build_search(const Context& ctx) {
  auto s = std::make_shared<SearchTitles>();
  // Every text once, whichever names share it.
  auto put = [&s](std::string_view text) -> Result<SearchTitles::Text> {
    return TRY_WRAP(s->texts.add(text), "search titles");
  };
  // A name's folded forms.
  auto name_in = [&put](const RankName& n) -> Result<SearchTitles::Name> {
    const SearchName& f = n.folded;
    return SearchTitles::Name{
        .plain = TRY(put(f.plain)),
        .joined = TRY(put(f.joined)),
        .plain_article = static_cast<uint8_t>(f.plain_bare.empty() ? 0 : article_length(f.plain)),
        .joined_article =
            static_cast<uint8_t>(f.joined_bare.empty() ? 0 : article_length(f.joined))};
  };
  auto titles = [&](std::vector<db::SearchNameRow> rows, std::vector<SearchTitles::Title>& out,
                    std::vector<SearchTitles::Key>& keys) -> Status {
    by_id(rows);
    out.reserve(rows.size());
    keys.reserve(rows.size());
    for (const db::SearchNameRow& r : rows) {
      const std::string_view original = r.original_title ? *r.original_title : std::string_view();
      const RankName name = rank_name(r.title), original_name = rank_name(original);
      out.push_back({.title = TRY(put(r.title)),
                     .original_title = TRY(put(original)),
                     .title_closed = TRY(put(closed_up(r.title))),
                     .original_closed = TRY(put(closed_up(original))),
                     .name = TRY(name_in(name)),
                     .original = TRY(name_in(original_name)),
                     .year = stored_year(r.year.value_or(0)),
                     .has_original = r.original_title.has_value()});
      const SearchTitles::Title& t = out.back();
      keys.push_back(
          {.id = r.id,
           .exact = exact_hash(name.casefolded),
           .exact_original = exact_hash(original_name.casefolded),
           .bytes = text_bytes(s->text(t.title)) | text_bytes(s->text(t.original_title)) |
                    text_bytes(s->text(t.title_closed)) | text_bytes(s->text(t.original_closed)),
           .starts = word_starts(name) | word_starts(original_name)});
    }
    // Entries are in id order, so the later of two equal titles has the higher id.
    place_keys(keys, [&](uint32_t a, uint32_t b) {
      const int c = compare_hit_titles(s->text(out[a].title), s->text(out[b].title));
      return c != 0 ? c < 0 : a < b;
    });
    return ok();
  };
  TRY(titles(TRY(q_.get<db::SearchQueries>().list_search_movie_names(ctx)), s->movies,
             s->movie_keys));
  TRY(titles(TRY(q_.get<db::SearchQueries>().list_search_show_names(ctx)), s->shows, s->show_keys));
  // Episodes by id as they are read: of an id listed twice the first counts.
  // Room for all of them first: grown as they come, each list would reach
  // up to twice its size, and a reallocation or the copy that fits it to
  // its size holds the old and the new at once, the build's largest moment.
  std::vector<SearchTitles::Key>& episode_keys = s->episode_keys;
  const auto most = static_cast<size_t>(
      std::max<int64_t>(TRY(q_.get<db::SearchQueries>().count_episodes(ctx)), 0));
  s->episodes.reserve(most);
  episode_keys.reserve(most);
  TRY(q_.get<db::SearchQueries>().each_search_episode_name(
      ctx, [&](const db::SearchEpisodeNameRow& r) -> Status {
        if (!episode_keys.empty() && r.id <= episode_keys.back().id) return ok();
        const RankName name = rank_name(r.title);
        const bool wide =
            !std::in_range<int32_t>(r.number) || !std::in_range<int32_t>(r.season_number);
        if (wide)
          s->wide_numbers.emplace(
              s->episodes.size(),
              SearchTitles::Numbers{.season = r.season_number, .number = r.number});
        s->episodes.push_back({.number = static_cast<int32_t>(r.number),
                               .season_number = static_cast<int32_t>(r.season_number),
                               .title = TRY(put(r.title)),
                               .show_title = TRY(put(r.show_title)),
                               .title_closed = TRY(put(closed_up(r.title))),
                               .name = TRY(name_in(name)),
                               .wide = wide});
        const SearchTitles::Episode& e = s->episodes.back();
        episode_keys.push_back(
            {.id = r.id,
             .exact = exact_hash(name.casefolded),
             .bytes = text_bytes(s->text(e.title)) | text_bytes(s->text(e.title_closed)),
             .starts = word_starts(name)});
        return ok();
      }));
  // Episodes without a file took room they do not use: only a list with
  // much room left is copied to fit.
  if (s->episodes.size() < s->episodes.capacity() / 8 * 7) {
    s->episodes.shrink_to_fit();
    episode_keys.shrink_to_fit();
  }
  place_keys(episode_keys, [&](uint32_t i, uint32_t j) {
    const SearchTitles::Episode &a = s->episodes[i], &b = s->episodes[j];
    if (const int c = compare_hit_titles(s->text(a.show_title), s->text(b.show_title)); c != 0)
      return c < 0;
    const SearchTitles::Numbers x = s->numbers(a), y = s->numbers(b);
    if (x.season != y.season) return x.season < y.season;
    if (x.number != y.number) return x.number < y.number;
    return i < j;
  });
  s->texts.shrink();
  s->movie_places = places(s->movie_keys);
  s->show_places = places(s->show_keys);
  s->episode_places = places(s->episode_keys);
  return std::shared_ptr<const SearchTitles>(std::move(s));
}

size_t SearchTitles::bytes() const {
  return sizeof(*this) + texts.bytes() + (movies.capacity() + shows.capacity()) * sizeof(Title) +
         episodes.capacity() * sizeof(Episode) + wide_numbers.bucket_count() * sizeof(void*) +
         wide_numbers.size() * (sizeof(std::pair<const size_t, Numbers>) + 2 * sizeof(void*)) +
         (movie_keys.capacity() + show_keys.capacity() + episode_keys.capacity()) * sizeof(Key) +
         (movie_places.slots.capacity() + show_places.slots.capacity() +
          episode_places.slots.capacity()) *
             sizeof(uint32_t);
}

namespace {

size_t cards_bytes(const std::vector<BrowseItem>& items) {
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t n = items.capacity() * sizeof(BrowseItem);
  for (const BrowseItem& i : items) {
    n += text(i.kind) + text(i.title) + text(i.overview) + text(i.content_rating) +
         text(i.poster_path) + text(i.backdrop_path) + text(i.quality) + text(i.release_date) +
         text(i.status) + text(i.last_air_date) + text(i.next_air_date);
    n += i.genres.capacity() * sizeof(std::string);
    for (const std::string& g : i.genres) n += text(g);
  }
  return n;
}

}  // namespace

size_t LibraryCards::bytes() const {
  return sizeof(*this) + columns.bytes() + (index ? index->bytes() : 0);
}

size_t ShowWatchedCounts::bytes() const {
  return sizeof(*this) + shows.size() * (sizeof(std::pair<int64_t, int64_t>) + 2 * sizeof(void*)) +
         shows.bucket_count() * sizeof(void*);
}

const UnmatchedCards::Sorted& UnmatchedCards::sorted(bool skip) const {
  Sorted& s = sorted_[skip ? 1 : 0];
  std::call_once(s.once, [&] {
    s.titles.reserve(items.size());
    s.keys.reserve(items.size());
    for (const BrowseItem& item : items) {
      s.titles.push_back(sorting::title(item.title, skip));
      s.keys.push_back(sorting::key(s.titles.back()));
    }
    s.ready.store(true, std::memory_order_release);
  });
  return s;
}

const std::vector<std::string>& UnmatchedCards::sort_titles(bool skip) const {
  return sorted(skip).titles;
}

const std::vector<std::string>& UnmatchedCards::sort_keys(bool skip) const {
  return sorted(skip).keys;
}

const BrowseItem& UnmatchedCards::listed(size_t at) const {
  if (at < episodes_at) return items[at];
  if (at - episodes_at < episode_items.size()) return episode_items[at - episodes_at];
  return items[at - episode_items.size()];
}

std::vector<const BrowseItem*> UnmatchedCards::newest_listed(size_t limit) const {
  std::vector<uint32_t> at(newest.begin(),
                           newest.begin() + static_cast<ptrdiff_t>(std::min(limit, newest.size())));
  std::sort(at.begin(), at.end());
  std::vector<const BrowseItem*> out;
  out.reserve(at.size());
  for (uint32_t p : at) out.push_back(&listed(p));
  return out;
}

size_t UnmatchedCards::bytes() const {
  size_t n = sizeof(*this) + cards_bytes(items) + cards_bytes(episode_items) +
             newest.capacity() * sizeof(uint32_t);
  for (const Sorted& s : sorted_) {
    if (!s.ready.load(std::memory_order_acquire)) continue;
    for (const auto* texts : {&s.titles, &s.keys}) {
      n += texts->capacity() * sizeof(std::string);
      for (const std::string& t : *texts)
        if (t.capacity() > 15) n += t.capacity() + 1;
    }
  }
  return n;
}

}  // namespace vc::catalogue
