/*
 * Drives the library file routes end to end: requests go through the real router to a matcher
 * whose TMDB client talks to a fake server. The fixture makes an admin, a plain member and two
 * libraries, and can rebuild matcher and frame under another TMDB key while the database rows
 * stay. Tests insert file rows, send a request, then check the status, the problem text and how
 * many library-changed events reached the bus. Counting events drains the subscription, so each
 * count covers just the time since the one before.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "metadata/matcher.h"
#include "parser/parser.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::Sent;

// Member order matters here: the matcher holds a raw pointer to the client and uses the bus, and
// the frame uses the matcher, so each is declared after what it depends on and destroyed before
// it.
class FileRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    owner_ = account("owner", true, owner_token_);
    member_ = account("member", false, member_token_);
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    build("k");
  }

  // The frame over a matcher whose TMDB client has this key (none: no TMDB).
  void build(std::string key) {
    if (!key.empty()) {
      tmdb::Client::Options o;
      o.key = std::move(key);
      o.base_url = fake_.base_url();
      // A bucket this large keeps rate limiting from slowing the tests, and the 1ms backoff does
      // the same for retries after scripted failures.
      o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
      o.backoff = 1ms;
      client_ = tmdb::Client::new_with(std::move(o));
    } else {
      client_.reset();
    }
    metadata::MatcherOptions mo;
    // An hour is far longer than a test runs, so matching happens when a request asks for it and
    // not from the matcher's own start.
    mo.startup_delay = 1h;
    // With no key, client_.get() is null, and that null is how the matcher learns there is no
    // TMDB.
    matcher_ =
        std::make_unique<metadata::Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    testing::Deps d = deps();
    d.bus = &bus_;
    if (client_) d.tmdb = client_.get();
    d.matcher = *matcher_;
    // The frame is made anew because its routes were registered with the earlier matcher and
    // client.
    frame_ = New(std::move(d));
  }

  int64_t put(int64_t lib, std::string root, std::string_view rel) {
    // rel is relative to the library folder: root "/tv" and rel "S01E01.mkv" give the path
    // "/tv/S01E01.mkv". The parser sees rel alone, and the root decides whether it reads an
    // episode or a movie.
    db::MediaFile f = file(lib, root + "/" + std::string(rel));
    parser::Guess g = root == "/tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
    // Stores the guess as if a scan had just left the file waiting for a match. EXPECT is used
    // because gtest's ASSERT macros can't return from a function that has a result.
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET parsed = ?, match_status = 'pending' "
                         "WHERE id = ?",
                         json::encode(g), f.id));
    return f.id;
  }

  Sent send(std::string method, std::string target, const std::string& token,
            std::string body = "") {
    testing::TestRequest r{.method = std::move(method), .target = std::move(target)};
    // An empty token sends no Authorization header at all, which is how the table asks as someone
    // not signed in.
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = std::move(body);
    }
    return testing::run(frame_.router->handler(), r);
  }
  // Gives "" when the body isn't a JSON object or has no detail, so a successful answer can be
  // passed in too.
  static std::string detail(const Sent& s) {
    auto j = s.json();
    if (!j.is_object() || !j.as_object().contains("detail")) return "";
    return std::string(j.as_object().at("detail").as_string());
  }
  int changed_events() {
    // Takes everything queued without waiting. Events of other types are consumed as well but add
    // nothing to the count.
    int n = 0;
    while (auto e = sub_.try_next()) n += e->type == events::kLibraryChanged;
    return n;
  }

  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  events::Subscription sub_ = bus_.subscribe();
  std::unique_ptr<metadata::Matcher> matcher_;
  Frame frame_;
  std::string owner_token_, member_token_;
  int64_t owner_ = 0, member_ = 0, films_ = 0, tv_ = 0;
};

TEST_F(FileRoutes, RefusalsAndMatcherTextsTable) {
  const int64_t alien = put(films_, "/films", "Alien (1979)/Alien.1979.mkv");
  const int64_t trailer = put(films_, "/films", "Alien (1979)/Alien-trailer.mkv");
  // put() leaves extra_kind alone, so the row is turned into a trailer by hand.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", trailer));
  const int64_t e14 = put(tv_, "/tv", "Dragon Throne/Season 1/Dragon.Throne.S01E14.mkv");
  const int64_t extras = put(tv_, "/tv", "Dragon Throne/Dragon.Throne.Extras.mkv");
  const int64_t nameless = put(tv_, "/tv", "S01E01.mkv");
  // Replaces the stored guess with one that has numbers but an empty title, so the candidates
  // route has no name to search for.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET parsed = ? WHERE id = ?",
                       R"({"kind":"episode","title":"","season":1,"episodes":[1]})", nameless));
  // This file belongs to the movie library; the table puts it in a group sent to the TV library to
  // get the refusal that names its id.
  const int64_t other_lib_file = put(films_, "/films", "Aliens (1986)/Aliens.1986.mkv");
  const std::string o = owner_token_;
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string token;
    std::string body;
    int status;
    std::string detail;  // empty: not checked
  };
  const std::string match_1399 = R"({"tmdbId":1399})";
  // Bodies built with fmt double their literal braces: with e14 = 3, the ignore body becomes
  // {"fileIds":[3],"ignored":true}. Most rows expect a refusal; the two 200 rows are candidate
  // searches, which change nothing.
  const Case cases[] = {
      {"not signed in", "POST", fmt::format("/api/files/{}/match", alien), "", match_1399, 401, ""},
      {"not an admin", "POST", fmt::format("/api/files/{}/match", alien), member_token_, match_1399,
       403, ""},
      {"no such file", "POST", "/api/files/987654/match", o, match_1399, 404, "file not found"},
      {"a trailer", "POST", fmt::format("/api/files/{}/match", trailer), o, match_1399, 422,
       "this file is a trailer, which goes with its movie and isn't matched"},
      {"an episode TMDB lacks", "POST", fmt::format("/api/files/{}/match", e14), o, match_1399, 422,
       R"(season 1 of "Dragon Throne" has no episode [14] on TMDB)"},
      {"no numbers", "POST", fmt::format("/api/files/{}/match", extras), o, match_1399, 422,
       "season and episode numbers are required for this file"},
      {"candidates by the parsed title", "GET", fmt::format("/api/files/{}/candidates", e14), o, "",
       200, ""},
      {"candidates without a name", "GET", fmt::format("/api/files/{}/candidates", nameless), o, "",
       422, "no show name could be read from the folder or file name"},
      {"library candidates", "GET", fmt::format("/api/libraries/{}/candidates?q=Alien", films_), o,
       "", 200, ""},
      {"library candidates, no library", "GET", "/api/libraries/987654/candidates?q=Alien", o, "",
       404, "library not found"},
      {"group of another library's file", "POST", fmt::format("/api/libraries/{}/lineup", tv_), o,
       fmt::format(R"({{"fileIds":[{}, {}],"tmdbId":1399}})", e14, other_lib_file), 422,
       fmt::format("file {} is not in this library", other_lib_file)},
      {"group with a trailer", "POST", fmt::format("/api/libraries/{}/lineup", films_), o,
       fmt::format(R"({{"fileIds":[{}],"tmdbId":348}})", trailer), 422,
       fmt::format("file {} is a trailer, which goes with its movie and isn't matched", trailer)},
      {"group of no library", "POST", "/api/libraries/987654/match-files", o,
       R"({"fileIds":[1],"tmdbId":1399})", 404, "library not found"},
      {"group of nothing", "POST", fmt::format("/api/libraries/{}/lineup", tv_), o,
       R"({"fileIds":[],"tmdbId":1399})", 422, ""},
      {"ignoring as a member", "POST", fmt::format("/api/libraries/{}/ignore-files", tv_),
       member_token_, fmt::format(R"({{"fileIds":[{}],"ignored":true}})", e14), 403, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Sent s = send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail) << s.body;
    }
  }
  // Covers the whole table at once: neither a refused request nor a candidate search may announce
  // a change.
  EXPECT_EQ(changed_events(), 0);

  // Without a TMDB key: a trailer is still refused first, then 503.
  build("");
  // The rows made above are still there after build(""), so the same file ids can be asked about
  // again.
  EXPECT_EQ(detail(send("POST", fmt::format("/api/files/{}/match", trailer), o, match_1399)),
            "this file is a trailer, which goes with its movie and isn't matched");
  Sent no_key = send("POST", fmt::format("/api/files/{}/match", alien), o, match_1399);
  EXPECT_EQ(no_key.status, 503);
  EXPECT_EQ(detail(no_key), "TMDB API key not configured");
  // A group needs TMDB even for the line-up, which only previews a match.
  EXPECT_EQ(send("POST", fmt::format("/api/libraries/{}/lineup", tv_), o,
                 fmt::format(R"({{"fileIds":[{}],"tmdbId":1399}})", e14))
                .status,
            503);
}

TEST_F(FileRoutes, AHandMatchAnswersTheFileAndAnnounces) {
  const int64_t alien = put(films_, "/films", "Alien (1979)/Alien.1979.mkv");
  // The file name parses as Alien, but the request names 679. The title read at the end is
  // "Aliens", which proves that the chosen id wins over the guess.
  Sent s =
      send("POST", fmt::format("/api/files/{}/match", alien), owner_token_, R"({"tmdbId":679})");
  ASSERT_EQ(s.status, 200) << s.body;
  const json::value body = s.json();
  const auto& j = body.as_object();
  EXPECT_EQ(j.at("matchStatus").as_string(), "matched");
  // A match made by hand is expected to be locked as well as matched.
  EXPECT_TRUE(j.at("matchLocked").as_bool());
  EXPECT_EQ(j.at("relativePath").as_string(), "Alien (1979)/Alien.1979.mkv");
  EXPECT_EQ(changed_events(), 1);
  Sent got = send("GET", fmt::format("/api/files/{}", alien), owner_token_);
  ASSERT_EQ(got.status, 200) << got.body;
  // The match answer is checked above; this follows the file's movieId into the database to see
  // which movie was really linked.
  EXPECT_EQ(q_->get_movie(ctx_, got.json().as_object().at("movieId").as_int64())->title, "Aliens");
}

TEST_F(FileRoutes, AGroupMatchRemembersItsFolderAndAPartialOneStillAnnounces) {
  const int64_t e1 = put(tv_, "/tv", "Kestrel Bay/Season 1/Kestrel.Bay.S01E01.mkv");
  const int64_t e2 = put(tv_, "/tv", "Kestrel Bay/Season 1/Kestrel.Bay.S01E02.mkv");
  const int64_t e14 = put(tv_, "/tv", "Kestrel Bay/Season 1/Kestrel.Bay.S01E14.mkv");
  // Four ids name three files, so the total below is 3. Episodes 1 and 2 are found and episode 14
  // isn't, which makes found 2.
  const std::string ids = fmt::format("[{},{},{},{}]", e1, e2, e14, e1);  // e1 twice: once
  Sent line_up = send("POST", fmt::format("/api/libraries/{}/lineup", tv_), owner_token_,
                      fmt::format(R"({{"fileIds":{},"tmdbId":1399}})", ids));
  ASSERT_EQ(line_up.status, 200) << line_up.body;
  EXPECT_EQ(line_up.json().as_object().at("found").as_int64(), 2);
  EXPECT_EQ(line_up.json().as_object().at("total").as_int64(), 3);
  // A line-up is a preview, so it must not announce anything.
  EXPECT_EQ(changed_events(), 0);

  Sent matched = send("POST", fmt::format("/api/libraries/{}/match-files", tv_), owner_token_,
                      fmt::format(R"({{"fileIds":{},"tmdbId":1399,"remember":true}})", ids));
  ASSERT_EQ(matched.status, 200) << matched.body;
  const json::value body = matched.json();
  const auto& r = body.as_object();
  // The same three files split into 2 matched and 1 that still needs an episode number; the
  // missing episode doesn't fail the group.
  EXPECT_EQ(r.at("matched").as_int64(), 2);
  EXPECT_EQ(r.at("needEpisodes").as_int64(), 1);
  // The remembered folder is the show's, relative to the library root, and not the "Season 1"
  // folder that holds the files.
  EXPECT_EQ(r.at("folder").as_string(), "Kestrel Bay");
  EXPECT_EQ(changed_events(), 1);

  // TMDB fails part-way: the first file is written, so the change is
  // announced, and the answer is 502 with the client's text only.
  const int64_t s2 = put(tv_, "/tv", "Other/Season 2/Other.S02E01.mkv");
  const int64_t s1 = put(tv_, "/tv", "Other/Season 1/Other.S01E01.mkv");
  // Only season 2 is scripted to fail, and it is queued several times so that a retry meets the
  // same error. Season 1 is still answered normally.
  fake_.script("/tv/1399/season/2", std::vector<httpx::FakeReply>(6, tmdb::FakeTmdb::problem(500)));
  Sent partial = send("POST", fmt::format("/api/libraries/{}/match-files", tv_), owner_token_,
                      fmt::format(R"({{"fileIds":[{},{}],"tmdbId":1399}})", s1, s2));
  EXPECT_EQ(partial.status, 502) << partial.body;
  EXPECT_EQ(detail(partial).find("k-secret"), std::string::npos);
  EXPECT_NE(detail(partial).find("500"), std::string::npos) << partial.body;
  // One event despite the 502, because the season 1 file was already written and listeners have to
  // hear of it.
  EXPECT_EQ(changed_events(), 1);
}

TEST_F(FileRoutes, TmdbErrorsNeverCarryTheKey) {
  // A distinctive key is needed to search the answer for it; the fixture's "k" could turn up in
  // ordinary text.
  build("k-secret");
  fake_.script("/search/movie", std::vector<httpx::FakeReply>(6, tmdb::FakeTmdb::problem(500)));
  Sent s = send("GET", fmt::format("/api/libraries/{}/candidates?q=Alien", films_), owner_token_);
  EXPECT_EQ(s.status, 502);
  EXPECT_FALSE(detail(s).empty());
  // Searches the whole body and not just detail, so the key can't slip out through another field.
  EXPECT_EQ(s.body.find("k-secret"), std::string::npos) << s.body;
}

TEST_F(FileRoutes, ALimitedViewerListsOnlyFilesTheyMaySee) {
  const int64_t seen = movie_with_file(films_, 101, "Gentle Meadow").id;
  movie_with_file(films_, 110, "Crimson Velvet Nocturne");
  (void)seen;
  // Bars the member from title 110, leaving 101 as the one they may see.
  limit(member_, owner_, {110});
  Sent mine = send("GET", fmt::format("/api/libraries/{}/files", films_), member_token_);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The total must be filtered along with the rows: a 2 here would tell the member that a hidden
  // file exists.
  EXPECT_EQ(mine.json().as_object().at("total").as_int64(), 1);
  EXPECT_EQ(mine.body.find("Crimson"), std::string::npos);
  EXPECT_NE(mine.body.find("Gentle Meadow"), std::string::npos);
  // The owner's 2 shows that both files are listed when no limit applies, so the member's 1 comes
  // from the limit.
  Sent all = send("GET", fmt::format("/api/libraries/{}/files", films_), owner_token_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json().as_object().at("total").as_int64(), 2);
}

}  // namespace
}  // namespace vc::api
