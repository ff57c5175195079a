// Titles the library lacks, offered for request by the viewing features:
// who may request (rating bands, an admin away from the admin networks, no
// TMDB key), which TMDB hit stands for a named title, and Ask's answer over
// HTTP against the fake TMDB and fake Radarr and Sonarr, and the titles
// Tonight's picks keep worth asking for.
#include <gtest/gtest.h>

#include <mutex>

#include "aiviewing/requesting.h"
#include "aiviewing/tonight/tonight_input.h"
#include "api/ai/ai_tonight.h"
#include "api/ai/ai_viewing.h"
#include "api/frame/auth_guards.h"
#include "api/frame/request_states.h"
#include "api/frame/viewer_link.h"
#include "api/signed_in_frame.h"
#include "apps/fake_apps.h"
#include "auth/request_credentials.h"
#include "base/json.h"
#include "db/tonight_reads.h"
#include "integrations/off.h"
#include "integrations/service.h"
#include "netguard/guard.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

// The requester as the viewing routes make it: the request's person and
// viewer.
aiviewing::TitleRequester requester(const Context& ctx, integrations::RequestDesk& service,
                                    const tmdb::Client* tmdb) {
  // The person and the viewer are both read from ctx, so a case changes who is asking by passing
  // another context.
  return aiviewing::requests_for(ctx, request_person(ctx), viewer_param(ctx), service, tmdb);
}

using testing::run;
using testing::Sent;
using testing::TestRequest;

// A gateway that answers every ask with one form.
class FormGateway final : public ai::Gateway {
 public:
  // This step refuses nobody: every person and feature gets the same key, so differences between
  // people in these tests come from other checks.
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    return key();
  }
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view feature,
                        const ai::Request& request) override {
    // Tonight's picks are made in the background, so an ask can arrive while the test's own thread
    // calls answer or asked.
    std::lock_guard lock(mu_);
    asked_.push_back({std::string(feature), request});
    // The reply carries a copy of the form as it stands at that moment; until answer is called,
    // that is an empty JSON object.
    return ai::Reply{.form = form_, .stop = "end", .key = key()};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }
  void answer(std::string form) {
    std::lock_guard lock(mu_);
    form_ = std::move(form);
  }
  // Returns a copy, so the caller can go through the asks after the lock is released while new
  // ones are still being added.
  std::vector<std::pair<std::string, ai::Request>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static ai::Key key() {
    return {.whose = "server", .provider = "openai", .model = "m", .forms = true};
  }
  // Guards form_ and asked_; each method that touches either one takes it first.
  std::mutex mu_;
  std::string form_ = "{}";
  std::vector<std::pair<std::string, ai::Request>> asked_;
};

// One movie of a TMDB search answer, already serialized. An empty original repeats the title as
// the original title, so a case passes one only when the two must differ, as with "Spirited Away"
// and "Sen to Chihiro". The release date is the same for every movie, so no case can be decided by
// the year.
std::string movie_hit(int64_t id, std::string_view title, double popularity,
                      std::string_view original = "") {
  return json::serialize(json::object{{"id", id},
                                      {"title", title},
                                      {"original_title", original.empty() ? title : original},
                                      {"release_date", "1999-03-31"},
                                      {"overview", "o"},
                                      {"poster_path", "/p.jpg"},
                                      {"popularity", popularity}});
}

// The show's counterpart of movie_hit, with the field names TMDB uses for shows: name,
// original_name and first_air_date. The original name is always the name itself.
std::string show_hit(int64_t id, std::string_view name, double popularity) {
  return json::serialize(json::object{{"id", id},
                                      {"name", name},
                                      {"original_name", name},
                                      {"first_air_date", "2008-01-20"},
                                      {"popularity", popularity}});
}

// Wraps hits in a one-page search answer. They must already be JSON, because they are joined as
// they are, and their order is the rank the look-up sees. No hits gives total_results 0 and an
// empty results array, which is a search that found nothing and not a failure.
std::string results(const std::vector<std::string>& hits) {
  std::string out =
      R"({"page":1,"total_results":)" + std::to_string(hits.size()) + R"(,"results":[)";
  // The comma goes before each hit but the first, so one hit or none still makes valid JSON.
  for (size_t i = 0; i < hits.size(); ++i) out += (i ? "," : "") + hits[i];
  return out + "]}";
}

// A server with one movie library and one show library, an admin and a person who is no admin, and
// a request service joined to a fake Radarr and Sonarr. Tests either call the look-up directly
// with service_ and tmdb_, or go through frame_ over the same objects.
class TitleRequests : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the libraries, accounts and queries used below rest
    // on it.
    SignedInFrame::SetUp();
    movies_ = library("movie", "/m");
    shows_ = library("tv", "/t");
    // The last argument is filled with the account's sign-in token, which send later passes as the
    // bearer token.
    owner_ = account("owner", true, owner_token_);
    kid_ = account("kid", false, kid_token_);
    store_ = std::make_unique<settings::Store>(*q_);
    // The base URL points at the fake, so searches land there and can be scripted and counted.
    tmdb_ = tmdb::Client::new_with({.key = "k", .base_url = fake_tmdb_.base_url()});
    auto made = integrations::Service::create(
        {.queries = *q_,
         .box = settings::SecretBox::from_key(settings::SecretBox::Key{}),
         .clock = clock_,
         .log = log::Logger(nullptr),
         .http = nullptr,
         .settings = store_.get()});
    ASSERT_TRUE(made);
    service_ = std::move(*made);
    service_->configure(tmdb_.get(), nullptr);
    // Radarr serves the movie library and Sonarr, below, the show library. Both connections are
    // needed: the cases expect movies and shows to be open for request together.
    auto r = service_->create_connection(
        ctx_, "radarr",
        {.name = "Radarr",
         .url = radarr_.base_url(),
         .api_key = "key",
         .targets = std::vector<integrations::Target>{{movies_, "/movies", 1}}});
    ASSERT_TRUE(r) << r.error().message();
    auto s = service_->create_connection(
        ctx_, "sonarr",
        {.name = "Sonarr",
         .url = sonarr_.base_url(),
         .api_key = "key",
         .targets = std::vector<integrations::Target>{{shows_, "/tv", 1}}});
    ASSERT_TRUE(s) << s.error().message();
    // Built on root_'s context, so cancelling root_ in TearDown reaches the work started over this
    // state.
    viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context());
    // The frame gets the very service, client, store, gateway and viewing state the test holds, so
    // what a test scripts or saves is what the routes see.
    Deps d = deps();
    d.integrations_service = service_.get();
    d.tmdb = tmdb_.get();
    d.settings = store_.get();
    d.ai_gateway = gateway_;
    d.ai_viewing = viewing_;
    d.net = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  void TearDown() override {
    // The frame goes before root_ is cancelled and before the members are destroyed, because its
    // deps hold plain pointers to the service, the TMDB client and the store.
    frame_.reset();
    root_.cancel();
  }
  // A request's context: signed in as the person, admin work allowed or not.
  Context signed_in(int64_t id, bool admin, bool admin_here) {
    // The admin flag belongs to the user and the permission for admin work to the network
    // information, in two separate layers. That is what lets a case make an admin whose request
    // may not do admin work.
    const Context c = auth::with_sign_in(ctx_, auth::User{.id = id, .name = "p", .is_admin = admin},
                                         std::string("t"));
    return netguard::new_context(c, netguard::Info{.admin = admin_here});
  }
  Sent send(std::string method, const std::string& target, const std::string& token,
            std::string body = "") {
    TestRequest r{.method = std::move(method), .target = target, .body = std::move(body)};
    r.headers = {{"X-Forwarded-For", "192.168.1.7"},
                 {"X-Forwarded-Proto", "https"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token}};
    return run(frame_->router->handler(), r);
  }
  // Counts since the fake was made, not since the last call, so a test that wants the searches of
  // one step takes the difference of two counts.
  size_t searches(std::string_view path) const {
    size_t n = 0;
    for (const auto& seen : fake_tmdb_.requests())
      if (seen.path == path) ++n;
    return n;
  }
  bool idle() {
    // The background picks share this state with the test, so it is read under the state's own
    // mutex.
    std::lock_guard lock(viewing_->mu);
    return viewing_->tonight.empty();
  }
  // Gives the person a custom band that lists only PG for movies. Tests call it late, so that the
  // same request can be compared before and after the limits exist.
  void bands(int64_t person) {
    access::Limits l;
    l.rating_band = "custom";
    l.movie_ratings = std::vector<std::string>{"PG"};
    ASSERT_TRUE(limits_->save(ctx_, person, owner_, l, 0));
  }

  // The fakes and services stand in order of dependence: members are destroyed in reverse, so
  // service_ goes before the store and TMDB client it points to, and these before the fakes. Keep
  // that order when adding one.
  tmdb::FakeTmdb fake_tmdb_{tmdb::FakeTmdb::Fixtures::None};
  apps::FakeApps radarr_{{.app = "radarr", .empty = true}};
  apps::FakeApps sonarr_{{.app = "sonarr", .empty = true}};
  std::unique_ptr<tmdb::Client> tmdb_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<integrations::Service> service_;
  CancelSource root_{Context::background()};
  std::shared_ptr<FormGateway> gateway_ = std::make_shared<FormGateway>();
  std::shared_ptr<aiviewing::ViewingState> viewing_;
  std::unique_ptr<Frame> frame_;
  int64_t movies_ = 0, shows_ = 0, owner_ = 0, kid_ = 0;
  std::string owner_token_, kid_token_;
};

// Each row after the first takes away one thing a request needs, or the admin right. Rating bands
// are not among the rows; the Ask and Tonight tests below cover them over HTTP.
TEST_F(TitleRequests, WhoMayRequest) {
  // A client that exists but has an empty key is a different case from no client at all, which the
  // last row passes as null.
  auto no_key = tmdb::Client::new_with({.key = "", .base_url = fake_tmdb_.base_url()});
  integrations::Off off;
  const struct {
    std::string_view name;
    Context ctx;
    integrations::RequestDesk* service;
    const tmdb::Client* tmdb;
    // The flag any stands for three expectations: any() itself, movies and shows. No row expects
    // one kind without the other.
    bool any, admin;
  } cases[] = {
      {"an admin on an admin network", signed_in(owner_, true, true), service_.get(), tmdb_.get(),
       true, true},
      {"an admin where admin work is not allowed", signed_in(owner_, true, false), service_.get(),
       tmdb_.get(), true, false},
      {"a person who is no admin", signed_in(kid_, false, true), service_.get(), tmdb_.get(), true,
       false},
      {"nobody signed in", ctx_, service_.get(), tmdb_.get(), false, false},
      {"no request service", signed_in(kid_, false, true), &off, tmdb_.get(), false, false},
      {"TMDB without a key", signed_in(kid_, false, true), service_.get(), no_key.get(), false,
       false},
      {"no TMDB", signed_in(kid_, false, true), service_.get(), nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const aiviewing::TitleRequester r = requester(c.ctx, *c.service, c.tmdb);
    EXPECT_EQ(r.any(), c.any);
    EXPECT_EQ(r.movies, c.any);
    EXPECT_EQ(r.shows, c.any);
    EXPECT_EQ(r.person.admin, c.admin);
    // An id is expected only where requesting is possible; the other rows make no claim about it.
    if (c.any) {
      EXPECT_NE(r.person.id, 0);
    }
  }
}

TEST_F(TitleRequests, TheLookUpPrefersAnExactTitleThenTheBetterScore) {
  const aiviewing::TitleRequester r =
      requester(signed_in(kid_, false, true), *service_, tmdb_.get());
  ASSERT_TRUE(r.any());
  // Hits are listed in rank order, from rank 0. In the "Heat" row the second hit wins with
  // popularity 3.0 against 1.5, so popularity can outweigh one place of rank. In the "Zed" row the
  // exact title is sixth and goes unseen; the five before it are all inexact with popularity 1, so
  // rank decides and the first wins.
  const struct {
    std::string_view name;
    std::vector<std::string> movies, shows;
    // An empty kind lets the look-up search movies and shows, which the rows with hits of both
    // kinds depend on.
    std::string title, kind;
    std::string want;  // media type and TMDB id, "" for none
  } cases[] = {
      {"an exact title at rank 4 beats an inexact one at rank 0",
       {movie_hit(1, "The Matrix Reloaded", 90), movie_hit(2, "Matrix Code", 50),
        movie_hit(3, "A Matrix", 40), movie_hit(4, "Matrices", 30), movie_hit(5, "The Matrix", 1)},
       {},
       "the matrix",
       "",
       "movie/5"},
      {"an original title counts as exact",
       {movie_hit(1, "Other", 90), movie_hit(2, "Spirited Away", 1, "Sen to Chihiro")},
       {},
       "Sen to Chihiro",
       "",
       "movie/2"},
      {"between two exact ones the higher rank plus popularity wins",
       {movie_hit(1, "Heat", 1.5), movie_hit(2, "Heat", 3.0)},
       {},
       "Heat",
       "",
       "movie/2"},
      {"on equal terms the movie stays before the show",
       {movie_hit(7, "Fargo", 2)},
       {show_hit(8, "Fargo", 2)},
       "Fargo",
       "",
       "movie/7"},
      {"an exact show beats an inexact movie",
       {movie_hit(7, "Fargo Nights", 50)},
       {show_hit(8, "Fargo", 0)},
       "Fargo",
       "",
       "tv/8"},
      {"ranks past the fifth are not looked at",
       {movie_hit(1, "A", 1), movie_hit(2, "B", 1), movie_hit(3, "C", 1), movie_hit(4, "D", 1),
        movie_hit(5, "E", 1), movie_hit(6, "Zed", 1)},
       {},
       "Zed",
       "movie",
       "movie/1"},
      {"nothing found", {}, {}, "Nothing", "", ""},
      {"an empty title after cleaning", {movie_hit(1, "A", 1)}, {}, " \t ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are set for every case, even to an empty list, so that no hits are left over
    // from the case before.
    fake_tmdb_.set("/search/movie", results(c.movies));
    fake_tmdb_.set("/search/tv", results(c.shows));
    auto got = aiviewing::look_up_title(ctx_, *q_, r, {}, c.title, 0, c.kind);
    // Finding nothing is a success that holds no title, so an error has to be ruled out before the
    // empty rows are judged.
    ASSERT_TRUE(got) << got.error().message();
    if (c.want.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(fmt::format("{}/{}", (*got)->media_type, (*got)->tmdb_id), c.want);
    // No library in this test holds a title, so every hit found must be open for request.
    EXPECT_EQ((*got)->state, "requestable");
  }
}

TEST_F(TitleRequests, TheKindAndTheFlagsSayWhatIsSearched) {
  fake_tmdb_.set("/search/movie", results({movie_hit(1, "Dune", 5)}));
  fake_tmdb_.set("/search/tv", results({show_hit(2, "Dune", 1)}));
  const aiviewing::TitleRequester all =
      requester(signed_in(kid_, false, true), *service_, tmdb_.get());
  // A copy with one flag turned off stands for a person who may request shows but not movies,
  // without setting up another account or service.
  aiviewing::TitleRequester shows_only = all;
  shows_only.movies = false;
  const struct {
    std::string_view name;
    // A reference into all or shows_only, which therefore have to be declared before the table and
    // outlive it.
    const aiviewing::TitleRequester& r;
    std::string kind;
    size_t movie_searches, show_searches;
    std::string want;
  } cases[] = {
      {"a show never searches movies", all, "show", 0, 1, "tv/2"},
      {"a movie never searches shows", all, "movie", 1, 0, "movie/1"},
      {"either searches both", all, "", 1, 1, "movie/1"},
      {"a movie for a person who may request only shows", shows_only, "movie", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps every request from the earlier rows, so the counts are taken before the
    // look-up and subtracted afterwards.
    const size_t movies_before = searches("/search/movie");
    const size_t shows_before = searches("/search/tv");
    // In the last row the kind asks for a movie and the flag forbids it: neither path is searched
    // and the result is empty but no error.
    auto got = aiviewing::look_up_title(ctx_, *q_, c.r, {}, "Dune", 2021, c.kind);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(searches("/search/movie") - movies_before, c.movie_searches);
    EXPECT_EQ(searches("/search/tv") - shows_before, c.show_searches);
    EXPECT_EQ(got->has_value() ? fmt::format("{}/{}", (*got)->media_type, (*got)->tmdb_id) : "",
              c.want);
  }
  // The year goes with the search; a title the library holds says so.
  bool year_sent = false;
  // Looks back over the searches of the loop, whose look-ups passed 2021; the rows "movie" and
  // either kind are the ones that searched movies.
  for (const auto& seen : fake_tmdb_.requests())
    if (seen.path == "/search/movie" && seen.param("year") == "2021") year_sent = true;
  EXPECT_TRUE(year_sent);
  // Held under TMDB id 1, the id of the movie hit set at the top, which is how the look-up can tie
  // the hit to the library's copy.
  const db::Movie held = movie_with_file(movies_, 1, "Dune");
  auto got = aiviewing::look_up_title(ctx_, *q_, all, {}, "Dune", 0, "movie");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->state, "available");
  EXPECT_EQ((*got)->movie_id, held.id);
  // A TMDB failure is the look-up's error.
  fake_tmdb_.script("/search/movie", {tmdb::FakeTmdb::problem(401)});
  EXPECT_FALSE(aiviewing::look_up_title(ctx_, *q_, all, {}, "Dune", 0, "movie"));
}

TEST_F(TitleRequests, AskOffersTheNamedTitlesTheLibraryLacks) {
  const db::Movie alien = movie_with_file(movies_, 348, "Alien");
  fake_tmdb_.set_for_query("/search/movie", "Heat", results({movie_hit(949, "Heat", 9)}));
  fake_tmdb_.set_for_query("/search/movie", "Le Alien",
                           results({movie_hit(348, "Alien", 9, "Le Alien")}));
  fake_tmdb_.set("/search/tv", results({}));
  // Four named titles come down to two. "Alien" and "Le Alien" are both TMDB 348, which the
  // library holds, and the two "Heat" entries are both 949, once without a kind and once as a
  // movie. That gives one item and one requestable title.
  gateway_->answer(json::serialize(json::object{
      {"titles", json::array{json::object{{"title", "Alien"}}, json::object{{"title", "Heat"}},
                             json::object{{"title", "Heat"}, {"kind", "movie"}},
                             json::object{{"title", "Le Alien"}}}},
      {"understood", true}}));
  Sent s = send("POST", "/api/ask", kid_token_, R"({"question":"Alien or Heat"})");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value answer = s.json();
  // The held title is a card once, though a look-up found it under its
  // original title too; the lacking one is offered once.
  ASSERT_EQ(answer.at("items").as_array().size(), 1u) << s.body;
  // A held title is given by the library's own id, not by 348; a lacking one has no such id and is
  // given by its TMDB id.
  EXPECT_EQ(answer.at("items").at(0).at("id"), alien.id);
  ASSERT_EQ(answer.at("requestable").as_array().size(), 1u) << s.body;
  EXPECT_EQ(answer.at("requestable").at(0).at("tmdbId"), 949);
  EXPECT_EQ(answer.at("requestable").at(0).at("state"), "requestable");
  EXPECT_EQ(answer.at("requestable").at(0).at("mediaType"), "movie");

  // A person whose limits hold rating bands gets no look-up at all.
  bands(kid_);
  // Counts requests to every path of the fake, so an equal count afterwards rules out movie and
  // show searches alike. The question and the gateway's form are unchanged; only the limits
  // differ.
  const size_t before = fake_tmdb_.request_count();
  Sent limited = send("POST", "/api/ask", kid_token_, R"({"question":"Alien or Heat"})");
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_TRUE(limited.json().at("requestable").as_array().empty()) << limited.body;
  EXPECT_EQ(fake_tmdb_.request_count(), before);
}

TEST_F(TitleRequests, TonightKeepsTheRequestableAsksWithThePicks) {
  movie_with_file(movies_, 348, "Alien");
  fake_tmdb_.set_for_query("/search/movie", "Heat", results({movie_hit(949, "Heat", 9)}));
  fake_tmdb_.set_for_query("/search/movie", "Alien", results({movie_hit(348, "Alien", 9)}));
  fake_tmdb_.set_for_query("/search/movie", "Dune", results({movie_hit(438631, "Dune", 9)}));
  fake_tmdb_.set_for_query("/search/tv", "Fargo", results({show_hit(60622, "Fargo", 3)}));
  // The year 0 leaves the year open, so the title and kind alone have to find the hit.
  auto ask = [](std::string_view title, std::string_view kind, std::string_view reason) {
    return json::object{{"title", title}, {"year", 0}, {"kind", kind}, {"reason", reason}};
  };
  // Dropped asks still use up places: "Heat", "Heat", "Alien" and "Fargo" fill the first four, two
  // of them are kept, and "Dune" comes fifth. The first reason has fifteen words, one more than is
  // kept.
  gateway_->answer(json::serialize(json::object{
      {"taste", "t"},
      {"picks", json::array{json::object{{"number", 1}, {"reason", "because"}}}},
      {"asks",
       json::array{
           ask("Heat", "movie",
               "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
               "fifteen"),
           ask("Heat", "movie", "the same again"), ask("Alien", "movie", "held already"),
           ask("Fargo", "show", "snow and crime"),
           ask("Dune", "movie", "a fifth, never looked at")}}}));
  // Turned on as the server's Tonight is: the picks start in the background.
  aiviewing::TonightFeature tonight(aiviewing::TonightDeps{.gateway = gateway_,
                                                           .queries = *q_,
                                                           .viewing = viewing_,
                                                           .requests = *service_,
                                                           .tmdb = tmdb_.get(),
                                                           .admin_allowed = effective_admin});
  // Turning it on only starts the work, so nothing may be read from the database until the wait
  // below has ended.
  ASSERT_TRUE(tonight.turn(signed_in(kid_, false, true), {.id = kid_}, true));
  // Both conditions are needed: idle alone could hold before any work began, and picks alone could
  // be there while the run still goes on. A failed read counts as no picks yet and is tried again.
  ASSERT_TRUE(vc::testing::eventually([&] {
    return idle() && !db::list_tonight_picks(*q_, ctx_, kid_)
                          .value_or(std::vector<db::AiTonightPick>{})
                          .empty();
  }));
  const auto asked = gateway_->asked();
  ASSERT_FALSE(asked.empty());
  // The person may request titles here, so the last ask must carry the schema built with true.
  EXPECT_EQ(asked.back().second.schema, aiviewing::tonight_schema(true));

  // Kept: the first of two asks for one title, cut to 14 words; not the
  // title the library holds, nor anything past the first four.
  const auto kept = *db::list_tonight_asks(*q_, ctx_, kid_);
  ASSERT_EQ(kept.size(), 2u);
  // Ranks start at 1, not 0.
  EXPECT_EQ(kept[0].rank, 1);
  EXPECT_EQ(kept[0].tmdb_id, 949);
  // The ellipsis follows the fourteenth word directly, with no space between.
  EXPECT_EQ(kept[0].reason,
            "one two three four five six seven eight nine ten eleven twelve thirteen fourteen…");
  EXPECT_EQ(kept[1].media_type, "tv");
  EXPECT_EQ(kept[1].tmdb_id, 60622);
  // The fake has an answer ready for "Dune", so its absence from the list alone would not show
  // that it was never searched; the recorded queries do.
  for (const auto& seen : fake_tmdb_.requests()) EXPECT_NE(seen.param("query"), "Dune");

  // Fetches Tonight over HTTP and turns each requestable title into one string of media type, TMDB
  // id, state and reason, so that content and order are compared at once.
  auto answered = [&](const std::string& token) {
    Sent got = send("GET", "/api/me/tonight", token);
    EXPECT_EQ(got.status, 200) << got.body;
    std::vector<std::string> out;
    const json::value body = got.json();
    for (const auto& r : body.at("requestable").as_array())
      out.push_back(fmt::format("{}/{} {} {}", std::string(r.at("mediaType").as_string()),
                                r.at("tmdbId").as_int64(), std::string(r.at("state").as_string()),
                                std::string(r.at("reason").as_string())));
    return out;
  };
  EXPECT_EQ(answered(kid_token_),
            (std::vector<std::string>{"movie/949 requestable one two three four five six seven "
                                      "eight nine ten eleven twelve thirteen fourteen…",
                                      "tv/60622 requestable snow and crime"}));
  // Once the library has a title it is no longer offered.
  movie_with_file(movies_, 949, "Heat");
  // Only the library has changed since the call before: "Heat" was stored as an ask while it was
  // lacking, so it has to be left out when the list is answered.
  EXPECT_EQ(answered(kid_token_),
            (std::vector<std::string>{"tv/60622 requestable snow and crime"}));
  // Nor is anything to a person whose limits hold rating bands.
  bands(kid_);
  EXPECT_TRUE(answered(kid_token_).empty());
}

}  // namespace
}  // namespace vc::api
