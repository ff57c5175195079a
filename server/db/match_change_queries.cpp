/*
 * Runs the SQL that records match changes and their undoing, the checks on matched files, and the
 * runs that propose matches. A change is one row, with file rows holding the state before and
 * after and mark rows hanging on its id; a batch text ties together changes and the folder rules
 * remembered with them. A run owns proposals, each of which can point at a change. Checks are kept
 * one row per file, apart from both. The dialect is SQLite: many reads name their index and use
 * CROSS JOIN, which keeps SQLite from reordering the tables.
 */
#include "db/match_change_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// The c. prefix means that a statement using this list must alias match_changes as c. The order is
// what the row types are read by, so a new column has to be added in both places.
constexpr std::string_view kChangeColumns =
    "c.id, c.at, c.by_kind, c.user_id, c.user_name, c.whose, c.run_id, c.batch, c.group_key, "
    "c.undoes, c.undone_at, c.undone_by";

// A change counts in a library while one of its files is there now.
constexpr std::string_view kInLibrary =
    "EXISTS (SELECT 1 FROM match_change_files cf JOIN media_files f ON f.id = cf.media_file_id "
    "WHERE cf.change_id = c.id AND f.library_id = ?)";

// A file the checks look at: matched, present, no extra, not locked. The
// statements read the library's matched files by media_files_match_idx and
// join in the order written.
constexpr std::string_view kCheckable =
    "f.library_id = ? AND f.match_status = 'matched' AND f.extra_kind IS NULL "
    "AND f.status = 'present' AND f.match_locked = 0";

// Used by the reads and by the RETURNING of insert_match_run, so a new run comes back in the same
// shape as a stored one.
constexpr std::string_view kRunColumns =
    "id, library_id, scope, state, started_at, finished_at, user_id, user_name, key_json, files, "
    "group_count, groups_done, current_group, tokens, cost_usd, failure, discarded, applied_at, "
    "applied_by, undone_at";

// Unprefixed, as the statements using it read or write match_proposals alone.
constexpr std::string_view kProposalColumns =
    "id, run_id, position, verdict, state, body, change_id";

// A file a run may work on: a main file nobody matched and nobody ignored.
constexpr std::string_view kFindable =
    "library_id = ? AND match_status IN ('unmatched', 'failed') AND extra_kind IS NULL "
    "AND status = 'present' AND match_ignored = 0";

}  // namespace

Result<GetFileMatchStateRow> MatchChangeQueries::get_file_match_state(const Context& ctx,
                                                                      int64_t file_id) const {
  return self(this).query_one<GetFileMatchStateRow>(
      ctx,
      "SELECT id, library_id, path, parsed, status, match_status, match_locked, movie_id "
      "FROM media_files WHERE id = ?",
      file_id);
}

Result<std::vector<ListFileMatchesRow>> MatchChangeQueries::list_file_matches(
    const Context& ctx, std::string_view ids_json) const {
  // The ids travel as one JSON array, so a single parameter serves a list of any length: [4,9]
  // reads files 4 and 9. group_concat over no rows is NULL, which COALESCE turns into an empty
  // text; a file with episodes 7 and 8 gives both ids joined by a comma, in no promised order.
  return self(this).query_all<ListFileMatchesRow>(
      ctx,
      "SELECT f.id, f.library_id, f.match_status, f.match_locked, f.movie_id, "
      "COALESCE((SELECT group_concat(ef.episode_id) FROM episode_files ef "
      "WHERE ef.media_file_id = f.id), '') "
      "FROM media_files f WHERE f.id IN (SELECT value FROM json_each(?))",
      ids_json);
}

Result<GetMovieTargetRow> MatchChangeQueries::get_movie_target(const Context& ctx,
                                                               int64_t movie_id) const {
  return self(this).query_one<GetMovieTargetRow>(
      ctx, "SELECT id, tmdb_id, title, year, runtime_min, release_date FROM movies WHERE id = ?",
      movie_id);
}

Result<std::vector<ListEpisodeTargetsRow>> MatchChangeQueries::list_episode_targets(
    const Context& ctx, std::span<const int64_t> episode_ids) const {
  return self(this).query_all<ListEpisodeTargetsRow>(
      ctx,
      "SELECT e.id, e.number, e.title, e.air_date, e.runtime_min, e.file_named, s.number, "
      "sh.id, sh.tmdb_id, sh.title, sh.year "
      "FROM episodes e CROSS JOIN seasons s CROSS JOIN shows sh "
      "WHERE e.id IN (/*IDS*/) AND s.id = e.season_id AND sh.id = e.show_id "
      "ORDER BY s.number, e.number",
      Ids(episode_ids));
}

Result<int64_t> MatchChangeQueries::find_match_change(const Context& ctx, std::string_view batch,
                                                      std::string_view group_key) const {
  // Should several changes share the batch and group key, the lowest id, the first one recorded,
  // is taken. INDEXED BY makes the statement fail if that index cannot be used, where SQLite would
  // otherwise pick another plan unnoticed.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT id FROM match_changes INDEXED BY match_changes_batch_idx "
      "WHERE batch = ? AND group_key = ? ORDER BY id LIMIT 1",
      batch, group_key);
}

Result<int64_t> MatchChangeQueries::insert_match_change(const Context& ctx,
                                                        const InsertMatchChangeParams& p) const {
  // The new id is needed at once, as the file and mark rows of the change refer to it. The undo
  // columns are not set here; mark_match_change_undone fills them later.
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO match_changes (at, by_kind, user_id, user_name, whose, run_id, batch, "
      "group_key, undoes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      p.at, p.by_kind, p.user_id, p.user_name, p.whose, p.run_id, p.batch, p.group_key, p.undoes);
}

Status MatchChangeQueries::put_match_change_file(const Context& ctx, int64_t change_id,
                                                 int64_t file_id, std::string_view before_json,
                                                 std::string_view after_json) const {
  // before_json is left out of the update on purpose of the undo record: if one change takes a
  // file from A to B and then from B to C, the row keeps A as before and C as after.
  return self(this).exec(
      ctx,
      "INSERT INTO match_change_files (change_id, media_file_id, before_json, after_json) "
      "VALUES (?, ?, ?, ?) ON CONFLICT (change_id, media_file_id) "
      "DO UPDATE SET after_json = excluded.after_json",
      change_id, file_id, before_json, after_json);
}

Status MatchChangeQueries::put_match_change_mark(const Context& ctx, int64_t change_id,
                                                 int64_t file_id, int64_t user_id,
                                                 std::string_view item_type, int64_t from_item,
                                                 int64_t to_item) const {
  // Writing the same mark again keeps the first row and is no error. The clause covers uniqueness
  // conflicts only, so a broken foreign key still fails.
  return self(this).exec(
      ctx,
      "INSERT INTO match_change_marks (change_id, media_file_id, user_id, item_type, from_item, "
      "to_item) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      change_id, file_id, user_id, item_type, from_item, to_item);
}

// The bulk form of put_match_change_file. rows_json is an array of [change id, file id, before,
// after] arrays, and r.key is the place in the outer array, so rows are written in the order
// given. That matters when a pair repeats: [7,3,"A","B"] followed by [7,3,"B","C"] leaves before A
// and after C.
Status MatchChangeQueries::put_match_change_files(const Context& ctx,
                                                  std::string_view rows_json) const {
  // WHERE true keeps the upsert apart from the SELECT's own clauses.
  return self(this).exec(
      ctx,
      "INSERT INTO match_change_files (change_id, media_file_id, before_json, after_json) "
      "SELECT json_extract(r.value, '$[0]'), json_extract(r.value, '$[1]'), "
      "json_extract(r.value, '$[2]'), json_extract(r.value, '$[3]') "
      "FROM json_each(?) r WHERE true ORDER BY r.key "
      "ON CONFLICT (change_id, media_file_id) DO UPDATE SET after_json = excluded.after_json",
      rows_json);
}

// A file without a check is no error; the statement then deletes nothing. The plural form below
// takes the ids as a JSON array.
Status MatchChangeQueries::delete_match_check(const Context& ctx, int64_t file_id) const {
  return self(this).exec(ctx, "DELETE FROM match_checks WHERE media_file_id = ?", file_id);
}

Status MatchChangeQueries::delete_match_checks(const Context& ctx,
                                               std::string_view ids_json) const {
  return self(this).exec(
      ctx, "DELETE FROM match_checks WHERE media_file_id IN (SELECT value FROM json_each(?))",
      ids_json);
}

Result<int64_t> MatchChangeQueries::count_library_match_changes(const Context& ctx,
                                                                int64_t library_id) const {
  // EXISTS rather than a join, so a change with three files in the library counts once. A change
  // with files in two libraries counts in both.
  static const std::string sql =
      fmt::format("SELECT count(*) FROM match_changes c WHERE {}", kInLibrary);
  return self(this).query_one<int64_t>(ctx, sql, library_id);
}

Result<std::vector<ListLibraryMatchChangesRow>> MatchChangeQueries::list_library_match_changes(
    const Context& ctx, int64_t library_id, int64_t offset, int64_t limit) const {
  // Changes of one run share the run's highest change id as sort key and so stay together in the
  // list. With changes 1 and 3 in a run and 2 outside it, the keys are 3, 3 and 2, and the order
  // is 3, 1, 2. The inner max looks at the whole run, not just this library's part. Paging counts
  // changes, so a page can end in the middle of a run.
  static const std::string sql = fmt::format(
      "SELECT {}, CASE WHEN c.run_id IS NULL THEN c.id ELSE "
      "(SELECT max(r.id) FROM match_changes r WHERE r.run_id = c.run_id) END AS sort_id "
      "FROM match_changes c WHERE {} ORDER BY sort_id DESC, c.id DESC LIMIT ? OFFSET ?",
      kChangeColumns, kInLibrary);
  // The SQL has LIMIT before OFFSET, so the two are bound in the opposite order from the method's
  // parameters.
  return self(this).query_all<ListLibraryMatchChangesRow>(ctx, sql, library_id, limit, offset);
}

Result<MatchChange> MatchChangeQueries::get_match_change(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM match_changes c WHERE c.id = ?", kChangeColumns);
  return self(this).query_one<MatchChange>(ctx, sql, id);
}

Result<std::vector<MatchChange>> MatchChangeQueries::list_match_changes_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  // Rows come in id order whatever the order of the list; an id given twice yields one row, and an
  // unknown one none.
  static const std::string sql = fmt::format(
      "SELECT {} FROM match_changes c WHERE c.id IN (/*IDS*/) ORDER BY c.id", kChangeColumns);
  return self(this).query_all<MatchChange>(ctx, sql, Ids(ids));
}

Result<std::vector<MatchChange>> MatchChangeQueries::list_run_match_changes(
    const Context& ctx, std::optional<int64_t> run_id) const {
  // In SQL run_id = NULL is never true, so a query would find nothing either; this spares it.
  // Changes made outside a run are not gathered by this method.
  if (!run_id) return std::vector<MatchChange>{};
  static const std::string sql = fmt::format(
      "SELECT {} FROM match_changes c WHERE c.run_id = ? ORDER BY c.id", kChangeColumns);
  return self(this).query_all<MatchChange>(ctx, sql, *run_id);
}

Result<std::vector<MatchChange>> MatchChangeQueries::list_batch_match_changes(
    const Context& ctx, std::string_view batch) const {
  // Uses the same index as find_match_change, but returns all of the batch's changes, whatever
  // their group key.
  static const std::string sql = fmt::format(
      "SELECT {} FROM match_changes c INDEXED BY match_changes_batch_idx WHERE c.batch = ? "
      "ORDER BY c.id",
      kChangeColumns);
  return self(this).query_all<MatchChange>(ctx, sql, batch);
}

Result<std::vector<ListMatchChangeFilesRow>> MatchChangeQueries::list_match_change_files(
    const Context& ctx, std::span<const int64_t> change_ids) const {
  // The join is an inner one, so a file row whose media file is gone is left out, and a change may
  // list fewer files than it recorded. Files that are not present still appear, with their status
  // for the caller to judge.
  return self(this).query_all<ListMatchChangeFilesRow>(
      ctx,
      "SELECT cf.change_id, cf.media_file_id, cf.before_json, cf.after_json, f.path, "
      "f.library_id, f.status FROM match_change_files cf CROSS JOIN media_files f "
      "WHERE cf.change_id IN (/*IDS*/) AND f.id = cf.media_file_id "
      "ORDER BY cf.change_id, f.path",
      Ids(change_ids));
}

Result<std::vector<LatestFileChangesRow>> MatchChangeQueries::latest_file_changes(
    const Context& ctx, std::span<const int64_t> file_ids) const {
  // Gives the newest change that touched each file: a file in changes 4 and 9 comes back with 9.
  // Files without a recorded change have no row, so the result can be shorter than the list.
  // Changes already undone count too.
  return self(this).query_all<LatestFileChangesRow>(
      ctx,
      "SELECT media_file_id, max(change_id) FROM match_change_files "
      "INDEXED BY match_change_files_file_idx WHERE media_file_id IN (/*IDS*/) "
      "GROUP BY media_file_id",
      Ids(file_ids));
}

Result<std::vector<CountMatchChangeMarksRow>> MatchChangeQueries::count_match_change_marks(
    const Context& ctx, std::span<const int64_t> change_ids) const {
  // The three counts are marks, users and files. If user 1 has marks on files 3 and 4 and user 2
  // on file 3, the row reads 3, 2, 2. A change without marks has no row, which the caller has to
  // take as zeros.
  return self(this).query_all<CountMatchChangeMarksRow>(
      ctx,
      "SELECT change_id, count(*), count(DISTINCT user_id), count(DISTINCT media_file_id) "
      "FROM match_change_marks WHERE change_id IN (/*IDS*/) GROUP BY change_id",
      Ids(change_ids));
}

Result<int64_t> MatchChangeQueries::mark_match_change_undone(const Context& ctx,
                                                             std::optional<std::string> undone_at,
                                                             std::optional<std::string> undone_by,
                                                             int64_t change_id) const {
  // The IS NULL test lets one undo win: the first call returns 1, and a later one, or one with an
  // unknown id, returns 0 and keeps the first time and name. The caller has to look at the count,
  // as 0 is not an error.
  return self(this).exec_rows(ctx,
                              "UPDATE match_changes SET undone_at = ?, undone_by = ? "
                              "WHERE id = ? AND undone_at IS NULL",
                              undone_at, undone_by, change_id);
}

Result<std::vector<ListShowEpisodeNumbersRow>> MatchChangeQueries::list_show_episode_numbers(
    const Context& ctx, int64_t library_id, int64_t show_tmdb_id) const {
  // Episodes without a file are listed too, with an empty text in the last column. That column
  // joins the ids of present files only, so an episode whose one file is missing looks the same as
  // one that never had any.
  return self(this).query_all<ListShowEpisodeNumbersRow>(
      ctx,
      "SELECT e.id, s.number, e.number, e.title, e.air_date, e.runtime_min, e.file_named, "
      "COALESCE((SELECT group_concat(f.id) FROM episode_files ef CROSS JOIN media_files f "
      "WHERE ef.episode_id = e.id AND f.id = ef.media_file_id AND f.status = 'present'), '') "
      "FROM shows sh CROSS JOIN episodes e CROSS JOIN seasons s "
      "WHERE sh.library_id = ? AND sh.tmdb_id = ? AND e.show_id = sh.id AND s.id = e.season_id "
      "ORDER BY s.number, e.number",
      library_id, show_tmdb_id);
}

Result<std::vector<ListCheckEpisodeFilesRow>> MatchChangeQueries::list_check_episode_files(
    const Context& ctx, int64_t library_id) const {
  // Yields one row per pair of file and episode. A file holding episodes 4 and 5 gives two rows,
  // and sorting by f.id first keeps them next to each other, so a reader can group them in one
  // pass. A matched file without episodes drops out in the join.
  static const std::string sql = fmt::format(
      "SELECT f.id, f.path, f.parsed, f.mtime, f.duration_ms, e.id, e.show_id, s.number, "
      "e.number, e.title, e.air_date, e.runtime_min "
      "FROM media_files f INDEXED BY media_files_match_idx CROSS JOIN episode_files ef "
      "CROSS JOIN episodes e CROSS JOIN seasons s "
      "WHERE {} AND ef.media_file_id = f.id AND e.id = ef.episode_id AND s.id = e.season_id "
      "ORDER BY f.id, s.number, e.number",
      kCheckable);
  return self(this).query_all<ListCheckEpisodeFilesRow>(ctx, sql, library_id);
}

Result<std::vector<ListCheckMovieFilesRow>> MatchChangeQueries::list_check_movie_files(
    const Context& ctx, int64_t library_id) const {
  // The movie side of the same file set: joining on movie_id drops files that have none, so here
  // each file gives exactly one row.
  static const std::string sql = fmt::format(
      "SELECT f.id, f.path, f.parsed, f.mtime, f.duration_ms, m.id, m.title, m.release_date, "
      "m.runtime_min FROM media_files f INDEXED BY media_files_match_idx CROSS JOIN movies m "
      "WHERE {} AND m.id = f.movie_id ORDER BY f.id",
      kCheckable);
  return self(this).query_all<ListCheckMovieFilesRow>(ctx, sql, library_id);
}

Result<std::vector<ListLibraryEpisodeTitlesRow>> MatchChangeQueries::list_library_episode_titles(
    const Context& ctx, int64_t library_id) const {
  // Covers all of the library's shows, whether or not an episode has a file. Blank titles and rows
  // with file_named set are skipped. There is no ORDER BY, so callers must not count on any order.
  return self(this).query_all<ListLibraryEpisodeTitlesRow>(
      ctx,
      "SELECT e.show_id, s.number, e.number, e.title "
      "FROM shows sh CROSS JOIN episodes e CROSS JOIN seasons s "
      "WHERE sh.library_id = ? AND e.show_id = sh.id AND s.id = e.season_id "
      "AND e.file_named = 0 AND e.title <> ''",
      library_id);
}

Result<std::vector<MatchCheck>> MatchChangeQueries::list_library_match_checks(
    const Context& ctx, int64_t library_id) const {
  // Wider than kCheckable: locked, missing and extra files are not filtered out, so a check can
  // show up here for a file that the two listings above leave out. Accepted checks and those with
  // no failures are included as well.
  return self(this).query_all<MatchCheck>(
      ctx,
      "SELECT c.media_file_id, c.failures, c.checked_at, c.accepted_at "
      "FROM media_files f INDEXED BY media_files_match_idx CROSS JOIN match_checks c "
      "WHERE f.library_id = ? AND f.match_status = 'matched' AND c.media_file_id = f.id",
      library_id);
}

Status MatchChangeQueries::put_match_check(const Context& ctx, int64_t file_id,
                                           std::string_view failures,
                                           std::string_view checked_at) const {
  // accepted_at is not in the SET list, so a new check result keeps an earlier acceptance, even if
  // the failures differ. To start afresh, the row has to be deleted first with delete_match_check.
  return self(this).exec(
      ctx,
      "INSERT INTO match_checks (media_file_id, failures, checked_at) VALUES (?, ?, ?) "
      "ON CONFLICT (media_file_id) DO UPDATE SET failures = excluded.failures, "
      "checked_at = excluded.checked_at",
      file_id, failures, checked_at);
}

Status MatchChangeQueries::accept_match_check(const Context& ctx, int64_t file_id,
                                              std::string_view failures,
                                              std::string_view checked_at,
                                              std::optional<std::string> accepted_at) const {
  // The counterpart of put_match_check: on an existing row just accepted_at changes, and the
  // failures and time passed in are used only when the file has no row yet. Passing no accepted_at
  // writes NULL, which takes the acceptance back.
  return self(this).exec(
      ctx,
      "INSERT INTO match_checks (media_file_id, failures, checked_at, accepted_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT (media_file_id) "
      "DO UPDATE SET accepted_at = excluded.accepted_at",
      file_id, failures, checked_at, accepted_at);
}

Result<std::vector<ListFailingMatchChecksRow>> MatchChangeQueries::list_failing_match_checks(
    const Context& ctx, int64_t library_id) const {
  // The test for no failures compares text, so an empty list has to be stored as exactly [];
  // written as [ ] it would be listed as failing. kCheckable is applied at read time, so locking a
  // file hides its failure without touching the check.
  static const std::string sql = fmt::format(
      "SELECT f.id, f.path, f.mtime, f.duration_ms, c.failures "
      "FROM media_files f INDEXED BY media_files_match_idx CROSS JOIN match_checks c "
      "WHERE {} AND c.media_file_id = f.id AND c.accepted_at IS NULL AND c.failures <> '[]' "
      "ORDER BY f.path",
      kCheckable);
  return self(this).query_all<ListFailingMatchChecksRow>(ctx, sql, library_id);
}

Result<MatchRun> MatchChangeQueries::get_match_run(const Context& ctx, int64_t id) const {
  static const std::string sql = fmt::format("SELECT {} FROM match_runs WHERE id = ?", kRunColumns);
  return self(this).query_one<MatchRun>(ctx, sql, id);
}

Result<std::vector<MatchProposal>> MatchChangeQueries::list_match_proposals(const Context& ctx,
                                                                            int64_t run_id) const {
  // position sets the order and id settles ties, so two proposals given the same position still
  // come in a fixed order.
  static const std::string sql = fmt::format(
      "SELECT {} FROM match_proposals WHERE run_id = ? ORDER BY position, id", kProposalColumns);
  return self(this).query_all<MatchProposal>(ctx, sql, run_id);
}

Result<MatchRun> MatchChangeQueries::insert_match_run(const Context& ctx,
                                                      const InsertMatchRunParams& p) const {
  // A run starts out as 'running', the one state stop_match_run acts on. The time, progress and
  // outcome columns not named here are filled by the later updates.
  static const std::string sql = fmt::format(
      "INSERT INTO match_runs (library_id, scope, state, started_at, user_id, user_name, "
      "key_json, files, group_count) VALUES (?, ?, 'running', ?, ?, ?, ?, ?, ?) RETURNING {}",
      kRunColumns);
  return self(this).query_one<MatchRun>(ctx, sql, p.library_id, p.scope, p.started_at, p.user_id,
                                        p.user_name, p.key_json, p.files, p.group_count);
}

Result<MatchRun> MatchChangeQueries::latest_match_run(const Context& ctx,
                                                      int64_t library_id) const {
  // The highest id is taken as the latest. Neither state nor the discarded flag is tested, so the
  // result can be a finished, discarded or undone run.
  static const std::string sql = fmt::format(
      "SELECT {} FROM match_runs WHERE library_id = ? ORDER BY id DESC LIMIT 1", kRunColumns);
  return self(this).query_one<MatchRun>(ctx, sql, library_id);
}

Result<std::vector<MatchRun>> MatchChangeQueries::list_match_runs_for_library(
    const Context& ctx, int64_t library_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM match_runs WHERE library_id = ? ORDER BY id", kRunColumns);
  return self(this).query_all<MatchRun>(ctx, sql, library_id);
}

Status MatchChangeQueries::set_match_run_progress(const Context& ctx, int64_t groups_done,
                                                  std::optional<std::string> current_group,
                                                  int64_t tokens, std::optional<double> cost_usd,
                                                  int64_t run_id) const {
  // The values replace what is stored, so pass totals so far and not increments: after 500 tokens
  // and then 200 more, the second call passes 700. Absent values are written as NULL. The state is
  // not touched, so a stop request in between is not lost.
  return self(this).exec(ctx,
                         "UPDATE match_runs SET groups_done = ?, current_group = ?, tokens = ?, "
                         "cost_usd = ? WHERE id = ?",
                         groups_done, current_group, tokens, cost_usd, run_id);
}

Status MatchChangeQueries::finish_match_run(const Context& ctx, std::string_view state,
                                            std::optional<std::string> finished_at,
                                            std::optional<std::string> failure,
                                            int64_t run_id) const {
  // Clearing current_group here keeps an ended run from still naming a group in work. The earlier
  // state is not tested: this overwrites 'stopping' just as it does 'running'. Without a failure
  // text, the column becomes NULL.
  return self(this).exec(ctx,
                         "UPDATE match_runs SET state = ?, finished_at = ?, failure = ?, "
                         "current_group = NULL WHERE id = ?",
                         state, finished_at, failure, run_id);
}

Result<int64_t> MatchChangeQueries::stop_match_run(const Context& ctx, int64_t run_id) const {
  // Only asks for the stop: the run stays 'stopping' until finish_match_run or
  // stop_left_match_runs writes its end. Returns 1 when the request took, and 0 when the run is
  // unknown or no longer running.
  return self(this).exec_rows(
      ctx, "UPDATE match_runs SET state = 'stopping' WHERE id = ? AND state = 'running'", run_id);
}

Result<int64_t> MatchChangeQueries::stop_left_match_runs(
    const Context& ctx, std::optional<std::string> finished_at) const {
  // Closes unfinished runs of all libraries at once, and cannot tell one that was left behind from
  // one still working. So it belongs at a point where no run is active. Returns how many it
  // closed.
  return self(this).exec_rows(ctx,
                              "UPDATE match_runs SET state = 'stopped', finished_at = ?, "
                              "current_group = NULL WHERE state IN ('running', 'stopping')",
                              finished_at);
}

Status MatchChangeQueries::discard_match_run(const Context& ctx, int64_t run_id) const {
  // Sets the flag alone; the run's state and its open proposals stay as they are, and
  // dismiss_open_proposals deals with the latter.
  return self(this).exec(ctx, "UPDATE match_runs SET discarded = 1 WHERE id = ?", run_id);
}

Status MatchChangeQueries::set_match_run_applied(const Context& ctx,
                                                 std::optional<std::string> applied_at,
                                                 std::optional<std::string> applied_by,
                                                 int64_t run_id) const {
  // Overwrites both columns whatever they held; passing neither value clears the applied mark.
  return self(this).exec(ctx, "UPDATE match_runs SET applied_at = ?, applied_by = ? WHERE id = ?",
                         applied_at, applied_by, run_id);
}

Result<MatchProposal> MatchChangeQueries::insert_match_proposal(const Context& ctx, int64_t run_id,
                                                                int64_t position,
                                                                std::string_view verdict,
                                                                std::string_view body) const {
  // A proposal starts 'open' and is not linked to a change here; set_match_proposal_state writes
  // that link together with the new state.
  static const std::string sql = fmt::format(
      "INSERT INTO match_proposals (run_id, position, verdict, state, body) "
      "VALUES (?, ?, ?, 'open', ?) RETURNING {}",
      kProposalColumns);
  return self(this).query_one<MatchProposal>(ctx, sql, run_id, position, verdict, body);
}

Result<MatchProposal> MatchChangeQueries::get_match_proposal(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM match_proposals WHERE id = ?", kProposalColumns);
  return self(this).query_one<MatchProposal>(ctx, sql, id);
}

Status MatchChangeQueries::set_match_proposal_state(const Context& ctx, std::string_view state,
                                                    std::optional<int64_t> change_id,
                                                    int64_t proposal_id) const {
  // change_id is written each time, so a call without one also removes a link made earlier. Pass
  // it again if the link has to stay.
  return self(this).exec(ctx, "UPDATE match_proposals SET state = ?, change_id = ? WHERE id = ?",
                         state, change_id, proposal_id);
}

Status MatchChangeQueries::dismiss_open_proposals(const Context& ctx, int64_t run_id) const {
  // Proposals already in another state are passed over, so a decision made earlier and its link to
  // a change survive.
  return self(this).exec(
      ctx, "UPDATE match_proposals SET state = 'dismissed' WHERE run_id = ? AND state = 'open'",
      run_id);
}

Status MatchChangeQueries::insert_match_remembered(const Context& ctx, std::string_view batch,
                                                   int64_t library_id, std::string_view folder,
                                                   int64_t tmdb_id,
                                                   std::optional<int64_t> from_season,
                                                   std::optional<int64_t> from_episode) const {
  // from_season tells the two kinds of rule apart for forget_match_remembered: NULL stands for a
  // row in match_overrides, a number for one in season_maps. The rule itself is not written here,
  // only the note of it under the batch.
  return self(this).exec(
      ctx,
      "INSERT INTO match_remembered (batch, library_id, folder, tmdb_id, from_season, "
      "from_episode) VALUES (?, ?, ?, ?, ?, ?)",
      batch, library_id, folder, tmdb_id, from_season, from_episode);
}

Status MatchChangeQueries::forget_match_remembered(const Context& ctx,
                                                   std::string_view batch) const {
  // Both deletes look up their rules in match_remembered, so that table has to be emptied last;
  // cleared first, it would leave the rules in place with nothing to find them by. TRY returns on
  // the first failure, which keeps the notes for another attempt. A caller that needs all three
  // steps or none has to hold a transaction around them.
  TRY(self(this).exec(ctx,
                      "DELETE FROM match_overrides WHERE (library_id, folder, tmdb_id) IN "
                      "(SELECT library_id, folder, tmdb_id FROM match_remembered "
                      "WHERE batch = ? AND from_season IS NULL)",
                      batch));
  // The key is longer than for the overrides: a season map is matched by its starting season and
  // episode too, so other maps of the same folder stay.
  TRY(self(this).exec(ctx,
                      "DELETE FROM season_maps WHERE (library_id, folder, from_season, "
                      "from_episode, tmdb_id) IN (SELECT library_id, folder, from_season, "
                      "from_episode, tmdb_id FROM match_remembered "
                      "WHERE batch = ? AND from_season IS NOT NULL)",
                      batch));
  return self(this).exec(ctx, "DELETE FROM match_remembered WHERE batch = ?", batch);
}

Result<int64_t> MatchChangeQueries::count_open_library_proposals(const Context& ctx,
                                                                 int64_t library_id) const {
  // Adds up the open proposals of all the library's runs, not just the latest. Discarded runs are
  // not left out, so their proposals count until dismissed.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(*) FROM match_runs r CROSS JOIN match_proposals p "
      "WHERE r.library_id = ? AND p.run_id = r.id AND p.state = 'open'",
      library_id);
}

Result<std::vector<MediaFile>> MatchChangeQueries::list_find_match_files(const Context& ctx,
                                                                         int64_t library_id) const {
  // Together with list_find_match_held_ids this splits the findable files by their lock: a file is
  // in one list or the other, never both. kFindable has unprefixed column names, so it fits only
  // statements that read media_files without a join.
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files INDEXED BY media_files_match_idx WHERE {} AND match_locked = 0 "
      "ORDER BY path",
      kMediaFileColumns, kFindable);
  return self(this).query_all<MediaFile>(ctx, sql, library_id);
}

Result<std::vector<int64_t>> MatchChangeQueries::list_find_match_held_ids(
    const Context& ctx, int64_t library_id) const {
  // The locked half, as ids only: files that would be worked on but for the lock.
  static const std::string sql = fmt::format(
      "SELECT id FROM media_files INDEXED BY media_files_match_idx WHERE {} AND match_locked = 1 "
      "ORDER BY id",
      kFindable);
  return self(this).query_all<int64_t>(ctx, sql, library_id);
}

Result<int64_t> MatchChangeQueries::count_library_unmatched(const Context& ctx,
                                                            int64_t library_id) const {
  // Broader than kFindable in that 'pending' files count too, and the lock plays no part. With 2
  // pending, 3 unlocked unmatched and 1 locked failed file the result is 6, while the two lists
  // above hold 3 and 1.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(*) FROM media_files INDEXED BY media_files_match_idx WHERE library_id = ? "
      "AND match_status IN ('pending', 'unmatched', 'failed') AND extra_kind IS NULL "
      "AND status = 'present' AND match_ignored = 0",
      library_id);
}

Result<int64_t> MatchChangeQueries::count_other_movie_files(
    const Context& ctx, int64_t library_id, int64_t movie_tmdb_id,
    std::span<const int64_t> file_ids) const {
  // Tells what the movie would have left without the given files: if files 3, 4 and 5 belong to it
  // and 3 is given, the answer is 2. Extras and files that are not present do not count. The movie
  // is looked up by its tmdb id within the one library.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(*) FROM movies m CROSS JOIN media_files f "
      "WHERE m.library_id = ? AND m.tmdb_id = ? AND f.movie_id = m.id "
      "AND f.extra_kind IS NULL AND f.status = 'present' AND f.id NOT IN (/*IDS*/)",
      library_id, movie_tmdb_id, Ids(file_ids));
}

Result<CountMarksInBatchesRow> MatchChangeQueries::count_marks_in_batches(
    const Context& ctx, std::string_view batches_json) const {
  // Counting distinct users and files over all batches at once avoids double counting: a user with
  // marks in two batches is one user here, but would be two if per-change counts were added up.
  // With no GROUP BY there is always one row, so batches without marks give zeros, not a missing
  // row.
  return self(this).query_one<CountMarksInBatchesRow>(
      ctx,
      "SELECT count(DISTINCT mk.user_id), count(DISTINCT mk.media_file_id) "
      "FROM match_changes c JOIN match_change_marks mk ON mk.change_id = c.id "
      "WHERE c.batch IN (SELECT value FROM json_each(?))",
      batches_json);
}

Status MatchChangeQueries::set_match_run_undone(const Context& ctx,
                                                std::optional<std::string> undone_at,
                                                int64_t run_id) const {
  // Touches the run row only; the changes made by the run are marked one by one with
  // mark_match_change_undone. Passing no time clears the mark.
  return self(this).exec(ctx, "UPDATE match_runs SET undone_at = ? WHERE id = ?", undone_at,
                         run_id);
}

Result<std::vector<MediaFile>> MatchChangeQueries::list_files_in_folder(const Context& ctx,
                                                                        int64_t library_id,
                                                                        std::string_view lo,
                                                                        std::string_view hi) const {
  // The folder is a half-open range of path text: lo is included, hi is not. For example, lo
  // "/tv/Show/" and hi "/tv/Show0" take in what lies below that folder, subfolders too, because
  // '0' is the character right after '/'. The caller works out both bounds; if hi is not above lo,
  // the result is empty.
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files WHERE path >= ? AND path < ? AND library_id = ? "
      "AND status = 'present' AND extra_kind IS NULL ORDER BY path",
      kMediaFileColumns);
  // Bound in the order of the placeholders, with the library last, unlike the method's own
  // parameters.
  return self(this).query_all<MediaFile>(ctx, sql, lo, hi, library_id);
}

}  // namespace vc::db
