#include "db/request_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class RequestQueriesTest : public testing::CatalogueDb {
 protected:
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
  const int64_t second = ask(bo, "movie", 348);
  const int64_t show = ask(ada, "tv", 1399, "[1,2]");
  EXPECT_FALSE(q_->create_request(ctx_, {.user_id = ada, .media_type = "book", .title = "x"}))
      << "the table's media types only";

  auto got = q_->get_request(ctx_, show);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_name, "ada");
  EXPECT_EQ(got->seasons, "[1,2]");
  EXPECT_TRUE(q_->get_request(ctx_, 999).error().is(kNoRows));
  EXPECT_EQ(*q_->count_pending_requests(ctx_), 3);

  ASSERT_TRUE(q_->create_integration(ctx_, {.kind = "radarr",
                                            .name = "R",
                                            .url = "http://app",
                                            .api_key = "k",
                                            .webhook_token = "t",
                                            .path_map = "[]",
                                            .targets = "[]"}));
  const int64_t radarr = q_->list_integrations(ctx_)->front().id;
  ASSERT_TRUE(q_->decide_request(ctx_, bo, first));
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

  ASSERT_TRUE(q_->set_request_status(ctx_, "cancelled", std::nullopt, std::nullopt, second));
  ASSERT_TRUE(q_->set_request_seasons(ctx_, "[1,2,3]", show));
  EXPECT_EQ(q_->get_request(ctx_, show)->seasons, "[1,2,3]");

  EXPECT_EQ(ids(q_->list_open_requests(ctx_)), (std::vector<int64_t>{first, show}));
  EXPECT_EQ(ids(q_->list_requests_for_media(ctx_, "movie", 348)), (std::vector<int64_t>{first}))
      << "never a cancelled one";
  EXPECT_EQ(ids(q_->list_user_requests(ctx_, ada, 200)), (std::vector<int64_t>{show, first}))
      << "newest first";
  EXPECT_EQ(ids(q_->list_user_requests(ctx_, ada, 1)), (std::vector<int64_t>{show}));
  EXPECT_EQ(*q_->count_pending_requests(ctx_), 1);

  // The asker's account takes its requests along.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM users WHERE id = ?", ada));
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
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().user_name, "ada");
  EXPECT_EQ(*q_->count_open_problems(ctx_), 1);

  EXPECT_EQ(*q_->resolve_problem(ctx_, bo, made->id), 1);
  EXPECT_EQ(*q_->resolve_problem(ctx_, ada, made->id), 0) << "resolved already";
  EXPECT_EQ(*q_->resolve_problem(ctx_, ada, 999), 0);
  auto who =
      q_->query_one<int64_t>(ctx_, "SELECT resolved_by FROM problems WHERE id = ?", made->id);
  EXPECT_EQ(who.value_or(0), bo) << "the first resolution stands";
  EXPECT_EQ(*q_->count_open_problems(ctx_), 0);
}

}  // namespace
}  // namespace vc::db
