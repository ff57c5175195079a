/*
 * Tests the wording of throttled errors and the bound on concurrent password checks. The admission
 * rules run as scripts of admit and release steps on a single thread, which works because admit
 * refuses at once instead of waiting. The later tests count slots after moves, repeated releases
 * and a cancelled request, and detect a leak or a double give-back by how many slots still fit.
 */
#include "auth/password_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/throttled.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledError, NamesWhatAndTheRoundedWait) {
  struct Case {
    Duration wait;
    std::string_view what;
    std::string_view text;
  };
  // Rounding touches only the text: 400ms reads as 0s, while retry_after below still returns the
  // exact 400ms. For 14min + 29600ms, 29.6 seconds round to 30, giving 14m30s. An empty what reads
  // as "failed sign-ins".
  static const Case kCases[] = {
      {1s, "concurrent password checks", "too many concurrent password checks; try again in 1s"},
      {0s, "", "too many failed sign-ins; try again in 0s"},
      {400ms, "", "too many failed sign-ins; try again in 0s"},
      {500ms, "", "too many failed sign-ins; try again in 1s"},  // halves round up
      {2500ms, "", "too many failed sign-ins; try again in 3s"},
      {45s, "", "too many failed sign-ins; try again in 45s"},
      {90s, "", "too many failed sign-ins; try again in 1m30s"},
      {15min, "", "too many failed sign-ins; try again in 15m0s"},
      {14min + 29600ms, "", "too many failed sign-ins; try again in 14m30s"},
      {1h, "", "too many failed sign-ins; try again in 1h0m0s"},
      {24h, "wrong pairing codes", "too many wrong pairing codes; try again in 24h0m0s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Error e = throttled_error(c.wait, c.what);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), ErrorKind::Throttled);
    EXPECT_EQ(e.retry_after(), c.wait);
    const auto* detail = e.as<ThrottledDetail>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->what, c.what);
    // The facts survive wrapping on the way up.
    EXPECT_NE(e.wrap("create user").as<ThrottledDetail>(), nullptr);
  }
}

// One step of a scripted sequence: take a slot under a name with a key, or
// give a named slot back.
struct Step {
  enum Op { kAdmit, kRelease } op;
  std::string slot;
  std::string key;
  bool admitted = true;  // for Admit: whether the slot is given
};

TEST(PasswordAdmission, AllowsTwoChecksAndOnePerKey) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first script the last step fails on the bound, not the key: b and c hold both slots
  // when the keyed d asks. The third shows that a refused key is not remembered, since the same
  // key is admitted once a slot is free.
  const Case cases[] = {
      {"a third check waits for one of two to end",
       {{Step::kAdmit, "a", ""},
        {Step::kAdmit, "b", ""},
        {Step::kAdmit, "c", "", false},
        {Step::kRelease, "a", ""},
        {Step::kAdmit, "c", ""},
        {Step::kAdmit, "d", "ann|10.0.0.1", false}}},
      {"one key has one check at a time",
       {{Step::kAdmit, "a", "ann|10.0.0.1"},
        {Step::kAdmit, "b", "ann|10.0.0.1", false},
        {Step::kAdmit, "b", "bob|10.0.0.1"},
        {Step::kRelease, "a", ""},
        {Step::kAdmit, "a", "ann|10.0.0.1"}}},
      {"a keyed check refused for the bound frees nothing",
       {{Step::kAdmit, "a", ""},
        {Step::kAdmit, "b", ""},
        {Step::kAdmit, "c", "ann|10.0.0.1", false},
        {Step::kRelease, "a", ""},
        {Step::kAdmit, "c", "ann|10.0.0.1"}}},
      {"an empty key never clashes with itself",
       {{Step::kAdmit, "a", ""}, {Step::kAdmit, "b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordAdmission admission;
    // Declared after admission, so slots still held at the end of a script are given back before
    // it is destroyed.
    std::map<std::string, PasswordSlot> held;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.slot + " " + step.key);
      if (step.op == Step::kRelease) {
        // Erasing destroys the slot, which gives it back.
        held.erase(step.slot);
        continue;
      }
      auto slot = admission.admit(Context::background(), step.key);
      ASSERT_EQ(slot.has_value(), step.admitted);
      if (slot) {
        // The slot can only be moved; the one left in the result holds nothing and gives nothing
        // back.
        held.emplace(step.slot, std::move(*slot));
      } else {
        EXPECT_EQ(slot.error().message(), "too many concurrent password checks; try again in 1s");
        EXPECT_EQ(slot.error().retry_after(), Duration(1s));
      }
    }
  }
}

TEST(PasswordAdmission, GivesBackEachSlotExactlyOnce) {
  PasswordAdmission admission;
  {
    auto a = admission.admit(Context::background(), "ann|10.0.0.1");
    ASSERT_TRUE(a);
    // One slot is in use, now owned by moved.
    PasswordSlot moved = std::move(*a);  // the moved-from slot holds nothing
    auto b = admission.admit(Context::background(), "");
    ASSERT_TRUE(b);
    // Two slots were in use and one is left. Had the next release counted too, the total would be
    // zero while moved still holds its slot.
    b->release();
    b->release();  // a second release is a no-op, not a second give-back
    auto c = admission.admit(Context::background(), "");
    ASSERT_TRUE(c);
    moved = std::move(*c);  // assigning over a held slot gives that one back
    // Fits only if the assignment freed both the count and Ann's key: one slot is in use before
    // this call. The temporary gives its own slot back at the end of the statement.
    EXPECT_TRUE(admission.admit(Context::background(), "ann|10.0.0.1"));
  }
  // Everything is back: exactly two fit again, and the key is free.
  auto x = admission.admit(Context::background(), "ann|10.0.0.1");
  auto y = admission.admit(Context::background(), "");
  EXPECT_TRUE(x && y);
  // The third refusal shows that the count did not drop below zero, which would let an extra check
  // in.
  EXPECT_FALSE(admission.admit(Context::background(), ""));
}

TEST(PasswordAdmission, AnEndedRequestGetsItsOwnErrorAndTakesNoSlot) {
  PasswordAdmission admission;
  CancelSource source(Context::background());
  // admit passes this error on as it is, not as a throttled one.
  source.cancel(Error(ErrorKind::Canceled, "client went away"));
  auto refused = admission.admit(source.context(), "ann|10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "client went away");
  // The same key is admitted, and a second slot fits beside it, so the refused request left
  // neither its key nor a count behind.
  auto a = admission.admit(Context::background(), "ann|10.0.0.1");
  auto b = admission.admit(Context::background(), "");
  EXPECT_TRUE(a && b);
}

}  // namespace
}  // namespace vc::auth
