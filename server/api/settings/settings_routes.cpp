/*
 * Answers the server settings document and changes it, for administrators. A GET gathers the
 * document from the running services and the stored keys; a PUT goes through update_settings,
 * whose numbered steps run in a fixed order, and ends by building the same document again. The
 * save helpers share one pattern: check the value, store it, then hand it to the running service,
 * so a failed write leaves that service on its old value. No transaction spans a whole update, so
 * a refusal in a late step leaves the earlier steps saved. Stored secrets enter the document
 * through secret_hint.
 */
#include "api/settings/settings_routes.h"

#include "lists/service.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "activity/config.h"
#include "activity/tracker.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/setting_switches.h"
#include "api/frame/settings_records.h"
#include "api/frame/sort_title_edits.h"
#include "api/settings/backup_routes.h"
#include "api/settings/settings_subtitles.h"
#include "backup/backup.h"
#include "base/text.h"
#include "challenge/gate.h"
#include "httpx/httpx.h"
#include "hwdevice/backends.h"
#include "mdblist/client.h"
#include "metadata/matcher.h"
#include "netguard/guard.h"
#include "netguard/server_addresses.h"
#include "platform/interfaces.h"
#include "playback/sessions/manager.h"
#include "ratings/service.h"
#include "ratings/sources.h"
#include "scanner/scanner.h"
#include "settings/store.h"
#include "sorting/sorting.h"
#include "tmdb/client.h"
#include "trailers/you_tube_switch.h"
#include "trickplay/thumbnails.h"
#include "upload/limiter.h"

namespace vc::api {
namespace {

// Reads a stored number leniently: "7" gives 7 and "abc" gives 0, so a malformed row shows as 0
// instead of failing the whole document.
int64_t decimal_or_zero(std::string_view text) {
  auto n = parse_int(text);
  return n ? *n : 0;
}

// The five activity keys with their defaults; flags are on only at "1".
ActivitySettings read_activity(const Context& ctx, const settings::Store& store) {
  ActivitySettings a;
  // A failed read and a missing row both end in the fallback, so the activity settings can be
  // shown whatever the store answers.
  auto text = [&](std::string_view key, std::string_view fallback) {
    auto v = store.get(ctx, key, fallback);
    return v ? *v : std::string(fallback);
  };
  // Text that is not a number and a negative number both count as unset: "abc" and "-5" show 120,
  // while "0" is a valid choice and stays 0.
  auto min_play = parse_int(text("activity.min_play_seconds", "120"));
  a.min_play_seconds = min_play && *min_play >= 0 ? *min_play : 120;
  a.group_plays = text("activity.group", "1") == "1";
  a.household = text("activity.household", "0") == "1";
  // The same rule with a default of 0, so "-1" shows as 0.
  auto days = parse_int(text("activity.retention_days", "0"));
  a.retention_days = days && *days >= 0 ? *days : 0;
  a.trim_stats = text("activity.trim_stats", "0") == "1";
  return a;
}

// The result depends on the request: the origin the caller used can join the configured address
// and the machine's LAN addresses, so two browsers may be shown different lists.
std::vector<std::string> cast_urls(const Request& req, const SettingsDeps& d) {
  // An empty std::function tests false, so the platform's own lookup takes its place; calling the
  // empty one would throw.
  const auto interfaces = d.interfaces ? d.interfaces : platform::interface_addresses;
  return netguard::cast_url_list(d.cast.url, netguard::own_origin(req, d.net.get()),
                                 netguard::lan_addrs(d.cast.host, interfaces), d.cast.port);
}

// The sign-in check as the document shows it, and the same facts for
// clients that know only Turnstile.
void read_challenge(const challenge::Protection& gate, Settings& s) {
  // One copy of the keys serves the whole function, so the provider, site key and secret hint come
  // from the same call.
  const challenge::InstalledKeys k = gate.keys();
  // Installed keys alone do not mean enabled: with the check disabled, enabled is false while the
  // provider, site key and hint below are still filled in.
  ChallengeSettings c{.enabled = k.provider && !gate.disabled(),
                      .from_config = gate.fixed(),
                      .disabled = gate.disabled()};
  if (k.provider) {
    c.provider = k.provider->name();
    c.site_key = k.site;
    c.secret_key_hint = secret_hint(k.secret);
    // A provider without a meter gives null here, and the three quota fields keep their defaults.
    if (const challenge::Meter* m = k.provider->meter()) {
      c.checks_this_month = m->count();
      c.free_checks = m->free();
      c.over_quota = m->over_quota();
    }
  }
  // The two flags are copied whichever provider is installed, but the key fields only for
  // Turnstile. With another provider, a client that knows only Turnstile sees it as not enabled,
  // not a site key it cannot use.
  s.turnstile = {.from_config = c.from_config, .disabled = c.disabled};
  if (c.provider == "turnstile") {
    s.turnstile.enabled = c.enabled;
    s.turnstile.site_key = c.site_key;
    s.turnstile.secret_key_hint = c.secret_key_hint;
  }
  // Moved last, because the Turnstile fields above are copied out of c.
  s.challenge = std::move(c);
}

// The setting that fixes the keys, for the refusal to change them here.
std::string fixed_setting(const challenge::Protection& gate) {
  // With Turnstile installed this gives "auth.turnstile"; when no provider is installed the answer
  // names both settings, as either could be the one that applies.
  const challenge::Provider* p = gate.keys().provider;
  return p ? "auth." + p->name() : "auth.turnstile or auth.recaptcha";
}

// Checks and stores a sign-in check change (under the sign-in check lock).
Status save_challenge(const Context& ctx, const ChallengeUpdate& in, const SettingsDeps& d) {
  TRY(d.gate.usable());
  challenge::Protection& gate = d.gate;
  const challenge::SettingsKeys store(d.settings);
  const std::string site(trim(in.site_key));
  // A secret left out and one made of spaces both become empty here, and the stored secret may
  // stand in for either further down.
  std::string secret(trim(in.secret_key.value_or("")));
  // Taken before any save: it supplies the secret to reuse and the old provider's name for the log
  // lines.
  const challenge::InstalledKeys before = gate.keys();
  const std::string from = before.provider ? before.provider->name() : "off";
  auto logger = d.log ? *d.log : log::default_logger();
  // An empty site key is the request to turn the check off. A provider or secret sent with it is
  // ignored, and the log line is written only if a provider was installed.
  if (site.empty()) {
    TRY(gate.save(ctx, store, nullptr, "", ""));
    if (before.provider) logger.info("sign-in protection turned off", {{"challenge", from}});
    return ok();
  }
  // A missing provider is looked up as an empty name; a lookup that finds nothing is the caller's
  // mistake, so 422.
  const challenge::Provider* p = gate.provider(in.provider.value_or(""));
  if (!p) return fail(problem(422, "choose a check: turnstile or recaptcha"));
  // Lets an administrator change the site key without typing the secret again. The stored secret
  // is reused only for the same provider: switching with a blank secret ends in the 422 below,
  // because the old secret belongs to another service.
  if (secret.empty() && p == before.provider) secret = before.secret;
  if (secret.empty()) return fail(problem(422, "enter the secret key too"));
  // Catches keys pasted under the wrong provider. It refuses only when another provider recognizes
  // the site key and the chosen one does not, so a key that both recognize goes on. It runs before
  // the format check, whose message could not say which provider the keys seem to belong to.
  for (const challenge::Provider* other : gate.providers()) {
    if (other == p || !other->recognizes(site) || p->recognizes(site)) continue;
    return fail(problem(
        422, fmt::format("those look like {} keys, not {} ones; copy the site key and secret key "
                         "from {}, or choose {}",
                         other->words().product, p->words().product, p->words().keys_from,
                         other->words().title())));
  }
  // Both keys must pass the format check before check_secret runs; a reused secret goes through it
  // as well.
  if (!p->valid_key(site) || !p->valid_key(secret))
    return fail(problem(422, fmt::format("that does not look like a {} key; copy the site key "
                                         "and secret key from {}",
                                         p->words().product, p->words().keys_from)));
  // The failures split in two. A secret the provider calls bad is the caller's to correct, so 422;
  // anything else says nothing about the key, so it is logged and answered with 503 and advice to
  // try again.
  if (auto st = p->check_secret(ctx, secret); !st) {
    if (st.error().is(challenge::kBadSecret))
      return fail(problem(422, challenge::public_text(st.error())));
    logger.warn("sign-in check's secret check failed",
                {{"challenge", p->name()}, {"err", st.error()}});
    return fail(problem(503, fmt::format("could not reach {} to check the secret key; try again "
                                         "in a minute",
                                         p->words().company)));
  }
  TRY(gate.save(ctx, store, p, site, secret));
  // Only a change of provider is logged as a switch, with "off" as the old name if there was none.
  // New keys for the same provider are saved without this line.
  if (p != before.provider)
    logger.info("sign-in protection switched", {{"challenge", p->name()}, {"from", from}});
  return ok();
}

// Verifies a token as sign-in would, for trying the widget from Settings.
TestResult check_sign_in_token(const Context& ctx, std::string_view token, const SettingsDeps& d) {
  // Works on the provider in force, so keys that are installed but switched off are reported as
  // off and no token is sent.
  const challenge::Provider* p = d.gate.on();
  if (!p) return {false, "Sign-in protection is off."};
  const std::string& company = p->words().company;
  Status st = d.gate.verify(ctx, token, netguard::client_ip(ctx));
  if (st) return {true, company + " accepted the check. Sign-in is protected."};
  auto logger = d.log ? *d.log : log::default_logger();
  // The cause goes to the log, because the messages returned below are general. The caller gets a
  // TestResult with ok false, not an error status.
  logger.warn("sign-in check from settings failed",
              {{"challenge", p->name()}, {"err", st.error()}});
  // Quota and outage are told apart from a refused token, since only the last one points at the
  // site key or the host name.
  if (st.error().is(auth::kChallengeOverQuota))
    return {false, challenge::public_text(st.error()) + "."};
  if (st.error().is(auth::kChallengeUnavailable))
    return {false, "Could not check the token with " + company +
                       ": it is unreachable, or the secret key no longer works."};
  return {false, company +
                     " did not accept the token. If the widget showed an error, the site "
                     "key may be wrong or not allow this host name."};
}

// ---- MDBList key and review scores ----

void read_review_scores(const SettingsDeps& d, Settings& s) {
  s.ratings_enabled = d.ratings.enabled();
  s.ratings_sources = d.ratings.sources();
  // The list service shares the one client, so a key saved here reaches it.
  s.lists_mdblist_configured = d.lists.mdblist().configured();
  // Without an MDBList client the hint and the refused flag stay at their defaults; the configured
  // flag above comes from the list service and is set either way.
  if (d.mdblist.usable()) {
    s.lists_mdblist_key_hint = secret_hint(d.mdblist.key());
    s.lists_mdblist_key_refused = d.mdblist.refused();
  }
}

// Verifies, stores and installs a new MDBList key; an empty one deletes it.
Status save_mdblist_key(const Context& ctx, std::string_view sent, const SettingsDeps& d) {
  TRY(d.mdblist.usable());
  const std::string key(trim(sent));
  // An empty key skips the check and goes on to the store and the client as an empty value, which
  // is how a key is removed.
  if (!key.empty()) {
    if (auto st = d.mdblist.verify(ctx, key); !st) {
      // A key MDBList refuses is the caller's to correct, so 422. Any other failure leaves the
      // key's worth unknown and becomes 503; in both cases the old key stays stored and in use.
      if (st.error().is(mdblist::kErrRefused)) return fail(problem(422, "MDBList refused the key"));
      // The client's errors never carry the key (its address is redacted).
      if (d.log) d.log->warn("could not check an MDBList key", {{"err", st.error()}});
      return fail(problem(503, "couldn't reach MDBList to check the key; try again"));
    }
  }
  // The order matters: a failed write returns before the client changes, and the scores are told
  // last, when the client already holds the new key. If that last call fails, the update answers
  // an error although the key is stored and installed.
  TRY(d.settings.set(ctx, "lists.mdblist.api_key", key));
  d.mdblist.set_key(key);
  TRY(d.ratings.key_changed(ctx));
  return ok();
}

// Only an Invalid error becomes a 422 with the service's own text; other errors pass through with
// the status they carry.
Status save_ratings_sources(const Context& ctx, const std::vector<std::string>& keys,
                            const SettingsDeps& d) {
  TRY(d.ratings.usable());
  if (auto st = d.ratings.set_sources(ctx, keys); !st) {
    if (st.error().is(ErrorKind::Invalid)) return fail(problem(422, st.error().message()));
    return st;
  }
  return ok();
}

// Turning scores on without a key is something the caller can put right, so kErrNeedKey becomes
// 422 while other errors pass unchanged.
Status save_ratings_enabled(const Context& ctx, bool on, const SettingsDeps& d) {
  TRY(d.ratings.usable());
  if (auto st = d.ratings.set_enabled(ctx, on); !st) {
    if (st.error().is(ratings::kErrNeedKey)) return fail(problem(422, st.error().message()));
    return st;
  }
  return ok();
}

// Reads everything afresh, so after an update the reply shows what was kept and not what was sent:
// a name sent as "  Den  " comes back as "Den". Optional parts whose service is not usable are
// left unset.
Settings current_settings(Request& req, const SettingsDeps& d) {
  const Context& ctx = req.context();
  Settings s;
  s.data_dir = d.data_dir;
  s.config_file = backup::config_elsewhere(d.data_dir, d.config_file);
  s.tmdb_key_from_config = d.tmdb_key_from_config;
  // from_config says that the configuration sets the switch, not how: it is true for a configured
  // false as well.
  s.remote_admin = {.enabled = d.net->remote_admin(),
                    .from_config = d.remote_admin_config.has_value()};
  if (d.upload.usable()) {
    upload::Snapshot u = d.upload.snapshot();
    s.upload = UploadSnapshot{.configured_bps = u.configured_bps,
                              .reserved_bps = u.reserved_bps,
                              .delivered_bps = u.delivered_bps,
                              .enforcing = u.enforcing,
                              .delivered_bytes = u.delivered_bytes,
                              .paced_bytes = u.paced_bytes,
                              .wait_nanos = u.wait_nanos,
                              .active_views = u.active_views,
                              .active_downloads = u.active_downloads,
                              .generation = u.generation,
                              .policy_revision = u.policy_revision};
  }
  // Whether a key is configured is asked of the client, the hint of the store. The two can differ:
  // a client holding a key that was never stored shows as configured without a hint.
  s.tmdb_configured = !d.tmdb.key().empty();
  // A read error shows as no hint, like a key never saved.
  auto key = d.settings.get(ctx, "tmdb.api_key", "");
  if (key) s.tmdb_key_hint = secret_hint(*key);
  auto hw = d.settings.hardware_preference(ctx, d.default_hw_accel, d.default_hw_device);
  if (hw) {
    s.hwaccel = hw->backend;
    s.hw_device = hw->device;
  }
  // A missing row shows 7, while a malformed row and a failed read both show 0.
  auto keep = d.settings.get(ctx, "backup.keep", "7");
  s.backup_keep = keep ? decimal_or_zero(*keep) : 0;
  auto name = d.settings.get(ctx, "server.name", "");
  if (name) s.server_name = *name;
  // duration_cast drops the remainder, so an interval of 90 seconds would show as 1 minute.
  s.scan_interval_minutes =
      std::chrono::duration_cast<std::chrono::minutes>(d.scanner.interval()).count();
  s.server_name_default = settings::Store::default_server_name();
  if (d.gate.usable()) read_challenge(d.gate, s);
  s.activity = read_activity(ctx, d.settings);
  s.subtitles = read_subtitles(ctx, d.online_subtitles);
  s.trailers_you_tube = d.you_tube.on();
  s.sort_skip_articles = sorting::skip(d.articles);
  s.restore_keys = !d.sign_in->restore_keys_off();
  read_review_scores(d, s);
  s.cast = {.enabled = d.cast.enabled,
            .app_id = d.cast.app_id,
            .url = d.cast.url,
            .receiver_origins = d.cast.receiver_origins,
            .urls = cast_urls(req, d)};
  // A server without a transcoder shows no capabilities: it can do nothing.
  if (d.playback.available()) {
    // Waits for a detection still running, even when the client leaves: the
    // manager bounds the wait and then answers with its software defaults.
    hwdevice::Capabilities caps = d.playback.capabilities_context(ctx.detach());
    // Copied before the move on the next line, after which caps no longer holds dependable
    // contents.
    s.hardware_diagnostics = caps.diagnostics;
    s.capabilities = std::move(caps);
  }
  s.hardware_adapters = d.playback.hardware_adapters();
  s.storage = playback_cache_load(d.playback);
  // Failing to read the thumbnail status is logged and leaves that member out; the rest of the
  // document is still answered.
  if (d.trickplay.usable()) {
    if (auto st = d.trickplay.status(ctx))
      s.trickplay = std::move(*st);
    else
      (d.log ? *d.log : log::default_logger())
          .warn("could not read seek thumbnail status", {{"err", st.error()}});
  }
  // Without a data directory there is nowhere to look, so the backup list stays empty.
  if (!d.data_dir.empty()) {
    for (const auto& b : backup::list(d.data_dir))
      s.backups.push_back({.name = b.name, .size = b.size, .mod_time = b.mod_time});
  }
  return s;
}

// Verifies, stores and installs a new TMDB key; an empty one deletes the
// stored key and leaves the client without one until the next start.
Status save_tmdb_key(const Context& ctx, std::string_view sent, const SettingsDeps& d) {
  const std::string key(trim(sent));
  if (!key.empty()) {
    if (auto st = d.tmdb.verify(ctx, key); !st) {
      // The client's errors carry no key (its address has no query).
      const Error err = httpx::redact(st.error());
      // TMDB's own refusal becomes 422; other failures, such as a timeout or an unexpected
      // redirect, become 503 because they do not prove the key wrong.
      if (err.is(tmdb::kErrInvalidApiKey))
        return fail(problem(422, "TMDB rejected the key: " + err.message()));
      return fail(
          problem(503, "couldn't reach TMDB to check the key; try again: " + err.message()));
    }
  }
  // Stored before it is installed, so a failed write leaves the client on its old key.
  TRY(d.settings.set(ctx, "tmdb.api_key", key));
  d.tmdb.set_api_key(key);
  // Any non-empty key asks for matching again, even the key already in use; removing the key does
  // not.
  if (!key.empty()) d.matcher.request_all(metadata::Rematch::Yes);
  return ok();
}

// The store holds what an update reads, checks and stores in several steps
// (no hold spans a whole update): the hardware preference (steps 5 to 7),
// the upload policy (snapshot, revision check, store and limiter update),
// the sign-in check's keys, and the remote-admin switch until the reply is
// built.
Result<Settings> update_settings(Call& call, const UpdateSettingsBody& in, const SettingsDeps& d) {
  // Steps 1 to 4 can only refuse and store nothing. From there on a refusal ends the update but
  // keeps what earlier steps saved, so a new check that should guard the whole update belongs
  // among the first four.
  const Context& ctx = call.ctx();
  // 1. Remote admin's own refusals come before any change.
  if (in.remote_admin) {
    // Any value is refused while the configuration sets the switch, even the value already in
    // force.
    if (d.remote_admin_config)
      return fail(problem(409,
                          "remote admin is set by network.remote_admin in config.yaml or the "
                          "environment; change it there"));
    // Only turning it on is tied to where the caller is. Turning it off is allowed from elsewhere,
    // but needs the confirmation of step 4.
    if (*in.remote_admin && !netguard::trusted(ctx))
      return fail(problem(403, "turn remote admin on from your home network or tailnet"));
  }
  // 2. The source list is checked before anything changes.
  if (in.ratings_sources) {
    // Checked this early so that a bad list cannot leave half an update behind: a body with
    // backupKeep 3 and the sources imdb, imdb is answered 422 and backup.keep is not written.
    if (auto st = ratings::validate(*in.ratings_sources); !st)
      return fail(problem(422, st.error().message()));
  }
  // 3. One pending sign-in check change.
  if (in.challenge && in.turnstile)
    return fail(problem(422, "send challenge or turnstile, not both"));
  const bool sign_in_check_change = in.challenge || in.turnstile;
  // Either form ends up here as one ChallengeUpdate, so step 13 has a single shape to save.
  std::optional<ChallengeUpdate> check_change = in.challenge;
  if (in.turnstile)
    check_change = ChallengeUpdate{.provider = "turnstile",
                                   .site_key = in.turnstile->site_key,
                                   .secret_key = in.turnstile->secret_key};
  // Comes before the confirmation, so nobody is asked for a password for a change that cannot be
  // made.
  if (check_change && d.gate.fixed())
    return fail(problem(409, "sign-in protection is set in config.yaml or the environment (" +
                                 fixed_setting(d.gate) + "); change it there"));
  // 4. Changes that weaken the server's guard need a fresh confirmation away from home.
  if (sign_in_check_change || in.upload || (in.remote_admin && !*in.remote_admin))
    TRY(require_confirmed(call, "", *d.sign_in));

  // 5 to 7. Hardware: checked before the key, stored after it.
  settings::KeyHolds::Hold hardware;
  // Stays empty until the choice has passed validation, and so tells the later step whether there
  // is anything to store.
  std::optional<settings::HardwareChoice> hw;
  if (in.hwaccel || in.hw_device) {
    // Held from reading the old preference to storing the new one. Otherwise two updates that each
    // send one half could both fill in the other half from the same old value, and one change
    // would be lost.
    hardware = d.settings.hold({"transcode.hwaccel", "transcode.device"});
    settings::HardwareChoice choice;
    if (in.hwaccel && in.hw_device) {
      choice = {*in.hwaccel, in.hw_device};
    } else {
      choice = TRY(d.settings.hardware_preference(ctx, d.default_hw_accel, d.default_hw_device));
      // A device index belongs to its backend. With nvenc and device 1 stored, sending only vaapi
      // gives vaapi with no device. The comparison has to come before the next line, which
      // overwrites the old backend.
      if (in.hwaccel && *in.hwaccel != choice.backend) choice.device.reset();
      if (in.hwaccel) choice.backend = *in.hwaccel;
      if (in.hw_device) choice.device = *in.hw_device;
    }
    if (auto st = hwdevice::validate(choice.backend, choice.device); !st)
      return fail(problem(422, st.error().message()));
    hw = std::move(choice);
  }
  // A refused key ends the update here, with the validated hardware choice not yet stored.
  if (in.tmdb_api_key) TRY(save_tmdb_key(ctx, *in.tmdb_api_key, d));
  if (hw) {
    TRY(d.settings.set_hardware_preference(ctx, d.conn, hw->backend, hw->device));
    // -1 is stored as the backend's default but is no index playback could open. For nvenc with
    // device -1 the store keeps -1 and playback is given no device.
    std::optional<int64_t> device = hw->device;
    if (device == -1) device.reset();
    d.playback.set_hardware_preference_in_background(hw->backend, device);
    // Let go as soon as it is stored, because later steps may wait on outside services and other
    // hardware changes should not wait with them.
    hardware.release();
  }

  const settings::Store& store = d.settings;
  // 8, 9, 10.
  if (in.backup_keep) TRY(store.set(ctx, "backup.keep", std::to_string(*in.backup_keep)));
  // The running scanner gets the new interval only once it is stored.
  if (in.scan_interval_minutes) {
    TRY(store.set(ctx, "scan.interval_minutes", std::to_string(*in.scan_interval_minutes)));
    d.scanner.set_interval(std::chrono::minutes(*in.scan_interval_minutes));
  }
  if (in.activity) {
    const ActivitySettings& a = *in.activity;
    // The five values go in one set_many call, as one setting: the tracker below reads them back
    // together.
    TRY(store.set_many(ctx, {{"activity.min_play_seconds", std::to_string(a.min_play_seconds)},
                             {"activity.group", a.group_plays ? "1" : "0"},
                             {"activity.retention_days", std::to_string(a.retention_days)},
                             {"activity.trim_stats", a.trim_stats ? "1" : "0"},
                             {"activity.household", a.household ? "1" : "0"}}));
    // The running tracker works from the saved settings from now on.
    d.tracker->set_config(activity::read_config(ctx, &store));
  }
  // 11.
  if (in.upload) {
    // Without a limiter the step is refused here, before the store is touched.
    TRY(d.upload.usable());
    const auto held = store.hold({"network.upload"});
    // Read under the hold, so the revision compared next is still current when the new policy is
    // stored.
    upload::Snapshot snap = d.upload.snapshot();
    // If two browsers read the same revision, the first save moves it on and the second gets this
    // 409. A caller that sends no revision skips the comparison and overwrites.
    if (in.upload->expected_policy_revision &&
        *in.upload->expected_policy_revision != snap.policy_revision)
      return fail(problem(409, "upload settings changed in another browser; reload before saving"));
    // A field left out keeps its current value: sending only enforce true over a ceiling of
    // 8000000 stores 8000000 with enforcing on.
    settings::UploadPreference next{in.upload->bps.value_or(snap.configured_bps),
                                    in.upload->enforce.value_or(snap.enforcing)};
    if (auto st = next.validate(); !st) return fail(problem(422, st.error().message()));
    TRY(store.set_upload(ctx, next.bps, next.enforce));
    d.upload.update(next.bps, next.enforce);
  }
  // 12.
  if (in.server_name) {
    TRY(store.set(ctx, "server.name", std::string(trim(*in.server_name))));
    // Asks the store for the name instead of passing on what was sent, so a blank name is
    // announced as the default one.
    d.announcement->rename(store.server_name(ctx));
  }
  // 13.
  if (check_change) {
    // Covers reading the old keys, the provider's check of the secret and the save. Another change
    // under the same hold waits for that network call too.
    const settings::KeyHolds::Hold held = store.hold({"auth"});
    TRY(save_challenge(ctx, *check_change, d));
  }
  // 14.
  if (in.subtitles) TRY(save_subtitles(ctx, *in.subtitles, d.online_subtitles, d.settings));
  // 15. Stored first; the generator follows only a stored switch.
  if (in.trickplay_enabled)
    TRY(save_trickplay_enabled(ctx, *in.trickplay_enabled, d.settings, d.trickplay));
  // 16.
  if (in.trailers_you_tube) {
    // Asked before the write, so a server without the switch answers 503 and stores no row.
    TRY(d.you_tube.usable());
    TRY(store.set(ctx, "trailers.youtube", *in.trailers_you_tube ? "1" : "0"));
    d.you_tube.exchange(*in.trailers_you_tube);
  }
  // 17.
  if (in.restore_keys)
    TRY(save_restore_keys(ctx, *in.restore_keys, d.settings, *d.auth,
                          d.log ? *d.log : log::default_logger()));
  // 18.
  if (in.sort_skip_articles)
    TRY(save_sort_skips_articles(ctx, *in.sort_skip_articles, d.settings, d.articles, d.bus));
  // 19 to 21: the key first, so one update can add it and turn scores on.
  if (in.lists_mdblist_key) TRY(save_mdblist_key(ctx, *in.lists_mdblist_key, d));
  // A refusal here or on the next line leaves a key saved just above stored and installed.
  if (in.ratings_sources) TRY(save_ratings_sources(ctx, *in.ratings_sources, d));
  if (in.ratings_enabled) TRY(save_ratings_enabled(ctx, *in.ratings_enabled, d));
  // 22.
  settings::KeyHolds::Hold remote_admin;
  // The hold is assigned to a variable outside this branch, so it outlasts the branch and the
  // reply is built while the switch still has the value set here.
  if (in.remote_admin) {
    remote_admin = store.hold({"network.remote_admin"});
    TRY(store.set(ctx, "network.remote_admin", *in.remote_admin ? "1" : "0"));
    // exchange_remote_admin returns the previous value, so sending the value already in force is
    // stored again but not logged as a switch.
    if (d.net->exchange_remote_admin(*in.remote_admin) != *in.remote_admin)
      log_remote_admin_switch(ctx, *in.remote_admin, d.log);
  }
  return current_settings(call.request(), d);
}

}  // namespace

std::string secret_hint(std::string_view secret) {
  // The length check also protects the subtraction below: size() is unsigned, and for fewer than
  // four bytes size() - 4 would wrap around. "abcdefg" gives no hint, "abcdefgh" gives "…efgh".
  if (secret.size() < 8) return "";
  return "\u2026" + std::string(secret.substr(secret.size() - 4));
}

// The handlers capture d by value, but many of its members are references, so the services behind
// them must outlive the router.
void register_settings(Api& api, Router& router, const SettingsDeps& d) {
  register_backups(api, router, d);
  api.op<NoInput, Settings>(admin_op({.method = "GET",
                                      .path = "/api/settings",
                                      .id = "getSettings",
                                      .summary = "Server settings (admin)",
                                      .tags = {"settings"}}),
                            [d](Call& call, const NoInput&) -> Result<Settings> {
                              return current_settings(call.request(), d);
                            });
  // The listed errors are the refusals of the steps above: 403 for place or confirmation, 409 for
  // values fixed in the configuration or a stale revision, 422 for bad input and 503 for an absent
  // or unreachable service.
  api.op<UpdateSettingsInput, Settings>(
      admin_op({.method = "PUT",
                .path = "/api/settings",
                .id = "updateSettings",
                .summary = "Change server settings (admin)",
                .description = "Stored values take effect immediately. Remote admin and sign-in "
                               "protection configured in config.yaml or the environment cannot "
                               "be changed here.",
                .tags = {"settings"},
                .secret = true,
                .errors = {403, 409, 422, 503}}),
      [d](Call& call, const UpdateSettingsInput& in) -> Result<Settings> {
        return update_settings(call, in.body, d);
      });
  api.op<TestTmdbKeyInput, TestResult>(
      admin_op({.method = "POST",
                .path = "/api/settings/tmdb/test",
                .id = "testTMDBKey",
                .summary = "Check a TMDB API key without saving it (admin)",
                .tags = {"settings"},
                .secret = true}),
      [d](Call& call, const TestTmdbKeyInput& in) -> Result<TestResult> {
        // Neither stores nor installs the key. A key that fails is still a successful request,
        // answered with ok false and the error's text after redaction.
        auto st = d.tmdb.verify(call.ctx(), in.body.api_key);
        if (st) return TestResult{true, "TMDB accepted the key."};
        return TestResult{false, httpx::redact(st.error()).message()};
      });
  api.op<CheckTokenInput, TestResult>(
      admin_op({.method = "POST",
                .path = "/api/settings/challenge/check",
                .id = "checkChallenge",
                .summary = "Check a sign-in check's token with the saved keys (admin)",
                .description = "For trying the widget from Settings: verifies a token as sign-in "
                               "would, with whichever check is on, without signing in.",
                .tags = {"settings"}}),
      [d](Call& call, const CheckTokenInput& in) -> Result<TestResult> {
        return check_sign_in_token(call.ctx(), in.body.token, d);
      });
  api.op<CheckTurnstileInput, TestResult>(
      admin_op({.method = "POST",
                .path = "/api/settings/turnstile/check",
                .id = "checkTurnstile",
                .summary = "Check a sign-in check's token with the saved keys (admin)",
                .description = "checkChallenge, for clients that know only Turnstile; it checks "
                               "with whichever check is on.",
                .tags = {"settings"}}),
      [d](Call& call, const CheckTurnstileInput& in) -> Result<TestResult> {
        // Shares the function of the route above, so a token is checked with the provider in force
        // even if that is not Turnstile.
        return check_sign_in_token(call.ctx(), in.body.token, d);
      });
}

std::optional<PlaybackCacheLoad> playback_cache_load(playback::Transcoder& transcoder) {
  const std::optional<playback::ResourceReading> r = transcoder.storage_reading();
  // No reading, as on a server without a transcoder, leaves the storage member out instead of
  // showing zeros.
  if (!r) return std::nullopt;
  const playback::ResourceSnapshot& m = r->snapshot;
  // scan_complete also turns false when the reading carries an error, so the totals of a scan that
  // failed are not shown as complete.
  return PlaybackCacheLoad{.temporary_bytes = m.temporary_bytes,
                           .temporary_files = m.temporary_files,
                           .free_bytes = m.free_bytes,
                           .max_cache_bytes = m.max_cache_bytes,
                           .max_session_bytes = m.max_session_bytes,
                           .min_free_bytes = m.min_free_bytes,
                           .event_ahead_ms = m.event_ahead_ms,
                           .event_keep_behind_ms = m.event_keep_behind_ms,
                           .scan_complete = m.scan_complete && !r->err};
}

}  // namespace vc::api
