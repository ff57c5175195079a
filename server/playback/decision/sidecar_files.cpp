/*
 * Finds the subtitle files that share a video's name and reads language and forced flag from the
 * words between that name and the extension. sidecars_for takes the folder's names from an index
 * when it has them, else find_sidecars lists the folder on disk. Both routes end in sidecars_in,
 * so the same names give the same order either way.
 */
#include "playback/decision/sidecar_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "playback/decision/language.h"
#include "sidecars/index.h"

namespace vc::playback {
namespace {

struct Labels {
  std::string language;
  bool forced = false;
};

// "eng.forced" gives "en" and forced; "cc", "sdh" and "default" say
// nothing; only the first language counts.
Labels read_labels(std::string_view labels) {
  Labels out;
  for (const auto& part : split(labels, '.')) {
    std::string lower = to_lower_ascii(part);
    if (lower.empty() || lower == "cc" || lower == "sdh" || lower == "default") continue;
    if (lower == "forced") {
      out.forced = true;
      continue;
    }
    if (!out.language.empty()) continue;
    // A part that does not parse leaves the language empty, so a later part can still set it.
    if (auto tag = parse_language(part)) out.language = tag->tag;
  }
  return out;
}

}  // namespace

std::vector<Sidecar> sidecars_in(std::string_view video_path, std::span<const std::string> names) {
  std::string_view folder = path::dir(video_path);
  // The dot keeps "Movie2.srt" away from "Movie.mkv".
  std::string prefix = std::string(path::stem(video_path)) + ".";
  std::vector<Sidecar> out;
  for (const auto& name : names) {
    if (!name.starts_with(prefix)) continue;
    std::string_view ext = path::ext(name);
    std::string_view codec = sidecars::codec_for(name);
    if (codec.empty()) continue;
    std::string_view labels = std::string_view(name).substr(prefix.size());
    // In "Movie.srt" the prefix "Movie." and ".srt" share a dot: 6 + 4 exceeds 9, and the
    // subtraction below would wrap around.
    labels = prefix.size() + ext.size() > name.size()
                 ? std::string_view()
                 : labels.substr(0, labels.size() - ext.size());
    Labels l = read_labels(labels);
    out.push_back(Sidecar{.path = path::join(folder, name),
                          .language = l.language,
                          .codec = std::string(codec),
                          .forced = l.forced});
  }
  std::sort(out.begin(), out.end(),
            [](const Sidecar& a, const Sidecar& b) { return a.path < b.path; });
  return out;
}

std::vector<Sidecar> find_sidecars(std::string_view video_path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::string(path::dir(video_path)), ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code status_ec;
    // Links are not followed, so a linked subtitle file is left out.
    if (it->symlink_status(status_ec).type() == std::filesystem::file_type::regular)
      names.push_back(it->path().filename().string());
  }
  // A failed increment ends the loop; a partial listing is dropped whole.
  if (ec) return {};
  return sidecars_in(video_path, names);
}

std::shared_ptr<const SidecarNames> folder_sidecars() {
  static const FolderSidecars folders;
  // The empty owner means nothing is ever deleted: the pointer refers to a static object.
  return {std::shared_ptr<const SidecarNames>(), &folders};
}

std::vector<Sidecar> sidecars_for(const SidecarNames& index, std::string_view video_path) {
  // A recorded folder with an empty list gives no sidecars and does not touch the disk.
  if (auto names = index.names(path::clean(path::dir(video_path))))
    return sidecars_in(video_path, *names);
  return find_sidecars(video_path);
}

std::vector<Sidecar> sidecars_for(const SidecarNames* index, std::string_view video_path) {
  if (index) return sidecars_for(*index, video_path);
  return find_sidecars(video_path);
}

}  // namespace vc::playback
