/*
 * Drives the follow routes through the real router as two accounts, an administrator-like first
 * one and a second that can be limited, and checks replies, events and cursors. Shows and files
 * are set up through the fixture, while arrivals are written straight into their table with chosen
 * ages, so a fixed set of rows and a movable clock decide what the feed may list. Tests follow a
 * show before adding its arrivals, because a follow counts only what arrives after it. The
 * expected cursors are worked out from the ids of the inserted arrivals.
 */
#include "api/watch/follow_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "db/time_text.h"
#include "events/events.h"

namespace vc::api {
namespace {

using testing::Deps;
using testing::run;
using testing::Sent;
using testing::TestRequest;

class FollowRoutes : public testing::SignedInFrame {
 protected:
  // The bus has to be in the dependencies before the frame is built, since the routes copy them at
  // registration. Subscribing last keeps events from the set-up out of the tests.
  void SetUp() override {
    SignedInFrame::SetUp();
    Deps d = deps();
    d.bus = &bus_;
    frame_ = New(std::move(d));
    ana_ = account("ana", true, ana_token_);
    kid_ = account("kid", false, kid_token_);
    tv_ = library("tv", "/tv");
    sub_ = bus_.subscribe();
  }

  // Signs the request with the given token and adds any further headers after the Authorization
  // one.
  Sent send(const std::string& method, const std::string& target, const std::string& token,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = method, .target = target};
    r.headers = {{"Authorization", "Bearer " + token}};
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }
  // A show whose episodes each have a present file.
  struct ShowRow {
    int64_t id = 0;
    int64_t tmdb = 0;
    std::map<std::pair<int64_t, int64_t>, int64_t> episodes;  // (season, number) → id
  };
  // Creates the show, then an episode and a linked file for each (season, number) pair. It writes
  // no follow, so each test decides when following starts.
  ShowRow show_with(int64_t tmdb, std::vector<std::pair<int64_t, int64_t>> places) {
    ShowRow s{.id = show(tv_, tmdb, fmt::format("Show {}", tmdb)).id, .tmdb = tmdb};
    std::map<int64_t, db::Season> seasons;
    for (auto [season_no, number] : places) {
      // One season row serves all its episodes: {1,1}, {1,2} creates season 1 once.
      if (!seasons.contains(season_no)) seasons[season_no] = season(s.id, season_no);
      const int64_t e = episode(seasons[season_no], number).id;
      link_episode(e, file(tv_, fmt::format("/tv/{}/{}x{}.mkv", tmdb, season_no, number)).id);
      s.episodes[{season_no, number}] = e;
    }
    return s;
  }
  // Adds an arrival dated the given time before the test clock's now and returns its id. The age
  // decides whether the feed lists it, the id where the cursor stands.
  int64_t arrive(int64_t tmdb, int64_t season_no, int64_t number, Duration ago) {
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO episode_arrivals (tmdb_id, season, number, arrived_at) "
                         "VALUES (?, ?, ?, ?)",
                         tmdb, season_no, number, db::format_time(clock_.now().add(-ago)))
                    .has_value());
    // The row just inserted has the highest id, as nothing else adds arrivals in between.
    return *q_->query_one<int64_t>(ctx_, "SELECT MAX(id) FROM episode_arrivals");
  }
  // Empties the subscription, so each call returns only what was published since the last one. The
  // " private" suffix appears only when the event is private and addressed to ana, which lets one
  // string comparison check payload and audience.
  std::vector<std::string> follow_events() {
    std::vector<std::string> out;
    while (auto e = sub_.try_next())
      if (e->type == events::kFollowsChanged)
        out.push_back(json::serialize(e->payload()) +
                      (e->to && e->to->private_ && e->to->user_id == ana_ ? " private" : ""));
    return out;
  }
  // Always asks as ana. A reply that isn't an object becomes an empty one, so a later at() fails
  // instead of reading a wrong type.
  json::object feed(const std::string& query) {
    const Sent s = send("GET", "/api/me/new-episodes" + query, ana_token_);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object{};
  }

  // Declared before the subscription and the frame that use it: members are destroyed in reverse
  // order, so the bus goes last.
  events::Bus bus_;
  events::Subscription sub_;
  Frame frame_;
  std::string ana_token_, kid_token_;
  int64_t ana_ = 0, kid_ = 0, tv_ = 0;
};

TEST_F(FollowRoutes, FollowOnceAnnounceOnlyChangesAndStopAtTheLimit) {
  const auto s = show_with(700, {{1, 1}});
  const std::string path = fmt::format("/api/shows/{}/follow", s.id);
  EXPECT_EQ(send("PUT", path, ana_token_).status, 204);
  EXPECT_EQ(send("PUT", path, ana_token_).status, 204) << "already followed: success";
  // Two PUTs, one event: the second found the follow in place.
  EXPECT_EQ(follow_events(),
            std::vector<std::string>{R"({"tmdbId":700,"following":true} private)"});
  const json::object list = send("GET", "/api/me/follows", ana_token_).json().as_object();
  ASSERT_EQ(list.at("follows").as_array().size(), 1u);
  EXPECT_EQ(list.at("follows").as_array()[0].as_object().at("show").as_object().at("id").as_int64(),
            s.id);
  EXPECT_EQ(send("DELETE", path, ana_token_).status, 204);
  // The follow is already gone, so this succeeds, and the next check sees just the event of the
  // first DELETE.
  EXPECT_EQ(send("DELETE", "/api/me/follows/700", ana_token_).status, 204) << "not followed";
  EXPECT_EQ(follow_events(),
            std::vector<std::string>{R"({"tmdbId":700,"following":false} private)"});

  // Show 700 is unfollowed by now, so these 500 rows fill the limit exactly. Their ids start at
  // 10,000 and don't collide with it, and direct inserts publish nothing.
  for (int i = 0; i < kMostFollows; ++i)
    ASSERT_TRUE(q_->insert_show_follow(ctx_, ana_, 10'000 + i, "T", 0, "2026-01-01T00:00:00.000Z")
                    .has_value());
  const Sent full = send("PUT", path, ana_token_);
  EXPECT_EQ(full.status, 409);
  EXPECT_NE(full.body.find("you follow 500 shows, the most one person may; stop following one to "
                           "follow another"),
            std::string::npos)
      << full.body;
  // Neither the direct inserts nor the refused PUT may announce a change.
  EXPECT_TRUE(follow_events().empty());
  EXPECT_EQ(send("PUT", "/api/shows/99999/follow", ana_token_).status, 404);
  // Sent without an Authorization header, for a show that exists: the answer is 401.
  EXPECT_EQ(run(frame_.router->handler(), {.method = "PUT", .target = path}).status, 401);
}

TEST_F(FollowRoutes, AHiddenShowIsNotFoundAndTheFeedNamesNothingOfIt) {
  const auto shown = show_with(801, {{1, 1}});
  const auto hidden = show_with(802, {{1, 1}});
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE shows SET content_rating = 'TV-MA' WHERE id = ?", hidden.id)
                  .has_value());
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE shows SET content_rating = 'TV-PG' WHERE id = ?", shown.id)
                  .has_value());
  access::Limits teens;
  teens.rating_band = "teens";
  // Only TV-PG is allowed, so the TV-MA show is hidden from the kid and the other stays visible.
  teens.show_ratings = std::vector<std::string>{"TV-PG"};
  ASSERT_TRUE(limits_->save(ctx_, kid_, ana_, teens, 0).has_value());
  const Sent s = send("PUT", fmt::format("/api/shows/{}/follow", hidden.id), kid_token_);
  EXPECT_EQ(s.status, 404);
  EXPECT_NE(s.body.find("show not found"), std::string::npos);
  // A follow made before the limits: its arrivals stay out of the kid's feed.
  ASSERT_TRUE(
      q_->insert_show_follow(ctx_, kid_, 802, "Hidden", 0, "2026-01-01T00:00:00.000Z").has_value());
  ASSERT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", shown.id), kid_token_).status, 204);
  // Both shows have an arrival of the same age and the kid follows both, so the rating alone
  // explains why only 801 is listed.
  arrive(802, 1, 1, std::chrono::hours(1));
  arrive(801, 1, 1, std::chrono::hours(1));
  const json::object f = send("GET", "/api/me/new-episodes?after=0", kid_token_).json().as_object();
  ASSERT_EQ(f.at("shows").as_array().size(), 1u) << json::serialize(f);
  EXPECT_EQ(f.at("shows").as_array()[0].as_object().at("show").as_object().at("tmdbId").as_int64(),
            801);
  const json::object follows = send("GET", "/api/me/follows", kid_token_).json().as_object();
  // Two follows are stored and one is returned: 802 is in a library but has no show row this
  // viewer may see, so list_follows skips it.
  EXPECT_EQ(follows.at("follows").as_array().size(), 1u) << json::serialize(follows);
}

TEST_F(FollowRoutes, TheFeedsCursorNeverPassesAWaitingArrival) {
  const auto s = show_with(900, {{1, 1}, {1, 2}, {1, 3}});
  ASSERT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", s.id), ana_token_).status, 204);
  // The feed holds an arrival back for 2 minutes: at 3 minutes this one is ready, while the next,
  // at 1 minute, still waits.
  const int64_t old = arrive(900, 1, 1, std::chrono::minutes(3));
  const int64_t waiting = arrive(900, 1, 2, std::chrono::minutes(1));
  // The ids are consecutive, so with arrivals 1 and 2 the cursor is 1: the ready one is behind it
  // and the waiting one ahead, to be listed later.
  EXPECT_EQ(feed("").at("cursor").as_string(), std::to_string(waiting - 1))
      << "no cursor: just below the waiting arrival";
  // Starting just below the ready arrival lists that one alone and ends at the same cursor.
  auto f = feed(fmt::format("?after={}", old - 1));
  EXPECT_EQ(f.at("cursor").as_string(), std::to_string(waiting - 1));
  ASSERT_EQ(f.at("shows").as_array().size(), 1u);
  EXPECT_EQ(f.at("shows").as_array()[0].as_object().at("count").as_int64(), 1);

  struct Case {
    const char* after;
    int status;
    std::string cursor;
  };
  const Case cases[] = {
      {"x", 422, ""},
      {"-1", 422, ""},
      {"1.5", 422, ""},
      {"999", 200, std::to_string(waiting)},       // above the newest: the newest
      {"%2B0", 200, std::to_string(waiting - 1)},  // a leading sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const Sent r = send("GET", std::string("/api/me/new-episodes?after=") + c.after, ana_token_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422)
      EXPECT_NE(r.body.find("after is a cursor from an earlier reply"), std::string::npos);
    else
      EXPECT_EQ(r.json().as_object().at("cursor").as_string(), c.cursor);
  }
  // The waiting arrival is now 3 minutes old, so the cursor may move up to it.
  clock_.advance(std::chrono::minutes(2));
  EXPECT_EQ(feed("").at("cursor").as_string(), std::to_string(waiting));
}

TEST_F(FollowRoutes, GroupsNewestFirstSpecialsLastFiveListedAtMostFiftyShows) {
  std::vector<std::pair<int64_t, int64_t>> eight;
  // Seven episodes of season 1 and one of season 0, eight in all, which is more than a group lists
  // by name.
  for (int n = 1; n <= 7; ++n) eight.push_back({1, n});
  eight.push_back({0, 1});
  const auto big = show_with(1000, eight);
  ASSERT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", big.id), ana_token_).status, 204);
  arrive(1000, 0, 1, std::chrono::hours(2));
  // Added from 7 down to 1, after the special, so arrival order is the opposite of the order
  // expected in the reply.
  for (int n = 7; n >= 1; --n) arrive(1000, 1, n, std::chrono::hours(2));
  std::vector<int64_t> shows;
  for (int i = 0; i < 60; ++i) {
    const auto s = show_with(2000 + i, {{1, 1}});
    ASSERT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", s.id), ana_token_).status, 204);
  }
  // A separate loop gives the 60 small shows consecutive arrival ids, all above the big show's;
  // the cursor sums below rely on that.
  for (int i = 0; i < 60; ++i) arrive(2000 + i, 1, 1, std::chrono::hours(1));

  auto f = feed("?after=0");
  const auto& groups = f.at("shows").as_array();
  ASSERT_EQ(groups.size(), 50u);
  const int64_t first_small =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM episode_arrivals WHERE tmdb_id = 2000");
  // The 50th show is the 49th small one (the big show is the first); the cursor stops before
  // the 51st.
  EXPECT_EQ(f.at("cursor").as_string(), std::to_string(first_small + 49 - 1));
  const auto& last = groups.back().as_object();  // the oldest group: the big show
  EXPECT_EQ(last.at("show").as_object().at("tmdbId").as_int64(), 1000);
  // The count covers all eight arrivals although only five are named: 1 to 5 of season 1, with 6,
  // 7 and the special left out.
  EXPECT_EQ(last.at("count").as_int64(), 8);
  const auto& eps = last.at("episodes").as_array();
  ASSERT_EQ(eps.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(eps[i].as_object().at("season").as_int64(), 1);
    EXPECT_EQ(eps[i].as_object().at("number").as_int64(), i + 1);
  }
  EXPECT_EQ(last.at("open").as_object().at("episodeId").as_int64(), (big.episodes.at({1, 1})));
  // The big show takes one of the 50 places, leaving 49 small ones, 2000 to 2048. The newest comes
  // first, so 2048 leads.
  EXPECT_EQ(groups.front().as_object().at("show").as_object().at("tmdbId").as_int64(), 2048);

  // The next reply starts at the show left out.
  auto many = feed(fmt::format("?after={}", f.at("cursor").as_string()));
  // 60 small shows less the 49 already listed leaves 11, with none repeated or lost.
  EXPECT_EQ(many.at("shows").as_array().size(), 11u) << "the rest of the shows";
}

TEST_F(FollowRoutes, AReplyListsAtMost200ArrivalsAndTheNextStartsAtTheRest) {
  std::vector<std::pair<int64_t, int64_t>> places;
  for (int n = 1; n <= 250; ++n) places.push_back({1, n});
  const auto s = show_with(3000, places);
  ASSERT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", s.id), ana_token_).status, 204);
  int64_t first = 0;
  for (int n = 1; n <= 250; ++n) {
    const int64_t id = arrive(3000, 1, n, std::chrono::hours(1));
    // Remembers the first id; the rest follow on from it, so arrival n has id first + n - 1.
    if (n == 1) first = id;
  }
  auto f = feed(fmt::format("?after={}", first - 1));
  ASSERT_EQ(f.at("shows").as_array().size(), 1u);
  const auto& group = f.at("shows").as_array()[0].as_object();
  // Counts the arrivals in this reply, not all 250 that are ready.
  EXPECT_EQ(group.at("count").as_int64(), 200);
  EXPECT_EQ(group.at("episodes").as_array().size(), 5u);
  // The id of the 200th arrival, so the next request starts at the 201st.
  EXPECT_EQ(f.at("cursor").as_string(), std::to_string(first + 199));
  auto rest = feed(fmt::format("?after={}", f.at("cursor").as_string()));
  // The remaining 50 of the same show come as a group of their own, and the cursor ends on the
  // 250th arrival.
  EXPECT_EQ(rest.at("shows").as_array()[0].as_object().at("count").as_int64(), 50);
  EXPECT_EQ(rest.at("cursor").as_string(), std::to_string(first + 249));
}

}  // namespace
}  // namespace vc::api
