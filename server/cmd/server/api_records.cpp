#include "cmd/server/api_records.h"

#include "api/sign_in_link.h"
#include "api/upload_pacing.h"
#include "api/viewer_link.h"
#include "api/watch_routes.h"
#include "cmd/server/commands.h"

namespace vc::cmd {

namespace {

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

api::CastOptions cast_options(const config::Config& cfg) {
  return {cfg.cast.enabled,          cfg.cast.app_id, cfg.cast.url,
          cfg.cast.receiver_origins, cfg.host,        static_cast<int>(cfg.port)};
}

std::function<bool()> you_tube_on(const Services& s) {
  if (!s.you_tube) return {};
  return [sw = s.you_tube.get()] { return sw->on(); };
}

// The adapters through which the frame and several areas see a service;
// each is made once so that every record shares it.
struct Links {
  std::shared_ptr<api::SignIn> sign_in;
  std::shared_ptr<api::UploadPacing> upload;
  std::shared_ptr<api::PacedPlays> paced_plays;
};

Links links(const Services& s) {
  Links l;
  if (s.auth) l.sign_in = std::make_shared<api::ServiceSignIn>(s.auth, s.passkeys);
  if (s.upload) l.upload = std::make_shared<api::LimiterPacing>(s.upload);
  if (s.activity) l.paced_plays = std::make_shared<TrackerPacedPlays>(*s.activity);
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
  const api::LimitsDeps limits{.queries = s.queries.get(),
                               .access = s.access.get(),
                               .bus = s.bus.get(),
                               .sign_in = l.sign_in,
                               .articles = s.articles.get(),
                               .log = s.log};
  api::Areas a{
      .system = {.version = std::string(kVersion),
                 .host = s.cfg.updates.host,
                 .net = s.guard,
                 .tmdb_configured = tmdb_configured,
                 .settings = s.settings.get(),
                 .auth = l.sign_in,
                 .cast_app_id = std::move(cast_app)},
      .auth = {.service = s.auth,
               .bus = s.bus.get(),
               .log = s.log,
               .queries = s.queries.get(),
               .sign_in = l.sign_in,
               .limits = limits},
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
                   .you_tube = s.you_tube.get(),
                   .remote_admin_config = s.cfg.network.remote_admin,
                   .tmdb_key_from_config = !s.cfg.tmdb.api_key.empty(),
                   .default_hw_accel = s.cfg.transcode.hw_accel,
                   .default_hw_device = s.cfg.transcode.hw_device,
                   .data_dir = s.cfg.data_dir,
                   .config_file = s.cfg.file,
                   .cast = cast,
                   .log = s.log},
      .preferences = {.queries = s.queries.get(), .bus = s.bus.get()},
      .watch = {.queries = s.queries.get(),
                .watch = s.watch.get(),
                .plays = plays,
                .manager = s.playback.get(),
                .clock = &system_clock(),
                .log = s.log},
      .rows = {.queries = s.queries.get(),
               .articles = s.articles.get(),
               .snapshots = s.snapshots.get()},
      .playback = {.start = {.queries = s.queries.get(),
                             .conn = s.pool.get(),
                             .log = s.log,
                             .clock = system_clock(),
                             .manager = s.playback.get(),
                             .prober = s.prober.get(),
                             .sidecars = api::sidecar_names(s.sidecars.get()),
                             .keyframes = s.keyframes.get(),
                             .tracker = s.activity.get(),
                             .upload = limiter,
                             .watch = s.watch.get(),
                             .preferences = api::play_preferences(s.queries.get()),
                             .adaptive_hls = s.cfg.transcode.adaptive_hls},
                   .auth = s.auth},
      .session_media = {.playback = s.playback.get(),
                        .queries = s.queries.get(),
                        .tracker = s.activity.get(),
                        .upload = l.upload,
                        .paced = l.paced_plays},
      .sort_titles = {.queries = s.queries.get(), .bus = s.bus.get()},
  };
  if (s.queries) {
    a.libraries.emplace(api::LibrariesDeps{.queries = *s.queries,
                                           .log = s.log,
                                           .bus = s.bus.get(),
                                           .scanner = s.scanner.get(),
                                           .matcher = s.matcher.get(),
                                           .settings = s.settings.get(),
                                           .sign_in = l.sign_in.get()});
    a.browse.emplace(api::BrowseDeps{.queries = *s.queries,
                                     .clock = system_clock(),
                                     .articles = s.articles.get(),
                                     .you_tube = you_tube_on(s),
                                     .snapshots = s.snapshots.get()});
    a.search.emplace(api::SearchDeps{.queries = *s.queries, .snapshots = s.snapshots.get()});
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
  return a;
}

}  // namespace

ApiRecords api_records(const Services& s) {
  const Links l = links(s);
  return {.frame = frame_deps(s, l), .areas = areas(s, l)};
}

}  // namespace vc::cmd
