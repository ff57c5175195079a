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
