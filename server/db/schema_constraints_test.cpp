// Tests of the rows the newest schema refuses and the near neighbours it
// takes.
#include <gtest/gtest.h>

#include <vector>

#include "db/migrate.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

using namespace schema_testing;

// Rows the schema refuses, and their near neighbours that it takes.
struct ConstraintCase {
  // Goes into SCOPED_TRACE, so a failure says which case of the table it belongs to.
  const char* name;
  // Statements run in order after kBase and before sql. Many of them also hold the accepted
  // neighbour: two rows that differ in the one respect the rule looks at, so the refusal that
  // follows can be pinned on that rule.
  std::vector<const char*> setup;
  // The one statement under test, and the only one whose status is compared with the expected
  // error.
  const char* sql;
  // Matched as a substring, so "CHECK constraint failed" fits a refusal by whichever CHECK of the
  // table. A new case should therefore break exactly one rule and be valid in every other column,
  // or it can pass for the wrong reason.
  const char* error;  // part of the error; null when the row must be taken
};

// Several cases mark where a rule ends. One person may fill billings 0 and 1 of a movie, but
// nobody else can take billing 1 again. A running and a complete Plex run stand side by side, yet
// a queued one beside them is refused. A waiting send blocks another even with a different kind
// and revision, while a done one does not. SQLite treats NULLs as distinct in a plain unique key,
// so refusing the second shared timing, whose user_id is NULL, needs a rule that covers those
// rows. Timings are refused at 60001 and -60001, one millisecond past a minute.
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

// Takes each case through the same steps: a new database at the newest version, the common rows,
// the case's own rows, then the statement under test. Cases with an empty setup depend on the
// common rows alone; the refused name 'ADA', for example, needs a user whose name differs only in
// case to be there already.
TEST(Schema, Constraints) {
  for (const ConstraintCase& c : kConstraintCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that every case starts from an empty database. Cases reuse the
    // same keys, such as media_lists id 1 and the key_ref 'k1', and would collide if they shared
    // one.
    TestDb db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(migrate(db.ctx(), db.pool()));
    // The common rows come first because the statements of a case refer to ids they do not insert
    // themselves, such as user 2, movie 1 and file 1.
    run_all(db, kBase);
    run_all(db, c.setup);
    // A fatal failure inside a helper leaves only that helper, not this body, so it has to be
    // asked for here. Without the check the statement would run on incomplete rows and could be
    // refused for another reason. Returning ends the whole test, so later cases do not run.
    if (::testing::Test::HasFatalFailure()) return;
    // Kept as a status instead of being asserted at once, since a failure is the wanted result for
    // most cases.
    Status st = db.exec(c.sql);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a status that holds success.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Has to be fatal: the next line reads st.error(), which exists only when the statement
      // failed. A row that is wrongly accepted therefore ends the test, with the later cases left
      // unrun.
      ASSERT_FALSE(st) << "should fail with " << c.error;
      // Not fatal, so a refusal with another message is recorded and the loop goes on to the next
      // case. The full message is printed, which shows the constraint that answered instead.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace vc::db
