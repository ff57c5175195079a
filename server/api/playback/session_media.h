// The raw media routes of running plays: GET /api/playback/{session}/{name}
// (a session's playlists, init and media segments, read as FFmpeg writes
// them or laid out by the session's VOD state) and GET
// /api/files/{id}/subtitles/{track} (one text subtitle as WebVTT or ASS).
// Both answer errors as plain text, never as problem details; the pieces
// they deliver with are frame/media_delivery.h's.
#pragma once

#include "api/frame/media_delivery.h"
#include "api/frame/router.h"

namespace vc::api {

// Mounts GET /api/playback/{session}/{name} and
// GET /api/files/{id}/subtitles/{track} on the router.
void register_session_media(Router& router, const SessionMediaDeps& deps);

}  // namespace vc::api
