/*
 * Makes usable() fail unconditionally with the frame's unavailable problem.
 */
#include "api/settings/you_tube_off.h"

#include "api/frame/problem.h"

namespace vc::api {

Status YouTubeOff::usable() const {
  return fail(unavailable("settings are not available"));
}

}  // namespace vc::api
