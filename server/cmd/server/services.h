// The record of every service serve builds, filled step by step in the
// start-up order (api_records.h makes the API's records from it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/service.h"
#include "activity/tracker.h"
#include "ai/core/core.h"
#include "aiviewing/state.h"
#include "api/frame.h"
#include "artwork/store.h"
#include "auth/pairings.h"
#include "auth/passkeys.h"
#include "auth/restore_keys.h"
#include "auth/service.h"
#include "base/log.h"
#include "base/worker.h"
#include "catalogue/catalogue_snapshot.h"
#include "challenge/gate.h"
#include "cmd/server/shutdown.h"
#include "config/config.h"
#include "db/pool.h"
#include "db/queries.h"
#include "discovery/advertiser.h"
#include "dvr/service.h"
#include "enrich/enricher.h"
#include "events/events.h"
#include "guide/service.h"
#include "http/server.h"
#include "images/cache.h"
#include "integrations/service.h"
#include "lists/service.h"
#include "lists/watchlists.h"
#include "livetv/live_worker.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "matching/service.h"
#include "mdblist/client.h"
#include "metadata/matcher.h"
#include "netguard/guard.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "playback/keyframes/keyframes.h"
#include "playback/sessions/manager.h"
#include "playback/subtitles/converter.h"
#include "playlog/keeper.h"
#include "plexsync/service.h"
#include "probe/probe.h"
#include "ratings/service.h"
#include "related/refresher.h"
#include "scanner/scanner.h"
#include "segments/ad_breaks.h"
#include "segments/detector.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "shares/keeper.h"
#include "sidecars/index.h"
#include "sorting/sorting.h"
#include "tmdb/client.h"
#include "trailers/refresher.h"
#include "trickplay/generator.h"
#include "updates/checker.h"
#include "upload/limiter.h"
#include "watchstate/service.h"
#include "webpush/notices.h"

namespace vc::cmd {

// Everything serve builds, in the order it is built. Later subsystems add
// their service at its place in the order; a service that runs a worker
// keeps the Worker its start returned here.
struct Services {
  config::Config cfg;
  log::Logger log{nullptr};
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<db::Queries> queries;
  // The library snapshots the title pages choose from; they watch the
  // pool's change counters, so they follow every write through it.
  std::unique_ptr<catalogue::CatalogueSnapshots> snapshots;
  std::shared_ptr<const settings::SecretBox> secrets;
  // The share sign-in keeper; inactive unless the server is a Windows service.
  std::unique_ptr<shares::Manager> shares;
  std::unique_ptr<events::Bus> bus;
  std::unique_ptr<settings::Store> settings;
  std::string tmdb_key;
  settings::HardwareChoice hardware;
  std::unique_ptr<tmdb::Client> tmdb;
  std::unique_ptr<watchstate::Service> watch;  // the one writer of watch state
  std::shared_ptr<const lists::Watchlists> watchlists;
  std::unique_ptr<metadata::Matcher> matcher;
  Worker matcher_worker;  // runs matcher->run; joins every library run when it ends
  std::unique_ptr<probe::Prober> prober;
  std::shared_ptr<auth::Service> auth;
  Worker session_reaper;  // deletes lapsed sessions hourly
  // Sign-in protection and the monthly count of metered checks.
  std::unique_ptr<challenge::SettingsKeys> challenge_keys;
  std::unique_ptr<challenge::Meter> meter;
  Worker meter_worker;  // saves the count every minute; joined first at shutdown
  std::shared_ptr<challenge::Gate> gate;
  std::unique_ptr<updates::Checker> updates;
  // The LAN announcement; absent with discovery off or a loopback-only host.
  std::unique_ptr<discovery::Advertiser> announcer;
  Worker announcer_worker;  // goodbyes sent within the shutdown's short grace
  // The passkey part and the pairing desk of the sign-in service, which
  // owns both.
  auth::Passkeys* passkeys = nullptr;
  auth::PairingDesk* pairings = nullptr;
  // The restore-key part of the sign-in service.
  std::unique_ptr<auth::RestoreKeys> restore_keys;
  std::unique_ptr<playback::Manager> playback;
  Worker playback_worker;
  std::unique_ptr<activity::Sessions> activity_sessions;  // the manager, as the tracker sees it
  std::unique_ptr<activity::Tracker> activity;
  Worker activity_worker;                          // closes silent plays, trims old history
  std::unique_ptr<playback::Keyframes> keyframes;  // closed after the shutdown waits
  std::shared_ptr<playback::Subtitles> subtitles;  // closed after the keyframes
  std::unique_ptr<trickplay::Generator> trickplay;
  Worker trickplay_worker;  // runs trickplay->run; waits for its pass
  // The online subtitle client (with or without an API key) and service.
  std::unique_ptr<opensubtitles::Client> opensubtitles;
  std::unique_ptr<onlinesubs::Service> online_subtitles;
  // Plex sync: connections, sign-ins and mapping.
  std::unique_ptr<plexsync::Service> plex_sync;
  Worker plex_sync_worker;  // runs plex_sync->run; joins its previews and runs when it ends
  Worker plex_send_worker;  // runs plex_sync->send_loop: sends watched marks back to Plex
  std::shared_ptr<upload::Limiter> upload;  // paces media sent away from home
  std::unique_ptr<sidecars::Index> sidecars;
  std::unique_ptr<scanner::Scanner> scanner;
  Worker scanner_task;  // runs scanner->run; joins every scan task when it ends
  std::unique_ptr<integrations::Service> integrations;
  Worker integrations_worker;  // runs integrations->run; joins its refreshes when it ends
  Worker rescans_worker;       // the rescans of what deletes through the apps left
  // Absent while scan.detect_segments is off.
  std::unique_ptr<segments::Detector> segment_detector;
  Worker segment_detector_worker;  // runs segment_detector->run; waits for its pass
  // The trailer refresher, owner of the YouTube trailers switch, and the
  // related-titles refresher; each batch writes its titles' rows.
  std::unique_ptr<trailers::Refresher> trailers;
  Worker trailers_worker;
  std::unique_ptr<related::Refresher> related;
  Worker related_worker;
  // The MDBList client (the review scores now, the media lists later) and
  // the review scores with their fetch loop.
  std::unique_ptr<mdblist::Client> mdblist;
  // The list service (shared with the API's row records) and its refresh loop.
  std::shared_ptr<lists::Service> lists;
  Worker lists_worker;  // runs lists->run; waits for its pass's fetches
  std::unique_ptr<ratings::Service> ratings;
  Worker ratings_worker;  // runs ratings->run; its runs write scores until it has stopped
  std::unique_ptr<access::Service> access;
  // Web Push notices of new episodes and their sender loop.
  std::unique_ptr<webpush::Notices> web_push;
  std::unique_ptr<livetv::Service> live_tv;         // the tuners, their lineups, the access rule
  std::unique_ptr<livetv::LiveWorker> live_worker;  // outlives the registry's tasks
  std::unique_ptr<livetv::Sessions> live_sessions;  // the live sessions; closed by its sweep's end
  Worker live_sessions_worker;                      // runs live_sessions->run (the sweep)
  std::unique_ptr<dvr::Service> dvr;                // the recorder's schedule; the one there is
  // The registry as the seek-thumbnail pass asks it (made before the
  // registry): null until the registry exists.
  std::atomic<livetv::Sessions*> live_sessions_busy{nullptr};
  // The recorder, once made: its captures count as work for the idle checks.
  std::atomic<dvr::Service*> dvr_busy{nullptr};
  Worker dvr_worker;  // runs dvr->run, which closes the recorder on its way out
  std::unique_ptr<segments::AdDetector> ad_detector;  // ad breaks in finished recordings
  Worker ad_detector_worker;                          // runs ad_detector->run; waits for its pass
  // TMDB pictures and descriptions for the listings (the guide's hook).
  std::unique_ptr<enrich::Enricher> enricher;
  std::unique_ptr<guide::Service> guide;  // the programme guide's listings
  Worker guide_worker;                    // runs guide->run, the listings loop
  Worker web_push_sender;                 // runs web_push->run; waits for its pass
  Worker limits_watcher;                  // rebuilds visible titles after library events
  // The custom posters, and the pictures for /api/images (custom names from
  // the store, which outlives the cache).
  std::unique_ptr<artwork::Store> artwork;
  std::unique_ptr<images::Cache> images;
  Worker planner_stats;     // refreshes planner statistics after library events
  Worker catalogue_warmup;  // builds the snapshots once the port answers, at low priority,
                            // then drops those nobody asks for
  Worker database_check;    // reads every page of the database once the port answers, at low
                            // priority, so a damaged one shows in the health check
  Worker nightly_backup;
  std::shared_ptr<netguard::Guard> guard;
  std::unique_ptr<sorting::Articles> articles;  // the sort-title article switch
  // The AI features: the key store, the provider client and the gateway
  // (the API and the play-log keeper hold it as their ai::Gateway), with
  // its daily sweep of stray key files and old use counts.
  std::unique_ptr<ai::KeyStore> ai_key_store;
  std::unique_ptr<ai::ProviderClient> ai_provider;
  std::shared_ptr<ai::Core> ai_core;
  std::shared_ptr<ai::Gateway> ai_gateway;
  // Recaps in flight and the viewing features' jobs, waited for by
  // shutdown.stop_ai as "recaps and Tonight".
  std::shared_ptr<aiviewing::ViewingState> ai_viewing;
  Worker ai_sweep;  // joined by shutdown.stop_ai
  // Find matches (the matcher's change log) and its subscription that asks
  // for checks after every match run; both waited for by shutdown.stop_ai.
  std::shared_ptr<matching::Service> matching;
  Worker matching_events;
  // The play-log keeper: installed with the process logger, started with
  // the AI features; its worker stores the last lines at shutdown.
  std::shared_ptr<playlog::Keeper> play_log;
  Worker play_log_worker;
  std::optional<api::Frame> frame;
  std::unique_ptr<http::Server> server;
  ShutdownPlan shutdown;
};

// The workers the shutdown joins, in the order it joins them; workers never
// started are in it too and cost nothing.
std::vector<WaitedWorker> shutdown_order(Services& s);

}  // namespace vc::cmd
