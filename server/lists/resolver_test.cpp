/*
 * Runs Resolver through a real tmdb::Client against a fake TMDB server and checks both the answers
 * and how many requests reached the server. Each test builds its own Rig, so cache and request
 * counts start empty. Time moves only through the fake clock, which lets a test cross the cache's
 * lifetime without waiting.
 */
#include "lists/resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/worker.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// The movie and the show carry different ids, 11 and 22, so a test can tell from the id which list
// was read.
constexpr std::string_view kBoth =
    R"({"movie_results":[{"id":11,"title":"Both Movie","release_date":"2001-02-03","poster_path":"/m.jpg"}],)"
    R"("tv_results":[{"id":22,"name":"Both Show","first_air_date":"2005-01-01","poster_path":"/s.jpg"}]})";
// The date is a bare year and there is no poster path, so parsing must cope with both.
constexpr std::string_view kShowOnly =
    R"({"movie_results":[],"tv_results":[{"id":33,"name":"Only Show","first_air_date":"2010"}]})";

// Members are built in the order they stand: the client needs the fake's base URL, and the
// resolver needs the client and the clock. They are destroyed in reverse, so the resolver goes
// before what it points to.
struct Rig {
  Rig() {
    fake.set("/find/tt0000011", std::string(kBoth));
    fake.set("/find/tt0000033", std::string(kShowOnly));
  }
  // Compares the path alone, so requests for one id count together whatever their source.
  size_t asked(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : fake.requests())
      if (r.path == path) ++n;
    return n;
  }
  tmdb::FakeTmdb fake;
  std::unique_ptr<tmdb::Client> client =
      tmdb::Client::new_with({.key = "k", .base_url = fake.base_url(), .backoff = 1ms});
  testing::FakeClock clock{Time::from_civil(2026, 3, 5, 7, 0, 0)};
  Resolver resolver{client.get(), clock};
  Context ctx;
};

TEST(Resolver, TheHintChoosesAmongWhatTmdbKnows) {
  Rig rig;
  struct Case {
    std::string id, hint;
    int64_t want;  // 0: not found
    std::string media_type;
  };
  // tt0000033 with "movie" finds nothing although TMDB knows a show, and the next case gets that
  // show, 33, from the same cached answer.
  const std::vector<Case> cases = {
      {"tt0000011", "all", 11, "movie"},   {"tt0000011", "tv", 22, "tv"},
      {"tt0000011", "movie", 11, "movie"}, {"tt0000033", "movie", 0, ""},
      {"tt0000033", "", 33, "tv"},         {"", "all", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.hint);
    auto got = rig.resolver.find(rig.ctx, "imdb_id", c.id, c.hint);
    ASSERT_TRUE(got) << got.error().message();
    if (c.want == 0) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->tmdb_id, c.want);
    EXPECT_EQ((*got)->media_type, c.media_type);
  }
  // One request per id, whatever the hints.
  EXPECT_EQ(rig.asked("/find/tt0000011"), 1u);
  EXPECT_EQ(rig.asked("/find/tt0000033"), 1u);
  auto both = rig.resolver.find(rig.ctx, "imdb_id", "tt0000011", "all");
  EXPECT_EQ((*both)->year(), 2001);
  EXPECT_EQ((*both)->poster_path, "/m.jpg");
}

TEST(Resolver, MissesAreRememberedForThirtyDaysOtherFailuresNot) {
  Rig rig;
  // Unknown to the fake: TMDB's not-found.
  for (int i = 0; i < 3; ++i) {
    auto got = rig.resolver.find(rig.ctx, "imdb_id", "tt9999999", "all");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(rig.asked("/find/tt9999999"), 1u);
  // One second past the default thirty days, so the remembered miss has run out and the id is
  // asked again.
  rig.clock.advance(std::chrono::hours(24 * 30) + 1s);
  ASSERT_TRUE(rig.resolver.find(rig.ctx, "imdb_id", "tt9999999", "all"));
  EXPECT_EQ(rig.asked("/find/tt9999999"), 2u);

  // A server error reaches the caller and the next caller asks again.
  rig.fake.script("/find/tt0000044", {tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500),
                                      tmdb::FakeTmdb::problem(500)});
  auto failed = rig.resolver.find(rig.ctx, "imdb_id", "tt0000044", "all");
  ASSERT_FALSE(failed);
  // Replaces the failing answers; had the failure been cached, the second find would still fail
  // and 33 would not appear.
  rig.fake.set("/find/tt0000044", std::string(kShowOnly));
  auto again = rig.resolver.find(rig.ctx, "imdb_id", "tt0000044", "all");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->tmdb_id, 33);

  // Keys are per source.
  ASSERT_TRUE(rig.resolver.find(rig.ctx, "tvdb_id", "tt0000011", "all"));
  EXPECT_EQ(rig.asked("/find/tt0000011"), 1u);
}

TEST(Resolver, ManyAskingAtOnceSendOneRequest) {
  Rig rig;
  // The delay holds the first request open while other tasks arrive and join it; a task that comes
  // later is served from the cache, so the count is one either way.
  rig.fake.script("/find/tt0000055",
                  {tmdb::FakeTmdb::slow(tmdb::FakeTmdb::ok(std::string(kBoth)), 100ms)});
  std::mutex mu;
  std::vector<int64_t> ids;
  {
    TaskSet tasks;
    for (int i = 0; i < 32; ++i)
      tasks.spawn([&] {
        auto got = rig.resolver.find(rig.ctx, "imdb_id", "tt0000055", "movie");
        std::lock_guard lock(mu);
        // A failed or empty answer becomes -1, which makes the comparison with thirty-two 11s
        // fail.
        ids.push_back(got && *got ? (*got)->tmdb_id : -1);
      });
    // After the join no task writes to ids, so it can be read without the lock.
    tasks.join();
  }
  EXPECT_EQ(rig.asked("/find/tt0000055"), 1u);
  EXPECT_EQ(ids, std::vector<int64_t>(32, 11));
}

TEST(Resolver, WithoutAKeyNothingIsAsked) {
  Rig rig;
  auto keyless = tmdb::Client::new_with({.key = "", .base_url = rig.fake.base_url()});
  Resolver none(keyless.get(), rig.clock);
  Resolver absent(nullptr, rig.clock);
  // A client with an empty key and no client at all must behave alike.
  for (const Resolver* r : {&none, &absent}) {
    auto got = r->find(rig.ctx, "imdb_id", "tt0000011", "all");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(rig.fake.request_count(), 0u);
}

}  // namespace
}  // namespace vc::lists
