// The frame the API's tests run against: the service set of the one
// composition (api/assembly.h), either set member by member as each test
// needs (`Deps d = version_only("2.0.0"); d.queries = …; New(std::move(d))`)
// or the whole set the real server's phases make (whole_server), with the
// test's fakes assigned over it. New builds the frame's own record and each
// area's record from it with the same function serve uses. Both are made
// by vc_server_testing (cmd/server/test_server.h).
#pragma once

#include <string>

#include "api/assembly.h"

namespace vc::api::testing {

using Deps = ServiceSet;

// The Deps holding only the version: the document-only frame.
Deps version_only(std::string version);

// A copy of the set serve hands the API, made by serve's own phases over a
// temporary data folder once per test process: every member the server
// gives is there, over the run's own database.
Deps whole_server();

using api::New;

}  // namespace vc::api::testing

namespace vc::api {
// The tests of this package build their frames with these.
using testing::Deps;
using testing::version_only;
using testing::whole_server;
}  // namespace vc::api
