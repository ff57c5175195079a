// Tonight over HTTP with the real AI core, the fake model server through
// the real provider client, the bus and Home's rows: the offer, turning it
// on (the picks arrive after tonight.changed), the row on Home, off, and
// the personal switch doing the same.
#include <gtest/gtest.h>

#include "ai/core/core.h"
#include "ai/fake_models.h"
#include "api/ai/ai_tonight.h"
#include "api/ai/ai_viewing.h"
#include "api/frame/problem.h"
#include "api/signed_in_frame.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/tonight_reads.h"
#include "events/events.h"
#include "netguard/guard.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using ai::FakeAnswer;
using testing::run;
using testing::Sent;
using testing::TestRequest;

class TonightRoutesTest : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    settings_ = std::make_unique<settings::Store>(*q_);
    auto keys = ai::KeyStore::open(dir_.file("ai-keys"));
    ASSERT_TRUE(keys.has_value());
    keys_ = std::move(*keys);
    provider_ = std::make_unique<ai::ProviderClient>(ai::ProviderOptions{
        .openai_url = fake_.openai_url(), .pause = std::chrono::milliseconds(1)});
    core_ = std::make_shared<ai::Core>(
        ai::CoreOptions{.queries = *q_, .keys = keys_.get(), .provider = provider_.get()});
    kid_ = account("Kid", false, kid_token_);
    const int64_t movies = library("movie", "/movies");
    const db::Movie alien = movie_with_file(movies, 348, "Alien");
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET genres = '[\"Horror\"]' WHERE id = ?", alien.id));
    start_server();
  }
  // The server's parts over the one database, as a start of the program
  // makes them: nothing of an earlier one's memory is left.
  void start_server() {
    if (viewing_) earlier_.push_back(viewing_);
    viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context());
    Deps d = deps();
    d.net = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    d.ai_gateway = core_;
    d.ai_core = core_;
    d.ai_viewing = viewing_;
    d.bus = &bus_;
    d.settings = settings_.get();
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  void TearDown() override {
    root_.cancel();
    viewing_->done().wait();
    for (const auto& v : earlier_) v->done().wait();
    frame_.reset();
  }
  void turn_ai_on() {
    auto st = core_->turn_on(ctx_, {.features = {"tonight"},
                                    .key = ai::KeyInput{.provider = "openai",
                                                        .key = ai::Secret("sk-test-123456789"),
                                                        .model = "gpt-6.3-astra"},
                                    .people = {{.user_id = kid_, .access = "server"}}});
    ASSERT_TRUE(st) << st.error().message();
  }
  Sent send(std::string method, const std::string& target, std::string body = "",
            const std::string& token = "") {
    TestRequest r{.method = std::move(method), .target = target, .body = std::move(body)};
    r.headers = {{"Host", "media.example.org"},
                 {"X-Forwarded-For", "192.168.1.7"},
                 {"X-Forwarded-Proto", "https"},
                 {"Content-Type", "application/json"}};
    const std::string& t = token.empty() ? kid_token_ : token;
    if (t != "none") r.headers.emplace_back("Authorization", "Bearer " + t);
    return run(frame_->router->handler(), r);
  }
  bool idle() {
    std::lock_guard lock(viewing_->mu);
    return viewing_->tonight.empty();
  }
  // The day's tries: the gateway counts each once, whatever the provider
  // client's own retries.
  int64_t tries() {
    return q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM ai_calls WHERE feature = 'tonight'")
        .value();
  }
  // Visits Home as the kid and waits for what the visit started.
  json::value visit_home() {
    const Sent home = send("GET", "/api/home?arranged=true");
    EXPECT_EQ(home.status, 200) << home.body;
    EXPECT_TRUE(vc::testing::eventually([&] { return idle(); }));
    return home.json();
  }
  const json::value* tonight_row(const json::value& home) {
    for (const json::value& r : home.at("rows").as_array())
      if (r.at("title") == "Tonight" && r.as_object().contains("tonight")) return &r;
    return nullptr;
  }

  CancelSource root_{Context::background()};
  ai::FakeModels fake_;
  std::unique_ptr<ai::KeyStore> keys_;
  std::unique_ptr<ai::ProviderClient> provider_;
  std::shared_ptr<ai::Core> core_;
  std::shared_ptr<aiviewing::ViewingState> viewing_;
  std::vector<std::shared_ptr<aiviewing::ViewingState>> earlier_;  // of servers started before
  std::unique_ptr<settings::Store> settings_;                      // Home's row layouts
  events::Bus bus_;
  std::unique_ptr<Frame> frame_;
  int64_t kid_ = 0;
  std::string kid_token_;
};

// The feature's refusals as the routes answer them: every reason that
// leaves Tonight unusable is the 403 ai-unavailable; anything else passes.
TEST(TonightProblem, UnusableReasonsAre403AndTheRestPass) {
  const struct {
    Error err;
    ErrorKind kind;
  } cases[] = {
      {ai::failure(ai::kReasonOff), ErrorKind::PermissionDenied},
      {ai::failure(ai::kReasonNoKey), ErrorKind::PermissionDenied},
      {ai::failure(ai::kReasonAdminOnly), ErrorKind::PermissionDenied},
      {ai::failure(ai::kReasonLimit), ErrorKind::Unavailable},
      {Error::internal("disk"), ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    const Error answered = tonight_problem(c.err);
    EXPECT_EQ(answered.kind(), c.kind);
    EXPECT_EQ(as_problem(answered) != nullptr, c.kind == ErrorKind::PermissionDenied);
  }
}

TEST_F(TonightRoutesTest, RefusedWhileSignedOutOrWithoutTheFeature) {
  EXPECT_EQ(send("GET", "/api/me/tonight", "", "none").status, 401);
  EXPECT_EQ(send("PUT", "/api/me/tonight", R"({"on":true})", "none").status, 401);
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    const Sent s = send(method, "/api/me/tonight", R"({"on":true})");
    EXPECT_EQ(s.status, 403) << s.body;
    EXPECT_NE(s.body.find("ai-unavailable"), std::string::npos);
  }
  EXPECT_TRUE(db::get_tonight_list(*q_, ctx_, kid_).error().is(db::kNoRows));
  EXPECT_EQ(send("PUT", "/api/me/tonight", "{}").status, 422);
}

TEST_F(TonightRoutesTest, OnPicksArriveWithTheEventAndShowOnHomeThenOff) {
  turn_ai_on();
  const Sent offer = send("GET", "/api/me/tonight");
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(offer.json().at("state"), "offer");
  EXPECT_EQ(offer.json().at("sendsTitles"), 150);
  EXPECT_FALSE(offer.json().as_object().contains("listId"));
  const Sent home_offer = send("GET", "/api/home?arranged=true&emptyRows=true");
  ASSERT_EQ(home_offer.status, 200) << home_offer.body;
  bool offered = false;
  const json::value offer_rows = home_offer.json();
  for (const json::value& r : offer_rows.at("rows").as_array())
    if (r.at("id") == "tonight") offered = r.at("tonight").at("state") == "offer";
  EXPECT_TRUE(offered) << home_offer.body;

  fake_.set_script(
      {.answers = {{.when = "Shortlist:",
                    .form = *json::parse(
                        R"({"taste":"t","picks":[{"number":1,"reason":"Ripley, alone"}]})")}}});
  events::Subscription sub = bus_.subscribe();
  const Sent on = send("PUT", "/api/me/tonight", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json().at("state"), "on");
  const int64_t list_id = on.json().at("listId").as_int64();
  EXPECT_GT(list_id, 0);
  int changed = 0;
  while (changed < 2) {
    auto e = sub.next(ctx_, std::chrono::seconds(20));
    ASSERT_TRUE(e.has_value()) << "no tonight.changed with the picks";
    if (e->type == "tonight.changed") ++changed;
  }
  const Sent picked = send("GET", "/api/me/tonight");
  ASSERT_EQ(picked.status, 200) << picked.body;
  const json::value body = picked.json();
  ASSERT_EQ(body.at("picks").as_array().size(), 1u) << picked.body;
  EXPECT_EQ(body.at("picks").at(0).at("title"), "Alien");
  EXPECT_EQ(body.at("picks").at(0).at("reason"), "Ripley, alone");
  EXPECT_EQ(body.at("listId"), list_id);
  EXPECT_TRUE(body.as_object().contains("day"));

  const Sent home = send("GET", "/api/home?arranged=true");
  ASSERT_EQ(home.status, 200) << home.body;
  const json::value home_body = home.json();
  const json::value* row = tonight_row(home_body);
  ASSERT_NE(row, nullptr) << home.body;
  EXPECT_EQ(row->at("subtitle"),
            "Picked by AI from 1 title you could watch and the last 0 you finished");
  EXPECT_EQ(row->at("items").at(0).at("reason"), "Ripley, alone");
  EXPECT_EQ(row->at("tonight").at("state"), "on");
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));

  // The same day Home starts nothing more; once the day's try is past
  // (as on the next day), a visit to Home starts the picks again.
  const auto chats = [&] {
    size_t n = 0;
    for (const ai::FakeSeen& r : fake_.requests())
      if (r.path.find("chat/completions") != std::string::npos) ++n;
    return n;
  };
  ASSERT_EQ(chats(), 1u);
  ASSERT_EQ(send("GET", "/api/home?arranged=true").status, 200);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));
  EXPECT_EQ(chats(), 1u);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE ai_tonight SET day = '2026-01-01', tried_day = '2026-01-01'"));
  ASSERT_EQ(send("GET", "/api/home?arranged=true").status, 200);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle() && chats() == 2; }));

  const Sent off = send("PUT", "/api/me/tonight", R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json().at("state"), "off");
  EXPECT_EQ(send("GET", "/api/me/tonight").json().at("state"), "off");
  EXPECT_TRUE(db::list_tonight_picks(*q_, ctx_, kid_)->empty());

  // The personal switch does the same: on makes the list, off deletes it.
  ASSERT_EQ(send("PUT", "/api/me/ai", R"({"switches":{"tonight":true}})").status, 200);
  EXPECT_TRUE(db::get_tonight_list(*q_, ctx_, kid_).has_value());
  ASSERT_TRUE(vc::testing::eventually([&] { return idle(); }));
  ASSERT_EQ(send("PUT", "/api/me/ai", R"({"switches":{"tonight":false}})").status, 200);
  EXPECT_TRUE(db::get_tonight_list(*q_, ctx_, kid_).error().is(db::kNoRows));
  EXPECT_EQ(send("GET", "/api/me/tonight").json().at("state"), "off");
}

// The first day's try failing with the provider busy: Home still draws the
// Tonight row, empty, with why and what happens next; the day is tried again
// a while later, a restart between notwithstanding, and the picks of that
// try fill the row.
TEST_F(TonightRoutesTest, AFailedDayIsDrawnOnHomeAndABusyProviderIsTriedAgainLater) {
  turn_ai_on();
  const FakeAnswer busy{.when = "Shortlist:", .status = 500, .body = R"({"error":{}})"};
  fake_.set_script({.answers = {busy}});
  ASSERT_EQ(send("PUT", "/api/me/tonight", R"({"on":true})").status, 200);
  ASSERT_TRUE(vc::testing::eventually([&] { return idle() && tries() == 1; }));

  const json::value home = visit_home();
  const json::value* row = tonight_row(home);
  ASSERT_NE(row, nullptr) << json::serialize(home);
  EXPECT_EQ(row->at("tonight").at("state"), "stale");
  // No button to try again with, and no counts of a try that made nothing.
  EXPECT_EQ(row->at("tonight").at("failure").at("detail"), "OpenAI is busy.");
  EXPECT_EQ(row->at("subtitle"), "VellumCast will try again in a few minutes.");
  const json::value* items = row->as_object().if_contains("items");
  EXPECT_TRUE(!items || items->as_array().empty()) << json::serialize(*row);
  EXPECT_EQ(tries(), 1) << "not again at once";

  start_server();
  clock_.advance(std::chrono::minutes(14));
  visit_home();
  EXPECT_EQ(tries(), 1) << "not before its time after a restart either";
  clock_.advance(std::chrono::minutes(1));
  fake_.set_script({.answers = {{.when = "Shortlist:",
                                 .form = *json::parse(
                                     R"({"taste":"t","picks":[{"number":1,"reason":"r"}]})")}}});
  visit_home();
  EXPECT_EQ(tries(), 2);
  const json::value after = visit_home();
  row = tonight_row(after);
  ASSERT_NE(row, nullptr) << json::serialize(after);
  EXPECT_EQ(row->at("tonight").at("state"), "on");
  ASSERT_EQ(row->at("items").as_array().size(), 1u);
  EXPECT_EQ(row->at("items").at(0).at("title"), "Alien");
}

// A failure that may pass is tried again four times a day at most, each a
// quarter of an hour after the last; one that would not pass (the provider
// refusing the question) waits for the next day.
TEST_F(TonightRoutesTest, OnlyABusyOrUnreachableFailureIsTriedAgainAndAFewTimes) {
  turn_ai_on();
  const struct {
    const char* name;
    FakeAnswer answer;
    int64_t tries;
  } cases[] = {
      {"busy", {.when = "Shortlist:", .status = 503, .body = R"({"error":{}})"}, 5},
      {"refused question", {.when = "Shortlist:", .status = 400, .body = R"({"error":{}})"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send("PUT", "/api/me/tonight", R"({"on":false})").status, 200);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM ai_calls"));
    fake_.set_script({.answers = {c.answer}});
    ASSERT_EQ(send("PUT", "/api/me/tonight", R"({"on":true})").status, 200);
    ASSERT_TRUE(vc::testing::eventually([&] { return idle() && tries() == 1; }));
    for (int visit = 0; visit < 7; ++visit) {
      clock_.advance(std::chrono::minutes(14));
      visit_home();  // too soon after the last try
      clock_.advance(std::chrono::minutes(1));
      visit_home();
    }
    EXPECT_EQ(tries(), c.tries);
  }
}

}  // namespace
}  // namespace vc::api
