#include "cmd/server/serve.h"

#include "cmd/server/planner_stats.h"
#include "db/optimize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "activity/config.h"
#include "activity/tracker.h"
#include "aiviewing/state.h"
#include "api/ai/ai_routes.h"
#include "api/ai/matching_routes.h"
#include "api/details/ratings_routes.h"
#include "api/frame.h"
#include "api/frame/upload_pacing.h"
#include "api/livetv/live_tv_session_routes.h"
#include "api/settings/system_routes.h"
#include "apps/app_client.h"
#include "artwork/posters.h"
#include "auth/media_key.h"
#include "auth/pairings.h"
#include "auth/passkeys.h"
#include "auth/service.h"
#include "backup/backup.h"
#include "base/io.h"
#include "base/log_handlers.h"
#include "base/path.h"
#include "base/read_only_folder.h"
#include "challenge/setup.h"
#include "cmd/server/activity_link.h"
#include "cmd/server/api_records.h"
#include "cmd/server/commands.h"
#include "cmd/server/hooks.h"
#include "cmd/server/listen.h"
#include "cmd/server/phases.h"
#include "cmd/server/playback_busy.h"
#include "cmd/server/request_code.h"
#include "cmd/server/scanner_start.h"
#include "cmd/server/services.h"
#include "cmd/server/shutdown.h"
#include "cmd/server/tools.h"
#include "crypto/crypto.h"
#include "db/damage.h"
#include "db/migrate.h"
#include "db/migrated_image.h"
#include "db/pool.h"
#include "db/queries.h"
#include "discovery/advertiser.h"
#include "events/events.h"
#include "http/server.h"
#include "library/library.h"
#include "lists/watchlists.h"
#include "livetv/encoder_trial.h"
#include "livetv/live_worker.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "metadata/matcher.h"
#include "netguard/guard.h"
#include "platform/memory.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/service.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "shares/sealer.h"
#include "sorting/sorting.h"
#include "tmdb/client.h"
#include "tuner/client.h"
#include "tuner/connect_to.h"
#include "updates/checker.h"
#include "webui/webui.h"

namespace vc::cmd {
namespace {

Status make_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), dir).wrap("create " + dir));
  return ok();
}

// The data folder holds the database (password hashes, sessions) and the
// settings key: a folder made here is owner-only whatever the umask.
Status make_data_dir(const std::string& dir) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), dir).wrap("create " + dir));
  if (made && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno, "chmod " + dir));
  return ok();
}

// A database of an earlier version may have been made readable by others;
// it and its WAL and shared-memory files become owner-only. SQLite gives new
// WAL and shared-memory files the database's mode.
Status owner_only_database(const std::string& db) {
  for (const std::string& p : {db, db + "-wal", db + "-shm"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if ((st.st_mode & 0077) != 0 && ::chmod(p.c_str(), st.st_mode & 0700) != 0)
      return fail(Error::from_errno(errno, "chmod " + p));
  }
  return ok();
}

// SQLite opens a file it may not write read-only without a word, a WAL
// database even takes a write lock, and the migrations write nothing once
// they are applied; so a real write (rolled back) is tried before anything
// else, or every later write would answer "attempt to write a readonly
// database".
Status check_writable(const Context& ctx, db::Pool& pool, const std::string& db) {
  Status st = [&]() -> Status {
    auto tx = TRY(pool.begin(ctx));
    auto wrote = tx->exec_context(ctx, "CREATE TABLE main.startup_write_probe (x)");
    TRY(tx->rollback());
    if (!wrote) return fail(wrote.error());
    return ok();
  }();
  if (!st) return fail(st.error().wrap("the database " + db + " cannot be written"));
  return ok();
}

// Owns the services record. When a worker overran the shutdown it is still
// running on services it was handed, so the record is then left to the
// process's exit instead of being freed under it.
struct ServicesHolder {
  std::unique_ptr<Services> services = std::make_unique<Services>();
  ~ServicesHolder() {
    for (const auto& w : shutdown_order(*services))
      if (w.worker->started() && !w.worker->done().closed()) {
        (void)services.release();
        return;
      }
  }
};

// Ensures a provider's base address ends in "/", as its paths are added.
std::string base_address(std::string url) {
  if (!url.empty() && !url.ends_with('/')) url += '/';
  return url;
}

// The key store, the provider client and the gateway publishing
// ai.changed, with the gateway's sweep running until the root ends.
Status start_ai(Services& s, const Context& root) {
  auto keys = ai::KeyStore::open(s.cfg.layout().ai_keys());
  if (!keys) return fail(keys.error().wrap("open the AI key store"));
  s.ai_key_store = std::move(*keys);
  s.ai_provider = std::make_unique<ai::ProviderClient>(
      ai::ProviderOptions{.anthropic_url = base_address(s.cfg.ai.anthropic_url),
                          .openai_url = base_address(s.cfg.ai.openai_url),
                          .google_url = base_address(s.cfg.ai.google_url)});
  s.ai_core = std::make_shared<ai::Core>(
      ai::CoreOptions{.queries = *s.queries,
                      .keys = s.ai_key_store.get(),
                      .provider = s.ai_provider.get(),
                      .log = s.log,
                      .changed = api::ai_changed_publisher(s.bus.get())});
  s.ai_gateway = s.ai_core;
  s.ai_sweep = Worker::start(root, [core = s.ai_core](const Context& c) { core->run(c); });
  s.shutdown.stop_ai = [&s](Worker::SteadyTime deadline) {
    if (!s.ai_sweep.join_until(deadline))
      s.log.warn("the AI keys and use counts did not stop in time");
  };
  return ok();
}

// Find matches after the AI core: the change log of the matcher, a pass of
// the checks after every match run, and its waits after the AI's.
void start_matching(Services& s, const Context& root) {
  events::Bus* bus = s.bus.get();
  s.matching = matching::Service::New(root, {.pool = s.pool.get(),
                                             .queries = *s.queries,
                                             .matcher = s.matcher.get(),
                                             .watch = s.watch.get(),
                                             .settings = s.settings.get(),
                                             .bus = bus,
                                             .gateway = s.ai_gateway,
                                             .run_changed = api::match_run_publisher(bus),
                                             .log = s.log});
  if (auto st = s.matching->stop_left(root); !st)
    s.log.warn("could not end Find matches runs left running", {{"err", st.error()}});
  if (s.matcher) s.matcher->set_changes(s.matching);
  s.matching_events =
      Worker::start(root, [sub = std::make_shared<events::Subscription>(bus->subscribe()),
                           m = s.matching](const Context& c) {
        while (auto ev = sub->next(c)) {
          if (ev->type != metadata::kMatchFinished) continue;
          metadata::MatchFinished fin;
          if (json::from_value(ev->payload(), fin) && fin.library_id != 0)
            m->run_checks(fin.library_id);
        }
      });
  auto before = std::move(s.shutdown.stop_ai);
  s.shutdown.stop_ai = [&s, before = std::move(before)](Worker::SteadyTime deadline) {
    if (before) before(deadline);
    s.matching_events.request_stop();
    if (!s.matching_events.join_until(deadline) || !s.matching->wait_until(deadline))
      s.log.warn("Find matches did not stop in time");
  };
}

// The AI viewing features' state, its jobs under the root; the shutdown
// waits for them after Find matches.
void start_ai_viewing(Services& s, const Context& root) {
  s.ai_viewing = std::make_shared<aiviewing::ViewingState>(root, s.cfg.ffmpeg.ffmpeg);
  auto before = std::move(s.shutdown.stop_ai);
  s.shutdown.stop_ai = [&s, before = std::move(before)](Worker::SteadyTime deadline) {
    if (before) before(deadline);
    if (!s.ai_viewing->done().wait_until(deadline))
      s.log.warn("recaps and Tonight did not stop in time");
  };
}

// The listener task's one report.
// The event bus, the settings store and what start-up reads from it first:
// the TMDB key and the hardware transcoding choice in force.
Status start_foundation(Services& s, const Context& root) {
  s.bus = std::make_unique<events::Bus>();
  s.settings = std::make_unique<settings::Store>(*s.queries, s.secrets, s.log);
  {
    auto key = s.settings->get(root, "tmdb.api_key", s.cfg.tmdb.api_key);
    s.tmdb_key = key ? *key : s.cfg.tmdb.api_key;
  }
  s.hardware = TRY_WRAP(
      s.settings->hardware_preference(root, s.cfg.transcode.hw_accel, s.cfg.transcode.hw_device),
      "hardware preference");
  return ok();
}

// Plex sync; its workers run the import runs and the sending of watched
// marks (waited for first at shutdown).
Status start_plex_sync(Services& s, const Context& root) {
  const config::DataLayout data = s.cfg.layout();
  // Plex sync; a grant folder it cannot make the server's own, or a
  // database it cannot read, stops the start. Its worker runs the import
  // runs and closes the service (previews included) when it ends.
  s.plex_sync = TRY_WRAP(plexsync::Service::create({.queries = *s.queries,
                                                    .watch = s.watch.get(),
                                                    .credentials_dir = data.plex_credentials(),
                                                    .clients_url = s.cfg.plex.clients_url,
                                                    .account_url = s.cfg.plex.account_url,
                                                    .signin_url = s.cfg.plex.signin_url,
                                                    .log = s.log,
                                                    .bus = s.bus.get(),
                                                    .base = root}),
                         "plex");
  s.plex_sync_worker =
      Worker::start(root, [p = s.plex_sync.get()](const Context& c) { p->run(c); });
  s.plex_send_worker =
      Worker::start(root, [p = s.plex_sync.get()](const Context& c) { p->send_loop(c); });
  return ok();
}

// The integrations service: loaded, configured, its hints given to the
// matcher, its refresh and delete rescans started.
Status start_integrations(Services& s, const Context& root) {
  {
    auto made = integrations::Service::create(
        {.queries = *s.queries,
         .box = s.secrets,
         .clock = system_clock(),
         .log = s.log,
         .http = apps::new_http_client(),
         .request_paths =
             [sc = s.scanner.get()](int64_t library_id, std::vector<std::string> paths) {
               sc->request_paths(library_id, std::move(paths));
             },
         .settings = s.settings.get()});
    if (!made) return fail(made.error().wrap("integrations"));
    TRY_WRAP((*made)->load(root), "integrations");
    (*made)->configure(s.tmdb.get(), s.bus.get());
    s.integrations = std::move(*made);
    s.matcher->set_hints([i = s.integrations.get()](const db::Library& lib, const std::string& p) {
      return i->hint(lib, p);
    });
    s.integrations_worker =
        Worker::start(root, [i = s.integrations.get()](const Context& c) { i->run(c); });
    s.rescans_worker =
        Worker::start(root, [i = s.integrations.get()](const Context& c) { i->rescans().run(c); });
  }
  return ok();
}

// The list service; its worker waited for (shutdown_order).
void start_lists(Services& s, const Context& root) {
  s.lists = std::make_shared<lists::Service>(
      *s.queries, lists::ServiceOptions{.tmdb = s.tmdb.get(),
                                        .mdb = *s.mdblist,
                                        .bus = s.bus.get(),
                                        .log = s.log,
                                        .disabled = !s.cfg.lists.enabled,
                                        .changed = lists::lists_changed_publisher(s.bus.get())});
  s.lists_worker = Worker::start(root, [l = s.lists.get()](const Context& c) { l->run(c); });
}

// The catalogue: TMDB, watch state, Plex sync, the matcher, the scanner
// and the integrations, then the refreshers, lists, review scores, limits
// and pictures.
Status start_catalogue(Services& s, const Context& root) {
  const config::DataLayout data = s.cfg.layout();
  {
    tmdb::Client::Options o;
    o.key = s.tmdb_key;
    o.base_url = s.cfg.tmdb.base_url;
    s.tmdb = tmdb::Client::new_with(std::move(o));
  }
  // The watch-state service; finished titles leave the watchlists that
  // drop them once the change is committed.
  s.watchlists = std::make_shared<const lists::Watchlists>(*s.queries, system_clock());
  s.watch = std::make_unique<watchstate::Service>(
      *s.queries,
      watchstate::ServiceOptions{
          .bus = s.bus.get(),
          .log = s.log,
          .leave_watchlists = [&s](const Context& ctx, int64_t user_id, std::string_view item_type,
                                   std::span<const int64_t> item_ids) -> Status {
            return lists::leave_finished(ctx, *s.queries, s.bus.get(), system_clock().now(),
                                         user_id, item_type, item_ids);
          }});
  TRY(start_plex_sync(s, root));
  {
    metadata::MatcherOptions o;
    o.workers = 4;
    o.watch = s.watch.get();
    s.matcher = std::make_unique<metadata::Matcher>(*s.queries, s.tmdb.get(), *s.bus, s.log, o);
    s.matcher_worker = Worker::start(root, [m = s.matcher.get()](const Context& c) { m->run(c); });
  }
  s.prober = std::make_unique<probe::Prober>(s.cfg.ffmpeg.ffprobe);
  s.sidecars = std::make_unique<sidecars::Index>();
  {
    scanner::Options o;
    o.workers = s.cfg.scan.workers;
    o.stable_for = s.cfg.scan.stable_for;
    o.interval = scanner::scan_interval(root, *s.settings, s.cfg.scan.interval);
    o.sidecars = s.sidecars.get();
    o.matches_after = [m = s.matcher.get()] { return m->configured(); };
    o.reach = [k = s.shares.get()](const Context& c, const std::string& p) {
      return k->reach(c, p);
    };
    s.scanner =
        std::make_unique<scanner::Scanner>(*s.queries, *s.prober, *s.bus, s.log, std::move(o));
    s.scanner_task = Worker::start(
        root, [sc = s.scanner.get(), q = s.queries.get(), k = s.shares.get()](const Context& c) {
          start_scanner(c, *q, k, [sc](const Context& run_ctx) { sc->run(run_ctx); });
        });
  }
  TRY(start_integrations(s, root));
  if (s.cfg.scan.detect_segments) {
    segments::DetectorOptions o;
    o.decoder = {.ffmpeg = s.cfg.ffmpeg.ffmpeg, .nice = true};
    o.log = s.log;
    s.segment_detector =
        std::make_unique<segments::Detector>(*s.queries, s.pool.get(), *s.bus, std::move(o));
    s.segment_detector_worker =
        Worker::start(root, [d = s.segment_detector.get()](const Context& c) { d->run(c); });
  }
  // The trailer refresher with its YouTube switch: off only at exactly "0";
  // a read error keeps YouTube trailers on.
  {
    auto stored = s.settings->get(root, "trailers.youtube", "1");
    s.trailers = std::make_unique<trailers::Refresher>(
        *s.queries,
        trailers::RefresherOptions{
            .tmdb = s.tmdb.get(), .on = !stored || trailers::you_tube_on(*stored), .log = s.log});
    s.trailers_worker =
        Worker::start(root, [t = s.trailers.get()](const Context& c) { t->run(c); });
  }
  // The related-titles refresher; pages hand it the titles they find stale.
  s.related = std::make_unique<related::Refresher>(
      *s.queries, related::RefresherOptions{.tmdb = s.tmdb.get(), .log = s.log});
  s.related_worker = Worker::start(root, [r = s.related.get()](const Context& c) { r->run(c); });
  // The MDBList client, with the stored key (none when it cannot be read).
  {
    auto key = s.settings->get(root, "lists.mdblist.api_key", "");
    s.mdblist = mdblist::Client::create(
        {.key = key ? *key : std::string(), .base_url = s.cfg.mdblist.base_url});
  }
  start_lists(s, root);
  // Review scores; its worker waited for (shutdown_order).
  s.ratings = std::make_unique<ratings::Service>(
      *s.queries, ratings::ServiceOptions{.mdb = s.mdblist.get(),
                                          .tmdb = s.tmdb.get(),
                                          .changed = api::ratings_changed_publisher(s.bus.get()),
                                          .fetched = api::ratings_fetched_publisher(s.bus.get()),
                                          .log = s.log,
                                          .changes = &s.pool->changes()});
  if (auto st = s.ratings->load(root); !st)
    s.log.warn("review scores: could not read their settings", {{"err", st.error()}});
  s.ratings_worker = Worker::start(root, [r = s.ratings.get()](const Context& c) { r->run(c); });
  // The viewer-limits service, rebuilt, and its watcher.
  s.access = std::make_unique<access::Service>(*s.queries, s.log);
  if (auto st = s.access->rebuild_all(root); !st)
    s.log.warn("limits: working out what people can see failed", {{"err", st.error()}});
  s.limits_watcher = Worker::start(root, [a = s.access.get(), bus = s.bus.get()](const Context& c) {
    a->watch(c, bus, std::chrono::seconds(2));
  });
  // The artwork store, given to the image cache, then the unused-poster sweep.
  {
    const int stray = artwork::remove_stray_temporaries(data.artwork(), data.images(), Time::now());
    if (stray > 0) s.log.info("removed unfinished picture files", {{"count", stray}});
    s.artwork = std::make_unique<artwork::Store>(artwork::StoreOptions{.dir = data.artwork()});
    s.images = std::make_unique<images::Cache>(
        images::CacheOptions{.dir = data.images(), .base_url = s.cfg.tmdb.image_base_url});
    s.images->with_custom(s.artwork.get());
    if (auto st = artwork::sweep(root, *s.queries, s.artwork.get(), data.images()); !st)
      s.log.warn("could not clear unused posters", {{"err", st.error()}});
  }
  s.planner_stats =
      Worker::start(root, [pool = s.pool.get(), bus = s.bus.get(), log = s.log](const Context& c) {
        keep_planner_stats(c, *pool, *bus, system_clock(), log);
      });
  return ok();
}

// The busy test of the background jobs that give way to viewers (seek
// thumbnails, ad finding), in this order and stopping at the first true
// one: a play the tracker counts, a playback session with work going (a
// held idle session is not a play), a live viewer as an admin's activity
// lists them, a recording being captured. The live sessions and the DVR
// are read through their late-bound references: seek thumbnails are made
// before them.
std::function<bool()> viewers_busy(Services& s) {
  return [t = s.activity.get(), m = s.playback.get(), idle = s.cfg.transcode.idle_timeout,
          live = &s.live_sessions_busy, dvr = &s.dvr_busy] {
    if (t && t->playing() > 0) return true;
    if (m && playback_busy(m->sessions(), system_clock().now(), idle)) return true;
    livetv::Sessions* ls = live->load();
    if (ls && !ls->activity(true, livetv::Owner{}).empty()) return true;
    dvr::Service* d = dvr->load();
    return d && d->active() > 0;
  };
}

// Playback and activity: the manager, the upload limiter, the tracker,
// subtitles, keyframes and seek thumbnails.
Status start_playback(Services& s, const Context& root) {
  const config::DataLayout data = s.cfg.layout();
  s.playback = std::make_unique<playback::Manager>(
      s.cfg.ffmpeg.ffmpeg, s.cfg.transcode.dir, s.cfg.transcode.idle_timeout,
      s.cfg.transcode.max_sessions, s.log, hwdevice::Capabilities{},
      playback::ManagerOptions{.first_segment_wait = s.cfg.transcode.first_segment_wait,
                               .resources = {.max_cache_bytes = s.cfg.transcode.max_cache_bytes,
                                             .max_session_bytes = s.cfg.transcode.max_session_bytes,
                                             .min_free_bytes = s.cfg.transcode.min_free_bytes,
                                             .event_ahead = s.cfg.transcode.event_ahead,
                                             .event_keep_behind = s.cfg.transcode.event_keep_behind,
                                             .vod_ahead = s.cfg.transcode.vod_ahead},
                               .download_limit = s.cfg.transcode.max_download_sessions,
                               .windows_service = platform::running_as_service(),
                               .adapter_scanner = new_adapter_scanner()});
  // In the background: start-up does not wait for the detection.
  s.playback->detect_on_device_in_background(s.hardware.backend, s.hardware.device,
                                             data.transcoder_caps());
  // What an earlier run left in the sessions folder (it may have been
  // killed before it could remove its sessions' folders).
  TRY_WRAP(s.playback->clean(), "clear old transcode sessions");
  s.playback_worker =
      Worker::start(root, [m = s.playback.get()](const Context& ctx) { m->run(ctx); });
  {
    auto policy = TRY_WRAP(
        s.settings->upload(root, s.cfg.network.remote_upload_bps, s.cfg.network.enforce_upload),
        "load remote upload policy");
    s.upload = upload::Limiter::New(policy.bps, policy.enforce, system_clock());
  }
  // The activity tracker; its loop first closes the plays an earlier run
  // left open.
  s.activity_sessions = std::make_unique<PlaybackSessions>(*s.playback);
  s.activity = std::make_unique<activity::Tracker>(activity::TrackerOptions{
      .queries = *s.queries,
      .bus = s.bus.get(),
      .log = s.log,
      .sessions = s.activity_sessions.get(),
      // A play start books remote upload under the
      // play id; the play's end gives it back.
      .on_end = [upload = s.upload](const std::string& play_id) { upload->release(play_id); },
      // A step up away from home needs room under the upload ceiling, with
      // two fifths to spare.
      .upgrade_ready =
          [upload = s.upload](const std::string& play_id, bool remote, int64_t need_bps) {
            if (!remote || !upload->snapshot().enforcing) return true;
            return upload->available(play_id) >= need_bps + need_bps * 2 / 5;
          },
      .config = activity::read_config(root, s.settings.get())});
  s.activity_worker = Worker::start(root, [t = s.activity.get()](const Context& c) { t->run(c); });
  // The subtitle conversion cache (closed after the shutdown waits).
  s.subtitles = std::make_shared<playback::Subtitles>(playback::SubtitlesOptions{
      .ffmpeg = s.cfg.ffmpeg.ffmpeg, .dir = data.subtitles(), .log = s.log});
  // The online subtitle client and service. The API key comes only from
  // the configuration; without one the service stays unavailable.
  s.opensubtitles = opensubtitles::Client::create(
      {.api_key = s.cfg.open_subtitles.api_key,
       .user_agent = std::string(settings::kProductName) + " v" + std::string(kVersion),
       .base_url = s.cfg.open_subtitles.base_url});
  s.online_subtitles = std::make_unique<onlinesubs::Service>(
      onlinesubs::Service::Options{.queries = *s.queries,
                                   .settings = *s.settings,
                                   .client = *s.opensubtitles,
                                   .dir = data.downloaded_subtitles(),
                                   .log = s.log});
  s.online_subtitles->load(root);
  s.log.info("online subtitles", {{"available", s.online_subtitles->available()}});
  // A first play's keyframe list and its packager read the file's index once.
  s.keyframes = std::make_unique<playback::Keyframes>(s.cfg.ffmpeg.ffprobe, data.keyframes(), s.log,
                                                      s.playback->mp4_tables());
  // Seek thumbnails; the pass stops and is waited for at shutdown.
  {
    std::string enabled = "1";
    if (s.settings) enabled = s.settings->get(root, "trickplay.enabled", "1").value_or("1");
    s.trickplay = std::make_unique<trickplay::Generator>(
        *s.queries, s.bus.get(),
        trickplay::GeneratorOptions{
            .ffmpeg = s.cfg.ffmpeg.ffmpeg,
            .dir = data.trickplay(),
            .enabled = enabled != "0",
            .tone_mapping =
                [m = s.playback.get()] {
                  const hwdevice::Capabilities caps = m->current_caps();
                  return trickplay::ToneMapping{.cpu = caps.zscale, .dovi = caps.dovi_tone_map};
                },
            // Work going pauses the pass; a held idle session does not.
            .busy = viewers_busy(s),
            .changes = &s.pool->changes(),
            .log = s.log,
        });
    s.trickplay_worker =
        Worker::start(root, [g = s.trickplay.get()](const Context& c) { g->run(c); });
  }
  return ok();
}

// Sign-in: the switch, the bot-check meter and sign-in protection come
// first so that the sign-in service is built whole with them; then the
// media-token key, the session reaper and the nightly backup.
Status start_sign_in(Services& s, const Context& root) {
  // The restore-key switch: exactly "0" is off, and so is a failed read,
  // until Settings saves the switch.
  const bool restore_keys_off = auth::restore_keys_off_at_start(root, *s.settings, s.log);
  // The bot-check meter, counted from zero when its count cannot be read.
  s.challenge_keys = std::make_unique<challenge::SettingsKeys>(*s.settings);
  s.meter = std::make_unique<challenge::Meter>(challenge::Meter::kFree,
                                               std::string(challenge::Meter::kKey),
                                               s.challenge_keys.get(), system_clock());
  if (auto st = s.meter->load(root); !st)
    s.log.warn("could not read this month's reCAPTCHA check count; counting from zero",
               {{"err", st.error()}});
  s.meter_worker = Worker::start(root, [m = s.meter.get()](const Context& c) { m->run(c); });
  s.shutdown.meter = &s.meter_worker;
  // The root context has ended by then; the save gets what is left of the
  // shutdown budget.
  s.shutdown.flush_meter = [m = s.meter.get()](SteadyTime deadline) -> Status {
    CancelSource budget(Context::background(), deadline);
    return m->flush(budget.context());
  };
  // Sign-in protection: the server does not start without the keys it may
  // be meant to have.
  s.gate =
      TRY(challenge::sign_in_protection(root, *s.challenge_keys, s.meter.get(), s.log, s.cfg.auth));
  // The sign-in service, whole: its lifetimes, the bot check, the
  // restore-key switch, its passkey part and its pairing desk.
  s.auth = std::make_shared<auth::Service>(
      *s.queries, system_clock(),
      auth::ServiceOptions{.session_ttl = s.cfg.auth.session_ttl,
                           .secure_cookies = s.cfg.auth.secure_cookies,
                           .device_ttl = s.cfg.auth.device_session_ttl,
                           .challenge = s.gate,
                           .restore_keys_off = restore_keys_off,
                           .passkeys = auth::PasskeyPart{.off = s.cfg.auth.passkeys.disabled},
                           .pairings = true});
  s.passkeys = s.auth->passkeys();
  s.pairings = s.auth->pairings();
  s.restore_keys =
      std::make_unique<auth::RestoreKeys>(*s.auth, *s.passkeys, *s.queries, system_clock());
  // Before listening, so the first request already signs and verifies
  // with the stored key and tokens handed out before a restart still work.
  TRY(auth::load_media_key(root, *s.auth, *s.settings));
  s.session_reaper = s.auth->start_reaper(root, s.log);
  if (TRY_WRAP(s.auth->setup_required(root), "count accounts"))
    s.log.info("no accounts yet: open the web UI to create the first admin");

  // The nightly backup.
  s.nightly_backup = backup::start_nightly(root, *s.pool, s.cfg.data_dir, s.cfg.file,
                                           backup_keep_count(*s.settings), s.log);
  return ok();
}

// Live TV: the tuner service and the live sessions (waited for).
Status start_live_tv(Services& s, const Context& root) {
  // The live TV service; the live sessions come later (waited for).
  {
    auto redirect = TRY(tuner::parse_connect_to(s.cfg.live_tv.connect_to));
    for (const auto& e : redirect)
      s.log.warn("live TV tuner connections redirected", {{"entry", e.text}});
    if (!redirect.empty())
      tuner::set_package_transport(
          tuner::make_transport({.connect_to = tuner::connect_to(std::move(redirect))}));
    s.live_tv = std::make_unique<livetv::Service>(
        *s.queries, *s.settings, [](std::string_view a) { return tuner::Client::New(a); });
  }
  // The live sessions: one worker each, their folders under the sessions
  // root's "live", the sweep each second; the storage check stops them too.
  {
    const std::string live_dir =
        (std::filesystem::path(s.playback->sessions_root()) / "live").string();
    livetv::WorkerOptions w{
        .ffmpeg = s.cfg.ffmpeg.ffmpeg, .ffprobe = s.cfg.ffmpeg.ffprobe, .dir = live_dir};
    w.start_deadline = s.cfg.live_tv.start_deadline;
    w.stall_limit = s.cfg.live_tv.stall_limit;
    w.inspect_budget = s.cfg.live_tv.inspect_budget;
    w.open = [t = s.live_tv.get()](const Context& ctx, const livetv::LiveSession& ls) {
      return t->open_live_tuner(ctx, ls.address, ls.device_id, ls.path);
    };
    w.reserve = [m = s.playback.get()](const Context& ctx) { return m->reserve_live(ctx); };
    w.capabilities = [m = s.playback.get()](const Context& ctx) {
      return m->capabilities_context(ctx);
    };
    w.encoder = [ffmpeg = s.cfg.ffmpeg.ffmpeg](const Context& ctx, bool has_profile,
                                               const hwdevice::Capabilities& caps) {
      return livetv::select_live_encoder(ctx, ffmpeg, has_profile, caps);
    };
    w.record_start = [m = s.playback.get()](playback::StartRecord r) {
      m->starts().add(std::move(r));
    };
    s.live_worker = std::make_unique<livetv::LiveWorker>(std::move(w));
    livetv::SessionOptions so;
    so.admit_storage = [m = s.playback.get()] { return m->storage().admit(); };
    so.validate = api::live_sign_in(*s.auth, *s.access);
    so.dir = live_dir;
    so.automatic_start_deadline = s.cfg.live_tv.start_deadline;
    so.remove_dir = [m = s.playback.get(), log = s.log](const std::string& folder) {
      if (auto st = m->storage().remove_output_dir(folder); !st)
        log.warn("live session folder not removed", {{"folder", folder}, {"err", st.error()}});
    };
    // Upload pacing: a client away from home (or behind a proxy) books the
    // quality step's rate with a quarter and half a megabit to spare,
    // until the session ends.
    so.on_admit = [upload = s.upload](const Context& ctx, std::string_view id,
                                      std::string_view quality) -> Status {
      if (!upload || !api::remote_upload(ctx)) return {};
      const int64_t b = livetv::quality_caps(quality).bitrate;
      auto booking = TRY(upload->reserve(id, b + (b + 500'000) / 4 + 500'000));
      booking.keep();
      return {};
    };
    so.on_end = [upload = s.upload](std::string_view id) {
      if (upload) upload->release(id);
    };
    so.live_slot_free = [m = s.playback.get()] { return m->live_slot_free(); };
    so.share_sources = s.cfg.live_tv.share_sources;
    so.ffprobe = s.cfg.ffmpeg.ffprobe;
    // An automatic session's outputs book the rate their step needs, for
    // a client away from home.
    so.on_admit_demand = [upload = s.upload](const Context&, std::string_view id, int64_t bps,
                                             bool remote) -> Status {
      if (!upload || !remote) return {};
      auto booking = TRY(upload->reserve(id, bps));
      booking.keep();
      return {};
    };
    s.live_sessions = std::make_unique<livetv::Sessions>(
        *s.live_tv, *s.queries, std::move(so),
        [w = s.live_worker.get()](livetv::Sessions& reg,
                                  const std::shared_ptr<livetv::LiveSession>& ls) {
          w->run(reg, ls);
        });
    s.live_sessions_busy.store(s.live_sessions.get());
    s.playback->storage().set_live_cache(
        live_dir,
        [ls = s.live_sessions.get()](const std::string& id) { ls->stop_for_storage(id); });
    s.live_sessions_worker =
        Worker::start(root, [ls = s.live_sessions.get()](const Context& c) { ls->run(c); });
  }
  return ok();
}

// The DVR after the live sessions, its hints after the integrations'.
Status start_dvr(Services& s, const Context& root) {
  // The recorder's schedule (the capture loop waited for); the guide hands
  // it every save of new listings.
  s.dvr = TRY(dvr::Service::create(
      *s.queries, *s.settings, *s.live_tv,
      {.log = s.log,
       .bus = s.bus.get(),
       .sessions = s.live_sessions.get(),
       .scan =
           [sc = s.scanner.get()](int64_t library_id, std::vector<std::string> paths) {
             sc->request_paths(library_id, std::move(paths));
           },
       .watch = s.watch.get()}));
  s.dvr_busy.store(s.dvr.get());
  // Recorded files name their title to the matcher after the integrations do.
  {
    std::vector<metadata::Hints> hints;
    if (s.integrations)
      hints.push_back([i = s.integrations.get()](const db::Library& lib, const std::string& p) {
        return i->hint(lib, p);
      });
    hints.push_back([d = s.dvr.get()](const db::Library& lib, const std::string& p) {
      return d->hint(lib, p);
    });
    if (s.matcher) s.matcher->set_hints(metadata::chain_hints(std::move(hints)));
  }
  // Here: the DVR (waited for).
  s.dvr_worker = Worker::start(root, [d = s.dvr.get()](const Context& c) { d->run(c); });
  return ok();
}

void start_ad_detection(Services& s, const Context& root) {
  // The ad-break detector (waited for): always made, it works only while
  // the recording settings ask for ad finding, and pauses while anything
  // plays, a live session runs, a recording is captured or the data
  // folder runs short of space.
  s.ad_detector = std::make_unique<segments::AdDetector>(
      *s.queries, s.pool.get(), s.bus.get(), s.log,
      segments::AdOptions{
          .ffmpeg = s.cfg.ffmpeg.ffmpeg,
          .candidates = [d = s.dvr.get()](const Context& c) { return d->ad_candidates(c); },
          .enabled =
              [d = s.dvr.get()](const Context& c) {
                auto settings = d->settings(c);
                return settings && settings->find_ads;
              },
          .gate = {.busy = viewers_busy(s), .dir = s.cfg.data_dir, .min_free = uint64_t{5} << 30}});
  s.ad_detector_worker =
      Worker::start(root, [a = s.ad_detector.get()](const Context& c) { a->run(c); });
}

Status start_guide(Services& s, const Context& root) {
  // The programme guide; its loop runs until the root context ends.
  {
    const config::DataLayout data = s.cfg.layout();
    for (const auto* u :
         {&s.cfg.live_tv.listings_base_url, &s.cfg.live_tv.listings_picture_base_url})
      if (!u->empty()) s.log.warn("live TV listings address configured", {{"url", *u}});
    // TMDB pictures and descriptions for the listings: the guide runs a
    // pass after every fetch, switched by its own TMDB setting.
    s.enricher = TRY(enrich::Enricher::create(
        {.q = *s.queries,
         .tmdb = s.tmdb.get(),
         .log = s.log,
         .on = [&guide = s.guide](const Context& c) { return guide && guide->tmdb(c); }}));
    s.guide = TRY(guide::Service::create(
        *s.queries, *s.settings, *s.live_tv,
        {.log = s.log,
         .listings_base_url = s.cfg.live_tv.listings_base_url,
         .picture_base_url = s.cfg.live_tv.listings_picture_base_url,
         .art_dir = data.live_tv_art(),
         .enrich = [e = s.enricher.get()](const Context& c) { return e->enrich(c); },
         .bus = s.bus.get()}));
    s.live_tv->on_lineup([g = s.guide.get()](const Context& c) { g->lineup_changed(c); });
    s.guide->on_saved([d = s.dvr.get(), log = s.log](const Context& c) {
      if (auto st = d->reconcile(c); !st)
        log.warn("recording schedule refresh failed", {{"err", st.error()}});
    });
    s.guide_worker = Worker::start(root, [g = s.guide.get()](const Context& c) { g->run(c); });
  }
  return ok();
}

// Network services: the LAN announcement, the update checker, live TV,
// the DVR, ad detection, the programme guide and the network guard.
Status start_network(Services& s, const Context& root) {
  // The LAN announcement, while network.discovery is on and the server is
  // reachable from the network at all; a responder that cannot start is
  // logged and the server goes on without it.
  if (s.cfg.network.discovery && !loopback_only(s.cfg.host)) {
    const std::string id = TRY_WRAP(s.settings->server_id(root), "server id");
    auto adv = discovery::Advertiser::New({.id = id,
                                           .name = s.settings->server_name(root),
                                           .version = std::string(kVersion),
                                           .api_level = api::kApiLevel,
                                           .port = static_cast<uint16_t>(s.cfg.port)},
                                          s.log);
    if (!adv) {
      s.log.warn("local network announcement unavailable", {{"err", adv.error()}});
    } else {
      s.announcer = std::move(*adv);
      s.announcer_worker =
          Worker::start(root, [a = s.announcer.get()](const Context& c) { a->run(c); });
      s.shutdown.announcer = &s.announcer_worker;
    }
  }
  // The update checker; it fetches only when an admin asks.
  s.updates = std::make_unique<updates::Checker>(
      updates::Options{.url = s.cfg.updates.enabled ? s.cfg.updates.url : "",
                       .version = std::string(kVersion),
                       .install = s.cfg.updates.install});
  TRY(start_live_tv(s, root));
  TRY(start_dvr(s, root));
  start_ad_detection(s, root);
  TRY(start_guide(s, root));
  s.guard = netguard::Guard::New(s.cfg.network.trusted_proxy_prefixes, s.cfg.network.admin_prefixes,
                                 s.cfg.network.admin_excluded);
  {
    auto remote =
        TRY_WRAP(s.settings->get(root, "network.remote_admin", "1"), "read remote admin setting");
    s.guard->set_remote_admin(remote != "0");
    if (s.cfg.network.remote_admin) s.guard->set_remote_admin(*s.cfg.network.remote_admin);
  }
  return ok();
}

void start_web_push(Services& s, const Context& root) {
  // Web push (waited for): the sender's first pass comes a minute from now.
  s.web_push =
      std::make_unique<webpush::Notices>(webpush::NoticesOptions{.queries = *s.queries,
                                                                 .settings = *s.settings,
                                                                 .access = s.access.get(),
                                                                 .log = s.log,
                                                                 .subject = s.cfg.webpush.subject});
  s.web_push_sender = Worker::start(root, [w = s.web_push.get()](const Context& c) { w->run(c); });
}

// The AI features (Find matches, the viewing features, the play log), web
// push and the sort-title article switch.
Status start_ai_and_notices(Services& s, const Context& root) {
  // The AI features (their stop goes to s.shutdown.stop_ai); the gateway
  // reads its switches on every call, so AI stays off until an admin turns
  // it on.
  if (auto st = start_ai(s, root); !st) return fail(st.error().wrap("start the AI features"));
  start_matching(s, root);
  start_ai_viewing(s, root);
  s.play_log->start(playlog::Options{.queries = *s.queries,
                                     .resolve =
                                         [m = s.playback.get()](const std::string& session) {
                                           auto found = m->get(session);
                                           return found ? (*found)->play_id : std::string();
                                         },
                                     .bus = s.bus.get(),
                                     .gateway = s.ai_gateway,
                                     .log = s.log});
  s.play_log_worker = Worker::start(root, [k = s.play_log.get()](const Context& c) { k->run(c); });
  start_web_push(s, root);
  {
    // A read error counts as the default: only exactly "0" keeps articles.
    auto skip = s.settings->get(root, "sort.skip_articles", "1");
    s.articles = sorting::new_articles(!skip || *skip != "0");
  }
  return ok();
}

// The listener task's one report.
struct ListenerReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  bool done = false;
};

// Listeners: the request base context, the HTTP server on the port once
// every service exists, and the wait until the root context ends (no
// error) or the listener fails (its error, with no orderly shutdown).
Status serve_until_stopped(Services& s, const CancelSource& root, CancelSource& requests,
                           Cleanups& cleanups, ProcessValues& process, bool service_mode) {
  cleanups.add([&requests] { requests.cancel(); });
  http::ServerOptions hopts;
  hopts.host = s.cfg.host;
  hopts.port = static_cast<uint16_t>(s.cfg.port);
  hopts.read_header_timeout = std::chrono::seconds(10);
  hopts.idle_timeout = std::chrono::seconds(120);
  hopts.write_timeout = std::chrono::seconds(30);
  hopts.base_context = requests.context();
  hopts.on_io_thread = [router = s.frame->router.get()](const http::Request& req) {
    return router->on_io_thread(req);
  };
  // A film's bytes to a client that stopped reading hold their worker until
  // the write deadline: media has a budget of its own, so a burst of such
  // clients cannot hold up anyone's small requests.
  hopts.media = [router = s.frame->router.get()](const http::Request& req) {
    const api::RouteFacts facts = router->match(req).facts;
    return facts.media && facts.streamed;
  };
  // A player's report sent as its page closes is still stored: its client
  // is gone before the request is run.
  hopts.outlives_client = [router = s.frame->router.get()](const http::Request& req) {
    if (req.method() == "GET" || req.method() == "HEAD") return false;
    return router->match(req).facts.outlives_client;
  };

  // Start-up ran code from all over the program once; let go of those pages
  // (and the heap it freed) so the idle server is small. The digests every
  // request takes are looked up first, so that requests run only the
  // digests' own code.
  crypto::prepare();
  s.log.debug("start-up memory released", {{"bytes", platform::release_unused_memory()}});

  auto report = std::make_shared<ListenerReport>();
  ListenOptions lopts;
  lopts.service = service_mode;
  lopts.port_switch = &process.port_switch;
  lopts.held_by_other = platform::port_held_by_other;
  std::thread listener([&, report] {
    auto finish = [&](std::optional<Error> err) {
      {
        std::lock_guard lock(report->mu);
        report->err = std::move(err);
        report->done = true;
      }
      report->cv.notify_all();
    };
    const Context& rc = root.context();
    auto l = listen(rc, s.cfg.host, hopts.port, s.cfg.data_dir, s.log, lopts);
    if (!l) {
      if (rc.done()) return finish(std::nullopt);
      return finish(l.error());
    }
    const std::string addr = l->address();
    auto server = http::Server::create(hopts, std::move(*l), s.frame->router->handler());
    if (!server) return finish(server.error());
    s.server = std::move(*server);
    s.log.info("server listening",
               {{"addr", addr}, {"version", kVersion}, {"data_dir", s.cfg.data_dir}});
    // What the routes keep (the catalogue snapshots, Home's file totals)
    // built now, below the requests' priority, rather than by the first
    // request of each kind; then, until the stop, the snapshots nobody asks
    // for dropped.
    s.catalogue_warmup = Worker::start(rc, [frame = &*s.frame, snapshots = s.snapshots.get(),
                                            log = s.log](const Context& c) {
      platform::lower_thread_priority();
      if (auto st = frame->warm(c); !st)
        log.warn("catalogue warm-up failed; requests build what they need", {{"err", st.error()}});
      // The builds ran the reading and sorting code of the whole catalogue
      // once: let go of it, keeping the requests' own.
      log.debug("warm-up code released", {{"bytes", keep_request_code()}});
      // Nothing kept is dropped before it has gone unasked for as long as
      // Home is kept warm.
      if (auto st = frame->keep_warm ? frame->keep_warm(c) : ok(); !st)
        log.warn("Home warm-up failed; the first Home reads what it needs", {{"err", st.error()}});
      snapshots->drop_idle_until(c);
    });
    // Start-up read only a few pages; a damaged one elsewhere would show
    // only when someone's screen reads it, as that screen failing. Every
    // page is read once, below the requests' priority and on a lean page
    // cache, and damage found shows in the health check.
    s.database_check = Worker::start(rc, [pool = s.pool.get(), log = s.log](const Context& c) {
      platform::lower_thread_priority();
      if (auto st = db::check_pages(c, *pool); !st && !c.done())
        log.error("the database file is damaged; restore it from a backup", {{"err", st.error()}});
    });
    finish(std::nullopt);
  });

  // Wait for the stop, or for the listener to fail.
  {
    auto wake = root.context().on_done([report] {
      std::lock_guard lock(report->mu);
      report->cv.notify_all();
    });
    std::unique_lock lock(report->mu);
    report->cv.wait(lock, [&] { return root.context().done() || (report->done && report->err); });
  }
  listener.join();
  if (report->err) return fail(*report->err);
  return ok();
}

// The shutdown plan: what the orderly end cancels, shuts, waits for and
// closes, in its order (shutdown.h).
void plan_shutdown(Services& s, CancelSource& requests) {
  s.shutdown.cancel_requests = [&requests] { requests.cancel(); };
  s.shutdown.http_shutdown = [&s](SteadyTime deadline) -> Status {
    return s.server ? s.server->shutdown(deadline) : ok();
  };
  s.shutdown.workers = shutdown_order(s);
  s.shutdown.close_caches = {[&s] { s.keyframes->close(); }, [&s] { s.subtitles->close(); }};
  s.shutdown.close_database = [&s] { s.pool->close(); };
}

// A start-up step refused in a data folder the server may not write says
// so first: its own words name only the file it met ("create …/transcode:
// Permission denied"). The database's errors name the folder themselves.
Status in_data_folder_words(Status st, const Services& s) {
  if (st) return st;
  const int sys = st.error().sys_errno();
  if (sys != EACCES && sys != EPERM && sys != EROFS) return st;
  if (st.error().message().find(" is read-only (") != std::string::npos) return st;
  const std::string dir = s.cfg.layout().dir();
  auto why = io::read_only_reason(dir);
  if (!why) return st;
  return fail(st.error().wrap(fmt::format("the data folder {} is read-only ({})", dir, *why)));
}

}  // namespace

Status configure(Services& s, const config::Env& env) {
  s.cfg = TRY(config::load(env));
  // Every logger services get feeds the play-log keeper, which captures
  // nothing until the AI start-up starts it.
  s.play_log = std::make_shared<playlog::Keeper>();
  s.log = log::with_play_log(log::new_logger(s.cfg.log.level, s.cfg.log.format), s.play_log);
  const config::DataLayout data = s.cfg.layout();
  TRY(make_data_dir(data.dir()));
  TRY(make_dir(s.cfg.transcode.dir));
  // Folders an earlier version made readable by others are owner-only like
  // the rest; one not made yet is made so when first needed.
  for (const std::string& dir : {data.downloaded_subtitles(), data.trickplay(), data.keyframes()})
    (void)::chmod(dir.c_str(), 0700);
  // What a backup that crashed left behind (a full scrubbed copy of the
  // database among them) goes before anything else is written.
  backup::remove_leftovers(data.dir());
  return ok();
}

Status open_storage(Services& s, const Context& root, Cleanups& cleanups,
                    const std::string& service_account) {
  const config::DataLayout data = s.cfg.layout();
  s.pool = TRY(db::open_busy(data.database(), std::chrono::seconds(5)));
  cleanups.add([&s] { s.pool->close(); });
  // Runs before the database closes on every way out of serve.
  cleanups.add([&s] { stop_workers(s, s.shutdown.budget); });
  TRY(owner_only_database(data.database()));
  TRY(check_writable(root, *s.pool, data.database()));
  TRY(db::migrate(root, *s.pool, db::migrated_image()));
  // Planner statistics before the first request: without them a "has a
  // present file" probe can pick an index that reads every file.
  if (auto st = db::optimize(root, *s.pool); !st)
    s.log.warn("database: planner statistics not refreshed", {{"err", st.error()}});
  s.queries = std::make_unique<db::Queries>(*s.pool);
  s.snapshots = std::make_unique<catalogue::CatalogueSnapshots>(*s.queries, s.pool->changes());
  TRY(library::ensure_from_config(root, *s.queries, s.cfg.libraries.movies, s.cfg.libraries.tv,
                                  s.log));
  if (!service_account.empty()) {
    if (auto st = library::apply_drive_map(root, *s.queries, s.cfg.data_dir, s.log); !st)
      s.log.warn("folder: drive letters left as they were", {{"err", st.error()}});
  }
  // The network-share sign-in keeper: given the account only as a Windows
  // service, and inactive otherwise. Its passwords are sealed under the
  // settings key, so the key is read first.
  s.secrets = TRY(settings::SecretBox::open_or_create(data.settings_key()));
  {
    shares::OpenOptions o;
    o.sealer = shares::box_sealer(s.secrets);
    s.shares =
        TRY_WRAP(shares::Manager::open(data.share_sign_ins(), service_account, s.log, std::move(o)),
                 "share sign-ins");
  }
  return ok();
}

Status build_services(Services& s, const Context& root) {
  TRY(start_foundation(s, root));
  TRY(start_catalogue(s, root));
  TRY(start_playback(s, root));
  TRY(start_sign_in(s, root));
  TRY(start_network(s, root));
  return start_ai_and_notices(s, root);
}

std::vector<std::string_view> missing_services(const Services& s) {
  // The set holds a stand-in or an Off form where a Services lacks one of
  // these (as a test's partial one may), so the server would run on it
  // without saying so; each is named as the refusal names it.
  const std::pair<std::string_view, bool> services[] = {
      {"event bus", s.bus != nullptr},
      {"watch state", s.watch != nullptr},
      {"database", s.pool != nullptr && s.queries != nullptr},
      {"settings", s.settings != nullptr},
      {"TMDB", s.tmdb != nullptr},
      {"sign-in", s.auth != nullptr},
      {"passkeys", s.passkeys != nullptr},
      {"pairing", s.pairings != nullptr},
      {"restore keys", s.restore_keys != nullptr},
      {"viewer limits", s.access != nullptr},
      {"catalogue snapshots", s.snapshots != nullptr},
      {"share sign-ins", s.shares != nullptr},
      {"metadata matcher", s.matcher != nullptr},
      {"prober", s.prober != nullptr},
      {"sidecar index", s.sidecars != nullptr},
      {"scanner", s.scanner != nullptr},
      {"MDBList", s.mdblist != nullptr},
      {"lists", s.lists != nullptr && s.watchlists != nullptr},
      {"artwork", s.artwork != nullptr && s.images != nullptr},
      {"playback", s.playback != nullptr},
      {"upload limiter", s.upload != nullptr},
      {"activity", s.activity != nullptr},
      {"subtitle conversion", s.subtitles != nullptr},
      {"online subtitles", s.online_subtitles != nullptr},
      {"keyframes", s.keyframes != nullptr},
      {"seek thumbnails", s.trickplay != nullptr},
      {"updates", s.updates != nullptr},
      {"AI", s.ai_gateway != nullptr && s.ai_core != nullptr && s.ai_viewing != nullptr},
      {"play log", s.play_log != nullptr},
      {"sort titles", s.articles != nullptr},
      {"Plex sync", s.plex_sync != nullptr},
      {"programme guide", s.guide != nullptr},
      {"live TV", s.live_tv != nullptr},
      {"live sessions", s.live_sessions != nullptr},
      {"DVR", s.dvr != nullptr},
      {"integrations", s.integrations != nullptr},
      {"review scores", s.ratings != nullptr},
      {"related titles", s.related != nullptr},
      {"Find matches", s.matching != nullptr},
      {"sign-in protection", s.gate != nullptr},
      {"trailers", s.trailers != nullptr},
      {"web push", s.web_push != nullptr},
      {"network guard", s.guard != nullptr},
  };
  std::vector<std::string_view> missing;
  for (const auto& [name, present] : services)
    if (!present) missing.push_back(name);
  return missing;
}

Status build_areas(Services& s) {
  if (const auto missing = missing_services(s); !missing.empty())
    return fail(ErrorKind::Internal,
                fmt::format("the API lacks services: {}", fmt::join(missing, ", ")));
  s.frame.emplace(api::New(service_set(s)));

  s.log.info("network", {{"trusted_proxies", join(s.cfg.network.trusted_proxies, ",")},
                         {"admin_networks", join(s.cfg.network.admin_networks, ",")},
                         {"secure_cookies", s.cfg.auth.secure_cookies}});
  {
    const challenge::InstalledKeys keys = s.gate->keys();
    s.log.info("sign-in", {{"challenge", keys.provider ? keys.provider->name() : "off"},
                           {"challenge_on", s.gate->required()},
                           {"challenge_from_config", s.gate->fixed()},
                           {"challenge_disabled", s.gate->disabled()},
                           {"passkeys", !s.cfg.auth.passkeys.disabled}});
  }
  s.log.info("updates", {{"enabled", s.cfg.updates.enabled},
                         {"url", s.cfg.updates.url},
                         {"install", s.cfg.updates.install},
                         {"host", s.cfg.updates.host}});
  s.log.info("lists",
             {{"enabled", s.cfg.lists.enabled}, {"mdblist", s.mdblist && s.mdblist->configured()}});
  s.log.info("cast", {{"enabled", s.cfg.cast.enabled},
                      {"app_id", s.cfg.cast.app_id},
                      {"url", s.cfg.cast.url},
                      {"receiver_origins", join(s.cfg.cast.receiver_origins, ",")}});
  s.frame->router->set_fallback(webui::handler());
  return ok();
}

// Stops every worker and joins it within the budget, silently: used when
// serve returns before its orderly shutdown, so that the database still
// closes only after the workers that use it have ended.
void stop_workers(Services& s, Duration budget, const Worker* unjoined) {
  auto order = shutdown_order(s);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (auto& w : order) w.worker->request_stop();
  s.ai_sweep.request_stop();
  s.matching_events.request_stop();
  for (auto& w : order)
    if (w.worker != unjoined) w.worker->join_until(deadline);
  s.ai_sweep.join_until(deadline);
  s.matching_events.join_until(deadline);
}

Status serve(const Context& ctx, ProcessValues& process, const ServeOptions& opts) {
  // Made before the clean-ups that use them.
  auto root = std::make_shared<CancelSource>(ctx);
  CancelSource requests(Context{});
  ServicesHolder holder;
  Services& s = *holder.services;
  Cleanups cleanups;
  const bool service_mode = !process.service_account.empty();

  TRY(in_data_folder_words(configure(s, opts.env), s));
  cleanups.add([root] { root->cancel(); });
  std::optional<StopSignals> signals;
  if (opts.handle_signals) signals.emplace([root] { root->cancel(); });
  if (exit_on_stdin_eof(opts.env)) {
    // Detached by design: a blocking read of standard input cannot be
    // interrupted, and the process exits soon after serve returns anyway.
    std::thread([log = s.log, root] {
      io::FdReader in{io::Fd(::dup(0))};
      watch_end_of_input(in, log, [&root] { root->cancel(); });
    }).detach();
  }
  TRY(in_data_folder_words(open_storage(s, root->context(), cleanups, process.service_account), s));
  TRY(in_data_folder_words(build_services(s, root->context()), s));
  TRY(build_areas(s));
  TRY(in_data_folder_words(serve_until_stopped(s, *root, requests, cleanups, process, service_mode),
                           s));
  plan_shutdown(s, requests);
  return run_shutdown(s.shutdown, s.log);
}

}  // namespace vc::cmd
