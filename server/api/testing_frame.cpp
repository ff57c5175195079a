/*
 * Makes a service set with its version filled in and no service assigned.
 */
#include "api/testing_frame.h"

namespace vc::api::testing {

Deps version_only(std::string version) {
  Deps d;
  d.version = std::move(version);
  return d;
}

}  // namespace vc::api::testing
