// Tests of the migration scripts that change data on the way up or down.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "db/migrate.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

using namespace schema_testing;

// A data step: the database is brought to the version before, given the
// fixture, then taken through the script; the checks read the result.
struct StepCase {
  // Shown only as trace text when a check fails; the number it opens with is prose and picks no
  // script. Two cases can share a version, as the pair for 19 does (one with accounts, one
  // without), so the words after the number have to tell them apart.
  const char* name;
  // The upper side of the one step under test, for both tables of cases. With 7, DataSteps builds
  // the schema to 6, fills it and runs script 7; with 41, DownStepsThatChangeData builds to 41,
  // fills it and goes back to 40. The fixture and the queries have to match the schema on their
  // own side of that step, so changing this number alone breaks a case.
  int64_t version;
  // SQL run in list order, with a referenced row ahead of the rows that name it (library, then
  // show, season, episode). The columns must exist at the version where the fixture is written:
  // the upward case for 51 inserts recordings without `bytes`, which the script fills, while the
  // downward case for 51 names `bytes` because its schema already has it. An empty list is valid
  // and tests what a script does with no rows, as the second case for 19 and the case for 61 do.
  // The pointers are to string literals, so they stay valid for the whole run.
  std::vector<const char*> before;
  // Each entry pairs a query with its whole result as text: columns joined by '|', rows by a
  // newline, with none after the last row. An empty column still keeps its bar, so
  // `1|0||1|5000000|20|` is seven columns, the third and seventh of them empty. Where NULL must be
  // told from an empty string, the query itself turns it into the word NULL with coalesce.
  std::vector<Check> checks;
};

// Cases don't build on one another, so ids repeat freely and order carries no meaning. Generated
// values can't be written down in advance, so 14 and 35 check their shape: `3|16|16|0` means three
// distinct ids, shortest and longest both 16 characters, none with a character outside lowercase
// hex. Case 16 dates its files relative to now, since its outcome depends on their age; the
// offsets differ by hours or days, so the moment between writing the fixture and running the
// script can't tip a result.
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

    {"98: the kept tag counts and checked titles start from the rows already stored",
     98,
     {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), (2, 'tv', 'S', "
      "'/s')",
      "INSERT INTO movies (id, library_id, tmdb_id, title, related_checked_at) VALUES"
      " (1, 1, 348, 'Alien', '2024-01-01T00:00:00.000Z'), (2, 1, 679, 'Aliens', "
      "'2024-01-01T00:00:00.000Z'), (3, 1, 8077, 'Alien 3', NULL)",
      "INSERT INTO shows (id, library_id, tmdb_id, title, related_checked_at) VALUES"
      " (1, 2, 5100, 'Night Desk', '2024-01-01T00:00:00.000Z'), (2, 2, 5200, 'Split Harbour', "
      "NULL)",
      "INSERT INTO movie_tags (movie_id, kind, value, rank) VALUES"
      " (1, 'keyword', '1', 0), (1, 'genre', 'Horror', 0), (1, 'language', 'en', 0),"
      " (1, 'rec', '679', 0), (1, 'person', '5', 0), (1, 'director', '578', 0),"
      " (2, 'keyword', '1', 0), (2, 'genre', 'Action', 0), (2, 'language', 'en', 0)",
      "INSERT INTO show_tags (show_id, kind, value, rank) VALUES"
      " (1, 'keyword', '818', 0), (1, 'genre', 'Talk', 0), (1, 'creator', '9813', 0)"},
     {{"SELECT kind, value, titles FROM movie_tag_counts ORDER BY kind, value",
       "genre|Action|1\ngenre|Horror|1\nkeyword|1|2\nlanguage|en|2"},
      {"SELECT kind, value, titles FROM show_tag_counts ORDER BY kind, value",
       "genre|Talk|1\nkeyword|818|1"},
      {"SELECT kind, titles FROM related_checked_titles ORDER BY kind", "movie|2\nshow|1"}}},

    {"302: the marks still pending become their servers' waiting rows, oldest first",
     302,
     {"INSERT INTO users (id, name, password_hash) VALUES (1, 'ada', 'h')",
      "INSERT INTO plex_connections (id, machine_identifier, origin, owner_plex_id) VALUES"
      " (1, 'm1', 'https://a.test', 1), (2, 'm2', 'https://b.test', 1)",
      "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id, "
      "kind, revision, changed_at, queued_at, due_at) VALUES (1, 1, 11, 'movie', 5, 'play', 1, "
      "'t1', 't1', 'd1')",
      "INSERT INTO plex_send_marks (user_id, item_type, item_id, kind, revision, changed_at, "
      "queued_at, due_at, servers) VALUES"
      " (1, 'movie', 5, 'mark', 2, 't2', 't2', 'd2', '[[1,11],[2,12],[9,19]]'),"
      " (1, 'episode', 7, 'play', 3, 't3', 't3', 'd3', '[[2,12]]')"},
     {{"SELECT connection_id, plex_user_id, item_type, item_id, kind, revision, due_at, status "
       "FROM plex_send_queue ORDER BY id",
       "1|11|movie|5|mark|2|d2|waiting\n2|12|movie|5|mark|2|d2|waiting\n"
       "2|12|episode|7|play|3|d3|waiting"},
      {"SELECT count(*) FROM plex_send_marks", "0"},
      {"SELECT send_marks FROM watch_revision", "0"}}},
};

// Takes each case up through its script in a database of its own: build the schema to one version
// below, write the rows, run the one script, compare, then run the remaining scripts over the same
// rows. The order matters, because rows written after the script would never pass through its data
// change, and the test would prove nothing about it.
TEST(Migrations, DataSteps) {
  // A fatal assertion returns from the whole test function, not just from this iteration, so the
  // first case that fails that way hides the results of the cases after it.
  for (const StepCase& c : kDataSteps) {
    // The trace lasts until the end of the iteration, so a failure carries the name of its own
    // case and not those before it. It also covers failures raised inside run_all and
    // expect_checks, whose own line numbers would not say which case was running.
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that every case starts from a new object and the last one is
    // destroyed first. Many fixtures insert library 1 or user 1 with fixed ids, and a schema
    // already taken to the newest version could not serve as the starting point for the next case.
    TestDb db;
    ASSERT_TRUE(db.open());
    // Stops one short of the script under test, so its tables still have the old shape and hold no
    // fixture rows yet. For 98 this means 97: movies and their tags can be stored, and the counts
    // the script must derive from them are still to be made.
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), c.version - 1));
    // These rows are the script's input, chosen so that the branches give different answers. In
    // case 7, file 1 has a disk date of 2020 and a sighting in 2024, so 2020 wins; file 2 has 2025
    // against 2024, so 2024 wins. In case 19 the highest user id is 7, but the daily totals name 9
    // and the monthly ones 4, so the sequence has to start from 9.
    run_all(db, c.before);
    // A fatal assertion inside a helper leaves only that helper, so control would come back here
    // and the script would run on a half-written fixture. The flag covers the whole test so far,
    // not just the last call, so a fatal failure in an earlier case's checks would also stop the
    // loop here.
    if (::testing::Test::HasFatalFailure()) return;
    // One version further, so only the script under test touches the fixture. In case 302 the mark
    // for movie 5 lists `[[1,11],[2,12],[9,19]]`: the pair for connection 1 replaces the queued
    // play of revision 1 with the mark of revision 2, the pair for connection 2 becomes a new row,
    // and 9 gives none, having no connection row. The episode's mark of revision 3 follows, which
    // makes three rows in revision order.
    Status st = migrate_to(db.ctx(), db.pool(), c.version);
    // The streamed part is evaluated only when the assertion fails, so the error is read only from
    // a failed status. A script that fails ends the test here, before the checks can report
    // misleading differences.
    ASSERT_TRUE(st) << st.error().message();
    // Read before any later script runs, since the expected text describes the tables as this
    // version leaves them. In case 98, keyword 1 is on two movies and so counts 2, the rec, person
    // and director tags get no count, and movie 3, with no check date, is left out of `movie|2`.
    // In case 42, show 700 is in two libraries: its first episode arrives on 2 January, the
    // earlier of the two files' dates, and its second takes the first sighting because that file's
    // added date is empty.
    expect_checks(db, c.checks);
    // The later scripts carry the result on without failing.
    st = migrate(db.ctx(), db.pool());
    // Only success is asserted here; the rows are not compared again, because later scripts may
    // change them. The run still adds something an empty database can't show: the scripts after
    // this one meet tables with rows in them, including odd ones such as the recording in case 51
    // whose data is not JSON.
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

    {"302: a mark pending on a guard goes back to the pending marks' table",
     302,
     {"INSERT INTO users (id, name, password_hash) VALUES (1, 'ada', 'h')",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) VALUES"
      " (1, 'movie', 4, 'local', 1)",
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, send_kind, "
      "send_revision, send_changed_at, send_queued_at, send_due_at, send_servers, send_order) "
      "VALUES (1, 'movie', 5, 'local', 2, 'mark', 2, 't2', 't2', 'd2', '[[1,11]]', 1)"},
     {{"SELECT user_id, item_type, item_id, kind, revision, changed_at, due_at, servers "
       "FROM plex_send_marks",
       "1|movie|5|mark|2|t2|d2|[[1,11]]"},
      {"SELECT count(*) FROM watch_guards", "2"}}},
};

// Mirrors DataSteps in the other direction, with two differences: the fixture is written at the
// case's own version, where the columns to be undone exist, and nothing is migrated after the
// checks, so they read the final state of the database.
TEST(Migrations, DownStepsThatChangeData) {
  for (const StepCase& c : kDownSteps) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_TRUE(db.open());
    // The up scripts run while the database has no fixture rows, so any data change they make has
    // nothing of the case to work on. What the down step meets is exactly what the fixture writes
    // next, plus whatever the schema itself adds, such as triggers firing on the inserts.
    ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), c.version));
    // Rows here use columns that are gone one version lower, such as `poster_tmdb` for 41,
    // `extra_kind` for 38 and `send_kind` for 302. Most cases also hold a row or value that must
    // survive, so a script that deletes too much fails as surely as one that deletes too little.
    run_all(db, c.before);
    // Needed for the same reason as in DataSteps: without it, a fixture statement that failed
    // fatally in the helper would be followed by the down step on incomplete rows.
    if (::testing::Test::HasFatalFailure()) return;
    // The target is the version to end at, so `c.version - 1` undoes exactly one script and a
    // failure belongs to that one. For 302 the guard of movie 5 carries a pending mark and yields
    // one row in the marks' table, while the guard of movie 4 has none and yields nothing; both
    // guards stay, hence the count of 2.
    Status st = migrate_down_to(db.ctx(), db.pool(), c.version - 1);
    ASSERT_TRUE(st) << st.error().message();
    // The queries may use only what exists one version lower, so removed tables are looked up by
    // name in `sqlite_schema`, where a count of 0 proves they are gone; selecting from them would
    // be an error. In case 41, movie 1 gets `/tmdb/a.jpg` back from `poster_tmdb`, while movie 2,
    // where that column is NULL, keeps the path it had.
    expect_checks(db, c.checks);
  }
}

}  // namespace
}  // namespace vc::db
