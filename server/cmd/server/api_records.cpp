/*
 * Turns the server's services, many of which may be absent, into the ServiceSet that the API works
 * from. A service that exists is handed over directly or through a small adapter that gives it the
 * interface the API expects; for one that doesn't, an Off form or an empty value takes its place.
 * The adapters and lambdas keep no state of their own and ask the service afresh on each call.
 * Apart from the gate and AI core adapters, which share ownership, they hold a reference or plain
 * pointer, so the services must outlive the set.
 */
#include "cmd/server/api_records.h"

#include "ai/core/core.h"
#include "aiviewing/tracks.h"
#include "api/ai/ai_tonight.h"
#include "api/frame/admin_audit.h"
#include "api/frame/links_off.h"
#include "api/frame/upload_pacing.h"
#include "api/frame/viewer_link.h"
#include "api/integrations/integrations_routes.h"
#include "api/playback/subtitle_converter.h"
#include "api/playback/subtitle_routes.h"
#include "api/sign_in_link.h"
#include "api/watch/watch_routes.h"
#include "cmd/server/commands.h"
#include "offline/transfers.h"
#include "playlog/keeper.h"
#include "playstart/local_status.h"

namespace vc::cmd {

namespace {

// The viewer limits stop a person's live sessions, returning once they ended.
class LiveSessionStops final : public api::LiveSessions {
 public:
  // The reference doesn't keep the sessions alive: service_set builds this from *s.live_sessions,
  // so their owner must outlast the link.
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
    // Both values go through unchanged; no test of the play or its generation is made on this
    // side.
    t_.mark_server_paced(play_id, generation);
  }

 private:
  activity::Tracker& t_;
};

// The activity tracker as the limits and account routes see it: a person's
// running plays, ending one with its message, and a deleted account's.
class TrackerRunningPlays final : public api::RunningPlays {
 public:
  explicit TrackerRunningPlays(activity::Tracker& t) : t_(t) {}
  std::vector<api::RunningPlay> live(int64_t user_id) override {
    // If users 3 and 7 are both playing in household mode, a call for user 7 gets only the plays
    // whose user id is 7. Without the filter, a limit on one person could count or end another's
    // plays.
    std::vector<api::RunningPlay> out;
    // In household mode the view holds everybody's plays: keep the person's.
    for (const auto& p : t_.live(user_id, false).plays)
      if (p.user.id == user_id)
        out.push_back({.id = p.id,
                       .user_id = p.user.id,
                       .item_type = p.item.type,
                       .item_id = p.item.item_id});
    return out;
  }
  Status terminate(const Context& ctx, const std::string& play_id,
                   const std::string& message) override {
    // The tracker's status is handed back as it is, so the caller sees whether the play could be
    // ended.
    return t_.terminate(ctx, play_id, message);
  }
  void forget_user(int64_t user_id) override { t_.forget_user(user_id); }

 private:
  activity::Tracker& t_;
};

// The recordings being captured, as the tray's local status lists them.
class RecorderCaptures final : public playstart::DvrActivity {
 public:
  explicit RecorderCaptures(dvr::Service& d) : d_(d) {}
  // The list is built anew on each call, so it is a picture of that moment and doesn't follow a
  // recording that starts or ends later.
  std::vector<playstart::Capture> recordings() override {
    // r.start is when the recording was due and r.started_at when its capture began; the two can
    // differ, so they mustn't be swapped.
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
  // Shares ownership of the core, so the core lives at least as long as this link, unlike the
  // services that the adapters above hold by reference.
  explicit CoreAiKeys(std::shared_ptr<ai::Core> core) : core_(std::move(core)) {}
  Status forget_key(const Context& ctx, int64_t user_id) override {
    return core_->forget_key(ctx, user_id);
  }

 private:
  std::shared_ptr<ai::Core> core_;
};

api::CastOptions cast_options(const config::Config& cfg) {
  // The values are matched by position, so their order must follow that of CastOptions. The port
  // is cast to int explicitly because a braced list refuses a narrowing conversion.
  return {cfg.cast.enabled,          cfg.cast.app_id, cfg.cast.url,
          cfg.cast.receiver_origins, cfg.host,        static_cast<int>(cfg.port)};
}

// The bot-check gate as the security headers and the server information
// route read it.
class GateFacts final : public api::Challenge {
 public:
  explicit GateFacts(std::shared_ptr<challenge::Gate> g) : g_(std::move(g)) {}
  std::vector<api::ChallengeProvider> providers() const override {
    // Lists every provider the gate knows, active or not, each with its sources in the order
    // script, frame, connect, which are again matched by position.
    std::vector<api::ChallengeProvider> out;
    for (const challenge::Provider* p : g_->providers())
      out.push_back({.name = p->name(),
                     .sources = {p->sources().script, p->sources().frame, p->sources().connect}});
    return out;
  }
  std::string active_provider() const override {
    // A null from on() becomes the empty name, which is how the API sees that no check is active.
    const challenge::Provider* p = g_->on();
    return p ? p->name() : "";
  }
  // on() decides, not whether a key is held: the gate can hold keys while the check is disabled.
  // The site key therefore comes out empty whenever on() gives no provider.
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
  // The choice is made once, when the set is built: without an update checker the function gives
  // an empty string for good.
  if (!s.updates) return [] { return std::string(); };
  // Captures a plain pointer, so s.updates must outlive the function. install() runs on each call,
  // not once at set-up.
  return [u = s.updates.get()] { return u->install(); };
}

std::function<bool()> tmdb_configured(const Services& s) {
  if (!s.matcher) return [] { return false; };
  // configured() is asked on each call, so the answer can change while the server runs.
  return [m = s.matcher.get()] { return m->configured(); };
}

std::function<bool()> you_tube_on(const Services& s) {
  if (!s.trailers) return [] { return false; };
  // you_tube() returns a reference, so its address can be kept and the switch read on each call;
  // s.trailers must stay alive for as long as the function is used.
  return [sw = &s.trailers->you_tube()] { return sw->on(); };
}

// The recordings the recorder captures now, for the live activity.
std::function<std::vector<dvr::Recording>(const Context&)> recordings_in_progress(
    const Services& s) {
  if (!s.dvr) return [](const Context&) { return std::vector<dvr::Recording>(); };
  // Gives the recorder's own records, where RecorderCaptures reduces the same list to the few
  // fields the local status needs. The context isn't used.
  return [r = s.dvr.get()](const Context&) { return r->activity(); };
}

// A link made over the service that exists (make is given the service's
// owning pointer), or the link's Off form.
template <class Link, class Off, class Service>
std::shared_ptr<Link> link_or_off(const Service& service, auto make) {
  // make gets the owning pointer itself, not the service, so each caller chooses: GateFacts copies
  // it and shares ownership, while TrackerPacedPlays is given *t and only borrows. A null s.gate,
  // for example, skips make and yields a ChallengeOff.
  if (service) return make(service);
  // Off is built without arguments, so an Off form needs a default constructor, and it must derive
  // from Link for the pointer to convert.
  return std::make_shared<Off>();
}

}  // namespace

// Every member named, in the set's order: a member left out of this list
// is a compile error, so a new service is handed over here or the build
// says where it is missing. A link serve does not run (the folder roots,
// the interfaces) is named with its empty value.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
api::ServiceSet service_set(const Services& s) {
  // The names must stay in the order in which ServiceSet declares them, as designated initializers
  // require. A few members depart from the usual choice between a service and its Off form: plays
  // needs both activity and queries, and with only one of them is PlaysOff; net falls back to the
  // default guard; snapshots is a plain pointer that is null when the service is absent, so its
  // users must test for it. The offline transfers and automatic subtitle plays are created here,
  // so each call to service_set makes new ones.
  return {
      .mdblist = s.mdblist ? *s.mdblist : api::mdblist_off(),
      .lists = s.lists ? s.lists : api::no_lists(),
      .ratings = s.ratings ? *s.ratings : api::scores_off(),
      .adaptive_hls = s.cfg.transcode.adaptive_hls,
      .version = std::string(kVersion),
      .host = s.cfg.updates.host,
      .log = s.log,
      .bus = s.bus ? *s.bus : api::unheard_bus(),
      .net = s.guard ? api::Always<netguard::Guard>(s.guard)
                     : api::Always<netguard::Guard>(
                           std::shared_ptr<netguard::Guard>(netguard::Guard::Default())),
      // One sign-in link for the frame and every area.
      .auth = s.auth ? api::Always<api::SignIn>(
                           std::make_shared<api::ServiceSignIn>(s.auth, s.passkeys))
                     : api::sign_in_off(),
      .auth_service = s.auth ? api::Always<auth::Service>(s.auth) : api::no_sign_in(),
      .passkeys = s.passkeys ? *s.passkeys : *api::no_sign_in().passkeys(),
      .pairings = s.pairings ? *s.pairings : *api::no_sign_in().pairings(),
      .restore_keys = s.restore_keys ? *s.restore_keys : api::no_restore_keys(),
      .queries = s.queries ? *s.queries : api::no_database(),
      .conn = s.pool ? *s.pool : api::no_pool(),
      .settings = s.settings ? *s.settings : api::no_settings(),
      .tmdb = s.tmdb ? *s.tmdb : api::no_tmdb(),
      .prober = s.prober ? *s.prober : api::prober_off(),
      .scanner = s.scanner ? *s.scanner : api::scanner_off(),
      .shares = s.shares ? *s.shares : api::no_share_keeper(),
      .matcher = s.matcher ? *s.matcher : api::matcher_off(),
      .folder_roots = {},
      .playback = s.playback ? *s.playback : api::transcoder_off(),
      .subtitles = api::subtitle_converter(s.subtitles),
      .keyframes = s.keyframes ? *s.keyframes : api::keyframes_off(),
      .sidecars = s.sidecars ? *s.sidecars : api::no_sidecar_index(),
      .activity = s.activity ? *s.activity : api::activity_off(),
      .upload_limiter = s.upload ? *s.upload : api::upload_policy_off(),
      .plays = s.activity && s.queries ? api::tracker_plays(*s.activity, *s.queries, s.log)
                                       : std::make_shared<api::PlaysOff>(),
      .watch = s.watch ? *s.watch : api::no_watch_state(),
      .articles = s.articles ? *s.articles : api::articles_skipped(),
      .images_dir = s.images ? s.images->dir() : std::string(),
      .artwork = s.artwork ? *s.artwork : api::artwork_off(),
      .default_hw_device = s.cfg.transcode.hw_device,
      .default_hw_accel = s.cfg.transcode.hw_accel,
      .remote_admin_config = s.cfg.network.remote_admin,
      .tmdb_key_from_config = !s.cfg.tmdb.api_key.empty(),
      .challenge = link_or_off<api::Challenge, api::ChallengeOff>(
          s.gate, [](auto& g) { return std::make_shared<GateFacts>(g); }),
      .upload = link_or_off<api::UploadPacing, api::UploadPacingOff>(
          s.upload, [](auto& u) { return std::make_shared<api::LimiterPacing>(u); }),
      .paced_plays = link_or_off<api::PacedPlays, api::PacedPlaysOff>(
          s.activity, [](auto& t) { return std::make_shared<TrackerPacedPlays>(*t); }),
      .access = s.access ? *s.access : api::no_limits(),
      .snapshots = s.snapshots.get(),
      .running_plays = link_or_off<api::RunningPlays, api::RunningPlaysOff>(
          s.activity, [](auto& t) { return std::make_shared<TrackerRunningPlays>(*t); }),
      .live_sessions = link_or_off<api::LiveSessions, api::LiveSessionsOff>(
          s.live_sessions, [](auto& l) { return std::make_shared<LiveSessionStops>(*l); }),
      .ai_keys = link_or_off<api::AiKeys, api::AiKeysOff>(
          s.ai_core, [](auto& c) { return std::make_shared<CoreAiKeys>(c); }),
      .seerr = s.integrations ? api::seerr_links(*s.integrations) : api::seerr_links_off(),
      .ai_gateway = s.ai_gateway ? api::Always<ai::Gateway>(s.ai_gateway) : api::ai_off(),
      .ai_core = s.ai_core ? api::Always<ai::Settings>(s.ai_core) : api::ai_setup_off(),
      .ai_viewing = s.ai_viewing ? api::Always<aiviewing::ViewingState>(s.ai_viewing)
                                 : std::make_shared<aiviewing::ViewingState>(),
      .scene_tracks = aiviewing::scene_tracks_of(s.subtitles, s.online_subtitles.get()),
      .matching = s.matching ? *s.matching : api::matching_off(),
      .viewer = api::viewer_link,
      .admin_audit = api::admin_audit_logger,
      .images = s.images ? s.images->handler() : api::Handler(),
      .cast = cast_options(s.cfg),
      .interfaces = {},  // the machine's
      .hsts = s.cfg.auth.secure_cookies,
      .data_dir = s.cfg.data_dir,
      .config_file = s.cfg.file,
      .install_kind = install_kind(s),
      .tmdb_configured = tmdb_configured(s),
      .you_tube = you_tube_on(s),
      .you_tube_switch = s.trailers ? s.trailers->you_tube() : api::you_tube_off(),
      .announcement = link_or_off<api::LanAnnouncement, api::AnnouncementOff>(
          s.announcer, [](auto& a) { return std::make_shared<AdvertiserRename>(*a); }),
      .clock = system_clock(),
      .related = s.related ? *s.related : api::no_refresher(),
      .integrations = s.integrations ? *s.integrations : api::deleter_off(),
      .integrations_service = s.integrations ? *s.integrations : api::integrations_off(),
      .recordings = s.dvr ? *s.dvr : api::recording_files_off(),
      .offline_transfers = std::make_shared<offline::Transfers>(system_clock()),
      .gate = s.gate ? *s.gate : api::sign_in_check_off(),
      .updates = s.updates ? api::Always<updates::Checker>(*s.updates)
                           : api::updates_off(std::string(kVersion)),
      .segment_detector = s.segment_detector ? *s.segment_detector : api::detection_off(),
      .trickplay = s.trickplay ? *s.trickplay : api::thumbnails_off(),
      .online_subtitles = s.online_subtitles ? *s.online_subtitles : api::online_subtitles_off(),
      .automatic_subtitles = std::make_shared<onlinesubs::AutomaticSubtitlePlays>(system_clock()),
      .live_tv = s.live_tv ? *s.live_tv : api::tuners_off(),
      .live_tv_sessions = s.live_sessions ? *s.live_sessions : api::sessions_off(),
      .guide = s.guide ? *s.guide : api::guide_off(),
      .dvr = s.dvr ? *s.dvr : api::recorder_off(),
      .recordings_in_progress = recordings_in_progress(s),
      .web_push = s.web_push ? *s.web_push : api::web_push_off(),
      .plex_sync = s.plex_sync ? *s.plex_sync : api::plex_off(),
      .play_log = s.play_log ? api::Always<const playlog::Logs>(*s.play_log)
                             : api::play_logs_off(s.queries ? *s.queries : api::no_database()),
      .subtitle_cache = s.subtitles ? *s.subtitles : api::subtitle_cache_off(),
      .captures = link_or_off<playstart::DvrActivity, playstart::DvrOff>(
          s.dvr, [](auto& d) { return std::make_shared<RecorderCaptures>(*d); }),
      .watchlists =
          s.watchlists ? api::Always<const lists::Watchlists>(s.watchlists) : api::no_watchlists(),
  };
}
#pragma GCC diagnostic pop

}  // namespace vc::cmd
