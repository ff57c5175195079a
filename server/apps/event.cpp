/*
 * Decodes a webhook body into an Event, then works out from the event's type which paths it
 * touched. A download that names no file falls back to the title's folder.
 */
#include "apps/event.h"

namespace vc::apps {

bool Event::files_deleted() const {
  return deleted_files.is_bool() && deleted_files.get_bool();
}

std::string Event::item_path() const {
  if (series) return series->path;
  if (movie) return movie->folder_path;
  return {};
}

std::vector<std::string> Event::paths() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(p);
  };
  auto add_item = [&] { add(item_path()); };
  if (event_type == "Download") {
    if (episode_file) add(episode_file->path);
    // A file that is also in episode_file is listed twice; duplicates aren't removed.
    for (const auto& f : episode_files) add(f.path);
    if (movie_file) add(movie_file->path);
    std::vector<EventFile> replaced;
    // If the list can't be converted, the replaced files are left out and the other paths still
    // count.
    if (deleted_files.is_array() && json::from_value(deleted_files, replaced, json::kLenient))
      for (const auto& f : replaced) add(f.path);
    if (out.empty()) add_item();
  } else if (event_type == "Rename") {
    add_item();
  } else if (event_type == "MovieDelete" || event_type == "SeriesDelete") {
    // When the files were kept, a title delete touches no path.
    if (files_deleted()) add_item();
  } else if (event_type == "MovieFileDelete" || event_type == "EpisodeFileDelete") {
    if (episode_file) add(episode_file->path);
    if (movie_file) add(movie_file->path);
  }
  return out;
}

Result<Event> decode_event(std::string_view body) {
  return json::decode<Event>(body, json::kLenient);
}

}  // namespace vc::apps
