/*
 * Checks how the configuration is put together from built-in defaults, a YAML file and environment
 * variables, and what text comes back when a value is refused. Most tests go through the fixture,
 * which points the data directory at a temp folder, writes or removes config.yaml there and passes
 * a map as the environment to load_partial. Two tests call config::load directly, because they
 * need the data directory variable unset or empty. Results are read either from the filled Config
 * or from the error message, often compared whole, so rewording a message means changing the
 * tables here too. The last test leaves the fixture and checks the tool lookup against real folder
 * entries.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests. Loads
// within one test do share it, which is why load() sets or clears config.yaml on each call.
class ConfigTest : public ::testing::Test {
 protected:
  // Loads with the data directory in the temp folder plus extra variables,
  // and optionally a config.yaml there.
  Loaded load(Vars vars, const std::string& yaml = "", bool write_file = false) {
    // emplace keeps an entry that is already there, so a test can pass its own VELLUMCAST_DATA_DIR
    // and have it win over the temp folder.
    vars.emplace("VELLUMCAST_DATA_DIR", dir_.path());
    // Empty yaml normally means that there is no file at all. Passing write_file as true makes a
    // zero-length config.yaml instead.
    if (write_file || !yaml.empty()) {
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before load_partial reads it.
      std::ofstream(dir_.file("config.yaml")) << yaml;
    } else {
      ::unlink(dir_.file("config.yaml").c_str());
    }
    // Loaded carries both the config and a status, so a test can look at the settings even when
    // loading failed.
    return load_partial(map_env(std::move(vars)));
  }
  // An empty string stands for success. That lets one table mix refused and accepted values, with
  // "" as the expected text of the accepted ones.
  std::string error_of(Vars vars, const std::string& yaml = "") {
    Loaded l = load(std::move(vars), yaml);
    return l.status ? std::string() : l.status.error().message();
  }

  testing::TempDir dir_;
};

// Skips the fixture's load(), which would set the data directory. The default is a "data" folder
// under the working directory, and the config file, transcode folder and database paths follow
// from it. A data/config.yaml in the directory the test runs from would be read and could change
// the values expected here.
TEST_F(ConfigTest, DefaultsWithoutFileOrVariables) {
  Result<Config> c = config::load(map_env({}));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c->data_dir, std::string(cwd) + "/data");
  EXPECT_EQ(c->file, std::string(cwd) + "/data/config.yaml");
  EXPECT_EQ(c->transcode.dir, std::string(cwd) + "/data/transcode");
  EXPECT_EQ(c->db_path(), std::string(cwd) + "/data/vellumcast.db");
  EXPECT_EQ(c->port, 27587);
  // The list keeps the words as configured, while admin_prefixes holds the address ranges they
  // stand for. The single word "local" therefore grows into as many prefixes as local_ranges()
  // returns.
  EXPECT_EQ(c->network.admin_networks, std::vector<std::string>{"local"});
  EXPECT_EQ(c->network.admin_prefixes.size(), netguard::local_ranges().size());
  EXPECT_EQ(c->transcode.hw_accel, "auto");
  // An unset device is kept apart from device 0, which is a valid index, so the member is an
  // optional with no default number.
  EXPECT_FALSE(c->transcode.hw_device.has_value());
  // Compared with resolve_tool's own answer because the result depends on what lies beside the
  // running program.
  EXPECT_EQ(c->ffmpeg.ffmpeg, resolve_tool("ffmpeg"));
  EXPECT_EQ(c->scan.interval, std::chrono::minutes(15));
  // 8760 hours are 365 days of 24 hours.
  EXPECT_EQ(c->auth.device_session_ttl, std::chrono::hours(8760));
  EXPECT_TRUE(c->updates.enabled);
  // remote_admin has three states. Unset is not the same as false, which a variable or the file
  // must state outright.
  EXPECT_FALSE(c->network.remote_admin.has_value());
  EXPECT_EQ(c->webpush.subject, "mailto:admin@localhost");
}

TEST_F(ConfigTest, WebPushSubjectFromTheVariableAndBlankIsTheDefault) {
  struct Case {
    std::string value, subject;
  };
  // Surrounding spaces are trimmed, and a value with nothing left after that falls back to the
  // default subject instead of clearing it.
  for (const Case& c :
       {Case{" https://media.example.org/contact ", "https://media.example.org/contact"},
        Case{"mailto:ops@example.org", "mailto:ops@example.org"},
        Case{"  ", "mailto:admin@localhost"}}) {
    SCOPED_TRACE(c.value);
    Loaded l = load({{"VELLUMCAST_WEBPUSH_SUBJECT", c.value}});
    ASSERT_TRUE(l.status.has_value()) << l.status.error().message();
    EXPECT_EQ(l.config.webpush.subject, c.subject);
  }
}

// Unreadable variables do not stop the load at the first one: each adds a line, and the lines are
// joined with newlines.
TEST_F(ConfigTest, VariableErrorsAreJoinedInFixedOrder) {
  struct Case {
    const char* label;
    Vars vars;
    const char* want;
  };
  // Vars is a sorted map, so the second case proves that the order does not come from it: sorted,
  // ENFORCE_UPLOAD would precede TRANSCODE_DEVICE. A bare "5" fails because a duration needs a
  // unit. The overflow value is about 1.0e20, above the 64-bit signed maximum of about 9.2e18, and
  // is reported as out of range rather than as bad syntax. An empty value for a true-or-false
  // setting is an error, not the same as leaving the variable out.
  const Case cases[] = {
      {"port and bare interval",
       {{"VELLUMCAST_SCAN_INTERVAL", "5"}, {"VELLUMCAST_PORT", "abc"}},
       "VELLUMCAST_PORT: parsing \"abc\": invalid syntax\n"
       "VELLUMCAST_SCAN_INTERVAL: time: invalid duration \"5\""},
      {"order is fixed, not alphabetical",
       {{"VELLUMCAST_SCAN_DETECT_SEGMENTS", "maybe"},
        {"VELLUMCAST_LISTS", "yes"},
        {"VELLUMCAST_ENFORCE_UPLOAD", "on"},
        {"VELLUMCAST_TRANSCODE_DEVICE", "1.5"}},
       "VELLUMCAST_TRANSCODE_DEVICE: parsing \"1.5\": invalid syntax\n"
       "VELLUMCAST_ENFORCE_UPLOAD: parsing \"on\": invalid syntax\n"
       "VELLUMCAST_LISTS: parsing \"yes\": invalid syntax\n"
       "VELLUMCAST_SCAN_DETECT_SEGMENTS: parsing \"maybe\": invalid syntax"},
      {"overflow",
       {{"VELLUMCAST_TRANSCODE_MAX_CACHE_BYTES", "99999999999999999999"}},
       "VELLUMCAST_TRANSCODE_MAX_CACHE_BYTES: parsing \"99999999999999999999\": value out of "
       "range"},
      {"empty typed value",
       {{"VELLUMCAST_REMOTE_ADMIN", ""}},
       "VELLUMCAST_REMOTE_ADMIN: parsing \"\": invalid syntax"},
      {"the waits come last",
       {{"VELLUMCAST_LIVE_TV_INSPECT_BUDGET", "3"},
        {"VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT", "soon"},
        {"VELLUMCAST_PORT", "x"}},
       "VELLUMCAST_PORT: parsing \"x\": invalid syntax\n"
       "VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT: time: invalid duration \"soon\"\n"
       "VELLUMCAST_LIVE_TV_INSPECT_BUDGET: time: invalid duration \"3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole text is compared, so an extra, missing or swapped line fails the case.
    EXPECT_EQ(error_of(c.vars), c.want);
  }
}

// Covers one or more variables of each value kind in a single load. The file sets host as well, so
// that the empty VELLUMCAST_HOST has something to override.
TEST_F(ConfigTest, VariablesOverrideEachKind) {
  Loaded l = load({{"VELLUMCAST_PORT", "+8080"},
                   {"VELLUMCAST_HOST", ""},
                   {"VELLUMCAST_TRANSCODE_DEVICE", "-1"},
                   {"VELLUMCAST_REMOTE_ADMIN", "F"},
                   {"VELLUMCAST_SCAN_INTERVAL", "1h30m"},
                   {"VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT", "2m"},
                   {"VELLUMCAST_LIVE_TV_START_DEADLINE", "3m"},
                   {"VELLUMCAST_LIVE_TV_STALL_LIMIT", "90s"},
                   {"VELLUMCAST_LIVE_TV_INSPECT_BUDGET", "45s"},
                   {"VELLUMCAST_TRUSTED_PROXIES", " 10.0.0.1 ,192.168.0.0/16"},
                   {"VELLUMCAST_ADMIN_NETWORKS", "any,!10.9.0.0/16"},
                   {"VELLUMCAST_MOVIES_PATH", "/media//movies/../films/"},
                   {"VELLUMCAST_INSTALL", "windows-app"},
                   {"HOST_OS", " unRAID \n"}},
                  "host: 0.0.0.0\n");
  ASSERT_TRUE(l.status.has_value()) << l.status.error().message();
  const Config& c = l.config;
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.transcode.hw_device, std::optional<int64_t>(-1));
  EXPECT_EQ(c.network.remote_admin, std::optional<bool>(false));
  // 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(c.scan.interval, std::chrono::minutes(90));
  EXPECT_EQ(c.transcode.first_segment_wait, std::chrono::minutes(2));
  EXPECT_EQ(c.live_tv.start_deadline, std::chrono::minutes(3));
  EXPECT_EQ(c.live_tv.stall_limit, std::chrono::seconds(90));
  EXPECT_EQ(c.live_tv.inspect_budget, std::chrono::seconds(45));
  EXPECT_EQ(c.network.trusted_proxies, (std::vector<std::string>{" 10.0.0.1 ", "192.168.0.0/16"}));
  ASSERT_EQ(c.network.trusted_proxy_prefixes.size(), 2u);
  EXPECT_EQ(c.network.trusted_proxy_prefixes[0].to_string(), "10.0.0.1/32");
  // "any" turns into two prefixes, while the entry with "!" goes to admin_excluded without the
  // mark and is not counted here.
  EXPECT_EQ(c.network.admin_prefixes.size(), 2u);
  ASSERT_EQ(c.network.admin_excluded.size(), 1u);
  EXPECT_EQ(c.network.admin_excluded[0].to_string(), "10.9.0.0/16");
  // The path is cleaned as text: the double slash collapses, ".." cancels "movies" and the
  // trailing slash goes.
  EXPECT_EQ(c.libraries.movies, "/media/films");
  EXPECT_EQ(c.updates.install, "windows-app");
  // HOST_OS is read without the VELLUMCAST_ prefix, then trimmed and lowercased, so " unRAID \n"
  // gives "unraid".
  EXPECT_EQ(c.updates.host, "unraid");
  EXPECT_EQ(c.file, dir_.file("config.yaml"));
}

// Unlike unreadable variables, broken rules are not collected. The first case breaks both the
// upload and the port rule and expects the upload message alone, so the order of the checks is
// part of what is tested.
TEST_F(ConfigTest, ValidationStopsAtTheFirstBrokenRule) {
  struct Case {
    const char* label;
    Vars vars;
    const char* want;  // empty: loads
  };
  const Case cases[] = {
      {"upload negative",
       {{"VELLUMCAST_REMOTE_UPLOAD_BPS", "-1"}, {"VELLUMCAST_PORT", "0"}},
       "network.remote_upload_bps must be between 0 and 1000000000000"},
      {"upload at bound", {{"VELLUMCAST_REMOTE_UPLOAD_BPS", "1000000000000"}}, ""},
      {"port 0", {{"VELLUMCAST_PORT", "0"}}, "port 0 out of range"},
      {"port 65536", {{"VELLUMCAST_PORT", "65536"}}, "port 65536 out of range"},
      {"port 65535", {{"VELLUMCAST_PORT", "65535"}}, ""},
      {"format JSON",
       {{"VELLUMCAST_LOG_FORMAT", "JSON"}},
       "log.format \"JSON\" must be text or json"},
      {"format json", {{"VELLUMCAST_LOG_FORMAT", "json"}}, ""},
      {"workers", {{"VELLUMCAST_SCAN_WORKERS", "0"}}, "scan.workers must be at least 1"},
      {"interval 59s", {{"VELLUMCAST_SCAN_INTERVAL", "59s"}}, "scan.interval must be at least 1m"},
      {"interval 1m", {{"VELLUMCAST_SCAN_INTERVAL", "1m"}}, ""},
      {"stable negative",
       {{"VELLUMCAST_SCAN_STABLE_FOR", "-1s"}},
       "scan.stable_for must not be negative"},
      {"proxy exclusion",
       {{"VELLUMCAST_TRUSTED_PROXIES", "!10.0.0.1"}},
       "network.trusted_proxies: \"!10.0.0.1\": exclusions are not allowed here"},
      {"admin unreadable",
       {{"VELLUMCAST_ADMIN_NETWORKS", "home"}},
       "network.admin_networks: \"home\" is not an address or CIDR range"},
      {"admin only exclusion",
       {{"VELLUMCAST_ADMIN_NETWORKS", "!192.168.1.0/24"}},
       "network.admin_networks is empty, which would lock every admin out; use \"any\" to allow "
       "any address"},
      {"admin empty",
       {{"VELLUMCAST_ADMIN_NETWORKS", " "}},
       "network.admin_networks is empty, which would lock every admin out; use \"any\" to allow "
       "any address"},
      {"admin any", {{"VELLUMCAST_ADMIN_NETWORKS", "any"}}, ""},
      {"turnstile site only",
       {{"VELLUMCAST_AUTH_TURNSTILE_SITE_KEY", "0x123"}},
       "auth.turnstile needs both site_key and secret_key, or neither"},
      {"spaces are empty",
       {{"VELLUMCAST_AUTH_RECAPTCHA_SITE_KEY", "6Lxx"},
        {"VELLUMCAST_AUTH_RECAPTCHA_SECRET_KEY", "   "}},
       "auth.recaptcha needs both site_key and secret_key, or neither"},
      {"both providers",
       {{"VELLUMCAST_AUTH_TURNSTILE_SITE_KEY", "a"},
        {"VELLUMCAST_AUTH_TURNSTILE_SECRET_KEY", "b"},
        {"VELLUMCAST_AUTH_RECAPTCHA_SITE_KEY", "c"},
        {"VELLUMCAST_AUTH_RECAPTCHA_SECRET_KEY", "d"}},
       "set auth.turnstile or auth.recaptcha, not both"},
      {"hwaccel empty",
       {{"VELLUMCAST_TRANSCODE_HWACCEL", ""}},
       "transcode.hwaccel \"\" must be auto, software, videotoolbox, nvenc, qsv, vaapi, amf or "
       "rkmpp"},
      {"hwaccel case",
       {{"VELLUMCAST_TRANSCODE_HWACCEL", "NVENC"}},
       "transcode.hwaccel \"NVENC\" must be auto, software, videotoolbox, nvenc, qsv, vaapi, amf "
       "or rkmpp"},
      {"nvenc device 1",
       {{"VELLUMCAST_TRANSCODE_HWACCEL", "nvenc"}, {"VELLUMCAST_TRANSCODE_DEVICE", "1"}},
       ""},
      // The running platform's adapter rules apply: on Linux a VA-API
      // render node may be chosen, an AMF adapter may not.
      {"vaapi device 0",
       {{"VELLUMCAST_TRANSCODE_HWACCEL", "vaapi"}, {"VELLUMCAST_TRANSCODE_DEVICE", "0"}},
       ""},
      {"amf device 0",
       {{"VELLUMCAST_TRANSCODE_HWACCEL", "amf"}, {"VELLUMCAST_TRANSCODE_DEVICE", "0"}},
       "transcode.device: explicit amf adapter indices are supported on Windows only"},
      {"negative bytes",
       {{"VELLUMCAST_TRANSCODE_MIN_FREE_BYTES", "-5"}},
       "transcode cache and free-space byte limits must not be negative"},
      {"event ahead 7s",
       {{"VELLUMCAST_TRANSCODE_EVENT_AHEAD", "7s"}},
       "transcode.event_ahead must be 8s\u20134m and event_keep_behind must be 0\u20134m"},
      {"event ahead bounds",
       {{"VELLUMCAST_TRANSCODE_EVENT_AHEAD", "8s"},
        {"VELLUMCAST_TRANSCODE_EVENT_KEEP_BEHIND", "0s"}},
       ""},
      {"event ahead 4m", {{"VELLUMCAST_TRANSCODE_EVENT_AHEAD", "4m"}}, ""},
      {"keep behind over",
       {{"VELLUMCAST_TRANSCODE_EVENT_KEEP_BEHIND", "4m1s"}},
       "transcode.event_ahead must be 8s\u20134m and event_keep_behind must be 0\u20134m"},
      {"vod 29s",
       {{"VELLUMCAST_TRANSCODE_VOD_AHEAD", "29s"}},
       "transcode.vod_ahead must be 30s\u20134m"},
      {"no first segment wait",
       {{"VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT", "0s"}},
       "transcode.first_segment_wait must be above 0"},
      {"negative stall limit",
       {{"VELLUMCAST_LIVE_TV_STALL_LIMIT", "-1s"}},
       "live_tv.stall_limit must be above 0"},
      {"cast path",
       {{"VELLUMCAST_CAST_URL", "https://media.example.org/app"}},
       "cast.url \"https://media.example.org/app\" must be an address such as "
       "https://media.example.com"},
      {"cast query",
       {{"VELLUMCAST_CAST_URL", "https://media.example.org?x=1"}},
       "cast.url \"https://media.example.org?x=1\" must be an address such as "
       "https://media.example.com"},
      {"cast ftp",
       {{"VELLUMCAST_CAST_URL", "ftp://media.example.org"}},
       "cast.url \"ftp://media.example.org\" must be an address such as https://media.example.com"},
      {"receiver origin",
       {{"VELLUMCAST_CAST_RECEIVER_ORIGINS", "https://ok.example, nohost//"}},
       "cast.receiver_origins: \"nohost\" must be an origin such as https://cast.vellumcast.org"},
      {"updates url",
       {{"VELLUMCAST_UPDATES_URL", " /releases "}},
       "updates.url \"/releases\" must be an address such as "
       "https://updates.vellumcast.org/releases.json"},
      {"updates off", {{"VELLUMCAST_UPDATES_URL", "::"}, {"VELLUMCAST_UPDATES_ENABLED", "0"}}, ""},
      {"updates scheme case", {{"VELLUMCAST_UPDATES_URL", "HTTPS://example.org/r"}}, ""},
  };
  // Some cases rest on clean-up done before the check. "nohost//" is reported as "nohost" and "
  // /releases " as "/releases", so the messages show the trimmed value. Log format and hwaccel
  // names must match in case, whereas the scheme of updates.url need not. With updates switched
  // off the address is not checked, so even "::" loads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.vars), c.want);
  }
}

// The cast address and the receiver origins lose outer spaces and trailing slashes, so later
// comparisons need not allow for either form.
TEST_F(ConfigTest, CleansCastAddressesAndKeepsToolPaths) {
  Loaded l = load({{"VELLUMCAST_CAST_URL", " https://tv.example.org/// "},
                   {"VELLUMCAST_CAST_RECEIVER_ORIGINS", "https://a.example/,http://b.example:8080"},
                   {"VELLUMCAST_FFMPEG_PATH", "/no/such/ffmpeg"},
                   {"VELLUMCAST_FFPROBE_PATH", "tools\\ffprobe.exe"}});
  ASSERT_TRUE(l.status.has_value()) << l.status.error().message();
  EXPECT_EQ(l.config.cast.url, "https://tv.example.org");
  EXPECT_EQ(l.config.cast.receiver_origins,
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  // A tool path given outright is kept as written, even when no such file exists: loading does not
  // fail over it, and the backslash path below is neither rewritten nor made absolute.
  EXPECT_EQ(l.config.ffmpeg.ffmpeg, "/no/such/ffmpeg");
  EXPECT_EQ(l.config.ffmpeg.ffprobe, "tools\\ffprobe.exe");
}

// Shows the three layers in one load: port is in the file and in a variable, and the variable's
// 9000 beats 1234. The unknown section is passed over without an error. The file reads "yes" as
// true, although the same word in a variable is refused as invalid syntax.
TEST_F(ConfigTest, FileIsDecodedOverDefaultsThenVariablesWin) {
  Loaded l =
      load({{"VELLUMCAST_PORT", "9000"}},
           "port: 1234\n"
           "host: 127.0.0.1\n"
           "unknown_section: {a: 1}\n"
           "log:\n  level: debug\n"
           "transcode:\n  device: 2\n  hwaccel: nvenc\n  idle_timeout: 2m30s\n  adaptive_hls: yes\n"
           "network:\n  admin_networks: [any]\n  remote_admin: true\n"
           "cast:\n  receiver_origins: []\n"
           "auth:\n  turnstile:\n    site_key: '  k '\n    secret_key: s\n");
  ASSERT_TRUE(l.status.has_value()) << l.status.error().message();
  const Config& c = l.config;
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.log.level, "debug");
  // The file's log section names only level, so format keeps its default. Merging is by key, not
  // by whole section.
  EXPECT_EQ(c.log.format, "text");
  EXPECT_EQ(c.transcode.hw_device, std::optional<int64_t>(2));
  // 2m30s is 120 + 30 = 150 seconds.
  EXPECT_EQ(c.transcode.idle_timeout, std::chrono::seconds(150));
  EXPECT_TRUE(c.transcode.adaptive_hls);
  EXPECT_EQ(c.network.admin_networks, std::vector<std::string>{"any"});
  EXPECT_EQ(c.network.remote_admin, std::optional<bool>(true));
  EXPECT_TRUE(c.cast.receiver_origins.empty());
  // The tuple is the provider's name, its site key and its secret key. The quoted '  k ' arrives
  // trimmed to "k".
  EXPECT_EQ(c.auth.challenge(),
            std::make_tuple(std::string("turnstile"), std::string("k"), std::string("s")));
  EXPECT_EQ(c.scan.workers, 4);  // untouched key keeps its default
}

TEST_F(ConfigTest, FileErrorsNameTheFile) {
  struct Case {
    const char* label;
    const char* yaml;
    const char* want_part;
  };
  // Quoting matters to the decoder: '80' is text and refused as a port, while a plain 0 is a
  // number and refused as a duration. A value of the wrong shape, such as a list for text, is an
  // error too, never converted.
  const Case cases[] = {
      {"bare number duration", "scan:\n  interval: 900\n", "scan.interval"},
      {"bare zero duration", "scan:\n  stable_for: 0\n", "scan.stable_for"},
      {"bad duration", "scan:\n  interval: soon\n", "time: invalid duration \"soon\""},
      {"text port", "port: high\n", "cannot read \"high\" as an integer for port"},
      {"quoted port", "port: '80'\n", "for port"},
      {"two signs", "port: +-80\n", "cannot read \"+-80\" as an integer for port"},
      {"sign only", "scan:\n  workers: '-'\n", "as an integer for scan.workers"},
      {"list for text", "host: [a, b]\n", "cannot read a list as text for host"},
      {"scalar for list", "network:\n  trusted_proxies: 10.0.0.1\n",
       "as a list for network.trusted_proxies"},
      {"section not mapping", "log: loud\n", "log must be a mapping"},
      {"bad yaml", "port: [1\n", "parse "},
      {"flag", "lists:\n  enabled: sometimes\n", "as true or false for lists.enabled"},
      {"root list", "- 1\n", "must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err = error_of({}, c.yaml);
    // The path prefix is checked apart from the table, so that want_part need hold only what is
    // special to a case.
    EXPECT_TRUE(err.starts_with("parse " + dir_.file("config.yaml") + ": ")) << err;
    EXPECT_NE(err.find(c.want_part), std::string::npos) << err;
  }
  // A quoted "0" is duration text, and text keys take numbers as written.
  EXPECT_EQ(error_of({}, "scan:\n  stable_for: '0'\nhost: 10\ntmdb:\n  api_key: 0123\n"), "");
}

// load() removes config.yaml from the data folder here, so port 4321 can only have come from the
// file that VELLUMCAST_CONFIG names.
TEST_F(ConfigTest, ConfigVariableNamesTheFileAndUnreadableFileFails) {
  std::string other = dir_.file("other.yaml");
  std::ofstream(other) << "port: 4321\n";
  Loaded l = load({{"VELLUMCAST_CONFIG", other}});
  ASSERT_TRUE(l.status.has_value()) << l.status.error().message();
  EXPECT_EQ(l.config.port, 4321);
  EXPECT_EQ(l.config.file, other);

  // A folder where the file should be cannot be read.
  std::string err = error_of({{"VELLUMCAST_CONFIG", dir_.path()}});
  // A file that cannot be read is reported with "read", one whose content is wrong with "parse".
  EXPECT_TRUE(err.starts_with("read " + dir_.path() + ": ")) << err;
}

// Set but empty differs from unset: the data directory becomes the working directory itself, not
// its "data" subfolder.
TEST_F(ConfigTest, EmptyDataDirVariableMeansTheWorkingDirectory) {
  // none.yaml is never created, so this also shows that a missing file is no error even when a
  // variable names it. Naming it keeps a config.yaml in the working directory from being read.
  Result<Config> c = config::load(
      map_env({{"VELLUMCAST_DATA_DIR", ""}, {"VELLUMCAST_CONFIG", dir_.file("none.yaml")}}));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c->data_dir, cwd);
}

// Port "0" is a readable number and fails only in validation. By then the other settings are in
// place, so a caller can still use host and data_dir after the failure.
TEST_F(ConfigTest, PartialRecordComesWithTheError) {
  Loaded l = load({{"VELLUMCAST_PORT", "0"}, {"VELLUMCAST_HOST", "h"}});
  ASSERT_FALSE(l.status.has_value());
  EXPECT_EQ(l.config.host, "h");
  EXPECT_EQ(l.config.data_dir, dir_.path());
}

TEST(ResolveTool, PrefersAProgramBesideTheServer) {
  testing::TempDir dir;
  ASSERT_TRUE(io::write_file_atomic(dir.file("ffprobe.exe"), "x", 0755).has_value());
  ASSERT_EQ(::mkdir(dir.file("ffmpeg").c_str(), 0755), 0);  // a folder does not count
  struct Case {
    std::string program_dir, name, want;
  };
  // ffprobe is found through its .exe name even though the request has no ending. ffmpeg exists
  // only as a folder, so the bare name comes back unchanged. The same happens for an empty name,
  // for a name that already holds a slash and for an empty program folder.
  const Case cases[] = {
      {dir.path(), "ffprobe", dir.file("ffprobe.exe")},
      {dir.path(), "ffmpeg", "ffmpeg"},
      {dir.path(), "", ""},
      {dir.path(), "bin/ffprobe", "bin/ffprobe"},
      {"", "ffprobe", "ffprobe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_tool_in(c.program_dir, c.name), c.want);
  }
}

}  // namespace
}  // namespace vc::config
