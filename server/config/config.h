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
  std::string level = "info";
  std::string format = "text";
};

struct LibrariesConfig {
  std::string movies;
  std::string tv;
};

struct TMDBConfig {
  std::string api_key;
  std::string base_url;        // empty: the client's own address
  std::string image_base_url;  // empty: the image cache's own address
};

struct TranscodeConfig {
  bool adaptive_hls = false;
  std::string dir;  // empty until completed to <data dir>/transcode
  std::string hw_accel = "auto";
  std::optional<int64_t> hw_device;  // absent or -1: the backend's default adapter
  Duration idle_timeout = std::chrono::seconds(60);
  int64_t max_sessions = 0;  // 0 or less: the playback manager decides
  int64_t max_download_sessions = 1;
  int64_t max_cache_bytes = 4294967296;
  int64_t max_session_bytes = 536870912;
  int64_t min_free_bytes = 1073741824;
  Duration event_ahead = std::chrono::seconds(32);
  Duration event_keep_behind = std::chrono::seconds(32);
  Duration vod_ahead = std::chrono::seconds(90);
  // How long a play's start waits for FFmpeg's first segment before it is
  // refused. No user needs another; a slow machine (or a test beside a busy
  // one) may give FFmpeg longer.
  Duration first_segment_wait = std::chrono::seconds(30);
};

struct ScanConfig {
  Duration interval = std::chrono::minutes(15);
  Duration stable_for = std::chrono::seconds(10);
  int64_t workers = 4;
  bool detect_segments = true;
};

struct FFmpegConfig {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
};

struct ChallengeConfig {
  std::string site_key;
  std::string secret_key;
  bool disabled = false;
  // The siteverify endpoint; empty: the provider's published one. Tests and
  // a relaying proxy point it elsewhere.
  std::string verify_url;
};

struct PasskeysConfig {
  bool disabled = false;
};

struct AuthConfig {
  Duration session_ttl = std::chrono::hours(720);
  bool secure_cookies = false;
  Duration device_session_ttl = std::chrono::hours(8760);
  ChallengeConfig turnstile;
  ChallengeConfig recaptcha;
  PasskeysConfig passkeys;

  // ("turnstile", keys) when its site key is set, else ("recaptcha", keys)
  // when that one is, else three empty texts.
  std::tuple<std::string, std::string, std::string> challenge() const;
  bool challenge_disabled() const { return turnstile.disabled || recaptcha.disabled; }
};

struct NetworkConfig {
  int64_t remote_upload_bps = 0;
  bool enforce_upload = false;
  std::vector<std::string> trusted_proxies;
  std::vector<std::string> admin_networks = {"local"};
  std::optional<bool> remote_admin;  // present: fixes the run-time setting
  bool discovery = true;
  // Filled by validation from the lists above.
  std::vector<netguard::Prefix> trusted_proxy_prefixes;
  std::vector<netguard::Prefix> admin_prefixes;
  std::vector<netguard::Prefix> admin_excluded;
};

// The Cast receiver defaults: the general-purpose media receiver and the
// origin of the hosted receiver page.
inline constexpr std::string_view kDefaultCastAppID = "CC1AD845";
inline constexpr std::string_view kDefaultReceiverOrigin = "https://cast.vellumcast.org";
inline constexpr std::string_view kCastURLExample = "https://media.example.com";

struct CastConfig {
  bool enabled = true;
  std::string app_id = std::string(kDefaultCastAppID);
  std::string url;
  std::vector<std::string> receiver_origins = {std::string(kDefaultReceiverOrigin)};

  // Trims and checks the address and the receiver origins.
  Status finalize();
};

struct LiveTVConfig {
  bool share_sources = false;
  // A start-up redirect of tuner connections for tests and trials with a
  // fake tuner (tuner/connect_to.h); empty in real use.
  std::string connect_to;
  // The listings service's address and its picture host's, for trials with
  // the fake listings service; empty: the real service.
  std::string listings_base_url;
  std::string listings_picture_base_url;
  // How long a live start may take, and a playing session go without a new
  // segment, before it fails "stream_stalled": a viewer's 20 s; and how long
  // FFprobe may look at the first bytes of a channel a session reads from
  // its tuner alone (a shared or recorded capture keeps its own 3 s
  // look). A viewer keeps these; a
  // test of what a session plays, not of how fast, gives a busy machine
  // longer.
  Duration start_deadline = std::chrono::seconds(20);
  Duration stall_limit = std::chrono::seconds(20);
  Duration inspect_budget = std::chrono::seconds(3);
};

struct OpenSubtitlesConfig {
  // Empty: the subtitle service stays unavailable until an admin sets a key.
  std::string api_key;
  std::string base_url;
};

inline constexpr std::string_view kDefaultUpdatesURL =
    "https://updates.vellumcast.org/releases.json";

struct UpdatesConfig {
  bool enabled = true;
  std::string url = std::string(kDefaultUpdatesURL);
  std::string install;  // VELLUMCAST_INSTALL ("windows-app" from the tray)
  std::string host;     // "unraid" when HOST_OS says so
};

struct ListsConfig {
  bool enabled = true;
};

struct MDBListConfig {
  std::string base_url;  // empty: the client's own address
};

struct PlexConfig {
  // Empty: Plex's own addresses. The fake Plex's base URL serves all three.
  std::string clients_url;  // PINs, token renewal, resources and devices
  std::string account_url;  // the account, its Home, invited users and shares
  std::string signin_url;   // the page an admin approves a sign-in on
};

struct WebPushConfig {
  // The contact of the server's operators that every VAPID token names
  // ("sub"): a mailto: or https: address. Empty takes the default.
  std::string subject = "mailto:admin@localhost";
};

// The model providers' API addresses (the AI features), each the base the
// provider's paths are added to.
struct AIConfig {
  std::string anthropic_url = "https://api.anthropic.com/";
  std::string openai_url = "https://api.openai.com/v1/";
  std::string google_url = "https://generativelanguage.googleapis.com/v1beta/";
};

struct Config {
  std::string file;  // absolute path of the file looked for, existing or not
  std::string data_dir = "./data";
  std::string host;
  int64_t port = 27587;
  LogConfig log;
  LibrariesConfig libraries;
  TMDBConfig tmdb;
  TranscodeConfig transcode;
  ScanConfig scan;
  FFmpegConfig ffmpeg;
  AuthConfig auth;
  NetworkConfig network;
  CastConfig cast;
  LiveTVConfig live_tv;
  OpenSubtitlesConfig open_subtitles;
  UpdatesConfig updates;
  ListsConfig lists;
  MDBListConfig mdblist;
  WebPushConfig webpush;
  AIConfig ai;
  PlexConfig plex;

  // The names inside the data folder.
  DataLayout layout() const;
  // layout().database().
  std::string db_path() const;
  // Checks every rule in order and completes the record; the first broken
  // rule's message is the error.
  Status finalize();
};

// Looks a variable up: absent when unset (set-but-empty is an empty text).
using Env = std::function<std::optional<std::string>(std::string_view)>;
// The process's own environment.
Env process_env();
// A fixed set of variables, for tests and tools.
Env map_env(std::map<std::string, std::string, std::less<>> vars);

// The built-in values; nothing validated or completed.
Config Default();

// The whole load. On failure the error comes with the record as far as it
// was filled.
struct Loaded {
  Config config;
  Status status;
};
Loaded load_partial(const Env& env);
Result<Config> load(const Env& env);

// Decodes YAML text over cfg (keys it does not name keep their values).
Status decode_yaml(std::string_view text, Config& cfg);
// Applies the VELLUMCAST_ variables; typed variables that cannot be read
// are reported together, one per line, in a fixed order.
Status apply_env(const Env& env, Config& cfg);

// Where a tool should run from: beside the server program when it is there
// (also with ".exe"), else the bare name for the search path. Names that hold
// a separator are kept as they are.
std::string resolve_tool(std::string_view name);
// The same rule with the program's folder given (empty: unknown).
std::string resolve_tool_in(std::string_view program_dir, std::string_view name);

}  // namespace vc::config
