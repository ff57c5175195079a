#include "cmd/server/services.h"

#include "api/sign_in_link.h"
#include "api/upload_pacing.h"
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
}  // namespace

api::Deps fill_deps(const Services& s) {
  api::Deps deps;
  deps.adaptive_hls = s.cfg.transcode.adaptive_hls;
  deps.version = std::string(kVersion);
  deps.host = s.cfg.updates.host;
  deps.log = s.log;
  deps.bus = s.bus.get();
  deps.net = s.guard;
  if (s.auth) {
    deps.auth_service = s.auth;
    deps.auth = std::make_shared<api::ServiceSignIn>(s.auth);
  }
  deps.queries = s.queries.get();
  deps.snapshots = s.snapshots.get();
  deps.conn = s.pool.get();
  deps.settings = s.settings.get();
  deps.tmdb = s.tmdb.get();
  deps.prober = s.prober.get();
  deps.scanner = s.scanner.get();
  deps.matcher = s.matcher.get();
  deps.articles = s.articles.get();
  if (s.you_tube) {
    deps.you_tube_switch = s.you_tube.get();
    deps.you_tube = [sw = s.you_tube.get()] { return sw->on(); };
  }
  deps.playback = s.playback.get();
  deps.keyframes = s.keyframes.get();
  deps.sidecars = s.sidecars.get();
  if (s.upload) deps.upload = std::make_shared<api::LimiterPacing>(s.upload);
  if (s.matcher) deps.tmdb_configured = [m = s.matcher.get()] { return m->configured(); };
  deps.access = s.access.get();
  deps.activity = s.activity.get();
  if (s.activity) deps.plays = api::tracker_plays(*s.activity, *s.queries, s.log);
  deps.watch = s.watch.get();
  if (s.activity) deps.paced_plays = std::make_shared<TrackerPacedPlays>(*s.activity);
  deps.default_hw_device = s.cfg.transcode.hw_device;
  deps.default_hw_accel = s.cfg.transcode.hw_accel;
  deps.remote_admin_config = s.cfg.network.remote_admin;
  deps.tmdb_key_from_config = !s.cfg.tmdb.api_key.empty();
  deps.hsts = s.cfg.auth.secure_cookies;
  deps.data_dir = s.cfg.data_dir;
  if (s.images) {
    deps.images_dir = s.images->dir();
    deps.images = s.images->handler();
  }
  deps.config_file = s.cfg.file;
  deps.cast = {s.cfg.cast.enabled,          s.cfg.cast.app_id, s.cfg.cast.url,
               s.cfg.cast.receiver_origins, s.cfg.host,        static_cast<int>(s.cfg.port)};
  return deps;
}

std::vector<WaitedWorker> shutdown_order(Services& s) {
  // One line per worker; a new service adds its line at its place:
  //   {"Plex sync", &s.plex_sync_worker},
  //   {"live TV listings", …}, {"live sessions", …}, {"playback sessions", …},
  //   {"seek thumbnails", …}, {"recordings", …}, {"ad detection", …},
  //   {"the list refresh", …}, {"the review score fetch", …},
  //   {"new-episode notifications", …},
  return {
      {"playback sessions", &s.playback_worker},
      // Its reaper finishes play rows until it has stopped.
      {"the activity tracker", &s.activity_worker},
      {"the session reaper", &s.session_reaper},
      // Its library runs write to the database until they have stopped.
      {"the metadata matcher", &s.matcher_worker},
      // Its rebuilds write visible titles until it has stopped.
      {"the viewer-limits watcher", &s.limits_watcher},
      {"the planner statistics", &s.planner_stats},
      // Its scans write to the database until they have stopped.
      {"the scanner", &s.scanner_task},
      // Last of all: it may be writing an archive from the database.
      {"the nightly backup", &s.nightly_backup},
  };
}

}  // namespace vc::cmd
