// The records of the server settings document: the reply of GET and PUT
// /api/settings, the update body, and the key test's input and answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"
#include "hwdevice/inventory.h"
#include "trickplay/status.h"

namespace vc::playback {
// A forward declaration is enough because playback_cache_load takes the class by reference.
class Transcoder;
}

namespace vc::api {

// Serves both as part of the Settings reply and as the activity part of UpdateSettingsBody. Its
// members are neither optional nor omit-empty, so an update that sends activity has to send all
// five; a client changes one by sending back the others as it read them.
struct ActivitySettings {
  // The default of 120 is two minutes; the rule below allows up to 3600, one hour.
  int64_t min_play_seconds = 120;
  bool group_plays = true;
  // The upper bound of 36500 days is about a hundred years.
  int64_t retention_days = 0;
  bool trim_stats = false;
  bool household = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "min_play_seconds",
       .minimum = 0,
       .maximum = 3600,
       .doc = "Plays shorter than this are not kept unless they reach the credits; 0 keeps every "
              "play"},
      {.member = "group_plays", .doc = "A play that picks up an unfinished one joins its row"},
      {.member = "retention_days",
       .minimum = 0,
       .maximum = 36500,
       .doc = "Plays older than this many days are deleted; 0 keeps them"},
      {.member = "trim_stats", .doc = "Trimming also drops the daily totals of those days"},
      {.member = "household", .doc = "Everyone may see what is playing now"}};
};
// The describe list is what the schema and codecs work from, so a new member has to be added here
// as well as to the struct. A rule in api_fields likewise has to name a member listed here, or it
// would never apply.
BOOST_DESCRIBE_STRUCT(ActivitySettings, (),
                      (min_play_seconds, group_plays, retention_days, trim_stats, household))

struct TurnstileSettings {
  bool enabled = false;
  std::string site_key;
  // Only a hint is part of the reply; the secret key itself has no member here and arrives through
  // TurnstileUpdate.
  std::string secret_key_hint;
  bool from_config = false;
  bool disabled = false;
  // The names are the C++ members, not the camel case keys. The three booleans are not marked, so
  // a client can count on finding them even when they are false.
  static constexpr json::FieldOption json_options[] = {{"site_key", json::kOmitEmpty},
                                                       {"secret_key_hint", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TurnstileSettings, (),
                      (enabled, site_key, secret_key_hint, from_config, disabled))

// The sign-in check, whichever provider it uses.
struct ChallengeSettings {
  std::string provider;  // whose keys are installed, also while disabled
  bool enabled = false;  // keys installed and not disabled: sign-in needs the check
  std::string site_key;
  std::string secret_key_hint;
  bool from_config = false;
  bool disabled = false;
  int64_t checks_this_month = 0;  // metered providers only
  int64_t free_checks = 0;
  bool over_quota = false;
  // The metering members are omit-empty, so a client must cope with their absence and not read it
  // as an error.
  static constexpr json::FieldOption json_options[] = {
      {"provider", json::kOmitEmpty},        {"site_key", json::kOmitEmpty},
      {"secret_key_hint", json::kOmitEmpty}, {"checks_this_month", json::kOmitEmpty},
      {"free_checks", json::kOmitEmpty},     {"over_quota", json::kOmitEmpty}};
  // The provider rule lists two values and the empty default is neither of them; omit-empty is
  // what keeps an unset provider out of the reply.
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "turnstile|recaptcha"},
      {.member = "from_config",
       .doc = "The keys come from the configuration and cannot be changed here"},
      {.member = "disabled", .doc = "The configuration turns sign-in protection off"}};
};
BOOST_DESCRIBE_STRUCT(ChallengeSettings, (),
                      (provider, enabled, site_key, secret_key_hint, from_config, disabled,
                       checks_this_month, free_checks, over_quota))

struct CastSettings {
  bool enabled = false;
  std::string app_id;
  std::string url;
  std::vector<std::string> receiver_origins;
  std::vector<std::string> urls;  // what a cast from this browser offers the TV, best first
  // The two lists are left unmarked, so they stay in the reply when they are empty.
  static constexpr json::FieldOption json_options[] = {{"app_id", json::kOmitEmpty},
                                                       {"url", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(CastSettings, (), (enabled, app_id, url, receiver_origins, urls))

// The server's OpenSubtitles account as the service last read it.
struct SubtitleAccount {
  std::string level;
  bool vip = false;
  int64_t allowed_downloads = 0;
  // -1 marks "unknown" because 0 is a real answer: no downloads left.
  int64_t remaining_downloads = -1;
  std::optional<Time> reset_at;
  static constexpr json::FieldOption json_options[] = {{"reset_at", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "remaining_downloads", .doc = "Downloads left until the reset; -1 until known."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleAccount, (),
                      (level, vip, allowed_downloads, remaining_downloads, reset_at))

// The online subtitle account's state; without the service only the search
// languages and who may download.
struct SubtitleStatus {
  bool available = false;
  std::string username;
  // An optional, so that being signed out is told apart from an account whose members all hold
  // their defaults.
  std::optional<SubtitleAccount> account;
  std::string error;
  std::vector<std::string> languages{"en"};
  // Has to remain one of the values in the downloads rule below, or an unfilled status would
  // contradict its own published schema.
  std::string downloads = "everyone";
  static constexpr json::FieldOption json_options[] = {
      {"username", json::kOmitEmpty}, {"account", json::kOmitEmpty}, {"error", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "available", .doc = "This build has an OpenSubtitles API key."},
      {.member = "account",
       .doc = "The signed-in account; absent when signed out or the sign-in failed."},
      {.member = "downloads", .one_of = "everyone|admins", .doc = "Who may download."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleStatus, (),
                      (available, username, account, error, languages, downloads))

struct RemoteAdminSettings {
  bool enabled = false;
  bool from_config = false;  // set in the configuration: not changeable here
};
BOOST_DESCRIBE_STRUCT(RemoteAdminSettings, (), (enabled, from_config))

struct UploadSnapshot {
  // The _bps members are rates in bits per second, like UploadUpdate::bps, while the _bytes
  // members are amounts in bytes: 8000000 bits per second moves 1000000 bytes each second.
  int64_t configured_bps = 0;
  int64_t reserved_bps = 0;
  int64_t delivered_bps = 0;
  bool enforcing = false;
  int64_t delivered_bytes = 0;
  int64_t paced_bytes = 0;
  int64_t wait_nanos = 0;
  int64_t active_views = 0;
  int64_t active_downloads = 0;
  uint64_t generation = 0;
  uint64_t policy_revision = 0;  // send it back as expectedPolicyRevision
};
BOOST_DESCRIBE_STRUCT(UploadSnapshot, (),
                      (configured_bps, reserved_bps, delivered_bps, enforcing, delivered_bytes,
                       paced_bytes, wait_nanos, active_views, active_downloads, generation,
                       policy_revision))

struct BackupArchive {
  // Listed in Settings::backups and also encoded as a reply of its own, so a change to these
  // members shows in both places.
  std::string name;
  int64_t size = 0;
  Time mod_time;
};
BOOST_DESCRIBE_STRUCT(BackupArchive, (), (name, size, mod_time))

// The playback sessions' temporary storage as last measured.
struct PlaybackCacheLoad {
  int64_t temporary_bytes = 0;
  int64_t temporary_files = 0;
  // Zero free bytes means a full disk, which is why "unknown" needs an optional and not a 0.
  std::optional<uint64_t> free_bytes;  // left out when unknown
  int64_t max_cache_bytes = 0;
  int64_t max_session_bytes = 0;
  int64_t min_free_bytes = 0;
  int64_t event_ahead_ms = 0;
  int64_t event_keep_behind_ms = 0;
  bool scan_complete = false;  // false whenever the measurement met an error
  // free_bytes alone may be missing; the other members are plain values and stay in the reply at 0
  // or false.
  static constexpr json::FieldOption json_options[] = {{"free_bytes", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlaybackCacheLoad, (),
                      (temporary_bytes, temporary_files, free_bytes, max_cache_bytes,
                       max_session_bytes, min_free_bytes, event_ahead_ms, event_keep_behind_ms,
                       scan_complete))
// The manager's latest temporary-storage snapshot as that record; Settings
// and the now-playing load show the same one. None without a manager
// (TranscoderOff).
std::optional<PlaybackCacheLoad> playback_cache_load(playback::Transcoder& transcoder);

// The whole reply of the settings document. Saved keys appear only as a configured flag and a
// hint, never as a member holding the key, so a new credential should follow the same pattern.
// Optional parts stand for services that may be absent, and a client has to accept a reply without
// them.
struct Settings {
  bool tmdb_configured = false;
  std::string tmdb_key_hint;
  bool tmdb_key_from_config = false;
  std::string hwaccel;
  // Index 0 can name an adapter and -1 stands for the backend's default in an update, so having no
  // index is nullopt and not a number.
  std::optional<int64_t> hw_device;
  std::vector<hwdevice::HardwareDiagnostic> hardware_diagnostics;
  std::optional<hwdevice::Inventory> hardware_adapters;
  std::optional<hwdevice::Capabilities> capabilities;
  int64_t backup_keep = 0;
  // An update accepts 5 to 1440 minutes, so the initial 0 is not a value a client could send back.
  int64_t scan_interval_minutes = 0;
  std::string data_dir;
  std::string config_file;
  std::vector<BackupArchive> backups;
  // The same type that an update takes, so what a client reads here can be changed and returned
  // whole.
  ActivitySettings activity;
  std::string server_name;
  std::string server_name_default;
  // Written in each reply, whereas challenge below is optional and covers either provider.
  TurnstileSettings turnstile;
  std::optional<ChallengeSettings> challenge;  // left out without a gate
  CastSettings cast;
  SubtitleStatus subtitles;
  RemoteAdminSettings remote_admin;
  std::optional<UploadSnapshot> upload;
  std::optional<PlaybackCacheLoad> storage;  // present with a playback manager
  // The underscore in you_tube is deliberate: keys are lower camel case, so the member becomes
  // trailersYouTube, and spelling it youtube would change the key.
  bool trailers_you_tube = false;
  bool restore_keys = false;
  // The one switch among these members that starts out true, so leaving it unset means articles
  // are skipped.
  bool sort_skip_articles = true;
  bool ratings_enabled = false;
  std::vector<std::string> ratings_sources;
  bool lists_mdblist_configured = false;
  std::string lists_mdblist_key_hint;
  bool lists_mdblist_key_refused = false;
  // Left out without a generator, or when it cannot be read.
  std::optional<trickplay::TrickplayStatus> trickplay;
  // backups and ratings_sources are not marked, so a client finds them even when they are empty.
  // Marking a member later makes its key optional for clients that rely on it.
  static constexpr json::FieldOption json_options[] = {
      {"tmdb_key_hint", json::kOmitEmpty},
      {"lists_mdblist_key_hint", json::kOmitEmpty},
      {"lists_mdblist_key_refused", json::kOmitEmpty},
      {"hw_device", json::kOmitEmpty},
      {"hardware_diagnostics", json::kOmitEmpty},
      {"hardware_adapters", json::kOmitEmpty},
      {"capabilities", json::kOmitEmpty},
      {"config_file", json::kOmitEmpty},
      {"upload", json::kOmitEmpty},
      {"storage", json::kOmitEmpty},
      {"challenge", json::kOmitEmpty},
      {"trickplay", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "trickplay",
       .doc = "Seek thumbnails: whether they are made, how far they have got and what they take "
              "on disk."}};
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (tmdb_configured, tmdb_key_hint, tmdb_key_from_config, hwaccel, hw_device,
                       hardware_diagnostics, hardware_adapters, capabilities, backup_keep,
                       scan_interval_minutes, data_dir, config_file, backups, activity, server_name,
                       server_name_default, turnstile, challenge, cast, subtitles, remote_admin,
                       upload, storage, trailers_you_tube, restore_keys, sort_skip_articles,
                       ratings_enabled, ratings_sources, lists_mdblist_configured,
                       lists_mdblist_key_hint, lists_mdblist_key_refused, trickplay))

struct UploadUpdate {
  // An optional, because 0 already means unlimited and so cannot also stand for "not sent". The
  // limit of 1e12 is far beyond 32 bits, hence int64_t; a larger number is reported as "expected
  // number <= 1000000000000".
  std::optional<int64_t> bps;
  std::optional<bool> enforce;
  // Guards against overwriting another change: a client that read policyRevision 7 sends 7 back,
  // and if the revision has moved to 8 meanwhile the update is refused.
  std::optional<uint64_t> expected_policy_revision;
  static constexpr FieldRule api_fields[] = {
      {.member = "bps",
       .minimum = 0,
       .maximum = 1e12,
       .doc = "Ceiling for media sent away from home, bits per second; 0 is unlimited"},
      {.member = "enforce", .doc = "Apply the ceiling to remote delivery and starts"},
      {.member = "expected_policy_revision",
       .doc = "The policy revision read from upload; a different one is refused"}};
};
BOOST_DESCRIBE_STRUCT(UploadUpdate, (), (bps, enforce, expected_policy_revision))

struct TurnstileUpdate {
  // Not an optional, so a turnstile object has to carry siteKey even when it is empty.
  std::string site_key;
  std::optional<std::string> secret_key;
  // With kSecret a key of 101 characters is reported as "expected length <= 100" with its
  // location, but the value is left out of the error.
  static constexpr json::FieldOption json_options[] = {{"secret_key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {{.member = "site_key", .max_length = 100},
                                             {.member = "secret_key", .max_length = 100}};
};
BOOST_DESCRIBE_STRUCT(TurnstileUpdate, (), (site_key, secret_key))

struct ChallengeUpdate {
  std::optional<std::string> provider;
  // Required but without a min_length, because the empty string is the request to turn protection
  // off; adding a minimum would take that away.
  std::string site_key;
  // Left out and empty are different states here: only nullopt asks to keep the saved key.
  std::optional<std::string> secret_key;
  static constexpr json::FieldOption json_options[] = {{"secret_key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "turnstile|recaptcha"},
      {.member = "site_key", .max_length = 100, .doc = "Empty turns sign-in protection off"},
      {.member = "secret_key",
       .max_length = 100,
       .doc = "Left out to keep the saved one of the check that is on"}};
};
BOOST_DESCRIBE_STRUCT(ChallengeUpdate, (), (provider, site_key, secret_key))

struct SubtitlesUpdate {
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The optional around the list tells "not sent" from an empty list, which also passes the rule.
  // Eleven tags are refused with "expected array length <= 10".
  std::optional<std::vector<std::string>> languages;
  std::optional<std::string> downloads;
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "username", .max_length = 100},
      {.member = "password", .max_length = 200},
      {.member = "languages", .max_items = 10, .doc = "Language tags in search order"},
      {.member = "downloads", .one_of = "everyone|admins"}};
};
BOOST_DESCRIBE_STRUCT(SubtitlesUpdate, (), (username, password, languages, downloads))

// Every member is optional; one left out keeps its value.
struct UpdateSettingsBody {
  // Optional in the update so that clearing a value and not mentioning it stay distinct, as for
  // the other strings here: an empty serverName goes back to the host name, a missing one changes
  // nothing.
  std::optional<std::string> tmdb_api_key;
  // Wider than the rule needs on purpose of the check: 3000000000 still fits int64_t, so it
  // reaches the rule and is reported as "expected number <= 2147483647", the largest signed 32-bit
  // index.
  std::optional<int64_t> hw_device;
  std::optional<std::string> hwaccel;
  std::optional<int64_t> backup_keep;
  std::optional<int64_t> scan_interval_minutes;
  // Optional as a whole but not in its parts: when activity is sent, each member of
  // ActivitySettings has to be in it.
  std::optional<ActivitySettings> activity;
  std::optional<std::string> server_name;
  std::optional<bool> remote_admin;
  std::optional<UploadUpdate> upload;
  std::optional<TurnstileUpdate> turnstile;
  std::optional<ChallengeUpdate> challenge;
  std::optional<SubtitlesUpdate> subtitles;
  std::optional<bool> trickplay_enabled;
  std::optional<bool> trailers_you_tube;
  std::optional<bool> restore_keys;
  std::optional<bool> sort_skip_articles;
  std::optional<bool> ratings_enabled;
  std::optional<std::vector<std::string>> ratings_sources;
  std::optional<std::string> lists_mdblist_key;
  // Both keys are write-only: they are accepted here, kept out of validation errors, and answered
  // in Settings by a flag and a hint.
  static constexpr json::FieldOption json_options[] = {{"tmdb_api_key", json::kSecret},
                                                       {"lists_mdblist_key", json::kSecret}};
  // Members without a limit or a description, such as remote_admin, need no entry. The hwaccel
  // values are compared exactly, so "Auto" is refused while "auto" passes.
  static constexpr FieldRule api_fields[] = {
      {.member = "hw_device",
       .minimum = -1,
       .maximum = 2147483647,
       .doc = "Adapter index of the explicit backend; -1 is the backend's default"},
      {.member = "hwaccel",
       .one_of = "auto|software|videotoolbox|nvenc|qsv|vaapi|amf|rkmpp",
       .doc = "Changing it without hwDevice clears the old index"},
      {.member = "backup_keep", .minimum = 0, .maximum = 365},
      {.member = "scan_interval_minutes", .minimum = 5, .maximum = 1440},
      {.member = "server_name", .max_length = 63, .doc = "Empty goes back to the host name"},
      {.member = "challenge", .doc = "Send this or turnstile, not both"},
      {.member = "ratings_sources", .max_items = 20},
      {.member = "lists_mdblist_key", .max_length = 200}};
};
BOOST_DESCRIBE_STRUCT(UpdateSettingsBody, (),
                      (tmdb_api_key, hw_device, hwaccel, backup_keep, scan_interval_minutes,
                       activity, server_name, remote_admin, upload, turnstile, challenge, subtitles,
                       trickplay_enabled, trailers_you_tube, restore_keys, sort_skip_articles,
                       ratings_enabled, ratings_sources, lists_mdblist_key))

struct UpdateSettingsInput {
  // The name decides the source: a member called body is read from the request body, and under
  // another name it would be taken from the query unless its rule sets .in.
  UpdateSettingsBody body;
};
BOOST_DESCRIBE_STRUCT(UpdateSettingsInput, (), (body))

struct TestTmdbKeyBody {
  std::string api_key;
  static constexpr json::FieldOption json_options[] = {{"api_key", json::kSecret}};
  // An empty key is refused during decoding with "expected length >= 1", so a test is not started
  // with nothing to test.
  static constexpr FieldRule api_fields[] = {{.member = "api_key", .min_length = 1}};
};
BOOST_DESCRIBE_STRUCT(TestTmdbKeyBody, (), (api_key))

struct TestTmdbKeyInput {
  TestTmdbKeyBody body;
};
BOOST_DESCRIBE_STRUCT(TestTmdbKeyInput, (), (body))

struct CheckTokenBody {
  std::string token;
  // Both ends are inclusive: 4096 characters pass and 4097 are refused.
  static constexpr FieldRule api_fields[] = {
      {.member = "token", .min_length = 1, .max_length = 4096}};
};
BOOST_DESCRIBE_STRUCT(CheckTokenBody, (), (token))
struct CheckTokenInput {
  CheckTokenBody body;
};
BOOST_DESCRIBE_STRUCT(CheckTokenInput, (), (body))

struct CheckTurnstileBody {
  std::string token;
  // Half the limit of CheckTokenBody: a token of 3000 characters passes there but is refused here.
  static constexpr FieldRule api_fields[] = {
      {.member = "token", .min_length = 1, .max_length = 2048}};
};
BOOST_DESCRIBE_STRUCT(CheckTurnstileBody, (), (token))
struct CheckTurnstileInput {
  CheckTurnstileBody body;
};
BOOST_DESCRIBE_STRUCT(CheckTurnstileInput, (), (body))

struct TestResult {
  // Starts as false, so a result that nobody fills in reads as a failed test.
  bool ok = false;
  // Not omit-empty, so the key stays in the answer even when there is no text.
  std::string message;
};
BOOST_DESCRIBE_STRUCT(TestResult, (), (ok, message))

}  // namespace vc::api
