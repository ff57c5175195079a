// Registrars of areas whose routes are not written yet: each registers
// nothing. An area that writes its registrar file takes its function out of
// this list.
#include "api/registrars.h"

namespace vc::api {

void registerAuth(Api&, Deps) {}
void registerLimits(Api&, Deps) {}
void registerPasskeys(Api&, Deps) {}
void registerRestoreKeys(Api&, Deps) {}
void registerCast(Api&, Deps) {}
void registerPairing(Api&, Deps) {}
void registerWatch(Api&, Deps) {}
void registerSearch(Api&, Deps) {}
void registerLibraries(Api&, Deps) {}
void registerLibraryFolders(Api&, Deps) {}
void registerFiles(Api&, Deps) {}
void registerUnmatched(Api&, Deps) {}
void registerRematch(Api&, Deps) {}
void registerIgnore(Api&, Deps) {}
void registerSeasonLineUps(Api&, Deps) {}
void registerPreferences(Api&, Deps) {}
void registerSegments(Api&, Deps) {}
void registerBrowse(Api&, Deps) {}
void registerRows(Api&, Deps) {}
void registerScreenRows(Api&, Deps) {}
void registerFollows(Api&, Deps) {}
void registerWebPush(Api&, Deps) {}
void registerShowTracks(Api&, Deps) {}
void registerRelated(Api&, Deps) {}
void registerRatings(Api&, Deps) {}
void registerPeople(Api&, Deps) {}
void registerCollections(Api&, Deps) {}
void registerTitlesByTMDB(Api&, Deps) {}
void registerMediaLists(Api&, Deps) {}
void registerWatchlists(Api&, Deps) {}
void registerPlayback(Api&, Router&, Deps) {}
void registerSubtitles(Api&, Deps) {}
void registerSubtitleTiming(Api&, Deps) {}
void registerPlans(Api&, Deps) {}
void registerActivity(Api&, Deps) {}
void registerSettings(Api&, Router&, Deps) {}
void registerShares(Api&, Deps) {}
void registerRemovalCounts(Api&, Deps) {}
void registerUpdates(Api&, Deps) {}
void registerIntegrations(Api&, Router&, Deps) {}
void registerPlex(Api&, Deps) {}
void registerRequests(Api&, Deps) {}
void registerDelete(Api&, Deps) {}
void registerPosters(Api&, Deps) {}
void registerSortTitles(Api&, Deps) {}
void registerTrickplay(Api&, Router&, Deps) {}
void registerOffline(Api&, Router&, Deps) {}
void registerLiveTV(Api&, Deps) {}
void registerLiveTVSessions(Api&, Router&, Deps) {}
void registerLiveTVGuide(Api&, Router&, Deps) {}
void registerLiveTVPersonal(Api&, Deps) {}
void registerLiveTVRecordings(Api&, Deps) {}
void registerAI(Api&, Router&, Deps) {}

}  // namespace vc::api
