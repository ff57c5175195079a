// Statements over media lists: the list rows themselves, and the reads that
// match a list's entries to the library's titles while screens draw.
//
// An entry names its title by media type and TMDB id and never points at a
// library row, so every draw matches again: an entry matches each movie (or
// show) of that TMDB id, in any library, that has a present file.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::db {

// One media list; owner_id absent for a household list. Times are stored
// time text.
struct MediaList {
  int64_t id = 0;
  std::optional<int64_t> owner_id;
  std::optional<int64_t> created_by;
  std::string screen;
  std::string name;
  std::string source_kind;
  std::string params;
  std::string media_type;
  int64_t entry_limit = 0;
  std::string source_url;
  std::optional<std::string> fetched_at;
  std::optional<std::string> next_fetch_at;
  std::optional<std::string> error;
  std::optional<std::string> error_at;
  int64_t failures = 0;
  std::optional<std::string> wanted_at;
  std::string created_at;
  std::string updated_at;
  int64_t remove_watched = 0;
};
BOOST_DESCRIBE_STRUCT(MediaList, (),
                      (id, owner_id, created_by, screen, name, source_kind, params, media_type,
                       entry_limit, source_url, fetched_at, next_fetch_at, error, error_at,
                       failures, wanted_at, created_at, updated_at, remove_watched))

// One entry of a list, in column order; added_at only on watchlists.
struct MediaListEntry {
  int64_t list_id = 0;
  int64_t rank = 0;
  std::string media_type;
  std::optional<int64_t> tmdb_id;
  std::optional<std::string> imdb_id;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> added_at;
};
BOOST_DESCRIBE_STRUCT(MediaListEntry, (),
                      (list_id, rank, media_type, tmdb_id, imdb_id, title, year, poster_path,
                       added_at))

// The twelve columns a new list is made with; the rest take their defaults.
struct NewMediaList {
  std::optional<int64_t> owner_id;
  std::optional<int64_t> created_by;
  std::string screen;
  std::string name;
  std::string source_kind;
  std::string params = "{}";
  std::string media_type;
  int64_t entry_limit = 50;
  std::string source_url;
  std::optional<Time> fetched_at;
  std::optional<Time> next_fetch_at;
  std::optional<Time> wanted_at;
};

// What a list's change sets; screen, media type and the fetch state stay.
struct MediaListChange {
  std::string name;
  std::string source_kind;
  std::string params;
  int64_t entry_limit = 0;
  std::optional<int64_t> owner_id;
  std::string source_url;
  std::optional<Time> next_fetch_at;
};

// One entry as a fetch stores it (added_at stays NULL).
struct NewMediaListEntry {
  int64_t rank = 0;
  std::string media_type;
  std::optional<int64_t> tmdb_id;
  std::optional<std::string> imdb_id;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
};

struct CountMediaListEntriesRow {
  int64_t list_id = 0;
  std::string media_type;
  int64_t entries = 0;
  int64_t not_found = 0;  // entries without a TMDB id
};
BOOST_DESCRIBE_STRUCT(CountMediaListEntriesRow, (), (list_id, media_type, entries, not_found))

// One library title an entry stands for.
struct ListMediaListRanksRow {
  int64_t list_id = 0;
  int64_t rank = 0;
  int64_t id = 0;  // the movie's or show's id
  int64_t library_id = 0;
  std::optional<std::string> saved_at;  // the entry's added_at: watchlists only
  std::string arrived_at;               // the title's earliest present file
};
BOOST_DESCRIBE_STRUCT(ListMediaListRanksRow, (),
                      (list_id, rank, id, library_id, saved_at, arrived_at))

class MediaListQueries {
 public:
  // The list of that id, or kNoRows.
  Result<MediaList> get_media_list(const Context& ctx, int64_t id) const;
  // Deletes the list with its entries; the rows deleted (0 or 1).
  Result<int64_t> delete_media_list(const Context& ctx, int64_t id) const;
  // Sets updated_at and fetched_at: its entries or name changed at `at`.
  Status touch_media_list(const Context& ctx, std::string_view at, int64_t id) const;
  // The lists a person may see (their own and the household's), highest id
  // first.
  Result<std::vector<MediaList>> list_visible_media_lists(const Context& ctx, int64_t person) const;
  // The household's lists (no owner), highest id first.
  Result<std::vector<MediaList>> list_household_media_lists(const Context& ctx) const;

  // Inserts a list; the stored row.
  Result<MediaList> create_media_list(const Context& ctx, const NewMediaList& list) const;
  // The changed row, or kNoRows for an unknown id. No ownership is checked
  // here: the routes decide who may change what.
  Result<MediaList> update_media_list(const Context& ctx, int64_t id,
                                      const MediaListChange& change) const;
  // Lists on the server, watchlists and Tonight lists left out.
  Result<int64_t> count_media_lists(const Context& ctx) const;
  // The person's own lists, watchlists and Tonight lists left out.
  Result<int64_t> count_owned_media_lists(const Context& ctx, int64_t person) const;

  // A list's entries by rank.
  Result<std::vector<MediaListEntry>> list_media_list_entries(const Context& ctx,
                                                              int64_t list_id) const;
  // A used rank fails on the primary key (UniqueViolation).
  Status insert_media_list_entry(const Context& ctx, int64_t list_id,
                                 const NewMediaListEntry& entry) const;
  Status delete_media_list_entries(const Context& ctx, int64_t list_id) const;

  // Lists due at `now` (next_fetch_at set, not later) and shown since
  // `wanted_since` (wanted_at set, not earlier), of the kinds: at most 100,
  // most overdue first, then by id. No kinds, no rows.
  Result<std::vector<MediaList>> list_due_media_lists(const Context& ctx, Time now,
                                                      Time wanted_since,
                                                      std::span<const std::string> kinds) const;
  // One statement for all the ids; none changes nothing.
  Status set_media_lists_wanted(const Context& ctx, Time at, std::span<const int64_t> ids) const;
  // A fetch that worked: the fetch times and link, the failure state cleared.
  Status set_media_list_fetched(const Context& ctx, int64_t id, std::optional<Time> fetched_at,
                                std::optional<Time> next_fetch_at,
                                std::string_view source_url) const;
  // A fetch that failed; the entries, fetched_at and the link stay.
  Status set_media_list_failed(const Context& ctx, int64_t id, std::optional<std::string> error,
                               std::optional<Time> error_at, int64_t failures,
                               std::optional<Time> next_fetch_at) const;

  // Per list and media type that has entries; no set order.
  Result<std::vector<CountMediaListEntriesRow>> count_media_list_entries(
      const Context& ctx, std::span<const int64_t> list_ids) const;
  // The lists' movie entries, each joined to every movie of its TMDB id that
  // has a present file: by list, rank, library, movie id.
  Result<std::vector<ListMediaListRanksRow>> list_media_list_movie_ranks(
      const Context& ctx, std::span<const int64_t> list_ids) const;
  // The same for tv entries and shows with a present episode file.
  Result<std::vector<ListMediaListRanksRow>> list_media_list_show_ranks(
      const Context& ctx, std::span<const int64_t> list_ids) const;
};

}  // namespace vc::db
