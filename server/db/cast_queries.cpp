/*
 * Stores and reads the billed cast and credits of movies and shows, which sit in parallel tables.
 * Each statement is written once as a template over a Side, and the public methods come in pairs
 * that fill it with kMovie or kShow. A method builds its text on the first call, keeps it in a
 * local static and passes it with the bound values to the object self(this) returns.
 * cast_checked_at ties the methods together: while it is null, a title stays on the fill-in list.
 */
#include "db/cast_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// SQL cannot bind table or column names, so these constants are formatted into the text, while row
// values go through placeholders. id is the column of the cast table that points at the title.
struct Side {
  std::string_view titles, cast, id;
};
constexpr Side kMovie{"movies", "movie_cast", "movie_id"};
constexpr Side kShow{"shows", "show_cast", "show_id"};

// The placeholders fix the bind order: credits, crew, time, then title id. A null time also
// overwrites an earlier one and so puts the title back on the fill-in list.
std::string set_credits(const Side& s) {
  return fmt::format("UPDATE {} SET credits = ?, crew = ?, cast_checked_at = ? WHERE id = ?",
                     s.titles);
}
// Leaves cast_checked_at on the title as it is, so deleting a cast does not by itself make the
// title due again.
std::string delete_cast(const Side& s) {
  return fmt::format("DELETE FROM {} WHERE {} = ?", s.cast, s.id);
}
std::string insert_cast(const Side& s) {
  return fmt::format(
      "INSERT INTO {} ({}, billing, person_id, name, character, profile_path) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      s.cast, s.id);
}
// Sets the time alone, leaving credits and crew untouched.
std::string mark_checked(const Side& s) {
  return fmt::format("UPDATE {} SET cast_checked_at = ? WHERE id = ?", s.titles);
}
// For movies the index name becomes movies_cast_unchecked_idx. SQLite refuses to prepare a
// statement whose INDEXED BY index is absent or unusable, so the WHERE clause and the index have
// to change together. The lowest ids come first, so a caller that works in batches must mark each
// title, or the next call returns the same ones.
std::string for_cast(const Side& s) {
  return fmt::format(
      "SELECT id, tmdb_id FROM {0} INDEXED BY {0}_cast_unchecked_idx "
      "WHERE cast_checked_at IS NULL ORDER BY id LIMIT ?",
      s.titles);
}
// SQLite keeps the written table order for CROSS JOIN, so the search starts from the person's rows
// in the cast index and looks up each title by id. Someone billed twice in one title gives two
// rows. COALESCE turns a null time into empty text because checked_at in the row structs is a
// plain string.
std::string person_cast(const Side& s) {
  return fmt::format(
      "SELECT c.{2}, c.billing, c.name, c.character, c.profile_path, "
      "COALESCE(t.cast_checked_at, '') FROM {1} c INDEXED BY {1}_person_idx "
      "CROSS JOIN {0} t ON t.id = c.{2} WHERE c.person_id = ? ORDER BY c.{2}, c.billing",
      s.titles, s.cast, s.id);
}

}  // namespace

Result<int64_t> CastQueries::set_movie_credits(const Context& ctx, std::string_view credits,
                                               std::string_view crew,
                                               std::optional<std::string_view> checked_at,
                                               int64_t movie_id) const {
  // Built on the first call only; C++ makes other threads wait until a local static is ready.
  static const std::string sql = set_credits(kMovie);
  // exec_rows gives the number of rows changed, which is how a caller learns that the title is
  // gone.
  return self(this).exec_rows(ctx, sql, credits, crew, checked_at, movie_id);
}

Result<int64_t> CastQueries::set_show_credits(const Context& ctx, std::string_view credits,
                                              std::string_view crew,
                                              std::optional<std::string_view> checked_at,
                                              int64_t show_id) const {
  static const std::string sql = set_credits(kShow);
  return self(this).exec_rows(ctx, sql, credits, crew, checked_at, show_id);
}

Status CastQueries::delete_movie_cast(const Context& ctx, int64_t movie_id) const {
  static const std::string sql = delete_cast(kMovie);
  // Only a Status comes back, so removing nothing looks the same as removing a full cast.
  return self(this).exec(ctx, sql, movie_id);
}

Status CastQueries::delete_show_cast(const Context& ctx, int64_t show_id) const {
  static const std::string sql = delete_cast(kShow);
  return self(this).exec(ctx, sql, show_id);
}

Status CastQueries::insert_movie_cast(const Context& ctx, int64_t movie_id, int64_t billing,
                                      int64_t person_id, std::string_view name,
                                      std::string_view character,
                                      std::optional<std::string_view> profile_path) const {
  static const std::string sql = insert_cast(kMovie);
  // The arguments must stay in the column order of insert_cast: the two ids and the billing are
  // all int64_t, so a swap would still compile.
  return self(this).exec(ctx, sql, movie_id, billing, person_id, name, character, profile_path);
}

Status CastQueries::insert_show_cast(const Context& ctx, int64_t show_id, int64_t billing,
                                     int64_t person_id, std::string_view name,
                                     std::string_view character,
                                     std::optional<std::string_view> profile_path) const {
  static const std::string sql = insert_cast(kShow);
  return self(this).exec(ctx, sql, show_id, billing, person_id, name, character, profile_path);
}

Status CastQueries::mark_movie_cast_checked(const Context& ctx,
                                            std::optional<std::string_view> checked_at,
                                            int64_t movie_id) const {
  static const std::string sql = mark_checked(kMovie);
  // Unlike set_movie_credits, this does not tell the caller whether the title still exists.
  return self(this).exec(ctx, sql, checked_at, movie_id);
}

Status CastQueries::mark_show_cast_checked(const Context& ctx,
                                           std::optional<std::string_view> checked_at,
                                           int64_t show_id) const {
  static const std::string sql = mark_checked(kShow);
  return self(this).exec(ctx, sql, checked_at, show_id);
}

Result<std::vector<ListMoviesForCastRow>> CastQueries::list_movies_for_cast(const Context& ctx,
                                                                            int64_t limit) const {
  static const std::string sql = for_cast(kMovie);
  return self(this).query_all<ListMoviesForCastRow>(ctx, sql, limit);
}

Result<std::vector<ListShowsForCastRow>> CastQueries::list_shows_for_cast(const Context& ctx,
                                                                          int64_t limit) const {
  static const std::string sql = for_cast(kShow);
  // The show row type is an alias of the movie one, so a field added there appears in both lists.
  return self(this).query_all<ListShowsForCastRow>(ctx, sql, limit);
}

Result<std::vector<ListPersonMovieCastRow>> CastQueries::list_person_movie_cast(
    const Context& ctx, int64_t person_id) const {
  static const std::string sql = person_cast(kMovie);
  // A person without roles gives an empty vector, not an error.
  return self(this).query_all<ListPersonMovieCastRow>(ctx, sql, person_id);
}

Result<std::vector<ListPersonShowCastRow>> CastQueries::list_person_show_cast(
    const Context& ctx, int64_t person_id) const {
  static const std::string sql = person_cast(kShow);
  return self(this).query_all<ListPersonShowCastRow>(ctx, sql, person_id);
}

}  // namespace vc::db
