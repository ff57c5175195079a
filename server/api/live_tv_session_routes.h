// The live session routes: a player starts a channel at the live edge,
// reads its session, keeps it with heartbeats, stops it and fetches its
// playlists and segments (a raw route); an admin lists the live viewers and
// stops one. Beside them: who a session's owner is (live_owner), the
// sign-in check the registry keeps while a session lives (live_sign_in),
// and the recognition of the system's own apps on iOS and tvOS, which are
// pointed at the master playlist.
#pragma once

#include <functional>
#include <string_view>

#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "livetv/sessions.h"

namespace vc::db {
class Queries;
}
namespace vc::access {
class Service;
}

namespace vc::api {

struct LiveTVSessionsDeps {
  const db::Queries* queries = nullptr;
  // Absent: the operations answer 503 "Live TV playback is unavailable"
  // and the media route 401 "sign in required".
  livetv::Sessions* sessions = nullptr;
  // Absent: a person who is no admin sees no live viewers.
  livetv::Service* tuners = nullptr;
};

// The owner of a session for a signed-in person (no sound effects).
livetv::Owner live_owner(const auth::User& user, const access::Viewer& viewer);

// The registry's sign-in check: "the sign-in has ended" for a sign-in that
// is gone, any other failure as it is, else the person as an owner with
// their limits (none without a limits service).
std::function<Result<livetv::Owner>(const Context&, std::string_view)> live_sign_in(
    auth::Service& auth, access::Service* limits);

// A User-Agent of the system's own app on iOS or tvOS.
bool apple_user_agent(std::string_view user_agent);

// The view as the caller gets it: the own apps on iOS and tvOS are pointed
// at "master.m3u8" instead of "live.m3u8"; the view is a copy either way.
livetv::SessionView live_for_client(bool apple_app, livetv::SessionView view);

}  // namespace vc::api
