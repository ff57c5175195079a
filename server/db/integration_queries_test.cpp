/*
 * Runs the create, list, update, get and delete statements of the integrations table against the
 * test catalogue database, using the q_ and ctx_ that the fixture inherits. The one test is a
 * single sequence: later steps reuse the ids of the rows added first, so the order of its steps
 * matters.
 */
#include "db/integration_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class IntegrationQueriesTest : public testing::CatalogueDb {};

TEST_F(IntegrationQueriesTest, RowsRoundTripInTheirOrder) {
  auto add = [&](std::string_view kind, std::string_view name) {
    auto row = q_->create_integration(ctx_, {.kind = kind,
                                             .name = name,
                                             .url = "http://app",
                                             .api_key = "sealed-key",
                                             .webhook_token = "sealed-token",
                                             .path_map = "[]",
                                             .targets = "[]"});
    EXPECT_TRUE(row) << row.error().message();
    // A failed insert gives id 0 here, so the expectation above reports it and the error result is
    // not dereferenced.
    return row ? row->id : 0;
  };
  const int64_t b = add("sonarr", "B");
  const int64_t a = add("sonarr", "A");
  const int64_t r = add("radarr", "Z");
  EXPECT_FALSE(q_->create_integration(ctx_, {.kind = "lidarr",
                                             .name = "x",
                                             .url = "u",
                                             .api_key = "k",
                                             .webhook_token = "t",
                                             .path_map = "[]",
                                             .targets = "[]"}))
      << "the table's kinds only";

  auto all = q_->list_integrations(ctx_);
  ASSERT_TRUE(all);
  std::vector<int64_t> ids;
  for (const auto& row : *all) ids.push_back(row.id);
  // Kind sorts radarr's Z before both sonarr rows, then name sorts A before B, although B was
  // inserted first and Z last. A listing in insertion order would give b, a, r and fail.
  EXPECT_EQ(ids, (std::vector<int64_t>{r, a, b}));

  auto changed = q_->update_integration(ctx_, a,
                                        {.name = "A2",
                                         .url = "http://other",
                                         .api_key = "sealed-2",
                                         .path_map = R"([{"from":"/a","to":"/b"}])",
                                         .targets = "[]"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->name, "A2");
  EXPECT_EQ(changed->kind, "sonarr");
  EXPECT_EQ(changed->webhook_token, "sealed-token") << "the token never changes";
  EXPECT_EQ(q_->get_integration(ctx_, a)->api_key, "sealed-2");
  // An update whose id matches no row must report kNoRows, not succeed with nothing changed.
  EXPECT_TRUE(q_->update_integration(ctx_, 999, {}).error().is(kNoRows));

  ASSERT_TRUE(q_->delete_integration(ctx_, a));
  // The same id is deleted a second time, so this call finds no row left.
  EXPECT_TRUE(q_->delete_integration(ctx_, a)) << "a missing id is no error";
  EXPECT_TRUE(q_->get_integration(ctx_, a).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
