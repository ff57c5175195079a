#include "watchstate/file_items.h"

#include "db/title_queries.h"

namespace vc::watchstate {

Result<FileItems> items_for_file(const Context& ctx, const db::TitleQueries& q,
                                 const db::MediaFile& f) {
  if (f.extra_kind) return FileItems{};
  if (f.movie_id) return FileItems{"movie", {*f.movie_id}};
  return FileItems{"episode", TRY(q.list_episode_ids_for_file(ctx, f.id))};
}

}  // namespace vc::watchstate
