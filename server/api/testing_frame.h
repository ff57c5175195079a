// The frame the API's tests run against: the service set of the one
// composition (api/assembly.h), the whole set the real server's phases
// make (whole_server, or a TestServer's set over a fixture's own database,
// as ServerDb in signed_in_frame.h gives it), with the test's fakes
// assigned over it; or, for a frame made without a database on purpose
// (the documents, the route facts, the frame's own tests), the set with
// the version alone (version_only). New builds the frame's own record and
// each area's record from it with the same function serve uses. All are
// made by vc_server_testing (cmd/server/test_server.h).
#pragma once

#include <memory>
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

struct TestServerOptions {
  // False (a fixture's server, one per test): every worker build_services
  // started is stopped as soon as it returns, so nothing runs beside the
  // test (no sweep on the real clock over rows written at a fake clock's
  // time, no scan of a test's library); the services still answer every
  // call as in serve. The scanner's watcher sees its end only at its next
  // poll, so that worker is joined when the server goes, on a thread of
  // its own: the next test does not wait for it.
  bool workers = true;
  // A data folder the server opens as serve would after a restart, left in
  // place when it goes; empty: a temporary one of its own.
  std::string data_dir;
};

// serve's phases over a temporary data folder of the server's own, for a
// fixture that needs its own database: set() is the whole set over it
// (pool() and queries() are the database the services use), over which
// the fixture assigns its fakes. Its workers stop, its database closes and
// its folder goes when it goes.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Deps set();
  db::Pool& pool();
  db::Queries& queries();
  // The data folder; the database is its vellumcast.db.
  const std::string& data_dir() const;

  struct Phases;  // cmd/server/test_server.h
  Phases& phases() { return *phases_; }

 private:
  std::unique_ptr<Phases> phases_;
  bool workers_;
};

using api::New;

}  // namespace vc::api::testing

namespace vc::api {
// The tests of this package build their frames with these.
using testing::Deps;
using testing::TestServer;
using testing::version_only;
using testing::whole_server;
}  // namespace vc::api
