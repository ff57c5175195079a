/*
 * Turns stored list entries into the ones the list page sends and works out their request states.
 * The open requests must be gathered with add_open, and the entries' items set, before
 * request_states runs, since it reads both.
 */
#include "catalogue/list_entries.h"

#include <fmt/format.h>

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
  // Empty text leaves added_at unset, which drops the field from the JSON.
  if (!e.added_at.empty()) out.added_at = db::parse_time(e.added_at);
  return out;
}

namespace {

std::string title_key(std::string_view media_type, int64_t tmdb_id) {
  return fmt::format("{}/{}", media_type, tmdb_id);
}

}  // namespace

void Requesting::add_open(std::string_view media_type, int64_t tmdb_id, std::string_view status) {
  // A title's first request makes an empty state here, so the order of calls doesn't matter:
  // approved then failed and failed then approved both end as downloading.
  std::string& state = open[title_key(media_type, tmdb_id)];
  if (status == "approved")
    state = "downloading";
  else if (state != "downloading")
    state = "requested";
}

void request_states(std::span<MediaListEntry> entries, const Requesting& requesting) {
  if (!requesting.movies && !requesting.shows) return;
  for (MediaListEntry& e : entries) {
    if (!e.found || !(e.media_type == "tv" ? requesting.shows : requesting.movies)) continue;
    if (e.item) {
      e.request_state = "available";
      continue;
    }
    auto it = requesting.open.find(title_key(e.media_type, e.tmdb_id));
    e.request_state = it == requesting.open.end() ? "requestable" : it->second;
  }
}

}  // namespace vc::catalogue
