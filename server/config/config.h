// The server's configuration: built-in defaults, then config.yaml in the data
// directory (or the file named by VELLUMCAST_CONFIG), then the VELLUMCAST_
// environment variables, then one validation pass that also completes the
// record (absolute data directory, transcode folder, parsed network ranges,
// resolved tool paths). Loaded once per command and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/data_layout.h"
#include "netguard/ranges.h"

namespace vc::config {

struct LogConfig {
  std::string Level = "info";
  std::string Format = "text";
};

struct LibrariesConfig {
  std::string Movies;
  std::string TV;
};

struct TMDBConfig {
  std::string APIKey;
  std::string BaseURL;       // empty: the client's own address
  std::string ImageBaseURL;  // empty: the image cache's own address
};

struct TranscodeConfig {
  bool AdaptiveHLS = false;
  std::string Dir;  // empty until completed to <data dir>/transcode
  std::string HWAccel = "auto";
  std::optional<int64_t> HWDevice;  // absent or -1: the backend's default adapter
  Duration IdleTimeout = std::chrono::seconds(60);
  int64_t MaxSessions = 0;  // 0 or less: the playback manager decides
  int64_t MaxDownloadSessions = 1;
  int64_t MaxCacheBytes = 4294967296;
  int64_t MaxSessionBytes = 536870912;
  int64_t MinFreeBytes = 1073741824;
  Duration EventAhead = std::chrono::seconds(32);
  Duration EventKeepBehind = std::chrono::seconds(32);
  Duration VODAhead = std::chrono::seconds(90);
};

struct ScanConfig {
  Duration Interval = std::chrono::minutes(15);
  Duration StableFor = std::chrono::seconds(10);
  int64_t Workers = 4;
  bool DetectSegments = true;
};

struct FFmpegConfig {
  std::string FFmpeg = "ffmpeg";
  std::string FFprobe = "ffprobe";
};

struct ChallengeConfig {
  std::string SiteKey;
  std::string SecretKey;
  bool Disabled = false;
};

struct PasskeysConfig {
  bool Disabled = false;
};

struct AuthConfig {
  Duration SessionTTL = std::chrono::hours(720);
  bool SecureCookies = false;
  Duration DeviceSessionTTL = std::chrono::hours(8760);
  ChallengeConfig Turnstile;
  ChallengeConfig Recaptcha;
  PasskeysConfig Passkeys;

  // ("turnstile", keys) when its site key is set, else ("recaptcha", keys)
  // when that one is, else three empty texts.
  std::tuple<std::string, std::string, std::string> Challenge() const;
  bool ChallengeDisabled() const { return Turnstile.Disabled || Recaptcha.Disabled; }
};

struct NetworkConfig {
  int64_t RemoteUploadBps = 0;
  bool EnforceUpload = false;
  std::vector<std::string> TrustedProxies;
  std::vector<std::string> AdminNetworks = {"local"};
  std::optional<bool> RemoteAdmin;  // present: fixes the run-time setting
  bool Discovery = true;
  // Filled by validation from the lists above.
  std::vector<netguard::Prefix> TrustedProxyPrefixes;
  std::vector<netguard::Prefix> AdminPrefixes;
  std::vector<netguard::Prefix> AdminExcluded;
};

// The Cast receiver defaults: the general-purpose media receiver and the
// origin of the hosted receiver page.
inline constexpr std::string_view kDefaultCastAppID = "CC1AD845";
inline constexpr std::string_view kDefaultReceiverOrigin = "https://cast.vellumcast.org";
inline constexpr std::string_view kCastURLExample = "https://media.example.com";

struct CastConfig {
  bool Enabled = true;
  std::string AppID = std::string(kDefaultCastAppID);
  std::string URL;
  std::vector<std::string> ReceiverOrigins = {std::string(kDefaultReceiverOrigin)};

  // Trims and checks the address and the receiver origins.
  Status finalize();
};

struct LiveTVConfig {
  bool ShareSources = false;
};

struct OpenSubtitlesConfig {
  // Empty: the subtitle service stays unavailable until an admin sets a key.
  std::string APIKey;
  std::string BaseURL;
};

inline constexpr std::string_view kDefaultUpdatesURL =
    "https://updates.vellumcast.org/releases.json";

struct UpdatesConfig {
  bool Enabled = true;
  std::string URL = std::string(kDefaultUpdatesURL);
  std::string Install;  // VELLUMCAST_INSTALL ("windows-app" from the tray)
  std::string Host;     // "unraid" when HOST_OS says so
};

struct ListsConfig {
  bool Enabled = true;
};

struct Config {
  std::string File;  // absolute path of the file looked for, existing or not
  std::string DataDir = "./data";
  std::string Host;
  int64_t Port = 27587;
  LogConfig Log;
  LibrariesConfig Libraries;
  TMDBConfig TMDB;
  TranscodeConfig Transcode;
  ScanConfig Scan;
  FFmpegConfig FFmpeg;
  AuthConfig Auth;
  NetworkConfig Network;
  CastConfig Cast;
  LiveTVConfig LiveTV;
  OpenSubtitlesConfig OpenSubtitles;
  UpdatesConfig Updates;
  ListsConfig Lists;

  // The names inside the data folder.
  DataLayout Layout() const;
  // Layout().Database().
  std::string DBPath() const;
  // Checks every rule in order and completes the record; the first broken
  // rule's message is the error.
  Status finalize();
};

// Looks a variable up: absent when unset (set-but-empty is an empty text).
using Env = std::function<std::optional<std::string>(std::string_view)>;
// The process's own environment.
Env ProcessEnv();
// A fixed set of variables, for tests and tools.
Env MapEnv(std::map<std::string, std::string, std::less<>> vars);

// The built-in values; nothing validated or completed.
Config Default();

// The whole load. On failure the error comes with the record as far as it
// was filled.
struct Loaded {
  Config config;
  Status status;
};
Loaded LoadPartial(const Env& env);
Result<Config> Load(const Env& env);

// Decodes YAML text over cfg (keys it does not name keep their values).
Status DecodeYAML(std::string_view text, Config& cfg);
// Applies the VELLUMCAST_ variables; typed variables that cannot be read
// are reported together, one per line, in a fixed order.
Status ApplyEnv(const Env& env, Config& cfg);

// Where a tool should run from: beside the server program when it is there
// (also with ".exe"), else the bare name for the search path. Names that hold
// a separator are kept as they are.
std::string ResolveTool(std::string_view name);
// The same rule with the program's folder given (empty: unknown).
std::string ResolveToolIn(std::string_view program_dir, std::string_view name);

}  // namespace vc::config
