// A file's chapters as players use them: marks for the seek bar, skippable
// segments read from chapter titles (intro, recap, credits, preview,
// commercial), where the final credits begin, and the choice among the
// segments that several finders stored for one file. Pure functions; all
// times are milliseconds of the file's own timeline, a duration of 0 or
// less is unknown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playback {

// Marks sorted by start, one per start; none unless there are 2 to 500.
std::vector<Chapter> chapter_marks(std::span<const probe::Chapter> chapters, int64_t duration_ms);
// A chapter's title with its white space collapsed, empty when it only
// numbers or times the chapter, at most 120 code points (else 119 and "…").
std::string chapter_name(std::string_view title);
// The start of the final credits: the earliest credits chapter of the
// trailing run of credits, previews and short chapters; 0 when none.
int64_t end_marks(std::span<const probe::Chapter> chapters, int64_t duration_ms);
// Segments (source "chapter") from chapter titles, adjacent chapters of one
// kind joined; segments reaching the end have end 0.
std::vector<Segment> chapter_segments(std::span<const probe::Chapter> chapters,
                                      int64_t duration_ms);
// Per kind, the best source wins where segments overlap (manual, chapter,
// fingerprint, subtitle, blackframe, external); the result sorted by start.
std::vector<Segment> pick_segments(std::span<const Segment> segments, int64_t duration_ms);

}  // namespace vc::playback
