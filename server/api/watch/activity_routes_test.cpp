/*
 * Sends requests straight to the router's handler and checks who may read whose plays, what the
 * export and deletion do, and what is answered when the tracker or the transcoder is off. The
 * fixture holds an admin, a plain user and two films; finished plays are written by SQL, so the
 * history tests need no play to run through the tracker. The token, the remote address and an
 * optional view-as header together decide who the reader is. Tests that need other dependencies
 * build a new frame before they send, because requests go to whichever frame the fixture holds at
 * that moment.
 */
#include "api/watch/activity_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "activity/tracker.h"
#include "api/signed_in_frame.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "base/json.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "http/http.h"
#include "playback/sessions/manager.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using std::chrono::minutes;
using testing::TestRequest;

class ActivityRoutes : public testing::SignedInFrame {
 protected:
  // The zone is fixed first, so that everything built afterwards works out days in UTC. Otherwise
  // the stored local days and the date in the export's file name would depend on the machine
  // running the tests.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    SignedInFrame::SetUp();
    tracker_ = std::make_unique<activity::Tracker>(
        activity::TrackerOptions{.queries = *q_, .clock = &clock_});
    admin_ = account("ada", true, admin_token_);
    bob_ = account("bob", false, bob_token_);
    const int64_t lib = library("movie", "/m");
    dune_ = movie_with_file(lib, 438631, "Dune");
    alien_ = movie_with_file(lib, 348, "Alien");
    Deps d = deps();
    d.activity = tracker_.get();
    frame_ = New(std::move(d));
  }

  // Calling this twice for one film keeps the row and replaces its title. The conflict branch is
  // an update because RETURNING then yields the id on both paths; DO NOTHING would return no row.
  // The title needn't be the film's own, which the export test uses.
  int64_t history_item(const db::Movie& m, std::string title) {
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO history_items (item_type, item_id, movie_id, title) VALUES ('movie', ?, ?, "
        "?) ON CONFLICT (item_type, item_id) DO UPDATE SET title = excluded.title RETURNING id",
        m.id, m.id, title);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // A finished play of its own group.
  int64_t play(int64_t user, int64_t item, Time started, int64_t played_ms = 60'000) {
    const std::string from = db::format_time(started);
    const std::string to = db::format_time(started.add(std::chrono::milliseconds(played_ms)));
    // The user's name is copied from users, so an unknown user id inserts nothing. Placeholders
    // bind in order: item, start, stop, last seen, played time, the start again for local_day,
    // played time again for the group, and the user. Stop is start plus played time, so these
    // plays have no pauses.
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO plays (public_id, user_id, user_name, history_item_id, item_type, state, "
        "started_at, stopped_at, last_seen_at, played_ms, mode, ip, network, local_day, "
        "local_hour, local_weekday, group_latest, group_played_ms, duration_ms) "
        "SELECT lower(hex(randomblob(8))), u.id, u.name, ?, 'movie', 'stopped', ?, ?, ?, ?, "
        "'direct', '203.0.113.5', 'remote', substr(?, 1, 10), 0, 0, 1, ?, 7200000 "
        "FROM users u WHERE u.id = ? RETURNING id",
        item, from, to, to, played_ms, from, played_ms, user);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // The id is known only after the insert, so the group is set in a second statement. The play's
    // id is then its group's id as well, and tests use the returned number as group_id.
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE plays SET group_id = id WHERE id = ?", id.value_or(0)).has_value());
    return id.value_or(0);
  }

  // The request is a copy, so the headers added here don't reach the caller's. With no view_as the
  // header is left out, not sent empty.
  testing::Sent send(TestRequest r, const std::string& token, std::string view_as = "") {
    r.headers.push_back({"Authorization", "Bearer " + token});
    if (!view_as.empty()) r.headers.push_back({"X-View-As", view_as});
    return testing::run(frame_.router->handler(), r);
  }

  // Names keep the order of the page, so comparing them checks the sorting as well as the people.
  std::vector<std::string> users_of(const testing::Sent& s) {
    std::vector<std::string> out;
    auto v = json::parse(s.body);
    if (!v) return out;
    for (const auto& row : v->as_object().at("items").as_array())
      out.emplace_back(row.as_object().at("user").as_object().at("name").as_string());
    return out;
  }

  // Declared before frame_, which holds a plain pointer to it: members are destroyed in reverse,
  // so the tracker outlives the frame.
  std::unique_ptr<activity::Tracker> tracker_;
  std::string admin_token_, bob_token_;
  int64_t admin_ = 0, bob_ = 0;
  db::Movie dune_, alien_;
  Frame frame_;
};

TEST_F(ActivityRoutes, WhoReadsWhoseHistoryAndActivity) {
  const int64_t dune = history_item(dune_, "Dune");
  const Time t = clock_.now().add(-minutes(90));
  play(admin_, dune, t);
  // Five minutes after ada's play, which makes bob the newer row and puts him first in the list of
  // everyone's.
  play(bob_, dune, t.add(minutes(5)));
  const std::string bob = std::to_string(bob_);
  const std::string ada = std::to_string(admin_);
  const std::string away = "203.0.113.7";  // admin work is not allowed from here over HTTP

  struct Case {
    std::string name;
    std::string token;
    std::string target;
    std::string remote = "127.0.0.1";
    std::string view_as;
    int status = 200;
    std::vector<std::string> users;  // of a history page
  };
  // History never refuses these readers: a user filter they may not use falls back to their own
  // rows, and an admin seeing as someone gets an empty page. The people pages do refuse, with 403.
  // Seeing as bob doesn't open bob's own page either, since that reader is neither an admin nor
  // bob.
  const Case cases[] = {
      {"a person asking for another's history sees their own",
       bob_token_,
       "/api/history?user=" + ada,
       "127.0.0.1",
       "",
       200,
       {"bob"}},
      {"an admin at home reads anyone's",
       admin_token_,
       "/api/history?user=" + bob,
       "127.0.0.1",
       "",
       200,
       {"bob"}},
      {"an admin at home reads everyone's",
       admin_token_,
       "/api/history",
       "127.0.0.1",
       "",
       200,
       {"bob", "ada"}},
      {"an admin away from home reads only their own",
       admin_token_,
       "/api/history?user=" + bob,
       away,
       "",
       200,
       {"ada"}},
      {"an admin away from home reads no one else's",
       admin_token_,
       "/api/history",
       away,
       "",
       200,
       {"ada"}},
      {"an admin seeing as someone reads nobody's",
       admin_token_,
       "/api/history",
       "127.0.0.1",
       bob,
       200,
       {}},
      {"the people list is for admins", bob_token_, "/api/activity/users", "127.0.0.1", "", 403},
      {"and not for an admin away from home", admin_token_, "/api/activity/users", away, "", 403},
      {"nor while seeing as someone", admin_token_, "/api/activity/users", "127.0.0.1", bob, 403},
      {"a person's own page", bob_token_, "/api/activity/users/" + bob, "127.0.0.1", "", 200},
      {"another person's page", bob_token_, "/api/activity/users/" + ada, "127.0.0.1", "", 403},
      {"another person's page from away", admin_token_, "/api/activity/users/" + bob, away, "",
       403},
      {"a person seen as", admin_token_, "/api/activity/users/" + bob, "127.0.0.1", bob, 403},
      {"an admin at home", admin_token_, "/api/activity/users", "127.0.0.1", "", 200},
      {"no one", admin_token_, "/api/activity/users/999", "127.0.0.1", "", 404},
      {"a bad cursor", bob_token_, "/api/history?cursor=x!", "127.0.0.1", "", 422},
      {"stopping is admin work", bob_token_, "/api/activity/0123456789abcdef/stop", "127.0.0.1", "",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest r{.target = c.target, .remote = c.remote};
    if (c.target.ends_with("/stop")) r.method = "POST";
    const testing::Sent s = send(r, c.token, c.view_as);
    EXPECT_EQ(s.status, c.status) << s.body;
    // The refused cases and the people pages carry no history rows, so their users stay empty and
    // unchecked.
    if (c.status == 200 && c.target.starts_with("/api/history")) {
      EXPECT_EQ(users_of(s), c.users);
    }
  }

  // The export follows the same reader: away from home, the admin's own.
  const testing::Sent csv =
      send(TestRequest{.target = "/api/history.csv", .remote = away}, admin_token_);
  EXPECT_EQ(csv.status, 200);
  // The user is a middle column, so the name stands between two commas; searching with them avoids
  // a match inside another cell.
  EXPECT_NE(csv.body.find(",ada,"), std::string::npos);
  EXPECT_EQ(csv.body.find(",bob,"), std::string::npos);
}

// Each play of now playing carries its automatic quality; the transcoder's
// temporary storage is shown to admins only.
TEST_F(ActivityRoutes, NowPlayingCarriesAutomaticQualityAndAdminsSeeTheCache) {
  vc::testing::TempDir dir;
  playback::Manager manager("ffmpeg", dir.file("sessions"), std::chrono::seconds(60), 2,
                            log::Logger(nullptr), hwdevice::Capabilities{});
  Deps d = deps();
  d.activity = tracker_.get();
  d.playback = &manager;
  frame_ = New(std::move(d));
  activity::PlayStart start{
      .user_id = bob_, .user_name = "bob", .record = false, .file_id = dune_.id};
  start.stream.mode = "transcode";
  start.stream.quality = "auto";
  auto begun = tracker_->begin(ctx_, start);
  ASSERT_TRUE(begun.has_value()) << begun.error().message();

  for (const bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "an admin" : "the person playing");
    const testing::Sent s = send({.target = "/api/activity"}, admin ? admin_token_ : bob_token_);
    ASSERT_EQ(s.status, 200) << s.body;
    auto v = json::parse(s.body);
    ASSERT_TRUE(v);
    const auto& plays = v->at("plays").as_array();
    ASSERT_EQ(plays.size(), 1u);
    const auto& automatic = plays[0].at("auto").as_object();
    EXPECT_TRUE(automatic.at("on").as_bool());
    EXPECT_TRUE(automatic.at("step").is_string());
    EXPECT_FALSE(automatic.at("floor").as_bool());
    // Nothing has switched since the play began, yet the list must be there: at() throws on a
    // missing key.
    EXPECT_TRUE(automatic.at("switches").as_array().empty());
    EXPECT_TRUE(automatic.at("estimate").is_int64());
    const auto& load = v->at("transcoder").as_object();
    // One comparison covers both readers: the key must be present for the admin and absent for
    // bob.
    EXPECT_EQ(load.contains("cache"), admin);
    if (admin) {
      const auto& cache = load.at("cache").as_object();
      // Only presence is checked, as the values depend on the machine. freeBytes isn't among the
      // keys because it may be missing when the measurement fails.
      for (const char* key :
           {"temporaryBytes", "temporaryFiles", "maxCacheBytes", "maxSessionBytes", "minFreeBytes",
            "eventAheadMs", "eventKeepBehindMs", "scanComplete"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(cache.contains(key));
      }
    }
  }
  // And so does the document.
  const json::value doc = frame_.api->openapi();
  // A type outside the api namespace carries its own namespace in the schema name:
  // activity::LivePlay becomes ActivityLivePlay, while TranscoderLoad stays as it is. The cache is
  // documented for everyone, though only admins receive it.
  const auto& schemas = doc.at("components").at("schemas").as_object();
  EXPECT_TRUE(schemas.at("ActivityLivePlay").at("properties").as_object().contains("auto"));
  EXPECT_TRUE(schemas.at("ActivityLiveAuto").at("properties").as_object().contains("estimate"));
  EXPECT_TRUE(schemas.at("TranscoderLoad").at("properties").as_object().contains("cache"));
}

// A server without a transcoder (transcoder_off) shows a load of nothing:
// no conversion, no limit, no encoder, and no cache even to an admin.
TEST_F(ActivityRoutes, WithoutATranscoderTheLoadIsNothing) {
  Deps d = deps();
  d.playback = transcoder_off();
  frame_ = New(std::move(d));
  // Sent as an admin at home, who would get the cache if there were one, so its absence comes from
  // the missing transcoder and not from the reader.
  const testing::Sent s = send({.target = "/api/activity"}, admin_token_);
  ASSERT_EQ(s.status, 200) << s.body;
  auto v = json::parse(s.body);
  ASSERT_TRUE(v);
  const auto& load = v->at("transcoder").as_object();
  EXPECT_EQ(load.at("sessions").as_int64(), 0);
  EXPECT_EQ(load.at("max").as_int64(), 0);
  EXPECT_EQ(load.at("encoder").as_string(), "");
  EXPECT_EQ(load.at("downloads").as_int64(), 0);
  EXPECT_FALSE(load.contains("cache")) << s.body;
}

TEST_F(ActivityRoutes, TheExportGuardsCellsAndNamesItsFile) {
  const int64_t item = history_item(dune_, "=HYPERLINK(\"x\")");
  // 59.9 seconds tells cutting off from rounding, which would give 60.
  play(bob_, item, clock_.now().add(-minutes(10)), 59'900);
  const testing::Sent s = send(TestRequest{.target = "/api/history.csv"}, bob_token_);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(s.headers.get("Content-Disposition"),
            "attachment; filename=\"vellumcast-history-2026-03-05.csv\"");
  // An assertion that ends the test, because substr below throws if the body is shorter than the
  // header.
  ASSERT_TRUE(s.body.starts_with(kHistoryCsvHeader));
  const std::string line = s.body.substr(kHistoryCsvHeader.size());
  // The title starts with an equals sign, which a spreadsheet would run as a formula, so an
  // apostrophe goes in front. It also holds quotes, so each is doubled and the whole cell is
  // quoted: =HYPERLINK("x") becomes "'=HYPERLINK(""x"")".
  EXPECT_NE(line.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << line;
  EXPECT_NE(line.find(",direct,59,"), std::string::npos) << line;  // 59.9 s is 59
  EXPECT_TRUE(line.ends_with(",1\n")) << line;
  EXPECT_EQ(std::count(s.body.begin(), s.body.end(), '\n'), 2);
}

// A server that tracks no plays reads as one with no activity, whatever the
// history table holds, and refuses what only the tracker can do.
TEST_F(ActivityRoutes, WithoutTheTrackerTheListsAreEmptyAndTheRestIsRefused) {
  const int64_t item = history_item(dune_, "Dune");
  const int64_t group = play(bob_, item, clock_.now().add(-minutes(10)));
  // The tracker's frame lists the play the other one leaves out.
  const testing::Sent tracked = send(TestRequest{.target = "/api/history"}, admin_token_);
  ASSERT_EQ(tracked.status, 200) << tracked.body;
  EXPECT_EQ(tracked.json().at("items").as_array().size(), 1u) << tracked.body;
  Deps without = deps();
  without.activity = activity_off();
  frame_ = New(std::move(without));
  struct Case {
    std::string method;
    std::string target;
    int status;
    const char* empty;  // the list a 200 carries, empty
  };
  // Now playing and the history routes answer 200 with nothing in them, even for a group that
  // exists in the table. Stopping, deleting, the statistics and the people pages answer 503.
  const Case cases[] = {
      {"GET", "/api/activity", 200, "plays"},
      {"GET", "/api/history", 200, "items"},
      {"GET", fmt::format("/api/history/{}", group), 200, "items"},
      {"GET", "/api/history.csv", 200, nullptr},
      {"POST", "/api/activity/0123456789abcdef/stop", 503, nullptr},
      {"DELETE", "/api/history", 503, nullptr},
      {"GET", "/api/stats/cards", 503, nullptr},
      {"GET", "/api/stats/series", 503, nullptr},
      {"GET", "/api/stats/heatmap", 503, nullptr},
      {"GET", "/api/activity/users", 503, nullptr},
      {"GET", fmt::format("/api/activity/users/{}", bob_), 503, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestRequest r{.method = c.method, .target = c.target};
    // These requests get a well-formed body that meets the field rules, so the 503 can come only
    // from the tracker being off and not from a rejected input.
    if (c.method != "GET") {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = c.method == "DELETE" ? R"({"ids":[1]})" : R"({"message":"bye"})";
    }
    const testing::Sent s = send(r, admin_token_);
    ASSERT_EQ(s.status, c.status) << s.body;
    // An empty list may be written as [] or left out of the answer, and both pass. The export has
    // no list to name and must be the header line alone.
    if (c.status == 503)
      EXPECT_EQ(s.json().at("detail").as_string(), "activity is not available");
    else if (c.empty != nullptr)
      EXPECT_TRUE(s.json().as_object().if_contains(c.empty) == nullptr ||
                  s.json().at(c.empty).as_array().empty())
          << s.body;
    else
      EXPECT_EQ(s.body, kHistoryCsvHeader);
  }
}

// A writer whose client is gone once the header is out.
class LeavingWriter final : public http::WrappedWriter {
 public:
  explicit LeavingWriter(http::ResponseWriter& inner) : WrappedWriter(inner) {}
  // Only body writes fail; the rest goes to the inner writer. The export therefore gets past its
  // headers and meets the closed connection at its first write.
  Status write(std::string_view) override { return fail(http::kConnectionClosed); }
};

TEST_F(ActivityRoutes, AClientLeavingAnExportIsNoError) {
  const int64_t item = history_item(dune_, "Dune");
  play(bob_, item, clock_.now().add(-minutes(10)));
  auto run_export = [&](bool leave) {
    // A fresh capture for each run, so the count returned covers that run alone.
    testing::LogCapture logs;
    http::ResponseRecorder rec;
    LeavingWriter leaving(rec);
    auto req = testing::make_request(
        {.target = "/api/history.csv", .headers = {{"Authorization", "Bearer " + bob_token_}}});
    // The cast gives both branches a common type: the two writers are unrelated classes, and
    // without it the conditional wouldn't compile.
    http::ResponseWriter& w = leave ? static_cast<http::ResponseWriter&>(leaving) : rec;
    frame_.router->handler()(req, w);
    return logs.with_message("history export failed").size();
  };
  EXPECT_EQ(run_export(true), 0u);
  EXPECT_EQ(run_export(false), 0u);
  // A failure of our own is logged.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE history_items RENAME TO history_items_gone").has_value());
  // With the table renamed the export's query fails while the client is still there, so this
  // failure does reach the log.
  EXPECT_EQ(run_export(false), 1u);
}

TEST_F(ActivityRoutes, DeletionNamesAtMostTenThousandIdsAndCountsWhatItDeleted) {
  const int64_t item = history_item(dune_, "Dune");
  const int64_t p1 = play(bob_, item, clock_.now().add(-minutes(10)));
  // The first id is real and the rest are 0, which no play has, so a list of any length deletes
  // one play at most. n must be at least 1 for ids[0]. Doubled braces are how fmt writes a literal
  // brace.
  auto ids_body = [](size_t n, int64_t first) {
    std::vector<int64_t> ids(n, 0);
    ids[0] = first;
    return fmt::format(R"({{"ids":{}}})", json::encode(ids));
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The order matters: the refused requests come first, and the last one still finds p1 to delete.
  // Its count of 1 thus also shows that a list one past the bound removed nothing.
  const Case cases[] = {
      {"past the bound", ids_body(10'001, p1), 422},
      {"groups past the bound",
       fmt::format(R"({{"groups":{}}})", json::encode(std::vector<int64_t>(10'001, 1))), 422},
      {"at the bound, past SQLite's variable limit", ids_body(10'000, p1), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Sent s = send(TestRequest{.method = "DELETE",
                                             .target = "/api/history",
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = c.body},
                                 admin_token_);
    EXPECT_EQ(s.status, c.status) << s.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(s.body, R"({"deleted":1})");
    }
  }
}

TEST_F(ActivityRoutes, AHiddenTitleIsLeftOutOfHistoryAndStatistics) {
  const int64_t dune = history_item(dune_, "Dune");
  const int64_t alien = history_item(alien_, "Alien");
  const int64_t hidden = play(bob_, dune, clock_.now().add(-minutes(30)));
  play(bob_, alien, clock_.now().add(-minutes(20)));
  // 438631 is the number dune_ was made with in SetUp. The limit is set after both plays exist, so
  // hiding has to work when history is read, not when a play is stored.
  limit(bob_, admin_, {438631});

  const testing::Sent page = send(TestRequest{.target = "/api/history"}, bob_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Dune"), std::string::npos);
  EXPECT_NE(page.body.find("Alien"), std::string::npos);
  EXPECT_EQ(
      send(TestRequest{.target = "/api/history/" + std::to_string(hidden)}, bob_token_).status,
      404);
  const testing::Sent cards = send(TestRequest{.target = "/api/stats/cards"}, bob_token_);
  ASSERT_EQ(cards.status, 200);
  EXPECT_EQ(cards.body.find("Dune"), std::string::npos);
  // Finding Alien shows that Dune was filtered out and that the answer wasn't simply empty.
  EXPECT_NE(cards.body.find("Alien"), std::string::npos);
  const testing::Sent csv = send(TestRequest{.target = "/api/history.csv"}, bob_token_);
  EXPECT_EQ(csv.body.find("Dune"), std::string::npos);
  // The admin seeing as bob sees nobody's history.
  const testing::Sent as =
      send(TestRequest{.target = "/api/stats/cards"}, admin_token_, std::to_string(bob_));
  ASSERT_EQ(as.status, 200);
  // Alien is the title to look for, since bob himself may see it; Dune would be missing for him
  // anyway and prove nothing.
  EXPECT_EQ(as.body.find("Alien"), std::string::npos);
}

}  // namespace
}  // namespace vc::api
