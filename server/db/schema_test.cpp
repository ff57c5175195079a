// Tests of the database schema as the migration scripts build it: the whole
// set of tables, triggers and indexes, upgrades that carry data forward, the
// down directions and the storage conventions. The search index, the data
// steps, the triggers and the constraints have files of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

using namespace schema_testing;

// The highest script version, not the number of scripts: 87 rows in schema_migrations lead up to
// 302, so the numbering has gaps. A script with a higher version needs this constant and both
// counts of 87 changed.
constexpr int64_t kNewest = 302;

// Leaves out schema_migrations and the tables that FTS5 creates behind each search table, such as
// movies_search_data. The comparison with db.names("table") holds only while that helper leaves
// them out too. The order here does not matter, since the list is sorted before it is compared.
const char* const kTables[] = {
    "account_sequence",
    "activity_daily",
    "activity_monthly",
    "ai_access",
    "ai_calls",
    "ai_dropped_key_refs",
    "ai_feature_switches",
    "ai_keys",
    "ai_recaps",
    "ai_settings",
    "ai_tonight",
    "ai_tonight_asks",
    "ai_tonight_picks",
    "ai_user_switches",
    "audio_fingerprints",
    "change_versions",
    "continue_hidden_shows",
    "devices",
    "downloaded_subtitles",
    "episode_arrivals",
    "episode_files",
    "episodes",
    "episodes_search",
    "history_items",
    "history_items_fts",
    "integrations",
    "libraries",
    "library_folders",
    "library_move_folds",
    "live_tv_channels",
    "live_tv_favourites",
    "live_tv_guide_art",
    "live_tv_guide_channels",
    "live_tv_guide_matches",
    "live_tv_guide_seasons",
    "live_tv_programme_search",
    "live_tv_programmes",
    "live_tv_recording_progress",
    "live_tv_recording_rules",
    "live_tv_recordings",
    "live_tv_reminders",
    "live_tv_sources",
    "match_change_files",
    "match_change_marks",
    "match_changes",
    "match_checks",
    "match_overrides",
    "match_proposals",
    "match_remembered",
    "match_runs",
    "media_files",
    "media_list_entries",
    "media_lists",
    "media_segments",
    "movie_cast",
    "movie_tag_counts",
    "movie_tags",
    "movies",
    "movies_search",
    "offline_downloads",
    "passkey_handles",
    "passkeys",
    "play_explanations",
    "play_log_lines",
    "play_log_plays",
    "plays",
    "plex_connections",
    "plex_exclusions",
    "plex_history_checkpoints",
    "plex_history_events",
    "plex_history_policy",
    "plex_history_suppressions",
    "plex_item_index",
    "plex_item_index_sections",
    "plex_library_links",
    "plex_run_history_coverage",
    "plex_run_scope",
    "plex_send_counts",
    "plex_send_preferences",
    "plex_send_queue",
    "plex_source_items",
    "plex_sync_runs",
    "plex_user_links",
    "problems",
    "push_subscriptions",
    "related_checked_titles",
    "requests",
    "restore_key_sessions",
    "restore_keys",
    "season_maps",
    "seasons",
    "segment_analyses",
    "sessions",
    "settings",
    "show_cast",
    "show_follows",
    "show_tag_counts",
    "show_tags",
    "show_track_choices",
    "shows",
    "shows_search",
    "subtitle_timing",
    "title_ratings",
    "title_ratings_fetches",
    "tmdb_collections",
    "trickplay",
    "user_limit_folders",
    "user_limit_titles",
    "user_limits",
    "user_preferences",
    "user_visible_titles",
    "users",
    "watch_guards",
    "watch_revision",
    "watch_state",
};

// Compared by name only, so a trigger whose body changes under the same name does not show up
// against this list.
const char* const kTriggers[] = {
    "episodes_delete_watch",
    "episodes_search_ad",
    "episodes_search_ai",
    "episodes_search_au",
    "history_items_ad",
    "history_items_ai",
    "history_items_au",
    "libraries_counts_ad",
    "libraries_counts_ai",
    "libraries_first_folder",
    "libraries_path_moved",
    "library_folders_counts_ad",
    "library_folders_counts_ai",
    "library_folders_counts_au",
    "live_tv_programme_search_ad",
    "media_files_counts_ad",
    "media_files_counts_ai",
    "media_files_counts_au",
    "movie_tags_count_ad",
    "movie_tags_count_ai",
    "movie_tags_count_au",
    "movies_delete_watch",
    "movies_related_checked_ad",
    "movies_related_checked_ai",
    "movies_related_checked_au",
    "movies_search_ad",
    "movies_search_ai",
    "movies_search_au",
    "play_logs_leave_with_plays",
    "plex_authorizer_demoted",
    "plex_connections_unauthorized",
    "plex_enabler_deleted",
    "plex_episode_deleted",
    "plex_generation_stops_sync",
    "plex_history_recording_off",
    "plex_library_links_deleted",
    "plex_movie_deleted",
    "plex_source_epoch_created",
    "plex_user_links_deleted",
    "restore_key_sessions_end",
    "show_tags_count_ad",
    "show_tags_count_ai",
    "show_tags_count_au",
    "shows_related_checked_ad",
    "shows_related_checked_ai",
    "shows_related_checked_au",
    "shows_search_ad",
    "shows_search_ai",
    "shows_search_au",
    "users_delete_ai_key",
    "users_delete_history",
    "users_identity",
};

// Holds only indexes with names of their own. SQLite also makes sqlite_autoindex_ entries for some
// UNIQUE and PRIMARY KEY constraints; they are not listed, so db.names("index") must not return
// them either.
const char* const kIndexes[] = {
    "activity_daily_user_idx",
    "activity_monthly_user_idx",
    "ai_calls_user_at_idx",
    "ai_calls_whose_at_idx",
    "ai_keys_server_idx",
    "continue_hidden_shows_show_idx",
    "episode_arrivals_announced_idx",
    "episode_arrivals_arrived_idx",
    "episode_arrivals_episode_id_idx",
    "episode_arrivals_episode_idx",
    "episode_arrivals_follow_idx",
    "episode_arrivals_premiere_idx",
    "episode_files_media_file_idx",
    "episodes_air_date_idx",
    "episodes_file_named_idx",
    "episodes_show_air_date_idx",
    "history_items_movie_idx",
    "history_items_show_idx",
    "library_folders_library_idx",
    "live_tv_channel_order",
    "live_tv_programme_end",
    "live_tv_programme_series",
    "live_tv_programme_window",
    "live_tv_recording_file",
    "live_tv_recording_manual",
    "live_tv_recording_path",
    "live_tv_recording_programme",
    "live_tv_recording_rule",
    "live_tv_recording_rule_series",
    "live_tv_recording_section",
    "live_tv_recording_section_bytes",
    "live_tv_recording_series",
    "live_tv_recording_state",
    "live_tv_reminder_end",
    "live_tv_reminder_user",
    "match_change_files_file_idx",
    "match_changes_batch_idx",
    "match_changes_run_idx",
    "match_proposals_run_idx",
    "match_remembered_batch_idx",
    "match_remembered_library_idx",
    "match_runs_library_idx",
    "media_files_added_idx",
    "media_files_extra_of_idx",
    "media_files_first_seen_idx",
    "media_files_id_status_idx",
    "media_files_library_size_idx",
    "media_files_library_status_idx",
    "media_files_match_idx",
    "media_files_movie_added_idx",
    "media_files_movie_idx",
    "media_files_movie_status_idx",
    "media_files_trickplay_idx",
    "media_files_unreadable_idx",
    "media_list_entries_saved_idx",
    "media_list_entries_tmdb_idx",
    "media_lists_created_by_idx",
    "media_lists_due_idx",
    "media_lists_owner_idx",
    "media_segments_file_idx",
    "movie_cast_name_idx",
    "movie_cast_person_idx",
    "movie_tags_value_idx",
    "movies_cast_unchecked_idx",
    "movies_collection_idx",
    "movies_imdb_idx",
    "movies_library_imdb_idx",
    "movies_library_release_idx",
    "movies_library_title_idx",
    "movies_related_checked_idx",
    "movies_sort_title_idx",
    "movies_tmdb_idx",
    "offline_downloads_file_idx",
    "offline_downloads_revoker_idx",
    "offline_downloads_user_device_idx",
    "passkeys_rp_idx",
    "passkeys_user_idx",
    "plays_conversions_idx",
    "plays_day_idx",
    "plays_device_idx",
    "plays_group_idx",
    "plays_latest_ip_idx",
    "plays_latest_item_idx",
    "plays_latest_started_idx",
    "plays_library_idx",
    "plays_media_file_idx",
    "plays_open_idx",
    "plays_started_idx",
    "plays_stats_idx",
    "plays_user_idx",
    "plex_exclusions_item_idx",
    "plex_exclusions_user_idx",
    "plex_history_checkpoints_user_idx",
    "plex_history_item_idx",
    "plex_history_suppressions_time_idx",
    "plex_history_user_idx",
    "plex_history_viewed_idx",
    "plex_item_index_item_idx",
    "plex_library_links_library_idx",
    "plex_run_history_coverage_user_idx",
    "plex_run_leased_idx",
    "plex_run_ready_idx",
    "plex_run_scope_user_idx",
    "plex_send_counts_user_idx",
    "plex_send_queue_due_idx",
    "plex_send_queue_finished_idx",
    "plex_send_queue_outcome_idx",
    "plex_send_queue_waiting_idx",
    "plex_source_items_user_idx",
    "plex_sync_active_idx",
    "plex_sync_actor_idx",
    "plex_sync_approved_idx",
    "plex_sync_connection_idx",
    "problems_media_file_idx",
    "problems_status_idx",
    "push_subscriptions_session_idx",
    "push_subscriptions_user_idx",
    "requests_media_idx",
    "requests_status_idx",
    "requests_user_idx",
    "restore_key_sessions_session_idx",
    "restore_keys_user_idx",
    "seasons_file_named_idx",
    "sessions_public_id_idx",
    "sessions_user_idx",
    "show_cast_name_idx",
    "show_cast_person_idx",
    "show_tags_value_idx",
    "shows_cast_unchecked_idx",
    "shows_library_title_idx",
    "shows_related_checked_idx",
    "shows_sort_title_idx",
    "shows_tmdb_idx",
    "subtitle_timing_person_idx",
    "subtitle_timing_shared_idx",
    "subtitle_timing_user_idx",
    "watch_guards_import_run_idx",
    "watch_guards_item_idx",
    "watch_state_finished_idx",
    "watch_state_item_idx",
    "watch_state_media_file_idx",
    "watch_state_partway_idx",
    "watch_state_user_updated_idx",
};

// Copies the half-open range of names and orders it by byte value, in which '_' comes before the
// lower-case letters: live_tv_programme_search sorts ahead of live_tv_programmes. The names it is
// compared with must arrive in that same order, because vector equality goes position by position.
// A missing or repeated name also makes the vectors differ.
std::vector<std::string> sorted(const char* const* begin, const char* const* end) {
  std::vector<std::string> out(begin, end);
  std::sort(out.begin(), out.end());
  return out;
}

// Checks one migrated database from several sides: its recorded version, the rows the scripts
// seed, and the names of its tables, triggers and indexes. It then migrates again and expects the
// same schema and the same seeded rows.
TEST(Schema, NewDatabaseGetsEveryScriptTableTriggerIndexAndSeededRow) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));

  auto version = current_version(db.ctx(), db.pool());
  // Fatal, because the next line dereferences the result, which holds no version when the call
  // failed.
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kNewest);
  // Each pair is a query and its expected text, with columns separated by "|". A comparison is 0
  // or 1 in SQLite, so sum(version = 27) counts the rows for version 27, and the 0 says that none
  // is recorded.
  expect_checks(db, {
                        {"SELECT count(*), sum(version = 27) FROM schema_migrations", "87|0"},
                        {"SELECT * FROM change_versions", "library_counts|0"},
                        {"SELECT * FROM ai_settings", "1|0||1|5000000|20|"},
                        {"SELECT * FROM account_sequence", "1|0"},
                        {"SELECT * FROM watch_revision", "1|1|0"},
                    });

  const auto tables = db.names("table");
  // A new table needs both this number and the list changed. The expectation is not fatal, so the
  // comparison below still runs and shows which names differ.
  EXPECT_EQ(tables.size(), 115u);
  EXPECT_EQ(tables, sorted(std::begin(kTables), std::end(kTables)));
  const auto triggers = db.names("trigger");
  // Kept in step with kTriggers in the same way as the table count above.
  EXPECT_EQ(triggers.size(), 52u);
  EXPECT_EQ(triggers, sorted(std::begin(kTriggers), std::end(kTriggers)));
  // Indexes have no separate count; the comparison alone catches one that is missing or
  // unexpected.
  EXPECT_EQ(db.names("index"), sorted(std::begin(kIndexes), std::end(kIndexes)));

  // A second run at the newest version changes nothing.
  const std::string before = db.schema();
  // Every script is already recorded by now, so this run has nothing left to apply.
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  // Covers the structure only. Rows written a second time would not show in the schema text, which
  // is why the row checks follow.
  EXPECT_EQ(db.schema(), before);
  // Repeats the counts and seeded rows from the first run: a script applied twice could add
  // another row to schema_migrations or change a seeded value while leaving the schema as it was.
  expect_checks(db, {
                        {"SELECT count(*) FROM schema_migrations", "87"},
                        {"SELECT count(*) FROM ai_settings", "1"},
                        {"SELECT * FROM account_sequence", "1|0"},
                        {"SELECT * FROM watch_revision", "1|1|0"},
                    });
}

// The trigram tokenizer indexes runs of three characters, which lets a search match inside a word,
// and remove_diacritics 1 lets a plain letter match its accented form. The test looks for both
// settings in the stored definition and runs no search.
TEST(Schema, SearchTablesUseTrigramWithoutDiacritics) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  for (const char* table : {"movies_search", "shows_search", "episodes_search", "history_items_fts",
                            "live_tv_programme_search"}) {
    SCOPED_TRACE(table);
    // SQLite keeps the text of the CREATE statement in sqlite_schema. The finds below therefore
    // depend on its exact spelling, including quotes and spaces, and a script that writes the same
    // options differently would fail here.
    auto sql = db.text(std::string("SELECT sql FROM sqlite_schema WHERE name = '") + table + "'");
    // Must pass before sql is dereferenced below; a table that cannot be read ends the test here.
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->find("USING fts5("), std::string::npos) << *sql;
    EXPECT_NE(sql->find("tokenize='trigram remove_diacritics 1'"), std::string::npos) << *sql;
  }
}

// Rows that each version's tables can hold, tagged with the version they
// need; an upgrade from any earlier version carries them through.
struct Fixture {
  // The lowest version at which the statement can run. A start at version 5 takes the entries
  // tagged 1, 2, 3 and 5 and skips those tagged 13, 28 and 36.
  int64_t since;
  // Runs at any tested version from since upwards, the newest included, so it may name only
  // columns that exist throughout and must meet constraints added later.
  const char* sql;
};
// The order matters, because later rows refer to earlier ones by fixed id: libraries come before
// files, the show and its season before the episode, and the history item before the play. The
// movie must exist before file 1 is set to point at it. The test that goes all the way down runs
// the whole list at the newest version, so a later script that adds a required column without a
// default to one of these tables would break it there.
const Fixture kUpgradeData[] = {
    {1,
     "INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'Movies', '/m'), (2, 'tv', "
     "'Shows', '/s')"},
    {2,
     "INSERT INTO media_files (id, library_id, path, size, mtime, first_seen_at) VALUES"
     " (1, 1, '/m/Alien (1979)/alien.mkv', 100, '2020-01-01T00:00:00.000Z', "
     "'2024-01-01T00:00:00.000Z'),"
     " (2, 2, '/s/Lost/s01e01.mkv', 200, '2021-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z')"},
    {3, "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (1, 1, 348, 'Alien')"},
    {3, "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 4607, 'Lost')"},
    {3, "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)"},
    {3,
     "INSERT INTO episodes (id, season_id, show_id, number, title, air_date) VALUES (1, 1, 1, 1, "
     "'Pilot', '2004-09-22')"},
    {3, "INSERT INTO episode_files (episode_id, media_file_id) VALUES (1, 2)"},
    {3, "UPDATE media_files SET movie_id = 1, match_status = 'matched' WHERE id = 1"},
    {5,
     "INSERT INTO users (id, name, password_hash, is_admin) VALUES (1, 'ada', 'h', 1), (2, 'bo', "
     "'h', 0)"},
    {5,
     "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t1', 1, "
     "'2030-01-01T00:00:00.000Z')"},
    {5,
     "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, completed, updated_at) "
     "VALUES"
     " (2, 'episode', 1, 2, 1, '2024-02-01T00:00:00.000Z'), (2, 'movie', 1, 1, 0, "
     "'2024-02-02T00:00:00.000Z')"},
    {13,
     "INSERT INTO history_items (id, item_type, item_id, movie_id, title) VALUES (1, 'movie', 1, "
     "1, 'Alien')"},
    {13,
     "INSERT INTO plays (public_id, user_id, user_name, history_item_id, media_file_id, item_type,"
     " started_at, last_seen_at, mode, local_day, local_hour, local_weekday) VALUES"
     " ('p1', 2, 'bo', 1, 1, 'movie', '2024-02-02T20:00:00.000Z', '2024-02-02T21:00:00.000Z', "
     "'direct',"
     " '2024-02-02', 20, 5)"},
    {13,
     "INSERT INTO activity_daily (local_day, user_id, item_type, mode, network, plays) VALUES"
     " ('2024-02-02', 2, 'movie', 'direct', 'local', 1)"},
    {28,
     "INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id, authorized_by) "
     "VALUES"
     " (1, 'pms-1', 'https://pms.lan:32400', 11, 1)"},
    {28,
     "INSERT INTO plex_library_links (connection_id, section_id, section_uuid, library_id) VALUES "
     "(1, 3, 'u-3', 1)"},
    {36,
     "INSERT INTO live_tv_sources (id, device_id, name, address, model, firmware, tuner_count) "
     "VALUES"
     " ('src', 'dev', 'Tuner', '192.168.1.5', 'HD', '1', 2)"},
    {36,
     "INSERT INTO live_tv_channels (id, source_id, provider_key, number, name, stream_path, major, "
     "minor, last_seen_at)"
     " VALUES ('ch', 'src', 'k', '5.1', 'Five', '/auto/v5.1', 5, 1, '2024-01-01T00:00:00.000Z')"},
    {36,
     "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
     "priority, state, section,"
     " data, created_at, updated_at) VALUES ('r1', 'src', 'ch', '5.1', 100, 200, 0, 'done', "
     "'shows',"
     " '{\"bytes\":9}', 1, 1)"},
};

// Builds the reference schema from an empty database, then for each starting version migrates part
// of the way, fills in the rows that version can hold, and completes the upgrade. The result must
// have the reference schema and intact data.
TEST(Schema, UpgradeFromAnEarlierVersionEndsLikeANewDatabase) {
  TestDb fresh;
  ASSERT_TRUE(fresh.open());
  ASSERT_TRUE(migrate(fresh.ctx(), fresh.pool()));
  // Taken once and compared with every upgraded database, so the schema text must not depend on
  // the rows or on the path taken.
  const std::string want = fresh.schema();

  // The starts at 1, 5, 13, 28 and 44 each bring in fixtures the one before could not hold: 5 adds
  // those tagged 2, 3 and 5, and 44 those tagged 36. The start at 60 carries the same rows as 44,
  // but inserts them into a later schema.
  for (int64_t start : {1, 5, 13, 28, 44, 60}) {
    SCOPED_TRACE(start);
    TestDb db;
    ASSERT_TRUE(db.open());
    // Stops at the older version, so that the rows go into the tables as they were then and the
    // later scripts have to carry them over.
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), start));
    for (const Fixture& f : kUpgradeData) {
      // Skips the entry and does not end the loop, so the list need not be sorted by version.
      if (f.since > start) continue;
      Status st = db.exec(f.sql);
      // Prints the statement as well, since the trace names only the starting version.
      ASSERT_TRUE(st) << f.sql << "\n" << st.error().message();
    }
    // The remaining scripts now meet filled tables. Copying rows or adding a constraint can fail
    // here even when the same script succeeds on an empty database.
    Status st = migrate(db.ctx(), db.pool());
    ASSERT_TRUE(st) << st.error().message();
    // Not fatal, so the data checks below still report when the schemas differ.
    EXPECT_EQ(db.schema(), want);
    // foreign_key_check gives one row per violation, so 0 is wanted. integrity_check gives a
    // single row 'ok' when it finds nothing, which has to be filtered out before counting. The
    // file rows are tagged 2, so a start at version 1 ends with 0 files and every other start with
    // 2. Both libraries are inserted at every start, and the 2 in library_folders fits one folder
    // for each.
    expect_checks(
        db, {
                {"SELECT count(*) FROM pragma_foreign_key_check", "0"},
                {"SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'", "0"},
                {"SELECT count(*) FROM media_files", start >= 2 ? "2" : "0"},
                {"SELECT count(*) FROM library_folders", "2"},
            });
  }
}

// Migrates up, fills the tables, goes down to version 0 and comes up again. The schema after the
// second climb must equal the one after the first.
TEST(Schema, AllTheWayDownAndUpAgain) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  const std::string want = db.schema();
  // Runs every fixture without looking at since, because the newest version is past all the tags.
  // The rows make the down scripts work on tables that hold data.
  for (const Fixture& f : kUpgradeData) ASSERT_TRUE(db.exec(f.sql)) << f.sql;

  // Applies the down direction of every recorded script. A step that cannot remove a table because
  // of the rows in it or the references to it would fail here.
  Status down = migrate_down_to(db.ctx(), db.pool(), 0);
  ASSERT_TRUE(down) << down.error().message();
  auto version = current_version(db.ctx(), db.pool());
  ASSERT_TRUE(version);
  // Version 0 stands for no script applied, so current_version must still give an answer once
  // everything has been taken down.
  EXPECT_EQ(*version, 0);
  // The three empty lists show that the down scripts remove what the up scripts made, as far as
  // db.names reports it.
  EXPECT_TRUE(db.names("table").empty());
  EXPECT_TRUE(db.names("index").empty());
  EXPECT_TRUE(db.names("trigger").empty());

  // Starts from what the down scripts left behind, so an object they missed can stop this climb or
  // show as a difference below.
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  EXPECT_EQ(db.schema(), want);
}

// The time text of a default: UTC, milliseconds and a literal Z.
constexpr const char* kTimeTextGlob =
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]"
    "Z'";

// In the first check each time default that differs from the expected strftime call adds 1 to the
// sum, so 0 means that all agree. The count of at least 50 is there because a query that found no
// defaults would otherwise prove nothing; together they read "1|0".
TEST(Schema, StorageConventions) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  // Every time default writes the time text of the server, in one form.
  expect_checks(
      db,
      {
          {"SELECT count(*) >= 50, sum(c.dflt_value <> 'strftime(''%Y-%m-%dT%H:%M:%fZ'', ''now'')')"
           " FROM sqlite_schema AS t, pragma_table_info(t.name) AS c"
           " WHERE t.type = 'table' AND t.name <> 'schema_migrations' AND c.dflt_value LIKE "
           "'%strftime%'",
           "1|0"},
      });
  // Time columns: text everywhere but in the live TV tables, whose programme,
  // reminder, favourite, rule, recording and progress times are Unix seconds;
  // their source and channel refresh times stay text.
  auto odd = db.text(
      "SELECT t.name || '.' || c.name || ' ' || c.type FROM sqlite_schema AS t,"
      " pragma_table_info(t.name) AS c WHERE t.type = 'table' AND t.sql NOT LIKE 'CREATE VIRTUAL%'"
      " AND t.name NOT LIKE 'sqlite!_%' ESCAPE '!' AND (c.name LIKE '%!_at' ESCAPE '!' OR c.name = "
      "'used_until')"
      " AND c.type <> CASE WHEN t.name LIKE 'live!_tv!_%' ESCAPE '!'"
      "   AND c.name NOT IN ('refreshed_at', 'last_seen_at') THEN 'INTEGER' ELSE 'TEXT' END"
      " ORDER BY 1");
  // The query lists the columns whose type breaks the rule, each as table, column and type; a
  // plays.started_at stored as a number would read "plays.started_at INTEGER". An underscore
  // matches any character in LIKE, so it is escaped with "!"; otherwise '%_at' would also take a
  // column called format. Virtual tables are left out by the CREATE text.
  ASSERT_TRUE(odd) << odd.error().message();
  // Empty text means that no column broke the rule; otherwise the failure prints an offending one.
  EXPECT_EQ(*odd, "");
  // Booleans, enumerations and JSON as the tables store them.
  ASSERT_TRUE(db.exec("INSERT INTO libraries (type, name, path) VALUES ('movie', 'Movies', '/m')"));
  // Names only the columns it has to give, so that the others show their defaults. library_id 1 is
  // the library just inserted, the first row of an empty table.
  ASSERT_TRUE(db.exec(
      "INSERT INTO media_files (library_id, path, size, mtime) VALUES (1, '/m/a.mkv', 1, 'x')"));
  // The joined query is a temporary string. The pointer from c_str() stays valid until the end of
  // this full expression, which covers the call, but must not be kept after it. GLOB gives 1 when
  // the whole value matches, hence "1|1" for the two times. typeof(probe) is asked because it
  // tells a real NULL from an empty text, which the blank fields beside it do not.
  expect_checks(db, {
                        {(std::string("SELECT created_at GLOB ") + kTimeTextGlob +
                          ", updated_at GLOB " + kTimeTextGlob + " FROM libraries")
                             .c_str(),
                         "1|1"},
                        {"SELECT status, match_status, match_locked, match_ignored, parsed, hdr, "
                         "added_at, typeof(probe)"
                         " FROM media_files",
                         "present|pending|0|0|{}|||null"},
                    });
}

}  // namespace
}  // namespace vc::db
