// Compiled by ctest only (not part of any target): a service set made
// without a service the server always runs must not compile. Built as it
// is, it compiles; with any one member left out (-DWITHOUT_<MEMBER>, each
// listed in the ctest entries of api/CMakeLists.txt) it must fail, and a set
// pointed at no service at all fails too (-DPOINTED_AT_NOTHING).
#include "aiviewing/state.h"
#include "aiviewing/tracks.h"
#include "api/assembly.h"
#include "auth/service.h"
#include "api/frame/admin_audit.h"
#include "api/frame/links_off.h"
#include "api/frame/viewer_link.h"
#include "api/integrations/integrations_routes.h"
#include "auth/service.h"
#include "base/time.h"
#include "dvr/records.h"
#include "netguard/guard.h"
#include "offline/transfers.h"
#include "onlinesubs/automatic_plays.h"
#include "playstart/local_status.h"

vc::api::ServiceSet made() {
  return {
#ifndef WITHOUT_MDBLIST
      .mdblist = vc::api::mdblist_off(),
#endif
#ifndef WITHOUT_LISTS
      .lists = vc::api::no_lists(),
#endif
#ifndef WITHOUT_RATINGS
      .ratings = vc::api::scores_off(),
#endif
      .version = "1",
#ifndef WITHOUT_BUS
      .bus = vc::api::unheard_bus(),
#endif
#ifndef WITHOUT_NET
      .net = std::shared_ptr<vc::netguard::Guard>(vc::netguard::Guard::Default()),
#endif
#ifndef WITHOUT_AUTH
      .auth = vc::api::sign_in_off(),
#endif
#ifndef WITHOUT_AUTH_SERVICE
      .auth_service = vc::api::no_sign_in(),
#endif
#ifndef WITHOUT_PASSKEYS
      .passkeys = *vc::api::no_sign_in().passkeys(),
#endif
#ifndef WITHOUT_PAIRINGS
      .pairings = *vc::api::no_sign_in().pairings(),
#endif
#ifndef WITHOUT_RESTORE_KEYS
      .restore_keys = vc::api::no_restore_keys(),
#endif
#ifndef WITHOUT_QUERIES
      .queries = vc::api::no_database(),
#endif
#ifndef WITHOUT_CONN
      .conn = vc::api::no_pool(),
#endif
#ifndef WITHOUT_SETTINGS
      .settings = vc::api::no_settings(),
#endif
#ifndef WITHOUT_TMDB
      .tmdb = vc::api::no_tmdb(),
#endif
#ifndef WITHOUT_PROBER
      .prober = vc::api::prober_off(),
#endif
#ifndef WITHOUT_SCANNER
      .scanner = vc::api::scanner_off(),
#endif
#ifndef WITHOUT_SHARES
      .shares = vc::api::no_share_keeper(),
#endif
#ifndef WITHOUT_MATCHER
      .matcher = vc::api::matcher_off(),
#endif
#ifndef WITHOUT_PLAYBACK
      .playback = vc::api::transcoder_off(),
#endif
#ifndef WITHOUT_SUBTITLES
      .subtitles = std::make_shared<vc::api::SubtitleConverterOff>(),
#endif
#ifndef WITHOUT_KEYFRAMES
      .keyframes = vc::api::keyframes_off(),
#endif
#ifndef WITHOUT_SIDECARS
      .sidecars = vc::api::no_sidecar_index(),
#endif
#ifndef WITHOUT_ACTIVITY
      .activity = vc::api::activity_off(),
#endif
#ifndef WITHOUT_UPLOAD_LIMITER
      .upload_limiter = vc::api::upload_policy_off(),
#endif
#ifndef WITHOUT_PLAYS
      .plays = std::make_shared<vc::api::PlaysOff>(),
#endif
#ifndef WITHOUT_WATCH
      .watch = vc::api::no_watch_state(),
#endif
#ifndef WITHOUT_ARTICLES
      .articles = vc::api::articles_skipped(),
#endif
#ifndef WITHOUT_ARTWORK
      .artwork = vc::api::artwork_off(),
#endif
#ifndef WITHOUT_CHALLENGE
      .challenge = std::make_shared<vc::api::ChallengeOff>(),
#endif
#ifndef WITHOUT_UPLOAD
      .upload = std::make_shared<vc::api::UploadPacingOff>(),
#endif
#ifndef WITHOUT_PACED_PLAYS
      .paced_plays = std::make_shared<vc::api::PacedPlaysOff>(),
#endif
#ifndef WITHOUT_ACCESS
      .access = vc::api::no_limits(),
#endif
#ifndef WITHOUT_RUNNING_PLAYS
      .running_plays = std::make_shared<vc::api::RunningPlaysOff>(),
#endif
#ifndef WITHOUT_LIVE_SESSIONS
      .live_sessions = std::make_shared<vc::api::LiveSessionsOff>(),
#endif
#ifndef WITHOUT_AI_KEYS
      .ai_keys = std::make_shared<vc::api::AiKeysOff>(),
#endif
#ifndef WITHOUT_SEERR
      .seerr = vc::api::seerr_links_off(),
#endif
#ifndef WITHOUT_AI_GATEWAY
      .ai_gateway = vc::api::ai_off(),
#endif
#ifndef WITHOUT_AI_CORE
      .ai_core = vc::api::ai_setup_off(),
#endif
#ifndef WITHOUT_AI_VIEWING
      .ai_viewing = std::make_shared<vc::aiviewing::ViewingState>(),
#endif
#ifndef WITHOUT_SCENE_TRACKS
      .scene_tracks = vc::aiviewing::no_scene_tracks,
#endif
#ifndef WITHOUT_MATCHING
      .matching = vc::api::matching_off(),
#endif
#ifndef WITHOUT_VIEWER
      .viewer = vc::api::viewer_link,
#endif
#ifndef WITHOUT_ADMIN_AUDIT
      .admin_audit = vc::api::admin_audit_logger,
#endif
#ifndef WITHOUT_INSTALL_KIND
      .install_kind = [] { return std::string(); },
#endif
#ifndef WITHOUT_TMDB_CONFIGURED
      .tmdb_configured = [] { return false; },
#endif
#ifndef WITHOUT_YOU_TUBE
      .you_tube = [] { return false; },
#endif
#ifndef WITHOUT_YOU_TUBE_SWITCH
      .you_tube_switch = vc::api::you_tube_off(),
#endif
#ifndef WITHOUT_ANNOUNCEMENT
      .announcement = std::make_shared<vc::api::AnnouncementOff>(),
#endif
#ifndef WITHOUT_CLOCK
      .clock = vc::system_clock(),
#endif
#ifndef WITHOUT_RELATED
      .related = vc::api::no_refresher(),
#endif
#ifndef WITHOUT_INTEGRATIONS
      .integrations = vc::api::deleter_off(),
#endif
#ifndef WITHOUT_INTEGRATIONS_SERVICE
      .integrations_service = vc::api::integrations_off(),
#endif
#ifndef WITHOUT_RECORDINGS
      .recordings = vc::api::recording_files_off(),
#endif
#ifndef WITHOUT_OFFLINE_TRANSFERS
      .offline_transfers = std::make_shared<vc::offline::Transfers>(vc::system_clock()),
#endif
#ifndef WITHOUT_GATE
      .gate = vc::api::sign_in_check_off(),
#endif
#ifndef WITHOUT_UPDATES
      .updates = vc::api::updates_off(""),
#endif
#ifndef WITHOUT_SEGMENT_DETECTOR
      .segment_detector = vc::api::detection_off(),
#endif
#ifndef WITHOUT_TRICKPLAY
      .trickplay = vc::api::thumbnails_off(),
#endif
#ifndef WITHOUT_ONLINE_SUBTITLES
      .online_subtitles = vc::api::online_subtitles_off(),
#endif
#ifndef WITHOUT_AUTOMATIC_SUBTITLES
      .automatic_subtitles = std::make_shared<vc::onlinesubs::AutomaticSubtitlePlays>(),
#endif
#ifndef WITHOUT_LIVE_TV
      .live_tv = vc::api::tuners_off(),
#endif
#ifndef WITHOUT_LIVE_TV_SESSIONS
      .live_tv_sessions = vc::api::sessions_off(),
#endif
#ifndef WITHOUT_GUIDE
      .guide = vc::api::guide_off(),
#endif
#ifndef WITHOUT_DVR
      .dvr = vc::api::recorder_off(),
#endif
#ifndef WITHOUT_RECORDINGS_IN_PROGRESS
      .recordings_in_progress =
          [](const vc::Context&) { return std::vector<vc::dvr::Recording>(); },
#endif
#ifndef WITHOUT_WEB_PUSH
      .web_push = vc::api::web_push_off(),
#endif
#ifndef WITHOUT_PLEX_SYNC
      .plex_sync = vc::api::plex_off(),
#endif
#ifndef WITHOUT_PLAY_LOG
      .play_log = vc::api::play_logs_off(vc::api::no_database()),
#endif
#ifndef WITHOUT_SUBTITLE_CACHE
      .subtitle_cache = vc::api::subtitle_cache_off(),
#endif
#ifndef WITHOUT_CAPTURES
      .captures = std::make_shared<vc::playstart::DvrOff>(),
#endif
#ifndef WITHOUT_WATCHLISTS
      .watchlists = vc::api::no_watchlists(),
#endif
  };
}

// Covers the other way to end up without a service: assigning over a member after the set is made.
// The set comes in by reference, already complete, so this function tests assignment alone and
// does not depend on the switches in made(). One member, the clock, stands for the case. The plain
// build takes the second branch and has to compile, which shows that a failure with
// -DPOINTED_AT_NOTHING comes from the null and not from assigning a pointer as such.
void pointed(vc::api::ServiceSet& set) {
#ifdef POINTED_AT_NOTHING
  // This assignment has to be rejected by the compiler. That is possible because nullptr has a
  // type of its own, which a member can refuse while still taking ordinary pointers. The check
  // reaches no further than the literal: a pointer variable that happens to be null when the
  // program runs has the same type as a good one, so this test says nothing about it.
  set.clock = nullptr;
#else
  // The counterpart that must keep compiling: the same member given the address of a real clock.
  // Tests rely on this form when they put a fake clock into a finished set, as
  // SignedInFrame::deps() does with its own. In made() the clock is passed without taking its
  // address, so between them the two functions hold the member to accepting both forms.
  set.clock = &vc::system_clock();
#endif
}
