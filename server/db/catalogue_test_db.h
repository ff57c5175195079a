// Test support for the statements: a migrated database in a temporary
// folder and small catalogue builders that write through the statements.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <functional>

#include "db/conn.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::db::testing {

// Every row of every table, each table's rows in the order of all its
// columns: two dumps are equal exactly when the stored content is.
inline std::string dump_tables(const Context& ctx, const Queries& q) {
  std::string out;
  auto tables = q.query_all<std::string>(
      ctx, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(tables.has_value());
  for (const auto& t : tables.value_or(std::vector<std::string>{})) {
    auto cols = q.query_all<std::string>(ctx, "SELECT name FROM pragma_table_info(?)", t);
    EXPECT_TRUE(cols.has_value());
    if (!cols || cols->empty()) continue;
    std::string row, order;
    for (size_t i = 0; i < cols->size(); ++i) {
      row += fmt::format("{}quote(\"{}\")", i ? " || ',' || " : "", (*cols)[i]);
      order += fmt::format("{}\"{}\"", i ? ", " : "", (*cols)[i]);
    }
    auto rows = q.query_all<std::string>(
        ctx, fmt::format("SELECT {} FROM \"{}\" ORDER BY {}", row, t, order));
    EXPECT_TRUE(rows.has_value()) << t;
    out += t + ":\n";
    for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
  }
  return out;
}

// A database with the whole schema, in a temporary folder, for any
// statement test.
class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    auto st = migrate(ctx_, *pool_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    q_ = std::make_unique<Queries>(*pool_);
  }

  // An account made through the account statements, numbered as new
  // accounts are.
  int64_t person(std::string_view name) {
    auto u = q_->create_user(ctx_, name, "x", false);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    return u ? u->id : 0;
  }

  // A sign-in of the person, named by its token hash and public id.
  void session(int64_t user, std::string_view token_hash, std::string_view public_id,
               std::string_view expires_at, std::string_view kind = "device") {
    auto st = q_->exec(ctx_,
                       "INSERT INTO sessions (token_hash, user_id, expires_at, public_id, kind) "
                       "VALUES (?, ?, ?, ?, ?)",
                       token_hash, user, expires_at, public_id, kind);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  // The pool again on one connection that never idles out, so a trace of
  // it sees every statement (for first_plan).
  void one_connection() {
    q_.reset();
    pool_->close();
    auto p = open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5),
                       PoolOptions{.max_open = 1, .idle_timeout = Duration::zero()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    q_ = std::make_unique<Queries>(*pool_);
  }

  // The query plan of the first statement fn runs, one line per plan row,
  // on a pool of one connection. The statements a virtual table runs on its
  // own shadow tables when a statement first opens it ('main'.'x_config')
  // are not fn's.
  std::string first_plan(const std::function<void()>& fn) {
    auto lease = pool_->checkout(ctx_);
    EXPECT_TRUE(lease.has_value());
    if (!lease) return {};
    sqlite3* db = lease->conn()->handle();
    std::vector<std::string> sqls;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql && !std::string_view(sql).contains("'main'."))
            static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
          return 0;
        },
        &sqls);
    lease->reset();
    fn();
    lease = pool_->checkout(ctx_);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    std::string out;
    if (sqls.empty()) return out;
    sqlite3_stmt* st = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sqls.front();
    EXPECT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return out;
  }

  // The database serve's phases opened in dir_ (a fixture's test server),
  // used instead of one of the fixture's own; its owner closes it.
  void use(Pool& pool, Queries& q) {
    pool_ = std::shared_ptr<Pool>(std::shared_ptr<void>(), &pool);
    q_ = std::shared_ptr<Queries>(std::shared_ptr<void>(), &q);
  }

  vc::testing::TempDir dir_;
  Context ctx_;
  // Shared, so that they may also name a database another owner keeps.
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Queries> q_;
};

class CatalogueDb : public MigratedDb {
 protected:
  int64_t library(std::string_view type, std::string_view path) {
    auto lib = q_->create_library(ctx_, type, std::string(path), path);
    EXPECT_TRUE(lib.has_value()) << lib.error().message();
    return lib ? lib->id : 0;
  }

  MediaFile file(int64_t library_id, std::string_view path, std::string_view added_at = "",
                 std::optional<int64_t> height = 1080, int64_t size = 100) {
    UpsertMediaFileParams p;
    p.library_id = library_id;
    p.path = std::string(path);
    p.size = size;
    p.mtime = "2026-01-01T00:00:00.000Z";
    p.last_seen_at = p.mtime;
    p.added_at = added_at.empty() ? "2026-01-01T00:00:00.000Z" : std::string(added_at);
    p.height = height;
    auto f = q_->upsert_media_file(ctx_, p);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? *f : MediaFile{};
  }

  Movie movie(int64_t library_id, int64_t tmdb_id, std::string_view title) {
    UpsertMovieParams p;
    p.library_id = library_id;
    p.tmdb_id = tmdb_id;
    p.title = std::string(title);
    auto m = q_->upsert_movie(ctx_, p);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? *m : Movie{};
  }

  // A movie with one present file linked to it.
  Movie movie_with_file(int64_t library_id, int64_t tmdb_id, std::string_view title,
                        std::string_view added_at = "") {
    Movie m = movie(library_id, tmdb_id, title);
    MediaFile f =
        file(library_id, fmt::format("/l{}/{}/{}.mkv", library_id, tmdb_id, title), added_at);
    link_movie(f.id, m.id);
    return m;
  }

  void link_movie(int64_t file_id, int64_t movie_id) {
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET movie_id = ? WHERE id = ?", movie_id, file_id)
            .has_value());
  }

  void set_missing(int64_t file_id) {
    const int64_t ids[] = {file_id};
    EXPECT_EQ(*q_->mark_media_files_missing(ctx_, ids), 1);
  }

  Show show(int64_t library_id, int64_t tmdb_id, std::string_view title) {
    UpsertShowParams p;
    p.library_id = library_id;
    p.tmdb_id = tmdb_id;
    p.title = std::string(title);
    auto s = q_->upsert_show(ctx_, p);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : Show{};
  }

  Season season(int64_t show_id, int64_t number) {
    UpsertSeasonParams p;
    p.show_id = show_id;
    p.number = number;
    p.name = fmt::format("Season {}", number);
    auto s = q_->upsert_season(ctx_, p);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : Season{};
  }

  Episode episode(const Season& s, int64_t number, std::string_view title = "",
                  std::optional<std::string> air_date = std::nullopt) {
    UpsertEpisodeParams p;
    p.season_id = s.id;
    p.show_id = s.show_id;
    p.number = number;
    p.title = title.empty() ? fmt::format("Episode {}", number) : std::string(title);
    p.air_date = std::move(air_date);
    auto e = q_->upsert_episode(ctx_, p);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e ? *e : Episode{};
  }

  void link_episode(int64_t episode_id, int64_t file_id) {
    EXPECT_TRUE(q_->insert_episode_file(ctx_, episode_id, file_id).has_value());
  }

  void visible(int64_t user, std::string_view kind, int64_t item) {
    auto st = q_->insert_user_visible_title(ctx_, user, kind, item);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string dump() { return dump_tables(ctx_, *q_); }

  void watch(int64_t user, std::string_view type, int64_t item, bool completed,
             int64_t position_ms = 0) {
    auto st = q_->upsert_watch_state(
        ctx_, {user, std::string(type), item, std::nullopt, position_ms, 0, completed});
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
};

}  // namespace vc::db::testing
