/*
 * Turns probed chapters into seek-bar marks and typed segments, and settles overlaps between
 * segments of different sources. Marks take their text from chapter_name, while segments are
 * classified by matching the raw titles against one shared, read-only pattern set.
 * chapter_segments first asks end_marks where the final credits start, then classifies the
 * chapters and flags the credits segment holding that time; both read a chapter's end through
 * chapter_end. pick_segments stands apart and works on finished segments.
 */
#include "playback/decision/chapters.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace vc::playback {
namespace {

// The title patterns, compiled once. RE2's digit, space and word-boundary
// classes are ASCII-only, which the patterns rely on.
struct Patterns {
  // Anchored at both ends, so "Chapter 2" and "00:12:30.000" match but "Chapter 1: The Beginning"
  // does not.
  RE2 generic{
      R"((?i)^(?:(?:chapter|chap|ch|kapitel|chapitre|cap[ií]tulo|capitolo|hoofdstuk)\s*[.:#-]?\s*)?\d+\s*\.?$|^\d{1,2}(?::\d{2}){1,2}(?:[.,]\d+)?$)"};
  // The short words count as credits only when they are the whole title: "Ending" matches, "The
  // End of Summer" does not.
  RE2 credits{R"((?i)\b(credits|outro)\b|^\s*(ed|ending|end)\s*$)"};
  // "Post-Credits Scene" matches the credits pattern too, so callers must test this one first.
  RE2 after_credits{R"((?i)\b(mid|post|after)[\s-]*credits?\b|\bscene\b|\bstinger\b)"};
  RE2 preview{R"((?i)\b(preview|next time|next episode|coming up)\b)"};
  RE2 intro{R"((?i)\b(intro|opening|op|theme|title sequence|main titles?)\b)"};
  RE2 recap{R"((?i)\b(recap|previously)\b)"};
  RE2 commercial{R"((?i)\b(commercials?|adverts?|ad break)\b)"};
};

// Built on first use; C++ makes the initialisation of a local static thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// One UTF-8 character at s[i]: its code point and length (a broken byte
// counts as one character of its own).
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, so the loop below stays in
  // bounds.
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  // The mask keeps the lead byte's payload bits. For "é" (C3 A9), n is 2: C3 & 1F = 3, then 3 << 6
  // | 29 = E9.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

// Where a chapter ends: the next one's start, else its own end; an end
// that is unknown or past the duration is the duration.
int64_t chapter_end(std::span<const probe::Chapter> chapters, size_t i, int64_t duration_ms) {
  int64_t end = i + 1 < chapters.size() ? chapters[i + 1].start_ms : chapters[i].end_ms;
  // With an unknown duration of 0 each end becomes 0, which leaves chapters starting at 0 or later
  // without length.
  if (end <= 0 || end > duration_ms) end = duration_ms;
  return end;
}

int source_rank(std::string_view source) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"manual", 0},   {"chapter", 1},    {"fingerprint", 2},
      {"subtitle", 3}, {"blackframe", 4}, {"external", 5},
  };
  for (auto [name, rank] : kRanks)
    if (name == source) return rank;
  return 0;
}

}  // namespace

std::string chapter_name(std::string_view title) {
  constexpr size_t kMaxPoints = 120;
  // Collapse white space into single blanks, counting code points.
  std::string name;
  std::vector<size_t> starts;  // byte offset of each code point in name
  bool gap = false;
  for (size_t i = 0; i < title.size();) {
    auto [c, n] = decode(title, i);
    if (is_unicode_space(c)) {
      // A gap is only noted here and written before the next visible character, so leading and
      // trailing white space leave nothing behind.
      gap = !name.empty();
    } else {
      if (gap) {
        starts.push_back(name.size());
        name += ' ';
        gap = false;
      }
      starts.push_back(name.size());
      name.append(title.substr(i, n));
    }
    i += n;
  }
  // Tested after collapsing, so " Chapter  2 " is seen as "Chapter 2" and gives no name.
  if (name.empty() || matches(patterns().generic, name)) return "";
  if (starts.size() <= kMaxPoints) return name;
  // starts[119] is the offset of the 120th code point, so 119 stay whole and the ellipsis makes
  // 120.
  name.resize(starts[kMaxPoints - 1]);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name + "…";
}

std::vector<Chapter> chapter_marks(std::span<const probe::Chapter> chapters, int64_t duration_ms) {
  std::vector<Chapter> marks;
  for (const auto& ch : chapters) {
    const int64_t start = std::max<int64_t>(ch.start_ms, 0);
    if (duration_ms >= 1 && start >= duration_ms) continue;
    marks.push_back({.start_ms = start, .name = chapter_name(ch.title)});
  }
  // Stable, so among equal starts the file's order decides which non-empty name the merge below
  // keeps.
  std::stable_sort(marks.begin(), marks.end(),
                   [](const Chapter& a, const Chapter& b) { return a.start_ms < b.start_ms; });
  std::vector<Chapter> merged;
  for (auto& m : marks) {
    if (!merged.empty() && merged.back().start_ms == m.start_ms) {
      if (merged.back().name.empty()) merged.back().name = std::move(m.name);
      continue;
    }
    merged.push_back(std::move(m));
  }
  // Counted after dropping and merging, so 501 chapters with one past the end still pass.
  if (merged.size() < 2 || merged.size() > 500) return {};
  return merged;
}

int64_t end_marks(std::span<const probe::Chapter> chapters, int64_t duration_ms) {
  const Patterns& p = patterns();
  int64_t credits_start = 0;
  // Walks backwards from the last chapter; each earlier credits chapter overwrites credits_start,
  // which leaves the earliest of the run.
  for (size_t i = chapters.size(); i-- > 0;) {
    const auto& ch = chapters[i];
    if (matches(p.after_credits, ch.title)) break;
    if (matches(p.credits, ch.title)) {
      // For one hour the start must lie from 1,800,000 up to but not including 3,595,000. Credits
      // outside that range set nothing, yet the walk goes on.
      if (ch.start_ms >= duration_ms / 2 && ch.start_ms < duration_ms - 5000)
        credits_start = ch.start_ms;
      continue;
    }
    const int64_t end = chapter_end(chapters, i, duration_ms);
    if (matches(p.preview, ch.title) || end - ch.start_ms < 15'000) continue;
    break;
  }
  return credits_start;
}

std::vector<Segment> chapter_segments(std::span<const probe::Chapter> chapters,
                                      int64_t duration_ms) {
  const Patterns& p = patterns();
  const int64_t final_start = end_marks(chapters, duration_ms);
  const int64_t third = duration_ms / 3;
  const int64_t half = duration_ms / 2;
  std::vector<Segment> out;
  for (size_t i = 0; i < chapters.size(); ++i) {
    const auto& ch = chapters[i];
    const int64_t start = ch.start_ms;
    const int64_t end = chapter_end(chapters, i, duration_ms);
    if (start >= end) continue;
    const int64_t length = end - start;
    std::string_view kind;
    // The first matching pattern decides, even if its position or length test then fails: an
    // "Opening Credits" past the first third does not become credits.
    if (matches(p.commercial, ch.title)) {
      kind = "commercial";
    } else if (matches(p.after_credits, ch.title)) {
      continue;
    } else if (matches(p.intro, ch.title)) {
      if (start < third && length <= 240'000) kind = "intro";
    } else if (matches(p.recap, ch.title)) {
      if (start < third && length <= 300'000) kind = "recap";
    } else if (matches(p.credits, ch.title)) {
      if (start >= half) kind = "credits";
    } else if (matches(p.preview, ch.title)) {
      if (start >= half) kind = "preview";
    }
    if (kind.empty()) continue;
    // Joining needs the previous segment to end exactly here, so a chapter of another kind in
    // between keeps two segments apart.
    if (!out.empty() && out.back().kind == kind && out.back().end_ms == start) {
      out.back().end_ms = end;
      continue;
    }
    out.push_back({.id = 0,
                   .kind = std::string(kind),
                   .start_ms = start,
                   .end_ms = end,
                   .final = false,
                   .source = "chapter",
                   .confidence = 1.0});
  }
  // Done after joining, which compares real end times; from here on 0 stands for the end of the
  // file.
  for (auto& s : out) {
    if (s.end_ms >= duration_ms) s.end_ms = 0;
  }
  if (final_start > 0) {
    for (auto& s : out) {
      if (s.kind == "credits" && s.start_ms <= final_start &&
          (s.end_ms == 0 || s.end_ms > final_start))
        s.final = true;
    }
  }
  return out;
}

std::vector<Segment> pick_segments(std::span<const Segment> segments, int64_t duration_ms) {
  std::vector<Segment> sorted(segments.begin(), segments.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Segment& a, const Segment& b) {
    return source_rank(a.source) < source_rank(b.source);
  });
  auto end_of = [&](const Segment& s) { return s.end_ms == 0 ? duration_ms : s.end_ms; };
  std::vector<Segment> kept;
  // Greedy by rank: a segment is compared only with those already kept, and is dropped whole, not
  // trimmed, on overlap. One that was dropped blocks nothing after it.
  for (auto& s : sorted) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Segment& k) {
      // Ends are exclusive, so a segment starting at 80,000 does not overlap one ending there.
      return k.kind == s.kind && k.start_ms < end_of(s) && s.start_ms < end_of(k);
    });
    if (!overlaps) kept.push_back(std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; });
  return kept;
}

}  // namespace vc::playback
