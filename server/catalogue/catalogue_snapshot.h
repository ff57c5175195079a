// One immutable snapshot per library of what the movie and show pages need
// to choose and count a page without reading the whole library: its titles
// with something to play, in page order, with their present files and
// episodes. Shared by every request; per request only the viewer's limits
// are applied over it (and the page's rows are read by id).
//
// A snapshot is used only while the change counters of the tables it was
// built from are those it noted before building, so every committed write
// through the server's pool is seen by the next request; a stale snapshot
// is rebuilt once however many requests ask at the same time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker.h"
#include "catalogue/browse_cards.h"
#include "catalogue/card_columns.h"
#include "catalogue/dense_places.h"
#include "catalogue/library_items_index.h"
#include "catalogue/recent_rows.h"
#include "catalogue/search_match.h"
#include "catalogue/text_block.h"
#include "db/statements.h"
#include "db/value.h"
#include "memo/memo.h"

namespace vc::access {
class Viewer;
}

namespace vc::db {
class BrowseQueries;
class ChangeCounters;
class ContinueWatchingQueries;
class LibraryQueries;
class MatchQueries;
class PosterQueries;
class SearchQueries;
class TitleQueries;
class UserQueries;
class WatchStateQueries;
struct Library;
}  // namespace vc::db

namespace vc::catalogue {

struct LibrarySnapshot {
  struct MovieEntry {
    int64_t id = 0;
    int64_t files = 0;  // present files
  };
  struct ShowEntry {
    int64_t id = 0;
    std::vector<int64_t> episodes;  // with a present file, ascending
  };
  std::vector<MovieEntry> movies;  // title order (ASCII case folded), then id
  std::vector<ShowEntry> shows;    // the same order
  // The home screen's figures: titles with something to play (a show's
  // episodes counted only where the file is in the same library) and the
  // bytes of the library's present content files, as SQLite summed them.
  struct Counts {
    int64_t movies = 0;
    int64_t shows = 0;
    int64_t episodes = 0;
    db::Value size;
  };
  Counts counts;

  // What a limited viewer sees of it: the positions of the movies, and of
  // the shows with the episodes seen of each, in page order.
  struct Seen {
    std::vector<uint32_t> movies;
    std::vector<std::pair<uint32_t, int64_t>> shows;
  };
  // Null for a viewer without limits. Kept per build of a view, so a
  // person's next page reuses it.
  std::shared_ptr<const Seen> seen(const access::Viewer& viewer) const;

  // Bytes held, for the operator's sizing.
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  // guarded by mu_: view generation → what it sees, the latest few
  mutable std::vector<std::pair<uint64_t, std::shared_ptr<const Seen>>> seen_;
};

// Every matched card of a library as the grid gathers it, before limits
// and marks, with the time-dependent fact (is_new) left unset, kept as
// columns: a request makes the cards it needs and sets that against its own
// clock. The index over them (made once the cards are final) answers sorts,
// filters, counts and letters by position.
struct LibraryCards {
  CardColumns columns;
  std::unique_ptr<const GridIndex> index;
  size_t bytes() const;
};

// Every title of every library with a present file, folded for ranking
// once: a search asks the full-text index for row ids only and ranks them
// from here. The viewer's limits are applied per request.
//
// Kept compact, as it stays resident at every library's size: every text
// (names, their folded forms, a show's title beside each of its episodes)
// lives once in one TextBlock, and entries hold places in it.
struct SearchTitles {
  // A text in texts.
  using Text = TextBlock::Ref;
  // A name's folded forms (see SearchName); each bare form is its form
  // past a leading article of that many bytes, and empty when there is
  // none. joined is empty when the name has no joiners.
  struct Name {
    Text plain, joined;
    uint8_t plain_article = 0, joined_article = 0;
  };
  // An entry's id is its key's (below), kept once.
  struct Title {
    Text title;
    Text original_title;  // empty when none
    // The names with the joiners people leave out when typing closed up;
    // empty when a name has none.
    Text title_closed, original_closed;
    Name name, original;
    int32_t year = 0;  // 0 also for one out of range, as no typed year matches it
    bool has_original = false;
  };
  // Its numbers in 32 bits; an episode with one that does not fit is wide,
  // its numbers kept in wide_numbers (numbers() reads either).
  struct Episode {
    int32_t number = 0;
    int32_t season_number = 0;
    Text title;
    Text show_title;
    Text title_closed;  // as a title's
    Name name;
    bool wide = false;
  };
  struct Numbers {
    int64_t season = 0;
    int64_t number = 0;
  };
  Numbers numbers(const Episode& e) const {
    if (e.wide) [[unlikely]]
      return wide_numbers.at(static_cast<size_t>(&e - episodes.data()));
    return {.season = e.season_number, .number = e.number};
  }
  std::unordered_map<size_t, Numbers> wide_numbers;  // by place in episodes
  TextBlock texts;
  std::string_view text(Text t) const { return texts.view(t); }
  NameForms forms(const Name& n) const {
    const std::string_view plain = text(n.plain), joined = text(n.joined);
    return {.plain = plain,
            .joined = joined,
            .plain_bare = n.plain_article == 0 ? std::string_view() : plain.substr(n.plain_article),
            .joined_bare =
                n.joined_article == 0 ? std::string_view() : joined.substr(n.joined_article)};
  }
  // What a search reads of an entry before its names, packed apart from
  // them so that a walk over every title touches little memory: its place
  // in the order hits of one rank take (title with ASCII letters folded,
  // season, number, id) and what bounds its rank (RankFloor).
  struct Key {
    int64_t id = 0;
    uint32_t order = 0;
    uint32_t exact = 0, exact_original = 0;  // exact_hash of the casefolded names
    // text_bytes of the texts a scan looks in (a title's names and their
    // closed-up forms; an episode's title and its closed-up form).
    uint32_t bytes = 0;
    WordStarts starts;
  };
  // By id, each id once: a scan walks them in memory order.
  std::vector<Title> movies, shows;
  std::vector<Episode> episodes;
  // Beside each list, entry for entry.
  std::vector<Key> movie_keys, show_keys, episode_keys;
  // Each list's places by id, when its ids are dense enough for a table
  // (DensePlaces); empty when they are sparser, and then find() or a Walk
  // is the way.
  struct Places : DensePlaces {
    // The key of id, or null; keys as the table was made from.
    const Key* find(const std::vector<Key>& keys, int64_t id) const {
      const int64_t at = place(id);
      return at < 0 ? nullptr : &keys[static_cast<size_t>(at)];
    }
  };
  Places movie_places, show_places, episode_places;
  // What the full-text index gave for the word-start matches of short
  // searches (a letter or two a term), by kind and match. There are few such
  // texts, each typed again and again, and each reads a large part of the
  // index; they hold while these titles do, so they go with them. Each is
  // kept as the places of the entries it names in its kind's keys, in the
  // index's order (4 bytes each, and no id to look up again); ids these
  // titles do not hold are left out, as a search skips them anyway.
  class StartPlaces {
   public:
    using Kept = std::shared_ptr<const std::vector<uint32_t>>;
    Kept find(std::string_view key) const;
    // Keeps places while at most kMax matches and at most `budget` places
    // in all are kept; past that the index is asked each time, as before.
    void keep(std::string key, Kept places, size_t budget);
    static constexpr size_t kMax = 512;

   private:
    mutable std::mutex mu_;
    std::map<std::string, Kept, std::less<>> by_key_;  // guarded by mu_
    size_t places_ = 0;                                // guarded by mu_
  };
  std::shared_ptr<StartPlaces> start_places = std::make_shared<StartPlaces>();
  // The entry of an id, or null.
  template <class T>
  static const T* find(const std::vector<T>& by_id, int64_t id) {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                               [](const T& e, int64_t want) { return e.id < want; });
    return it != by_id.end() && it->id == id ? &*it : nullptr;
  }
  // find() for ids asked in rising order (as the full-text index gives
  // them): each look gallops on from where the last one ended, so a run of
  // ids walks the entries in memory order. Ids out of order are still
  // found, from the start.
  template <class T>
  class Walk {
   public:
    explicit Walk(const std::vector<T>& by_id) : by_id_(by_id) {}
    const T* find(int64_t id) {
      size_t lo = at_;
      if (lo > 0 && by_id_[lo - 1].id >= id) lo = 0;
      size_t hi = lo;
      for (size_t step = 1; hi < by_id_.size() && by_id_[hi].id < id; step *= 2) {
        lo = hi + 1;
        hi += step;
      }
      hi = std::min(hi, by_id_.size());
      auto it = std::lower_bound(by_id_.begin() + static_cast<ptrdiff_t>(lo),
                                 by_id_.begin() + static_cast<ptrdiff_t>(hi), id,
                                 [](const T& e, int64_t want) { return e.id < want; });
      at_ = static_cast<size_t>(it - by_id_.begin());
      return it != by_id_.end() && it->id == id ? &*it : nullptr;
    }

   private:
    const std::vector<T>& by_id_;
    size_t at_ = 0;
  };
  size_t bytes() const;
};

// A library's unmatched cards as one view (limits) sees them, with the
// time-dependent fact (is_new) the request's to set.
struct UnmatchedCards {
  std::vector<BrowseItem> items;  // without the episode groups, as the grid lists them
  // The episode groups' cards, which the rows' listing (the recently added
  // rows) has after the first episodes_at of items.
  std::vector<BrowseItem> episode_items;
  size_t episodes_at = 0;
  // The rows' listing's newest `limit` cards by added time (ties in listing
  // order), in listing order: what a row of that many cards can show.
  std::vector<const BrowseItem*> newest_listed(size_t limit) const;
  // The card at a place in the rows' listing.
  const BrowseItem& listed(size_t at) const;
  // Places in the rows' listing, newest added first, ties in listing order;
  // set once when built.
  std::vector<uint32_t> newest;
  // Each card's sort title and that title's sorting::key, by the article
  // switch: worked out once, on first use, for every request this build
  // serves (a TV library's unmatched groups run to thousands).
  const std::vector<std::string>& sort_titles(bool skip) const;
  const std::vector<std::string>& sort_keys(bool skip) const;
  size_t bytes() const;

 private:
  struct Sorted {
    std::once_flag once;
    std::atomic<bool> ready{false};  // for bytes()
    std::vector<std::string> titles, keys;
  };
  const Sorted& sorted(bool skip) const;
  mutable std::array<Sorted, 2> sorted_;  // [skip]
};

// A TV library's recently added shows as every viewer without limits sees
// them, the most a row shows: they change only with the library's files and
// titles, while each request sets is_new and the person's finished episodes.
struct AddedShows {
  std::vector<AddedShowCard> shows;
};

// A person's finished episodes with a present file, counted per show, as
// the grid's marks read them for every show of a library.
struct ShowWatchedCounts {
  std::unordered_map<int64_t, int64_t> shows;
  size_t bytes() const;
};

// How a large library's cards are read: in parts by title id at once, each
// on its own connection, so the first request after a change waits for
// the longest part rather than the whole library.
struct CardReading {
  size_t movies_per_part = 4096;
  size_t shows_per_part = 256;
  size_t max_parts = 4;
};

class CatalogueSnapshots {
 public:
  // What the snapshots are read from: the libraries and their folders, the
  // cards and sort titles, the search names, the people and their watch
  // states and counts, and the unmatched files.
  using Statements = db::Statements<db::BrowseQueries, db::LibraryQueries, db::PosterQueries,
                                    db::SearchQueries, db::ContinueWatchingQueries, db::UserQueries,
                                    db::WatchStateQueries, db::MatchQueries, db::TitleQueries>;

  // clock: when each kept value was last asked for.
  CatalogueSnapshots(Statements q, const db::ChangeCounters& changes, CardReading reading = {},
                     Clock& clock = system_clock());
  CatalogueSnapshots(const CatalogueSnapshots&) = delete;
  CatalogueSnapshots& operator=(const CatalogueSnapshots&) = delete;

  // The library's current snapshot, built now when none is current.
  Result<std::shared_ptr<const LibrarySnapshot>> library(const Context& ctx, int64_t library_id);

  // Builds every library's snapshot, cards, unmatched cards and recently
  // added shows (as seen without limits) with what the grid's first page
  // sorts by (titles, articles skipped or not as skip_articles says), the
  // search titles and each person's marks, so the first requests after a start find them made;
  // stops when ctx ends. What a request asks for meanwhile it shares, never
  // builds twice.
  Status warm(const Context& ctx, bool skip_articles = true);

  // The library's home-screen figures, from its current snapshot.
  Result<LibrarySnapshot::Counts> counts(const Context& ctx, int64_t library_id);

  // The search titles of every library, built now when none are current.
  Result<std::shared_ptr<const SearchTitles>> search_titles(const Context& ctx);

  // The library's current cards (a movie or TV library), built now when
  // none are current; the library's type is the caller's to give.
  Result<std::shared_ptr<const LibraryCards>> cards(const Context& ctx, int64_t library_id,
                                                    std::string_view type);

  // The library's unmatched cards as the viewer sees them, built now when
  // none are current for that build of the view.
  Result<std::shared_ptr<const UnmatchedCards>> unmatched(const Context& ctx,
                                                          const db::Library& library,
                                                          const access::Viewer& viewer);

  // The TV library's recently added shows (kRowLimit of them), built now
  // when none are current.
  Result<std::shared_ptr<const AddedShows>> added_shows(const Context& ctx,
                                                        const db::Library& library);

  // The person's watched-episode counts by show, read now when none are
  // current: kept while neither the catalogue nor anyone's watch state
  // changed since they were read.
  Result<std::shared_ptr<const ShowWatchedCounts>> show_watched(const Context& ctx,
                                                                int64_t user_id);

  // The person's movie watch states by movie id, read now when none are
  // current: they depend on watch_state alone, so kept until anyone's
  // watch state changes.
  Result<std::shared_ptr<const MovieStates>> movie_states(const Context& ctx, int64_t user_id);

  // The pool's change counters the kept values are checked against, for
  // readers that key values of their own by the same tables.
  const db::ChangeCounters& changes() const { return changes_; }

  // Builds running now (for tests and diagnostics).
  size_t building() const { return group_.running(); }

  // How long a kept value nobody asks for stays in memory.
  static constexpr std::chrono::minutes kIdle{10};
  // Drops every kept value nobody asked for in idle: a library's snapshot,
  // cards, unmatched cards and recently added shows, the search titles, a
  // person's marks. The next request that needs one builds it again. How
  // many were dropped.
  size_t drop_idle(std::chrono::steady_clock::duration idle = kIdle);
  // drop_idle once a minute until ctx ends.
  void drop_idle_until(const Context& ctx);

  // The tables snapshots and cards are built from.
  static constexpr std::array<std::string_view, 10> kTables = {
      "libraries",       "movies",         "shows",   "episodes",
      "episode_files",   "media_files",    "seasons", "title_ratings_fetches",
      "match_overrides", "library_folders"};
  // The table a person's marks are read from, beside those.
  static constexpr std::string_view kWatchTable = "watch_state";

 private:
  // kTables' counters, then kWatchTable's; 0 for the tables a value does
  // not depend on.
  using Versions = std::array<uint64_t, kTables.size() + 1>;
  enum class Reads { Catalogue, CatalogueAndWatch, Watch };
  template <class T>
  struct Held {
    Versions versions{};
    std::shared_ptr<const T> value;
    std::chrono::steady_clock::time_point asked{};  // the latest request's
    // The library tables as this value was built from them (see
    // definitions), or null when they could not be read.
    std::shared_ptr<const std::string> definitions;
  };
  // By library, and by view build where the value depends on the viewer.
  using Key = std::pair<int64_t, uint64_t>;
  template <class T>
  using HeldMap = std::map<Key, Held<T>>;
  Versions versions(Reads reads) const;
  // What the kept values read of the libraries and their folders: every
  // column but a scan's bookkeeping, as one text, read again only when
  // those tables' counters moved.
  Result<std::shared_ptr<const std::string>> definitions(const Context& ctx);
  // The value held at key when, though out of date by its versions, it is
  // still what a build would make: only the library tables moved and
  // nothing it reads of them changed. It then counts as built under now.
  // Null otherwise.
  template <class T>
  std::shared_ptr<const T> still_current(const Context& ctx, HeldMap<T>& held, Key key,
                                         const Versions& now,
                                         std::chrono::steady_clock::time_point asked);
  // The held value when its versions are current, else one single-flight
  // build of it; a caller whose context is already over gets its error and
  // starts nothing. The build may outlive a caller that stops waiting, so it is
  // taken by value and must hold copies of what it reads, never the caller's
  // locals.
  template <class T, class Build>
  Result<std::shared_ptr<const T>> current(const Context& ctx, std::string_view what, Key key,
                                           HeldMap<T>& held, Build build,
                                           Reads reads = Reads::Catalogue);
  Result<std::shared_ptr<const LibrarySnapshot>> build(const Context& ctx, int64_t library_id);
  Result<std::shared_ptr<const SearchTitles>> build_search(const Context& ctx);
  Result<std::shared_ptr<const LibraryCards>> build_cards(const Context& ctx, int64_t library_id,
                                                          std::string_view type);

  Statements q_;
  const db::ChangeCounters& changes_;
  const CardReading reading_;
  Clock& clock_;
  std::mutex mu_;
  HeldMap<LibrarySnapshot> held_;       // guarded by mu_
  HeldMap<LibraryCards> cards_;         // guarded by mu_
  HeldMap<SearchTitles> search_;        // guarded by mu_; one entry, at 0
  HeldMap<UnmatchedCards> unmatched_;   // guarded by mu_
  HeldMap<AddedShows> added_shows_;     // guarded by mu_
  HeldMap<ShowWatchedCounts> watched_;  // guarded by mu_; by person, at 0
  HeldMap<MovieStates> movie_states_;   // guarded by mu_; by person, at 0
  // definitions' last reading and the counters it was read under.
  std::pair<std::array<uint64_t, 2>, std::shared_ptr<const std::string>>
      definitions_;    // guarded by mu_
  memo::Group group_;  // after the maps, which its loads write
  TaskSet retiring_;   // frees replaced values; joined first
};

}  // namespace vc::catalogue
