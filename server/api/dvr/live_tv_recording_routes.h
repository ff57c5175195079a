// The recordings routes: the household's recordings and rules, making,
// changing and cancelling them, and the admin's recording settings; the
// marks on guide listings (recording_marks) and the per-person delete flag
// (mark_recording_deletion). The mapping of the recorder's refusals, the
// acting person and the take-over flag of live sessions, which other live
// TV areas use too, are in frame/recording_answers.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/frame/recording_answers.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "dvr/service.h"
#include "livetv/programme.h"

namespace vc::settings {
class Store;
}

namespace vc::api {

struct LiveTVRecordingsDeps {
  // Who is an admin, and which recordings' library files a viewer sees.
  db::Statements<db::MediaFileQueries, db::TitleQueries, db::UserQueries> queries;
  // A server without a recorder gives RecordingsOff (api/frame/recordings_off.h).
  dvr::Household& recordings;
  const settings::Store& settings;  // who may delete recordings' files
};

// The household's recording of each listing (by programme id) for the
// signed-in person; none without the recorder.
Result<std::map<std::string, dvr::RecordingMark>> recording_marks(
    const Context& ctx, const std::vector<std::string>& programme_ids,
    const LiveTVRecordingsDeps& d);

// Sets the recording mark of each programme for the signed-in person.
Status mark_programmes(const Context& ctx, const std::vector<livetv::Programme*>& programmes,
                       const LiveTVRecordingsDeps& d);

// Sets can_delete on each recording for the signed-in person.
void mark_recording_deletion(const Context& ctx, std::vector<dvr::Recording>& items,
                             const LiveTVRecordingsDeps& d);

// The libraries the recorder writes into, for the unreadable-folder
// report; RecordingsOff writes into none.
std::function<std::vector<int64_t>(const Context&)> recording_libraries(
    const dvr::Household& recordings);

}  // namespace vc::api
