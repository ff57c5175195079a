// The grid's kept lists: a later page of a question is cut from the list
// the first page worked out, and every page stays the one the database
// alone gives after each change of what the list was made from.
#include "catalogue/grid_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "access/viewer.h"
#include "base/json.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/library_items.h"
#include "db/catalogue_test_db.h"

namespace vc::catalogue {
namespace {

access::Viewer limited_to(std::unordered_set<int64_t> movies) {
  access::Library lib;
  access::Decision d;
  d.movies = std::move(movies);
  return access::Viewer::make(9, access::Limits{}, lib, std::move(d));
}

class GridLists : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    snapshots_ = std::make_unique<CatalogueSnapshots>(*q_, pool_->changes());
  }

  // The page from the kept cards and from the database alone, as JSON.
  std::pair<std::string, std::string> pages(const db::Library& lib, const Viewing& viewing,
                                            const GridQuery& query, Time now) {
    auto kept = grid_page(ctx_, *q_, {.snapshots = snapshots_.get()}, viewing, lib, query, now);
    auto direct = grid_page(ctx_, *q_, {}, viewing, lib, query, now);
    EXPECT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_TRUE(direct.has_value()) << direct.error().message();
    if (!kept || !direct) return {};
    return {json::serialize(json::to_value(*kept)), json::serialize(json::to_value(*direct))};
  }

  size_t kept_lists(const db::Library& lib) {
    auto cards = snapshots_->cards(ctx_, lib.id, lib.type);
    EXPECT_TRUE(cards.has_value());
    return cards ? (*cards)->index->kept_lists() : 0;
  }

  std::unique_ptr<CatalogueSnapshots> snapshots_;
};

TEST_F(GridLists, LaterPagesAreCutFromTheKeptListAndFollowWhatItWasMadeFrom) {
  const int64_t movies = library("movie", "/m");
  const int64_t tv = library("tv", "/tv");
  std::vector<int64_t> films;
  for (int i = 1; i <= 7; ++i) {
    const db::Movie m = movie_with_file(movies, 100 + i, fmt::format("Film {}", 8 - i));
    films.push_back(m.id);
    ASSERT_TRUE(
        q_->exec(ctx_,
                 fmt::format("UPDATE movies SET year = {}, genres = '[\"{}\"]' WHERE id = ?",
                             1990 + i * 3, i % 2 ? "Drama" : "Comedy"),
                 m.id));
  }
  file(movies, "/m/Loose Film (2001).mkv");
  std::vector<db::Show> shows;
  for (int i = 1; i <= 3; ++i) {
    const db::Show s = show(tv, 200 + i, fmt::format("Show {}", i));
    shows.push_back(s);
    const db::Episode e = episode(season(s.id, 1), 1);
    link_episode(e.id, file(tv, fmt::format("/tv/{}/s01e01.mkv", i)).id);
  }
  const int64_t ann = person("ann");
  auto movie_lib = q_->get_library(ctx_, movies);
  auto tv_lib = q_->get_library(ctx_, tv);
  ASSERT_TRUE(movie_lib && tv_lib);

  // The last day of a month, late: the films were added "this month".
  Time now = Time::from_civil(2026, 3, 31, 12, 0, 0);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET added_at = '2026-03-20T00:00:00.000Z'"));
  const Viewing anns{.person = ann};

  struct Question {
    const char* name;
    GridQuery query;
  };
  const Question questions[] = {
      {"title, first page", {.limit = 3}},
      {"title, second page", {.limit = 3, .offset = 3}},
      {"title, past the end", {.limit = 3, .offset = 7}},
      {"title backwards", {.order = "desc", .limit = 4, .offset = 2}},
      {"year", {.sort = "year", .limit = 2, .offset = 1}},
      {"a genre", {.genre = "drama", .limit = 2, .offset = 1}},
      {"unwatched", {.filter = "unwatched", .limit = 2}},
      {"in progress", {.filter = "inProgress", .limit = 5}},
      {"title contains", {.q = "film", .limit = 2, .offset = 2}},
  };
  auto expect_same = [&](std::string_view after, const db::Library& lib, const Viewing& viewing) {
    SCOPED_TRACE(after);
    for (const auto& c : questions) {
      SCOPED_TRACE(c.name);
      const auto [kept, direct] = pages(lib, viewing, c.query, now);
      EXPECT_EQ(kept, direct);
    }
  };
  expect_same("first asked", *movie_lib, anns);

  // Each list is kept once, whatever its pages: asking again keeps nothing
  // more, a new question keeps one more.
  EXPECT_EQ(kept_lists(*movie_lib), 7u);
  expect_same("asked again", *movie_lib, anns);
  EXPECT_EQ(kept_lists(*movie_lib), 7u);
  (void)pages(*movie_lib, anns, {.sort = "added", .limit = 1}, now);
  EXPECT_EQ(kept_lists(*movie_lib), 8u);

  // What the cards do not hold changes; the cards stay the same build.
  const auto held = snapshots_->cards(ctx_, movies, "movie");
  ASSERT_TRUE(held.has_value());
  watch(ann, "movie", films[0], true);
  watch(ann, "movie", films[3], false, 60'000);
  expect_same("two films watched", *movie_lib, anns);
  expect_same("seen by nobody", *movie_lib, Viewing{});
  expect_same("seen by a limited viewer", *movie_lib,
              Viewing{.person = ann, .viewer = limited_to({films[1], films[2]})});
  now = Time::from_civil(2026, 4, 1, 12, 0, 0);
  expect_same("a month later", *movie_lib, anns);
  EXPECT_EQ(snapshots_->cards(ctx_, movies, "movie")->get(), held->get());

  // The unmatched cards are built again.
  file(movies, "/m/Another Loose One.mkv");
  expect_same("another unmatched file", *movie_lib, anns);

  // A TV library's totals count the followed shows.
  expect_same("TV", *tv_lib, anns);
  ASSERT_TRUE(q_->insert_show_follow(ctx_, ann, 202, "Show 2", 0, "2026-03-01T00:00:00.000Z"));
  expect_same("a show followed", *tv_lib, anns);
  watch(ann, "episode", *q_->query_one<int64_t>(ctx_, "SELECT MIN(id) FROM episodes"), true);
  expect_same("an episode watched", *tv_lib, anns);

  // With nobody signed in, a show counts as newly arrived for a week after
  // its file came, however the list was kept.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET added_at = ? WHERE path = ?",
                       "2026-03-26T00:00:00.000Z", "/tv/3/s01e01.mkv"));
  expect_same("a show arrived lately", *tv_lib, Viewing{});
  EXPECT_NE(pages(*tv_lib, Viewing{}, {}, now).first.find(R"("newEpisodes":1)"), std::string::npos);
  now = Time::from_civil(2026, 4, 2, 12, 0, 0);
  expect_same("a week after it arrived", *tv_lib, Viewing{});
}

// The files the recorder wrote are recordings, not shows nor files nothing
// matched: a TV library with one show and three recordings (linked to their
// files, or only naming their paths yet) lists and counts the one show,
// from the kept cards and from the database alike.
TEST_F(GridLists, TheFilesTheRecorderWroteAreNeitherShowsNorUnmatchedCards) {
  const int64_t tv = library("tv", "/tv");
  const db::Show s = show(tv, 301, "Only Show");
  const int64_t episode_file = file(tv, "/tv/Only Show/s01e01.mkv").id;
  link_episode(episode(season(s.id, 1), 1).id, episode_file);
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched' WHERE id = ?", episode_file));
  const int64_t loose = file(tv, "/tv/Loose/Something.mkv").id;
  const char* recorded[] = {"/tv/Evening News/Evening News 2026-03-01.ts",
                            "/tv/Evening News/Evening News 2026-03-02.ts",
                            "/tv/A Film (1999)/A Film (1999).ts"};
  for (int i = 0; i < 3; ++i) {
    const int64_t id = file(tv, recorded[i]).id;
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", id));
    // The first two are linked to their files; the last names only its path.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, "
                         "start_at, end_at, priority, state, section, path, media_file_id, data, "
                         "created_at, updated_at) VALUES (?, 's', 'c', '2.1', 1, 2, 0, 'done', "
                         "'done', ?, ?, '{}', 1, 1)",
                         fmt::format("r{}", i), recorded[i],
                         i < 2 ? std::optional<int64_t>(id) : std::nullopt));
  }
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", loose));
  auto tv_lib = q_->get_library(ctx_, tv);
  ASSERT_TRUE(tv_lib);
  const Time now = Time::from_civil(2026, 3, 31, 12, 0, 0);
  for (const GridSources& sources : {GridSources{.snapshots = snapshots_.get()}, GridSources{}}) {
    SCOPED_TRACE(sources.snapshots ? "kept" : "direct");
    auto page = grid_page(ctx_, *q_, sources, Viewing{}, *tv_lib, {.limit = 50}, now);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The show, and the one file nothing matched.
    EXPECT_EQ(page->total, 2);
    EXPECT_EQ(page->totals.items, 1);
    EXPECT_EQ(page->totals.unmatched, 1);
    for (const BrowseItem& card : page->items) {
      EXPECT_FALSE(card.title.ends_with(".ts")) << card.title;
      EXPECT_FALSE(card.file_name.ends_with(".ts")) << card.file_name;
    }
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[0].kind == "show" ? page->items[1].id : page->items[0].id, loose);
  }
}

}  // namespace
}  // namespace vc::catalogue
