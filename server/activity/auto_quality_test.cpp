/*
 * Drives a Tracker with heartbeat reports under a fake clock and checks which quality changes it
 * proposes, how the player's answers settle them and what the auto column of the plays row then
 * holds. The fixture joins the tracker to a migrated test database and to fake sessions that
 * record their stops. A test begins a play, reports stalls to provoke a proposal, answers it, and
 * reports the play stopped before it reads the stored row. Two further tests cover the bandwidth
 * remembered for a device and the wording of the messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "activity/play.h"
#include "activity/tracker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "testing/testing.h"

namespace vc::activity {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Sessions that exist unless named gone; stops are recorded.
class FakeSessions final : public Sessions {
 public:
  std::optional<Transcode> get(const std::string& id) override {
    std::lock_guard lk(mu_);
    if (gone_.contains(id)) return std::nullopt;
    return Transcode{.speed = 2.0};
  }
  void release_play(const std::string&, int64_t) override {}
  void stop(const std::string& id) override {
    std::lock_guard lk(mu_);
    stopped_.push_back(id);
  }
  // Not recorded, so stopped() lists only the sessions ended by their own id.
  void stop_play(const std::string&, int64_t) override {}
  std::vector<std::string> stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  void gone(std::string id) {
    std::lock_guard lk(mu_);
    gone_.insert(std::move(id));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> stopped_;
  std::set<std::string> gone_;
};

class AutoQualityTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The database fixture comes up first, because person() and make_tracker() below work on it.
    MigratedDb::SetUp();
    ann_ = person("ann");
    tracker_ = make_tracker({});
  }

  std::unique_ptr<Tracker> make_tracker(
      std::function<bool(const std::string&, bool, int64_t)> upgrade_ready) {
    // The plays here last less than the default minimum of 120 s, for example 76 or 77 s in the
    // failure cases, so min_play is zero to have them stored.
    return std::make_unique<Tracker>(TrackerOptions{.queries = *q_,
                                                    .sessions = &sessions_,
                                                    .clock = &clock_,
                                                    .upgrade_ready = std::move(upgrade_ready),
                                                    .config = Config{.min_play = seconds(0)}});
  }

  // An adaptive stream has the quality "auto" and names the rung in use in step; a fixed one names
  // it in quality and leaves step empty.
  Stream stream(std::string quality, std::string step, std::string session, bool recovery) {
    Stream s{.mode = "transcode", .quality = std::move(quality), .step = std::move(step)};
    s.stream.bitrate = 8'000'000;
    s.session_id = std::move(session);
    s.auto_recovery = recovery;
    return s;
  }

  std::string begin(Stream s, std::string device = "tv-1") {
    PlayStart p{.user_id = ann_, .user_name = "ann"};
    // Only the key is given; together with the address below it is what a later auto_hint() for
    // the same device is matched by.
    p.device = device_from(device, "", "", "", "", "");
    p.ip = netguard::Address::parse("203.0.113.9");
    p.item = Item{.type = "movie", .item_id = 1, .movie_id = 1, .title = "Dune"};
    p.duration_ms = 7'200'000;
    p.stream = std::move(s);
    auto id = tracker_->begin(ctx_, std::move(p));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  // One report at the clock's time after advancing it.
  std::optional<Directive> beat(const std::string& id, int advance_s, Beat b) {
    clock_.advance(seconds(advance_s));
    auto r = tracker_->heartbeat(ctx_, id, ann_, 0, b);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A failed report has already failed the test above and then counts as no directive.
    return r.value_or(std::nullopt);
  }

  // The reports after which the rules lower a 1080 stream: a second stall
  // within two minutes of the first.
  std::optional<Directive> stall_twice(const std::string& id) {
    // Stall counts are running totals, and the position moves with the clock: 15 s and then 60 s
    // later it is at 75000 ms. The first report sets the baseline of no stalls, the second brings
    // one, and only the third, 60 s after that, may return a directive.
    EXPECT_FALSE(
        beat(id, 0, {.position_ms = 0, .state = "playing", .buffered_ms = 15000, .stalls = 0}));
    EXPECT_FALSE(beat(
        id, 15, {.position_ms = 15000, .state = "playing", .buffered_ms = 15000, .stalls = 1}));
    return beat(id, 60,
                {.position_ms = 75000, .state = "playing", .buffered_ms = 15000, .stalls = 2});
  }

  std::string stored_auto(const std::string& id) {
    auto r = q_->query_one<std::string>(ctx_, "SELECT auto FROM plays WHERE public_id = ?", id);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }

  // The tracker holds pointers to the clock and the sessions, so both are declared before it and
  // outlive it: members are destroyed in reverse order.
  vc::testing::FakeClock clock_;
  FakeSessions sessions_;
  std::unique_ptr<Tracker> tracker_;
  int64_t ann_ = 0;
};

TEST_F(AutoQualityTest, ANegotiatedStepDownIsProposedFollowedAndAcknowledged) {
  const std::string id = begin(stream("auto", "1080", "s-1080", true));
  const auto d = stall_twice(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Directive{.action = "quality",
                           .message = "Lowered to 720p for your connection.",
                           .quality = "720",
                           .generation = 1}));
  // Generation 1 is pending and passes, 2 was never given out, and 0 stands for a switch that
  // answers no proposal.
  EXPECT_TRUE(tracker_->validate_switch(id, ann_, 0, 1));
  EXPECT_FALSE(tracker_->validate_switch(id, ann_, 0, 2));
  EXPECT_TRUE(tracker_->validate_switch(id, ann_, 0, 0));
  // A request carrying the generation already gets the proposed step, while the 1080 stream still
  // plays.
  const AutoHint hint = tracker_->auto_hint(id, ann_, 0, "", 1, "");
  EXPECT_EQ(hint.step, "720");
  EXPECT_EQ(hint.reason, "Lowered to 720p for your connection.");

  // Ignored, a step down is handed out again every 15 s.
  EXPECT_FALSE(beat(id, 10, {.position_ms = 85000, .state = "playing"}));
  // 10 + 5 s after the proposal the same directive returns, still with generation 1, so a player
  // that missed it can yet follow.
  EXPECT_EQ(beat(id, 5, {.position_ms = 90000, .state = "playing"}), d);

  // The new stream must be the proposed step.
  auto wrong = tracker_->continue_with_switch(ctx_, id, ann_, 0, 7'200'000, 0,
                                              stream("auto", "480", "s-480", true), 1);
  // A refused stream leaves the proposal pending: the call below succeeds with the same
  // generation.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is(kStaleSwitch));
  ASSERT_TRUE(tracker_
                  ->continue_with_switch(ctx_, id, ann_, 0, 7'200'000, 0,
                                         stream("auto", "720", "s-720", true), 1)
                  .has_value());
  EXPECT_FALSE(tracker_->validate_switch(id, ann_, 0, 1));  // no longer pending

  // An acknowledgement while paused is not taken; the next one playing is,
  // and the previous stream's session stops.
  EXPECT_FALSE(beat(id, 1, {.state = "paused", .switch_generation = 1}));
  EXPECT_TRUE(sessions_.stopped().empty());
  EXPECT_FALSE(beat(id, 1, {.state = "playing", .switch_generation = 1}));
  EXPECT_EQ(sessions_.stopped(), std::vector<std::string>{"s-1080"});

  ASSERT_TRUE(beat(id, 1, {.state = "stopped"}) == std::nullopt);
  const std::string stored = stored_auto(id);
  EXPECT_NE(stored.find(R"("from":"1080","to":"720")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("generation":1,"outcome":"applied")"), std::string::npos) << stored;
}

TEST_F(AutoQualityTest, FailuresAndLateReportsOfAGeneration) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> after_proposal;
    std::string outcome;
  };
  const Case cases[] = {
      {"the player cannot prepare the proposed stream",
       [&](const std::string& id) {
         EXPECT_FALSE(beat(id, 1, {.state = "playing", .switch_failed_generation = 1}));
         EXPECT_FALSE(tracker_->validate_switch(id, ann_, 0, 1));
       },
       "failed"},
      {"a late failure of another generation changes nothing",
       [&](const std::string& id) {
         // Generation 7 was never proposed. Generation 1 stays open, and as nothing answers it
         // before the stop it is stored as proposed.
         EXPECT_FALSE(beat(id, 1, {.state = "playing", .switch_failed_generation = 7}));
         EXPECT_TRUE(tracker_->validate_switch(id, ann_, 0, 1));
       },
       "proposed"},
      {"the new stream fails to play: back to the previous one",
       [&](const std::string& id) {
         // The switch is taken up first, so the failure that follows concerns the stream now in
         // use and not a mere proposal.
         ASSERT_TRUE(tracker_
                         ->continue_with_switch(ctx_, id, ann_, 0, 7'200'000, 0,
                                                stream("auto", "720", "s-720", true), 1)
                         .has_value());
         EXPECT_FALSE(beat(id, 1, {.state = "playing", .switch_failed_generation = 1}));
         EXPECT_EQ(sessions_.stopped().back(), "s-720");
         EXPECT_EQ(tracker_->auto_hint(id, ann_, 0, "", 0, "").step, "1080");
       },
       "failed"},
      {"a new stream without a generation cancels the proposal",
       [&](const std::string& id) {
         // The same step as before but a new session, with generation 0: the play has moved on
         // without the proposal.
         ASSERT_TRUE(tracker_
                         ->continue_with_switch(ctx_, id, ann_, 0, 7'200'000, 0,
                                                stream("auto", "1080", "s-seek", true), 0)
                         .has_value());
       },
       "canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins a new play on the same tracker; generations count per play, so each expects
    // 1 again.
    const std::string id = begin(stream("auto", "1080", "s-1080", true));
    ASSERT_TRUE(stall_twice(id));
    c.after_proposal(id);
    ASSERT_FALSE(beat(id, 1, {.state = "stopped"}));
    const std::string stored = stored_auto(id);
    EXPECT_NE(stored.find(R"("generation":1,"outcome":")" + c.outcome + "\""), std::string::npos)
        << stored;
  }
}

TEST_F(AutoQualityTest, AFixedQualityRecordsTheStepDownItWouldHaveTakenOncePerStream) {
  const std::string id = begin(stream("1080", "", "s-1080", false));
  EXPECT_FALSE(stall_twice(id));
  EXPECT_FALSE(beat(id, 30, {.position_ms = 105000, .state = "playing", .stalls = 3}));
  ASSERT_FALSE(beat(id, 1, {.state = "stopped"}));
  const std::string stored = stored_auto(id);
  EXPECT_NE(stored.find(R"("from":"1080","to":"720")"), std::string::npos) << stored;
  // Looks for a second entry from just behind the first. Without a first one npos + 1 wraps to 0
  // and this would pass too, which is why the check above is needed.
  EXPECT_EQ(stored.find("\"from\"", stored.find("\"from\"") + 1), std::string::npos) << stored;
  EXPECT_EQ(stored.find("generation"), std::string::npos) << stored;
}

TEST_F(AutoQualityTest, ADeviceLinkServesANewPlayForSixHours) {
  const std::string id = begin(stream("auto", "1080", "s-1080", true));
  EXPECT_FALSE(beat(id, 0, {.position_ms = 0, .state = "playing", .buffered_ms = 15000}));
  // The sample of 20 Mbit/s was half a second old when reported, and it is the only throughput
  // this test reports.
  EXPECT_FALSE(beat(id, 5,
                    {.position_ms = 5000,
                     .state = "playing",
                     .buffered_ms = 15000,
                     .throughput_bps = 20'000'000,
                     .throughput_age_ms = 500}));
  // No play here has the id "other", so the estimate can come only from the device key and
  // address, and there is no step to carry over.
  const AutoHint fresh = tracker_->auto_hint("other", ann_, 0, "tv-1", 0, "203.0.113.9");
  EXPECT_GT(fresh.estimate, 0);
  EXPECT_TRUE(fresh.step.empty());
  // The IPv4-mapped form is the same address and finds the same link.
  EXPECT_EQ(tracker_->auto_hint("other", ann_, 0, "tv-1", 0, "::ffff:203.0.113.9").estimate,
            fresh.estimate);
  EXPECT_EQ(tracker_->auto_hint("other", ann_, 0, "tv-1", 0, "198.51.100.1").estimate, 0);
  // The limit is exclusive: at exactly six hours the link has expired.
  clock_.advance(hours(6));
  EXPECT_EQ(tracker_->auto_hint("other", ann_, 0, "tv-1", 0, "203.0.113.9").estimate, 0);
}

// The sentence depends on the direction, on whether the server was the cause, and on the target:
// 2160 is written 4K and original gets a sentence of its own.
TEST_F(AutoQualityTest, SentencesNameTheStep) {
  struct Case {
    playback::StepChange change;
    const char* want;
  };
  const Case cases[] = {
      {{.from = "1080", .to = "720"}, "Lowered to 720p for your connection."},
      {{.from = "1080", .to = "2160"}, "Raised to 4K for your connection."},
      {{.from = "2160", .to = "1080", .server = true},
       "Lowered to 1080p so the server can keep up."},
      {{.from = "1080", .to = "original"}, "Connection recovered; playing the original file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(directive_message(c.change), c.want);
  }
}

}  // namespace
}  // namespace vc::activity
