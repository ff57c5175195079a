#include "config/data_layout.h"

#include "base/path.h"

namespace vc::config {

std::string DataLayout::In(std::string_view name) const {
  return path::join(dir_, name);
}

std::string DataLayout::Database() const {
  return In(kDatabaseFile);
}
std::string DataLayout::SettingsKey() const {
  return In("settings.key");
}
std::string DataLayout::ConfigFile() const {
  return In(kConfigFile);
}
std::string DataLayout::ServicePort() const {
  return In("service-port");
}
std::string DataLayout::Logs() const {
  return In("Logs");
}
std::string DataLayout::ServerLog() const {
  return path::join(Logs(), "server.log");
}
std::string DataLayout::CrashLog() const {
  return path::join(Logs(), "crash.log");
}
std::string DataLayout::Backups() const {
  return In("backups");
}
std::string DataLayout::Transcodes() const {
  return In("transcode");
}
std::string DataLayout::DownloadedSubtitles() const {
  return In(kDownloadedSubtitles);
}
std::string DataLayout::Artwork() const {
  return In(kArtwork);
}

}  // namespace vc::config
