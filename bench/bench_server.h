// The benchmarks' server: serve's own phases over a data folder of the
// fixture's own (api::testing::TestServer), its workers stopped so that
// nothing runs beside a measurement, whose database the fixture fills and
// whose whole service set its frame starts from.
#pragma once

#include "api/testing_frame.h"

namespace vc::bench {

struct BenchServer {
  api::testing::TestServer server{{.workers = false}};

  // The whole set over the server's database, as a bench's frame starts
  // from it: the routes log through the process-wide logger (which the
  // benches quiet), and the database alone answers the catalogue reads
  // unless the bench gives its own snapshots, as it measures them.
  api::Deps set() {
    api::Deps d = server.set();
    d.version = "bench";
    d.log.reset();
    d.snapshots = nullptr;
    return d;
  }
};

}  // namespace vc::bench
