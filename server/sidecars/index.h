// Subtitle files lying next to videos (sidecars): the names found in each
// library folder, filled by the scanner's walks and the watcher and read by
// playback without touching the disk. A folder the index does not hold is
// unknown, which differs from known and holding none.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vc::sidecars {

// Whether the name's extension (any case) is .srt, .ass, .ssa or .vtt.
bool is_subtitle(std::string_view name);
// The codec playback reports for a sidecar ("subrip", "ass", "webvtt"), or "".
std::string_view codec_for(std::string_view name);

struct DirEntry {
  std::string name;
  bool regular = false;
};
// The names of the regular files of a listing, in listing order.
std::vector<std::string> regular(const std::vector<DirEntry>& listing);

class Index {
 public:
  // Replaces the folder's names with the subtitles among them, sorted.
  void set(std::string_view folder, std::vector<std::string> names);
  // The folder's subtitle names, and whether the folder is known.
  std::pair<std::vector<std::string>, bool> names(std::string_view folder) const;
  // Reads the folder again; a folder that cannot be listed is forgotten.
  void refresh(std::string_view folder);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>>
      dirs_;  // guarded by mu_
};

// The same operations on an index that may be absent: nothing stored, nothing
// found.
void set(Index* index, std::string_view folder, std::vector<std::string> names);
std::pair<std::vector<std::string>, bool> names(const Index* index, std::string_view folder);
void refresh(Index* index, std::string_view folder);

}  // namespace vc::sidecars
