/*
 * Runs the match queries against the catalogue test database and checks which rows they pick. The
 * table-driven tests first store one file or movie per case, keep the new ids in case order, then
 * run each list once and compare membership by index. The file_named test instead walks one show
 * through its whole life, where every step relies on the state left by the one before. ASSERT
 * guards the set-up steps and EXPECT the results.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class MatchQueriesTest : public testing::CatalogueDb {
 protected:
  static bool has(const std::vector<MediaFile>& files, int64_t id) {
    return std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.id == id; });
  }
};

// Puts the same files before all the work lists, so a change to one list's conditions shows up
// next to the others.
TEST_F(MatchQueriesTest, WorkListsTakeTheRightFiles) {
  const int64_t lib = library("movie", "/m");
  // The last flags before recording are the expected answers, one per query. The locked and
  // ignored rows show the differences best: a locked unmatched file is counted and shown but not
  // tried again, while an ignored one is just shown.
  struct Case {
    const char* name;
    const char* status;
    int locked, ignored;
    bool missing, trailer;
    bool counted, needing, pending, rematch;
    bool recording = false;  // the recorder wrote it
  };
  // A recording is still looked up, but never counted nor listed as a file
  // to match by hand, whatever its state.
  static const Case kCases[] = {
      {"pending", "pending", 0, 0, false, false, true, true, true, true},
      {"unmatched", "unmatched", 0, 0, false, false, true, true, false, true},
      {"locked unmatched", "unmatched", 1, 0, false, false, true, true, false, false},
      {"ignored unmatched", "unmatched", 0, 1, false, false, false, true, false, false},
      {"matched", "matched", 0, 0, false, false, false, false, false, false},
      {"missing", "failed", 0, 0, true, false, false, false, false, false},
      {"trailer", "pending", 0, 0, false, true, false, false, false, false},
      {"pending recording", "pending", 0, 0, false, false, false, false, true, true, true},
      {"unmatched recording", "unmatched", 0, 0, false, false, false, false, false, true, true},
      {"failed recording", "failed", 0, 0, false, false, false, false, false, true, true},
  };
  // Filled in the order of kCases, so ids[i] belongs to kCases[i]; the index checks below depend
  // on it.
  std::vector<int64_t> ids;
  for (const auto& c : kCases) {
    const MediaFile f = file(lib, fmt::format("/m/{}.mkv", c.name));
    ids.push_back(f.id);
    // Must come before set_media_file_match, because set_media_file_extra resets the state to
    // pending and drops the lock.
    if (c.trailer) {
      ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", f.id));
    }
    ASSERT_TRUE(
        q_->set_media_file_match(ctx_, MediaFileMatch{c.status, {}, {}, {}, {}, c.locked}, f.id));
    ASSERT_TRUE(q_->set_media_file_ignored(ctx_, c.ignored, f.id));
    // Comes last among the changes to the file, so the missing row differs from a plain failed one
    // in its presence alone.
    if (c.missing) set_missing(f.id);
    if (c.recording) {
      // Written as raw SQL with media_file_id pointing at the file, which is what makes the file a
      // recording for the queries. The case name serves as the id and so must differ between
      // cases.
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, "
                           "start_at, end_at, priority, state, section, path, media_file_id, "
                           "data, created_at, updated_at) VALUES (?, 's', 'c', '2.1', 1, 2, 0, "
                           "'done', 'done', ?, ?, '{}', 1, 1)",
                           c.name, f.path, f.id));
    }
  }
  // The rows are grouped by library and state, so their sum is what can be compared with the
  // flags. The first three cases are counted, which makes the expected total 3.
  const auto counts = *q_->count_media_files_by_match(ctx_);
  int64_t counted = 0;
  for (const auto& r : counts) counted += r.count;
  const auto needing = *q_->list_files_needing_match(ctx_, lib);
  const auto pending = *q_->list_pending_matches(ctx_, lib);
  const auto rematch = *q_->list_files_to_rematch(ctx_, lib);
  int64_t want_counted = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // Names the case in a failure message, as the line number is the same for each turn of the
    // loop.
    SCOPED_TRACE(c.name);
    want_counted += c.counted;
    const bool in_needing =
        std::any_of(needing.begin(), needing.end(), [&](const auto& r) { return r.id == ids[i]; });
    EXPECT_EQ(in_needing, c.needing);
    EXPECT_EQ(has(pending, ids[i]), c.pending);
    EXPECT_EQ(has(rematch, ids[i]), c.rematch);
  }
  EXPECT_EQ(counted, want_counted);

  // A note is left only on a file still pending.
  ASSERT_TRUE(q_->note_pending_match(ctx_, "busy", ids[0]));
  // ids[4] is the matched file. The call still succeeds, because an UPDATE that hits no row is no
  // error, so the check has to read the file back.
  ASSERT_TRUE(q_->note_pending_match(ctx_, "busy", ids[4]));
  EXPECT_EQ(q_->get_media_file(ctx_, ids[0])->match_error, "busy");
  EXPECT_FALSE(q_->get_media_file(ctx_, ids[4])->match_error.has_value());
}

// Follows two file_named episodes of one season until both are gone, next to a TMDB season that
// must survive each step.
TEST_F(MatchQueriesTest, FileNamedEpisodesComeAndGo) {
  const int64_t lib = library("tv", "/tv");
  const Show s = show(lib, 1, "Show");
  const Season tmdb_season = season(s.id, 1);
  ASSERT_TRUE(q_->insert_file_named_season(ctx_, s.id, 1, "Season 1"));  // TMDB's stays
  EXPECT_EQ(q_->get_season_by_number(ctx_, s.id, 1)->file_named, 0);
  EXPECT_EQ(q_->get_season_by_number(ctx_, s.id, 1)->name, tmdb_season.name);
  // Season 5 is free, so this insert does add a row, unlike the one for season 1.
  ASSERT_TRUE(q_->insert_file_named_season(ctx_, s.id, 5, "Season 5"));
  const Season named = *q_->get_season_by_number(ctx_, s.id, 5);
  ASSERT_TRUE(q_->insert_file_named_episode(ctx_, named.id, s.id, 1, "E1"));
  ASSERT_TRUE(q_->insert_file_named_episode(ctx_, named.id, s.id, 2, "E2"));
  const Episode kept = *q_->get_episode_by_number(ctx_, named.id, 1);
  const Episode lost = *q_->get_episode_by_number(ctx_, named.id, 2);
  // Both episodes get a link, one to a file that then goes missing and one to a present file, so
  // that the later steps can take the links away one at a time.
  const MediaFile gone = file(lib, "/tv/gone.mkv");
  link_episode(kept.id, gone.id);
  set_missing(gone.id);  // a missing file still holds its episode
  const MediaFile f = file(lib, "/tv/f.mkv");
  link_episode(lost.id, f.id);
  EXPECT_EQ(*q_->list_file_named_episodes_for_file(ctx_, f.id), std::vector<int64_t>{lost.id});

  // Leaves lost without a file, while kept still has its link to the missing one. Of the two ids
  // passed below, just lost may come back.
  ASSERT_TRUE(q_->delete_episode_files_for_file(ctx_, f.id));
  const int64_t both[] = {kept.id, lost.id};
  auto fileless = *q_->list_fileless_file_named_episodes(ctx_, both);
  ASSERT_EQ(fileless.size(), 1u);
  EXPECT_EQ(fileless[0].id, lost.id);
  // An empty id list has to give an empty result, not an SQL error or every fileless episode.
  EXPECT_TRUE(q_->list_fileless_file_named_episodes(ctx_, {})->empty());
  const int64_t tmdb_ids[] = {tmdb_season.id};
  // This season has no episodes, so file_named = 0 is the one thing that saves it.
  ASSERT_TRUE(q_->delete_empty_file_named_seasons(ctx_, tmdb_ids));
  EXPECT_TRUE(q_->get_season(ctx_, tmdb_season.id).has_value());  // TMDB's season is never swept

  // Sweeps lost and returns 1. The season sweep then returns 0, and both return 1 once the link to
  // the missing file is gone too.
  EXPECT_EQ(*q_->sweep_file_named_episodes(ctx_, lib), 1);
  EXPECT_EQ(*q_->sweep_file_named_seasons(ctx_, lib), 0);  // kept still holds the season
  ASSERT_TRUE(q_->delete_episode_files_for_file(ctx_, gone.id));
  EXPECT_EQ(*q_->sweep_file_named_episodes(ctx_, lib), 1);
  EXPECT_EQ(*q_->sweep_file_named_seasons(ctx_, lib), 1);
  EXPECT_TRUE(q_->get_season(ctx_, named.id).error().is(kNoRows));
}

TEST_F(MatchQueriesTest, OverridesRatingsAndTrailers) {
  const int64_t lib = library("movie", "/m");
  ASSERT_TRUE(q_->upsert_match_override(ctx_, lib, "Folder", 1));
  // Sets the time far back so that the renewed one is sure to differ, even if both upserts fall in
  // the same millisecond.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE match_overrides SET created_at = '2001-01-01T00:00:00.000Z'"));
  ASSERT_TRUE(q_->upsert_match_override(ctx_, lib, "Folder", 2));
  EXPECT_EQ(*q_->get_match_override(ctx_, lib, "Folder"), 2);
  // The same folder in other letter case is another key.
  EXPECT_TRUE(q_->get_match_override(ctx_, lib, "folder").error().is(kNoRows));
  auto overrides = *q_->list_match_overrides(ctx_, lib);
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_NE(overrides[0].created_at, "2001-01-01T00:00:00.000Z");

  struct Case {
    const char* title;
    std::optional<std::string> release;
    std::optional<std::string> checked;
    bool missing;
    bool listed;
  };
  // The refresher's values: checked before 30 days back, or released within
  // six months and checked before 7 days back.
  const Case k_cases[] = {
      {"recent release checked 10 days ago", "2026-01-05", "2026-02-25T00:00:00.000Z", false, true},
      {"old release checked 10 days ago", "2024-03-01", "2026-02-25T00:00:00.000Z", false, false},
      {"never checked", std::nullopt, std::nullopt, false, true},
      {"never checked, file missing", std::nullopt, std::nullopt, true, false},
      {"checked long ago", "2020-01-01", "2025-01-01T00:00:00.000Z", false, true},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const auto& c : k_cases) {
    const Movie m = movie_with_file(lib, ++n, c.title);
    ids.push_back(m.id);
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET release_date = ? WHERE id = ?", c.release, m.id));
    ASSERT_TRUE(q_->set_movie_trailers(ctx_, "[]", c.checked, m.id));
    // movie_with_file gave the movie its file, so marking that one missing takes away the present
    // file the trailer list asks for.
    if (c.missing) set_missing(q_->list_movie_files(ctx_, m.id)->front().id);
  }
  // The limit of 10 is above the number of cases, so no movie is left out because of it.
  const auto listed = *q_->list_movies_for_trailers(ctx_, "2026-02-05T00:00:00.000Z", "2025-09-07",
                                                    "2026-02-28T00:00:00.000Z", 10);
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    SCOPED_TRACE(k_cases[i].title);
    const bool got =
        std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.id == ids[i]; });
    EXPECT_EQ(got, k_cases[i].listed);
  }
  // Stops the test here if nothing was listed, since front() on an empty vector is undefined.
  ASSERT_FALSE(listed.empty());
  // ids[2] and ids[3] were both never checked, but the file of ids[3] is missing, so ids[2] is the
  // one that can lead.
  EXPECT_EQ(listed.front().id, ids[2]);  // never checked first

  ASSERT_TRUE(q_->set_movie_content_rating(ctx_, "", ids[0]));
  ASSERT_TRUE(q_->set_movie_content_rating(ctx_, "PG", ids[1]));
  // Two of the five movies now hold a rating that is not NULL, which leaves three.
  EXPECT_EQ(q_->list_movies_without_content_rating(ctx_, lib)->size(), std::size(k_cases) - 2);
  EXPECT_EQ(*q_->count_movie_watch_states(ctx_, ids[0]), 0);
}

}  // namespace
}  // namespace vc::db
