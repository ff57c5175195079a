// The server the API's tests build on: serve's own phases (configure,
// open_storage, build_services) run over a temporary data folder, and the
// whole service set they make handed out as copies, so a test starts from
// what the real server runs and replaces what it fakes. One run serves the
// whole process (test_services); a fixture that needs a database of its
// own owns a TestServer over its own data folder (api/testing_frame.h).
#pragma once

#include "api/assembly.h"
#include "api/testing_frame.h"
#include "cmd/server/phases.h"
#include "cmd/server/services.h"
#include "testing/testing.h"

namespace vc::cmd::testing {

// The services of the one run, made on first use and stopped when the
// process exits (their workers first, then the database).
Services& test_services();

// A copy of the set serve hands the API, over the run's own database
// (test_services().queries and .pool); a test assigns its fakes over the
// members it replaces.
api::ServiceSet whole_set();

// The services a TestServer's phases made.
Services& services_of(api::testing::TestServer& server);

}  // namespace vc::cmd::testing

namespace vc::api::testing {

// One run of the phases in a folder of its own. The clean-ups are declared
// after the services, so the workers stop and the database closes before
// the services go, and the folder goes last; the workers' context is
// cancelled before any of them.
struct TestServer::Phases {
  explicit Phases(TestServerOptions options);
  ~Phases() { root.cancel(); }
  Phases(const Phases&) = delete;
  Phases& operator=(const Phases&) = delete;

  vc::testing::TempDir dir;
  std::string data_dir;  // dir's, unless the options name one
  CancelSource root{Context{}};
  cmd::Services s;
  cmd::Cleanups cleanups;
};

}  // namespace vc::api::testing
