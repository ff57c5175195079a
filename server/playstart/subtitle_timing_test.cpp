/*
 * Checks how saved subtitle timings are keyed, looked up, put on a decision and applied to
 * burned-in subtitles. It also covers remembered track choices and dropping sidecars that can't be
 * converted. Pure functions are tested on literal values, the lookup on a catalogue test database,
 * and the burn-in cases on a fixture with a temporary directory and a recording logger. Several
 * tests compare burn_in with the entry in subtitles, as a decision holds the burned-in track
 * twice.
 */
#include "playstart/subtitle_timing.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "db/track_queries.h"
#include "hwdevice/hwcaps.h"
#include "playback/commands/spec.h"
#include "playback/sessions/manager_off.h"
#include "playback/subtitles/converter.h"
#include "playstart/extras.h"

namespace vc::playstart {
namespace {

// The tests here start no transcode, so this off form fills the manager field of the Services they
// build.
playback::TranscoderOff no_transcoder;

TEST(SubtitleTiming, KeysOutliveRenumberedSidecars) {
  const std::vector<playback::Sidecar> sidecars{{.path = "/m/film.de.srt"},
                                                {.path = "/m/film.en.srt"}};
  struct Case {
    const char* id;
    std::string want;
  };
  // Two sidecars make 0 and 1 the valid numbers: "x2" is just past the end, "x-1" is below the
  // range and "xa" is no number, so each gives an empty key. Embedded and downloaded ids come back
  // unchanged.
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
  // The sidecar's timing is filed under its base name while the decision calls the track "x0", so
  // the lookup has to go through the key.
  const FileTimings t{
      {"s2", {.ms = 0}}, {"x:film.en.srt", {.ms = 300, .shared = true}}, {"d5", {.ms = -120}}};
  annotate_timings(t, sidecars, d);
  EXPECT_EQ(d.subtitles[0].timing_ms, 0);
  EXPECT_EQ(d.subtitles[1].timing_ms, 300);
  EXPECT_TRUE(d.subtitles[1].timing_shared);
  EXPECT_EQ(d.subtitles[2].timing_ms, -120);
  EXPECT_FALSE(d.subtitles[2].timing_shared);
  ASSERT_TRUE(d.burn_in);
  // burn_in started with nothing but an id, so 300 here shows that the annotated track was copied
  // over it.
  EXPECT_EQ(d.burn_in->timing_ms, 300);
}

class FileTimingsTest : public db::testing::CatalogueDb {};

TEST_F(FileTimingsTest, OwnRowsWinInEitherOrderZeroIncluded) {
  const int64_t lib = library("movie", "/m");
  const int64_t f = file(lib, "/m/a.mkv").id;
  const int64_t ann = person("ann"), bob = person("bob");
  // For s1 the shared row goes in first, for s2 the own row does, so neither result may hang on
  // insertion order. The own 0 of s1 must still beat the shared 300.
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, std::nullopt, f, "s1", 300, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s1", 0, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s2", 40, 100));
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, std::nullopt, f, "s2", 500, 100));
  // Saved for size 99 and looked up at size 100, so s3 is absent from the result below.
  ASSERT_TRUE(q_->insert_subtitle_timing(ctx_, ann, f, "s3", 70, 99));  // another size
  EXPECT_EQ(*file_timings(ctx_, *q_, ann, f, 100),
            (FileTimings{{"s1", {.ms = 0}}, {"s2", {.ms = 40}}}));
  // This person has no rows of their own and gets both shared timings, marked as shared.
  EXPECT_EQ(
      *file_timings(ctx_, *q_, bob, f, 100),
      (FileTimings{{"s1", {.ms = 300, .shared = true}}, {"s2", {.ms = 500, .shared = true}}}));
}

// Holds what the burn-in tests share. In rec, the logger goes to the code under test and the
// recorder is read afterwards to count messages.
class BurnInTiming : public ::testing::Test {
 public:
  vc::testing::TempDir dir;
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> rec =
      vc::testing::LogRecorder::make();
  db::MediaFile file{.id = 12, .path = "/m/film.mkv"};
  Context ctx = Context::background();

  // burn_in is copied from subtitles[1], so later changes to one don't reach the other; the tests
  // therefore look at both where it matters.
  playback::Decision burning(std::string id, int64_t ms, std::string codec = "subrip") {
    playback::Decision d;
    d.subtitles = {{.id = "s1"}, {.id = id, .codec = codec, .timing_ms = ms}};
    d.burn_in = d.subtitles[1];
    return d;
  }
};

TEST_F(BurnInTiming, PictureSubtitlesAreOverlaidLaterOnlyWithTheOverlayFilter) {
  for (bool overlay : {true, false}) {
    SCOPED_TRACE(overlay);
    playback::Decision d = burning("s3", 400, "hdmv_pgs_subtitle");
    playback::Spec spec;
    spec.burn_in = 3;
    spec.burn_in_image = true;
    hwdevice::Capabilities caps;
    caps.overlay = overlay;
    with_burn_in_timing(ctx, file, {}, caps, d, spec,
                        Services{.log = rec.first, .manager = no_transcoder});
    // With the overlay filter the 400 ms reach the spec; without it the spec keeps 0 and both
    // copies of the track say the timing wasn't applied.
    EXPECT_EQ(spec.burn_in_timing_ms, overlay ? 400 : 0);
    EXPECT_EQ(d.subtitles[1].timing_applied, overlay);
    EXPECT_EQ(d.burn_in->timing_applied, overlay);
    // The saved timing stays on the track either way; timing_applied alone tells whether the
    // picture follows it.
    EXPECT_EQ(d.burn_in->timing_ms, 400);
  }
}

TEST_F(BurnInTiming, TextSubtitlesAreShiftedOrBurnedInWithoutTheirTiming) {
  const std::string srt = dir.file("film.en.srt");
  ASSERT_TRUE(io::write_file_atomic(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"));
  const std::vector<playback::Sidecar> sidecars{{.path = srt, .language = "en", .codec = "subrip"}};
  hwdevice::Capabilities caps;
  caps.libass = true;
  struct Case {
    const char* name;
    std::string ffmpeg;
    bool applied;
  };
  // Nothing is ever written at the "no-ffmpeg" path, so that converter has no program to run and
  // the fallback is taken.
  const Case cases[] = {{"converted and shifted", "ffmpeg", true},
                        {"the conversion fails", dir.file("no-ffmpeg"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Subtitles conv(
        playback::SubtitlesOptions{.ffmpeg = c.ffmpeg, .dir = dir.file(c.name)});
    playback::Decision d = burning("x0", 1500);
    playback::Spec spec;
    spec.burn_in_file = srt;
    with_burn_in_timing(ctx, file, sidecars, caps, d, spec,
                        Services{.log = rec.first, .manager = no_transcoder, .subtitles = conv});
    EXPECT_EQ(d.burn_in->timing_applied, c.applied);
    if (c.applied) {
      // Success swaps the spec to a converted file and leaves the source sidecar as it was;
      // failure keeps burning in the source.
      EXPECT_NE(spec.burn_in_file, srt);
      auto text = io::read_file(spec.burn_in_file);
      ASSERT_TRUE(text);
      // The cue starts at 1.000 s; moved by 1500 ms it starts at 2.500 s.
      EXPECT_NE(text->find("00:00:02.500"), std::string::npos) << *text;
      // The converted file's name carries the file id 12 and the track id.
      EXPECT_NE(spec.burn_in_file.find("12-x0"), std::string::npos);
    } else {
      EXPECT_EQ(spec.burn_in_file, srt);
      // The recorder is shared by both cases, so a count of 1 also shows that the successful one
      // logged no such warning.
      EXPECT_EQ(rec.second->count("subtitles burned in without their timing"), 1);
    }
    conv.close();
  }
}

TEST(ShowTracks, TheRememberedChoiceComesFirst) {
  struct Case {
    const char* name;
    db::GetShowTrackChoiceForFileRow choice;
    std::vector<std::string> audio;
    std::string mode;
    std::vector<std::string> subtitles;
  };
  // A remembered language moves to the front without being listed twice: "ja" turns {en, ja} into
  // {ja, en}. A remembered subtitle language also changes the mode from "forced" to "on", but
  // subtitle_off wins over it and leaves the languages alone.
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

namespace vc::playstart {
namespace {

// A sidecar whose file is known to give no track is left out of the
// decision, with a line saying why; the others keep their ids.
TEST_F(BurnInTiming, ASidecarKnownToGiveNoTrackIsLeftOut) {
  const std::string bad = dir.file("film.en.srt");
  const std::string good = dir.file("film.fr.srt");
  // The single cue holds 1 MiB of text on one line, and its conversion is expected to fail below;
  // the other file is an ordinary cue.
  ASSERT_TRUE(io::write_file_atomic(
      bad, "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(size_t{1} << 20, 'a') + "\n"));
  ASSERT_TRUE(io::write_file_atomic(good, "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n\n"));
  const std::vector<playback::Sidecar> sidecars{
      {.path = bad, .language = "en", .codec = "subrip"},
      {.path = good, .language = "fr", .codec = "subrip"}};
  playback::Subtitles conv(playback::SubtitlesOptions{.ffmpeg = "ffmpeg", .dir = dir.file("c")});
  const Services d{.log = rec.first, .manager = no_transcoder, .subtitles = conv};
  // Builds a new decision for each check, as leave_out_unconvertible edits the one it is given.
  auto decision = [] {
    playback::Decision out;
    out.subtitles = {{.id = "s2", .source = "embedded"},
                     {.id = "x0", .source = "sidecar"},
                     {.id = "x1", .source = "sidecar"}};
    out.subtitle_id = "x0";
    return out;
  };
  // Nothing is known of the files yet: every track is offered.
  playback::Decision before = decision();
  leave_out_unconvertible(file.id, sidecars, before, d);
  EXPECT_EQ(before.subtitles.size(), 3u);
  EXPECT_EQ(before.subtitle_id, "x0");

  // These two conversions make the outcome known to conv: the first fails, the second succeeds.
  // Only after them does the same call drop a track.
  ASSERT_FALSE(conv.sidecar(ctx, file.id, 0, "webvtt", sidecars[0]));
  ASSERT_TRUE(conv.sidecar(ctx, file.id, 1, "webvtt", sidecars[1]));
  playback::Decision after = decision();
  leave_out_unconvertible(file.id, sidecars, after, d);
  std::vector<std::string> ids;
  for (const auto& t : after.subtitles) ids.push_back(t.id);
  // The remaining sidecar is still "x1" and doesn't move up to "x0", so the id keeps pointing at
  // the second entry of sidecars.
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "x1"}));
  // The chosen track was the one dropped, so the choice is cleared and can't name a track that is
  // no longer listed.
  EXPECT_EQ(after.subtitle_id, "");
  EXPECT_EQ(rec.second->count("subtitle file left out: it could not be converted"), 1);
}

}  // namespace
}  // namespace vc::playstart
