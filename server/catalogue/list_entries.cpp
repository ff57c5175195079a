#include "catalogue/list_entries.h"

#include "db/time_text.h"

namespace vc::catalogue {

MediaListEntry api_entry(const lists::Entry& e) {
  MediaListEntry out{.rank = e.rank,
                     .media_type = e.media_type,
                     .tmdb_id = e.tmdb_id,
                     .imdb_id = e.imdb_id,
                     .title = e.title,
                     .year = e.year,
                     .poster_path = e.poster_path,
                     .found = e.found()};
  if (!e.added_at.empty()) out.added_at = db::parse_time(e.added_at);
  return out;
}

void request_states(std::span<MediaListEntry>) {}

}  // namespace vc::catalogue
