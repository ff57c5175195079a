// The playback route group: the play start (POST /api/files/{id}/playback),
// the transcoder's capabilities and stopping a session, with the record of
// the services the group uses and the helpers other groups share (the
// start error, session ownership).
#pragma once

#include <memory>

#include "api/frame/always.h"
#include "api/frame/operation.h"
#include "api/frame/router.h"
#include "api/frame/start_answers.h"
#include "base/context.h"
#include "base/error.h"
#include "playstart/services.h"
#include "shares/share_state.h"

namespace vc::db {
class SettingsQueries;
}
namespace vc::playback {
class Session;
class SidecarNames;
}  // namespace vc::playback
namespace vc::auth {
class Service;
}
namespace vc::sidecars {
class Index;
}
namespace vc::playstart {
class LiveTvActivity;
class DvrActivity;
}  // namespace vc::playstart
namespace vc::dvr {
class Household;
}
namespace vc::livetv {
class Tuners;
}

namespace vc::api {

class SignIn;  // api/frame/deps.h

struct PlaybackDeps {
  // The play start's services; its manager also stops sessions and tells
  // what the server's ffmpeg can do (TranscoderOff: stops do nothing, the
  // capabilities answer 503).
  playstart::Services start;
  // The media tokens of decisions.
  std::shared_ptr<auth::Service> auth;
  // Whether the server waits for its first account, for the local status
  // (a server without sign-in never does).
  std::shared_ptr<SignIn> sign_in;
  // What the local status adds (GET /api/playback/local): the version, the
  // service account's folder report (its share keeper is the account), and
  // live TV and the DVR, never null: a server without them has
  // playstart::LiveTvOff and playstart::DvrOff, whose plays are none.
  std::string version;
  shares::UnreadableDeps unreadable;
  std::shared_ptr<playstart::LiveTvActivity> live_tv;
  Always<playstart::DvrActivity> dvr;
  // Without either (RecordingsOff, TunersOff) the recording playback
  // routes answer 503.
  dvr::Household& recorder;
  const livetv::Tuners& tuners;
};

// The scanner's sidecar index as the decision reads it; null for none.
std::shared_ptr<const playback::SidecarNames> sidecar_names(const sidecars::Index& index);

// What the schema cannot say of a playback request body.
Status check_playback_request(const playback::Request& r);
// A library file's play start for the request's person, its failures as
// answers (start_answer); no media token yet.
Result<playback::Decision> file_playback(Call& call, const PlaybackDeps& d, int64_t file_id,
                                         const playback::Request& body);
// Adds a media token for a browser or device sign-in; a failure is logged
// at debug and the decision goes without.
void add_media_token(const Context& ctx, const PlaybackDeps& d, playback::Decision& decision);
// Where a reader starts in a recording of size bytes that holds
// recorded_ms: the share of start_ms, rounded down to whole 188-byte
// packets; 0 when either is 0.
int64_t recording_offset(int64_t size, int64_t start_ms, int64_t recorded_ms);

// Whether the request's signed-in person started the session.
bool owns_session(const Context& ctx, const playback::Session& session);

// The playback routes of DVR recordings, registered before the file ones.
void register_recording_playback(Api& api, Router& router, const PlaybackDeps& d);
// The loopback status document the tray reads (GET /api/playback/local).
void register_local_status(Router& router, const PlaybackDeps& d);

}  // namespace vc::api
