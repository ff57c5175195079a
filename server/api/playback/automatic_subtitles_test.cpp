/*
 * Tests the registry of plays directly, with a fake clock and attempts that are plain lambdas.
 * Plays enter through start() and are then asked for with run() or taken back with cancel(). Where
 * attempts have to overlap, latches hold them inside run() until the test has looked at the state
 * in between, so no test depends on sleeping.
 */
#include "api/playback/automatic_subtitles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

class AutomaticPlays : public ::testing::Test {
 public:
  auth::User ann{.id = 1, .name = "ann", .sign_in_id = "s-ann", .kind = "device"};
  auth::User bob{.id = 2, .name = "bob", .sign_in_id = "s-bob", .kind = "device"};
  vc::testing::FakeClock clock;
  // Holds a reference to clock, which therefore has to be declared before it.
  AutomaticSubtitlePlays plays{clock};
  Context root = Context::background();

  // Eligibility comes from wanted alone; subtitle_id merely travels along in the request.
  void start(const auth::User& who, const std::string& play, bool wanted, int64_t file = 7,
             std::string subtitle_id = "") {
    playback::Request asked;
    asked.subtitle_id = std::move(subtitle_id);
    plays.remember(
        auth::with_sign_in(root, who, std::string("t")),
        {.file_id = file, .play_id = play, .wanted = wanted, .user_id = who.id, .asked = asked});
  }
  // 0 means the error carries no Problem, so it can match neither 409 nor 503.
  static int status(const Error& e) {
    const Problem* p = as_problem(e);
    return p != nullptr ? p->status : 0;
  }
  AutomaticSubtitlePlays::Attempt giving(std::string error) {
    return [error](const Context&, const playback::Request&) {
      return AutomaticSubtitleResult{.error = error};
    };
  }
};

TEST_F(AutomaticPlays, OnlyTheRememberedEligiblePlayOfThisSignInAndFileMayAsk) {
  start(ann, "aaaaaaaaaaaaaaaa", true);
  start(ann, "bbbbbbbbbbbbbbbb", false);  // not eligible: never kept
  struct Case {
    const char* name;
    std::string play;
    auth::User who;
    int64_t file;
  };
  // Same person and name as ann, so the sign-in id is the one thing that can cause the refusal.
  auth::User other_sign_in = ann;
  other_sign_in.sign_in_id = "s-ann-2";
  const Case cases[] = {{"not remembered", "bbbbbbbbbbbbbbbb", ann, 7},
                        {"another person", "aaaaaaaaaaaaaaaa", bob, 7},
                        {"another sign-in", "aaaaaaaaaaaaaaaa", other_sign_in, 7},
                        {"another file", "aaaaaaaaaaaaaaaa", ann, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plays.run(root, c.file, c.play, c.who, giving("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(status(r.error()), 409);
    EXPECT_EQ(status(plays.cancel(c.file, c.play, c.who).error()), 409);
  }
  // A later start with a subtitle chosen takes eligibility away.
  start(ann, "aaaaaaaaaaaaaaaa", false, 7, "s3");
  EXPECT_EQ(status(plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, giving("x")).error()), 409);
}

TEST_F(AutomaticPlays, OneAttemptAPlayItsOutcomeSharedAndTwelveHoursAtMost) {
  start(ann, "aaaaaaaaaaaaaaaa", true);
  int attempts = 0;
  auto once = [&](const Context&, const playback::Request&) {
    ++attempts;
    return AutomaticSubtitleResult{.error = "No subtitle downloads left today."};
  };
  auto first = plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, once);
  // Returns the stored result without calling once again, so attempts stays at 1.
  auto again = plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, once);
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->error, "No subtitle downloads left today.");
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(attempts, 1);
  // Cancelled: no outcome given out; started again eligible: the stored one.
  ASSERT_TRUE(plays.cancel(7, "aaaaaaaaaaaaaaaa", ann));
  EXPECT_EQ(status(plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, once).error()), 409);
  // The entry still exists and is marked done, so this start restores eligibility and nothing
  // more: no new attempt and no new start time.
  start(ann, "aaaaaaaaaaaaaaaa", true);
  EXPECT_EQ(plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, once)->error, first->error);
  // Exactly 12 hours is already too old, since a live play has to be younger than kPlayLife.
  clock.advance(std::chrono::hours(12));
  EXPECT_EQ(status(plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, once).error()), 409);
  EXPECT_EQ(status(plays.cancel(7, "aaaaaaaaaaaaaaaa", ann).error()), 409);
  EXPECT_EQ(attempts, 1);
}

TEST_F(AutomaticPlays, FourAttemptsAtOnceAndTheFifthIsBusy) {
  for (int i = 0; i < 5; ++i) start(ann, fmt::format("{:016x}", i + 1), true);
  // in opens once four attempts are inside run(); release keeps them there.
  std::latch in(4);
  std::latch release(1);
  auto held = [&](const Context&, const playback::Request&) {
    in.count_down();
    release.wait();
    return AutomaticSubtitleResult{};
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] { (void)plays.run(root, 7, fmt::format("{:016x}", i + 1), ann, held); });
  // Without this wait the fifth play could take a free slot, and held would then block this thread
  // before it reaches release.
  in.wait();
  auto fifth = plays.run(root, 7, fmt::format("{:016x}", 5), ann, held);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(status(fifth.error()), 503);
  EXPECT_EQ(fifth.error().message(), "automatic subtitle downloads are busy");
  release.count_down();
  for (auto& t : ts) t.join();
  // The busy answer came before the play was marked as begun, so it still has its attempt.
  EXPECT_TRUE(plays.run(root, 7, fmt::format("{:016x}", 5), ann, giving("")));
}

TEST_F(AutomaticPlays, ACancelDuringTheAttemptLeavesEveryCallerEmpty) {
  start(ann, "aaaaaaaaaaaaaaaa", true);
  std::latch in(1);
  std::latch release(1);
  // Written by the runner thread and read after join(), so it needs no lock.
  std::optional<Result<AutomaticSubtitleResult>> got;
  std::thread runner([&] {
    got =
        plays.run(root, 7, "aaaaaaaaaaaaaaaa", ann, [&](const Context&, const playback::Request&) {
          in.count_down();
          release.wait();
          return AutomaticSubtitleResult{.error = "late"};
        });
  });
  // The attempt is now under way, so the cancel below falls in the middle of it.
  in.wait();
  EXPECT_TRUE(plays.still_eligible(7, "aaaaaaaaaaaaaaaa", ann));
  ASSERT_TRUE(plays.cancel(7, "aaaaaaaaaaaaaaaa", ann));
  EXPECT_FALSE(plays.still_eligible(7, "aaaaaaaaaaaaaaaa", ann));
  release.count_down();
  runner.join();
  ASSERT_TRUE(got && *got);
  // The caller gets a success with nothing in it: "late" was stored but is held back because the
  // play is no longer eligible.
  EXPECT_EQ(**got, AutomaticSubtitleResult{});
}

TEST_F(AutomaticPlays, TheTableHoldsAtMost1024PlaysAndSweepsOldOnes) {
  // Makes 1025 starts while the clock stands still, so nothing can be swept and the last one finds
  // the table full.
  for (size_t i = 0; i < AutomaticSubtitlePlays::kMaxPlays + 1; ++i)
    start(ann, fmt::format("{:016x}", i + 1), true);
  const std::string last = fmt::format("{:016x}", AutomaticSubtitlePlays::kMaxPlays + 1);
  EXPECT_EQ(status(plays.run(root, 7, last, ann, giving("")).error()), 409);
  clock.advance(std::chrono::hours(12));
  // All 1024 entries are now expired and were never begun, so this start sweeps them out and gets
  // a place.
  start(ann, last, true);
  EXPECT_TRUE(plays.run(root, 7, last, ann, giving("")));
}

}  // namespace
}  // namespace vc::api
