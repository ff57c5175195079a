// The billed cast of titles with TMDB person ids, the title's credits and
// crew JSON with the time its cast was stored, the fill-in list of titles
// stored before person ids were kept, and every title a person plays in.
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

struct ListMoviesForCastRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListMoviesForCastRow, (), (id, tmdb_id))
using ListShowsForCastRow = ListMoviesForCastRow;

struct ListPersonMovieCastRow {
  int64_t movie_id = 0;
  int64_t billing = 0;
  std::string name;
  std::string character;
  std::optional<std::string> profile_path;
  std::string checked_at;  // "" while the title's cast was never stored
};
BOOST_DESCRIBE_STRUCT(ListPersonMovieCastRow, (),
                      (movie_id, billing, name, character, profile_path, checked_at))

struct ListPersonShowCastRow {
  int64_t show_id = 0;
  int64_t billing = 0;
  std::string name;
  std::string character;
  std::optional<std::string> profile_path;
  std::string checked_at;
};
BOOST_DESCRIBE_STRUCT(ListPersonShowCastRow, (),
                      (show_id, billing, name, character, profile_path, checked_at))

class CastQueries {
 public:
  // 0 when the title is gone.
  Result<int64_t> set_movie_credits(const Context& ctx, std::string_view credits,
                                    std::string_view crew,
                                    std::optional<std::string_view> checked_at,
                                    int64_t movie_id) const;
  Result<int64_t> set_show_credits(const Context& ctx, std::string_view credits,
                                   std::string_view crew,
                                   std::optional<std::string_view> checked_at,
                                   int64_t show_id) const;
  Status delete_movie_cast(const Context& ctx, int64_t movie_id) const;
  Status delete_show_cast(const Context& ctx, int64_t show_id) const;
  // No conflict clause: a taken billing is a unique violation.
  Status insert_movie_cast(const Context& ctx, int64_t movie_id, int64_t billing, int64_t person_id,
                           std::string_view name, std::string_view character,
                           std::optional<std::string_view> profile_path) const;
  Status insert_show_cast(const Context& ctx, int64_t show_id, int64_t billing, int64_t person_id,
                          std::string_view name, std::string_view character,
                          std::optional<std::string_view> profile_path) const;
  Status mark_movie_cast_checked(const Context& ctx, std::optional<std::string_view> checked_at,
                                 int64_t movie_id) const;
  Status mark_show_cast_checked(const Context& ctx, std::optional<std::string_view> checked_at,
                                int64_t show_id) const;
  Result<std::vector<ListMoviesForCastRow>> list_movies_for_cast(const Context& ctx,
                                                                 int64_t limit) const;
  Result<std::vector<ListShowsForCastRow>> list_shows_for_cast(const Context& ctx,
                                                               int64_t limit) const;
  // By title id, then billing.
  Result<std::vector<ListPersonMovieCastRow>> list_person_movie_cast(const Context& ctx,
                                                                     int64_t person_id) const;
  Result<std::vector<ListPersonShowCastRow>> list_person_show_cast(const Context& ctx,
                                                                   int64_t person_id) const;
};

}  // namespace vc::db
