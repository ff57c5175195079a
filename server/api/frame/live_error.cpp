/*
 * Turns an error from live TV, the tuners, playback, uploads or the database into an HTTP answer
 * by walking a fixed table.
 */
#include "api/frame/live_error.h"

#include "api/frame/problem.h"
#include "db/errors.h"
#include "livetv/errors.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "tuner/errors.h"
#include "upload/limiter.h"

namespace vc::api {

Error live_error(const Error& err) {
  using livetv::failed_with;
  struct Row {
    const Sentinel* s;
    int status;
    std::string_view fixed;  // empty: the error's own text
    // The outside world's doing (a tuner that does not answer): a refusal,
    // logged as a warning, not a fault of this server.
    bool outside = false;
  };
  // The first match wins, so when an error wraps several of these sentinels the earlier row
  // decides the status.
  static const Row kRows[] = {
      {&livetv::kErrAccessCheck, 503, livetv::kErrAccessCheck.message},
      {&livetv::kErrSessionNotFound, 404, {}},
      {&livetv::kErrRequestReused, 409, {}},
      {&livetv::kErrStaleGeneration, 409, {}},
      {&livetv::kErrQuality, 422, {}},
      {&livetv::kErrDeviceProfile, 422, {}},
      {&upload::kNoCapacity, 429,
       "remote upload limit is full; stop another stream or choose a lower Live TV quality"},
      {&playback::kErrTooManySessions, 503, "server_busy"},
      {&playback::kErrStorageUnavailable, 503, "storage_busy"},
      {&tuner::kStreamTunersBusy, 409, "tuners_busy"},
      {&db::kNoRows, 404, "source or channel not found"},
      {&livetv::kErrAlreadyConfigured, 409, {}},
      {&tuner::kErrDifferentDevice, 409, {}},
      {&livetv::kErrAccessOff, 403, {}},
      {&tuner::kErrNoResponse, 503, {}, true},
      {&tuner::kErrAddress, 422, {}},
      {&tuner::kErrUnsupported, 422, {}},
      {&tuner::kErrLineup, 422, {}},
      {&livetv::kErrSourceName, 422, {}},
  };
  for (const auto& row : kRows)
    if (failed_with(err, *row.s)) {
      // An empty fixed text keeps the error's own message, as for kErrSessionNotFound; a filled
      // one replaces it, so kNoRows always reads "source or channel not found" with status 404.
      std::string text = row.fixed.empty() ? err.message() : std::string(row.fixed);
      return row.outside ? refusal(row.status, std::move(text))
                         : problem(row.status, std::move(text));
    }
  // Errors without a row pass through unchanged, leaving their status to the caller.
  return err;
}

}  // namespace vc::api
