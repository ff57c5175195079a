/*
 * Exercises the store through put, take, forget_user and size, with a fake clock in place of real
 * waiting. Ceremonies without a sign-in stand for the anonymous class, and tied() builds those
 * that belong to a person. Because take spends a token even when it refuses, the order of the
 * takes within a test matters.
 */
#include "auth/ceremonies.h"

#include <gtest/gtest.h>

#include "auth/service.h"
#include "testing/testing.h"

namespace vc::auth {
namespace {

const passkey::Site kSite{.id = "media.example.org", .origin = "https://media.example.org"};

// The sign-in must not be empty, or put would file the ceremony as anonymous.
Ceremony tied(CeremonyKind kind, int64_t user, std::string sign_in) {
  return Ceremony{.kind = kind, .site = kSite, .user_id = user, .sign_in_id = std::move(sign_in)};
}

TEST(Ceremonies, TakenOnceLiveForFiveMinutes) {
  vc::testing::FakeClock clock;
  CeremonyStore store(clock);
  std::string token = store.put(Ceremony{.site = kSite}).value();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(store.take(token, CeremonyKind::SignIn, kSite, nullptr));
  EXPECT_TRUE(store.take(token, CeremonyKind::SignIn, kSite, nullptr).error().is(kCeremonyGone));

  std::string late = store.put(Ceremony{.site = kSite}).value();
  // One nanosecond before the end, late is still live; the put that follows sweeps at this same
  // instant and must leave it alone.
  clock.advance(CeremonyStore::kLifetime - std::chrono::nanoseconds(1));
  std::string fresh = store.put(Ceremony{.site = kSite}).value();
  EXPECT_TRUE(store.take(late, CeremonyKind::SignIn, kSite, nullptr));
  // This lands exactly on the expiry of fresh, which already counts as too late because take
  // compares with a strict less-than.
  clock.advance(CeremonyStore::kLifetime);
  EXPECT_TRUE(store.take(fresh, CeremonyKind::SignIn, kSite, nullptr).error().is(kCeremonyGone));
  // The next put sweeps what ran out.
  std::string one = store.put(Ceremony{.site = kSite}).value();
  (void)one;
  EXPECT_EQ(store.size(), 1u);
}

TEST(Ceremonies, EachMismatchIsGoneAndSpendsTheToken) {
  vc::testing::FakeClock clock;
  CeremonyStore store(clock);
  const User ann{.id = 1, .name = "ann", .sign_in_id = "s1"};
  const User ann_elsewhere{.id = 1, .name = "ann", .sign_in_id = "s2"};
  // Bo shares sign-in id s1 with ann, so the user id alone has to cause the refusal; ann_elsewhere
  // is the reverse, with the same user and another sign-in.
  const User bo{.id = 2, .name = "bo", .sign_in_id = "s1"};
  // The two sites each differ from kSite in one field, so a comparison that ignored either the id
  // or the origin would let a case through.
  const passkey::Site other_port{.id = kSite.id, .origin = "https://media.example.org:8443"};
  const passkey::Site other_id{.id = "example.org", .origin = kSite.origin};
  struct Case {
    const char* name;
    CeremonyKind kind;
    passkey::Site site;
    const User* person;
  };
  const Case cases[] = {
      {"another kind", CeremonyKind::Confirm, kSite, &ann},
      {"another origin of the host", CeremonyKind::Add, other_port, &ann},
      {"another site", CeremonyKind::Add, other_id, &ann},
      {"another sign-in of the person", CeremonyKind::Add, kSite, &ann_elsewhere},
      {"another person", CeremonyKind::Add, kSite, &bo},
      {"no person", CeremonyKind::Add, kSite, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ceremony is needed in each round, since the refused take has used up the one before.
    std::string token = store.put(tied(CeremonyKind::Add, 1, "s1")).value();
    EXPECT_TRUE(store.take(token, c.kind, c.site, c.person).error().is(kCeremonyGone));
    // Everything matches this time, so the refusal can only come from the token having been spent
    // by the mismatch above.
    EXPECT_TRUE(store.take(token, CeremonyKind::Add, kSite, &ann).error().is(kCeremonyGone));
  }
}

TEST(Ceremonies, ReplacedPerSignInAndKindBoundedPerClass) {
  vc::testing::FakeClock clock;
  CeremonyStore store(clock);
  const User ann{.id = 1, .name = "ann", .sign_in_id = "s1"};
  std::string first = store.put(tied(CeremonyKind::Add, 1, "s1")).value();
  // Confirm sits between the two Add ceremonies to show that replacement goes by sign-in and kind
  // together: second pushes out first and leaves confirm pending.
  std::string confirm = store.put(tied(CeremonyKind::Confirm, 1, "s1")).value();
  std::string second = store.put(tied(CeremonyKind::Add, 1, "s1")).value();
  EXPECT_TRUE(store.take(first, CeremonyKind::Add, kSite, &ann).error().is(kCeremonyGone));
  EXPECT_TRUE(store.take(confirm, CeremonyKind::Confirm, kSite, &ann));
  EXPECT_TRUE(store.take(second, CeremonyKind::Add, kSite, &ann));

  // Stored before the anonymous flood, this is the oldest ceremony of all and would be the first
  // to go if both classes shared one bound.
  std::string add = store.put(tied(CeremonyKind::Add, 1, "s1")).value();
  std::vector<std::string> anonymous;
  for (size_t i = 0; i < CeremonyStore::kPerClass; ++i)
    anonymous.push_back(store.put(Ceremony{.site = kSite}).value());
  // 2000 anonymous ceremonies plus the tied one make 2001; the next anonymous start evicts
  // anonymous[0], so the total stays the same.
  EXPECT_EQ(store.size(), CeremonyStore::kPerClass + 1);
  std::string newest = store.put(Ceremony{.site = kSite}).value();
  EXPECT_EQ(store.size(), CeremonyStore::kPerClass + 1);
  EXPECT_TRUE(
      store.take(anonymous[0], CeremonyKind::SignIn, kSite, nullptr).error().is(kCeremonyGone));
  EXPECT_TRUE(store.take(anonymous[1], CeremonyKind::SignIn, kSite, nullptr));
  EXPECT_TRUE(store.take(newest, CeremonyKind::SignIn, kSite, nullptr));
  EXPECT_TRUE(store.take(add, CeremonyKind::Add, kSite, &ann));
}

TEST(Ceremonies, ForgettingAPersonDropsEveryKind) {
  vc::testing::FakeClock clock;
  CeremonyStore store(clock);
  const User ann{.id = 1, .name = "ann", .sign_in_id = "s1"};
  std::string add = store.put(tied(CeremonyKind::Add, 1, "s1")).value();
  std::string restore = store.put(tied(CeremonyKind::RestoreEnrol, 1, "s1")).value();
  std::string bos = store.put(tied(CeremonyKind::Add, 2, "s9")).value();
  store.forget_user(1);
  EXPECT_TRUE(store.take(add, CeremonyKind::Add, kSite, &ann).error().is(kCeremonyGone));
  EXPECT_TRUE(
      store.take(restore, CeremonyKind::RestoreEnrol, kSite, &ann).error().is(kCeremonyGone));
  // Bo's ceremony is the one left; the refused takes above found no entry and so changed nothing.
  EXPECT_EQ(store.size(), 1u);
  (void)bos;
}

}  // namespace
}  // namespace vc::auth
