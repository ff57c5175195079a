/*
 * Drives the list routes end to end: requests go through the router's handler, with a database, an
 * event bus, a fake TMDB server and a hand-moved clock behind it. Tests seed rows straight into
 * the table or create lists over HTTP, then compare the status, the JSON or refusal words, the
 * stored rows and the published events. Events are drained when read, so a second look in the same
 * test sees what came after the first. One test leaves the routes aside and sorts and filters
 * entries in plain vectors.
 */
#include "api/lists/media_list_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "lists/service.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using testing::Deps;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Two accounts and two libraries are enough for the permission rules: ana is an ordinary user and
// boss an admin, while films_ and shows_ give one library of either media type. Ids and tokens are
// filled in by SetUp, so they mean nothing before it has run.
class MediaListRoutes : public testing::SignedInFrame {
 protected:
  // The base SetUp has to run first, as the dependencies and the database handle used below come
  // from it. The same bus and TMDB client go to both the frame and the list service, so a test
  // sees what either of them does.
  void SetUp() override {
    SignedInFrame::SetUp();
    Deps d = deps();
    d.bus = &bus_;
    d.tmdb = tmdb_.get();
    // A list service over the test's TMDB, bus and clock, without a
    // refresh loop.
    d.lists = std::make_shared<lists::Service>(
        *q_, lists::ServiceOptions{.tmdb = tmdb_.get(),
                                   .bus = &bus_,
                                   .changed = lists::lists_changed_publisher(&bus_),
                                   .clock = &clock_});
    // The dependencies are moved into the frame, so whatever the routes need must be set on d
    // before this point.
    frame_ = New(std::move(d));
    ana_ = account("ana", false, ana_token_);
    boss_ = account("boss", true, boss_token_);
    films_ = library("movie", "Films");
    shows_ = library("tv", "Shows");
    // Subscribing comes last so that creating the accounts and libraries can't leave events in a
    // test's first published().
    sub_ = bus_.subscribe();
  }

  // Sends one request as the holder of the token. It builds its own request and writes to no
  // member of the fixture, which lets the concurrency test call it from ten threads. Extra
  // headers, such as X-View-As, are added after the usual ones.
  Sent send(const std::string& method, const std::string& target, const std::string& token,
            std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = method, .target = target, .body = std::move(body)};
    r.headers = {{"Authorization", "Bearer " + token}};
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }
  // A wrong status is recorded with the body but doesn't stop the test. A body that isn't an
  // object becomes an empty one, so a later at() throws and ends the test there.
  json::object ok(const Sent& s, int status = 200) {
    EXPECT_EQ(s.status, status) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object{};
  }
  // Falls back to the raw body when there is no detail, so a failed comparison still shows what
  // the server answered.
  static std::string detail(const Sent& s) {
    return s.json().is_object() && s.json().as_object().contains("detail")
               ? std::string(s.json().as_object().at("detail").as_string())
               : s.body;
  }
  // A list row written straight to the table.
  int64_t row(std::optional<int64_t> owner, std::string_view kind, std::string_view media_type,
              std::string_view params = "{}", std::string_view name = "L") {
    // Going past the routes means no checks, no fetch and no event, and it allows kinds such as
    // tonight, watchlist and import. A null owner makes a household list, shown to everyone.
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, params, "
        "media_type) VALUES (?, ?, 'home', ?, ?, ?, ?) RETURNING id",
        owner, owner, name, kind, params, media_type);
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id ? *id : 0;
  }
  // Takes every waiting event off the subscription and writes it as text. An event for one person
  // ends in " to <user id>"; one for the household has no ending, so the strings also check the
  // audience.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto e = sub_.try_next())
      out.push_back(e->type + " " + json::serialize(e->payload()) +
                    (e->to && e->to->private_ ? fmt::format(" to {}", e->to->user_id) : ""));
    return out;
  }
  // The reference is sent with spaces around it on purpose, as " 1 ", so that a test can see it
  // stored as "1". Doubled braces are fmt's way of writing a single one.
  static std::string tmdb_list_body(std::string_view extra = "") {
    return fmt::format(R"({{"name":"Favourites","mediaType":"all","screen":"home",)"
                       R"("source":{{"kind":"tmdb","chart":"list","ref":" 1 "}}{}}})",
                       extra);
  }

  // Declaration order matters from here on. The fake server comes before the client because the
  // client's initializer asks it for its address, and the bus before its subscription and the
  // frame. Destruction runs the other way, so the frame goes before the things it points to.
  tmdb::FakeTmdb fake_;
  // The tiny backoff keeps retries after scripted failures from slowing the tests.
  std::unique_ptr<tmdb::Client> tmdb_ = tmdb::Client::new_with(
      {.key = "secret-key", .base_url = fake_.base_url(), .backoff = std::chrono::microseconds(1)});
  events::Bus bus_;
  events::Subscription sub_;
  Frame frame_;
  std::string ana_token_, boss_token_;
  int64_t ana_ = 0, boss_ = 0, films_ = 0, shows_ = 0;
};

// Every case must be refused with exact words as well as a status, since people read these
// sentences. The seeded lists cover the kinds and owners with rules of their own, and the checks
// after the loop show that the refusals left nothing behind.
TEST_F(MediaListRoutes, RefusalsInTheirWords) {
  const int64_t household = row(std::nullopt, "tmdb", "movie", R"({"chart":"popular"})");
  const int64_t own = row(ana_, "tmdb", "movie", R"({"chart":"popular"})");
  const int64_t bosses = row(boss_, "tmdb", "movie", R"({"chart":"popular"})");
  const int64_t tonight = row(ana_, "tonight", "all");
  const int64_t watchlist = row(ana_, "watchlist", "all");
  const int64_t imported = row(ana_, "import", "all", R"({"format":"lines"})");
  const int64_t shelf = row(ana_, "library", "movie", fmt::format(R"({{"libraryId":{}}})", films_));
  // The extra text is pasted in after the source object, so it must begin with a comma, as in
  // ,"shared":true.
  const auto create = [](std::string_view name, std::string_view media, std::string_view screen,
                         std::string_view source, std::string_view extra = "") {
    return fmt::format(R"({{"name":"{}","mediaType":"{}","screen":"{}","source":{}{}}})", name,
                       media, screen, source, extra);
  };
  const std::string chart = R"({"kind":"tmdb","chart":"popular"})";
  struct Case {
    std::string method, target, token, body;
    int status;
    std::string detail;
  };
  const std::string a = ana_token_, b = boss_token_;
  const std::string tonight_words =
      "Tonight is turned on and off with its own switch, and its picks are made for you";
  // Another person's list answers 404 in the same words as an id that doesn't exist, so the reply
  // doesn't reveal that it is there. A household list is visible to ana, so changing it answers
  // 403 instead. A source can also be refused for its type: own holds movies, so pointing it at
  // the Shows library would turn it into a TV list.
  const std::vector<Case> cases = {
      {"POST", "/api/lists", a, create("  ", "movie", "home", chart), 422, "give the list a name"},
      {"POST", "/api/lists", a, create("N", "movie", "home", chart, R"(,"shared":true)"), 403,
       "only admins can make lists for everyone"},
      {"POST", "/api/lists", a, create("N", "movie", "sofa", chart), 422,
       "a screen is home or library-<id>"},
      {"POST", "/api/lists", a, create("N", "movie", "library-9999", chart), 422,
       "there is no such library to show the list on"},
      {"POST", "/api/lists", a, create("N", "movie", fmt::format("library-{}", shows_), chart), 422,
       "a list on the Shows library's screen holds TV shows"},
      {"POST", "/api/lists", a, create("N", "all", "home", R"({"kind":"library"})"), 422,
       "choose a library"},
      {"POST", "/api/lists", a,
       create("N", "all", "home", R"({"kind":"library","libraryId":9999})"), 422,
       "there is no such library to filter"},
      {"POST", "/api/lists", a,
       create("N", "all", fmt::format("library-{}", films_),
              fmt::format(R"({{"kind":"library","libraryId":{}}})", shows_)),
       422, "a list on this screen filters a library of its type"},
      {"POST", "/api/lists", a, create("N", "all", "home", chart), 422,
       "Choose movies or TV shows for TMDB's popular chart"},
      {"POST", "/api/lists", a, create("N", "all", "home", R"({"kind":"mdblist","ref":"a/b"})"),
       422, "An admin can add an MDBList key in Settings \u203a Lists"},
      {"GET", fmt::format("/api/lists/{}", bosses), a, "", 404, "list not found"},
      {"GET", "/api/lists/99999", a, "", 404, "list not found"},
      {"PATCH", fmt::format("/api/lists/{}", bosses), a, R"({"name":"Mine"})", 404,
       "list not found"},
      {"PATCH", fmt::format("/api/lists/{}", household), a, R"({"name":"Mine"})", 403,
       "only an admin can change the household's lists"},
      {"DELETE", fmt::format("/api/lists/{}", household), a, "", 403,
       "only an admin can change the household's lists"},
      {"PATCH", fmt::format("/api/lists/{}", own), a, R"({"shared":false})", 403,
       "only admins can share lists with everyone"},
      {"PATCH", fmt::format("/api/lists/{}", own), a, R"({"name":" "})", 422,
       "give the list a name"},
      {"PATCH", fmt::format("/api/lists/{}", own), a,
       R"({"source":{"kind":"tmdb","chart":"on-the-air"}})", 422,
       "TMDB's on the air chart is of TV shows"},
      {"PATCH", fmt::format("/api/lists/{}", own), a,
       fmt::format(R"({{"source":{{"kind":"library","libraryId":{}}}}})", shows_), 422,
       "a list's media type can't change: make a new list"},
      {"PATCH", fmt::format("/api/lists/{}", imported), a, R"({"source":{"kind":"tmdb"}})", 422,
       "an import's titles can't be changed: make a new list"},
      {"PATCH", fmt::format("/api/lists/{}", watchlist), a, R"({"name":"W"})", 422,
       "A watchlist is changed from its own page."},
      {"POST", fmt::format("/api/lists/{}/refresh", watchlist), a, "", 422,
       "A watchlist is changed from its own page."},
      {"POST", fmt::format("/api/lists/{}/refresh", imported), a, "", 422,
       "imports and library lists are not fetched"},
      {"POST", fmt::format("/api/lists/{}/refresh", shelf), a, "", 422,
       "imports and library lists are not fetched"},
      {"PATCH", fmt::format("/api/lists/{}", tonight), a, R"({"name":"T"})", 422, tonight_words},
      {"DELETE", fmt::format("/api/lists/{}", tonight), a, "", 422, tonight_words},
      {"POST", fmt::format("/api/lists/{}/refresh", tonight), a, "", 422, tonight_words},
      // Seeing the server as someone else: not even one's own list.
      {"GET", fmt::format("/api/lists/{}", bosses), b, "", 404, "list not found"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.body));
    // The case sent with X-View-As is picked by its position at the end of the table, so new cases
    // must go before it. There boss asks for a list boss owns while seeing the server as ana, and
    // gets 404.
    const bool seeing = i + 1 == cases.size();
    const Sent s = seeing
                       ? send(c.method, c.target, b, c.body, {{"X-View-As", std::to_string(ana_)}})
                       : send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
  }
  // Seven is the number of rows seeded at the top. The count catches a stray create or delete; a
  // change that slipped through would leave it alone, which is why the events are checked too.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_lists"), 7)
      << "no refusal made or deleted a list";
  EXPECT_EQ(published(), std::vector<std::string>{});
}

// The rows go in as H, W, Shelf, Tonight and Boss's, so the expected order is the route's own and
// not that of insertion. Boss's must be missing for ana because it belongs to somebody else.
TEST_F(MediaListRoutes, ListingShowsOwnListsThenTheHouseholdsButNeverTonight) {
  const int64_t household = row(std::nullopt, "tmdb", "movie", R"({"chart":"popular"})", "H");
  const int64_t watchlist = row(ana_, "watchlist", "all", "{}", "W");
  const int64_t own =
      row(ana_, "library", "movie", fmt::format(R"({{"libraryId":{}}})", films_), "Shelf");
  const int64_t tonight = row(ana_, "tonight", "all", "{}", "Tonight");
  row(boss_, "tmdb", "movie", R"({"chart":"popular"})", "Boss's");
  const auto names = [](const json::object& o) {
    std::vector<std::string> out;
    for (const auto& l : o.at("items").as_array())
      out.push_back(fmt::format("{} {} {}", l.at("name").as_string(), l.at("owner").as_string(),
                                l.at("canEdit").as_bool()));
    return out;
  };
  EXPECT_EQ(names(ok(send("GET", "/api/lists", ana_token_))),
            (std::vector<std::string>{"Shelf me true", "W me true", "H everyone false"}));
  // An admin seeing as ana gets neither ana's lists nor the admin's own, but can still edit the
  // household's.
  EXPECT_EQ(
      names(ok(send("GET", "/api/lists", boss_token_, "", {{"X-View-As", std::to_string(ana_)}}))),
      (std::vector<std::string>{"H everyone true"}))
      << "seeing as someone: the household's lists only";

  // Tonight is left out of the listing yet can be read by its id. Even its owner gets canEdit
  // false, in line with the refusals to rename, delete or refresh it.
  const json::object t = ok(send("GET", fmt::format("/api/lists/{}", tonight), ana_token_));
  EXPECT_EQ(t.at("source").at("kind"), json::value("tonight"));
  EXPECT_EQ(t.at("sourceName"), json::value("AI"));
  EXPECT_EQ(t.at("canEdit"), json::value(false));
  // A library list filters what the server already has and is not fetched, so it carries no next
  // fetch time.
  const json::object s = ok(send("GET", fmt::format("/api/lists/{}", own), ana_token_));
  EXPECT_EQ(s.at("sourceName"), json::value("your library"));
  EXPECT_FALSE(s.contains("nextFetchAt"));
  EXPECT_EQ(s.at("removeWatched"), json::value(false));
  EXPECT_TRUE(ok(send("GET", fmt::format("/api/lists/{}", household), boss_token_))
                  .at("canEdit")
                  .as_bool());
  // Deleting is the exception for a watchlist: renaming and refreshing one through these routes
  // are refused.
  EXPECT_EQ(send("DELETE", fmt::format("/api/lists/{}", watchlist), ana_token_).status, 204)
      << "a watchlist may be deleted here";
}

TEST_F(MediaListRoutes, MakingATmdbListFetchesItAtOnceAndTellsItsOwner) {
  // The fetch happens within the request, so the 201 reply already carries the entry count and
  // fetch times, with no waiting or second request.
  const json::object made = ok(send("POST", "/api/lists", ana_token_, tmdb_list_body()), 201);
  EXPECT_EQ(made.at("owner"), json::value("me"));
  EXPECT_EQ(made.at("limit"), json::value(50));
  EXPECT_EQ(made.at("source").at("ref"), json::value("1")) << "the reference is trimmed";
  EXPECT_EQ(made.at("sourceName"), json::value("TMDB"));
  EXPECT_EQ(made.at("sourceUrl"), json::value("https://www.themoviedb.org/list/1"));
  // The fake's list 1 names three titles; one has no media type, which
  // the TMDB client skips.
  EXPECT_EQ(made.at("entries"), json::value(2));
  EXPECT_EQ(made.at("inLibrary"), json::value(0));
  EXPECT_TRUE(made.contains("fetchedAt"));
  EXPECT_TRUE(made.contains("nextFetchAt"));
  const int64_t id = made.at("id").as_int64();
  // One event, addressed to ana alone, because the list is personal.
  EXPECT_EQ(published(), std::vector<std::string>{
                             fmt::format(R"(lists.changed {{"listId":{}}} to {})", id, ana_)});
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM media_list_entries WHERE list_id = ?", id),
            2);

  // A fetch that fails stores nothing.
  fake_.script("/list/2", {tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500),
                           tmdb::FakeTmdb::problem(500)});
  // Three failures are queued because the client repeats a failed request, and a shorter run could
  // let a retry succeed. A create whose first fetch fails answers 502.
  const Sent failed = send("POST", "/api/lists", ana_token_,
                           R"({"name":"F","mediaType":"all","screen":"home",)"
                           R"("source":{"kind":"tmdb","chart":"list","ref":"2"}})");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(detail(failed), "Couldn't fetch the list; it is tried again later");
  // The one list left is the first one made, so the failed create didn't leave an empty list
  // behind.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_lists"), 1);
}

// Two limits are tried in turn: 25 lists for one person, then 200 for the server. Both answer 409,
// with words that name the number reached.
TEST_F(MediaListRoutes, RoomForTwentyFiveOwnListsAndTwoHundredOnTheServer) {
  for (int i = 0; i < 25; ++i) row(ana_, "tmdb", "movie");
  // These two bring ana to 27 rows, yet the refusal below still speaks of 25 lists.
  row(ana_, "watchlist", "all");
  row(ana_, "tonight", "all");
  // A library source needs no fetch, so nothing but the limits can stop these creates. The extra
  // text must begin with a comma.
  const auto body = [&](std::string_view extra) {
    return fmt::format(R"({{"name":"Shelf","mediaType":"all","screen":"home",)"
                       R"("source":{{"kind":"library","libraryId":{}}}{}}})",
                       films_, extra);
  };
  const Sent full = send("POST", "/api/lists", ana_token_, body(""));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(detail(full),
            "you have 25 lists, the most one person may make; delete one to make another");
  // With 25 lists boss has no room for another personal one, but a shared list belongs to the
  // household and isn't held to that limit.
  for (int i = 0; i < 25; ++i) row(boss_, "tmdb", "movie");
  const json::object shared =
      ok(send("POST", "/api/lists", boss_token_, body(R"(,"shared":true)")), 201);
  EXPECT_EQ(shared.at("owner"), json::value("everyone"));
  EXPECT_EQ(shared.at("mediaType"), json::value("movie")) << "the filtered library's type";

  // The recursion starts at 1 and stops at 149, so it adds 149 household lists. With ana's 25,
  // boss's 25 and the shared one just made, that is exactly 200, leaving aside the watchlist and
  // Tonight.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "149) INSERT INTO media_lists (screen, name, source_kind, media_type) "
                       "SELECT 'home', 'x', 'tmdb', 'movie' FROM n"));
  const Sent server_full = send("POST", "/api/lists", boss_token_, body(R"(,"shared":true)"));
  EXPECT_EQ(server_full.status, 409);
  EXPECT_EQ(detail(server_full),
            "this server has 200 lists, the most it keeps; delete one to make another");
}

// Ana has room for just one more list, so counting and inserting must act as one step. If two
// requests could both read 24 before either inserted, more than one would get through.
TEST_F(MediaListRoutes, TenCreatesAtOnceFromAPersonWithTwentyFourListsMakeOne) {
  for (int i = 0; i < 24; ++i) row(ana_, "tmdb", "movie");
  const std::string body = fmt::format(R"({{"name":"Shelf","mediaType":"movie","screen":"home",)"
                                       R"("source":{{"kind":"library","libraryId":{}}}}})",
                                       films_);
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<int> statuses(10);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all ten requests
    // before the statuses are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i)
      threads.emplace_back(
          [&, i] { statuses[i] = send("POST", "/api/lists", ana_token_, body).status; });
  }
  // One 201 and nine 409s account for all ten, so no request failed in another way, such as on a
  // busy database.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 9);
  // The table is counted too, as the replies alone wouldn't show an extra row.
  EXPECT_EQ(*q_->count_owned_media_lists(ctx_, ana_), 25);
}

// Sharing takes a list from one person and gives it to the household, so both have something to
// reload.
TEST_F(MediaListRoutes, SharingMovesAListAndTellsBothAudiences) {
  const int64_t id = row(boss_, "tmdb", "movie", R"({"chart":"popular"})");
  const json::object moved =
      ok(send("PATCH", fmt::format("/api/lists/{}", id), boss_token_, R"({"shared":true})"));
  EXPECT_EQ(moved.at("owner"), json::value("everyone"));
  // The household's event comes first and the former owner's private one second; the comparison is
  // sensitive to that order.
  EXPECT_EQ(published(), (std::vector<std::string>{
                             fmt::format(R"(lists.changed {{"listId":{}}})", id),
                             fmt::format(R"(lists.changed {{"listId":{}}} to {})", id, boss_)}));
  // The sharing events were drained above, so only the rename's event is left to count. The list
  // has no personal owner by now, hence one event and not two.
  ok(send("PATCH", fmt::format("/api/lists/{}", id), boss_token_, R"({"name":"Renamed"})"));
  EXPECT_EQ(published().size(), 1u) << "a rename tells the household once";
}

TEST_F(MediaListRoutes, ChangingToALibrarySourceDropsTheFetchedEntries) {
  // The list is made for movies so that it can move to the Films library later; a library of the
  // other type would be refused as a change of media type.
  const json::object made = ok(send("POST", "/api/lists", ana_token_,
                                    R"({"name":"F","mediaType":"movie","screen":"home",)"
                                    R"("source":{"kind":"tmdb","chart":"popular"}})"),
                               201);
  const int64_t id = made.at("id").as_int64();
  ASSERT_TRUE(made.contains("sourceUrl"));
  // Creating the list has already made requests to the fake, so the next check compares against
  // this count and not against zero.
  const size_t asked = fake_.requests().size();
  // A new list starts with a limit of 50, so this PATCH sets the value it already has.
  ok(send("PATCH", fmt::format("/api/lists/{}", id), ana_token_, R"({"limit":50})"));
  EXPECT_EQ(fake_.requests().size(), asked) << "the same limit fetches nothing";

  const json::object shelf = ok(send(
      "PATCH", fmt::format("/api/lists/{}", id), ana_token_,
      fmt::format(R"({{"source":{{"kind":"library","libraryId":{},"sort":"title"}}}})", films_)));
  EXPECT_EQ(shelf.at("source").at("kind"), json::value("library"));
  EXPECT_FALSE(shelf.contains("sourceUrl"));
  EXPECT_FALSE(shelf.contains("nextFetchAt"));
  // Titles of a library list are not kept as entries, so those fetched from the chart must go or
  // they would linger under the new source.
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM media_list_entries WHERE list_id = ?", id),
            0);
  // The row is read as well as the JSON, because the reply could leave out a time that is still
  // stored.
  EXPECT_FALSE(q_->get_media_list(ctx_, id)->next_fetch_at.has_value());
}

// Making a list fetches it but doesn't start the ten-minute wait: the first refresh below is
// accepted although the clock hasn't moved.
TEST_F(MediaListRoutes, ARefreshIsSpacedTenMinutesAndAFailedOneKeepsItsEntries) {
  const int64_t id =
      ok(send("POST", "/api/lists", ana_token_, tmdb_list_body()), 201).at("id").as_int64();
  fake_.script("/list/1", {tmdb::FakeTmdb::problem(503), tmdb::FakeTmdb::problem(503),
                           tmdb::FakeTmdb::problem(503)});
  // Unlike a failed create, a failed refresh answers 200 and reports the trouble in the list's
  // error field, since there is still a list to show.
  const json::object failed =
      ok(send("POST", fmt::format("/api/lists/{}/refresh", id), ana_token_));
  EXPECT_EQ(failed.at("error"), json::value("Couldn't fetch the list; it is tried again later"));
  EXPECT_EQ(failed.at("entries"), json::value(2)) << "the last good entries stay";
  // A failed refresh counts towards the spacing too. The test's clock stands still, so the whole
  // wait remains: 10m0s in the words and 600 seconds in Retry-After.
  const Sent again = send("POST", fmt::format("/api/lists/{}/refresh", id), ana_token_);
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(detail(again), "this list was refreshed a moment ago; try again in 10m0s");
  EXPECT_EQ(again.headers.get("Retry-After"), "600");
  // Exactly ten minutes is enough; the limit is not one tick more. The scripted failures are used
  // up by now, so this fetch succeeds and clears the error.
  clock_.advance(std::chrono::minutes(10));
  const json::object good = ok(send("POST", fmt::format("/api/lists/{}/refresh", id), ana_token_));
  EXPECT_FALSE(good.contains("error"));
}

TEST_F(MediaListRoutes, SourcesSayWhatCanBeUsedNow) {
  const json::object s = ok(send("GET", "/api/list-sources", ana_token_));
  std::vector<std::string> kinds;
  // Joined as kind, name, ready and reason. A source without a reason leaves the space at the end,
  // which the expected strings keep.
  for (const auto& k : s.at("sources").as_array())
    kinds.push_back(fmt::format(
        "{} {} {} {}", k.at("kind").as_string(), k.at("name").as_string(), k.at("ready").as_bool(),
        k.as_object().contains("reason") ? k.at("reason").as_string() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "tmdb TMDB true ",
                       "mdblist MDBList false An admin can add an MDBList key in Settings \u203a "
                       "Lists",
                       "library Your library true ", "import An import true "}));
  EXPECT_EQ(json::serialize(s.at("movieGenres")),
            R"([{"id":28,"name":"Action"},{"id":27,"name":"Horror"}])");
  EXPECT_EQ(s.at("maxLists"), json::value(25));
  // The reply is ignored; this request is here so the count below can show that the second one
  // didn't ask TMDB again.
  ok(send("GET", "/api/list-sources", ana_token_));
  size_t genre_asks = 0;
  for (const auto& r : fake_.requests())
    if (r.path == "/genre/movie/list") ++genre_asks;
  EXPECT_EQ(genre_asks, 1u) << "genres are cached";

  // Without libraries the library source needs a reason. It is read at index 2, its place in the
  // order checked above: tmdb, mdblist, library, import.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM libraries"));
  tmdb_->set_api_key("");
  const json::object bare = ok(send("GET", "/api/list-sources", ana_token_));
  EXPECT_EQ(bare.at("sources").at(2).at("reason"), json::value("Add a library first"));
  // The movie genres were cached a moment ago, yet they aren't served after the key is changed.
  EXPECT_EQ(json::serialize(bare.at("movieGenres")), "[]");
  EXPECT_EQ(json::serialize(bare.at("tvGenres")), "[]");
}

TEST(MediaListEntries, SortsAreStableAndUndatedTitlesComeLast) {
  // A year of 0 stands for an undated title. Without a release date the item stays unset, so
  // sorting has just the year to go by.
  const auto entry = [](int64_t rank, std::string title, int64_t year, std::string release = "") {
    catalogue::MediaListEntry e{
        .rank = rank, .media_type = "movie", .title = std::move(title), .year = year};
    // The title was moved into e above, so the item copies it from there and not from the emptied
    // parameter.
    if (!release.empty())
      e.item = catalogue::BrowseItem{
          .kind = "movie", .id = rank, .title = e.title, .release_date = std::move(release)};
    return e;
  };
  const std::vector<catalogue::MediaListEntry> list = {
      entry(1, "Zulu", 0),   entry(2, "The Abyss", 1989, "1989-08-09"), entry(3, "alien", 1979),
      entry(4, "Brazil", 0), entry(5, "Aliens", 1986, "1986-07-18"),    entry(6, "Alien", 1979),
  };
  struct Case {
    std::string sort;
    std::vector<int64_t> ranks;
  };
  // By title the keys run abyss, alien, alien, aliens, brazil, zulu, which gives 2, 3, 6, 5, 4, 1;
  // ranks 3 and 6 tie and stay in that order. By release, 1989-08-09 beats 1986-07-18, which beats
  // the two bare 1979s, and the undated 1 and 4 follow in list order.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5, 6}},
      {"added", {1, 2, 3, 4, 5, 6}},
      // Without its article and case, equal keys keeping their order.
      {"title", {2, 3, 6, 5, 4, 1}},
      // Full dates and bare years compare as text, newest first; undated last.
      {"released", {2, 5, 3, 6, 1, 4}},
  };
  const catalogue::TitleOrder order;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    // Sorting works in place, so each case starts from a fresh copy. Otherwise ties would depend
    // on the sort before it.
    std::vector<catalogue::MediaListEntry> got = list;
    sort_entries(got, c.sort, order);
    std::vector<int64_t> ranks;
    for (const auto& e : got) ranks.push_back(e.rank);
    EXPECT_EQ(ranks, c.ranks);
  }
  // This also works in place. All six entries are movies, so asking for TV leaves none.
  std::vector<catalogue::MediaListEntry> shows = list;
  entries_of_type(shows, "tv");
  EXPECT_TRUE(shows.empty());
}

TEST_F(MediaListRoutes, TheEntriesPageSortsFiltersAndPages) {
  const int64_t id = row(ana_, "tmdb", "all", R"({"chart":"trending-day"})");
  // The fourth entry has neither a TMDB id nor a year, which makes it the one shown as not found
  // and the last by release. Writing ?1 throughout lets the id be bound once for all four rows.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title, "
                       "year) VALUES (?1, 1, 'movie', 348, 'Alien', 1979), "
                       "(?1, 2, 'movie', 679, 'Aliens', 1986), (?1, 3, 'tv', 1399, 'Dragon "
                       "Throne', 2011), (?1, 4, 'movie', NULL, 'Lost Film', NULL)",
                       id));
  // Gives one line for each entry and a closing line with the paging numbers, so one comparison
  // covers both.
  const auto titles = [&](const std::string& query) {
    const json::object page =
        ok(send("GET", fmt::format("/api/lists/{}/entries{}", id, query), ana_token_));
    std::vector<std::string> out;
    for (const auto& e : page.at("items").as_array())
      out.push_back(fmt::format("{} {}{}", e.at("rank").as_int64(), e.at("title").as_string(),
                                e.at("found").as_bool() ? "" : " (not found)"));
    out.push_back(fmt::format("total {} limit {} offset {}", page.at("total").as_int64(),
                              page.at("limit").as_int64(), page.at("offset").as_int64()));
    return out;
  };
  EXPECT_EQ(titles(""),
            (std::vector<std::string>{"1 Alien", "2 Aliens", "3 Dragon Throne",
                                      "4 Lost Film (not found)", "total 4 limit 100 offset 0"}));
  // The rank shown is the stored one, not the position on the page, so it still tells the source's
  // order after sorting.
  EXPECT_EQ(titles("?sort=released"),
            (std::vector<std::string>{"3 Dragon Throne", "2 Aliens", "1 Alien",
                                      "4 Lost Film (not found)", "total 4 limit 100 offset 0"}));
  EXPECT_EQ(titles("?mediaType=tv"),
            (std::vector<std::string>{"3 Dragon Throne", "total 1 limit 100 offset 0"}));
  // The total is counted after the type filter but before paging: 1 for TV above, but still 4 here
  // although the page holds one entry.
  EXPECT_EQ(titles("?limit=1&offset=1"),
            (std::vector<std::string>{"2 Aliens", "total 4 limit 1 offset 1"}));
  // An offset past the end is not an error; it gives an empty page with the true total.
  EXPECT_EQ(titles("?offset=9"), (std::vector<std::string>{"total 4 limit 100 offset 9"}));
  // Being an admin doesn't open someone else's personal list; it is 404 here as well.
  EXPECT_EQ(send("GET", fmt::format("/api/lists/{}/entries", id), boss_token_).status, 404)
      << "another person's list";
}

}  // namespace
}  // namespace vc::api
