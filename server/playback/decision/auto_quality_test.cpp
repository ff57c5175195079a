/*
 * Tests the quality rules in two ways. Tables cover the pure lookups: capping a profile, choosing
 * the first step, finding the next higher one and sizing the live buffer. Timelines cover the
 * rules that depend on history: run feeds a list of player reports through the rules one by one,
 * carrying the state from each to the next, and checks the proposal expected after each. Times are
 * seconds relative to the decision, and many cases sit exactly on a threshold or just beside it.
 */
#include "playback/decision/auto_quality.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vc::playback {
namespace {

// Has to be well away from the zero time, which the state reads as "has not happened". With this
// base, even at(0) and negative offsets are real moments.
const Time kT0 = Time::from_unix(1'700'000'000);

Time at(double seconds) {
  // Converts to whole nanoseconds. Negative seconds are used to place events before the first
  // report, such as a first frame at -30.
  return kT0.add(Duration(static_cast<int64_t>(seconds * 1'000'000'000)));
}

TEST(QualityStepsTest, CapLowersOnlyWhatTheStepLimits) {
  struct Case {
    std::string_view step;
    int64_t width, height, bitrate;
    int64_t want_width, want_height, want_bitrate;
  };
  // Covers both directions: a step tightens a looser or absent limit, and a limit already tighter
  // stays. The 1080 step on a 3 Mbps profile sets the size but leaves 3,000,000 in place.
  static constexpr Case kCases[] = {
      {"720", 1920, 1080, 0, 1280, 720, 4'000'000},
      {"1080", 1280, 720, 0, 1280, 720, 8'000'000},
      {"1080", 0, 0, 3'000'000, 1920, 1080, 3'000'000},
      {"480", 0, 0, 0, 854, 480, 2'000'000},
      {"original", 1280, 720, 4'000'000, 1280, 720, 4'000'000},
      {"original", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} on {}x{} at {}", c.step, c.width, c.height, c.bitrate));
    Profile p;
    p.name = "web";
    p.video_codecs = {"h264"};
    p.max_width = c.width;
    p.max_height = c.height;
    p.max_bitrate = c.bitrate;
    p.max_audio_channels = 2;
    const Profile got = find_step(c.step).value().cap(p);
    EXPECT_EQ(got.max_width, c.want_width);
    EXPECT_EQ(got.max_height, c.want_height);
    EXPECT_EQ(got.max_bitrate, c.want_bitrate);
    // Everything else of the profile stays.
    Profile rest = got;
    rest.max_width = c.width;
    rest.max_height = c.height;
    rest.max_bitrate = c.bitrate;
    EXPECT_EQ(rest, p);
  }
  EXPECT_FALSE(find_step("4k").has_value());
}

TEST(QualityStepsTest, StartStep) {
  struct Case {
    std::string_view name;
    Network network;
    int64_t estimate, proven, source;
    std::string_view step, reason;
  };
  // An estimate of 3.1 Mbps fails 720, which needs 5.0, and passes 480, which needs 2.5. The
  // source row at 14,000,000 is exactly 1.4 x 10,000,000. One bit per second less drops to 1080,
  // though both reasons print 14.0 Mbps because of rounding.
  static constexpr Case kCases[] = {
      {"local network", Network::Local, 500'000, 0, 40'000'000, "original", "on the local network"},
      {"no measurement", Network::Remote, 0, 0, 10'000'000, "original", "no measurement yet"},
      {"estimate reaches 480 only", Network::Remote, 3'100'000, 0, 10'000'000, "480",
       "measured 3.1 Mbps"},
      {"proven reaches 1080's cap", Network::Remote, 0, 9'000'000, 12'000'000, "1080",
       "measured 9.0 Mbps"},
      {"tiny source: no cap below it", Network::Remote, 1'000'000, 0, 900'000, "360",
       "measured 1.0 Mbps"},
      {"unknown source bitrate", Network::Remote, 100'000, 0, 0, "original", "measured 0.1 Mbps"},
      {"estimate exactly 1.4 x source", Network::Remote, 14'000'000, 0, 10'000'000, "original",
       "measured 14.0 Mbps"},
      {"estimate just under 1.4 x source", Network::Remote, 13'999'999, 0, 10'000'000, "1080",
       "measured 14.0 Mbps"},
      {"proven rate covers the source", Network::Remote, 1'000'000, 10'000'000, 10'000'000,
       "original", "measured 10.0 Mbps"},
      {"estimate exactly 1.25 x a cap", Network::Remote, 5'000'000, 0, 10'000'000, "720",
       "measured 5.0 Mbps"},
      {"2160 considered below a large source", Network::Remote, 25'000'000, 0, 40'000'000, "2160",
       "measured 25.0 Mbps"},
      {"nothing fits", Network::Remote, 100'000, 0, 10'000'000, "360", "measured 0.1 Mbps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AutoChoice got = start_step(c.network, c.estimate, c.proven, c.source);
    EXPECT_EQ(got.step, c.step);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.generation, 0u);
  }
}

AutoState play(std::string_view step, int64_t stream_bps,
               std::function<void(AutoState&)> edit = {}) {
  // The edit runs last, so a case can override any of the values set here. Without one, the play
  // has not shown a frame and has no link estimate.
  AutoState s;
  s.step = std::string(step);
  s.stream_bps = stream_bps;
  s.decided_at = at(0);
  if (edit) edit(s);
  return s;
}

TEST(QualityStepsTest, NextHigher) {
  struct Case {
    std::string_view step;
    int64_t original_bps;
    bool player_abr;
    std::string_view want;  // "" for none
    int64_t need;
  };
  // Below the original, the need is the step's cap plus 256,000, as in 4,256,000 for 720. The
  // original needs the source's own bitrate. A player that adapts itself is offered only the
  // original, and only when that bitrate is known.
  static constexpr Case kCases[] = {
      {"2160", 30'000'000, false, "original", 30'000'000},
      {"1080", 6'000'000, false, "original", 6'000'000},
      {"1080", 0, false, "2160", 20'256'000},
      {"480", 12'000'000, false, "720", 4'256'000},
      {"original", 12'000'000, false, "", 0},
      {"custom", 12'000'000, false, "", 0},
      {"360", 12'000'000, true, "original", 12'000'000},
      {"360", 0, true, "", 0},
      {"original", 12'000'000, true, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} of {} abr={}", c.step, c.original_bps, c.player_abr));
    const AutoState s = play(c.step, 1'000'000, [&](AutoState& st) {
      st.original_bps = c.original_bps;
      st.player_abr = c.player_abr;
    });
    const std::optional<HigherStep> got = next_higher(s);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->step.id, c.want);
    EXPECT_EQ(got->need_bps, c.need);
  }
}

TEST(QualityStepsTest, LiveHoldFollowsTheTargetDuration) {
  struct Case {
    int64_t target, hold;
  };
  // 60,000 is the largest target accepted and gives 120,000, while 0 and 70,000 fall outside the
  // range and get the fixed 20,000. A target of 1 is lifted to the 4,000 minimum.
  static constexpr Case kCases[] = {
      {6000, 12000}, {1000, 4000}, {0, 20000}, {70000, 20000}, {60000, 120000}, {1, 4000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(live_hold_ms(c.target), c.hold);
  }
}

// One player report of a timeline.
struct Report {
  double t;  // seconds after the decision
  std::string_view state;
  int64_t position_ms;
  int64_t buffered_ms;
  // A value of -1 plays a client without a counter, for which a stall is read from the change from
  // playing to buffering.
  int64_t stalls = 0;
  int64_t throughput_bps = 0;
  // When unset, the recovery path discards the throughput, but plain next_step still uses it for
  // the estimate.
  std::optional<int64_t> age_ms;
  double speed = 0;
  int64_t duration_ms = 0;
  int64_t delivered_bps = 0;
  bool server_paced = false;
};

AutoSample sample(const Report& r) {
  AutoSample s;
  s.at = at(r.t);
  s.state = std::string(r.state);
  s.position_ms = r.position_ms;
  s.buffered_ms = r.buffered_ms;
  s.duration_ms = r.duration_ms;
  s.throughput_bps = r.throughput_bps;
  s.throughput_age_ms = r.age_ms;
  s.stalls = r.stalls;
  s.delivered_bps = r.delivered_bps;
  s.transcode_speed = r.speed;
  s.server_paced = r.server_paced;
  return s;
}

struct Want {
  std::string_view to;
  std::string_view reason;
  bool server = false;
  int64_t need_bps = 0;
};

struct Beat {
  Report report;
  std::optional<Want> want;  // none: no change proposed
};

struct Timeline {
  std::string name;
  AutoState start;
  std::vector<Beat> beats;
  int64_t hold_ms = 0;  // 0: next_step, else next_step_with_recovery
  // Looks at the state after the last report, for effects that no proposal shows, such as a
  // recorded failure or a reset counter.
  std::function<void(const AutoState&)> check = {};
};

void run(const Timeline& tl) {
  SCOPED_TRACE(tl.name);
  // Works on a copy, so the starting step stays available for comparison. Nothing here applies a
  // proposed switch, so the step stays the same through the whole timeline.
  AutoState st = tl.start;
  for (const Beat& b : tl.beats) {
    SCOPED_TRACE(fmt::format("report at {}s ({})", b.report.t, b.report.state));
    AutoStep r = tl.hold_ms > 0 ? next_step_with_recovery(tl.hold_ms, st, sample(b.report))
                                : next_step(st, sample(b.report));
    st = std::move(r.state);
    if (!b.want) {
      // The message reads the proposal, which is fine because gtest evaluates it only on failure,
      // when a proposal does exist.
      EXPECT_FALSE(r.change.has_value()) << r.change->to << ": " << r.change->reason;
      continue;
    }
    // A fatal failure returns from this function only, so the remaining timelines still run.
    ASSERT_TRUE(r.change.has_value());
    EXPECT_EQ(*r.change, (StepChange{.from = tl.start.step,
                                     .to = std::string(b.want->to),
                                     .reason = std::string(b.want->reason),
                                     .need_bps = b.want->need_bps,
                                     .server = b.want->server}));
    // The state must remember the same cause as the proposal, whether the encoder or the link.
    EXPECT_EQ(st.server, b.want->server);
  }
  if (tl.check) tl.check(st);
}

TEST(AutoQualityTimelineTest, StartingAndStalls) {
  // In the row where a stall lasts 4 s, the count rises at 15 s, past the first 10 s of playback.
  // With no estimate and no earlier stall it is only opened. At 18 s it is 3 s old and nothing
  // happens, at 19 s it is 4 s old and the play steps down. The reason has no rate because nothing
  // usable was measured.
  const std::vector<Timeline> timelines = {
      {"slow to start",
       play("1080", 8'000'000),
       {{{7, "buffering", 0, 0}, {}}, {{9, "buffering", 0, 0}, Want{"720", "slow to start"}}},
       0,
       [](const AutoState& s) { EXPECT_EQ(s.failed_at[2], at(9)); }},
      {"a stall opens, then lasts 4 s",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 0}, {}},
        {{15, "buffering", 15000, 0, 1}, {}},
        {{18, "buffering", 15000, 0, 1}, {}},
        {{19, "buffering", 15000, 0, 1}, Want{"720", "stalled"}}}},
      {"a stall in the first 10 s never counts",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 0}, {}},
        {{5, "buffering", 5000, 0, 1}, {}},
        {{9, "buffering", 5000, 0, 1}, {}},
        {{20, "buffering", 5000, 0, 1}, {}}},
       0,
       [](const AutoState& s) { EXPECT_TRUE(s.last_stall.is_zero()); }},
      {"a player without a stall counter",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000, -1}, {}},
        {{15, "playing", 15000, 15000, -1}, {}},
        {{16, "buffering", 16000, 14000, -1}, {}},
        {{20, "buffering", 16000, 14000, -1}, Want{"720", "stalled"}}}},
      {"a second stall within 120 s",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{15, "playing", 15000, 15000, 1}, {}},
        {{75, "playing", 75000, 15000, 2}, Want{"720", "stalled"}}}},
      {"a second stall after 130 s with no estimate",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{15, "playing", 15000, 15000, 1}, {}},
        {{145, "playing", 145000, 15000, 2}, {}}}},
      {"a second stall after 130 s once the link measures below the stream",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{15, "playing", 15000, 15000, 1}, {}},
        {{140, "playing", 140000, 15000, 1, 5'000'000, 1000}, {}},
        {{145, "playing", 145000, 15000, 2}, Want{"720", "stalled, measured 5.0 Mbps"}}},
       0,
       [](const AutoState& s) {
         // 8 Mb/s was proven at 140 s and forgotten when it stalled.
         EXPECT_EQ(s.proven, 0);
         // The first measurement is taken as it is, without smoothing. It is below the 8 Mbps
         // stream, which makes a single stall enough, and it reaches 720 exactly: 1.25 x
         // 4,000,000.
         EXPECT_EQ(s.estimate, 5'000'000);
       }},
      {"a seek with the stall counter raised",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 19000}, {}},
        {{5, "playing", 5000, 18000}, {}},
        {{10, "playing", 10000, 17000}, {}},
        {{15, "buffering", 80000, 5000, 1}, {}},
        {{20, "playing", 84000, 5200, 1}, {}},
        {{25, "playing", 89000, 4400, 1}, {}}},
       0,
       [](const AutoState& s) {
         // The seek's own stall is absorbed into the count without being treated as one.
         EXPECT_EQ(s.stalls, 1);
         EXPECT_TRUE(s.last_stall.is_zero());
         // Two draining reports came before the seek and two after it. Had the seek not cleared
         // the run, the report at 20 s would have been the third and forced a step down.
         EXPECT_EQ(s.draining, 2);
       }},
      {"a jump of exactly twice the elapsed time plus 5 s is no seek",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{15, "playing", 15000, 15000}, {}},
        {{20, "playing", 30000, 15000, 1}, {}}},
       0,
       [](const AutoState& s) { EXPECT_EQ(s.last_stall, at(20)); }},
      {"a millisecond further is a seek",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{15, "playing", 15000, 15000}, {}},
        {{20, "playing", 30001, 15000, 1}, {}}},
       0,
       [](const AutoState& s) { EXPECT_TRUE(s.last_stall.is_zero()); }},
      {"a pause closes an open stall",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 0}, {}},
        {{15, "buffering", 15000, 0, 1}, {}},
        {{16, "paused", 15000, 0, 1}, {}},
        {{21, "buffering", 15000, 0, 1}, {}}}},
      {"a stall near the end",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 0}, {}},
        {{15, "buffering", 15000, 1000, 1, 0, {}, 0, 20000}, {}},
        {{30, "buffering", 15000, 1000, 1, 0, {}, 0, 20000}, {}}}},
  };
  for (const Timeline& tl : timelines) run(tl);
}

TEST(AutoQualityTimelineTest, WhereASteppedDownPlayLands) {
  // The first frame lies 30 s back, so a stall in the very first report counts. The estimate is
  // below the stream's rate, so that stall steps down at once and each row needs just one report.
  auto playing_at_1080 = [](std::function<void(AutoState&)> edit) {
    return play("1080", 8'000'000, [edit](AutoState& s) {
      s.first_frame = at(-30);
      s.estimate = 3'000'000;
      s.latest = 2'600'000;
      if (edit) edit(s);
    });
  };
  // The reports carry no throughput and have no predecessor to compare with, so the estimate and
  // latest rate stay as the row sets them. In the first row 2.6 Mbps misses the 5.0 needed for 720
  // and reaches the 2.5 needed for 480.
  const std::vector<Timeline> timelines = {
      {"the slower of the latest rate and the estimate",
       playing_at_1080({}),
       {{{0, "playing", 30000, 5000, 1}, Want{"480", "stalled, measured 2.6 Mbps"}}}},
      {"a rate just short of 1.25 x a step's cap",
       playing_at_1080([](AutoState& s) {
         // One bit per second below what 720 needs, so 480 is chosen although the reason rounds to
         // 5.0 Mbps.
         s.estimate = 4'999'999;
         s.latest = 0;
       }),
       {{{0, "playing", 30000, 5000, 1}, Want{"480", "stalled, measured 5.0 Mbps"}}}},
      {"a slow transcoder takes the next lower step",
       playing_at_1080({}),
       {{{0, "playing", 30000, 5000, 1, 0, {}, 0.8},
         Want{"720", "stalled, the server transcodes at 0.8x", true}}}},
      {"no rate: the next lower step",
       playing_at_1080([](AutoState& s) {
         s.estimate = 0;
         s.latest = 0;
         // Without an estimate a single stall would only be opened, so an earlier one 20 s before
         // makes this a repeat.
         s.last_stall = at(-20);
       }),
       {{{0, "playing", 30000, 5000, 1}, Want{"720", "stalled"}}}},
      {"no step reached: the lowest",
       playing_at_1080([](AutoState& s) {
         // Even 360 needs 1.25 Mbps, so no step is reached and the lowest candidate is taken.
         s.estimate = 600'000;
         s.latest = 0;
       }),
       {{{0, "playing", 30000, 5000, 1}, Want{"360", "stalled, measured 0.6 Mbps"}}}},
      {"a step the table lacks counts as the original",
       play("custom", 0,
            [](AutoState& s) {
              // With a stream rate of 0 the link cannot measure below it, so the earlier stall is
              // what triggers the step down. No step is ruled out by rate either: 2160 and 1080
              // need 25 and 10 Mbps, and 720 is the first that 9 Mbps reaches.
              s.first_frame = at(-30);
              s.estimate = 9'000'000;
              s.last_stall = at(-20);
            }),
       {{{0, "playing", 30000, 5000, 1}, Want{"720", "stalled, measured 9.0 Mbps"}}}},
      {"at the lowest step",
       play("360", 1'000'000,
            [](AutoState& s) {
              s.first_frame = at(-30);
              // Below the stream's 1 Mbps, so a step down is attempted. No lower step exists, and
              // the only trace is the floor flag.
              s.estimate = 500'000;
            }),
       {{{0, "playing", 30000, 5000, 1}, {}}},
       0,
       [](const AutoState& s) { EXPECT_TRUE(s.floor); }},
      {"a player that adapts itself",
       play("1080", 8'000'000, [](AutoState& s) { s.player_abr = true; }),
       {{{9, "buffering", 0, 0}, {}},
        {{10, "playing", 0, 0}, {}},
        {{30, "playing", 20000, 10000, 1}, {}},
        {{40, "playing", 30000, 10000, 2}, {}},
        {{200, "playing", 190000, 10000, 2}, {}}},
       0,
       [](const AutoState& s) { EXPECT_EQ(s.proven, 0); }},
      {"two minutes without a stall prove the stream's rate",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 15000}, {}},
        {{60, "playing", 60000, 15000}, {}},
        {{119, "playing", 119000, 15000}, {}},
        {{121, "playing", 121000, 15000}, {}}},
       0,
       [](const AutoState& s) { EXPECT_EQ(s.proven, 8'000'000); }},
  };
  for (const Timeline& tl : timelines) run(tl);
}

TEST(AutoQualityTimelineTest, BufferDraining) {
  // Each report plays 5 s and gains 4 s of media: a fill ratio of 0.8.
  auto draining = [](double t0, int64_t buffered0, int n) {
    std::vector<Beat> beats;
    for (int i = 0; i < n; ++i) {
      beats.push_back(
          {{t0 + 5 * i, "playing", static_cast<int64_t>((t0 + 5 * i) * 1000), buffered0 - 1000 * i},
           {}});
    }
    return beats;
  };
  // Four reports make the third draining one fall at 15 s, after the 10 s grace from the first
  // frame. The rate is derived: 0.8 x 8 Mbps = 6.4 Mbps, enough for 720.
  std::vector<Beat> third = draining(0, 19000, 4);
  third.back().want = Want{"720", "buffer draining, measured 6.4 Mbps"};

  // The switch at -5 blocks a step down until 25 s, so the reports at 15 and 20 s must stay quiet
  // despite three or more draining ones. The added report at 26 s keeps the ratio at 0.8: 6,000
  // played less 1,200 of buffer is 4,800 gained in 6 s.
  std::vector<Beat> recent_switch = draining(0, 19000, 5);
  recent_switch.push_back(
      {{26, "playing", 26000, 13800}, Want{"720", "buffer draining, measured 6.4 Mbps"}});

  std::vector<Beat> fast_link = draining(0, 19000, 6);
  for (Beat& b : fast_link) {
    // Just above 1.6 x 8,000,000 = 12,800,000, and fresh enough at 2 s to count.
    b.report.throughput_bps = 13'000'000;
    b.report.age_ms = 2000;
  }
  std::vector<Beat> barely_slow = fast_link;
  barely_slow.resize(4);
  // One bit per second short of the threshold, so the same falling buffer counts as draining
  // again. The rate would carry 1080, but a target must lie below the current stream's bitrate,
  // which leaves 720.
  for (Beat& b : barely_slow) b.report.throughput_bps = 12'799'999;
  barely_slow.back().want = Want{"720", "buffer draining, measured 12.8 Mbps"};

  // In the encoder row the arrivals say nothing of the link, so the estimate must stay 0. The
  // buffer still drains, and the step down is put down to the server.
  const std::vector<Timeline> timelines = {
      {"three draining reports", play("1080", 8'000'000), third},
      {"not within 30 s of a switch",
       play("1080", 8'000'000, [](AutoState& s) { s.switched = at(-5); }), recent_switch},
      {"a fast link does not drain", play("1080", 8'000'000), fast_link, 0,
       [](const AutoState& s) { EXPECT_EQ(s.draining, 0); }},
      {"a link just under 1.6 x the stream drains", play("1080", 8'000'000), barely_slow},
      {"the encoder limited the arrivals",
       play("1080", 8'000'000),
       {{{0, "playing", 0, 19000, 0, 0, {}, 0.5}, {}},
        {{5, "playing", 5000, 18000, 0, 0, {}, 0.5}, {}},
        {{10, "playing", 10000, 17000, 0, 0, {}, 0.5}, {}},
        {{15, "playing", 15000, 16000, 0, 0, {}, 0.5},
         Want{"720", "buffer draining, the server transcodes at 0.5x", true}}},
       0,
       [](const AutoState& s) { EXPECT_EQ(s.estimate, 0); }},
  };
  for (const Timeline& tl : timelines) run(tl);
}

TEST(AutoQualityTimelineTest, Recovery) {
  auto at_480 = [](std::function<void(AutoState&)> edit = {}) {
    return play("480", 2'000'000, [edit](AutoState& s) {
      // Far enough back that the 180 s wait after a decision is already over at the first report,
      // unless a row moves it.
      s.decided_at = at(-200);
      s.original_bps = 12'000'000;
      if (edit) edit(s);
    });
  };
  auto steady = [](int64_t throughput, std::optional<int64_t> age = 1000) {
    std::vector<Beat> beats;
    // The first report starts the recovery clock, the one at 59 s falls a second short of the
    // minute and the one at 60 s completes it. The buffer holds steady at 25,000, above the 20,000
    // most rows ask for.
    for (int t : {0, 30, 59, 60})
      beats.push_back({{double(t), "playing", t * 1000, 25000, 0, throughput, age}, {}});
    return beats;
  };
  std::vector<Beat> recovered = steady(7'000'000);
  recovered.back().want = Want{"720", "connection recovered, measured 7.0 Mbps", false, 4'256'000};
  // Exactly 1.6 x 4,256,000, the need of the 720 step, and the threshold itself passes.
  std::vector<Beat> at_threshold = steady(6'809'600);
  at_threshold.back().want =
      Want{"720", "connection recovered, measured 6.8 Mbps", false, 4'256'000};

  std::vector<Beat> broken = steady(7'000'000);
  // The clock is cleared at 30 s and starts again with the next good report at 59 s. So 118 s is
  // still too early and 119 s completes the new minute.
  broken[1].report.buffered_ms = 15000;  // under the buffer to hold: starts over
  broken.push_back({{118, "playing", 118000, 25000, 0, 7'000'000, 1000}, {}});
  broken.push_back({{119, "playing", 119000, 25000, 0, 7'000'000, 1000},
                    Want{"720", "connection recovered, measured 7.0 Mbps", false, 4'256'000}});

  std::vector<Beat> paced = steady(7'000'000);
  for (Beat& b : paced) b.report.server_paced = true;

  // The stall row becomes ready only at 60 s, when the stall is 180 s old, so that report merely
  // starts the clock. The row decided at -100 reaches 160 s and is never ready. Index 3 in the
  // failure rows is 720, the step they would climb to, which stays barred for 600 s after failing.
  const std::vector<Timeline> timelines = {
      {"steady for a minute", at_480(), recovered, 20000},
      {"exactly 1.6 x what the step needs", at_480(), at_threshold, 20000},
      {"just under 1.6 x", at_480(), steady(6'809'599), 20000},
      {"a stale measurement", at_480(), steady(7'000'000, 25000), 20000},
      {"no measurement age", at_480(), steady(7'000'000, std::nullopt), 20000},
      {"a break starts the minute over", at_480(), broken, 20000},
      {"the step failed 5 minutes ago", at_480([](AutoState& s) { s.failed_at[3] = at(-300); }),
       steady(7'000'000), 20000},
      {"the step failed 11 minutes ago", at_480([](AutoState& s) { s.failed_at[3] = at(-660); }),
       recovered, 20000},
      {"decided under 3 minutes ago", at_480([](AutoState& s) { s.decided_at = at(-100); }),
       steady(7'000'000), 20000},
      {"a stall 2 minutes ago", at_480([](AutoState& s) { s.last_stall = at(-120); }),
       steady(7'000'000), 20000},
      {"a larger buffer to hold", at_480(), steady(7'000'000), 30000},
      {"without recovery", at_480(), steady(7'000'000), 0},
      {"the server paces its sends", at_480(), paced, 20000},
  };
  for (const Timeline& tl : timelines) run(tl);

  // The same rules for live TV, holding twice the target duration.
  AutoState st = at_480();
  std::optional<StepChange> last;
  for (const Beat& b : steady(7'000'000)) {
    AutoSample s = sample(b.report);
    // Exactly twice the 6,000 target. The same buffer would be too small for the fixed 20,000 used
    // above, so a climb shows that the live size is in use.
    s.buffered_ms = 12000;
    AutoStep r = next_live_step_with_recovery(6000, st, s);
    st = std::move(r.state);
    // Overwritten by each report, so what is checked below is the proposal made at 60 s.
    last = r.change;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->to, "720");
}

TEST(AutoQualityTimelineTest, NewStreamKeepsWhatWasLearntOfTheLink) {
  // One stall is enough because the 3 Mbps estimate is below the 8 Mbps stream. That rate reaches
  // 480 but not 720, which is why the new stream starts there.
  AutoStep r = next_step(play("1080", 8'000'000,
                              [](AutoState& s) {
                                s.first_frame = at(-30);
                                s.estimate = 3'000'000;
                              }),
                         sample({0, "buffering", 30000, 0, 1}));
  ASSERT_TRUE(r.change.has_value());
  AutoState st = std::move(r.state);
  st.start_stream(r.change->to, 2'000'000, at(2));
  EXPECT_EQ(st.step, "480");
  EXPECT_EQ(st.switched, at(2));
  EXPECT_EQ(st.decided_at, at(2));
  EXPECT_TRUE(st.first_frame.is_zero());
  EXPECT_FALSE(st.prev.has_value());
  EXPECT_EQ(st.stalls, 0);
  EXPECT_EQ(st.estimate, 3'000'000);
  // The stall belongs to the play, not the stream, so another one soon after the switch still
  // counts as a repeat.
  EXPECT_EQ(st.last_stall, at(0));
  // Index 2 is 1080, the step that was left.
  EXPECT_EQ(st.failed_at[2], at(0));

  // The same step again (a seek) is no switch.
  st.start_stream("480", 2'000'000, at(40));
  EXPECT_EQ(st.switched, at(2));

  // Set to a real time first, so that the reset by the failed switch can be seen.
  st.recovery_since = at(41);
  st.switch_failed("720", at(50));
  // The failure is recorded against the step that was tried, not the one still playing.
  EXPECT_EQ(st.failed_at[3], at(50));
  EXPECT_TRUE(st.recovery_since.is_zero());
}

}  // namespace
}  // namespace vc::playback
