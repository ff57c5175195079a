/*
 * Exercises the watchlist rules against a real test catalogue: lists and titles go in through the
 * service object, and the tests then read the rows back to compare what was stored with what was
 * returned. Watch state is written by SQL, because the functions that take finished titles off
 * lists are called directly and read it from the database. Time comes from a fake clock that the
 * tests advance by hand, so stored timestamps can be compared as exact text. Rows and clock carry
 * over from one step to the next within a test, so the order of statements matters.
 */
#include "lists/watchlists.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// A stored entry as a test reads it back.
struct Stored {
  // The optional fields are those a title may lack; the table cases expect an empty optional, not
  // 0 or an empty string, when a detail is unknown or was dropped.
  int64_t rank = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> imdb_id;
  std::string added_at;
};
// A column read back by entry() is named in three places: the struct, this list and the SELECT in
// entry(), here and there in the same order. Change them together.
BOOST_DESCRIBE_STRUCT(Stored, (), (rank, title, year, poster_path, imdb_id, added_at))

class WatchlistsTest : public db::testing::CatalogueDb {
 protected:
  // The base fixture has to be set up first, since person() and the query object behind q_ come
  // from it and are used right away.
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    ben_ = person("ben");
    lists_ = std::make_unique<Watchlists>(*q_, clock_);
  }

  // A failed creation is recorded as a test failure and gives a default MediaList, so the caller
  // carries on with an empty list. The streamed message is evaluated only when the expectation
  // fails, so error() is not read on a success.
  db::MediaList made(int64_t who, std::string_view name, bool remove_watched = true) {
    auto l = lists_->create(ctx_, who, name, remove_watched);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : db::MediaList{};
  }
  // True means the title was newly added, false that it was already there. A refused save also
  // gives false, but is recorded as a failure first.
  bool saved(const db::MediaList& l, Title t) {
    auto r = lists_->save(ctx_, l, t);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }
  // The default words matter: a title the server has no record of is refused without any, and most
  // tests save ids that are in no library.
  static Title movie_title(int64_t tmdb, std::string words = "A film") {
    return {.media_type = "movie", .tmdb_id = tmdb, .title = std::move(words)};
  }
  // The lookup leaves out the media type, so it is meant for lists where the id belongs to one
  // entry. Once a film and a show share an id on a list, the row it returns is not determined.
  Stored entry(int64_t list_id, int64_t tmdb) {
    auto r = q_->query_one<Stored>(
        ctx_,
        "SELECT rank, title, year, poster_path, imdb_id, added_at FROM media_list_entries "
        "WHERE list_id = ? AND tmdb_id = ?",
        list_id, tmdb);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Stored{});
  }
  // Counts the rows themselves, so entries that a test inserted by SQL are included.
  int64_t entries(int64_t list_id) {
    return *q_->query_one<int64_t>(
        ctx_, "SELECT count(*) FROM media_list_entries WHERE list_id = ?", list_id);
  }
  // Returns the stored text, which tests compare for equality to tell whether a list was touched
  // at all.
  std::string updated_at(int64_t list_id) { return q_->get_media_list(ctx_, list_id)->updated_at; }
  // The time given is stored as updated_at, which is what gets compared with the moment a title
  // was saved. Replacing lets an item be finished again. A failed ASSERT leaves this helper but
  // not the test that called it.
  void finished(int64_t who, std::string_view type, int64_t item, Time at) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT OR REPLACE INTO watch_state (user_id, item_type, item_id, "
                         "completed, updated_at) VALUES (?, ?, ?, 1, ?)",
                         who, type, item, db::format_time(at))
                    .has_value());
  }

  // Declared before lists_, which is given the clock in SetUp, so that it is destroyed after it.
  vc::testing::FakeClock clock_;
  std::unique_ptr<Watchlists> lists_;
  int64_t ana_ = 0, ben_ = 0;
};

TEST_F(WatchlistsTest, NamesAreTrimmedComposedAndUniqueWithoutRegardToCase) {
  const db::MediaList first = made(ana_, "  Café Nights \t");
  EXPECT_EQ(first.name, "Café Nights");
  EXPECT_EQ(first.source_kind, "watchlist");
  EXPECT_EQ(first.entry_limit, kMostWatchlistTitles);
  EXPECT_EQ(first.remove_watched, 1);
  EXPECT_EQ(first.fetched_at, first.created_at);
  EXPECT_FALSE(first.next_fetch_at.has_value()) << "never fetched";
  made(ben_, "Café Nights");  // another person's names do not count

  struct Case {
    std::string name;
    std::string refusal;  // empty: accepted
  };
  // The rows run in order for one person, and accepted names stay behind for later rows: "straße"
  // is refused because "STRASSE" was created one row earlier and both fold to "strasse". The pair
  // of 61 and 60 letters shows that the limit itself is still allowed.
  const Case cases[] = {
      {"CAFÉ NIGHTS", "You already have a watchlist called Café Nights."},
      {"Cafe\u0301 nights", "You already have a watchlist called Café Nights."},  // decomposed
      {"   ", "Give the watchlist a name."},
      {std::string(61, 'x'), "A watchlist's name has at most 60 characters."},
      {std::string(60, 'x'), ""},
      {std::string(55, 'x') + "ééééé", ""},  // 60 code points in 65 bytes
      {"STRASSE", ""},
      {"straße", "You already have a watchlist called STRASSE."},  // full case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = lists_->create(ctx_, ana_, c.name, true);
    if (c.refusal.empty()) {
      EXPECT_TRUE(l.has_value()) << l.error().message();
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_TRUE(l.error().is(ErrorKind::Invalid));
      EXPECT_EQ(l.error().message(), c.refusal);
    }
  }

  // Renaming may keep the list's own name in another case, not take another's.
  auto own = lists_->update(ctx_, "café NIGHTS", std::nullopt, first);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(own->name, "café NIGHTS");
  EXPECT_EQ(own->remove_watched, 1) << "the switch is kept when not given";
  // The call also asks to turn the switch off, so reading remove_watched back as 1 below shows
  // that a refused name stops the whole update and not just the renaming.
  auto taken = lists_->update(ctx_, "strasse", false, *own);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "You already have a watchlist called STRASSE.");
  EXPECT_EQ(q_->get_media_list(ctx_, first.id)->remove_watched, 1) << "nothing written";
}

TEST_F(WatchlistsTest, TheTwentySixthWatchlistIsRefused) {
  // Numbered names keep the duplicate check out of the way, so the refusal that follows can only
  // come from the count.
  for (int i = 0; i < kMostWatchlists; ++i) made(ana_, fmt::format("List {}", i));
  auto l = lists_->create(ctx_, ana_, "One more", true);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "You have 25 watchlists, the most you can make.");
  EXPECT_EQ(q_->list_watchlists(ctx_, ana_)->size(), 25u);
}

TEST_F(WatchlistsTest, SavesRankDownwardsKeepPlacesAndStopAtFiveHundred) {
  const db::MediaList l = made(ana_, "Films");
  // The first title gets rank 0 and later ones go below the lowest, 0, -1, -2, so a new title
  // sorts first without renumbering the rows already there.
  for (int64_t tmdb : {1, 2, 3}) {
    EXPECT_TRUE(saved(l, movie_title(tmdb)));
    clock_.advance(1min);
  }
  EXPECT_EQ(entry(l.id, 1).rank, 0);
  EXPECT_EQ(entry(l.id, 2).rank, -1);
  EXPECT_EQ(entry(l.id, 3).rank, -2);

  // Taken before the clock moves an hour on, so that a second save which rewrote the rank, the
  // added time or the list's own time would show up as a difference.
  const Stored before = entry(l.id, 1);
  const std::string touched = updated_at(l.id);
  clock_.advance(1h);
  EXPECT_FALSE(saved(l, movie_title(1))) << "already there";
  EXPECT_EQ(entry(l.id, 1).rank, before.rank);
  EXPECT_EQ(entry(l.id, 1).added_at, before.added_at);
  EXPECT_EQ(updated_at(l.id), touched) << "an unchanged list is not touched";

  EXPECT_TRUE(saved(l, {.media_type = "tv", .tmdb_id = 1, .title = "A show"}))
      << "the same id as a show is another title";
  const db::MediaList other = made(ana_, "Other");
  EXPECT_TRUE(saved(other, movie_title(1))) << "on a second watchlist too";

  // Three films and one show are on the list, so 496 more rows make exactly 500. They take ids
  // 1001 to 1496 and ranks -11 to -506, clear of the earlier rows. Id 5000 is therefore a new
  // title, and its refusal comes from the limit and not from the duplicate path.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "496) INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
                       "title, added_at) SELECT ?, -10 - i, 'movie', 1000 + i, 'x', ? FROM n",
                       l.id, db::format_time(clock_.now()))
                  .has_value());
  ASSERT_EQ(entries(l.id), 500);
  auto full = lists_->save(ctx_, l, movie_title(5000));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "A watchlist holds up to 500 titles.");
}

TEST_F(WatchlistsTest, ATitleIsDescribedByTheLibraryThenAFetchedListThenTheCaller) {
  const int64_t films = library("movie", "/films");
  movie_with_file(films, 603, "The Matrix");
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET year = 1999, imdb_id = 'tt0133093', "
                       "poster_path = '/m.jpg' WHERE tmdb_id = 603")
                  .has_value());
  // A list with a source other than "watchlist" stands for a fetched one. Its entry for 604 may
  // describe a title, while the entry for 700 on Ben's watchlist may not.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_lists (screen, name, source_kind, media_type) VALUES "
                       "('home', 'Top', 'tmdb', 'all')")
                  .has_value());
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
                       "imdb_id, title, year, poster_path) SELECT id, 1, 'movie', 604, 'tt2', "
                       "'Listed', 2003, '/l.png' FROM media_lists WHERE name = 'Top'")
                  .has_value());
  const db::MediaList l = made(ana_, "Films");
  // Another watchlist's words never describe a title.
  const db::MediaList bens = made(ben_, "Ben's");
  ASSERT_TRUE(saved(bens, {.media_type = "movie", .tmdb_id = 700, .title = "Ben's words"}));

  struct Case {
    const char* name;
    Title title;
    std::string refusal;
    Stored want;
  };
  // Title is filled by position: type, id, words, year, poster path. Bad details are dropped and
  // the title is still saved: 1850 gives no year, while 1870 and 2100 are kept as the ends of the
  // range. Missing or overlong words are refused, but only when no record describes the title,
  // which is why 604 passes with empty words.
  const Case cases[] = {
      {"the library's movie wins over the caller",
       {"movie", 603, "Wrong", 1950, "/x.jpg"},
       "",
       {.title = "The Matrix", .year = 1999, .poster_path = "/m.jpg", .imdb_id = "tt0133093"}},
      {"a fetched list's entry",
       {"movie", 604, "", 0, ""},
       "",
       {.title = "Listed", .year = 2003, .poster_path = "/l.png", .imdb_id = "tt2"}},
      {"the caller's words, trimmed",
       {"movie", 605, "  Heard of  ", 1999, "/ok_1-2.png"},
       "",
       {.title = "Heard of", .year = 1999, .poster_path = "/ok_1-2.png"}},
      {"a year outside 1870 to 2100 and a poster that is a link",
       {"movie", 606, "Old", 1850, "https://example.com/p.jpg"},
       "",
       {.title = "Old"}},
      {"a poster path of the wrong kind",
       {"movie", 607, "Gif", 2100, "/a.gif"},
       "",
       {.title = "Gif", .year = 2100}},
      {"a path that climbs",
       {"movie", 608, "Dots", 1870, "/../etc.jpg"},
       "",
       {.title = "Dots", .year = 1870}},
      {"no words for an unknown title",
       {"movie", 609, " ", 2000, ""},
       "Say which title this is: the server has no record of it.",
       {}},
      {"too many words",
       {"movie", 610, std::string(301, 'w'), 0, ""},
       "Say which title this is: the server has no record of it.",
       {}},
      {"another person's watchlist words do not count",
       {"movie", 700, "", 0, ""},
       "Say which title this is: the server has no record of it.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lists_->save(ctx_, l, c.title);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refusal);
      // A refused title has no row, so entry() would record a failure of its own.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Rank and added time are left out of the comparison, since they depend on the position in the
    // table and on the clock.
    const Stored got = entry(l.id, c.title.tmdb_id);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.poster_path, c.want.poster_path);
    EXPECT_EQ(got.imdb_id, c.want.imdb_id);
  }
}

// Walks through the three situations in turn: with no watchlist one is made, with one it is used,
// and with two the save is refused so that the person can choose.
TEST_F(WatchlistsTest, TheOneButtonSaveMakesUsesOrRefuses) {
  auto first = lists_->save_to_only(ctx_, ana_, movie_title(1));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->made);
  EXPECT_TRUE(first->added);
  EXPECT_EQ(first->list.name, "Watchlist");
  EXPECT_EQ(first->list.remove_watched, 1);

  auto again = lists_->save_to_only(ctx_, ana_, movie_title(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->made);
  EXPECT_FALSE(again->added);
  EXPECT_EQ(again->list.id, first->list.id);

  made(ana_, "Second");
  auto several = lists_->save_to_only(ctx_, ana_, movie_title(2));
  ASSERT_FALSE(several.has_value());
  EXPECT_TRUE(several.error().is(kSeveralWatchlists));
  EXPECT_EQ(several.error().message(), "You have 2 watchlists. Choose one to save to.");
  // The error carries the watchlists themselves, so a caller can offer the choice without a second
  // query.
  const auto* d = several.error().as<SeveralWatchlists>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->watchlists.size(), 2u);
  EXPECT_EQ(d->watchlists[0].id, first->list.id);
  EXPECT_EQ(entries(first->list.id), 1) << "nothing saved";
}

TEST_F(WatchlistsTest, RemovingTouchesOnlyTheListsThatLostTheTitle) {
  // Title 9 goes on the second and fourth list and title 8 on the third, which leaves a list
  // between them that must keep its old timestamp.
  std::vector<db::MediaList> five;
  for (int i = 0; i < 5; ++i) five.push_back(made(ana_, fmt::format("L{}", i)));
  ASSERT_TRUE(saved(five[1], movie_title(9)));
  ASSERT_TRUE(saved(five[3], movie_title(9)));
  ASSERT_TRUE(saved(five[2], movie_title(8)));
  const std::string untouched = updated_at(five[2].id);
  clock_.advance(1h);

  auto one = lists_->remove(ctx_, five[0], "movie", 9);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(*one) << "not there: no error";

  auto gone = lists_->remove_everywhere(ctx_, ana_, "movie", 9);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  ASSERT_EQ(gone->size(), 2u);
  EXPECT_EQ((*gone)[0].id, five[1].id);
  EXPECT_EQ((*gone)[1].id, five[3].id);
  EXPECT_EQ(updated_at(five[1].id), db::format_time(clock_.now()));
  EXPECT_EQ(updated_at(five[2].id), untouched);

  auto last = lists_->remove(ctx_, five[2], "movie", 8);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last);
  EXPECT_EQ(entries(five[2].id), 0);
}

TEST_F(WatchlistsTest, FinishedTitlesLeaveOnlyListsThatAskAndOnlyWhenSavedBefore) {
  const int64_t films = library("movie", "/films");
  // Watch state refers to the library's own row id, while a watchlist entry holds the tmdb id.
  // Both are needed here, and leave_finished has to get from one to the other.
  const int64_t saved_then_watched = movie_with_file(films, 11, "Monday").id;
  const int64_t watched_then_saved = movie_with_file(films, 12, "Again").id;
  const int64_t not_finished = movie_with_file(films, 13, "Half").id;
  const db::MediaList dropping = made(ana_, "Drops");
  const db::MediaList keeping = made(ana_, "Keeps", false);
  const Time monday = clock_.now();

  for (const db::MediaList& l : {dropping, keeping}) {
    ASSERT_TRUE(saved(l, movie_title(11)));
    ASSERT_TRUE(saved(l, movie_title(13)));
  }
  // Title 12 was finished an hour before Monday's clock and saved on Tuesday, so it was put on the
  // list to be seen again and stays. Title 11 was saved on Monday and finished 25 hours later, so
  // it leaves. Title 13 has a later row too, but with completed at 0.
  finished(ana_, "movie", watched_then_saved, monday.add(-1h));
  clock_.advance(24h);  // Tuesday
  ASSERT_TRUE(saved(dropping, movie_title(12)));
  finished(ana_, "movie", saved_then_watched, clock_.now().add(1h));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO watch_state (user_id, item_type, item_id, completed, "
                       "position_ms, updated_at) VALUES (?, 'movie', ?, 0, 5000, ?)",
                       ana_, not_finished, db::format_time(clock_.now().add(1h)))
                  .has_value());
  events::Bus bus;
  // Subscribing has to come before leave_finished, so that its event reaches this subscriber.
  auto sub = bus.subscribe();
  clock_.advance(2h);
  const std::vector<int64_t> items{saved_then_watched, watched_then_saved, not_finished};
  ASSERT_TRUE(leave_finished(ctx_, *q_, &bus, clock_.now(), ana_, "movie", items).has_value());

  auto left = [&](const db::MediaList& l) {
    std::vector<int64_t> out;
    const auto all = q_->list_watchlist_entries(ctx_, ana_);
    for (const auto& e : all.value())
      if (e.list_id == l.id) out.push_back(e.tmdb_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(left(dropping), (std::vector<int64_t>{12, 13}));
  EXPECT_EQ(left(keeping), (std::vector<int64_t>{11, 13}));
  EXPECT_EQ(updated_at(dropping.id), db::format_time(clock_.now()));

  std::vector<std::string> seen;
  while (auto e = sub.try_next())
    seen.push_back(e->type + " " + json::serialize(e->payload()) +
                   (e->to && e->to->private_ && e->to->user_id == ana_ ? " private" : ""));
  // Comparing the whole vector also proves that the list which kept its titles sent no event. The
  // doubled braces are fmt's escape, so a list with id 7 reads {"listId":7}.
  EXPECT_EQ(seen, std::vector<std::string>{
                      fmt::format(R"(lists.changed {{"listId":{}}} private)", dropping.id)});
}

TEST_F(WatchlistsTest, AShowLeavesOnceEveryEpisodeWithAFileIsFinished) {
  const int64_t tv = library("tv", "/tv");
  const db::Show s = show(tv, 77, "Show");
  const db::Season one = season(s.id, 1);
  std::vector<int64_t> eps;
  for (int n = 1; n <= 3; ++n) {
    eps.push_back(episode(one, n).id);
    link_episode(eps.back(), file(tv, fmt::format("/tv/s/{}.mkv", n)).id);
  }
  const int64_t no_file = episode(one, 4).id;  // never holds the show back
  const db::MediaList l = made(ana_, "Shows");
  ASSERT_TRUE(saved(l, {.media_type = "tv", .tmdb_id = 77, .title = "Show"}));
  clock_.advance(1h);
  finished(ana_, "episode", eps[0], clock_.now());
  finished(ana_, "episode", eps[1], clock_.now());
  // The bus may be null, in which case the titles still leave but no event is published.
  ASSERT_TRUE(leave_finished(ctx_, *q_, nullptr, clock_.now(), ana_, "episode", eps).has_value());
  EXPECT_EQ(entries(l.id), 1) << "two of three";
  finished(ana_, "episode", eps[2], clock_.now());
  // Episodes one and two are not passed this time, yet the show leaves: the ids only say which
  // shows to look at, and the decision rests on the stored state of all their episodes.
  ASSERT_TRUE(leave_finished(ctx_, *q_, nullptr, clock_.now(), ana_, "episode",
                             std::vector<int64_t>{eps[2], no_file})
                  .has_value());
  EXPECT_EQ(entries(l.id), 0);
}

TEST_F(WatchlistsTest, LeaveAsksOnlyAboutCandidatesAndPassesItsErrors) {
  const db::MediaList l = made(ana_, "Drops");
  ASSERT_TRUE(saved(l, movie_title(21)));
  std::vector<int64_t> asked;
  // Stands in for the lookup of finish times, notes the ids it was asked about and reports none as
  // finished.
  const FinishedTimes none =
      [&](std::span<const int64_t> ids) -> Result<std::unordered_map<int64_t, std::string>> {
    asked.assign(ids.begin(), ids.end());
    return std::unordered_map<int64_t, std::string>{};
  };
  const std::vector<int64_t> ids{21, 22};
  auto r = leave(ctx_, *q_, ana_, "movie", ids, clock_.now(), none);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(asked, std::vector<int64_t>{21}) << "only titles on a list that drops them";

  // A failed lookup must come back as the error itself, with the entry still on the list, and not
  // be taken for "nothing finished".
  const FinishedTimes broken =
      [](std::span<const int64_t>) -> Result<std::unordered_map<int64_t, std::string>> {
    return fail(Error::internal("watch state unreadable"));
  };
  auto failed = leave(ctx_, *q_, ana_, "movie", ids, clock_.now(), broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "watch state unreadable");
  EXPECT_EQ(entries(l.id), 1);
}

}  // namespace
}  // namespace vc::lists
