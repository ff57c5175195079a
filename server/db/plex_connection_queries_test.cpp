/*
 * Runs the connection statements against a catalogue test database and reads rows back to see what
 * each call changed. The first test follows one row's generation through advances, clears and
 * reconnects; the second replaces links inside a transaction; the third looks up local titles by
 * outside ids. A refused update shows as a count of 0 or an untouched row, a refused insert as a
 * failed result.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class PlexConnectionStatements : public testing::CatalogueDb {
 protected:
  // Owner 42 and the reference of 32 letters a are what a later reconnect and clear must name to
  // take effect. A failed insert is recorded and gives an empty row with id 0.
  PlexConnection insert(std::string machine = "m1", std::string ref = std::string(32, 'a')) {
    auto row = q_->insert_plex_connection(ctx_, {.machine_identifier = machine,
                                                 .name = "Den",
                                                 .origin = "http://10.0.0.2:32400",
                                                 .credential_ref = ref,
                                                 .owner_plex_id = 42,
                                                 .history_capability = "unknown"});
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : PlexConnection{};
  }
  int64_t generation(int64_t id) { return q_->get_plex_connection(ctx_, id)->generation; }
};

TEST_F(PlexConnectionStatements, GenerationsOnlyMoveUnderTheirConditions) {
  auto row = insert();
  EXPECT_EQ(row.generation, 1);
  EXPECT_EQ(row.source_epoch, "");  // drawn by the schema after the insert
  EXPECT_EQ(q_->get_plex_connection(ctx_, row.id)->source_epoch.size(), 32u);

  EXPECT_EQ(*q_->advance_plex_generation(ctx_, row.id, 1), 1);
  // The row is at 2 by now, so expecting 1 again matches nothing: a stale caller gets a count of
  // 0, not an error.
  EXPECT_EQ(*q_->advance_plex_generation(ctx_, row.id, 1), 0);
  EXPECT_EQ(generation(row.id), 2);

  // A reconnect by another owner changes nothing.
  ReconnectPlexConnectionParams p{.name = "New",
                                  .origin = "http://10.0.0.3:32400",
                                  .credential_ref = std::string(32, 'b'),
                                  .history_capability = "available",
                                  .id = row.id,
                                  .owner_plex_id = 7};
  EXPECT_EQ(*q_->reconnect_plex_connection(ctx_, p), 0);
  EXPECT_EQ(q_->get_plex_connection(ctx_, row.id)->name, "Den");

  // A clear naming another reference changes nothing, not even the problem.
  ASSERT_TRUE(q_->clear_plex_credential(ctx_, "authorization_lost", row.id, std::string(32, 'c')));
  auto kept = *q_->get_plex_connection(ctx_, row.id);
  EXPECT_EQ(kept.problem, "");
  EXPECT_EQ(kept.generation, 2);
  // Naming the stored reference empties it, sets the problem and takes the generation from 2 to 3.
  ASSERT_TRUE(q_->clear_plex_credential(ctx_, "authorization_lost", row.id, std::string(32, 'a')));
  auto lost = *q_->get_plex_connection(ctx_, row.id);
  EXPECT_FALSE(lost.credential_ref.has_value());
  EXPECT_EQ(lost.problem, "authorization_lost");
  EXPECT_EQ(lost.generation, 3);
  EXPECT_TRUE(q_->list_plex_credential_refs(ctx_)->empty());

  // With just the owner changed to the stored 42 the same parameters pass, which pins the earlier
  // refusal on the owner. The reconnect also clears the problem and moves the generation from 3 to
  // 4.
  p.owner_plex_id = 42;
  EXPECT_EQ(*q_->reconnect_plex_connection(ctx_, p), 1);
  auto back = *q_->get_plex_connection(ctx_, row.id);
  EXPECT_EQ(back.problem, "");
  EXPECT_EQ(back.generation, 4);
  EXPECT_EQ(back.credential_ref, std::string(32, 'b'));
}

TEST_F(PlexConnectionStatements, ReplacingLinksRaisesTheGenerationPerDeletedLink) {
  auto row = insert();
  const int64_t a = person("a"), b = person("b");
  const int64_t films = library("movie", "/films"), tv = library("tv", "/tv");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET generation = 5, sync_enabled = 1"));
  ASSERT_TRUE(q_->insert_plex_user_link(ctx_, {row.id, 1001, "owner", 1, a}));
  ASSERT_TRUE(q_->insert_plex_user_link(ctx_, {row.id, 1004, "account", std::nullopt, b}));
  ASSERT_TRUE(q_->insert_plex_library_link(ctx_, {row.id, 2, "uuid-2", tv}));
  auto libs = *q_->list_plex_library_links(ctx_, row.id);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].library_type, "tv");

  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // The check comes first, so a stale save leaves before it deletes a link. That 5 still matches
    // also shows that the three link inserts above did not raise the generation.
    if (*tx.advance_plex_generation(ctx_, row.id, 5) != 1)
      return fail(ErrorKind::Conflict, "stale");
    TRY(tx.delete_plex_user_links(ctx_, row.id));
    TRY(tx.delete_plex_library_links(ctx_, row.id));
    return tx.insert_plex_library_link(ctx_, {row.id, 1, "uuid-1", films});
  }));
  auto after = *q_->get_plex_connection(ctx_, row.id);
  // 5, plus 1 for the advance, 2 for the deleted people links and 1 for the deleted library link,
  // makes 9; the insert adds nothing.
  EXPECT_EQ(after.generation, 9);
  EXPECT_EQ(after.sync_enabled, 0);
  // A second link of one account, or of one section, breaks the schema.
  ASSERT_TRUE(q_->insert_plex_user_link(ctx_, {row.id, 1001, "owner", 1, a}));
  EXPECT_FALSE(q_->insert_plex_user_link(ctx_, {row.id, 1002, "managed", std::nullopt, a}));
  EXPECT_FALSE(q_->insert_plex_library_link(ctx_, {row.id, 1, "uuid-1", tv}));
  // Person b lost the link to 1004 in the transaction and is free again, so the kind is what gets
  // refused here.
  EXPECT_FALSE(q_->insert_plex_user_link(ctx_, {row.id, 1003, "guest", std::nullopt, b}));
}

TEST_F(PlexConnectionStatements, LocalTitlesForPlexItems) {
  const int64_t films = library("movie", "/films"), other = library("movie", "/other");
  auto alien = movie(films, 348, "Alien");
  movie(films, 349, "Alien again");
  movie(other, 350, "Elsewhere");
  // All three films share one IMDb id, one of them in the other library, so the look-up must
  // return several rows yet keep to its library.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE movies SET imdb_id = 'tt0078748' WHERE tmdb_id IN (348, 349, 350)"));
  EXPECT_EQ(*q_->match_movie_by_tmdb(ctx_, films, 348), std::vector<int64_t>{alien.id});
  EXPECT_TRUE(q_->match_movie_by_tmdb(ctx_, other, 348)->empty());
  auto by_imdb = *q_->match_movies_by_imdb(ctx_, films, "tt0078748");
  ASSERT_EQ(by_imdb.size(), 2u);
  // The sum, 697, is the same in either order, so the test does not depend on sorting.
  EXPECT_EQ(by_imdb[0].tmdb_id + by_imdb[1].tmdb_id, 348 + 349);
  const int64_t tv = library("tv", "/tv");
  auto s = show(tv, 1399, "Dragon Throne");
  auto s1 = season(s.id, 1);
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO episodes (season_id, show_id, number, title, air_date) "
                       "VALUES (?, ?, 1, 'One', '2011-04-17'), (?, ?, 2, 'Two', NULL)",
                       s1.id, s.id, s1.id, s.id));
  auto one = *q_->match_episode(ctx_, tv, 1399, 1, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].air_date, "2011-04-17");
  auto two = *q_->match_episode(ctx_, tv, 1399, 1, 2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_FALSE(two[0].air_date.has_value());
  EXPECT_TRUE(q_->match_episode(ctx_, tv, 1399, 2, 1)->empty());
}

}  // namespace
}  // namespace vc::db
