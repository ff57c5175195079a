/*
 * Turns one set of services into a running API frame, and supplies the refusing or empty objects
 * that take the place of services a set lacks. Control runs from New(ServiceSet) to areas(), which
 * hands each route group its record, then back to New, which builds two warm-up callbacks and
 * passes everything to the frame's other New. The off functions return process-wide objects where
 * nothing depends on the frame, and fresh ones where the caller's database or version goes in.
 * Because areas() dereferences many members of the set without testing them, a missing service has
 * to be represented by one of these objects and not by null. The two callbacks share a mark of the
 * catalogue's commits, which the first writes and the second reads.
 */
#include "api/assembly.h"

#include "db/queries.h"

#include "api/ai/ai_setup_off.h"
#include "api/ai/ai_tonight.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/matching_off.h"
#include "api/areas.h"
#include "api/frame/problem.h"
#include "api/frame/recordings_off.h"
#include "api/frame/tuners_off.h"
#include "api/frame/upload_pacing.h"
#include "api/guide/guide_off.h"
#include "api/livetv/sessions_off.h"
#include "api/playback/detection_off.h"
#include "api/plex/plex_off.h"
#include "api/settings/mdblist_off.h"
#include "api/settings/sign_in_check_off.h"
#include "api/settings/upload_policy_off.h"
#include "api/settings/web_push_off.h"
#include "api/settings/you_tube_off.h"
#include "api/sign_in_link.h"
#include "api/watch/activity_off.h"
#include "artwork/store.h"
#include "auth/passkeys.h"
#include "auth/restore_keys.h"
#include "auth/service.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/library_counts.h"
#include "db/damage.h"
#include "db/pool.h"
#include "integrations/off.h"
#include "lists/service.h"
#include "lists/watchlists.h"
#include "metadata/matcher.h"
#include "netguard/guard.h"
#include "onlinesubs/service.h"
#include "playback/keyframes/keyframe_index.h"
#include "playback/sessions/manager_off.h"
#include "playback/subtitles/subtitle_cache.h"
#include "playlog/keeper.h"
#include "playstart/local_status.h"
#include "preferences/preferences.h"
#include "probe/probe.h"
#include "ratings/service.h"
#include "related/refresher.h"
#include "scanner/scanner.h"
#include "segments/detector.h"
#include "settings/store.h"
#include "shares/keeper.h"
#include "sidecars/index.h"
#include "sorting/sorting.h"
#include "tmdb/client.h"
#include "trickplay/thumbnails.h"
#include "updates/checker.h"
#include "watchstate/service.h"

namespace vc::api {

namespace {

// The database of a frame given none: nothing it is asked runs, and a
// transaction begins on the closed pool, so it fails as unavailable too.
class NoDatabase final : public db::DBTX {
 public:
  // Statements and transactions take different ways in: a statement asks acquire() for a lease, a
  // transaction begins on the pool. Both have to be closed, so this override is needed beside the
  // refusal below.
  db::Pool* pool() override { return &no_pool(); }

 protected:
  // The one gate for statements. Failing here, before a lease exists, means no SQL is ever run, so
  // callers see an ordinary database error and need no special case for a frame without a
  // database.
  Result<db::Lease> acquire(const Context&) override {
    return fail(ErrorKind::Unavailable, "no database: this frame only gives its document");
  }
};

// The accounts of a frame without sign-in: nothing it is asked runs, and
// the routes answer the refusal as it is.
class NoAccounts final : public db::DBTX {
 protected:
  // Only the lease is refused here; unlike NoDatabase, this class leaves pool() to its base.
  Result<db::Lease> acquire(const Context&) override {
    // The text reaches the client, since the routes pass this refusal on, so it names sign-in and
    // not the database.
    return fail(unavailable("auth not configured"));
  }
};

// Built on the first call and kept for the life of the process. The refusing object is declared
// before the queries made from it, so it is constructed first and destroyed last; keep that order.
const db::Queries& no_accounts() {
  static NoAccounts none;
  static const db::Queries queries(none);
  return queries;
}

}  // namespace

// The same pairing as no_accounts(), but with the plain database refusal. The watch state, limits,
// refresher, lists and watchlists objects below are real services built over it, so whatever they
// ask of the database fails as unavailable without their needing an Off class.
const db::Queries& no_database() {
  static NoDatabase none;
  static const db::Queries queries(none);
  return queries;
}

// An ordinary bus, not a refusing one: publishing to it works. Each caller gets the same object,
// so anything that subscribed to it would hear the events of all the frames that use it.
events::Bus& unheard_bus() {
  static events::Bus bus;
  return bus;
}

// The real service over no_database(): a read or write of watch state fails when its statement
// asks for a connection, not when the service is built.
watchstate::Service& no_watch_state() {
  static watchstate::Service none(no_database());
  return none;
}

// One closed pool shared by NoDatabase and NoSettingsTable, so a transaction fails in the same way
// on either. It is made on the first call, which may come long after the query objects were built.
db::Pool& no_pool() {
  static const std::unique_ptr<db::Pool> none = db::closed_pool();
  return *none;
}

namespace {

// The settings table of a set without a database: each statement is refused
// as a change of settings is refused where none can be stored, and a
// transaction begins on the closed pool, so it fails as unavailable too.
class NoSettingsTable final : public db::DBTX {
 public:
  // Needed for the same reason as in NoDatabase: a transaction goes by the pool and would not meet
  // the refusal in acquire().
  db::Pool* pool() override { return &no_pool(); }

 protected:
  Result<db::Lease> acquire(const Context&) override {
    // Worded for settings, so a person who tries to save one reads that settings are not available
    // and nothing about a database.
    return fail(unavailable("settings are not available"));
  }
};

}  // namespace

// Three statics, each built from the one before: table, queries, store. Their order is also the
// reverse of their destruction, so the store never outlives what it was made from.
const settings::Store& no_settings() {
  static NoSettingsTable none;
  static const db::Queries queries(none);
  static const settings::Store store(queries);
  return store;
}

// A real client that cannot reach the network, so code holding a tmdb::Client reference runs its
// normal failure path instead of testing for null.
tmdb::Client& no_tmdb() {
  // No key, so every call fails before it is sent (a key checked through it
  // is not installed); and its one way out refuses every connection.
  static const std::unique_ptr<tmdb::Client> none = tmdb::Client::new_with(
      {.base_url = "http://127.0.0.1",
       .http = std::make_shared<httpx::Client>(
           httpx::ClientOptions{.connect_hook = [](const std::string&, uint16_t) -> Status {
                                  // The host and port are ignored, so the answer is the same for
                                  // the loopback base_url and for any other address a call might
                                  // name. The hook fails before a connection is made.
                                  return fail(unavailable("TMDB is not available on this server."));
                                },
                                .no_proxy = true})});
  return *none;
}

// Like the objects above, one instance for the whole process; callers must not keep anything of
// their own frame in it.
SignIn& sign_in_off() {
  static SignInOff off;
  return off;
}

// The real sign-in service over no_accounts(), so a question that gets as far as the accounts
// fails with "auth not configured". The passkey part is given even though it is switched off,
// because no_restore_keys() dereferences what passkeys() returns.
auth::Service& no_sign_in() {
  static auth::Service none(
      no_accounts(), system_clock(),
      {.restore_keys_off = true, .passkeys = auth::PasskeyPart{.off = true}, .pairings = true});
  return none;
}

// Calling no_sign_in() while this static is being built completes that service first. Statics are
// destroyed in reverse order, so the sign-in service and its passkey part outlive the restore keys
// that were made from them.
auth::RestoreKeys& no_restore_keys() {
  static auth::RestoreKeys none(no_sign_in(), *no_sign_in().passkeys(), no_accounts(),
                                system_clock());
  return none;
}

// Limits cannot be looked up without a database, so look-ups that reach it fail as unavailable;
// they do not come back as "no limits". The logger is built on nullptr, not on the default logger.
access::Service& no_limits() {
  static access::Service none(no_database(), log::Logger(nullptr));
  return none;
}

namespace {

// A feature's Off form: it holds nothing, so one serves every frame.
template <class Off>
Off& one() {
  // One object for each Off type, not for each call: the language makes the first call construct
  // it once, even when several threads arrive together. Off needs a default constructor, which is
  // why the forms that take a message have their own statics further down.
  static Off off;
  return off;
}

}  // namespace

// This function and its neighbours return the interface, not the Off type, so each Off class must
// derive from the interface named here. Giving an Off class mutable state would make that state
// common to all frames in the process.
plexsync::Sync& plex_off() {
  return one<PlexOff>();
}
guide::Listings& guide_off() {
  return one<GuideOff>();
}
livetv::Viewing& sessions_off() {
  return one<SessionsOff>();
}
webpush::Subscriptions& web_push_off() {
  return one<WebPushOff>();
}
segments::SeasonRequests& detection_off() {
  return one<DetectionOff>();
}
challenge::Protection& sign_in_check_off() {
  return one<SignInCheckOff>();
}
trailers::YouTubeChoice& you_tube_off() {
  return one<YouTubeOff>();
}
matching::FindMatches& matching_off() {
  return one<MatchingOff>();
}
livetv::Tuners& tuners_off() {
  return one<TunersOff>();
}
// The recorder's two faces are one RecordingsOff.
dvr::Household& recorder_off() {
  return one<RecordingsOff>();
}
// Asks for the same RecordingsOff as recorder_off(), so both references lead to one object seen
// through two interfaces.
dvr::RecordingFiles& recording_files_off() {
  return one<RecordingsOff>();
}
// Returned as const, unlike its neighbours, because the artwork is only read through this
// interface.
const artwork::Pictures& artwork_off() {
  return one<artwork::Off>();
}

// Cannot go through one<>(), since this Off form is constructed with the refusal it gives. The
// message is fixed by the first call and serves the whole process.
ratings::Scores& scores_off() {
  static ratings::Off off(unavailable("review scores are not available"));
  return off;
}

// The integrations' four faces are one integrations::Off.
integrations::Faces& integrations_off() {
  return one<integrations::Off>();
}
// The same object as integrations_off() returns, seen as the part that deletes.
integrations::Deleter& deleter_off() {
  return one<integrations::Off>();
}

upload::Policy& upload_policy_off() {
  static UploadPolicyOff off;
  return off;
}

// A real Articles object fixed to true at construction. It is returned without const and shared,
// so changing it would change the sorting of each frame that uses it.
sorting::Articles& articles_skipped() {
  static sorting::Articles skipped(true);
  return skipped;
}

// The real refresher with default options over no_database(), so the work it tries fails at its
// first statement.
related::Refresher& no_refresher() {
  static related::Refresher none(no_database(), related::RefresherOptions{});
  return none;
}

ai::Gateway& ai_off() {
  return one<ai::Off>();
}
ai::Settings& ai_setup_off() {
  return one<AiSetupOff>();
}
playback::Transcoder& transcoder_off() {
  return one<playback::TranscoderOff>();
}

// The probe:: prefix is needed: without it the name would find this very function, which would
// then call itself without end. The same holds for keyframes_off() and subtitle_cache_off() below.
probe::Probes& prober_off() {
  return probe::prober_off();
}

playback::KeyframeIndex& keyframes_off() {
  return playback::keyframes_off();
}

// A default-constructed index, const so that no caller can add entries that other frames would
// then see.
const sidecars::Index& no_sidecar_index() {
  static const sidecars::Index none;
  return none;
}

playback::SubtitleCache& subtitle_cache_off() {
  return playback::subtitle_cache_off();
}

// Has its own static for the same reason as scores_off(): the refusal is a constructor argument.
trickplay::Thumbnails& thumbnails_off() {
  static trickplay::ThumbnailsOff off(unavailable("seek thumbnails are not available"));
  return off;
}

// Also constructed with its refusal, so it stays outside one<>().
onlinesubs::OnlineSubtitles& online_subtitles_off() {
  static onlinesubs::Off off(unavailable("online subtitles are not available on this server"));
  return off;
}

// Made anew on each call, because it is tied to the caller's queries. Two frames with different
// databases therefore get two objects; a static here would keep the first frame's queries for
// both.
std::shared_ptr<const playlog::Logs> play_logs_off(const db::Queries& queries) {
  return std::make_shared<playlog::LogsOff>(queries);
}

activity::Faces& activity_off() {
  return one<ActivityOff>();
}

// Also made per call, since it carries the caller's version: a static would go on reporting the
// first one it was given. Only the version is set, and the other options keep their defaults.
std::shared_ptr<updates::Checker> updates_off(std::string version) {
  return std::make_shared<updates::Checker>(updates::Options{.version = std::move(version)});
}

// Returned as a shared_ptr because areas() hands shared ownership of the list service to several
// records. Each call makes a new service, so two frames share no state through it.
std::shared_ptr<lists::Service> no_lists() {
  return std::make_shared<lists::Service>(no_database(), lists::ServiceOptions{});
}

mdblist::KeySetting& mdblist_off() {
  return one<MdblistOff>();
}

// Needs no Off class: the watchlists are stored in the database, so over no_database() their reads
// and writes fail as unavailable.
const lists::Watchlists& no_watchlists() {
  static const lists::Watchlists none(no_database(), system_clock());
  return none;
}

scanner::ScanRequests& scanner_off() {
  return one<scanner::ScannerOff>();
}

// Opened on the first call and owned by a static pointer, so the manager behind the returned
// reference lasts as long as the process.
shares::Manager& no_share_keeper() {
  static const std::unique_ptr<shares::Manager> none =
      std::move(*shares::Manager::open("", "", log::Logger(nullptr), {}));
  return *none;
}

metadata::MatchRequests& matcher_off() {
  return one<metadata::MatcherOff>();
}

namespace {

// The service a set gives as the interface its routes call, or the
// feature's Off form; an Off form holds nothing, so one serves every frame.
template <class Interface, class Off>
Interface& or_off(Interface* given) {
  // Built on the first call even when a service is given, so Off must be cheap and
  // default-constructible. Each pair of Interface and Off has its own static, separate from the
  // object the matching off function returns, so do not compare addresses to learn whether a
  // feature is off.
  static Off off;
  if (given != nullptr) return *given;
  return off;
}

// The recorder's marks on the listings the guide, the channel list and the
// search answer; a set without a recorder marks none.
ProgrammeMarks programme_marks(const ServiceSet& d) {
  // The recorder's record is built now and stored in the closure. The closure holds no reference
  // to d itself, which matters because d is New's parameter and is gone once New returns, while
  // the marks are asked for on later requests.
  return [rec =
              LiveTVRecordingsDeps{
                  .queries = *d.queries, .recordings = *d.dvr, .settings = *d.settings}](
             const Context& ctx, int64_t, const std::vector<livetv::Programme*>& programmes) {
    // The programmes come as pointers, so the marks land on the caller's own listings. The int64_t
    // argument is not used.
    return mark_programmes(ctx, programmes, rec);
  };
}

// The default logger replaces only an absent logger; one that was given is used as it is, even if
// it was built on nullptr. Records with an optional log of their own, such as settings and
// activity, take d.log directly.
log::Logger logger(const ServiceSet& d) {
  return d.log.value_or(log::default_logger());
}

// Called twice by areas(), for the limits area and for the limits inside the auth area. One
// builder keeps both on the same access service, bus and running plays, so a service added to the
// record reaches both.
LimitsDeps limits_deps(const ServiceSet& d) {
  return {.queries = *d.queries,
          .access = *d.access,
          .bus = d.bus.get(),
          .plays = d.running_plays,
          .live_sessions = d.live_sessions,
          .sign_in = d.auth.shared(),
          .articles = d.articles.get(),
          .log = logger(d)};
}

// Builds the records and starts nothing. A member written as *d.x must be non-null, or the process
// fails here while building; one passed with get(), with shared() or whole may be null, and its
// area has to cope with that. When adding a service, pick the form that matches the type in the
// area's record.
Areas areas(const ServiceSet& d) {
  // Tonight over the AI members: Home's rows, the screens' rows and the AI
  // routes share it.
  const std::shared_ptr<aiviewing::TonightFeature> tonight =
      tonight_of({.gateway = d.ai_gateway.shared(),
                  .queries = *d.queries,
                  .bus = d.bus.get(),
                  .viewing = d.ai_viewing.shared(),
                  .snapshots = d.snapshots,
                  .articles = d.articles.get(),
                  .clock = d.clock.get(),
                  .log = logger(d),
                  .requests = *d.integrations_service,
                  .tmdb = d.tmdb.get()});
  // Taken once and given to Home's rows, the screens' rows, the media lists and the watchlists, so
  // a change made through one is seen by the others.
  const std::shared_ptr<lists::Service> list_service = d.lists.shared();
  // The one store of people's preferences: its routes change them, the
  // play start and the subtitle and live TV features read them.
  const std::shared_ptr<const preferences::Store> preference_store =
      std::make_shared<preferences::Store>(*d.queries, d.bus.get());
  // Stays empty while casting is off, even if an app id is configured, so the system area gets no
  // id at all. With enabled false and app_id set the result is nullopt; with enabled true it is
  // the id.
  std::optional<std::string> cast_app;
  if (d.cast.enabled) cast_app = d.cast.app_id;
  // A single clock for the areas, passed by reference to some records and by pointer to others. A
  // test that swaps the set's clock moves them together.
  Clock& clock = *d.clock;
  // Kept as a local because its start part is used three times: by the playback, offline and
  // subtitles areas. Online downloads and online subtitle plays thus start with the same services
  // as a normal play. Set fields of start before the areas are built below; a later change would
  // not reach the records already made.
  PlaybackDeps playback{.start = {.queries = playstart::StartStatements(*d.queries),
                                  .conn = d.conn.get(),
                                  .log = logger(d),
                                  .clock = clock,
                                  .manager = *d.playback,
                                  .prober = *d.prober,
                                  .sidecars = sidecar_names(*d.sidecars),
                                  .keyframes = *d.keyframes,
                                  .tracker = *d.activity,
                                  .upload = d.upload->limiter(),
                                  .watch = d.watch.get(),
                                  .preferences = preference_store,
                                  .adaptive_hls = d.adaptive_hls,
                                  .subtitles = *d.subtitle_cache,
                                  .trickplay = *d.trickplay,
                                  .online_subtitles = *d.online_subtitles},
                        .auth = d.auth_service.shared(),
                        .sign_in = d.auth.shared(),
                        .version = d.version,
                        .unreadable = {.queries = d.queries.get(),
                                       .shares = *d.shares,
                                       .scanner = *d.scanner,
                                       .write_libraries = recording_libraries(*d.dvr)},
                        .live_tv = live_tv_plays(*d.live_tv_sessions),
                        .dvr = d.captures,
                        .recorder = *d.dvr,
                        .tuners = *d.live_tv};
  // One registry of automatic subtitle plays, fed by the play start.
  playback.start.automatic_subtitles = d.automatic_subtitles.shared();
  // Also a local used twice, by the media routes and by offline downloads, so both serve a session
  // from the same tracker, upload and subtitle services.
  SessionMediaDeps session_media{.playback = *d.playback,
                                 .queries = *d.queries,
                                 .tracker = d.activity,
                                 .upload = d.upload,
                                 .paced = d.paced_plays,
                                 .subtitles = d.subtitles,
                                 .downloads = downloaded_subtitles(*d.online_subtitles)};
  // Designated initialisers must follow the order in which Areas declares its members, so a new
  // area goes at its declared place. A member left out still compiles and gets its default value,
  // as pairing and restore_keys do until they are assigned below. The small lambdas capture the
  // pool pointer and not d, which does not live as long as the frame; the pool must. The settings
  // record needs a reference where limiter() may give null, hence or_off, while the play start
  // takes the pointer as it is.
  Areas a{
      .system = {
          .version = d.version,
          .host = d.host,
          .clock = clock,
          .net = d.net,
          .install_kind = d.install_kind,
          .tmdb_configured = d.tmdb_configured,
          .disk_full = [pool = d.conn.get()] { return pool->disk_full(); },
          .database_damaged = [pool = d.conn.get()] { return !db::damage_of(*pool).empty(); },
          .settings = *d.settings,
          .auth = d.auth.shared(),
          .challenge = d.challenge,
          .cast_app_id = std::move(cast_app)},
      .auth = {.service = d.auth_service.shared(),
               .bus = d.bus.get(),
               .log = logger(d),
               .queries = *d.queries,
               .sign_in = d.auth.shared(),
               .limits = limits_deps(d),
               .plays = d.running_plays,
               .ai_keys = d.ai_keys,
               .seerr = d.seerr,
               .passkeys = d.passkeys.get(),
               .net = d.net,
               .challenge = d.challenge,
               .gateway = d.ai_gateway},
      .limits = limits_deps(d),
      .events = {.bus = d.bus.get(), .auth = d.auth.shared(), .net = d.net, .clock = clock},
      .settings = {.settings = *d.settings,
                   .conn = *d.conn,
                   .tmdb = *d.tmdb,
                   .matcher = *d.matcher,
                   .scanner = *d.scanner,
                   .playback = *d.playback,
                   .upload = or_off<upload::Policy, UploadPolicyOff>(d.upload->limiter()),
                   .net = d.net,
                   .sign_in = d.auth.shared(),
                   .articles = d.articles.get(),
                   .bus = d.bus.get(),
                   .you_tube = *d.you_tube_switch,
                   .remote_admin_config = d.remote_admin_config,
                   .tmdb_key_from_config = d.tmdb_key_from_config,
                   .default_hw_accel = d.default_hw_accel,
                   .default_hw_device = d.default_hw_device,
                   .data_dir = d.data_dir,
                   .config_file = d.config_file,
                   .cast = d.cast,
                   .log = d.log,
                   .announcement = d.announcement,
                   .gate = *d.gate,
                   .tracker = d.activity,
                   .auth = d.auth_service.shared(),
                   .mdblist = *d.mdblist,
                   .lists = *d.lists,
                   .ratings = *d.ratings,
                   .trickplay = *d.trickplay,
                   .online_subtitles = *d.online_subtitles},
      .preferences = {.store = preference_store},
      .watch = {.queries = *d.queries,
                .watch = d.watch.get(),
                .plays = d.plays,
                .manager = *d.playback,
                .recordings = *d.dvr,
                .clock = &clock,
                .log = logger(d)},
      .libraries = LibrariesDeps{.queries = *d.queries,
                                 .log = logger(d),
                                 .bus = d.bus.get(),
                                 .scanner = *d.scanner,
                                 .matcher = *d.matcher,
                                 .settings = *d.settings,
                                 .sign_in = d.auth.get(),
                                 .shares = *d.shares,
                                 .roots = d.folder_roots,
                                 .recordings = *d.dvr,
                                 .disk_full = [pool = d.conn.get()] { return pool->disk_full(); }},
      .rows = {.queries = *d.queries,
               .clock = clock,
               .articles = d.articles.get(),
               .snapshots = d.snapshots,
               .settings = *d.settings,
               .tonight = tonight,
               .live_tv = *d.live_tv,
               .lists = list_service},
      .screen_rows = ScreenRowsDeps{.queries = *d.queries,
                                    .settings = *d.settings,
                                    .bus = d.bus.get(),
                                    .tonight = tonight,
                                    .live_tv = *d.live_tv,
                                    .lists = list_service,
                                    .articles = d.articles.get(),
                                    .snapshots = d.snapshots},
      .browse = BrowseDeps{.queries = *d.queries,
                           .clock = clock,
                           .articles = d.articles.get(),
                           .you_tube = d.you_tube,
                           .snapshots = d.snapshots,
                           .ratings = *d.ratings,
                           .titles = *d.integrations_service,
                           .requests = *d.integrations_service,
                           .recordings = *d.dvr},
      .related = RelatedDeps{.queries = *d.queries,
                             .clock = clock,
                             .refresher = *d.related,
                             .articles = d.articles.get(),
                             .snapshots = d.snapshots},
      .search = SearchDeps{.queries = *d.queries, .snapshots = d.snapshots},
      .playback = playback,
      .file_stream = FileStreamDeps{.queries = *d.queries,
                                    .activity = d.activity,
                                    .playback = *d.playback,
                                    .upload = d.upload,
                                    .paced_plays = d.paced_plays},
      .session_media = session_media,
      .sort_titles = {.queries = *d.queries, .bus = *d.bus},
      .posters = {.queries = *d.queries,
                  .bus = d.bus.get(),
                  .artwork = *d.artwork,
                  .images_dir = d.images_dir,
                  .tmdb = *d.tmdb,
                  .log = logger(d)},
      .removal = RemovalDeps{.queries = *d.queries, .activity = d.activity, .clock = &clock},
      .deleting = DeleteDeps{.queries = *d.queries,
                             .log = logger(d),
                             .clock = clock,
                             .settings = *d.settings,
                             .sign_in = d.auth.get(),
                             .integrations = *d.integrations,
                             .recordings = *d.recordings},
      .offline = OfflineDeps{.queries = *d.queries,
                             .settings = *d.settings,
                             .start = playback.start,
                             .media = session_media,
                             .auth = d.auth_service.shared(),
                             .access = *d.access,
                             .transfers = d.offline_transfers,
                             .watch = d.watch.get(),
                             .clock = &clock,
                             .log = logger(d)},
      .follows = FollowsDeps{.queries = *d.queries, .clock = clock, .bus = d.bus.get()},
      .activity = ActivityDeps{.queries = *d.queries,
                               .clock = clock,
                               .log = d.log,
                               .tracker = *d.activity,
                               .playback = *d.playback,
                               .upload = *d.upload_limiter},
      .play_log = {.keeper = d.play_log},
      .ai = {.gateway = d.ai_gateway,
             .settings = d.ai_core,
             .sign_in = d.auth.shared(),
             .matching = *d.matching,
             .queries = *d.queries,
             .bus = d.bus.get(),
             .viewing = d.ai_viewing,
             .snapshots = d.snapshots,
             .articles = d.articles.get(),
             .clock = d.clock.get(),
             .scene_tracks = d.scene_tracks,
             .log = logger(d),
             .tonight = tonight,
             .requests = *d.integrations_service,
             .tmdb = d.tmdb.get()},
      .media_lists = MediaListsDeps{.queries = *d.queries,
                                    .lists = list_service,
                                    .requests = *d.integrations_service,
                                    .bus = d.bus.get(),
                                    .clock = clock,
                                    .log = logger(d),
                                    .tmdb = *d.tmdb,
                                    .articles = d.articles.get(),
                                    .snapshots = d.snapshots,
                                    .state = std::make_shared<ListsState>(&clock)},
      .watchlists = WatchlistsDeps{.queries = *d.queries,
                                   .lists = d.watchlists.shared(),
                                   .bus = d.bus.get(),
                                   .list_service = list_service,
                                   .list_caches = std::make_shared<catalogue::ListCaches>(),
                                   .snapshots = d.snapshots},
      .shares = SharesDeps{.queries = *d.queries,
                           .shares = *d.shares,
                           .scanner = *d.scanner,
                           .sign_in = d.auth.get()},
      .integrations = IntegrationsDeps{.service = *d.integrations_service,
                                       .sign_in = d.auth.get(),
                                       .net = d.net,
                                       .host = d.cast.host,
                                       .port = d.cast.port,
                                       .interfaces = d.interfaces},
      .requests = RequestsDeps{.queries = *d.queries,
                               .service = *d.integrations_service,
                               .tmdb = *d.tmdb,
                               .settings = *d.settings,
                               .recordings = *d.dvr},
      .updates = {.checker = d.updates},
      .segments = {.queries = *d.queries,
                   .conn = *d.conn,
                   .detector = *d.segment_detector,
                   .log = logger(d)},
      .trickplay = {.queries = *d.queries, .generator = *d.trickplay},
      .passkeys = {.service = d.auth_service.shared(),
                   .passkeys = d.passkeys.get(),
                   .queries = *d.queries,
                   .sign_in = d.auth.shared(),
                   .net = d.net,
                   .log = logger(d)},
      .cast = {.service = d.auth_service.shared(),
               .cast = d.cast,
               .net = d.net,
               .interfaces = d.interfaces},
      .ratings = {.titles = *d.queries, .ratings = *d.ratings},
      .subtitles = {.queries = *d.queries,
                    .online = *d.online_subtitles,
                    .start = playback.start,
                    .automatic = d.automatic_subtitles,
                    .auth = d.auth_service.shared()},
      .web_push = {.push = *d.web_push},
      .plex = {.plex = *d.plex_sync, .sign_in = d.auth.shared()},
      .live_tv = {.queries = *d.queries,
                  .tuners = *d.live_tv,
                  .recordings = *d.dvr,
                  .sessions = *d.live_tv_sessions,
                  .sign_in = d.auth.get(),
                  .cast = d.cast,
                  .guide = *d.guide,
                  .recording_marks = programme_marks(d)},
      .live_tv_guide = {.queries = *d.queries,
                        .tuners = *d.live_tv,
                        .guide = *d.guide,
                        .recording_marks = programme_marks(d)},
      .live_tv_recordings = {.queries = *d.queries, .recordings = *d.dvr, .settings = *d.settings},
      .live_tv_sessions = {.queries = *d.queries,
                           .sessions = *d.live_tv_sessions,
                           .tuners = *d.live_tv,
                           .recordings = *d.dvr,
                           .in_progress = d.recordings_in_progress,
                           .upload = *d.upload_limiter,
                           .adaptive_hls = d.adaptive_hls},
  };
  // Replaces the default record left by the initialiser above. The desk is passed as a pointer and
  // may be null.
  a.pairing = {.service = d.auth_service.shared(),
               .desk = d.pairings.get(),
               .sign_in = d.auth.shared(),
               .bus = d.bus.get(),
               .log = logger(d)};
  // Assigned here for the same reason as pairing. Keys and settings are pointers in this record,
  // where other areas take the settings by reference.
  a.restore_keys = {.service = d.auth_service.shared(),
                    .keys = d.restore_keys.get(),
                    .sign_in = d.auth.shared(),
                    .settings = d.settings.get(),
                    .bus = d.bus.get(),
                    .log = logger(d)};
  return a;
}

}  // namespace

// The order of steps matters: the areas come first, the callbacks then copy a.rows, and only after
// that is a moved into the frame. Copying the rows after the move would give the callbacks an
// emptied record. The set is taken by value and ends with this call, so whatever runs later must
// hold its own copies or pointers.
Frame New(ServiceSet d) {
  // Every area is built and declares its operations whatever the set
  // holds; without a database (no_database) its statements fail as
  // unavailable.
  Areas a = areas(d);
  // Where the commits stood when the warm-up built Home, for keep_warm:
  // both run on the warm-up's worker, one after the other.
  auto warmed = std::make_shared<HomeWarmMark>();
  // Fills the catalogue snapshots first, then builds Home from them. It captures copies and a bare
  // pointer to the articles, which therefore have to outlive the frame's warm-up. The mark is held
  // by shared_ptr, since both callbacks live on after New returns.
  auto warm = [snapshots = d.snapshots, articles = d.articles.get(), rows = a.rows,
               limits = d.access.shared(), warmed](const Context& c) -> Status {
    // A warm-up cut short by its context is not an error. If the snapshots fail because c was
    // cancelled, the result is ok; if they fail while c is still live, the failure is returned.
    auto stopped_or = [&c](Status st) { return c.done() ? ok() : st; };
    if (snapshots)
      if (auto st = snapshots->warm(c, sorting::skip(articles)); !st) return stopped_or(st);
    // Home itself, as nobody and as the household's people, before the
    // first person's Home asks for it.
    if (c.done()) return ok();
    // The mark must be read before Home is built. Say the commits stand at 10 here and one more
    // lands during the build: the mark still says 10, so keep_warm can see that 11 is newer. Read
    // afterwards, it would say 11 and Home could stay stale.
    if (snapshots) *warmed = HomeWarmMark::of(snapshots->changes());
    // Runs even without snapshots; only the mark is then left at its default.
    return warm_home(c, rows, *limits);
  };
  // The follow-up to warm, meant to run after it: until warm has written the mark, this would
  // compare against a default one. The mark has no lock, so the two must never run at the same
  // time.
  auto keep_warm = [snapshots = d.snapshots, rows = a.rows, limits = d.access.shared(),
                    warmed](const Context& c) -> Status {
    // Without snapshots there is no record of changes to compare with the mark, so there is
    // nothing to keep warm and that counts as success.
    if (!snapshots) return ok();
    // The current changes are read at each run and set against the mark. The idle limit is the
    // snapshots' own constant, so Home's warming follows it if it is changed.
    return keep_home_warm(c, rows, *limits, snapshots->changes(), *warmed,
                          catalogue::CatalogueSnapshots::kIdle);
  };
  // This is the other New, which takes the frame's own record and the finished areas. The viewer
  // and admin_audit members are functions, called once here, and the frame keeps what they return.
  // Nothing may read a after this call.
  Frame f = New(FrameDeps{.version = d.version,
                          .log = d.log,
                          .net = d.net,
                          .auth = d.auth.shared(),
                          .viewer = d.viewer(*d.queries, *d.access, d.log),
                          .admin_audit = d.admin_audit(d.log),
                          .upload = d.upload,
                          .images = d.images,
                          .cast = d.cast,
                          .hsts = d.hsts,
                          .challenge = d.challenge,
                          .you_tube = d.you_tube},
                std::move(a));
  // The callbacks are only attached here; New runs neither, so it returns without waiting for a
  // warm-up.
  f.warm = std::move(warm);
  f.keep_warm = std::move(keep_warm);
  return f;
}

}  // namespace vc::api
