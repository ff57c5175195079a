/*
 * Turns matches between pairs of episodes into intro and credits segments. detect_season runs
 * detect_region once per kind; that gathers each episode's matched spans and its number of
 * comparisons, and hands both to decide. match_last can fill a SeasonMatches beforehand, which
 * detect_region then looks up by list position, so a position must mean the same episode in both.
 * Nothing is kept between calls.
 */
#include "segments/season.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "segments/signal.h"

namespace vc::segments {
namespace {

constexpr size_t kNeighbours = 2;
constexpr double kAgreement = 0.8;
constexpr double kSupport = 0.5;
constexpr double kSingleComparisonSupport = 0.6;
constexpr int64_t kIntroAtStartMs = 5000;
constexpr int64_t kSnapBeforeMs = 5000, kSnapAfterMs = 2000;
constexpr int64_t kFinalCreditsMs = 60'000;
constexpr int64_t kCreditsToEndMs = 5000;

// The shared length over the shorter span's length.
double overlap(const Span& a, const Span& b) {
  // 10 to 40 s and 11 to 42 s share 29 s of the shorter 30 s, about 0.97. A short span wholly
  // inside a long one scores 1.
  const int64_t shorter = std::min(a.end - a.start, b.end - b.start);
  const int64_t shared = std::min(a.end, b.end) - std::max(a.start, b.start);
  if (shorter <= 0 || shared <= 0) return 0;
  return static_cast<double>(shared) / static_cast<double>(shorter);
}

// Starts and ends sorted apart; the upper median of each.
Span median(const std::vector<Span>& spans) {
  std::vector<int64_t> starts, ends;
  for (const auto& s : spans) {
    starts.push_back(s.start);
    ends.push_back(s.end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  return {starts[spans.size() / 2], ends[spans.size() / 2]};
}

}  // namespace

int64_t snap_to_silence(int64_t t, const Region& region) {
  std::optional<int64_t> best;
  for (int64_t o : region.silences) {
    const int64_t at = region.start_ms + o;
    if (at < t - kSnapBeforeMs || at > t + kSnapAfterMs) continue;
    // The explicit tie test makes the result independent of the order of the silences.
    if (!best || std::llabs(at - t) < std::llabs(*best - t) ||
        (std::llabs(at - t) == std::llabs(*best - t) && at < *best))
      best = at;
  }
  return best.value_or(t);
}

std::optional<Found> decide(const Episode& ep, const std::string& kind,
                            const std::vector<Span>& spans, int comparisons, int64_t longest_ms) {
  if (spans.empty()) return std::nullopt;
  std::vector<Span> kept;
  for (const auto& s : spans) {
    std::vector<Span> cluster;
    // Agreement is measured against s alone, so two members of a cluster need not agree with each
    // other.
    for (const auto& t : spans)
      if (overlap(s, t) >= kAgreement) cluster.push_back(t);
    // Strictly greater, so the first of equally large clusters stays.
    if (cluster.size() > kept.size()) kept = std::move(cluster);
  }
  // Three agreeing spans out of four comparisons give 0.75. A single comparison would give a full
  // 1.0, so it gets a fixed lower value that still passes kSupport.
  const double support =
      comparisons == 1 ? kSingleComparisonSupport : static_cast<double>(kept.size()) / comparisons;
  if (support < kSupport) return std::nullopt;
  const Span mid = median(kept);
  const int64_t length = mid.end - mid.start;
  // The limits apply to the median span, before its start and end are adjusted below.
  if (length < kShortestSegmentMs || length > longest_ms) return std::nullopt;
  Found f{.file_id = ep.file_id,
          .kind = kind,
          .start_ms = mid.start,
          .end_ms = mid.end,
          .confidence = support};
  if (kind == "intro") {
    if (f.start_ms <= kIntroAtStartMs) f.start_ms = 0;
    f.end_ms = snap_to_silence(f.end_ms, ep.intro);
  } else {
    // Has to come before end_ms may become 0, or the gap would be the whole duration. Credits
    // ending 4 s before the end are final and get an end of 0.
    f.final = ep.duration_ms - f.end_ms <= kFinalCreditsMs;
    if (ep.duration_ms - f.end_ms <= kCreditsToEndMs) f.end_ms = 0;
  }
  return f;
}

std::vector<Found> detect_region(const std::vector<Episode>& episodes, const std::string& kind,
                                 const std::function<const Region&(const Episode&)>& region,
                                 int64_t longest_ms, const PairMatches* known) {
  const size_t n = episodes.size();
  std::vector<std::vector<Span>> spans(n);
  std::vector<int> comparisons(n, 0);
  auto match = [&](size_t i, size_t j, const Region& a, const Region& b) {
    // An entry holding no match is an answer too and is returned as it is; only a missing pair is
    // compared here.
    if (known)
      if (auto it = known->find({i, j}); it != known->end()) return it->second;
    return longest_match(a.points, b.points, kMinMatchWords);
  };
  for (size_t i = 0; i < n; ++i) {
    // Each pair comes up once, with i the earlier episode; one in the middle of a season takes
    // part in up to four.
    for (size_t j = i + 1; j <= i + kNeighbours && j < n; ++j) {
      const Region& a = region(episodes[i]);
      const Region& b = region(episodes[j]);
      // A window that could not be decoded says nothing about the other.
      if (a.points.empty() || b.points.empty()) continue;
      // Counted before the match is tried, so a pair without a match lowers the support of both
      // episodes.
      ++comparisons[i];
      ++comparisons[j];
      auto m = match(i, j, a, b);
      if (!m) continue;
      // Word w belongs to frame w + 1, and a_end is one past the last word: words 200 to 799 run
      // from frame_time(201) to frame_time(800).
      spans[i].push_back({a.start_ms + frame_time(static_cast<int64_t>(m->a_start) + 1),
                          a.start_ms + frame_time(static_cast<int64_t>(m->a_end))});
      spans[j].push_back({b.start_ms + frame_time(static_cast<int64_t>(m->b_start) + 1),
                          b.start_ms + frame_time(static_cast<int64_t>(m->b_end))});
    }
  }

  std::vector<Found> out;
  for (size_t i = 0; i < n; ++i)
    if (auto f = decide(episodes[i], kind, spans[i], comparisons[i], longest_ms))
      out.push_back(std::move(*f));
  return out;
}

void match_last(std::span<const Episode> episodes, SeasonMatches& into) {
  if (episodes.empty()) return;
  const size_t j = episodes.size() - 1;
  // With five episodes j is 4 and i takes 2 and 3. The test keeps the unsigned subtraction from
  // wrapping in a short list. To cover a whole season, call this after each added episode.
  for (size_t i = j >= kNeighbours ? j - kNeighbours : 0; i < j; ++i) {
    for (const bool credits : {false, true}) {
      const Region& a = credits ? episodes[i].credits : episodes[i].intro;
      const Region& b = credits ? episodes[j].credits : episodes[j].intro;
      if (a.points.empty() || b.points.empty()) continue;
      (credits ? into.credits : into.intro)
          .insert_or_assign({i, j}, longest_match(a.points, b.points, kMinMatchWords));
    }
  }
}

std::vector<Found> detect_season(const std::vector<Episode>& episodes, const SeasonMatches* known) {
  auto out = detect_region(
      episodes, "intro", [](const Episode& e) -> const Region& { return e.intro; }, kLongestIntroMs,
      known ? &known->intro : nullptr);
  auto credits = detect_region(
      episodes, "credits", [](const Episode& e) -> const Region& { return e.credits; },
      kLongestCreditsMs, known ? &known->credits : nullptr);
  out.insert(out.end(), credits.begin(), credits.end());
  return out;
}

}  // namespace vc::segments
