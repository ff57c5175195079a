#include "db/match_change_queries.h"

#include "db/queries.h"

namespace vc::db {

Result<GetFileMatchStateRow> MatchChangeQueries::get_file_match_state(const Context& ctx,
                                                                      int64_t file_id) const {
  return self(this).query_one<GetFileMatchStateRow>(
      ctx,
      "SELECT id, library_id, path, parsed, status, match_status, match_locked, movie_id "
      "FROM media_files WHERE id = ?",
      file_id);
}

}  // namespace vc::db
