// The browse and search statements were rewritten to pin their join order
// (CROSS JOIN) so that missing statistics cannot pick a bad plan. A rewrite
// must not change a single row: each statement runs as it is and in its
// earlier form, the same text with plain joins, on a catalogue with the
// edges that could tell them apart.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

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
    one_connection();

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

// Rows of a described record, member by member.
template <class T>
bool same_rows(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool same = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto m) { same = same && a[i].*m.pointer == b[i].*m.pointer; });
    if (!same) return false;
  }
  return true;
}

// The recently added movies walk every present movie file newest first and
// stop after the page; the earlier statement grouped and sorted every movie
// of the library. Both give the same rows for every page size.
TEST_F(StatementRewriteTest, RecentlyAddedMoviesWalkGivesTheGroupedRows) {
  const std::string grouped =
      "SELECT m.id, m.library_id, m.tmdb_id, m.title, m.year, m.release_date, m.overview, "
      "m.runtime_min, m.genres, m.rating, m.poster_path, m.backdrop_path, m.content_rating, "
      "count(f.id), MAX(f.added_at), MAX(f.height), MAX(f.hdr <> ''), SUM(f.size), "
      "r.lead_source, r.lead_value "
      "FROM movies m JOIN media_files f ON f.movie_id = m.id AND f.status = 'present' "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'movie' AND r.tmdb_id = m.tmdb_id "
      "WHERE m.library_id = ?1 AND (CAST(?2 AS INTEGER) = 0 OR EXISTS (SELECT 1 FROM "
      "user_visible_titles v WHERE v.user_id = CAST(?2 AS INTEGER) AND v.kind = 'movie' AND "
      "v.item_id = m.id)) GROUP BY m.id ORDER BY MAX(f.added_at) DESC, m.id LIMIT ?3";
  // More edges: a three-way tie on the newest time of the library's own
  // files, one of the tied with an older second file; a film of the other
  // library with a file in this one; a film with two versions.
  const Movie tied1 = movie_with_file(movies_, 10, "Tied One", "2026-03-01T00:00:00.000Z");
  const Movie tied2 = movie_with_file(movies_, 11, "Tied Two", "2026-03-01T00:00:00.000Z");
  link_movie(file(movies_, "/m/tied-two-old.mkv", "2026-01-01T00:00:00.000Z").id, tied2.id);
  const Movie stray = movie_with_file(other_, 12, "Stray", "2026-01-15T00:00:00.000Z");
  link_movie(file(movies_, "/m/stray.mkv", "2026-05-01T00:00:00.000Z").id, stray.id);
  const Movie two = movie_with_file(movies_, 13, "Two Versions", "2026-01-20T00:00:00.000Z");
  link_movie(file(movies_, "/m/two-2160p.mkv", "2026-01-21T00:00:00.000Z", 2160).id, two.id);
  visible(kid_, "movie", tied2.id);
  visible(kid_, "movie", two.id);

  for (int64_t viewer : {int64_t{0}, kid_}) {
    for (int64_t limit : {1, 2, 3, 4, 5, 20}) {
      SCOPED_TRACE(fmt::format("viewer {} limit {}", viewer, limit));
      auto want =
          q_->query_all<ListRecentlyAddedMovieItemsRow>(ctx_, grouped, movies_, viewer, limit);
      ASSERT_TRUE(want.has_value()) << want.error().message();
      auto got = q_->list_recently_added_movie_items(ctx_, movies_, viewer, limit);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_FALSE(want->empty());
      EXPECT_TRUE(same_rows(*got, *want));
    }
  }
  // The edges are reached: the film whose newest file is in the other
  // library comes first, the tie keeps id order, and the other library's
  // film never shows although its newest file is here.
  auto first = q_->list_recently_added_movie_items(ctx_, movies_, 0, 3);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ(first->at(0).title, "Night");
  EXPECT_EQ(first->at(1).title, "Dawn");
  EXPECT_EQ(first->at(2).id, tied1.id);
  EXPECT_TRUE(q_->list_recently_added_movie_items(ctx_, movies_, 0, 0)->empty());
}

// The recently released movies walk the release index and stop after the
// row; the earlier statement grouped and sorted every movie of the library.
// Both give the same rows for every row size, ties on a date included.
TEST_F(StatementRewriteTest, RecentlyReleasedWalkGivesTheGroupedRows) {
  const std::string grouped =
      "SELECT m.id, m.library_id, m.tmdb_id, m.title, m.year, m.release_date, m.overview, "
      "m.runtime_min, m.genres, m.rating, m.poster_path, m.backdrop_path, m.content_rating, "
      "count(f.id), MAX(f.added_at), MAX(f.height), MAX(f.hdr <> ''), SUM(f.size), "
      "r.lead_source, r.lead_value "
      "FROM movies m JOIN media_files f ON f.movie_id = m.id AND f.status = 'present' "
      "LEFT JOIN title_ratings_fetches r ON r.media_type = 'movie' AND r.tmdb_id = m.tmdb_id "
      "WHERE m.library_id = ?1 AND m.release_date IS NOT NULL AND m.release_date <> '' AND "
      "(CAST(?2 AS INTEGER) = 0 OR EXISTS (SELECT 1 FROM user_visible_titles v WHERE v.user_id "
      "= CAST(?2 AS INTEGER) AND v.kind = 'movie' AND v.item_id = m.id)) GROUP BY m.id "
      "ORDER BY m.release_date DESC, MAX(f.added_at) DESC, m.id LIMIT ?3";
  // Edges: three films of one date, the latest added of them not first by
  // id; a future date; an empty date; a dated film without a present file;
  // a film of the other library.
  auto dated = [&](int64_t tmdb, std::string_view title, std::string_view date,
                   std::string_view added) {
    const Movie m = movie_with_file(movies_, tmdb, title, added);
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE movies SET release_date = ? WHERE id = ?", date, m.id).has_value());
    return m;
  };
  const Movie tie1 = dated(20, "Tie One", "2020-05-01", "2026-01-01T00:00:00.000Z");
  dated(21, "Tie Two", "2020-05-01", "2026-02-01T00:00:00.000Z");
  const Movie tie3 = dated(22, "Tie Three", "2020-05-01", "2026-02-01T00:00:00.000Z");
  dated(23, "Future", "2031-01-01", "2026-01-01T00:00:00.000Z");
  dated(24, "Empty", "", "2026-01-01T00:00:00.000Z");
  const Movie gone = dated(25, "Gone", "2025-01-01", "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET status = 'missing' WHERE movie_id = ?", gone.id)
          .has_value());
  const Movie stray = movie_with_file(other_, 26, "Stray");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET release_date = '2030-01-01' WHERE id = ?", stray.id)
                  .has_value());
  visible(kid_, "movie", tie1.id);
  visible(kid_, "movie", tie3.id);

  for (int64_t viewer : {int64_t{0}, kid_}) {
    for (int64_t limit : {1, 2, 3, 4, 5, 20}) {
      SCOPED_TRACE(fmt::format("viewer {} limit {}", viewer, limit));
      auto want =
          q_->query_all<ListRecentlyReleasedMovieItemsRow>(ctx_, grouped, movies_, viewer, limit);
      ASSERT_TRUE(want.has_value()) << want.error().message();
      auto got = q_->list_recently_released_movie_items(ctx_, movies_, viewer, limit);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_FALSE(want->empty());
      EXPECT_TRUE(same_rows(*got, *want));
    }
  }
  auto first = q_->list_recently_released_movie_items(ctx_, movies_, 0, 3);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ(first->at(0).title, "Future");
  EXPECT_EQ(first->at(1).title, "Tie Two") << "of one date the latest added, then the lower id";
  EXPECT_EQ(first->at(2).id, tie3.id);
  EXPECT_TRUE(q_->list_recently_released_movie_items(ctx_, movies_, 0, 0)->empty());
}

}  // namespace
}  // namespace vc::db
