// The route group registrars, one per area, called by New in this order.
// Each declares its group's operations on the API framework object; eight
// also receive the router for routes they serve outside the framework. An
// area's registrar lives in that area's own file in this folder.
#pragma once

#include "api/deps.h"
#include "api/operation.h"
#include "api/router.h"

namespace vc::api {

using Registrar = void (*)(Api& api, Deps deps);
using RouterRegistrar = void (*)(Api& api, Router& router, Deps deps);

void registerSystem(Api&, Deps);
void registerAuth(Api&, Deps);
void registerLimits(Api&, Deps);
void registerPasskeys(Api&, Deps);
void registerRestoreKeys(Api&, Deps);
void registerCast(Api&, Deps);
void registerPairing(Api&, Deps);
void registerWatch(Api&, Deps);
void registerSearch(Api&, Deps);
void registerEvents(Api&, Deps);
void registerLibraries(Api&, Deps);
void registerLibraryFolders(Api&, Deps);
void registerFiles(Api&, Deps);
void registerUnmatched(Api&, Deps);
void registerRematch(Api&, Deps);
void registerIgnore(Api&, Deps);
void registerSeasonLineUps(Api&, Deps);
void registerPreferences(Api&, Deps);
void registerSegments(Api&, Deps);
void registerBrowse(Api&, Deps);
void registerRows(Api&, Deps);
void registerScreenRows(Api&, Deps);
void registerFollows(Api&, Deps);
void registerWebPush(Api&, Deps);
void registerShowTracks(Api&, Deps);
void registerRelated(Api&, Deps);
void registerRatings(Api&, Deps);
void registerPeople(Api&, Deps);
void registerCollections(Api&, Deps);
void registerTitlesByTMDB(Api&, Deps);
void registerMediaLists(Api&, Deps);
void registerWatchlists(Api&, Deps);
void registerPlayback(Api&, Router&, Deps);
void registerSubtitles(Api&, Deps);
void registerSubtitleTiming(Api&, Deps);
void registerPlans(Api&, Deps);
void registerActivity(Api&, Deps);
void registerSettings(Api&, Router&, Deps);
void registerShares(Api&, Deps);
void registerRemovalCounts(Api&, Deps);
void registerUpdates(Api&, Deps);
void registerIntegrations(Api&, Router&, Deps);
void registerPlex(Api&, Deps);
void registerRequests(Api&, Deps);
void registerDelete(Api&, Deps);
void registerPosters(Api&, Deps);
void registerSortTitles(Api&, Deps);
void registerTrickplay(Api&, Router&, Deps);
void registerOffline(Api&, Router&, Deps);
void registerLiveTV(Api&, Deps);
void registerLiveTVSessions(Api&, Router&, Deps);
void registerLiveTVGuide(Api&, Router&, Deps);
void registerLiveTVPersonal(Api&, Deps);
void registerLiveTVRecordings(Api&, Deps);
void registerAI(Api&, Router&, Deps);

// One entry of the fixed registration order.
struct RouteGroup {
  const char* name;
  Registrar plain = nullptr;
  RouterRegistrar with_router = nullptr;
};
// The 55 groups in registration order.
const std::vector<RouteGroup>& route_groups();

}  // namespace vc::api
