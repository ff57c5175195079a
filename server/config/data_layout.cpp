/*
 * Turns the data folder's path into the path of each entry the server keeps there, by joining a
 * fixed name to dir_. Nothing here touches the disk, so a returned path may name something that
 * does not exist yet.
 */
#include "config/data_layout.h"

#include "base/path.h"

namespace vc::config {

// The other methods reach dir_ through this join, directly or by way of logs(). Each call builds a
// new string.
std::string DataLayout::in(std::string_view name) const {
  return path::join(dir_, name);
}

std::string DataLayout::database() const {
  return in(kDatabaseFile);
}
std::string DataLayout::settings_key() const {
  return in("settings.key");
}
std::string DataLayout::config_file() const {
  return in(kConfigFile);
}
std::string DataLayout::service_port() const {
  return in("service-port");
}
std::string DataLayout::logs() const {
  return in("Logs");
}
// Built on logs(), so both log files follow if that folder's name changes.
std::string DataLayout::server_log() const {
  return path::join(logs(), "server.log");
}
std::string DataLayout::crash_log() const {
  return path::join(logs(), "crash.log");
}
std::string DataLayout::live_tv_art() const {
  return in("live-tv-art");
}
std::string DataLayout::backups() const {
  return in("backups");
}
std::string DataLayout::transcodes() const {
  return in("transcode");
}
// The name is a header constant because backup archives use it as well; changing it affects both.
std::string DataLayout::downloaded_subtitles() const {
  return in(kDownloadedSubtitles);
}
std::string DataLayout::artwork() const {
  return in(kArtwork);
}
std::string DataLayout::images() const {
  return in("images");
}
std::string DataLayout::keyframes() const {
  return in("keyframes");
}

std::string DataLayout::trickplay() const {
  return in("trickplay");
}

std::string DataLayout::subtitles() const {
  return in("subtitles");
}

std::string DataLayout::transcoder_caps() const {
  return in("transcoder.json");
}

std::string DataLayout::drive_map() const {
  return in("drive-map.json");
}

std::string DataLayout::plex_credentials() const {
  return in("plex-credentials");
}

std::string DataLayout::share_sign_ins() const {
  return in("share-sign-ins");
}

std::string DataLayout::ai_keys() const {
  return in("ai-keys");
}

}  // namespace vc::config
