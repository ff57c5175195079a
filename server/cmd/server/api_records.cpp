#include "cmd/server/api_records.h"

#include "ai/core/core.h"
#include "aiviewing/tracks.h"
#include "api/ai/ai_tonight.h"
#include "api/frame/upload_pacing.h"
#include "api/frame/viewer_link.h"
#include "api/playback/subtitle_converter.h"
#include "api/playback/subtitle_routes.h"
#include "api/sign_in_link.h"
#include "api/watch/watch_routes.h"
#include "cmd/server/commands.h"
#include "playstart/local_status.h"

namespace vc::cmd {

namespace {

// The viewer limits stop a person's live sessions, returning once they ended.
class LiveSessionStops final : public api::LiveSessions {
 public:
  explicit LiveSessionStops(livetv::Sessions& sessions) : sessions_(sessions) {}
  void stop_user(int64_t user_id, const std::string& reason) override {
    sessions_.stop_user(user_id, reason);
  }

 private:
  livetv::Sessions& sessions_;
};

// Upload pacing marks plays in the tracker.
class TrackerPacedPlays final : public api::PacedPlays {
 public:
  explicit TrackerPacedPlays(activity::Tracker& t) : t_(t) {}
  void mark_server_paced(std::string_view play_id, uint64_t generation) override {
    t_.mark_server_paced(play_id, generation);
  }

 private:
  activity::Tracker& t_;
};

// The activity tracker as the limits and account routes see it: a person's
// running plays, ending one with its message, and a deleted account's.
class TrackerRunningPlays final : public api::RunningPlays {
 public:
  explicit TrackerRunningPlays(activity::Tracker& t) : t_(t) {}
  std::vector<api::RunningPlay> live(int64_t user_id) override {
    std::vector<api::RunningPlay> out;
    // In household mode the view holds everybody's plays: keep the person's.
    for (const auto& p : t_.live(user_id, false).plays)
      if (p.user.id == user_id)
        out.push_back({.id = p.id,
                       .user_id = p.user.id,
                       .item_type = p.item.type,
                       .item_id = p.item.item_id});
    return out;
  }
  Status terminate(const Context& ctx, const std::string& play_id,
                   const std::string& message) override {
    return t_.terminate(ctx, play_id, message);
  }
  void forget_user(int64_t user_id) override { t_.forget_user(user_id); }

 private:
  activity::Tracker& t_;
};

// The recordings being captured, as the tray's local status lists them.
class RecorderCaptures final : public playstart::DvrActivity {
 public:
  explicit RecorderCaptures(dvr::Service& d) : d_(d) {}
  std::vector<playstart::Capture> recordings() override {
    std::vector<playstart::Capture> out;
    for (const auto& r : d_.activity())
      out.push_back({.id = r.id,
                     .user = r.user_name,
                     .title = r.title,
                     .scheduled_start = r.start,
                     .capture_start = r.started_at});
    return out;
  }

 private:
  dvr::Service& d_;
};

// A deleted account's or a reset person's own AI key, removed by the core.
class CoreAiKeys final : public api::AiKeys {
 public:
  explicit CoreAiKeys(std::shared_ptr<ai::Core> core) : core_(std::move(core)) {}
  Status forget_key(const Context& ctx, int64_t user_id) override {
    return core_->forget_key(ctx, user_id);
  }

 private:
  std::shared_ptr<ai::Core> core_;
};

api::CastOptions cast_options(const config::Config& cfg) {
  return {cfg.cast.enabled,          cfg.cast.app_id, cfg.cast.url,
          cfg.cast.receiver_origins, cfg.host,        static_cast<int>(cfg.port)};
}

// The bot-check gate as the security headers and the server information
// route read it.
class GateFacts final : public api::Challenge {
 public:
  explicit GateFacts(std::shared_ptr<challenge::Gate> g) : g_(std::move(g)) {}
  std::vector<api::ChallengeProvider> providers() const override {
    std::vector<api::ChallengeProvider> out;
    for (const challenge::Provider* p : g_->providers())
      out.push_back({.name = p->name(),
                     .sources = {p->sources().script, p->sources().frame, p->sources().connect}});
    return out;
  }
  std::string active_provider() const override {
    const challenge::Provider* p = g_->on();
    return p ? p->name() : "";
  }
  std::string active_site_key() const override { return g_->on() ? g_->keys().site : ""; }

 private:
  std::shared_ptr<challenge::Gate> g_;
};

// The announcement as the settings' server-name step renames it.
class AdvertiserRename final : public api::LanAnnouncement {
 public:
  explicit AdvertiserRename(discovery::Advertiser& a) : a_(a) {}
  void rename(const std::string& server_name) override { a_.rename(server_name); }

 private:
  discovery::Advertiser& a_;
};

std::function<std::string()> install_kind(const Services& s) {
  if (!s.updates) return {};
  return [u = s.updates.get()] { return u->install(); };
}

std::function<bool()> you_tube_on(const Services& s) {
  if (!s.trailers) return {};
  return [sw = &s.trailers->you_tube()] { return sw->on(); };
}

}  // namespace

api::ServiceSet service_set(const Services& s) {
  const api::CastOptions cast = cast_options(s.cfg);
  api::ServiceSet d;
  d.mdblist = s.mdblist.get();
  d.lists = s.lists;
  d.ratings = s.ratings.get();
  d.adaptive_hls = s.cfg.transcode.adaptive_hls;
  d.version = std::string(kVersion);
  d.host = s.cfg.updates.host;
  d.log = s.log;
  d.bus = s.bus.get();
  d.net = s.guard;
  // One sign-in link for the frame and every area.
  if (s.auth) d.auth = std::make_shared<api::ServiceSignIn>(s.auth, s.passkeys);
  d.auth_service = s.auth;
  d.passkeys = s.passkeys;
  d.pairings = s.pairings;
  d.restore_keys = s.restore_keys.get();
  d.queries = s.queries.get();
  d.conn = s.pool.get();
  d.settings = s.settings.get();
  d.tmdb = s.tmdb.get();
  d.prober = s.prober.get();
  d.scanner = s.scanner.get();
  d.shares = s.shares.get();
  d.matcher = s.matcher.get();
  d.playback = s.playback.get();
  d.subtitles = api::subtitle_converter(s.subtitles);
  d.subtitle_cache = s.subtitles.get();
  d.keyframes = s.keyframes.get();
  d.sidecars = s.sidecars.get();
  d.activity = s.activity.get();
  d.upload_limiter = s.upload.get();
  if (s.activity && s.queries) d.plays = api::tracker_plays(*s.activity, *s.queries, s.log);
  d.watch = s.watch.get();
  d.articles = s.articles.get();
  if (s.images) d.images_dir = s.images->dir();
  d.artwork = s.artwork.get();
  d.default_hw_device = s.cfg.transcode.hw_device;
  d.default_hw_accel = s.cfg.transcode.hw_accel;
  d.remote_admin_config = s.cfg.network.remote_admin;
  d.tmdb_key_from_config = !s.cfg.tmdb.api_key.empty();
  if (s.gate) d.challenge = std::make_shared<GateFacts>(s.gate);
  if (s.upload) d.upload = std::make_shared<api::LimiterPacing>(s.upload);
  if (s.activity) d.paced_plays = std::make_shared<TrackerPacedPlays>(*s.activity);
  if (s.activity) d.running_plays = std::make_shared<TrackerRunningPlays>(*s.activity);
  d.access = s.access.get();
  d.snapshots = s.snapshots.get();
  if (s.live_sessions) d.live_sessions = std::make_shared<LiveSessionStops>(*s.live_sessions);
  if (s.ai_core) d.ai_keys = std::make_shared<CoreAiKeys>(s.ai_core);
  d.ai_gateway = s.ai_gateway;
  d.ai_core = s.ai_core;
  d.ai_viewing = s.ai_viewing;
  d.scene_tracks = aiviewing::scene_tracks_of(s.subtitles, s.online_subtitles.get());
  d.matching = s.matching;
  if (s.images) d.images = s.images->handler();
  d.cast = cast;
  d.hsts = s.cfg.auth.secure_cookies;
  d.data_dir = s.cfg.data_dir;
  d.config_file = s.cfg.file;
  d.install_kind = install_kind(s);
  if (s.matcher) d.tmdb_configured = [m = s.matcher.get()] { return m->configured(); };
  d.you_tube = you_tube_on(s);
  d.you_tube_switch = s.trailers ? &s.trailers->you_tube() : nullptr;
  if (s.announcer) d.announcement = std::make_shared<AdvertiserRename>(*s.announcer);
  d.related = s.related.get();
  d.integrations = s.integrations.get();
  d.integrations_service = s.integrations.get();
  d.recordings = s.dvr.get();
  d.gate = s.gate;
  d.updates = s.updates.get();
  d.segment_detector = s.segment_detector.get();
  d.trickplay = s.trickplay.get();
  d.online_subtitles = s.online_subtitles.get();
  d.live_tv = s.live_tv.get();
  d.live_tv_sessions = s.live_sessions.get();
  d.guide = s.guide.get();
  d.dvr = s.dvr.get();
  if (s.dvr) {
    d.captures = std::make_shared<RecorderCaptures>(*s.dvr);
    d.recordings_in_progress = [r = s.dvr.get()](const Context&) { return r->activity(); };
  }
  d.web_push = s.web_push.get();
  d.plex_sync = s.plex_sync.get();
  d.play_log = s.play_log.get();
  d.watchlists = s.watchlists;
  return d;
}

}  // namespace vc::cmd
