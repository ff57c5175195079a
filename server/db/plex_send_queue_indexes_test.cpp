// The send queue's indexes: a watched mark pays for every index a waiting
// row enters, so only the due order and the one-waiting-row index hold
// waiting rows. These tests hold every statement on the queue to an index on
// a full-size queue, check the counts the split reads give, and move a
// populated queue across the index change both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/optimize.h"
#include "db/plex_connection_queries.h"
#include "db/plex_send_queries.h"
#include "db/plex_send_status_queries.h"
#include "db/plex_send_worker_queries.h"
#include "db/schema_test_db.h"

namespace vc::db {
namespace {

// Every timestamp is ISO text of one fixed width, so comparing strings in SQL orders them as
// times. kLease lies ten minutes after kNow, and kWeekAgo exactly seven days before it.
constexpr std::string_view kNow = "2026-03-07T10:00:00.000Z";
constexpr std::string_view kLease = "2026-03-07T10:10:00.000Z";
constexpr std::string_view kWeekAgo = "2026-02-28T10:00:00.000Z";

// Three people on two servers, every person linked with sending on.
class SendQueueDb : public testing::CatalogueDb {
 protected:
  // The base set-up runs first because the inserts here go through q_ and ctx_.
  void SetUp() override {
    CatalogueDb::SetUp();
    for (const char* name : {"ana", "ben", "cy"}) people_.push_back(person(name));
    for (const char* m : {"m1", "m2"}) {
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO plex_connections (machine_identifier, origin, "
                           "owner_plex_id) VALUES (?, 'https://plex.test', 1)",
                           m));
      // Nothing deletes connections during set-up, so the highest id is the row just inserted. The
      // same trick gives row() its answer.
      const int64_t conn = *q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_connections");
      connections_.push_back(conn);
      // One insert links every user that exists by now, so the people must be added before this
      // loop. The Plex id is 100 plus the user id, and the queue rows below use the same sum to
      // agree with their link.
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, "
                           "user_id, send_watched) SELECT ?, 100 + id, 'account', id, 1 FROM "
                           "users",
                           conn));
    }
  }

  // A queue row as the statements leave it; answers its id.
  int64_t row(int64_t conn, int64_t user, int64_t item, std::string_view status,
              std::string_view outcome = "", std::string_view finished = "") {
    // All times are kNow and the revision is 1, so tests differ only in what they pass.
    // lease_until is filled for 'sending' alone. Two waiting rows for the same person, item and
    // connection would break the one-waiting-row index, so callers pass a fresh item for each row.
    auto st = q_->exec(ctx_,
                       "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                       "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                       "status, outcome, finished_at, lease_until) VALUES (?1, ?2, 100 + ?2, "
                       "'movie', ?3, 'mark', 1, ?4, ?4, ?4, ?5, ?6, ?7, CASE WHEN ?5 = "
                       "'sending' THEN ?4 ELSE '' END)",
                       conn, user, item, kNow, status, outcome, finished);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return *q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_send_queue");
  }

  std::vector<int64_t> people_, connections_;
};

// The parameter says whether optimize runs on the filled queue. A plan must hold in both states,
// since the planner may choose differently once it has statistics.
class SendQueuePlanTest : public SendQueueDb, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The links, people and connections must exist first: the insert below crosses 2,000 numbers
    // with three users and two connections to reach its 12,000 rows. Of the numbers, 200 are
    // multiples of 10 and wait, and 18 more are multiples of 97 and are leased (970 and 1940
    // already wait). That makes 1,200 waiting, 108 leased and 10,692 finished rows. Number 98 is
    // 'sent', 99 is 'couldnt_send'. The last time is 2026-03-02T09:20, so every row is already due
    // at kNow and finished after kWeekAgo.
    SendQueueDb::SetUp();
    // A busy household's queue, 12,000 rows: most finished, a tenth
    // waiting and a few leased.
    ASSERT_TRUE(q_->exec(
        ctx_,
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000), "
        "r AS (SELECT i, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-01', '+' || i || ' minutes') "
        "AS t, CASE WHEN i % 10 = 0 THEN 'waiting' WHEN i % 97 = 0 THEN 'sending' ELSE 'done' "
        "END AS s FROM k) "
        "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id, "
        "kind, revision, changed_at, queued_at, due_at, status, outcome, finished_at, "
        "lease_until) SELECT c.id, u.id, 100 + u.id, 'movie', r.i, 'mark', r.i, r.t, r.t, r.t, "
        "r.s, CASE WHEN r.s <> 'done' THEN '' WHEN r.i % 3 = 0 THEN 'couldnt_send' ELSE 'sent' "
        "END, CASE WHEN r.s = 'done' THEN r.t ELSE '' END, CASE WHEN r.s = 'sending' THEN r.t "
        "ELSE '' END FROM r, users u, plex_connections c"));
    // This comes after the insert so that the statistics describe the full queue and not an empty
    // table.
    if (GetParam()) {
      ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
    }
    // One connection that never idles out, so the trace sees every statement.
    one_connection();
  }
};

// Unanalysed as a fresh server's database, and as start-up's optimize
// leaves it.
INSTANTIATE_TEST_SUITE_P(Statistics, SendQueuePlanTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Optimized" : "Unanalysed"; });

// A plan line that walks the whole queue or a whole index of it.
bool scans_the_queue(const std::string& plan) {
  // A name must end the line or be followed by a space, so "SCAN q" does not match a longer table
  // name that starts with q. "SCAN plex_send_queue USING INDEX ..." does match, because walking a
  // whole index costs as much as walking the rows. q and w are aliases the statements give the
  // queue. SEARCH lines pass.
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);)
    for (const char* table : {"SCAN plex_send_queue", "SCAN q", "SCAN w"})
      if (line.starts_with(table) &&
          (line.size() == std::strlen(table) || line[std::strlen(table)] == ' '))
        return true;
  return false;
}

// Each case runs one statement and checks only its plan. Results are thrown away, so ids such as 5
// or season 1 need not lead to a row. The cases share one database in array order, and what an
// earlier one deletes or leases stays so for the later ones.
TEST_P(SendQueuePlanTest, EveryStatementOnTheQueueReadsThroughAnIndex) {
  const Context& ctx = ctx_;
  Queries& q = *q_;
  const int64_t ana = people_[0], conn = connections_[0];
  // Multiples of 10 are the waiting items in the filled queue, so these three have rows to drop.
  const std::vector<int64_t> items{10, 20, 30};
  // The expected texts are matched as substrings of the plan. With its closing bracket,
  // "(status=?)" insists that status is the only column searched on, while a bare index name
  // accepts any search through that index.
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> uses;  // plan lines that must appear
  };
  // A statement that reads the queue in several places lists an index for each place.
  // count_by_outcome needs three, one for each status it reads. The retry pair needs the due order
  // to find finished rows and the waiting index to look for a row that replaced them. A new
  // statement on the queue needs a case here, since nothing else in this test would notice it.
  const Case cases[] = {
      {"next_due",
       [&] { (void)q.next_due_plex_send(ctx, kNow); },
       {"plex_send_queue_due_idx (status=? AND due_at<?)"}},
      {"next_expired",
       [&] { (void)q.next_expired_plex_send(ctx, kNow); },
       {"plex_send_queue_due_idx (status=?)"}},
      {"lease",
       [&] { (void)q.lease_plex_sends(ctx, kLease, ana, kNow, conn, 100); },
       {"plex_send_queue_due_idx (status=? AND due_at<?)"}},
      {"lease_stale",
       [&] { (void)q.lease_stale_plex_sends(ctx, kLease, ana, kNow, conn, 100); },
       {"plex_send_queue_due_idx (status=?)"}},
      {"release_leases",
       [&] { (void)q.release_plex_send_leases(ctx); },
       {"plex_send_queue_due_idx (status=?)"}},
      {"facts", [&] { (void)q.get_plex_send_facts(ctx, 5); }, {"INTEGER PRIMARY KEY"}},
      {"attempted",
       [&] { (void)q.mark_plex_send_attempted(ctx, kNow, "", 5); },
       {"INTEGER PRIMARY KEY"}},
      {"finish",
       [&] { (void)q.finish_plex_send(ctx, "sent", "", kNow, kNow, 5); },
       {"INTEGER PRIMARY KEY"}},
      {"wait", [&] { (void)q.wait_plex_send(ctx, kNow, "", 5); }, {"INTEGER PRIMARY KEY"}},
      {"has_waiting",
       [&] { (void)q.has_waiting_plex_send(ctx, ana, "movie", 10, conn); },
       {"plex_send_queue_waiting_idx (user_id=? AND item_type=? AND item_id=? AND "
        "connection_id=?)"}},
      {"delete", [&] { (void)q.delete_plex_send(ctx, 5); }, {"INTEGER PRIMARY KEY"}},
      {"get", [&] { (void)q.get_plex_send(ctx, 5); }, {"INTEGER PRIMARY KEY"}},
      {"list_expired",
       [&] { (void)q.list_expired_plex_sends(ctx, kWeekAgo); },
       {"plex_send_queue_due_idx (status=?)"}},
      {"delete_finished",
       [&] { (void)q.delete_finished_plex_sends(ctx, kWeekAgo); },
       {"plex_send_queue_finished_idx (finished_at<?)"}},
      {"drop_waiting",
       [&] { (void)q.drop_waiting_plex_sends(ctx, ana, "movie", items); },
       {"plex_send_queue_waiting_idx (user_id=? AND item_type=? AND item_id=?)"}},
      {"drop_waiting_for_season",
       [&] { (void)q.drop_waiting_plex_sends_for_season(ctx, ana, 1); },
       {"plex_send_queue_waiting_idx (user_id=? AND item_type=? AND item_id=?)"}},
      {"drop_waiting_for_show",
       [&] { (void)q.drop_waiting_plex_sends_for_show(ctx, ana, 1); },
       {"plex_send_queue_waiting_idx (user_id=? AND item_type=? AND item_id=?)"}},
      {"count_by_outcome",
       [&] { (void)q.count_plex_sends_by_outcome(ctx, conn, ana, kWeekAgo); },
       {"plex_send_queue_waiting_idx (user_id=?)", "plex_send_queue_due_idx (status=?)",
        "plex_send_queue_outcome_idx (user_id=? AND connection_id=?)"}},
      {"examples",
       [&] { (void)q.list_plex_send_examples(ctx, conn, ana, "sent", kWeekAgo, 10); },
       {"plex_send_queue_outcome_idx (user_id=? AND connection_id=? AND outcome=? AND "
        "finished_at>?)"}},
      {"count_retryable",
       [&] { (void)q.count_retryable_plex_sends(ctx, conn, 0); },
       {"plex_send_queue_due_idx (status=?)", "plex_send_queue_waiting_idx"}},
      {"retry",
       [&] { (void)q.retry_plex_sends(ctx, kNow, conn, ana); },
       {"plex_send_queue_due_idx (status=?)", "plex_send_queue_waiting_idx"}},
      {"count_to_drop",
       [&] { (void)q.count_waiting_plex_sends_to_drop(ctx, conn, 0); },
       {"plex_send_queue_due_idx (status=?)"}},
      {"drop_unsendable",
       [&] { (void)q.drop_waiting_plex_sends_for(ctx, kNow, conn, 0); },
       {"plex_send_queue_due_idx (status=?)"}},
  };
  for (const auto& c : cases) {
    // The name appears in each failure message, which otherwise would not tell which of the cases
    // went wrong.
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    // An empty plan would pass the scan check below without proving anything, so it ends the test
    // at once.
    ASSERT_FALSE(plan.empty());
    for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
    // Finding the expected index is not enough: a statement can search one index and still walk
    // the whole queue in a subquery.
    EXPECT_FALSE(scans_the_queue(plan)) << plan;
  }
}

// The counts read each status from its own index: every status, both
// servers, three people and finishes either side of the cut-off.
TEST_F(SendQueueDb, CountsByOutcomeKeepToThePersonTheServerAndTheWeek) {
  const int64_t ana = people_[0], ben = people_[1], one = connections_[0], two = connections_[1];
  // One day before the cut-off, so a row finished then must not be counted.
  const std::string_view old = "2026-02-27T10:00:00.000Z";
  // Raised before each use, so no two rows share an item and the waiting ones never collide in
  // their unique index.
  int64_t item = 0;
  for (int64_t conn : {one, two}) {
    for (int64_t user : {ana, ben}) {
      row(conn, user, ++item, "waiting");
      row(conn, user, ++item, "waiting", "unavailable");
      row(conn, user, ++item, "sending");
      row(conn, user, ++item, "done", "sent", kNow);
      // Finished exactly at the cut-off, which counts as inside the week because the query
      // compares with >=.
      row(conn, user, ++item, "done", "sent", kWeekAgo);
      row(conn, user, ++item, "done", "sent", old);
      row(conn, user, ++item, "done", "dropped", kNow);
    }
  }
  // These extra rows give ana on the first server different numbers from the other three pairs:
  // two leased and two dropped where the others have one. Swapped arguments or a lost filter would
  // therefore change the result.
  row(one, ana, ++item, "waiting");
  row(one, ana, ++item, "sending");
  row(one, ana, ++item, "done", "dropped", kNow);

  auto counts = q_->count_plex_sends_by_outcome(ctx_, one, ana, kWeekAgo);
  ASSERT_TRUE(counts) << counts.error().message();
  std::vector<std::string> got;
  for (const auto& c : *counts)
    got.push_back(fmt::format("{} {} {}", c.status, c.outcome, c.count));
  // The query groups without ordering, so the lines are sorted before they are compared.
  std::sort(got.begin(), got.end());
  // The double space in "sending  2" is an empty outcome. Three 'sent' rows were added for this
  // pair, and the one before the cut-off is missing from the count.
  EXPECT_EQ(got, (std::vector<std::string>{"done dropped 2", "done sent 2", "sending  2",
                                           "waiting  2", "waiting unavailable 1"}));

  auto examples = q_->list_plex_send_examples(ctx_, one, ana, "sent", kWeekAgo, 10);
  ASSERT_TRUE(examples) << examples.error().message();
  std::vector<std::string> finished;
  for (const auto& e : *examples) finished.push_back(e.finished_at);
  // Order matters here: the newest finish comes first, the one on the cut-off is kept and the
  // older one is left out.
  EXPECT_EQ(finished, (std::vector<std::string>{std::string(kNow), std::string(kWeekAgo)}));
}

// Every queue row with every column, in id order.
std::string queue_rows(const Context& ctx, const Queries& q) {
  // Column names are read from the table at run time, so the same helper serves the schema before
  // and after a migration, and a new column is compared without a change here.
  auto cols =
      q.query_all<std::string>(ctx, "SELECT name FROM pragma_table_info('plex_send_queue')");
  EXPECT_TRUE(cols.has_value());
  // Builds one SQL expression for a whole row; columns id and kind would give quote(id) || ',' ||
  // quote(kind). quote() writes each value as an SQL literal, which keeps NULL apart from '' and
  // the number 1 apart from the text '1'.
  std::string row;
  for (const auto& c : cols.value_or(std::vector<std::string>{}))
    row += fmt::format("{}quote({})", row.empty() ? "" : " || ',' || ", c);
  auto rows = q.query_one<std::string>(
      ctx, fmt::format("SELECT group_concat(r, char(10)) FROM (SELECT {} AS r FROM "
                       "plex_send_queue ORDER BY id)",
                       row));
  EXPECT_TRUE(rows.has_value());
  return rows.value_or("");
}

// The queue of a server that ran the earlier indexes: every row survives
// the change both ways, and what the readers answer is what they answered.
TEST(SendQueueIndexes, APopulatedQueueMovesAcrossTheChangeBothWays) {
  // The schema version that still has the earlier indexes. The test climbs from here to the newest
  // version and comes back.
  constexpr int64_t kBefore = 295;
  schema_testing::TestDb db;
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(migrate_to(db.ctx(), db.pool(), kBefore));
  // Taken before the climb, to be compared with the schema after the way down.
  const std::string earlier = db.schema();
  // The database is new, so the queue rows get ids 1 to 4 in the order written. Rows 1 and 2 share
  // person, item and connection, which is allowed because only one of them is waiting. Rows 3 and
  // 4 are finished sends of one episode, one sent and one failed.
  for (const char* sql : {
           "INSERT INTO users (name, password_hash) VALUES ('ana', 'x'), ('ben', 'x')",
           "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) VALUES "
           "('m', 'https://plex.test', 1)",
           "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, "
           "item_id, kind, revision, changed_at, queued_at, due_at, status, outcome, "
           "finished_at, lease_until) VALUES "
           "(1, 1, 11, 'movie', 1, 'mark', 1, 'a', 'a', '2026-03-07T09:00:00.000Z', "
           "'waiting', '', '', ''), "
           "(1, 1, 11, 'movie', 1, 'play', 2, 'a', 'a', '2026-03-07T08:00:00.000Z', "
           "'sending', '', '', '2026-03-07T09:00:00.000Z'), "
           "(1, 2, 21, 'episode', 7, 'mark', 3, 'a', 'a', '2026-03-07T07:00:00.000Z', 'done', "
           "'sent', '2026-03-07T07:01:00.000Z', ''), "
           "(1, 2, 21, 'episode', 7, 'mark', 4, 'a', 'a', '2026-03-07T06:00:00.000Z', 'done', "
           "'couldnt_send', '2026-03-01T06:00:00.000Z', '')",
       })
    ASSERT_TRUE(db.exec(sql)) << sql;
  const Queries q(db.pool());
  const std::string rows = queue_rows(db.ctx(), q);
  // Three line breaks mean four rows. Without this check, two empty dumps would compare equal and
  // the test would prove nothing.
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3);

  // What the readers answer, whichever indexes they read through.
  auto answers = [&] {
    std::string out;
    // Neither query here names an index, so both run under either schema.
    auto due = q.query_one<std::string>(
        db.ctx(),
        "SELECT group_concat(id) FROM (SELECT id FROM plex_send_queue WHERE status "
        "IN ('waiting', 'sending') ORDER BY due_at, id)");
    out += due.value_or("?") + "|";
    auto done = q.query_one<std::string>(
        db.ctx(),
        "SELECT group_concat(id) FROM (SELECT id FROM plex_send_queue WHERE status = "
        "'done' AND finished_at >= '2026-03-02' ORDER BY finished_at DESC, id DESC)");
    out += done.value_or("?");
    return out;
  };
  const std::string before = answers();
  // Row 2 is due at 08:00 and row 1 at 09:00, hence "2,1". Row 4 finished on 1 March, before the
  // cut at 2 March, which leaves only row 3 after the bar.
  EXPECT_EQ(before, "2,1|3");

  ASSERT_TRUE(migrate(db.ctx(), db.pool()));
  EXPECT_EQ(queue_rows(db.ctx(), q), rows);
  // The integrity check compares the indexes with the table's rows, so an index built wrongly
  // during the migration shows here even when the rows themselves are intact.
  schema_testing::expect_checks(
      db, {{"SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'", "0"},
           {"SELECT count(*) FROM sqlite_master WHERE name = 'plex_send_queue_user_idx'", "0"}});
  // The readers, now through the new indexes, answer as before.
  auto pick = q.next_due_plex_send(db.ctx(), "2026-03-07T10:00:00.000Z");
  ASSERT_TRUE(pick) << pick.error().message();
  // Row 1 is the only waiting row, due an hour before the time asked about, and it belongs to user
  // 1.
  EXPECT_EQ(pick->user_id, 1);
  auto examples = q.list_plex_send_examples(db.ctx(), 1, 2, "sent", "2026-03-02T00:00:00.000Z", 10);
  ASSERT_TRUE(examples) << examples.error().message();
  ASSERT_EQ(examples->size(), 1u);
  EXPECT_EQ((*examples)[0].id, 3);
  // User 0 asks for everyone. Only row 4 failed, and no waiting row or mark replaces it; the sent
  // row 3 for the same episode does not count as a replacement.
  auto retryable = q.count_retryable_plex_sends(db.ctx(), 1, 0);
  ASSERT_TRUE(retryable) << retryable.error().message();
  ASSERT_EQ(retryable->size(), 1u);
  EXPECT_EQ((*retryable)[0].count, 1);
  EXPECT_EQ(answers(), before);

  ASSERT_TRUE(migrate_down_to(db.ctx(), db.pool(), kBefore));
  // The way down must restore the schema exactly, and the rows are compared once more after it.
  EXPECT_EQ(db.schema(), earlier);
  EXPECT_EQ(queue_rows(db.ctx(), q), rows);
}

}  // namespace
}  // namespace vc::db
