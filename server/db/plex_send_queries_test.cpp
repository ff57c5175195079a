/*
 * Runs the queue statements against a test database and compares the rows they leave, mostly as
 * text. A single item's change takes two steps, a pending mark on the person's guard and then a
 * spread into a waiting row per server; the fixture's queue helper does both unless told to stop
 * after the first. Season and show marks write waiting rows directly. Statuses, preferences and
 * finished rows are set with plain SQL, so no worker takes part. Links have to exist before a mark
 * is queued, because the sendable ones are read at that moment.
 */
#include "db/plex_send_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/plex_send_status_queries.h"

namespace vc::db {
namespace {

class PlexSendQueriesTest : public testing::CatalogueDb {
 protected:
  // The new id is read back by the machine identifier, so each call within a test needs its own
  // identifier. A failed insert or lookup is recorded as a test failure and the lookup then yields
  // 0.
  int64_t connection(std::string_view machine) {
    auto st = q_->exec(ctx_,
                       "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                       "VALUES (?, 'https://plex.test', 1)",
                       machine);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    auto id = q_->query_one<int64_t>(
        ctx_, "SELECT id FROM plex_connections WHERE machine_identifier = ?", machine);
    return id ? *id : 0;
  }
  // The send argument sets the link's own switch, which is half of being sendable. The person's
  // opt-out in plex_send_preferences is the other half, and a test that needs it inserts it
  // itself.
  void link(int64_t conn, int64_t user, int64_t plex_user, bool send) {
    auto st = q_->exec(ctx_,
                       "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                       "send_watched) VALUES (?, ?, 'account', ?, ?)",
                       conn, plex_user, user, send);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  // "conn:user:plex:type:item:kind:rev:status", ordered.
  std::vector<std::string> rows() {
    // Status is the last sort key, so for one server, person and item a done or sending row comes
    // before the waiting one. Revision need not be sorted on, as at most one waiting row exists
    // for those three.
    auto r = q_->query_all<std::string>(
        ctx_,
        "SELECT connection_id || ':' || user_id || ':' || plex_user_id || ':' || item_type || "
        "':' || item_id || ':' || kind || ':' || revision || ':' || status FROM plex_send_queue "
        "ORDER BY connection_id, user_id, item_type, item_id, status");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
  // Queues the change as a pending mark and, unless told to leave it
  // pending, spreads it into its waiting rows.
  void queue(int64_t user, std::string_view type, int64_t item, std::string_view kind, int64_t rev,
             bool spread = true) {
    // Both steps share one transaction, as spreading needs: it writes the rows, clears the guards
    // and resets the counter together.
    auto st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      // The returned bool is dropped on purpose: false means the person has no sendable link,
      // which is no error, so the helper also serves people for whom nothing may be queued.
      TRY(tx.queue_plex_send(ctx_, {.item_type = type,
                                    .item_id = item,
                                    .kind = kind,
                                    .revision = rev,
                                    .changed_at = "2026-03-07T10:00:00.000Z",
                                    .queued_at = "2026-03-07T10:00:00.000Z",
                                    .due_at = "2026-03-07T10:02:00.000Z",
                                    .user_id = user}));
      return spread ? tx.spread_plex_send_marks(ctx_) : ok();
    });
    // A failed assertion here leaves the helper, not the test that called it, so the test goes on
    // to its own checks.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
};

TEST_F(PlexSendQueriesTest, QueuesOneRowPerSendableLinkAndReplacesOnlyTheWaitingOne) {
  const int64_t ana = person("ana"), ben = person("ben"), cy = person("cy");
  const int64_t a = connection("a"), b = connection("b");
  link(a, ana, 11, true);
  link(b, ana, 12, true);
  link(a, ben, 21, false);  // the admin left sending off
  link(a, cy, 31, true);
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO plex_send_preferences (user_id, off) VALUES (?, 1)", cy)
                  .has_value());

  // The same item is marked by three people. The link switch rules out ben and the preference
  // rules out cy, so for them the insert selects no row and no guard takes a mark.
  queue(ana, "movie", 5, "play", 1);
  queue(ben, "movie", 5, "mark", 2);
  queue(cy, "movie", 5, "mark", 3);
  const std::string c1 = std::to_string(a) + ":" + std::to_string(ana);
  const std::string c2 = std::to_string(b) + ":" + std::to_string(ana);
  EXPECT_EQ(rows(), (std::vector<std::string>{c1 + ":11:movie:5:play:1:waiting",
                                              c2 + ":12:movie:5:play:1:waiting"}));

  // A row being sent stays beside the new waiting one; the waiting one is
  // replaced by the later change.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_send_queue SET status = 'sending' WHERE connection_id = ?", a)
          .has_value());
  // Revision 4 is spread at once: server a gains a waiting row beside its sending one, and on b it
  // replaces revision 1. Revision 5 then replaces both waiting rows, which leaves three rows in
  // all.
  queue(ana, "movie", 5, "mark", 4);
  queue(ana, "movie", 5, "mark", 5);
  EXPECT_EQ(rows(), (std::vector<std::string>{c1 + ":11:movie:5:play:1:sending",
                                              c1 + ":11:movie:5:mark:5:waiting",
                                              c2 + ":12:movie:5:mark:5:waiting"}));
}

TEST_F(PlexSendQueriesTest, SeasonAndShowQueueTheEpisodesAMarkWouldMark) {
  const int64_t ana = person("ana");
  const int64_t conn = connection("a");
  link(conn, ana, 11, true);
  const int64_t lib = library("tv", "/tv");
  const Show show = this->show(lib, 100, "Show");
  const Season s1 = season(show.id, 1), s0 = season(show.id, 0);
  // Each episode stands for one side of the rule: aired the day before the date passed, on that
  // day (still included), a day after it, later but with a file, without a date, and aired but
  // already completed. The special sits in season 0, out of reach of a season 1 mark.
  const Episode aired = episode(s1, 1, "", "2026-03-06");
  const Episode today = episode(s1, 2, "", "2026-03-07");
  const Episode tomorrow = episode(s1, 3, "", "2026-03-08");
  const Episode with_file = episode(s1, 4, "", "2026-03-09");
  const Episode undated = episode(s1, 5);
  const Episode done = episode(s1, 6, "", "2026-01-01");
  const Episode special = episode(s0, 1, "", "2026-01-01");
  link_episode(with_file.id, file(lib, "/tv/s01e04.mkv").id);
  watch(ana, "episode", done.id, true);

  // Sorted by id, so the expected lists below rely on ids growing in the order the episodes were
  // created.
  auto ids = [&] {
    auto r = q_->query_all<int64_t>(ctx_, "SELECT item_id FROM plex_send_queue ORDER BY item_id");
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<int64_t>{};
  };
  ASSERT_TRUE(q_->queue_plex_sends_for_season(ctx_, 7, "2026-03-07T10:00:00.000Z",
                                              "2026-03-07T10:02:00.000Z", ana, s1.id, "2026-03-07")
                  .has_value());
  EXPECT_EQ(ids(), (std::vector<int64_t>{aired.id, today.id, with_file.id}));
  (void)tomorrow;
  (void)undated;

  // Without a date nothing counts as aired: files alone decide.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue").has_value());
  // The absent date is bound as NULL, and comparing an air date with NULL is never true, so that
  // branch fails even for episodes long aired.
  ASSERT_TRUE(q_->queue_plex_sends_for_season(ctx_, 7, "2026-03-07T10:00:00.000Z",
                                              "2026-03-07T10:02:00.000Z", ana, s1.id, std::nullopt)
                  .has_value());
  EXPECT_EQ(ids(), (std::vector<int64_t>{with_file.id}));

  // A show takes in its specials.
  ASSERT_TRUE(q_->queue_plex_sends_for_show(ctx_, 8, "2026-03-07T10:00:00.000Z",
                                            "2026-03-07T10:02:00.000Z", ana, show.id, "2026-03-07")
                  .has_value());
  // The row of the episode with a file was still there from the call before. The show mark
  // replaces it instead of adding a second, and the completed episode stays out again.
  EXPECT_EQ(ids(), (std::vector<int64_t>{aired.id, today.id, with_file.id, special.id}));
  // DISTINCT folds the four rows into one text, so a single result shows that they agree on kind
  // and both times, and that the old revision 7 row was overwritten.
  auto kinds = q_->query_all<std::string>(
      ctx_,
      "SELECT DISTINCT kind || ':' || changed_at || ':' || queued_at FROM plex_send_queue "
      "WHERE revision = 8");
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds, (std::vector<std::string>{"mark:2026-03-07T10:00:00.000Z:"
                                              "2026-03-07T10:00:00.000Z"}));
}

TEST_F(PlexSendQueriesTest, DropsOnlyThePersonsWaitingRowsOfTheItems) {
  const int64_t ana = person("ana"), ben = person("ben");
  const int64_t conn = connection("a");
  link(conn, ana, 11, true);
  link(conn, ben, 21, true);
  const int64_t lib = library("tv", "/tv");
  const Show show = this->show(lib, 100, "Show");
  const Show other = this->show(lib, 200, "Other");
  const Season s1 = season(show.id, 1), s2 = season(show.id, 2), o1 = season(other.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s2, 1), e3 = episode(o1, 1);
  for (int64_t e : {e1.id, e2.id, e3.id}) {
    queue(ana, "episode", e, "mark", 1);
    queue(ben, "episode", e, "mark", 1);
  }
  // Guards against a drop that matches on the id alone.
  queue(ana, "movie", e1.id, "mark", 1);  // another type with the same id
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_send_queue SET status = 'sending' WHERE user_id = ? AND "
                       "item_type = 'episode' AND item_id = ?",
                       ana, e2.id)
                  .has_value());
  // Status is not part of the text, so a row being sent looks like a waiting one here.
  auto left = [&](int64_t user) {
    auto r = q_->query_all<std::string>(
        ctx_,
        "SELECT item_type || ':' || item_id FROM plex_send_queue WHERE user_id = ? "
        "ORDER BY item_type, item_id",
        user);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::string>{};
  };
  auto ep = [](int64_t id) { return "episode:" + std::to_string(id); };

  ASSERT_TRUE(q_->drop_waiting_plex_sends(ctx_, ana, "episode", {}).has_value());
  // Three episodes and the movie: an empty list returns before any statement runs.
  EXPECT_EQ(left(ana).size(), 4u);
  const int64_t two[] = {e1.id, e2.id};
  ASSERT_TRUE(q_->drop_waiting_plex_sends(ctx_, ana, "episode", two).has_value());
  // Two ids are given but one row goes: the second episode's is being sent, and the movie sharing
  // the first id has another item type.
  EXPECT_EQ(left(ana),
            (std::vector<std::string>{ep(e2.id), ep(e3.id), "movie:" + std::to_string(e1.id)}));
  EXPECT_EQ(left(ben).size(), 3u);

  ASSERT_TRUE(q_->drop_waiting_plex_sends_for_season(ctx_, ben, s1.id).has_value());
  // Season 1 of the show holds just the first episode, so one of ben's three rows goes. The show
  // drop below then takes the second episode and leaves the other show's.
  EXPECT_EQ(left(ben), (std::vector<std::string>{ep(e2.id), ep(e3.id)}));
  ASSERT_TRUE(q_->drop_waiting_plex_sends_for_show(ctx_, ben, show.id).has_value());
  EXPECT_EQ(left(ben), (std::vector<std::string>{ep(e3.id)}));
  // The row being sent is not taken back.
  ASSERT_TRUE(q_->drop_waiting_plex_sends_for_show(ctx_, ana, show.id).has_value());
  EXPECT_EQ(left(ana),
            (std::vector<std::string>{ep(e2.id), ep(e3.id), "movie:" + std::to_string(e1.id)}));
}

// A mark writes one pending row naming every sendable server; until it is
// spread it counts as waiting on each, is taken back by an unmark, and
// holds back Send again; spread, it becomes one waiting row a server (the
// later of two marks winning, a removed server left out), and spreading
// again adds nothing.
TEST_F(PlexSendQueriesTest, APendingMarkNamesItsServersAndSpreadsOnceIntoTheirRows) {
  const int64_t ana = person("ana");
  const int64_t a = connection("a"), b = connection("b"), c = connection("c");
  link(a, ana, 11, true);
  link(b, ana, 12, true);
  link(c, ana, 13, true);
  auto pending = [&] {
    return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plex_send_marks");
  };
  // Sums the groups with status waiting for one server. Pending marks are counted there too, so
  // the number can be 1 while the queue table is empty.
  auto waiting = [&](int64_t conn) {
    int64_t n = 0;
    auto groups = q_->count_plex_sends_by_outcome(ctx_, conn, ana, "2026-03-01T00:00:00.000Z");
    EXPECT_TRUE(groups.has_value()) << groups.error().message();
    if (groups)
      for (const auto& g : *groups) n += g.status == "waiting" ? g.count : 0;
    return n;
  };
  auto spread = [&] {
    ASSERT_TRUE(
        q_->transaction(ctx_, [&](const Queries& tx) { return tx.spread_plex_send_marks(ctx_); }));
  };

  queue(ana, "movie", 5, "mark", 1, false);
  EXPECT_EQ(pending(), 1);
  EXPECT_TRUE(rows().empty());
  for (int64_t conn : {a, b, c}) EXPECT_EQ(waiting(conn), 1) << conn;

  // An unmark takes the pending mark back before any row was written.
  const int64_t five[] = {5};
  // No queue row exists yet, so the delete finds nothing; the update of the guard's send columns
  // is what takes the mark back.
  ASSERT_TRUE(q_->drop_waiting_plex_sends(ctx_, ana, "movie", five).has_value());
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(waiting(a), 0);

  // A couldn't-send row of the item is not offered again while a newer
  // mark of it is pending.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                       "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                       "status, outcome, finished_at) VALUES (?, ?, 11, 'movie', 5, 'mark', 1, "
                       "'', '', '', 'done', 'couldnt_send', '2026-03-06T10:00:00.000Z')",
                       a, ana)
                  .has_value());
  auto retryable = [&] {
    int64_t n = 0;
    auto groups = q_->count_retryable_plex_sends(ctx_, a, ana);
    EXPECT_TRUE(groups.has_value()) << groups.error().message();
    if (groups)
      for (const auto& r : *groups) n += r.count;
    return n;
  };
  EXPECT_EQ(retryable(), 1);
  // Left unspread, so the newer mark exists on the guard alone and still has to hold back the
  // finished row.
  queue(ana, "movie", 5, "play", 2, false);
  EXPECT_EQ(retryable(), 0);

  // A second mark while the first is pending: the later one is what waits,
  // counted once on each server; the removed server gets no row.
  queue(ana, "movie", 5, "mark", 3, false);
  // Revision 3 overwrote the send columns of the same guard, so nothing of revision 2 is left to
  // count.
  EXPECT_EQ(waiting(a), 1);
  // The guard still names this server in its list; the spread has to skip it by checking that the
  // connection exists.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_connections WHERE id = ?", c).has_value());
  spread();
  EXPECT_EQ(pending(), 0);
  const std::string ca = std::to_string(a) + ":" + std::to_string(ana);
  const std::string cb = std::to_string(b) + ":" + std::to_string(ana);
  // The done row is the one inserted by hand above. It stays, because replacing concerns waiting
  // rows only.
  const std::vector<std::string> want{ca + ":11:movie:5:mark:1:done",
                                      ca + ":11:movie:5:mark:3:waiting",
                                      cb + ":12:movie:5:mark:3:waiting"};
  EXPECT_EQ(rows(), want);
  // Still 1 after the spread: the mark has moved from the guard to a row and is not counted in
  // both places.
  EXPECT_EQ(waiting(a), 1);
  EXPECT_EQ(waiting(b), 1);
  // The first spread set the counter of marks to 0, so this one returns before it reads the
  // guards.
  spread();
  EXPECT_EQ(rows(), want);
}

}  // namespace
}  // namespace vc::db
