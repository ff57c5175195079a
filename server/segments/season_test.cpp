#include "segments/season.h"

#include <gtest/gtest.h>

#include <random>

#include "segments/signal.h"

namespace vc::segments {
namespace {

std::vector<uint32_t> random_words(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> out(n);
  for (auto& w : out) w = rng();
  return out;
}

// A 2000-word window of its episode's own word, far (16 or 32 bits) from
// every other episode's, so that only the `shared` block of 600 random
// words (one per seed, at word 200) makes two windows agree, and exactly
// over the block.
Region window(int64_t episode, std::optional<uint32_t> shared) {
  static constexpr uint32_t kOwn[] = {0x00000000u, 0xffff0000u, 0x0000ffffu, 0xffffffffu};
  Region r;
  r.points.assign(2000, kOwn[(episode - 1) % 4]);
  if (shared) {
    const auto block = random_words(600, *shared);
    std::copy(block.begin(), block.end(), r.points.begin() + 200);
  }
  return r;
}

constexpr uint32_t kIntroSeed = 9000;

Episode episode(int64_t id, std::optional<uint32_t> shared = kIntroSeed) {
  return {.file_id = id, .duration_ms = 2'700'000, .intro = window(id, shared)};
}

// Where the shared block lies in a window that starts at 0.
const int64_t kBlockStart = frame_time(201), kBlockEnd = frame_time(800);

TEST(DetectSeason, PairsAndSupport) {
  struct Case {
    const char* name;
    std::vector<Episode> episodes;
    std::vector<std::pair<int64_t, double>> want;  // file and confidence of each intro
  };
  const Case cases[] = {
      {"one episode", {episode(1)}, {}},
      {"two: one comparison each", {episode(1), episode(2)}, {{1, 0.6}, {2, 0.6}}},
      {"three", {episode(1), episode(2), episode(3)}, {{1, 1.0}, {2, 1.0}, {3, 1.0}}},
      // Episode 2 agrees only with 4 of its three partners (1/3); episode
      // 4 with one of its two (1/2).
      {"support 1/3 and 1/2",
       {episode(1, std::nullopt), episode(2, 77), episode(3, std::nullopt), episode(4, 77)},
       {{4, 0.5}}},
      // A window that could not be decoded counts for neither side.
      {"an empty side",
       {episode(1), {.file_id = 2, .duration_ms = 2'700'000}, episode(3)},
       {{1, 0.6}, {3, 0.6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int64_t, double>> got;
    for (const auto& f : detect_season(c.episodes)) {
      EXPECT_EQ(f.kind, "intro");
      EXPECT_EQ(f.start_ms, kBlockStart);
      EXPECT_EQ(f.end_ms, kBlockEnd);
      got.emplace_back(f.file_id, f.confidence);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DetectSeason, IntroFindingsComeBeforeCredits) {
  std::vector<Episode> eps{episode(1), episode(2)};
  for (auto& e : eps) {
    e.credits = window(e.file_id, 4242);
    e.credits.start_ms = 2'250'000;
  }
  const auto got = detect_season(eps);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, "intro");
  EXPECT_EQ(got[1].kind, "intro");
  EXPECT_EQ(got[2], (Found{.file_id = 1,
                           .kind = "credits",
                           .start_ms = 2'250'000 + kBlockStart,
                           .end_ms = 2'250'000 + kBlockEnd,
                           .final = false,
                           .confidence = 0.6}));
  EXPECT_EQ(got[3].file_id, 2);
}

// Matching each episode as it comes in, with the episodes before it, makes
// the decision's own comparisons: the same pairs, the same findings.
TEST(DetectSeason, MatchesMadeAheadAreTheDecisionsOwn) {
  std::vector<Episode> eps{episode(1),     episode(2, 77),
                           episode(3),     {.file_id = 4, .duration_ms = 2'700'000},
                           episode(5, 77), episode(6)};
  for (auto& e : eps) {
    e.credits = window(e.file_id, e.file_id % 2 ? 4242 : 99);
    e.credits.start_ms = 2'250'000;
  }
  eps[3].credits = {};
  SeasonMatches ahead;
  for (size_t n = 1; n <= eps.size(); ++n)
    match_last(std::span<const Episode>(eps).first(n), ahead);
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  auto pairs = [](const PairMatches& m) {
    Pairs out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  // Each episode with the next two, less those with the undecoded fourth.
  const Pairs compared{{0, 1}, {0, 2}, {1, 2}, {2, 4}, {4, 5}};
  EXPECT_EQ(pairs(ahead.intro), compared);
  EXPECT_EQ(pairs(ahead.credits), compared);
  const auto fresh = detect_season(eps);
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(detect_season(eps, &ahead), fresh);
  // Kept matches are taken, not made again: one told wrongly shows.
  SeasonMatches wrong = ahead;
  for (auto* kind : {&wrong.intro, &wrong.credits})
    for (auto& [k, m] : *kind) m.reset();
  EXPECT_NE(detect_season(eps, &wrong), fresh);
}

TEST(Decide, ClustersAndTheUpperMedian) {
  const Episode ep{.file_id = 7, .duration_ms = 2'700'000};
  // Three spans that agree and one that does not; starts and ends are
  // taken apart.
  const std::vector<Span> spans{
      {200'000, 260'000}, {10'000, 40'000}, {11'000, 42'000}, {12'000, 41'000}};
  auto f = decide(ep, "intro", spans, 4, kLongestIntroMs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->start_ms, 11'000);
  EXPECT_EQ(f->end_ms, 41'000);
  EXPECT_DOUBLE_EQ(f->confidence, 0.75);
  // Two clusters of one: the first is kept.
  f = decide(ep, "intro", {{100'000, 130'000}, {10'000, 40'000}}, 2, kLongestIntroMs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->start_ms, 100'000);
}

TEST(Decide, LengthsStartsSnappingAndCredits) {
  const int64_t dur = 2'700'000;  // 45 minutes
  struct Case {
    const char* name;
    std::string kind;
    Span span;
    std::vector<int64_t> silences;
    std::optional<Found> want;
  };
  auto intro = [](int64_t s, int64_t e) {
    return Found{.file_id = 1, .kind = "intro", .start_ms = s, .end_ms = e, .confidence = 1};
  };
  auto credits = [](int64_t s, int64_t e, bool final) {
    return Found{.file_id = 1,
                 .kind = "credits",
                 .start_ms = s,
                 .end_ms = e,
                 .final = final,
                 .confidence = 1};
  };
  const Case cases[] = {
      {"14,999 ms is too short", "intro", {10'000, 24'999}, {}, std::nullopt},
      {"15,000 ms is kept", "intro", {10'000, 25'000}, {}, intro(10'000, 25'000)},
      {"an intro of 120,000 ms", "intro", {10'000, 130'000}, {}, intro(10'000, 130'000)},
      {"an intro of 120,001 ms", "intro", {10'000, 130'001}, {}, std::nullopt},
      {"credits of 450,000 ms",
       "credits",
       {2'000'000, 2'450'000},
       {},
       credits(2'000'000, 2'450'000, false)},
      {"credits of 450,001 ms", "credits", {2'000'000, 2'450'001}, {}, std::nullopt},
      {"starting by 5000 ms is the file start", "intro", {4'000, 65'000}, {}, intro(0, 65'000)},
      {"5001 ms keeps its start", "intro", {5'001, 65'000}, {}, intro(5'001, 65'000)},
      {"the closer silence", "intro", {10'000, 60'000}, {55'000, 61'500}, intro(10'000, 61'500)},
      {"the earlier of two as close",
       "intro",
       {10'000, 60'000},
       {58'000, 62'000},
       intro(10'000, 58'000)},
      {"out of reach", "intro", {10'000, 60'000}, {54'999, 62'001}, intro(10'000, 60'000)},
      {"credits 4 s before the end",
       "credits",
       {2'600'000, dur - 4'000},
       {55'000},
       credits(2'600'000, 0, true)},
      {"credits 60 s before the end",
       "credits",
       {2'600'000, dur - 60'000},
       {},
       credits(2'600'000, dur - 60'000, true)},
      {"credits 90 s before the end",
       "credits",
       {2'500'000, dur - 90'000},
       {},
       credits(2'500'000, dur - 90'000, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Episode ep{.file_id = 1, .duration_ms = dur};
    ep.intro.silences = c.silences;
    // Credits are never snapped, whatever their window holds.
    ep.credits.silences = c.silences;
    const int64_t longest = c.kind == "intro" ? kLongestIntroMs : kLongestCreditsMs;
    EXPECT_EQ(decide(ep, c.kind, {c.span, c.span}, 2, longest), c.want);
  }
}

TEST(SnapToSilence, WindowStart) {
  Region r{.start_ms = 1'000'000, .silences = {500, 3'000}};
  EXPECT_EQ(snap_to_silence(1'002'900, r), 1'003'000);
  EXPECT_EQ(snap_to_silence(1'010'000, r), 1'010'000);
}

}  // namespace
}  // namespace vc::segments
