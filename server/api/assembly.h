// One composition of the API: the set of services (ServiceSet) from which
// the frame's record and every area's record are made, by one function that
// serve, the `openapi` command and the API's tests all call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gateway.h"
#include "api/ai/ai_recap.h"
#include "api/frame.h"
#include "api/frame/always.h"
#include "api/frame/deps.h"

namespace vc::ai {
class Settings;
}
namespace vc::activity {
class Faces;
}

namespace vc::guide {
class Listings;
}
namespace vc::livetv {
class Tuners;
class Viewing;
}  // namespace vc::livetv
namespace vc::related {
class Refresher;
}
namespace vc::lists {
class Service;
class Watchlists;
}  // namespace vc::lists
namespace vc::mdblist {
class KeySetting;
}
namespace vc::artwork {
class Pictures;
}
namespace vc::ratings {
class Scores;
}
namespace vc::plexsync {
class Sync;
}
namespace vc::integrations {
class Deleter;
class Faces;
}  // namespace vc::integrations
namespace vc::dvr {
class Household;
class RecordingFiles;
struct Recording;
}  // namespace vc::dvr
namespace vc::offline {
class Transfers;
}
namespace vc::shares {
class Manager;
}
namespace vc::challenge {
class Protection;
}
namespace vc::trailers {
class YouTubeChoice;
}
namespace vc::updates {
class Checker;
}
namespace vc::trickplay {
class Thumbnails;
}
namespace vc::segments {
class SeasonRequests;
}
namespace vc::onlinesubs {
class OnlineSubtitles;
}
namespace vc::matching {
class FindMatches;
}

namespace vc::aiviewing {
class ViewingState;
}
namespace vc::onlinesubs {
class AutomaticSubtitlePlays;
}
namespace vc::webpush {
class Subscriptions;
}
namespace vc::playlog {
class Logs;
}
namespace vc::auth {
class Passkeys;
class PairingDesk;
class RestoreKeys;
}  // namespace vc::auth
namespace vc::db {
class UserQueries;
}  // namespace vc::db

namespace vc::watchstate {
class Service;
}

namespace vc::playstart {
class DvrActivity;
}
namespace vc::playback {
class KeyframeIndex;
class SubtitleCache;
class Transcoder;
}  // namespace vc::playback
namespace vc::probe {
class Probes;
}
namespace vc::sidecars {
class Index;
}
namespace vc::upload {
class Policy;
}

namespace vc::api {

// The statements of a set without a database (the `openapi` command's, a
// test's that needs no rows): nothing they are asked runs; each fails as
// unavailable.
const db::Queries& no_database();
// The bus of a set given none: what is published on it reaches nobody.
events::Bus& unheard_bus();
// The watch state of a set without a database: over no_database, so every
// mark and report it is asked for fails and nothing is stored.
watchstate::Service& no_watch_state();
// The pool of a set without a database: closed, so every checkout and
// transaction fails as unavailable.
db::Pool& no_pool();
// The settings of a set without a database: every read and write is refused
// (503 "settings are not available") and nothing is stored.
const settings::Store& no_settings();
// The TMDB client of a set without one: it has no key and reaches nothing,
// so every call fails at once without touching the network.
tmdb::Client& no_tmdb();
// The sign-in of a set without it (the `openapi` command's, a test's that
// signs nobody in): the chain signs nobody in, so every request goes on
// without a person, no session holds and no site has passkeys.
SignIn& sign_in_off();
// The sign-in service of such a set and its passkey, pairing and
// restore-key parts: over statements that refuse, so every call that reads
// or stores answers 503 "auth not configured" and nothing is stored.
auth::Service& no_sign_in();
auth::RestoreKeys& no_restore_keys();
// The limits service of a set without a database: over no_database, so an
// admin is let through and every other person's viewer, and every change
// of limits, fails as unavailable.
access::Service& no_limits();
// The optional features of a set whose server does not run them, each as
// the interface its routes call: every call answers those routes' refusal.
plexsync::Sync& plex_off();
guide::Listings& guide_off();
livetv::Viewing& sessions_off();
webpush::Subscriptions& web_push_off();
segments::SeasonRequests& detection_off();
challenge::Protection& sign_in_check_off();
trailers::YouTubeChoice& you_tube_off();
matching::FindMatches& matching_off();
livetv::Tuners& tuners_off();
// The recorder of a set without one, as the records reach it and as the
// deletes reach its library files: one Off form.
dvr::Household& recorder_off();
dvr::RecordingFiles& recording_files_off();
const artwork::Pictures& artwork_off();
// The review scores of a set without them: off, and every change answers
// 503 "review scores are not available".
ratings::Scores& scores_off();
// The integrations of a set without them, as the connections, requests and
// title states reach them and as the deletes do: one integrations::Off.
integrations::Faces& integrations_off();
integrations::Deleter& deleter_off();
// The upload limiter of a set without one, as the activity and live TV
// routes read it: unusable, so admins see no upload snapshot and nothing is
// paced.
upload::Policy& upload_policy_off();
// The article switch of a set without one: leading articles skipped, as a
// server starts. One switch for every such set, so a test that changes it
// gives its set its own.
sorting::Articles& articles_skipped();
// The related-titles refresher of a set without one: over no_database and
// never run, so what it is asked for is never fetched.
related::Refresher& no_refresher();
// The AI gateway of a set without AI: ai::Off, so every feature is off and
// sign-in replies carry no AI status.
ai::Gateway& ai_off();
// The AI settings of such a set: AiSetupOff, so the admin's AI pages answer
// 503 and a person's page is off, their changes 403 ai-unavailable.
ai::Settings& ai_setup_off();
// The transcoder of a set without a playback manager (playback::TranscoderOff):
// it starts and holds no session, so HLS plays are refused.
playback::Transcoder& transcoder_off();
// The play start's extras of a set without them, each as the interface the
// records call. The prober of one without FFprobe: chapters come only from
// extended probes, event plays look up no keyframe and recordings are
// refused as without a transcoder.
probe::Probes& prober_off();
// The keyframe index of a set without one: copied-video plays stay event
// plays.
playback::KeyframeIndex& keyframes_off();
// The sidecar index of a set without one: empty, and nobody fills it, so
// every folder is unknown and each play reads its video's folder.
const sidecars::Index& no_sidecar_index();
// The subtitle cache of a set without one: no subtitle renditions, nothing
// converted ahead, nothing burned in with its timing.
playback::SubtitleCache& subtitle_cache_off();
// The seek thumbnails of a set without the generator: status and reset
// answer 503 "seek thumbnails are not available", no file has a set, and
// the switch is only stored.
trickplay::Thumbnails& thumbnails_off();
// The online subtitles of a set without them: searches answer "available"
// false, no downloaded subtitle is offered, and a change of their settings
// or a download is 503.
onlinesubs::OnlineSubtitles& online_subtitles_off();
// The play logs of a set without a keeper, over the set's statements: a
// play's log is empty and explaining it answers 409, while a play that is
// not there is still 404.
std::shared_ptr<const playlog::Logs> play_logs_off(const db::Queries& queries);
// The activity tracker of a set without one: ActivityOff, so plays are
// not tracked (a start only makes its id, no byte is counted, every count
// is 0) and the activity pages answer as a server that tracks none.
activity::Faces& activity_off();
// The update checker of a set without one: checks are off (a check answers
// 409), and its answer carries the set's version, so each set gets its own.
std::shared_ptr<updates::Checker> updates_off(std::string version);
// The list service of a set without one: a fresh one for each set, over
// no_database and with no refresh loop, so every list it is asked to store
// or fetch fails as unavailable and nothing is stored.
std::shared_ptr<lists::Service> no_lists();
// The MDBList key of a set without the client (MdblistOff): none shown,
// and a new one answers 503 "lists are not available".
mdblist::KeySetting& mdblist_off();
// The watchlists of a set without them: over no_database, so every
// watchlist made, changed or read fails as unavailable and nothing is
// stored.
const lists::Watchlists& no_watchlists();
// The scanner of a set without one: a scan asked for is refused, nothing is
// watched and holds hold nothing back.
scanner::ScanRequests& scanner_off();
// The share sign-in keeper of a set without one: it has no account, so it
// keeps no sign-in, refuses a new one and reaches every folder untouched.
shares::Manager& no_share_keeper();
// The matcher of a set without one: never ready nor configured, it runs
// nothing and holds nothing back.
metadata::MatchRequests& matcher_off();

// Every service and link the API's records are made from, flat. serve fills
// it from the services it built (cmd/server/api_records.h); the API's tests
// start from the version alone or from the real server's set
// (api/testing_frame.h) and set what a test needs and fakes where they want
// them. An `Always` member is there in every set; an absent one is a
// service this frame runs without: each area answers as its record says.
struct ServiceSet {
  // The MDBList client's key as Settings shows and changes it, and the
  // review scores; a set without them has mdblist_off and scores_off.
  Always<mdblist::KeySetting> mdblist;
  // The list service (no_lists: every list stored or fetched is refused).
  Always<lists::Service> lists;
  Always<ratings::Scores> ratings;
  bool adaptive_hls = false;
  std::string version;
  std::string host;  // container platform, when known
  std::optional<log::Logger> log;
  Always<events::Bus> bus;
  Always<netguard::Guard> net;
  // The sign-in link; a set without sign-in has sign_in_off.
  Always<SignIn> auth;
  // The sign-in service itself, for the sign-in routes; a set without
  // sign-in has no_sign_in, so they answer 503 "auth not configured".
  Always<auth::Service> auth_service;
  // The passkey part and the pairing desk of auth_service, and the
  // restore-key part over it (no_sign_in's own parts and no_restore_keys in
  // a set without sign-in).
  Always<auth::Passkeys> passkeys;
  Always<auth::PairingDesk> pairings;
  Always<auth::RestoreKeys> restore_keys;
  Always<const db::Queries> queries;
  Always<db::Pool> conn;
  Always<const settings::Store> settings;
  Always<tmdb::Client> tmdb;
  // The prober of the play start's chapters, recordings and keyframe
  // look-ups; prober_off probes nothing.
  Always<probe::Probes> prober;
  // The scanner; scanner_off answers 503 to a scan asked for and watches
  // nothing.
  Always<scanner::ScanRequests> scanner;
  // The share sign-in keeper; no_share_keeper is no service.
  Always<shares::Manager> shares;
  // The metadata matcher; matcher_off is never ready, so matching asked for
  // answers 503 "TMDB API key not configured".
  Always<metadata::MatchRequests> matcher;
  // The roots of the folder browser; the system's mount table and home
  // folder when empty.
  std::function<library::RootSources()> folder_roots;
  // The playback manager; transcoder_off starts no session and answers 503
  // to the capabilities.
  Always<playback::Transcoder> playback;
  // The subtitle converter; without one, SubtitleConverterOff, so the
  // subtitle route answers 404.
  Always<SubtitleConverter> subtitles;
  // The keyframe index; keyframes_off: copied-video plays stay event plays.
  Always<playback::KeyframeIndex> keyframes;
  // The sidecar index; no_sidecar_index: sidecars are read from the folder.
  Always<const sidecars::Index> sidecars;
  // The activity tracker, every face of it; activity_off (ActivityOff):
  // plays are not tracked and the activity pages answer as a server that
  // tracks none.
  Always<activity::Faces> activity;
  // The remote upload limiter, for now playing's snapshot and live TV's
  // pacing.
  Always<upload::Policy> upload_limiter;  // or upload_policy_off()
  // The tracker as the watch routes report to it; made from Activity by
  // start-up, or a stand-in in tests. Without a tracker, PlaysOff: reports
  // are not heartbeats.
  Always<PlayTracking> plays;
  Always<watchstate::Service> watch;
  Always<sorting::Articles> articles;  // or articles_skipped()
  std::string images_dir;
  // The custom posters; artwork_off answers 503 to links and uploads.
  Always<const artwork::Pictures> artwork;
  std::optional<int64_t> default_hw_device;  // configuration transcode.device
  std::string default_hw_accel;              // configuration transcode.hwaccel
  std::optional<bool> remote_admin_config;   // set: the remote-admin setting is locked
  bool tmdb_key_from_config = false;         // the TMDB key setting is locked
  Always<api::Challenge> challenge;          // without a bot check, ChallengeOff
  // Without a limiter, UploadPacingOff: nothing is paced, and Settings has
  // UploadPolicyOff.
  Always<UploadPacing> upload;
  // Plays paced by the server (the activity tracker); PacedPlaysOff without.
  Always<PacedPlays> paced_plays;
  // The limits service: viewers, stored limits and visible titles.
  Always<access::Service> access;
  // The library snapshots the movie and show pages choose from; absent: the
  // database chooses and counts each page, with the same answers (the
  // snapshot tests compare the two), so no route refuses without them;
  // serve refuses to start without them.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
  // Running plays (the activity tracker), live TV sessions, AI keys and the
  // Seerr link; a server without the service gives its Off form, and the
  // steps that need it do nothing (RunningPlaysOff, LiveSessionsOff,
  // AiKeysOff; updateUser's Seerr link answers 503 through seerr_links_off).
  Always<RunningPlays> running_plays;
  Always<LiveSessions> live_sessions;
  Always<AiKeys> ai_keys;
  Always<SeerrLinks> seerr;
  // The AI gateway; ai_off answers every feature as off.
  Always<ai::Gateway> ai_gateway;
  // The AI core behind the AI settings pages (usually the gateway too), or
  // ai_setup_off.
  Always<ai::Settings> ai_core;
  // The AI viewing features' state: the server's, or a fresh one for every
  // set a test makes, whose jobs nothing waits for.
  Always<aiviewing::ViewingState> ai_viewing;
  // A file's subtitle tracks for a recap's dialogue; aiviewing's
  // no_scene_tracks reads none.
  Always<std::vector<aiviewing::SceneTrack>(const Context&, const db::MediaFile&)> scene_tracks;
  // Find matches, or matching_off: its routes answer 503.
  Always<matching::FindMatches> matching;
  // The viewer link (limits, "X-View-As"), installed with Auth, as made
  // over the set's statements, limits and logger (viewer_link): a test that
  // gives its own limits or database gets the link over them.
  Always<Middleware(const db::UserQueries&, access::Service&, std::optional<log::Logger>)> viewer;
  // The admin audit link, as made over the set's logger
  // (admin_audit_logger).
  Always<Middleware(std::optional<log::Logger>)> admin_audit;
  // The image cache's handler, mounted outside the framework when set.
  Handler images;
  CastOptions cast;
  // The interface addresses the cast token route offers; absent: the
  // machine's.
  std::function<std::vector<std::string>()> interfaces;
  bool hsts = false;
  std::string data_dir;
  std::string config_file;
  // The install kind of the update checker ("" when there is none).
  Always<std::string()> install_kind;
  // Whether the metadata matcher has a TMDB key (false without one).
  Always<bool()> tmdb_configured;
  // The trailer refresher's YouTube switch, read per request (false
  // without trailers).
  Always<bool()> you_tube;
  // The same switch, for Settings to change; you_tube_off keeps YouTube
  // trailers off.
  Always<trailers::YouTubeChoice> you_tube_switch;
  // The local network announcement; AnnouncementOff without one: a new
  // server name is only stored.
  Always<LanAnnouncement> announcement;
  Always<vc::Clock> clock;
  // The related-titles refresher; no_refresher refetches no stale title.
  Always<related::Refresher> related;
  // The integrations service's delete side (a test may give its own).
  Always<integrations::Deleter> integrations;
  // The connections to the apps, the requests and the title states;
  // integrations_off answers 503 "integrations are off" to their routes.
  Always<integrations::Faces> integrations_service;
  // The recorder's library files (recording_files_off: none).
  Always<dvr::RecordingFiles> recordings;
  // The offline downloads' transfer registry: the server's own state, a
  // fresh one for every set serve or a test makes.
  Always<offline::Transfers> offline_transfers;
  // Sign-in protection, update checks and backups.
  Always<challenge::Protection> gate;  // or sign_in_check_off for Settings
  Always<updates::Checker> updates;    // or updates_off(version): checks are off
  // The segment detector; detection_off (scan.detect_segments off) answers
  // 503 to asking for a season.
  Always<segments::SeasonRequests> segment_detector;
  // The seek thumbnails; thumbnails_off: the server makes none.
  Always<trickplay::Thumbnails> trickplay;
  // The online subtitle service; online_subtitles_off: searches answer
  // "available" false.
  Always<onlinesubs::OnlineSubtitles> online_subtitles;
  // The plays that may fetch a subtitle by themselves: the server's own
  // state, a fresh one for every set serve or a test makes.
  Always<onlinesubs::AutomaticSubtitlePlays> automatic_subtitles;
  // The tuner service; tuners_off answers 503 to the live TV routes.
  Always<livetv::Tuners> live_tv;
  // The live sessions; sessions_off answers 503 to the session routes.
  Always<livetv::Viewing> live_tv_sessions;
  // The programme guide; guide_off answers 503 to its settings.
  Always<guide::Listings> guide;
  // The recorder; recorder_off answers 503 to the recordings routes.
  Always<dvr::Household> dvr;
  // The recordings the recorder captures now, for the live activity; none
  // without a recorder.
  Always<std::vector<dvr::Recording>(const Context&)> recordings_in_progress;
  // Web Push; web_push_off answers 503 to its routes.
  Always<webpush::Subscriptions> web_push;
  Always<plexsync::Sync> plex_sync;  // plex_off refuses the Plex routes
  // The running play-log keeper; play_logs_off over the set's statements
  // keeps none: play logs are empty.
  Always<const playlog::Logs> play_log;
  // The subtitle conversion cache the play start burns text tracks with;
  // subtitle_cache_off burns none.
  Always<playback::SubtitleCache> subtitle_cache;
  // The recordings being captured, as the tray's local status lists them;
  // playstart::DvrOff without a recorder: none.
  Always<playstart::DvrActivity> captures;
  // The watchlists (no_watchlists: every change is refused).
  Always<const lists::Watchlists> watchlists;
};

// The frame (New of api/frame.h) over the frame's own record and every
// area's record, all made here from the one set, with the defaults serve
// gives: the system clock, and Tonight over the AI members, one for Home,
// the screens and the AI routes.
Frame New(ServiceSet set);

}  // namespace vc::api
