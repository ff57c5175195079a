/*
 * Runs the passkey statements against a migrated database, from storing keys through lookup,
 * rename, use and deletion to per-site checks and handles. Additions go through a fixture helper
 * that counts, looks for a duplicate and inserts in one transaction, so the two refusals tested
 * come from that helper and not from the statements. State builds up within a test: later counts
 * rely on the keys that earlier steps stored.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// Compared before the insert, so a tenth key passes at count 9 and an eleventh is refused at 10.
constexpr int64_t kPasskeyLimit = 10;

class PasskeyQueriesTest : public testing::MigratedDb {
 protected:
  // The credential id is the given number followed by 0xff, so two calls with the same number
  // clash whatever the person or site. aaguid stays unset here and reads back as empty bytes.
  static CreatePasskeyParams key(std::string_view public_id, int64_t user, uint8_t credential,
                                 std::string_view site = "media.home") {
    CreatePasskeyParams p;
    p.public_id = std::string(public_id);
    p.user_id = user;
    p.credential_id = {credential, 0xff};
    p.public_key = {1, 2, 3};
    p.rp_id = std::string(site);
    p.origin = fmt::format("https://{}", site);
    p.transports = "internal,hybrid";
    p.name = "Passkey";
    return p;
  }

  // The sign-in service's addition, in its one transaction; the new passkey.
  Result<Passkey> add(const CreatePasskeyParams& p) {
    // Filled inside the lambda, which can return a Status but no row; a failed transaction leaves
    // through TRY before this is returned.
    Passkey out;
    TRY(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      if (TRY(tx.count_user_passkeys(ctx_, p.user_id)) >= kPasskeyLimit)
        return std::unexpected(Error(ErrorKind::Conflict, "too many passkeys"));
      // Finding a row is the refusal here. Of the errors, kNoRows alone lets the addition go on;
      // another one is passed up, so a failed read is not taken for a free credential.
      auto stored = tx.get_passkey_by_credential(ctx_, p.credential_id);
      if (stored) return std::unexpected(Error(ErrorKind::Conflict, "passkey already stored"));
      if (!stored.error().is(kNoRows)) return std::unexpected(stored.error());
      TRY(tx.create_passkey(ctx_, p));
      out = TRY(tx.get_user_passkey(ctx_, p.public_id, p.user_id));
      return vc::ok();
    }));
    return out;
  }
};

TEST_F(PasskeyQueriesTest, AdditionsAndAnotherAccountsReach) {
  const int64_t ann = person("ann"), bob = person("bob");
  const Passkey first = *add(key("aaaaaaaaaaaaaaaa", ann, 1));
  EXPECT_EQ(first.aaguid, Bytes{});
  EXPECT_EQ(first.transports, "internal,hybrid");
  EXPECT_FALSE(first.last_used_at.has_value());
  EXPECT_EQ(add(key("bbbbbbbbbbbbbbbb", bob, 1)).error().message(), "passkey already stored");
  // Same millisecond: listed by id.
  CreatePasskeyParams second = key("cccccccccccccccc", ann, 2, "media.tail");
  second.aaguid = Bytes{9, 9};
  ASSERT_TRUE(add(second));
  // Levels the times after both inserts, so the order checked below can come from the id alone.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE passkeys SET created_at = '2026-01-01T00:00:00.000Z'"));
  const auto all = *q_->list_user_passkeys(ctx_, ann);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].id, all[1].id);
  EXPECT_EQ(all[1].aaguid, (Bytes{9, 9}));
  EXPECT_EQ(q_->list_user_passkeys_for_site(ctx_, ann, "media.tail")->size(), 1u);
  EXPECT_EQ(*q_->count_user_passkeys_for_site(ctx_, ann, "media.home"), 1);
  // Ann holds credentials 1 and 2, and numbers 3 to 10 bring her to ten.
  for (int i = 3; i <= 10; ++i)
    ASSERT_TRUE(add(key(fmt::format("k{:015}", i), ann, static_cast<uint8_t>(i))));
  EXPECT_EQ(add(key("zzzzzzzzzzzzzzzz", ann, 99)).error().message(), "too many passkeys");
  EXPECT_EQ(*q_->count_user_passkeys(ctx_, ann), 10);

  // Bob cannot reach Ann's passkey, even with its public id.
  EXPECT_TRUE(q_->get_user_passkey(ctx_, first.public_id, bob).error().is(kNoRows));
  // A wrong account is not an error for rename or delete: the statement matches nothing and
  // reports 0 rows.
  EXPECT_EQ(*q_->rename_passkey(ctx_, "Mine", first.public_id, bob), 0);
  EXPECT_EQ(*q_->delete_passkey(ctx_, first.public_id, bob), 0);
  EXPECT_EQ(*q_->rename_passkey(ctx_, "Phone", first.public_id, ann), 1);
  EXPECT_EQ(q_->get_passkey_by_credential(ctx_, first.credential_id)->name, "Phone");

  // Takes the row id, not the public id, and the true passed here reads back as 1.
  ASSERT_TRUE(q_->touch_passkey(ctx_, 7, true, first.id));
  const Passkey used = *q_->get_user_passkey(ctx_, first.public_id, ann);
  EXPECT_EQ(used.sign_count, 7);
  EXPECT_EQ(used.backup_state, 1);
  EXPECT_TRUE(used.last_used_at.has_value());

  // Bob's earlier try with this public id was refused before its insert, so the id is still free.
  ASSERT_TRUE(add(key("bbbbbbbbbbbbbbbb", bob, 50)));
  auto counts = *q_->count_passkeys_by_user(ctx_);
  // The statement promises no order. Sorting by account puts Ann first, as she was created first.
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.user_id < b.user_id; });
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].passkeys, 10);
  EXPECT_EQ(counts[1].passkeys, 1);
  EXPECT_EQ(*q_->delete_passkey(ctx_, first.public_id, ann), 1);
  // Ten keys less the one just deleted leave nine; a repeat finds none and still succeeds with 0.
  EXPECT_EQ(*q_->delete_user_passkeys(ctx_, ann), 9);
  EXPECT_EQ(*q_->delete_user_passkeys(ctx_, ann), 0);
}

TEST_F(PasskeyQueriesTest, SitesAndHandles) {
  const int64_t ann = person("ann"), bob = person("bob");
  ASSERT_TRUE(add(key("aaaaaaaaaaaaaaaa", bob, 1, "old.site")));
  EXPECT_TRUE(*q_->site_has_passkeys(ctx_, "old.site"));
  EXPECT_FALSE(*q_->site_has_passkeys(ctx_, "media.home"));
  // Deleting the account takes its passkeys along, which shows as the site having none left.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM users WHERE id = ?", bob));
  EXPECT_FALSE(*q_->site_has_passkeys(ctx_, "old.site"));

  EXPECT_TRUE(q_->get_passkey_handle(ctx_, ann).error().is(kNoRows));
  ASSERT_TRUE(q_->create_passkey_handle(ctx_, ann, Bytes(32, 1)));
  // The second handle is passed over without an error, so success does not mean the given bytes
  // were stored.
  ASSERT_TRUE(q_->create_passkey_handle(ctx_, ann, Bytes(32, 2)));
  EXPECT_EQ(*q_->get_passkey_handle(ctx_, ann), Bytes(32, 1));
  const int64_t cy = person("cy");
  // A clash on the handle itself, held by another account, does fail.
  EXPECT_TRUE(is_unique_violation(q_->create_passkey_handle(ctx_, cy, Bytes(32, 1)).error()));
}

}  // namespace
}  // namespace vc::db
