// Sign-in sessions: the read every authenticated request makes (the live
// session by its token hash, joined with its account) among 10,000 stored
// sessions of 50 people, a tenth of them expired.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Fills a new database with sessions in one transaction, then times get_session on live token
// hashes one after another. The hashes are kept in the order the sessions were made, so an index
// into them is also the session's number, and the benchmark relies on this to pass over expired
// ones. The time it asks with is fixed, so the day of the run changes nothing.
constexpr int kSessions = 10000;

struct SessionDb {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::vector<std::string> hashes;
  SessionDb() {
    pool = vc::bench::must(vc::db::open_busy(dir.file("bench.db"), 5s), "open the database");
    const vc::Context ctx;
    (void)vc::db::migrate(ctx, *pool);
    vc::db::Queries q(*pool);
    (void)q.transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int u = 0; u < 50; ++u) TRY(tx.create_user(ctx, fmt::format("person{}", u), "x", false));
      for (int i = 0; i < kSessions; ++i) {
        vc::db::CreateSessionParams p;
        p.token_hash = vc::crypto::sha256_hex(fmt::format("token{}", i));
        p.public_id = fmt::format("{:016x}", i);
        p.user_id = i % 50 + 1;
        p.kind = "browser";
        p.now = "2026-01-01T00:00:00.000Z";
        // Every tenth session, from 0, has expired by the fixed time BM_GetSession asks with; the
        // others outlive it.
        p.expires_at = i % 10 == 0 ? "2026-01-01T00:00:00.000Z" : "2027-01-01T00:00:00.000Z";
        TRY(tx.create_session(ctx, p));
        hashes.push_back(p.token_hash);
      }
      return vc::ok();
    });
  }
};

void BM_GetSession(benchmark::State& state) {
  SessionDb db;
  vc::db::Queries q(*db.pool);
  const vc::Context ctx;
  const std::string now = "2026-06-01T00:00:00.000Z";
  size_t i = 1;
  for (auto _ : state) {
    auto row = q.get_session(ctx, db.hashes[i], now);
    if (!row) state.SkipWithError(row.error().message().c_str());
    benchmark::DoNotOptimize(row);
    // Runs through 1 to 9999 and wraps, as 9999 % 9999 + 1 is 1. From 9 it gives 10, which the
    // next line moves to 11; the last multiple of ten is 9990, so that extra step stays inside the
    // vector.
    i = i % (kSessions - 1) + 1;
    if (i % 10 == 0) ++i;  // only live ones
  }
}
BENCHMARK(BM_GetSession);

}  // namespace
