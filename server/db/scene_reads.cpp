/*
 * Reads the billed cast of a movie or a show with one bound query each. The selected columns must
 * keep the order of SceneCastRow's described members, because the row scanner pairs the two by
 * position; billing only sorts and is not returned.
 */
#include "db/scene_reads.h"

#include "db/queries.h"

namespace vc::db {

Result<std::vector<SceneCastRow>> list_movie_scene_cast(const QueryCore& q, const Context& ctx,
                                                        int64_t movie_id) {
  return q.query_all<SceneCastRow>(ctx,
                                   "SELECT person_id, name, character, profile_path FROM "
                                   "movie_cast WHERE movie_id = ? ORDER BY billing",
                                   movie_id);
}

Result<std::vector<SceneCastRow>> list_show_scene_cast(const QueryCore& q, const Context& ctx,
                                                       int64_t show_id) {
  return q.query_all<SceneCastRow>(ctx,
                                   "SELECT person_id, name, character, profile_path FROM "
                                   "show_cast WHERE show_id = ? ORDER BY billing",
                                   show_id);
}

}  // namespace vc::db
