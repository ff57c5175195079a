/*
 * Runs the play tracker through a play's whole life: begin, heartbeats, the ways a play can end,
 * and the grouping, daily totals, trimming and recovery of the rows left behind. The fixture gives
 * each test a migrated database, a bus subscription, a sessions object that logs its calls, and a
 * fake clock. Time moves only when a test advances that clock, so limits can be checked to the
 * millisecond. Helpers begin a play and send reports through the tracker, and the tests then
 * compare its live view, the stored rows and the published events. The last two tests need no
 * database.
 */
#include "activity/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"

namespace vc::activity {

// Rows as the tests read them back.
struct StoredPlay {
  int64_t id = 0;
  std::string public_id;
  std::string state;
  // Null while the play is open. Tests use it to tell an open row from a finished one, because
  // trims and deletes leave open rows alone.
  std::optional<std::string> stopped_at;
  std::string last_seen_at;
  int64_t played_ms = 0;
  std::optional<std::string> end_reason;
  // Row id of the first play in the group, so a play that starts its own group holds its own id
  // here.
  std::optional<int64_t> group_id;
  // 1 on the newest play of a group and 0 on the earlier ones. The tests read the group's count
  // and played time from the row that holds the 1.
  int64_t group_latest = 0;
  int64_t group_played_ms = 0;
  int64_t group_count = 0;
  std::optional<std::string> group_started_at;
  std::string local_day;
};
// The fields stand in the same order as in the struct and in the SELECT of rows(). Keep all three
// in step when adding a column.
BOOST_DESCRIBE_STRUCT(StoredPlay, (),
                      (id, public_id, state, stopped_at, last_seen_at, played_ms, end_reason,
                       group_id, group_latest, group_played_ms, group_count, group_started_at,
                       local_day))

struct DailyTotal {
  std::string local_day;
  // Counts groups, not rows: two finished plays of one group on the same day add 1 here, while
  // played_ms adds up the time of both.
  int64_t plays = 0;
  int64_t played_ms = 0;
};
BOOST_DESCRIBE_STRUCT(DailyTotal, (), (local_day, plays, played_ms))

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the tracker asked of the playback manager, in order.
class RecordingSessions final : public Sessions {
 public:
  // Logged like the other calls, so a test that compares the whole log or its size also notices an
  // unexpected lookup. The returned numbers are fixed.
  std::optional<Transcode> get(const std::string& id) override {
    std::lock_guard lk(mu_);
    calls_.push_back("get " + id);
    return Transcode{1.5, 42000};
  }
  void release_play(const std::string& play, int64_t user) override {
    add("release " + play + " " + std::to_string(user));
  }
  void stop(const std::string& id) override { add("stop " + id); }
  void stop_play(const std::string& play, int64_t user) override {
    add("stop_play " + play + " " + std::to_string(user));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still add
  // calls.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Needed because the racing test ends one play from eight threads, and each of them may reach
  // this object. Mutable so that the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class TrackerTest : public db::testing::MigratedDb {
 protected:
  // The zone is set before any tracker exists, since the local day of a row depends on it. "UTC0"
  // is a POSIX rule that carries its own offset, so no zone database is needed.
  void SetUp() override {
    // Local days are taken in the server's zone; pin it.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Comes before the lines below, which need the migrated database: person() adds the people,
    // and make_tracker() dereferences q_.
    MigratedDb::SetUp();
    ann_ = person("ann");
    bob_ = person("bob");
    // Subscribed before the tracker is made, so that no event of a test is missed.
    events_ = bus_.subscribe();
    // A minimum play of zero keeps every finished row, however short. Tests about dropping short
    // plays set their own configuration.
    tracker_ = make_tracker(Config{.min_play = seconds(0)});
  }

  // Each call gives a tracker with empty live state over the same database, bus, sessions and
  // clock. Recovery tests use that to act as a restarted server.
  std::unique_ptr<Tracker> make_tracker(Config cfg) {
    return std::make_unique<Tracker>(TrackerOptions{
        .queries = *q_, .bus = &bus_, .sessions = &sessions_, .clock = &clock_, .config = cfg});
  }

  // An hour-long direct play from a private address. Plays of one person and one item may be
  // joined into a group, so tests that want separate plays pass a new item_id each time.
  PlayStart start_of(int64_t user, int64_t item_id = 1, int64_t position_ms = 0) {
    PlayStart s;
    s.user_id = user;
    s.user_name = user == ann_ ? "ann" : "bob";
    s.device = device_from("tv-1", "", "", "", "", "");
    s.ip = netguard::Address::parse("192.168.1.20");
    s.item = Item{.type = "movie", .item_id = item_id, .movie_id = item_id, .title = "Dune"};
    s.duration_ms = 3600000;
    s.position_ms = position_ms;
    return s;
  }

  std::string begin(PlayStart s) {
    auto id = tracker_->begin(ctx_, std::move(s));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
    // functions. On failure the test goes on with an empty id.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  // Three outcomes are possible: an error such as kNoSuchPlay, success with no directive, and
  // success with a directive telling the player to stop. Tests therefore check the outer result
  // first and the inner optional second.
  Result<std::optional<Directive>> beat(const std::string& id, int64_t user, std::string state,
                                        int64_t pos = -1) {
    return tracker_->heartbeat(ctx_, id, user, 0,
                               Beat{.position_ms = pos, .state = std::move(state)});
  }

  // Plays for `ms` in reports of at most 10 s, ending at position `pos`.
  void play_for(const std::string& id, int64_t user, int64_t ms, int64_t pos) {
    // Puts the play in the playing state before the clock moves. Elapsed time is credited to the
    // state held before a report, so without this the first step would not count as playing.
    ASSERT_TRUE(beat(id, user, "playing").has_value());
    while (ms > 0) {
      // Steps of 10 s stay under the 20 s cap on silence while playing, so the full time accrues.
      // For 119000 ms that makes eleven steps of 10 s and one of 9 s, and only the last carries
      // `pos`.
      const int64_t step = std::min<int64_t>(ms, 10000);
      clock_.advance(milliseconds(step));
      ms -= step;
      ASSERT_TRUE(beat(id, user, "playing", ms == 0 ? pos : -1).has_value());
    }
  }

  // Ordered by row id, which is the order of insertion here, so back() is the play begun last.
  std::vector<StoredPlay> rows() {
    auto r = q_->query_all<StoredPlay>(
        ctx_,
        "SELECT id, public_id, state, stopped_at, last_seen_at, played_ms, end_reason, group_id, "
        "group_latest, group_played_ms, group_count, group_started_at, local_day FROM plays "
        "ORDER BY id");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<StoredPlay>{});
  }

  // Summed per day over everyone and every item. A day without totals gives no entry, so an empty
  // result means that no totals are left.
  std::vector<DailyTotal> daily() {
    auto r = q_->query_all<DailyTotal>(
        ctx_,
        "SELECT local_day, sum(plays), sum(played_ms) FROM activity_daily GROUP BY local_day "
        "ORDER BY local_day");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<DailyTotal>{});
  }

  // The events published so far, by topic.
  std::vector<events::Event> published(std::string_view topic) {
    while (auto ev = events_.try_next()) seen_.push_back(std::move(*ev));
    // Filters everything received since the test began, not just the new arrivals. Asking for one
    // topic therefore loses no event of another, and counts grow over the test.
    std::vector<events::Event> out;
    for (const auto& e : seen_)
      if (e.type == topic) out.push_back(e);
    return out;
  }

  int64_t ann_ = 0, bob_ = 0;
  vc::testing::FakeClock clock_;
  events::Bus bus_;
  events::Subscription events_;
  std::vector<events::Event> seen_;
  RecordingSessions sessions_;
  // Declared last, so it is destroyed first, while the bus, the sessions and the clock it points
  // to still exist.
  std::unique_ptr<Tracker> tracker_;
};

// The pointer leads into `v`, so the view has to outlive it. Null means the play is not in the
// view.
const LivePlay* find(const LiveView& v, const std::string& id) {
  for (const auto& p : v.plays)
    if (p.id == id) return &p;
  return nullptr;
}

TEST_F(TrackerTest, AccruesTimeByStateWithCapsAndKeepsTheFurthestPosition) {
  const std::string id = begin(start_of(ann_, 1, 5000));
  EXPECT_EQ(id.size(), 16u);
  ASSERT_TRUE(beat(id, ann_, "playing", 5000).has_value());
  clock_.advance(seconds(10));
  ASSERT_TRUE(beat(id, ann_, "playing", 15000).has_value());
  clock_.advance(seconds(50));  // silence while playing counts at most 20 s
  ASSERT_TRUE(beat(id, ann_, "paused", 100000).has_value());
  clock_.advance(seconds(90));                               // paused counts at most 60 s
  ASSERT_TRUE(beat(id, ann_, "paused", 40000).has_value());  // a seek back
  clock_.advance(seconds(5));
  ASSERT_TRUE(beat(id, ann_, "warp", 41000).has_value());  // no such state: refresh only

  const LiveView v = tracker_->live(ann_, false);
  const LivePlay* p = find(v, id);
  ASSERT_NE(p, nullptr);
  // Each gap is credited to the state before the report that closes it. Playing gets 10 s plus 20
  // s of the 50 s gap, 30000 in all; paused gets 60 s of the 90 s gap plus 5 s, 65000 in all.
  EXPECT_EQ(p->played_ms, 30000);
  EXPECT_EQ(p->paused_ms, 65000);
  EXPECT_EQ(p->state, "paused");
  // The unknown state was ignored, but the position sent with it was taken.
  EXPECT_EQ(p->position_ms, 41000);
  EXPECT_EQ(p->network, "local");
  // The row is written on a state change, so it holds the first paused report.
  auto stored = q_->query_one<int64_t>(ctx_, "SELECT max_position_ms FROM plays");
  ASSERT_TRUE(stored.has_value());
  // The later report at 40000 was a seek back, and the furthest position does not follow it down.
  EXPECT_EQ(*stored, 100000);
}

TEST_F(TrackerTest, CompletedTurnsOnAtTheWatchedPointAndNeverGoesBack) {
  PlayStart s = start_of(ann_);
  s.watched_at_ms = 3312000;
  const std::string id = begin(s);
  // One millisecond short of the watched point, which itself counts as watched: the next report
  // sits exactly on it. The two reports at position 10 then try to undo it.
  ASSERT_TRUE(beat(id, ann_, "playing", 3311999).has_value());
  ASSERT_TRUE(beat(id, ann_, "paused", 3312000).has_value());
  ASSERT_TRUE(beat(id, ann_, "playing", 10).has_value());
  ASSERT_TRUE(beat(id, ann_, "stopped", 10).has_value());
  auto completed = q_->query_one<int64_t>(ctx_, "SELECT completed FROM plays");
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  EXPECT_EQ(*completed, 1);
}

// A play counts as ended when at most 2000 ms remain: 3600000 - 3598000 = 2000 qualifies, 2001
// does not. This takes precedence over "closed", and a length of 0 rules it out, since there is no
// end to measure from.
TEST_F(TrackerTest, AStoppedOrClosedReportEndsThePlayWithItsReason) {
  struct Case {
    const char* name;
    int64_t duration_ms, pos;
    const char* state;
    std::string_view reason;
  };
  const Case cases[] = {
      {"stopped 2 s before the end", 3600000, 3598000, "stopped", kEndEnded},
      {"stopped 2.001 s before the end", 3600000, 3597999, "stopped", kEndStopped},
      {"no known length", 0, 3598000, "stopped", kEndStopped},
      {"closed at the end", 3600000, 3599000, "closed", kEndEnded},
      {"closed midway", 3600000, 1000, "closed", kEndClosed},
  };
  int64_t item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayStart s = start_of(ann_, ++item);
    s.duration_ms = c.duration_ms;
    const std::string id = begin(s);
    auto d = beat(id, ann_, c.state, c.pos);
    ASSERT_TRUE(d.has_value());
    // A normal end sends no directive back to the player.
    EXPECT_FALSE(d->has_value());
    EXPECT_EQ(tracker_->playing(), 0);
    auto stops = published(events::kActivityStopped);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back().payload().at("reason").as_string(), c.reason);
    EXPECT_EQ(stops.back().payload().at("playId").as_string(), id);
    EXPECT_EQ(rows().back().end_reason, std::string(c.reason));
    // Once ended, the id is unknown to the tracker, and a late report does not revive the play.
    EXPECT_TRUE(beat(id, ann_, "playing").error().is(kNoSuchPlay));
  }
  EXPECT_EQ(sessions_.calls().size(), std::size(cases));  // one release per end
}

// The limit is exclusive: exactly 120 s after the last report the play is still live, and 1 ms
// later it goes. The row's stop time is that last report, not the moment of reaping, so the
// silence does not look like viewing.
TEST_F(TrackerTest, TheReaperEndsAPlaySilentForMoreThan120SecondsAtItsLastReport) {
  const std::string id = begin(start_of(ann_));
  clock_.advance(seconds(3));
  ASSERT_TRUE(beat(id, ann_, "playing", 3000).has_value());
  const Time last = clock_.now();
  clock_.advance(seconds(120));
  tracker_->reap_once();
  EXPECT_EQ(tracker_->playing(), 1);
  clock_.advance(milliseconds(1));
  tracker_->reap_once();
  EXPECT_EQ(tracker_->playing(), 0);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].end_reason, "timeout");
  EXPECT_EQ(r[0].stopped_at, db::format_time(last));
  EXPECT_EQ(r[0].state, "stopped");
}

// Terminating leaves a marker under the play id that outlives the play. While it lasts, heartbeats
// get a stop directive, bytes are refused and stream checks fail.
TEST_F(TrackerTest, TerminateStopsThePlayForAnHourWhoeverAsks) {
  const std::string id = begin(start_of(ann_));
  EXPECT_TRUE(tracker_->terminate(ctx_, "ffffffffffffffff", "x").error().is(kNoSuchPlay));
  ASSERT_TRUE(tracker_->terminate(ctx_, id, std::string(kTitleGone)).has_value());

  auto d = beat(id, bob_, "playing");  // even for another person
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ(**d, (Directive{.action = "stop", .message = std::string(kTitleGone)}));
  // False tells the sender to stop. An id the tracker has never seen gets true, so only a
  // terminated play cuts off its bytes.
  EXPECT_FALSE(tracker_->add_bytes(id, 1000));
  EXPECT_TRUE(tracker_->add_bytes("0123456789abcdef", 1000));  // unknown ids may send
  auto k = tracker_->known(id, ann_, 0);
  ASSERT_FALSE(k.has_value());
  ASSERT_NE(as_terminated(k.error()), nullptr);
  EXPECT_EQ(k.error().message(),
            "this play was stopped by the server's admin: This title isn't available any more.");
  EXPECT_FALSE(tracker_->check_stream(id, ann_, 0).has_value());
  EXPECT_EQ(tracker_->stopped(id), std::string(kTitleGone));
  EXPECT_EQ(rows()[0].end_reason, "terminated");
  const auto calls = sessions_.calls();
  ASSERT_GE(calls.size(), 2u);
  // The order matters here: the person's sessions for the play are stopped first, and the play is
  // released after that.
  EXPECT_EQ(calls[0], "stop_play " + id + " " + std::to_string(ann_));
  EXPECT_EQ(calls[1], "release " + id + " " + std::to_string(ann_));

  // The marker survives a reap at exactly one hour and goes 1 ms later. After that the id is like
  // any unknown one: heartbeats fail with kNoSuchPlay, while stream checks pass.
  clock_.advance(hours(1));
  tracker_->reap_once();
  EXPECT_TRUE(tracker_->stopped(id).has_value());
  clock_.advance(milliseconds(1));
  tracker_->reap_once();
  EXPECT_FALSE(tracker_->stopped(id).has_value());
  EXPECT_TRUE(beat(id, ann_, "playing").error().is(kNoSuchPlay));
  EXPECT_TRUE(tracker_->check_stream(id, ann_, 0).has_value());
}

// Differs from an ordinary end in three ways: no stopped event is published, the rows stay open,
// and the sessions get stop_play without a release. The player still learns of it, through the
// directive on its next heartbeat.
TEST_F(TrackerTest, ForgetUserDropsThePersonsPlaysWithoutEndingThem) {
  const std::string ann_play = begin(start_of(ann_));
  const std::string bob_play = begin(start_of(bob_));
  const int64_t before = tracker_->version();
  tracker_->forget_user(ann_);
  EXPECT_EQ(tracker_->playing(), 1);
  EXPECT_GT(tracker_->version(), before);
  EXPECT_TRUE(published(events::kActivityStopped).empty());
  auto d = beat(ann_play, ann_, "playing");
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->message, "Account deleted.");
  EXPECT_TRUE(beat(bob_play, bob_, "playing").has_value());
  for (const auto& r : rows()) EXPECT_FALSE(r.stopped_at.has_value()) << r.public_id;
  EXPECT_EQ(sessions_.calls(),
            std::vector<std::string>{"stop_play " + ann_play + " " + std::to_string(ann_)});
}

// The end hook gives back the upload booking under the play id: once for
// every way a play leaves the live table, never for a play whose id a new
// begin took over (the booking is the new play's then).
TEST_F(TrackerTest, EveryEndCallsTheEndHookOnceAndAReplacementNone) {
  std::mutex mu;
  std::vector<std::string> ended;
  // Made without a bus or sessions, so the hook is the only outside sign that a play has ended.
  tracker_ = std::make_unique<Tracker>(TrackerOptions{.queries = *q_,
                                                      .clock = &clock_,
                                                      .on_end =
                                                          [&](const std::string& id) {
                                                            std::lock_guard lk(mu);
                                                            ended.push_back(id);
                                                          },
                                                      .config = Config{.min_play = seconds(0)}});
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> end;
  };
  const Case cases[] = {
      {"stopped",
       [&](const std::string& id) { ASSERT_TRUE(beat(id, ann_, "stopped", 10).has_value()); }},
      {"closed",
       [&](const std::string& id) { ASSERT_TRUE(beat(id, ann_, "closed", 10).has_value()); }},
      {"ended",
       [&](const std::string& id) { ASSERT_TRUE(beat(id, ann_, "stopped", 3599000).has_value()); }},
      {"terminated",
       [&](const std::string& id) { ASSERT_TRUE(tracker_->terminate(ctx_, id, "").has_value()); }},
      {"reaped",
       [&](const std::string&) {
         // 120001 ms is the first millisecond at which the reaper takes a silent play.
         clock_.advance(milliseconds(120001));
         tracker_->reap_once();
       }},
      {"account deleted", [&](const std::string&) { tracker_->forget_user(ann_); }},
  };
  int64_t item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ended.clear();
    // A new item and a new id each round, so nothing an earlier case left behind can touch this
    // one.
    const std::string id = begin(start_of(ann_, ++item));
    ASSERT_TRUE(beat(id, ann_, "playing", 0).has_value());
    EXPECT_TRUE(ended.empty());
    c.end(id);
    EXPECT_EQ(tracker_->playing(), 0);
    EXPECT_EQ(ended, std::vector<std::string>{id});
    // Nothing that comes after the end releases again.
    (void)beat(id, ann_, "stopped", 20);
    (void)tracker_->terminate(ctx_, id, "");
    // Longer than the 120 s silence limit, so a play wrongly left in the live table would be
    // reaped now and would call the hook a second time.
    clock_.advance(seconds(200));
    tracker_->reap_once();
    EXPECT_EQ(ended, std::vector<std::string>{id});
  }

  ended.clear();
  PlayStart s = start_of(ann_, ++item);
  s.id = "00000000000000bb";
  ASSERT_EQ(begin(s), s.id);
  ASSERT_EQ(begin(s), s.id);  // the old play ends ("stopped"), the hook stays quiet
  EXPECT_EQ(tracker_->playing(), 1);
  EXPECT_TRUE(ended.empty());
  // Shows that the hook was held back and not lost: the replacement's own end calls it once.
  ASSERT_TRUE(beat(s.id, ann_, "stopped", 10).has_value());
  EXPECT_EQ(ended, std::vector<std::string>{s.id});
}

// The rate is in bits per second over the time since the start, capped at 30 s. Dividing by 30
// from the outset would make a new play look far slower than it is.
TEST_F(TrackerTest, BandwidthCountsTheSecondsSinceTheStartUpToThirty) {
  const std::string id = begin(start_of(ann_));
  for (int i = 0; i < 4; ++i) {
    clock_.advance(seconds(1));
    EXPECT_TRUE(tracker_->add_bytes(id, 1000));
  }
  LiveView v = tracker_->live(ann_, false);
  ASSERT_EQ(v.plays.size(), 1u);
  // 4 × 1000 bytes are 32000 bits, and over 4 s that gives 8000. The play comes from a private
  // address, so the summary books the same figure as local.
  EXPECT_EQ(v.plays[0].bandwidth, 4000 * 8 / 4);  // over 4 s, not 30
  EXPECT_EQ(v.summary.bandwidth.local, 8000);
  EXPECT_EQ(v.summary.direct, 1);

  clock_.advance(seconds(30));  // those bytes are now more than 30 s old
  EXPECT_TRUE(tracker_->add_bytes(id, 300));
  v = tracker_->live(ann_, false);
  // Only the 300 new bytes are inside the window: 2400 bits over 30 s give 80. bytes_sent is a
  // running total and keeps the older 4000.
  EXPECT_EQ(v.plays[0].bandwidth, 300 * 8 / 30);
  EXPECT_EQ(v.plays[0].bytes_sent, 4300);
}

TEST_F(TrackerTest, HouseholdModeShowsEveryonesPlaysAndEventsButNotTheirAddresses) {
  const std::string ann_play = begin(start_of(ann_));
  // Gives the two plays different start times, so their order in the view is fixed.
  clock_.advance(seconds(1));
  const std::string bob_play = begin(start_of(bob_));

  EXPECT_EQ(tracker_->live(ann_, false).plays.size(), 1u);
  const LiveView admin = tracker_->live(ann_, true);
  ASSERT_EQ(admin.plays.size(), 2u);
  EXPECT_EQ(admin.plays[1].id, bob_play);  // oldest start first
  EXPECT_EQ(admin.plays[1].ip, "192.168.1.20");
  auto started = published(events::kActivityStarted);
  ASSERT_EQ(started.size(), 2u);
  // Outside household mode an event is addressed to the play's owner. Once the mode is on, the
  // same kind of event carries no audience at all, as the last check shows.
  EXPECT_EQ(started[1].to, (events::Audience{.user_id = bob_, .anywhere = true}));

  const int64_t before = tracker_->version();
  Config cfg = tracker_->config();
  cfg.household = true;
  tracker_->set_config(cfg);
  // A changed setting raises the version by one, because it changes what the live view shows.
  EXPECT_EQ(tracker_->version(), before + 1);
  const LiveView house = tracker_->live(ann_, false);
  ASSERT_EQ(house.plays.size(), 2u);
  EXPECT_EQ(house.plays[0].ip, "192.168.1.20");  // her own
  EXPECT_EQ(house.plays[1].ip, "");              // bob's stays hidden
  ASSERT_TRUE(beat(bob_play, bob_, "playing").has_value());
  auto updated = published(events::kActivityUpdated);
  ASSERT_FALSE(updated.empty());
  EXPECT_FALSE(updated.back().to.has_value());
}

// With a minimum of 120 s, the 10 s of the first play are too short to keep. Its row is deleted,
// which also frees the id for the new row, but the stopped event is still published.
TEST_F(TrackerTest, BeginWithALiveIdEndsTheOldPlayFirst) {
  PlayStart s = start_of(ann_);
  s.id = "00000000000000aa";
  tracker_->set_config(Config{.min_play = seconds(120)});
  ASSERT_EQ(begin(s), "00000000000000aa");
  play_for(s.id, ann_, 10000, 10000);
  ASSERT_EQ(begin(s), "00000000000000aa");
  auto stops = published(events::kActivityStopped);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload().at("reason").as_string(), "stopped");
  const auto r = rows();  // the short old row went, the new one is open
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].stopped_at.has_value());
  EXPECT_EQ(r[0].played_ms, 0);
  EXPECT_EQ(tracker_->playing(), 1);
}

// A play id that comes back after its play ended with a kept row starts a
// new play under it: the old row gives the id up and stays as it ended.
TEST_F(TrackerTest, AnIdThatComesBackAfterItsRowWasKeptStartsANewPlay) {
  struct Case {
    const char* name;
    // The end reason expected on the kept row.
    std::string reason;
    int64_t played_ms;                            // what the kept row holds
    std::function<void(const std::string&)> end;  // ends the first play, or leaves it open
  };
  const Case cases[] = {
      {"replaced while live", "stopped", 40000, [](const std::string&) {}},
      {"reaped", "timeout", 40000,
       [&](const std::string&) {
         // The 121 s of silence add nothing to the played time, which stays at 40000 because a
         // reaped play ends at its last report.
         clock_.advance(seconds(121));
         tracker_->reap_once();
       }},
      {"stopped by its player", "stopped", 40000,
       [&](const std::string& id) { ASSERT_TRUE(beat(id, ann_, "stopped").has_value()); }},
      // Up to 30 s of accrual is never written before a crash.
      {"left open by the last run", "timeout", 30000,
       [&](const std::string&) {
         // The old tracker is dropped with its play still live, so its row stays open with the
         // 30000 ms last written. recover() then closes that row as a timeout.
         tracker_ = make_tracker(Config{.min_play = seconds(0)});
         ASSERT_TRUE(tracker_->recover(ctx_).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_ = make_tracker(Config{.min_play = seconds(0)});
    // The round before leaves its second play live and two rows stored. The new tracker clears the
    // first and this the second, so the same id can be used again.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plays").has_value());
    PlayStart s = start_of(ann_);
    s.id = "00000000000000aa";
    ASSERT_EQ(begin(s), s.id);
    play_for(s.id, ann_, 40000, 40000);
    c.end(s.id);
    auto again = tracker_->begin(ctx_, s);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(beat(s.id, ann_, "playing", 50000).has_value()) << "the new play is tracked";

    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    // The old row's id gets its own row number as a suffix, which keeps it unique: row 5 would
    // become "00000000000000aa~5".
    EXPECT_EQ(r[0].public_id, fmt::format("{}~{}", s.id, r[0].id));
    EXPECT_EQ(r[0].end_reason, c.reason);
    EXPECT_EQ(r[0].played_ms, c.played_ms);
    EXPECT_EQ(r[1].public_id, s.id);
    EXPECT_FALSE(r[1].stopped_at.has_value());
    EXPECT_EQ(tracker_->playing(), 1);
  }
}

// Another person's play id is never taken over: the start fails and the
// earlier row keeps its id.
TEST_F(TrackerTest, AnotherPersonsPlayIdStaysWithItsRow) {
  PlayStart s = start_of(ann_);
  s.id = "00000000000000aa";
  ASSERT_EQ(begin(s), s.id);
  play_for(s.id, ann_, 20000, 20000);
  ASSERT_TRUE(beat(s.id, ann_, "stopped").has_value());
  PlayStart other = start_of(bob_);
  other.id = s.id;
  auto r = tracker_->begin(ctx_, other);
  ASSERT_FALSE(r.has_value());
  // The earlier play is no longer live, so the conflict shows only when the row is inserted. The
  // unique public_id refuses it, and the failed start leaves nothing in the live table.
  EXPECT_NE(r.error().message().find("insert play: UNIQUE constraint failed"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(tracker_->playing(), 0);
  const auto rows_now = rows();
  ASSERT_EQ(rows_now.size(), 1u);
  EXPECT_EQ(rows_now[0].public_id, s.id);
}

// A begin from one person never ends another person's live play under the
// same id: it is refused as a conflict and the live play goes on.
TEST_F(TrackerTest, ABeginUnderAnotherPersonsLivePlayIdIsRefused) {
  PlayStart s = start_of(ann_);
  s.id = "00000000000000bb";
  ASSERT_EQ(begin(s), s.id);
  play_for(s.id, ann_, 20000, 20000);
  PlayStart other = start_of(bob_);
  other.id = s.id;
  auto r = tracker_->begin(ctx_, other);
  ASSERT_FALSE(r.has_value());
  // While the other play is live, the conflict has its own error, unlike the database error seen
  // once only its row remains.
  EXPECT_TRUE(r.error().is(kPlayIdInUse)) << r.error().message();
  EXPECT_EQ(r.error().message(), "play id in use");
  EXPECT_EQ(tracker_->playing(), 1);
  EXPECT_TRUE(beat(s.id, ann_, "playing", 30000).has_value()) << "Ann's play goes on";
  const auto rows_now = rows();
  ASSERT_EQ(rows_now.size(), 1u);
  EXPECT_EQ(rows_now[0].public_id, s.id);
  EXPECT_FALSE(rows_now[0].stopped_at.has_value());
  // Ann's own begin under her live id still replaces it.
  ASSERT_TRUE(tracker_->begin(ctx_, s).has_value());
  // Ann's first play was kept under a suffixed id, and the new one holds the plain id.
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(TrackerTest, BeginChecksThePersonAndRecordsNothingForAnExtra) {
  // A person who is not in the database fails the start before anything becomes live.
  EXPECT_TRUE(tracker_->begin(ctx_, start_of(9999)).error().is(db::kNoRows));
  EXPECT_EQ(tracker_->playing(), 0);
  PlayStart s = start_of(ann_);
  s.record = false;
  // An IPv4 address in its IPv6-mapped form. It is shown and classified as plain IPv4, so the play
  // counts as tailnet.
  s.ip = netguard::Address::parse("::ffff:100.64.0.9");
  const std::string id = begin(s);
  EXPECT_TRUE(rows().empty());
  const LiveView v = tracker_->live(ann_, false);
  ASSERT_EQ(v.plays.size(), 1u);
  EXPECT_EQ(v.plays[0].ip, "100.64.0.9");
  EXPECT_EQ(v.plays[0].network, "tailnet");
}

TEST_F(TrackerTest, ARestartedPlayKeepsTheStreamOfItsEarlierRow) {
  PlayStart s = start_of(ann_);
  s.stream = Stream{.mode = "transcode",
                    .reasons = {"video codec"},
                    .stream = MediaInfo{.container = "hls", .video_codec = "h264"},
                    .quality = "720"};
  const std::string old_id = begin(s);
  PlayStart again = start_of(ann_);
  // This start names no stream of its own, so the mode, reasons, codec and quality checked below
  // can come only from the earlier play.
  again.previous_id = old_id;
  const std::string id = begin(again);
  const LiveView v = tracker_->live(ann_, false);
  const LivePlay* p = find(v, id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stream.mode, "transcode");
  EXPECT_EQ(p->stream.reasons, std::vector<std::string>{"video codec"});
  EXPECT_EQ(p->stream.stream.video_codec, "h264");
  EXPECT_EQ(p->stream.quality, "720");
  PlayStart fresh = start_of(bob_);
  fresh.previous_id = old_id;  // another person's play gives nothing
  const std::string bobs = begin(fresh);
  // The temporary view lives until the comparison is done, so the pointer into it is still valid
  // here. "direct" is what a play has when nothing else is given.
  EXPECT_EQ(find(tracker_->live(bob_, false), bobs)->stream.mode, "direct");
}

TEST_F(TrackerTest, AFinishedPlayIsKeptFromTheMinimumPlayOrWhenCompleted) {
  struct Case {
    const char* name;
    int64_t played_ms;
    bool completed;
    bool kept;
  };
  const Case cases[] = {
      {"119 s", 119000, false, false},
      {"exactly 120 s", 120000, false, true},
      {"119 s but completed", 119000, true, true},
  };
  tracker_->set_config(Config{.min_play = seconds(120)});
  int64_t item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayStart s = start_of(ann_, ++item);
    // With a watched point of 1000, the final position of 5000 completes the play. 0 means there
    // is no watched point, so the same position does not complete it.
    s.watched_at_ms = c.completed ? 1000 : 0;
    const std::string id = begin(s);
    // Read after the begin, so the difference below covers only the reports and the stop. The
    // playing reports themselves do not raise it.
    const int64_t version = tracker_->version();
    play_for(id, ann_, c.played_ms, 5000);
    ASSERT_TRUE(beat(id, ann_, "stopped").has_value());
    auto n = q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plays WHERE public_id = ?", id);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.kept ? 1 : 0);
    // The stop itself raises the generation once; a kept row once more.
    EXPECT_EQ(tracker_->version(), version + (c.kept ? 2 : 1));
  }
  const auto totals = daily();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].plays, 2);
  // The dropped play of 119 s adds nothing to the day's totals; only the two kept ones count.
  EXPECT_EQ(totals[0].played_ms, 120000 + 119000);
}

// A play joins when it starts no more than 30000 ms before the point where the last one stopped.
// With a stop at 1800000, a start at 1770000 joins and 1769999 does not; any amount further on is
// fine.
TEST_F(TrackerTest, AResumedPlayJoinsTheGroupWithin30SecondsOfWhereTheLastStopped) {
  struct Case {
    const char* name;
    int64_t resume_at;
    bool joins;
  };
  const Case cases[] = {
      {"30,000 ms back", 1800000 - 30000, true},
      {"30,001 ms back", 1800000 - 30001, false},
      {"further on", 2400000, true},
  };
  int64_t item = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++item;
    const std::string first = begin(start_of(ann_, item, 0));
    play_for(first, ann_, 20000, 1800000);
    ASSERT_TRUE(beat(first, ann_, "stopped", 1800000).has_value());
    clock_.advance(hours(20));
    const std::string second = begin(start_of(ann_, item, c.resume_at));
    // The first report is a buffering one, and the clock has not moved, so it adds no played time
    // to the 30000 that follow.
    ASSERT_TRUE(beat(second, ann_, "buffering", c.resume_at).has_value());
    play_for(second, ann_, 30000, c.resume_at + 30000);
    ASSERT_TRUE(beat(second, ann_, "stopped").has_value());
    const auto r = rows();
    ASSERT_GE(r.size(), 2u);
    // The last two rows are this round's pair; earlier rounds used other items.
    const StoredPlay& a = r[r.size() - 2];
    const StoredPlay& b = r.back();
    EXPECT_EQ(b.group_latest, 1);
    if (c.joins) {
      EXPECT_EQ(b.group_id, a.id);
      EXPECT_EQ(a.group_latest, 0);
      EXPECT_EQ(b.group_count, 2);
      // 20000 from the first play plus 30000 from the second. Joining moves group_latest to the
      // new row, and the group's start stays that of the first play.
      EXPECT_EQ(b.group_played_ms, 50000);
      EXPECT_EQ(b.group_started_at, a.group_started_at);
    } else {
      EXPECT_EQ(b.group_id, b.id);
      EXPECT_EQ(a.group_latest, 1);
      EXPECT_EQ(b.group_count, 1);
    }
  }
}

TEST_F(TrackerTest, DeletingTheFirstPlayOfAGroupRegroupsTheRest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Each play starts where the one before stopped, at 0, 600000 and 1200000, so all three form
    // one group. Their played times of 10, 20 and 30 s differ, so a sum shows which plays are in
    // it.
    ids.push_back(begin(start_of(ann_, 7, i * 600000)));
    play_for(ids.back(), ann_, 10000 * (i + 1), (i + 1) * 600000);
    ASSERT_TRUE(beat(ids.back(), ann_, "stopped").has_value());
    clock_.advance(hours(1));
  }
  const std::string open = begin(start_of(bob_, 8));
  auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  ASSERT_EQ(r[2].group_count, 3);

  const std::vector<int64_t> none;
  // Two empty lists select nothing, not everything.
  EXPECT_EQ(*tracker_->Delete(ctx_, none, none), 0);
  const std::vector<int64_t> only_open{r[3].id};
  // An open play is skipped even when its id is named, and the returned count covers only rows
  // really deleted.
  EXPECT_EQ(*tracker_->Delete(ctx_, only_open, none), 0);

  const std::optional<std::string> first_start = r[0].group_started_at;
  const std::vector<int64_t> first{r[0].id};
  auto n = tracker_->Delete(ctx_, first, none);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].group_id, r[0].id);  // the former second play leads
  EXPECT_EQ(r[1].group_id, r[0].id);
  EXPECT_EQ(r[0].group_latest, 0);
  EXPECT_EQ(r[1].group_latest, 1);
  EXPECT_EQ(r[1].group_count, 2);
  EXPECT_EQ(r[1].group_played_ms, 20000 + 30000);
  EXPECT_EQ(r[1].group_started_at, r[0].group_started_at);
  // The start moves on to that of the new first play, because the deleted one no longer belongs to
  // the group.
  EXPECT_NE(r[0].group_started_at, first_start);
  const auto totals = daily();
  ASSERT_EQ(totals.size(), 1u);
  // Two rows remain, but they form one group, so the day counts one play with 20000 + 30000 ms.
  EXPECT_EQ(totals[0].plays, 1);
  EXPECT_EQ(totals[0].played_ms, 50000);

  // Many ids bind as one array each, past SQLite's variable limit.
  std::vector<int64_t> many(40000);
  // The ids 1 to 40000 include the open play and thousands with no row. Only the two finished
  // plays are deleted and counted.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i) + 1;
  auto all = tracker_->Delete(ctx_, many, none);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, 2);
  EXPECT_EQ(rows().size(), 1u);  // the open play stays
  EXPECT_TRUE(daily().empty());
}

TEST_F(TrackerTest, TrimDeletesOldFinishedPlaysAndKeepsTotalsUnlessAsked) {
  const std::string old_open = begin(start_of(bob_, 9));
  const std::string old = begin(start_of(ann_, 1));
  play_for(old, ann_, 10000, 10000);
  ASSERT_TRUE(beat(old, ann_, "stopped").has_value());
  clock_.advance(hours(24 * 20));
  // Starts at the position where the old play stopped, so the two join even though 20 days lie
  // between them.
  const std::string recent = begin(start_of(ann_, 1, 10000));
  play_for(recent, ann_, 10000, 20000);
  ASSERT_TRUE(beat(recent, ann_, "stopped").has_value());
  ASSERT_EQ(rows()[2].group_count, 2);  // one group across the cut-off

  // set_config replaces the whole configuration, so min_play has to be given again or it falls
  // back to its default.
  tracker_->set_config(Config{.min_play = seconds(0), .retention_days = 10});
  auto n = tracker_->trim(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].public_id, old_open);
  EXPECT_FALSE(r[0].stopped_at.has_value());
  EXPECT_EQ(r[1].group_id, r[1].id);  // regrouped with its own first play
  EXPECT_EQ(r[1].group_count, 1);
  EXPECT_EQ(r[1].group_played_ms, 10000);
  EXPECT_EQ(daily().size(), 2u);  // the old day's totals outlive its plays

  tracker_->set_config(Config{.min_play = seconds(0), .retention_days = 10, .trim_stats = true});
  ASSERT_TRUE(tracker_->trim(ctx_).has_value());
  const auto totals = daily();
  ASSERT_EQ(totals.size(), 1u);
  // With trim_stats on, the totals of the old day go too, and the only day left is that of the
  // recent play.
  EXPECT_EQ(totals[0].local_day, r[1].local_day);
}

// The counts a settings page shows before a trim or a library removal: what
// the trim would delete, and every play of the library, open ones too.
TEST_F(TrackerTest, CountsOfOldFinishedPlaysAndOfALibrarysPlays) {
  auto in_library = [&](int64_t user, int64_t item, std::optional<int64_t> library) {
    PlayStart s = start_of(user, item);
    s.item.library_id = library;
    return begin(s);
  };
  const std::string old_open = in_library(bob_, 9, 7);
  const std::string old = in_library(ann_, 1, 7);
  ASSERT_TRUE(beat(old, ann_, "stopped").has_value());
  const std::string other = in_library(ann_, 2, 8);
  ASSERT_TRUE(beat(other, ann_, "stopped").has_value());
  clock_.advance(hours(24 * 20));
  const std::string recent = in_library(ann_, 3, 7);
  ASSERT_TRUE(beat(recent, ann_, "stopped").has_value());
  (void)in_library(bob_, 4, std::nullopt);

  struct Case {
    int days;
    int64_t want;
  };
  // Days before the cut-off hold two finished plays and one open one.
  for (const Case c : {Case{0, 0}, Case{-3, 0}, Case{10, 2}, Case{30, 0}}) {
    SCOPED_TRACE(c.days);
    auto n = tracker_->count_older_than(ctx_, c.days);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  tracker_->set_config(Config{.min_play = seconds(0), .retention_days = 10});
  auto trimmed = tracker_->trim(ctx_);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, 2);  // what the count promised
  EXPECT_EQ(*tracker_->count_older_than(ctx_, 10), 0);

  // After the trim, library 7 still has the old open play and the recent one. Library 8 lost its
  // only play, and the play without a library counts for none.
  for (const auto& [library, want] : {std::pair<int64_t, int64_t>{7, 2}, {8, 0}, {99, 0}}) {
    SCOPED_TRACE(library);
    auto n = tracker_->count_library_plays(ctx_, library);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, want);
  }
}

TEST_F(TrackerTest, RecoverClosesRowsLeftOpenAtTheirLastSeenTime) {
  const std::string id = begin(start_of(ann_));
  clock_.advance(seconds(5));
  ASSERT_TRUE(beat(id, ann_, "playing", 5000).has_value());  // a change: the row is written
  const Time seen = clock_.now();
  clock_.advance(hours(2));

  // A new run of the server over the same database.
  auto next = make_tracker(Config{.min_play = seconds(0)});
  ASSERT_TRUE(next->recover(ctx_).has_value());
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].stopped_at, db::format_time(seen));
  // The recovered row is treated as any finished play: it gets an end reason, a place in a group
  // and a share of the daily totals.
  EXPECT_EQ(r[0].end_reason, "timeout");
  EXPECT_EQ(r[0].group_latest, 1);
  EXPECT_EQ(daily().size(), 1u);
  ASSERT_TRUE(next->recover(ctx_).has_value());  // nothing left open
  EXPECT_EQ(rows()[0].stopped_at, db::format_time(seen));
}

// A play of another person gives the same error as an unknown id, so the answer does not reveal
// that the play exists. Stream checks differ: they let an unknown id pass but refuse someone
// else's live play.
TEST_F(TrackerTest, UnknownPlaysAndOtherPeoplesPlaysAreNoSuchPlay) {
  const std::string id = begin(start_of(ann_));
  EXPECT_TRUE(beat("0123456789abcdef", ann_, "playing").error().is(kNoSuchPlay));
  EXPECT_TRUE(beat(id, bob_, "playing").error().is(kNoSuchPlay));
  EXPECT_TRUE(tracker_->known("0123456789abcdef", ann_, 0).error().is(kNoSuchPlay));
  EXPECT_TRUE(tracker_->check_stream("0123456789abcdef", ann_, 0).has_value());
  EXPECT_TRUE(tracker_->check_stream(id, bob_, 0).error().is(kNoSuchPlay));
  EXPECT_FALSE(tracker_->watched_at(id, bob_, 0).has_value());
  auto w = tracker_->watched_at(id, ann_, 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->duration_ms, 3600000);
  EXPECT_TRUE(
      tracker_->continue_with_switch(ctx_, id, ann_, 5, 1, 1, Stream{}, 0).error().is(kNoSuchPlay));
  // The last argument has to match what the play currently holds. 3 is refused as stale, while the
  // call below with 0 goes through.
  EXPECT_TRUE(tracker_->continue_with_switch(ctx_, id, ann_, 0, 1, 1, Stream{}, 3)
                  .error()
                  .is(kStaleSwitch));
  // Replaces length, watched point and stream of the running play. The watched point reads back as
  // 6624000, and the new mode is in the row at once, without a further report.
  ASSERT_TRUE(
      tracker_
          ->continue_with_switch(ctx_, id, ann_, 0, 7200000, 6624000, Stream{.mode = "remux"}, 0)
          .has_value());
  EXPECT_EQ(tracker_->watched_at(id, ann_, 0)->watched_at_ms, 6624000);
  auto mode = q_->query_one<std::string>(ctx_, "SELECT mode FROM plays");
  EXPECT_EQ(mode.value_or(""), "remux");
}

TEST_F(TrackerTest, RacingEndsOfOnePlayEndItOnce) {
  const std::string id = begin(start_of(ann_));
  ASSERT_TRUE(beat(id, ann_, "playing", 1000).has_value());
  std::atomic<int> no_such{0};
  {
    // Declared in its own block, because a jthread joins when destroyed. All eight threads are
    // done before the checks below read the results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        bool missed = false;
        if (i % 2 == 0) {
          auto d = beat(id, ann_, "stopped", 2000);
          missed = !d && d.error().is(kNoSuchPlay);
        } else {
          auto st = tracker_->terminate(ctx_, id, "bye");
          missed = !st && st.error().is(kNoSuchPlay);
        }
        (void)tracker_->add_bytes(id, 10);  // racing the end; either answer is right
        if (missed) ++no_such;
      });
  }
  EXPECT_EQ(published(events::kActivityStopped).size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0].stopped_at.has_value());
  EXPECT_EQ(tracker_->playing(), 0);
  // Only a lower bound, because the number depends on who wins: after a terminate, a late
  // heartbeat gets a stop directive instead of this error.
  EXPECT_GE(no_such.load(), 1);
}

// With no database there is no person to look up, so any user id can begin a play. Recovering,
// trimming and counting succeed and report zero rather than fail.
TEST(TrackerMemoryOnly, WorksWithoutDatabaseBusOrSessions) {
  vc::testing::FakeClock clock;
  Tracker t(TrackerOptions{.clock = &clock});
  auto id = t.begin(Context::background(), PlayStart{.user_id = 3});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(t.heartbeat(Context::background(), *id, 3, 0, Beat{.state = "closed"}).has_value());
  EXPECT_EQ(t.playing(), 0);
  EXPECT_TRUE(t.recover(Context::background()).has_value());
  EXPECT_EQ(*t.trim(Context::background()), 0);
  EXPECT_EQ(*t.count_older_than(Context::background(), 10), 0);
  EXPECT_EQ(*t.count_library_plays(Context::background(), 1), 0);
}

TEST(Summary, CountsEachPlayByItsModeAndItsBandwidthByItsNetwork) {
  const struct {
    std::string mode;
    std::string network;
    int64_t bandwidth;
  } plays[] = {{"direct", "local", 1000}, {"direct", "tailnet", 200}, {"remux", "remote", 30},
               {"audio", "local", 4},     {"transcode", "", 5000},    {"transcode", "remote", 600},
               {"burn", "tailnet", 70}};
  std::vector<LivePlay> live;
  for (const auto& p : plays) {
    LivePlay lp;
    lp.stream.mode = p.mode;
    lp.network = p.network;
    lp.bandwidth = p.bandwidth;
    live.push_back(std::move(lp));
  }
  const Summary s = summarize(live);
  // The four known modes add up to 2 + 1 + 1 + 2 = 6; the seventh play, "burn", shows only in this
  // total.
  EXPECT_EQ(s.streams, 7);
  EXPECT_EQ(s.direct, 2);
  EXPECT_EQ(s.remux, 1);
  EXPECT_EQ(s.audio, 1);
  EXPECT_EQ(s.transcode, 2);  // a mode it does not know is a stream and nothing else
  // 1000 + 4 for local, 200 + 70 for tailnet, and 30 + 5000 + 600 for remote. The amounts differ
  // enough that a play booked under the wrong network changes the sums visibly.
  EXPECT_EQ(s.bandwidth.local, 1004);
  EXPECT_EQ(s.bandwidth.tailnet, 270);
  EXPECT_EQ(s.bandwidth.remote, 5630);  // a play of no known network counts as remote
  EXPECT_EQ(summarize({}).streams, 0);
}

}  // namespace
}  // namespace vc::activity
