/*
 * Exercises the migration runner against real SQLite files: reading scripts, applying and undoing
 * them, failure, cancellation, concurrent runs and taking a prebuilt image. Small scripts declared
 * here build on one another, so kPets needs the tables of kInit and kBroken fails only once kPets
 * has run. Most tests hand such scripts to migrate, migrate_to or migrate_down_to, then look at
 * the outcome through current_version and plain queries on the same pool. The image tests use the
 * embedded scripts instead and compare whole databases as sorted lines of text.
 */
#include "db/migrate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "db/migrated_image.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

// Gives three up statements and three down statements. The spaces after the semicolon of the log
// table are deliberate: if they counted, that statement would run on into the trigger. The
// trigger's own lines end in semicolons too, so only the begin and end markers keep it in one
// piece.
constexpr ScriptFile kInit{"00001_init.sql", R"(-- The first script.
-- +up
CREATE TABLE people (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE log (id INTEGER PRIMARY KEY, line TEXT NOT NULL);   
-- +begin
CREATE TRIGGER people_log AFTER INSERT ON people BEGIN
  INSERT INTO log (line) VALUES ('added ' || NEW.name);
  INSERT INTO log (line) VALUES ('; not the end;');
END;
-- +end

-- +down
DROP TRIGGER people_log;
DROP TABLE log;
DROP TABLE people;
)"};

// Inserting 'ada' fires the trigger from kInit, which leaves two rows in log. The name is unique
// in people, so running this script twice, or kBroken after it, fails on that insert.
constexpr ScriptFile kPets{"00002_pets.sql", R"(-- +up
CREATE TABLE pets (id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  name TEXT NOT NULL);
INSERT INTO people (name) VALUES ('ada');

-- +down
DROP TABLE pets;
DELETE FROM people WHERE name = 'ada';
)"};

// Fails half-way: its first statement must not survive.
constexpr ScriptFile kBroken{"00004_broken.sql", R"(-- +up
ALTER TABLE people ADD COLUMN age INTEGER;
INSERT INTO people (name) VALUES ('ada');
-- +down
)"};

// Version 5 leaves a gap after 2, so tests can tell the highest applied version from the number of
// scripts applied.
constexpr ScriptFile kLater{"00005_later.sql", R"(-- +up
CREATE TABLE later (id INTEGER PRIMARY KEY);
-- +down
DROP TABLE later;
)"};

// Gives each test an empty database file in a directory of its own. Members are destroyed in
// reverse order, so the pool goes before the directory that holds its file; keep pool_ declared
// after dir_.
class MigrateTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use pool_
  // without checking it.
  void SetUp() override {
    auto p = open_busy(dir_.file("m.db"), 5s);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
  }
  int64_t version() { return *current_version(ctx_, *pool_); }
  bool has_table(std::string_view name) {
    // The type filter matters, since sqlite_master also lists indexes and triggers.
    return *Queries(*pool_).query_one<int64_t>(
               ctx_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name) >
           0;
  }
  std::vector<std::string> log() {
    return *Queries(*pool_).query_all<std::string>(ctx_, "SELECT line FROM log ORDER BY id");
  }

  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(MigrateTest, ParsesDirectionsStatementsAndTriggerBodies) {
  // Passed newest first, so finding init at index 0 below shows that the result is ordered by
  // version and not by input.
  auto scripts = parse_scripts(std::array{kPets, kInit});
  ASSERT_TRUE(scripts) << scripts.error().message();
  ASSERT_EQ(scripts->size(), 2u);
  const Script& init = (*scripts)[0];
  EXPECT_EQ(init.version, 1);
  EXPECT_EQ(init.name, "init");
  EXPECT_FALSE(init.foreign_keys_off);
  ASSERT_EQ(init.up.size(), 3u);
  EXPECT_TRUE(init.up[0].starts_with("CREATE TABLE people ("));
  EXPECT_TRUE(init.up[0].ends_with(");"));
  EXPECT_TRUE(init.up[2].starts_with("CREATE TRIGGER"));
  EXPECT_TRUE(init.up[2].ends_with("END;"));
  EXPECT_EQ(init.down.size(), 3u);
  EXPECT_EQ((*scripts)[1].version, 2);
}

TEST_F(MigrateTest, RefusesBadScriptsAsAProviderError) {
  struct Case {
    const char* name;
    ScriptFile file;
    const char* want;
  };
  const Case cases[] = {
      {"short version", {"0001_init.sql", "-- +up\nSELECT 1;\n"}, "is not five digits"},
      {"no name", {"00001_.sql", "-- +up\nSELECT 1;\n"}, "is not five digits"},
      {"other ending", {"00001_init.txt", "-- +up\nSELECT 1;\n"}, "is not five digits"},
      {"no up marker", {"00001_init.sql", "SELECT 1;\n"}, "no -- +up marker"},
      {"unclosed block",
       {"00001_init.sql", "-- +up\n-- +begin\nSELECT 1;\n"},
       "-- +begin without -- +end"},
      {"missing semicolon",
       {"00001_init.sql", "-- +up\nSELECT 1\n-- +down\n"},
       "without a closing semicolon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through migrate and not parse_scripts, because the "migration provider: " prefix
    // belongs to the runner's error.
    Status st = migrate(ctx_, *pool_, std::array{c.file});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("migration provider: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  // kInit is sound by itself, yet version 0 afterwards shows it was not applied: all files are
  // read and checked before the first one runs.
  Status dup = migrate(ctx_, *pool_, std::array{kInit, ScriptFile{"00001_again.sql", "-- +up\n"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "migration provider: two scripts with version 1");
  EXPECT_EQ(version(), 0);
}

TEST_F(MigrateTest, AppliesInOrderOnceAndTriggerBodiesRunWhole) {
  const std::array files{kPets, kInit};  // out of order on purpose
  ASSERT_TRUE(migrate(ctx_, *pool_, files));
  EXPECT_EQ(version(), 2);
  // The trigger was sent as one statement, inner semicolons and all.
  EXPECT_EQ(log(), (std::vector<std::string>{"added ada", "; not the end;"}));
  // A rerun applies nothing: the data step would fail on the unique name.
  ASSERT_TRUE(migrate(ctx_, *pool_, files));
  EXPECT_EQ(log().size(), 2u);
  auto recorded = Queries(*pool_).query_all<int64_t>(
      ctx_, "SELECT version FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, (std::vector<int64_t>{1, 2}));
  // Foreign keys are on while scripts run and afterwards.
  EXPECT_FALSE(Queries(*pool_).exec(ctx_, "INSERT INTO pets (owner_id, name) VALUES (99, 'x')"));
}

TEST_F(MigrateTest, FailingScriptRollsBackAloneAndEarlierOnesStay) {
  // kBroken adds a column, then fails on the second 'ada'. kLater stands behind it to show that
  // the run stops at the first failure.
  Status st = migrate(ctx_, *pool_, std::array{kInit, kPets, kBroken, kLater});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("apply migrations: 00004_broken.sql: "))
      << st.error().message();
  // The kind of the SQLite error must survive the added script name, so that callers can still
  // test for it.
  EXPECT_TRUE(is_unique_violation(st.error()));
  EXPECT_EQ(version(), 2);
  // Not even the first statement of the failing script stays.
  auto cols = Queries(*pool_).query_one<int64_t>(
      ctx_, "SELECT count(*) FROM pragma_table_info('people') WHERE name = 'age'");
  EXPECT_EQ(*cols, 0);
  EXPECT_FALSE(has_table("later"));
  // The connection went back clean: a transaction begins at once.
  EXPECT_TRUE(Queries(*pool_).transaction(ctx_, [](const Queries&) { return ok(); }));
}

TEST_F(MigrateTest, OlderDatabaseGetsOnlyTheMissingScripts) {
  ASSERT_TRUE(migrate_to(ctx_, *pool_, 1, std::array{kInit, kPets, kLater}));
  EXPECT_EQ(version(), 1);
  EXPECT_FALSE(has_table("pets"));
  ASSERT_TRUE(migrate(ctx_, *pool_, std::array{kInit, kPets, kLater}));
  // Scripts 2 and 5 ran now, while 1 was skipped; running it again would fail because people
  // already exists.
  EXPECT_EQ(version(), 5);
  EXPECT_TRUE(has_table("pets"));
  EXPECT_TRUE(has_table("later"));
}

TEST_F(MigrateTest, TwoProcessesMigratingAtOnceApplyEachScriptOnce) {
  // Each pool stands for a server process on the same file; whichever reaches
  // a script second finds it recorded under the write lock and skips it.
  std::vector<ScriptFile> files{kInit, kPets, kLater};
  std::vector<std::string> names;
  for (int v = 10; v < 60; ++v) names.push_back(fmt::format("{:05}_step.sql", v));
  std::vector<std::string> texts;
  for (int v = 10; v < 60; ++v)
    texts.push_back(fmt::format("-- +up\nINSERT INTO people (name) VALUES ('p{}');\n", v));
  // A ScriptFile only views its strings. Both vectors are filled before any view is taken, as
  // growing them could move the strings and leave earlier views dangling, and both must outlive
  // files.
  for (size_t i = 0; i < names.size(); ++i) files.push_back({names[i], texts[i]});

  // With the version table in place both read their versions at once, and
  // the one that waits for the write lock holds a stale list.
  ASSERT_TRUE(migrate_to(ctx_, *pool_, 1, files));
  auto other = open_busy(dir_.file("m.db"), 5s);
  ASSERT_TRUE(other);
  // Each thread writes one of these. They are read only after the block below ends, where the
  // jthreads join.
  Status a, b;
  {
    // Holds both threads until the second arrives, so the two runs overlap as far as possible.
    // Declared before the threads, it is destroyed after they have joined.
    std::latch start(2);
    std::jthread t1([&] {
      start.arrive_and_wait();
      a = migrate(ctx_, *pool_, files);
    });
    std::jthread t2([&] {
      start.arrive_and_wait();
      b = migrate(ctx_, **other, files);
    });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(version(), 59);
  // 50 rows from versions 10 to 59 plus 'ada' from kPets. A script applied twice would have failed
  // on the unique name.
  EXPECT_EQ(*Queries(*pool_).query_one<int64_t>(ctx_, "SELECT count(*) FROM people"), 51);
}

TEST_F(MigrateTest, DownDirectionsUndoNewestFirst) {
  const std::array files{kInit, kPets, kLater};
  ASSERT_TRUE(migrate(ctx_, *pool_, files));
  // Undoes 5, then 2, and keeps 1, as the target version itself stays applied. The order matters
  // in general: the down part of kPets deletes from people, which the down part of kInit drops.
  ASSERT_TRUE(migrate_down_to(ctx_, *pool_, 1, files));
  EXPECT_EQ(version(), 1);
  EXPECT_FALSE(has_table("pets"));
  EXPECT_FALSE(has_table("later"));
  EXPECT_TRUE(has_table("people"));
  ASSERT_TRUE(migrate_down_to(ctx_, *pool_, 0, files));
  EXPECT_EQ(version(), 0);
  EXPECT_FALSE(has_table("people"));
}

TEST_F(MigrateTest, ForeignKeysOffScriptRebuildsATableAndIsChecked) {
  // Rebuilding a parent table would cascade-delete its children with foreign
  // keys on; the marker turns them off around the script.
  constexpr ScriptFile kRebuild{"00003_rebuild.sql", R"(-- +no-foreign-keys
-- +up
CREATE TABLE people_new (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, nick TEXT);
INSERT INTO people_new (id, name) SELECT id, name FROM people;
DROP TABLE people;
ALTER TABLE people_new RENAME TO people;
-- +down
)"};
  // No person has id 42. With foreign keys on the insert itself would fail; with them off it
  // succeeds, and only the check before commit can catch it.
  constexpr ScriptFile kOrphan{"00004_orphan.sql", R"(-- +no-foreign-keys
-- +up
INSERT INTO pets (owner_id, name) VALUES (42, 'stray');
-- +down
)"};
  ASSERT_TRUE(migrate(ctx_, *pool_, std::array{kInit, kPets}));
  Queries q(*pool_);
  // Owner 1 is 'ada', the first row put into people.
  ASSERT_TRUE(q.exec(ctx_, "INSERT INTO pets (owner_id, name) VALUES (1, 'rex')"));

  ASSERT_TRUE(migrate(ctx_, *pool_, std::array{kInit, kPets, kRebuild}));
  // Dropping a table deletes its rows first, so with foreign keys on the cascade would have
  // removed 'rex' and left 0.
  EXPECT_EQ(*q.query_one<int64_t>(ctx_, "SELECT count(*) FROM pets"), 1);

  Status st = migrate(ctx_, *pool_, std::array{kInit, kPets, kRebuild, kOrphan});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("foreign key check failed: pets row"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(version(), 3);
  // Still only 'rex': the stray row was rolled back with its script.
  EXPECT_EQ(*q.query_one<int64_t>(ctx_, "SELECT count(*) FROM pets"), 1);
  // Every pooled connection has foreign keys on again.
  EXPECT_EQ(*q.query_one<int64_t>(ctx_, "PRAGMA foreign_keys"), 1);
}

TEST_F(MigrateTest, CancelledContextStopsBeforeApplying) {
  // Only the derived context is cancelled; ctx_ stays usable for the version query at the end.
  CancelSource cancel(ctx_);
  cancel.cancel();
  Status st = migrate(cancel.context(), *pool_, std::array{kInit});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled)) << st.error().message();
  EXPECT_EQ(version(), 0);
}

TEST_F(MigrateTest, EmbeddedScriptsAreWellFormed) {
  // Whatever the build embedded must read; the schema's own tests check what it builds.
  auto scripts = parse_scripts(embedded_scripts());
  ASSERT_TRUE(scripts) << scripts.error().message();
  EXPECT_EQ(scripts->size(), embedded_scripts().size());
}

// Everything a database holds, as lines to compare: each schema object's
// text, then every row of every table (sorted, as tables without a row id
// have no order), the versions without the times they were applied.
std::vector<std::string> everything(Pool& pool) {
  const Context ctx;
  std::vector<std::string> out;
  std::vector<std::string> tables;
  {
    // The block ends this result set before the queries per table start.
    auto rows = *pool.query_context(
        ctx,
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    while (*rows.next()) {
      const Row& r = rows.row();
      out.push_back(fmt::format("{} {} on {}: {}", r.text(0), r.text(1), r.text(2), r.text(3)));
      if (r.text(0) == "table") tables.emplace_back(r.text(1));
    }
  }
  for (const std::string& t : tables) {
    // The times of application differ between two databases built alike, so only the versions are
    // compared.
    const std::string sql = t == "schema_migrations" ? "SELECT version FROM schema_migrations"
                                                     : fmt::format("SELECT * FROM \"{}\"", t);
    std::vector<std::string> lines;
    auto rows = *pool.query_context(ctx, sql);
    while (*rows.next()) {
      const Row& r = rows.row();
      // The table's name leads each line, so equal rows in different tables stay distinct. A
      // person reads as "people: 1 'ada'".
      std::string line = t + ":";
      for (int i = 0; i < r.column_count(); ++i) {
        switch (r.type(i)) {
          case ColumnType::Null:
            line += " null";
            break;
          case ColumnType::Int:
            line += fmt::format(" {}", r.int64(i));
            break;
          case ColumnType::Real:
            line += fmt::format(" {}", r.real(i));
            break;
          case ColumnType::Text:
            line += fmt::format(" '{}'", r.text(i));
            break;
          case ColumnType::Blob:
            // Blobs are compared by length alone, not by content.
            line += fmt::format(" blob {}", r.blob(i).size());
            break;
        }
      }
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// A file that cannot be opened gives an empty string, which callers check for.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view only: the string must outlive the span.
std::span<const unsigned char> as_image(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::string one_text(Pool& pool, std::string_view sql) {
  return *Queries(pool).query_one<std::string>(Context{}, sql);
}

TEST_F(MigrateTest, NewDatabaseTakesTheImageAndHoldsWhatTheScriptsMake) {
  auto scripted = open_busy(dir_.file("scripted.db"), 5s);
  ASSERT_TRUE(scripted) << scripted.error().message();
  ASSERT_TRUE(migrate(ctx_, **scripted));

  const std::span<const unsigned char> image = migrated_image();
  ASSERT_GT(image.size(), 4096u);
  // Read from SQLite's clock before the image is taken. The fixed-width form makes text order
  // equal time order, so the later comparison with applied_at works on plain strings.
  const std::string before = one_text(*pool_, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  Status st = migrate(ctx_, *pool_, image);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(everything(*pool_), everything(**scripted));
  // The pages are the image's own: it was copied, not remade by the scripts.
  const int64_t pages = *Queries(*pool_).query_one<int64_t>(ctx_, "PRAGMA page_count");
  const int64_t page = *Queries(*pool_).query_one<int64_t>(ctx_, "PRAGMA page_size");
  EXPECT_EQ(pages * page, static_cast<int64_t>(image.size()));
  // The database keeps its own journal and is whole; each version carries
  // the time it was taken, not the build's.
  EXPECT_EQ(one_text(*pool_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_text(*pool_, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(one_text(*pool_, "SELECT min(applied_at) FROM schema_migrations"), before);
  // Another connection of the pool sees the new schema.
  {
    // Not used further; while it is held, the query below has to run on a different connection.
    auto held = pool_->checkout(ctx_);
    ASSERT_TRUE(held);
    EXPECT_GT(*Queries(*pool_).query_one<int64_t>(ctx_, "SELECT count(*) FROM schema_migrations"),
              1);
  }
  // A second start finds nothing to do and changes nothing.
  ASSERT_TRUE(migrate(ctx_, *pool_, image));
  EXPECT_EQ(everything(*pool_), everything(**scripted));
}

TEST_F(MigrateTest, ImageIsLeftUnusedUnlessTheDatabaseIsEmptyAndItsVersionsAreTheScripts) {
  auto scripted = open_busy(dir_.file("scripted.db"), 5s);
  ASSERT_TRUE(scripted) << scripted.error().message();
  ASSERT_TRUE(migrate(ctx_, **scripted));
  const std::vector<std::string> want = everything(**scripted);

  // Images that would show if taken: each holds a table of its own beside
  // versions that are not the program's, one script short or one beyond.
  const auto scripts = *parse_scripts(embedded_scripts());
  // The short image is built up to the second-last script, so at least two are needed.
  ASSERT_GE(scripts.size(), 2u);
  // Builds an image with one flaw: migrates to up_to, adds the table stray, which would appear in
  // everything() if the image were taken, and optionally records version 99999.
  auto doctored = [&](std::string_view name, int64_t up_to, bool extra) -> std::string {
    auto p = open_busy(dir_.file(std::string(name) + ".db"), 5s);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
    // returns a string.
    EXPECT_TRUE(p);
    if (!p) return {};
    EXPECT_TRUE(migrate_to(ctx_, **p, up_to));
    EXPECT_TRUE((*p)->exec_context(ctx_, "CREATE TABLE stray (x)"));
    if (extra) {
      EXPECT_TRUE(
          (*p)->exec_context(ctx_, "INSERT INTO schema_migrations (version) VALUES (99999)"));
    }
    const std::string file = dir_.file(std::string(name) + "-image.db");
    const Arg into[] = {file};
    // Writes the whole database into one file. Reading the working file directly could miss
    // changes still in its write-ahead log.
    EXPECT_TRUE((*p)->exec_context(ctx_, "VACUUM INTO ?", into));
    return file_bytes(file);
  };
  const std::string short_image = doctored("short", scripts[scripts.size() - 2].version, false);
  const std::string beyond_image = doctored("beyond", scripts.back().version, true);
  ASSERT_FALSE(short_image.empty());
  ASSERT_FALSE(beyond_image.empty());
  const std::string not_a_database(8192, 'x');

  struct Case {
    const char* name;
    const std::string* image;  // null: the program's own
    bool own_table;            // the database already holds a table of its own
  };
  const Case cases[] = {
      {"a database that holds a table", nullptr, true},
      {"an image a script short", &short_image, false},
      {"an image with a version beyond the scripts", &beyond_image, false},
      {"bytes that are no database", &not_a_database, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so no case finds the database of the one before.
    testing::TempDir dir;
    auto pool = open_busy(dir.file("m.db"), 5s);
    ASSERT_TRUE(pool);
    if (c.own_table) {
      ASSERT_TRUE((*pool)->exec_context(ctx_, "CREATE TABLE keep (x)"));
      ASSERT_TRUE((*pool)->exec_context(ctx_, "INSERT INTO keep (x) VALUES (7)"));
    }
    Status st = migrate(ctx_, **pool, c.image ? as_image(*c.image) : migrated_image());
    ASSERT_TRUE(st) << st.error().message();
    if (c.own_table) {
      EXPECT_EQ(*Queries(**pool).query_one<int64_t>(ctx_, "SELECT x FROM keep"), 7);
      // Removed so that the contents can equal want, which was taken from a database without this
      // table.
      ASSERT_TRUE((*pool)->exec_context(ctx_, "DROP TABLE keep"));
    }
    // Equality shows both that the image was left alone, as no stray table appears, and that the
    // scripts then ran in full. Refusing an image is therefore no error for the caller.
    EXPECT_EQ(everything(**pool), want);
  }
}

}  // namespace
}  // namespace vc::db
