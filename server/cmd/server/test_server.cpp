#include "cmd/server/test_server.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "api/frame/links_off.h"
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

// One run of the phases. The clean-ups are declared after the services, so
// the workers stop and the database closes before the services go; the
// workers' context is cancelled before either.
struct Run {
  Run() {
    const std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir.file("data")}, {"VELLUMCAST_HOST", "127.0.0.1"}};
    must(configure(s, config::map_env(vars)), "configure");
    must(open_storage(s, root.context(), cleanups, ""), "open_storage");
    must(build_services(s, root.context()), "build_services");
  }
  ~Run() { root.cancel(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // A test program without its server cannot test anything: it says why
  // and stops.
  static void must(const Status& st, const char* phase) {
    if (st) return;
    fmt::print(stderr, "the tests' server: {} failed: {}\n", phase, st.error().message());
    std::abort();
  }

  vc::testing::TempDir dir;
  CancelSource root{Context{}};
  Services s;
  Cleanups cleanups;
};

}  // namespace

Services& test_services() {
  static Run run;
  return run.s;
}

api::ServiceSet whole_set() {
  return service_set(test_services());
}

}  // namespace vc::cmd::testing

namespace vc::api::testing {

Deps version_only(std::string version) {
  return Deps{
      .ratings = scores_off(),
      .version = std::move(version),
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
      .subtitles = std::make_shared<SubtitleConverterOff>(),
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
      .matching = matching_off(),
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
      .segment_detector = detection_off(),
      .automatic_subtitles = std::make_shared<onlinesubs::AutomaticSubtitlePlays>(),
      .live_tv = tuners_off(),
      .live_tv_sessions = sessions_off(),
      .guide = guide_off(),
      .dvr = recorder_off(),
      .recordings_in_progress = [](const Context&) { return std::vector<dvr::Recording>(); },
      .web_push = web_push_off(),
      .plex_sync = plex_off(),
      .captures = std::make_shared<playstart::DvrOff>()};
}

Deps whole_server() {
  return cmd::testing::whole_set();
}

}  // namespace vc::api::testing
