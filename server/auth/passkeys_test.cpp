// The passkey part of the sign-in service over a migrated database, the
// software authenticator and the fake clock.
#include "auth/passkeys.h"

#include <gtest/gtest.h>

#include "auth/throttled.h"
#include "base/json.h"
#include "db/catalogue_test_db.h"
#include "netguard/guard.h"
#include "passkey/soft_authenticator.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;
using passkey::testing::SoftAuthenticator;

// Cheap hashing (1 MiB, one pass, one lane) keeps each create_user and password confirmation in
// these tests fast.
constexpr HashParams kCheap{1024, 1, 1};
constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kOrigin = "https://media.example.org";
// The id is the bare host and the origin adds the scheme, so an origin on another port can share
// this id and still be another origin.
const passkey::Site kSite{.id = "media.example.org", .origin = std::string(kOrigin)};

// One service with Ann signed in from a browser. The helpers play the client's side: they take the
// challenge out of the started options, let the software authenticator answer it, and hand the
// reply to the finishing call.
class PasskeysTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    service_ = std::make_unique<Service>(
        *q_, clock_, ServiceOptions{.hash_params = kCheap, .passkeys = PasskeyPart{}});
    // Borrowed from the service, so it is valid only while service_ lives.
    pk_ = service_->passkeys();
    // Ann is signed in but not yet confirmed; a test that adds a passkey calls confirm first.
    ann_ = sign_in(service_->create_user(ctx_, "Ann", kPassword, false)->id);
  }
  // The start limit and the sign-in lock go by address, so a context from another address has
  // counts of its own.
  Context from(std::string_view ip) {
    netguard::Info info;
    info.ip = netguard::parse_hop(ip);
    return netguard::new_context(ctx_, info);
  }
  // Each call makes a session of its own, so one person can hold several sign-ins, each with its
  // own kind and its own confirmation.
  User sign_in(int64_t id, std::string kind = "browser") {
    Grant g = service_->create_session(ctx_, id, {.kind = kind}).value();
    return service_->validate_session(ctx_, g.token).value();
  }
  // Returns void because a fatal gtest assertion can only be used in a void function.
  void confirm(const User& u) { ASSERT_TRUE(service_->confirm_password(ctx_, kPassword, u)); }
  // Only the challenge is filled in, read from the options as a browser would read it.
  static passkey::SessionData session_of(const PasskeyOptions& o) {
    return passkey::SessionData{.challenge = SoftAuthenticator::challenge_of(o.options)};
  }
  std::string registration(const SoftAuthenticator& a, const PasskeyOptions& o) {
    return a.encode(a.registration(kSite, session_of(o)));
  }
  // A refusal at the start comes back in the same way as one at the finish, so a caller checks a
  // single error for the whole ceremony. Each call also uses up one start of ip_'s limit.
  Result<db::Passkey> add(const User& u, const SoftAuthenticator& a, std::string_view name = "") {
    auto o = pk_->start_add(ip_, kOrigin, u);
    if (!o) return fail(o.error());
    return pk_->finish_add(ip_, kOrigin, o->token, name, u, registration(a, *o));
  }
  // Reads the stored handle, so the callers add a passkey for the person first.
  std::string handle_of(const User& u) {
    auto h = q_->get_passkey_handle(ctx_, u.id).value();
    return std::string(h.begin(), h.end());
  }
  // A sign-in reply for the started ceremony o.
  std::string assertion(const SoftAuthenticator& a, const PasskeyOptions& o, const User& u,
                        uint32_t count) {
    auto as = a.assertion(kSite, session_of(o), handle_of(u));
    as.count = count;
    return a.encode(as);
  }
  // The empty Client gives a grant of kind "browser".
  Result<PasskeySignIn> sign_in_with(const SoftAuthenticator& a, const User& u, uint32_t count) {
    auto o = pk_->start_sign_in(ip_, kOrigin).value();
    return pk_->finish_sign_in(ip_, kOrigin, o.token, assertion(a, o, u, count), {});
  }
  // Reads the row itself, not the sign-in's result, to show which counter was kept.
  int64_t stored_count(const SoftAuthenticator& a) {
    db::Bytes id(a.credential_id().begin(), a.credential_id().end());
    return q_->get_passkey_by_credential(ctx_, id)->sign_count;
  }

  // Declared before service_, so it is destroyed after the service that uses it.
  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
  Passkeys* pk_ = nullptr;
  User ann_;
  // This initializer runs at construction, before SetUp, and takes ctx_ as the base class built
  // it.
  Context ip_ = from("203.0.113.9");
};

TEST_F(PasskeysTest, AddNeedsABrowserAndAConfirmationAtStartAndFinish) {
  SoftAuthenticator a;
  EXPECT_TRUE(pk_->start_add(ip_, kOrigin, ann_).error().is(kConfirmFirst));
  User device = sign_in(ann_.id, "device");
  confirm(device);
  // This sign-in is confirmed, so the refusal comes from its kind alone.
  EXPECT_TRUE(pk_->start_add(ip_, kOrigin, device).error().is(kBrowserOnly));

  confirm(ann_);
  auto o = pk_->start_add(ip_, kOrigin, ann_).value();
  // The confirmation holds for ten minutes. At 9:59 the second start is still allowed; two seconds
  // later, at 10:01, its ceremony is live but the confirmation has run out.
  clock_.advance(10min - 1s);  // the confirmation runs out before the finish
  auto o2 = pk_->start_add(ip_, kOrigin, ann_).value();
  clock_.advance(2s);
  EXPECT_TRUE(pk_->finish_add(ip_, kOrigin, o2.token, "", ann_, registration(a, o2))
                  .error()
                  .is(kConfirmFirst));
  // The confirmation has lapsed here too, yet the answer is the missing ceremony, so that is
  // looked at first.
  EXPECT_TRUE(pk_->finish_add(ip_, kOrigin, o.token, "", ann_, registration(a, o))
                  .error()
                  .is(kCeremonyGone));
  EXPECT_EQ(q_->count_user_passkeys(ctx_, ann_.id).value(), 0);
}

TEST_F(PasskeysTest, NamesAreClippedOrDefaulted) {
  confirm(ann_);
  struct Case {
    std::string given;
    std::string stored;
  };
  // The first name shows why it is trimmed twice: 63 letters, two spaces and "tail" cut to 64
  // leave 63 letters and one space, which the second trim removes. A blank name becomes "Passkey".
  const Case cases[] = {
      {std::string(63, 'a') + "  tail", std::string(63, 'a')},
      {std::string(70, 'b'), std::string(64, 'b')},
      {"   ", "Passkey"},
      {"  Laptop  ", "Laptop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A new authenticator for each case, since a credential can be stored only once; the four rows
    // stay well under the limit of ten.
    SoftAuthenticator a;
    auto row = add(ann_, a, c.given);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->name, c.stored);
    EXPECT_EQ(row->rp_id, "media.example.org");
    EXPECT_EQ(row->origin, kOrigin);
  }
}

TEST_F(PasskeysTest, TheTenthPasskeyIsTheLastAndRacingAddsStopAtIt) {
  confirm(ann_);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(add(ann_, SoftAuthenticator()));
  // Two adds past the start at 9 passkeys: the second insert is refused.
  User other_tab = sign_in(ann_.id);
  // The second sign-in does not share the first one's confirmation.
  confirm(other_tab);
  SoftAuthenticator a, b;
  // Both starts see nine rows and pass, so the limit has to hold again at the finish: the first
  // finish stores the tenth passkey and the second is refused although its reply is good.
  auto oa = pk_->start_add(ip_, kOrigin, ann_).value();
  auto ob = pk_->start_add(ip_, kOrigin, other_tab).value();
  ASSERT_TRUE(pk_->finish_add(ip_, kOrigin, oa.token, "", ann_, registration(a, oa)));
  auto second = pk_->finish_add(ip_, kOrigin, ob.token, "", other_tab, registration(b, ob));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kPasskeyLimit)) << second.error().message();
  EXPECT_TRUE(pk_->start_add(ip_, kOrigin, ann_).error().is(kPasskeyLimit));
  EXPECT_EQ(q_->count_user_passkeys(ctx_, ann_.id).value(), 10);
}

TEST_F(PasskeysTest, ACredentialOnAnotherAccountIsTaken) {
  confirm(ann_);
  SoftAuthenticator a;
  ASSERT_TRUE(add(ann_, a));
  User bo = sign_in(service_->create_user(ctx_, "Bo", kPassword, false)->id);
  // With Bo confirmed, only the credential itself can be the reason for the refusal.
  confirm(bo);
  EXPECT_TRUE(add(bo, a).error().is(kPasskeyTaken));
  EXPECT_EQ(q_->count_user_passkeys(ctx_, bo.id).value(), 0);
}

TEST_F(PasskeysTest, TheSiteCacheFollowsAddsAndRemovals) {
  // This answer, false, goes into the cache. Had the add below not cleared it, the next lookup
  // would still say false. The port is not part of the cached name, and neither is letter case.
  EXPECT_FALSE(pk_->site_has_passkeys(ctx_, "media.example.org:443"));
  confirm(ann_);
  auto row = add(ann_, SoftAuthenticator()).value();
  EXPECT_TRUE(pk_->site_has_passkeys(ctx_, "Media.Example.org"));
  EXPECT_FALSE(pk_->site_has_passkeys(ctx_, "203.0.113.9"));
  // Counted by host name: port 8443 finds the passkey that was made on the default port.
  EXPECT_EQ(pk_->passkeys_here(ctx_, ann_.id, "media.example.org:8443").value(), 1);
  ASSERT_TRUE(pk_->remove(ip_, row.public_id, ann_));
  EXPECT_FALSE(pk_->site_has_passkeys(ctx_, "media.example.org"));
}

// The 7 is the telling step: it is above the 5 just sent but below the stored 10, so it must still
// be flagged. Had the 5 been stored, the 7 would have passed as progress.
TEST_F(PasskeysTest, SignInKeepsTheLargerCounterInEitherOrder) {
  confirm(ann_);
  SoftAuthenticator a;
  ASSERT_TRUE(add(ann_, a));
  struct Step {
    uint32_t sent;
    bool back;
    int64_t stored;
  };
  // A clone's lower counter warns but must not lower the stored one, or
  // the next clone signal would be hidden.
  for (Step s : {Step{10, false, 10}, Step{5, true, 10}, Step{7, true, 10}, Step{11, false, 11}}) {
    SCOPED_TRACE(s.sent);
    auto done = sign_in_with(a, ann_, s.sent);
    // A counter that went back does not refuse the sign-in; it is only reported in counter_back.
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->counter_back, s.back);
    EXPECT_EQ(done->user.name, "Ann");
    EXPECT_EQ(done->grant.kind, "browser");
    EXPECT_EQ(stored_count(a), s.stored);
  }
}

TEST_F(PasskeysTest, RefusedSignInsCountUnknownOnesApart) {
  confirm(ann_);
  SoftAuthenticator a;
  ASSERT_TRUE(add(ann_, a));
  // Never registered, so its credential is unknown even though the reply carries Ann's handle.
  SoftAuthenticator stranger;
  auto o = pk_->start_sign_in(ip_, kOrigin).value();
  auto unknown = pk_->finish_sign_in(ip_, kOrigin, o.token, assertion(stranger, o, ann_, 1), {});
  EXPECT_TRUE(unknown.error().is(kNoPasskeyHere));
  EXPECT_TRUE(unknown.error().message().starts_with("invalid name or password: "));

  // The same passkey from another origin of its host: refused, not unknown.
  const std::string other = "https://media.example.org:8443";
  auto o2 = pk_->start_sign_in(ip_, other).value();
  // The same id with another port: the credential is found, but its origin does not match.
  passkey::Site other_site{.id = kSite.id, .origin = other};
  auto as = a.assertion(other_site, session_of(o2), handle_of(ann_));
  auto wrong_origin = pk_->finish_sign_in(ip_, other, o2.token, a.encode(as), {});
  EXPECT_TRUE(wrong_origin.error().is(kInvalidCredentials));

  // Failures count as failed password sign-ins do: the address locks.
  for (int i = 0; i < 19; ++i) {
    auto oi = pk_->start_sign_in(ip_, kOrigin).value();
    auto as2 = a.assertion(kSite, session_of(oi), handle_of(ann_));
    as2.break_signature = true;
    EXPECT_TRUE(pk_->finish_sign_in(ip_, kOrigin, oi.token, a.encode(as2), {})
                    .error()
                    .is(kInvalidCredentials));
  }
  EXPECT_GT(service_->sign_in_lock(ip_), Duration::zero());
  // Only 22 starts have been made from this address, under the limit of 60, so this refusal comes
  // from the lock.
  EXPECT_TRUE(pk_->start_sign_in(ip_, kOrigin).error().is(ErrorKind::Throttled));
  EXPECT_EQ(service_->sign_in_lock(from("198.51.100.1")), Duration::zero());
}

TEST_F(PasskeysTest, AFailingDatabaseIsNoWrongPasskeyAndCountsNothing) {
  confirm(ann_);
  SoftAuthenticator a;
  ASSERT_TRUE(add(ann_, a));
  // Read before the table is dropped, because handle_of needs that table.
  std::string handle = handle_of(ann_);
  ASSERT_TRUE(q_->exec(ctx_, "DROP TABLE passkey_handles"));
  // 25 tries are more than the 21 failures that lock an address in the test above, so no lock at
  // the end means that none was counted.
  for (int i = 0; i < 25; ++i) {
    auto o = pk_->start_sign_in(ip_, kOrigin).value();
    auto as = a.assertion(kSite, session_of(o), handle);
    auto got = pk_->finish_sign_in(ip_, kOrigin, o.token, a.encode(as), {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is(kInvalidCredentials));
    EXPECT_FALSE(got.error().is(ErrorKind::Unauthenticated)) << got.error().message();
  }
  EXPECT_EQ(service_->sign_in_lock(ip_), Duration::zero());
}

TEST_F(PasskeysTest, ConfirmationByPasskeyAndTheUnverifiedOne) {
  confirm(ann_);
  SoftAuthenticator a;
  ASSERT_TRUE(add(ann_, a));
  // A device sign-in cannot add passkeys, but it can confirm itself with one.
  User device = sign_in(ann_.id, "device");
  for (int i = 0; i < 25; ++i) {
    auto o = pk_->start_confirm(ip_, kOrigin, device).value();
    auto as = a.assertion(kSite, session_of(o), handle_of(ann_));
    // Clears the one flag that says the person was verified and leaves the rest of the reply good.
    as.flags &= ~passkey::testing::kUv;
    EXPECT_TRUE(pk_->finish_confirm(ip_, kOrigin, o.token, device, a.encode(as))
                    .error()
                    .is(passkey::kNotVerified));
  }
  EXPECT_EQ(service_->sign_in_lock(ip_), Duration::zero());  // not counted
  auto o = pk_->start_confirm(ip_, kOrigin, device).value();
  auto done = pk_->finish_confirm(ip_, kOrigin, o.token, device, assertion(a, o, ann_, 3));
  ASSERT_TRUE(done) << done.error().message();
  // The confirmation belongs to the device's sign-in; Ann's browser was confirmed by password.
  auto c = service_->confirmation(device);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->by_passkey);
  // No passkey at this origin: nothing to confirm with.
  EXPECT_TRUE(pk_->start_confirm(ip_, "https://media.example.org:8443", device)
                  .error()
                  .is(kPasskeyNotFound));
}

TEST_F(PasskeysTest, RemovalForgetsConfirmationsAndPendingCeremonies) {
  confirm(ann_);
  SoftAuthenticator a, b;
  auto row = add(ann_, a).value();
  // The second passkey stays on the account and signs the pending confirmation below, so
  // kCeremonyGone there comes from the removal dropping the ceremony, not from a missing passkey.
  ASSERT_TRUE(add(ann_, b));
  auto pending_add = pk_->start_add(ip_, kOrigin, ann_).value();
  auto pending_confirm = pk_->start_confirm(ip_, kOrigin, ann_).value();
  User device = sign_in(ann_.id, "device");
  // Both refusals leave the row as it was; the browser removes it next.
  EXPECT_TRUE(pk_->remove(ip_, row.public_id, device).error().is(kBrowserOnly));
  EXPECT_TRUE(pk_->rename(ip_, row.public_id, "x", device).error().is(kBrowserOnly));
  ASSERT_TRUE(pk_->remove(ip_, row.public_id, ann_));
  EXPECT_FALSE(service_->confirmed(ann_));
  EXPECT_TRUE(pk_->finish_confirm(ip_, kOrigin, pending_confirm.token, ann_,
                                  assertion(b, pending_confirm, ann_, 1))
                  .error()
                  .is(kCeremonyGone));
  (void)pending_add;
  EXPECT_TRUE(pk_->remove(ip_, row.public_id, ann_).error().is(kPasskeyNotFound));
}

TEST_F(PasskeysTest, RenameRules) {
  confirm(ann_);
  auto row = add(ann_, SoftAuthenticator()).value();
  User bo = sign_in(service_->create_user(ctx_, "Bo", kPassword, false)->id);
  // Unlike adding, renaming refuses a blank or overlong name instead of replacing or cutting it.
  EXPECT_TRUE(pk_->rename(ip_, row.public_id, "  ", ann_).error().is(ErrorKind::Invalid));
  EXPECT_TRUE(
      pk_->rename(ip_, row.public_id, std::string(65, 'x'), ann_).error().is(ErrorKind::Invalid));
  // Another person's passkey gets the same answer as one that does not exist, so Bo learns nothing
  // about it.
  EXPECT_TRUE(pk_->rename(ip_, row.public_id, "Mine", bo).error().is(kPasskeyNotFound));
  EXPECT_EQ(pk_->rename(ip_, row.public_id, " Phone ", ann_)->name, "Phone");
}

TEST_F(PasskeysTest, TheSixtyFirstStartIsThrottled) {
  // None of these ceremonies is finished; the start alone is what counts.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(pk_->start_sign_in(ip_, kOrigin));
  auto refused = pk_->start_sign_in(ip_, kOrigin);
  ASSERT_FALSE(refused);
  const auto* t = refused.error().as<ThrottledDetail>();
  ASSERT_TRUE(t);
  // The detail's text tells this limit apart from the lock for failed sign-ins, which is a
  // Throttled error as well.
  EXPECT_EQ(t->what, "passkey attempts from this address");
  EXPECT_TRUE(pk_->start_sign_in(from("198.51.100.1"), kOrigin));
  clock_.advance(10min);
  EXPECT_TRUE(pk_->start_sign_in(ip_, kOrigin));
}

TEST_F(PasskeysTest, SitesAndTheSwitch) {
  EXPECT_TRUE(pk_->start_sign_in(ip_, "http://media.example.org").error().is(passkey::kNeedHttps));
  // localhost is the caller's own machine only when it is reached directly.
  EXPECT_TRUE(pk_->start_sign_in(ip_, "http://localhost:27587").error().is(passkey::kNeedHttps));
  EXPECT_TRUE(pk_->start_sign_in(from("127.0.0.1"), "http://localhost:27587"));
  netguard::Info proxied;
  proxied.ip = netguard::parse_hop("127.0.0.1");
  // The address is loopback, but behind a proxy the browser may be on another machine, so
  // localhost is refused.
  proxied.proxied = true;
  EXPECT_TRUE(pk_->start_sign_in(netguard::new_context(ctx_, proxied), "http://localhost:27587")
                  .error()
                  .is(passkey::kNeedHttps));

  // A second passkey part over the same service and database, so only the switch differs. Starting
  // a ceremony is an error while off, but the two lookups simply answer false and 0.
  Passkeys off(*service_, *q_, clock_, true);
  EXPECT_TRUE(off.start_sign_in(ip_, kOrigin).error().is(kPasskeysOff));
  EXPECT_FALSE(off.site_has_passkeys(ctx_, "media.example.org"));
  EXPECT_EQ(off.passkeys_here(ctx_, ann_.id, "media.example.org").value(), 0);
}

}  // namespace
}  // namespace vc::auth
