/*
 * Reads and deletes viewers' places in recordings with three single statements, which run on the
 * QueryCore passed in and keep no state of their own.
 */
#include "db/dvr_progress_reads.h"

#include "db/queries.h"

namespace vc::db {

Result<std::vector<LiveTvRecordingProgress>> list_dvr_progress(const QueryCore& q,
                                                               const Context& ctx,
                                                               std::string_view recording_id) {
  return q.query_all<LiveTvRecordingProgress>(
      ctx,
      "SELECT recording_id, user_id, position_ms, duration_ms, updated_at "
      "FROM live_tv_recording_progress WHERE recording_id = ? ORDER BY user_id",
      recording_id);
}

Result<int64_t> delete_dvr_progress_version(const QueryCore& q, const Context& ctx,
                                            const LiveTvRecordingProgress& p) {
  // Matching on the values read guards a viewer's newer report: if p was read at position 5000 and
  // the row now holds 9000, nothing matches and the result is 0.
  return q.exec_rows(ctx,
                     "DELETE FROM live_tv_recording_progress WHERE recording_id = ? AND "
                     "user_id = ? AND updated_at = ? AND position_ms = ? AND duration_ms = ?",
                     p.recording_id, p.user_id, p.updated_at, p.position_ms, p.duration_ms);
}

Result<std::vector<LiveTvRecording>> list_dvr_linked_with_progress(const QueryCore& q,
                                                                   const Context& ctx,
                                                                   int64_t limit) {
  // EXISTS gives a recording once even when three people have places in it, so the limit counts
  // recordings; a plain join would repeat them.
  return q.query_all<LiveTvRecording>(
      ctx,
      "SELECT r.id, r.rule_id, r.user_id, r.source_id, r.channel_id, r.number, r.programme_id, "
      "r.series_key, r.start_at, r.end_at, r.priority, r.state, r.section, r.path, "
      "r.media_file_id, r.data, r.created_at, r.updated_at, r.bytes FROM live_tv_recordings r "
      "WHERE r.media_file_id IS NOT NULL AND EXISTS (SELECT 1 FROM live_tv_recording_progress p "
      "WHERE p.recording_id = r.id) ORDER BY r.id LIMIT ?",
      limit);
}

}  // namespace vc::db
