// The offline download route group: who may download (the household
// switch), the plan and creation of a download, the list, removal and
// token, the device sync and the raw media routes that serve downloads.
#pragma once

#include "api/frame/media_delivery.h"
#include "api/frame/operation.h"
#include "api/frame/router.h"
#include "api/offline/offline_status.h"

namespace vc::api {

// The sync operation (offline_sync.cpp) and the media routes
// (offline_media.cpp), registered by register_offline.
// The operation that hands out offline tokens; the sign-in layer lets media
// and offline tokens reach it, so that it can refuse them in its own words.
inline constexpr std::string_view kOfflineTokenOperation = "createOfflineToken";

void register_offline_sync(Api& api, const OfflineDeps& d);
void register_offline_media(Router& router, const OfflineDeps& d);

// The download id and true when the path is one of the offline media
// routes: /api/offline/{id}/stream, .../hls/{name} or .../subtitles/{track}
// (a name or track holds no "/" and may be empty).
std::pair<std::string, bool> offline_route(std::string_view path);
// How the HLS route answers a failed session, init hash or body, by the
// error's identity through wrapping; `logged` for those worth a warning.
MediaAnswer offline_hls_answer(const Error& err, bool& logged);
// The first byte a Range header asks for; 0 for none, a suffix range or an
// unreadable start.
int64_t range_start(std::string_view range);

}  // namespace vc::api
