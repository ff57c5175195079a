/*
 * Drives the title search over HTTP against a test database and checks the JSON that comes back.
 * The fixture signs in three accounts and makes one film and one TV library; each test then fills
 * the catalogue, sets any limits or watch states, and searches with one account's token. Titles
 * are compared as whole ordered lists, so a wrong rank, a duplicate or an extra hit fails as
 * surely as a missing one. The tests cover ranking, odd or refused input, the cut after a viewer's
 * limits, the watch marks, and searches of two letters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/service.h"
#include "api/browse/search_routes.h"
#include "api/frame.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "db/catalogue_test_db.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Keeps the answer's order, so that comparing the result with a vector checks the ranking too. An
// item without the key, or with a value that is not a string, throws and ends the test.
std::vector<std::string> titles(const json::value& list, std::string_view key = "title") {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at(key).as_string());
  return out;
}

// GET /api/search over a migrated catalogue with real sign-in sessions and
// the real limits service: a person without limits and a kid limited to
// 1080p with one film hidden.
class SearchRoute : public testing::SignedInFrame {
 protected:
  // The base fixture is set up first, since the frame, accounts and libraries are built on it.
  // Each account call also fills the token that the later requests are sent with.
  void SetUp() override {
    SignedInFrame::SetUp();
    frame_ = New(deps());
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
    movies_ = library("movie", "/movies");
    tv_ = library("tv", "/tv");
  }

  // The kid's limits over the catalogue as it is now: 1080p at most and
  // the films of the given TMDB ids hidden.
  void limit_kid(std::vector<int64_t> hidden_movie_tmdb_ids = {}) {
    // Call this after the catalogue is filled, as the tests do; titles added later are not part of
    // what the limits were set over.
    limit(kid_, owner_, hidden_movie_tmdb_ids);
  }

  // An episode of a show in the TV library with one present file.
  db::Episode episode_with_file(const db::Season& s, int64_t number, std::string_view title,
                                std::optional<int64_t> height = 1080) {
    db::Episode e = episode(s, number, std::string(title));
    // The path is made of the show id, season number and episode number, so episodes that differ
    // in any of these get files of their own. For example, episode 2 of season 1 ends in
    // "1-2.mkv".
    const db::MediaFile f =
        file(tv_, fmt::format("/tv/{}/{}-{}.mkv", s.show_id, s.number, number), "", height);
    link_episode(e.id, f.id);
    return e;
  }

  // Stores one person's position in a film or episode. It returns void because ASSERT_TRUE can
  // only be used in a void function, and a failed assertion here ends this helper, not the test
  // that called it.
  void progress(int64_t user, std::string_view type, int64_t item, int64_t position_ms,
                int64_t duration_ms, bool completed = false) {
    auto st = q_->upsert_watch_state(
        ctx_, {user, std::string(type), item, std::nullopt, position_ms, duration_ms, completed});
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  Sent get(const std::string& target, const std::string& token) {
    return SignedInFrame::get(frame_, target, token);
  }
  // A limit of 0 leaves the parameter out, so the route's default of 20 applies; to send a limit
  // of 0 the target has to be written by hand. Any status but 200 records a failure and gives a
  // null value, which callers must check for before they read lists from it.
  json::value search(std::string_view text, const std::string& token, int limit = 0) {
    std::string target = "/api/search?q=" + testing::query_escaped(text);
    if (limit > 0) target += "&limit=" + std::to_string(limit);
    Sent s = get(target, token);
    EXPECT_EQ(s.status, 200) << target << ": " << s.body;
    return s.status == 200 ? s.json() : json::value{};
  }

  Frame frame_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
  int64_t movies_ = 0, tv_ = 0;
};

TEST_F(SearchRoute, RanksFoldedTitlesBestFirst) {
  movie_with_file(movies_, 1, "Amélie");
  movie_with_file(movies_, 2, "Spider-Man");
  movie_with_file(movies_, 3, "The Office Party");
  movie_with_file(movies_, 4, "Office");
  movie_with_file(movies_, 5, "Back Office");
  movie_with_file(movies_, 6, "Upgrade");
  movie_with_file(movies_, 7, "Up");
  movie_with_file(movies_, 8, "The Matrix");
  movie_with_file(movies_, 9, "WALL·E");
  movie(movies_, 10, "Office Without Files");  // no present file: never found
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  // Every search runs over the same nine films that have files, so each list also shows that the
  // other films stay out.
  const Case cases[] = {
      {"AMELIE", {"Amélie"}},
      {"amélie", {"Amélie"}},
      {"spiderman", {"Spider-Man"}},
      {"spider man", {"Spider-Man"}},
      {"walle", {"WALL·E"}},
      // Equal first, then begins the title, then a later word.
      {"office", {"Office", "The Office Party", "Back Office"}},
      // Trigrams find a run inside a word.
      {"atri", {"The Matrix"}},
      // Up before Upgrade on equal rank; a two-letter search goes through
      // the word-start index.
      {"up", {"Up", "Upgrade"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const json::value r = search(c.typed, grown_token_);
    // The failure is already recorded by search; skipping here keeps the lookups below from
    // throwing, so the remaining cases still run.
    if (r.is_null()) continue;
    EXPECT_EQ(titles(r.at("movies")), c.want);
    // The catalogue holds films only, and the two other lists must still be present in the answer,
    // as empty arrays.
    EXPECT_TRUE(r.at("shows").as_array().empty());
    EXPECT_TRUE(r.at("episodes").as_array().empty());
  }
}

TEST_F(SearchRoute, TypedSyntaxIsSearchedForAndBadInputIsRefused) {
  movie_with_file(movies_, 1, "Iron Man");
  movie_with_file(movies_, 2, "NEAR Dark");
  movie_with_file(movies_, 3, "X-Men");
  movie_with_file(movies_, 4, "Fast & Furious*");
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  // Quotes, operators and stars count as plain text. "iron OR dark" finds nothing, because no
  // title has all three words, though one has "iron" and another "dark". Two spaces meet the
  // minimum length of 1 and hold no word to match, so every film is found, in title order.
  const Case cases[] = {
      {"\"iron", {"Iron Man"}},
      {"iron\"", {"Iron Man"}},
      {"NEAR(iron man)", {}},
      {"near", {"NEAR Dark"}},
      {"-men", {"X-Men"}},
      {"furious*", {"Fast & Furious*"}},
      {"iron OR dark", {}},
      {"iron AND man", {}},
      {"  ", {"Fast & Furious*", "Iron Man", "NEAR Dark", "X-Men"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const json::value r = search(c.typed, grown_token_);
    if (!r.is_null()) {
      EXPECT_EQ(titles(r.at("movies")), c.want);
    }
  }

  struct Refused {
    std::string target;
    int status;
  };
  // One step outside each bound: text of 0 and 101 characters where 1 to 100 are allowed, and
  // limits of 0 and 51 where 1 to 50 are. A missing q is refused like an empty one.
  const Refused refused[] = {
      {"/api/search?q=", 422},
      {"/api/search", 422},
      {"/api/search?q=" + std::string(101, 'a'), 422},
      {"/api/search?q=iron&limit=0", 422},
      {"/api/search?q=iron&limit=51", 422},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target, grown_token_).status, c.status);
  }
  // The query is valid here, so only the absent sign-in can cause the 401.
  EXPECT_EQ(get("/api/search?q=iron", "").status, 401);
  // The longest text allowed is accepted; finding nothing is still a 200.
  EXPECT_EQ(get("/api/search?q=" + std::string(100, 'a'), grown_token_).status, 200);
}

TEST_F(SearchRoute, EachKindIsCappedAfterTheViewersLimits) {
  movie_with_file(movies_, 1, "Star One");
  movie_with_file(movies_, 2, "Star Two");
  movie_with_file(movies_, 3, "Star Three");
  const db::Movie uhd = movie(movies_, 4, "Star Four");  // 4K only: beyond the kid's limit
  link_movie(file(movies_, "/movies/four-2160p.mkv", "", 2160).id, uhd.id);
  const db::Show show = this->show(tv_, 40, "Star Show");
  const db::Season s1 = season(show.id, 1);
  const db::Season s2 = season(show.id, 2);
  // The episodes are added in the reverse of the order expected below, so an answer in insertion
  // order would fail.
  episode_with_file(s2, 1, "Star Finale");
  episode_with_file(s1, 2, "Star Two Again");
  // This episode ends up with three files: the helper's at 1080, then another at 1080, then one at
  // 2160. The two viewers are therefore offered different files, and the kid gets the later of the
  // two at 1080.
  const db::Episode rising = episode_with_file(s1, 1, "Star Rising");
  const db::MediaFile hd = file(tv_, "/tv/rising-1080p.mkv", "", 1080);
  const db::MediaFile uhd_episode = file(tv_, "/tv/rising-2160p.mkv", "", 2160);
  link_episode(rising.id, hd.id);
  link_episode(rising.id, uhd_episode.id);
  // Hides "Star One". With "Star Four" beyond the height limit, two of the four films are left for
  // the kid.
  limit_kid({1});

  const json::value all = search("star", grown_token_, 2);
  ASSERT_FALSE(all.is_null());
  // All four films rank equally, so the title decides: Four, One, Three, Two, cut after the
  // second.
  EXPECT_EQ(titles(all.at("movies")), (std::vector<std::string>{"Star Four", "Star One"}));
  EXPECT_EQ(titles(all.at("shows")), (std::vector<std::string>{"Star Show"}));
  // Equally ranked episodes of one show by season, then number.
  EXPECT_EQ(titles(all.at("episodes")),
            (std::vector<std::string>{"Star Rising", "Star Two Again"}));
  EXPECT_EQ(all.at("episodes").at(0).at("fileId").to_number<int64_t>(), uhd_episode.id);

  // Hidden films take no place in the best two, and the kid is offered the
  // episode's highest file within the limit.
  const json::value kid = search("star", kid_token_, 2);
  ASSERT_FALSE(kid.is_null());
  EXPECT_EQ(titles(kid.at("movies")), (std::vector<std::string>{"Star Three", "Star Two"}));
  EXPECT_EQ(titles(kid.at("episodes")),
            (std::vector<std::string>{"Star Rising", "Star Two Again"}));
  EXPECT_EQ(kid.at("episodes").at(0).at("fileId").to_number<int64_t>(), hd.id);
  // With the default limit of 20 nothing is cut, so the two films still absent are held back by
  // the kid's limits. The season 2 episode, cut before, now makes three.
  const json::value kid_all = search("star", kid_token_);
  ASSERT_FALSE(kid_all.is_null());
  EXPECT_EQ(titles(kid_all.at("movies")), (std::vector<std::string>{"Star Three", "Star Two"}));
  EXPECT_EQ(kid_all.at("episodes").as_array().size(), 3u);
}

TEST_F(SearchRoute, ResultsCarryThePersonsMarks) {
  const db::Movie done = movie_with_file(movies_, 1, "Comet Done");
  const db::Movie half = movie_with_file(movies_, 2, "Comet Half");
  movie_with_file(movies_, 3, "Comet New");
  const db::Show show = this->show(tv_, 40, "Comet Show");
  const db::Season s1 = season(show.id, 1);
  const db::Episode e1 = episode_with_file(s1, 1, "Comet One");
  const db::Episode e2 = episode_with_file(s1, 2, "Comet Two");
  episode(s1, 3, "Comet Unfiled");  // no file: not found, not counted
  // A second, higher-numbered file of the first episode is the one to play.
  const db::MediaFile better = file(tv_, "/tv/comet-one-again.mkv");
  link_episode(e1.id, better.id);
  // Marked completed at only 100 of 1000, so the checks below can tell the completed flag from the
  // position.
  progress(grown_, "movie", done.id, 100, 1000, true);
  progress(grown_, "movie", half.id, 250, 1000);
  progress(grown_, "episode", e1.id, 10, 10, true);
  progress(grown_, "episode", e2.id, 30, 120);

  const json::value r = search("comet", grown_token_);
  ASSERT_FALSE(r.is_null());
  const auto& movies = r.at("movies").as_array();
  ASSERT_EQ(titles(r.at("movies")),
            (std::vector<std::string>{"Comet Done", "Comet Half", "Comet New"}));
  EXPECT_EQ(movies.at(0).at("watched"), json::value(true));
  // A finished title carries no progress; a share worked out from its position would have been
  // 0.1.
  EXPECT_FALSE(movies.at(0).as_object().contains("progress"));
  EXPECT_EQ(movies.at(1).at("watched"), json::value(false));
  EXPECT_DOUBLE_EQ(movies.at(1).at("progress").as_double(), 0.25);
  EXPECT_EQ(movies.at(2).at("watched"), json::value(false));

  const auto& show_out = r.at("shows").at(0).as_object();
  EXPECT_EQ(show_out.at("watched"), json::value(false));
  // Two episodes have files and one of them is finished, which leaves 1. Counting the episode
  // without a file would give 2.
  EXPECT_EQ(show_out.at("unwatchedCount").to_number<int64_t>(), 1);
  EXPECT_EQ(show_out.at("seasonCount").to_number<int64_t>(), 1);

  ASSERT_EQ(titles(r.at("episodes")), (std::vector<std::string>{"Comet One", "Comet Two"}));
  const auto& one = r.at("episodes").at(0).as_object();
  EXPECT_EQ(one.at("watched"), json::value(true));
  EXPECT_EQ(one.at("fileId").to_number<int64_t>(), better.id);
  EXPECT_EQ(one.at("showId").to_number<int64_t>(), show.id);
  EXPECT_EQ(one.at("showTitle").as_string(), "Comet Show");
  EXPECT_EQ(one.at("seasonNumber").to_number<int64_t>(), 1);
  EXPECT_EQ(one.at("showTmdbId").to_number<int64_t>(), 40);
  EXPECT_FALSE(one.contains("progress"));
  // Empty fields are left out of the JSON, not sent as empty strings.
  EXPECT_FALSE(one.contains("stillPath"));
  const auto& two = r.at("episodes").at(1).as_object();
  EXPECT_EQ(two.at("watched"), json::value(false));
  // 30 of 120 is 0.25, worked out only for an episode that is started and not completed.
  EXPECT_DOUBLE_EQ(two.at("progress").as_double(), 0.25);

  // Another person's marks are their own.
  const json::value other = search("comet", kid_token_);
  ASSERT_FALSE(other.is_null());
  for (const auto& m : other.at("movies").as_array())
    EXPECT_EQ(m.at("watched"), json::value(false));
  // The kid has no limits in this test and has watched nothing, so both episodes with files count.
  EXPECT_EQ(other.at("shows").at(0).at("unwatchedCount").to_number<int64_t>(), 2);
}

// Titles where a word starts with the text come before those that only contain it, and a title
// found both ways must be listed once.
TEST_F(SearchRoute, ShortSearchesAddScanHitsOnce) {
  // "ab" starts a word of the first two and sits inside a word of the third.
  movie_with_file(movies_, 1, "Ab Initio");
  movie_with_file(movies_, 2, "The (Ab)normal");
  movie_with_file(movies_, 3, "Crab Cakes");
  movie_with_file(movies_, 4, "Nothing Here");
  const json::value r = search("ab", grown_token_);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(titles(r.at("movies")),
            (std::vector<std::string>{"Ab Initio", "The (Ab)normal", "Crab Cakes"}));
  // With enough good index hits the scan is not asked.
  const json::value capped = search("ab", grown_token_, 2);
  ASSERT_FALSE(capped.is_null());
  EXPECT_EQ(titles(capped.at("movies")), (std::vector<std::string>{"Ab Initio", "The (Ab)normal"}));
}

}  // namespace
}  // namespace vc::api
