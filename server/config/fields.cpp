/*
 * Holds the table that ties each listed configuration key and its environment variable to one
 * member of Config. A row stores no value; it carries a function that takes a Config and returns a
 * pointer to the member as a FieldRef, so the same rows work on whichever Config is being filled.
 * The table is built on the first call of fields() and shared, unchanged, from then on.
 */
#include "config/fields.h"

namespace vc::config::detail {

// env must be a string literal, since it is joined to "VELLUMCAST_" by literal concatenation, and
// member is pasted after "c.", so a nested path works. The arguments "log.level", "LOG_LEVEL",
// log.level give the key "log.level", the variable VELLUMCAST_LOG_LEVEL and a function returning
// &c.log.level. The lambda captures nothing, and the pointer it returns is valid only as long as
// the Config passed in. A member whose pointer cannot become a FieldRef fails to compile here.
#define VC_FIELD(key, env, member)                                          \
  Field {                                                                   \
    key, "VELLUMCAST_" env, [](Config& c) -> FieldRef { return &c.member; } \
  }

// The reference stays valid for the rest of the program. Row order is not the order in which bad
// variables are reported: scan.detect_segments stands before network.enforce_upload here, yet the
// tests expect its message after that one.
const std::vector<Field>& fields() {
  // Dots in a key mark nested YAML sections. The three names in a row must be written out because
  // none follows reliably from another: lists.enabled is set by VELLUMCAST_LISTS,
  // network.discovery by VELLUMCAST_DISCOVERY without the section name, and transcode.device fills
  // hw_device. Changing a key or variable name cuts off existing setups that use the old one. Not
  // every variable has a row; VELLUMCAST_CONFIG and VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT, for
  // instance, do not.
  static const std::vector<Field> table = {
      VC_FIELD("data_dir", "DATA_DIR", data_dir),
      VC_FIELD("host", "HOST", host),
      VC_FIELD("port", "PORT", port),
      VC_FIELD("log.level", "LOG_LEVEL", log.level),
      VC_FIELD("log.format", "LOG_FORMAT", log.format),
      VC_FIELD("libraries.movies", "MOVIES_PATH", libraries.movies),
      VC_FIELD("libraries.tv", "TV_PATH", libraries.tv),
      VC_FIELD("tmdb.api_key", "TMDB_API_KEY", tmdb.api_key),
      VC_FIELD("tmdb.base_url", "TMDB_BASE_URL", tmdb.base_url),
      VC_FIELD("tmdb.image_base_url", "TMDB_IMAGE_BASE_URL", tmdb.image_base_url),
      VC_FIELD("transcode.adaptive_hls", "TRANSCODE_ADAPTIVE_HLS", transcode.adaptive_hls),
      VC_FIELD("transcode.dir", "TRANSCODE_DIR", transcode.dir),
      VC_FIELD("transcode.hwaccel", "TRANSCODE_HWACCEL", transcode.hw_accel),
      VC_FIELD("transcode.device", "TRANSCODE_DEVICE", transcode.hw_device),
      VC_FIELD("transcode.idle_timeout", "TRANSCODE_IDLE_TIMEOUT", transcode.idle_timeout),
      VC_FIELD("transcode.max_sessions", "TRANSCODE_MAX_SESSIONS", transcode.max_sessions),
      VC_FIELD("transcode.max_download_sessions", "TRANSCODE_MAX_DOWNLOAD_SESSIONS",
               transcode.max_download_sessions),
      VC_FIELD("transcode.max_cache_bytes", "TRANSCODE_MAX_CACHE_BYTES", transcode.max_cache_bytes),
      VC_FIELD("transcode.max_session_bytes", "TRANSCODE_MAX_SESSION_BYTES",
               transcode.max_session_bytes),
      VC_FIELD("transcode.min_free_bytes", "TRANSCODE_MIN_FREE_BYTES", transcode.min_free_bytes),
      VC_FIELD("transcode.event_ahead", "TRANSCODE_EVENT_AHEAD", transcode.event_ahead),
      VC_FIELD("transcode.event_keep_behind", "TRANSCODE_EVENT_KEEP_BEHIND",
               transcode.event_keep_behind),
      VC_FIELD("transcode.vod_ahead", "TRANSCODE_VOD_AHEAD", transcode.vod_ahead),
      VC_FIELD("scan.interval", "SCAN_INTERVAL", scan.interval),
      VC_FIELD("scan.stable_for", "SCAN_STABLE_FOR", scan.stable_for),
      VC_FIELD("scan.workers", "SCAN_WORKERS", scan.workers),
      VC_FIELD("scan.detect_segments", "SCAN_DETECT_SEGMENTS", scan.detect_segments),
      VC_FIELD("ffmpeg.ffmpeg", "FFMPEG_PATH", ffmpeg.ffmpeg),
      VC_FIELD("ffmpeg.ffprobe", "FFPROBE_PATH", ffmpeg.ffprobe),
      VC_FIELD("auth.session_ttl", "AUTH_SESSION_TTL", auth.session_ttl),
      VC_FIELD("auth.secure_cookies", "AUTH_SECURE_COOKIES", auth.secure_cookies),
      VC_FIELD("auth.device_session_ttl", "AUTH_DEVICE_SESSION_TTL", auth.device_session_ttl),
      VC_FIELD("auth.turnstile.site_key", "AUTH_TURNSTILE_SITE_KEY", auth.turnstile.site_key),
      VC_FIELD("auth.turnstile.secret_key", "AUTH_TURNSTILE_SECRET_KEY", auth.turnstile.secret_key),
      VC_FIELD("auth.turnstile.disabled", "AUTH_TURNSTILE_DISABLED", auth.turnstile.disabled),
      VC_FIELD("auth.turnstile.verify_url", "AUTH_TURNSTILE_VERIFY_URL", auth.turnstile.verify_url),
      VC_FIELD("auth.recaptcha.site_key", "AUTH_RECAPTCHA_SITE_KEY", auth.recaptcha.site_key),
      VC_FIELD("auth.recaptcha.secret_key", "AUTH_RECAPTCHA_SECRET_KEY", auth.recaptcha.secret_key),
      VC_FIELD("auth.recaptcha.disabled", "AUTH_RECAPTCHA_DISABLED", auth.recaptcha.disabled),
      VC_FIELD("auth.recaptcha.verify_url", "AUTH_RECAPTCHA_VERIFY_URL", auth.recaptcha.verify_url),
      VC_FIELD("auth.passkeys.disabled", "AUTH_PASSKEYS_DISABLED", auth.passkeys.disabled),
      VC_FIELD("network.remote_upload_bps", "REMOTE_UPLOAD_BPS", network.remote_upload_bps),
      VC_FIELD("network.enforce_upload", "ENFORCE_UPLOAD", network.enforce_upload),
      VC_FIELD("network.trusted_proxies", "TRUSTED_PROXIES", network.trusted_proxies),
      VC_FIELD("network.admin_networks", "ADMIN_NETWORKS", network.admin_networks),
      VC_FIELD("network.remote_admin", "REMOTE_ADMIN", network.remote_admin),
      VC_FIELD("network.discovery", "DISCOVERY", network.discovery),
      VC_FIELD("cast.enabled", "CAST_ENABLED", cast.enabled),
      VC_FIELD("cast.app_id", "CAST_APP_ID", cast.app_id),
      VC_FIELD("cast.url", "CAST_URL", cast.url),
      VC_FIELD("cast.receiver_origins", "CAST_RECEIVER_ORIGINS", cast.receiver_origins),
      VC_FIELD("live_tv.share_sources", "LIVE_TV_SHARE_SOURCES", live_tv.share_sources),
      VC_FIELD("live_tv.connect_to", "LIVE_TV_CONNECT_TO", live_tv.connect_to),
      VC_FIELD("live_tv.listings_base_url", "LIVE_TV_LISTINGS_BASE_URL", live_tv.listings_base_url),
      VC_FIELD("live_tv.listings_picture_base_url", "LIVE_TV_LISTINGS_PICTURE_BASE_URL",
               live_tv.listings_picture_base_url),
      VC_FIELD("opensubtitles.api_key", "OPENSUBTITLES_API_KEY", open_subtitles.api_key),
      VC_FIELD("opensubtitles.base_url", "OPENSUBTITLES_BASE_URL", open_subtitles.base_url),
      VC_FIELD("updates.enabled", "UPDATES_ENABLED", updates.enabled),
      VC_FIELD("updates.url", "UPDATES_URL", updates.url),
      VC_FIELD("lists.enabled", "LISTS", lists.enabled),
      VC_FIELD("mdblist.base_url", "MDBLIST_BASE_URL", mdblist.base_url),
      VC_FIELD("plex.clients_url", "PLEX_CLIENTS_URL", plex.clients_url),
      VC_FIELD("plex.account_url", "PLEX_ACCOUNT_URL", plex.account_url),
      VC_FIELD("plex.signin_url", "PLEX_SIGNIN_URL", plex.signin_url),
      VC_FIELD("webpush.subject", "WEBPUSH_SUBJECT", webpush.subject),
      VC_FIELD("ai.anthropic_url", "AI_ANTHROPIC_URL", ai.anthropic_url),
      VC_FIELD("ai.openai_url", "AI_OPENAI_URL", ai.openai_url),
      VC_FIELD("ai.google_url", "AI_GOOGLE_URL", ai.google_url),
  };
  // Handed out as a const reference, so callers share one table and cannot alter it. Its
  // construction is thread-safe, as the language guarantees for local statics.
  return table;
}

#undef VC_FIELD

}  // namespace vc::config::detail
