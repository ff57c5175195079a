/*
 * Answers usable() with one fixed unavailable error, whatever is asked.
 */
#include "api/settings/upload_policy_off.h"

#include "api/frame/problem.h"

namespace vc::api {

Status UploadPolicyOff::usable() const {
  return fail(unavailable("upload policy is unavailable"));
}

}  // namespace vc::api
