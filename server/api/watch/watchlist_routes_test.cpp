/*
 * Sends HTTP requests for a person's watchlists through the router's handler and checks the
 * status, the JSON answer and the events that reach the bus. The fixture builds a frame on its own
 * bus with a plain account and an admin, and tests read the database through q_ where an answer
 * alone would not prove what was kept. The event checks share one subscription that is drained on
 * reading, so a test has to call published() after its setup steps, or their events turn up in the
 * next comparison.
 */
#include "api/watch/watchlist_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "events/events.h"

namespace vc::api {
namespace {

using testing::Deps;
using testing::run;
using testing::Sent;
using testing::TestRequest;

class WatchlistRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    // The bus has to be in the dependencies before New takes them, since the events the tests read
    // come from the bus the frame was built with.
    Deps d = deps();
    d.bus = &bus_;
    frame_ = New(std::move(d));
    ana_ = account("ana", false, ana_token_);
    boss_ = account("boss", true, boss_token_);
    films_ = library("movie", "/films");
    sub_ = bus_.subscribe();
  }

  // Adds the JSON content type only when there is a body, so a PUT or DELETE without one goes out
  // with the token alone. Extra headers are appended and do not replace the ones set here.
  Sent send(const std::string& method, const std::string& target, const std::string& token,
            std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = method, .target = target, .body = std::move(body)};
    r.headers = {{"Authorization", "Bearer " + token}};
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }
  // Uses EXPECT, so a wrong status is reported with the body and the test goes on. An answer that
  // is no object comes back as an empty one, on which contains() is false.
  json::object ok(const Sent& s, int status = 200) {
    EXPECT_EQ(s.status, status) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object{};
  }
  // Puts the name into the JSON unescaped: Films gives {"name":"Films"}, but a quote or a
  // backslash would break the body. Returns 0 when the answer has no id.
  int64_t make(const std::string& token, const std::string& name) {
    const json::object w =
        ok(send("POST", "/api/me/watchlists", token, fmt::format(R"({{"name":"{}"}})", name)), 201);
    return w.contains("id") ? w.at("id").as_int64() : 0;
  }
  // The events published since the last call: topic, payload and whether
  // it went to ana alone.
  std::vector<std::string> published() {
    // Reads until the subscription is empty and keeps the order of publishing, which the
    // comparisons rely on. An event addressed to boss, or to everyone, gets no suffix and so
    // cannot pass for one of ana's.
    std::vector<std::string> out;
    while (auto e = sub_.try_next())
      out.push_back(e->type + " " + json::serialize(e->payload()) +
                    (e->to && e->to->private_ && e->to->user_id == ana_ ? " private" : ""));
    return out;
  }
  // Falls back to the raw body, so a failed comparison shows what was answered instead.
  static std::string detail(const Sent& s) {
    return s.json().is_object() && s.json().as_object().contains("detail")
               ? std::string(s.json().as_object().at("detail").as_string())
               : s.body;
  }

  // Declared before frame_, which holds its address through the dependencies: members are
  // destroyed in reverse order, so the bus outlives the frame.
  events::Bus bus_;
  events::Subscription sub_;
  Frame frame_;
  std::string ana_token_, boss_token_;
  int64_t ana_ = 0, boss_ = 0, films_ = 0;
};

TEST_F(WatchlistRoutes, TheWatchlistButtonMakesOneFirstAndChangesNothingTheSecondTime) {
  json::object none = ok(send("GET", "/api/me/watchlists", ana_token_));
  // Compared as text, so the order of the members and both limits are checked along with the empty
  // list.
  EXPECT_EQ(json::serialize(none), R"({"items":[],"max":25,"maxTitles":500})");

  const std::string press = "/api/me/watchlist/titles/movie/603";
  json::object first = ok(send("PUT", press, ana_token_, R"({"title":"The Matrix"})"));
  ASSERT_TRUE(first.contains("watchlist")) << json::serialize(first);
  const json::object& w = first.at("watchlist").as_object();
  const int64_t id = w.at("id").as_int64();
  EXPECT_EQ(first.at("created"), json::value(true));
  // The ids of the lists that hold the title now, here just the one that was made by the press.
  EXPECT_EQ(json::serialize(first.at("watchlists")), fmt::format("[{}]", id));
  EXPECT_EQ(w.at("name"), json::value("Watchlist"));
  EXPECT_EQ(w.at("removeWatched"), json::value(true));
  EXPECT_EQ(w.at("titles"), json::value(1));
  // Stays 0 because this test gives the library no file for 603.
  EXPECT_EQ(w.at("inLibrary"), json::value(0));
  // Making the list changes the home screen's rows, and adding the title changes the list; the
  // order of the two events is part of the check.
  EXPECT_EQ(published(), (std::vector<std::string>{
                             R"(rows.changed {"screen":"home"} private)",
                             fmt::format(R"(lists.changed {{"listId":{}}} private)", id)}));

  // The same request again must not act as a toggle: neither a second list nor a removal.
  json::object again = ok(send("PUT", press, ana_token_, R"({"title":"The Matrix"})"));
  EXPECT_FALSE(again.contains("created"));
  EXPECT_FALSE(again.contains("removed"));
  EXPECT_TRUE(published().empty()) << "already there: nothing published";

  json::object listed =
      ok(send("GET", "/api/me/watchlists?mediaType=movie&tmdbId=603", ana_token_));
  EXPECT_EQ(listed.at("items").as_array()[0].as_object().at("contains"), json::value(true));
  listed = ok(send("GET", "/api/me/watchlists?tmdbId=603", ana_token_));
  EXPECT_EQ(listed.at("items").as_array()[0].as_object().at("contains"), json::value(false))
      << "an id without its media type marks nothing";

  // Sent without a title in the body, and nothing has recorded 604, so the server has no name to
  // save.
  const Sent unknown = send("PUT", "/api/me/watchlist/titles/movie/604", ana_token_);
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(detail(unknown), "Say which title this is: the server has no record of it.");
  // Built without send(), so it carries no Authorization header.
  EXPECT_EQ(run(frame_.router->handler(), {.method = "PUT", .target = press}).status, 401);
}

TEST_F(WatchlistRoutes, SeveralWatchlistsAnswerTheConflictWithThePicker) {
  // Gives the server a record of 603, which is why the PUTs below need no title in their bodies.
  movie_with_file(films_, 603, "The Matrix");
  const int64_t one = make(ana_token_, "Films");
  const int64_t two = make(ana_token_, "Later");
  ok(send("PUT", fmt::format("/api/me/watchlists/{}/titles/movie/603", two), ana_token_));
  published();

  // Names no list, and with two to choose from the route must ask, even though Later already holds
  // the title.
  const Sent s = send("PUT", "/api/me/watchlist/titles/movie/603", ana_token_);
  ASSERT_EQ(s.status, 409) << s.body;
  EXPECT_EQ(s.headers.get("Content-Type"), "application/problem+json");
  // Kept in a variable because p and lists are references into it.
  const json::value body = s.json();
  ASSERT_TRUE(body.is_object());
  const json::object& p = body.as_object();
  EXPECT_FALSE(p.contains("type"));
  EXPECT_EQ(p.at("title"), json::value("Conflict"));
  EXPECT_EQ(p.at("status"), json::value(409));
  EXPECT_EQ(p.at("detail"), json::value("You have 2 watchlists. Choose one to save to."));
  const json::array& lists = p.at("watchlists").as_array();
  ASSERT_EQ(lists.size(), 2u);
  // The list made first comes first. Only the second had the title put on it, so contains is
  // false, then true.
  EXPECT_EQ(lists[0].as_object().at("id"), json::value(one));
  EXPECT_EQ(lists[0].as_object().at("contains"), json::value(false));
  EXPECT_EQ(lists[1].as_object().at("contains"), json::value(true));
  EXPECT_TRUE(published().empty());

  // The described API has to name the 409 and its own schema beside the default error, as the
  // picker needs the watchlists member that a plain problem answer lacks.
  const json::value doc = ok(send("GET", "/api/openapi.json", ana_token_));
  const json::object& responses = doc.at("paths")
                                      .at("/api/me/watchlist/titles/{mediaType}/{tmdbId}")
                                      .at("put")
                                      .at("responses")
                                      .as_object();
  EXPECT_EQ(json::serialize(responses.at("409").at("content").at("application/problem+json")),
            R"({"schema":{"$ref":"#/components/schemas/WatchlistsConflict"}})");
  EXPECT_EQ(responses.at("409").at("description"),
            json::value("The person has two or more watchlists: choose one."));
  EXPECT_TRUE(responses.contains("default"));
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("WatchlistsConflict"));
}

TEST_F(WatchlistRoutes, OnlyTheOwnersWatchlistIsFoundAdminsIncluded) {
  const int64_t mine = make(ana_token_, "Mine");
  const int64_t bosses = make(boss_token_, "Boss's");
  // Written straight to the table that also holds the watchlists, so its id is that of a real row
  // which the routes must still not find. MAX(id) reads back the row just inserted.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_lists (screen, name, source_kind, media_type) VALUES "
                       "('home', 'Household', 'tmdb', 'all')")
                  .has_value());
  const int64_t household = *q_->query_one<int64_t>(ctx_, "SELECT MAX(id) FROM media_lists");
  struct Case {
    const char* name;
    std::string token;
    int64_t id;
  };
  const Case cases[] = {
      {"an admin and someone else's watchlist", boss_token_, mine},
      {"a person and an admin's watchlist", ana_token_, bosses},
      {"a household list that is not a watchlist", boss_token_, household},
      {"no such list", ana_token_, 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four requests for each of the four cases, 16 in all. The PUT sends a title, so a missing
    // title cannot be the reason for its refusal.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PATCH", fmt::format("/api/me/watchlists/{}", c.id), R"({"name":"Taken"})"},
             {"DELETE", fmt::format("/api/me/watchlists/{}", c.id), ""},
             {"PUT", fmt::format("/api/me/watchlists/{}/titles/tv/5", c.id), R"({"title":"S"})"},
             {"DELETE", fmt::format("/api/me/watchlists/{}/titles/tv/5", c.id), ""}}) {
      SCOPED_TRACE(method + " " + path);
      const Sent s = send(method, path, c.token, body);
      EXPECT_EQ(s.status, 404);
      // The same sentence in all cases, so the answer does not tell another person's list from one
      // that does not exist.
      EXPECT_EQ(detail(s), "watchlist not found");
    }
  }
  // The statuses alone would not show a write made before the refusal. The count covers the whole
  // table, which works because no step of this test adds a title successfully.
  EXPECT_EQ(q_->get_media_list(ctx_, mine)->name, "Mine");
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_list_entries"), 0);

  // Seeing as someone: no watchlists to read, and writes never reach them.
  const std::vector<std::pair<std::string, std::string>> as_ana{
      {"X-View-As", std::to_string(ana_)}};
  // Both accounts have a watchlist by now, so an empty answer means that neither ana's nor the
  // admin's own is shown.
  json::object seen = ok(send("GET", "/api/me/watchlists", boss_token_, "", as_ana));
  EXPECT_TRUE(seen.at("items").as_array().empty());
  // Only a success is ruled out here, whatever the refusal's status; the row is then looked up to
  // show that the list is still there.
  EXPECT_NE(
      send("DELETE", fmt::format("/api/me/watchlists/{}", bosses), boss_token_, "", as_ana).status,
      204);
  EXPECT_TRUE(q_->get_media_list(ctx_, bosses).has_value());
}

TEST_F(WatchlistRoutes, RefusalsAreTheListServicesSentences) {
  const int64_t first = make(ana_token_, "Café");
  make(ana_token_, "Later");
  // Drops the events of the two lists just made, so the check after the loop sees those of the
  // refused requests alone.
  published();
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string detail;
  };
  // An empty detail means that only the status is checked. LATER against Later shows that names
  // are compared without regard to case.
  const Case cases[] = {
      {"a name another list has, in other case", "POST", "/api/me/watchlists",
       R"({"name":"LATER"})", 422, "You already have a watchlist called Later."},
      {"only white space", "POST", "/api/me/watchlists", R"({"name":"  "})", 422,
       "Give the watchlist a name."},
      {"renaming to another's name", "PATCH", fmt::format("/api/me/watchlists/{}", first),
       R"({"name":"later"})", 422, "You already have a watchlist called Later."},
      {"too long for the frame", "POST", "/api/me/watchlists",
       fmt::format(R"({{"name":"{}"}})", std::string(61, 'n')), 422, ""},
      {"a media type that is not one", "PUT", "/api/me/watchlist/titles/book/5", "", 422, ""},
      {"a TMDB id below 1", "PUT", "/api/me/watchlist/titles/movie/0", "", 422, ""},
      {"an unknown member", "PUT", "/api/me/watchlist/titles/movie/5", R"({"sql":"x"})", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = send(c.method, c.path, ana_token_, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  EXPECT_TRUE(published().empty()) << "nothing changed";

  // Its own name in another case, and the switch alone, are changes.
  json::object renamed = ok(
      send("PATCH", fmt::format("/api/me/watchlists/{}", first), ana_token_, R"({"name":"CAFÉ"})"));
  EXPECT_EQ(renamed.at("name"), json::value("CAFÉ"));
  // A PATCH changes just the members it is sent, so the name has to survive this one.
  renamed = ok(send("PATCH", fmt::format("/api/me/watchlists/{}", first), ana_token_,
                    R"({"removeWatched":false})"));
  EXPECT_EQ(renamed.at("name"), json::value("CAFÉ"));
  EXPECT_EQ(renamed.at("removeWatched"), json::value(false));
  // Two changes with two events each make 4.
  EXPECT_EQ(published().size(), 4u) << "rows.changed and lists.changed for each";

  // i runs from 2 to 24, which makes 23 lists; with the two from the start that is 25, the limit,
  // so the next one is refused.
  for (int i = 2; i < 25; ++i) make(ana_token_, fmt::format("L{}", i));
  const Sent full = send("POST", "/api/me/watchlists", ana_token_, R"({"name":"One more"})");
  EXPECT_EQ(full.status, 422);
  EXPECT_EQ(detail(full), "You have 25 watchlists, the most you can make.");
}

TEST_F(WatchlistRoutes, TakingTitlesOffAnswersWhereTheyAreNow) {
  movie_with_file(films_, 603, "The Matrix");
  const int64_t a = make(ana_token_, "A");
  const int64_t b = make(ana_token_, "B");
  const int64_t c = make(ana_token_, "C");
  // B is left without the title, to tell a removal that finds nothing from one that does.
  for (int64_t id : {a, c})
    ok(send("PUT", fmt::format("/api/me/watchlists/{}/titles/movie/603", id), ana_token_));
  published();

  // Taking the title off a list that lacks it still answers 200, with that list as watchlist and
  // the lists that do hold the title, A and C, as watchlists.
  json::object none =
      ok(send("DELETE", fmt::format("/api/me/watchlists/{}/titles/movie/603", b), ana_token_));
  EXPECT_EQ(json::serialize(none.at("watchlists")), fmt::format("[{},{}]", a, c));
  EXPECT_EQ(none.at("watchlist").as_object().at("id"), json::value(b));
  EXPECT_TRUE(published().empty()) << "not there: nothing published";

  // Without a list id the title comes off wherever it is, so the answer has no single watchlist
  // and names the lists it left in removed.
  json::object all = ok(send("DELETE", "/api/me/watchlist/titles/movie/603", ana_token_));
  EXPECT_EQ(json::serialize(all.at("watchlists")), "[]");
  EXPECT_EQ(json::serialize(all.at("removed")), fmt::format("[{},{}]", a, c));
  EXPECT_FALSE(all.contains("watchlist"));
  // One event for each list that changed and no rows.changed, unlike when a list itself is made or
  // deleted.
  EXPECT_EQ(published(),
            (std::vector<std::string>{fmt::format(R"(lists.changed {{"listId":{}}} private)", a),
                                      fmt::format(R"(lists.changed {{"listId":{}}} private)", c)}));
  // A repeat is still a success; the absence of removed is what says that nothing happened.
  json::object again = ok(send("DELETE", "/api/me/watchlist/titles/movie/603", ana_token_));
  EXPECT_FALSE(again.contains("removed"));

  EXPECT_EQ(send("DELETE", fmt::format("/api/me/watchlists/{}", b), ana_token_).status, 204);
  EXPECT_EQ(published(),
            (std::vector<std::string>{R"(rows.changed {"screen":"home"} private)",
                                      fmt::format(R"(lists.changed {{"listId":{}}} private)", b)}));
  // The row itself is gone, not merely hidden from the routes.
  EXPECT_FALSE(q_->get_media_list(ctx_, b).has_value());
}

}  // namespace
}  // namespace vc::api
