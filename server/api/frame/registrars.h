// The route group registrars, one per area, called by New in this order.
// Each declares its group's operations on the API framework object; eight
// also receive the router for routes they serve outside the framework. An
// area's registrar lives in that area's own file in this folder; README.md
// has the recipe.
#pragma once

#include <vector>

#include "api/frame/operation.h"
#include "api/frame/router.h"

namespace vc::aiviewing {
struct SceneDeps;
}

namespace vc::api {

// The areas' records (api/areas.h); a registrar's own file includes its
// area's header.
struct Areas;
struct AuthDeps;
struct BrowseDeps;
struct RelatedDeps;
struct PlexDeps;
struct RequestsDeps;
struct DeleteDeps;
struct EventsDeps;
struct LibrariesDeps;
struct LimitsDeps;
struct LiveTVDeps;
struct LiveTVGuideDeps;
struct MediaListsDeps;
struct LiveTVRecordingsDeps;
struct LiveTVSessionsDeps;
struct OfflineDeps;
struct PlaybackDeps;
struct PreferencesDeps;
struct RatingsDeps;
struct ScreenRowsDeps;
struct RemovalDeps;
struct PairingDeps;
struct PasskeysDeps;
struct RestoreKeysDeps;
struct CastDeps;
struct RowsDeps;
struct SearchDeps;
struct SegmentsDeps;
struct SettingsDeps;
struct SharesDeps;
struct IntegrationsDeps;
struct SortTitlesDeps;
struct PostersDeps;
struct SubtitlesDeps;
struct SystemDeps;
struct TrickplayDeps;
struct UpdatesDeps;
struct WatchDeps;
struct FollowsDeps;
struct WebPushDeps;
struct ActivityDeps;
struct WatchlistsDeps;
// The play log.
struct PlayLogDeps;

// An area's registrar takes the record of the services that area uses
// (`register_system(Api&, const SystemDeps&)`); an area not written yet takes
// none. The table in registrars.cpp hands each its record of Areas.
void register_system(Api&, const SystemDeps&);
void register_auth(Api&, const AuthDeps&);
void register_limits(Api&, const LimitsDeps&);
void register_passkeys(Api&, const PasskeysDeps&);
void register_restore_keys(Api&, const RestoreKeysDeps&);
void register_cast(Api&, const CastDeps&);
void register_pairing(Api&, const PairingDeps&);
void register_watch(Api&, const WatchDeps& d);
void register_search(Api&, const SearchDeps& d);
void register_events(Api&, const EventsDeps&);
void register_libraries(Api&, const LibrariesDeps& d);
void register_library_admin(Api&, const LibrariesDeps& d);
void register_library_folders(Api&, const LibrariesDeps& d);
void register_files(Api&, const LibrariesDeps& d);
void register_unmatched(Api&, const LibrariesDeps& d);
void register_rematch(Api&, const LibrariesDeps& d);
void register_ignore(Api&, const LibrariesDeps& d);
void register_season_line_ups(Api&, const LibrariesDeps& d);
void register_browse(Api&, const BrowseDeps& d);
void register_rows(Api&, const RowsDeps&);
void register_screen_rows(Api&, const ScreenRowsDeps& d);
void register_follows(Api&, const FollowsDeps& d);
void register_web_push(Api&, const WebPushDeps& d);
void register_show_tracks(Api&, const SubtitlesDeps& d);
void register_related(Api&, const RelatedDeps& d);
void register_ratings(Api&, const RatingsDeps& d);
void register_people(Api&, const RelatedDeps& d);
void register_collections(Api&, const BrowseDeps& d);
void register_titles_by_tmdb(Api&, const BrowseDeps& d);
void register_media_lists(Api&, const MediaListsDeps& d);
void register_watchlists(Api&, const WatchlistsDeps& d);
void register_playback(Api&, Router&, const PlaybackDeps& d);
void register_subtitles(Api&, const SubtitlesDeps& d);
void register_subtitle_timing(Api&, const SubtitlesDeps& d);
void register_plans(Api&, const SubtitlesDeps& d);
void register_activity(Api&, const ActivityDeps& d);
// A play's own log and its explanation (admins).
void register_play_log(Api&, const PlayLogDeps& d);
void register_settings(Api&, Router&, const SettingsDeps& d);
void register_shares(Api&, const SharesDeps& d);
void register_removal_counts(Api&, const RemovalDeps& d);
void register_updates(Api&, const UpdatesDeps& d);
void register_integrations(Api&, Router&, const IntegrationsDeps& d);
void register_plex(Api& api, const PlexDeps& d);
void register_requests(Api&, const RequestsDeps& d);
void register_delete(Api&, const DeleteDeps& d);
void register_posters(Api&, const PostersDeps& d);
void register_sort_titles(Api&, const SortTitlesDeps& d);
void register_segments(Api&, const SegmentsDeps& d);
void register_preferences(Api&, const PreferencesDeps& d);
void register_trickplay(Api&, Router&, const TrickplayDeps& d);
void register_offline(Api&, Router&, const OfflineDeps&);
void register_live_tv(Api&, const LiveTVDeps& d);
void register_live_tv_sessions(Api&, Router&, const LiveTVSessionsDeps& d);
void register_live_tv_guide(Api&, Router&, const LiveTVGuideDeps& d);
void register_live_tv_personal(Api&, const LiveTVGuideDeps& d);
void register_live_tv_recordings(Api&, const LiveTVRecordingsDeps& d);
struct AiDeps;
// getAI, the personal AI routes, the server's AI settings and Find
// matches.
void register_ai_settings(Api&, const AiDeps& ai);
// The AI viewing features' routes, from the AI record and the services the
// scene questions read besides it (languages, abilities and other titles;
// the assembly makes them from the areas' records).
void register_ai_viewing(Api&, Router&, const AiDeps& ai, const aiviewing::SceneDeps& scene);

// One entry of the fixed registration order: calls the area's registrar
// with its record.
struct RouteGroup {
  const char* name;
  void (*add)(Api& api, Router& router, const Areas& areas);
};
// The 55 groups in registration order.
const std::vector<RouteGroup>& route_groups();

}  // namespace vc::api
