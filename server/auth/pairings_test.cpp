// TV pairing over a migrated database and the fake clock.
#include "auth/pairings.h"

#include <gtest/gtest.h>

#include <set>

#include "auth/request_credentials.h"
#include "auth/throttled.h"
#include "db/catalogue_test_db.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

// SetUp creates Ann with a password in each test, so each test pays the cost these parameters set.
constexpr HashParams kCheap{1024, 1, 1};
constexpr std::string_view kPassword = "correct horse";

// Each test starts with pairing switched on, one person and one live browser sign-in. The desk
// takes its clock from the service, so advancing clock_ moves code expiry and throttle windows
// together.
class PairingsTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    service_ = std::make_unique<Service>(*q_, clock_,
                                         ServiceOptions{.hash_params = kCheap, .pairings = true});
    desk_ = service_->pairings();
    ann_ = service_->create_user(ctx_, "Ann", kPassword, false)->id;
    browser_ = service_->create_session(ctx_, ann_, {.kind = "browser"}).value();
  }
  // Builds the context of a request from ip without a sign-in. home sets both the trusted and the
  // home flag, and the desk's capacity depends on such a request being at home.
  Context device(std::string_view ip, bool home = false) {
    netguard::Info info;
    info.ip = netguard::parse_hop(ip);
    info.trusted = info.home = home;
    return netguard::new_context(ctx_, info);
  }
  // A request signed in with g.
  Context as(const Grant& g) {
    // The token is validated afresh on each call, so g must still be alive here; a test that ends
    // a sign-in can't use as() with it afterwards.
    User u = service_->validate_session(ctx_, g.token).value();
    return with_sign_in(device("192.168.1.5"), u, g.token);
  }
  // A refused start fails the test but returns empty strings, so the caller runs on. An address
  // has room for ten starts in ten minutes, so loops that start more have to vary ip.
  PairingStart start(std::string_view ip = "192.168.1.20") {
    auto s = desk_->start(device(ip), Client{.device_key = "tv1", .name = "Living room TV"});
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(PairingStart{});
  }
  bool alive(const Grant& g) { return service_->validate_session(ctx_, g.token).has_value(); }

  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
  PairingDesk* desk_ = nullptr;
  int64_t ann_ = 0;
  Grant browser_;
};

TEST_F(PairingsTest, CodesAreNormalisedAndDrawnFromTheAlphabet) {
  PairingStart s = start();
  ASSERT_EQ(s.code.size(), 6u);
  for (char c : s.code) EXPECT_NE(kPairAlphabet.find(c), std::string_view::npos);
  EXPECT_EQ(s.secret.size(), 64u);
  // A code such as KX7P4M is typed here as "kx7 - p4m", so the lookup succeeds only if case,
  // spaces and the hyphen are all normalised.
  std::string typed = s.code.substr(0, 3) + " - " + s.code.substr(3);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto p = desk_->pending(as(browser_), typed);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->client.kind, "device");
  EXPECT_EQ(p->client.name, "Living room TV");
  EXPECT_EQ(p->ip, "192.168.1.20");
  EXPECT_EQ(normalize_pair_code("kx7-p4 m"), "KX7P4M");
  std::string wrong = s.code;
  // Swapping the first letter for another of the alphabet keeps the code well formed. No other
  // pairing is pending, so it can't hit one by chance.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(desk_->pending(as(browser_), wrong).error().is(kPairingGone));
  EXPECT_TRUE(desk_->pending(device("10.0.0.1"), s.code).error().is(kNotSignedIn));

  // Codes come out spread over the alphabet.
  std::set<char> seen;
  // i / 10 gives six addresses with ten starts each, exactly the limit per address. That yields
  // 360 characters to judge the spread by.
  for (int i = 0; i < 60; ++i)
    for (char c : start("192.168.2." + std::to_string(i / 10)).code) seen.insert(c);
  EXPECT_GT(seen.size(), 28u);
}

TEST_F(PairingsTest, StartsAreLimitedPerAddressAndOtherSitesPagesCountApart) {
  // The starts fall at seconds 0 to 9 and the clock then stands at second 10, still inside the
  // window of the first one.
  for (int i = 0; i < 10; ++i) {
    start("203.0.113.7");
    clock_.advance(1s);
  }
  auto refused = desk_->start(device("203.0.113.7"), {});
  ASSERT_FALSE(refused);
  const auto* t = refused.error().as<ThrottledDetail>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->what, "pairing attempts from this address");
  EXPECT_EQ(t->retry_after, 10min - 10s);  // until the first of the last ten is 10 minutes old
  EXPECT_TRUE(desk_->start(from_other_site(device("203.0.113.7")), {}));
  // The clock now stands exactly ten minutes after the first start, which frees one place.
  clock_.advance(10min - 10s);
  EXPECT_TRUE(desk_->start(device("203.0.113.7"), {}));
}

TEST_F(PairingsTest, CapacityIsLowerAwayFromHome) {
  for (size_t i = 0; i < PairingDesk::kCapacityAway; ++i) {
    std::string ip = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    ASSERT_TRUE(desk_->start(device(ip), {}));
  }
  EXPECT_TRUE(desk_->start(device("198.51.100.1"), {}).error().is(kPairingFull));
  // A home address doesn't help a request from another site's page: it gets the lower capacity
  // too.
  EXPECT_TRUE(
      desk_->start(from_other_site(device("192.168.1.2", true)), {}).error().is(kPairingFull));
  // These 100 starts use the endings 150 to 249, again one for each address, and bring the total
  // to 500.
  for (size_t i = PairingDesk::kCapacityAway; i < PairingDesk::kCapacityHome; ++i)
    ASSERT_TRUE(desk_->start(device("192.168.1." + std::to_string(i % 250), true), {}));
  EXPECT_TRUE(desk_->start(device("192.168.9.9", true), {}).error().is(kPairingFull));
}

TEST_F(PairingsTest, ACodeLastsUntilItsExpirySecond) {
  PairingStart s = start();
  EXPECT_EQ(s.expires_at.unix_nano() % 1'000'000'000, 0);
  // One nanosecond before expires_at the code still works; at expires_at itself it is gone, for
  // the person and the device alike.
  clock_.advance(s.expires_at.since(clock_.now()) - 1ns);
  EXPECT_TRUE(desk_->pending(as(browser_), s.code));
  clock_.advance(1ns);
  EXPECT_TRUE(desk_->pending(as(browser_), s.code).error().is(kPairingGone));
  EXPECT_TRUE(desk_->claim(ctx_, s.secret).error().is(kPairingGone));
}

TEST_F(PairingsTest, ApprovalThenOneClaim) {
  PairingStart s = start();
  // Polling before the approval is a success with approved false, and it leaves the pairing in
  // place for the next poll.
  EXPECT_FALSE(desk_->claim(ctx_, s.secret).value().approved);
  auto approved = desk_->approve(as(browser_), s.code, false);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_TRUE(approved->approved);
  // A second approval is a conflict even when it comes from the same sign-in.
  EXPECT_TRUE(desk_->approve(as(browser_), s.code, false).error().is(kPairingApproved));
  EXPECT_TRUE(desk_->pending(as(browser_), s.code)->approved);
  auto claim = desk_->claim(ctx_, s.secret);
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_TRUE(claim->approved);
  EXPECT_EQ(claim->approver.id, ann_);
  EXPECT_EQ(claim->grant.kind, "device");
  EXPECT_FALSE(claim->approver_signed_out);
  EXPECT_TRUE(alive(claim->grant));
  EXPECT_TRUE(alive(browser_));
  EXPECT_TRUE(desk_->claim(ctx_, s.secret).error().is(kPairingGone));
}

TEST_F(PairingsTest, AnApproverSignedOutBeforeTheClaimLeavesNothing) {
  PairingStart s = start();
  ASSERT_TRUE(desk_->approve(as(browser_), s.code, false));
  // The approval alone isn't enough: the sign-in that gave it must still live when the device
  // claims.
  ASSERT_TRUE(service_->logout(ctx_, browser_.token));
  EXPECT_TRUE(desk_->claim(ctx_, s.secret).error().is(kPairingGone));
  EXPECT_TRUE(desk_->claim(ctx_, s.secret).error().is(kPairingGone));
  // The clock hasn't moved, so the pairing was removed by the sign-out or the refused claim and
  // not by its expiry.
  EXPECT_EQ(desk_->size(), 0u);
}

TEST_F(PairingsTest, SigningTheBrowserOut) {
  Grant tv = service_->create_session(ctx_, ann_, {.kind = "device"}).value();
  PairingStart s = start();
  // A device's sign-in may approve, but not ask to be signed out.
  EXPECT_TRUE(desk_->approve(as(tv), s.code, true).error().is(kSignOutBrowserOnly));
  // The refused call must leave the pairing unapproved, or the browser's approval of the same code
  // below would be a conflict.
  EXPECT_FALSE(desk_->pending(as(tv), s.code)->approved);

  ASSERT_TRUE(desk_->approve(as(browser_), s.code, true));
  auto claim = desk_->claim(ctx_, s.secret).value();
  EXPECT_TRUE(claim.approver_signed_out);
  EXPECT_FALSE(alive(browser_));
  EXPECT_TRUE(alive(claim.grant));

  // Never claimed: the browser signs out once the code ran out and the
  // next pass runs.
  Grant other = service_->create_session(ctx_, ann_, {.kind = "browser"}).value();
  PairingStart s2 = start();
  ASSERT_TRUE(desk_->approve(as(other), s2.code, true));
  clock_.advance(kPairingLifetime);
  // Time alone ends nothing. The sign-in lives until some later call prunes the expired pairing,
  // here the start of another device.
  EXPECT_TRUE(alive(other));
  start("192.168.1.30");
  EXPECT_FALSE(alive(other));
}

TEST_F(PairingsTest, APasswordChangeForgetsApprovals) {
  PairingStart s = start();
  ASSERT_TRUE(desk_->approve(as(browser_), s.code, false));
  // The clock stands still, so the claim below fails because of the password change and not
  // because the code ran out.
  ASSERT_TRUE(service_->change_password(ctx_, ann_, "another horse", browser_.token));
  EXPECT_TRUE(desk_->claim(ctx_, s.secret).error().is(kPairingGone));
}

TEST_F(PairingsTest, WrongCodesLockLikeFailedSignIns) {
  start();
  // Six wrong codes get the plain answer; the seventh call is the first to be throttled.
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(desk_->pending(as(browser_), "ZZZZZZ").error().is(kPairingGone));
  auto locked = desk_->pending(as(browser_), "ZZZZZZ");
  ASSERT_FALSE(locked);
  const auto* t = locked.error().as<ThrottledDetail>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->what, "wrong pairing codes");
}

}  // namespace
}  // namespace vc::auth
