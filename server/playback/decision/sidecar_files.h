// The subtitle files lying beside a video ("Movie.en.forced.srt" beside
// "Movie.mkv"), with the language and forced flag their names carry.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "playback/decision/records.h"

namespace vc::playback {

// The scanner's record of subtitle file names per folder, so a decision
// need not read the folder.
class SidecarNames {
 public:
  virtual ~SidecarNames() = default;
  // The folder's subtitle file names, sorted; none when it is not recorded.
  virtual std::optional<std::vector<std::string>> names(std::string_view folder) const = 0;
};

// The record of a server that keeps none: no folder is recorded, so every
// decision reads the video's folder.
class FolderSidecars final : public SidecarNames {
 public:
  std::optional<std::vector<std::string>> names(std::string_view) const override {
    return std::nullopt;
  }
};
// One for every record made without the index.
std::shared_ptr<const SidecarNames> folder_sidecars();

// Through the index when it knows the folder, else by reading the folder.
// Ordered by path, which fixes the "x" track ids.
std::vector<Sidecar> sidecars_for(const SidecarNames& index, std::string_view video_path);
// As above; a null index reads the folder.
std::vector<Sidecar> sidecars_for(const SidecarNames* index, std::string_view video_path);
// By reading the video's folder; empty when it cannot be read.
std::vector<Sidecar> find_sidecars(std::string_view video_path);
// The sidecars among a folder's file names.
std::vector<Sidecar> sidecars_in(std::string_view video_path, std::span<const std::string> names);

}  // namespace vc::playback
