// Season maps: where a folder's seasons start in TMDB's numbering, when the
// files number them differently.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole season_maps row, in column order.
struct SeasonMap {
  int64_t library_id = 0;
  std::string folder;
  int64_t from_season = 0;
  int64_t from_episode = 0;
  int64_t tmdb_id = 0;
  int64_t to_season = 0;
  int64_t to_episode = 0;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SeasonMap, (),
                      (library_id, folder, from_season, from_episode, tmdb_id, to_season,
                       to_episode, created_at))

class SeasonMapQueries {
 public:
  // Replaces the target of an existing starting point, with a fresh created_at.
  Status upsert_season_map(const Context& ctx, int64_t library_id, std::string_view folder,
                           int64_t from_season, int64_t from_episode, int64_t tmdb_id,
                           int64_t to_season, int64_t to_episode) const;
  // The map governing one episode: the season's map with the greatest start
  // at or before the episode; kNoRows when none.
  Result<SeasonMap> get_season_map(const Context& ctx, int64_t library_id, std::string_view folder,
                                   int64_t season, int64_t episode) const;
  Result<std::vector<SeasonMap>> list_folder_season_maps(const Context& ctx, int64_t library_id,
                                                         std::string_view folder) const;
  Result<std::vector<SeasonMap>> list_season_maps(const Context& ctx, int64_t library_id) const;
  Result<int64_t> delete_season_map(const Context& ctx, int64_t library_id, std::string_view folder,
                                    int64_t from_season, int64_t from_episode) const;
};

}  // namespace vc::db
