/*
 * Runs the watch-state service against a test catalogue database, with a fake clock, an event bus
 * and a callback that stands in for the watchlists. The fixture seeds a person, a movie file and a
 * bus subscription, then builds the service over them. A test seeds rows, calls the service, and
 * reads the outcome back from four places: the state and guard rows, the revision counter, the
 * Plex send queue, and the published events. Two of the readers change what they read: events()
 * drains the subscription and queued() spreads pending marks into queue rows, so the order of
 * checks in a test matters.
 */
#include "watchstate/service.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "testing/testing.h"

#include <functional>
#include <mutex>

namespace vc::watchstate {
namespace {

// Keeps the messages of every record.
class Lines final : public log::Handler {
 public:
  // No level is filtered out, so a test that compares the full list of messages also notices an
  // unexpected debug line.
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// The comparable form of a change event. The watchlist callback is recorded in the same shape,
// with nothing but the user id set in the audience. Equality compares item_ids as a sequence, so
// the expected values in the tests also fix the order of the ids.
struct Published {
  std::string item_type;
  std::vector<int64_t> item_ids;
  events::Audience to;
  friend bool operator==(const Published&, const Published&) = default;
};

// Holds the service together with the fakes it is given. service_ is declared after clock_ and
// bus_, so it is destroyed before the two objects whose addresses it received.
class WatchStateService : public db::testing::CatalogueDb {
 protected:
  // The base class is set up first because the helpers and *q_ used below need its database. The
  // subscription is opened before the service exists, so no event of the service can come before
  // it.
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    file_ = file(library("movie", "/films"), "/films/a.mkv").id;
    sub_ = bus_.subscribe();
    // An optional filled here rather than a plain member, since the service needs *q_; it also
    // lets a test swap in a service with other options by calling emplace again.
    service_.emplace(
        *q_,
        ServiceOptions{
            .bus = &bus_,
            .clock = &clock_,
            .log = log::Logger(lines_),
            .leave_watchlists = [this](const Context&, int64_t user, std::string_view type,
                                       std::span<const int64_t> ids) {
              // The call is recorded before the result is returned, so left_ counts a call even
              // when leave_result_ makes it fail.
              left_.push_back({std::string(type), {ids.begin(), ids.end()}, {.user_id = user}});
              return leave_result_;
            }});
  }

  // Links the user to one Plex server with send_watched on, which is what makes a mark reach the
  // send queue. The link names connection 1, so this expects to insert the first connection of a
  // fresh database. An ASSERT that fails here leaves just this helper; the test that called it
  // runs on.
  void plex_link(int64_t user) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                         "VALUES ('m', 'https://plex.test', 1)")
                    .has_value());
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                         "send_watched) VALUES (1, 9, 'account', ?, 1)",
                         user)
                    .has_value());
  }

  // Takes what was published since the last call and leaves the subscription empty, so a second
  // call reports nothing but newer events. The payload goes through its JSON text and back, which
  // tests the form a client receives rather than the object in memory.
  std::vector<Published> events() {
    std::vector<Published> out;
    while (auto e = sub_.try_next()) {
      // Seeding and other parts may publish on the same bus; those types are passed over so that
      // they can't upset an exact comparison.
      if (e->type != events::kWatchChanged) continue;
      auto w = json::decode<WatchChanged>(json::serialize(e->payload()));
      EXPECT_TRUE(w.has_value());
      out.push_back({w->item_type, w->item_ids, e->to.value_or(events::Audience{})});
    }
    return out;
  }
  // The event expected for a change of ana's: addressed to her user id and marked private. An
  // event sent to a wider audience compares unequal.
  Published to_ana(std::string type, std::vector<int64_t> ids) {
    return {std::move(type), std::move(ids), {.user_id = ana_, .private_ = true}};
  }

  int64_t revision() { return *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision"); }
  // "type:item:kind:revision" of every queued row, by item, once the
  // pending marks are spread as the send worker spreads them.
  std::vector<std::string> queued() {
    // This writes: the marks are spread in a transaction of their own before the rows are read. A
    // test that wants to see the marks themselves has to look before it calls queued().
    EXPECT_TRUE(q_->transaction(
        ctx_, [&](const db::Queries& tx) { return tx.spread_plex_send_marks(ctx_); }));
    auto r = q_->query_all<std::string>(
        ctx_,
        "SELECT item_type || ':' || item_id || ':' || kind || ':' || revision FROM "
        "plex_send_queue ORDER BY item_type, item_id");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A failed query has already been reported by the line above; the empty list just lets the
    // test carry on.
    return r ? *r : std::vector<std::string>{};
  }
  // Ana's row for the item. A missing row and a failed query both come back as nullopt.
  std::optional<db::WatchState> state(std::string_view type, int64_t id) {
    auto s = q_->get_watch_state(ctx_, ana_, type, id);
    if (!s) return std::nullopt;
    return *s;
  }
  // Like state(), for the guard row, which can outlive the state row: an unmark deletes the state
  // and leaves a guard.
  std::optional<db::WatchGuard> guard(std::string_view type, int64_t id) {
    auto g = q_->get_watch_guard(ctx_, ana_, type, id);
    if (!g) return std::nullopt;
    return *g;
  }

  // The present moment for the service. It fixes both the hidden_at text and which episodes count
  // as already aired.
  vc::testing::FakeClock clock_{Time::from_civil(2026, 3, 7, 10, 0, 0)};
  events::Bus bus_;
  events::Subscription sub_;
  std::optional<Service> service_;
  // One entry for a call of the watchlist callback, holding all the ids passed in that call; its
  // size is therefore a count of calls, not of titles.
  std::vector<Published> left_;
  // What the watchlist callback answers. It is read at the time of the call, so a test can change
  // it after the service has been built.
  Status leave_result_ = ok();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  int64_t ana_ = 0;
  int64_t file_ = 0;  // the file every movie report plays
};

// With ongoing set, a report is announced when the item had no row or when completed changes; a
// mere move of the position stays silent. Without ongoing, the move alone is announced. The table
// runs through both kinds.
TEST_F(WatchStateService, AnnouncesAHeartbeatOnlyForAFirstRowOrAFlipOfTheMark) {
  const int64_t lib = library("movie", "/m");
  struct Case {
    const char* name;
    // Three-valued on purpose: no row, a row not watched, and a row watched lead to different
    // answers for the same report.
    std::optional<bool> before;  // the stored mark, absent: no row
    bool completed;
    bool ongoing;
    bool announced;
  };
  const Case cases[] = {
      {"heartbeat, first row", std::nullopt, false, true, true},
      {"heartbeat, same mark", false, false, true, false},
      {"heartbeat crossing the watched point", false, true, true, true},
      {"heartbeat after a finish, going back", true, false, true, true},
      {"heartbeat, still finished", true, true, true, false},
      {"paused or play-less, only the position moved", false, false, false, true},
  };
  // Counts up so that the cases get separate movies and none inherits the row or guard of an
  // earlier one.
  int64_t tmdb = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t movie = this->movie(lib, tmdb++, "M").id;
    // An unwatched row starts at 1000 and the report sends 2000, so the position does move in
    // "heartbeat, same mark". Its silence therefore comes from the heartbeat rule and not from a
    // report without a change.
    if (c.before) watch(ana_, "movie", movie, *c.before, *c.before ? 0 : 1000);
    // Hidden first, so that the later check of hidden_at shows the report clearing it. In the case
    // without a row there is nothing to hide, and the call must still succeed.
    ASSERT_TRUE(
        q_->hide_from_continue_watching(ctx_, "2026-03-01T00:00:00.000Z", ana_, "movie", movie)
            .has_value());
    // Read after the seeding, so the difference of one further down is due to the report alone.
    const int64_t rev = revision();
    auto row = service_->report(ctx_, {.user_id = ana_,
                                       .item_type = "movie",
                                       .item_ids = {movie},
                                       .file_id = file_,
                                       .position_ms = c.completed ? 0 : 2000,
                                       .duration_ms = 60000,
                                       .completed = c.completed,
                                       .ongoing = c.ongoing});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->position_ms, c.completed ? 0 : 2000);
    EXPECT_EQ(row->completed, c.completed ? 1 : 0);
    EXPECT_FALSE(row->hidden_at.has_value()) << "a report puts the item back";
    // Every report, even one that announces nothing, takes a revision and
    // makes the guard local with it.
    EXPECT_EQ(revision(), rev + 1);
    auto g = guard("movie", movie);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->owner, "local");
    EXPECT_EQ(g->revision, rev + 1);
    // Reading the events also empties the subscription for the next case.
    EXPECT_EQ(events(), c.announced ? std::vector<Published>{to_ana("movie", {movie})}
                                    : std::vector<Published>{});
  }
}

// One file can hold several episodes, and one report then covers them. The second is watched
// beforehand to show which effects reach every item and which reach just the newly watched.
TEST_F(WatchStateService, AFileOfThreeEpisodesWritesThreeRowsAndQueuesTheNewlyWatched) {
  plex_link(ana_);
  const int64_t lib = library("tv", "/tv");
  const auto season = this->season(show(lib, 5, "S").id, 1);
  const int64_t e1 = episode(season, 1).id, e2 = episode(season, 2).id, e3 = episode(season, 3).id;
  const int64_t f = file(lib, "/tv/s01e01-03.mkv").id;
  watch(ana_, "episode", e2, true);

  auto row = service_->report(ctx_, {.user_id = ana_,
                                     .item_type = "episode",
                                     .item_ids = {e1, e2, e3},
                                     .file_id = f,
                                     .position_ms = 0,
                                     .duration_ms = 3600000,
                                     .completed = true});
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // Three rows are written but one is returned: that of the last id in the list.
  EXPECT_EQ(row->item_id, e3);
  const int64_t rev = revision();
  // The three guards carry the same revision, the latest one: the report takes a single revision
  // for its whole list, not one for an item.
  for (int64_t e : {e1, e2, e3}) {
    SCOPED_TRACE(e);
    auto s = state("episode", e);
    ASSERT_TRUE(s.has_value());
    // The second episode's row existed already without this file; it too is updated to the file
    // and duration of the report.
    EXPECT_EQ(s->media_file_id, f);
    EXPECT_EQ(s->duration_ms, 3600000);
    EXPECT_EQ(s->completed, 1);
    EXPECT_EQ(guard("episode", e)->revision, rev);
  }
  const std::string r = std::to_string(rev);
  // No row for the second episode, which was watched before. The queue is sorted by id, and the
  // ids are expected in the order in which the episodes were made.
  EXPECT_EQ(queued(), (std::vector<std::string>{"episode:" + std::to_string(e1) + ":play:" + r,
                                                "episode:" + std::to_string(e3) + ":play:" + r}));
  // Unlike the queue, the event and the single watchlist call name the second episode as well.
  EXPECT_EQ(events(), std::vector<Published>{to_ana("episode", {e1, e2, e3})});
  EXPECT_EQ(left_, (std::vector<Published>{{"episode", {e1, e2, e3}, {.user_id = ana_}}}));
}

// A mark queued for three Plex servers commits the very pages the same
// mark of a person with no link commits: its pending mark rides on what
// the mark writes anyway. Counted in the database log's frames, on a pool
// of one connection.
TEST_F(WatchStateService, AMarkLinkedToThreeServersWritesNoPageMoreThanOneWithNoLink) {
  // Bob gets no link, so his mark is the yardstick for what a mark writes without any sending.
  const int64_t bob = person("bob");
  // The loop counter doubles as connection_id, which holds because the three connections are the
  // first rows of a fresh table and get the ids 1 to 3.
  for (int s = 1; s <= 3; ++s) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                         "VALUES (?, ?, 1)",
                         "m" + std::to_string(s), "https://plex" + std::to_string(s) + ".test")
                    .has_value());
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                         "send_watched) VALUES (?, 9, 'account', ?, 1)",
                         s, ana_)
                    .has_value());
  }
  const int64_t lib = library("movie", "/more");
  std::vector<int64_t> movies;
  for (int i = 1; i <= 4; ++i) movies.push_back(movie(lib, 700 + i, "M").id);
  // With a single connection the checkpoints below and the change run on the same one, and no
  // second reader can hold the log back.
  one_connection();
  // Without bus, log and watchlist callback, the two marks being compared differ in the person and
  // the links alone.
  service_.emplace(*q_, ServiceOptions{.clock = &clock_});
  // The frames the change writes to the log, which starts empty.
  auto frames = [&](const std::function<Status()>& change) -> int {
    auto lease = pool_->checkout(ctx_);
    EXPECT_TRUE(lease.has_value());
    if (!lease) return -1;
    sqlite3* db = lease->conn()->handle();
    // A TRUNCATE checkpoint copies the log into the database and cuts it to zero length, so the
    // count taken afterwards covers the change and nothing older.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    // The lease has to go back before the change runs: the pool has one connection, and the change
    // needs to check it out.
    lease->reset();
    auto st = change();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    lease = pool_->checkout(ctx_);
    EXPECT_TRUE(lease.has_value());
    if (!lease) return -1;
    // Stays -1 unless SQLite fills it in. The passive checkpoint is used for its count: it reports
    // the number of frames in the log, including those it has just copied.
    int log = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(lease->conn()->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                        &log, nullptr),
              SQLITE_OK);
    return log;
  };
  for (int64_t m : movies) {
    SCOPED_TRACE(m);
    const int alone = frames([&] { return service_->mark_watched(ctx_, bob, "movie", m); });
    const int linked = frames([&] { return service_->mark_watched(ctx_, ana_, "movie", m); });
    // Keeps the comparison from passing for nothing, as it would if both measurements came back as
    // 0 or -1.
    EXPECT_GT(alone, 0);
    EXPECT_EQ(linked, alone);
  }
  // And each mark still goes to the three servers.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plex_send_marks"), 4);
  // Four marks spread over three linked servers make 12 rows.
  EXPECT_EQ(queued().size(), 12u);
}

// The watchlist step is separate from the change of state: it runs even when the mark was already
// set, and its failure is logged without failing the report. The second half tells apart a request
// that had ended before the write and one that ends during the lookup.
TEST_F(WatchStateService, CompletingAWatchedItemQueuesNothingButStillLeavesWatchlists) {
  plex_link(ana_);
  const int64_t movie = this->movie(library("movie", "/m"), 1, "M").id;
  watch(ana_, "movie", movie, true);
  // The report below must succeed in spite of this error, leaving one warning behind.
  leave_result_ = fail(Error(ErrorKind::Internal, "lists are down"));
  ASSERT_TRUE(service_
                  ->report(ctx_, {.user_id = ana_,
                                  .item_type = "movie",
                                  .item_ids = {movie},
                                  .file_id = file_,
                                  .completed = true,
                                  .ongoing = true})
                  .has_value());
  // The movie was watched before the report, so there is no new play to send.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(left_.size(), 1u);
  const std::vector<std::string> warned{"could not take finished titles off watchlists"};
  EXPECT_EQ(lines_->messages(), warned);

  // A failure after the request ended is dropped without a word.
  CancelSource ended(ctx_);
  ended.cancel();
  const int64_t other = this->movie(library("movie", "/m2"), 2, "N").id;
  ASSERT_FALSE(service_->mark_watched(ended.context(), ana_, "movie", other).has_value())
      << "an ended context writes nothing";
  // Still the one call from the report: a change that wasn't written doesn't reach the watchlist
  // callback.
  EXPECT_EQ(left_.size(), 1u);
  CancelSource later(ctx_);
  leave_result_ = fail(Error(ErrorKind::Canceled, "context canceled"));
  // The lookup ran on a context that ends while it runs.
  service_.emplace(*q_,
                   ServiceOptions{.bus = &bus_,
                                  .clock = &clock_,
                                  .log = log::Logger(lines_),
                                  .leave_watchlists = [&](const Context&, int64_t, std::string_view,
                                                          std::span<const int64_t>) {
                                    later.cancel();
                                    return leave_result_;
                                  }});
  ASSERT_TRUE(service_->mark_watched(later.context(), ana_, "movie", other).has_value());
  // The list still holds the single warning from the report, so the Canceled failure added no
  // line.
  EXPECT_EQ(lines_->messages(), warned);
}

// The parts of a change stand or fall together. The guard insert is made to fail, and after that
// neither the revision nor the state may show a trace of the attempt, for a report as well as for
// a mark.
TEST_F(WatchStateService, AFailedChangeLeavesNoRevisionStateGuardQueueRowOrEvent) {
  plex_link(ana_);
  const int64_t movie = this->movie(library("movie", "/m"), 1, "M").id;
  // A TEMP trigger belongs to the connection that creates it and leaves the schema of the database
  // file alone. RAISE(ABORT) makes the insert fail with the given text, which the test looks for
  // in the error.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TEMP TRIGGER refuse_guard BEFORE INSERT ON watch_guards "
                       "BEGIN SELECT RAISE(ABORT, 'guard refused'); END")
                  .has_value());
  const int64_t rev = revision();
  auto r = service_->report(ctx_, {.user_id = ana_,
                                   .item_type = "movie",
                                   .item_ids = {movie},
                                   .file_id = file_,
                                   .completed = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("guard refused"), std::string::npos);
  EXPECT_FALSE(service_->mark_watched(ctx_, ana_, "movie", movie).has_value());
  // The counter is back at its old value too, so a failed change uses up no number.
  EXPECT_EQ(revision(), rev);
  EXPECT_FALSE(state("movie", movie).has_value());
  EXPECT_FALSE(guard("movie", movie).has_value());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events().empty());
  // Nor is the watchlist callback reached: it follows a change that succeeded.
  EXPECT_TRUE(left_.empty());

  // An empty item list is refused with kNoItem, an error of its own that callers can test for.
  auto none = service_->report(ctx_, {.user_id = ana_, .item_type = "movie"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kNoItem));
}

// The clock stands at 7 March 2026, so the three air dates are yesterday, today and tomorrow. An
// episode that airs today counts as aired; tomorrow's, having no file, is left unwatched.
TEST_F(WatchStateService, ASeasonMarkLeavesTomorrowsFilelessEpisodeYetListsIt) {
  plex_link(ana_);
  const int64_t lib = library("tv", "/tv");
  const auto season = this->season(show(lib, 5, "S").id, 1);
  const int64_t aired = episode(season, 1, "", "2026-03-06").id;
  const int64_t today = episode(season, 2, "", "2026-03-07").id;
  const int64_t tomorrow = episode(season, 3, "", "2026-03-08").id;
  // Gives the first episode a position of 5000, so the check for 0 below shows that a mark resets
  // progress and doesn't just set completed.
  watch(ana_, "episode", aired, false, 5000);

  ASSERT_TRUE(service_->mark_season(ctx_, ana_, season.id, Mark::Watched).has_value());
  const int64_t rev = revision();
  for (int64_t e : {aired, today}) {
    SCOPED_TRACE(e);
    auto s = state("episode", e);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->completed, 1);
    EXPECT_EQ(s->position_ms, 0);
    EXPECT_EQ(guard("episode", e)->revision, rev);
  }
  // Tomorrow's episode gets no guard either, not just no state row.
  EXPECT_FALSE(state("episode", tomorrow).has_value());
  EXPECT_FALSE(guard("episode", tomorrow).has_value());
  EXPECT_EQ(queued().size(), 2u);
  // The event names tomorrow's episode although nothing was written for it, so the list in an
  // event is wider than the list of changed rows.
  EXPECT_EQ(events(), std::vector<Published>{to_ana("episode", {aired, today, tomorrow})});
  // The season makes one call to the watchlist callback, not one for an episode.
  EXPECT_EQ(left_.size(), 1u);
}

// Covers a special that is watched with a send waiting, an episode in progress and one without any
// row. The unmark has to leave the three in the same condition: no state, and a local guard at the
// new revision.
TEST_F(WatchStateService, AShowUnmarkDeletesProgressAndGuardsEveryEpisode) {
  plex_link(ana_);
  const int64_t lib = library("tv", "/tv");
  const int64_t show = this->show(lib, 5, "S").id;
  // Season 0 is included to show that a mark on the show reaches it like any other season.
  const auto s0 = season(show, 0), s1 = season(show, 1);
  const int64_t special = episode(s0, 1).id, started = episode(s1, 1).id,
                untouched = episode(s1, 2).id;
  watch(ana_, "episode", special, true);
  watch(ana_, "episode", started, false, 9000);
  ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "episode", special).has_value());
  EXPECT_EQ(queued().size(), 0u) << "already watched: nothing to send";
  // Removes the row behind the service's back, so that the next mark counts as newly watched and
  // queues a send for the unmark to take back.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM watch_state WHERE item_id = ?", special).has_value());
  ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "episode", special).has_value());
  EXPECT_EQ(queued().size(), 1u);
  (void)events();

  ASSERT_TRUE(service_->mark_show(ctx_, ana_, show, Mark::Unwatched).has_value());
  const int64_t rev = revision();
  for (int64_t e : {special, started, untouched}) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(state("episode", e).has_value());
    // The untouched episode is guarded as well, though it had no state to delete.
    auto g = guard("episode", e);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->owner, "local");
    EXPECT_EQ(g->revision, rev);
  }
  EXPECT_TRUE(queued().empty()) << "the waiting send is taken back";
  EXPECT_EQ(events(), std::vector<Published>{to_ana("episode", {special, started, untouched})});
  // The two calls come from the two marks above, the first of which queued nothing.
  EXPECT_EQ(left_.size(), 2u) << "an unmark takes nothing off watchlists";
}

// The clock is the sole option given. Bus, log and watchlist callback are absent and ana has no
// Plex link, and still the four operations have to write their rows.
TEST_F(WatchStateService, WithoutLinkOrBusEverythingStillWrites) {
  Service quiet(*q_, {.clock = &clock_});
  const int64_t movie = this->movie(library("movie", "/m"), 1, "M").id;
  ASSERT_TRUE(quiet.mark_watched(ctx_, ana_, "movie", movie).has_value());
  ASSERT_TRUE(quiet.hide(ctx_, ana_, "movie", movie).has_value());
  EXPECT_TRUE(state("movie", movie)->hidden_at.has_value());
  ASSERT_TRUE(quiet.unhide(ctx_, ana_, "movie", movie).has_value());
  EXPECT_FALSE(state("movie", movie)->hidden_at.has_value());
  ASSERT_TRUE(quiet.mark_unwatched(ctx_, ana_, "movie", movie).has_value());
  EXPECT_FALSE(state("movie", movie).has_value());
  // The state row is gone after the unmark, yet the guard stays behind with owner local.
  EXPECT_EQ(guard("movie", movie)->owner, "local");
  EXPECT_TRUE(queued().empty());
  // The fixture's subscription is open throughout; it stays empty because this service was given
  // no bus.
  EXPECT_TRUE(events().empty());
}

// Hiding is a lighter change than a mark: it announces itself but touches neither the revision nor
// the guard. A hide that finds nothing to change succeeds silently.
TEST_F(WatchStateService, HideAnnouncesOnlyWhatItChanged) {
  const int64_t movie = this->movie(library("movie", "/m"), 1, "M").id;
  const int64_t rev = revision();
  ASSERT_TRUE(service_->hide(ctx_, ana_, "movie", movie).has_value());
  EXPECT_TRUE(events().empty()) << "no row: nothing to hide";
  watch(ana_, "movie", movie, false, 1000);
  ASSERT_TRUE(service_->hide(ctx_, ana_, "movie", movie).has_value());
  // Repeated on purpose: the item is hidden already, and the two calls together must give a single
  // event.
  ASSERT_TRUE(service_->hide(ctx_, ana_, "movie", movie).has_value());
  EXPECT_EQ(events(), std::vector<Published>{to_ana("movie", {movie})});
  // The fake clock's time, written as UTC text with milliseconds.
  EXPECT_EQ(state("movie", movie)->hidden_at, "2026-03-07T10:00:00.000Z");
  EXPECT_EQ(revision(), rev) << "hiding takes no revision";
  EXPECT_FALSE(guard("movie", movie).has_value());
}

}  // namespace
}  // namespace vc::watchstate
