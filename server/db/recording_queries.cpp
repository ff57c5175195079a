/*
 * Stores recording rules, recordings and viewers' places in them, and answers the lists and checks
 * built on those rows. A rule or recording is written whole by an upsert on its id, then read back
 * through shared column lists whose order has to match the row structs. Recordings move through
 * text states, and many queries select by groups of them. A finished recording may later point to
 * a media file, and from then on the file, analysis and progress queries join through
 * media_file_id. Lists of ids travel as one JSON array that SQLite unpacks with json_each.
 */
#include "db/recording_queries.h"

#include <fmt/format.h>

#include "base/json.h"
#include "db/queries.h"

namespace vc::db {

namespace {

constexpr std::string_view kRuleColumns = "id, user_id, kind, series_key, data, created_at";
// Used unqualified in single-table reads and through recording_columns in the joined one. Rows are
// read by position, so a new column has to be added at the same place in the struct, and in
// FileMetadataScan too.
constexpr std::string_view kRecordingColumns =
    "id, rule_id, user_id, source_id, channel_id, number, programme_id, series_key, start_at, "
    "end_at, priority, state, section, path, media_file_id, data, created_at, updated_at, bytes";
constexpr std::string_view kProgrammeColumns =
    "id, channel_id, start_at, end_at, title, episode_title, season, episode, episode_label, "
    "air_date, is_new, is_live, is_repeat, hd, rating, categories, kind, series_key, description, "
    "description_source, picture, poster, picture_source, still, tmdb_kind, tmdb_id, "
    "feed_description, search";

// Puts the alias before each column of kRecordingColumns, so with "r" the text "id, rule_id"
// becomes "r.id, r.rule_id". Needed where a statement brings in other tables that may share column
// names. It splits at every comma, so the list may hold plain names but no expression such as
// coalesce(a, b).
std::string recording_columns(std::string_view alias) {
  std::string out;
  for (std::string_view rest = kRecordingColumns; !rest.empty();) {
    const size_t comma = rest.find(',');
    // For the last column comma is npos, and substr then takes all that is left.
    std::string_view col = rest.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, col);
    // The explicit npos case ends the loop; npos + 1 would wrap to 0 and start again with the same
    // text.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// A recording row with the two file facts of the metadata statement.
struct FileMetadataScan {
  // The first nineteen fields mirror kRecordingColumns one for one, and the last two take the
  // extra expressions selected by list_dvr_file_metadata.
  std::string id;
  std::optional<std::string> rule_id;
  std::optional<int64_t> user_id;
  std::string source_id;
  std::string channel_id;
  std::string number;
  std::string programme_id;
  std::string series_key;
  int64_t start_at = 0;
  int64_t end_at = 0;
  int64_t priority = 0;
  std::string state;
  std::string section;
  std::optional<std::string> path;
  std::optional<int64_t> media_file_id;
  std::string data;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t bytes = 0;
  // Holds the file's id when a blackframe analysis exists and is empty otherwise; it is neither a
  // flag nor a time.
  std::optional<int64_t> analyzed;
  bool has_ads = false;
};
// This member list sets which result column fills which field, so it must keep the order of the
// SELECT and not merely name the same fields.
BOOST_DESCRIBE_STRUCT(FileMetadataScan, (),
                      (id, rule_id, user_id, source_id, channel_id, number, programme_id,
                       series_key, start_at, end_at, priority, state, section, path, media_file_id,
                       data, created_at, updated_at, bytes, analyzed, has_ads))

}  // namespace

// Makes the ids argument for the queries that use json_each, for example ["a","b"]. One bound
// parameter then carries a list of varying length while the SQL text stays constant.
std::string recording_id_list(const std::vector<std::string>& ids) {
  return json::encode(ids);
}

// ---- Rules ----

Status RecordingQueries::put_dvr_rule(const Context& ctx, const LiveTvRecordingRule& r) const {
  // The inner SELECT turns the id of a user who no longer exists into NULL instead of storing a
  // dangling reference. On an existing rule only the user and data change: kind, series_key and
  // created_at keep their first values, so passing different ones has no effect.
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_recording_rules (id, user_id, kind, series_key, data, created_at) "
      "VALUES (?1, (SELECT id FROM users WHERE id = ?2), ?3, ?4, ?5, ?6) "
      "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, data = excluded.data",
      r.id, r.user_id, r.kind, r.series_key, r.data, r.created_at);
}

Result<LiveTvRecordingRule> RecordingQueries::get_dvr_rule(const Context& ctx,
                                                           std::string_view id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recording_rules WHERE id = ?", kRuleColumns);
  return self(this).query_one<LiveTvRecordingRule>(ctx, sql, id);
}

Result<std::vector<LiveTvRecordingRule>> RecordingQueries::list_dvr_rules(
    const Context& ctx) const {
  // The id breaks ties between rules created at the same time, which keeps the order stable
  // between calls.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recording_rules ORDER BY created_at, id", kRuleColumns);
  return self(this).query_all<LiveTvRecordingRule>(ctx, sql);
}

Result<int64_t> RecordingQueries::count_dvr_rules(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM live_tv_recording_rules");
}

Status RecordingQueries::delete_dvr_rule(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_recording_rules WHERE id = ?", id);
}

// ---- Recordings: writes and single reads ----

Status RecordingQueries::put_dvr_recording(const Context& ctx, const LiveTvRecording& r) const {
  // Both the rule and the user are looked up first, so a recording outlives either one with NULL
  // in its place. An update replaces everything except id and created_at, including path and
  // media_file_id, so pass a complete row: a field left empty by the caller overwrites the stored
  // value.
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_recordings (id, rule_id, user_id, source_id, channel_id, number, "
      "programme_id, series_key, start_at, end_at, priority, state, section, path, "
      "media_file_id, data, created_at, updated_at, bytes) VALUES (?1, "
      "(SELECT id FROM live_tv_recording_rules WHERE id = ?2), "
      "(SELECT id FROM users WHERE id = ?3), ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17, ?18, ?19) ON CONFLICT (id) DO UPDATE SET rule_id = excluded.rule_id, "
      "user_id = excluded.user_id, source_id = excluded.source_id, "
      "channel_id = excluded.channel_id, number = excluded.number, "
      "programme_id = excluded.programme_id, series_key = excluded.series_key, "
      "start_at = excluded.start_at, end_at = excluded.end_at, priority = excluded.priority, "
      "state = excluded.state, section = excluded.section, path = excluded.path, "
      "media_file_id = excluded.media_file_id, data = excluded.data, "
      "updated_at = excluded.updated_at, bytes = excluded.bytes",
      r.id, r.rule_id, r.user_id, r.source_id, r.channel_id, r.number, r.programme_id, r.series_key,
      r.start_at, r.end_at, r.priority, r.state, r.section, r.path, r.media_file_id, r.data,
      r.created_at, r.updated_at, r.bytes);
}

Result<LiveTvRecording> RecordingQueries::get_dvr_recording(const Context& ctx,
                                                            std::string_view id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recordings WHERE id = ?", kRecordingColumns);
  return self(this).query_one<LiveTvRecording>(ctx, sql, id);
}

Result<LiveTvRecording> RecordingQueries::get_dvr_recording_by_path(const Context& ctx,
                                                                    std::string_view path) const {
  // The path is compared as exact text, so a different spelling of the same location finds
  // nothing.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recordings WHERE path = ?", kRecordingColumns);
  return self(this).query_one<LiveTvRecording>(ctx, sql, path);
}

// ---- Recordings: lists ----

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_pending(const Context& ctx) const {
  // These four states are the unfinished ones. The same set appears in list_dvr_manual_candidates,
  // and count_dvr_source_recordings splits it in two, so a new unfinished state has to be added in
  // all three.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings "
      "WHERE state IN ('scheduled', 'conflict', 'recording', 'gone') ORDER BY start_at, id",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_by_rule(
    const Context& ctx, std::optional<std::string> rule_id) const {
  // An absent rule_id is bound as NULL, and = is never true for NULL, so the result is then empty
  // and does not hold the recordings without a rule.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recordings WHERE rule_id = ? ORDER BY start_at, id",
                  kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, rule_id);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_by_series(
    const Context& ctx, std::string_view series_key) const {
  // Has no state filter, so finished recordings of the series are returned along with planned
  // ones.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recordings WHERE series_key = ? ORDER BY start_at, id",
                  kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, series_key);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_manual_candidates(
    const Context& ctx, std::optional<int64_t> user_id, std::string_view channel_id,
    int64_t start_at, int64_t end_at) const {
  // Finds unfinished recordings made by channel and time alone, which have an empty programme_id.
  // Both times must match exactly; a recording that merely overlaps the span is not returned.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings WHERE user_id = ? AND channel_id = ? AND start_at = ? "
      "AND end_at = ? AND programme_id = '' "
      "AND state IN ('scheduled', 'conflict', 'recording', 'gone')",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, user_id, channel_id, start_at, end_at);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_programme_marks(
    const Context& ctx, std::string_view ids) const {
  // The second condition matters when ids contains an empty string: without it, that entry would
  // match all recordings that have no programme.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings "
      "WHERE programme_id IN (SELECT value FROM json_each(?)) AND programme_id <> ''",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, ids);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_recordings_by_ids(
    const Context& ctx, std::string_view ids) const {
  // Ids without a row are simply missing from the result, and the order is unspecified, so match
  // the rows by id and not by their place in the list.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_recordings WHERE id IN (SELECT value FROM json_each(?))",
                  kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, ids);
}

Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_unlinked(const Context& ctx) const {
  // Recordings that ended with a file on disk but are not yet tied to a media_files row. A row
  // leaves this list once put_dvr_recording stores its media_file_id.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings WHERE state IN ('done', 'partial') "
      "AND path IS NOT NULL AND media_file_id IS NULL",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql);
}

// Reads a section page by page, oldest first. start_at and id are those of the last row already
// seen: after (100, "a"), the rows (100, "b") and (200, "c") follow. The id part is needed because
// recordings can start at the same moment, and a cursor on time alone would skip or repeat them.
// The first page needs a cursor that sorts before all rows.
Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_recording_section(
    const Context& ctx, std::string_view section, int64_t start_at, std::string_view id,
    int64_t limit) const {
  // INDEXED BY makes SQLite refuse the statement if the named index is missing or unusable, so
  // renaming or dropping that index breaks this query instead of slowing it down.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings INDEXED BY live_tv_recording_section "
      "WHERE section = ?1 AND (start_at > ?2 OR (start_at = ?2 AND id > ?3)) "
      "ORDER BY start_at, id LIMIT ?4",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, section, start_at, id, limit);
}

// Pages the other way, newest first, so both comparisons and both sort directions are reversed
// together. After (200, "c") comes (200, "b") and then earlier times. The first page needs a
// cursor that sorts after all rows.
Result<std::vector<LiveTvRecording>> RecordingQueries::list_dvr_recorded_section(
    const Context& ctx, int64_t start_at, std::string_view id, int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings INDEXED BY live_tv_recording_section "
      "WHERE section = 'recorded' AND (start_at < ?1 OR (start_at = ?1 AND id < ?2)) "
      "ORDER BY start_at DESC, id DESC LIMIT ?3",
      kRecordingColumns);
  return self(this).query_all<LiveTvRecording>(ctx, sql, start_at, id, limit);
}

Result<std::vector<LiveTvProgramme>> RecordingQueries::list_dvr_series_programmes(
    const Context& ctx, std::string_view series_key, int64_t t) const {
  // A programme still running at t is included, since only its end is compared; one that ends
  // exactly at t is not.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_programmes INDEXED BY live_tv_programme_series "
      "WHERE series_key = ? AND end_at > ? ORDER BY start_at, channel_id",
      kProgrammeColumns);
  return self(this).query_all<LiveTvProgramme>(ctx, sql, series_key, t);
}

// ---- Counts and checks ----

Result<std::vector<CountDVRSectionsRow>> RecordingQueries::count_dvr_sections(
    const Context& ctx) const {
  // A section without recordings has no row here at all, so the reader has to take its absence as
  // zero.
  return self(this).query_all<CountDVRSectionsRow>(
      ctx,
      "SELECT section, count(*), coalesce(sum(bytes), 0) FROM live_tv_recordings "
      "INDEXED BY live_tv_recording_section_bytes GROUP BY section");
}

Result<CountDVRSourceRecordingsRow> RecordingQueries::count_dvr_source_recordings(
    const Context& ctx, std::string_view source_id, int64_t t) const {
  // Each comparison yields 1 or 0, so sum counts the rows where it holds. Over no rows sum gives
  // NULL, which coalesce turns into 0. The first number covers recordings that are planned, the
  // second those in progress; one that ends exactly at t is in neither.
  return self(this).query_one<CountDVRSourceRecordingsRow>(
      ctx,
      "SELECT coalesce(sum(state IN ('scheduled', 'conflict', 'gone')), 0), "
      "coalesce(sum(state = 'recording'), 0) FROM live_tv_recordings "
      "WHERE source_id = ?1 AND end_at > ?2",
      source_id, t);
}

Result<bool> RecordingQueries::has_dvr_files(const Context& ctx) const {
  // EXISTS stops at the first match, so this costs less than a count. A finished recording that
  // has no media file yet does not make it true.
  return self(this).query_one<bool>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM live_tv_recordings WHERE state IN ('done', 'partial') "
      "AND media_file_id IS NOT NULL)");
}

Result<int64_t> RecordingQueries::dvr_file_at_path(const Context& ctx,
                                                   std::string_view path) const {
  // A file known at this path but no longer marked present is not matched.
  return self(this).query_one<int64_t>(
      ctx, "SELECT id FROM media_files WHERE path = ? AND status = 'present'", path);
}

// Asks whether the catalogue already holds an episode on disk: for season 2, episode 5 there must
// be a matching episode row joined to at least one present file. An episode known only from
// metadata does not count. The parameters are numbered because the SQL uses them in another order
// than the arguments.
Result<bool> RecordingQueries::dvr_has_episode(const Context& ctx, int64_t season, int64_t episode,
                                               int64_t tmdb_id) const {
  return self(this).query_one<bool>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM shows sh JOIN seasons se ON se.show_id = sh.id "
      "JOIN episodes e ON e.season_id = se.id JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE sh.tmdb_id = ?3 AND se.number = ?1 AND e.number = ?2 AND f.status = 'present')",
      season, episode, tmdb_id);
}

// ---- Files, analysis and viewers ----

Result<std::vector<ListDVRFileMetadataRow>> RecordingQueries::list_dvr_file_metadata(
    const Context& ctx, std::string_view ids) const {
  // ids holds media file ids here, not recording ids. Both extra facts are subqueries and not
  // joins, so a file with several commercial segments still gives one row per recording. The two
  // are independent: a file can have been analysed and have no active commercial segment.
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT a.media_file_id FROM segment_analyses a "
      "WHERE a.media_file_id = r.media_file_id AND a.source = 'blackframe'), "
      "EXISTS (SELECT 1 FROM media_segments s WHERE s.media_file_id = r.media_file_id "
      "AND s.kind = 'commercial' AND s.state = 'active') "
      "FROM live_tv_recordings r WHERE r.media_file_id IN (SELECT value FROM json_each(?))",
      recording_columns("r"));
  auto rows = TRY(self(this).query_all<FileMetadataScan>(ctx, sql, ids));
  std::vector<ListDVRFileMetadataRow> out;
  out.reserve(rows.size());
  // The strings are moved out of the scan rows, which must not be read after this loop. A new
  // recording column needs a line below as well, or the copied recording keeps its default for
  // that field.
  for (auto& s : rows) {
    out.push_back({.recording = {.id = std::move(s.id),
                                 .rule_id = std::move(s.rule_id),
                                 .user_id = s.user_id,
                                 .source_id = std::move(s.source_id),
                                 .channel_id = std::move(s.channel_id),
                                 .number = std::move(s.number),
                                 .programme_id = std::move(s.programme_id),
                                 .series_key = std::move(s.series_key),
                                 .start_at = s.start_at,
                                 .end_at = s.end_at,
                                 .priority = s.priority,
                                 .state = std::move(s.state),
                                 .section = std::move(s.section),
                                 .path = std::move(s.path),
                                 .media_file_id = s.media_file_id,
                                 .data = std::move(s.data),
                                 .created_at = s.created_at,
                                 .updated_at = s.updated_at,
                                 .bytes = s.bytes},
                   .analyzed = s.analyzed,
                   .has_ads = s.has_ads});
  }
  return out;
}

// Lists files that still need a blackframe analysis. An analysis counts only if its version, file
// size and modification time all match: one stored under version 3 does not satisfy a call with
// version 4, and a file rewritten since then is listed again. after is compared with recording
// ids, not file ids, and the rows come in that order.
Result<std::vector<MediaFile>> RecordingQueries::list_dvr_ad_candidates(const Context& ctx,
                                                                        std::string_view after,
                                                                        int64_t version,
                                                                        int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_recordings r JOIN media_files f ON f.id = r.media_file_id "
      "WHERE r.state IN ('done', 'partial') AND r.id > ?1 AND f.status = 'present' "
      "AND NOT EXISTS (SELECT 1 FROM segment_analyses a WHERE a.media_file_id = f.id "
      "AND a.source = 'blackframe' AND a.algo_version = ?2 AND a.file_size = f.size "
      "AND a.file_mtime = f.mtime) ORDER BY r.id LIMIT ?3",
      media_file_columns("f"));
  return self(this).query_all<MediaFile>(ctx, sql, after, version, limit);
}

// The LEFT JOINs keep a row for each recording found, even with no progress, file or watch state.
// The recording's own position and the title's position are returned side by side, leaving the
// choice to the caller. completed is passed on whichever file it was reached in, unlike the two
// title times. Without a media file the episode subquery yields NULL, which equals no item, so the
// title columns stay empty.
Result<std::vector<ListDVRViewerProgressRow>> RecordingQueries::list_dvr_viewer_progress(
    const Context& ctx, int64_t user_id, std::string_view ids) const {
  // The title a file became: its movie, else its first episode by season
  // and episode number. The title's place counts only where it was made in
  // this recording's own file: a place in another file of the title (the
  // library's copy) is no place in the recording, whose padding and cuts
  // put the same moment elsewhere.
  return self(this).query_all<ListDVRViewerProgressRow>(
      ctx,
      "SELECT r.id, p.position_ms, p.duration_ms, "
      "CASE WHEN w.media_file_id = f.id THEN w.position_ms END, "
      "CASE WHEN w.media_file_id = f.id THEN w.duration_ms END, w.completed "
      "FROM live_tv_recordings r "
      "LEFT JOIN live_tv_recording_progress p ON p.recording_id = r.id AND p.user_id = ?1 "
      "LEFT JOIN media_files f ON f.id = r.media_file_id "
      "LEFT JOIN watch_state w ON w.user_id = ?1 AND ("
      "(f.movie_id IS NOT NULL AND w.item_type = 'movie' AND w.item_id = f.movie_id) OR "
      "(f.movie_id IS NULL AND w.item_type = 'episode' AND w.item_id = ("
      "SELECT e.id FROM episode_files ef JOIN episodes e ON e.id = ef.episode_id "
      "JOIN seasons se ON se.id = e.season_id WHERE ef.media_file_id = f.id "
      "ORDER BY se.number, e.number LIMIT 1))) "
      "WHERE r.id IN (SELECT value FROM json_each(?2))",
      user_id, ids);
}

Status RecordingQueries::put_dvr_progress(const Context& ctx,
                                          const LiveTvRecordingProgress& p) const {
  // One row per recording and user. The newest call wins without comparing positions or times, so
  // seeking back stores the lower position, and a late write with an older updated_at also
  // replaces what is there.
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_recording_progress (recording_id, user_id, position_ms, duration_ms, "
      "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (recording_id, user_id) DO UPDATE SET "
      "position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, "
      "updated_at = excluded.updated_at",
      p.recording_id, p.user_id, p.position_ms, p.duration_ms, p.updated_at);
}

Result<LiveTvRecordingProgress> RecordingQueries::get_dvr_progress(const Context& ctx,
                                                                   std::string_view recording_id,
                                                                   int64_t user_id) const {
  // Returns only the place stored for the recording itself; the one kept for the title it became
  // comes from list_dvr_viewer_progress.
  return self(this).query_one<LiveTvRecordingProgress>(
      ctx,
      "SELECT recording_id, user_id, position_ms, duration_ms, updated_at "
      "FROM live_tv_recording_progress WHERE recording_id = ? AND user_id = ?",
      recording_id, user_id);
}

}  // namespace vc::db
