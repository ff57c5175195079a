// The guide routes: the admin's listings settings with their status and
// per-channel matches, a manual refresh, the per-channel listings switch;
// and guide_error, the one mapping of the guide's refusals to answers.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/frame/deps.h"
#include "base/context.h"
#include "base/error.h"
#include "db/settings_queries.h"
#include "db/statements.h"
#include "db/user_queries.h"

namespace vc::livetv {
class Tuners;
struct Programme;
struct Channel;
}  // namespace vc::livetv
namespace vc::guide {
class Listings;
}

namespace vc::api {

struct LiveTVGuideDeps {
  // Who is an admin, and a viewer's reminder lead time.
  db::Statements<db::UserQueries, db::SettingsQueries> queries;
  livetv::Tuners& tuners;  // TunersOff: live TV is unavailable
  // GuideOff: the settings routes answer its refusal, the pictures are not
  // served and the guide's window lists the channels alone.
  guide::Listings& guide;
  // The recorder's marks on programmes, for a person who may record;
  // absent: nothing is marked.
  ProgrammeMarks recording_marks;
};

// The viewer check of the viewer's live TV routes: the signed-in person's
// id, 503 "Live TV is unavailable" without the tuners (or, with
// need_guide, the guide), 403 when live TV is not theirs to watch.
Result<int64_t> live_viewer(const Context& ctx, const LiveTVGuideDeps& d, bool need_guide);

// Each channel's favourite: whether the person starred its number.
Status mark_favourites(const Context& ctx, int64_t user_id, std::vector<livetv::Channel>& channels,
                       const LiveTVGuideDeps& d);
// The listing ids of the person's reminders that have not ended and are
// not gone.
Result<std::set<std::string, std::less<>>> reminded_programmes(const Context& ctx, int64_t user_id,
                                                               const LiveTVGuideDeps& d);

// The answer for a guide refusal, seen through wrapping; anything else as
// it is.
Error guide_error(const Error& err);

}  // namespace vc::api
