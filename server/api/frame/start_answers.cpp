#include "api/frame/start_answers.h"

#include <chrono>

#include "api/frame/problem.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"
#include "playstart/refusals.h"
#include "playstart/start.h"

namespace vc::api {

Error start_error(const Error& err) {
  using namespace std::chrono_literals;
  // The request ended (its client left, or the server stops): the frame
  // answers it as every request that ended.
  if (err.is(kCanceled)) return err;
  if (err.as<playback::ManagerStopping>())
    return refusal(503, "could not start playback: the server is stopping");
  // Short of temporary space is the machine's state, not a fault: a warning.
  if (err.is(playback::kErrStorageUnavailable))
    return refusal(503, "could not start playback: temporary storage unavailable")
        .with_retry_after(10s);
  // Limits that clear by themselves: the player may try again shortly.
  if (err.is(playback::kErrTooManySessions) || err.is(playback::kErrRenditionBusy) ||
      err.is(playback::kErrLadderBudget))
    return refusal(503, "could not start playback: " + err.message()).with_retry_after(5s);
  // A segment the machine was too busy to make in time: the same start
  // succeeds once the load passes, so the player is told to come back.
  if (err.is(playback::kSegmentNotReady))
    return refusal(503, "could not start playback: " + err.message()).with_retry_after(5s);
  if (err.is(playback::kErrSessionStopped))
    return problem(409, "a newer request for this play replaced this one");
  // The file's fault: FFmpeg's own words went to the log only.
  if (err.is(playback::kErrUnreadableVideo))
    return problem(422, std::string(playback::kErrUnreadableVideo.message));
  if (err.is(playback::kErrStartPastPicture))
    return problem(422, std::string(playback::kErrStartPastPicture.message));
  return problem(500, "could not start playback: " + err.message());
}

Error start_answer(const Error& err) {
  if (const auto* failed = err.as<playstart::SessionNotStarted>())
    return start_error(failed->cause);
  for (const Sentinel* refusal : playstart::kRefusals)
    if (err.is(*refusal)) return problem(status_for(err.kind()), err.message());
  return err;
}

}  // namespace vc::api
