// The session side of the sign-in service: ending sessions one by one, by
// password change and with the account, the signed-in devices list,
// confirmations, the bot-check step and the reaper.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "auth/service.h"
#include "auth/throttled.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

// make() puts these parameters into each service it builds, so the many password hashes in these
// tests stay quick.
constexpr HashParams kCheap{1024, 1, 1};
constexpr std::string_view kPassword = "correct horse";

// Pairings that hand out the approvers given to them and note whose
// approvals were dropped.
class FakePairings final : public Pairings {
 public:
  // Each call is appended, so the tests compare the whole vector and would notice a repeated drop
  // or one for the wrong person.
  void drop_approved_by(int64_t user_id) override { dropped.push_back(user_id); }
  // The list is handed over once: std::exchange leaves an empty one behind, so a later pass has
  // nothing to end. The promise is set on exactly the second call, because setting a std::promise
  // twice throws.
  std::vector<std::string> take_expired() override {
    ++passes;
    if (passes == 2 && second_pass) second_pass->set_value();
    return std::exchange(expired, {});
  }
  std::vector<int64_t> dropped;
  std::vector<std::string> expired;
  int passes = 0;
  // Borrowed from the test that waits on it, and null elsewhere. It must outlive the passes that
  // may still set it.
  std::promise<void>* second_pass = nullptr;
};

// A service over a freshly migrated database and a fake clock, with Ann as an ordinary account and
// Bo as an administrator. Time moves only when a test advances the clock, so lifetimes can be
// checked to the millisecond.
class SessionsTest : public db::testing::MigratedDb {
 protected:
  // The base goes first because make() needs the database handle q_, and the accounts need the
  // service.
  void SetUp() override {
    MigratedDb::SetUp();
    service_ = make({});
    ann_ = service_->create_user(ctx_, "Ann", kPassword, false)->id;
    bo_ = service_->create_user(ctx_, "Bo", kPassword, true)->id;
  }
  // Builds a service with a new FakePairings, whose address is kept before ownership moves into
  // the options. From then on pairings_ refers to the newest service's fake, so assign the result
  // to service_ before using it. The accounts are in the database and carry over to the new
  // service.
  std::unique_ptr<Service> make(ServiceOptions o) {
    o.hash_params = kCheap;
    auto p = std::make_unique<FakePairings>();
    pairings_ = p.get();
    o.pairings_stand_in = std::move(p);
    return std::make_unique<Service>(*q_, clock_, std::move(o));
  }
  // A context as if the request came from this address. The home flag sets both trusted and home;
  // without it even a 192.168 address is not treated as home.
  Context from(std::string_view ip, bool home = false) {
    netguard::Info info;
    info.ip = netguard::parse_hop(ip);
    info.trusted = home;
    info.home = home;
    return netguard::new_context(ctx_, info);
  }
  // Signs a person in without a password, so it adds nothing to the sign-in failure counts. It
  // returns a value, which rules out ASSERT macros, so a failure is recorded with EXPECT and an
  // empty Grant comes back.
  Grant grant(int64_t user_id, std::string_view kind = "browser") {
    auto g = service_->create_session(from("192.168.1.5"), user_id, {.kind = std::string(kind)});
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g.value_or(Grant{});
  }
  bool alive(const Grant& g) { return service_->validate_session(ctx_, g.token).has_value(); }
  // The person a request signed in with g is.
  User user_of(const Grant& g) { return *service_->validate_session(ctx_, g.token); }
  // A failed query gives -1, which cannot be mistaken for an empty table when a test expects 0.
  int64_t rows(std::string_view sql) { return q_->query_one<int64_t>(ctx_, sql).value_or(-1); }

  // Declared before service_ and so destroyed after it, since the service is built on this clock.
  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
  // Owned by the service that make() built last; the pointer dangles once that service is gone.
  FakePairings* pairings_ = nullptr;
  int64_t ann_ = 0;
  int64_t bo_ = 0;
};

TEST_F(SessionsTest, SessionsAreStampedWithTheServicesClock) {
  // The fake clock is months away from the wall clock: a stamp from the
  // database's own "now" would show here, and would make a fresh session
  // look seen in the future (never renewed, listed out of order).
  Grant g = grant(ann_);
  auto list = service_->sessions(ctx_, ann_, "");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].created_at.unix_milli(), clock_.now().unix_milli());
  EXPECT_EQ((*list)[0].last_seen_at.unix_milli(), clock_.now().unix_milli());
  // 61 minutes after the stamp the session is due for renewal, which shows the stamp and the check
  // use the same clock.
  clock_.advance(61min);
  ASSERT_TRUE(service_->authenticate(ctx_, g.token)->renewed);
}

// Sessions start at 0h (Ann), 2h (Bo) and 4h (Ann twice), so newest first has one right order once
// the lapsed one is left out.
TEST_F(SessionsTest, TheListIsNewestFirstAndMarksTheCallersSession) {
  Grant old_ann = grant(ann_);
  clock_.advance(2h);
  Grant bo = grant(bo_, "device");
  clock_.advance(2h);
  Grant new_ann = grant(ann_);
  Grant lapsed = grant(ann_);
  // The expiry is set to exactly the present moment, and the session is still missing from the
  // list below: a session has lapsed at its expiry time, not just after it.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE sessions SET expires_at = ? WHERE public_id = ?",
                       db::format_time(clock_.now()), lapsed.session_id)
                  .has_value());
  // A restore key held by Bo's device.
  db::CreateRestoreKeyParams key{.user_id = bo_, .credential_id = {1, 2, 3}, .public_key = {4}};
  int64_t key_id = *q_->create_restore_key(ctx_, key);
  // The key is tied to the session by the SHA-256 hex of its token, not by the public id used
  // elsewhere.
  ASSERT_TRUE(q_->link_restore_key_session(ctx_, key_id, crypto::sha256_hex(bo.token)).has_value());

  // User id 0 lists the sessions of both people, and the token passed last decides which entry is
  // marked current.
  auto everyone = service_->sessions(ctx_, 0, old_ann.token);
  ASSERT_TRUE(everyone.has_value()) << everyone.error().message();
  std::vector<std::string> ids, names;
  for (const auto& s : *everyone) {
    ids.push_back(s.id);
    names.push_back(s.user_name);
  }
  EXPECT_EQ(ids, (std::vector{new_ann.session_id, bo.session_id, old_ann.session_id}));
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bo", "Ann"}));
  // Both arrays follow the expected order above: Ann's new session, Bo's device, Ann's old
  // session.
  const bool current[] = {false, false, true};
  const bool restore[] = {false, true, false};
  for (size_t i = 0; i < everyone->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*everyone)[i].current, current[i]);
    EXPECT_EQ((*everyone)[i].restore_key, restore[i]);
  }
  EXPECT_EQ((*everyone)[1].kind, "device");
  EXPECT_EQ((*everyone)[1].last_ip, "192.168.1.5");

  // Two of Ann's three sessions remain, as the lapsed one is left out here too. With an empty
  // token no entry is marked as the caller's.
  auto anns = service_->sessions(ctx_, ann_, "");
  ASSERT_TRUE(anns.has_value());
  ASSERT_EQ(anns->size(), 2u);
  EXPECT_FALSE((*anns)[0].current || (*anns)[1].current);
}

TEST_F(SessionsTest, RevokeEndsOneSessionAndOwnersOutliveExpiry) {
  Grant a = grant(ann_), b = grant(ann_);
  EXPECT_TRUE(service_->revoke(ctx_, "0123456789abcdef").has_value());  // unknown: no error
  auto unknown = service_->session_owner(ctx_, "0123456789abcdef");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is(kSessionNotFound));
  EXPECT_EQ(unknown.error().message(), "session not found");

  // 721 hours is 30 days and one hour, past the life of a browser session. The owner lookup
  // ignores expiry, so a lapsed session can still be traced to its person and revoked until
  // something deletes it.
  clock_.advance(721h);  // both lapsed, still stored
  EXPECT_FALSE(alive(a));
  EXPECT_EQ(*service_->session_owner(ctx_, a.session_id), ann_);
  ASSERT_TRUE(service_->revoke(ctx_, a.session_id).has_value());
  EXPECT_TRUE(service_->session_owner(ctx_, a.session_id).error().is(kSessionNotFound));
  // The second lapsed session is still found, so the revoke removed just the one it named.
  EXPECT_EQ(*service_->session_owner(ctx_, b.session_id), ann_);
}

TEST_F(SessionsTest, AChangeKeepsOnlyTheCallersSessionAndAResetKeepsNone) {
  Grant mine = grant(ann_), other = grant(ann_, "device"), bos = grant(bo_);
  // The token names the session to spare. Ann's device session ends, and Bo's is untouched because
  // the change is limited to one account.
  ASSERT_TRUE(service_->change_password(ctx_, ann_, "a new password", mine.token).has_value());
  EXPECT_TRUE(alive(mine));
  EXPECT_FALSE(alive(other));
  EXPECT_TRUE(alive(bos));
  EXPECT_EQ(pairings_->dropped, std::vector<int64_t>{ann_});
  // The account was created as "Ann", so this also shows that the name is matched without regard
  // to case.
  EXPECT_TRUE(service_->check_password(ctx_, "ann", "a new password").has_value());
  EXPECT_TRUE(service_->check_password(ctx_, "ann", kPassword).error().is(kInvalidCredentials));

  // A short password changes nothing at all.
  auto short_pw = service_->change_password(ctx_, ann_, "short", "");
  ASSERT_FALSE(short_pw.has_value());
  EXPECT_EQ(short_pw.error().message(), "password must be at least 8 characters");
  // No session was named to be kept, so this one still being alive shows that the refused change
  // ended nothing.
  EXPECT_TRUE(alive(mine));

  // Two passkeys with distinct ids, pk0 and pk1, so that the counts returned by the resets below
  // can be told apart.
  for (int i = 0; i < 2; ++i) {
    db::CreatePasskeyParams pk{.public_id = fmt::format("pk{}", i),
                               .user_id = ann_,
                               .credential_id = {static_cast<uint8_t>(i)},
                               .public_key = {9},
                               .rp_id = "home.example",
                               .origin = "https://home.example",
                               .name = "key"};
    ASSERT_TRUE(q_->create_passkey(ctx_, pk).has_value());
  }
  // The last argument says whether passkeys are removed as well, and the result is how many were:
  // 0 here with both kept, then 2 in the second reset. The sessions end in either case.
  auto kept = service_->reset_password(ctx_, ann_, "reset password", false);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, 0);
  EXPECT_FALSE(alive(mine));
  EXPECT_EQ(*q_->count_user_passkeys(ctx_, ann_), 2);
  EXPECT_EQ(*service_->reset_password(ctx_, ann_, "reset password", true), 2);
  EXPECT_EQ(*q_->count_user_passkeys(ctx_, ann_), 0);
  EXPECT_TRUE(alive(bos));
}

TEST_F(SessionsTest, APasswordChangedBetweenCheckAndGrantMakesNoSession) {
  bool changed = false;
  // The hook runs after the old password has been accepted and before the session is granted. It
  // reads service_ when called, so the service must be assigned before login() for the change to
  // go through the same instance as the sign-in.
  auto racing = make({.after_password_check = [&] {
    // The change takes its own slot beside the sign-in's and the grant
    // lock the sign-in has not taken yet.
    changed = service_->change_password(ctx_, ann_, "changed meanwhile", "").has_value();
  }});
  service_ = std::move(racing);
  auto r = service_->login(from("203.0.113.7"), "ann", kPassword, "", {});
  EXPECT_TRUE(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kInvalidCredentials));
  // The sign-in left no row behind, so a password that was right when checked but stale at the
  // grant gives no access.
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), 0);
}

TEST_F(SessionsTest, DeletingAnAccountEndsItsSessionsAndConfirmations) {
  Grant a = grant(ann_);
  // Confirmed first, so that there is a confirmation for the deletion to drop.
  ASSERT_TRUE(service_->confirm_password(from("192.168.1.5"), kPassword, user_of(a)).has_value());
  ASSERT_TRUE(service_->delete_user(ctx_, ann_).has_value());
  EXPECT_FALSE(alive(a));
  // The User is put together by hand because user_of() needs a live session, and the deletion has
  // just ended it.
  EXPECT_FALSE(service_->confirmed(User{.id = ann_, .sign_in_id = a.session_id}));
  EXPECT_EQ(pairings_->dropped, std::vector<int64_t>{ann_});
  EXPECT_TRUE(service_->validate_sign_in(ctx_, a.session_id).error().is(kNotSignedIn));
}

TEST_F(SessionsTest, ValidateSignInReadsTheLiveSessionByItsPublicId) {
  Grant g = grant(bo_, "device");
  auto u = service_->validate_sign_in(ctx_, g.session_id);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, bo_);
  EXPECT_EQ(u->name, "Bo");
  EXPECT_TRUE(u->is_admin);
  EXPECT_EQ(u->sign_in_id, g.session_id);
  // The session was made with kind "device", but this lookup leaves the kind empty, so callers
  // cannot learn it from here.
  EXPECT_EQ(u->kind, "");
  // 8761 hours is 365 days and one hour, by which time a device session has lapsed too.
  clock_.advance(8761h);
  EXPECT_TRUE(service_->validate_sign_in(ctx_, g.session_id).error().is(kNotSignedIn));
}

TEST_F(SessionsTest, ReapDeletesLapsedSessionsAndEndsApproversThatAskedToBeSignedOut) {
  Grant lapsing = grant(ann_);
  // Lapses the first session. The two below are created after the jump and are still live when the
  // reaper runs.
  clock_.advance(721h);
  // Live, but its approver asked to be signed out once the pairing ended.
  Grant approver = grant(bo_, "device");
  Grant fresh = grant(ann_);
  // Approvers are named by public session id, the same id that revoke() takes.
  pairings_->expired = {approver.session_id};
  ASSERT_TRUE(service_->reap(ctx_).has_value());
  // Of three sessions one went by expiry and one by request, which leaves the fresh one.
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), 1);
  EXPECT_TRUE(alive(fresh));
  EXPECT_TRUE(service_->session_owner(ctx_, lapsing.session_id).error().is(kSessionNotFound));
  EXPECT_TRUE(service_->session_owner(ctx_, approver.session_id).error().is(kSessionNotFound));
}

TEST_F(SessionsTest, TheReaperRunsUntilTheRootContextEnds) {
  Grant lapsing = grant(ann_);
  clock_.advance(721h);
  std::promise<void> second_pass;
  // Set before the reaper starts, since its passes read this pointer while the test waits.
  pairings_->second_pass = &second_pass;
  CancelSource root(ctx_);
  Worker reaper = service_->start_reaper(root.context(), log::default_logger(), 1ms);
  // The second pass begins only once the first has deleted what lapsed.
  second_pass.get_future().wait();
  // Cancelling only asks the reaper to stop. Waiting for done() makes sure no pass is still
  // running when the rows are counted and when the local promise goes out of scope.
  root.cancel();
  reaper.done().wait();
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace vc::auth

namespace vc::auth {
namespace {

// Ann is signed in twice, so each test can tell what belongs to one sign-in from what belongs to
// the person.
class ConfirmationTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    laptop_ = grant(ann_);
    phone_ = grant(ann_, "device");
  }
  // Looks the user up by token first, so the session must still be live. The address is the one
  // the sign-in tests use, which lets failures here and there add up for one client.
  Status confirm(const Grant& g, std::string_view password) {
    return service_->confirm_password(from("203.0.113.7"), password, user_of(g));
  }
  bool confirmed(const Grant& g) { return service_->confirmed(user_of(g)); }
  Grant laptop_, phone_;
};

TEST_F(ConfirmationTest, TenMinutesOnThatSignInOnly) {
  ASSERT_TRUE(confirm(laptop_, kPassword).has_value());
  auto info = service_->confirmation(user_of(laptop_));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->until.unix_milli(), clock_.now().add(10min).unix_milli());
  EXPECT_FALSE(info->by_passkey);
  EXPECT_FALSE(confirmed(phone_));
  // Another account's user with this sign-in id is not confirmed by it.
  EXPECT_FALSE(service_->confirmed(User{.id = bo_, .sign_in_id = laptop_.session_id}));
  // The end is exclusive: one millisecond before the ten minutes are up it still holds, and at
  // exactly ten minutes it is gone.
  clock_.advance(10min - 1ms);
  EXPECT_TRUE(confirmed(laptop_));
  clock_.advance(1ms);
  EXPECT_FALSE(confirmed(laptop_));
}

TEST_F(ConfirmationTest, DroppedAsTheirSignInsEnd) {
  enum class End { SignOutLaptop, RevokePhone, ChangeFromLaptop };
  struct Case {
    End end;
    bool laptop_stays;
    bool phone_stays;
  };
  const Case cases[] = {
      {End::SignOutLaptop, false, true},
      {End::RevokePhone, true, false},
      // Every confirmation of the person goes, the caller's included.
      {End::ChangeFromLaptop, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    // Back to the first password; the reset ends every earlier session.
    ASSERT_TRUE(service_->reset_password(ctx_, ann_, std::string(kPassword), false).has_value());
    // New sessions for each case, because the reset has just ended those of the round before.
    laptop_ = grant(ann_);
    phone_ = grant(ann_, "device");
    // Taken while both sessions are live; afterwards user_of() could not validate the one that
    // ended, and confirmed() needs no more than the User.
    User laptop = user_of(laptop_), phone = user_of(phone_);
    ASSERT_TRUE(confirm(laptop_, kPassword).has_value());
    ASSERT_TRUE(confirm(phone_, kPassword).has_value());
    Status ended = ok();
    switch (c.end) {
      case End::SignOutLaptop:
        ended = service_->logout(ctx_, laptop_.token);
        break;
      case End::RevokePhone:
        ended = service_->revoke(ctx_, phone_.session_id);
        break;
      case End::ChangeFromLaptop:
        ended = service_->change_password(ctx_, ann_, "a new password", laptop_.token);
        break;
    }
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    // Asked with the saved users. In the last case the laptop's session itself survives the
    // password change, yet its confirmation does not.
    EXPECT_EQ(service_->confirmed(laptop), c.laptop_stays);
    EXPECT_EQ(service_->confirmed(phone), c.phone_stays);
  }
}

TEST_F(ConfirmationTest, RefusalsRecordNothingAndCountLikeSignIns) {
  auto wrong = confirm(laptop_, "wrong password");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is(kInvalidCredentials));
  EXPECT_FALSE(confirmed(laptop_));
  // Five more wrong ones, the first by confirmation: sign-in from the same
  // client is locked out now.
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(service_->login(from("203.0.113.7"), "ann", "wrong password", "", {}).has_value());
  // Six wrong passwords have now been counted, one from confirm() and five from login(), so even
  // the right one is refused as throttled. The confirmation below is refused in the same way, as
  // both share the count.
  auto locked = service_->login(from("203.0.113.7"), "ann", kPassword, "", {});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), ErrorKind::Throttled);
  auto also_locked = confirm(laptop_, kPassword);
  ASSERT_FALSE(also_locked.has_value());
  EXPECT_EQ(also_locked.error().kind(), ErrorKind::Throttled);

  // A sign-in that ended meanwhile.
  User gone = user_of(phone_);
  ASSERT_TRUE(service_->revoke(ctx_, phone_.session_id).has_value());
  auto ended = service_->confirm_password(from("192.168.1.5"), kPassword, gone);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is(kNotSignedIn));
}

TEST_F(ConfirmationTest, APasswordChangeRacingTheCheckMakesItFail) {
  // The change spares the laptop's session by passing its token. The refusal below therefore comes
  // from the password having changed, and user_of() still works for the last check.
  service_ = make({.after_password_check = [&] {
    ASSERT_TRUE(
        service_->change_password(ctx_, ann_, "changed meanwhile", laptop_.token).has_value());
  }});
  auto r = confirm(laptop_, kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kInvalidCredentials));
  EXPECT_FALSE(confirmed(laptop_));
}

}  // namespace
}  // namespace vc::auth

namespace vc::auth {
namespace {

// A bot check whose verdict the test sets.
class FakeGate final : public Challenge {
 public:
  bool required() const override { return is_required; }
  bool scarce() const override { return is_scarce; }
  // The token picks the answer: "good" passes, "down" is an outage, anything else is refused. An
  // empty token's refusal also carries a NotShapedToken detail, which tells the service that
  // nothing was really sent to be checked.
  Status verify(const Context&, std::string_view token, std::string_view ip) override {
    // Counts outages and refusals as well, so an unchanged count proves that the check was not
    // asked.
    ++calls;
    last_ip = std::string(ip);
    if (token == "good") return ok();
    if (token == "down") return fail(kChallengeUnavailable);
    Error refused(kChallengeFailed);
    if (token.empty()) refused = std::move(refused).with_detail(std::make_shared<NotShapedToken>());
    return fail(std::move(refused));
  }
  bool is_required = true;
  bool is_scarce = false;
  int calls = 0;
  std::string last_ip;
};

// Replaces the base fixture's service with one that has a bot check; Ann and Bo stay in the
// database. The gate is shared with the service, so a test can change its answers midway.
class ChallengeTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    gate_ = std::make_shared<FakeGate>();
    service_ = make({.challenge = gate_});
  }
  std::shared_ptr<FakeGate> gate_;
};

TEST_F(ChallengeTest, SignInAsksTheCheckAndARefusalCountsAgainstTheClient) {
  auto bad = service_->login(from("203.0.113.7"), "ann", kPassword, "bad", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(kChallengeFailed));
  EXPECT_EQ(gate_->last_ip, "203.0.113.7");
  // This success does not clear the earlier refusal: the count further down reaches its limit only
  // if that one is still included.
  auto good = service_->login(from("203.0.113.7"), "ann", kPassword, "good", {});
  EXPECT_TRUE(good.has_value());
  // An outage is no refusal and counts nothing: 19 refusals plus the
  // first make 20, still free; the 21st locks the client.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(
        service_->pass_challenge(from("203.0.113.7"), "down").error().is(kChallengeUnavailable));
  for (int i = 0; i < 19; ++i)
    ASSERT_FALSE(service_->pass_challenge(from("203.0.113.7"), "bad").has_value());
  EXPECT_TRUE(service_->pass_challenge(from("203.0.113.7"), "good").has_value());
  // The 21st refusal: one from login(), 19 from the loop and this one. It is still answered as a
  // refusal, and the lock applies from the next request.
  ASSERT_FALSE(service_->pass_challenge(from("203.0.113.7"), "bad").has_value());
  int calls = gate_->calls;
  auto locked = service_->pass_challenge(from("203.0.113.7"), "good");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(),
            "too many failed sign-in checks from this address; try again in 24h0m0s");
  EXPECT_EQ(gate_->calls, calls);  // refused before the provider is asked
  // The same refusals count as failed sign-ins of the client too.
  EXPECT_EQ(service_->throttled(from("203.0.113.7"), "bo").error().kind(), ErrorKind::Throttled);
  // The lock belongs to the address, so another client gets through.
  EXPECT_TRUE(service_->pass_challenge(from("198.51.100.1"), "good").has_value());
}

TEST_F(ChallengeTest, WhileChecksRunShortTheServerLocksAwayFromHome) {
  gate_->is_scarce = true;
  // Tokens that were never sent cost nothing and do not count here.
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE(
        service_->pass_challenge(from(fmt::format("198.51.100.{}", i + 1)), "").has_value());
  // Twenty refusals of empty tokens have not closed the server, whereas ten of real tokens will
  // below.
  EXPECT_TRUE(service_->pass_challenge(from("203.0.113.50"), "good").has_value());
  // One refusal from each of ten addresses keeps every client far below its own limit, so the lock
  // that follows can only come from the total across the server.
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE(
        service_->pass_challenge(from(fmt::format("203.0.113.{}", i + 1)), "bad").has_value());
  // This address has failed nothing and brings a good token, but is refused because of what the
  // others did.
  auto away = service_->pass_challenge(from("203.0.113.99"), "good");
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().message(),
            "too many failed sign-in checks on this server; try again in 1h0m0s");
  // The same request from home passes while the server lock holds, so the household can still sign
  // in.
  EXPECT_TRUE(service_->pass_challenge(from("192.168.1.9", true), "good").has_value());
}

TEST_F(ChallengeTest, NotRequiredAsksNothingAndSetupChecksBeforeCounting) {
  gate_->is_required = false;
  // Thirty refused tokens would be more than enough to lock this client, but with the check
  // switched off the token is not looked at and nothing is counted.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(service_->pass_challenge(from("203.0.113.7"), "bad").has_value());
  EXPECT_EQ(gate_->calls, 0);
  ASSERT_TRUE(service_->throttled(from("203.0.113.7"), "ann").has_value());

  gate_->is_required = true;
  // With the users table renamed, counting accounts fails. The kind of error then shows how far
  // set-up got.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users RENAME TO users_away").has_value());
  // A refused check ends set-up before the (failing) account count.
  auto s = service_->setup(from("192.168.1.9", true), "owner", kPassword, "bad", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(kChallengeFailed));
  // A good token gets past the check and runs into the broken count, so the error must be a
  // different one.
  auto counted = service_->setup(from("192.168.1.9", true), "owner", kPassword, "good", {});
  ASSERT_FALSE(counted.has_value());
  EXPECT_FALSE(counted.error().is(kChallengeFailed));
}

}  // namespace
}  // namespace vc::auth
