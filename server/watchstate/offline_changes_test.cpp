/*
 * Drives Service::report_at and Service::mark_at through a test database, an event bus and a fake
 * clock set to noon, and checks changes that were made earlier the same day. Rows are seeded with
 * plain SQL, then the outcomes are compared with what was stored, guarded, queued for Plex,
 * published and handed to the watchlist hook. Events and hook calls pile up during a test, so a
 * test drains the events before a step it wants to observe alone. The movie and episode ids come
 * from the fixture's helpers, apart from one id chosen to match nothing.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

// All times share one date, so cases compare by hour and minute. The nanos argument reaches below
// the millisecond, which is as fine as the stored time text goes.
Time at(int hour, int minute, int64_t nanos = 0) {
  return Time::from_civil(2026, 3, 7, hour, minute, 0, nanos);
}

class OfflineChanges : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    lib_ = library("movie", "/films");
    file_ = file(lib_, "/films/a.mkv").id;
    sub_ = bus_.subscribe();
    // The service keeps pointers into this fixture, so bus_ and clock_ are declared before
    // service_ and outlive it.
    service_.emplace(
        *q_, ServiceOptions{.bus = &bus_,
                            .clock = &clock_,
                            .leave_watchlists = [this](const Context&, int64_t, std::string_view,
                                                       std::span<const int64_t> ids) {
                              // Ids are appended call after call, duplicates included, so the list
                              // also shows how often an item was handed over.
                              left_.insert(left_.end(), ids.begin(), ids.end());
                              return ok();
                            }});
    // The link inserted next names connection 1, so this must be the first row in its table.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                         "VALUES ('m', 'https://plex.test', 1)")
                    .has_value());
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                         "send_watched) VALUES (1, 9, 'account', ?, 1)",
                         ana_)
                    .has_value());
  }

  // A state and guard as an earlier decision left them.
  void stored(int64_t movie, std::optional<std::string> guard_owner, Time when,
              bool completed = false) {
    // The stored position is 5000 while report() sends 7000, so the position alone tells whether a
    // change was written.
    ASSERT_TRUE(
        q_->exec(ctx_,
                 "INSERT INTO watch_state (user_id, item_type, item_id, position_ms, "
                 "duration_ms, completed, updated_at) VALUES (?, 'movie', ?, 5000, 0, ?, ?)",
                 ana_, movie, completed ? 1 : 0, db::format_time(when))
            .has_value());
    if (!guard_owner) return;
    // Only an import's guard names a run. State and guard get the same time, so it does not matter
    // to a case which of the two is compared.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, "
                         "import_run, updated_at) VALUES (?, 'movie', ?, ?, 1, ?, ?)",
                         ana_, movie, *guard_owner,
                         *guard_owner == "import" ? std::optional<int64_t>(4) : std::nullopt,
                         db::format_time(when))
                    .has_value());
  }
  // The heartbeat flag is set on purpose: Service::report would stay silent for one that changes
  // no watched mark, while the tests expect an event for an applied report_at.
  ProgressReport report(int64_t movie, bool completed) {
    return {.user_id = ana_,
            .item_type = "movie",
            .item_ids = {movie},
            .file_id = file_,
            .position_ms = completed ? 0 : 7000,
            .duration_ms = 60000,
            .completed = completed,
            .ongoing = true};
  }
  // Drains the subscription and returns one id list per watch.changed event, in order of arrival.
  // A second call returns only what was published in between.
  std::vector<std::vector<int64_t>> events() {
    std::vector<std::vector<int64_t>> out;
    while (auto e = sub_.try_next()) {
      if (e->type != events::kWatchChanged) continue;
      auto w = json::decode<WatchChanged>(json::serialize(e->payload()));
      EXPECT_TRUE(w.has_value());
      if (w) out.push_back(w->item_ids);
    }
    return out;
  }
  // Once the pending marks are spread as the send worker spreads them.
  std::vector<std::string> queued() {
    EXPECT_TRUE(q_->transaction(
        ctx_, [&](const db::Queries& tx) { return tx.spread_plex_send_marks(ctx_); }));
    return *q_->query_all<std::string>(
        ctx_,
        "SELECT item_id || ':' || kind || ':' || changed_at FROM plex_send_queue ORDER BY id");
  }

  // Noon is later than every change the tests make, so a row stamped 12:00 would reveal that the
  // clock was used instead of the change's own time.
  vc::testing::FakeClock clock_{at(12, 0)};
  events::Bus bus_;
  events::Subscription sub_;
  std::optional<Service> service_;
  std::vector<int64_t> left_;
  int64_t ana_ = 0, lib_ = 0, file_ = 0;
};

TEST_F(OfflineChanges, AChangeIsAppliedOnlyWhereNothingStoredIsAsRecent) {
  struct Case {
    const char* name;
    std::optional<std::string> guard;  // absent: no guard
    bool state;                        // a stored state
    Time stored_at;
    Time change_at;
    Outcome want;
  };
  // A local guard or an unguarded state wins unless the change is strictly later, and an import's
  // guard loses even to an earlier change. In the millisecond case, 900'000 ns is 0.9 ms, so the
  // change is cut back to exactly 10:05:00.000 and counts as a tie.
  const Case cases[] = {
      {"marked here at 10:05, made at 10:00", "local", true, at(10, 5), at(10, 0), Outcome::Newer},
      {"marked here at 10:05, made at 10:10", "local", true, at(10, 5), at(10, 10),
       Outcome::Applied},
      {"exactly the stored time", "local", true, at(10, 5), at(10, 5), Outcome::Newer},
      {"the same millisecond", "local", true, at(10, 5), at(10, 5, 900'000), Outcome::Newer},
      {"a state without a guard, later", std::nullopt, true, at(10, 5), at(9, 0), Outcome::Newer},
      {"a state without a guard, earlier", std::nullopt, true, at(10, 5), at(11, 0),
       Outcome::Applied},
      {"an import's guard never wins", "import", true, at(11, 0), at(10, 0), Outcome::Applied},
      {"nothing stored", std::nullopt, false, at(0, 0), at(10, 0), Outcome::Applied},
  };
  int64_t tmdb = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a movie of its own, so no row of an earlier case can decide a later one.
    const int64_t movie = this->movie(lib_, tmdb++, "M").id;
    if (c.state) stored(movie, c.guard, c.stored_at);
    (void)events();
    auto got = service_->report_at(ctx_, c.change_at, report(movie, false));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector<Outcome>{c.want});
    // A state exists in every case, seeded where the change is refused and written where it is
    // applied. The guard stays an unchecked result because the refused case without a guard has
    // none to read.
    auto s = *q_->get_watch_state(ctx_, ana_, "movie", movie);
    auto g = q_->get_watch_guard(ctx_, ana_, "movie", movie);
    if (c.want == Outcome::Applied) {
      EXPECT_EQ(s.position_ms, 7000);
      EXPECT_EQ(s.media_file_id, file_);
      // The change's own time, cut to the millisecond, on the state and the guard.
      const std::string want_at = db::format_time(c.change_at.truncate_to_millis());
      EXPECT_EQ(s.updated_at, want_at);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->owner, "local");
      EXPECT_EQ(g->updated_at, want_at);
      EXPECT_EQ(events(), std::vector<std::vector<int64_t>>{{movie}});
    } else {
      EXPECT_EQ(s.position_ms, 5000) << "left as stored";
      EXPECT_TRUE(events().empty());
    }
  }
}

TEST_F(OfflineChanges, WatchedChangesQueueAtTheirTimeAndUnwatchedMarksTakeQueuedRowsBack) {
  const int64_t played = movie(lib_, 1, "Played").id;
  const int64_t imported = movie(lib_, 2, "Imported").id;
  const int64_t missing = 999;
  // The import's time of 11:00 lies after both marks below, yet the 9:40 mark must still apply,
  // because an import's guard does not compete on time.
  stored(imported, "import", at(11, 0), true);

  auto r = service_->report_at(ctx_, at(9, 30, 123'456'789), report(played, true));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::vector<Outcome>{Outcome::Applied});
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "movie", played)->completed, 1);
  EXPECT_EQ(left_, std::vector<int64_t>{played});

  const int64_t ids[] = {played, missing, imported};
  // The played movie is marked again ten minutes after its own report. That is later, so it
  // applies, but the movie is already watched and its queued row keeps the kind and time of the
  // report.
  auto w = service_->mark_at(ctx_, ana_, "movie", ids, Mark::Watched, at(9, 40));
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, (std::vector<Outcome>{Outcome::Applied, Outcome::Unavailable, Outcome::Applied}));
  // Only the newly watched item is sent: the imported one was watched already.
  EXPECT_EQ(queued(),
            std::vector<std::string>{std::to_string(played) + ":play:2026-03-07T09:30:00.123Z"});
  // One event per call; the missing id gets an outcome but is not announced.
  EXPECT_EQ(events(), (std::vector<std::vector<int64_t>>{{played}, {played, imported}}));

  // The 9:40 mark turned the import's guard into a local one, so time now counts for both movies,
  // and 9:50 is the later.
  auto u = service_->mark_at(ctx_, ana_, "movie", ids, Mark::Unwatched, at(9, 50));
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(*u, (std::vector<Outcome>{Outcome::Applied, Outcome::Unavailable, Outcome::Applied}));
  EXPECT_TRUE(queued().empty()) << "the waiting send is taken back";
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "movie", imported).has_value());
  EXPECT_EQ(q_->get_watch_guard(ctx_, ana_, "movie", imported)->owner, "local");
  // One id from the report plus two from the watched mark.
  EXPECT_EQ(left_.size(), 3u) << "an unwatched mark leaves no watchlist";

  // An empty mark succeeds with no outcomes but still takes a revision, whereas a report without
  // items is an error.
  const int64_t rev = *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision");
  auto none = service_->mark_at(ctx_, ana_, "movie", {}, Mark::Watched, at(9, 55));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision"), rev + 1);
  auto no_item = service_->report_at(ctx_, at(9, 55), {.user_id = ana_, .item_type = "movie"});
  ASSERT_FALSE(no_item.has_value());
  EXPECT_TRUE(no_item.error().is(kNoItem));
  EXPECT_EQ(outcome_text(Outcome::AlreadyWatched), "already_watched");
}

TEST_F(OfflineChanges, AnEpisodeBringsItsShowBackAndAFailureLeavesNothing) {
  const int64_t tv = library("tv", "/tv");
  const int64_t show = this->show(tv, 5, "S").id;
  const int64_t ep = episode(season(show, 1), 1).id;
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO continue_hidden_shows (user_id, show_id, hidden_at) "
                       "VALUES (?, ?, '2026-03-01T00:00:00.000Z')",
                       ana_, show)
                  .has_value());
  const int64_t ids[] = {ep};
  // Besides bringing the show back, this creates the guard row that the next mark has to update;
  // the trigger below fires on updates only.
  ASSERT_TRUE(service_->mark_at(ctx_, ana_, "episode", ids, Mark::Watched, at(9, 0)).has_value());
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM continue_hidden_shows"), 0);

  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TEMP TRIGGER refuse_guard BEFORE UPDATE ON watch_guards "
                       "BEGIN SELECT RAISE(ABORT, 'guard refused'); END")
                  .has_value());
  (void)events();
  // The guard write is refused, so the state must survive too: had the unwatch been kept by
  // itself, there would be no completed row to read.
  auto r = service_->mark_at(ctx_, ana_, "episode", ids, Mark::Unwatched, at(9, 30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "episode", ep)->completed, 1) << "rolled back";
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vc::watchstate
