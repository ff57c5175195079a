#include "api/registrars.h"

namespace vc::api {
namespace {

// Areas not written yet: they need nothing from Deps.
template <void (*F)(Api&)>
void Plain(Api& api, Router&, const Deps&) {
  F(api);
}
template <void (*F)(Api&, Router&)>
void WithRouter(Api& api, Router& router, const Deps&) {
  F(api, router);
}

// Written areas: each takes exactly the services it uses.
void System(Api& api, Router&, const Deps& d) {
  std::optional<std::string> cast_app;
  if (d.Cast.Enabled) cast_app = d.Cast.AppID;
  registerSystem(api, {.version = d.Version,
                       .host = d.Host,
                       .clock = *d.Clock,
                       .net = d.Net,
                       .install_kind = d.InstallKind,
                       .tmdb_configured = d.TMDBConfigured,
                       .settings = d.Settings,
                       .auth = d.Auth,
                       .challenge = d.Challenge,
                       .cast_app_id = std::move(cast_app)});
}
void Events(Api& api, Router&, const Deps& d) {
  registerEvents(api, {.bus = d.Bus, .auth = d.Auth, .net = d.Net, .clock = *d.Clock});
}

}  // namespace

const std::vector<RouteGroup>& route_groups() {
  static const std::vector<RouteGroup> groups{
      {"system", System},
      {"auth", Plain<registerAuth>},
      {"limits", Plain<registerLimits>},
      {"passkeys", Plain<registerPasskeys>},
      {"restore keys", Plain<registerRestoreKeys>},
      {"cast", Plain<registerCast>},
      {"pairing", Plain<registerPairing>},
      {"watch", Plain<registerWatch>},
      {"search", Plain<registerSearch>},
      {"events", Events},
      {"libraries", Plain<registerLibraries>},
      {"library folders", Plain<registerLibraryFolders>},
      {"files", Plain<registerFiles>},
      {"unmatched", Plain<registerUnmatched>},
      {"rematch", Plain<registerRematch>},
      {"ignore", Plain<registerIgnore>},
      {"season line-ups", Plain<registerSeasonLineUps>},
      {"preferences", Plain<registerPreferences>},
      {"segments", Plain<registerSegments>},
      {"browse", Plain<registerBrowse>},
      {"rows", Plain<registerRows>},
      {"screen rows", Plain<registerScreenRows>},
      {"follows", Plain<registerFollows>},
      {"web push", Plain<registerWebPush>},
      {"show tracks", Plain<registerShowTracks>},
      {"related", Plain<registerRelated>},
      {"ratings", Plain<registerRatings>},
      {"people", Plain<registerPeople>},
      {"collections", Plain<registerCollections>},
      {"titles by TMDB", Plain<registerTitlesByTMDB>},
      {"media lists", Plain<registerMediaLists>},
      {"watchlists", Plain<registerWatchlists>},
      {"playback", WithRouter<registerPlayback>},
      {"subtitles", Plain<registerSubtitles>},
      {"subtitle timing", Plain<registerSubtitleTiming>},
      {"plans", Plain<registerPlans>},
      {"activity", Plain<registerActivity>},
      {"settings", WithRouter<registerSettings>},
      {"shares", Plain<registerShares>},
      {"removal counts", Plain<registerRemovalCounts>},
      {"updates", Plain<registerUpdates>},
      {"integrations", WithRouter<registerIntegrations>},
      {"plex", Plain<registerPlex>},
      {"requests", Plain<registerRequests>},
      {"delete", Plain<registerDelete>},
      {"posters", Plain<registerPosters>},
      {"sort titles", Plain<registerSortTitles>},
      {"trickplay", WithRouter<registerTrickplay>},
      {"offline", WithRouter<registerOffline>},
      {"live TV", Plain<registerLiveTV>},
      {"live TV sessions", WithRouter<registerLiveTVSessions>},
      {"live TV guide", WithRouter<registerLiveTVGuide>},
      {"live TV personal", Plain<registerLiveTVPersonal>},
      {"live TV recordings", Plain<registerLiveTVRecordings>},
      {"AI", WithRouter<registerAI>},
  };
  return groups;
}

}  // namespace vc::api
