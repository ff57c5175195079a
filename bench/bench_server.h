// The benchmarks' server: serve's own phases over a data folder of the
// fixture's own (api::testing::TestServer), its workers stopped so that
// nothing runs beside a measurement, whose database the fixture fills and
// whose whole service set its frame starts from.
#pragma once

#include "api/testing_frame.h"
#include "db/queries.h"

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

// The statistics as the server's own optimize leaves them, in place of the
// full ANALYZE the catalogue fixture ends with: ANALYZE writes a row even for
// an empty table (the recordings of a server that never recorded), while
// optimize passes an empty table by, and a plan that holds only with that
// row would go unseen. The schema is touched after, so every open
// connection reads the statistics afresh.
inline Status server_statistics(const Context& ctx, const db::QueryCore& q) {
  TRY(q.exec(ctx, "DELETE FROM sqlite_stat1 WHERE stat = '0' OR stat LIKE '0 %'"));
  TRY(q.exec(ctx, "CREATE TABLE bench_statistics_reload (x)"));
  TRY(q.exec(ctx, "DROP TABLE bench_statistics_reload"));
  return ok();
}

}  // namespace vc::bench
