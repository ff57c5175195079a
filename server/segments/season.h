// Where each episode's intro and end credits lie, decided across a season:
// every episode is compared with the next two, the matching stretches are
// collected per episode, the ones that agree are kept when enough
// comparisons support them, and their median becomes the segment. A pure
// computation over the windows the detector decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "segments/signal.h"

namespace vc::segments {

// One decoded window of a file.
struct Region {
  int64_t start_ms = 0;           // where the window starts in the file
  std::vector<uint32_t> points;   // its fingerprint; empty when it could not be decoded
  std::vector<int64_t> silences;  // quiet runs, ms from the window start
};

// One usable episode of a season, handed over in episode order.
struct Episode {
  int64_t file_id = 0;
  int64_t duration_ms = 0;
  Region intro;
  Region credits;
};

struct Found {
  int64_t file_id = 0;
  std::string kind;  // "intro" or "credits"
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // 0: to the end of the file
  bool final = false;  // credits only: the last credits block
  double confidence = 0;
  bool operator==(const Found&) const = default;
};

inline constexpr size_t kMinMatchWords = 480;  // about 15 s
inline constexpr int64_t kShortestSegmentMs = 15'000;
inline constexpr int64_t kLongestIntroMs = 120'000;
inline constexpr int64_t kLongestCreditsMs = 450'000;

// The longest matches of one kind between episodes, by their places in the
// season's list (the earlier first); none for a pair that does not match.
using PairMatches = std::map<std::pair<size_t, size_t>, std::optional<Match>>;
// The comparisons of a season made ahead of its decision, as its episodes
// come in, so they can run while later windows decode.
struct SeasonMatches {
  PairMatches intro, credits;
};
// Makes the comparisons detect_season makes between the last of episodes
// and the ones before it.
void match_last(std::span<const Episode> episodes, SeasonMatches& into);

// Every intro finding in episode order, then every credits finding; a
// comparison found in known is taken from there.
std::vector<Found> detect_season(const std::vector<Episode>& episodes,
                                 const SeasonMatches* known = nullptr);

// A stretch of a file, in ms.
struct Span {
  int64_t start = 0, end = 0;
};

// One episode's finding of a kind from the stretches its comparisons found
// (file times, in arrival order) and how many comparisons it took part in.
std::optional<Found> decide(const Episode& episode, const std::string& kind,
                            const std::vector<Span>& spans, int comparisons, int64_t longest_ms);

// The findings of one kind; `region` picks the episode's window of it.
std::vector<Found> detect_region(const std::vector<Episode>& episodes, const std::string& kind,
                                 const std::function<const Region&(const Episode&)>& region,
                                 int64_t longest_ms, const PairMatches* known = nullptr);

// The file time of the region's silence closest to t, from 5 s before to
// 2 s after (the earlier of two equally close); t itself without one.
int64_t snap_to_silence(int64_t t, const Region& region);

}  // namespace vc::segments
