// The send worker against the fake Plex on loopback: marks made through
// watch state travel to the person's own server, a lost reply is never
// scrobbled twice, and Plex's failures become holds of the right rows.
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plex/fake_plex.h"
#include "plexsync/service.h"
#include "testing/testing.h"

namespace vc::plexsync {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Turns a result into one comparable string: empty on success, the code of a sync error, or the
// plain message of another error. The last case keeps an unexpected failure readable in the test's
// output, where it shows up instead of the code the test asked for.
template <class T>
std::string code_of(const Result<T>& r) {
  if (r) return "";
  const auto* e = sync_error_of(r.error());
  return e ? e->code : r.error().message();
}

// A service over a test database, a fake Plex and a fake clock, with two linked people: Plex user
// 1001 is ada and 1002 is ben. Most tests call send_due themselves, so a pass runs on the test's
// own thread and is over when the call returns. Waits are passed by advancing clock_, not by
// sleeping.
class PlexSending : public db::testing::CatalogueDb {
 protected:
  // The service over the fixture's database, as the server starts it.
  void start_service() {
    // All three URLs lead to the fake. The service gets plain pointers to the watch service, the
    // clock and the bus, so these must exist before this call and outlive service_.
    auto s = Service::create({.queries = *q_,
                              .watch = watch_.get(),
                              .credentials_dir = dir_.path() + "/plex-credentials",
                              .clients_url = fake_.account_url(),
                              .account_url = fake_.account_url(),
                              .signin_url = fake_.account_url(),
                              .log = log::Logger(nullptr),
                              .clock = &clock_,
                              .bus = &bus_});
    // A failed ASSERT leaves this helper and not its caller, which is why SetUp asks
    // HasFatalFailure afterwards.
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
  }
  void SetUp() override {
    CatalogueDb::SetUp();
    admin_ = person("admin");
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 1 WHERE id = ?", admin_));
    ada_ = person("ada");
    ben_ = person("ben");
    // Must come before start_service, which hands watch_.get() to the new service.
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
    start_service();
    // Without this return a failed start would go on to use a null service_ in connect().
    if (HasFatalFailure()) return;
    films_ = library("movie", "/films");
    // In the fake's library Alien has key 101 and is already watched, while Aliens has key 102 and
    // is not. Tests pick one or the other for that difference.
    alien_ = movie(films_, 348, "Alien").id;
    aliens_ = movie(films_, 679, "Aliens").id;
    conn_ = connect();
    ASSERT_GT(conn_, 0);
    // The links are saved under the generation just read from the connection's row, and both
    // people and the one library go in with a single call.
    auto row = *q_->get_plex_connection(ctx_, conn_);
    auto saved = service_->save_links(
        ctx_, conn_, {row.generation, {{1001, ada_}, {1002, ben_}}, {{1, films_}}});
    ASSERT_TRUE(saved) << code_of(saved);
    // Switches sending on for both people directly in the table, past set_sending, so no test
    // begins with a record of who turned it on. Tests about the switch itself set it back to 0
    // first.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_user_links SET send_watched = 1"));
  }
  void TearDown() override {
    // service_ is still null when the start failed, and TearDown runs then too.
    if (service_) service_->close();
  }

  // Walks the whole sign-in as one requester: start it, approve its code at the fake, ask its
  // status, then connect to the fake's server. Returns 0 when a step that yields the id fails,
  // which SetUp catches by requiring an id above 0.
  int64_t connect() {
    const Requester who{admin_, std::string(64, 'a')};
    auto started = service_->start_sign_in(ctx_, who);
    if (!started) return 0;
    // Cuts the code out of the sign-in address: at is the first character after "code=", and the
    // length runs to the next '&'. With "code=AB12&x=1" that gives "AB12". If no '&' follows, find
    // returns npos and substr takes the rest of the string.
    const auto at = started->auth_url.find("code=") + 5;
    EXPECT_TRUE(fake_.approve(started->auth_url.substr(at, started->auth_url.find('&', at) - at)));
    EXPECT_TRUE(service_->sign_in_status(ctx_, who, started->id));
    auto conn =
        service_->connect(ctx_, who, started->id, fake_.machine_identifier(), fake_.server_url());
    EXPECT_TRUE(conn) << code_of(conn);
    return conn ? conn->id : 0;
  }
  // The pending marks become their servers' waiting rows, as a pass
  // begins with.
  void spread() {
    // The same transaction send_due opens its pass with, run alone here so that a test can read or
    // edit the queue rows before anything is sent.
    ASSERT_TRUE(q_->transaction(
        ctx_, [&](const db::Queries& tx) { return tx.spread_plex_send_marks(ctx_); }));
  }
  // Marks the movie watched as the person and lets its two minutes pass
  // (in which a pass spreads the mark).
  void mark(int64_t user, int64_t movie_id) {
    // The order matters: the row is spread while the mark is fresh and only then does the clock
    // move. When this returns, the row has waited exactly its two minutes and the next send_due
    // picks it.
    ASSERT_TRUE(watch_->mark_watched(ctx_, user, "movie", movie_id));
    spread();
    clock_.advance(minutes(2));
  }
  std::vector<db::PlexSendQueue> all_rows() {
    std::vector<db::PlexSendQueue> out;
    auto ids = q_->query_all<int64_t>(ctx_, "SELECT id FROM plex_send_queue ORDER BY id");
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The early return
    // then keeps the failed result from being dereferenced.
    EXPECT_TRUE(ids) << ids.error().message();
    if (!ids) return out;
    for (int64_t id : *ids) out.push_back(*q_->get_plex_send(ctx_, id));
    return out;
  }
  // Fails the test unless there is exactly one row, but still returns a row. With none, the caller
  // compares against a default one and fails there instead of crashing.
  db::PlexSendQueue only_row() {
    auto rows = all_rows();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? db::PlexSendQueue{} : rows.front();
  }
  // The column name is formatted into the text because SQL cannot bind a name as a parameter, so
  // pass only fixed names. COALESCE around the subquery turns a missing counts row into 0, and -1
  // is left to mean that the query itself failed.
  int64_t counted(int64_t user, std::string_view column) {
    auto n = q_->query_one<int64_t>(
        ctx_,
        fmt::format("SELECT COALESCE((SELECT {} FROM plex_send_counts WHERE connection_id = ? "
                    "AND user_id = ?), 0)",
                    column),
        conn_, user);
    return n ? *n : -1;
  }
  // Read anew at each call, since set_sending refuses a generation that is no longer the current
  // one.
  int64_t generation() { return q_->get_plex_connection(ctx_, conn_)->generation; }
  // Joins item and account, so a single comparison tells both what was scrobbled and as whom:
  // "102@1001" is Aliens for ada.
  std::vector<std::string> scrobbled() {
    std::vector<std::string> out;
    for (const auto& s : fake_.scrobbles()) out.push_back(fmt::format("{}@{}", s.key, s.account));
    return out;
  }

  // Members are destroyed in reverse order, so service_ goes first, while the watch service, bus,
  // clock and fake it points to still exist. Keep it declared after them.
  plex::FakePlex fake_;
  vc::testing::FakeClock clock_;
  events::Bus bus_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<Service> service_;
  int64_t admin_ = 0, ada_ = 0, ben_ = 0, films_ = 0, alien_ = 0, aliens_ = 0, conn_ = 0;
};

TEST_F(PlexSending, AMarkWaitsItsTwoMinutesThenReachesThePersonsServer) {
  // Off and on again through set_sending, so that the switch has somebody who set it. The
  // turned_on_by check at the end depends on this.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_user_links SET send_watched = 0"));
  auto on = service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ada_, true}});
  ASSERT_TRUE(on) << code_of(on);
  // Calls the watch service directly and not mark(), which would also advance the clock and leave
  // no time before the row is due.
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", aliens_));
  // This pass already spreads the mark into a queue row, but finds nothing due and ends. That is
  // why only_row() can see it waiting.
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_TRUE(fake_.scrobbles().empty()) << "not due before its two minutes";
  EXPECT_EQ(only_row().status, "waiting");

  clock_.advance(minutes(2));
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(scrobbled(), std::vector<std::string>{"102@1001"});
  const auto row = only_row();
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.outcome, "sent");
  EXPECT_EQ(row.plex_keys, "1:102");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_FALSE(row.attempted_at.empty());
  EXPECT_EQ(counted(ada_, "sent"), 1);
  auto status = service_->sending(ctx_, conn_);
  ASSERT_TRUE(status) << code_of(status);
  // Both linked people are listed, although only ada's switch was turned on.
  ASSERT_EQ(status->people.size(), 2u);
  EXPECT_EQ(status->people[0].user_id, ada_);
  EXPECT_EQ(status->people[0].total.sent, 1);
  EXPECT_EQ(status->people[0].last_week.sent, 1);
  ASSERT_EQ(status->people[0].examples.size(), 1u);
  EXPECT_EQ(status->people[0].examples[0].title, "Aliens");
  auto mine = service_->my_sending(ctx_, ada_);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->recent.size(), 1u);
  EXPECT_EQ(mine->recent[0].outcome, "sent");
  EXPECT_EQ(mine->turned_on_by, "admin");

  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(fake_.scrobbles().size(), 1u) << "a done row is never sent again";
}

// What Plex already shows decides a row: a mark of an item watched there
// changes nothing, a play is scrobbled anyway.
TEST_F(PlexSending, WhatPlexShowsDecidesEachRow) {
  // alien picks the item, and with it whether Plex shows it watched. scrobbles is the number this
  // case adds, not the fake's running total.
  struct Case {
    const char* name;
    const char* kind;
    bool alien;
    const char* outcome;
    size_t scrobbles;
  } cases[] = {
      {"a mark of an item unwatched in Plex", "mark", false, "sent", 1},
      {"a mark of an item Plex shows watched", "mark", true, "already_watched", 0},
      {"a play of an item Plex shows watched", "play", true, "sent", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue"));
    const size_t before = fake_.scrobbles().size();
    const int64_t item = c.alien ? alien_ : aliens_;
    // The last two cases both use Alien. Clearing its watched state first makes each marking a new
    // change rather than a repeat of the one before.
    ASSERT_TRUE(watch_->mark_unwatched(ctx_, ada_, "movie", item));
    mark(ada_, item);
    // The kind is rewritten after mark() has spread the row and before the pass reads it, so the
    // same local marking serves both kinds.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_send_queue SET kind = ?", std::string(c.kind)));
    ASSERT_TRUE(service_->send_due(ctx_));
    EXPECT_EQ(only_row().outcome, c.outcome);
    EXPECT_EQ(fake_.scrobbles().size() - before, c.scrobbles);
  }
}

// The first pass scrobbles, loses the reply and puts the row back to waiting, with "1:102=0" kept
// from that try. The second pass settles the row as sent without another scrobble. Resending
// blindly would make the fake's count 2.
TEST_F(PlexSending, ALostReplyIsKnownAtTheNextTryAndNeverScrobbledTwice) {
  fake_.fault("/:/scrobble", {.drop_reply = true});
  mark(ada_, aliens_);
  ASSERT_TRUE(service_->send_due(ctx_));
  ASSERT_EQ(fake_.scrobbles().size(), 1u) << "the mark landed, its reply did not";
  auto held = only_row();
  EXPECT_EQ(held.status, "waiting");
  EXPECT_EQ(held.outcome, "unavailable");
  EXPECT_EQ(held.attempt_views, "1:102=0");

  fake_.clear_faults();
  // Two minutes are enough for this hold to run out. The fault named no wait of its own.
  clock_.advance(minutes(2));
  ASSERT_TRUE(service_->send_due(ctx_));
  const auto row = only_row();
  EXPECT_EQ(row.outcome, "sent");
  EXPECT_EQ(row.plex_keys, "1:102");
  EXPECT_EQ(row.attempted_at, held.attempted_at) << "the first try's time stays";
  EXPECT_EQ(fake_.scrobbles().size(), 1u);
  EXPECT_EQ(counted(ada_, "sent"), 1);
}

// A failure of Plex holds the rows it concerns with its reason and wait;
// a refusal or an outage holds the rest of the batch too.
TEST_F(PlexSending, PlexFailuresHoldTheRightRowsForTheRightTime) {
  // least and most bound the time from the end of the pass to the row's new due_at. A Retry-After
  // from Plex sets that time, as with 900 and 7200 seconds, while the refusal, which brings none,
  // falls between 60 and 90.
  struct Case {
    const char* name;
    const char* path;
    plex::FakePlex::Fault fault;
    const char* reason;
    Duration least;
    Duration most;
  } cases[] = {
      {"a refused scrobble",
       "/:/scrobble",
       {.status = 401},
       "access_refused",
       seconds(60),
       seconds(90)},
      {"a busy server with its own wait",
       "/:/scrobble",
       {.status = 429, .retry_after = "900"},
       "unavailable",
       seconds(900),
       seconds(901)},
      {"a two-hour wait",
       "/library/metadata/102",
       {.status = 503, .retry_after = "7200"},
       "unavailable",
       minutes(120),
       minutes(121)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue"));
    for (int64_t item : {aliens_, alien_})
      ASSERT_TRUE(watch_->mark_unwatched(ctx_, ada_, "movie", item));
    ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", aliens_));
    // The second between the two marks puts Aliens ahead of Alien in the batch. The last case
    // needs this: its fault sits on the metadata of 102 alone, so Alien's row gets the same hold
    // only because the first row's failure held the rest of the batch.
    clock_.advance(seconds(1));
    ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", alien_));
    spread();
    // As plays, both rows lead to a scrobble whatever Plex shows, so Alien, watched there already,
    // cannot settle before it meets the fault.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_send_queue SET kind = 'play'"));
    clock_.advance(minutes(2));
    fake_.fault(c.path, c.fault);
    ASSERT_TRUE(service_->send_due(ctx_));
    fake_.clear_faults();
    const Time now = clock_.now();
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(r.status, "waiting") << r.item_id;
      EXPECT_EQ(r.outcome, c.reason) << r.item_id;
      // due_at was set during the pass and now is read after it, so the lower bound gives way by a
      // second. A Retry-After of 900 passes with anything from 899 to 901 seconds.
      const Duration wait = db::parse_time(r.due_at).since(now);
      EXPECT_GE(wait, c.least - seconds(1)) << r.item_id;
      EXPECT_LE(wait, c.most) << r.item_id;
    }
  }
}

TEST_F(PlexSending, ARecordedProblemHoldsTheBatchWithoutAskingPlex) {
  mark(ada_, aliens_);
  // The problem is written after the row was queued, so the row is leased as usual. SendBatch::run
  // then gets its hold from open() and does not reach send(), which keeps the fake's request count
  // unchanged.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET problem = 'owner_changed'"));
  const size_t asked = fake_.requests().size();
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(fake_.requests().size(), asked);
  EXPECT_EQ(only_row().outcome, "needs_reconnect");

  // A week later it could not be sent and counts there.
  clock_.advance(std::chrono::hours(24 * 7));
  // The mark is now a week and two minutes old. send_due expires old rows before it picks any, so
  // this one ends as couldnt_send although the connection's problem is still there.
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(only_row().outcome, "couldnt_send");
  EXPECT_EQ(counted(ada_, "couldnt_send"), 1);
}

TEST_F(PlexSending, ARowNoLongerWantedIsDroppedWithoutAPlexRequestOfItsOwn) {
  mark(ada_, aliens_);
  // Written straight to the table after the row was queued, so the row is still waiting when the
  // pass starts. SendBatch::run asks wanted() before it opens the connection or sends, and
  // finishes the row as dropped there.
  ASSERT_TRUE(
      q_->exec(ctx_, "INSERT INTO plex_send_preferences (user_id, off) VALUES (?, 1)", ada_));
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(only_row().outcome, "dropped");
  EXPECT_EQ(counted(ada_, "dropped"), 1);
  EXPECT_EQ(fake_.count("/library/metadata/102"), 0u);
  EXPECT_TRUE(fake_.scrobbles().empty());
}

// Only the worker's requests wait their turn, 200 ms apart; reads made
// for anyone else go at once.
TEST_F(PlexSending, OnlyTheWorkersRequestsArePaced) {
  mark(ada_, aliens_);
  const size_t asked = fake_.requests().size();
  ASSERT_TRUE(service_->send_due(ctx_));
  ASSERT_EQ(only_row().outcome, "sent");
  // Taken as a copy, so that the comparison at the end is against the state before people() ran.
  const auto sleeps = clock_.sleeps();
  const size_t made = fake_.requests().size() - asked;
  ASSERT_GT(made, 3u);
  // The first request has none before it to keep a distance from: five requests would make four
  // sleeps. Each is the full 200 ms, as no time passes on the fake clock between requests.
  EXPECT_EQ(sleeps.size(), made - 1) << "every request after the first waited";
  for (const auto& d : sleeps) EXPECT_EQ(d, Duration(std::chrono::milliseconds(200)));

  // Called with the plain context. The pace belongs to the one send_due derives with
  // as_send_worker, so this read adds no sleep.
  ASSERT_TRUE(service_->people(ctx_, conn_));
  EXPECT_EQ(clock_.sleeps().size(), sleeps.size());
}

// The loop releases what a stopped process left leased and sends it at
// once; its pass repeats when woken.
TEST_F(PlexSending, TheLoopReleasesLeftoverLeasesAndSendsWhenWoken) {
  mark(ada_, aliens_);
  // Leaves the row as a process that died in mid-send would. The lease has nine minutes to run and
  // nobody advances the clock, so only the release at the start of send_loop can free the row in
  // time.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_send_queue SET status = 'sending', attempts = 1, "
                       "lease_until = ?",
                       stamp(clock_.now().add(minutes(9)))));
  CancelSource stop(ctx_);
  auto worker = Worker::start(stop.context(), [&](const Context& c) { service_->send_loop(c); });
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_.scrobbles().size() == 1u; }));
  // A wait of its own, because the fake counts the scrobble before the worker has written the
  // row's result.
  EXPECT_TRUE(vc::testing::eventually([&] { return only_row().status == "done"; }));
  EXPECT_EQ(only_row().attempts, 2) << "the stale lease counted as one more attempt";

  mark(ben_, alien_);
  // Without this the loop could stay in its wait of up to 15 s. wake_sending sets a flag under the
  // lock, so a wake that arrives during a pass is still seen when the loop comes to wait.
  service_->wake_sending();
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_.scrobbles().size() == 2u; }));
  EXPECT_EQ(scrobbled().back(), "101@1002");
  // Cancelling runs the loop's on_done callback, which ends its wait. The join then has to finish
  // before TearDown closes the service the loop is using. Its deadline is real time, not the fake
  // clock.
  stop.cancel();
  worker.join_until(std::chrono::steady_clock::now() + seconds(10));
}

// A mark for three servers is one pending row until a pass spreads it;
// across restarts the server that answers gets it once, and the two that
// cannot be reached hold and retry their own rows.
TEST_F(PlexSending, AMarkForThreeServersReachesEachOnceAcrossRestarts) {
  // Two more connections written directly to the tables, each linked to ada with sending on. They
  // have no credential_ref, and their rows are held as needs_reconnect.
  std::vector<int64_t> unreachable;
  for (const char* m : {"m2", "m3"}) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                         "VALUES (?, 'https://127.0.0.1:9', 1)",
                         std::string(m)));
    unreachable.push_back(*q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_connections"));
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                         "send_watched) VALUES (?, 1001, 'account', ?, 1)",
                         unreachable.back(), ada_));
  }
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", aliens_));
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plex_send_marks"), 1);
  EXPECT_TRUE(all_rows().empty());
  // Closes the service and builds a new one over the same database, fake and clock. Whatever is to
  // survive must therefore be in the tables: the pending mark, the rows and their attempts.
  auto restart = [&] {
    service_->close();
    start_service();
  };
  restart();
  clock_.advance(minutes(2));
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(scrobbled(), std::vector<std::string>{"102@1001"});
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plex_send_marks"), 0);
  auto rows = all_rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.connection_id);
    EXPECT_EQ(r.attempts, 1);
    // One mark gave all three rows, so they share its revision even though each goes its own way
    // afterwards.
    EXPECT_EQ(r.revision, rows[0].revision);
    if (r.connection_id == conn_) {
      EXPECT_EQ(r.status + ":" + r.outcome, "done:sent");
    } else {
      EXPECT_EQ(r.status + ":" + r.outcome, "waiting:needs_reconnect");
    }
  }

  // Each held row is tried again after its wait; the sent one never is.
  for (int pass = 2; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    restart();
    clock_.advance(std::chrono::hours(13));
    ASSERT_TRUE(service_->send_due(ctx_));
    EXPECT_EQ(fake_.scrobbles().size(), 1u);
    for (const auto& r : all_rows()) {
      SCOPED_TRACE(r.connection_id);
      EXPECT_EQ(r.attempts, r.connection_id == conn_ ? 1 : pass);
      EXPECT_EQ(r.status, r.connection_id == conn_ ? "done" : "waiting");
    }
  }
  EXPECT_EQ(counted(ada_, "sent"), 1);
}

TEST_F(PlexSending, SwitchingRefusesBeforeWritingAnything) {
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_user_links SET send_watched = 0"));
  const int64_t g = generation();
  // Kept so that the case which removes the grant can be undone before the next one.
  const std::string grant =
      *q_->query_one<std::string>(ctx_, "SELECT credential_ref FROM plex_connections");
  struct Case {
    const char* name;
    const char* setup;
    int64_t generation;
    std::vector<PlexSendingSwitch> people;
    const char* code;
  } cases[] = {
      {"the same person twice, even agreeing",
       "",
       g,
       {{ada_, true}, {ada_, true}},
       "duplicate_user"},
      {"an old generation", "", g - 1, {{ada_, true}}, "stale_generation"},
      {"somebody not linked here", "", g, {{admin_, true}}, "user_not_linked"},
      {"a person Plex lists as another kind now",
       "UPDATE plex_user_links SET kind = 'account' WHERE plex_user_id = 1002",
       g,
       {{ada_, true}, {ben_, true}},
       "plex_user_not_ready"},
      {"a connection without its grant",
       "UPDATE plex_connections SET credential_ref = NULL",
       g,
       {{ada_, true}},
       "needs_reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.setup) {
      ASSERT_TRUE(q_->exec(ctx_, c.setup));
    }
    EXPECT_EQ(code_of(service_->set_sending(ctx_, conn_, {admin_, ""}, c.generation, c.people)),
              c.code);
    // The sum runs over both people. In the case where ada could be switched on and ben could not,
    // a 0 proves that ada's switch was not written before the refusal.
    EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT sum(send_watched) FROM plex_user_links"), 0);
    // Undoes the setups after every case, whether it had one or not, so each starts from the same
    // links and the same grant.
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE plex_user_links SET kind = 'managed' WHERE plex_user_id = 1002"));
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET credential_ref = ?", grant));
  }
}

TEST_F(PlexSending, OffDropsWaitingMarksAndKeepsWhoSetAnUnchangedSwitch) {
  mark(ada_, aliens_);
  auto off = service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ada_, false}});
  ASSERT_TRUE(off) << code_of(off);
  EXPECT_EQ(only_row().outcome, "dropped");
  EXPECT_EQ(off->people[0].total.dropped, 1);
  EXPECT_FALSE(off->people[0].enabled);
  const auto first = *q_->query_one<std::string>(
      ctx_, "SELECT send_set_at FROM plex_user_links WHERE user_id = ?", ada_);
  EXPECT_FALSE(first.empty());

  // Moves the clock so that a rewritten send_set_at would differ from the first. The second admin
  // asks for the value that is already set, and both the time and the person must stay those of
  // the real change.
  clock_.advance(minutes(1));
  const int64_t other = person("other");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 1 WHERE id = ?", other));
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {other, ""}, generation(), {{ada_, false}}));
  EXPECT_EQ(*q_->query_one<std::string>(
                ctx_, "SELECT send_set_at FROM plex_user_links WHERE user_id = ?", ada_),
            first);
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT send_set_by FROM plex_user_links WHERE user_id = ?", ada_),
            admin_);
  const size_t asked = fake_.requests().size();
  // ben's switch is still on from SetUp, so this is a real change, and it too goes through without
  // a request to Plex.
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {other, ""}, generation(), {{ben_, false}}));
  EXPECT_EQ(fake_.requests().size(), asked) << "off never asks Plex";
}

// The status of a person as of the last try, first match winning.
TEST_F(PlexSending, APersonsStatusTellsWhatTheirWaitingMarksHold) {
  // Rows are written with the outcome of their last try and no pass is run. A problem on the
  // connection counts only while something waits, a PIN or a refusal outranks an outage, and a
  // pending index counts as ready.
  struct Case {
    const char* name;
    std::vector<const char*> reasons;  // one waiting row each
    const char* problem;
    const char* status;
  } cases[] = {
      {"nothing waiting", {}, "", "ready"},
      {"nothing waiting on a connection with a problem", {}, "owner_changed", "ready"},
      {"marks waiting on a connection with a problem",
       {"", "unavailable"},
       "owner_changed",
       "on_hold"},
      {"a PIN and an outage", {"unavailable", "needs_pin"}, "", "needs_pin"},
      {"a refusal and an outage", {"unavailable", "access_refused"}, "", "access_refused"},
      {"an outage", {"unavailable"}, "", "retrying"},
      {"an index still being read", {"index_pending"}, "", "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plex_send_queue"));
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET problem = ?", std::string(c.problem)));
    int64_t item = 1000;
    for (const char* r : c.reasons)
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                           "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                           "outcome) VALUES (?, ?, 1001, 'movie', ?, 'mark', 1, '', '', '', ?)",
                           conn_, ada_, item++, std::string(r)));
    auto s = service_->sending(ctx_, conn_);
    ASSERT_TRUE(s) << code_of(s);
    EXPECT_EQ(s->people[0].status, c.status);
    EXPECT_EQ(s->people[0].waiting, static_cast<int64_t>(c.reasons.size()));
    EXPECT_EQ(s->waiting, static_cast<int64_t>(c.reasons.size()));
    // With a single server the person's own view must agree with the admin's.
    auto mine = service_->my_sending(ctx_, ada_);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, c.status);
  }
}

TEST_F(PlexSending, MySendingTakesTheMostSevereServerAndNamesTheFirst) {
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET name = 'Den'"));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO plex_connections (machine_identifier, name, origin, "
                       "owner_plex_id, credential_ref, authorized_by) VALUES ('m2', 'Attic', "
                       "'https://attic.test', 1, 'ref', ?)",
                       admin_));
  const int64_t attic = *q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_connections");
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                       "send_watched) VALUES (?, 1001, 'owner', ?, 1)",
                       attic, ada_));
  int64_t item = 1000;
  // One waiting row for each server. Attic's refusal outranks Den's outage and decides the status,
  // yet the server named is Den, the connection that was made first.
  for (auto [conn, reason] : {std::pair{conn_, "unavailable"}, std::pair{attic, "access_refused"}})
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                         "outcome) VALUES (?, ?, 1001, 'movie', ?, 'mark', 1, '', '', '', ?)",
                         conn, ada_, item++, std::string(reason)));
  // Twelve settled marks over both servers: the ten latest are recent.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                         "status, outcome, finished_at) VALUES (?, ?, 1001, 'movie', ?, 'mark', "
                         "1, '', '', '', 'done', ?, ?)",
                         i % 2 ? conn_ : attic, ada_, 2000 + i,
                         std::string(i % 3 ? "sent" : "not_on_plex"),
                         stamp(clock_.now().add(-minutes(100 - i)))));
  auto mine = service_->my_sending(ctx_, ada_);
  ASSERT_TRUE(mine) << code_of(mine);
  EXPECT_TRUE(mine->available);
  EXPECT_TRUE(mine->sending);
  EXPECT_EQ(mine->status, "access_refused");
  EXPECT_EQ(mine->server, "Den");
  EXPECT_EQ(mine->waiting, 2);
  // i % 3 makes four rows not_on_plex (i = 0, 3, 6, 9) and eight sent, over both servers. The sum
  // shows that none is lost between them.
  EXPECT_EQ(mine->last_week.sent + mine->last_week.not_on_plex, 12);
  ASSERT_EQ(mine->recent.size(), 10u);
  // Row i finished 100 - i minutes ago, so the latest is i = 11. Ten rows, newest first, run from
  // item 2011 to 2002 and leave out 2001 and 2000.
  EXPECT_EQ(mine->recent.front().item_id, 2011);
  EXPECT_EQ(mine->recent.back().item_id, 2002);
}

TEST_F(PlexSending, MyOwnSwitchDropsMyWaitingMarksAndQueuesNothingWhenBackOn) {
  mark(ada_, aliens_);
  auto off = service_->set_my_sending(ctx_, ada_, false);
  ASSERT_TRUE(off) << code_of(off);
  EXPECT_FALSE(off->on);
  EXPECT_FALSE(off->sending);
  EXPECT_TRUE(off->available);
  EXPECT_EQ(only_row().outcome, "dropped");
  auto s = service_->sending(ctx_, conn_);
  // Two switches are kept apart: enabled is the admin's and stays on, turned_off is the person's
  // own. sending needs both to agree.
  EXPECT_TRUE(s->people[0].turned_off);
  EXPECT_FALSE(s->people[0].sending);
  EXPECT_TRUE(s->people[0].enabled);

  auto on = service_->set_my_sending(ctx_, ada_, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->sending);
  EXPECT_EQ(all_rows().size(), 1u) << "turning on queues nothing from before";
}

// Five failed marks, items 3000 to 3004, of which the first two also have a newer waiting row with
// revision 2. That leaves three to send again, and the count of failures falls from 5 to 2.
TEST_F(PlexSending, SendAgainQueuesOnlyWhatNoNewerMarkReplaced) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at, "
                         "status, outcome, attempts, attempted_at, attempt_views) VALUES (?, ?, "
                         "1001, 'movie', ?, 'mark', 1, '', '', '', 'done', 'couldnt_send', 4, "
                         "'2026-01-01T00:00:00.000Z', '1:9=0')",
                         conn_, ada_, 3000 + i));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at) "
                         "VALUES (?, ?, 1001, 'movie', ?, 'mark', 2, '', '', '')",
                         conn_, ada_, 3000 + i));
  // The rows were inserted directly and never went through a finish, so their count has to be
  // added by hand.
  ASSERT_TRUE(q_->add_plex_send_count(ctx_, conn_, ada_, "couldnt_send", 5));
  EXPECT_EQ(service_->sending(ctx_, conn_)->people[0].retryable, 3);
  // Subscribed before the retry, so that the event it publishes is there to be read.
  auto sub = bus_.subscribe();
  auto queued = service_->retry_sending(ctx_, conn_, {ada_});
  ASSERT_TRUE(queued) << code_of(queued);
  EXPECT_EQ(*queued, 3);
  EXPECT_EQ(counted(ada_, "couldnt_send"), 2);
  EXPECT_TRUE(sub.try_next());
  for (const auto& r : all_rows()) {
    SCOPED_TRACE(r.id);
    if (r.revision == 2 || r.item_id < 3002) {
      // The newer marks wait as they were; the rows they replaced stay done.
      EXPECT_EQ(r.status, r.revision == 2 ? "waiting" : "done");
      continue;
    }
    EXPECT_EQ(r.status, "waiting");
    EXPECT_EQ(r.attempts, 0);
    // The attempts start again from 0, but the time and the views of the first try are kept. They
    // let a later pass recognise a scrobble that landed without a reply, as in the lost reply
    // test.
    EXPECT_EQ(r.attempted_at, "2026-01-01T00:00:00.000Z") << "the first try's time stays";
    EXPECT_EQ(r.attempt_views, "1:9=0");
    EXPECT_EQ(r.due_at, stamp(clock_.now()));
  }
  // Empties what the first retry published, so the last check can only see an event from the
  // second.
  while (sub.try_next()) {
  }
  EXPECT_EQ(*service_->retry_sending(ctx_, conn_, {}), 0);
  EXPECT_FALSE(sub.try_next()) << "nothing queued, nobody told";
}

// One mark's category in a check, first match winning.
TEST(SendCheckItem, SortsAMarkByItsGuardAndWhatThePersonSeesOnPlex) {
  // visible holds the first number of the pairs the person can see, and read holds what Plex
  // listed, by the full pair. {3, 30} falls outside visible and gives noAccess, while {1, 99} is
  // within it but was not read and gives notOnPlex.
  const std::set<int64_t> visible{1, 2};
  std::map<std::pair<int64_t, int64_t>, plex::Item> read;
  read[{1, 10}] = plex::Item{.view_count = 1};
  read[{2, 20}] = plex::Item{};
  // An explicit count of 0, unlike {2, 20}, which is given none. Both count as unwatched, and one
  // such exact entry is enough for willSend even beside a watched one.
  read[{1, 11}] = plex::Item{.view_count = 0};
  struct Case {
    const char* name;
    const char* owner;
    std::vector<CheckEntry> entries;
    const char* category;
  } cases[] = {
      {"watched on Plex", "local", {{1, 10, "exact"}}, "alreadyWatched"},
      {"another exact entry unwatched", "", {{1, 10, "exact"}, {2, 20, "exact"}}, "willSend"},
      {"a view count of 0", "", {{1, 11, "exact"}}, "willSend"},
      {"an import's mark whatever Plex shows", "import", {{2, 20, "exact"}}, "fromPlex"},
      {"exact only where the person cannot see",
       "",
       {{3, 30, "exact"}, {1, 12, "doubt"}},
       "noAccess"},
      {"only an edition", "", {{1, 12, "edition"}}, "needsCloserMatch"},
      {"an exact entry Plex did not list", "", {{1, 99, "exact"}}, "notOnPlex"},
      {"no entry at all", "", {}, "notOnPlex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_item(c.owner, visible, read, c.entries), c.category);
  }
}

class PlexSendChecks : public PlexSending {
 protected:
  // A check runs in the background, so this polls until its status is no longer "running". A
  // failed read counts as not finished yet. If the time runs out the test fails and gets the last
  // state seen, or a default one.
  PlexSendCheck finished(const std::string& id) {
    PlexSendCheck got;
    EXPECT_TRUE(vc::testing::eventually([&] {
      auto c = service_->get_send_check(ctx_, conn_, id);
      if (!c) return false;
      got = *c;
      return c->status != "running";
    }));
    return got;
  }
  // A check can be sent only by the requester who started it, so the tests use this one value for
  // both steps.
  const Requester who_{1, std::string(64, 'a')};
};

TEST_F(PlexSendChecks, AnEarlierMarkIsOfferedAndSentOnce) {
  // Made before sending was on: nothing was queued for it.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_user_links SET send_watched = 0"));
  // With the switch off a mark leaves no queue row, and turning it on later does not make one.
  // Only the check can still offer these two.
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", aliens_));
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", alien_));
  EXPECT_TRUE(all_rows().empty());
  EXPECT_EQ(code_of(service_->start_send_check(ctx_, conn_, who_, {})), "nobody_sending");
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ada_, true}}));
  EXPECT_EQ(code_of(service_->start_send_check(ctx_, conn_, who_, {ben_})), "user_not_sending");

  auto started = service_->start_send_check(ctx_, conn_, who_, {});
  ASSERT_TRUE(started) << code_of(started);
  EXPECT_EQ(started->id.size(), 32u);
  auto check = finished(started->id);
  ASSERT_EQ(check.status, "complete") << check.reason;
  ASSERT_EQ(check.people.size(), 1u);
  const auto& ada = check.people[0];
  EXPECT_EQ(ada.status, "complete") << ada.reason;
  EXPECT_EQ(ada.counts.will_send, 1);
  EXPECT_EQ(ada.counts.already_watched, 1) << "Alien is watched on Plex";
  ASSERT_EQ(ada.examples.size(), 2u);

  // The same user id with another session string, which is enough to be refused. The refusal
  // leaves the check intact for its own requester.
  const Requester other{who_.user_id, std::string(64, 'b')};
  EXPECT_EQ(code_of(service_->send_checked(ctx_, conn_, other, check.id)), "check_session_changed");
  auto sent = service_->send_checked(ctx_, conn_, who_, check.id);
  ASSERT_TRUE(sent) << code_of(sent);
  EXPECT_EQ(*sent, 1);
  // Sending uses the check up: it stays readable as "sent", but a second call queues nothing.
  EXPECT_EQ(code_of(service_->send_checked(ctx_, conn_, who_, check.id)), "check_not_ready");
  EXPECT_EQ(service_->get_send_check(ctx_, conn_, check.id)->status, "sent");
  const auto row = only_row();
  EXPECT_EQ(row.item_id, aliens_);
  // Due at once, without the two minutes of a fresh mark, so the pass below sends it with no move
  // of the clock.
  EXPECT_EQ(row.due_at, stamp(clock_.now()));
  ASSERT_TRUE(service_->send_due(ctx_));
  EXPECT_EQ(scrobbled(), std::vector<std::string>{"102@1001"});

  // A new check finds it watched there now, and a queued mark is not
  // queued twice.
  auto again = service_->start_send_check(ctx_, conn_, who_, {ada_});
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, check.id);
  // Aliens was scrobbled above, so it now counts as watched on Plex beside Alien.
  EXPECT_EQ(finished(again->id).people[0].counts.already_watched, 2);
}

TEST_F(PlexSendChecks, AChangedSwitchMakesTheCheckStaleAndItExpires) {
  mark(ada_, aliens_);
  auto started = service_->start_send_check(ctx_, conn_, who_, {});
  ASSERT_TRUE(started) << code_of(started);
  auto check = finished(started->id);
  ASSERT_EQ(check.status, "complete");
  EXPECT_EQ(check.people.size(), 2u);
  // Changing ben's switch makes the whole check stale, ada's part included, and a stale check no
  // longer shows its people.
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ben_, false}}));
  auto stale = service_->get_send_check(ctx_, conn_, check.id);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, "stale");
  EXPECT_TRUE(stale->people.empty());
  EXPECT_EQ(code_of(service_->send_checked(ctx_, conn_, who_, check.id)), "check_not_ready");

  auto fresh = service_->start_send_check(ctx_, conn_, who_, {});
  ASSERT_TRUE(fresh);
  auto done = finished(fresh->id);
  ASSERT_EQ(done.status, "complete");
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ada_, false}}));
  // Nobody read this check after the change, so send_checked finds out for itself and answers
  // stale_check. The earlier one had already been read as stale and gave check_not_ready.
  EXPECT_EQ(code_of(service_->send_checked(ctx_, conn_, who_, done.id)), "stale_check");

  // Both switches are off by now, and a check needs at least one person who is sending.
  ASSERT_TRUE(service_->set_sending(ctx_, conn_, {admin_, ""}, generation(), {{ada_, true}}));
  auto last = service_->start_send_check(ctx_, conn_, who_, {});
  ASSERT_TRUE(last);
  ASSERT_EQ(finished(last->id).status, "complete");
  // At exactly 15 minutes the check is gone. Asking twice shows that the answer stays the same
  // once it has expired.
  clock_.advance(minutes(15));
  EXPECT_EQ(code_of(service_->get_send_check(ctx_, conn_, last->id)), "check_not_found");
  EXPECT_EQ(code_of(service_->get_send_check(ctx_, conn_, last->id)), "check_not_found");
}

}  // namespace
}  // namespace vc::plexsync
