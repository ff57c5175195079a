/*
 * Exercises the restore key queries the way a sign-in flow combines them: enrolling a key for a
 * session, linking further sessions, and ending the key through any of them. A helper performs the
 * enrolment as one transaction, and the tests then inspect keys and links through the queries or
 * direct counts. Time comes from a fake clock, so session expiry can be placed exactly on, before
 * or after the moment asked about.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::db {
namespace {

class RestoreKeyQueriesTest : public testing::MigratedDb {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the person added next is stored in the database it
    // prepares.
    MigratedDb::SetUp();
    ann_ = person("ann");
    now_ = format_time(clock_.now());
    // A day ahead of the fake clock, so sessions given this expiry count as live throughout a
    // test.
    live_ = format_time(clock_.now().add(std::chrono::hours(24)));
  }

  // The number alone decides both the credential id and the public key. key(ann_, 1) and key(bob,
  // 1) therefore clash on the credential and differ just in their owner.
  static CreateRestoreKeyParams key(int64_t user, uint8_t credential) {
    return {user, {credential, 7}, {0x30, credential}, -7, "android:apk-key-hash:abc", "vc", 0};
  }

  // The sign-in service's enrolment for the device sign-in that asks.
  Status enrol(const CreateRestoreKeyParams& p, std::string_view session_hash) {
    // Lookup, checks and writes share one transaction, and the checks come before the first write,
    // so a refused enrolment has changed nothing.
    return q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      auto stored = tx.get_restore_key_by_credential(ctx_, p.credential_id);
      // No row is the normal case of a new key; any other error ends the enrolment.
      if (!stored && !stored.error().is(kNoRows)) return std::unexpected(stored.error());
      // A stored credential may be enrolled again only with the same owner, public key, origin and
      // rp_id. The algorithm and counter are not compared.
      if (stored && (stored->user_id != p.user_id || stored->public_key != p.public_key ||
                     stored->origin != p.origin || stored->rp_id != p.rp_id))
        return std::unexpected(Error(ErrorKind::Conflict, "key belongs elsewhere"));
      TRY(tx.delete_other_restore_keys_of_session(ctx_, session_hash, p.credential_id));
      // A known key keeps its row and id, so enrolling it from a second session adds a link
      // instead of a second key.
      const int64_t id = stored ? stored->id : TRY(tx.create_restore_key(ctx_, p));
      return tx.link_restore_key_session(ctx_, id, session_hash);
    });
  }

  int64_t links() {
    return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM restore_key_sessions");
  }

  vc::testing::FakeClock clock_;
  int64_t ann_ = 0;
  std::string now_, live_;
};

TEST_F(RestoreKeyQueriesTest, AKeyEndsWithAnyOfItsSignIns) {
  session(ann_, "hash-a", "aaaaaaaaaaaaaaaa", live_);
  session(ann_, "hash-b", "bbbbbbbbbbbbbbbb", live_);
  const auto k = key(ann_, 1);
  ASSERT_TRUE(enrol(k, "hash-a"));
  // Signing a new phone in with the key: the key is read again, a device
  // session is made, the counter stored and the new sign-in linked.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // Read inside the transaction, so the liveness check and the writes that rely on it belong
    // together.
    const RestoreKey live = TRY(tx.get_live_restore_key(ctx_, k.credential_id, now_));
    TRY(tx.exec(ctx_,
                "INSERT INTO sessions (token_hash, user_id, expires_at, public_id, kind) "
                "VALUES ('hash-b2', ?, ?, 'cccccccccccccccc', 'device')",
                ann_, live_));
    TRY(tx.touch_restore_key(ctx_, 5, live.id));
    TRY(tx.link_restore_key_session(ctx_, live.id, "hash-b2"));
    return tx.link_restore_key_session(ctx_, live.id, "hash-b2");  // twice: one row
  }));
  // One link for hash-a and one for hash-b2; the repeated link added none, and hash-b holds no key
  // yet.
  EXPECT_EQ(links(), 2);
  const RestoreKey used = *q_->get_restore_key_by_credential(ctx_, k.credential_id);
  EXPECT_EQ(used.sign_count, 5);
  EXPECT_TRUE(used.last_used_at.has_value());
  auto hashes = *q_->list_user_restore_key_sessions(ctx_, ann_);
  // The query promises no order, so the hashes are sorted before comparing.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{"hash-a", "hash-b2"}));

  // Signing the old phone out ends the key, and its link to the new one.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM sessions WHERE token_hash = 'hash-a'"));
  EXPECT_TRUE(q_->get_restore_key_by_credential(ctx_, k.credential_id).error().is(kNoRows));
  // The link of hash-b2 is gone too, although its own session was not deleted: ending one sign-in
  // ends the key for all of them.
  EXPECT_EQ(links(), 0);
  EXPECT_TRUE(q_->list_restore_key_sessions(ctx_)->empty());

  // Revoking a sign-in by its public id: the count of keys that went.
  ASSERT_TRUE(enrol(key(ann_, 2), "hash-b"));
  // Three cases of the count: an unknown session, a session with one key, and the same session
  // after its key has gone.
  EXPECT_EQ(*q_->delete_restore_key_of_session(ctx_, "dddddddddddddddd"), 0);
  EXPECT_EQ(*q_->delete_restore_key_of_session(ctx_, "bbbbbbbbbbbbbbbb"), 1);
  EXPECT_EQ(*q_->delete_restore_key_of_session(ctx_, "bbbbbbbbbbbbbbbb"), 0);
}

TEST_F(RestoreKeyQueriesTest, EnrolmentKeepsOneKeyPerSignIn) {
  const int64_t bob = person("bob");
  session(ann_, "hash-a", "aaaaaaaaaaaaaaaa", live_);
  session(ann_, "hash-b", "bbbbbbbbbbbbbbbb", live_);
  session(bob, "hash-bob", "cccccccccccccccc", live_);
  ASSERT_TRUE(enrol(key(ann_, 1), "hash-a"));
  ASSERT_TRUE(enrol(key(ann_, 1), "hash-a"));  // again: nothing new
  ASSERT_TRUE(enrol(key(ann_, 2), "hash-b"));
  // Bob presents the credential that Ann has stored, so the owner check refuses him before the
  // insert is tried.
  EXPECT_EQ(enrol(key(bob, 1), "hash-bob").error().message(), "key belongs elsewhere");
  auto moved = key(ann_, 1);
  // Same owner and credential with another public key: this is refused too, not treated as an
  // update.
  moved.public_key = {1};
  EXPECT_FALSE(enrol(moved, "hash-a").has_value());
  // Skips the enrolment checks to show that the table itself refuses a second row with this
  // credential id.
  EXPECT_TRUE(is_unique_violation(q_->create_restore_key(ctx_, key(bob, 1)).error()));

  // Sign-in A enrols key 2 (held by B): A's key 1 ends; key 2 stays with B.
  ASSERT_TRUE(enrol(key(ann_, 2), "hash-a"));
  EXPECT_TRUE(
      q_->get_restore_key_by_credential(ctx_, key(ann_, 1).credential_id).error().is(kNoRows));
  // Both links now point at key 2, one from each of Ann's sessions; key 1 took its link along.
  EXPECT_EQ(links(), 2);
  auto hashes = *q_->list_restore_key_sessions(ctx_);
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{"hash-a", "hash-b"}));
  EXPECT_TRUE(q_->list_user_restore_key_sessions(ctx_, bob)->empty());
}

TEST_F(RestoreKeyQueriesTest, OnlyLiveSignInsMakeAKeyUsable) {
  session(ann_, "hash-a", "aaaaaaaaaaaaaaaa", now_);  // expires right now
  const auto k = key(ann_, 1);
  ASSERT_TRUE(enrol(k, "hash-a"));
  EXPECT_TRUE(q_->get_restore_key_by_credential(ctx_, k.credential_id).has_value());
  // With expires_at equal to now the strict comparison fails, so the key exists but is not usable.
  // An unknown credential gives the same kNoRows, so a caller cannot tell the two apart.
  EXPECT_TRUE(q_->get_live_restore_key(ctx_, k.credential_id, now_).error().is(kNoRows));
  EXPECT_TRUE(q_->get_live_restore_key(ctx_, {9, 9}, now_).error().is(kNoRows));
  // One millisecond earlier the same session is still live, which pins the boundary and relies on
  // the text keeping milliseconds.
  const std::string before = format_time(clock_.now().add(-std::chrono::milliseconds(1)));
  EXPECT_TRUE(q_->get_live_restore_key(ctx_, k.credential_id, before).has_value());
}

}  // namespace
}  // namespace vc::db
