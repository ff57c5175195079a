// Test support for the schema tests: a database file of its own, statements
// run in order, and query results compared as text.
#pragma once

#include <gtest/gtest.h>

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

namespace vc::db::schema_testing {

using namespace std::chrono_literals;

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
  vc::testing::TempDir dir_;
  Context ctx_ = Context::background();
  std::unique_ptr<Pool> pool_;
};

// Runs statements one by one, stopping the test at the first failure.
inline void run_all(TestDb& db, const std::vector<const char*>& statements) {
  for (const char* sql : statements) {
    Status st = db.exec(sql);
    ASSERT_TRUE(st) << sql << "\n" << st.error().message();
  }
}

using Check = std::pair<const char*, const char*>;  // query, its rows as text

inline void expect_checks(TestDb& db, const std::vector<Check>& checks) {
  for (const auto& [query, want] : checks) {
    auto got = db.text(query);
    ASSERT_TRUE(got) << query << "\n" << got.error().message();
    EXPECT_EQ(*got, want) << query;
  }
}

// What every trigger and constraint case starts from, on the newest schema.
inline const std::vector<const char*> kBase = {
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

}  // namespace vc::db::schema_testing
