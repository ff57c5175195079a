/*
 * Finds the movie or episodes a media file holds, and through them one user's watch state.
 */
#include "watchstate/file_items.h"

#include "db/errors.h"
#include "db/title_queries.h"

namespace vc::watchstate {

Result<FileItems> items_for_file(const Context& ctx, const db::TitleQueries& q,
                                 const db::MediaFile& f) {
  // Tested first, so an extra yields no items even when it has a movie_id.
  if (f.extra_kind) return FileItems{};
  if (f.movie_id) return FileItems{"movie", {*f.movie_id}};
  return FileItems{"episode", TRY(q.list_episode_ids_for_file(ctx, f.id))};
}

std::optional<db::WatchState> watch_for_file(
    const Context& ctx, db::Statements<db::TitleQueries, db::WatchStateQueries> q, int64_t user_id,
    const db::MediaFile& f, const log::Logger& log) {
  auto items = items_for_file(ctx, q, f);
  if (!items || items->item_ids.empty()) return std::nullopt;
  // The first id stands for the whole file when it holds several episodes.
  auto row = q.get<db::WatchStateQueries>().get_watch_state(ctx, user_id, items->item_type,
                                                            items->item_ids.front());
  if (row) return std::move(*row);
  // Having no row is normal and stays out of the log; other errors are logged and also give
  // nullopt.
  if (!row.error().is(db::kNoRows))
    log.warn("could not read watch state", {{"file", f.id}, {"err", row.error()}});
  return std::nullopt;
}

}  // namespace vc::watchstate
