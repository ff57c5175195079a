/*
 * Runs the Tonight statements against the catalogue test database, with people, lists and watched
 * titles made through the fixture. The first test carries one record through answer, picks,
 * failure, new picks, list deletion and clearing, so each step relies on the state the step before
 * left. The other two check that picks and asks stay ordered and separate per person, and which
 * watched titles count as finished and at what time.
 */
#include "db/tonight_reads.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/errors.h"

namespace vc::db {
namespace {

class TonightReadsTest : public testing::CatalogueDb {
 protected:
  // Each call adds another list of source kind "tonight", so one person can hold several. If
  // creation fails, the expectation records it and an empty MediaList lets the caller carry on.
  MediaList tonight_list(int64_t owner) {
    auto l = q_->create_media_list(ctx_, NewMediaList{.owner_id = owner,
                                                      .created_by = owner,
                                                      .screen = "home",
                                                      .name = "Tonight",
                                                      .source_kind = "tonight",
                                                      .media_type = "all",
                                                      .entry_limit = 12});
    // The streamed error is evaluated only when the expectation fails, so a successful result is
    // never asked for one.
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : MediaList{};
  }
  // Overwrites the time of a watch row, so order rests on fixed times and not on when the test
  // ran. The row must exist already: an UPDATE that matches nothing still succeeds. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void stamp(int64_t user, std::string_view type, int64_t item, std::string_view at) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE watch_state SET updated_at = ? WHERE user_id = ? AND "
                         "item_type = ? AND item_id = ?",
                         at, user, type, item));
  }
};

TEST_F(TonightReadsTest, TheRecordFromAnswerThroughPicksFailureAndClearing) {
  const int64_t ann = person("ann");
  EXPECT_TRUE(get_tonight(*q_, ctx_, ann).error().is(kNoRows));
  // Picks and failures change nothing before there is a record.
  ASSERT_TRUE(set_tonight_picked(*q_, ctx_, ann, {.day = "2026-12-11"}));
  ASSERT_TRUE(set_tonight_failed(*q_, ctx_, ann, "2026-12-11", "{}"));
  EXPECT_TRUE(get_tonight(*q_, ctx_, ann).error().is(kNoRows));

  const MediaList first = tonight_list(ann);
  // The second list gets no use yet; it proves the lookup takes the lowest id, and it is what
  // remains once the first is deleted.
  tonight_list(ann);
  EXPECT_EQ(get_tonight_list(*q_, ctx_, ann)->id, first.id);
  ASSERT_TRUE(answer_tonight(*q_, ctx_, ann, first.id));
  // Every fact gets a value other than its default, so a failed try that reset one of them would
  // show below.
  ASSERT_TRUE(set_tonight_picked(*q_, ctx_, ann,
                                 {.day = "2026-12-10",
                                  .evening = true,
                                  .picked_at = "2026-12-10T17:00:00.000Z",
                                  .shortlist = 150,
                                  .finished = 30}));
  ASSERT_TRUE(set_tonight_failed(*q_, ctx_, ann, "2026-12-11", R"({"reason":"limit"})"));
  AiTonight t = *get_tonight(*q_, ctx_, ann);
  EXPECT_EQ(t.answered, 1);
  EXPECT_EQ(t.list_id, first.id);
  EXPECT_EQ(t.day, "2026-12-10");  // the failure keeps the last picks' day
  EXPECT_EQ(t.evening, 1);
  EXPECT_EQ(t.picked_at, "2026-12-10T17:00:00.000Z");
  EXPECT_EQ(t.shortlist, 150);
  EXPECT_EQ(t.finished, 30);
  EXPECT_EQ(t.tried_day, "2026-12-11");
  EXPECT_EQ(t.failure, R"({"reason":"limit"})");

  // A good try sets the tried day to its own and clears the failure.
  ASSERT_TRUE(set_tonight_picked(*q_, ctx_, ann, {.day = "2026-12-11", .shortlist = 1}));
  t = *get_tonight(*q_, ctx_, ann);
  EXPECT_EQ(t.tried_day, "2026-12-11");
  EXPECT_FALSE(t.failure.has_value());
  // The second picks left evening at its default, so 1 becoming 0 shows that new picks replace the
  // old facts instead of merging with them.
  EXPECT_EQ(t.evening, 0);

  // Deleting the list detaches it; clearing keeps the answer.
  ASSERT_TRUE(q_->delete_media_list(ctx_, first.id));
  EXPECT_FALSE(get_tonight(*q_, ctx_, ann)->list_id.has_value());
  // With the first list gone the lookup finds the second. Attaching it gives clear_tonight a list
  // to detach.
  ASSERT_TRUE(answer_tonight(*q_, ctx_, ann, get_tonight_list(*q_, ctx_, ann)->id));
  ASSERT_TRUE(clear_tonight(*q_, ctx_, ann));
  t = *get_tonight(*q_, ctx_, ann);
  EXPECT_EQ(t.answered, 1);
  EXPECT_FALSE(t.list_id.has_value());
  EXPECT_EQ(t.day, "");
  EXPECT_EQ(t.tried_day, "");
  EXPECT_EQ(t.shortlist, 0);
  EXPECT_FALSE(t.picked_at.has_value());
}

TEST_F(TonightReadsTest, PicksAndAsksKeepRankOrderAndRefuseATakenRank) {
  const int64_t ann = person("ann"), bob = person("bob");
  // Rank 2 goes in before rank 1, so insertion order cannot pass for rank order.
  ASSERT_TRUE(insert_tonight_pick(*q_, ctx_, {ann, 2, "tv", 7, "second"}));
  ASSERT_TRUE(insert_tonight_pick(*q_, ctx_, {ann, 1, "movie", 9, "first"}));
  // Bob takes rank 1 as well: a rank is unique per person, not across people.
  ASSERT_TRUE(insert_tonight_pick(*q_, ctx_, {bob, 1, "movie", 3, "bob's"}));
  // The title differs from the one at Ann's rank 1, so it is the rank that collides.
  auto again = insert_tonight_pick(*q_, ctx_, {ann, 1, "movie", 4, "again"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::UniqueViolation);
  auto picks = *list_tonight_picks(*q_, ctx_, ann);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].reason, "first");
  EXPECT_EQ(picks[1].media_type, "tv");

  ASSERT_TRUE(insert_tonight_ask(*q_, ctx_, {ann, 1, "movie", 11, "Heat", 1995, "o", "/p", "r"}));
  auto asks = *list_tonight_asks(*q_, ctx_, ann);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].title, "Heat");
  EXPECT_EQ(asks[0].year, 1995);

  ASSERT_TRUE(delete_tonight_picks(*q_, ctx_, ann));
  ASSERT_TRUE(delete_tonight_asks(*q_, ctx_, ann));
  EXPECT_TRUE(list_tonight_picks(*q_, ctx_, ann)->empty());
  EXPECT_TRUE(list_tonight_asks(*q_, ctx_, ann)->empty());
  EXPECT_EQ(list_tonight_picks(*q_, ctx_, bob)->size(), 1u);
}

TEST_F(TonightReadsTest, FinishedTitlesAreNewestFirstWithAShowAtItsLatestEpisode) {
  const int64_t ann = person("ann"), bob = person("bob");
  const int64_t movies = library("movie", "/m"), shows = library("tv", "/s");
  const Movie done = movie(movies, 1, "Done"), started = movie(movies, 2, "Started");
  const Show s = show(shows, 3, "Show");
  const Season s1 = season(s.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2), e3 = episode(s1, 3);
  const Show untouched = show(shows, 4, "Other");
  const Episode o1 = episode(season(untouched.id, 1), 1);
  watch(ann, "movie", done.id, true);
  watch(ann, "movie", started.id, false, 5000);
  watch(ann, "episode", e1.id, true);
  watch(ann, "episode", e2.id, true);
  // This unfinished episode is later stamped newest of all. If it counted, the show would be dated
  // 12-09 instead of 12-08.
  watch(ann, "episode", e3.id, false, 100);
  // The only watched episode of the other show is unfinished, so that show must be missing from
  // the result.
  watch(ann, "episode", o1.id, false, 100);
  // Bob finished the movie Ann only started; his row must not bring it into her list.
  watch(bob, "movie", started.id, true);
  stamp(ann, "movie", done.id, "2026-12-05T10:00:00.000Z");
  stamp(ann, "episode", e1.id, "2026-12-01T10:00:00.000Z");
  stamp(ann, "episode", e2.id, "2026-12-08T10:00:00.000Z");
  stamp(ann, "episode", e3.id, "2026-12-09T10:00:00.000Z");  // not finished

  // Ann's finished episodes are at 12-01 and 12-08, so the show stands once at 12-08, ahead of the
  // movie at 12-05.
  auto rows = *list_finished_titles(*q_, ctx_, ann, 60);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "show");
  EXPECT_EQ(rows[0].id, s.id);
  EXPECT_EQ(rows[0].at, "2026-12-08T10:00:00.000Z");
  EXPECT_EQ(rows[1].kind, "movie");
  EXPECT_EQ(rows[1].id, done.id);
  // The limit covers movies and shows together: 1 gives one row, not one of each kind.
  EXPECT_EQ(list_finished_titles(*q_, ctx_, ann, 1)->size(), 1u);
}

}  // namespace
}  // namespace vc::db
