/*
 * Holds the SQL for each play's log, a header with counters plus numbered lines, and for the one
 * explanation kept per play. No statement that adds or deletes a line touches next_n or kept, so
 * the caller stores new values through set_play_log_count. Log statements go by the play's public
 * id, while explanations and the joined play go by the numeric row id. Each method runs a single
 * statement, so steps that must hold together need a transaction around them.
 */
#include "db/queries.h"

namespace vc::db {

// started_at is left out of the update, so a later call with another time gets back the first time
// and the counters reached so far.
Result<PlayLogPlay> PlayLogQueries::start_play_log(const Context& ctx, std::string_view play,
                                                   std::string_view started_at) const {
  // The do-nothing update makes RETURNING give the kept row on a conflict.
  return self(this).query_one<PlayLogPlay>(
      ctx,
      "INSERT INTO play_log_plays (play, started_at) VALUES (?, ?) "
      "ON CONFLICT (play) DO UPDATE SET play = excluded.play "
      "RETURNING play, started_at, next_n, kept",
      play, started_at);
}

// The caller picks n; nothing here reads next_n or moves it on.
Status PlayLogQueries::add_play_log_line(const Context& ctx, const AddPlayLogLineParams& p) const {
  return self(this).exec(ctx,
                         "INSERT INTO play_log_lines (play, n, at, level, area, line, data) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         p.play, p.n, p.at, p.level, p.area, p.line, p.data);
}

Result<int64_t> PlayLogQueries::first_play_log_line_after(const Context& ctx, std::string_view play,
                                                          int64_t n) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT coalesce(min(n), 0) FROM play_log_lines WHERE play = ? AND n > ?", play, n);
}

// Leaves a gap, as the remaining lines keep their numbers. A number that is not there is no error.
Status PlayLogQueries::delete_play_log_line(const Context& ctx, std::string_view play,
                                            int64_t n) const {
  return self(this).exec(ctx, "DELETE FROM play_log_lines WHERE play = ? AND n = ?", play, n);
}

// Writes absolute values, not increments, so they must be worked out from the current header. A
// play without a header is no error and stores nothing.
Status PlayLogQueries::set_play_log_count(const Context& ctx, int64_t next_n, int64_t kept,
                                          std::string_view play) const {
  return self(this).exec(ctx, "UPDATE play_log_plays SET next_n = ?, kept = ? WHERE play = ?",
                         next_n, kept, play);
}

Result<std::vector<PlayLogLine>> PlayLogQueries::list_play_log(const Context& ctx,
                                                               std::string_view play) const {
  return self(this).query_all<PlayLogLine>(
      ctx,
      "SELECT play, n, at, level, area, line, data FROM play_log_lines WHERE play = ? ORDER BY n",
      play);
}

// The times are compared as text, which follows time order as long as both have the same format. A
// log started exactly at the given time stays.
Result<int64_t> PlayLogQueries::prune_orphan_play_logs(const Context& ctx,
                                                       std::string_view before) const {
  return self(this).exec_rows(
      ctx,
      "DELETE FROM play_log_plays WHERE started_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM plays p WHERE p.public_id = play_log_plays.play)",
      before);
}

// The coalesce columns have no names, so the select list has to keep the member order of
// PlayForLog. The left joins keep a play that has no device or file; its product, platform, name
// and path become empty strings, while probe and container stay NULL for their optional members.
Result<PlayForLog> PlayLogQueries::get_play_for_log(const Context& ctx, int64_t play_id) const {
  return self(this).query_one<PlayForLog>(
      ctx,
      "SELECT p.id, p.public_id, p.user_name, p.item_type, p.state, p.started_at, p.stopped_at, "
      "p.played_ms, p.paused_ms, p.buffering_ms, p.start_position_ms, p.end_position_ms, "
      "p.max_position_ms, p.duration_ms, p.completed, p.end_reason, p.mode, p.reasons, p.source, "
      "p.stream, p.encoder, p.quality, p.bytes_sent, p.network, p.auto, "
      "coalesce(d.product, ''), coalesce(d.platform, ''), coalesce(d.name, ''), "
      "coalesce(f.path, ''), f.probe, f.container "
      "FROM plays p LEFT JOIN devices d ON d.id = p.device_id "
      "LEFT JOIN media_files f ON f.id = p.media_file_id WHERE p.id = ?",
      play_id);
}

Result<PlayExplanationRow> PlayLogQueries::get_play_explanation(const Context& ctx,
                                                                int64_t play_id) const {
  return self(this).query_one<PlayExplanationRow>(
      ctx, "SELECT play_id, body, made_at FROM play_explanations WHERE play_id = ?", play_id);
}

// Success does not tell whether this body was stored; get_play_explanation shows which one was
// kept.
Status PlayLogQueries::put_play_explanation(const Context& ctx, int64_t play_id,
                                            std::string_view body, std::string_view made_at) const {
  return self(this).exec(ctx,
                         "INSERT INTO play_explanations (play_id, body, made_at) VALUES (?, ?, ?) "
                         "ON CONFLICT (play_id) DO NOTHING",
                         play_id, body, made_at);
}

// Also inserts when nothing is kept yet, and made_at changes together with the body.
Status PlayLogQueries::replace_play_explanation(const Context& ctx, int64_t play_id,
                                                std::string_view body,
                                                std::string_view made_at) const {
  return self(this).exec(ctx,
                         "INSERT INTO play_explanations (play_id, body, made_at) VALUES (?, ?, ?) "
                         "ON CONFLICT (play_id) DO UPDATE SET body = excluded.body, "
                         "made_at = excluded.made_at",
                         play_id, body, made_at);
}

}  // namespace vc::db
