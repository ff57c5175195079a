/*
 * Sends requests through the whole route handler to check the Find matches routes: their refusals,
 * who may use them, the answer when matching is absent, the events an accept publishes and what a
 * TMDB failure reveals. The fixture wires a real matcher and matching service to a fake TMDB. Each
 * test builds its own frame from them and calls it with an admin's or a member's token.
 */
#include "api/matching_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::Deps;
using testing::Sent;
using testing::TestRequest;

class MatchingRoutes : public testing::SignedInFrame {
 protected:
  // The base SetUp runs first, since the code below uses the database it provides. The client
  // comes before the matcher and the matcher before the service, because each is passed as a raw
  // pointer to the next.
  void SetUp() override {
    SignedInFrame::SetUp();
    tmdb::Client::Options o;
    // ATmdbFailureNeverShowsTheKey searches for this exact text. Change both together, or that
    // test would pass without checking anything.
    o.key = "k-secret";
    o.base_url = fake_.base_url();
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    client_ = tmdb::Client::new_with(std::move(o));
    metadata::MatcherOptions mo;
    // Far longer than a test lasts, so work the matcher delays after startup doesn't mix with what
    // a test sets up.
    mo.startup_delay = 1h;
    matcher_ =
        std::make_unique<metadata::Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    svc_ = matching::Service::New(
        root_.context(),
        {.pool = pool_.get(), .queries = q_.get(), .matcher = matcher_.get(), .bus = &bus_});
    admin_ = account("owner", true, admin_token_);
    member_ = account("member", false, member_token_);
    tv_ = library("tv", "/tv");
  }
  // Cancel has to come before wait: the service runs under root_'s context, and its work may not
  // end until that is cancelled. Waiting here also lets it finish while the matcher and bus it
  // points to still exist.
  void TearDown() override {
    root_.cancel();
    svc_->wait();
  }

  // Passing false leaves d.matching absent, as on a server without Find matches.
  Frame frame(bool with_matching = true) {
    Deps d = deps();
    d.bus = &bus_;
    if (with_matching) d.matching = svc_;
    return testing::New(std::move(d));
  }
  Sent call(const Frame& f, std::string method, std::string target, const std::string& token,
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + token}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return testing::run(f.router->handler(), r);
  }
  // Gives "" when the body isn't an object or has no string detail, so a comparison fails with
  // readable text.
  static std::string detail(const Sent& s) {
    auto v = s.json();
    if (!v.is_object()) return "";
    const auto* d = v.as_object().if_contains("detail");
    return d && d->is_string() ? std::string(d->as_string()) : "";
  }

  // Declaration order matters: members are destroyed in reverse, so svc_ goes before matcher_, and
  // matcher_ before the bus and client it uses.
  CancelSource root_{Context::background()};
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::unique_ptr<metadata::Matcher> matcher_;
  std::shared_ptr<matching::Service> svc_;
  std::string admin_token_, member_token_;
  int64_t admin_ = 0, member_ = 0, tv_ = 0;
};

TEST_F(MatchingRoutes, RefusalsAnswerTheirStatusesAndWords) {
  Frame f = frame();
  db::MediaFile unmatched = file(tv_, "/tv/Show/Show S01E01.mkv");
  std::string many;
  // Builds "1,2,...,501", one id more than the route takes.
  for (int i = 1; i <= 501; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string words;
  };
  // Library 99 must not exist, while library 1 must. The cursor of twenty nines is above the int64
  // maximum of 9223372036854775807, so it covers overflow. Library 99 answers 422 for evidence
  // without fileId or folder, which shows that the arguments are checked before the library is
  // looked up.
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

TEST_F(MatchingRoutes, OnlyAdminsAndNeverWhileSeeingAsSomeone) {
  Frame f = frame();
  EXPECT_EQ(call(f, "GET", "/api/libraries/1/match-changes", member_token_).status, 403);
  // The token is still the admin's; the X-View-As header alone turns the answer into 403, as the
  // same request without it shows next.
  EXPECT_EQ(call(f, "GET", "/api/libraries/1/match-changes", admin_token_,
                 {{"X-View-As", std::to_string(member_)}})
                .status,
            403);
  Sent shown = call(f, "GET", "/api/libraries/1/match-changes", admin_token_);
  EXPECT_EQ(shown.status, 200) << shown.body;
  // Compares the whole text, so the order of the keys counts as well as their values.
  EXPECT_EQ(shown.body, R"({"items":[],"runs":[],"total":0})");
}

TEST_F(MatchingRoutes, WithoutFindMatchesEveryRouteAnswers503First) {
  Frame f = frame(false);
  // Several of these would fail in another way if matching were present: cursor=x with 422,
  // library 99 with 404, evidence without arguments with 422. Getting 503 for them shows that the
  // absence is checked first.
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
  // Set directly in the database, because accepting a file that isn't matched is refused with 409.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched' WHERE id = ?", m.id));
  // Subscribed before the call, so that the events it publishes are there to be counted
  // afterwards.
  auto sub = bus_.subscribe();
  Sent s = call(f, "POST", fmt::format("/api/files/{}/match/accept", m.id), admin_token_);
  EXPECT_EQ(s.status, 204) << s.body;
  int changed = 0;
  while (auto ev = sub.try_next()) changed += ev->type == events::kLibraryChanged;
  // Only library changes add to the count; events of other types are drained and add 0.
  EXPECT_EQ(changed, 2);

  Sent asked = call(f, "POST", fmt::format("/api/libraries/{}/match-checks", tv_), admin_token_);
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_TRUE(asked.json().as_object().at("running").as_bool());
}

TEST_F(MatchingRoutes, ATmdbFailureNeverShowsTheKey) {
  Frame f = frame();
  // Only the show's own path fails; nullopt leaves other requests to the fake's usual answers.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path == "/tv/1399") return tmdb::FakeTmdb::problem(500);
    return std::nullopt;
  });
  Sent s = call(f, "GET", "/api/tmdb/shows/1399/episodes", admin_token_);
  EXPECT_EQ(s.status, 502) << s.body;
  EXPECT_TRUE(detail(s).starts_with("TMDB could not be asked: ")) << s.body;
  // Searches the whole body, not just detail, so the key can't slip out through another field.
  EXPECT_EQ(s.body.find("k-secret"), std::string::npos) << s.body;
}

}  // namespace
}  // namespace vc::api
