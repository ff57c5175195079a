/*
 * Checks the busy rule on bare sessions whose flags and last use are set by hand against a fixed
 * time, so no FFmpeg and no waiting is involved. The first test takes one session at a time
 * through a table; the second mixes several.
 */
#include "cmd/server/playback_busy.h"

#include <gtest/gtest.h>

namespace vc::cmd {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(PlaybackBusy, OnlySessionsWithWorkGoingPauseTheBackgroundJobs) {
  const Time now = Time::from_unix(1'800'000'000);
  struct Case {
    const char* name;
    bool running;
    bool starting;
    Duration since_use;
    Duration idle_timeout;
    bool busy;
  };
  // The limit is the shorter of one minute and the idle timeout: with ten minutes it stays 60 s,
  // so 61 s is idle, while with 15 s a read 20 s ago is already too old.
  const Case cases[] = {
      // The fault: a VOD session kept suspended for hours after its viewer left.
      {"suspended, last read hours ago", false, false, hours(5), seconds(60), false},
      {"idle two minutes", false, false, minutes(2), seconds(60), false},
      {"FFmpeg run going", true, false, hours(5), seconds(60), true},
      {"FFmpeg run starting", false, true, hours(5), seconds(60), true},
      {"read ten seconds ago", false, false, seconds(10), seconds(60), true},
      {"read 59 s ago", false, false, seconds(59), seconds(60), true},
      // Past a short idle timeout the manager has suspended it already.
      {"read 20 s ago, 15 s idle timeout", false, false, seconds(20), seconds(15), false},
      {"read 20 s ago, 10 min idle timeout", false, false, seconds(20), minutes(10), true},
      {"read 61 s ago, 10 min idle timeout", false, false, seconds(61), minutes(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<playback::Session>();
    s->run_active.store(c.running);
    s->starting.store(c.starting);
    // Last use is placed back from the same now that is passed in, so the ages are exact.
    s->touch(now.add(-c.since_use));
    const std::vector<std::shared_ptr<playback::Session>> one{s};
    EXPECT_EQ(playback_busy(one, now, c.idle_timeout), c.busy);
  }
}

// The working session is added last, so the scan has to get past two idle ones; an empty list is
// not busy.
TEST(PlaybackBusy, OneWorkingSessionAmongIdleOnesIsEnough) {
  const Time now = Time::from_unix(1'800'000'000);
  auto idle = std::make_shared<playback::Session>();
  idle->touch(now.add(-hours(3)));
  auto held = std::make_shared<playback::Session>();
  held->touch(now.add(-hours(1)));
  std::vector<std::shared_ptr<playback::Session>> all{idle, held};
  EXPECT_FALSE(playback_busy(all, now, seconds(60)));
  EXPECT_FALSE(playback_busy({}, now, seconds(60)));
  auto playing = std::make_shared<playback::Session>();
  playing->touch(now.add(-seconds(4)));
  all.push_back(playing);
  EXPECT_TRUE(playback_busy(all, now, seconds(60)));
}

}  // namespace
}  // namespace vc::cmd
