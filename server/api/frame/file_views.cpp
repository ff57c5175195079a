/*
 * Turns a stored media file row into the record the API answers, and adds what the DVR knows to a
 * batch of such records. The conversion works from the row and the library's root alone. The DVR
 * step makes one metadata call for the whole batch and matches the results by file id, so it needs
 * records whose ids are already filled in.
 */
#include "api/frame/file_views.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "db/time_text.h"
#include "dvr/service.h"
#include "metadata/ranking.h"
#include "parser/guess.h"

namespace vc::api {

namespace {

// p below root with "/" between its parts; p as stored when it is not below.
std::string relative_path(std::string_view root, std::string_view p) {
  std::string rel;
  if (!root.empty() && path::is_within(p, root)) {
    // Cuts by length and leaves the separator to the loop: root "/media/tv" and
    // "/media/tv/Show/a.mkv" give "/Show/a.mkv", then "Show/a.mkv".
    rel = std::string(p.substr(root.size()));
    while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
  } else if (!root.empty() && p == root) {
    rel = ".";
  } else {
    return std::string(p);
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

}  // namespace

MediaFile media_file_from_db(std::string_view root, const db::MediaFile& f) {
  MediaFile out;
  out.id = f.id;
  out.library_id = f.library_id;
  out.path = f.path;
  out.relative_path = relative_path(root, f.path);
  out.size = f.size;
  out.modified_at = db::parse_time(f.mtime);
  out.status = f.status;
  // An empty column takes the fallback below whatever decode makes of it.
  auto guess = json::decode<parser::Guess>(f.parsed);
  // A name that does not read is shown as its path, of no known kind.
  if (guess && !f.parsed.empty()) {
    out.parsed = std::move(*guess);
  } else {
    out.parsed = parser::Guess{};
    out.parsed.kind = parser::Kind::Unknown;
    // Relies on relative_path having been set above.
    out.parsed.title = out.relative_path;
  }
  // From here null columns become "" or 0, so the answer doesn't tell an unknown width from a
  // stored 0.
  out.container = f.container.value_or("");
  out.video_codec = f.video_codec.value_or("");
  out.audio_codec = f.audio_codec.value_or("");
  out.width = f.width.value_or(0);
  out.height = f.height.value_or(0);
  out.duration_ms = f.duration_ms.value_or(0);
  out.hdr = f.hdr;
  out.dv_profile = f.dv_profile.value_or(0);
  out.probe_error = f.probe_error.value_or("");
  out.first_seen_at = db::parse_time(f.first_seen_at);
  out.added_at = db::parse_time(f.added_at);
  out.last_seen_at = db::parse_time(f.last_seen_at);
  out.match_status = f.match_status;
  out.match_error = f.match_error.value_or("");
  out.match_locked = f.match_locked == 1;
  out.match_ignored = f.match_ignored == 1;
  out.movie_id = f.movie_id;
  if (f.match_candidates) {
    // The matcher writes this column itself; a list that does not read is left out.
    if (auto c = json::decode<std::vector<metadata::Candidate>>(*f.match_candidates))
      out.candidates = std::move(*c);
  }
  return out;
}

Status decorate_recording_files(const Context& ctx, const dvr::Household& recordings,
                                std::span<MediaFile> files) {
  if (!recordings.usable() || files.empty()) return ok();
  std::vector<int64_t> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(f.id);
  // An error returns here, before any record has been changed.
  const auto made = TRY(recordings.metadata(ctx, ids));
  for (auto& f : files)
    if (auto it = made.find(f.id); it != made.end()) f.recording = json::to_value(it->second);
  return ok();
}

}  // namespace vc::api
