// Statements over what each person may watch: the limits an admin saved for
// a person, the folders and titles decided for them, and the derived set of
// every movie, show and episode a limited person can see, with the three
// reads of the whole library the set is derived from.
//
// A person without a user_limits row has no limits. Other areas cut their
// rows to the visible set with viewer_visible() (browse_queries.h); the set
// is written only by a rebuild, inside one transaction, and lists what is
// visible, so a title the scanner adds stays hidden until a rebuild decides.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole user_limits row, in column order.
struct UserLimit {
  int64_t user_id = 0;
  int64_t all_folders = 1;  // 0: only the folders allowed in user_limit_folders
  std::string max_quality;  // "4K", "1080p", "720p", "SD" or empty for none
  int64_t convert_above = 0;
  std::string rating_band;  // "littleKids", "olderKids", "teens", "custom" or empty
  std::optional<std::string> movie_ratings;  // allowed certifications joined with ","
  std::optional<std::string> show_ratings;
  int64_t hide_unrated = 0;
  int64_t live_tv = 1;
  int64_t version = 0;
  std::optional<int64_t> saved_by;
  std::string saved_at;
};
BOOST_DESCRIBE_STRUCT(UserLimit, (),
                      (user_id, all_folders, max_quality, convert_above, rating_band, movie_ratings,
                       show_ratings, hide_unrated, live_tv, version, saved_by, saved_at))

struct ListUserLimitFoldersRow {
  int64_t folder_id = 0;
  int64_t allowed = 0;
};
BOOST_DESCRIBE_STRUCT(ListUserLimitFoldersRow, (), (folder_id, allowed))

struct ListUserLimitTitlesRow {
  std::string kind;  // "movie" or "show"
  int64_t tmdb_id = 0;
  int64_t allow = 0;
};
BOOST_DESCRIBE_STRUCT(ListUserLimitTitlesRow, (), (kind, tmdb_id, allow))

struct ListUserVisibleTitlesRow {
  std::string kind;  // "movie", "show" or "episode"
  int64_t item_id = 0;

  friend auto operator<=>(const ListUserVisibleTitlesRow&,
                          const ListUserVisibleTitlesRow&) = default;
};
BOOST_DESCRIBE_STRUCT(ListUserVisibleTitlesRow, (), (kind, item_id))

struct ListLimitFilesRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> height;
  std::optional<int64_t> movie_id;
  int64_t episode_id = 0;  // 0 when the file covers no episode
  int64_t show_id = 0;     // 0 likewise
};
BOOST_DESCRIBE_STRUCT(ListLimitFilesRow, (), (id, path, height, movie_id, episode_id, show_id))

struct ListLimitMoviesRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  // The US certification: absent when not looked up yet, empty when TMDB has none.
  std::optional<std::string> content_rating;
};
BOOST_DESCRIBE_STRUCT(ListLimitMoviesRow, (),
                      (id, tmdb_id, title, year, poster_path, content_rating))
using ListLimitShowsRow = ListLimitMoviesRow;

// The eight settings a save writes, and the admin who saved them.
struct UserLimitsParams {
  bool all_folders = true;
  std::string max_quality;
  bool convert_above = false;
  std::string rating_band;
  std::optional<std::string> movie_ratings;
  std::optional<std::string> show_ratings;
  bool hide_unrated = false;
  bool live_tv = true;
  std::optional<int64_t> saved_by;
};

class ViewerLimitQueries {
 public:
  // kNoRows: the person has no limits.
  Result<UserLimit> get_user_limits(const Context& ctx, int64_t user_id) const;
  // By user_id.
  Result<std::vector<UserLimit>> list_user_limits(const Context& ctx) const;
  // The first save: version 1. A second row for the person is a unique violation.
  Status insert_user_limits(const Context& ctx, int64_t user_id, const UserLimitsParams& p) const;
  // A later save from the version the admin opened; 0 rows means another
  // save came first (or the row is gone), and nothing changed.
  Result<int64_t> update_user_limits(const Context& ctx, const UserLimitsParams& p, int64_t user_id,
                                     int64_t expected_version) const;
  Status delete_user_limits(const Context& ctx, int64_t user_id) const;

  // By folder_id.
  Result<std::vector<ListUserLimitFoldersRow>> list_user_limit_folders(const Context& ctx,
                                                                       int64_t user_id) const;
  Status insert_user_limit_folder(const Context& ctx, int64_t user_id, int64_t folder_id,
                                  bool allowed) const;
  Status delete_user_limit_folders(const Context& ctx, int64_t user_id) const;

  // By kind, then tmdb_id.
  Result<std::vector<ListUserLimitTitlesRow>> list_user_limit_titles(const Context& ctx,
                                                                     int64_t user_id) const;
  // A later rule for the same title replaces the earlier one's allow.
  Status upsert_user_limit_title(const Context& ctx, int64_t user_id, std::string_view kind,
                                 int64_t tmdb_id, bool allow) const;
  Status delete_user_limit_titles(const Context& ctx, int64_t user_id) const;

  Result<std::vector<ListUserVisibleTitlesRow>> list_user_visible_titles(const Context& ctx,
                                                                         int64_t user_id) const;
  Status insert_user_visible_title(const Context& ctx, int64_t user_id, std::string_view kind,
                                   int64_t item_id) const;
  Status delete_user_visible_title(const Context& ctx, int64_t user_id, std::string_view kind,
                                   int64_t item_id) const;
  Status delete_user_visible_titles(const Context& ctx, int64_t user_id) const;

  // Every present library file (no extras), once per episode it covers, or
  // once with episode and show 0 when it covers none.
  Result<std::vector<ListLimitFilesRow>> list_limit_files(const Context& ctx) const;
  Result<std::vector<ListLimitMoviesRow>> list_limit_movies(const Context& ctx) const;
  Result<std::vector<ListLimitShowsRow>> list_limit_shows(const Context& ctx) const;
};

}  // namespace vc::db
