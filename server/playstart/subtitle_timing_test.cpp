#include "playstart/subtitle_timing.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/track_queries.h"
#include "playstart/extras.h"

namespace vc::playstart {
namespace {

TEST(SubtitleTiming, KeysOutliveRenumberedSidecars) {
  const std::vector<playback::Sidecar> sidecars{{.path = "/m/film.de.srt"},
                                                {.path = "/m/film.en.srt"}};
  struct Case {
    const char* id;
    std::string want;
  };
  const Case cases[] = {{"s3", "s3"}, {"d12", "d12"}, {"x1", "x:film.en.srt"},
                        {"x2", ""},   {"x-1", ""},    {"xa", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(track_timing_key(c.id, sidecars), c.want);
  }
}

TEST(SubtitleTiming, DecisionsCarryNonZeroTimingsAndTheBurnedInTrackToo) {
  const std::vector<playback::Sidecar> sidecars{{.path = "/m/film.en.srt"}};
  playback::Decision d;
  d.subtitles = {{.id = "s2"}, {.id = "x0"}, {.id = "d5"}};
  d.burn_in = playback::SubtitleTrack{.id = "x0"};
  const FileTimings t{
      {"s2", {.ms = 0}}, {"x:film.en.srt", {.ms = 300, .shared = true}}, {"d5", {.ms = -120}}};
  annotate_timings(t, sidecars, d);
  EXPECT_EQ(d.subtitles[0].timing_ms, 0);
  EXPECT_EQ(d.subtitles[1].timing_ms, 300);
  EXPECT_TRUE(d.subtitles[1].timing_shared);
  EXPECT_EQ(d.subtitles[2].timing_ms, -120);
  EXPECT_FALSE(d.subtitles[2].timing_shared);
  ASSERT_TRUE(d.burn_in);
  EXPECT_EQ(d.burn_in->timing_ms, 300);
}

class FileTimingsTest : public db::testing::CatalogueDb {};

TEST_F(FileTimingsTest, OwnRowsWinInEitherOrderZeroIncluded) {
  const int64_t lib = library("movie", "/m");
  const int64_t f = file(lib, "/m/a.mkv").id;
  const int64_t ann = person("ann"), bob = person("bob");
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, std::nullopt, f, "s1", 300, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s1", 0, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s2", 40, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, std::nullopt, f, "s2", 500, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s3", 70, 99));  // another size
  EXPECT_EQ(*file_timings(ctx_, *q_, ann, f, 100),
            (FileTimings{{"s1", {.ms = 0}}, {"s2", {.ms = 40}}}));
  EXPECT_EQ(
      *file_timings(ctx_, *q_, bob, f, 100),
      (FileTimings{{"s1", {.ms = 300, .shared = true}}, {"s2", {.ms = 500, .shared = true}}}));
}

TEST(ShowTracks, TheRememberedChoiceComesFirst) {
  struct Case {
    const char* name;
    db::GetShowTrackChoiceForFileRow choice;
    std::vector<std::string> audio;
    std::string mode;
    std::vector<std::string> subtitles;
  };
  const Case cases[] = {
      {"audio ja first", {.audio_language = "ja"}, {"ja", "en"}, "forced", {"de"}},
      {"subtitles in en turn them on",
       {.subtitle_language = "en"},
       {"en", "ja"},
       "on",
       {"en", "de"}},
      {"off", {.subtitle_language = "en", .subtitle_off = 1}, {"en", "ja"}, "off", {"de"}},
      {"nothing remembered", {}, {"en", "ja"}, "forced", {"de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPreferences p{.audio_languages = {"en", "ja"}};
    p.subtitles.mode = "forced";
    p.subtitles.languages = {"de"};
    TrackPreferences got = remembered_first(c.choice, p);
    EXPECT_EQ(got.audio_languages, c.audio);
    EXPECT_EQ(got.subtitles.mode, c.mode);
    EXPECT_EQ(got.subtitles.languages, c.subtitles);
  }
}

}  // namespace
}  // namespace vc::playstart
