/*
 * Drives the recordings routes end to end: a request goes through the router to a real recorder
 * and tuner service, with a fake tuner and a temporary TV folder behind them. SetUp builds the
 * parts in the order they depend on each other, and turn_on then enables recording over the
 * settings route. Tests put listings or finished recordings into the database, act as one of the
 * people through send, and check both the answers and the stored rows. They move time by advancing
 * the clock and calling the recorder's tick. The last test checks the error mapping alone, without
 * the fixture.
 */
#include "api/dvr/live_tv_recording_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "livetv/service.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Whom send signs a request as; Nobody sends no Authorization header at all.
enum class Caller { Nobody, Pat, Sam, Hidden, Admin };

// The recordings routes over the real recorder, a one-tuner fake at
// 192.168.77.2 and people signed in: an admin, two people who may record
// and one whose limits hide unrated titles (so every recording not yet in
// the library).
class RecordingRoutesTest : public testing::SignedInFrame {
 protected:
  // The order matters: the limits need the accounts, the channel ids need the tuner added, and the
  // recorder needs the store and the tuner service. The library is made here too, but recording
  // itself stays unconfigured until a test calls turn_on.
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    // One tuner, so two overlapping listings on different channels have to clash.
    o.tuners = 1;
    fake_ = std::move(*tuner::FakeTuner::start(o));
    // Connections go where the fake says, which lets the service add it below under the address
    // 192.168.77.2.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    admin_ = account("owner", true, admin_token_);
    account("pat", false, pat_token_);
    account("sam", false, sam_token_);
    const int64_t hidden = account("kid", false, hidden_token_);
    access::Limits l;
    l.hide_unrated = true;
    ASSERT_TRUE(limits_->save(ctx_, hidden, admin_, l, 0).has_value());
    ASSERT_TRUE(tuners_->add(ctx_, "192.168.77.2", "Den").has_value());
    ASSERT_TRUE(tuners_->set_access(ctx_, "everyone").has_value());
    const auto lineup = tuners_->channels(ctx_, true);
    ASSERT_TRUE(lineup.has_value());
    // Ids are looked up by channel number, so tests can write "5.1" where a route wants the id.
    for (const auto& c : *lineup) channels_[c.number] = c.id;
    tv_ = (std::filesystem::path(dir_.path()) / "TV").string();
    std::filesystem::create_directories(tv_);
    // The library's root is tv_ itself, the same path turn_on sends as tvPath; GatesAndRefusals
    // shows that a folder below it is refused.
    auto lib = q_->create_library(ctx_, "tv", "TV", tv_);
    ASSERT_TRUE(lib.has_value());
    tv_library_ = lib->id;
    // The recorder shares the fixture's clock, so advancing it makes a recording due and the next
    // tick acts on it.
    auto svc = dvr::Service::create(*q_, *store_, *tuners_, {.clock = &clock_});
    ASSERT_TRUE(svc.has_value());
    dvr_ = std::move(*svc);
    build(true);
  }

  // Can be called again within a test to swap the recorder for the one that is off, or back. The
  // database, the accounts and their tokens stay, so requests after it need no new sign-in.
  void build(bool with_dvr) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.dvr = with_dvr ? dvr_.get() : &recorder_off();
    frame_ = New(std::move(d));
  }

  // Sends as the admin unless told otherwise. A body brings its JSON content type with it, and a
  // request without a body has neither.
  Sent send(std::string method, std::string target, Caller who = Caller::Admin,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    // Admin is what is left at the end of the chain, so a new Caller without a branch of its own
    // would be signed in as the admin.
    const std::string* token = who == Caller::Pat      ? &pat_token_
                               : who == Caller::Sam    ? &sam_token_
                               : who == Caller::Hidden ? &hidden_token_
                               : who == Caller::Nobody ? nullptr
                                                       : &admin_token_;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }

  // Gives "" for a body that is no object or has no detail, so a comparison fails with a readable
  // message instead of throwing.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : std::string();
  }

  // Both paddings are 0, so a capture is due exactly at its listing's start, and no free space is
  // demanded of the machine running the test.
  void turn_on() {
    Sent s = send("PUT", "/api/settings/live-tv/recordings", Caller::Admin,
                  fmt::format(R"({{"enabled":true,"access":"everyone","tvLibraryId":{},)"
                              R"("tvPath":"{}","padBefore":0,"padAfter":0,)"
                              R"("minFreeBytes":0,"warningSeconds":120,"findAds":false,)"
                              R"("tunersReserved":0,"wakeSupported":true}})",
                              tv_library_, tv_));
    ASSERT_EQ(s.status, 200) << s.body;
    // Sent as true and answered as false: whether the server can wake is the recorder's to say,
    // and a client can't set it.
    EXPECT_FALSE(s.json().at("wakeSupported").as_bool());
  }

  // Stores an hour-long listing: start_minutes of 60 means it runs from 60 to 120 minutes from
  // now. The number has to be in the fake's lineup, as at throws for any other.
  void listing(std::string id, std::string_view number, int64_t start_minutes) {
    db::LiveTvProgramme p;
    p.id = std::move(id);
    p.channel_id = channels_.at(std::string(number));
    p.start_at = clock_.now().unix() + start_minutes * 60;
    p.end_at = p.start_at + 3600;
    p.title = "Show " + p.id;
    p.categories = "[]";
    ASSERT_TRUE(q_->insert_programme(ctx_, p).has_value());
  }

  // Asks for a single airing and returns the recording's id. A wrong status is reported without
  // stopping the test, and an answer that is no object gives "".
  std::string record(std::string_view programme, Caller who = Caller::Pat) {
    Sent s = send("POST", "/api/live-tv/recordings", who,
                  fmt::format(R"({{"programmeId":"{}","scope":"once"}})", programme));
    EXPECT_EQ(s.status, 200) << s.body;
    auto j = s.json();
    return j.is_object() ? std::string(j.at("id").as_string()) : "";
  }

  // store_ is handed to tuners_, both of them to dvr_, and all three to frame_. Members are
  // destroyed in reverse order, so declaring them this way lets each go before what it uses.
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<dvr::Service> dvr_;
  std::map<std::string, std::string> channels_;
  vc::testing::TempDir dir_;
  std::string tv_;
  int64_t tv_library_ = 0;
  Frame frame_;
  int64_t admin_ = 0;
  std::string admin_token_, pat_token_, sam_token_, hidden_token_;
};

TEST_F(RecordingRoutesTest, GatesAndRefusals) {
  turn_on();
  listing("p1", "5.1", 60);
  listing("prot", "9.1", 60);
  const Time start = clock_.now().add(std::chrono::hours(3));
  std::string name_201;  // 100 characters, 201 bytes
  // 99 characters of two bytes and one of three make 198 + 3 = 201 bytes. A limit counted in
  // characters would see 100, so the refusal below shows that bytes are counted.
  for (int i = 0; i < 99; ++i) name_201 += "\xC3\xA9";
  name_201 += "\xE2\x82\xAC";
  // An hour-long slot three hours ahead. Its times are in order, so a refusal comes from the
  // channel, the name or the zone under test.
  auto manual = [&](std::string_view channel, std::string_view name, std::string_view zone) {
    return fmt::format(
        R"({{"channelId":"{}","start":"{}","end":"{}","repeat":"once","zone":"{}","name":"{}"}})",
        channel, format_rfc3339(start), format_rfc3339(start.add(std::chrono::hours(1))), zone,
        name);
  };
  // One request and the answer it must get; the rows run in turn against the same recorder.
  struct Case {
    std::string_view name;
    Caller who;
    std::string method, target, body;
    int status;
    std::string detail;  // "": not checked
  };
  // The rows go from the sign-in and admin checks, through input refused as malformed, to refusals
  // by the recorder itself. The last one names a folder inside the library's root, where the root
  // itself is wanted.
  const Case cases[] = {
      {"nobody", Caller::Nobody, "GET", "/api/live-tv/recordings", "", 401, ""},
      {"a person's settings", Caller::Pat, "GET", "/api/settings/live-tv/recordings", "", 403, ""},
      {"an archived section", Caller::Pat, "GET", "/api/live-tv/recordings?section=archived", "",
       422, ""},
      {"a cursor that does not decode", Caller::Pat, "GET", "/api/live-tv/recordings?cursor=%21",
       "", 422, "invalid recording request"},
      {"an id over 64 characters", Caller::Pat, "GET",
       "/api/live-tv/recordings/" + std::string(65, 'a'), "", 422, ""},
      {"an unknown recording", Caller::Pat, "GET", "/api/live-tv/recordings/nope", "", 404,
       "recording not found"},
      {"a protected channel", Caller::Pat, "POST", "/api/live-tv/recordings",
       R"({"programmeId":"prot","scope":"once"})", 409, "recording is unavailable"},
      {"a protected channel by time", Caller::Pat, "POST", "/api/live-tv/recordings/manual",
       manual(channels_.at("9.1"), "Slot", "UTC"), 409, "recording is unavailable"},
      {"a zone outside the zone folder", Caller::Pat, "POST", "/api/live-tv/recordings/manual",
       manual(channels_.at("5.1"), "Slot", "../../etc/passwd"), 422, ""},
      {"201 bytes in 100 characters", Caller::Pat, "POST", "/api/live-tv/recordings/manual",
       manual(channels_.at("5.1"), name_201, "UTC"), 422, "invalid recording request"},
      {"a TV folder that is not a root", Caller::Admin, "PUT", "/api/settings/live-tv/recordings",
       fmt::format(R"({{"enabled":true,"access":"everyone","tvLibraryId":{},"tvPath":"{}/x",)"
                   R"("padBefore":0,"padAfter":0,"minFreeBytes":0,"warningSeconds":120,)"
                   R"("findAds":false,"tunersReserved":0}})",
                   tv_library_, tv_),
       422, "invalid recording request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send(c.method, c.target, c.who, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // None of the refused requests left a recording behind.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM live_tv_recordings"), 0);

  // Access for admins only: a person is refused on every route.
  Sent set = send("GET", "/api/settings/live-tv/recordings");
  ASSERT_EQ(set.status, 200);
  // The settings are read, changed in one field and sent back whole, so the rest of what turn_on
  // set stays in force.
  auto body = set.json().as_object();
  body["access"] = "admins";
  ASSERT_EQ(
      send("PUT", "/api/settings/live-tv/recordings", Caller::Admin, json::serialize(body)).status,
      200);
  Sent refused = send("GET", "/api/live-tv/recordings", Caller::Pat);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail(refused), "recording permission required");
  // The two flags answer different questions: recording says that the server can record, canRecord
  // whether this person may. Closing access changes just the second.
  Sent caps = send("GET", "/api/live-tv/capabilities", Caller::Pat);
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_TRUE(caps.json().at("recording").as_bool());
  EXPECT_FALSE(caps.json().at("canRecord").as_bool());
}

// The frame is rebuilt without the recorder, and the requests go out as the admin, so neither
// sign-in nor admin rights can be what refuses them.
TEST_F(RecordingRoutesTest, WithoutTheRecorderEveryRouteIsUnavailable) {
  build(false);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/live-tv/recordings"},           {"GET", "/api/live-tv/recordings/x"},
      {"POST", "/api/live-tv/recordings"},          {"POST", "/api/live-tv/recordings/manual"},
      {"PATCH", "/api/live-tv/recordings/x"},       {"DELETE", "/api/live-tv/recordings/x"},
      {"GET", "/api/live-tv/recording-rules/x"},    {"PATCH", "/api/live-tv/recording-rules/x"},
      {"DELETE", "/api/live-tv/recording-rules/x"}, {"GET", "/api/settings/live-tv/recordings"},
      {"PUT", "/api/settings/live-tv/recordings"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    // The bodies are well formed on purpose: with a broken one, a 422 from the input checks could
    // hide the 503 this test is about.
    std::string body;
    // The longer path is tested first, since both routes are POST and the plain branch would
    // otherwise take them both.
    if (method == "POST" && target.ends_with("manual"))
      body = R"({"channelId":"c","start":"2026-03-05T20:00:00Z","end":"2026-03-05T21:00:00Z",)"
             R"("repeat":"once","zone":"UTC","name":"n"})";
    else if (method == "POST")
      body = R"({"programmeId":"p","scope":"once"})";
    else if (method == "PATCH")
      body = "{}";
    else if (method == "PUT")
      body = R"({"enabled":true,"access":"everyone","tvLibraryId":1,"tvPath":"/tv",)"
             R"("padBefore":0,"padAfter":0,"minFreeBytes":0,"warningSeconds":120,)"
             R"("findAds":false,"tunersReserved":0})";
    Sent s = send(method, target, Caller::Admin, body);
    EXPECT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(detail(s), "Live TV recording is unavailable");
  }
}

// A finished recording with a file is the server's own to delete, so the
// request options offer deleting without Radarr or Sonarr: to admins, and to
// everyone when deleting is open to everyone.
TEST_F(RecordingRoutesTest, FinishedRecordingsOfferDeletingWithoutTheApps) {
  // A library file for the recordings to point at. One row for it serves all the cases.
  const int64_t kept = file(tv_library_, tv_ + "/Show/rec.ts").id;
  // What the recordings table holds in a case. WithoutFile is a done recording whose media_file_id
  // is NULL, and Scheduled has a file id but the wrong state, so each breaks one of the two
  // conditions.
  enum class Held { None, WithoutFile, Finished, Scheduled };
  struct Case {
    std::string name;
    Held held;
    std::string access;
    bool recorder;
    Caller who;
    bool may_delete;
  };
  const Case cases[] = {
      {"no recording", Held::None, "admins", true, Caller::Admin, false},
      {"a finished recording, an admin", Held::Finished, "admins", true, Caller::Admin, true},
      {"a finished recording, a person", Held::Finished, "admins", true, Caller::Pat, false},
      {"open to everyone, a person", Held::Finished, "everyone", true, Caller::Pat, true},
      {"a recording whose file is gone", Held::WithoutFile, "everyone", true, Caller::Admin, false},
      {"a recording not yet made", Held::Scheduled, "everyone", true, Caller::Admin, false},
      {"no recorder", Held::Finished, "everyone", false, Caller::Admin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id r1, so the row of the one before has to go first.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM live_tv_recordings"));
    if (c.held != Held::None) {
      const std::string state = c.held == Held::Scheduled ? "scheduled" : "done";
      const std::string file_id = c.held == Held::WithoutFile ? "NULL" : std::to_string(kept);
      // The doubled braces come out of fmt::format as single ones, leaving an empty JSON object in
      // the data column.
      ASSERT_TRUE(q_->exec(
          ctx_, fmt::format("INSERT INTO live_tv_recordings (id, source_id, channel_id, number, "
                            "start_at, end_at, priority, state, section, path, data, created_at, "
                            "updated_at, media_file_id) VALUES ('r1', 's', 'c', '1', 1, 2, 0, "
                            "'{}', 'tv', '{}/Show/rec.ts', '{{}}', 1, 1, {})",
                            state, tv_, file_id)));
    }
    // Written to the store directly, before the request, because the last two columns of a case
    // depend on it: the same finished recording may be deleted by Pat under "everyone" but not
    // under "admins".
    ASSERT_TRUE(store_->set(ctx_, "delete.access", c.access));
    build(c.recorder);
    Sent s = send("GET", "/api/requests/options", c.who);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json().at("delete").as_bool(), c.may_delete);
    // Holds in every case: no outside app is set up, so deleting is offered on the strength of the
    // recording alone.
    EXPECT_EQ(s.json().at("backend").as_string(), "none");
  }
}

TEST_F(RecordingRoutesTest, TwoPeopleOneListingAndAViewerWhoCannotSeeIt) {
  turn_on();
  // With one tuner, p1 from minute 60 to 120 and p2 on another channel from 90 to 150 can't both
  // be recorded, as they share minutes 90 to 120.
  listing("p1", "5.1", 60);
  listing("p2", "7.1", 90);
  const std::string first = record("p1", Caller::Pat);
  // The household has one recording per airing: Sam's request for the same listing answers with
  // the recording Pat already made.
  EXPECT_EQ(record("p1", Caller::Sam), first);
  clock_.advance(std::chrono::seconds(1));  // the older request keeps the tuner
  const std::string second = record("p2", Caller::Sam);

  Sent sams = send("GET", "/api/live-tv/recordings/" + first, Caller::Sam);
  ASSERT_EQ(sams.status, 200) << sams.body;
  // Having asked for it as well doesn't make it his: the recording stays Pat's to cancel.
  EXPECT_FALSE(sams.json().at("canCancel").as_bool());
  Sent clash = send("GET", "/api/live-tv/recordings/" + second, Caller::Sam);
  ASSERT_EQ(clash.status, 200);
  EXPECT_EQ(clash.json().at("state").as_string(), "conflict");
  EXPECT_EQ(clash.json().at("conflictsWith").as_array()[0].at("id").as_string(), first);

  // Sam prefers his over Pat's.
  Sent prefer = send("PATCH", "/api/live-tv/recordings/" + second, Caller::Sam,
                     fmt::format(R"({{"prefer":true,"over":"{}"}})", first));
  ASSERT_EQ(prefer.status, 200) << prefer.body;
  EXPECT_EQ(prefer.json().at("state").as_string(), "scheduled");
  // Sam could push Pat's recording aside by preferring his own, but cancelling it is still
  // refused. It is 403 rather than 404 because he is allowed to see it.
  EXPECT_EQ(send("DELETE", "/api/live-tv/recordings/" + first, Caller::Sam).status, 403);

  // The hidden viewer: 404 on each, nothing listed, and the tabs count
  // only what their lists show this viewer.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PATCH", R"({"padAfter":1})"}, {"DELETE", ""}}) {
    // The PATCH body is valid, so its 404 comes from the recording being hidden and not from the
    // input.
    SCOPED_TRACE(method);
    Sent s = send(method, "/api/live-tv/recordings/" + first, Caller::Hidden, body);
    EXPECT_EQ(s.status, 404) << s.body;
    EXPECT_EQ(detail(s), "recording not found");
  }
  Sent page = send("GET", "/api/live-tv/recordings", Caller::Hidden);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.json().at("items").as_array().empty());
  // The counts are checked next to the items because they are made separately: the recorder's own
  // totals would show one recording under upcoming and one under conflicts here.
  for (const char* tab : {"now", "conflicts", "upcoming", "recorded"}) {
    SCOPED_TRACE(tab);
    Sent listed =
        send("GET", fmt::format("/api/live-tv/recordings?section={}", tab), Caller::Hidden);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(listed.json().at("items").as_array().empty());
    EXPECT_EQ(listed.json().at("counts").at(tab).at("items").as_int64(), 0);
    EXPECT_EQ(listed.json().at("counts").at(tab).at("bytes").as_int64(), 0);
  }
  // Preferring swapped the two: Sam's recording is now the upcoming one and Pat's the conflict.
  // The counts cover the other tabs as well, while the items are those of the section asked for.
  Sent pats = send("GET", "/api/live-tv/recordings?section=conflicts", Caller::Pat);
  ASSERT_EQ(pats.status, 200);
  EXPECT_EQ(pats.json().at("counts").at("upcoming").at("items").as_int64(), 1);
  EXPECT_EQ(pats.json().at("counts").at("conflicts").at("items").as_int64(), 1);
  ASSERT_EQ(pats.json().at("items").as_array().size(), 1u);
  EXPECT_EQ(pats.json().at("items").as_array()[0].at("id").as_string(), first);
  EXPECT_TRUE(pats.json().at("items").as_array()[0].at("canCancel").as_bool());

  // Cancelling keeps the recording, which can still be fetched and now reads "cancelled".
  ASSERT_EQ(send("DELETE", "/api/live-tv/recordings/" + first, Caller::Pat).status, 204);
  Sent gone = send("GET", "/api/live-tv/recordings/" + first, Caller::Pat);
  EXPECT_EQ(gone.json().at("state").as_string(), "cancelled");
}

TEST_F(RecordingRoutesTest, ByTimeAndItsRule) {
  turn_on();
  const Time start = clock_.now().add(std::chrono::hours(2));
  // A half-hour slot that repeats daily. The answer is the first recording, and its ruleId leads
  // to the rule behind the repeats.
  Sent s = send("POST", "/api/live-tv/recordings/manual", Caller::Pat,
                fmt::format(R"({{"channelId":"{}","start":"{}","end":"{}","repeat":"daily",)"
                            R"("zone":"Europe/London","name":"News"}})",
                            channels_.at("5.1"), format_rfc3339(start),
                            format_rfc3339(start.add(std::chrono::minutes(30)))));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("state").as_string(), "scheduled");
  const std::string rule = std::string(s.json().at("ruleId").as_string());
  // The series section answers with rules, not with items.
  Sent series = send("GET", "/api/live-tv/recordings?section=series", Caller::Pat);
  ASSERT_EQ(series.status, 200);
  ASSERT_EQ(series.json().at("rules").as_array().size(), 1u);
  EXPECT_EQ(series.json().at("rules").as_array()[0].at("kind").as_string(), "manual");
  // The spaces around the new name are trimmed, and the rule shows the result as its title.
  Sent renamed = send("PATCH", "/api/live-tv/recording-rules/" + rule, Caller::Pat,
                      R"({"name":"  Evening news "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().at("title").as_string(), "Evening news");
  // Somebody else's rule is refused with 403. The owner's delete then removes it for good, and
  // reading it gives 404, unlike a cancelled recording, which stays readable.
  EXPECT_EQ(send("DELETE", "/api/live-tv/recording-rules/" + rule, Caller::Sam).status, 403);
  EXPECT_EQ(send("DELETE", "/api/live-tv/recording-rules/" + rule, Caller::Pat).status, 204);
  EXPECT_EQ(send("GET", "/api/live-tv/recording-rules/" + rule, Caller::Pat).status, 404);
}

TEST_F(RecordingRoutesTest, TunerRemovalCountsItsRecordings) {
  turn_on();
  listing("p1", "5.1", 60);
  listing("p2", "7.1", 60);
  record("p1");
  const std::string running = record("p2");
  // Both listings share the same hour and there is one tuner, so the running recording is made by
  // writing its state into the table. p1 stays scheduled, which gives one of each in the answer.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE live_tv_recordings SET state = 'recording' WHERE id = ?", running)
          .has_value());
  // SetUp added a single tuner, so the first source is the one both channels belong to.
  const std::string source = (*tuners_->sources(ctx_)).at(0).id;
  Sent s = send("GET", "/api/settings/live-tv/sources/" + source + "/removal");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("scheduledRecordings").as_int64(), 1);
  EXPECT_EQ(s.json().at("recordingNow").as_int64(), 1);
  Sent missing = send("GET", "/api/settings/live-tv/sources/nope/removal");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "source or channel not found");
  // A real source this time, so the 403 is about the person and not about the id.
  EXPECT_EQ(send("GET", "/api/settings/live-tv/sources/" + source + "/removal", Caller::Pat).status,
            403);
}

TEST_F(RecordingRoutesTest, DeletingARecordingsFile) {
  turn_on();
  // Finished recordings written as the recorder leaves them.
  auto finished = [&](std::string id, std::string_view state) {
    // Leaves a real file and a matching row: "recorded" is 8 bytes long, the same as rec.bytes. No
    // media_file_id is set, so the file is known by its path alone.
    dvr::Record r;
    r.rec.id = id;
    r.rec.source_id = "src";
    r.rec.channel_id = channels_.at("5.1");
    r.rec.number = "5.1";
    r.rec.start = clock_.now().add(-std::chrono::hours(2));
    r.rec.end = clock_.now().add(-std::chrono::hours(1));
    r.rec.state = std::string(state);
    r.x.library_id = tv_library_;
    r.x.path = tv_ + "/" + id + ".ts";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a request can reach it.
    std::ofstream(r.x.path) << "recorded";
    r.rec.bytes = 8;
    EXPECT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());
    return r.x.path;
  };
  const std::string done = finished("done1", "done");
  const std::string failed = finished("failed1", "failed");
  const std::string pats = finished("pats", "done");
  // The order counts, as the rows act on the same recordings: the refusals come while done1 still
  // has its file, then it is deleted, then deleted again. The hidden viewer gets 404 and not 403,
  // because seeing a recording is checked before the right to delete it. The repeated request
  // answers 204 like the first.
  const struct {
    std::string_view what;
    Caller who;
    std::string target;
    int status;
  } cases[] = {
      {"not signed in", Caller::Nobody, "/api/live-tv/recordings/done1/file", 401},
      {"hidden by the viewer's limits", Caller::Hidden, "/api/live-tv/recordings/done1/file", 404},
      {"not an admin", Caller::Pat, "/api/live-tv/recordings/done1/file", 403},
      {"unknown", Caller::Admin, "/api/live-tv/recordings/nope/file", 404},
      {"not finished", Caller::Admin, "/api/live-tv/recordings/failed1/file", 422},
      {"finished", Caller::Admin, "/api/live-tv/recordings/done1/file?recordAgain=true", 204},
      {"a second time", Caller::Admin, "/api/live-tv/recordings/done1/file", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = send("DELETE", c.target, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
  }
  // The refused request on the failed recording must have left its file alone.
  EXPECT_FALSE(std::filesystem::exists(done));
  EXPECT_TRUE(std::filesystem::exists(failed));
  // Deleting the file keeps the row, now with the state "deleted".
  auto row = q_->get_dvr_recording(ctx_, "done1");
  ASSERT_TRUE(row.has_value());
  auto rec = dvr::read_record(*row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->rec.state, "deleted");
  // Set by the request with recordAgain=true; the second one came without it and didn't clear it.
  EXPECT_TRUE(rec->x.record_again);

  // Anyone may delete once the household says so.
  ASSERT_TRUE(store_->set(ctx_, "delete.access", "everyone").has_value());
  // The same kind of request as Pat's refused one above, with nothing changed but the setting.
  EXPECT_EQ(send("DELETE", "/api/live-tv/recordings/pats/file", Caller::Pat).status, 204);
  EXPECT_FALSE(std::filesystem::exists(pats));
}

TEST_F(RecordingRoutesTest, RecordedFilesSayWhereTheyCameFrom) {
  turn_on();
  const db::MediaFile f = file(tv_library_, tv_ + "/Show/rec.ts");
  // The file to compare with: same library and folder, but no recording points at it.
  const db::MediaFile other = file(tv_library_, tv_ + "/Show/other.mkv");
  dvr::Record r;
  r.rec.id = "rec";
  r.rec.source_id = "src";
  r.rec.channel_id = channels_.at("5.1");
  r.rec.number = "5.1";
  r.rec.channel_name = "Five";
  r.rec.start = clock_.now().add(-std::chrono::hours(2));
  r.rec.end = clock_.now().add(-std::chrono::hours(1));
  r.rec.state = "done";
  // This link is what ties the file to its recording in the answers below.
  r.rec.media_file_id = f.id;
  r.x.library_id = tv_library_;
  r.x.path = f.path;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());

  Sent one = send("GET", fmt::format("/api/files/{}", f.id));
  ASSERT_EQ(one.status, 200) << one.body;
  const json::value rec = one.json().at("recording");
  EXPECT_EQ(rec.at("channel").as_string(), "Five");
  EXPECT_EQ(rec.at("number").as_string(), "5.1");
  // The record was stored without ad breaks or gaps. The answer says so outright, with "none" and
  // an empty list, rather than leaving the fields out.
  EXPECT_EQ(rec.at("adBreaks").as_string(), "none");
  EXPECT_TRUE(rec.at("gaps").as_array().empty());
  // A file nobody recorded has no recording key at all, not an empty one.
  EXPECT_FALSE(
      send("GET", fmt::format("/api/files/{}", other.id)).json().as_object().contains("recording"));

  Sent page = send("GET", fmt::format("/api/libraries/{}/files", tv_library_));
  ASSERT_EQ(page.status, 200) << page.body;
  int with = 0;
  const json::value listed = page.json();
  for (const auto& item : listed.at("items").as_array())
    if (item.as_object().contains("recording")) ++with;
  // Both files are in the library, and exactly one is marked, so the list agrees with the
  // single-file route.
  EXPECT_EQ(with, 1);
}

// "Record series" on a repeat makes its rule and says this airing is not
// recorded; once that rule is deleted, asking for the series again on the
// same airing makes a rule again, which now records it.
TEST_F(RecordingRoutesTest, ASeriesAskedForAgainAfterItsRuleWentMakesARule) {
  turn_on();
  // Built by hand rather than with listing, because a request for the series needs a series_key.
  db::LiveTvProgramme p;
  p.id = "rerun";
  p.channel_id = channels_.at("5.1");
  p.start_at = clock_.now().unix() + 3600;
  p.end_at = p.start_at + 1800;
  p.title = "Old Show";
  p.categories = "[]";
  p.series_key = "old-show";
  ASSERT_TRUE(q_->insert_programme(ctx_, p).has_value());
  // The argument is spliced in before the closing brace, so it has to bring its own leading comma:
  // R"(,"newOnly":false)" makes a third field, and "" leaves the choice to the server.
  const auto series = [&](std::string_view new_only) {
    Sent s = send("POST", "/api/live-tv/recordings", Caller::Pat,
                  fmt::format(R"({{"programmeId":"rerun","scope":"series"{}}})", new_only));
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object{};
  };
  // A missing key and a value that is no string both read as "", so a wrong answer fails a check
  // instead of throwing.
  const auto field = [](const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };

  // Without newOnly the server records new episodes alone, so this airing is skipped, yet the rule
  // is made and its id returned.
  const json::object first = series("");
  EXPECT_EQ(field(first, "state"), "skipped");
  EXPECT_EQ(field(first, "reason"), "not_new");
  const std::string rule = field(first, "ruleId");
  ASSERT_FALSE(rule.empty());
  // Asked again while the rule lasts: the same answer, no second rule.
  EXPECT_EQ(field(series(""), "id"), field(first, "id"));
  ASSERT_EQ(send("DELETE", "/api/live-tv/recording-rules/" + rule, Caller::Pat).status, 204);

  const json::object again = series(R"(,"newOnly":false)");
  EXPECT_EQ(field(again, "state"), "scheduled");
  // The skipped recording of the deleted rule isn't revived: the airing gets a new recording under
  // a new rule.
  EXPECT_NE(field(again, "id"), field(first, "id"));
  const std::string made = field(again, "ruleId");
  EXPECT_FALSE(made.empty());
  EXPECT_NE(made, rule);
  Sent rules = send("GET", "/api/live-tv/recordings?section=series", Caller::Pat);
  ASSERT_EQ(rules.status, 200) << rules.body;
  // One rule in the list means the deleted one is really gone and the second request made no
  // extra.
  ASSERT_EQ(rules.json().at("rules").as_array().size(), 1u);
  EXPECT_EQ(rules.json().at("rules").as_array()[0].at("id").as_string(), made);
  EXPECT_FALSE(rules.json().at("rules").as_array()[0].at("newOnly").as_bool());
}

// A film goes to the folder films went to when it was asked for: a second
// Movies library added before it starts neither stops nor moves it. Only
// new requests wait for a choice, unless the admin pinned the folder.
TEST_F(RecordingRoutesTest, AFilmKeepsTheFolderItWasScheduledWith) {
  turn_on();
  // Makes a folder and a Movies library rooted in it, and returns the library's id and path.
  // Should the library fail, the id is that of a default Library and the test goes on.
  const auto movies = [&](const std::string& name) {
    const std::string dir = (std::filesystem::path(dir_.path()) / name).string();
    std::filesystem::create_directories(dir);
    auto lib = q_->create_library(ctx_, "movie", name, dir);
    EXPECT_TRUE(lib.has_value());
    return std::pair{lib.value_or(db::Library{}).id, dir};
  };
  // A 90-minute film on 5.1. It is the kind, "movie", that sends it to the films' folder instead
  // of the TV one.
  const auto film = [&](std::string id, int64_t start_minutes) {
    db::LiveTvProgramme p;
    p.id = std::move(id);
    p.channel_id = channels_.at("5.1");
    p.start_at = clock_.now().unix() + start_minutes * 60;
    p.end_at = p.start_at + 5400;
    p.title = "Film " + p.id;
    p.kind = "movie";
    p.categories = "[]";
    EXPECT_TRUE(q_->insert_programme(ctx_, p).has_value());
    return p.id;
  };
  // The folder films go to now and whether it is pinned. A missing moviePath reads as "" and a
  // missing flag as false.
  const auto films_of = [&] {
    Sent s = send("GET", "/api/settings/live-tv/recordings");
    EXPECT_EQ(s.status, 200) << s.body;
    const json::value v = s.json();
    const auto& o = v.as_object();
    const auto* path = o.if_contains("moviePath");
    const auto* pinned = o.if_contains("movieFolderPinned");
    return std::pair{path ? std::string(path->as_string()) : std::string(),
                     pinned && pinned->as_bool()};
  };
  const auto [films_id, films_dir] = movies("Films");
  // turn_on named no folder for films, yet the only Movies library's folder is used.
  EXPECT_EQ(films_of(), std::pair(films_dir, false));
  const std::string scheduled = record(film("soon", 10));

  const auto [more_id, more_dir] = movies("More Films");
  // With two libraries there is no obvious folder any more, so none is shown and a new film is
  // refused with 409 below.
  EXPECT_EQ(films_of(), std::pair(std::string(), false));
  Sent refused = send("POST", "/api/live-tv/recordings", Caller::Pat,
                      fmt::format(R"({{"programmeId":"{}","scope":"once"}})", film("later", 300)));
  EXPECT_EQ(refused.status, 409) << refused.body;

  // Ten minutes bring the clock exactly to the film's start, as there is no padding, and tick
  // begins the capture.
  clock_.advance(std::chrono::minutes(10));
  dvr_->tick(ctx_, clock_.now());
  Sent started = send("GET", "/api/live-tv/recordings/" + scheduled, Caller::Pat);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json().at("state").as_string(), "recording") << started.body;
  auto row = q_->get_dvr_recording(ctx_, scheduled);
  ASSERT_TRUE(row.has_value());
  const auto rec = dvr::read_record(*row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->x.library_id, films_id);
  // The slash at the end keeps a sibling folder whose name merely begins with "Films" from
  // passing.
  EXPECT_TRUE(rec->x.path.starts_with(films_dir + "/")) << rec->x.path;
  // Stops the capture, and the tick lets the recorder act on it before the libraries are changed
  // under it.
  EXPECT_EQ(send("DELETE", "/api/live-tv/recordings/" + scheduled, Caller::Pat).status, 204);
  dvr_->tick(ctx_, clock_.now());

  // Pinned, the one library's folder stays when another is added.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM libraries WHERE id = ?", more_id).has_value());
  Sent shown = send("GET", "/api/settings/live-tv/recordings");
  ASSERT_EQ(shown.status, 200);
  auto body = shown.json().as_object();
  EXPECT_EQ(body.at("moviePath").as_string(), films_dir);
  body["movieFolderPinned"] = true;
  ASSERT_EQ(
      send("PUT", "/api/settings/live-tv/recordings", Caller::Admin, json::serialize(body)).status,
      200);
  // The same step that emptied the path earlier. Pinned, the path stays, and a new film is
  // accepted where the unpinned one got 409.
  movies("Still More Films");
  EXPECT_EQ(films_of(), std::pair(films_dir, true));
  EXPECT_FALSE(record(film("pinned", 400)).empty());
}

// A finished recording played in the file player, whose reports go to the
// file's route, keeps the person's place with the recording while its file
// is no title: the Recorded list offers to resume from it.
TEST_F(RecordingRoutesTest, AFinishedRecordingsFileKeepsThePlaceItIsPlayedTo) {
  turn_on();
  const db::MediaFile f = file(tv_library_, tv_ + "/News/news.ts");
  dvr::Record r;
  r.rec.id = "news";
  r.rec.source_id = "src";
  r.rec.channel_id = channels_.at("5.1");
  r.rec.number = "5.1";
  r.rec.title = "News";
  r.rec.start = clock_.now().add(-std::chrono::hours(2));
  r.rec.end = clock_.now().add(-std::chrono::hours(1));
  r.rec.state = "done";
  // The file belongs to no film or episode, so this link is what lets its progress be kept.
  r.rec.media_file_id = f.id;
  r.x.library_id = tv_library_;
  r.x.path = f.path;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());
  // 789000 ms is 13 min 9 s into a recording of one hour, and 1200000 ms is 20 min. The second
  // report has no playId and must still replace the place kept by the first.
  const struct {
    std::string_view what;
    std::string body;
    int64_t position_ms;
  } cases[] = {
      {"a report of a play",
       R"({"positionMs":789000,"durationMs":3600000,"playId":"0123456789abcdef"})", 789000},
      {"a report without a play", R"({"positionMs":1200000,"durationMs":3600000})", 1200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent put = send("PUT", fmt::format("/api/files/{}/progress", f.id), Caller::Pat, c.body);
    EXPECT_EQ(put.status, 200) << put.body;
    Sent page = send("GET", "/api/live-tv/recordings?section=recorded", Caller::Pat);
    ASSERT_EQ(page.status, 200) << page.body;
    // Kept in a variable of its own because items and progress below point into it.
    const json::value listed = page.json();
    const auto& items = listed.at("items").as_array();
    ASSERT_EQ(items.size(), 1u);
    const auto* progress = items[0].as_object().if_contains("progress");
    ASSERT_NE(progress, nullptr) << page.body;
    EXPECT_EQ(progress->at("positionMs").as_int64(), c.position_ms);
    EXPECT_EQ(progress->at("durationMs").as_int64(), 3600000);
    // Each person's own place.
    Sent sams = send("GET", "/api/live-tv/recordings?section=recorded", Caller::Sam);
    ASSERT_EQ(sams.status, 200);
    EXPECT_FALSE(sams.json().at("items").as_array()[0].as_object().contains("progress"));
  }
  // A file no recording made is no title and keeps nothing, as before.
  const db::MediaFile other = file(tv_library_, tv_ + "/News/other.ts");
  // Refused with 409 although the file is in the same library and folder; the missing link to a
  // recording makes the difference.
  EXPECT_EQ(send("PUT", fmt::format("/api/files/{}/progress", other.id), Caller::Pat,
                 R"({"positionMs":1000})")
                .status,
            409);
}

// When a capture begins after its start: a slot set by time to start now
// (the form gives whole minutes) is not late; a listing recorded while on
// air is; an airing with only its last second left is missed, not kept as
// a fragment of an episode.
TEST_F(RecordingRoutesTest, ACaptureBegunAfterItsStart) {
  turn_on();
  enum class Asked { ByTime, Once, Series };
  // An airing lasts 1800 seconds, so being 1200 into it leaves ten minutes and 1799 leaves one
  // second. Six seconds count as late for a listing but not for a slot set by time, and two
  // minutes are late for both kinds.
  const struct {
    std::string_view what;
    Asked asked;
    int64_t into_seconds;  // how far into the airing it is asked for and begun
    std::string_view state;
    bool late;  // a "started_late" gap
  } cases[] = {
      {"a slot by time set to start now", Asked::ByTime, 6, "recording", false},
      {"a slot by time asked two minutes into it", Asked::ByTime, 120, "recording", true},
      {"a listing recorded 6 s into its airing", Asked::Once, 6, "recording", true},
      {"a series set with ten minutes of the airing left", Asked::Series, 1200, "recording", true},
      {"a series set in the airing's last second", Asked::Series, 1799, "failed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("case{}", ++n);
    // A whole minute 61 to 120 seconds ahead. With the clock at 1000, 1000 / 60 is 16, and (16 +
    // 2) * 60 gives 1080.
    const int64_t start = (clock_.now().unix() / 60 + 2) * 60;
    // Moves the clock into the airing before it is asked for. For a start of 1080 and 6 seconds
    // in, it goes from 1000 to 1086; start always lies ahead, so the step is never negative.
    clock_.advance(std::chrono::seconds(start + c.into_seconds - clock_.now().unix()));
    Sent made;
    if (c.asked == Asked::ByTime) {
      made = send("POST", "/api/live-tv/recordings/manual", Caller::Pat,
                  fmt::format(R"({{"channelId":"{}","start":"{}","end":"{}","repeat":"once",)"
                              R"("zone":"UTC","name":"{}"}})",
                              channels_.at("5.1"), format_rfc3339(Time::from_unix(start)),
                              format_rfc3339(Time::from_unix(start + 1800)), name));
    } else {
      db::LiveTvProgramme p;
      p.id = name;
      p.channel_id = channels_.at("5.1");
      p.start_at = start;
      p.end_at = start + 1800;
      p.title = "Show " + name;
      p.categories = "[]";
      // A key for each case, so the rule an earlier series case leaves behind doesn't pick up this
      // airing.
      p.series_key = "series-" + name;
      ASSERT_TRUE(q_->insert_programme(ctx_, p).has_value());
      // newOnly is false so that a series request records this airing rather than skipping it as
      // not new.
      made = send("POST", "/api/live-tv/recordings", Caller::Pat,
                  fmt::format(R"({{"programmeId":"{}","scope":"{}","newOnly":false}})", name,
                              c.asked == Asked::Once ? "once" : "series"));
    }
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id(made.json().at("id").as_string());
    // The airing is already on, so this tick either begins the capture or gives it up as missed.
    dvr_->tick(ctx_, clock_.now());
    Sent got = send("GET", "/api/live-tv/recordings/" + id, Caller::Pat);
    ASSERT_EQ(got.status, 200) << got.body;
    const json::value view = got.json();
    EXPECT_EQ(view.at("state").as_string(), c.state) << got.body;
    if (c.state == "failed") {
      EXPECT_EQ(view.at("reason").as_string(), "missed");
    }
    // The gap is looked for by its reason, so gaps of other kinds don't affect the result.
    bool late = false;
    for (const auto& g : view.at("gaps").as_array())
      if (g.at("reason").as_string() == "started_late") late = true;
    EXPECT_EQ(late, c.late) << got.body;
    // The airings can overlap from case to case, and there is one tuner. Cancelling and letting
    // the recorder tick frees it; the failed recording accepts the request too.
    EXPECT_EQ(send("DELETE", "/api/live-tv/recordings/" + id, Caller::Pat).status, 204);
    dvr_->tick(ctx_, clock_.now());
  }
}

// A finished recording's file that is no title (a recording by time never
// is) is no file to fix: the library's Unmatched screen leaves it out, as
// the library's counts do, while another file left unmatched is there.
TEST_F(RecordingRoutesTest, RecordingsAreNotOnTheUnmatchedScreen) {
  turn_on();
  const db::MediaFile recorded = file(tv_library_, tv_ + "/Slot/slot.ts");
  const db::MediaFile other = file(tv_library_, tv_ + "/Loose/loose.mkv");
  // Both files get the same status, so the recording pointing at one of them is all that tells
  // them apart.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched'").has_value());
  dvr::Record r;
  r.rec.id = "slot";
  r.rec.source_id = "src";
  r.rec.channel_id = channels_.at("5.1");
  r.rec.number = "5.1";
  r.rec.start = clock_.now().add(-std::chrono::hours(2));
  r.rec.end = clock_.now().add(-std::chrono::hours(1));
  r.rec.state = "done";
  r.rec.media_file_id = recorded.id;
  r.x.library_id = tv_library_;
  r.x.path = recorded.path;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, clock_.now().unix())).has_value());
  Sent s = send("GET", fmt::format("/api/libraries/{}/unmatched", tv_library_));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body.find("slot.ts"), std::string::npos) << s.body;
  // Without this, an empty screen would pass the check above as well.
  EXPECT_NE(s.body.find("loose.mkv"), std::string::npos) << s.body;
}

// Calls the mapping directly, with no server or recorder behind it.
TEST(RecordingError, MapsEachRefusalKeepingItsWords) {
  struct Case {
    Error err;
    int status;
  };
  // Two of the errors carry a message with a reason after the colon, and the checks below want it
  // in the detail word for word.
  const Case cases[] = {
      {Error(dvr::kInvalidRecordingRequest)
           .with_message("invalid recording request: folder unavailable"),
       422},
      {Error(dvr::kRecordingNotFound), 404},
      {Error(dvr::kRecordingUnavailable).with_message("recording is unavailable: choose one"), 409},
      {Error(dvr::kRecordingPermission), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    const Error got = recording_error(c.err);
    const Problem* p = as_problem(got);
    // Stops the test if the error became no Problem, since the next lines read through the
    // pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->detail, c.err.message());
  }
  // An error that is none of the recorder's refusals doesn't become a Problem, so an inner fault
  // isn't passed off as one of them.
  const Error other = Error::internal("disk on fire");
  EXPECT_EQ(as_problem(recording_error(other)), nullptr);
}

}  // namespace
}  // namespace vc::api
