/*
 * Stands in for a detector that is off: usable() fails, request() reports Full.
 */
#include "api/playback/detection_off.h"

#include "api/frame/problem.h"

namespace vc::api {

Status DetectionOff::usable() const {
  return fail(unavailable("segment detection is off"));
}

DetectionOff::Queued DetectionOff::request(int64_t) {
  return Queued::Full;
}

}  // namespace vc::api
