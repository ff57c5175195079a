/*
 * Drives the import, undo and file-following paths of the watch state service against a test
 * catalogue database, then checks the rows, guards, events and watchlist calls they leave. The
 * fixture supplies one person, a film library, season 2 of a show, and a service wired to a real
 * event bus and a counting watchlist hook. Counting events drains the subscription, so a test
 * whose set-up publishes drains it once before the call it measures. Targets carry the identity an
 * import planned with, and the tests alter one part of it to make a target stale.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

class WatchImports : public db::testing::CatalogueDb {
 protected:
  // The ids made here have to agree with the target builders below: the show is created with 50
  // and the season with 2, the same numbers episode_target plans with.
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    lib_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    show_ = show(tv_, 50, "S").id;
    season_ = season(show_, 2);
    sub_ = bus_.subscribe();
    service_.emplace(
        *q_, ServiceOptions{.bus = &bus_,
                            .leave_watchlists = [this](const Context&, int64_t, std::string_view,
                                                       std::span<const int64_t> ids) {
                              // Counts items rather than calls, so a call with two ids adds 2.
                              left_ += static_cast<int>(ids.size());
                              return ok();
                            }});
  }

  // Season and episode are left at their defaults, because identity_holds accepts a movie only
  // when both are 0.
  Target movie_target(int64_t id, int64_t tmdb) {
    return {"movie", id, {.library_id = lib_, .tmdb_id = tmdb}};
  }
  // The number is what the import planned, not necessarily what the row holds. Passing a different
  // one makes the target stale.
  Target episode_target(int64_t id, int64_t number) {
    return {"episode", id, {.library_id = tv_, .tmdb_id = 50, .season = 2, .episode = number}};
  }
  // Reads the guard of ana_ only. A failed read and a missing row both come back as none.
  std::optional<db::WatchGuard> guard(std::string_view type, int64_t id) {
    auto g = q_->get_watch_guard(ctx_, ana_, type, id);
    if (!g) return std::nullopt;
    return *g;
  }
  // Empties the subscription as it counts and drops other event types on the way, so a second call
  // straight after gives 0.
  int events() {
    int n = 0;
    while (auto e = sub_.try_next()) n += e->type == events::kWatchChanged;
    return n;
  }

  // Declared before the subscription and the service, so it is destroyed after them; the service
  // is given its address.
  events::Bus bus_;
  events::Subscription sub_;
  std::optional<Service> service_;
  int left_ = 0;
  int64_t ana_ = 0, lib_ = 0, tv_ = 0, show_ = 0;
  db::Season season_;
};

// Runs one target per outcome through evaluate and then import_checked, which must agree, and
// checks that just the applied ones gained an import guard and a completed state.
TEST_F(WatchImports, EachTargetGetsItsOutcomeAndOnlyAppliedOnesAreWritten) {
  struct Case {
    const char* name;
    // Called later, in table order, so each case creates its own rows while the target list is
    // being built.
    std::function<Target()> make;
    Outcome want;
  };
  int64_t tmdb = 100;
  // Each call takes the next number, the first being 101, so no two movies in the table share an
  // identity.
  auto fresh_movie = [&] {
    ++tmdb;
    return movie_target(movie(lib_, tmdb, "M").id, tmdb);
  };
  const Case cases[] = {
      {"nothing here yet", fresh_movie, Outcome::Applied},
      {"watched here",
       [&] {
         auto t = fresh_movie();
         // A completed state is looked at before the guard, which is why this is AlreadyWatched
         // and not LocalKept.
         watch(ana_, "movie", t.item_id, true);
         return t;
       },
       Outcome::AlreadyWatched},
      {"halfway through here",
       [&] {
         auto t = fresh_movie();
         watch(ana_, "movie", t.item_id, false, 9000);
         return t;
       },
       Outcome::LocalKept},
      {"unwatched here earlier (a guard, no state)",
       [&] {
         auto t = fresh_movie();
         // With no state left, the guard alone has to stop the import.
         EXPECT_TRUE(service_->mark_unwatched(ctx_, ana_, "movie", t.item_id).has_value());
         return t;
       },
       Outcome::LocalKept},
      {"another library's copy",
       [&] {
         auto t = fresh_movie();
         t.identity.library_id = tv_;
         return t;
       },
       Outcome::Unavailable},
      {"a movie planned with a season",
       [&] {
         auto t = fresh_movie();
         t.identity.season = 1;
         return t;
       },
       Outcome::Unavailable},
      {"an episode as planned", [&] { return episode_target(episode(season_, 1).id, 1); },
       Outcome::Applied},
      {"an episode renumbered since planning",
       [&] { return episode_target(episode(season_, 3).id, 2); }, Outcome::Unavailable},
      {"missing", [&] { return movie_target(99999, 1); }, Outcome::Unavailable},
      {"another kind",
       [&] {
         // Neither a movie nor an episode, so identity_holds turns it down without a lookup.
         return Target{"show", show_, {}};
       },
       Outcome::Unavailable},
  };
  std::vector<Target> targets;
  std::vector<Outcome> want;
  for (const auto& c : cases) {
    targets.push_back(c.make());
    want.push_back(c.want);
  }
  (void)events();
  // The dry run comes first and must write nothing: had it stored the applied marks, the real run
  // would report AlreadyWatched for them.
  auto dry = service_->evaluate(ctx_, ana_, targets);
  ASSERT_TRUE(dry.has_value()) << dry.error().message();
  EXPECT_EQ(*dry, want);
  auto wet = service_->import_checked(ctx_, ana_, 7, targets);
  ASSERT_TRUE(wet.has_value()) << wet.error().message();
  EXPECT_EQ(*wet, want);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& t = targets[i];
    auto g = guard(t.item_type, t.item_id);
    if (want[i] == Outcome::Applied) {
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->owner, "import");
      EXPECT_EQ(g->import_run, 7);
      EXPECT_EQ(q_->get_watch_state(ctx_, ana_, t.item_type, t.item_id)->completed, 1);
    } else {
      // The movie unwatched during set-up has a local guard of its own, so an absent guard cannot
      // be required here.
      EXPECT_TRUE(!g || g->owner == "local") << "nothing written for this one";
    }
  }
  // Index 2 is the movie left halfway; its position must survive the import.
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "movie", targets[2].item_id)->position_ms, 9000);
  // One movie and one episode were applied, which makes one publish for each type and two items
  // for the watchlist hook.
  EXPECT_EQ(events(), 2) << "one event per item type";
  EXPECT_EQ(left_, 2);
  // Imported marks are written without queueing a send.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM plex_send_queue"), 0);
}

TEST_F(WatchImports, FailuresAndChecksRollTheWholeImportBack) {
  const auto t = movie_target(movie(lib_, 1, "M").id, 1);
  const Target one[] = {t};
  // Run id 0 is turned down before a transaction is opened.
  auto no_run = service_->import_checked(ctx_, ana_, 0, one);
  ASSERT_FALSE(no_run.has_value());
  EXPECT_TRUE(no_run.error().is(kNoRun));
  auto nobody = service_->evaluate(ctx_, 999, one);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().is(kNoUser));
  EXPECT_TRUE(service_->import_checked(ctx_, 999, 1, one).error().is(kNoUser));

  bool hooked = false;
  // The check passes, so the targets are written and the hook runs last inside the transaction.
  // Its error must then undo rows that were already inserted.
  auto refused = service_->import_checked(
      ctx_, ana_, 1, one, [](const db::Queries&) { return ok(); },
      [&](const db::Queries&, std::span<const Outcome> outs) -> Status {
        hooked = outs.size() == 1 && outs[0] == Outcome::Applied;
        return fail(Error(ErrorKind::Conflict, "run was cancelled"));
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(guard("movie", t.item_id).has_value()) << "the hook's error rolls back";
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "movie", t.item_id).has_value());
  // Publishing comes after the transaction succeeds, so a failed import announces nothing.
  EXPECT_EQ(events(), 0);
}

TEST_F(WatchImports, UndoTakesBackOnlyTheRunsUntouchedMarks) {
  const auto kept_local = movie_target(movie(lib_, 1, "A").id, 1);
  const auto undone = movie_target(movie(lib_, 2, "B").id, 2);
  const auto other_run = movie_target(movie(lib_, 3, "C").id, 3);
  const Target run7[] = {kept_local, undone};
  ASSERT_TRUE(service_->import_checked(ctx_, ana_, 7, run7).has_value());
  // Both items of run 7 were written under one revision, so reading it from either guard would do.
  const int64_t rev7 = guard("movie", undone.item_id)->revision;
  const Target run8[] = {other_run};
  ASSERT_TRUE(service_->import_checked(ctx_, ana_, 8, run8).has_value());
  const int64_t rev8 = guard("movie", other_run.item_id)->revision;
  // The person re-marks one of run 7's items here: it is theirs now.
  ASSERT_TRUE(service_->mark_watched(ctx_, ana_, "movie", kept_local.item_id).has_value());
  (void)events();

  // Only the second entry is undone. The first now has a local guard, the third belongs to run 8,
  // and the fourth repeats an item whose guard the second entry has just made local. That gives 1
  // undone and 3 kept.
  const UndoRequest req{ana_,
                        {{kept_local, rev7}, {undone, rev7}, {other_run, rev8}, {undone, rev8}}};
  auto counts = service_->undo_imports(ctx_, 7, std::span(&req, 1));
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->undone, 1);
  EXPECT_EQ(counts->kept, 3);
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "movie", undone.item_id).has_value());
  EXPECT_EQ(guard("movie", undone.item_id)->owner, "local");
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "movie", kept_local.item_id)->completed, 1);
  EXPECT_EQ(guard("movie", other_run.item_id)->owner, "import");
  EXPECT_EQ(events(), 1);

  auto again = service_->undo_imports(ctx_, 7, std::span(&req, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->undone, 0) << "every guard is local after the first undo";
  // An undone item is the person's own decision: a later import leaves it.
  const Target retry[] = {undone};
  // The undo removed the state but left a local guard, and that guard is what gives LocalKept.
  EXPECT_EQ(*service_->import_checked(ctx_, ana_, 9, retry),
            std::vector<Outcome>{Outcome::LocalKept});
}

// Same fixture under its own suite name.
class FollowFile : public WatchImports {};

TEST_F(FollowFile, StateOnTheOldItemFollowsTheFileUnlessTheNewOneIsDecided) {
  const int64_t bo = person("bo"), cy = person("cy");
  const int64_t from = episode(season_, 1).id, to = episode(season_, 2).id;
  const int64_t f = file(tv_, "/tv/s02e01.mkv").id, other = file(tv_, "/tv/other.mkv").id;
  // Writes the row directly, without a guard, so whether a position follows depends here on the
  // state of the new item. The file id and hidden time are set to check that they travel along.
  auto put = [&](int64_t user, int64_t item, std::optional<int64_t> file, int64_t pos) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, "
                         "position_ms, duration_ms, completed, updated_at, hidden_at) VALUES "
                         "(?, 'episode', ?, ?, ?, 60000, 0, '2026-03-01T00:00:00.000Z', "
                         "'2026-03-02T00:00:00.000Z')",
                         user, item, file, pos)
                    .has_value());
  };
  put(ana_, from, f, 1000);  // follows: nothing on `to`
  put(bo, from, f, 2000);    // stays: bo is partway through `to` already
  put(bo, to, other, 3000);
  put(cy, from, other, 4000);  // stays: another file's position
  // An import's mark on `to` gives way.
  const Target imported[] = {episode_target(to, 2)};
  ASSERT_TRUE(service_->import_checked(ctx_, person("di"), 1, imported).has_value());
  (void)events();

  // Only the first move does anything: one onto itself and one to item 0 are skipped.
  const ItemMove moves[] = {{from, to}, {from, from}, {from, 0}};
  std::vector<Followed> got;
  ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
                  got = TRY(follow_file(ctx_, tx, "episode", f, moves));
                  return ok();
                }).has_value());
  EXPECT_EQ(got, (std::vector<Followed>{{ana_, "episode", from, to}}));
  auto moved = q_->get_watch_state(ctx_, ana_, "episode", to);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->position_ms, 1000);
  EXPECT_EQ(moved->media_file_id, f);
  // The whole row is copied and only its item id replaced.
  EXPECT_EQ(moved->hidden_at, "2026-03-02T00:00:00.000Z") << "every value goes along";
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "episode", from).has_value());
  EXPECT_EQ(q_->get_watch_guard(ctx_, ana_, "episode", to)->owner, "local");
  EXPECT_EQ(q_->get_watch_state(ctx_, bo, "episode", from)->position_ms, 2000);
  EXPECT_EQ(q_->get_watch_state(ctx_, bo, "episode", to)->position_ms, 3000);
  EXPECT_EQ(q_->get_watch_state(ctx_, cy, "episode", from)->position_ms, 4000);
  EXPECT_EQ(events(), 0) << "the caller announces";

  // The entries for ana_ are split by one for bo. Grouping joins them in order of first
  // occurrence: her event lists from, to, 7, 8, and his follows with 5, 6.
  const Followed twice[] = {
      {ana_, "episode", from, to}, {bo, "episode", 5, 6}, {ana_, "episode", 7, 8}};
  service_->announce(twice);
  std::vector<std::vector<int64_t>> ids;
  while (auto e = sub_.try_next()) {
    auto w = json::decode<WatchChanged>(json::serialize(e->payload()));
    ASSERT_TRUE(w.has_value());
    ids.push_back(w->item_ids);
  }
  EXPECT_EQ(ids, (std::vector<std::vector<int64_t>>{{from, to, 7, 8}, {5, 6}}));
}

}  // namespace
}  // namespace vc::watchstate
