#include "cmd/server/services.h"

namespace vc::cmd {

std::vector<WaitedWorker> shutdown_order(Services& s) {
  // One line per worker; a new service adds its line at its place:
  //   {"live TV listings", …}, {"live sessions", …}, {"playback sessions", …},
  //   {"seek thumbnails", …}, {"recordings", …}, {"ad detection", …},
  //   {"the list refresh", …}, {"the review score fetch", …},
  //   {"new-episode notifications", …},
  return {
      // Its runs and previews call Plex and write watch state until it has stopped.
      {"Plex sync", &s.plex_sync_worker},
      {"Plex sync sending", &s.plex_send_worker},
      // Its fetch writes listings until it has stopped.
      {"live TV listings", &s.guide_worker},
      {"live sessions", &s.live_sessions_worker},
      {"playback sessions", &s.playback_worker},
      // Its refreshes call the apps, never the other services.
      {"the integrations refresher", &s.integrations_worker},
      // Its ticks ask the scanner for paths until it has stopped.
      {"the delete rescans", &s.rescans_worker},
      // Its pass writes rows and runs FFmpeg until it has stopped.
      {"seek thumbnails", &s.trickplay_worker},
      // Its captures write files and rows until it has stopped; running
      // recordings stay "recording" for the next start.
      {"recordings", &s.dvr_worker},
      // Its pass runs FFmpeg and writes segments until it has stopped.
      {"ad detection", &s.ad_detector_worker},
      // Its reaper finishes play rows until it has stopped.
      {"the activity tracker", &s.activity_worker},
      {"the session reaper", &s.session_reaper},
      // Its pass writes fetched lists until it has stopped.
      {"the list refresh", &s.lists_worker},
      {"the review score fetch", &s.ratings_worker},
      // Their batches write title rows until they have stopped.
      {"the trailer refresher", &s.trailers_worker},
      {"the related-titles refresher", &s.related_worker},
      {"new-episode notifications", &s.web_push_sender},
      // Its library runs write to the database until they have stopped.
      {"the metadata matcher", &s.matcher_worker},
      // Its rebuilds write visible titles until it has stopped.
      {"the viewer-limits watcher", &s.limits_watcher},
      {"the planner statistics", &s.planner_stats},
      {"the catalogue warm-up", &s.catalogue_warmup},
      // It only reads; its statement stops when asked.
      {"the database check", &s.database_check},
      // Its pass writes segments until it has stopped.
      {"the segment detector", &s.segment_detector_worker},
      // Its scans write to the database until they have stopped.
      {"the scanner", &s.scanner_task},
      // After the workers that log about plays: it stores their last lines.
      {"the play log", &s.play_log_worker},
      // Last of all: it may be writing an archive from the database.
      {"the nightly backup", &s.nightly_backup},
  };
}

}  // namespace vc::cmd
