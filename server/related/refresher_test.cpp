#include "related/refresher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::related {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kKey = "k-secret";

class RefresherTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    movies_ = library("movie", "/m");
    shows_ = library("tv", "/tv");
    tmdb_ =
        tmdb::Client::new_with({.key = std::string(kKey),
                                .base_url = fake_.base_url(),
                                .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000, clock_),
                                .clock = &clock_});
    recorder_ = std::make_shared<testing::LogRecorder>();
    refresher_ = make(200);
  }
  std::unique_ptr<Refresher> make(int64_t batch) {
    return std::make_unique<Refresher>(
        *q_,
        RefresherOptions{
            .tmdb = tmdb_.get(), .log = log::Logger(recorder_), .clock = &clock_, .batch = batch});
  }
  // A movie whose data were all stored at the given time (none: never).
  int64_t checked_movie(int64_t tmdb_id, std::optional<Time> at, std::string released = "") {
    const db::Movie m = movie(movies_, tmdb_id, fmt::format("Movie {}", tmdb_id));
    const std::optional<std::string> t = at ? std::optional(db::format_time(*at)) : std::nullopt;
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET related_checked_at = ?, cast_checked_at = ?, "
                         "release_date = ? WHERE id = ?",
                         t, t, released.empty() ? std::nullopt : std::optional(released), m.id));
    return m.id;
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.path);
    return out;
  }
  std::optional<std::string> checked(int64_t id) {
    return *q_->query_one<std::optional<std::string>>(
        ctx_, "SELECT related_checked_at FROM movies WHERE id = ?", id);
  }

  testing::FakeClock clock_;
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_;
  std::shared_ptr<testing::LogRecorder> recorder_;
  std::unique_ptr<Refresher> refresher_;
  int64_t movies_ = 0;
  int64_t shows_ = 0;
};

TEST_F(RefresherTest, WantsQueueOnceUpToTheirLimit) {
  for (int64_t id = 1; id <= 300; ++id) refresher_->want("movie", id);
  refresher_->want("movie", 3);
  refresher_->want("show", 3);  // the queue is full
  const auto q = refresher_->queued();
  ASSERT_EQ(q.size(), kMaxWants);
  EXPECT_EQ(q.front(), (std::pair<std::string, int64_t>{"movie", 1}));
  EXPECT_EQ(q.back(), (std::pair<std::string, int64_t>{"movie", 256}));
}

TEST_F(RefresherTest, WantedTitlesAreRefreshedOnlyWhenDue) {
  const Time now = clock_.now();
  const int64_t alien = checked_movie(348, now.add(-std::chrono::days(100)), "1979-05-25");
  const int64_t fresh = checked_movie(679, now.add(-std::chrono::days(5)), "1986-07-18");
  refresher_->want("movie", fresh);  // not due: nothing asked
  refresher_->want("movie", 9999);   // deleted: skipped without error
  refresher_->want("movie", alien);
  auto [more, st] = refresher_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(more);
  // Its collection, new to the server, is fetched in the same batch.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/movie/348", "/collection/8091"}));
  EXPECT_EQ(checked(alien), db::format_time(now));
  // Tags, then cast, from the one reply.
  EXPECT_EQ(
      *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM movie_tags WHERE movie_id = ?", alien),
      11);
  EXPECT_EQ(
      *q_->query_one<std::string>(ctx_, "SELECT name FROM movie_cast WHERE movie_id = ?", alien),
      "Sigourney Weaver");
  EXPECT_TRUE(refresher_->queued().empty());
}

TEST_F(RefresherTest, BatchesAndTheirPace) {
  // 500 never-checked movies: the first batch does 200 and says more is left.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 500) INSERT INTO movies (library_id, tmdb_id, title) "
                       "SELECT ?, 100000 + i, 'm' || i FROM n",
                       movies_));
  auto [more, st] = refresher_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(more);
  EXPECT_EQ(fake_.request_count(), 200u);
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM movies WHERE related_checked_at IS NOT NULL"),
            200);
  EXPECT_EQ(recorder_->count("related titles' data filled in"), 1);

  // Wants count against the batch: a batch of 2 with 2 wants does nothing else.
  auto small = make(2);
  small->want("movie", 1);
  small->want("movie", 2);
  auto [small_more, small_st] = small->run_once(ctx_);
  ASSERT_TRUE(small_st);
  EXPECT_TRUE(small_more);
  EXPECT_EQ(fake_.request_count(), 200u);  // both were checked: not due

  // Without a key nothing runs.
  tmdb_->set_api_key("");
  auto [idle_more, idle_st] = refresher_->run_once(ctx_);
  EXPECT_TRUE(idle_st);
  EXPECT_FALSE(idle_more);
  EXPECT_EQ(fake_.request_count(), 200u);
}

TEST_F(RefresherTest, TheLoopsPlan) {
  // An idle loop on the fake clock: the first batch after 2 minutes; a want
  // brings it to within 10 s; a batch that finds nothing plans an hour.
  auto loop = make(200);
  const Time start = clock_.now();
  Worker w = Worker::start(ctx_, [&](const Context& c) { loop->run(c); });
  ASSERT_TRUE(testing::eventually([&] { return !loop->next_run().is_zero(); }));
  EXPECT_EQ(loop->next_run(), start.add(minutes(2)));
  loop->want("movie", 1);
  ASSERT_TRUE(testing::eventually([&] { return loop->next_run() == start.add(seconds(10)); }));
  // A second want changes nothing: the batch is already near.
  clock_.advance(seconds(5));
  loop->want("movie", 2);
  clock_.advance(seconds(5));
  loop->want("movie", 3);  // wakes the loop, which now finds its time has come
  ASSERT_TRUE(
      testing::eventually([&] { return loop->next_run() == start.add(hours(1) + seconds(10)); }));
  EXPECT_TRUE(loop->queued().empty());
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + seconds(10)));
}

TEST_F(RefresherTest, AFailingTitleStopsNoOther) {
  // Movie 1 always fails on its own; the others answer.
  for (int64_t tmdb_id : {1, 2, 3}) (void)checked_movie(tmdb_id, std::nullopt);
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& s) -> std::optional<httpx::FakeReply> {
    if (s.path == "/movie/1") return tmdb::FakeTmdb::problem(500, "broken");
    if (s.path == "/movie/2") return tmdb::FakeTmdb::ok("{\"id\":");
    if (s.path == "/movie/3") return tmdb::FakeTmdb::ok(R"({"id":3,"title":"Three"})");
    return std::nullopt;
  });
  auto [more, st] = refresher_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM movies WHERE related_checked_at IS NOT NULL"),
            1);
  EXPECT_EQ(recorder_->count("could not fetch a title's TMDB details; it is tried again later"),
            // each failing movie once as a never-checked title, once for its cast
            4);
  for (const auto& m : recorder_->messages()) EXPECT_EQ(m.find(kKey), std::string::npos) << m;

  // TMDB as a whole failing (throttled past the retries) ends the batch.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen&) -> std::optional<httpx::FakeReply> {
    return tmdb::FakeTmdb::too_many("0");
  });
  const size_t before = fake_.request_count();
  auto [down_more, down] = refresher_->run_once(ctx_);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down_more);
  EXPECT_EQ(fake_.request_count() - before, 4u);  // one title's four tries
  EXPECT_EQ(down.error().message().find(kKey), std::string::npos);
}

TEST_F(RefresherTest, CollectionsFetchedAndVanished) {
  const int64_t alien = checked_movie(348, clock_.now());
  (void)checked_movie(679, clock_.now());  // in a collection TMDB no longer knows
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET collection_id = CASE id WHEN ? THEN 8091 ELSE 555 END, "
                       "collection_name = CASE id WHEN ? THEN 'Alien Collection' ELSE 'Old name' "
                       "END",
                       alien, alien));
  auto [more, st] = refresher_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(more);
  auto alien_c = q_->get_tmdb_collection(ctx_, 8091);
  ASSERT_TRUE(alien_c);
  EXPECT_EQ(alien_c->name, "Alien Collection");
  EXPECT_NE(alien_c->parts.find(R"("id":679,"title":"Aliens")"), std::string::npos);
  auto vanished = q_->get_tmdb_collection(ctx_, 555);
  ASSERT_TRUE(vanished);
  EXPECT_EQ(vanished->name, "Old name");
  EXPECT_EQ(vanished->parts, "[]");
  // Not asked again for 30 days.
  const size_t asked_before = fake_.request_count();
  clock_.advance(std::chrono::days(29));
  ASSERT_TRUE(refresher_->run_once(ctx_).second);
  EXPECT_EQ(fake_.request_count(), asked_before);
  clock_.advance(std::chrono::days(2));
  ASSERT_TRUE(refresher_->run_once(ctx_).second);
  EXPECT_EQ(fake_.request_count(), asked_before + 2);
}

}  // namespace
}  // namespace vc::related
