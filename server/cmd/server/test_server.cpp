#include "cmd/server/test_server.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "aiviewing/state.h"
#include "aiviewing/tracks.h"
#include "api/frame/admin_audit.h"
#include "api/frame/links_off.h"
#include "api/frame/viewer_link.h"
#include "api/integrations/integrations_routes.h"
#include "api/testing_frame.h"
#include "cmd/server/api_records.h"
#include "cmd/server/phases.h"
#include "config/config.h"
#include "dvr/records.h"
#include "netguard/guard.h"
#include "offline/transfers.h"
#include "onlinesubs/automatic_plays.h"
#include "playstart/local_status.h"
#include "testing/testing.h"

namespace vc::cmd::testing {

namespace {

// A test program without its server cannot test anything: it says why and
// stops.
void must(const Status& st, const char* phase) {
  if (st) return;
  fmt::print(stderr, "the tests' server: {} failed: {}\n", phase, st.error().message());
  std::abort();
}

// SIGTERM and SIGINT blocked in this thread while it lives, so that the
// threads it starts inherit the block: a test's own stop signal
// (StopSignals) then reaches the thread that waits for it instead of a
// server's worker, which would end the program.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t before_{};
};

// Set when the registry below has gone at the program's end: a server that
// goes after it (one held by a static made before the first server, as a
// benchmark's map of fixtures) stops on the spot instead.
constinit std::atomic<bool> leaving_gone{false};

// Fixtures' servers on their way out, each on a thread of its own; the
// ones that have gone are joined as the next arrives, the rest when the
// program ends.
class Leaving {
 public:
  void add(std::unique_ptr<api::testing::TestServer::Phases> phases) {
    std::lock_guard l(mu_);
    std::erase_if(going_, [](Going& g) {
      if (!g.gone->load()) return false;
      g.thread.join();
      return true;
    });
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const StopSignalsBlocked blocked;
    going_.push_back({std::thread([p = std::move(phases), gone]() mutable {
                        p.reset();
                        gone->store(true);
                      }),
                      gone});
  }
  ~Leaving() {
    for (Going& g : going_) g.thread.join();
    leaving_gone = true;
  }

 private:
  struct Going {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  std::mutex mu_;
  std::list<Going> going_;
};

Leaving& leaving() {
  static Leaving l;
  return l;
}

}  // namespace

Services& services_of(api::testing::TestServer& server) {
  return server.phases().s;
}

Services& test_services() {
  static api::testing::TestServer run;
  return services_of(run);
}

api::ServiceSet whole_set() {
  return service_set(test_services());
}

}  // namespace vc::cmd::testing

namespace vc::api::testing {

TestServer::Phases::Phases(TestServerOptions options)
    : data_dir(options.data_dir.empty() ? dir.path() : options.data_dir) {
  const std::map<std::string, std::string, std::less<>> vars{{"VELLUMCAST_DATA_DIR", data_dir},
                                                             {"VELLUMCAST_HOST", "127.0.0.1"}};
  const cmd::testing::StopSignalsBlocked blocked;
  cmd::testing::must(cmd::configure(s, config::map_env(vars)), "configure");
  cmd::testing::must(cmd::open_storage(s, root.context(), cleanups, ""), "open_storage");
  cmd::testing::must(cmd::build_services(s, root.context()), "build_services");
  // The scanner's task is left to the teardown: its watcher notices the
  // stop only at its next poll.
  if (!options.workers) cmd::stop_workers(s, s.shutdown.budget, &s.scanner_task);
}

TestServer::TestServer(TestServerOptions options)
    : phases_(std::make_unique<Phases>(options)), workers_(options.workers) {
  // Made now, so that it outlives every fixture's server.
  if (!workers_) cmd::testing::leaving();
}

TestServer::~TestServer() {
  if (!workers_ && !cmd::testing::leaving_gone) cmd::testing::leaving().add(std::move(phases_));
}

Deps TestServer::set() {
  return cmd::service_set(phases_->s);
}

db::Pool& TestServer::pool() {
  return *phases_->s.pool;
}

db::Queries& TestServer::queries() {
  return *phases_->s.queries;
}

const std::string& TestServer::data_dir() const {
  return phases_->data_dir;
}

Deps version_only(std::string version) {
  return Deps{
      .mdblist = mdblist_off(),
      .lists = no_lists(),
      .ratings = scores_off(),
      .version = version,
      .bus = unheard_bus(),
      .net = std::shared_ptr<netguard::Guard>(netguard::Guard::Default()),
      .auth = sign_in_off(),
      .auth_service = no_sign_in(),
      .passkeys = *no_sign_in().passkeys(),
      .pairings = *no_sign_in().pairings(),
      .restore_keys = no_restore_keys(),
      .queries = no_database(),
      .conn = no_pool(),
      .settings = no_settings(),
      .tmdb = no_tmdb(),
      .prober = prober_off(),
      .scanner = scanner_off(),
      .shares = no_share_keeper(),
      .matcher = matcher_off(),
      .playback = transcoder_off(),
      .subtitles = std::make_shared<SubtitleConverterOff>(),
      .keyframes = keyframes_off(),
      .sidecars = no_sidecar_index(),
      .activity = activity_off(),
      .upload_limiter = upload_policy_off(),
      .plays = std::make_shared<PlaysOff>(),
      .watch = no_watch_state(),
      .articles = articles_skipped(),
      .artwork = artwork_off(),
      .challenge = std::make_shared<ChallengeOff>(),
      .upload = std::make_shared<UploadPacingOff>(),
      .paced_plays = std::make_shared<PacedPlaysOff>(),
      .access = no_limits(),
      .running_plays = std::make_shared<RunningPlaysOff>(),
      .live_sessions = std::make_shared<LiveSessionsOff>(),
      .ai_keys = std::make_shared<AiKeysOff>(),
      .seerr = seerr_links_off(),
      .ai_gateway = ai_off(),
      .ai_core = ai_setup_off(),
      .ai_viewing = std::make_shared<aiviewing::ViewingState>(),
      .scene_tracks = aiviewing::no_scene_tracks,
      .matching = matching_off(),
      .viewer = viewer_link,
      .admin_audit = admin_audit_logger,
      .install_kind = [] { return std::string(); },
      .tmdb_configured = [] { return false; },
      .you_tube = [] { return false; },
      .you_tube_switch = you_tube_off(),
      .announcement = std::make_shared<AnnouncementOff>(),
      .clock = system_clock(),
      .related = no_refresher(),
      .integrations = deleter_off(),
      .integrations_service = integrations_off(),
      .recordings = recording_files_off(),
      .offline_transfers = std::make_shared<offline::Transfers>(system_clock()),
      .gate = sign_in_check_off(),
      .updates = updates_off(std::move(version)),
      .segment_detector = detection_off(),
      .trickplay = thumbnails_off(),
      .online_subtitles = online_subtitles_off(),
      .automatic_subtitles = std::make_shared<onlinesubs::AutomaticSubtitlePlays>(),
      .live_tv = tuners_off(),
      .live_tv_sessions = sessions_off(),
      .guide = guide_off(),
      .dvr = recorder_off(),
      .recordings_in_progress = [](const Context&) { return std::vector<dvr::Recording>(); },
      .web_push = web_push_off(),
      .plex_sync = plex_off(),
      .play_log = play_logs_off(no_database()),
      .subtitle_cache = subtitle_cache_off(),
      .captures = std::make_shared<playstart::DvrOff>(),
      .watchlists = no_watchlists()};
}

Deps whole_server() {
  return cmd::testing::whole_set();
}

}  // namespace vc::api::testing
