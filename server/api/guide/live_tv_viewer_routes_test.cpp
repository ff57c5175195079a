// The viewer's guide routes over the real tuner and guide services, the
// fake tuner (5.1, 7.1, protected 9.1) and the fake listings service: the
// guide window, the decorated channel list, stars, search and reminders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/guide/live_tv_guide_routes.h"
#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "guide/fake_listings.h"
#include "guide/service.h"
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

// Who sends a request. Nobody goes out without an Authorization header, the other three with the
// bearer token SetUp got for them; of these, Owner alone is made with the admin flag.
enum class Caller { Nobody, Ann, Bob, Owner };

// Wires the services to one database and puts a frame over them, so a test can act through a route
// and then ask a service directly, or the other way round. Members are destroyed in reverse order
// of declaration: the frame goes first, then the guide, then the fakes, services, store and bus it
// was built over.
class LiveTVViewerRoutesTest : public testing::SignedInFrame {
 protected:
  // The base SetUp has to run first, because the store and both services are built on its
  // database. The order after that follows what each step borrows: store, tuners, listings, guide,
  // accounts, and the frame last.
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    // Tuner connections run through this transport, which is built from the fake's own connect_to.
    // That is how the made-up LAN address added below can be answered without a device on the
    // network.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_.connect_to())});
    tuners_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    listings_ = std::move(*guide::FakeListings::start({.channels = 3, .days = 1}));
    // The guide runs on guide_clock_ while the tuner service keeps the base's clock_. The feed is
    // dated from the real time, so a guide on another time could find nothing on now. Listings and
    // pictures both come from the one fake server.
    guide_ = std::move(*guide::Service::create(*q_, *store_, *tuners_,
                                               {.clock = &guide_clock_,
                                                .listings_base_url = listings_->url(),
                                                .picture_base_url = listings_->url(),
                                                .art_dir = dir_.file("live-tv-art"),
                                                .bus = &bus_}));
    // Ann's id is kept because later tests compare it with an event's addressee and store
    // recordings under it. For Bob and the owner the token is enough.
    ann_ = account("ann", false, ann_token_);
    account("bob", false, bob_token_);
    account("owner", true, owner_token_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // without channels.
    ASSERT_TRUE(tuners_->add(ctx_, "192.168.77.2", "").has_value());
    // Ann and Bob are not admins, so the viewer routes would answer them 403 under the "admins"
    // setting, as the refusals test shows.
    ASSERT_TRUE(tuners_->set_access(ctx_, "everyone"));
    build(nullptr);
  }
  // Replaces the frame and leaves the services and the database alone, so listings, stars and
  // accounts survive a second call in the middle of a test. The deps take plain pointers: a
  // recorder passed in stays owned by the caller and has to live as long as requests are sent.
  // Null selects the switched-off recorder.
  void build(dvr::Service* recorder) {
    Deps d = deps();
    d.settings = store_.get();
    d.live_tv = tuners_.get();
    d.guide = guide_.get();
    d.dvr = recorder != nullptr ? recorder : &recorder_off();
    frame_ = New(std::move(d));
  }
  // Turns the listings on and runs the fetch in the calling thread, so the programmes are stored
  // when this returns. The state check at the end stops a failed fetch from passing as an empty
  // guide.
  void fetch_listings() {
    ASSERT_TRUE(guide_->configure(ctx_, true, false, ""));
    ASSERT_TRUE(guide_->refresh_now(ctx_));
    guide_->fetch(ctx_);
    ASSERT_EQ(guide_->status(ctx_)->state, "ok");
  }
  // Runs the request straight through the router's handler, without a socket. Ann and an empty
  // body are the defaults, so a call that names neither is a plain viewer's request.
  Sent send(std::string method, std::string target, Caller who = Caller::Ann,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    const std::string* token = who == Caller::Ann     ? &ann_token_
                               : who == Caller::Bob   ? &bob_token_
                               : who == Caller::Owner ? &owner_token_
                                                      : nullptr;
    // For Nobody the token pointer is null and the header is left out altogether, which is a
    // different case from sending a bad token.
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }
  // Gives the problem's detail text, or an empty string when the answer is not an object or has no
  // such field, so a comparison fails instead of throwing on a missing key.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : std::string();
  }
  // Turns a channel number such as "5.1" into the id the routes take. It asks the service and not
  // a route, so it works whatever the frame allows. An unknown number gives an empty string.
  std::string channel_id(std::string_view number) {
    const auto all = tuners_->channels(ctx_, true);
    for (const auto& ch : all.value())
      if (ch.number == number) return ch.id;
    return "";
  }

  // The fake feed starts from the real time.
  vc::testing::FakeClock guide_clock_{Time::from_unix(Time::now().unix())};
  // Handed to the guide service in SetUp; the star test subscribes here to see what the guide
  // publishes.
  events::Bus bus_;
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner fake_;
  std::unique_ptr<livetv::Service> tuners_;
  std::unique_ptr<guide::FakeListings> listings_;
  std::unique_ptr<guide::Service> guide_;
  std::string ann_token_, bob_token_, owner_token_;
  int64_t ann_ = 0;
  // Declared last so that it is destroyed before the services its routes point to.
  Frame frame_;
};

// Walks one guide through its states in order: listings off, fetched and starred, with a reminder,
// then a window far in the future. The later parts rely on the star and the listings made earlier.
TEST_F(LiveTVViewerRoutesTest, GuideWindow) {
  // Listings off: every viewer channel, none with listings.
  Sent s = send("GET", "/api/live-tv/guide");
  ASSERT_EQ(s.status, 200) << s.body;
  json::value g = s.json();
  // The window starts at the last half hour and runs three hours unless told otherwise. At 10:47
  // the remainder of 1800 is 1020 seconds, so it runs from 10:30 to 13:30. The clock is a fake, so
  // reading it after the request gives the same half hour the server used.
  const int64_t now = guide_clock_.now().unix();
  EXPECT_EQ(g.at("start"), json::value(format_rfc3339(Time::from_unix(now - now % 1800))));
  EXPECT_EQ(g.at("end"), json::value(format_rfc3339(Time::from_unix(now - now % 1800 + 3 * 3600))));
  EXPECT_EQ(g.at("state").at("enabled"), false);
  ASSERT_EQ(g.at("channels").as_array().size(), 2u) << "9.1 is protected";
  for (const auto& ch : g.at("channels").as_array()) {
    EXPECT_EQ(ch.at("listings"), false);
    EXPECT_TRUE(ch.at("programmes").as_array().empty());
    EXPECT_FALSE(ch.as_object().contains("logoUrl"));
  }

  fetch_listings();
  // The star is set before the next window is read, so that one answer shows a starred channel
  // beside an unstarred one.
  ASSERT_EQ(send("PUT", "/api/live-tv/channels/" + channel_id("5.1") + "/favourite").status, 204);
  s = send("GET", "/api/live-tv/guide?hours=6");
  ASSERT_EQ(s.status, 200) << s.body;
  g = s.json();
  EXPECT_EQ(g.at("state").at("enabled"), true);
  const auto& five = g.at("channels").at(0);
  EXPECT_EQ(five.at("number"), "5.1");
  EXPECT_EQ(five.at("favourite"), true);
  EXPECT_EQ(five.at("listings"), true);
  // The window gives a channel its programmes and no "now"; that key belongs to the channel list,
  // checked at the end of this test.
  EXPECT_FALSE(five.as_object().contains("now"));
  EXPECT_TRUE(five.at("logoUrl").as_string().starts_with("/api/live-tv/art/"));
  // Half-hour episodes over six hours (the one on at the start included).
  const auto& progs = five.at("programmes").as_array();
  // Six hours hold 12 half-hour slots. The movie fills two of them, which leaves 11 programmes,
  // and the upper bound leaves room for one that overlaps the window's edge.
  EXPECT_GE(progs.size(), 11u);  // the movie runs an hour
  EXPECT_LE(progs.size(), 13u);
  // A channel without a star leaves the key out instead of sending false, so a client has to test
  // for its presence.
  EXPECT_FALSE(g.at("channels").at(1).as_object().contains("favourite"));

  // A reminder shows in the window; a gone one would not.
  std::string later;
  // The window can open with a programme that has already begun, so this takes the first one that
  // starts after now.
  for (const auto& p : progs)
    if (parse_rfc3339(p.at("start").as_string())->unix() > now) {
      later = std::string(p.at("id").as_string());
      break;
    }
  ASSERT_FALSE(later.empty());
  ASSERT_EQ(
      send("PUT", "/api/live-tv/reminders", Caller::Ann, R"({"programmeId":")" + later + R"("})")
          .status,
      200);
  s = send("GET", "/api/live-tv/guide?hours=6");
  // Starts as false, so the check fails both when the programme has no reminder and when it is not
  // in the window at all.
  bool reminded = false;
  // Held in a named value because the loop walks references into it.
  const json::value anns = s.json();
  for (const auto& p : anns.at("channels").at(0).at("programmes").as_array())
    if (p.at("id").as_string() == later) reminded = p.as_object().contains("reminder");
  EXPECT_TRUE(reminded);
  s = send("GET", "/api/live-tv/guide?hours=6", Caller::Bob);
  const json::value bobs = s.json();
  for (const auto& p : bobs.at("channels").at(0).at("programmes").as_array())
    EXPECT_FALSE(p.as_object().contains("reminder")) << "Ann's reminder is hers";

  // A far start costs one bounded read and finds nothing.
  s = send("GET", "/api/live-tv/guide?start=2100-01-01T00:00:00Z&hours=1");
  ASSERT_EQ(s.status, 200) << s.body;
  // The start is already on a half hour and comes back unchanged. The channels are still listed,
  // with empty programme arrays, so an empty stretch of time is not an error.
  EXPECT_EQ(s.json().at("start"), "2100-01-01T00:00:00Z");
  EXPECT_TRUE(s.json().at("channels").at(0).at("programmes").as_array().empty());

  // The decorated channel list and the capabilities.
  s = send("GET", "/api/live-tv/channels");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.json().at("items").at(0).as_object().contains("now"));
  EXPECT_EQ(s.json().at("items").at(0).at("favourite"), true);
  EXPECT_EQ(send("GET", "/api/live-tv/capabilities").json().at("guide"), true);
}

// The first half shows the order of the checks shared by the viewer routes, the second the input
// each route turns down once access is open.
TEST_F(LiveTVViewerRoutesTest, RefusalsOfEveryViewerRoute) {
  // The ids x, r and p stand for nothing stored. Getting 401 and 403 for them shows that sign-in
  // and access are settled before anything is looked up.
  const std::tuple<std::string, std::string, std::string> routes[] = {
      {"GET", "/api/live-tv/guide", ""},
      {"PUT", "/api/live-tv/channels/x/favourite", ""},
      {"DELETE", "/api/live-tv/channels/x/favourite", ""},
      {"GET", "/api/live-tv/guide/search?q=news", ""},
      {"GET", "/api/live-tv/reminders", ""},
      {"PUT", "/api/live-tv/reminders", R"({"programmeId":"p"})"},
      {"DELETE", "/api/live-tv/reminders/r", ""},
  };
  ASSERT_TRUE(tuners_->set_access(ctx_, "admins"));
  for (const auto& [method, path, body] : routes) {
    SCOPED_TRACE(method + " " + path);
    // Access is limited to admins here too, yet a caller without a token gets 401 and not 403:
    // sign-in is checked first.
    Sent s = send(method, path, Caller::Nobody, body);
    EXPECT_EQ(s.status, 401) << s.body;
    s = send(method, path, Caller::Ann, body);
    EXPECT_EQ(s.status, 403) << s.body;
    EXPECT_EQ(detail(s), "live TV access is turned off");
  }
  // Without this reset the cases below would stop at the access check with 403 and not reach the
  // one they are about.
  ASSERT_TRUE(tuners_->set_access(ctx_, "everyone"));
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail;
  };
  // The hours 0 and 7 sit just outside the range; 1 and 6 are accepted in the window test. The
  // protected 9.1 answers in the same words as a channel that does not exist. An empty programme
  // id is bad input, 422, while an unknown one is 404.
  const Case cases[] = {
      {"GET", "/api/live-tv/guide?hours=7", "", 422, ""},
      {"GET", "/api/live-tv/guide?hours=0", "", 422, ""},
      {"GET", "/api/live-tv/guide?start=yesterday", "", 422, ""},
      {"PUT", "/api/live-tv/channels/nope/favourite", "", 404, "channel not found"},
      {"PUT", "/api/live-tv/channels/" + channel_id("9.1") + "/favourite", "", 404,
       "channel not found"},
      {"GET", "/api/live-tv/guide/search?q=a", "", 422, ""},
      {"GET", "/api/live-tv/guide/search?q=news&limit=51", "", 422, ""},
      {"PUT", "/api/live-tv/reminders", R"({"programmeId":"nope"})", 404,
       "that programme is not in the listings"},
      {"PUT", "/api/live-tv/reminders", R"({"programmeId":""})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Sent s = send(c.method, c.path, Caller::Ann, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    // An empty detail in the table means that the wording is left open and the status alone
    // counts.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
}

TEST_F(LiveTVViewerRoutesTest, StarsSearchAndReminders) {
  fetch_listings();
  // Subscribed after the fetch, so that only the star requests below lie between this line and the
  // count.
  auto sub = bus_.subscribe();
  const std::string five = channel_id("5.1");
  // Repeating a PUT or a DELETE is no error, and the repeats publish an event as well: five
  // requests, five events. The list ends on a PUT because the search below expects the channel to
  // be starred.
  for (const char* method : {"PUT", "PUT", "DELETE", "DELETE", "PUT"})
    EXPECT_EQ(send(method, "/api/live-tv/channels/" + five + "/favourite").status, 204);
  int stars = 0;
  while (auto e = sub.try_next()) {
    EXPECT_EQ(e->type, events::kLiveFavouritesChanged);
    // Has to be fatal, since the next lines read through the optional. A star is personal, so its
    // event must name Ann as the addressee and be private.
    ASSERT_TRUE(e->to.has_value());
    EXPECT_EQ(e->to->user_id, ann_);
    EXPECT_TRUE(e->to->private_);
    ++stars;
  }
  EXPECT_EQ(stars, 5);

  // The fake's movie on 5.1 at the next full hour.
  Sent s = send("GET", "/api/live-tv/guide/search?q=ALIENS");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value found = s.json();
  const auto& items = found.at("items").as_array();
  // The query is in capitals and the title is "Aliens", so this one hit also shows that case does
  // not matter.
  ASSERT_EQ(items.size(), 1u);
  const auto& hit = items.at(0);
  EXPECT_EQ(hit.at("channel").at("number"), "5.1");
  EXPECT_EQ(hit.at("channel").at("favourite"), true);
  EXPECT_FALSE(hit.at("channel").as_object().contains("now"));
  EXPECT_FALSE(hit.at("channel").as_object().contains("next"));
  EXPECT_EQ(hit.at("programme").at("title"), "Aliens");
  EXPECT_TRUE(hit.at("programme").at("posterUrl").as_string().starts_with("/api/live-tv/art/"));
  const std::string movie(hit.at("programme").at("id").as_string());
  // The query decodes to "?!". It is long enough not to be refused like the one-letter query, but
  // holds nothing to search for, and the answer is an empty list instead of an error.
  s = send("GET", "/api/live-tv/guide/search?q=%3F%21");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.json().at("items").as_array().empty());

  // Reminders: set, set again (same id), listed with the lead time.
  s = send("GET", "/api/live-tv/reminders");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.json().at("items").as_array().empty());
  EXPECT_EQ(s.json().at("leadMinutes"), 5);
  s = send("PUT", "/api/live-tv/reminders", Caller::Ann, R"({"programmeId":")" + movie + R"("})");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value set = s.json();
  EXPECT_EQ(set.at("state"), "set");
  EXPECT_EQ(set.at("number"), "5.1");
  EXPECT_EQ(set.at("channelId").as_string(), five);
  EXPECT_EQ(set.at("title"), "Aliens");
  // Setting a reminder twice must not make a second one: the same id comes back, and the list
  // further down still has one entry.
  s = send("PUT", "/api/live-tv/reminders", Caller::Ann, R"({"programmeId":")" + movie + R"("})");
  EXPECT_EQ(s.json().at("id"), set.at("id"));
  s = send("GET", "/api/live-tv/guide/search?q=aliens");
  EXPECT_EQ(s.json().at("items").at(0).at("programme").at("reminder"), true);

  // Another person's delete of Ann's id answers 204 and changes nothing.
  const std::string id(set.at("id").as_string());
  EXPECT_EQ(send("DELETE", "/api/live-tv/reminders/" + id, Caller::Bob).status, 204);
  EXPECT_EQ(send("GET", "/api/live-tv/reminders").json().at("items").as_array().size(), 1u);
  EXPECT_EQ(send("DELETE", "/api/live-tv/reminders/" + id).status, 204);
  // The reminder is already gone by now, and deleting it again still answers 204, so a client may
  // safely repeat the call.
  EXPECT_EQ(send("DELETE", "/api/live-tv/reminders/" + id).status, 204);
  EXPECT_TRUE(send("GET", "/api/live-tv/reminders").json().at("items").as_array().empty());
}

// The recorder's marks reach every answer that lists programmes, as the
// server's one composition wires them: a recording, a scheduled and a
// conflicting listing each carry their mark in the guide window, in the
// channel list's now and next, and in the search; the rest carry none.
TEST_F(LiveTVViewerRoutesTest, ProgrammesCarryTheirRecordingMarks) {
  fetch_listings();
  const std::string tv = dir_.file("TV");
  std::filesystem::create_directories(tv);
  auto lib = q_->create_library(ctx_, "tv", "TV", tv);
  ASSERT_TRUE(lib.has_value());
  auto made = dvr::Service::create(*q_, *store_, *tuners_, {.clock = &guide_clock_});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::unique_ptr<dvr::Service> recorder = std::move(*made);
  // The recorder is turned on with the folder and library made above. A free-space minimum of 0
  // keeps the test from depending on the disk it runs on.
  ASSERT_TRUE(recorder->set_settings(ctx_, {.enabled = true,
                                            .access = "everyone",
                                            .tv_library_id = lib->id,
                                            .tv_path = tv,
                                            .min_free_bytes = 0}));
  // Swaps in a frame that knows the recorder; the one from SetUp was built with the recorder off.
  build(recorder.get());

  // What is on now and next on the two channels.
  Sent s = send("GET", "/api/live-tv/channels");
  ASSERT_EQ(s.status, 200) << s.body;
  // Must stay alive and unchanged while the marks are stored, because the entries of marked point
  // into it.
  const json::value listed = s.json();
  const auto& chans = listed.at("items").as_array();
  ASSERT_EQ(chans.size(), 2u);
  // One programme and the mark it should carry. The pointer leads into the channel list read
  // above; id and title are copied out while the rows are stored and are what the later checks
  // use.
  struct Marked {
    const json::value* programme;
    std::string_view state;
    std::string_view reason;
    std::string id, title;
  };
  std::vector<Marked> marked = {
      {&chans.at(0).at("now"), dvr::kRecording, ""},
      {&chans.at(0).at("next"), dvr::kScheduled, ""},
      {&chans.at(1).at("now"), dvr::kConflict, "tuners_busy"},
  };
  int n = 0;
  // n is read before it is raised: with 0 and 1 the channel is the first, with 2 it is the second,
  // and the rows are named rec1, rec2 and rec3.
  for (Marked& m : marked) {
    const json::value& p = *m.programme;
    const std::string channel(chans.at(n < 2 ? 0 : 1).at("id").as_string());
    dvr::Record r;
    r.rec.id = fmt::format("rec{}", ++n);
    r.rec.source_id = "src";
    r.rec.channel_id = channel;
    r.rec.programme_id = std::string(p.at("id").as_string());
    r.rec.title = std::string(p.at("title").as_string());
    r.rec.start = *parse_rfc3339(p.at("start").as_string());
    r.rec.end = *parse_rfc3339(p.at("end").as_string());
    r.rec.state = std::string(m.state);
    r.rec.reason = std::string(m.reason);
    r.rec.user_id = ann_;
    // The row goes straight into the database, so the three states are fixed by the test and do
    // not depend on the recorder scheduling anything or on a free tuner.
    ASSERT_TRUE(q_->put_dvr_recording(ctx_, dvr::row_of(r, guide_clock_.now().unix())).has_value());
    m.id = r.rec.programme_id;
    m.title = r.rec.title;
  }
  // The second channel's next programme gets no row. It is the one that shows that marks do not
  // spread to others.
  const std::string unmarked(chans.at(1).at("next").at("id").as_string());

  // Each answer's programmes by id: the mark each carries.
  auto expect_marks = [&](const std::map<std::string, json::value>& programmes) {
    for (const Marked& m : marked) {
      SCOPED_TRACE(m.state);
      auto p = programmes.find(m.id);
      ASSERT_NE(p, programmes.end()) << m.id;
      ASSERT_TRUE(p->second.as_object().contains("recording")) << json::serialize(p->second);
      const json::value& mark = p->second.at("recording");
      EXPECT_EQ(mark.at("state"), json::value(m.state));
      EXPECT_EQ(mark.at("canCancel"), true);
      EXPECT_EQ(mark.as_object().contains("reason"), !m.reason.empty());
    }
    int with = 0;
    for (const auto& [id, p] : programmes) with += p.as_object().contains("recording");
    EXPECT_EQ(with, 3);
  };

  SCOPED_TRACE("the channel list");
  s = send("GET", "/api/live-tv/channels");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value again = s.json();
  std::map<std::string, json::value> now_next;
  for (const auto& ch : again.at("items").as_array())
    for (const char* k : {"now", "next"})
      if (ch.as_object().contains(k))
        now_next[std::string(ch.at(k).at("id").as_string())] = ch.at(k);
  // Without an unmarked programme in the map, the count of 3 would say nothing about programmes
  // that should have no mark.
  ASSERT_TRUE(now_next.contains(unmarked));
  expect_marks(now_next);

  SCOPED_TRACE("the guide window");
  s = send("GET", "/api/live-tv/guide");
  ASSERT_EQ(s.status, 200) << s.body;
  std::map<std::string, json::value> window;
  const json::value g = s.json();
  for (const auto& ch : g.at("channels").as_array())
    for (const auto& p : ch.at("programmes").as_array())
      window[std::string(p.at("id").as_string())] = p;
  expect_marks(window);

  SCOPED_TRACE("the search");
  // Gathers the hits of three searches by programme id, so a programme found twice counts once. A
  // title may also match other showings, which then have to be unmarked.
  std::map<std::string, json::value> found;
  for (const Marked& m : marked) {
    std::string q = m.title;
    // A plus sign stands for a space in a query string. Nothing else is escaped, so this relies on
    // titles made of ordinary characters.
    std::replace(q.begin(), q.end(), ' ', '+');
    s = send("GET", "/api/live-tv/guide/search?q=" + q);
    ASSERT_EQ(s.status, 200) << s.body;
    const json::value hits = s.json();
    for (const auto& hit : hits.at("items").as_array())
      found[std::string(hit.at("programme").at("id").as_string())] = hit.at("programme");
  }
  expect_marks(found);
}

// A server without the guide, after listings were fetched and a channel
// starred with it: the window and the channel list give the channels
// alone, the capabilities' guide is off, the pictures are not served, and
// every route of the guide's own refuses.
TEST_F(LiveTVViewerRoutesTest, WithoutTheGuideTheViewsHaveNoListings) {
  fetch_listings();
  ASSERT_EQ(send("PUT", "/api/live-tv/channels/" + channel_id("5.1") + "/favourite").status, 204);
  const json::value listed = send("GET", "/api/live-tv/guide").json();
  const std::string logo(listed.at("channels").at(0).at("logoUrl").as_string());
  // The picture has to be served now for the 404 further down to mean that the missing guide is
  // the cause.
  ASSERT_EQ(send("GET", logo).status, 200);

  Deps d = deps();
  d.settings = store_.get();
  d.live_tv = tuners_.get();
  // Only the frame loses the guide. The service in guide_ keeps running with its data, which lets
  // the end of the test ask it what the refused requests did.
  d.guide = &guide_off();
  frame_ = New(std::move(d));

  Sent window = send("GET", "/api/live-tv/guide?hours=6");
  ASSERT_EQ(window.status, 200) << window.body;
  const json::value g = window.json();
  EXPECT_EQ(g.at("state").at("enabled"), false);
  ASSERT_EQ(g.at("channels").as_array().size(), 2u);
  for (const auto& ch : g.at("channels").as_array()) {
    EXPECT_EQ(ch.at("listings"), false);
    EXPECT_TRUE(ch.at("programmes").as_array().empty());
    EXPECT_FALSE(ch.as_object().contains("logoUrl"));
    EXPECT_FALSE(ch.as_object().contains("favourite"));
  }
  Sent channels = send("GET", "/api/live-tv/channels");
  ASSERT_EQ(channels.status, 200) << channels.body;
  const json::value first = channels.json().at("items").at(0);
  EXPECT_FALSE(first.as_object().contains("now"));
  EXPECT_FALSE(first.as_object().contains("favourite"));
  EXPECT_EQ(send("GET", "/api/live-tv/capabilities").json().at("guide"), false);
  EXPECT_EQ(send("GET", logo).status, 404);

  struct Case {
    Caller who;
    std::string method, path, body;
    int status;
    std::string detail;
  };
  const std::string five = channel_id("5.1");
  // The viewer's own guide routes and the owner's settings routes refuse with different words. The
  // 401 for Nobody and the 403 for Ann on a settings route show that sign-in and role are still
  // checked before the 503.
  const Case cases[] = {
      {Caller::Ann, "PUT", "/api/live-tv/channels/" + five + "/favourite", "", 503,
       "Live TV is unavailable"},
      {Caller::Ann, "DELETE", "/api/live-tv/channels/" + five + "/favourite", "", 503,
       "Live TV is unavailable"},
      {Caller::Ann, "GET", "/api/live-tv/guide/search?q=news", "", 503, "Live TV is unavailable"},
      {Caller::Ann, "GET", "/api/live-tv/reminders", "", 503, "Live TV is unavailable"},
      {Caller::Ann, "PUT", "/api/live-tv/reminders", R"({"programmeId":"p"})", 503,
       "Live TV is unavailable"},
      {Caller::Ann, "DELETE", "/api/live-tv/reminders/r", "", 503, "Live TV is unavailable"},
      {Caller::Nobody, "GET", "/api/live-tv/reminders", "", 401, ""},
      {Caller::Owner, "GET", "/api/settings/live-tv/guide", "", 503,
       "Live TV listings are unavailable"},
      {Caller::Owner, "PUT", "/api/settings/live-tv/guide",
       R"({"enabled":false,"tmdb":true,"email":""})", 503, "Live TV listings are unavailable"},
      {Caller::Owner, "POST", "/api/settings/live-tv/guide/refresh", "", 503,
       "Live TV listings are unavailable"},
      {Caller::Owner, "PUT", "/api/settings/live-tv/guide/channels/" + five,
       R"({"listings":false})", 503, "Live TV listings are unavailable"},
      {Caller::Ann, "GET", "/api/settings/live-tv/guide", "", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Sent s = send(c.method, c.path, c.who, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // The star and the listings were left as they were.
  EXPECT_TRUE(guide_->favourites(ctx_, ann_)->contains("5.1"));
  // One of the refused requests carried "enabled":false, so this shows that its body was not
  // applied.
  EXPECT_TRUE(guide_->enabled(ctx_));
}

}  // namespace
}  // namespace vc::api
