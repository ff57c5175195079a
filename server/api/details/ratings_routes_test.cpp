/*
 * Drives the ratings, settings and page routes through the frame's router and checks the answers,
 * the stored settings and the bus events. The fixture links one MDBList client to the settings,
 * the list service and the score service, so a key saved through the API is the one later fetches
 * use. Scores are fetched when a test calls run_once, which keeps the order of events fixed.
 * Within a test the steps build on each other: each starts from the key, switch and fake replies
 * left by the one before.
 */
#include "api/details/ratings_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "lists/service.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "ratings/service.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "tmdb/client.h"

namespace vc::api {
namespace {

using testing::Sent;

// The real MDBList client against the fake, the real review score
// service, the real settings store with a secret box and the real bus
// behind the frame.
class RatingsRoutesTest : public testing::SignedInFrame {
 protected:
  // The order matters: the base sets up q_, which the store and the service use; the client must
  // exist before the service that points to it; and the frame comes last because it takes pointers
  // to all of them.
  void SetUp() override {
    SignedInFrame::SetUp();
    // The tests look only at the prefix of the sealed value, so a fixed key is enough.
    settings::SecretBox::Key key{};
    key.fill(7);
    store_ = std::make_unique<settings::Store>(*q_, settings::SecretBox::from_key(key));
    // The client, the fake and the service share clock_, so they agree on the time when a limit or
    // a pause is worked out.
    mdb_ = mdblist::Client::create(
        {.base_url = fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000000, clock_),
         .clock = &clock_});
    // The callbacks come from the publishers under test, so the events a test receives have passed
    // through them.
    service_ = std::make_unique<ratings::Service>(
        *q_, ratings::ServiceOptions{.mdb = mdb_.get(),
                                     .changed = ratings_changed_publisher(&bus_),
                                     .fetched = ratings_fetched_publisher(&bus_),
                                     .log = log::Logger(nullptr),
                                     .clock = &clock_});
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body.
    ASSERT_TRUE(service_->load(ctx_));
    // Each call also fills in the token that send puts into the Authorization header.
    admin_ = account("admin", true, admin_token_);
    account("kid", false, kid_token_);
    lib_ = library("movie", "/m");
    // The 348 comes back in the IMDb address that the page is expected to link to, tt348.
    alien_ = movie_with_file(lib_, 348, "Alien").id;
    testing::Deps d = deps();
    d.settings = store_.get();
    d.mdblist = mdb_.get();
    // A list service over the test's MDBList, whose key Settings reports.
    d.lists = std::make_shared<lists::Service>(*q_, lists::ServiceOptions{.mdb = *mdb_});
    d.ratings = service_.get();
    d.bus = &bus_;
    frame_.emplace(testing::New(std::move(d)));
  }

  // Sends as the admin unless another token is given. The JSON content type is added only along
  // with a body.
  Sent send(std::string method, std::string target, std::string body = "",
            const std::string* token = nullptr) {
    testing::TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + (token ? *token : admin_token_)}};
    if (!body.empty()) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = std::move(body);
    }
    return testing::run(frame_->router->handler(), r);
  }

  // Falls back to the raw body when there is no detail string, so a failed comparison prints what
  // the server really sent. The text is copied because d points into the local j.
  std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object()) return s.body;
    auto* d = j.get_object().if_contains("detail");
    return d && d->is_string() ? std::string(d->get_string()) : s.body;
  }

  std::string refresh_path(int64_t id) { return fmt::format("/api/movies/{}/ratings/refresh", id); }

  mdblist::FakeMdblist fake_{{.clock = &clock_}};  // key "demo"
  events::Bus bus_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<mdblist::Client> mdb_;
  std::unique_ptr<ratings::Service> service_;
  // Declared after the objects it points to. Members are destroyed in reverse order, so the frame
  // goes first, then the service, the client, the store, the bus and the fake.
  std::optional<Frame> frame_;
  std::string admin_token_, kid_token_;
  int64_t admin_ = 0, lib_ = 0, alien_ = 0;
};

TEST_F(RatingsRoutesTest, KeyScoresOnAndAPageWithScores) {
  // Subscribed before the first change, so the events of the update and of the fetch are queued
  // until the test reads them.
  auto sub = bus_.subscribe();

  Sent before = send("GET", "/api/settings");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.json().as_object().at("listsMdblistConfigured"), false);

  // Refusals come before anything is stored.
  Sent refused = send("PUT", "/api/settings", R"({"listsMdblistKey":"not-the-key"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(detail(refused), "MDBList refused the key");
  // The refused key must not be echoed in the answer.
  EXPECT_EQ(refused.body.find("not-the-key"), std::string::npos);
  // Asking for the switch alone also shows that the key refused above was not kept: there is still
  // none to turn scores on with.
  Sent need = send("PUT", "/api/settings", R"({"ratingsEnabled":true})");
  EXPECT_EQ(need.status, 422);
  EXPECT_EQ(detail(need), "add an MDBList key before turning review scores on");
  // The movie exists, so the request gets past the lookup and reaches the service's refusal.
  Sent off = send("POST", refresh_path(alien_));
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(detail(off),
            "Review scores are off. Turn them on in Settings \u203a Server \u203a Ratings.");

  // The key, the sources and the switch in one update.
  Sent put = send(
      "PUT", "/api/settings",
      R"({"listsMdblistKey":" demo ","ratingsEnabled":true,"ratingsSources":["imdb","tomatoes"]})");
  // Fatal, because everything below needs the key and the switch in place.
  ASSERT_EQ(put.status, 200) << put.body;
  auto doc = put.json().as_object();
  EXPECT_EQ(doc.at("ratingsEnabled"), true);
  EXPECT_EQ(json::serialize(doc.at("ratingsSources")), R"(["imdb","tomatoes"])");
  // The list service holds the same client: the saved key reaches it.
  EXPECT_EQ(doc.at("listsMdblistConfigured"), true);
  EXPECT_FALSE(doc.contains("listsMdblistKeyHint")) << "no hint of a key shorter than 8";
  EXPECT_FALSE(doc.contains("listsMdblistKeyRefused"));
  EXPECT_EQ(put.body.find("demo"), std::string::npos);
  // The key was sent as " demo " with spaces around it and reaches the client trimmed.
  EXPECT_EQ(mdb_->key(), "demo");
  // Reads the row directly from the database, since the API does not show the stored form.
  auto raw = q_->get_setting(ctx_, "lists.mdblist.api_key");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(settings::kSealedPrefix)) << "sealed at rest";
  // The first event must be the one for the switch and the sources; no fetch has run yet.
  auto changed = sub.next(ctx_, std::chrono::seconds(5));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->type, events::kLibraryChanged);
  EXPECT_EQ(json::serialize(*changed->data), R"({"libraryId":0})");

  EXPECT_EQ(send("POST", refresh_path(alien_)).status, 202);
  // The refresh only asked for the scores. This call does the fetching in the test's own thread,
  // so they are stored when it returns.
  auto [more, st] = service_->run_once(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  // Empties the queue and looks for one matching event, so events of other types in between do no
  // harm.
  bool fetched = false;
  while (auto ev = sub.try_next()) fetched = fetched || ev->type == events::kRatingsChanged;
  EXPECT_TRUE(fetched);

  // The page in the admin's order; the card's lead is the first chosen score.
  Sent page = send("GET", fmt::format("/api/movies/{}", alien_));
  ASSERT_EQ(page.status, 200) << page.body;
  // Kept in a named value because ratings refers into it; a reference into the temporary from
  // json() would dangle.
  const json::value page_json = page.json();
  const auto& ratings = page_json.as_object().at("ratings").as_array();
  ASSERT_EQ(ratings.size(), 2u);
  EXPECT_EQ(ratings[0].as_object().at("spoken"), "IMDb, 9.8 out of 10");
  EXPECT_EQ(ratings[0].as_object().at("url"), "https://www.imdb.com/title/tt348/");
  EXPECT_EQ(ratings[1].as_object().at("source"), "tomatoes");
  Sent cards = send("GET", fmt::format("/api/libraries/{}/items", lib_));
  ASSERT_EQ(cards.status, 200) << cards.body;
  const json::value cards_json = cards.json();
  const auto& card = cards_json.as_object().at("items").as_array().at(0).as_object();
  // Compares the whole object, so an added or missing field fails too. The score is the 9.8 out of
  // 10 on a scale of 100: 98.
  EXPECT_EQ(
      json::serialize(card.at("leadRating")),
      R"({"source":"imdb","label":"IMDb","name":"IMDb","display":"9.8","spoken":"IMDb, 9.8 out of 10","score":98})");

  Sent overview = send("GET", "/api/rating-sources");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const json::value overview_json = overview.json();
  const auto& o = overview_json.as_object();
  EXPECT_EQ(o.at("titles"), 1);
  EXPECT_EQ(o.at("titlesWithScores"), 1);
  // Sources that were not chosen are listed as well: two were chosen, yet ten come back.
  EXPECT_EQ(o.at("sources").as_array().size(), 10u);
  EXPECT_EQ(o.at("sources").as_array()[0].as_object().at("source"), "imdb");
  EXPECT_EQ(o.at("sources").as_array()[0].as_object().at("titles"), 1);
  // Indexes 0 and 1 hold the two chosen sources, so index 2 is the first that is not chosen.
  EXPECT_EQ(o.at("sources").as_array()[2].as_object().at("chosen"), false);
}

TEST_F(RatingsRoutesTest, RefreshAnswers) {
  ASSERT_EQ(
      send("PUT", "/api/settings", R"({"listsMdblistKey":"demo","ratingsEnabled":true})").status,
      200);
  struct Case {
    std::string name;
    std::string target;
    // Null sends the request as the admin.
    const std::string* token;
    int status;
    // Empty means that only the status is checked.
    std::string detail;
  };
  const Case cases[] = {
      {"a movie", refresh_path(alien_), nullptr, 202, ""},
      {"no such movie", refresh_path(999), nullptr, 404, "movie not found"},
      {"no such show", "/api/shows/999/ratings/refresh", nullptr, 404, "show not found"},
      {"not an admin", refresh_path(alien_), &kid_token_, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send("POST", c.target, "", c.token);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  EXPECT_EQ(send("GET", "/api/rating-sources", "", &kid_token_).status, 403);

  // MDBList refuses the key: pages still work, refreshes say what to do.
  fake_.answer_with([](const mdblist::FakeMdblist::Seen&) {
    // Replies 401 to every request, whatever its path.
    return std::optional(httpx::FakeReply{.status = 401, .body = "{}"});
  });
  // This call brings the 401 to the client. A refresh fetches nothing itself, so without it the
  // key would not yet count as refused.
  ASSERT_FALSE(mdb_->usage(ctx_));
  Sent refused = send("POST", refresh_path(alien_));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail(refused),
            "MDBList refused the stored key. Enter a new one in Settings \u203a Server \u203a "
            "Ratings.");
  Sent doc = send("GET", "/api/settings");
  // Settings report the same refusal, read from the client they share with the service.
  EXPECT_EQ(doc.json().as_object().at("listsMdblistKeyRefused"), true);

  // A pause answers its own sentence.
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    // Returning nullopt leaves the request to the fake's normal reply, so the key's account still
    // answers while the score requests report the limit.
    if (s.path == "/user") return std::nullopt;
    return httpx::FakeReply{.status = 200, .body = R"({"response":false,"error":"Daily limit"})"};
  });
  // Set again to leave the refused state behind; otherwise the answer below could be the refusal
  // and not the pause.
  mdb_->set_key("demo");
  // Running into the limit still counts as a successful run: the pause is kept as state and shows
  // in the next refresh.
  ASSERT_TRUE(service_->run_once(ctx_).second);
  Sent paused = send("POST", refresh_path(alien_));
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(detail(paused),
            "MDBList's daily limit is used up; scores are fetched again after midnight UTC.");

  // A key of 8 characters or more shows its last four, and only those.
  fake_.answer_with([](const mdblist::FakeMdblist::Seen& s) -> std::optional<httpx::FakeReply> {
    // The reverse of the filter above: only the account request gets a fixed reply, and the rest
    // go to the fake.
    if (s.path != "/user") return std::nullopt;
    return httpx::FakeReply{.status = 200,
                            .body = R"({"api_requests":1000,"api_requests_count":1})"};
  });
  Sent longer = send("PUT", "/api/settings", R"({"listsMdblistKey":"abcd-efgh-9876"})");
  ASSERT_EQ(longer.status, 200) << longer.body;
  EXPECT_EQ(longer.json().as_object().at("listsMdblistKeyHint"), "\u20269876");
  EXPECT_EQ(longer.body.find("abcd-efgh"), std::string::npos);

  // Removing the key turns scores off.
  ASSERT_EQ(send("PUT", "/api/settings", R"({"listsMdblistKey":""})").status, 200);
  EXPECT_FALSE(service_->enabled());
  // The setting must be gone, not stored as an empty string: reading it has to fail.
  EXPECT_FALSE(q_->get_setting(ctx_, "lists.mdblist.api_key"));
}

}  // namespace
}  // namespace vc::api
