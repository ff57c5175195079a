// Compiled by ctest only (not part of any target): a service set made
// without a service the server always runs must not compile. Built as it
// is, it compiles; with any of -DWITHOUT_<MEMBER> (-DWITHOUT_CLOCK,
// -DWITHOUT_PLEX_SYNC, ...) it must fail, and a set pointed at no service
// at all fails too (-DPOINTED_AT_NOTHING).
#include "api/assembly.h"
#include "base/time.h"

vc::api::ServiceSet made() {
  return {
#ifndef WITHOUT_RATINGS
      .ratings = vc::api::scores_off(),
#endif
      .version = "1",
#ifndef WITHOUT_BUS
      .bus = vc::api::unheard_bus(),
#endif
#ifndef WITHOUT_QUERIES
      .queries = vc::api::no_database(),
#endif
#ifndef WITHOUT_WATCH
      .watch = vc::api::no_watch_state(),
#endif
#ifndef WITHOUT_ARTWORK
      .artwork = vc::api::artwork_off(),
#endif
#ifndef WITHOUT_MATCHING
      .matching = vc::api::matching_off(),
#endif
#ifndef WITHOUT_YOU_TUBE_SWITCH
      .you_tube_switch = vc::api::you_tube_off(),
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
#ifndef WITHOUT_GATE
      .gate = vc::api::sign_in_check_off(),
#endif
#ifndef WITHOUT_SEGMENT_DETECTOR
      .segment_detector = vc::api::detection_off(),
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
#ifndef WITHOUT_WEB_PUSH
      .web_push = vc::api::web_push_off(),
#endif
#ifndef WITHOUT_PLEX_SYNC
      .plex_sync = vc::api::plex_off(),
#endif
  };
}

void pointed(vc::api::ServiceSet& set) {
#ifdef POINTED_AT_NOTHING
  set.clock = nullptr;
#else
  set.clock = &vc::system_clock();
#endif
}
