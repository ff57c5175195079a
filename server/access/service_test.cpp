/*
 * Runs the limits service against a real database and checks three things side by side: the stored
 * limits, the visible rows and the cached viewer. The fixture wraps the real loader to count
 * library loads, which tells a cache hit from a rebuild, and can make it fail to test what happens
 * after a commit. Several tests write rows straight through q_ to set up states that save would
 * refuse or would already have cached. The last tests cover threads racing for one viewer and the
 * watcher joining events into one rebuild.
 */
#include "access/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/errors.h"
#include "events/events.h"
#include "testing/testing.h"

namespace vc::access {
namespace {

using Rows = std::set<std::pair<std::string, int64_t>>;

// A real database with two movies (G and R) and a TV-MA show of one
// episode, a limited person ("kid") and an admin.
class LimitsService : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    movies_ = library("movie", "/movies");
    tv_ = library("tv", "/tv");
    g_ = rated_movie(100, "Gentle", "G");
    r_ = rated_movie(110, "Rough", "R");
    db::Show s = show(tv_, 210, "Grim");
    // The rating is written with plain SQL after the show is made. TV-MA keeps the show outside
    // the teens band, which the visible row tests rely on.
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE shows SET content_rating = 'TV-MA' WHERE id = ?", s.id).has_value());
    show_ = s.id;
    db::Episode e = episode(season(s.id, 1), 1);
    episode_ = e.id;
    // The library snapshot knows episodes only through the files linked to them, so without this
    // link the episode could not become visible.
    link_episode(e.id, file(tv_, "/tv/Grim/s01e01.mkv").id);
    kid_ = person("kid");
    auto admin = q_->create_user(ctx_, "boss", "x", true);
    ASSERT_TRUE(admin.has_value());
    admin_ = admin->id;
    service_ = std::make_unique<Service>(*q_, log::Logger(nullptr), loader());
  }

  // Uses EXPECT because the ASSERT macros return without a value and so can't be used in a
  // function that returns one.
  int64_t rated_movie(int64_t tmdb, std::string_view title, std::string_view rating) {
    db::Movie m = movie_with_file(movies_, tmdb, title);
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE movies SET content_rating = ? WHERE id = ?", rating, m.id)
                    .has_value());
    return m.id;
  }

  // The real loader, counted, and failing while fail_loads_ is set.
  Service::LibraryLoader loader() {
    return [this](const Context& ctx, LibraryReads q) -> Result<Library> {
      // Counted before the failure check, so loads that fail are counted as well.
      ++loads_;
      if (fail_loads_) return fail(Error::internal("library unreadable"));
      return load_library(ctx, q);
    };
  }

  // Collected into a set, so tests compare which rows exist and not the order they come in.
  Rows visible_rows(int64_t user) {
    Rows out;
    auto rows = q_->list_user_visible_titles(ctx_, user);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& r : *rows) out.emplace(r.kind, r.item_id);
    return out;
  }

  // Sets the band alone. normalize fills in the rating lists during save.
  static Limits teens() {
    Limits l;
    l.rating_band = "teens";
    return l;
  }

  int64_t movies_ = 0, tv_ = 0, g_ = 0, r_ = 0, show_ = 0, episode_ = 0, kid_ = 0, admin_ = 0;
  // Atomic because the loader may run on a request thread or on the watcher's worker while the
  // test thread reads the values.
  std::atomic<int> loads_{0};
  std::atomic<bool> fail_loads_{false};
  std::unique_ptr<Service> service_;
};

// Walks one person from no limits through versions 1, 2 and 3, then removal, trying wrong versions
// on the way.
TEST_F(LimitsService, VersionsAndRaces) {
  auto first = service_->save(ctx_, kid_, admin_, teens(), 0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->saved_by, admin_);
  EXPECT_FALSE(first->saved_at.empty());
  EXPECT_EQ(service_->save(ctx_, kid_, admin_, teens(), 1)->version, 2);

  // With version 2 stored, a lower version, a higher one and 0 must all be refused, which shows
  // the check is for equality.
  struct Stale {
    std::string_view name;
    int64_t expected;
  } stale[] = {{"an older version", 1}, {"0 when limits exist", 0}, {"a future version", 9}};
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    auto again = service_->save(ctx_, kid_, admin_, teens(), c.expected);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(kLimitsChanged));
  }
  // Two admins opened version 2: the first save wins, the second is refused.
  Limits wider;
  EXPECT_EQ(service_->save(ctx_, kid_, admin_, wider, 2)->version, 3);
  EXPECT_TRUE(service_->save(ctx_, kid_, admin_, teens(), 2).error().is(kLimitsChanged));
  // The empty band is that of the winning save, so the refused one left nothing behind.
  EXPECT_EQ((*service_->get(ctx_, kid_))->rating_band, "");

  // Removed meanwhile: a save from the version that was opened is stale.
  ASSERT_TRUE(service_->remove(ctx_, kid_).has_value());
  // No row is left, so the expected version would have to be 0. Version 3 is refused instead of
  // creating the limits anew.
  EXPECT_TRUE(service_->save(ctx_, kid_, admin_, teens(), 3).error().is(kLimitsChanged));

  auto admin = service_->save(ctx_, admin_, admin_, teens(), 0);
  ASSERT_FALSE(admin.has_value());
  EXPECT_TRUE(admin.error().is(kAdminLimited));
  // The arrow goes through the Result to the optional inside: the read worked and found no limits.
  EXPECT_FALSE(service_->get(ctx_, admin_)->has_value());
}

TEST_F(LimitsService, AdminsGetNoViewerEvenWithAnOldRow) {
  // Inserted directly, since save refuses to limit an admin. The row must have no effect, and the
  // load count of 0 shows that no library snapshot was read.
  ASSERT_TRUE(q_->insert_user_limits(ctx_, admin_, {.rating_band = "teens"}).has_value());
  auto v = service_->viewer_for(ctx_, admin_, true);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->limited());
  EXPECT_EQ(loads_, 0);
}

// Calls normalize directly and compares the rewritten limits or the exact error message.
TEST_F(LimitsService, NormalizeInOrder) {
  auto with = [](std::string band, RatingList movies, std::vector<TitleRule> titles = {}) {
    Limits l;
    l.rating_band = std::move(band);
    l.movie_ratings = std::move(movies);
    l.titles = std::move(titles);
    return l;
  };
  const std::vector<std::string> r = {"R"};
  struct Case {
    std::string_view name;
    Limits in;
    std::string error;  // "" when it passes
    RatingList movies;
    std::vector<TitleRule> titles;
  } cases[] = {
      {"a fixed band replaces what was sent", with("teens", r), "",
       std::vector<std::string>{"G", "PG", "PG-13"}},
      {"custom keeps what was sent", with("custom", r), "", r},
      {"custom keeps an absent list absent", with("custom", std::nullopt), "", std::nullopt},
      {"no band clears the lists", with("", r), "", std::nullopt},
      {"custom refuses a rating off the scale", with("custom", std::vector<std::string>{"TV-Y"}),
       "unknown movie rating TV-Y"},
      {"an unknown band", with("tweens", r), "unknown rating band tweens"},
      {"duplicate rules keep the first",
       with("", std::nullopt, {{"movie", 550, true}, {"movie", 550, false}, {"show", 0, true}}),
       "",
       std::nullopt,
       {{"movie", 550, true}}},
      {"a rule of another kind", with("", std::nullopt, {{"season", 5, true}}),
       "a title by name is a movie or a show"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // normalize rewrites its argument, so each case works on a copy.
    Limits l = c.in;
    auto st = normalize(l);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(l.movie_ratings, c.movies);
    EXPECT_EQ(l.titles, c.titles);
  }
  Limits quality;
  quality.max_quality = "8K";
  // Both the quality and the band are invalid here. The quality message comes back because it is
  // checked first.
  quality.rating_band = "tweens";
  EXPECT_EQ(normalize(quality).error().message(), "unknown quality 8K");
  Limits show;
  show.rating_band = "custom";
  // PG is on the movie scale but not on the TV scale. The movie list is absent and passes, so the
  // error must come from the show list.
  show.show_ratings = std::vector<std::string>{"PG"};
  EXPECT_EQ(normalize(show).error().message(), "unknown show rating PG");
}

// Saves an absent movie list next to an empty show list. They must be stored as null and as an
// empty string, and come back as different values.
TEST_F(LimitsService, AbsentAndEmptyListsSurviveStorage) {
  Limits l;
  l.rating_band = "custom";
  l.show_ratings = std::vector<std::string>{};
  l.all_folders = false;
  // One folder allowed and one refused, to show that a refusal is stored as a row of its own and
  // not just left out.
  l.folders = {{1, true}, {2, false}};
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, l, 0).has_value());
  auto row = q_->get_user_limits(ctx_, kid_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->movie_ratings, std::nullopt);
  EXPECT_EQ(row->show_ratings, std::optional<std::string>(""));
  // The first star opens the Result and the second the optional inside it.
  auto back = **service_->get(ctx_, kid_);
  EXPECT_EQ(back.movie_ratings, std::nullopt);
  EXPECT_EQ(back.show_ratings, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(back.folders, (std::map<int64_t, bool>{{1, true}, {2, false}}));

  l.movie_ratings = std::vector<std::string>{"G", "PG"};
  // The folder choices are still in l, but with all folders allowed save must clear the stored
  // rows and write none.
  l.all_folders = true;
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, l, 1).has_value());
  EXPECT_EQ(q_->get_user_limits(ctx_, kid_)->movie_ratings, std::optional<std::string>("G,PG"));
  EXPECT_TRUE(q_->list_user_limit_folders(ctx_, kid_)->empty());
}

TEST_F(LimitsService, VisibleRowsFollowTheDecision) {
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, teens(), 0).has_value());
  // Of the fixture's titles just the G movie fits the teens band. The R movie, the TV-MA show and
  // its episode get no row.
  EXPECT_EQ(visible_rows(kid_), (Rows{{"movie", g_}}));
  auto v = service_->viewer_for(ctx_, kid_, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->movie(g_));
  EXPECT_FALSE(v->movie(r_));
  EXPECT_EQ(loads_, 1);  // the save's rebuild filled the cache

  // Every row written to the visible set is counted.
  ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE row_writes (n INTEGER)").has_value());
  // Triggers inside the database see each write to the table, so a rebuild that deleted and
  // reinserted the same rows would be caught even though the end result looks the same.
  for (std::string_view on : {"INSERT", "DELETE", "UPDATE"})
    ASSERT_TRUE(q_->exec(ctx_, fmt::format("CREATE TRIGGER count_{0} AFTER {0} ON "
                                           "user_visible_titles BEGIN INSERT INTO row_writes "
                                           "VALUES (1); END",
                                           on))
                    .has_value());
  auto writes = [&] { return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM row_writes"); };
  ASSERT_TRUE(service_->rebuild_all(ctx_).has_value());
  EXPECT_EQ(writes(), 0);  // nothing changed, nothing written

  // A title the scanner adds stays hidden until a rebuild decides on it.
  const int64_t added = rated_movie(120, "Also gentle", "PG");
  EXPECT_EQ(visible_rows(kid_), (Rows{{"movie", g_}}));
  ASSERT_TRUE(service_->rebuild_all(ctx_).has_value());
  EXPECT_EQ(visible_rows(kid_), (Rows{{"movie", g_}, {"movie", added}}));
  // The total since the triggers were made: 0 from the first rebuild and one insert for the new PG
  // movie.
  EXPECT_EQ(writes(), 1);  // only the difference
  EXPECT_TRUE(service_->viewer_for(ctx_, kid_, false)->movie(added));

  // A rule by name on the show brings back it and its episode.
  auto shown = service_->set_title(ctx_, kid_, admin_, "show", 210, "allow");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  // The rule names the show alone, yet its episode gets a row too, and the movies allowed by the
  // band stay.
  EXPECT_EQ(visible_rows(kid_),
            (Rows{{"movie", g_}, {"movie", added}, {"show", show_}, {"episode", episode_}}));
  EXPECT_EQ(shown->titles, (std::vector<TitleRule>{{"show", 210, true}}));
  EXPECT_TRUE(
      service_->set_title(ctx_, kid_, admin_, "show", 210, "maybe").error().is(ErrorKind::Invalid));
}

TEST_F(LimitsService, SetTitleLimitsAPersonWithoutLimits) {
  // This request caches the absent viewer, so the later check also shows that set_title replaces
  // an entry already there.
  EXPECT_FALSE(service_->viewer_for(ctx_, kid_, false)->limited());
  auto l = service_->set_title(ctx_, kid_, admin_, "movie", 110, "hide");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->version, 1);
  // The rule was added to default limits, so everything apart from the one hidden movie stays
  // open.
  EXPECT_TRUE(l->all_folders);
  EXPECT_TRUE(l->live_tv);
  auto v = service_->viewer_for(ctx_, kid_, false);
  ASSERT_TRUE(v->limited());
  EXPECT_FALSE(v->movie(r_));
  EXPECT_TRUE(v->movie(g_));
}

TEST_F(LimitsService, RemoveAndForget) {
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, teens(), 0).has_value());
  ASSERT_TRUE(service_->remove(ctx_, kid_).has_value());
  EXPECT_TRUE(visible_rows(kid_).empty());
  EXPECT_FALSE(service_->get(ctx_, kid_)->has_value());
  // Taken after remove, so the comparison below covers the next request alone.
  const int before = loads_;
  EXPECT_FALSE(service_->viewer_for(ctx_, kid_, false)->limited());
  EXPECT_EQ(loads_, before);                              // answered from the cache
  EXPECT_TRUE(service_->remove(ctx_, kid_).has_value());  // nothing to remove

  // After forget the database is read again: limits saved behind the
  // service's back are seen.
  ASSERT_TRUE(q_->insert_user_limits(
                    ctx_, kid_, {.rating_band = "teens", .movie_ratings = "G", .show_ratings = ""})
                  .has_value());
  // Still unlimited, because remove left an absent viewer in the cache and nothing has told the
  // service about the new row.
  EXPECT_FALSE(service_->viewer_for(ctx_, kid_, false)->limited());
  service_->forget(kid_);
  auto v = service_->viewer_for(ctx_, kid_, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->limited());
  EXPECT_FALSE(v->movie(r_));
}

TEST_F(LimitsService, AFailedRebuildAfterASaveDropsTheOldViewer) {
  // Default limits let the R movie through, so the cached viewer is wider than the teens limits
  // saved next.
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, Limits{}, 0).has_value());
  ASSERT_TRUE(service_->viewer_for(ctx_, kid_, false)->movie(r_));
  fail_loads_ = true;
  auto narrower = service_->save(ctx_, kid_, admin_, teens(), 1);
  ASSERT_FALSE(narrower.has_value());
  EXPECT_EQ(narrower.error().message(), "library unreadable");
  // The commit comes before the rebuild, so the version has moved from 1 to 2 although save
  // returned an error.
  EXPECT_EQ((*service_->get(ctx_, kid_))->version, 2);  // the limits are stored
  // The wider viewer is gone: the next request fails closed.
  EXPECT_FALSE(service_->viewer_for(ctx_, kid_, false).has_value());
  fail_loads_ = false;
  // With no entry cached, this request rebuilds from the stored limits and gets the narrower
  // viewer without another save.
  auto v = service_->viewer_for(ctx_, kid_, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->movie(r_));
}

TEST_F(LimitsService, ConcurrentFirstRequestsShareOneRebuild) {
  // Written past the service so the cache starts empty. A save would have built the viewer before
  // the threads ran.
  ASSERT_TRUE(q_->insert_user_limits(
                    ctx_, kid_, {.rating_band = "teens", .movie_ratings = "G", .show_ratings = ""})
                  .has_value());
  std::vector<std::thread> threads;
  std::atomic<int> limited{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto v = service_->viewer_for(ctx_, kid_, false);
      if (v && v->limited() && !v->movie(r_)) ++limited;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(limited, 8);
  // One thread loads the library. Any that waited on the rebuild lock find its viewer on their
  // second look, and later ones hit the cache at once.
  EXPECT_EQ(loads_, 1);
}

// The same event type appears with and without an audience, as an event addressed to one person
// must not start a rebuild for everyone.
TEST_F(LimitsService, RebuildTriggers) {
  struct Case {
    std::string_view topic;
    std::optional<events::Audience> to;
    bool rebuilds;
  } cases[] = {
      {"scan.finished", std::nullopt, true},
      {"match.finished", std::nullopt, true},
      {"library.changed", std::nullopt, true},
      {"library.changed", events::Audience{.user_id = 3, .private_ = true}, false},
      {"scan.started", std::nullopt, false},
      {"watch.changed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    events::Event ev{.type = std::string(c.topic), .to = c.to};
    EXPECT_EQ(rebuild_trigger(ev), c.rebuilds);
  }
}

TEST_F(LimitsService, WatchCoalescesEventsIntoOneRebuild) {
  // Someone must be limited here, because rebuild_all stops before loading the library when nobody
  // is.
  ASSERT_TRUE(service_->save(ctx_, kid_, admin_, teens(), 0).has_value());
  events::Bus bus;
  // The delay of 300 ms leaves room for the three events published back to back to fall into one
  // window.
  Worker w = Worker::start(
      ctx_, [&](const Context& c) { service_->watch(c, &bus, std::chrono::milliseconds(300)); });
  auto wait_for_runs = [&](int64_t n) {
    EXPECT_TRUE(vc::testing::eventually([&] { return service_->rebuild_runs() >= n; }));
  };
  // The watcher subscribes when it starts.
  ASSERT_TRUE(vc::testing::eventually([&] { return bus.subscriber_count() > 0; }));
  // Added after the save, so its row can come only from the watcher's rebuild.
  const int64_t added = rated_movie(130, "Later", "G");
  bus.publish("scan.finished");
  bus.publish("scan.finished");
  bus.publish("scan.finished");
  // Waiting for the first run to finish puts the next event outside its window, so that event has
  // to start a second run.
  wait_for_runs(1);
  EXPECT_TRUE(visible_rows(kid_).contains({"movie", added}));
  bus.publish("match.finished");
  wait_for_runs(2);
  // The worker has to end before the count is read, so that no late rebuild can still change it.
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // Three events in one window gave one rebuild; the fourth its own.
  EXPECT_EQ(service_->rebuild_runs(), 2);
}

}  // namespace
}  // namespace vc::access
