/*
 * Runs the watch statements against a test database and checks what state rows and guards hold
 * afterwards. The fixture supplies one library, a show with its first season and one person, and
 * the tests add episodes, files and reports to them. The multi-step transactions take a revision
 * first, then change the state and write the guard last. Checks read states and guards separately,
 * because a decision can live on in a guard whose state row is gone.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class WatchStateQueriesTest : public testing::CatalogueDb {
 protected:
  // The base set-up runs first, as the rows below go into its database. They depend on each other
  // in turn: the show needs the library's id and the season the show's. TMDB id 10 and season
  // number 1 are read back by the episode identity check.
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("tv", "/tv");
    show_ = show(lib_, 10, "Show");
    s1_ = season(show_.id, 1);
    ann_ = person("ann");
  }

  // Fills the struct by position, so the values must follow the field order of
  // UpsertWatchStateParams. The duration is fixed at 1000, which the season test expects to find
  // again after a mark.
  UpsertWatchStateParams report(int64_t item, int64_t position, bool completed = false,
                                std::optional<int64_t> file = std::nullopt) const {
    return {ann_, "episode", item, file, position, 1000, completed};
  }

  // A linked file gives a season mark grounds to include the episode whatever its air date, until
  // set_missing is called on the file.
  int64_t present_file(const Episode& e, std::string_view name) {
    const MediaFile f = file(lib_, fmt::format("/tv/{}.mkv", name));
    link_episode(e.id, f.id);
    return f.id;
  }

  int64_t lib_ = 0;
  Show show_;
  Season s1_;
  int64_t ann_ = 0;
};

// The watch-state service's sequences, each in its own transaction as the
// service runs them, and what the guard and state hold afterwards.
TEST_F(WatchStateQueriesTest, ImportsNeverOverrideLocalDecisions) {
  // One episode per starting point: state with a local guard, guard alone, nothing at all, and
  // state alone. Only the third may take an import.
  const Episode played = episode(s1_, 1);
  const Episode unwatched = episode(s1_, 2);
  const Episode fresh = episode(s1_, 3);
  const Episode reclaimed = episode(s1_, 4);

  // A play: revision, state, guard.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const int64_t rev = TRY(tx.next_watch_revision(ctx_));
    TRY(tx.upsert_watch_state(ctx_, report(played.id, 500)));
    return tx.claim_watch_guard(ctx_, ann_, "episode", played.id, rev);
  }));
  // An unwatch: the state goes, the guard stays and keeps the decision.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const int64_t rev = TRY(tx.next_watch_revision(ctx_));
    // Written first so that the delete has a row to remove. The transaction ends with a guard and
    // no state.
    TRY(tx.upsert_watch_state(ctx_, report(unwatched.id, 0, true)));
    TRY(tx.delete_watch_state(ctx_, ann_, "episode", unwatched.id));
    return tx.claim_watch_guard(ctx_, ann_, "episode", unwatched.id, rev);
  }));
  EXPECT_TRUE(q_->get_watch_state(ctx_, ann_, "episode", unwatched.id).error().is(kNoRows));
  EXPECT_EQ(q_->get_watch_guard(ctx_, ann_, "episode", unwatched.id)->owner, "local");

  // An import applies only where the person has neither guard nor state.
  const auto import = [&](int64_t item, int64_t run) {
    // Either insert can refuse. For the played item the state insert already fails; for the
    // unwatched one it succeeds, as no state is left, and the guard insert fails after it. The
    // error leaves the callback and the transaction undoes the revision and any state row written.
    return q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      const int64_t rev = TRY(tx.next_watch_revision(ctx_));
      TRY(tx.insert_imported_watch(ctx_, ann_, "episode", item));
      return tx.insert_import_watch_guard(ctx_, ann_, "episode", item, rev, run);
    });
  };
  // A state row without a guard (made before guards existed) refuses too.
  ASSERT_TRUE(q_->upsert_watch_state(ctx_, report(reclaimed.id, 100)));
  struct Case {
    const char* name;
    int64_t item;
    bool applies;
  };
  const Case cases[] = {{"over a local guard and state", played.id, false},
                        {"over an unwatch's guard", unwatched.id, false},
                        {"over a state row alone", reclaimed.id, false},
                        {"undecided", fresh.id, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the unwatched item this is an error, not a row, which makes it the case that proves the
    // rollback: a state insert left behind would let the second read succeed.
    const auto before = q_->get_watch_state(ctx_, ann_, "episode", c.item);
    auto st = import(c.item, 7);
    EXPECT_EQ(st.has_value(), c.applies);
    if (!c.applies) {
      EXPECT_TRUE(is_unique_violation(st.error())) << st.error().message();
      // Rolled back whole: the state is as it was.
      const auto after = q_->get_watch_state(ctx_, ann_, "episode", c.item);
      EXPECT_EQ(after.has_value(), before.has_value());
      if (after && before) {
        EXPECT_EQ(after->completed, before->completed);
      }
    }
  }
  const WatchGuard imported = *q_->get_watch_guard(ctx_, ann_, "episode", fresh.id);
  EXPECT_EQ(imported.owner, "import");
  EXPECT_EQ(imported.import_run, 7);
  EXPECT_EQ(q_->get_watch_state(ctx_, ann_, "episode", fresh.id)->completed, 1);

  // Undoing the run: the state goes, the guard turns local with the undo's revision.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const int64_t rev = TRY(tx.next_watch_revision(ctx_));
    TRY(tx.delete_watch_state(ctx_, ann_, "episode", fresh.id));
    return tx.claim_watch_guard(ctx_, ann_, "episode", fresh.id, rev);
  }));
  const WatchGuard undone = *q_->get_watch_guard(ctx_, ann_, "episode", fresh.id);
  EXPECT_EQ(undone.owner, "local");
  EXPECT_FALSE(undone.import_run.has_value());
  // The refused imports gave their revisions back, so the applied import and this undo hold
  // consecutive numbers, the undo the higher one.
  EXPECT_GT(undone.revision, imported.revision);
  // With the state deleted, only the local guard is left to refuse the next run.
  EXPECT_FALSE(import(fresh.id, 8).has_value());
}

// If first is 1, the second call gives 2, the failed transaction takes 3 and the next call gives 3
// again. A revision from a failed transaction is handed out anew, so it must not be used outside
// that transaction.
TEST_F(WatchStateQueriesTest, RevisionsCountUpAndARollbackReturnsItsOwn) {
  const int64_t first = *q_->next_watch_revision(ctx_);
  EXPECT_EQ(*q_->next_watch_revision(ctx_), first + 1);
  int64_t taken = 0;
  auto st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    taken = TRY(tx.next_watch_revision(ctx_));
    return std::unexpected(vc::Error(ErrorKind::Internal, "change failed"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(taken, first + 2);
  EXPECT_EQ(*q_->next_watch_revision(ctx_), first + 2);
}

TEST_F(WatchStateQueriesTest, SeasonMarksAreCutOffAndUnmarksClaimEverything) {
  // An episode is marked on either of two grounds, an air date up to and including the cut-off or
  // a present file. The episodes below meet one, both or neither, and one meets the first but lies
  // in another season.
  const Episode aired = episode(s1_, 1, "", "2026-03-01");
  const Episode on_day = episode(s1_, 2, "", "2026-03-05");
  const Episode arrived_early = episode(s1_, 3, "", "2026-04-01");
  const Episode future = episode(s1_, 4, "", "2026-04-01");
  const Episode undated = episode(s1_, 5, "", "");
  const Episode in_progress = episode(s1_, 6, "", "2026-01-01");
  const Episode other_season = episode(season(show_.id, 2), 1, "", "2026-01-01");
  present_file(arrived_early, "early");
  const int64_t progress_file = present_file(in_progress, "progress");
  const int64_t gone = present_file(future, "gone");
  // The link stays but the file no longer counts as present, and the air date is past the cut-off,
  // so neither ground holds.
  set_missing(gone);
  ASSERT_TRUE(q_->upsert_watch_state(ctx_, report(in_progress.id, 700, false, progress_file)));
  // Set by plain SQL, since a report clears the hidden mark. Requiring one changed row ensures the
  // later check of hidden_at has a value to find.
  ASSERT_EQ(*q_->exec_rows(ctx_,
                           "UPDATE watch_state SET hidden_at = '2026-03-01T00:00:00.000Z' "
                           "WHERE item_id = ?",
                           in_progress.id),
            1);

  const std::optional<std::string_view> cut_off = "2026-03-05";
  // Mark and claim must get the same cut-off, or guards would appear on episodes that were not
  // marked, or be lacking on some that were.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const int64_t rev = TRY(tx.next_watch_revision(ctx_));
    TRY(tx.mark_season_watched(ctx_, ann_, s1_.id, cut_off));
    return tx.claim_marked_season_watch_guards(ctx_, ann_, rev, s1_.id, cut_off);
  }));
  struct Case {
    const char* name;
    int64_t id;
    bool marked;
  };
  const Case cases[] = {
      {"aired before", aired.id, true},          {"aired on the day", on_day.id, true},
      {"arrived early", arrived_early.id, true}, {"future, file missing", future.id, false},
      {"no air date", undated.id, false},        {"in progress", in_progress.id, true},
      {"other season", other_season.id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q_->get_watch_state(ctx_, ann_, "episode", c.id).has_value(), c.marked);
    EXPECT_EQ(q_->get_watch_guard(ctx_, ann_, "episode", c.id).has_value(), c.marked);
  }
  // The mark turns position 700 of 1000 into a completed row at position 0, while file, duration
  // and hidden mark survive.
  const WatchState kept = *q_->get_watch_state(ctx_, ann_, "episode", in_progress.id);
  EXPECT_EQ(kept.completed, 1);
  EXPECT_EQ(kept.position_ms, 0);
  EXPECT_EQ(kept.media_file_id, progress_file);
  EXPECT_EQ(kept.duration_ms, 1000);
  EXPECT_EQ(kept.hidden_at, "2026-03-01T00:00:00.000Z");

  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    const int64_t rev = TRY(tx.next_watch_revision(ctx_));
    TRY(tx.unmark_season_watched(ctx_, ann_, s1_.id));
    return tx.claim_season_watch_guards(ctx_, ann_, rev, s1_.id);
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unmark's claim also reaches the future and undated episodes, which had no guard until
    // now, so a later import cannot fill them.
    const bool this_season = c.id != other_season.id;
    EXPECT_FALSE(q_->get_watch_state(ctx_, ann_, "episode", c.id).has_value());
    auto guard = q_->get_watch_guard(ctx_, ann_, "episode", c.id);
    EXPECT_EQ(guard.has_value(), this_season);
    if (guard) {
      EXPECT_EQ(guard->owner, "local");
    }
  }

  // The show-wide forms reach the other season too.
  ASSERT_TRUE(q_->mark_show_watched(ctx_, ann_, show_.id, cut_off));
  // Revisions 99 and 100 are given by hand, so a guard shows which of the calls below wrote it
  // last.
  ASSERT_TRUE(q_->claim_marked_show_watch_guards(ctx_, ann_, 99, show_.id, cut_off));
  EXPECT_EQ(q_->get_watch_guard(ctx_, ann_, "episode", other_season.id)->revision, 99);
  // Four episodes of the first season and the one of the second; the future and undated ones are
  // again left out.
  EXPECT_EQ(q_->list_show_watch_states(ctx_, ann_, show_.id)->size(), 5u);
  ASSERT_TRUE(q_->unmark_show_watched(ctx_, ann_, show_.id));
  ASSERT_TRUE(q_->claim_show_watch_guards(ctx_, ann_, 100, show_.id));
  EXPECT_TRUE(q_->list_show_watch_states(ctx_, ann_, show_.id)->empty());
  EXPECT_EQ(q_->get_watch_guard(ctx_, ann_, "episode", future.id)->revision, 100);
}

TEST_F(WatchStateQueriesTest, ReportsReplacementsAndItemLists) {
  const Episode e1 = episode(s1_, 1);
  const Episode e2 = episode(s1_, 2);
  const int64_t f1 = present_file(e1, "one");
  const int64_t bob = person("bob");

  ASSERT_TRUE(
      q_->upsert_watch_state_at(ctx_, report(e1.id, 100, false, f1), "2026-03-01T00:00:00.000Z"));
  // Without a WHERE this hides every row, here the single one just written.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE watch_state SET hidden_at = updated_at"));
  // A progress report shows a hidden title again and stamps the clock.
  const WatchState played = *q_->upsert_watch_state(ctx_, report(e1.id, 200, false, f1));
  EXPECT_FALSE(played.hidden_at.has_value());
  // Timestamps are compared as text, which follows time order because they share one fixed-width
  // layout from year down to millisecond.
  EXPECT_GT(played.updated_at, "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(played.position_ms, 200);
  // An offline report keeps its own time, even an earlier one.
  ASSERT_TRUE(
      q_->upsert_watch_state_at(ctx_, report(e1.id, 300, true, f1), "2026-01-01T00:00:00.000Z"));
  // That report also completed e1, which the watched list further down relies on.
  EXPECT_EQ(q_->get_watch_state(ctx_, ann_, "episode", e1.id)->updated_at,
            "2026-01-01T00:00:00.000Z");

  // Carrying a state to another item copies every column.
  WatchState carried = played;
  carried.item_id = e2.id;
  carried.hidden_at = "2026-02-02T00:00:00.000Z";
  ASSERT_TRUE(q_->replace_watch_state(ctx_, carried));
  // The first call inserts and this one meets the existing row, so both paths are run.
  ASSERT_TRUE(q_->replace_watch_state(ctx_, carried));
  const WatchState copy = *q_->get_watch_state(ctx_, ann_, "episode", e2.id);
  EXPECT_EQ(copy.updated_at, played.updated_at);
  EXPECT_EQ(copy.hidden_at, carried.hidden_at);
  EXPECT_EQ(copy.media_file_id, f1);

  ASSERT_TRUE(
      q_->claim_watch_guard_at(ctx_, ann_, "episode", e1.id, 5, "2026-01-01T00:00:00.000Z"));
  // Bob gets a guard but no state, so he is listed only if guards are read too. Ann has both and
  // must still appear once.
  ASSERT_TRUE(q_->claim_watch_guard(ctx_, bob, "episode", e1.id, 6));
  EXPECT_EQ(q_->get_watch_guard(ctx_, ann_, "episode", e1.id)->updated_at,
            "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(*q_->list_item_watch_users(ctx_, "episode", e1.id), (std::vector<int64_t>{ann_, bob}));
  const int64_t ids[] = {e1.id, e2.id};
  // Both episodes have a state row, but e2 carries an uncompleted one.
  EXPECT_EQ(*q_->list_watched_episode_ids(ctx_, ann_, ids), std::vector<int64_t>{e1.id});
  EXPECT_TRUE(q_->list_watched_episode_ids(ctx_, ann_, {})->empty());
  EXPECT_EQ(q_->list_watch_states_by_type(ctx_, ann_, "episode")->size(), 2u);
  EXPECT_TRUE(q_->list_watch_states_by_type(ctx_, ann_, "movie")->empty());
  EXPECT_EQ(*q_->list_show_episode_ids(ctx_, show_.id), (std::vector<int64_t>{e1.id, e2.id}));
  const GetEpisodeIdentityRow identity = *q_->get_episode_identity(ctx_, e2.id);
  EXPECT_EQ(identity.library_id, lib_);
  EXPECT_EQ(identity.tmdb_id, 10);
  EXPECT_EQ(identity.season_number, 1);
  EXPECT_EQ(identity.episode_number, 2);

  // Deleting the file empties the state's file; deleting the episode takes
  // every state and guard on it.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_files WHERE id = ?", f1));
  // The copy on e2 names f1 although the file was linked only to e1, so clearing must go by the
  // state's file and not by the episode's links.
  EXPECT_FALSE(q_->get_watch_state(ctx_, ann_, "episode", e2.id)->media_file_id.has_value());
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM episodes WHERE id = ?", e1.id));
  EXPECT_TRUE(q_->list_item_watch_users(ctx_, "episode", e1.id)->empty());

  // Leaves ann with only a state and bob with only a guard on e2. If either delete missed its
  // table, one of them would still be listed.
  ASSERT_TRUE(q_->claim_watch_guard(ctx_, bob, "episode", e2.id, 7));
  ASSERT_TRUE(q_->delete_watch_states_for_item(ctx_, "episode", e2.id));
  ASSERT_TRUE(q_->delete_watch_guards_for_item(ctx_, "episode", e2.id));
  EXPECT_TRUE(q_->list_item_watch_users(ctx_, "episode", e2.id)->empty());
}

}  // namespace
}  // namespace vc::db
