// The live TV setup routes: what a client may know about live TV
// (capabilities), the admin's tuners, channels and access rule, and the
// viewer's channel list; and live_error, the one mapping of live TV's
// errors to answers, which the later live TV routes share.
#pragma once

#include "api/frame/deps.h"
#include "api/frame/live_error.h"
#include "base/error.h"
#include "db/live_tv_queries.h"
#include "db/statements.h"
#include "db/user_queries.h"

namespace vc::livetv {
class Tuners;
class Viewing;
}  // namespace vc::livetv
namespace vc::guide {
class Listings;
}
namespace vc::dvr {
class Household;
}

namespace vc::api {

struct LiveTVDeps {
  // Who is an admin, and the tuners' stored sources.
  db::Statements<db::UserQueries, db::LiveTvQueries> queries;
  // A server without tuners gives TunersOff: every route but the
  // capabilities answers its refusal, and the capabilities say nothing is
  // set up.
  livetv::Tuners& tuners;
  // Without a recorder (RecordingsOff) recording is off in the
  // capabilities.
  const dvr::Household& recordings;
  // Without live playback (SessionsOff) the capabilities say it, and so
  // casting and automatic quality, are off.
  livetv::Viewing& sessions;
  const SignIn* sign_in = nullptr;  // never null once built
  CastOptions cast;                 // whether casting is on
  // GuideOff: channels carry no listings, and the capabilities' guide is
  // off.
  guide::Listings& guide;
  // The recorder's marks on the channels' now and next; absent: none.
  ProgrammeMarks recording_marks;
};

}  // namespace vc::api
