/*
 * Exercises the push subscription statements on a migrated database: replacing a row by its
 * endpoint, the limit for each person, the sender's list, and the deletes. subscribe() runs
 * delete, count and insert in one transaction, and people and sessions are created before it is
 * called, since a row hangs on both. Times are text taken once from a fake clock, so every row has
 * the same created_at and a session is either live for a day or ends exactly now.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::db {
namespace {

// Compared in subscribe() with the count read before the insert: nine rows let a tenth in, ten
// refuse the next.
constexpr int64_t kSubscriptionLimit = 10;

class PushSubscriptionQueriesTest : public testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    now_ = format_time(clock_.now());
    live_ = format_time(clock_.now().add(std::chrono::hours(24)));
  }

  // The subscribe route's transaction.
  Result<PushSubscription> subscribe(int64_t user, std::string_view session_hash,
                                     std::string_view endpoint, std::string_view public_id) {
    PushSubscription out;
    TRY(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      // The delete comes before the count so that a renewal frees its own place: with ten rows,
      // one of them renewed, the count is nine. A refusal after it rolls the delete back too.
      TRY(tx.delete_push_subscription_by_endpoint(ctx_, endpoint));
      if (TRY(tx.count_push_subscriptions(ctx_, user)) >= kSubscriptionLimit)
        return std::unexpected(Error(ErrorKind::Conflict, "too many subscriptions"));
      out = TRY(tx.insert_push_subscription(
          ctx_, {std::string(public_id), user, std::string(session_hash), std::string(endpoint),
                 "p256", "auth", "Firefox", 3, now_}));
      return vc::ok();
    }));
    return out;
  }

  vc::testing::FakeClock clock_;
  std::string now_, live_;
};

TEST_F(PushSubscriptionQueriesTest, ABrowserSubscribingAgainReplacesItsRow) {
  const int64_t ann = person("ann"), bob = person("bob");
  session(ann, "ann-browser", "aaaaaaaaaaaaaaaa", live_, "browser");
  session(bob, "bob-browser", "bbbbbbbbbbbbbbbb", live_, "browser");
  const PushSubscription first =
      *subscribe(ann, "ann-browser", "https://push.example/x", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(first.after_arrival, 3);
  EXPECT_EQ(first.created_at, now_);
  EXPECT_FALSE(first.last_used_at.has_value());
  // The same browser, now signed in as Bob: Ann's row goes, Bob's comes.
  const PushSubscription again =
      *subscribe(bob, "bob-browser", "https://push.example/x", "bbbbbbbbbbbbbbbb");
  // The first row was deleted before this insert. SQLite's plain rowid choice, one past the
  // largest present, could give its number out again; the test requires a higher one.
  EXPECT_GT(again.id, first.id);
  EXPECT_EQ(*q_->count_push_subscriptions(ctx_, ann), 0);
  EXPECT_EQ(q_->list_push_subscriptions(ctx_, bob)->size(), 1u);

  // The tenth is the last; a renewal of one of them is not counted twice.
  for (int i = 1; i < kSubscriptionLimit; ++i)
    ASSERT_TRUE(subscribe(bob, "bob-browser", fmt::format("https://push.example/{}", i),
                          fmt::format("b{:015}", i)));
  // Bob holds /x and /1 to /9, ten rows. The new endpoint deletes nothing, so the count stays at
  // ten and the insert is not reached.
  EXPECT_EQ(subscribe(bob, "bob-browser", "https://push.example/new", "cccccccccccccccc")
                .error()
                .message(),
            "too many subscriptions");
  ASSERT_TRUE(subscribe(bob, "bob-browser", "https://push.example/1", "dddddddddddddddd"));
  const auto list = *q_->list_push_subscriptions(ctx_, bob);
  ASSERT_EQ(list.size(), 10u);
  // The renewed row has the highest id and comes first, although all ten share one created_at.
  EXPECT_EQ(list[0].public_id, "dddddddddddddddd");

  // The public id alone does not delete: the row must belong to the given user, or 0 rows change.
  EXPECT_EQ(*q_->delete_push_subscription(ctx_, ann, "dddddddddddddddd"), 0);
  EXPECT_EQ(*q_->delete_push_subscription(ctx_, bob, "dddddddddddddddd"), 1);
  // Ending the sign-in ends its subscriptions.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM sessions WHERE token_hash = 'bob-browser'"));
  EXPECT_EQ(*q_->count_push_subscriptions(ctx_, bob), 0);
}

TEST_F(PushSubscriptionQueriesTest, TheSenderSeesLiveSignInsByPerson) {
  const int64_t ann = person("ann"), bob = person("bob");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 1 WHERE id = ?", ann));
  session(bob, "bob-1", "aaaaaaaaaaaaaaaa", live_, "browser");
  session(ann, "ann-1", "bbbbbbbbbbbbbbbb", live_, "browser");
  // Ends exactly at the time the sender's list is asked for, which already counts as expired.
  session(ann, "ann-expired", "cccccccccccccccc", now_, "browser");
  session(bob, "bob-2", "dddddddddddddddd", live_, "browser");
  const int64_t b1 = subscribe(bob, "bob-1", "https://p/b1", "b1b1b1b1b1b1b1b1")->id;
  const int64_t a1 = subscribe(ann, "ann-1", "https://p/a1", "a1a1a1a1a1a1a1a1")->id;
  ASSERT_TRUE(subscribe(ann, "ann-expired", "https://p/a2", "a2a2a2a2a2a2a2a2"));
  const int64_t b2 = subscribe(bob, "bob-2", "https://p/b2", "b2b2b2b2b2b2b2b2")->id;

  const auto rows = *q_->list_push_subscribers(ctx_, now_);
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // Ann's row leads although Bob's b1 was inserted before it: the rows are grouped by person, not
  // by insertion.
  EXPECT_EQ(ids, (std::vector<int64_t>{a1, b1, b2}));
  EXPECT_EQ(rows[0].is_admin, 1);
  EXPECT_EQ(rows[1].is_admin, 0);
  EXPECT_EQ(rows[1].endpoint, "https://p/b1");

  // Taken: cursor and time. Refused or nothing to send: the cursor only.
  ASSERT_TRUE(q_->advance_push_subscription(ctx_, 4, std::nullopt, a1));
  // Ann has two rows, newest first, so back() is a1, the one advanced.
  EXPECT_FALSE(q_->list_push_subscriptions(ctx_, ann)->back().last_used_at.has_value());
  ASSERT_TRUE(q_->advance_push_subscription(ctx_, 5, now_, a1));
  // A null time leaves the stored one alone: the cursor moves from 5 to 6 and last_used_at stays
  // at now_.
  ASSERT_TRUE(q_->advance_push_subscription(ctx_, 6, std::nullopt, a1));
  const auto ann_rows = *q_->list_push_subscriptions(ctx_, ann);
  EXPECT_EQ(ann_rows.back().after_arrival, 6);
  EXPECT_EQ(ann_rows.back().last_used_at, now_);
  ASSERT_TRUE(q_->delete_push_subscription_by_id(ctx_, b1));
  // Deleting an id that is already gone succeeds and changes nothing; a1 and b2 remain.
  ASSERT_TRUE(q_->delete_push_subscription_by_id(ctx_, b1));
  EXPECT_EQ(q_->list_push_subscribers(ctx_, now_)->size(), 2u);
  // The endpoint is new and Ann is under the limit, so the insert is reached and fails on the
  // public id a1 already has. The transaction hands that error back unchanged, still recognisable.
  EXPECT_TRUE(
      is_unique_violation(subscribe(ann, "ann-1", "https://p/new", "a1a1a1a1a1a1a1a1").error()));
}

}  // namespace
}  // namespace vc::db
