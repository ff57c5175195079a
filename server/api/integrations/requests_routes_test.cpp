// The request and problem routes over HTTP, against the fake TMDB and the
// fake Radarr: who sees what (limits, rating bands, an admin away from
// home), the search's cut and order, and the answers' statuses.
#include "api/integrations/requests_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "api/integrations/integrations_routes.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "apps/fake_apps.h"
#include "integrations/service.h"
#include "integrations/testing.h"
#include "netguard/guard.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

// A fixture that sends HTTP-shaped requests through the router to a real integrations::Service and
// settings store; only TMDB and the apps are fakes. The rows stored by SetUp outlive a call of
// build(), so a test can take the service away and put it back over the same database.
class RequestRoutes : public testing::SignedInFrame {
 protected:
  // The base's SetUp runs first because the library, the accounts and the store that follow are
  // built on its database. Every fatal check here also keeps GoogleTest from running the test
  // body, so no test starts with a null service_ or without its Radarr.
  void SetUp() override {
    SignedInFrame::SetUp();
    movies_ = library("movie", "/m");
    // Only owner_ is an admin. ada_ and bo_ are two ordinary people, so that a test can limit one
    // and compare with the other, or have one meet the other's request.
    owner_ = account("owner", true, owner_token_);
    ada_ = account("ada", false, ada_token_);
    bo_ = account("bo", false, bo_token_);
    store_ = std::make_unique<settings::Store>(*q_);
    tmdb_ = tmdb::Client::new_with({.key = "k", .base_url = fake_tmdb_.base_url()});
    integrations::Service::Deps with = integrations::testing::deps(*q_, clock_);
    // The service gets a plain pointer to the store, as it later does to the TMDB client, so both
    // have to live at least as long as service_.
    with.settings = store_.get();
    auto made = integrations::Service::create(std::move(with));
    ASSERT_TRUE(made);
    service_ = std::move(*made);
    service_->configure(tmdb_.get(), nullptr);
    // Radarr is the only app connected at the start, so movies can be requested and shows cannot.
    // A test that sends a request for a show connects a Seerr of its own first.
    auto c = service_->create_connection(
        ctx_, "radarr",
        {.name = "Radarr",
         .url = radarr_.base_url(),
         .api_key = "key",
         .targets = std::vector<integrations::Target>{{movies_, "/movies", 1}}});
    ASSERT_TRUE(c) << c.error().message();
    build(true);
  }
  // Builds the router anew over the same store, client and guard, changing only who stands behind
  // the integrations. service_ itself is kept, so build(false) followed by build(true) comes back
  // to the same service with its connections and links.
  void build(bool with_service) {
    Deps d = deps();
    // The frame is given an object in both cases: the off service is passed by address rather than
    // a null pointer, and it is that object's refusals which the tests with build(false) see.
    d.integrations_service = with_service ? service_.get() : &integrations_off();
    d.tmdb = tmdb_.get();
    d.settings = store_.get();
    // This machine is the proxy every test request comes through, so a
    // forwarded address says where the person is.
    d.net = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    frame_ = New(std::move(d));
  }
  // Sends one request as the holder of token. Headers in more are added to the default ones, but
  // an X-Forwarded-For among them replaces the whole home pair, so such a caller has to give
  // X-Forwarded-Proto as well if it wants one. The name is compared exactly, so write it in this
  // case.
  Sent send(std::string method, std::string target, const std::string& token, std::string body = "",
            std::vector<std::pair<std::string, std::string>> more = {}) {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers.push_back({"Authorization", "Bearer " + token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    // At home unless the test says where the request comes from.
    if (std::none_of(more.begin(), more.end(),
                     [](const auto& h) { return h.first == "X-Forwarded-For"; }))
      r.headers.insert(r.headers.end(),
                       {{"X-Forwarded-For", "192.168.1.7"}, {"X-Forwarded-Proto", "http"}});
    // This has to come after the search for X-Forwarded-For above, because it moves the headers
    // out of more.
    for (auto& h : more) r.headers.push_back(std::move(h));
    // The handler is fetched for each request, so a request sent after build() reaches the new
    // router and not the one it replaced.
    return run(frame_.router->handler(), r);
  }
  // The words of a refusal. A body that is no JSON object or has no detail is returned whole, so a
  // failed comparison shows what was really answered.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : s.body;
  }
  // Limits with rating bands: only movies rated PG pass.
  void bands(int64_t person) {
    // Both the movie and the show lists are set, so the person is held to bands for either kind.
    // The request routes then refuse such an account altogether, whatever a title's rating is.
    access::Limits l;
    l.rating_band = "custom";
    l.movie_ratings = std::vector<std::string>{"PG"};
    l.show_ratings = std::vector<std::string>{"TV-PG"};
    // A failed check leaves only this helper, not the test that called it: the test would go on
    // with a person who has no limits.
    ASSERT_TRUE(limits_->save(ctx_, person, owner_, l, 0));
  }
  // The items as "type/id" in the order of the answer, such as "movie/15", so a test can check the
  // order and the cut as well as what was found.
  static std::vector<std::string> titles(const Sent& s) {
    std::vector<std::string> out;
    // Kept in a variable because the loop walks an array inside it. Looping straight over
    // s.json().at("items") would read a temporary that is already destroyed in the language
    // versions before C++23.
    const json::value body = s.json();
    for (const auto& i : body.at("items").as_array())
      out.push_back(fmt::format("{}/{}", std::string(i.at("mediaType").as_string()),
                                i.at("tmdbId").as_int64()));
    return out;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // frame goes before the service it points to, the service before its store and client, and the
  // fakes last of all.
  tmdb::FakeTmdb fake_tmdb_;
  apps::FakeApps radarr_{{.app = "radarr", .empty = true}};
  std::unique_ptr<tmdb::Client> tmdb_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<integrations::Service> service_;
  Frame frame_;
  int64_t movies_ = 0, owner_ = 0, ada_ = 0, bo_ = 0;
  // Filled by account() in SetUp. A test may keep a pointer to one of them, as the table of
  // callers further down does.
  std::string owner_token_, ada_token_, bo_token_;
};

TEST_F(RequestRoutes, OptionsFollowTheCallerAndTheApps) {
  // Away over plain HTTP: admin work is off there.
  const std::vector<std::pair<std::string, std::string>> away = {{"X-Forwarded-For", "8.8.8.8"},
                                                                 {"X-Forwarded-Proto", "http"}};
  // With no further headers the request comes from home, so this admin has full admin rights.
  // Approval is still at its default, where other people's requests wait, yet needsApproval is
  // false for the admin.
  Sent admin = send("GET", "/api/requests/options", owner_token_);
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.json().at("backend").as_string(), "arr");
  EXPECT_TRUE(admin.json().at("movies").as_bool());
  EXPECT_FALSE(admin.json().at("shows").as_bool());
  EXPECT_FALSE(admin.json().at("needsApproval").as_bool());
  EXPECT_TRUE(admin.json().at("manage").as_bool());
  EXPECT_TRUE(admin.json().at("delete").as_bool());
  EXPECT_TRUE(admin.json().at("offline").as_bool());

  // An admin away from home is an ordinary person here, but still an admin
  // for downloads.
  ASSERT_TRUE(q_->create_request(
      ctx_, {.user_id = ada_, .media_type = "movie", .tmdb_id = 1, .title = "X"}));
  // The count is requests waiting plus open problems: here Ada's one pending request and no
  // problem, so 1.
  EXPECT_EQ(send("GET", "/api/requests/options", owner_token_).json().at("inbox").as_int64(), 1);
  // The same account and token as before; only the forwarded address differs. With it manage goes
  // from true to false, the inbox from 1 to 0 and needsApproval from false to true, although the
  // request is still waiting.
  Sent far = send("GET", "/api/requests/options", owner_token_, "", away);
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_FALSE(far.json().at("manage").as_bool());
  EXPECT_EQ(far.json().at("inbox").as_int64(), 0);
  EXPECT_TRUE(far.json().at("needsApproval").as_bool());
  EXPECT_TRUE(far.json().at("offline").as_bool());
  // The inbox route has to agree with the options: it refuses outright instead of answering with
  // an empty list.
  EXPECT_EQ(send("GET", "/api/requests/inbox", owner_token_, "", away).status, 403);

  bands(ada_);
  Sent limited = send("GET", "/api/requests/options", ada_token_);
  ASSERT_EQ(limited.status, 200);
  EXPECT_FALSE(limited.json().at("movies").as_bool());
  // An ordinary person's requests would wait for an admin, but one who may request nothing has
  // nothing to wait, so the flag stays false.
  EXPECT_FALSE(limited.json().at("needsApproval").as_bool());
  EXPECT_FALSE(limited.json().at("delete").as_bool());
  EXPECT_FALSE(limited.json().at("offline").as_bool());

  // Radarr's connection and Ada's request are still in the database. The backend still has to read
  // "none", since it follows the service the frame was given and not the stored rows.
  build(false);
  Sent none = send("GET", "/api/requests/options", bo_token_);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json().at("backend").as_string(), "none");
  EXPECT_TRUE(none.json().at("problems").as_bool());
  EXPECT_FALSE(none.json().at("movies").as_bool());
  EXPECT_EQ(send("GET", "/api/requests/mine", bo_token_).status, 503);
}

// Each person who may request nothing is told why, by its own cause: a
// rating limit before any Seerr link, no Seerr user linked (an admin too),
// a Seerr user without the right, no app taking requests.
TEST_F(RequestRoutes, OptionsNameWhyNothingMayBeRequested) {
  // Returns the reason, or an empty string when the field is absent, which is how the options say
  // that something may be requested. It uses EXPECT because an ASSERT cannot stand in a function
  // that returns a value.
  auto refusal = [&](const std::string& token) {
    Sent s = send("GET", "/api/requests/options", token);
    EXPECT_EQ(s.status, 200) << s.body;
    const json::value body = s.json();
    const auto& o = body.as_object();
    return o.contains("refusal") ? std::string(o.at("refusal").as_string()) : std::string();
  };
  EXPECT_EQ(refusal(owner_token_), "") << "Radarr takes movies";
  bands(ada_);
  EXPECT_EQ(refusal(ada_token_), "rating_limit");

  // Seerr is connected beside the Radarr that is already there. From here on Seerr's users and
  // their rights decide who may request, which is why the owner, who could request a moment ago,
  // is refused further down until linked.
  apps::FakeApps seerr({.app = "seerr"});
  auto c = service_->create_connection(
      ctx_, "seerr", {.name = "Seerr", .url = seerr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  // Seerr's users as it lists them: its admin, Alice, and one who may
  // request nothing.
  json::array users;
  for (const auto& [id, name, permissions] :
       {std::tuple{1, "Admin", 2}, std::tuple{2, "Alice", 32}, std::tuple{4, "Nobody", 0}})
    users.push_back(json::object{{"id", id}, {"displayName", name}, {"permissions", permissions}});
  const std::string listed = json::serialize(json::object{
      {"pageInfo", json::object{{"pages", 1}, {"pageSize", 50}, {"results", 3}, {"page", 1}}},
      {"results", std::move(users)}});
  // Each link reads the list again.
  seerr.script("/api/v1/user", std::vector<httpx::FakeReply>(3, {.status = 200, .body = listed}));
  // The test makes three links, Ada's and Bo's here and the owner's further down, one for each
  // scripted copy of the list. Another link in this test needs another copy.
  ASSERT_TRUE(service_->link_seerr_user(ctx_, ada_, 2));
  ASSERT_TRUE(service_->link_seerr_user(ctx_, bo_, 4));
  // Ada is linked to Alice, who may request, so the only cause left is her rating bands. This
  // shows that a working link does not lift them.
  EXPECT_EQ(refusal(ada_token_), "rating_limit") << "linked, but held to rating bands";
  // Being an admin on this server does not stand in for a link: the owner is refused like anyone
  // else until the link below is made.
  EXPECT_EQ(refusal(owner_token_), "seerr_unlinked");
  EXPECT_EQ(refusal(bo_token_), "seerr_rights");
  ASSERT_TRUE(service_->link_seerr_user(ctx_, owner_, 1));
  EXPECT_EQ(refusal(owner_token_), "");

  build(false);
  // Bo's link to the user without rights is still stored, but with no service the answer is that
  // no app takes requests, not seerr_rights.
  EXPECT_EQ(refusal(bo_token_), "not_set_up");
}

// A list's See all page through the server's composition: with Radarr
// taking movie requests, each found film says whether it is here, asked
// for, downloading or requestable; shows (no Sonarr) and titles TMDB did
// not find say nothing, and nobody is offered anything without the service.
TEST_F(RequestRoutes, AListsSeeAllPageOffersRequestsToThoseWhoMayRequest) {
  // The only one of the list's six titles with a file in the library, so the only one that can be
  // "available".
  movie_with_file(movies_, 348, "Alien");
  auto list = q_->query_one<int64_t>(
      ctx_,
      "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, params, "
      "media_type) VALUES (NULL, ?, 'home', 'Space', 'tmdb', '{\"chart\":\"trending-day\"}', "
      "'all') RETURNING id",
      owner_);
  ASSERT_TRUE(list) << list.error().message();
  // One list with an entry for each outcome. ?1 stands for the list's id in every row, so it is
  // bound once, and rank fixes the order in which the page shows them. The last entry has no TMDB
  // id, so there is nothing to match a state by.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title) "
                       "VALUES (?1, 1, 'movie', 348, 'Alien'), (?1, 2, 'movie', 679, 'Aliens'), "
                       "(?1, 3, 'movie', 680, 'Asked'), (?1, 4, 'movie', 681, 'Coming'), "
                       "(?1, 5, 'tv', 1399, 'Dragon Throne'), (?1, 6, 'movie', NULL, 'Lost')",
                       *list));
  // Bo asks for these two, while the page is read by Ada and the owner. The state belongs to the
  // title and not to the reader's own requests.
  auto asked = q_->create_request(
      ctx_, {.user_id = bo_, .media_type = "movie", .tmdb_id = 680, .title = "Asked"});
  auto coming = q_->create_request(
      ctx_, {.user_id = bo_, .media_type = "movie", .tmdb_id = 681, .title = "Coming"});
  // Both are checked before coming is read on the next line, since an access to a failed result
  // would be invalid.
  ASSERT_TRUE(asked && coming);
  // A request starts as pending, which the page shows as "requested". Approving it turns the same
  // title into "downloading", so the two rows differ only in this status.
  ASSERT_TRUE(q_->set_request_status(ctx_, "approved", std::nullopt, std::nullopt, coming->id));
  // Flattens the page into "title:state" pairs parted by spaces, with "-" for an entry that
  // carries no state. One comparison then checks the order, the states and the fields left out.
  const auto states = [&](const std::string& token) {
    Sent page = send("GET", fmt::format("/api/lists/{}/entries", *list), token);
    EXPECT_EQ(page.status, 200) << page.body;
    const json::value body = page.json();
    std::string out;
    for (const auto& e : body.at("items").as_array()) {
      const auto& o = e.as_object();
      out += fmt::format(
          "{}{}:{}", out.empty() ? "" : " ", std::string(o.at("title").as_string()),
          o.contains("requestState") ? std::string(o.at("requestState").as_string()) : "-");
    }
    return out;
  };
  const std::string offered =
      "Alien:available Aliens:requestable Asked:requested Coming:downloading Dragon Throne:- "
      "Lost:-";
  EXPECT_EQ(states(ada_token_), offered);
  EXPECT_EQ(states(owner_token_), offered);
  build(false);
  // Even Alien, whose file is still in the library, loses its state: without the service the page
  // does not fall back on what the library alone could tell.
  EXPECT_EQ(states(ada_token_), "Alien:- Aliens:- Asked:- Coming:- Dragon Throne:- Lost:-");
}

// With Seerr keeping the requests, See all shows each missing title as the
// request look-up does: Seerr's word on it, with the requests made there.
TEST_F(RequestRoutes, WithSeerrASeeAllPageSaysWhatTheLookUpSays) {
  apps::FakeApps seerr({.app = "seerr"});
  auto c = service_->create_connection(
      ctx_, "seerr", {.name = "Seerr", .url = seerr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  // With Seerr connected, a person linked to none of its users may request nothing, so the POST
  // below needs this link.
  ASSERT_TRUE(service_->link_seerr_user(ctx_, owner_, 1));
  auto list = q_->query_one<int64_t>(
      ctx_,
      "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, params, "
      "media_type) VALUES (NULL, ?, 'home', 'Mixed', 'tmdb', '{\"chart\":\"trending-day\"}', "
      "'all') RETURNING id",
      owner_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title) "
                       "VALUES (?1, 1, 'movie', 348, 'Alien'), (?1, 2, 'movie', 949, 'Heat'), "
                       "(?1, 3, 'tv', 1399, 'Dragon Throne')",
                       *list));
  // Asked through the route before the page is read, so that one of the three titles has a request
  // made in Seerr and a state different from an untouched one.
  Sent asked = send("POST", "/api/requests", owner_token_, R"({"mediaType":"movie","tmdbId":949})");
  ASSERT_LT(asked.status, 300) << asked.body;
  // Asks the look-up route for one title. When the answer is not 200 it returns an empty string,
  // so the comparison below fails instead of reading a missing field.
  const auto looked_up = [&](std::string_view type, int64_t id) {
    Sent s = send("GET", fmt::format("/api/requests/lookup?mediaType={}&tmdbId={}", type, id),
                  owner_token_);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.status == 200 ? std::string(s.json().at("state").as_string()) : std::string();
  };
  Sent page = send("GET", fmt::format("/api/lists/{}/entries", *list), owner_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  std::string shown, lookup;
  const json::value body = page.json();
  for (const auto& e : body.at("items").as_array()) {
    const auto& o = e.as_object();
    const std::string type(o.at("mediaType").as_string());
    // at() throws when an entry has no requestState, so every title on this page must carry one.
    // Both strings grow in the same turn of the loop and therefore line up title by title.
    shown += fmt::format(" {}", std::string(o.at("requestState").as_string()));
    lookup += fmt::format(" {}", looked_up(type, o.at("tmdbId").as_int64()));
  }
  EXPECT_EQ(shown, lookup);
  // Equality alone would also hold if neither route noticed the request made above. This asks that
  // at least one state differ from plain "requestable"; the leading space comes from the way the
  // strings are built.
  EXPECT_NE(shown, " requestable requestable requestable");
}

// With Seerr keeping the requests, a season the show does not have is
// refused here as it is without Seerr, and nothing reaches Seerr; the
// show's own seasons still go.
TEST_F(RequestRoutes, WithSeerrASeasonTheShowLacksIsRefused) {
  apps::FakeApps seerr({.app = "seerr"});
  auto c = service_->create_connection(
      ctx_, "seerr", {.name = "Seerr", .url = seerr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(service_->link_seerr_user(ctx_, owner_, 1));
  // The second case mixes a season the show has with one it lacks: asking for 2 and 0 is refused
  // as a whole and the answer names only 0. The third show is unknown to Seerr itself and gets
  // other words with the same status.
  const struct {
    const char* body;
    int status;
    const char* detail;
  } cases[] = {
      {R"({"mediaType":"tv","tmdbId":1399,"seasons":[99]})", 422,
       "Game of Thrones has no season 99"},
      {R"({"mediaType":"tv","tmdbId":1399,"seasons":[2,0]})", 422,
       "Game of Thrones has no season 0"},
      {R"({"mediaType":"tv","tmdbId":4040,"seasons":[1]})", 422, "Seerr has no such item"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    Sent asked = send("POST", "/api/requests", owner_token_, k.body);
    EXPECT_EQ(asked.status, k.status) << asked.body;
    EXPECT_EQ(detail(asked), k.detail);
  }
  // Checked before the valid request below, because the fake keeps every call it has received and
  // that one would be counted here too.
  EXPECT_TRUE(seerr.requests("POST", "/api/v1/request").empty());
  Sent fine = send("POST", "/api/requests", owner_token_,
                   R"({"mediaType":"tv","tmdbId":1399,"seasons":[2]})");
  EXPECT_EQ(fine.status, 201) << fine.body;
  // Exactly one, so neither the three refusals nor a repeated attempt has sent anything more.
  EXPECT_EQ(seerr.requests("POST", "/api/v1/request").size(), 1u);
}

// With Seerr keeping the requests, what Seerr answers of its own (a page
// that is not its API, a refused key, its own failure) is answered 502 in
// words and logged as a refusal, never as this server's fault; only Seerr's
// own 202 is "nothing left to request".
TEST_F(RequestRoutes, WithSeerrItsFailuresAreItsOwnInWords) {
  apps::FakeApps seerr({.app = "seerr"});
  auto c = service_->create_connection(
      ctx_, "seerr", {.name = "Seerr", .url = seerr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(service_->link_seerr_user(ctx_, owner_, 1));
  // Sent with status 200, so the status alone does not give it away: the server has to notice that
  // the body is not the JSON it expects.
  const std::string sign_in = "<!doctype html><title>Sign in</title><form></form>";
  const std::string not_api = "Seerr gave an answer that is not its API";
  // Each case scripts at most one reply on one path and sends one request. The reply cut off in
  // the middle of its JSON has to end in the same words as the sign-in page, and a 401 or a 500
  // from Seerr both become 502 here, with the reason in the detail.
  const struct {
    const char* name;
    std::string path;  // Seerr's path answering, empty: none scripted
    httpx::FakeReply reply;
    std::string method, target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"a movie request met by a sign-in page",
       "/api/v1/request",
       {.status = 200, .body = sign_in},
       "POST",
       "/api/requests",
       R"({"mediaType":"movie","tmdbId":949})",
       502,
       not_api},
      {"a show's season check met by a sign-in page",
       "/api/v1/tv/1399",
       {.status = 200, .body = sign_in},
       "POST",
       "/api/requests",
       R"({"mediaType":"tv","tmdbId":1399,"seasons":[1]})",
       502,
       not_api},
      {"a look-up met by a sign-in page",
       "/api/v1/movie/6001",
       {.status = 200, .body = sign_in},
       "GET",
       "/api/requests/lookup?mediaType=movie&tmdbId=6001",
       "",
       502,
       not_api},
      {"a search met by a sign-in page",
       "/api/v1/search",
       {.status = 200, .body = sign_in},
       "GET",
       "/api/requests/search?q=Alien",
       "",
       502,
       not_api},
      {"my requests with the key refused",
       "/api/v1/request",
       {.status = 401},
       "GET",
       "/api/requests/mine",
       "",
       502,
       "Seerr said: the API key was refused"},
      {"my requests cut short",
       "/api/v1/request",
       {.status = 200, .body = R"({"pageInfo":{"pages":1},"results":[{"id":)"},
       "GET",
       "/api/requests/mine",
       "",
       502,
       not_api},
      {"my requests while Seerr fails",
       "/api/v1/request",
       {.status = 500, .body = R"({"message":"SQLITE_BUSY: database is locked"})"},
       "GET",
       "/api/requests/mine",
       "",
       502,
       "Seerr said: SQLITE_BUSY: database is locked"},
      {"Seerr's own 202",
       "",
       {},
       "POST",
       "/api/requests",
       fmt::format(R"({{"mediaType":"movie","tmdbId":{}}})", apps::FakeApps::kRefusedTmdb),
       409,
       "Nothing left to request: Seerr has every season you picked requested or available "
       "already."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An empty path leaves the fake to its own behaviour. Only the last case does this: its TMDB
    // id is the one the fake itself refuses.
    if (!k.path.empty()) seerr.script(k.path, {k.reply});
    // Made anew for each case, so the counts below cover this one request and not the cases before
    // it.
    testing::LogCapture logs;
    Sent s = send(k.method, k.target, owner_token_, k.body);
    EXPECT_EQ(s.status, k.status) << s.body;
    EXPECT_EQ(detail(s), k.detail);
    EXPECT_TRUE(logs.with_message("request failed").empty()) << "no ERROR line for Seerr's doing";
    // The case that ends in 409 is left out of this check: a line for a refusal is expected only
    // where the answer is a 5xx.
    if (k.status >= 500) {
      EXPECT_EQ(logs.with_message("request refused").size(), 1u);
    }
  }
  // Several cases script a failure on this very path. A plain 200 now shows that each scripted
  // reply was used up by its own case and that no failure is remembered.
  EXPECT_EQ(send("GET", "/api/requests/mine", owner_token_).status, 200) << "Seerr is back";
}

// A Seerr on a small NAS takes its time over a title it has not looked up
// before: a show's request and the request look-up wait for it as long as a
// movie's request would, and past that the answer says Seerr did not answer.
TEST_F(RequestRoutes, WithSeerrASlowShowLookUpHasTheRequestsOwnTime) {
  apps::FakeApps seerr({.app = "seerr"});
  auto c = service_->create_connection(
      ctx_, "seerr", {.name = "Seerr", .url = seerr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(service_->link_seerr_user(ctx_, owner_, 1));
  // Past the pages' own wait for Seerr, well inside a request's; and
  // longer than any call to Seerr may take, asked side by side.
  seerr.slow("/api/v1/tv/1399", std::chrono::milliseconds(2500));
  // Tied to kAppTimeout, so the delay stays two seconds past the limit if the constant changes.
  // The words expected further down name 10 s as plain text and would have to change with it.
  seerr.slow("/api/v1/tv/1400", apps::kAppTimeout + std::chrono::seconds(2));
  // Started before either request, so it catches the lines of both, including those written while
  // the other thread runs.
  testing::LogCapture logs;
  // launch::async makes this start at once on a thread of its own. Without it the call could be
  // put off until get(), and the two requests would run one after the other. The future is
  // destroyed before the fake and the log capture it uses, and its destructor waits for the
  // thread.
  auto late = std::async(std::launch::async, [&] {
    return send("POST", "/api/requests", owner_token_,
                R"({"mediaType":"tv","tmdbId":1400,"seasons":[1]})");
  });
  Sent asked = send("POST", "/api/requests", owner_token_,
                    R"({"mediaType":"tv","tmdbId":1399,"seasons":[2]})");
  EXPECT_EQ(asked.status, 201) << asked.body;
  Sent looked = send("GET", "/api/requests/lookup?mediaType=tv&tmdbId=1399", owner_token_);
  EXPECT_EQ(looked.status, 200) << looked.body;

  // get() waits for the slow request to end. The log and the calls to Seerr are read only after
  // it, otherwise something late could be missed.
  const Sent timed_out = late.get();
  EXPECT_EQ(timed_out.status, 502) << timed_out.body;
  EXPECT_EQ(detail(timed_out), "could not reach the app: Seerr did not answer within 10 s");
  EXPECT_TRUE(logs.with_message("request failed").empty());
  // Only the request whose season check Seerr answered reached Seerr.
  EXPECT_EQ(seerr.requests("POST", "/api/v1/request").size(), 1u);
}

// A server without integrations: a request stored before is not seen,
// every route answers its caller check first, then 503, even where it would
// have read the library or the title first (a hidden title's problem, an
// unknown show), and the options offer nothing to request or manage.
TEST_F(RequestRoutes, WithoutTheServiceEveryRouteRefusesAfterItsCallerCheck) {
  // Alien is in the library but hidden from Ada by the limit that follows. With the service on,
  // her report about it would be refused as a missing movie, so a 503 shows that the service's
  // refusal came first.
  const db::Movie alien = movie_with_file(movies_, 348, "Alien");
  limit(ada_, owner_, {348});
  ASSERT_TRUE(q_->create_request(
      ctx_, {.user_id = ada_, .media_type = "movie", .tmdb_id = 1, .title = "X"}));
  build(false);
  const std::string off = "integrations are off";
  const std::string problem =
      fmt::format(R"({{"itemType":"movie","itemId":{},"kind":"video"}})", alien.id);
  // The token is a pointer so that three callers fit one table: null sends no Authorization
  // header, and the others point at Ada's or the owner's token in the fixture.
  struct Case {
    std::string method, target;
    const std::string* token;  // null: nobody signed in
    std::string body;
    int status;
    std::string detail;
  };
  // Where a caller lacks the right, the status stays 401 or 403 although the service is off too.
  // Show 99999 does not exist, so Ada's 403 and the owner's 503 there also show that the show was
  // not looked up first, which would have given a 404.
  const Case cases[] = {
      {"GET", "/api/requests/mine", nullptr, "", 401, "sign in required"},
      {"GET", "/api/requests/mine", &ada_token_, "", 503, off},
      {"GET", "/api/requests/search?q=alien", &ada_token_, "", 503, off},
      {"GET", "/api/requests/lookup?mediaType=movie&tmdbId=348", &ada_token_, "", 503, off},
      {"POST", "/api/requests", &ada_token_, R"({"mediaType":"movie","tmdbId":348})", 503, off},
      {"DELETE", "/api/requests/1", &ada_token_, "", 503, off},
      // Ada may not see Alien: without the service that is never looked at.
      {"POST", "/api/problems", &ada_token_, problem, 503, off},
      {"GET", "/api/requests/inbox", &ada_token_, "", 403, "admin only"},
      {"GET", "/api/requests/inbox", &owner_token_, "", 503, off},
      {"POST", "/api/requests/1/decision", &owner_token_, R"({"approve":true})", 503, off},
      {"GET", "/api/requests/settings", &ada_token_, "", 403, "admin only"},
      {"GET", "/api/requests/settings", &owner_token_, "", 503, off},
      {"PATCH", "/api/requests/settings", &owner_token_, R"({"approval":"everyone"})", 503, off},
      {"POST", "/api/problems/1/resolve", &owner_token_, "", 503, off},
      {"POST", "/api/shows/99999/search", &ada_token_, R"({"season":1})", 403, "admin only"},
      {"POST", "/api/shows/99999/search", &owner_token_, R"({"season":1})", 503, off},
      {"POST", "/api/shows/99999/monitor", &owner_token_, R"({"season":1,"monitored":true})", 503,
       off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Built by hand because send() puts an Authorization header on every request, and the first
    // case needs one without it.
    TestRequest r{.method = c.method, .target = c.target, .body = c.body};
    if (c.token) r.headers.push_back({"Authorization", "Bearer " + *c.token});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    r.headers.insert(r.headers.end(),
                     {{"X-Forwarded-For", "192.168.1.7"}, {"X-Forwarded-Proto", "http"}});
    Sent s = run(frame_.router->handler(), r);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
  }
  // The admin's options: nothing to request or manage, no inbox although a
  // request waits, and downloads as the household setting says.
  Sent options = send("GET", "/api/requests/options", owner_token_);
  ASSERT_EQ(options.status, 200) << options.body;
  // Compared as text on purpose: this pins the names and order of the fields too, such as "delete"
  // for the member may_delete, and shows that refusal is written when it has a value.
  EXPECT_EQ(options.body,
            R"({"movies":false,"shows":false,"needsApproval":false,"problems":true,)"
            R"("manage":false,"backend":"none","inbox":0,"delete":false,"offline":true,)"
            R"("refusal":"not_set_up"})");
  // The refusals changed nothing.
  build(true);
  Sent inbox = send("GET", "/api/requests/inbox", owner_token_);
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  // Still the one request stored at the start: the POST above added none, and the DELETE and the
  // decision on it left it waiting. The empty list of problems says the same of Ada's report.
  EXPECT_EQ(inbox.json().at("requests").as_array().size(), 1u);
  EXPECT_TRUE(inbox.json().at("problems").as_array().empty());
  // The refused PATCH asked for "everyone", so the default here shows that it was not stored.
  EXPECT_EQ(send("GET", "/api/requests/settings", owner_token_).json().at("approval").as_string(),
            "admins");
}

TEST_F(RequestRoutes, SearchKeepsTheTwentyMostPopularMoviesFirstOnTies) {
  // Each popularity from 1 to 15 belongs to exactly one movie and one show, so every place in the
  // order is a tie between the two kinds. The shows' ids start at 101 to tell them apart.
  std::string movies = R"({"page":1,"results":[)";
  for (int i = 1; i <= 15; ++i)
    movies += fmt::format(R"({}{{"id":{},"title":"M{}","release_date":"199","popularity":{}}})",
                          i == 1 ? "" : ",", i, i, i);
  movies += "]}";
  std::string shows = R"({"page":1,"results":[)";
  for (int i = 1; i <= 15; ++i)
    shows +=
        fmt::format(R"({}{{"id":{},"name":"S{}","first_air_date":"2001-01-01","popularity":{}}})",
                    i == 1 ? "" : ",", 100 + i, i, i);
  shows += "]}";
  fake_tmdb_.set("/search/movie", movies);
  fake_tmdb_.set("/search/tv", shows);
  Sent s = send("GET", "/api/requests/search?q=m", ada_token_);
  ASSERT_EQ(s.status, 200) << s.body;
  // Of 30 hits 20 are kept: the popularities 15 down to 6, two titles each, with the movie first.
  // So place 0 is movie 15, place 1 is show 115, and place 19 is the show of popularity 6, which
  // is id 106.
  const auto got = titles(s);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], "movie/15");
  EXPECT_EQ(got[1], "tv/115");
  EXPECT_EQ(got[19], "tv/106");
  EXPECT_FALSE(s.json().at("items").as_array()[0].as_object().contains("year"))
      << "a date of three characters has no year";

  // One search failing leaves the other's; both failing is a 502.
  // A refusal TMDB does not take back on a retry.
  fake_tmdb_.script("/search/tv", {tmdb::FakeTmdb::problem(404)});
  Sent half = send("GET", "/api/requests/search?q=m", ada_token_);
  ASSERT_EQ(half.status, 200) << half.body;
  // All 15 movies, fewer than the cut of 20, so nothing but the failed search's shows is missing.
  EXPECT_EQ(titles(half).size(), 15u);
  // The failure scripted earlier was used up by the search before, so it is scripted again
  // together with the one for movies.
  fake_tmdb_.script("/search/tv", {tmdb::FakeTmdb::problem(404)});
  fake_tmdb_.script("/search/movie", {tmdb::FakeTmdb::problem(404)});
  Sent down = send("GET", "/api/requests/search?q=m", ada_token_);
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(detail(down).starts_with("could not reach TMDB: ")) << detail(down);
}

TEST_F(RequestRoutes, ALimitedPersonSeesOnlyWhatTheyMay) {
  // Alien is held in a copy ada may see; the search's other titles (three
  // movies, two shows) the library lacks.
  const db::Movie alien = movie_with_file(movies_, 348, "Alien");
  Sent before = send("GET", "/api/requests/search?q=alien", ada_token_);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(titles(before).size(), 5u);

  bands(ada_);
  Sent search = send("GET", "/api/requests/search?q=alien", ada_token_);
  ASSERT_EQ(search.status, 200);
  // Alien is gone as well, although the library holds a copy she could see before: bands empty the
  // search altogether rather than sifting it.
  EXPECT_TRUE(titles(search).empty());
  Sent lookup = send("GET", "/api/requests/lookup?mediaType=movie&tmdbId=679", ada_token_);
  // The answer is the one for a title TMDB does not know, so it does not tell that the title was
  // held back. Asking for it below gives the same status.
  EXPECT_EQ(lookup.status, 404);
  EXPECT_EQ(detail(lookup), "TMDB has no such item");
  Sent lacking = send("POST", "/api/requests", ada_token_, R"({"mediaType":"movie","tmdbId":679})");
  EXPECT_EQ(lacking.status, 404) << lacking.body;

  // A limit without bands: a title the library lacks may be asked for, one
  // held only where the person may not look may not.
  ASSERT_TRUE(limits_->remove(ctx_, ada_));
  // Bo's limit hides one title and sets no bands, so the look-up of 348 is refused while the
  // request for 679, which the library lacks, goes through.
  limit(bo_, owner_, {348});
  Sent hidden = send("GET", "/api/requests/lookup?mediaType=movie&tmdbId=348", bo_token_);
  EXPECT_EQ(hidden.status, 404);
  Sent made = send("POST", "/api/requests", bo_token_, R"({"mediaType":"movie","tmdbId":679})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(made.json().at("created").as_bool());
  EXPECT_EQ(made.json().at("request").at("status").as_string(), "pending");
  // Ada asks for what Bo has already asked for. She gets his request back with 200 instead of 201,
  // created false and mine false.
  Sent again = send("POST", "/api/requests", ada_token_, R"({"mediaType":"movie","tmdbId":679})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(again.json().at("created").as_bool());
  EXPECT_FALSE(again.json().at("request").at("mine").as_bool());
  Sent shown = send("GET", "/api/requests/lookup?mediaType=movie&tmdbId=348", ada_token_);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json().at("state").as_string(), "available");
  EXPECT_EQ(shown.json().at("movieId").as_int64(), alien.id);
}

TEST_F(RequestRoutes, AShowsLookupCarriesItsSeasonStates) {
  const int64_t tv = library("tv", "/t");
  const db::Show dt = show(tv, 1399, "Dragon Throne");
  // Two episodes are known and only the first is linked to a file, which is what makes this season
  // "partial" while the show as a whole counts as available.
  const db::Season s1 = season(dt.id, 1);
  link_episode(episode(s1, 1, "", "2011-04-17").id, file(tv, "/t/1.mkv").id);
  episode(s1, 2, "", "2011-04-24");
  // The seasons are stored as JSON text, so this row asks for season 2 alone. It belongs to Bo,
  // and Ada's look-up still shows it.
  ASSERT_TRUE(q_->create_request(ctx_, {.user_id = bo_,
                                        .media_type = "tv",
                                        .tmdb_id = 1399,
                                        .title = "Dragon Throne",
                                        .seasons = "[2]"}));
  Sent s = send("GET", "/api/requests/lookup?mediaType=tv&tmdbId=1399", ada_token_);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("state").as_string(), "available") << "one episode is held";
  EXPECT_EQ(s.json().at("request").at("status").as_string(), "pending");
  std::vector<std::string> states;
  const json::value lookup = s.json();
  // Read in the order of the answer, so the expected list also fixes that the specials come first
  // and the seasons follow by number.
  for (const auto& season : lookup.at("seasons").as_array())
    states.push_back(std::string(season.at("state").as_string()));
  // Specials without a date, season 1 partly held, season 2 asked for.
  EXPECT_EQ(states, (std::vector<std::string>{"unaired", "partial", "requested"}));
}

TEST_F(RequestRoutes, RequestsAreDecidedCancelledAndListed) {
  Sent made = send("POST", "/api/requests", ada_token_, R"({"mediaType":"movie","tmdbId":348})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = made.json().at("request").at("id").as_int64();
  // Bo is told that the request does not exist rather than that it is not his, so the answer does
  // not give away other people's requests.
  EXPECT_EQ(send("DELETE", fmt::format("/api/requests/{}", id), bo_token_).status, 404);
  EXPECT_EQ(
      send("POST", fmt::format("/api/requests/{}/decision", id), ada_token_, R"({"approve":true})")
          .status,
      403);
  Sent inbox = send("GET", "/api/requests/inbox", owner_token_);
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  EXPECT_EQ(inbox.json().at("requests").as_array().size(), 1u);
  // The field is left out altogether while no Seerr is connected; a client tells the two kinds of
  // inbox apart by its presence.
  EXPECT_FALSE(inbox.json().as_object().contains("seerr"));

  Sent decided = send("POST", fmt::format("/api/requests/{}/decision", id), owner_token_,
                      R"({"approve":true})");
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(decided.json().at("status").as_string(), "approved");
  // Approving is what hands the movie to Radarr, within the same request, and it is sent once.
  EXPECT_EQ(radarr_.requests("POST", "/api/v3/movie").size(), 1u);
  // Ada owns this request, so the refusal comes from its status alone: once approved it is no
  // longer waiting, and Radarr already has the movie.
  Sent late = send("DELETE", fmt::format("/api/requests/{}", id), ada_token_);
  EXPECT_EQ(late.status, 422);
  EXPECT_EQ(detail(late), "only a request that is waiting can be cancelled");
  EXPECT_EQ(send("POST", "/api/requests/999/decision", owner_token_, R"({"approve":false})").status,
            404);

  Sent mine = send("GET", "/api/requests/mine", ada_token_);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json().at("items").as_array().size(), 1u);
  // Viewing as Ada does not open her requests to the admin: her list above has one entry and this
  // one is empty.
  Sent seen_as =
      send("GET", "/api/requests/mine", owner_token_, "", {{"X-View-As", std::to_string(ada_)}});
  ASSERT_EQ(seen_as.status, 200) << seen_as.body;
  EXPECT_TRUE(seen_as.json().at("items").as_array().empty());

  Sent settings =
      send("PATCH", "/api/requests/settings", owner_token_, R"({"approval":"everyone"})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.json().at("approval").as_string(), "everyone");
  // Read again in a second request, so it is the stored setting that is checked and not only the
  // echo in the PATCH answer.
  EXPECT_EQ(send("GET", "/api/requests/settings", owner_token_).json().at("approval").as_string(),
            "everyone");
  // The value is outside the two that the field's rule allows.
  EXPECT_EQ(
      send("PATCH", "/api/requests/settings", owner_token_, R"({"approval":"nobody"})").status,
      422);
}

TEST_F(RequestRoutes, ProblemsAboutHiddenTitlesAreRefusedAsMissing) {
  const db::Movie alien = movie_with_file(movies_, 348, "Alien");
  const db::Movie other = movie_with_file(movies_, 679, "Aliens");
  limit(ada_, owner_, {348});
  // A template with a mark of its own, filled in by replace() below. A fmt string would need every
  // brace of the JSON doubled.
  const std::string body = R"({"itemType":"movie","itemId":%d,"kind":"video"})";
  auto report = [&](int64_t id, const std::string& token) {
    std::string b = body;
    // find() has to hit, since replace() throws on a position past the end. The mark is two
    // characters long, hence the 2.
    b.replace(b.find("%d"), 2, std::to_string(id));
    return send("POST", "/api/problems", token, b);
  };
  Sent hidden = report(alien.id, ada_token_);
  EXPECT_EQ(hidden.status, 422);
  // Word for word the answer for id 9999, which does not exist, so a hidden movie cannot be told
  // from a missing one.
  EXPECT_EQ(detail(hidden), "no such movie");
  EXPECT_EQ(detail(report(9999, ada_token_)), "no such movie");
  Sent shown = report(other.id, ada_token_);
  ASSERT_EQ(shown.status, 201) << shown.body;
  EXPECT_EQ(shown.json().at("title").as_string(), "Aliens");
  const int64_t id = shown.json().at("id").as_int64();
  Sent inbox = send("GET", "/api/requests/inbox", owner_token_);
  // One problem, from the report on the visible movie: the two refused reports were not stored.
  ASSERT_EQ(inbox.json().at("problems").as_array().size(), 1u);
  EXPECT_EQ(send("POST", fmt::format("/api/problems/{}/resolve", id), ada_token_).status, 403);
  EXPECT_EQ(send("POST", fmt::format("/api/problems/{}/resolve", id), owner_token_).status, 204);
  // Resolving works once. A problem that is already resolved is answered like one that never
  // existed, so a client has to take this 404 as possible after a repeated click.
  Sent twice = send("POST", fmt::format("/api/problems/{}/resolve", id), owner_token_);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(detail(twice), "problem not found");
}

}  // namespace
}  // namespace vc::api
