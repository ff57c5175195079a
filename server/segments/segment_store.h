// The skip segment store: the one way finders (the chapter analysis of a
// play start, the detectors, an admin's edits) write a file's segments.
// Replace swaps one source's active rows for a new set while a segment an
// admin hid (a suppressed row) is not brought back; Analysed tells whether
// a finder has already looked at the current version of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/file_extra_queries.h"
#include "db/statements.h"
#include "playback/decision/records.h"

namespace vc::db {
class Pool;
}  // namespace vc::db

namespace vc::segments {

// The version of a file that a finding belongs to.
struct FileVersion {
  int64_t id = 0;
  std::string mtime;  // as stored on the media file row
  int64_t size = 0;
};

// The chapter analysis of play starts: its source word and version.
inline constexpr std::string_view kChapterSource = "chapter";
inline constexpr int64_t kChapterAnalysisVersion = 1;

// The statements the segment store reads and writes.
using SegmentStatements = db::Statements<db::FileExtraQueries>;

// A new segment within this distance of a suppressed row of its kind is
// the hidden one found again.
inline constexpr int64_t kSuppressedNearMs = 3000;

// Whether the source has analysed exactly this version of the file with
// this algorithm version (a read error or a missing row is no).
bool segments_analysed(const Context& ctx, const db::FileExtraQueries& q, const FileVersion& file,
                       std::string_view source, int64_t algo_version);

// The work in one transaction on the pool; without a pool (a caller already
// inside a transaction) directly on q.
Status in_segment_tx(const Context& ctx, db::Pool* pool, SegmentStatements q,
                     const std::function<Status(SegmentStatements)>& work);

// The file's active segments, the best source per kind where sources
// overlap: what players are told and what the watched point is worked out
// from. None when they cannot be read (logged "could not list segments").
std::vector<playback::Segment> active_segments(const Context& ctx, const db::FileExtraQueries& q,
                                               int64_t file_id, int64_t duration_ms,
                                               const log::Logger& log);

// Replaces the file's active rows of the source with the segments (their id
// and source are not read; an end of 0 or less is to the end) and records
// the analysis, in one transaction.
Status replace_segments(const Context& ctx, db::Pool* pool, SegmentStatements q,
                        const FileVersion& file, std::string_view source,
                        std::span<const playback::Segment> segments, int64_t algo_version);

}  // namespace vc::segments
