/*
 * Drives the matching routes through a complete router, with a database, a fake TMDB and an event
 * bus behind them, and checks exact statuses, words and bodies. One fixture holds a matching
 * service without an AI gateway; a second builds on it and adds a service whose gateway answers
 * from a form the test sets. Requests go through one helper that signs them with an account's
 * token. Runs work on a task of their own, so a test waits for the service before it reads a run's
 * outcome, and subscribes to the bus before the request whose events it counts.
 */
#include "api/ai/matching_routes.h"

#include <gtest/gtest.h>

#include "api/frame/problem.h"
#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "parser/parser.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::Deps;
using testing::Sent;
using testing::TestRequest;

// Members are destroyed in reverse order of declaration, so the service goes before the matcher,
// and the matcher before the client and bus it was built on. Keep that order when adding a member
// that one of them uses.
class MatchingRoutes : public testing::SignedInFrame {
 protected:
  // The base comes first because the pool and queries used here are its own. The generous limiter
  // and the 1 ms backoff keep TMDB calls from slowing a test, even the one where TMDB answers 500.
  // The matcher's delay of an hour is far longer than a test takes.
  void SetUp() override {
    SignedInFrame::SetUp();
    tmdb::Client::Options o;
    o.key = "k-secret";
    o.base_url = fake_.base_url();
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    client_ = tmdb::Client::new_with(std::move(o));
    metadata::MatcherOptions mo;
    mo.startup_delay = 1h;
    matcher_ =
        std::make_unique<metadata::Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    svc_ = matching::Service::New(
        root_.context(),
        {.pool = pool_.get(), .queries = *q_, .matcher = matcher_.get(), .bus = &bus_});
    admin_ = account("owner", true, admin_token_);
    member_ = account("member", false, member_token_);
    tv_ = library("tv", "/tv");
  }
  // Cancelling comes before waiting, so work under the root context is told to end instead of
  // being waited out. The wait has to finish before the members that the service works with are
  // destroyed.
  void TearDown() override {
    root_.cancel();
    svc_->wait();
  }

  Frame frame(bool with_matching = true) {
    Deps d = deps();
    d.bus = &bus_;
    d.matching = with_matching ? svc_.get() : &matching_off();
    return testing::New(std::move(d));
  }
  // The body is tested through r because the parameter has been moved from by then. A request with
  // no body gets no Content-Type. The extra headers follow Authorization, which is how a test adds
  // X-View-As.
  Sent call(const Frame& f, std::string method, std::string target, const std::string& token,
            std::vector<std::pair<std::string, std::string>> extra = {}, std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (!r.body.empty()) extra.push_back({"Content-Type", "application/json"});
    r.headers = {{"Authorization", "Bearer " + token}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return testing::run(f.router->handler(), r);
  }
  // Gives an empty string when the answer is no object or has no text under detail, so a wrong
  // answer shows up as a failed comparison of words.
  static std::string detail(const Sent& s) {
    auto v = s.json();
    if (!v.is_object()) return "";
    const auto* d = v.as_object().if_contains("detail");
    return d && d->is_string() ? std::string(d->as_string()) : "";
  }

  CancelSource root_{Context::background()};
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::unique_ptr<metadata::Matcher> matcher_;
  std::shared_ptr<matching::Service> svc_;
  std::string admin_token_, member_token_;
  int64_t admin_ = 0, member_ = 0, tv_ = 0;
};

// Paths with library 1 count on the fixture's library having that id, while 99, 5 and 9999 stand
// for rows that don't exist.
TEST_F(MatchingRoutes, RefusalsAnswerTheirStatusesAndWords) {
  Frame f = frame();
  db::MediaFile unmatched = file(tv_, "/tv/Show/Show S01E01.mkv");
  // Builds "1,2,…,501", one id over the limit of 500. The ids need not exist, since the count is
  // refused first.
  std::string many;
  for (int i = 1; i <= 501; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string words;
  };
  // The words also pin the order of the checks. Evidence for library 99 answers 422 when the query
  // is missing or too long, and 404 only once the query is sound. The cursor of twenty digits
  // doesn't fit in 64 bits and must get the same refusal as "abc", not wrap round to some valid
  // place.
  const Case cases[] = {
      {"GET", "/api/libraries/99/match-changes", 404, "library not found"},
      {"GET", "/api/libraries/1/match-changes?cursor=-1", 422, "cursor is not one this list gave"},
      {"GET", "/api/libraries/1/match-changes?cursor=abc", 422, "cursor is not one this list gave"},
      {"GET", "/api/libraries/1/match-changes?cursor=99999999999999999999", 422,
       "cursor is not one this list gave"},
      {"GET", "/api/libraries/99/match-checks", 404, "not found"},
      {"POST", "/api/libraries/99/match-checks", 404, "library not found"},
      {"POST", "/api/match-changes/5/undo", 404, "not found"},
      {"POST", "/api/match-runs/5/undo", 404, "not found"},
      {"POST", fmt::format("/api/files/{}/match/accept", unmatched.id), 409,
       "The file isn't matched"},
      {"POST", "/api/files/9999/match/accept", 404, "not found"},
      {"GET", "/api/libraries/99/evidence", 422, "give fileId or folder"},
      {"GET", "/api/libraries/99/evidence?fileId=" + many, 422, "at most 500 files at once"},
      {"GET", "/api/libraries/99/evidence?folder=Show", 404, "library not found"},
      {"GET", "/api/libraries/1/evidence?folder=Nowhere", 404, "not found"},
      {"GET", "/api/tmdb/shows/424242/episodes", 404, "TMDB has no such show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Sent s = call(f, c.method, c.target, admin_token_);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.words);
  }
}

// The same admin token is refused with X-View-As and accepted without it, so the 403 comes from
// the header and not from the account.
TEST_F(MatchingRoutes, OnlyAdminsAndNeverWhileSeeingAsSomeone) {
  Frame f = frame();
  EXPECT_EQ(call(f, "GET", "/api/libraries/1/match-changes", member_token_).status, 403);
  EXPECT_EQ(call(f, "GET", "/api/libraries/1/match-changes", admin_token_,
                 {{"X-View-As", std::to_string(member_)}})
                .status,
            403);
  Sent shown = call(f, "GET", "/api/libraries/1/match-changes", admin_token_);
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, R"({"items":[],"runs":[],"total":0})");
}

// Several targets are wrong in other ways too: library 99 doesn't exist, the cursor is no number
// and the evidence query is missing. A 503 for each shows that this check comes before those that
// would answer 404 or 422.
TEST_F(MatchingRoutes, WithoutFindMatchesEveryRouteAnswers503First) {
  Frame f = frame(false);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/libraries/99/match-changes?cursor=x"},
           {"POST", "/api/match-changes/1/undo"},
           {"POST", "/api/match-runs/1/undo"},
           {"GET", "/api/libraries/99/match-checks"},
           {"POST", "/api/libraries/99/match-checks"},
           {"POST", "/api/files/1/match/accept"},
           {"GET", "/api/libraries/99/evidence"},
           {"GET", "/api/tmdb/shows/1/episodes"}}) {
    SCOPED_TRACE(target);
    Sent s = call(f, method, target, admin_token_);
    EXPECT_EQ(s.status, 503);
    EXPECT_EQ(detail(s), "matching is not running on this server");
  }
}

TEST_F(MatchingRoutes, AcceptTellsTheLibraryTwiceAndChecksAnswerRunning) {
  Frame f = frame();
  db::MediaFile m = file(tv_, "/tv/Show/Show S01E01.mkv");
  // Accepting is refused with 409 for a file that isn't matched, so the status is written straight
  // to the row first.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched' WHERE id = ?", m.id));
  // Subscribed after the file is set up and before the request, so the count covers what accepting
  // publishes. The loop below takes what is already queued and doesn't wait, so both events must
  // be out by the time the request returns.
  auto sub = bus_.subscribe();
  Sent s = call(f, "POST", fmt::format("/api/files/{}/match/accept", m.id), admin_token_);
  EXPECT_EQ(s.status, 204) << s.body;
  int changed = 0;
  while (auto ev = sub.try_next()) changed += ev->type == events::kLibraryChanged;
  EXPECT_EQ(changed, 2);

  Sent asked = call(f, "POST", fmt::format("/api/libraries/{}/match-checks", tv_), admin_token_);
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_TRUE(asked.json().as_object().at("running").as_bool());
}

TEST_F(MatchingRoutes, ATmdbFailureNeverShowsTheKey) {
  Frame f = frame();
  // Only the show's own path fails; the empty optional leaves other paths without a reply from
  // this function.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path == "/tv/1399") return tmdb::FakeTmdb::problem(500);
    return std::nullopt;
  });
  Sent s = call(f, "GET", "/api/tmdb/shows/1399/episodes", admin_token_);
  EXPECT_EQ(s.status, 502) << s.body;
  EXPECT_TRUE(detail(s).starts_with("TMDB could not be asked: ")) << s.body;
  // Searches the whole body, not just the detail, for the key given to the client in SetUp.
  EXPECT_EQ(s.body.find("k-secret"), std::string::npos) << s.body;
}

// A gateway that is ready on the server's key and answers every ask with
// the form it holds.
class FormGateway final : public ai::Gateway {
 public:
  // A set refusal makes this fail with it; ask doesn't look at it. A test thus chooses between AI
  // being off, at its limit or ready by setting one field.
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    if (refusal) return fail(*refusal);
    return ai::Key{.whose = "server", .provider = "anthropic", .model = "m"};
  }
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view,
                        const ai::Request&) override {
    // A run asks from its own task, so the form is read under the lock. A test that changes the
    // form while a run is going must hold it too.
    std::lock_guard lock(mu);
    return ai::Reply{.form = form, .usage = {.input_tokens = 5, .output_tokens = 1}};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }
  std::mutex mu;
  std::string form;
  std::optional<vc::Error> refusal;
};

// The second service shares the pool, matcher and bus with the base's one. Requests reach it only
// through runs_frame; frame still gives the service without a gateway.
class FindMatchesRoutes : public MatchingRoutes {
 protected:
  // The base must be set up first, since the new service takes its matcher. TMDB's search knows
  // one show, 5200, and that is the id a form has to propose.
  void SetUp() override {
    MatchingRoutes::SetUp();
    gateway_ = std::make_shared<FormGateway>();
    runs_ = matching::Service::New(root_.context(), {.pool = pool_.get(),
                                                     .queries = *q_,
                                                     .matcher = matcher_.get(),
                                                     .bus = &bus_,
                                                     .gateway = gateway_,
                                                     .run_changed = match_run_publisher(&bus_)});
    matcher_->set_changes(runs_);
    fake_.set_for_query("/search/tv", "Split Harbour",
                        R"({"page":1,"total_pages":1,"total_results":1,"results":[{"id":5200,)"
                        R"("name":"Split Harbour","original_name":"Split Harbour",)"
                        R"("first_air_date":"2010-02-01","popularity":10,"vote_average":7}]})");
  }
  // Cancels and waits for this service before the base waits for its own, so no run is still using
  // the shared matcher or bus when they go.
  void TearDown() override {
    root_.cancel();
    runs_->wait();
    MatchingRoutes::TearDown();
  }
  Frame runs_frame() {
    Deps d = deps();
    d.bus = &bus_;
    d.matching = runs_.get();
    return testing::New(std::move(d));
  }
  // The path is relative to the library's folder and is also what gets parsed, so the row carries
  // the season and episode its name gives. The length is 30 minutes and the file's date is after
  // the show's first airing in 2010. The returned record was read before the update: use its id,
  // not its status. EXPECT is used because ASSERT can't stand in a function that returns a value.
  db::MediaFile unmatched(std::string rel) {
    db::MediaFile m = file(tv_, "/tv/" + rel);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET match_status = 'unmatched', parsed = ?, "
                         "duration_ms = 1800000, mtime = '2012-01-01T00:00:00.000Z' WHERE id = ?",
                         json::encode(parser::parse_episode(rel)), m.id));
    return m;
  }

  // Shared with the service, so a form or refusal set here after SetUp applies to its next call.
  std::shared_ptr<FormGateway> gateway_;
  std::shared_ptr<matching::Service> runs_;
};

TEST_F(FindMatchesRoutes, RunRoutesAnswerTheirStatusesAndWords) {
  Frame f = runs_frame();
  const std::string lib = std::to_string(tv_);
  struct Case {
    std::string method, target, body;
    int status;
    std::string words;
  };
  // The fixture's library has no files, hence the 409 for a valid scope. The unknown scope gets
  // 422 on that same empty library, so the body is checked before the files are looked for.
  const Case cases[] = {
      {"POST", "/api/libraries/99/find-matches/estimate", R"({"scope":"unmatched"})", 404,
       "not found"},
      {"POST", "/api/libraries/" + lib + "/find-matches", R"({"scope":"unmatched"})", 409,
       "There are no files to work through"},
      {"POST", "/api/libraries/" + lib + "/find-matches", R"({"scope":"everything"})", 422, ""},
      {"GET", "/api/libraries/99/find-matches", "", 404, "library not found"},
      {"POST", "/api/match-runs/5/stop", "", 404, "not found"},
      {"POST", "/api/match-runs/5/discard", "", 404, "not found"},
      {"POST", "/api/match-runs/5/apply-ready", "", 404, "not found"},
      {"POST", "/api/match-proposals/5/apply", "{}", 404, "not found"},
      {"POST", "/api/match-proposals/5/dismiss", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Sent s = call(f, c.method, c.target, admin_token_, {}, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    // Empty words mean that only the status is fixed for that case.
    if (!c.words.empty()) {
      EXPECT_EQ(detail(s), c.words);
    }
  }
  // A library that never had a run answers 200 with an empty object, not 404, so a client tells
  // the two apart by whether "run" is there.
  Sent none = call(f, "GET", "/api/libraries/" + lib + "/find-matches", admin_token_);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{}");
  // Members never reach them.
  EXPECT_EQ(call(f, "POST", "/api/libraries/" + lib + "/find-matches/estimate", member_token_, {},
                 R"({"scope":"unmatched"})")
                .status,
            403);
}

// The file is needed because an empty library also answers 409 to a start. Comparing the words at
// the end shows that the limit was the reason.
TEST_F(FindMatchesRoutes, AiOffIsUnavailableAndALimitIsAFailureOrWords) {
  Frame f = runs_frame();
  unmatched("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  const std::string target = fmt::format("/api/libraries/{}/find-matches", tv_);
  gateway_->refusal = ai::failure(ai::kReasonOff);
  Sent off = call(f, "POST", target + "/estimate", admin_token_, {}, R"({"scope":"unmatched"})");
  EXPECT_EQ(off.status, 403) << off.body;
  const json::value refused = off.json();
  EXPECT_EQ(refused.as_object().at("type").as_string(), problem_type("ai-unavailable"));
  // Reading what an earlier run left works with AI off.
  EXPECT_EQ(call(f, "GET", target, admin_token_).status, 200);

  // At the limit the estimate still answers 200 and carries the reason under "failure", whereas
  // with AI off it is refused outright. Starting a run is refused in both the status and the
  // words.
  gateway_->refusal = ai::failure(ai::kReasonLimit);
  Sent est = call(f, "POST", target + "/estimate", admin_token_, {}, R"({"scope":"unmatched"})");
  ASSERT_EQ(est.status, 200) << est.body;
  // Compares the whole body, so a change to the token estimate or to the words on what is sent
  // must be made here as well.
  EXPECT_EQ(est.body,
            R"({"files":1,"groups":1,"tokensLow":1515,"tokensHigh":7530,"sends":"each )"
            R"(group's file names, folder names, dates and lengths, what the files beside )"
            R"(them are matched to, the server's own suggestions, and TMDB's candidates with )"
            R"(their episode lists","notSent":"who watched what","failure":{"reason":"limit"}})");
  Sent start = call(f, "POST", target, admin_token_, {}, R"({"scope":"unmatched"})");
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(detail(start), "The AI limit is reached.");
}

TEST_F(FindMatchesRoutes, ARunProposesAndItsProposalApplies) {
  Frame f = runs_frame();
  db::MediaFile m = unmatched("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  // Doubled braces are literal ones for fmt; the single pair takes the file's id. The proposal has
  // to name a file of the group and the show the fake search returns.
  gateway_->form = fmt::format(
      R"({{"evidence":"","answer":"propose","tmdbId":5200,"files":[{{"fileId":{},"season":1,)"
      R"("episodes":[1]}}],"searchFor":"","reason":"The name says so."}})",
      m.id);
  auto sub = bus_.subscribe();
  const std::string target = fmt::format("/api/libraries/{}/find-matches", tv_);
  Sent started = call(f, "POST", target, admin_token_, {}, R"({"scope":"unmatched"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::value begun = started.json();
  // The start answers while the run is still going; its result is read only after the wait.
  EXPECT_EQ(begun.as_object().at("state").as_string(), "running");
  runs_->wait();  // the run's task ends once its groups are done
  Sent state = call(f, "GET", target, admin_token_);
  ASSERT_EQ(state.status, 200) << state.body;
  const json::value body = state.json();
  const auto& run = body.as_object().at("run").as_object();
  EXPECT_EQ(run.at("state").as_string(), "done");
  // One ask costs 5 input and 1 output tokens, so 6 also shows that the model was asked once for
  // the one group.
  EXPECT_EQ(run.at("tokens").as_int64(), 6);
  EXPECT_EQ(run.at("key").as_object().at("providerName").as_string(), "Anthropic");
  const auto& p = run.at("proposals").as_array().at(0).as_object();
  EXPECT_EQ(p.at("verdict").as_string(), "ready");
  EXPECT_EQ(p.at("reason").as_string(), "The name says so.");
  const int64_t id = p.at("id").as_int64();

  Sent applied =
      call(f, "POST", fmt::format("/api/match-proposals/{}/apply", id), admin_token_, {}, "{}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  const json::value summary = applied.json();
  EXPECT_EQ(summary.as_object().at("files").as_int64(), 1);
  EXPECT_EQ(summary.as_object().at("stillUnmatched").as_int64(), 0);
  // Applying is not repeatable: the second request changes nothing and says so with 409.
  Sent again =
      call(f, "POST", fmt::format("/api/match-proposals/{}/apply", id), admin_token_, {}, "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "It was applied already");
  Sent dismissed =
      call(f, "POST", fmt::format("/api/match-proposals/{}/dismiss", id), admin_token_);
  EXPECT_EQ(detail(dismissed), "It was applied: undo it in the list of changes instead");

  // Every run change was told as match.run.changed with both ids.
  int told = 0;
  // Applying may put other kinds of event on the bus, so those are passed over. The payload is
  // compared as text, which fixes the order of its keys too.
  while (auto ev = sub.try_next()) {
    if (ev->type != events::kMatchRunChanged) continue;
    ++told;
    EXPECT_EQ(json::serialize(ev->payload()),
              fmt::format(R"({{"libraryId":{},"runId":{}}})", tv_, run.at("id").as_int64()));
  }
  // A lower bound, because a run may tell of more changes than these four.
  EXPECT_GE(told, 4);  // start, the group, the end, the apply
}

}  // namespace
}  // namespace vc::api
