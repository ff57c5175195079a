// Sending marks back to Plex, the parts that need no Plex: expiry, the
// facts that keep a row wanted, finishing and holding.
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plexsync/service.h"
#include "testing/testing.h"

namespace vc::plexsync {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// One connection with two people, Ana as Plex user 11 and Ben as 21, both with sending switched
// on. Rows are written straight into the tables and the service is then called on them, with a
// fake clock that moves only when a test advances it.
class PlexSends : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    ben_ = person("ben");
    // Subscribed before the service exists, so no event of a test can be missed.
    sub_ = bus_.subscribe();
    watch_ = std::make_unique<watchstate::Service>(*q_);
    auto s = Service::create({.queries = *q_,
                              .watch = watch_.get(),
                              .credentials_dir = dir_.path() + "/plex-credentials",
                              .log = log::Logger(nullptr),
                              .clock = &clock_,
                              .bus = &bus_});
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_connections (machine_identifier, origin, "
                         "owner_plex_id) VALUES ('m', 'https://plex.test', 1)"));
    conn_ = *q_->query_one<int64_t>(ctx_, "SELECT id FROM plex_connections");
    for (auto [user, plex] : {std::pair{ana_, 11}, std::pair{ben_, 21}})
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, "
                           "user_id, send_watched) VALUES (?, ?, 'account', ?, 1)",
                           conn_, plex, user));
  }
  void TearDown() override {
    // A failed assertion in SetUp leaves service_ null, and TearDown still runs then.
    if (service_) service_->close();
  }
  std::string at(Duration from_now) { return stamp(clock_.now().add(from_now)); }
  // Puts a row in the queue without going through the service. The queued time also serves as
  // changed_at and due_at, so a row queued in the past is due at once. The id is read back as the
  // highest one, which needs new rows to get growing ids.
  int64_t row(int64_t user, int64_t item, std::string_view status, std::string_view queued,
              int64_t revision = 1, int64_t attempts = 0) {
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                         "status, attempts) VALUES (?, ?, ?, 'movie', ?, 'mark', ?, ?, ?, ?, ?, ?)",
                         conn_, user, user == ana_ ? 11 : 21, item, revision, queued, queued,
                         queued, status, attempts));
    return *q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_send_queue");
  }
  // No counts row reads as 0 and a failed query as -1, so an error cannot pass for a count of
  // nothing. The column name goes into the SQL as it is and must be one the test spells out.
  int64_t count(int64_t user, std::string_view column) {
    auto n = q_->query_one<int64_t>(
        ctx_,
        fmt::format("SELECT COALESCE((SELECT {} FROM plex_send_counts WHERE connection_id = ? "
                    "AND user_id = ?), 0)",
                    column),
        conn_, user);
    return n ? *n : -1;
  }
  // Empties the subscription, so each call counts only what came since the one before.
  int events() {
    int n = 0;
    while (auto e = sub_.try_next()) n += e->type == events::kPlexSendingChanged;
    return n;
  }

  // Members are destroyed in reverse order: the service goes before the watch service, bus and
  // clock it holds pointers to, so keep it below them.
  vc::testing::FakeClock clock_;
  events::Bus bus_;
  events::Subscription sub_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<Service> service_;
  int64_t ana_ = 0, ben_ = 0, conn_ = 0;
};

TEST_F(PlexSends, ExpiryFinishesOldWaitingRowsInSlicesAndPurgesOldDoneOnes) {
  // One second past seven days; the young row below is one second short of it, which pins the
  // limit from both sides.
  const std::string old = at(-hours(24 * 7) - seconds(1));
  for (int i = 0; i < 600; ++i) row(ana_, 1000 + i, "waiting", old);
  for (int i = 0; i < 600; ++i) row(ben_, 1000 + i, "waiting", old);
  const int64_t young = row(ana_, 5, "waiting", at(-hours(24 * 7) + seconds(1)));
  // As old as the expired rows, so only its status can spare it.
  const int64_t leased = row(ben_, 6, "sending", old);
  ASSERT_TRUE(service_->expire_sends(ctx_));
  EXPECT_EQ(count(ana_, "couldnt_send"), 600);
  EXPECT_EQ(count(ben_, "couldnt_send"), 600);
  // Slices of 500, 500 and 200: Ana alone, both, Ben alone; one event per
  // person after each.
  EXPECT_EQ(events(), 4);
  EXPECT_EQ(q_->get_plex_send(ctx_, young)->status, "waiting");
  EXPECT_EQ(q_->get_plex_send(ctx_, leased)->status, "sending") << "only waiting rows expire";

  // Seven days on, the done rows go and the counts stay.
  clock_.advance(hours(24 * 7) + seconds(1));
  // The old rows were finished seven days and a second ago and are purged. The young one is now
  // fourteen days old, expires in this same pass and stays as the one done row, which takes Ana
  // from 600 to 601.
  ASSERT_TRUE(service_->expire_sends(ctx_));
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM plex_send_queue WHERE outcome = 'couldnt_send'"),
            1)
      << "the young row expired now, the old ones are gone";
  EXPECT_EQ(count(ana_, "couldnt_send"), 601);
  EXPECT_EQ(count(ben_, "couldnt_send"), 600);
}

// Each case starts from a state in which all facts hold and breaks one of them, so a wrong answer
// points at that fact.
TEST_F(PlexSends, ARowIsWantedOnlyWhileEveryFactHolds) {
  struct Case {
    const char* name;
    const char* setup;
    bool wanted;
  } cases[] = {
      {"watched under its own local guard", "", true},
      {"the admin's switch is off", "UPDATE plex_user_links SET send_watched = 0", false},
      {"the person turned sending off",
       "INSERT INTO plex_send_preferences (user_id, off) SELECT id, 1 FROM users", false},
      {"unwatched since", "UPDATE watch_state SET completed = 0", false},
      {"an import owns the mark now", "UPDATE watch_guards SET owner = 'import', import_run = 9",
       false},
      {"an older guard than the row's", "UPDATE watch_guards SET revision = 2", false},
      {"linked to another Plex person",
       "UPDATE plex_user_links SET plex_user_id = 12 WHERE plex_user_id = 11", false},
      {"no guard at all", "DELETE FROM watch_guards", false},
      {"the row is gone", "DELETE FROM plex_send_queue", false},
  };
  // The cases share one database, so what an earlier one changed is put back first: queue and
  // preferences are emptied, Ana's link is reset, and her watch state and guard are replaced.
  // Ben's link may stay switched off, as the row under test is Ana's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue"));
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_preferences"));
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE plex_user_links SET send_watched = 1, plex_user_id = 11 "
                         "WHERE user_id = ?",
                         ana_));
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT OR REPLACE INTO watch_state (user_id, item_type, item_id, "
                         "completed) VALUES (?, 'movie', 7, 1)",
                         ana_));
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT OR REPLACE INTO watch_guards (user_id, item_type, item_id, "
                         "owner, revision) VALUES (?, 'movie', 7, 'local', 3)",
                         ana_));
    // Revision 3 equals the guard's; the case that sets the guard to 2 breaks just this match.
    const int64_t id = row(ana_, 7, "sending", at(Duration{0}), 3);
    if (*c.setup) {
      ASSERT_TRUE(q_->exec(ctx_, c.setup));
    }
    // Only id and revision are filled in, so the other facts have to come from the database.
    db::PlexSendQueue r;
    r.id = id;
    r.revision = 3;
    auto got = service_->wanted(ctx_, r);
    // A missing guard or row has to come back as a plain no, not as an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.wanted);
  }
}

TEST_F(PlexSends, FinishCountsOnceAndAHoldWaitsOrGivesWayToANewerMark) {
  const int64_t id = row(ana_, 7, "sending", at(Duration{0}), 1, 1);
  // A copy from before the first finish, so the second call below gets the same leased row again
  // and must not raise the count to 2.
  const auto leased = *q_->get_plex_send(ctx_, id);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) {
      return service_->finish_send(ctx_, tx, "sent", {"12:5", "7:9"}, leased, stamp(clock_.now()));
    }));
  EXPECT_EQ(count(ana_, "sent"), 1);
  const auto done = *q_->get_plex_send(ctx_, id);
  // The keys are joined in the order given, which is text order: "12:5" stands before "7:9"
  // because '1' sorts before '7'.
  EXPECT_EQ(done.plex_keys, "12:5,7:9");
  EXPECT_EQ(done.sent_at, stamp(clock_.now()));

  // A first hold waits about a minute; Plex's longer wait wins.
  struct Case {
    const char* name;
    int64_t attempts;
    Duration after;
    // least is the wait without the random extra, most the wait with 30 s of it. The ninth lease
    // gives 60 s times 2^8, which is 256 minutes. For Plex's two hours both bounds are equal,
    // since a back-off of at most 90 s cannot exceed them and no extra is added on top.
    Duration least, most;
  } cases[] = {
      {"first lease", 1, Duration{0}, seconds(60), seconds(90)},
      {"ninth lease", 9, Duration{0}, seconds(256 * 60), seconds(256 * 60 + 30)},
      {"tenth lease", 10, Duration{0}, hours(6), hours(6) + seconds(30)},
      {"Plex asks for two hours", 1, hours(2), hours(2), hours(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t held = row(ben_, 8, "sending", at(Duration{0}), 1, c.attempts);
    ASSERT_TRUE(service_->hold_send(ctx_, "unavailable", c.after, *q_->get_plex_send(ctx_, held)));
    const auto r = *q_->get_plex_send(ctx_, held);
    EXPECT_EQ(r.status, "waiting");
    EXPECT_EQ(r.outcome, "unavailable");
    // A hold leaves the attempts alone; it is the lease that counts them.
    EXPECT_EQ(r.attempts, c.attempts);
    const Time due = db::parse_time(r.due_at);
    EXPECT_GE(due, clock_.now().add(c.least));
    EXPECT_LE(due, clock_.now().add(c.most));
    // Removed so that the next case again holds the only row for movie 8.
    ASSERT_TRUE(q_->delete_plex_send(ctx_, held));
  }

  // A newer waiting mark of the same item: the held row goes instead.
  const int64_t sending = row(ben_, 9, "sending", at(Duration{0}), 1, 1);
  const int64_t newer = row(ben_, 9, "waiting", at(Duration{0}), 2);
  ASSERT_TRUE(
      service_->hold_send(ctx_, "unavailable", Duration{0}, *q_->get_plex_send(ctx_, sending)));
  EXPECT_TRUE(q_->get_plex_send(ctx_, sending).error().is(db::kNoRows));
  // The reason of the hold must not be written onto the row that stays.
  EXPECT_EQ(q_->get_plex_send(ctx_, newer)->outcome, "");
}

TEST_F(PlexSends, ARestartLeasesLeftoverRowsFirstAndEachLeaseIsOneAttempt) {
  // Left "sending" by a stopped process (its lease still running), then
  // released at start; beside them due and not yet due waiting rows.
  const int64_t left_a = row(ana_, 1, "sending", at(-seconds(30)), 1, 1);
  // Due a minute before left_a but inserted after it, so the order in the batch shows whether due
  // time or id decides.
  const int64_t left_b = row(ana_, 2, "sending", at(-seconds(90)), 1, 2);
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_send_queue SET lease_until = ?", at(std::chrono::minutes(5))));
  std::vector<int64_t> due;
  // Due from 200 s to 81 s ago, earliest first. Many of these are due before both leftover rows,
  // so finding the leftovers at the front cannot come from due time alone.
  for (int i = 0; i < 120; ++i) due.push_back(row(ana_, 100 + i, "waiting", at(-seconds(200 - i))));
  // Due one second from now, so no batch of this test may take it.
  const int64_t later = row(ana_, 3, "waiting", at(seconds(1)));
  const int64_t bens = row(ben_, 4, "waiting", at(-seconds(10)));
  EXPECT_TRUE(service_->lease_send_batch(ctx_, conn_, ana_)->size() == 100u)
      << "the live leases are not stale yet";
  // Undoes the lease just made. Only the 120 rows have item ids from 100 up, so the leftovers keep
  // their attempts of 1 and 2.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_send_queue SET status = 'waiting', attempts = 0, "
                       "lease_until = '' WHERE item_id >= 100"));
  ASSERT_TRUE(q_->release_plex_send_leases(ctx_));

  auto batch = service_->lease_send_batch(ctx_, conn_, ana_);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 100u);
  EXPECT_EQ((*batch)[0].id, left_b);  // the stale ones first, earliest due first
  EXPECT_EQ((*batch)[1].id, left_a);
  // Each lease adds one, 2 to 3 here and 1 to 2 below; the release itself adds none.
  EXPECT_EQ((*batch)[0].attempts, 3);
  EXPECT_EQ((*batch)[1].attempts, 2);
  // The leftovers take two of the 100 places, so due[0] to due[97] fill the rest in order.
  for (size_t i = 2; i < batch->size(); ++i) {
    EXPECT_EQ((*batch)[i].id, due[i - 2]);
    EXPECT_EQ((*batch)[i].attempts, 1);
    // The exact comparison works because the fake clock has not moved since the lease.
    EXPECT_EQ((*batch)[i].lease_until, at(std::chrono::minutes(10)));
  }
  EXPECT_EQ(q_->get_plex_send(ctx_, later)->status, "waiting");
  EXPECT_EQ(q_->get_plex_send(ctx_, bens)->status, "waiting") << "one person per batch";
  // The rest of the due rows make the next batch; leased rows are not
  // taken again while their lease runs.
  auto next = service_->lease_send_batch(ctx_, conn_, ana_);
  ASSERT_TRUE(next);
  // 120 due rows less the 98 already leased; the later row and Ben's are not among them.
  EXPECT_EQ(next->size(), 22u);
}

}  // namespace
}  // namespace vc::plexsync
