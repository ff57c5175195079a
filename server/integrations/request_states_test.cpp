/*
 * Checks the title and season states against a test catalogue database and a fake list of
 * requests, so each expected word follows from what the test itself sets up. The fixture puts one
 * movie with a file, TMDB id 10, in the library; the other ids are titles it lacks. Tests fill
 * requests_.by_title, and the functions under test read it back through the TitleRequests
 * interface or, for Seerr, take their requests inside SeerrFound. The order within a list matters,
 * since the first match counts as the newest.
 */
#include "integrations/request_states.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "tmdb/records.h"

namespace vc::integrations {
namespace {

// The requests a person sees of each title, newest first, as the test
// sets them.
class FakeRequests final : public TitleRequests {
 public:
  std::vector<RequestState> for_media(const Context&, const Person&, std::string_view media_type,
                                      int64_t tmdb_id) override {
    // Keys come from copy_key, so a test must write them in that form, such as "movie/20" or
    // "tv/7".
    const auto it = by_title.find(copy_key(media_type, tmdb_id));
    return it == by_title.end() ? std::vector<RequestState>{} : it->second;
  }
  std::map<std::string, std::vector<RequestState>, std::less<>> by_title;
};

RequestState request(int64_t id, std::string status, std::vector<int64_t> seasons = {}) {
  return {.id = id, .status = std::move(status), .seasons = std::move(seasons)};
}

class RequestStates : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/movies");
    have_ = movie_with_file(lib_, 10, "Had").id;
  }
  int64_t lib_ = 0, have_ = 0;
  FakeRequests requests_;
  const Person ana_{.id = 1, .name = "ana"};
};

TEST_F(RequestStates, TheLibraryThenTheNewestOpenRequest) {
  requests_.by_title["movie/10"] = {request(1, "pending")};
  // The newest, 2, is declined and passed over; 3 is the first open one, and its approval reads as
  // downloading although 4 still waits.
  requests_.by_title["movie/20"] = {request(2, "declined"), request(3, "approved"),
                                    request(4, "pending")};
  requests_.by_title["movie/30"] = {request(5, "failed")};
  requests_.by_title["movie/40"] = {request(6, "declined"), request(7, "available")};
  struct Case {
    int64_t tmdb_id;
    const char* state;
    int64_t movie_id;
    int64_t request_id;  // 0: none carried
  };
  const Case cases[] = {
      {10, "available", have_, 1},  // the library's state, the request still carried
      {20, "downloading", 0, 3},    // a declined one is passed over
      {30, "requested", 0, 5},      // a failed one is still open
      {40, "requestable", 0, 0},    // nothing open
      {50, "requestable", 0, 0},    // never asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmdb_id);
    const TitleState s = title_state(ctx_, *q_, requests_, ana_, "movie", c.tmdb_id);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.movie_id, c.movie_id);
    EXPECT_EQ(s.show_id, 0);
    // Zero can stand for no request because no test request has id 0.
    EXPECT_EQ(s.request ? s.request->id : 0, c.request_id);
  }
}

TEST_F(RequestStates, SeerrsStatusThenItsRequestsWhereAFailedOneKeepsItRequestable) {
  struct Case {
    int64_t tmdb_id;
    int64_t status;
    std::vector<RequestState> requests;
    const char* state;
    int64_t request_id;
  };
  // Status 5 reads as available only for title 10, which the library holds; title 20 with the same
  // status is downloading. In the last row the status has already made the title requested, so the
  // approved request is carried but does not move it on to downloading.
  const Case cases[] = {
      {10, 5, {}, "available", 0},
      {20, 2, {}, "requested", 0},
      {20, 3, {}, "downloading", 0},
      {20, 5, {}, "downloading", 0},
      {20, 6, {}, "requestable", 0},
      {20, 0, {request(1, "failed")}, "requestable", 1},
      {20, 0, {request(1, "declined"), request(2, "approved")}, "downloading", 2},
      {20, 2, {request(1, "approved")}, "requested", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tmdb_id << " status " << c.status << " " << c.state);
    const SeerrFound f{
        .media_type = "movie", .tmdb_id = c.tmdb_id, .status = c.status, .requests = c.requests};
    const TitleState s = seerr_state(ctx_, *q_, f);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.request ? s.request->id : 0, c.request_id);
  }
}

TEST_F(RequestStates, SeasonsByAirDateAndWhatIsAskedFor) {
  // Only the pending request changes a season: 2 becomes requested, while the declined 3 stays
  // missing.
  requests_.by_title["tv/7"] = {request(1, "pending", {2}), request(2, "declined", {3}),
                                request(3, "available", {4})};
  // The year 9999 keeps season 4 in the future whenever the test runs, and season 5, without a
  // date, counts as unaired too.
  tmdb::TVShow show{.id = 7};
  show.seasons = {{.season_number = 1, .name = "One", .air_date = "2001-01-01"},
                  {.season_number = 2, .name = "Two", .air_date = "2002-01-01"},
                  {.season_number = 3, .name = "Three", .air_date = "2003-01-01"},
                  {.season_number = 4, .name = "Four", .air_date = "9999-01-01"},
                  {.season_number = 5, .name = "Five"}};
  const auto got = season_states(ctx_, *q_, requests_, ana_, show);
  const std::vector<std::pair<int64_t, std::string>> want = {
      {1, "missing"}, {2, "requested"}, {3, "missing"}, {4, "unaired"}, {5, "unaired"}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].number, want[i].first);
    EXPECT_EQ(got[i].state, want[i].second) << got[i].name;
  }

  // Each season names the newest request that is not yet available.
  requests_.by_title["tv/7"] = {request(4, "approved", {1, 2}), request(1, "pending", {2}),
                                request(3, "available", {5})};
  // Season 2 is named by both 4 and 1 and goes to the newer 4; season 5 is named only by an
  // available request, so it is left out.
  const auto asked = season_requests(ctx_, requests_, ana_, 7);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.at(1).id, 4);
  EXPECT_EQ(asked.at(2).id, 4);
}

}  // namespace
}  // namespace vc::integrations
