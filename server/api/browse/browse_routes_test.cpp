/*
 * Drives the browse endpoints through whole HTTP requests and checks the JSON each kind of viewer
 * gets back. Each test starts from the accounts and the two empty libraries made in SetUp, adds
 * rows through the fixture's helpers or plain SQL, and then asks for pages with a person's token.
 * The limited viewer's rules are worked out from the rows present at that moment, so limit_kid
 * comes after the titles it should cover. Most checks compare the same address under two tokens,
 * because the difference between the answers is what shows the filtering. Expected counts follow
 * from the rows inserted just above them, so a changed fixture row usually means changed numbers
 * further down.
 */
#include <gtest/gtest.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "db/catalogue_test_db.h"
#include "lists/watchlists.h"
#include "sorting/sorting.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// The browse routes over a real database, real sign-in sessions and the
// real limits service: an admin, a person without limits and a limited kid
// (1080p at most, "Hidden" hidden).
class BrowseRoutes : public testing::SignedInFrame {
 protected:
  // The base SetUp has to run first, since deps() and the account and library helpers build on
  // what it prepares. The frame receives a pointer to articles_, not a copy, so a test can flip
  // the switch later and the running routes see it. The kid has no limits yet when this returns; a
  // test that needs them calls limit_kid itself.
  void SetUp() override {
    SignedInFrame::SetUp();
    Deps d = deps();
    d.articles = &articles_;
    frame_ = New(std::move(d));
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
    movies_ = library("movie", "/movies");
    tv_ = library("tv", "/tv");
  }

  // Saves the kid's limits over the catalogue as it is now.
  void limit_kid(std::vector<int64_t> hidden_movie_tmdb_ids = {}) {
    // Titles to hide are named by TMDB id, not by row id. A title added after this call is not
    // part of what was saved, so call it last.
    limit(kid_, owner_, hidden_movie_tmdb_ids);
  }

  // Binds the base class helper to this fixture's frame_, so tests pass only the target and the
  // token.
  Sent get(const std::string& target, const std::string& token) {
    return SignedInFrame::get(frame_, target, token);
  }
  // The status is checked with EXPECT, so a wrong one is recorded together with the body and the
  // test carries on to parse that body as JSON.
  json::value ok_json(const std::string& target, const std::string& token) {
    Sent s = get(target, token);
    EXPECT_EQ(s.status, 200) << target << ": " << s.body;
    return s.json();
  }

  // Binds exactly one value, the id, so the text needs a single placeholder. ASSERT in a helper
  // returns from the helper only: a failed statement marks the test failed, but the calling test
  // keeps running.
  void sql(std::string_view text, int64_t id) {
    auto st = q_->exec(ctx_, text, id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // True leaves leading articles out of the sort. Declared before frame_, so it is destroyed after
  // it; the frame holds a pointer to this object and must not outlive it.
  sorting::Articles articles_{true};
  Frame frame_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
  int64_t movies_ = 0, tv_ = 0;
};

// One movie has two versions, one is hidden from the kid by id, and one has only a missing file.
// The list, its paging and the movie page are then read by both viewers.
TEST_F(BrowseRoutes, MovieListAndPageFollowTheViewersVersions) {
  const db::Movie both = movie(movies_, 10, "Both Versions");
  // The two versions differ in date, height and size, so each total on the page shows which files
  // were counted. Only the 1080p one is within the kid's limit.
  const db::MediaFile uhd =
      file(movies_, "/movies/Both/both-2160p.mkv", "2026-03-01T00:00:00.000Z", 2160, 4000);
  const db::MediaFile hd =
      file(movies_, "/movies/Both/both-1080p.mkv", "2026-03-02T00:00:00.000Z", 1080, 1000);
  link_movie(uhd.id, both.id);
  link_movie(hd.id, both.id);
  const db::Movie hidden = movie_with_file(movies_, 11, "Hidden");
  const db::Movie gone = movie(movies_, 12, "Gone");
  const db::MediaFile lost = file(movies_, "/movies/Gone/gone.mkv");
  link_movie(lost.id, gone.id);
  set_missing(lost.id);
  // Runs after all three movies and their files exist, because the limits are saved over the
  // catalogue as it stands.
  limit_kid({11});

  const std::string list = "/api/libraries/" + std::to_string(movies_) + "/movies";
  auto all = ok_json(list, grown_token_);
  // Two of the three movies: the one whose only file is missing is left out of the total as well
  // as of the items.
  EXPECT_EQ(all.at("total").to_number<int64_t>(), 2);
  ASSERT_EQ(all.at("items").as_array().size(), 2u);
  EXPECT_EQ(all.at("items").at(0).at("title").as_string(), "Both Versions");
  EXPECT_EQ(all.at("items").at(0).at("fileCount").to_number<int64_t>(), 2);

  // The kid loses the hidden movie from the total too, and the remaining movie counts one file,
  // because the 2160p version is over the limit.
  auto kids = ok_json(list, kid_token_);
  EXPECT_EQ(kids.at("total").to_number<int64_t>(), 1);
  ASSERT_EQ(kids.at("items").as_array().size(), 1u);
  EXPECT_EQ(kids.at("items").at(0).at("fileCount").to_number<int64_t>(), 1);

  // An offset past the end is not an error: the items are empty, the total still says 2, and the
  // limit and offset come back as they were asked for.
  auto beyond = ok_json(list + "?offset=50&limit=5", grown_token_);
  EXPECT_TRUE(beyond.at("items").as_array().empty());
  EXPECT_EQ(beyond.at("total").to_number<int64_t>(), 2);
  EXPECT_EQ(beyond.at("limit").to_number<int64_t>(), 5);
  EXPECT_EQ(beyond.at("offset").to_number<int64_t>(), 50);
  // A limit of 501 is refused with 422 rather than lowered to a permitted value.
  EXPECT_EQ(get(list + "?limit=501", grown_token_).status, 422);
  EXPECT_EQ(get("/api/libraries/999/movies", grown_token_).body.find("library not found") !=
                std::string::npos,
            true);

  const std::string page = "/api/movies/" + std::to_string(both.id);
  auto full = ok_json(page, grown_token_);
  EXPECT_EQ(full.at("fileCount").to_number<int64_t>(), 2);
  EXPECT_EQ(full.at("quality").as_string(), "4K");
  // 4000 + 1000 bytes, both versions together. The added date below is that of the later file, 2
  // March, written without milliseconds.
  EXPECT_EQ(full.at("totalSize").to_number<int64_t>(), 5000);
  EXPECT_EQ(full.at("addedAt").as_string(), "2026-03-02T00:00:00Z");
  // The path is relative to the library's root, so "/movies" is gone from the front.
  EXPECT_EQ(full.at("files").at(0).at("relativePath").as_string(), "Both/both-1080p.mkv");
  EXPECT_TRUE(full.at("watchlists").as_array().empty());
  EXPECT_TRUE(full.at("genres").is_array());
  // For the kid the same page is worked out from the 1080p file alone: quality falls from 4K to
  // 1080p and the size from 5000 to 1000.
  auto limited = ok_json(page, kid_token_);
  EXPECT_EQ(limited.at("fileCount").to_number<int64_t>(), 1);
  EXPECT_EQ(limited.at("quality").as_string(), "1080p");
  EXPECT_EQ(limited.at("totalSize").to_number<int64_t>(), 1000);

  // Hidden answers exactly as missing.
  Sent hidden_page = get("/api/movies/" + std::to_string(hidden.id), kid_token_);
  Sent missing_page = get("/api/movies/999999", kid_token_);
  EXPECT_EQ(hidden_page.status, 404);
  EXPECT_EQ(hidden_page.status, missing_page.status);
  // The two answers are compared with each other as well as with the expected text, so an edit
  // that changes only one of them is caught: a different detail would tell the kid that the hidden
  // id exists.
  EXPECT_EQ(hidden_page.json().at("detail"), missing_page.json().at("detail"));
  EXPECT_EQ(missing_page.json().at("detail").as_string(), "movie not found");

  // Only missing files: not listed, but the page answers with nothing on disk.
  auto empty = ok_json("/api/movies/" + std::to_string(gone.id), grown_token_);
  EXPECT_TRUE(empty.at("files").as_array().empty());
  EXPECT_EQ(empty.at("fileCount").to_number<int64_t>(), 0);
  EXPECT_EQ(empty.at("totalSize").to_number<int64_t>(), 0);
  // Fields with nothing to say are left out of the object, not sent as null or empty. Counts, by
  // contrast, stay and read 0.
  EXPECT_FALSE(empty.as_object().contains("quality"));
  EXPECT_FALSE(empty.as_object().contains("addedAt"));
  EXPECT_FALSE(empty.as_object().contains("watch"));
}

// The page is read twice, before and after the collection's TMDB record is stored, to show which
// parts of the collection block come from the movies' own rows and which need that record.
TEST_F(BrowseRoutes, MoviePageWatchTrailersAndCollection) {
  const db::Movie m = movie_with_file(movies_, 603, "The Matrix");
  // The spaces around the name are deliberate: the page must answer "Matrix Collection" without
  // them. The sequel below gets only the collection id and still counts towards "have".
  sql("UPDATE movies SET collection_id = 2344, collection_name = ' Matrix Collection ' "
      "WHERE id = ?",
      m.id);
  const db::Movie sequel = movie_with_file(movies_, 604, "The Matrix Reloaded");
  sql("UPDATE movies SET collection_id = 2344 WHERE id = ?", sequel.id);
  // Three shapes of trailer: in a "trailers" folder, beside the movie, and in a "Trailers" folder
  // with a blank file name. They are inserted out of the expected order, so the answer cannot pass
  // by following the ids.
  const int64_t extra_ids[] = {
      file(movies_, "/movies/Matrix/trailers/Teaser Two.mkv").id,
      file(movies_, "/movies/Matrix/matrix-trailer.mkv").id,
      file(movies_, "/movies/Matrix/Trailers/ .mkv").id,
  };
  // The file helper adds ordinary media rows; this update is what turns them into trailers of the
  // movie.
  for (int64_t id : extra_ids) {
    auto st = q_->exec(ctx_,
                       "UPDATE media_files SET extra_kind = 'trailer', extra_of = ?, "
                       "duration_ms = 90000 WHERE id = ?",
                       m.id, id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  watch(grown_, "movie", m.id, false, 600000);

  const std::string page = "/api/movies/" + std::to_string(m.id);
  auto before = ok_json(page, grown_token_);
  ASSERT_TRUE(before.as_object().contains("collection"));
  // Without a stored collection there is no "part" or "total", since both need the full film list.
  // "have" is 2 from the two movie rows alone.
  EXPECT_EQ(json::serialize(before.at("collection")),
            R"({"id":2344,"name":"Matrix Collection","have":2})");
  EXPECT_EQ(before.at("watch").at("positionMs").to_number<int64_t>(), 600000);
  EXPECT_FALSE(before.at("watch").at("completed").as_bool());
  std::vector<std::string> names;
  for (const auto& t : before.at("trailers").as_array()) {
    EXPECT_EQ(t.at("source").as_string(), "file");
    EXPECT_EQ(t.at("kind").as_string(), "trailer");
    names.emplace_back(t.at("name").as_string());
  }
  // The file beside the movie comes first, named plainly "Trailer". Of the two in folders,
  // "Trailers/ .mkv" sorts before "trailers/Teaser Two.mkv" because a capital T comes before a
  // small one, and its blank name also becomes "Trailer".
  EXPECT_EQ(names, (std::vector<std::string>{"Trailer", "Trailer", "Teaser Two"}));
  // The position belongs to the grown-up; the owner has watched nothing, so the field is absent
  // for them.
  EXPECT_FALSE(ok_json(page, owner_token_).as_object().contains("watch"));

  // The stored list is out of release order and has one undated film. In order it reads 603
  // (1999), 605 (2003), 999 (undated), so the movie is part 1 of 3.
  auto stored = q_->upsert_tmdb_collection(
      ctx_, 2344, "The Matrix Collection", std::nullopt, std::nullopt,
      R"([{"id":605,"title":"Revolutions","release_date":"2003-11-05"},)"
      R"({"id":999,"title":"Undated"},{"id":603,"title":"The Matrix","release_date":"1999-03-30"}])",
      "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The stored name replaces the one on the movie row. "have" stays 2 although 604 is not in the
  // stored list: it counts the library's movies by collection id, not the matches within that
  // list.
  EXPECT_EQ(json::serialize(ok_json(page, grown_token_).at("collection")),
            R"({"id":2344,"name":"The Matrix Collection","part":1,"total":3,"have":2})");
}

// A title page lists the watchlists of the person whose view it is: an
// admin seeing the server as someone sees that person's, never their own.
TEST_F(BrowseRoutes, TitlePagesListTheWatchlistsOfThePersonSeen) {
  // The same movie and show go on both people's lists, so the id in the answer is the only thing
  // that tells whose lists were read.
  const db::Movie m = movie_with_file(movies_, 603, "The Matrix");
  const db::Show show_row = show(tv_, 1399, "Show");
  const db::Season one = season(show_row.id, 1);
  link_episode(episode(one, 1, "Pilot").id, file(tv_, "/tv/Show/e1.mkv").id);
  const lists::Watchlists lists(*q_, clock_);
  auto owners = lists.create(ctx_, owner_, "Owner's", true);
  auto grown = lists.create(ctx_, grown_, "Grown-up's", true);
  ASSERT_TRUE(owners && grown);
  for (const db::MediaList* l : {&*owners, &*grown}) {
    ASSERT_TRUE(
        lists.save(ctx_, *l, {.media_type = "movie", .tmdb_id = 603, .title = "The Matrix"}));
    ASSERT_TRUE(lists.save(ctx_, *l, {.media_type = "tv", .tmdb_id = 1399, .title = "Show"}));
  }
  struct Case {
    const char* name;
    std::string token, view_as;
    int64_t list;
  };
  // The middle case matters most: the token is the owner's, but the list expected is the
  // grown-up's.
  const Case cases[] = {
      {"the owner", owner_token_, "", owners->id},
      {"the owner seeing as the grown-up", owner_token_, std::to_string(grown_), grown->id},
      {"the grown-up", grown_token_, "", grown->id},
  };
  for (const Case& c : cases) {
    for (const std::string& page :
         {"/api/movies/" + std::to_string(m.id), "/api/shows/" + std::to_string(show_row.id)}) {
      SCOPED_TRACE(std::string(c.name) + " " + page);
      TestRequest r{.target = page, .headers = {{"Authorization", "Bearer " + c.token}}};
      // The header is added only when a case sets it, so the other cases go out as ordinary
      // requests.
      if (!c.view_as.empty()) r.headers.push_back({"X-View-As", c.view_as});
      const Sent s = run(frame_.router->handler(), r);
      ASSERT_EQ(s.status, 200) << s.body;
      // Compares the whole array, so a second list leaking in fails the test just as a wrong one
      // does.
      EXPECT_EQ(json::serialize(s.json().at("watchlists")), fmt::format("[{}]", c.list));
    }
  }
}

// Builds a show with one special and a first season that mixes aired, future, undated and
// file-named episodes, then checks that the counts agree between the show page and the season
// page.
TEST_F(BrowseRoutes, ShowAndSeasonPages) {
  const db::Show s = show(tv_, 1399, "Show");
  const db::Season specials = season(s.id, 0);
  // Sets the stored episode count by hand: 1 for the specials here, 10 for season one below. The
  // totals are checked against these and not against the number of episode rows, which is smaller.
  sql("UPDATE seasons SET episode_count = 1 WHERE id = ?", specials.id);
  const db::Season one = season(s.id, 1);
  sql("UPDATE seasons SET episode_count = 10 WHERE id = ?", one.id);
  const db::Episode sp = episode(specials, 1, "Special");
  link_episode(sp.id, file(tv_, "/tv/Show/special.mkv", "2026-03-04T00:00:00.000Z").id);
  std::vector<db::Episode> eps;
  for (int n = 1; n <= 4; ++n) {
    // By the test clock the second date is today and the third tomorrow. The empty string becomes
    // no date at all, which gives an undated fourth episode.
    const char* dates[] = {"2026-01-01", "2026-03-05", "2026-03-06", ""};
    eps.push_back(episode(
        one, n, "", dates[n - 1][0] ? std::optional<std::string>(dates[n - 1]) : std::nullopt));
  }
  // Episodes 1 to 3 get a file and episode 4 stays without one, so season one has three files
  // before the file-named episodes are added.
  for (int n = 0; n < 3; ++n)
    link_episode(
        eps[n].id,
        file(tv_, fmt::format("/tv/Show/e{}.mkv", n + 1), "2026-02-01T00:00:00.000Z", 720, 10).id);
  // Two episodes named after files, not listed by TMDB.
  for (int n = 11; n <= 12; ++n) {
    const db::Episode named = episode(one, n, fmt::format("file {}", n));
    sql("UPDATE episodes SET file_named = 1 WHERE id = ?", named.id);
    link_episode(named.id,
                 file(tv_, fmt::format("/tv/Show/f{}.mkv", n), "2026-03-04T00:00:00.000Z").id);
  }
  watch(grown_, "episode", eps[0].id, true);
  watch(grown_, "episode", eps[1].id, true);
  watch(grown_, "episode", eps[2].id, true);

  auto page = ok_json("/api/shows/" + std::to_string(s.id), grown_token_);
  auto& seasons = page.at("seasons").as_array();
  ASSERT_EQ(seasons.size(), 2u);
  EXPECT_EQ(seasons[0].at("number").to_number<int64_t>(), 0);
  // 10 from the stored count plus the 2 file-named episodes, which that count does not cover.
  // Available is 3 + 2 = 5.
  EXPECT_EQ(seasons[1].at("episodeCount").to_number<int64_t>(), 12);
  EXPECT_EQ(seasons[1].at("availableCount").to_number<int64_t>(), 5);
  EXPECT_EQ(seasons[1].at("watchedCount").to_number<int64_t>(), 3);
  EXPECT_EQ(page.at("episodeCount").to_number<int64_t>(), 6);  // specials count too
  // 12 in season one plus 1 special. The 6 in the line above counts only episodes with a file: 5 +
  // 1.
  EXPECT_EQ(page.at("totalEpisodes").to_number<int64_t>(), 13);
  EXPECT_EQ(page.at("fileCount").to_number<int64_t>(), 6);
  EXPECT_FALSE(page.at("following").as_bool());

  // Someone who has watched nothing starts at the first regular episode.
  auto fresh = ok_json("/api/shows/" + std::to_string(s.id), owner_token_);
  // The special has a file and the lower season number, yet it is not offered: the next episode is
  // season 1, episode 1.
  ASSERT_TRUE(fresh.as_object().contains("nextEpisode"));
  EXPECT_EQ(fresh.at("nextEpisode").at("seasonNumber").to_number<int64_t>(), 1);
  EXPECT_EQ(fresh.at("nextEpisode").at("episodeNumber").to_number<int64_t>(), 1);

  auto season_page = ok_json("/api/shows/" + std::to_string(s.id) + "/seasons/1", grown_token_);
  EXPECT_EQ(season_page.at("episodeCount").to_number<int64_t>(), 12);
  EXPECT_EQ(season_page.at("watchedCount").to_number<int64_t>(), 3);
  EXPECT_EQ(season_page.at("availableCount").to_number<int64_t>(), 5);
  // The show embedded in a season page carries no counts of its own, so it reads 0 here while the
  // show page says 6.
  EXPECT_EQ(season_page.at("show").at("episodeCount").to_number<int64_t>(), 0);
  struct Want {
    int64_t number;
    bool aired, has_file, is_new, completed;
  };
  // Columns are number, aired, has a file, is new, finished. Episode 3 has a file before its air
  // date, so the two flags are independent, and the undated episode 4 counts as not aired.
  const Want want[] = {
      {1, true, true, false, true},    {2, true, true, false, true},  // aired today
      {3, false, true, false, true},                                  // airs tomorrow
      {4, false, false, false, false}, {11, true, true, true, false}, {12, true, true, true, false},
  };
  auto& episodes = season_page.at("episodes").as_array();
  ASSERT_EQ(episodes.size(), std::size(want));
  for (size_t i = 0; i < episodes.size(); ++i) {
    SCOPED_TRACE(want[i].number);
    const auto& e = episodes[i];
    EXPECT_EQ(e.at("number").to_number<int64_t>(), want[i].number);
    EXPECT_EQ(e.at("aired").as_bool(), want[i].aired);
    EXPECT_EQ(e.at("hasFile").as_bool(), want[i].has_file);
    EXPECT_EQ(e.at("isNew").as_bool(), want[i].is_new);
    // Only finished episodes were given a watch state above, so the presence of the field can
    // stand in for "completed" here.
    EXPECT_EQ(e.as_object().contains("watch"), want[i].completed);
    EXPECT_TRUE(e.at("files").is_array());
  }
  // The show is looked up before the season: an existing show with no season 7 says "season not
  // found", while an unknown show says "show not found" even though season 1 is missing too.
  EXPECT_EQ(get("/api/shows/" + std::to_string(s.id) + "/seasons/7", grown_token_)
                .json()
                .at("detail")
                .as_string(),
            "season not found");
  EXPECT_EQ(get("/api/shows/999/seasons/1", grown_token_).json().at("detail").as_string(),
            "show not found");
}

// Three collections of two films each, of which Cat has one film with only a missing file and Bee
// loses one for the kid. The list, the refusals and one full page are checked against them.
TEST_F(BrowseRoutes, CollectionsNeedTwoVisibleFilmsAndFollowTheArticleSwitch) {
  // Adds a movie with a file and puts it in a collection; the year is cut from the first four
  // characters of the release date.
  auto in_collection = [&](int64_t lib, int64_t tmdb, std::string_view title, int64_t collection,
                           std::string_view name, std::string_view released) {
    const db::Movie m = movie_with_file(lib, tmdb, title);
    auto st = q_->exec(ctx_,
                       "UPDATE movies SET collection_id = ?, collection_name = ?, "
                       "release_date = ?, year = CAST(substr(?, 1, 4) AS INTEGER) WHERE id = ?",
                       collection, name, released, released, m.id);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return m;
  };
  // Added before "Ant 1" so that id order and release order disagree; the page must follow release
  // order.
  const db::Movie ant2 = in_collection(movies_, 2, "Ant 2", 1, "The Ant Collection", "2002-01-01");
  in_collection(movies_, 1, "Ant 1", 1, "The Ant Collection", "2001-01-01");
  in_collection(movies_, 3, "Bee 1", 2, "Bee Collection", "2010-01-01");
  in_collection(movies_, 4, "Bee 2", 2, "Bee Collection", "2011-01-01");
  const db::Movie lone = in_collection(movies_, 5, "Cat 1", 3, "Cat Collection", "2012-01-01");
  const db::Movie cat2 = in_collection(movies_, 6, "Cat 2", 3, "Cat Collection", "2013-01-01");
  // Leaves the Cat collection with one film on disk, one short of the two it needs.
  sql("UPDATE media_files SET status = 'missing' WHERE movie_id = ?", cat2.id);
  const int64_t other = library("movie", "/more");
  // A film of the Ant collection in another library, with no collection id on its row. It can be
  // found only through TMDB id 7 in the stored list.
  const db::Movie elsewhere = movie_with_file(other, 7, "Ant 3");
  limit_kid({4});
  // The name is stored empty, so the one from the movie rows has to be used. The five parts cover
  // an undated film, one in another library, two the library has and one without a usable id.
  ASSERT_TRUE(q_->upsert_tmdb_collection(ctx_, 1, "", std::nullopt, std::nullopt,
                                         R"([{"id":8,"title":"Undated"},)"
                                         R"({"id":7,"title":"Ant 3","release_date":"2003-05-01"},)"
                                         R"({"id":1},{"id":2},{"id":0,"title":"No id"}])",
                                         "2026-01-01T00:00:00.000Z")
                  .has_value());

  const std::string list = "/api/libraries/" + std::to_string(movies_) + "/collections";
  auto names = [&](const std::string& token) {
    std::vector<std::string> out;
    const json::value answer = ok_json(list, token);
    for (const auto& c : answer.at("items").as_array()) out.emplace_back(c.at("name").as_string());
    return out;
  };
  // With articles skipped "The Ant Collection" sorts under A, ahead of Bee. With the switch off it
  // sorts under T, behind it.
  EXPECT_EQ(names(grown_token_),
            (std::vector<std::string>{"The Ant Collection", "Bee Collection"}));
  articles_.set(false);
  EXPECT_EQ(names(grown_token_),
            (std::vector<std::string>{"Bee Collection", "The Ant Collection"}));
  // Hiding film 4 leaves the kid one Bee film, so the whole collection disappears for them.
  EXPECT_EQ(names(kid_token_), (std::vector<std::string>{"The Ant Collection"}));
  EXPECT_TRUE(ok_json("/api/libraries/" + std::to_string(tv_) + "/collections", grown_token_)
                  .at("items")
                  .as_array()
                  .empty());

  const std::string too_few = "the library has fewer than two films of this collection";
  // A film missing from disk, a film hidden from the viewer and a library that is not for movies
  // all get the same status and text.
  for (const auto& [target, token] : std::vector<std::pair<std::string, std::string>>{
           {list + "/3", grown_token_},
           {list + "/2", kid_token_},
           {"/api/libraries/" + std::to_string(tv_) + "/collections/1", grown_token_}}) {
    SCOPED_TRACE(target);
    Sent s = get(target, token);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.json().at("detail").as_string(), too_few);
  }
  (void)lone;

  auto ant = ok_json(list + "/1", grown_token_);
  EXPECT_EQ(ant.at("count").to_number<int64_t>(), 2);
  EXPECT_EQ(ant.at("total").to_number<int64_t>(),
            5);  // every stored part, the one without an id too
  EXPECT_EQ(ant.at("firstYear").to_number<int64_t>(), 2001);
  EXPECT_EQ(ant.at("lastYear").to_number<int64_t>(), 2002);
  auto& films = ant.at("movies").as_array();
  ASSERT_EQ(films.size(), 2u);
  EXPECT_EQ(films[0].at("title").as_string(), "Ant 1");
  EXPECT_EQ(films[1].at("id").to_number<int64_t>(), ant2.id);
  EXPECT_FALSE(films[0].at("watched").as_bool());
  auto& missing = ant.at("missing").as_array();
  // Of five parts, 1 and 2 are in the library and the one with id 0 is passed over, leaving 7 and
  // 8. The dated film comes first although the undated one was stored first.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].at("title").as_string(), "Ant 3");
  EXPECT_EQ(missing[0].at("year").to_number<int64_t>(), 2003);
  // The library lacks this film but another one has it, so it is "available" and points at that
  // copy instead of offering a request.
  EXPECT_EQ(missing[0].at("state").as_string(), "available");
  EXPECT_EQ(missing[0].at("movieId").to_number<int64_t>(), elsewhere.id);
  EXPECT_EQ(missing[1].at("title").as_string(), "Undated");
  // A film without a date has year 0 inside, and the answer leaves the field out.
  EXPECT_FALSE(missing[1].as_object().contains("year"));
  EXPECT_EQ(missing[1].at("state").as_string(), "requestable");
}

// The collection page shows without its watchlist marks when they cannot
// be read, and says so in the log.
TEST_F(BrowseRoutes, ACollectionPageShowsWithoutMarksItCannotRead) {
  // Two owned films let the collection be shown at all; the third, stored below but not owned, is
  // the one whose mark is checked.
  for (int64_t tmdb : {1, 2}) {
    const db::Movie m = movie_with_file(movies_, tmdb, fmt::format("Ant {}", tmdb));
    sql("UPDATE movies SET collection_id = 1, collection_name = 'Ants' WHERE id = ?", m.id);
  }
  ASSERT_TRUE(q_->upsert_tmdb_collection(ctx_, 1, "", std::nullopt, std::nullopt,
                                         R"([{"id":1},{"id":2},{"id":3,"title":"Ant 3"}])",
                                         "2026-01-01T00:00:00.000Z")
                  .has_value());
  const lists::Watchlists lists(*q_, clock_);
  auto grown = lists.create(ctx_, grown_, "Grown-up's", true);
  ASSERT_TRUE(grown);
  ASSERT_TRUE(lists.save(ctx_, *grown, {.media_type = "movie", .tmdb_id = 3, .title = "Ant 3"}));
  const std::string page = "/api/libraries/" + std::to_string(movies_) + "/collections/1";
  // Reads the mark of the first missing film, treating an absent field as false. It goes through
  // ok_json, so each call also checks that the page still answers 200.
  auto missing = [&](const std::string& token) {
    const json::value v = ok_json(page, token);
    const json::object& first = v.at("missing").at(0).as_object();
    return first.contains("watchlisted") && first.at("watchlisted").as_bool();
  };
  EXPECT_TRUE(missing(grown_token_));
  EXPECT_FALSE(missing(owner_token_)) << "another person's list marks nothing";

  // Renaming the table makes the statements that read list entries fail while the rest of the
  // page's statements keep working.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE media_list_entries RENAME TO entries_away").has_value());
  // Starts capturing after the table is gone and before the one request that follows, so the
  // counts of 1 below belong to that request alone.
  testing::LogCapture logs;
  EXPECT_FALSE(missing(grown_token_));
  EXPECT_TRUE(logs.with_message("request failed").empty());
  EXPECT_EQ(logs.with_message("could not read the watch marks of a collection's films").size(), 1u);
  EXPECT_EQ(
      logs.with_message("could not read the watchlists for a collection's missing films").size(),
      1u);
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE entries_away RENAME TO media_list_entries").has_value());
}

// One film has copies in two libraries and a third whose only file is missing; one show has a
// single finished episode. Both are asked for by TMDB id.
TEST_F(BrowseRoutes, TitlesByTmdbIdAnswerEveryVisibleCopy) {
  const int64_t other = library("movie", "/more");
  const db::Movie first = movie_with_file(movies_, 603, "The Matrix");
  const db::Movie second = movie_with_file(other, 603, "The Matrix");
  const db::Movie gone = movie(other, 603, "The Matrix");
  const db::MediaFile lost = file(other, "/more/lost.mkv");
  link_movie(lost.id, gone.id);
  set_missing(lost.id);
  watch(grown_, "movie", second.id, false, 30000);
  // Progress needs a length: 30000 of 120000 ms is the 0.25 expected below.
  sql("UPDATE watch_state SET duration_ms = 120000 WHERE item_id = ?", second.id);

  const db::Show s = show(tv_, 1399, "Show");
  const db::Episode e = episode(season(s.id, 1), 1);
  link_episode(e.id, file(tv_, "/tv/Show/e1.mkv").id);
  watch(grown_, "episode", e.id, true);
  limit_kid({603});

  auto copies = ok_json("/api/movies?tmdbId=603", grown_token_);
  auto& items = copies.at("items").as_array();
  // Two of the three rows: the copy with only a missing file is left out.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id").to_number<int64_t>(), first.id);
  EXPECT_EQ(items[0].at("watched").as_bool(), false);
  EXPECT_EQ(items[1].at("id").to_number<int64_t>(), second.id);
  EXPECT_DOUBLE_EQ(items[1].at("progress").to_number<double>(), 0.25);
  // These items are shaped like search results and carry no file count, so it reads 0 although the
  // movie has a file.
  EXPECT_EQ(items[0].at("fileCount").to_number<int64_t>(), 0);

  // A hidden title and an unknown id both answer 200 with an empty list, not 404.
  EXPECT_EQ(ok_json("/api/movies?tmdbId=603", kid_token_).at("items").as_array().size(), 0u);
  EXPECT_EQ(json::serialize(ok_json("/api/movies?tmdbId=42", grown_token_)), R"({"items":[]})");

  auto shows = ok_json("/api/shows?tmdbId=1399", grown_token_);
  ASSERT_EQ(shows.at("items").as_array().size(), 1u);
  const auto& copy = shows.at("items").at(0);
  // The only episode with a file is finished, so the show is watched, with 0 left and 1 season.
  EXPECT_TRUE(copy.at("watched").as_bool());
  EXPECT_EQ(copy.at("unwatchedCount").to_number<int64_t>(), 0);
  EXPECT_EQ(copy.at("seasonCount").to_number<int64_t>(), 1);
  EXPECT_EQ(copy.at("episodeCount").to_number<int64_t>(), 0);

  EXPECT_EQ(get("/api/movies?tmdbId=603", "").status, 401);
  // An id of 0 and an absent id are both refused as bad input, unlike the unknown id 42 above.
  EXPECT_EQ(get("/api/movies?tmdbId=0", grown_token_).status, 422);
  EXPECT_EQ(get("/api/shows", grown_token_).status, 422);
}

}  // namespace
}  // namespace vc::api
