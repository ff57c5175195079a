/*
 * Checks the read of a file's match state against a real change of that state: one file is read
 * while still pending, then matched, locked and marked missing, and read again.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class MatchChangeQueriesTest : public testing::CatalogueDb {};

TEST_F(MatchChangeQueriesTest, FileMatchStateFollowsTheMatchWritten) {
  const int64_t lib = library("movie", "/films");
  const MediaFile f = file(lib, "/films/Alien (1979)/Alien.mkv");
  ASSERT_TRUE(q_->update_media_file_parsed(ctx_, R"({"title":"Alien"})", f.id));

  // Read before any match is written, so storing the parsed name alone must leave the file
  // pending, unlocked and without a movie.
  auto before = q_->get_file_match_state(ctx_, f.id);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->id, f.id);
  EXPECT_EQ(before->library_id, lib);
  EXPECT_EQ(before->path, "/films/Alien (1979)/Alien.mkv");
  EXPECT_EQ(before->parsed, R"({"title":"Alien"})");
  EXPECT_EQ(before->status, "present");
  EXPECT_EQ(before->match_status, "pending");
  EXPECT_EQ(before->match_locked, 0);
  EXPECT_EQ(before->movie_id, std::nullopt);

  const Movie m = movie(lib, 348, "Alien");
  ASSERT_TRUE(q_->set_media_file_match(ctx_,
                                       {.match_status = "matched",
                                        .movie_id = m.id,
                                        .matched_at = "2026-03-01T00:00:00.000Z",
                                        .match_locked = 1},
                                       f.id));
  // Presence and match are separate: a file that goes missing must still report its match, lock
  // and movie.
  set_missing(f.id);
  const auto after = *q_->get_file_match_state(ctx_, f.id);
  EXPECT_EQ(after.status, "missing");
  EXPECT_EQ(after.match_status, "matched");
  EXPECT_EQ(after.match_locked, 1);
  EXPECT_EQ(after.movie_id, m.id);

  // The test adds a single file, so an id 100 past it belongs to none and must give an error, not
  // a default row.
  EXPECT_TRUE(q_->get_file_match_state(ctx_, f.id + 100).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
