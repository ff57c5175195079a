// The browse and search statements were rewritten to pin their join order
// (CROSS JOIN) so that missing statistics cannot pick a bad plan. A rewrite
// must not change a single row: each statement runs as it is and in its
// earlier form, the same text with plain joins, on a catalogue with the
// edges that could tell them apart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/conn.h"

namespace vc::db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class StatementRewriteTest : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    // One connection that never idles out, so the trace sees every statement.
    q_.reset();
    pool_->close();
    auto p = open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5),
                       PoolOptions{.max_open = 1, .idle_timeout = Duration::zero()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    q_ = std::make_unique<Queries>(*pool_);

    movies_ = library("movie", "/m");
    other_ = library("movie", "/o");
    tv_ = library("tv", "/tv");
    kid_ = person("kid");
    // Ties by title, and added times that tie too.
    const Movie a = movie_with_file(movies_, 1, "Night", "2026-02-01T00:00:00.000Z");
    const Movie b = movie_with_file(movies_, 2, "night", "2026-02-01T00:00:00.000Z");
    movie_with_file(movies_, 3, "Dawn", "2026-03-01T00:00:00.000Z");
    // A movie whose second file sits in another library.
    const MediaFile elsewhere = file(other_, "/o/night-elsewhere.mkv", "2026-04-01T00:00:00.000Z");
    link_movie(elsewhere.id, a.id);
    // A movie with only a missing file.
    const Movie gone = movie_with_file(movies_, 4, "Night Gone");
    set_missing(q_->list_movie_files(ctx_, gone.id)->front().id);
    visible(kid_, "movie", b.id);
    visible(kid_, "movie", gone.id);

    for (int i = 1; i <= 3; ++i) {
      const Show s = show(tv_, 100 + i, i == 3 ? "Night Show 1" : fmt::format("Night Show {}", i));
      const Season se = season(s.id, 1);
      const Season specials = season(s.id, 0);
      for (int n = 1; n <= 3; ++n) {
        const Episode e = episode(n == 3 ? specials : se, n, fmt::format("Night {}", n));
        const MediaFile f = file(tv_, fmt::format("/tv/{}/{}.mkv", i, n),
                                 fmt::format("2026-01-0{}T00:00:00.000Z", n));
        link_episode(e.id, f.id);
        if (n == 2 && i != 2) link_episode(e.id, file(tv_, fmt::format("/tv/{}/{}b.mkv", i, n)).id);
        if (i == 2) set_missing(f.id);  // a show with nothing left to play
        if (i == 1) visible(kid_, "episode", e.id);
      }
      if (i == 1) visible(kid_, "show", s.id);
    }
  }

  // Every statement fn runs, with its values bound in.
  std::vector<std::string> statements_of(const std::function<void()>& fn) {
    auto lease = pool_->checkout(ctx_);
    EXPECT_TRUE(lease.has_value());
    sqlite3* db = lease->conn()->handle();
    std::vector<std::string> sqls;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
            sqlite3_free(sql);
          }
          return 0;
        },
        &sqls);
    lease->reset();
    fn();
    lease = pool_->checkout(ctx_);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return sqls;
  }

  Rows rows_of(const std::string& sql) {
    auto lease = pool_->checkout(ctx_);
    sqlite3* db = lease->conn()->handle();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n"
        << sql;
    Rows out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        row.push_back(text ? fmt::format("{}:{}", sqlite3_column_type(st, i),
                                         reinterpret_cast<const char*>(text))
                           : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  static std::string with_plain_joins(std::string sql) {
    for (size_t at = sql.find("CROSS JOIN"); at != std::string::npos;
         at = sql.find("CROSS JOIN", at))
      sql.replace(at, 10, "JOIN");
    return sql;
  }

  int64_t movies_ = 0, other_ = 0, tv_ = 0, kid_ = 0;
};

TEST_F(StatementRewriteTest, PinnedJoinOrdersGiveTheSameRows) {
  Queries& q = *q_;
  const Context& ctx = ctx_;
  for (int64_t viewer : {int64_t{0}, kid_}) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"list_movie_items", [&] { (void)q.list_movie_items(ctx, movies_); }},
        {"recently_added_movies",
         [&] { (void)q.list_recently_added_movie_items(ctx, movies_, viewer, 2); }},
        {"recently_released_movies",
         [&] { (void)q.list_recently_released_movie_items(ctx, movies_, viewer, 5); }},
        {"list_show_items", [&] { (void)q.list_show_items(ctx, tv_); }},
        {"count_shows", [&] { (void)q.count_shows(ctx, tv_, viewer); }},
        {"list_shows", [&] { (void)q.list_shows(ctx, tv_, viewer, 0, 10); }},
        {"list_shows_page", [&] { (void)q.list_shows(ctx, tv_, viewer, 1, 1); }},
        {"search_show_titles",
         [&] { (void)q.search_show_titles(ctx, "%night%", "\"night\"", viewer); }},
        {"search_episode_titles",
         [&] { (void)q.search_episode_titles(ctx, "%night%", "\"night\"", viewer); }},
        {"scan_show_titles",
         [&] {
           (void)q.scan_show_titles(ctx, TitleScan{"%", "%night%", "%", "%", {}}, viewer);
         }},
    };
    for (const auto& [name, run] : cases) {
      SCOPED_TRACE(fmt::format("{} viewer {}", name, viewer));
      const auto sqls = statements_of(run);
      ASSERT_FALSE(sqls.empty());
      const std::string& now = sqls.front();
      ASSERT_NE(now.find("CROSS JOIN"), std::string::npos) << now;
      const Rows want = rows_of(with_plain_joins(now));
      EXPECT_EQ(rows_of(now), want);
    }
  }
  // The fixture reaches the edges: rows come back at all.
  EXPECT_EQ(q.list_movie_items(ctx, movies_)->size(), 3u);
  EXPECT_EQ(*q.count_shows(ctx, tv_, 0), 2);
}

}  // namespace
}  // namespace vc::db
