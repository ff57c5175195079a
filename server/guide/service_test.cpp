/*
 * Drives a real guide service through its settings calls and loop steps, with a fake tuner and a
 * fake listings server behind it and a clock that moves only when a test advances it. Most tests
 * call schedule, due and fetch themselves, so no background thread is involved; one runs the whole
 * loop on a thread. Many first plant a status record in the settings store, then act, and read the
 * outcome back through record and status. The count of saves tells whether a fetch really stored
 * something.
 */
#include "guide/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/catalogue_test_db.h"
#include "guide/fake_listings.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::guide {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Builds the error handed straight to backoff; wait is the delay the listings service asked for,
// zero for none.
FetchError fe(std::string state, Duration wait = Duration{0}) {
  FetchError f;
  f.state = std::move(state);
  f.wait = wait;
  return f;
}

// The guide over a migrated database, the real tuner service with the fake
// tuner (5.1, 7.1, 9.1) and the fake listings service, on a fake clock set
// to the real time (the fake's feed starts from it).
class GuideServiceTest : public db::testing::MigratedDb {
 protected:
  // The order matters: the tuner service is built on the store, and the guide service keeps
  // references to both.
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    // Connections are redirected to the fake tuner, so the address add_tuner gives need not exist.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(tuner_.connect_to())});
    live_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    listings_ = std::move(*FakeListings::start({.channels = 3, .days = 2}));
    auto [logger, recorder] = testing::LogRecorder::make();
    log_ = recorder;
    svc_ = std::move(*Service::create(*q_, *store_, *live_,
                                      {.log = logger,
                                       .clock = &clock_,
                                       .listings_base_url = listings_->url(),
                                       .picture_base_url = listings_->url(),
                                       .art_dir = dir_.file("live-tv-art")}));
    // Runs only after a successful save, so an unchanged saves_ shows that a fetch stored nothing.
    svc_->on_saved([this](const Context&) { ++saves_; });
  }
  // A failed ASSERT in a helper returns from the helper only; the test itself carries on.
  void add_tuner() { ASSERT_TRUE(live_->add(ctx_, "192.168.77.2", "").has_value()); }
  void turn_on() { ASSERT_TRUE(svc_->configure(ctx_, true, false, "").has_value()); }
  // Replaces the whole record: fields the caller leaves out go back to zero, so a test that needs
  // the failure count must carry it over.
  Record put(Record r) {
    EXPECT_TRUE(store_->set(ctx_, kStatusKey, json::encode(r)).has_value());
    return r;
  }

  // Starts on a whole second, because the record keeps times as whole Unix seconds.
  testing::FakeClock clock_{Time::from_unix(Time::now().unix())};
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner tuner_;
  std::unique_ptr<livetv::Service> live_;
  std::unique_ptr<FakeListings> listings_;
  std::shared_ptr<testing::LogRecorder> log_;
  // Declared after the store, clock and tuner service it refers to, so it is destroyed before
  // them.
  std::unique_ptr<Service> svc_;
  int saves_ = 0;
};

TEST_F(GuideServiceTest, FirstFetchToOk) {
  EXPECT_EQ(svc_->status(ctx_)->state, "off");
  EXPECT_EQ(svc_->schedule(ctx_), hours(1));
  EXPECT_EQ(svc_->record(ctx_).next, 0) << "nothing is written while listings are off";
  add_tuner();
  turn_on();
  auto st = svc_->status(ctx_);
  EXPECT_EQ(st->state, "waiting");
  EXPECT_EQ(st->refreshes_left, 4);
  EXPECT_FALSE(st->next_at.has_value());
  // With no next time in the record, schedule plans the first fetch one to ten minutes ahead and
  // writes that down; due stays false until the clock gets there.
  const Duration wait = svc_->schedule(ctx_);
  EXPECT_GE(wait, minutes(1));
  EXPECT_LE(wait, minutes(10));
  EXPECT_FALSE(svc_->due(ctx_));
  clock_.advance(wait);
  ASSERT_TRUE(svc_->due(ctx_));
  svc_->fetch(ctx_);
  st = svc_->status(ctx_);
  ASSERT_EQ(st->state, "ok") << st->message;
  EXPECT_GT(st->programmes, 0);
  EXPECT_EQ(st->matched, 2);  // 5.1 and 7.1; 9.1 is not in the feed
  // A flagged channel also counts as matched, so the three channels are 2 matched plus 1 missing.
  EXPECT_EQ(st->flagged, 1);  // 7.1 "Fake Seven" against "KFAK-DT"
  EXPECT_EQ(st->missing, 1);
  EXPECT_EQ(saves_, 1);
  const Record r = svc_->record(ctx_);
  // A success plans the next fetch a day later, give or take four hours.
  EXPECT_GE(r.next - r.last_success, 20 * 3600);
  EXPECT_LE(r.next - r.last_success, 28 * 3600);
  // The request carried the tuner's DeviceAuth and nothing else.
  const auto reqs = listings_->server().requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().query, "DeviceAuth=fake-device-auth");
  auto settings = svc_->settings(ctx_);
  ASSERT_TRUE(settings.has_value());
  std::map<std::string, std::string> match;
  for (const auto& c : settings->channels) match[c.number] = c.match;
  EXPECT_EQ(match["5.1"], "name");
  EXPECT_EQ(match["7.1"], "differs");
  EXPECT_EQ(match["9.1"], "missing");
  // 36 hours after the success it is still ok; a second later stale.
  clock_.advance(hours(36) - std::chrono::seconds(clock_.now().unix() - r.last_success));
  // The limit of 36 hours lies beyond the longest planned gap of 28, so a guide that is fetched on
  // time does not turn stale.
  EXPECT_EQ(svc_->status(ctx_)->state, "ok");
  clock_.advance(std::chrono::seconds(1));
  st = svc_->status(ctx_);
  EXPECT_EQ(st->state, "stale");
  EXPECT_EQ(st->message, state_message("stale"));
  EXPECT_TRUE(svc_->state(ctx_)->stale);
}

// Turning listings on fetches them at once: the loop does not wait for
// the spread first time of a server starting up, so the Guide fills in.
TEST_F(GuideServiceTest, TurningListingsOnFetchesAtOnce) {
  add_tuner();
  CancelSource running(ctx_);
  std::thread loop([&] { svc_->run(running.context()); });
  turn_on();
  // The fake clock never moves: only a fetch at once can bring the guide.
  const bool fetched = testing::eventually([&] { return svc_->status(ctx_)->state == "ok"; });
  // The loop is stopped and joined before any ASSERT, since returning early with a joinable thread
  // would terminate the program. The join also makes it sound to read saves_, a plain int the
  // loop's thread increments.
  running.cancel();
  loop.join();
  ASSERT_TRUE(fetched) << svc_->status(ctx_)->state;
  EXPECT_EQ(saves_, 1);
  EXPECT_GT(svc_->status(ctx_)->programmes, 0);
}

TEST_F(GuideServiceTest, ScheduleAfterARecentSuccess) {
  turn_on();
  const int64_t success = clock_.now().unix() - 5 * 3600;
  // A success without a next time: the plan counts from the success, not from now, so here it
  // falls 15 to 23 hours ahead, while the returned wait is still held to one hour.
  put({.last_attempt = success, .last_success = success});
  EXPECT_EQ(svc_->schedule(ctx_), hours(1));
  const Record r = svc_->record(ctx_);
  EXPECT_GE(r.next, success + 20 * 3600);
  EXPECT_LE(r.next, success + 28 * 3600);
}

TEST_F(GuideServiceTest, FailuresBackOff) {
  add_tuner();
  turn_on();
  listings_->set_mode({.status = 503});
  // Minutes: one, two and four hours, each with 20 % either way.
  const std::pair<int64_t, int64_t> ranges[] = {{48, 72}, {96, 144}, {192, 288}};
  for (const auto& [lo, hi] : ranges) {
    SCOPED_TRACE(lo);
    // Makes the fetch due now but keeps the failure count, which the doubling depends on.
    put(Record{.next = clock_.now().unix(), .failures = svc_->record(ctx_).failures});
    svc_->fetch(ctx_);
    const Record r = svc_->record(ctx_);
    EXPECT_EQ(r.error, "unavailable");
    EXPECT_GE(r.next - r.last_attempt, lo * 60);
    EXPECT_LE(r.next - r.last_attempt, hi * 60);
    clock_.advance(hours(1));
  }
  EXPECT_EQ(svc_->status(ctx_)->state, "unavailable");
  EXPECT_EQ(svc_->record(ctx_).failures, 3);
  EXPECT_EQ(log_->count("live TV listings not fetched"), 3);
  for (const auto& rec : log_->records())
    for (const auto& a : rec.attrs) {
      if (auto* s = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(s->find("fake-device-auth"), std::string::npos) << *s;
      }
    }
  // A longer Retry-After wins.
  listings_->set_mode({.status = 503, .retry_after = "72000"});
  svc_->fetch(ctx_);
  const Record r = svc_->record(ctx_);
  // The fourth failure alone would wait at most 9.6 hours (8 plus 20 %), so the 20 hours asked for
  // win, and without any spread.
  EXPECT_EQ(r.next - r.last_attempt, 72000);
}

TEST_F(GuideServiceTest, DayLongStatesAndBackoffTable) {
  // These two replace the random spread with its ends, giving the shortest and the longest wait.
  auto none = [](Duration) { return Duration{0}; };
  auto all = [](Duration d) { return d; };
  // The requested 30 hours are ignored: this state waits exactly a day.
  EXPECT_EQ(backoff(fe("firmware", hours(30)), 3, all), hours(24));
  EXPECT_EQ(backoff(fe("no_tuner"), 1, all), hours(24));
  // Six failures would double to 32 hours; the cap of 12 applies before the spread, so the wait
  // runs from 9.6 to 14.4 hours.
  EXPECT_EQ(backoff(fe("failed"), 6, none), Duration(hours(12)) * 4 / 5);
  EXPECT_EQ(backoff(fe("failed"), 6, all), Duration(hours(12)) * 6 / 5);
  EXPECT_EQ(backoff(fe("failed"), 4, none), Duration(hours(8)) * 4 / 5);
  turn_on();
  // No tuner at all.
  put({.next = clock_.now().unix()});
  svc_->fetch(ctx_);
  Record r = svc_->record(ctx_);
  EXPECT_EQ(r.error, "no_tuner");
  EXPECT_EQ(r.next - r.last_attempt, 24 * 3600);
  EXPECT_EQ(svc_->status(ctx_)->message, "Add a tuner to get listings.");
}

TEST_F(GuideServiceTest, LineupChangeBringsTheFetchNear) {
  turn_on();
  const int64_t now = clock_.now().unix();
  put({.last_attempt = now - 2 * 3600, .next = now + 18 * 3600});
  add_tuner();
  svc_->lineup_changed(ctx_);
  EXPECT_EQ(svc_->record(ctx_).next, now + 18 * 3600) << "an attempt 2 hours ago";
  // Only the last attempt's age differs from the first case: after 7 hours the fetch is pulled in
  // to one to ten minutes from now.
  put({.last_attempt = now - 7 * 3600, .next = now + 18 * 3600});
  svc_->lineup_changed(ctx_);
  const int64_t next = svc_->record(ctx_).next;
  EXPECT_GE(next, now + 60);
  EXPECT_LE(next, now + 600);
}

TEST_F(GuideServiceTest, TurningOffDeletesAndAFetchInFlightStoresNothing) {
  add_tuner();
  turn_on();
  put({.next = clock_.now().unix()});
  svc_->fetch(ctx_);
  ASSERT_GT(svc_->status(ctx_)->programmes, 0);
  // A fetch whose download is overtaken by turning listings off.
  listings_->set_mode({});
  // Turning off from inside the reply works only because the fetch does not hold mu_ while
  // downloading; otherwise configure would wait for the fetch and the fetch for this reply. The
  // reply is a complete feed, so it is the raised epoch, not a bad download, that stops the save.
  listings_->server().route("GET", "/api/xmltv", [this](const httpx::FakeRequest&) {
    EXPECT_TRUE(svc_->configure(ctx_, false, true, "").has_value());
    return httpx::FakeReply{.status = 200, .body = listings_->feed()};
  });
  put({.next = clock_.now().unix()});
  svc_->fetch(ctx_);
  EXPECT_EQ(saves_, 1);
  auto st = svc_->status(ctx_);
  EXPECT_EQ(st->state, "off");
  EXPECT_EQ(st->programmes, 0);
  // Zero fields are left out of the JSON, so an empty object means the overtaken fetch did not
  // record even its attempt.
  EXPECT_EQ(*store_->get(ctx_, kStatusKey, ""), "{}");
  EXPECT_TRUE(q_->list_guide_art_cached(ctx_)->empty());
}

TEST_F(GuideServiceTest, ConfigureRefreshAndChannelSwitch) {
  struct Case {
    std::string email;
    bool ok;
  };
  // Surrounding spaces are trimmed, a display name is refused, and so is the fourth address at 255
  // characters; an empty one is allowed.
  const Case cases[] = {{"  a@example.com  ", true},
                        {"A Person <a@example.com>", false},
                        {"no-at-sign", false},
                        {std::string(250, 'a') + "@b.co", false},
                        {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto st = svc_->configure(ctx_, true, true, c.email);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().is(kErrEmail));
    }
  }
  ASSERT_TRUE(svc_->configure(ctx_, true, true, " a@example.com "));
  EXPECT_EQ(*store_->get(ctx_, kEmailKey, ""), "a@example.com");
  ASSERT_TRUE(svc_->configure(ctx_, true, true, ""));
  // An empty address removes the key rather than storing an empty string, so the fallback comes
  // back.
  EXPECT_EQ(*store_->get(ctx_, kEmailKey, "unset"), "unset");
  // No tuner has been added yet: a manual refresh is accepted and counted without one.
  for (int left = 3; left >= 0; --left) {
    ASSERT_TRUE(svc_->refresh_now(ctx_));
    EXPECT_EQ(svc_->status(ctx_)->refreshes_left, left);
  }
  auto fifth = svc_->refresh_now(ctx_);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_TRUE(fifth.error().is(kErrRefreshLimit));
  // The limit covers a rolling 24 hours. The clock stood still during the four refreshes, so all
  // of them lapse together.
  clock_.advance(hours(24) + std::chrono::seconds(1));
  EXPECT_TRUE(svc_->refresh_now(ctx_).has_value());
  ASSERT_TRUE(svc_->configure(ctx_, false, true, ""));
  EXPECT_TRUE(svc_->refresh_now(ctx_).error().is(kErrListingsOff));
  EXPECT_TRUE(svc_->set_channel_listings(ctx_, "nope", false).error().is(kErrChannelNotFound));
  add_tuner();
  const auto chans = live_->channels(ctx_, true).value();
  ASSERT_TRUE(svc_->set_channel_listings(ctx_, chans[0].id, false));
  auto settings = svc_->settings(ctx_);
  EXPECT_FALSE(settings->channels[0].listings);
  // No feed has been saved, so the channel is pending rather than missing; its switch can be set
  // even while listings are off.
  EXPECT_EQ(settings->channels[0].match, "pending");
}

TEST_F(GuideServiceTest, AFailingTurnOffWriteKeepsListingsOn) {
  add_tuner();
  turn_on();
  put({.next = clock_.now().unix()});
  svc_->fetch(ctx_);
  const int64_t before = svc_->status(ctx_)->programmes;
  ASSERT_GT(before, 0);
  // The trigger makes one of the writes of turning off fail, to show that the settings and the
  // deletion of listings take effect together or not at all.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER no_tmdb BEFORE INSERT ON settings "
                       "WHEN NEW.key = 'livetv.guide.tmdb' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  EXPECT_FALSE(svc_->configure(ctx_, false, false, "").has_value());
  EXPECT_TRUE(svc_->enabled(ctx_));
  EXPECT_EQ(svc_->status(ctx_)->programmes, before);
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER no_tmdb"));
  // The same call goes through once the trigger is gone, and only now are the programmes deleted.
  ASSERT_TRUE(svc_->configure(ctx_, false, false, ""));
  EXPECT_EQ(svc_->status(ctx_)->programmes, 0);
}

}  // namespace
}  // namespace vc::guide
