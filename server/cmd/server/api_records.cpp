#include "cmd/server/api_records.h"

#include "ai/core/core.h"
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

// The adapters through which the frame and several areas see a service;
// each is made once so that every record shares it.
struct Links {
  std::shared_ptr<api::SignIn> sign_in;
  std::shared_ptr<api::UploadPacing> upload;
  std::shared_ptr<api::PacedPlays> paced_plays;
  std::shared_ptr<api::Challenge> challenge;
};

Links links(const Services& s) {
  Links l;
  if (s.auth) l.sign_in = std::make_shared<api::ServiceSignIn>(s.auth, s.passkeys);
  if (s.upload) l.upload = std::make_shared<api::LimiterPacing>(s.upload);
  if (s.activity) l.paced_plays = std::make_shared<TrackerPacedPlays>(*s.activity);
  if (s.gate) l.challenge = std::make_shared<GateFacts>(s.gate);
  return l;
}

api::FrameDeps frame_deps(const Services& s, const Links& l) {
  api::FrameDeps f{.version = std::string(kVersion),
                   .log = s.log,
                   .net = s.guard,
                   .auth = l.sign_in,
                   .upload = l.upload,
                   .cast = cast_options(s.cfg),
                   .hsts = s.cfg.auth.secure_cookies,
                   .challenge = l.challenge,
                   .you_tube = you_tube_on(s)};
  if (s.access && s.queries) f.viewer = api::viewer_link(*s.queries, *s.access, s.log);
  if (s.images) f.images = s.images->handler();
  return f;
}

api::Areas areas(const Services& s, const Links& l) {
  const api::CastOptions cast = cast_options(s.cfg);
  std::optional<std::string> cast_app;
  if (cast.enabled) cast_app = cast.app_id;
  std::function<bool()> tmdb_configured;
  if (s.matcher) tmdb_configured = [m = s.matcher.get()] { return m->configured(); };
  std::shared_ptr<api::PlayTracking> plays;
  if (s.activity) plays = api::tracker_plays(*s.activity, *s.queries, s.log);
  upload::Limiter* limiter = s.upload.get();
  // Without the server's list service the API makes its own, which runs no
  // refresh loop and so keeps no caches.
  std::shared_ptr<lists::Service> list_service = s.lists;
  if (!list_service && s.queries)
    list_service = std::make_shared<lists::Service>(
        *s.queries, lists::ServiceOptions{.tmdb = s.tmdb.get(),
                                          .bus = s.bus.get(),
                                          .log = s.log,
                                          .changed = lists::lists_changed_publisher(s.bus.get())});
  const api::LimitsDeps limits{
      .queries = s.queries.get(),
      .access = s.access.get(),
      .bus = s.bus.get(),
      .live_sessions =
          s.live_sessions ? std::make_shared<LiveSessionStops>(*s.live_sessions) : nullptr,
      .sign_in = l.sign_in,
      .articles = s.articles.get(),
      .log = s.log};
  api::Areas a{
      .system = {.version = std::string(kVersion),
                 .host = s.cfg.updates.host,
                 .net = s.guard,
                 .install_kind = install_kind(s),
                 .tmdb_configured = tmdb_configured,
                 .settings = s.settings.get(),
                 .auth = l.sign_in,
                 .challenge = l.challenge,
                 .cast_app_id = std::move(cast_app)},
      .auth = {.service = s.auth,
               .bus = s.bus.get(),
               .log = s.log,
               .queries = s.queries.get(),
               .sign_in = l.sign_in,
               .limits = limits,
               .ai_keys = s.ai_core ? std::make_shared<CoreAiKeys>(s.ai_core) : nullptr,
               .seerr = s.integrations ? api::seerr_links(*s.integrations) : nullptr,
               .passkeys = s.passkeys,
               .net = s.guard,
               .challenge = l.challenge,
               .gateway = s.ai_gateway},
      .limits = limits,
      .events = {.bus = s.bus.get(), .auth = l.sign_in, .net = s.guard},
      .settings = {.settings = s.settings.get(),
                   .conn = s.pool.get(),
                   .tmdb = s.tmdb.get(),
                   .matcher = s.matcher.get(),
                   .scanner = s.scanner.get(),
                   .playback = s.playback.get(),
                   .upload = limiter,
                   .net = s.guard,
                   .sign_in = l.sign_in,
                   .articles = s.articles.get(),
                   .bus = s.bus.get(),
                   .you_tube = s.trailers ? &s.trailers->you_tube() : nullptr,
                   .remote_admin_config = s.cfg.network.remote_admin,
                   .tmdb_key_from_config = !s.cfg.tmdb.api_key.empty(),
                   .default_hw_accel = s.cfg.transcode.hw_accel,
                   .default_hw_device = s.cfg.transcode.hw_device,
                   .data_dir = s.cfg.data_dir,
                   .config_file = s.cfg.file,
                   .cast = cast,
                   .log = s.log,
                   .announcement =
                       s.announcer ? std::make_shared<AdvertiserRename>(*s.announcer) : nullptr,
                   .gate = s.gate,
                   .tracker = s.activity.get(),
                   .auth = s.auth,
                   .mdblist = s.mdblist.get(),
                   .lists = list_service.get(),
                   .ratings = s.ratings.get(),
                   .trickplay = s.trickplay.get(),
                   .online_subtitles = s.online_subtitles.get()},
      .preferences = {.queries = s.queries.get(), .bus = s.bus.get()},
      .watch = {.queries = s.queries.get(),
                .watch = s.watch.get(),
                .plays = plays,
                .manager = s.playback.get(),
                .clock = &system_clock(),
                .log = s.log},
      .rows = {.queries = s.queries.get(),
               .articles = s.articles.get(),
               .snapshots = s.snapshots.get(),
               .settings = s.settings.get(),
               .live_tv = s.live_tv.get(),
               .lists = list_service},
      .playback = {.start = {.queries = s.queries.get(),
                             .conn = s.pool.get(),
                             .log = s.log,
                             .clock = system_clock(),
                             .manager = s.playback.get(),
                             .prober = s.prober.get(),
                             .sidecars = api::sidecar_names(s.sidecars.get()),
                             .keyframes = s.keyframes.get(),
                             .tracker = s.activity.get(),
                             .hints = s.activity ? playstart::tracker_hints(*s.activity) : nullptr,
                             .upload = limiter,
                             .watch = s.watch.get(),
                             .preferences = api::play_preferences(s.queries.get()),
                             .adaptive_hls = s.cfg.transcode.adaptive_hls,
                             .subtitles = s.subtitles.get(),
                             .trickplay = s.trickplay.get(),
                             .online_subtitles = s.online_subtitles.get()},
                   .auth = s.auth,
                   .version = std::string(kVersion),
                   .unreadable = {.queries = s.queries.get(),
                                  .shares = s.shares.get(),
                                  .scanner = s.scanner.get(),
                                  .write_libraries = api::recording_libraries(s.dvr.get())},
                   .live_tv = api::live_tv_plays(s.live_sessions.get()),
                   .dvr = s.dvr ? std::make_shared<RecorderCaptures>(*s.dvr) : nullptr,
                   .recorder = s.dvr.get(),
                   .tuners = s.live_tv.get()},
      .session_media = {.playback = s.playback.get(),
                        .queries = s.queries.get(),
                        .tracker = s.activity.get(),
                        .upload = l.upload,
                        .paced = l.paced_plays,
                        .subtitles = api::subtitle_converter(s.subtitles),
                        .downloads = api::downloaded_subtitles(s.online_subtitles.get())},
      .sort_titles = {.queries = s.queries.get(), .bus = s.bus.get()},
      .posters = {.queries = s.queries.get(),
                  .bus = s.bus.get(),
                  .artwork = s.artwork.get(),
                  .images_dir = s.images ? s.images->dir() : std::string(),
                  .tmdb = s.tmdb.get(),
                  .log = s.log},
      .updates = {.checker = s.updates.get(), .version = std::string(kVersion)},
      .segments = {.queries = s.queries.get(),
                   .conn = s.pool.get(),
                   .detector = s.segment_detector.get(),
                   .log = s.log},
      .trickplay = {.queries = s.queries.get(), .generator = s.trickplay.get()},
      .subtitles = {.queries = s.queries.get(), .online = s.online_subtitles.get()},
  };
  // One registry of automatic subtitle plays, fed by the play start.
  auto automatic = std::make_shared<onlinesubs::AutomaticSubtitlePlays>();
  a.playback.start.automatic_subtitles = automatic;
  a.subtitles.automatic = automatic;
  a.subtitles.auth = s.auth;
  a.subtitles.start.emplace(a.playback.start);
  a.web_push = {.push = s.web_push.get()};
  a.plex = {.plex = s.plex_sync.get(), .sign_in = l.sign_in};
  a.live_tv_guide = {.queries = s.queries.get(), .tuners = s.live_tv.get(), .guide = s.guide.get()};
  a.live_tv_recordings = {
      .queries = s.queries.get(), .recordings = s.dvr.get(), .settings = s.settings.get()};
  a.live_tv_sessions = {
      .queries = s.queries.get(),
      .sessions = s.live_sessions.get(),
      .tuners = s.live_tv.get(),
      .recordings = api::live_recordings(s.dvr.get(),
                                         [d = s.dvr.get()](const Context&) {
                                           return d ? d->activity() : std::vector<dvr::Recording>{};
                                         }),
      .upload = s.upload.get(),
      .adaptive_hls = s.cfg.transcode.adaptive_hls};
  a.live_tv = {.queries = s.queries.get(),
               .tuners = s.live_tv.get(),
               .recordings = s.dvr.get(),
               .sessions = s.live_sessions.get(),
               .sign_in = l.sign_in.get(),
               .cast = cast_options(s.cfg),
               .guide = s.guide.get()};
  a.offline.emplace(api::OfflineDeps{.queries = s.queries.get(),
                                     .settings = s.settings.get(),
                                     .start = a.playback.start,
                                     .media = a.session_media,
                                     .auth = s.auth,
                                     .access = s.access.get(),
                                     .watch = s.watch.get(),
                                     .log = s.log});
  if (s.queries) {
    a.libraries.emplace(api::LibrariesDeps{.queries = *s.queries,
                                           .log = s.log,
                                           .bus = s.bus.get(),
                                           .scanner = s.scanner.get(),
                                           .matcher = s.matcher.get(),
                                           .settings = s.settings.get(),
                                           .sign_in = l.sign_in.get(),
                                           .shares = s.shares.get(),
                                           .recordings = s.dvr.get()});
    a.shares.emplace(api::SharesDeps{.queries = *s.queries,
                                     .shares = s.shares.get(),
                                     .scanner = s.scanner.get(),
                                     .sign_in = l.sign_in.get()});
    a.integrations = api::IntegrationsDeps{.service = s.integrations.get(),
                                           .sign_in = l.sign_in.get(),
                                           .net = s.guard,
                                           .host = s.cfg.host,
                                           .port = static_cast<int>(s.cfg.port)};
    a.requests.emplace(api::RequestsDeps{.queries = *s.queries,
                                         .service = s.integrations.get(),
                                         .tmdb = s.tmdb.get(),
                                         .settings = s.settings.get(),
                                         .recordings = s.dvr.get()});
    a.browse.emplace(api::BrowseDeps{.queries = *s.queries,
                                     .clock = system_clock(),
                                     .articles = s.articles.get(),
                                     .you_tube = you_tube_on(s),
                                     .snapshots = s.snapshots.get(),
                                     .ratings = s.ratings.get(),
                                     .titles = s.integrations.get(),
                                     .requests = s.integrations.get(),
                                     .recordings = s.dvr.get()});
    a.related.emplace(api::RelatedDeps{.queries = *s.queries,
                                       .clock = system_clock(),
                                       .refresher = s.related.get(),
                                       .articles = s.articles.get(),
                                       .snapshots = s.snapshots.get()});
    a.search.emplace(api::SearchDeps{.queries = *s.queries, .snapshots = s.snapshots.get()});
    a.removal.emplace(api::RemovalDeps{.queries = *s.queries, .activity = s.activity.get()});
    a.deleting.emplace(api::DeleteDeps{.queries = *s.queries,
                                       .log = s.log,
                                       .clock = system_clock(),
                                       .settings = s.settings.get(),
                                       .sign_in = l.sign_in.get(),
                                       .integrations = s.integrations.get(),
                                       .recordings = s.dvr.get()});
    a.follows.emplace(
        api::FollowsDeps{.queries = *s.queries, .clock = system_clock(), .bus = s.bus.get()});
    a.screen_rows.emplace(api::ScreenRowsDeps{.queries = *s.queries,
                                              .settings = s.settings.get(),
                                              .bus = s.bus.get(),
                                              .live_tv = s.live_tv.get(),
                                              .lists = list_service,
                                              .articles = s.articles.get(),
                                              .snapshots = s.snapshots.get()});
    a.activity.emplace(api::ActivityDeps{.queries = *s.queries,
                                         .clock = system_clock(),
                                         .log = s.log,
                                         .tracker = s.activity.get(),
                                         .playback = s.playback.get(),
                                         .upload = s.upload.get()});
    a.media_lists.emplace(api::MediaListsDeps{.queries = *s.queries,
                                              .lists = list_service,
                                              .bus = s.bus.get(),
                                              .clock = system_clock(),
                                              .log = s.log,
                                              .tmdb = s.tmdb.get(),
                                              .articles = s.articles.get(),
                                              .snapshots = s.snapshots.get()});
    a.watchlists.emplace(
        api::WatchlistsDeps{.queries = *s.queries, .lists = s.watchlists, .bus = s.bus.get()});
    a.file_stream.emplace(api::FileStreamDeps{.queries = *s.queries,
                                              .activity = s.activity.get(),
                                              .playback = s.playback.get(),
                                              .upload = l.upload,
                                              .paced_plays = l.paced_plays});
  }
  a.passkeys = {.service = s.auth,
                .passkeys = s.passkeys,
                .queries = s.queries.get(),
                .sign_in = l.sign_in,
                .net = s.guard,
                .log = s.log};
  a.pairing = {.service = s.auth, .desk = s.pairings, .bus = s.bus.get(), .log = s.log};
  a.cast = {.service = s.auth, .cast = cast_options(s.cfg), .net = s.guard};
  a.restore_keys = {.service = s.auth,
                    .keys = s.restore_keys.get(),
                    .settings = s.settings.get(),
                    .bus = s.bus.get(),
                    .log = s.log};
  a.ratings = {.queries = s.queries.get(), .ratings = s.ratings.get()};
  a.play_log = {.queries = s.queries.get(), .keeper = s.play_log.get()};
  a.ai = {.gateway = s.ai_gateway,
          .core = s.ai_core,
          .sign_in = l.sign_in,
          .matching = s.matching,
          .queries = s.queries.get(),
          .bus = s.bus.get(),
          .viewing = s.ai_viewing,
          .snapshots = s.snapshots.get(),
          .articles = s.articles.get(),
          .scene_tracks = api::scene_tracks_of(s.subtitles, s.online_subtitles.get()),
          .log = s.log};
  a.ai.requests = s.integrations.get();
  a.ai.tmdb = s.tmdb.get();
  // Tonight over the AI record's services, for Home's rows and both records.
  a.ai.tonight = api::tonight_of(a.ai);
  a.rows.tonight = a.ai.tonight.get();
  if (a.screen_rows) a.screen_rows->tonight = a.ai.tonight.get();
  return a;
}

}  // namespace

ApiRecords api_records(const Services& s) {
  const Links l = links(s);
  return {.frame = frame_deps(s, l), .areas = areas(s, l)};
}

}  // namespace vc::cmd
