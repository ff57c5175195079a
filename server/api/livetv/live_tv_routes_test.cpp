/*
 * Sends requests through the real router and tuner service to a fake tuner, and checks statuses,
 * bodies and which refusal comes first. The fixture signs in three accounts and keeps the stored
 * data apart from the frame, so build can switch the tuner service on and off over the same data.
 * Within a test the requests build on each other: a tuner added or a rule changed stays for the
 * later ones. The last test needs no server and checks the error mapping alone.
 */
#include "api/livetv/live_tv_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/signed_in_frame.h"
#include "db/errors.h"
#include "livetv/errors.h"
#include "livetv/service.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"
#include "upload/limiter.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Admin and AdminAway are the same account; they differ only in the forwarding headers that send
// adds.
enum class Caller { Nobody, Person, Limited, Admin, AdminAway };

// The live TV routes over the real tuner service, a fake tuner at
// 192.168.77.2 and people signed in: an admin, a person and a person with
// limits that leave live TV out.
class LiveTVRoutesTest : public testing::SignedInFrame {
 protected:
  // Builds from the bottom up: the store, the tuner service that uses it, the accounts, then the
  // frame that points at them all. No tuner is added and the access rule is left at its default,
  // which the tests see as "admins".
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_.connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    // account returns the new person's id and writes their token into the last argument. The
    // admin's id is kept because saving limits needs it.
    admin_ = account("owner", true, admin_token_);
    account("pat", false, person_token_);
    const int64_t lim = account("kid", false, limited_token_);
    access::Limits l;
    // Only live TV is switched off here; the other limits keep their defaults, so a refusal of
    // this person comes from this one flag.
    l.live_tv = false;
    ASSERT_TRUE(limits_->save(ctx_, lim, admin_, l, 0).has_value());
    build(true);
  }

  // Replaces the whole frame but leaves store_ and tuners_ alone, so a tuner added earlier is
  // still stored after build(false) and seen again after build(true). Live sessions are off in
  // both cases, which is why the capabilities here show playback and cast as false.
  void build(bool with_tuners) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = with_tuners ? tuners_.get() : &tuners_off();
    d.live_tv_sessions = &sessions_off();
    frame_ = New(std::move(d));
  }

  // Sends one request as the given caller and returns the answer; without a caller it is the admin
  // at home.
  Sent send(std::string method, std::string target, Caller who = Caller::Admin,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    // Admin and AdminAway both fall to the last branch. Nobody gives a null pointer, and the
    // request then goes out without an Authorization header.
    const std::string* token = who == Caller::Person    ? &person_token_
                               : who == Caller::Limited ? &limited_token_
                               : who == Caller::Nobody  ? nullptr
                                                        : &admin_token_;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    // Makes the request look forwarded over HTTPS from a public address, which is what brings up
    // the password confirmation.
    if (who == Caller::AdminAway) {
      r.headers.push_back({"X-Forwarded-For", "8.8.8.8"});
      r.headers.push_back({"X-Forwarded-Proto", "https"});
    }
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }

  // Gives the problem's detail, or an empty string when the body is no object or has none, so a
  // comparison then fails with a readable message.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : std::string();
  }

  // Adds the fake tuner as the admin and returns its id. The check is an EXPECT because ASSERT
  // can't be used in a function that returns a value.
  std::string add_tuner() {
    Sent s = send("POST", "/api/settings/live-tv/sources", Caller::Admin,
                  R"({"address":"192.168.77.2"})");
    EXPECT_EQ(s.status, 200) << s.body;
    auto j = s.json();
    return j.is_object() ? std::string(j.at("id").as_string()) : "";
  }

  // Asks the service directly, hidden and protected channels included, so it works whatever the
  // access rule says. A number that isn't found gives an empty id.
  std::string channel_id(std::string_view number) {
    auto all = tuners_->channels(ctx_, true);
    for (const auto& c : all.value_or(std::vector<livetv::Channel>{}))
      if (c.number == number) return c.id;
    return "";
  }

  tuner::FakeTuner fake_;
  // The members are destroyed in reverse order: the frame goes first, then the tuner service it
  // points at, then the store that service uses, and the fake tuner last. Keep this order when
  // adding members.
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<livetv::Service> tuners_;
  Frame frame_;
  int64_t admin_ = 0;
  std::string admin_token_, person_token_, limited_token_;
};

// Runs a table of requests over one stored tuner. The rows share that state, so a row that changes
// something affects those below it; hiding channel 7.1 therefore stands last.
TEST_F(LiveTVRoutesTest, WhoMayCallWhat) {
  add_tuner();
  // Read before the table is built, because the id becomes part of a path in it.
  const std::string seven = channel_id("7.1");
  struct Case {
    std::string_view name;
    bool tuners;
    Caller who;
    std::string method, target, body;
    int status;
    std::string detail;  // "" : not checked
  };
  const std::string unavailable = "Live TV is unavailable";
  // Several rows sit right at a limit or an order of checks. A name of 129 characters is one over
  // the 128 allowed. An unknown tuner away from home gives 404, not a request for the password,
  // since the stored row is read first. Removing an unknown tuner gives 204, while changing one
  // gives 404.
  const Case cases[] = {
      {"nobody", true, Caller::Nobody, "GET", "/api/live-tv/channels", "", 401, ""},
      {"nobody's capabilities", true, Caller::Nobody, "GET", "/api/live-tv/capabilities", "", 401,
       ""},
      {"a person's settings", true, Caller::Person, "GET", "/api/settings/live-tv", "", 403, ""},
      {"a person adds", true, Caller::Person, "POST", "/api/settings/live-tv/sources",
       R"({"address":"192.168.77.2"})", 403, ""},
      {"a person under the admins rule", true, Caller::Person, "GET", "/api/live-tv/channels", "",
       403, "live TV access is turned off"},
      {"an admin's channels", true, Caller::Admin, "GET", "/api/live-tv/channels", "", 200, ""},
      {"no service: settings", false, Caller::Admin, "GET", "/api/settings/live-tv", "", 503,
       unavailable},
      {"no service: channels", false, Caller::Admin, "GET", "/api/live-tv/channels", "", 503,
       unavailable},
      {"no service: capabilities", false, Caller::Admin, "GET", "/api/live-tv/capabilities", "",
       200, ""},
      {"no service: update", false, Caller::Admin, "PUT", "/api/settings/live-tv/sources/x",
       R"({"address":"192.168.77.2","name":"Den","enabled":true})", 503, unavailable},
      {"a public address", true, Caller::Admin, "POST", "/api/settings/live-tv/test",
       R"({"address":"203.0.113.5"})", 422,
       "enter an HDHomeRun LAN hostname or IP address, without a path or credentials"},
      {"an empty address", true, Caller::Admin, "POST", "/api/settings/live-tv/test",
       R"({"address":""})", 422, ""},
      {"a long name", true, Caller::Admin, "POST", "/api/settings/live-tv/sources",
       fmt::format(R"({{"address":"192.168.77.2","name":"{}"}})", std::string(129, 'n')), 422, ""},
      {"an access value", true, Caller::Admin, "PUT", "/api/settings/live-tv",
       R"({"access":"maybe"})", 422, ""},
      {"the same tuner again", true, Caller::Admin, "POST", "/api/settings/live-tv/sources",
       R"({"address":"192.168.77.2","name":"Again"})", 409, "this tuner is already configured"},
      {"an unknown tuner", true, Caller::Admin, "PUT", "/api/settings/live-tv/sources/nope",
       R"({"address":"192.168.77.9","name":"Den","enabled":true})", 404,
       "source or channel not found"},
      {"an unknown tuner away from home", true, Caller::AdminAway, "PUT",
       "/api/settings/live-tv/sources/nope",
       R"({"address":"192.168.77.9","name":"Den","enabled":true})", 404,
       "source or channel not found"},
      {"an unknown channel", true, Caller::Admin, "PUT", "/api/settings/live-tv/channels/nope",
       R"({"enabled":false})", 404, "source or channel not found"},
      {"an unknown tuner's removal", true, Caller::Admin, "DELETE",
       "/api/settings/live-tv/sources/nope", "", 204, ""},
      {"a test away from home", true, Caller::AdminAway, "POST", "/api/settings/live-tv/test",
       R"({"address":"192.168.77.2"})", 403, "confirm-password"},
      {"a test", true, Caller::Admin, "POST", "/api/settings/live-tv/test",
       R"({"address":"192.168.77.2"})", 200, ""},
      {"hiding a channel", true, Caller::Admin, "PUT", "/api/settings/live-tv/channels/" + seven,
       R"({"enabled":false})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each row, because rows with and without the tuner service are mixed.
    build(c.tuners);
    clock_.advance(std::chrono::minutes(11));
    Sent s = send(c.method, c.target, c.who, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    // The marker is searched for in the whole body, since it need not be the text of the detail
    // field.
    if (c.detail == "confirm-password") {
      EXPECT_NE(s.body.find("confirm-password"), std::string::npos) << s.body;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail) << s.body;
    }
  }
}

TEST_F(LiveTVRoutesTest, ConfirmationOnlyWhenTheAddressChanges) {
  const std::string id = add_tuner();
  const std::string target = "/api/settings/live-tv/sources/" + id;
  // A new name and the switch alone need no confirmation away from home.
  Sent renamed = send("PUT", target, Caller::AdminAway,
                      R"({"address":"HTTP://192.168.77.2","name":"Lounge","enabled":false})");
  // The address is written differently from the stored one but parses to the same, so it counts as
  // unchanged. Comparing the raw text would answer 403 here.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().at("name").as_string(), "Lounge");
  EXPECT_EQ(renamed.json().at("enabled").as_bool(), false);
  // A malformed address is refused before any confirmation is asked.
  Sent bad = send("PUT", target, Caller::AdminAway,
                  R"({"address":"192.168.77.2/x","name":"Lounge","enabled":true})");
  // Parsing fails on the path after the host, and that happens before the addresses are compared.
  EXPECT_EQ(bad.status, 422) << bad.body;
  // A new address is.
  Sent moved = send("PUT", target, Caller::AdminAway,
                    R"({"address":"192.168.77.5","name":"Lounge","enabled":true})");
  // The address is well formed but differs from the stored one, so the request stops at the
  // confirmation and nothing is sent to update.
  EXPECT_EQ(moved.status, 403) << moved.body;
  EXPECT_NE(moved.body.find("confirm-password"), std::string::npos);
}

TEST_F(LiveTVRoutesTest, SettingsChannelsAndCapabilities) {
  Sent caps = send("GET", "/api/live-tv/capabilities", Caller::Person);
  ASSERT_EQ(caps.status, 200) << caps.body;
  // Compares the exact text, which fixes the order and the camel case of the names as well as the
  // values. automatic is missing because it is left out when false, and 60 and 300 are the
  // record's defaults.
  EXPECT_EQ(caps.body,
            R"({"recording":false,"canRecord":false,"setupComplete":false,"bufferSeconds":60,)"
            R"("pauseSeconds":300,"enabled":false,"allowed":false,"playback":false,)"
            R"("guide":false,"cast":false})");
  Sent empty = send("GET", "/api/settings/live-tv");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Before anyone has chosen a rule, access reads "admins", and empty lists are written as []
  // rather than left out.
  EXPECT_EQ(empty.body, R"({"access":"admins","sources":[],"channels":[]})");

  const std::string id = add_tuner();
  ASSERT_EQ(send("PUT", "/api/settings/live-tv", Caller::Admin, R"({"access":"everyone"})").status,
            204);
  Sent list = send("GET", "/api/live-tv/channels", Caller::Person);
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value listed = list.json();
  const auto& items = listed.at("items").as_array();
  // Two of the lineup's channels reach the viewer; the protected one appears only in the admin's
  // settings, checked further down.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("number").as_string(), "5.1");
  EXPECT_EQ(items[1].at("name").as_string(), "Fake Seven");
  // A limited person without live TV is refused even under "everyone".
  Sent limited = send("GET", "/api/live-tv/channels", Caller::Limited);
  // The person's own limits apply on top of the rule, so opening live TV to everyone does not lift
  // them.
  EXPECT_EQ(limited.status, 403);
  EXPECT_EQ(detail(limited), "live TV access is turned off");

  Sent settings = send("GET", "/api/settings/live-tv");
  ASSERT_EQ(settings.status, 200);
  const json::value shown = settings.json();
  const auto& s = shown.as_object();
  EXPECT_EQ(s.at("access").as_string(), "everyone");
  const auto& source = s.at("sources").as_array().at(0).as_object();
  EXPECT_EQ(source.at("id").as_string(), id);
  EXPECT_EQ(source.at("device").at("id").as_string(), "1234ABCD");
  // Empty while the tuner answers; the failed refresh at the end of this test fills it.
  EXPECT_EQ(source.at("lastError").as_string(), "");
  // The third channel, which the viewer's list above left out.
  const auto& nine = s.at("channels").as_array().at(2).as_object();
  EXPECT_EQ(nine.at("reason").as_string(), "protected_channel");

  // The same person as at the start: the stored tuner turns on setupComplete and enabled, and the
  // new rule turns on allowed.
  caps = send("GET", "/api/live-tv/capabilities", Caller::Person);
  EXPECT_EQ(caps.json().at("setupComplete").as_bool(), true);
  EXPECT_EQ(caps.json().at("enabled").as_bool(), true);
  EXPECT_EQ(caps.json().at("allowed").as_bool(), true);

  // A refresh of a tuner that stopped answering: 503, kept as its last error.
  fake_.stop();
  Sent refresh = send("POST", "/api/settings/live-tv/sources/" + id + "/refresh");
  EXPECT_EQ(refresh.status, 503);
  EXPECT_EQ(detail(refresh), "the tuner did not respond");
  // Read again to show that the failure was stored with the tuner and not only returned to the
  // caller who asked for the refresh.
  settings = send("GET", "/api/settings/live-tv");
  EXPECT_EQ(settings.json().at("sources").at(0).at("lastError").as_string(),
            "the tuner did not respond");
}

// A server without tuners: a tuner stored from before is not seen, every
// setup route refuses in the order it checks (the caller's role, then a
// confirmation away from home, then the tuners), and the capabilities say
// nothing is set up, even to an admin.
TEST_F(LiveTVRoutesTest, WithoutTheTunersEveryRouteIsUnavailable) {
  // The tuner and the channel id must be obtained while the service is still on, because
  // build(false) refuses both.
  const std::string id = add_tuner();
  const std::string seven = channel_id("7.1");
  build(false);
  const std::string unavailable = "Live TV is unavailable";
  struct Case {
    Caller who;
    std::string method, target, body;
    int status;
    std::string detail;
  };
  const std::string source = "/api/settings/live-tv/sources/" + id;
  const std::string update = R"({"address":"192.168.77.2","name":"Den","enabled":true})";
  const std::string address = R"({"address":"192.168.77.2"})";
  // The same 503 is expected wherever the role and the confirmation let the request through. The
  // rows for a person, for nobody and for the admin away from home show which check comes earlier:
  // 401 and 403 win over 503 except on the viewer's list, where a signed-in person gets 503
  // because the tuners are asked for before the access rule.
  const Case cases[] = {
      {Caller::Admin, "GET", "/api/settings/live-tv", "", 503, unavailable},
      {Caller::Admin, "PUT", "/api/settings/live-tv", R"({"access":"everyone"})", 503, unavailable},
      {Caller::Admin, "POST", "/api/settings/live-tv/test", address, 503, unavailable},
      {Caller::Admin, "POST", "/api/settings/live-tv/sources", address, 503, unavailable},
      {Caller::Admin, "PUT", source, update, 503, unavailable},
      {Caller::Admin, "POST", source + "/refresh", "", 503, unavailable},
      {Caller::Admin, "DELETE", source, "", 503, unavailable},
      {Caller::Admin, "PUT", "/api/settings/live-tv/channels/" + seven, R"({"enabled":false})", 503,
       unavailable},
      {Caller::Admin, "GET", "/api/live-tv/channels", "", 503, unavailable},
      {Caller::Person, "GET", "/api/live-tv/channels", "", 503, unavailable},
      {Caller::Person, "GET", "/api/settings/live-tv", "", 403, ""},
      {Caller::Nobody, "GET", "/api/live-tv/channels", "", 401, ""},
      // Confirmation is asked for before the tuners are, but a changed
      // address is not compared without them.
      {Caller::AdminAway, "POST", "/api/settings/live-tv/test", address, 403, "confirm-password"},
      {Caller::AdminAway, "POST", "/api/settings/live-tv/sources", address, 403,
       "confirm-password"},
      {Caller::AdminAway, "DELETE", source, "", 403, "confirm-password"},
      {Caller::AdminAway, "PUT", source,
       R"({"address":"192.168.77.9","name":"Den","enabled":true})", 503, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    clock_.advance(std::chrono::minutes(11));
    Sent s = send(c.method, c.target, c.who, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.detail == "confirm-password") {
      EXPECT_NE(s.body.find("confirm-password"), std::string::npos) << s.body;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail) << s.body;
    }
  }
  for (Caller who : {Caller::Admin, Caller::Person}) {
    Sent caps = send("GET", "/api/live-tv/capabilities", who);
    ASSERT_EQ(caps.status, 200) << caps.body;
    // The very text a server gives before any setup, although a tuner is stored: the handler skips
    // the tuner fields when the service is off.
    EXPECT_EQ(caps.body,
              R"({"recording":false,"canRecord":false,"setupComplete":false,"bufferSeconds":60,)"
              R"("pauseSeconds":300,"enabled":false,"allowed":false,"playback":false,)"
              R"("guide":false,"cast":false})");
  }
  // Nothing was changed behind the refusals.
  build(true);
  Sent still = send("GET", "/api/settings/live-tv");
  ASSERT_EQ(still.status, 200) << still.body;
  // The refused DELETE named this tuner, so finding it still here shows that the refusal came
  // before the removal.
  EXPECT_EQ(still.json().at("sources").as_array().size(), 1u);
}

TEST_F(LiveTVRoutesTest, TheDeviceAuthIsInNoAnswerOrLog) {
  auto [logger, recorder] = vc::testing::LogRecorder::make();
  // Puts the frame together by hand instead of calling build, which has no way to pass the
  // recording logger.
  Deps d = deps();
  d.settings = store_.get();
  d.live_tv = tuners_.get();
  d.log = logger;
  frame_ = New(std::move(d));
  std::string bodies;
  // Gathers the answers that describe the tuner or its channels, so one search covers them all.
  bodies +=
      send("POST", "/api/settings/live-tv/test", Caller::Admin, R"({"address":"192.168.77.2"})")
          .body;
  add_tuner();
  bodies += send("GET", "/api/settings/live-tv").body;
  bodies += send("GET", "/api/live-tv/channels").body;
  EXPECT_EQ(bodies.find("fake-device-auth"), std::string::npos) << bodies;
  // The log is read after all the requests, so it covers the test call and the add, in which the
  // tuner itself is contacted.
  for (const auto& m : recorder->messages())
    EXPECT_EQ(m.find("fake-device-auth"), std::string::npos) << m;
  // Shows that the service does hold credentials, so their absence above means that they were kept
  // out, not that there were none. The last check is that formatting the secret does not print it
  // either.
  auto creds = tuners_->guide_auth(ctx_);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(fmt::format("{}", creds->secret).find("fake-device-auth"), std::string::npos);
}

// Home offers the Live TV row only with an enabled tuner and to someone the
// access rule lets watch.
TEST_F(LiveTVRoutesTest, HomeOffersTheLiveRowToThoseWhoMayWatch) {
  // Looks for the row's id in the raw body, so it doesn't depend on where the row stands in the
  // layout.
  auto offered = [&](Caller who) {
    Sent s = send("GET", "/api/me/rows/home", who);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.body.find(R"("id":"live")") != std::string::npos;
  };
  EXPECT_FALSE(offered(Caller::Admin));  // no tuner yet
  const std::string id = add_tuner();
  // The admin sees the row as soon as a tuner exists, with the rule still at its default.
  EXPECT_TRUE(offered(Caller::Admin));
  EXPECT_FALSE(offered(Caller::Person));  // the rule is "admins"
  ASSERT_EQ(send("PUT", "/api/settings/live-tv", Caller::Admin, R"({"access":"everyone"})").status,
            204);
  EXPECT_TRUE(offered(Caller::Person));
  EXPECT_FALSE(offered(Caller::Limited));  // their limits leave live TV out
  // Sends the stored address again, so only the name and the switch change. The rule stays at
  // "everyone", which leaves the disabled tuner as the one reason for the row to go.
  ASSERT_EQ(send("PUT", "/api/settings/live-tv/sources/" + id, Caller::Admin,
                 R"({"address":"192.168.77.2","name":"Den","enabled":false})")
                .status,
            200);
  EXPECT_FALSE(offered(Caller::Person));  // no enabled tuner
}

// Without the tuner service neither Home's rows nor the household's layout
// offer the Live TV row, though a tuner was set up and everyone may watch.
TEST_F(LiveTVRoutesTest, WithoutTheTunersNoScreenOffersTheLiveRow) {
  // Sets up everything the row needs, so that the missing service is the only thing that can hide
  // it in the second pass.
  add_tuner();
  ASSERT_EQ(send("PUT", "/api/settings/live-tv", Caller::Admin, R"({"access":"everyone"})").status,
            204);
  const std::pair<Caller, std::string> screens[] = {
      {Caller::Admin, "/api/me/rows/home"},
      {Caller::Person, "/api/me/rows/home"},
      {Caller::Admin, "/api/rows/defaults/home"},
      {Caller::Person, "/api/home?arranged=true"},
  };
  // The pass with tuners is the control: it proves that all four screens do offer the row with
  // this data, without which its absence in the second pass would mean little.
  for (bool with_tuners : {true, false}) {
    build(with_tuners);
    for (const auto& [who, target] : screens) {
      SCOPED_TRACE(target + (with_tuners ? " with tuners" : " without tuners"));
      Sent s = send("GET", target, who);
      ASSERT_EQ(s.status, 200) << s.body;
      // Presence must equal with_tuners, so one line checks both passes.
      EXPECT_EQ(s.body.find(R"("id":"live")") != std::string::npos, with_tuners) << s.body;
    }
  }
}

// Calls live_error directly, with wrapped and bare errors, and checks what each becomes.
TEST(LiveError, TheFirstMatchingRowDecides) {
  struct Case {
    Error err;
    int status;  // 0: passed on unchanged
    std::string detail;
  };
  // Wrapping is treated in two ways. The access check answers with a fixed text, so the added "x"
  // disappears, while the missing session keeps its prefix and reads "stop: live session not
  // found". Errors of one kind can also part: TunersBusy becomes 409, while NoSignal is passed on.
  const Case cases[] = {
      {Error(livetv::kErrAccessCheck).wrap("x"), 503, "couldn't check Live TV access; try again"},
      {Error(livetv::kErrSessionNotFound).wrap("stop"), 404, "stop: live session not found"},
      {Error(livetv::kErrRequestReused), 409,
       "request ID was already used for a different channel, quality or live profile"},
      {Error(livetv::kErrStaleGeneration), 409, "live quality switch generation is stale"},
      {Error(livetv::kErrQuality), 422, "choose 1080, 720, 480 or 360 for Live TV"},
      {Error(livetv::kErrDeviceProfile), 422, "invalid Live TV device profile"},
      {Error(upload::kNoCapacity), 429,
       "remote upload limit is full; stop another stream or choose a lower Live TV quality"},
      {Error(playback::kErrTooManySessions), 503, "server_busy"},
      {Error(playback::kErrStorageUnavailable).wrap("live"), 503, "storage_busy"},
      {tuner::stream_error(tuner::StreamError::TunersBusy).wrap("open"), 409, "tuners_busy"},
      {Error(db::kNoRows), 404, "source or channel not found"},
      {Error(livetv::kErrAlreadyConfigured), 409, "this tuner is already configured"},
      {Error(tuner::kErrDifferentDevice), 409,
       "a different tuner is at this address; check its device ID"},
      {Error(livetv::kErrAccessOff), 403, "live TV access is turned off"},
      {Error(tuner::kErrNoResponse), 503, "the tuner did not respond"},
      {Error(tuner::kErrAddress), 422,
       "enter an HDHomeRun LAN hostname or IP address, without a path or credentials"},
      {Error(tuner::kErrUnsupported), 422,
       "the address did not return a supported HTTP HDHomeRun device"},
      {Error(tuner::kErrLineup), 422,
       "the tuner returned an invalid channel lineup; the previous lineup was kept"},
      {Error(livetv::kErrSourceName), 422, "a tuner name is 1 to 128 bytes"},
      {tuner::stream_error(tuner::StreamError::NoSignal), 0, "no_signal"},
      {Error::internal("disk on fire"), 0, "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    Error mapped = live_error(c.err);
    const Problem* p = as_problem(mapped);
    // An error without a mapping must not turn into a problem and must keep its message, so that a
    // caller can still handle it.
    if (c.status == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(mapped.message(), c.detail);
      continue;
    }
    // Ends the test here if there is no problem, since the lines below read through the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail, c.detail);
    // Only a tuner that does not answer is the outside world's doing,
    // logged as a warning rather than a fault.
    EXPECT_EQ(p->refusal, c.err.is(tuner::kErrNoResponse));
  }
}

}  // namespace
}  // namespace vc::api
