// Tests of the schema's triggers on the newest version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

using namespace schema_testing;

// Runs a table of cases against the newest schema and checks what one SQL statement does to other
// rows through triggers and foreign keys. For each case the test opens a new database file,
// migrates it, loads the shared base rows, then the case's own setup, and only then runs the
// action. The action must either succeed or fail with a given piece of error text, and the checks
// then read the resulting rows as text. Cases share no database state, but inside a case the order
// of the setup statements matters. The constants below are statements and one query that more than
// one case uses.
struct TriggerCase {
  const char* name;
  // Statements run in the listed order on top of kBase, and each has to succeed. Empty when the
  // base rows are enough. Setup can also prepare the proof that nothing happens: the case that
  // clears authorized_by a second time first clears it, then sets sync_enabled to 1 and
  // next_sync_at to 'n'. A result of 2|1|n|0|0|NULL|1 then shows that the second clearing neither
  // raised the generation past 2 nor stopped the schedule.
  std::vector<const char*> setup;
  // One statement, so that what the checks see comes from it and from the schema's answer to it. A
  // statement that is meant to be refused belongs here and not in setup, where an error ends the
  // test.
  const char* action;
  // A part is enough because SQLite adds the table and column after texts such as 'UNIQUE
  // constraint failed'.
  const char* error;  // part of the action's error; null when it must work
  // Read after the action even when it was refused, to show that nothing stayed behind: after the
  // refused account with id 9 there are still 3 users and last_id is still 9. The wanted text
  // includes base rows. Adding library 3 must give the folder rows 1|/media/movies|0,
  // 2|/media/shows|0 and 3|/mnt/films|0, of which the first two belong to the libraries of kBase.
  std::vector<Check> checks;
};

// Adds the history item that both rows of kTwoPlays refer to by history_item_id 1, so it has to
// run before them: foreign keys are enforced, as the case that tries to delete this item shows. It
// points at movie 2, the 'Alien' of kBase, and must stay when one of the two accounts is deleted.
const char* const kPlays =
    "INSERT INTO history_items (id, item_type, item_id, movie_id, title) VALUES (1, 'movie', 2, 2, "
    "'Alien')";
// One play each for accounts 1 and 2, with the same history item and media file, so a case can
// remove one side and see that the other stays. A trigger that cleared by the shared item, or
// cleared a whole table, would take the rows of 'play-ada' along and fail the checks. The times
// are just 't', since the cases that use these rows do not read them.
const char* const kTwoPlays =
    "INSERT INTO plays (id, public_id, user_id, user_name, history_item_id, media_file_id, "
    "item_type, started_at,"
    " last_seen_at, mode, local_day, local_hour, local_weekday) VALUES"
    " (1, 'play-ada', 1, 'ada', 1, 2, 'movie', 't', 't', 'direct', '2024-01-01', 20, 1),"
    " (2, 'play-bo', 2, 'bo', 1, 2, 'movie', 't', 't', 'transcode', '2024-01-01', 21, 1)";
// Log rows name a play by its public_id, such as 'play-ada', and not by its numeric id. One case
// adds a log for 'never-came', which has no row in plays, so no foreign key ties these rows to
// plays and a deletion has to reach them another way. Here next_n is one above the highest line
// number that kPlayLogLines stores: 2 after one line, 3 after two.
const char* const kPlayLogs =
    "INSERT INTO play_log_plays (play, started_at, next_n) VALUES ('play-ada', 't', 2), "
    "('play-bo', 't', 3)";
// Gives 'play-ada' one line and 'play-bo' two, so a partial clean-up shows: once play 2 is gone
// the wanted list is play-ada:1 alone, and a leftover play-bo:1 or play-bo:2 would stand beside
// it. The setups that use it list it after kPlayLogs, so the log exists before its lines.
const char* const kPlayLogLines =
    "INSERT INTO play_log_lines (play, n, at, area, line) VALUES ('play-ada', 1, 't', 'hls', "
    "'start'),"
    " ('play-bo', 1, 't', 'hls', 'start'), ('play-bo', 2, 't', 'hls', 'stall')";
// Shows connection 1 as one row, so a check sees a pause as a whole. With kBase alone it reads
// 1|1|2030-01-01T00:00:00.000Z|3|4|1|1. After the linked account is deleted it must read
// 2|0||0|0|1|1: generation raised by one, sync off, next_sync_at emptied, both history cursors at
// 0, and the two admin columns unchanged. Several cases spell out this column order in their
// wanted text, so a new or moved column means changing them as well.
const char* const kGenerationRow =
    "SELECT generation, sync_enabled, next_sync_at, history_cursor_user, history_cursor_section,"
    " coalesce(authorized_by, 'NULL'), coalesce(enabled_by, 'NULL') FROM plex_connections WHERE id "
    "= 1";

// Many entries pair a change that must act with one that must not, such as a library given the
// path it already has, which must leave updated_at alone. The demotion case shows how far one
// action reaches: account 1 authorized connections 1 and 2, account 3 authorized connection 3.
// Demoting account 1 must therefore clear and stop the first two and cancel their queued and
// running runs, 1 and 2. Run 3 is already complete and run 4 belongs to connection 3, so both keep
// their status and a fence of 0.
const TriggerCase kTriggerCases[] = {
    {"users_identity refuses an id at or below the highest ever used",
     {"UPDATE account_sequence SET last_id = 9"},
     "INSERT INTO users (id, name, password_hash) VALUES (9, 'dee', 'h')",
     "account identity cannot be reused",
     {{"SELECT last_id FROM account_sequence", "9"}, {"SELECT count(*) FROM users", "3"}}},
    {"users_identity: after the top account is deleted the next one still goes above it",
     {"UPDATE account_sequence SET last_id = 9",
      "INSERT INTO users (id, name, password_hash) VALUES (10, 'dee', 'h')",
      "DELETE FROM users WHERE id = 10"},
     "INSERT INTO users (id, name, password_hash) VALUES (11, 'eve', 'h')",
     nullptr,
     {{"SELECT last_id FROM account_sequence", "11"},
      {"SELECT group_concat(id) FROM users", "1,2,3,11"}}},
    {"users_identity: a deleted top id is not given out again",
     {"INSERT INTO users (id, name, password_hash) VALUES (10, 'dee', 'h')",
      "DELETE FROM users WHERE id = 10"},
     "INSERT INTO users (id, name, password_hash) VALUES (10, 'eve', 'h')",
     "account identity cannot be reused",
     {{"SELECT last_id FROM account_sequence", "10"}}},
    {"users_delete_history takes plays, totals and play logs with the account",
     {kPlays, kTwoPlays, kPlayLogs, kPlayLogLines,
      "INSERT INTO play_explanations (play_id, body, made_at) VALUES (2, 'stalls', 't')",
      "INSERT INTO activity_daily (local_day, user_id, item_type, mode, network, plays) VALUES"
      " ('2024-01-01', 1, 'movie', 'direct', 'local', 1), ('2024-01-01', 2, 'movie', 'transcode', "
      "'local', 1)",
      "INSERT INTO activity_monthly (local_month, user_id, item_type, mode, network, plays) VALUES"
      " ('2024-01', 1, 'movie', 'direct', 'local', 1), ('2024-01', 2, 'movie', 'transcode', "
      "'local', 1)",
      "INSERT INTO ai_calls (at, user_id, whose, feature, provider, model, outcome) VALUES"
      " ('t', 2, 'server', 'explain', 'openai', 'm', 'ok')"},
     "DELETE FROM users WHERE id = 2",
     nullptr,
     {{"SELECT group_concat(public_id) FROM plays", "play-ada"},
      {"SELECT group_concat(user_id) FROM activity_daily", "1"},
      {"SELECT group_concat(user_id) FROM activity_monthly", "1"},
      {"SELECT group_concat(play) FROM play_log_plays", "play-ada"},
      {"SELECT group_concat(play || ':' || n) FROM play_log_lines", "play-ada:1"},
      {"SELECT count(*) FROM play_explanations", "0"},
      {"SELECT count(*), coalesce(max(user_id), 'NULL') FROM ai_calls", "1|NULL"},
      {"SELECT count(*) FROM history_items", "1"}}},
    {"play_logs_leave_with_plays: a play's log and explanation go with it",
     {kPlays, kTwoPlays, kPlayLogs, kPlayLogLines,
      "INSERT INTO play_log_plays (play, started_at) VALUES ('never-came', 't')",
      "INSERT INTO play_explanations (play_id, body, made_at) VALUES (1, 'fine', 't'), (2, "
      "'stalls', 't')"},
     "DELETE FROM plays WHERE id = 2",
     nullptr,
     {{"SELECT group_concat(play) FROM (SELECT play FROM play_log_plays ORDER BY play)",
       "never-came,play-ada"},
      {"SELECT group_concat(play || ':' || n) FROM play_log_lines", "play-ada:1"},
      {"SELECT group_concat(play_id) FROM play_explanations", "1"}}},
    {"a history item that plays point at cannot be deleted",
     {kPlays, kTwoPlays},
     "DELETE FROM history_items WHERE id = 1",
     "FOREIGN KEY constraint failed",
     {{"SELECT count(*) FROM history_items", "1"}}},

    {"libraries_first_folder gives every new library its folder",
     {},
     "INSERT INTO libraries (id, type, name, path) VALUES (3, 'movie', 'Films', '/mnt/films')",
     nullptr,
     {{"SELECT library_id, path, position FROM library_folders ORDER BY id",
       "1|/media/movies|0\n2|/media/shows|0\n3|/mnt/films|0"}}},
    {"libraries_path_moved moves the first folder and leaves the others",
     {"INSERT INTO library_folders (library_id, path, position) VALUES (1, '/mnt/more', 1)",
      "UPDATE library_folders SET updated_at = '2000-01-01T00:00:00.000Z'"},
     "UPDATE libraries SET path = '/mnt/movies' WHERE id = 1",
     nullptr,
     {{"SELECT path, updated_at > '2000-01-01T00:00:00.000Z' FROM library_folders WHERE library_id "
       "= 1"
       " ORDER BY position",
       "/mnt/movies|1\n/mnt/more|0"},
      {"SELECT path FROM library_folders WHERE library_id = 2", "/media/shows"}}},
    {"libraries_path_moved: the same path changes nothing",
     {"UPDATE library_folders SET updated_at = '2000-01-01T00:00:00.000Z'"},
     "UPDATE libraries SET path = '/media/movies', name = 'Films' WHERE id = 1",
     nullptr,
     {{"SELECT path, updated_at FROM library_folders WHERE library_id = 1",
       "/media/movies|2000-01-01T00:00:00.000Z"}}},
    {"a folder path belongs to one library only",
     {},
     "INSERT INTO library_folders (library_id, path) VALUES (2, '/media/movies')",
     "UNIQUE constraint failed",
     {{"SELECT count(*) FROM library_folders", "2"}}},
    {"a library whose path is another library's folder is refused",
     {"INSERT INTO library_folders (library_id, path, position) VALUES (1, '/mnt/more', 1)"},
     "INSERT INTO libraries (type, name, path) VALUES ('movie', 'More', '/mnt/more')",
     "UNIQUE constraint failed",
     {{"SELECT count(*) FROM libraries", "2"}}},

    {"movies_delete_watch removes every person's state and guards on the movie",
     {"INSERT INTO watch_state (user_id, item_type, item_id, completed) VALUES (1, 'movie', 1, 1),"
      " (2, 'movie', 1, 0), (2, 'movie', 2, 1), (2, 'episode', 1, 1)",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) VALUES"
      " (1, 'movie', 1, 'local', 1), (2, 'movie', 2, 'local', 1), (2, 'episode', 1, 'local', 1)"},
     "DELETE FROM movies WHERE id = 1",
     nullptr,
     {{"SELECT item_type, item_id FROM watch_state ORDER BY item_type, item_id",
       "episode|1\nmovie|2"},
      {"SELECT item_type, item_id FROM watch_guards ORDER BY item_type, item_id",
       "episode|1\nmovie|2"}}},
    {"deleting a library removes its titles' watch state, folders, files and Plex links",
     {"INSERT INTO watch_state (user_id, item_type, item_id) VALUES (2, 'movie', 2), (2, "
      "'episode', 1)",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) VALUES (2, 'movie', "
      "2, 'local', 1)",
      "INSERT INTO plex_library_links (connection_id, section_id, section_uuid, library_id) VALUES "
      "(1, 3, 'u', 1)",
      "INSERT INTO match_runs (id, library_id, scope, state, started_at, user_name) VALUES"
      " (1, 1, 'unmatched', 'done', 't', 'ada')"},
     "DELETE FROM libraries WHERE id = 1",
     nullptr,
     {{"SELECT group_concat(item_type || item_id) FROM watch_state", "episode1"},
      {"SELECT count(*) FROM watch_guards", "0"},
      {"SELECT group_concat(path) FROM library_folders", "/media/shows"},
      {"SELECT group_concat(id) FROM media_files", "1"},
      {"SELECT count(*) FROM match_runs", "0"},
      {"SELECT count(*) FROM plex_library_links", "0"},
      {kGenerationRow, "2|0||0|0|1|1"}}},
    {"deleting a movie leaves its files and trailers without it",
     {"INSERT INTO media_files (id, library_id, path, size, mtime, extra_kind, extra_of) VALUES"
      " (3, 1, '/media/movies/Alien/trailer.mkv', 1, 'x', 'trailer', 2)"},
     "DELETE FROM movies WHERE id = 2",
     nullptr,
     {{"SELECT id, coalesce(movie_id, 'NULL'), coalesce(extra_of, 'NULL') FROM media_files ORDER "
       "BY id",
       "1|NULL|NULL\n2|NULL|NULL\n3|NULL|NULL"}}},
    {"deleting a show takes its episodes' state, keeps arrivals and imported history",
     {"INSERT INTO watch_state (user_id, item_type, item_id) VALUES (2, 'episode', 1), (2, "
      "'episode', 2),"
      " (2, 'movie', 1)",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) VALUES"
      " (2, 'episode', 2, 'local', 1)",
      "INSERT INTO episode_arrivals (tmdb_id, season, number, episode_id, arrived_at) VALUES "
      "(4607, 1, 1, 1, 't')",
      "INSERT INTO plex_history_events (machine_identifier, source_epoch, user_id, plex_user_id, "
      "source_key,"
      " fingerprint, item_type, item_id, title, viewed_at, imported_at) VALUES"
      " ('pms-1', 'e', 2, 55, 'k1', 'f', 'episode', 1, 'Pilot', 't', 't'),"
      " ('pms-1', 'e', 2, 55, 'k2', 'f', 'movie', 1, 'E.T.', 't', 't')",
      "INSERT INTO plex_exclusions (connection_id, user_id, item_type, item_id) VALUES (1, 2, "
      "'episode', 2),"
      " (1, 2, 'movie', 1)",
      "INSERT INTO continue_hidden_shows (user_id, show_id, hidden_at) VALUES (2, 1, 't')"},
     "DELETE FROM shows WHERE id = 1",
     nullptr,
     {{"SELECT group_concat(item_type || item_id) FROM watch_state", "movie1"},
      {"SELECT count(*) FROM watch_guards", "0"},
      {"SELECT tmdb_id, season, number, coalesce(episode_id, 'NULL') FROM episode_arrivals",
       "4607|1|1|NULL"},
      {"SELECT group_concat(source_key || '=' || coalesce(item_id, 'NULL')) FROM "
       "plex_history_events",
       "k1=NULL,k2=1"},
      {"SELECT group_concat(item_type || item_id) FROM plex_exclusions", "movie1"},
      {"SELECT count(*) FROM episode_files", "0"},
      {"SELECT count(*) FROM continue_hidden_shows", "0"},
      {"SELECT count(*) FROM media_files", "2"}}},
    {"plex_movie_deleted clears imported history and exclusions of the movie",
     {"INSERT INTO plex_history_events (machine_identifier, source_epoch, user_id, plex_user_id, "
      "source_key,"
      " fingerprint, item_type, item_id, title, viewed_at, imported_at) VALUES"
      " ('pms-1', 'e', 2, 55, 'k1', 'f', 'movie', 1, 'E.T.', 't', 't'),"
      " ('pms-1', 'e', 2, 55, 'k2', 'f', 'movie', 2, 'Alien', 't', 't'),"
      " ('pms-1', 'e', 2, 55, 'k3', 'f', 'episode', 1, 'Pilot', 't', 't')",
      "INSERT INTO plex_exclusions (connection_id, user_id, item_type, item_id) VALUES (1, 2, "
      "'movie', 1),"
      " (1, 2, 'episode', 1)"},
     "DELETE FROM movies WHERE id = 1",
     nullptr,
     {{"SELECT group_concat(source_key || '=' || coalesce(item_id, 'NULL')) FROM "
       "plex_history_events",
       "k1=NULL,k2=2,k3=1"},
      {"SELECT group_concat(item_type || item_id) FROM plex_exclusions", "episode1"}}},

    {"plex_user_links_deleted: deleting the linked account moves the generation on and stops sync",
     {"INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id) VALUES (1, 55, "
      "'account', 2)"},
     "DELETE FROM users WHERE id = 2",
     nullptr,
     {{kGenerationRow, "2|0||0|0|1|1"}, {"SELECT count(*) FROM plex_user_links", "0"}}},
    {"plex_user_links_deleted: a link deleted by deleting the connection",
     {"INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id) VALUES (1, 55, "
      "'account', 2)",
      "INSERT INTO plex_sync_runs (id, connection_id, generation, machine_identifier, "
      "source_epoch, status,"
      " started_at) VALUES (1, 1, 1, 'pms-1', 'e', 'complete', 't')"},
     "DELETE FROM plex_connections WHERE id = 1",
     nullptr,
     {{"SELECT count(*) FROM plex_user_links", "0"},
      {"SELECT id, coalesce(connection_id, 'NULL') FROM plex_sync_runs", "1|NULL"}}},
    {"plex_connections_unauthorized: clearing the authorizer moves the generation on",
     {},
     "UPDATE plex_connections SET authorized_by = NULL WHERE id = 1",
     nullptr,
     {{kGenerationRow, "2|0||0|0|NULL|1"}}},
    {"plex_connections_unauthorized: clearing it again changes nothing",
     {"UPDATE plex_connections SET authorized_by = NULL WHERE id = 1",
      "UPDATE plex_connections SET sync_enabled = 1, next_sync_at = 'n' WHERE id = 1"},
     "UPDATE plex_connections SET authorized_by = NULL WHERE id = 1",
     nullptr,
     {{kGenerationRow, "2|1|n|0|0|NULL|1"}}},
    {"plex_generation_stops_sync: any change of generation stops the schedule",
     {},
     "UPDATE plex_connections SET generation = generation + 1 WHERE id = 1",
     nullptr,
     {{kGenerationRow, "2|0||0|0|1|1"}}},
    {"plex_generation_stops_sync: other updates leave sync on",
     {},
     "UPDATE plex_connections SET name = 'Den', generation = 1 WHERE id = 1",
     nullptr,
     {{kGenerationRow, "1|1|2030-01-01T00:00:00.000Z|3|4|1|1"}}},
    {"plex_source_epoch_created fills a missing epoch and keeps a given one",
     {"INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id, source_epoch) "
      "VALUES"
      " (2, 'pms-2', 'https://b', 12, 'kept')"},
     "INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id) VALUES (3, "
     "'pms-3', 'https://c', 13)",
     nullptr,
     {{"SELECT id, CASE WHEN id = 2 THEN source_epoch ELSE length(source_epoch) || ':' ||"
       " (source_epoch GLOB '*[^0-9a-f]*') END FROM plex_connections WHERE id > 1 ORDER BY id",
       "2|kept\n3|32:0"},
      {"SELECT count(DISTINCT source_epoch) FROM plex_connections", "3"}}},
    {"plex_enabler_deleted: the enabling admin's deletion pauses the connection",
     {"UPDATE plex_connections SET enabled_by = 3 WHERE id = 1"},
     "DELETE FROM users WHERE id = 3",
     nullptr,
     {{kGenerationRow, "2|0||0|0|NULL|NULL"}}},
    {"plex_authorizer_demoted: a demotion pauses connections and cancels the admin's runs",
     {"INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id, authorized_by, "
      "enabled_by,"
      " sync_enabled) VALUES (2, 'pms-2', 'https://b', 12, 3, 1, 1), (3, 'pms-3', 'https://c', 13, "
      "3, 3, 1)",
      "INSERT INTO plex_sync_runs (id, connection_id, generation, machine_identifier, "
      "source_epoch, actor_id,"
      " status, started_at) VALUES (1, 1, 1, 'pms-1', 'e', 1, 'queued', 't'),"
      " (2, 2, 1, 'pms-2', 'e', 1, 'running', 't'), (3, 1, 1, 'pms-1', 'e', 1, 'complete', 't'),"
      " (4, 3, 1, 'pms-3', 'e', 3, 'queued', 't')"},
     "UPDATE users SET is_admin = 0 WHERE id = 1",
     nullptr,
     {{"SELECT id, coalesce(authorized_by, 'NULL'), sync_enabled FROM plex_connections ORDER BY id",
       "1|NULL|0\n2|NULL|0\n3|3|1"},
      {"SELECT id, status, phase, reason, fence, finished_at IS NOT NULL FROM plex_sync_runs ORDER "
       "BY id",
       "1|cancelled|finished|needs_authorization|1|1\n2|cancelled|finished|needs_authorization|1|"
       "1\n"
       "3|complete|queued||0|0\n4|queued|queued||0|0"}}},
    {"plex_authorizer_demoted: promoting again restores nothing",
     {"UPDATE users SET is_admin = 0 WHERE id = 1"},
     "UPDATE users SET is_admin = 1 WHERE id = 1",
     nullptr,
     {{"SELECT coalesce(authorized_by, 'NULL'), sync_enabled FROM plex_connections", "NULL|0"}}},
    {"plex_history_recording_off: history off drops imported history and sets the cutoff",
     {"INSERT INTO plex_sync_runs (id, connection_id, generation, machine_identifier, "
      "source_epoch, status,"
      " started_at) VALUES (1, 1, 1, 'pms-1', 'e', 'complete', 't')",
      "INSERT INTO plex_history_events (machine_identifier, source_epoch, user_id, plex_user_id, "
      "source_key,"
      " fingerprint, item_type, item_id, title, viewed_at, imported_at) VALUES"
      " ('pms-1', 'e', 1, 11, 'k1', 'f', 'movie', 1, 'E.T.', 't', 't'),"
      " ('pms-1', 'e', 2, 55, 'k2', 'f', 'movie', 1, 'E.T.', 't', 't')",
      "INSERT INTO plex_run_history_coverage (run_id, user_id, section_id, from_time, "
      "through_time) VALUES"
      " (1, 1, 3, 'a', 'b'), (1, 2, 3, 'a', 'b')",
      "INSERT INTO plex_history_suppressions (user_id, machine_identifier, source_epoch, "
      "source_key, viewed_at)"
      " VALUES (1, 'pms-1', 'e', 'k9', 't'), (2, 'pms-1', 'e', 'k9', 't')",
      "INSERT INTO plex_history_policy (user_id, cutoff) VALUES (2, '2001-01-01T00:00:00Z')"},
     "UPDATE users SET record_history = 0 WHERE id = 2",
     nullptr,
     {{"SELECT group_concat(user_id) FROM plex_history_events", "1"},
      {"SELECT group_concat(user_id) FROM plex_run_history_coverage", "1"},
      {"SELECT group_concat(user_id) FROM plex_history_suppressions", "1"},
      {"SELECT user_id, cutoff GLOB "
       "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:"
       "[0-9][0-9].[0-9][0-9][0-9]Z', cutoff > '2020' FROM plex_history_policy",
       "2|1|1"}}},

    {"restore_key_sessions_end: ending one sign-in ends the key everywhere",
     {"INSERT INTO sessions (token_hash, user_id, expires_at, public_id, kind) VALUES"
      " ('h1', 2, 'x', 'a1', 'device'), ('h2', 2, 'x', 'a2', 'device'), ('h3', 2, 'x', 'a3', "
      "'browser')",
      "INSERT INTO restore_keys (id, user_id, credential_id, public_key, algorithm, origin, rp_id) "
      "VALUES"
      " (1, 2, x'01', x'02', -7, 'android:apk-key-hash:abc', 'home'),"
      " (2, 2, x'03', x'04', -7, 'android:apk-key-hash:abc', 'home')",
      "INSERT INTO restore_key_sessions (key_id, session_hash) VALUES (1, 'h1'), (1, 'h2'), (2, "
      "'h2')",
      "INSERT INTO push_subscriptions (public_id, user_id, session_hash, endpoint, p256dh, auth, "
      "label,"
      " after_arrival, created_at) VALUES ('s1', 2, 'h1', 'https://push/1', 'k', 'a', 'Phone', 0, "
      "'t'),"
      " ('s3', 2, 'h3', 'https://push/3', 'k', 'a', 'Laptop', 0, 't')"},
     "DELETE FROM sessions WHERE token_hash = 'h1'",
     nullptr,
     {{"SELECT group_concat(id) FROM restore_keys", "2"},
      {"SELECT group_concat(key_id || session_hash) FROM restore_key_sessions", "2h2"},
      {"SELECT group_concat(public_id) FROM push_subscriptions", "s3"},
      {"SELECT group_concat(token_hash) FROM sessions", "h2,h3"}}},
    {"restore_key_sessions_end: revoking a key, or the account, leaves nothing behind",
     {"INSERT INTO sessions (token_hash, user_id, expires_at, public_id) VALUES ('h1', 2, 'x', "
      "'a1'),"
      " ('h2', 2, 'x', 'a2'), ('h9', 1, 'x', 'a9')",
      "INSERT INTO restore_keys (id, user_id, credential_id, public_key, algorithm, origin, rp_id) "
      "VALUES"
      " (1, 2, x'01', x'02', -7, 'o', 'home'), (2, 2, x'03', x'04', -7, 'o', 'home'),"
      " (3, 1, x'05', x'06', -7, 'o', 'home')",
      "INSERT INTO restore_key_sessions (key_id, session_hash) VALUES (1, 'h1'), (1, 'h2'), (2, "
      "'h2'), (3, 'h9')",
      "DELETE FROM restore_keys WHERE id = 1"},
     "DELETE FROM users WHERE id = 2",
     nullptr,
     {{"SELECT group_concat(id) FROM restore_keys", "3"},
      {"SELECT group_concat(key_id || session_hash) FROM restore_key_sessions", "3h9"},
      {"SELECT group_concat(token_hash) FROM sessions", "h9"}}},
    {"deleting an account takes its personal rows and keeps what others own",
     {"INSERT INTO sessions (token_hash, user_id, expires_at, public_id) VALUES ('h1', 2, 'x', "
      "'a1')",
      "INSERT INTO requests (user_id, media_type, tmdb_id, title, status, decided_by) VALUES"
      " (2, 'movie', 1, 'A', 'pending', NULL), (1, 'movie', 2, 'B', 'approved', 2)",
      "INSERT INTO media_lists (id, owner_id, created_by, screen, name, source_kind, media_type) "
      "VALUES"
      " (1, 2, 2, 'home', 'Mine', 'watchlist', 'all'), (2, NULL, 2, 'home', 'Ours', 'tmdb', "
      "'movie')",
      "INSERT INTO live_tv_recording_rules (id, user_id, kind, data, created_at) VALUES ('rule', "
      "2, 'series', '{}', 1)",
      "INSERT INTO user_limits (user_id, saved_by) VALUES (2, 1)"},
     "DELETE FROM users WHERE id = 2",
     nullptr,
     {{"SELECT count(*) FROM sessions", "0"},
      {"SELECT group_concat(title || ':' || coalesce(decided_by, 'NULL')) FROM requests", "B:NULL"},
      {"SELECT group_concat(id || ':' || coalesce(created_by, 'NULL')) FROM media_lists", "2:NULL"},
      {"SELECT id, coalesce(user_id, 'NULL') FROM live_tv_recording_rules", "rule|NULL"},
      {"SELECT count(*) FROM user_limits", "0"}}},
};

// A single test walks the whole table. A failed EXPECT lets the remaining cases run, while a
// failed ASSERT in this body returns from the test and leaves the later cases unrun.
TEST(Schema, Triggers) {
  for (const TriggerCase& c : kTriggerCases) {
    // Adds the case name to failures reported until the end of this round, including those raised
    // inside run_all and expect_checks, whose own messages show the SQL but not the case.
    SCOPED_TRACE(c.name);
    // Made inside the loop, so ids, the account sequence and the generations start from the same
    // point in each case. When the round ends, pool_ is destroyed before dir_ because it is
    // declared after it, so the pool goes before the folder that holds its file.
    TestDb db;
    // The constructor records a failed open without stopping the test and leaves pool_ null.
    // pool(), exec and text all dereference it, so the test has to stop here.
    ASSERT_TRUE(db.open());
    // Has to come before kBase, as the new file has no tables yet. The triggers are then in place
    // when the base rows arrive and act on them too: kBase names no library_folders rows, yet
    // later checks count one for each of its two libraries.
    ASSERT_TRUE(migrate(db.ctx(), db.pool()));
    // The cases refer to these rows by id: accounts 1 to 3, of which 1 and 3 are admins, libraries
    // 1 and 2, movies 1 and 2, show 1 with episodes 1 and 2, media files 1 and 2, and connection
    // 1. A row added to kBase changes wanted counts and lists in the table.
    run_all(db, kBase);
    // Also runs when the base rows failed, since run_all returns nothing; the test below covers
    // both calls.
    run_all(db, c.setup);
    // An ASSERT inside run_all leaves run_all alone, so without this line the action would run on
    // half-made data. The flag covers the whole test so far: a query that could not run in an
    // earlier case's expect_checks does not end that round, but it ends the test here in the next
    // one.
    if (::testing::Test::HasFatalFailure()) return;
    // Triggers and foreign key actions finish as part of the statement, so the checks can read
    // their results at once. Deleting account 3 while enabled_by names it must, in this one call,
    // set both admin columns to NULL and move the generation from 1 to 2, not to 3.
    Status st = db.exec(c.action);
    if (c.error == nullptr) {
      // The message is built just when the assertion fails, so st.error() is not asked of a
      // successful status.
      ASSERT_TRUE(st) << c.action << "\n" << st.error().message();
    } else {
      // Prints the wanted text and not st.error(), because when this assertion fails the status
      // holds no error.
      ASSERT_FALSE(st) << c.action << " should fail with " << c.error;
      // The status has failed by now, so its error can be read. Comparing the text keeps a refusal
      // for another reason, such as a misspelt column in the action, from passing as the expected
      // one.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    // A query that cannot run ends this case's checks, while a wrong result does not, so one round
    // can report several differences.
    expect_checks(db, c.checks);
    // Lists broken references anywhere in the database, including tables that the case does not
    // query, and so catches a trigger or a cascade that leaves a row pointing at nothing. A failed
    // query gives "?", which never equals "0" and so fails too.
    EXPECT_EQ(db.text("SELECT count(*) FROM pragma_foreign_key_check").value_or("?"), "0");
  }
}

}  // namespace
}  // namespace vc::db
