/*
 * Checks the track statements through the query object of the catalogue test database. One test
 * follows a choice from a file to a show, one covers which timings are accepted, listed and
 * deleted, and one stores a downloaded subtitle and asks what a file is. Several checks lean on
 * rows left by earlier lines, so the order within a test matters.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class TrackQueriesTest : public testing::CatalogueDb {};

TEST_F(TrackQueriesTest, TrackChoiceThroughTheSmallestEpisode) {
  const int64_t lib = library("tv", "/tv");
  const Show a = show(lib, 100, "A"), b = show(lib, 200, "B");
  const Episode ea = episode(season(a.id, 1), 1), eb = episode(season(b.id, 1), 1);
  const MediaFile f = file(lib, "/tv/crossover.mkv");
  // One file belongs to episodes of two shows. B is linked first, so that link order cannot pass
  // for episode order.
  link_episode(eb.id, f.id);
  link_episode(ea.id, f.id);
  const int64_t ann = person("ann");
  EXPECT_TRUE(q_->get_show_track_choice_for_file(ctx_, ann, f.id).error().is(kNoRows));
  // Only show B has a choice now, so it must be found whichever episode has the smaller id.
  ASSERT_TRUE(q_->set_show_track_choice(ctx_, ann, 200, "de", std::nullopt, 1, "t1"));
  EXPECT_EQ(q_->get_show_track_choice_for_file(ctx_, ann, f.id)->audio_language, "de");
  ASSERT_TRUE(q_->set_show_track_choice(ctx_, ann, 100, "en", "fr", 0, "t2"));
  auto choice = *q_->get_show_track_choice_for_file(ctx_, ann, f.id);
  // Both shows have a choice from here on, and the smaller episode id decides. The ids are
  // compared so that the test assumes nothing about how they are given out.
  EXPECT_EQ(choice.audio_language, ea.id < eb.id ? "en" : "de");

  ASSERT_TRUE(q_->set_show_track_choice(ctx_, ann, 100, std::nullopt, "fr", 0, "t3"));
  auto row = *q_->get_show_track_choice(ctx_, ann, 100);
  EXPECT_FALSE(row.audio_language.has_value());  // an absent value is stored as absent
  EXPECT_EQ(row.updated_at, "t3");
  ASSERT_TRUE(q_->delete_show_track_choice(ctx_, ann, 100));
  EXPECT_TRUE(q_->get_show_track_choice(ctx_, ann, 100).error().is(kNoRows));
}

TEST_F(TrackQueriesTest, SubtitleTimings) {
  const int64_t lib = library("movie", "/m");
  const MediaFile f = file(lib, "/m/a.mkv");
  const int64_t ann = person("ann");
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f.id, "s:0", 0, 100));  // a person's 0 is kept
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, std::nullopt, f.id, "s:0", 500, 100));
  EXPECT_FALSE(q_->insert_subtitle_timing(ctx_, std::nullopt, f.id, "s:1", 0, 100));  // shared 0
  // Track "s:1" has no stored row, so the refusal comes from the value and not from a duplicate.
  EXPECT_FALSE(q_->insert_subtitle_timing(ctx_, ann, f.id, "s:1", 60001, 100));
  EXPECT_FALSE(q_->insert_subtitle_timing(ctx_, ann, f.id, "s:0", 5, 100));  // duplicate

  struct Case {
    const char* name;
    int64_t size;
    std::optional<int64_t> user;
    size_t rows;
  };
  // Both stored rows are for "s:0" at size 100. Ann sees hers and the shared one, no person sees
  // just the shared one, and size 999 matches neither.
  const Case k_cases[] = {{"own and shared", 100, ann, 2},
                          {"shared only", 100, std::nullopt, 1},
                          {"another size", 999, ann, 0}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q_->list_subtitle_timings(ctx_, f.id, c.size, c.user)->size(), c.rows);
  }
  ASSERT_TRUE(q_->delete_subtitle_timing(ctx_, f.id, "s:0", std::nullopt));
  EXPECT_EQ(q_->list_subtitle_timings(ctx_, f.id, 100, ann)->size(), 2u);  // nothing deleted
  ASSERT_TRUE(q_->delete_shared_subtitle_timing(ctx_, f.id, "s:0"));
  // The shared row went first, so this removes Ann's own and leaves the list empty.
  ASSERT_TRUE(q_->delete_subtitle_timing(ctx_, f.id, "s:0", ann));
  EXPECT_TRUE(q_->list_subtitle_timings(ctx_, f.id, 100, ann)->empty());
}

TEST_F(TrackQueriesTest, DownloadedSubtitlesAndTargets) {
  const int64_t lib = library("movie", "/m");
  const Movie m = movie_with_file(lib, 55, "Film");
  const int64_t fid = q_->list_movie_files(ctx_, m.id)->front().id;
  const MediaFile other = file(lib, "/m/other.mkv");
  InsertDownloadedSubtitleParams p;
  p.media_file_id = fid;
  p.provider = "opensubtitles";
  p.provider_file_id = "42";
  p.language = "en";
  p.release = "Film.1080p";
  p.path = "/subs/42.srt";
  const DownloadedSubtitle first = *q_->insert_downloaded_subtitle(ctx_, p);
  EXPECT_EQ(first.release, "Film.1080p");
  // Only the path changes; provider and provider file id stay the same, so the insert is refused
  // and the first path survives.
  p.path = "/subs/again.srt";
  EXPECT_TRUE(q_->insert_downloaded_subtitle(ctx_, p).error().is(kNoRows));
  EXPECT_EQ(q_->get_downloaded_subtitle_by_provider_file(ctx_, fid, "opensubtitles", "42")->path,
            "/subs/42.srt");
  // The subtitle exists, but under another file, so asking with the wrong file finds nothing.
  EXPECT_TRUE(q_->get_downloaded_subtitle(ctx_, first.id, other.id).error().is(kNoRows));
  EXPECT_EQ(q_->list_downloaded_subtitles(ctx_, fid)->size(), 1u);
  ASSERT_TRUE(q_->delete_downloaded_subtitle(ctx_, first.id, fid));
  EXPECT_TRUE(q_->list_downloaded_subtitles(ctx_, fid)->empty());

  auto movie_target = *q_->get_file_subtitle_target(ctx_, fid);
  EXPECT_EQ(movie_target.movie_tmdb_id, 55);
  EXPECT_FALSE(movie_target.show_tmdb_id.has_value());
  // This file has neither a movie nor an episode: it still gives a row, with just its own fields
  // filled.
  auto bare = *q_->get_file_subtitle_target(ctx_, other.id);
  EXPECT_EQ(bare.path, "/m/other.mkv");
  EXPECT_FALSE(bare.movie_title || bare.show_title || bare.episode_number);
  EXPECT_TRUE(q_->get_file_subtitle_target(ctx_, 9999).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
