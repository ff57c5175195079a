// The server the API's tests build on: serve's own phases (configure,
// open_storage, build_services) run once per process over a temporary data
// folder, and the whole service set they make handed out as copies, so a
// test starts from what the real server runs and replaces what it fakes.
#pragma once

#include "api/assembly.h"
#include "cmd/server/services.h"

namespace vc::cmd::testing {

// The services of the one run, made on first use and stopped when the
// process exits (their workers first, then the database).
Services& test_services();

// A copy of the set serve hands the API, over the run's own database
// (test_services().queries and .pool); a test assigns its fakes over the
// members it replaces.
api::ServiceSet whole_set();

}  // namespace vc::cmd::testing
