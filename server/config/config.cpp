/*
 * Turns layered settings into one checked Config. load_partial drives the sequence: it picks the
 * file with the help of the environment, decodes it over the defaults, lets apply_env overwrite
 * fields, then calls Config::finalize, which rewrites values as well as checking them. A failure
 * stops the sequence at that stage but still returns the record filled so far, whereas load hands
 * back just the error. Variables are read through the Env function, so tests can supply their own
 * set.
 */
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
constexpr std::array<std::string_view, 34> kEnvErrorOrder = {"PORT",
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
                                                             "SCAN_DETECT_SEGMENTS",
                                                             "TRANSCODE_FIRST_SEGMENT_WAIT",
                                                             "LIVE_TV_START_DEADLINE",
                                                             "LIVE_TV_STALL_LIMIT",
                                                             "LIVE_TV_INSPECT_BUDGET"};

constexpr std::string_view kPrefix = "VELLUMCAST_";
constexpr int64_t kMaxUploadBps = 1000000000000;

// Accepts one optional sign followed by at least one digit; a lone "+" is empty once the sign is
// removed and fails.
bool all_digits_with_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<int64_t> parse_env_int(std::string_view s) {
  // Both tests must pass, so a form that parse_int might accept beyond a sign and digits is still
  // refused.
  if (auto v = parse_int(s); v && all_digits_with_sign(s)) return *v;
  // Well-formed digits that could not be parsed must be too large: "99999999999999999999" is out
  // of range, while "12x" is invalid syntax.
  std::string why = all_digits_with_sign(s) ? "value out of range" : "invalid syntax";
  return fail(Error::invalid("parsing " + quote(s) + ": " + why));
}

// Matches the listed spellings exactly, without trimming. "yes", "on" and an empty value are
// errors rather than false.
Result<bool> parse_env_flag(std::string_view s) {
  static constexpr std::string_view kYes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kNo[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : kYes)
    if (s == y) return true;
  for (auto n : kNo)
    if (s == n) return false;
  return fail(Error::invalid("parsing " + quote(s) + ": invalid syntax"));
}

// Reads a whole file; absent when it does not exist.
Result<std::optional<std::string>> read_if_exists(const std::string& file) {
  auto r = io::read_file(file);
  if (r) return std::optional<std::string>(std::move(*r));
  // Only a missing file counts as absent. Other failures, such as denied permission, are returned
  // so that the load does not quietly carry on with defaults.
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
  // An absolute path needs no working directory, so it still resolves when getcwd would fail.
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
  // An empty result means the folder is unknown, and resolve_tool_in then keeps the bare tool
  // name.
  if (n <= 0) return "";
  return std::string(path::dir(std::string_view(buf, static_cast<size_t>(n))));
}

}  // namespace

// The disabled switches are not consulted here; challenge_disabled() reports them separately. The
// order matters only for a record that has not passed finalize, which refuses two site keys.
std::tuple<std::string, std::string, std::string> AuthConfig::challenge() const {
  if (!turnstile.site_key.empty()) return {"turnstile", turnstile.site_key, turnstile.secret_key};
  if (!recaptcha.site_key.empty()) return {"recaptcha", recaptcha.site_key, recaptcha.secret_key};
  return {"", "", ""};
}

Status CastConfig::finalize() {
  app_id = std::string(trim(app_id));
  url = trim_trailing_slashes(trim(url));
  // An empty address is allowed and means none was set, but an empty receiver origin below is an
  // error.
  if (!url.empty() && !is_origin(url))
    return fail(Error::invalid("cast.url " + quote(url) + " must be an address such as " +
                               std::string(kCastURLExample)));
  for (auto& origin : receiver_origins) {
    origin = trim_trailing_slashes(trim(origin));
    if (!is_origin(origin))
      return fail(Error::invalid("cast.receiver_origins: " + quote(origin) +
                                 " must be an origin such as " +
                                 std::string(kDefaultReceiverOrigin)));
  }
  return ok();
}

DataLayout Config::layout() const {
  return DataLayout(data_dir);
}

std::string Config::db_path() const {
  return layout().database();
}

// Stops at the first broken rule, leaving the changes made by earlier steps in the record. Some
// steps depend on others, so keep their order when adding a rule.
Status Config::finalize() {
  auto invalid = [](std::string msg) { return fail(Error::invalid(std::move(msg))); };
  if (network.remote_upload_bps < 0 || network.remote_upload_bps > kMaxUploadBps)
    return invalid("network.remote_upload_bps must be between 0 and 1000000000000");
  if (port < 1 || port > 65535) return invalid(fmt::format("port {} out of range", port));
  // Must come before the transcode folder is filled in, because layout() builds its paths from
  // data_dir.
  data_dir = TRY(absolute(data_dir));
  if (transcode.dir.empty()) transcode.dir = layout().transcodes();
  if (!libraries.movies.empty()) libraries.movies = path::clean(libraries.movies);
  if (!libraries.tv.empty()) libraries.tv = path::clean(libraries.tv);
  if (log.format != "text" && log.format != "json")
    return invalid("log.format " + quote(log.format) + " must be text or json");
  if (scan.workers < 1) return invalid("scan.workers must be at least 1");
  if (scan.interval < std::chrono::minutes(1)) return invalid("scan.interval must be at least 1m");
  if (scan.stable_for < Duration::zero()) return invalid("scan.stable_for must not be negative");

  auto proxies = netguard::parse(network.trusted_proxies);
  if (!proxies) return fail(proxies.error().wrap("network.trusted_proxies"));
  // The parsed prefixes are stored next to the original text lists, which stay as configured.
  // Changing a list later does not update them.
  network.trusted_proxy_prefixes = std::move(*proxies);
  auto rules = netguard::parse_rules(network.admin_networks);
  if (!rules) return fail(rules.error().wrap("network.admin_networks"));
  network.admin_prefixes = std::move(rules->inclusions);
  network.admin_excluded = std::move(rules->exclusions);
  // Tests the parsed inclusions, not the configured list.
  if (network.admin_prefixes.empty())
    return invalid(
        "network.admin_networks is empty, which would lock every admin out; use \"any\" to allow "
        "any "
        "address");

  // The pairs hold pointers, so the trimming below changes the real settings and not copies.
  for (auto [name, ch] :
       {std::pair{"turnstile", &auth.turnstile}, std::pair{"recaptcha", &auth.recaptcha}}) {
    ch->site_key = std::string(trim(ch->site_key));
    ch->secret_key = std::string(trim(ch->secret_key));
    // True when exactly one of the two is empty. Trimming comes first so that a key made of spaces
    // counts as missing.
    if (ch->site_key.empty() != ch->secret_key.empty())
      return invalid(fmt::format("auth.{} needs both site_key and secret_key, or neither", name));
    ch->verify_url = std::string(trim(ch->verify_url));
    if (!ch->verify_url.empty()) {
      auto u = boost::urls::parse_uri(ch->verify_url);
      const std::string scheme = u ? to_lower_ascii(u->scheme()) : "";
      // The failed-parse test comes first because u may not be dereferenced without a value.
      // Unlike an origin, this address may have a path.
      if (!u || (scheme != "http" && scheme != "https") || u->host().empty())
        return invalid(fmt::format("auth.{}.verify_url {} must be an http or https address", name,
                                   quote(ch->verify_url)));
    }
  }
  if (!auth.turnstile.site_key.empty() && !auth.recaptcha.site_key.empty())
    return invalid("set auth.turnstile or auth.recaptcha, not both");

  if (!hwdevice::known(transcode.hw_accel))
    return invalid("transcode.hwaccel " + quote(transcode.hw_accel) + " must be " +
                   hwdevice::backend_list());
  // Runs after the backend name has been accepted, so that an unknown name gets the message
  // listing the choices.
  if (auto st = hwdevice::validate(transcode.hw_accel, transcode.hw_device); !st)
    return fail(st.error().wrap("transcode.device"));

  // Zero passes all three limits; only negative sizes are refused.
  if (transcode.max_cache_bytes < 0 || transcode.max_session_bytes < 0 ||
      transcode.min_free_bytes < 0)
    return invalid("transcode cache and free-space byte limits must not be negative");
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The bounds are inclusive: exactly 8 seconds or 4 minutes ahead is accepted, and 0 is valid
  // only for the part kept behind.
  if (transcode.event_ahead < seconds(8) || transcode.event_ahead > minutes(4) ||
      transcode.event_keep_behind < Duration::zero() || transcode.event_keep_behind > minutes(4))
    return invalid(
        "transcode.event_ahead must be 8s\u20134m and event_keep_behind must be 0\u20134m");
  if (transcode.vod_ahead < seconds(30) || transcode.vod_ahead > minutes(4))
    return invalid("transcode.vod_ahead must be 30s\u20134m");
  // A wait of 0 would refuse every start before FFmpeg could begin.
  for (auto [name, wait] : {std::pair{"transcode.first_segment_wait", transcode.first_segment_wait},
                            std::pair{"live_tv.start_deadline", live_tv.start_deadline},
                            std::pair{"live_tv.stall_limit", live_tv.stall_limit},
                            std::pair{"live_tv.inspect_budget", live_tv.inspect_budget}})
    if (wait <= Duration::zero()) return invalid(std::string(name) + " must be above 0");

  TRY(cast.finalize());

  if (updates.enabled) {
    webpush.subject = std::string(trim(webpush.subject));
    if (webpush.subject.empty()) webpush.subject = WebPushConfig{}.subject;
    updates.url = std::string(trim(updates.url));
    // The address is parsed only while updates are enabled, so a malformed one does not stop a
    // server that has them switched off. A path is allowed here.
    auto u = boost::urls::parse_uri(updates.url);
    bool good = false;
    if (u) {
      std::string scheme = to_lower_ascii(u->scheme());
      good = (scheme == "http" || scheme == "https") && !u->host().empty();
    }
    if (!good)
      return invalid("updates.url " + quote(updates.url) + " must be an address such as " +
                     std::string(kDefaultUpdatesURL));
  }

  // A resolved path contains a slash, which resolve_tool leaves alone, so running finalize again
  // does not change it.
  ffmpeg.ffmpeg = resolve_tool(ffmpeg.ffmpeg);
  ffmpeg.ffprobe = resolve_tool(ffmpeg.ffprobe);
  return ok();
}

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not guarantee.
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    // Copied at once because the text belongs to the environment and may change later.
    return std::string(v);
  };
}

Env map_env(std::map<std::string, std::string, std::less<>> vars) {
  // The function owns the map, so it stays valid after the caller's variables are gone. The
  // transparent comparator lets find take the string_view directly.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Config Default() {
  return Config{};
}

Status apply_env(const Env& env, Config& cfg) {
  struct Failure {
    size_t order;
    std::string text;
  };
  std::vector<Failure> failures;
  for (const auto& f : detail::fields()) {
    auto value = env(f.env);
    // Only an unset variable is skipped. One set to an empty text goes on: it clears a string
    // field and is an error for a number or a flag.
    if (!value) continue;
    const std::string& v = *value;
    // The type of the field pointer selects the parser. TRY returns from the lambda and not from
    // apply_env, so a bad value leaves its field as it was and the loop continues with the next
    // variable.
    Status st = std::visit(
        [&](auto* field) -> Status {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *field = v;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *field = netguard::split_list(v);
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
      // Relies on each name in the table starting with the prefix: "VELLUMCAST_PORT" becomes
      // "PORT", the form used in kEnvErrorOrder.
      std::string_view rest = f.env.substr(kPrefix.size());
      size_t order =
          std::find(kEnvErrorOrder.begin(), kEnvErrorOrder.end(), rest) - kEnvErrorOrder.begin();
      // The position in the list is the sort key, so PORT gets 0 and SCAN_WORKERS 1. A name not in
      // the list gets the list's size, 34, and is reported after the listed ones.
      failures.push_back({order, fmt::format("{}{}: {}", kPrefix, rest, st.error().message())});
    }
  }
  // These two variables are handled outside the field table and are applied even when typed
  // variables have failed.
  if (auto install = env("VELLUMCAST_INSTALL")) cfg.updates.install = *install;
  // HOST_OS has no prefix. Case and surrounding spaces are ignored, and another value leaves
  // updates.host unchanged.
  if (auto host = env("HOST_OS"); host && iequals_ascii(trim(*host), "Unraid"))
    cfg.updates.host = "unraid";
  if (failures.empty()) return ok();
  // A stable sort keeps failures with equal positions in field-table order, so the message is the
  // same on each run.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.order < b.order; });
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += '\n';
    text += f.text;
  }
  return fail(Error::invalid(std::move(text)));
}

Loaded load_partial(const Env& env) {
  Loaded out{Default(), ok()};
  Config& cfg = out.config;
  // Moves the partly filled record out together with the error. Since out is emptied by this, each
  // use has to return immediately.
  auto failed = [&](Error e) {
    out.status = fail(std::move(e));
    return std::move(out);
  };
  // Read ahead of the other variables because the default config file lives in this folder. An
  // empty value is treated as unset.
  if (auto dir = env("VELLUMCAST_DATA_DIR"); dir && !dir->empty()) cfg.data_dir = *dir;
  std::string file;
  // The location is settled before any YAML is decoded, so a data_dir inside the file cannot
  // change which file is read.
  if (auto named = env("VELLUMCAST_CONFIG"); named && !named->empty())
    file = *named;
  else
    file = DataLayout(cfg.data_dir).config_file();

  auto content = read_if_exists(file);
  if (!content) return failed(content.error().wrap("read " + file));
  // A missing file is not an error, even when VELLUMCAST_CONFIG names it; defaults and the
  // environment then supply the settings.
  if (*content) {
    if (auto st = decode_yaml(**content, cfg); !st) return failed(st.error().wrap("parse " + file));
  }
  auto abs = absolute(file);
  // If the working directory cannot be read, the path is kept as it was given instead of failing
  // the load here.
  cfg.file = abs ? *abs : file;

  // Follows the decoding so that variables override the file, and precedes finalize so that the
  // overriding values are validated too.
  if (auto st = apply_env(env, cfg); !st) return failed(st.error());
  if (auto st = cfg.finalize(); !st) return failed(st.error());
  return out;
}

Result<Config> load(const Env& env) {
  Loaded l = load_partial(env);
  if (!l.status) return fail(l.status.error());
  return std::move(l.config);
}

std::string resolve_tool_in(std::string_view program_dir, std::string_view name) {
  // Without a folder to search, or with a name that already says where it is, there is nothing to
  // look up.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || program_dir.empty())
    return std::string(name);
  for (std::string candidate :
       {path::join(program_dir, name), path::join(program_dir, name) + ".exe"}) {
    struct stat st {};
    // Directories are passed over. With "/opt/vc" and "ffmpeg" the order is "/opt/vc/ffmpeg",
    // "/opt/vc/ffmpeg.exe", then plain "ffmpeg".
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return std::string(name);
}

std::string resolve_tool(std::string_view name) {
  // Repeats the test in resolve_tool_in so that names kept as they are do not cost a look at the
  // program's own path.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::string(name);
  return resolve_tool_in(program_dir(), name);
}

}  // namespace vc::config
