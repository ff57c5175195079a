// The restore-key part of the sign-in service over a migrated database with
// its real trigger, the software restore key and the fake clock.
#include "auth/restore_keys.h"

#include <gtest/gtest.h>

#include "auth/passkeys.h"
#include "auth/throttled.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "netguard/guard.h"
#include "restorekey/restorekey.h"
#include "restorekey/soft_key.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;
using restorekey::testing::KeyType;
using restorekey::testing::Reply;
using restorekey::testing::SoftKey;

// Each test creates accounts with passwords, and at the full cost every one of them would take 64
// MiB and three passes.
constexpr HashParams kCheap{1024, 1, 1};
constexpr std::string_view kPassword = "correct horse";
const std::string kLabel = "0123456789abcdef0123456789abcdef";

// A device sign-in and the token it was given.
struct Phone {
  // Read back through validate_session, so it carries the sign-in's id and kind, which enrolment
  // checks.
  User user;
  std::string token;
  // The form in which the sessions table and the key's ties hold a token; enrol takes it as
  // session_hash.
  std::string hash() const { return crypto::sha256_hex(token); }
};

// A phone app's restore key: the key pair and its credential id.
struct AppKey {
  // The credential id is one character repeated 16 times. Two AppKeys with the same character
  // therefore share a credential while their key pairs differ, which is how a test makes an
  // impostor.
  explicit AppKey(KeyType type = KeyType::P256, char id = 'A') : soft(type), credential(16, id) {}
  SoftKey soft;
  std::string credential;
};

// Gives each test a fresh database with two accounts, Ann and Bo, and helpers that play the phone
// app's side of a ceremony. The requests of that app come from one address, ip_, so failures
// within a test add up on it.
class RestoreKeysTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    // The order matters: the passkey part belongs to the service, and RestoreKeys takes references
    // to both.
    service_ = std::make_unique<Service>(
        *q_, clock_, ServiceOptions{.hash_params = kCheap, .passkeys = PasskeyPart{}});
    pk_ = service_->passkeys();
    keys_ = std::make_unique<RestoreKeys>(*service_, *pk_, *q_, clock_,
                                          RestoreKeysOptions{.before_grant = [this] {
                                            // The hook is emptied before it is called. It may
                                            // itself sign in and so come through here again; left
                                            // in place, it would call itself without end.
                                            if (auto f = std::exchange(before_grant_, nullptr)) f();
                                          }});
    ann_id_ = service_->create_user(ctx_, "Ann", kPassword, false)->id;
    bo_id_ = service_->create_user(ctx_, "Bo", kPassword, false)->id;
  }
  // A context that carries a client address, which is what the failure count of an address goes
  // by.
  Context from(std::string_view ip) {
    netguard::Info info;
    info.ip = netguard::parse_hop(ip);
    return netguard::new_context(ctx_, info);
  }
  // Makes a session directly, without a password, and validates its token to get the User a
  // request would have. The kind can be set to "browser" for a sign-in that may not enrol.
  Phone phone(int64_t id, std::string kind = "device") {
    Grant g = service_->create_session(ctx_, id, {.kind = kind, .name = "Pixel"}).value();
    return Phone{service_->validate_session(ctx_, g.token).value(), g.token};
  }
  // Undoes the unpadded base64url of restore_options, giving the raw bytes the ceremony keeps.
  static std::string challenge_of(const RestoreOptions& o) {
    auto v = json::parse(o.options).value();
    return restorekey::decode(v.at("challenge").as_string()).value();
  }
  // A reply that would pass every check for these options; the tests then spoil single fields of
  // it.
  Reply reply_for(const RestoreOptions& o, const AppKey& k, uint32_t counter = 0) {
    Reply r;
    r.challenge = challenge_of(o);
    r.rp_id = kLabel;
    r.credential_id = k.credential;
    r.counter = counter;
    return r;
  }
  // Plays a whole enrolment with a ceremony of its own. The change runs on the reply before it is
  // encoded with the key, so an altered challenge or origin is part of what the key answers for.
  Status enrol(const Phone& p, const AppKey& k, uint32_t counter = 0,
               const std::function<void(Reply&)>& change = nullptr) {
    auto o = keys_->start_enrol(ip_, kLabel, p.user);
    if (!o) return fail(o.error());
    Reply r = reply_for(*o, k, counter);
    if (change) change(r);
    return keys_->enrol(ip_, p.hash(), kLabel, o->ceremony,
                        {.user = p.user,
                         .public_key = k.soft.der(),
                         .algorithm = k.soft.algorithm(),
                         .reply = r.encode(k.soft)});
  }
  // Each call begins its own ceremony, so a refusal seen through this helper does not come from a
  // used one. The client is given no kind; the "device" a test finds on the grant was set by
  // finish_sign_in.
  Result<SignInResult> sign_in(const AppKey& k, uint32_t counter = 0,
                               const std::function<void(Reply&)>& change = nullptr) {
    auto o = keys_->start_sign_in(ip_, kLabel);
    if (!o) return fail(o.error());
    Reply r = reply_for(*o, k, counter);
    if (change) change(r);
    return keys_->finish_sign_in(ip_, kLabel, o->ceremony,
                                 {.reply = r.encode(k.soft), .client = {.name = "New phone"}});
  }
  // Dereferenced without a check, so the query must succeed and give one integer, as count(*)
  // does.
  int64_t rows(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }
  int64_t stored_counter(const AppKey& k) {
    db::Bytes id(k.credential.begin(), k.credential.end());
    // Looks the key up by credential alone, live or not, and needs it to exist.
    return q_->get_restore_key_by_credential(ctx_, id)->sign_count;
  }
  // One flag for each of the person's sign-ins, telling whether a restore key is tied to it:
  // {true, true} means two sign-ins, both tied.
  std::vector<bool> marks(int64_t user_id) {
    std::vector<bool> out;
    std::vector<Session> list = service_->sessions(ctx_, user_id, "").value();
    for (const Session& s : list) out.push_back(s.restore_key);
    return out;
  }

  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
  Passkeys* pk_ = nullptr;
  // Declared after the clock and the service it refers to: members are destroyed in reverse order,
  // so it goes before them.
  std::unique_ptr<RestoreKeys> keys_;
  std::function<void()> before_grant_;
  int64_t ann_id_ = 0;
  int64_t bo_id_ = 0;
  // The initialiser calls from(), which reads ctx_; that is a member of the base class and so
  // already constructed.
  Context ip_ = from("203.0.113.9");
};

TEST_F(RestoreKeysTest, ANewPhoneSignsInAsADeviceAndBothStayTiedToTheKey) {
  Phone old_phone = phone(ann_id_);
  AppKey k;
  ASSERT_TRUE(enrol(old_phone, k, 3));
  EXPECT_EQ(stored_counter(k), 3);

  // Counter 4 after the enrolled 3, the smallest step that is accepted.
  auto done = sign_in(k, 4);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->user.id, ann_id_);
  EXPECT_EQ(done->user.name, "Ann");
  EXPECT_EQ(done->grant.kind, "device");
  EXPECT_EQ(stored_counter(k), 4);
  EXPECT_EQ(marks(ann_id_), (std::vector<bool>{true, true}));
  // The old phone is still signed in; neither token is stored as it is.
  EXPECT_TRUE(service_->validate_session(ctx_, old_phone.token));
  EXPECT_TRUE(service_->validate_session(ctx_, done->grant.token));
  for (const std::string& t : {old_phone.token, done->grant.token}) {
    EXPECT_EQ(rows("SELECT count(*) FROM sessions WHERE token_hash = '" + t + "'"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM restore_key_sessions WHERE session_hash = '" + t + "'"),
              0);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM restore_key_sessions WHERE session_hash = '" +
                 crypto::sha256_hex(done->grant.token) + "'"),
            1);

  // The old phone signs out: the key ends, the new phone holds none.
  ASSERT_TRUE(service_->logout(ctx_, old_phone.token));
  EXPECT_EQ(marks(ann_id_), (std::vector<bool>{false}));
  EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 0);
  // Counter 5 is above the stored 4, so the refusal can only come from the key being gone.
  auto again = sign_in(k, 5);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kNoRestoreKeyHere));
}

TEST_F(RestoreKeysTest, EnrolmentRefusalsAndReplacements) {
  Phone ann = phone(ann_id_);
  Phone bo = phone(bo_id_);
  AppKey a(KeyType::P256, 'A');
  AppKey b(KeyType::Ed25519, 'B');

  // The same key twice: one row, one tie, the counter of the first.
  ASSERT_TRUE(enrol(ann, a, 5));
  // The second reply carries 9, but the existing row is reused and keeps 5. That is why counter 6
  // is still accepted further down.
  ASSERT_TRUE(enrol(ann, a, 9));
  EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM restore_key_sessions"), 1);
  EXPECT_EQ(stored_counter(a), 5);

  // Another account's key is taken, even with a good reply.
  auto taken = enrol(bo, a);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(kRestoreKeyTaken));

  // The same credential with another public key.
  AppKey impostor(KeyType::P256, 'A');
  auto other = enrol(ann, impostor);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kRestoreKeyInvalid));
  EXPECT_NE(other.error().message().find("enrolled here before"), std::string::npos);

  // B replaces A on that sign-in, and A's ties to other sign-ins go with it.
  ASSERT_TRUE(sign_in(a, 6));
  ASSERT_EQ(rows("SELECT count(*) FROM restore_key_sessions"), 2);
  ASSERT_TRUE(enrol(ann, b));
  EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM restore_key_sessions"), 1);
  // 7 is above the last counter of 6, so this too is a missing key and not a stale counter.
  EXPECT_TRUE(sign_in(a, 7).error().is(kNoRestoreKeyHere));
  EXPECT_TRUE(sign_in(b));
}

TEST_F(RestoreKeysTest, EnrolmentChecksInOrder) {
  Phone device = phone(ann_id_);
  Phone browser = phone(ann_id_, "browser");
  AppKey k;
  // One refused enrolment and the sentinel it must give. The cases share the device and k, which
  // works because none of them may succeed and leave a row behind.
  struct Case {
    const char* name;
    std::function<Status()> run;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"a browser sign-in", [&] { return enrol(browser, k); }, &kRestoreKeyDeviceOnly},
      {"a reply from a web page",
       [&] { return enrol(device, k, 0, [](Reply& r) { r.origin = "https://example.com"; }); },
       &kRestoreKeyInvalid},
      {"another challenge",
       [&] { return enrol(device, k, 0, [](Reply& r) { r.challenge[0] ^= 1; }); },
       &kRestoreKeyInvalid},
      {"an unusable key",
       [&]() -> Status {
         // Lends only its credential id; the public key sent, and the key that encodes the reply,
         // are those of small.
         AppKey weak(KeyType::Rsa, 'W');
         SoftKey small(KeyType::Rsa, 1024);
         auto o = keys_->start_enrol(ip_, kLabel, device.user).value();
         return keys_->enrol(ip_, device.hash(), kLabel, o.ceremony,
                             {.user = device.user,
                              .public_key = small.der(),
                              .algorithm = -257,
                              .reply = reply_for(o, weak).encode(small)});
       },
       &kRestoreKeyInvalid},
      {"a ceremony of another sign-in",
       [&]() -> Status {
         // The same person on another phone, so the ceremony's user id matches and the sign-in id
         // alone makes it foreign.
         Phone second = phone(ann_id_);
         auto o = keys_->start_enrol(ip_, kLabel, second.user).value();
         return keys_->enrol(ip_, device.hash(), kLabel, o.ceremony,
                             {.user = device.user,
                              .public_key = k.soft.der(),
                              .algorithm = k.soft.algorithm(),
                              .reply = reply_for(o, k).encode(k.soft)});
       },
       &kCeremonyGone},
      {"a spent ceremony",
       [&]() -> Status {
         auto o = keys_->start_enrol(ip_, kLabel, device.user).value();
         RestoreEnrolment bad{.user = device.user,
                              .public_key = "not a key",
                              .algorithm = -7,
                              .reply = reply_for(o, k).encode(k.soft)};
         // The first try fails while the key is parsed, which is already after the ceremony was
         // taken. The second sends a good key and the same reply and would pass, were the ceremony
         // not used up.
         EXPECT_TRUE(keys_->enrol(ip_, device.hash(), kLabel, o.ceremony, bad)
                         .error()
                         .is(kRestoreKeyInvalid));
         bad.public_key = k.soft.der();
         return keys_->enrol(ip_, device.hash(), kLabel, o.ceremony, bad);
       },
       &kCeremonyGone},
      {"an ended sign-in",
       [&]() -> Status {
         Phone gone = phone(ann_id_);
         auto o = keys_->start_enrol(ip_, kLabel, gone.user).value();
         // Signs out between start and enrol. The ceremony is still there and the reply verifies,
         // so the refusal comes from validating the sign-in again under the grant lock.
         EXPECT_TRUE(service_->logout(ctx_, gone.token));
         return keys_->enrol(ip_, gone.hash(), kLabel, o.ceremony,
                             {.user = gone.user,
                              .public_key = k.soft.der(),
                              .algorithm = k.soft.algorithm(),
                              .reply = reply_for(o, k).encode(k.soft)});
       },
       &kNotSignedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(*c.want)) << st.error().message();
  }
  EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 0);
}

TEST_F(RestoreKeysTest, TheCounterMustMoveOnUnlessItStaysAtZero) {
  // The counter at enrolment, then two sign-ins in a row with their counters and whether each may
  // pass. In "0 after 5" the first is refused and must leave 5 stored, so the second passes with
  // 6.
  struct Case {
    const char* name;
    uint32_t enrolled;
    uint32_t first;
    bool first_ok;
    uint32_t second;
    bool second_ok;
  };
  const Case cases[] = {
      {"a key without a counter", 0, 0, true, 0, true},
      {"0 after 5", 5, 0, false, 6, true},
      {"6 after 5, then 6 again", 5, 6, true, 6, false},
      {"5 after 5", 5, 5, false, 7, true},
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new credential for every case, so that neither a stored counter nor the key's failures
    // reach the next one.
    AppKey k(KeyType::Ed25519, id++);
    // A new sign-in each time as well: enrolling on the same one would replace the key of the case
    // before.
    ASSERT_TRUE(enrol(phone(ann_id_), k, c.enrolled));
    auto first = sign_in(k, c.first);
    ASSERT_EQ(first.has_value(), c.first_ok);
    if (!c.first_ok) {
      EXPECT_TRUE(first.error().is(kInvalidCredentials));
      EXPECT_NE(
          first.error().message().find(fmt::format("counter {} after {}", c.first, c.enrolled)),
          std::string::npos)
          << first.error().message();
    }
    // A refused reply must not move the stored counter; otherwise a bad reply with a high number
    // could lock the real key out.
    EXPECT_EQ(stored_counter(k), c.first_ok ? c.first : c.enrolled);
    EXPECT_EQ(sign_in(k, c.second).has_value(), c.second_ok);
  }
}

TEST_F(RestoreKeysTest, OfTwoRepliesWithOneCounterOneSignsIn) {
  AppKey k;
  ASSERT_TRUE(enrol(phone(ann_id_), k, 1));
  std::optional<Result<SignInResult>> inner;
  // The second reply runs whole after the first passed its checks and
  // before it takes the grant lock.
  before_grant_ = [&] { inner = sign_in(k, 2); };
  auto outer = sign_in(k, 2);
  // Shows that the hook ran at all; without that the test would prove nothing about the race.
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(*inner) << inner->error().message();
  ASSERT_FALSE(outer);
  EXPECT_TRUE(outer.error().is(kInvalidCredentials));
  EXPECT_EQ(stored_counter(k), 2);
  // The phone that enrolled and the inner sign-in. The outer one must leave no session behind.
  EXPECT_EQ(rows("SELECT count(*) FROM sessions WHERE kind = 'device'"), 2);
}

TEST_F(RestoreKeysTest, AKeyWhoseSignInsAllLapsedIsUnknown) {
  AppKey k;
  ASSERT_TRUE(enrol(phone(ann_id_), k));
  // One second past the life of a device sign-in, the only one this key is tied to. The row still
  // exists, but the look-up for live keys no longer finds it.
  clock_.advance(service_->device_ttl() + 1s);
  auto done = sign_in(k);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(kNoRestoreKeyHere));
  EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 1);  // not reaped yet
}

TEST_F(RestoreKeysTest, FailuresHoldTheKeyBackBeforeItIsLookedUp) {
  AppKey k;
  ASSERT_TRUE(enrol(phone(ann_id_), k));
  auto bad = [](Reply& r) { r.signature_override = "bad"; };
  // Five failures are free and the sixth starts a hold of 30 s. All six get as far as the
  // signature check, so they give kInvalidCredentials and not a throttling error.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto f = sign_in(k, 0, bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(kInvalidCredentials)) << f.error().message();
  }
  clock_.advance(10s);
  auto held = sign_in(k);  // a good reply, refused before the look-up
  ASSERT_FALSE(held);
  ASSERT_TRUE(held.error().is(ErrorKind::Throttled)) << held.error().message();
  // Of the 30 s, 10 have passed. This refusal is not itself counted, so the next bad reply is the
  // seventh.
  EXPECT_EQ(held.error().retry_after(), 20s);
  EXPECT_NE(held.error().message().find("failed sign-ins with this key"), std::string::npos);
  clock_.advance(20s);
  // The hold has just run out, so this try reaches the check, fails there and doubles the hold to
  // one minute.
  ASSERT_FALSE(sign_in(k, 0, bad));  // the seventh
  EXPECT_EQ(sign_in(k).error().retry_after(), 1min);
  // Another key is not held back, and a success clears the key's failures.
  clock_.advance(1min);
  ASSERT_TRUE(sign_in(k));
  // One bad reply after the success is within the five free ones again. Had the seven failures
  // been kept, it would be the eighth and the next sign-in would be held.
  ASSERT_FALSE(sign_in(k, 0, bad));
  EXPECT_TRUE(sign_in(k));
}

TEST_F(RestoreKeysTest, WhatEachRefusalCounts) {
  AppKey k;
  ASSERT_TRUE(enrol(phone(ann_id_), k));
  // Unreadable replies name no key: only the address counts them.
  for (int i = 0; i < 6; ++i) {
    auto o = keys_->start_sign_in(ip_, kLabel).value();
    // "{}" fails in parsing, before a credential is known and a throttle key can be formed.
    auto f = keys_->finish_sign_in(ip_, kLabel, o.ceremony, {.reply = "{}", .client = {}});
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(kInvalidCredentials));
  }
  // Six failures would already hold a key back, so this success shows that none of them was put on
  // k.
  ASSERT_TRUE(sign_in(k));
  EXPECT_EQ(service_->sign_in_lock(ip_), Duration::zero());
  // An unknown key counts for the address and the key.
  AppKey unknown(KeyType::P256, 'U');
  // Six unknown-key failures reach the look-up and are counted. The seventh is stopped by the
  // key's own hold before that and adds nothing to the address.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(sign_in(unknown).error().is(kNoRestoreKeyHere));
  EXPECT_TRUE(sign_in(unknown).error().is(ErrorKind::Throttled));
  // With twenty-one failures from it, the address is held back too.
  for (char id = 'a'; id < 'a' + 9; ++id)
    ASSERT_TRUE(sign_in(AppKey(KeyType::P256, id)).error().is(kNoRestoreKeyHere));
  // The sum is 6 unreadable replies, 6 with the unknown key and 9 with keys seen once. Each of
  // those nine has a credential of its own, so no key's hold gets in the way.
  EXPECT_GT(service_->sign_in_lock(ip_), Duration::zero());
  // The key itself has no failures, but the address is asked first, before the reply is parsed, so
  // the message does not speak of the key.
  auto held = sign_in(k);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrorKind::Throttled));
  EXPECT_EQ(held.error().message().find("with this key"), std::string::npos);
}

TEST_F(RestoreKeysTest, AStoredKeyThatNoLongerReadsIsTheServersFaultAndCountsNothing) {
  AppKey k;
  ASSERT_TRUE(enrol(phone(ann_id_), k));
  // Replaces the stored key with two bytes that parse_key refuses, while the credential is still
  // found.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE restore_keys SET public_key = x'3000'"));
  // Seven tries, because if these failures counted, the sixth would start the key's hold and the
  // seventh would be throttled instead of Internal.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    auto f = sign_in(k);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(ErrorKind::Internal)) << f.error().message();
    EXPECT_FALSE(f.error().is(kInvalidCredentials));
  }
  EXPECT_EQ(service_->sign_in_lock(ip_), Duration::zero());
}

TEST_F(RestoreKeysTest, CeremoniesAreTakenOnceAndOnlyByTheirKind) {
  Phone p = phone(ann_id_);
  AppKey k;
  ASSERT_TRUE(enrol(p, k));
  auto o = keys_->start_sign_in(ip_, kLabel).value();
  // Made for the same ceremony as the broken reply and good in itself, so its refusal below is due
  // only to the ceremony being used up.
  const std::string good = reply_for(o, k).encode(k.soft);
  Reply broken = reply_for(o, k);
  broken.signature_override = "x";
  EXPECT_TRUE(keys_->finish_sign_in(ip_, kLabel, o.ceremony, {.reply = broken.encode(k.soft)})
                  .error()
                  .is(kInvalidCredentials));
  EXPECT_TRUE(
      keys_->finish_sign_in(ip_, kLabel, o.ceremony, {.reply = good}).error().is(kCeremonyGone));

  // A ceremony begun for enrolling cannot be finished as a sign-in, even with a reply that answers
  // its challenge.
  auto enrolment = keys_->start_enrol(ip_, kLabel, p.user).value();
  EXPECT_TRUE(keys_
                  ->finish_sign_in(ip_, kLabel, enrolment.ceremony,
                                   {.reply = reply_for(enrolment, k).encode(k.soft)})
                  .error()
                  .is(kCeremonyGone));
  auto late = keys_->start_sign_in(ip_, kLabel).value();
  // One second past the five minutes that the options give as their timeout.
  clock_.advance(5min + 1s);
  EXPECT_TRUE(
      keys_
          ->finish_sign_in(ip_, kLabel, late.ceremony, {.reply = reply_for(late, k).encode(k.soft)})
          .error()
          .is(kCeremonyGone));
  // The label is part of the ceremony's site, so finishing under another one finds no ceremony.
  // The answer is the same as for a used, late or wrong-kind one.
  auto other_label = keys_->start_sign_in(ip_, kLabel).value();
  EXPECT_TRUE(keys_
                  ->finish_sign_in(ip_, "another label", other_label.ceremony,
                                   {.reply = reply_for(other_label, k).encode(k.soft)})
                  .error()
                  .is(kCeremonyGone));
}

TEST_F(RestoreKeysTest, EveryWayATiedSignInEndsEndsTheKey) {
  // Each case gets a key tied to two sign-ins, the phone that enrolled it and the one it signed
  // in, and ends one or both. The key and both ties must go in every case.
  struct Case {
    const char* name;
    std::function<void(const Phone& old_phone, const Grant& new_phone)> end;
  };
  const Case cases[] = {
      {"the old phone signs out",
       [&](const Phone& p, const Grant&) { ASSERT_TRUE(service_->logout(ctx_, p.token)); }},
      {"the new phone is revoked",
       [&](const Phone&, const Grant& g) { ASSERT_TRUE(service_->revoke(ctx_, g.session_id)); }},
      {"the sessions are reaped after the last expires",
       [&](const Phone&, const Grant&) {
         // Both sign-ins have lapsed by now, but their rows, and with them the key, stay until
         // reap deletes them.
         clock_.advance(service_->device_ttl() + 1s);
         ASSERT_TRUE(service_->reap(ctx_));
       }},
      {"the password changes",
       [&](const Phone& p, const Grant&) {
         ASSERT_TRUE(service_->change_password(ctx_, ann_id_, "another password", p.token));
       }},
      {"an admin resets the password",
       [&](const Phone&, const Grant&) {
         ASSERT_TRUE(service_->reset_password(ctx_, ann_id_, "another password", false));
       }},
      {"the account is deleted",
       [&](const Phone&, const Grant&) { ASSERT_TRUE(service_->delete_user(ctx_, ann_id_)); }},
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, since some cases change its password or delete it. The lambdas
    // read ann_id_ when they run, so they act on the account set here.
    ann_id_ = service_->create_user(ctx_, std::string("Ann ") + id, kPassword, false)->id;
    AppKey k(KeyType::P256, id++);
    Phone old_phone = phone(ann_id_);
    ASSERT_TRUE(enrol(old_phone, k));
    auto made = sign_in(k);
    ASSERT_TRUE(made);
    // An ASSERT inside the case's lambda only leaves the lambda; the counts below are checked all
    // the same.
    c.end(old_phone, made->grant);
    EXPECT_EQ(rows("SELECT count(*) FROM restore_keys"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM restore_key_sessions"), 0);
  }
}

TEST_F(RestoreKeysTest, RemovalKeepsTheDeviceSignedIn) {
  Phone p = phone(ann_id_);
  AppKey k;
  ASSERT_TRUE(enrol(p, k));
  // The first call deletes the key and says so; the second finds none and gives false, which is
  // not an error.
  EXPECT_EQ(keys_->remove(ctx_, p.user.sign_in_id).value(), true);
  EXPECT_EQ(keys_->remove(ctx_, p.user.sign_in_id).value(), false);
  EXPECT_TRUE(service_->validate_session(ctx_, p.token));
  EXPECT_TRUE(sign_in(k).error().is(kNoRestoreKeyHere));
}

TEST_F(RestoreKeysTest, TheSwitchRefusesFirstAndKeepsTheKeys) {
  Phone device = phone(ann_id_);
  Phone browser = phone(ann_id_, "browser");
  AppKey k;
  ASSERT_TRUE(enrol(device, k));
  // Begun while the switch is still on, to be finished once with it off and once after it is on
  // again.
  auto pending = keys_->start_sign_in(ip_, kLabel).value();
  service_->set_restore_keys_off(true);
  // A browser sign-in, which would be refused anyway: it must hear of the switch first, not of its
  // kind.
  EXPECT_TRUE(keys_->start_enrol(ip_, kLabel, browser.user).error().is(kRestoreKeysOff));
  EXPECT_TRUE(enrol(device, k).error().is(kRestoreKeysOff));
  EXPECT_TRUE(keys_->start_sign_in(ip_, kLabel).error().is(kRestoreKeysOff));
  EXPECT_TRUE(keys_
                  ->finish_sign_in(ip_, kLabel, pending.ceremony,
                                   {.reply = reply_for(pending, k).encode(k.soft)})
                  .error()
                  .is(kRestoreKeysOff));
  service_->set_restore_keys_off(false);
  // Works with the same ceremony because the refusal above came before the ceremony was taken, and
  // the enrolled key was kept.
  EXPECT_TRUE(keys_->finish_sign_in(ip_, kLabel, pending.ceremony,
                                    {.reply = reply_for(pending, k).encode(k.soft)}));
  // Without a label start gives an internal error before it counts the start or makes a ceremony.
  EXPECT_TRUE(keys_->start_enrol(ip_, "", device.user).error().message().find("server's ID") !=
              std::string::npos);
}

}  // namespace
}  // namespace vc::auth
