/*
 * Tests the review-score service against a real test database and a fake MDBList, with both client
 * and service on a clock the test moves by hand. A typical test adds titles, turns scores on, sets
 * the fake's answers, calls run_once itself and then checks the stored rows, the overview and the
 * requests the fake saw. renew stands for a restart: the database and the fake live on, while the
 * pause, the queue and the failure count are gone. Only the wake-up test runs the real loop on the
 * real clock.
 */
#include "ratings/service.h"

#include <gtest/gtest.h>

#include <future>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "ratings/sources.h"
#include "tmdb/fake_tmdb.h"

namespace vc::ratings {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A distinctive text, because FailureTable searches log lines and error messages for it.
constexpr std::string_view kKey = "mdb-secret-key-4242";

httpx::FakeReply reply(int status, std::string body, std::vector<httpx::Header> headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// A migrated database, the fake MDBList behind the real client, and the
// service over both, all on one fake clock.
class ServiceTest : public db::testing::CatalogueDb {
 protected:
  // The base class comes first: it sets up the database that library() and renew() work on.
  void SetUp() override {
    CatalogueDb::SetUp();
    movies_ = library("movie", "/m");
    shows_ = library("tv", "/tv");
    renew();
  }

  // A fresh client and service, as after a restart.
  void renew(std::string key = std::string(kKey)) {
    // The old service goes before the client it points to is replaced.
    service_.reset();
    mdb_ = mdblist::Client::create(
        {.key = std::move(key),
         .base_url = fake_.base_url(),
         // Fast enough that the pace never moves the fake clock.
         .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000000, clock_),
         .clock = &clock_});
    // Not loaded here, so the new service is off with the default sources, whatever is stored,
    // until a test calls load or on(). The counters belong to the fixture and go on counting
    // across a renew.
    service_ = std::make_unique<Service>(*q_, ServiceOptions{.mdb = mdb_.get(),
                                                             .tmdb = tmdb_client_.get(),
                                                             .changed = [this] { ++changed_; },
                                                             .fetched = [this] { ++fetched_; },
                                                             .log = logger_,
                                                             .clock = &clock_});
  }

  // A failed ASSERT ends only this helper, not the test that called it.
  void on() {
    auto st = service_->set_enabled(ctx_, true);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string setting(std::string_view key) {
    auto v = q_->get_setting(ctx_, key);
    return v ? *v : "(none)";
  }

  // Leaves out other calls such as /user. The fake outlives renew, so the list grows through a
  // whole test and callers compare it with an earlier size.
  std::vector<mdblist::FakeMdblist::Seen> lookups() {
    std::vector<mdblist::FakeMdblist::Seen> out;
    for (auto& s : fake_.requests())
      if (s.path.starts_with("/tmdb/")) out.push_back(std::move(s));
    return out;
  }

  // The pause a refresh reports, from now.
  std::optional<Duration> pause() {
    // Uses refresh as a probe. The result is empty when refresh succeeds, which also queues movie
    // 1, and when it fails for another reason than a pause, such as scores being off or the key
    // refused.
    auto st = service_->refresh("movie", 1, "");
    if (st) return std::nullopt;
    const Paused* p = st.error().as<Paused>();
    if (!p) return std::nullopt;
    return p->until.since(clock_.now());
  }

  // Adds the ids from..to, both ends included, in one transaction.
  void movies(int from, int to, std::string_view released = "") {
    ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
      for (int id = from; id <= to; ++id) {
        db::UpsertMovieParams p;
        p.library_id = movies_;
        p.tmdb_id = id;
        p.title = fmt::format("Movie {}", id);
        if (!released.empty()) p.release_date = std::string(released);
        TRY(tx.upsert_movie(ctx_, p));
      }
      return ok();
    }));
  }

  // Expected texts and waits depend on this time: five minutes later is 07:13, and 17 hours later
  // is 00:08 on the next day.
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 7, 8, 9)};
  // Title 7 is the one this fake does not have.
  mdblist::FakeMdblist fake_{{.key = std::string(kKey), .missing = {7}, .clock = &clock_}};
  // Null except in TmdbScores, so the other tests run without a TMDB client.
  std::unique_ptr<tmdb::Client> tmdb_client_;
  std::pair<log::Logger, std::shared_ptr<testing::LogRecorder>> recorded_ =
      testing::LogRecorder::make();
  log::Logger& logger_ = recorded_.first;
  std::unique_ptr<mdblist::Client> mdb_;
  // Declared after the clock and the client it points to, so it is destroyed before them.
  std::unique_ptr<Service> service_;
  int changed_ = 0;
  int fetched_ = 0;
  int64_t movies_ = 0, shows_ = 0;
};

// Follows the switch, the choice and the lead score through changes and restarts. Each part builds
// on the database the one before it left behind.
TEST_F(ServiceTest, SettingsAndLeads) {
  // A first start: off, the default choice, and the leads noted as made "off".
  ASSERT_TRUE(service_->load(ctx_));
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(service_->sources(), default_sources());
  EXPECT_EQ(setting("ratings.leads"), "off");

  struct Case {
    const char* stored;
    std::vector<std::string> loaded;
  };
  // Blanks, unknown keys and repeats fall away; when nothing usable remains, the default choice
  // stands.
  const Case cases[] = {
      {" imdb,nope,imdb ,trakt", {"imdb", "trakt"}},
      {"nope,zzz", default_sources()},
      {"", default_sources()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written straight to the database, since set_sources would refuse a list such as this.
    ASSERT_TRUE(q_->set_setting(ctx_, "ratings.sources", c.stored));
    // A new service is needed for each case: load leaves the choice alone when nothing usable is
    // stored, so the old service would still show the list of the case before.
    renew();
    ASSERT_TRUE(service_->load(ctx_));
    EXPECT_EQ(service_->sources(), c.loaded);
  }

  // Scores of one title; the lead follows the switch and the choice.
  movie(movies_, 603, "The Matrix");
  // Both sources are stored so that the lead can move between them as the order of the choice
  // changes.
  ASSERT_TRUE(q_->insert_title_rating(ctx_, "movie", 603, "tomatoes", 83, 83, 0, ""));
  ASSERT_TRUE(q_->insert_title_rating(ctx_, "movie", 603, "imdb", 8.7, 87, 0, ""));
  // The lead is kept in title_ratings_fetches, so the title needs a row there before lead() can
  // read one.
  ASSERT_TRUE(q_->set_ratings_fetched(ctx_, "movie", 603, "f", "n", 0, std::nullopt, std::nullopt));
  // Turns a NULL lead into "none", since the result is read as a string.
  auto lead = [&] {
    return *q_->query_one<std::string>(
        ctx_,
        "SELECT COALESCE(lead_source, 'none') FROM title_ratings_fetches WHERE tmdb_id = 603");
  };

  // While scores are off the choice is stored, but no lead is computed and changed_ is not called.
  ASSERT_TRUE(service_->set_sources(ctx_, {"imdb", "tomatoes"}));
  EXPECT_EQ(changed_, 0) << "off: nobody is told";
  EXPECT_EQ(setting("ratings.sources"), "imdb,tomatoes");
  EXPECT_EQ(lead(), "none");

  on();
  EXPECT_EQ(changed_, 1);
  EXPECT_EQ(setting("ratings.enabled"), "1");
  EXPECT_EQ(setting("ratings.leads"), "imdb,tomatoes");
  EXPECT_EQ(lead(), "imdb");
  // set_enabled returns early when the state already holds, before it writes or notifies.
  on();
  EXPECT_EQ(changed_, 1) << "asked for what holds: nothing happens";
  ASSERT_TRUE(service_->set_sources(ctx_, {"imdb", "tomatoes"}));
  EXPECT_EQ(changed_, 1);
  ASSERT_TRUE(service_->set_sources(ctx_, {"tomatoes", "imdb"}));
  EXPECT_EQ(changed_, 2);
  EXPECT_EQ(lead(), "tomatoes");
  // Refused by validate before anything is stored.
  auto bad = service_->set_sources(ctx_, {"imdb", "imdb"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"imdb\" is chosen twice");

  // A restart reads it all back; without a key scores stay off.
  renew();
  ASSERT_TRUE(service_->load(ctx_));
  EXPECT_TRUE(service_->enabled());
  EXPECT_EQ(service_->sources(), (std::vector<std::string>{"tomatoes", "imdb"}));
  // A restart without a key: "1" is still stored, but load sets the running state to off and
  // rewrites the leads to match.
  renew("");
  ASSERT_TRUE(service_->load(ctx_));
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(lead(), "none") << "leads rewritten for scores off";
  auto need = service_->set_enabled(ctx_, true);
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().message(), "add an MDBList key before turning review scores on");
  EXPECT_FALSE(service_->enabled());

  // Removing the key turns scores off.
  renew();
  ASSERT_TRUE(service_->load(ctx_));
  // The restart without a key did not touch the stored switch, so with the key back scores are on
  // again by themselves.
  ASSERT_TRUE(service_->enabled());
  // The client loses its key first, because key_changed asks the client whether it has one.
  mdb_->set_key("");
  ASSERT_TRUE(service_->key_changed(ctx_));
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(setting("ratings.enabled"), "0");
}

// One run over a title the fake knows and one it lacks, then a second run over an answer that
// names a source twice.
TEST_F(ServiceTest, FetchStoresScoresLeadsAndMisses) {
  movie(movies_, 348, "Alien");
  movie(movies_, 7, "Missing");
  // An older score for the title the fake lacks, to show that a miss does not wipe it.
  ASSERT_TRUE(q_->insert_title_rating(ctx_, "movie", 7, "imdb", 6.1, 61, 10, ""));
  on();
  auto [more, st] = service_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(more);
  EXPECT_EQ(fetched_, 1);
  EXPECT_EQ(recorded_.second->count("review scores fetched"), 1);

  auto page = service_->for_title(ctx_, "movie", 348, "");
  ASSERT_TRUE(page);
  std::vector<std::string> spoken;
  for (const auto& r : *page) spoken.push_back(r.spoken);
  // 348: tomatoes 45, imdb 9.8, metacritic 91, in the default order.
  EXPECT_EQ(spoken, (std::vector<std::string>{"Rotten Tomatoes, 45 percent", "IMDb, 9.8 out of 10",
                                              "Metacritic, 91 out of 100"}));
  EXPECT_EQ((*page)[1].url, "https://www.imdb.com/title/tt348/");
  EXPECT_EQ((*page)[1].votes_text, "1,348 votes");

  // Joins next time, missing flag and lead into one text, so a single comparison covers all three.
  auto row = [&](int64_t id) {
    auto r = q_->query_one<std::string>(
        ctx_,
        "SELECT next_at || '|' || missing || '|' || COALESCE(lead_source, '-') FROM "
        "title_ratings_fetches WHERE media_type = 'movie' AND tmdb_id = ?",
        id);
    return r ? *r : std::string("(none)");
  };
  const Time now = clock_.now();
  // The movie has no release date, which puts it on the 30 day schedule.
  EXPECT_EQ(row(348), db::format_time(now.add(std::chrono::days(30))) + "|0|tomatoes");
  // Missing at MDBList: its old scores kept, due in 30 days.
  EXPECT_EQ(row(7), db::format_time(now.add(std::chrono::days(30))) + "|1|imdb");
  EXPECT_EQ(q_->list_title_ratings(ctx_, "movie", 7)->size(), 1u);

  // A second source of one name keeps the first.
  movie(movies_, 900, "Twice");
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    // Returning nullopt leaves the request to the fake's own answer.
    if (!s.path.starts_with("/tmdb/")) return std::nullopt;
    return reply(200, R"([{"tmdbid":900,"ratings":[{"source":"imdb","value":7.1},
                          {"source":"imdb","value":2.0},{"source":"kinopoisk","value":8.3,"score":83}]}])");
  });
  // Only 900 is due in this run; the other two wait for 30 days.
  ASSERT_TRUE(service_->run_once(ctx_).second);
  auto twice = *q_->list_title_ratings(ctx_, "movie", 900);
  ASSERT_EQ(twice.size(), 2u);
  for (const auto& r : twice) {
    if (r.source == "imdb") {
      // The first imdb value, 7.1, wins over the later 2.0.
      EXPECT_EQ(r.value, 7.1);
    } else {
      EXPECT_EQ(r.source, "kinopoisk") << "sources the server does not show are kept";
      EXPECT_EQ(r.score, 83);
    }
  }
}

// Checks how many look-ups a run sends when kReserve, 200 requests, must stay for lists. 1100
// titles at 100 each need 11.
TEST_F(ServiceTest, Budget) {
  movies(1, 1100);  // 11 batches
  struct Case {
    int64_t left;
    size_t sent;
    bool more;
    std::string error;
  };
  // With 250 left, 50 may be used, enough for all 11. With 210 only 10 may go out, so one batch is
  // left over, which is no error. With 200 nothing may be sent, and the reason appears in the
  // overview.
  const Case cases[] = {
      {300, 11, false, ""},
      {250, 11, false, ""},
      {210, 10, true, ""},
      {200, 0, false,
       "MDBList requests left today are kept for lists; scores are fetched again after midnight "
       "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // Without fetch rows all 1100 titles are due again for the next case.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM title_ratings_fetches"));
    fake_.set_remaining(c.left);
    // Drops the pause and the day's share that the case before left in memory.
    renew();
    ASSERT_TRUE(service_->load(ctx_));
    on();
    const size_t before = lookups().size();
    auto [more, st] = service_->run_once(ctx_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(lookups().size() - before, c.sent);
    EXPECT_EQ(more, c.more);
    auto o = service_->overview(ctx_);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->last_error, c.error);
    EXPECT_EQ(o->last_error_kind, c.error.empty() ? "" : "limit");
  }

  // The next UTC day brings a new share: the wait is over after midnight.
  fake_.set_remaining(500);
  // More requests alone don't end the wait: the pause set by the last case still runs until
  // midnight.
  const size_t before = lookups().size();
  ASSERT_TRUE(service_->run_once(ctx_).second);
  EXPECT_EQ(lookups().size(), before) << "still paused until midnight";
  // 07:08:09 plus 17 hours is 00:08:09, just past midnight UTC.
  clock_.advance(hours(17));  // 00:08 the next day
  ASSERT_TRUE(service_->run_once(ctx_).second);
  // 500 less the 200 kept leaves 300, so all 11 batches go out. The case with 200 left had stored
  // nothing, so every title was still due.
  EXPECT_EQ(lookups().size() - before, 11u);
  EXPECT_EQ(service_->overview(ctx_)->last_error, "");
}

// Sets each kind of failed look-up against the words, the kind and the pause it must lead to, and
// against whether run_once hands the error back.
TEST_F(ServiceTest, FailureTable) {
  movie(movies_, 1, "One");
  struct Case {
    const char* name;
    httpx::FakeReply lookup;
    bool user_refused;
    std::string words;
    std::string kind;
    Duration pause;
    bool returned;
  };
  // The two refusals differ in what /user answers: refused there too, the key itself is bad;
  // accepted there, only the look-up is barred. Retry-After 120 gives a pause of 120 seconds, and
  // five minutes from 07:08:09 is shown as 07:13. Only the server error is returned to the caller;
  // the others are seen in the overview alone.
  const Case cases[] = {
      {"daily limit", reply(200, R"({"response":false,"error":"Daily limit reached"})"), false,
       "MDBList's daily limit is used up; scores are fetched again after midnight UTC", "limit",
       Time::from_civil(2026, 3, 6).since(Time::from_civil(2026, 3, 5, 7, 8, 9)), false},
      {"fewer requests", reply(429, "", {{"Retry-After", "120"}}), false,
       "MDBList asked for fewer requests; scores are fetched again shortly", "limit", seconds(120),
       false},
      {"refused key", reply(401, ""), true, "MDBList refused the key", "refused", hours(6), false},
      {"refused list", reply(403, ""), false, "MDBList refused to look up scores with this key",
       "refused", hours(24), false},
      {"unreadable", reply(200, "{}"), false,
       "MDBList's replies couldn't be read; scores are fetched again at 07:13 UTC", "unreachable",
       minutes(5), false},
      {"server error", reply(500, R"({"error":"down"})"), false,
       "Couldn't reach MDBList; scores are fetched again at 07:13 UTC", "unreachable", minutes(5),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM title_ratings_fetches"));
    // A fresh service, so that no pause or failure count carries over from the case before. It
    // starts off, so on() does its full work each time.
    renew();
    on();
    fake_.answer_with([&c](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
      if (s.path == "/user") return c.user_refused ? std::optional(reply(401, "")) : std::nullopt;
      return c.lookup;
    });
    auto [more, st] = service_->run_once(ctx_);
    EXPECT_EQ(!st, c.returned);
    if (!st) {
      // The returned error must not give away the key.
      EXPECT_EQ(st.error().message().find(kKey), std::string::npos) << st.error().message();
    }
    auto o = service_->overview(ctx_);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->last_error, c.words);
    EXPECT_EQ(o->last_error_kind, c.kind);
    EXPECT_EQ(o->last_error_at, clock_.now());
    // The title is still waiting, but a run held back by an error does not count as fetching.
    EXPECT_FALSE(o->fetching);
    // refresh tests for a refused key before it looks at the pause, so this case has no Paused
    // detail to compare.
    if (c.kind == "refused" && c.user_refused) {
      auto refused = service_->refresh("movie", 1, "");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is(kErrStoredKeyRefused));
    } else {
      EXPECT_EQ(pause(), c.pause);
      auto paused = service_->refresh("movie", 1, "");
      ASSERT_FALSE(paused);
      EXPECT_EQ(paused.error().message(), c.words);
    }
  }
  // No log line and no error of these runs carries the key.
  for (const auto& r : recorded_.second->records()) {
    EXPECT_EQ(r.message.find(kKey), std::string::npos);
    for (const auto& a : r.attrs) {
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(text->find(kKey), std::string::npos) << a.key << ": " << *text;
      }
    }
  }
  fake_.answer_with([](const mdblist::FakeMdblist::Seen&) { return reply(401, ""); });
  // A refused call of any kind is enough for the client to mark the key as refused.
  ASSERT_FALSE(mdb_->usage(ctx_));
  ASSERT_TRUE(mdb_->refused());
  // With the key refused and scores off, both refusals apply, and refresh must name the switch.
  ASSERT_TRUE(service_->set_enabled(ctx_, false));
  auto off = service_->refresh("movie", 1, "");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(kErrOff)) << "off comes first, even with a refused key";
}

// Repeated failures double the wait from five minutes up to a limit, and a run that works starts
// it afresh.
TEST_F(ServiceTest, BackoffDoublesToSixHours) {
  movie(movies_, 1, "One");
  on();
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    if (s.path == "/user") return std::nullopt;
    return reply(503, "");
  });
  // The wait after 320 would be 640 minutes, so the limit of 360 takes over and then stays.
  const int expected_minutes[] = {5, 10, 20, 40, 80, 160, 320, 360, 360};
  for (int m : expected_minutes) {
    SCOPED_TRACE(m);
    auto [more, st] = service_->run_once(ctx_);
    ASSERT_FALSE(st);
    ASSERT_EQ(pause(), minutes(m));
    // One second past the pause, so that the next run sends a look-up again.
    clock_.advance(minutes(m) + seconds(1));
  }
  // A run that works clears the count: the next failure waits 5 minutes again.
  fake_.answer_with(nullptr);
  // Makes the title due, whatever the failed runs stored.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM title_ratings_fetches"));
  ASSERT_TRUE(service_->run_once(ctx_).second);
  EXPECT_EQ(service_->overview(ctx_)->last_error, "");
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    if (s.path == "/user") return std::nullopt;
    return reply(503, "");
  });
  // The good run gave the title a later due time; without this the next run would have nothing to
  // send and could not fail.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM title_ratings_fetches"));
  ASSERT_FALSE(service_->run_once(ctx_).second);
  EXPECT_EQ(pause(), minutes(5));
}

// Movies and shows go out in separate batches, and one that can't be read must not spoil the
// other.
TEST_F(ServiceTest, UnreadableBatchBesideAGoodOne) {
  movie(movies_, 1, "One");
  show(shows_, 2, "Two");
  on();
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    // "ratings" is a number where a list belongs. The show's batch gets the fake's normal answer.
    if (s.path == "/tmdb/movie/") return reply(200, R"([{"tmdbid":1,"ratings":7}])");
    return std::nullopt;
  });
  auto [more, st] = service_->run_once(ctx_);
  // In FailureTable the only batch was unreadable, which pauses fetching; here a good one beside
  // it keeps the run free of error.
  ASSERT_TRUE(st);
  auto o = service_->overview(ctx_);
  EXPECT_EQ(o->last_error, "") << "one good batch: no error";
  EXPECT_EQ(recorded_.second->count("could not read MDBList's review scores"), 1);
  // The unreadable batch is put off by a day, so it is not sent again at each run.
  EXPECT_EQ(*q_->query_one<std::string>(
                ctx_, "SELECT next_at FROM title_ratings_fetches WHERE media_type = 'movie'"),
            db::format_time(clock_.now().add(hours(24))));
  // The show's scores are stored all the same.
  EXPECT_EQ(q_->list_title_ratings(ctx_, "show", 2)->size(), 3u);
}

// Uses a second service, the only one here given change counters, and checks that each write to
// the counted tables shows in the next overview.
TEST_F(ServiceTest, OverviewCountsFollowWrites) {
  // Counts kept by the change counters are counted again after a write.
  Service kept(*q_,
               ServiceOptions{.mdb = mdb_.get(), .clock = &clock_, .changes = &pool_->changes()});
  movie(movies_, 348, "Alien");
  ASSERT_TRUE(kept.set_enabled(ctx_, true));
  auto before = kept.overview(ctx_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->titles, 1);
  EXPECT_EQ(before->titles_with_scores, 0);
  // Sources come in the default order, so the first one is tomatoes.
  EXPECT_EQ(before->sources.at(0).titles, 0);
  ASSERT_TRUE(kept.run_once(ctx_).second);
  auto after = kept.overview(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->titles_with_scores, 1);
  EXPECT_EQ(after->last_fetch_titles, 1);
  // Times come back from the database to the millisecond, so the clock's value is cut to match.
  EXPECT_EQ(after->last_fetch_at, clock_.now().truncate_to_millis());
  EXPECT_EQ(after->sources.at(0).example.source, "tomatoes");
  EXPECT_EQ(after->sources.at(0).titles, 1);
  // Every title fetched: the next fetch is when the first falls due.
  ASSERT_TRUE(after->next_fetch_at);
  // The loop was never started and nothing is paused, so the first due time alone decides.
  EXPECT_EQ(*after->next_fetch_at, clock_.now().add(std::chrono::days(30)).truncate_to_millis());
  EXPECT_EQ(after->next_fetch_titles, 1);
  movie(movies_, 603, "The Matrix");
  // The new movie moves the counter of the movies table, so the kept counts no longer match and
  // are read again.
  EXPECT_EQ(kept.overview(ctx_)->titles, 2);
  // The sweep drops the scores of a title that left the libraries.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM movies WHERE tmdb_id = 348"));
  // After 8 days the 30 days of title 348 are not over, so its scores go because of the sweep and
  // not because of a new fetch.
  clock_.advance(std::chrono::days(8));
  ASSERT_TRUE(kept.run_once(ctx_).second);
  EXPECT_TRUE(q_->list_title_ratings(ctx_, "movie", 348)->empty());
  EXPECT_EQ(kept.overview(ctx_)->titles_with_scores, 1) << "603, fetched in that run";
}

// Views one title more than the queue holds and checks the order in which they are looked up.
TEST_F(ServiceTest, QueueHoldsFiveHundredTwelve) {
  movies(1, 513);
  on();
  // Asked in falling order, so title 1 comes last, finds the queue full and is dropped. That also
  // tells queue order from id order.
  for (int id = 513; id >= 1; --id) {
    auto page = service_->for_title(ctx_, "movie", id, "");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
  }
  ASSERT_TRUE(service_->run_once(ctx_).second);
  auto seen = lookups();
  // 512 queued titles make five batches of 100 and one of 12; title 1 follows in a seventh.
  ASSERT_EQ(seen.size(), 7u);
  // The queue's 512 in the order asked (513 down to 2), then the due list's one.
  EXPECT_EQ(seen[0].ids.front(), 513);
  EXPECT_EQ(seen[5].ids.size(), 12u);
  EXPECT_EQ(seen[5].ids.back(), 2);
  EXPECT_EQ(seen[6].ids, std::vector<int64_t>{1});
  // Fetched titles are not queued again by a page view.
  ASSERT_TRUE(service_->for_title(ctx_, "movie", 3, ""));
  ASSERT_TRUE(service_->run_once(ctx_).second);
  EXPECT_EQ(lookups().size(), 7u);
}

// Covers three rules of time: when a title is due again, how a time is put in words, and how long
// the loop waits between runs.
TEST_F(ServiceTest, Schedule) {
  const Time now = clock_.now();
  struct Due {
    std::string released;
    int days;
  };
  // The first ten characters of the stored time text are the date alone.
  auto ago = [&](int d) { return db::format_time(now.add(-std::chrono::days(d))).substr(0, 10); };
  // Newer titles are fetched more often: 59 days old gives 2 days, 300 gives 7, 400 gives 30. A
  // date still to come counts as new. A bare year, a day that does not exist, an empty text and
  // plain words all fall back to 30, while a time after a valid date does no harm.
  const Due cases[] = {
      {ago(59), 2},      {ago(300), 7},         {ago(400), 30},
      {"2027-01-01", 2}, {"1999", 30},          {"1999-02-31", 30},
      {"", 30},          {"soon-ish date", 30}, {ago(10) + "T00:00:00Z", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.released);
    EXPECT_EQ(Service::next_at(c.released, now), now.add(std::chrono::days(c.days)));
  }
  EXPECT_EQ(Service::after(Time::from_civil(2026, 3, 6)), "after midnight UTC");
  // Only midnight to the second gets the words; one second later it is a clock time.
  EXPECT_EQ(Service::after(Time::from_civil(2026, 3, 6, 0, 0, 1)), "at 00:00 UTC");
  EXPECT_EQ(Service::after(Time::from_civil(2026, 3, 6, 14, 5, 59)), "at 14:05 UTC");
  // 16:05 at an offset of two hours is 14:05 UTC.
  EXPECT_EQ(Service::after(Time::from_civil(2026, 3, 6, 16, 5, 0, 0, 2 * 3600)), "at 14:05 UTC");

  // Waits between runs: 1 hour with nothing left, 2 minutes with titles
  // left, else the pause capped at an hour.
  EXPECT_EQ(service_->wait_after(false), hours(1));
  EXPECT_EQ(service_->wait_after(true), minutes(2));
  movie(movies_, 1, "One");
  on();
  // Retry-After is in seconds: 1800 is used as it is, 21600 is six hours and is cut to one, and 30
  // is raised to the usual two minutes.
  const std::pair<std::string, Duration> waits[] = {
      {"1800", minutes(30)}, {"21600", hours(1)}, {"30", minutes(2)}};
  for (const auto& [retry, wait] : waits) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM title_ratings_fetches"));
    // Longer than the six hour pause of the second case, so each run is free to send.
    clock_.advance(hours(7));
    fake_.answer_with(
        [r = retry](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
          if (s.path == "/user") return std::nullopt;
          return reply(429, "", {{"Retry-After", r}});
        });
    ASSERT_TRUE(service_->run_once(ctx_).second);
    EXPECT_EQ(service_->wait_after(true), wait);
  }
}

// Shows that a refresh makes the running loop fetch at once instead of after its first delay of an
// hour.
TEST_F(ServiceTest, WakeBringsTheRunForward) {
  movie(movies_, 348, "Alien");
  // A service on the real clock whose first run is an hour away.
  std::promise<void> fetched;
  Service live(*q_, ServiceOptions{.mdb = mdb_.get(),
                                   .fetched = [&] { fetched.set_value(); },
                                   .log = logger_,
                                   .delay = hours(1),
                                   .soon = std::chrono::milliseconds(1)});
  // Turned on as at start-up, so no wake-up is pending.
  on();
  // The fixture's service stored the switch and live only reads it. Calling set_enabled on live
  // would wake it and spoil the check of the long wait below.
  ASSERT_TRUE(live.load(ctx_));
  ASSERT_TRUE(live.enabled());
  Worker w = Worker::start(ctx_, [&](const Context& c) { live.run(c); });
  // Waits until the loop has set its first run, so that the refresh below is what brings it
  // forward.
  ASSERT_TRUE(testing::eventually([&] { return !live.next_run().is_zero(); }));
  // A minute of slack for the time that passed since the run was scheduled.
  EXPECT_GT(live.next_run(), Time::now().add(minutes(59)));
  ASSERT_TRUE(live.refresh("movie", 348, ""));
  // Blocks until the run has stored scores, so the look-up is on record when it is checked below.
  fetched.get_future().wait();
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + seconds(10)));
  EXPECT_EQ(lookups().at(0).ids, std::vector<int64_t>{348});
}

// Covers the step that refreshes TMDB's own score. on() is not called, so the step works with
// review scores off.
TEST_F(ServiceTest, TmdbScores) {
  tmdb::FakeTmdb fake_tmdb(tmdb::FakeTmdb::Fixtures::None);
  tmdb_client_ =
      tmdb::Client::new_with({.key = "k",
                              .base_url = fake_tmdb.base_url(),
                              .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000, clock_),
                              .clock = &clock_});
  // The fixture's service was built without a TMDB client; only a new one picks it up.
  renew();
  // Six movies and a show make seven requests. Movie 6 and show 6 share an id, so they must be
  // kept apart by kind.
  movies(1, 6);
  show(shows_, 6, "Six");
  // Titles 1 to 4 fail, 5 answers, 6 (a movie and a show) TMDB lacks.
  fake_tmdb.answer_with([](const tmdb::FakeTmdb::Seen& s) -> std::optional<httpx::FakeReply> {
    // Four failures stay below the five in a row that end the step, so the run still succeeds.
    if (s.path == "/movie/5") return tmdb::FakeTmdb::ok(R"({"vote_average":7.25,"vote_count":99})");
    if (s.path == "/movie/6" || s.path == "/tv/6") return std::nullopt;
    return tmdb::FakeTmdb::problem(400, "bad");
  });
  auto [more, st] = service_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  // One log line stands for all four failures.
  EXPECT_EQ(
      recorded_.second->count(
          "could not refresh TMDB's score of some titles; they are tried again at the next run"),
      1);
  // TMDB's score goes into the movie's own row, not among the review scores.
  EXPECT_EQ(*q_->query_one<std::string>(ctx_,
                                        "SELECT rating || '/' || rating_votes FROM movies WHERE "
                                        "tmdb_id = 5"),
            "7.25/99");
  // Movie 5, movie 6 and show 6 have a next time. A title TMDB lacks is settled for now, while the
  // four that failed have none and are tried at the next run.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_,
                                    "SELECT count(*) FROM title_ratings_fetches WHERE "
                                    "tmdb_next_at IS NOT NULL"),
            3);
  // Five failures in a row end the step.
  fake_tmdb.answer_with([](const tmdb::FakeTmdb::Seen&) -> std::optional<httpx::FakeReply> {
    return tmdb::FakeTmdb::problem(400, "bad");
  });
  // Six new movies join the four that failed, so ten are due and the step can reach its limit of
  // five.
  movies(7, 12);
  auto [more2, st2] = service_->run_once(ctx_);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with("TMDB score: tmdb: /movie/"))
      << st2.error().message();
  // Seven requests in the first run and five in the second, which stopped with titles still
  // waiting.
  EXPECT_EQ(fake_tmdb.request_count(), 7u + 5u);
}

}  // namespace
}  // namespace vc::ratings
