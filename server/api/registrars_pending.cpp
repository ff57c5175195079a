// Registrars of areas whose routes are not written yet: each registers
// nothing. An area that writes its registrar file takes its function out of
// this list.
#include "api/registrars.h"

namespace vc::api {

void registerAuth(Api&) {}
void registerLimits(Api&) {}
void registerPasskeys(Api&) {}
void registerRestoreKeys(Api&) {}
void registerCast(Api&) {}
void registerPairing(Api&) {}
void registerWatch(Api&) {}
void registerSearch(Api&) {}
void registerLibraries(Api&) {}
void registerLibraryFolders(Api&) {}
void registerFiles(Api&) {}
void registerUnmatched(Api&) {}
void registerRematch(Api&) {}
void registerIgnore(Api&) {}
void registerSeasonLineUps(Api&) {}
void registerPreferences(Api&) {}
void registerSegments(Api&) {}
void registerBrowse(Api&) {}
void registerRows(Api&) {}
void registerScreenRows(Api&) {}
void registerFollows(Api&) {}
void registerWebPush(Api&) {}
void registerShowTracks(Api&) {}
void registerRelated(Api&) {}
void registerRatings(Api&) {}
void registerPeople(Api&) {}
void registerCollections(Api&) {}
void registerTitlesByTMDB(Api&) {}
void registerMediaLists(Api&) {}
void registerWatchlists(Api&) {}
void registerPlayback(Api&, Router&) {}
void registerSubtitles(Api&) {}
void registerSubtitleTiming(Api&) {}
void registerPlans(Api&) {}
void registerActivity(Api&) {}
void registerSettings(Api&, Router&) {}
void registerShares(Api&) {}
void registerRemovalCounts(Api&) {}
void registerUpdates(Api&) {}
void registerIntegrations(Api&, Router&) {}
void registerPlex(Api&) {}
void registerRequests(Api&) {}
void registerDelete(Api&) {}
void registerPosters(Api&) {}
void registerSortTitles(Api&) {}
void registerTrickplay(Api&, Router&) {}
void registerOffline(Api&, Router&) {}
void registerLiveTV(Api&) {}
void registerLiveTVSessions(Api&, Router&) {}
void registerLiveTVGuide(Api&, Router&) {}
void registerLiveTVPersonal(Api&) {}
void registerLiveTVRecordings(Api&) {}
void registerAI(Api&, Router&) {}

}  // namespace vc::api
