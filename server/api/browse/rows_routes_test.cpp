// The library grid's operation through the frame.
#include <gtest/gtest.h>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"

namespace vc::api {
namespace {

// The whole operation through the frame with a real sign-in.
class LibraryItemsRoute : public testing::ServerDb {
 protected:
  // The service has to exist before the frame: the frame gets it both directly and inside the
  // sign-in adapter, so the token made at the end is checked by the very service that issued it.
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    Deps d = server_set();
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    d.clock = &clock_;
    frame_ = New(std::move(d));
    auto u = service_->create_user(ctx_, "owner", "correct horse battery", true);
    ASSERT_TRUE(u.has_value());
    user_ = u->id;
    token_ = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"})->token;
  }

  // Sends the owner's token. A wrong status is recorded without stopping, so the body is still
  // parsed and returned to the caller.
  json::value get(const std::string& target, int want = 200) {
    auto r = testing::run(frame_.router->handler(),
                          {.target = target, .headers = {{"Authorization", "Bearer " + token_}}});
    EXPECT_EQ(r.status, want) << r.body;
    return r.json();
  }

  // Writes the columns straight into the database, past the routes, with genres as raw JSON text.
  // A failed assertion leaves just this helper; the test itself runs on.
  void describe(int64_t id, std::string_view genres, std::string_view rating, int64_t year) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET genres = ?, content_rating = ?, year = ? WHERE id = ?",
                         genres, rating, year, id)
                    .has_value());
  }

  std::shared_ptr<auth::Service> service_;
  vc::testing::FakeClock clock_;
  Frame frame_;
  int64_t user_ = 0;
  std::string token_;
};

TEST_F(LibraryItemsRoute, PagesTheWholeListAndCountsIt) {
  const int64_t lib = library("movie", "/l1");
  const db::Movie zoo = movie_with_file(lib, 1, "The Zoo");
  const db::Movie alpha = movie_with_file(lib, 2, "Alpha");
  const db::Movie beta = movie_with_file(lib, 3, "Beta");
  describe(zoo.id, R"(["Drama"])", "R", 1999);
  describe(alpha.id, R"(["Drama","Comedy"])", "PG-13", 2004);
  describe(beta.id, "{}", "", 0);
  watch(user_, "movie", beta.id, true);
  // Must run before the loose file is added. The update has no WHERE clause, so run later it would
  // mark Big.4K.mkv as matched too and the unmatched total would be 0.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
  file(lib, "/l1/loose/Big.4K.mkv", "", 2160, 50);  // unmatched, not looked up yet

  json::value all = get(fmt::format("/api/libraries/{}/items", lib));
  const auto& items = all.at("items").as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("title"), "Alpha");
  EXPECT_EQ(items[1].at("title"), "Beta");
  EXPECT_EQ(items[2].at("title"), "Big.4K.mkv");
  EXPECT_EQ(items[2].at("subtitle"), "Not looked up yet");
  EXPECT_EQ(items[2].at("quality"), "4K");
  EXPECT_EQ(items[3].at("title"), "The Zoo");
  // Beta's genres are stored as the object "{}", not an array, and still come out as an empty
  // list.
  EXPECT_TRUE(items[1].at("genres").as_array().empty());
  const auto& totals = all.at("totals");
  // Three movies count as items although the list has four rows; the unmatched file is counted
  // apart. Beta is watched, which leaves two unwatched.
  EXPECT_EQ(totals.at("items"), 3);
  EXPECT_EQ(totals.at("unmatched"), 1);
  EXPECT_EQ(totals.at("totalSize"), 350);
  EXPECT_EQ(totals.at("unwatched"), 2);
  EXPECT_EQ(json::serialize(all.at("facets").at("contentRatings")), R"(["PG-13","R","unrated"])");
  // Offsets are positions in the full list. Beta is at 1 and Big.4K.mkv at 2 shares its letter, so
  // Z starts at 3. The Zoo is filed under Z, without its article.
  EXPECT_EQ(json::serialize(all.at("letters")),
            R"([{"letter":"A","offset":0},{"letter":"B","offset":1},{"letter":"Z","offset":3}])");

  // Filters change the list and its counts, never the facets or totals.
  json::value page = get(
      fmt::format("/api/libraries/{}/items?filter=unwatched&limit=1&offset=1&genre=DRAMA", lib));
  // DRAMA matches Drama whatever the case. Alpha and The Zoo pass both filters, so the total is 2
  // before paging; offset 1 then skips Alpha.
  EXPECT_EQ(page.at("total"), 2);
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  EXPECT_EQ(page.at("items").as_array()[0].at("title"), "The Zoo");
  EXPECT_EQ(page.at("totals"), all.at("totals"));
  EXPECT_EQ(page.at("facets"), all.at("facets"));
  EXPECT_EQ(json::serialize(page.at("genreCounts")), R"({"Comedy":1,"Drama":2})");
  // Beta is filtered out, yet its rating stays in the counts with 0.
  EXPECT_EQ(json::serialize(page.at("contentRatingCounts")), R"({"PG-13":1,"R":1,"unrated":0})");

  json::value past = get(fmt::format("/api/libraries/{}/items?offset=10&sort=year", lib));
  EXPECT_TRUE(past.at("items").as_array().empty());
  // An offset past the end is no error: the page is empty and the total still says 4.
  EXPECT_EQ(past.at("total"), 4);
  EXPECT_FALSE(past.as_object().contains("letters"));

  get(fmt::format("/api/libraries/{}/items?order=up", lib), 422);
  get(fmt::format("/api/libraries/{}/items?filters=4k,nope", lib), 422);
  get("/api/libraries/999/items", 404);
}

}  // namespace
}  // namespace vc::api
