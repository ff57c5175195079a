/*
 * Runs the media list statements, and the lookups of library titles by TMDB and IMDb id, through
 * the q_ and ctx_ that CatalogueDb supplies, then checks the rows they return or leave behind.
 * Lists, people and titles are made afresh inside the tests that use them. Times are passed in
 * rather than read from the clock, which lets the edges of a time window be tested exactly. Within
 * a test the steps build on each other, so moving a write can change what a later check proves.
 */
#include "db/media_list_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::db {
namespace {

// Fields that make() does not name take the defaults of NewMediaList, such as "{}" for params and
// 50 for entry_limit.
class MediaListQueriesTest : public testing::CatalogueDb {
 protected:
  MediaList make(std::string_view kind, std::optional<int64_t> owner = std::nullopt,
                 std::optional<Time> next = std::nullopt,
                 std::optional<Time> wanted = std::nullopt) {
    auto l = q_->create_media_list(ctx_, NewMediaList{.owner_id = owner,
                                                      .screen = "home",
                                                      .name = "L",
                                                      .source_kind = std::string(kind),
                                                      .media_type = "movie",
                                                      .next_fetch_at = next,
                                                      .wanted_at = wanted});
    // Reports a failed insert but carries on, since an ASSERT_ macro cannot be used in a function
    // that returns a value; the caller then gets an empty list with id 0.
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : MediaList{};
  }
  // Fixed, so that the "equal" cases of the due test hold whenever the tests run.
  const Time now_ = Time::from_civil(2026, 3, 5, 7, 0, 0);
};

TEST_F(MediaListQueriesTest, CreateUpdateAndCount) {
  const int64_t ann = person("ann");
  const Time at = now_.add(std::chrono::hours(24));
  auto made = q_->create_media_list(ctx_, NewMediaList{.owner_id = ann,
                                                       .created_by = ann,
                                                       .screen = "library-3",
                                                       .name = "Mine",
                                                       .source_kind = "tmdb",
                                                       .params = R"({"chart":"popular"})",
                                                       .media_type = "tv",
                                                       .entry_limit = 20,
                                                       .source_url = "https://x/",
                                                       .next_fetch_at = at});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_GT(made->id, 0);
  EXPECT_EQ(made->owner_id, ann);
  EXPECT_EQ(made->screen, "library-3");
  EXPECT_EQ(made->params, R"({"chart":"popular"})");
  // Rows hold times as text, so the Time passed in is compared in the form it is stored in.
  EXPECT_EQ(made->next_fetch_at, format_time(at));
  EXPECT_FALSE(made->fetched_at.has_value());
  EXPECT_EQ(made->failures, 0);
  EXPECT_FALSE(made->created_at.empty());

  // A list media type outside the three fails the CHECK.
  EXPECT_FALSE(
      q_->create_media_list(ctx_, {.screen = "home", .source_kind = "tmdb", .media_type = "book"}));

  // Stores a failure before the change, so the checks on failures and error below show that
  // update_media_list leaves them alone.
  ASSERT_TRUE(q_->set_media_list_failed(ctx_, made->id, "No", now_, 2, std::nullopt));
  auto changed = q_->update_media_list(ctx_, made->id,
                                       {.name = "Ours",
                                        .source_kind = "library",
                                        .params = "{}",
                                        .entry_limit = 5,
                                        .owner_id = std::nullopt,
                                        .source_url = ""});
  // The change names no next_fetch_at and an empty owner_id; both end up absent, which turns ann's
  // list into a household one.
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(changed->name, "Ours");
  EXPECT_FALSE(changed->owner_id.has_value());
  EXPECT_FALSE(changed->next_fetch_at.has_value());
  EXPECT_EQ(changed->screen, "library-3");
  EXPECT_EQ(changed->media_type, "tv");
  EXPECT_EQ(changed->failures, 2);
  EXPECT_EQ(changed->error, "No");
  // Not strictly later, because both writes can fall on the same stored time.
  EXPECT_GE(changed->updated_at, made->updated_at);

  auto missing = q_->update_media_list(ctx_, 9999, {.name = "x", .params = "{}"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNoRows));

  // One list of each sort that the counts treat differently: the first two are left out of both,
  // and the last has no owner.
  make("watchlist", ann);
  make("tonight", ann);
  make("tmdb", ann);
  make("import");
  EXPECT_EQ(*q_->count_media_lists(ctx_), 3);  // Ours (library), tmdb, import
  // Only the tmdb list is left to ann: "Ours" was hers until the change above took its owner away.
  EXPECT_EQ(*q_->count_owned_media_lists(ctx_, ann), 1);
}

TEST_F(MediaListQueriesTest, EntriesKeepRankOrderAndRefuseAUsedRank) {
  const MediaList l = make("import");
  // Rank 2 goes in before rank 1, so the order read back below can only come from sorting by rank.
  ASSERT_TRUE(q_->insert_media_list_entry(
      ctx_, l.id,
      {.rank = 2, .media_type = "tv", .tmdb_id = 1399, .title = "Dragon Throne", .year = 2011}));
  ASSERT_TRUE(q_->insert_media_list_entry(
      ctx_, l.id, {.rank = 1, .media_type = "movie", .imdb_id = "tt1", .title = "Lost"}));
  // The list and rank alone decide the clash; this entry has no title or id in common with the one
  // stored at rank 1.
  auto dup = q_->insert_media_list_entry(ctx_, l.id, {.rank = 1, .media_type = "movie"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ErrorKind::UniqueViolation);

  auto entries = q_->list_media_list_entries(ctx_, l.id);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].title, "Lost");
  // An entry may lack a TMDB id and still be stored.
  EXPECT_FALSE((*entries)[0].tmdb_id.has_value());
  EXPECT_EQ((*entries)[0].imdb_id, "tt1");
  EXPECT_EQ((*entries)[1].tmdb_id, 1399);
  EXPECT_FALSE((*entries)[1].added_at.has_value());

  ASSERT_TRUE(q_->delete_media_list_entries(ctx_, l.id));
  EXPECT_TRUE(q_->list_media_list_entries(ctx_, l.id)->empty());
}

TEST_F(MediaListQueriesTest, DueListsByNextFetchAndWantedWindow) {
  // The window opens 14 days before now_, at 07:00 on 19 February 2026.
  const Time since = now_.add(-std::chrono::hours(24 * 14));
  const std::chrono::minutes m(1);
  struct Case {
    const char* name;
    std::optional<Time> next;
    std::optional<Time> wanted;
    const char* kind;
    bool due;
  };
  // Each case puts one condition on, just inside or just outside its edge and keeps the others
  // fulfilled, so a wrong result points at that condition. Both edges count as inside: next equal
  // to now is due, and so is wanted equal to since.
  const Case cases[] = {
      {"next before, wanted after", now_.add(-m), since.add(m), "tmdb", true},
      {"next equal", now_, since.add(m), "tmdb", true},
      {"next after", now_.add(m), since.add(m), "tmdb", false},
      {"next NULL", std::nullopt, since.add(m), "tmdb", false},
      {"wanted equal", now_.add(-m), since, "mdblist", true},
      {"wanted before", now_.add(-m), since.add(-m), "tmdb", false},
      {"wanted NULL", now_.add(-m), std::nullopt, "tmdb", false},
      {"kind not asked", now_.add(-m), since.add(m), "import", false},
  };
  // "import" is missing on purpose: the last case is due by its times and is held back by its kind
  // alone.
  const std::vector<std::string> kinds{"tmdb", "mdblist"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the list of the case before, so the size is 1 or 0 for this case alone.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_lists"));
    make(c.kind, std::nullopt, c.next, c.wanted);
    auto due = q_->list_due_media_lists(ctx_, now_, since, kinds);
    ASSERT_TRUE(due.has_value()) << due.error().message();
    EXPECT_EQ(due->size(), c.due ? 1u : 0u);
  }
  EXPECT_TRUE(q_->list_due_media_lists(ctx_, now_, since, {})->empty());

  // 150 due: the 100 most overdue, ties by id. The time with milliseconds
  // sorts before the same second's ".000" from a fresh list: text order.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_lists"));
  std::vector<int64_t> ids;
  // i % 75 gives each delay from 0 to 74 minutes to exactly two lists, i and i + 75. The 100 rows
  // returned are therefore the 50 pairs that are 74 down to 25 minutes overdue.
  for (int i = 0; i < 150; ++i)
    ids.push_back(make("tmdb", std::nullopt, now_.add(-std::chrono::minutes(i % 75)), now_).id);
  auto due = q_->list_due_media_lists(ctx_, now_, since, kinds);
  ASSERT_EQ(due->size(), 100u);
  // ids[74] and ids[149] are both 74 minutes overdue; the one made first has the lower id and
  // comes first.
  EXPECT_EQ((*due)[0].id, ids[74]);
  EXPECT_EQ((*due)[1].id, ids[149]);
  for (size_t i = 1; i < due->size(); ++i)
    EXPECT_LE((*due)[i - 1].next_fetch_at, (*due)[i].next_fetch_at);
}

TEST_F(MediaListQueriesTest, WantedFetchedAndFailedBookkeeping) {
  const MediaList a = make("tmdb"), b = make("tmdb"), c = make("tmdb");
  // No ids is a success that writes nothing, not an error.
  EXPECT_TRUE(q_->set_media_lists_wanted(ctx_, now_, {}));
  // b is left out, to show that the update touches the given ids and no others.
  const int64_t two[] = {a.id, c.id};
  ASSERT_TRUE(q_->set_media_lists_wanted(ctx_, now_, two));
  EXPECT_EQ(q_->get_media_list(ctx_, a.id)->wanted_at, format_time(now_));
  EXPECT_FALSE(q_->get_media_list(ctx_, b.id)->wanted_at.has_value());
  EXPECT_EQ(q_->get_media_list(ctx_, c.id)->wanted_at, format_time(now_));

  // Gives the list an entry, so that the size check after the failed fetch can show entries
  // survive it.
  ASSERT_TRUE(q_->insert_media_list_entry(ctx_, a.id, {.rank = 1, .media_type = "movie"}));
  ASSERT_TRUE(q_->set_media_list_failed(ctx_, a.id, "TMDB has no such list", now_, 3,
                                        now_.add(std::chrono::hours(24))));
  MediaList failed = *q_->get_media_list(ctx_, a.id);
  EXPECT_EQ(failed.failures, 3);
  EXPECT_EQ(failed.error, "TMDB has no such list");
  EXPECT_EQ(failed.error_at, format_time(now_));
  EXPECT_FALSE(failed.fetched_at.has_value());
  EXPECT_EQ(q_->list_media_list_entries(ctx_, a.id)->size(), 1u);

  // Passing no next fetch time also wipes the one the failure had set 24 hours ahead, as the check
  // on next_fetch_at shows.
  ASSERT_TRUE(q_->set_media_list_fetched(ctx_, a.id, now_, std::nullopt, "https://t/list/1"));
  MediaList fetched = *q_->get_media_list(ctx_, a.id);
  EXPECT_EQ(fetched.failures, 0);
  EXPECT_FALSE(fetched.error.has_value());
  EXPECT_FALSE(fetched.error_at.has_value());
  EXPECT_EQ(fetched.fetched_at, format_time(now_));
  EXPECT_FALSE(fetched.next_fetch_at.has_value());
  EXPECT_EQ(fetched.source_url, "https://t/list/1");
}

TEST_F(MediaListQueriesTest, ItemsByTmdbCountPresentCopiesAndImdbIgnoresFiles) {
  const int64_t one = library("movie", "/a"), two = library("movie", "/b");
  const int64_t tv = library("tv", "/tv");
  // The copy in library two is made first, so finding m1 ahead of m2 below shows an order by
  // library and not by creation.
  const Movie m2 = movie_with_file(two, 603, "Matrix");
  const Movie m1 = movie_with_file(one, 603, "Matrix");
  const Movie gone = movie_with_file(one, 604, "Reloaded");
  // This movie keeps its row and gains an IMDb id while its only file goes missing, which is what
  // separates the TMDB lookup from the IMDb one.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET imdb_id = 'tt0234215' WHERE id = ?", gone.id));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET status = 'missing' WHERE movie_id = ?", gone.id));
  const Show s = show(tv, 1399, "Dragon Throne");
  const Season se = season(s.id, 1);
  // The show has to have an episode linked to a file, or the lookup by TMDB id would not return
  // it.
  link_episode(episode(se, 1, "Winter").id, file(tv, "/tv/d/1.mkv").id);

  // Both lookups get the same ids; 1399 belongs to a show and 603 to movies, so each must pick out
  // its own kind.
  const int64_t ids[] = {603, 604, 1399};
  auto movies = q_->list_movie_items_by_tmdb(ctx_, ids);
  ASSERT_TRUE(movies.has_value()) << movies.error().message();
  ASSERT_EQ(movies->size(), 2u);  // 604 has no present file
  EXPECT_EQ((*movies)[0].id, m1.id);
  EXPECT_EQ((*movies)[0].library_id, one);
  EXPECT_EQ((*movies)[1].id, m2.id);
  EXPECT_EQ((*movies)[1].tmdb_id, 603);
  auto shows = q_->list_show_items_by_tmdb(ctx_, ids);
  ASSERT_TRUE(shows.has_value()) << shows.error().message();
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ((*shows)[0].episode_count, 1);

  // "tt9" matches no movie and simply adds no row, while tt0234215 is found although its file is
  // missing.
  const std::vector<std::string> imdb{"tt0234215", "tt9"};
  auto by_imdb = q_->list_movies_by_imdb(ctx_, imdb);
  ASSERT_TRUE(by_imdb.has_value()) << by_imdb.error().message();
  ASSERT_EQ(by_imdb->size(), 1u);
  EXPECT_EQ((*by_imdb)[0].tmdb_id, 604);

  // An empty span has to give an empty result, not a statement that fails.
  EXPECT_TRUE(q_->list_movie_items_by_tmdb(ctx_, {})->empty());
  EXPECT_TRUE(q_->list_show_items_by_tmdb(ctx_, {})->empty());
  EXPECT_TRUE(q_->list_movies_by_imdb(ctx_, {})->empty());
}

}  // namespace
}  // namespace vc::db
