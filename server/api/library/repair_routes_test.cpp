// The rematch and season line-up routes through the frame: who may call
// them, their refusals in order, what they answer and what they announce.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "metadata/matcher.h"
#include "parser/parser.h"
#include "tmdb/fake_tmdb.h"
#include "watchstate/service.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::Sent;

// Gives each test an admin, a member who is not one, a movie library at /films and a TV library at
// /tv. Requests go through the real routes and matcher, while TMDB is a fake server. SetUp
// configures a TMDB key; a test that wants none calls build again.
class RepairRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    // Has to run first, because the accounts, the libraries and watch_ are made with what it sets
    // up. build comes last since it dereferences watch_.
    SignedInFrame::SetUp();
    owner_ = account("owner", true, owner_token_);
    member_ = account("member", false, member_token_);
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    watch_.emplace(*q_);
    build("k");
  }

  // Makes the client, the matcher and the frame anew; an empty key means no client. It may be
  // called in the middle of a test: accounts, libraries and matched files are rows in the database
  // and stay as they are.
  void build(std::string key) {
    if (!key.empty()) {
      tmdb::Client::Options o;
      o.key = std::move(key);
      o.base_url = fake_.base_url();
      o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
      // Retries wait about a millisecond, so a test in which TMDB fails does not sit through real
      // pauses.
      o.backoff = 1ms;
      client_ = tmdb::Client::new_with(std::move(o));
    } else {
      client_.reset();
    }
    metadata::MatcherOptions mo;
    // An hour outlasts a test, so what the matcher puts off at its start does not mix with the
    // matches a test makes itself.
    mo.startup_delay = 1h;
    mo.watch = &*watch_;
    matcher_ =
        std::make_unique<metadata::Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    testing::Deps d = deps();
    d.bus = &bus_;
    if (client_) d.tmdb = client_.get();
    // The matcher is passed even without a client, so the routes can still ask it whether TMDB is
    // ready and answer 503.
    d.matcher = *matcher_;
    frame_ = New(std::move(d));
  }

  // Adds a file and stores what the parser reads from its relative path, leaving it pending. The
  // root picks the parser: /tv reads episodes, anything else movies. "Dragon Throne/Season
  // 1/Dragon.Throne.S01E01.mkv" under /tv thus becomes a guess at season 1, episode 1.
  int64_t put(int64_t lib, std::string root, std::string_view rel) {
    db::MediaFile f = file(lib, root + "/" + std::string(rel));
    parser::Guess g = root == "/tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET parsed = ?, match_status = 'pending' WHERE id = ?",
                         json::encode(g), f.id));
    return f.id;
  }
  // Matches through the matcher instead of a route, so the setup needs no request or sign-in. A
  // failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void match(int64_t lib, int64_t file_id, int64_t tmdb_id) {
    auto l = q_->get_library(ctx_, lib);
    ASSERT_TRUE(
        matcher_->apply(ctx_, tmdb_id, std::nullopt, {}, *l, *q_->get_media_file(ctx_, file_id)));
  }

  // An empty token sends no Authorization header at all, which is how the tables express "not
  // signed in". Likewise an empty body sends no Content-Type.
  Sent send(std::string method, std::string target, const std::string& token,
            std::string body = "") {
    testing::TestRequest r{.method = std::move(method), .target = std::move(target)};
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = std::move(body);
    }
    return testing::run(frame_.router->handler(), r);
  }
  // Gives an empty string for an answer that is no object or has no detail, so a wrong answer
  // shows up as a failed comparison instead of an exception.
  static std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object() || !j.as_object().contains("detail")) return "";
    return std::string(j.as_object().at("detail").as_string());
  }
  int changed_events() {
    // Empties the subscription while counting, so each call covers only the events since the call
    // before. Events of other types are taken out too but not counted.
    int n = 0;
    while (auto e = sub_.try_next()) n += e->type == events::kLibraryChanged;
    return n;
  }

  // The order of these members matters. They are destroyed from the bottom up, so the frame goes
  // before the matcher, and the matcher before the watch service, the bus and the client it points
  // to. sub_ also needs bus_ to exist before it.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  events::Subscription sub_ = bus_.subscribe();
  std::optional<watchstate::Service> watch_;
  std::unique_ptr<metadata::Matcher> matcher_;
  Frame frame_;
  std::string owner_token_, member_token_;
  int64_t owner_ = 0, member_ = 0, films_ = 0, tv_ = 0;
};

// Sends refusals, previews and lists against one shared state. No row is meant to change anything,
// so a row can be added or moved without upsetting the others.
TEST_F(RepairRoutes, RoutesTable) {
  const int64_t alien = put(films_, "/films", "Alien (1979)/Alien.1979.mkv");
  match(films_, alien, 679);
  const int64_t movie = *q_->get_media_file(ctx_, alien)->movie_id;
  // The owner's mark is what the movie preview reports as watched 1 and watchedKept 1. The episode
  // below gets no mark, so the show preview reports 0 for both.
  watch(owner_, "movie", movie, true);
  const int64_t e1 = put(tv_, "/tv", "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv");
  match(tv_, e1, 1399);
  const int64_t show = q_->get_show_by_tmdb(ctx_, tv_, 1399)->id;
  const int64_t trailer = put(films_, "/films", "Alien (1979)/Alien-trailer.mkv");
  // The kind is set directly in the row, so the trailer refusals do not depend on how the file
  // name is parsed.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", trailer));
  const std::string o = owner_token_;
  // A piece of a JSON body without its outer braces. It goes into the bodies as a format argument,
  // so its braces stay single, while those written in a format string have to be doubled.
  const std::string rule = R"("rule":{"fromSeason":1,"fromEpisode":1,"tmdbId":1399,)"
                           R"("toSeason":1,"toEpisode":1})";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string token;
    std::string body;
    int status;
    std::string detail;  // empty: not checked
    std::string answer;  // empty: not checked
  };
  // Ids 98765 and 9876 name rows that do not exist, and 424242 a title the fake TMDB does not
  // know. Show 5200 has an episode for S01E01, hence files 1 and found 1. "files that fit" names
  // the same file twice, so a repeated id has to be accepted. In the match-seasons row with the
  // trailer the first line-up is a plain movie file; the refusal must cover the whole request.
  const Case cases[] = {
      {"show preview, not signed in", "GET", fmt::format("/api/shows/{}/rematch?tmdbId=5200", show),
       "", "", 401, "", ""},
      {"show preview, not an admin", "GET", fmt::format("/api/shows/{}/rematch?tmdbId=5200", show),
       member_token_, "", 403, "", ""},
      {"show preview, no such show", "GET", "/api/shows/98765/rematch?tmdbId=5200", o, "", 404,
       "show not found", ""},
      {"show preview", "GET", fmt::format("/api/shows/{}/rematch?tmdbId=5200", show), o, "", 200,
       "", R"({"files":1,"found":1,"watched":0,"watchedKept":0})"},
      {"show preview, TMDB fails", "GET", fmt::format("/api/shows/{}/rematch?tmdbId=424242", show),
       o, "", 502, "tmdb: not found", ""},
      {"show rematch, not an admin", "POST", fmt::format("/api/shows/{}/rematch", show),
       member_token_, R"({"tmdbId":5200})", 403, "", ""},
      {"show rematch, no such show", "POST", "/api/shows/98765/rematch", o, R"({"tmdbId":5200})",
       404, "show not found", ""},
      {"show rematch onto its own title", "POST", fmt::format("/api/shows/{}/rematch", show), o,
       R"({"tmdbId":1399})", 422, "the show is already matched to that TMDB show", ""},
      {"movie preview ignores the id", "GET",
       fmt::format("/api/movies/{}/rematch?tmdbId=999999", movie), o, "", 200, "",
       R"({"files":1,"found":1,"watched":1,"watchedKept":1})"},
      {"movie preview, no such movie", "GET", "/api/movies/98765/rematch?tmdbId=348", o, "", 404,
       "movie not found", ""},
      {"movie rematch onto its own title", "POST", fmt::format("/api/movies/{}/rematch", movie), o,
       R"({"tmdbId":679})", 422, "the movie is already matched to that TMDB movie", ""},
      {"movie rematch, not signed in", "POST", fmt::format("/api/movies/{}/rematch", movie), "",
       R"({"tmdbId":348})", 401, "", ""},
      {"suggest, not an admin", "POST",
       fmt::format("/api/libraries/{}/season-lineups/suggest", tv_), member_token_,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", e1), 403, "", ""},
      {"suggest, no such library", "POST", "/api/libraries/9876/season-lineups/suggest", o,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", e1), 404, "library not found", ""},
      {"suggest, a file of another library", "POST",
       fmt::format("/api/libraries/{}/season-lineups/suggest", tv_), o,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", alien), 422,
       fmt::format("file {} is not in this library", alien), ""},
      {"suggest, files that fit", "POST",
       fmt::format("/api/libraries/{}/season-lineups/suggest", tv_), o,
       fmt::format(R"({{"fileIds":[{},{}],"tmdbId":1399}})", e1, e1), 200, "", R"({"seasons":[]})"},
      {"suggest in a movie library", "POST",
       fmt::format("/api/libraries/{}/season-lineups/suggest", films_), o,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", alien), 200, "", R"({"seasons":[]})"},
      {"suggest, a show TMDB lacks", "POST",
       fmt::format("/api/libraries/{}/season-lineups/suggest", tv_), o,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":424242}})", e1), 502, "tmdb: not found", ""},
      {"preview, a trailer", "POST",
       fmt::format("/api/libraries/{}/season-lineups/preview", films_), o,
       fmt::format(R"({{"fileIds":[{}],{}}})", trailer, rule), 422,
       fmt::format("file {} is a trailer, which goes with its movie and isn't matched", trailer),
       ""},
      {"preview in a movie library", "POST",
       fmt::format("/api/libraries/{}/season-lineups/preview", films_), o,
       fmt::format(R"({{"fileIds":[{}],{}}})", alien, rule), 502,
       R"(unsupported library type "movie")", ""},
      {"preview, a rule number below 1", "POST",
       fmt::format("/api/libraries/{}/season-lineups/preview", tv_), o,
       fmt::format(R"({{"fileIds":[{}],"rule":{{"fromSeason":0,"fromEpisode":1,"tmdbId":1399,)"
                   R"("toSeason":1,"toEpisode":1}}}})",
                   e1),
       422, "rule.fromSeason must be at least 1", ""},
      {"match-seasons, a trailer in the second line-up", "POST",
       fmt::format("/api/libraries/{}/match-seasons", films_), o,
       fmt::format(R"({{"lineUps":[{{"fileIds":[{}],{}}},{{"fileIds":[{}],{}}}]}})", alien, rule,
                   trailer, rule),
       422,
       fmt::format("file {} is a trailer, which goes with its movie and isn't matched", trailer),
       ""},
      {"match-seasons, not an admin", "POST", fmt::format("/api/libraries/{}/match-seasons", tv_),
       member_token_, fmt::format(R"({{"lineUps":[{{"fileIds":[{}],{}}}]}})", e1, rule), 403, "",
       ""},
      {"list, not signed in", "GET", fmt::format("/api/libraries/{}/season-lineups", tv_), "", "",
       401, "", ""},
      {"list, nothing remembered", "GET", fmt::format("/api/libraries/{}/season-lineups", tv_), o,
       "", 200, "", R"({"items":[]})"},
      {"list, no such library", "GET", "/api/libraries/9876/season-lineups", o, "", 404,
       "library not found", ""},
      {"forget what is not stored", "DELETE",
       fmt::format("/api/libraries/{}/season-lineups?folder=X&fromSeason=1&fromEpisode=1", tv_), o,
       "", 404, "no such season line-up", ""},
      {"forget, not an admin", "DELETE",
       fmt::format("/api/libraries/{}/season-lineups?folder=X&fromSeason=1&fromEpisode=1", tv_),
       member_token_, "", 403, "", ""},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message. The checks are EXPECTs, so one wrong row does
    // not keep the later ones from running.
    SCOPED_TRACE(c.name);
    const Sent s = send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(s.body, c.answer);
    }
  }
  // The subscription has not been read before this, so the 0 takes in the matches of the setup as
  // well as all the rows, including the refused match-seasons.
  EXPECT_EQ(changed_events(), 0);  // nothing above wrote anything

  // TMDB not knowing the title a rematch names is TMDB's doing: a warning
  // with its words, never an ERROR line.
  for (const auto& [method, body] :
       {std::pair<std::string, std::string>{"GET", ""}, {"POST", R"({"tmdbId":424242})"}}) {
    SCOPED_TRACE(method);
    // Made anew for each method, so the single warning expected below belongs to this one request.
    testing::LogCapture logs;
    // The preview takes the id from the query and the rematch from its body, so the same unknown
    // title reaches TMDB by both ways.
    const std::string target = method == "GET"
                                   ? fmt::format("/api/shows/{}/rematch?tmdbId=424242", show)
                                   : fmt::format("/api/shows/{}/rematch", show);
    const Sent s = send(method, target, o, body);
    EXPECT_EQ(s.status, 502) << s.body;
    EXPECT_TRUE(logs.with_message("request failed").empty());
    EXPECT_EQ(logs.with_message("request refused").size(), 1u);
  }
}

// Pins the order of the refusals: a missing show and a show's own title are told before the
// missing key, and the key is asked for only when those checks pass.
TEST_F(RepairRoutes, WithoutTmdbOnlyTheEarlierRefusalsComeFirst) {
  const int64_t e1 = put(tv_, "/tv", "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv");
  match(tv_, e1, 1399);
  const int64_t show = q_->get_show_by_tmdb(ctx_, tv_, 1399)->id;
  // Comes after the match, which needed a TMDB client. The show and its file stay in the database,
  // so the routes find them and get as far as the TMDB check.
  build("");
  const std::string o = owner_token_;
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  };
  // The two rematch rows on the same show differ only in the id. 5200 is another title, passes
  // that check and ends at 503; 1399 is the show's own and stops at 422.
  const Case cases[] = {
      {"preview", "GET", fmt::format("/api/shows/{}/rematch?tmdbId=5200", show), "", 503,
       "TMDB API key not configured"},
      {"rematch", "POST", fmt::format("/api/shows/{}/rematch", show), R"({"tmdbId":5200})", 503,
       "TMDB API key not configured"},
      {"its own title first", "POST", fmt::format("/api/shows/{}/rematch", show),
       R"({"tmdbId":1399})", 422, "the show is already matched to that TMDB show"},
      {"a missing show first", "POST", "/api/shows/98765/rematch", R"({"tmdbId":5200})", 404,
       "show not found"},
      {"suggest", "POST", fmt::format("/api/libraries/{}/season-lineups/suggest", tv_),
       fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", e1), 503, "TMDB API key not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = send(c.method, c.target, owner_token_, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
  }
}

// Follows real writes from start to end: a movie rematch, a remembered line-up, forgetting it, and
// an apply that fails. The steps build on each other, and each count of events starts where the
// last one stopped.
TEST_F(RepairRoutes, RematchesAndLineUpsAnnounceWhatTheyWrote) {
  const int64_t a = put(films_, "/films", "Alien (1979)/Alien.1979.mkv");
  match(films_, a, 679);
  // Read before the request, because the rematch removes the old movie and gives the file another
  // one.
  const int64_t wrong = *q_->get_media_file(ctx_, a)->movie_id;
  watch(owner_, "movie", wrong, true);
  // Called only to throw away what the setup may have announced, so the count after the rematch is
  // its own.
  changed_events();
  const Sent moved =
      send("POST", fmt::format("/api/movies/{}/rematch", wrong), owner_token_, R"({"tmdbId":348})");
  // An ASSERT, since the lines below dereference the file's movie id and make sense only if the
  // move went through.
  ASSERT_EQ(moved.status, 200) << moved.body;
  const int64_t right = *q_->get_media_file(ctx_, a)->movie_id;
  // One file was moved, and the owner's mark went with it, so watchedKept is 1 and watchedCleared
  // 0.
  EXPECT_EQ(moved.body,
            fmt::format(R"({{"moved":1,"needEpisodes":0,"watchedKept":1,"watchedCleared":0,)"
                        R"("movieId":{}}})",
                        right));
  // One rematch is one event, although it changed the file, the movies and the watch state.
  EXPECT_EQ(changed_events(), 1);

  // A line-up applied with remember is listed with the library's show,
  // and forgotten once.
  const int64_t e1 = put(tv_, "/tv", "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv");
  // The rule sends season 1, episode 1 to season 1, episode 2, so the file named S01E01 is matched
  // to the second episode. The file was not matched before, so the show looked up below comes from
  // this request.
  const Sent applied =
      send("POST", fmt::format("/api/libraries/{}/match-seasons", tv_), owner_token_,
           fmt::format(R"({{"remember":true,"lineUps":[{{"fileIds":[{}],"rule":{{"fromSeason":1,)"
                       R"("fromEpisode":1,"tmdbId":1399,"toSeason":1,"toEpisode":2}}}}]}})",
                       e1));
  ASSERT_EQ(applied.status, 200) << applied.body;
  const int64_t show = q_->get_show_by_tmdb(ctx_, tv_, 1399)->id;
  EXPECT_EQ(applied.body,
            fmt::format(R"({{"matched":1,"needEpisodes":0,"folder":"Dragon Throne","showId":{}}})",
                        show));
  EXPECT_EQ(changed_events(), 1);
  const Sent listed =
      send("GET", fmt::format("/api/libraries/{}/season-lineups", tv_), owner_token_);
  // The line-up is stored under the top folder, "Dragon Throne", not under "Season 1". The rule
  // comes back as it was sent, with the id and title of the show in this library.
  EXPECT_EQ(listed.body,
            fmt::format(R"({{"items":[{{"folder":"Dragon Throne","rule":{{"fromSeason":1,)"
                        R"("fromEpisode":1,"tmdbId":1399,"toSeason":1,"toEpisode":2}},)"
                        R"("showId":{},"showTitle":"Dragon Throne"}}]}})",
                        show));
  // A line-up is named by its folder and the season and episode it starts from; the target is not
  // needed. The space in the folder has to be escaped in the query.
  const std::string forget = fmt::format(
      "/api/libraries/{}/season-lineups?folder=Dragon%20Throne&fromSeason=1&fromEpisode=1", tv_);
  // The first request removes the line-up and answers 204. The same request again finds nothing
  // and answers 404, which shows it was really gone.
  EXPECT_EQ(send("DELETE", forget, owner_token_).status, 204);
  EXPECT_EQ(send("DELETE", forget, owner_token_).status, 404);

  // A failed apply that wrote nothing answers 502 and announces nothing.
  const Sent gone =
      send("POST", fmt::format("/api/libraries/{}/match-seasons", tv_), owner_token_,
           fmt::format(R"({{"lineUps":[{{"fileIds":[{}],"rule":{{"fromSeason":1,"fromEpisode":1,)"
                       R"("tmdbId":424242,"toSeason":1,"toEpisode":1}}}}]}})",
                       e1));
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(detail(gone), "tmdb: not found");
  // The last count was taken right after the line-up was applied, so this 0 also covers the
  // listing and both DELETE requests: forgetting a line-up announces nothing either.
  EXPECT_EQ(changed_events(), 0);
}

}  // namespace
}  // namespace vc::api
