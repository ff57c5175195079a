// The names inside the data folder. Every file and folder the server keeps
// there is named here once, so no two places spell one differently and a new
// kind of file adds one line (transcodes, thumbnails and recordings
// join as their services arrive).
//
//   config::DataLayout data(cfg.data_dir);
//   auto pool = TRY(db::open_busy(data.database(), 5s));
#pragma once

#include <string>
#include <string_view>

namespace vc::config {

class DataLayout {
 public:
  // The database's file name, also its name inside backup archives.
  static constexpr std::string_view kDatabaseFile = "vellumcast.db";
  static constexpr std::string_view kConfigFile = "config.yaml";
  // Folders of unfinished backup copies begin with this; only the backup
  // that owns one uses it, and any other is a leftover of a crash.
  static constexpr std::string_view kBackupScratchPrefix = ".backup-";
  // An archive being written carries this after its final name.
  static constexpr std::string_view kPartialSuffix = ".tmp";

  explicit DataLayout(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string database() const;
  // The key that seals secret settings.
  std::string settings_key() const;
  std::string config_file() const;
  // The port the service moved to, read by the service host at its next start.
  std::string service_port() const;
  // Service-mode logs: server.log, its previous generation and crash.log.
  std::string logs() const;
  std::string server_log() const;
  std::string crash_log() const;
  std::string backups() const;
  // Where transcoder output goes unless the configuration names a folder.
  std::string transcodes() const;
  // Folders that backups carry besides the database and the configuration.
  std::string downloaded_subtitles() const;
  std::string artwork() const;
  // TMDB pictures and sized custom posters, one folder per size.
  std::string images() const;
  // One keyframe list per file version, named by its key.
  std::string keyframes() const;
  // Seek-thumbnail sheets: {xx}/{id}-{version}/ per finished set, tmp/ for
  // sets being made.
  std::string trickplay() const;
  // The subtitle conversion cache: converted tracks, their inputs'
  // identities and shifted copies.
  std::string subtitles() const;
  // The last detected transcoder capabilities with the facts they were made for.
  std::string transcoder_caps() const;
  // Drive letters and the network paths behind them, written by the tray
  // program when it moves the server into a Windows service.
  std::string drive_map() const;
  // The share sign-ins a Windows service keeps (sign-ins.json); made only
  // as a service.
  std::string share_sign_ins() const;
  // The AI keys, one file each, the server account's alone (0700).
  std::string ai_keys() const;
  // The Plex grant files (0700; each grant 0600).
  std::string plex_credentials() const;
  // The listings picture cache, apart from the TMDB pictures.
  std::string live_tv_art() const;
  // Relative names of the folders above, as they appear inside an archive.
  static constexpr std::string_view kDownloadedSubtitles = "subtitles-downloaded";
  static constexpr std::string_view kArtwork = "artwork";

 private:
  std::string in(std::string_view name) const;
  std::string dir_;
};

}  // namespace vc::config
