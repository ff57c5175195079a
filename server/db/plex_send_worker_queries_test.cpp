/*
 * Runs the worker's statements against a test database holding one connection and two linked
 * people. Each test puts queue rows straight into the table in the status and times it needs,
 * calls the queries with fixed times instead of a clock, and reads the rows back. Steps within a
 * test build on each other: a lease, hold or finish made early decides what later calls may find,
 * so their order matters.
 */
#include "db/plex_send_worker_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

constexpr std::string_view kNow = "2026-03-07T10:00:00.000Z";
// Ten minutes after kNow, so a row leased until then is still held at kNow. It also serves as a
// later time for holds and second attempts.
constexpr std::string_view kLease = "2026-03-07T10:10:00.000Z";

// Sets up the connection and the links that row() relies on; both people start with sending
// switched on.
class PlexSendWorkerQueriesTest : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    ben_ = person("ben");
    auto st = q_->exec(ctx_,
                       "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                       "VALUES ('m', 'https://plex.test', 1)");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The one connection just inserted, so no WHERE is needed.
    conn_ = *q_->query_one<int64_t>(ctx_, "SELECT id FROM plex_connections");
    // row() repeats these Plex user ids, 11 for Ana and 21 for Ben. They have to agree, since
    // get_plex_send_facts matches the link on them and would otherwise report sending_on as 0.
    for (auto [user, plex] : {std::pair{ana_, 11}, std::pair{ben_, 21}})
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, "
                           "user_id, send_watched) VALUES (?, ?, 'account', ?, 1)",
                           conn_, plex, user));
  }
  // A queue row as the worker finds it; answers its id.
  int64_t row(int64_t user, int64_t item, std::string_view status, std::string_view due,
              std::string_view lease = "", std::string_view queued = kNow) {
    // queued fills both changed_at and queued_at. attempts is left to the table's default, which
    // the lease test expects to be 0.
    auto st =
        q_->exec(ctx_,
                 "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                 "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                 "status, lease_until) VALUES (?, ?, ?, 'movie', ?, 'mark', 1, ?, ?, ?, ?, "
                 "?)",
                 conn_, user, user == ana_ ? 11 : 21, item, queued, queued, due, status, lease);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // The row just inserted has the highest id.
    return *q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_send_queue");
  }
  // Sorted because the lease statements return rows in no set order; expected lists are therefore
  // written by ascending id, which is the order of the row() calls.
  static std::vector<int64_t> ids(std::vector<PlexSendQueue> rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t ana_ = 0, ben_ = 0, conn_ = 0;
};

TEST_F(PlexSendWorkerQueriesTest, PicksTheEarliestDueAndLeasesEachRowOnce) {
  const int64_t later = row(ana_, 1, "waiting", "2026-03-07T09:59:00.000Z");
  const int64_t first = row(ben_, 2, "waiting", "2026-03-07T09:58:00.000Z");
  // One millisecond after kNow, the nearest time that is not yet due.
  const int64_t not_due = row(ana_, 3, "waiting", "2026-03-07T10:00:00.001Z");
  const int64_t held = row(ana_, 4, "sending", "2026-03-07T09:00:00.000Z", kLease);
  // This lease ended one millisecond before kNow, while the row above is held until 10:10.
  const int64_t lapsed =
      row(ana_, 5, "sending", "2026-03-07T09:30:00.000Z", "2026-03-07T09:59:59.999Z");

  auto pick = q_->next_due_plex_send(ctx_, kNow);
  ASSERT_TRUE(pick) << pick.error().message();
  // Ben's 09:58 comes before Ana's 09:59. Ana's sending rows are due earlier still, but this pick
  // looks at waiting ones only.
  EXPECT_EQ(pick->user_id, ben_);
  auto stale = q_->next_expired_plex_send(ctx_, kNow);
  ASSERT_TRUE(stale);
  // Only the lapsed row qualifies: the held one is due earlier, at 09:00, but its lease is live.
  EXPECT_EQ(stale->user_id, ana_);

  // Ana's stale row, then her due one; the row not due and the one under a
  // live lease stay.
  auto again = q_->lease_stale_plex_sends(ctx_, kLease, ana_, kNow, conn_, 100);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ids(*again), std::vector<int64_t>{lapsed});
  auto fresh = q_->lease_plex_sends(ctx_, kLease, ana_, kNow, conn_, 100);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ids(*fresh), std::vector<int64_t>{later});
  for (const auto& r : *fresh) {
    EXPECT_EQ(r.status, "sending");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.lease_until, kLease);
  }
  // The same calls find nothing now: both rows are "sending" with a lease until 10:10, which is
  // neither waiting nor lapsed at 10:00.
  EXPECT_TRUE(q_->lease_plex_sends(ctx_, kLease, ana_, kNow, conn_, 100)->empty());
  EXPECT_TRUE(q_->lease_stale_plex_sends(ctx_, kLease, ana_, kNow, conn_, 100)->empty());
  EXPECT_EQ(q_->get_plex_send(ctx_, not_due)->status, "waiting");
  // Still 0, so no lease call touched the held row.
  EXPECT_EQ(q_->get_plex_send(ctx_, held)->attempts, 0);

  // The limit keeps to the earliest due.
  auto one = q_->lease_plex_sends(ctx_, kLease, ben_, kNow, conn_, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), std::vector<int64_t>{first});

  // After a restart every lease is gone and the rows are stale at once.
  ASSERT_TRUE(q_->release_plex_send_leases(ctx_));
  auto restart = q_->lease_stale_plex_sends(ctx_, kLease, ana_, kNow, conn_, 100);
  ASSERT_TRUE(restart);
  // All three of Ana's sending rows, whatever lease they had. Ben's row is stale as well but
  // belongs to another person.
  EXPECT_EQ(ids(*restart), (std::vector<int64_t>{later, held, lapsed}));
  // Once as a lapsed row, once after the restart.
  EXPECT_EQ(q_->get_plex_send(ctx_, lapsed)->attempts, 2);
  // The one row still waiting is due at 10:00:00.001, long after the time asked for.
  EXPECT_TRUE(q_->next_due_plex_send(ctx_, "2026-03-07T09:00:00.000Z").error().is(kNoRows));
}

TEST_F(PlexSendWorkerQueriesTest, FinishAndWaitActOnlyFromTheStateTheyExpect) {
  const int64_t waiting = row(ana_, 1, "waiting", kNow);
  const int64_t sending = row(ana_, 2, "sending", kNow, kLease);
  // The cases share two rows and run in order, each starting from the state the one before left.
  // The waiting row refuses a hold, is finished, then refuses both; the sending row is held and so
  // is finished from "waiting". Moving a case changes its expected count.
  struct Case {
    const char* name;
    int64_t id;
    bool finish;
    int64_t changed;
  } cases[] = {
      {"a waiting row is held only once it is leased", waiting, false, 0},
      {"a sending row is held", sending, false, 1},
      {"a waiting row can be finished", waiting, true, 1},
      {"a done row is never finished again", waiting, true, 0},
      {"nor held", waiting, false, 0},
      {"the held row is finished from waiting", sending, true, 1},
      {"a gone row changes nothing", 9999, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = c.finish ? q_->finish_plex_send(ctx_, "sent", "1:101", kNow, kNow, c.id)
                      : q_->wait_plex_send(ctx_, kLease, "unavailable", c.id);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.changed);
  }
  const auto done = *q_->get_plex_send(ctx_, sending);
  EXPECT_EQ(done.status, "done");
  // The finish replaced "unavailable", the reason the hold had left in the same column.
  EXPECT_EQ(done.outcome, "sent");
  EXPECT_EQ(done.plex_keys, "1:101");
  EXPECT_EQ(done.lease_until, "");
}

TEST_F(PlexSendWorkerQueriesTest, FactsAttemptsExpiryAndPurge) {
  const int64_t id = row(ana_, 7, "sending", kNow, kLease);
  auto facts = q_->get_plex_send_facts(ctx_, id);
  ASSERT_TRUE(facts) << facts.error().message();
  // Only the link exists so far, so the other facts show their defaults.
  EXPECT_EQ(facts->sending_on, 1);
  EXPECT_EQ(facts->turned_off, 0);
  EXPECT_EQ(facts->watched, 0);
  EXPECT_EQ(facts->guard_owner, "");
  EXPECT_EQ(facts->guard_revision, 0);
  // Item 7 is the movie of the queue row; the inserts and the update from here on turn each fact
  // to its other value.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO watch_state (user_id, item_type, item_id, completed) VALUES "
                       "(?, 'movie', 7, 1)",
                       ana_));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) "
                       "VALUES (?, 'movie', 7, 'local', 4)",
                       ana_));
  ASSERT_TRUE(
      q_->exec(ctx_, "INSERT INTO plex_send_preferences (user_id, off) VALUES (?, 1)", ana_));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_user_links SET send_watched = 0 WHERE user_id = ?", ana_));
  facts = q_->get_plex_send_facts(ctx_, id);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->sending_on, 0);
  EXPECT_EQ(facts->turned_off, 1);
  EXPECT_EQ(facts->watched, 1);
  EXPECT_EQ(facts->guard_owner, "local");
  EXPECT_EQ(facts->guard_revision, 4);
  EXPECT_TRUE(q_->get_plex_send_facts(ctx_, 9999).error().is(kNoRows));

  // The first attempt's time stays; the views are the last try's.
  ASSERT_TRUE(q_->mark_plex_send_attempted(ctx_, kNow, "1:101=0", id));
  // kLease stands in for a second try ten minutes later.
  ASSERT_TRUE(q_->mark_plex_send_attempted(ctx_, kLease, "1:101=1", id));
  auto r = *q_->get_plex_send(ctx_, id);
  EXPECT_EQ(r.attempted_at, kNow);
  EXPECT_EQ(r.attempt_views, "1:101=1");

  // Expiry lists waiting rows queued before the cut-off, 500 at a time.
  const std::string old = "2026-02-27T09:59:59.999Z";
  // One row more than the limit of 500, as items 100 to 600.
  for (int i = 0; i < 501; ++i) row(ben_, 100 + i, "waiting", kNow, "", old);
  // Queued exactly at the cut-off, which the strict comparison leaves out.
  const int64_t young = row(ben_, 99, "waiting", kNow, "", "2026-02-28T10:00:00.000Z");
  auto expired = q_->list_expired_plex_sends(ctx_, "2026-02-28T10:00:00.000Z");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->size(), 500u);
  for (const auto& e : *expired) EXPECT_NE(e.id, young);

  // Finished straight from "waiting", with a finish time before kNow so that the purge takes it.
  ASSERT_TRUE(q_->finish_plex_send(ctx_, "couldnt_send", "", "", old, young));
  ASSERT_TRUE(q_->delete_finished_plex_sends(ctx_, kNow));
  EXPECT_TRUE(q_->get_plex_send(ctx_, young).error().is(kNoRows));
  EXPECT_TRUE(q_->get_plex_send(ctx_, id).has_value()) << "not done: kept";
  // Item 100 is the first of the old rows; listing them as expired left them waiting.
  EXPECT_TRUE(*q_->has_waiting_plex_send(ctx_, ben_, "movie", 100, conn_));
  // Ana's row for item 7 exists but is "sending".
  EXPECT_FALSE(*q_->has_waiting_plex_send(ctx_, ana_, "movie", 7, conn_));
  // The delete has no status condition, so it removes even a leased row.
  ASSERT_TRUE(q_->delete_plex_send(ctx_, id));
  EXPECT_TRUE(q_->get_plex_send(ctx_, id).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
