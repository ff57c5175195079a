// Tonight's states, switch and row, and the day's pick job over a migrated
// database and the bus with a scripted model: what it keeps, what it
// records when a try fails, one job per person, and turning Tonight off
// and on while an answer is pending.
#include "aiviewing/tonight/tonight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include "access/service.h"
#include "access/viewer.h"
#include "aiviewing/state.h"
#include "aiviewing/text.h"
#include "aiviewing/tonight/tonight_input.h"
#include "auth/request_credentials.h"
#include "db/catalogue_test_db.h"
#include "db/errors.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/tonight_reads.h"
#include "events/events.h"
#include "integrations/off.h"
#include "testing/testing.h"

namespace vc::aiviewing {
namespace {

// A gateway answering from a script: ready and ask refuse apart, an ask
// can be held until the test lets it go, and every ask is counted.
class ScriptedGateway final : public ai::Gateway {
 public:
  // An empty reason means ready. A refusal here carries no key, while one from ask() below does,
  // so a test can tell the two failures apart.
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    std::lock_guard lock(mu_);
    if (!not_ready_.empty()) return fail(ai::failure(not_ready_));
    return key();
  }
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view,
                        const ai::Request& request) override {
    // A unique_lock, because the wait gives the mutex up while the ask is held; otherwise asked()
    // and hold() would block behind it.
    std::unique_lock lock(mu_);
    // Recorded before the wait, so a test can see that the question has been put while its answer
    // is still held back.
    asked_.push_back(request);
    cv_.wait(lock, [&] { return !held_; });
    // Refusal and form are read after the wait, so a script changed during a hold decides how the
    // held ask ends.
    if (!refusal_.empty()) return fail(ai::failure(refusal_, "the month is used up", "", key()));
    return ai::Reply{.form = form_, .stop = "end", .key = key()};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }

  void answer(std::string form) {
    std::lock_guard lock(mu_);
    form_ = std::move(form);
  }
  void not_ready(std::string reason) {
    std::lock_guard lock(mu_);
    not_ready_ = std::move(reason);
  }
  void refuse(std::string reason) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(reason);
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    // Wakes a held ask to look at held_ again: after hold(false) it goes on, after hold(true) it
    // returns to waiting.
    cv_.notify_all();
  }
  std::vector<ai::Request> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static ai::Key key() {
    return {.whose = "server", .provider = "openai", .model = "m", .forms = true};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string form_ = R"({"taste":"","picks":[]})";
  std::string not_ready_, refusal_;
  bool held_ = false;
  std::vector<ai::Request> asked_;
};

class TonightTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // Days and evenings depend on local time, so the zone is fixed and the civil times in these
    // tests mean the same on any machine. tzset() makes the C library take the change in.
    setenv("TZ", "UTC", 1);
    tzset();
    kid_ = account("Kid", false);
    movies_ = library("movie", "/movies");
    viewing_ = std::make_shared<ViewingState>(root_.context());
    tonight_ = make(q_.get());
    kid_ctx_ = auth::with_sign_in(ctx_, auth::User{.id = kid_, .name = "Kid"}, std::string());
  }
  void TearDown() override {
    // The hold must go first: a held ask waits on the gateway's own condition and ignores its
    // context, so cancelling the root would not wake it and the wait for the jobs could hang.
    gateway_->hold(false);
    root_.cancel();
    viewing_->done().wait();
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again, not set to "".
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  int64_t account(std::string_view name, bool admin) {
    auto u = q_->create_user(ctx_, name, "x", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    return u ? u->id : 0;
  }
  // Saves a person's limits as the admin sets them: the movies of the
  // given TMDB ids hidden.
  void limit(int64_t person, int64_t admin, const std::vector<int64_t>& hidden_movie_tmdb_ids) {
    access::Limits l;
    l.max_quality = "1080p";
    auto saved = limits_->save(ctx_, person, admin, l, 0);
    // An ASSERT here leaves this helper but not the test that called it, which runs on with the
    // limits half set.
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    for (int64_t tmdb : hidden_movie_tmdb_ids) {
      auto st = limits_->set_title(ctx_, person, admin, "movie", tmdb, "hide");
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }
  // Features made here share the gateway, bus, clock and viewing state and differ only in their
  // queries, so one can run on a slower or faster pool and still be observed through the same
  // fixture.
  std::unique_ptr<TonightFeature> make(const db::Queries* q) {
    return std::make_unique<TonightFeature>(TonightDeps{.gateway = gateway_,
                                                        .queries = *q,
                                                        .bus = &bus_,
                                                        .viewing = viewing_,
                                                        .clock = &clock_,
                                                        .requests = no_requests_});
  }
  // Returns the row's id, not the TMDB id passed in. Genre and rating are written straight into
  // the row because the shortlist line sent to the model shows both.
  int64_t film(int64_t tmdb, std::string_view title, double rating) {
    const db::Movie m = movie_with_file(movies_, tmdb, title);
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE movies SET genres = '[\"Horror\"]', rating = ? WHERE id = ?",
                         rating, m.id));
    return m.id;
  }
  std::vector<db::AiTonightPick> picks() { return *db::list_tonight_picks(*q_, ctx_, kid_); }
  // A missing row and a failed read both come back as nullopt, so the tests dereference this only
  // where a record must exist.
  std::optional<db::AiTonight> record() {
    auto t = db::get_tonight(*q_, ctx_, kid_);
    if (!t) return std::nullopt;
    return *t;
  }
  // Takes the state's mutex because jobs change the set from their own threads while a test polls
  // it.
  bool idle() {
    std::lock_guard lock(viewing_->mu);
    return viewing_->tonight.empty();
  }
  catalogue::Viewing kid_view() const { return {.person = kid_}; }
  // Takes what is queued now and does not wait for more, so call it once the work that publishes
  // has finished.
  static std::vector<std::string> topics(events::Subscription& sub) {
    std::vector<std::string> out;
    while (auto e = sub.try_next()) out.push_back(e->type);
    return out;
  }

  CancelSource root_{Context::background()};
  std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>();
  std::shared_ptr<ViewingState> viewing_;
  integrations::Off no_requests_;
  events::Bus bus_;
  std::unique_ptr<TonightFeature> tonight_;
  // The kid's signed-in request, used for turn(), view() and start_if_due(); pick(), ensure_list()
  // and dress_row() are called with the plain ctx_.
  Context kid_ctx_;
  int64_t kid_ = 0, movies_ = 0;
  vc::testing::FakeClock clock_;  // 2026-03-05T07:08:09Z
  std::unique_ptr<access::Service> limits_;
  std::optional<std::string> saved_tz_;
};

// With no answer recorded yet, a working gateway counts as on. So do "limit" and "key-refused",
// which hinder a try without taking the feature away. Only "turned-off" leads to the offer.
TEST_F(TonightTest, TheStateFollowsTheGatewayAndTheAnswer) {
  const ai::Person kid{.id = kid_};
  static const struct {
    std::string_view reason;
    int state;
  } kCases[] = {{"", kTonightIsOn},
                {"limit", kTonightIsOn},
                {"key-refused", kTonightIsOn},
                {"turned-off", kTonightOffered},
                {"off", kTonightNotAvailable},
                {"no-key", kTonightNotAvailable},
                {"admin-only", kTonightNotAvailable}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.reason));
    gateway_->not_ready(std::string(c.reason));
    EXPECT_EQ(tonight_->tonight_for(ctx_, kid, false).state, c.state);
    // With true the state also brings the gateway's error, but only when Tonight is not available:
    // "limit" stays on and reports none, "no-key" hands its reason back.
    const TonightState reported = tonight_->tonight_for(ctx_, kid, true);
    EXPECT_EQ(reported.err.has_value(), c.state == kTonightNotAvailable);
    if (reported.err) {
      EXPECT_EQ(ai::reason_of(*reported.err), c.reason);
    }
  }
  // Not now: the answer is recorded, the offer is not made again, and no
  // list ever existed.
  gateway_->not_ready("turned-off");
  ASSERT_TRUE(tonight_->turn(kid_ctx_, kid, false));
  EXPECT_EQ(tonight_->tonight_for(ctx_, kid, false).state, kTonightIsOff);
  EXPECT_EQ(tonight_->state(ctx_, kid_).state, kTonightIsOff);
  auto off = tonight_->view(kid_ctx_, kid, kTonightIsOff);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "off");
  EXPECT_EQ(off->list_id, 0);
  // Checks that neither saying no nor viewing the off state creates a list as a side effect; the
  // view's list_id of 0 stands for none.
  EXPECT_TRUE(db::get_tonight_list(*q_, ctx_, kid_).error().is(db::kNoRows));
  // The view follows the state it is handed and does not work it out again: the same person who
  // just said no gets "offer" when that is passed.
  EXPECT_EQ(tonight_->view(kid_ctx_, kid, kTonightOffered)->state, "offer");
}

TEST_F(TonightTest, OnPicksKeepsThemWithTheListAndOffClearsEverything) {
  const int64_t alien = film(348, "Alien", 8.4);
  film(679, "Aliens", 7.9);
  // Subscribed before the turn, so that none of its events is missed.
  events::Subscription sub = bus_.subscribe();
  gateway_->answer(
      R"({"taste":"t","picks":[{"number":2,"reason":"Ripley against the <b>crew</b>"},)"
      R"({"number":1,"reason":"the sequel"}]})");
  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, true));
  // The answer arrives on the job's own time after turn() returns, so the test polls until no job
  // is in flight and both picks are stored.
  ASSERT_TRUE(vc::testing::eventually([&] { return idle() && picks().size() == 2; }));

  const auto asked = gateway_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].max_tokens, 2200);
  EXPECT_EQ(asked[0].effort, "low");
  EXPECT_EQ(asked[0].schema, tonight_schema(false));
  EXPECT_NE(asked[0].input.find("\n1. Alien · movie · Horror · rated 8.4"), std::string::npos)
      << asked[0].input;
  const db::MediaList list = *db::get_tonight_list(*q_, ctx_, kid_);
  EXPECT_EQ(list.name, "Tonight");
  EXPECT_EQ(list.media_type, "all");
  EXPECT_EQ(list.entry_limit, 12);
  EXPECT_TRUE(list.fetched_at.has_value());
  const auto entries = *q_->list_media_list_entries(ctx_, list.id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tmdb_id, 679);
  EXPECT_EQ(entries[1].title, "Alien");
  // The reason is stored exactly as the model wrote it, tags included, and the row drawn below
  // shows it unchanged.
  EXPECT_EQ(picks()[0].reason, "Ripley against the <b>crew</b>");
  const db::AiTonight t = *record();
  // day tells which day the kept picks belong to and tried_day when a pick was last attempted. A
  // success sets both alike; a failure moves only tried_day.
  EXPECT_EQ(t.day, local_day(clock_.now()));
  EXPECT_EQ(t.tried_day, t.day);
  // These two counts are the ones the row's subtitle quotes below: 2 titles to choose from, the
  // last 0 finished.
  EXPECT_EQ(t.shortlist, 2);
  EXPECT_EQ(t.finished, 0);
  EXPECT_EQ(t.list_id, list.id);

  // The view reads the cards in rank order, each with its reason.
  auto v = tonight_->view(kid_ctx_, {.id = kid_}, kTonightIsOn);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->state, "on");
  EXPECT_EQ(v->list_id, list.id);
  ASSERT_EQ(v->picks.size(), 2u);
  EXPECT_EQ(v->picks[0].tmdb_id, 679);
  EXPECT_EQ(v->picks[1].id, alien);
  EXPECT_EQ(v->picks[1].reason, "the sequel");
  EXPECT_EQ(v->sends_titles, 150);
  // A drawn row gets the same reasons, the record and its line.
  catalogue::ScreenRow row{.items = v->picks};
  // Emptied first, so the reasons found afterwards can only have come from dress_row().
  for (auto& i : row.items) i.reason.clear();
  ASSERT_TRUE(tonight_->dress_row(ctx_, list, row));
  EXPECT_EQ(row.items[0].reason, "Ripley against the <b>crew</b>");
  EXPECT_EQ(row.subtitle, "Picked by AI from 2 titles you could watch and the last 0 you finished");
  ASSERT_TRUE(row.tonight.has_value());
  EXPECT_EQ(row.tonight->day, t.day);

  // The turn's own two and the job's: the job may finish before the turn
  // announces itself, so their order is not fixed.
  EXPECT_THAT(topics(sub), ::testing::UnorderedElementsAre("tonight.changed", "rows.changed",
                                                           "tonight.changed"));

  // A second start the same day asks nothing.
  tonight_->start_if_due(kid_ctx_, kid_);
  // No polling is needed: a job that starts is registered before start_if_due() returns, so an
  // empty set right away means none was started.
  EXPECT_TRUE(idle());
  EXPECT_EQ(gateway_->asked().size(), 1u);

  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, false));
  EXPECT_TRUE(picks().empty());
  EXPECT_TRUE(q_->get_media_list(ctx_, list.id).error().is(db::kNoRows));
  const db::AiTonight cleared = *record();
  // Turning off wipes the days and the list but keeps the answer itself, so the person is not
  // offered Tonight again. The empty tried_day lets a later turn on pick the same day.
  EXPECT_EQ(cleared.answered, 1);
  EXPECT_EQ(cleared.day, "");
  EXPECT_EQ(cleared.tried_day, "");
  EXPECT_FALSE(cleared.list_id.has_value());
}

TEST_F(TonightTest, TurningOffAndOnWhileAnAnswerIsPendingKeepsNothingOfIt) {
  film(348, "Alien", 8.4);
  gateway_->answer(R"({"picks":[{"number":1,"reason":"late"}]})");
  gateway_->hold(true);
  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, true));
  const int64_t first = db::get_tonight_list(*q_, ctx_, kid_)->id;
  // Waits until the ask is parked in the gateway, so that the turns off and on fall between the
  // question and its answer.
  ASSERT_TRUE(vc::testing::eventually([&] { return gateway_->asked().size() == 1; }));
  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, false));
  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, true));  // the first job is in flight
  // The new list may well have the old one's id: the engine reuses it.
  const int64_t second = db::get_tonight_list(*q_, ctx_, kid_)->id;
  // Since the id can be the same, comparing list ids is not enough for a job to know that its list
  // was replaced.
  EXPECT_GE(second, first);
  gateway_->hold(false);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));

  // The held answer names a valid line, so nothing being kept shows it was dropped for belonging
  // to the earlier turn and not for its content.
  EXPECT_TRUE(picks().empty());
  EXPECT_TRUE(q_->list_media_list_entries(ctx_, second)->empty());
  EXPECT_EQ(record()->tried_day, "");  // so today may still be tried
  EXPECT_EQ(record()->list_id, second);
  // The next visit to Home does try, and keeps its picks on the new list.
  tonight_->start_if_due(kid_ctx_, kid_);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle() && picks().size() == 1; }));
  EXPECT_EQ(q_->list_media_list_entries(ctx_, second)->size(), 1u);
  // One ask from the first turn and one from this visit. The second turn on, made while a job was
  // in flight, added none.
  EXPECT_EQ(gateway_->asked().size(), 2u);
}

TEST_F(TonightTest, TwoHomeVisitsAtOnceStartOneJob) {
  film(348, "Alien", 8.4);
  // A job without a list does nothing, so the list has to exist before the visits.
  ASSERT_TRUE(tonight_->ensure_list(ctx_, kid_));
  // Held so that the first job is still in flight when the second visit comes. Had it finished,
  // the day's record would turn the second away and the rule of one job per person would go
  // untested.
  gateway_->hold(true);
  std::latch go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    tonight_->start_if_due(kid_ctx_, kid_);
  });
  std::thread b([&] {
    go.arrive_and_wait();
    tonight_->start_if_due(kid_ctx_, kid_);
  });
  a.join();
  b.join();
  EXPECT_FALSE(idle());
  gateway_->hold(false);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));
  EXPECT_EQ(gateway_->asked().size(), 1u);
}

TEST_F(TonightTest, AFailedTryIsRecordedOnceAndShowsStaleOverEarlierPicks) {
  film(348, "Alien", 8.4);
  ASSERT_TRUE(tonight_->ensure_list(ctx_, kid_));
  const Time today = clock_.now();
  gateway_->answer(R"({"picks":[{"number":1,"reason":"yesterday's"}]})");
  // pick() takes its day from the argument, so yesterday's picks are stored without moving the
  // clock.
  ASSERT_TRUE(tonight_->pick(ctx_, false, today.add(-std::chrono::hours(24)), kid_view()));

  // The limit case shows the gateway's "the month is used up" turned into a sentence with a
  // capital and a full stop. In the last case the shortlist has one line, so number 7 matches
  // nothing.
  static const struct {
    std::string_view name, refusal, form, reason, detail;
  } kCases[] = {
      {"limit", "limit", "", "limit", "The month is used up."},
      {"unreadable", "", "not json", "provider",
       "The answer came back without what was asked for."},
      {"nothing valid", "", R"({"picks":[{"number":7,"reason":"x"}]})", "provider",
       "The answer picked nothing from the library."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    // An empty refusal clears the one from the case before, so that the next form is really read.
    gateway_->refuse(std::string(c.refusal));
    gateway_->answer(std::string(c.form));
    events::Subscription sub = bus_.subscribe();
    ASSERT_TRUE(tonight_->pick(ctx_, false, today, kid_view()));
    EXPECT_EQ(topics(sub), std::vector<std::string>{"tonight.changed"});
    const db::AiTonight t = *record();
    // Today's try is noted while the picks stay dated 4 March. That difference, with the failure,
    // is what the row shows as "stale".
    EXPECT_EQ(t.tried_day, local_day(today));
    EXPECT_EQ(t.day, local_day(today.add(-std::chrono::hours(24))));
    auto row = tonight_->row_of(ctx_, kid_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->row.state, "stale");
    ASSERT_TRUE(row->row.failure.has_value());
    EXPECT_EQ(row->row.failure->reason, c.reason);
    EXPECT_EQ(row->row.failure->detail, c.detail);
    ASSERT_EQ(picks().size(), 1u);
    EXPECT_EQ(picks()[0].reason, "yesterday's");
  }
  // Today was tried: Home starts nothing more today.
  tonight_->start_if_due(kid_ctx_, kid_);
  EXPECT_TRUE(idle());
  // A failure of an earlier day is no longer shown.
  clock_.advance(std::chrono::hours(24));
  // It is now 6 March and the last try was on the 5th, so the row is plainly "on" again even
  // though its picks date from the 4th.
  EXPECT_EQ(tonight_->row_of(ctx_, kid_)->row.state, "on");
  EXPECT_FALSE(tonight_->row_of(ctx_, kid_)->row.failure.has_value());

  // A feature that went away records nothing, and the day stays untried.
  gateway_->refuse("turned-off");
  const Time tomorrow = clock_.now();
  ASSERT_TRUE(tonight_->pick(ctx_, false, tomorrow, kid_view()));
  EXPECT_EQ(record()->tried_day, local_day(today));
}

TEST_F(TonightTest, NothingToShortlistAsksNoModelAndKeepsAnEmptyDay) {
  const int64_t alien = film(348, "Alien", 8.4);
  // A finished film leaves the shortlist and counts as finished instead, hence 0 and 1 below. The
  // day is still marked as done, without a question to the model.
  watch(kid_, "movie", alien, true);
  ASSERT_TRUE(tonight_->ensure_list(ctx_, kid_));
  ASSERT_TRUE(tonight_->pick(ctx_, false, clock_.now(), kid_view()));
  EXPECT_TRUE(gateway_->asked().empty());
  const db::AiTonight t = *record();
  EXPECT_EQ(t.day, local_day(clock_.now()));
  EXPECT_EQ(t.shortlist, 0);
  EXPECT_EQ(t.finished, 1);
  // Without a list (Tonight off) the job does nothing at all.
  ASSERT_TRUE(tonight_->turn(kid_ctx_, {.id = kid_}, false));
  ASSERT_TRUE(tonight_->pick(ctx_, false, clock_.now(), kid_view()));
  EXPECT_EQ(record()->day, "");
}

TEST_F(TonightTest, ADatabaseBusyPastTheBudgetRecordsNothing) {
  film(348, "Alien", 8.4);
  ASSERT_TRUE(tonight_->ensure_list(ctx_, kid_));
  gateway_->answer(R"({"picks":[{"number":1,"reason":"r"}]})");
  // The job on connections that wait 1 ms for a lock, against a writer
  // that holds the database until the job has given up.
  auto fast_pool = db::open_busy(dir_.file("vellumcast.db"), std::chrono::milliseconds(1));
  ASSERT_TRUE(fast_pool) << fast_pool.error().message();
  db::Queries fast(**fast_pool);
  auto job = make(&fast);
  // Shortens how long the job goes on meeting a locked database before it gives up with Busy.
  job->busy_budget = std::chrono::milliseconds(200);
  std::latch holding(1), done(1);
  std::thread writer([&] {
    auto st = q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
      // The update comes before the count down because it is the write that takes the lock; the
      // transaction then stays open until done is released.
      TRY(tx.exec(ctx_, "UPDATE ai_tonight SET finished = 7 WHERE user_id = ?", kid_));
      holding.count_down();
      done.wait();
      return ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  holding.wait();
  auto st = job->pick(ctx_, false, clock_.now(), kid_view());
  // Released and joined before the ASSERT below: leaving the test with a thread still joinable
  // would end the whole process.
  done.count_down();
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Busy);
  // With no try recorded, the day stays open for a later visit.
  EXPECT_EQ(record()->tried_day, "");
  EXPECT_TRUE(picks().empty());
}

}  // namespace
}  // namespace vc::aiviewing

namespace vc::aiviewing {
namespace {

TEST_F(TonightTest, TheJobCarriesTheViewersLimitsAndTheEvening) {
  film(348, "Alien", 8.4);
  film(1091, "The Thing", 7.9);
  const int64_t admin = account("Owner", true);
  limit(kid_, admin, {1091});
  auto viewer = limits_->viewer_for(ctx_, kid_, false);
  ASSERT_TRUE(viewer) << viewer.error().message();
  ASSERT_TRUE(tonight_->ensure_list(ctx_, kid_));
  gateway_->answer(R"({"picks":[{"number":1,"reason":"r"}]})");
  // Started from a request as Home's rows start it: the job has only what
  // it carried away from the request, the limits among them.
  const Context home = access::with_viewer(kid_ctx_, *viewer);
  // Moves the clock from 07:08:09 to 16:00, the first minute that counts as evening; 15:59 at the
  // end of the test does not.
  clock_.advance(Time::from_civil(2026, 3, 5, 16, 0).since(clock_.now()));
  tonight_->start_if_due(home, kid_);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));
  const auto asked = gateway_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].input.find("1. Alien"), std::string::npos) << asked[0].input;
  // The hidden film is missing from what the model is sent, so the limits act on the shortlist and
  // not merely on the answer.
  EXPECT_EQ(asked[0].input.find("The Thing"), std::string::npos) << asked[0].input;
  EXPECT_NE(asked[0].input.find("Today: Thursday 5 March 2026, evening\n"), std::string::npos);
  EXPECT_EQ(record()->evening, 1);

  // A minute before four the same job sends no evening.
  ASSERT_TRUE(tonight_->pick(ctx_, false, Time::from_civil(2026, 3, 6, 15, 59), kid_view()));
  ASSERT_EQ(gateway_->asked().size(), 2u);
  EXPECT_NE(gateway_->asked()[1].input.find("Today: Friday 6 March 2026\n"), std::string::npos);
  EXPECT_EQ(record()->evening, 0);
}

}  // namespace
}  // namespace vc::aiviewing
