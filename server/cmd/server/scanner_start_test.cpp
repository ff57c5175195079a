/*
 * Checks that the scanner start signs in to the libraries' network shares before it calls the run
 * function, and calls that function straight away when there is no account or no keeper. The
 * fixture builds a migrated database with two libraries, and a fake connector logs each remote it
 * is asked for into a vector the tests read.
 */
#include "cmd/server/scanner_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/pool.h"
#include "settings/secrets.h"
#include "shares/sealer.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

using ::testing::ElementsAre;

class Connects final : public shares::Connector {
 public:
  explicit Connects(std::vector<std::string>* log) : log_(log) {}
  Status cancel(const std::string&) override { return ok(); }
  Status connect(const std::string& remote, const std::string&, const shares::Secret&) override {
    log_->push_back(remote);
    return ok();
  }

 private:
  // Not owned: it points at the fixture's vector, which outlives the keepers the tests hold as
  // locals.
  std::vector<std::string>* log_;
};

struct StartTask : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<db::Queries> q;
  std::vector<std::string> connects;
  Context ctx;

  void SetUp() override {
    pool = std::move(*db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5)));
    ASSERT_TRUE(db::migrate(ctx, *pool));
    q = std::make_unique<db::Queries>(*pool);
    // Films lies one folder below its share, so the test expects a sign-in to \\nas\media, not to
    // the full path; Shows is a share itself.
    auto films = q->create_library(ctx, "movie", "Films", "\\\\nas\\media\\Films");
    ASSERT_TRUE(films);
    ASSERT_TRUE(q->create_library_folder(ctx, films->id, "/srv/films"));
    ASSERT_TRUE(q->create_library(ctx, "tv", "Shows", "\\\\box\\tv"));
  }

  // Each call opens the same file, so a second keeper can find the sign-ins a first one stored.
  std::unique_ptr<shares::Manager> keeper(std::string account) {
    shares::OpenOptions o;
    o.connector = std::make_unique<Connects>(&connects);
    o.sealer = shares::box_sealer(settings::SecretBox::from_key({}));
    o.stat = [](const std::string&) { return ok(); };
    auto m = shares::Manager::open(dir.file("share-sign-ins"), std::move(account), std::nullopt,
                                   std::move(o));
    EXPECT_TRUE(m);
    return std::move(*m);
  }
};

// As a service, every share of every library is signed in to before the
// scanner's first run.
TEST_F(StartTask, AServiceReachesEveryShareBeforeTheFirstRun) {
  auto k = keeper("NT SERVICE\\VellumCast");
  ASSERT_TRUE(k->put("\\\\nas\\media", "bob", shares::Secret("pw")));
  ASSERT_TRUE(k->put("\\\\box\\tv", "carol", shares::Secret("pw")));
  k = keeper("NT SERVICE\\VellumCast");  // a new start: nothing connected
  // Drops what the puts and the reopening may have logged, leaving only connections made by the
  // start.
  connects.clear();
  std::vector<std::string> at_run;
  // The copy is taken inside the run function, so a share connected later would be missing from
  // it.
  start_scanner(ctx, *q, k.get(), [&](const Context&) { at_run = connects; });
  // Libraries by type, then name: Films (movie) before Shows (tv).
  EXPECT_THAT(at_run, ElementsAre("\\\\nas\\media", "\\\\box\\tv"));
}

TEST_F(StartTask, WithoutAnAccountTheScannerRunsAtOnce) {
  auto k = keeper("");
  int runs = 0;
  start_scanner(ctx, *q, k.get(), [&](const Context&) { ++runs; });
  start_scanner(ctx, *q, nullptr, [&](const Context&) { ++runs; });
  // Read with no wait: the run function must have been called before each start returns.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(connects.empty());
}

}  // namespace
}  // namespace vc::cmd
