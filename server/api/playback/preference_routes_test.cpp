/*
 * Drives GET and PUT of "/api/me/preferences" through the router and checks both the JSON answers
 * and the rows they leave in the database. The fixture signs two people in; its helpers either
 * send a request with a person's token or reach that person's rows directly, past the route. The
 * tests go from the defaults, through storing a change in canonical form and the foreign audio
 * setting that a first audio list brings along, to the event sent for reminder minutes.
 */
#include "api/playback/preference_routes.h"

#include <gtest/gtest.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;

// The frame is handed addresses of the limits, the bus and the clock, so frame_ is declared after
// them: members are destroyed in reverse order, and the frame goes first.
class PreferenceRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    Deps d = server_set();
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    d.access = limits_.get();
    d.bus = &bus_;
    d.clock = &clock_;
    frame_ = New(std::move(d));
    ana_ = sign_in("ana", &ana_id_);
    ben_ = sign_in("ben", &ben_id_);
  }

  // Creates the account and a session for it and gives the session's token. A failed create_user
  // fails the test, and either failure gives "", with which call() sends the request as nobody's.
  std::string sign_in(std::string_view name, int64_t* id) {
    auto u = service_->create_user(ctx_, name, "correct horse battery", false);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return "";
    *id = u->id;
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    return g ? g->token : "";
  }

  // An empty token leaves out the Authorization header, which is how the signed-out case is sent;
  // an empty body leaves out Content-Type.
  Sent call(std::string method, const std::string& token, std::string body = "") {
    TestRequest req{.method = std::move(method), .target = "/api/me/preferences", .body = body};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return run(frame_.router->handler(), req);
  }

  // The person's stored rows, key → value.
  std::map<std::string, std::string> rows(int64_t user) {
    // A map is ordered by key, so a test can compare all rows at once whatever order the query
    // gives.
    std::map<std::string, std::string> out;
    auto r = q_->list_user_preferences(ctx_, user);
    EXPECT_TRUE(r.has_value());
    if (r)
      for (auto& row : *r) out[row.key] = row.value;
    return out;
  }

  // Puts value in the table as raw text, without the route's checks. A failed ASSERT here ends
  // only this helper; the calling test goes on.
  void store(int64_t user, const std::string& key, const std::string& value) {
    ASSERT_TRUE(q_->upsert_user_preference(ctx_, user, key, value).has_value());
  }

  using TestRequest = testing::TestRequest;
  vc::testing::FakeClock clock_;
  std::unique_ptr<access::Service> limits_;  // the viewer link reads the signed-in's limits
  std::shared_ptr<auth::Service> service_;
  events::Bus bus_;
  Frame frame_;
  std::string ana_;
  std::string ben_;
  int64_t ana_id_ = 0;
  int64_t ben_id_ = 0;
};

TEST_F(PreferenceRoutes, APersonWithNoRowsGetsTheDefaults) {
  EXPECT_EQ(call("GET", "").status, 401);
  Sent s = call("GET", ana_);
  ASSERT_EQ(s.status, 200) << s.body;
  // The whole document is compared, so a new field or another default must be changed here too.
  // The subtitle size has no default and is left out of the answer.
  json::value want = json::parse(R"({
    "skip":{"intro":"ask","recap":"ask","credits":"ask","preview":"none","commercial":"ask"},
    "autoplayNext":true,"liveTVReminderMinutes":5,
    "subtitles":{"languages":[],"mode":"forced","foreignAudio":false,"automaticDownload":false},
    "audio":{"languages":[],"dialogueBoost":"off","reduceLoudSounds":"off"},
    "hideSpoilers":false})")
                         .value();
  EXPECT_EQ(s.json(), want);
  // An empty change writes nothing and answers the same document.
  Sent e = call("PUT", ana_, "{}");
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.json(), want);
  // Read from the table, since the answer would look the same had the defaults been saved as rows.
  EXPECT_TRUE(rows(ana_id_).empty());
}

TEST_F(PreferenceRoutes, AChangeIsStoredWholeAsKeysAndReadBack) {
  store(ana_id_, "layout.home", "[\"rows\"]");  // another feature's row
  // "en-us" and "EN-US" both become "en-US", so the second is dropped, and the deprecated "iw"
  // becomes "he": three tags sent, two kept. The 0 minutes are a real value, distinct from leaving
  // the field out.
  Sent s = call("PUT", ana_,
                R"({"skip":{"intro":"auto"},"liveTVReminderMinutes":0,"hideSpoilers":true,
                    "subtitles":{"languages":["en-us","EN-US","iw"],"size":"larger"}})");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("skip").at("intro"), json::value("auto"));
  EXPECT_EQ(s.json().at("skip").at("recap"), json::value("ask"));
  EXPECT_EQ(s.json().at("liveTVReminderMinutes"), json::value(0));
  EXPECT_EQ(s.json().at("subtitles").at("languages"), json::parse(R"(["en-US","he"])").value());
  EXPECT_EQ(s.json().at("subtitles").at("size"), json::value("larger"));
  EXPECT_FALSE(s.json().as_object().contains("layout.home"));
  // One row for each field named in the change and none for the rest, such as skip.recap. Lists
  // are stored as JSON text, and the other feature's row must come through unchanged.
  const std::map<std::string, std::string> want = {{"layout.home", "[\"rows\"]"},
                                                   {"liveTV.reminderMinutes", "0"},
                                                   {"skip.intro", "auto"},
                                                   {"spoilers.hide", "true"},
                                                   {"subtitles.languages", "[\"en-US\",\"he\"]"},
                                                   {"subtitles.size", "larger"}};
  EXPECT_EQ(rows(ana_id_), want);
  // An empty list clears; a refused change writes nothing at all.
  ASSERT_EQ(call("PUT", ana_, R"({"subtitles":{"languages":[]}})").status, 200);
  // Clearing keeps the row with "[]" instead of removing it.
  EXPECT_EQ(rows(ana_id_)["subtitles.languages"], "[]");
  // autoplayNext is good by itself; only dialogueBoost is refused. A save made field by field
  // could leave the autoplayNext row behind.
  Sent bad = call("PUT", ana_, R"({"autoplayNext":false,"audio":{"dialogueBoost":"max"}})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json().at("detail"), json::value("dialogueBoost must be off, medium or high"));
  EXPECT_FALSE(rows(ana_id_).contains("autoplayNext"));
  EXPECT_TRUE(rows(ben_id_).empty());
}

// A non-empty audio list also writes subtitles.foreignAudio, unless a subtitle mode is already
// stored or comes in the same change. Each case signs in a person of its own, because rows left by
// one case would decide the next.
TEST_F(PreferenceRoutes, FirstAudioLanguagesTurnOnSubtitlesForForeignAudio) {
  struct Case {
    std::string name;
    std::string stored_key;  // "" stores nothing first
    std::string body;
    bool foreign_audio_written;
  };
  const Case cases[] = {
      {"never chose", "", R"({"audio":{"languages":["fr"]}})", true},
      {"a stored subtitle mode", "subtitles.mode", R"({"audio":{"languages":["fr"]}})", false},
      {"the mode in the same change", "",
       R"({"audio":{"languages":["fr"]},"subtitles":{"mode":"on"}})", false},
      {"an empty audio list", "", R"({"audio":{"languages":[]}})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 0;
    std::string token = sign_in("p" + std::to_string(++n), &id);
    // Each stored key gets the same text "off", so a case with a key of another type needs a value
    // of its own.
    if (!c.stored_key.empty()) store(id, c.stored_key, "off");
    ASSERT_EQ(call("PUT", token, c.body).status, 200);
    auto r = rows(id);
    EXPECT_EQ(r.contains("subtitles.foreignAudio"), c.foreign_audio_written);
    if (c.foreign_audio_written) {
      EXPECT_EQ(r["subtitles.foreignAudio"], "true");
    }
  }
}

TEST_F(PreferenceRoutes, ReminderChangesReachThatPersonOnly) {
  // Subscribed before the first change and read after each call, so an event can be tied to the
  // PUT that sent it.
  auto sub = bus_.subscribe();
  ASSERT_EQ(call("PUT", ana_, R"({"autoplayNext":false})").status, 200);
  EXPECT_FALSE(sub.try_next().has_value());
  // Sent whenever the change carries the minutes, changed or not.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(call("PUT", ana_, R"({"liveTVReminderMinutes":10})").status, 200);
    auto e = sub.try_next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, "live.reminders.changed");
    // The event carries no minutes: whoever receives it has to read the preferences for the new
    // value.
    EXPECT_EQ(*e->data, json::value(json::object{}));
    ASSERT_TRUE(e->to.has_value());
    EXPECT_EQ(*e->to, (events::Audience{.user_id = ana_id_, .private_ = true}));
  }
  // A refused change sends nothing.
  ASSERT_EQ(call("PUT", ana_, R"({"liveTVReminderMinutes":3})").status, 422);
  // 3 is refused because the minutes may only be 0, 1, 5, 10 or 15.
  EXPECT_FALSE(sub.try_next().has_value());
}

}  // namespace
}  // namespace vc::api
