/*
 * Holds a sorted list of subtitle names for each folder, keyed by the cleaned path so different
 * spellings of one folder meet in one entry. Callers hand names to set directly, or refresh lists
 * the disk and passes the regular files to set, which does the filtering for both. A shared mutex
 * guards the map: writers swap in a finished list, and readers take a copy.
 */
#include "sidecars/index.h"

#include <dirent.h>

#include <algorithm>
#include <mutex>

#include "base/path.h"

namespace vc::sidecars {
namespace {

std::string lower_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A separator after the last dot means the dot belongs to a folder: "subs.d/readme" has no
  // extension, though its last dot would give ".d/readme".
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string_view codec_for(std::string_view name) {
  const std::string ext = lower_ext(name);
  if (ext == ".srt") return "subrip";
  if (ext == ".ass" || ext == ".ssa") return "ass";
  if (ext == ".vtt") return "webvtt";
  return {};
}

bool is_subtitle(std::string_view name) {
  return !codec_for(name).empty();
}

std::vector<std::string> regular(const std::vector<DirEntry>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing)
    if (e.regular) out.push_back(e.name);
  return out;
}

void Index::set(std::string_view folder, std::vector<std::string> names) {
  // Filtering and sorting need no lock, so readers wait only for the swap. A folder without
  // subtitles still gets an entry, an empty list, which keeps it known.
  std::erase_if(names, [](const std::string& n) { return !is_subtitle(n); });
  std::sort(names.begin(), names.end());
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::string key = path::clean(folder);
  std::unique_lock lock(mu_);
  dirs_[std::move(key)] = std::move(list);
}

std::pair<std::vector<std::string>, bool> Index::names(std::string_view folder) const {
  const std::string key = path::clean(folder);
  std::shared_lock lock(mu_);
  auto it = dirs_.find(key);
  if (it == dirs_.end()) return {{}, false};
  return {*it->second, true};
}

void Index::refresh(std::string_view folder) {
  const std::string dir = path::clean(folder);
  // Listed outside the lock: a slow share never holds readers up.
  DIR* d = ::opendir(dir.c_str());
  // Dropping the entry makes names answer false for the folder, not an empty known list.
  if (!d) {
    std::unique_lock lock(mu_);
    dirs_.erase(dir);
    return;
  }
  std::vector<DirEntry> listing;
  while (dirent* e = ::readdir(d)) listing.push_back({e->d_name, e->d_type == DT_REG});
  ::closedir(d);
  set(dir, regular(listing));
}

void set(Index* index, std::string_view folder, std::vector<std::string> names) {
  if (index) index->set(folder, std::move(names));
}

std::pair<std::vector<std::string>, bool> names(const Index* index, std::string_view folder) {
  if (!index) return {{}, false};
  return index->names(folder);
}

void refresh(Index* index, std::string_view folder) {
  if (index) index->refresh(folder);
}

}  // namespace vc::sidecars
