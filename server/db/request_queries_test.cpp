/*
 * Checks the request, problem and by-TMDB title queries by running them against a catalogue
 * database and reading the results back. Each test builds its own people, libraries and rows
 * through the fixture's helpers, then goes through a chain of changes in which later expectations
 * depend on the rows and statuses left by earlier steps. The order of statements inside a test
 * therefore matters: a new row or status change in the middle shifts the counts and lists checked
 * further down.
 */
#include "db/request_queries.h"

#include <gtest/gtest.h>

#include <map>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class RequestQueriesTest : public testing::CatalogueDb {
 protected:
  // Files a request and returns its id, or 0 when the insert fails. The checks inside are
  // non-fatal, so a failed insert is reported and the test goes on with id 0, making later lookups
  // fail as well.
  int64_t ask(int64_t user, std::string_view type, int64_t tmdb, std::string_view seasons = "[]") {
    auto r = q_->create_request(ctx_, {.user_id = user,
                                       .media_type = type,
                                       .tmdb_id = tmdb,
                                       .title = "Title",
                                       .year = 1979,
                                       .seasons = seasons});
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      EXPECT_EQ(r->status, "pending");
    }
    return r ? r->id : 0;
  }
  // Reduces rows to their ids in the order the query gave them, so a comparison checks order as
  // well as membership. A failed result becomes an empty list, which still fails against a
  // non-empty expectation but would pass against an empty one.
  std::vector<int64_t> ids(const Result<std::vector<RequestRow>>& rows) {
    std::vector<int64_t> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(RequestQueriesTest, RequestsMoveAndListAsAskedFor) {
  const int64_t ada = person("ada");
  const int64_t bo = person("bo");
  const int64_t first = ask(ada, "movie", 348);
  // Two people may ask for the same title: this has the type and TMDB id of the first request and
  // still gets a row of its own.
  const int64_t second = ask(bo, "movie", 348);
  const int64_t show = ask(ada, "tv", 1399, "[1,2]");
  EXPECT_FALSE(q_->create_request(ctx_, {.user_id = ada, .media_type = "book", .title = "x"}))
      << "the table's media types only";

  auto got = q_->get_request(ctx_, show);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_name, "ada");
  EXPECT_EQ(got->seasons, "[1,2]");
  EXPECT_TRUE(q_->get_request(ctx_, 999).error().is(kNoRows));
  // Three requests were accepted, so the refused "book" one has left no row behind.
  EXPECT_EQ(*q_->count_pending_requests(ctx_), 3);

  ASSERT_TRUE(q_->create_integration(ctx_, {.kind = "radarr",
                                            .name = "R",
                                            .url = "http://app",
                                            .api_key = "k",
                                            .webhook_token = "t",
                                            .path_map = "[]",
                                            .targets = "[]"}));
  const int64_t radarr = q_->list_integrations(ctx_)->front().id;
  // The decision is recorded under bo, not the asker. The two status changes below must leave
  // decided_by and decided_at as this call set them.
  ASSERT_TRUE(q_->decide_request(ctx_, bo, first));
  // Stores a note and a connection first, so that the next call, which passes neither, has
  // something to clear and something to keep.
  ASSERT_TRUE(q_->set_request_status(ctx_, "failed", "Radarr said no", radarr, first));
  // Without a connection the stored one stays; without a note it empties.
  ASSERT_TRUE(q_->set_request_status(ctx_, "approved", std::nullopt, std::nullopt, first));
  got = q_->get_request(ctx_, first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "approved");
  EXPECT_FALSE(got->note);
  EXPECT_EQ(got->integration_id, radarr);
  EXPECT_EQ(got->decided_by, bo);
  EXPECT_TRUE(got->decided_at);
  EXPECT_FALSE(q_->set_request_status(ctx_, "lost", std::nullopt, std::nullopt, first))
      << "the six statuses only";

  // Takes bo's request out of the open list, the per-title list and the pending count checked
  // below.
  ASSERT_TRUE(q_->set_request_status(ctx_, "cancelled", std::nullopt, std::nullopt, second));
  ASSERT_TRUE(q_->set_request_seasons(ctx_, "[1,2,3]", show));
  EXPECT_EQ(q_->get_request(ctx_, show)->seasons, "[1,2,3]");

  // By now the first request is approved, the second cancelled and the show still pending, so open
  // covers approved as well as pending.
  EXPECT_EQ(ids(q_->list_open_requests(ctx_)), (std::vector<int64_t>{first, show}));
  EXPECT_EQ(ids(q_->list_requests_for_media(ctx_, "movie", 348)), (std::vector<int64_t>{first}))
      << "never a cancelled one";
  EXPECT_EQ(ids(q_->list_user_requests(ctx_, ada, 200)), (std::vector<int64_t>{show, first}))
      << "newest first";
  // The last argument caps the rows after ordering: with 1, the newest request remains and the
  // older one is dropped.
  EXPECT_EQ(ids(q_->list_user_requests(ctx_, ada, 1)), (std::vector<int64_t>{show}));
  // Of the three requests just the show is still pending, as one was approved and one cancelled.
  EXPECT_EQ(*q_->count_pending_requests(ctx_), 1);

  // The asker's account takes its requests along.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM users WHERE id = ?", ada));
  // Both requests that were open belong to ada, so an empty list shows that they went with her
  // account; bo's cancelled one would not be listed either way.
  EXPECT_TRUE(q_->list_open_requests(ctx_)->empty());
}

TEST_F(RequestQueriesTest, ProblemsResolveOnce) {
  const int64_t ada = person("ada");
  const int64_t bo = person("bo");
  auto made = q_->create_problem(ctx_, {.user_id = ada,
                                        .item_type = "movie",
                                        .item_id = 7,
                                        .kind = "audio",
                                        .note = "no sound",
                                        .details = "a.mkv · AAC"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->status, "open");
  // No media file was named on creation, so the field comes back empty rather than as 0.
  EXPECT_FALSE(made->media_file_id);
  EXPECT_FALSE(q_->create_problem(ctx_, {.user_id = ada,
                                         .item_type = "movie",
                                         .item_id = 7,
                                         .kind = "smell",
                                         .note = "",
                                         .details = ""}))
      << "the four kinds only";
  auto open = q_->list_open_problems(ctx_);
  ASSERT_TRUE(open);
  // A single row also shows that the refused "smell" problem was not stored.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().user_name, "ada");
  EXPECT_EQ(*q_->count_open_problems(ctx_), 1);

  // The result is the number of rows changed: 1 for an open problem, 0 for one already resolved
  // and 0 for an unknown id. The last two are successes with a zero count, not errors, so a caller
  // has to look at the number.
  EXPECT_EQ(*q_->resolve_problem(ctx_, bo, made->id), 1);
  EXPECT_EQ(*q_->resolve_problem(ctx_, ada, made->id), 0) << "resolved already";
  EXPECT_EQ(*q_->resolve_problem(ctx_, ada, 999), 0);
  auto who =
      q_->query_one<int64_t>(ctx_, "SELECT resolved_by FROM problems WHERE id = ?", made->id);
  // Ada's later attempt must not overwrite bo. A failed read turns into 0 here and shows up as a
  // mismatch.
  EXPECT_EQ(who.value_or(0), bo) << "the first resolution stands";
  EXPECT_EQ(*q_->count_open_problems(ctx_), 0);
}

TEST_F(RequestQueriesTest, TitlesByTmdbCountOnlyPresentFiles) {
  // Two movie libraries are needed because the same TMDB id is stored once in each of them below.
  const int64_t movies = library("movie", "/m");
  const int64_t other = library("movie", "/m2");
  const int64_t tv = library("tv", "/t");
  // Alien: a copy whose only file is missing, then a copy with a file.
  const Movie gone = movie(movies, 348, "Alien");
  const MediaFile lost = file(movies, "/m/alien.mkv");
  link_movie(lost.id, gone.id);
  set_missing(lost.id);
  // The movie row and its file link both exist, but with its one file marked missing the title
  // counts as not held.
  EXPECT_TRUE(q_->get_library_movie_by_tmdb(ctx_, 348).error().is(kNoRows));
  EXPECT_EQ(*q_->count_present_movie_files_by_tmdb(ctx_, 348), 0);
  const Movie held = movie_with_file(other, 348, "Alien");
  auto found = q_->get_library_movie_by_tmdb(ctx_, 348);
  ASSERT_TRUE(found);
  // Both copies carry TMDB id 348; the lookup has to pass over the one without a present file,
  // although it was added first.
  EXPECT_EQ(found->id, held.id);
  EXPECT_EQ(found->library_id, other);
  EXPECT_EQ(*q_->count_present_movie_files_by_tmdb(ctx_, 348), 1);

  // A show with a present file in season 1 only.
  const Show dt = show(tv, 1399, "Dragon Throne");
  const Season s1 = season(dt.id, 1);
  const Season s2 = season(dt.id, 2);
  // With 2026-03-05 as the day asked about, season 1 has two aired episodes: the one from the day
  // before and the one from the day itself. The episode of 03-06 and the undated one do not count.
  const Episode e1 = episode(s1, 1, "", "2026-03-04");
  const Episode e2 = episode(s1, 2, "", "2026-03-05");  // airs on the day asked about
  episode(s1, 3, "", "2026-03-06");                     // the day after
  episode(s1, 4);                                       // no air date
  // Aired long before the day asked about but without a file, so season 2 gets an aired count of 1
  // and an available count of 0.
  episode(s2, 1, "", "2026-01-01");
  link_episode(e1.id, file(tv, "/t/dt/s01e01.mkv").id);
  link_episode(e2.id, file(tv, "/t/dt/s01e02.mkv").id);
  // An episode named only after a file never counts as available.
  const Episode named = episode(s2, 9);
  // The flag is set by direct SQL. The episode then gets a present file, so the flag alone keeps
  // it out of the available count.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET file_named = 1 WHERE id = ?", named.id));
  link_episode(named.id, file(tv, "/t/dt/s02e09.mkv").id);

  auto show_found = q_->get_library_show_by_tmdb(ctx_, 1399);
  ASSERT_TRUE(show_found);
  EXPECT_EQ(show_found->id, dt.id);
  auto rows = q_->list_season_availability_by_tmdb(ctx_, std::string_view("2026-03-05"), 1399);
  ASSERT_TRUE(rows);
  std::map<int64_t, SeasonAvailability> by;
  for (const auto& r : *rows) by[r.number] = r;
  // Checked before the lookups, since operator[] on a map would quietly add a zeroed entry for a
  // season that is absent.
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by[1].available_count, 2);
  EXPECT_EQ(by[1].aired_count, 2);
  EXPECT_EQ(by[2].available_count, 0);
  EXPECT_EQ(by[2].aired_count, 1);
  // Without a day nothing can be said to have aired, so each season reports 0, even those with
  // dated episodes.
  auto undated = q_->list_season_availability_by_tmdb(ctx_, std::nullopt, 1399);
  ASSERT_TRUE(undated);
  for (const auto& r : *undated) EXPECT_EQ(r.aired_count, 0) << r.number;

  // Copies by id across libraries; none for an empty list.
  const Movie first = movie_with_file(movies, 679, "Aliens");
  // One list mixes movie and show ids on purpose: the movie query must ignore 1399 and the show
  // query must ignore 348 and 679.
  const std::vector<int64_t> ids = {348, 679, 1399};
  auto copies = q_->list_library_movie_copies_by_tmdb(ctx_, ids);
  ASSERT_TRUE(copies);
  // Three movie rows match these ids, but the copy of 348 whose file is missing is left out.
  ASSERT_EQ(copies->size(), 2u);
  // Copies come in ascending row id, whatever the order of the ids asked for; min and max keep the
  // check free of which row was made first.
  EXPECT_EQ((*copies)[0].id, std::min(held.id, first.id));
  EXPECT_EQ((*copies)[1].id, std::max(held.id, first.id));
  auto shows = q_->list_library_show_copies_by_tmdb(ctx_, ids);
  ASSERT_TRUE(shows);
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ((*shows)[0].tmdb_id, 1399);
  auto none = q_->list_library_movie_copies_by_tmdb(ctx_, std::span<const int64_t>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vc::db
