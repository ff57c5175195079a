// The route group registrars, one per area, called by New in this order.
// Each declares its group's operations on the API framework object; eight
// also receive the router for routes they serve outside the framework. An
// area's registrar lives in that area's own file in this folder; README.md
// has the recipe.
#pragma once

#include "api/deps.h"
#include "api/event_stream.h"
#include "api/operation.h"
#include "api/router.h"
#include "api/system_routes.h"

namespace vc::api {

// An area's registrar takes the record of the services that area uses
// (`registerSystem(Api&, const SystemDeps&)`); an area not written yet takes
// none. The table in registrars.cpp builds each record from Deps.
void registerSystem(Api&, const SystemDeps&);
void registerAuth(Api&);
void registerLimits(Api&);
void registerPasskeys(Api&);
void registerRestoreKeys(Api&);
void registerCast(Api&);
void registerPairing(Api&);
void registerWatch(Api&);
void registerSearch(Api&);
void registerEvents(Api&, const EventsDeps&);
void registerLibraries(Api&);
void registerLibraryFolders(Api&);
void registerFiles(Api&);
void registerUnmatched(Api&);
void registerRematch(Api&);
void registerIgnore(Api&);
void registerSeasonLineUps(Api&);
void registerPreferences(Api&);
void registerSegments(Api&);
void registerBrowse(Api&);
void registerRows(Api&);
void registerScreenRows(Api&);
void registerFollows(Api&);
void registerWebPush(Api&);
void registerShowTracks(Api&);
void registerRelated(Api&);
void registerRatings(Api&);
void registerPeople(Api&);
void registerCollections(Api&);
void registerTitlesByTMDB(Api&);
void registerMediaLists(Api&);
void registerWatchlists(Api&);
void registerPlayback(Api&, Router&);
void registerSubtitles(Api&);
void registerSubtitleTiming(Api&);
void registerPlans(Api&);
void registerActivity(Api&);
void registerSettings(Api&, Router&);
void registerShares(Api&);
void registerRemovalCounts(Api&);
void registerUpdates(Api&);
void registerIntegrations(Api&, Router&);
void registerPlex(Api&);
void registerRequests(Api&);
void registerDelete(Api&);
void registerPosters(Api&);
void registerSortTitles(Api&);
void registerTrickplay(Api&, Router&);
void registerOffline(Api&, Router&);
void registerLiveTV(Api&);
void registerLiveTVSessions(Api&, Router&);
void registerLiveTVGuide(Api&, Router&);
void registerLiveTVPersonal(Api&);
void registerLiveTVRecordings(Api&);
void registerAI(Api&, Router&);

// One entry of the fixed registration order: builds the area's record from
// Deps and calls its registrar.
struct RouteGroup {
  const char* name;
  void (*add)(Api& api, Router& router, const Deps& deps);
};
// The 55 groups in registration order.
const std::vector<RouteGroup>& route_groups();

}  // namespace vc::api
