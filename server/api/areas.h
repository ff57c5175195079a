// Areas: the record of every written route group, built by the composition
// root (server/cmd/server) straight from the services it made and handed to
// New with the frame's own record. Each registrar gets its area's record
// and its handlers capture only that.
//
// A service that configuration may leave out is a nullable member of its
// area's record, with a comment saying how the area answers without it;
// when that answer is a refusal it is `needed` (problem.h): a 503 problem
// whose message names what is missing. A feature whose routes all refuse
// without it is held by reference instead, and a frame without the service
// gets the area's Off form (PlexOff, RecordingsOff, TunersOff,
// SessionsOff, GuideOff), refusing every call. Every area is always here
// and declares all of its operations, so a frame built without services
// (the `openapi` command's) gives the whole document the server serves.
#pragma once

#include <optional>

#include "api/accounts/auth_routes.h"
#include "api/accounts/limits_effects.h"
#include "api/accounts/share_routes.h"
#include "api/ai/ai_routes.h"
#include "api/browse/browse_routes.h"
#include "api/browse/rows_routes.h"
#include "api/browse/screen_rows_routes.h"
#include "api/browse/search_routes.h"
#include "api/details/cast_routes.h"
#include "api/details/poster_routes.h"
#include "api/details/ratings_routes.h"
#include "api/details/related_routes.h"
#include "api/dvr/live_tv_recording_routes.h"
#include "api/frame/event_stream.h"
#include "api/guide/live_tv_guide_routes.h"
#include "api/integrations/integrations_routes.h"
#include "api/integrations/requests_routes.h"
#include "api/library/delete_routes.h"
#include "api/library/library_routes.h"
#include "api/library/sort_title_routes.h"
#include "api/lists/media_list_routes.h"
#include "api/livetv/live_tv_routes.h"
#include "api/livetv/live_tv_session_routes.h"
#include "api/offline/offline_routes.h"
#include "api/passkeys/passkey_routes.h"
#include "api/passkeys/restore_key_routes.h"
#include "api/playback/file_stream.h"
#include "api/playback/playback_routes.h"
#include "api/playback/preference_routes.h"
#include "api/playback/segments_routes.h"
#include "api/playback/session_media.h"
#include "api/playback/subtitle_routes.h"
#include "api/playback/trickplay_routes.h"
#include "api/plex/plex_routes.h"
#include "api/settings/settings_routes.h"
#include "api/settings/system_routes.h"
#include "api/settings/updates_routes.h"
#include "api/settings/web_push_routes.h"
#include "api/watch/activity_routes.h"
#include "api/watch/follow_routes.h"
#include "api/watch/play_log_routes.h"
#include "api/watch/watch_routes.h"
#include "api/watch/watchlist_routes.h"

namespace vc::api {

struct Areas {
  SystemDeps system;
  AuthDeps auth;
  LimitsDeps limits;
  EventsDeps events;
  SettingsDeps settings;
  PreferencesDeps preferences;
  WatchDeps watch;
  // The libraries, their admin work and their folders.
  LibrariesDeps libraries;
  RowsDeps rows;
  // The row layouts of Home and the library screens.
  ScreenRowsDeps screen_rows;
  // Browse, collections and titles by TMDB id.
  BrowseDeps browse;
  // People pages and the rows at the end of title pages.
  RelatedDeps related;
  SearchDeps search;
  PlaybackDeps playback;
  FileStreamDeps file_stream;
  SessionMediaDeps session_media;
  SortTitlesDeps sort_titles;
  // Poster choice: TMDB's posters, links, uploads.
  PostersDeps posters;
  // What removing a library or shortening history would remove.
  RemovalDeps removal;
  // Deleting and replacing library media.
  DeleteDeps deleting;
  // Offline downloads.
  OfflineDeps offline;
  FollowsDeps follows;
  // Now playing, history, statistics and per-person activity.
  ActivityDeps activity;
  // A play's own log.
  PlayLogDeps play_log;
  AiDeps ai;
  // Media lists.
  MediaListsDeps media_lists;
  WatchlistsDeps watchlists;
  // The share sign-ins.
  SharesDeps shares;
  IntegrationsDeps integrations;
  // The Sonarr season actions.
  RequestsDeps requests;
  UpdatesDeps updates;
  SegmentsDeps segments;
  TrickplayDeps trickplay;
  PasskeysDeps passkeys;
  PairingDeps pairing;
  RestoreKeysDeps restore_keys;
  CastDeps cast;
  RatingsDeps ratings;
  // Online subtitles of a file: search, download, removal.
  SubtitlesDeps subtitles;
  // Web Push notices of new episodes; without the service WebPushOff answers 503.
  WebPushDeps web_push;
  // Plex connections, sign-in and mapping; without Plex sync the routes answer 404.
  PlexDeps plex;
  // Live TV's tuners, channels and access; without the tuner service its
  // routes answer 503 (TunersOff).
  LiveTVDeps live_tv;
  // The listings settings; without the guide service they answer 503.
  LiveTVGuideDeps live_tv_guide;
  // Recordings and their settings; without the recorder they answer 503.
  LiveTVRecordingsDeps live_tv_recordings;
  // Live sessions; without the registry their routes answer 503.
  LiveTVSessionsDeps live_tv_sessions;
};

}  // namespace vc::api
