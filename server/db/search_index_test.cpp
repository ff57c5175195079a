// Tests of the search index tables the migration scripts build: the words
// they hold and the triggers that keep them in step with their tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/migrate.h"
#include "db/optimize.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

using namespace schema_testing;

// Shows the words text readably: unit separator as '_', line feed as '/'.
constexpr const char* kReadableWords = "replace(replace(words, char(31), '_'), char(10), '/')";

// Builds a query whose result is the matching row ids in ascending order, such as "1,4". The inner
// SELECT sorts before group_concat joins, and coalesce turns the NULL of no match into an empty
// string, so "no rows" is compared as "". The pattern goes between single quotes as it stands, so
// callers must pass one without an apostrophe.
std::string match_ids(std::string_view table, std::string_view pattern) {
  return "SELECT coalesce(group_concat(rowid), '') FROM (SELECT rowid FROM " + std::string(table) +
         " WHERE " + std::string(table) + " MATCH '" + std::string(pattern) + "' ORDER BY rowid)";
}

// A word start as the search routes ask for it: two unit separators, then
// the letter.
std::string word_start(char letter) {
  // The double quotes make it one FTS5 phrase, so the separators are part of the text looked for
  // and not query syntax.
  return "\"" + std::string(2, '\x1f') + letter + "\"";
}

// Titles go into the base tables and the index is read back, first as stored words and then
// through MATCH.
TEST(SearchIndex, WordsFollowTheMarkAndSeparatorRules) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  // Nothing here writes to an index table, so the rows found below come from the triggers. The
  // doubled apostrophe is SQL quoting; the stored title is Tom's Diner.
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

  // For 'Spider-Man' the bare separator pair after each form of the title is the place of the
  // missing original title; episodes have no such pair. The c_str() pointers belong to temporary
  // strings that live until this whole call ends, so these checks cannot be moved into a named
  // vector as they are.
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
    // Owns its text, unlike the other two fields, because word_start returns a temporary string
    // and a pointer into it would not outlive the array's initialization.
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

// Hand-written markers reveal needless rewrites: setting the show's title to 'Lost' again must
// leave 'marker' in place, while setting original_title must replace the whole index row, giving
// Lost|Lost.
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
  // The steps build on each other and must keep their order. Movie 1 becomes 'Aliens', then moves
  // to id 10, so deleting movie 2 leaves just 10. The last step deletes the show and expects its
  // episode to leave the index as well.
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
    // Checked right after its own step, before the next one changes the row again.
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
  // "SELECT 1" writes nothing; it lets a second pattern be tried against the state the step before
  // left. After the title changes to 'Brazil', "alien" must find nothing and "brazil" must find
  // row 1, so both the removal of old words and the adding of new ones are covered.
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
    // The insert above stores no row: naming the table as its own column is how FTS5 takes a
    // command, and a problem it finds comes back as an error.
    EXPECT_TRUE(st) << st.error().message();
  }
}

// Every write leaves an index a segment of its own until SQLite's own merge
// gathers a few; the optimize merges each index into one and answers as
// before.
TEST(SearchIndex, OptimizeMergesEachIndexIntoOneSegmentWithTheSameAnswers) {
  TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  run_all(db, {"INSERT INTO libraries (id, type, name, path) VALUES (1, 'movie', 'M', '/m'), "
               "(2, 'tv', 'S', '/s')",
               "INSERT INTO shows (id, library_id, tmdb_id, title) VALUES (1, 2, 1, 'Lost')",
               "INSERT INTO seasons (id, show_id, number) VALUES (1, 1, 1)"});
  // Row ids are positions counted from 1, so 'Alien' is 1, 'Alien Nation' 4 and 'Aliens' 8. The
  // titles go straight into quoted SQL below and must hold no apostrophe.
  const char* const titles[] = {"Alien", "Brazil", "Heat",   "Alien Nation", "Ran",
                                "Up",    "Jaws",   "Aliens", "Big",          "Kes"};
  for (int i = 1; i <= 10; ++i) {
    const std::string title = titles[i - 1];
    // One statement per row on purpose: a single INSERT of ten rows would not leave the many small
    // segments that the merge needs.
    ASSERT_TRUE(db.exec(fmt::format(
        "INSERT INTO movies (id, library_id, tmdb_id, title) VALUES ({0}, 1, {0}, '{1}')", i,
        title)));
    ASSERT_TRUE(
        db.exec(fmt::format("INSERT INTO episodes (id, season_id, show_id, number, title) "
                            "VALUES ({0}, 1, 1, {0}, '{1}')",
                            i, title)));
    ASSERT_TRUE(
        db.exec(fmt::format("INSERT INTO history_items (id, item_type, item_id, title, "
                            "show_title) VALUES ({0}, 'movie', {0}, '{1}', '')",
                            i, title)));
  }
  // Deletes from the movies alone, so the merge also has to keep a removed row out of the answers.
  ASSERT_TRUE(db.exec("DELETE FROM movies WHERE id = 8"));

  const char* const indexes[] = {"movies_search", "episodes_search", "history_items_fts"};
  // Counts segments through the index's own _idx table, where segid names the segment. A failed
  // query gives -1, which fails both the "more than 1" and the "equals 1" expectation.
  const auto segments = [&](std::string_view index) {
    auto n = db.text("SELECT count(DISTINCT segid) FROM " + std::string(index) + "_idx");
    EXPECT_TRUE(n) << n.error().message();
    return n ? std::stoi(*n) : -1;
  };
  // Holds nine answers, three patterns for each of three indexes. The loop after the merge uses
  // the same order, so the two vectors can be compared as wholes.
  std::vector<std::string> before;
  for (const char* index : indexes) {
    SCOPED_TRACE(index);
    EXPECT_GT(segments(index), 1);  // else the merge below shows nothing
    for (const char* pattern : {"\"alien\"", "\"an\"", "\"kes\""}) {
      auto got = db.text(match_ids(index, pattern));
      ASSERT_TRUE(got) << got.error().message();
      before.push_back(*got);
    }
  }
  EXPECT_EQ(before.front(), "1,4");  // the deleted "Aliens" is gone from the movies

  ASSERT_TRUE(merge_search_indexes(db.ctx(), db.pool()));
  std::vector<std::string> after;
  for (const char* index : indexes) {
    SCOPED_TRACE(index);
    EXPECT_EQ(segments(index), 1);
    for (const char* pattern : {"\"alien\"", "\"an\"", "\"kes\""}) {
      auto got = db.text(match_ids(index, pattern));
      ASSERT_TRUE(got) << got.error().message();
      after.push_back(*got);
    }
    Status st = db.exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('integrity-check')", index));
    EXPECT_TRUE(st) << st.error().message();
  }
  // Compares against the earlier answers instead of fixed ids, so the patterns can change without
  // new wanted values, apart from the first one.
  EXPECT_EQ(after, before);
  // A second run finds nothing to merge.
  ASSERT_TRUE(merge_search_indexes(db.ctx(), db.pool()));
  for (const char* index : indexes) EXPECT_EQ(segments(index), 1) << index;
}

}  // namespace
}  // namespace vc::db
