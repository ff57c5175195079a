// The recordings routes: the household's recordings and rules, making,
// changing and cancelling them, and the admin's recording settings; and
// the functions other live TV areas use: the mapping of the recorder's
// refusals (recording_error), the acting person (recording_actor), the
// marks on guide listings (recording_marks), the take-over flag of live
// sessions (takeover_can_cancel) and the per-person delete flag
// (mark_recording_deletion).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "dvr/service.h"

namespace vc::settings {
class Store;
}

namespace vc::api {

struct LiveTVRecordingsDeps {
  // Who is an admin, and which recordings' library files a viewer sees.
  db::Statements<db::MediaFileQueries, db::TitleQueries, db::UserQueries> queries;
  // Absent: every route answers 503 "Live TV recording is unavailable"
  // once the person is signed in (and, for the settings, an admin).
  dvr::Service* recordings = nullptr;
  const settings::Store* settings = nullptr;  // absent: deleting files needs an admin
};

// The answer for a recorder error: its refusals as 422, 404, 409 and 403
// with the error's whole text; anything else as it is.
Error recording_error(const Error& err);

// The person the recorder acts for: an admin only where admin work is
// allowed from this request.
dvr::Owner recording_actor(const Context& ctx, const auth::User& user);

// The household's recording of each listing (by programme id) for the
// signed-in person; none without the recorder.
Result<std::map<std::string, dvr::RecordingMark>> recording_marks(
    const Context& ctx, const std::vector<std::string>& programme_ids,
    const LiveTVRecordingsDeps& d);

// Whether the person may cancel the recording that takes over a live
// session's tuner: can_cancel as the session says, checked again for an
// admin whose admin work is not allowed from here.
bool takeover_can_cancel(const Context& ctx, dvr::Service* recordings,
                         std::string_view recording_id, bool can_cancel, const auth::User& user);

// Sets can_delete on each recording for the signed-in person.
void mark_recording_deletion(const Context& ctx, std::vector<dvr::Recording>& items,
                             const LiveTVRecordingsDeps& d);

// The libraries the recorder writes into, for the unreadable-folder
// report; nothing without the recorder.
std::function<std::vector<int64_t>(const Context&)> recording_libraries(dvr::Service* recordings);

}  // namespace vc::api
