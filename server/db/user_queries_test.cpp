/*
 * Checks the account and session statements by running them through q_ on the fixture's database
 * and reading the results back. Accounts and sessions are made with the queries under test; raw
 * SQL through exec fills in what those cannot set, such as a chosen last_seen_at or rows in
 * related tables. The times that decide liveness are fixed texts passed as now, so the results do
 * not depend on when the tests run. Some expected account numbers count up from 1, so each test
 * has to start with no accounts and an unused counter.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// The three instants lie one millisecond apart and have the same width, so comparing them as text
// orders them kBefore, kNow, kAfter. One millisecond is the smallest step the format can show,
// which puts the tests right on the expiry boundary.
constexpr std::string_view kNow = "2026-03-01T12:00:00.000Z";
constexpr std::string_view kBefore = "2026-03-01T11:59:59.999Z";
constexpr std::string_view kAfter = "2026-03-01T12:00:00.001Z";

class UserQueriesTest : public testing::MigratedDb {
 protected:
  User user(std::string_view name, bool admin = false) {
    auto u = q_->create_user(ctx_, name, "$argon2id$hash", admin);
    // EXPECT is used because googletest's ASSERT macros return without a value and so cannot stand
    // in a function that returns a User. The message is built only when the check fails, so
    // error() is not read from a good result. After a failure the caller gets a default User with
    // id 0.
    EXPECT_TRUE(u.has_value()) << u.error().message();
    return u.value_or(User{});
  }
  // A session of user expiring at expires, its hash and public id derived
  // from tag.
  void session(int64_t user_id, std::string_view tag, std::string_view expires,
               std::string_view last_seen = "2026-03-01T10:00:00.000Z") {
    CreateSessionParams p;
    p.token_hash = fmt::format("hash-{}", tag);
    p.public_id = fmt::format("pub-{}", tag);
    p.user_id = user_id;
    p.user_agent = "Firefox";
    p.expires_at = std::string(expires);
    p.kind = "device";
    p.device_key = "dev";
    p.name = "Phone";
    p.product = "App";
    p.platform = "iOS";
    p.version = "1.2";
    p.last_ip = "192.168.1.9";
    p.model = "iPhone15,2";
    // Stored as both created_at and last_seen_at; the update below then replaces last_seen_at.
    p.now = "2026-03-01T09:00:00.000Z";
    // A failed ASSERT leaves only this helper; the test that called it goes on, with the failure
    // recorded.
    ASSERT_TRUE(q_->create_session(ctx_, p).has_value());
    // create_session has no separate value for the last use, so it is set directly to let a test
    // choose the list order.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         last_seen, p.token_hash)
                    .has_value());
  }
  // The table name is put into the text because SQL parameters can stand for values but not for
  // names. A failed query gives -1, which no real count can equal, so the caller's comparison
  // fails.
  int64_t count(std::string_view table) {
    return q_->query_one<int64_t>(ctx_, fmt::format("SELECT count(*) FROM {}", table)).value_or(-1);
  }
  // Keeps the order of list_sessions, so one comparison checks both which sessions are live and
  // how they are sorted.
  std::vector<std::string> live_public_ids(std::string_view now) {
    std::vector<std::string> ids;
    auto rows = q_->list_sessions(ctx_, now);
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : rows.value_or(std::vector<ListSessionsRow>{})) ids.push_back(r.public_id);
    return ids;
  }
};

TEST_F(UserQueriesTest, AccountNumbersAreNeverGivenTwice) {
  EXPECT_EQ(*q_->count_users(ctx_), 0);
  EXPECT_TRUE(q_->list_users(ctx_)->empty());
  EXPECT_EQ(user("ann", true).id, 1);
  EXPECT_EQ(user("bo").id, 2);
  EXPECT_EQ(user("cy").id, 3);
  ASSERT_TRUE(q_->delete_user(ctx_, 3).has_value());
  // Number 3 was the highest and is now free, so a number taken from the rows left would be 3
  // again. The counter still stands at 3 and gives 4.
  EXPECT_EQ(user("dee").id, 4);
  // Accounts 1, 2 and 4 remain: the count and the highest number differ after a delete.
  EXPECT_EQ(*q_->count_users(ctx_), 3);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT last_id FROM account_sequence"), 4);
  // Deleting the newest account must not wind the counter back either.
  ASSERT_TRUE(q_->delete_user(ctx_, 4).has_value());
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT last_id FROM account_sequence"), 4);

  User ann = *q_->get_user(ctx_, 1);
  EXPECT_EQ(ann.name, "ann");
  EXPECT_EQ(ann.password_hash, "$argon2id$hash");
  EXPECT_EQ(ann.is_admin, 1);
  // create_user passes neither record_history nor seerr_user_id, so these two checks pin the
  // defaults of the table.
  EXPECT_EQ(ann.record_history, 1);
  EXPECT_FALSE(ann.seerr_user_id.has_value());
  // The length of a time such as "2026-03-01T12:00:00.000Z"; a stamp of another width would not
  // compare correctly as text with the others.
  EXPECT_EQ(ann.created_at.size(), 24u);
  EXPECT_TRUE(q_->get_user(ctx_, 3).error().is(kNoRows));
}

TEST_F(UserQueriesTest, NamesMatchAndClashWithoutRegardToCase) {
  // Added out of alphabetical order, so a list sorted by number would begin with bo and fail the
  // last check.
  user("bo");
  user("Ann");
  user("cy");
  auto found = q_->get_user_by_name(ctx_, "ANN");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "Ann");
  // The match ignores case but covers the whole name: a longer name beginning with "Ann" finds
  // nothing.
  EXPECT_TRUE(q_->get_user_by_name(ctx_, "Annie").error().is(kNoRows));

  auto clash = q_->create_user(ctx_, "ANN", "x", false);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(is_unique_violation(clash.error())) << clash.error().message();
  // The failed insert used no number.
  EXPECT_EQ(user("dee").id, 4);

  std::vector<std::string> names;
  auto users = q_->list_users(ctx_);
  ASSERT_TRUE(users.has_value());
  for (const auto& u : *users) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "bo", "cy", "dee"}));
}

TEST_F(UserQueriesTest, UpdatesChangeOneAccountAndItsUpdatedAt) {
  int64_t ann = user("ann").id;
  int64_t bo = user("bo").id;
  // Moves both stamps far into the past, so a new stamp is sure to differ without waiting for the
  // clock to move on.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE users SET updated_at = '2001-01-01T00:00:00.000Z'").has_value());

  ASSERT_TRUE(q_->update_user_password(ctx_, "new-hash", ann).has_value());
  ASSERT_TRUE(q_->set_user_record_history(ctx_, false, ann).has_value());
  ASSERT_TRUE(q_->set_user_seerr_user(ctx_, 42, ann).has_value());
  User a = *q_->get_user(ctx_, ann);
  EXPECT_EQ(a.password_hash, "new-hash");
  EXPECT_EQ(a.record_history, 0);
  EXPECT_EQ(a.seerr_user_id, 42);
  EXPECT_NE(a.updated_at, "2001-01-01T00:00:00.000Z");

  // Passing nothing must clear the stored 42, not leave it in place.
  ASSERT_TRUE(q_->set_user_seerr_user(ctx_, std::nullopt, ann).has_value());
  EXPECT_FALSE(q_->get_user(ctx_, ann)->seerr_user_id.has_value());

  // bo is the control: an update missing its WHERE would show here as a changed hash, flag or
  // stamp.
  User b = *q_->get_user(ctx_, bo);
  EXPECT_EQ(b.password_hash, "$argon2id$hash");
  EXPECT_EQ(b.record_history, 1);
  EXPECT_EQ(b.updated_at, "2001-01-01T00:00:00.000Z");
  // An unknown account is no error and changes nothing.
  EXPECT_TRUE(q_->update_user_password(ctx_, "h", 99).has_value());
}

TEST_F(UserQueriesTest, ASessionExpiringNowIsDeadToEveryLiveReadAndSwept) {
  int64_t ann = user("ann", true).id;
  // The first session expires exactly at kNow, the second one millisecond later, so at kNow only
  // the comparison at equality separates them.
  session(ann, "edge", kNow);
  session(ann, "live", kAfter);

  struct Case {
    std::string_view now;
    bool edge_live;
  };
  // At kBefore both sessions expire later than now, so the lists hold 2. At kNow the first one's
  // expires_at equals now, the strict test fails, and 1 is left. No row changes between the two
  // rounds; only the now passed in does.
  for (Case c : {Case{kBefore, true}, Case{kNow, false}}) {
    SCOPED_TRACE(c.now);
    auto s = q_->get_session(ctx_, "hash-edge", c.now);
    auto by_id = q_->get_active_session_by_id(ctx_, "pub-edge", c.now);
    EXPECT_EQ(s.has_value(), c.edge_live);
    EXPECT_EQ(by_id.has_value(), c.edge_live);
    // error() may be read only when there is no value, so the kind of error is checked in the dead
    // case alone.
    if (!c.edge_live) {
      EXPECT_TRUE(s.error().is(kNoRows));
      EXPECT_TRUE(by_id.error().is(kNoRows));
    }
    size_t want = c.edge_live ? 2 : 1;
    EXPECT_EQ(q_->list_sessions(ctx_, c.now)->size(), want);
    EXPECT_EQ(q_->list_user_sessions(ctx_, ann, c.now)->size(), want);
  }
  // Expired but not yet swept: the owner is still known.
  EXPECT_EQ(*q_->get_session_owner(ctx_, "pub-edge"), ann);

  // The sweep uses the same kNow at which the reads just called the first session dead: it must
  // take that one and leave the session expiring a millisecond later.
  ASSERT_TRUE(q_->delete_expired_sessions(ctx_, kNow).has_value());
  EXPECT_TRUE(q_->get_session_owner(ctx_, "pub-edge").error().is(kNoRows));
  EXPECT_EQ(*q_->get_session_owner(ctx_, "pub-live"), ann);

  auto live = q_->get_session(ctx_, "hash-live", kNow);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->public_id, "pub-live");
  EXPECT_EQ(live->user_id, ann);
  EXPECT_EQ(live->kind, "device");
  EXPECT_EQ(live->last_ip, "192.168.1.9");
  EXPECT_EQ(live->expires_at, kAfter);
  EXPECT_EQ(live->name, "ann");
  EXPECT_EQ(live->is_admin, 1);
}

TEST_F(UserQueriesTest, ListsAreNewestSeenFirstWithEveryClientText) {
  int64_t ann = user("ann").id;
  int64_t bo = user("bo").id;
  // The sessions are created in an order that is neither newest nor oldest first, and bo's falls
  // between ann's two, so the full list must sort by time across accounts and not group by person.
  session(ann, "a-old", kAfter, "2026-02-01T00:00:00.000Z");
  session(bo, "b-mid", kAfter, "2026-02-15T00:00:00.000Z");
  session(ann, "a-new", kAfter, "2026-02-28T00:00:00.000Z");
  EXPECT_EQ(live_public_ids(kNow),
            (std::vector<std::string>{"pub-a-new", "pub-b-mid", "pub-a-old"}));

  auto mine = q_->list_user_sessions(ctx_, ann, kNow);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 2u);
  // The first row is ann's newest session. Each client text has its own value, so two columns
  // swapped between the insert, the column list and the struct would be caught.
  const ListUserSessionsRow& r = (*mine)[0];
  EXPECT_EQ(r.public_id, "pub-a-new");
  EXPECT_EQ(r.token_hash, "hash-a-new");
  EXPECT_EQ(r.user_agent, "Firefox");
  EXPECT_EQ(r.device_key, "dev");
  EXPECT_EQ(r.name, "Phone");
  EXPECT_EQ(r.product, "App");
  EXPECT_EQ(r.platform, "iOS");
  EXPECT_EQ(r.version, "1.2");
  EXPECT_EQ(r.model, "iPhone15,2");
  EXPECT_EQ(r.last_ip, "192.168.1.9");
  EXPECT_EQ(r.user_name, "ann");
  EXPECT_EQ(r.last_seen_at, "2026-02-28T00:00:00.000Z");

  // Renewal moves the session to the front and takes the new address.
  ASSERT_TRUE(q_->touch_session(ctx_, "2026-03-01T11:00:00.000Z", "2026-04-01T11:00:00.000Z",
                                "10.0.0.2", "hash-a-old")
                  .has_value());
  // The renewed last use, 1 March 11:00, is now later than the 28 February of a-new, so the
  // session moves from last to first.
  EXPECT_EQ(live_public_ids(kNow).front(), "pub-a-old");
  EXPECT_EQ(q_->get_session(ctx_, "hash-a-old", kNow)->last_ip, "10.0.0.2");
  // The values are not times, but no row has this hash, so nothing is stored and the call still
  // succeeds.
  EXPECT_TRUE(q_->touch_session(ctx_, "x", "y", "z", "no-such-hash").has_value());

  // A session's hash and public id are both unique.
  CreateSessionParams dup;
  dup.token_hash = "hash-a-new";
  dup.public_id = "pub-other";
  dup.user_id = ann;
  dup.expires_at = std::string(kAfter);
  auto st = q_->create_session(ctx_, dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is_unique_violation(st.error()));
  // The hash is now new and the public id is taken, so this second failure can come only from the
  // public id.
  dup.token_hash = "hash-other";
  dup.public_id = "pub-a-new";
  st = q_->create_session(ctx_, dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is_unique_violation(st.error()));
}

// Home's warm-up builds the most recently active people's Homes: the
// accounts come by the later of their sessions' last use and their last
// watch-state change, then those never active by name, at most as many as
// asked.
TEST_F(UserQueriesTest, AccountsComeMostRecentlyActiveFirst) {
  const int64_t ann = user("ann").id;
  const int64_t bo = user("Bo").id;
  const int64_t cid = user("cid").id;
  const int64_t dee = user("dee").id;
  const int64_t eve = user("eve").id;
  session(ann, "a-new", kAfter, "2026-03-01T10:00:00.000Z");
  // An older session added after the newer one: the ranking must use the latest use, not the last
  // row added.
  session(ann, "a-old", kAfter, "2026-03-01T08:00:00.000Z");
  session(cid, "c", kAfter, "2026-03-01T09:00:00.000Z");
  // dee watched after anyone's session was used; cid watched after hers.
  auto watched = [&](int64_t user_id, int64_t item, std::string_view at) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO watch_state (user_id, item_type, item_id, updated_at) "
                         "VALUES (?, 'movie', ?, ?)",
                         user_id, item, at)
                    .has_value());
  };
  watched(dee, 1, "2026-03-01T11:00:00.000Z");
  watched(cid, 2, "2026-03-01T10:30:00.000Z");
  // Likewise an earlier watch change after a later one; cid must still count as active at 10:30.
  watched(cid, 3, "2026-03-01T07:00:00.000Z");
  auto ids = [&](int64_t limit) {
    std::vector<int64_t> out;
    auto users = q_->list_users_last_active(ctx_, limit);
    EXPECT_TRUE(users.has_value()) << users.error().message();
    if (users)
      for (const User& u : *users) out.push_back(u.id);
    return out;
  };
  // dee ranks by her watch change at 11:00, cid by 10:30 since that is later than the 09:00
  // session, and ann by the 10:00 session. Bo and eve have neither, so they follow by name.
  EXPECT_EQ(ids(10), (std::vector<int64_t>{dee, cid, ann, bo, eve}));
  // The limit cuts after sorting, so it keeps the two most recent and not the two lowest numbers.
  EXPECT_EQ(ids(2), (std::vector<int64_t>{dee, cid}));
}

TEST_F(UserQueriesTest, EndingSessions) {
  int64_t ann = user("ann").id;
  int64_t bo = user("bo").id;
  for (const char* tag : {"a1", "a2", "a3"}) session(ann, tag, kAfter);
  session(bo, "b1", kAfter);

  ASSERT_TRUE(q_->delete_session(ctx_, "hash-a1").has_value());
  ASSERT_TRUE(q_->delete_session(ctx_, "hash-a1").has_value());  // already gone: no error
  ASSERT_TRUE(q_->delete_session_by_public_id(ctx_, "pub-a2").has_value());
  ASSERT_TRUE(q_->delete_session_by_public_id(ctx_, "pub-none").has_value());
  // a1 went by hash and a2 by public id; the unknown id removed nothing.
  EXPECT_EQ(live_public_ids(kNow), (std::vector<std::string>{"pub-a3", "pub-b1"}));

  for (const char* tag : {"a4", "a5"}) session(ann, tag, kAfter);
  // ann has a3, a4 and a5 at this point, and only a4 is kept.
  ASSERT_TRUE(q_->delete_user_sessions_except(ctx_, ann, "hash-a4").has_value());
  EXPECT_EQ(q_->list_user_sessions(ctx_, ann, kNow)->size(), 1u);
  // A hash that is none of the person's keeps none of them.
  ASSERT_TRUE(q_->delete_user_sessions_except(ctx_, ann, "hash-b1").has_value());
  EXPECT_TRUE(q_->list_user_sessions(ctx_, ann, kNow)->empty());

  // The call above left ann with no sessions, so a new one gives delete_user_sessions something to
  // remove. bo's session must survive it.
  session(ann, "a6", kAfter);
  ASSERT_TRUE(q_->delete_user_sessions(ctx_, ann).has_value());
  EXPECT_EQ(live_public_ids(kNow), (std::vector<std::string>{"pub-b1"}));
}

TEST_F(UserQueriesTest, DeletingAnAccountTakesItsSessionsPushSubscriptionsAndRestoreKeys) {
  int64_t ann = user("ann").id;
  int64_t bo = user("bo").id;
  session(ann, "a", kAfter);
  session(bo, "b", kAfter);
  // Each account gets one push subscription, one restore key and one link from that key to its
  // session, so every table holds exactly one row per person.
  for (auto [id, hash] : {std::pair{ann, "hash-a"}, std::pair{bo, "hash-b"}}) {
    // ?1 is numbered because it is used twice, as the public id and as the end of the endpoint,
    // which makes both differ between the accounts.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO push_subscriptions (public_id, user_id, session_hash, "
                         "endpoint, p256dh, auth, label, after_arrival, created_at) "
                         "VALUES (?1, ?2, ?3, 'https://push.test/' || ?1, 'k', 'a', 'l', 0, ?4)",
                         hash, id, hash, kNow)
                    .has_value());
    // ?1 serves as both the key's id and its user_id, so the link below can pass the account
    // number as key_id.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO restore_keys (id, user_id, credential_id, public_key, "
                         "algorithm, origin, rp_id) VALUES (?1, ?1, CAST(?2 AS BLOB), x'00', -7, "
                         "'o', 'r')",
                         id, hash)
                    .has_value());
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO restore_key_sessions (key_id, session_hash) VALUES (?, ?)",
                         id, hash)
                    .has_value());
  }

  ASSERT_TRUE(q_->delete_user(ctx_, ann).has_value());
  EXPECT_EQ(live_public_ids(kNow), (std::vector<std::string>{"pub-b"}));
  // Each table held two rows; the one left in each is bo's.
  EXPECT_EQ(count("push_subscriptions"), 1);
  EXPECT_EQ(count("restore_keys"), 1);
  EXPECT_EQ(count("restore_key_sessions"), 1);

  // Ending bo's session alone takes its subscription and its restore key.
  ASSERT_TRUE(q_->delete_session(ctx_, "hash-b").has_value());
  EXPECT_EQ(count("push_subscriptions"), 0);
  // bo's key was linked to this session alone, and it goes when the session does, while the
  // account itself stays.
  EXPECT_EQ(count("restore_keys"), 0);
  EXPECT_EQ(*q_->count_users(ctx_), 1);
}

}  // namespace
}  // namespace vc::db
