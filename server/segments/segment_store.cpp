/*
 * Reads and rewrites one file's stored segments. replace_segments lists, deletes, inserts and
 * records the analysis as one piece of work under in_segment_tx, so with a pool a failed step
 * leaves the old rows and segments_analysed does not see a new analysis. active_segments is the
 * reading side and leaves the choice between overlapping sources to pick_segments.
 */
#include "segments/segment_store.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "db/queries.h"
#include "playback/decision/chapters.h"

namespace vc::segments {

bool segments_analysed(const Context& ctx, const db::FileExtraQueries& q, const FileVersion& file,
                       std::string_view source, int64_t algo_version) {
  auto row = q.get_segment_analysis(ctx, file.id, source);
  return row && row->algo_version == algo_version && row->file_mtime == file.mtime &&
         row->file_size == file.size;
}

std::vector<playback::Segment> active_segments(const Context& ctx, const db::FileExtraQueries& q,
                                               int64_t file_id, int64_t duration_ms,
                                               const log::Logger& log) {
  auto rows = q.list_file_segments(ctx, file_id);
  if (!rows) {
    log.warn("could not list segments", {{"file", file_id}, {"err", rows.error()}});
    return {};
  }
  std::vector<playback::Segment> active;
  for (const auto& r : *rows) {
    // Dropped before the pick, so a suppressed row cannot win over an active one.
    if (r.state != "active") continue;
    active.push_back({.id = r.id,
                      .kind = r.kind,
                      .start_ms = r.start_ms,
                      .end_ms = r.end_ms.value_or(0),
                      .final = r.final == 1,
                      .source = r.source,
                      .confidence = r.confidence});
  }
  return playback::pick_segments(active, duration_ms);
}

Status in_segment_tx(const Context& ctx, db::Pool* pool, SegmentStatements q,
                     const std::function<Status(SegmentStatements)>& work) {
  // Commit and rollback are then up to the caller's own transaction.
  if (pool == nullptr) return work(q);
  return q.transaction(ctx, [&](const db::Queries& tx) { return work(tx); });
}

Status replace_segments(const Context& ctx, db::Pool* pool, SegmentStatements q,
                        const FileVersion& file, std::string_view source,
                        std::span<const playback::Segment> segments, int64_t algo_version) {
  return in_segment_tx(ctx, pool, q, [&](SegmentStatements in) -> Status {
    const db::FileExtraQueries& tx = in;
    // Read before the delete: suppressed rows of every source count.
    auto rows = TRY_WRAP(tx.list_file_segments(ctx, file.id), "list segments");
    TRY_WRAP(tx.delete_active_segments_from_source(ctx, file.id, source), "delete segments");
    for (const auto& s : segments) {
      // Only kind and start are compared, not the end or the source: an intro hidden at 10,000 ms
      // blocks new intros starting from 7,000 to 13,000 ms, both included.
      const bool hidden = std::any_of(rows.begin(), rows.end(), [&](const db::MediaSegment& r) {
        return r.state == "suppressed" && r.kind == s.kind &&
               std::llabs(r.start_ms - s.start_ms) <= kSuppressedNearMs;
      });
      if (hidden) continue;
      // To the end is stored as null; active_segments turns it back into 0.
      std::optional<int64_t> end;
      if (s.end_ms > 0) end = s.end_ms;
      TRY_WRAP(tx.insert_segment(ctx, file.id, s.kind, s.start_ms, end, s.final ? 1 : 0, source,
                                 s.confidence),
               "insert segment");
    }
    // Also reached when segments is empty or all of them are hidden, so a file without findings
    // still counts as analysed.
    TRY_WRAP(tx.upsert_segment_analysis(ctx, file.id, source, algo_version, file.mtime, file.size),
             "record segment analysis");
    return ok();
  });
}

}  // namespace vc::segments
