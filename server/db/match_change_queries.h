// The record of what media files are matched to: a file's match state as the
// matcher reads it before it records a change, the changes with their files
// and the watched marks that moved with them, the server's own checks of
// matched files, and the reads of Find matches runs that the record's views
// and undo make.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::db {

// The reason an undo leaves on the files it put back to no match: they are
// held, and the server does not match them again on its own.
inline constexpr std::string_view kHeldByUndo =
    "Held by an undo: the server won't match it again on its own, so match it by hand.";

struct GetFileMatchStateRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  std::string parsed;  // the parsed-name JSON
  std::string status;  // "present" or "missing"
  std::string match_status;
  int64_t match_locked = 0;
  std::optional<int64_t> movie_id;
};
BOOST_DESCRIBE_STRUCT(GetFileMatchStateRow, (),
                      (id, library_id, path, parsed, status, match_status, match_locked, movie_id))

struct ListFileMatchesRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string match_status;
  int64_t match_locked = 0;
  std::optional<int64_t> movie_id;
  std::string episode_ids;  // comma-separated, in no order
};
BOOST_DESCRIBE_STRUCT(ListFileMatchesRow, (),
                      (id, library_id, match_status, match_locked, movie_id, episode_ids))

struct GetMovieTargetRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<int64_t> runtime_min;
  std::optional<std::string> release_date;
};
BOOST_DESCRIBE_STRUCT(GetMovieTargetRow, (), (id, tmdb_id, title, year, runtime_min, release_date))

struct ListEpisodeTargetsRow {
  int64_t id = 0;
  int64_t episode_number = 0;
  std::string episode_title;
  std::optional<std::string> air_date;
  std::optional<int64_t> runtime_min;
  int64_t file_named = 0;
  int64_t season_number = 0;
  int64_t show_id = 0;
  int64_t show_tmdb_id = 0;
  std::string show_title;
  std::optional<int64_t> show_year;
};
BOOST_DESCRIBE_STRUCT(ListEpisodeTargetsRow, (),
                      (id, episode_number, episode_title, air_date, runtime_min, file_named,
                       season_number, show_id, show_tmdb_id, show_title, show_year))

// A row of match_changes: one decision about one group of files.
struct MatchChange {
  int64_t id = 0;
  std::string at;
  std::string by_kind;  // "hand", "proposal", "scan", "rule" or "undo"
  std::optional<int64_t> user_id;
  std::string user_name;
  std::string whose;
  std::optional<int64_t> run_id;
  std::string batch;
  std::string group_key;
  std::optional<int64_t> undoes;
  std::optional<std::string> undone_at;
  std::optional<std::string> undone_by;
};
BOOST_DESCRIBE_STRUCT(MatchChange, (),
                      (id, at, by_kind, user_id, user_name, whose, run_id, batch, group_key, undoes,
                       undone_at, undone_by))

struct InsertMatchChangeParams {
  std::string at;
  std::string by_kind;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::string whose;
  std::optional<int64_t> run_id;
  std::string batch;
  std::string group_key;
  std::optional<int64_t> undoes;
};

struct ListLibraryMatchChangesRow {
  int64_t id = 0;
  std::string at;
  std::string by_kind;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::string whose;
  std::optional<int64_t> run_id;
  std::string batch;
  std::string group_key;
  std::optional<int64_t> undoes;
  std::optional<std::string> undone_at;
  std::optional<std::string> undone_by;
  int64_t sort_id = 0;  // the newest change id of its run, else its own
};
BOOST_DESCRIBE_STRUCT(ListLibraryMatchChangesRow, (),
                      (id, at, by_kind, user_id, user_name, whose, run_id, batch, group_key, undoes,
                       undone_at, undone_by, sort_id))

struct ListMatchChangeFilesRow {
  int64_t change_id = 0;
  int64_t media_file_id = 0;
  std::string before_json;
  std::string after_json;
  std::string path;  // the file's path, library and presence now
  int64_t library_id = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ListMatchChangeFilesRow, (),
                      (change_id, media_file_id, before_json, after_json, path, library_id, status))

struct LatestFileChangesRow {
  int64_t media_file_id = 0;
  int64_t change_id = 0;
};
BOOST_DESCRIBE_STRUCT(LatestFileChangesRow, (), (media_file_id, change_id))

struct CountMatchChangeMarksRow {
  int64_t change_id = 0;
  int64_t marks = 0;
  int64_t people = 0;
  int64_t files = 0;
};
BOOST_DESCRIBE_STRUCT(CountMatchChangeMarksRow, (), (change_id, marks, people, files))

struct ListShowEpisodeNumbersRow {
  int64_t id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  std::optional<std::string> air_date;
  std::optional<int64_t> runtime_min;
  int64_t file_named = 0;
  std::string files;  // ids of its present files, comma-separated, no order
};
BOOST_DESCRIBE_STRUCT(ListShowEpisodeNumbersRow, (),
                      (id, season_number, episode_number, title, air_date, runtime_min, file_named,
                       files))

struct ListLibraryEpisodeTitlesRow {
  int64_t show_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(ListLibraryEpisodeTitlesRow, (),
                      (show_id, season_number, episode_number, title))

struct ListCheckEpisodeFilesRow {
  int64_t id = 0;
  std::string path;
  std::string parsed;
  std::string mtime;
  std::optional<int64_t> duration_ms;
  int64_t episode_id = 0;
  int64_t show_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string episode_title;
  std::optional<std::string> air_date;
  std::optional<int64_t> runtime_min;
};
BOOST_DESCRIBE_STRUCT(ListCheckEpisodeFilesRow, (),
                      (id, path, parsed, mtime, duration_ms, episode_id, show_id, season_number,
                       episode_number, episode_title, air_date, runtime_min))

struct ListCheckMovieFilesRow {
  int64_t id = 0;
  std::string path;
  std::string parsed;
  std::string mtime;
  std::optional<int64_t> duration_ms;
  int64_t movie_id = 0;
  std::string title;
  std::optional<std::string> release_date;
  std::optional<int64_t> runtime_min;
};
BOOST_DESCRIBE_STRUCT(ListCheckMovieFilesRow, (),
                      (id, path, parsed, mtime, duration_ms, movie_id, title, release_date,
                       runtime_min))

// A row of match_checks.
struct MatchCheck {
  int64_t media_file_id = 0;
  std::string failures;  // JSON list; "[]" for an accepted file that fails none
  std::string checked_at;
  std::optional<std::string> accepted_at;
};
BOOST_DESCRIBE_STRUCT(MatchCheck, (), (media_file_id, failures, checked_at, accepted_at))

struct ListFailingMatchChecksRow {
  int64_t id = 0;
  std::string path;
  std::string mtime;
  std::optional<int64_t> duration_ms;
  std::string failures;
};
BOOST_DESCRIBE_STRUCT(ListFailingMatchChecksRow, (), (id, path, mtime, duration_ms, failures))

// A row of match_runs.
struct MatchRun {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string scope;
  std::string state;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::optional<std::string> key_json;
  int64_t files = 0;
  int64_t group_count = 0;
  int64_t groups_done = 0;
  std::optional<std::string> current_group;
  int64_t tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> failure;
  int64_t discarded = 0;
  std::optional<std::string> applied_at;
  std::optional<std::string> applied_by;
  std::optional<std::string> undone_at;
};
BOOST_DESCRIBE_STRUCT(MatchRun, (),
                      (id, library_id, scope, state, started_at, finished_at, user_id, user_name,
                       key_json, files, group_count, groups_done, current_group, tokens, cost_usd,
                       failure, discarded, applied_at, applied_by, undone_at))

// A row of match_proposals.
struct MatchProposal {
  int64_t id = 0;
  int64_t run_id = 0;
  int64_t position = 0;
  std::string verdict;
  std::string state;  // "open", "applied" or "dismissed"
  std::string body;
  std::optional<int64_t> change_id;
};
BOOST_DESCRIBE_STRUCT(MatchProposal, (), (id, run_id, position, verdict, state, body, change_id))

struct InsertMatchRunParams {
  int64_t library_id = 0;
  std::string scope;
  std::string started_at;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::optional<std::string> key_json;
  int64_t files = 0;
  int64_t group_count = 0;
};

struct CountMarksInBatchesRow {
  int64_t people = 0;
  int64_t files = 0;
};
BOOST_DESCRIBE_STRUCT(CountMarksInBatchesRow, (), (people, files))

class MatchChangeQueries {
 public:
  // kNoRows for an unknown file.
  Result<GetFileMatchStateRow> get_file_match_state(const Context& ctx, int64_t file_id) const;
  // The stored matches of a group of files in one read: the ids as a JSON
  // array; no row for an unknown id.
  Result<std::vector<ListFileMatchesRow>> list_file_matches(const Context& ctx,
                                                            std::string_view ids_json) const;
  Result<GetMovieTargetRow> get_movie_target(const Context& ctx, int64_t movie_id) const;
  // Ordered by season number, then episode number.
  Result<std::vector<ListEpisodeTargetsRow>> list_episode_targets(
      const Context& ctx, std::span<const int64_t> episode_ids) const;

  // The change of a decision's group; kNoRows when it has none yet.
  Result<int64_t> find_match_change(const Context& ctx, std::string_view batch,
                                    std::string_view group_key) const;
  Result<int64_t> insert_match_change(const Context& ctx, const InsertMatchChangeParams& p) const;
  // A file already in the change keeps its first before-state.
  Status put_match_change_file(const Context& ctx, int64_t change_id, int64_t file_id,
                               std::string_view before_json, std::string_view after_json) const;
  // A mark the change holds already is left as it is.
  Status put_match_change_mark(const Context& ctx, int64_t change_id, int64_t file_id,
                               int64_t user_id, std::string_view item_type, int64_t from_item,
                               int64_t to_item) const;
  // put_match_change_file for many files in one statement: rows_json is an
  // array of [change id, file id, before JSON, after JSON], written in order.
  Status put_match_change_files(const Context& ctx, std::string_view rows_json) const;
  Status delete_match_check(const Context& ctx, int64_t file_id) const;
  // The checks of the files of a JSON array of ids.
  Status delete_match_checks(const Context& ctx, std::string_view ids_json) const;

  // The changes with at least one file now in the library.
  Result<int64_t> count_library_match_changes(const Context& ctx, int64_t library_id) const;
  // The same changes, a run's together at its newest change, newest first.
  Result<std::vector<ListLibraryMatchChangesRow>> list_library_match_changes(const Context& ctx,
                                                                             int64_t library_id,
                                                                             int64_t offset,
                                                                             int64_t limit) const;
  Result<MatchChange> get_match_change(const Context& ctx, int64_t id) const;
  Result<std::vector<MatchChange>> list_match_changes_by_ids(const Context& ctx,
                                                             std::span<const int64_t> ids) const;
  // None for an absent run.
  Result<std::vector<MatchChange>> list_run_match_changes(const Context& ctx,
                                                          std::optional<int64_t> run_id) const;
  Result<std::vector<MatchChange>> list_batch_match_changes(const Context& ctx,
                                                            std::string_view batch) const;
  // Ordered by change id, then path.
  Result<std::vector<ListMatchChangeFilesRow>> list_match_change_files(
      const Context& ctx, std::span<const int64_t> change_ids) const;
  Result<std::vector<LatestFileChangesRow>> latest_file_changes(
      const Context& ctx, std::span<const int64_t> file_ids) const;
  Result<std::vector<CountMatchChangeMarksRow>> count_match_change_marks(
      const Context& ctx, std::span<const int64_t> change_ids) const;
  // 1 when it marked the change, 0 when it was undone already.
  Result<int64_t> mark_match_change_undone(const Context& ctx, std::optional<std::string> undone_at,
                                           std::optional<std::string> undone_by,
                                           int64_t change_id) const;
  Result<std::vector<ListShowEpisodeNumbersRow>> list_show_episode_numbers(
      const Context& ctx, int64_t library_id, int64_t show_tmdb_id) const;

  // Checkable files: matched, present, no extra, not locked.
  Result<std::vector<ListCheckEpisodeFilesRow>> list_check_episode_files(const Context& ctx,
                                                                         int64_t library_id) const;
  Result<std::vector<ListCheckMovieFilesRow>> list_check_movie_files(const Context& ctx,
                                                                     int64_t library_id) const;
  Result<std::vector<ListLibraryEpisodeTitlesRow>> list_library_episode_titles(
      const Context& ctx, int64_t library_id) const;
  // Rows of every matched file of the library, present or not.
  Result<std::vector<MatchCheck>> list_library_match_checks(const Context& ctx,
                                                            int64_t library_id) const;
  // Keeps an acceptance the row has.
  Status put_match_check(const Context& ctx, int64_t file_id, std::string_view failures,
                         std::string_view checked_at) const;
  // A row the file has only gets accepted_at.
  Status accept_match_check(const Context& ctx, int64_t file_id, std::string_view failures,
                            std::string_view checked_at,
                            std::optional<std::string> accepted_at) const;
  // Checkable files whose row is not accepted and fails something, by path.
  Result<std::vector<ListFailingMatchChecksRow>> list_failing_match_checks(
      const Context& ctx, int64_t library_id) const;

  // ---- runs, as the record's views read them ----
  Result<MatchRun> get_match_run(const Context& ctx, int64_t id) const;
  // By position.
  Result<std::vector<MatchProposal>> list_match_proposals(const Context& ctx, int64_t run_id) const;
  Status set_match_run_undone(const Context& ctx, std::optional<std::string> undone_at,
                              int64_t run_id) const;
  // A run in state "running" with its counters at 0.
  Result<MatchRun> insert_match_run(const Context& ctx, const InsertMatchRunParams& p) const;
  // The library's run with the largest id, discarded or not; kNoRows for none.
  Result<MatchRun> latest_match_run(const Context& ctx, int64_t library_id) const;
  // Oldest first.
  Result<std::vector<MatchRun>> list_match_runs_for_library(const Context& ctx,
                                                            int64_t library_id) const;
  Status set_match_run_progress(const Context& ctx, int64_t groups_done,
                                std::optional<std::string> current_group, int64_t tokens,
                                std::optional<double> cost_usd, int64_t run_id) const;
  // Whatever the state is now; clears current_group.
  Status finish_match_run(const Context& ctx, std::string_view state,
                          std::optional<std::string> finished_at,
                          std::optional<std::string> failure, int64_t run_id) const;
  // 1 when the run was running and is stopping now, else 0.
  Result<int64_t> stop_match_run(const Context& ctx, int64_t run_id) const;
  // Every running or stopping run becomes stopped; how many did.
  Result<int64_t> stop_left_match_runs(const Context& ctx,
                                       std::optional<std::string> finished_at) const;
  Status discard_match_run(const Context& ctx, int64_t run_id) const;
  Status set_match_run_applied(const Context& ctx, std::optional<std::string> applied_at,
                               std::optional<std::string> applied_by, int64_t run_id) const;

  // An open proposal with no change.
  Result<MatchProposal> insert_match_proposal(const Context& ctx, int64_t run_id, int64_t position,
                                              std::string_view verdict,
                                              std::string_view body) const;
  Result<MatchProposal> get_match_proposal(const Context& ctx, int64_t id) const;
  Status set_match_proposal_state(const Context& ctx, std::string_view state,
                                  std::optional<int64_t> change_id, int64_t proposal_id) const;
  // What the decision of batch remembered for a folder: its title
  // (from_season none) or a season line-up from from_season x from_episode.
  Status insert_match_remembered(const Context& ctx, std::string_view batch, int64_t library_id,
                                 std::string_view folder, int64_t tmdb_id,
                                 std::optional<int64_t> from_season,
                                 std::optional<int64_t> from_episode) const;
  // The folder titles and line-ups the batch remembered, where they still
  // say what it remembered; then the batch's record of them.
  Status forget_match_remembered(const Context& ctx, std::string_view batch) const;

  // Applied and dismissed ones stay as they are.
  Status dismiss_open_proposals(const Context& ctx, int64_t run_id) const;
  // The proposals of the library's runs still open, which a new run dismisses.
  Result<int64_t> count_open_library_proposals(const Context& ctx, int64_t library_id) const;

  // Main files (present, no extra) unmatched or failed, not ignored, not
  // locked, by path, read by media_files_match_idx.
  Result<std::vector<MediaFile>> list_find_match_files(const Context& ctx,
                                                       int64_t library_id) const;
  // The same files that are locked, by id.
  Result<std::vector<int64_t>> list_find_match_held_ids(const Context& ctx,
                                                        int64_t library_id) const;
  // Main files pending, unmatched or failed and not ignored, locked or not.
  Result<int64_t> count_library_unmatched(const Context& ctx, int64_t library_id) const;
  // Main files linked to the library's movie of that TMDB id, not among file_ids.
  Result<int64_t> count_other_movie_files(const Context& ctx, int64_t library_id,
                                          int64_t movie_tmdb_id,
                                          std::span<const int64_t> file_ids) const;
  // Distinct people and files whose watched marks moved in the batches'
  // changes; batches is a JSON list of batch ids.
  Result<CountMarksInBatchesRow> count_marks_in_batches(const Context& ctx,
                                                        std::string_view batches_json) const;

  // The library's present files that are no extras with lo <= path < hi,
  // by path.
  Result<std::vector<MediaFile>> list_files_in_folder(const Context& ctx, int64_t library_id,
                                                      std::string_view lo,
                                                      std::string_view hi) const;
};

}  // namespace vc::db
