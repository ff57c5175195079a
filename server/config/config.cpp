#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "config/fields.h"
#include "hwdevice/backends.h"

extern char** environ;

namespace vc::config {
namespace {

// Typed variables that fail are reported in this order (after the prefix).
constexpr std::array<std::string_view, 30> kEnvErrorOrder = {"PORT",
                                                             "SCAN_WORKERS",
                                                             "TRANSCODE_MAX_SESSIONS",
                                                             "TRANSCODE_DEVICE",
                                                             "TRANSCODE_MAX_DOWNLOAD_SESSIONS",
                                                             "TRANSCODE_MAX_CACHE_BYTES",
                                                             "TRANSCODE_MAX_SESSION_BYTES",
                                                             "TRANSCODE_MIN_FREE_BYTES",
                                                             "REMOTE_UPLOAD_BPS",
                                                             "ENFORCE_UPLOAD",
                                                             "TRANSCODE_EVENT_AHEAD",
                                                             "TRANSCODE_VOD_AHEAD",
                                                             "TRANSCODE_EVENT_KEEP_BEHIND",
                                                             "TRANSCODE_IDLE_TIMEOUT",
                                                             "AUTH_SESSION_TTL",
                                                             "AUTH_DEVICE_SESSION_TTL",
                                                             "AUTH_SECURE_COOKIES",
                                                             "AUTH_TURNSTILE_DISABLED",
                                                             "AUTH_RECAPTCHA_DISABLED",
                                                             "AUTH_PASSKEYS_DISABLED",
                                                             "DISCOVERY",
                                                             "REMOTE_ADMIN",
                                                             "CAST_ENABLED",
                                                             "LIVE_TV_SHARE_SOURCES",
                                                             "TRANSCODE_ADAPTIVE_HLS",
                                                             "UPDATES_ENABLED",
                                                             "LISTS",
                                                             "SCAN_INTERVAL",
                                                             "SCAN_STABLE_FOR",
                                                             "SCAN_DETECT_SEGMENTS"};

constexpr std::string_view kPrefix = "VELLUMCAST_";
constexpr int64_t kMaxUploadBps = 1000000000000;

bool all_digits_with_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<int64_t> parse_env_int(std::string_view s) {
  if (auto v = parse_int(s); v && all_digits_with_sign(s)) return *v;
  std::string why = all_digits_with_sign(s) ? "value out of range" : "invalid syntax";
  return fail(Error::invalid("parsing " + quote(s) + ": " + why));
}

Result<bool> parse_env_flag(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return fail(Error::invalid("parsing " + quote(s) + ": invalid syntax"));
}

// Reads a whole file; absent when it does not exist.
Result<std::optional<std::string>> read_if_exists(const std::string& file) {
  auto r = io::read_file(file);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().sys_errno() == ENOENT || r.error().is(ErrorKind::NotFound))
    return std::optional<std::string>();
  return fail(r.error());
}

Result<std::string> working_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(Error::from_errno(errno, "getwd"));
  return std::string(buf);
}

Result<std::string> absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return path::clean(p);
  return path::clean(path::join(TRY(working_dir()), p));
}

// An http or https address with a host, no path and no query.
bool is_origin(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  std::string scheme = to_lower_ascii(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->host().empty() && u->path().empty() &&
         !u->has_query();
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(path::dir(std::string_view(buf, static_cast<size_t>(n))));
}

}  // namespace

std::tuple<std::string, std::string, std::string> AuthConfig::Challenge() const {
  if (!Turnstile.SiteKey.empty()) return {"turnstile", Turnstile.SiteKey, Turnstile.SecretKey};
  if (!Recaptcha.SiteKey.empty()) return {"recaptcha", Recaptcha.SiteKey, Recaptcha.SecretKey};
  return {"", "", ""};
}

Status CastConfig::finalize() {
  AppID = std::string(trim(AppID));
  URL = trim_trailing_slashes(trim(URL));
  if (!URL.empty() && !is_origin(URL))
    return fail(Error::invalid("cast.url " + quote(URL) + " must be an address such as " +
                               std::string(kCastURLExample)));
  for (auto& origin : ReceiverOrigins) {
    origin = trim_trailing_slashes(trim(origin));
    if (!is_origin(origin))
      return fail(Error::invalid("cast.receiver_origins: " + quote(origin) +
                                 " must be an origin such as " +
                                 std::string(kDefaultReceiverOrigin)));
  }
  return ok();
}

DataLayout Config::Layout() const {
  return DataLayout(DataDir);
}

std::string Config::DBPath() const {
  return Layout().Database();
}

Status Config::finalize() {
  auto invalid = [](std::string msg) { return fail(Error::invalid(std::move(msg))); };
  if (Network.RemoteUploadBps < 0 || Network.RemoteUploadBps > kMaxUploadBps)
    return invalid("network.remote_upload_bps must be between 0 and 1000000000000");
  if (Port < 1 || Port > 65535) return invalid(fmt::format("port {} out of range", Port));
  DataDir = TRY(absolute(DataDir));
  if (Transcode.Dir.empty()) Transcode.Dir = Layout().Transcodes();
  if (!Libraries.Movies.empty()) Libraries.Movies = path::clean(Libraries.Movies);
  if (!Libraries.TV.empty()) Libraries.TV = path::clean(Libraries.TV);
  if (Log.Format != "text" && Log.Format != "json")
    return invalid("log.format " + quote(Log.Format) + " must be text or json");
  if (Scan.Workers < 1) return invalid("scan.workers must be at least 1");
  if (Scan.Interval < std::chrono::minutes(1)) return invalid("scan.interval must be at least 1m");
  if (Scan.StableFor < Duration::zero()) return invalid("scan.stable_for must not be negative");

  auto proxies = netguard::Parse(Network.TrustedProxies);
  if (!proxies) return fail(proxies.error().wrap("network.trusted_proxies"));
  Network.TrustedProxyPrefixes = std::move(*proxies);
  auto rules = netguard::ParseRules(Network.AdminNetworks);
  if (!rules) return fail(rules.error().wrap("network.admin_networks"));
  Network.AdminPrefixes = std::move(rules->inclusions);
  Network.AdminExcluded = std::move(rules->exclusions);
  if (Network.AdminPrefixes.empty())
    return invalid(
        "network.admin_networks is empty, which would lock every admin out; use \"any\" to allow "
        "any "
        "address");

  for (auto [name, ch] :
       {std::pair{"turnstile", &Auth.Turnstile}, std::pair{"recaptcha", &Auth.Recaptcha}}) {
    ch->SiteKey = std::string(trim(ch->SiteKey));
    ch->SecretKey = std::string(trim(ch->SecretKey));
    if (ch->SiteKey.empty() != ch->SecretKey.empty())
      return invalid(fmt::format("auth.{} needs both site_key and secret_key, or neither", name));
  }
  if (!Auth.Turnstile.SiteKey.empty() && !Auth.Recaptcha.SiteKey.empty())
    return invalid("set auth.turnstile or auth.recaptcha, not both");

  if (!hwdevice::Known(Transcode.HWAccel))
    return invalid("transcode.hwaccel " + quote(Transcode.HWAccel) + " must be " +
                   hwdevice::BackendList());
  if (auto st = hwdevice::Validate(Transcode.HWAccel, Transcode.HWDevice); !st)
    return fail(st.error().wrap("transcode.device"));

  if (Transcode.MaxCacheBytes < 0 || Transcode.MaxSessionBytes < 0 || Transcode.MinFreeBytes < 0)
    return invalid("transcode cache and free-space byte limits must not be negative");
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (Transcode.EventAhead < seconds(8) || Transcode.EventAhead > minutes(4) ||
      Transcode.EventKeepBehind < Duration::zero() || Transcode.EventKeepBehind > minutes(4))
    return invalid(
        "transcode.event_ahead must be 8s\u20134m and event_keep_behind must be 0\u20134m");
  if (Transcode.VODAhead < seconds(30) || Transcode.VODAhead > minutes(4))
    return invalid("transcode.vod_ahead must be 30s\u20134m");

  TRY(Cast.finalize());

  if (Updates.Enabled) {
    Updates.URL = std::string(trim(Updates.URL));
    auto u = boost::urls::parse_uri(Updates.URL);
    bool good = false;
    if (u) {
      std::string scheme = to_lower_ascii(u->scheme());
      good = (scheme == "http" || scheme == "https") && !u->host().empty();
    }
    if (!good)
      return invalid("updates.url " + quote(Updates.URL) + " must be an address such as " +
                     std::string(kDefaultUpdatesURL));
  }

  FFmpeg.FFmpeg = ResolveTool(FFmpeg.FFmpeg);
  FFmpeg.FFprobe = ResolveTool(FFmpeg.FFprobe);
  return ok();
}

Env ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Env MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Config Default() {
  return Config{};
}

Status ApplyEnv(const Env& env, Config& cfg) {
  struct Failure {
    size_t order;
    std::string text;
  };
  std::vector<Failure> failures;
  for (const auto& f : detail::fields()) {
    auto value = env(f.env);
    if (!value) continue;
    const std::string& v = *value;
    Status st = std::visit(
        [&](auto* field) -> Status {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *field = v;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *field = netguard::SplitList(v);
          } else if constexpr (std::is_same_v<T, int64_t> ||
                               std::is_same_v<T, std::optional<int64_t>>) {
            *field = TRY(parse_env_int(v));
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
            *field = TRY(parse_env_flag(v));
          } else {
            *field = TRY(parse_duration(v));
          }
          return ok();
        },
        f.ref(cfg));
    if (!st) {
      std::string_view rest = f.env.substr(kPrefix.size());
      size_t order =
          std::find(kEnvErrorOrder.begin(), kEnvErrorOrder.end(), rest) - kEnvErrorOrder.begin();
      failures.push_back({order, fmt::format("{}{}: {}", kPrefix, rest, st.error().message())});
    }
  }
  if (auto install = env("VELLUMCAST_INSTALL")) cfg.Updates.Install = *install;
  if (auto host = env("HOST_OS"); host && iequals_ascii(trim(*host), "Unraid"))
    cfg.Updates.Host = "unraid";
  if (failures.empty()) return ok();
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.order < b.order; });
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += '\n';
    text += f.text;
  }
  return fail(Error::invalid(std::move(text)));
}

Loaded LoadPartial(const Env& env) {
  Loaded out{Default(), ok()};
  Config& cfg = out.config;
  auto failed = [&](Error e) {
    out.status = fail(std::move(e));
    return std::move(out);
  };
  if (auto dir = env("VELLUMCAST_DATA_DIR"); dir && !dir->empty()) cfg.DataDir = *dir;
  std::string file;
  if (auto named = env("VELLUMCAST_CONFIG"); named && !named->empty())
    file = *named;
  else
    file = DataLayout(cfg.DataDir).ConfigFile();

  auto content = read_if_exists(file);
  if (!content) return failed(content.error().wrap("read " + file));
  if (*content) {
    if (auto st = DecodeYAML(**content, cfg); !st) return failed(st.error().wrap("parse " + file));
  }
  auto abs = absolute(file);
  cfg.File = abs ? *abs : file;

  if (auto st = ApplyEnv(env, cfg); !st) return failed(st.error());
  if (auto st = cfg.finalize(); !st) return failed(st.error());
  return out;
}

Result<Config> Load(const Env& env) {
  Loaded l = LoadPartial(env);
  if (!l.status) return fail(l.status.error());
  return std::move(l.config);
}

std::string ResolveToolIn(std::string_view program_dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || program_dir.empty())
    return std::string(name);
  for (std::string candidate :
       {path::join(program_dir, name), path::join(program_dir, name) + ".exe"}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return std::string(name);
}

std::string ResolveTool(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::string(name);
  return ResolveToolIn(program_dir(), name);
}

}  // namespace vc::config
