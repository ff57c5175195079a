// Tests of the database schema as the migration scripts build it: the whole
// set of tables, triggers and indexes, upgrades that carry data forward, the
// down directions, the search index, every data step and the triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNewest = 68;

const char* const kTables[] = {
    "account_sequence",
    "activity_daily",
    "activity_monthly",
    "ai_access",
    "ai_calls",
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
    "match_runs",
    "media_files",
    "media_list_entries",
    "media_lists",
    "media_segments",
    "movie_cast",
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
    "library_folders_counts_ad",
    "library_folders_counts_ai",
    "library_folders_counts_au",
    "media_files_counts_ad",
    "media_files_counts_ai",
    "media_files_counts_au",
    "libraries_path_moved",
    "movies_delete_watch",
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
    "shows_search_ad",
    "shows_search_ai",
    "shows_search_au",
    "users_delete_history",
    "users_identity",
};

const char* const kIndexes[] = {
    "activity_daily_user_idx",
    "activity_monthly_user_idx",
    "ai_calls_user_at_idx",
    "ai_calls_whose_at_idx",
    "ai_keys_server_idx",
    "continue_hidden_shows_show_idx",
    "episode_arrivals_episode_id_idx",
    "episode_arrivals_episode_idx",
    "episode_arrivals_follow_idx",
    "episode_arrivals_premiere_idx",
    "episode_files_media_file_idx",
    "episodes_file_named_idx",
    "episodes_show_air_date_idx",
    "history_items_movie_idx",
    "history_items_show_idx",
    "library_folders_library_idx",
    "live_tv_channel_order",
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
    "movies_library_imdb_idx",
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
    "plex_send_queue_user_idx",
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
    "watch_state_item_idx",
    "watch_state_media_file_idx",
    "watch_state_user_updated_idx",
};

// A database file of its own in a temporary folder.
class TestDb {
 public:
  TestDb() {
    auto pool = open_busy(dir_.file("vellumcast.db"), 5s);
    if (!pool)
      ADD_FAILURE() << "open: " << pool.error().message();
    else
      pool_ = std::move(*pool);
  }

  Pool& pool() { return *pool_; }
  bool open() const { return pool_ != nullptr; }

  Status exec(std::string_view sql) { return Queries(*pool_).exec(ctx_, sql); }

  // Every row of a query as text: columns joined by '|', rows by '\n',
  // NULL written as NULL.
  Result<std::string> text(std::string_view sql) {
    auto rows = TRY(pool_->query_context(ctx_, sql));
    std::string out;
    bool first_row = true;
    while (TRY(rows.next())) {
      if (!first_row) out += '\n';
      first_row = false;
      const Row& row = rows.row();
      for (int i = 0; i < row.column_count(); ++i) {
        if (i > 0) out += '|';
        out += row.value(i).to_text().value_or("NULL");
      }
    }
    return out;
  }

  std::vector<std::string> names(std::string_view type) {
    // The runner's own version table is not part of the schema; FTS5's
    // shadow tables belong to their virtual table.
    const std::string sql =
        "SELECT s.name FROM sqlite_schema AS s WHERE s.type = '" + std::string(type) +
        "' AND s.name NOT LIKE 'sqlite!_%' ESCAPE '!' AND s.name <> 'schema_migrations'"
        " AND NOT EXISTS (SELECT 1 FROM sqlite_schema AS v"
        "   WHERE v.type = 'table' AND v.sql LIKE 'CREATE VIRTUAL TABLE%'"
        "     AND s.name IN (v.name || '_data', v.name || '_idx', v.name || '_config',"
        "                    v.name || '_content', v.name || '_docsize'))"
        " ORDER BY s.name";
    auto all = text(sql);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> out;
    if (!all || all->empty()) return out;
    size_t start = 0;
    while (true) {
      const size_t nl = all->find('\n', start);
      out.push_back(all->substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // The whole schema with runs of white space folded to one space, so two
  // databases compare by what they define.
  std::string schema() {
    auto dump = text(
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema"
        " WHERE name <> 'schema_migrations' ORDER BY type, name");
    EXPECT_TRUE(dump) << dump.error().message();
    std::string out;
    bool space = false;
    for (char c : dump.value_or("")) {
      if (c == ' ' || c == '\t' || c == '\r') {
        space = true;
        continue;
      }
      if (space && c != '\n' && !out.empty() && out.back() != '\n') out += ' ';
      space = false;
      out += c;
    }
    return out;
  }

  const Context& ctx() const { return ctx_; }

 private:
  testing::TempDir dir_;
  Context ctx_ = Context::background();
  std::unique_ptr<Pool> pool_;
};

// Runs statements one by one, stopping the test at the first failure.
void run_all(TestDb& db, const std::vector<const char*>& statements) {
  for (const char* sql : statements) {
    Status st = db.exec(sql);
    ASSERT_TRUE(st) << sql << "\n" << st.error().message();
  }
}

using Check = std::pair<const char*, const char*>;  // query, its rows as text

void expect_checks(TestDb& db, const std::vector<Check>& checks) {
  for (const auto& [query, want] : checks) {
    auto got = db.text(query);
    ASSERT_TRUE(got) << query << "\n" << got.error().message();
    EXPECT_EQ(*got, want) << query;
  }
}

std::vector<std::string> sorted(const char* const* begin, const char* const* end) {
  std::vector<std::string> out(begin, end);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Schema, NewDatabaseGetsEveryScriptTableTriggerIndexAndSeededRow) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));

  auto version = current_version(db.ctx(), db.pool());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kNewest);
  expect_checks(db, {
                        {"SELECT count(*), sum(version = 27) FROM schema_migrations", "67|0"},
                        {"SELECT * FROM change_versions", "library_counts|0"},
                        {"SELECT * FROM ai_settings", "1|0||1|5000000|20|"},
                        {"SELECT * FROM account_sequence", "1|0"},
                        {"SELECT * FROM watch_revision", "1|1"},
                    });

  const auto tables = db.names("table");
  EXPECT_EQ(tables.size(), 109u);
  EXPECT_EQ(tables, sorted(std::begin(kTables), std::end(kTables)));
  const auto triggers = db.names("trigger");
  EXPECT_EQ(triggers.size(), 38u);
  EXPECT_EQ(triggers, sorted(std::begin(kTriggers), std::end(kTriggers)));
  EXPECT_EQ(db.names("index"), sorted(std::begin(kIndexes), std::end(kIndexes)));

  // A second run at the newest version changes nothing.
  const std::string before = db.schema();
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  EXPECT_EQ(db.schema(), before);
  expect_checks(db, {
                        {"SELECT count(*) FROM schema_migrations", "67"},
                        {"SELECT count(*) FROM ai_settings", "1"},
                        {"SELECT * FROM account_sequence", "1|0"},
                        {"SELECT * FROM watch_revision", "1|1"},
                    });
}

TEST(Schema, SearchTablesUseTrigramWithoutDiacritics) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  for (const char* table :
       {"movies_search", "shows_search", "episodes_search", "history_items_fts"}) {
    SCOPED_TRACE(table);
    auto sql = db.text(std::string("SELECT sql FROM sqlite_schema WHERE name = '") + table + "'");
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->find("USING fts5("), std::string::npos) << *sql;
    EXPECT_NE(sql->find("tokenize='trigram remove_diacritics 1'"), std::string::npos) << *sql;
  }
}

// Rows that each version's tables can hold, tagged with the version they
// need; an upgrade from any earlier version carries them through.
struct Fixture {
  int64_t since;
  const char* sql;
};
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

TEST(Schema, UpgradeFromAnEarlierVersionEndsLikeANewDatabase) {
  TestDb fresh;
  ASSERT_TRUE(fresh.open());
  ASSERT_TRUE(migrate(fresh.ctx(), fresh.pool()));
  const std::string want = fresh.schema();

  for (int64_t start : {1, 5, 13, 28, 44, 60}) {
    SCOPED_TRACE(start);
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), start));
    for (const Fixture& f : kUpgradeData) {
      if (f.since > start) continue;
      Status st = db.exec(f.sql);
      ASSERT_TRUE(st) << f.sql << "\n" << st.error().message();
    }
    Status st = migrate(db.ctx(), db.pool());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(db.schema(), want);
    expect_checks(
        db, {
                {"SELECT count(*) FROM pragma_foreign_key_check", "0"},
                {"SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'", "0"},
                {"SELECT count(*) FROM media_files", start >= 2 ? "2" : "0"},
                {"SELECT count(*) FROM library_folders", "2"},
            });
  }
}

TEST(Schema, AllTheWayDownAndUpAgain) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  const std::string want = db.schema();
  for (const Fixture& f : kUpgradeData) ASSERT_TRUE(db.exec(f.sql)) << f.sql;

  Status down = migrate_down_to(db.ctx(), db.pool(), 0);
  ASSERT_TRUE(down) << down.error().message();
  auto version = current_version(db.ctx(), db.pool());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 0);
  EXPECT_TRUE(db.names("table").empty());
  EXPECT_TRUE(db.names("index").empty());
  EXPECT_TRUE(db.names("trigger").empty());

  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  EXPECT_EQ(db.schema(), want);
}

// The time text of a default: UTC, milliseconds and a literal Z.
constexpr const char* kTimeTextGlob =
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]"
    "Z'";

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
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(*odd, "");
  // Booleans, enumerations and JSON as the tables store them.
  ASSERT_TRUE(db.exec("INSERT INTO libraries (type, name, path) VALUES ('movie', 'Movies', '/m')"));
  ASSERT_TRUE(db.exec(
      "INSERT INTO media_files (library_id, path, size, mtime) VALUES (1, '/m/a.mkv', 1, 'x')"));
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

// Shows the words text readably: unit separator as '_', line feed as '/'.
constexpr const char* kReadableWords = "replace(replace(words, char(31), '_'), char(10), '/')";

std::string match_ids(std::string_view table, std::string_view pattern) {
  return "SELECT coalesce(group_concat(rowid), '') FROM (SELECT rowid FROM " + std::string(table) +
         " WHERE " + std::string(table) + " MATCH '" + std::string(pattern) + "' ORDER BY rowid)";
}

// A word start as the search routes ask for it: two unit separators, then
// the letter.
std::string word_start(char letter) {
  return "\"" + std::string(2, '\x1f') + letter + "\"";
}

TEST(SearchIndex, WordsFollowTheMarkAndSeparatorRules) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  run_all(
      db,
      {
          "INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), (2, 'tv', "
          "'S', '/s')",
          "INSERT INTO movies (id, library_id, tmdb_id, title, original_title) VALUES"
          " (1, 1, 557, 'Spider-Man', NULL),"
          " (2, 1, 194, 'Amélie', 'Le Fabuleux Destin d’Amélie Poulain'),"
          " (3, 1, 14160, 'Up', NULL),"
          " (4, 1, 9659, 'Mad Max', NULL)",
          "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 1, 'Ocean’s Eleven')",
          "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)",
          "INSERT INTO episodes (id, season_id, show_id, number, title) VALUES (1, 1, 1, 1, "
          "'WALL·E'),"
          " (2, 1, 1, 2, 'Tom''s Diner')",
      });

  expect_checks(
      db, {
              // Marks: the text again without them, after a line feed; every word
              // led by two separators. A title without marks is indexed once.
              {"SELECT rowid, title, coalesce(original_title, 'NULL'), replace(replace(words, "
               "char(31), '_'),"
               " char(10), '/') FROM movies_search WHERE rowid IN (1, 3) ORDER BY rowid",
               "1|Spider-Man|NULL|__Spider-Man/__/__SpiderMan/__\n3|Up|NULL|__Up/__"},
              {(std::string("SELECT ") + kReadableWords + " FROM shows_search").c_str(),
               "__Ocean’s __Eleven/__/__Oceans __Eleven/__"},
              {(std::string("SELECT ") + kReadableWords + " FROM episodes_search ORDER BY rowid")
                   .c_str(),
               "__WALL·E/__WALLE\n__Tom's __Diner/__Toms __Diner"},
          });

  struct Case {
    const char* table;
    std::string pattern;
    const char* want;  // matching row ids
  };
  const Case cases[] = {
      {"movies_search", "\"spiderman\"", "1"},
      {"movies_search", "\"spider-man\"", "1"},
      {"movies_search", "\"amelie\"", "2"},     // accents folded
      {"movies_search", "\"AMÉLIE\"", "2"},     // and case
      {"movies_search", "\"damelie\"", "2"},    // curly apostrophe left out
      {"movies_search", word_start('u'), "3"},  // one letter: a word start only
      {"movies_search", word_start('m'), "4"},  // not the M after the hyphen
      {"movies_search", word_start('s'), "1"},
      {"movies_search", "\"poulain\"", "2"},  // the original title counts
      {"shows_search", "\"oceans\"", "1"},
      {"shows_search", word_start('e'), "1"},
      {"episodes_search", "\"walle\"", "1"},
      {"episodes_search", "\"toms\"", "2"},
      {"episodes_search", word_start('d'), "2"},
      {"episodes_search", word_start('i'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.pattern);
    auto got = db.text(match_ids(c.table, c.pattern));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SearchIndex, TriggersRewriteARowOnlyWhenItsTitleChanges) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  run_all(db, {
                  "INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), "
                  "(2, 'tv', 'S', '/s')",
                  "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (1, 1, 1, 'Alien'), "
                  "(2, 1, 2, 'Brazil')",
                  "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 4607, 'Lost')",
                  "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)",
                  "INSERT INTO episodes (id, season_id, show_id, number, title) VALUES (1, 1, 1, "
                  "1, 'Pilot')",
                  // Marks written into the index by hand show whether a trigger rewrote
                  // the row since.
                  "UPDATE shows_search SET title = 'marker' WHERE rowid = 1",
                  "UPDATE episodes_search SET title = 'marker' WHERE rowid = 1",
              });

  struct Step {
    const char* sql;
    const char* check;
    const char* want;
  };
  const Step steps[] = {
      {"UPDATE shows SET overview = 'Survivors', poster_path = '/p.jpg' WHERE id = 1",
       "SELECT title FROM shows_search WHERE rowid = 1", "marker"},
      {"UPDATE shows SET title = 'Lost' WHERE id = 1",
       "SELECT title FROM shows_search WHERE rowid = 1", "marker"},
      {"UPDATE shows SET original_title = 'Lost' WHERE id = 1",
       "SELECT title || '|' || original_title FROM shows_search WHERE rowid = 1", "Lost|Lost"},
      {"UPDATE shows SET original_title = NULL WHERE id = 1",
       "SELECT count(*) FROM shows_search WHERE rowid = 1 AND original_title IS NULL", "1"},
      {"UPDATE episodes SET title = 'Pilot', overview = 'x' WHERE id = 1",
       "SELECT title FROM episodes_search WHERE rowid = 1", "marker"},
      {"UPDATE episodes SET title = 'Pilot, Part 1' WHERE id = 1",
       "SELECT title FROM episodes_search WHERE rowid = 1", "Pilot, Part 1"},
      {"UPDATE movies SET title = 'Aliens' WHERE id = 1",
       "SELECT group_concat(rowid || ':' || title) FROM movies_search", "1:Aliens,2:Brazil"},
      {"UPDATE movies SET id = 10 WHERE id = 1",
       "SELECT group_concat(rowid || ':' || title) FROM (SELECT rowid, title FROM movies_search "
       "ORDER BY rowid)",
       "2:Brazil,10:Aliens"},
      {"DELETE FROM movies WHERE id = 2", "SELECT group_concat(rowid) FROM movies_search", "10"},
      {"DELETE FROM shows WHERE id = 1",
       "SELECT (SELECT count(*) FROM shows_search) + (SELECT count(*) FROM episodes_search)", "0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    ASSERT_TRUE(db.exec(s.sql));
    expect_checks(db, {{s.check, s.want}});
  }
}

TEST(SearchIndex, HistoryIndexFollowsItsContentTable) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  struct Step {
    const char* sql;
    const char* pattern;
    const char* want;
  };
  const Step steps[] = {
      {"INSERT INTO history_items (id, item_type, item_id, title, show_title) VALUES"
       " (1, 'movie', 1, 'Alien', ''), (2, 'episode', 5, 'Pilot', 'Lost')",
       "\"alien\"", "1"},
      {"SELECT 1", "\"lost\"", "2"},
      {"UPDATE history_items SET title = 'Brazil' WHERE id = 1", "\"alien\"", ""},
      {"SELECT 1", "\"brazil\"", "1"},
      {"UPDATE history_items SET year = 1985 WHERE id = 1", "\"brazil\"", "1"},
      {"DELETE FROM history_items WHERE id = 1", "\"brazil\"", ""},
      {"DELETE FROM history_items WHERE id = 2", "\"lost\"", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    ASSERT_TRUE(db.exec(s.sql));
    auto got = db.text(match_ids("history_items_fts", s.pattern));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.want);
    // The external-content index must agree with its table after each write.
    Status st =
        db.exec("INSERT INTO history_items_fts (history_items_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(st) << st.error().message();
  }
}

// A data step: the database is brought to the version before, given the
// fixture, then taken through the script; the checks read the result.
struct StepCase {
  const char* name;
  int64_t version;
  std::vector<const char*> before;
  std::vector<Check> checks;
};

const StepCase kDataSteps[] = {
    {"7: added_at is the earlier of the disk date and the first sighting",
     7,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m')",
      "INSERT INTO media_files (id, library_id, path, size, mtime, first_seen_at) VALUES"
      " (1, 1, '/m/old.mkv', 1, '2020-05-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'),"
      " (2, 1, '/m/new.mkv', 1, '2025-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"},
     {{"SELECT id, added_at FROM media_files ORDER BY id",
       "1|2020-05-01T00:00:00.000Z\n2|2024-01-01T00:00:00.000Z"}}},

    {"14: every session gets its own public id before the unique index",
     14,
     {"INSERT INTO users (id, name, password_hash) VALUES (1, 'ada', 'h')",
      "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('h1', 1, 'x'), ('h2', 1, "
      "'x'), ('h3', 1, 'x')"},
     {{"SELECT count(DISTINCT public_id), min(length(public_id)), max(length(public_id)),"
       " sum(public_id GLOB '*[^0-9a-f]*') FROM sessions",
       "3|16|16|0"}}},

    {"16: recently found files count as added when found",
     16,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'Old', '/old'), (2, "
      "'movie', 'New', '/new')",
      // Library 1 had its first scan a month ago.
      "INSERT INTO media_files (id, library_id, path, size, mtime, added_at, status, "
      "first_seen_at) VALUES"
      " (1, 1, '/old/first', 1, '2010-01-01T00:00:00.000Z', '2010-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days')),"
      " (2, 1, '/old/found', 2, '2015-01-01T00:00:00.000Z', '2015-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days')),"
      // A missing file of the same size and date: this one was moved.
      " (3, 1, '/old/moved', 77, '2016-01-01T00:00:00.000Z', '2016-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days')),"
      " (4, 1, '/old/gone', 77, '2016-01-01T00:00:00.000Z', '2016-01-01T00:00:00.000Z', 'missing',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days')),"
      // Found too long ago.
      " (5, 1, '/old/weeks', 5, '2015-01-01T00:00:00.000Z', '2015-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-20 days')),"
      // Already dated within a day of being found.
      " (6, 1, '/old/close', 6, '2015-01-01T00:00:00.000Z',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days', '-12 hours'), 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days')),"
      // Library 2's first scan was three days ago; a file of that scan keeps
      // its date, one found two days later does not.
      " (7, 2, '/new/first', 7, '2012-01-01T00:00:00.000Z', '2012-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days')),"
      " (8, 2, '/new/same-scan', 8, '2012-01-01T00:00:00.000Z', '2012-01-01T00:00:00.000Z', "
      "'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days', '+12 hours')),"
      " (9, 2, '/new/later', 9, '2012-01-01T00:00:00.000Z', '2012-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days')),"
      // A present file of the same size and date as file 2 is no move.
      " (10, 1, '/old/copy', 2, '2015-01-01T00:00:00.000Z', '2015-01-01T00:00:00.000Z', 'present',"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-25 days'))"},
     {{"SELECT group_concat(id || '=' || (added_at = first_seen_at), ' ') FROM media_files",
       "1=0 2=1 3=0 4=0 5=0 6=0 7=0 8=0 9=1 10=0"}}},

    {"19: the sequence starts above every id the totals still name",
     19,
     {"INSERT INTO users (id, name, password_hash) VALUES (3, 'ada', 'h'), (7, 'bo', 'h')",
      "INSERT INTO activity_daily (local_day, user_id, item_type, mode, network, plays) VALUES"
      " ('2024-01-01', 9, 'movie', 'direct', 'local', 1)",
      "INSERT INTO activity_monthly (local_month, user_id, item_type, mode, network, plays) VALUES"
      " ('2024-01', 4, 'movie', 'direct', 'local', 1)"},
     {{"SELECT singleton, last_id FROM account_sequence", "1|9"}}},

    {"19: the sequence of a database without accounts starts at 0",
     19,
     {},
     {{"SELECT singleton, last_id FROM account_sequence", "1|0"}}},

    {"23: orphaned watch state goes, the rest gets local guards",
     23,
     {"INSERT INTO users (id, name, password_hash) VALUES (1, 'ada', 'h')",
      "INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), (2, 'tv', 'S', "
      "'/s')",
      "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (1, 1, 1, 'Alien')",
      "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 2, 'Lost')",
      "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)",
      "INSERT INTO episodes (id, season_id, show_id, number) VALUES (1, 1, 1, 1)",
      "INSERT INTO watch_state (user_id, item_type, item_id, updated_at) VALUES"
      " (1, 'movie', 1, '2024-01-01T00:00:00.000Z'), (1, 'movie', 99, '2024-01-02T00:00:00.000Z'),"
      " (1, 'episode', 1, '2024-01-03T00:00:00.000Z'), (1, 'episode', 98, "
      "'2024-01-04T00:00:00.000Z')"},
     {{"SELECT item_type, item_id FROM watch_state ORDER BY updated_at", "movie|1\nepisode|1"},
      {"SELECT user_id, item_type, item_id, owner, revision, coalesce(import_run, 'NULL'), "
       "updated_at"
       " FROM watch_guards ORDER BY updated_at",
       "1|movie|1|local|1|NULL|2024-01-01T00:00:00.000Z\n1|episode|1|local|1|NULL|2024-01-03T00:00:"
       "00.000Z"},
      {"SELECT singleton, last FROM watch_revision", "1|1"}}},

    {"25: service keys leave stored match errors",
     25,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m')",
      "INSERT INTO media_files (id, library_id, path, size, mtime, match_error) VALUES"
      " (1, 1, '/m/1', 1, 'x', 'tmdb: search: Get "
      "\"https://api.themoviedb.org/3/search/movie?api_key=SECRET&query=alien\": dial tcp: i/o "
      "timeout'),"
      " (2, 1, '/m/2', 1, 'x', 'tmdb: GET https://api.themoviedb.org/3/movie/1?api_key=SECRET "
      "failed'),"
      " (3, 1, '/m/3', 1, 'x', 'tmdb: status 404'),"
      " (4, 1, '/m/4', 1, 'x', NULL),"
      " (5, 1, '/m/5', 1, 'x', 'tmdb: ?api_key=SECRET in \"quotes\"'),"
      " (6, 1, '/m/6', 1, 'x', 'tmdb: Get \"https://x/a?api_key=SECRET')"},
     {{"SELECT id, coalesce(match_error, 'NULL') FROM media_files ORDER BY id",
       "1|tmdb: search: Get \"https://api.themoviedb.org/3/search/movie\": dial tcp: i/o timeout\n"
       "2|tmdb: request failed\n3|tmdb: status 404\n4|NULL\n5|tmdb: request failed\n6|tmdb: "
       "request failed"}}},

    {"35: every connection gets its own source epoch",
     35,
     {"INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id) VALUES"
      " (1, 'a', 'https://a', 1), (2, 'b', 'https://b', 1)"},
     {{"SELECT count(DISTINCT source_epoch), min(length(source_epoch)), sum(source_epoch GLOB "
       "'*[^0-9a-f]*')"
       " FROM plex_connections",
       "2|32|0"}}},

    {"42: arrivals are seeded and impossible marks cleared",
     42,
     {"INSERT INTO users (id, name, password_hash) VALUES (1, 'ada', 'h'), (2, 'bo', 'h')",
      "INSERT INTO libraries (id, type, name, path) VALUES (1, 'tv', 'A', '/a'), (2, 'tv', 'B', "
      "'/b')",
      "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 1, 700, 'Lost'), (2, 2, 700, "
      "'Lost')",
      "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1), (2, 2, 1)",
      "INSERT INTO episodes (id, season_id, show_id, number, air_date) VALUES"
      " (1, 1, 1, 1, '2004-09-22'), (2, 1, 1, 2, NULL), (3, 1, 1, 3, '2030-01-01'),"
      " (4, 1, 1, 4, '2024-03-01'), (5, 1, 1, 5, ''), (6, 2, 2, 1, '2004-09-22')",
      "INSERT INTO media_files (id, library_id, path, size, mtime, added_at, first_seen_at) VALUES"
      " (1, 1, '/a/e1', 1, 'x', '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z'),"
      " (2, 2, '/b/e1', 1, 'x', '2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z'),"
      " (3, 1, '/a/e2', 1, 'x', '', '2024-02-01T00:00:00.000Z')",
      "INSERT INTO episode_files (episode_id, media_file_id) VALUES (1, 1), (6, 2), (2, 3)",
      // Completed marks of 1 March: episode 3 had not aired and never had a
      // file; 4 aired that day; 5 has no air date but an imported mark; 2 had
      // a file. Person 2 only started episode 3.
      "INSERT INTO watch_state (user_id, item_type, item_id, completed, updated_at) VALUES"
      " (1, 'episode', 2, 1, '2024-03-01T10:00:00.000Z'), (1, 'episode', 3, 1, "
      "'2024-03-01T10:00:00.000Z'),"
      " (1, 'episode', 4, 1, '2024-03-01T10:00:00.000Z'), (1, 'episode', 5, 1, "
      "'2024-03-01T10:00:00.000Z'),"
      " (2, 'episode', 3, 0, '2024-03-01T10:00:00.000Z')",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, import_run) VALUES"
      " (1, 'episode', 2, 'local', 1, NULL), (1, 'episode', 3, 'local', 1, NULL),"
      " (1, 'episode', 4, 'local', 1, NULL), (1, 'episode', 5, 'import', 1, 7),"
      " (2, 'episode', 3, 'local', 1, NULL)"},
     {{"SELECT id, tmdb_id, season, number, episode_id, arrived_at, quiet FROM episode_arrivals "
       "ORDER BY id",
       "1|700|1|1|6|2024-01-02T00:00:00.000Z|1\n2|700|1|2|2|2024-02-01T00:00:00.000Z|1"},
      {"SELECT user_id, item_id FROM watch_state ORDER BY user_id, item_id", "1|2\n1|4\n1|5\n2|3"},
      {"SELECT user_id, item_id, owner FROM watch_guards ORDER BY user_id, item_id",
       "1|2|local\n1|4|local\n1|5|import\n2|3|local"}}},

    {"45: existing titles are indexed as the triggers would",
     45,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), (2, 'tv', 'S', "
      "'/s')",
      "INSERT INTO movies (id, library_id, tmdb_id, title, original_title) VALUES (5, 1, 557, "
      "'Spider-Man', 'Spider Man')",
      "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (3, 2, 1, 'Lost')",
      "INSERT INTO seasons (id, show_id, number) VALUES (1, 3, 1)",
      "INSERT INTO episodes (id, season_id, show_id, number, title) VALUES (8, 1, 3, 1, 'Pilot')"},
     {{"SELECT rowid, replace(replace(words, char(31), '_'), char(10), '/') FROM movies_search",
       "5|__Spider-Man/__Spider __Man/__SpiderMan/__Spider __Man"},
      {"SELECT rowid, title, coalesce(original_title, 'NULL'), replace(replace(words, char(31), "
       "'_'), char(10), '/')"
       " FROM shows_search",
       "3|Lost|NULL|__Lost/__"},
      {"SELECT rowid, title FROM episodes_search WHERE episodes_search MATCH 'pilot'", "8|Pilot"}}},

    {"51: recordings get their size and the listing's facts",
     51,
     {"INSERT INTO live_tv_sources (id, device_id, name, address, model, firmware, tuner_count) "
      "VALUES"
      " ('src', 'dev', 'Tuner', 'a', 'm', 'f', 2)",
      "INSERT INTO live_tv_channels (id, source_id, provider_key, number, name, stream_path, "
      "major, minor,"
      " last_seen_at) VALUES ('ch', 'src', 'k', '5.1', 'Five', '/v', 5, 1, 'x')",
      "INSERT INTO live_tv_programmes (id, channel_id, start_at, end_at, title, is_new, is_repeat, "
      "categories)"
      " VALUES ('p1', 'ch', 100, 200, 'News', 1, 0, '[\"News\",\"Sport\"]'),"
      " ('p2', 'ch', 200, 300, 'Film', 0, 1, '[]')",
      "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, programme_id, start_at, "
      "end_at,"
      " priority, state, section, data, created_at, updated_at) VALUES"
      " ('r1', 'src', 'ch', '5.1', 'p1', 100, 200, 0, 'done', 's', "
      "'{\"bytes\":1234,\"title\":\"News\"}', 1, 1),"
      " ('r2', 'src', 'ch', '5.1', 'p2', 200, 300, 0, 'done', 's', '{}', 1, 1),"
      " ('r3', 'src', 'ch', '5.1', '', 100, 200, 0, 'done', 's', '{\"bytes\":\"55\"}', 1, 1),"
      " ('r4', 'src', 'ch', '5.1', 'gone', 100, 200, 0, 'done', 's', '{\"bytes\":null}', 1, 1),"
      " ('r5', 'src', 'ch', '5.1', 'p1', 100, 200, 0, 'done', 's', 'not json', 1, 1)"},
     {{"SELECT id, bytes, data FROM live_tv_recordings ORDER BY id",
       "r1|1234|{\"bytes\":1234,\"title\":\"News\",\"new\":true,\"repeat\":false,\"categories\":["
       "\"News\",\"Sport\"]}\n"
       "r2|0|{\"new\":false,\"repeat\":true,\"categories\":[]}\n"
       "r3|55|{\"bytes\":\"55\"}\n"
       "r4|0|{\"bytes\":null}\n"
       "r5|0|not json"}}},

    {"55: every library's own folder becomes its first folder, once",
     55,
     {"INSERT INTO libraries (id, type, name, path, last_scanned_at, last_scan_error, "
      "last_scan_error_at) VALUES"
      " (1, 'movie', 'M', '/m', '2024-01-01T00:00:00.000Z', 'unmounted', "
      "'2024-01-02T00:00:00.000Z'),"
      " (2, 'tv', 'S', '/s', NULL, NULL, NULL)"},
     {{"SELECT library_id, path, position, coalesce(last_scanned_at, 'NULL'), "
       "coalesce(last_scan_error, 'NULL'),"
       " coalesce(last_scan_error_at, 'NULL') FROM library_folders ORDER BY id",
       "1|/m|0|2024-01-01T00:00:00.000Z|unmounted|2024-01-02T00:00:00.000Z\n2|/"
       "s|0|NULL|NULL|NULL"}}},

    {"61: the one AI settings row, at its defaults",
     61,
     {},
     {{"SELECT id, enabled, turned_on_at, own_keys, monthly_tokens, share_percent, "
       "limit_reached_at FROM ai_settings",
       "1|0||1|5000000|20|"}}},
};

TEST(Migrations, DataSteps) {
  for (const StepCase& c : kDataSteps) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), c.version - 1));
    run_all(db, c.before);
    if (::testing::Test::HasFatalFailure()) return;
    Status st = migrate_to(db.ctx(), db.pool(), c.version);
    ASSERT_TRUE(st) << st.error().message();
    expect_checks(db, c.checks);
    // The later scripts carry the result on without failing.
    st = migrate(db.ctx(), db.pool());
    ASSERT_TRUE(st) << st.error().message();
  }
}

// Down directions that do more than drop: the fixture is written at the
// version, which is then undone.
const StepCase kDownSteps[] = {
    {"41: TMDB's own poster comes back where an admin's choice was shown",
     41,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m')",
      "INSERT INTO movies (id, library_id, tmdb_id, title, poster_path, poster_tmdb, "
      "poster_source) VALUES"
      " (1, 1, 1, 'A', '/artwork/a.jpg', '/tmdb/a.jpg', 'upload'), (2, 1, 2, 'B', '/tmdb/b.jpg', "
      "NULL, '')"},
     {{"SELECT id, poster_path FROM movies ORDER BY id", "1|/tmdb/a.jpg\n2|/tmdb/b.jpg"}}},

    {"38: trailer rows go with the columns that mark them",
     38,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m')",
      "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (1, 1, 1, 'A')",
      "INSERT INTO media_files (id, library_id, path, size, mtime, movie_id) VALUES (1, 1, "
      "'/m/a.mkv', 1, 'x', 1)",
      "INSERT INTO media_files (id, library_id, path, size, mtime, extra_kind, extra_of) VALUES"
      " (2, 1, '/m/a-trailer.mkv', 1, 'x', 'trailer', 1)"},
     {{"SELECT group_concat(path) FROM media_files", "/m/a.mkv"},
      {"SELECT sql FROM sqlite_schema WHERE name = 'media_files_match_idx'",
       "CREATE INDEX media_files_match_idx ON media_files (library_id, match_status)"}}},

    {"51: the listing's facts leave recording data",
     51,
     {"INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
      "priority, state,"
      " section, data, created_at, updated_at, bytes) VALUES ('r1', 's', 'c', '1', 1, 2, 0, "
      "'done', 's',"
      " '{\"a\":1,\"new\":true,\"repeat\":false,\"categories\":[\"News\"]}', 1, 1, 5)"},
     {{"SELECT data FROM live_tv_recordings", "{\"a\":1}"}}},

    {"55: each library keeps its first folder only",
     55,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m')",
      "INSERT INTO library_folders (library_id, path, position) VALUES (1, '/m2', 1)"},
     {{"SELECT path FROM libraries", "/m"},
      {"SELECT count(*) FROM sqlite_schema WHERE name IN ('library_folders', "
       "'libraries_first_folder')",
       "0"}}},
};

TEST(Migrations, DownStepsThatChangeData) {
  for (const StepCase& c : kDownSteps) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), c.version));
    run_all(db, c.before);
    if (::testing::Test::HasFatalFailure()) return;
    Status st = migrate_down_to(db.ctx(), db.pool(), c.version - 1);
    ASSERT_TRUE(st) << st.error().message();
    expect_checks(db, c.checks);
  }
}

// What every trigger and constraint case starts from, on the newest schema.
const std::vector<const char*> kBase = {
    "INSERT INTO users (id, name, password_hash, is_admin) VALUES (1, 'ada', 'h', 1), (2, 'bo', "
    "'h', 0),"
    " (3, 'cy', 'h', 1)",
    "INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'Movies', '/media/movies'),"
    " (2, 'tv', 'Shows', '/media/shows')",
    "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES (1, 1, 601, 'E.T.'), (2, 1, 348, "
    "'Alien')",
    "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 4607, 'Lost')",
    "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)",
    "INSERT INTO episodes (id, season_id, show_id, number, title) VALUES (1, 1, 1, 1, 'Pilot'),"
    " (2, 1, 1, 2, 'Pilot II')",
    "INSERT INTO media_files (id, library_id, path, size, mtime, movie_id) VALUES"
    " (1, 2, '/media/shows/Lost/s01e01.mkv', 10, '2024-01-01T00:00:00.000Z', NULL),"
    " (2, 1, '/media/movies/Alien/alien.mkv', 20, '2024-01-01T00:00:00.000Z', 2)",
    "INSERT INTO episode_files (episode_id, media_file_id) VALUES (1, 1)",
    "INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id, authorized_by, "
    "enabled_by,"
    " sync_enabled, next_sync_at, history_cursor_user, history_cursor_section) VALUES"
    " (1, 'pms-1', 'https://pms.lan:32400', 11, 1, 1, 1, '2030-01-01T00:00:00.000Z', 3, 4)",
};

struct TriggerCase {
  const char* name;
  std::vector<const char*> setup;
  const char* action;
  const char* error;  // part of the action's error; null when it must work
  std::vector<Check> checks;
};

const char* const kPlays =
    "INSERT INTO history_items (id, item_type, item_id, movie_id, title) VALUES (1, 'movie', 2, 2, "
    "'Alien')";
const char* const kTwoPlays =
    "INSERT INTO plays (id, public_id, user_id, user_name, history_item_id, media_file_id, "
    "item_type, started_at,"
    " last_seen_at, mode, local_day, local_hour, local_weekday) VALUES"
    " (1, 'play-ada', 1, 'ada', 1, 2, 'movie', 't', 't', 'direct', '2024-01-01', 20, 1),"
    " (2, 'play-bo', 2, 'bo', 1, 2, 'movie', 't', 't', 'transcode', '2024-01-01', 21, 1)";
const char* const kPlayLogs =
    "INSERT INTO play_log_plays (play, started_at, next_n) VALUES ('play-ada', 't', 2), "
    "('play-bo', 't', 3)";
const char* const kPlayLogLines =
    "INSERT INTO play_log_lines (play, n, at, area, line) VALUES ('play-ada', 1, 't', 'hls', "
    "'start'),"
    " ('play-bo', 1, 't', 'hls', 'start'), ('play-bo', 2, 't', 'hls', 'stall')";
const char* const kGenerationRow =
    "SELECT generation, sync_enabled, next_sync_at, history_cursor_user, history_cursor_section,"
    " coalesce(authorized_by, 'NULL'), coalesce(enabled_by, 'NULL') FROM plex_connections WHERE id "
    "= 1";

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

TEST(Schema, Triggers) {
  for (const TriggerCase& c : kTriggerCases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate(db.ctx(), db.pool()));
    run_all(db, kBase);
    run_all(db, c.setup);
    if (::testing::Test::HasFatalFailure()) return;
    Status st = db.exec(c.action);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << c.action << "\n" << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.action << " should fail with " << c.error;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    expect_checks(db, c.checks);
    EXPECT_EQ(db.text("SELECT count(*) FROM pragma_foreign_key_check").value_or("?"), "0");
  }
}

// Rows the schema refuses, and their near neighbours that it takes.
struct ConstraintCase {
  const char* name;
  std::vector<const char*> setup;
  const char* sql;
  const char* error;  // part of the error; null when the row must be taken
};

const ConstraintCase kConstraintCases[] = {
    {"file status outside present and missing",
     {},
     "INSERT INTO media_files (library_id, path, size, mtime, status) VALUES (1, '/x', 1, 'x', "
     "'gone')",
     "CHECK constraint failed"},
    {"match status outside the four",
     {},
     "INSERT INTO media_files (library_id, path, size, mtime, match_status) VALUES (1, '/x', 1, "
     "'x', 'maybe')",
     "CHECK constraint failed"},
    {"library type outside movie and tv",
     {},
     "INSERT INTO libraries (type, name, path) VALUES ('music', 'x', '/x')",
     "CHECK constraint failed"},
    {"a user name differing only in case",
     {},
     "INSERT INTO users (id, name, password_hash) VALUES (10, 'ADA', 'h')",
     "UNIQUE constraint failed"},
    {"a third cast row at a taken billing",
     {"INSERT INTO movie_cast (movie_id, billing, person_id, name) VALUES (1, 0, 7, 'Pat'), (1, 1, "
      "7, 'Pat')"},
     "INSERT INTO movie_cast (movie_id, billing, person_id, name) VALUES (1, 1, 8, 'Sam')",
     "UNIQUE constraint failed"},
    {"a shared subtitle timing of 0",
     {},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES "
     "(NULL, 1, 's2', 0, 10)",
     "CHECK constraint failed"},
    {"a person's own timing of 0",
     {},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES (2, "
     "1, 's2', 0, 10)",
     nullptr},
    {"a second shared timing for one track",
     {"INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES "
      "(NULL, 1, 's2', 500, 10)"},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES "
     "(NULL, 1, 's2', 700, 10)",
     "UNIQUE constraint failed"},
    {"a second person's timing for the same track",
     {"INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES (1, "
      "1, 's2', 500, 10)"},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES (2, "
     "1, 's2', 500, 10)",
     nullptr},
    {"a timing beyond a minute",
     {},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES (2, "
     "1, 's2', 60001, 10)",
     "CHECK constraint failed"},
    {"a timing of minus a minute and a millisecond",
     {},
     "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, file_size) VALUES (2, "
     "1, 's2', -60001, 10)",
     "CHECK constraint failed"},
    {"review scores for kind tv",
     {},
     "INSERT INTO title_ratings (media_type, tmdb_id, source, value, score) VALUES ('tv', 1, "
     "'imdb', 7.8, 78)",
     "CHECK constraint failed"},
    {"an import guard without its run",
     {},
     "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) VALUES (2, 'movie', "
     "1, 'import', 1)",
     "CHECK constraint failed"},
    {"a local guard with a run",
     {},
     "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, import_run) VALUES"
     " (2, 'movie', 1, 'local', 1, 4)",
     "CHECK constraint failed"},
    {"a title saved twice to a watchlist",
     {"INSERT INTO media_lists (id, owner_id, screen, name, source_kind, media_type) VALUES"
      " (1, 2, 'home', 'W', 'watchlist', 'all')",
      "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, added_at) VALUES (1, 0, "
      "'movie', 9, 't')"},
     "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, added_at) VALUES (1, 1, "
     "'movie', 9, 't')",
     "UNIQUE constraint failed"},
    {"a title twice in an imported list",
     {"INSERT INTO media_lists (id, screen, name, source_kind, media_type) VALUES (1, 'home', 'I', "
      "'import', 'all')",
      "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id) VALUES (1, 0, 'movie', "
      "9)"},
     "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id) VALUES (1, 1, 'movie', "
     "9)",
     nullptr},
    {"a quality limit outside the list",
     {},
     "INSERT INTO user_limits (user_id, max_quality) VALUES (2, '8K')",
     "CHECK constraint failed"},
    {"a second AI settings row",
     {},
     "INSERT INTO ai_settings (id) VALUES (2)",
     "CHECK constraint failed"},
    {"a share of 0 percent",
     {},
     "UPDATE ai_settings SET share_percent = 0",
     "CHECK constraint failed"},
    {"a share of 101 percent",
     {},
     "UPDATE ai_settings SET share_percent = 101",
     "CHECK constraint failed"},
    {"a negative monthly token limit",
     {},
     "UPDATE ai_settings SET monthly_tokens = -1",
     "CHECK constraint failed"},
    {"a second server key",
     {"INSERT INTO ai_keys (whose, key_ref, provider, model, model_name, added_at) VALUES"
      " ('server', 'k1', 'openai', 'm', 'M', 't')"},
     "INSERT INTO ai_keys (whose, key_ref, provider, model, model_name, added_at) VALUES"
     " ('server', 'k2', 'openai', 'm', 'M', 't')",
     "UNIQUE constraint failed"},
    {"an own key without its person",
     {},
     "INSERT INTO ai_keys (whose, key_ref, provider, model, model_name, added_at) VALUES"
     " ('own', 'k1', 'openai', 'm', 'M', 't')",
     "CHECK constraint failed"},
    {"a server key with a person",
     {},
     "INSERT INTO ai_keys (whose, user_id, key_ref, provider, model, model_name, added_at) VALUES"
     " ('server', 2, 'k1', 'openai', 'm', 'M', 't')",
     "CHECK constraint failed"},
    {"a second own key of one person",
     {"INSERT INTO ai_keys (whose, user_id, key_ref, provider, model, model_name, added_at) VALUES"
      " ('own', 2, 'k1', 'openai', 'm', 'M', 't')"},
     "INSERT INTO ai_keys (whose, user_id, key_ref, provider, model, model_name, added_at) VALUES"
     " ('own', 2, 'k2', 'google', 'm', 'M', 't')",
     "UNIQUE constraint failed"},
    {"a second queued Plex run for one connection",
     {"INSERT INTO plex_sync_runs (connection_id, generation, machine_identifier, source_epoch, "
      "status, started_at)"
      " VALUES (1, 1, 'pms-1', 'e', 'running', 't'), (1, 1, 'pms-1', 'e', 'complete', 't')"},
     "INSERT INTO plex_sync_runs (connection_id, generation, machine_identifier, source_epoch, "
     "status, started_at)"
     " VALUES (1, 1, 'pms-1', 'e', 'queued', 't')",
     "UNIQUE constraint failed"},
    {"a second waiting send of one mark",
     {"INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id, "
      "kind, revision,"
      " changed_at, queued_at, due_at, status) VALUES (1, 2, 55, 'movie', 1, 'mark', 1, 't', 't', "
      "'t', 'waiting'),"
      " (1, 2, 55, 'movie', 1, 'mark', 1, 't', 't', 't', 'done')"},
     "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id, kind, "
     "revision,"
     " changed_at, queued_at, due_at) VALUES (1, 2, 55, 'movie', 1, 'play', 2, 't', 't', 't')",
     "UNIQUE constraint failed"},
    {"a tuner with 33 tuners",
     {},
     "INSERT INTO live_tv_sources (id, device_id, name, address, model, firmware, tuner_count) "
     "VALUES"
     " ('s', 'd', 'n', 'a', 'm', 'f', 33)",
     "CHECK constraint failed"},
    {"a tuner with no tuner",
     {},
     "INSERT INTO live_tv_sources (id, device_id, name, address, model, firmware, tuner_count) "
     "VALUES"
     " ('s', 'd', 'n', 'a', 'm', 'f', 0)",
     "CHECK constraint failed"},
    {"a recording that ends at its start",
     {},
     "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
     "priority, state,"
     " section, data, created_at, updated_at) VALUES ('r', 's', 'c', '1', 100, 100, 0, "
     "'scheduled', 's', '{}', 1, 1)",
     "CHECK constraint failed"},
    {"two recordings of one file",
     {"INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
      "priority, state,"
      " section, path, data, created_at, updated_at) VALUES ('r1', 's', 'c', '1', 1, 2, 0, 'done', "
      "'s', '/rec/a.ts',"
      " '{}', 1, 1), ('r2', 's', 'c', '1', 1, 2, 0, 'done', 's', NULL, '{}', 1, 1)"},
     "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
     "priority, state,"
     " section, path, data, created_at, updated_at) VALUES ('r3', 's', 'c', '1', 1, 2, 0, 'done', "
     "'s', '/rec/a.ts',"
     " '{}', 1, 1)",
     "UNIQUE constraint failed"},
    {"a negative position in a recording",
     {"INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
      "priority, state,"
      " section, data, created_at, updated_at) VALUES ('r1', 's', 'c', '1', 1, 2, 0, 'done', 's', "
      "'{}', 1, 1)"},
     "INSERT INTO live_tv_recording_progress (recording_id, user_id, position_ms, duration_ms, "
     "updated_at)"
     " VALUES ('r1', 2, -1, 10, 1)",
     "CHECK constraint failed"},
};

TEST(Schema, Constraints) {
  for (const ConstraintCase& c : kConstraintCases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate(db.ctx(), db.pool()));
    run_all(db, kBase);
    run_all(db, c.setup);
    if (::testing::Test::HasFatalFailure()) return;
    Status st = db.exec(c.sql);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << "should fail with " << c.error;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace vc::db
