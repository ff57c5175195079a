/*
 * Checks the person page and a title's related rows over HTTP against a real database. SetUp signs
 * in an owner, a person without limits and a kid, and hands the refresher to the frame. film and
 * cast write the rows a test needs, ok_json then asks a route, and titles and characters boil its
 * cards down to plain lists to compare. The kid's limits are set late in a test, after the
 * unlimited answer has been checked.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/frame.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "db/time_text.h"
#include "related/refresher.h"

namespace vc::api {
namespace {

using testing::Sent;

// People pages and related rows over a real database, real sign-in and the
// real limits service: a person without limits and a limited kid.
class RelatedRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    // Deps takes a raw pointer to the refresher, so it has to exist before New and outlive the
    // frame. The order of the members sees to the second: frame_ is declared later and so
    // destroyed first.
    refresher_ = std::make_unique<related::Refresher>(*q_, related::RefresherOptions{});
    Deps d = deps();
    d.related = refresher_.get();
    frame_ = New(std::move(d));
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
    movies_ = library("movie", "/movies");
  }
  Sent get(const std::string& target, const std::string& token) {
    return SignedInFrame::get(frame_, target, token);
  }
  // An empty token stands for the grown-up's, so a request without sign-in can't be made through
  // here; PersonPage uses get for its 401. A status other than 200 is reported but doesn't stop
  // the test.
  json::value ok_json(const std::string& target, const std::string& token = "") {
    Sent s = get(target, token.empty() ? grown_token_ : token);
    EXPECT_EQ(s.status, 200) << target << ": " << s.body;
    return s.json();
  }
  void sql(std::string_view text) { ASSERT_TRUE(q_->exec(ctx_, text)); }
  // A movie with a present file, released on the date, its tags stored
  // yesterday (or never).
  int64_t film(int64_t lib, int64_t tmdb_id, std::string_view title, std::string released,
               bool checked = true) {
    const db::Movie m = movie_with_file(lib, tmdb_id, title);
    // A check one day old isn't due for the refresher, which the empty queue in
    // CollectionAndMoreLikeThis relies on. With checked false, nullopt writes NULL.
    EXPECT_TRUE(q_->exec(
        ctx_, "UPDATE movies SET release_date = ?, related_checked_at = ? WHERE id = ?", released,
        checked ? std::optional(db::format_time(clock_.now().add(-std::chrono::days(1))))
                : std::nullopt,
        m.id));
    return m.id;
  }
  void cast(int64_t movie_id, int64_t billing, std::string_view character,
            std::optional<std::string> profile = std::nullopt, std::string checked = "") {
    // The name follows the picture, so the name on the page tells which title's card was used.
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO movie_cast (movie_id, billing, person_id, name, character, "
                         "profile_path) VALUES (?, ?, 10205, ?, ?, ?)",
                         movie_id, billing, profile ? "Sigourney Weaver" : "S. Weaver",
                         std::string(character), profile));
    // An empty time leaves cast_checked_at as it was.
    if (!checked.empty()) {
      EXPECT_TRUE(
          q_->exec(ctx_, "UPDATE movies SET cast_checked_at = ? WHERE id = ?", checked, movie_id));
    }
  }
  static std::vector<std::string> titles(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& c : list.as_array()) out.emplace_back(c.at("title").as_string());
    return out;
  }
  static std::vector<std::string> characters(const json::value& list) {
    std::vector<std::string> out;
    // A card without the key reads as "", the same as an empty part, so the list keeps one entry
    // per card and lines up with titles by index.
    for (const auto& c : list.as_array())
      out.emplace_back(c.as_object().contains("character") ? c.at("character").as_string() : "");
    return out;
  }

  std::unique_ptr<related::Refresher> refresher_;
  Frame frame_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
  int64_t movies_ = 0;
};

TEST_F(RelatedRoutes, PersonPage) {
  const int64_t alien = film(movies_, 348, "Alien", "1979-05-25");
  const int64_t aliens = film(movies_, 679, "Aliens", "1986-07-18");
  const int64_t other = library("movie", "/more");
  const int64_t aliens_copy = film(other, 679, "Aliens", "1986-07-18");
  // Two films on one date order by title, ignoring case.
  const int64_t a = film(movies_, 1, "abyss", "1990-01-01");
  // Byte order would put this one first, as 'B' (66) sorts before 'a' (97).
  const int64_t b = film(movies_, 2, "Blue Moon", "1990-01-01");
  // Credited below but without a file, so the page must leave it out.
  const db::Movie fileless = movie(movies_, 3, "No File");
  cast(alien, 0, "Ripley", std::nullopt, "2026-01-01T00:00:00.000Z");
  // The spaces are trimmed before parts are compared: this row and the next two give "Ripley /
  // Narrator".
  cast(aliens, 0, " Ripley ", "/weaver.jpg", "2025-01-01T00:00:00.000Z");
  cast(aliens, 3, "ripley");  // the same part in another case: once
  cast(aliens, 5, "Narrator");
  cast(aliens_copy, 0, "Ripley");
  cast(a, 0, "");
  cast(b, 1, "Doctor");
  cast(fileless.id, 0, "Ghost");

  const auto page = ok_json("/api/people/10205");
  EXPECT_EQ(page.at("personId").to_number<int64_t>(), 10205);
  // The card with a picture wins over a later check without one.
  EXPECT_EQ(page.at("name").as_string(), "Sigourney Weaver");
  EXPECT_EQ(page.at("profilePath").as_string(), "/weaver.jpg");
  // Newest release first: the two of 1990, then 1986, then 1979.
  EXPECT_EQ(titles(page.at("movies")),
            (std::vector<std::string>{"abyss", "Blue Moon", "Aliens", "Alien"}));
  EXPECT_EQ(characters(page.at("movies")),
            (std::vector<std::string>{"", "Doctor", "Ripley / Narrator", "Ripley"}));
  // The copy in the library with the lower id.
  EXPECT_EQ(page.at("movies").at(2).at("id").to_number<int64_t>(), aliens);
  EXPECT_TRUE(page.at("shows").as_array().empty());

  // A person whose titles are all hidden, and one in no title, are not found.
  limit(kid_, owner_, {348, 679, 1, 2});
  // The limits name tmdb ids, so the one entry 679 hides both copies of Aliens. The film without a
  // file isn't among them, yet it doesn't save the page from the 404.
  const Sent hidden = get("/api/people/10205", kid_token_);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_NE(hidden.body.find("no title in the library has this person"), std::string::npos);
  EXPECT_EQ(get("/api/people/999", grown_token_).status, 404);
  // Zero is refused as input, while 999 above is a valid id that finds nobody.
  EXPECT_EQ(get("/api/people/0", grown_token_).status, 422);
  EXPECT_EQ(get("/api/people/10205", "").status, 401);
}

TEST_F(RelatedRoutes, CollectionAndMoreLikeThis) {
  const int64_t alien = film(movies_, 348, "Alien", "1979-05-25");
  const int64_t aliens = film(movies_, 679, "Aliens", "1986-07-18");
  sql("UPDATE movies SET collection_id = 8091, collection_name = 'Alien Collection' "
      "WHERE tmdb_id IN (348, 679)");
  // Three films Alien recommends; one has no present file.
  std::vector<int64_t> recs;
  for (int64_t tmdb : {90001, 90002, 90003})
    recs.push_back(film(movies_, tmdb, fmt::format("Rec {}", tmdb), "1985-01-01"));
  // The list also names Alien itself and its collection mate Aliens; neither may turn up among the
  // similar cards below.
  for (int64_t tmdb : {348, 679, 90001, 90002, 90003})
    ASSERT_TRUE(q_->insert_movie_tag(ctx_, alien, "rec", std::to_string(tmdb), 0));
  watch(grown_, "movie", aliens, true);

  const std::string target = fmt::format("/api/movies/{}/related", alien);
  auto rows = ok_json(target).at("rows");
  ASSERT_EQ(rows.as_array().size(), 2u) << json::serialize(rows);
  EXPECT_EQ(rows.at(0).at("id").as_string(), "collection");
  EXPECT_EQ(rows.at(0).at("style").as_string(), "poster");
  EXPECT_EQ(rows.at(0).at("title").as_string(), "Alien Collection");
  EXPECT_EQ(titles(rows.at(0).at("items")), std::vector<std::string>{"Aliens"});
  EXPECT_TRUE(rows.at(0).at("items").at(0).at("watched").as_bool());
  EXPECT_EQ(rows.at(1).at("id").as_string(), "similar");
  EXPECT_EQ(rows.at(1).at("title").as_string(), "More like this");
  EXPECT_EQ(titles(rows.at(1).at("items")),
            (std::vector<std::string>{"Rec 90001", "Rec 90002", "Rec 90003"}));
  EXPECT_TRUE(refresher_->queued().empty());  // not due

  // Two cards left: no More like this row.
  sql("UPDATE media_files SET status = 'missing' WHERE movie_id IN "
      "(SELECT id FROM movies WHERE tmdb_id = 90003)");
  rows = ok_json(target).at("rows");
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.at(0).at("id").as_string(), "collection");

  // A title never checked answers its collection and asks for its data.
  sql("UPDATE movies SET related_checked_at = NULL");
  rows = ok_json(target).at("rows");
  ASSERT_EQ(rows.as_array().size(), 1u);
  // The update cleared the check time of every film, yet the queue holds just the one whose page
  // was asked for.
  EXPECT_EQ(refresher_->queued(), (std::vector<std::pair<std::string, int64_t>>{{"movie", alien}}));

  // Hidden answers as missing.
  limit(kid_, owner_, {348});
  const Sent hidden = get(target, kid_token_);
  const Sent missing = get("/api/movies/99999/related", kid_token_);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(missing.status, 404);
  // Both answers use the same words, so they don't tell a hidden film from one that doesn't exist.
  EXPECT_NE(hidden.body.find("movie not found"), std::string::npos);
  EXPECT_NE(missing.body.find("movie not found"), std::string::npos);
  EXPECT_EQ(get("/api/shows/99999/related", grown_token_).body.find("show not found") !=
                std::string::npos,
            true);
  // The kid sees Aliens in the collection, hidden Alien aside.
  auto kid_rows = ok_json(fmt::format("/api/movies/{}/related", aliens), kid_token_).at("rows");
  // A film's collection row leaves out the film itself, as the first request showed. The other
  // member here is Alien, which the kid can't see, so the row has no cards and is dropped.
  EXPECT_TRUE(kid_rows.as_array().empty()) << json::serialize(kid_rows);
}

}  // namespace
}  // namespace vc::api
