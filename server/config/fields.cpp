#include "config/fields.h"

namespace vc::config::detail {

#define VC_FIELD(key, env, member)                                          \
  Field {                                                                   \
    key, "VELLUMCAST_" env, [](Config& c) -> FieldRef { return &c.member; } \
  }

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      VC_FIELD("data_dir", "DATA_DIR", DataDir),
      VC_FIELD("host", "HOST", Host),
      VC_FIELD("port", "PORT", Port),
      VC_FIELD("log.level", "LOG_LEVEL", Log.Level),
      VC_FIELD("log.format", "LOG_FORMAT", Log.Format),
      VC_FIELD("libraries.movies", "MOVIES_PATH", Libraries.Movies),
      VC_FIELD("libraries.tv", "TV_PATH", Libraries.TV),
      VC_FIELD("tmdb.api_key", "TMDB_API_KEY", TMDB.APIKey),
      VC_FIELD("tmdb.base_url", "TMDB_BASE_URL", TMDB.BaseURL),
      VC_FIELD("tmdb.image_base_url", "TMDB_IMAGE_BASE_URL", TMDB.ImageBaseURL),
      VC_FIELD("transcode.adaptive_hls", "TRANSCODE_ADAPTIVE_HLS", Transcode.AdaptiveHLS),
      VC_FIELD("transcode.dir", "TRANSCODE_DIR", Transcode.Dir),
      VC_FIELD("transcode.hwaccel", "TRANSCODE_HWACCEL", Transcode.HWAccel),
      VC_FIELD("transcode.device", "TRANSCODE_DEVICE", Transcode.HWDevice),
      VC_FIELD("transcode.idle_timeout", "TRANSCODE_IDLE_TIMEOUT", Transcode.IdleTimeout),
      VC_FIELD("transcode.max_sessions", "TRANSCODE_MAX_SESSIONS", Transcode.MaxSessions),
      VC_FIELD("transcode.max_download_sessions", "TRANSCODE_MAX_DOWNLOAD_SESSIONS",
               Transcode.MaxDownloadSessions),
      VC_FIELD("transcode.max_cache_bytes", "TRANSCODE_MAX_CACHE_BYTES", Transcode.MaxCacheBytes),
      VC_FIELD("transcode.max_session_bytes", "TRANSCODE_MAX_SESSION_BYTES",
               Transcode.MaxSessionBytes),
      VC_FIELD("transcode.min_free_bytes", "TRANSCODE_MIN_FREE_BYTES", Transcode.MinFreeBytes),
      VC_FIELD("transcode.event_ahead", "TRANSCODE_EVENT_AHEAD", Transcode.EventAhead),
      VC_FIELD("transcode.event_keep_behind", "TRANSCODE_EVENT_KEEP_BEHIND",
               Transcode.EventKeepBehind),
      VC_FIELD("transcode.vod_ahead", "TRANSCODE_VOD_AHEAD", Transcode.VODAhead),
      VC_FIELD("scan.interval", "SCAN_INTERVAL", Scan.Interval),
      VC_FIELD("scan.stable_for", "SCAN_STABLE_FOR", Scan.StableFor),
      VC_FIELD("scan.workers", "SCAN_WORKERS", Scan.Workers),
      VC_FIELD("scan.detect_segments", "SCAN_DETECT_SEGMENTS", Scan.DetectSegments),
      VC_FIELD("ffmpeg.ffmpeg", "FFMPEG_PATH", FFmpeg.FFmpeg),
      VC_FIELD("ffmpeg.ffprobe", "FFPROBE_PATH", FFmpeg.FFprobe),
      VC_FIELD("auth.session_ttl", "AUTH_SESSION_TTL", Auth.SessionTTL),
      VC_FIELD("auth.secure_cookies", "AUTH_SECURE_COOKIES", Auth.SecureCookies),
      VC_FIELD("auth.device_session_ttl", "AUTH_DEVICE_SESSION_TTL", Auth.DeviceSessionTTL),
      VC_FIELD("auth.turnstile.site_key", "AUTH_TURNSTILE_SITE_KEY", Auth.Turnstile.SiteKey),
      VC_FIELD("auth.turnstile.secret_key", "AUTH_TURNSTILE_SECRET_KEY", Auth.Turnstile.SecretKey),
      VC_FIELD("auth.turnstile.disabled", "AUTH_TURNSTILE_DISABLED", Auth.Turnstile.Disabled),
      VC_FIELD("auth.recaptcha.site_key", "AUTH_RECAPTCHA_SITE_KEY", Auth.Recaptcha.SiteKey),
      VC_FIELD("auth.recaptcha.secret_key", "AUTH_RECAPTCHA_SECRET_KEY", Auth.Recaptcha.SecretKey),
      VC_FIELD("auth.recaptcha.disabled", "AUTH_RECAPTCHA_DISABLED", Auth.Recaptcha.Disabled),
      VC_FIELD("auth.passkeys.disabled", "AUTH_PASSKEYS_DISABLED", Auth.Passkeys.Disabled),
      VC_FIELD("network.remote_upload_bps", "REMOTE_UPLOAD_BPS", Network.RemoteUploadBps),
      VC_FIELD("network.enforce_upload", "ENFORCE_UPLOAD", Network.EnforceUpload),
      VC_FIELD("network.trusted_proxies", "TRUSTED_PROXIES", Network.TrustedProxies),
      VC_FIELD("network.admin_networks", "ADMIN_NETWORKS", Network.AdminNetworks),
      VC_FIELD("network.remote_admin", "REMOTE_ADMIN", Network.RemoteAdmin),
      VC_FIELD("network.discovery", "DISCOVERY", Network.Discovery),
      VC_FIELD("cast.enabled", "CAST_ENABLED", Cast.Enabled),
      VC_FIELD("cast.app_id", "CAST_APP_ID", Cast.AppID),
      VC_FIELD("cast.url", "CAST_URL", Cast.URL),
      VC_FIELD("cast.receiver_origins", "CAST_RECEIVER_ORIGINS", Cast.ReceiverOrigins),
      VC_FIELD("live_tv.share_sources", "LIVE_TV_SHARE_SOURCES", LiveTV.ShareSources),
      VC_FIELD("opensubtitles.api_key", "OPENSUBTITLES_API_KEY", OpenSubtitles.APIKey),
      VC_FIELD("opensubtitles.base_url", "OPENSUBTITLES_BASE_URL", OpenSubtitles.BaseURL),
      VC_FIELD("updates.enabled", "UPDATES_ENABLED", Updates.Enabled),
      VC_FIELD("updates.url", "UPDATES_URL", Updates.URL),
      VC_FIELD("lists.enabled", "LISTS", Lists.Enabled),
  };
  return table;
}

#undef VC_FIELD

}  // namespace vc::config::detail
