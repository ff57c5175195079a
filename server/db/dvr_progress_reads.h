// What the recorder reads and removes of its viewers' places beyond the
// recording query area: all places of one recording, a versioned delete
// (only a row still holding what was read goes), and the recordings that
// are in the library and still hold places. They run on any Queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/recording_queries.h"

namespace vc::db {

class QueryCore;

// Every place kept for the recording, by person.
Result<std::vector<LiveTvRecordingProgress>> list_dvr_progress(const QueryCore& q,
                                                               const Context& ctx,
                                                               std::string_view recording_id);

// Deletes the row only when it still holds exactly p's time, position and
// duration; the number of rows removed (0 or 1).
Result<int64_t> delete_dvr_progress_version(const QueryCore& q, const Context& ctx,
                                            const LiveTvRecordingProgress& p);

// Recordings linked to a media file that still hold places, by id, at
// most limit.
Result<std::vector<LiveTvRecording>> list_dvr_linked_with_progress(const QueryCore& q,
                                                                   const Context& ctx,
                                                                   int64_t limit);

}  // namespace vc::db
