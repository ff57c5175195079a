// The frame the API's tests run against: the service set of the one
// composition (api/assembly.h), set member by member as each test needs
// (`Deps d = version_only("2.0.0"); d.queries = …; New(std::move(d))`).
// New builds the frame's own record and each area's record from it with the
// same function serve uses, so a test names only the services it sets.
#pragma once

#include <string>

#include "api/assembly.h"

namespace vc::api::testing {

using Deps = ServiceSet;

// The Deps holding only the version: the document-only frame.
Deps version_only(std::string version);

using api::New;

}  // namespace vc::api::testing

namespace vc::api {
// The tests of this package build their frames with these.
using testing::Deps;
using testing::version_only;
}  // namespace vc::api
