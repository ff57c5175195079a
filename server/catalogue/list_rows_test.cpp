/*
 * These tests build small libraries and media lists in a test database and check what
 * load_list_data, list_screen_rows, cards, watchlist_views and library_list_items make of them.
 * The data takes one path in most tests: lists and entries are inserted, load_list_data matches
 * and picks them for a viewer, and list_screen_rows turns the picks into cards and a line. The
 * fixtures build on each other: the first makes people, libraries and lists, the next adds an
 * event bus and a fake clock, the last counts statements. Caches serve only while a lists::Service
 * loop runs, so tests of kept data start a Worker, wait for running() and stop it at the end.
 */
#include "catalogue/list_rows.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/worker.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/watchlists.h"
#include "db/catalogue_test_db.h"
#include "db/statement_trace.h"
#include "db/time_text.h"
#include "events/events.h"
#include "lists/service.h"
#include "lists/watchlists.h"
#include "testing/testing.h"

namespace vc::catalogue {
namespace {

// Fixture with one person and three libraries, two for films and one for TV. Two film libraries
// let one TMDB id stand for two titles, which the tests of copies, preferred libraries and limits
// need.
class ListRows : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    // films_ is made before more_ and the tests count on that order: matches of one entry are
    // expected with the films_ copy first, and a screen without a preferred library shows that
    // copy.
    films_ = library("movie", "/films");
    more_ = library("movie", "/more");
    tv_ = library("tv", "/tv");
  }
  // Inserts a list on ana's home screen and returns the row as stored. Binding ?1 twice makes her
  // both owner and creator. fetched_at is not set, so it stays null, which the test of the
  // matches' version text relies on.
  db::MediaList list(std::string_view kind, std::string_view name) {
    auto l = q_->query_one<db::MediaList>(
        ctx_,
        "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, media_type) "
        "VALUES (?1, ?1, 'home', ?2, ?3, 'all') RETURNING id, owner_id, created_by, screen, "
        "name, source_kind, params, media_type, entry_limit, source_url, fetched_at, "
        "next_fetch_at, error, error_at, failures, wanted_at, created_at, updated_at, "
        "remove_watched",
        ana_, name, kind);
    // A function that returns a value can't use ASSERT, so a failed insert is reported here and an
    // empty MediaList handed back. The message is built only when the check fails, so error()
    // isn't asked of a good result.
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l.value_or(db::MediaList{});
  }
  // An entry; saved_on (a day of March 2026) makes it a saved one.
  void entry(const db::MediaList& l, int64_t rank, std::string_view type,
             std::optional<int64_t> tmdb, int saved_on = 0,
             std::optional<std::string> poster = std::nullopt) {
    // With saved_on left at 0 the added_at column is null, as for an entry of a fetched list. A
    // null tmdb is stored as null too, which makes an entry that counts as not found.
    std::optional<std::string> at;
    if (saved_on) at = day(saved_on);
    // A failed ASSERT leaves this helper, not the test that called it, so the test goes on with
    // the failure recorded.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
                         "title, poster_path, added_at) VALUES (?, ?, ?, ?, 'x', ?, ?)",
                         l.id, rank, type, tmdb, poster, at)
                    .has_value());
  }
  // Days are padded to two digits so that the texts sort as the times do: day 9 gives 2026-03-09,
  // which is below 2026-03-10. Arrival and save times both come from here and can be compared with
  // each other.
  static std::string day(int d) { return fmt::format("2026-03-{:02}T12:00:00.000Z", d); }
  // A show matches a list entry through the files of its episodes, so the smallest show that can
  // match has one season, one episode and one linked file. The file's time is what dates the
  // show's arrival.
  int64_t show_with_file(int64_t tmdb, int arrived_on) {
    const db::Show s = show(tv_, tmdb, "Show");
    const int64_t e = episode(season(s.id, 1), 1).id;
    link_episode(e, file(tv_, fmt::format("/tv/{}.mkv", tmdb), day(arrived_on)).id);
    return s.id;
  }
  // Builds ana's viewer straight from a ready decision: the titles named are the ones she may see,
  // and any other is hidden. rating_limits adds a rating list without changing that decision, so a
  // test can tell what a rating limit does to the counts apart from what hiding does.
  access::Viewer seeing(std::unordered_set<int64_t> movies, std::unordered_set<int64_t> shows,
                        bool rating_limits = false) {
    access::Library lib;
    access::Decision d;
    d.movies = std::move(movies);
    d.shows = std::move(shows);
    access::Limits limits;
    if (rating_limits) limits.movie_ratings = std::vector<std::string>{"PG"};
    return access::Viewer::make(ana_, limits, lib, std::move(d));
  }
  // A template because it serves both plain RankRef vectors and PickedRefs. The loop variable is a
  // const RankRef&, to which a reference_wrapper converts by itself.
  template <class Refs>
  static std::vector<std::pair<int64_t, int64_t>> ranks_and_ids(const Refs& refs) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const RankRef& r : refs) out.emplace_back(r.rank, r.id);
    return out;
  }

  int64_t ana_ = 0, films_ = 0, more_ = 0, tv_ = 0;
};

// Four entries cover the ways an entry can match: rank 1 in two libraries, rank 2 a film whose
// file is gone, rank 3 a show, rank 4 without a TMDB id. The matches are checked first without a
// viewer, then as screens pick them.
TEST_F(ListRows, EntriesMatchEveryLibraryCopyWithAPresentFile) {
  const db::MediaList top = list("tmdb", "Top");
  const int64_t a = movie_with_file(films_, 10, "In two", day(1)).id;
  const int64_t b = movie_with_file(more_, 10, "In two", day(2)).id;
  const int64_t gone = movie_with_file(films_, 11, "Missing", day(1)).id;
  // The movie row stays and just its file is marked, so rank 2 tests that a match needs a present
  // file and not merely a title with the same TMDB id.
  set_missing(*q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", gone));
  const int64_t s = show_with_file(20, 3);
  entry(top, 1, "movie", 10);
  entry(top, 2, "movie", 11);
  entry(top, 3, "tv", 20);
  entry(top, 4, "movie", std::nullopt);  // an import TMDB could not find

  auto m = matches_of(ctx_, *q_, std::vector<db::MediaList>{top});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const ListMatches& got = *m->at(top.id);
  EXPECT_EQ(ranks_and_ids(got.refs),
            (std::vector<std::pair<int64_t, int64_t>>{{1, a}, {1, b}, {3, s}}))
      << "the lower library first; a title without a present file gives none";
  // Ranks 1, 2 and 4 are the three movie entries: an entry counts whether or not it matches a
  // title. Rank 4 alone is not found, since rank 2 does have a TMDB id.
  EXPECT_EQ(got.totals.at("movie").entries, 3);
  EXPECT_EQ(got.totals.at("movie").not_found, 1);
  EXPECT_EQ(got.totals.at("tv").entries, 1);
  // The list was never fetched, so the part before the bar is empty. Kept matches are compared by
  // this text, so a change to either time makes them stale.
  EXPECT_EQ(got.version, "|" + top.updated_at);

  struct Case {
    const char* name;
    std::vector<std::string> types;
    int64_t library = 0;
    std::vector<std::pair<int64_t, int64_t>> picked;
    int64_t entries = 0;
  };
  // Each case gives the screen's media types, its preferred library, the refs picked and the
  // entries counted. Home counts 3 movie and 1 TV entries, so 4. The second library's screen
  // counts the 3 movies and takes b for rank 1, where Home takes a.
  const Case cases[] = {
      {"Home: the first library's copy", {"movie", "tv"}, 0, {{1, a}, {3, s}}, 4},
      {"the second library's screen prefers its copy", {"movie"}, more_, {{1, b}}, 3},
      {"a TV screen counts only TV entries", {"tv"}, tv_, {{3, s}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = load_list_data(ctx_, *q_, {.person = ana_}, std::vector<db::MediaList>{top}, c.types,
                            c.library);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(ranks_and_ids(d->refs.at(top.id)), c.picked);
    EXPECT_EQ(d->counts.at(top.id).entries, c.entries);
    // Picking leaves one ref per rank, so the number picked is also the number in the library.
    // Rank 1 has two copies and still counts once.
    EXPECT_EQ(d->counts.at(top.id).in_library, static_cast<int64_t>(c.picked.size()));
    EXPECT_TRUE(d->hidden.empty()) << "no limits, nothing hidden";
  }
}

// Four entries, of which the library has three. The viewer sees rank 1, nothing of rank 2, and
// just one of rank 3's two copies; rank 4 matches no title.
TEST_F(ListRows, LimitsHideRanksAndRatingLimitsCountOnlyTheLibrary) {
  const db::MediaList top = list("tmdb", "Top");
  const int64_t shown = movie_with_file(films_, 1, "Shown").id;
  const int64_t hidden = movie_with_file(films_, 2, "Hidden").id;
  const int64_t half_a = movie_with_file(films_, 3, "Half").id;
  const int64_t half_b = movie_with_file(more_, 3, "Half").id;
  entry(top, 1, "movie", 1);
  entry(top, 2, "movie", 2);
  entry(top, 3, "movie", 3);
  entry(top, 4, "movie", 99);  // not in the library
  (void)hidden;
  (void)half_a;

  struct Case {
    const char* name;
    bool rating_limits;
    int64_t entries, in_library;
  };
  // Hiding rank 2 leaves 4 - 1 = 3 entries, of which ranks 1 and 3 are in the library. With a
  // rating limit rank 4 is not counted either, as the library has no title for it, so entries
  // falls to 2 while in_library stays 2.
  for (const Case& c : {Case{"limits hide one", false, 3, 2}, Case{"a rating band", true, 2, 2}}) {
    SCOPED_TRACE(c.name);
    const Viewing v{.person = ana_, .viewer = seeing({shown, half_b}, {}, c.rating_limits)};
    auto d = load_list_data(ctx_, *q_, v, std::vector<db::MediaList>{top}, {"movie", "tv"});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // Rank 4 is not in the hidden set although the viewer sees no title for it. A rank is hidden
    // when it has refs and none may be seen; one without refs is merely absent from the library.
    EXPECT_EQ(d->hidden.at(top.id), (std::unordered_set<int64_t>{2}))
        << "a rank seen in one library is not hidden";
    // The films_ copy of rank 3 would normally come first, but this viewer may not see it, so the
    // pick moves on to the copy in more_ and does not drop the rank.
    EXPECT_EQ(ranks_and_ids(d->refs.at(top.id)),
              (std::vector<std::pair<int64_t, int64_t>>{{1, shown}, {3, half_b}}));
    EXPECT_EQ(d->counts.at(top.id).entries, c.entries);
    EXPECT_EQ(d->counts.at(top.id).in_library, c.in_library);
  }
}

// The key of a rank is the later of saving and arriving, and the earliest of these among its
// copies. Rank -3 was saved on day 1 and its copies arrived on days 4 and 5, so its key is day 4,
// ahead of the day 3 of rank -2.
TEST_F(ListRows, AWatchlistShowsLatestSavedOrArrivedFirst) {
  const db::MediaList w = list("watchlist", "Watchlist");
  // Saved on days 1, 2 and 3 while in the library; a fourth saved on day 1
  // arrives on day 4 and comes first.
  const int64_t one = movie_with_file(films_, 1, "One", day(1)).id;
  const int64_t two = movie_with_file(films_, 2, "Two", day(1)).id;
  const int64_t three = movie_with_file(films_, 3, "Three", day(1)).id;
  const int64_t late = movie_with_file(films_, 4, "Late", day(4)).id;
  const int64_t copy = movie_with_file(more_, 4, "Late", day(5)).id;
  // Ranks go down with each save, so the newest save has the lowest rank. Where two keys are equal
  // the lower rank comes first, which puts the later save ahead.
  entry(w, 0, "movie", 1, 1);
  entry(w, -1, "movie", 2, 2);
  entry(w, -2, "movie", 3, 3);
  entry(w, -3, "movie", 4, 1);
  auto m = matches_of(ctx_, *q_, std::vector<db::MediaList>{w});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(ranks_and_ids(m->at(w.id)->refs),
            (std::vector<std::pair<int64_t, int64_t>>{
                {-3, late}, {-3, copy}, {-2, three}, {-1, two}, {0, one}}))
      << "an entry's copies stay together, keyed by the earliest";

  // The times are compared as text, so single letters will do. Ranks 2 and 5 share the key b and
  // are given in the wrong order, so the tie has to be settled by rank; rank 9 has the lower key a
  // and goes last.
  std::vector<RankRef> ties{{.rank = 5, .at = "b"}, {.rank = 2, .at = "b"}, {.rank = 9, .at = "a"}};
  saved_order(ties);
  EXPECT_EQ(ties[0].rank, 2);
  EXPECT_EQ(ties[1].rank, 5);
  EXPECT_EQ(ties[2].rank, 9);
}

// One copy being dropped must take the whole entry with it, or the same film would come back
// through its copy in another library. Here id 8 is dropped, so id 7 of rank 1 goes as well
// although the test for it is false.
TEST_F(ListRows, PickLeavesOutARankWholeWhenOneOfItsRefsIsDropped) {
  ListData d{.media_types = {"movie", "tv"}};
  // refs has to outlive kept: pick hands back references into the span it was given, not copies.
  const std::vector<RankRef> refs{{.rank = 1, .id = 7, .library_id = 1},
                                  {.rank = 1, .id = 8, .library_id = 2},
                                  {.rank = 2, .show = true, .id = 7, .library_id = 3}};
  const auto kept = d.pick(refs, [](const RankRef& r) { return !r.show && r.id == 8; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].get().show) << "a show of the same id is another title";
}

// Checks the summary of each watchlist: titles, how many are in the library, the first posters and
// whether it holds a given title. The same two lists are then viewed under limits, where none of
// these may give a hidden title away.
TEST_F(ListRows, WatchlistViewsCountPostersAndContainsAsTheViewerMaySee) {
  const db::MediaList w = list("watchlist", "Mine");
  const db::MediaList other = list("watchlist", "Other");
  const int64_t seen = movie_with_file(films_, 1, "Seen", day(1)).id;
  const int64_t hidden = movie_with_file(films_, 2, "Hidden", day(1)).id;
  (void)hidden;
  // Six titles, two without posters; title 6 arrives after the later saves.
  entry(w, 0, "movie", 1, 1, "/p1.jpg");
  entry(w, -1, "movie", 2, 2, "/p2.jpg");
  entry(w, -2, "movie", 3, 3);
  entry(w, -3, "movie", 4, 4, "/p4.jpg");
  entry(w, -4, "movie", 5, 5);
  entry(w, -5, "movie", 6, 6, "/p6.jpg");
  const int64_t arrives = movie_with_file(films_, 3, "Arrives", day(9)).id;
  entry(other, 0, "movie", 7, 1, "/p7.jpg");

  const std::vector<db::MediaList> lists{w, other};
  // The key asks of each list whether it holds movie 2. Without limits the answer is yes for the
  // first list, whose six titles include three in the library: 1, 2 and 3.
  auto all = watchlist_views(ctx_, *q_, {.person = ana_}, lists, TitleKey{"movie", 2});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].titles, 6);
  EXPECT_EQ((*all)[0].in_library, 3);
  EXPECT_EQ((*all)[0].posters,
            (std::vector<std::string>{"/p6.jpg", "/p4.jpg", "/p2.jpg", "/p1.jpg"}))
      << "title 3 arrived last but has no poster; the others by saved time";
  EXPECT_TRUE((*all)[0].contains);
  EXPECT_FALSE((*all)[1].contains);
  EXPECT_EQ((*all)[1].titles, 1);

  struct Case {
    const char* name;
    bool rating_limits;
    int64_t titles;
    std::vector<std::string> posters;
  };
  // Plain limits take away title 2, so 6 - 1 = 5 remain, and the posters of 4 and 6 stay though
  // the library lacks them. A rating limit leaves titles 1 and 3, and as 3 has no poster, /p1.jpg
  // is the only one.
  const Case cases[] = {
      {"limits hide title 2", false, 5, {"/p6.jpg", "/p4.jpg", "/p1.jpg"}},
      {"a rating band: only what the library has", true, 2, {"/p1.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Viewing v{.person = ana_, .viewer = seeing({seen, arrives}, {}, c.rating_limits)};
    auto views = watchlist_views(ctx_, *q_, v, lists, TitleKey{"movie", 2});
    ASSERT_TRUE(views.has_value()) << views.error().message();
    EXPECT_EQ((*views)[0].titles, c.titles);
    // Titles 1 and 3 are in the library and visible in both cases, so this number does not depend
    // on the rating limit as titles does.
    EXPECT_EQ((*views)[0].in_library, 2);
    EXPECT_EQ((*views)[0].posters, c.posters);
    EXPECT_FALSE((*views)[0].contains) << "a hidden title is not reported";
  }

  // Movie 7 is on the second watchlist, so the keys are gathered over more than one of her lists.
  // The media type is part of the key: the same number as a TV title is not found.
  auto keys = load_watchlisted(ctx_, *q_, ana_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->has("movie", 7));
  EXPECT_FALSE(keys->has("tv", 7));
  EXPECT_EQ(*watchlists_holding(ctx_, *q_, ana_, "movie", 1), std::vector<int64_t>{w.id});
}

// Four lists, two rows: one list matches nothing in the library, and the library list is not part
// of the loaded data. The others check card order, the line under the title, the source and the
// See all link.
TEST_F(ListRows, ListScreenRowsCardsInOrderLinesAndNoRowWithoutCards) {
  const db::MediaList top = list("tmdb", "Top");
  const db::MediaList saved = list("watchlist", "Watchlist");
  const db::MediaList nothing = list("mdblist", "Absent");
  const db::MediaList library = list("library", "Mine");
  const int64_t a = movie_with_file(films_, 1, "A", day(1)).id;
  const int64_t b = movie_with_file(films_, 2, "B", day(1)).id;
  const int64_t s = show_with_file(20, 2);
  entry(top, 1, "movie", 2);
  entry(top, 2, "movie", 404);  // the library lacks it
  entry(top, 3, "tv", 20);
  entry(top, 4, "movie", 1);
  entry(saved, 1, "movie", 1, 3);
  entry(nothing, 1, "movie", 404);
  std::vector<db::MediaList> rows{top, saved, nothing, library};
  std::vector<db::MediaList> matched{top, saved, nothing};
  // The data is read for the three matched lists while the rows are asked for all four. The
  // library list therefore has no cards in the data and must be passed over without an error.
  auto data = load_list_data(ctx_, *q_, {.person = ana_}, matched, {"movie", "tv"});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  const Time now = db::parse_time("2026-03-05T00:00:00.000Z");
  auto got = list_screen_rows(ctx_, *q_, rows, *data, std::nullopt, now);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 2u) << "no row for a list the library has nothing of, nor a library list";
  const ScreenRow& t = got->at(top.id);
  EXPECT_EQ(t.id, fmt::format("list:{}", top.id));
  EXPECT_EQ(t.title, "Top");
  EXPECT_EQ(t.style, "poster");
  std::vector<int64_t> ids;
  for (const BrowseItem& i : t.items) ids.push_back(i.id);
  // Cards follow the ranks and not the ids: rank 1 is b, rank 3 the show, rank 4 is a. Rank 2 has
  // no title and leaves no gap.
  EXPECT_EQ(ids, (std::vector<int64_t>{b, s, a}));
  // Three of the four entries are in the library. No lists service is passed, so the source goes
  // by its kind word tmdb in lower case; with a service it is TMDB.
  EXPECT_EQ(t.subtitle, "3 of 4 \u00b7 From tmdb");
  ASSERT_TRUE(t.source.has_value());
  EXPECT_EQ(t.see_all->kind, "list");
  EXPECT_EQ(t.see_all->list_id, top.id);
  const ScreenRow& w = got->at(saved.id);
  EXPECT_FALSE(w.source.has_value());
  EXPECT_EQ(w.subtitle, "") << "every title in the library: no line";

  // The limit counts picked refs, not ranks of the list. Rank 2 has no ref, so the first two cards
  // are those of ranks 1 and 3.
  auto one = cards(ctx_, *q_, *data, std::vector<int64_t>{top.id}, 2, std::nullopt, now);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->at(top.id).size(), 2u);
  EXPECT_EQ(one->at(top.id)[0].rank, 1);
  EXPECT_EQ(one->at(top.id)[1].rank, 3);
}

// list_row and list_row_line work from the values passed in and need no database rows. The line
// takes its wording from the row it is given, so each count is paired with a row of the right
// kind.
TEST_F(ListRows, RowLinesAndTheTonightRow) {
  ScreenRow watchlist = list_row(db::MediaList{.id = 3, .name = "W", .source_kind = "watchlist"});
  EXPECT_EQ(list_row_line({.entries = 5, .in_library = 3}, watchlist), "3 of 5 in your library");
  EXPECT_EQ(list_row_line({.entries = 5, .in_library = 5}, watchlist), "");
  ScreenRow tmdb = list_row(db::MediaList{.id = 4, .name = "T", .source_kind = "tmdb"});
  EXPECT_EQ(list_row_line({.entries = 50, .in_library = 18}, tmdb), "18 of 50 \u00b7 From tmdb");
  // This kind of list differs from the others in the row itself: wide cards, no See all link, and
  // a source name that isn't its kind word.
  ScreenRow tonight = list_row(db::MediaList{.id = 5, .name = "Tonight", .source_kind = "tonight"});
  EXPECT_EQ(tonight.style, "wide");
  EXPECT_FALSE(tonight.see_all.has_value());
  EXPECT_EQ(tonight.source->name, "AI");
}

// Both lists hold the same two films, so any difference between them after the cut comes from the
// kind of list. The watchlist keeps rank 2 alone and the other list keeps both.
TEST_F(ListRows, WithoutTakesContinueWatchingOffWatchlistsOnly) {
  const db::MediaList top = list("tmdb", "Top");
  const db::MediaList saved = list("watchlist", "Watchlist");
  const int64_t watching = movie_with_file(films_, 1, "Watching", day(1)).id;
  const int64_t other = movie_with_file(films_, 2, "Other", day(1)).id;
  for (const db::MediaList& l : {top, saved}) {
    entry(l, 1, "movie", 1, 2);
    entry(l, 2, "movie", 2, 2);
  }
  std::vector<db::MediaList> rows{top, saved};
  auto data = load_list_data(ctx_, *q_, {.person = ana_}, rows, {"movie", "tv"});
  ASSERT_TRUE(data.has_value());
  const std::vector<ContinueItem> continuing{{.kind = "movie", .movie_id = watching}};
  const ListData cut = data->without(rows, continuing);
  EXPECT_EQ(ranks_and_ids(cut.refs.at(saved.id)),
            (std::vector<std::pair<int64_t, int64_t>>{{2, other}}));
  EXPECT_EQ(cut.refs.at(top.id).size(), 2u) << "other lists keep it";
  // The counts describe the whole list and not what the row shows, so taking a title off for
  // Continue watching must not turn a full watchlist into one that seems to lack a title.
  EXPECT_EQ(cut.counts.at(saved.id).in_library, 2) << "the counts stay";
  EXPECT_EQ(data->without(rows, {}).refs.at(saved.id).size(), 2u);
}

}  // namespace
}  // namespace vc::catalogue

namespace vc::catalogue {
namespace {

// Adds what library lists and caching need. The bus and the clock are members so that they outlive
// the services the tests build on them.
class LibraryListRows : public ListRows {
 protected:
  // The tail is placed inside the JSON object right after the library id, so a tail that isn't
  // empty has to begin with a comma. For library 7, a tail of ,"sort":"title" gives
  // {"libraryId":7,"sort":"title"}.
  db::MediaList library_list(int64_t library_id, std::string params_tail = "") {
    db::MediaList l = list("library", "Mine");
    l.params = fmt::format(R"({{"libraryId":{}{}}})", library_id, params_tail);
    // The params are written to the row as well as to the returned struct, so tests that pass the
    // struct and tests that read the row again see the same list.
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_lists SET params = ? WHERE id = ?", l.params, l.id));
    return l;
  }
  events::Bus bus_;
  testing::FakeClock clock_{Time::from_civil(2026, 3, 20)};
};

// Covers the sizes that change a library row: one title, more than a row holds, and a library that
// does not exist. A TMDB list in the same call shows that both kinds of list can be drawn
// together.
TEST_F(LibraryListRows, RowsOfOneAndManyTitlesNamedByTheirSource) {
  const int64_t first = movie_with_file(films_, 1, "Only", day(1)).id;
  // Numbers 2 to 37 make 36 films. The remainder keeps the day between 1 and 28, so each one is a
  // real date in March.
  for (int i = 2; i <= 37; ++i) movie_with_file(more_, i, fmt::format("M{}", i), day(i % 28 + 1));
  const db::MediaList one = library_list(films_);
  const db::MediaList many = library_list(more_, R"(,"sort":"title")");
  const db::MediaList gone = library_list(9999);
  const db::MediaList top = list("tmdb", "Top");
  entry(top, 1, "movie", 1);
  entry(top, 2, "movie", 404);
  lists::Service service(*q_, {.bus = &bus_, .clock = &clock_});
  const ListSources sources{.service = &service};
  const std::vector<db::MediaList> rows{one, many, gone, top};

  auto data = load_list_data(ctx_, *q_, {.person = ana_}, rows, {"movie", "tv"}, 0, sources);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->counts.at(many.id).entries, 36);
  EXPECT_TRUE(data->items.at(gone.id).empty()) << "a removed library gives no cards, no error";
  // The service is not running here and is passed for its source names, so the TMDB list's line
  // reads From TMDB.
  auto got = list_screen_rows(ctx_, *q_, rows, *data, std::nullopt, clock_.now(), sources);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->contains(gone.id));
  EXPECT_EQ(got->at(one.id).subtitle, "1 title \u00b7 From your library");
  EXPECT_EQ(got->at(one.id).items.at(0).id, first);
  const ScreenRow& m = got->at(many.id);
  EXPECT_EQ(m.subtitle, "36 titles \u00b7 From your library");
  // The row stops at kListRowCards while its line still says 36, because the line comes from the
  // count and not from the cards that were read.
  ASSERT_EQ(m.items.size(), 20u);
  EXPECT_EQ(got->at(top.id).subtitle, "1 of 2 \u00b7 From TMDB");
  EXPECT_EQ(got->at(top.id).source->name, "TMDB");
}

// Follows one cached library list through its life. Films are added without an event, so a reading
// that still gives the old number must have come from the cache.
TEST_F(LibraryListRows, CachedOnlyWhileTheLoopRunsAndUntilALibraryEvent) {
  movie_with_file(films_, 1, "One", day(1));
  const db::MediaList l = library_list(films_);
  LibraryItemsCache cache;
  // Returns how many cards the list has now. A failed read is reported and gives 0, which none of
  // the checks below expects.
  auto read = [&](lists::Service& s) {
    auto data = load_list_data(ctx_, *q_, {.person = ana_}, std::vector{l}, {"movie"}, 0,
                               {.service = &s, .library = &cache});
    EXPECT_TRUE(data.has_value());
    return data ? data->items.at(l.id).size() : 0u;
  };

  // No loop: every read goes to the library.
  lists::Service idle(*q_, {.bus = &bus_, .clock = &clock_});
  EXPECT_EQ(read(idle), 1u);
  movie_with_file(films_, 2, "Two", day(2));
  EXPECT_EQ(read(idle), 2u);

  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  // Caches are used only while the loop runs, and it starts on its own thread. Reading before
  // running() is true could go to the library and keep nothing.
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  EXPECT_EQ(read(looped), 2u);
  movie_with_file(films_, 3, "Three", day(3));
  EXPECT_EQ(read(looped), 2u) << "the cached reading";
  // The generation is read before the event is published. Read afterwards, it might already have
  // moved, and the wait for a higher one would fail.
  const uint64_t gen = looped.library_generation();
  bus_.publish("scan.finished");
  ASSERT_TRUE(testing::eventually([&] { return looped.library_generation() > gen; }));
  EXPECT_EQ(read(looped), 3u) << "a scan in between reads again";
  movie_with_file(films_, 4, "Four", day(4));
  // The fake clock moves 11 minutes, one more than a reading may be kept. No event is published,
  // so age alone makes this read go to the library.
  clock_.advance(std::chrono::minutes(11));
  EXPECT_EQ(read(looped), 4u) << "older than 10 minutes";
  // The worker's function holds looped by reference, so the loop has to end before looped is
  // destroyed. Declaring w after looped gives the same order if a check returns early.
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// Matches and cards are kept in separate caches. The line shows whether the matches were read
// again and the first title whether the cards were, so one draw tells about both.
TEST_F(LibraryListRows, MatchesAndCardsCachedPerGenerationWhileTheLoopRuns) {
  const int64_t a = movie_with_file(films_, 1, "Old name", day(1)).id;
  movie_with_file(films_, 2, "Second", day(1));
  const db::MediaList top = list("tmdb", "Top");
  entry(top, 1, "movie", 1);
  ListCaches caches;
  using Drawn = std::pair<std::string, std::string>;
  const auto draw = [&](lists::Service& s) -> Drawn {
    const ListSources src{.service = &s, .caches = &caches};
    // The row is read afresh for each draw, since kept matches are judged by its times. A row held
    // from the start would hide the change made to updated_at at the end.
    const db::MediaList row = *q_->get_media_list(ctx_, top.id);
    auto data = load_list_data(ctx_, *q_, {.person = ana_}, std::vector{row}, {"movie"}, 0, src);
    EXPECT_TRUE(data.has_value());
    auto rows =
        list_screen_rows(ctx_, *q_, std::vector{row}, *data, std::nullopt, clock_.now(), src);
    EXPECT_TRUE(rows.has_value());
    const ScreenRow& r = rows->at(top.id);
    return {r.subtitle, r.items.at(0).title};
  };
  const auto rename = [&](std::string_view title) {
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET title = ? WHERE id = ?", title, a));
  };
  const auto add_entry = [&](int64_t rank, int64_t tmdb) { entry(top, rank, "movie", tmdb); };

  // Without the loop nothing is kept.
  lists::Service idle(*q_, {.bus = &bus_, .clock = &clock_});
  EXPECT_EQ(draw(idle), Drawn("1 of 1 \u00b7 From TMDB", "Old name"));
  rename("New name");
  EXPECT_EQ(draw(idle).second, "New name");

  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  EXPECT_EQ(draw(looped).second, "New name");
  rename("Newest name");
  add_entry(2, 2);  // written behind the row's back: its times stay
  // Both changes are in the database by now, yet neither shows: the entry was added without
  // touching the list's times and no event has moved the generation.
  EXPECT_EQ(draw(looped), Drawn("1 of 1 \u00b7 From TMDB", "New name"))
      << "matches and cards from the caches";
  const uint64_t gen = looped.library_generation();
  bus_.publish("library.changed");
  ASSERT_TRUE(testing::eventually([&] { return looped.library_generation() > gen; }));
  EXPECT_EQ(draw(looped), Drawn("2 of 2 \u00b7 From TMDB", "Newest name"));
  // A changed row (a fetch, an edit) is matched again within a generation.
  add_entry(3, 404);
  // Here the list row changes and the generation does not. The new time no longer agrees with the
  // kept matches, so the list is matched again: three entries, and 404 is not in the library, so 2
  // of 3.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_lists SET updated_at = 'z' WHERE id = ?", top.id));
  EXPECT_EQ(draw(looped).first, "2 of 3 \u00b7 From TMDB");
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// The kept matches and cards are shared by every request: whoever reads
// them, with marks, limits or Continue watching taken off, each draw is the
// one a read without caches makes, and none leaves its marks behind.
TEST_F(LibraryListRows, KeptMatchesAndCardsDrawAsAFreshReadForEveryViewer) {
  // A second person without marks is needed to see whether ana's watched mark stays on a kept
  // card, since the caches hold cards that all requests share.
  const int64_t bo = person("bo");
  const int64_t seen = movie_with_file(films_, 1, "Seen", day(1)).id;
  const int64_t copy = movie_with_file(more_, 1, "Seen", day(2)).id;
  const int64_t other = movie_with_file(films_, 2, "Other", day(1)).id;
  const int64_t s = show_with_file(20, 3);
  watch(ana_, "movie", seen, true);
  const db::MediaList top = list("tmdb", "Top");
  const db::MediaList chart = list("tmdb", "Chart");
  const db::MediaList saved = list("watchlist", "Watchlist");
  for (const db::MediaList& l : {top, chart, saved}) {
    entry(l, 1, "movie", 1, 2);
    entry(l, 2, "tv", 20, 3);
    entry(l, 3, "movie", 2, 4);
  }
  // Given to one list only, so the two TMDB lists have different counts, 4 entries against 3, and
  // one list's matches can't pass for the other's.
  entry(top, 4, "movie", 404);
  const std::vector<db::MediaList> rows{top, chart, saved};
  const std::vector<ContinueItem> continuing{{.kind = "movie", .movie_id = other}};

  struct Way {
    std::string name;
    Viewing viewing;
    std::vector<std::string> types;
    int64_t library = 0;
    bool cut = false;  // Continue watching taken off
  };
  // The order matters. ana comes first with a watched film, bo follows without marks, and ana
  // returns at the end, so marks left on a shared card, or a cut made in the shared matches, would
  // show in a later draw.
  const std::vector<Way> ways = {
      {"ana", {.person = ana_}, {"movie", "tv"}},
      {"bo", {.person = bo}, {"movie", "tv"}},
      {"ana in the second library", {.person = ana_}, {"movie"}, more_},
      {"ana limited", {.person = ana_, .viewer = seeing({copy, other}, {s})}, {"movie", "tv"}},
      {"bo, Continue watching off", {.person = bo}, {"movie", "tv"}, 0, true},
      {"ana again", {.person = ana_}, {"movie", "tv"}},
  };
  // Draws all the lists for one way of looking and returns them as text, one line per list, with a
  // dash for a list without a row. Encoding whole rows means a difference in any field sent is
  // noticed, not just in titles.
  const auto draw = [&](const Way& way, const ListSources& src) {
    std::string out;
    auto data = load_list_data(ctx_, *q_, way.viewing, rows, way.types, way.library, src);
    EXPECT_TRUE(data.has_value());
    if (!data) return out;
    const ListData shown = way.cut ? data->without(rows, continuing) : *data;
    auto marks = load_watch_marks(ctx_, *q_, way.viewing, clock_.now());
    EXPECT_TRUE(marks.has_value());
    auto drawn = list_screen_rows(ctx_, *q_, rows, shown, *marks, clock_.now(), src);
    EXPECT_TRUE(drawn.has_value());
    if (!drawn) return out;
    for (const db::MediaList& l : rows) {
      const auto r = drawn->find(l.id);
      out += r == drawn->end() ? std::string("-") : json::encode(r->second);
      out += "\n";
    }
    return out;
  };

  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  ListCaches caches;
  const ListSources kept{.service = &looped, .caches = &caches};
  const ListSources fresh{.service = &looped};
  // The caches start empty and are shared by both turns. The first turn fills them as the ways go
  // by, and the second finds them filled by all the others.
  for (int turn = 0; turn < 2; ++turn) {
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name + (turn ? ", caches warm" : ""));
      const std::string want = draw(way, fresh);
      // Two failed or empty draws would be equal too. Looking for a title that each way shows
      // makes sure there is something to compare.
      EXPECT_NE(want.find("Seen"), std::string::npos);
      EXPECT_EQ(draw(way, kept), want);
    }
  }
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// One list is read with different sorts, filters and viewers, directly and through a kept order.
// The expected titles are written out, so each way is held to the right answer and not just to the
// same one.
TEST_F(LibraryListRows, OrderFilterLimitsAndMarksAgreeWithAndWithoutTheKeptOrder) {
  // title, year, height, watched
  struct Film {
    std::string_view title;
    int year;
    int height;
    bool watched;
  };
  const Film films[] = {{"Bravo", 1995, 2160, true},
                        {"alpha", 1991, 1080, false},
                        {"Charlie", 2001, 2160, false},
                        {"Echo", 1999, 1080, true},
                        {"Delta", 1996, 2160, false}};
  std::vector<int64_t> ids;
  for (const Film& f : films) {
    // Read before the new id is added, so films get the numbers 1 to 5 in the order of the table,
    // and ids[1] is alpha.
    const int64_t tmdb = static_cast<int64_t>(ids.size()) + 1;
    const db::Movie m = movie(films_, tmdb, f.title);
    link_movie(file(films_, fmt::format("/films/{}.mkv", f.title), day(tmdb), f.height).id, m.id);
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET year = ? WHERE id = ?", f.year, m.id));
    if (f.watched) watch(ana_, "movie", m.id, true);
    ids.push_back(m.id);
  }
  // Everything but alpha.
  const access::Viewer limited = seeing({ids[0], ids[2], ids[3], ids[4]}, {});
  db::MediaList l = library_list(films_);
  struct Case {
    std::string params;
    bool limited;
    std::vector<std::string> titles;
  };
  // The title sort ignores case, so alpha precedes Bravo, and the year sort puts the newest first.
  // The decade filter leaves out Charlie of 2001, and 4k keeps the three films of height 2160.
  const std::vector<Case> cases = {
      {R"(,"sort":"title")", false, {"alpha", "Bravo", "Charlie", "Delta", "Echo"}},
      {R"(,"sort":"title")", true, {"Bravo", "Charlie", "Delta", "Echo"}},
      {R"(,"sort":"year","decade":1990)", false, {"Echo", "Delta", "Bravo", "alpha"}},
      {R"(,"sort":"title","filter":"unwatched")", false, {"alpha", "Charlie", "Delta"}},
      {R"(,"sort":"title","filter":"unwatched")", true, {"Charlie", "Delta"}},
      {R"(,"sort":"year","filter":"4k")", true, {"Charlie", "Delta", "Bravo"}},
      {R"(,"sort":"year","filter":"4k")", false, {"Charlie", "Delta", "Bravo"}},
      {R"(,"sort":"title")", true, {"Bravo", "Charlie", "Delta", "Echo"}},
      // The kept order made for a limited viewer serves one without limits.
      {R"(,"sort":"title")", false, {"alpha", "Bravo", "Charlie", "Delta", "Echo"}},
  };
  lists::Service idle(*q_, {.bus = &bus_, .clock = &clock_});
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  // One cache serves all cases, so later ones meet what earlier ones left. An order kept for other
  // params, or narrowed to a limited viewer, would give wrong titles further down the table.
  LibraryItemsCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + (c.limited ? " limited" : ""));
    // Only the struct is changed, not the stored row, so the list keeps its id and times from case
    // to case. The reading has to follow the params themselves.
    l.params = fmt::format(R"({{"libraryId":{}{}}})", films_, c.params);
    const Viewing v{.person = ana_, .viewer = c.limited ? limited : access::Viewer{}};
    auto marks = load_watch_marks(ctx_, *q_, v, clock_.now());
    ASSERT_TRUE(marks.has_value());
    // Without the loop, then twice with it: a read that makes the order
    // and one that finds it kept.
    for (lists::Service* s : {&idle, &looped, &looped}) {
      for (size_t limit : {size_t{0}, size_t{2}}) {
        auto got = library_list_items(ctx_, *q_, v, *marks, l, {.service = s, .library = &cache},
                                      clock_.now(), limit);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // The total counts the whole filtered list even when a limit of 2 cuts the cards, as a
        // row's line needs it. A limit of 0 returns them all.
        EXPECT_EQ(got->total, static_cast<int64_t>(c.titles.size()));
        std::vector<std::string> titles;
        for (const BrowseItem& i : got->items) {
          titles.push_back(i.title);
          const bool watched = i.title == "Bravo" || i.title == "Echo";
          EXPECT_EQ(i.watched, watched) << i.title << ": the marks are laid on";
        }
        std::vector<std::string> want = c.titles;
        if (limit != 0 && want.size() > limit) want.resize(limit);
        EXPECT_EQ(titles, want) << "limit " << limit;
      }
    }
  }
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// Compares every mix of sort, filter, extra param, viewer and limit with a plain read from the
// database. The plain read is the measure here, so the test says that the ways agree, not what the
// right order is.
TEST_F(LibraryListRows, ReadOverTheSharedCardsEveryListIsAsReadFromTheLibrary) {
  struct Film {
    std::string_view title;
    int year;
    int height;
    std::string_view genres;
    double rating;
    int runtime;
    std::string_view hdr;
    bool watched;
  };
  // The values are picked for ties and odd cases: equal ratings, years and runtimes, a rating and
  // a runtime of 0, no genres, genres in different case, and titles that begin with an article.
  // Two ways of sorting are most likely to part on these.
  const Film films[] = {
      {"Bravo", 1995, 2160, R"(["Drama","Comedy"])", 7.5, 120, "", true},
      {"alpha", 1991, 1080, R"(["drama"])", 7.5, 95, "HDR10", false},
      {"The Charlie", 2001, 2160, "[]", 6.1, 0, "HDR10", false},
      {"Echo", 1999, 1080, R"(["Comedy"])", 8.0, 95, "", true},
      {"Delta", 1995, 2160, R"(["Horror","DRAMA"])", 0, 140, "", false},
      {"an Echo", 1991, 720, R"(["Comedy"])", 8.0, 88, "", false},
  };
  std::vector<int64_t> movie_ids;
  for (const Film& f : films) {
    const int64_t tmdb = static_cast<int64_t>(movie_ids.size()) + 1;
    const db::Movie m = movie(films_, tmdb, f.title);
    // Arrival days tie in pairs: numbers 1 to 6 give days 27, 26, 28, 27, 26 and 28. Sorting by
    // arrival therefore has to settle ties the same way however the list is read.
    const int64_t file_id = file(films_, fmt::format("/films/{}.mkv", f.title),
                                 day(28 - static_cast<int>(tmdb) % 3), f.height)
                                .id;
    link_movie(file_id, m.id);
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET hdr = ? WHERE id = ?", f.hdr, file_id));
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET year = ?, genres = ?, rating = ?, runtime_min = ?, "
                         "release_date = ? WHERE id = ?",
                         f.year, f.genres, f.rating, f.runtime, fmt::format("{}-06-01", f.year),
                         m.id));
    if (f.watched) watch(ana_, "movie", m.id, true);
    movie_ids.push_back(m.id);
  }
  // A typed sort title puts Delta first by name.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE movies SET sort_title = 'Aardvark' WHERE id = ?", movie_ids[4]));
  watch(ana_, "movie", movie_ids[2], false, 60000);  // partway

  struct Series {
    std::string_view title;
    std::optional<std::string> status;
    int episodes;
    int watched;
    std::string_view genres;
  };
  // The shows differ in status, one having none, and in how much was watched: all, some or
  // nothing. The filters continuing, ended, unwatched and inProgress thus each have shows to tell
  // apart.
  const Series series[] = {{"Ended One", "Ended", 2, 2, R"(["Drama"])"},
                           {"Going On", "Returning Series", 3, 1, R"(["Comedy"])"},
                           {"Cut Short", "Canceled", 1, 0, R"(["drama"])"},
                           {"No Word", std::nullopt, 2, 0, "[]"}};
  std::vector<int64_t> show_ids;
  for (const Series& t : series) {
    const int64_t tmdb = 100 + static_cast<int64_t>(show_ids.size());
    const db::Show sh = show(tv_, tmdb, t.title);
    const db::Season se = season(sh.id, 1);
    for (int e = 1; e <= t.episodes; ++e) {
      // Air dates follow the show's place in the table: the first show's two episodes air on
      // 2010-01-01 and 2010-01-02, the second show's start in 2011. The digit after the 0 holds up
      // to nine episodes.
      const db::Episode ep =
          episode(se, e, "", fmt::format("20{:02}-01-0{}", 10 + show_ids.size(), e));
      link_episode(ep.id, file(tv_, fmt::format("/tv/{}/{}.mkv", tmdb, e), day(e + 3)).id);
      if (e <= t.watched) watch(ana_, "episode", ep.id, true);
    }
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE shows SET status = ?, genres = ?, year = ? WHERE id = ?",
                         t.status, t.genres, 1990 + 3 * static_cast<int>(show_ids.size()), sh.id));
    show_ids.push_back(sh.id);
  }
  // alpha and Delta are hidden among the films, and the first and last shows among the series, so
  // limits have something to remove in both libraries.
  const access::Viewer limited =
      seeing({movie_ids[0], movie_ids[2], movie_ids[3], movie_ids[5]}, {show_ids[1], show_ids[2]});

  CatalogueSnapshots snapshots(*q_, pool_->changes());
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker loop = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  LibraryItemsCache cache;
  const ListSources walking{.service = &looped, .library = &cache, .snapshots = &snapshots};
  // An empty name and one that no sort has are tried like the others, and each library gets the
  // sorts and filters meant for the other kind, which must also agree.
  const std::string_view sorts[] = {"",         "title",   "added", "year", "rating",
                                    "released", "runtime", "aired", "bogus"};
  const std::string_view filters[] = {"",          "continuing", "ended",     "4k",     "hdr",
                                      "unwatched", "inProgress", "following", "watched"};
  const std::string_view extras[] = {"", R"(,"genre":"DRAMA")", R"(,"decade":1990)"};
  int compared = 0, indexed_cards = 0;
  for (const int64_t library_id : {films_, tv_}) {
    db::MediaList l = library_list(library_id);
    for (const bool limit_viewer : {false, true}) {
      const Viewing v{.person = ana_, .viewer = limit_viewer ? limited : access::Viewer{}};
      auto marks = load_watch_marks(ctx_, *q_, v, clock_.now());
      ASSERT_TRUE(marks.has_value());
      for (std::string_view sort : sorts) {
        for (std::string_view filter : filters) {
          for (std::string_view extra : extras) {
            l.params = fmt::format(R"({{"libraryId":{},"sort":"{}","filter":"{}"{}}})", library_id,
                                   sort, filter, extra);
            SCOPED_TRACE(l.params + (limit_viewer ? " limited" : ""));
            for (const size_t limit : {size_t{0}, size_t{2}}) {
              // Empty sources: no service, cache or snapshots, so this is the read straight from
              // the library that the others are measured by.
              auto want = library_list_items(ctx_, *q_, v, *marks, l, {}, clock_.now(), limit);
              ASSERT_TRUE(want.has_value()) << want.error().message();
              // Over the shared cards; then walked while the loop runs,
              // and served from that walk.
              for (const ListSources& src :
                   {ListSources{.snapshots = &snapshots}, walking, walking}) {
                auto got = library_list_items(ctx_, *q_, v, *marks, l, src, clock_.now(), limit);
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_EQ(got->total, want->total);
                // ASSERT and not EXPECT, because the loop below indexes both lists by the length
                // of one.
                ASSERT_EQ(got->items.size(), want->items.size());
                for (size_t i = 0; i < want->items.size(); ++i)
                  EXPECT_EQ(json::encode(got->items[i]), json::encode(want->items[i])) << i;
                indexed_cards += static_cast<int>(got->items.size());
              }
              ++compared;
            }
          }
        }
      }
    }
  }
  // Two libraries, two viewers, nine sorts, nine filters, three extras and two limits make 1944
  // comparisons. A sort or filter added to the tables above has to be counted here too.
  EXPECT_EQ(compared, 2 * 2 * 9 * 9 * 3 * 2);
  // Many mixes rightly give no cards, and empty lists always agree. This makes sure that enough of
  // the comparisons had cards in them.
  EXPECT_GT(indexed_cards, 1500) << "the cases send cards";
  loop.request_stop();
  EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// The filters that ask about the person are judged on their marks and
// follows, and a sort no key names orders as "title" does, typed sort
// titles and all, whichever way the list is read.
TEST_F(LibraryListRows, PersonalFiltersAndUnknownSortsAsTheLibraryScreenReadsThem) {
  const int64_t bravo = movie_with_file(films_, 1, "Bravo", day(1)).id;
  const int64_t alpha = movie_with_file(films_, 2, "alpha", day(2)).id;
  movie_with_file(films_, 3, "Charlie", day(3));
  const int64_t delta = movie_with_file(films_, 4, "Delta", day(4)).id;
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET sort_title = 'Aardvark' WHERE id = ?", delta));
  watch(ana_, "movie", bravo, true);
  // A tenth of the way in.
  ASSERT_TRUE(q_->upsert_watch_state(ctx_, {ana_, "movie", alpha, std::nullopt, 60000, 600000, 0})
                  .has_value());
  struct Series {
    std::string_view title;
    int episodes;
    int watched;
  };
  const Series series[] = {{"Going On", 3, 1}, {"All Seen", 2, 2}, {"Untouched", 2, 0}};
  for (const Series& t : series) {
    // The distance from the start of the table numbers the shows 100, 101 and 102. The follow
    // inserted below names 102, which is Untouched, so the order of the table matters.
    const int64_t tmdb = 100 + (&t - series);
    const db::Show sh = show(tv_, tmdb, t.title);
    const db::Season se = season(sh.id, 1);
    for (int e = 1; e <= t.episodes; ++e) {
      const db::Episode ep = episode(se, e);
      link_episode(ep.id, file(tv_, fmt::format("/tv/{}/{}.mkv", tmdb, e), day(e + 5)).id);
      if (e <= t.watched) watch(ana_, "episode", ep.id, true);
    }
  }
  ASSERT_TRUE(q_->exec(
      ctx_, "INSERT INTO show_follows (user_id, tmdb_id, title) VALUES (?, 102, 'x')", ana_));

  struct Case {
    int64_t library;
    std::string params;
    std::vector<std::string> titles;  // for ana, then for no one signed in
    std::vector<std::string> nobody;
  };
  // Delta leads because its typed sort title is Aardvark; the others follow by title without
  // regard to case.
  const std::vector<std::string> by_title = {"Delta", "alpha", "Bravo", "Charlie"};
  // With no one signed in there are no marks or follows, so inProgress and following find nothing.
  // unwatched turns the other way: nothing is marked as watched, so the whole library passes.
  const std::vector<Case> cases = {
      {films_, R"(,"filter":"inProgress")", {"alpha"}, {}},
      {tv_, R"(,"filter":"inProgress","sort":"title")", {"Going On"}, {}},
      {tv_, R"(,"filter":"following")", {"Untouched"}, {}},
      {films_, R"(,"filter":"following")", {}, {}},
      {films_, R"(,"sort":"title")", by_title, by_title},
      {films_, R"(,"sort":"name")", by_title, by_title},
      {films_, R"(,"sort":"name","filter":"unwatched")", {"Delta", "alpha", "Charlie"}, by_title},
      {tv_,
       R"(,"sort":"bogus","filter":"unwatched")",
       {"Going On", "Untouched"},
       {"All Seen", "Going On", "Untouched"}},
  };
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  LibraryItemsCache cache;
  struct Way {
    std::string_view name;
    ListSources sources;
  };
  const ListSources walking{.service = &looped, .library = &cache, .snapshots = &snapshots};
  // The order matters for the pairs that share a cache: the first read with the loop running may
  // make the kept order or walk, and the next with the same sources finds it.
  const Way ways[] = {{"from the library", {}},
                      {"over the shared cards", {.snapshots = &snapshots}},
                      {"making the kept order", {.service = &looped, .library = &cache}},
                      {"from the kept order", {.service = &looped, .library = &cache}},
                      {"walking the shared cards", walking},
                      {"from the kept walk", walking}};
  for (const Case& c : cases) {
    db::MediaList l = library_list(c.library, c.params);
    for (const int64_t person : {ana_, int64_t{0}}) {
      const Viewing v{.person = person};
      auto marks = load_watch_marks(ctx_, *q_, v, clock_.now());
      ASSERT_TRUE(marks.has_value());
      for (const Way& way : ways) {
        SCOPED_TRACE(fmt::format("{} {} {}", l.params, person ? "ana" : "nobody", way.name));
        auto got = library_list_items(ctx_, *q_, v, *marks, l, way.sources, clock_.now());
        ASSERT_TRUE(got.has_value()) << got.error().message();
        std::vector<std::string> titles;
        for (const BrowseItem& i : got->items) titles.push_back(i.title);
        EXPECT_EQ(titles, person ? c.titles : c.nobody);
        EXPECT_EQ(got->total, static_cast<int64_t>(titles.size()));
      }
    }
  }
  // A kept walk serves only over the cards it was walked on.
  const db::MediaList titled = library_list(films_, R"(,"sort":"title")");
  // The first turn walks the cards with a limit of 2 and the second is served from that walk. Both
  // must give a total of 4, so the walk has to remember more than the two cards it returned.
  for (int turn = 0; turn < 2; ++turn) {
    auto got = library_list_items(ctx_, *q_, {.person = ana_}, std::nullopt, titled, walking,
                                  clock_.now(), 2);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->total, 4);
  }
  // No event is published and the clock stands still, so the change in the shared cards alone must
  // put the kept walk aside. Aaron comes second, as Delta sorts under Aardvark and d is before o.
  movie_with_file(films_, 9, "Aaron", day(9));
  auto got = library_list_items(ctx_, *q_, {.person = ana_}, std::nullopt, titled, walking,
                                clock_.now(), 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->total, 5);
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[1].title, "Aaron");
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// List rows run the same statements however many lists a screen shows.
class ListRowStatements : public LibraryListRows {
 protected:
  void SetUp() override {
    LibraryListRows::SetUp();
    one_connection();
  }
};

// Counts statements to show that the number does not grow with the lists: three for the matches
// and two for the cards, with 2 lists or 15, and none once all is kept.
TEST_F(ListRowStatements, ThreeForMatchesTwoForCardsAndNoneWhenCached) {
  for (int i = 1; i <= 30; ++i) movie_with_file(films_, i, fmt::format("M{}", i), day(1));
  show_with_file(1000, 1);
  std::vector<db::MediaList> lists;
  ListCaches caches;
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  const auto statements = [&](size_t n, lists::Service* s) {
    // Lists stay between calls, so asking for 15 after 2 adds just 13. The rows passed on are the
    // first n.
    while (lists.size() < n) {
      lists.push_back(list("tmdb", "L"));
      // 7 and 31 share no factor, so the 20 ranks get 20 different ids. One may be 0, which no
      // film has; the rest lie between 1 and 30, so each list has plenty of cards and a row of its
      // own.
      for (int r = 1; r <= 20; ++r) entry(lists.back(), r, "movie", (r * 7 + lists.size()) % 31);
      entry(lists.back(), 21, "tv", 1000);
    }
    const std::vector<db::MediaList> rows(lists.begin(), lists.begin() + static_cast<ptrdiff_t>(n));
    const ListSources src{.service = s, .caches = &caches};
    return db::testing::statements_of(
               *pool_, ctx_,
               [&] {
                 auto data =
                     load_list_data(ctx_, *q_, {.person = ana_}, rows, {"movie", "tv"}, 0, src);
                 ASSERT_TRUE(data.has_value()) << data.error().message();
                 auto drawn =
                     list_screen_rows(ctx_, *q_, rows, *data, std::nullopt, clock_.now(), src);
                 ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
                 EXPECT_EQ(drawn->size(), n);
               })
        .size();
  };
  EXPECT_EQ(statements(2, nullptr), 5u);
  // The caches are passed in these calls too, but without a service nothing is kept, so the two
  // lists read before cost the same again.
  EXPECT_EQ(statements(15, nullptr), 5u);

  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  EXPECT_EQ(statements(15, &looped), 5u) << "a cold cache reads";
  EXPECT_EQ(statements(15, &looped), 0u) << "a warm one reads nothing";
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// While the loop runs a person's watchlists are viewed again without a
// statement; every save is seen at once: through the watchlists (the row's
// times move) or written behind the row's back (the tables' counters do).
TEST_F(ListRowStatements, WatchlistViewsReadNothingWarmAndSeeEverySave) {
  movie_with_file(films_, 1, "One", day(1));
  const db::MediaList w = list("watchlist", "Mine");
  entry(w, 0, "movie", 1, 1, "/p1.jpg");
  const lists::Watchlists watchlists(*q_, clock_);
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  ListCaches caches;
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker loop = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  const ListSources src{.service = &looped, .caches = &caches, .snapshots = &snapshots};
  size_t statements = 0;
  const auto view = [&] {
    // Read outside the counted part, so that fetching the row does not add to the number of
    // statements the view is charged with.
    const db::MediaList row = *q_->get_media_list(ctx_, w.id);
    WatchlistView got;
    statements = db::testing::statements_of(*pool_, ctx_, [&] {
                   auto v = watchlist_views(ctx_, *q_, {.person = ana_}, std::vector{row},
                                            TitleKey{"movie", 3}, src);
                   ASSERT_TRUE(v.has_value()) << v.error().message();
                   got = v->at(0);
                 }).size();
    return got;
  };

  WatchlistView v = view();
  // These are the reads of a cold cache. The title asked about, movie 3, is not on the list yet,
  // so contains starts out false and can turn true after the save.
  EXPECT_EQ(statements, 4u) << "counts, movie and show matches, saved entries";
  EXPECT_EQ(v.titles, 1);
  EXPECT_FALSE(v.contains);
  v = view();
  EXPECT_EQ(statements, 0u);
  EXPECT_EQ(v.titles, 1);

  // watchlists takes its time from this clock, so moving it on gives the save a later moment than
  // the reads before it.
  clock_.advance(std::chrono::minutes(1));
  auto saved = watchlists.save(
      ctx_, *q_->get_media_list(ctx_, w.id),
      {.media_type = "movie", .tmdb_id = 3, .title = "Three", .poster_path = "/p3.jpg"});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  v = view();
  EXPECT_EQ(v.titles, 2);
  EXPECT_TRUE(v.contains);
  EXPECT_EQ(v.posters, (std::vector<std::string>{"/p3.jpg", "/p1.jpg"}));

  // Inserted directly, so the list row's times do not move and the kept entries look current by
  // them. Day 30 is later than the clock's 20 March, so the new poster goes first, though the
  // library has no such title.
  entry(w, -5, "movie", 404, 30, "/p404.jpg");
  v = view();
  EXPECT_EQ(v.posters, (std::vector<std::string>{"/p404.jpg", "/p3.jpg", "/p1.jpg"}));
  loop.request_stop();
  EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// A library event need not mean that anything a list is read from has changed. The test publishes
// one after no change, after a renamed title and after a new entry, and compares the statements
// each time.
TEST_F(ListRowStatements, ALibraryEventReadsAgainOnlyWhatItsTablesChanged) {
  int64_t first = 0;  // the first list's rank 1
  for (int i = 1; i <= 30; ++i) {
    const int64_t id = movie_with_file(films_, i, fmt::format("M{}", i), day(1)).id;
    // The first list's rank 1 has the id (1 * 7 + 0) % 31 = 7, so film 7 is the first card of that
    // row and renaming it shows in the text drawn.
    if (i == 7) first = id;
  }
  show_with_file(1000, 1);
  std::vector<db::MediaList> rows;
  for (int l = 0; l < 6; ++l) {
    rows.push_back(list("tmdb", "L"));
    for (int r = 1; r <= 20; ++r) entry(rows.back(), r, "movie", (r * 7 + l) % 31);
    entry(rows.back(), 21, "tv", 1000);
  }
  rows.push_back(library_list(films_, R"(,"sort":"title")"));
  rows.push_back(library_list(tv_));
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  // Loaded ahead of the first draw so that filling the snapshots is not counted among the
  // statements of a draw.
  ASSERT_TRUE(snapshots.warm(ctx_).has_value());
  ListCaches caches;
  lists::Service looped(*q_, {.bus = &bus_, .clock = &clock_, .delay = std::chrono::hours(1)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  const ListSources src{.service = &looped, .caches = &caches, .snapshots = &snapshots};
  // Each row's line and first card.
  std::vector<std::string> drawn;
  // Returns the statements that were run and leaves the text of each row in drawn, so callers can
  // check what was read and what came of it separately.
  const auto draw = [&] {
    drawn.clear();
    return db::testing::statements_of(*pool_, ctx_, [&] {
      auto data = load_list_data(ctx_, *q_, {.person = ana_}, rows, {"movie", "tv"}, 0, src);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      auto got = list_screen_rows(ctx_, *q_, rows, *data, std::nullopt, clock_.now(), src);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      for (const db::MediaList& l : rows)
        drawn.push_back(got->contains(l.id)
                            ? got->at(l.id).subtitle + " / " + got->at(l.id).items.at(0).title
                            : "none");
    });
  };
  const auto library_event = [&] {
    const uint64_t gen = looped.library_generation();
    bus_.publish("library.changed");
    ASSERT_TRUE(testing::eventually([&] { return looped.library_generation() > gen; }));
  };

  draw();
  const std::vector<std::string> before = drawn;
  // The first draw filled the caches, so this one gives the set of statements that remain when all
  // that can be kept is kept. Later draws are measured against it.
  const auto warm = draw();
  EXPECT_EQ(drawn, before);
  // What a warm read still makes: the library lists' rows and the marks.
  EXPECT_LE(warm.size(), 2u + 3u);
  library_event();
  // The statements themselves are compared, not just how many there were, so one read traded for
  // another would be noticed.
  EXPECT_EQ(draw(), warm) << "nothing the lists are read from changed";
  EXPECT_EQ(drawn, before);

  // A title renamed behind the caches' back is seen after the next event.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET title = 'Renamed' WHERE id = ?", first));
  library_event();
  // The changed title has to be read again, so there are more statements than in a warm draw. The
  // line still counts 21, as 20 films and the show are all in the library.
  EXPECT_GT(draw().size(), warm.size());
  EXPECT_EQ(drawn.front(), "21 of 21 \u00b7 From TMDB / Renamed");
  EXPECT_EQ(draw().size(), warm.size()) << "and kept again";
  // And an entry written behind a list row's back, likewise.
  entry(rows.front(), 22, "movie", 30);
  // Film 30 is not yet on the first list, whose 20 ranks give other ids, so both numbers in the
  // line go from 21 to 22.
  library_event();
  EXPECT_GT(draw().size(), warm.size());
  EXPECT_EQ(drawn.front(), "22 of 22 \u00b7 From TMDB / Renamed");
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vc::catalogue
