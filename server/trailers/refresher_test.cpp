/*
 * Drives the trailer refresher against a catalogue database and a fake TMDB, and checks the
 * switch's wake hook on its own. film() plants movies whose check time and release date are set
 * back from the fake clock; a test then runs one batch and reads the requests the fake saw, the
 * trailers column and the recorded log. The last test runs the loop on a worker and follows its
 * plan through next_run. Refreshers built by make() within a test share one database, fake and
 * log, so requests and messages add up over them.
 */
#include "trailers/refresher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::trailers {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Searched for as plain text in errors and log messages, to show that the API key does not leak
// into them.
constexpr std::string_view kKey = "k-secret";

class TrailerRefresherTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
    tmdb_ =
        tmdb::Client::new_with({.key = std::string(kKey),
                                .base_url = fake_.base_url(),
                                .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000, clock_),
                                .clock = &clock_});
    recorder_ = std::make_shared<testing::LogRecorder>();
  }
  std::unique_ptr<Refresher> make(bool on = true, int64_t batch = 250) {
    return std::make_unique<Refresher>(*q_, RefresherOptions{.tmdb = tmdb_.get(),
                                                             .on = on,
                                                             .log = log::Logger(recorder_),
                                                             .clock = &clock_,
                                                             .batch = batch});
  }
  // A movie with a present file (or none), released and checked as given.
  int64_t film(int64_t tmdb_id, std::optional<Duration> checked_ago, std::string released,
               bool with_file = true) {
    const db::Movie m = with_file ? movie_with_file(lib_, tmdb_id, fmt::format("M{}", tmdb_id))
                                  : movie(lib_, tmdb_id, fmt::format("M{}", tmdb_id));
    // No age gives a NULL check time, which stands for never checked; otherwise the time is now
    // less the age.
    const std::optional<std::string> at =
        checked_ago ? std::optional(db::format_time(clock_.now().add(-*checked_ago)))
                    : std::nullopt;
    // EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns an id.
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET trailers_checked_at = ?, release_date = ? WHERE id = ?",
                         at, released, m.id));
    return m.id;
  }
  // Counts back in calendar months, to land on either side of the six-month bound: 4 makes a new
  // movie with the 7-day limit, 24 an old one with 30 days.
  std::string date_ago(int months) {
    const Time t = clock_.now().local().add_date(0, -months, 0);
    return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
  }
  std::string stored(int64_t id) {
    return *q_->query_one<std::string>(ctx_, "SELECT trailers FROM movies WHERE id = ?", id);
  }

  // The client keeps a pointer to this clock, so the clock is declared before it and destroyed
  // after it.
  testing::FakeClock clock_;
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_;
  std::shared_ptr<testing::LogRecorder> recorder_;
  int64_t lib_ = 0;
};

// Three of the five are due: 348 was never checked, 90001 is 31 days into its 30, and 679 is 10
// days into the 7 that apply at four months old. 8077 has used only 10 of its 30 days, and 90002
// has no file.
TEST_F(TrailerRefresherTest, WhichMoviesAreDue) {
  const int64_t alien = film(348, std::nullopt, "1979-05-25");         // never checked
  const int64_t recent = film(679, days(10), date_ago(4));             // new, 10 days
  (void)film(8077, days(10), date_ago(24));                            // old, 10 days
  const int64_t month = film(90001, days(31), date_ago(24));           // old, 31 days
  (void)film(90002, std::nullopt, "1984-10-12", /*with_file=*/false);  // no file
  auto r = make();
  auto [full, st] = r->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  // Three movies out of a possible 250 do not fill the batch.
  EXPECT_FALSE(full);
  std::vector<std::string> asked;
  for (const auto& s : fake_.requests()) asked.push_back(s.path);
  // Never checked first, then by check time.
  EXPECT_EQ(asked, (std::vector<std::string>{"/movie/348/videos", "/movie/90001/videos",
                                             "/movie/679/videos"}));
  EXPECT_EQ(recorder_->count("movie trailers refreshed"), 1);
  // A movie TMDB lacks gets an empty list and a check time.
  EXPECT_EQ(stored(recent), "[]");
  EXPECT_EQ(stored(month), "[]");
  EXPECT_EQ(stored(alien), "[]");
}

TEST_F(TrailerRefresherTest, OffAsksNothingAndAFailingMovieStopsNoOther) {
  (void)film(1, std::nullopt, "2000-01-01");
  const int64_t two = film(2, std::nullopt, "2000-01-01");
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& s) -> std::optional<httpx::FakeReply> {
    if (s.path == "/movie/1/videos") return tmdb::FakeTmdb::problem(500, "broken");
    if (s.path == "/movie/2/videos")
      return tmdb::FakeTmdb::ok(
          R"({"results":[{"key":"abc","name":"T","site":"YouTube","type":"Trailer","official":true,"iso_639_1":"en"}]})");
    return std::nullopt;
  });
  // Its batch is an ok one that does nothing. The request count must be read before the second
  // refresher runs, as both ask the same fake.
  auto off = make(false);
  EXPECT_TRUE(off->run_once(ctx_).second);
  EXPECT_EQ(fake_.request_count(), 0u);

  auto r = make();
  auto [full, st] = r->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  // Only key, name and type are stored; site, official and the language are gone from the stored
  // list.
  EXPECT_EQ(stored(two), R"([{"key":"abc","name":"T","type":"Trailer"}])");
  EXPECT_EQ(recorder_->count("could not fetch a movie's trailers; it is tried again later"), 1);

  // TMDB throttling past its retries ends the batch, its key unsaid.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen&) -> std::optional<httpx::FakeReply> {
    return tmdb::FakeTmdb::too_many("0");
  });
  // Needs a movie that is still due, or no request would go out and no error come back: movie 1
  // is, because its failed fetch did not count as a check.
  auto [down_full, down] = r->run_once(ctx_);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down_full);
  EXPECT_EQ(down.error().message().find(kKey), std::string::npos);
  for (const auto& m : recorder_->messages()) EXPECT_EQ(m.find(kKey), std::string::npos);
}

// The flag decides the loop's next wait, 5 minutes after a full batch and 6 hours otherwise, so
// both sides of the limit are tried: 250 movies fill a batch of 250, 249 do not.
TEST_F(TrailerRefresherTest, FullBatchesComeSooner) {
  for (int64_t n : {250, 249}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM movies"));
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_files"));
    // Counts i from 1 to n, giving TMDB ids 200001 to 200000 + n. No check time is set, so all of
    // them are due.
    ASSERT_TRUE(q_->exec(ctx_,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < ?) INSERT INTO movies (library_id, tmdb_id, title) "
                         "SELECT ?, 200000 + i, 'm' || i FROM n",
                         n, lib_));
    // Gives each movie one file, without which it would not be due; the movie's id in the path
    // keeps the paths distinct.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO media_files (library_id, path, size, mtime, movie_id, "
                         "updated_at) SELECT library_id, '/m/' || id || '.mkv', 1, '', id, '' "
                         "FROM movies"));
    auto r = make();
    auto [full, st] = r->run_once(ctx_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(full, n == 250);
  }
}

// exchange returns the value before the call, so on to on gives true and off to off gives false.
// Neither of those, nor turning off, may run the hook; the single change from off to on runs it
// once.
TEST(YouTubeSwitch, OnlyOffToOnWakes) {
  int woken = 0;
  YouTubeSwitch sw(true, [&] { ++woken; });
  EXPECT_TRUE(sw.exchange(true));  // on → on
  EXPECT_TRUE(sw.exchange(false));
  EXPECT_FALSE(sw.exchange(false));  // off → off
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(sw.exchange(true));
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(sw.on());
}

// The loop plans a batch even while the switch is off, here at start + 5 minutes. Turned on at
// minute 3, it plans anew from that moment: 3 + 5 = 8.
TEST_F(TrailerRefresherTest, TurningOnBringsTheNextBatchToFiveMinutes) {
  auto r = make(false, 250);
  const Time start = clock_.now();
  Worker w = Worker::start(ctx_, [&](const Context& c) { r->run(c); });
  // The first plan must be seen before the clock moves; a loop that first read the clock after the
  // advance would plan from minute 3 instead.
  ASSERT_TRUE(testing::eventually([&] { return r->next_run() == start.add(minutes(5)); }));
  clock_.advance(minutes(3));
  EXPECT_FALSE(r->you_tube().exchange(true));
  ASSERT_TRUE(testing::eventually([&] { return r->next_run() == start.add(minutes(8)); }));
  // The deadline is in real time, since the fake clock moves only when told to.
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + seconds(10)));
}

}  // namespace
}  // namespace vc::trailers
