// The live session routes: a player starts a channel at the live edge,
// reads its session, keeps it with heartbeats, stops it and fetches its
// playlists and segments (a raw route); an admin lists the live viewers and
// stops one. Beside them: who a session's owner is (live_owner), the
// sign-in check the registry keeps while a session lives (live_sign_in),
// and the recognition of the system's own apps on iOS and tvOS, which are
// pointed at the master playlist.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/frame/always.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/settings_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "dvr/records.h"
#include "livetv/sessions.h"
#include "playstart/local_status.h"
#include "upload/limiter.h"

namespace vc::access {
class Service;
}
namespace vc::dvr {
class Household;
}

namespace vc::api {

struct LiveTVSessionsDeps {
  // Who is an admin, a person's live TV preferences and which recordings'
  // library files a viewer sees.
  db::Statements<db::MediaFileQueries, db::SettingsQueries, db::TitleQueries, db::UserQueries>
      queries;
  // A server without live playback gives SessionsOff: the operations
  // answer its refusal and the media route 401 "sign in required".
  livetv::Viewing& sessions;
  // Without tuners (TunersOff) a person who is no admin sees no live
  // viewers.
  livetv::Tuners& tuners;
  // The recorder: who may record, and the recordings an admin's stop
  // cancels. Without one (RecordingsOff) no take-over is checked again,
  // the activity lists no recordings and the admin stop looks for live
  // sessions only.
  dvr::Household& recordings;
  // The recordings being captured now, in no fixed order; none without a
  // recorder.
  Always<std::vector<dvr::Recording>(const Context&)> in_progress;
  // The remote upload limiter: whether its pacing limits an automatic
  // session's player (UploadPolicyOff: never).
  upload::Policy& upload;
  // Configuration transcode.adaptive_hls: automatic starts may ask for ladders.
  bool adaptive_hls = false;
};

// The live viewers as the tray's local status lists them (every sign-in's,
// oldest first); over SessionsOff, none, and live TV is not offered.
std::shared_ptr<playstart::LiveTvActivity> live_tv_plays(livetv::Viewing& sessions);

// The owner of a session for a signed-in person (no sound effects).
livetv::Owner live_owner(const auth::User& user, const access::Viewer& viewer);

// The registry's sign-in check: "the sign-in has ended" for a sign-in that
// is gone, any other failure as it is, else the person as an owner with
// their limits.
std::function<Result<livetv::Owner>(const Context&, std::string_view)> live_sign_in(
    auth::Service& auth, access::Service& limits);

// A User-Agent of the system's own app on iOS or tvOS.
bool apple_user_agent(std::string_view user_agent);

// The view as the caller gets it: the own apps on iOS and tvOS are pointed
// at "master.m3u8" instead of "live.m3u8"; the view is a copy either way.
livetv::SessionView live_for_client(bool apple_app, livetv::SessionView view);

}  // namespace vc::api
