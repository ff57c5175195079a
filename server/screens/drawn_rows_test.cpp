/*
 * Draws Home and library rows from a real test catalogue and checks which rows come out, in what
 * order and with which titles. The fixture holds one person, a film library with two movies, a
 * watchlist naming both and a second list naming nothing the library has. Each draw reads the
 * layout afresh from the database, so a test can save a changed layout and draw again. The
 * screen's own data is handed in by the tests, which lets them pit it against the stored lists.
 */
#include "screens/drawn_rows.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::screens {
namespace {

class DrawnRows : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    films_ = library("movie", "/films");
    watching_ = movie_with_file(films_, 1, "Watching").id;
    other_ = movie_with_file(films_, 2, "Other").id;
    watchlist_ = list("watchlist");
    empty_ = list("tmdb");
    // The rank doubles as the TMDB id, so the entries 1 and 2 are the two movies made above.
    for (int64_t rank : {1, 2}) entry(watchlist_, rank, rank);
    // No movie has this id, so the list has an entry but no card to draw.
    entry(empty_, 1, 404);
  }
  // Returns the new row's id, from which the tests form the row id "list:<id>".
  int64_t list(std::string_view kind) {
    return *q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) VALUES (?, "
        "'home', 'L', ?, 'all') RETURNING id",
        ana_, kind);
  }
  // ASSERT_TRUE works only in a function returning void, and on failure it leaves this helper, not
  // the test that called it.
  void entry(int64_t list_id, int64_t rank, int64_t tmdb) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
                         "title, added_at) VALUES (?, ?, 'movie', ?, 'x', "
                         "'2026-03-01T00:00:00.000Z')",
                         list_id, rank, tmdb)
                    .has_value());
  }
  LayoutStore store() { return {.queries = *q_}; }
  // The catalogue is kept beside the layout made from it because home_rows takes both.
  struct Drawn {
    ScreenCat cat;
    ScreenLayout layout;
  };
  // Reads both from the database on every call, which is how a layout saved halfway through a test
  // takes effect in the next draw. Tonight is off, so no such row turns up among the expected ids.
  Drawn layout() {
    auto cat =
        screen_catalogue(ctx_, {.queries = *q_, .tonight = tonight_off()}, {.name = "home"}, ana_);
    EXPECT_TRUE(cat.has_value()) << cat.error().message();
    auto l = screen_layout(ctx_, store(), {.person = ana_}, *cat);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return {std::move(*cat), std::move(*l)};
  }
  std::vector<catalogue::ScreenRow> draw(EmptyRows empty, const catalogue::HomeData& home,
                                         std::vector<catalogue::EpisodeCard> followed = {}) {
    Drawn d = layout();
    // A fixed time and no watch marks keep the result independent of the clock and of anyone's
    // viewing.
    auto rows = home_rows(ctx_, *q_, d.layout, empty, d.cat, home, std::move(followed),
                          std::nullopt, db::parse_time("2026-03-05T00:00:00.000Z"));
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    // After a failure the test goes on with no rows, so the checks on pointers from find must stop
    // it before they are followed.
    return rows.value_or(std::vector<catalogue::ScreenRow>{});
  }
  static std::vector<std::string> ids(const std::vector<catalogue::ScreenRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  // The pointer reaches into the given vector and dies when that is assigned again, so the tests
  // look a row up anew after each draw.
  static const catalogue::ScreenRow* find(const std::vector<catalogue::ScreenRow>& rows,
                                          std::string_view id) {
    for (const auto& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }

  int64_t ana_ = 0, films_ = 0, watching_ = 0, other_ = 0, watchlist_ = 0, empty_ = 0;
};

// Nothing is passed in for the built-in rows, so what remains under EmptyRows::Left is the
// watchlist, whose cards come from the database. Asking for empty rows adds the built-in ones but
// not the second list: the option does not reach list rows.
TEST_F(DrawnRows, EmptyBuiltInRowsOnlyWhenAskedAndListsWithoutCardsLeftOut) {
  const std::string w = fmt::format("list:{}", watchlist_);
  auto rows = draw(EmptyRows::Left, {});
  EXPECT_EQ(ids(rows), (std::vector<std::string>{w})) << "nothing in the built-in rows yet";
  rows = draw(EmptyRows::Sent, {});
  EXPECT_EQ(ids(rows),
            (std::vector<std::string>{"continue", w, "recentlyAddedMovies", "recentlyReleased"}))
      << "the list with nothing in the library still has no row";
  // An empty row still carries its title, style and link to the full library; only the cards are
  // missing.
  const catalogue::ScreenRow* added = find(rows, "recentlyAddedMovies");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->title, "Movies \u00b7 Recently added");
  EXPECT_EQ(added->style, "poster");
  ASSERT_TRUE(added->see_all.has_value());
  EXPECT_EQ(added->see_all->library_id, films_);
  EXPECT_EQ(added->see_all->sort, "added");
  EXPECT_TRUE(added->items.empty());

  const Drawn d = layout();
  // These flags follow the layout's entries alone, not whether a row has content: released is
  // wanted although no release was passed in.
  const catalogue::RowWants on = wants_of(d.layout.entries, true);
  EXPECT_TRUE(on.next_up);
  EXPECT_TRUE(on.continue_watching);
  EXPECT_TRUE(on.released);
  EXPECT_FALSE(on.aired) << "no TV library";
  EXPECT_FALSE(on.followed);
}

// The same data is drawn twice, first with Continue watching shown and then hidden, so that the
// layout is the only difference.
TEST_F(DrawnRows, ContinueWatchingTakesItsTitlesOffWatchlistsOnlyWhileShown) {
  const std::string w = fmt::format("list:{}", watchlist_);
  catalogue::HomeData home{
      .continue_watching = {{.kind = "movie", .file_id = 1, .movie_id = watching_}}};
  // An episode in no list: it shows that trimming the watchlist leaves the Continue watching row
  // itself at two items.
  home.continue_watching.push_back(
      {.kind = "episode", .file_id = 2, .show_id = 5, .episode_id = 12, .next = true});
  auto rows = draw(EmptyRows::Left, home);
  const catalogue::ScreenRow* list = find(rows, w);
  ASSERT_NE(list, nullptr);
  // Two entries less the movie being watched leave one.
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].id, other_);
  EXPECT_EQ(list->subtitle, "") << "the counts stay as they were";
  ASSERT_NE(find(rows, "continue"), nullptr);
  EXPECT_EQ(find(rows, "continue")->continue_items.size(), 2u);
  // The items follow directly after the title, so the fields this row does not use are not written
  // out.
  const std::string wire = json::serialize(json::to_value(*find(rows, "continue")));
  EXPECT_TRUE(wire.starts_with(
      R"({"id":"continue","style":"continue","title":"Continue watching","continue":[)"))
      << wire;

  // Hiding the row leaves home.continue_watching filled, so the next draw proves that being shown
  // decides, not having data.
  ASSERT_TRUE(save_person_layout(ctx_, store(), ana_, {.name = "home"},
                                 std::vector<Placement>{{.id = "continue", .hidden = true}}, {})
                  .has_value());
  rows = draw(EmptyRows::Left, home);
  EXPECT_EQ(find(rows, "continue"), nullptr);
  list = find(rows, w);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items.size(), 2u) << "hidden Continue watching takes nothing off";
}

TEST_F(DrawnRows, FollowedLosesContinuesNextEpisodeOnlyWhileContinueIsShown) {
  // The first test, without a TV library, gets no followed row even when empty rows are sent; here
  // the row is needed.
  library("tv", "/tv");
  // Both episodes belong to show 5 and only 12 is offered as next, so a filter that went by show
  // would wrongly drop 13 as well.
  const catalogue::EpisodeCard next{.episode_id = 12, .show_id = 5};
  const catalogue::EpisodeCard later{.episode_id = 13, .show_id = 5};
  catalogue::HomeData home{
      .continue_watching = {
          {.kind = "episode", .file_id = 2, .show_id = 5, .episode_id = 12, .next = true}}};
  auto rows = draw(EmptyRows::Left, home, {next, later});
  const catalogue::ScreenRow* followed = find(rows, "followed");
  ASSERT_NE(followed, nullptr);
  ASSERT_EQ(followed->episodes.size(), 1u);
  EXPECT_EQ(followed->episodes[0].episode_id, 13);
  EXPECT_FALSE(followed->see_all.has_value());

  ASSERT_TRUE(save_person_layout(ctx_, store(), ana_, {.name = "home"},
                                 std::vector<Placement>{{.id = "continue", .hidden = true}}, {})
                  .has_value());
  rows = draw(EmptyRows::Left, home, {next, later});
  followed = find(rows, "followed");
  ASSERT_NE(followed, nullptr);
  // With Continue watching hidden, episode 12 is offered nowhere else and stays.
  EXPECT_EQ(followed->episodes.size(), 2u);
}

// The library screen has no choice about empty rows: recently added has no titles and is missing
// from the result.
TEST_F(DrawnRows, LibraryScreenRowsDrawOnlyWhatHasTitles) {
  auto cat =
      screen_catalogue(ctx_, {.queries = *q_, .tonight = tonight_off()},
                       {.name = fmt::format("library-{}", films_), .library_id = films_}, ana_);
  ASSERT_TRUE(cat.has_value());
  auto l = screen_layout(ctx_, store(), {.person = ana_}, *cat);
  ASSERT_TRUE(l.has_value());
  // Only this row gets data. It comes second, after the watchlist, which is why the checks below
  // use index 1.
  catalogue::LibraryRows data{.recently_released = {{.kind = "movie", .id = other_}}};
  auto rows = library_screen_rows(ctx_, *q_, *l, *cat, data, std::nullopt,
                                  db::parse_time("2026-03-05T00:00:00.000Z"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(ids(*rows),
            (std::vector<std::string>{fmt::format("list:{}", watchlist_), "recentlyReleased"}));
  EXPECT_EQ((*rows)[1].style, "wide");
  EXPECT_EQ((*rows)[1].see_all->library_id, films_);
}

}  // namespace
}  // namespace vc::screens
