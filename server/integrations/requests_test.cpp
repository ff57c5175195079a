/*
 * Runs the request and problem service against an in-process database and fake Radarr, Sonarr,
 * Seerr and TMDB servers, and checks answers, stored rows, published events and the calls the apps
 * received. The text helpers are tested first, without a fixture. The first fixture then covers
 * requests and problems kept by this server, and a second one derived from it adds a Seerr
 * connection, after which the same service calls are answered through Seerr. Tests often write
 * rows straight to the database to set up an earlier state, then go through the service for the
 * step under test. Draining the event subscription is part of the checks, so events left over from
 * one step show up in the next.
 */
#include "integrations/requests.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "apps/fake_apps.h"
#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "integrations/service.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace vc::integrations {
namespace {

// Pins the edges of the pure helpers: season_list keeps the stored order and does not sort, and
// unreadable text gives an empty list instead of an error. A year needs four digits and a value
// above 0, so "199", "0000-01-01" and "abcd" all give none. In describe an empty codec or a height
// of 0 drops its part together with the separator.
TEST(RequestText, SeasonsYearsAndDescriptions) {
  EXPECT_EQ(season_list("[3,1]"), (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(season_list("").empty());
  EXPECT_TRUE(season_list("not json").empty());
  EXPECT_EQ(year_of("2024-03-15"), 2024);
  EXPECT_EQ(year_of("199"), std::nullopt);
  EXPECT_EQ(year_of("0000-01-01"), std::nullopt);
  EXPECT_EQ(year_of("abcd"), std::nullopt);
  EXPECT_EQ(describe("/tv/Show/S01E05.mkv", "hevc", "eac3", 2160),
            "S01E05.mkv · HEVC · EAC3 · 2160p");
  EXPECT_EQ(describe("/m/a.mp4", "", "aac", 0), "a.mp4 · AAC");
}

// Seerr's wording decides between the 403 texts, and letter case doesn't matter: "QUOTA" and
// "Blacklist" both match. An unrecognised 403 quotes Seerr's own message. The 202 is a success
// code in HTTP, yet it means nothing was requested, so it is turned into a refusal with status
// 409.
TEST(SeerrText, RefusalsAndIssues) {
  struct Case {
    int status;
    std::string message, want;
    int want_status;  // 0: the error unchanged
  };
  const Case cases[] = {
      {202, "No seasons available to request",
       "Nothing left to request: Seerr has every season you picked requested or available "
       "already.",
       409},
      {403, "Request QUOTA exceeded",
       "You've reached your request limit in Seerr. You can ask again once it resets.", 403},
      {403, "This is on the Blacklist", "This is on Seerr's blocklist, so it can't be requested.",
       403},
      {403, "No", "Seerr doesn't let you request this: No", 403},
      {409, "dup", "This is requested in Seerr already.", 409},
      {500, "boom", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Error got = seerr_refusal(apps::app_error("Seerr", c.status, c.message));
    // A 500 is a breakdown and not an answer to the person, so it must not come back as a refusal;
    // there is no wording to compare.
    if (c.want_status == 0) {
      EXPECT_FALSE(is_refused(got));
      continue;
    }
    ASSERT_TRUE(is_refused(got));
    EXPECT_EQ(got.message(), c.want);
    // Asserted, not just expected, because the next line reads through the result.
    ASSERT_TRUE(got.as<AppFailure>());
    EXPECT_EQ(got.as<AppFailure>()->status, c.want_status);
  }
  // A blank note leaves just the sentence for the kind. The file line brings the empty line above
  // it, so without details the closing line follows directly, as in the second call, where the
  // note is trimmed and stands alone.
  EXPECT_EQ(issue_message("audio", "  ", "a.mkv · AAC"),
            "Problem with the sound\n\nFile: a.mkv · AAC\nReported in VellumCast.");
  EXPECT_EQ(issue_message("other", " buzz ", ""), "buzz\nReported in VellumCast.");
}

// Shared setup: one movie and one TV library, three people and a service with no connections.
// Tests add the apps they need with connect(), because the lack of one is itself a tested case.
// Being an admin is not stored for boss_; it is passed to who() on each use.
class RequestsTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    settings::SecretBox::Key key{};
    key[0] = 9;
    box_ = settings::SecretBox::from_key(key);
    store_ = std::make_unique<settings::Store>(*q_);
    // The client talks to the fake TMDB, so titles, years and seasons in the tests come from its
    // fixtures.
    tmdb_ = tmdb::Client::new_with({.key = "k", .base_url = fake_tmdb_.base_url()});
    movies_lib_ = library("movie", "/m");
    tv_lib_ = library("tv", "/t");
    ada_ = person("ada");
    bo_ = person("bo");
    boss_ = person("boss");
    // Comes after the store and the TMDB client exist, since make() hands the service plain
    // pointers to both.
    service_ = make();
    sub_ = bus_.subscribe();
  }
  // Builds another service over the same database, key, settings and clock. It knows no stored
  // connections until load() is called, which tests use to look at a service that is empty or has
  // not refreshed yet.
  std::unique_ptr<Service> make() {
    auto s = Service::create({.queries = *q_,
                              .box = box_,
                              .clock = clock_,
                              .log = log::Logger(nullptr),
                              .http = nullptr,
                              .settings = store_.get()});
    EXPECT_TRUE(s) << s.error().message();
    (*s)->configure(tmdb_.get(), &bus_);
    // Moves the service out of the result, so the caller becomes its sole owner.
    return std::move(*s);
  }
  // A connection taking requests for the library.
  int64_t connect(const apps::FakeApps& fake, int64_t library_id, std::string name = "App") {
    // The target ties the library to the app, and this is what makes requests for that kind of
    // title count as set up. The service contacts the fake by its own address and key, both taken
    // from its options.
    auto c = service_->create_connection(
        ctx_, fake.options().app,
        {.name = std::move(name),
         .url = fake.base_url(),
         .api_key = fake.options().key,
         .targets = std::vector<Target>{
             {library_id, fake.options().app == "radarr" ? "/movies" : "/tv", 1}}});
    EXPECT_TRUE(c) << c.error().message();
    // A failed creation is already recorded by the check above; 0 lets the test go on without
    // reading an absent value.
    return c ? c->id : 0;
  }
  // The name is read from the database, while the admin flag is whatever the test says. The same
  // user can therefore act with or without admin rights.
  Person who(int64_t id, bool admin = false) {
    auto u = q_->get_user(ctx_, id);
    return {.id = id, .name = u ? u->name : "", .admin = admin};
  }
  // The condition becomes part of the SQL text, so pass a literal written in the test. The default
  // "1" is true for each row and counts the whole table.
  int64_t rows(std::string_view where = "1") {
    return *q_->query_one<int64_t>(ctx_,
                                   fmt::format("SELECT count(*) FROM requests WHERE {}", where));
  }
  // A stored request, as an earlier ask left it.
  int64_t stored(int64_t user, std::string_view type, int64_t tmdb, std::string_view seasons,
                 std::string_view status) {
    // Writes past the service, so no rule of ask() applies and no event is published. This allows
    // states that asking would not produce, such as several requests by one person for the same
    // title.
    auto r = q_->create_request(ctx_, {.user_id = user,
                                       .media_type = type,
                                       .tmdb_id = tmdb,
                                       .title = "Earlier",
                                       .seasons = seasons});
    EXPECT_TRUE(r);
    // The row is created without naming a status, so the wanted one is set in a second step.
    EXPECT_TRUE(q_->set_request_status(ctx_, status, std::nullopt, std::nullopt, r->id));
    return r->id;
  }
  // Events published since the last call, as "topic user status".
  std::vector<std::string> events() {
    // Reading empties the queue. A test that wants just the events of its next step must call this
    // first, even if it throws the answer away.
    std::vector<std::string> out;
    while (auto e = sub_.try_next()) {
      const auto& p = e->payload();
      std::string status;
      // Not all payloads carry a status (a changed problem has only its id), so a missing one
      // becomes empty text.
      if (p.is_object() && p.as_object().contains("status"))
        status = std::string(p.as_object().at("status").as_string());
      // -1 stands for an event without an audience; otherwise the number is the user it is
      // addressed to.
      out.push_back(fmt::format("{} {} {}", e->type, e->to ? e->to->user_id : -1, status));
    }
    return out;
  }

  // The order of these members matters: they are destroyed from the last to the first, so service_
  // goes before the clock, bus, store and TMDB client it was given, and the subscription goes
  // before its bus.
  tmdb::FakeTmdb fake_tmdb_;
  std::unique_ptr<tmdb::Client> tmdb_;
  std::shared_ptr<const settings::SecretBox> box_;
  std::unique_ptr<settings::Store> store_;
  events::Bus bus_;
  events::Subscription sub_;
  // Stands still unless a test advances it, so which episodes count as aired does not depend on
  // the day the tests run.
  vc::testing::FakeClock clock_;  // 2026-03-05
  std::unique_ptr<Service> service_;
  int64_t movies_lib_ = 0, tv_lib_ = 0;
  int64_t ada_ = 0, bo_ = 0, boss_ = 0;
};

// One table for how an ask meets the title's earlier requests: it joins an own request, returns
// someone else's, or makes a new one for what is left. Both apps are connected so that neither
// kind of title is refused as not set up.
TEST_F(RequestsTest, AskWalksTheTitlesRequests) {
  apps::FakeApps sonarr({.app = "sonarr"});
  apps::FakeApps radarr({.app = "radarr"});
  connect(sonarr, tv_lib_);
  connect(radarr, movies_lib_);
  // A request that is in the table before the ask; the seasons are the stored JSON text.
  struct Existing {
    int64_t* user;
    std::string_view seasons, status;
  };
  // Fields up to ask are the input; created and those after it are the expected answer, with rows
  // as the size of the whole table afterwards.
  struct Case {
    std::string_view name;
    int64_t* who;
    bool admin;
    std::string_view approval;
    std::string_view type;
    std::vector<Existing> existing;
    std::vector<int64_t> ask;
    bool created;
    std::string_view status;
    // The seasons of the answered request, not of the ask. A new request holds just the uncovered
    // ones, while an existing one is answered with its full list.
    std::vector<int64_t> seasons;
    bool mine;
    int64_t rows;
  };
  // Pending and approved requests cover their seasons; declined and failed ones don't. Take "own
  // approved not extended by a person": [0,1] is approved and {1,2} is asked, so 1 is covered and
  // 2 goes into a new pending row. Extending the approved row would let season 2 through without
  // an admin. With approval "everyone" that concern is gone, and the same kind of row grows to
  // [1,2].
  const Case cases[] = {
      {"new, sorted and unique",
       &ada_,
       false,
       "admins",
       "tv",
       {},
       {2, 1, 2},
       true,
       "pending",
       {1, 2},
       true,
       1},
      {"own pending extended",
       &ada_,
       false,
       "admins",
       "tv",
       {{&ada_, "[1]", "pending"}},
       {1, 2},
       false,
       "pending",
       {1, 2},
       true,
       1},
      {"someone else's pending leaves a season",
       &ada_,
       false,
       "admins",
       "tv",
       {{&bo_, "[1]", "pending"}},
       {1, 2},
       true,
       "pending",
       {2},
       true,
       2},
      {"someone else's covers it all",
       &ada_,
       false,
       "admins",
       "tv",
       {{&bo_, "[1,2]", "pending"}},
       {1},
       false,
       "pending",
       {1, 2},
       false,
       1},
      {"own approved not extended by a person",
       &ada_,
       false,
       "admins",
       "tv",
       {{&ada_, "[0,1]", "approved"}},
       {1, 2},
       true,
       "pending",
       {2},
       true,
       2},
      {"own approved already holds it",
       &ada_,
       false,
       "admins",
       "tv",
       {{&ada_, "[0,1]", "approved"}},
       {1},
       false,
       "approved",
       {0, 1},
       true,
       1},
      {"declined and failed are passed over",
       &ada_,
       false,
       "admins",
       "tv",
       {{&ada_, "[1]", "declined"}, {&bo_, "[1]", "failed"}},
       {1},
       true,
       "pending",
       {1},
       true,
       3},
      {"an admin's goes through",
       &boss_,
       true,
       "admins",
       "tv",
       {},
       {1},
       true,
       "approved",
       {1},
       true,
       1},
      {"everyone's goes through",
       &ada_,
       false,
       "everyone",
       "tv",
       {},
       {2},
       true,
       "approved",
       {2},
       true,
       1},
      {"own approved extended while everyone may",
       &ada_,
       false,
       "everyone",
       "tv",
       {{&ada_, "[1]", "approved"}},
       {1, 2},
       false,
       "approved",
       {1, 2},
       true,
       1},
      {"a movie asked for by someone else",
       &ada_,
       false,
       "admins",
       "movie",
       {{&bo_, "[]", "pending"}},
       {},
       false,
       "pending",
       {},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and rows() counts the whole table, so leftovers would both
    // change the count and cover seasons.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM requests"));
    ASSERT_TRUE(service_->set_approval(ctx_, c.approval));
    const int64_t tmdb = c.type == "tv" ? 1399 : 348;
    // Stored in the order listed, so a later entry has the higher id.
    for (const auto& e : c.existing) stored(*e.user, c.type, tmdb, e.seasons, e.status);
    auto asked = service_->ask(ctx_, who(*c.who, c.admin), c.type, tmdb, c.ask);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(asked->created, c.created);
    EXPECT_EQ(asked->request.status, c.status);
    EXPECT_EQ(asked->request.seasons, c.seasons);
    EXPECT_EQ(asked->request.mine, c.mine);
    EXPECT_EQ(rows(), c.rows);
    // Rows from stored() are titled "Earlier", so the title and year from TMDB are checked just
    // for requests that ask() created.
    if (c.created) {
      EXPECT_EQ(asked->request.title, c.type == "tv" ? "Dragon Throne" : "Alien");
      EXPECT_EQ(asked->request.year, c.type == "tv" ? 2011 : 1979);
    }
  }
}

// Each refusal must come before the first write. The row count and the event check after the calls
// cover them all together.
TEST_F(RequestsTest, AskRefusesBeforeStoringAnything) {
  apps::FakeApps sonarr({.app = "sonarr"});
  const Person ada = who(ada_);
  // Asks as a person without admin rights and returns the refusal's text, or empty text if the ask
  // went through, which then fails the comparison as well.
  auto message = [&](std::string_view type, int64_t tmdb, std::vector<int64_t> seasons) {
    auto r = service_->ask(ctx_, ada, type, tmdb, std::move(seasons));
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(message("tv", 1399, {1}), "requests for shows aren't set up on this server");
  // With Sonarr alone connected, shows become possible and movies stay refused: the setup is
  // judged per kind of title.
  connect(sonarr, tv_lib_);
  EXPECT_EQ(message("movie", 348, {}), "requests for movies aren't set up on this server");
  // One unknown season refuses the whole ask; season 1 is not requested on its own.
  EXPECT_EQ(message("tv", 1399, {1, 9}), "Dragon Throne has no season 9");
  // For a show an empty list is an error, whereas a movie is always asked for with an empty list.
  EXPECT_EQ(message("tv", 1399, {}), "pick at least one season");
  EXPECT_EQ(message("tv", 777, {1}), "TMDB has no such item");
  // A show whose asked seasons are all held.
  const db::Show dt = show(tv_lib_, 1399, "Dragon Throne");
  // Season 1 gets one episode, aired in 2011 and with a file, so nothing aired is missing and the
  // season counts as held.
  const db::Season s1 = season(dt.id, 1);
  link_episode(episode(s1, 1, "", "2011-04-17").id, file(tv_lib_, "/t/dt/1.mkv").id);
  EXPECT_EQ(message("tv", 1399, {1}), "it's in your library already");
  // Checked after all the refusals above, so a row or event left by any one of them fails here.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(events().empty());

  auto keyless = make();
  keyless->configure(nullptr, nullptr);
  // Loading brings in the stored Sonarr connection, so shows are set up in this service too and
  // the refusal is about TMDB.
  ASSERT_TRUE(keyless->load(ctx_));
  auto r = keyless->ask(ctx_, ada, "tv", 1399, {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this server has no TMDB key");
}

// A season is held when one library has files for all its aired episodes and has at least one
// file. Episodes still to come don't count against it, but a season with no file at all is not
// held just because nothing has aired.
TEST_F(RequestsTest, ShowsAreHeldOnlyWhenEveryAskedSeasonHasItsAiredEpisodes) {
  const db::Show dt = show(tv_lib_, 1399, "Dragon Throne");
  const db::Season s1 = season(dt.id, 1);  // two aired, one has a file
  const db::Season s2 = season(dt.id, 2);  // not aired yet, one with a file
  const db::Season s3 = season(dt.id, 3);  // nothing aired, no file
  link_episode(episode(s1, 1, "", "2026-01-01").id, file(tv_lib_, "/t/1.mkv").id);
  // Falls on the clock's own day and has no file, so this library's season 1 is incomplete.
  episode(s1, 2, "", "2026-03-05");
  link_episode(episode(s2, 1, "", "2026-09-01").id, file(tv_lib_, "/t/2.mkv").id);
  episode(s3, 1, "", "2027-01-01");
  // The same show in another library holds all of season 1.
  const int64_t other = library("tv", "/t2");
  const db::Show copy = show(other, 1399, "Dragon Throne");
  // This copy is complete for season 1, which makes the season held although the first library
  // lacks an episode.
  const db::Season c1 = season(copy.id, 1);
  link_episode(episode(c1, 1, "", "2026-01-01").id, file(other, "/t2/1.mkv").id);
  link_episode(episode(c1, 2, "", "2026-03-05").id, file(other, "/t2/2.mkv").id);
  struct Case {
    std::vector<int64_t> seasons;
    bool held;
  };
  // {1,2} is held with season 1 complete in one library and season 2 in the other: seasons are
  // judged one by one. {1,3} fails because of 3 alone, {4} does not exist, and an empty list is
  // never taken as held.
  const Case cases[] = {{{1}, true},     {{2}, true},  {{1, 2}, true}, {{3}, false},
                        {{1, 3}, false}, {{4}, false}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.seasons, ",")));
    auto held = service_->in_library(ctx_, "tv", 1399, c.seasons);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.held);
  }
}

// An admin's ask is approved and carried out within the same call, so the app's record of calls
// can be checked right after it. A movie the app lacks is looked up and added; one it has is set
// to monitored and searched for.
TEST_F(RequestsTest, CarryingOutAddsOrMonitorsAndSearches) {
  apps::FakeApps empty({.app = "radarr", .empty = true});
  connect(empty, movies_lib_, "Empty");
  auto added = service_->ask(ctx_, who(boss_, true), "movie", 348, {});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->request.status, "approved");
  EXPECT_EQ(empty.requests("GET", "/api/v3/movie/lookup/tmdb").size(), 1u);
  EXPECT_EQ(empty.requests("POST", "/api/v3/movie").size(), 1u);
  auto row = q_->get_request(ctx_, added->request.id);
  ASSERT_TRUE(row);
  // The admin who asked is stored as the one who decided, and the connection that took the request
  // is stored with it.
  EXPECT_EQ(row->decided_by, boss_);
  EXPECT_EQ(row->integration_id, std::optional<int64_t>(1));

  // Two Radarrs that hold the movie: the lower id is told.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM requests"));
  apps::FakeApps hd({.app = "radarr"});
  apps::FakeApps uhd({.app = "radarr"});
  // Takes the empty app away, so the two Radarrs that already hold the movie are the ones to
  // choose between.
  ASSERT_TRUE(service_->remove(ctx_, 1));
  // Connected first and therefore given the lower id, which is what decides between two that both
  // hold the movie.
  const int64_t first = connect(hd, movies_lib_, "HD");
  connect(uhd, movies_lib_, "4K");
  auto told = service_->ask(ctx_, who(boss_, true), "movie", 348, {});
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_EQ(told->request.status, "approved");
  ASSERT_EQ(hd.requests("PUT", "/api/v3/movie/editor").size(), 1u);
  EXPECT_NE(hd.requests("PUT", "/api/v3/movie/editor")[0].body.find("\"monitored\":true"),
            std::string::npos);
  // Monitoring alone does not start a search for a movie already in Radarr, so a search command
  // has to follow.
  const auto searched = hd.requests("POST", "/api/v3/command");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_NE(searched[0].body.find("MoviesSearch"), std::string::npos);
  // The other Radarr must stay untouched, or the movie would be fetched twice.
  EXPECT_TRUE(uhd.requests("PUT", "/api/v3/movie/editor").empty());
  EXPECT_EQ(q_->get_request(ctx_, told->request.id)->integration_id, first);
}

// An app's failure ends in the request's status and note and not in an error from decide(), so an
// admin can see the reason and approve again.
TEST_F(RequestsTest, AFailingAppFailsTheRequestAndApprovingAgainRetries) {
  apps::FakeApps sonarr({.app = "sonarr"});
  connect(sonarr, tv_lib_);
  // The scripted answer is used up by one call; after it the fake answers normally, which is why
  // the second approval works.
  sonarr.script("/api/v3/command", {{.status = 500, .body = R"({"message":"indexers are down"})"}});
  auto asked = service_->ask(ctx_, who(ada_), "tv", 1399, {2, 1});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->request.status, "pending");
  auto failed = service_->decide(ctx_, who(boss_, true), asked->request.id, true, "");
  // The decision itself succeeded even though Sonarr did not, so the result holds a request whose
  // status is "failed".
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_NE(failed->note.find("indexers are down"), std::string::npos) << failed->note;
  // mine is worked out for the person calling, here the admin, and not for the one who asked.
  EXPECT_FALSE(failed->mine);
  // The seasons were monitored before the first search failed.
  EXPECT_EQ(sonarr.requests("POST", "/api/v3/command").size(), 1u);

  auto again = service_->decide(ctx_, who(boss_, true), asked->request.id, true, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, "approved");
  // The old failure text must go, or an approved request would still show why it once failed.
  EXPECT_EQ(again->note, "");
  // One search per season, ascending.
  const auto commands = sonarr.requests("POST", "/api/v3/command");
  // One command from the failed try, which stopped at its first season, and two from the retry.
  // The ask was {2,1}, yet season 1 is searched first because the seasons are stored sorted.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_NE(commands[1].body.find("\"seasonNumber\":1"), std::string::npos);
  EXPECT_NE(commands[2].body.find("\"seasonNumber\":2"), std::string::npos);
  // One event for each status reached, addressed to the person who asked although the admin made
  // the changes.
  EXPECT_EQ(events(),
            (std::vector<std::string>{fmt::format("requests.changed {} pending", ada_),
                                      fmt::format("requests.changed {} failed", ada_),
                                      fmt::format("requests.changed {} approved", ada_)}));
}

// Sonarr identifies shows by their TheTVDB ID, and this Sonarr is empty, so the show would have to
// be added. Without the ID the request fails before any add is sent, and ask() still returns the
// stored request with the reason in its note.
TEST_F(RequestsTest, AShowWithoutTvdbIdFailsWithTheReason) {
  apps::FakeApps sonarr({.app = "sonarr", .empty = true});
  connect(sonarr, tv_lib_);
  fake_tmdb_.set("/tv/1399/external_ids", R"({"id":1399,"tvdb_id":null})");
  auto asked = service_->ask(ctx_, who(boss_, true), "tv", 1399, {1});
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->request.status, "failed");
  EXPECT_EQ(asked->request.note, "TMDB has no TheTVDB ID for this show, which Sonarr needs");
  EXPECT_TRUE(sonarr.requests("POST", "/api/v3/series").empty());
}

// Pending and failed both count as waiting; the other three statuses refuse a decision and a
// cancellation.
TEST_F(RequestsTest, DecideAndCancelOnlyWaitingRequests) {
  const Person ada = who(ada_), bo = who(bo_), boss = who(boss_, true);
  struct Case {
    std::string_view status;
    std::string decide;  // the refusal; empty: allowed
    std::string cancel;
  };
  const Case cases[] = {
      {"pending", "", ""},
      {"failed", "", ""},
      {"approved", "this request is approved already",
       "only a request that is waiting can be cancelled"},
      {"declined", "this request is declined already",
       "only a request that is waiting can be cancelled"},
      {"available", "this request is available already",
       "only a request that is waiting can be cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Two rows per case, because declining the first would leave it in a final status and no
    // longer open to cancelling.
    const int64_t id = stored(ada_, "movie", 348, "[]", c.status);
    auto d = service_->decide(ctx_, boss, id, false, "  ");
    // Success is mapped to empty text, so one comparison covers both the allowed and the refused
    // cases.
    EXPECT_EQ(d ? std::string() : d.error().message(), c.decide);
    if (d) {
      EXPECT_EQ(d->status, "declined");
      EXPECT_FALSE(q_->get_request(ctx_, id)->note) << "a blank note is none";
    }
    const int64_t other = stored(ada_, "movie", 348, "[]", c.status);
    // Runs before the asker's own cancel and for each status: a stranger gets "not found" and
    // never learns what state the request is in.
    EXPECT_TRUE(service_->cancel(ctx_, bo, other).error().is(kNotFound)) << "not bo's";
    auto st = service_->cancel(ctx_, ada, other);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.cancel);
  }
  EXPECT_TRUE(service_->decide(ctx_, boss, 999, true, "").error().is(kNotFound));
  // An admin's cancel of an unknown id gives the same error as an unknown id in decide().
  EXPECT_TRUE(service_->cancel(ctx_, boss, 999).error().is(kNotFound));
  const int64_t kept = stored(ada_, "movie", 348, "[]", "pending");
  auto declined = service_->decide(ctx_, boss, kept, false, " not now ");
  ASSERT_TRUE(declined);
  // The note is trimmed before it is stored and answered.
  EXPECT_EQ(declined->note, "not now");
}

// Reading the lists also settles them: a request whose title now has a file becomes "available"
// during the read, and its asker is told.
TEST_F(RequestsTest, ReadsSettleAndTheInboxWaitsInOrder) {
  // The ids rise in this order, so an inbox sorted by id alone would start with the approved
  // request and fail the check below.
  const int64_t approved = stored(ada_, "movie", 679, "[]", "approved");
  const int64_t failed = stored(bo_, "movie", 680, "[]", "failed");
  const int64_t pending = stored(bo_, "movie", 681, "[]", "pending");
  const int64_t arrives = stored(ada_, "movie", 348, "[]", "pending");
  const int64_t second = stored(ada_, "movie", 682, "[]", "pending");
  // The file arrives after the request was stored, and nothing tells the service; the next read
  // has to notice it.
  const db::Movie alien = movie_with_file(movies_lib_, 348, "Alien");
  auto inbox = service_->open(ctx_, who(boss_, true));
  ASSERT_TRUE(inbox);
  std::vector<int64_t> ids;
  for (const auto& r : *inbox) ids.push_back(r.id);
  // Waiting requests come first and oldest first, then failed, then approved. The one that settled
  // during this call is left out.
  EXPECT_EQ(ids, (std::vector<int64_t>{pending, second, failed, approved}));
  EXPECT_EQ(q_->get_request(ctx_, arrives)->status, "available");
  EXPECT_EQ(events(),
            (std::vector<std::string>{fmt::format("requests.changed {} available", ada_)}));
  // A person's own list is newest first and keeps settled requests: 682, then 348, then 679. Index
  // 1 is therefore the movie that arrived, now with the library's id for it.
  auto mine = service_->mine(ctx_, who(ada_));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ((*mine)[1].status, "available");
  EXPECT_EQ((*mine)[1].movie_id, alien.id);
  // The stored status is already "available", so a second read changes nothing and must not tell
  // the asker again.
  EXPECT_TRUE(events().empty()) << "settled once";
}

// Looking for an existing request and storing a new one must act as a single step; otherwise both
// threads could find nothing and each store a row. Several rounds give the threads more chances to
// overlap.
TEST_F(RequestsTest, TwoAsksAtOnceMakeOneRequest) {
  apps::FakeApps radarr({.app = "radarr"});
  connect(radarr, movies_lib_);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM requests"));
    // Holds both threads until each has started, so the asks run as close together as possible.
    std::latch go(2);
    // Filled with a failure beforehand, so a slot that was never written fails the check. Each
    // thread writes its own slot, and the slots are read after the joins, so no lock is needed.
    std::vector<Result<Asked>> got(2, fail(Error(ErrorKind::Internal, "not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = service_->ask(ctx_, who(i == 0 ? ada_ : bo_), "movie", 348, {});
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(rows(), 1);
    // Exactly one ask created the request; the other is answered with the same id and created set
    // to false.
    EXPECT_NE(got[0]->created, got[1]->created);
    EXPECT_EQ(got[0]->request.id, got[1]->request.id);
  }
}

// Anything but the exact stored word "everyone" means "admins", including no value at all, so an
// odd setting never opens approval up.
TEST_F(RequestsTest, ApprovalIsEveryoneOnlyWhenStoredSo) {
  EXPECT_EQ(service_->approval(ctx_), "admins");
  // Written straight to the store because set_approval() checks its value.
  ASSERT_TRUE(store_->set(ctx_, kApprovalKey, "Everyone"));
  EXPECT_EQ(service_->approval(ctx_), "admins");
  ASSERT_TRUE(service_->set_approval(ctx_, "everyone"));
  EXPECT_EQ(service_->approval(ctx_), "everyone");
  auto bad = service_->set_approval(ctx_, "nobody");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "approval is admins or everyone");
  // The refused value must not have replaced the earlier one.
  EXPECT_EQ(service_->approval(ctx_), "everyone");
}

// Follows reports from being made to being resolved, with titles looked up from the library and
// details taken from the file.
TEST_F(RequestsTest, ProblemsAreDescribedListedAndResolvedOnce) {
  const db::Show dt = show(tv_lib_, 1399, "Dragon Throne");
  const db::Season s1 = season(dt.id, 1);
  const db::Episode titled = episode(s1, 5, "The Wolf");
  const db::Episode bare = episode(s1, 6, "");
  // An episode without a title drops that part, so the report reads "Dragon Throne · S01E06" with
  // no separator left at the end.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET title = '' WHERE id = ?", bare.id));
  db::MediaFile f = file(tv_lib_, "/t/dt/S01E05.mkv", "", 2160);
  // The codecs are written directly to the row so that the details line has known parts to show.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE media_files SET video_codec = 'hevc', audio_codec = 'eac3' "
                       "WHERE id = ?",
                       f.id));
  link_episode(titled.id, f.id);
  const db::Movie alien = movie_with_file(movies_lib_, 348, "Alien");
  const Person ada = who(ada_);

  auto with_file = service_->report(ctx_, ada, "episode", titled.id, f.id, "video", "  blocky ");
  ASSERT_TRUE(with_file) << with_file.error().message();
  EXPECT_EQ(with_file->title, "Dragon Throne · S01E05 · The Wolf");
  EXPECT_EQ(with_file->details, "S01E05.mkv · HEVC · EAC3 · 2160p");
  EXPECT_EQ(with_file->note, "blocky");
  EXPECT_EQ(with_file->file_id, f.id);
  EXPECT_EQ(with_file->show_id, dt.id);
  EXPECT_EQ(with_file->season, 1);
  EXPECT_EQ(with_file->reported_by, "ada");
  // File 0 means the person named no file, so there are no details to give. A note of spaces
  // counts as empty.
  auto plain = service_->report(ctx_, ada, "episode", bare.id, 0, "audio", "   ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "Dragon Throne · S01E06");
  EXPECT_EQ(plain->details, "");
  EXPECT_EQ(plain->note, "");

  struct Refusal {
    std::string_view type;
    int64_t item, file;
    std::string want;
  };
  // A named file has to exist and be linked to the reported item. The second and third rows use a
  // real file that belongs to another episode, so existence alone is not enough.
  const Refusal refusals[] = {
      {"episode", titled.id, 9999, "no such file"},
      {"movie", alien.id, f.id, "that file is not this item's"},
      {"episode", bare.id, f.id, "that file is not this item's"},
      {"movie", 9999, 0, "no such movie"},
      {"episode", 9999, 0, "no such episode"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.want);
    auto got = service_->report(ctx_, ada, r.type, r.item, r.file, "other", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
    // An unknown item is bad input to report() and so Invalid, unlike the "not found" that
    // decide() or resolve() give for an unknown id.
    EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
  }
  // The two accepted reports; none of the five refused ones was stored.
  EXPECT_EQ(service_->open_problems(ctx_), 2);

  // A movie reported, then gone from the library.
  auto gone = service_->report(ctx_, ada, "movie", alien.id, 0, "subtitles", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->title, "Alien");
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM movies WHERE id = ?", alien.id));
  // Titles are looked up when the list is read, so the report outlives its movie and shows a
  // placeholder. The list runs from the oldest report to the newest.
  auto listed = service_->problems(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, with_file->id);
  EXPECT_EQ((*listed)[2].title, "(no longer in the library)");

  EXPECT_TRUE(service_->resolve(ctx_, who(boss_, true), plain->id));
  // Resolving again is "not found", the same as an id that never existed, so two admins can't both
  // close one report.
  EXPECT_TRUE(service_->resolve(ctx_, who(boss_, true), plain->id).error().is(kNotFound));
  EXPECT_TRUE(service_->resolve(ctx_, who(boss_, true), 9999).error().is(kNotFound));
  // Admins only: an audience naming nobody, neither private nor anywhere.
  auto seen = bus_.subscribe();
  // The new subscription starts empty, so the next event it yields belongs to this call and not to
  // the reports made earlier.
  ASSERT_TRUE(service_->resolve(ctx_, who(boss_, true), gone->id));
  auto e = seen.try_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kProblemsChanged);
  ASSERT_TRUE(e->to);
  EXPECT_EQ(*e->to, events::Audience{});
  // The person who made the report is not told; the admin is.
  EXPECT_TRUE(e->For(boss_, true, true));
  EXPECT_FALSE(e->For(ada_, false, true));
}

// After something is deleted from the library, open requests must not stay behind and bring it
// back. A request that names other seasons too loses just the deleted one; a request with nothing
// left is cancelled with a note.
TEST_F(RequestsTest, ADeleteClosesOrTrimsTheItemsOpenRequests) {
  const Person boss = who(boss_, true);
  struct Case {
    std::string_view name;
    DeleteTarget target;
    // Counts trimmed requests as well as cancelled ones.
    int64_t closed;
    // Each stored request afterwards, as "status seasons note".
    std::vector<std::string> after;
  };
  // Deleting an episode of season 2 takes the whole season out: [1,2] shrinks to [1] and stays
  // pending without a note, and the approved [2] is cancelled. Declined and available requests are
  // left alone in both cases. The failed one counts as open, but it names season 3, so only the
  // deletion of the whole show reaches it.
  const Case cases[] = {
      {"an episode of season 2",
       {.kind = "episode", .tmdb_id = 1399, .season = 2, .episode = 5},
       2,
       {"pending [1] ", "cancelled [2] Deleted from the library by boss", "declined [2] ",
        "available [2] ", "failed [3] "}},
      {"the whole show",
       {.kind = "show", .tmdb_id = 1399},
       3,
       {"cancelled [1,2] Deleted from the library by boss",
        "cancelled [2] Deleted from the library by boss", "declined [2] ", "available [2] ",
        "cancelled [3] Deleted from the library by boss"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM requests"));
    std::vector<int64_t> ids = {
        stored(ada_, "tv", 1399, "[1,2]", "pending"), stored(bo_, "tv", 1399, "[2]", "approved"),
        stored(bo_, "tv", 1399, "[2]", "declined"), stored(bo_, "tv", 1399, "[2]", "available"),
        stored(ada_, "tv", 1399, "[3]", "failed")};
    (void)events();
    // The expected count also equals the number of events checked below, one per changed request.
    EXPECT_EQ(service_->close_requests(ctx_, boss, c.target), c.closed);
    std::vector<std::string> after;
    for (int64_t id : ids) {
      auto r = q_->get_request(ctx_, id);
      ASSERT_TRUE(r);
      // The seasons are compared as stored JSON text, so the trimmed list has to be written back
      // in the same form.
      after.push_back(fmt::format("{} {} {}", r->status, r->seasons, r->note.value_or("")));
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(events().size(), static_cast<size_t>(c.closed)) << "each change told its asker";
  }
  // A movie has no seasons to trim, so its request is cancelled. With an empty name for the person
  // who deleted it, the note leaves out the "by" part.
  const int64_t movie = stored(ada_, "movie", 348, "[]", "pending");
  EXPECT_EQ(
      service_->close_requests(ctx_, {.id = 0, .name = ""}, {.kind = "movie", .tmdb_id = 348}), 1);
  EXPECT_EQ(q_->get_request(ctx_, movie)->note, "Deleted from the library");
}

// Works like the approval setting but under its own key: the stored word must match exactly, and a
// refused value leaves the old one in place.
TEST_F(RequestsTest, DeleteAccessIsEveryoneOnlyWhenStoredSo) {
  EXPECT_EQ(service_->delete_access(ctx_), "admins");
  ASSERT_TRUE(store_->set(ctx_, kDeleteAccessKey, "EVERYONE"));
  EXPECT_EQ(service_->delete_access(ctx_), "admins");
  ASSERT_TRUE(service_->set_delete_access(ctx_, "everyone"));
  EXPECT_EQ(service_->delete_access(ctx_), "everyone");
  auto bad = service_->set_delete_access(ctx_, "nobody");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "access is admins or everyone");
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
  EXPECT_EQ(service_->delete_access(ctx_), "everyone");
}

// Adds a connected Seerr to the base setup. From then on asking, listing and cancelling go through
// it, and each person's Seerr link decides what they may do.
class SeerrRequestsTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // The address is given with a slash at its end on purpose: links built from it later must not
    // contain a double slash.
    ASSERT_TRUE(service_->create_connection(
        ctx_, "seerr", {.name = "Seerr", .url = seerr_.base_url() + "/", .api_key = "key"}));
    link(ada_, 2);   // Alice: may request both kinds, waits for approval
    link(bo_, 7);    // a user Seerr does not list
    link(boss_, 1);  // Seerr's admin
  }
  void link(int64_t user, int64_t seerr_user) {
    // Takes the Seerr user first and this server's user second. It writes the database directly
    // because link_seerr_user() refuses a user Seerr does not list, which bo's case needs.
    ASSERT_TRUE(q_->set_user_seerr_user(ctx_, seerr_user, user));
  }
  apps::FakeApps seerr_{{.app = "seerr"}};
};

// Rights come from the linked Seerr user. A link to a user Seerr does not list counts as no link
// once the users are known.
TEST_F(SeerrRequestsTest, AccessFollowsTheLinkedUsersBits) {
  struct Case {
    int64_t* who;
    SeerrAccess want;
  };
  const Case cases[] = {
      {&boss_, {.linked = true, .movies = true, .shows = true, .needs_approval = false}},
      {&ada_, {.linked = true, .movies = true, .shows = true, .needs_approval = true}},
      {&bo_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.who);
    const SeerrAccess got = service_->seerr_access(ctx_, who(*c.who));
    EXPECT_EQ(got.linked, c.want.linked);
    EXPECT_EQ(got.movies, c.want.movies);
    EXPECT_EQ(got.shows, c.want.shows);
    EXPECT_EQ(got.needs_approval, c.want.needs_approval);
  }
  // Before a refresh lists the users, a link is taken at its word.
  auto fresh = make();
  // Loading reads the stored connection without fetching Seerr's users. Until they are known a
  // link can't be checked, so even bo's is accepted here, with full rights and no approval needed.
  ASSERT_TRUE(fresh->load(ctx_));
  const SeerrAccess early = fresh->seerr_access(ctx_, who(bo_));
  EXPECT_TRUE(early.linked && early.movies && early.shows && !early.needs_approval);

  auto unknown = service_->link_seerr_user(ctx_, ada_, 42);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Seerr has no user 42");
  // The refused change keeps the earlier link.
  EXPECT_EQ(q_->get_user(ctx_, ada_)->seerr_user_id, 2);
  // Removing a link needs no answer from Seerr, while setting one has to check that the user
  // exists.
  seerr_.stop();
  EXPECT_TRUE(service_->link_seerr_user(ctx_, ada_, std::nullopt)) << "removed while Seerr is down";
  EXPECT_FALSE(q_->get_user(ctx_, ada_)->seerr_user_id);
}

// With Seerr connected the request is made there in the name of the linked user, and no row is
// stored here.
TEST_F(SeerrRequestsTest, AskingGoesToSeerrAsTheLinkedUser) {
  auto unlinked = service_->ask(ctx_, who(bo_), "movie", 949, {});
  ASSERT_FALSE(unlinked);
  EXPECT_TRUE(is_refused(unlinked.error()));
  EXPECT_TRUE(unlinked.error().message().starts_with("Your account isn't linked to a Seerr user"));
  auto refused_ask = service_->ask(ctx_, who(ada_), "movie", apps::FakeApps::kRefusedTmdb, {});
  ASSERT_FALSE(refused_ask);
  // This refusal comes from Seerr itself and keeps its status, unlike the one above, which is made
  // before anything is sent.
  EXPECT_EQ(refused_ask.error().as<AppFailure>()->status, 409);

  auto heat = service_->ask(ctx_, who(ada_), "movie", 949, {});
  ASSERT_TRUE(heat) << heat.error().message();
  EXPECT_TRUE(heat->created);
  EXPECT_EQ(heat->request.status, "pending");
  EXPECT_TRUE(heat->request.mine);
  EXPECT_EQ(heat->request.title, "Heat");
  EXPECT_EQ(heat->request.year, 1995);
  auto got = service_->ask(ctx_, who(boss_, true), "tv", 1399, {2, 1, 2});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->request.status, "approved");
  const auto sent = seerr_.requests("POST", "/api/v1/request");
  // Four asks but three posts: bo's never reached Seerr. The order is the refused title, Heat and
  // then the show, so index 2 is the admin's.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].api_user, std::to_string(1));
  // The seasons are sorted and made unique before sending, so {2,1,2} goes out as [1,2].
  EXPECT_NE(sent[2].body.find("\"seasons\":[1,2]"), std::string::npos) << sent[2].body;
  EXPECT_EQ(rows(), 0) << "nothing is kept here";

  auto mine = service_->mine(ctx_, who(ada_));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, heat->request.id);
  // Without a usable link the list is empty and not an error.
  EXPECT_TRUE(service_->mine(ctx_, who(bo_))->empty());
  EXPECT_TRUE(service_->cancel(ctx_, who(bo_), heat->request.id).error().is(kNotFound));
  EXPECT_TRUE(service_->cancel(ctx_, who(ada_), heat->request.id));
  // The first cancel removed it from Seerr, so there is nothing left to find.
  EXPECT_TRUE(service_->cancel(ctx_, who(ada_), heat->request.id).error().is(kNotFound));
}

TEST_F(SeerrRequestsTest, ATitlesRequestsHideFourKAndShowSeerrsStatus) {
  // Three requests for one movie: number 1 is 4K and must be hidden, number 2 is the oldest, and
  // number 3 is Alice's, the user ada is linked to. What remains is 3 and then 2, newest first by
  // creation time and not in the order sent.
  seerr_.script(
      "/api/v1/movie/949",
      {{.body = R"({"id":949,"title":"Heat","releaseDate":"1995-12-15","mediaInfo":{"id":12,)"
                R"("tmdbId":949,"mediaType":"movie","status":3,"requests":[)"
                R"({"id":1,"status":1,"is4k":true,"createdAt":"2024-06-03T00:00:00Z",)"
                R"("requestedBy":{"id":2,"displayName":"Alice"}},)"
                R"({"id":2,"status":5,"is4k":false,"createdAt":"2024-06-01T00:00:00Z",)"
                R"("requestedBy":{"id":0,"displayName":"Nobody"}},)"
                R"({"id":3,"status":1,"is4k":false,"createdAt":"2024-06-02T00:00:00Z",)"
                R"("requestedBy":{"id":2,"displayName":"Alice"}}]}})"}});
  const auto states = service_->for_media(ctx_, who(ada_), "movie", 949);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].id, 3);
  EXPECT_EQ(states[0].status, "pending");
  EXPECT_TRUE(states[0].mine);
  // Status 5 on a request reads as "available", whatever the title's own status is; the title's
  // here is 3.
  EXPECT_EQ(states[1].status, "available");
  EXPECT_FALSE(states[1].mine) << "a requesting user of id 0 is nobody's";
  // Cached: Seerr is asked once a minute.
  (void)service_->for_media(ctx_, who(ada_), "movie", 949);
  EXPECT_EQ(seerr_.requests("GET", "/api/v1/movie/949").size(), 1u);
  // Just past the minute the answer is kept for, so the next call has to ask Seerr again.
  clock_.advance(std::chrono::seconds(61));
  // Seerr's answer now (its fixture) has no record of the title.
  EXPECT_TRUE(service_->for_media(ctx_, who(bo_), "movie", 949).empty());
  EXPECT_EQ(seerr_.requests("GET", "/api/v1/movie/949").size(), 2u);
}

TEST_F(SeerrRequestsTest, InboxLinksSeerrsPageAndForgetClearsItsRecord) {
  auto inbox = service_->seerr_inbox(ctx_);
  ASSERT_TRUE(inbox);
  // The page's address is the one Seerr reports for itself, not the address of the connection,
  // since people may reach Seerr by another name than this server does.
  EXPECT_EQ(inbox->requests_url, "http://seerr.example/requests?filter=pending");
  // A present 0 means that Seerr answered with nothing waiting; an absent value would mean it did
  // not answer in time.
  EXPECT_EQ(inbox->pending, 0);

  // Removing the show's record affects all its seasons, so when a season is named the Sonarr scan
  // is started as well, letting Seerr learn again what is still there.
  ASSERT_TRUE(service_->seerr_forget(ctx_, "tv", 1399, {2}));
  EXPECT_EQ(seerr_.requests("DELETE", "/api/v1/media/11").size(), 1u);
  EXPECT_EQ(seerr_.requests("POST", "/api/v1/settings/jobs/sonarr-scan/run").size(), 1u);
  // Having nothing to forget is a success: one title is known without a record, the other is
  // unknown to Seerr.
  ASSERT_TRUE(service_->seerr_forget(ctx_, "movie", 949, {})) << "Seerr has no record";
  ASSERT_TRUE(service_->seerr_forget(ctx_, "movie", 77, {})) << "Seerr does not know it";
  EXPECT_EQ(seerr_.requests("DELETE", "/api/v1/media/11").size(), 1u);
}

TEST_F(SeerrRequestsTest, ADeleteTellsSeerrWithTheSeasonOfASeasonOrEpisode) {
  const Person boss = who(boss_, true);
  // A new service that has not called load() has no connections, although one is stored in the
  // database.
  EXPECT_FALSE(make()->tell_seerr(ctx_, boss, {.kind = "movie", .tmdb_id = 348}))
      << "a service without connections has no Seerr to tell";
  auto told = service_->tell_seerr(ctx_, boss, {.kind = "season", .tmdb_id = 1399, .season = 2});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->connection, "Seerr");
  EXPECT_EQ(told->error, "");
  // The season of the deleted item is passed on, which is what starts the scan.
  EXPECT_EQ(seerr_.requests("POST", "/api/v1/settings/jobs/sonarr-scan/run").size(), 1u);
  auto movie = service_->tell_seerr(ctx_, boss, {.kind = "movie", .tmdb_id = 348});
  ASSERT_TRUE(movie);
  EXPECT_EQ(seerr_.requests("DELETE", "/api/v1/media/10").size(), 1u);
  EXPECT_EQ(seerr_.requests("POST", "/api/v1/settings/jobs/sonarr-scan/run").size(), 1u)
      << "no scan after a whole movie";
  seerr_.script("/api/v1/movie/348", {{.status = 500, .body = R"({"message":"db locked"})"}});
  auto failed = service_->tell_seerr(ctx_, boss, {.kind = "movie", .tmdb_id = 348});
  // A failure still gives a value: the result says which connection was told and what went wrong,
  // while no value means there is no Seerr.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->error.empty());
  // The connection's name has its own field, so the error text must not repeat it in front.
  EXPECT_FALSE(failed->error.starts_with("seerr: ")) << failed->error;
}

// The address Seerr reports ends up as a link in the admins' inbox, so one that is not a web
// address is dropped and the connection's own address is used.
TEST_F(SeerrRequestsTest, AnAddressThatIsNoWebPageIsNeverLinked) {
  seerr_.script(
      "/api/v1/settings/public",
      {{.body = R"j({"applicationTitle":"Seerr","applicationUrl":"javascript:alert(1)"})j"}});
  // The reported address is read on a refresh, so the scripted answer has no effect until this
  // call.
  service_->refresh(ctx_, service_->list()[0].id);
  auto inbox = service_->seerr_inbox(ctx_);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->requests_url, seerr_.base_url() + "/requests?filter=pending");
}

// A report goes to Seerr when the title has a record there and the reporter is linked; if either
// is missing, the report is kept in this server's inbox.
TEST_F(SeerrRequestsTest, AReportBecomesAnIssueOnlyForATitleSeerrKnows) {
  const db::Movie alien = movie_with_file(movies_lib_, 348, "Alien");
  const db::Movie heat = movie_with_file(movies_lib_, 949, "Heat");
  auto issue = service_->report(ctx_, who(ada_), "movie", alien.id, 0, "video", "");
  ASSERT_TRUE(issue) << issue.error().message();
  // Id 0 marks a report that has no row here; Seerr's issue number takes its place.
  EXPECT_EQ(issue->id, 0);
  EXPECT_GT(issue->seerr_issue_id, 0);
  const auto sent = seerr_.requests("POST", "/api/v1/issue");
  ASSERT_EQ(sent.size(), 1u);
  // The body is JSON, so the line break appears as a backslash and an n, hence the doubled
  // backslash here.
  EXPECT_NE(sent[0].body.find("Problem with the picture\\nReported in VellumCast."),
            std::string::npos)
      << sent[0].body;
  EXPECT_EQ(service_->open_problems(ctx_), 0);
  auto local = service_->report(ctx_, who(ada_), "movie", heat.id, 0, "video", "");
  ASSERT_TRUE(local);
  EXPECT_GT(local->id, 0);
  // Seerr knows this title, but bo's link doesn't hold, so the report is kept here and not lost.
  auto unlinked = service_->report(ctx_, who(bo_), "movie", alien.id, 0, "audio", "");
  ASSERT_TRUE(unlinked);
  EXPECT_GT(unlinked->id, 0);
  EXPECT_EQ(service_->open_problems(ctx_), 2);
}

}  // namespace
}  // namespace vc::integrations
