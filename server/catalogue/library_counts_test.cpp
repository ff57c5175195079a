#include "catalogue/library_counts.h"

#include <gtest/gtest.h>

#include <thread>

#include "access/viewer.h"
#include "db/catalogue_test_db.h"
#include "testing/testing.h"

namespace vc::catalogue {
namespace {

class LibraryCounts : public db::testing::CatalogueDb {};

// Asks for the counts with its own statement set and viewer on this frame,
// which is gone once it returns.
[[gnu::noinline]] bool counted_by_a_caller(const Context& ctx, CountsCache& cache,
                                           const db::Queries& q, const access::Viewer& v) {
  const CountReads reads(q);
  const access::Viewer viewer = v;
  return file_counts(ctx, viewer, reads, cache).has_value();
}

// Overwrites the stack below the caller, where the frame of a call that
// returned was.
[[gnu::noinline]] void scribble_over_returned_frames() {
  volatile unsigned char junk[64 * 1024];
  for (auto& b : junk) b = 0xff;
}

// A count whose asker's request ends goes on for the next asker: the count
// owns what it reads, nothing of the frame that asked (a server stopped
// while start-up still counted crashed here).
TEST_F(LibraryCounts, ACountGoesOnAfterTheRequestThatAskedForItEnded) {
  const int64_t lib = library("movie", "/films");
  file(lib, "/films/0.mkv");
  // Enough files that the count is still running when its asker gives up.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "60000) INSERT INTO media_files (library_id, path, size, mtime, "
                       "last_seen_at, added_at) SELECT library_id, path || '.' || i, size, mtime, "
                       "last_seen_at, added_at FROM media_files, n"));
  // Everyone's counts, and a limited person's (who may play none of them).
  access::Library none;
  const struct {
    const char* who;
    access::Viewer viewer;
    int64_t present;
  } cases[] = {
      {"everyone", access::Viewer(), 60001},
      {"limited", access::Viewer::make(person("ana"), access::Limits{}, none, {}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    int left_early = 0;
    for (int round = 0; round < 5; ++round) {
      CountsCache cache;  // before the asker: its loads are joined when it goes
      CancelSource request(ctx_);
      std::thread asker([&] {
        const bool got = counted_by_a_caller(request.context(), cache, *q_, c.viewer);
        scribble_over_returned_frames();
        left_early += got ? 0 : 1;
      });
      ASSERT_TRUE(vc::testing::eventually([&] { return cache.flights.running() > 0; }));
      request.cancel();
      asker.join();
      auto counts = file_counts(ctx_, c.viewer, *q_, cache);
      ASSERT_TRUE(counts.has_value()) << counts.error().message();
      const auto it = (*counts)->find(lib);
      EXPECT_EQ(it == (*counts)->end() ? 0 : it->second.present, c.present);
    }
    EXPECT_GT(left_early, 0) << "every count ended before its asker gave up: nothing was checked";
  }
}

}  // namespace
}  // namespace vc::catalogue
